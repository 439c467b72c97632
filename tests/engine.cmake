zrv_test(test_engine SOURCES status_lines_test.cpp)
if(NOT ZRV_WIN32)
  zrv_test(test_engine_sim NATIVE_ONLY SOURCES engine_sim_test.cpp engine_bounds_test.cpp)
  target_link_libraries(test_engine_sim PRIVATE zrvsim_core)
  zrv_test(test_engine_real NATIVE_ONLY SOURCES engine_real_test.cpp)
  target_compile_definitions(test_engine_real PRIVATE ZRVSIM_PATH="$<TARGET_FILE:zrvsim>")
  target_link_libraries(test_engine_real PRIVATE zrvsim_core)
  add_dependencies(test_engine_real zrvsim)
endif()
# The engine thread on a network port against a device server on the loopback (under Wine for
# Windows).
zrv_test(test_engine_network SOURCES engine_network_test.cpp)
if(ZRV_WIN32)
  # With the tool's resources: the progress dialog under the dialog manager.
  zrv_test(test_engine_win32 SOURCES engine_win32_test.cpp ${CMAKE_SOURCE_DIR}/src/app/win32/zrvupdate.rc)
  target_include_directories(test_engine_win32 PRIVATE ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/src/app/win32)
endif()

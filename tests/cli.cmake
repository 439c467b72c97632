# The programs themselves: banner, log file, payload loading and conversion.
if(ZRV_WIN32)
  add_test(NAME cli_windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli_windows.sh $<TARGET_FILE:zrvupdate>)
  set_tests_properties(cli_windows PROPERTIES TIMEOUT 300)
else()
  add_test(NAME cli_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli_linux.sh $<TARGET_FILE:zrvupdate>)
  set_tests_properties(cli_linux PROPERTIES TIMEOUT 300)
endif()

zrv_test(test_serial SOURCES port_list_test.cpp port_details_test.cpp transport_test.cpp)
zrv_test(test_serial_posix NATIVE_ONLY SOURCES comm_device_posix_test.cpp telnet_test.cpp)
# The network port against a scripted device server on the loopback, and the host lookups (under
# Wine for Windows; those in network namespaces of their own are Linux's).
if(ZRV_WIN32)
  zrv_test(test_serial_network SOURCES comm_device_network_test.cpp host_lookup_test.cpp)
else()
  zrv_test(test_serial_network NATIVE_ONLY SOURCES comm_device_network_test.cpp host_lookup_test.cpp)
endif()
if(NOT ZRV_WIN32)
  # zrvupdate against device servers that storm, flood, never read or never stop sending: each run
  # ends in time, within a fixed memory, and says why.
  add_test(NAME network_hostile COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/hostile_server.py ${CMAKE_BINARY_DIR})
  set_tests_properties(network_hostile PROPERTIES TIMEOUT 400)
endif()
if(TARGET test_serial_posix)
  target_link_libraries(test_serial_posix PRIVATE util)
endif()
if(ZRV_WIN32)
  # The Win32 port on COM1 of a throw-away Wine prefix, mapped to a pseudo-terminal.
  add_executable(serial_wine_peer serial_wine_peer.cpp)
  target_link_libraries(serial_wine_peer PRIVATE zrvcore)
  add_test(NAME serial_wine COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/serial_wine.py $<TARGET_FILE:serial_wine_peer>)
  set_tests_properties(serial_wine PROPERTIES TIMEOUT 300)
  # The COM port listing under Wine: bare names, a Ports class device, a port held by another program.
  add_executable(port_details_peer port_details_peer.cpp)
  target_link_libraries(port_details_peer PRIVATE zrvcore)
  add_test(NAME port_details_wine COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/port_details_wine.py $<TARGET_FILE:port_details_peer>)
  set_tests_properties(port_details_wine PROPERTIES TIMEOUT 300)
endif()
if(ZRV_WIN32)
  # The Winsock network port under Wine against ser2net in front of the native build's simulated
  # clock (ZRV_NATIVE_BUILD_DIR, as the end-to-end test uses).
  set(ZRV_NATIVE_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/native CACHE PATH "Native build with zrvsim and zrvpack")
  add_executable(network_wine_peer network_wine_peer.cpp)
  target_link_libraries(network_wine_peer PRIVATE zrvcore)
  target_include_directories(network_wine_peer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME network_wine COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/network_wine.py
           $<TARGET_FILE:network_wine_peer> ${ZRV_NATIVE_BUILD_DIR})
  set_tests_properties(network_wine PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()

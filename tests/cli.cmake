# The programs themselves: banner, log file, payload loading and conversion.
if(ZRV_WIN32)
  add_test(NAME cli_windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli_windows.sh $<TARGET_FILE:zrvupdate>)
  set_tests_properties(cli_windows PROPERTIES TIMEOUT 300)
else()
  add_test(NAME cli_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli_linux.sh $<TARGET_FILE:zrvupdate>)
  set_tests_properties(cli_linux PROPERTIES TIMEOUT 300)
endif()
if(NOT ZRV_WIN32)
  # Ports files, key files and payloads refused before they are read.
  add_test(NAME inputs_refused_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/inputs_refused_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(inputs_refused_linux PROPERTIES TIMEOUT 300)
  add_test(NAME e2e_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(e2e_linux PROPERTIES TIMEOUT 600)
  add_test(NAME fleet_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(fleet_linux PROPERTIES TIMEOUT 600)
  add_test(NAME stranded_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/stranded_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(stranded_linux PROPERTIES TIMEOUT 300)
  # The live lines on real terminals of several widths (tmux).
  add_test(NAME screen_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/screen_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(screen_linux PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  add_test(NAME network_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/network_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(network_linux PROPERTIES TIMEOUT 600)
  # A device server's host name that the name server never answers (a private network namespace).
  add_test(NAME resolver_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/resolver_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(resolver_linux PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  # Hundreds of network ports under the descriptor limits a user meets (ser2net, prlimit).
  # Files written in folders other users write into, and on a full disk (as root, with nobody).
  add_test(NAME files_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/files_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(files_linux PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  add_test(NAME descriptors_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/descriptors_linux.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(descriptors_linux PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()

if(ZRV_WIN32)
  # The desktop tool end to end under Wine, driven through its windows against the simulated
  # clock of the native build (zrvsim, zrvpack).
  set(ZRV_NATIVE_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/native CACHE PATH "Native build with zrvsim and zrvpack")
  add_executable(win_text win_text.cpp)
  target_link_options(win_text PRIVATE -municode)
  # The tool with a payload built in, as a vendor ships it: two 515-byte records in an archive.
  execute_process(COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/embedded_fixture.py
                  ${CMAKE_CURRENT_BINARY_DIR}/embedded_fixture.qor COMMAND_ERROR_IS_FATAL ANY)
  add_executable(zrvupdate_embedded WIN32 ${CMAKE_SOURCE_DIR}/src/app/win32/win_main.cpp ${CMAKE_SOURCE_DIR}/src/app/win32/zrvupdate.rc)
  target_link_options(zrvupdate_embedded PRIVATE -municode)
  target_link_libraries(zrvupdate_embedded PRIVATE zrvcore)
  target_include_directories(zrvupdate_embedded PRIVATE ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/src/app/win32)
  zrv_embed_payload(zrvupdate_embedded ${CMAKE_CURRENT_BINARY_DIR}/embedded_fixture.qor "Built-in demo payload")
  add_test(NAME e2e_windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e_windows.sh $<TARGET_FILE:zrvupdate>
           $<TARGET_FILE:zrvupdate_embedded> $<TARGET_FILE:win_text> ${ZRV_NATIVE_BUILD_DIR} ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(e2e_windows PROPERTIES TIMEOUT 900)
  # The console tool (zrvupdate-cli.exe) in a real console under Wine (a tmux pane) and from batch
  # files, against the native build's zrvsim on COM ports and behind ser2net.
  add_test(NAME console_windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/console_windows.sh $<TARGET_FILE:zrvupdate-cli>
           ${ZRV_NATIVE_BUILD_DIR})
  set_tests_properties(console_windows PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()

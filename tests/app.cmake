zrv_test(test_app SOURCES command_line_test.cpp text_test.cpp json_test.cpp startup_test.cpp file_filter_test.cpp outcomes_test.cpp)
# The terminal's live lines fitted to a width (the terminal front end is Linux only).
zrv_test(test_screen_fit NATIVE_ONLY SOURCES screen_fit_test.cpp)
# The terminal's view of a run, fed the engine's messages (the engine in simulated time).
if(NOT ZRV_WIN32 AND NOT ZRV_WEB)
  zrv_test(test_terminal_view SOURCES terminal_view_test.cpp)
  target_link_libraries(test_terminal_view PRIVATE zrvsim_core)
endif()
# A fleet's end, built once a port and rendered as the summary, the report and the metrics.
zrv_test(test_fleet_rows NATIVE_ONLY SOURCES fleet_rows_test.cpp)

# The page's enum tables are generated from the C++ headers; every name its scripts use must be
# there (the web build runs the same check). Needs no Emscripten, so it runs in every native build.
if(NOT ZRV_WEB AND NOT ZRV_WIN32)
  add_test(NAME web_enums COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/web_enums.py ${CMAKE_SOURCE_DIR}/src -
                                  ${CMAKE_SOURCE_DIR}/web/app.js ${CMAKE_SOURCE_DIR}/web/web_serial.js)
endif()
if(NOT ZRV_WEB AND NOT ZRV_WIN32)
  add_test(NAME web_enums_drift COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/web_enums.py ${CMAKE_SOURCE_DIR}/src -
                                        ${CMAKE_CURRENT_SOURCE_DIR}/web/enum_drift.js)
  set_tests_properties(web_enums_drift PROPERTIES
    PASS_REGULAR_EXPRESSION "enum_drift.js:4: UiMessage has no 'Title'.*enum_drift.js:4: ThreadMessage has no 'ButtonPressed'")
endif()
if(NOT ZRV_WEB AND NOT ZRV_WIN32)
  # The generator on headers that declare a struct before defining it, or lack an enum.
  add_test(NAME web_enums_headers COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/web/web_enums_check.py ${CMAKE_SOURCE_DIR}/src)
endif()

# README's table of payload types and the page's file chooser name the types the tool's own type
# table gives (as --help prints them).
if(NOT ZRV_WEB AND NOT ZRV_WIN32)
  add_test(NAME payload_types_doc COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/payload_types_doc.py
                                          $<TARGET_FILE:zrvupdate> ${CMAKE_SOURCE_DIR}/README.md
                                          ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/cmake/web_enums.py)
endif()

# The Linux tool's metrics file for node_exporter's textfile collector.
zrv_test(test_metrics NATIVE_ONLY SOURCES metrics_test.cpp)

# The role's outcome lists, the merge's own outcomes, README's exit statuses and the page's
# outcomes follow the tool's outcome table (zrvupdate --outcomes --json).
if(NOT ZRV_WEB AND NOT ZRV_WIN32)
  add_test(NAME outcome_copies COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/outcome_copies.py
                                       $<TARGET_FILE:zrvupdate> ${CMAKE_SOURCE_DIR})
endif()

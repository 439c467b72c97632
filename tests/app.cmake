zrv_test(test_app SOURCES command_line_test.cpp text_test.cpp json_test.cpp startup_test.cpp)

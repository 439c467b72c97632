zrv_test(test_protocol SOURCES device_link_test.cpp)

zrv_test(test_diag SOURCES time_value_test.cpp clock_test.cpp log_test.cpp)

# What the fuzz targets share, tested natively (the targets themselves build with clang and
# libFuzzer: scripts/test-extra/fuzz).
zrv_test(test_fuzz_support NATIVE_ONLY SOURCES fuzz_support_test.cpp)

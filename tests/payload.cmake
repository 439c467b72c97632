zrv_test(test_payload SOURCES payload_readers_test.cpp archive_test.cpp image_parsers_test.cpp builders_test.cpp)
zrv_test(test_payload_peers NATIVE_ONLY SOURCES srecord_peers_test.cpp)
if(ZRV_WIN32)
  # A test exe that carries its payload as resources, as a shipped tool may.
  include(${CMAKE_CURRENT_SOURCE_DIR}/resource_fixture.cmake.in)
endif()

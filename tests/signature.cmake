# Signed payloads. Throw-away keys and archives are made at build time with openssl
# (sign_fixture.sh); the keyed tool is a target of its own, so every other test keeps the
# keyless tool.
set(ZRV_SIGN_DIR ${CMAKE_CURRENT_BINARY_DIR}/sigfixture)
set(ZRV_SIGN_FILES a.pem b.pem c.pem a.key b.key c.key signed-a.qor signed-b.qor signed-c.qor unsigned.qor rsa.pem p384.pem
    compressed.pem two.pem offcurve.pem)
list(TRANSFORM ZRV_SIGN_FILES PREPEND ${ZRV_SIGN_DIR}/)
add_custom_command(OUTPUT ${ZRV_SIGN_FILES}
                   COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sign_fixture.sh ${ZRV_SIGN_DIR}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sign_fixture.sh ${CMAKE_CURRENT_SOURCE_DIR}/signed_fixture.py
                   COMMENT "Throw-away signing keys and signed archives")
add_custom_command(OUTPUT ${ZRV_SIGN_DIR}/trusted_keys.cpp
                   COMMAND ${CMAKE_COMMAND} -DOUT=${ZRV_SIGN_DIR}/trusted_keys.cpp
                           "-DKEYS=${ZRV_SIGN_DIR}/a.pem\;${ZRV_SIGN_DIR}/b.pem" -P ${CMAKE_SOURCE_DIR}/cmake/trusted_keys.cmake
                   DEPENDS ${ZRV_SIGN_DIR}/a.pem ${ZRV_SIGN_DIR}/b.pem ${CMAKE_SOURCE_DIR}/cmake/trusted_keys.cmake)
# A build given a key that has the right shape but is no point of the curve: it must refuse
# every payload rather than take them all.
add_custom_command(OUTPUT ${ZRV_SIGN_DIR}/trusted_keys_offcurve.cpp
                   COMMAND ${CMAKE_COMMAND} -DOUT=${ZRV_SIGN_DIR}/trusted_keys_offcurve.cpp
                           -DKEYS=${ZRV_SIGN_DIR}/offcurve.pem -P ${CMAKE_SOURCE_DIR}/cmake/trusted_keys.cmake
                   DEPENDS ${ZRV_SIGN_DIR}/offcurve.pem ${CMAKE_SOURCE_DIR}/cmake/trusted_keys.cmake)
add_custom_target(sign_fixture DEPENDS ${ZRV_SIGN_FILES})

zrv_test(test_signature SOURCES signature_test.cpp)
add_dependencies(test_signature sign_fixture)
# 77: the test cannot run here (a Node without WebCrypto, for the web build).
set_tests_properties(test_signature PROPERTIES ENVIRONMENT "ZRV_SIGN_FIXTURE=${ZRV_SIGN_DIR}" SKIP_RETURN_CODE 77)

# The web build checks signatures with WebCrypto: under Node in the test above, and in the
# browser on a page with keys a and b built in and a third key off the curve, which the page
# refuses as any build does (site-keyed, beside site; tests/web/cases.sh loads payloads there).
if(ZRV_WEB)
  add_custom_command(OUTPUT ${ZRV_SIGN_DIR}/trusted_keys_page.cpp
                     COMMAND ${CMAKE_COMMAND} -DOUT=${ZRV_SIGN_DIR}/trusted_keys_page.cpp
                             "-DKEYS=${ZRV_SIGN_DIR}/a.pem\;${ZRV_SIGN_DIR}/b.pem\;${ZRV_SIGN_DIR}/offcurve.pem"
                             -P ${CMAKE_SOURCE_DIR}/cmake/trusted_keys.cmake
                     DEPENDS ${ZRV_SIGN_DIR}/a.pem ${ZRV_SIGN_DIR}/b.pem ${ZRV_SIGN_DIR}/offcurve.pem
                             ${CMAKE_SOURCE_DIR}/cmake/trusted_keys.cmake)
  zrv_web_page(zrvupdate_keyed zrv_web_keyed ${CMAKE_BINARY_DIR}/site-keyed SOURCES ${ZRV_SIGN_DIR}/trusted_keys_page.cpp)
  return()
endif()

# The tool with keys a and b built in.
if(ZRV_WIN32)
  add_executable(zrvupdate_keyed WIN32 ${CMAKE_SOURCE_DIR}/src/app/win32/win_main.cpp
                 ${CMAKE_SOURCE_DIR}/src/app/win32/zrvupdate.rc ${ZRV_SIGN_DIR}/trusted_keys.cpp)
  target_link_options(zrvupdate_keyed PRIVATE -municode)
  target_include_directories(zrvupdate_keyed PRIVATE ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/src/app/win32)
else()
  add_executable(zrvupdate_keyed ${CMAKE_SOURCE_DIR}/src/app/terminal/main.cpp ${ZRV_SIGN_DIR}/trusted_keys.cpp)
  add_executable(zrvupdate_offcurve ${CMAKE_SOURCE_DIR}/src/app/terminal/main.cpp
                 ${ZRV_SIGN_DIR}/trusted_keys_offcurve.cpp)
  target_link_libraries(zrvupdate_offcurve PRIVATE zrvcore)
  add_test(NAME sign_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sign_linux.sh $<TARGET_FILE:zrvpack>
           $<TARGET_FILE:zrvupdate> $<TARGET_FILE:zrvupdate_keyed> ${ZRV_SIGN_DIR} $<TARGET_FILE:zrvupdate_offcurve>)
  set_tests_properties(sign_linux PROPERTIES TIMEOUT 300)
  # A key the tool could not use does not compile into a build.
  add_test(NAME trusted_keys_refused
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/trusted_keys_refused.sh ${CMAKE_CXX_COMPILER}
                   ${CMAKE_SOURCE_DIR} ${ZRV_SIGN_DIR})
endif()
target_link_libraries(zrvupdate_keyed PRIVATE zrvcore)

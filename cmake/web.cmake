# The web page: zrvupdate.js and zrvupdate.wasm (the core and the page's entry), the page's own
# files from web/, and optionally a vendor's archive as payload.zrv, gathered in site/ (target
# zrv_web), a folder any static HTTPS server can host.
#
# The engine runs on the page's one thread. Its waits (and the port's opening, whose promise the
# open waits for) hand the thread back to the browser through Asyncify: the loop is unwound at the
# wait and rewound when the wait's promise settles. No threads, so no SharedArrayBuffer, so no
# cross-origin isolation headers are needed from the server.
set(ZRV_WEB_PAYLOAD "" CACHE FILEPATH "Upgrade archive to host beside the page as payload.zrv")

add_executable(zrvupdate src/app/web/web_main.cpp ${ZRV_TRUSTED_KEYS_SOURCE})
target_link_libraries(zrvupdate PRIVATE zrvcore)
set_target_properties(zrvupdate PROPERTIES SUFFIX .js)
set(ZRV_WEB_GLUE ${CMAKE_SOURCE_DIR}/web/web_serial.js)
target_link_options(zrvupdate PRIVATE
  -sASYNCIFY=1 -sASYNCIFY_STACK_SIZE=65536
  -sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=web -sEXIT_RUNTIME=0
  -sEXPORTED_FUNCTIONS=_zrv_run,_zrv_add_port,_zrv_apply_settings,_zrv_set_line,_malloc,_free
  -sEXPORTED_RUNTIME_METHODS=ccall,FS,UTF8ToString,allocateUTF8
  --pre-js ${ZRV_WEB_GLUE})
set_property(TARGET zrvupdate APPEND PROPERTY LINK_DEPENDS ${ZRV_WEB_GLUE})

set(ZRV_WEB_SITE ${CMAKE_BINARY_DIR}/site)
set(ZRV_WEB_PAGE_FILES ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/style.css ${CMAKE_SOURCE_DIR}/web/app.js)
# The page's enum tables come from the C++ headers; a script that names one the headers lack
# stops the build here.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZRV_WEB_ENUMS ${CMAKE_BINARY_DIR}/generated/zrv_enums.js)
add_custom_command(OUTPUT ${ZRV_WEB_ENUMS}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/web_enums.py ${CMAKE_SOURCE_DIR}/src ${ZRV_WEB_ENUMS}
          ${CMAKE_SOURCE_DIR}/web/app.js ${ZRV_WEB_GLUE}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/web_enums.py ${CMAKE_SOURCE_DIR}/src/engine/messages.h
          ${CMAKE_SOURCE_DIR}/src/app/startup.h ${CMAKE_SOURCE_DIR}/src/base/status.h
          ${CMAKE_SOURCE_DIR}/web/app.js ${ZRV_WEB_GLUE}
  COMMENT "The page's enum tables from the C++ headers")
set(ZRV_WEB_COPY ${CMAKE_COMMAND} -E make_directory ${ZRV_WEB_SITE}
  COMMAND ${CMAKE_COMMAND} -E copy ${ZRV_WEB_PAGE_FILES} ${ZRV_WEB_ENUMS} $<TARGET_FILE:zrvupdate>
          $<TARGET_FILE_DIR:zrvupdate>/zrvupdate.wasm ${ZRV_WEB_SITE}/)
if(ZRV_WEB_PAYLOAD)
  list(APPEND ZRV_WEB_COPY COMMAND ${CMAKE_COMMAND} -E copy ${ZRV_WEB_PAYLOAD} ${ZRV_WEB_SITE}/payload.zrv)
endif()
add_custom_target(zrv_web ALL COMMAND ${ZRV_WEB_COPY} DEPENDS zrvupdate ${ZRV_WEB_PAGE_FILES} ${ZRV_WEB_ENUMS}
                  COMMENT "The hostable page in ${ZRV_WEB_SITE}")

# The web page: zrvupdate.js and zrvupdate.wasm (the core and the page's entry), the page's own
# files from web/, and optionally a vendor's archive as payload.zrv, gathered in site/ (target
# zrv_web), a folder any static HTTPS server can host.
#
# The engine runs on the page's one thread. Its waits (and the port's opening, whose promise the
# open waits for) hand the thread back to the browser through Asyncify: the loop is unwound at the
# wait and rewound when the wait's promise settles. No threads, so no SharedArrayBuffer, so no
# cross-origin isolation headers are needed from the server. The signature check of a payload
# waits the same way for WebCrypto (crypto_web.cpp). Every EM_ASYNC_JS function is an Asyncify
# import without being listed, and -sASYNCIFY instruments every function from which one may be
# reached (through indirect calls too): zrv_run's whole call tree.
set(ZRV_WEB_PAYLOAD "" CACHE FILEPATH "Upgrade archive to host beside the page as payload.zrv")
set(ZRV_WEB_GLUE ${CMAKE_SOURCE_DIR}/web/web_serial.js)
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

# zrv_web_page(TARGET SITE_TARGET SITE [PAYLOAD] SOURCES ...): the page's module built as TARGET
# (zrvupdate.js and zrvupdate.wasm in the current build folder) from web_main.cpp and the sources (a table of trusted keys),
# and the target SITE_TARGET that gathers it with the page's files (and PAYLOAD) in SITE.
function(zrv_web_page target site_target site)
  cmake_parse_arguments(P "" "PAYLOAD" "SOURCES" ${ARGN})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/src/app/web/web_main.cpp ${P_SOURCES})
  target_link_libraries(${target} PRIVATE zrvcore)
  # One page a folder of the build: the module's name is the page's, zrvupdate.js.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME zrvupdate SUFFIX .js)
  target_link_options(${target} PRIVATE
    -sASYNCIFY=1 -sASYNCIFY_STACK_SIZE=65536
    -sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=web -sEXIT_RUNTIME=0
    -sEXPORTED_FUNCTIONS=_zrv_run,_zrv_add_port,_zrv_apply_settings,_zrv_set_line,_malloc,_free
    -sEXPORTED_RUNTIME_METHODS=ccall,FS,UTF8ToString,allocateUTF8
    --pre-js ${ZRV_WEB_GLUE})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZRV_WEB_GLUE})
  set(copy ${CMAKE_COMMAND} -E make_directory ${site}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZRV_WEB_PAGE_FILES} ${ZRV_WEB_ENUMS} $<TARGET_FILE:${target}>
            $<TARGET_FILE_DIR:${target}>/zrvupdate.wasm ${site}/)
  if(P_PAYLOAD)
    list(APPEND copy COMMAND ${CMAKE_COMMAND} -E copy ${P_PAYLOAD} ${site}/payload.zrv)
  endif()
  add_custom_target(${site_target} ALL COMMAND ${copy} DEPENDS ${target} ${ZRV_WEB_PAGE_FILES} ${ZRV_WEB_ENUMS}
                    COMMENT "The hostable page in ${site}")
endfunction()

zrv_web_page(zrvupdate zrv_web ${CMAKE_BINARY_DIR}/site PAYLOAD "${ZRV_WEB_PAYLOAD}" SOURCES ${ZRV_TRUSTED_KEYS_SOURCE})

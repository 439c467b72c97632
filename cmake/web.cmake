# The web page: zrvupdate.js and zrvupdate.wasm (the core and the page's entry), the page's own
# files from web/, its offline worker (sw.js, stamped with the build's version), and optionally a
# vendor's archive as payload.zrv, gathered in site/ (target zrv_web), a folder any static HTTPS
# server can host.
#
# The engine runs on the page's one thread. Its waits (and the port's opening, whose promise the
# open waits for) hand the thread back to the browser through Asyncify: the loop is unwound at the
# wait and rewound when the wait's promise settles. No threads, so no SharedArrayBuffer, so no
# cross-origin isolation headers are needed from the server. The signature check of a payload
# waits the same way for WebCrypto (crypto_web.cpp). Every EM_ASYNC_JS function is an Asyncify
# import without being listed, and -sASYNCIFY instruments every function from which one may be
# reached (through indirect calls too): zrv_run's whole call tree.

# Script mode (cmake -DZRV_WEB_STAMP=SITE -DZRV_WEB_FILES=a,b,... -DZRV_WEB_WORKER=web/sw.js
# -DZRV_WEB_VERSION=1.0 -P web.cmake): writes SITE/sw.js from the worker's template with the
# page's files and the build's version: the project's version and a hash of those files, so that
# every build whose files differ has an offline cache of its own.
if(ZRV_WEB_STAMP)
  string(REPLACE "," ";" files "${ZRV_WEB_FILES}")
  file(SHA256 ${ZRV_WEB_WORKER} sums)
  foreach(name IN LISTS files)
    file(SHA256 ${ZRV_WEB_STAMP}/${name} sum)
    string(APPEND sums " ${name} ${sum}")
  endforeach()
  string(SHA256 hash "${sums}")
  string(SUBSTRING ${hash} 0 16 hash)
  string(REPLACE ";" " " names "${files}")
  file(READ ${ZRV_WEB_WORKER} text)
  string(REPLACE "@ZRV_PAGE_VERSION@" "${ZRV_WEB_VERSION}-${hash}" text "${text}")
  string(REPLACE "@ZRV_PAGE_FILES@" "${names}" text "${text}")
  file(WRITE ${ZRV_WEB_STAMP}/sw.js "${text}")
  return()
endif()
set(ZRV_WEB_CMAKE ${CMAKE_CURRENT_LIST_FILE})

set(ZRV_WEB_PAYLOAD "" CACHE FILEPATH "Upgrade archive to host beside the page as payload.zrv")
set(ZRV_WEB_GLUE ${CMAKE_SOURCE_DIR}/web/web_serial.js)
# The page's own files, as they are; with zrv_enums.js, zrvupdate.js and zrvupdate.wasm they are
# what the offline worker keeps (zrvpack --web copies the same, its webFiles).
set(ZRV_WEB_PAGE_NAMES index.html style.css app.js timer_worker.js manifest.webmanifest icon.svg)
list(TRANSFORM ZRV_WEB_PAGE_NAMES PREPEND ${CMAKE_SOURCE_DIR}/web/ OUTPUT_VARIABLE ZRV_WEB_PAGE_FILES)
set(ZRV_WEB_WORKER ${CMAKE_SOURCE_DIR}/web/sw.js)
# The page's enum tables come from the C++ headers; a script that names one the headers lack
# stops the build here.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZRV_WEB_ENUMS ${CMAKE_BINARY_DIR}/generated/zrv_enums.js)
add_custom_command(OUTPUT ${ZRV_WEB_ENUMS}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/web_enums.py ${CMAKE_SOURCE_DIR}/src ${ZRV_WEB_ENUMS}
          ${CMAKE_SOURCE_DIR}/web/app.js ${ZRV_WEB_GLUE}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/web_enums.py ${CMAKE_SOURCE_DIR}/src/engine/messages.h
          ${CMAKE_SOURCE_DIR}/src/app/startup.h ${CMAKE_SOURCE_DIR}/src/base/status.h
          ${CMAKE_SOURCE_DIR}/src/payload/load_payloads.cpp
          ${CMAKE_SOURCE_DIR}/src/app/session/outcomes.h ${CMAKE_SOURCE_DIR}/src/app/session/outcomes.cpp
          ${CMAKE_SOURCE_DIR}/web/app.js ${ZRV_WEB_GLUE}
  COMMENT "The page's enum tables from the C++ headers")
# A target of its own: a page gathered in another folder of the build (the keyed test page) sees
# the file but not the rule that makes it, so it waits for this target instead.
add_custom_target(zrv_web_enums DEPENDS ${ZRV_WEB_ENUMS})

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
    -sEXPORTED_FUNCTIONS=_zrv_run,_zrv_payload_refused,_zrv_add_port,_zrv_apply_settings,_zrv_set_line,_malloc,_free
    -sEXPORTED_RUNTIME_METHODS=ccall,FS,UTF8ToString,allocateUTF8
    --pre-js ${ZRV_WEB_GLUE})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZRV_WEB_GLUE})
  set(copy ${CMAKE_COMMAND} -E make_directory ${site}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZRV_WEB_PAGE_FILES} ${ZRV_WEB_ENUMS} $<TARGET_FILE:${target}>
            $<TARGET_FILE_DIR:${target}>/zrvupdate.wasm ${site}/)
  if(P_PAYLOAD)
    list(APPEND copy COMMAND ${CMAKE_COMMAND} -E copy ${P_PAYLOAD} ${site}/payload.zrv)
  endif()
  set(cached ${ZRV_WEB_PAGE_NAMES} zrv_enums.js zrvupdate.js zrvupdate.wasm)
  list(JOIN cached "," cached)
  list(APPEND copy COMMAND ${CMAKE_COMMAND} -DZRV_WEB_STAMP=${site} -DZRV_WEB_FILES=${cached}
                   -DZRV_WEB_WORKER=${ZRV_WEB_WORKER} -DZRV_WEB_VERSION=${PROJECT_VERSION} -P ${ZRV_WEB_CMAKE})
  add_custom_target(${site_target} ALL COMMAND ${copy}
                    DEPENDS ${target} ${ZRV_WEB_PAGE_FILES} ${ZRV_WEB_WORKER} ${ZRV_WEB_ENUMS}
                    COMMENT "The hostable page in ${site}")
  add_dependencies(${site_target} zrv_web_enums)
endfunction()

zrv_web_page(zrvupdate zrv_web ${CMAKE_BINARY_DIR}/site PAYLOAD "${ZRV_WEB_PAYLOAD}" SOURCES ${ZRV_TRUSTED_KEYS_SOURCE})

# Installation and packages. Linux: zrvupdate, zrvsim and zrvpack with their man pages, and a
# Debian package (cpack -G DEB). Windows: a zip of the stripped zrvupdate.exe and zrvupdate-cli.exe,
# the README, the zip's own README.txt and the licence texts of the runtime linked into them
# (cpack -G ZIP).
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME zrvupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZRV")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade tool for ZRV clocks and their GPS receivers")
set(CPACK_PACKAGE_CONTACT "ZRV Update Tool developers <zrvupdate@localhost>")
set(CPACK_STRIP_FILES TRUE)

if(ZRV_WIN32)
  install(TARGETS zrvupdate zrvupdate-cli RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  # The zip's own short README, for whoever opens it in Notepad: plain text with CRLF line ends.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zip-README.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
  # What -static links into the exe: the GCC runtime (libstdc++, libgcc) and the mingw-w64 runtime
  # with winpthreads; their terms travel with it, from this machine's toolchain packages.
  foreach(licence gcc-mingw-w64-base mingw-w64-common)
    if(EXISTS /usr/share/doc/${licence}/copyright)
      install(FILES /usr/share/doc/${licence}/copyright DESTINATION licences RENAME ${licence}.txt)
    endif()
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME zrvupdate-${PROJECT_VERSION}-win64)
else()
  install(TARGETS zrvupdate zrvsim zrvpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Man pages from the programs' own --help (help2man), built with them.
  find_program(ZRV_HELP2MAN help2man)
  if(ZRV_HELP2MAN)
    set(pages)
    foreach(program zrvupdate zrvsim zrvpack)
      if(program STREQUAL zrvupdate)
        set(summary "upgrade the firmware of a ZRV clock and its GPS receiver over a serial line")
        set(target zrvupdate)
      elseif(program STREQUAL zrvsim)
        set(summary "a simulated ZRV clock on a pseudo-terminal, for tests and demonstrations")
        set(target zrvsim)
      else()
        set(summary "build ZRV upgrade archives")
        set(target zrvpack)
      endif()
      set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${ZRV_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                --name=${summary} --output=${page} $<TARGET_FILE:${target}>
        DEPENDS ${target} VERBATIM)
      list(APPEND pages ${page})
    endforeach()
    add_custom_target(manpages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: no man pages")
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies come from the programs' libraries: libc, libstdc++, ncurses' terminfo and
  # OpenSSL's libcrypto (libssl3), which checks payload signatures.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Upgrades the firmware of ZRV clocks and of the GPS receivers inside them over a
serial line, a USB serial adapter or a serial device server (RFC 2217, raw TCP):
one clock, or every clock on every port at once (--all).
Opening serial ports needs membership of the dialout group:
 sudo usermod -aG dialout $USER (then log in again).
Payload signatures (ECDSA P-256) are checked with OpenSSL's libcrypto.
Also installs zrvsim, a simulated clock, and zrvpack, which builds and signs upgrade archives.")
endif()
include(CPack)

# Optional: signs zrvupdate.exe with the vendor's code-signing certificate (Authenticode, with
# osslsigncode) when -DZRV_AUTHENTICODE_CERT=cert.pem and -DZRV_AUTHENTICODE_KEY=key.pem are given.
# The signed copy is zrvupdate-signed.exe beside the exe. An exe that gets a payload appended
# (zrvpack --bundle) is signed after that, with the same command (see README.md).
set(ZRV_AUTHENTICODE_CERT "" CACHE FILEPATH "Code-signing certificate (PEM or DER) for zrvupdate.exe")
set(ZRV_AUTHENTICODE_KEY "" CACHE FILEPATH "Private key of the code-signing certificate")
if(ZRV_WIN32 AND ZRV_AUTHENTICODE_CERT)
  if(NOT ZRV_AUTHENTICODE_KEY)
    message(FATAL_ERROR "ZRV_AUTHENTICODE_CERT needs ZRV_AUTHENTICODE_KEY")
  endif()
  find_program(ZRV_OSSLSIGNCODE osslsigncode REQUIRED)
  set(signed ${CMAKE_BINARY_DIR}/zrvupdate-signed.exe)
  add_custom_command(OUTPUT ${signed}
                     COMMAND ${ZRV_OSSLSIGNCODE} sign -certs ${ZRV_AUTHENTICODE_CERT} -key ${ZRV_AUTHENTICODE_KEY}
                             -n "ZRV Update Tool" -h sha256 -in $<TARGET_FILE:zrvupdate> -out ${signed}
                     DEPENDS zrvupdate ${ZRV_AUTHENTICODE_CERT} ${ZRV_AUTHENTICODE_KEY}
                     COMMENT "Authenticode signature on zrvupdate.exe" VERBATIM)
  add_custom_target(zrvupdate_signed ALL DEPENDS ${signed})
endif()

# Public keys built into the tool: a table of their PEM texts compiled in, registered at start-up.
#   zrv_trusted_keys_source(OUT "a.pem;b.pem")   at configure time
#   cmake -DOUT=FILE -DKEYS="a.pem;b.pem" -P cmake/trusted_keys.cmake   at build time (keys made then)
# What each refused shape is called in the build's error (the tool's own words are in key_shape.h).
set(shape_NoKey "no public key (BEGIN PUBLIC KEY) in it")
set(shape_Unreadable "the public key is not readable PEM (END line missing or not base64)")
set(shape_Compressed "compressed point: write the key uncompressed (openssl ec -pubin -in KEY -pubout -conv_form uncompressed)")
set(shape_NotP256 "not a P-256 public key (an ECDSA key on the prime256v1 curve is needed)")
set(shape_Several "holds more than one public key (give each key in a file of its own)")

function(zrv_trusted_keys_source out keys)
  set(table "")
  set(checks "")
  set(index 0)
  foreach(key ${keys})
    file(READ ${key} pem)
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${key})  # a changed key re-runs cmake
    endif()
    if(NOT pem MATCHES "-----BEGIN PUBLIC KEY-----")
      message(FATAL_ERROR "${key}: not a PEM public key (openssl pkey -in KEY -pubout writes one)")
    endif()
    math(EXPR index "${index} + 1")
    string(APPEND table "    key${index}.data(),\n")
    # The compiler checks each key's shape: a key the tool could not use stops the build, naming
    # the file and why.
    string(APPEND checks "constexpr std::string_view key${index} = R\"zrvkey(${pem})zrvkey\";\n")
    foreach(shape NoKey Unreadable Compressed NotP256 Several)
      string(APPEND checks "static_assert(pemKeyShape(key${index}) != KeyShape::${shape},\n"
                           "              R\"zrvkey(${key}: ${shape_${shape}})zrvkey\");\n")
    endforeach()
  endforeach()
  set(text "// Generated from ${keys}: the public keys this build trusts.\n#include <string_view>\n#include \"payload/key_shape.h\"\n#include \"payload/signature.h\"\n\nnamespace {\n${checks}const char* const trustedKeyPems[] = {\n${table}};\nconst BuiltInTrustedKeys builtIn(trustedKeyPems, sizeof trustedKeyPems / sizeof trustedKeyPems[0]);\n}  // namespace\n")
  if(EXISTS ${out})
    file(READ ${out} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${out} "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND OUT)
  zrv_trusted_keys_source(${OUT} "${KEYS}")
endif()

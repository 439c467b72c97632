# Builds a payload into a Windows executable as its resources: RCDATA 10000 holds the file, string
# 10001 its type (the file's extension unless given) and string 10002 the caption shown before
# the scan. The tool finds it there before it looks behind its own file.
function(zrv_embed_payload target payload caption)
  get_filename_component(path ${payload} ABSOLUTE)
  get_filename_component(type ${path} LAST_EXT)
  string(SUBSTRING "${type}" 1 -1 type)
  set(rc "#include \"resource.h\"\nIDR_PAYLOAD RCDATA \"${path}\"\nSTRINGTABLE\n{\n  IDS_PAYLOAD_TYPE, \"${type}\"\n")
  if(caption)
    string(APPEND rc "  IDS_PAYLOAD_CAPTION, \"${caption}\"\n")
  endif()
  string(APPEND rc "}\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_payload.rc)
  file(WRITE ${file} "${rc}")
  set_property(SOURCE ${file} APPEND PROPERTY OBJECT_DEPENDS ${path})
  target_sources(${target} PRIVATE ${file})
endfunction()

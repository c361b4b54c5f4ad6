# velmora_file_bytes(FILE BYTES_VAR SIZE_VAR): the file's bytes as the text of a C++ initializer
# list ("0x89,0x50,...", twelve to a line) and their count, for sources generated at configure
# time. The file is a configure dependency: a change configures again.
function(velmora_file_bytes file bytes_var size_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
         bytes "${bytes}")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} ${byte_count} PARENT_SCOPE)
endfunction()

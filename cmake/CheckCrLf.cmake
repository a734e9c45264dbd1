# cmake -DFILES="a;b" -P CheckCrLf.cmake: fails when one of the files is missing or has a line
# that ends in LF alone. The bytes are read as hexadecimal pairs: file(READ) as text drops CRs.
foreach(file IN LISTS FILES)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing")
  endif()
  file(READ ${file} hex HEX)
  # "0d;0a;" can only be a whole CR LF once every byte is followed by ";".
  string(REGEX REPLACE "(..)" "\\1;" bytes "${hex}")
  string(REPLACE "0d;0a;" "" bytes "${bytes}")
  if(bytes MATCHES "(^|;)0a;")
    message(FATAL_ERROR "${file} has a line that ends in LF alone")
  endif()
endforeach()

# cmake -DFILES="a;b" -P CheckCrLf.cmake: fails when one of the files is missing or has a line
# that ends in LF alone.
foreach(file IN LISTS FILES)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing")
  endif()
  file(READ ${file} text)
  string(REPLACE "\r\n" "" without_crlf "${text}")
  string(FIND "${without_crlf}" "\n" bare)
  if(NOT bare EQUAL -1)
    message(FATAL_ERROR "${file} has a line that ends in LF alone")
  endif()
endforeach()

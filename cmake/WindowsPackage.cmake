# The Windows release: `cpack -G ZIP` from the mingw build packs the two programs with the README,
# the licence and the sample toss_cfg.ini into one folder, to be unpacked where the programs are
# to live (toss_cfg.ini is read from beside vandrel.exe).
install(TARGETS vandrel vandrel-dump RUNTIME DESTINATION .)

# The text files with CR LF line ends: Notepad before Windows 10 shows a file with LF ends as one
# line. Made at configure time, again whenever a source changes.
set(windows_text_files README.md examples/toss_cfg.ini LICENSE)
set(windows_text_names README.md toss_cfg.ini LICENSE.txt)
set(windows_text_built "")
foreach(source name IN ZIP_LISTS windows_text_files windows_text_names)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  file(READ ${PROJECT_SOURCE_DIR}/${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/windows/${name} "${text}")
  list(APPEND windows_text_built ${PROJECT_BINARY_DIR}/windows/${name})
endforeach()
install(FILES ${windows_text_built} DESTINATION .)

if(VANDREL_BUILD_TESTS)
  # Every line of the packed text files ends in CR LF.
  add_test(NAME windows_text_files
           COMMAND ${CMAKE_COMMAND} "-DFILES=${windows_text_built}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckCrLf.cmake)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)

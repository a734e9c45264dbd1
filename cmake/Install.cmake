# What `cmake --install` puts under the prefix, and the Debian package that `cpack -G DEB` builds
# from the same rules: the two programs, their man pages and the documents Debian expects.
# vandrel-pktgen, the tests, the libraries and the headers stay in the build tree.

# The newest CHANGELOG entry (Debian changelog format, the package's changelog.gz) names the
# maintainer and dates the man pages; its version must be project()'s, so that a release cannot
# forget either of them.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/CHANGELOG ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG changelog)
if(NOT changelog MATCHES "^vandrel \\(([^)]+)\\)")
  message(FATAL_ERROR "CHANGELOG does not begin with an entry for vandrel")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG's newest entry is ${CMAKE_MATCH_1}, project() says "
                      "${PROJECT_VERSION}: add an entry for the new version")
endif()
set(signature "\n -- ([^\n]+ <[^>\n]+>)  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
if(NOT changelog MATCHES "${signature}")
  message(FATAL_ERROR "CHANGELOG: the newest entry has no \" -- NAME <MAIL>  DATE\" line")
endif()
set(vandrel_maintainer "${CMAKE_MATCH_1}")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${CMAKE_MATCH_3}" month_index)
math(EXPR month "${month_index} + 1")
math(EXPR day "${CMAKE_MATCH_2}")
if(month LESS 10)
  string(PREPEND month 0)
endif()
if(day LESS 10)
  string(PREPEND day 0)
endif()
set(VANDREL_RELEASE_DATE "${CMAKE_MATCH_4}-${month}-${day}")

# Debian installs directories as 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Man pages and the changelog are installed compressed, as Debian wants them: gzip -9 -n keeps
# the bytes independent of the build's time and file names.
find_program(VANDREL_GZIP gzip REQUIRED)
set(man_pages vandrel.1 vandrel-dump.1 toss_cfg.ini.5)
set(man_built "")
set(compressed "")
foreach(page IN LISTS man_pages)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  list(APPEND man_built ${PROJECT_BINARY_DIR}/man/${page})
endforeach()
foreach(source IN LISTS man_built ITEMS ${PROJECT_SOURCE_DIR}/CHANGELOG)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "CHANGELOG")
    set(name changelog)
  endif()
  set(gz ${PROJECT_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/gz/${name}
    COMMAND ${VANDREL_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/gz/${name}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND compressed ${gz})
endforeach()
add_custom_target(vandrel_compressed_docs ALL DEPENDS ${compressed})

# share/doc/vandrel/copyright in Debian's machine-readable format, with the text of LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([0-9, -]+) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDER\"")
endif()
set(copyright_years "${CMAKE_MATCH_1}")
set(copyright_holder "${CMAKE_MATCH_2}")
string(FIND "${license}" "Permission is hereby granted" license_start)
string(SUBSTRING "${license}" ${license_start} -1 license_terms)
string(STRIP "${license_terms}" license_terms)
string(REPLACE "\n" "\n " license_terms "${license_terms}")
string(REPLACE "\n \n" "\n .\n" license_terms "${license_terms}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/doc/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${vandrel_maintainer}

Files: *
Copyright: ${copyright_years} ${copyright_holder}
License: Expat
 ${license_terms}
")

install(TARGETS vandrel vandrel-dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(gz IN LISTS compressed)
  if(gz MATCHES "\\.([0-9])\\.gz$")
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/examples/toss_cfg.ini
              ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/gz/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/vandrel.cron
              ${PROJECT_SOURCE_DIR}/examples/vandrel.service
              ${PROJECT_SOURCE_DIR}/examples/vandrel.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(VANDREL_BUILD_TESTS)
  # The installed files, exactly: nothing missing, nothing extra.
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DEXPECTED=${PROJECT_SOURCE_DIR}/cmake/installed-files.txt
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
  # The man pages as groff and mandoc read them: no warning of either.
  add_test(NAME man_pages_lint
           COMMAND ${CMAKE_COMMAND} "-DPAGES=${man_built}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/LintManPages.cmake)
  set_tests_properties(man_pages_lint PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()

# The Debian package. Its dependencies come from dpkg-shlibdeps (Debian package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "${copyright_holder}")
set(CPACK_PACKAGE_CONTACT "${vandrel_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "vandrel tosses the FidoNet packets (type 2, code page 866) of an inbound\n"
       "directory into Palm OS databases for a handheld's reader of Fido mail. It\n"
       "drops or moves MSGID duplicates against a ring kept across runs, applies\n"
       "copy, move and delete filters, and writes the messages, sorted by area and\n"
       "date and converted to code page 1251, as size-bounded .pdb files. A run\n"
       "never loses mail: nothing is deleted or replaced before its output is\n"
       "safely on disk.\n"
       "\n"
       "vandrel-dump prints the messages of these files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${vandrel_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

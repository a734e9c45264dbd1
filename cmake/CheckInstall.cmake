# cmake -DBUILD_DIR=... -DEXPECTED=... -P CheckInstall.cmake
# Installs the build with the prefix /usr into a scratch DESTDIR, as a package build does, and
# compares the files there with EXPECTED (paths below the prefix, one a line).
set(root ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${root})
set(ENV{DESTDIR} ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${errors}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT installed)
file(STRINGS ${EXPECTED} expected)
list(TRANSFORM expected PREPEND "usr/")
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
set(extra ${installed})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  list(JOIN missing "\n  " missing)
  list(JOIN extra "\n  " extra)
  message(FATAL_ERROR "installed files differ from ${EXPECTED}\nmissing:\n  ${missing}\n"
                      "not expected:\n  ${extra}")
endif()
file(REMOVE_RECURSE ${root})

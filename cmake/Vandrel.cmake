# Shared build helpers: one list of warnings, one way to add a subsystem and its tests.

add_library(vandrel_warnings INTERFACE)
target_compile_options(vandrel_warnings INTERFACE -Wall -Wextra -Wpedantic)

# The version of project(), for the programs that print it.
add_library(vandrel_version INTERFACE)
target_compile_definitions(vandrel_version INTERFACE VANDREL_VERSION="${PROJECT_VERSION}")

# Definitions every test sees: where the sources and the built programs are, and the version.
function(vandrel_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    VANDREL_VERSION="${PROJECT_VERSION}"
    VANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANDREL_BINARY="$<TARGET_FILE:vandrel>"
    VANDREL_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools")
endfunction()

# vandrel_add_test(NAME SOURCES... DEPS...): one gtest executable registered with CTest.
function(vandrel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main vandrel_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  vandrel_test_definitions(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TZ=UTC")
  if(CMAKE_CROSSCOMPILING)
    # Run by Wine, in a prefix that one set-up test makes before the others start.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

# vandrel_subsystem(dir [DEPS libs...] [EXCLUDE files...]): the folder's *.cc (but *_test.cc)
# become the library vandrel_<dir>; its *_test.cc become the test <dir>_tests.
function(vandrel_subsystem dir)
  cmake_parse_arguments(S "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base IN_LIST S_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(vandrel_${dir} STATIC ${lib_sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  target_include_directories(vandrel_${dir} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vandrel_${dir} PUBLIC ${S_DEPS} PRIVATE vandrel_warnings)
  if(VANDREL_BUILD_TESTS AND test_sources)
    vandrel_add_test(${dir}_tests SOURCES ${test_sources} DEPS vandrel_${dir} vandrel_testing)
  endif()
endfunction()

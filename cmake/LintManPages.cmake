# cmake "-DPAGES=a.1;b.5" -P LintManPages.cmake
# Fails on any warning of groff (-ww) or mandoc (-T lint, style included) over the man pages.
# Without either tool it prints "SKIPPED:" (the test then counts as skipped), unless
# VANDREL_REQUIRE_PEERS=1 asks for every peer.
foreach(tool groff mandoc)
  find_program(${tool}_program ${tool})
  if(NOT ${tool}_program)
    if("$ENV{VANDREL_REQUIRE_PEERS}" STREQUAL "1")
      message(FATAL_ERROR "${tool} is not installed (Debian package ${tool}); "
                          "VANDREL_REQUIRE_PEERS=1 requires it")
    endif()
    message("SKIPPED: ${tool} is not installed (Debian package ${tool})")
    return()
  endif()
endforeach()

set(failures "")
foreach(page IN LISTS PAGES)
  foreach(command IN ITEMS "${groff_program};-man;-ww;-z" "${mandoc_program};-T;lint")
    execute_process(COMMAND ${command} ${page} RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
      list(GET command 0 tool)
      string(APPEND failures "${tool} ${page} (${status}):\n${out}${err}")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

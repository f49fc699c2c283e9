# Tests registered only where a tool is found. Under CI (the environment's CI
# is "true") a missing tool fails the configure, naming it, so that no test
# drops out of a green run unseen; elsewhere a warning says what will not run.
#
#   loomstead_tool_for_tests(VARIABLE "the tool (its package)" "the tests it runs")
#
# VARIABLE is the name of a find_program() result or a *_FOUND flag.
function(loomstead_tool_for_tests variable what tests)
  if(${variable})
    return()
  endif()
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${what} was not found, so ${tests} would not run; under CI every test must "
                        "(scripts/setup.sh installs it)")
  endif()
  message(WARNING "${what} was not found: ${tests} will not run (scripts/setup.sh installs it)")
endfunction()

# One ctest test per GoogleTest suite of a runner, named <prefix><Suite> and run as
# `<runner> --gtest_filter=<Suite>.*`.
#
# A test process's start is most of what a short test costs: an instrumented runner spends half a
# second to a second loading, registering its globals and, at exit, scanning for leaks. With a
# process per test case that was half of the suite's CPU time; a process per suite keeps the
# tests of a suite together (they share their fixture's code, and GoogleTest runs them one after
# the other as it would on a developer's machine) and still lets ctest spread the suites over the
# cores. A failure's output names the failing case. A suite counts as passed when its cases passed
# or were skipped (GoogleTest's summary lists the skipped ones).
#
#   kestro_test_suites(<runner target> PREFIX <name prefix> LABELS <labels...> [ONLY <names...>])
#
# ONLY: just the named suites ("Suite") or cases ("Suite.Case"), a case named <prefix><Suite>.<Case>;
# a name the runner does not have fails the build, and a test that skips itself fails (for runners
# that exist to run what skips itself elsewhere: see kestro_plain_tests).
#
# The suites are listed after every link of the runner (as gtest_discover_tests does), into a file
# ctest includes; until the runner is built, a placeholder test says so.
#
# In script mode (cmake -P) the file lists the suites: -DRUNNER= -DPREFIX= -DLABELS= -DOUTPUT=
# -DWORKING_DIRECTORY= [-DONLY=<names separated by commas>].

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  execute_process(COMMAND "${RUNNER}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${RUNNER} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
  endif()
  # Suites start in the first column and end with a dot ("Suite." or, parameterised,
  # "Instance/Suite.  # TypeParam = ..."); their cases follow, indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(cases "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_|/DISABLED_")
        list(APPEND suites "${suite}")
      endif()
    elseif(line MATCHES "^  ([^ ]+)")
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  # name -> filter
  set(names "")
  if(DEFINED ONLY AND NOT ONLY STREQUAL "")
    string(REPLACE "," ";" only "${ONLY}")
    foreach(name IN LISTS only)
      if(name IN_LIST suites)
        list(APPEND names "${name}")
      elseif(name IN_LIST cases)
        list(APPEND names "${name}")
      else()
        message(FATAL_ERROR "${RUNNER} has no test suite or case ${name}")
      endif()
    endforeach()
  else()
    set(names ${suites})
  endif()
  set(content "")
  foreach(name IN LISTS names)
    if(name IN_LIST suites)
      set(filter "${name}.*")
    else()
      set(filter "${name}")
    endif()
    string(APPEND content
      "add_test([=[${PREFIX}${name}]=] [=[${RUNNER}]=] [=[--gtest_filter=${filter}]=])\n"
      "set_tests_properties([=[${PREFIX}${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=]"
      " LABELS [=[${LABELS}]=])\n")
    if(DEFINED ONLY AND NOT ONLY STREQUAL "")
      string(APPEND content
        "set_tests_properties([=[${PREFIX}${name}]=] PROPERTIES FAIL_REGULAR_EXPRESSION [=[\\[  SKIPPED \\]]=])\n")
    endif()
  endforeach()
  file(WRITE "${OUTPUT}.new" "${content}")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
  return()
endif()

function(kestro_test_suites runner)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "LABELS;ONLY")
  list(JOIN arg_ONLY "," only)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${runner}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${runner}_include.cmake")
  add_custom_command(TARGET ${runner} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:${runner}> "-DPREFIX=${arg_PREFIX}"
            "-DLABELS=${arg_LABELS}" "-DONLY=${only}" -DOUTPUT=${list_file}
            -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${list_file}
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS [=[${list_file}]=])\n"
    "  include([=[${list_file}]=])\n"
    "else()\n"
    "  add_test([=[${arg_PREFIX}NOT_BUILT]=] [=[${runner}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Lists a GoogleTest program's tests and writes the CTest file that runs
# them in batches: the tests of one suite, a few at a time, in one process.
# A test process under the sanitizers costs a third of a second of start
# and leak check before its first line; one per test made that a third of
# the test stage on a two-core machine.
#
# A batch whose every test skipped shows as skipped: GoogleTest's summary
# then ends in the list of skipped tests, with nothing passed and no
# failure after it; anything printed after it (a leak report, a failure)
# leaves the batch to its exit code. Each batch also writes GoogleTest's
# report of its tests (<RESULTS>/<program>.<suite>[.<part>].xml), where the
# test script reads which tests skipped, why, and in which source file.
#
# -DEXE=<program> -DWORKDIR=<folder> -DOUT=<ctest file> -DNAME=<target>
# -DBATCH=<tests per process> -DTIMEOUT=<seconds to list>
# -DRESULTS=<folder of the batches' reports>
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${result}):\n${listing}")
endif()

set(script "set(${NAME}_TESTS \"\")\n")

# GoogleTest's summary when every test it ran skipped, to the end of the
# output (CMake's "$" is the end of the text). CTest marks a test skipped on
# a match whatever its exit code, so the match must leave no room for a
# failure: a failed test, a failure outside the tests and a sanitizer's
# report at exit are all printed after this list.
set(nl "\n")
set(all_skipped "\\[  PASSED  \\] 0 tests\\.${nl}\\[  SKIPPED \\] [0-9]+ tests?, listed below:${nl}(\\[  SKIPPED \\] [^${nl}]+${nl})+$")
set(suite "")
set(batch "")
set(count 0)
set(part 0)

# One add_test per batch, named after its program and suite (several
# programs have a suite of the same name); a suite split over several
# processes numbers its parts.
macro(flush_batch)
  if(count GREATER 0)
    math(EXPR part "${part} + 1")
    set(test_name "${NAME}:${suite}")
    # A typed or parameterised suite's name holds "/".
    string(REPLACE "/" "_" report "${NAME}.${suite}")
    set(report "${RESULTS}/${report}")
    if(split)
      string(APPEND test_name "#${part}")
      string(APPEND report ".${part}")
    endif()
    string(APPEND script
      "add_test([==[${test_name}]==] [==[${EXE}]==] [==[--gtest_filter=${batch}]==]"
      " [==[--gtest_output=xml:${report}.xml]==])\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==])\n"
      "list(APPEND ${NAME}_TESTS [==[${test_name}]==])\n")
    set(batch "")
    set(count 0)
  endif()
endmacro()

# Suite lines end in "." (a comment may follow for typed suites); test
# lines are indented by two spaces (a comment may follow for parameters).
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT current MATCHES "^DISABLED_")
      list(APPEND "tests_of_${current}" "${current}.${test}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND suites "${current}")
  endif()
endforeach()

foreach(suite IN LISTS suites)
  list(LENGTH "tests_of_${suite}" total)
  set(split FALSE)
  if(total GREATER BATCH)
    set(split TRUE)
  endif()
  set(part 0)
  foreach(test IN LISTS "tests_of_${suite}")
    if(count EQUAL 0)
      set(batch "${test}")
    else()
      string(APPEND batch ":${test}")
    endif()
    math(EXPR count "${count} + 1")
    if(count EQUAL BATCH)
      flush_batch()
    endif()
  endforeach()
  flush_batch()
endforeach()

file(WRITE "${OUT}" "${script}")

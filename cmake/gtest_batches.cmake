# Lists a GoogleTest program's tests and writes the CTest file that runs
# them in batches: the tests of one suite, a few at a time, in one process.
# A test process under the sanitizers costs a third of a second of start
# and leak check before its first line; one per test made that a third of
# the test stage on a two-core machine.
#
# -DEXE=<program> -DWORKDIR=<folder> -DOUT=<ctest file> -DNAME=<target>
# -DBATCH=<tests per process> -DTIMEOUT=<seconds to list>
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${result}):\n${listing}")
endif()

set(script "set(${NAME}_TESTS \"\")\n")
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
    if(split)
      string(APPEND test_name "#${part}")
    endif()
    string(APPEND script
      "add_test([==[${test_name}]==] [==[${EXE}]==] [==[--gtest_filter=${batch}]==])\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==])\n"
      "list(APPEND ${NAME}_TESTS [==[${test_name}]==])\n")
    if(count EQUAL 1)
      # A lone test that skips itself shows as skipped. Never for a batch:
      # one skipped test would hide another's failure.
      string(APPEND script
        "set_tests_properties([==[${test_name}]==] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    endif()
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

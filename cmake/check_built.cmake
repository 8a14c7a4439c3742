# cmake -DLIST=<file> -P check_built.cmake: fails, naming them, when
# programs listed in <file> (one path a line) were not built. A test
# program that is not built has no tests to run, so ctest alone would
# pass without it.
file(STRINGS "${LIST}" programs)
set(missing "")
foreach(p IN LISTS programs)
  if(NOT EXISTS "${p}")
    list(APPEND missing "${p}")
  endif()
endforeach()
list(LENGTH programs total)
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "Concurrency test programs not built (build the target tsan_tests):\n  ${text}")
endif()
message(STATUS "${total} concurrency test programs built")

# cmake -DPROGRAM=<gen_front_weights> -DDIR=<scratch folder> -P check_gen_help.cmake:
# --help and -h print the usage on standard output and write no file; an
# output name that looks like an option is refused with exit code 2.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
foreach(arg --help -h)
  execute_process(COMMAND "${PROGRAM}" ${arg} WORKING_DIRECTORY "${DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: " OR NOT err STREQUAL "")
    message(FATAL_ERROR "${arg}: exit ${rc}, stdout '${out}', stderr '${err}'")
  endif()
endforeach()
execute_process(COMMAND "${PROGRAM}" -o WORKING_DIRECTORY "${DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "^usage: ")
  message(FATAL_ERROR "-o: exit ${rc}, stderr '${err}'")
endif()
file(GLOB written "${DIR}/*")
if(written)
  message(FATAL_ERROR "files written: ${written}")
endif()

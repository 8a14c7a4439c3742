# qk_shared_library(<name> SOURCES ...): a deliverable shared library
# built as <name>.so (no "lib" prefix) into the common output folder.
function(qk_shared_library name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
endfunction()

# qk_plugin(<name> SOURCES ...): a pipeline module loaded by name at run
# time as <folder>/<name>.so.
function(qk_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_link_libraries(${name} PRIVATE qorvak_modhost)
endfunction()

# The test programs' own code is compiled for a short build, not for speed:
# in the sanitizer trees at -O0 (what they call is the -O2 product code;
# -O1 took half as long again to compile, on a two-core machine minutes) and
# with one precompiled header of the test framework, the JSON library and
# the standard headers they all use. qk_test_compile(<target>) applies it to
# a test program made by add_executable.
if(BUILD_TESTING)
  if(QK_SANITIZE OR QK_TSAN)
    set(QK_TEST_OPT -O0)
  endif()
  # A program, so that its header is built with the test programs' flags.
  add_executable(qk_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(qk_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_compile_options(qk_test_pch PRIVATE ${QK_TEST_OPT})
  set_target_properties(qk_test_pch PROPERTIES QK_TEST_ONLY ON)
  target_precompile_headers(qk_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <random> <set>
    <sstream> <string> <string_view> <thread> <vector>)
endif()
# Listing a program's tests runs it once, during the build. The
# ThreadSanitizer tree builds at the lowest priority beside the first test
# stage, where a start can wait far longer than the usual five seconds.
set(QK_DISCOVERY_TIMEOUT 600)

# qk_test_optimised(<sources>): test sources whose own loops measure long
# signals (least-squares fits, lag searches) compiled at -O2 in every tree;
# outside the precompiled header, whose flags are the -O0 ones.
function(qk_test_optimised)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS -O2 SKIP_PRECOMPILE_HEADERS ON)
endfunction()

function(qk_test_compile name)
  target_compile_options(${name} PRIVATE ${QK_TEST_OPT})
  target_precompile_headers(${name} REUSE_FROM qk_test_pch)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
endfunction()

# qk_concurrency_test(<program>): a test program that runs threads. Its
# tests carry the "concurrency" label; the target tsan_tests builds every
# such program (the ThreadSanitizer run), and the test
# concurrency_programs_built fails while one of them is missing.
function(qk_concurrency_test name)
  set_property(GLOBAL APPEND PROPERTY QK_CONCURRENCY_TESTS ${name})
endfunction()

# qk_test(<name> SOURCES ... LIBS ... [LABELS ...] [RUN_SERIAL]): a
# GoogleTest executable registered with CTest; each test gets its own state
# root so tests never share files. LABELS select groups of tests (ctest -L);
# "concurrency" puts the program in the ThreadSanitizer run
# (qk_concurrency_test). RUN_SERIAL runs its tests with no other test
# beside them (scenes paced by the wall clock that a loaded machine would
# starve).
function(qk_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  qk_test_compile(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${QK_OUT}")
  set(serial FALSE)
  if(A_RUN_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${QK_DISCOVERY_TIMEOUT} DISCOVERY_MODE POST_BUILD
    PROPERTIES RUN_SERIAL ${serial} ENVIRONMENT "QK_BIN_DIR=${QK_OUT}" LABELS "${A_LABELS}")
  if("concurrency" IN_LIST A_LABELS)
    qk_concurrency_test(${name})
  endif()
endfunction()

# Called once every folder is read: the target tsan_tests and the file
# listing the concurrency programs, checked by the test
# concurrency_programs_built after a build.
function(qk_concurrency_targets)
  get_property(programs GLOBAL PROPERTY QK_CONCURRENCY_TESTS)
  if(NOT programs)
    return()
  endif()
  add_custom_target(tsan_tests)
  add_dependencies(tsan_tests ${programs})
  set(files "")
  foreach(p IN LISTS programs)
    string(APPEND files "$<TARGET_FILE:${p}>\n")
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/concurrency_programs.txt)
  file(GENERATE OUTPUT ${list_file} CONTENT "${files}")
  add_test(NAME concurrency_programs_built
           COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -P ${PROJECT_SOURCE_DIR}/cmake/check_built.cmake)
  set_tests_properties(concurrency_programs_built PROPERTIES LABELS concurrency)
endfunction()

# qk_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program (never
# part of the test run).
function(qk_bench name)
  if(NOT QK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qk_testsignals benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${QK_OUT}")
  # One target builds every benchmark: cmake --build build --target benchmarks
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()

# qk_gcc_no_maybe_uninitialized(<sources>): sources where GCC's
# -Wmaybe-uninitialized misfires inside the standard library (std::function
# members of std::regex); nothing of ours is meant. Only for GCC: clang has
# no such warning, and any per-source option keeps a source out of the
# sanitizer trees' unity batches.
function(qk_gcc_no_maybe_uninitialized)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()

# In the sanitizer trees, code that does no signal work (the service, the
# session programs, the platform stand-ins, the APOs' glue) is compiled at
# -O0: that halves its compile time (-O1 saves nothing over -O2 under the
# sanitizers), and what its tests spend is waiting on processes, sockets
# and events, not computing. The signal code it calls (modules, engines,
# kernels) keeps -O2. qk_control_code() applies it to the targets the
# calling folder and its subfolders make after the call;
# qk_control_code(TARGETS ...) to the targets named.
function(qk_control_code)
  cmake_parse_arguments(A "" "" "TARGETS" ${ARGN})
  if(NOT (QK_SANITIZE OR QK_TSAN))
    return()
  endif()
  if(A_TARGETS)
    foreach(t IN LISTS A_TARGETS)
      target_compile_options(${t} PRIVATE -O0)
    endforeach()
  else()
    set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY COMPILE_OPTIONS -O0)
  endif()
endfunction()

# qk_kit_probe(<name> <sources>...): a probe program of the training kit
# (tools/train), which builds it in the normal tree when it checks a
# network. The sanitizer trees exist for the test run and leave it out of
# their default build.
function(qk_kit_probe name)
  add_executable(${name} ${ARGN})
  if(QK_SANITIZE OR QK_TSAN)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The target deliverables: every program and library built into the common
# output folder (the modules, the task engine, the module host, the audio
# host, the APOs, the service and its user-session programs), and the
# pass-through module stand-ins the main job's capture-APO run loads;
# nothing of the tests or benchmarks beyond that. It is what the main job
# (scripts/run_demo.sh) builds. Called once every folder is read: a
# deliverable is found by where it is built, so a new one needs no list.
function(qk_collect_deliverables dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(where ${t} RUNTIME_OUTPUT_DIRECTORY)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(where ${t} LIBRARY_OUTPUT_DIRECTORY)
    else()
      continue()
    endif()
    # Test plug-ins built beside the modules (the module host loads from its
    # own folder) are made from sources under a tests/ folder only.
    get_target_property(test_only ${t} QK_TEST_ONLY)
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    set(product_sources "")
    foreach(src IN LISTS sources)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE src)
      cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      if(NOT src MATCHES "(^|/)tests/")
        list(APPEND product_sources ${src})
      endif()
    endforeach()
    if(NOT product_sources)
      set(test_only ON)
    endif()
    if(where STREQUAL QK_OUT AND NOT test_only)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qk_collect_deliverables(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(qk_deliverables_target)
  qk_collect_deliverables(${PROJECT_SOURCE_DIR} found)
  add_custom_target(deliverables)
  add_dependencies(deliverables ${found})
  # The capture APO's run in the main job takes its chain's other modules
  # from this folder of stand-ins.
  if(TARGET micfx_module_dir)
    add_dependencies(deliverables micfx_module_dir)
  endif()
  list(JOIN found " " shown)
  message(VERBOSE "deliverables: ${shown}")
endfunction()

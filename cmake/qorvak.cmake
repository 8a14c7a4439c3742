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

# qk_discover_tests(<program> [PRE_TEST] [RUN_SERIAL] [LABELS ...]
# [ENVIRONMENT_MODIFICATION ...]): registers a GoogleTest program's tests
# with CTest, a few tests of one suite per process (cmake/gtest_batches.cmake),
# each CTest test named after its program and suite ("program:Suite", or
# "program:Suite#2" for the second batch of a long one; `ctest -R Suite`
# selects it, the program's own `--gtest_filter` one test). The tests are
# listed right after the program is built, or with PRE_TEST when CTest
# starts (programs whose listing needs what is built after them). Every
# test gets QK_BIN_DIR.
set(QK_TEST_BATCH 8 CACHE STRING "tests of one suite run in one process")
# Where each batch writes GoogleTest's report of its tests: the test script
# lists the skipped ones from there (scripts/skipped_tests.py).
set(QK_TEST_RESULTS ${CMAKE_BINARY_DIR}/test_results)
function(qk_discover_tests name)
  cmake_parse_arguments(A "PRE_TEST;RUN_SERIAL" "" "LABELS;ENVIRONMENT_MODIFICATION" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(ctest_file ${dir}/${name}_batches.cmake)
  set(list_args -DEXE=$<TARGET_FILE:${name}> -DWORKDIR=${dir} -DOUT=${ctest_file} -DNAME=${name}
    -DBATCH=${QK_TEST_BATCH} -DTIMEOUT=${QK_DISCOVERY_TIMEOUT} -DRESULTS=${QK_TEST_RESULTS}
    -P ${PROJECT_SOURCE_DIR}/cmake/gtest_batches.cmake)
  set(props "ENVIRONMENT [==[QK_BIN_DIR=${QK_OUT}]==]")
  if(A_RUN_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  if(A_LABELS)
    string(APPEND props " LABELS [==[${A_LABELS}]==]")
  endif()
  if(A_ENVIRONMENT_MODIFICATION)
    string(APPEND props " ENVIRONMENT_MODIFICATION [==[${A_ENVIRONMENT_MODIFICATION}]==]")
  endif()
  set(include_file ${dir}/${name}_include.cmake)
  if(A_PRE_TEST)
    set(run_list "")
    foreach(a IN LISTS list_args)
      string(APPEND run_list " [==[${a}]==]")
    endforeach()
    file(GENERATE OUTPUT ${include_file} CONTENT
"if(NOT EXISTS [==[$<TARGET_FILE:${name}>]==])
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
else()
  if(NOT EXISTS [==[${ctest_file}]==] OR [==[$<TARGET_FILE:${name}>]==] IS_NEWER_THAN [==[${ctest_file}]==])
    execute_process(COMMAND [==[${CMAKE_COMMAND}]==]${run_list} RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
      message(FATAL_ERROR \"listing the tests of ${name} failed\")
    endif()
  endif()
  include([==[${ctest_file}]==])
  if(${name}_TESTS)
    set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})
  endif()
endif()
")
  else()
    add_custom_command(TARGET ${name} POST_BUILD
      BYPRODUCTS ${ctest_file}
      COMMAND ${CMAKE_COMMAND} ${list_args}
      VERBATIM)
    file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[${ctest_file}]==])
  include([==[${ctest_file}]==])
  if(${name}_TESTS)
    set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})
  endif()
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# qk_session_program(<target>): a program the service starts in the console
# user's session with the group as its effective group (the real programs
# and their test stand-ins). Under AddressSanitizer it gets a leak check
# that stands aside where it cannot run (apps/common/secure_mode_leak_check.cpp).
function(qk_session_program name)
  if(QK_SANITIZE)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/apps/common/secure_mode_leak_check.cpp)
  endif()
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
  set(serial_arg "")
  if(A_RUN_SERIAL)
    set(serial_arg RUN_SERIAL)
  endif()
  qk_discover_tests(${name} ${serial_arg} LABELS ${A_LABELS})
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

# In the sanitizer trees the product code that parses or writes JSON
# compiles the JSON library and the standard headers again in every unity
# batch; it shares one precompiled header of them instead. A precompiled
# header only serves code compiled with the same options, so there is one
# per kind: control code (-O0, qk_control_code) or signal code, a library
# (-fPIC) or a program (-fPIE). Called once every folder is read: a target
# is found by what it links, so a new one needs no list. Targets with
# options of their own (instruction sets, floating-point rules) and
# sources with their own options keep compiling without it.
set(QK_PRODUCT_PCH_HEADERS <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <regex> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <vector>)

# Whether <target> links the JSON library, directly or through the
# libraries it links.
function(qk_links_json target out)
  set(seen "")
  set(queue ${target})
  set(found OFF)
  while(queue AND NOT found)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "nlohmann_json::nlohmann_json")
      set(found ON)
      break()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
    endif()
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(l IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(TARGET ${l})
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qk_targets_under(<dir> <out>): every target defined in <dir> and the
# folders below it.
function(qk_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qk_targets_under(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(qk_collect_json_targets dir out)
  set(found "")
  qk_targets_under(${dir} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # The test programs have their own precompiled header.
    get_target_property(has_pch ${t} PRECOMPILE_HEADERS)
    get_target_property(reuses ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(has_pch OR reuses)
      continue()
    endif()
    qk_links_json(${t} links)
    if(links)
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(qk_product_pch_targets)
  if(NOT (QK_SANITIZE OR QK_TSAN))
    return()
  endif()
  get_property(base DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  qk_collect_json_targets(${PROJECT_SOURCE_DIR} targets)
  set(used "")
  foreach(t IN LISTS targets)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if(NOT opts)
      set(opts "")
    endif()
    if(opts STREQUAL base)
      set(kind signal)
    elseif(opts STREQUAL "${base};-O0")
      set(kind control)
    else()
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      string(APPEND kind _program)
    else()
      string(APPEND kind _library)
    endif()
    set(host qk_product_pch_${kind})
    if(NOT TARGET ${host})
      if(kind MATCHES "_program$")
        add_executable(${host} ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
      else()
        add_library(${host} STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
      endif()
      if(kind MATCHES "^control")
        target_compile_options(${host} PRIVATE -O0)
      endif()
      target_link_libraries(${host} PRIVATE nlohmann_json::nlohmann_json)
      target_precompile_headers(${host} PRIVATE ${QK_PRODUCT_PCH_HEADERS})
      set_target_properties(${host} PROPERTIES QK_TEST_ONLY ON)
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    foreach(src IN LISTS sources)
      # Relative source paths name files of the target's own folder.
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
      get_source_file_property(own ${src} DIRECTORY ${source_dir} COMPILE_OPTIONS)
      if(own OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
        set_source_files_properties(${src} DIRECTORY ${source_dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    target_precompile_headers(${t} REUSE_FROM ${host})
    list(APPEND used ${t})
  endforeach()
  list(JOIN used " " shown)
  message(VERBOSE "product precompiled header: ${shown}")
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
  qk_targets_under(${dir} targets)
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

# Test binaries: one per library of the packages and platform floors, and one per floor for the
# server's repository, service, http, mcpservers and app floors (the commands and the editions
# join the app floor): a library there links most of the server, so a binary per library would
# link it, debug information and all, once per library. Under ThreadSanitizer a second binary,
# again per library or per floor, holds the concurrency tests (scripts/test --tsan builds and
# runs only those); other builds compile them with the library's other tests. CTest names every
# case "<library>_<Suite>.<Case>" either way, so a library's tests are selected with -R
# '^<library>_'.
#
# Tests compile with light optimisation and debug information (PLUVO_TEST_COMPILE_OPTIONS)
# and share one precompiled header of GoogleTest and the common standard headers.
# What GoogleTest prints for a case that skipped itself (GTEST_SKIP), so that CTest reports
# it as skipped rather than as passed.
set(PLUVO_TEST_SKIPPED_OUTPUT "\\[  SKIPPED \\]")
set(PLUVO_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING "Compile options of the test binaries")
# The libraries' debug information is linked into every test binary and is most of its size.
# The default linker compresses it with zstd, which leaves the binaries about a tenth smaller
# than gold's zlib at about the same link time; zlib where the linker has no zstd.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zstd" PLUVO_HAVE_ZSTD_DEBUG_SECTIONS)
if(PLUVO_HAVE_ZSTD_DEBUG_SECTIONS)
  set(pluvo_test_link_default "-Wl,--compress-debug-sections=zstd")
else()
  set(pluvo_test_link_default "-Wl,--compress-debug-sections=zlib")
endif()
set(PLUVO_TEST_LINK_OPTIONS "${pluvo_test_link_default}" CACHE STRING
    "Link options of the test binaries")
# Files of one target compile in batches (unity builds): the headers a batch shares are parsed
# and their templates instantiated once per batch instead of once per file. 0 compiles every
# file on its own. A file whose file-local names clash with another one's in its batch gets
# SKIP_UNITY_BUILD_INCLUSION.
set(PLUVO_LIB_UNITY_BATCH_SIZE 16 CACHE STRING "Library sources per unity batch (0: none)")
set(PLUVO_TEST_UNITY_BATCH_SIZE 32 CACHE STRING "Test sources per unity batch (0: none)")
if(PLUVO_SANITIZE STREQUAL "thread")
  set(pluvo_tsan_binaries_default ON)
else()
  set(pluvo_tsan_binaries_default OFF)
endif()
option(PLUVO_TSAN_TEST_BINARIES "Concurrency tests in binaries <library>_tsan_tests of their own"
       ${pluvo_tsan_binaries_default})

# pluvo_unity(<target> <batch size>)
function(pluvo_unity target size)
  if(size GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# pluvo_unity_group(<target> <group> <files...>)
# Compiles <files> of a unity-built library as one batch of their own and the library's other
# files in batches as before: for files that cannot share a batch with the others but can with
# each other.
function(pluvo_unity_group target group)
  if(PLUVO_LIB_UNITY_BATCH_SIZE LESS_EQUAL 0)
    return()
  endif()
  set(apart "")
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    list(APPEND apart ${path})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  set(batch 0)
  set(in_batch 0)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    if(path IN_LIST apart)
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${group})
    else()
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP batch_${batch})
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL PLUVO_LIB_UNITY_BATCH_SIZE)
        math(EXPR batch "${batch} + 1")
        set(in_batch 0)
      endif()
    endif()
  endforeach()
endfunction()

if(PLUVO_BUILD_TESTS)
  enable_testing()
  # Builds the binaries holding the concurrency tests (scripts/test --tsan builds this target).
  add_custom_target(tsan_tests)
  find_package(GTest REQUIRED)
  include(GoogleTest)

  add_library(pluvo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(pluvo_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(pluvo_test_pch PRIVATE ${PLUVO_TEST_COMPILE_OPTIONS})
  target_precompile_headers(pluvo_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility>
    <vector> <nlohmann/json.hpp>)
  target_link_libraries(pluvo_test_pch PRIVATE nlohmann_json::nlohmann_json)
endif()

# The libraries share one precompiled header of the standard headers most files include,
# compiled with the libraries' own flags. (The JSON library stays out: most files do not need
# it, and loading the larger header costs them more than it saves the others.)
add_library(pluvo_lib_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
target_precompile_headers(pluvo_lib_pch PRIVATE
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <shared_mutex> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>)

# pluvo_test_binary(<name> [sources...]): an executable of the tests, linked with their options
# into build/tests/.
function(pluvo_test_binary name)
  add_executable(${name} ${ARGN})
  target_link_options(${name} PRIVATE ${PLUVO_TEST_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# pluvo_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#            [PREFIX <ctest name prefix>])
# Builds one GoogleTest binary and registers each of its cases with CTest, so ctest runs
# cases in parallel.
function(pluvo_test name)
  if(NOT PLUVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  pluvo_test_binary(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${PLUVO_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM pluvo_test_pch)
  pluvo_unity(${name} ${PLUVO_TEST_UNITY_BATCH_SIZE})
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  set(prefix "${name}.")
  if(T_PREFIX)
    set(prefix "${T_PREFIX}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}"
                       PROPERTIES LABELS "${labels}" TIMEOUT 120
                                  SKIP_REGULAR_EXPRESSION "${PLUVO_TEST_SKIPPED_OUTPUT}")
endfunction()

# pluvo_test_program(<name> SOURCES <files...> LIBS <targets...>)
# A helper program that tests start as a child process, built with the tests' options.
function(pluvo_test_program name)
  if(NOT PLUVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  pluvo_test_binary(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_options(${name} PRIVATE ${PLUVO_TEST_COMPILE_OPTIONS})
endfunction()

# pluvo_test_floor(<out>): the floor whose one test binary takes the calling directory's tests,
# or "" where the library keeps a binary of its own.
function(pluvo_test_floor out)
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(floor "")
  if(dir MATCHES "^services/server/internal/(repository|service|http|mcpservers|app)(/|$)")
    set(floor ${CMAKE_MATCH_1})
  elseif(dir MATCHES "^services/server/(cmd|extensions)(/|$)")
    set(floor app)
  endif()
  set(${out} "${floor}" PARENT_SCOPE)
endfunction()

# pluvo_test_filter(<out> <floor> <target> <files...>): a GoogleTest filter selecting the suites
# the test files of <target> define or instantiate. Fails when another library of the same floor
# defines one of them, since the filter could not tell the two libraries' cases apart.
function(pluvo_test_filter out floor target)
  set(patterns "")
  set(suites "")
  set(ws "[ \t\r\n]*")
  set(id "[A-Za-z0-9_]+")
  foreach(file IN LISTS ARGN)
    file(READ ${file} text)
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_;])(TEST|TEST_F|TEST_P)\\(${ws}${id}" defs "${text}")
    string(REGEX MATCHALL "INSTANTIATE_TEST_SUITE_P\\(${ws}${id}${ws},${ws}${id}" instantiations
           "${text}")
    foreach(def IN LISTS defs)
      string(REGEX REPLACE ".*(TEST|TEST_F|TEST_P)\\(${ws}(${id})$" "\\1;\\2" parts "${def}")
      list(GET parts 0 kind)
      list(GET parts 1 suite)
      if(kind STREQUAL "TEST_P")
        list(APPEND patterns "*/${suite}.*")
      else()
        list(APPEND patterns "${suite}.*")
      endif()
      list(APPEND suites ${suite})
    endforeach()
    foreach(inst IN LISTS instantiations)
      string(REGEX REPLACE ".*,${ws}(${id})$" "\\1" suite "${inst}")
      list(APPEND patterns "*/${suite}.*")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(REMOVE_DUPLICATES suites)
  foreach(suite IN LISTS suites)
    get_property(owner GLOBAL PROPERTY PLUVO_FLOOR_SUITE_${floor}_${suite})
    if(owner AND NOT owner STREQUAL target)
      message(FATAL_ERROR "Test suite ${suite} is defined by both ${owner} and ${target}, which "
                          "share the ${floor} floor's test binary: rename one")
    endif()
    set_property(GLOBAL PROPERTY PLUVO_FLOOR_SUITE_${floor}_${suite} ${target})
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "No test suite found in the tests of ${target}")
  endif()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# pluvo_floor_tests(<target> <floor> <unit|tsan> SOURCES <files...> LIBS <targets...>)
# Compiles a library's tests as the object library <target>_tests (<target>_tsan_tests for the
# concurrency tests of a ThreadSanitizer build), with the library's own definitions, and links
# them into the floor's binary pluvo_<floor>_floor_tests (pluvo_<floor>_floor_tsan_tests); CTest
# still names each case "<target>_<Suite>.<Case>" and runs it in the library's build directory.
function(pluvo_floor_tests target floor kind)
  if(NOT PLUVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(kind STREQUAL "tsan")
    set(exe pluvo_${floor}_floor_tsan_tests)
    set(objects ${target}_tsan_tests)
  else()
    set(exe pluvo_${floor}_floor_tests)
    set(objects ${target}_tests)
  endif()
  if(NOT TARGET ${exe})
    pluvo_test_binary(${exe})
    target_link_libraries(${exe} PRIVATE GTest::gmock GTest::gtest_main)
    if(kind STREQUAL "tsan")
      add_dependencies(tsan_tests ${exe})
    endif()
  endif()
  add_library(${objects} OBJECT ${F_SOURCES})
  target_link_libraries(${objects} PUBLIC ${F_LIBS} GTest::gmock GTest::gtest)
  target_compile_options(${objects} PRIVATE ${PLUVO_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${objects} REUSE_FROM pluvo_test_pch)
  pluvo_unity(${objects} ${PLUVO_TEST_UNITY_BATCH_SIZE})
  target_link_libraries(${exe} PRIVATE ${objects})
  pluvo_test_filter(filter ${floor} ${target} ${F_SOURCES})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
                       TEST_PREFIX "${target}_"
                       PROPERTIES LABELS ${kind} TIMEOUT 120
                                  SKIP_REGULAR_EXPRESSION "${PLUVO_TEST_SKIPPED_OUTPUT}")
endfunction()

# pluvo_unit(<target> [LIBS <public deps...>] [PRIVATE_LIBS <deps...>] [TEST_LIBS <deps...>]
#            [TSAN_TESTS <test file stems...>])
# One library from every .cc file of the calling directory (tests and main.cc excluded),
# the test binary <target>_tests from every <name>_test.cc beside it, and, with
# PLUVO_TSAN_TEST_BINARIES, <target>_tsan_tests from the files named in TSAN_TESTS, which carry
# the "tsan" label (without it those files are part of <target>_tests).
function(pluvo_unit target)
  cmake_parse_arguments(U "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS;TSAN_TESTS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$|/main\\.cc$|_bench\\.cc$")
  add_library(${target} ${sources})
  target_link_libraries(${target} PUBLIC ${U_LIBS} PRIVATE ${U_PRIVATE_LIBS})
  target_precompile_headers(${target} REUSE_FROM pluvo_lib_pch)
  pluvo_unity(${target} ${PLUVO_LIB_UNITY_BATCH_SIZE})
  set(unit_tests "")
  set(tsan_tests "")
  foreach(test_file IN LISTS tests)
    get_filename_component(stem ${test_file} NAME_WE)
    if(stem IN_LIST U_TSAN_TESTS AND PLUVO_TSAN_TEST_BINARIES)
      list(APPEND tsan_tests ${test_file})
    else()
      list(APPEND unit_tests ${test_file})
    endif()
  endforeach()
  pluvo_test_floor(floor)
  if(unit_tests AND floor)
    pluvo_floor_tests(${target} ${floor} unit SOURCES ${unit_tests} LIBS ${target} ${U_TEST_LIBS})
    set(unit_binary pluvo_${floor}_floor_tests)
  elseif(unit_tests)
    pluvo_test(${target}_tests SOURCES ${unit_tests} LIBS ${target} ${U_TEST_LIBS}
               LABELS unit PREFIX "${target}_")
    set(unit_binary ${target}_tests)
  endif()
  if(unit_tests AND U_TSAN_TESTS AND NOT PLUVO_TSAN_TEST_BINARIES AND PLUVO_BUILD_TESTS)
    add_dependencies(tsan_tests ${unit_binary})
  endif()
  if(tsan_tests AND floor)
    pluvo_floor_tests(${target} ${floor} tsan SOURCES ${tsan_tests} LIBS ${target} ${U_TEST_LIBS})
  elseif(tsan_tests)
    pluvo_test(${target}_tsan_tests SOURCES ${tsan_tests} LIBS ${target} ${U_TEST_LIBS}
               LABELS tsan PREFIX "${target}_")
    if(PLUVO_BUILD_TESTS)
      add_dependencies(tsan_tests ${target}_tsan_tests)
    endif()
  endif()
endfunction()

# pluvo_unit_tests_setup(<target> [DEFINITIONS <defs...>] [DEPENDS <targets...>])
# Compile definitions and build dependencies for the test binaries of a pluvo_unit library.
function(pluvo_unit_tests_setup target)
  cmake_parse_arguments(S "" "" "DEFINITIONS;DEPENDS" ${ARGN})
  foreach(test_target ${target}_tests ${target}_tsan_tests)
    if(TARGET ${test_target})
      if(S_DEFINITIONS)
        target_compile_definitions(${test_target} PRIVATE ${S_DEFINITIONS})
      endif()
      if(S_DEPENDS)
        add_dependencies(${test_target} ${S_DEPENDS})
      endif()
    endif()
  endforeach()
endfunction()

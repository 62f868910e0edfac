# pluvo_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest binary and registers each of its cases with CTest, so ctest
# runs cases in parallel.
if(PLUVO_BUILD_TESTS)
  enable_testing()
  # Builds only the tests labelled tsan (scripts/test --tsan builds this target).
  add_custom_target(tsan_tests)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(pluvo_test name)
  if(NOT PLUVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}" TIMEOUT 120
                       TEST_PREFIX "${name}.")
endfunction()

# pluvo_unit(<target> [LIBS <public deps...>] [PRIVATE_LIBS <deps...>] [TEST_LIBS <deps...>]
#            [TSAN_TESTS <test file stems...>])
# One library from every .cc file of the calling directory (tests and main.cc excluded),
# and one test binary per <name>_test.cc beside it. Test files named in TSAN_TESTS also
# carry the "tsan" label, which scripts/test --tsan runs under ThreadSanitizer.
function(pluvo_unit target)
  cmake_parse_arguments(U "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS;TSAN_TESTS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$|/main\\.cc$|_bench\\.cc$")
  add_library(${target} ${sources})
  target_link_libraries(${target} PUBLIC ${U_LIBS} PRIVATE ${U_PRIVATE_LIBS})
  foreach(test_file IN LISTS tests)
    get_filename_component(stem ${test_file} NAME_WE)
    # One label per test: a list does not survive test discovery.
    set(labels unit)
    if(stem IN_LIST U_TSAN_TESTS)
      set(labels tsan)
    endif()
    pluvo_test(${target}_${stem} SOURCES ${test_file} LIBS ${target} ${U_TEST_LIBS}
               LABELS ${labels})
    if(labels STREQUAL "tsan" AND PLUVO_BUILD_TESTS)
      add_dependencies(tsan_tests ${target}_${stem})
    endif()
  endforeach()
endfunction()

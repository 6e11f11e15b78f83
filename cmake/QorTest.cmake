# qor_add_test(<name> SOURCES <files...> LIBS <targets...>): GoogleTest cases
# run through CTest. Every test sees the headers of tests/support (the log
# capture needs nothing else); model and engine tests link qor_test_support
# for the cluster builder and dump helpers.
#
# Without a group, <name> is one executable of its own. A directory that sets
# QOR_TEST_GROUP to a target name before its first qor_add_test gathers all
# its tests into that one executable instead (<name> then names no target):
# one link for the whole directory rather than one per file, and one
# precompiled header, QOR_TEST_GROUP_PCH, for all its sources.
#
# Each executable is one CTest test that runs all its cases in one process,
# as GoogleTest runs them; a failure prints the executable's whole output,
# the failing cases listed at its end. Starting a process per case cost more
# than the cases themselves (the sanitizer runtimes and the type registry
# load with every process). Run single cases with --gtest_filter.
# The sources of an executable compile in batches of eight (a unity build):
# the headers and templates they share are compiled once per batch. Helpers
# that files of one executable define at file scope therefore need names of
# their own, or a home in tests/support when they are the same.
# The tests' main (qor_test_main) initialises the object model's static
# types first.
function(qor_test_executable name)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE qor_test_main GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # g++ takes a fixture in an anonymous namespace for one of a header once
  # its source is included into a batch.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
endfunction()

function(qor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  set(target ${name})
  if(QOR_TEST_GROUP)
    set(target ${QOR_TEST_GROUP})
  endif()
  if(NOT TARGET ${target})
    qor_test_executable(${target})
    if(QOR_TEST_GROUP AND QOR_TEST_GROUP_PCH)
      target_precompile_headers(${target} PRIVATE ${QOR_TEST_GROUP_PCH})
    endif()
  endif()
  # A test executable of several sources shares one precompiled GoogleTest.
  list(LENGTH T_SOURCES count)
  if(NOT QOR_TEST_GROUP AND count GREATER 2)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <string> <vector> <memory>)
  endif()
  target_sources(${target} PRIVATE ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS})
endfunction()

# qor_add_test(<name> SOURCES <files...> LIBS <targets...>): GoogleTest cases
# registered with CTest one by one. Every test sees the headers of
# tests/support (the log capture needs nothing else); model and engine tests
# link qor_test_support for the cluster builder and dump helpers.
#
# Without a group, <name> is one executable of its own. A directory that sets
# QOR_TEST_GROUP to a target name before its first qor_add_test gathers all
# its tests into that one executable instead (<name> then names no target):
# one link and one test listing for the whole directory rather than one per
# file, and one precompiled header, QOR_TEST_GROUP_PCH, for all its sources.
# CTest still runs every case in a process of its own. The tests' main
# (qor_test_main) initialises the object model's static types first.
function(qor_test_executable name)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE qor_test_main GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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

# qor_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADS [<files...>]]
#              [THREAD_CASES <patterns...>]):
# GoogleTest cases run through CTest. Every test sees the headers of
# tests/support (the log capture needs nothing else); model and engine tests
# link qor_test_support
# for the cluster builder and dump helpers.
#
# Without a group, <name> is one executable of its own. A directory that sets
# QOR_TEST_GROUP to a target name before its first qor_add_test gathers all
# its tests into that one executable instead (<name> then names no target):
# one link for the whole directory rather than one per file, and one
# precompiled header, QOR_TEST_GROUP_PCH, for all its sources (when they
# make more than one batch, see qor_test_pch).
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
#
# THREADS marks the sources whose cases start threads (work items, the worker
# pool, the parallel best-move search, log blocks written from several
# threads, concurrent use of the object model), directly or in a program of
# the build that they run: THREADS alone marks all of the test's sources,
# THREADS <files> only those (and the support sources among its SOURCES that
# those need, such as a small type library they call). An executable that holds such a source carries
# the CTest label "threads" (`ctest -L threads`).
#
# THREAD_CASES <patterns...> narrows THREADS to the cases that start threads
# when a marked source also holds many that do not: GoogleTest filter
# patterns (Suite.Case, with * and ?). A ThreadSanitizer tree runs only the
# cases they match; a marked source without THREAD_CASES has all its cases
# run there.
#
# A tree configured with QOR_THREAD_TESTS_ONLY (the ThreadSanitizer tree's
# default) compiles and registers only the marked sources: ThreadSanitizer has
# nothing to look at in the others, which the default and AddressSanitizer
# trees run. There an executable without marked sources is still defined, so
# that its directory can set its properties, but it is not built and not
# registered; and only these tests and what they link or run are built by
# default (tests/CMakeLists.txt leaves the rest of tests/ out too). A test
# registered with add_test directly is left out of such a tree by
# if(NOT QOR_THREAD_TESTS_ONLY).
option(QOR_THREAD_TESTS_ONLY "Build and register only the tests that start threads" ${QOR_TSAN})
if(QOR_THREAD_TESTS_ONLY)
  foreach(dir platform types lib zyn)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} PROPERTY EXCLUDE_FROM_ALL TRUE)
  endforeach()
endif()

# The options of code that only tests run. The cases spend their time in the
# libraries they call, which keep the tree's optimisation; their own code
# compiles unoptimised, in about half the time (the cluster builder of
# tests/support keeps it, for the benchmarks). The fuzzers' coverage hooks
# go only into the fuzz targets and what they link (fuzz/CMakeLists.txt).
function(qor_test_code_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

function(qor_test_executable name)
  if(QOR_THREAD_TESTS_ONLY)
    # A stand-in source until the first one that starts threads comes.
    add_executable(${name} ${CMAKE_SOURCE_DIR}/cmake/qorNoTests.cpp)
    set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL TRUE)
  else()
    add_executable(${name})
  endif()
  target_link_libraries(${name} PRIVATE qor_test_main GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # g++ takes a fixture in an anonymous namespace for one of a header once
  # its source is included into a batch.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  qor_test_code_options(${name})
  if(NOT QOR_THREAD_TESTS_ONLY)
    qor_register_test(${name})
  endif()
endfunction()

function(qor_register_test name)
  if(QOR_THREAD_TESTS_ONLY)
    # Only the cases that start threads: the patterns the executable's
    # sources gave, known once all of them have been added.
    set(cases $<TARGET_PROPERTY:${name},QOR_THREAD_CASES>)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=$<JOIN:${cases},:>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
endfunction()

# One disabled case of a test executable, run as a test of its own under
# a time limit (in seconds): a case whose answer comes out right at any
# speed, where only the limit tells the fast way from a slow one.
function(qor_add_time_limited_test name executable filter timeout)
  if(NOT QOR_THREAD_TESTS_ONLY)
    add_test(NAME ${name} COMMAND ${executable} --gtest_also_run_disabled_tests --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()

# The precompiled header of a test executable that compiles in several
# batches: it is written once and read by each batch. An executable of one
# batch (most of them in a tree of the tests that start threads) parses the
# headers itself, which costs less than writing them into a header first.
function(qor_test_pch target)
  get_target_property(headers ${target} QOR_TEST_PCH)
  get_target_property(sources ${target} SOURCES)
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  if(headers AND count GREATER batch)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

function(qor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;THREADS;THREAD_CASES" ${ARGN})
  set(target ${name})
  if(QOR_TEST_GROUP)
    set(target ${QOR_TEST_GROUP})
  endif()
  # The sources whose cases start threads.
  set(threaded)
  if("THREADS" IN_LIST T_KEYWORDS_MISSING_VALUES)
    set(threaded ${T_SOURCES})
  else()
    set(all)
    foreach(src IN LISTS T_SOURCES)
      get_filename_component(path ${src} ABSOLUTE)
      list(APPEND all ${path})
    endforeach()
    foreach(src IN LISTS T_THREADS)
      get_filename_component(path ${src} ABSOLUTE)
      if(NOT path IN_LIST all)
        message(FATAL_ERROR "qor_add_test(${name}): THREADS names ${src}, which is not one of its SOURCES")
      endif()
      list(APPEND threaded ${src})
    endforeach()
  endif()
  if(T_THREAD_CASES AND NOT threaded)
    message(FATAL_ERROR "qor_add_test(${name}): THREAD_CASES without THREADS")
  endif()

  if(NOT TARGET ${target})
    qor_test_executable(${target})
    # A group's precompiled header is its own; any other executable's is
    # GoogleTest's. Whether it has one is known once all its sources are in:
    # at the end of the directory.
    if(QOR_TEST_GROUP AND QOR_TEST_GROUP_PCH)
      set_property(TARGET ${target} PROPERTY QOR_TEST_PCH ${QOR_TEST_GROUP_PCH})
    elseif(NOT QOR_TEST_GROUP)
      set_property(TARGET ${target} PROPERTY QOR_TEST_PCH <gtest/gtest.h> <string> <vector> <memory>)
    endif()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qor_test_pch [[${target}]])")
  endif()
  target_link_libraries(${target} PRIVATE ${T_LIBS})
  if(NOT QOR_THREAD_TESTS_ONLY)
    target_sources(${target} PRIVATE ${T_SOURCES})
  elseif(threaded)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(excluded)
      # The first sources that start threads: they replace the stand-in.
      set_property(TARGET ${target} PROPERTY SOURCES ${threaded})
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL FALSE)
      qor_register_test(${target})
    else()
      target_sources(${target} PRIVATE ${threaded})
    endif()
  endif()
  if(threaded)
    if(T_THREAD_CASES)
      set_property(TARGET ${target} APPEND PROPERTY QOR_THREAD_CASES ${T_THREAD_CASES})
    else()
      set_property(TARGET ${target} APPEND PROPERTY QOR_THREAD_CASES "*")
    endif()
    get_test_property(${target} LABELS labels)
    if(NOT "threads" IN_LIST labels)
      set_property(TEST ${target} APPEND PROPERTY LABELS threads)
    endif()
  endif()
endfunction()

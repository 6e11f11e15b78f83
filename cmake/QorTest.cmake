# qor_add_test(<name> SOURCES <files...> LIBS <targets...>): one GoogleTest
# executable whose cases are registered with CTest one by one. Every test sees
# the headers of tests/support (the log capture needs nothing else); model and
# engine tests link qor_test_support for the cluster builder and dump helpers.
# Their main (qor_test_main) initialises the object model's static types first.
function(qor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qor_test_main GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

// The only source of a test executable that a tree configured with
// QOR_THREAD_TESTS_ONLY defines but neither builds nor runs (none of its
// sources starts threads): see cmake/QorTest.cmake.

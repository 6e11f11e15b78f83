// The main of every test program: like the programs, it initialises the
// object model's static types first, so that the types of the libraries the
// test loads (the management API's among them) are registered before any
// test makes a value of them.

#include "nurvo/staticTypes.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
   Nurvo::InitializeStaticTypes();
   testing::InitGoogleTest(&argc, argv);
   return RUN_ALL_TESTS();
}

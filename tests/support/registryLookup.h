// Registered types by name, for the tests of the type libraries: the static
// types are initialised first, and a missing type fails the test.
#pragma once

#include "nurvo/dataObject.h"
#include "nurvo/managedObjectType.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace QorTest {

inline Nurvo::DataObjectType* DoType(const std::string& name)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* type = Nurvo::FindDataObjectType(name);
   EXPECT_NE(type, nullptr) << name;
   return type;
}

inline Nurvo::ManagedObjectType* MoType(const std::string& name)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::ManagedObjectType* type = Nurvo::FindManagedObjectType(name);
   EXPECT_NE(type, nullptr) << name;
   return type;
}

} // namespace QorTest

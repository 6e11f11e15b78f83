// Registered types by name, for the tests of the type libraries: the static
// types are initialised first, and a missing type fails the test. And the
// base of a registered type, whatever its kind.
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

// The base type of a data or managed object type; null for the root types
// and for the other kinds.
inline const Nurvo::Type* BaseOf(const Nurvo::Type* type)
{
   if (const auto* d = dynamic_cast<const Nurvo::DataObjectType*>(type)) {
      return d->GetBase();
   }
   if (const auto* m = dynamic_cast<const Nurvo::ManagedObjectType*>(type)) {
      return m->GetBase();
   }
   return nullptr;
}

} // namespace QorTest

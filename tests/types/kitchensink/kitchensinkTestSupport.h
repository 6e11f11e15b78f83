// What the kitchen-sink tests share: the library's start-up, its types by
// name, and new instances made by the registry's factories.
#pragma once

#include "nurvo/dataObject.h"
#include "nurvo/managedObjectType.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace KitchenSink {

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

// A new instance of a registered data type, made by its record's factory.
inline Brakvel::Ref<Nurvo::DataObject> Make(const std::string& name)
{
   return DoType(name)->CreateInstance();
}

} // namespace KitchenSink

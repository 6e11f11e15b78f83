// What the kitchen-sink tests share: the library's start-up, its types by
// name, and new instances made by the registry's factories.
#pragma once

#include "registryLookup.h"

#include "nurvo/dataObject.h"
#include "nurvo/managedObjectType.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace KitchenSink {

using QorTest::DoType;
using QorTest::MoType;

// A new instance of a registered data type, made by its record's factory.
inline Brakvel::Ref<Nurvo::DataObject> Make(const std::string& name)
{
   return DoType(name)->CreateInstance();
}

} // namespace KitchenSink

// The connection module: a data object of the legacy version has its full
// class, accessors and factory.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.cnxmgr/types.h"

#include <gtest/gtest.h>

namespace {

using Brakvel::Ref;
using namespace ZynModules;
using Zyn::Cnxmgr::ConnectionState;

// Checks the record of the module's one data object, then takes its optional reference through a
// full cycle by property name: unset, set, and unset again. The last step makes an array through
// the type and confirms its concrete element class.
TEST(CnxmgrTest, LegacyDataObjectIsComplete)
{
   CheckModuleTypes("zyn.cnxmgr", {{"zyn.cnxmgr.ConnectionState", Nurvo::Type::DATA_OBJECT, "ZynCnxmgrConnectionState",
                                    kDyn, "zyn.version.legacy", 1}});
   CheckPrivileges("zyn.cnxmgr");
   const Nurvo::PropertyInfo& sic = Property("zyn.cnxmgr.ConnectionState", "sic");
   EXPECT_EQ(sic.GetFlags(), Nurvo::F_OPTIONAL);
   EXPECT_STREQ(sic.GetType()->GetName(), "kox.ServiceInstanceContent");
   EXPECT_STREQ(sic.GetVersionName(), "zyn.version.legacy");

   Nurvo::DataObjectType* type = DoType("zyn.cnxmgr.ConnectionState");
   Ref<ConnectionState> state = Make<ConnectionState>("zyn.cnxmgr.ConnectionState");
   EXPECT_FALSE(type->IsPropertySet(state.GetPtr(), "sic"));
   // The value is created through the type registry, so the property gets an object of its
   // declared class, kox.ServiceInstanceContent.
   Ref<Nurvo::DataObject> content = DoType("kox.ServiceInstanceContent")->CreateInstance();
   type->SetProperty(state.GetPtr(), "sic", content.GetPtr());
   EXPECT_TRUE(type->IsPropertySet(state.GetPtr(), "sic"));
   type->UnsetProperty(state.GetPtr(), "sic");
   EXPECT_EQ(state->GetSic(), nullptr) << "an optional reference is released by Unset";
   Ref<Nurvo::Any> array(type->CreateArrayInstance());
   // CreateArrayInstance answers a general pointer; the cast shows that the array is typed for
   // ConnectionState.
   EXPECT_NE(dynamic_cast<Nurvo::DataArray<ConnectionState>*>(array.GetPtr()), nullptr);
}

} // namespace

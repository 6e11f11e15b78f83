// The fault-tolerance module: a nested type older than the type that nests
// it, and the lazily made array of secondaries.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.ft/types.h"

#include <gtest/gtest.h>

namespace {

using Brakvel::Ref;
using Nurvo::Type;
using namespace ZynModules;
using Zyn::Ft::FtVmInfo;

// Checks the registered rows of the module's two data types, then builds one of each through the
// registry's factories. The container starts with its array property unset. Appending an element
// sets it, and the filled object is then cloned and compared with its source.
TEST(FtTest, NestedTypeOlderThanItsContainer)
{
   CheckModuleTypes("zyn.ft",
                    {
                       {"zyn.ft.FtVmInfo", Type::DATA_OBJECT, "ZynFtFtVmInfo", kDyn, "zyn.version.version7", 2},
                       {"zyn.ft.FtVmInfo.SecondaryVmData", Type::DATA_OBJECT, "ZynFtFtVmInfoSecondaryVmData", kDyn,
                        "zyn.version.version1", 4},
                    });
   CheckPrivileges("zyn.ft");
   EXPECT_EQ(Property("zyn.ft.FtVmInfo", "secondaryVmList").GetFlags(), Nurvo::F_ARRAY);
   EXPECT_STREQ(Property("zyn.ft.FtVmInfo", "secondaryVmList").GetVersionName(), "zyn.version.version7");
   EXPECT_STREQ(Property("zyn.ft.FtVmInfo.SecondaryVmData", "ftEnabled").GetVersionName(), "zyn.version.version1");

   Ref<FtVmInfo> info = Make<FtVmInfo>("zyn.ft.FtVmInfo");
   EXPECT_EQ(info->GetRole(), 0);
   // This has to run before the first GetSecondaryVmList call below, because once an element is
   // appended through that getter the property reads as set.
   EXPECT_FALSE(DoType("zyn.ft.FtVmInfo")->IsPropertySet(info.GetPtr(), "secondaryVmList"));
   Ref<FtVmInfo::SecondaryVmData> secondary = Make<FtVmInfo::SecondaryVmData>("zyn.ft.FtVmInfo.SecondaryVmData");
   EXPECT_FALSE(secondary->IsFtEnabled());
   secondary->SetFtEnabled(true);
   secondary->SetInstanceUuid("5003");
   info->GetSecondaryVmList()->Append(secondary);
   EXPECT_TRUE(DoType("zyn.ft.FtVmInfo")->IsPropertySet(info.GetPtr(), "secondaryVmList"));
   Ref<FtVmInfo> copy(info->_Clone());
   ASSERT_EQ(copy->GetSecondaryVmList()->size(), 1u);
   // Different pointers show a deep clone, so the equality check that follows has to compare the
   // two elements by value rather than by identity.
   EXPECT_NE(copy->GetSecondaryVmList()->GetAt(0), secondary.GetPtr()) << "elements are copied";
   EXPECT_TRUE(copy->_IsEqual(info.GetPtr(), false));
}

} // namespace

// The cluster-profile module: four types (the result array nested in its
// manager comes first), a property newer than its type, result versions of
// the management API, and the compliance check through a stub.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.profile/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Type;
using namespace ZynModules;
namespace PR = Zyn::Profile;

// Checks the registered rows of two data types and two managers, then sends a compliance check
// through a stub to an adapter with a preset reply. The row checks cover types, properties and
// methods in turn, including members whose version differs from that of the type they belong to.
// The stub test covers null objects as arguments and as a reply, and ends with arrays that were
// never filled.
constexpr const char* kConfig = "kox.profile.cluster.ClusterProfile.ConfigInfo";

// The tables are compared index by index with what the module registered, so the row order is part
// of the expectation: both data types come before both managers, and the nested result type comes
// before the manager that encloses it.
TEST(ProfileTest, FourTypesAndTheirRecords)
{
   CheckModuleTypes("zyn.profile",
                    {
                       {"zyn.profile.ClusterComplianceManager.ComplianceResultArray", Type::DATA_OBJECT,
                        "ZynProfileClusterComplianceManagerComplianceResultArray", kDyn, kV1, 1},
                       {"zyn.profile.ClusterInfo", Type::DATA_OBJECT, "ZynProfileClusterInfo", kDyn, kV1, 3},
                       {"zyn.profile.ClusterComplianceManager", Type::MOREF, "ZynProfileClusterComplianceManager", kMo,
                        kV1, 0},
                       {"zyn.profile.ClusterProfileManager", Type::MOREF, "ZynProfileClusterProfileManager", kMo, kV1, 0},
                    });
   CheckPrivileges("zyn.profile");

   // The type itself dates from version1, so a property's version has to be read from its own row
   // and not taken from its type.
   EXPECT_STREQ(Property("zyn.profile.ClusterInfo", "hostInfo").GetVersionName(), "zyn.version.version6")
      << "newer than its type";
   EXPECT_EQ(Property("zyn.profile.ClusterInfo", "hostInfo").GetFlags(), Nurvo::F_ARRAY | Nurvo::F_OPTIONAL);
   EXPECT_STREQ(Property("zyn.profile.ClusterInfo", "cluster").GetVersionName(), kV1);
   EXPECT_EQ(Property("zyn.profile.ClusterInfo", "cluster").GetFlags(), Nurvo::F_OPTIONAL);
   EXPECT_EQ(Property("zyn.profile.ClusterComplianceManager.ComplianceResultArray", "complyResult").GetFlags(),
             Nurvo::F_ARRAY);

   // The wire name has a Zynd prefix that the method name lacks. One method and no properties give
   // 1 + 0 + 1 = 2 slots.
   CheckMethods(MoType("zyn.profile.ClusterComplianceManager"),
                {{"checkClusterCompliance", "ZyndCheckClusterCompliance", 0, kV1,
                  "zyn.profile.ClusterComplianceManager.ComplianceResultArray", 0, kV1, 2}},
                std::size(gZynProfileClusterComplianceManagerMethodObjects));
   // The methods are of version1, but the two results that are objects carry a version of the
   // management API. The void result of validateClusterProfile is expected with version0 instead.
   // Three methods need 3 + 0 + 1 = 4 slots.
   CheckMethods(MoType("zyn.profile.ClusterProfileManager"),
                {
                   {"createProfileForService", "CreateProfileForService", 0, kV1, kConfig, 0, kKox5, 1},
                   {"getProfileDescription", "GetClusterProfileDescription", 0, kV1, "kox.profile.Profile.Description",
                    0, kKox5, 1},
                   {"validateClusterProfile", "ValidateClusterProfile", 0, kV1, nullptr, 0, kV0, 1},
                },
                std::size(gZynProfileClusterProfileManagerMethodObjects));
}

TEST(ProfileTest, ComplianceCheckThroughAStub)
{
   auto canned = MakeRef<CannedAdapter>();
   Ref<PR::ClusterComplianceManagerStub> stub =
      StubOf<PR::ClusterComplianceManagerStub>("zyn.profile.ClusterComplianceManager", canned.GetPtr());
   Ref<PR::ClusterInfo> info = Make<PR::ClusterInfo>("zyn.profile.ClusterInfo");
   // The reply has to be an instance of the declared result type, because the stub narrows it to
   // that class before handing it over.
   canned->reply = DoType("zyn.profile.ClusterComplianceManager.ComplianceResultArray")->CreateInstance();
   Ref<PR::ClusterComplianceManager::ComplianceResultArray> result;
   stub->CheckClusterCompliance(nullptr, info.GetPtr(), result);
   EXPECT_EQ(result.GetPtr(), canned->reply.GetPtr());
   ASSERT_EQ(canned->lastArgs.size(), 2u);
   EXPECT_EQ(canned->lastArgs[0].GetPtr(), nullptr) << "a null object goes out as a null slot";
   EXPECT_EQ(canned->lastArgs[1].GetPtr(), info.GetPtr());
   // The result still holds the object from the first call, so a null afterwards shows that it was
   // overwritten. A single object stays null here; no empty instance is made in its place.
   canned->reply = nullptr;
   stub->CheckClusterCompliance(nullptr, nullptr, result);
   EXPECT_EQ(result.GetPtr(), nullptr) << "a missing object reply gives null";

   // The nested result array's own array is made on first use.
   Ref<PR::ClusterComplianceManager::ComplianceResultArray> array =
      Make<PR::ClusterComplianceManager::ComplianceResultArray>("zyn.profile.ClusterComplianceManager.ComplianceResultArray");
   // Nothing was ever stored in this object, yet the getter can be dereferenced at once, so
   // callers need no null check before reading the array.
   EXPECT_TRUE(array->GetComplyResult()->IsEmpty());
   // The same holds for an optional array, here on the object that was sent as an argument
   // earlier.
   EXPECT_TRUE(info->GetHostInfo()->IsEmpty());
}

} // namespace

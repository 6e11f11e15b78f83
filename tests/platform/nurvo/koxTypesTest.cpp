// Management API values other than faults: the enumerations whose integers
// dumps hold, the text constants, the resource settings and the fork
// configuration.

#include "kox/cluster.h"
#include "kox/faults.h"
#include "kox/quab.h"
#include "kox/resourceConfig.h"
#include "kox/storageWyx.h"
#include "kox/vm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;

// Dumps hold these values as integers, so renumbering or inserting an enumerator would change the
// meaning of dumps already written.
TEST(KoxEnumTest, IntegersAreFixed)
{
   using Op = Kox::Cluster::HostInfraUpdateHaModeAction;
   using Mode = Kox::Quab::Host::DecommissionMode;
   // The enumerators come from several unrelated enumerations. Converting them to int lets one
   // table hold them all, with the name there to identify a failing row.
   struct Case {
      const char* what;
      int value;
      int expected;
   };
   const std::vector<Case> cases = {
      {"enterQuarantine", Op::enterQuarantine, 0},
      {"exitQuarantine", Op::exitQuarantine, 1},
      {"enterMaintenance", Op::enterMaintenance, 2},
      {"noAction", Mode::noAction, 0},
      {"ensureObjectAccessibility", Mode::ensureObjectAccessibility, 1},
      {"evacuateAllData", Mode::evacuateAllData, 2},
      {"low", Kox::SharesInfo::low, 0},
      {"normal", Kox::SharesInfo::normal, 1},
      {"high", Kox::SharesInfo::high, 2},
      {"custom", Kox::SharesInfo::custom, 3},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.value, c.expected) << c.what;
   }
}

// The action-type names fill a table of names that log lines print: each
// must be a distinct, non-empty text.
TEST(KoxConstantTest, TextsAreDistinct)
{
   using A = Kox::Cluster::Action;
   using Q = Kox::Fault::QuarantineModeFault;
   const std::vector<std::string> actionTypes = {
      A::ACTIONTYPE_MIGRATIONV1,          A::ACTIONTYPE_STORAGEMIGRATIONV1,
      A::ACTIONTYPE_HOSTPOWERV1,          A::ACTIONTYPE_VMPOWERV1,
      A::ACTIONTYPE_INCREASELIMITV1,      A::ACTIONTYPE_INCREASESIZEV1,
      A::ACTIONTYPE_INCREASESHARESV1,     A::ACTIONTYPE_INCREASERESERVATIONV1,
      A::ACTIONTYPE_DECREASEOTHERSRESERVATIONV1, A::ACTIONTYPE_INCREASECLUSTERCAPACITYV1,
      A::ACTIONTYPE_DECREASEMIGRATIONTHRESHOLDV1, A::ACTIONTYPE_HOSTMAINTENANCEV1,
      A::ACTIONTYPE_STORAGEPLACEMENTV1,   A::ACTIONTYPE_PLACEMENTV1,
      A::ACTIONTYPE_HOSTINFRAUPDATEHAV1,
   };
   const std::vector<std::string> faultTypes = {
      Q::FAULTTYPE_CORRECTIONDISALLOWED, Q::FAULTTYPE_CORRECTIONIMPACT, Q::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST};
   // The two lists are checked apart, each with its own set, so a text may occur in both without
   // failing.
   for (const auto* list : {&actionTypes, &faultTypes}) {
      std::set<std::string> seen;
      for (const std::string& text : *list) {
         EXPECT_FALSE(text.empty());
         // insert reports false in second when the text is already in the set, which is how a
         // duplicate is found.
         EXPECT_TRUE(seen.insert(text).second) << text;
      }
   }
   EXPECT_EQ(std::string(A::ACTIONTYPE_MIGRATIONV1), "MigrationV1");
   EXPECT_EQ(std::string(Kox::StorageWyx::StoragePlacementSpec::PLACEMENTTYPE_RECONFIGURE), "reconfigure");
}

TEST(KoxResourceConfigTest, TextShowsSetFieldsAndNestedValues)
{
   // Some fields are left unset on purpose, to show that the text skips them: memoryAllocation
   // gets no reservation and no limit, for instance.
   Kox::ResourceConfigSpec spec;
   spec.cpuAllocation.reservation = 1000;
   spec.cpuAllocation.expandableReservation = true;
   spec.cpuAllocation.limit = -1;
   spec.cpuAllocation.shares.shares = 4000;
   spec.memoryAllocation.overheadLimit = 512;
   spec.memoryAllocation.shares.level = Kox::SharesInfo::custom;
   spec.memoryAllocation.shares.shares = 7;
   // Nested values print inside braces after their field name. The cpu shares show level=1
   // although no level was set, because normal is the default, and a limit of -1 prints as the
   // plain number.
   EXPECT_EQ(spec.ToString(),
             "kox.ResourceConfigSpec cpuAllocation{ reservation=1000 expandableReservation=true limit=-1"
             " shares{ shares=4000 level=1 } }"
             " memoryAllocation{ overheadLimit=512 shares{ shares=7 level=3 } }");
   EXPECT_EQ(Kox::SharesInfo().ToString(), "kox.SharesInfo shares=0 level=1");
}

TEST(KoxResourceConfigTest, EqualityGoesIntoNestedValues)
{
   // Each call builds a separate object, so two results are equal only if the comparison looks at
   // fields and not at pointers.
   auto make = [] {
      auto spec = MakeRef<Kox::ResourceConfigSpec>();
      spec->cpuAllocation.reservation = 100;
      spec->memoryAllocation.shares.level = Kox::SharesInfo::high;
      return spec;
   };
   auto a = make();
   auto b = make();
   EXPECT_TRUE(Nurvo::AreEqualAnys(a, b));
   // The changed field lies two levels down, in the shares of the memory allocation. A comparison
   // that stopped at the outer fields would miss it.
   b->memoryAllocation.shares.level = Kox::SharesInfo::low;
   EXPECT_FALSE(Nurvo::AreEqualAnys(a, b));
   // Starting again from a fresh object leaves expandableReservation as the one difference, so the
   // earlier change to the level cannot cause the result.
   b = make();
   b->cpuAllocation.expandableReservation = false;
   EXPECT_FALSE(Nurvo::AreEqualAnys(a, b)) << "unset and false differ";
   // A copy is a new counted object with equal fields.
   auto copy = MakeRef<Kox::ResourceConfigSpec>(*a);
   // The count must start afresh: copying it along with the fields would give the new object
   // references that nobody holds.
   EXPECT_EQ(copy->GetRefCount(), 1);
   EXPECT_TRUE(Nurvo::AreEqualAnys(a, copy));
}

TEST(KoxForkConfigTest, ComparedAsWholeValues)
{
   // Both parameters are taken by value and moved into the fields, so a row can pass a literal or
   // nullopt.
   auto make = [](Brakvel::Optional<std::string> parent, Brakvel::Optional<std::string> child) {
      auto info = MakeRef<Kox::Vm::ForkConfigInfo>();
      info->parentForkGroupId = std::move(parent);
      info->childForkGroupId = std::move(child);
      return info;
   };
   struct Case {
      const char* what;
      Ref<Kox::Vm::ForkConfigInfo> a;
      Ref<Kox::Vm::ForkConfigInfo> b;
      bool equal;
   };
   // Null references take part too: two nulls are equal, while a null and an object differ even
   // when the object has a field unset.
   const std::vector<Case> cases = {
      {"none on either side", nullptr, nullptr, true},
      {"one side none", make("g1", std::nullopt), nullptr, false},
      {"same groups", make("g1", "c1"), make("g1", "c1"), true},
      {"parent group differs", make("g1", "c1"), make("g2", "c1"), false},
      {"child set on one side only", make("g1", std::nullopt), make("g1", "c1"), false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Nurvo::AreEqualAnys(c.a, c.b), c.equal) << c.what;
   }
   // An unset child group leaves no trace in the text, not even its name, and a set string appears
   // in quotes.
   EXPECT_EQ(make("g1", std::nullopt)->ToString(), "kox.vm.ForkConfigInfo parentForkGroupId=\"g1\"");
}

} // namespace

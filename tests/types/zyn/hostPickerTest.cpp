// The host-picking manager: its records (host results of the management
// API's version), the stubs' shared boolean boxes and the narrowing of the
// array of host references.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.hostPicker/types.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::DataArray;
using Nurvo::MoRef;
using Nurvo::Primitive;
using namespace ZynModules;
namespace HP = Zyn::HostPicker;


// Compares the manager's registered type and method rows with tables, then drives its stub against
// an adapter that answers with a preset reply. The stub test reads the adapter's recorded
// arguments to see how values were boxed, and changes the reply between calls to cover a good, a
// missing and a wrongly typed result. The steps share one result variable, so their order matters.
TEST(HostPickerTest, OneManagerWithTwoMethods)
{
   CheckModuleTypes("zyn.hostPicker", {{"zyn.hostPicker.HostPickerManager", Nurvo::Type::MOREF,
                                        "ZynHostPickerHostPickerManager", kMo, kV6, 0}});
   CheckPrivileges("zyn.hostPicker");
   // Rows are compared by slot, so their order is part of the check. Two methods and no properties
   // need 2 + 0 + 1 = 3 method objects, the last one null.
   CheckMethods(MoType("zyn.hostPicker.HostPickerManager"),
                {
                   {"pickHostForFiles", "PickHostForFiles", 0, kV6, "kox.HostSystem", 0, kKox1, 4},
                   {"pickHostsForFileCopy", "PickHostsForFileCopy", 0, kV6, "kox.HostSystem", Nurvo::F_ARRAY, kKox1, 2},
                },
                std::size(gZynHostPickerHostPickerManagerMethodObjects));
}

TEST(HostPickerTest, StubsUseTheSharedBooleansAndNarrowHostArrays)
{
   auto canned = MakeRef<CannedAdapter>();
   Ref<HP::HostPickerManagerStub> stub =
      StubOf<HP::HostPickerManagerStub>("zyn.hostPicker.HostPickerManager", canned.GetPtr());
   Nurvo::ManagedObjectType* host = MoType("kox.HostSystem");

   auto paths = MakeRef<Nurvo::Array<std::string>>();
   paths->Append("[ds1] vm/vm.vmx");
   canned->reply = Nurvo::MakeMoRef(host, "host-3");
   Ref<MoRef> picked;
   stub->PickHostForFiles(paths.GetPtr(), true, false, true, picked);
   EXPECT_EQ(picked.GetPtr(), canned->reply.GetPtr());
   ASSERT_EQ(canned->lastArgs.size(), 4u);
   EXPECT_EQ(canned->lastArgs[0].GetPtr(), paths.GetPtr());
   // Comparing pointers rather than values proves that the stub sends the shared boxes. The mixed
   // true, false, true also shows that each flag lands in its own slot.
   EXPECT_EQ(canned->lastArgs[1].GetPtr(), Primitive<bool>::Factory::sTrue);
   EXPECT_EQ(canned->lastArgs[2].GetPtr(), Primitive<bool>::Factory::sFalse);
   EXPECT_EQ(canned->lastArgs[3].GetPtr(), Primitive<bool>::Factory::sTrue);

   auto hosts = MakeRef<DataArray<MoRef>>();
   hosts->Append(Nurvo::MakeMoRef(host, "host-1"));
   canned->reply = hosts;
   Ref<DataArray<MoRef>> copies;
   stub->PickHostsForFileCopy(nullptr, false, copies);
   EXPECT_EQ(copies.GetPtr(), hosts.GetPtr());
   EXPECT_EQ(canned->lastArgs[1].GetPtr(), Primitive<bool>::Factory::sFalse);

   // The variable still holds the array with host-1 from the call above, so an empty array
   // afterwards shows that the old result was replaced.
   canned->reply = nullptr;
   stub->PickHostsForFileCopy(nullptr, true, copies);
   ASSERT_NE(copies.GetPtr(), nullptr) << "a missing reply gives an empty array";
   EXPECT_TRUE(copies->IsEmpty());

   // The reply is now a single reference where an array is expected, so narrowing it throws.
   canned->reply = Nurvo::MakeMoRef(host, "host-2");
   EXPECT_THROW(stub->PickHostsForFileCopy(nullptr, true, copies), Brakvel::TypeMismatchException);
   EXPECT_TRUE(copies->IsEmpty()) << "the caller's array is kept";
   EXPECT_EQ(canned->methods.back(), MoType("zyn.hostPicker.HostPickerManager")->GetMethodObject(1));
}

} // namespace

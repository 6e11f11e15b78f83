// The provisioning-checks module: twelve types whose bases lie in the
// provisioning module, comparison and differences that take the inherited
// properties first, the capitalised YLMMode path, lazily made arrays that
// stay unset while empty, and the member-less check action.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.vmcheck/types.h"

#include "nurvo/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::DataObject;
using Nurvo::Type;
using namespace ZynModules;
namespace VC = Zyn::Vmcheck;


// Returns the paths that _DiffProperties reports as modified when a is compared with b, each
// prefixed with "ctx" because that is the path passed in. Added and deleted paths are expected to
// be absent; these are EXPECT checks, so a failure there is recorded and the modified list is
// still returned. The callers compare whole vectors, so both the contents and the order of the
// paths matter.
std::vector<std::string> Modified(const DataObject* a, const DataObject* b)
{
   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b, "ctx", diff);
   EXPECT_TRUE(diff.added.empty());
   EXPECT_TRUE(diff.deleted.empty());
   return std::vector<std::string>(diff.modified.begin(), diff.modified.end());
}

TEST(VmcheckTest, TwelveTypesInRegistrationOrder)
{
   const Type::Kind data = Type::DATA_OBJECT;
   // Each row gives the name, kind, wire name, base type, version and number of own properties.
   // The rows are in registration order, so moving a type in the module means moving its row here.
   // Inherited properties are not counted: CheckRelocateContext has 1, although it also inherits
   // from CheckProvisionContext.
   CheckModuleTypes("zyn.vmcheck",
                    {
                       {"zyn.vmcheck.CheckProvision.CheckState", data, "ZynVmcheckCheckProvisionCheckState",
                        "zyn.vmprov.Action.Output", kV10, 7},
                       {"zyn.vmcheck.CheckProvisionContext", data, "ZynVmcheckCheckProvisionContext", "zyn.vmprov.Context",
                        kV10, 1},
                       {"zyn.vmcheck.CheckRelocateContext", data, "ZynVmcheckCheckRelocateContext",
                        "zyn.vmcheck.CheckProvisionContext", kV10, 1},
                       {"zyn.vmcheck.CompResState", data, "ZynVmcheckCompResState", kDyn, kV10, 9},
                       {"zyn.vmcheck.DatacenterState", data, "ZynVmcheckDatacenterState", kDyn, kV10, 2},
                       {"zyn.vmcheck.DatastoreState", data, "ZynVmcheckDatastoreState", kDyn, kV10, 7},
                       {"zyn.vmcheck.DvsState", data, "ZynVmcheckDvsState", kDyn, kV10, 3},
                       {"zyn.vmcheck.HostState", data, "ZynVmcheckHostState", kDyn, kV10, 18},
                       {"zyn.vmcheck.HostState.JoinedDvsStatus", data, "ZynVmcheckHostStateJoinedDvsStatus", kDyn, kV10, 3},
                       {"zyn.vmcheck.VmState", data, "ZynVmcheckVmState", kDyn, kV10, 26},
                       {"zyn.vmcheck.CheckCloneContext", data, "ZynVmcheckCheckCloneContext",
                        "zyn.vmcheck.CheckProvisionContext", kV10, 1},
                       {"zyn.vmcheck.CheckProvision", Type::MOREF, "ZynVmcheckCheckProvision", "zyn.vmprov.Action", kV10, 0},
                    });
   CheckPrivileges("zyn.vmcheck");

   // 78 properties in all, every one of the module's version, none read-only
   // or secret.
   int properties = 0;
   for (const Type* type : ModuleTypes("zyn.vmcheck")) {
      // The cast gives null for the managed type CheckProvision, which leaves the eleven data
      // objects to be counted.
      if (const auto* d = dynamic_cast<const Nurvo::DataObjectType*>(type)) {
         for (const Nurvo::PropertyInfo& p : d->GetOwnProperties()) {
            ++properties;
            EXPECT_STREQ(p.GetVersionName(), kV10) << type->GetName() << "." << p.GetName();
            // The mask removes the two permitted bits, so an optional array yields 0 while any
            // other flag leaves a non-zero remainder and fails.
            EXPECT_EQ(p.GetFlags() & ~(Nurvo::F_ARRAY | Nurvo::F_OPTIONAL), 0) << type->GetName() << "." << p.GetName();
         }
      }
   }
   // This is the sum of the last column above: 7+1+1+9+2+7+3+18+3+26+1+0. Adding a property to the
   // module means changing both its row and this total.
   EXPECT_EQ(properties, 78);

   Nurvo::DataObjectType* relocate = DoType("zyn.vmcheck.CheckRelocateContext");
   // The chain is asserted link by link because the next lines dereference it. It runs from
   // CheckRelocateContext to CheckProvisionContext and on to zyn.vmprov.Context, which belongs to
   // another module.
   ASSERT_NE(relocate->GetBase(), nullptr);
   ASSERT_NE(relocate->GetBase()->GetBase(), nullptr);
   EXPECT_STREQ(relocate->GetBase()->GetBase()->GetName(), "zyn.vmprov.Context");
   EXPECT_TRUE(relocate->IsA(DoType("zyn.vmprov.Context")));

   // A sample of properties, given as owner, name, type and flags. An array property is listed
   // with its element type, and F_ARRAY alone tells it apart from a single value.
   CheckProperties({
      {"zyn.vmcheck.CheckProvision.CheckState", "vm", "zyn.vmcheck.VmState", 0},
      {"zyn.vmcheck.CheckProvision.CheckState", "testType", "string", Nurvo::F_ARRAY | Nurvo::F_OPTIONAL},
      {"zyn.vmcheck.CheckProvisionContext", "result", "kox.vm.check.Result", Nurvo::F_ARRAY | Nurvo::F_OPTIONAL},
      {"zyn.vmcheck.CompResState", "YLMMode", "kox.YLMMode", Nurvo::F_OPTIONAL},
      {"zyn.vmcheck.CompResState", "vdcId", "string", 0},
      {"zyn.vmcheck.HostState", "hostDvsStatus", "zyn.vmcheck.HostState.JoinedDvsStatus",
       Nurvo::F_ARRAY | Nurvo::F_OPTIONAL},
      {"zyn.vmcheck.HostState", "zaqState", "int", 0},
      {"zyn.vmcheck.VmState", "powerState", "kox.VirtualMachine.PowerState", 0},
      {"zyn.vmcheck.VmState", "guestHeartbeatStatus", "kox.ManagedEntity.Status", 0},
      {"zyn.vmcheck.VmState", "datastoreRefs", "kox.Datastore", Nurvo::F_ARRAY | Nurvo::F_OPTIONAL},
      {"zyn.vmcheck.VmState", "geskProtected", "boolean", 0},
   });
   // Own indices only: the derived context's first property is index 0.
   EXPECT_EQ(relocate->GetDataTypeInfo()->properties[0].name, std::string("relocateSpec"));
}

// Uses CheckRelocateContext because it sits two levels below the type that declares prevOutput, so
// both comparison and differences have to walk up the bases to find it.
TEST(VmcheckTest, InheritedPropertiesAreComparedAndListedFirst)
{
   Nurvo::DataObjectType* type = DoType("zyn.vmcheck.CheckRelocateContext");
   Ref<DataObject> a = type->CreateInstance();
   Ref<DataObject> b = type->CreateInstance();
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false));

   // Only the inherited prevOutput differs.
   Ref<Any> outputs(DoType("zyn.vmprov.Action.Output")->CreateArrayInstance());
   // CreateArrayInstance is held as a plain Any, so the cast is needed to reach AppendAny.
   auto* array = dynamic_cast<Nurvo::DataArrayBase*>(outputs.GetPtr());
   ASSERT_NE(array, nullptr);
   // The element is a CheckState in an array made for its base, Action.Output. One element is
   // needed because an empty array would count as unset and leave nothing to differ.
   array->AppendAny(DoType("zyn.vmcheck.CheckProvision.CheckState")->CreateInstance().GetPtr());
   // The property is set through zyn.vmprov.Context, the type that declares it, on an instance of
   // the derived type.
   DoType("zyn.vmprov.Context")->SetProperty(a.GetPtr(), "prevOutput", outputs.GetPtr());
   EXPECT_FALSE(a->_IsEqual(b.GetPtr(), false));
   EXPECT_FALSE(b->_IsEqual(a.GetPtr(), false));
   // With the second argument true, a property set in a but unset in b is not a difference. The
   // strict comparisons just above fail in both directions on the same pair.
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), true)) << "loose: unset in the other object";
   EXPECT_EQ(Modified(a.GetPtr(), b.GetPtr()), (std::vector<std::string>{"ctx.prevOutput"}));

   // An own property differs too: the inherited one is still listed first.
   Ref<DataObject> spec = DoType("kox.vm.RelocateSpec")->CreateInstance();
   type->SetProperty(a.GetPtr(), "relocateSpec", spec.GetPtr());
   EXPECT_EQ(Modified(a.GetPtr(), b.GetPtr()), (std::vector<std::string>{"ctx.prevOutput", "ctx.relocateSpec"}));

   // A copy is equal and independent.
   Ref<DataObject> copy(static_cast<DataObject*>(a->_Clone()));
   EXPECT_TRUE(copy->_IsEqual(a.GetPtr(), false));
   EXPECT_TRUE(Modified(copy.GetPtr(), a.GetPtr()).empty());
}

// The property name is matched exactly as declared. The lookup is case-sensitive and answers -1
// for a name it does not know, so "ylmMode" must not find the property at index 4.
TEST(VmcheckTest, CapitalisedPropertyKeepsItsCapitalsInPaths)
{
   Nurvo::DataObjectType* type = DoType("zyn.vmcheck.CompResState");
   EXPECT_EQ(type->FindProperty("YLMMode"), 4);
   EXPECT_EQ(type->FindProperty("ylmMode"), -1);
   Ref<DataObject> a = type->CreateInstance();
   Ref<DataObject> b = type->CreateInstance();
   Ref<DataObject> mode = DoType("kox.YLMMode")->CreateInstance();
   type->SetProperty(a.GetPtr(), "YLMMode", mode.GetPtr());
   EXPECT_TRUE(type->IsPropertySet(a.GetPtr(), "YLMMode"));
   EXPECT_EQ(Modified(a.GetPtr(), b.GetPtr()), (std::vector<std::string>{"ctx.YLMMode"}));
   // The value was set by name through the type; the typed getter must return the very same
   // object, which shows that both ways reach one field and that the setter does not copy.
   auto* state = dynamic_cast<VC::CompResState*>(a.GetPtr());
   ASSERT_NE(state, nullptr);
   EXPECT_EQ(state->GetYLMMode(), mode.GetPtr());
}

// Follows one array through its states: untouched, created by its getter but empty, and filled.
// Only the last counts as set.
TEST(VmcheckTest, CheckStateArraysStayUnsetWhileEmpty)
{
   Nurvo::DataObjectType* type = DoType("zyn.vmcheck.CheckProvision.CheckState");
   Ref<VC::CheckProvision::CheckState> state = Make<VC::CheckProvision::CheckState>(type->GetName());
   for (const char* name : {"datastore", "dvs", "testType"}) {
      EXPECT_FALSE(type->IsPropertySet(state.GetPtr(), name)) << name;
   }
   auto* dvs = state->GetDvs();
   ASSERT_NE(dvs, nullptr);
   // A second call returns the same pointer, so the getter keeps the array it made, and elements
   // appended through that pointer belong to the state.
   EXPECT_EQ(state->GetDvs(), dvs);
   EXPECT_FALSE(type->IsPropertySet(state.GetPtr(), "dvs")) << "an empty array counts as unset";
   // No setter is called here. Appending to the array that the getter returned is enough to turn
   // the property from unset to set.
   dvs->Append(Make<VC::DvsState>("zyn.vmcheck.DvsState"));
   EXPECT_TRUE(type->IsPropertySet(state.GetPtr(), "dvs"));
   EXPECT_TRUE(DoType("zyn.vmprov.Action.Output")->IsInstance(state.GetPtr()));

   // The VM state's arrays of names and references are made the same way.
   Ref<VC::VmState> vm = Make<VC::VmState>("zyn.vmcheck.VmState");
   EXPECT_TRUE(vm->GetNetworkNames()->IsEmpty());
   EXPECT_TRUE(vm->GetDatastoreRefs()->IsEmpty());
   // The getter has already run on the line above, so this also shows that peeking answers null
   // for an array that is still empty.
   EXPECT_EQ(vm->PeekDatastoreRefs(), nullptr);
}

// Checks the smallest possible managed type: no methods, no properties, only a base. Its tables
// and its dispatch must still be usable.
TEST(VmcheckTest, CheckActionHasNothingOfItsOwn)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.vmcheck.CheckProvision");
   const Nurvo::ManagedTypeInfo* record = type->GetManagedTypeInfo();
   EXPECT_EQ(record->lookupPropertyIndex, nullptr);
   // A null name ends the table, so finding one in the first entry means the table is empty. The
   // property table below works the same way.
   EXPECT_EQ(record->methods[0].name, nullptr);
   EXPECT_EQ(record->properties[0].name, nullptr);
   // The array of method objects has one entry more than there are members, so a type with no
   // members has exactly one.
   EXPECT_EQ(std::size(gZynVmcheckCheckProvisionMethodObjects), 1u);
   EXPECT_STREQ(type->GetBase()->GetName(), "zyn.vmprov.Action");

   // Its dispatch narrows nothing and calls nothing, whatever the index.
   for (int index : {-1, 0, 1, 2, 3, 40}) {
      // The result starts with a value so that the null expected below proves the dispatch cleared
      // it, not merely that it left it alone.
      Ref<Any> result = Str("stale");
      // The served object is null and the argument is a string that no member asked for. Getting
      // through without a throw or a crash shows that neither is used.
      Dispatch(type, nullptr, index, {Str("x")}, result);
      EXPECT_EQ(result.GetPtr(), nullptr) << index;
   }

   // Its stub is an action stub and creates as the type's.
   auto canned = MakeRef<CannedAdapter>();
   Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, "check-1");
   Ref<Nurvo::Stub> stub = type->CreateStub(ref.GetPtr(), canned.GetPtr(), nullptr);
   // The two casts show that the stub derives from the base action's stub, so callers holding an
   // ActionStub can use it.
   EXPECT_NE(dynamic_cast<VC::CheckProvisionStub*>(stub.GetPtr()), nullptr);
   EXPECT_NE(dynamic_cast<Zyn::Vmprov::ActionStub*>(stub.GetPtr()), nullptr);
   EXPECT_EQ(stub->_GetType(), type);
}

} // namespace

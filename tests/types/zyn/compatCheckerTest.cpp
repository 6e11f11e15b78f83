// The compatibility-checking module: thirteen types, bases without
// properties taking their derived classes, the lazily made CPU-feature
// arrays, the two checks' records (versions newer than the manager), and
// the dispatch of cpuCompatCheck with absent optional arguments.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.compatChecker/types.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::DataArray;
using Nurvo::Type;
using namespace ZynModules;
namespace CC = Zyn::CompatChecker;


// Compares the module's types, properties, methods and parameters with expected tables, then tries
// the code behind them. Feature objects are made through their types to check unset values and
// arrays created on demand. The manager is exercised from both ends: dispatch with boxed arguments
// into a served object that records the pointers it gets, and a stub whose canned adapter records
// what is sent and supplies the reply. On both paths a wrong class raises a type mismatch.
TEST(CompatCheckerTest, ThirteenTypesInRegistrationOrder)
{
   const Type::Kind data = Type::DATA_OBJECT;
   const char* const features = "zyn.compatChecker.CpuFeatures";
   const char* const reqs = "zyn.compatChecker.GuestCpuCompatRequirements";
   const char* const state = "zyn.compatChecker.VmCpuCompatState";
   // Each base stands before the classes that name it in the fourth column: CpuFeatures before its
   // Host, Vm and Explicit forms, for example. The last column counts own properties only, so
   // CpuFeaturesHost has 1 although it inherits 2 more.
   CheckModuleTypes(
      "zyn.compatChecker",
      {
         {"zyn.compatChecker.CpuCompatError", data, "ZynCompatCheckerCpuCompatError", kDyn, kV1, 5},
         {"zyn.compatChecker.CpuFeatures", data, "ZynCompatCheckerCpuFeatures", kDyn, kV1, 2},
         {"zyn.compatChecker.CpuFeaturesHost", data, "ZynCompatCheckerCpuFeaturesHost", features, kV1, 1},
         {"zyn.compatChecker.CpuFeaturesVm", data, "ZynCompatCheckerCpuFeaturesVm", features, kV1, 1},
         {"zyn.compatChecker.CpuFeaturesExplicit", data, "ZynCompatCheckerCpuFeaturesExplicit", features, kV1, 2},
         {"zyn.compatChecker.GuestCpuCompatRequirements", data, "ZynCompatCheckerGuestCpuCompatRequirements", kDyn, kV1, 0},
         {"zyn.compatChecker.GuestCpuCompatRequirementsHost", data, "ZynCompatCheckerGuestCpuCompatRequirementsHost", reqs, kV1, 1},
         {"zyn.compatChecker.GuestCpuCompatRequirementsVm", data, "ZynCompatCheckerGuestCpuCompatRequirementsVm", reqs, kV1, 1},
         {"zyn.compatChecker.GuestCpuCompatRequirementsExplicit", data, "ZynCompatCheckerGuestCpuCompatRequirementsExplicit", reqs, kV1, 1},
         {"zyn.compatChecker.VmCpuCompatState", data, "ZynCompatCheckerVmCpuCompatState", kDyn, kV1, 0},
         {"zyn.compatChecker.VmCpuCompatStateVm", data, "ZynCompatCheckerVmCpuCompatStateVm", state, kV1, 1},
         {"zyn.compatChecker.VmCpuCompatStateExplicit", data, "ZynCompatCheckerVmCpuCompatStateExplicit", state, kV1, 4},
         {"zyn.compatChecker.CompatCheckManager", Type::MOREF, "ZynCompatCheckerCompatCheckManager", kMo, kV1, 0},
      });
   CheckPrivileges("zyn.compatChecker");

   CheckProperties({
      {"zyn.compatChecker.CpuCompatError", "level", "int", 0},
      {"zyn.compatChecker.CpuCompatError", "registerName", "string", 0},
      {"zyn.compatChecker.CpuCompatError", "desiredFeatureBits", "int", 0},
      {"zyn.compatChecker.CpuFeatures", "ylmModeKey", "string", Nurvo::F_OPTIONAL},
      {"zyn.compatChecker.CpuFeatures", "passiveSpoofingSupported", "boolean", Nurvo::F_OPTIONAL},
      {"zyn.compatChecker.CpuFeaturesHost", "host", "kox.HostSystem", 0},
      {"zyn.compatChecker.CpuFeaturesVm", "vm", "kox.VirtualMachine", 0},
      {"zyn.compatChecker.CpuFeaturesExplicit", "cpuFeature", "kox.host.CpuIdInfo", Nurvo::F_ARRAY | Nurvo::F_OPTIONAL},
      {"zyn.compatChecker.CpuFeaturesExplicit", "vendor", "string", Nurvo::F_READ_ONLY},
      {"zyn.compatChecker.GuestCpuCompatRequirementsExplicit", "cpuFeatureMask", "kox.host.CpuIdInfo",
       Nurvo::F_ARRAY | Nurvo::F_OPTIONAL},
      {"zyn.compatChecker.VmCpuCompatStateExplicit", "powerState", "kox.VirtualMachine.PowerState", 0},
      {"zyn.compatChecker.VmCpuCompatStateExplicit", "version", "string", 0},
   }, kV1);
}

TEST(CompatCheckerTest, ManagerRecords)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.compatChecker.CompatCheckManager");
   CheckMethods(type,
                {
                   {"cpuCompatCheck", "CpuCompatCheck", 0, kV1, "zyn.compatChecker.CpuCompatError", Nurvo::F_OPTIONAL,
                    kV1, 5},
                   {"featureCompatCheck", "FeatureCompatCheck", 0, "zyn.version.version8", "yendl.MethodFault",
                    Nurvo::F_OPTIONAL, kV0, 2},
                },
                std::size(gZynCompatCheckerCompatCheckManagerMethodObjects));
   // The manager has no properties, so its record carries no lookup function. Code that uses the
   // pointer must allow for null.
   EXPECT_EQ(type->GetManagedTypeInfo()->lookupPropertyIndex, nullptr);

   struct Param {
      int method;
      int index;
      const char* name;
      int32_t flags;
      const char* since;
   };
   // A parameter has a version of its own, which may differ from that of its method: destGuestReqs
   // is marked version6 while cpuCompatCheck itself is registered at kV1. The first two numbers
   // select the method and the position in its parameter list.
   const Param params[] = {
      {0, 0, "destFeatures", 0, kV1},
      {0, 1, "sourceFeatures", Nurvo::F_OPTIONAL, kV1},
      {0, 2, "vmState", 0, kV1},
      {0, 3, "guestReqs", 0, kV1},
      {0, 4, "destGuestReqs", Nurvo::F_OPTIONAL, "zyn.version.version6"},
      {1, 0, "featureRequirement", Nurvo::F_ARRAY | Nurvo::F_OPTIONAL, "zyn.version.version8"},
      {1, 1, "featureCapability", Nurvo::F_ARRAY, "zyn.version.version8"},
   };
   for (const Param& p : params) {
      const Nurvo::ParamInfo& info = type->GetOwnMethods()[p.method]->GetParams()[p.index];
      EXPECT_STREQ(info.GetName(), p.name);
      EXPECT_EQ(info.GetFlags(), p.flags) << p.name;
      EXPECT_STREQ(info.GetVersionName(), p.since) << p.name;
   }
}

TEST(CompatCheckerTest, FeaturesStartUnsetAndArraysAreMadeOnFirstUse)
{
   for (const char* name : {"zyn.compatChecker.CpuFeatures", "zyn.compatChecker.CpuFeaturesHost",
                            "zyn.compatChecker.CpuFeaturesVm", "zyn.compatChecker.CpuFeaturesExplicit"}) {
      SCOPED_TRACE(name);
      // The objects are created as the named class but held as the base, so the inherited
      // accessors are checked on the base and on all three derived classes.
      Ref<CC::CpuFeatures> features = Make<CC::CpuFeatures>(name);
      EXPECT_FALSE(features->GetYlmModeKey().IsSet());
      EXPECT_EQ(features->PeekPassiveSpoofingSupported(), nullptr);
      // The base type's record is used on purpose, since it declares both properties.
      // IsPropertySet on it must also work for objects of derived classes.
      Nurvo::DataObjectType* base = DoType("zyn.compatChecker.CpuFeatures");
      EXPECT_FALSE(base->IsPropertySet(features.GetPtr(), "ylmModeKey"));
      EXPECT_FALSE(base->IsPropertySet(features.GetPtr(), "passiveSpoofingSupported"));
   }

   Ref<CC::CpuFeaturesExplicit> exp = Make<CC::CpuFeaturesExplicit>("zyn.compatChecker.CpuFeaturesExplicit");
   // The const reference selects the getter overload that creates nothing. It has to be called
   // before the non-const getter below, which makes the array and would change the answer.
   const CC::CpuFeaturesExplicit& constExp = *exp;
   EXPECT_EQ(constExp.GetCpuFeature(), nullptr) << "no array until the getter makes one";
   auto* made = exp->GetCpuFeature();
   ASSERT_NE(made, nullptr);
   EXPECT_TRUE(made->IsEmpty());
   EXPECT_EQ(exp->GetCpuFeature(), made) << "the same array again";
   // After the getter ran, the array exists but has no elements. Peek and IsPropertySet both treat
   // that as unset, so merely reading through the non-const getter does not make the property
   // appear set.
   EXPECT_EQ(exp->PeekCpuFeature(), nullptr) << "an empty array counts as unset";
   EXPECT_FALSE(DoType("zyn.compatChecker.CpuFeaturesExplicit")->IsPropertySet(exp.GetPtr(), "cpuFeature"));

   // A property typed by a base without properties takes any derived class.
   Ref<CC::VmCpuCompatStateExplicit> state =
      Make<CC::VmCpuCompatStateExplicit>("zyn.compatChecker.VmCpuCompatStateExplicit");
   state->SetPowerState(Kox::VirtualMachine::PowerState::suspended);
   state->SetGuestId("guest");
   // The copy is compared after two fields were given values, so both the enumeration and the
   // string must survive the clone for _IsEqual to hold.
   Ref<CC::VmCpuCompatStateExplicit> copy(state->_Clone());
   EXPECT_EQ(copy->GetPowerState(), Kox::VirtualMachine::PowerState::suspended);
   EXPECT_TRUE(copy->_IsEqual(state.GetPtr(), false));
}

// Keeps the raw argument pointers of each call, so a test can tell whether dispatch passed the
// caller's own objects and where it passed null. The pointers are only compared, never followed,
// and hold no references; the test keeps the arguments alive. The answers are error and fault,
// which stay null until a test sets them.
class ServedChecker : public CC::CompatCheckManager, public Recorder {
public:
   using Recorder::Recorder;
   ZYN_SERVED_OBJECT
   void CpuCompatCheck(CC::CpuFeatures* destFeatures, CC::CpuFeatures* sourceFeatures, CC::VmCpuCompatState* vmState,
                       CC::GuestCpuCompatRequirements* guestReqs, CC::GuestCpuCompatRequirements* destGuestReqs,
                       Ref<CC::CpuCompatError>& result) override
   {
      Note("cpuCompatCheck");
      // The order follows the declared parameters, so got[1] is sourceFeatures and got[4] is
      // destGuestReqs, the two optional ones.
      got = {destFeatures, sourceFeatures, vmState, guestReqs, destGuestReqs};
      result = error;
   }
   void FeatureCompatCheck(DataArray<Kox::Vm::FeatureRequirement>* featureRequirement,
                           DataArray<Kox::Host::FeatureCapability>* featureCapability,
                           Ref<Nurvo::MethodFault>& result) override
   {
      Note("featureCompatCheck");
      gotRequirements = featureRequirement;
      gotCapabilities = featureCapability;
      result = fault;
   }
   std::vector<const void*> got;
   const void* gotRequirements = nullptr;
   const void* gotCapabilities = nullptr;
   Ref<CC::CpuCompatError> error;
   Ref<Nurvo::MethodFault> fault;
};

TEST(CompatCheckerTest, DispatchPassesAbsentOptionalsAsNull)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.compatChecker.CompatCheckManager");
   auto served = MakeRef<ServedChecker>();
   Ref<Any> dest = DoType("zyn.compatChecker.CpuFeaturesHost")->CreateInstance();
   Ref<Any> vm = DoType("zyn.compatChecker.VmCpuCompatStateVm")->CreateInstance();
   Ref<Any> reqs = DoType("zyn.compatChecker.GuestCpuCompatRequirementsExplicit")->CreateInstance();
   // Starting from a non-null value proves that a null answer is written into the result rather
   // than the result being left alone.
   Ref<Any> result = Str("stale");
   // Positions 1 and 4 are the optional parameters. Their nulls must keep their places: dropping
   // one would shift vmState and guestReqs to the wrong parameters.
   Dispatch(type, served.GetPtr(), 0, {dest, nullptr, vm, reqs, nullptr}, result);
   EXPECT_EQ(result.GetPtr(), nullptr) << "no error";
   ASSERT_EQ(served->got.size(), 5u);
   EXPECT_EQ(served->got[0], dest.GetPtr());
   EXPECT_EQ(served->got[1], nullptr);
   EXPECT_EQ(served->got[2], vm.GetPtr());
   EXPECT_EQ(served->got[3], reqs.GetPtr());
   EXPECT_EQ(served->got[4], nullptr);

   served->error = Make<CC::CpuCompatError>("zyn.compatChecker.CpuCompatError");
   // All five arguments are given now. The same object may fill two positions, as dest and reqs do
   // here. The error set above comes back as the same object.
   Dispatch(type, served.GetPtr(), 0, {dest, dest, vm, reqs, reqs}, result);
   EXPECT_EQ(result.GetPtr(), served->error.GetPtr());

   // A requirement where a CPU-feature class is due is refused before the call.
   served->calls.clear();
   EXPECT_THROW(Dispatch(type, served.GetPtr(), 0, {reqs, nullptr, vm, reqs, nullptr}, result),
                Brakvel::TypeMismatchException);
   EXPECT_TRUE(served->calls.empty());

   auto caps = MakeRef<DataArray<Kox::Host::FeatureCapability>>();
   // The requirements are optional and may be null, while the capabilities array is passed through
   // as the same object. The result is null because fault was never set.
   Dispatch(type, served.GetPtr(), 1, {nullptr, caps}, result);
   EXPECT_EQ(served->gotRequirements, nullptr);
   EXPECT_EQ(served->gotCapabilities, caps.GetPtr());
   EXPECT_EQ(result.GetPtr(), nullptr);
}

TEST(CompatCheckerTest, StubSendsNullForAbsentOptionals)
{
   auto canned = MakeRef<CannedAdapter>();
   Ref<CC::CompatCheckManagerStub> stub =
      StubOf<CC::CompatCheckManagerStub>("zyn.compatChecker.CompatCheckManager", canned.GetPtr());
   Ref<CC::CpuFeatures> dest = Make<CC::CpuFeatures>("zyn.compatChecker.CpuFeaturesVm");
   // The reply is prepared before the call, since the canned adapter hands it over as the answer.
   // Its class must match the method's result type.
   canned->reply = DoType("zyn.compatChecker.CpuCompatError")->CreateInstance();
   Ref<CC::CpuCompatError> error;
   stub->CpuCompatCheck(dest.GetPtr(), nullptr, nullptr, nullptr, nullptr, error);
   EXPECT_EQ(error.GetPtr(), canned->reply.GetPtr());
   ASSERT_EQ(canned->lastArgs.size(), 5u);
   EXPECT_EQ(canned->lastArgs[0].GetPtr(), dest.GetPtr());
   // Absent arguments are sent as null entries and not left out, so the list always has five. That
   // includes vmState and guestReqs, which their records do not mark optional: the stub sends null
   // for them as well.
   for (size_t i = 1; i < 5; ++i) {
      EXPECT_EQ(canned->lastArgs[i].GetPtr(), nullptr) << i;
   }
   // A reply of another class leaves the caller's result as it was.
   canned->reply = DoType("zyn.compatChecker.CpuFeatures")->CreateInstance();
   // This pointer is only compared afterwards, so it needs no reference of its own. It still names
   // the first reply, because the failed call must not touch the caller's variable.
   CC::CpuCompatError* before = error.GetPtr();
   EXPECT_THROW(stub->CpuCompatCheck(dest.GetPtr(), nullptr, nullptr, nullptr, nullptr, error),
                Brakvel::TypeMismatchException);
   EXPECT_EQ(error.GetPtr(), before);
}

} // namespace

// The fault-injection module: its eleven types, the polymorphic properties of
// a fault (any action, target or trigger class, and nothing else), the
// manager's records, dispatch and stubs.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.faultInjector/types.h"

#include "brakvel/typeMismatch.h"
#include "nurvo/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::DataArray;
using Nurvo::Primitive;
using Nurvo::Type;
using namespace ZynModules;
namespace FI = Zyn::FaultInjector;


// Checks the module's type, property and method records, then the behaviour behind them. A fault
// object is filled through its type's SetProperty, which accepts any class derived from the
// declared one and refuses others without changing the old value. Classes without properties are
// probed with out-of-range indexes. The manager is then called by index and through a loopback
// stub, with a served object recording the calls and keeping the fault it received.
TEST(FaultInjectorTest, ElevenTypesInRegistrationOrder)
{
   const Type::Kind data = Type::DATA_OBJECT;
   CheckModuleTypes("zyn.faultInjector",
                    {
                       {"zyn.faultInjector.Action", data, "ZynFaultInjectorAction", kDyn, kV1, 0},
                       {"zyn.faultInjector.CrashAction", data, "ZynFaultInjectorCrashAction", "zyn.faultInjector.Action", kV1, 0},
                       {"zyn.faultInjector.ExceptionAction", data, "ZynFaultInjectorExceptionAction", "zyn.faultInjector.Action", kV1, 1},
                       {"zyn.faultInjector.CancelAction", data, "ZynFaultInjectorCancelAction", "zyn.faultInjector.Action", kV1, 0},
                       {"zyn.faultInjector.Fault", data, "ZynFaultInjectorFault", kDyn, kV1, 5},
                       {"zyn.faultInjector.Target", data, "ZynFaultInjectorTarget", kDyn, kV1, 0},
                       {"zyn.faultInjector.TaskTarget", data, "ZynFaultInjectorTaskTarget", "zyn.faultInjector.Target", kV1, 1},
                       {"zyn.faultInjector.NameTarget", data, "ZynFaultInjectorNameTarget", "zyn.faultInjector.Target", kV1, 1},
                       {"zyn.faultInjector.Trigger", data, "ZynFaultInjectorTrigger", kDyn, kV1, 0},
                       {"zyn.faultInjector.ProgressTrigger", data, "ZynFaultInjectorProgressTrigger", "zyn.faultInjector.Trigger", kV1, 1},
                       {"zyn.faultInjector.FaultInjectionManager", Type::MOREF, "ZynFaultInjectorFaultInjectionManager", kMo, kV1, 1},
                    });
   CheckPrivileges("zyn.faultInjector");

   // The exported lookups and records name the same types.
   EXPECT_EQ(Nurvo::GetDoType<FI::Fault>(), DoType("zyn.faultInjector.Fault"));
   // Compares addresses: the registered type uses the exported record itself, not a copy with
   // equal content.
   EXPECT_EQ(Nurvo::GetDoType<FI::Fault>()->GetTypeInfo(), &gZynFaultInjectorFaultTypeInfo);
   EXPECT_EQ(Nurvo::GetMoType<FI::FaultInjectionManager>(), MoType("zyn.faultInjector.FaultInjectionManager"));
}

TEST(FaultInjectorTest, PropertyRows)
{
   CheckProperties({
      {"zyn.faultInjector.ExceptionAction", "fault", "yendl.MethodFault", 0},
      {"zyn.faultInjector.Fault", "key", "int", 0},
      {"zyn.faultInjector.Fault", "description", "string", Nurvo::F_OPTIONAL},
      {"zyn.faultInjector.Fault", "target", "zyn.faultInjector.Target", 0},
      {"zyn.faultInjector.Fault", "trigger", "zyn.faultInjector.Trigger", 0},
      {"zyn.faultInjector.Fault", "action", "zyn.faultInjector.Action", 0},
      {"zyn.faultInjector.TaskTarget", "target", "kox.Task", 0},
      {"zyn.faultInjector.NameTarget", "name", "string", 0},
      {"zyn.faultInjector.ProgressTrigger", "percent", "int", 0},
   }, kV1);
   // This property belongs to the manager, not to a data object. Its getter is the one dispatched
   // at index 2 further down.
   const Nurvo::PropertyInfo& faults = MoType("zyn.faultInjector.FaultInjectionManager")->GetOwnProperties()[0];
   EXPECT_STREQ(faults.GetName(), "faults");
   EXPECT_EQ(faults.GetFlags(), Nurvo::F_ARRAY | Nurvo::F_READ_ONLY);
   EXPECT_STREQ(faults.GetType()->GetName(), "zyn.faultInjector.Fault");
}

TEST(FaultInjectorTest, FaultTakesAnyActionTargetAndTriggerClass)
{
   Nurvo::DataObjectType* type = DoType("zyn.faultInjector.Fault");
   Ref<FI::Fault> fault = Make<FI::Fault>("zyn.faultInjector.Fault");
   EXPECT_FALSE(fault->GetDescription().IsSet());
   EXPECT_EQ(fault->GetTarget(), nullptr);
   EXPECT_EQ(fault->GetTrigger(), nullptr);
   EXPECT_EQ(fault->GetAction(), nullptr);
   // The three object properties are not marked optional, yet they read as unset while their
   // reference is null. Being required does not give them a default value.
   for (const char* name : {"description", "target", "trigger", "action"}) {
      EXPECT_FALSE(type->IsPropertySet(fault.GetPtr(), name)) << name;
   }

   const int action = type->FindProperty("action");
   // Each pass replaces the previous action. The plain Action comes last, so that is the object
   // the fault holds from here on, and the one cloned later.
   for (const char* cls : {"zyn.faultInjector.CrashAction", "zyn.faultInjector.ExceptionAction",
                           "zyn.faultInjector.CancelAction", "zyn.faultInjector.Action"}) {
      Ref<Nurvo::DataObject> value = DoType(cls)->CreateInstance();
      type->SetProperty(fault.GetPtr(), action, value.GetPtr());
      EXPECT_EQ(fault->GetAction(), value.GetPtr()) << cls;
   }
   // Holds a reference of its own, so the comparison below stays valid even if a refused
   // assignment were to drop the fault's action.
   Ref<FI::Action> kept(fault->GetAction());
   for (const char* cls : {"zyn.faultInjector.NameTarget", "zyn.faultInjector.ProgressTrigger"}) {
      Ref<Nurvo::DataObject> wrong = DoType(cls)->CreateInstance();
      // Both values are data objects of this module, but neither derives from Action. The class is
      // checked before the old value is given up, so a failed call leaves the fault unchanged.
      EXPECT_THROW(type->SetProperty(fault.GetPtr(), action, wrong.GetPtr()), Brakvel::TypeMismatchException) << cls;
      EXPECT_EQ(fault->GetAction(), kept.GetPtr()) << "the action is kept";
   }

   Ref<Nurvo::DataObject> name = DoType("zyn.faultInjector.NameTarget")->CreateInstance();
   type->SetProperty(fault.GetPtr(), "target", name.GetPtr());
   EXPECT_TRUE(type->IsPropertySet(fault.GetPtr(), "target"));
   Ref<Nurvo::DataObject> trigger = DoType("zyn.faultInjector.ProgressTrigger")->CreateInstance();
   // The trigger object is refused as a target and accepted as a trigger on the next line: what
   // counts is the declared type of the property, not the object alone.
   EXPECT_THROW(type->SetProperty(fault.GetPtr(), "target", trigger.GetPtr()), Brakvel::TypeMismatchException);
   type->SetProperty(fault.GetPtr(), "trigger", trigger.GetPtr());
   EXPECT_EQ(fault->GetTrigger(), trigger.GetPtr());

   // A copy is deep: the action is a new object of the same class.
   fault->SetKey(4);
   fault->SetDescription(Brakvel::Optional<std::string>("slow"));
   // Cloned after key, description, target, trigger and action are all in place, so the equality
   // check covers every property. Objects are compared by content, since the copy's action has
   // another address.
   Ref<FI::Fault> copy(fault->_Clone());
   EXPECT_TRUE(copy->_IsEqual(fault.GetPtr(), false));
   ASSERT_NE(copy->GetAction(), nullptr);
   EXPECT_NE(copy->GetAction(), fault->GetAction());
   const FI::Action& copied = *copy->GetAction();
   const FI::Action& original = *fault->GetAction();
   // The operands are references to objects, so typeid gives the class each object really has. On
   // the pointers it would give the declared type and prove nothing.
   EXPECT_EQ(typeid(copied), typeid(original));
}

TEST(FaultInjectorTest, EmptyBasesHaveNothingToServe)
{
   for (const char* name : {"zyn.faultInjector.Action", "zyn.faultInjector.Target", "zyn.faultInjector.Trigger",
                            "zyn.faultInjector.CrashAction", "zyn.faultInjector.CancelAction"}) {
      SCOPED_TRACE(name);
      Nurvo::DataObjectType* type = DoType(name);
      Ref<Nurvo::DataObject> obj = type->CreateInstance();
      const Nurvo::DataTypeInfo* record = type->GetDataTypeInfo();
      // The property table ends with an entry whose name is null. For a class without properties
      // that end marker is the first entry.
      EXPECT_EQ(record->properties[0].name, nullptr);
      for (int index : {-1, 0, 1}) {
         EXPECT_EQ(record->peek(obj.GetPtr(), index), nullptr);
         EXPECT_TRUE(record->isset(obj.GetPtr(), index));
         // Unset has nothing to clear here, and must return quietly for an index outside the table
         // too.
         record->unset(obj.GetPtr(), index);
      }
      EXPECT_TRUE(obj->_IsEqual(type->CreateInstance().GetPtr(), false));
   }
}

// Notes each call by name and answers with fixed values, so a test can tell which method an index
// or stub call reached. The received fault is held by reference and outlives the call.
class ServedInjector : public FI::FaultInjectionManager, public Recorder {
public:
   using Recorder::Recorder;
   ZYN_SERVED_OBJECT
   int32_t AddFault(FI::Fault* fault) override
   {
      Note("addFault");
      got = Ref<FI::Fault>(fault);
      return 11;
   }
   bool RemoveFault(int32_t key) override
   {
      Note("removeFault");
      // Only the key that AddFault hands out is known: 11 answers true, any other key false.
      return key == 11;
   }
   void GetFaults(Ref<DataArray<FI::Fault>>& result) override
   {
      Note("faults");
      result = faults;
   }
   Ref<FI::Fault> got;
   // Starts as an empty array, not null, so a test can append to it at once.
   Ref<DataArray<FI::Fault>> faults = MakeRef<DataArray<FI::Fault>>();
};

TEST(FaultInjectorTest, ManagerRecordsDispatchAndStubs)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.faultInjector.FaultInjectionManager");
   CheckMethods(type,
                {
                   {"addFault", "AddFault", 0, kV1, "int", 0, kV0, 1},
                   {"removeFault", "RemoveFault", 0, kV1, "boolean", 0, kV0, 1},
                },
                std::size(gZynFaultInjectorFaultInjectionManagerMethodObjects));
   // The returned position counts properties from 0. It is not the dispatch index, which for the
   // same property is 2, after the two methods.
   EXPECT_EQ(type->LookupPropertyIndex("faults", 6), 0);
   EXPECT_EQ(type->LookupPropertyIndex("fault", 5), -1);

   Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, "fi-1");
   auto served = MakeRef<ServedInjector>(ref);
   served->faults->Append(Make<FI::Fault>("zyn.faultInjector.Fault"));
   Ref<Any> result;
   Dispatch(type, served.GetPtr(), 2, {}, result);
   EXPECT_EQ(result.GetPtr(), served->faults.GetPtr()) << "index 2 is the getter of faults";
   Dispatch(type, served.GetPtr(), 1, {Box<int32_t>(11)}, result);
   // Compared by pointer: a true answer is the shared boxed value, not a newly made box.
   EXPECT_EQ(result.GetPtr(), Primitive<bool>::Factory::sTrue);
   // Index 3 is one past the getter. The result is cleared and the object is not called, so the
   // list checked below has just two entries.
   Dispatch(type, served.GetPtr(), 3, {}, result);
   EXPECT_EQ(result.GetPtr(), nullptr);
   EXPECT_EQ(served->calls, (std::vector<std::string>{"faults", "removeFault"}));

   auto adapter = MakeRef<Nurvo::LoopbackAdapter>();
   adapter->Register(ref.GetPtr(), served.GetPtr());
   // The id must match the reference registered with the adapter above, as that is how the call
   // finds the served object.
   Ref<FI::FaultInjectionManagerStub> stub =
      StubOf<FI::FaultInjectionManagerStub>("zyn.faultInjector.FaultInjectionManager", adapter.GetPtr(), "fi-1");
   Ref<FI::Fault> fault = Make<FI::Fault>("zyn.faultInjector.Fault");
   EXPECT_EQ(stub->AddFault(fault.GetPtr()), 11);
   EXPECT_EQ(served->got.GetPtr(), fault.GetPtr()) << "the object is passed, not copied";
   // The stub unboxes the answer to a plain bool, and key 3 is not the one the served object
   // knows.
   EXPECT_FALSE(stub->RemoveFault(3));
   Ref<DataArray<FI::Fault>> faults;
   stub->GetFaults(faults);
   EXPECT_EQ(faults.GetPtr(), served->faults.GetPtr());
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   // The adapter records only the stub's calls, not the direct dispatches above: addFault,
   // removeFault, then the getter. The assertion guards the indexes used next.
   ASSERT_EQ(calls.size(), 3u);
   EXPECT_EQ(calls[2].method, type->GetMethodObject(2));
   EXPECT_STREQ(calls[0].method->GetWsdlName(), "AddFault");
}

} // namespace

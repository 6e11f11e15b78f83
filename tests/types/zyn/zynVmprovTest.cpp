// The provisioning-workflow module of libzyn-types: its 78 types, the
// property-table totals, privileges, the inheritance of managed objects in
// records, lookups, dispatch and stubs, and the classes' cross-library
// members, copies and sizes.

#include "zynTestSupport.h"

#include "zyn/zyn.vmprov/types.h"

#include "qip/qip/types.h"

#include "nurvo/diff.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Type;
using namespace Zyn::Vmprov;

// ModuleTypes fills the list in registration order, so the fixed positions below pin the order of
// the module's type list as well as its content. Adding, removing or moving a type shifts every
// later index and needs new numbers here.
TEST(ZynVmprovTest, SeventyEightTypesDataObjectsFirst)
{
   std::vector<Type*> types = ZynTest::ModuleTypes("zyn.vmprov");
   // The checks below index up to 77, so a shorter list must end the test here instead of being
   // read past its end.
   ASSERT_EQ(types.size(), 78u);
   EXPECT_STREQ(types[0]->GetName(), "zyn.vmprov.Action.Output");
   EXPECT_STREQ(types[37]->GetName(), "zyn.vmprov.FtSyncContext");
   EXPECT_STREQ(types[38]->GetName(), "zyn.vmprov.Action");
   EXPECT_STREQ(types[39]->GetName(), "zyn.vmprov.ActionFactory");
   EXPECT_STREQ(types[56]->GetName(), "zyn.vmprov.UndoableAction");
   EXPECT_STREQ(types[77]->GetName(), "zyn.vmprov.TrackTasks");
   int data = 0;
   int managed = 0;
   for (size_t i = 0; i < types.size(); ++i) {
      if (types[i]->GetKind() == Type::DATA_OBJECT) {
         // This bound and the final count of 38 work together: 38 data objects, all below index
         // 38, must fill slots 0 to 37 without a gap, which leaves 38 to 77 for the 40 managed
         // types.
         EXPECT_LT(i, 38u) << types[i]->GetName();
         ++data;
      } else {
         EXPECT_EQ(types[i]->GetKind(), Type::MOREF) << types[i]->GetName();
         ++managed;
      }
   }
   EXPECT_EQ(data, 38);
   EXPECT_EQ(managed, 40);

   // Base chains inside the module.
   const std::pair<const char*, const char*> bases[] = {
      {"zyn.vmprov.FtSyncContext", "zyn.vmprov.MigrateContext"},
      {"zyn.vmprov.MigrateContext", "zyn.vmprov.MobilityContext"},
      {"zyn.vmprov.MobilityContext", "zyn.vmprov.VmContext"},
      {"zyn.vmprov.ForkContext", "zyn.vmprov.CloneBaseContext"},
      {"zyn.vmprov.UndoableAction.UndoInput", "zyn.vmprov.Action.Input"},
      {"zyn.vmprov.TrackTasks.TasksToTrack", "zyn.vmprov.Action.Output"},
   };
   // The first three rows form one chain, from FtSyncContext through MigrateContext and
   // MobilityContext to VmContext. Each row checks only the direct base, so a class slipped in
   // between would show up.
   for (const auto& b : bases) {
      EXPECT_STREQ(Nurvo::FindDataObjectType(b.first)->GetBase()->GetName(), b.second) << b.first;
   }
   EXPECT_STREQ(Nurvo::GetMoType<InvokeCallbacks>()->GetBase()->GetName(), "zyn.vmprov.FinallyAction");
   EXPECT_STREQ(Nurvo::GetMoType<UndoableAction>()->GetBase()->GetName(), "zyn.vmprov.Action");
   EXPECT_STREQ(Nurvo::GetMoType<Workflow>()->GetBase()->GetName(), "yendl.ManagedObject");
   EXPECT_STREQ(Nurvo::GetDoType<HostState>()->GetWsdlName(), "ZynVmprovHostState");
}

TEST(ZynVmprovTest, PropertyTotalsAndTheOnePrivilegedRow)
{
   // Five running totals over the data objects' property rows. The last one, newer, counts the
   // rows whose version name differs from that of the type that holds them.
   int properties = 0, optional = 0, arrays = 0, readOnly = 0, newer = 0;
   std::vector<std::string> privileged;
   for (Type* t : ZynTest::ModuleTypes("zyn.vmprov")) {
      auto* d = dynamic_cast<Nurvo::DataObjectType*>(t);
      if (d == nullptr) {
         continue;
      }
      // Walking each type's own rows counts an inherited property once, at the type that declares
      // it, and not again for each class derived from it.
      for (const Nurvo::PropertyInfo& p : d->GetOwnProperties()) {
         ++properties;
         optional += p.IsOptional() ? 1 : 0;
         arrays += p.IsArray() ? 1 : 0;
         readOnly += (p.GetFlags() & Nurvo::F_READ_ONLY) != 0 ? 1 : 0;
         // Building a std::string makes this a comparison of the text. Two version names with the
         // same letters count as equal wherever they are stored.
         newer += std::string(p.GetVersionName()) != t->GetVersionName() ? 1 : 0;
         if (p.GetPrivId() != nullptr) {
            // A null privilege id means the row names none. The others are recorded as
            // type.property=privilege, for example zyn.vmprov.VmLocation.datacenter=System.View,
            // so a failure shows which row changed.
            privileged.push_back(std::string(t->GetName()) + "." + p.GetName() + "=" + p.GetPrivId());
         }
      }
   }
   EXPECT_EQ(properties, 158);
   EXPECT_EQ(optional, 64);
   EXPECT_EQ(arrays, 24);
   EXPECT_EQ(readOnly, 6);
   EXPECT_EQ(newer, 11);
   EXPECT_EQ(privileged, std::vector<std::string>{"zyn.vmprov.VmLocation.datacenter=System.View"});

   // No member of a managed object carries a privilege or a flag but task.
   int tasks = 0;
   // A second pass over the same list, this time for the managed types. The cast yields null for
   // data objects, which skips them.
   for (Type* t : ZynTest::ModuleTypes("zyn.vmprov")) {
      if (auto* m = dynamic_cast<Nurvo::ManagedObjectType*>(t)) {
         for (int slot = 0; slot < m->GetMemberCount(); ++slot) {
            EXPECT_EQ(m->GetMethodObject(slot)->GetPrivId(), nullptr) << t->GetName();
            EXPECT_TRUE(m->GetMethodObject(slot)->GetFaults().empty()) << t->GetName();
            tasks += m->GetMethodObject(slot)->IsTask() ? 1 : 0;
         }
      }
   }
   EXPECT_EQ(tasks, 4);
}

TEST(ZynVmprovTest, MethodObjectsAndLookupsOfTheActionHierarchy)
{
   // Each array ends in a null entry that the size includes. Action has five operations, the ones
   // ServedAction overrides from RetrieveInfo to GetInputType, so its array has 6 entries;
   // CopyVmFiles adds none of its own and has 1.
   EXPECT_EQ(std::size(gZynVmprovActionMethodObjects), 6u);
   EXPECT_EQ(std::size(gZynVmprovUndoableActionMethodObjects), 3u);
   EXPECT_EQ(std::size(gZynVmprovFinallyActionMethodObjects), 2u);
   EXPECT_EQ(std::size(gZynVmprovWorkflowMethodObjects), 6u);
   EXPECT_EQ(std::size(gZynVmprovWorkflowManagerMethodObjects), 2u);
   EXPECT_EQ(std::size(gZynVmprovActionFactoryMethodObjects), 5u);
   EXPECT_EQ(std::size(gZynVmprovActionHandlerMethodObjects), 3u);
   EXPECT_EQ(std::size(gZynVmprovCopyVmFilesMethodObjects), 1u);
   EXPECT_EQ(std::size(gZynVmprovInvokeCallbacksMethodObjects), 1u);

   Nurvo::InitializeStaticTypes();
   int memberless = 0;
   for (Type* t : ZynTest::ModuleTypes("zyn.vmprov")) {
      auto* m = dynamic_cast<Nurvo::ManagedObjectType*>(t);
      if (m == nullptr || m->GetMemberCount() != 0) {
         continue;
      }
      ++memberless;
      // A type without members still has its tables: the reads of element 0 below need real arrays
      // that hold nothing but the end marker. Only the lookup function is absent.
      const Nurvo::ManagedTypeInfo* record = m->GetManagedTypeInfo();
      EXPECT_EQ(record->lookupPropertyIndex, nullptr) << t->GetName();
      EXPECT_EQ(record->methods[0].name, nullptr) << t->GetName();
      EXPECT_EQ(record->properties[0].name, nullptr) << t->GetName();
      EXPECT_EQ(record->methodObjects[0], nullptr) << t->GetName();
   }
   // Of the 40 managed types, seven have members of their own: the seven arrays above with more
   // than one entry. That leaves 33. CopyVmFiles and InvokeCallbacks are among the 33, since
   // inherited members are not counted.
   EXPECT_EQ(memberless, 33);

   // One lookup to try: the type to ask, the name with the length passed along, and the index
   // expected back, where -1 means not found.
   struct Lookup {
      Nurvo::ManagedObjectType* type;
      const char* name;
      int length;
      int index;
   };
   Nurvo::ManagedObjectType* action = Nurvo::GetMoType<Action>();
   Nurvo::ManagedObjectType* undoable = Nurvo::GetMoType<UndoableAction>();
   // A derived type's lookup answers for inherited properties first and then goes on counting:
   // name is 0, inputType 1 and UndoableAction's idempotent 2, which Action does not know. The
   // last row pair shows that the length takes part in the match, as idempotent with length 9
   // fails, and so does the case of the letters, as Name fails.
   const Lookup lookups[] = {
      {action, "name", 4, 0},         {action, "inputType", 9, 1},     {action, "idempotent", 10, -1},
      {undoable, "name", 4, 0},       {undoable, "inputType", 9, 1},   {undoable, "idempotent", 10, 2},
      {undoable, "idempotent", 9, -1}, {undoable, "Name", 4, -1},
   };
   for (const Lookup& l : lookups) {
      EXPECT_EQ(l.type->GetManagedTypeInfo()->lookupPropertyIndex(l.name, l.length), l.index)
         << l.type->GetName() << " " << l.name << "/" << l.length;
   }
   // FinallyAction has a member but no property, so it has no lookup function either. Code that
   // looks up a property has to test this pointer before calling it.
   EXPECT_EQ(Nurvo::GetMoType<FinallyAction>()->GetManagedTypeInfo()->lookupPropertyIndex, nullptr);
   EXPECT_STREQ(Action::METHOD_EXECUTE, "zyn.vmprov.Action.execute");
   EXPECT_STREQ(Workflow::METHOD_KEEPALIVE, "zyn.vmprov.Workflow.keepAlive");
}

// A served undoable action: every call is counted.
class ServedAction : public UndoableAction, public Brakvel::ObjectImpl {
public:
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   void RetrieveInfo(Action::Input*, Ref<Action::Info>&) override { ++calls; }
   // Keeps the input and hands out the one prepared answer, so a test can check by identity that
   // both objects passed through the call unchanged.
   void Execute(Action::Input* input, Ref<Action::Result>& result) override
   {
      ++calls;
      lastInput = Ref<Action::Input>(input);
      result = answer;
   }
   void TaskDone(Nurvo::DataArray<TaskTrackingInfo>*) override { ++calls; }
   Nurvo::String GetName() override { return "copy"; }
   void GetInputType(Ref<Nurvo::Array<Nurvo::TypeName>>&) override { ++calls; }
   bool Undo(UndoableAction::UndoInput*) override
   {
      ++calls;
      return true;
   }
   // Returns the flag a test sets and leaves the counter alone, as GetName does.
   bool IsIdempotent() override { return idempotent; }

   Ref<Nurvo::MoRef> ref;
   Ref<Action::Input> lastInput;
   Ref<Action::Result> answer = MakeRef<Action::Result>();
   bool idempotent = false;
   int calls = 0;
};

// A served handler that counts both operations. PostExecute also keeps the name and the result it
// was given, so a test can see which arguments reached it.
class ServedHandler : public ActionHandler, public Brakvel::ObjectImpl {
public:
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   void PreExecute(const Nurvo::String&, Action::Info*, Action::Input*) override { ++calls; }
   void PostExecute(const Nurvo::String& name, Action::Info*, Action::Input*, Action::Result* result) override
   {
      ++calls;
      lastName = name;
      lastResult = Ref<Action::Result>(result);
   }

   Ref<Nurvo::MoRef> ref;
   std::string lastName;
   Ref<Action::Result> lastResult;
   int calls = 0;
};

// A served workflow whose four task operations all hand back the same preset reference. A test
// must set task before calling them, or it gets null back.
class ServedWorkflow : public Workflow, public Brakvel::ObjectImpl {
public:
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   void Execute(const Nurvo::String&, Action::Input*, Ref<Nurvo::MoRef>& result) override { result = task; }
   void Abort(Nurvo::MethodFault*, Ref<Nurvo::MoRef>& result) override { result = task; }
   void Commit(Ref<Nurvo::MoRef>& result) override { result = task; }
   void Destroy(Ref<Nurvo::MoRef>& result) override { result = task; }
   void KeepAlive() override { ++keepAlives; }

   Ref<Nurvo::MoRef> ref;
   Ref<Nurvo::MoRef> task;
   int keepAlives = 0;
};

TEST(ZynVmprovDispatchTest, MemberlessTypesAnswerNullForAnyObject)
{
   Nurvo::InitializeStaticTypes();
   // The handler is neither a TrackTasks nor a CheckPermission. A dispatcher that cast its target
   // before looking at the index would fail on it.
   auto unrelated = MakeRef<ServedHandler>();
   for (Nurvo::ManagedObjectType* type : {Nurvo::GetMoType<TrackTasks>(), Nurvo::GetMoType<CheckPermission>()}) {
      for (int index : {0, 1, 99}) {
         Brakvel::RefVector args(1);
         // The result starts out filled, so the null expected below proves that dispatch cleared
         // it and did not merely leave it untouched.
         Ref<Nurvo::Any> result = MakeRef<Action::Result>();
         EXPECT_NO_THROW(type->GetManagedTypeInfo()->dispatch(unrelated.GetPtr(), index, args, result));
         EXPECT_EQ(result, nullptr) << type->GetName() << " " << index;
      }
   }
   EXPECT_EQ(unrelated->calls, 0);
}

TEST(ZynVmprovDispatchTest, UndoableActionAnswersTheSharedBooleans)
{
   Nurvo::InitializeStaticTypes();
   // Dispatch indexes count only the type's own members: 0 is undo, 1 is isIdempotent and 2 is
   // already past the end. They differ from the lookup indexes, where idempotent is 2 because the
   // inherited properties come first.
   Nurvo::DispatchMethod dispatch = Nurvo::GetMoType<UndoableAction>()->GetManagedTypeInfo()->dispatch;
   auto served = MakeRef<ServedAction>();
   Brakvel::RefVector none;
   Ref<Nurvo::Any> result;
   dispatch(served.GetPtr(), 1, none, result);
   // The pointers are compared, not the values: dispatch must answer with the shared box for false
   // and must not make a new one.
   EXPECT_EQ(result.GetPtr(), Nurvo::Primitive<bool>::Factory::sFalse);
   served->idempotent = true;
   dispatch(served.GetPtr(), 1, none, result);
   EXPECT_EQ(result.GetPtr(), Nurvo::Primitive<bool>::Factory::sTrue);
   // The result still holds the box for true from the previous call, so null here shows that an
   // index past the end resets it.
   dispatch(served.GetPtr(), 2, none, result);
   EXPECT_EQ(result, nullptr);

   // undo (0) boxes its boolean the same way.
   Brakvel::RefVector args(1);
   args[0] = MakeRef<UndoableAction::UndoInput>();
   dispatch(served.GetPtr(), 0, args, result);
   EXPECT_EQ(result.GetPtr(), Nurvo::Primitive<bool>::Factory::sTrue);
   // Only undo raised the counter. The two isIdempotent calls do not count, and index 2 reached no
   // operation of the object.
   EXPECT_EQ(served->calls, 1);
}

TEST(ZynVmprovDispatchTest, ActionHandlerChecksAllFourArguments)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DispatchMethod dispatch = Nurvo::GetMoType<ActionHandler>()->GetManagedTypeInfo()->dispatch;
   auto served = MakeRef<ServedHandler>();
   // The slots follow the parameters of postExecute, which is index 1: name, info, input and
   // result. The call returns nothing, so the result reference ends up null.
   Brakvel::RefVector args(4);
   args[0] = Nurvo::Primitive<std::string>::Factory::Create("CopyVmFiles");
   args[1] = MakeRef<Action::Info>();
   args[2] = MakeRef<Action::Input>();
   auto answer = MakeRef<Action::Result>();
   args[3] = answer;
   Ref<Nurvo::Any> result;
   dispatch(served.GetPtr(), 1, args, result);
   EXPECT_EQ(served->calls, 1);
   EXPECT_EQ(served->lastName, "CopyVmFiles");
   EXPECT_EQ(served->lastResult, answer);
   EXPECT_EQ(result, nullptr);

   // A fourth argument of another class is refused before the call.
   args[3] = MakeRef<Action::Input>();
   // Input and Result are separate classes, so the check of the last slot fails. The unchanged
   // counter shows that the operation did not run with the three good arguments either.
   EXPECT_THROW(dispatch(served.GetPtr(), 1, args, result), Brakvel::TypeMismatchException);
   EXPECT_EQ(served->calls, 1);
}

// Gives each stub test its own loopback adapter, which passes stub calls to the registered objects
// and records them. A test can therefore compare the recorded calls from index 0.
class ZynVmprovStubTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Nurvo::InitializeStaticTypes();
      adapter = MakeRef<Nurvo::LoopbackAdapter>();
   }

   // Registers the object under a new reference and makes a stub for that reference through the
   // given type. The fixture keeps the stub in stubs, so the raw pointer returned stays valid
   // until the test ends. It is null if the type made a stub of another class, which callers check
   // first.
   template <typename StubClass>
   StubClass* Serve(Nurvo::ManagedObjectType* type, const char* id, Nurvo::ManagedObject* object)
   {
      Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, id);
      adapter->Register(ref.GetPtr(), object);
      stubs.push_back(type->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr));
      return dynamic_cast<StubClass*>(stubs.back().GetPtr());
   }

   Ref<Nurvo::LoopbackAdapter> adapter;
   std::vector<Ref<Nurvo::Stub>> stubs;
};

TEST_F(ZynVmprovStubTest, InheritedCallsPassTheDeclaringTypesMethodObject)
{
   // One object serves both references although it is neither a CopyVmFiles nor a TrackTasks. That
   // is enough because the operations called here are declared by Action and UndoableAction, which
   // it does implement.
   auto served = MakeRef<ServedAction>();
   auto* copy = Serve<CopyVmFilesStub>(Nurvo::GetMoType<CopyVmFiles>(), "copy-1", served.GetPtr());
   auto* track = Serve<TrackTasksStub>(Nurvo::GetMoType<TrackTasks>(), "track-1", served.GetPtr());
   ASSERT_NE(copy, nullptr);
   ASSERT_NE(track, nullptr);

   auto input = MakeRef<Action::Input>();
   for (Action* action : {static_cast<Action*>(copy), static_cast<Action*>(track)}) {
      Ref<Action::Result> result;
      action->Execute(input.GetPtr(), result);
      EXPECT_EQ(result, served->answer);
      EXPECT_EQ(served->lastInput, input);
   }
   EXPECT_TRUE(copy->Undo(MakeRef<UndoableAction::UndoInput>().GetPtr()));

   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 3u);
   for (int i = 0; i < 2; ++i) {
      // Both stubs must send Action's own method object, slot 1 for execute, and not one belonging
      // to CopyVmFiles or TrackTasks.
      EXPECT_EQ(calls[i].method, gZynVmprovActionMethodObjects[1]);
      EXPECT_STREQ(calls[i].method->GetWsdlName(), "ActionExecute");
      EXPECT_EQ(calls[i].method->GetDeclaringType(), Nurvo::GetMoType<Action>());
   }
   EXPECT_EQ(calls[2].method, gZynVmprovUndoableActionMethodObjects[0]);
   EXPECT_STREQ(calls[2].method->GetWsdlName(), "Undo");
}

TEST_F(ZynVmprovStubTest, WorkflowTasksReturnTheTaskReference)
{
   auto served = MakeRef<ServedWorkflow>();
   served->task = Nurvo::MakeMoRef(Nurvo::GetManagedObjectRootType(), "task-9");
   auto* workflow = Serve<WorkflowStub>(Nurvo::GetMoType<Workflow>(), "workflow-1", served.GetPtr());
   ASSERT_NE(workflow, nullptr);

   Ref<Nurvo::MoRef> task;
   workflow->Commit(task);
   EXPECT_EQ(task, served->task) << "declared void, yet the task is handed back";
   // Cleared so that the next check cannot pass on the reference left by Commit.
   task = nullptr;
   workflow->Execute("CopyVmFiles", nullptr, task);
   EXPECT_EQ(task, served->task);
   workflow->KeepAlive();
   EXPECT_EQ(served->keepAlives, 1);

   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 3u);
   EXPECT_EQ(calls[0].method, gZynVmprovWorkflowMethodObjects[2]);
   // Only the name and the input travel as arguments. The task reference is the return value and
   // takes no slot.
   ASSERT_EQ(calls[1].args.size(), 2u);
   EXPECT_EQ(calls[1].args[1], nullptr) << "a null input goes out as a null slot";
   EXPECT_TRUE(calls[2].args.empty());
   // The WSDL name spells Keepalive with a small a, unlike the method id, which ends in keepAlive.
   EXPECT_STREQ(calls[2].method->GetWsdlName(), "WorkflowKeepalive");
}

TEST(ZynVmprovClassesTest, EmptyOutputAccessorsDoNothing)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* type = Nurvo::GetDoType<Action::Output>();
   const Nurvo::DataTypeInfo* record = type->GetDataTypeInfo();
   auto a = MakeRef<Action::Output>();
   auto b = MakeRef<Action::Output>();
   // Output has no properties, so all three indexes lie outside its table. For such an index peek
   // gives null, isset answers true and unset changes nothing.
   for (int index : {0, 1, -1}) {
      EXPECT_EQ(record->peek(a.GetPtr(), index), nullptr);
      EXPECT_TRUE(record->isset(a.GetPtr(), index));
      record->unset(a.GetPtr(), index);
   }
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false));
   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b.GetPtr(), "out", diff);
   EXPECT_TRUE(diff.IsEmpty());
}

TEST(ZynVmprovClassesTest, TaskResultTakesAnyBoxedValue)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* type = Nurvo::GetDoType<TaskTrackingInfo>();
   // One value of each kind: a boxed number, a data object and a managed object reference. Reading
   // back must return the very object that was stored.
   const Ref<Nurvo::Any> values[] = {
      Nurvo::Primitive<int32_t>::Factory::Create(42),
      MakeRef<VmLocation>(),
      Nurvo::MakeMoRef(Nurvo::GetMoType<Workflow>(), "workflow-3"),
   };
   for (const Ref<Nurvo::Any>& v : values) {
      auto info = MakeRef<TaskTrackingInfo>();
      type->SetProperty(info.GetPtr(), "result", v.GetPtr());
      Ref<Nurvo::Any> back;
      type->GetProperty(info.GetPtr(), "result", &back);
      EXPECT_EQ(back, v);
      EXPECT_TRUE(type->IsPropertySet(info.GetPtr(), "result"));
      type->UnsetProperty(info.GetPtr(), "result");
      EXPECT_FALSE(type->IsPropertySet(info.GetPtr(), "result"));
      EXPECT_EQ(info->GetResult(), nullptr);
   }
}

TEST(ZynVmprovClassesTest, RequiredArraysUnsetToAFreshEmptyArray)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* type = Nurvo::GetDoType<VmLocation>();
   auto location = MakeRef<VmLocation>();
   location->GetDatastore()->Append(MakeRef<DatastoreState>());
   EXPECT_TRUE(type->IsPropertySet(location.GetPtr(), "datastore"));
   // Kept only to compare addresses after the unset; it is not dereferenced again.
   Nurvo::DataArray<DatastoreState>* before = location->GetDatastore();
   type->UnsetProperty(location.GetPtr(), "datastore");
   // An array property counts as set when it has elements, so the empty replacement reads as unset
   // while the getter still returns a usable array.
   EXPECT_FALSE(type->IsPropertySet(location.GetPtr(), "datastore"));
   EXPECT_NE(location->GetDatastore(), before);
   EXPECT_EQ(location->GetDatastore()->size(), 0u);
}

TEST(ZynVmprovClassesTest, CopiesAreDeepAcrossTreesAndLibraries)
{
   Nurvo::InitializeStaticTypes();
   // A snapshot tree of three levels.
   auto root = MakeRef<SnapshotState>();
   root->SetName("root");
   auto child = MakeRef<SnapshotState>();
   child->SetName("child");
   auto grandchild = MakeRef<SnapshotState>();
   grandchild->SetName("grandchild");
   child->GetChildSnapshot()->Append(grandchild);
   root->GetChildSnapshot()->Append(child);
   Ref<SnapshotState> copy(static_cast<SnapshotState*>(root->_Clone()));
   EXPECT_TRUE(copy->_IsEqual(root.GetPtr(), false));
   // Goes down two levels in the copy, since a clone that shared its inner arrays or elements
   // would still pass the equality check above.
   SnapshotState* copiedGrandchild = copy->GetChildSnapshot()->GetAt(0)->GetChildSnapshot()->GetAt(0);
   EXPECT_NE(copiedGrandchild, grandchild.GetPtr());
   copiedGrandchild->SetName("renamed");
   EXPECT_EQ(grandchild->GetName(), "grandchild");
   Nurvo::PropertyDiffSet diff;
   // The only difference lies two levels down, in the renamed grandchild, and comparing the roots
   // must still find it.
   root->_DiffProperties(copy.GetPtr(), "snap", diff);
   EXPECT_FALSE(diff.IsEmpty());

   // The file-copy requests are copied as libqip-types objects.
   auto output = MakeRef<ComputeSpecs::CopySpecOutput>();
   auto spec = MakeRef<Qip::CopySpec>();
   spec->SetOpType("move");
   output->GetCopySpec()->Append(spec);
   Ref<ComputeSpecs::CopySpecOutput> outputCopy(static_cast<ComputeSpecs::CopySpecOutput*>(output->_Clone()));
   Qip::CopySpec* copiedSpec = outputCopy->GetCopySpec()->GetAt(0);
   EXPECT_NE(copiedSpec, spec.GetPtr());
   // The cloned element must keep its own class from the other library and not be reduced to a
   // more general data object.
   EXPECT_EQ(copiedSpec->_GetDataType(), Nurvo::GetDoType<Qip::CopySpec>());
   EXPECT_EQ(copiedSpec->GetOpType(), "move");
   EXPECT_TRUE(outputCopy->_IsEqual(output.GetPtr(), false));
}

TEST(ZynVmprovClassesTest, HostStateTakesOnlyQipConnectionSpecs)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* type = Nurvo::GetDoType<HostState>();
   auto host = MakeRef<HostState>();
   Ref<Nurvo::DataObject> cnx = Nurvo::GetDoType<Qip::CopySpec::CnxSpec>()->CreateInstance();
   type->SetProperty(host.GetPtr(), "cnxSpec", static_cast<Nurvo::Any*>(cnx.GetPtr()));
   EXPECT_EQ(host->GetCnxSpec(), cnx.GetPtr());
   auto spec = MakeRef<Qip::CopySpec>();
   EXPECT_THROW(type->SetProperty(host.GetPtr(), "cnxSpec", static_cast<Nurvo::Any*>(spec.GetPtr())),
                Brakvel::TypeMismatchException);
   // A refused value leaves the property as it was: the connection spec set before is still there.
   EXPECT_EQ(host->GetCnxSpec(), cnx.GetPtr());
   const Nurvo::PropertyInfo& row = *type->GetProperties()[type->FindProperty("cnxSpec")];
   EXPECT_EQ(row.GetType(), Nurvo::GetDoType<Qip::CopySpec::CnxSpec>());
}

TEST(ZynVmprovClassesTest, ActionTypeTextAddsNothingToTheSize)
{
   Nurvo::InitializeStaticTypes();
   auto next = MakeRef<Action::NextAction>();
   // An identity size function adds no rounding, so any byte counted for the text would change the
   // total.
   const auto size = [](size_t n) { return n; };
   const size_t empty = next->_GetSize(size);
   // Two hundred characters are far more than a string object usually holds in place, so the text
   // needs storage of its own, and the size must still equal that of the empty object.
   next->SetActionType(std::string(200, 'x'));
   EXPECT_EQ(next->_GetSize(size), empty);
   EXPECT_EQ(next->GetActionType(), std::string(200, 'x'));
   Nurvo::TypeName text;
   Nurvo::GetDoType<Action::NextAction>()->GetProperty(next.GetPtr(), "actionType", &text);
   EXPECT_EQ(text, std::string(200, 'x'));
}

} // namespace

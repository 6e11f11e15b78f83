// Calls on the kitchen sink's managed types: the generated server dispatch
// of every kind of member, the client stubs through the loopback adapter and
// through an adapter that answers what a test sets, and the stubs of members
// of the legacy version, which stop the process.

#include "kitchensink/ks.extra/types.h"
#include "kitchensink/ks/types.h"
#include "kitchensinkTestSupport.h"
#include "nurvo/loopbackAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Brakvel::RefVector;
using Brakvel::TypeMismatchException;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::DataArray;
using Nurvo::ManagedObjectType;
using Nurvo::MoRef;
using Nurvo::Primitive;
using KitchenSink::MoType;

using InvalidArgument = Nurvo::Fault::InvalidArgument::Exception;
using Sink = Ks::Sink;

// A served object that records which members ran and what they received,
// and answers what the test sets.
template <class I>
class Served : public I, public Brakvel::ObjectImpl {
public:
   explicit Served(Ref<MoRef> ref) : _ref(std::move(ref)) {}

   Ref<MoRef> _GetRef() const override { return _ref; }
   void _Unregistered() override {}

   // The comma operator runs Note first and then yields the answer, so Ping(6) records ping and
   // returns 7. The members below that record and answer in one expression work the same way.
   int32_t Ping(int32_t value) override { return Note("ping"), value + 1; }
   Nurvo::String GetLabel() override { return Note("label"), label; }
   void GetOwner(Ref<MoRef>& result) override
   {
      Note("owner");
      result = owner;
   }
   bool IsEnabled() override { return Note("enabled"), enabled; }
   void GetItems(Ref<DataArray<Sink>>& result) override
   {
      Note("items");
      result = items;
   }
   Nurvo::String GetRetired() override { return Note("retired"), "old"; }
   void Configure(Sink* spec, const Nurvo::String& name, const Brakvel::Optional<int32_t>& limit,
                  const Brakvel::Optional<bool>& force, Sink::Color color, const Nurvo::DateTime& when,
                  Array<std::string>* tags, const Brakvel::Optional<Nurvo::DateTime>& stamp,
                  const Brakvel::Optional<std::string>& label, int64_t count, bool flag,
                  const Brakvel::Optional<Sink::Color>& shade, Ref<Sink>& result) override
   {
      Note("configure");
      // The arguments are copied into fields so that a test can look at them after the call. The
      // raw pointers are wrapped in Refs so that the objects stay alive even if the caller lets go
      // of them.
      gotSpec = Ref<Sink>(spec);
      gotName = name;
      gotLimit = limit;
      gotForce = force;
      gotColor = color;
      gotWhen = when;
      gotTags = Ref<Array<std::string>>(tags);
      gotStamp = stamp;
      gotLabel = label;
      gotCount = count;
      gotFlag = flag;
      gotShade = shade;
      result = reply;
   }
   void Deploy(Sink* spec, Ref<MoRef>& result) override
   {
      Note("deploy");
      gotSpec = Ref<Sink>(spec);
      result = task;
   }
   void Launch(Ref<MoRef>& result) override
   {
      Note("launch");
      result = task;
   }
   bool IsReady() override { return Note("isReady"), ready; }
   Nurvo::String Describe() override { return Note("describe"), "described"; }
   int64_t Total(Array<int32_t>* values) override
   {
      Note("total");
      // The elements 4 and 5 give 9. The array must not be null, because it is read at once; the
      // sum is 64 bits wide like the result, so it can pass the range of the 32-bit elements.
      int64_t sum = 0;
      for (int32_t v : values->GetItems()) {
         sum += v;
      }
      return sum;
   }
   void List(Ref<DataArray<Sink>>& result) override
   {
      Note("list");
      result = items;
   }
   void Find(const Brakvel::Optional<std::string>& name, DataArray<Sink>* specs, Ref<Sink>& result) override
   {
      Note("find");
      gotLabel = name;
      gotSpecs = Ref<DataArray<Sink>>(specs);
      result = reply;
   }
   void Refs(MoRef* target, DataArray<MoRef>* targets, Ref<MoRef>& result) override
   {
      Note("refs");
      gotTargets = Ref<DataArray<MoRef>>(targets);
      // The target goes straight back out, which lets a test check by pointer that the object was
      // not copied on the way in or out.
      result = Ref<MoRef>(target);
   }
   void Anything(Any* value, Ref<Any>& result) override
   {
      Note("anything");
      result = Ref<Any>(value);
   }
   void Notify(Ks::Level level) override
   {
      Note("notify");
      gotLevel = level;
   }
   int32_t Count() override { return Note("count"), 42; }
   void Reset() override { Note("reset"); }
   int32_t LegacyCount(const Nurvo::TypeName&, const Nurvo::MethodName&, DataArray<Any>*) override
   {
      // This legacy member records its name like the others, so an empty calls list proves that
      // the dispatch left it alone.
      return Note("legacyCount"), 1;
   }

   int Note(const char* what)
   {
      calls.push_back(what);
      return 0;
   }

   Ref<MoRef> _ref;
   std::vector<std::string> calls;
   std::string label = "served";
   Ref<MoRef> owner;
   // enabled and ready start with opposite values, so the boolean members show both the shared
   // true box and the shared false box.
   bool enabled = true;
   bool ready = false;
   Ref<DataArray<Sink>> items;
   Ref<Sink> reply;
   Ref<MoRef> task;
   Ref<Sink> gotSpec;
   std::string gotName;
   Brakvel::Optional<int32_t> gotLimit;
   Brakvel::Optional<bool> gotForce;
   Sink::Color gotColor = Sink::red;
   Nurvo::DateTime gotWhen;
   Ref<Array<std::string>> gotTags;
   Brakvel::Optional<Nurvo::DateTime> gotStamp;
   Brakvel::Optional<std::string> gotLabel;
   int64_t gotCount = 0;
   bool gotFlag = false;
   Brakvel::Optional<Sink::Color> gotShade;
   Ref<DataArray<MoRef>> gotTargets;
   Ref<DataArray<Sink>> gotSpecs;
   Ks::Level gotLevel = Ks::low;
};

// Watcher brings along the members of ks.Service, which the base template already overrides; only
// Watch is new. The inherited constructor takes the reference that the object is served under.
class Watching : public Served<Ks::Extra::Watcher> {
public:
   using Served::Served;
   bool Watch(Ks::Extra::Note* note) override
   {
      Note("watch");
      return note != nullptr;
   }
};

// The one served object of the legacy-only type.
class OldOne : public Ks::Legacy, public Brakvel::ObjectImpl {
public:
   Ref<MoRef> _GetRef() const override { return nullptr; }
   void _Unregistered() override {}
   void Old() override { ++calls; }
   Nurvo::String Older(const Nurvo::String&) override { return ++calls, "older"; }
   int calls = 0;
};

Ref<Any> AnyText(const char* text)
{
   return Primitive<std::string>::Factory::Create(text);
}

template <class T>
Ref<Any> Box(T value)
{
   // T is part of the box's class: Box(Sink::blue) makes a box of the enumeration and
   // Box<int32_t>(1) one of a plain number, and the dispatch does not take one for the other. For
   // booleans the tests use the shared true and false boxes instead.
   return Primitive<T>::Factory::Create(value);
}

// The fixture builds the chain the tests use: a ks.Service reference, the served object behind it
// and a loopback adapter that finds the object by that reference. A stub made on ref and adapter
// thus ends in served, while Dispatch goes around both and hands the object over directly.
class CallsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      base = MoType("ks.Base");
      service = MoType("ks.Service");
      ASSERT_NE(service, nullptr);
      ref = Nurvo::MakeMoRef(service, "svc-1");
      served = MakeRef<Served<Ks::Service>>(ref);
      // The task is a bare reference to the root managed type. No task object is registered for
      // it, since the tests only compare the pointer.
      served->task = Nurvo::MakeMoRef(Nurvo::GetManagedObjectRootType(), "task-7");
      served->reply = Ref<Sink>(static_cast<Sink*>(KitchenSink::Make("ks.Sink").GetPtr()));
      adapter = MakeRef<Nurvo::LoopbackAdapter>();
      adapter->Register(ref.GetPtr(), served.GetPtr());
   }

   // The generated dispatch of a type, called straight from its record.
   static void Dispatch(ManagedObjectType* type, Nurvo::ManagedObject* obj, int index, RefVector args,
                        Ref<Any>& result)
   {
      // args arrives by value, so whatever the dispatch does with the list, the case it came from
      // stays intact.
      type->GetManagedTypeInfo()->dispatch(obj, index, args, result);
   }

   Ref<Ks::Service> Stub(Nurvo::StubAdapter* through)
   {
      Ref<Nurvo::Stub> stub = service->CreateStub(ref.GetPtr(), through, nullptr);
      // The cast gives null if the stub does not implement the interface. The new Ref takes its
      // own count, so the stub lives on when the local reference goes.
      return Ref<Ks::Service>(dynamic_cast<Ks::Service*>(stub.GetPtr()));
   }

   ManagedObjectType* base = nullptr;
   ManagedObjectType* service = nullptr;
   Ref<MoRef> ref;
   Ref<Served<Ks::Service>> served;
   Ref<Nurvo::LoopbackAdapter> adapter;
};

TEST_F(CallsTest, DispatchOfEveryKindOfMember)
{
   auto sinkArray = MakeRef<DataArray<Sink>>();
   served->items = sinkArray;
   auto ints = MakeRef<Array<int32_t>>();
   ints->Append(4);
   ints->Append(5);
   Ref<Any> target = Nurvo::MakeMoRef(base, "b-9");
   struct Case {
      const char* what;
      ManagedObjectType* type;
      int index;
      RefVector args;
      const char* call;  // the member that runs, or none
      std::function<void(const Ref<Any>&)> check;
   };
   // Null is the expected result in three situations: a void method, a member that answers null
   // and an index that runs nothing. The call column tells them apart.
   auto isNull = [](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), nullptr); };
   // Indexes count the methods first and then the property getters, per type and without inherited
   // members. For ks.Service 0 to 13 are methods, 14 to 16 are getters and 17 is past the end;
   // ping, label and owner belong to ks.Base and are reached through its own dispatch with the
   // same served object. An argument list has one slot per parameter, null where an optional or an
   // object is absent, so configure needs twelve.
   const std::vector<Case> cases = {
      {"int result", base, 0, {Box<int32_t>(6)}, "ping",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<int32_t>>(r.GetPtr())->GetValue(), 7); }},
      {"string getter", base, 1, {}, "label",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(r.GetPtr())->GetValue(), "served"); }},
      {"reference getter", base, 2, {}, "owner", isNull},
      {"data-object result", service, 0,
       {nullptr, AnyText("n"), nullptr, nullptr, Box(Sink::blue), Box(Nurvo::DateTime(9, 0)), nullptr, nullptr, nullptr,
        Box<int64_t>(3), Ref<Any>(Primitive<bool>::Factory::sTrue), nullptr},
       "configure", [this](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), served->reply.GetPtr()); }},
      {"task with an int result", service, 1, {nullptr}, "deploy",
       [this](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), served->task.GetPtr()); }},
      {"task with a void result", service, 2, {}, "launch",
       [this](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), served->task.GetPtr()); }},
      {"boolean result", service, 3, {}, "isReady",
       [](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), Primitive<bool>::Factory::sFalse) << "the shared box"; }},
      {"string result", service, 4, {}, "describe",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(r.GetPtr())->GetValue(), "described"); }},
      {"long result", service, 5, {Ref<Any>(ints)}, "total",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<int64_t>>(r.GetPtr())->GetValue(), 9); }},
      {"array result", service, 6, {}, "list", [sinkArray](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), sinkArray.GetPtr()); }},
      {"optional result", service, 7, {nullptr, nullptr}, "find",
       [this](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), served->reply.GetPtr()); }},
      {"reference result", service, 8, {target, nullptr}, "refs",
       [target](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), target.GetPtr()); }},
      {"any result", service, 9, {Box<int32_t>(1)}, "anything",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<int32_t>>(r.GetPtr())->GetValue(), 1); }},
      {"void result", service, 10, {Box(Ks::HIGH_LEVEL)}, "notify", isNull},
      {"internal method", service, 11, {}, "count",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<int32_t>>(r.GetPtr())->GetValue(), 42); }},
      {"legacy method", service, 12, {}, nullptr, isNull},
      {"legacy method with arguments", service, 13, {nullptr, nullptr, nullptr}, nullptr, isNull},
      {"boolean getter", service, 14, {}, "enabled",
       [](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), Primitive<bool>::Factory::sTrue); }},
      {"array getter", service, 15, {}, "items", [sinkArray](const Ref<Any>& r) { EXPECT_EQ(r.GetPtr(), sinkArray.GetPtr()); }},
      {"legacy getter is served", service, 16, {}, "retired",
       [](const Ref<Any>& r) { EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(r.GetPtr())->GetValue(), "old"); }},
      {"past the members", service, 17, {}, nullptr, isNull},
      {"negative index", service, -1, {}, nullptr, isNull},
      {"inherited index on the child's dispatch", service, 99, {}, nullptr, isNull},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      served->calls.clear();
      // The leftover text makes sure that the dispatch writes the result itself: even when no
      // member runs, it has to clear what the caller had there.
      Ref<Any> result = AnyText("stale");
      Dispatch(c.type, served.GetPtr(), c.index, c.args, result);
      if (c.call != nullptr) {
         // The whole list is compared, so a second member running by mistake would fail too. The
         // two legacy methods name no call and must leave the list empty, while the legacy getter
         // is expected to run.
         EXPECT_EQ(served->calls, std::vector<std::string>{c.call});
      } else {
         EXPECT_TRUE(served->calls.empty());
      }
      c.check(result);
   }
   // These fields can be checked after the loop because the configure case fills them and no later
   // case writes them again. Only gotLevel comes from elsewhere, from the notify case.
   EXPECT_EQ(served->gotName, "n");
   EXPECT_FALSE(served->gotLimit.IsSet()) << "absent optionals arrive unset";
   EXPECT_FALSE(served->gotForce.IsSet());
   EXPECT_EQ(served->gotTags.GetPtr(), nullptr);
   EXPECT_EQ(served->gotColor, Sink::blue);
   EXPECT_TRUE(served->gotFlag);
   EXPECT_EQ(served->gotLevel, Ks::HIGH_LEVEL);
}

TEST_F(CallsTest, DispatchRefusesWrongObjectsAndArgumentsBeforeCalling)
{
   auto other = MakeRef<OldOne>();
   struct Case {
      const char* what;
      Nurvo::ManagedObject* obj;
      int index;
      RefVector args;
      bool mismatch;  // the type mismatch; InvalidArgument otherwise
   };
   // Indexes 3, 5, 10 and 1 are isReady, total, notify and deploy. A wrong class, of the object or
   // of an argument, gives the type mismatch; a null object, a null scalar or a wrong number of
   // arguments gives InvalidArgument. notify refuses a boxed int32_t of 1 because only a box of
   // its own enumeration fits.
   const std::vector<Case> cases = {
      {"object of another class", other.GetPtr(), 3, {}, true},
      {"no object", nullptr, 3, {}, false},
      {"argument of another class", served.GetPtr(), 5, {AnyText("x")}, true},
      {"enumeration of another class", served.GetPtr(), 10, {Box<int32_t>(1)}, true},
      {"missing required scalar", served.GetPtr(), 10, {nullptr}, false},
      {"too few arguments", served.GetPtr(), 1, {}, false},
      {"too many arguments", served.GetPtr(), 3, {AnyText("x")}, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      served->calls.clear();
      Ref<Any> result = AnyText("stale");
      if (c.mismatch) {
         EXPECT_THROW(Dispatch(service, c.obj, c.index, c.args, result), TypeMismatchException);
      } else {
         EXPECT_THROW(Dispatch(service, c.obj, c.index, c.args, result), InvalidArgument);
      }
      // The result is cleared even when the dispatch throws, so a refused call does not leave the
      // stale text behind.
      EXPECT_EQ(result.GetPtr(), nullptr);
      EXPECT_TRUE(served->calls.empty());
   }
}

TEST_F(CallsTest, TypesWithoutServedMembersDispatchNothing)
{
   // Neither a member-less type nor a type with only legacy members narrows
   // the object: any index on any object gives null.
   auto old = MakeRef<OldOne>();
   for (const char* name : {"ks.Agent", "ks.Legacy"}) {
      SCOPED_TRACE(name);
      for (int index : {-1, 0, 1, 2, 50}) {
         Ref<Any> result = AnyText("stale");
         Dispatch(MoType(name), served.GetPtr(), index, {}, result);
         EXPECT_EQ(result.GetPtr(), nullptr);
         // An object and a surplus argument that ks.Service would refuse pass here without an
         // exception: with no served member there is nothing to check them against.
         Dispatch(MoType(name), old.GetPtr(), index, {AnyText("x")}, result);
         EXPECT_EQ(result.GetPtr(), nullptr);
      }
   }
   EXPECT_EQ(old->calls, 0);
   EXPECT_TRUE(served->calls.empty());
}

TEST_F(CallsTest, StubRoundTripCarriesEveryParameterKind)
{
   Ref<Ks::Service> stub = Stub(adapter.GetPtr());
   ASSERT_NE(stub.GetPtr(), nullptr);
   auto tags = MakeRef<Array<std::string>>();
   tags->Append("t");
   Ref<Sink> result;
   // The arguments mix present and absent values: limit is 5, force is a false that is set, stamp
   // and label are left out, and count is 1 shifted by 33, which 32 bits could not carry.
   stub->Configure(nullptr, "name", 5, false, Sink::green, Nurvo::DateTime(77, 60), tags.GetPtr(), {}, {},
                   int64_t(1) << 33, true, Sink::blue, result);
   EXPECT_EQ(result.GetPtr(), served->reply.GetPtr()) << "the reply comes back";
   EXPECT_EQ(served->gotSpec.GetPtr(), nullptr) << "a null object goes out as a null slot";
   EXPECT_EQ(served->gotName, "name");
   EXPECT_EQ(served->gotLimit, Brakvel::Optional<int32_t>(5));
   // The test for being set has to come first and be fatal, because the next line reads the value.
   // An optional false must arrive as false and not as absent.
   ASSERT_TRUE(served->gotForce.IsSet());
   EXPECT_FALSE(*served->gotForce);
   EXPECT_EQ(served->gotColor, Sink::green);
   EXPECT_EQ(served->gotWhen.GetBias(), 60);
   EXPECT_EQ(served->gotTags.GetPtr(), tags.GetPtr()) << "arrays are passed, not copied";
   EXPECT_FALSE(served->gotStamp.IsSet());
   EXPECT_FALSE(served->gotLabel.IsSet());
   EXPECT_EQ(served->gotCount, int64_t(1) << 33);
   EXPECT_TRUE(served->gotFlag);
   EXPECT_EQ(served->gotShade, Brakvel::Optional<Sink::Color>(Sink::blue));

   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 1u);
   // The recorded list shows the form a call has between stub and dispatch: one slot per
   // parameter, in order, with null for what is absent. Slot 3 is force, 7 and 8 are stamp and
   // label, and 10 is flag.
   const RefVector& args = calls[0].args;
   ASSERT_EQ(args.size(), 12u);
   EXPECT_EQ(args[0].GetPtr(), nullptr);
   EXPECT_EQ(args[3].GetPtr(), Primitive<bool>::Factory::sFalse) << "an optional false is the shared false";
   EXPECT_EQ(args[7].GetPtr(), nullptr) << "an unset optional date goes out as null";
   EXPECT_EQ(args[8].GetPtr(), nullptr) << "an unset optional string goes out as null";
   EXPECT_EQ(args[10].GetPtr(), Primitive<bool>::Factory::sTrue);
   EXPECT_EQ(calls[0].method, service->GetMethodObject(0));
   EXPECT_STREQ(calls[0].method->GetWsdlName(), "ConfigureKs");
}

TEST_F(CallsTest, StubResultsByKind)
{
   Ref<Ks::Service> stub = Stub(adapter.GetPtr());
   Ref<MoRef> task;
   stub->Deploy(nullptr, task);
   EXPECT_EQ(task.GetPtr(), served->task.GetPtr()) << "a task method returns the task";
   task = nullptr;
   stub->Launch(task);
   EXPECT_EQ(task.GetPtr(), served->task.GetPtr()) << "also when its declared result is void";
   EXPECT_FALSE(stub->IsReady());
   EXPECT_EQ(stub->Describe(), "described");
   auto ints = MakeRef<Array<int32_t>>();
   ints->Append(20);
   ints->Append(22);
   EXPECT_EQ(stub->Total(ints.GetPtr()), 42);
   EXPECT_EQ(stub->Count(), 42);
   Ref<DataArray<Sink>> list;
   // items was not set in this test, so the served object answers null. For an array the stub
   // turns that into an empty one, which a caller can loop over without a null test; for a single
   // object, as in Find below, null stays null.
   stub->List(list);
   ASSERT_NE(list.GetPtr(), nullptr) << "a null array reply gives an empty array";
   EXPECT_TRUE(list->IsEmpty());
   served->reply = nullptr;
   // found starts with an object, so the null checked below has to be written by the stub.
   Ref<Sink> found = Ref<Sink>(static_cast<Sink*>(KitchenSink::Make("ks.Sink").GetPtr()));
   auto specs = MakeRef<DataArray<Sink>>();
   stub->Find("x", specs.GetPtr(), found);
   EXPECT_EQ(found.GetPtr(), nullptr) << "a null object reply gives null";
   EXPECT_EQ(served->gotSpecs.GetPtr(), specs.GetPtr()) << "an array of objects is passed, not copied";
   EXPECT_EQ(served->gotLabel, Brakvel::Optional<std::string>("x"));
   Ref<MoRef> back;
   Ref<MoRef> target = Nurvo::MakeMoRef(base, "b-3");
   stub->Refs(target.GetPtr(), nullptr, back);
   EXPECT_EQ(back.GetPtr(), target.GetPtr());
   Ref<Any> anything;
   stub->Anything(AnyText("v").GetPtr(), anything);
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(anything.GetPtr())->GetValue(), "v");
   stub->Notify(Ks::HIGH_LEVEL);
   EXPECT_EQ(served->gotLevel, Ks::HIGH_LEVEL);
   EXPECT_TRUE(stub->IsEnabled());
   EXPECT_EQ(stub->GetLabel(), "served") << "an inherited getter";
   EXPECT_EQ(stub->Ping(1), 2);

   // Inherited members go out with the declaring type's method objects;
   // getters after the methods.
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   // GetLabel and Ping were the last two calls, so they sit at the end of the record. GetLabel
   // uses index 1 of ks.Base, after the method Ping at 0, although the stub was made for
   // ks.Service.
   ASSERT_GE(calls.size(), 2u);
   EXPECT_EQ(calls[calls.size() - 2].method, base->GetMethodObject(1));
   EXPECT_EQ(calls.back().method, base->GetMethodObject(0));
   EXPECT_EQ(calls.back().method->GetDeclaringType(), base);
}

// An adapter that records the calls and answers with a reply set by the test.
class CannedAdapter : public Nurvo::StubAdapter {
public:
   void Invoke(MoRef*, Nurvo::ManagedMethod* method, RefVector& args, Ref<Any>& result, Nurvo::RequestContext*) override
   {
      // The method and the arguments are only recorded, not checked, and the reply goes back as it
      // is. That lets a test give a stub an answer of the wrong class, or none at all.
      methods.push_back(method);
      lastArgs = args;
      result = reply;
   }
   void StartInvoke(MoRef*, Nurvo::ManagedMethod* method, const RefVector& args,
                    const Nurvo::Stub::CompletionFunctor& completion, Ref<Brakvel::System::ScheduledItem>& item,
                    Nurvo::RequestContext*) override
   {
      methods.push_back(method);
      lastArgs = args;
      asyncCalls++;
      // The completion runs before this call returns, and with no exception, so a test can check
      // the outcome on its next line. The item is handed on as the caller passed it; none is made
      // here.
      completion(item.GetPtr(), nullptr, reply.GetPtr());
   }

   Ref<Any> reply;
   std::vector<Nurvo::ManagedMethod*> methods;
   RefVector lastArgs;
   int asyncCalls = 0;
};

TEST_F(CallsTest, StubsRefuseWrongAndMissingReplies)
{
   auto canned = MakeRef<CannedAdapter>();
   Ref<Ks::Service> stub = Stub(canned.GetPtr());

   // A reply of another class leaves the caller's reference as it was.
   canned->reply = AnyText("not a sink");
   Ref<Sink> kept = Ref<Sink>(static_cast<Sink*>(KitchenSink::Make("ks.Sink").GetPtr()));
   Sink* before = kept.GetPtr();
   // The reply is narrowed to the expected class before the caller's reference is touched; before
   // keeps the old address to prove it.
   EXPECT_THROW(stub->Find({}, nullptr, kept), TypeMismatchException);
   EXPECT_EQ(kept.GetPtr(), before);
   Ref<DataArray<Sink>> list;
   EXPECT_THROW(stub->List(list), TypeMismatchException);
   Ref<MoRef> task;
   EXPECT_THROW(stub->Deploy(nullptr, task), TypeMismatchException);
   EXPECT_THROW(stub->IsReady(), TypeMismatchException);

   // A missing reply where a value is due is refused, never read.
   canned->reply = nullptr;
   EXPECT_THROW(stub->IsReady(), TypeMismatchException);
   EXPECT_THROW(stub->Describe(), TypeMismatchException);
   EXPECT_THROW(stub->Count(), TypeMismatchException);
   EXPECT_THROW(stub->Total(nullptr), TypeMismatchException);
   EXPECT_THROW(stub->GetLabel(), TypeMismatchException);
   // Null is refused where a number, boolean or string must be read out of the reply. A method
   // that returns a reference, such as this task method, passes the null on to the caller.
   stub->Launch(task);
   EXPECT_EQ(task.GetPtr(), nullptr);
   canned->reply = Box<int32_t>(3);
   Ref<Any> anything;
   stub->Anything(nullptr, anything);
   EXPECT_EQ(anything.GetPtr(), canned->reply.GetPtr()) << "an any reply is kept without a test";
}

TEST_F(CallsTest, AsynchronousStubsHandTheCompletionOn)
{
   auto canned = MakeRef<CannedAdapter>();
   canned->reply = Box<int32_t>(8);
   Ref<Ks::Service> stub = Stub(canned.GetPtr());
   auto* concrete = dynamic_cast<Ks::ServiceStub*>(stub.GetPtr());
   ASSERT_NE(concrete, nullptr);
   Any* seen = nullptr;
   int completions = 0;
   Nurvo::Stub::CompletionFunctor completion = [&](Brakvel::System::ScheduledItem*, Brakvel::Exception* e, Any* r) {
      ++completions;
      EXPECT_EQ(e, nullptr);
      seen = r;
   };
   Ref<Brakvel::System::ScheduledItem> item;
   concrete->Ping(5, completion, item);
   EXPECT_EQ(seen, canned->reply.GetPtr()) << "the receiver narrows the reply itself";
   EXPECT_EQ(canned->methods.back(), base->GetMethodObject(0));
   concrete->Launch(completion, item);
   EXPECT_EQ(canned->methods.back(), service->GetMethodObject(2));
   EXPECT_TRUE(canned->lastArgs.empty());
   // An asynchronous call builds the same kind of argument list as a synchronous one: twelve slots
   // here, none for Launch above, and an optional true as the shared true box.
   concrete->Configure(nullptr, "n", {}, true, Sink::red, Nurvo::DateTime(), nullptr, {}, {}, 0, false, {},
                       completion, item);
   EXPECT_EQ(canned->lastArgs.size(), 12u);
   EXPECT_EQ(canned->lastArgs[3].GetPtr(), Primitive<bool>::Factory::sTrue);
   concrete->GetItems(completion, item);
   EXPECT_EQ(canned->methods.back(), service->GetMethodObject(15));
   EXPECT_EQ(completions, 4);
   EXPECT_EQ(canned->asyncCalls, 4);
}

TEST_F(CallsTest, InheritedStubsAcrossTypesAndModules)
{
   ManagedObjectType* watcherType = MoType("ks.extra.Watcher");
   Ref<MoRef> watcherRef = Nurvo::MakeMoRef(watcherType, "w-1");
   auto watching = MakeRef<Watching>(watcherRef);
   watching->task = served->task;
   // The adapter now serves two objects, and the watcher's reference must lead to watching and not
   // to served.
   adapter->Register(watcherRef.GetPtr(), watching.GetPtr());
   Ref<Nurvo::Stub> stub = watcherType->CreateStub(watcherRef.GetPtr(), adapter.GetPtr(), nullptr);
   auto* watcher = dynamic_cast<Ks::Extra::Watcher*>(stub.GetPtr());
   ASSERT_NE(watcher, nullptr);
   auto note = Ref<Ks::Extra::Note>(static_cast<Ks::Extra::Note*>(KitchenSink::Make("ks.extra.Note").GetPtr()));
   EXPECT_TRUE(watcher->Watch(note.GetPtr()));
   Ref<MoRef> task;
   // Deploy is declared by ks.Service, in another module. The watcher's stub offers it all the
   // same, and the call carries the method object at index 1 of ks.Service, not one of the
   // watcher's.
   watcher->Deploy(nullptr, task);
   EXPECT_EQ(task.GetPtr(), served->task.GetPtr());
   // The outer parentheses keep the macro from splitting the list at its comma.
   EXPECT_EQ(watching->calls, (std::vector<std::string>{"watch", "deploy"}));
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[0].method, watcherType->GetMethodObject(0));
   EXPECT_EQ(calls[1].method, service->GetMethodObject(1)) << "the declaring type's method object";

   // A member-less type's stub serves everything through its parent's.
   ManagedObjectType* agent = MoType("ks.Agent");
   Ref<Nurvo::Stub> agentStub = agent->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* asService = dynamic_cast<Ks::Service*>(agentStub.GetPtr());
   ASSERT_NE(asService, nullptr);
   EXPECT_EQ(asService->Describe(), "described");
   // Serving calls through the parent's members does not change the stub's own type; it stays the
   // type that created it.
   EXPECT_EQ(agentStub->_GetType(), agent);
}

// Every stub form of a member of the legacy version ends the process with
// the generated file's build-relative path and the line; nothing is sent.
TEST_F(CallsTest, LegacyStubsStopTheProcess)
{
   // In this style GoogleTest starts the test program anew for each death check and runs this test
   // in it up to the statement, instead of only forking in place, which is unreliable once there
   // are several threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   auto canned = MakeRef<CannedAdapter>();
   Ref<Ks::Service> stub = Stub(canned.GetPtr());
   auto* concrete = dynamic_cast<Ks::ServiceStub*>(stub.GetPtr());
   ManagedObjectType* legacyType = MoType("ks.Legacy");
   Ref<Nurvo::Stub> legacyStub = legacyType->CreateStub(ref.GetPtr(), canned.GetPtr(), nullptr);
   auto* legacy = dynamic_cast<Ks::LegacyStub*>(legacyStub.GetPtr());
   ASSERT_NE(legacy, nullptr);
   Ref<Brakvel::System::ScheduledItem> item;
   Nurvo::Stub::CompletionFunctor completion = [](Brakvel::System::ScheduledItem*, Brakvel::Exception*, Any*) {};
   struct Case {
      const char* what;
      std::function<void()> call;
   };
   // The lambdas capture by reference, so the stubs, the completion and the item must outlive the
   // table. Both the direct and the asynchronous form of each member are listed, since they are
   // separate overloads.
   const std::vector<Case> cases = {
      {"reset", [&] { concrete->Reset(); }},
      {"reset, asynchronous", [&] { concrete->Reset(completion, item); }},
      {"legacyCount", [&] { concrete->LegacyCount("t", "m", nullptr); }},
      {"legacyCount, asynchronous", [&] { concrete->LegacyCount("t", "m", nullptr, completion, item); }},
      {"retired getter", [&] { concrete->GetRetired(); }},
      {"retired getter, asynchronous", [&] { concrete->GetRetired(completion, item); }},
      {"old", [&] { legacy->Old(); }},
      {"old, asynchronous", [&] { legacy->Old(completion, item); }},
      {"older", [&] { legacy->Older("x"); }},
      {"older, asynchronous", [&] { legacy->Older("x", completion, item); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The pattern pins the start of the message and the path, so a build directory in front of
      // the path would fail. The line number is left open, because it moves when the generated
      // file changes.
      EXPECT_DEATH(c.call(), "^NOT_REACHED generated/types/kitchensink/ks/stub\\.cpp:[0-9]+");
   }
   EXPECT_TRUE(canned->methods.empty()) << "nothing was sent";
   // A live member of the same stub does call.
   canned->reply = Box<int32_t>(1);
   EXPECT_EQ(concrete->Count(), 1);
   EXPECT_EQ(canned->methods.size(), 1u);
}

} // namespace

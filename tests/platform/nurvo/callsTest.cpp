// Calls on managed objects of the hand-written module: method objects, the
// checked dispatch of every kind of member, and the round trip from a stub
// through the loopback adapter to a served object and back.

#include "miniModule.h"
#include "nurvo/loopbackAdapter.h"
#include "nurvo/managedObjectNotFound.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Brakvel::RefVector;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::ManagedMethod;
using Nurvo::ManagedObjectType;
using Nurvo::MoRef;
using Nurvo::Primitive;
using Mini::Spec;

using InvalidArgument = Nurvo::Fault::InvalidArgument::Exception;

// A served object of interface I (Service or Agent) that records what its
// members receive and answers what the test sets.
template <class I>
class Served : public I, public Brakvel::ObjectImpl {
public:
   // Takes over the caller's Ref by move. SetUp passes the same reference it later registers the
   // object under, so _GetRef and the adapter's table agree.
   explicit Served(Ref<MoRef> ref) : _ref(std::move(ref)) {}

   Ref<MoRef> _GetRef() const override { return _ref; }
   // A count rather than a flag, so that a test can tell one notification from two.
   // UnregisteredObjectsAreNotFound expects exactly 1 after a replacement and again 1 after an
   // explicit Unregister.
   void _Unregistered() override { ++unregistered; }

   // Like the other interface members below, this one pushes a single name into calls before it
   // answers. A test that clears calls first can therefore read "exactly one member ran, and it
   // was this one" from a size of 1 and the first entry. _GetRef and _Unregistered leave no entry.
   Nurvo::String GetLabel() override
   {
      calls.push_back("label");
      return label;
   }
   // Answers value + 1 so that a reply cannot be mistaken for the argument handed back: 41 gives
   // 42 in the dispatch test and 1 gives 2 through the stub. The argument has to stay below
   // INT32_MAX, where the signed addition would overflow.
   int32_t Ping(int32_t value) override
   {
      calls.push_back("ping");
      return value + 1;
   }
   void GetOwner(Ref<MoRef>& result) override
   {
      calls.push_back("owner");
      result = owner;
   }
   bool IsEnabled() override
   {
      calls.push_back("enabled");
      return enabled;
   }
   // Keeps what arrived in the got fields, which the next call overwrites, so a test has to check
   // them before it calls again. The two raw pointers are wrapped in a Ref to keep the objects
   // alive after the caller lets go; a null pointer stays a null Ref, which the null data object
   // cases rely on.
   void Configure(Spec* spec, const Nurvo::String& name, const Brakvel::Optional<int32_t>& limit,
                  const Brakvel::Optional<bool>& force, Spec::Color color, const Nurvo::DateTime& when,
                  Array<std::string>* tags, Ref<Spec>& result) override
   {
      calls.push_back("configure");
      gotSpec = Ref<Spec>(spec);
      gotName = name;
      gotLimit = limit;
      gotForce = force;
      gotColor = color;
      gotWhen = when;
      gotTags = Ref<Array<std::string>>(tags);
      // reply is null until a test sets it, so by default the caller's reference ends up null as
      // well.
      result = reply;
   }
   // Stores into the same gotSpec as Configure. The answer is the reference set in SetUp, not a
   // data object, because a task method hands back a reference to its task.
   void Deploy(Spec* spec, Ref<MoRef>& result) override
   {
      calls.push_back("deploy");
      gotSpec = Ref<Spec>(spec);
      result = task;
   }
   bool IsReady() override
   {
      calls.push_back("isReady");
      return ready;
   }
   // An entry "reset" would betray that the legacy method had been dispatched. The dispatch test
   // expects the record to stay empty for that member.
   void Reset() override { calls.push_back("reset"); }

   Ref<MoRef> _ref;
   std::vector<std::string> calls;
   int unregistered = 0;
   std::string label = "served";
   Ref<MoRef> owner;
   // enabled and ready start with opposite values, and StubResultsOfEveryKind swaps both, so a
   // call that reached the wrong one of the two boolean members would give the wrong answer there.
   bool enabled = false;
   bool ready = true;
   Ref<Spec> reply;
   Ref<MoRef> task;
   Ref<Spec> gotSpec;
   std::string gotName;
   Brakvel::Optional<int32_t> gotLimit;
   Brakvel::Optional<bool> gotForce;
   Spec::Color gotColor = Spec::red;
   Nurvo::DateTime gotWhen;
   Ref<Array<std::string>> gotTags;
};

// GoogleTest builds a new fixture for each test, so the call records, the counters and the
// adapter's registrations start afresh and no test depends on another's order.
class CallsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Has to come first, since the lines after it ask for type records. It runs again for each
      // test in the same process, which is fine because a repeated call keeps the existing
      // records.
      Nurvo::InitializeStaticTypes();
      serviceType = Nurvo::GetMoType<Mini::Service>();
      baseType = Nurvo::GetMoType<Mini::Base>();
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
      // null type.
      ASSERT_NE(serviceType, nullptr);
      ref = Nurvo::MakeMoRef(serviceType, "svc-1");
      served = MakeRef<Served<Mini::Service>>(ref);
      // Nothing is registered under this reference. The tests only compare it with what Deploy
      // hands back and never call through it.
      served->task = Nurvo::MakeMoRef(Nurvo::GetManagedObjectRootType(), "task-7");
      adapter = MakeRef<Nurvo::LoopbackAdapter>();
      // From here on a call through the adapter to ref, or to another reference equal to it, ends
      // in served.
      adapter->Register(ref.GetPtr(), served.GetPtr());
   }

   static Ref<Any> Str(const char* text) { return Primitive<std::string>::Factory::Create(text); }

   // The arguments of configure, all required ones given.
   RefVector ConfigureArgs(Ref<Spec> spec)
   {
      // The slots follow the parameters of Configure: 0 spec, 1 name, 2 limit, 3 force, 4 color, 5
      // when, 6 tags. Slots 2, 3 and 6 stay null, which stands for two unset optionals and no
      // array. The size must be exactly 7, or the dispatch refuses the call.
      RefVector args(7);
      args[0] = std::move(spec);
      args[1] = Str("name");
      // The enumeration is boxed under its own type. An int32_t box in this slot is refused, as
      // DispatchNarrowsArgumentsAndTheObject shows.
      args[4] = Primitive<Spec::Color>::Factory::Create(Spec::blue);
      args[5] = Primitive<Nurvo::DateTime>::Factory::Create(Nurvo::DateTime(42));
      return args;
   }

   ManagedObjectType* serviceType = nullptr;
   ManagedObjectType* baseType = nullptr;
   Ref<MoRef> ref;
   Ref<Served<Mini::Service>> served;
   Ref<Nurvo::LoopbackAdapter> adapter;
};

// Compares the generated tables with the order the dispatch uses: a type's own methods first, then
// its own properties. The tests below address members by these positions, so a change of order in
// the module shows up here first.
TEST_F(CallsTest, MethodObjectsNumberMethodsThenProperties)
{
   struct Case {
      ManagedMethod* const* slots;
      // The number of slots including the empty last one. Service has six members, so the count is
      // 7 and slot 6 must be null.
      int count;
      std::vector<const char*> names;
   };
   // Agent declares no member of its own. Its loop runs zero times and slot 0 is the empty one;
   // with that slot the table still has one element, as standard C++ has no arrays of length zero.
   const std::vector<Case> cases = {
      {gMiniBaseMethodObjects, 3, {"ping", "label"}},
      {gMiniServiceMethodObjects, 7, {"configure", "deploy", "isReady", "reset", "owner", "enabled"}},
      {gMiniAgentMethodObjects, 1, {}},
   };
   for (const Case& c : cases) {
      for (size_t i = 0; i < c.names.size(); ++i) {
         ASSERT_NE(c.slots[i], nullptr) << c.names[i];
         EXPECT_STREQ(c.slots[i]->GetName(), c.names[i]);
         // The index counts only the declaring type's own members. "owner" is 4 in the table of
         // Service, although the parent type has two members of its own.
         EXPECT_EQ(c.slots[i]->GetIndex(), static_cast<int>(i));
      }
      EXPECT_EQ(c.slots[c.count - 1], nullptr) << "the last slot stays empty";
   }
   ManagedMethod* configure = gMiniServiceMethodObjects[0];
   EXPECT_EQ(configure->GetDeclaringType(), serviceType);
   EXPECT_EQ(configure->GetFullName(), Mini::Service::METHOD_CONFIGURE);
   EXPECT_STREQ(configure->GetWsdlName(), "ConfigureMini");
   // Fatal on a mismatch, because the lines below index into the parameters.
   ASSERT_EQ(configure->GetParams().size(), 7u);
   // A required scalar is a parameter for which the dispatch refuses null. Here name is one, while
   // spec may be null and limit is optional, which matches the refusals tested in
   // DispatchRefusesBadCallsBeforeCallingAnything.
   EXPECT_TRUE(configure->GetParams()[1].IsRequiredScalar());
   EXPECT_FALSE(configure->GetParams()[0].IsRequiredScalar()) << "a data object may be null";
   EXPECT_FALSE(configure->GetParams()[2].IsRequiredScalar()) << "optional";
   EXPECT_EQ(configure->GetResult().GetType(), Nurvo::GetDoType<Spec>());
   const std::vector<Nurvo::Type*> faults = configure->GetFaults();
   ASSERT_EQ(faults.size(), 2u);
   EXPECT_EQ(faults[0], Nurvo::GetDoType<Nurvo::Fault::InvalidArgument>());

   ManagedMethod* deploy = gMiniServiceMethodObjects[1];
   EXPECT_TRUE(deploy->IsTask());
   EXPECT_EQ(deploy->Flags(), 1);
   EXPECT_TRUE(gMiniServiceMethodObjects[3]->GetResult().IsVoid());
   // Slot 3 is the legacy method. Its dispatch calls nothing and answers null, and its stubs stop
   // the process; both are tested further down.
   EXPECT_STREQ(gMiniServiceMethodObjects[3]->GetVersionName(), "mini.version.legacy");
   EXPECT_TRUE(gMiniServiceMethodObjects[5]->IsPropertyGetter());
   EXPECT_EQ(gMiniServiceMethodObjects[5]->Flags(), 0);

   // The comparison is by pointer: the lookup on the derived type yields the parent's own method
   // object, so its declaring type and index remain those of the parent.
   EXPECT_EQ(serviceType->FindMethod("ping"), gMiniBaseMethodObjects[0]) << "inherited";
   EXPECT_EQ(serviceType->FindMethod("DeployMini_Task"), deploy) << "by wire name";
   EXPECT_EQ(serviceType->FindMethod("nothing"), nullptr);
}

// Property indexes are not method slots. They count the parent's properties first, so label is 0,
// owner 1 and enabled 2, while owner is slot 4 and enabled slot 5 in the method table of Service.
TEST_F(CallsTest, PropertyLookupCountsInheritedProperties)
{
   ManagedObjectType* agentType = Nurvo::GetMoType<Mini::Agent>();
   struct Case {
      const char* name;
      int length;
      int service;
      int agent;
   };
   // The length decides how much of the text counts. "ownerX" with length 5 is read as "owner" and
   // found; "owner" with length 6 takes in the terminating zero and is not. That sixth byte still
   // belongs to the literal, so the read stays in bounds. "enable" is only a prefix and "Owner"
   // differs in case, so both give -1.
   const std::vector<Case> cases = {
      {"label", 5, 0, 0},  {"owner", 5, 1, 1},   {"enabled", 7, 2, 2}, {"enable", 6, -1, -1},
      {"Owner", 5, -1, -1}, {"ownerX", 5, 1, 1}, {"owner", 6, -1, -1},
   };
   // With no lookup function in its own record, whatever Agent answers below must come from its
   // parents.
   ASSERT_EQ(agentType->GetManagedTypeInfo()->lookupPropertyIndex, nullptr) << "no own properties";
   for (const Case& c : cases) {
      EXPECT_EQ(serviceType->LookupPropertyIndex(c.name, c.length), c.service) << c.name << "/" << c.length;
      EXPECT_EQ(agentType->LookupPropertyIndex(c.name, c.length), c.agent) << c.name << "/" << c.length;
   }
   // The search goes up to the parents only: the base type does not know a property that the
   // derived type adds.
   EXPECT_EQ(baseType->LookupPropertyIndex("owner", 5), -1);
}

// Every kind of member, called through the loopback adapter with its
// method object: the adapter finds the served object and its type's
// dispatch hands the call to the declaring type's.
TEST_F(CallsTest, DispatchServesEveryKindOfMember)
{
   // Set to objects the test holds, so that the results below can be compared by pointer and a
   // null answer cannot pass for the right one.
   served->owner = Nurvo::MakeMoRef(baseType, "base-1");
   served->reply = MakeRef<Spec>();
   served->enabled = true;
   struct Case {
      const char* what;
      ManagedMethod* method;
      RefVector args;
      const char* called; // null: nothing
   };
   // The results are collected in this order and read back by position below, from results[0] for
   // configure to results[7] for label. A case inserted in between shifts these positions.
   std::vector<Case> cases;
   cases.push_back({"method with a result", gMiniServiceMethodObjects[0], ConfigureArgs(MakeRef<Spec>()), "configure"});
   cases.push_back({"task", gMiniServiceMethodObjects[1], RefVector{Ref<Any>(MakeRef<Spec>())}, "deploy"});
   cases.push_back({"boolean result", gMiniServiceMethodObjects[2], RefVector{}, "isReady"});
   cases.push_back({"legacy method", gMiniServiceMethodObjects[3], RefVector{}, nullptr});
   cases.push_back({"reference getter", gMiniServiceMethodObjects[4], RefVector{}, "owner"});
   cases.push_back({"boolean getter", gMiniServiceMethodObjects[5], RefVector{}, "enabled"});
   cases.push_back(
      {"inherited method", gMiniBaseMethodObjects[0], RefVector{Primitive<int32_t>::Factory::Create(41)}, "ping"});
   cases.push_back({"inherited getter", gMiniBaseMethodObjects[1], RefVector{}, "label"});

   std::vector<Ref<Any>> results;
   for (Case& c : cases) {
      served->calls.clear();
      // Starts from a value that no member returns. For the legacy method the result must come
      // back null, which shows that the call clears the reference even when no member runs.
      Ref<Any> result = Str("stale");
      adapter->Invoke(ref.GetPtr(), c.method, c.args, result, nullptr);
      if (c.called != nullptr) {
         // Fatal on a mismatch, because the next line reads the first entry.
         ASSERT_EQ(served->calls.size(), 1u) << c.what;
         EXPECT_EQ(served->calls[0], c.called) << c.what;
      } else {
         EXPECT_TRUE(served->calls.empty()) << c.what;
         EXPECT_EQ(result, nullptr) << c.what;
      }
      // The adapter logs the call even for the legacy method, where no member of the served object
      // runs.
      EXPECT_EQ(adapter->GetCalls().back().method, c.method) << c.what;
      results.push_back(result);
   }
   // Pointer equality shows that the reply arrives as the served object's own object and not as a
   // copy. The cast brings both sides to Any*, the type the result is held as.
   EXPECT_EQ(results[0].GetPtr(), static_cast<Any*>(served->reply.GetPtr()));
   EXPECT_EQ(results[1].GetPtr(), static_cast<Any*>(served->task.GetPtr())) << "a task answers its reference";
   EXPECT_EQ(results[2].GetPtr(), Primitive<bool>::Factory::sTrue) << "the shared box";
   EXPECT_EQ(results[4].GetPtr(), static_cast<Any*>(served->owner.GetPtr()));
   EXPECT_EQ(results[5].GetPtr(), Primitive<bool>::Factory::sTrue);
   // The cast is unchecked and relies on the dispatch having boxed the int32_t that Ping returns:
   // 41 went in, so 42 is due.
   EXPECT_EQ(static_cast<Primitive<int32_t>*>(results[6].GetPtr())->GetValue(), 42);
   EXPECT_EQ(static_cast<Primitive<std::string>*>(results[7].GetPtr())->GetValue(), "served");

   // By index, on the type: the same member numbering.
   served->calls.clear();
   Ref<Any> result;
   RefVector none;
   // Index 5 is enabled, the sixth of the type's own members. Inherited members are not reachable
   // by number here: ping and label have the indexes 0 and 1 on the base type.
   serviceType->Dispatch(served.GetPtr(), 5, none, result);
   EXPECT_EQ(served->calls, std::vector<std::string>{"enabled"});
   EXPECT_EQ(result.GetPtr(), Primitive<bool>::Factory::sTrue);
}

// Each refusal has to show three things: InvalidArgument is thrown, the result no longer holds its
// old value, and the served object was not touched.
TEST_F(CallsTest, DispatchRefusesBadCallsBeforeCallingAnything)
{
   struct Case {
      const char* what;
      ManagedObjectType* type;
      int index;
      RefVector args;
   };
   // Each of the three vectors starts as a complete argument list and is spoiled in one place
   // only, so the refusal can have no other cause.
   RefVector nullName = ConfigureArgs(MakeRef<Spec>());
   nullName[1] = nullptr;
   RefVector nullColor = ConfigureArgs(MakeRef<Spec>());
   nullColor[4] = nullptr;
   RefVector shortArgs = ConfigureArgs(MakeRef<Spec>());
   shortArgs.pop_back();
   std::vector<Case> cases;
   // The members of Service are numbered 0 to 5, so 6 is the first index outside them and falls on
   // the empty slot of the table.
   cases.push_back({"index past the members", serviceType, 6, RefVector{}});
   cases.push_back({"negative index", serviceType, -1, RefVector{}});
   // Index 0 is refused although Agent inherits members, because a dispatch by number covers only
   // the members the type declares itself.
   cases.push_back({"a type without members", Nurvo::GetMoType<Mini::Agent>(), 0, RefVector{}});
   cases.push_back({"too few arguments", serviceType, 0, shortArgs});
   // Index 2 is isReady, which takes no arguments, so a single one is already too many.
   cases.push_back({"too many arguments", serviceType, 2, RefVector{Str("x")}});
   cases.push_back({"null required string", serviceType, 0, nullName});
   cases.push_back({"null required enumeration", serviceType, 0, nullColor});
   cases.push_back({"null required number", baseType, 0, RefVector{nullptr}});
   for (Case& c : cases) {
      served->calls.clear();
      Ref<Any> result = Str("stale");
      EXPECT_THROW(c.type->Dispatch(served.GetPtr(), c.index, c.args, result), InvalidArgument) << c.what;
      EXPECT_EQ(result, nullptr) << c.what;
      EXPECT_TRUE(served->calls.empty()) << c.what;
   }
   Ref<Any> result;
   RefVector none;
   EXPECT_THROW(serviceType->Dispatch(nullptr, 2, none, result), InvalidArgument) << "no object";
   // The served object does implement isReady. The refusal comes from the type asked: the method
   // object belongs to a derived type, not to the base type or one of its parents.
   EXPECT_THROW(baseType->Dispatch(served.GetPtr(), gMiniServiceMethodObjects[2], none, result), InvalidArgument)
      << "a method of a derived type";

   // The record's own dispatch, reached without the checks, calls nothing
   // for an index outside the members and answers null.
   result = Str("stale");
   serviceType->GetManagedTypeInfo()->dispatch(served.GetPtr(), 6, none, result);
   EXPECT_EQ(result, nullptr);
   EXPECT_TRUE(served->calls.empty());
}

// Here the number of arguments and the required values are in order, so the calls pass the checks
// of the previous test. What fails is the conversion to the parameter's class or to the interface,
// and that raises TypeMismatchException instead of InvalidArgument.
TEST_F(CallsTest, DispatchNarrowsArgumentsAndTheObject)
{
   // A null data object is passed on; a value of the wrong class is refused.
   RefVector nullSpec = ConfigureArgs(nullptr);
   Ref<Any> result;
   serviceType->Dispatch(served.GetPtr(), 0, nullSpec, result);
   EXPECT_EQ(served->gotSpec, nullptr);
   // Cleared once for both refused calls below, so the empty record at the end covers the wrong
   // spec and the wrong color together.
   served->calls.clear();
   RefVector wrongSpec = ConfigureArgs(nullptr);
   wrongSpec[0] = Str("no spec");
   EXPECT_THROW(serviceType->Dispatch(served.GetPtr(), 0, wrongSpec, result), Brakvel::TypeMismatchException);
   RefVector wrongColor = ConfigureArgs(nullptr);
   // Boxes are not converted into each other: a number in an int32_t box is refused where a
   // Spec::Color box is due.
   wrongColor[4] = Primitive<int32_t>::Factory::Create(1);
   EXPECT_THROW(serviceType->Dispatch(served.GetPtr(), 0, wrongColor, result), Brakvel::TypeMismatchException);
   EXPECT_TRUE(served->calls.empty());

   // An object that only serves the parent interface is refused by the
   // derived type's dispatch.
   class OnlyBase : public Mini::Base, public Brakvel::ObjectImpl {
   public:
      // Null will do, because the object is never registered with an adapter; the test passes it
      // to Dispatch directly.
      Ref<MoRef> _GetRef() const override { return nullptr; }
      void _Unregistered() override {}
      Nurvo::String GetLabel() override { return "base"; }
      int32_t Ping(int32_t value) override { return value; }
   };
   auto onlyBase = MakeRef<OnlyBase>();
   RefVector none;
   // Index 2 exists and takes no arguments, so only the object's class can be the reason for the
   // refusal.
   EXPECT_THROW(serviceType->Dispatch(onlyBase.GetPtr(), 2, none, result), Brakvel::TypeMismatchException);
   // The same object passes through the type it does implement, where index 1 is label.
   baseType->Dispatch(onlyBase.GetPtr(), 1, none, result);
   EXPECT_EQ(static_cast<Primitive<std::string>*>(result.GetPtr())->GetValue(), "base");
}

// Follows one call all the way: the stub boxes the arguments into slots, the adapter finds the
// served object, the dispatch unboxes them, and the reply returns along the same path into result.
TEST_F(CallsTest, StubRoundTripDeliversEqualArguments)
{
   auto context = MakeRef<Nurvo::RequestContext>();
   // operationID stays in the context for the calls below, while scratch shows that a removed key
   // reads as null.
   context->Set("operationID", Str("op-1"));
   context->Set("scratch", Str("x"));
   context->Remove("scratch");
   EXPECT_EQ(context->Get("scratch"), nullptr);
   Ref<Nurvo::Stub> stub = serviceType->CreateStub(ref.GetPtr(), adapter.GetPtr(), context.GetPtr());
   // The stub is held by its base class, so the cast has to find the Service interface in the
   // actual object. It gives null if that object does not implement the interface.
   auto* service = dynamic_cast<Mini::Service*>(stub.GetPtr());
   ASSERT_NE(service, nullptr);
   EXPECT_EQ(service->_GetType(), serviceType) << "the interface names the type, not the stub base";
   EXPECT_TRUE(MoRef::AreEqual(stub->_GetRef(), ref));

   auto sent = MakeRef<Spec>();
   sent->_name = "sent";
   // With a child in the array, the comparison of sent and gotSpec has to descend into nested
   // objects.
   sent->_children.GetOrCreate()->Append(MakeRef<Spec>());
   auto tags = MakeRef<Array<std::string>>();
   tags->Append("a");
   served->reply = MakeRef<Spec>();
   served->reply->_count = 3;

   Ref<Spec> result;
   // The values are chosen to stand apart from "not given": force is false but set, and limit is
   // 17. The 30 in the time plays no part in the later check, as DateTime(99) without it is the
   // same instant.
   service->Configure(sent.GetPtr(), "cfg", 17, false, Spec::green, Nurvo::DateTime(99, 30), tags.GetPtr(), result);
   ASSERT_EQ(served->calls, std::vector<std::string>{"configure"});
   EXPECT_TRUE(Nurvo::AreEqualAnys(served->gotSpec, sent));
   EXPECT_EQ(served->gotName, "cfg");
   // Compared as optionals, so an unset value fails the check just as a wrong number does.
   EXPECT_EQ(served->gotLimit, Brakvel::Optional<int32_t>(17));
   EXPECT_EQ(served->gotForce, Brakvel::Optional<bool>(false));
   EXPECT_EQ(served->gotColor, Spec::green);
   EXPECT_TRUE(served->gotWhen.IsSameInstant(Nurvo::DateTime(99)));
   EXPECT_TRUE(Nurvo::AreEqualAnys(served->gotTags, tags));
   EXPECT_TRUE(Nurvo::AreEqualAnys(result, served->reply));

   // Unset optionals travel as null slots; an optional false is the shared
   // false; objects travel as themselves.
   service->Configure(nullptr, "again", std::nullopt, std::nullopt, Spec::red, Nurvo::DateTime(), nullptr, result);
   EXPECT_FALSE(served->gotLimit.has_value());
   EXPECT_FALSE(served->gotForce.has_value());
   EXPECT_EQ(served->gotSpec, nullptr);
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[0].method, gMiniServiceMethodObjects[0]);
   // The slots are those of ConfigureArgs. The first call is checked at 0 and 3, the second at 2,
   // 3 and 6, where limit, force and tags were left out.
   EXPECT_EQ(calls[0].args[0].GetPtr(), static_cast<Any*>(sent.GetPtr()));
   EXPECT_EQ(calls[0].args[3].GetPtr(), Primitive<bool>::Factory::sFalse);
   // The stub passes on the context it was created with; Configure itself takes none.
   EXPECT_EQ(calls[0].context, context);
   EXPECT_TRUE(MoRef::AreEqual(calls[0].ref, ref));
   EXPECT_EQ(calls[1].args[2], nullptr);
   EXPECT_EQ(calls[1].args[3], nullptr);
   EXPECT_EQ(calls[1].args[6], nullptr);
}

TEST_F(CallsTest, StubResultsOfEveryKind)
{
   Ref<Nurvo::Stub> stub = serviceType->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* service = dynamic_cast<Mini::ServiceStub*>(stub.GetPtr());
   ASSERT_NE(service, nullptr);
   served->owner = Nurvo::MakeMoRef(baseType, "base-9");
   served->enabled = true;
   served->ready = false;

   Ref<MoRef> task;
   // The temporary Spec lives until the end of this full expression, and the call is finished by
   // then, so the raw pointer stays valid throughout. Afterwards gotSpec keeps the object alive.
   service->Deploy(MakeRef<Spec>().GetPtr(), task);
   EXPECT_EQ(task, served->task) << "a task method answers the task's reference";
   EXPECT_FALSE(service->IsReady());
   EXPECT_TRUE(service->IsEnabled());
   Ref<MoRef> owner;
   service->GetOwner(owner);
   EXPECT_EQ(owner, served->owner);
   // Inherited members go out as the declaring type's method objects.
   EXPECT_EQ(service->Ping(1), 2);
   EXPECT_EQ(service->GetLabel(), "served");
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   // The log holds deploy, isReady, enabled, owner, ping and label in this order, which puts the
   // two inherited members at 4 and 5.
   ASSERT_EQ(calls.size(), 6u);
   EXPECT_EQ(calls[4].method, gMiniBaseMethodObjects[0]);
   EXPECT_EQ(calls[5].method, gMiniBaseMethodObjects[1]);
   EXPECT_EQ(calls[5].method->GetDeclaringType(), baseType);

   // The member-less type's stub serves the inherited members.
   auto agentRef = Nurvo::MakeMoRef(Nurvo::GetMoType<Mini::Agent>(), "agent-1");
   // One adapter serves several objects side by side, told apart by their references.
   auto agent = MakeRef<Served<Mini::Agent>>(agentRef);
   adapter->Register(agentRef.GetPtr(), agent.GetPtr());
   Ref<Nurvo::Stub> agentStub = Nurvo::GetMoType<Mini::Agent>()->CreateStub(agentRef.GetPtr(), adapter.GetPtr(),
                                                                            nullptr);
   auto* agentService = dynamic_cast<Mini::Agent*>(agentStub.GetPtr());
   ASSERT_NE(agentService, nullptr);
   // IsReady is declared by Service, so the agent's stub must have inherited it. The answer is the
   // default of ready, as the test sets nothing.
   EXPECT_TRUE(agentService->IsReady());
   EXPECT_EQ(agent->calls, std::vector<std::string>{"isReady"});
}

// An adapter that answers every call with the same reply.
class ScriptedAdapter : public Nurvo::StubAdapter {
public:
   // Ignores the target and the method, so a test can answer a call with a reply whose class does
   // not suit it.
   void Invoke(MoRef*, ManagedMethod*, RefVector&, Ref<Any>& result, Nurvo::RequestContext*) override
   {
      result = reply;
   }
   // Never runs the completion and leaves the item as it was, so this adapter suits only tests
   // that call synchronously.
   void StartInvoke(MoRef*, ManagedMethod*, const RefVector&, const Nurvo::Stub::CompletionFunctor&,
                    Ref<Brakvel::System::ScheduledItem>&, Nurvo::RequestContext*) override
   {
   }
   Ref<Any> reply;
};

TEST_F(CallsTest, StubRefusesRepliesOfTheWrongClass)
{
   auto scripted = MakeRef<ScriptedAdapter>();
   Ref<Nurvo::Stub> stub = serviceType->CreateStub(ref.GetPtr(), scripted.GetPtr(), nullptr);
   auto* service = dynamic_cast<Mini::Service*>(stub.GetPtr());
   // An int32_t box is neither a Spec nor a bool, so the same reply is wrong for both Configure
   // and IsReady.
   scripted->reply = Primitive<int32_t>::Factory::Create(5);
   Ref<Spec> kept = MakeRef<Spec>();
   // Starts out filled so that the check after the exception means something: the stub has to test
   // the reply's class before it assigns to the caller's reference.
   Ref<Spec> result = kept;
   EXPECT_THROW(service->Configure(nullptr, "x", std::nullopt, std::nullopt, Spec::red, Nurvo::DateTime(), nullptr,
                                   result),
                Brakvel::TypeMismatchException);
   EXPECT_EQ(result, kept) << "the caller's reference keeps its value";
   EXPECT_THROW(service->IsReady(), Brakvel::TypeMismatchException);
   // No reply where a value is due is refused, never read.
   scripted->reply = nullptr;
   EXPECT_THROW(service->IsReady(), Brakvel::TypeMismatchException);
   // The same null reply that IsReady refuses is accepted here, because a data object may be null
   // while a bool has no such value.
   service->Configure(nullptr, "x", std::nullopt, std::nullopt, Spec::red, Nurvo::DateTime(), nullptr, result);
   EXPECT_EQ(result, nullptr) << "a null reply is a null data object";
}

TEST_F(CallsTest, AsynchronousCallsCompleteAtOnce)
{
   Ref<Nurvo::Stub> stub = serviceType->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* service = dynamic_cast<Mini::ServiceStub*>(stub.GetPtr());
   int completions = 0;
   Brakvel::System::ScheduledItem* completedItem = nullptr;
   Ref<Any> reply;
   std::string failure;
   // Captures the locals by reference, so it must not run after the test has returned. That holds
   // because the loopback adapter completes each call before the call returns.
   Nurvo::Stub::CompletionFunctor completion = [&](Brakvel::System::ScheduledItem* item, Brakvel::Exception* e,
                                                   Any* value) {
      ++completions;
      completedItem = item;
      // Held in a Ref so that the value can still be examined once the completion has returned.
      reply = Ref<Any>(value);
      // A null exception means success and leaves failure empty. Otherwise the text is copied
      // here, so the exception itself need not outlive the completion.
      failure = e != nullptr ? e->what() : "";
   };
   Ref<Brakvel::System::ScheduledItem> item;
   service->Deploy(MakeRef<Spec>().GetPtr(), completion, item);
   // Checked right after the call without any waiting, which is the point of the test.
   EXPECT_EQ(completions, 1);
   ASSERT_NE(item, nullptr);
   // The completion receives the very item that the caller gets, so a caller can match the two.
   EXPECT_EQ(completedItem, item.GetPtr());
   EXPECT_TRUE(item->IsDone());
   EXPECT_EQ(reply.GetPtr(), static_cast<Any*>(served->task.GetPtr()));
   EXPECT_TRUE(failure.empty());
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_TRUE(calls[0].async);

   // A failed call reaches the completion, not the caller.
   auto gone = Nurvo::MakeMoRef(serviceType, "svc-gone");
   // A stub can be made for a reference that nothing is served under. The missing object shows
   // only when a call is made.
   Ref<Nurvo::Stub> lost = serviceType->CreateStub(gone.GetPtr(), adapter.GetPtr(), nullptr);
   dynamic_cast<Mini::ServiceStub*>(lost.GetPtr())->Ping(1, completion, item);
   EXPECT_EQ(completions, 2);
   EXPECT_EQ(reply, nullptr);
   EXPECT_NE(failure.find("ManagedObjectNotFound"), std::string::npos) << failure;
}

TEST_F(CallsTest, UnregisteredObjectsAreNotFound)
{
   Ref<Nurvo::Stub> stub = serviceType->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* service = dynamic_cast<Mini::Service*>(stub.GetPtr());
   // Serving another object under an equal reference replaces the first.
   auto replacement = MakeRef<Served<Mini::Service>>(ref);
   // A second reference object with the same type and id. Registering under it replaces the first
   // object, so the adapter tells references apart by value and not by address.
   adapter->Register(Nurvo::MakeMoRef(serviceType, "svc-1").GetPtr(), replacement.GetPtr());
   EXPECT_EQ(served->unregistered, 1);
   EXPECT_EQ(adapter->Lookup(ref.GetPtr()).GetPtr(), static_cast<Nurvo::ManagedObject*>(replacement.GetPtr()));
   EXPECT_TRUE(adapter->Unregister(ref.GetPtr()));
   EXPECT_EQ(replacement->unregistered, 1);
   // The first Unregister removed the entry. The second finds none, and its return value says so.
   EXPECT_FALSE(adapter->Unregister(ref.GetPtr()));
   try {
      // The stub was made while an object was still served. It stays usable, and the call now
      // fails because the adapter looks the object up anew each time.
      service->IsReady();
      FAIL() << "the object is no longer served";
   } catch (const Nurvo::Fault::ManagedObjectNotFound::Exception& e) {
      EXPECT_TRUE(MoRef::AreEqual(e.GetFault()->obj, ref));
   }
   // A stub needs a reference and an adapter; a call needs a method object.
   EXPECT_THROW(serviceType->CreateStub(nullptr, adapter.GetPtr(), nullptr), InvalidArgument);
   EXPECT_THROW(serviceType->CreateStub(ref.GetPtr(), nullptr, nullptr), InvalidArgument);
   RefVector none;
   Ref<Any> result;
   // A missing method object raises SystemError, whereas a missing reference or adapter at
   // creation raises InvalidArgument.
   EXPECT_THROW(stub->_Invoke_Task(nullptr, none, result), Nurvo::Fault::SystemError::Exception);
}

TEST_F(CallsTest, LegacyStubsStopTheProcess)
{
   // In this style GoogleTest starts the test program anew for each death test and runs this one
   // test up to the statement, so SetUp runs again in the child process.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Ref<Nurvo::Stub> stub = serviceType->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* service = dynamic_cast<Mini::ServiceStub*>(stub.GetPtr());
   // The pattern is matched against the child's standard error and also demands a source position
   // in the module, so a crash for some other reason does not count.
   EXPECT_DEATH(service->Reset(), "NOT_REACHED .*miniModule\\.cpp:[0-9]+");
   Ref<Brakvel::System::ScheduledItem> item;
   // The overload with a completion stops the process in the same way. The functor is empty
   // because it is never reached.
   EXPECT_DEATH(service->Reset(Nurvo::Stub::CompletionFunctor(), item), "NOT_REACHED .*miniModule\\.cpp:[0-9]+");
   EXPECT_TRUE(adapter->GetCalls().empty()) << "nothing was sent";
}

} // namespace

// The benchmark manager: a privileged property served after the method
// (slot 1), its lookup by exact name, and a parameter whose name the stubs
// use for their own argument vector.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.bench/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::DataArray;
using Nurvo::Primitive;
using namespace ZynModules;
namespace BE = Zyn::Bench;


// Serves a benchmark manager that notes each call and hands back what a test stored in it, so that
// results can be compared by pointer. The tests first check the type's records and its property
// lookup, then call the object by dispatch index and again through a stub over a loopback adapter.
// A canned adapter finally takes the asynchronous calls, showing which method object and arguments
// a stub sends. Index 0 is the method throughout and index 1 the getter of the property.
class ServedBench : public BE::BenchmarkManager, public Recorder {
public:
   using Recorder::Recorder;
   ZYN_SERVED_OBJECT
   Nurvo::String Execute(const Nurvo::String& benchmark, DataArray<Kox::KeyValue>* args) override
   {
      Note("execute");
      gotArgs = args;
      return benchmark + " done";
   }
   void GetList(Ref<Array<std::string>>& result) override
   {
      Note("list");
      result = list;
   }
   const void* gotArgs = nullptr;
   Ref<Array<std::string>> list;
};

TEST(BenchTest, RecordsAndLookup)
{
   CheckModuleTypes("zyn.bench", {{"zyn.bench.BenchmarkManager", Nurvo::Type::MOREF, "ZynBenchBenchmarkManager", kMo,
                                   kV1, 1}});
   CheckPrivileges("zyn.bench");
   Nurvo::ManagedObjectType* type = MoType("zyn.bench.BenchmarkManager");
   CheckMethods(type, {{"execute", "ExecuteNanoBenchmark", 0, kV1, "string", 0, kV0, 2}},
                std::size(gZynBenchBenchmarkManagerMethodObjects));
   const Nurvo::ParamInfo& args = type->GetOwnMethods()[0]->GetParams()[1];
   EXPECT_STREQ(args.GetName(), "args") << "registered under its own name";
   EXPECT_EQ(args.GetFlags(), Nurvo::F_ARRAY | Nurvo::F_OPTIONAL);

   const Nurvo::PropertyInfo& list = type->GetOwnProperties()[0];
   EXPECT_STREQ(list.GetName(), "list");
   EXPECT_EQ(list.GetFlags(), Nurvo::F_ARRAY | Nurvo::F_READ_ONLY);
   EXPECT_STREQ(list.GetPrivId(), kPriv);
   // The type has one own method, at index 0, so the getter of its one property takes index 1.
   ASSERT_NE(type->GetMethodObject(1), nullptr);
   EXPECT_TRUE(type->GetMethodObject(1)->IsPropertyGetter());

   const Nurvo::ManagedTypeInfo* record = type->GetManagedTypeInfo();
   ASSERT_NE(record->lookupPropertyIndex, nullptr);
   struct Lookup {
      const char* name;
      int length;
      int index;
   };
   // The length decides how much of the name is read: "lists" with length 4 matches as "list",
   // while with length 5 it fails. Case counts, and neither a prefix nor the empty name matches.
   for (const Lookup& l : {Lookup{"list", 4, 0}, Lookup{"List", 4, -1}, Lookup{"lists", 5, -1}, Lookup{"lists", 4, 0},
                           Lookup{"lis", 3, -1}, Lookup{"", 0, -1}}) {
      EXPECT_EQ(record->lookupPropertyIndex(l.name, l.length), l.index) << l.name << "/" << l.length;
   }
}

TEST(BenchTest, DispatchAndStubs)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.bench.BenchmarkManager");
   Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, "bench-1");
   auto served = MakeRef<ServedBench>(ref);
   served->list = MakeRef<Array<std::string>>();
   served->list->Append("alloc");
   Ref<Any> result;
   Dispatch(type, served.GetPtr(), 1, {}, result);
   // Pointer equality shows that the getter's array is answered itself, not a copy of it.
   EXPECT_EQ(result.GetPtr(), served->list.GetPtr());
   auto kv = MakeRef<DataArray<Kox::KeyValue>>();
   Dispatch(type, served.GetPtr(), 0, {Str("alloc"), kv}, result);
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(result.GetPtr())->GetValue(), "alloc done");
   EXPECT_EQ(served->gotArgs, kv.GetPtr());
   // Index 2 is one past the getter. Dispatch clears the result, which still held "alloc done"
   // from the call before.
   Dispatch(type, served.GetPtr(), 2, {}, result);
   EXPECT_EQ(result.GetPtr(), nullptr);

   auto adapter = MakeRef<Nurvo::LoopbackAdapter>();
   // The object is registered under the reference for "bench-1", and the stub below must name the
   // same id to reach it.
   adapter->Register(ref.GetPtr(), served.GetPtr());
   Ref<BE::BenchmarkManagerStub> stub = StubOf<BE::BenchmarkManagerStub>("zyn.bench.BenchmarkManager", adapter.GetPtr(),
                                                                         "bench-1");
   EXPECT_EQ(stub->Execute("copy", kv.GetPtr()), "copy done");
   EXPECT_EQ(served->gotArgs, kv.GetPtr()) << "the array goes out as it is";
   Ref<Array<std::string>> list;
   stub->GetList(list);
   EXPECT_EQ(list.GetPtr(), served->list.GetPtr());
   // Taken before the next GetList, so it holds two calls: Execute first, then the getter.
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[1].method, type->GetMethodObject(1)) << "the getter's slot follows the method";

   // The stub turns a null answer into an empty array, so its callers can use the list without a
   // null check. The variable still holds the earlier array here, so IsEmpty also shows that it
   // was replaced.
   served->list = nullptr;
   stub->GetList(list);
   ASSERT_NE(list.GetPtr(), nullptr) << "no value answers an empty array";
   EXPECT_TRUE(list->IsEmpty());

   auto canned = MakeRef<CannedAdapter>();
   Ref<BE::BenchmarkManagerStub> async = StubOf<BE::BenchmarkManagerStub>("zyn.bench.BenchmarkManager", canned.GetPtr());
   int completions = 0;
   // The functor captures the counter by reference, and the count is read right after the two
   // calls without waiting. The test therefore needs the canned adapter to complete each call
   // before it returns.
   Nurvo::Stub::CompletionFunctor completion = [&](Brakvel::System::ScheduledItem*, Brakvel::Exception*, Any*) {
      ++completions;
   };
   Ref<Brakvel::System::ScheduledItem> item;
   async->GetList(completion, item);
   // The getter went out first this time, so methods[0] is index 1 and methods[1] is index 0. The
   // last arguments belong to Execute, where the null array still takes its place and makes the
   // count 2.
   async->Execute("x", nullptr, completion, item);
   EXPECT_EQ(completions, 2);
   ASSERT_EQ(canned->methods.size(), 2u);
   EXPECT_EQ(canned->methods[0], type->GetMethodObject(1));
   EXPECT_EQ(canned->methods[1], type->GetMethodObject(0));
   EXPECT_EQ(canned->lastArgs.size(), 2u);
}

} // namespace

// The method counter: the only internal methods of the library, and the
// stub of Get with its three optional arguments.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.methodCounter/types.h"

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
namespace MC = Zyn::MethodCounter;


// Checks the module's rows and its internal flags, then tests the two halves of a call separately.
// The stub half sends Get to an adapter with a preset reply and inspects the boxed arguments. The
// dispatch half calls the type's record directly on a served object and inspects what it received.
// Together they show that an unset optional travels as a null slot and arrives as unset again.
TEST(MethodCounterTest, FourInternalMethods)
{
   CheckModuleTypes("zyn.methodCounter",
                    {
                       {"zyn.methodCounter.MethodCountInfo", Type::DATA_OBJECT, "ZynMethodCounterMethodCountInfo", kDyn,
                        kUnstable, 4},
                       {"zyn.methodCounter.MethodCounter", Type::MOREF, "ZynMethodCounterMethodCounter", kMo, kUnstable, 0},
                    });
   CheckPrivileges("zyn.methodCounter");
   Nurvo::ManagedObjectType* type = MoType("zyn.methodCounter.MethodCounter");
   // The wire names carry a MethodCounter prefix that the method names lack. Flag 256 marks a
   // method as internal, and the slot count is 4 + 0 + 1 = 5.
   CheckMethods(type,
                {
                   {"Start", "MethodCounterStart", 256, kUnstable, nullptr, 0, kV0, 0},
                   {"Stop", "MethodCounterStop", 256, kUnstable, nullptr, 0, kV0, 0},
                   {"Reset", "MethodCounterReset", 256, kUnstable, nullptr, 0, kV0, 0},
                   {"Get", "MethodCounterGet", 256, kUnstable, "zyn.methodCounter.MethodCountInfo",
                    Nurvo::F_ARRAY | Nurvo::F_OPTIONAL, kUnstable, 3},
                },
                std::size(gZynMethodCounterMethodCounterMethodObjects));
   // The flag is checked through the method's accessors and again in the raw record behind it, so
   // the two cannot drift apart.
   for (const Nurvo::ManagedMethod* m : type->GetOwnMethods()) {
      EXPECT_TRUE(m->IsInternal()) << m->GetName();
      EXPECT_FALSE(m->IsTask()) << m->GetName();
      EXPECT_TRUE(m->GetRecord()->isInternal) << m->GetName();
      EXPECT_FALSE(m->GetRecord()->isTask) << m->GetName();
   }
   // The flags are compared for equality, so a property that was read-only and also optional would
   // fail.
   for (const char* name : {"userName", "methodName", "internal", "count"}) {
      EXPECT_EQ(Property("zyn.methodCounter.MethodCountInfo", name).GetFlags(), Nurvo::F_READ_ONLY) << name;
   }
}

// Notes each call and keeps the arguments of Get as they arrived, so that the dispatch test can
// tell an unset optional from one holding a value.
class ServedCounter : public MC::MethodCounter, public Recorder {
public:
   using Recorder::Recorder;
   ZYN_SERVED_OBJECT
   void Start() override { Note("Start"); }
   void Stop() override { Note("Stop"); }
   void Reset() override { Note("Reset"); }
   void Get(const Brakvel::Optional<std::string>& userNameRegex, const Brakvel::Optional<std::string>& methodNameRegex,
            const Brakvel::Optional<bool>& isInternal, Ref<DataArray<MC::MethodCountInfo>>& result) override
   {
      Note("Get");
      gotUser = userNameRegex;
      gotMethod = methodNameRegex;
      gotInternal = isInternal;
      // Returns the shared array without copying, which is what allows the pointer comparison in
      // the dispatch test.
      result = counts;
   }
   Brakvel::Optional<std::string> gotUser;
   Brakvel::Optional<std::string> gotMethod;
   Brakvel::Optional<bool> gotInternal;
   Ref<DataArray<MC::MethodCountInfo>> counts;
};

TEST(MethodCounterTest, GetSendsNullForUnsetOptionals)
{
   auto canned = MakeRef<CannedAdapter>();
   Ref<MC::MethodCounterStub> stub = StubOf<MC::MethodCounterStub>("zyn.methodCounter.MethodCounter", canned.GetPtr());
   Ref<DataArray<MC::MethodCountInfo>> counts;
   // No reply has been set on the adapter, so this call covers null in both directions: three
   // unset arguments go out as null, and the missing reply comes back as an empty array.
   stub->Get({}, {}, {}, counts);
   ASSERT_EQ(canned->lastArgs.size(), 3u);
   for (const Ref<Any>& arg : canned->lastArgs) {
      EXPECT_EQ(arg.GetPtr(), nullptr);
   }
   ASSERT_NE(counts.GetPtr(), nullptr);
   EXPECT_TRUE(counts->IsEmpty());

   // Mixes set and unset arguments. The explicit false matters most: it must go out as a boxed
   // value, since a null slot would mean that no filter was given.
   stub->Get(std::string("root"), {}, false, counts);
   ASSERT_EQ(canned->lastArgs.size(), 3u);
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(canned->lastArgs[0].GetPtr())->GetValue(), "root");
   EXPECT_EQ(canned->lastArgs[1].GetPtr(), nullptr);
   EXPECT_EQ(canned->lastArgs[2].GetPtr(), Primitive<bool>::Factory::sFalse) << "an optional false is the shared false";
   EXPECT_EQ(canned->methods.back(), MoType("zyn.methodCounter.MethodCounter")->GetMethodObject(3));
}

TEST(MethodCounterTest, DispatchOfTheInternalMethods)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.methodCounter.MethodCounter");
   // Made without a reference, because dispatch is called straight from the record and no adapter
   // has to look the object up.
   auto served = MakeRef<ServedCounter>();
   served->counts = MakeRef<DataArray<MC::MethodCountInfo>>();
   Ref<Any> result;
   // Slots 0 to 2 are the void methods; they take no arguments and must leave the result null.
   for (int index : {0, 1, 2}) {
      Dispatch(type, served.GetPtr(), index, {}, result);
      EXPECT_EQ(result.GetPtr(), nullptr);
   }
   // Slot 3 is Get. The null first slot should arrive as an unset user filter, while the other two
   // arrive as set values.
   Dispatch(type, served.GetPtr(), 3, {nullptr, Str(".*Vm"), Ref<Any>(Primitive<bool>::Factory::sTrue)}, result);
   EXPECT_EQ(result.GetPtr(), served->counts.GetPtr());
   EXPECT_FALSE(served->gotUser.IsSet());
   EXPECT_EQ(served->gotMethod, Brakvel::Optional<std::string>(".*Vm"));
   EXPECT_EQ(served->gotInternal, Brakvel::Optional<bool>(true));
   // The exact list shows that each slot reached its own method, once and in the order called.
   EXPECT_EQ(served->calls, (std::vector<std::string>{"Start", "Stop", "Reset", "Get"}));
}

} // namespace

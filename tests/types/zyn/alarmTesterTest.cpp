// The alarm-test module: three data objects and a manager of the legacy
// version, whose client stubs stop the process and whose dispatch calls
// nothing.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.alarmTester/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Type;
using namespace ZynModules;
namespace AT = Zyn::AlarmTester;


// Checks the registered records through the shared support helpers, then tries the manager from
// both sides. On the server side, the dispatch is given a recording object and must leave it alone
// for any index tried. On the client side, each stub method runs in a death test, in its blocking
// and its asynchronous form, and must end the process with a message naming the generated stub
// source.
TEST(AlarmTesterTest, FourTypesAndTheirRecords)
{
   CheckModuleTypes("zyn.alarmTester",
                    {
                       {"zyn.alarmTester.AlarmGenerationInfo", Type::DATA_OBJECT, "ZynAlarmTesterAlarmGenerationInfo", kDyn, kV1, 2},
                       {"zyn.alarmTester.AlarmMetricRuntime", Type::DATA_OBJECT, "ZynAlarmTesterAlarmMetricRuntime", kDyn, kV1, 3},
                       {"zyn.alarmTester.AlarmChangeInfo", Type::DATA_OBJECT, "ZynAlarmTesterAlarmChangeInfo", kDyn, kV1, 3},
                       {"zyn.alarmTester.AlarmTestManager", Type::MOREF, "ZynAlarmTesterAlarmTestManager", kMo, kLegacy, 0},
                    });
   CheckPrivileges("zyn.alarmTester");
   CheckMethods(MoType("zyn.alarmTester.AlarmTestManager"),
                {
                   {"injectMetricTrigger", "AlarmTestManagerInjectMetricTrigger", 0, kLegacy, nullptr, 0, kV0, 1},
                   {"injectEventTrigger", "AlarmTestManagerInjectEventTrigger", 0, kLegacy, nullptr, 0, kV0, 1},
                },
                std::size(gZynAlarmTesterAlarmTestManagerMethodObjects));
   // Flags are compared for equality. All three properties are read-only, but only time may be
   // left unset.
   EXPECT_EQ(Property("zyn.alarmTester.AlarmChangeInfo", "generationInfo").GetFlags(), Nurvo::F_READ_ONLY);
   EXPECT_EQ(Property("zyn.alarmTester.AlarmChangeInfo", "time").GetFlags(), Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY);
   EXPECT_EQ(Property("zyn.alarmTester.AlarmChangeInfo", "values").GetFlags(), Nurvo::F_ARRAY | Nurvo::F_READ_ONLY);
   // The status and alarm properties have types from the kox library, so these two lines also show
   // that references across libraries are resolved.
   EXPECT_STREQ(Property("zyn.alarmTester.AlarmMetricRuntime", "status").GetType()->GetName(), "kox.ManagedEntity.Status");
   EXPECT_STREQ(Property("zyn.alarmTester.AlarmGenerationInfo", "alarm").GetType()->GetName(), "kox.alarm.Alarm");
}

// Never called: the dispatch of a legacy manager calls nothing.
class ServedAlarmTester : public AT::AlarmTestManager, public Recorder {
public:
   ZYN_SERVED_OBJECT
   void InjectMetricTrigger(AT::AlarmChangeInfo*) override { Note("injectMetricTrigger"); }
   void InjectEventTrigger(Kox::Event::Event*) override { Note("injectEventTrigger"); }
};

TEST(AlarmTesterTest, DispatchCallsNothing)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.alarmTester.AlarmTestManager");
   auto served = MakeRef<ServedAlarmTester>();
   Ref<Any> change = DoType("zyn.alarmTester.AlarmChangeInfo")->CreateInstance();
   // The manager's two methods have indices 0 and 1; -1 and 2 lie just outside. All four must
   // behave alike.
   for (int index : {-1, 0, 1, 2}) {
      // Starts non-null, so a null afterwards shows that the dispatch cleared it.
      Ref<Any> result = Str("stale");
      Dispatch(type, served.GetPtr(), index, {change}, result);
      EXPECT_EQ(result.GetPtr(), nullptr) << index;
      // With no object and an argument of the wrong class, a dispatch that touched either would
      // fail here.
      Dispatch(type, nullptr, index, {Str("wrong")}, result);
      EXPECT_EQ(result.GetPtr(), nullptr) << index;
   }
   EXPECT_TRUE(served->calls.empty());
}

TEST(AlarmTesterTest, LegacyStubsStopTheProcess)
{
   // In this style the test binary is started again for each death test instead of continuing from
   // a bare fork, which matters when other threads may be running.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   auto canned = MakeRef<CannedAdapter>();
   Ref<AT::AlarmTestManagerStub> stub = StubOf<AT::AlarmTestManagerStub>("zyn.alarmTester.AlarmTestManager", canned.GetPtr());
   ASSERT_NE(stub.GetPtr(), nullptr);
   Ref<AT::AlarmChangeInfo> change = Make<AT::AlarmChangeInfo>("zyn.alarmTester.AlarmChangeInfo");
   Ref<Brakvel::System::ScheduledItem> item;
   Nurvo::Stub::CompletionFunctor completion = [](Brakvel::System::ScheduledItem*, Brakvel::Exception*, Any*) {};
   // The calls are wrapped in functions so that they run only inside the death test; made while
   // building the table, the first would end the whole test process.
   const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"injectMetricTrigger", [&] { stub->InjectMetricTrigger(change.GetPtr()); }},
      {"injectMetricTrigger, asynchronous", [&] { stub->InjectMetricTrigger(change.GetPtr(), completion, item); }},
      {"injectEventTrigger", [&] { stub->InjectEventTrigger(nullptr); }},
      {"injectEventTrigger, asynchronous", [&] { stub->InjectEventTrigger(nullptr, completion, item); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      // The pattern fixes the start of the message and the source path but accepts any line
      // number, so regenerating the stubs doesn't break the test.
      EXPECT_DEATH(c.second(), "^NOT_REACHED generated/types/zyn/zyn\\.alarmTester/stub\\.cpp:[0-9]+");
   }
   EXPECT_TRUE(canned->methods.empty()) << "nothing was sent";
}

} // namespace

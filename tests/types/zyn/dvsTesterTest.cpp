// The distributed-switch test module: one manager of the legacy version,
// whose client stubs stop the process and whose dispatch calls nothing.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.dvsTester/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::MoRef;
using namespace ZynModules;
namespace DT = Zyn::DvsTester;


// Checks the manager's records, then shows that neither way of calling it does any work. Dispatch
// is given a served object whose methods would leave a note, and the notes must stay empty while
// every result becomes null. The stub methods, in both synchronous and asynchronous forms, are run
// as death tests, because each ends the process with a NOT_REACHED message.
TEST(DvsTesterTest, OneLegacyManager)
{
   CheckModuleTypes("zyn.dvsTester", {{"zyn.dvsTester.DvsTestManager", Nurvo::Type::MOREF, "ZynDvsTesterDvsTestManager",
                                       kMo, kLegacy, 0}});
   CheckPrivileges("zyn.dvsTester");
   Nurvo::ManagedObjectType* type = MoType("zyn.dvsTester.DvsTestManager");
   CheckMethods(type,
                {
                   {"ForceADvsSync", "DvsTestManagerForceADvsSync", 0, kLegacy, nullptr, 0, kV0, 1},
                   {"TriggerDvsMonitor", "DvsTestManagerTriggerDvsMonitor", 0, kLegacy, nullptr, 0, kV0, 0},
                   {"VerifyDbPersistence", "DvsTestManagerVerifyDbPersistence", 0, kLegacy, "string",
                    Nurvo::F_ARRAY | Nurvo::F_OPTIONAL, kV0, 6},
                },
                std::size(gZynDvsTesterDvsTestManagerMethodObjects));
   const std::vector<Nurvo::ParamInfo>& params = type->GetOwnMethods()[2]->GetParams();
   // One entry for each parameter of VerifyDbPersistence. The loop below runs to the size of the
   // parameter list, so a parameter added there needs an entry here, or the read goes past the end
   // of this array.
   const int32_t flags[] = {0, 0, Nurvo::F_OPTIONAL, Nurvo::F_OPTIONAL, Nurvo::F_OPTIONAL,
                            Nurvo::F_ARRAY | Nurvo::F_OPTIONAL};
   for (size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i].GetFlags(), flags[i]) << params[i].GetName();
      EXPECT_STREQ(params[i].GetVersionName(), kLegacy) << params[i].GetName();
   }
}

// Each override only leaves a note. An empty call list after dispatch therefore proves that none
// of the three was reached.
class ServedDvsTester : public DT::DvsTestManager, public Recorder {
public:
   ZYN_SERVED_OBJECT
   void ForceADvsSync(MoRef*) override { Note("ForceADvsSync"); }
   void TriggerDvsMonitor() override { Note("TriggerDvsMonitor"); }
   void VerifyDbPersistence(Any*, const Nurvo::String&, MoRef*, MoRef*, const Brakvel::Optional<std::string>&,
                            Nurvo::Array<std::string>*, Ref<Nurvo::Array<std::string>>&) override
   {
      Note("VerifyDbPersistence");
   }
};

TEST(DvsTesterTest, DispatchCallsNothingAndStubsStopTheProcess)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.dvsTester.DvsTestManager");
   auto served = MakeRef<ServedDvsTester>();
   // Indexes 0 to 2 are the declared methods, -1 and 3 lie just outside. The argument list is
   // empty for all of them, though index 0 declares one parameter and index 2 six: dispatch does
   // not look at the arguments.
   for (int index : {-1, 0, 1, 2, 3}) {
      // A fresh non-null value each time shows that every index clears the result.
      Ref<Any> result = Str("stale");
      Dispatch(type, served.GetPtr(), index, {}, result);
      EXPECT_EQ(result.GetPtr(), nullptr) << index;
   }
   EXPECT_TRUE(served->calls.empty());

   // In this style the child process runs the test binary again from the start and repeats this
   // test up to the death statement, instead of continuing from a bare fork.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   auto canned = MakeRef<CannedAdapter>();
   Ref<DT::DvsTestManagerStub> stub = StubOf<DT::DvsTestManagerStub>("zyn.dvsTester.DvsTestManager", canned.GetPtr());
   ASSERT_NE(stub.GetPtr(), nullptr);
   Ref<Brakvel::System::ScheduledItem> item;
   Nurvo::Stub::CompletionFunctor completion = [](Brakvel::System::ScheduledItem*, Brakvel::Exception*, Any*) {};
   Ref<Nurvo::Array<std::string>> out;
   // The calls are wrapped in lambdas so that nothing runs while the table is built. Each one ends
   // the process and may only be started inside EXPECT_DEATH.
   const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"ForceADvsSync", [&] { stub->ForceADvsSync(nullptr); }},
      {"ForceADvsSync, asynchronous", [&] { stub->ForceADvsSync(nullptr, completion, item); }},
      {"TriggerDvsMonitor", [&] { stub->TriggerDvsMonitor(); }},
      {"TriggerDvsMonitor, asynchronous", [&] { stub->TriggerDvsMonitor(completion, item); }},
      {"VerifyDbPersistence", [&] { stub->VerifyDbPersistence(nullptr, "p", nullptr, nullptr, {}, nullptr, out); }},
      {"VerifyDbPersistence, asynchronous",
       [&] { stub->VerifyDbPersistence(nullptr, "p", nullptr, nullptr, {}, nullptr, completion, item); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      // The pattern is matched against the child's error output. It fixes the source file but
      // accepts any line number, so regenerated stubs still pass.
      EXPECT_DEATH(c.second(), "^NOT_REACHED generated/types/zyn/zyn\\.dvsTester/stub\\.cpp:[0-9]+");
   }
   EXPECT_TRUE(canned->methods.empty()) << "nothing was sent";
}

} // namespace

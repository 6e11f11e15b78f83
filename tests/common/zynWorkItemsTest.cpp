// Work items: batches that run in parallel and return only when every item
// has finished, operation ids in the items' contexts, exceptions and the
// statistics of work items.

#include "common/zynWorkItems.h"

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "brakvel/perfCounter.h"
#include "brakvel/system.h"
#include "common/zynTls.h"
#include "misc/random.h"
#include "nurvo/invokeContext.h"
#include "nurvo/managedObjectNotFound.h"
#include "logCapture.h"
#include "testEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Brakvel::Service::Logger;
using QorTest::LogCapture;

namespace {

// As every program's main does: the per-thread record comes with each
// platform thread, then the application starts.
class RuntimeEnvironment : public ::testing::Environment {
public:
   void SetUp() override
   {
      Brakvel::System::AddThreadEnlistCallbacks(&ZynTLS::CreateTLS, &ZynTLS::CleanupTLS);
      Brakvel::Service::InitApp();
      // The pool's threads start on the first submission and enlist when
      // they first run. Have every one of them enlisted now, so that none
      // starts while the process ends and the callback registry goes away.
      struct Startup {
         std::mutex mutex;
         std::condition_variable allStarted;
         int started = 0;
      };
      // Shared with the items, which may still be leaving the wait when
      // this returns.
      const auto startup = std::make_shared<Startup>();
      const int workers = Brakvel::Service::GetApp()->GetWorkerCount();
      for (int i = 0; i < workers; ++i) {
         Brakvel::Service::GetApp()->Submit([startup, workers] {
            std::unique_lock<std::mutex> lock(startup->mutex);
            if (++startup->started == workers) {
               startup->allStarted.notify_all();
            }
            startup->allStarted.wait(lock, [&] { return startup->started == workers; });
         });
      }
      std::unique_lock<std::mutex> lock(startup->mutex);
      startup->allStarted.wait(lock, [&] { return startup->started == workers; });
   }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class FakeLro : public ZynLro {
public:
   explicit FakeLro(std::string opId) : _opId(std::move(opId)), _builder(&_map) {}
   const std::string& GetOpId() const override { return _opId; }
   Brakvel::PerfCounter::LwStatsBuilder* GetStatsBuilder() override { return &_builder; }

private:
   std::string _opId;
   Brakvel::PerfCounter::AccumulatorMap _map;
   Brakvel::PerfCounter::LwStatsBuilder _builder;
};

// Sets the calling thread's long-running operation for a scope.
class LroScope {
public:
   explicit LroScope(ZynLro* lro) { ZynTLS::Get()->_myLro = lro; }
   ~LroScope() { ZynTLS::Get()->_myLro = nullptr; }
};

// What a work item saw of its contexts.
struct ItemContext {
   std::string opId;         // log context "opID"
   std::string operationId;  // invocation context "operationID"
   bool hadRecord = false;   // the thread's record existed before the item asked
   Brakvel::System::ThreadId threadId = 0;
};

ItemContext CaptureContext()
{
   ItemContext context;
   context.hadRecord = ZynTLS::_tls != nullptr;
   context.opId = Brakvel::Service::GetLogContext("opID");
   context.operationId = Nurvo::InvokeContextOnStack::GetValue("operationID").value_or("<none>");
   context.threadId = Brakvel::System::GetThreadId();
   return context;
}

// Schedules one item through `schedule` and waits for what it saw.
ItemContext RunAndCapture(const std::function<void(const Brakvel::Functor<>&)>& schedule)
{
   auto promise = std::make_shared<std::promise<ItemContext>>();
   std::future<ItemContext> future = promise->get_future();
   schedule([promise] { promise->set_value(CaptureContext()); });
   EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
   return future.get();
}

int64_t SampleCount(const std::string& key)
{
   return Brakvel::PerfCounter::GetPublishedAccumulatorMap()->Get(key).count;
}

// Waits until the published map has more than `before` samples under the key
// (an item files its sample after it has counted down, so after the caller
// may have returned). The map tells no one of a new sample: it is looked at
// every millisecond until a generous deadline.
bool WaitForSample(const std::string& key, int64_t before)
{
   const auto deadline = std::chrono::steady_clock::now() + 30s;
   while (SampleCount(key) <= before) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(1ms);
   }
   return true;
}

Brakvel::Ref<Nurvo::Fault::ManagedObjectNotFound> NotFound(const char* id)
{
   static const Nurvo::ManagedObjectType hostType("HostSystem");
   auto fault = Brakvel::MakeRef<Nurvo::Fault::ManagedObjectNotFound>();
   fault->obj = Nurvo::MakeMoRef(hostType, id);
   return fault;
}

TEST(ZynWorkItems, EmptyBatchReturnsAtOnce)
{
   // An empty batch that waited for a count-down would wait for ever: the
   // bound only has to tell that from a return, so it is wide enough for a
   // sanitizer build on a busy machine.
   const auto start = std::chrono::steady_clock::now();
   ZynUtil_SchedWorkItemsAndWait({});
   EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(ZynWorkItems, ItemsOfOneBatchRunAtTheSameTimeOnPoolThreads)
{
   // Every item waits until all items have started: they can only all get
   // there when they run at the same time.
   constexpr int kItems = 4;
   ASSERT_GE(Brakvel::Service::GetApp()->GetWorkerCount(), kItems);
   QorTest::Latch allStarted(kItems);
   std::atomic<int> sawAll{0};
   std::mutex threadsMutex;
   std::set<Brakvel::System::ThreadId> threads;
   std::vector<Brakvel::Functor<>> items;
   for (int i = 0; i < kItems; ++i) {
      items.push_back([&] {
         {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.insert(Brakvel::System::GetThreadId());
         }
         if (allStarted.ArriveAndWait(30s)) {
            ++sawAll;
         }
      });
   }
   ZynUtil_SchedWorkItemsAndWait(items);
   EXPECT_EQ(sawAll.load(), kItems);
   EXPECT_EQ(threads.size(), static_cast<size_t>(kItems));
   EXPECT_EQ(threads.count(Brakvel::System::GetThreadId()), 0u) << "items run on pool threads";
}

TEST(ZynWorkItems, EachItemsLogLinesComeOutTogetherBeforeTheCallerGoesOn)
{
   constexpr int kItems = 4;
   constexpr int kLines = 20;
   ASSERT_GE(Brakvel::Service::GetApp()->GetWorkerCount(), kItems);
   QorTest::Latch firstLinesWritten(kItems);
   std::atomic<int> timedOut{0};
   std::vector<Brakvel::Functor<>> items;
   for (int item = 0; item < kItems; ++item) {
      items.push_back([item, &firstLinesWritten, &timedOut] {
         BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), Logger::warning, "item %1 line %2", item, 0);
         // Every item has logged its first line before any logs the rest:
         // written line by line, the items' lines would interleave.
         if (!firstLinesWritten.ArriveAndWait(30s)) {
            ++timedOut;
         }
         for (int i = 1; i < kLines; ++i) {
            BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), Logger::warning, "item %1 line %2", item, i);
         }
      });
   }
   ::testing::internal::CaptureStdout();
   ZynUtil_SchedWorkItemsAndWait(items);
   BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), Logger::warning, "caller");
   Brakvel::Service::FlushLogs();
   const std::string out = ::testing::internal::GetCapturedStdout();
   ASSERT_EQ(timedOut.load(), 0);
   std::istringstream lines(out);
   std::string line;
   std::set<int> seen;
   for (int n = 0; n < kItems * kLines; ++n) {
      ASSERT_TRUE(std::getline(lines, line)) << out;
      int item = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "item %d line %d", &item, &i), 2) << line;
      if (n % kLines == 0) {
         EXPECT_TRUE(seen.insert(item).second) << "item " << item << " came out in two pieces";
      }
      EXPECT_EQ(i, n % kLines) << line;
   }
   ASSERT_TRUE(std::getline(lines, line));
   EXPECT_EQ(line, "caller");
   EXPECT_FALSE(std::getline(lines, line));
}

TEST(ZynWorkItems, BatchItemsRunUnderTheirOwnOperationIds)
{
   constexpr int kItems = 6;
   std::vector<ItemContext> seen(kItems);
   std::vector<Brakvel::Functor<>> items;
   for (int i = 0; i < kItems; ++i) {
      items.push_back([&seen, i] { seen[i] = CaptureContext(); });
   }
   ZynUtil_SchedWorkItemsAndWait(items);

   const std::regex unnamed("SWI-[0-9a-f]{1,8}");
   std::set<std::string> ids;
   for (const ItemContext& context : seen) {
      EXPECT_TRUE(std::regex_match(context.opId, unnamed)) << context.opId;
      EXPECT_EQ(context.operationId, context.opId);
      EXPECT_TRUE(context.hadRecord) << "the enlist callback made the pool thread's record";
      ids.insert(context.opId);
   }
   EXPECT_EQ(ids.size(), static_cast<size_t>(kItems)) << "every item gets an id of its own";
   EXPECT_EQ(Brakvel::Service::GetLogContext("opID"), "") << "the caller's context is untouched";
}

TEST(ZynWorkItems, OperationIdJoinsParentOperationNameAndRandomId)
{
   struct Case {
      const char* parentOpId;  // null: the scheduling thread has no operation
      const char* name;
      bool named;              // through ZynUtil_ScheduleNamedWorkItem
      const char* pattern;
   } const cases[] = {
      {nullptr, "bestMove", true, "bestMove-[0-9a-f]{1,8}"},
      {nullptr, "", false, "SWI-[0-9a-f]{1,8}"},
      {nullptr, "", true, "SWI-[0-9a-f]{1,8}"},
      {"lro-7", "bestMove", true, "lro-7-bestMove-[0-9a-f]{1,8}"},
      {"lro-7", "", false, "lro-7-SWI-[0-9a-f]{1,8}"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      FakeLro lro(c.parentOpId != nullptr ? c.parentOpId : "");
      LroScope scope(c.parentOpId != nullptr ? &lro : nullptr);
      const std::string name = c.name;
      const ItemContext context = RunAndCapture([&](const Brakvel::Functor<>& f) {
         if (c.named) {
            ZynUtil_ScheduleNamedWorkItem(name, f);
         } else {
            ZynUtil_ScheduleWorkItem(f);
         }
      });
      EXPECT_TRUE(std::regex_match(context.opId, std::regex(c.pattern))) << context.opId;
      EXPECT_EQ(context.operationId, context.opId);
   }
}

TEST(ZynWorkItems, InvokeWithoutOperationIdLeavesContextsUnset)
{
   ItemContext context;
   ZynUtil_InvokeWithOpId("", "", [&] { context = CaptureContext(); });
   EXPECT_EQ(context.opId, "");
   EXPECT_EQ(context.operationId, "<none>");

   ZynUtil_InvokeWithOpId("outer-1", "", [&] {
      ZynUtil_InvokeWithOpId("inner-2", "", [&] { context = CaptureContext(); });
      EXPECT_EQ(CaptureContext().opId, "outer-1") << "the outer id comes back";
   });
   EXPECT_EQ(context.opId, "inner-2");
   EXPECT_EQ(context.operationId, "inner-2");
   EXPECT_EQ(CaptureContext().opId, "");
}

TEST(ZynWorkItems, RandomOpIdsFollowTheMinimalStandardGenerator)
{
   // Each id is Random_Simple of the previous one: the generator stores its
   // result back as the next state.
   const std::string first = ZynUtil_GenerateRandomOpId(32);
   const std::string second = ZynUtil_GenerateRandomOpId(32);
   const std::string narrow = ZynUtil_GenerateRandomOpId(8);
   const int32_t firstValue = static_cast<int32_t>(std::stoul(first, nullptr, 16));
   const int32_t secondValue = Random_Simple(firstValue);
   EXPECT_EQ(std::stoul(second, nullptr, 16), static_cast<unsigned long>(secondValue));
   EXPECT_EQ(std::stoul(narrow, nullptr, 16), static_cast<unsigned long>(Random_Simple(secondValue) & 0xff));
   EXPECT_LE(narrow.size(), 2u);
   EXPECT_TRUE(std::regex_match(second, std::regex("[1-9a-f][0-9a-f]{0,7}"))) << "lower case, no padding";
}

TEST(ZynWorkItems, CallerIsReleasedWithTheErrorOnlyAfterEveryItemFinished)
{
   struct Case {
      const char* what;
      Brakvel::Functor<> first;
      const char* error;  // what the caller catches; "" for nothing
   } const cases[] = {
      {"no error", [] {}, ""},
      {"platform", [] { throw Brakvel::Exception("platform failure"); }, "platform failure"},
      {"standard", [] { throw std::runtime_error("standard failure"); }, "standard failure"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The other items wait behind a gate that opens only once the caller
      // has had time to return too early.
      QorTest::Event gate;
      std::atomic<int> finished{0};
      std::vector<Brakvel::Functor<>> items{c.first};
      for (int i = 0; i < 3; ++i) {
         items.push_back([&gate, &finished] {
            EXPECT_TRUE(gate.WaitFor(30s));
            ++finished;
         });
      }
      QorTest::Event returned;
      std::string message;
      int finishedAtReturn = -1;
      std::thread caller([&] {
         try {
            ZynUtil_SchedWorkItemsAndWait(items);
         } catch (const std::exception& e) {
            message = e.what();
         }
         finishedAtReturn = finished.load();
         returned.Set();
      });
      EXPECT_FALSE(returned.WaitFor(100ms)) << "the caller returned while items were still running";
      gate.Set();
      EXPECT_TRUE(returned.WaitFor(30s));
      caller.join();
      EXPECT_EQ(finishedAtReturn, 3) << "the caller is released only after every item";
      EXPECT_EQ(message, c.error);
   }
}

TEST(ZynWorkItems, FirstOfSeveralExceptionsIsRethrown)
{
   std::vector<Brakvel::Functor<>> items;
   for (int i = 0; i < 8; ++i) {
      items.push_back([i] { throw Brakvel::Exception("item " + std::to_string(i)); });
   }
   LogCapture capture;
   try {
      ZynUtil_SchedWorkItemsAndWait(items);
      ADD_FAILURE() << "no exception";
   } catch (const Brakvel::Exception& e) {
      EXPECT_TRUE(std::regex_match(std::string(e.what()), std::regex("item [0-7]"))) << e.what();
   }
   EXPECT_TRUE(capture.Texts(Logger::error).empty()) << "the errors go to the caller, not to the pool";
}

TEST(ZynWorkItems, ManagedObjectNotFoundInBatchIsLoggedAndIgnored)
{
   LogCapture capture;
   std::atomic<int> finished{0};
   ZynUtil_SchedWorkItemsAndWait({
      [] { throw Nurvo::Fault::ManagedObjectNotFound::Exception(NotFound("host-12")); },
      [&finished] { ++finished; },
   });
   EXPECT_EQ(finished.load(), 1);
   EXPECT_EQ(capture.Texts(Logger::error),
             std::vector<std::string>{"[InvokeWrapper] Workitem '': ignoring ManagedObjectNotFound for HostSystem:host-12\n"});
}

TEST(ZynWorkItems, WrapperCatchesAsItsFlagSays)
{
   // The wrapper runs on the calling thread: what it lets through reaches
   // the caller here.
   const Brakvel::Functor<> notFound = [] {
      throw Nurvo::Fault::ManagedObjectNotFound::Exception(NotFound("host-3"));
   };
   const Brakvel::Functor<> platform = [] { throw Brakvel::Exception("bad input"); };
   const Brakvel::Functor<> standard = [] { throw std::logic_error("broken"); };
   struct Case {
      const char* what;
      const Brakvel::Functor<>* functor;
      bool doNotCatch;
      bool escapes;
      const char* logged;  // null: nothing logged
   } const cases[] = {
      {"not found, flag set", &notFound, true, false,
       "[InvokeWrapper] Workitem 'scan': ignoring ManagedObjectNotFound for HostSystem:host-3\n"},
      {"not found, flag clear", &notFound, false, false,
       "[InvokeWrapper] Workitem 'scan': ignoring ManagedObjectNotFound for HostSystem:host-3\n"},
      {"platform, flag set", &platform, true, true, nullptr},
      {"platform, flag clear", &platform, false, false, "[InvokeWrapper] Workitem 'scan': ignoring exception bad input\n"},
      {"standard, flag set", &standard, true, true, nullptr},
      {"standard, flag clear", &standard, false, true, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture capture;
      bool escaped = false;
      try {
         ZynUtil_InvokeWrapper("scan-1", "scan", *c.functor, c.doNotCatch);
      } catch (...) {
         escaped = true;
      }
      EXPECT_EQ(escaped, c.escapes);
      const std::vector<std::string> expected =
         c.logged != nullptr ? std::vector<std::string>{c.logged} : std::vector<std::string>{};
      EXPECT_EQ(capture.Texts(Logger::error), expected);
   }
}

TEST(ZynWorkItems, ScheduledItemWithoutFlagLogsIgnoredException)
{
   LogCapture capture;
   ZynUtil_ScheduleWorkItem("refresh", [] { throw Brakvel::Exception("stale"); }, false);
   EXPECT_TRUE(capture.WaitForText("[InvokeWrapper] Workitem 'refresh': ignoring exception stale\n"));
}

TEST(ZynWorkItems, ItemsCountTheirTimeUnderTheirNameInActivationStats)
{
   const std::string unnamed = "ActivationStats/ScheduledWorkItem[Item=InvokeWithOpId]/TotalTime";
   const std::string named = "ActivationStats/ScheduledWorkItem[Item=bestMove]/TotalTime";
   const int64_t unnamedBefore = SampleCount(unnamed);
   ZynUtil_SchedWorkItemsAndWait({[] {}});
   EXPECT_TRUE(WaitForSample(unnamed, unnamedBefore));
   const int64_t namedBefore = SampleCount(named);
   ZynUtil_ScheduleNamedWorkItem("bestMove", [] {});
   EXPECT_TRUE(WaitForSample(named, namedBefore));
}

TEST(ZynWorkItems, ItemOfAThreadWithAnOperationCountsOnTheOperationsBuilder)
{
   FakeLro lro("lro-1");
   LroScope scope(&lro);
   ZynUtil_InvokeWithOpId("lro-1-x-1", "x", [] {});
   EXPECT_EQ(lro.GetStatsBuilder()->GetMap()->Get("ActivationStats/ScheduledWorkItem[Item=x]/TotalTime").count, 1);
}

} // namespace

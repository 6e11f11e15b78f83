// The worker pool: items run on several threads at once, enlist/delist
// callbacks bracket each pool thread, an item's exception is logged and the
// pool goes on, and the application's pool.

#include "brakvel/exception.h"
#include "brakvel/system.h"
#include "brakvel/workerPool.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Brakvel::System::GetThreadId;
using Brakvel::System::ThreadId;
using Brakvel::Service::WorkerPool;

// Every thread event seen by the test callbacks, in order.
struct ThreadEvent {
   std::string what;  // "enlist", "delist" or "item"
   ThreadId thread;
};

class EventLog {
public:
   void Add(const std::string& what)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _events.push_back({what, GetThreadId()});
   }
   size_t Size() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _events.size();
   }
   std::vector<ThreadEvent> Since(size_t start) const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return std::vector<ThreadEvent>(_events.begin() + start, _events.end());
   }

private:
   mutable std::mutex _mutex;
   std::vector<ThreadEvent> _events;
};

EventLog& Events()
{
   static EventLog* log = new EventLog();
   return *log;
}

void RegisterEventCallbacksOnce()
{
   static std::once_flag once;
   std::call_once(once, [] {
      Brakvel::System::AddThreadEnlistCallbacks([] { Events().Add("enlist"); },
                                                [] { Events().Add("delist"); });
   });
}

// Lets the caller wait until `count` parties have arrived, or time out.
class Latch {
public:
   explicit Latch(int count) : _count(count) {}
   bool ArriveAndWait(std::chrono::seconds timeout)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      if (--_count == 0) {
         _cond.notify_all();
      }
      return _cond.wait_for(lock, timeout, [this] { return _count <= 0; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _cond;
   int _count;
};

// Submits `items` work items that each wait until all of them run at once;
// answers how many saw all the others and on which threads they ran. The
// items share the state by counted pointer: an item may still be leaving a
// latch's wait when the caller returns.
template <class Submitter>
std::pair<int, std::set<ThreadId>> RunAllAtOnce(Submitter submit, int items)
{
   struct State {
      explicit State(int n) : latch(n), done(n + 1) {}
      Latch latch;
      Latch done;
      std::mutex mutex;
      int together = 0;
      std::set<ThreadId> threads;
   };
   auto state = std::make_shared<State>(items);
   for (int i = 0; i < items; ++i) {
      submit([state] {
         Events().Add("item");
         const bool all = state->latch.ArriveAndWait(std::chrono::seconds(20));
         {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->together += all ? 1 : 0;
            state->threads.insert(GetThreadId());
         }
         state->done.ArriveAndWait(std::chrono::seconds(30));
      });
   }
   state->done.ArriveAndWait(std::chrono::seconds(30));
   std::lock_guard<std::mutex> lock(state->mutex);
   return {state->together, state->threads};
}

TEST(WorkerPoolTest, ItemsRunConcurrentlyBetweenEnlistAndDelist)
{
   constexpr int kWorkers = 4;
   WorkerPool pool(kWorkers);
   // Registered after the pool was made but before its first item: applies.
   RegisterEventCallbacksOnce();
   const size_t start = Events().Size();

   const auto result = RunAllAtOnce([&pool](Brakvel::Functor<> f) { pool.Submit(std::move(f)); }, kWorkers);
   EXPECT_EQ(result.first, kWorkers) << "the items did not all run at the same time";
   EXPECT_EQ(result.second.size(), static_cast<size_t>(kWorkers));
   pool.Stop();

   // Per pool thread: one enlist first, its items, one delist last.
   std::map<ThreadId, std::vector<std::string>> perThread;
   for (const ThreadEvent& event : Events().Since(start)) {
      perThread[event.thread].push_back(event.what);
   }
   EXPECT_EQ(perThread.size(), static_cast<size_t>(kWorkers));
   for (const auto& entry : perThread) {
      const std::vector<std::string>& seq = entry.second;
      ASSERT_GE(seq.size(), 2u);
      EXPECT_EQ(seq.front(), "enlist");
      EXPECT_EQ(seq.back(), "delist");
      for (size_t i = 1; i + 1 < seq.size(); ++i) {
         EXPECT_EQ(seq[i], "item");
      }
      EXPECT_TRUE(result.second.count(entry.first)) << "thread " << entry.first << " ran no item";
   }
}

TEST(WorkerPoolTest, StopRunsQueuedItemsAndLaterSubmissionsThrow)
{
   WorkerPool pool(2);
   std::atomic<int> ran{0};
   for (int i = 0; i < 500; ++i) {
      pool.Submit([&ran] { ++ran; });
   }
   pool.Stop();
   EXPECT_EQ(ran.load(), 500);
   EXPECT_THROW(pool.Submit([] {}), Brakvel::Exception);
   pool.Stop();  // stopping twice is harmless
}

TEST(WorkerPoolTest, KnowsItsOwnThreads)
{
   WorkerPool pool(2);
   WorkerPool other(1);
   std::atomic<int> ownSeen{0};
   std::atomic<int> otherSeen{0};
   for (int i = 0; i < 20; ++i) {
      pool.Submit([&] {
         ownSeen += pool.IsPoolThread() ? 1 : 0;
         otherSeen += other.IsPoolThread() ? 1 : 0;
      });
   }
   pool.Stop();
   EXPECT_EQ(ownSeen.load(), 20);
   EXPECT_EQ(otherSeen.load(), 0);
   EXPECT_FALSE(pool.IsPoolThread()) << "the submitting thread is not one of the pool's";
}

TEST(WorkerPoolTest, AnEscapingExceptionIsLoggedAndThePoolGoesOn)
{
   QorTest::LogCapture capture;
   WorkerPool pool(1);
   std::atomic<bool> after{false};
   pool.Submit([] { throw std::runtime_error("boom"); });
   pool.Submit([] { throw Brakvel::Exception("platform fault"); });
   pool.Submit([] { throw 17; });
   pool.Submit([&after] { after = true; });
   pool.Stop();
   EXPECT_TRUE(after.load());
   const auto lines = capture.Lines();
   std::vector<std::string> texts;
   for (const auto& line : lines) {
      EXPECT_EQ(line.level, Brakvel::Service::Logger::error);
      texts.push_back(line.text);
   }
   EXPECT_EQ(texts, (std::vector<std::string>{"Work item ended by an exception: boom\n",
                                               "Work item ended by an exception: platform fault\n",
                                               "Work item ended by an unknown exception\n"}));
}

TEST(AppTest, InitAppEnlistsTheCallerAndThePoolRunsItemsInParallel)
{
   RegisterEventCallbacksOnce();
   // A fresh thread, so that the test holds however often it runs.
   const size_t start = Events().Size();
   ThreadId caller = 0;
   std::thread([&caller] {
      caller = GetThreadId();
      Brakvel::Service::InitApp();
      Brakvel::Service::InitApp();  // a second call makes no second enlistment
   }).join();
   std::vector<ThreadEvent> events = Events().Since(start);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].what, "enlist");
   EXPECT_EQ(events[0].thread, caller);

   Brakvel::Service::App* app = Brakvel::Service::GetApp();
   ASSERT_NE(app, nullptr);
   const int workers = app->GetWorkerCount();
   EXPECT_GE(workers, 4);
   const auto result = RunAllAtOnce([app](Brakvel::Functor<> f) { app->Submit(std::move(f)); }, workers);
   EXPECT_EQ(result.first, workers);
   EXPECT_EQ(result.second.size(), static_cast<size_t>(workers));
   EXPECT_FALSE(result.second.count(GetThreadId()));
   EXPECT_FALSE(app->IsPoolThread());
}

} // namespace

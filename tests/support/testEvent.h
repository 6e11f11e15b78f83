// An event for tests that wait for another thread: one thread sets it, any
// number wait for it with a generous time-out, instead of sleeping and hoping
// the other thread got there.
//
//    QorTest::Event started;
//    std::thread worker([&] { ...; started.Set(); ... });
//    ASSERT_TRUE(started.WaitFor(std::chrono::seconds(30)));
//    EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(50)));  // must not come yet
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace QorTest {

class Event {
public:
   // Sets the event and wakes every waiter; it stays set.
   void Set()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _set = true;
      _changed.notify_all();
   }

   // Waits until the event is set; false when the time-out passed first.
   bool WaitFor(std::chrono::milliseconds timeout)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, timeout, [this] { return _set; });
   }

   bool IsSet() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _set;
   }

private:
   mutable std::mutex _mutex;
   std::condition_variable _changed;
   bool _set = false;
};

// Lets threads wait until a number of parties have arrived.
class Latch {
public:
   explicit Latch(int count) : _count(count) {}

   // Counts this party in, then waits for the others; false when the
   // time-out passed first.
   bool ArriveAndWait(std::chrono::milliseconds timeout)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      if (--_count <= 0) {
         _changed.notify_all();
      }
      return _changed.wait_for(lock, timeout, [this] { return _count <= 0; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   int _count;
};

} // namespace QorTest

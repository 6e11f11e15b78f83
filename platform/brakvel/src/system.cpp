// Threads and the process: thread ids, the enlist/delist callbacks, quick
// exit, and the clocks.

#include "brakvel/system.h"

#include "brakvel/log.h"
#include "threadEnlist.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace Brakvel {
namespace System {
namespace {

// Never destroyed, like every static a pool thread may touch: pool threads
// can still be starting or finishing an item while the process exits.
std::mutex& CallbackMutex()
{
   static std::mutex* m = new std::mutex();
   return *m;
}

Internal::ThreadCallbacks& Callbacks()
{
   static Internal::ThreadCallbacks* callbacks = new Internal::ThreadCallbacks();
   return *callbacks;
}

thread_local bool tEnlisted = false;

int64_t ReadClock(clockid_t clock)
{
   timespec ts;
   clock_gettime(clock, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

ThreadId GetThreadId()
{
   // Ids count from 1 in the order threads first ask for theirs.
   static std::atomic<ThreadId> next{1};
   thread_local const ThreadId id = next.fetch_add(1, std::memory_order_relaxed);
   return id;
}

void QuickExit(int status)
{
   // Buffered output (a summary logged just before) must reach its file
   // before the process ends without running any exit handler.
   Service::FlushLogs();
   std::fflush(nullptr);
   _exit(status);
}

void AddThreadEnlistCallbacks(Functor<> enlist, Functor<> delist)
{
   std::lock_guard<std::mutex> lock(CallbackMutex());
   Callbacks().emplace_back(std::move(enlist), std::move(delist));
}

int64_t GetMonotonicTime()
{
   return ReadClock(CLOCK_MONOTONIC);
}

DateTime DateTime::Now()
{
   return DateTime(ReadClock(CLOCK_REALTIME));
}

namespace Internal {

ThreadCallbacks GetThreadCallbacks()
{
   std::lock_guard<std::mutex> lock(CallbackMutex());
   return Callbacks();
}

ThreadCallbacks EnlistCurrentThread()
{
   if (tEnlisted) {
      return ThreadCallbacks();
   }
   tEnlisted = true;
   ThreadCallbacks callbacks = GetThreadCallbacks();
   for (const auto& entry : callbacks) {
      if (entry.first) {
         entry.first();
      }
   }
   return callbacks;
}

void DelistCurrentThread(const ThreadCallbacks& callbacks)
{
   for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
      if (it->second) {
         it->second();
      }
   }
   tEnlisted = false;
}

} // namespace Internal
} // namespace System
} // namespace Brakvel

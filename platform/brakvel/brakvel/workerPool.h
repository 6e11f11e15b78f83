// A pool of worker threads that runs submitted callables, several at once.
// The application's pool is one of these; a program or a test may make its
// own.
#pragma once

#include "brakvel/object.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Brakvel {
namespace Service {

class WorkerPool {
public:
   // A pool of `workers` threads (at least 1). No thread starts before the
   // first submission, so that enlist callbacks registered until then apply.
   explicit WorkerPool(int workers);
   // Stops the pool (see Stop).
   ~WorkerPool();
   WorkerPool(const WorkerPool&) = delete;
   WorkerPool& operator=(const WorkerPool&) = delete;

   // Queues the callable to run once on a pool thread and returns at once.
   // Each pool thread runs the enlist callbacks before its first item and
   // the delist callbacks when it ends. An exception that escapes an item is
   // logged at error level and the thread goes on. Throws Brakvel::Exception
   // once the pool is stopped.
   void Submit(Functor<> work);

   // Runs the items queued so far, then ends and joins the threads.
   void Stop();

   int GetWorkerCount() const { return _workers; }
   // Whether the calling thread is one of this pool's threads.
   bool IsPoolThread() const;

private:
   void Run();

   const int _workers;
   std::mutex _mutex;
   std::condition_variable _wake;
   std::deque<Functor<>> _queue;
   std::vector<std::thread> _threads;
   bool _started = false;
   bool _stopping = false;
};

} // namespace Service
} // namespace Brakvel

// The worker pool and the application that owns the process's pool.

#include "brakvel/workerPool.h"

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "brakvel/system.h"
#include "threadEnlist.h"

#include <algorithm>
#include <exception>

namespace Brakvel {
namespace Service {
namespace {

// The pool whose thread this is; null on every other thread.
thread_local const WorkerPool* tPool = nullptr;

} // namespace

WorkerPool::WorkerPool(int workers) : _workers(std::max(1, workers)) {}

WorkerPool::~WorkerPool()
{
   Stop();
}

void WorkerPool::Submit(Functor<> work)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_stopping) {
         throw Exception("Work item submitted to a stopped worker pool");
      }
      _queue.push_back(std::move(work));
      if (!_started) {
         _started = true;
         _threads.reserve(_workers);
         for (int i = 0; i < _workers; ++i) {
            _threads.emplace_back([this] { Run(); });
         }
      }
   }
   _wake.notify_one();
}

void WorkerPool::Stop()
{
   std::vector<std::thread> threads;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _stopping = true;
      threads.swap(_threads);
   }
   _wake.notify_all();
   for (std::thread& thread : threads) {
      thread.join();
   }
}

bool WorkerPool::IsPoolThread() const
{
   return tPool == this;
}

void WorkerPool::Run()
{
   tPool = this;
   const System::Internal::ThreadCallbacks callbacks = System::Internal::EnlistCurrentThread();
   std::unique_lock<std::mutex> lock(_mutex);
   for (;;) {
      _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
      if (_queue.empty()) {
         break;
      }
      Functor<> work = std::move(_queue.front());
      _queue.pop_front();
      lock.unlock();
      // An item that throws must neither end the process nor take the
      // thread with it; callers that need the error catch it themselves.
      try {
         work();
      } catch (const std::exception& e) {
         LogInternal(GetDefaultLogger(), Logger::error, "Work item ended by an exception: %1", e.what());
      } catch (...) {
         LogInternal(GetDefaultLogger(), Logger::error, "Work item ended by an unknown exception");
      }
      // Drop what the item holds before the next wait.
      work = nullptr;
      lock.lock();
   }
   lock.unlock();
   System::Internal::DelistCurrentThread(callbacks);
}

namespace {

class AppImpl : public App {
public:
   explicit AppImpl(int workers) : _pool(workers) {}
   void Submit(Functor<> work) override { _pool.Submit(std::move(work)); }
   int GetWorkerCount() const override { return _pool.GetWorkerCount(); }
   bool IsPoolThread() const override { return _pool.IsPoolThread(); }

private:
   WorkerPool _pool;
};

int DefaultWorkerCount()
{
   const int cores = static_cast<int>(std::thread::hardware_concurrency());
   return std::max(4, cores);
}

std::mutex& AppMutex()
{
   static std::mutex* m = new std::mutex();
   return *m;
}

// Never destroyed: pool threads live until the process ends, which it does
// through QuickExit or by returning from main with the threads idle.
App* gApp = nullptr;

App* MakeApp(int workers)
{
   std::lock_guard<std::mutex> lock(AppMutex());
   if (gApp == nullptr) {
      gApp = new AppImpl(workers > 0 ? workers : DefaultWorkerCount());
   }
   return gApp;
}

} // namespace

void InitApp(int workers)
{
   MakeApp(workers);
   System::Internal::EnlistCurrentThread();
}

App* GetApp()
{
   return MakeApp(0);
}

} // namespace Service
} // namespace Brakvel

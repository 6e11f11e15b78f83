// Work items on the platform's worker pool, with operation ids, and batches
// of them that the caller waits for.

#include "common/zynWorkItems.h"

#include "brakvel/log.h"
#include "brakvel/perfCounter.h"
#include "brakvel/system.h"
#include "common/zynMutex.h"
#include "common/zynTls.h"
#include "misc/random.h"
#include "nurvo/invokeContext.h"
#include "nurvo/managedObjectNotFound.h"
#include "profiling/zynProfiler.h"

#include <atomic>
#include <exception>
#include <optional>

using Brakvel::Service::Logger;

namespace {

// The state of the op-id generator. The increment is atomic; the random
// value is written back with a plain store, so two callers at the same time
// may start from nearby states.
std::atomic<int> currentSeed{0};

void LogIgnoredNotFound(const std::string& name, const Nurvo::Fault::ManagedObjectNotFound::Exception& e)
{
   BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), Logger::error,
               "[InvokeWrapper] Workitem '%1': ignoring ManagedObjectNotFound for %2", name, e.GetFault()->obj);
}

// What the items of one batch share. Every item holds a count on it, so an
// item that is still leaving the mutex when the caller wakes and returns
// touches live memory.
class WorkItemBatch : public Brakvel::ObjectImpl {
public:
   explicit WorkItemBatch(size_t count)
      : _mutex(Brakvel::MakeRef<ZynMutex>("ZynUtil_SchedWorkItemsAndWait", 0)), _remaining(count)
   {
   }

   // One item is done; the first error of the batch is kept. Notifies the
   // caller when it was the last.
   void CountDown(std::exception_ptr error)
   {
      ZynMutexLocker locker(_mutex);
      if (error && !_firstError) {
         _firstError = std::move(error);
      }
      if (--_remaining == 0) {
         _mutex->Notify();
      }
   }

   const Brakvel::Ref<ZynMutex> _mutex;
   // Both read and written only while holding _mutex.
   size_t _remaining;
   std::exception_ptr _firstError;
};

// Runs one item of a batch and counts down on every way out.
void RunBatchItem(const Brakvel::Ref<WorkItemBatch>& batch, const Brakvel::Functor<>& functor)
{
   std::exception_ptr error;
   try {
      // The item's log lines go out together, before the caller is released.
      const Brakvel::Service::LogBlockScope logBlock;
      functor();
   } catch (const Nurvo::Fault::ManagedObjectNotFound::Exception& e) {
      // Ignored as for every work item; logged here so that the line is
      // written before the caller is released.
      LogIgnoredNotFound("", e);
   } catch (...) {
      error = std::current_exception();
   }
   batch->CountDown(std::move(error));
}

// A work item of a batch that runs once: on the pool thread that takes it
// from the queue, or on the waiting caller when that is a pool thread and
// gets to it first.
class BatchItem : public Brakvel::ObjectImpl {
public:
   explicit BatchItem(Brakvel::Functor<> work) : _work(std::move(work)) {}

   // Runs the item unless another thread has taken it. What the item holds
   // is dropped on the thread that ran it, before that thread goes on.
   void RunOnce()
   {
      if (Take()) {
         Brakvel::Functor<> work = std::move(_work);
         work();
      }
   }
   // Takes the item without running it; false when another thread has.
   bool Take() { return !_taken.exchange(true, std::memory_order_acq_rel); }

private:
   std::atomic<bool> _taken{false};
   Brakvel::Functor<> _work;  // touched only by the thread that took the item
};

// A work item as the pool runs it: under a new operation id, made of the
// scheduling thread's operation id, the item's name ("SWI" when it has none)
// and a random id.
Brakvel::Functor<> MakeWorkItem(const std::string& name, const Brakvel::Functor<>& functor, bool doNotCatch)
{
   const std::string parentOpId = GET_CURRENT_OP_ID();
   const std::string opId = Brakvel::MessageFormatter::ASPrint(
      "%1%2%3-%4", parentOpId, parentOpId.empty() ? "" : "-", name.empty() ? std::string("SWI") : name,
      ZynUtil_GenerateRandomOpId(32));
   return [opId, name, functor, doNotCatch] { ZynUtil_InvokeWrapper(opId, name, functor, doNotCatch); };
}

} // namespace

std::string ZynUtil_GetCurrentOpId()
{
   const ZynLro* lro = ZynTLS::Get()->_myLro;
   return lro != nullptr ? lro->GetOpId() : std::string();
}

void ZynUtil_SchedWorkItemsAndWait(const std::vector<Brakvel::Functor<>>& functors)
{
   if (functors.empty()) {
      return;
   }
   Brakvel::Service::App* app = Brakvel::Service::GetApp();
   const Brakvel::Ref<WorkItemBatch> batch = Brakvel::MakeRef<WorkItemBatch>(functors.size());
   std::vector<Brakvel::Ref<BatchItem>> items;
   items.reserve(functors.size());
   for (const Brakvel::Functor<>& functor : functors) {
      items.push_back(Brakvel::MakeRef<BatchItem>(
         MakeWorkItem(std::string(), [batch, functor] { RunBatchItem(batch, functor); }, true)));
   }
   {
      ZynMutexLocker locker(batch->_mutex);
      size_t scheduled = 0;
      try {
         for (const Brakvel::Ref<BatchItem>& item : items) {
            app->Submit([item] { item->RunOnce(); });
            ++scheduled;
         }
      } catch (...) {
         // Items that never reached the pool will not count down: nobody
         // runs them, the wait is only for those that did, and the failure
         // is reported.
         for (size_t i = scheduled; i < items.size(); ++i) {
            items[i]->Take();
         }
         batch->_remaining -= items.size() - scheduled;
         if (!batch->_firstError) {
            batch->_firstError = std::current_exception();
         }
      }
   }
   // A work item that waits for a batch holds a pool thread: with every
   // thread held so, the batch's items would wait in the queue for ever.
   // The waiting pool thread runs the items no other thread has taken yet
   // (from the back of the batch, while the pool takes from the front). A
   // thread below it in the nesting never waits for it, so this cannot
   // deadlock however deep batches nest.
   if (app->IsPoolThread()) {
      for (auto item = items.rbegin(); item != items.rend(); ++item) {
         (*item)->RunOnce();
      }
   }
   items.clear();
   std::exception_ptr error;
   {
      ZynMutexLocker locker(batch->_mutex);
      while (batch->_remaining > 0) {
         batch->_mutex->Wait(ZynMutex::kNoTimeout);
      }
      // Taken out of the batch: the exception is then released on this
      // thread, not on a pool thread that drops the last count of the batch.
      error = std::move(batch->_firstError);
   }
   if (error) {
      std::rethrow_exception(error);
   }
}

void ZynUtil_ScheduleWorkItem(const Brakvel::Functor<>& functor)
{
   ZynUtil_ScheduleNamedWorkItem(std::string(), functor);
}

void ZynUtil_ScheduleNamedWorkItem(const std::string& name, const Brakvel::Functor<>& functor)
{
   ZynUtil_ScheduleWorkItem(name, functor, true);
}

void ZynUtil_ScheduleWorkItem(const std::string& name, const Brakvel::Functor<>& functor, bool doNotCatch)
{
   Brakvel::Service::GetApp()->Submit(MakeWorkItem(name, functor, doNotCatch));
}

std::string ZynUtil_GenerateRandomOpId(int bits)
{
   const int taken = currentSeed.fetch_add(1);
   const int32_t value = Random_Simple(taken);
   currentSeed.store(value);
   const uint32_t shown = bits == 32 ? static_cast<uint32_t>(value) : static_cast<uint32_t>(value) & 0xffU;
   return Brakvel::PrintFormatter::ToString("%x", shown);
}

void ZynUtil_InvokeWrapper(const std::string& opId, const std::string& name, const Brakvel::Functor<>& functor,
                           bool doNotCatch)
{
   try {
      ZynUtil_InvokeWithOpId(opId, name, functor);
   } catch (const Nurvo::Fault::ManagedObjectNotFound::Exception& e) {
      LogIgnoredNotFound(name, e);
   } catch (const Brakvel::Exception& e) {
      if (doNotCatch) {
         throw;
      }
      BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), Logger::error,
                  "[InvokeWrapper] Workitem '%1': ignoring exception %2", name, e.what());
   }
}

void ZynUtil_InvokeWithOpId(const std::string& opId, const std::string& name, const Brakvel::Functor<>& functor)
{
   std::optional<Brakvel::Service::LogContextScope> logContext;
   Nurvo::InvokeContextOnStack invokeContext;
   if (!opId.empty()) {
      logContext.emplace("opID", opId);
      invokeContext.Reset("operationID", opId);
   }
   const std::string itemName = name.empty() ? std::string("InvokeWithOpId") : name;
   Brakvel::PerfCounter::LwStatsBuilder* builder = Zyn::Profiler::GetEnclosingStatsBuilder();
   Brakvel::PerfCounter::StatsScope activation(builder, Zyn::Profiler::ActivationStats);
   Brakvel::PerfCounter::StatsScope item(builder, "ScheduledWorkItem", "Item", itemName);
   Zyn::Profiler::Timer timer(itemName, "TotalTime", builder);
   functor();
}

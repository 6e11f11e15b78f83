// The process-wide event queue and the simulated server's loop that applies
// the events due at the current time.
#include "wyx/algo/sim/qorSimEventQueue.h"

#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/qorSimHost.h"
#include "wyx/algo/sim/qorSimVm.h"
#include "wyx/algo/sim/simulateZynd.h"

#include <algorithm>
#include <optional>

EventQueue eventQueue;

Brakvel::Ref<EventQueueObject> EventQueue::TakeMigrationOf(const QorSimVm* vm)
{
   const auto found = std::find_if(c.begin(), c.end(), [vm](const Brakvel::Ref<EventQueueObject>& event) {
      return event->_vm == vm && event->IsLiveMigration();
   });
   if (found == c.end()) {
      return nullptr;
   }
   Brakvel::Ref<EventQueueObject> event = *found;
   c.erase(found);
   std::make_heap(c.begin(), c.end(), comp);
   return event;
}

void QorSimZynd::UpdateHostsData(QorZYNDummyImpl* spiInst)
{
   QorTime now = spiInst->GetCurrentTime();
   if (eventQueue.empty()) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Empty EventQueue");
      _simulatedTime = static_cast<int>(now / 1000000);
      return;
   }
   Brakvel::Ref<EventQueueObject> event = eventQueue.top();
   QOR_LOG(qorLogVar, QorLevel::verbose, "EventQueue: Popped an object with time %1",
           static_cast<uint64_t>(event->_time / 1000000));
   QOR_LOG(qorLogVar, QorLevel::verbose, "EventQueue: Size %1", static_cast<uint64_t>(eventQueue.size()));
   // Load changes add, remove and move no pool-tree node: one tree index
   // serves a run of them. Any other event may change the tree, so it closes
   // the index first.
   std::optional<QorSimTreeIndex> names;
   while (event->_time <= now) {
      eventQueue.pop();
      _simulatedTime = static_cast<int>(event->_time / 1000000);
      if (event->_type != LOAD_CHANGE || _storageSimulation) {
         names.reset();
      } else if (!names) {
         names.emplace(this);
      }
      switch (event->_type) {
      case LOAD_CHANGE: {
         QorSimVm* vm = event->_vm;
         if (_storageSimulation) {
            QorNode* node = spiInst->GetNodeByName(vm->_name);
            if (node == nullptr || !node->IsVm()) {
               break;
            }
            vm->ResetStorageStats(event->_time, static_cast<QorVm*>(node), this);
         }
         if (vm->host != nullptr) {
            // The host is charged up to now at the load that held until now.
            vm->host->ChargeUpTo(_simulatedTime);
            vm->ResetStats(vm->host->_cpuMhz, _simulatedTime);
            vm->host->UpdateHostData(this, event->_time, false);
         }
         break;
      }
      case MIGRATION_END:
      case STORAGE_MIGRATION_END:
         RefreshDomain(false, event->_time);
         DoMigrateEnd(event);
         RefreshDomain(false, event->_time);
         if (event->_action) {
            ContinueExecution(event->_action, event->_recList);
         }
         break;
      case ZABRIX_DOWNTIME: {
         // Both refreshes divide the hosts at the down time's start:
         // DoDownTime moves the event itself on to the migration's end.
         const QorTime start = event->_time;
         RefreshDomain(false, start);
         DoDownTime(event);
         RefreshDomain(false, start);
         break;
      }
      default:
         break;
      }
      if (eventQueue.empty()) {
         break;
      }
      event = eventQueue.top();
   }
   _simulatedTime = static_cast<int>(now / 1000000);
}

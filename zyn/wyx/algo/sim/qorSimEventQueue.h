// The event queue on the simulator's virtual clock: load changes, ends of
// live and storage migrations and migration down times, earliest first.
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorTypes.h"

#include <deque>
#include <queue>
#include <vector>

class QorActionBase;
class QorSimHost;
class QorSimVm;

enum EventType {
   LOAD_CHANGE = 0,
   MIGRATION_END = 1,
   STORAGE_MIGRATION_END = 2,
   ZABRIX_DOWNTIME = 3,
};

class EventQueueObject : public Brakvel::ObjectImpl {
public:
   EventQueueObject(QorSimVm* vm, QorSimHost* host, QorSimHost* dstHost, QorId vmId, int memToRemove, QorTime time,
                    EventType type)
      : _vm(vm), _host(host), _time(time), _type(type), _dstHost(dstHost), _vmId(vmId), _memToRemove(memToRemove)
   {
   }

   // The event of a live migration: its down time or its end.
   bool IsLiveMigration() const { return _type == MIGRATION_END || _type == ZABRIX_DOWNTIME; }

   QorSimVm* _vm;
   QorSimHost* _host; // migration source; none for a load change
   QorTime _time;     // microseconds
   EventType _type;
   QorSimHost* _dstHost;
   QorId _vmId;               // QOR_INVALID_ID for a load change
   QorId _diskId = QOR_INVALID_ID; // storage migrations only
   int _memToRemove;          // MB the destination holds while the migration runs
   Brakvel::Ref<QorActionBase> _action;
   QorRecList _recList;
   // The placements on the migration's source host that wait for it to make
   // room there: tried again when it ends, however it ends.
   std::vector<Brakvel::Ref<QorActionBase>> _waitingPlacements;
};

// The later time ranks lower, so the top of the heap is the earliest event.
struct EventQueueComparator {
   bool operator()(const Brakvel::Ref<EventQueueObject>& a, const Brakvel::Ref<EventQueueObject>& b) const
   {
      return a->_time > b->_time;
   }
};

// The standard heap over a double-ended queue; events of equal time pop in
// whatever order the heap gives. The storage is visible for the listing of
// pending recommendations, which walks it in storage order.
class EventQueue
   : public std::priority_queue<Brakvel::Ref<EventQueueObject>, std::deque<Brakvel::Ref<EventQueueObject>>,
                                EventQueueComparator> {
public:
   const container_type& Storage() const { return c; }
   void Clear() { c.clear(); }
   // Takes the VM's live migration out of the queue (the event of its down
   // time or of its end) and answers it; null when the VM migrates not.
   Brakvel::Ref<EventQueueObject> TakeMigrationOf(const QorSimVm* vm);
};

// The one queue of the process.
extern EventQueue eventQueue;

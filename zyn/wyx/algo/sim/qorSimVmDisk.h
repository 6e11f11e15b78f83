// A virtual disk of a simulated VM in storage simulation: the model disk
// plus the streams that drive its writes and its outstanding I/O, where it
// lives and where it is being copied to, its backing-chain parameters, and
// the bookkeeping of its writes.
#pragma once

#include "wyx/algo/qorDisk.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"

#include <cstdint>
#include <memory>
#include <string>

class QorSimDataStore;
class QorVm;

enum BackingType {
   BACKING_FLAT = 0,
   BACKING_REDO = 1,
};

class QorSimVmDisk : public QorDisk {
public:
   QorSimVmDisk() = default;
   QorSimVmDisk(const QorSimVmDisk&) = delete;
   QorSimVmDisk& operator=(const QorSimVmDisk&) = delete;

   // Gives up the running copy, which ends early (stopped or failed): the
   // destination takes away what it held of it and no longer counts the
   // VM, the disk stays where it is, and the queued end belongs to no
   // running copy.
   void GiveUpCopy(QorVm* qorVm);

   // The disk owns its streams, so that a disk still held by a datastore
   // never reads a stream of a VM that is gone.
   std::unique_ptr<QorSimDist> _diskWriteLoad;   // MB written at each write-load change
   std::unique_ptr<QorSimDist> _diskWritePeriod; // seconds to the next write-load change
   std::unique_ptr<QorSimDist> _diskIOLoad;      // outstanding I/Os at the 50th percentile
   std::unique_ptr<QorSimDist> _diskIOPeriod;    // seconds to the next I/O change
   QorSimDataStore* _dstDataStore = nullptr;     // destination of a running storage migration
   // The queued end of the running storage migration; none while no copy
   // runs. A copy that stops or fails lets go of it: its event then ends
   // nothing, and its migration is no longer pending.
   Brakvel::Ref<EventQueueObject> _copyEnd;
   QorSimDataStore* _dataStore = nullptr;        // where the disk lives; none until placed
   QorVm* _qorVm = nullptr;                      // the model VM that owns the disk
   BackingType _backingType = BACKING_FLAT;
   int _backingDepth = 0;
   float _backingSharing = 0.0f;
   float _backingBloat = 0.0f;
   int _loadChangeTime = 0;     // seconds: the next write-load change
   int _ioLoadChangeTime = 0;   // seconds: the next I/O change
   int _lastLoadChangeTime = 0; // seconds: the last write that updated the committed-space rate
   // MB that the disk's datastore counts for it: what it wrote there, or its
   // share of the datastore's last dedupe. A disk that leaves takes it away.
   int _heldMB = 0;
   // The same on the destination of its running copy: the copy and the
   // mirrored writes, or their share of that datastore's last dedupe.
   int _copyHeldMB = 0;
   int64_t _totalWritesMB = 0;
   int64_t _succesfulWritesMB = 0;
   bool _waitingOnIO = false; // the VM is suspended: the datastore was full
   // A write would have passed the disk's size: it writes no more.
   bool _full = false;
   // The VM the disk belonged to, once that VM was removed from the cluster:
   // the disk then lives nowhere, belongs to no model VM and cannot be
   // placed. Empty while its VM is there.
   std::string _removedWithVm;
   // Scale of the outstanding I/O at the 60th to 90th percentile (entries 1
   // to 4; entry 0 stays 0).
   float _modifier[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
   // A draw of a period stream below 1 was taken as 1 (logged once).
   bool _warnedWritePeriod = false;
   bool _warnedIOPeriod = false;
};

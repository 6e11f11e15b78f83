// The virtual disks of simulated VMs: their creation and their write and I/O
// changes on the virtual clock.
#include "wyx/algo/sim/qorSimVmDisk.h"

#include "wyx/algo/engine/qorStorageDatastore.h"
#include "wyx/algo/engine/qorStorageDisk.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/qorSimDatastore.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/qorSimVm.h"

#include <algorithm>
#include <vector>

namespace {
// The next period of a disk stream; a draw below 1 counts as 1, since a
// period of 0 would queue the next change at the same second for ever.
int NextDiskPeriod(QorSimDist& dist, const QorSimVmDisk& disk, const char* what, bool& warned)
{
   const int period = dist.GetNextVal();
   if (period >= 1) {
      return period;
   }
   if (!warned) {
      warned = true;
      QOR_LOG(qorLogVar, QorLevel::warning, "tulk %1: %2 period %3 taken as 1 second", disk._name, what, period);
   }
   return 1;
}

const std::string& DatastoreName(const QorSimDataStore* ds)
{
   static const std::string none = "(none)";
   return ds != nullptr ? ds->QorDatastore::_name : none;
}
} // namespace

bool QorSimVmWaitsForSpace(const QorVm& vm, const QorSimDataStore* besides, const QorSimVmDisk* leaving)
{
   // A VM outside storage simulation has no disks: nothing to look at.
   for (const Brakvel::Ref<QorDisk>& disk : vm._disks) {
      const QorSimVmDisk* simDisk = dynamic_cast<const QorSimVmDisk*>(disk.GetPtr());
      if (simDisk != nullptr && simDisk->_waitingOnIO && simDisk != leaving &&
          (besides == nullptr || simDisk->_dataStore != besides)) {
         return true;
      }
   }
   return false;
}

std::vector<QorSimDataStore*> QorSimVm::DiskDatastores() const
{
   std::vector<QorSimDataStore*> holding;
   for (const Brakvel::Ref<QorSimVmDisk>& disk : _disks) {
      QorSimDataStore* ds = disk->_dataStore;
      if (ds != nullptr && std::find(holding.begin(), holding.end(), ds) == holding.end()) {
         holding.push_back(ds);
      }
   }
   return holding;
}

void QorSimVmDisk::GiveUpCopy(QorVm* qorVm)
{
   QorSimDataStore* dst = _dstDataStore;
   if (dst != nullptr) {
      dst->Release(_copyHeldMB);
      if (qorVm != nullptr) {
         dst->ForgetVm(qorVm, qorVm->GetId(), this);
      }
   }
   _diskState = QOR_VM_POWERED_ON;
   _dstDataStore = nullptr;
   _dstDatastoreId = QOR_INVALID_ID;
   _copyEnd = nullptr;
   _copyHeldMB = 0;
}

QorSimVmDisk* QorSimVm::AddDisk(const std::string& name, int sizeMB, int committedMB, QorSimDistPtr writeLoad,
                                QorSimDistPtr writePeriod, QorSimDistPtr ioLoad, QorSimDistPtr ioPeriod,
                                QorSimDataStore* dataStore)
{
   if (dataStore != nullptr) {
      committedMB = dataStore->WriteToDisk(committedMB);
   }
   Brakvel::Ref<QorSimVmDisk> disk = Brakvel::MakeRef<QorSimVmDisk>();
   disk->_name = name;
   disk->_diskSizeMB = sizeMB;
   disk->_committedMB = committedMB;
   disk->_heldMB = dataStore != nullptr ? committedMB : 0;
   disk->_uncommittedMB = sizeMB - committedMB;
   disk->_diskState = QOR_VM_POWERED_ON;
   disk->_dataStore = dataStore;
   disk->_datastoreId = dataStore != nullptr ? dataStore->GetId() : QOR_INVALID_ID;
   disk->_dstDatastoreId = QOR_INVALID_ID;
   // The VM's first disk is its system disk; the others count from 1.
   disk->_diskId = _disks.empty() ? QOR_DISK_ID_SYSTEM_TYPE : static_cast<int>(_disks.size());
   disk->_diskWriteLoad = std::move(writeLoad);
   disk->_diskWritePeriod = std::move(writePeriod);
   disk->_diskIOLoad = std::move(ioLoad);
   disk->_diskIOPeriod = std::move(ioPeriod);
   _disks.push_back(disk);
   return disk.GetPtr();
}

void QorSimVm::ResetStorageStats(QorTime now, QorVm* qorVm, QorZYNDummyImpl* server)
{
   const int t = static_cast<int>(now / 1000000);
   QorDomainStats* stats = server->_domainStats.GetPtr();
   const std::string& vmName = qorVm != nullptr ? qorVm->GetName() : _name;
   for (const Brakvel::Ref<QorSimVmDisk>& ref : _disks) {
      QorSimVmDisk& disk = *ref;
      QorSimDataStore* ds = disk._dataStore;
      if (disk._diskState == QOR_VM_POWERED_OFF || ds == nullptr) {
         continue;
      }
      Brakvel::Ref<QorTulkStats> ts = stats != nullptr ? stats->GetTulkStats(disk._id) : nullptr;
      // A stopped VM's disk writes nothing, and its I/O counts nowhere: its
      // changes come as they are due (a copy of it goes on), and what they
      // drew holds once the VM is powered on again.
      const bool draws = QorSimVmDraws(qorVm);

      // A disk whose write would pass its own size is full: it writes
      // nothing from then on (its write change stays in the past), told
      // once, while its I/O goes on changing.
      const bool writes = t == disk._loadChangeTime && !disk._full;
      const int want = writes && draws ? disk._diskWriteLoad->GetNextVal() : 0;
      if (writes && !draws) {
         disk._loadChangeTime += NextDiskPeriod(*disk._diskWritePeriod, disk, "write", disk._warnedWritePeriod);
         InsertEvent(LOAD_CHANGE, disk._loadChangeTime);
      } else if (writes && static_cast<int64_t>(disk._committedMB) + want > disk._diskSizeMB) {
         disk._full = true;
         QOR_LOG(qorLogVar, QorLevel::info, "TULKFULL: VM %1 tulk %2 TULK is FULL. No more Writes time %3", vmName,
                 disk._name, t);
      } else if (writes) {
         const int written = ds->WriteToDisk(want);
         disk._committedMB += written;
         disk._heldMB += written;
         if (ts) {
            const int dt = t - disk._lastLoadChangeTime;
            if (dt > 0) {
               disk._lastLoadChangeTime = t;
               const float rate = 0.5f * static_cast<float>(written) * 1048576.0f / static_cast<float>(dt);
               ts->spaceCommittedAvgRate = 0.5 * ts->spaceCommittedAvgRate + rate;
            }
         }
         disk._uncommittedMB = disk._diskSizeMB - disk._committedMB;
         disk._totalWritesMB += want;
         disk._succesfulWritesMB += written;
         QOR_LOG(qorLogVar, QorLevel::info,
                 "VM %1 tulk %2 uses %3 MB on datastore %4 at time %5, %6 MB remaining on datastore.", vmName,
                 disk._id, disk._committedMB, DatastoreName(ds), t, ds->_capacityMB - ds->_usedMB);
         ds->_totalWriteMB += written;

         if (written < want) {
            // The datastore is full. A migration of the disk stops: the
            // copy on the destination is given up.
            if (disk._diskState == QOR_VM_HOT_MIGRATING) {
               const QorSimDataStore* dst = disk._dstDataStore;
               disk.GiveUpCopy(qorVm);
               QOR_LOG(qorLogVar, QorLevel::info,
                       "storage migration of vm %1 tulk %2 from DS %3 to DS %4 Stopped. Writing to the source failed.",
                       vmName, disk._name, DatastoreName(ds), DatastoreName(dst));
            }
            if (qorVm != nullptr) {
               qorVm->_automationLevel = QOR_DISABLED;
            }
            // The VM is suspended from this second: up to it, its host and
            // its datastores are charged with the VM as it drew; from it on
            // they hold nothing of it (this write's own space stays).
            const std::vector<QorSimDataStore*> holding = DiskDatastores();
            if (QorSimVmDraws(qorVm)) {
               if (host != nullptr) {
                  host->ChargeUpTo(t);
               }
               for (QorSimDataStore* held : holding) {
                  held->ChargeIoUpTo(t);
               }
            }
            disk._waitingOnIO = true;
            for (QorSimDataStore* held : holding) {
               held->HoldIo(stats);
            }
            QOR_LOG(qorLogVar, QorLevel::info, "VM %1 SUSPENDED due to lack of disk space on %2 at time %3", vmName,
                    DatastoreName(ds), t);
         } else if (QorSimDataStore* dst = disk._dstDataStore) {
            // A running migration mirrors the write to the destination.
            const int mirrored = dst->WriteToDisk(want);
            dst->_totalOverheadMB += mirrored;
            disk._copyHeldMB += mirrored;
            if (mirrored < want) {
               disk.GiveUpCopy(qorVm);
               QOR_LOG(qorLogVar, QorLevel::info,
                       "FAILED storage migration of vm %1 tulk %2 from DS %3 to DS %4. Writing to the destination "
                       "failed.",
                       vmName, disk._name, DatastoreName(ds), DatastoreName(dst));
            }
         }
         disk._loadChangeTime += NextDiskPeriod(*disk._diskWritePeriod, disk, "write", disk._warnedWritePeriod);
         InsertEvent(LOAD_CHANGE, disk._loadChangeTime);
      }

      if (t == disk._ioLoadChangeTime) {
         const int io = disk._diskIOLoad->GetNextVal();
         if (ts) {
            for (int p = 0; p < NUM_PERCENTILES; p++) {
               const int o = p == 0 ? io : QorStorageToInt(static_cast<float>(io + 1) * disk._modifier[p]);
               ts->oioRead[p] = static_cast<float>(o);
               ts->oioWrite[p] = static_cast<float>(o / 4);
               ts->wRead[p] = QorStorageToInt((o + 2.0) * 36 * 1.15);
               ts->wWrite[p] = ts->wRead[p] / 4;
               ts->readKbps[p] = 0;
               ts->writeKbps[p] = 0;
            }
            ts->duration = 86400;
            ts->valid = 1;
         }
         disk._ioLoadChangeTime += NextDiskPeriod(*disk._diskIOPeriod, disk, "I/O", disk._warnedIOPeriod);
         InsertEvent(LOAD_CHANGE, disk._ioLoadChangeTime);
         // Asked again: a write of this second may have suspended the VM.
         if (QorSimVmDraws(qorVm)) {
            ds->UpdateHostData(server, now, false);
            if (disk._dstDataStore != nullptr) {
               disk._dstDataStore->UpdateHostData(server, now, false);
            }
         }
      }
   }
}

// Simulated datastores: space, the VMs and disks that live on them, backing
// files, and the I/O update that turns outstanding I/O into latency and IOPS.
#include "wyx/algo/sim/qorSimDatastore.h"

#include "brakvel/log.h"
#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "nurvo/type.h"
#include "wyx/algo/engine/qorStorageDatastore.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/sim/dummyZynd.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {
// The period of the statistics record a simulated datastore or disk writes:
// one day, in seconds.
constexpr int64_t kStatsDurationSecs = 86400;

// A reference for a datastore without a valid id: a number unique to the
// object.
std::string DatastoreMoId(QorId id)
{
   static std::atomic<uint64_t> nextAnonymous{1};
   if (id == QOR_INVALID_ID) {
      return "datastore-anon-" + std::to_string(nextAnonymous.fetch_add(1));
   }
   return Brakvel::MessageFormatter::ASPrint("datastore-%1", id);
}

Brakvel::Ref<Nurvo::MoRef> DatastoreMoRef(QorId id)
{
   return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), DatastoreMoId(id));
}
} // namespace

QorSimDataStore::QorSimDataStore(const std::string& name, QorId id)
   : QorDatastore(id, DatastoreMoRef(id), name), QorSimHost(name, id)
{
   _huzoCongestionThreshold = 30.0;
   _useOnlyasSource = 0;
}

QorSimDataStore::QorSimDataStore(const std::string& name, QorId id, int capacityMB)
   : QorSimDataStore(name, id)
{
   _capacityMB = capacityMB;
   _usedMB = 0;
}

QorSimDataStore::~QorSimDataStore() = default;

void QorSimDataStore::SetHostState(ZynQorHostState state)
{
   _dstate = state;
   QorSimHost::SetHostState(state);
}

int QorSimDataStore::WriteToDisk(int mb)
{
   const int64_t after = static_cast<int64_t>(_usedMB) + mb;
   if (after > _capacityMB) {
      const int written = _capacityMB - _usedMB;
      _usedMB = _capacityMB;
      return written;
   }
   _usedMB = static_cast<int>(after);
   return mb;
}

void QorSimDataStore::Release(int mb)
{
   if constexpr (QOR_CHECKING_BUILD) {
      // What the datastore holds is the sum of what its disks and the copies
      // onto it hold (checked at each storage refresh): giving back more
      // than that is a breach, which the floor at 0 below would hide.
      if (mb > _usedMB) {
         QorShortcutMismatch("space given back by datastore " + QorDatastore::_name,
                             std::to_string(_usedMB) + " MB held", std::to_string(mb) + " MB given back");
      }
   }
   _usedMB = static_cast<int>(std::max<int64_t>(0, static_cast<int64_t>(_usedMB) - mb));
}

void QorSimDataStore::AddSimVm(QorSimVm* vm)
{
   _hostVms.Set(vm->_name, vm);
   vm->_startTime = SimulatedSecond();
}

void QorSimDataStore::RemoveSimDisk(QorSimVmDisk* disk)
{
   if (_hostTulks.erase(disk->_name) == 0) {
      QOR_LOG(qorLogVar, QorLevel::error, "vm %1 not found to erase on %2", disk->_name, QorDatastore::_name);
   }
}

void QorSimDataStore::ForgetVm(const QorVm* vm, QorId vmId, const QorSimVmDisk* leaving)
{
   if (vm != nullptr) {
      const QorId here = QorDatastore::_id;
      for (const Brakvel::Ref<QorDisk>& disk : vm->_disks) {
         if (disk.GetPtr() == leaving) {
            continue;
         }
         if (disk->_datastoreId == here ||
             (disk->_diskState == QOR_VM_HOT_MIGRATING && disk->_dstDatastoreId == here)) {
            return;
         }
      }
   }
   _vmIds.erase(vmId);
}

void QorSimDataStore::UnfreezeVms()
{
   std::vector<QorVm*> released;
   for (const auto& entry : _hostTulks) {
      QorSimVmDisk* disk = entry.second.GetPtr();
      if (!disk->_waitingOnIO) {
         continue;
      }
      disk->_waitingOnIO = false;
      if (disk->_qorVm != nullptr) {
         released.push_back(disk->_qorVm);
      }
   }
   // A VM with a disk still waiting on another datastore stays suspended.
   for (QorVm* vm : released) {
      if (!QorSimVmWaitsForSpace(*vm)) {
         vm->_automationLevel = QOR_FULLY_AUTOMATIC;
      }
   }
}

bool QorSimDataStore::HasWaitingDisks() const
{
   for (const auto& entry : _hostTulks) {
      if (entry.second->_waitingOnIO) {
         return true;
      }
   }
   return false;
}

Brakvel::Ref<QorDiskBacking> QorSimDataStore::SearchBackings(int depth, int limitMB) const
{
   for (const auto& entry : _contentIdMap) {
      for (const Brakvel::Ref<QorDiskBacking>& file : entry.second) {
         if (file->_depth != depth) {
            continue;
         }
         int64_t size = 0;
         for (const QorDiskBacking* b = file.GetPtr(); b != nullptr && b->_depth != 0; b = b->_parent.GetPtr()) {
            size += b->_sizeMB;
         }
         if (size < limitMB) {
            return file;
         }
      }
   }
   return nullptr;
}

namespace {

// Adds the disk's outstanding reads and writes, at each percentile, to the
// sums; a stopped VM's disk has none.
void AddOutstandingIo(QorDomainStats* stats, const QorSimVmDisk& disk, double reads[], double writes[])
{
   Brakvel::Ref<QorTulkStats> ts = stats->GetTulkStats(disk._id);
   if (!ts || !QorSimVmDraws(disk._qorVm)) {
      return;
   }
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      reads[p] += ts->oioRead[p];
      writes[p] += ts->oioWrite[p];
   }
}

} // namespace

QorSimDataStore::IoModel QorSimDataStore::ModelIo(double reads, double writes) const
{
   IoModel model;
   model.latency = (reads + writes) * _slope + _intercept;
   if (model.latency > 0.0) {
      model.reads = QorStorageToInt(reads * 1000.0 / model.latency);
      model.writes = QorStorageToInt(writes * 1000.0 / model.latency);
   }
   return model;
}

void QorSimDataStore::SumOutstandingIo(QorDomainStats* stats, double reads[], double writes[]) const
{
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      reads[p] = 0.0;
      writes[p] = 0.0;
   }
   for (const auto& entry : _hostTulks) {
      AddOutstandingIo(stats, *entry.second, reads, writes);
   }
}

void QorSimDataStore::AddLeftOutstandingIo(QorDomainStats* stats, double reads[], double writes[]) const
{
   for (const Brakvel::Ref<QorSimVmDisk>& disk : _leftTulks) {
      AddOutstandingIo(stats, *disk, reads, writes);
   }
}

void QorSimDataStore::Hold(const double reads[], const double writes[])
{
   const int percentiles[2] = {QOR_PERCENTILE_50, QOR_PERCENTILE_90};
   for (int i = 0; i < 2; i++) {
      const int p = percentiles[i];
      _heldOioRead[i] = reads[p];
      _heldOioWrite[i] = writes[p];
   }
}

void QorSimDataStore::HoldIo(QorDomainStats* stats)
{
   if (stats == nullptr) {
      return;
   }
   double reads[NUM_PERCENTILES];
   double writes[NUM_PERCENTILES];
   SumOutstandingIo(stats, reads, writes);
   AddLeftOutstandingIo(stats, reads, writes);
   Hold(reads, writes);
}

void QorSimDataStore::ChargeIoUpTo(int64_t second)
{
   const int64_t interval = second - static_cast<int64_t>(_lastUpdateTime);
   if (interval <= 0) {
      return;
   }
   const IoModel held50 = ModelIo(_heldOioRead[0], _heldOioWrite[0]);
   const IoModel held90 = ModelIo(_heldOioRead[1], _heldOioWrite[1]);
   const int64_t iops50 = held50.reads + held50.writes;
   const int64_t iops90 = held90.reads + held90.writes;
   // Saturated: a day of 2^32 IOPS a pass fills 63 bits in some 25000 passes.
   _totalIops = QorSaturatingAdd(_totalIops, interval * iops50);
   _90percentileIops = QorSaturatingAdd(_90percentileIops, interval * iops90);
   if (iops50 > 0) {
      _avgLatency += static_cast<double>(iops50) * held50.latency * static_cast<double>(interval);
      _90percentileLatency += static_cast<double>(iops90) * held90.latency * static_cast<double>(interval);
   }
   _lastUpdateTime = static_cast<QorTime>(second);

   // The stretch's own figures: the latency is the one that held during it
   // (none without IOPS), not the run's sum so far.
   const double avg50 = iops50 > 0 ? held50.latency : 0.0;
   const double avg90 = iops90 > 0 ? held90.latency : 0.0;
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "Datastore P50: %1, IOPS %2, IOPST %3, AvgLat %4, OIORead %5 interval %6 time %7", QorDatastore::_name,
           iops50, _totalIops, avg50, _heldOioRead[0], interval, second);
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "Datastore P90: %1, IOPS %2, IOPST %3, AvgLat %4, OIORead %5 interval %6 time %7", QorDatastore::_name,
           iops90, _90percentileIops, avg90, _heldOioRead[1], interval, second);
}

void QorSimDataStore::UpdateHostData(QorZYNDummyImpl* server, QorTime now, bool callResetStats)
{
   // 1. State transitions: a datastore leaves once no disk lives on it
   // (none before the input's disks are read: it keeps the written state).
   switch (_disksRead ? _dstate : QOR_HOST_OK) {
   case QOR_HOST_ENTER_STANDBY:
      if (_hostTulks.empty()) {
         SetHostState(QOR_HOST_STANDBY);
      }
      break;
   case QOR_HOST_EXIT_STANDBY:
      SetHostState(QOR_HOST_OK);
      break;
   case QOR_HOST_GOING_DOWN:
      if (_hostTulks.empty()) {
         SetHostState(QOR_HOST_NOT_CONNECTED);
      }
      break;
   default:
      break;
   }

   // 2.
   const int64_t t = static_cast<int64_t>(now / 1000000);
   const int64_t c = static_cast<int64_t>(server->GetCurrentTime() / 1000000);
   if (t == c && !callResetStats) {
      return;
   }
   QorDomainStats* stats = server->_domainStats.GetPtr();
   if (stats == nullptr) {
      return;
   }

   // 3. The time up to now is charged at the I/O that held until now; the
   // disks removed in the pass leave with the pass's refresh.
   ChargeIoUpTo(t);
   if (callResetStats) {
      _leftTulks.clear();
   }

   // 4. The outstanding I/O of the disks.
   double reads[NUM_PERCENTILES];
   double writes[NUM_PERCENTILES];
   SumOutstandingIo(stats, reads, writes);

   // 5. and 6.
   Brakvel::Ref<QorDataStoreStats> record = stats->GetDsStats(QorDatastore::_id);
   if (!record) {
      record = Brakvel::MakeRef<QorDataStoreStats>();
      stats->SetDsStats(QorDatastore::_id, record);
   }
   record->slope = _passComputedDeviceModel ? _computedSlope : _slope;
   record->intercept = _passComputedDeviceModel ? _computedIntercept : _intercept;

   // 7. The device model. A latency that is not positive moves nothing: no
   // IOPS, no observed latency.
   const double f = _fudgeFactor;
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      record->oioRead[p] = reads[p];
      record->oioWrite[p] = writes[p];
      const IoModel model = ModelIo(reads[p], writes[p]);
      if (model.latency > 0.0) {
         record->latRead[p] = f * model.latency;
         record->latWrite[p] = f * model.latency;
         record->iopsRead[p] = QorStorageToInt(f * static_cast<double>(model.reads));
         record->iopsWrite[p] = QorStorageToInt(f * static_cast<double>(model.writes));
         record->vmObservedLatency[p] = (model.reads + model.writes >= 1) ? f * model.latency : 0.0;
      } else {
         record->latRead[p] = 0.0;
         record->latWrite[p] = 0.0;
         record->iopsRead[p] = 0;
         record->iopsWrite[p] = 0;
         record->vmObservedLatency[p] = 0.0;
      }
   }
   // 8.
   record->duration = kStatsDurationSecs;
   record->valid = 1;

   // 9. Each disk's throughput at the datastore's latency; a stopped VM's
   // disk moves nothing.
   for (const auto& entry : _hostTulks) {
      Brakvel::Ref<QorTulkStats> ts = stats->GetTulkStats(entry.second->_id);
      if (!ts) {
         continue;
      }
      const bool draws = QorSimVmDraws(entry.second->_qorVm);
      for (int p = 0; p < NUM_PERCENTILES; p++) {
         const double lat = draws ? record->latRead[p] : 0.0;
         ts->readKbps[p] = lat > 0.0 ? QorStorageToInt(ts->oioRead[p] / lat * 16.0) : 0;
         ts->writeKbps[p] = lat > 0.0 ? QorStorageToInt(ts->oioWrite[p] / lat * 16.0) : 0;
      }
   }

   // 10. This I/O holds from now on, with that of the disks that left
   // until the pass's refresh: theirs is added after the sums' last use
   // above.
   AddLeftOutstandingIo(stats, reads, writes);
   Hold(reads, writes);
}

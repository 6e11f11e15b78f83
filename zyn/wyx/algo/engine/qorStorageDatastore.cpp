// Datastores as providers of the storage balancing: capacity from the
// device latency model, overload measures, the capacity test, consumer
// accounting, the backing files of linked clones and the effect of one
// disk's I/O on the datastore's latency model.

#include "wyx/algo/engine/qorStorageDatastore.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/engine/qorStorageDisk.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Normalised loads at or below this count as no load.
constexpr double kMinNormLoad = 0.0001;

// The sum is made in 64 bits and only then brought back into an int, so a total near the largest
// int does not wrap round to a negative one.
int AddDsInt(int total, int64_t amount)
{
   return QorSaturate<int>(static_cast<int64_t>(total) + amount);
}

// A total of what consumers hold never goes below 0.
int SubFromDsTotal(int total, int64_t amount)
{
   const int64_t result = static_cast<int64_t>(total) - amount;
   // Taking 8 from a total of 5 gives 0, not -3. A total that was cut off here or in AddDsInt is
   // no longer the exact sum of its consumers, so adding and then removing one need not restore
   // it.
   return result < 0 ? 0 : QorSaturate<int>(result);
}

// IOPS that `oio` outstanding I/Os give at `latencyMs`; 0 without latency.
double IopsAt(double oio, double latencyMs)
{
   // The factor 1000 turns milliseconds into seconds: 8 outstanding I/Os at 4 ms each give 2000
   // IOPS.
   return latencyMs > 0.0 ? 1000.0 * oio / latencyMs : 0.0;
}

std::string Fmt2g(double value)
{
   return Brakvel::PrintFormatter::ToString("%.2g", value);
}

} // namespace

// These settings are shared by all datastores, so a change reaches each later capacity calculation
// and overload test. With the defaults, a datastore without any latency model gets a slope of 1000
// / 1000 = 1 ms per outstanding I/O and an intercept of 5 ms.
void QorStorageTunables::Reset()
{
   enforceIoReservations = true;
   useIoSharesForEnt = true;
   defaultStorageDeviceIntercept = 5.0;
   defaultSioCapacityInIOPS = 1000;
   basePercentile = QOR_PERCENTILE_90;
   imbalanceThreshold = 0.04;
   latencyThreshold = 10;
   usePeakIopsAsDatastoreCapacity = false;
}

// Takes over the fields of the snapshot's datastore and keeps the pointer, through which later
// methods read capacity, free-space threshold and cost table. The I/O and reservation capacities
// need a latency slope and are set by Init, which has to run before they are used.
QorRebalDatastore::QorRebalDatastore(QorDatastore* datastore, bool /*enforceCorrelation*/, QorResourceModule* module,
                                     QorSnapshot* snapshot)
   : QorResourceProvider(*datastore), _snapshotDatastore(datastore),
     _thinProvBackingId(datastore->_thinProvBackingId), _dedupeBackingId(datastore->_dedupeBackingId),
     _usedMB(datastore->_usedMB), _userReservedIops(datastore->_userReservedIops),
     _percentReservedOfPeakIops(datastore->_reservedIopsPercent),
     _huzoCongestionThreshold(datastore->_huzoCongestionThreshold)
{
   _module = module;
   _qorSnapshot = snapshot;
   _state = datastore->_dstate;
   // The consumer accounting loops over this list, so a resource missing here would not be summed
   // when disks are added or removed.
   _rscVec = {QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE};
}

// Makes a copy whose latency record, load sums and backing files can change without touching the
// other datastore. The snapshot's datastore is still shared by both.
QorRebalDatastore::QorRebalDatastore(const QorRebalDatastore& other)
   : Brakvel::Object(), QorResourceProvider(other), _snapshotDatastore(other._snapshotDatastore),
     _thinProvBackingId(other._thinProvBackingId), _dedupeBackingId(other._dedupeBackingId),
     _numFyxFiles(other._numFyxFiles), _usedMB(other._usedMB), _numModifications(other._numModifications),
     _userReservedIops(other._userReservedIops), _percentReservedOfPeakIops(other._percentReservedOfPeakIops),
     _ioSharesTotal(other._ioSharesTotal), _reservedIopsTotal(other._reservedIopsTotal),
     _huzoCongestionThreshold(other._huzoCongestionThreshold), _averageSlope(other._averageSlope),
     _averageIntercept(other._averageIntercept), _leftKeepingSpace(other._leftKeepingSpace)
{
   // The record is a counted object: copy its fields one by one.
   _dsStats.valid = other._dsStats.valid;
   _dsStats.day = other._dsStats.day;
   _dsStats.duration = other._dsStats.duration;
   _dsStats.startTimeStamp = other._dsStats.startTimeStamp;
   _dsStats.endTimeStamp = other._dsStats.endTimeStamp;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      _dsStats.oioRead[i] = other._dsStats.oioRead[i];
      _dsStats.oioWrite[i] = other._dsStats.oioWrite[i];
      _dsStats.latRead[i] = other._dsStats.latRead[i];
      _dsStats.latWrite[i] = other._dsStats.latWrite[i];
      _dsStats.vmObservedLatency[i] = other._dsStats.vmObservedLatency[i];
      _dsStats.iopsRead[i] = other._dsStats.iopsRead[i];
      _dsStats.iopsWrite[i] = other._dsStats.iopsWrite[i];
      _dsStats.blocksRead[i] = other._dsStats.blocksRead[i];
      _dsStats.blocksWrite[i] = other._dsStats.blocksWrite[i];
      _dsStats.wRead[i] = other._dsStats.wRead[i];
      _dsStats.wWrite[i] = other._dsStats.wWrite[i];
      _sumIOLoad[i] = other._sumIOLoad[i];
      _sumReadOio[i] = other._sumReadOio[i];
      _sumWriteOio[i] = other._sumWriteOio[i];
      _sumReadKbps[i] = other._sumReadKbps[i];
      _sumWriteKbps[i] = other._sumWriteKbps[i];
   }
   _dsStats.slope = other._dsStats.slope;
   _dsStats.intercept = other._dsStats.intercept;
   std::copy(std::begin(other._rscOverloaded), std::end(other._rscOverloaded), std::begin(_rscOverloaded));
   // The files are copied too, not just referenced: AddTulk and RemoveTulk change child counts,
   // and with shared files a change on the copy would show up in the other datastore.
   CopyBackings(other._contentIdMap);
}

QorRebalDatastore::~QorRebalDatastore() = default;

void QorRebalDatastore::CopyBackings(const ContentIdMap& other)
{
   // Keyed by the address of the source file. When two leaves share a parent, the second one finds
   // the parent's copy here, so both copies hang under one parent again and its child count stays
   // right.
   std::map<const QorDiskBacking*, Brakvel::Ref<QorDiskBacking>> copies;
   // Copies a file and, first, its parents; each file once.
   std::function<Brakvel::Ref<QorDiskBacking>(const Brakvel::Ref<QorDiskBacking>&)> copyOf;
   copyOf = [&](const Brakvel::Ref<QorDiskBacking>& b) -> Brakvel::Ref<QorDiskBacking> {
      if (!b) {
         return nullptr;
      }
      const auto it = copies.find(b.GetPtr());
      if (it != copies.end()) {
         return it->second;
      }
      // Linked after construction: the copy takes over the child count
      // rather than adding one to its parent's.
      Brakvel::Ref<QorDiskBacking> copy = Brakvel::MakeRef<QorDiskBacking>(b->_contentId, b->_filePath, b->_sizeMB);
      copy->_parent = copyOf(b->_parent);
      copy->_children = b->_children;
      copy->_depth = b->_depth;
      copies[b.GetPtr()] = copy;
      return copy;
   };
   // Creation order of the copies follows the other's set order, so the
   // copied sets keep the same order.
   for (const auto& entry : other) {
      for (const auto& b : entry.second) {
         // A parent that is reached only through a child is copied as well, but gets no entry of
         // its own in the map, just as in the source.
         _contentIdMap[entry.first].insert(copyOf(b));
      }
   }
}

// Prepares the datastore for use: sets the capacities of its three resources and clears the
// overload flags and load sums. Loads have to be added with UpdateNormalizedIOLoad after this
// call, as earlier ones are wiped. The averages are stored first because the capacity calculation
// falls back on them.
double QorRebalDatastore::Init(double averageSlope, double averageIntercept)
{
   _averageSlope = averageSlope;
   _averageIntercept = averageIntercept;
   const int ioCapacity = ComputeDatastoreIoCapacity();
   _capacity[QOR_RESOURCE_SIO] = ioCapacity;
   _rawCap[QOR_RESOURCE_SIO] = ioCapacity;
   // Has to follow ComputeDatastoreIoCapacity: without a reservation set by the user, the cap is a
   // share of the peak IOPS, which needs the slope that call fills in.
   const int reservationCap = GetUserReservationCap();
   _capacity[QOR_RESOURCE_RESERV_IOPS] = reservationCap;
   _rawCap[QOR_RESOURCE_RESERV_IOPS] = reservationCap;
   _capacity[QOR_RESOURCE_DISKSPACE] = _snapshotDatastore->_capacityMB;
   _rawCap[QOR_RESOURCE_DISKSPACE] = _snapshotDatastore->_capacityMB;
   std::fill(std::begin(_rscOverloaded), std::end(_rscOverloaded), false);
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      _sumIOLoad[i] = 0;
      _sumReadOio[i] = 0.0;
      _sumWriteOio[i] = 0.0;
      _sumReadKbps[i] = 0.0;
      _sumWriteKbps[i] = 0.0;
   }
   return ioCapacity;
}

// ------------------------------------------------------------ I/O capacity

int QorRebalDatastore::ComputeDatastoreIoCapacity()
{
   // The slope comes from the datastore's own record if it is positive, else from the average
   // handed to Init, else from the default IOPS. The choice is written into the record, so
   // GetPeakIops, GetNormIOLoad and ApplyTulkModel all work with the same model, and a second call
   // keeps it.
   if (_dsStats.slope <= 0.0) {
      if (_averageSlope > 0.0) {
         _dsStats.slope = _averageSlope;
         _dsStats.intercept = _averageIntercept;
      } else {
         // A capacity of 0 IOPS or less gives no device model: 1 ms per
         // outstanding I/O then.
         const int iops = QorStorageTunables::defaultSioCapacityInIOPS;
         _dsStats.slope = iops > 0 ? 1000.0 / iops : 1.0;
         _dsStats.intercept = QorStorageTunables::defaultStorageDeviceIntercept;
      }
   }
   if (QorStorageTunables::usePeakIopsAsDatastoreCapacity) {
      return GetPeakIops();
   }
   return ComputeOioBasedCapacity();
}

int QorRebalDatastore::ComputeOioBasedCapacity() const
{
   // Solves latency = intercept + slope * oio for the number of outstanding I/Os at which the
   // latency reaches the congestion threshold. With a threshold of 30 ms, an intercept of 5 and a
   // slope of 1 that is 25, and the capacity becomes (25 + 2) * 36 * 1.4 = 1360.8 before the
   // conversion to int.
   const double slope = _dsStats.slope;
   const double intercept = _dsStats.intercept;
   double oio = slope > 0.0 ? (_huzoCongestionThreshold - intercept) / slope : 0.0;
   // Written as a negation so that a NaN is caught as well as zero and negative values.
   if (!(oio > 0.0)) {
      QOR_LOG(qorLogVar, QorLevel::error,
              "Datastore OIO is negative %1 HUZO congestion threshold = %2 Slope = %3 intercept = %4", Fmt2g(oio),
              Fmt2g(_huzoCongestionThreshold), Fmt2g(slope), Fmt2g(intercept));
      oio = 0.0;
   }
   // At least 4 outstanding I/Os are assumed, so even a datastore whose intercept is above the
   // threshold gets (4 + 2) * 36 * 1.4 = 302.4 and not a capacity of 0.
   return QorStorageToInt((std::max(oio, 4.0) + 2.0) * 36.0 * 1.4);
}

int QorRebalDatastore::GetPeakIops() const
{
   // With many outstanding I/Os the intercept hardly counts and the IOPS approach 1000 / slope: a
   // slope of 0.5 ms gives 2000. Without a slope the peak is 0.
   return _dsStats.slope > 0.0 ? QorStorageToInt(1000.0 / _dsStats.slope) : 0;
}

int QorRebalDatastore::GetUserReservationCap() const
{
   // A value set by the user wins, and 0 stands for none set. Otherwise the cap is a percentage of
   // the peak: 60 percent of 2000 IOPS is 1200.
   if (_userReservedIops != 0) {
      return _userReservedIops;
   }
   // The peak of a datastore with a tiny slope is near the largest int: the
   // product is made as a real.
   return QorStorageToInt(static_cast<double>(GetPeakIops()) * _percentReservedOfPeakIops / 100.0);
}

double QorRebalDatastore::GetNormIOLoad(QorPercentile p, double load) const
{
   if (_dsStats.slope <= 0.0) {
      return -1.0;
   }
   return (_sumIOLoad[p] - load) * _dsStats.slope;
}

// Adds the disk's load to the sums of each percentile or takes it off again. Unlike the consumer
// totals, these sums have no floor at 0.
void QorRebalDatastore::UpdateNormalizedIOLoad(const QorRebalDisk& disk, bool add)
{
   const int sign = add ? 1 : -1;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      const QorPercentile p = static_cast<QorPercentile>(i);
      _sumIOLoad[i] = AddDsInt(_sumIOLoad[i], static_cast<int64_t>(sign) * disk.GetIOLoad(p));
      _sumReadOio[i] += sign * disk.GetOioRead(p);
      _sumWriteOio[i] += sign * disk.GetOioWrite(p);
      _sumReadKbps[i] += sign * disk.GetReadKbps(p);
      _sumWriteKbps[i] += sign * disk.GetWriteKbps(p);
   }
}

void QorRebalDatastore::UpdateNumFyxFiles(int delta)
{
   // The old count is kept so that the message comes only on the step across the limit, not with
   // each further file above it. The count itself is kept up even without a module to give a
   // limit.
   const int before = _numFyxFiles;
   _numFyxFiles = AddDsInt(_numFyxFiles, delta);
   if (_module == nullptr) {
      return;
   }
   const int limit = _module->GetOptions()->GetIntOption(QOR_OPT_SWYX_MAX_NUM_FYX_FILES_ON_DATASTORE);
   if (_numFyxFiles > limit && before <= limit) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "numFyxFiles %1 on datastore %2 crossed limit %3", _numFyxFiles,
              GetName(), limit);
   }
}

// ------------------------------------------------------- latency accessors

double QorRebalDatastore::GetLatRead(QorPercentile p) const
{
   // A record that is not valid reads as 0 here and in the accessors that follow. ApplyTulkModel
   // takes its old values through them, so on such a record it starts from zeros whatever the
   // arrays hold.
   return _dsStats.valid ? _dsStats.latRead[p] : 0.0;
}

double QorRebalDatastore::GetLatWrite(QorPercentile p) const
{
   return _dsStats.valid ? _dsStats.latWrite[p] : 0.0;
}

double QorRebalDatastore::GetOioRead(QorPercentile p) const
{
   return _dsStats.valid ? _dsStats.oioRead[p] : 0.0;
}

double QorRebalDatastore::GetOioWrite(QorPercentile p) const
{
   return _dsStats.valid ? _dsStats.oioWrite[p] : 0.0;
}

int QorRebalDatastore::GetIopsRead(QorPercentile p) const
{
   return _dsStats.valid ? _dsStats.iopsRead[p] : 0;
}

int QorRebalDatastore::GetIopsWrite(QorPercentile p) const
{
   return _dsStats.valid ? _dsStats.iopsWrite[p] : 0;
}

double QorRebalDatastore::GetVmObservedLatency(QorPercentile p) const
{
   if (!_dsStats.valid) {
      return 0.0;
   }
   // Added in 64 bits, as two large int counts could overflow. A latency recorded without any I/O
   // is reported as 0.
   const int64_t iops = static_cast<int64_t>(_dsStats.iopsRead[p]) + _dsStats.iopsWrite[p];
   return iops > 0 ? _dsStats.vmObservedLatency[p] : 0.0;
}

// The device latency is the worse of read and write, not their sum: 6 ms and 9 ms give 9. It is 0
// when the record is invalid or shows no I/O.
double QorRebalDatastore::GetLatTotal(QorPercentile p) const
{
   if (!_dsStats.valid) {
      return 0.0;
   }
   const int64_t iops = static_cast<int64_t>(_dsStats.iopsRead[p]) + _dsStats.iopsWrite[p];
   if (iops < 1) {
      return 0.0;
   }
   return std::max(0.0, std::max(_dsStats.latWrite[p], _dsStats.latRead[p]));
}

// Chooses which latency the overload test in AfterTulkChange weighs: that of the device or the one
// the VMs observe.
double QorRebalDatastore::GetLatTotal(QorPercentile p, bool deviceLevel) const
{
   return deviceLevel ? GetLatTotal(p) : GetVmObservedLatency(p);
}

// --------------------------------------------------------- overload tests

int QorRebalDatastore::SpaceUsedAboveThreshMB() const
{
   const int cap = _capacity[QOR_RESOURCE_DISKSPACE];
   // The fraction is cut at 1, so an overcommitted datastore counts as full and its free space
   // does not turn negative.
   const double x = std::min(1.0f, GetNormEntitled(QOR_RESOURCE_DISKSPACE, true, 0));
   const int used = QorStorageToInt(x * cap);
   const int64_t freeMB = static_cast<int64_t>(cap) - used;
   const int threshold = _snapshotDatastore->_freeSpaceThresholdMB;
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "Datastore space threshold entitled:%1, targetFreeSpaceMB=%2,curFreeSpaceMB=%3, capacityMB=%4, "
           "usedSpaceMB=%5",
           Fmt2g(x), threshold, freeMB, cap, used);
   // Positive when free space falls short of the threshold. With 1000 MB capacity, 95 percent used
   // and a threshold of 100 MB, 50 MB are free and the result is 50; at 50 percent used it is
   // -400, which is room to spare.
   return QorSaturate<int>(threshold - freeMB);
}

int QorRebalDatastore::ReservedIOPSAboveCapacity() const
{
   // Positive is the excess, negative the room left: 1500 IOPS reserved against a cap of 1200 give
   // 300.
   return QorSaturate<int>(_reservedIopsTotal - GetUserReservationCap());
}

// Runs the tests in order and stops at the first that fails, with its reason in `fault`; on
// success `fault` is left as it was. Disk space is not weighed here, so a true result says nothing
// about whether the consumer fits by size.
bool QorRebalDatastore::HasBasicCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   if (_state != QOR_HOST_OK || _snapshotDatastore->_useOnlyasSource != 0) {
      fault = SingleFault(Brakvel::MakeRef<Kox::Fault::InvalidDatastoreState>());
      return false;
   }
   // Without a module the limit is 0, which switches the test of the file count off.
   const int fyxLimit =
      _module != nullptr ? _module->GetOptions()->GetIntOption(QOR_OPT_SWYX_MAX_NUM_FYX_FILES_ON_DATASTORE) : 0;
   // Starts at -1 so that a consumer without any disk passes the file size test, even where the
   // datastore's maximum is 0.
   int64_t maxFileSize = -1;
   bool fyxChecked = false;
   for (const QorRebalVm* member : consumer.GetVmSet()) {
      const QorRebalDisk* disk = dynamic_cast<const QorRebalDisk*>(member);
      if (disk == nullptr) {
         continue;
      }
      if (!fyxChecked && disk->IsFyxFile()) {
         // Only the first member with system files is weighed.
         fyxChecked = true;
         // The consumer counts as one more file however many of its members have some. With a
         // limit of 100, a datastore holding 99 still takes it and one holding 100 does not.
         if (fyxLimit > 0 && static_cast<int64_t>(_numFyxFiles) + 1 > fyxLimit) {
            fault = SingleFault(Brakvel::MakeRef<Kox::Fault::InvalidDatastoreState>());
            return false;
         }
      }
      maxFileSize = std::max(maxFileSize, disk->GetMaxFileSize());
   }
   // A negative maximum file size sets no limit.
   const int64_t dsMaxFileSize = _snapshotDatastore->_maxFileSize;
   if (dsMaxFileSize >= 0 && maxFileSize > dsMaxFileSize) {
      fault = SingleFault(Brakvel::MakeRef<Kox::Fault::FileTooLarge>(),
                          Brakvel::MakeRef<ResourceFaultArgument>(dsMaxFileSize, maxFileSize));
      return false;
   }
   // The minimums already held under the SIO resource plus the consumer's own are compared with
   // the reservation cap, not with the SIO capacity. With 900 held, 400 more exceed a cap of 1200.
   const int64_t needed =
      static_cast<int64_t>(_minUsed[QOR_RESOURCE_SIO]) + consumer.GetNeededMin(QOR_RESOURCE_SIO, this);
   if (needed > GetUserReservationCap()) {
      fault = SingleFault(Brakvel::MakeRef<Kox::Fault::NoDiskSpace>());
      return false;
   }
   return true;
}

// ---------------------------------------------------- consumer accounting

QorId QorRebalDatastore::FindFirstConsumerInList(const std::set<QorId>& ids) const
{
   // The datastore's own consumers go first, then those of its correlated datastores in their
   // listed order. Within one datastore the id that comes first in the set wins.
   for (const QorId id : ids) {
      if (_vms.count(id) != 0) {
         return id;
      }
   }
   if (_qorSnapshot == nullptr) {
      return QOR_INVALID_ID;
   }
   for (const QorId dsId : _snapshotDatastore->_correlatedDatastores) {
      const auto it = _qorSnapshot->_resourceProviders.find(dsId);
      if (it == _qorSnapshot->_resourceProviders.end()) {
         // A correlated datastore need not be among the snapshot's providers; it is then passed
         // over.
         continue;
      }
      for (const QorId id : ids) {
         if (it->second->_vms.count(id) != 0) {
            return id;
         }
      }
   }
   return QOR_INVALID_ID;
}

void QorRebalDatastore::AddResourceConsumer(QorRebalVm* vm, bool updateEnt, bool updateRealMin)
{
   // A disk coming back in the call that took it away finds its space still
   // held here.
   const auto held = _leftKeepingSpace.find(vm->GetId());
   const bool spaceHeld = held != _leftKeepingSpace.end();
   if (spaceHeld) {
      // Undoes what RemoveResourceConsumer noted, with the amount noted then and not one worked
      // out anew, so that _minLeaving returns exactly to its earlier value.
      _minLeaving[QOR_RESOURCE_DISKSPACE] = SubFromDsTotal(_minLeaving[QOR_RESOURCE_DISKSPACE], held->second);
      _leftKeepingSpace.erase(held);
   }
   for (const QorResource r : _rscVec) {
      // Space still held was never taken off _minUsed and _realMinUsed, so adding it would count
      // it twice. If a 500 MB disk leaves its source, _minUsed keeps the 500 and _minLeaving gains
      // 500; when it returns, only _minLeaving changes, back by 500.
      const bool room = !(spaceHeld && r == QOR_RESOURCE_DISKSPACE);
      _userSetMin[r] = AddDsInt(_userSetMin[r], vm->GetUsedMin(r));
      if (updateEnt) {
         if (room) {
            _minUsed[r] = AddDsInt(_minUsed[r], vm->GetNeededMin(r, this));
         }
         _entitledSum[r] = AddDsInt(_entitledSum[r], vm->GetEntitledResource(r));
      }
      if (updateRealMin && room) {
         _realMinUsed[r] = AddDsInt(_realMinUsed[r], vm->GetUsedMin(r));
      }
      _minLoad[r] = AddDsInt(_minLoad[r], vm->GetMinStat(r));
      _maxLoad[r] = AddDsInt(_maxLoad[r], vm->GetMaxStat(r));
   }
   // The map holds a counted reference, which keeps the consumer alive while it is here. A
   // consumer must not be added twice in a row: the map would keep one entry, but the sums would
   // count it twice.
   _vms[vm->GetId()] = Brakvel::Ref<QorRebalVm>(vm);
}

void QorRebalDatastore::RemoveResourceConsumer(QorRebalVm* vm, bool updateRealMin)
{
   // The consumer may hold the last reference: keep it until the end.
   const Brakvel::Ref<QorRebalVm> keep(vm);
   // A disk leaves only by a copy, which none of this call's moves has
   // ended: the datastore it resided on keeps its space, so that no move of
   // the call onto it counts on that space; only what stays here is weighed
   // against the capacity (AdmissionViolated), so that moves taking disks
   // off make room for the move that depends on them (see _leftKeepingSpace).
   const bool keepsSpace = vm->GetSrcHostId() == GetId();
   if (keepsSpace) {
      const int space = vm->GetNeededMin(QOR_RESOURCE_DISKSPACE, this);
      // Noted by consumer id, since the consumer itself leaves _vms below and AddResourceConsumer
      // must still be able to tell that its space is held.
      _leftKeepingSpace[vm->GetId()] = space;
      _minLeaving[QOR_RESOURCE_DISKSPACE] = AddDsInt(_minLeaving[QOR_RESOURCE_DISKSPACE], space);
   }
   for (const QorResource r : _rscVec) {
      const bool room = !(keepsSpace && r == QOR_RESOURCE_DISKSPACE);
      // The entitlement goes in any case, for disk space too; only the minimums of a disk leaving
      // its source stay behind.
      _entitledSum[r] = SubFromDsTotal(_entitledSum[r], vm->GetEntitledResource(r));
      if (room) {
         _minUsed[r] = SubFromDsTotal(_minUsed[r], vm->GetNeededMin(r, this));
      }
      _userSetMin[r] = SubFromDsTotal(_userSetMin[r], vm->GetUsedMin(r));
      if (updateRealMin && room) {
         _realMinUsed[r] = SubFromDsTotal(_realMinUsed[r], vm->GetUsedMin(r));
      }
      _minLoad[r] = SubFromDsTotal(_minLoad[r], vm->GetMinStat(r));
      _maxLoad[r] = SubFromDsTotal(_maxLoad[r], vm->GetMaxStat(r));
   }
   _vms.erase(vm->GetId());
}

// ---------------------------------------------------------- backing files

void QorRebalDatastore::AddDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing)
{
   // The first file with a content id creates its set. Child counts are not touched here; linking
   // a file to its parent is what changes them.
   _contentIdMap[backing->_contentId].insert(backing);
}

// Registers the disk's whole chain, from its own file up to the root. Files already known by
// content id and path are skipped, so a parent shared by several disks is entered once. The disk's
// own file objects go in, not copies as in AddTulk.
void QorRebalDatastore::AttachDiskBackings(const QorDisk& disk)
{
   for (Brakvel::Ref<QorDiskBacking> b = disk._backing; b; b = b->_parent) {
      if (!HasContentId(b->_contentId, b->_filePath)) {
         AddDiskBacking(b);
      }
   }
}

// Files with the same content can lie at several paths, so the content id narrows the search and
// the path decides. The result is null when either is unknown.
Brakvel::Ref<QorDiskBacking> QorRebalDatastore::FindBacking(const std::string& contentId,
                                                             const std::string& filePath) const
{
   const auto it = _contentIdMap.find(contentId);
   if (it == _contentIdMap.end()) {
      return nullptr;
   }
   for (const auto& b : it->second) {
      if (b->_filePath == filePath) {
         return b;
      }
   }
   return nullptr;
}

bool QorRebalDatastore::HasContentId(const std::string& contentId, const std::string& filePath) const
{
   return static_cast<bool>(FindBacking(contentId, filePath));
}

// Compares content ids level by level and ignores paths, as the same chain has other paths on
// another datastore. Chains of different length do not match: the shorter one ends first and
// leaves the other pointer set.
bool QorRebalDatastore::MatchBackingChain(const QorDiskBacking* a, const QorDiskBacking* b)
{
   while (a != nullptr && b != nullptr) {
      if (a->_contentId != b->_contentId) {
         return false;
      }
      a = a->_parent.GetPtr();
      b = b->_parent.GetPtr();
   }
   return a == nullptr && b == nullptr;
}

bool QorRebalDatastore::GetBackingToAttach(const Brakvel::Ref<QorDiskBacking>& source,
                                           Brakvel::Ref<QorDiskBacking>& attachSrc,
                                           Brakvel::Ref<QorDiskBacking>& attachDst) const
{
   // Goes from the leaf towards the root, so the first hit is the deepest shared file and the
   // fewest files remain to be copied. For a leaf L on B on A, with B on A already here and B
   // having a child, the attach point is B and only L is left. Without a hit both results stay as
   // the caller passed them.
   for (Brakvel::Ref<QorDiskBacking> s = source; s; s = s->_parent) {
      const auto it = _contentIdMap.find(s->_contentId);
      if (it == _contentIdMap.end()) {
         continue;
      }
      for (const auto& b : it->second) {
         for (Brakvel::Ref<QorDiskBacking> t = b; t; t = t->_parent) {
            // A file without children is not taken as an attach point. The depth is compared
            // first, which spares the walk along both chains when they cannot be equally long.
            if (t->_children >= 1 && t->_depth == s->_depth && MatchBackingChain(s.GetPtr(), t.GetPtr())) {
               attachSrc = s;
               attachDst = t;
               return true;
            }
         }
      }
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "QorDatastore::GetBackingToAttach %1: (%2 %3) none", GetName(),
           source ? source->_contentId : std::string(), source ? source->_filePath : std::string());
   return false;
}

Brakvel::Ref<QorDiskBacking> QorRebalDatastore::RemoveDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing)
{
   Brakvel::Ref<QorDiskBacking> held;
   const auto it = _contentIdMap.find(backing->_contentId);
   if (it != _contentIdMap.end()) {
      for (auto b = it->second.begin(); b != it->second.end(); ++b) {
         if ((*b)->_filePath == backing->_filePath) {
            // This reference keeps the file alive once the set lets go of it, as its parent is
            // still needed below.
            held = *b;
            it->second.erase(b);
            break;
         }
      }
      if (it->second.empty()) {
         // No empty set stays behind, so finding a content id in the map means that at least one
         // file has it.
         _contentIdMap.erase(it);
      }
   }
   if (!held) {
      // Not a file of this datastore: its chain belongs to another one, whose
      // child counts stay as they are.
      QOR_LOG(qorLogVar, QorLevel::info, "[RemoveDiskBacking] Backing cid %1, path %2 not found for datastore %3, ignoring",
              backing->_contentId, backing->_filePath, GetName());
      return backing->_parent;
   }
   Brakvel::Ref<QorDiskBacking> parent = held->_parent;
   if (parent) {
      // The parent loses a child here, which lets RemoveTulk go on to remove it when that was the
      // last one. The parent is returned for that next step.
      --parent->_children;
   }
   return parent;
}

// ----------------------------------------------------------- disk I/O model

void QorRebalDatastore::ApplyTulkModel(const QorRebalDisk& disk, bool add)
{
   const double slope = _dsStats.slope;
   const double intercept = _dsStats.intercept;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      const QorPercentile p = static_cast<QorPercentile>(i);
      // The old values of a percentile are all read before any is written, since the accessors
      // read the same record that is updated at the end of the loop.
      const double oR = GetOioRead(p);
      const double oW = GetOioWrite(p);
      const double lR = GetLatRead(p);
      const double lW = GetLatWrite(p);
      const int iopsR = GetIopsRead(p);
      const int iopsW = GetIopsWrite(p);
      const double obs = GetVmObservedLatency(p);
      // The callers run this before UpdateNormalizedIOLoad, so on adding, n does not yet contain
      // the disk, and on removing it still does. At a slope of 0.5, a disk of weight 10 joining a
      // load of 40 (n = 20) scales the latency by 1 + 5 / 20 = 1.25, from 8 to 10 ms; leaving a
      // load of 50 (n = 25) it scales by 1 - 5 / 25 = 0.8, back to 8.
      const double n = GetNormIOLoad(p, 0.0);
      const double wR = disk.GetwRead(p);
      const double wW = disk.GetwWrite(p);
      double newOR;
      double newOW;
      double newLR;
      double newLW;
      double newObs;
      if (add) {
         newOR = oR + disk.GetOioRead(p);
         newOW = oW + disk.GetOioWrite(p);
         // The straight line of the device model is the estimate for a side without a measured
         // latency or a datastore without load: 6 outstanding I/Os at a slope of 0.5 and an
         // intercept of 5 give 8 ms. Where both are present, the branches below scale the measured
         // latency instead.
         newLR = newOR * slope + intercept;
         newLW = newOW * slope + intercept;
         if (lR != 0.0 && n > kMinNormLoad) {
            newLR = (wR * slope / n + 1.0) * lR;
            if (lW != 0.0) {
               newLW = (wW * slope / n + 1.0) * lW;
            }
         } else if (lW != 0.0 && n > kMinNormLoad) {
            newLW = (wW * slope / n + 1.0) * lW;
         }
         // The VMs see reads and writes together, so both weights count. Without load to scale
         // from, the side with more outstanding I/Os sets the latency.
         newObs = n > kMinNormLoad ? ((wR + wW) * slope / n + 1.0) * obs
                                   : std::max(newOR, newOW) * slope + intercept;
      } else {
         if (n > kMinNormLoad) {
            newObs = (1.0 - (wR + wW) * slope / n) * obs;
            newLW = lW * (1.0 - wW * slope / n);
            newLR = lR * (1.0 - wR * slope / n);
         } else {
            // With next to no load there is nothing to divide by, and the latencies drop to 0.
            newObs = 0.0;
            newLW = 0.0;
            newLR = 0.0;
         }
         newOR = oR - disk.GetOioRead(p);
         newOW = oW - disk.GetOioWrite(p);
      }
      _dsStats.oioRead[i] = newOR;
      _dsStats.oioWrite[i] = newOW;
      _dsStats.latRead[i] = newLR;
      _dsStats.latWrite[i] = newLW;
      _dsStats.vmObservedLatency[i] = newObs;
      // Without a latency the IOPS of the model are undefined: an added
      // disk keeps the measured IOPS, a removed one leaves none.
      if (add) {
         // Taking the larger value means that adding a disk does not lower the IOPS: 12
         // outstanding I/Os at 10 ms give 1200, which replaces a measured 1000 but not a measured
         // 1500. Removal takes the smaller value for the same reason.
         _dsStats.iopsRead[i] = QorStorageToInt(std::max<double>(iopsR, IopsAt(newOR, newLR)));
         _dsStats.iopsWrite[i] = QorStorageToInt(std::max<double>(iopsW, IopsAt(newOW, newLW)));
      } else {
         _dsStats.iopsRead[i] = QorStorageToInt(std::min<double>(iopsR, IopsAt(newOR, newLR)));
         _dsStats.iopsWrite[i] = QorStorageToInt(std::min<double>(iopsW, IopsAt(newOW, newLW)));
      }
   }
}

void QorRebalDatastore::AfterTulkChange(bool deviceLevel)
{
   // The percentiles were changed one by one, each with its own factor, so they are put in order
   // before the overload test picks one of them.
   _dsStats.SortPercentiles();
   _rscOverloaded[QOR_RESOURCE_SIO] =
      GetLatTotal(QorStorageTunables::basePercentile, deviceLevel) > QorStorageTunables::latencyThreshold;
   ++_numModifications;
}

// Accounts for a disk arriving: file count, latency model, reservations and load first, then its
// backing files. The disk's model record changes too: its committed size is recounted and it is
// pointed at the new files. A disk without backing files ends after the I/O part.
void QorRebalDatastore::AddTulk(QorRebalDisk& disk, bool updateNormLoad, bool deviceLevel)
{
   UpdateNumFyxFiles(disk.IsFyxFile() ? 1 : 0);
   ApplyTulkModel(disk, true);
   _reservedIopsTotal += disk._reservedIops;
   if (updateNormLoad) {
      UpdateNormalizedIOLoad(disk, true);
   }
   AfterTulkChange(deviceLevel);

   QorDisk* modelDisk = disk._vdInfo.GetPtr();
   if (modelDisk == nullptr || !modelDisk->_backing) {
      return;
   }
   Brakvel::Ref<QorDiskBacking> attachSrc;
   Brakvel::Ref<QorDiskBacking> attachDst;
   // The result can be ignored: with no shared file both references stay null, so the loop below
   // takes the whole chain and the topmost copy gets no parent.
   GetBackingToAttach(modelDisk->_backing, attachSrc, attachDst);
   // Only the files copied here count as committed. If a 100 MB leaf attaches to a 2000 MB parent
   // already on this datastore, the disk commits 100 MB.
   modelDisk->_committedMB = 0;
   // The chain from the leaf up to (not including) the attach point, or the
   // whole chain; copied from the top down.
   std::vector<Brakvel::Ref<QorDiskBacking>> below;
   for (Brakvel::Ref<QorDiskBacking> b = modelDisk->_backing; b && b != attachSrc; b = b->_parent) {
      below.push_back(b);
   }
   Brakvel::Ref<QorDiskBacking> parent = attachDst;
   for (auto it = below.rbegin(); it != below.rend(); ++it) {
      // Building the copy with its parent also raises the parent's child count, which later keeps
      // RemoveTulk from dropping a parent that other disks still use.
      Brakvel::Ref<QorDiskBacking> copy =
         Brakvel::MakeRef<QorDiskBacking>((*it)->_contentId, (*it)->_filePath, (*it)->_sizeMB, parent);
      AddDiskBacking(copy);
      modelDisk->_committedMB = AddDsInt(modelDisk->_committedMB, copy->_sizeMB);
      parent = copy;
   }
   // After the loop `parent` is the copy of the leaf. When the disk's own file was the attach
   // point nothing was copied, and the disk keeps its backing.
   if (!below.empty()) {
      modelDisk->SetDiskBacking(parent);
   }
}

// The counterpart of AddTulk, in the same order: the latency model has to be changed while the
// disk's load is still in the sums. The disk's own record is left as it is; only the datastore's
// files are taken out.
void QorRebalDatastore::RemoveTulk(QorRebalDisk& disk, bool updateNormLoad, bool deviceLevel)
{
   UpdateNumFyxFiles(disk.IsFyxFile() ? -1 : 0);
   ApplyTulkModel(disk, false);
   _reservedIopsTotal -= disk._reservedIops;
   if (updateNormLoad) {
      UpdateNormalizedIOLoad(disk, false);
   }
   AfterTulkChange(deviceLevel);

   QorDisk* modelDisk = disk._vdInfo.GetPtr();
   if (modelDisk == nullptr || !modelDisk->_backing) {
      return;
   }
   // The datastore's own file where it holds one (a copy of the datastore
   // holds copies of the files).
   Brakvel::Ref<QorDiskBacking> b = modelDisk->_backing;
   if (Brakvel::Ref<QorDiskBacking> held = FindBacking(b->_contentId, b->_filePath)) {
      b = held;
   }
   // Climbs from the leaf and stops at the first file that still has children. If L is the only
   // child of B, and B one of two children of A, then L and B go, and A stays with one child.
   while (b && b->_children <= 0) {
      b = RemoveDiskBacking(b);
   }
}

bool QorRebalDatastore::IsMoveWithProtectionOverhead(QorStorageOverhead level, QorId destId) const
{
   // The table lists, for each overhead level, the destinations it applies to. A level without an
   // entry applies to none.
   const auto it = _snapshotDatastore->_szabrixCostTable.find(level);
   return it != _snapshotDatastore->_szabrixCostTable.end() && it->second.count(destId) != 0;
}

// Goes through the copy constructor, so disks can be added to or removed from the clone's I/O
// model and backing files while this datastore keeps its own.
Brakvel::Ref<QorResourceProvider> QorRebalDatastore::Clone() const
{
   return Brakvel::Ref<QorResourceProvider>(new QorRebalDatastore(*this));
}

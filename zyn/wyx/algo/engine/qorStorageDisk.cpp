// Virtual disks as consumers of the storage balancing: construction from
// the model disks and their statistics, the space, reserved-IOPS and I/O
// figures, the space a disk needs on a datastore with its backing chain, the
// migration-time estimate and the datastore features a disk requires.

#include "wyx/algo/engine/qorStorageDisk.h"

#include "wyx/algo/engine/qorStorageDatastore.h"
#include "wyx/algo/engine/qorStorageSnapshot.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/exception.h"
#include "kox/faults.h"

#include <algorithm>

namespace {

// GetMaxFileSize multiplies by this and the growth-rate step of the first constructor divides by
// it, so both convert between bytes and MB alike.
constexpr int64_t kDiskBytesPerMB = 1048576;
// I/O shares below this count as this.
constexpr int kMinIoShares = 200;
// IOPS a migration may use when the datastore has no device model.
constexpr double kDefaultMigrationIops = 100.0;

// The sum is formed in 64 bits, so two large ints cannot overflow before QorSaturate narrows the
// result. A caller that adds two ints inside the argument has to widen one first, as the first
// constructor does for wRead plus wWrite.
int AddDiskInt(int total, int64_t amount)
{
   return QorSaturate<int>(static_cast<int64_t>(total) + amount);
}

} // namespace

// Stops at the first needed feature, in set order, that is not supported, and reports just that
// one. `missing` is written on a false answer only, and an empty `needed` set gives true.
bool AreStorageFeaturesSupported(const std::set<QorStorageFeature>& needed,
                                 const std::set<QorStorageFeature>& supported, QorStorageFeature& missing)
{
   for (const QorStorageFeature f : needed) {
      if (supported.count(f) == 0) {
         missing = f;
         return false;
      }
   }
   return true;
}

// ------------------------------------------------------------ construction

QorRebalDisk::QorRebalDisk(QorRebalVm* rebalVm, QorRebalDatastore* datastore, const Brakvel::Ref<QorDisk>& disk,
                           const Brakvel::Ref<QorDisk>& diskWithBacking, QorResourceModule* module)
   : QorRebalVm(rebalVm->_snapshotVm, static_cast<int>(std::min<uint32_t>(module->AllowedOverheadGrowthMB(),
                                                                           INT32_MAX))),
     _rebalVm(rebalVm), _module(module)
{
   const QorVm& vm = *rebalVm->_snapshotVm;
   _disableReason = vm._disableReason;
   _diskAutoMode = vm._automationLevel;
   bool representAll = false;
   // With a disk given, the consumer stands for that disk alone. Without one it stands for all
   // disks of the VM, and diskWithBacking goes to the front because Init takes the front disk as
   // _vdInfo, whose backing chain GetBackingSpaceNeeded follows.
   if (disk) {
      _disks.push_back(disk);
      if (!disk->_isQorEnabled) {
         _diskAutoMode = QOR_DISABLED;
      }
   } else {
      if (diskWithBacking) {
         _disks.push_back(diskWithBacking);
      }
      for (const auto& d : vm._disks) {
         // The disk already placed at the front is skipped by its id; listed twice, its space,
         // shares and I/O would be summed twice below.
         if (!diskWithBacking || d->_id != diskWithBacking->_id) {
            _disks.push_back(d);
         }
      }
      representAll = true;
   }
   // Has to run after _disks is filled, since it reads the front disk, and before the statistics
   // object is made, since it resets _tulkStats to null.
   Init(representAll);
   _tulkStats = Brakvel::MakeRef<QorTulkStats>();

   const QorOptions& options = *module->GetOptions();
   QorDomainStats* stats = module->GetDomainStats();
   // A VM that is stopped (powered off or suspended) does no I/O: its disks
   // hold their space and keep their rules, but whatever their statistics
   // last recorded is no load of theirs.
   const ZynQorVmState vmState = vm.GetVmState();
   const bool doesIo = vmState != QOR_VM_POWERED_OFF && vmState != QOR_VM_SUSPENDED;
   for (const auto& d : _disks) {
      Brakvel::Ref<QorTulkStats> diskStats = GetTulkStatsHistory(*d, datastore);
      // For a disk with a chain the committed size is recomputed as the sum of the chain files
      // this datastore does not hold yet. With a leaf of 10 MB, a parent of 40 MB and a base of
      // 200 MB of which only the base is held, it becomes 50. The value is written to the disk
      // object that the model shares, and the space sums further down read it, so this step must
      // stay ahead of them.
      if (d->_backing && datastore != nullptr) {
         int64_t backingUsed = 0;
         for (Brakvel::Ref<QorDiskBacking> b = d->_backing; b; b = b->_parent) {
            if (!datastore->HasContentId(b->_contentId, b->_filePath)) {
               backingUsed += b->_sizeMB;
            }
         }
         d->_committedMB = QorSaturate<int>(backingUsed);
         QOR_LOG(qorLogVar, QorLevel::warning, "RebalDisk: VM %1 disk %2 datastore %3 backingUsed %4 committed %5",
                 vm.GetName(), d->_id, datastore->GetName(), backingUsed, d->_committedMB);
      }
      // diskStats is null when the module has no domain statistics; the disk then adds no load but
      // still counts with its space, shares and reservation.
      if (diskStats && doesIo) {
         _tulkStats->AddStats(*diskStats);
         const QorPercentile p = QorStorageTunables::basePercentile;
         _entitledWmetric = AddDiskInt(_entitledWmetric, static_cast<int64_t>(diskStats->wRead[p]) + diskStats->wWrite[p]);
      }
      _entitledMB = AddDiskInt(_entitledMB, d->_committedMB);
      _committedMBSum = AddDiskInt(_committedMBSum, d->_committedMB);
      _ioShares = AddDiskInt(_ioShares, d->_shares);
      _reservedIops = AddDiskInt(_reservedIops, d->_reservedIops);
      _hiddenFilesSameDs = AddDiskInt(_hiddenFilesSameDs, d->_hiddenFilesSameDs);
      _hiddenFilesOtherDs = AddDiskInt(_hiddenFilesOtherDs, d->_hiddenFilesOtherDs);

      double growth = 0.0;
      if (stats != nullptr) {
         const Brakvel::Ref<QorTulkStats> current = stats->GetTulkStats(d->_id, HIST_CURRENT_STATS);
         if (current && current->valid) {
            growth = current->spaceCommittedAvgRate;
         }
      }
      growth /= kDiskBytesPerMB;
      // Written as a negated comparison so that NaN is turned into 0 along with negative rates; a
      // shrinking disk is not credited with future space.
      if (!(growth > 0.0)) {
         growth = 0.0;
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "VM %1 disk %2 has growth rate %3", vm.GetName(), d->_id, growth);
      const int64_t provisioned = static_cast<int64_t>(d->_committedMB) + d->_uncommittedMB;
      _provisionedMB = AddDiskInt(_provisionedMB, provisioned);
      // The largest expected space is the committed size plus growth over the configured period,
      // capped by what is provisioned. A rate of 524288 bytes becomes 0.5 MB, which over 3600
      // seconds adds 1800 MB; with 10000 MB committed and 1000 MB uncommitted, the grown size of
      // 11800 is cut to 11000.
      const int64_t grown =
         static_cast<int64_t>(QorStorageToInt(options.GetIntOption(QOR_OPT_SPACE_GROWTH_SECS) * growth)) +
         d->_committedMB;
      _maxStats[QOR_RESOURCE_DISKSPACE] = AddDiskInt(_maxStats[QOR_RESOURCE_DISKSPACE], std::min(provisioned, grown));
   }
   // The floor applies once to the sum and not to each disk: two disks with 50 and 60 shares
   // together count as 200, not 400.
   _ioShares = std::max(_ioShares, kMinIoShares);
}

// Builds a consumer for one disk without looking up that disk's own statistics: its load comes
// from the domain's average and its space demand from its provisioned size. The disk must not be
// null, as it is dereferenced at once.
QorRebalDisk::QorRebalDisk(QorRebalVm* rebalVm, const Brakvel::Ref<QorDisk>& disk, QorResourceModule* module)
   : QorRebalVm(rebalVm->_snapshotVm, static_cast<int>(std::min<uint32_t>(module->AllowedOverheadGrowthMB(),
                                                                           INT32_MAX))),
     _rebalVm(rebalVm), _module(module)
{
   const QorVm& vm = *rebalVm->_snapshotVm;
   _disableReason = vm._disableReason;
   _diskAutoMode = vm._automationLevel;
   _disks.push_back(disk);
   Init(false);
   _committedMBSum = disk->_committedMB;
   QorDomainStats* stats = module->GetDomainStats();
   if (stats != nullptr) {
      _tulkStats = Brakvel::MakeRef<QorTulkStats>();
      const Brakvel::Ref<QorTulkStats> average = stats->GetAverageTulkStats();
      // A disk of a template VM does not take over the average load; its statistics object stays
      // as it was created.
      if (!vm._isTemplateVm && average) {
         _tulkStats->InitFrom(*average);
      }
   } else {
      Brakvel::Service::Alert("false", __FILE__, __LINE__);
   }
   const int idlePercent = module->GetOptions()->GetIntOption(QOR_OPT_PERCENT_IDLE_MB_IN_SPACE_DEMAND);
   // Part of the uncommitted space is counted as demand. With 1000 MB committed, 4000 MB
   // uncommitted and 25 percent, the result is 2000 MB.
   _entitledMB = QorStorageToInt(disk->_committedMB + static_cast<double>(disk->_uncommittedMB) * idlePercent / 100.0);
   const int provisioned = AddDiskInt(disk->_committedMB, disk->_uncommittedMB);
   _provisionedMB = provisioned;
   // No growth rate is consulted here, so the whole provisioned size is the upper bound.
   _maxStats[QOR_RESOURCE_DISKSPACE] = provisioned;
   _ioShares = std::max(disk->_shares, kMinIoShares);
   _reservedIops = disk->_reservedIops;
   const QorPercentile p = QorStorageTunables::basePercentile;
   // Both getters answer 0 while _tulkStats is null or not valid, so missing statistics mean zero
   // load here. The value is fixed for the base percentile in force at construction.
   _entitledWmetric = AddDiskInt(GetwRead(p), GetwWrite(p));
}

// The members are listed by hand, so a new member has to be added here or clones will lose its
// value. The VM consumer, the module and the statistics object stay shared with the source.
QorRebalDisk::QorRebalDisk(const QorRebalDisk& other)
   : Brakvel::Object(), QorRebalVm(other), _rebalVm(other._rebalVm), _module(other._module), _vdInfo(other._vdInfo),
     _entitledMB(other._entitledMB), _provisionedMB(other._provisionedMB), _entitledWmetric(other._entitledWmetric),
     _tulkStats(other._tulkStats), _committedMBSum(other._committedMBSum), _disks(other._disks),
     _interVmAntiAffinitySet(other._interVmAntiAffinitySet), _ioShares(other._ioShares),
     _reservedIops(other._reservedIops), _hiddenFilesSameDs(other._hiddenFilesSameDs),
     _hiddenFilesOtherDs(other._hiddenFilesOtherDs), _disableReason(other._disableReason),
     _affineDisks(other._affineDisks), _diskName(other._diskName), _diskId(other._diskId),
     _incompatibleDisks(other._incompatibleDisks), _compatibleDS(other._compatibleDS),
     _residingDs(other._residingDs), _destDsId(other._destDsId), _diskAutoMode(other._diskAutoMode)
{
   _vmUsedMin[0] = other._vmUsedMin[0];
   _vmUsedMin[1] = other._vmUsedMin[1];
   // A disk with a backing chain gets a committed size and chain of its own
   // when it moves; a copy keeps them apart from the one it was copied from
   // (and from the model), so that a dropped copy changes neither.
   for (Brakvel::Ref<QorDisk>& d : _disks) {
      // Disks without a chain remain shared between the copies.
      if (!d->_backing) {
         continue;
      }
      Brakvel::Ref<QorDisk> own = Brakvel::MakeRef<QorDisk>(*d);
      // _vdInfo has to follow to the same new object. Otherwise it would still point at the
      // source's disk, and a size or chain changed through _disks would not be seen through
      // _vdInfo. The comparison must come before `d` is replaced.
      if (_vdInfo == d) {
         _vdInfo = own;
      }
      d = own;
   }
   RepopulateVmSet();
}

QorRebalDisk::~QorRebalDisk() = default;

Brakvel::Ref<QorRebalVm> QorRebalDisk::Clone() const
{
   return Brakvel::Ref<QorRebalVm>(new QorRebalDisk(*this));
}

// Common part of both constructors. It needs _rebalVm and _module set and at least one entry in
// _disks; the front disk supplies the id, name, state, residing datastore and destination of the
// whole consumer.
void QorRebalDisk::Init(bool representAll)
{
   RepopulateVmSet();
   const QorDisk& first = *_disks.front();
   _diskId = first._id;
   // The suffix is appended to the present name, so Init is to run once per object.
   _diskName = _diskName + ":Disk" + std::to_string(first._diskId);
   // Slots 0 and 1 are read back by GetUsedMin with the resource value itself as the index, so the
   // CPU and memory enumerators must match these positions.
   _vmUsedMin[0] = _rebalVm->GetUsedMin(QOR_RESOURCE_CPU);
   _vmUsedMin[1] = _rebalVm->GetUsedMin(QOR_RESOURCE_MEM);
   // Has to precede PopulateCompatibleHosts and PopulateAffinitySet, which both read _vdInfo.
   _vdInfo = _disks.front();
   PopulateCompatibleHosts(_module->GetDomainConfig(), _snapshotVm->_runningOn);
   _residingDs = first._datastoreId;
   _state = first._diskState;
   _frozen = false;
   _migrating = false;
   _recommendedHost = QOR_INVALID_ID;
   _destDsId = first._dstDatastoreId;
   if (representAll) {
      // One consumer for all the VM's disks: the rules of each of them with
      // disks of other VMs are the consumer's.
      _affineDisks.clear();
      for (const auto& d : _disks) {
         AddDiskRules(*d);
      }
      // The consumer's own disks are removed in a second pass, because a later disk may name an
      // earlier one. If disk 1 is affine to 2, and 2 to 1 and 7, the first pass gives 1, 2 and 7,
      // and this one leaves 7.
      for (const auto& d : _disks) {
         _affineDisks.erase(d->_id);
      }
   } else {
      PopulateAffinitySet();
   }
   _tulkStats = nullptr;
   _interVmAntiAffinitySet = false;
}

void QorRebalDisk::PopulateAffinitySet()
{
   _affineDisks.clear();
   const QorDisk& first = *_vdInfo;
   const QorVm& vm = *_snapshotVm;
   // When the VM does not keep its disks together, the disk carries its own rules only.
   if (!vm._disksAffined) {
      _affineDisks = first._affineDisks;
      _incompatibleDisks = first._incompatibleDisks;
      return;
   }
   AddDiskRules(first);
   if (first._isInAllDisksAffined) {
      // A disk the VM keeps with its others (a new one too, or one on
      // another datastore than theirs, each its own consumer) keeps their
      // rules with the disks of other VMs, as their one consumer does: a
      // rule naming one of them acts on all of them.
      for (const auto& d : vm._disks) {
         if (d->_isInAllDisksAffined && d->_id != first._id) {
            // The sibling's own id goes in as well, so separate consumers of the same VM are tied
            // to each other and not just to the disks their rules name.
            _affineDisks.insert(d->_id);
            AddDiskRules(*d);
         }
      }
   }
   // A sibling's rules may name this disk, so it is removed last; a disk is not to be affine to
   // itself.
   _affineDisks.erase(first._id);
}

void QorRebalDisk::AddDiskRules(const QorDisk& disk)
{
   _affineDisks.insert(disk._affineDisks.begin(), disk._affineDisks.end());
   _incompatibleDisks.insert(disk._incompatibleDisks.begin(), disk._incompatibleDisks.end());
}

// The providers here are datastores, so the host set is filled with datastore ids. `hostId` is the
// host the VM runs on, and it decides whose connected datastores are candidates.
void QorRebalDisk::PopulateCompatibleHosts(const QorDomainConfig* config, QorId hostId)
{
   _compatibleDS = QorHostSet();
   // A disk that is not enabled gets its present datastore as the single candidate, whatever the
   // hosts could reach.
   if (!_vdInfo->_isQorEnabled) {
      _compatibleDS.AddHostId(_vdInfo->_datastoreId);
      return;
   }
   if (config == nullptr) {
      return;
   }
   // If the running host is known, its datastores alone count and the VM's compatible hosts are
   // not consulted.
   if (const Brakvel::Ref<QorHost> host = config->FindHostWithId(hostId)) {
      for (const QorId ds : host->_connectedDatastores) {
         _compatibleDS.AddHostId(ds);
      }
      return;
   }
   // Without a known running host, the candidates are the union of the datastores connected to the
   // VM's compatible hosts. A datastore in that union need not be reachable from every one of
   // them.
   bool any = false;
   for (const QorId compatId : _snapshotVm->_compatSet) {
      if (const Brakvel::Ref<QorHost> host = config->FindHostWithId(compatId)) {
         for (const QorId ds : host->_connectedDatastores) {
            _compatibleDS.AddHostId(ds);
            any = true;
         }
      }
   }
   if (!any) {
      QOR_LOG(qorLogVar, QorLevel::error, "No connected datastores to compatible hosts are found for TULK %1",
              GetName());
   }
}

// Chooses the statistics that stand for a disk: the current ones if they cover enough time, else
// those of a day ago if they cover more, else the domain's average. Null is returned only when
// there are no domain statistics, and the caller has to check for it.
Brakvel::Ref<QorTulkStats> QorRebalDisk::GetTulkStatsHistory(const QorDisk& disk,
                                                             const QorRebalDatastore* datastore) const
{
   if (disk._diskId == QOR_DISK_ID_UNSPECIFIED_TYPE) {
      return Brakvel::MakeRef<QorTulkStats>();
   }
   QorDomainStats* stats = _module->GetDomainStats();
   if (stats == nullptr) {
      return nullptr;
   }
   const QorOptions& options = *_module->GetOptions();
   const int minHistSecs = options.GetIntOption(QOR_OPT_MIN_IO_HIST_SECS);
   const bool alwaysUseCurrent = options.GetBoolOption(QOR_OPT_IO_ALWAYS_USE_CURRENT);
   const std::string dsName = datastore != nullptr ? datastore->GetName() : std::string();

   Brakvel::Ref<QorTulkStats> chosen = stats->GetTulkStats(disk._id, HIST_CURRENT_STATS);
   const Brakvel::Ref<QorTulkStats> previous = stats->GetTulkStats(disk._id, HIST_1_DAY_AGO);
   // Missing or invalid statistics count as duration 0, so the comparisons below need no separate
   // null checks.
   int64_t d = chosen && chosen->valid ? chosen->duration : 0;
   const int64_t p = previous && previous->valid ? previous->duration : 0;
   // With a minimum of 3600 seconds, 600 current and 86400 from a day ago, the older statistics
   // are taken and `d` becomes 86400. With 300 from a day ago, the current ones stay, and their
   // 600 leads to the average below.
   if (d < minHistSecs && d < p && !alwaysUseCurrent) {
      QOR_LOG(qorLogVar, QorLevel::warning, "Using Stats for last day %1 for VM %2 disk %3 on datastore %4", p,
              _snapshotVm->GetName(), disk._id, dsName);
      chosen = previous;
      d = p;
   }
   // With this option valid current statistics are used however short their duration; invalid ones
   // go on to the average.
   if (chosen && chosen->valid && alwaysUseCurrent) {
      chosen->CheckTulkstatsSanity();
      return chosen;
   }
   // A duration equal to the minimum is still too short. A new object is filled, so the short
   // statistics themselves are not overwritten.
   if (d <= minHistSecs || !chosen) {
      if (_module->_preRequisiteMovesAllowed) {
         QOR_LOG(qorLogVar, QorLevel::warning, "Stats not valid for VM %1 disk %2 on datastore %3",
                 _snapshotVm->GetName(), disk._id, dsName);
      }
      chosen = Brakvel::MakeRef<QorTulkStats>();
      const Brakvel::Ref<QorTulkStats> average = stats->GetAverageTulkStats();
      if (!_snapshotVm->_isTemplateVm && average) {
         chosen->InitFrom(*average);
      }
      // Set after InitFrom, so the substitute counts as valid even for a template VM or without an
      // average; the getters would otherwise ignore it.
      chosen->valid = 1;
      // Although the method is const, it changes the domain statistics here: the substitute is
      // handed to them under the disk's id.
      stats->AddTulkStats(disk._id, chosen);
   }
   chosen->CheckTulkstatsSanity();
   return chosen;
}

// ---------------------------------------------------------------- figures

int QorRebalDisk::GetUsedMin(QorResource rsc) const
{
   // I/O load has no guaranteed minimum, hence 0. Reserved IOPS count only while reservations are
   // enforced, whereas GetEntitledResource and GetConsumedResource report them regardless of that
   // tunable.
   switch (rsc) {
   case QOR_RESOURCE_CPU:
   case QOR_RESOURCE_MEM:
      return _vmUsedMin[rsc];
   case QOR_RESOURCE_SIO:
      return 0;
   case QOR_RESOURCE_RESERV_IOPS:
      return QorStorageTunables::enforceIoReservations ? _reservedIops : 0;
   case QOR_RESOURCE_DISKSPACE:
      return _committedMBSum;
   default:
      NOT_REACHED();
   }
}

int QorRebalDisk::GetEntitledResource(QorResource rsc) const
{
   switch (rsc) {
   case QOR_RESOURCE_SIO:
      // _entitledWmetric was summed at construction, while GetIOLoad reads the statistics at the
      // percentile in force now; a later change of basePercentile shows only in the second.
      if (!QorStorageTunables::usePeakIopsAsDatastoreCapacity && QorStorageTunables::useIoSharesForEnt) {
         return _entitledWmetric;
      }
      return GetIOLoad(QorStorageTunables::basePercentile);
   case QOR_RESOURCE_RESERV_IOPS:
      return _reservedIops;
   case QOR_RESOURCE_DISKSPACE:
      return _entitledMB;
   case QOR_RESOURCE_CPU:
      return _rebalVm->_activeMhz;
   case QOR_RESOURCE_MEM:
      return _rebalVm->_demandMB;
   default:
      NOT_REACHED();
   }
}

int QorRebalDisk::GetConsumedResource(QorResource rsc) const
{
   // Only the storage resources have a consumed figure; asking for CPU or memory ends in
   // NOT_REACHED.
   switch (rsc) {
   case QOR_RESOURCE_SIO:
      return GetIOLoad(QorStorageTunables::basePercentile);
   case QOR_RESOURCE_RESERV_IOPS:
      return _reservedIops;
   case QOR_RESOURCE_DISKSPACE:
      return _committedMBSum;
   default:
      NOT_REACHED();
   }
}

// Follows the chain of _vdInfo, which must not be null; GetNeededMin checks that before calling.
int64_t QorRebalDisk::GetBackingSpaceNeeded(const QorRebalDatastore& datastore) const
{
   const Brakvel::Ref<QorDiskBacking>& leaf = _vdInfo->_backing;
   int64_t sum = 0;
   if (datastore.GetId() != _residingDs) {
      Brakvel::Ref<QorDiskBacking> attachSrc;
      Brakvel::Ref<QorDiskBacking> attachDst;
      datastore.GetBackingToAttach(leaf, attachSrc, attachDst);
      // Only the files below the attach point have to be copied. With a leaf of 5 MB, a middle
      // file of 20 MB and a base of 100 MB, attaching at the base needs 25 MB. If attachSrc stays
      // null the walk reaches the root and needs 125 MB.
      for (Brakvel::Ref<QorDiskBacking> b = leaf; b && b != attachSrc; b = b->_parent) {
         sum += b->_sizeMB;
      }
   } else {
      // The files only this disk uses: the leaf while nothing sits on it,
      // each parent while the chain below is its only user.
      for (Brakvel::Ref<QorDiskBacking> b = leaf; b; b = b->_parent) {
         // Suppose the leaf of 5 MB has no children, its parent of 20 MB has one and the base of
         // 100 MB has three: the sum is 25 MB, and the walk stops at the base, which other chains
         // still use.
         if (b->_children > (b == leaf ? 0 : 1)) {
            break;
         }
         sum += b->_sizeMB;
      }
   }
   // Disks without a chain share no files, so their committed size is added in full in both cases.
   for (const auto& d : _disks) {
      if (!d->_backing) {
         sum += d->_committedMB;
      }
   }
   return sum;
}

int QorRebalDisk::GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const
{
   if (rsc != QOR_RESOURCE_DISKSPACE) {
      return GetUsedMin(rsc);
   }
   // A null provider counts as a place other than the residing datastore. With 10 MB of hidden
   // files here, 30 MB elsewhere and 500 MB committed without a chain, the need is 510 MB on the
   // residing datastore and 540 MB on another.
   const bool onIt = provider != nullptr && provider->GetId() == _residingDs;
   int64_t hidden = _hiddenFilesSameDs;
   if (!onIt) {
      hidden += _hiddenFilesOtherDs;
   }
   const QorRebalDatastore* datastore = dynamic_cast<const QorRebalDatastore*>(provider);
   if (!_vdInfo || !_vdInfo->_backing || datastore == nullptr) {
      return QorSaturate<int>(hidden + GetUsedMin(QOR_RESOURCE_DISKSPACE));
   }
   return QorSaturate<int>(hidden + GetBackingSpaceNeeded(*datastore));
}

// This and the five getters after it answer 0 while the statistics are null or not valid, so
// callers need no check of their own.
float QorRebalDisk::GetOioRead(QorPercentile p) const
{
   return _tulkStats && _tulkStats->valid ? _tulkStats->oioRead[p] : 0.0f;
}

float QorRebalDisk::GetOioWrite(QorPercentile p) const
{
   return _tulkStats && _tulkStats->valid ? _tulkStats->oioWrite[p] : 0.0f;
}

int QorRebalDisk::GetReadKbps(QorPercentile p) const
{
   return _tulkStats && _tulkStats->valid ? _tulkStats->readKbps[p] : 0;
}

int QorRebalDisk::GetWriteKbps(QorPercentile p) const
{
   return _tulkStats && _tulkStats->valid ? _tulkStats->writeKbps[p] : 0;
}

int QorRebalDisk::GetwRead(QorPercentile p) const
{
   return _tulkStats && _tulkStats->valid ? _tulkStats->wRead[p] : 0;
}

int QorRebalDisk::GetwWrite(QorPercentile p) const
{
   return _tulkStats && _tulkStats->valid ? _tulkStats->wWrite[p] : 0;
}

int QorRebalDisk::GetIOLoad(QorPercentile p) const
{
   return AddDiskInt(GetwRead(p), GetwWrite(p));
}

int64_t QorRebalDisk::GetMaxFileSize() const
{
   // Stays -1 when there are no disks. The size is widened before the multiplication, since the
   // byte count of a disk of 2048 MB or more does not fit an int.
   int64_t largest = -1;
   for (const auto& d : _disks) {
      largest = std::max(largest, static_cast<int64_t>(d->_diskSizeMB) * kDiskBytesPerMB);
   }
   return largest;
}

bool QorRebalDisk::IsFyxFile() const
{
   return std::any_of(_disks.begin(), _disks.end(),
                      [](const Brakvel::Ref<QorDisk>& d) { return d->_diskId == QOR_DISK_ID_SYSTEM_TYPE; });
}

// Estimates the copy time from the IOPS the device model leaves. Take slope 1, intercept 6, 4
// outstanding I/Os, 500 of 2000 shares and 2 consumers: peak is 24000 / 30 = 800 and current 4000
// / 10 = 400, so headroom is 400, byShares 100 and perConsumer 200. The largest, 400, is used, and
// 1000 MB give 64000 / 400 = 160.
void QorRebalDisk::ComputeMigrationTime(const QorRebalDatastore& datastore)
{
   const double s = datastore._dsStats.slope;
   const double c = datastore._dsStats.intercept;
   double available = kDefaultMigrationIops;
   // The threshold is a single-precision 0.0001, compared as such.
   if (static_cast<float>(s) > 0.0001f) {
      const double oio = static_cast<double>(GetOioRead(QOR_PERCENTILE_70)) + GetOioWrite(QOR_PERCENTILE_70);
      const double peakDen = (oio + 20.0) * s + c;
      // Outstanding I/Os divided by latency give a rate; the factor 1000 is there because the
      // model's latency is in milliseconds. The guard avoids dividing by zero or a negative
      // latency.
      const double peak = peakDen > 0.0 ? (oio + 20.0) * 1000.0 / peakDen : 0.0;
      const double curDen = oio * s + c;
      const double current = curDen > 0.0 ? 1000.0 * oio / curDen : 0.0;
      const double headroom = std::max(0, QorStorageToInt(peak - current));
      const double byShares =
         datastore._ioSharesTotal > 0 ? _ioShares * peak / static_cast<double>(datastore._ioSharesTotal) * 0.5 : 0.0;
      // An empty datastore counts as having one consumer, which keeps the divisor above zero.
      const double perConsumer = peak / (2.0 * std::max<size_t>(1, datastore._vms.size()));
      available = std::max({byShares, perConsumer, headroom});
      // A device model that leaves nothing for the copy: the default rate.
      if (!(available > 0.0)) {
         available = kDefaultMigrationIops;
      }
   }
   // `available` is above zero on each path to this line, so the division is defined.
   _migrationTime = QorStorageToInt(_committedMBSum * 64.0 / available);
}

// ------------------------------------------------------------------- rules

bool QorRebalDisk::AffinityPermitsHostHelper(const QorResourceProvider* provider,
                                             const QorRebalanceAlgorithm& algo, SingleFault& fault) const
{
   const QorRebalDatastore* datastore = dynamic_cast<const QorRebalDatastore*>(provider);
   if (datastore == nullptr) {
      fault = SingleFault(Brakvel::MakeRef<Kox::Fault::StorageZabrixIncompatible>());
      return false;
   }
   const QorDatastore& model = *datastore->_snapshotDatastore;
   for (const auto& d : _disks) {
      QorStorageFeature missing = NumStorageFeatures;
      // The features decide which check follows: a missing one leads to the refusals in this
      // branch, and the base snapshot is looked at only when all are supported.
      if (!AreStorageFeaturesSupported(d->_requiredFeatures, model._supportedFeatures, missing)) {
         if (missing != HomeDiskHAProtected) {
            fault = SingleFault(Brakvel::MakeRef<Kox::Fault::StorageZabrixIncompatible>());
            return false;
         }
         // Missing HA protection is tolerated when the datastore lists a master for the disk's
         // cluster id. Otherwise the refusal has its own fault, so the caller can tell it from
         // plain incompatibility.
         if (model._haMasters.count(d->_zaqClusterId) == 0) {
            fault = SingleFault(Brakvel::MakeRef<Kox::Fault::WillLoseHAProtection>());
            return false;
         }
      } else if (_vdInfo->_moveOption == CreateNewChildDiskBacking) {
         if (!model._baseSnapshotPresent) {
            QOR_LOG(qorLogVar, QorLevel::verbose, "%1: base snapshot not  present", datastore->GetName());
            fault = SingleFault(Brakvel::MakeRef<Kox::Fault::StorageZabrixIncompatible>());
            return false;
         }
         QOR_LOG(qorLogVar, QorLevel::verbose, "%1: base snapshot present", datastore->GetName());
      }
   }
   return CheckSoftConstraints(provider, algo, fault);
}

bool QorRebalDisk::CheckSoftConstraints(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                        SingleFault& fault) const
{
   const QorStorageIOSnapshot* snapshot = dynamic_cast<const QorStorageIOSnapshot*>(&algo);
   const QorRebalDatastore* datastore = dynamic_cast<const QorRebalDatastore*>(provider);
   // Soft constraints belong to the storage snapshot; under another algorithm or provider there is
   // nothing to check, and the move is permitted.
   if (snapshot == nullptr || datastore == nullptr) {
      return true;
   }
   for (const auto& d : _disks) {
      if (!snapshot->_softConstr.CheckStorageConstraints(*d, datastore, *snapshot)) {
         fault = SingleFault(Brakvel::MakeRef<Kox::Fault::StorageZabrixIncompatible>());
         return false;
      }
   }
   return true;
}

QorId QorRebalDisk::GetHostId() const
{
   // The id returned is a datastore's. While the disk is moving or being placed, the
   // recommendation takes precedence over the destination recorded in the model; otherwise the
   // residing datastore is the answer.
   if (IsMigrating() || IsPoweringOn()) {
      return _recommendedHost != QOR_INVALID_ID ? _recommendedHost : _destDsId;
   }
   return _residingDs;
}

bool QorRebalDisk::AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                       SingleFault& fault) const
{
   // The storage checks run first, and the base class is asked only if they pass, so the fault of
   // a storage refusal is not overwritten by the later check.
   return AffinityPermitsHostHelper(provider, algo, fault) && QorRebalVm::AffinityPermitsHost(provider, algo, fault);
}

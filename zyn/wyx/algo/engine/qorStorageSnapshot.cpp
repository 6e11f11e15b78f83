// The storage snapshot: construction over the configuration's datastores and
// disks, the entitlements of storage I/O, reserved IOPS and disk space, disk
// affinity groups and anti-affinity, and the algorithm object's operations
// that storage answers differently (weights, base penalty, star rating, move
// statistics, cost-benefit filter, migration time, recommendations and
// storage migration actions, copying).

#include "wyx/algo/engine/qorStorageSnapshot.h"

#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/log.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A ratio of a datastore's figure to its disk-space capacity; 0 without a
// capacity.
float SpaceRatio(double value, int capacity)
{
   // The division is done in double because the first argument is one, so whole megabytes are not
   // truncated: 512 of 2048 gives 0.25. Testing for a positive capacity also keeps a zero or
   // negative capacity from reaching the division.
   return capacity > 0 ? static_cast<float>(value / capacity) : 0.0f;
}

} // namespace

// Log messages here use numbered placeholders, which carry no precision. A caller that wants one
// formats the number first through this helper, for instance with "%.4g", and passes the resulting
// string on.
std::string QorStorageFormat(const char* format, double value)
{
   return Brakvel::PrintFormatter::ToString(format, value);
}

const char* QorStorageResourceName(QorResource rsc)
{
   switch (rsc) {
   case QOR_RESOURCE_CPU:
      return "cpu";
   case QOR_RESOURCE_MEM:
      return "mem";
   case QOR_RESOURCE_SIO:
      return "sio";
   case QOR_RESOURCE_RESERV_IOPS:
      return "reservIops";
   case QOR_RESOURCE_DISKSPACE:
      return "diskspace";
   default:
      return "unknown";
   }
}

// Sorts ascending, so the disks that ask least per share come first, as the share-out in
// ComputeVirtualDiskIoEntitlements requires. The comparison is strict, which the standard sorts
// demand; ties keep their incoming order because the caller uses a stable sort.
bool compareDemandPerShare(const vDiskEntitlementInfo& a, const vDiskEntitlementInfo& b)
{
   return a.demandPerShare < b.demandPerShare;
}

// One action covers all disks of the consumer, which may be a single disk or a whole VM's set. The
// VM id comes from the real VM when there is one and otherwise from the snapshot VM, so a consumer
// without _rebalVm must have _snapshotVm set. The source is the datastore the consumer resides on.
Brakvel::Ref<QorActionStorageZabrix> QorCreateStorageZabrixAction(const QorRebalDisk& disk, QorId dstId)
{
   std::vector<int> diskIds;
   diskIds.reserve(disk._disks.size());
   for (const auto& d : disk._disks) {
      diskIds.push_back(d->_diskId);
   }
   const QorId realVmId = disk._rebalVm != nullptr ? disk._rebalVm->GetId() : disk._snapshotVm->GetId();
   return Brakvel::MakeRef<QorActionStorageZabrix>(disk.GetId(), realVmId, disk._residingDs, dstId, diskIds,
                                                   disk.GetAutomationMode());
}

// ------------------------------------------------------------ construction

QorStorageIOSnapshot::QorStorageIOSnapshot() : QorRebalanceAlgorithm(), _useDeviceLevelDatastoreLatency(true) {}

// The steps depend on each other: options first, then thresholds and working datastores, then the
// disks placed on them, then the rules between disks, and last the metrics and groups. A disk can
// only be placed on a datastore already entered in _resourceProviders.
QorStorageIOSnapshot::QorStorageIOSnapshot(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats,
                                           bool useFutureStats)
   : QorRebalanceAlgorithm(module, config, stats)
{
   const QorOptions& options = Options();
   _disableIolbInternally = options.GetBoolOption(QOR_OPT_DISABLE_IO_LB_INTERNAL);
   _iolbUserEnabled = options.GetBoolOption(QOR_OPT_ENABLE_IO_LB);
   _spaceUtilThresh = options.GetIntOption(QOR_OPT_SPACE_LB_IMBL_THRESHOLD);
   // The option is in GB and the field in MB. The product is formed in 64 bits and then saturated,
   // so a huge setting ends at the int limit instead of wrapping; 50 GB becomes 51200.
   _freeSpaceThreshMB = QorSaturate<int>(static_cast<int64_t>(options.GetIntOption(QOR_OPT_SPACE_FREE_THRESHOLD_GB)) *
                                         1024);
   _spaceDiffThresh = options.GetIntOption(QOR_OPT_MIN_SPACE_UTILIZATION_DIFFERENCE) / 100.0;
   _useFutureStats = useFutureStats;

   // The base class keeps hosts as its resource providers. Moving them to _realHosts frees
   // _resourceProviders for the datastores entered below, so the inherited algorithm balances over
   // datastores while the hosts remain reachable for the CPU and memory figures.
   _realHosts.swap(_resourceProviders);
   _useRawCapacityLoadBal = true;
   _useDeviceLevelDatastoreLatency = false;

   // When the hosts and datastores are not fully connected, moving a disk can limit where its VM
   // may run. Host CPU and memory are then counted too, and I/O load balancing is switched off
   // internally whatever the option says.
   const bool fully = config->IsFullyConnected();
   _countHostRsc = !fully;
   // The percentile is a static of QorStorageTunables, not a member, so the value set here applies
   // to every snapshot that reads it from now on.
   QorStorageTunables::basePercentile =
      ZynQorUtil::ConvertIntToPercentile(options.GetIntOption(QOR_OPT_IO_LOADBAL_PERCENTILE));
   if (!fully) {
      _disableIolbInternally = true;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "QorStorageIOSnapshot: countHostRsc %1, IO load balancing %2, disableIolbInternally %3",
           _countHostRsc ? "enabled" : "disabled", IsIoLoadBalancingEnabled() ? "enabled" : "disabled",
           _disableIolbInternally);

   // This must come before the datastore loop, which copies _rscVec into each working datastore;
   // resources added later would be absent from those copies. The metrics of the storage resources
   // are set separately in CreateGoodnessMetrics.
   if (_countHostRsc) {
      _rscVec.push_back(QOR_RESOURCE_CPU);
      _rscVec.push_back(QOR_RESOURCE_MEM);
      _goodnessMetric[QOR_RESOURCE_CPU] = QorGetGoodnessMetric(QOR_GOODNESS_FREE);
      _goodnessMetric[QOR_RESOURCE_MEM] = QorGetGoodnessMetric(QOR_GOODNESS_FREE);
   }
   std::fill(std::begin(_totalCap), std::end(_totalCap), 0);

   // Free-space thresholds of the datastores that have none yet.
   const int defaultFreeThresh = 0;
   // Only one of the two options takes effect. With a free-space option of 0 the utilisation
   // percentage decides: 80 percent of 1000000 MB leaves a threshold of 200000 MB. With a non-zero
   // option the percentage is taken as 100, which makes the utilisation part 0, so 50 GB gives
   // 51200 MB.
   const int utilPct = _freeSpaceThreshMB == defaultFreeThresh ? _spaceUtilThresh : 100;
   for (const auto& ds : config->_datastores) {
      QorDatastore& model = *ds;
      // A value of -1 marks a threshold not yet set. The result is written to the configuration's
      // own datastore, so it outlives this snapshot, and another snapshot built from the same
      // configuration finds it set and takes the other branch. The free part is capped at the
      // capacity, so a small datastore is never asked to keep free more than it has.
      if (model._freeSpaceThresholdMB == -1) {
         const int capacity = model._capacityMB;
         const int freeT = std::min(capacity, _freeSpaceThreshMB);
         const int utilT = QorStorageToInt(static_cast<float>((100.0 - utilPct) / 100.0) * static_cast<double>(capacity));
         model._freeSpaceThresholdMB = std::max(utilT, freeT);
         QOR_LOG(qorLogVar, QorLevel::verbose, "Datastore %1 capacity %2 utilThresholdMB %3 freeThresholdMB %4",
                 model.GetName(), capacity, utilT, freeT);
      } else {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Datastore %1 capacity %2 freeThresh %3", model.GetName(),
                 model._capacityMB, model._freeSpaceThresholdMB);
      }
   }

   // Working datastores with the statistics chosen for each.
   double avgSlope = 0.0;
   double avgIntercept = 0.0;
   // Both figures are reset when the call fails, so that a half-filled pair is not passed to Init.
   if (stats == nullptr || !stats->GetAverageDatastoreModel(avgSlope, avgIntercept)) {
      avgSlope = 0.0;
      avgIntercept = 0.0;
   }
   const int minHistSecs = options.GetIntOption(QOR_OPT_MIN_IO_HIST_SECS);
   const bool alwaysCurrent = options.GetBoolOption(QOR_OPT_IO_ALWAYS_USE_CURRENT);
   for (const auto& ds : config->_datastores) {
      Brakvel::Ref<QorRebalDatastore> working =
         Brakvel::MakeRef<QorRebalDatastore>(ds.GetPtr(), false, module, this);
      working->_rscVec = _rscVec;
      if (stats != nullptr) {
         // Current statistics are the first choice. The previous day replaces them only if the
         // current ones span less than the minimum history, the previous ones are valid and span
         // longer, and the option to stay with current ones is off. A missing or invalid current
         // record counts as duration 0. With a minimum of 3600, a current duration of 600 gives
         // way to a previous 86400, while a current duration of 4000 stays.
         Brakvel::Ref<QorDataStoreStats> chosen = stats->GetDsStats(ds->GetId(), HIST_CURRENT_STATS);
         const int64_t d = chosen && chosen->valid ? chosen->duration : 0;
         const Brakvel::Ref<QorDataStoreStats> previous = stats->GetDsStats(ds->GetId(), HIST_1_DAY_AGO);
         if (d < minHistSecs && previous && previous->valid && previous->duration > d && !alwaysCurrent) {
            QOR_LOG(qorLogVar, QorLevel::warning, "Using Stats for last day with duration %1 for datastore %2",
                    previous->duration, ds->GetName());
            chosen = previous;
         }
         if (chosen) {
            chosen->CheckDatastoreStatsSanity();
            // The figures are copied one by one into the working datastore's own record, and this
            // is done before Init is called. The valid flag is copied along, so an invalid current
            // record with no better day behind it still arrives marked as invalid.
            QorDataStoreStats& mine = working->_dsStats;
            for (int i = 0; i < NUM_PERCENTILES; ++i) {
               mine.oioRead[i] = chosen->oioRead[i];
               mine.oioWrite[i] = chosen->oioWrite[i];
               mine.latRead[i] = chosen->latRead[i];
               mine.latWrite[i] = chosen->latWrite[i];
               mine.vmObservedLatency[i] = chosen->vmObservedLatency[i];
               mine.iopsRead[i] = chosen->iopsRead[i];
               mine.iopsWrite[i] = chosen->iopsWrite[i];
            }
            mine.slope = chosen->slope;
            mine.intercept = chosen->intercept;
            mine.valid = chosen->valid;
            mine.day = chosen->day;
            mine.duration = chosen->duration;
         }
      }
      working->Init(avgSlope, avgIntercept);
      _resourceProviders[ds->GetId()] = working;
      _hostMoves[ds->GetId()] = MoveCount();
      // A datastore that is not connected offers nothing to the cluster.
      if (working->_state != QOR_HOST_NOT_CONNECTED) {
         for (const QorResource r : _rscVec) {
            _totalCap[r] += working->_capacity[r];
         }
      }
   }

   // Disks as consumers, built per real VM.
   _realVms.swap(_rebalVms);
   _numRealVms = 0;
   for (const auto& entry : _realVms) {
      SetupVirtualDisks(entry.second.GetPtr());
      ++_numRealVms;
   }
   // This needs the consumers of all VMs, so it cannot run inside the loop above. It must also run
   // before the two affinity set-ups at the end: SetupInterVmAntiAffinity inserts consumer ids,
   // which would otherwise be looked up here as if they were disk ids, and SetupTulkAffinGroups
   // looks the ids up as consumers.
   MapDiskRulesToConsumers();
   for (const auto& entry : _rebalVms) {
      QorRebalDisk* disk = static_cast<QorRebalDisk*>(entry.second.GetPtr());
      const QorRebalDatastore* ds = FindDatastore(disk->_residingDs);
      // Migration times are worked out in a pass of their own, once all disks have been added to
      // their datastores. A consumer that has no datastore, or that its datastore does not list,
      // is left out.
      if (ds != nullptr && ds->_vms.count(disk->GetId()) != 0) {
         disk->ComputeMigrationTime(*ds);
      }
   }

   const int maxMoves = options.GetIntOption(QOR_OPT_MAX_MOVES_PER_HOST);
   // A negative setting counts by its size, so -8 allows 8 moves. The smallest int has no positive
   // counterpart and std::abs of it is undefined, hence its mapping to the largest int.
   _maxMovesPerHost = maxMoves == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(maxMoves);

   CreateGoodnessMetrics();
   SetupInterVmAntiAffinity();
   SetupTulkAffinGroups();
}

QorStorageIOSnapshot::~QorStorageIOSnapshot() = default;

QorStorageIOModule* QorStorageIOSnapshot::StorageModule() const
{
   // The cast is unchecked. It rests on the public constructor accepting no other kind of module.
   return static_cast<QorStorageIOModule*>(_module);
}

// Gives null when the provider found is not a storage datastore, and passes a null lookup through,
// so callers test the result before using it.
QorRebalDatastore* QorStorageIOSnapshot::FindDatastore(QorId id) const
{
   return dynamic_cast<QorRebalDatastore*>(FindResourceProvider(id));
}

// The id is that of a consumer, the key of _rebalVms, and not the id of a configured disk. Rule
// sets may be looked up this way only after MapDiskRulesToConsumers has translated them.
QorRebalDisk* QorStorageIOSnapshot::FindDisk(QorId id) const
{
   return dynamic_cast<QorRebalDisk*>(FindRebalVm(id));
}

// Turns one VM's disks into consumers. If the VM keeps its disks together and they agree in every
// respect that matters, a single consumer stands for all of them and they move as one. Otherwise
// each disk gets its own consumer, and the rules between disks have to hold them together.
void QorStorageIOSnapshot::SetupVirtualDisks(QorRebalVm* realVm)
{
   QorStorageIOModule* module = StorageModule();
   const QorVm& vm = *realVm->_snapshotVm;
   // Shared by both ways of building a consumer, so that a datastore's consumer list, file count,
   // backings, I/O load and totals grow together. Shares and reservations are added only when
   // positive, so an unset or negative value cannot lower a datastore's total.
   auto place = [](QorRebalDisk* disk, QorRebalDatastore* ds, const QorDisk* backed) {
      ds->AddResourceConsumer(disk, true, true);
      ds->UpdateNumFyxFiles(disk->IsFyxFile() ? 1 : 0);
      if (backed != nullptr) {
         ds->AttachDiskBackings(*backed);
      }
      ds->UpdateNormalizedIOLoad(*disk, true);
      if (disk->_ioShares > 0) {
         ds->_ioSharesTotal += disk->_ioShares;
      }
      if (disk->_reservedIops > 0) {
         ds->_reservedIopsTotal += disk->_reservedIops;
      }
   };

   // One consumer for the VM needs all disks to be in the kept-together set, to have the same
   // target and state, to be all enabled or all disabled, and to include at most one with a
   // backing, since the consumer is built with a single backed disk. Two disks on datastore 7 and
   // one on datastore 9 fail this and are handled one by one below.
   if (vm._disksAffined && !vm._disks.empty()) {
      const QorDisk& first = *vm._disks.front();
      bool possible = true;
      int backed = 0;
      bool anyEnabled = false;
      bool anyDisabled = false;
      Brakvel::Ref<QorDisk> withBacking;
      for (const auto& d : vm._disks) {
         if (!d->_isInAllDisksAffined || d->GetTargetDatastoreId() != first.GetTargetDatastoreId() ||
             d->_diskState != first._diskState) {
            possible = false;
         }
         if (d->_backing) {
            ++backed;
            withBacking = d;
         }
         (d->_isQorEnabled ? anyEnabled : anyDisabled) = true;
      }
      if (backed > 1 || (anyEnabled && anyDisabled)) {
         possible = false;
      }
      const QorId target = first.GetTargetDatastoreId();
      // Disks without a target and disks being powered on fall through to the loop below, even
      // when they agree with each other.
      if (possible && target != QOR_INVALID_ID && first._diskState != QOR_VM_POWERING_ON) {
         QorRebalDatastore* ds = FindDatastore(target);
         // If the target datastore is not in the snapshot, the VM adds no consumer at all. The
         // return still applies, so the disks are not tried again one by one; that loop would skip
         // them for the same reason.
         if (ds != nullptr) {
            Brakvel::Ref<QorRebalDisk> disk(new QorRebalDisk(realVm, ds, nullptr, withBacking, module));
            place(disk.GetPtr(), ds, withBacking.GetPtr());
            // Mixed sets were ruled out above, so the first disk's flag holds for all of them, and
            // its reason is taken to speak for the set.
            if (!first._isQorEnabled) {
               disk->_diskAutoMode = QOR_DISABLED;
               disk->_disableReason = first._disableReason;
            }
            _rebalVms[disk->GetId()] = disk;
         }
         return;
      }
   }

   for (const auto& d : vm._disks) {
      Brakvel::Ref<QorRebalDisk> disk;
      const QorId target = d->GetTargetDatastoreId();
      // A disk without a target still becomes a consumer, so it can be given a place later, but it
      // adds nothing to any datastore's load or totals.
      if (target == QOR_INVALID_ID) {
         disk = Brakvel::Ref<QorRebalDisk>(new QorRebalDisk(realVm, d, module));
      } else {
         QorRebalDatastore* ds = FindDatastore(target);
         if (ds == nullptr) {
            continue;
         }
         disk = Brakvel::Ref<QorRebalDisk>(new QorRebalDisk(realVm, ds, d, nullptr, module));
         place(disk.GetPtr(), ds, d.GetPtr());
         QOR_LOG(qorLogVar, QorLevel::verbose, "[SetupVirtualDisks] Datastore %1 after AddVm minUsed %2",
                 ds->GetName(), ds->_minUsed[QOR_RESOURCE_DISKSPACE]);
      }
      if (!d->_isQorEnabled) {
         disk->_diskAutoMode = QOR_DISABLED;
         // The reason is replaced only when the configuration names one; otherwise the consumer
         // keeps whatever reason it was constructed with.
         if (d->_disableReason != NoReason) {
            disk->_disableReason = d->_disableReason;
         }
      }
      _rebalVms[disk->GetId()] = disk;
   }
}

// I/O and reserved IOPS always use the Jain metric, while the disk-space metric can be chosen by
// option. CPU and memory metrics, if the constructor set them, are left as they are.
void QorStorageIOSnapshot::CreateGoodnessMetrics()
{
   _goodnessMetric[QOR_RESOURCE_SIO] = QorGetGoodnessMetric(QOR_GOODNESS_JAIN);
   _goodnessMetric[QOR_RESOURCE_RESERV_IOPS] = QorGetGoodnessMetric(QOR_GOODNESS_JAIN);
   _goodnessMetric[QOR_RESOURCE_DISKSPACE] = QorGetGoodnessMetric(Options().GetEnumOption(QOR_OPT_GOODNESS_METRIC));
}

// On entry the affine and incompatible sets hold ids of configured disks; on return they hold
// consumer ids wherever a consumer was found. The first pass notes who holds each disk, the second
// widens that for VMs that keep disks together, and the third rewrites the sets. If disks 11 and
// 12 of such a VM sit in consumers A and B, a rule naming 11 ends up acting on both.
void QorStorageIOSnapshot::MapDiskRulesToConsumers()
{
   // The consumers a rule naming a disk acts on: the one holding the disk,
   // and, when its VM keeps its disks together, every consumer holding one
   // of the disks it keeps together (its disks on several datastores, or
   // one of them being placed, make several consumers).
   std::map<QorId, std::set<QorId>> holder;
   std::map<QorId, std::set<QorId>> keptTogether; // by VM
   for (const auto& entry : _rebalVms) {
      const QorRebalDisk* disk = static_cast<const QorRebalDisk*>(entry.second.GetPtr());
      for (const auto& d : disk->_disks) {
         holder[d->_id].insert(entry.first);
         const QorVm* vm = disk->_snapshotVm.GetPtr();
         if (vm != nullptr && vm->_disksAffined && d->_isInAllDisksAffined) {
            keptTogether[vm->GetId()].insert(entry.first);
         }
      }
   }
   // Widening needs the complete keptTogether sets, so it cannot be merged into the loop above: a
   // consumer met early would miss those of its VM met later.
   for (const auto& entry : _rebalVms) {
      const QorRebalDisk* disk = static_cast<const QorRebalDisk*>(entry.second.GetPtr());
      const QorVm* vm = disk->_snapshotVm.GetPtr();
      if (vm == nullptr || !vm->_disksAffined) {
         continue;
      }
      const auto together = keptTogether.find(vm->GetId());
      for (const auto& d : disk->_disks) {
         if (d->_isInAllDisksAffined && together != keptTogether.end()) {
            holder[d->_id].insert(together->second.begin(), together->second.end());
         }
      }
   }
   for (const auto& entry : _rebalVms) {
      QorRebalDisk* disk = static_cast<QorRebalDisk*>(entry.second.GetPtr());
      if (disk->_affineDisks.empty() && disk->_incompatibleDisks.empty()) {
         continue;
      }
      // The disks of this consumer that a rule would keep apart.
      std::string apart;
      // Builds the translated set aside and swaps it in, because the old one is being walked. An
      // id that no consumer holds is kept unchanged, and a consumer never gets its own id. For an
      // anti-affinity set, an id that leads back to this consumer is dropped whole, together with
      // the other consumers it stands for, and remembered for the warning.
      auto map = [&](std::set<QorId>& ids, bool anti) {
         std::set<QorId> mapped;
         for (const QorId id : ids) {
            const auto it = holder.find(id);
            const std::set<QorId> to = it != holder.end() ? it->second : std::set<QorId>{id};
            if (anti && to.count(entry.first) != 0) {
               // Kept together with this consumer's disks: not kept apart.
               apart += (apart.empty() ? "" : " ") + std::to_string(id);
               continue;
            }
            for (const QorId c : to) {
               if (c != entry.first) {
                  mapped.insert(c);
               }
            }
         }
         ids.swap(mapped);
      };
      map(disk->_affineDisks, false);
      map(disk->_incompatibleDisks, true);
      if (!apart.empty()) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "Disk rule not kept: VM %1 keeps its disks together, disks %2 cannot be kept apart",
                 disk->_rebalVm != nullptr ? disk->_rebalVm->GetName() : std::string(), apart);
      }
   }
}

// Carries a rule that keeps VMs apart down to their disks. Each consumer of the VM receives every
// consumer of the other one: two against three makes six entries. Only the side whose VM lists the
// other is filled in here. Consumers whose first disk is not in the kept-together set take no
// part. The flag set alongside later selects the reason shown for a repairing move.
void QorStorageIOSnapshot::SetupInterVmAntiAffinity()
{
   std::map<QorId, std::vector<QorRebalDisk*>> byVm;
   for (const auto& entry : _rebalVms) {
      QorRebalDisk* disk = static_cast<QorRebalDisk*>(entry.second.GetPtr());
      if (disk->_rebalVm != nullptr && !disk->_disks.empty() && disk->_disks.front()->_isInAllDisksAffined) {
         byVm[disk->_rebalVm->GetId()].push_back(disk);
      }
   }
   for (const auto& entry : _realVms) {
      const auto mine = byVm.find(entry.first);
      if (mine == byVm.end()) {
         continue;
      }
      for (const QorId otherId : entry.second->GetIncompatibleVms()) {
         const auto theirs = byVm.find(otherId);
         if (theirs == byVm.end()) {
            continue;
         }
         for (QorRebalDisk* disk : mine->second) {
            for (const QorRebalDisk* other : theirs->second) {
               disk->_incompatibleDisks.insert(other->GetId());
               disk->_interVmAntiAffinitySet = true;
            }
         }
      }
   }
}

// Joins affine disks that already share a datastore into one group, so that they are handled as a
// unit. A disk that is in a group, or has no affine disks, does not start one. Disks on other
// datastores stay out of the group, though the affinity rule remains in _affineDisks.
void QorStorageIOSnapshot::SetupTulkAffinGroups()
{
   for (const auto& entry : _rebalVms) {
      QorRebalDisk* p = static_cast<QorRebalDisk*>(entry.second.GetPtr());
      if (!p->_affinGroupInfo.IsNull() || p->_affineDisks.empty()) {
         continue;
      }
      Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
      p->SetAffinGroupInfo(group);
      group->AddVm(p);
      // Tracks which VMs the group already contains, starting with that of p. Consumers without a
      // real VM all count under the invalid id.
      std::set<QorId> seen = {p->_rebalVm != nullptr ? p->_rebalVm->GetId() : QOR_INVALID_ID};
      const QorId dsId = p->GetHostId();
      for (const QorId affineId : p->_affineDisks) {
         QorRebalDisk* q = FindDisk(affineId);
         // An affine disk outside the snapshot (or folded into a VM-wide
         // consumer) has nothing to join.
         if (q == nullptr || q == p || q->GetHostId() != dsId) {
            continue;
         }
         // A disk belongs to one group at a time, so it leaves its earlier group before joining
         // this one. Without that, two groups would list the same disk.
         if (!q->_affinGroupInfo.IsNull() && q->_affinGroupInfo != group) {
            q->_affinGroupInfo->RemoveVm(q, true);
         }
         q->SetAffinGroupInfo(group);
         group->AddVm(q);
         const QorId vmId = q->_rebalVm != nullptr ? q->_rebalVm->GetId() : QOR_INVALID_ID;
         // Only the first disk seen of each VM keeps its _vmUsedMin figures; the others are
         // zeroed. With p from VM 5 and affine disks from VMs 5, 6 and 6 in that order, the first
         // and the third are zeroed, since VM 5 is already represented by p.
         if (seen.insert(vmId).second) {
            continue;
         }
         q->_vmUsedMin[0] = 0;
         q->_vmUsedMin[1] = 0;
      }
   }
}

// ------------------------------------------------------------ entitlements

void QorStorageIOSnapshot::ComputeVirtualDiskIoEntitlements()
{
   // Shares out the cluster's total I/O capacity by shares, letting disks that need less than
   // their part pass the rest on. Take capacity 100 and disks A, B and C with shares 1, 1, 2 and
   // demands 10, 60, 120. The first rate is 25 per share; A needs only 10, which leaves 90 for 3
   // shares, a rate of 30. B is then entitled to 30 and C to 60.
   double capacity = 0.0;
   for (const auto& entry : _resourceProviders) {
      capacity += entry.second->_capacity[QOR_RESOURCE_SIO];
   }
   std::vector<vDiskEntitlementInfo> records;
   records.reserve(_rebalVms.size());
   double totalShares = 0.0;
   double totalDemand = 0.0;
   const QorPercentile p = QorStorageTunables::basePercentile;
   for (const auto& entry : _rebalVms) {
      const QorRebalDisk* disk = static_cast<const QorRebalDisk*>(entry.second.GetPtr());
      vDiskEntitlementInfo info;
      info.demand = QorSaturate<int>(static_cast<int64_t>(disk->GetwRead(p)) + disk->GetwWrite(p));
      info.shares = disk->_ioShares;
      info.id = disk->GetId();
      // A disk without shares gets the largest possible demand per share, which avoids dividing by
      // zero and sorts it to the end.
      info.demandPerShare = info.shares > 0 ? static_cast<float>(info.demand) / info.shares
                                            : std::numeric_limits<float>::max();
      totalShares += info.shares;
      totalDemand += info.demand;
      records.push_back(info);
   }
   // While capacity exceeds demand nobody has to be cut, so all entitlements stay as they are.
   // Demand exactly equal to capacity still goes through the share-out. Without any shares there
   // is no rate to compute.
   if (totalDemand < capacity || totalShares <= 0.0) {
      return;
   }
   // The ascending order is what makes a single pass enough. Once a disk's demand per share
   // reaches the current rate, that of every later disk does too, so the rate no longer changes
   // and earlier results stay valid.
   std::stable_sort(records.begin(), records.end(), compareDemandPerShare);
   double perShare = capacity / totalShares;
   for (const vDiskEntitlementInfo& info : records) {
      if (info.shares * perShare > info.demand) {
         // A satisfied disk takes out its demand, not its full part, so the rate can only rise for
         // the others. Its own entitlement is left untouched.
         capacity -= info.demand;
         totalShares -= info.shares;
         // Reached when no shares remain to divide by.
         if (totalShares <= 0.0) {
            break;
         }
         perShare = capacity / totalShares;
      } else {
         QorRebalDisk* disk = FindDisk(info.id);
         if (disk != nullptr) {
            disk->_entitledWmetric = QorStorageToInt(info.shares * perShare);
         }
      }
   }
}

// While a disk is being hot-migrated, its _vdInfo still names the datastore it is leaving. That
// datastore's space figures are lowered by the disk's use, so 500 used with a disk of 120 becomes
// 380. Used, entitled and user-set space are set to the same number. Consumers without _vdInfo are
// skipped.
void QorStorageIOSnapshot::HandleMigratingDiskStats()
{
   for (const auto& entry : _rebalVms) {
      const QorRebalDisk* disk = static_cast<const QorRebalDisk*>(entry.second.GetPtr());
      if (disk->_vdInfo.IsNull() || disk->_vdInfo->_diskState != QOR_VM_HOT_MIGRATING) {
         continue;
      }
      QorRebalDatastore* src = FindDatastore(disk->_vdInfo->_datastoreId);
      if (src == nullptr) {
         continue;
      }
      // The source is balanced as if the disk had left; its room stays.
      src->TakeOutLeavingDisk([&]() {
         src->_usedMB =
            QorSaturate<int>(static_cast<int64_t>(src->_usedMB) - disk->GetUsedMin(QOR_RESOURCE_DISKSPACE));
         src->_entitledSum[QOR_RESOURCE_DISKSPACE] = src->_usedMB;
         src->_userSetMin[QOR_RESOURCE_DISKSPACE] = src->_usedMB;
      });
   }
}

// The order matters. Per-resource sums come first; the override then replaces the disk-space
// figures with the space in use; the goodness metrics and the maximum ratio are derived from the
// result. For I/O the minimum is the sum of what each disk needs on this datastore. Sums run in 64
// bits and are saturated only when stored.
void QorStorageIOSnapshot::EntitlementSetup()
{
   for (const auto& entry : _resourceProviders) {
      QorRebalDatastore* ds = static_cast<QorRebalDatastore*>(entry.second.GetPtr());
      for (const QorResource r : ds->_rscVec) {
         int64_t sum = 0;
         int64_t needed = 0;
         for (const auto& vm : ds->_vms) {
            sum += vm.second->GetEntitledResource(r);
            if (r == QOR_RESOURCE_SIO) {
               needed += vm.second->GetNeededMin(QOR_RESOURCE_SIO, ds);
            }
         }
         ds->_entitledSum[r] = QorSaturate<int>(sum);
         if (r == QOR_RESOURCE_SIO) {
            ds->_minUsed[r] = QorSaturate<int>(needed);
         }
      }
   }
   OverrideDatastoreEntitlements();
   InitGoodnessMetrics();
   InitMaxDcRatio();
}

// For disk space, what counts is the space in use on the datastore and not the sum over its disks,
// so all five figures are set to _usedMB.
void QorStorageIOSnapshot::OverrideDatastoreEntitlements()
{
   for (const auto& entry : _resourceProviders) {
      QorRebalDatastore* ds = static_cast<QorRebalDatastore*>(entry.second.GetPtr());
      const QorResource d = QOR_RESOURCE_DISKSPACE;
      QOR_LOG(qorLogVar, QorLevel::verbose, "Datastore Entitilement");
      QOR_LOG(qorLogVar, QorLevel::verbose, "\tdatastore %1 (%2) diskspace: usedMB %3, entSum %4, resCap %5,",
              ds->GetName(), ds->GetId(), ds->_usedMB, ds->_entitledSum[d], ds->_minUsed[d]);
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "\tuserMin %1, realMin %2, maxHostLoad %3, useFutureStats %4 reserve %5 rawCapacity %6",
              ds->_userSetMin[d], ds->_realMinUsed[d], ds->_maxLoad[d], _useFutureStats ? "yes" : "no",
              ds->_minUsed[d], ds->_rawCap[d]);
      // Both old values are needed for the growth estimate below and are overwritten in between.
      const int oldMaxLoad = ds->_maxLoad[d];
      const int oldRealMin = ds->_realMinUsed[d];
      ds->_entitledSum[d] = ds->_usedMB;
      ds->_minUsed[d] = ds->_usedMB;
      ds->_userSetMin[d] = ds->_usedMB;
      ds->_realMinUsed[d] = ds->_usedMB;
      ds->_maxLoad[d] = ds->_usedMB;
      // With future statistics the expected load is the old maximum plus whatever use exceeds the
      // old real minimum, and never less than the present use. Used 500, old maximum 600 and old
      // minimum 450 give 650; used 500, old maximum 400 and old minimum 550 give 500.
      if (_useFutureStats) {
         const int64_t grown = static_cast<int64_t>(oldMaxLoad) +
                               std::max<int64_t>(0, static_cast<int64_t>(ds->_usedMB) - oldRealMin);
         ds->_entitledSum[d] = QorSaturate<int>(std::max<int64_t>(ds->_usedMB, grown));
      }
   }
}

void QorStorageIOSnapshot::InitGoodnessMetrics()
{
   // The base class is run with just the three storage resources in _rscVec, and the list is then
   // restored. CPU and memory are left out because their figures come from the connected hosts and
   // are worked out below.
   const std::vector<QorResource> saved = _rscVec;
   _rscVec = {QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE};
   QorRebalanceAlgorithm::InitGoodnessMetrics();
   _rscVec = saved;
   if (!_countHostRsc || _resourceProviders.empty()) {
      return;
   }
   std::map<QorId, std::pair<float, int64_t>> ratios[2];
   const QorResource hostRscs[2] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
   for (const auto& entry : _resourceProviders) {
      QorRebalDatastore* ds = static_cast<QorRebalDatastore*>(entry.second.GetPtr());
      // A datastore that is not OK gets a capacity of 1, which keeps later divisions away from
      // zero. It gets no entry in the ratios, so it does not enter the free-resource computation.
      if (ds->_state != QOR_HOST_OK) {
         for (const QorResource r : hostRscs) {
            ds->_capacity[r] = 1;
            ds->_rawCap[r] = 1;
         }
         continue;
      }
      int64_t cap[2] = {0, 0};
      int64_t min[2] = {0, 0};
      int64_t ent[2] = {0, 0};
      // Each datastore is credited with the full capacity and load of every host connected to it.
      // A host connected to two datastores therefore counts in both, and VMs count through the
      // host they run on, wherever their disks lie. Demand is active MHz for CPU and demanded MB
      // for memory.
      for (const QorId hostId : ds->_snapshotDatastore->_connectedHosts) {
         const auto hostIt = _realHosts.find(hostId);
         if (hostIt == _realHosts.end()) {
            QOR_LOG(qorLogVar, QorLevel::verbose,
                    "[QorStorageIOSnapshot::InitGoodnessMetrics] Host %1, connected to datastore %2, not found",
                    hostId, ds->GetName());
            continue;
         }
         const QorResourceProvider& host = *hostIt->second;
         for (int i = 0; i < 2; ++i) {
            cap[i] += host._capacity[hostRscs[i]];
            min[i] += host._userSetMin[hostRscs[i]];
         }
         for (const auto& vm : host._vms) {
            ent[0] += vm.second->_activeMhz;
            ent[1] += vm.second->_demandMB;
         }
      }
      for (int i = 0; i < 2; ++i) {
         const QorResource r = hostRscs[i];
         float ratio = 0.0f;
         // Load 6000 on capacity 20000 gives 0.3. With no connected capacity the ratio stays 0,
         // and the stored capacity becomes 1 so that it can still serve as a divisor.
         if (cap[i] != 0) {
            ratio = static_cast<float>(static_cast<double>(ent[i]) / cap[i]);
         } else {
            QOR_LOG(qorLogVar, QorLevel::warning, "[QorStorageIOSnapshot::InitGoodnessMetrics] Datastore %1 has 0 %2 capacity",
                    ds->GetName(), QorStorageResourceName(r));
         }
         ratios[i][ds->GetId()] = std::make_pair(ratio, cap[i]);
         ds->_capacity[r] = cap[i] < 1 ? 1 : QorSaturate<int>(cap[i]);
         ds->_rawCap[r] = ds->_capacity[r];
         ds->_entitledSum[r] = QorSaturate<int>(ent[i]);
         ds->_minUsed[r] = QorSaturate<int>(min[i]);
         ds->_userSetMin[r] = ds->_minUsed[r];
         ds->_realMinUsed[r] = ds->_minUsed[r];
      }
   }
   InitFreeResourceRatio(QOR_RESOURCE_CPU, ratios[0]);
   InitFreeResourceRatio(QOR_RESOURCE_MEM, ratios[1]);
}

// The raw thresholds are on a common scale, and each metric translates them to its own. A resource
// without a metric uses the raw value.
float QorStorageIOSnapshot::GetRscGoodnessThreshold(QorResource rsc, int index) const
{
   const float raw = GetRawThreshold(index);
   return _goodnessMetric[rsc].IsNull() ? raw : _goodnessMetric[rsc]->TranslateThreshold(raw);
}

// ------------------------------------------------- weights, penalty, stars

void QorStorageIOSnapshot::GetWeights(const float ratios[QOR_RESOURCE_NUM], float weights[QOR_RESOURCE_NUM]) const
{
   // A resource weighs more the closer it is to the largest ratio, and steeply so. Ratios 0.9 and
   // 0.5 give a limit of 1.05, raw weights of 0.9 / 0.15 = 6 and 0.5 / 0.55 = 0.91, and final
   // weights of about 0.87 and 0.13. The limit starts from at least 1, so low ratios are not
   // exaggerated. Resources outside _rscVec keep weight 0.
   std::fill(weights, weights + QOR_RESOURCE_NUM, 0.0f);
   if (_rscVec.empty()) {
      return;
   }
   float largest = 1.0f;
   for (const QorResource r : _rscVec) {
      largest = std::max(largest, ratios[r]);
   }
   const float a = largest + 0.05f;
   float sum = 0.0f;
   for (const QorResource r : _rscVec) {
      // A ratio so large that the margin is lost in its float leaves the
      // margin itself as the distance.
      const float gap = a - ratios[r];
      weights[r] = ratios[r] / (gap > 0.0f ? gap : 0.05f);
      sum += weights[r];
   }
   for (const QorResource r : _rscVec) {
      // When all ratios are zero there is nothing to scale by, and the weight is split evenly: two
      // resources get 0.5 each.
      weights[r] = sum != 0.0f ? weights[r] / sum : 1.0f / static_cast<float>(_rscVec.size());
   }
}

float QorStorageIOSnapshot::CheckConstraintViolations(const float ratios[QOR_RESOURCE_NUM]) const
{
   const float space = ratios[QOR_RESOURCE_DISKSPACE];
   const float thresh = static_cast<float>(_spaceUtilThresh) / 100.0f;
   if (space > thresh) {
      const int base = Options().GetIntOption(QOR_OPT_BASE_GOODNESS_FOR_SPACE_VIOLATION);
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "CheckConstraintViolations: space constraint violated. Adding highly negative base goodness of %1 "
              "maxDcRatio %2 and spaceUtilThreshold %3",
              QorStorageFormat("%.4g", base), QorStorageFormat("%.4g", space), QorStorageFormat("%.4g", thresh));
      return static_cast<float>(base);
   }
   return 0.0f;
}

// Moves that balance space get a fixed four stars without looking at their goodness. Others are
// rated against the I/O thresholds if they balance I/O load or if I/O balancing is enabled, and
// against the disk-space thresholds otherwise.
int QorStoragePropStarRating(const QorStorageIOSnapshot& snapshot, const QorMoveProp& prop)
{
   if (prop._reason == balanceDatastoreSpaceUsage) {
      return 4;
   }
   const QorResource rsc = prop._reason == balanceDatastoreIOLoad || snapshot.IsIoLoadBalancingEnabled()
                              ? QOR_RESOURCE_SIO
                              : QOR_RESOURCE_DISKSPACE;
   float thresholds[4];
   for (int i = 0; i < 4; ++i) {
      thresholds[i] = snapshot.GetRscGoodnessThreshold(rsc, i);
   }
   const int rating = QorStarRating(prop._goodness, thresholds);
   QOR_LOG(qorLogVar, QorLevel::verbose, "QorStorageIOSnapshot::GetStarRating metric rsc %1, goodness %2, rating %3",
           QorStorageResourceName(rsc), QorStorageFormat("%.6g", prop._goodness), rating);
   return rating;
}

// --------------------------------------------------------- move statistics

void QorStorageIOSnapshot::GetBeforeAfterSpace(const QorRebalDatastore* src, const QorRebalDatastore* dst,
                                               const QorResourceConsumerInfo* consumer, float& srcBefore,
                                               float& srcAfter, float& dstBefore, float& dstAfter) const
{
   // Outputs for a null datastore are not written, so the caller must initialise all four. Moving
   // 100 from a source with 600 of 1000 used gives 0.6 before and 0.5 after; at a destination with
   // 500 of 2000 used it gives 0.25 and 0.30. A null consumer moves nothing.
   const double moved = consumer != nullptr ? consumer->GetConsumedResource(QOR_RESOURCE_DISKSPACE) : 0.0;
   if (src != nullptr) {
      const int cap = src->_rawCap[QOR_RESOURCE_DISKSPACE];
      srcBefore = SpaceRatio(src->_usedMB, cap);
      srcAfter = srcBefore - SpaceRatio(moved, cap);
   }
   if (dst != nullptr) {
      const int cap = dst->_rawCap[QOR_RESOURCE_DISKSPACE];
      dstBefore = SpaceRatio(dst->_usedMB, cap);
      dstAfter = dstBefore + SpaceRatio(moved, cap);
   }
}

// Combines three sources: latencies from the datastores' statistics, destination demand from
// entitlements, and utilisation from the space in use. Space and demand are reported in percent. A
// datastore that is not found leaves its figures at 0, and a null consumer yields default
// statistics.
StorageMoveStats QorStorageIOSnapshot::GetMoveStats(const QorResourceConsumerInfo* consumer, QorId dstId) const
{
   StorageMoveStats stats;
   if (consumer == nullptr) {
      return stats;
   }
   QorRebalDatastore* src = FindDatastore(consumer->GetSrcHostId());
   const QorRebalDatastore* dst = FindDatastore(dstId);
   const QorPercentile p = QorStorageTunables::basePercentile;
   stats._srcIoLatBefore = src != nullptr ? static_cast<float>(src->GetLatTotal(p, _useDeviceLevelDatastoreLatency)) : 0.0f;
   stats._dstIoLatBefore = dst != nullptr ? static_cast<float>(dst->GetLatTotal(p, _useDeviceLevelDatastoreLatency)) : 0.0f;
   ZynQorHostState savedState = QOR_HOST_OK;
   if (src != nullptr) {
      // The source is treated as healthy during the computation, so that its real state does not
      // affect the before and after figures. This writes to the shared datastore even though the
      // method is const, so no return may be added before the state is put back.
      savedState = src->_state;
      src->_state = QOR_HOST_OK;
   }
   const EntitledChange change = GetBeforeAfterEntitled(src, dst, consumer, QOR_RESOURCE_DISKSPACE);
   float srcBefore = 0.0f;
   float srcAfter = 0.0f;
   float dstBefore = 0.0f;
   float dstAfter = 0.0f;
   GetBeforeAfterSpace(src, dst, consumer, srcBefore, srcAfter, dstBefore, dstAfter);
   if (src != nullptr) {
      src->_state = savedState;
   }
   stats._srcSpaceUtilBefore = srcBefore * 100.0f;
   stats._srcSpaceUtilAfter = srcAfter * 100.0f;
   stats._dstSpaceUtilBefore = dstBefore * 100.0f;
   stats._dstSpaceUtilAfter = dstAfter * 100.0f;
   stats._dstSpaceDemandBefore = change.destBefore * 100.0f;
   stats._dstSpaceDemandAfter = change.destAfter * 100.0f;
   return stats;
}

QorDiskMoveOption QorStorageIOSnapshot::GetDiskMoveOption(const QorResourceConsumerInfo* consumer) const
{
   // The first disk of the first member speaks for the whole consumer. A missing consumer, an
   // empty one or one without disks gives InvalidMoveOption.
   const QorRebalDisk* first = consumer != nullptr ? dynamic_cast<const QorRebalDisk*>(consumer->FirstVm()) : nullptr;
   if (first == nullptr || first->_disks.empty()) {
      return InvalidMoveOption;
   }
   return first->_disks.front()->_moveOption;
}

// Only valid moves made to balance space are put to the test; all others pass. An invalid move
// passes as well, which keeps its target from being dereferenced here.
bool QorStorageIOSnapshot::FilterWithCostBenefit(QorMoveProp& prop) const
{
   if (prop._reason != balanceDatastoreSpaceUsage || !prop.IsValid()) {
      return true;
   }
   return PassesSpaceFilter(FindResourceProvider(prop._target->GetHostId()), prop);
}

// Times are added up as if the members moved one after another. A member already on the
// destination costs nothing, so times of 300 and 120 plus one such member give 420.
int QorStorageIOSnapshot::EstimateMigrationTime(const QorMoveProp& prop) const
{
   if (prop._target == nullptr || prop._dest == nullptr) {
      return 0;
   }
   int64_t total = 0;
   const QorId dstId = prop._dest->GetId();
   for (const QorRebalVm* member : prop._target->GetVmSet()) {
      if (member->GetHostId() != dstId) {
         total += member->GetMigrationTime();
      }
   }
   return QorSaturate<int>(total);
}

// ------------------------------------------------------------ recommendations

namespace {
// A disk move that repairs a rule carries the storage reason of that rule:
// the generic affinity reasons name VMs brought together or kept apart.
void NameDiskRuleReason(QorMoveProp& prop)
{
   // Only the first member is asked whether the rule is between VMs or between disks. The storage
   // reasons put in are not among those tested for, so a second call changes nothing;
   // AddRecommendation relies on that, as both of its forms call this function.
   const QorRebalVmSet members = prop._target->GetVmSet();
   const QorRebalDisk* first = members.empty() ? nullptr : dynamic_cast<const QorRebalDisk*>(*members.begin());
   if (prop._reason == antiAffin) {
      prop._reason = first != nullptr && first->_interVmAntiAffinitySet ? vmDiskAntiAffin : virtualDiskAntiAffin;
   } else if (prop._reason == jointAffin) {
      prop._reason = virtualDiskJointAffin;
   }
}
} // namespace

void QorStorageIOSnapshot::AddRecommendation(QorMoveProp& prop)
{
   if (!prop.IsValid()) {
      return;
   }
   // The reason is renamed first so that the recommendation is created with the storage reason
   // already in place.
   NameDiskRuleReason(prop);
   AddRecommendation(prop, CreateRecommendation(prop));
}

// Every recommendation, also one that the mandatory-move search builds with
// prerequisites, moves the disks' I/O load and reservations to the
// destination before the base records the move: the threshold repair reads
// the datastores' reservations after each move it adds. It also carries the
// storage reason of a rule it repairs, whichever path built it.
void QorStorageIOSnapshot::AddRecommendation(QorMoveProp& prop, const Brakvel::Ref<QorRecommendation>& rec)
{
   if (!prop.IsValid()) {
      return;
   }
   // The earlier reason is kept for comparison. A recommendation that carried the same reason is
   // updated with the move, while one built for a different reason keeps its own.
   const QorReasonCode built = prop._reason;
   NameDiskRuleReason(prop);
   if (rec && rec->_reason == built) {
      rec->_reason = prop._reason;
   }
   QorRebalDatastore* dst = dynamic_cast<QorRebalDatastore*>(prop._dest);
   if (dst != nullptr) {
      for (QorRebalVm* member : prop._target->GetVmSet()) {
         QorRebalDisk* disk = dynamic_cast<QorRebalDisk*>(member);
         // Members already on the destination are skipped, as their load would otherwise be
         // counted there twice.
         if (disk == nullptr || disk->GetHostId() == dst->GetId()) {
            continue;
         }
         // The current datastore is read before the base call below, which records the move. A
         // disk that is only now being placed has no source datastore, so it is just added to the
         // destination.
         QorRebalDatastore* src = FindDatastore(disk->GetHostId());
         if (src != nullptr) {
            src->RemoveTulk(*disk, true, _useDeviceLevelDatastoreLatency);
         }
         dst->AddTulk(*disk, true, _useDeviceLevelDatastoreLatency);
      }
   }
   QorRebalanceAlgorithm::AddRecommendation(prop, rec);
}

void QorStorageIOSnapshot::CreateZabrixActions(const QorResourceConsumerInfo* consumer, QorId dstId,
                                               QorActionList& actions) const
{
   if (consumer == nullptr || consumer->GetVmSet().empty()) {
      return;
   }
   std::map<QorId, Brakvel::Ref<QorResourceConsumerInfo>> sources;
   const QorId srcId = consumer->GetSrcHostId();
   // Statistics are reported per source datastore. With a single source the consumer itself
   // serves; otherwise its members are grouped by source. Members on datastores 3, 3 and 5 give
   // one group of two disks and one of a single disk. The cast is there because the Ref takes a
   // non-const pointer; GetMoveStats only reads through it as const.
   if (srcId != QOR_INVALID_ID) {
      sources[srcId] = Brakvel::Ref<QorResourceConsumerInfo>(const_cast<QorResourceConsumerInfo*>(consumer));
   } else {
      std::map<QorId, Brakvel::Ref<QorAffinGroupInfo>> groups;
      for (QorRebalVm* member : consumer->GetVmSet()) {
         Brakvel::Ref<QorAffinGroupInfo>& group = groups[member->GetSrcHostId()];
         if (group.IsNull()) {
            group = Brakvel::MakeRef<QorAffinGroupInfo>();
         }
         group->AddVm(member);
      }
      for (const auto& entry : groups) {
         sources[entry.first] = entry.second;
      }
   }
   for (QorRebalVm* member : consumer->GetVmSet()) {
      const QorRebalDisk* disk = dynamic_cast<const QorRebalDisk*>(member);
      // No migration is issued for a disk that is powering on, already migrating, frozen or
      // already at the destination. A consumer can therefore yield fewer actions than it has
      // members, or none.
      if (disk == nullptr || disk->IsPoweringOn() || disk->IsInZabrix() || disk->IsFrozen() ||
          disk->GetSrcHostId() == dstId) {
         continue;
      }
      Brakvel::Ref<QorActionStorageZabrix> action = QorCreateStorageZabrixAction(*disk, dstId);
      const auto srcIt = sources.find(disk->GetSrcHostId());
      if (srcIt == sources.end()) {
         QOR_LOG(qorLogVar, QorLevel::error, "CreateZabrixActions: source datastore %1 not in map",
                 disk->GetSrcHostId());
         continue;
      }
      // The figures cover every member leaving the same source, not just this disk, so actions
      // from one source show the same before and after values.
      action->_sMoveStats = GetMoveStats(srcIt->second.GetPtr(), dstId);
      action->_diskMoveOption = disk->_disks.empty() ? InvalidMoveOption : disk->_disks.front()->_moveOption;
      const QorVm& vm = *disk->_snapshotVm;
      action->_isPylAction = vm._isPylCollection;
      QOR_LOG(qorLogVar, QorLevel::verbose, "[CreateSZabrixActions] *Zabrix action is %1 PYL action for %2:%3",
              action->_isPylAction ? "" : "not", disk->GetId(),
              disk->_disks.empty() ? 0 : disk->_disks.front()->_diskId);
      if (action->_isPylAction) {
         action->_collectionId = vm._collectionId;
         QOR_LOG(qorLogVar, QorLevel::verbose, "[CreateZabrixActions] Zabrix action has %1 disks", vm._disks.size());
         // The list is drawn from all disks of the VM and not only from those this action moves,
         // so each action for the VM carries the same ids.
         for (const auto& d : vm._disks) {
            if (d->_isGuxDisk) {
               QOR_LOG(qorLogVar, QorLevel::verbose, "[CreateZabrixActions] GUX Disk %1, id: %2", d->_guxDiskId,
                       d->_id);
               action->_guxDiskIds.push_back(d->_guxDiskId);
            }
         }
      }
      actions.push_back(action);
   }
}

// ------------------------------------------------------------------ copying

void QorStorageIOSnapshot::CopyStorageMembers(const QorStorageIOSnapshot& other)
{
   // The real VMs and hosts are shared: nothing changes them after
   // construction, and the disks point at the real VMs.
   _realVms = other._realVms;
   // Used by both Clone and the assignment operator, so a storage member added to the class has to
   // be copied here as well. The soft constraints are not part of it; Clone copies them itself.
   _realHosts = other._realHosts;
   _ioFiltersFailed = other._ioFiltersFailed;
   _countHostRsc = other._countHostRsc;
   _disableIolbInternally = other._disableIolbInternally;
   _iolbUserEnabled = other._iolbUserEnabled;
   _spaceUtilThresh = other._spaceUtilThresh;
   _freeSpaceThreshMB = other._freeSpaceThreshMB;
   _spaceDiffThresh = other._spaceDiffThresh;
   _useFutureStats = other._useFutureStats;
   _useDeviceLevelDatastoreLatency = other._useDeviceLevelDatastoreLatency;
}

// The copy starts from the default constructor, which builds nothing from a configuration. The
// base part is then assigned through a qualified call, so the overriding operator below is not
// involved, and the storage members and soft constraints follow.
Brakvel::Ref<QorRebalanceAlgorithm> QorStorageIOSnapshot::Clone() const
{
   Brakvel::Ref<QorStorageIOSnapshot> copy(new QorStorageIOSnapshot());
   copy->QorRebalanceAlgorithm::operator=(*this);
   copy->CopyStorageMembers(*this);
   copy->_softConstr = _softConstr;
   return copy;
}

QorRebalanceAlgorithm& QorStorageIOSnapshot::operator=(const QorRebalanceAlgorithm& other)
{
   if (this == &other) {
      return *this;
   }
   QorRebalanceAlgorithm::operator=(other);
   // Assigning from an algorithm object that is not a storage snapshot copies the base part alone
   // and leaves the storage members as they were.
   if (const QorStorageIOSnapshot* storage = dynamic_cast<const QorStorageIOSnapshot*>(&other)) {
      CopyStorageMembers(*storage);
   }
   return *this;
}

// ------------------------------------------------------------ make-room memo

void QorStorageIOSnapshot::SearchSettings(std::vector<int64_t>& key) const
{
   // Dropping the I/O-reservation constraint stops counting reservations.
   key.push_back(QorStorageTunables::enforceIoReservations);
   // These settings influence what a search finds, so they belong in the key: a result remembered
   // under one combination must not be reused under another. The values are pushed in a fixed
   // order, which lets keys be compared position by position.
   key.push_back(QorStorageTunables::useIoSharesForEnt);
   key.push_back(QorStorageTunables::usePeakIopsAsDatastoreCapacity);
   key.push_back(QorStorageTunables::basePercentile);
   key.push_back(_useDeviceLevelDatastoreLatency);
}

uint32_t QorStorageIOSnapshot::ActiveSoftConstraints() const
{
   return _softConstr.ActiveRanks();
}

// The storage module's entries: balancing (rule fixes, space and reserved
// IOPS threshold repair, I/O load balancing), evacuation of datastores that
// enter maintenance, and placement of a VM's disks; the storage tunables
// they reload and the translation of the engine's faults into storage
// faults.

#include "wyx/algo/engine/qorStorageIOModule.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorInitialPlacement.h"
#include "wyx/algo/engine/qorStorageSnapshot.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"
#include "kox/storageWyx.h"
#include "nurvo/dataObject.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace {

// Balancing, evacuation and placement each check the domain, reload the tunables, refresh the
// average statistics and then work on a snapshot held through this reference. The snapshot gathers
// recommendations and faults, which the entry copies out to the caller. Balancing and placement
// release it only after MapWyxFaults has run, because that step looks up disks in it. Placement
// goes further down, from StorageMapVm through StorageInitialPlacement to StorageMapVmSingle, and
// may run twice on the same snapshot. Evacuation may hold two snapshots and compare their faults.
typedef Brakvel::Ref<QorStorageIOSnapshot> SnapshotRef;

// The affinity settings of the configuration's VMs and disks, so that an
// evacuation that runs without them can put them back.
struct SavedAffinity {
   // Both maps are keyed by plain pointers into the configuration, so its VM and disk objects must
   // stay alive and in place between SaveAffinity and RestoreAffinity.
   struct VmRules {
      std::set<QorId> affine;
      std::set<QorId> incompatible;
      bool disksAffined = false;
   };
   struct DiskRules {
      std::set<QorId> affine;
      std::set<QorId> incompatible;
   };
   std::map<QorVm*, VmRules> vms;
   std::map<QorDisk*, DiskRules> disks;
};

// The sets are copied by value, so clearing them later in the configuration does not touch the
// saved ones. It has to run before the rules are removed, as otherwise it would save what is left
// after the removal.
void SaveAffinity(const QorDomainConfig& cfg, SavedAffinity& saved)
{
   for (const auto& vm : cfg._vms) {
      SavedAffinity::VmRules& rules = saved.vms[vm.GetPtr()];
      rules.affine = vm->_affineVMs;
      rules.incompatible = vm->_incompatibleVMs;
      rules.disksAffined = vm->_disksAffined;
      for (const auto& d : vm->_disks) {
         saved.disks[d.GetPtr()] = {d->_affineDisks, d->_incompatibleDisks};
      }
   }
}

// Writes back only the fields SaveAffinity took, by assignment, so whatever the sets hold by then
// is replaced and not merged. With an empty `saved` it does nothing.
void RestoreAffinity(const SavedAffinity& saved)
{
   for (const auto& entry : saved.vms) {
      entry.first->_affineVMs = entry.second.affine;
      entry.first->_incompatibleVMs = entry.second.incompatible;
      entry.first->_disksAffined = entry.second.disksAffined;
   }
   for (const auto& entry : saved.disks) {
      entry.first->_affineDisks = entry.second.affine;
      entry.first->_incompatibleDisks = entry.second.incompatible;
   }
}

// An empty path means there is no dump to add to, and the results are then not written. Callers
// can therefore call it without a test of their own.
void AppendResults(const std::string& path, QorStatus status, const QorRecList& recs)
{
   if (!path.empty()) {
      QorResourceModule::DumpRecommendations(path, status, recs);
   }
}

// The storage fault for a consumer disabled for a reason.
Brakvel::Ref<Kox::Fault::KoxFault> DisabledFault(const QorRebalDisk* disk)
{
   using namespace Kox::Fault;
   // A null disk counts as NoReason and ends in the general StorageWyxDisabledOnVm fault. For the
   // same reason the NotAllowedByPyl case below can use `disk` without a test: that reason can
   // only come from a real disk.
   const QorDisableReason reason = disk != nullptr ? disk->_disableReason : NoReason;
   switch (reason) {
   case HostNotAvailable:
      return Brakvel::MakeRef<InvalidHostState>();
   case TemplateVm:
      return Brakvel::MakeRef<StorageWyxCannotMoveTemplate>();
   case FaultTolerantVm:
      return Brakvel::MakeRef<StorageWyxCannotMoveFTVm>();
   case MultiWriter:
      return Brakvel::MakeRef<StorageWyxCannotMoveDiskInMultiWriterMode>();
   case MethodDisable:
      return Brakvel::MakeRef<StorageWyxRelocateDisabled>();
   case SwapFiles:
      return Brakvel::MakeRef<StorageWyxCannotMoveManuallyPlacedSwapFile>();
   case NotAllowedByHA:
      return Brakvel::MakeRef<WillLoseHAProtection>();
   case Layout:
      return Brakvel::MakeRef<StorageWyxCannotMoveVmInUserFolder>();
   case MountedCDROM:
      return Brakvel::MakeRef<StorageWyxCannotMoveVmWithMountedCDROM>();
   case NoActiveFile:
      return Brakvel::MakeRef<StorageWyxCannotMoveVmWithNoFilesInLayout>();
   case IndependentDisk:
      return Brakvel::MakeRef<StorageWyxCannotMoveIndependentDisk>();
   case SharedFiles:
      return Brakvel::MakeRef<StorageWyxCannotMoveSharedDisk>();
   case ManuallyPlaced:
      return Brakvel::MakeRef<StorageWyxCannotMoveManuallyPlacedVm>();
   case TuviSnapshot:
      return Brakvel::MakeRef<StorageWyxDisabledOnVm>();
   case NotAllowedByPyl: {
      Brakvel::Ref<StorageWyxGuxDiskNotMovable> fault = Brakvel::MakeRef<StorageWyxGuxDiskNotMovable>();
      // One consumer may stand for several disks, so the fault text names just those that block
      // the move for this very reason. Each id is added with a blank before it: ids d1 and d2
      // append " d1 d2" to the text.
      for (const auto& d : disk->_disks) {
         if (d->_isGuxDisk && !d->_isQorEnabled && d->_disableReason == NotAllowedByPyl) {
            fault->text += " " + d->_guxDiskId;
         }
      }
      return fault;
   }
   // These four reasons share one fault, so the caller cannot tell them apart from the fault type
   // alone.
   case PlaceHolderDisk:
   case HiddenFiles:
   case DiskAcrossMultipleDatastores:
   case VmReconfigure:
      return Brakvel::MakeRef<StorageWyxUnableToMoveFiles>();
   case NotAllowedByKaslo:
   case NoReason:
   default:
      return Brakvel::MakeRef<StorageWyxDisabledOnVm>();
   }
}

// Gives the id of the VM a disk belongs to, from the working VM when there is one and otherwise
// from the snapshot VM. A disk the snapshot does not hold gives QOR_INVALID_ID, which MapWyxFaults
// tests for.
QorId OwningVmId(const QorStorageIOSnapshot& snapshot, QorId diskId)
{
   const QorRebalDisk* disk = snapshot.FindDisk(diskId);
   if (disk == nullptr) {
      return QOR_INVALID_ID;
   }
   return disk->_rebalVm != nullptr ? disk->_rebalVm->GetId() : disk->_snapshotVm->GetId();
}

} // namespace

// ------------------------------------------------------------ fault mapping

void MapWyxFaults(const QorStorageIOSnapshot* snapshot, QorFaults& faults)
{
   using namespace Kox::Fault;
   // Without a snapshot no disk can be looked up, so the faults keep the engine's types.
   if (snapshot == nullptr) {
      return;
   }
   // The faults are nested by reason, then by consumer, then by host. In the storage module the
   // consumer key is a disk id, which is why FindDisk can take it directly.
   for (auto& byReason : faults._faults) {
      for (auto& byVm : byReason.second) {
         const QorRebalDisk* disk = snapshot->FindDisk(byVm.first);
         for (auto& byHost : byVm.second) {
            SingleFault& single = byHost.second;
            const KoxFault* fault = single._fault.GetPtr();
            if (fault == nullptr) {
               continue;
            }
            // The tests compare the exact type, so a fault of a derived class is left alone. The
            // branches form one chain, so a fault replaced here is not looked at again by a later
            // branch in the same pass.
            if (Nurvo::IsExactly<InsufficientResourcesFault>(*fault)) {
               single._fault = Brakvel::MakeRef<InsufficientStorageSpace>();
            } else if (Nurvo::IsExactly<InvalidHostState>(*fault)) {
               single._fault = Brakvel::MakeRef<InvalidDatastoreState>();
            } else if (Nurvo::IsExactly<NoActiveHostInCluster>(*fault) || Nurvo::IsExactly<NoCompatibleHost>(*fault)) {
               single._fault = Brakvel::MakeRef<NoConnectedDatastore>();
            } else if (Nurvo::IsExactly<WyxZabrixIncompatibleFault>(*fault)) {
               single._fault = Brakvel::MakeRef<StorageZabrixIncompatible>();
            } else if (Nurvo::IsExactly<WyxDisabledOnVm>(*fault)) {
               // A fault of a disk the snapshot does not hold stays as it is.
               if (disk != nullptr) {
                  // The general "disabled" fault is made specific with the disk's own disable
                  // reason. For example, a disk with reason MultiWriter ends with
                  // StorageWyxCannotMoveDiskInMultiWriterMode.
                  single._fault = DisabledFault(disk);
               }
            } else if (Nurvo::IsExactly<RuleViolation>(*fault)) {
               // A rule fault keeps its type; only its argument is changed, and in place. Without
               // an argument of this type there is nothing to translate, and the fault is left as
               // it is.
               RuleInfoArgument* arg = dynamic_cast<RuleInfoArgument*>(single._arg.GetPtr());
               if (arg == nullptr) {
                  continue;
               }
               if (arg->_ruleType == QOR_AFFINITY) {
                  arg->_ruleType = QOR_DISK_AFFINITY;
               } else if (arg->_ruleType == QOR_ANTI_AFFINITY) {
                  // An anti-affinity rule between disks can mean two things. When the disk is
                  // marked as being under a rule between VMs, the fault is told in terms of the
                  // VMs; otherwise it concerns disks of one VM and keeps the disk ids.
                  const QorRebalDisk* first = snapshot->FindDisk(arg->_vmId);
                  if (first != nullptr && first->_interVmAntiAffinitySet) {
                     arg->_ruleType = QOR_DISK_INTER_ANTI_AFFINITY;
                     // Disk ids are turned into the ids of their owning VMs. If disk 11 belongs to
                     // VM 1 and disk 12 to VM 2, the argument changes from 11 and 12 to 1 and 2.
                     // The first disk was found just above, so only the second owner can be
                     // invalid, and in that case its old id stays.
                     const QorId vmA = OwningVmId(*snapshot, arg->_vmId);
                     const QorId vmB = OwningVmId(*snapshot, arg->_antiAffinVmId);
                     arg->_vmId = vmA;
                     if (vmB != QOR_INVALID_ID) {
                        arg->_antiAffinVmId = vmB;
                     }
                  } else {
                     arg->_ruleType = QOR_DISK_INTRA_ANTI_AFFINITY;
                  }
               }
            }
         }
      }
   }
}

// --------------------------------------------------------------- tunables

void QorStorageIOModule::GetCachedEntitlements(QorVm* vm, QorHost*, bool, QorAlloc& result) const
{
   // No entitlement is computed here: the VM's own stored allocation is the answer, whatever the
   // host and the flag are. `vm` must not be null.
   result = vm->_qorAlloc;
}

// Copies the options into the shared storage tunables. The entries call it before they build a
// snapshot, so that the snapshot's work sees the options of the present call.
void QorStorageIOModule::SetAdvConfigFields() const
{
   const QorOptions& options = *GetOptions();
   // Set back to true on each reload, because DisableIOReservationEnforcement turns off the same
   // shared value and the switch would otherwise last into later calls.
   QorStorageTunables::enforceIoReservations = true;
   QorStorageTunables::defaultSioCapacityInIOPS = options.GetIntOption(QOR_OPT_DEFAULT_SIO_CAPACITY_IOPS);
   QorStorageTunables::latencyThreshold = options.GetIntOption(QOR_OPT_IO_LB_LAT_THRESHOLD);
   QorStorageTunables::usePeakIopsAsDatastoreCapacity = options.GetBoolOption(QOR_OPT_USE_PEAK_IOPS);
   // The option is a whole number in thousandths: 1500 becomes 1.5. The divisor is a
   // floating-point number, so the fraction is kept.
   QorStorageTunables::defaultStorageDeviceIntercept =
      options.GetIntOption(QOR_OPT_DEFAULT_SIO_DEVICE_INTERCEPT) / 1000.0;
   QorStorageTunables::useIoSharesForEnt = options.GetBoolOption(QOR_OPT_USE_IO_SHARES_FOR_ENT);
   // The option is in hundredths: 25 becomes 0.25. A whole-number division would turn any value
   // below 100 into 0.
   QorStorageTunables::imbalanceThreshold = options.GetIntOption(QOR_OPT_IO_LB_IMBL_THRESHOLD) / 100.0;
}

void QorStorageIOModule::DisableIOReservationEnforcement() const
{
   QorStorageTunables::enforceIoReservations = false;
}

// ------------------------------------------------------------ balancing

QorStatus QorStorageIOModule::ProposeActions(QorDomainConfig* cfg, QorDomainStats* stats, QorRecList& recs,
                                             QorFaults& faults)
{
   // The input is dumped before the domain is checked, so a call that CheckDomain refuses has
   // already passed its input to the dump.
   const std::string path = DumpDomain(SIO_PROPOSE_ACTIONS, cfg, stats);
   const QorStatus status = CheckDomain(cfg, stats, faults, true, false, false);
   if (status != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "CheckDomain failed, ProposeActions not run");
      return status;
   }
   const QorOptions& options = *GetOptions();
   // With this option set the call fails on purpose, after the domain check and before the
   // tunables, the statistics or a snapshot are touched.
   if (options.GetBoolOption(QOR_OPT_FORCE_RUN_WYX_SWYX_FAIL)) {
      QOR_LOG(qorLogVar, QorLevel::error, "ForceRunWyxSwyxFail set, ProposeActions not run");
      return QOR_FAILURE;
   }

   SetAdvConfigFields();
   // A disk without statistics of its own (one not yet placed, or new on its
   // datastore) takes the average of the disks' current ones: the average of
   // the statistics this call is given, not one left by an earlier call.
   stats->ComputeAverageTulkStats();
   stats->ComputeAverageDatastoreModel();
   SnapshotRef snapshot(new QorStorageIOSnapshot(this, cfg, stats, false));
   snapshot->ComputeVirtualDiskIoEntitlements();
   snapshot->EntitlementSetup();
   snapshot->HandleMigratingDiskStats();

   bool pendingApplied = false;
   // Decides whether pending actions are applied before new ones are proposed. They are applied
   // when a datastore is already over its space threshold, or when the rules cannot be met with
   // the VMs frozen. Otherwise they stay pending.
   if (snapshot->HasNonInitPlacePending()) {
      std::vector<QorRebalDatastore*> overloaded;
      snapshot->GetOverloadedDatastores(overloaded, QOR_RESOURCE_DISKSPACE);
      bool apply = false;
      if (!overloaded.empty()) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Space Overload exist with Pending actions. Applying pending actions.");
         apply = true;
      } else {
         // The rule check is run on a clone, so whatever it changes is thrown away with it.
         // Freezing the real VMs first makes a false answer mean that moves are needed, which is
         // the second ground for applying the pending actions.
         Brakvel::Ref<QorRebalanceAlgorithm> clone = snapshot->Clone();
         QorStorageIOSnapshot* trial = static_cast<QorStorageIOSnapshot*>(clone.GetPtr());
         trial->FreezeAllRealVms(true);
         if (!trial->GetStorageMandatoryMoves()) {
            clone = nullptr;
            QOR_LOG(qorLogVar, QorLevel::verbose,
                    "Mandatory moves required  with Pending actions. Applying pending actions.");
            apply = true;
         }
      }
      if (apply) {
         // A pending action that no longer applies is dropped (and told);
         // the proposal goes on with those that do.
         snapshot->ApplyPendingActions();
         pendingApplied = true;
      }
   }

   // Rule fixes, dropping soft constraints while they fail.
   bool ok = snapshot->RunDroppingSoftConstraints(*this, [&]() { return snapshot->GetStorageMandatoryMoves(); });
   // A failure here is only logged. The space, reserved-IOPS and load steps still run, so the call
   // can return useful recommendations with some rules left unfixed.
   if (!ok) {
      QOR_LOG(qorLogVar, QorLevel::info, "No moves available for fixing rules even after dropping all constraints");
   }

   // Recursion is off for both threshold repairs, space and reserved IOPS, and is turned on again
   // after them. A new early exit between the two settings would leave it off for the rest of the
   // snapshot's use.
   snapshot->_recursionEnabled = false;
   ok = snapshot->RunDroppingSoftConstraints(
      *this, [&]() { return snapshot->FixThresholdViolations(QOR_RESOURCE_DISKSPACE); });
   if (!ok) {
      QOR_LOG(qorLogVar, QorLevel::info,
              "No moves available for fixing space threshold violations even after dropping all constraints");
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "Recommendations to IO balance reservation");
   // Unlike the space repair, this one runs once, without dropping soft constraints, and its
   // result is not looked at.
   snapshot->FixThresholdViolations(QOR_RESOURCE_RESERV_IOPS);
   snapshot->_recursionEnabled = true;

   // I/O load balancing is left out when pending actions were applied in this call. The rule fixes
   // and threshold repairs above run in either case.
   if (!pendingApplied) {
      std::vector<QorRebalDatastore*> list;
      snapshot->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      // Each round looks at every allowed pairing of an overloaded source, one of its consumers
      // and a target, keeps the best move in `best`, and records that one move. The overloaded
      // list is then read again, since the recorded move changes the load the next round has to
      // judge.
      while (!list.empty()) {
         QorMoveProp best;
         for (QorRebalDatastore* src : list) {
            // A datastore with load balancing paused is skipped as a source here and as a target
            // further down, so no load-balancing move touches it on either side.
            if (src->_snapshotDatastore->_isTrackedForAuto) {
               QOR_LOG(qorLogVar, QorLevel::verbose,
                       "QorStorageIOModule::ProposeActions: datastore %1 has IOLB paused as src", src->GetName());
               continue;
            }
            QOR_LOG(qorLogVar, QorLevel::verbose, "QorStorageIOModule::ProposeActions: overloaded dstore %1: %2 vms",
                    src->GetName(), src->_vms.size());
            // The consumers of the source, each affinity group once.
            std::vector<QorResourceConsumerInfo*> consumers;
            // Disks kept together by a rule must move as one. The set of groups already seen makes
            // a group with three disks on the source count as one consumer, not three.
            std::set<const QorAffinGroupInfo*> groups;
            for (const auto& entry : src->_vms) {
               QorRebalVm* vm = entry.second.GetPtr();
               if (!vm->_affinGroupInfo.IsNull()) {
                  if (groups.insert(vm->_affinGroupInfo.GetPtr()).second) {
                     consumers.push_back(vm->_affinGroupInfo.GetPtr());
                  }
               } else {
                  consumers.push_back(vm);
               }
            }
            for (QorResourceConsumerInfo* consumer : consumers) {
               for (const auto& entry : snapshot->_resourceProviders) {
                  QorRebalDatastore* dst = static_cast<QorRebalDatastore*>(entry.second.GetPtr());
                  // A target must be another datastore, in the OK state, and not marked for use as
                  // a source only.
                  if (dst == src || dst->_state != QOR_HOST_OK || dst->_snapshotDatastore->_useOnlyasSource != 0) {
                     continue;
                  }
                  if (dst->_snapshotDatastore->_isTrackedForAuto) {
                     QOR_LOG(qorLogVar, QorLevel::verbose,
                             "QorStorageIOModule::ProposeActions: datastore %1 has IOLB paused as dst", dst->GetName());
                     continue;
                  }
                  snapshot->EvaluateMoveProp(src, dst, consumer, balanceDatastoreIOLoad, best);
               }
            }
         }
         // While datastores stay overloaded, this check is the only way out of the loop. It also
         // ends the loop when the round's best move is not to be made now.
         if (snapshot->CheckTransientConditions(best)) {
            break;
         }
         best.Print(*snapshot, "Balance", "algo", true);
         snapshot->AddRecommendation(best);
         snapshot->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      }
   }

   // The user is told only when load balancing was wanted but turned off internally; a user who
   // has it off gets no fault for it.
   if (snapshot->_disableIolbInternally && snapshot->_iolbUserEnabled) {
      snapshot->AddIolbDisabledInternallyFault(iolbDisabledInternal);
   }

   // Warnings are attached before the list is copied to `recs`, so the caller's copy and the dump
   // are taken from the finished list.
   snapshot->_softConstr.AttachWarnings(*snapshot);
   recs = snapshot->_recList;
   faults = snapshot->_faults;
   AppendResults(path, QOR_OK, recs);
   snapshot->LogVmHostConfig();
   if (!faults.IsEmpty()) {
      // The mapping looks up disks in the snapshot, so it must come before the snapshot is
      // released. The caller's copy of the faults is the one translated.
      MapWyxFaults(snapshot.GetPtr(), faults);
   }
   snapshot = nullptr;
   FinishQorDump(path);
   return QOR_OK;
}

// ------------------------------------------------------------ evacuation

void QorStorageIOModule::ProposeEvacuations(QorDomainConfig* cfg, QorDomainStats* stats, QorRecList& recs,
                                            QorFaults& faults)
{
   // Runs at most two rounds: first with the affinity rules, then, if affinity faults remain and
   // the option allows it, without them. When both rounds ran and still left faults, the result
   // with fewer faults is returned.
   const std::string path = DumpDomain(SIO_PROPOSE_EVACUATIONS, cfg, stats);
   if (CheckDomain(cfg, stats, faults, true, false, false) != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "CheckDomain failed, ProposeEvacuations not run");
      return;
   }
   SetAdvConfigFields();
   // The disks' average statistics of this call's own (see ProposeActions).
   stats->ComputeAverageTulkStats();
   stats->ComputeAverageDatastoreModel();
   SnapshotRef current(new QorStorageIOSnapshot(this, cfg, stats, false));
   // The first snapshot's checker serves the whole call.
   SoftConstraintChecker* checker = &current->_softConstr;
   // `checker` points into the first snapshot, while `current` moves on to the second. Holding
   // this extra reference keeps the first snapshot, and so the checker, alive until the call
   // returns.
   SnapshotRef first = current;
   SnapshotRef withRules;
   SnapshotRef withoutRules;
   SavedAffinity savedAffinity;
   bool rulesRemoved = false;

   while (current) {
      current->ComputeVirtualDiskIoEntitlements();
      current->EntitlementSetup();
      current->HandleMigratingDiskStats();
      // Each round starts from the checker's state and hands it back afterwards. Constraints
      // dropped in the first round therefore stay dropped in the second.
      current->_softConstr = *checker;
      current->RunDroppingSoftConstraints(*this, [&]() { return current->GetEvacuationMoves(); });
      *checker = current->_softConstr;

      recs = current->_recList;
      AppendResults(path, QOR_OK, recs);
      faults = current->_faults;
      // A round without faults needs no comparison: its recommendations stand, even when it is the
      // second round and the first one had affinity faults.
      if (faults.IsEmpty()) {
         checker->AttachWarnings(*current);
         break;
      }
      MapWyxFaults(current.GetPtr(), faults);
      // Only the first round comes in here, as `withRules` is not set yet. If none of its faults
      // concerns affinity, removing the rules would not help and its result stands.
      if (!withRules) {
         if (faults.IsAffinityFaultPresent()) {
            withRules = current;
         } else {
            checker->AttachWarnings(*current);
            break;
         }
      }
      if (GetOptions()->GetBoolOption(QOR_OPT_IGNORE_AFFINITY_FOR_MAINT) && !withoutRules) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Propose evacuations ignoring affinity rules");
         // The rules are saved, then removed from the configuration, and only then is the second
         // snapshot built, because it has to read the configuration without them. `rulesRemoved`
         // records that they must be put back.
         SaveAffinity(*cfg, savedAffinity);
         rulesRemoved = true;
         cfg->RemoveAffinityRules();
         withoutRules = SnapshotRef(new QorStorageIOSnapshot(this, cfg, stats, false));
         current = withoutRules;
      } else {
         // Ends the loop, either because the option forbids ignoring the rules or because the
         // round without them has already run.
         current = nullptr;
      }
   }

   if (withRules && withoutRules) {
      // Ignoring the rules must leave strictly fewer faults to win. With 3 faults under the rules
      // and 2 without, the second result is taken; with 3 and 3 the rules are kept.
      const bool withoutWins = withoutRules->_faults.CountAllExcept(QOR_REASON_INVALID) <
                               withRules->_faults.CountAllExcept(QOR_REASON_INVALID);
      const SnapshotRef& winner = withoutWins ? withoutRules : withRules;
      recs = winner->_recList;
      // The faults are copied afresh from the winner's snapshot, where they still have the
      // engine's types, so they have to be mapped again.
      faults = winner->_faults;
      MapWyxFaults(winner.GetPtr(), faults);
      FinishQorDump(path);
   }
   // The configuration belongs to the caller: its rules come back.
   if (rulesRemoved) {
      RestoreAffinity(savedAffinity);
   }
   (void)first;
}

// ------------------------------------------------------------ placement

QorStatus QorStorageIOModule::StorageMapVm(QorDomainConfig* cfg, QorDomainStats* stats, QorVm* vm,
                                           bool preRequisiteMovesAllowed, QorRecList& recs, QorFaults& faults)
{
   const std::string path = DumpDomain(SIO_MAP_VM, cfg, stats);
   if (!path.empty() && vm != nullptr) {
      DumpInputMapVm(path, std::vector<QorVm*>{vm}, 1);
   }
   const QorStatus check = CheckDomain(cfg, stats, faults, true, false, false);
   if (check != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "CheckDomain failed, MapVm not run");
      return check;
   }
   // No VM to place is not an error: the call ends with QOR_OK and leaves `recs` as the caller
   // passed it.
   if (vm == nullptr) {
      AppendResults(path, QOR_OK, recs);
      FinishQorDump(path);
      return QOR_OK;
   }
   SetAdvConfigFields();
   stats->ComputeAverageTulkStats();
   stats->ComputeAverageDatastoreModel();
   SnapshotRef snapshot(new QorStorageIOSnapshot(this, cfg, stats, true));
   snapshot->EntitlementSetup();

   std::vector<QorId> ids;
   for (const auto& d : vm->_disks) {
      const QorRebalVm* consumer = snapshot->FindRebalVm(d->_id);
      // One consumer can stand for several disks of the VM, so its id is taken once. If disks 5, 6
      // and 7 all lead to consumer 5, `ids` holds just 5. Consumers that are not waiting to be
      // placed are left out.
      if (consumer != nullptr && consumer->ToBePoweredOn() &&
          std::find(ids.begin(), ids.end(), consumer->GetId()) == ids.end()) {
         ids.push_back(consumer->GetId());
      }
   }
   if (ids.empty()) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "[QorStorageIOModule::MapVm] No disks for initial placement on VM %1",
              vm->GetName());
   }
   // When reservations are not to be enforced, that one constraint is dropped before the first
   // try, not just for the retry.
   if (!GetOptions()->GetBoolOption(QOR_OPT_ENFORCE_IO_RESERVATIONS)) {
      snapshot->_softConstr.DropConstraint(*this, SOFT_CONSTR_IO_RESERV);
   }
   // Level 1 lets StorageMapVmSingle fall back to ForceVmPowerOn; level 0 rules that out. The
   // further step that needs a level above 1 is not reached from here.
   const int level = preRequisiteMovesAllowed ? 1 : 0;
   QorStatus status = StorageInitialPlacement(snapshot.GetPtr(), ids, level, 0, true, faults);
   // A partial success also leads to the retry, since just QOR_OK ends the work. The first try's
   // faults are cleared, and soft constraints are dropped until none is left to drop.
   if (status != QOR_OK) {
      faults = QorFaults();
      while (snapshot->_softConstr.DropConstraint(*this)) {
      }
      // The disks the first try placed keep their placements and count as
      // placed in the call, whatever the retry places.
      const bool placedBefore = std::any_of(ids.begin(), ids.end(), [&](QorId id) {
         const QorRebalVm* consumer = snapshot->FindRebalVm(id);
         return consumer != nullptr && PlacedByEarlierTry(*consumer);
      });
      if (preRequisiteMovesAllowed) {
         // Consumers that are gone, no longer waiting or already given a host are removed from the
         // retry. Without this step, StorageInitialPlacement itself passes over those placed by
         // the earlier try.
         ids.erase(std::remove_if(ids.begin(), ids.end(),
                                  [&](QorId id) {
                                     const QorRebalVm* consumer = snapshot->FindRebalVm(id);
                                     return consumer == nullptr || !consumer->ToBePoweredOn() ||
                                            consumer->_recommendedHost != QOR_INVALID_ID;
                                  }),
                   ids.end());
      }
      status = StorageInitialPlacement(snapshot.GetPtr(), ids, level, 0, true, faults);
      // The retry's status covers only what it worked on. Combined with the earlier placements, a
      // failed retry is reported as a call that placed something but not everything.
      if (placedBefore) {
         status = PlacementCallStatus(true, status != QOR_OK);
      }
   }
   snapshot->_softConstr.AttachWarnings(*snapshot);
   recs = snapshot->_recList;
   MapRecommendations(recs, powerOnVm, storagePlacement, INIT_PLACE_ACTION, STORAGE_PLACEMENT);
   for (const auto& rec : recs) {
      // Placement recommendations are marked as not automatic, whatever the automation mode of the
      // disks.
      rec->SetAuto(false);
   }
   if (!faults.IsEmpty()) {
      MapWyxFaults(snapshot.GetPtr(), faults);
   }
   AppendResults(path, status, recs);
   snapshot = nullptr;
   FinishQorDump(path);
   return status;
}

namespace {

// The ids of the consumer's disks (one, or a group's).
std::vector<QorId> DiskIdsOf(const QorResourceConsumerInfo& consumer)
{
   std::vector<QorId> ids;
   for (const QorRebalVm* disk : consumer.GetVmSet()) {
      ids.push_back(disk->GetId());
   }
   return ids;
}

// A consumer that fits nowhere: each of its disks is named by a fault of its
// own. A group's faults are recorded under its first disk (the group's id);
// every other disk of it that has none gets them too.
void TellEveryDisk(QorId consumerId, const std::vector<QorId>& disks, QorFaults& faults)
{
   const QorFaultsByHost* told = faults.GetFaultsByReasonVm(powerOnVm, consumerId);
   if (told == nullptr) {
      return;
   }
   // AddFault below changes the same store that `told` points into, so the group's faults are
   // copied before the loop adds any.
   const QorFaultsByHost groupFaults = *told;
   for (const QorId disk : disks) {
      if (faults.GetFaultsByReasonVm(powerOnVm, disk) == nullptr) {
         for (const auto& byHost : groupFaults) {
            faults.AddFault(powerOnVm, disk, byHost.first, byHost.second);
         }
      }
   }
}

} // namespace

// Sorts the disks into those placed already, those that cannot be tried, those forced at once
// because their automation is disabled, and those put in `toPlace`. The last are then placed one
// after another, in the order of the engine's larger-consumer comparison. `placed` and `failed`
// together decide the status returned.
QorStatus QorStorageIOModule::StorageInitialPlacement(QorRebalanceAlgorithm* algo, const std::vector<QorId>& diskIds,
                                                      int preRequisiteLevel, int numPowerOnPrereqs,
                                                      bool tryWithAffinitySets, QorFaults& faults)
{
   QorConsumersLarger toPlace{QorResourceConsumerInfoLarger(*algo)};
   bool placed = false;
   bool failed = false;
   for (const QorId id : diskIds) {
      QorRebalVm* consumer = algo->FindRebalVm(id);
      if (consumer == nullptr) {
         continue;
      }
      // Placed by the call's try before this one: the placement stands, and
      // counts as one of this call.
      if (PlacedByEarlierTry(*consumer)) {
         placed = true;
         continue;
      }
      // A powered-off agent VM is not tried at all and counts as a failure. A fault it already has
      // in the caller's set is kept and no second one is added.
      if (consumer->IsAgentVm() && consumer->_state == QOR_VM_POWERED_OFF) {
         if (faults.GetFaultsByReasonVm(powerOnVm, id) == nullptr) {
            faults.AddFault(powerOnVm, id, QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
         }
         failed = true;
      } else if (consumer->GetAutomationMode() != QOR_DISABLED) {
         // A disk in a group of two or more is represented by its group, so that its disks are
         // placed as one. A group of one is treated as a single disk.
         if (tryWithAffinitySets && !consumer->_affinGroupInfo.IsNull() && consumer->_affinGroupInfo->GetSize() > 1) {
            toPlace.insert(Brakvel::Ref<QorResourceConsumerInfo>(consumer->_affinGroupInfo.GetPtr()));
         } else {
            toPlace.insert(Brakvel::Ref<QorResourceConsumerInfo>(consumer));
         }
      } else {
         // The engine's faults are cleared before the forced attempt, so that the disabled fault
         // is built from this attempt alone, and cleared again afterwards so that they do not
         // reach the next consumer.
         algo->_faults = QorFaults();
         const QorId host = algo->ForceVmPowerOn(consumer, preRequisiteLevel > 1, true);
         if (host != QOR_INVALID_ID) {
            placed = true;
         } else {
            algo->AddWyxDisabledFault(consumer, algo->_faults, faults);
            algo->_faults = QorFaults();
            failed = true;
         }
      }
   }
   const bool multiVms = GetOptions()->GetBoolOption(QOR_OPT_POK_INIT_PLACEMENT);
   auto pack = [&]() {
      // Actions are packed only when at most one placement recommendation remains after the
      // prerequisites are taken off. Three recommendations with two prerequisites leave 1 and are
      // packed; three with none are not.
      if (algo->GetNumRecsWithReason(powerOnVm) - numPowerOnPrereqs <= 1) {
         algo->PackAllActions(INIT_PLACE_ACTION, powerOnVm);
      }
   };
   // With just one consumer and nothing placed before, the option decides whether it is handled as
   // part of a larger placement. The loop for several consumers further down passes true instead.
   if (!placed && toPlace.size() == 1) {
      QorFaults newFaults;
      const QorId consumerId = toPlace.begin()->GetPtr()->GetId();
      const std::vector<QorId> members = DiskIdsOf(**toPlace.begin());
      const bool unplaced =
         StorageMapVmSingle(toPlace.begin()->GetPtr(), preRequisiteLevel, multiVms, algo, newFaults);
      if (unplaced) {
         TellEveryDisk(consumerId, members, newFaults);
      }
      faults.Append(newFaults);
      if (unplaced) {
         return QOR_FAILURE;
      }
      pack();
      // `failed` may already be set by an agent VM or a failed forced placement, so even a
      // successful placement here can end as a partial success.
      return failed ? QOR_SUCCESS_AT_LEAST_ONE : QOR_OK;
   }
   // Each entry by id: a forced placement may replace the working objects.
   std::vector<std::pair<QorId, bool>> entries;
   // The flag is true for a group. Together with the id it lets the loop find the present disk or
   // group again, whichever object stands for it by then.
   for (const auto& entry : toPlace) {
      entries.emplace_back(entry->GetId(), entry->GetType() != QOR_CONSUMER_VM);
   }
   for (const auto& entry : entries) {
      QorRebalVm* vm = algo->FindRebalVm(entry.first);
      if (vm == nullptr) {
         continue;
      }
      QorResourceConsumerInfo* consumer = vm;
      if (entry.second && !vm->_affinGroupInfo.IsNull()) {
         consumer = vm->_affinGroupInfo.GetPtr();
      }
      // An earlier entry's placement may have settled this one too: a consumer that has a host and
      // is no longer waiting is passed over and changes neither flag.
      if (consumer->GetHostId() != QOR_INVALID_ID && !consumer->ToBePoweredOn()) {
         continue;
      }
      if (PlacedByEarlierTry(*vm)) {
         placed = true;
         continue;
      }
      // Read before the call, which may adopt a clone.
      const QorId consumerId = consumer->GetId();
      const std::vector<QorId> members = DiskIdsOf(*consumer);
      QorFaults newFaults;
      if (StorageMapVmSingle(consumer, preRequisiteLevel, true, algo, newFaults)) {
         // A disk, or a group of disks kept together, that fits nowhere is
         // told, each of its disks by a fault of its own, and the others go
         // on. No try is given up for a group: the retry keeps each group
         // whole (its disks stay together, as the rule says), so giving up
         // would only leave the disks after it untried, and in the last try
         // untold.
         TellEveryDisk(consumerId, members, newFaults);
         faults.Append(newFaults);
         failed = true;
      } else {
         placed = true;
      }
   }
   if (placed) {
      pack();
   }
   return PlacementCallStatus(placed, failed);
}

// Places one disk or one group and returns true when it could not be placed, so callers read the
// result as "unplaced". It tries the ordinary placement first where that is allowed, then the
// forced one, and records the host for each member.
bool QorStorageIOModule::StorageMapVmSingle(QorResourceConsumerInfo* consumer, int preRequisiteLevel, bool multiVms,
                                            QorRebalanceAlgorithm* algo, QorFaults& faults)
{
   algo->_faults = QorFaults();
   std::vector<QorId> members;
   std::map<QorId, int> hintCounts;
   QorId preferred = QOR_INVALID_ID;
   int preferredCount = 0;
   // The ids are collected before anything else, so that a bad member can be reported for the
   // whole consumer, and because a forced placement may replace the objects they came from.
   for (QorRebalVm* member : consumer->GetVmSet()) {
      members.push_back(member->GetId());
   }
   for (QorRebalVm* member : consumer->GetVmSet()) {
      const QorRebalDisk* disk = dynamic_cast<const QorRebalDisk*>(member);
      const QorId dsId = disk != nullptr ? disk->_residingDs : QOR_INVALID_ID;
      // Every member must be waiting for placement and not be on a datastore yet. One that breaks
      // this fails the whole consumer, with an InvalidState fault for each member, before any
      // placement is tried.
      if (!member->IsPoweringOn() || dsId != QOR_INVALID_ID) {
         QOR_LOG(qorLogVar, QorLevel::error, "Failing VM power-on. %1 is in state poweringOn = %2 with hostId = %3",
                 member->GetId(), member->IsPoweringOn(), dsId);
         for (const QorId id : members) {
            faults.AddFault(powerOnVm, id, QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::InvalidState>());
         }
         return true;
      }
      const QorId hint = member->GetSrcHostId();
      if (hint != QOR_INVALID_ID) {
         const int count = ++hintCounts[hint];
         if (count > preferredCount) {
            preferredCount = count;
            preferred = hint;
         }
      }
   }
   // Finds the tightest resource as demand over capacity. Demands of 600 on 1000 and 90 on 60 give
   // 0.6 and 1.5, so the ratio is 1.5. Without capacity there is no division: some demand counts
   // as 2.0, which is over the limit, and no demand as 0.
   float ratio = 0.0f;
   for (const QorResource r : GetResources()) {
      int64_t demand = 0;
      for (const auto& entry : algo->_rebalVms) {
         demand += entry.second->GetEntitledMin(r);
      }
      const int64_t capacity = algo->GetRelevantCapacity(QOR_HOST_OK, r);
      ratio = std::max(ratio, capacity > 0 ? static_cast<float>(static_cast<double>(demand) / capacity)
                                           : (demand > 0 ? 2.0f : 0.0f));
   }
   bool expand = false;
   SetAffinityForExpandDisk(consumer, algo, expand);

   QorId host = QOR_INVALID_ID;
   // The ordinary placement is passed over only when demand exceeds capacity, the consumer is
   // placed alone and prerequisite moves are allowed. In that case the forced placement is tried
   // directly.
   if (ratio <= 1.0f || multiVms || preRequisiteLevel <= 0) {
      host = algo->GetInitialPlacement(consumer, preferred, multiVms, faults);
   }
   if (host == QOR_INVALID_ID && preRequisiteLevel > 0) {
      const QorId firstId = members.empty() ? QOR_INVALID_ID : members.front();
      const bool wasGroup = consumer->GetType() != QOR_CONSUMER_VM;
      host = algo->ForceVmPowerOn(consumer, preRequisiteLevel > 1, true);
      if (host != QOR_INVALID_ID) {
         // The ordinary placement may have left faults before the forced one succeeded; they no
         // longer hold and must not reach the caller.
         faults = QorFaults();
         QorRebalVm* now = algo->FindRebalVm(firstId);
         consumer = now;
         if (now != nullptr && wasGroup && !now->_affinGroupInfo.IsNull()) {
            consumer = now->_affinGroupInfo.GetPtr();
         }
      } else {
         // The faults of the ordinary placement are preferred, then those the engine gathered, and
         // last a NoDiskSpace fault for each member. A failure here therefore does not go back
         // without a reason.
         if (faults.IsEmpty()) {
            faults = algo->_faults;
         }
         if (faults.IsEmpty()) {
            for (const QorId id : members) {
               faults.AddFault(powerOnVm, id, QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::NoDiskSpace>());
            }
         }
      }
   }
   if (expand) {
      FilterInitPlaceActions(algo);
   }
   if (host != QOR_INVALID_ID) {
      // Members are looked up again by id, since a forced placement may have put other objects in
      // their place. All of them get the same host, and the cluster totals are checked once all
      // have been counted.
      for (const QorId id : members) {
         QorRebalVm* now = algo->FindRebalVm(id);
         if (now == nullptr) {
            continue;
         }
         algo->_wyxClusterData.AddPlacedVms(*now);
         now->SetRecommendedHost(host);
      }
      algo->CheckClusterTotals();
   }
   return host == QOR_INVALID_ID;
}

// Ties a disk whose first id is below 1 to the consumer whose first disk has the same number
// without the sign, so that both go to one datastore. It acts only with the option set and for a
// reconfigure placement; otherwise `expand` keeps the caller's value.
void QorStorageIOModule::SetAffinityForExpandDisk(QorResourceConsumerInfo* consumer, QorRebalanceAlgorithm* algo,
                                                  bool& expand) const
{
   if (!GetOptions()->GetBoolOption(QOR_OPT_POK_EXPAND_DISK) ||
       placementType != Kox::StorageWyx::StoragePlacementSpec::PLACEMENTTYPE_RECONFIGURE) {
      return;
   }
   QorRebalDisk* disk = dynamic_cast<QorRebalDisk*>(consumer->FirstVm());
   if (disk == nullptr || disk->_disks.empty() || disk->_disks.front()->_diskId >= 1) {
      return;
   }
   QorId otherId = QOR_INVALID_ID;
   if (!GetMatchingDiskId(algo, disk, disk->_disks.front()->_diskId, otherId)) {
      return;
   }
   // Set as soon as a match is found, even if no affinity is added below, because the caller
   // filters the actions on this flag alone.
   expand = true;
   QorRebalDisk* other = dynamic_cast<QorRebalDisk*>(algo->FindRebalVm(otherId));
   // A disk that already has affinities keeps them as they are and is not tied to the matching
   // one.
   if (other == nullptr || !disk->_affineDisks.empty()) {
      return;
   }
   // Affinity is entered on both sides, and the snapshot's groups are then set up again, since
   // they would otherwise not take in the new pair.
   disk->_affineDisks.insert(other->GetId());
   other->_affineDisks.insert(disk->GetId());
   if (QorStorageIOSnapshot* snapshot = dynamic_cast<QorStorageIOSnapshot*>(algo)) {
      snapshot->SetupTulkAffinGroups();
   }
}

// Finds the first other consumer whose first disk has the wanted number: -2000 looks for 2000, and
// 0 looks for 0. Only the first disk of each consumer is compared, and `consumerId` is left
// unchanged when nothing matches.
bool QorStorageIOModule::GetMatchingDiskId(const QorRebalanceAlgorithm* algo, const QorRebalDisk* disk, int diskId,
                                           QorId& consumerId) const
{
   // In 64 bits: a dump may give any int as a disk id, INT_MIN too, whose
   // negation no int holds (and no disk has).
   const int64_t wanted = diskId < 0 ? -static_cast<int64_t>(diskId) : diskId;
   for (const auto& entry : algo->_rebalVms) {
      const QorRebalDisk* other = dynamic_cast<const QorRebalDisk*>(entry.second.GetPtr());
      if (other == nullptr || other == disk || other->_disks.empty()) {
         continue;
      }
      if (other->_disks.front()->_diskId == wanted) {
         consumerId = other->GetId();
         return true;
      }
   }
   return false;
}

// Removes every action other than STORAGE_ZABRIX_ACTION from all recommendations the engine holds,
// not just from those of the consumer placed last. A recommendation whose actions are all removed
// stays in the list.
void QorStorageIOModule::FilterInitPlaceActions(QorRebalanceAlgorithm* algo) const
{
   for (const auto& rec : algo->_recList) {
      // The actions to drop are gathered first, because removing them while the loop walks the
      // same list would upset the loop. The plain pointers serve because the recommendation holds
      // each action until its own removal.
      std::vector<QorActionBase*> drop;
      for (const auto& action : rec->_action) {
         if (action->GetType() != STORAGE_ZABRIX_ACTION) {
            drop.push_back(action.GetPtr());
         }
      }
      for (QorActionBase* action : drop) {
         rec->RemoveAction(action);
      }
   }
}

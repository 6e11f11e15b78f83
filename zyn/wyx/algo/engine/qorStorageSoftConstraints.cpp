// The soft constraints of disk moves and the checker that one storage
// snapshot holds: checks, the order in which constraints are dropped, and
// the warnings attached to recommendations that break dropped constraints.

#include "wyx/algo/engine/qorStorageSoftConstraints.h"

#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/engine/qorStorageSnapshot.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"

#include <algorithm>
#include <vector>

namespace {

// A datastore without a backing id (none recorded, or the explicit marker).
bool NoBacking(const std::string& id)
{
   return id.empty() || id == SWYX_NO_ID;
}

// The working datastore the disk sits on now; null when the snapshot has
// none.
const QorRebalDatastore* CurrentDatastore(const QorDisk& disk, const QorStorageIOSnapshot& snapshot)
{
   return snapshot.FindDatastore(disk._datastoreId);
}

const QorActionStorageZabrix* AsStorageMigration(const QorActionBase* action)
{
   // Null and actions of other kinds both give null, so callers can pass each action of a
   // recommendation through here and skip what comes back empty. The type tag is tested before the
   // cast.
   if (action == nullptr || action->GetType() != STORAGE_ZABRIX_ACTION) {
      return nullptr;
   }
   return dynamic_cast<const QorActionStorageZabrix*>(action);
}

const QorStorageIOSnapshot* AsStorageSnapshot(const QorRebalanceAlgorithm& algo)
{
   // Null when the algorithm object is not a storage snapshot; the warning methods then leave the
   // recommendation as it is.
   return dynamic_cast<const QorStorageIOSnapshot*>(&algo);
}

} // namespace

// -------------------------------------------------------------- base class

bool SoftConstraint::CanRemove(const QorStorageIOModule&) const
{
   // By default a constraint may be dropped and needs no work when it is. Subclasses that an
   // option can make mandatory, or whose removal has an effect elsewhere, override this pair.
   return true;
}

bool SoftConstraint::Remove(const QorStorageIOModule&)
{
   return true;
}

// ------------------------------------------------------- migration overhead

bool StorageOverheadConstraint::CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                                                       const QorStorageIOSnapshot& snapshot) const
{
   // Without a known source or destination there is no pair to judge, so the constraint lets the
   // move through.
   const QorRebalDatastore* src = CurrentDatastore(disk, snapshot);
   if (src == nullptr || dst == nullptr) {
      return true;
   }
   // The source datastore classifies the move by destination id. Each subclass asks about its own
   // overhead class only, so the classes can be dropped one at a time, each at its own rank.
   return !src->IsMoveWithProtectionOverhead(_storOvhdType, dst->GetId());
}

void StorageOverheadConstraint::AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const
{
   const QorStorageIOSnapshot* snapshot = AsStorageSnapshot(algo);
   if (snapshot == nullptr) {
      return;
   }
   for (const auto& action : rec._action) {
      const QorActionStorageZabrix* move = AsStorageMigration(action.GetPtr());
      if (move == nullptr) {
         continue;
      }
      const QorRebalDatastore* src = snapshot->FindDatastore(move->GetSrcId());
      if (src != nullptr && src->IsMoveWithProtectionOverhead(_storOvhdType, move->GetDstId())) {
         rec._warning = additionalStorageMigrationCost;
         // Besides the warning, the recommendation loses its automatic flag, because it breaks a
         // constraint that was dropped to find it.
         rec.SetAuto(false);
      }
      // Only the first storage migration is examined.
      return;
   }
}

// The second argument is the rank, which the checker uses as map key, as bit number and as place
// in the dropping order. The third is the overhead class that the shared check asks about.
StorageOverheadVeryHigh::StorageOverheadVeryHigh()
   : StorageOverheadConstraint("softconstraint-SOFT_CONSTR_STOR_OVRHD_VERY_HIGH", SOFT_CONSTR_STOR_OVRHD_VERY_HIGH,
                               COST_VERY_HIGH)
{
}
StorageOverheadHigh::StorageOverheadHigh()
   : StorageOverheadConstraint("softconstraint-SOFT_CONSTR_STOR_OVRHD_HIGH", SOFT_CONSTR_STOR_OVRHD_HIGH, COST_HIGH)
{
}
StorageOverheadMedium::StorageOverheadMedium()
   : StorageOverheadConstraint("softconstraint-SOFT_CONSTR_STOR_OVRHD_MEDIUM", SOFT_CONSTR_STOR_OVRHD_MEDIUM,
                               COST_MEDIUM)
{
}
StorageOverheadTrivial::StorageOverheadTrivial()
   : StorageOverheadConstraint("softconstraint-SOFT_CONSTR_STOR_OVRHD_TRIVIAL", SOFT_CONSTR_STOR_OVRHD_TRIVIAL,
                               COST_TRIVIAL)
{
}
StorageOverheadInfo::StorageOverheadInfo()
   : StorageOverheadConstraint("softconstraint-SOFT_CONSTR_STOR_OVRHD_INFO", SOFT_CONSTR_STOR_OVRHD_INFO, COST_INFO)
{
}

// ---------------------------------------------------------- storage profile

StorageProfileConstraint::StorageProfileConstraint()
   : SoftConstraint("softconstraint-SOFT_CONSTR_STORAGE_PROFILE", SOFT_CONSTR_STORAGE_PROFILE)
{
}

bool StorageProfileConstraint::CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                                                      const QorStorageIOSnapshot& snapshot) const
{
   const QorModule* module = snapshot._module;
   // Option value 0 switches the constraint off, and a disk without a profile can go anywhere.
   if (module == nullptr || module->GetOptions()->GetIntOption(QOR_OPT_ENFORCE_STORAGE_PROFILES) == 0 ||
       disk._profileId.empty() || dst == nullptr) {
      return true;
   }
   if (dst->_snapshotDatastore->_supportedProfiles.count(disk._profileId) == 0) {
      return false;
   }
   // A disk marked this way may not leave a datastore that already supports its profile, even for
   // another that supports it too. If A and B both support the profile and the disk is on A, only
   // A passes. If A does not support it, the disk may go to B.
   if (disk._noProfileChange) {
      const QorRebalDatastore* current = CurrentDatastore(disk, snapshot);
      if (current != nullptr && current->_snapshotDatastore->_supportedProfiles.count(disk._profileId) != 0) {
         return current == dst;
      }
   }
   return true;
}

bool StorageProfileConstraint::CanRemove(const QorStorageIOModule& module) const
{
   // At 0 the check refuses nothing, at 1 it refuses until it is dropped, and from 2 upwards it
   // cannot be dropped.
   return module.GetOptions()->GetIntOption(QOR_OPT_ENFORCE_STORAGE_PROFILES) < 2;
}

void StorageProfileConstraint::AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const
{
   const QorStorageIOSnapshot* snapshot = AsStorageSnapshot(algo);
   if (snapshot == nullptr) {
      return;
   }
   // The check is run again on each action, since it still gives its verdict after the constraint
   // has left the active set. Migrations and placements name their disks differently, hence the
   // two branches.
   for (const auto& action : rec._action) {
      if (const QorActionStorageZabrix* move = AsStorageMigration(action.GetPtr())) {
         const auto vmIt = snapshot->_realVms.find(move->_realVmId);
         const QorRebalDatastore* dst = snapshot->FindDatastore(move->GetDstId());
         if (vmIt == snapshot->_realVms.end() || dst == nullptr) {
            continue;
         }
         const QorVm& vm = *vmIt->second->_snapshotVm;
         // One migration can carry several disks of the VM, named by device id. A single mismatch
         // is enough to mark the recommendation, so the search stops there; ids the VM does not
         // have are skipped.
         for (const int deviceId : move->_diskIds) {
            const auto diskIt = std::find_if(vm._disks.begin(), vm._disks.end(),
                                             [deviceId](const Brakvel::Ref<QorDisk>& d) { return d->_diskId == deviceId; });
            if (diskIt == vm._disks.end()) {
               continue;
            }
            if (!CheckStorageConstraint(dst, **diskIt, *snapshot)) {
               rec._warning = storageProfileMismatch;
               rec.SetAuto(false);
               QOR_LOG(qorLogVar, QorLevel::warning, "[%1] Attaching warning for dropped constraint %2", "AttachWarning",
                       _name);
               break;
            }
         }
      } else if (action->GetType() == INIT_PLACE_ACTION || action->GetType() == STORAGE_PLACEMENT) {
         const QorActionInitPlace* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
         if (place == nullptr || snapshot->_config == nullptr) {
            continue;
         }
         // A placement names its disk by one id, which the configuration maps to a pair of VM id
         // and device id. Its _hostId is looked up as a datastore; if it is not one, the lookup
         // gives null and the action is skipped.
         const auto keyIt = snapshot->_config->_qor2VmDiskIdMap.find(place->_targetId);
         const QorRebalDatastore* dst = snapshot->FindDatastore(place->_hostId);
         if (keyIt == snapshot->_config->_qor2VmDiskIdMap.end() || dst == nullptr) {
            continue;
         }
         const Brakvel::Ref<QorVm> vm = snapshot->_config->FindVmWithId(keyIt->second.first);
         if (!vm) {
            continue;
         }
         for (const auto& d : vm->_disks) {
            if (d->_diskId == keyIt->second.second && !CheckStorageConstraint(dst, *d, *snapshot)) {
               rec._warning = storageProfileMismatch;
               rec.SetAuto(false);
               QOR_LOG(qorLogVar, QorLevel::warning, "Attaching warning for dropped constraint %1", _name);
               break;
            }
         }
      }
   }
}

// ------------------------------------------------------- free-space threshold

SpaceThresholdConstraint::SpaceThresholdConstraint()
   : SoftConstraint("softconstraint-SOFT_CONSTR_SPACE_THRESH", SOFT_CONSTR_SPACE_THRESH)
{
}

bool SpaceThresholdConstraint::CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                                                      const QorStorageIOSnapshot& snapshot) const
{
   // Working disks are the snapshot's consumers, so the disk is looked up by its own id. A disk
   // that is not in the snapshot passes.
   const QorRebalVm* consumer = snapshot.FindRebalVm(disk._id);
   if (consumer == nullptr || dst == nullptr) {
      return true;
   }
   // Space left once the disk has arrived, with the capacity widened to 64 bits before anything is
   // subtracted. With capacity 1000, 700 used and a disk entitled to 200, 100 is left: a threshold
   // of 100 passes and one of 101 refuses.
   const int64_t left = static_cast<int64_t>(dst->_capacity[QOR_RESOURCE_DISKSPACE]) - dst->_usedMB -
                        consumer->GetEntitledResource(QOR_RESOURCE_DISKSPACE);
   return left >= dst->_snapshotDatastore->_freeSpaceThresholdMB;
}

// ------------------------------------------------------- IOPS reservations

IOReservationConstraint::IOReservationConstraint()
   : SoftConstraint("softconstraint-SOFT_CONSTR_IO_RESRV", SOFT_CONSTR_IO_RESERV)
{
}

bool IOReservationConstraint::CanRemove(const QorStorageIOModule& module) const
{
   return !module.GetOptions()->GetBoolOption(QOR_OPT_ENFORCE_IO_RESERVATIONS);
}

bool IOReservationConstraint::Remove(const QorStorageIOModule& module)
{
   // The option is tested here as well as in CanRemove, so a direct call cannot switch off
   // reservations that are configured as mandatory.
   if (module.GetOptions()->GetBoolOption(QOR_OPT_ENFORCE_IO_RESERVATIONS)) {
      return false;
   }
   // Dropping this constraint acts on the module, not only on the checker's maps. Restoring the
   // saved faults between tries does not undo it.
   module.DisableIOReservationEnforcement();
   return true;
}

// ------------------------------------------------------------ datastore tags

DatastoreTagConstraint::DatastoreTagConstraint()
   : SoftConstraint("softconstraint-SOFT_CONSTR_DATASTORETAG", SOFT_CONSTR_DATASTORETAG)
{
}

bool DatastoreTagConstraint::CheckTags(const QorRebalDatastore* src, const QorRebalDatastore* dst,
                                       QorReasonCode& warning)
{
   if (src == nullptr || dst == nullptr) {
      return true;
   }
   // The test is one-sided: a disk leaving a dedupe backing must stay within it, while a source
   // without one may go to any destination. From backing A to B is refused; from none to B passes
   // this step. It comes first, so its warning wins when both tests would fail.
   if (!NoBacking(src->_dedupeBackingId) && src->_dedupeBackingId != dst->_dedupeBackingId) {
      warning = dedupeBackingCrossed;
      return false;
   }
   // Past this line both datastores have the same, real thin-provisioning backing. Testing only
   // the destination for a missing backing is enough, because the ids are equal by then.
   if (src->_thinProvBackingId != dst->_thinProvBackingId || NoBacking(dst->_thinProvBackingId)) {
      return true;
   }
   warning = thinProvBackingShared;
   return false;
}

bool DatastoreTagConstraint::CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                                                    const QorStorageIOSnapshot& snapshot) const
{
   // Only the verdict matters here; the reason is used when warnings are attached.
   QorReasonCode warning = QOR_WARNING_INVALID;
   return CheckTags(CurrentDatastore(disk, snapshot), dst, warning);
}

void DatastoreTagConstraint::AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const
{
   const QorStorageIOSnapshot* snapshot = AsStorageSnapshot(algo);
   if (snapshot == nullptr) {
      return;
   }
   for (const auto& action : rec._action) {
      const QorActionStorageZabrix* move = AsStorageMigration(action.GetPtr());
      if (move == nullptr) {
         continue;
      }
      QorReasonCode warning = QOR_WARNING_INVALID;
      // Source and destination come from the action, not from the disk's record. Unlike the
      // overhead warning, the loop goes on past migrations that pass, and ends at the first that
      // fails with that one's reason.
      if (!CheckTags(snapshot->FindDatastore(move->GetSrcId()), snapshot->FindDatastore(move->GetDstId()),
                     warning)) {
         rec._warning = warning;
         rec.SetAuto(false);
         return;
      }
   }
}

// -------------------------------------------------------------- correlation

DatastoreCorrelationConstraint::DatastoreCorrelationConstraint()
   : SoftConstraint("softconstraint-SOFT_CONSTR_CORRELATION", SOFT_CONSTR_CORRELATION)
{
}

bool DatastoreCorrelationConstraint::CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                                                            const QorStorageIOSnapshot& snapshot) const
{
   const QorRebalDatastore* src = CurrentDatastore(disk, snapshot);
   if (src == nullptr || dst == nullptr) {
      return true;
   }
   // Only the source's set is consulted, so the relation must be recorded on the source's side to
   // block a move.
   return src->_snapshotDatastore->_correlatedDatastores.count(dst->GetId()) == 0;
}

bool DatastoreCorrelationConstraint::CanRemove(const QorStorageIOModule& module) const
{
   // Droppable only when the option is exactly 1; with any other value the constraint stays in
   // force.
   return module.GetOptions()->GetIntOption(QOR_OPT_CORRELATION_FOR_AFFINITY) == 1;
}

// ------------------------------------------------------------------ checker

SoftConstraintChecker::SoftConstraintChecker()
{
   // The order of this list has no effect, as each constraint is filed under its rank.
   const Brakvel::Ref<SoftConstraint> all[] = {
      Brakvel::MakeRef<DatastoreTagConstraint>(),  Brakvel::MakeRef<DatastoreCorrelationConstraint>(),
      Brakvel::MakeRef<StorageOverheadInfo>(),     Brakvel::MakeRef<StorageOverheadTrivial>(),
      Brakvel::MakeRef<IOReservationConstraint>(), Brakvel::MakeRef<SpaceThresholdConstraint>(),
      Brakvel::MakeRef<StorageOverheadMedium>(),   Brakvel::MakeRef<StorageOverheadHigh>(),
      Brakvel::MakeRef<StorageProfileConstraint>(), Brakvel::MakeRef<StorageOverheadVeryHigh>(),
   };
   for (const auto& constraint : all) {
      _activeConstraints[constraint->_rank] = constraint;
   }
   // Dropping starts at the highest rank, taken from the count: ten constraints give 9. This
   // relies on the ranks being 0 to 9 without gaps or duplicates. A rank above the start would
   // never be dropped, and a duplicate would replace its namesake and lower the start.
   _currConstraint = static_cast<int>(_activeConstraints.size()) - 1;
}

bool SoftConstraintChecker::CheckStorageConstraints(const QorDisk& disk, const QorRebalDatastore* dst,
                                                    const QorStorageIOSnapshot& snapshot) const
{
   // The first refusal ends the check, so a refused call records one constraint even if others
   // would refuse as well.
   for (const auto& entry : _activeConstraints) {
      if (!entry.second->CheckStorageConstraint(dst, disk, snapshot)) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Cannot move due to soft constraint violation %1",
                 entry.second->_name);
         // A make-room search that fails keeps failing, from the same state,
         // while the constraints that refused it are in force.
         if (snapshot._makeRoomWork != nullptr) {
            // Bits are laid out as in ActiveRanks, so the two masks can be compared. Ranks must
            // stay below 32.
            snapshot._makeRoomWork->refused |= 1u << entry.first;
         }
         return false;
      }
   }
   return true;
}

uint32_t SoftConstraintChecker::ActiveRanks() const
{
   uint32_t ranks = 0;
   for (const auto& entry : _activeConstraints) {
      // Ranks 0 and 3 in force give 1 + 8 = 9.
      ranks |= 1u << entry.first;
   }
   return ranks;
}

bool SoftConstraintChecker::DropConstraint(const QorStorageIOModule& module, int rank)
{
   const auto it = _activeConstraints.find(rank);
   if (it == _activeConstraints.end()) {
      return false;
   }
   // This reference keeps the constraint alive between its erasure from one map and its entry in
   // the other.
   Brakvel::Ref<SoftConstraint> constraint = it->second;
   // CanRemove is asked first, so the side effect of Remove happens only for a constraint that may
   // go. If either refuses, the constraint stays active.
   if (!constraint->CanRemove(module) || !constraint->Remove(module)) {
      return false;
   }
   QOR_LOG(qorLogVar, QorLevel::warning, "Dropping constraint: %1 to find more moves", constraint->_name);
   _activeConstraints.erase(it);
   _inactiveConstraints[rank] = constraint;
   return true;
}

bool SoftConstraintChecker::DropConstraint(const QorStorageIOModule& module)
{
   while (_currConstraint >= 0) {
      // The cursor moves down before the attempt and keeps its place between calls, so a rank that
      // refuses is not tried again. Starting at 9, if 9 refuses and 8 is dropped, the call returns
      // true and the next one begins at 7. Each call drops at most one constraint, which lets the
      // caller repeat its search after every relaxation.
      const int rank = _currConstraint--;
      if (DropConstraint(module, rank)) {
         return true;
      }
   }
   return false;
}

void SoftConstraintChecker::AttachWarnings(const QorRebalanceAlgorithm& algo) const
{
   if (_inactiveConstraints.empty()) {
      return;
   }
   // Each warning overwrites the one before it. Going from the highest rank down leaves a
   // recommendation that breaks several dropped constraints with the warning of the lowest rank
   // number, the one dropped last.
   for (auto it = _inactiveConstraints.rbegin(); it != _inactiveConstraints.rend(); ++it) {
      for (const auto& rec : algo._recList) {
         it->second->AttachWarning(algo, *rec);
      }
   }
}

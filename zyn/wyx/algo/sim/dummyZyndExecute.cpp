// Execution of the engine's recommendations in the simulated server:
// prerequisites first, migrations started and continued when they end, the
// other actions applied at once through the server's hooks.
#include "wyx/algo/sim/dummyZynd.h"

#include "brakvel/system.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAllocTree.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"

namespace {
// Predicted memory overhead of a VM being placed, on every host (75 MB).
constexpr uint64_t kPlacementOverheadBytes = 78643200;
constexpr int32_t kPlacementOverheadLimitMB = 75;

const QorRecList kNoRecs;

// Why a move or placement that waited for a migration can no longer put the
// VM on the host, "" when it still can. Things changed while it waited: the
// host must still take VMs (ok, or leaving standby by the engine's power-on
// or a rule; powering it on here would bring back a host that went down or
// into standby), the VM must still be allowed there (a hostsetChange since),
// a VM that moves must still run (a crash of its host or a vmStateChange
// powered it off), and a VM to be placed must not run yet (a later place
// pass started it elsewhere).
std::string WaitedTooLong(const QorDirectHost& host, const QorVm& vm, bool move)
{
   if (!move && (vm.GetVmState() == QOR_VM_POWERED_ON || vm.GetVmState() == QOR_VM_HOT_MIGRATING)) {
      return "vm " + vm.GetName() + " is already powered on";
   }
   const ZynQorHostState state = host.GetHostState();
   if (!QorIsHostUp(state)) {
      return "host " + host._hostname + " is " + QorHostStateStr(state) + " (state " +
             std::to_string(static_cast<int>(state)) + ")";
   }
   if (!vm._compatSet.HasHostId(host.GetId())) {
      return "vm " + vm.GetName() + " may no longer run on host " + host._hostname;
   }
   if (move && vm.GetVmState() != QOR_VM_POWERED_ON) {
      return "vm " + vm.GetName() + " no longer runs (state " + std::to_string(static_cast<int>(vm.GetVmState())) +
             ")";
   }
   return std::string();
}
} // namespace

// ---------------------------------------------------------------- recommendations

bool QorZYNDummyImpl::ExecuteRecommendation(const Brakvel::Ref<QorRecommendation>& rec, bool allowPending,
                                            const QorRecList& recList)
{
   if (rec->_state == QOR_ACTION_EXECUTED) {
      return true;
   }
   for (const Brakvel::Ref<QorRecommendation>& parent : rec->GetPrerequisites()) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Executing parent recommendation: %1, %2 stars",
              ReasonCodeToIdentifier(parent->_reason), parent->_rating);
      ExecuteRecommendation(parent, allowPending, recList);
      if (parent->_state != QOR_ACTION_EXECUTED) {
         rec->_state = QOR_ACTION_PENDING;
         return true;
      }
      const std::string why = WhyMoveFailed(*parent);
      if (!why.empty()) {
         DropWaitingRecommendation(rec, why);
         return true;
      }
   }
   rec->_state = QOR_ACTION_EXECUTING;
   QOR_LOG(qorLogVar, QorLevel::info, "Executing recommendation: %1, %2 stars", ReasonCodeToIdentifier(rec->_reason),
           rec->_rating);
   bool allDone = true;
   // A copy: executing an action never changes the list, but keeps the
   // actions alive whatever a hook does.
   QorActionList actions = rec->_action;
   for (const Brakvel::Ref<QorActionBase>& act : actions) {
      if (!TakeAction(act, recList, allowPending)) {
         allDone = false;
      }
   }
   rec->_state = allDone ? QOR_ACTION_EXECUTED : QOR_ACTION_PENDING;
   return true;
}

bool QorZYNDummyImpl::TakeAction(const Brakvel::Ref<QorActionBase>& act, const QorRecList& recList, bool allowPending)
{
   switch (act->GetState()) {
   case QOR_ACTION_EXECUTING:
      return false;
   case QOR_ACTION_EXECUTED:
      return true;
   case QOR_ACTION_PENDING:
      if (!allowPending) {
         return false;
      }
      break;
   default:
      break;
   }
   for (const Brakvel::Ref<QorActionBase>& parent : act->GetPrerequisites()) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Executing parent action: %1", GetActionTypeStr(parent->GetType()));
      if (!TakeAction(parent, recList, allowPending)) {
         act->SetState(QOR_ACTION_PENDING);
         return false;
      }
   }
   if (const std::string why = WhyPrerequisiteFailed(*act); !why.empty()) {
      DropWaitingAction(act, why);
      return true;
   }
   if (act->GetState() == QOR_ACTION_REDUNDANT) {
      act->SetState(QOR_ACTION_EXECUTED);
      QOR_LOG(qorLogVar, QorLevel::verbose, "Skipping redundant action: %1", GetActionTypeStr(act->GetType()));
      return true;
   }

   act->SetState(QOR_ACTION_EXECUTING);
   bool result = false;
   switch (act->GetType()) {
   case ZABRIX_ACTION: {
      QorActionZabrix* mig = dynamic_cast<QorActionZabrix*>(act.GetPtr());
      if (mig == nullptr) {
         break;
      }
      if (allowPending && DropsWaitedAction(act, mig->GetVmId(), mig->GetDstId())) {
         return true;
      }
      PowerOnImmediately(mig->GetDstId());
      Brakvel::Ref<QorRecommendation> settings;
      GetZabrixResSettings(mig->GetVmId(), mig->GetDstId(), true, settings);
      if (settings) {
         ExecuteRecommendation(settings, false, kNoRecs);
      }
      if (!DoMigrate(mig->GetVmId(), mig->GetDstId(), act, recList, _zabrixTimeLimit)) {
         // Nothing was started: no end event will come, so the action waits
         // for a later continuation, and the VM the settings proposal marked
         // as migrating runs on where it was.
         act->SetState(QOR_ACTION_PENDING);
         UndoMigratingMark(mig->GetVmId(), mig->GetDstId());
      }
      return false;
   }
   case STORAGE_ZABRIX_ACTION: {
      QorActionStorageZabrix* mig = dynamic_cast<QorActionStorageZabrix*>(act.GetPtr());
      if (mig == nullptr) {
         break;
      }
      if (!DoMigrate(mig->_realVmId, mig->GetDstId(), act, recList, _zabrixTimeLimit)) {
         if (HasExecuted(act.GetPtr())) {
            // None of its copies began, so no end event will come: the move
            // is over, as one whose copies stopped or failed is, and is not
            // handed to the engine as pending.
            act->SetState(QOR_ACTION_EXECUTED);
            return true;
         }
         // Some copy runs: its end continues the move.
         act->SetState(QOR_ACTION_PENDING);
      }
      return false;
   }
   case CHANGE_RES_SETTINGS_ACTION: {
      QorActionChangeResourceSettings* change = dynamic_cast<QorActionChangeResourceSettings*>(act.GetPtr());
      if (change == nullptr) {
         break;
      }
      QorAlloc alloc(*change->_resSettings, false, QOR_INVALID_ID);
      Brakvel::Ref<QorObject> target = GetObject(change->_target);
      if (QorVm* vm = target ? dynamic_cast<QorVm*>(target.GetPtr()) : nullptr) {
         result = DoAllocChange(vm, alloc);
         break;
      }
      QorGroup* pool = target ? dynamic_cast<QorGroup*>(target.GetPtr()) : nullptr;
      Brakvel::Ref<QorObject> hostObj = GetObject(change->_host);
      QorDirectHost* host = hostObj ? dynamic_cast<QorDirectHost*>(hostObj.GetPtr()) : nullptr;
      if (pool == nullptr || host == nullptr) {
         QOR_LOG(qorLogVar, QorLevel::error, "resource settings for %1 on host %2: %3 not found, left pending",
                 change->_target, change->_host, pool == nullptr ? "target" : "host");
         act->SetState(QOR_ACTION_PENDING);
         return false;
      }
      result = host->DoAllocChange(pool, alloc, change->_resSettingsType);
      break;
   }
   case POWER_ACTION_QOR: {
      QorActionPower* power = dynamic_cast<QorActionPower*>(act.GetPtr());
      if (power == nullptr) {
         break;
      }
      result = DoPower(power->_hostId, power->_on);
      break;
   }
   case INIT_PLACE_ACTION: {
      QorActionInitPlace* place = dynamic_cast<QorActionInitPlace*>(act.GetPtr());
      if (place == nullptr) {
         break;
      }
      QorVm* vm = QorVm::FromNode(FindNodeById(place->_targetId));
      Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, place->_hostId);
      if (vm == nullptr || !host) {
         QOR_LOG(qorLogVar, QorLevel::error, "initial placement of vm %1 on host %2: %3 not found, left pending",
                 place->_targetId, place->_hostId, vm == nullptr ? "vm" : "host");
         act->SetState(QOR_ACTION_PENDING);
         return false;
      }
      if (allowPending && DropsWaitedAction(act, vm->GetId(), host->GetId())) {
         return true;
      }
      Brakvel::Ref<QorVm> vmRef = Brakvel::RefToThis(vm);
      RefreshDomain(false, static_cast<QorTime>(GetSimulatedTime()) * 1000000);
      QorDomainConfig* config = _domainConfig.GetPtr();
      if (!config->FindVmWithId(vm->GetId())) {
         config->AddNewObject(vmRef);
      }
      vm->SetVmState(QOR_VM_POWERING_ON);
      vm->_destHostId = place->_hostId;
      if (vm->_runningOn == QOR_INVALID_ID && !config->_hosts.empty()) {
         vm->_runningOn = (*config->_hosts.begin())->GetId();
      }
      for (const Brakvel::Ref<QorHost>& h : config->_hosts) {
         vm->_predictedOverheadMap.SetOverhead(h->_moRef->GetId(), kPlacementOverheadBytes);
      }
      Brakvel::Ref<QorRecommendation> settings;
      const bool admitted = ProposeStartAlloc(vm, place->_hostId, settings);
      if (!admitted) {
         // Not started: powered off until the host can hold it, as a VM
         // not yet placed is. A VM migrating off the host makes room when
         // it ends, and the placement is tried again then (dropped as a
         // placement that waited is when it no longer can be carried out).
         if (WaitForMoveOff(host->GetId(), act, recList)) {
            QOR_LOG(qorLogVar, QorLevel::info, "placement of vm %1 on host %2 waits for a migration off the host: "
                    "the host cannot admit its reservation yet", vm->GetName(), host->_hostname);
            TakeBackUnplacedVm(vm);
            act->SetState(QOR_ACTION_PENDING);
            return false;
         }
         RefuseUnadmittedPlacement(vm, *host);
         act->SetState(QOR_ACTION_EXECUTED);
         MarkPlacementFailed(act, vm->GetName(), host->_hostname, "refused",
                             "the host cannot admit its reservation");
         return true;
      }
      ApplyStartAlloc(vm, settings);
      vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = kPlacementOverheadLimitMB;
      vm->_curAlloc._curParentId = vm->GetParentId();
      QOR_LOG(qorLogVar, QorLevel::verbose, "Initial placement: vm %1, host %2", vm->GetName(), host->_hostname);
      PowerOnImmediately(host->GetId());
      if (!DoLaunch(host.GetPtr(), vm)) {
         // Over without starting the VM, as a refused placement is.
         TakeBackUnplacedVm(vm);
         act->SetState(QOR_ACTION_EXECUTED);
         MarkPlacementFailed(act, vm->GetName(), host->_hostname, "not carried out",
                             "vm " + vm->GetName() + " could not be launched");
         return true;
      }
      result = true;
      break;
   }
   case STORAGE_PLACEMENT: {
      QorActionInitPlace* place = dynamic_cast<QorActionInitPlace*>(act.GetPtr());
      if (place == nullptr) {
         break;
      }
      place->ConvertIdsToMoRefs(_domainConfig.GetPtr());
      QorVm* vm = QorVm::FromNode(FindNodeById(place->_targetId));
      if (vm == nullptr || place->_diskIds.empty()) {
         QOR_LOG(qorLogVar, QorLevel::error, "storage placement of %1: %2 not found, left pending", place->_targetId,
                 vm == nullptr ? "vm" : "disk");
         act->SetState(QOR_ACTION_PENDING);
         return false;
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "Storage placement: vm %1, disk %2, datastore %3", vm->GetName(),
              place->_diskIds.front(), place->_hostId);
      act->SetState(QOR_ACTION_EXECUTED);
      if (!DoLaunchDisk(place->_hostId, vm, place->_diskIds.front())) {
         // Not created (no room there, or nothing to create): what waits
         // for it counted on the disk being there, and is dropped in turn.
         MarkMoveFailed(act, "the storage placement of disk " + std::to_string(place->_diskIds.front()) + " of vm " +
                                vm->GetName() + " on datastore " +
                                _domainConfig->GetObjectNameWithId(place->_hostId) + " was not carried out");
      }
      return false;
   }
   default:
      QOR_LOG(qorLogVar, QorLevel::error, "unsupported action type %1 in simulation", GetActionTypeStr(act->GetType()));
      act->SetState(QOR_ACTION_PENDING);
      return false;
   }
   act->SetState(QOR_ACTION_EXECUTED);
   return result;
}

bool QorZYNDummyImpl::ProposeStartAlloc(QorVm* vm, QorId hostId, Brakvel::Ref<QorRecommendation>& settings)
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   QORSnapshotAllocs save(this);
   QORForAllNodesDo(_qorRootGroup, save);
   config->MakeCachedSnapshotConsistent(Brakvel::RefToThis(vm));
   bool admitted = true;
   if (QorRebalanceModule* module = dynamic_cast<QorRebalanceModule*>(_qorModule.GetPtr())) {
      QorHost* dst = config->FindHostWithId(hostId).GetPtr();
      // The host's admission control books the VM's reservation there,
      // or refuses it: the VM starts only where its reservation fits.
      admitted = dst == nullptr || module->CanHostAdmitVmReserve(dst, vm);
      if (admitted) {
         QorTime start = static_cast<QorTime>(Brakvel::System::GetMonotonicTime());
         module->ProposeDeltaAlloc(vm, dst, nullptr, true, settings);
         QorTime took = static_cast<QorTime>(Brakvel::System::GetMonotonicTime()) - start;
         QOR_LOG(qorLogVar, QorLevel::info, "ProposeResAction proposals in %1 seconds", took / 1e6);
      }
   }
   QORRestoreAllocsFromSnapshot restore(this);
   QORForAllNodesDo(_qorRootGroup, restore);
   return admitted;
}

void QorZYNDummyImpl::ApplyStartAlloc(QorVm* vm, const Brakvel::Ref<QorRecommendation>& settings)
{
   if (!settings) {
      return;
   }
   settings->ConvertIdsToMoRefs(_domainConfig.GetPtr());
   for (const Brakvel::Ref<QorActionBase>& a : settings->_action) {
      QorActionChangeResourceSettings* change = dynamic_cast<QorActionChangeResourceSettings*>(a.GetPtr());
      if (change != nullptr && change->_target == vm->GetId()) {
         change->_entityMoRef = vm->_moRef;
      }
   }
   ExecuteRecommendation(settings, false, kNoRecs);
}

void QorZYNDummyImpl::RefuseUnadmittedPlacement(QorVm* vm, const QorDirectHost& host)
{
   QOR_LOG(qorLogVar, QorLevel::error, "placement of vm %1 on host %2 is refused: the host cannot admit its "
           "reservation", vm->GetName(), host._hostname);
   TellUnadmitted(vm, host.GetId());
   TakeBackUnplacedVm(vm);
}

void QorZYNDummyImpl::TellUnadmitted(const QorVm* vm, QorId hostId)
{
   QorFaults refused;
   refused.AddFault(powerOnVm, vm->GetId(), hostId, Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
   refused.Print(ZYNLOG_LEVEL_ERROR, _domainConfig.GetPtr());
}

QorRebalanceModule* QorZYNDummyImpl::AdmissionModule()
{
   return dynamic_cast<QorRebalanceModule*>(_qorModule.GetPtr());
}

bool QorZYNDummyImpl::HostAdmitsPowerOn(QorVm* vm)
{
   QorRebalanceModule* module = AdmissionModule();
   QorDomainConfig* config = _domainConfig.GetPtr();
   if (module == nullptr || config == nullptr || vm->_runningOn == QOR_INVALID_ID) {
      return true;
   }
   QorHost* host = config->FindHostWithId(vm->_runningOn).GetPtr();
   if (host == nullptr) {
      return true;
   }
   // Asked as for a VM that powers on: its reservation with the overhead
   // of a start on this host.
   const ZynQorVmState was = vm->GetVmState();
   vm->SetVmState(QOR_VM_POWERING_ON);
   const bool admitted = module->CanHostAdmitVmReserve(host, vm);
   vm->SetVmState(was);
   if (!admitted) {
      Brakvel::Ref<QorDirectHost> direct = FindHost(_hostSet, vm->_runningOn);
      QOR_LOG(qorLogVar, QorLevel::error, "power-on of vm %1 on host %2 is refused: the host cannot admit its "
              "reservation; the vm stays %3", vm->GetName(), direct ? direct->_hostname : host->GetName(),
              _suspendedByRule.count(vm->GetId()) != 0 ? "suspended" : "powered off");
      // The fault names the VM as the configuration holds it, which a VM
      // that is off may have left.
      Brakvel::Ref<QorVm> keep = Brakvel::RefToThis(vm);
      const bool held = static_cast<bool>(config->FindVmWithId(vm->GetId()));
      if (!held) {
         config->AddNewObject(keep);
      }
      TellUnadmitted(vm, vm->_runningOn);
      if (!held) {
         LeaveConfiguration(vm);
      }
   }
   return admitted;
}

bool QorZYNDummyImpl::DropsWaitedAction(const Brakvel::Ref<QorActionBase>& act, QorId vmId, QorId hostId,
                                        bool stopped)
{
   const char* const how = stopped ? "which was stopped short of its end" : "which waited for another";
   const QorVm* vm = QorVm::FromNode(FindNodeById(vmId));
   Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, hostId);
   const bool move = act->GetType() == ZABRIX_ACTION;
   const auto removed = _removedVmNames.find(vmId);
   const QorActionZabrix* mig = dynamic_cast<const QorActionZabrix*>(act.GetPtr());
   if (move && mig != nullptr && vm == nullptr && host && removed != _removedVmNames.end()) {
      // Removed while its move waited: nothing is left to move.
      Brakvel::Ref<QorDirectHost> src = FindHost(_hostSet, mig->GetSrcId());
      const std::string srcName = src ? src->_hostname : std::string("(none)");
      const std::string why = "vm " + removed->second + " is removed";
      QOR_LOG(qorLogVar, QorLevel::info, "move of vm %1 from host %2 to %3, %4, is dropped in pass %5: %6",
              removed->second, srcName, host->_hostname, how, _passNum, why);
      act->SetState(QOR_ACTION_EXECUTED);
      MarkMoveFailed(act, "the move of vm " + removed->second + " from host " + srcName + " to " + host->_hostname +
                             " was dropped (" + why + ")");
      return true;
   }
   if (vm == nullptr || !host) {
      return false; // the action itself finds nothing, and says so
   }
   const std::string why = WaitedTooLong(*host, *vm, move);
   if (why.empty()) {
      return false;
   }
   // Over, as a move none of whose copies could begin is: not carried out
   // later, and not handed to the engine as pending. The engine proposes
   // what still holds again.
   act->SetState(QOR_ACTION_EXECUTED);
   if (move) {
      Brakvel::Ref<QorDirectHost> src = FindHost(_hostSet, vm->_runningOn);
      const std::string srcName = src ? src->_hostname : std::string("(none)");
      QOR_LOG(qorLogVar, QorLevel::info, "move of vm %1 from host %2 to %3, %4, is dropped in pass %5: %6",
              vm->GetName(), srcName, host->_hostname, how, _passNum, why);
      // What waits for it counted on the VM leaving its host for this one.
      MarkMoveFailed(act, "the move of vm " + vm->GetName() + " from host " + srcName + " to " + host->_hostname +
                             " was dropped (" + why + ")");
   } else {
      QOR_LOG(qorLogVar, QorLevel::info, "placement of vm %1 on host %2, which waited for a move, is dropped in "
              "pass %3: %4", vm->GetName(), host->_hostname, _passNum, why);
      MarkPlacementFailed(act, vm->GetName(), host->_hostname, "dropped", why);
      TakeBackDroppedPlacement(*act);
   }
   return true;
}

void QorZYNDummyImpl::DropWaitingRecommendation(const Brakvel::Ref<QorRecommendation>& rec, const std::string& why)
{
   // It counted on what that move was to do: it is dropped, over like its
   // prerequisite, and so is what waits for it. The engine proposes what
   // still holds again.
   QOR_LOG(qorLogVar, QorLevel::info, "recommendation %1 (%2 stars), which waited for another, is dropped in "
           "pass %3: %4", ReasonCodeToIdentifier(rec->_reason), rec->_rating, _passNum, why);
   for (const Brakvel::Ref<QorActionBase>& act : rec->_action) {
      if (act->GetState() != QOR_ACTION_EXECUTED) {
         act->SetState(QOR_ACTION_EXECUTED);
         MarkMoveFailed(act, why);
         TakeBackDroppedPlacement(*act);
      }
   }
   rec->_state = QOR_ACTION_EXECUTED;
}

void QorZYNDummyImpl::DropWaitingAction(const Brakvel::Ref<QorActionBase>& act, const std::string& why)
{
   auto vmName = [this](QorId id) {
      const QorVm* vm = QorVm::FromNode(FindNodeById(id));
      return vm != nullptr ? vm->GetName() : std::to_string(id);
   };
   auto hostName = [this](QorId id) {
      Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, id);
      return host ? host->_hostname : std::to_string(id);
   };
   const QorActionZabrix* mig = dynamic_cast<const QorActionZabrix*>(act.GetPtr());
   const QorActionInitPlace* place = dynamic_cast<const QorActionInitPlace*>(act.GetPtr());
   if (act->GetType() == ZABRIX_ACTION && mig != nullptr) {
      QOR_LOG(qorLogVar, QorLevel::info, "move of vm %1 from host %2 to %3, which waited for another, is dropped "
              "in pass %4: %5", vmName(mig->GetVmId()), hostName(mig->GetSrcId()), hostName(mig->GetDstId()),
              _passNum, why);
   } else if (act->GetType() == INIT_PLACE_ACTION && place != nullptr) {
      QOR_LOG(qorLogVar, QorLevel::info, "placement of vm %1 on host %2, which waited for another, is dropped in "
              "pass %3: %4", vmName(place->_targetId), hostName(place->_hostId), _passNum, why);
   } else {
      QOR_LOG(qorLogVar, QorLevel::info, "action %1, which waited for another, is dropped in pass %2: %3",
              GetActionTypeStr(act->GetType()), _passNum, why);
   }
   act->SetState(QOR_ACTION_EXECUTED);
   MarkMoveFailed(act, why);
   TakeBackDroppedPlacement(*act);
}

void QorZYNDummyImpl::MarkPlacementFailed(const Brakvel::Ref<QorActionBase>& act, const std::string& vmName,
                                          const std::string& hostName, const std::string& how, const std::string& why)
{
   MarkMoveFailed(act, "the placement of vm " + vmName + " on host " + hostName + " was " + how + " (" + why + ")");
}

void QorZYNDummyImpl::TakeBackDroppedPlacement(const QorActionBase& act)
{
   const QorActionInitPlace* place = dynamic_cast<const QorActionInitPlace*>(&act);
   if (act.GetType() != INIT_PLACE_ACTION || place == nullptr) {
      return;
   }
   QorVm* vm = QorVm::FromNode(FindNodeById(place->_targetId));
   QorDomainConfig* config = _domainConfig.GetPtr();
   if (vm == nullptr || config == nullptr || vm->GetVmState() != QOR_VM_POWERING_ON ||
       !config->FindVmWithId(vm->GetId())) {
      return;
   }
   TakeBackUnplacedVm(vm);
}

void QorZYNDummyImpl::MarkMoveFailed(const Brakvel::Ref<QorActionBase>& act, const std::string& why)
{
   _failedMoves.emplace(act.GetPtr(), std::make_pair(act, why));
}

std::string QorZYNDummyImpl::WhyMoveFailed(const QorRecommendation& rec) const
{
   for (const Brakvel::Ref<QorActionBase>& act : rec._action) {
      const auto it = _failedMoves.find(act.GetPtr());
      if (it != _failedMoves.end()) {
         return it->second.second;
      }
   }
   return std::string();
}

std::string QorZYNDummyImpl::WhyPrerequisiteFailed(const QorActionBase& act) const
{
   // The prerequisites are kept in no meaningful order: of several that
   // failed, the first reason in text order is told, the same in every run.
   std::string why;
   for (const Brakvel::Ref<QorActionBase>& parent : act.GetPrerequisites()) {
      const auto it = _failedMoves.find(parent.GetPtr());
      if (it != _failedMoves.end() && (why.empty() || it->second.second < why)) {
         why = it->second.second;
      }
   }
   return why;
}

void QorZYNDummyImpl::ContinueExecution(const Brakvel::Ref<QorActionBase>& act, const QorRecList& recList)
{
   QorActionZabrix* mig = dynamic_cast<QorActionZabrix*>(act.GetPtr());
   if (mig == nullptr) {
      return;
   }
   QorId vmId = act->GetType() == STORAGE_ZABRIX_ACTION ? static_cast<QorActionStorageZabrix*>(mig)->_realVmId
                                                        : mig->GetVmId();
   if (QorVm::FromNode(FindNodeById(vmId)) == nullptr) {
      // Removed while it migrated: the migration did not finish its job, and
      // what waited for it cannot go on.
      QOR_LOG(qorLogVar, QorLevel::error, "vm %1 is gone at the end of its migration, not continuing", vmId);
      act->SetState(QOR_ACTION_PENDING);
      return;
   }
   Brakvel::Ref<QorRecommendation> settings;
   GetZabrixResSettings(vmId, mig->GetSrcId(), false, settings);
   if (settings) {
      ExecuteRecommendation(settings, false, kNoRecs);
   }
   if (_storageSimulation && !HasExecuted(act.GetPtr())) {
      return;
   }
   act->SetState(QOR_ACTION_EXECUTED);
   QorRecList recs = recList;
   for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
      ExecuteRecommendation(rec, true, recList);
   }
}

// ---------------------------------------------------------------- settings around a migration

QorStatus QorZYNDummyImpl::GetZabrixResSettings(QorId vmId, QorId hostId, bool preZabrix,
                                                Brakvel::Ref<QorRecommendation>& rec)
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   QorRebalanceModule* module = dynamic_cast<QorRebalanceModule*>(_qorModule.GetPtr());
   if (config == nullptr || module == nullptr) {
      return QOR_FAILURE;
   }
   Brakvel::Ref<QorHost> host = config->FindHostWithId(hostId);
   if (!preZabrix && !host) {
      return QOR_OK;
   }
   if ((static_cast<uint64_t>(vmId) + static_cast<uint64_t>(hostId)) % 3 != 1) {
      Brakvel::Ref<QorVm> vm = config->FindVmWithId(vmId);
      if (!vm || !host) {
         QOR_LOG(qorLogVar, QorLevel::error, "resource settings around the migration of vm %1: %2 %3 not in the "
                 "configuration", vmId, vm ? "host" : "vm", vm ? hostId : vmId);
         return QOR_FAILURE;
      }
      vm->SetVmState(QOR_VM_HOT_MIGRATING);
      bool admitted = true;
      QorHost* src = nullptr;
      if (preZabrix) {
         vm->_destHostId = hostId;
         if (!module->CanHostAdmitVm(host.GetPtr(), vm.GetPtr())) {
            vm->_destHostId = QOR_INVALID_ID;
            vm->SetVmState(QOR_VM_POWERED_ON);
            admitted = false;
         }
      } else {
         vm->_destHostId = vm->_runningOn;
         vm->_runningOn = hostId;
         src = host.GetPtr();
      }
      if (admitted) {
         QORSnapshotAllocs save(this);
         QORForAllNodesDo(_qorRootGroup, save);
         if (_vmTracker) {
            _vmTracker->SyncFromDomainConfig(config, module);
         }
         QorStatus status = module->ProposeDeltaAlloc(vm.GetPtr(), host.GetPtr(), src, preZabrix, rec);
         QORRestoreAllocsFromSnapshot restore(this);
         QORForAllNodesDo(_qorRootGroup, restore);
         if (status == QOR_OK) {
            return QOR_OK;
         }
         if (!preZabrix) {
            vm->_runningOn = vm->_destHostId;
            vm->_destHostId = QOR_INVALID_ID;
            vm->SetVmState(QOR_VM_POWERED_ON);
         }
      }
   }
   return GetZabrixResSettingsProposeAction(vmId, hostId, preZabrix, rec);
}

void QorZYNDummyImpl::UndoMigratingMark(QorId vmId, QorId hostId)
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   Brakvel::Ref<QorVm> vm = config != nullptr ? config->FindVmWithId(vmId) : Brakvel::Ref<QorVm>();
   if (vm && vm->GetVmState() == QOR_VM_HOT_MIGRATING && vm->_destHostId == hostId) {
      vm->_destHostId = QOR_INVALID_ID;
      vm->SetVmState(QOR_VM_POWERED_ON);
   }
}

QorStatus QorZYNDummyImpl::GetZabrixResSettingsProposeAction(QorId vmId, QorId hostId, bool preZabrix,
                                                             Brakvel::Ref<QorRecommendation>& rec)
{
   RefreshDomain(false, static_cast<QorTime>(GetSimulatedTime()) * 1000000);
   QorDomainConfig* config = _domainConfig.GetPtr();
   QorRebalanceModule* module = dynamic_cast<QorRebalanceModule*>(_qorModule.GetPtr());
   if (config == nullptr || module == nullptr) {
      return QOR_FAILURE;
   }
   Brakvel::Ref<QorVm> vm = config->FindVmWithId(vmId);
   if (!vm) {
      QOR_LOG(qorLogVar, QorLevel::error, "resource settings around the migration of vm %1: vm not in the "
              "configuration", vmId);
      return QOR_FAILURE;
   }
   if (preZabrix) {
      vm->SetVmState(QOR_VM_HOT_MIGRATING);
      vm->_destHostId = hostId;
   }
   QORSnapshotAllocs save(this);
   QORForAllNodesDo(_qorRootGroup, save);
   QorRecList recs;
   QorFaults faults;
   QorStatus status = module->ProposeResActions(true, config, _domainStats.GetPtr(), recs, faults);
   RefreshAllocTree();
   QORRestoreAllocsFromSnapshot restore(this);
   QORForAllNodesDo(_qorRootGroup, restore);
   if (!recs.empty()) {
      rec = recs.front();
   }
   return status;
}

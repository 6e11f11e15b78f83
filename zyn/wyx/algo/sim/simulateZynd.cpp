// The simulated server: clock, power, allocation changes, live migrations,
// launches and removals.
#include "wyx/algo/sim/simulateZynd.h"

#include "featureStateSwitch/featureState.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/simInputReport.h"

#include <algorithm>
#include <set>

QorSimZynd::QorSimZynd(const std::string& hostname, const std::string& resourcefile, const std::string& optfile,
                       const std::string& rulesfile, int numRounds, int migrationThreshold)
   : QorZYNDummyImpl(hostname, resourcefile, optfile, rulesfile, migrationThreshold), _numRounds(numRounds)
{
}

QorSimZynd::~QorSimZynd()
{
   // The simulated VMs go first: the queued events and the hosts only point
   // at them.
   for (auto& entry : _simHosts) {
      entry.second->_hostVms.clear();
   }
   _simVms.clear();
}

QorTime QorSimZynd::GetCurrentTime()
{
   return static_cast<QorTime>(_elapsedSeconds) * 1000000;
}

void QorSimZynd::Sleep(int intervalSec)
{
   _elapsedSeconds += intervalSec;
}

void QorSimZynd::Init()
{
   ParseHostsFile("simhosts.txt");
   QorZYNDummyImpl::Init();
   ReportHostsNotListed("simhosts.txt");
   ParseVmsFile("simvms.txt");
   DropPlacementsThatDoNothing();
   DropEventsThatNeverRun();
   ParseNetIOFile("simnets.txt");
}

void QorSimZynd::ReportHostsNotListed(const std::string& filename)
{
   for (const auto& entry : _simHosts) {
      if (!FindHost(_hostSet, entry.first)) {
         const std::string text = "host " + entry.first + " is not listed in " + _hnameFile +
                                  ": it is simulated but never in the cluster";
         QOR_LOG(qorLogVar, QorLevel::warning, "%1: %2", filename, text);
         QorSimInput::Dropped(filename, QorSimInput::DeclaredAt(filename, entry.first), text);
      }
   }
}

namespace {
// Why a rule of `pass` never runs in a run of `numRounds` passes, "" when it
// runs: a run with -n counts its passes from 1, a run without numbers every
// pass 0. `late` tells of a pass that only this run ends before: the rule is
// kept, a longer run runs it.
std::string PassNeverRuns(int pass, int numRounds, const char* what, bool& late)
{
   late = numRounds != 0 && pass > numRounds;
   if (numRounds != 0 && pass == 0) {
      return std::string("pass 0 runs no ") + what + " (passes are counted from 1)";
   }
   if (numRounds == 0 && pass > 0) {
      return "a run without -n numbers every pass 0, so pass " + std::to_string(pass) + " never comes";
   }
   if (late) {
      return "pass " + std::to_string(pass) + " comes after the last pass of this run (-n " +
             std::to_string(numRounds) + "), it does not run";
   }
   return std::string();
}
} // namespace

void QorSimZynd::DropPlacementsThatDoNothing()
{
   for (auto it = _placementsTodo.begin(); it != _placementsTodo.end();) {
      bool late = false;
      const std::string passWhy = PassNeverRuns(it->period, _numRounds, "placement", late);
      std::string why = late ? std::string() : passWhy;
      if (why.empty() && !_storageSimulation) {
         QorSimVm* simVm = FindSimVm(it->vmName);
         const QorVm* vm = QorVm::FromNode(GetNodeByName(it->vmName));
         if (simVm == nullptr || vm == nullptr) {
            why = it->vmName + " is not a vm of simvms.txt";
         } else if (vm->_runningOn != QOR_INVALID_ID) {
            const QorSimHost* host = FindSimHost(vm->_runningOn);
            why = it->vmName + " starts on host " + (host != nullptr ? host->_hostname : std::string("?")) +
                  " in simvms.txt, not delayplace";
         }
      }
      const std::string head = "place " + it->vmName + " " + std::to_string(it->period) + ": ";
      if (why.empty()) {
         if (late) {
            QorSimInput::Told(_rulesFile, it->line, head + passWhy);
         }
         ++it;
         continue;
      }
      QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, it->line, head + why + ", skipping");
      it = _placementsTodo.erase(it);
   }
}

void QorSimZynd::DropEventsThatNeverRun()
{
   for (auto it = _eventList.begin(); it != _eventList.end();) {
      const DummyQorEvent& event = **it;
      bool late = false;
      const std::string why = PassNeverRuns(event._period, _numRounds, "event", late);
      const std::string head = event._keyword + " in pass " + std::to_string(event._period) + ": ";
      if (why.empty() || late) {
         if (late) {
            QorSimInput::Told(_rulesFile, event._line, head + why);
         }
         ++it;
         continue;
      }
      QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line, head + why + ", skipping");
      it = _eventList.erase(it);
   }
}

void QorSimZynd::VmStateEventHandler(DummyQorVmStateEvent& event)
{
   // A VM that starts "delayplace" runs on no host until its placement
   // launches it: powered on it would run nowhere, and its placement would
   // then find it powered on and be dropped.
   const QorSimVm* simVm = FindSimVm(event.vmName);
   if (!_storageSimulation && simVm != nullptr && simVm->host == nullptr && GetNodeByName(event.vmName) != nullptr) {
      QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line,
                                    "EVENT: " + event._keyword + ": vm " + event.vmName +
                                       " has no host yet (it waits for its placement), skipping");
      return;
   }
   // The VM's host is charged up to now with the VM as it was: a VM that
   // stops uses nothing from now on, one that starts from now on.
   if (simVm != nullptr && simVm->host != nullptr) {
      ApplyDueEvents();
      if (simVm->host != nullptr) {
         simVm->host->ChargeUpTo(_simulatedTime);
      }
   }
   // A VM that starts would run on a host that runs nothing.
   const QorVm* vm = QorVm::FromNode(GetNodeByName(event.vmName));
   if (simVm != nullptr && simVm->host != nullptr && vm != nullptr && QorSimVmKeepsHostBusy(event.newState) &&
       !QorSimVmKeepsHostBusy(vm->GetVmState()) && !QorIsHostUp(simVm->host->GetHostState())) {
      const ZynQorHostState state = simVm->host->GetHostState();
      QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line,
                                    "EVENT: " + event._keyword + ": vm " + event.vmName + " stays as it is: its host " +
                                       simVm->host->_hostname + " is " + QorHostStateStr(state) + " (state " +
                                       std::to_string(static_cast<int>(state)) + ") and runs no vm, skipping");
      return;
   }
   QorZYNDummyImpl::VmStateEventHandler(event);
   // A host going down or into standby that this VM kept busy goes now.
   if (simVm != nullptr && simVm->host != nullptr) {
      simVm->host->LeaveWhenReady(this);
   }
}

void QorSimZynd::HostStateEventHandler(DummyQorHostStateEvent& event)
{
   Brakvel::Ref<QorDirectHost> found = FindHost(_hostSet, event.hostName);
   QorSimHost* host = found ? Brakvel::Narrow<QorSimHost>(found.GetPtr()) : nullptr;
   const bool crash = host != nullptr && event.newState == QOR_HOST_NOT_CONNECTED &&
                      host->GetHostState() != QOR_HOST_NOT_CONNECTED;
   if (crash) {
      // The host is charged up to now with its VMs as they were.
      ApplyDueEvents();
      host->ChargeUpTo(_simulatedTime);
   }
   // The base's handler takes a found host to not connected without
   // condition.
   QorZYNDummyImpl::HostStateEventHandler(event);
   if (!crash) {
      // A host told to go down or into standby with nothing to move off
      // goes at once, from the event's second, as one emptied by a
      // migration does.
      const ZynQorHostState told = host != nullptr ? host->GetHostState() : QOR_HOST_OK;
      if (host != nullptr && host->LeaveWhenReady(this)) {
         QOR_LOG(qorLogVar, QorLevel::info, "host %1 is %2 (state %3) and runs no vm: it is %4 (state %5) at once",
                 host->_hostname, QorHostStateStr(told), static_cast<int>(told),
                 QorHostStateStr(host->GetHostState()), static_cast<int>(host->GetHostState()));
      }
      return;
   }
   // The migrations off and onto the host end with it.
   std::vector<QorSimVm*> migrating;
   for (const Brakvel::Ref<EventQueueObject>& queued : eventQueue.Storage()) {
      if (queued->IsLiveMigration() && (queued->_host == host || queued->_dstHost == host)) {
         migrating.push_back(queued->_vm);
      }
   }
   for (QorSimVm* simVm : migrating) {
      Brakvel::Ref<EventQueueObject> migration = StopMigration(simVm);
      if (!migration) {
         continue;
      }
      QOR_LOG(qorLogVar, QorLevel::info, "migration of vm %1 from host %2 to %3 ends with host %4 (not connected)",
              simVm->_name, migration->_host->_hostname, migration->_dstHost->_hostname, host->_hostname);
      if (migration->_host != host) {
         // Onto the host: the VM runs on where it is.
         if (QorVm* vm = QorVm::FromNode(FindNodeById(migration->_vmId))) {
            SettleMigratedVm(vm);
         }
      }
   }
   // Its VMs stop with it.
   for (const auto& entry : host->_hostVms) {
      QorVm* vm = QorVm::FromNode(GetNodeByName(entry.first));
      if (vm == nullptr || !QorSimVmKeepsHostBusy(vm->GetVmState())) {
         continue;
      }
      QOR_LOG(qorLogVar, QorLevel::info, "vm %1 is powered off with its host %2 (not connected)", entry.first,
              host->_hostname);
      vm->SetVmState(QOR_VM_POWERED_OFF);
      vm->_destHostId = QOR_INVALID_ID;
   }
   // The moves the crash cut off, and the placements that waited for them,
   // on the hosts as the crash leaves them.
   DropStoppedMoves();
   RetryHandedOnPlacements();
}

void QorSimZynd::ApplyDueEvents()
{
   UpdateHostsData(this);
}

Brakvel::Ref<QorDirectHost> QorSimZynd::NewHostInstance(const std::string& hostname)
{
   auto it = _simHosts.find(hostname);
   if (it == _simHosts.end()) {
      return nullptr;
   }
   return it->second;
}

QorSimHost* QorSimZynd::FindSimHost(QorId hostId) const
{
   for (const auto& entry : _simHosts) {
      if (entry.second->GetId() == hostId) {
         return entry.second.GetPtr();
      }
   }
   return nullptr;
}

QorSimHost* QorSimZynd::FindSimHost(const std::string& name) const
{
   auto it = _simHosts.find(name);
   return it == _simHosts.end() ? nullptr : it->second.GetPtr();
}

QorSimVm* QorSimZynd::FindSimVm(const std::string& name) const
{
   auto it = _simVms.find(name);
   return it == _simVms.end() ? nullptr : it->second.get();
}

void QorSimZynd::SetRootCapacity()
{
   int64_t cpu = 0;
   int64_t mem = 0;
   for (const auto& entry : _simHosts) {
      cpu += entry.second->_capacity._total[QOR_RESOURCE_CPU];
      mem += entry.second->_capacity._total[QOR_RESOURCE_MEM];
   }
   QorAlloc alloc = _qorRootGroup->_qorAlloc;
   alloc.InitAlloc(QorSaturate<int32_t>(cpu), int64_t(QOR_UNLIMITED), 1000, QorSaturate<int32_t>(mem),
                   int64_t(QOR_UNLIMITED), 1000);
   alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = false;
   alloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = false;
   _qorRootGroup->_qorAlloc = alloc;
}

void QorSimZynd::PowerOnImmediately(QorId hostId)
{
   QorSimHost* host = FindSimHost(hostId);
   if (host == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "couldn't find host %1 to power on", hostId);
      return;
   }
   const ZynQorHostState old = host->GetHostState();
   if (old != QOR_HOST_OK) {
      // Out of standby, the state change charges the boot; a host on its
      // way down or into standby is charged it here.
      host->SetHostState(QOR_HOST_OK);
      if (old != QOR_HOST_STANDBY && old != QOR_HOST_EXIT_STANDBY) {
         host->ChargeBoot();
      }
   }
}

bool QorSimZynd::DoPower(QorId dstHostId, bool on)
{
   QorSimHost* host = FindSimHost(dstHostId);
   if (host == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "couldn't find host %1 to power %2", dstHostId, on ? "on" : "off");
      return false;
   }
   if (on && host->GetHostState() == QOR_HOST_EXIT_STANDBY) {
      QOR_LOG(qorLogVar, QorLevel::info, "power on host already exiting standby %1 in pass %2", host->_hostname,
              _passNum);
      return true;
   }
   QOR_LOG(qorLogVar, QorLevel::info, "power %1 host %2 in pass %3", on ? "on" : "off", host->_hostname, _passNum);
   if (!on) {
      host->SetHostState(QOR_HOST_ENTER_STANDBY);
      // With no VM left on it, it is in standby at once.
      host->LeaveWhenReady(this);
   } else if (host->GetHostState() != QOR_HOST_OK) {
      host->SetHostState(QOR_HOST_EXIT_STANDBY);
   }
   return true;
}

bool QorSimZynd::DoAllocChange(QorVm* vm, const QorAlloc& newAlloc)
{
   QorSimVm* simVm = FindSimVm(vm->GetName());
   if (simVm == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "couldn't find vm %1 for alloc change", vm->GetName());
      return true;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "setting alloc of vm %1 to %2", vm->GetName(), newAlloc.ToString());
   QorAlloc alloc = newAlloc;
   alloc._curParentId = vm->GetParentId();
   // The overhead grows on from what it reached under the allocation it had.
   simVm->RestartOverheadGrowth(_simulatedTime, _overheadGrowth);
   simVm->_curAlloc = alloc;
   return true;
}

bool QorSimZynd::DoMigrate(QorId vmId, QorId destId, const Brakvel::Ref<QorActionBase>& action,
                           const QorRecList& recList, int timeLimit)
{
   QorVm* vm = QorVm::FromNode(FindNodeById(vmId));
   QorSimHost* dst = FindSimHost(destId);
   QorSimHost* src = vm != nullptr ? FindSimHost(vm->_runningOn) : nullptr;
   if (vm == nullptr || dst == nullptr || src == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "cannot migrate vm %1 to host %2: %3 not found", vmId, destId,
              vm == nullptr ? "vm" : (dst == nullptr ? "destination host" : "source host"));
      return false;
   }
   QOR_LOG(qorLogVar, QorLevel::info, "moving vm %1 from host %2 to %3 in pass %4", vm->GetName(), src->_hostname,
           dst->_hostname, _passNum);
   QorSimVm* simVm = FindSimVm(vm->GetName());
   if (simVm == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "couldn't find vm %1", vm->GetName());
      return false;
   }
   vm->_destHostId = destId;
   vm->SetVmState(QOR_VM_HOT_MIGRATING);
   int downTime = 0;
   int migTime = vm->AddZabrixTrackQor(this, src, dst, timeLimit, _memWritePct, downTime);

   int memUsed = simVm->_usedResource[QOR_RESOURCE_MEM];
   dst->_numMigs++;
   dst->_numMigsIn++;
   dst->_zabrixOverheadMB += memUsed;
   src->_numMigs++;

   if (migTime < 0) {
      // The estimate goes negative when little memory is granted yet; such
      // a migration would never end.
      QOR_LOG(qorLogVar, QorLevel::verbose, "migration time %1 of vm %2 clamped to 0", migTime, vm->GetName());
      migTime = 0;
   }
   int64_t end = static_cast<int64_t>(_simulatedTime) + migTime;
   EventType type = MIGRATION_END;
   if (downTime >= 1) {
      simVm->_downTime = downTime;
      end = std::max<int64_t>(end - downTime, _simulatedTime);
      type = ZABRIX_DOWNTIME;
   }
   Brakvel::Ref<EventQueueObject> event = Brakvel::MakeRef<EventQueueObject>(
      simVm, src, dst, vmId, memUsed, static_cast<QorTime>(end) * 1000000, type);
   event->_action = action;
   event->_recList = recList;
   eventQueue.push(event);
   QOR_LOG(qorLogVar, QorLevel::verbose, "migration started, migTime = %1", migTime);
   return true;
}

void QorSimZynd::DoMigrateEnd(const Brakvel::Ref<EventQueueObject>& event)
{
   QorSimVm* simVm = event->_vm;
   QorSimHost* src = event->_host;
   QorSimHost* dst = event->_dstHost;
   // What the VM drew during its down time is its load from now on, on its
   // new host.
   ReleaseLiveMigration(*event, dst);

   // A VM's removal and a crash of either host take its migration out of
   // the queue: the model VM is still in the tree here.
   QorVm* vm = QorVm::FromNode(FindNodeById(event->_vmId));
   if (vm == nullptr) {
      return;
   }
   src->RemoveSimVm(simVm);
   dst->AddSimVm(simVm);
   vm->_runningOn = dst->GetId();
   SettleMigratedVm(vm);

   src->AdjustConsumedResources(simVm);
   QOR_LOG(qorLogVar, QorLevel::info, "finished migrating vm %1 from host %2 to %3 completed in pass %4 time %5",
           simVm->_name, src->_hostname, dst->_hostname, _passNum, static_cast<uint64_t>(event->_time / 1000000));
}

void QorSimZynd::DoDownTime(const Brakvel::Ref<EventQueueObject>& event)
{
   QorSimVm* vm = event->_vm;
   vm->_downTimeStatus = 1;
   event->_time = static_cast<QorTime>(static_cast<int64_t>(_simulatedTime) + vm->_downTime) * 1000000;
   event->_type = MIGRATION_END;
   eventQueue.push(event);
}

bool QorSimZynd::DoLaunch(QorDirectHost* host, QorVm* vm)
{
   QorSimHost* simHost = Brakvel::Narrow<QorSimHost>(host);
   QOR_LOG(qorLogVar, QorLevel::verbose, "launching vm %1 on host %2", vm->GetName(),
           host != nullptr ? host->_hostname : std::string("(none)"));
   QorSimVm* simVm = FindSimVm(vm->GetName());
   if (simVm == nullptr || simHost == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "cannot launch vm %1: no simulated %2", vm->GetName(),
              simVm == nullptr ? "vm" : "host");
      return false;
   }
   vm->_destHostId = QOR_INVALID_ID;
   vm->_runningOn = simHost->GetId();
   simHost->AddSimVm(simVm);
   QorTime now = GetCurrentTime();
   int second = static_cast<int>(now / 1000000);
   simVm->StartWorkloadAt(second);
   simVm->SetLoadChangeTime(now);
   simVm->_loadChangeTimeMem = second;
   simVm->InsertEvent(LOAD_CHANGE, second);
   if (FeatureState_IsOn(FeatureList.NetworkAwareWyx) && simVm->_hasNetworkLoad) {
      simVm->_loadChangeTimeNet = second;
   }
   simHost->UpdateVmData(this, simVm, _simulatedTime);
   return true;
}

bool QorSimZynd::WaitForMoveOff(QorId hostId, const Brakvel::Ref<QorActionBase>& placement,
                                const QorRecList& recList)
{
   // The migration whose end comes first (the earlier queued on a tie), and
   // one whose end carries on the execution of what waits for it.
   Brakvel::Ref<EventQueueObject> first;
   for (const Brakvel::Ref<EventQueueObject>& event : eventQueue.Storage()) {
      if (event->IsLiveMigration() && event->_action && event->_host != nullptr &&
          event->_host->GetId() == hostId && (!first || event->_time < first->_time)) {
         first = event;
      }
   }
   if (!first) {
      return false;
   }
   first->_waitingPlacements.push_back(placement);
   for (const Brakvel::Ref<QorRecommendation>& rec : recList) {
      if (std::find(first->_recList.begin(), first->_recList.end(), rec) == first->_recList.end()) {
         first->_recList.push_back(rec);
      }
   }
   return true;
}

void QorSimZynd::ReleaseLiveMigration(const EventQueueObject& event, const QorSimHost* runsOn)
{
   event._vm->EndDownTime(runsOn->_cpuMhz);
   event._dstHost->_numMigs--;
   event._dstHost->_numMigsIn--;
   event._dstHost->_zabrixOverheadMB -= event._memToRemove;
   event._host->_numMigs--;
}

void QorSimZynd::SettleMigratedVm(QorVm* vm)
{
   vm->SetVmState(QOR_VM_POWERED_ON);
   vm->_destHostId = QOR_INVALID_ID;
}

Brakvel::Ref<EventQueueObject> QorSimZynd::StopMigration(QorSimVm* simVm)
{
   Brakvel::Ref<EventQueueObject> event = eventQueue.TakeMigrationOf(simVm);
   if (!event) {
      return nullptr;
   }
   QorSimHost* src = event->_host;
   QorSimHost* dst = event->_dstHost;
   src->ChargeUpTo(_simulatedTime);
   dst->ChargeUpTo(_simulatedTime);
   ReleaseLiveMigration(*event, src);
   if (event->_action) {
      event->_action->SetState(QOR_ACTION_PENDING);
      _movesStopped.emplace_back(event->_action, event->_recList);
   }
   HandOnWaitingPlacements(*event);
   return event;
}

void QorSimZynd::HandOnWaitingPlacements(const EventQueueObject& event)
{
   for (const Brakvel::Ref<QorActionBase>& placement : event._waitingPlacements) {
      if (placement->GetState() != QOR_ACTION_PENDING) {
         continue;
      }
      // The recommendation that holds the placement, carried on alone: the
      // others of the migration's list waited for the migration itself.
      QorRecList holder;
      for (const Brakvel::Ref<QorRecommendation>& rec : event._recList) {
         if (std::find(rec->_action.begin(), rec->_action.end(), placement) != rec->_action.end()) {
            holder.push_back(rec);
            break;
         }
      }
      _placementsHandedOn.emplace_back(placement, holder);
   }
}

void QorSimZynd::DropStoppedMoves()
{
   std::vector<std::pair<Brakvel::Ref<QorActionBase>, QorRecList>> stopped;
   stopped.swap(_movesStopped);
   for (const auto& entry : stopped) {
      const Brakvel::Ref<QorActionBase>& act = entry.first;
      const QorActionZabrix* mig = dynamic_cast<const QorActionZabrix*>(act.GetPtr());
      if (mig == nullptr || act->GetType() != ZABRIX_ACTION || act->GetState() != QOR_ACTION_PENDING ||
          !DropsWaitedAction(act, mig->GetVmId(), mig->GetDstId(), true)) {
         continue;
      }
      // The recommendations that hold the move or wait for one that does,
      // in list order: the others of the list go on as they were.
      std::set<const QorRecommendation*> touched;
      for (bool grew = true; grew;) {
         grew = false;
         for (const Brakvel::Ref<QorRecommendation>& rec : entry.second) {
            if (touched.count(rec.GetPtr()) != 0) {
               continue;
            }
            bool waits = std::find(rec->_action.begin(), rec->_action.end(), act) != rec->_action.end();
            for (const Brakvel::Ref<QorRecommendation>& parent : rec->GetPrerequisites()) {
               waits = waits || touched.count(parent.GetPtr()) != 0;
            }
            if (waits) {
               touched.insert(rec.GetPtr());
               grew = true;
            }
         }
      }
      QorRecList recs = entry.second;
      for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
         if (touched.count(rec.GetPtr()) != 0) {
            ExecuteRecommendation(rec, true, entry.second);
         }
      }
   }
}

void QorSimZynd::RetryHandedOnPlacements()
{
   std::vector<std::pair<Brakvel::Ref<QorActionBase>, QorRecList>> handedOn;
   handedOn.swap(_placementsHandedOn);
   for (const auto& entry : handedOn) {
      const Brakvel::Ref<QorActionBase>& placement = entry.first;
      if (placement->GetState() != QOR_ACTION_PENDING) {
         continue;
      }
      const QorActionInitPlace* place = dynamic_cast<const QorActionInitPlace*>(placement.GetPtr());
      const QorVm* vm = place != nullptr ? QorVm::FromNode(FindNodeById(place->_targetId)) : nullptr;
      const QorSimHost* host = place != nullptr ? FindSimHost(place->_hostId) : nullptr;
      QOR_LOG(qorLogVar, QorLevel::info, "placement of vm %1 on host %2 is tried again: the migration off the host "
              "it waited for ended without completing", vm != nullptr ? vm->GetName() : std::string("?"),
              host != nullptr ? host->_hostname : std::string("?"));
      if (entry.second.empty()) {
         TakeAction(placement, entry.second, true);
      } else {
         ExecuteRecommendation(entry.second.front(), true, entry.second);
      }
   }
}

bool QorSimZynd::RemVmEventHandler(const std::string& name)
{
   if (const QorSimVm* simVm = FindSimVm(name); simVm != nullptr && simVm->host != nullptr) {
      ApplyDueEvents();
   }
   for (const auto& entry : _simHosts) {
      QorSimHost* host = entry.second.GetPtr();
      auto it = host->_hostVms.find(name);
      if (it == host->_hostVms.end()) {
         continue;
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "Removing VM %1 from cluster", name);
      if (Brakvel::Ref<EventQueueObject> migration = StopMigration(it->second)) {
         QOR_LOG(qorLogVar, QorLevel::info, "migration of vm %1 from host %2 to %3 ends with its removal", name,
                 migration->_host->_hostname, migration->_dstHost->_hostname);
      }
      host->RemoveFromCluster(it->second, _simulatedTime);
      if (QorVm* vm = QorVm::FromNode(GetNodeByName(name))) {
         Brakvel::Ref<QorVm> hold = Brakvel::RefToThis(vm);
         _removedVmNames[vm->GetId()] = name;
         vm->SetVmState(QOR_VM_POWERED_OFF);
         if (QorGroup* parent = vm->GetParent()) {
            parent->RemoveChild(vm->GetId());
         }
      }
      // Its move is over; a placement that waited for the VM's migration
      // off its host finds the host without the VM now.
      DropStoppedMoves();
      RetryHandedOnPlacements();
      return true;
   }
   if (RemoveWaitingVm(name)) {
      return true;
   }
   QOR_LOG(qorLogVar, QorLevel::error, "Couldn't find VM: %1 to power down", name);
   return false;
}

bool QorSimZynd::RemoveWaitingVm(const std::string& name)
{
   QorVm* vm = QorVm::FromNode(GetNodeByName(name));
   if (vm == nullptr) {
      return false;
   }
   bool waited = false;
   for (const Brakvel::Ref<EventQueueObject>& event : eventQueue.Storage()) {
      for (const Brakvel::Ref<QorActionBase>& placement : event->_waitingPlacements) {
         const QorActionInitPlace* place = dynamic_cast<const QorActionInitPlace*>(placement.GetPtr());
         if (place == nullptr || place->_targetId != vm->GetId() || placement->GetState() != QOR_ACTION_PENDING) {
            continue;
         }
         const QorSimHost* host = FindSimHost(place->_hostId);
         QOR_LOG(qorLogVar, QorLevel::info, "placement of vm %1 on host %2, which waited for a move, is dropped in "
                 "pass %3: vm %1 is removed", name, host != nullptr ? host->_hostname : std::string("?"), _passNum);
         // Over: the migration's end does not start it, and what waits for
         // it is dropped in turn.
         placement->SetState(QOR_ACTION_EXECUTED);
         MarkPlacementFailed(placement, name, host != nullptr ? host->_hostname : std::string("?"), "dropped",
                             "vm " + name + " is removed");
         waited = true;
      }
   }
   if (!waited) {
      return false;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "Removing VM %1 from cluster", name);
   Brakvel::Ref<QorVm> hold = Brakvel::RefToThis(vm);
   _removedVmNames[vm->GetId()] = name;
   vm->SetVmState(QOR_VM_POWERED_OFF);
   if (QorGroup* parent = vm->GetParent()) {
      parent->RemoveChild(vm->GetId());
   }
   return true;
}

void QorSimZynd::GetPendingActions(QorRecList& pending)
{
   for (const Brakvel::Ref<EventQueueObject>& event : eventQueue.Storage()) {
      for (const Brakvel::Ref<QorRecommendation>& rec : event->_recList) {
         if (rec->_state == QOR_ACTION_EXECUTED) {
            continue;
         }
         if (std::find(pending.begin(), pending.end(), rec) == pending.end()) {
            pending.push_back(rec);
         }
      }
   }
}

void QorSimZynd::LogVmResults()
{
   for (const auto& entry : _simVms) {
      int minUsed = 0;
      int maxUsed = 0;
      int avgUsed = 0;
      entry.second->GetHistoricalUsage(minUsed, maxUsed, avgUsed);
      QOR_LOG(qorLogVar, QorLevel::verbose, "vm %1   min: %2, max: %3, avg: %4", entry.first, minUsed, maxUsed,
              avgUsed);
   }
}

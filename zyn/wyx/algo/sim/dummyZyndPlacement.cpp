// Deferred initial placement: the VMs that "place" lines of the rules file
// name are powered on in their pass by asking the engine where to put them,
// as a management server does when a user powers VMs on.
#include "wyx/algo/sim/dummyZynd.h"

#include "brakvel/exception.h"
#include "brakvel/system.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/simInputReport.h"

#include <cstdlib>
#include <vector>

namespace {
// Predicted memory overhead of a VM being placed, on every host (75 MB).
constexpr uint64_t kPlacementReserveBytes = 78643200;
// The most the engine may do to place: move other VMs, wake standby hosts
// and power hosts on.
constexpr int kPlacementRecParents = 3;
} // namespace

size_t QorZYNDummyImpl::AtomicGroupIndex(size_t j, size_t n, size_t k)
{
   const double size = static_cast<double>(n) / static_cast<double>(k);
   return std::min(static_cast<size_t>(static_cast<double>(j) / size), k - 1);
}

void QorZYNDummyImpl::DropPlacement(DummyQorInitPlaceRequest& request, const std::string& why,
                                    const std::string& logged)
{
   QOR_LOG(qorLogVar, QorLevel::error, "%1", logged);
   // In a run without -n the VM a placement of pass 0 powered on is found
   // powered on again in every later pass: not a drop.
   if (!request.takenUp) {
      request.takenUp = true;
      QorSimInput::Dropped(_rulesFile, request.line,
                           "place " + request.vmName + " " + std::to_string(request.period) + ": " + why +
                              ", the placement is dropped");
   }
}

void QorZYNDummyImpl::ProcessInitialPlacementGroupPowerOn()
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   QorRebalanceModule* module = dynamic_cast<QorRebalanceModule*>(_qorModule.GetPtr());
   if (config == nullptr || module == nullptr) {
      return;
   }

   // 1. The VMs requested for this pass.
   std::vector<QorVm*> vms;
   std::set<QorId> vmIds;
   for (DummyQorInitPlaceRequest& request : _placementsTodo) {
      if (request.period != _passNum) {
         continue;
      }
      QOR_LOG(qorLogVar, QorLevel::info, "Looking up: %1 to place", request.vmName);
      QorVm* vm = QorVm::FromNode(GetNodeByName(request.vmName));
      if (vm == nullptr) {
         DropPlacement(request, "vm " + request.vmName + " not found",
                       _rulesFile + ": placement of vm " + request.vmName + ": vm not found, skipping");
         continue;
      }
      if (vm->GetVmState() == QOR_VM_POWERED_ON) {
         DropPlacement(request, "vm " + request.vmName + " is already powered on",
                       "vm " + request.vmName + " already powered on, cannot place");
         continue;
      }
      request.takenUp = true;
      if (!request.hostName.empty()) {
         Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, request.hostName);
         vm->_runningOn = host ? host->GetId() : QOR_INVALID_ID;
      }
      Brakvel::Ref<QorVm> vmRef = Brakvel::RefToThis(vm);
      if (!config->FindVmWithId(vm->GetId())) {
         config->AddNewObject(vmRef);
         vm->SetVmState(QOR_VM_POWERING_ON);
         vm->_destHostId = QOR_INVALID_ID;
      }
      if (vm->_runningOn == QOR_INVALID_ID && !config->_hosts.empty()) {
         vm->_runningOn = (*config->_hosts.begin())->GetId();
      }
      for (const Brakvel::Ref<QorHost>& h : config->_hosts) {
         vm->_predictedOverheadMap.SetOverhead(h->_moRef->GetId(), kPlacementReserveBytes);
      }
      vms.push_back(vm);
      vmIds.insert(vm->GetId());
   }
   // 2.
   if (vms.empty()) {
      return;
   }

   // 3. and 4. Spare VMs of the default unreserved-capacity rule; pending
   // recommendations.
   HaCapacity capacity;
   capacity._minPowerCap._isRequireMinCapForVmPowerOn = _requireMinCapOnStrictHA;
   module->AddDefaultUCRule(config, capacity._spareVms);
   if (_pendingActions) {
      QorRecList pending;
      GetPendingActions(pending);
      config->_pendingActions = pending;
   }

   // 6. Fault-tolerance pairs, found first: the atomic groups of step 5 hold
   // the other VMs. A primary without a secondary (or the other way round)
   // is placed on its own.
   QorInitPlaceGroupList ftGroups;
   std::vector<QorVm*> unpaired;
   if (_ftAtomicGroups > 0) {
      std::vector<QorVm*> primaries;
      std::vector<QorVm*> secondaries;
      for (QorVm* vm : vms) {
         if (vm->_ftInfo) {
            (vm->_ftInfo->_isPrimary ? primaries : secondaries).push_back(vm);
         }
      }
      size_t pairs = std::min(primaries.size(), secondaries.size());
      if (primaries.size() != secondaries.size()) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 fault-tolerance primaries but %2 secondaries to place: %3 paired",
                 static_cast<uint64_t>(primaries.size()), static_cast<uint64_t>(secondaries.size()),
                 static_cast<uint64_t>(pairs));
      }
      std::set<QorId> paired;
      for (size_t j = 0; j < pairs; j++) {
         primaries[j]->_ftInfo->_islands.clear();
         primaries[j]->_ftInfo->_islands.push_back(secondaries[j]->_compatSet);
         ftGroups.push_back(Brakvel::MakeRef<QorInitPlaceFtGroup>(Brakvel::RefToThis(primaries[j]),
                                                                  Brakvel::RefToThis(secondaries[j])));
         paired.insert(primaries[j]->GetId());
         paired.insert(secondaries[j]->GetId());
      }
      for (QorVm* vm : vms) {
         if (paired.count(vm->GetId()) == 0) {
            unpaired.push_back(vm);
         }
      }
   } else {
      unpaired = vms;
   }

   // 5. Atomic placement groups, of the VMs that no pair holds: the engine
   // places each VM of the group list once, and only those. The pairs' groups
   // follow them in the list.
   QorInitPlaceGroupList groups;
   if (_numAtomicGroups > 0 && !unpaired.empty()) {
      const size_t n = unpaired.size();
      const size_t k = std::min(static_cast<size_t>(_numAtomicGroups), n);
      std::vector<Brakvel::Ref<QorInitPlaceGroup>> made(k);
      for (size_t g = 0; g < k; g++) {
         made[g] = Brakvel::MakeRef<QorInitPlaceGroup>();
      }
      for (size_t j = 0; j < n; j++) {
         size_t g = AtomicGroupIndex(j, n, k);
         made[g]->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(Brakvel::RefToThis(unpaired[j])));
      }
      // Random dependencies from the C library's generator, which the
      // program never seeds: the same in every run.
      for (size_t g = 0; g < k; g++) {
         for (size_t e = 0; e < g; e++) {
            if (std::rand() % 2 == 0) {
               made[g]->AddPrerequisite(made[e].GetPtr());
            }
         }
         std::vector<Brakvel::Ref<QorInitPlaceVm>> entries(made[g]->_vms.begin(), made[g]->_vms.end());
         for (size_t a = 0; a < entries.size(); a++) {
            for (size_t b = 0; b < a; b++) {
               if (std::rand() % 2 == 0) {
                  entries[a]->AddPrerequisite(entries[b].GetPtr());
               }
            }
         }
         groups.push_back(made[g]);
      }
   } else if (_ftAtomicGroups > 0) {
      // Without atomic groups each VM that is not one of a pair is a group
      // of its own.
      for (QorVm* vm : unpaired) {
         Brakvel::Ref<QorInitPlaceGroup> single = Brakvel::MakeRef<QorInitPlaceGroup>();
         single->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(Brakvel::RefToThis(vm)));
         groups.push_back(single);
      }
   }
   groups.insert(groups.end(), ftGroups.begin(), ftGroups.end());

   // 7. and 8. The engine call, with every allocation saved around it.
   QORSnapshotAllocs save(this);
   QORForAllNodesDo(_qorRootGroup, save);
   QorTime start = static_cast<QorTime>(Brakvel::System::GetMonotonicTime());
   QorRecList recs;
   QorFaults faults;
   QorStatus status = QOR_OK;
   try {
      SpareVmManager scope(capacity, config, module, recs, faults);
      if (_numAtomicGroups > 0 || _ftAtomicGroups > 0) {
         status = module->MapVm(groups, kPlacementRecParents, recs, faults);
      } else {
         status = module->MapVm(vms, kPlacementRecParents, recs, faults);
      }
   } catch (const Brakvel::Exception& e) {
      QOR_LOG(qorLogVar, QorLevel::warning, "MapVm threw exception: %1", e.what());
      status = QOR_FAILURE;
   }
   QorTime took = static_cast<QorTime>(Brakvel::System::GetMonotonicTime()) - start;
   QOR_LOG(qorLogVar, QorLevel::info, "MapVm took %1 ", took / 1e6);
   QORRestoreAllocsFromSnapshot restore(this);
   QORForAllNodesDo(_qorRootGroup, restore);

   // 9.
   if (status != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "MapVm did not succeed for all VMs error %1", static_cast<int>(status));
      faults.Print(ZYNLOG_LEVEL_ERROR, config);
   } else {
      QOR_LOG(qorLogVar, QorLevel::info, "MapVm succeeded for all vms ");
      if (!faults.IsEmpty()) {
         QOR_LOG(qorLogVar, QorLevel::info, "Advisory faults from MapVm:");
         faults.Print(ZYNLOG_LEVEL_INFO, config);
      }
   }
   if (recs.empty()) {
      QOR_LOG(qorLogVar, QorLevel::info, "NO Recomendations returned by MapVm");
   }

   // 10.
   QorRecList first;
   if (!recs.empty()) {
      first.push_back(recs.front());
   }

   // 11. The VMs left unplaced go back to powered off.
   std::set<QorId> unplaced;
   if (status == QOR_FAILURE_INVALID_STATE || status == QOR_EMPTY_DOMAIN) {
      for (QorId id : vmIds) {
         if (first.empty() || !first.front()->MatchId(QOR_ACTION_INIT_TARGET_ID, id)) {
            unplaced.insert(id);
         }
      }
   } else {
      // Only the VMs of this request: a fault may name a running VM that the
      // engine could not move out of the way, and that one stays as it is.
      for (const auto& byReason : faults._faults) {
         for (const auto& byVm : byReason.second) {
            if (byVm.first != QOR_INVALID_ID && vmIds.count(byVm.first) != 0) {
               unplaced.insert(byVm.first);
            }
         }
      }
   }
   for (QorId id : unplaced) {
      if (QorVm* vm = QorVm::FromNode(FindNodeById(id))) {
         TakeBackUnplacedVm(vm);
      }
   }

   // 12.
   if (!first.empty()) {
      ExecuteRecommendation(first.front(), false, first);
   }
}

void QorZYNDummyImpl::TakeBackUnplacedVm(QorVm* vm)
{
   vm->SetVmState(QOR_VM_POWERED_OFF);
   vm->_destHostId = QOR_INVALID_ID;
   LeaveConfiguration(vm);
}

void QorZYNDummyImpl::LeaveConfiguration(QorVm* vm)
{
   // Out of the configuration, but not out of the inventory: leaving the
   // configuration also detaches a VM from its pool, which would lose it
   // for the rest of the run.
   Brakvel::Ref<QorVm> keep = Brakvel::RefToThis(vm);
   QorGroup* parent = vm->GetParent();
   _domainConfig->RemoveVm(keep);
   if (parent != nullptr && vm->GetParent() == nullptr) {
      vm->SetParent(parent);
      parent->AddChild(keep);
   }
}

// The storage server's calls into the storage module: the proposal of each
// pass, the placement of disks that waited for it, and the evacuation of
// datastores entering maintenance.
#include "wyx/algo/sim/simulateZyndStorage.h"

#include "brakvel/exception.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/qorSimDist.h"

#include <cstdio>
#include <map>
#include <vector>

// Asks the storage module for recommendations: placements and evacuations are carried out here at
// once, while a pass's proposals go back to the caller. The free functions only forward; the
// methods reach them through StorageModule() and stop when it answers null. The calls share the
// domain configuration and _domainStats, and fill the recs and faults passed in. Placement groups
// requests by VM and, for a VM that does not run yet, launches it on a host before its
// recommendation is executed. Evacuation takes a snapshot of the allocations before the request
// and restores it before executing anything.
QorStatus QorSimStorageProposeActions(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats,
                                      QorRecList& recs, QorFaults& faults)
{
   return module->ProposeActions(config, stats, recs, faults);
}

QorStatus QorSimStorageMapVm(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats, QorVm* vm,
                             QorRecList& recs, QorFaults& faults)
{
   return module->StorageMapVm(config, stats, vm, true, recs, faults);
}

void QorSimStorageProposeEvacuations(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats,
                                     QorRecList& recs, QorFaults& faults)
{
   module->ProposeEvacuations(config, stats, recs, faults);
}

QorRebalanceModule* QorStorageZYNDummyImpl::AdmissionModule()
{
   // The returned pointer is borrowed: _admission keeps the module alive, and later calls answer
   // the same object.
   if (!_admission) {
      _admission = Brakvel::MakeRef<QorRebalanceModule>(this);
   }
   return _admission.GetPtr();
}

QorStorageIOModule* QorStorageZYNDummyImpl::StorageModule()
{
   // The cast gives null both for a missing module and for one of another type, so a caller must
   // test the result before using it.
   QorStorageIOModule* module = dynamic_cast<QorStorageIOModule*>(_qorModule.GetPtr());
   if (module == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "storage simulation without the storage module");
   }
   return module;
}

QorStatus QorStorageZYNDummyImpl::ProposeStorageActions(QorDomainConfig* config, QorRecList& recs, QorFaults& faults)
{
   QorStorageIOModule* module = StorageModule();
   // On this path recs and faults stay as the caller passed them.
   if (module == nullptr) {
      return QOR_FAILURE;
   }
   return QorSimStorageProposeActions(module, config, _domainStats.GetPtr(), recs, faults);
}

void QorStorageZYNDummyImpl::ProcessInitialPlacementStorage()
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   if (config == nullptr) {
      return;
   }
   // 1. The disks requested for this pass, by VM.
   std::map<QorId, std::pair<QorVm*, std::vector<QorSimVmDisk*>>> byVm;
   // Taken by reference because takenUp is set on the entry in _placementsTodo itself. Requests of
   // other passes are skipped unchanged.
   for (DummyQorInitPlaceRequest& request : _placementsTodo) {
      if (request.period != _passNum) {
         continue;
      }
      QorSimVmDisk* disk = FindSimDisk(request.vmName);
      // Tested ahead of the not-found case, so that a disk that went with its VM is reported with
      // that VM's name.
      if (disk != nullptr && !disk->_removedWithVm.empty()) {
         DropPlacement(request, "disk " + request.vmName + " went with its vm " + disk->_removedWithVm,
                       _rulesFile + ": placement of disk " + request.vmName + ": its vm " + disk->_removedWithVm +
                          " was removed, skipping");
         continue;
      }
      if (disk == nullptr || disk->_qorVm == nullptr) {
         DropPlacement(request, "disk " + request.vmName + " not found",
                       _rulesFile + ": placement of disk " + request.vmName + ": disk not found, skipping");
         continue;
      }
      request.takenUp = true;
      // The first disk of a VM creates its entry and later ones join it, so a VM gets one MapVm
      // request for all its disks. Requests for a1, b1, a2, where a's VM has id 7 and b's has id
      // 3, give 3: [b1] and 7: [a1, a2].
      auto& entry = byVm[disk->_qorVm->GetId()];
      entry.first = disk->_qorVm;
      entry.second.push_back(disk);
   }
   if (byVm.empty()) {
      return;
   }
   QorStorageIOModule* module = StorageModule();
   if (module == nullptr) {
      return;
   }

   // 2. Each VM in id order.
   for (auto& entry : byVm) {
      QorVm* vm = entry.second.first;
      std::map<const QorSimVmDisk*, ZynQorVmState> diskStates;
      for (QorSimVmDisk* disk : entry.second.second) {
         // The old state is saved before it is overwritten, for the branches below that refuse the
         // placement and put it back.
         diskStates[disk] = disk->_diskState;
         disk->_diskState = QOR_VM_POWERING_ON;
         bool listed = false;
         // Compared by object, not by name; the disk is appended only when absent, so the VM does
         // not list it twice.
         for (const Brakvel::Ref<QorDisk>& d : vm->_disks) {
            listed = listed || d.GetPtr() == disk;
         }
         if (!listed) {
            vm->_disks.push_back(Brakvel::Ref<QorDisk>(disk));
         }
      }
      // Only a VM the configuration lacks is added and set to powering on with no destination
      // host; one already there keeps its state and destination.
      if (!config->FindVmWithId(vm->GetId())) {
         config->AddNewObject(Brakvel::RefToThis<QorObject>(vm));
         vm->SetVmState(QOR_VM_POWERING_ON);
         vm->_destHostId = QOR_INVALID_ID;
      }

      QorRecList recs;
      QorFaults faults;
      QorStatus status = QOR_OK;
      // An exception becomes a failed status, so the loop can still go on to the VMs after this
      // one.
      try {
         status = QorSimStorageMapVm(module, config, _domainStats.GetPtr(), vm, recs, faults);
      } catch (const Brakvel::Exception& e) {
         QOR_LOG(qorLogVar, QorLevel::warning, "MapVm threw exception: %1", e.what());
         status = QOR_FAILURE;
      }
      // The status decides only what is logged. Whether the placement goes on depends on recs
      // being empty or not, further down.
      if (status != QOR_OK) {
         QOR_LOG(qorLogVar, QorLevel::error, "MapVm did not succeed for all disks.");
         faults.Print(ZYNLOG_LEVEL_ERROR, config);
      } else {
         QOR_LOG(qorLogVar, QorLevel::info, "MapVm succeeded for all disks.");
         if (!faults.IsEmpty()) {
            QOR_LOG(qorLogVar, QorLevel::info, "Advisory faults from MapVm:");
            faults.Print(ZYNLOG_LEVEL_INFO, config);
         }
      }
      if (recs.empty()) {
         QOR_LOG(qorLogVar, QorLevel::info, "MapVm returned no recomendations.");
         // These disks are not placed (the faults above say why); the VMs
         // after this one are still asked for theirs.
         std::string names;
         for (QorSimVmDisk* disk : entry.second.second) {
            disk->_diskState = diskStates[disk];
            names += (names.empty() ? "" : ", ") + disk->_name;
         }
         QOR_LOG(qorLogVar, QorLevel::error, "placement of vm %1: disk %2 not placed, skipping", vm->GetName(),
                 names);
         continue;
      }
      // Only the front recommendation is used: this one-entry list serves both the search for its
      // placement action and its execution.
      QorRecList first;
      first.push_back(recs.front());

      // A VM that already runs keeps its host and goes straight to the execution of its
      // recommendation.
      if (vm->_runningOn == QOR_INVALID_ID) {
         // The VM runs on a host it may use that reaches the datastore.
         QorActionList places;
         FindActions(first, STORAGE_PLACEMENT, places);
         QorActionInitPlace* place =
            places.empty() ? nullptr : dynamic_cast<QorActionInitPlace*>(places.front().GetPtr());
         // In a placement action of a disk, _hostId carries a datastore's id. A missing action or
         // an unknown datastore leaves ds null, hence no candidates.
         QorSimDataStore* ds = place != nullptr ? FindDataStore(place->_hostId) : nullptr;
         std::vector<QorId> candidates;
         if (ds != nullptr) {
            // Keeps the compatible hosts that are also connected to the datastore: compatible 1,
            // 2, 5 and connected 2, 5, 9 leave 2 and 5. A draw of 7 then gives 7 % 2 = 1, the
            // second candidate, host 5.
            for (const QorId hostId : vm->_compatSet) {
               if (ds->_connectedHosts.count(hostId) != 0) {
                  candidates.push_back(hostId);
               }
            }
         }
         // Must come before the draw, which takes a remainder by the number of candidates and
         // cannot do so with zero.
         if (candidates.empty()) {
            QOR_LOG(qorLogVar, QorLevel::error,
                    "placement of vm %1: no compatible host is connected to datastore %2, skipping", vm->GetName(),
                    ds != nullptr ? ds->GetName() : std::string("(none)"));
            continue;
         }
         // The pick comes from the run's seeded source, not from a
         // per-thread generator, so that a seed repeats the whole run.
         const QorId hostId = candidates[QorSimRandom() % candidates.size()];
         Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, hostId);
         // The host's admission control takes the VM's reservation, as for
         // a placement of the engine, or the VM does not start. No VM
         // migrates between hosts here, so there is no move off the host to
         // wait for: the placement is refused, and its disks are not placed.
         QorHost* admitting = host ? config->FindHostWithId(hostId).GetPtr() : nullptr;
         // A non-null admitting implies that host was found, which makes the dereference in the
         // refusal valid. When host is null, this test is passed over and the next one refuses.
         if (admitting != nullptr && !AdmissionModule()->CanHostAdmitVmReserve(admitting, vm)) {
            for (QorSimVmDisk* disk : entry.second.second) {
               disk->_diskState = diskStates[disk];
            }
            RefuseUnadmittedPlacement(vm, *host);
            continue;
         }
         // The null test comes first, so DoLaunch gets a real host. The launch itself happens
         // inside this condition, ahead of the execution of the disk placement.
         if (!host || !DoLaunch(host.GetPtr(), vm)) {
            QOR_LOG(qorLogVar, QorLevel::error, "placement of vm %1: cannot launch it on host %2, skipping",
                    vm->GetName(), hostId);
            continue;
         }
      }
      ExecuteRecommendation(recs.front(), false, first);
   }
}

void QorStorageZYNDummyImpl::ProcessDatastoreMaintenance()
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   QorStorageIOModule* module = StorageModule();
   // Leaves before the snapshot is taken, so a snapshot is always followed by its restore on the
   // normal path.
   if (config == nullptr || module == nullptr) {
      return;
   }
   QORSnapshotAllocs save(this);
   QORForAllNodesDo(_qorRootGroup, save);
   QOR_LOG(qorLogVar, QorLevel::verbose, "Calling ProposeEvacuations()");
   QorRecList recs;
   QorFaults faults;
   // A Brakvel exception is caught here so that control still reaches the restore below.
   try {
      QorSimStorageProposeEvacuations(module, config, _domainStats.GetPtr(), recs, faults);
      if (!faults.IsEmpty()) {
         QOR_LOG(qorLogVar, QorLevel::info, "Advisory faults from ProposeEvacuations:");
         faults.Print(ZYNLOG_LEVEL_INFO, config);
      }
   } catch (const Brakvel::Exception& e) {
      QOR_LOG(qorLogVar, QorLevel::warning, "ProposeEvacuations threw exception: %1", e.what());
      QOR_LOG(qorLogVar, QorLevel::error, "ProposeEvacuations failed with status %1\n", 1);
      faults.Print(ZYNLOG_LEVEL_ERROR, config);
   }
   QOR_LOG(qorLogVar, QorLevel::info, "got %1 action proposals from ProposeEvacuations",
           static_cast<uint64_t>(recs.size()));
   // Must run before the loop below: recommendations are executed on the allocations as they stood
   // before the proposal, and a later restore would overwrite what the execution changed in them.
   QORRestoreAllocsFromSnapshot restore(this);
   QORForAllNodesDo(_qorRootGroup, restore);
   // Unlike a placement, which executes one recommendation per VM, this executes each one
   // returned, passing the whole list along.
   for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Accepting recommendation: %1, %2 stars",
              ReasonCodeToIdentifier(rec->_reason), rec->_rating);
      ExecuteRecommendation(rec, false, recs);
   }
   std::fflush(stdout);
}

// The pass loop of the simulated server: refresh the cluster, let the engine
// propose, execute what it recommends, advance the virtual clock; and the
// run's summary at the end.
#include "wyx/algo/sim/dummyZynd.h"

#include "brakvel/exception.h"
#include "brakvel/system.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/simOutputLevel.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A null argument falls back to the global SPI instance. The dynamic_cast yields null when that
// instance is unset or of another type, so the two functors below test _server before each use and
// then do nothing.
QorZYNDummyImpl* ServerOr(QorZYNDummyImpl* server)
{
   return server != nullptr ? server : dynamic_cast<QorZYNDummyImpl*>(dummyGlobalSpiInstance);
}

// A value printed with four decimals.
std::string Fixed4(double value)
{
   // The callers pass values that come from floats. The longest has a sign, 39 digits, a point and
   // four decimals, 45 characters, so it fits. A larger double would be cut at 63 characters, not
   // written past the end.
   char buf[64];
   std::snprintf(buf, sizeof buf, "%.4f", value);
   return buf;
}

// part / sum, 0 when the sum is 0 (no connected host, nothing consumed).
float ShareOf(int64_t part, int64_t sum)
{
   // Both operands become floats before the division, since an integer division would give 0 for
   // nearly every share: 300 of 1200 is 0.25 here.
   return sum == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(sum);
}

} // namespace

// ---------------------------------------------------------------- allocation snapshot

QORSnapshotAllocs::QORSnapshotAllocs(QorZYNDummyImpl* server) : _server(ServerOr(server)) {}

void QORSnapshotAllocs::operator()(QorNode* node)
{
   if (_server != nullptr) {
      _server->RefreshSnapshotAlloc(node);
   }
}

QORRestoreAllocsFromSnapshot::QORRestoreAllocsFromSnapshot(QorZYNDummyImpl* server) : _server(ServerOr(server)) {}

// Has an effect only through the entries QORSnapshotAllocs stored, so the saving walk must have
// covered the same tree first.
void QORRestoreAllocsFromSnapshot::operator()(QorNode* node)
{
   if (_server != nullptr) {
      _server->RestoreAllocFromSnapshot(node);
   }
}

// Entries are keyed by node id and outlive the pass. A known node has its entry overwritten when
// its allocation differs, so each walk brings the snapshot up to date for the nodes it visits.
void QorZYNDummyImpl::RefreshSnapshotAlloc(QorNode* node)
{
   auto it = _allocSnapshot.find(node->GetId());
   if (it == _allocSnapshot.end()) {
      _allocSnapshot.emplace(node->GetId(), node->_qorAlloc);
   } else if (it->second != node->_qorAlloc) {
      it->second = node->_qorAlloc;
   }
}

void QorZYNDummyImpl::RestoreAllocFromSnapshot(QorNode* node)
{
   auto it = _allocSnapshot.find(node->GetId());
   if (it == _allocSnapshot.end()) {
      // A node with no entry, one that joined the tree after the saving walk, gets a default
      // allocation as its snapshot, and the comparison below then resets the node to it.
      it = _allocSnapshot.emplace(node->GetId(), QorAlloc()).first;
   }
   if (node->_qorAlloc != it->second) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "In RestoreAllocFromSnapshot: restoring from snapshot");
      node->_qorAlloc = it->second;
   }
}

// ---------------------------------------------------------------- pass loop

void QorZYNDummyImpl::PollUntil(int intervalSec, int numRounds)
{
   _pollIntervalSec = static_cast<uint32_t>(intervalSec);
   // Pass 0 settles allocations before the numbered passes start: it runs no scheduled events and
   // asks the engine for resource actions only. A storage simulation has no such pass.
   if (!_storageSimulation) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "*************** pass 0 (time %1) ***************",
              static_cast<uint64_t>(GetCurrentTime() / 1000000));
      RefreshDomain(true, 0);
      ProposeAndLogActions(true);
   }

   for (;;) {
      // The increment comes before the test. Starting from _passNum 0 with numRounds 3, passes 1,
      // 2 and 3 run, and the fourth round sets 4 and breaks. With numRounds 0 the number stays as
      // it is and the loop has no break.
      if (numRounds != 0) {
         _passNum++;
         if (_passNum > numRounds) {
            break;
         }
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "*************** pass %1 (time %2) ***************", _passNum,
              static_cast<uint64_t>(GetCurrentTime() / 1000000));
      // The nodes that left the tree in the last pass are let go.
      ClearNodeIdIndex();
      // Events marked as not post-refresh run first, so that the refresh already sees their
      // changes. The call with true runs the others, and then the initial placements, on the
      // refreshed configuration, still ahead of the engine call.
      ProcessScheduledEvents(false);
      RefreshDomain(true, 0);
      ProcessScheduledEvents(true);
      ProposeAndLogActions(false);
      QOR_LOG(qorLogVar, QorLevel::verbose, "sleep for %1 sec", _pollIntervalSec);
      Sleep(static_cast<int>(_pollIntervalSec));
      // Checked after the sleep, so changed files take effect from the next pass and never in the
      // middle of one.
      if (ConfigFileChanged()) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "config file changed, reparsing");
         ReloadResourceConfig();
         ReloadOptionFile();
      }
   }

   // The summary is written at every output level.
   QorSimSummaryScope summary;
   if (_storageSimulation) {
      return;
   }

   // The summary. Averages over no proposal, and shares of an empty sum,
   // are 0.
   const int passes = _numPropPass;
   // The count comes from TrackProposalTimes, so it includes pass 0 and passes whose engine call
   // failed, but not those that ended early for want of a configuration.
   const QorTime avgMicros = passes > 0 ? _totalPropTime / static_cast<QorTime>(passes) : 0;
   QOR_LOG(qorLogVar, QorLevel::info, "avgPropTime:   %1", static_cast<double>(avgMicros) / 1000000);
   QOR_LOG(qorLogVar, QorLevel::info, "minPropTime:   %1", static_cast<double>(_minPropTime) / 1000000);
   QOR_LOG(qorLogVar, QorLevel::info, "maxPropTime:   %1", static_cast<double>(_maxPropTime) / 1000000);
   QOR_LOG(qorLogVar, QorLevel::verbose, "totalResourceUsage:   %1", _totalPayload);

   // Saturated as the totals are.
   const int64_t cpuSum = QorSaturatingAdd(QorSaturatingAdd(_totalPayload, _totalOverhead), _totalIdle);
   const int64_t memSum = QorSaturatingAdd(QorSaturatingAdd(_totalPayloadMem, _totalOverheadMem), _totalIdleMem);
   // Watt-seconds to kilowatt-hours: a total of 7200000 prints as 2.0000.
   const float energyKwh = static_cast<float>(_totalPowerCost) / 3600000.0f;
   QOR_LOG(qorLogVar, QorLevel::info,
           "TotalPayload %1 TotalOverhead %2 TotalIdle %3 TotalMemoryPayload %4 TotalOverheadMem %5 TotalIdleMem %6 "
           "TotalPower %7 ",
           Fixed4(ShareOf(_totalPayload, cpuSum)), Fixed4(ShareOf(_totalOverhead, cpuSum)),
           Fixed4(ShareOf(_totalIdle, cpuSum)), Fixed4(ShareOf(_totalPayloadMem, memSum)),
           Fixed4(ShareOf(_totalOverheadMem, memSum)), Fixed4(ShareOf(_totalIdleMem, memSum)), Fixed4(energyKwh));
   // The order must match the QorResource indices used for the totals. If QOR_RESOURCE_HOST_NUM
   // grew without a new name here, the extra entries would be null pointers.
   const char* const names[QOR_RESOURCE_HOST_NUM] = {"CPU", "MEM"};
   for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
      const float load = passes > 0 ? _totalLoad[r] / static_cast<float>(passes) : 0.0f;
      const float fair = passes > 0 ? _totalFairness[r] / static_cast<float>(passes) : 0.0f;
      QOR_LOG(qorLogVar, QorLevel::info, "Resource %1 avgLoad:   %2", names[r], Fixed4(load));
      QOR_LOG(qorLogVar, QorLevel::info, "Resource %1 avgFair:   %2", names[r], Fixed4(fair));
   }
   // These are the denominators of the shares above, payload plus overhead plus idle, which let a
   // reader turn a share back into an amount.
   QOR_LOG(qorLogVar, QorLevel::info, " SumPayload %1 SumMemoryPayload %2", cpuSum, memSum);
   for (const Brakvel::Ref<QorDirectHost>& host : _hostSet) {
      host->PrintTotalVmResourceUsage();
   }
}

QorStatus QorZYNDummyImpl::ProposeStorageActions(QorDomainConfig*, QorRecList&, QorFaults&)
{
   // ProposeAndLogActions catches this and turns it into QOR_FAILURE, so the pass is logged as
   // failed and the run goes on.
   throw Brakvel::Exception("no storage server");
}

// Zero in the minimum or maximum stands for "none yet", so the first time sets both. Times 50, 20
// and 80 leave minimum 20, maximum 80 and total 150.
void QorZYNDummyImpl::TrackProposalTimes(QorTime thisTime)
{
   _numPropPass++;
   if (_minPropTime == 0 || _minPropTime > thisTime) {
      _minPropTime = thisTime;
   }
   if (_maxPropTime == 0 || _maxPropTime < thisTime) {
      _maxPropTime = thisTime;
   }
   _totalPropTime += thisTime;
}

// ---------------------------------------------------------------- proposal step

void QorZYNDummyImpl::ProposeAndLogActions(bool allocOnly)
{
   // Real elapsed time in microseconds, not the simulated clock: it measures what the proposal
   // step costs, including the pending actions and the snapshot.
   const int64_t start = Brakvel::System::GetMonotonicTime();
   QorDomainConfig* config = _domainConfig.GetPtr();
   // Leaves before the snapshot and the time tracking, so such a pass touches no allocation and
   // does not weigh on the averages.
   if (config == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "propose actions: no cluster configuration");
      return;
   }

   // 2. Pending recommendations, and the VMs their placements power on.
   if (_pendingActions) {
      QorRecList pending;
      GetPendingActions(pending);
      // The engine is not passed the pending list as an argument: it travels inside the
      // configuration.
      config->_pendingActions = pending;
      QorActionList places;
      FindActions(pending, INIT_PLACE_ACTION, places);
      for (const Brakvel::Ref<QorActionBase>& act : places) {
         QorActionInitPlace* place = dynamic_cast<QorActionInitPlace*>(act.GetPtr());
         if (place == nullptr) {
            continue;
         }
         QorNode* node = FindNodeById(place->_targetId);
         QorVm* vm = (node != nullptr && node->IsVm()) ? static_cast<QorVm*>(node) : nullptr;
         if (vm == nullptr) {
            QOR_LOG(qorLogVar, QorLevel::error, "pending initial placement: vm %1 not found", place->_targetId);
            continue;
         }
         const ZynQorVmState state = vm->GetVmState();
         // Only a VM already powering on is given the placement's host as its destination. One
         // still powered off just joins the configuration below.
         if (state == QOR_VM_POWERING_ON) {
            vm->_destHostId = place->_hostId;
         }
         // The lookup keeps a VM from being added twice, for instance when the refresh has put it
         // there already or two pending placements name it.
         if ((state == QOR_VM_POWERED_OFF || state == QOR_VM_POWERING_ON) && !config->FindVmWithId(vm->GetId())) {
            config->AddNewObject(Brakvel::RefToThis(vm));
         }
      }
   }

   // 3. to 5. The engine call, with every allocation saved around it.
   QORSnapshotAllocs save(this);
   // Must run before the engine call, which may overwrite the nodes' allocations. The restoring
   // walk further down is its counterpart and relies on these entries.
   QORForAllNodesDo(_qorRootGroup, save);
   QOR_LOG(qorLogVar, QorLevel::verbose, "Calling ProposeActions()");
   QorRecList recs;
   QorFaults faults;
   QorStatus status = QOR_OK;
   QorRebalanceModule* module = dynamic_cast<QorRebalanceModule*>(_qorModule.GetPtr());
   // A Brakvel::Exception fails the proposal but does not end the pass: the timing and the
   // restoring walk after the catch still have to run.
   try {
      if (_storageSimulation) {
         status = ProposeStorageActions(config, recs, faults);
      } else if (module == nullptr) {
         throw Brakvel::Exception("no rebalance module registered");
      } else {
         HaCapacity capacity;
         capacity._minPowerCap._isRequireMinCapForVmPowerOn = _requireMinCapOnStrictHA;
         module->AddDefaultUCRule(config, capacity._spareVms);
         // Built after AddDefaultUCRule has been handed the spare VMs, and declared after capacity
         // so that it is destroyed first. It stays alive across both proposal calls and the
         // refresh of the allocation tree, and is gone before the catch block runs if one of them
         // throws.
         SpareVmManager scope(capacity, config, module, recs, faults);
         status = module->ProposeResActions(true, config, _domainStats.GetPtr(), recs, faults);
         if (!allocOnly) {
            QorRecList recs2;
            QorFaults faults2;
            QorStatus status2 = module->ProposeNonResActions(true, config, _domainStats.GetPtr(), recs2, faults2);
            // Splicing moves the list nodes without copying and appends them, so the resource
            // recommendations keep their place in front and are executed first.
            recs.splice(recs.end(), recs2);
            faults.Append(faults2);
            // The earlier failure wins: a failed resource call is not hidden by a successful
            // second one, while a failure of the second shows when the first was fine.
            if (status == QOR_OK) {
               status = status2;
            }
         }
         RefreshAllocTree();
      }
   } catch (const Brakvel::Exception& e) {
      QOR_LOG(qorLogVar, QorLevel::warning, "ProposeActions threw exception: %1", e.what());
      status = QOR_FAILURE;
   }

   // 6. and 7.
   if (status != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "propose actions failed with status %1\n", static_cast<int>(status));
      faults.Print(ZYNLOG_LEVEL_ERROR, config);
   } else if (!faults.IsEmpty()) {
      QOR_LOG(qorLogVar, QorLevel::info, "Advisory faults from ProposeActions:");
      faults.Print(ZYNLOG_LEVEL_INFO, config);
   }
   // Taken before the restoring walk and the execution, which therefore do not count as proposal
   // time.
   const QorTime took = static_cast<QorTime>(Brakvel::System::GetMonotonicTime() - start);
   TrackProposalTimes(took);
   QOR_LOG(qorLogVar, QorLevel::info, "got %1 action proposals in %2 seconds (ProposeActions)",
           static_cast<uint64_t>(recs.size()), static_cast<double>(took) / 1e6);

   // 8. Only executed actions change the simulated world.
   QORRestoreAllocsFromSnapshot restore(this);
   // Has to come before the recommendations are executed. Run afterwards, it would wipe out any
   // allocation that an executed action had set.
   QORForAllNodesDo(_qorRootGroup, restore);

   // 9. and 10. The migrations, and the cap on their time.
   const int64_t execStart = Brakvel::System::GetMonotonicTime();
   QorActionList migrations;
   FindActions(recs, ZABRIX_ACTION, migrations);
   if (!migrations.empty()) {
      QOR_LOG(qorLogVar, QorLevel::info, "Zabrix actions recommended in pass %1", _passNum);
   }
   // A negative cap switches this off and leaves _zabrixTimeLimit as it was. The test for an empty
   // list also guards the division by count.
   if (_capZabrixTime >= 0 && !migrations.empty()) {
      const int64_t count = static_cast<int64_t>(migrations.size());
      // The budget, cap times poll interval, is split evenly: cap 2, interval 300 and 4 migrations
      // give 150 each. With 1000 migrations the integer division gives 0, which is raised to 1
      // below. The 64-bit product cannot overflow for int-sized factors.
      int64_t limit = static_cast<int64_t>(_capZabrixTime) * static_cast<int64_t>(_pollIntervalSec) / count;
      if (limit < 1) {
         limit = 1;
      }
      _zabrixTimeLimit = QorSaturate<int>(limit);
      QOR_LOG(qorLogVar, QorLevel::verbose, "Truncating zabrix zabrixTimeLimit = %1 count = %2", _zabrixTimeLimit,
              count);
   }

   // 11. and 12.
   for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Accepting recommendation: %1, %2 stars",
              ReasonCodeToIdentifier(rec->_reason), rec->_rating);
      // The whole list is passed along while this loop walks it, so the callee must not erase the
      // current entry, which would invalidate the iterator.
      ExecuteRecommendation(rec, false, recs);
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "implementing proposals took %1 seconds",
           static_cast<double>(Brakvel::System::GetMonotonicTime() - execStart) / 1e6);
   std::fflush(stdout);

   // 13.
   if (!_storageSimulation && module != nullptr) {
      // Sums over the passes, which PollUntil divides by the number of proposals. A storage
      // simulation skips them, as its run returns before those averages are printed.
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         _totalLoad[r] += module->_clusterLoad[r];
         _totalFairness[r] += module->_clusterImbalance[r];
      }
      ShowFairness(module->_cachedHostFairness, module->_cachedVmFairness);
      ShowHostState();
      QOR_LOG(qorLogVar, QorLevel::verbose, "\n Current Imbalance %1, Target Imbalance %2 ",
              module->_currentImbalanceSD, module->_targetImbalanceSD);
   }
}

// ---------------------------------------------------------------- reporting

void QorZYNDummyImpl::ShowHostState()
{
   for (const Brakvel::Ref<QorDirectHost>& host : _hostSet) {
      QOR_LOG(qorLogVar, QorLevel::info, "host %1  state:%2  vms:%3", host->_hostname,
              QorHostStateStr(host->GetHostState()), static_cast<uint64_t>(host->GetNumResidentVms()));
      host->ShowGroupAllocs();
   }
}

void QorZYNDummyImpl::ShowFairness(std::map<QorId, QorHostFairness> hfair, std::map<QorId, QorVmFairness> vfair)
{
   for (const auto& entry : hfair) {
      // A host in the fairness map may no longer be in the host set. Its numeric id is then
      // printed in place of the name.
      Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, entry.first);
      QOR_LOG(qorLogVar, QorLevel::info, "host %1 cpuFairness: %2  memFairness: %3",
              host ? host->_hostname : std::to_string(entry.first), entry.second._normEntitled[QOR_RESOURCE_CPU],
              entry.second._normEntitled[QOR_RESOURCE_MEM]);
   }
   // The tree's nodes by id, the first in pre-order winning as in a search
   // of the tree: one walk instead of one per VM.
   std::unordered_map<QorId, QorNode*> byId;
   std::vector<QorNode*> pending;
   if (_qorRootGroup != nullptr) {
      pending.push_back(_qorRootGroup);
   }
   while (!pending.empty()) {
      QorNode* node = pending.back();
      pending.pop_back();
      // emplace does not replace an existing key, which is what makes the first node visited win
      // for a duplicate id.
      byId.emplace(node->GetId(), node);
      if (node->IsGroup()) {
         const QorIdSet<QorNode>& children = static_cast<QorGroup*>(node)->_children;
         // Pushed in reverse because the stack hands back the last one first: children A, B go in
         // as B, A, and A with its whole subtree is visited before B.
         for (auto child = children.rbegin(); child != children.rend(); ++child) {
            pending.push_back(child->GetPtr());
         }
      }
   }
   for (const auto& entry : vfair) {
      const auto found = byId.find(entry.first);
      QorNode* node = found != byId.end() ? found->second : nullptr;
      // An id from the map may have left the tree or belong to a node that is no VM. The check is
      // also what makes the static_cast below valid.
      if (node == nullptr || !node->IsVm()) {
         continue;
      }
      QorVm* vm = static_cast<QorVm*>(node);
      if (vm->GetVmState() != QOR_VM_POWERED_ON) {
         continue;
      }
      const QorVmFairness& f = entry.second;
      QOR_LOG(qorLogVar, QorLevel::verbose, "vmfair %1 cpuStatic: %2  cpuDynamic: %3  cpuDynRatio: %4",
              vm->GetName(), f._static[QOR_RESOURCE_CPU], f._dynamic[QOR_RESOURCE_CPU],
              f.GetDynamicUtilRatio(QOR_RESOURCE_CPU));
      QOR_LOG(qorLogVar, QorLevel::verbose, "vmfair %1 memStatic: %2  memDynamic: %3  memDynRatio: %4",
              vm->GetName(), f._static[QOR_RESOURCE_MEM], f._dynamic[QOR_RESOURCE_MEM],
              f.GetDynamicUtilRatio(QOR_RESOURCE_MEM));
   }
}

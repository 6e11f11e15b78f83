// The greedy and automatic diagnosis: per resource, grow the VM, raise its
// limit, raise limits and shares up the pool tree, make room by lowering the
// siblings' reservations, raise reservations and, once nothing else helps,
// add cluster capacity. Each change is applied to the algorithm object's
// working copies (or, where the change is a pool's or sibling's reservation,
// to the model), the entitlements recomputed, and the change recorded as a
// recommendation of the algorithm object.

#include "wyx/algo/tools/qorExamineDiagnose.h"
#include "wyx/algo/tools/qorExamineCheck.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <set>

using Brakvel::Ref;

namespace {

// The VM's demand of the resource as the distress figures read it.
int DemandOf(const QorRebalVm& vm, QorResource rsc)
{
   if (rsc == QOR_RESOURCE_CPU) {
      return vm._activeMhz;
   }
   return QorSaturate<int>(static_cast<int64_t>(GetOverheadLimit(vm)) + vm._demandMB);
}

bool Has(const QorDisallowedSet& disallowed, QorActionType type)
{
   return disallowed.count(type) != 0;
}

// A spare VM of the model, whose reservations the engine sets after the
// largest VM's: no setting of it is a change a user makes.
bool IsSpareModelVm(const QorNode& node)
{
   return node.GetObjectType() == QOR_OBJECT_TYPE_VM && static_cast<const QorVm&>(node).GetVmState() == QOR_VM_SPARE;
}

// A setting as the change lines show it: a limit of 100000000 (or -1) is
// no limit.
std::string SettingText(QorActionType type, int64_t value)
{
   return type == DIAG_INC_LIMIT && (value == 100000000 || value < 0) ? "unlimited" : std::to_string(value);
}

} // namespace

void QorDiagnoseModule::KeepUserSettings(const QorDomainConfig& config)
{
   _userSettings.clear();
   _userSharesAndSize.clear();
   _userSettingsKept = true;
   auto keep = [this](const QorNode& node) {
      const QorVm* vm = node.GetObjectType() == QOR_OBJECT_TYPE_VM ? static_cast<const QorVm*>(&node) : nullptr;
      for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         const QorResourceAllocInfo& alloc = node._qorAlloc._resAlloc[rsc];
         // A VM's memory limit at its size may be the user's own or one
         // that resources.txt leaves unlimited (the model keeps that at the
         // size): it is taken as written, a limit.
         const int64_t limit = alloc.GetLimitOrUnlimited();
         _userSettings[{node.GetId(), rsc}] = {alloc.GetReservationOr0(), limit};
         const int64_t size = vm == nullptr ? 0 : rsc == QOR_RESOURCE_CPU ? vm->_numVcpus : vm->_memMB;
         _userSharesAndSize[{node.GetId(), rsc}] = {GetNodeShares(node, rsc), size};
      }
   };
   for (const auto& vm : config._vms) {
      keep(*vm);
   }
   for (const auto& pool : config._groups) {
      keep(*pool);
   }
}

int64_t QorDiagnoseModule::UserReservation(QorId node, QorResource rsc, int64_t otherwise) const
{
   const auto user = _userSettings.find({node, rsc});
   return user != _userSettings.end() ? user->second.first : otherwise;
}

void QorDiagnoseModule::TellChange(QorActionType type, QorResource rsc, const QorNode* target, int delta,
                                   int64_t from, int64_t to)
{
   ToldChange change{type, rsc, QOR_INVALID_ID, "cluster", delta, from, to};
   if (target != nullptr) {
      change.target = target->GetId();
      change.name = (target->GetObjectType() == QOR_OBJECT_TYPE_GROUP ? "pool " : "VM ") + target->GetName();
   }
   const bool reservation = type == DIAG_INC_RESERVATION || type == DIAG_DEC_OTHERS_RESERVATION;
   const bool told =
      std::any_of(_told.begin(), _told.end(), [&change](const ToldChange& c) { return c.SameSetting(change); });
   const auto user = _userSettings.find({change.target, rsc});
   if (target != nullptr && type == DIAG_INC_LIMIT && user != _userSettings.end() &&
       user->second.second >= QOR_UNLIMITED) {
      // The user left the limit unlimited: the VM's size (which the model
      // keeps its memory limit at) or nothing holds it, and no raise of it
      // is a change to make.
      return;
   }
   if (target != nullptr && !told && user != _userSettings.end() && (reservation || type == DIAG_INC_LIMIT)) {
      // The engine may have repaired the setting (a pool holding less than
      // its children reserve): the user changes the setting as made.
      change.from = reservation ? user->second.first : user->second.second;
      change.delta = type == DIAG_DEC_OTHERS_RESERVATION ? change.from - to : to - change.from;
      if (type == DIAG_INC_LIMIT && change.delta <= 0) {
         // A limit the engine repaired below the user's: the user's
         // setting gives what the raise would; no change to make.
         return;
      }
   }
   _told.push_back(change);
   if (!_deferChanges) {
      PrintChange(change);
   }
}

void QorDiagnoseModule::PrintChange(const ToldChange& change)
{
   const QorActionType type = change.type;
   const QorResource rsc = change.rsc;
   const char* what = QorDiagSettingWord(type);
   const char* unit = rsc == QOR_RESOURCE_CPU ? " MHz" : " MB";
   if (type == DIAG_INC_SHARES) {
      unit = "";
   } else if (type == DIAG_INC_SIZE && rsc == QOR_RESOURCE_CPU) {
      unit = change.delta == 1 ? " vCPU" : " vCPUs";
   }
   // A lowered reservation counts its delta down; a lowered share counts
   // it below 0.
   const bool decrease = type == DIAG_DEC_OTHERS_RESERVATION || change.delta < 0;
   DiagnoseMsg(QorLevel::info, "%s %s %s %s by %lld%s, from %s to %s", decrease ? "Decrease" : "Increase",
               change.name.c_str(), QorResourceStr(rsc), what, static_cast<long long>(std::llabs(change.delta)), unit,
               SettingText(type, change.from).c_str(), SettingText(type, change.to).c_str());
}

void QorDiagnoseModule::TellAnswer(const std::string& vm, QorResource rsc, bool reached, int got, int required,
                                   const std::string& how, const std::string& tail)
{
   DiagnoseMsg(QorLevel::info, "Answer: VM %s %s %d %s of %s (%d asked) %s%s", vm.c_str(),
               reached ? "is entitled to" : "reaches only", got, QorDiagnoseUnit(rsc), QorResourceStr(rsc), required,
               how.c_str(), tail.c_str());
}

std::string QorDiagnoseModule::WithChanges(size_t count, QorResource rsc)
{
   if (count == 0) {
      return std::string("without a ") + QorResourceStr(rsc) + " change";
   }
   return "with the " + std::to_string(count) + " " + QorResourceStr(rsc) + " change" + (count == 1 ? "" : "s") +
          " above";
}

void QorDiagnoseModule::MergeChange(std::vector<ToldChange>& changes, const ToldChange& change)
{
   const auto same =
      std::find_if(changes.begin(), changes.end(), [&change](const ToldChange& c) { return c.SameSetting(change); });
   if (same == changes.end()) {
      if (change.from != change.to) {
         changes.push_back(change);
      }
      return;
   }
   same->to = change.to;
   same->delta = change.type == DIAG_DEC_OTHERS_RESERVATION ? same->from - same->to : same->to - same->from;
   if (same->from == same->to) {
      // Changed back to where it was: no change to tell.
      changes.erase(same);
   }
}

bool QorDiagnoseModule::SpareReservations(const QorRebalanceAlgorithm& algo, int min[QOR_RESOURCE_NUM]) const
{
   const QorDomainConfig* config = algo._config;
   if (config == nullptr || config->_spareVms.empty()) {
      return false;
   }
   // The spare VMs are sized again at every engine call from the VMs as
   // they then are: the diagnosed VM with its new reservation (its new size
   // is in the model already).
   QorSpareSizer(algo, _module.GetResources()).Min(min);
   return true;
}

void QorDiagnoseModule::SetSpareReservations(QorRebalanceAlgorithm& algo, QorResource rsc, int min)
{
   for (const auto& spare : algo._config->_spareVms) {
      // A spare VM's limit is its reservation.
      for (QorNode* node : {static_cast<QorNode*>(spare.GetPtr()),
                            static_cast<QorNode*>(algo.FindRebalVm(spare->GetId()))}) {
         if (node != nullptr) {
            node->_qorAlloc._resAlloc[rsc]._reservation = min;
            node->_qorAlloc._resAlloc[rsc]._limit = min;
         }
      }
   }
}

Ref<QorRecommendation> AddDiagnoseRec(QorRebalanceAlgorithm& algo, const Ref<QorActionBase>& action)
{
   Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(1, increaseAllocation);
   rec->_warning = QOR_WARNING_INVALID;
   rec->_state = QOR_ACTION_NEW;
   rec->_timeout = static_cast<QorTime>(-1);
   rec->InsertAction(rec->_action.end(), action);
   QorDomainConfig* config = algo._module != nullptr ? algo._module->GetDomainConfig() : nullptr;
   rec->ConvertIdsToMoRefs(config != nullptr ? config : algo._config);
   algo._recList.push_back(rec);
   return rec;
}

// ---------------------------------------------------------------- distress

float QorDiagnoseModule::GetVmDistress(const QorRebalVm& vm, QorResource rsc)
{
   const int demand = DemandOf(vm, rsc);
   if (demand <= 0) {
      // No demand, no shortfall (and no division by zero).
      return 0.0f;
   }
   const int ent = vm.GetEntitledResource(dynamicEntType[rsc]);
   return static_cast<float>(demand - ent) / static_cast<float>(demand) * 100.0f;
}

float QorDiagnoseModule::GetTargetVmDistress(QorRebalanceAlgorithm&, const QorRebalVm& vm, QorResource rsc) const
{
   return GetVmDistress(vm, rsc);
}

// The VMs whose distress the figures of "the others" take: every VM but the
// target and the spare VMs, which the engine sizes to keep room for
// failover and which demand nothing of their own.
static bool IsOtherVm(const QorRebalVm& other, const QorRebalVm& vm)
{
   return other.GetId() != vm.GetId() && !other.IsSpare();
}

float QorDiagnoseModule::GetMaxVmDistress(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc) const
{
   float max = 0.0f;
   for (const auto& entry : algo._rebalVms) {
      if (IsOtherVm(*entry.second, vm)) {
         max = std::max(max, GetVmDistress(*entry.second, rsc));
      }
   }
   return max;
}

float QorDiagnoseModule::GetVarOfDistress(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc) const
{
   size_t others = 0;
   float sum = 0.0f;
   for (const auto& entry : algo._rebalVms) {
      if (IsOtherVm(*entry.second, vm)) {
         ++others;
         const float d = GetVmDistress(*entry.second, rsc);
         if (d > 0.0f) {
            sum += d;
         }
      }
   }
   if (others < 2) {
      return 0.0f;
   }
   const float mean = sum / static_cast<float>(others);
   float squares = 0.0f;
   for (const auto& entry : algo._rebalVms) {
      if (IsOtherVm(*entry.second, vm)) {
         const float d = GetVmDistress(*entry.second, rsc) - mean;
         squares += d * d;
      }
   }
   return squares / static_cast<float>(others - 1);
}

void QorDiagnoseModule::PrintSummaryResourceInfo(QorRebalanceAlgorithm& algo, const QorRebalVm* target,
                                                 QorResource rsc) const
{
   if (rsc != QOR_RESOURCE_CPU && rsc != QOR_RESOURCE_MEM) {
      return;
   }
   if (!QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::info)) {
      return;
   }
   const bool cpu = rsc == QOR_RESOURCE_CPU;
   DiagnoseMsg(QorLevel::info, "%s",
               cpu ? "\tCpuSz\tCpuR\tCpuL\t\tCpuS\tCpuSP\tCpuD\tCpuU\tCpuDEnt\tCpuDist\tId\tHost"
                   : "\tMemSz\tMemR\tMemL\tMemS\tMemSP\tMemOvdL\tMemD\tMemU\tMemDEnt\tMemDist\tId\tHost");
   const int maxMhz = algo._wyxClusterData._maxMhz;
   for (const auto& entry : algo._rebalVms) {
      const QorRebalVm& vm = *entry.second;
      const QorResourceAllocInfo& alloc = vm._qorAlloc._resAlloc[rsc];
      const QorRebalGroup* parent = FindRebalGroup(algo, vm.GetParentId());
      // A VM outside the working tree is alone in its share of nothing.
      const double fraction = parent != nullptr ? GetSharesPercent(*parent, vm, rsc) : 1.0;
      // Ids as the dump holds them: the spare VMs' ids set bit 31.
      const unsigned long id = vm.GetId();
      const unsigned long host = vm.GetHostId();
      if (cpu) {
         DiagnoseMsg(QorLevel::info, "\t%d\t%d\t%d\t%d\t%0.2f\t%d\t%d\t%d\t%0.2f\t%lu\t%lu",
                     GetImplicitLimit(vm, rsc, maxMhz), alloc.GetReservationOr0(), alloc.GetLimitOrUnlimited(),
                     GetNodeShares(vm, rsc), fraction,
                     QorSaturate<int>(static_cast<int64_t>(vm._activeMhz) + vm._maxLimitedMhz),
                     vm.GetConsumedResource(rsc), vm.GetEntitledResource(QorEntitled::CPU_MHZ),
                     static_cast<double>(GetVmDistress(vm, rsc)), id, host);
      } else {
         DiagnoseMsg(QorLevel::info, "\t%d\t%d\t%d\t%d\t%0.2f\t%d\t%d\t%d\t%d\t%.2f\t%lu\t%lu",
                     GetImplicitLimit(vm, rsc, maxMhz), alloc.GetReservationOr0(), alloc.GetLimitOrUnlimited(),
                     GetNodeShares(vm, rsc), fraction, GetOverheadLimit(vm), vm._demandMB,
                     vm.GetConsumedResource(rsc), vm.GetEntitledResource(QorEntitled::MEM_MB),
                     static_cast<double>(GetVmDistress(vm, rsc)), id, host);
      }
   }
   if (target != nullptr) {
      DiagnoseMsg(QorLevel::info, "%s: Target VM distress: %0.2f, Max distress: %0.2f, Variance of distress: %0.2f",
                  cpu ? "CPU" : "MEM", static_cast<double>(GetTargetVmDistress(algo, *target, rsc)),
                  static_cast<double>(GetMaxVmDistress(algo, *target, rsc)),
                  static_cast<double>(GetVarOfDistress(algo, *target, rsc)));
   }
}

// ------------------------------------------------------ snapshot and choice

Ref<QorRebalanceAlgorithm> QorDiagnoseModule::CheckAndCreateSnapshot(QorDomainConfig* config, QorDomainStats* stats)
{
   QorFaults faults;
   const QorStatus status = _module.CheckDomain(config, stats, faults, true, true, true);
   if (status != QOR_OK) {
      // An empty configuration has nothing to diagnose either.
      DiagnoseMsg(QorLevel::error, "QorDiagnoseModule::CheckAndCreateSnapshot: CheckDomain failed");
      faults.Print(ZYNLOG_LEVEL_ERROR, config);
      return Ref<QorRebalanceAlgorithm>();
   }
   return _module.GetAlgorithm(config, stats, true, false);
}

int QorDiagnoseModule::GetTopNDistressed(QorRebalanceAlgorithm& algo, int n,
                                         std::list<Ref<QorVMHealthStat>>& out)
{
   std::vector<Ref<QorVMHealthStat>> records;
   for (const auto& entry : algo._rebalVms) {
      const QorRebalVm& vm = *entry.second;
      const int cpuDemand = vm._activeMhz;
      const int cpuEnt = vm.GetEntitledResource(QorEntitled::CPU_MHZ);
      const int memDemand = vm._demandMB;
      const int memEnt = vm.GetEntitledResource(QorEntitled::MEM_MB);
      const float cpuRatio =
         cpuDemand > 0 ? static_cast<float>(cpuDemand - cpuEnt) / static_cast<float>(cpuDemand) : 0.0f;
      const float memRatio =
         memDemand > 0 ? static_cast<float>(memDemand - memEnt) / static_cast<float>(memDemand) : 0.0f;
      if (cpuRatio <= 0.0f && memRatio <= 0.0f) {
         continue;
      }
      Ref<QorVMHealthStat> stat = Brakvel::MakeRef<QorVMHealthStat>();
      stat->vm = vm._snapshotVm.GetPtr();
      stat->cpuDemand = cpuDemand;
      stat->cpuEnt = cpuEnt;
      stat->memDemand = memDemand;
      stat->memEnt = memEnt;
      if (cpuRatio >= memRatio) {
         stat->distressedRes = QOR_RESOURCE_CPU;
         stat->distressedPct = cpuRatio;
      } else {
         stat->distressedRes = QOR_RESOURCE_MEM;
         stat->distressedPct = memRatio;
      }
      records.push_back(stat);
   }
   std::stable_sort(records.begin(), records.end(), QorVMHealthStatComp());
   int appended = 0;
   for (const Ref<QorVMHealthStat>& stat : records) {
      if (appended >= n) {
         break;
      }
      out.push_back(stat);
      ++appended;
   }
   return appended;
}

QorStatus QorDiagnoseModule::DiagnoseVmAuto(Ref<QorDomainConfig>& config, Ref<QorDomainStats>& stats,
                                            const QorDisallowedSet& disallowed, QorRecList& recs,
                                            QorFaults& faults, int& vmId)
{
   DiagnoseMsg(QorLevel::info, "DiagnoseVmAuto");
   Ref<QorRebalanceAlgorithm> algo = CheckAndCreateSnapshot(config.GetPtr(), stats.GetPtr());
   if (!algo) {
      return QOR_FAILURE_INVALID_STATE;
   }
   std::list<Ref<QorVMHealthStat>> top;
   if (GetTopNDistressed(*algo, static_cast<int>(algo->_rebalVms.size()), top) == 0) {
      DiagnoseMsg(QorLevel::info, "DiagnoseVmAuto: All VMs : entitled > demand");
      return QOR_OK;
   }
   // The most distressed VM that can be diagnosed: one still powering on
   // (or migrating) has no settings to change yet.
   while (!top.empty() && top.front()->vm->GetVmState() != QOR_VM_POWERED_ON) {
      DiagnoseMsg(QorLevel::info, "DiagnoseVmAuto: VM %s is in %s state, not diagnosed",
                  top.front()->vm->GetName().c_str(), QorVmStateStr(top.front()->vm->GetVmState()));
      top.pop_front();
   }
   if (top.empty()) {
      DiagnoseMsg(QorLevel::error, "DiagnoseVmAuto: no distressed VM is powered on");
      return QOR_FAILURE_INVALID_STATE;
   }
   const QorVMHealthStat& stat = *top.front();
   const bool cpu = stat.distressedRes == QOR_RESOURCE_CPU;
   const int current = cpu ? stat.cpuEnt : stat.memEnt;
   const int target = cpu ? stat.cpuDemand : stat.memDemand;
   DiagnoseMsg(QorLevel::info, "DiagnoseVmAuto: Adjusting VM: %s resource : %s, current: %d target %d",
               stat.vm->GetName().c_str(), QorResourceStr(stat.distressedRes), current, target);
   int requested[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   requested[stat.distressedRes] = target;
   QorVm* vm = stat.vm;
   // The health record's algorithm object goes before the diagnosis builds
   // its own; the model VM lives in the configuration.
   top.clear();
   algo = Ref<QorRebalanceAlgorithm>();
   const QorStatus status = DiagnoseVm(config, stats, vm, requested, disallowed, recs, faults);
   vmId = static_cast<int>(vm->GetId());
   return status;
}

// ------------------------------------------------------------ the greedy run

void QorDiagnoseModule::SetupTargetKinds(QorRebalVm& vm, const int requested[QOR_RESOURCE_NUM], bool log)
{
   if (!_module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT)) {
      if (log) {
         DiagnoseMsg(QorLevel::info, "QorDiagnoseModule::DiagnoseVm: VM %s static entitlement", vm.GetName().c_str());
      }
      SelectTargetEntType(false);
      return;
   }
   if (log) {
      DiagnoseMsg(QorLevel::info, "QorDiagnoseModule::DiagnoseVm: VM %s dynamic entitlement", vm.GetName().c_str());
   }
   SelectTargetEntType(true);
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      const int demand = rsc == QOR_RESOURCE_CPU ? vm._activeMhz : vm._demandMB;
      if (demand >= requested[rsc]) {
         continue;
      }
      if (log) {
         DiagnoseMsg(QorLevel::info, "QorDiagnoseModule::DiagnoseVm: VM %s rsc %s curDemand %d < targetEnt %d",
                     vm.GetName().c_str(), QorResourceStr(rsc), demand, requested[rsc]);
      }
      if (rsc == QOR_RESOURCE_CPU) {
         vm._activeMhz = requested[rsc];
      } else {
         vm._nzActiveMB = requested[rsc];
         vm._demandMB = requested[rsc];
      }
   }
}

QorStatus QorDiagnoseModule::StartDiagnosis(const char* prefix, Ref<QorDomainConfig>& config,
                                            Ref<QorDomainStats>& stats, QorVm* model, QorFaults& faults,
                                            Ref<QorRebalanceAlgorithm>& algo, QorRebalVm*& vm)
{
   if (_module.CheckDomain(config.GetPtr(), stats.GetPtr(), faults, true, true, true) != QOR_OK) {
      DiagnoseMsg(QorLevel::error, "%sCheckDomain failed", prefix);
      return QOR_FAILURE_INVALID_STATE;
   }
   if (model->GetVmState() != QOR_VM_POWERED_ON) {
      DiagnoseMsg(QorLevel::error, "%sVM %s is in %s state, expecting poweredOn state", prefix,
                  model->GetName().c_str(), QorVmStateStr(model->GetVmState()));
      return QOR_FAILURE_INVALID_STATE;
   }
   algo = _module.GetAlgorithm(config.GetPtr(), stats.GetPtr(), false, false);
   vm = algo->FindRebalVm(model->GetId());
   if (vm == nullptr) {
      DiagnoseMsg(QorLevel::error, "%sVM (#%lu, %s) not found in snapshot", prefix, model->GetId(),
                  model->GetName().c_str());
      return QOR_FAILURE_INVALID_VM_ID;
   }
   return QOR_OK;
}

QorStatus QorDiagnoseModule::DiagnoseVm(Ref<QorDomainConfig>& config, Ref<QorDomainStats>& stats, QorVm* model,
                                        const int requested[QOR_RESOURCE_NUM], const QorDisallowedSet& disallowed,
                                        QorRecList& recs, QorFaults& faults)
{
   static const char* const kPrefix = "QorDiagnoseModule::DiagnoseVm: ";
   if (!_userSettingsKept) {
      KeepUserSettings(*config);
   }
   Ref<QorRebalanceAlgorithm> algoRef;
   QorRebalVm* vm = nullptr;
   const QorStatus status = StartDiagnosis(kPrefix, config, stats, model, faults, algoRef, vm);
   if (status != QOR_OK) {
      return status;
   }
   QorRebalanceAlgorithm& algo = *algoRef;
   SetupTargetKinds(*vm, requested, true);
   std::fill(_capacityAdded, _capacityAdded + QOR_RESOURCE_HOST_NUM, 0);
   for (std::string& bound : _sizeBound) {
      bound.clear();
   }
   _told.clear();
   _refusedRaises.clear();
   // The greedy's changes wait for the check; the fair diagnosis tells its
   // steps' changes as they are made.
   struct Defer {
      bool& flag;
      ~Defer() { flag = false; }
   } defer{_deferChanges};
   _deferChanges = _check != nullptr;
   _asked[QOR_RESOURCE_CPU] = requested[QOR_RESOURCE_CPU];
   _asked[QOR_RESOURCE_MEM] = requested[QOR_RESOURCE_MEM];

   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      const int required = requested[rsc];
      const QorDisallowedSet forbidden = disallowed;
      int current = INT_MAX;
      if (HasAlready(algo, *vm, rsc, required, _told, current)) {
         PrintSummaryResourceInfo(algo, vm, rsc);
         if (required > 0 || _given[rsc]) {
            TellAnswer(vm->GetName(), rsc, true, current, required, "without a change");
         }
         continue;
      }
      DiagnoseMsg(QorLevel::verbose, "%sAdjusting: VM %s rsc %s curEnt %d, targetEnt %d", kPrefix,
                  vm->GetName().c_str(), QorResourceStr(rsc), current, required);
      PrintSummaryResourceInfo(algo, vm, rsc);
      size_t recCount = algo._recList.size();
      const size_t firstRec = recCount;
      const size_t firstTold = _told.size();
      if (!CheckVmSize(*vm, algo, rsc, required, *model, algo._faults, forbidden)) {
         DiagnoseMsg(QorLevel::info, "%sVM %s: unable to continue without increasing size", kPrefix,
                     vm->GetName().c_str());
         if (_check != nullptr) {
            // The most the other allowed changes give under its size.
            CheckAnswer(*vm, rsc, required, current, firstTold, forbidden, "size");
         } else {
            TellUnchangeable(*vm, rsc, required, current, "size", forbidden);
         }
         continue;
      }
      if (!CheckVmLimit(*vm, algo, rsc, required, *model, algo._faults, forbidden)) {
         DiagnoseMsg(QorLevel::info, "%sVM %s: unable to continue without increasing limit", kPrefix,
                     vm->GetName().c_str());
         _told.resize(firstTold);
         if (_check != nullptr) {
            // The most the other allowed changes give under its limit.
            CheckAnswer(*vm, rsc, required, current, firstTold, forbidden, "limit");
         } else {
            TellUnchangeable(*vm, rsc, required, current, "limit", forbidden);
         }
         continue;
      }
      bool capacityAdded = false;
      for (int pass = 1;; ++pass) {
         PrintSummaryResourceInfo(algo, vm, rsc);
         bool reached = false;
         if (CheckLimits(*vm, algo, rsc, required, *model, algo._faults, forbidden) &&
             CheckAndSetEnt(algo, *vm, rsc, required, current)) {
            reached = true;
         } else if (CheckShares(*vm, algo, rsc, required, current, *model, algo._faults, forbidden) &&
                    CheckAndSetEnt(algo, *vm, rsc, required, current)) {
            reached = true;
         } else if (CheckAvailRes(*vm, algo, rsc, required, *model, algo._faults, forbidden)) {
            if (CheckAndSetEnt(algo, *vm, rsc, required, current)) {
               reached = true;
            } else {
               PrintSummaryResourceInfo(algo, vm, rsc);
               reached = CheckReservation(*vm, algo, rsc, required, *model, algo._faults, forbidden) &&
                         CheckAndSetEnt(algo, *vm, rsc, required, current);
            }
         }
         if (reached) {
            break;
         }
         bool changed = algo._recList.size() != recCount;
         if (!changed && current < required && !capacityAdded) {
            // Capacity may be forbidden like any other change.
            if (IsActionTypeAllowed(DIAG_INC_CLUSTER_CAPACITY, forbidden, *model, algo._faults)) {
               IncreaseClusterCapacity(algo, *vm, rsc, required - current);
               algo.EntitlementSetup(false);
               changed = true;
            }
            capacityAdded = true;
         }
         recCount = algo._recList.size();
         if (!changed) {
            break;
         }
         if (pass >= kQorMaxGreedyPasses) {
            // Steps that change the model (parent and sibling reservations)
            // may add actions every pass without moving the entitlement.
            DiagnoseMsg(QorLevel::error, "%sVM %s rsc %s: no convergence after %d passes", kPrefix,
                        vm->GetName().c_str(), QorResourceStr(rsc), pass);
            break;
         }
      }
      CheckAndSetEnt(algo, *vm, rsc, required, current);
      PrintSummaryResourceInfo(algo, vm, rsc);
      if (_check != nullptr) {
         CheckAnswer(*vm, rsc, required, current, firstTold, forbidden);
         continue;
      }
      const size_t changes = algo._recList.size() - firstRec;
      TellAnswer(vm->GetName(), rsc, current >= required, current, required, WithChanges(changes, rsc));
   }

   _module.SaveFairnessValues(config.GetPtr(), &algo);
   recs = algo._recList;
   faults.Append(algo._faults);
   return QOR_OK;
}

// ------------------------------------------------------ the checked answer

QorExamineOutcome QorDiagnoseModule::CheckChanges(const std::vector<ToldChange>& changes, QorId vm) const
{
   std::vector<QorExamineChange> made;
   for (const ToldChange& change : changes) {
      const bool capacity = change.type == DIAG_INC_CLUSTER_CAPACITY;
      made.push_back({change.type, change.rsc, change.target, capacity ? change.delta : change.to});
   }
   return _check->Run(made, vm, _asked);
}

std::string QorDiagnoseModule::LackingText(const QorExamineOutcome& outcome) const
{
   std::string text;
   auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
   for (const auto& entry : outcome.hostLacks) {
      for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         if (entry.second[rsc] > 0) {
            add("host " + _check->HostName(entry.first) + " lacks " + std::to_string(entry.second[rsc]) + " " +
                QorDiagnoseUnit(rsc) + " of " + QorResourceStr(rsc) + " capacity");
         }
      }
   }
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      if (outcome.clusterLacks[rsc] > 0) {
         add("the cluster lacks " + std::to_string(outcome.clusterLacks[rsc]) + " " + QorDiagnoseUnit(rsc) + " of " +
             QorResourceStr(rsc) + " capacity for the reservations");
      }
   }
   if (text.empty()) {
      text = outcome.checked ? "the engine would then repair or refuse: " + outcome.Summary() : outcome.problem;
   }
   return text;
}

bool QorDiagnoseModule::CompleteChanges(std::vector<ToldChange>& changes, QorRebalVm& vm, QorResource rsc,
                                        int required, bool capacityAllowed, bool reservationAllowed,
                                        bool capacityHelps, QorExamineOutcome& outcome, bool limitAllowed) const
{
   const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
   const QorId host = vm.GetHostId();
   bool shortfallAdded = false;
   auto addCapacity = [&](QorId target, QorResource r, int64_t amount) {
      for (ToldChange& c : changes) {
         if (c.type == DIAG_INC_CLUSTER_CAPACITY && c.rsc == r && c.target == target) {
            c.delta += amount;
            c.to += amount;
            return;
         }
      }
      const int64_t before = _check->Capacity(target, r);
      changes.push_back({DIAG_INC_CLUSTER_CAPACITY, r, target, "host " + _check->HostName(target), amount, before,
                         before + amount});
   };
   // Each round mends one thing the engine found; a few rounds suffice for
   // the clusters a diagnosis is asked about.
   for (int round = 0; round < 12; ++round) {
      outcome = CheckChanges(changes, vm.GetId());
      const int got = outcome.Entitled(vm.GetId(), rsc, dynamic);
      if (!outcome.checked) {
         return false;
      }
      if (outcome.Clean() && got >= required) {
         return true;
      }
      const bool raisable = std::any_of(outcome.raisedByEngine.begin(), outcome.raisedByEngine.end(),
                                        [&](const QorExamineChange& raise) {
                                           return raise.type == DIAG_INC_LIMIT ? limitAllowed : reservationAllowed;
                                        });
      if (raisable) {
         // Pools that hold less than their children then reserve: the
         // user raises them as the engine would.
         for (const QorExamineChange& raise : outcome.raisedByEngine) {
            if (!(raise.type == DIAG_INC_LIMIT ? limitAllowed : reservationAllowed)) {
               continue;
            }
            ToldChange change{raise.type, raise.rsc, raise.target, "", 0, 0, raise.value};
            auto it = std::find_if(changes.begin(), changes.end(),
                                   [&change](const ToldChange& c) { return c.SameSetting(change); });
            if (it != changes.end()) {
               it->to = raise.value;
               it->delta = it->to - it->from;
               continue;
            }
            const Ref<QorGroup> pool = _module.GetDomainConfig() != nullptr
                                          ? _module.GetDomainConfig()->FindGroupWithId(raise.target)
                                          : Ref<QorGroup>();
            change.name = "pool " + (pool ? pool->GetName() : std::to_string(raise.target));
            change.from = raise.type == DIAG_INC_LIMIT
                             ? (pool ? SettingNow({}, DIAG_INC_LIMIT, raise.rsc, *pool) : QOR_UNLIMITED)
                             : UserReservation(raise.target, raise.rsc, 0);
            change.delta = change.to - change.from;
            changes.push_back(change);
         }
         continue;
      }
      if (capacityAllowed && !outcome.hostLacks.empty()) {
         // The host that lacks least for a VM the engine could not place.
         QorId best = QOR_INVALID_ID;
         QorResource bestRsc = rsc;
         int64_t least = 0;
         for (const auto& entry : outcome.hostLacks) {
            for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
               if (entry.second[r] > 0 && (least == 0 || entry.second[r] < least)) {
                  best = entry.first;
                  bestRsc = r;
                  least = entry.second[r];
               }
            }
         }
         if (least > 0) {
            addCapacity(best, bestRsc, least);
            continue;
         }
      }
      if (capacityAllowed &&
          (outcome.clusterLacks[QOR_RESOURCE_CPU] > 0 || outcome.clusterLacks[QOR_RESOURCE_MEM] > 0)) {
         for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
            if (outcome.clusterLacks[r] > 0) {
               addCapacity(host, r, outcome.clusterLacks[r]);
            }
         }
         continue;
      }
      if (!outcome.Clean() || got < 0) {
         return false;
      }
      // Clean, and short of the requirement.
      const int64_t shortfall = static_cast<int64_t>(required) - got;
      auto own = std::find_if(changes.begin(), changes.end(), [&](const ToldChange& c) {
         return c.type == DIAG_INC_RESERVATION && c.rsc == rsc && c.target == vm.GetId();
      });
      if (reservationAllowed && own != changes.end()) {
         // The engine gives the reserved VM a little less than the
         // greedy's figures (its memory overhead, for one): reserve the rest.
         own->to += shortfall;
         own->delta += shortfall;
         continue;
      }
      if (capacityAllowed && capacityHelps && !shortfallAdded) {
         shortfallAdded = true;
         addCapacity(host, rsc, shortfall);
         continue;
      }
      return false;
   }
   // The last round changed the changes: the outcome is theirs.
   outcome = CheckChanges(changes, vm.GetId());
   return outcome.Clean() && outcome.Entitled(vm.GetId(), rsc, dynamic) >= required;
}

void QorDiagnoseModule::NameCapacity(std::vector<ToldChange>& changes, size_t from, QorRebalVm& vm, QorResource rsc,
                                     int goal) const
{
   const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
   for (size_t i = from; i < changes.size(); ++i) {
      ToldChange& change = changes[i];
      if (change.type != DIAG_INC_CLUSTER_CAPACITY) {
         continue;
      }
      bool anyHost = true;
      const QorId placed = change.target;
      for (const QorId host : _check->Hosts()) {
         if (host == placed) {
            continue;
         }
         change.target = host;
         const QorExamineOutcome tried = CheckChanges(changes, vm.GetId());
         if (!tried.Clean() || tried.Entitled(vm.GetId(), rsc, dynamic) < goal) {
            anyHost = false;
            break;
         }
      }
      change.target = placed;
      if (anyHost) {
         const int64_t cluster = _check->Capacity(QOR_INVALID_ID, change.rsc);
         change.name = "cluster";
         change.from = cluster;
         change.to = cluster + change.delta;
      }
   }
}

std::string QorDiagnoseModule::NeededCapacity(std::vector<ToldChange> changes, QorRebalVm& vm, QorResource rsc,
                                              int required, bool reservationAllowed) const
{
   const size_t before = changes.size();
   QorExamineOutcome outcome;
   if (!CompleteChanges(changes, vm, rsc, required, true, reservationAllowed, false, outcome) || !outcome.Clean()) {
      return std::string();
   }
   NameCapacity(changes, before, vm, rsc, required);
   std::string text;
   for (size_t i = before; i < changes.size(); ++i) {
      const ToldChange& change = changes[i];
      if (change.type == DIAG_INC_CLUSTER_CAPACITY) {
         text += (text.empty() ? "" : " and ") + std::to_string(change.delta) + " " + QorDiagnoseUnit(change.rsc) +
                 " of " + QorResourceStr(change.rsc) + " capacity " +
                 (change.name == "cluster" ? std::string("in the cluster") : "on " + change.name);
      }
   }
   return text;
}

void QorDiagnoseModule::CheckAnswer(QorRebalVm& vm, QorResource rsc, int asked, int current, size_t firstTold,
                                    const QorDisallowedSet& disallowed, const char* heldBy)
{
   const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
   const bool capacityAllowed = !Has(disallowed, DIAG_INC_CLUSTER_CAPACITY);
   const bool reservationAllowed = !Has(disallowed, DIAG_INC_RESERVATION);
   const bool limitAllowed = !Has(disallowed, DIAG_INC_LIMIT);
   const bool bySize = heldBy != nullptr && std::string(heldBy) == "size";
   // A size or limit that may not change, or a size that no host the VM may
   // run on holds more of, holds the VM at most at what it lets it use with
   // the changes made: its limit, its memory, its vCPUs at its host's MHz
   // per CPU (which capacity on that host raises).
   const std::function<int(const std::vector<ToldChange>&)> capOf = [&](const std::vector<ToldChange>& all) {
      return HeldCap(all, vm, rsc, heldBy, !limitAllowed);
   };
   // Where capacity may be added, the vCPUs' MHz may rise with it: the
   // answer goes for what is asked, else for what the size lets the VM use.
   const bool capRises = bySize && rsc == QOR_RESOURCE_CPU && capacityAllowed;
   const int required = capRises ? asked : std::min(asked, capOf(_told));
   const std::vector<ToldChange> settled(_told.begin(), _told.begin() + static_cast<std::ptrdiff_t>(firstTold));

   // The greedy's changes of the resource, one per setting (the first
   // `from`, the last `to`); the capacity it added is left to the check,
   // which adds what the engine shows lacking, where it lacks.
   std::vector<ToldChange> mine;
   bool capacityHelps = false;
   for (size_t i = firstTold; i < _told.size(); ++i) {
      const ToldChange& change = _told[i];
      if (change.type == DIAG_INC_CLUSTER_CAPACITY) {
         capacityHelps = true;
         continue;
      }
      MergeChange(mine, change);
   }
   auto with = [&settled](const std::vector<ToldChange>& changes) {
      std::vector<ToldChange> all = settled;
      all.insert(all.end(), changes.begin(), changes.end());
      return all;
   };
   auto entitled = [&](const QorExamineOutcome& outcome) { return outcome.Entitled(vm.GetId(), rsc, dynamic); };

   std::vector<ToldChange> all = with(mine);
   QorExamineOutcome outcome;
   bool reached = CompleteChanges(all, vm, rsc, required, capacityAllowed, reservationAllowed, capacityHelps, outcome,
                                  limitAllowed);
   std::vector<ToldChange> answer(all.begin() + static_cast<std::ptrdiff_t>(settled.size()), all.end());
   // Reached when the engine gives it and the VM can use it: the engine
   // counts vCPUs at the cluster's fastest MHz per CPU, while they run at
   // the slower MHz of the hosts it may run on until capacity raises it.
   auto reaches = [&](const QorExamineOutcome& o) {
      return o.Clean() && std::min(entitled(o), capOf(with(answer))) >= required;
   };
   reached = reached && capOf(all) >= required;
   std::string lacking;
   if (!outcome.checked) {
      // The check could not be made: the greedy's changes as they are,
      // and why they are unchecked.
      answer.assign(_told.begin() + static_cast<std::ptrdiff_t>(firstTold), _told.end());
      for (const ToldChange& change : answer) {
         PrintChange(change);
      }
      TellAnswer(vm.GetName(), rsc, current >= asked, current, asked, WithChanges(answer.size(), rsc),
                 ", unchecked: " + outcome.problem);
      return;
   }
   if (!outcome.Clean() && !answer.empty()) {
      // The changes break what the engine keeps and nothing allowed mends
      // it: the answer keeps the first changes that the engine takes as
      // they are, and says what the next one would need.
      const QorExamineOutcome failed = outcome;
      size_t kept = answer.size();
      while (kept > 0) {
         --kept;
         answer.resize(kept);
         outcome = CheckChanges(with(answer), vm.GetId());
         if (outcome.Clean() || !outcome.checked) {
            break;
         }
      }
      const ToldChange next = all[settled.size() + kept];
      lacking = "with " + next.name + " " + QorResourceStr(next.rsc) + " " + QorDiagSettingWord(next.type) +
                " at " + std::to_string(next.to) + ", ";
      const std::string needed =
         capacityAllowed ? std::string() : NeededCapacity(all, vm, rsc, required, reservationAllowed);
      if (!needed.empty()) {
         lacking += "it lacks " + needed + ", and capacity changes are forbidden";
      } else {
         lacking += LackingText(failed);
         if (!capacityAllowed && (!failed.hostLacks.empty() || failed.clusterLacks[QOR_RESOURCE_CPU] > 0 ||
                                  failed.clusterLacks[QOR_RESOURCE_MEM] > 0)) {
            lacking += ", and capacity changes are forbidden";
         }
      }
      reached = reaches(outcome);
      if (reached) {
         lacking.clear();
      }
   } else if (!outcome.Clean()) {
      // The changes of the resources answered before are what breaks.
      lacking = LackingText(outcome);
   } else if (!reached) {
      lacking = "the allowed changes give no more";
      // A raise the greedy left out for want of capacity: what it needs.
      for (const std::vector<ToldChange>& group : _refusedRaises) {
         const ToldChange& raise = group.front();
         if (raise.rsc != rsc) {
            continue;
         }
         std::vector<ToldChange> tried = with(answer);
         tried.insert(tried.end(), group.begin(), group.end());
         // The greedy's own figures may have refused a raise that the
         // engine takes as the cluster is, the pools' raises alone too
         // (which leave the spare VMs as they are).
         std::vector<ToldChange> poolsOnly = with(answer);
         poolsOnly.insert(poolsOnly.end(), group.begin() + 1, group.end());
         bool taken = false;
         for (const std::vector<ToldChange>* candidate : {&poolsOnly, &tried}) {
            std::vector<ToldChange> completed = *candidate;
            QorExamineOutcome completedOutcome;
            if (completed.size() > settled.size() + answer.size() &&
                CompleteChanges(completed, vm, rsc, required, capacityAllowed, reservationAllowed, false,
                                completedOutcome, limitAllowed)) {
               answer.assign(completed.begin() + static_cast<std::ptrdiff_t>(settled.size()), completed.end());
               outcome = completedOutcome;
               taken = true;
               break;
            }
         }
         if (taken) {
            reached = true;
            lacking.clear();
            break;
         }
         const std::string needed = NeededCapacity(tried, vm, rsc, required, reservationAllowed);
         if (!needed.empty()) {
            lacking = "raising " + raise.name + " " + QorResourceStr(rsc) + " reservation to " +
                      std::to_string(raise.to) + " " + QorDiagnoseUnit(rsc) + " lacks " + needed +
                      ", and capacity changes are forbidden";
         }
         break;
      }
   }

   if (!reached && outcome.Clean()) {
      // Short: other allowed changes may give more than the greedy's own
      // steps. The answer goes on with the engine's figure until it gives
      // the requirement or no allowed change gives more.
      const int before = entitled(outcome);
      reached = ImproveOnEngine(answer, settled, vm, rsc, required, disallowed, outcome, capOf);
      if (reached) {
         lacking.clear();
      } else if (entitled(outcome) > before || lacking.empty()) {
         lacking = "the allowed changes give no more";
      }
   }
   if (!reached && outcome.checked) {
      // Before the answer says "reaches only": no allowed change made alone
      // gives the VM more. Where one does, the answer goes on from it.
      const Figure figure = [&](const QorExamineOutcome& o, const std::vector<ToldChange>& set) {
         return std::min(entitled(o), capOf(set));
      };
      if (BestAlone(answer, settled, vm, rsc, required, disallowed, outcome, figure)) {
         reached = ImproveOnEngine(answer, settled, vm, rsc, required, disallowed, outcome, capOf) ||
                   figure(outcome, with(answer)) >= required;
         lacking = reached ? std::string() : std::string("the allowed changes give no more");
      }
   }
   const int reachedNow = outcome.checked ? std::min(entitled(outcome), capOf(with(answer))) : -1;
   reached = reached && reachedNow >= required;
   // What the VM reaches under its limit or size, at most, once every
   // allowed change was tried: that is why, where it may not change (or, a
   // size, no host it may run on holds more).
   const std::string held =
      reachedNow >= 0 ? HoldReason(with(answer), vm, rsc, reachedNow, asked, disallowed, heldBy) : std::string();
   if (!held.empty()) {
      lacking = held;
   }

   if (reached) {
      // Changes the checked answer shows unneeded are left out: a setting
      // whose answer without it (completed afresh) reaches the requirement
      // with no more capacity, then capacity that is not needed.
      auto capacityOf = [](const std::vector<ToldChange>& changes) {
         int64_t total = 0;
         for (const ToldChange& change : changes) {
            if (change.type == DIAG_INC_CLUSTER_CAPACITY) {
               total += change.delta;
            }
         }
         return total;
      };
      for (size_t i = answer.size(); i-- > 0;) {
         // A VM's size bounds what it can use, which the check, giving it
         // the demand asked, does not see: a growth is kept, unless the
         // answer is held by a size or limit, whose bound (capOf) sees it.
         if (i >= answer.size() || answer[i].type == DIAG_INC_CLUSTER_CAPACITY ||
             (answer[i].type == DIAG_INC_SIZE && heldBy == nullptr)) {
            continue;
         }
         std::vector<ToldChange> without;
         for (size_t j = 0; j < answer.size(); ++j) {
            if (j != i && answer[j].type != DIAG_INC_CLUSTER_CAPACITY) {
               without.push_back(answer[j]);
            }
         }
         std::vector<ToldChange> tried = with(without);
         QorExamineOutcome triedOutcome;
         if (CompleteChanges(tried, vm, rsc, required, capacityAllowed, reservationAllowed, capacityHelps,
                             triedOutcome, limitAllowed) &&
             capacityOf(tried) <= capacityOf(with(answer)) && capOf(tried) >= required) {
            answer.assign(tried.begin() + static_cast<std::ptrdiff_t>(settled.size()), tried.end());
            outcome = triedOutcome;
         }
      }
   }
   if (outcome.Clean()) {
      // Capacity without which the VM gets as much is left out.
      const int goal = reached ? required : entitled(outcome);
      for (size_t i = answer.size(); i-- > 0;) {
         if (answer[i].type != DIAG_INC_CLUSTER_CAPACITY) {
            continue;
         }
         std::vector<ToldChange> without = answer;
         without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
         const QorExamineOutcome tried = CheckChanges(with(without), vm.GetId());
         if (tried.Clean() && entitled(tried) >= goal && capOf(with(without)) >= goal) {
            answer = without;
            outcome = tried;
         }
      }
      // So is a change of a pool not above the VM.
      LeaveOutUnneededPoolChanges(answer, settled, vm, goal,
                                  [&](const QorExamineOutcome& o, const std::vector<ToldChange>& set) {
                                     return std::min(entitled(o), capOf(set));
                                  },
                                  outcome);
   }
   if (reached && !capRises) {
      // Capacity that any host may take is the cluster's (not where it
      // raises the MHz per CPU of the VM's host, which its vCPUs run at).
      std::vector<ToldChange> named = with(answer);
      NameCapacity(named, settled.size(), vm, rsc, required);
      answer.assign(named.begin() + static_cast<std::ptrdiff_t>(settled.size()), named.end());
   }

   for (const ToldChange& change : answer) {
      PrintChange(change);
   }
   _told = with(answer);
   const int got = outcome.checked ? std::min(entitled(outcome), capOf(_told)) : -1;
   TellAnswer(vm.GetName(), rsc, reached && required >= asked, std::max(got, 0), asked,
              WithChanges(answer.size(), rsc), lacking.empty() ? std::string() : ": " + lacking);
}

void QorDiagnoseModule::LeaveOutUnneededPoolChanges(std::vector<ToldChange>& answer,
                                                    const std::vector<ToldChange>& settled, const QorRebalVm& vm,
                                                    int goal, const Figure& figure, QorExamineOutcome& outcome) const
{
   const QorDomainConfig* config = _module.GetDomainConfig();
   if (_check == nullptr || config == nullptr) {
      return;
   }
   std::set<QorId> above;
   for (const QorGroup* pool = vm._snapshotVm ? vm._snapshotVm->GetParent() : nullptr; pool != nullptr;
        pool = pool->GetParent()) {
      above.insert(pool->GetId());
   }
   auto leavable = [&](const ToldChange& change) {
      return change.type != DIAG_INC_CLUSTER_CAPACITY && change.type != DIAG_INC_SIZE &&
             above.count(change.target) == 0 && config->FindGroupWithId(change.target).GetPtr() != nullptr;
   };
   auto keeps = [&](const std::vector<ToldChange>& without, QorExamineOutcome& tried) {
      std::vector<ToldChange> all = settled;
      all.insert(all.end(), without.begin(), without.end());
      tried = CheckChanges(all, vm.GetId());
      return tried.Clean() && figure(tried, all) >= goal;
   };
   // Together first: the settings of the engine's repair of the unchanged
   // cluster (the reservations it scales) are unneeded together, while one
   // of them alone makes a repair of its own.
   std::vector<ToldChange> rest;
   std::copy_if(answer.begin(), answer.end(), std::back_inserter(rest),
                [&](const ToldChange& change) { return !leavable(change); });
   QorExamineOutcome tried;
   if (rest.size() < answer.size() && keeps(rest, tried)) {
      answer = rest;
      outcome = tried;
      return;
   }
   for (size_t i = answer.size(); i-- > 0;) {
      if (!leavable(answer[i])) {
         continue;
      }
      std::vector<ToldChange> without = answer;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      if (keeps(without, tried)) {
         answer = without;
         outcome = tried;
      }
   }
}

int QorDiagnoseModule::HostMhzPerCpu(const QorRebalVm& vm) const
{
   const QorDomainConfig* config = _module.GetDomainConfig();
   if (config == nullptr) {
      return 0;
   }
   const Ref<QorHost> host = config->FindHostWithId(vm.GetHostId());
   return host ? host->_cpuMhz : 0;
}

int64_t QorDiagnoseModule::LargestSize(const QorVm& vm, QorResource rsc, std::string* hostName) const
{
   const QorDomainConfig* config = _module.GetDomainConfig();
   if (config == nullptr) {
      return -1;
   }
   int64_t most = -1;
   // The hosts it may run on; all of them when the dump names none of its
   // compatible hosts among those it measures.
   for (const bool compatibleOnly : {!vm._compatSet.IsEmpty(), false}) {
      for (const auto& host : config->_hostsWithStats) {
         if (compatibleOnly && !vm._compatSet.HasHostId(host->GetId())) {
            continue;
         }
         // A vCPU runs on a CPU of its own; memory beside the VM's overhead.
         const int64_t holds =
            rsc == QOR_RESOURCE_CPU
               ? (host->_numCpuThreads > 0 ? host->_numCpuThreads : host->_numCpuCores)
               : static_cast<int64_t>(host->_capacity._total[QOR_RESOURCE_MEM]) - vm.GetOverheadLimit();
         if (holds > most) {
            most = holds;
            if (hostName != nullptr) {
               *hostName = host->GetName();
            }
         }
      }
      if (most > 0) {
         return most;
      }
   }
   return -1;
}

int64_t QorDiagnoseModule::HostMhzPerCpuWith(const std::vector<ToldChange>& all, const QorRebalVm& vm) const
{
   // Capacity raises the MHz per CPU of the hosts it is added to, but the
   // engine may then place the VM on any host it may run on: what its
   // vCPUs are promised is the slowest of those hosts with the changes
   // made, and never less than its own host gives it now.
   return std::max<int64_t>(HostMhzPerCpu(vm), SizeMhzPerCpu(all, vm, 0));
}

int64_t QorDiagnoseModule::SizeMhzPerCpu(const std::vector<ToldChange>& all, const QorRebalVm& vm,
                                         int64_t required) const
{
   const int64_t own = HostMhzPerCpu(vm);
   if (own <= 0 || _check == nullptr || !vm._snapshotVm) {
      return own;
   }
   // On a host with fewer cores than the VM has vCPUs it runs on those it
   // has: a host whose cores all together give less than what is asked is
   // one no size mends, and is left out.
   int64_t slowest = -1;
   for (const Ref<QorHost>& candidate : HostsItMayRunOn(*vm._snapshotVm)) {
      const int64_t mhz = HostMhzPerCpuOf(all, *candidate);
      const bool gives = required <= 0 || (candidate->_numCpuCores > 0 && candidate->_numCpuCores * mhz >= required);
      if (mhz > 0 && gives) {
         slowest = slowest < 0 ? mhz : std::min(slowest, mhz);
      }
   }
   return slowest > 0 ? slowest : own;
}

int64_t QorDiagnoseModule::HostMhzPerCpuOf(const std::vector<ToldChange>& all, const QorHost& host) const
{
   int64_t mhz = host._cpuMhz;
   if (host._numCpuCores > 0) {
      for (const ToldChange& change : all) {
         if (change.type == DIAG_INC_CLUSTER_CAPACITY && change.rsc == QOR_RESOURCE_CPU &&
             change.target == host.GetId()) {
            mhz = std::max<int64_t>(mhz, (change.to + host._numCpuCores - 1) / host._numCpuCores);
         }
      }
   }
   return mhz;
}

std::vector<Ref<QorHost>> QorDiagnoseModule::HostsItMayRunOn(const QorVm& vm) const
{
   std::vector<Ref<QorHost>> hosts;
   const QorDomainConfig* config = _module.GetDomainConfig();
   if (config == nullptr) {
      return hosts;
   }
   // Its compatible hosts; all of them when the dump names none of its
   // compatible hosts among those it measures (as LargestSize counts).
   for (const bool compatibleOnly : {!vm._compatSet.IsEmpty(), false}) {
      for (const auto& host : config->_hostsWithStats) {
         if (!compatibleOnly || vm._compatSet.HasHostId(host->GetId())) {
            hosts.push_back(host);
         }
      }
      if (!hosts.empty()) {
         break;
      }
   }
   return hosts;
}

int QorDiagnoseModule::SizeCap(const std::vector<ToldChange>& all, const QorRebalVm& vm, QorResource rsc) const
{
   if (!vm._snapshotVm) {
      return INT_MAX;
   }
   const QorVm& model = *vm._snapshotVm;
   const int64_t size = SettingNow(all, DIAG_INC_SIZE, rsc, model);
   if (rsc == QOR_RESOURCE_CPU) {
      return QorSaturate<int>(size * HostMhzPerCpuWith(all, vm));
   }
   return QorSaturate<int>(size + model.GetOverheadLimit());
}

int QorDiagnoseModule::HeldCap(const std::vector<ToldChange>& all, const QorRebalVm& vm, QorResource rsc,
                               const char* heldBy, bool limitFixed) const
{
   if (heldBy == nullptr || !vm._snapshotVm) {
      return INT_MAX;
   }
   const QorVm& model = *vm._snapshotVm;
   const int64_t overhead = rsc == QOR_RESOURCE_MEM ? model.GetOverheadLimit() : 0;
   const int limit = QorSaturate<int>(QorSaturatingAdd(SettingNow(all, DIAG_INC_LIMIT, rsc, model), overhead));
   if (std::string(heldBy) != "size") {
      return limit;
   }
   // A limit that may not change bounds the VM under its size too: a size
   // raised past it gives the VM nothing.
   return limitFixed ? std::min(SizeCap(all, vm, rsc), limit) : SizeCap(all, vm, rsc);
}

int64_t QorDiagnoseModule::SettingNow(const std::vector<ToldChange>& all, QorActionType type, QorResource rsc,
                                      const QorNode& node) const
{
   auto isReservation = [](QorActionType t) { return t == DIAG_INC_RESERVATION || t == DIAG_DEC_OTHERS_RESERVATION; };
   const ToldChange* last = nullptr;
   for (const ToldChange& change : all) {
      if (change.rsc == rsc && change.target == node.GetId() && change.type != DIAG_INC_CLUSTER_CAPACITY &&
          (change.type == type || (isReservation(type) && isReservation(change.type)))) {
         last = &change;
      }
   }
   if (last != nullptr) {
      return last->to;
   }
   const QorResourceAllocInfo& alloc = node._qorAlloc._resAlloc[rsc];
   const auto user = _userSettings.find({node.GetId(), rsc});
   const auto more = _userSharesAndSize.find({node.GetId(), rsc});
   const auto* vm = node.GetObjectType() == QOR_OBJECT_TYPE_VM ? static_cast<const QorVm*>(&node) : nullptr;
   switch (type) {
   case DIAG_INC_LIMIT:
      return user != _userSettings.end() ? user->second.second : alloc.GetLimitOrUnlimited();
   case DIAG_INC_SHARES:
      return more != _userSharesAndSize.end() ? more->second.first : GetNodeShares(node, rsc);
   case DIAG_INC_SIZE:
      if (more != _userSharesAndSize.end()) {
         return more->second.second;
      }
      return vm == nullptr ? 0 : rsc == QOR_RESOURCE_CPU ? vm->_numVcpus : vm->_memMB;
   default:
      return UserReservation(node.GetId(), rsc, alloc.GetReservationOr0());
   }
}

void QorDiagnoseModule::AppendSettingChange(std::vector<ToldChange>& group, const std::vector<ToldChange>& made,
                                            QorActionType type, QorResource rsc, QorNode& node, int64_t to) const
{
   const int64_t from = SettingNow({}, type, rsc, node);
   if (to == SettingNow(made, type, rsc, node)) {
      return;
   }
   const std::string name = (node.GetObjectType() == QOR_OBJECT_TYPE_GROUP ? "pool " : "VM ") + node.GetName();
   group.push_back(
      {type, rsc, node.GetId(), name, type == DIAG_DEC_OTHERS_RESERVATION ? from - to : to - from, from, to});
}

std::vector<std::vector<QorDiagnoseModule::ToldChange>> QorDiagnoseModule::EngineCandidates(
   const std::vector<ToldChange>& all, QorRebalVm& vm, QorResource rsc, int required, int shortfall,
   const QorDisallowedSet& disallowed, int64_t sharesFactor) const
{
   std::vector<std::vector<ToldChange>> candidates;
   QorVm* model = vm._snapshotVm.GetPtr();
   if (model == nullptr || shortfall <= 0) {
      return candidates;
   }
   // The VM and the pools above it, the root left out (its settings are
   // the cluster's).
   std::vector<QorNode*> chain;
   for (QorNode* node = model; node != nullptr && node->GetParent() != nullptr; node = node->GetParent()) {
      chain.push_back(node);
   }
   // One change of a node's setting to `to`, appended to `group`.
   auto change = [&](std::vector<ToldChange>& group, QorActionType type, QorNode& node, int64_t to) {
      AppendSettingChange(group, all, type, rsc, node, to);
   };
   auto add = [&](QorActionType type, QorNode& node, int64_t to) {
      std::vector<ToldChange> group;
      change(group, type, node, to);
      if (!group.empty()) {
         candidates.push_back(group);
      }
   };
   if (!Has(disallowed, DIAG_INC_SHARES)) {
      // Shares go as far as resources.txt takes them (2147483647), less
      // what the node's siblings hold, so that its pool's sum still fits.
      for (QorNode* node : chain) {
         int64_t most = INT_MAX;
         for (const Ref<QorNode>& sibling : node->GetParent()->_children) {
            if (sibling.GetPtr() != node) {
               most -= SettingNow(all, DIAG_INC_SHARES, rsc, *sibling);
            }
         }
         const int64_t now = SettingNow(all, DIAG_INC_SHARES, rsc, *node);
         const int64_t times = now > 0 && sharesFactor > most / now ? most : now * sharesFactor;
         add(DIAG_INC_SHARES, *node, std::max(now, std::min(most, std::max<int64_t>(times, 1))));
      }
   }
   if (!Has(disallowed, DIAG_INC_LIMIT)) {
      for (QorNode* node : chain) {
         const int64_t now = SettingNow(all, DIAG_INC_LIMIT, rsc, *node);
         if (now < QOR_UNLIMITED) {
            add(DIAG_INC_LIMIT, *node, std::min<int64_t>(QOR_UNLIMITED - 1, now + shortfall));
         }
      }
   }
   if (!Has(disallowed, DIAG_DEC_OTHERS_RESERVATION)) {
      // At each level, the siblings' reservations lowered together by the
      // shortfall, each by its part of their sum: one check however many
      // siblings there are.
      for (QorNode* node : chain) {
         std::vector<std::pair<QorNode*, int64_t>> reserving;
         int64_t total = 0;
         for (const Ref<QorNode>& sibling : node->GetParent()->_children) {
            if (sibling.GetPtr() == node || IsSpareModelVm(*sibling)) {
               continue;
            }
            const int64_t now = SettingNow(all, DIAG_DEC_OTHERS_RESERVATION, rsc, *sibling);
            if (now > 0) {
               reserving.push_back({sibling.GetPtr(), now});
               total += now;
            }
         }
         std::vector<ToldChange> group;
         for (const auto& entry : reserving) {
            const int64_t part = (static_cast<int64_t>(shortfall) * entry.second + total - 1) / total;
            change(group, DIAG_DEC_OTHERS_RESERVATION, *entry.first, std::max<int64_t>(0, entry.second - part));
         }
         if (!group.empty()) {
            candidates.push_back(group);
         }
      }
   }
   if (!Has(disallowed, DIAG_INC_RESERVATION)) {
      for (QorNode* node : chain) {
         // A reservation above the node's limit is no setting to make: the
         // limit goes up with it where limits may change.
         const int64_t to = SettingNow(all, DIAG_INC_RESERVATION, rsc, *node) + shortfall;
         std::vector<ToldChange> group;
         change(group, DIAG_INC_RESERVATION, *node, to);
         if (!group.empty() && SettingNow(all, DIAG_INC_LIMIT, rsc, *node) < to) {
            if (Has(disallowed, DIAG_INC_LIMIT)) {
               continue;
            }
            change(group, DIAG_INC_LIMIT, *node, to);
         }
         if (!group.empty()) {
            candidates.push_back(group);
         }
      }
   }
   if (!Has(disallowed, DIAG_INC_SIZE)) {
      // No larger than the largest host it may run on holds.
      const int64_t now = SettingNow(all, DIAG_INC_SIZE, rsc, *model);
      const int64_t most = LargestSize(*model, rsc);
      auto bounded = [&](int64_t size) { return most > 0 ? std::max(now, std::min(size, most)) : size; };
      if (rsc == QOR_RESOURCE_CPU) {
         // Enough vCPUs on the cores of any host it may run on.
         const int64_t mhz = SizeMhzPerCpu(all, vm, required);
         if (mhz > 0) {
            add(DIAG_INC_SIZE, *model, bounded(std::max<int64_t>(now, (static_cast<int64_t>(required) + mhz - 1) / mhz)));
         }
      } else {
         // A memory limit at the size goes up with it, where limits may
         // change.
         std::vector<ToldChange> group;
         const int64_t to = bounded(now + shortfall);
         change(group, DIAG_INC_SIZE, *model, to);
         if (!group.empty() && SettingNow(all, DIAG_INC_LIMIT, rsc, *model) == now &&
             !Has(disallowed, DIAG_INC_LIMIT)) {
            change(group, DIAG_INC_LIMIT, *model, to);
         }
         if (!group.empty()) {
            candidates.push_back(group);
         }
      }
   }
   if (!Has(disallowed, DIAG_INC_CLUSTER_CAPACITY) && _check != nullptr) {
      const QorId host = vm.GetHostId();
      const int64_t from = _check->Capacity(host, rsc);
      int64_t now = from;
      for (const ToldChange& change : all) {
         if (change.type == DIAG_INC_CLUSTER_CAPACITY && change.rsc == rsc && change.target == host) {
            now = change.to;
         }
      }
      if (from >= 0) {
         candidates.push_back({{DIAG_INC_CLUSTER_CAPACITY, rsc, host, "host " + _check->HostName(host),
                                now + shortfall - from, from, now + shortfall}});
         // The VM's vCPUs run at its host's MHz per CPU, where its size
         // holds it: the capacity that raises that as far as the VM needs
         // on every host it may run on, so that the host the engine places
         // it on gives it too.
         const int64_t vcpus = SettingNow(all, DIAG_INC_SIZE, rsc, *model);
         if (rsc == QOR_RESOURCE_CPU && vcpus > 0 && vcpus * HostMhzPerCpuWith(all, vm) < required) {
            const int64_t perCpu = (required + vcpus - 1) / vcpus;
            std::vector<ToldChange> group;
            bool usable = true;
            for (const Ref<QorHost>& each : HostsItMayRunOn(*model)) {
               const int64_t eachFrom = _check->Capacity(each->GetId(), rsc);
               if (each->_numCpuCores <= 0 || eachFrom < 0) {
                  usable = false; // a host whose MHz per CPU cannot be raised
                  break;
               }
               if (HostMhzPerCpuOf(all, *each) >= perCpu) {
                  continue;
               }
               int64_t eachNow = eachFrom;
               for (const ToldChange& change : all) {
                  if (change.type == DIAG_INC_CLUSTER_CAPACITY && change.rsc == rsc &&
                      change.target == each->GetId()) {
                     eachNow = change.to;
                  }
               }
               const int64_t to = std::max(eachNow, each->_numCpuCores * perCpu);
               group.push_back({DIAG_INC_CLUSTER_CAPACITY, rsc, each->GetId(), "host " + _check->HostName(each->GetId()),
                                to - eachFrom, eachFrom, to});
            }
            const bool sameAsShortfall = group.size() == 1 && group[0].target == host && group[0].to == now + shortfall;
            if (usable && !group.empty() && !sameAsShortfall) {
               candidates.push_back(group);
            }
         }
      }
   }
   return candidates;
}

bool QorDiagnoseModule::TryChanges(const std::vector<ToldChange>& changes, QorRebalVm& vm, QorResource rsc,
                                   int required, const QorDisallowedSet& disallowed, const Figure& figure,
                                   std::vector<ToldChange>& best, QorExamineOutcome& outcome) const
{
   // The changes as they are: the engine may take them whole.
   const QorExamineOutcome plain = CheckChanges(changes, vm.GetId());
   bool found = plain.Clean();
   if (found) {
      best = changes;
      outcome = plain;
      if (figure(plain, changes) >= required) {
         return true;
      }
   }
   // Completed with what the engine shows lacking, where that is allowed;
   // a completion may also give less (capacity that moves the VMs), and
   // is kept only where it gives more.
   std::vector<ToldChange> completed = changes;
   QorExamineOutcome completedOutcome;
   CompleteChanges(completed, vm, rsc, required, !Has(disallowed, DIAG_INC_CLUSTER_CAPACITY),
                   !Has(disallowed, DIAG_INC_RESERVATION), false, completedOutcome, !Has(disallowed, DIAG_INC_LIMIT));
   if (completedOutcome.Clean() && (!found || figure(completedOutcome, completed) > figure(plain, changes))) {
      best = completed;
      outcome = completedOutcome;
      found = true;
   }
   return found;
}

std::vector<std::vector<QorDiagnoseModule::ToldChange>> QorDiagnoseModule::AloneCandidates(
   const std::vector<ToldChange>& settled, QorRebalVm& vm, QorResource rsc, int required,
   const QorDisallowedSet& disallowed) const
{
   std::vector<std::vector<ToldChange>> candidates;
   QorVm* model = vm._snapshotVm.GetPtr();
   if (model == nullptr) {
      return candidates;
   }
   std::vector<QorNode*> chain;
   for (QorNode* node = model; node != nullptr && node->GetParent() != nullptr; node = node->GetParent()) {
      chain.push_back(node);
   }
   auto change = [&](std::vector<ToldChange>& group, QorActionType type, QorNode& node, int64_t to) {
      AppendSettingChange(group, settled, type, rsc, node, to);
   };
   auto add = [&](std::vector<ToldChange> group) {
      if (!group.empty()) {
         candidates.push_back(std::move(group));
      }
   };
   for (QorNode* node : chain) {
      if (!Has(disallowed, DIAG_INC_LIMIT) && SettingNow(settled, DIAG_INC_LIMIT, rsc, *node) < QOR_UNLIMITED) {
         std::vector<ToldChange> group;
         change(group, DIAG_INC_LIMIT, *node, QOR_UNLIMITED);
         add(group);
      }
      if (!Has(disallowed, DIAG_INC_SHARES)) {
         // As far as resources.txt takes them, less what the siblings hold.
         int64_t most = INT_MAX;
         for (const Ref<QorNode>& sibling : node->GetParent()->_children) {
            if (sibling.GetPtr() != node) {
               most -= SettingNow(settled, DIAG_INC_SHARES, rsc, *sibling);
            }
         }
         std::vector<ToldChange> group;
         if (most > SettingNow(settled, DIAG_INC_SHARES, rsc, *node)) {
            change(group, DIAG_INC_SHARES, *node, most);
         }
         add(group);
      }
   }
   if (!Has(disallowed, DIAG_INC_RESERVATION)) {
      // The VM's reservation at what is asked (its memory overhead aside),
      // within its size; its limit along where that is below and may change.
      int64_t to = required;
      if (rsc == QOR_RESOURCE_MEM) {
         to = std::min<int64_t>(to - GetReservedOverhead(*model), SettingNow(settled, DIAG_INC_SIZE, rsc, *model));
      }
      const int64_t limit = SettingNow(settled, DIAG_INC_LIMIT, rsc, *model);
      if (Has(disallowed, DIAG_INC_LIMIT)) {
         to = std::min(to, limit);
      }
      if (to > SettingNow(settled, DIAG_INC_RESERVATION, rsc, *model)) {
         std::vector<ToldChange> group;
         change(group, DIAG_INC_RESERVATION, *model, to);
         if (limit < to) {
            change(group, DIAG_INC_LIMIT, *model, to);
         }
         add(group);
      }
   }
   if (!Has(disallowed, DIAG_DEC_OTHERS_RESERVATION) && model->GetParent() != nullptr) {
      // Each sibling's reservation at 0, one at a time.
      for (const Ref<QorNode>& sibling : model->GetParent()->_children) {
         if (sibling.GetPtr() != model && !IsSpareModelVm(*sibling) &&
             SettingNow(settled, DIAG_DEC_OTHERS_RESERVATION, rsc, *sibling) > 0) {
            std::vector<ToldChange> group;
            change(group, DIAG_DEC_OTHERS_RESERVATION, *sibling, 0);
            add(group);
         }
      }
   }
   if (!Has(disallowed, DIAG_INC_CLUSTER_CAPACITY) && _check != nullptr) {
      // Half as much again on every host.
      std::vector<ToldChange> group;
      for (const QorId host : _check->Hosts()) {
         const int64_t from = _check->Capacity(host, rsc);
         int64_t now = from;
         for (const ToldChange& c : settled) {
            if (c.type == DIAG_INC_CLUSTER_CAPACITY && c.rsc == rsc && c.target == host) {
               now = c.to;
            }
         }
         if (from > 0) {
            group.push_back({DIAG_INC_CLUSTER_CAPACITY, rsc, host, "host " + _check->HostName(host),
                             now + now / 2 - from, from, now + now / 2});
         }
      }
      add(group);
   }
   return candidates;
}

bool QorDiagnoseModule::BestAlone(std::vector<ToldChange>& answer, const std::vector<ToldChange>& settled,
                                  QorRebalVm& vm, QorResource rsc, int required, const QorDisallowedSet& disallowed,
                                  QorExamineOutcome& outcome, const Figure& figure) const
{
   std::vector<ToldChange> all = settled;
   all.insert(all.end(), answer.begin(), answer.end());
   int best = outcome.Clean() ? figure(outcome, all) : -1;
   bool better = false;
   for (const std::vector<ToldChange>& candidate : AloneCandidates(settled, vm, rsc, required, disallowed)) {
      std::vector<ToldChange> changes = settled;
      for (const ToldChange& c : candidate) {
         MergeChange(changes, c);
      }
      std::vector<ToldChange> trial;
      QorExamineOutcome tried;
      if (!TryChanges(changes, vm, rsc, required, disallowed, figure, trial, tried)) {
         continue;
      }
      const int got = figure(tried, trial);
      if (got > best) {
         best = got;
         answer.assign(trial.begin() + static_cast<std::ptrdiff_t>(settled.size()), trial.end());
         outcome = tried;
         better = true;
      }
   }
   return better;
}

bool QorDiagnoseModule::ImproveOnEngine(std::vector<ToldChange>& answer, const std::vector<ToldChange>& settled,
                                        QorRebalVm& vm, QorResource rsc, int required,
                                        const QorDisallowedSet& disallowed, QorExamineOutcome& outcome,
                                        const std::function<int(const std::vector<ToldChange>&)>& capOf) const
{
   const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
   const Figure figure = [&](const QorExamineOutcome& o, const std::vector<ToldChange>& set) {
      const int got = o.Entitled(vm.GetId(), rsc, dynamic);
      return capOf ? std::min(got, capOf(set)) : got;
   };
   if (!outcome.Clean()) {
      return false;
   }
   std::vector<ToldChange> start = settled;
   start.insert(start.end(), answer.begin(), answer.end());
   int best = figure(outcome, start);
   // Each round keeps one change (with what completes it); a round that
   // gives no more ends the search. The check keeps the outcomes of the
   // change sets it ran, so a set tried again costs nothing.
   constexpr int kMostRounds = 24;
   // A change may give the VM only a part of what it adds (a pool's limit
   // shared with its other children): while the best of a round gives
   // less than a quarter of its step, the next round's step is doubled.
   // Shares go up four times a round; a round in which no change gives
   // more is tried again with shares sixteen times further, up to as far
   // as resources.txt takes them, before the search ends: the static
   // figure, for one, moves only once the VM's shares pass far enough
   // beyond those of the siblings that hold it at its reservation.
   constexpr int64_t kMostSharesFactor = int64_t{1} << 32;
   int64_t sharesFactor = 4;
   int64_t scale = 1;
   for (int round = 0; round < kMostRounds && best < required; ++round) {
      std::vector<ToldChange> all = settled;
      all.insert(all.end(), answer.begin(), answer.end());
      std::vector<ToldChange> bestSet;
      QorExamineOutcome bestOutcome;
      int bestFigure = best;
      // A step of the shortfall, at least a hundredth of what is asked: the
      // engine's rounding may take a step of a few MHz or MB whole.
      const int step = QorSaturate<int>(std::max(required - best, required / 100) * scale);
      for (const std::vector<ToldChange>& candidate : EngineCandidates(all, vm, rsc, required, step, disallowed, sharesFactor)) {
         auto merged = [&all, &candidate]() {
            std::vector<ToldChange> changes = all;
            for (const ToldChange& change : candidate) {
               MergeChange(changes, change);
            }
            return changes;
         };
         std::vector<ToldChange> trial;
         QorExamineOutcome tried;
         if (!TryChanges(merged(), vm, rsc, required, disallowed, figure, trial, tried)) {
            continue;
         }
         const int got = figure(tried, trial);
         if (got > bestFigure) {
            bestFigure = got;
            bestSet = trial;
            bestOutcome = tried;
            if (got >= required) {
               break;
            }
         }
      }
      if (bestSet.empty()) {
         if (sharesFactor >= kMostSharesFactor || Has(disallowed, DIAG_INC_SHARES)) {
            return false;
         }
         sharesFactor = std::min(sharesFactor * 16, kMostSharesFactor);
         continue;
      }
      sharesFactor = 4;
      if (static_cast<int64_t>(bestFigure - best) * 4 < step) {
         scale = std::min<int64_t>(scale * 2, 1024);
      }
      answer.assign(bestSet.begin() + static_cast<std::ptrdiff_t>(settled.size()), bestSet.end());
      outcome = bestOutcome;
      best = bestFigure;
   }
   return best >= required;
}

std::string QorDiagnoseModule::SizeOrLimitReason(const QorRebalVm& vm, QorResource rsc, const char* heldBy,
                                                const QorDisallowedSet& disallowed) const
{
   const std::string what = heldBy;
   if (what == "size" && !Has(disallowed, DIAG_INC_SIZE) && vm._snapshotVm) {
      std::string host;
      const int64_t most = LargestSize(*vm._snapshotVm, rsc, &host);
      return "its size holds it below, and no host it may run on holds more: the largest, " + host + ", " +
             (rsc == QOR_RESOURCE_CPU ? "has " + std::to_string(most) + " CPUs"
                                      : "holds " + std::to_string(most) + " MB for it beside its overhead");
   }
   if (what == "limit" && !Has(disallowed, DIAG_INC_LIMIT)) {
      // A limit that may change, still holding the VM once every allowed
      // change was tried.
      return "its limit holds it below, and the allowed changes give no more";
   }
   return "its " + what + " holds it below, and " + what + " changes are forbidden";
}

std::string QorDiagnoseModule::HoldReason(const std::vector<ToldChange>& all, const QorRebalVm& vm, QorResource rsc,
                                          int got, int asked, const QorDisallowedSet& disallowed,
                                          const char* heldBy) const
{
   if (got < 0 || got >= asked || !vm._snapshotVm) {
      return std::string();
   }
   const std::string held = heldBy != nullptr ? heldBy : "";
   const QorVm& model = *vm._snapshotVm;
   const int64_t limit = QorSaturatingAdd(SettingNow(all, DIAG_INC_LIMIT, rsc, model),
                                          rsc == QOR_RESOURCE_MEM ? model.GetOverheadLimit() : int64_t{0});
   const int64_t size = held == "size" ? SizeCap(all, vm, rsc) : INT64_MAX;
   const bool sizeHolds = held == "size" && got >= size;
   const bool limitHolds =
      got >= limit && (Has(disallowed, DIAG_INC_LIMIT) || held == "limit" || (held == "size" && limit < size));
   if (limitHolds && (!sizeHolds || limit <= size)) {
      return SizeOrLimitReason(vm, rsc, "limit", disallowed);
   }
   if (sizeHolds) {
      return SizeOrLimitReason(vm, rsc, "size", disallowed);
   }
   return std::string();
}

bool QorDiagnoseModule::HasAlready(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int required,
                                   const std::vector<ToldChange>& changes, int& current) const
{
   current = INT_MAX;
   if (!CheckAndSetEnt(algo, vm, rsc, required, current)) {
      return false;
   }
   if (rsc == QOR_RESOURCE_CPU && HostMhzPerCpu(vm) > 0 &&
       static_cast<int64_t>(vm._snapshotVm->_numVcpus) * HostMhzPerCpu(vm) < required) {
      // The engine counts the cluster's fastest cores; the VM's vCPUs run
      // on those of its host.
      return false;
   }
   if (_check != nullptr) {
      // The engine's figure, with the changes made before, decides, and is
      // the one told, whatever is asked (0 too).
      const QorExamineOutcome outcome = CheckChanges(changes, vm.GetId());
      const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
      const int engine = outcome.Entitled(vm.GetId(), rsc, dynamic);
      if (outcome.checked && engine >= 0) {
         current = engine;
      }
      if (outcome.checked && engine < required) {
         return false;
      }
   }
   return true;
}

void QorDiagnoseModule::TellUnchangeable(QorRebalVm& vm, QorResource rsc, int required, int current,
                                         const char* forbidden, const QorDisallowedSet& disallowed)
{
   int got = current;
   if (_check != nullptr) {
      const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
      const QorExamineOutcome outcome = CheckChanges(_told, vm.GetId());
      if (outcome.checked) {
         // No more than the size or limit that holds it lets it use, as
         // the greedy's answers say.
         got = std::min(outcome.Entitled(vm.GetId(), rsc, dynamic),
                        HeldCap(_told, vm, rsc, forbidden, Has(disallowed, DIAG_INC_LIMIT)));
      }
   }
   // What holds it lower, its size or its limit; else the one that stops
   // the diagnosis, which holds it below what is asked.
   std::string reason = HoldReason(_told, vm, rsc, std::max(got, 0), required, disallowed, forbidden);
   if (reason.empty()) {
      reason = SizeOrLimitReason(vm, rsc, forbidden, disallowed);
   }
   TellAnswer(vm.GetName(), rsc, false, std::max(got, 0), required,
              std::string("without a ") + QorResourceStr(rsc) + " change", ": " + reason);
}

// ------------------------------------------------------------ the steps

bool QorDiagnoseModule::IsActionTypeAllowed(QorActionType type, const QorDisallowedSet& disallowed, const QorVm& vm,
                                            QorFaults& faults)
{
   if (!Has(disallowed, type)) {
      return true;
   }
   faults.AddFault(increaseAllocation, vm.GetId(), QOR_INVALID_ID,
                   Brakvel::MakeRef<Kox::Fault::PolicyDisallowsOperation>(),
                   Brakvel::MakeRef<QorActionTypeArgument>(type));
   return false;
}

bool QorDiagnoseModule::CheckVmSize(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                    QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed)
{
   const int maxMhz = algo._wyxClusterData._maxMhz;
   if (rsc == QOR_RESOURCE_CPU && maxMhz <= 0) {
      // No host reported its core speed: a size in virtual CPUs cannot be
      // worked out.
      DiagnoseMsg(QorLevel::error, "QorDiagnoseModule::CheckVmSize: no host MHz per CPU known, cannot size VM %s",
                  vm.GetName().c_str());
      return false;
   }
   // The VM's vCPUs run on the cores of the host the engine places it on,
   // which may be slower than the cluster's fastest, which the engine
   // counts: a size is enough when the slowest host it may run on gives it.
   const int64_t hostMhz = SizeMhzPerCpu(_told, vm, required);
   const int mhz = rsc == QOR_RESOURCE_CPU && hostMhz > 0 ? QorSaturate<int>(hostMhz) : maxMhz;
   const int size = GetImplicitLimit(vm, rsc, mhz);
   if (size >= required) {
      return true;
   }
   if (!IsActionTypeAllowed(DIAG_INC_SIZE, disallowed, model, faults)) {
      DiagnoseMsg(QorLevel::verbose, "QorDiagnoseModule::CheckVmSize: DIAG_INC_SIZE disallowed");
      return false;
   }
   const bool limitAllowed = !Has(disallowed, DIAG_INC_LIMIT);
   return IncreaseSize(algo, vm, rsc, size, required - size, limitAllowed) >= required - size;
}

int QorDiagnoseModule::IncreaseSize(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int size,
                                    int amount, bool limitAllowed)
{
   // The VM grows in the model, which its size and the entitlement's cap
   // are read from: the later steps work for the VM as the answer makes it.
   // It grows no larger than the largest host it may run on holds: beyond
   // that no host gives it more.
   QorVm& model = *vm._snapshotVm;
   std::string largest;
   const int64_t most = LargestSize(model, rsc, &largest);
   QorResourceProvider* provider = algo.FindResourceProvider(vm.GetHostId());
   if (rsc == QOR_RESOURCE_CPU) {
      // Enough vCPUs on the cores of any host it may run on.
      const int64_t hostMhz = SizeMhzPerCpu(_told, vm, static_cast<int64_t>(size) + amount);
      const int64_t mhz = hostMhz > 0 ? hostMhz : algo._wyxClusterData._maxMhz;
      int64_t needed = (static_cast<int64_t>(size) + amount + mhz - 1) / mhz;
      if (most > 0 && needed > most) {
         _sizeBound[rsc] = SizeOrLimitReason(vm, rsc, "size", QorDisallowedSet());
         needed = most;
      }
      if (needed <= model._numVcpus) {
         return 0;
      }
      const int delta = QorSaturate<int>(needed - model._numVcpus);
      AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_SIZE, rsc, vm.GetId(), delta));
      TellChange(DIAG_INC_SIZE, rsc, &vm, delta, model._numVcpus, needed);
      model._numVcpus = QorSaturate<int>(needed);
      const Ref<QorHost> host = algo._config != nullptr ? algo._config->FindHostWithId(vm.GetHostId()) : Ref<QorHost>();
      if (host && !host->HasCapacityForVmReserve(model)) {
         DiagnoseMsg(QorLevel::verbose, "QorDiagnoseModule:IncreaseSize VM needs bigger host");
      }
      return QorSaturate<int>(std::min<int64_t>(amount, needed * mhz - size));
   }
   int64_t grown = static_cast<int64_t>(model._memMB) + amount;
   if (most > 0 && grown > most) {
      _sizeBound[rsc] = SizeOrLimitReason(vm, rsc, "size", QorDisallowedSet());
      grown = most;
   }
   if (grown <= model._memMB) {
      return 0;
   }
   const int delta = QorSaturate<int>(grown - model._memMB);
   AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_SIZE, rsc, vm.GetId(), delta));
   TellChange(DIAG_INC_SIZE, rsc, &vm, delta, model._memMB, grown);
   // A memory limit at the VM's size may be the user's own (the model keeps
   // one that resources.txt leaves unlimited there too): it is raised with
   // the size, a change of its own, where limits may change.
   QorResourceAllocInfo& modelMem = model._qorAlloc._resAlloc[QOR_RESOURCE_MEM];
   if (limitAllowed && modelMem._limit && *modelMem._limit == model._memMB) {
      TellChange(DIAG_INC_LIMIT, rsc, &vm, delta, model._memMB, grown);
      for (QorNode* node : {static_cast<QorNode*>(&model), static_cast<QorNode*>(&vm)}) {
         QorResourceAllocInfo& mem = node->_qorAlloc._resAlloc[QOR_RESOURCE_MEM];
         if (mem._limit && *mem._limit == model._memMB) {
            mem._limit = QorSaturate<int32_t>(grown);
         }
      }
   }
   model._memMB = QorSaturate<int>(grown);
   if (provider != nullptr &&
       static_cast<int64_t>(provider->_capacity[QOR_RESOURCE_MEM]) <
          static_cast<int64_t>(model.GetOverheadLimit()) + model._memMB) {
      DiagnoseMsg(QorLevel::verbose, "QorDiagnoseModule:IncreaseSize VM needs bigger host");
   }
   return delta;
}

bool QorDiagnoseModule::CheckVmLimit(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                     QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed)
{
   const int limit = GetExplicitLimit(vm, rsc);
   // A memory limit above the size gives nothing more: the size (grown as
   // far as a host holds) bounds what the VM uses.
   if (rsc == QOR_RESOURCE_MEM && vm._snapshotVm) {
      required = std::min<int>(required, SizeCap(_told, vm, rsc));
   }
   if (limit >= required) {
      return true;
   }
   if (!IsActionTypeAllowed(DIAG_INC_LIMIT, disallowed, model, faults)) {
      DiagnoseMsg(QorLevel::verbose, "QorDiagnoseModule::CheckVmLimit: DIAG_INC_LIMIT disallowed");
      return false;
   }
   const int delta = required - limit;
   AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_LIMIT, rsc, vm.GetId(), delta));
   const int64_t before = vm._qorAlloc._resAlloc[rsc].GetLimitOrUnlimited();
   SetExplicitLimit(vm, rsc, required);
   TellChange(DIAG_INC_LIMIT, rsc, &vm, delta, before, vm._qorAlloc._resAlloc[rsc].GetLimitOrUnlimited());
   return true;
}

bool QorDiagnoseModule::CheckLimits(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                    QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed)
{
   const int maxEnt = vm.GetEntitledResource(maxEntType[rsc]);
   if (maxEnt >= required) {
      return false;
   }
   if (!IsActionTypeAllowed(DIAG_INC_LIMIT, disallowed, model, faults)) {
      return false;
   }
   const bool sharesLocked = Has(disallowed, DIAG_INC_SHARES);
   const int amount = required - maxEnt;
   return IncreaseLimit(algo, vm, rsc, maxEnt, amount, sharesLocked) >= amount;
}

int QorDiagnoseModule::IncreaseLimit(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int maxEnt,
                                     int amount, bool sharesLocked)
{
   int64_t current = maxEnt;
   int64_t needed = static_cast<int64_t>(maxEnt) + amount;
   QorNode* child = &vm;
   for (;;) {
      QorRebalGroup* parent = FindRebalGroup(algo, child->GetParentId());
      if (parent == nullptr) {
         return 0;
      }
      if (current == GetExplicitLimit(*child, rsc)) {
         // The child's own limit is what binds: raise it to what is needed.
         const int delta = QorSaturate<int>(needed - current);
         AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_LIMIT, rsc, child->GetId(), delta));
         const int64_t before = child->_qorAlloc._resAlloc[rsc].GetLimitOrUnlimited();
         SetExplicitLimit(*child, rsc, needed);
         TellChange(DIAG_INC_LIMIT, rsc, child, delta, before, child->_qorAlloc._resAlloc[rsc].GetLimitOrUnlimited());
      }
      const QorEntitled::RscType kind = maxEntType[rsc];
      current = parent->_entitlements.GetEntitlement(kind)._entitled;
      const int64_t available = current - parent->_childrenMinSum[kind];
      const double fraction = GetSharesPercent(*parent, *child, rsc);
      if (!(fraction > 0.0)) {
         // A child without shares among siblings with shares gets nothing
         // of the parent, however far the parent grows.
         return 0;
      }
      const int64_t used = child->GetUsedMin(rsc);
      if (static_cast<double>(available) * fraction >= static_cast<double>(needed) ||
          (needed - used < available && !sharesLocked)) {
         needed = current;
      } else {
         needed = static_cast<int64_t>(static_cast<double>(needed) / fraction);
      }
      if (needed == current) {
         return amount;
      }
      child = parent;
   }
}

bool QorDiagnoseModule::CheckShares(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                    int current, QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed)
{
   if (!IsActionTypeAllowed(DIAG_INC_SHARES, disallowed, model, faults)) {
      DiagnoseMsg(QorLevel::verbose, "QorDiagnoseModule::CheckShares: Disallow DIAG_INC_SHARES deltaNeeded=%d",
                  required - current);
      return false;
   }
   int64_t needed = required;
   QorNode* child = &vm;
   QorRebalGroup* parent = FindRebalGroup(algo, child->GetParentId());
   const QorEntitled::RscType kind = targetEntType[rsc];
   while (parent != nullptr) {
      const int64_t parentEnt = parent->_entitlements.GetEntitlement(kind)._entitled;
      const int64_t used = child->GetUsedMin(rsc);
      if (used >= needed) {
         return true;
      }
      const double fraction = GetSharesPercent(*parent, *child, rsc);
      if (!(fraction > 0.0)) {
         return false;
      }
      if (static_cast<int64_t>(static_cast<double>(parentEnt) * fraction) >= needed) {
         return true;
      }
      if (parentEnt - parent->_childrenMinSum[kind] > needed - used) {
         // This pool has room: the child's share of it is what is short.
         const int shares = GetNodeShares(*child, rsc);
         const double percent = std::ceil(100.0 * static_cast<double>(needed) / static_cast<double>(parentEnt)) / 100.0;
         const double sum = parent->_childrenSharesSum[rsc == QOR_RESOURCE_CPU ? 0 : 1];
         const double raw = std::ceil((sum * percent - shares) / (1.0 - percent));
         if (!(percent < 1.0) || !std::isfinite(raw) || raw <= 0.0) {
            // No share count gives the child that fraction of its pool.
            return false;
         }
         const int delta = QorSaturate<int>(static_cast<int64_t>(std::min(raw, static_cast<double>(INT_MAX))));
         AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_SHARES, rsc, child->GetId(), delta));
         QorResourceAllocInfo& alloc = child->_qorAlloc._resAlloc[rsc];
         alloc._sharesLevel = Kox::SharesInfo::custom;
         alloc._shares = QorSaturate<int32_t>(static_cast<int64_t>(shares) + delta);
         TellChange(DIAG_INC_SHARES, rsc, child, delta, shares, alloc._shares);
         return true;
      }
      needed = static_cast<int64_t>(static_cast<double>(needed) / fraction);
      if (needed == parentEnt) {
         return true;
      }
      child = parent;
      parent = FindRebalGroup(algo, child->GetParentId());
   }
   return false;
}

bool QorDiagnoseModule::CheckAvailRes(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                      QorVm& model, QorFaults&, const QorDisallowedSet& disallowed)
{
   const QorGroup* parent = vm.GetParent();
   if (parent == nullptr) {
      return false;
   }
   const int64_t available = static_cast<int64_t>(parent->GetAvailableMin(rsc, true)) + model.GetUsedMin(rsc);
   if (available >= required) {
      return true;
   }
   if (parent->_qorAlloc._resAlloc[rsc].GetLimitOrUnlimited() < required) {
      return false;
   }
   QorFaults scratch;
   if (!IsActionTypeAllowed(DIAG_DEC_OTHERS_RESERVATION, disallowed, model, scratch)) {
      return false;
   }
   return DecreaseOthersReservation(algo, vm, rsc, QorSaturate<int>(required - available)) != 0;
}

int QorDiagnoseModule::DecreaseOthersReservation(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc,
                                                 int amount)
{
   QorGroup* parent = vm.GetParent();
   if (parent == nullptr) {
      return 0;
   }
   int64_t total = 0;
   for (const Ref<QorNode>& sibling : parent->_children) {
      if (sibling->GetId() == vm.GetId() || IsSpareModelVm(*sibling)) {
         continue;
      }
      const int reservation = sibling->_qorAlloc._resAlloc[rsc].GetReservationOr0();
      if (reservation > 0) {
         total += reservation;
      }
   }
   if (total == 0 || amount >= total) {
      return 0;
   }
   for (const Ref<QorNode>& sibling : parent->_children) {
      if (sibling->GetId() == vm.GetId() || IsSpareModelVm(*sibling)) {
         continue;
      }
      QorResourceAllocInfo& alloc = sibling->_qorAlloc._resAlloc[rsc];
      const int reservation = alloc.GetReservationOr0();
      if (reservation <= 0) {
         continue;
      }
      const int decrease = static_cast<int>(static_cast<float>(amount) *
                                            (static_cast<float>(reservation) / static_cast<float>(total)));
      alloc._reservation = reservation - decrease;
      // The working copy too, which the entitlements are computed from.
      QorNode* working = sibling->GetObjectType() == QOR_OBJECT_TYPE_GROUP
                            ? static_cast<QorNode*>(FindRebalGroup(algo, sibling->GetId()))
                            : static_cast<QorNode*>(algo.FindRebalVm(sibling->GetId()));
      if (working != nullptr) {
         working->_qorAlloc._resAlloc[rsc]._reservation = reservation - decrease;
      }
      AddDiagnoseRec(algo,
                     Brakvel::MakeRef<QorActionIncAlloc>(DIAG_DEC_OTHERS_RESERVATION, rsc, sibling->GetId(), decrease));
      TellChange(DIAG_DEC_OTHERS_RESERVATION, rsc, sibling.GetPtr(), decrease, reservation, reservation - decrease);
   }
   int spare[QOR_RESOURCE_NUM];
   if (SpareReservations(algo, spare)) {
      SetSpareReservations(algo, rsc, spare[rsc]);
   }
   return amount;
}

bool QorDiagnoseModule::CheckReservation(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                         QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed)
{
   const int current = vm.GetEntitledResource(targetEntType[rsc]);
   if (required - current <= 0) {
      return false;
   }
   if (!IsActionTypeAllowed(DIAG_INC_RESERVATION, disallowed, model, faults)) {
      return false;
   }
   const bool capacityAllowed = !Has(disallowed, DIAG_INC_CLUSTER_CAPACITY);
   if (IncreaseReservation(algo, vm, rsc, current, required - current, capacityAllowed) >= 0) {
      return true;
   }
   // The cluster lacks the capacity that the raise needs, which may not be
   // added: the fault tells so.
   IsActionTypeAllowed(DIAG_INC_CLUSTER_CAPACITY, disallowed, model, faults);
   return false;
}

int QorDiagnoseModule::IncreaseReservation(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc,
                                           int current, int amount, bool capacityAllowed)
{
   int64_t needed = static_cast<int64_t>(current) + amount;
   if (rsc == QOR_RESOURCE_MEM) {
      // Only the overhead the VM is sure to have on top of its reservation.
      needed -= vm._snapshotVm ? GetReservedOverhead(*vm._snapshotVm) : 0;
   }
   QorResourceAllocInfo& alloc = vm._qorAlloc._resAlloc[rsc];
   const int reservation = alloc.GetReservationOr0();
   if (reservation >= needed) {
      return amount;
   }
   const int32_t raised = QorSaturate<int32_t>(needed);
   const int delta = QorSaturate<int>(static_cast<int64_t>(raised) - reservation);

   // First what the raise asks of the pools above, without changing them.
   // `growth` is how much more the node the walk comes from uses than the
   // model says: the VM's raise, then what a pool passes on of it (an
   // expandable pool only the part above its own reservation, a raised
   // pool its raise).
   struct PoolRaise {
      QorGroup* pool;
      int missing;
   };
   std::vector<PoolRaise> raises;
   QorVm& model = *vm._snapshotVm;
   int64_t growth = static_cast<int64_t>(raised) - model._qorAlloc._resAlloc[rsc].GetReservationOr0();
   QorGroup* root = vm.GetParent();
   QorGroup* pool = root;
   int64_t rootGrowth = 0;
   while (pool != nullptr) {
      if (pool->GetParent() == nullptr) {
         root = pool;
         rootGrowth = growth;
         break;
      }
      root = pool->GetParent();
      QorResourceAllocInfo& poolAlloc = pool->_qorAlloc._resAlloc[rsc];
      if (poolAlloc.IsExpandable()) {
         const int64_t children = pool->GetChildrenUsedMin(rsc);
         const int64_t own = poolAlloc.GetReservationOr0();
         growth = std::max(own, children + growth) - std::max(own, children);
         pool = pool->GetParent();
         continue;
      }
      const int64_t available = static_cast<int64_t>(pool->GetAvailableMin(rsc, false)) - growth;
      if (available >= 0) {
         break; // the pool holds the raise: nothing reaches its parent
      }
      // What the pool lacks, negated in 64 bits: a dumped limit of -1 below
      // children that use the whole int range leaves INT_MIN available.
      raises.push_back({pool, QorSaturate<int>(-available)});
      growth = raises.back().missing;
      pool = pool->GetParent();
   }
   // A pool that holds the raise passes nothing on to the root (rootGrowth
   // stays 0), but the spare VMs below are checked against the cluster
   // whatever depth the walk stopped at.
   while (root != nullptr && root->GetParent() != nullptr) {
      root = root->GetParent();
   }
   // Then what the cluster holds: the spare VMs, sized after the largest
   // VM, grow with the VM's reservation wherever it sits.
   int spare[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   const Brakvel::Optional<int32_t> kept = alloc._reservation;
   alloc._reservation = raised;
   const bool spares = SpareReservations(algo, spare);
   alloc._reservation = kept;
   int64_t spareGrowth = 0;
   if (spares) {
      for (const auto& s : algo._config->_spareVms) {
         spareGrowth += static_cast<int64_t>(spare[rsc]) - s->_qorAlloc._resAlloc[rsc].GetReservationOr0();
      }
   }
   int64_t lacking = 0;
   int64_t capacity = 0;
   if (root != nullptr && root->GetParent() == nullptr) {
      const int64_t added = rsc < QOR_RESOURCE_HOST_NUM ? _capacityAdded[rsc] : 0;
      capacity = static_cast<int64_t>(root->_qorAlloc._resAlloc[rsc].GetReservationOr0()) + added;
      lacking = -(static_cast<int64_t>(root->GetAvailableMin(rsc, false)) + added - rootGrowth - spareGrowth);
   }
   const char* unit = QorDiagnoseUnit(rsc);
   std::string sparesText;
   if (spares && spareGrowth != 0) {
      sparesText = ", the " + std::to_string(algo._config->_spareVms.size()) + " spare VMs reserving " +
                   std::to_string(spare[rsc]) + " " + unit + " each";
   }
   // With the engine's check, what the cluster holds is the check's to
   // tell: these figures are the greedy's own estimate.
   const int estimateLevel = _deferChanges ? QorLevel::verbose : QorLevel::info;
   if (lacking > 0 && !capacityAllowed) {
      std::vector<ToldChange> refused = {
         {DIAG_INC_RESERVATION, rsc, vm.GetId(), "VM " + vm.GetName(), delta, reservation, raised}};
      for (const PoolRaise& r : raises) {
         const int64_t before =
            UserReservation(r.pool->GetId(), rsc, r.pool->_qorAlloc._resAlloc[rsc].GetReservationOr0());
         const int64_t after = static_cast<int64_t>(r.pool->_qorAlloc._resAlloc[rsc].GetReservationOr0()) + r.missing;
         refused.push_back({DIAG_INC_RESERVATION, rsc, r.pool->GetId(), "pool " + r.pool->GetName(), after - before,
                            before, after});
      }
      _refusedRaises.push_back(refused);
      DiagnoseMsg(estimateLevel,
                  "VM %s %s reservation not raised to %d %s: the cluster lacks %lld %s of %s capacity for it (its "
                  "reservations would total %lld %s%s, of %lld %s)",
                  vm.GetName().c_str(), QorResourceStr(rsc), raised, unit, static_cast<long long>(lacking), unit,
                  QorResourceStr(rsc), static_cast<long long>(capacity + lacking), unit, sparesText.c_str(),
                  static_cast<long long>(capacity), unit);
      return -1;
   }

   // The changes: on the model, which the pools' sums read, and on the
   // working copies, which the entitlements are computed from.
   AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_RESERVATION, rsc, vm.GetId(), delta));
   TellChange(DIAG_INC_RESERVATION, rsc, &vm, delta, reservation, raised);
   alloc._reservation = raised;
   model._qorAlloc._resAlloc[rsc]._reservation = raised;
   for (const PoolRaise& r : raises) {
      QorResourceAllocInfo& poolAlloc = r.pool->_qorAlloc._resAlloc[rsc];
      const int before = poolAlloc.GetReservationOr0();
      const int32_t after = QorSaturate<int32_t>(static_cast<int64_t>(before) + r.missing);
      AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_RESERVATION, rsc, r.pool->GetId(), r.missing));
      TellChange(DIAG_INC_RESERVATION, rsc, r.pool, r.missing, before, after);
      poolAlloc._reservation = after;
      if (QorRebalGroup* working = FindRebalGroup(algo, r.pool->GetId())) {
         working->_qorAlloc._resAlloc[rsc]._reservation = after;
      }
   }
   if (spares) {
      SetSpareReservations(algo, rsc, spare[rsc]);
   }
   if (lacking > 0) {
      IncreaseClusterCapacity(algo, vm, rsc, QorSaturate<int>(lacking));
      DiagnoseMsg(estimateLevel, "(the cluster's %s reservations then total %lld %s%s)", QorResourceStr(rsc),
                  static_cast<long long>(capacity + lacking), unit, sparesText.c_str());
   } else if (!sparesText.empty()) {
      DiagnoseMsg(estimateLevel, "(the cluster's %s reservations then total %lld %s%s, of %lld %s)",
                  QorResourceStr(rsc), static_cast<long long>(capacity + lacking), unit, sparesText.c_str(),
                  static_cast<long long>(capacity), unit);
   }
   return vm.GetParent() == nullptr ? 0 : amount;
}

int QorDiagnoseModule::IncreaseClusterCapacity(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc,
                                               int amount)
{
   if (rsc == QOR_RESOURCE_CPU) {
      AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncCpuCapacity>(amount, vm._snapshotVm->_numVcpus));
   } else {
      AddDiagnoseRec(algo, Brakvel::MakeRef<QorActionIncAlloc>(DIAG_INC_CLUSTER_CAPACITY, QOR_RESOURCE_MEM,
                                                               QOR_INVALID_ID, amount));
   }
   TellChange(DIAG_INC_CLUSTER_CAPACITY, rsc, nullptr, amount, algo._totalCap[rsc],
              algo._totalCap[rsc] + amount);
   if (rsc < QOR_RESOURCE_HOST_NUM) {
      _capacityAdded[rsc] += amount;
   }
   if (QorResourceProvider* provider = algo.FindResourceProvider(vm.GetHostId())) {
      provider->_capacity[rsc] = QorSaturate<int>(static_cast<int64_t>(provider->_capacity[rsc]) + amount);
   }
   algo._totalCap[rsc] += amount;
   if (algo._rootGroup != nullptr) {
      const int total = QorSaturate<int>(algo._totalCap[rsc]);
      QorResourceAllocInfo& root = algo._rootGroup->_qorAlloc._resAlloc[rsc];
      root._reservation = total;
      root._limit = total;
   }
   return amount;
}

// ------------------------------------------------------------ the pool tree

std::vector<QorRebalGroup*> QorDiagnoseModule::GetPoolsInOrder(const QorRebalanceAlgorithm& algo)
{
   // The walk starts at the snapshot's root, whatever id the dump gave it.
   std::vector<QorRebalGroup*> pools;
   if (algo._rootGroup == nullptr) {
      return pools;
   }
   pools.push_back(algo._rootGroup);
   for (size_t i = 0; i < pools.size(); ++i) {
      for (const Ref<QorNode>& child : pools[i]->_rebalChildren) {
         if (child->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
            pools.push_back(static_cast<QorRebalGroup*>(child.GetPtr()));
         }
      }
   }
   return pools;
}

void QorDiagnoseModule::GetCount(const QorRebalanceAlgorithm& algo, int& pools, int& vms)
{
   if (algo._rootGroup == nullptr) {
      return;
   }
   ++pools;
   std::deque<const QorRebalGroup*> queue{algo._rootGroup};
   while (!queue.empty()) {
      const QorRebalGroup* pool = queue.front();
      queue.pop_front();
      for (const Ref<QorNode>& child : pool->_rebalChildren) {
         if (child->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
            ++pools;
            queue.push_back(static_cast<const QorRebalGroup*>(child.GetPtr()));
         } else {
            ++vms;
         }
      }
   }
}

int QorDiagnoseModule::GetCountOfVms(const QorRebalanceAlgorithm& algo)
{
   int pools = 0;
   int vms = 0;
   GetCount(algo, pools, vms);
   return vms;
}

int QorDiagnoseModule::GetCountOfRps(const QorRebalanceAlgorithm& algo)
{
   int pools = 0;
   int vms = 0;
   GetCount(algo, pools, vms);
   return pools;
}



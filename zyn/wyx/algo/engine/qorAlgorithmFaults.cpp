// The faults the algorithm records when it cannot do something: which fault
// of the management API explains the shortfall, the argument it carries,
// and the reason, VM and host it is filed under in the run's fault list.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <limits>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// needed / active; a resource with no active capacity left is short without
// bound, so any need of it outweighs a finite ratio of the other.
double NeedRatio(int needed, int active)
{
   if (active <= 0) {
      return std::numeric_limits<double>::infinity();
   }
   return static_cast<double>(needed) / static_cast<double>(active);
}

Ref<Kox::Fault::KoxFault> MakeWyxDisabledFault()
{
   return MakeRef<Kox::Fault::WyxDisabledOnVm>();
}

} // namespace

void QorRebalanceAlgorithm::AddFaultForVms(QorReasonCode reason, const QorConsumersLarger& consumers,
                                           const Ref<Kox::Fault::KoxFault>& fault)
{
   for (const Ref<QorResourceConsumerInfo>& consumer : consumers) {
      _faults.AddFault(reason, consumer->GetId(), QOR_INVALID_ID, fault);
   }
}

void QorRebalanceAlgorithm::GenerateNoCompatibleHostFault(bool noCompatibleHostWithoutHardRules,
                                                          const std::string& vmName,
                                                          Ref<Kox::Fault::KoxFault>& fault) const
{
   if (noCompatibleHostWithoutHardRules) {
      fault = MakeRef<Kox::Fault::NoCompatibleHost>();
      return;
   }
   // Only the hard VM/host rules leave the VM without a host.
   Ref<Kox::Fault::NoCompatibleHardAffinityHost> hardRule = MakeRef<Kox::Fault::NoCompatibleHardAffinityHost>();
   hardRule->vmName = vmName;
   fault = hardRule;
}

bool QorRebalanceAlgorithm::GenerateMinPoweredOnCapFault(Ref<Kox::Fault::KoxFault>& fault) const
{
   int active[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int needed[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   GetActiveCapacity(active);
   GetNeededPoweredOnCapacityForMin(needed);

   const bool cpuNeeded = needed[QOR_RESOURCE_CPU] > 0;
   const bool memNeeded = needed[QOR_RESOURCE_MEM] > 0;
   if (!cpuNeeded && !memNeeded) {
      return false;
   }
   // With both short, the resource that lacks the larger share of its
   // active capacity explains the fault; a tie goes to memory.
   bool reportCpu = cpuNeeded;
   if (cpuNeeded && memNeeded) {
      reportCpu = NeedRatio(needed[QOR_RESOURCE_CPU], active[QOR_RESOURCE_CPU]) >
                  NeedRatio(needed[QOR_RESOURCE_MEM], active[QOR_RESOURCE_MEM]);
   }
   if (reportCpu) {
      Ref<Kox::Fault::InsufficientStandbyCpuResource> cpu = MakeRef<Kox::Fault::InsufficientStandbyCpuResource>();
      cpu->available = active[QOR_RESOURCE_CPU];
      cpu->requested = needed[QOR_RESOURCE_CPU];
      fault = cpu;
   } else {
      Ref<Kox::Fault::InsufficientStandbyMemoryResource> mem =
         MakeRef<Kox::Fault::InsufficientStandbyMemoryResource>();
      mem->available = active[QOR_RESOURCE_MEM];
      mem->requested = needed[QOR_RESOURCE_MEM];
      fault = mem;
   }
   return true;
}

void QorRebalanceAlgorithm::AddMinPoweredOnCapFaults(QorReasonCode reason)
{
   // A cluster-wide enter-standby fault already explains the shortfall.
   const QorFaultsByHost* standby = _faults.GetFaultsByReasonVm(enterStandby, QOR_INVALID_ID);
   if (standby != nullptr && !standby->empty()) {
      return;
   }
   Ref<Kox::Fault::KoxFault> fault;
   if (GenerateMinPoweredOnCapFault(fault)) {
      _faults.AddFault(reason, QOR_INVALID_ID, QOR_INVALID_ID, fault);
   }
}

void QorRebalanceAlgorithm::AddIolbDisabledInternallyFault(QorReasonCode reason)
{
   _faults.AddFault(reason, QOR_INVALID_ID, QOR_INVALID_ID, MakeRef<Kox::Fault::StorageWyxIolbDisabledInternally>());
}

void QorRebalanceAlgorithm::AddInsufficientFailoverResourcesFault(QorReasonCode reason, QorId vmId)
{
   _faults.AddFault(reason, vmId, QOR_INVALID_ID, MakeRef<Kox::Fault::InsufficientFailoverResourcesFault>());
}

void QorRebalanceAlgorithm::AddVmInsufficientFailoverResourcesFault(QorReasonCode reason,
                                                                    const std::vector<QorVm*>& vms)
{
   for (const QorVm* vm : vms) {
      if (vm == nullptr) {
         continue;
      }
      // A VM with a more specific fault under the reason keeps it.
      const QorFaultsByHost* existing = _faults.GetFaultsByReasonVm(reason, vm->GetId());
      if (existing == nullptr || existing->empty()) {
         AddInsufficientFailoverResourcesFault(reason, vm->GetId());
      }
   }
}

void QorRebalanceAlgorithm::AddVmInsufficientFailoverResourcesFault(QorReasonCode reason,
                                                                    const QorInitPlaceGroupList& groups)
{
   for (const Ref<QorInitPlaceGroup>& group : groups) {
      if (!group) {
         continue;
      }
      for (const Ref<QorInitPlaceVm>& entry : group->GetVms()) {
         const QorId vmId = entry->GetVmId();
         const QorFaultsByHost* existing = _faults.GetFaultsByReasonVm(reason, vmId);
         if (existing == nullptr || existing->empty()) {
            AddInsufficientFailoverResourcesFault(reason, vmId);
         }
      }
   }
}

void QorRebalanceAlgorithm::AddSoftRuleVioFaults(const std::set<QorId>& vmIds)
{
   for (const QorId vmId : vmIds) {
      const QorRebalVm* vm = FindRebalVm(vmId);
      if (vm == nullptr) {
         continue;
      }
      const QorId hostId = vm->GetHostId();
      const QorHostSet& preferred = vm->GetPreferredHosts();
      if (!vm->GetCompatibleHosts().HasHostId(hostId) || preferred.HasHostId(hostId)) {
         continue;
      }
      // Preferred hosts exist but fixing the rule would cost too much;
      // without any, no host satisfies the rule at all.
      Ref<Kox::Fault::KoxFault> fault;
      if (!preferred.IsEmpty()) {
         Ref<Kox::Fault::SoftRuleVioCorrectionImpact> impact = MakeRef<Kox::Fault::SoftRuleVioCorrectionImpact>();
         impact->vmName = vm->GetName();
         fault = impact;
      } else {
         Ref<Kox::Fault::NoCompatibleSoftAffinityHost> none = MakeRef<Kox::Fault::NoCompatibleSoftAffinityHost>();
         none->vmName = vm->GetName();
         fault = none;
      }
      _faults.AddFault(vmHostSoftAffinity, vmId, hostId, fault);
   }
}

void QorRebalanceAlgorithm::AddQuarantineRuleVioFaults(const std::set<QorId>& vmIds)
{
   for (const QorId vmId : vmIds) {
      const QorRebalVm* vm = FindRebalVm(vmId);
      if (vm == nullptr) {
         continue;
      }
      const QorId hostId = vm->GetHostId();
      if (vm->_healthyHosts.HasHostId(hostId) || !vm->GetPreferredHosts().HasHostId(hostId)) {
         continue;
      }
      Ref<Kox::Fault::QuarantineModeFault> fault = MakeRef<Kox::Fault::QuarantineModeFault>();
      fault->vmName = vm->GetName();
      fault->faultType = vm->_healthyHosts.IsEmpty()
                            ? Kox::Fault::QuarantineModeFault::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST
                            : Kox::Fault::QuarantineModeFault::FAULTTYPE_CORRECTIONIMPACT;
      _faults.AddFault(hostInDegradation, vmId, hostId, fault);
   }
}

void QorRebalanceAlgorithm::AddWyxDisabledFault(const QorRebalVm* vm, const QorFaults& source, QorFaults& target) const
{
   if (vm == nullptr) {
      return;
   }
   const QorId hostId = vm->GetSrcHostId();
   const QorHostSet& compatible = vm->GetCompatibleHosts();
   if (compatible.HasHostId(hostId)) {
      // The registered host was allowed: the fault found there explains why
      // the VM could not stay.
      SingleFault found;
      if (source.GetFaultByReasonVmHost(powerOnVm, vm->GetId(), hostId, found)) {
         target.AddFault(powerOnVm, vm->GetId(), hostId, found);
         return;
      }
      // The search met no working host there to fault (a host not
      // connected, or one that crashed): the fault is that of the host's
      // state, as for any host that takes no VMs.
      const QorResourceProvider* provider = FindResourceProvider(hostId);
      ZynQorHostState state = QOR_HOST_NOT_CONNECTED;
      if (provider != nullptr) {
         state = provider->_state;
      } else if (_config != nullptr) {
         if (const Ref<QorHost> host = _config->FindHostWithId(hostId)) {
            state = host->GetHostState();
         }
      }
      if (state != QOR_HOST_OK) {
         target.AddFault(powerOnVm, vm->GetId(), hostId, MakeRef<Kox::Fault::InvalidHostState>());
      } else {
         target.AddFault(powerOnVm, vm->GetId(), hostId, MakeWyxDisabledFault());
      }
      return;
   }
   Ref<Kox::Fault::KoxFault> fault;
   if (!compatible.IsEmpty()) {
      fault = MakeWyxDisabledFault();
   } else {
      fault = MakeRef<Kox::Fault::NoCompatibleHost>();
   }
   target.AddFault(powerOnVm, vm->GetId(), hostId, fault);
}

void QorRebalanceAlgorithm::AddPinnedMoveFaults(QorReasonCode reason, const QorResourceConsumerInfo* consumer,
                                                QorFaults& faults) const
{
   if (consumer == nullptr) {
      return;
   }
   if (consumer->GetType() == QOR_CONSUMER_VM) {
      faults.AddFault(reason, consumer->GetId(), QOR_INVALID_ID, MakeWyxDisabledFault());
      return;
   }
   // A group moves only as a whole: its pinned members hold it, and the
   // others would have to break their affinity rule to leave without them.
   for (const QorRebalVm* vm : consumer->GetVmSet()) {
      if (vm->IsPinned()) {
         faults.AddFault(reason, vm->GetId(), QOR_INVALID_ID, MakeWyxDisabledFault());
      } else {
         faults.AddFault(reason, vm->GetId(), QOR_INVALID_ID, MakeRef<Kox::Fault::RuleViolation>(),
                         MakeRef<RuleInfoArgument>(QOR_AFFINITY, vm->GetId(), QOR_INVALID_ID));
      }
   }
}

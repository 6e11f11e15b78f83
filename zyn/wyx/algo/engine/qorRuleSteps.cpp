// Rule steps: which step of a run comes next (quarantine-mode rules and soft
// VM/host rules treated as hard, then soft rules only, then hard rules
// only), which VMs soft or quarantine-mode rules concern, and the turning of
// those rules into hard ones on the working VMs; with the two steps of
// initial placement for forked VMs.

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"

#include <cstdint>

namespace {

// A VM of an affinity group restricts the group to what both allow.
void UpdateAffinGroupCompatibility(QorRebalVm& vm)
{
   if (vm._affinGroupInfo.IsNull()) {
      return;
   }
   QorHostSet both;
   both.AddIntersection(vm.GetCompatibleHosts(), vm._affinGroupInfo->GetCompatibleHosts());
   vm._affinGroupInfo->SetCompatibleHosts(both);
}

} // namespace

bool QorRebalanceAlgorithm::HasOnlyHardRules(std::set<QorId>& softRuleVms, std::set<QorId>& quarantineRuleVms) const
{
   const bool infraUpdateHa = _config->_isInfraUpdateHaEnabled;
   bool onlyHard = true;
   for (const auto& entry : _rebalVms) {
      const QorRebalVm& vm = *entry.second;
      if (vm.GetPreferredHosts().Size() < vm.GetCompatibleHosts().Size()) {
         softRuleVms.insert(entry.first);
         onlyHard = false;
      }
      if (vm.HasQuarantinedPreferredHosts(infraUpdateHa)) {
         quarantineRuleVms.insert(entry.first);
         onlyHard = false;
      }
   }
   return onlyHard;
}

bool QorRebalanceAlgorithm::IsOnlyHardRuleImportant(std::set<QorId>& softRuleVms,
                                                    std::set<QorId>& quarantineRuleVms) const
{
   const bool onlyHard = HasOnlyHardRules(softRuleVms, quarantineRuleVms);
   if (Options().GetBoolOption(QOR_OPT_DROP_SOFT_VM_HOST_RULES_OVERUTILIZED) && IsClusterOverutilized()) {
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "Dropping soft VM/host rules and quarantine mode rules because cluster is overutilized");
      return true;
   }
   return onlyHard;
}

bool QorRebalanceAlgorithm::IsClusterOverutilized() const
{
   QorResource rsc = QOR_RESOURCE_CPU;
   return ZynQorUtil::GetDemandCapacityRatio(_totalCap, _histDemandSr, rsc) > 1.0f;
}

WyxAlgoStepType QorRebalanceAlgorithm::FindNextStep(WyxAlgoStepType current, std::set<QorId>& softRuleVms,
                                                    std::set<QorId>& quarantineRuleVms) const
{
   if (current == kInit && IsOnlyHardRuleImportant(softRuleVms, quarantineRuleVms)) {
      return kHardRule;
   }
   if (!quarantineRuleVms.empty()) {
      return kQuarantineRule;
   }
   if (!softRuleVms.empty() && current != kSoftRule) {
      return kSoftRule;
   }
   return kHardRule;
}

void QorRebalanceAlgorithm::UpdateCurrentStepAndSetRules(WyxAlgoStepType& current, std::set<QorId>& softRuleVms)
{
   if (current != kInit && current != kQuarantineRule && current != kSoftRule) {
      return;
   }
   // A fresh quarantine set: only a start from kInit fills it, so a later
   // call steps on instead of repeating the quarantine step.
   std::set<QorId> quarantineRuleVms;
   current = FindNextStep(current, softRuleVms, quarantineRuleVms);
   if (current != kQuarantineRule && current != kSoftRule) {
      return;
   }
   // Initial placement moves no running VM for a rule violation: the VMs
   // found violating are dropped.
   std::set<QorId> ruleVioVms;
   SetSoftVmHostRulesAsHard(current == kQuarantineRule, softRuleVms, ruleVioVms);
   if (current == kQuarantineRule) {
      SetQuarantineModeRulesAsHard(quarantineRuleVms, ruleVioVms);
   }
}

void QorRebalanceAlgorithm::SetSoftVmHostRulesAsHard(bool isQuarantineRuleStep, const std::set<QorId>& softRuleVms,
                                                     std::set<QorId>& ruleVioVms)
{
   const int rate = _config->_zabrixRate;
   for (const QorId id : softRuleVms) {
      QorRebalVm* vm = FindRebalVm(id);
      if (vm == nullptr) {
         continue;
      }
      const QorId hostId = vm->GetHostId();
      const QorHostSet& preferred = vm->GetPreferredHosts();
      QorId extraHost = QOR_INVALID_ID;
      if (!preferred.HasHostId(hostId) && vm->GetCompatibleHosts().HasHostId(hostId)) {
         // The VM runs on a host its soft rule does not prefer.
         if (rate < 5) {
            ruleVioVms.insert(id);
         } else {
            // No corrections at this migration rate: the current host stays
            // allowed and the violation is reported.
            Brakvel::Ref<Kox::Fault::KoxFault> fault;
            if (!preferred.IsEmpty()) {
               Brakvel::Ref<Kox::Fault::SoftRuleVioCorrectionDisallowed> disallowed =
                  Brakvel::MakeRef<Kox::Fault::SoftRuleVioCorrectionDisallowed>();
               disallowed->vmName = vm->GetName();
               fault = disallowed;
            } else {
               Brakvel::Ref<Kox::Fault::NoCompatibleSoftAffinityHost> noHost =
                  Brakvel::MakeRef<Kox::Fault::NoCompatibleSoftAffinityHost>();
               noHost->vmName = vm->GetName();
               fault = noHost;
            }
            _faults.AddFault(vmHostSoftAffinity, id, hostId, fault);
            extraHost = hostId;
         }
      }
      if (isQuarantineRuleStep) {
         vm->SetQuarantineRulesAsHard(extraHost);
      } else {
         vm->SetSoftRulesAsHard(extraHost);
      }
      UpdateAffinGroupCompatibility(*vm);
   }
}

void QorRebalanceAlgorithm::SetQuarantineModeRulesAsHard(const std::set<QorId>& quarantineRuleVms,
                                                         std::set<QorId>& ruleVioVms)
{
   const int rate = _config->_zabrixRate;
   for (const QorId id : quarantineRuleVms) {
      QorRebalVm* vm = FindRebalVm(id);
      if (vm == nullptr) {
         continue;
      }
      const QorId hostId = vm->GetHostId();
      QorId extraHost = QOR_INVALID_ID;
      if (!vm->_healthyHosts.HasHostId(hostId) && vm->GetPreferredHosts().HasHostId(hostId)) {
         // The VM runs on a quarantined host.
         if (rate >= 5) {
            Brakvel::Ref<Kox::Fault::QuarantineModeFault> fault = Brakvel::MakeRef<Kox::Fault::QuarantineModeFault>();
            fault->vmName = vm->GetName();
            fault->faultType = !vm->_healthyHosts.IsEmpty()
                                  ? Kox::Fault::QuarantineModeFault::FAULTTYPE_CORRECTIONDISALLOWED
                                  : Kox::Fault::QuarantineModeFault::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST;
            _faults.AddFault(hostInDegradation, id, hostId, fault);
            extraHost = hostId;
         } else {
            ruleVioVms.insert(id);
            vm->_quarantineVio = true;
         }
      }
      if (!vm->_quarantineRulesAsHard) {
         vm->SetQuarantineRulesAsHard(extraHost);
         UpdateAffinGroupCompatibility(*vm);
      }
   }
}

// ------------------------------------------------------ forked VMs

WyxAlgoStepType QorRebalanceAlgorithm::FindNextKasloStep(const std::vector<QorVm*>& vms,
                                                         WyxAlgoStepType current) const
{
   if (current == kKasloQuarantineRule || _config->_allQuarantinedExceptMaint.IsEmpty()) {
      return kKasloSoftRule;
   }
   // The hosts each VM prefers, as its working VM tells them; a VM without
   // one is not placed, and no rule is set on it.
   for (const QorVm* vm : vms) {
      const QorRebalVm* working = vm != nullptr ? FindRebalVm(vm->GetId()) : nullptr;
      if (working != nullptr && working->GetPreferredHosts().Intersects(_config->_allQuarantinedExceptMaint)) {
         return kKasloQuarantineRule;
      }
   }
   return kKasloSoftRule;
}

void QorRebalanceAlgorithm::UpdateKasloStepAndSetRules(const std::vector<QorVm*>& vms, WyxAlgoStepType& current)
{
   if (current != kKasloInit && current != kKasloQuarantineRule) {
      return;
   }
   current = FindNextKasloStep(vms, current);
   SetPreferredOrHealthyHostForKaslo(vms, current == kKasloQuarantineRule);
}

void QorRebalanceAlgorithm::SetPreferredOrHealthyHostForKaslo(const std::vector<QorVm*>& vms, bool isQuarantineStep)
{
   for (const QorVm* vm : vms) {
      if (vm == nullptr || vm->_childForkGroupId.empty()) {
         continue;
      }
      QorRebalVm* working = FindRebalVm(vm->GetId());
      if (working != nullptr) {
         working->SetRulesAsHardForKaslo(working->GetPreferredHosts(), _config->_allQuarantinedExceptMaint,
                                         isQuarantineStep);
         // A fork VM placed together with its parents is one affinity group,
         // whose hosts were taken before the rule was made hard: narrow them
         // as well, or the group may land off the parents' hosts.
         UpdateAffinGroupCompatibility(*working);
      }
   }
}

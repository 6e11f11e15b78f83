// The non-resource-actions entry of the rebalance module: live migrations
// from mandatory moves and load balancing, the host-health proposals and the
// host power proposals. Soft VM/host rules and quarantine-mode rules may be
// impossible to honour, so a run is tried with the rules made weaker step by
// step (quarantine-mode and soft rules as hard, soft rules as hard, hard
// rules only) and the run judged best is the answer.

#include "wyx/algo/engine/qorRebalanceModule.h"

#include "wyx/algo/engine/qorDumpFiles.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/base/qorLog.h"

#include <set>
#include <string>

namespace {

// Assigning an AlgoRef makes the holder refer to another algorithm object, while assigning through
// it, as in algo = *power, copies that object's whole state into the one already held. Both forms
// are used below and they are not interchangeable.
typedef Brakvel::Ref<QorRebalanceAlgorithm> AlgoRef;

// One run of the non-resource-actions entry over an algorithm object, and
// the choice among the runs of the rule steps.
class NonResActionsRun {
public:
   NonResActionsRun(QorRebalanceModule& module, QorDomainConfig& config)
      : _module(module), _config(config), _options(*module.GetOptions())
   {
   }

   // The reference is both input and output: on return it may refer to a clone made for one of the
   // rule steps, so the caller must read recommendations and faults through it only after the
   // call.
   void DispatchWyxJov(AlgoRef& algo);
   void RunWyxJovAlgosHelper(QorRebalanceAlgorithm& algo, const std::set<QorId>& softRuleVms,
                             const std::set<QorId>& quarantineRuleVms, WyxAlgoStepType step, QorFaults& faults);
   void RunWyxJovAlgos(QorRebalanceAlgorithm& algo, const std::set<QorId>& ruleVioVms);
   void DispatchProwatch(QorRebalanceAlgorithm& algo);
   bool GetPowerProposals(bool lbTruncated, QorRebalanceAlgorithm& algo);
   bool HostPowerActionPending(bool powerOn) const;
   // The score is written only when the utilization check really runs; otherwise the array keeps
   // what the caller put there, which is why callers start it at zero.
   bool IsOverutilized(const QorRebalanceAlgorithm& algo, bool hardRuleOnly, float score[QOR_RESOURCE_NUM]) const;
   bool IsSoftRuleStepBetter(const QorRebalanceAlgorithm& softAlgo, bool quarantineEmpty, size_t quarantineFaults,
                             size_t softFaults, bool quarantineOver, bool softOver,
                             const float quarantineScore[QOR_RESOURCE_NUM],
                             const float softScore[QOR_RESOURCE_NUM]) const;
   bool IsHardRuleStepBetter(const QorRebalanceAlgorithm& algo, bool softBest, size_t prevFaults, size_t hardFaults,
                             bool prevOver, const float prevScore[QOR_RESOURCE_NUM]) const;

private:
   QorRebalanceModule& _module;
   QorDomainConfig& _config;
   const QorOptions& _options;
};

void NonResActionsRun::DispatchWyxJov(AlgoRef& algo)
{
   std::set<QorId> softRuleVms;
   std::set<QorId> quarantineRuleVms;
   // When only hard rules matter, one run on the entry's own object is enough. No rule was raised
   // to hard, so the set of violating VMs is empty, and the broken softer rules are reported as
   // faults afterwards.
   if (algo->IsOnlyHardRuleImportant(softRuleVms, quarantineRuleVms)) {
      RunWyxJovAlgos(*algo, std::set<QorId>());
      algo->AddSoftRuleVioFaults(softRuleVms);
      algo->AddQuarantineRuleVioFaults(quarantineRuleVms);
      return;
   }

   // Every step starts from the pending recommendations as they were: a run
   // may change them.
   const QorRecList savedPending = _config._pendingActions;
   QorFaults stepFaults;

   // Quarantine-mode and soft rules as hard.
   AlgoRef quarantineAlgo;
   // Two counts of the same run. The plain one includes soft-affinity faults and is compared with
   // the soft step; the strict one leaves them out and is compared with the hard step, whose own
   // count leaves them out too.
   size_t quarantineFaultsStrict = 0;
   size_t quarantineFaults = 0;
   bool quarantineOver = true;
   bool tryRelaxed = true;
   float quarantineScore[QOR_RESOURCE_NUM] = {};
   if (!quarantineRuleVms.empty()) {
      quarantineAlgo = algo->Clone();
      RunWyxJovAlgosHelper(*quarantineAlgo, softRuleVms, quarantineRuleVms, kQuarantineRule, stepFaults);
      // Both counts must be taken here, because the next step overwrites stepFaults.
      quarantineFaultsStrict = stepFaults.CountAllExcept(hostInDegradation, vmHostSoftAffinity);
      quarantineFaults = stepFaults.CountAllExcept(hostInDegradation);
      quarantineOver = IsOverutilized(*quarantineAlgo, false, quarantineScore);
      // A run with no counted fault and no overutilization makes the soft step needless. If it has
      // 2 faults and both are vmHostSoftAffinity, the soft step is still tried, yet the strict
      // count is 0, so this run can be accepted below if the soft one is not better.
      tryRelaxed = quarantineOver || quarantineFaults > 0;
   }

   // Soft rules as hard.
   bool softBest = false;
   AlgoRef softAlgo;
   size_t softFaultsStrict = 0;
   bool softOver = true;
   bool tryHard = true;
   float softScore[QOR_RESOURCE_NUM] = {};
   if (!softRuleVms.empty() && tryRelaxed) {
      _config._pendingActions = savedPending;
      softAlgo = algo->Clone();
      RunWyxJovAlgosHelper(*softAlgo, softRuleVms, quarantineRuleVms, kSoftRule, stepFaults);
      softOver = IsOverutilized(*softAlgo, false, softScore);
      const size_t softFaults = stepFaults.CountAllExcept(hostInDegradation);
      softBest = IsSoftRuleStepBetter(*softAlgo, quarantineRuleVms.empty(), quarantineFaults, softFaults,
                                      quarantineOver, softOver, quarantineScore, softScore);
      softFaultsStrict = stepFaults.CountAllExcept(hostInDegradation, vmHostSoftAffinity);
      // The hard step is worth a run only if the soft one left faults other than soft affinity and
      // degradation, or left hosts overutilized.
      tryHard = softFaultsStrict > 0 || softOver;
   }

   if (softBest) {
      if (!tryHard) {
         algo = softAlgo;
         // The soft step did not enforce the quarantine-mode rules, so the VMs that break them are
         // reported on the object that becomes the answer.
         algo->AddQuarantineRuleVioFaults(quarantineRuleVms);
         return;
      }
   } else if (!quarantineAlgo.IsNull() && quarantineFaultsStrict == 0 && !quarantineOver) {
      algo = quarantineAlgo;
      return;
   }

   // Hard rules only, on the entry's own object.
   _config._pendingActions = savedPending;
   // The earlier steps worked on clones, so this object still has the state it had on entry and
   // the hard step does not inherit their moves.
   RunWyxJovAlgosHelper(*algo, softRuleVms, quarantineRuleVms, kHardRule, stepFaults);
   const size_t hardFaults = stepFaults.CountAllExcept(hostInDegradation, vmHostSoftAffinity);
   // Null when neither earlier step ran; the hard run then stands without a comparison. Otherwise
   // this is the better of the earlier runs, and the figures passed below must come from that same
   // run.
   const AlgoRef& relaxed = softBest ? softAlgo : quarantineAlgo;
   if (relaxed.IsNull() ||
       IsHardRuleStepBetter(*algo, softBest, softBest ? softFaultsStrict : quarantineFaultsStrict, hardFaults,
                            softBest ? softOver : quarantineOver, softBest ? softScore : quarantineScore)) {
      algo->AddSoftRuleVioFaults(softRuleVms);
      algo->AddQuarantineRuleVioFaults(quarantineRuleVms);
      return;
   }
   algo = relaxed;
   if (softBest) {
      algo->AddQuarantineRuleVioFaults(quarantineRuleVms);
   }
}

void NonResActionsRun::RunWyxJovAlgosHelper(QorRebalanceAlgorithm& algo, const std::set<QorId>& softRuleVms,
                                            const std::set<QorId>& quarantineRuleVms, WyxAlgoStepType step,
                                            QorFaults& faults)
{
   std::set<QorId> ruleVioVms;
   if (step != kHardRule) {
      // Both calls add to the same ruleVioVms, so the run gets the violators of all rules raised
      // to hard in this step. The hard step leaves the rules alone and passes an empty set.
      algo.SetSoftVmHostRulesAsHard(step == kQuarantineRule, softRuleVms, ruleVioVms);
      if (step == kQuarantineRule) {
         algo.SetQuarantineModeRulesAsHard(quarantineRuleVms, ruleVioVms);
      }
   }
   RunWyxJovAlgos(algo, ruleVioVms);
   // Copied after the power proposals as well, so the faults they add to the object weigh in the
   // choice between steps.
   faults = algo._faults;
}

void NonResActionsRun::RunWyxJovAlgos(QorRebalanceAlgorithm& algo, const std::set<QorId>& ruleVioVms)
{
   const bool lbTruncated = algo.GetNewPlacement(_options.GetBoolOption(QOR_OPT_POWER), false, true, ruleVioVms);
   if (algo._config->_isInfraUpdateHaEnabled) {
      DispatchProwatch(algo);
   }
   if (!algo._skipPowerProposals) {
      GetPowerProposals(lbTruncated, algo);
   }
}

void NonResActionsRun::DispatchProwatch(QorRebalanceAlgorithm& algo)
{
   const QorDomainConfig& config = *algo._config;
   algo.PackEnterQuarantineModeProposals(config._enteringQuarantine);
   algo.AddExitQuarantineModeProposals(config._exitingQuarantine);
   algo.PackEnterMaintenanceModeProposals(config._enteringMaintenanceMode);
}

bool NonResActionsRun::GetPowerProposals(bool lbTruncated, QorRebalanceAlgorithm& algo)
{
   algo.LogTotalDemandActiveCapacity();
   if (!_options.GetBoolOption(QOR_OPT_POWER)) {
      return false;
   }
   AlgoRef power;
   QorHostSet exitStandbyHosts;
   float highScore[QOR_RESOURCE_NUM] = {};
   float lowScore[QOR_RESOURCE_NUM] = {};
   bool considerPowerOn = false;
   bool considerPowerOff = false;
   algo.GetLoadBalDemandCapacityStatus(power, exitStandbyHosts, lbTruncated, highScore, lowScore, considerPowerOn,
                                       considerPowerOff);

   bool poweredOn = false;
   // With a power-on already pending no further one is proposed. A shortfall is reported only if
   // the minimum capacity is neither met now nor reachable.
   if (HostPowerActionPending(true)) {
      if (!algo.CheckMinPoweredOnCapacity() && !algo.PossibleToReachMinPoweredOnCapacity()) {
         algo.AddMinPoweredOnCapFaults(increaseCapacity);
      }
   } else {
      if (considerPowerOn && !power.IsNull() &&
          power->GetPowerOnProposals(highScore, lowScore, exitStandbyHosts, false, &algo, considerPowerOff)) {
         // Copying the state, rather than rebinding, keeps the caller's object and lets the
         // minimum-capacity check below see the hosts just proposed for power-on.
         algo = *power;
         poweredOn = true;
      }
      // Checked even after a load-driven power-on, since that may still leave the powered-on
      // capacity under the minimum.
      if (!algo.CheckMinPoweredOnCapacity()) {
         bool added = false;
         algo.PowerOnForMinCapacity(increaseCapacity, false, added);
         poweredOn = poweredOn || added;
      }
   }

   // Unless the option is set, one reason is enough to skip power-off: a host powered on in this
   // run, hosts chosen to leave standby, no wish for power-off, a truncated load balancing, or a
   // pending recommendation.
   if (!_options.GetBoolOption(QOR_OPT_JUX_JOV_CALL) &&
       (poweredOn || !exitStandbyHosts.IsEmpty() || !considerPowerOff || lbTruncated ||
        HostPowerActionPending(false))) {
      return poweredOn;
   }
   bool poweredOff = false;
   if (!power.IsNull() &&
       power->GetPowerOffProposals(highScore, lowScore, _options.GetIntOption(QOR_OPT_HOSTS_MIN_UPTIME_SECS))) {
      // The copy must come before the packing, which works on algo and finds the power-off
      // proposals there only once they are copied.
      algo = *power;
      algo.PackPowerOffProposals();
      poweredOff = true;
   }
   return poweredOn || poweredOff;
}

bool NonResActionsRun::HostPowerActionPending(bool powerOn) const
{
   const QorRecList& pending = QorPendingRecs(&_module, _config);
   bool found = false;
   if (powerOn) {
      // Power-on looks for a pending action that powers a host on, whereas for power-off any
      // pending recommendation counts. A single pending migration therefore holds back power-off
      // but not power-on.
      for (const auto& rec : pending) {
         for (const auto& action : rec->_action) {
            const auto* power = dynamic_cast<const QorActionPower*>(action.GetPtr());
            if (power != nullptr && power->_on) {
               found = true;
               break;
            }
         }
         if (found) {
            break;
         }
      }
   } else {
      found = !pending.empty();
   }
   if (found) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "HostPowerActionPending: skip power-%1 proposals.",
              powerOn ? "on" : "off");
   }
   return found;
}

bool NonResActionsRun::IsOverutilized(const QorRebalanceAlgorithm& algo, bool hardRuleOnly,
                                      float score[QOR_RESOURCE_NUM]) const
{
   // With the option off, the quarantine and soft steps never count as overutilized, so faults
   // alone decide between them. The hard step passes hardRuleOnly and is measured in either case.
   if (hardRuleOnly || _options.GetBoolOption(QOR_OPT_DROP_SOFT_VM_HOST_RULES_OVERUTILIZED)) {
      return algo.GetHostUtilDistRange(1.0f, 1.0f, 1.0f, true, DEMAND_HISTORY_SR, score, false);
   }
   return false;
}

bool NonResActionsRun::IsSoftRuleStepBetter(const QorRebalanceAlgorithm& softAlgo, bool quarantineEmpty,
                                            size_t quarantineFaults, size_t softFaults, bool quarantineOver,
                                            bool softOver, const float quarantineScore[QOR_RESOURCE_NUM],
                                            const float softScore[QOR_RESOURCE_NUM]) const
{
   // Fewer faults win outright: 2 against 3 picks the soft run. With 2 against 2, or more than the
   // quarantine run, it wins only if that run was overutilized and the soft one is not, or
   // compares better by score.
   return quarantineEmpty || softFaults < quarantineFaults ||
          (quarantineOver && (!softOver || softAlgo.CompareHostScore(true, quarantineScore, softScore) > 0));
}

bool NonResActionsRun::IsHardRuleStepBetter(const QorRebalanceAlgorithm& algo, bool softBest, size_t prevFaults,
                                            size_t hardFaults, bool prevOver,
                                            const float prevScore[QOR_RESOURCE_NUM]) const
{
   const char* text = softBest ? "soft" : "quarantine";
   if (hardFaults < prevFaults) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Dropping %1 rules because faults %2 vs %3", text, hardFaults,
              prevFaults);
      return true;
   }
   if (!prevOver) {
      return false;
   }
   float hardScore[QOR_RESOURCE_NUM] = {};
   // If the hard run is not overutilized the scores are not compared and it wins, even with more
   // faults than the earlier run. If it is, it must compare strictly better, as a tie keeps the
   // rules.
   if (IsOverutilized(algo, true, hardScore) && algo.CompareHostScore(true, prevScore, hardScore) <= 0) {
      return false;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "Dropping %1 rules due to overutilization", text);
   return true;
}

} // namespace

QorStatus QorRebalanceModule::ProposeNonResActions(bool fixStats, QorDomainConfig* cfg, QorDomainStats* stats,
                                                   std::list<Brakvel::Ref<QorRecommendation>>& recs,
                                                   QorFaults& faults)
{
   QorEntryFrame frame(*this, PROPOSE_NON_RES_ACTIONS, "ProposeNonResActions", cfg, stats);
   frame.DumpInputProposeActions(fixStats);
   const QorStatus checkStatus = frame.CheckDomain(fixStats, faults, true, true);
   if (checkStatus != QOR_OK) {
      return frame.EndAfterFailedCheck(checkStatus);
   }

   AlgoRef algo = GetAlgorithm(cfg, stats, true, false);
   const char* csvDir = _csvDir.has_value() ? _csvDir->c_str() : nullptr;
   algo->PrintCsv(csvDir, true);

   NonResActionsRun run(*this, *cfg);
   run.DispatchWyxJov(algo);

   // Read only now, because DispatchWyxJov may have pointed algo at a clone.
   recs = algo->_recList;
   faults = algo->_faults;

   algo->LogVmHostConfig();
   algo->PrintCsv(csvDir, false);
   return frame.End(QOR_OK, recs);
}

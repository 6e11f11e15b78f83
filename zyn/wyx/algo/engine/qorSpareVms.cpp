// Spare VMs of the unreserved-capacity rules: the default rule sized after
// the largest VM, the spare VMs of a rule spread over its hosts by free
// fraction, the module's cache of them, and the scope that adds them to the
// configuration for one engine call and takes them, their actions and their
// faults out again.

#include "wyx/algo/engine/qorSpareVms.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include "featureStateSwitch/featureState.h"
#include "kox/referenceTypes.h"
#include "kox/vm.h"
#include "nurvo/moRef.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using Brakvel::Ref;

// ------------------------------------------------------------ rules

QorUCRuleArgs::QorUCRuleArgs() : _min{0, 0, 0, 0, 0}, _numVcpus(0), _numVms(0), _separate(false) {}

// The hosts are reduced to their ids, so two rules compare by which hosts they name and not by the
// host objects. That lets a rule kept from an earlier call match one built from a fresh
// configuration. The array behind `min` must hold QOR_RESOURCE_NUM values; they are copied.
QorUCRuleArgs::QorUCRuleArgs(const QorIdSet<QorHost>& hosts, const Ref<Kox::Vm::ForkConfigInfo>& forkConfigInfo,
                             const int min[QOR_RESOURCE_NUM], int numVcpus, int numVms, bool separate)
   : _forkConfigInfo(forkConfigInfo), _numVcpus(numVcpus), _numVms(numVms), _separate(separate)
{
   for (const auto& host : hosts) {
      _hostIds.AddHostId(host->GetId());
   }
   std::copy(min, min + QOR_RESOURCE_NUM, _min);
}

// Decides whether cached spare VMs can serve a rule. Each rule value that the spare VMs are built
// from has to take part, because a value left out would let VMs of a different shape be reused.
// The first difference is logged and ends the comparison.
bool QorUCRuleArgs::operator==(const QorUCRuleArgs& other) const
{
   if (_hostIds != other._hostIds) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: compatible hosts difference");
      return false;
   }
   // Two rules without fork info agree, and a rule with it never equals one without. The contents
   // are compared only when both have it, since the comparison is called through the first
   // pointer.
   const bool sameFork = _forkConfigInfo.IsNull() || other._forkConfigInfo.IsNull()
                            ? _forkConfigInfo.IsNull() == other._forkConfigInfo.IsNull()
                            : _forkConfigInfo->_IsEqual(other._forkConfigInfo.GetPtr(), false);
   if (!sameFork) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: fork config info difference");
      return false;
   }
   if (_numVcpus != other._numVcpus) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: number of Vcpus difference");
      return false;
   }
   if (_numVms != other._numVms) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: number of VMs difference");
      return false;
   }
   if (_separate != other._separate) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: anti-affinity difference");
      return false;
   }
   if (!std::equal(_min, _min + QOR_RESOURCE_NUM, other._min)) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: resource reservation difference");
      return false;
   }
   return true;
}

// ------------------------------------------------------------ building

namespace {

// Whether `host` (in standby with power automation) makes a better fallback
// than `alt`, by the states' order of preference.
bool BetterFallback(const QorHost* host, const QorHost* alt)
{
   const ZynQorHostState state = host->GetHostState();
   // With nothing chosen yet a host in any state is taken, so a rule with hosts but no usable one
   // still gets a fallback.
   if (alt == nullptr) {
      return true;
   }
   const ZynQorHostState altState = alt->GetHostState();
   if (state == QOR_HOST_STANDBY && host->_autoLevel != QOR_DISABLED) {
      return altState == QOR_HOST_GOING_DOWN || altState == QOR_HOST_ENTER_STANDBY ||
             (altState == QOR_HOST_STANDBY && host->_autoLevel != QOR_MANUAL);
   }
   // A host leaving standby replaces whatever was chosen before, even another in the same state,
   // and no other state displaces it. Of several such hosts the last in the rule's order wins.
   if (state == QOR_HOST_EXIT_STANDBY) {
      return true;
   }
   if (state == QOR_HOST_GOING_DOWN) {
      return altState == QOR_HOST_ENTER_STANDBY;
   }
   return false;
}

} // namespace

// Gives the spare VMs new ids from the configuration. The lambda touches `cfg` only when an id is
// asked for, which happens after the delegated constructor has returned for a null `cfg`.
UCRuleSpareVms::UCRuleSpareVms(const QorHostsUCRuleArgs& rule, const QorRebalanceModule& module,
                               QorDomainConfig* cfg)
   : UCRuleSpareVms(rule, module, cfg, [cfg] { return cfg->GetUniqueQorId(); })
{
}

// Flattens what the placement reads from the hosts into one comparable list: states and automation
// levels decide which hosts are usable or fallback, capacities decide the free fractions. The
// order of the hosts counts too, as it settles ties. If the placement comes to read another host
// value, that value belongs here as well, or CheckKept would take two different placements for the
// same one.
std::vector<int64_t> UCRuleSpareVms::PlacementInputs(const QorHostsUCRuleArgs& rule, const QorRebalanceModule& module)
{
   std::vector<int64_t> inputs;
   for (const auto& host : rule._hosts) {
      inputs.push_back(static_cast<int64_t>(host->GetId()));
      inputs.push_back(host->GetHostState());
      inputs.push_back(host->_autoLevel);
      for (const QorResource r : module.GetResources()) {
         inputs.push_back(host->_capacity._total[r]);
      }
   }
   return inputs;
}

// Builds the rule's spare VMs and gives each a host. Hosts in state ok share them by free
// fraction; only without such a host do they all go to the one fallback. The list stays empty when
// there is no host at all, no configuration, or no host that suits the fork info. The VMs are only
// built here: joining the configuration is left to SpareVmManager.
UCRuleSpareVms::UCRuleSpareVms(const QorHostsUCRuleArgs& rule, const QorRebalanceModule& module,
                               QorDomainConfig* cfg, const std::function<QorId()>& newId)
   : _ucRule(rule._rule)
{
#ifdef QOR_CHECK_SHORTCUTS
   _placedFrom = PlacementInputs(rule, module);
#endif
   const std::vector<QorResource>& resources = module.GetResources();
   std::vector<QorHost*> usable;
   QorHost* alt = nullptr;
   int64_t capacity[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   for (const auto& host : rule._hosts) {
      if (host->GetHostState() == QOR_HOST_OK) {
         usable.push_back(host.GetPtr());
         // Only usable hosts count towards the capacity. When the fallback is used the sums stay
         // 0, but then the free fractions they serve are not needed either.
         for (const QorResource r : resources) {
            capacity[r] += host->_capacity._total[r];
         }
      } else if (BetterFallback(host.GetPtr(), alt)) {
         alt = host.GetPtr();
      }
   }
   if (usable.empty() && alt == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "AddUnreservedCapacityRule failed, no compatible host");
      return;
   }
   if (cfg == nullptr) {
      return;
   }

   // The resource the spare VMs load most decides how much room each takes
   // of a host.
   int32_t spareMin[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   // The product is formed in 64 bits and capped, so many large spare VMs cannot wrap to a small
   // or negative demand and distort the choice of the most loaded resource.
   for (const QorResource r : resources) {
      spareMin[r] = static_cast<int32_t>(std::min<int64_t>(
         static_cast<int64_t>(_ucRule._numVms) * _ucRule._min[r], std::numeric_limits<int32_t>::max()));
   }
   QorResource loaded = QOR_RESOURCE_CPU;
   ZynQorUtil::GetDemandCapacityRatio(capacity, spareMin, loaded);
   // At least 1, so that a rule without a reservation still lowers a host's free fraction with
   // each VM and the VMs spread out instead of piling up on the first host.
   const int perVm = std::max(_ucRule._min[loaded], 1);

   // Hosts by free fraction, largest first; equal fractions in insertion
   // order.
   std::multimap<float, QorHost*, std::greater<float>> queue;
   for (QorHost* host : usable) {
      queue.emplace(1.0f, host);
   }

   const int cpuMin = _ucRule._min[QOR_RESOURCE_CPU];
   const int memMin = _ucRule._min[QOR_RESOURCE_MEM];
   for (int i = 0; i < _ucRule._numVms; ++i) {
      const QorId id = newId();
      const std::string idText = std::to_string(id);
      Ref<QorVm> vm = Brakvel::MakeRef<QorVm>(
         id, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), "vmspare-" + idText), "spare" + idText,
         cfg->_resourceRoot.GetPtr());
      vm->_automationLevel = QOR_FULLY_AUTOMATIC;
      vm->SetVmState(QOR_VM_SPARE);
      vm->_numVcpus = _ucRule._numVcpus;
      vm->SetMemMB(memMin);
      vm->_disableReason = NoReason;
      vm->_isResSettingsValid = true;
      vm->_destHostId = QOR_INVALID_ID;

      QorHostSet compat = _ucRule._hostIds;
      // With fork info, the VM can run only where its parent fork group is present, so the rule's
      // hosts are narrowed to those recorded for that parent. A parent without a record leaves the
      // set empty.
      if (FeatureState_IsOn(FeatureList.Kaslo) && _ucRule._forkConfigInfo &&
          _ucRule._forkConfigInfo->parentForkGroupId) {
         QorHostSet forkHosts;
         const auto it = cfg->_kasloParent2HostIds.find(*_ucRule._forkConfigInfo->parentForkGroupId);
         if (it != cfg->_kasloParent2HostIds.end()) {
            forkHosts.AddIntersection(compat, it->second);
         }
         // The rule and the map are the same on every pass, so an empty set shows up on the first
         // one and the rule ends up without spare VMs.
         if (forkHosts.IsEmpty()) {
            QOR_LOG(qorLogVar, QorLevel::error, "No compatible host found for Kaslo failed HA VM");
            break;
         }
         compat = forkHosts;
      }
      vm->SetAllCompatibilitySets(compat);
      vm->_qorAlloc.InitAlloc(cpuMin, Brakvel::Optional<int64_t>(cpuMin), 0, memMin,
                              Brakvel::Optional<int64_t>(memMin), 0);

      // Either the queue has a host or the fallback is set, because the constructor has returned
      // when both are missing.
      QorHost* host = alt;
      if (!queue.empty()) {
         const auto first = queue.begin();
         host = first->second;
         // A capacity of 0 is counted as 1 to keep the division below defined.
         const float c = static_cast<float>(std::max<uint32_t>(host->_capacity._total[loaded], 1));
         // Turns the free fraction back into free capacity, takes one VM off and divides again.
         // With hosts A of 1000 and B of 400 and 100 per VM, A drops to 0.9, B to 0.75, then A to
         // 0.8 and to 0.7, so four VMs go to A, B, A, A. The fraction may fall below 0: it only
         // orders the hosts and does not limit how many VMs they get.
         const float key = (first->first * c - static_cast<float>(perVm)) / c;
         // A key in the map cannot be changed in place, so the entry is erased and added again.
         // Both values needed from it are read before the erase. Among equal fractions the new
         // entry goes last.
         queue.erase(first);
         queue.emplace(key, host);
      }
      vm->_runningOn = host->GetId();
      _spareVms.push_back(vm);
   }

   // Runs after all VMs exist because each one needs the ids of all the others. Of three VMs, each
   // lists the other two and not itself.
   if (_ucRule._separate) {
      for (const auto& vm : _spareVms) {
         vm->_incompatibleVMs.clear();
         for (const auto& other : _spareVms) {
            if (other.GetPtr() != vm.GetPtr()) {
               vm->_incompatibleVMs.insert(other->GetId());
            }
         }
      }
   }
}

// True while each spare VM still sits on one of the given hosts. A rule without spare VMs passes.
// VMs on a fallback host fail as long as that host is not in state ok, so their rule is built
// afresh on each call until then.
bool UCRuleSpareVms::HostsOK(const std::vector<QorId>& hostIds) const
{
   for (const auto& vm : _spareVms) {
      if (std::find(hostIds.begin(), hostIds.end(), vm->_runningOn) == hostIds.end()) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: host %1 no longer OK", vm->_runningOn);
         return false;
      }
   }
   return true;
}

// Each rule gets an entry, even one that ends up without spare VMs, because RulesMatch compares
// the number of entries with the number of rules.
UCRuleSpareVmsList::UCRuleSpareVmsList(const std::vector<QorHostsUCRuleArgs>& rules, const QorRebalanceModule& module,
                                       QorDomainConfig* cfg)
{
   _cache.reserve(rules.size());
   for (const QorHostsUCRuleArgs& rule : rules) {
      _cache.emplace_back(rule, module, cfg);
   }
}

// Pairs cached entries with rules one to one, in any order. On success `matched` holds, for each
// entry in cache order, the index of its rule; on failure it may be partly filled and must not be
// used.
bool UCRuleSpareVmsList::RulesMatch(const std::vector<QorHostsUCRuleArgs>& rules, std::vector<size_t>* matched) const
{
   if (_cache.size() != rules.size()) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: #rules difference");
      return false;
   }
   std::vector<bool> used(rules.size(), false);
   for (const UCRuleSpareVms& entry : _cache) {
      bool found = false;
      for (size_t i = 0; i < rules.size(); ++i) {
         // A rule already paired is passed over, so duplicates are counted. A cache of A, A does
         // not match the rules A, B: the first entry takes rule 0 and the second finds nothing
         // left.
         if (!used[i] && entry._ucRule == rules[i]._rule) {
            used[i] = true;
            found = true;
            if (matched != nullptr) {
               matched->push_back(i);
            }
            break;
         }
      }
      if (!found) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "SPARE VM Cache: rule not found");
         return false;
      }
   }
   return true;
}

bool UCRuleSpareVmsList::HostsOK(const std::vector<QorId>& hostIds) const
{
   for (const UCRuleSpareVms& entry : _cache) {
      if (!entry.HostsOK(hostIds)) {
         return false;
      }
   }
   return true;
}

// Appends references to the cached VMs, not copies, so the VMs that join the configuration are the
// same objects the cache keeps for the next call.
void UCRuleSpareVmsList::GetSpareVms(std::list<Ref<QorVm>>& spareVms) const
{
   for (const UCRuleSpareVms& entry : _cache) {
      spareVms.insert(spareVms.end(), entry._spareVms.begin(), entry._spareVms.end());
   }
}

namespace {

// The VM's dump records, which hold every value a spare VM is built with.
std::string SpareVmText(const QorVm& vm)
{
   char* buffer = nullptr;
   size_t size = 0;
   FILE* file = open_memstream(&buffer, &size);
   if (file == nullptr) {
      return "(no memory for the text)";
   }
   vm.Dump(file);
   // The stream has to be closed before the text is read, since only then are the buffer and its
   // size final. The buffer belongs to the caller and is freed once copied.
   std::fclose(file);
   std::string text(buffer, size);
   std::free(buffer);
   return text;
}

// Stops the checking build on the first record line of the kept VM that
// differs from the one built afresh.
void CheckSameSpareVm(const QorVm& kept, const QorVm& built)
{
   const std::string keptText = SpareVmText(kept);
   const std::string builtText = SpareVmText(built);
   if (keptText == builtText) {
      return;
   }
   size_t start = 0;
   int line = 1;
   // The loop has no exit of its own and relies on QorShortcutMismatch not returning.
   for (;;) {
      const size_t keptEnd = keptText.find('\n', start);
      const size_t builtEnd = builtText.find('\n', start);
      const std::string keptLine = keptText.substr(start, keptEnd == std::string::npos ? keptEnd : keptEnd - start);
      const std::string builtLine =
         builtText.substr(start, builtEnd == std::string::npos ? builtEnd : builtEnd - start);
      if (keptLine != builtLine || keptEnd == std::string::npos || builtEnd == std::string::npos) {
         QorShortcutMismatch("spare-VM cache: line " + std::to_string(line) + " of the record of spare VM " +
                                std::to_string(kept.GetId()),
                             keptLine, builtLine);
      }
      start = keptEnd + 1;
      ++line;
   }
}

} // namespace

void UCRuleSpareVmsList::CheckKept(const std::vector<QorHostsUCRuleArgs>& rules, const std::vector<size_t>& matched,
                                   const QorRebalanceModule& module, QorDomainConfig* cfg) const
{
   // `matched` must come from a successful RulesMatch on the same rules, so that entry e is
   // rebuilt from the rule it was paired with.
   for (size_t e = 0; e < _cache.size() && e < matched.size(); ++e) {
      const UCRuleSpareVms& entry = _cache[e];
      if (entry._spareVms.empty()) {
         // Built without a usable or fallback host: building it again
         // would only log that again.
         continue;
      }
      // The fresh VMs take over the ids of the kept ones in order. This uses up no new ids of the
      // configuration and keeps the ids from showing up as differences in the records. A rebuild
      // that asks for more ids than were kept gets QOR_INVALID_ID.
      auto next = entry._spareVms.begin();
      const UCRuleSpareVms fresh(rules[matched[e]], module, cfg, [&next, &entry] {
         return next != entry._spareVms.end() ? (*next++)->GetId() : QOR_INVALID_ID;
      });
#ifdef QOR_CHECK_SHORTCUTS
      const bool samePlacement = entry._placedFrom == UCRuleSpareVms::PlacementInputs(rules[matched[e]], module);
#else
      const bool samePlacement = true;
#endif
      // Hosts that were not usable then and are now leave a rule built
      // without spare VMs as it was, and so does a change of their
      // capacities the placement of the VMs.
      if (samePlacement) {
         QorCheckShortcut("spare-VM cache: number of spare VMs of a rule", entry._spareVms.size(),
                          fresh._spareVms.size());
      }
      // Stops at the shorter list, because the two may differ in length when the placement inputs
      // have changed.
      auto kept = entry._spareVms.begin();
      for (auto built = fresh._spareVms.begin(); built != fresh._spareVms.end() && kept != entry._spareVms.end();
           ++built, ++kept) {
         if (!samePlacement) {
            (*built)->_runningOn = (*kept)->_runningOn;
         }
         // A kept VM leaves the root pool when its scope closes and joins it
         // again when the next opens.
         (*built)->SetParent((*kept)->GetParent());
         CheckSameSpareVm(**kept, **built);
      }
   }
}

// ------------------------------------------------------------ the module's rules

void QorDefaultSpareSize::Add(const int usedMin[QOR_RESOURCE_NUM], int numVcpus,
                              const std::vector<QorResource>& resources)
{
   // CPU is compared per vCPU, so a wide VM does not win merely by its width. A VM with 4 vCPUs
   // and 2000 counts as 500 and loses to a VM with one vCPU and 800. The other resources are
   // compared whole.
   for (const QorResource r : resources) {
      int m = usedMin[r];
      if (r == QOR_RESOURCE_CPU && numVcpus > 1) {
         m /= numVcpus;
         _maxVcpus = std::max(_maxVcpus, numVcpus);
      }
      _min[r] = std::max(_min[r], m);
   }
}

// Multiplies the largest CPU share per vCPU by the largest vCPU count. These may come from
// different VMs: 800 from one and 4 vCPUs from another give 3200, more than either uses. The
// product is formed in 64 bits and capped at the largest int.
void QorDefaultSpareSize::GetMin(int min[QOR_RESOURCE_NUM]) const
{
   std::copy(_min, _min + QOR_RESOURCE_NUM, min);
   min[QOR_RESOURCE_CPU] = static_cast<int>(
      std::min<int64_t>(static_cast<int64_t>(_min[QOR_RESOURCE_CPU]) * _maxVcpus, std::numeric_limits<int>::max()));
}

void QorRebalanceModule::AddDefaultUCRule(QorDomainConfig* cfg, std::list<Ref<QorVm>>& spareVms)
{
   if (cfg == nullptr) {
      return;
   }
   // A count of 0 or less switches the default rule off and leaves the caller's list untouched.
   const int numVms = GetOptions()->GetIntOption(QOR_OPT_NUM_UNRESERVED_SLOTS);
   if (numVms <= 0) {
      return;
   }
   // Replaces whatever the caller's list held with the configuration's present spare VMs; those of
   // the default rule are then appended.
   spareVms = cfg->_spareVms;
   QorDefaultSpareSize size;
   for (const auto& vm : cfg->_vms) {
      int used[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
      for (const QorResource r : GetResources()) {
         used[r] = vm->GetUsedMin(r);
      }
      size.Add(used, vm->_numVcpus, GetResources());
   }
   int min[QOR_RESOURCE_NUM];
   size.GetMin(min);

   QorHostsUCRuleArgs rule;
   // Hosts in every state are passed on, as the choice between usable and fallback hosts is made
   // when the spare VMs are built.
   rule._hosts = cfg->_hostsWithStats;
   rule._rule =
      QorUCRuleArgs(cfg->_hostsWithStats, Ref<Kox::Vm::ForkConfigInfo>(), min, size.GetNumVcpus(), numVms, false);
   GetSpareVms(cfg, std::vector<QorHostsUCRuleArgs>{rule}, spareVms);
}

// Appends the spare VMs for the rules, reusing those of the last call when the rules match and
// their hosts are still ok. Reuse keeps ids and placement stable from call to call. One changed
// rule or one lost host rebuilds the VMs of all rules, with new ids; a changed host capacity alone
// does not.
void QorRebalanceModule::GetSpareVms(QorDomainConfig* cfg, const std::vector<QorHostsUCRuleArgs>& rules,
                                     std::list<Ref<QorVm>>& spareVms)
{
   if (cfg == nullptr) {
      return;
   }
   std::vector<QorId> okHostIds;
   for (const auto& host : cfg->_hostsWithStats) {
      if (host->GetHostState() == QOR_HOST_OK) {
         okHostIds.push_back(host->GetId());
      }
   }
   // The rule each cached entry matched, which the checking build builds
   // the entry's spare VMs from again.
   std::vector<size_t> matched;
   std::vector<size_t>* const matchedOut = QOR_CHECKING_BUILD ? &matched : nullptr;
   // The order of the tests matters: the null test guards the two calls after it, and `matched` is
   // complete only if RulesMatch succeeded, which the branch for the checking build depends on.
   if (!_prevUCRuleSpareVmsList || !_prevUCRuleSpareVmsList->RulesMatch(rules, matchedOut) ||
       !_prevUCRuleSpareVmsList->HostsOK(okHostIds)) {
      _prevUCRuleSpareVmsList = std::make_shared<UCRuleSpareVmsList>(rules, *this, cfg);
   } else if constexpr (QOR_CHECKING_BUILD) {
      _prevUCRuleSpareVmsList->CheckKept(rules, matched, *this, cfg);
   }
   _prevUCRuleSpareVmsList->GetSpareVms(spareVms);
}

// Removes the traces of the spare VMs from the results and then the VMs themselves.
// Recommendations are edited in place and dropped only when no action is left.
void QorRebalanceModule::ResetUCRules(QorDomainConfig* cfg, QorRecList& recs, QorFaults& faults)
{
   if (cfg == nullptr) {
      return;
   }
   // The ids are collected first because both clean-ups below need them and the configuration no
   // longer knows them once it is cleared.
   std::set<QorId> spareIds;
   cfg->GetVmIds(QOR_VM_SPARE, spareIds);
   for (auto it = recs.begin(); it != recs.end();) {
      QorRecommendation& rec = **it;
      // Every action naming a spare VM goes, not only the first: none may
      // outlive the scope.
      std::vector<QorActionBase*> doomed;
      // Actions are collected first and removed afterwards, since removing one inside the loop
      // would change the list being walked. The inner break lists an action once even if it
      // matches several spare VMs.
      for (const auto& action : rec._action) {
         for (const QorId id : spareIds) {
            if (action->MatchId(QOR_ACTION_ANY_ID, id)) {
               doomed.push_back(action.GetPtr());
               break;
            }
         }
      }
      for (QorActionBase* action : doomed) {
         rec.RemoveAction(action);
      }
      // A host power-on left alone has lost the moves it may have served. If its reason was to
      // power on a VM, it goes too; otherwise it stays and is given the reason of added capacity.
      if (rec._action.size() == 1) {
         const auto* power = dynamic_cast<const QorActionPower*>(rec._action.front().GetPtr());
         if (power != nullptr && power->_on) {
            if (rec._reason == powerOnVm) {
               rec.RemoveAction(rec._action.front().GetPtr());
            } else {
               rec._reason = increaseCapacity;
            }
         }
      }
      // This comes after the removals above because they can take away the last dependents of a
      // redundant power action. One that still has dependents is kept.
      doomed.clear();
      for (const auto& action : rec._action) {
         if (dynamic_cast<const QorActionPower*>(action.GetPtr()) != nullptr &&
             action->GetState() == QOR_ACTION_REDUNDANT && action->GetDependents().empty()) {
            doomed.push_back(action.GetPtr());
         }
      }
      for (QorActionBase* action : doomed) {
         rec.RemoveAction(action);
      }
      // Removal yields the iterator to go on with, so the loop header does not advance. `rec` must
      // not be used after this point.
      if (rec._action.empty()) {
         it = QorRebalanceAlgorithm::RemoveRecommendation(recs, it);
      } else {
         ++it;
      }
   }
   faults.FixSpareFaults(spareIds);
   cfg->ClearSpareVms();
}

// The minimum powered-on capacity is reset even when `cfg` is null, where ResetUCRules returns at
// once.
void QorRebalanceModule::ResetUCRulesAndMinPoweredOn(QorDomainConfig* cfg, QorRecList& recs, QorFaults& faults)
{
   ResetUCRules(cfg, recs, faults);
   ResetMinPoweredOnCapacity();
}

// ------------------------------------------------------------ the scope

SpareVmManager::SpareVmManager(const HaCapacity& capacity, QorDomainConfig* cfg, QorRebalanceModule* module,
                               std::list<Ref<QorRecommendation>>& recs, QorFaults& faults)
   : _cfg(cfg), _rebalModule(module), _recList(recs), _faults(faults)
{
   // A null configuration or module is allowed, and each half of the set-up is skipped on its own.
   if (_cfg != nullptr) {
      for (const Ref<QorVm>& vm : capacity._spareVms) {
         if (!vm) {
            continue;
         }
         // Only spare VMs that actually join the configuration are tracked:
         // one whose id is taken would remove the other object at the end.
         if (_cfg->FindQorObjectWithId(vm->GetId())) {
            QOR_LOG(qorLogVar, QorLevel::warning, "SpareVmManager: id %1 of spare VM %2 is taken, not added",
                    vm->GetId(), vm->GetName());
            continue;
         }
         // The VM joins the root pool before it is registered. If registration fails, this step is
         // undone, so the pool keeps no child that the configuration does not know.
         if (_cfg->_resourceRoot) {
            _cfg->_resourceRoot->AddChild(vm);
         }
         if (!_cfg->AddNewObject(vm)) {
            if (_cfg->_resourceRoot) {
               _cfg->_resourceRoot->RemoveChild(vm);
            }
            continue;
         }
         _cfg->_spareVms.push_back(vm);
      }
   }
   if (_rebalModule != nullptr) {
      _rebalModule->SetMinPoweredOnCapacity(capacity._minPowerCap._cpu, capacity._minPowerCap._memory,
                                            capacity._minPowerCap._isRequireMinCapForVmPowerOn);
   }
}

SpareVmManager::~SpareVmManager()
{
   // An exception leaving a destructor would end the process, so failures are logged and go no
   // further. The steps after the failed one are then not run.
   try {
      // Without a module only the configuration is cleared; the recommendations and faults stay as
      // they are.
      if (_rebalModule != nullptr) {
         _rebalModule->ResetUCRulesAndMinPoweredOn(_cfg, _recList, _faults);
      } else if (_cfg != nullptr) {
         _cfg->ClearSpareVms();
      }
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "SpareVmManager: clean-up failed: %1", e.what());
   } catch (...) {
      QOR_LOG(qorLogVar, QorLevel::error, "SpareVmManager: clean-up failed");
   }
}

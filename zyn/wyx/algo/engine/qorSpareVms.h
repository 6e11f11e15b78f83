// Spare VMs of the unreserved-capacity rules. A rule keeps room for a number
// of VMs of one size on a set of hosts (for example so that VMs can be
// restarted after a host failure); the engine honours it by adding
// placeholder VMs (state QOR_VM_SPARE) whose reservations are the room to
// keep, each on a host, for the duration of one engine call. The scope
// object SpareVmManager adds them to the configuration and takes them, their
// actions and their faults out again when it closes. The spare VMs of a rule
// set are cached in the module and handed out again while the rules and
// their hosts stay the same.
//
//    HaCapacity capacity;
//    module->AddDefaultUCRule(cfg, capacity._spareVms);
//    {
//       SpareVmManager spares(capacity, cfg, module, recs, faults);
//       module->ProposeNonResActions(false, cfg, stats, recs, faults);
//    } // spare VMs, their actions and faults are gone
#pragma once

#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "kox/vm.h"

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <vector>

class QorFaults;
class QorRebalanceModule;

// One rule: the hosts it covers, an optional fork configuration, the
// reservation of each spare VM per resource (CPU MHz, memory MB), their vCPU
// count, how many spare VMs and whether they must sit on different hosts.
class QorUCRuleArgs {
public:
   QorUCRuleArgs();
   QorUCRuleArgs(const QorIdSet<QorHost>& hosts,
                 const Brakvel::Ref<Kox::Vm::ForkConfigInfo>& forkConfigInfo, const int min[QOR_RESOURCE_NUM],
                 int numVcpus, int numVms, bool separate);
   QorUCRuleArgs(const QorUCRuleArgs&) = default;
   QorUCRuleArgs& operator=(const QorUCRuleArgs&) = default;

   // Equal hosts, fork configuration, vCPUs, VM count, separation and
   // minimums; the first difference is logged at verbose level.
   bool operator==(const QorUCRuleArgs& other) const;
   bool operator!=(const QorUCRuleArgs& other) const { return !(*this == other); }

   QorHostSet _hostIds;
   Brakvel::Ref<Kox::Vm::ForkConfigInfo> _forkConfigInfo; // may be null
   int _min[QOR_RESOURCE_NUM];
   int _numVcpus;
   int _numVms;
   bool _separate;
};

// A rule with the model hosts it covers, in ascending id.
class QorHostsUCRuleArgs {
public:
   QorIdSet<QorHost> _hosts;
   QorUCRuleArgs _rule;
};

// The spare VMs built for one rule.
class UCRuleSpareVms {
public:
   // Each spare VM gets a new id of the configuration.
   UCRuleSpareVms(const QorHostsUCRuleArgs& rule, const QorRebalanceModule& module, QorDomainConfig* cfg);
   // The same with the ids `newId` hands out, in the order of the VMs.
   UCRuleSpareVms(const QorHostsUCRuleArgs& rule, const QorRebalanceModule& module, QorDomainConfig* cfg,
                  const std::function<QorId()>& newId);
   UCRuleSpareVms(UCRuleSpareVms&&) = default;
   UCRuleSpareVms& operator=(UCRuleSpareVms&&) = default;

   // Whether every spare VM's host is among the ids.
   bool HostsOK(const std::vector<QorId>& hostIds) const;

   // What the placement of the spare VMs reads of the rule's hosts: each
   // host's id, state, power automation level and capacity of the module's
   // resources, in the rule's order.
   static std::vector<int64_t> PlacementInputs(const QorHostsUCRuleArgs& rule, const QorRebalanceModule& module);

   QorUCRuleArgs _ucRule;
   std::list<Brakvel::Ref<QorVm>> _spareVms;
#ifdef QOR_CHECK_SHORTCUTS
   // The checking build's record of PlacementInputs when the VMs were built.
   std::vector<int64_t> _placedFrom;
#endif
};

// The spare VMs of a rule set, one entry per rule in order.
class UCRuleSpareVmsList {
public:
   UCRuleSpareVmsList() = default;
   UCRuleSpareVmsList(const std::vector<QorHostsUCRuleArgs>& rules, const QorRebalanceModule& module,
                      QorDomainConfig* cfg);

   // Whether the rules are the cached ones (in any order). When they are
   // and `matched` is given, it receives the index of the rule each entry
   // matched, entry by entry.
   bool RulesMatch(const std::vector<QorHostsUCRuleArgs>& rules, std::vector<size_t>* matched = nullptr) const;
   bool HostsOK(const std::vector<QorId>& hostIds) const;
   // Appends the spare VMs, entry by entry.
   void GetSpareVms(std::list<Brakvel::Ref<QorVm>>& spareVms) const;

   // The checking build's long way for a cache that is handed out again:
   // each entry's spare VMs built afresh from the rule it matched
   // (`matched`, RulesMatch's) with the ids of the kept VMs, so that no new
   // id is drawn, and compared with the kept ones record by record; their
   // hosts only while the hosts the placement read are as they were when
   // the kept VMs were placed, as the cache keeps a placement for as long
   // as its hosts stay usable.
   void CheckKept(const std::vector<QorHostsUCRuleArgs>& rules, const std::vector<size_t>& matched,
                  const QorRebalanceModule& module, QorDomainConfig* cfg) const;

   // What it keeps: the spare VMs of the last rule set, entry by entry.
   // Keyed by the rules (RulesMatch, every field of QorUCRuleArgs) and the
   // state of the hosts the VMs sit on (HostsOK); the module replaces it
   // when either differs and owns it.
   std::vector<UCRuleSpareVms> _cache;
};

// The size of the default rule's spare VMs, taken from the cluster's VMs one
// by one: each spare VM reserves the largest CPU reservation per vCPU of a
// VM times the most vCPUs of a VM, and the largest memory reservation (used
// minimums, so with the memory overhead), and has that many vCPUs.
class QorDefaultSpareSize {
public:
   // Takes one VM: its used minimum of each of `resources` and its vCPUs.
   void Add(const int usedMin[QOR_RESOURCE_NUM], int numVcpus, const std::vector<QorResource>& resources);
   // The reservation of each spare VM, per resource.
   void GetMin(int min[QOR_RESOURCE_NUM]) const;
   int GetNumVcpus() const { return _maxVcpus; }

private:
   int _min[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0}; // CPU per vCPU
   int _maxVcpus = 1;
};

// The minimum powered-on capacity a caller asks for with its spare VMs.
struct MinPowerCap {
   int _cpu = 0;    // MHz
   int _memory = 0; // MB
   bool _isRequireMinCapForVmPowerOn = false;
};

// What the caller hands the scope: the spare VMs and the minimum capacity.
struct HaCapacity {
   std::list<Brakvel::Ref<QorVm>> _spareVms;
   MinPowerCap _minPowerCap;
   bool _capSet = false; // not read
};

// Opens the spare-VM scope of one engine call: the spare VMs join the
// configuration (under its root pool) and the module gets the minimum
// powered-on capacity. Closing it removes every spare VM, their actions
// (recommendations left empty go, a lone host power-on is kept as
// increaseCapacity) and their faults (one failover fault per reason), and
// resets the minimum capacity. The destructor never throws.
class SpareVmManager {
public:
   SpareVmManager(const HaCapacity& capacity, QorDomainConfig* cfg, QorRebalanceModule* module,
                  std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);
   ~SpareVmManager();
   SpareVmManager(const SpareVmManager&) = delete;
   SpareVmManager& operator=(const SpareVmManager&) = delete;

private:
   QorDomainConfig* _cfg;
   QorRebalanceModule* _rebalModule;
   std::list<Brakvel::Ref<QorRecommendation>>& _recList;
   QorFaults& _faults;
};

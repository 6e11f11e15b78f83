// The CPU and memory balancing module: what it keeps between calls (cluster
// load figures, usage statistics, the minimum powered-on capacity, the CSV
// directory), its dump record, the factory of the algorithm object and the
// close of its entries' dumps.
#pragma once

#include "brakvel/object.h"
#include "brakvel/system.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QorActionBase;
class QorAlloc;
class QorDomainConfig;
class QorDomainStats;
class QorFaults;
class QorGroup;
class QorHost;
class QorInitPlaceGroup;
class QorRebalanceAlgorithm;
class QorRecommendation;
class QorSpi;
class QorVm;
class QorHostsUCRuleArgs;
class UCRuleSpareVmsList;

// Indexes of the cluster usage figures.
enum ClusterUsageStatType {
   TOTAL_CPU_CAPACITY = 0,
   TOTAL_MEM_CAPACITY = 1,
   CPU_RESERVATION = 2,
   MEM_RESERVATION = 3,
   CPU_DEMAND = 4,
   MEM_DEMAND = 5,
   POWERED_OFF_CPU_RESERVATION = 6,
   POWERED_OFF_MEM_RESERVATION = 7,
   POWERED_OFF_VM_COUNT = 8,
   CPU_ENTITLEMENT = 9,
   MEM_ENTITLEMENT = 10,
   TOTAL_VM_COUNT = 11,
   CLUSTER_STAT_NUM = 12,
};

// Cluster-wide usage figures (MHz, MB or counts), indexed by
// ClusterUsageStatType.
class ClusterUsageStats {
public:
   ClusterUsageStats() { ResetStats(); }
   void ResetStats();

   int32_t _stats[CLUSTER_STAT_NUM];
};

class QorRebalanceModule : public QorResourceModule {
public:
   // Balances CPU then memory; both minimum powered-on capacities 1, no CSV
   // directory.
   explicit QorRebalanceModule(QorSpi* spi);

   // "QorRebalanceModule\t%d\t%d\t%d\n" (minimum powered-on CPU MHz and
   // memory MB, strict flag), then the base record. Load reads the same
   // (a flag is on when not 0) and raises QorException on a record that does
   // not read.
   void Dump(FILE* file) override;
   void Load(FILE* file) override;

   // The minimum powered-on capacity: never below the options
   // MinPoweredOnCpuCapacity and MinPoweredOnMemCapacity.
   void SetMinPoweredOnCapacity(int newMinCapCpu, int newMinCapMem, bool requireMinCapOnStrictHA);
   // capacity[0] = CPU MHz, capacity[1] = memory MB.
   void GetMinPoweredOnCapacity(int capacity[2]) const;
   void ResetMinPoweredOnCapacity();

   // The directory of the CSV tables of the non-resource-actions entry; null
   // (or never set) writes none. The text is copied.
   void SetCsvDir(const char* dir);
   const std::optional<std::string>& GetCsvDir() const { return _csvDir; }

   // A new algorithm object over this module, the configuration and the
   // statistics for one call: with computeEnt its entitlements are set up
   // (saveEnt is handed to EntitlementSetup); with network-aware balancing
   // its host resource vectors too.
   Brakvel::Ref<QorRebalanceAlgorithm> GetAlgorithm(QorDomainConfig* cfg, QorDomainStats* stats, bool computeEnt,
                                                     bool saveEnt);

   // The close of a propose entry's dump: with a path, the results record
   // and the pruning of the dump directory; nothing otherwise. Never throws.
   void DumpResults(QorStatus status, const std::string& path,
                    const std::list<Brakvel::Ref<QorRecommendation>>& recs);

   // The entries; each is defined with its own work.
   QorStatus ProposeResActions(bool fixStats, QorDomainConfig* cfg, QorDomainStats* stats,
                               std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);
   QorStatus ProposeNonResActions(bool fixStats, QorDomainConfig* cfg, QorDomainStats* stats,
                                  std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);
   QorStatus MapVm(const std::vector<QorVm*>& vms, int recParents,
                   std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);
   QorStatus MapVm(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, int recParents,
                   std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);

   // --- Replays of dumped calls and the dump viewer (defined by the dump
   // tools, library qortools).
   // Reads "InputProposeActions\t%d\n" at pos (advanced past it).
   static void LoadInputProposeActions(const std::string& dumpFile, int64_t& pos, bool& fixStats);
   // Each replays one dump and answers whether the results match.
   static bool ReplayProposeResActions(const std::string& dumpFile, bool loadPreviousResults);
   static bool ReplayProposeNonResActions(const std::string& dumpFile, bool loadPreviousResults, const char* csvDir);
   static bool ReplayMapVm(const std::string& dumpFile, bool loadPreviousResults);
   // Writes a resource-actions dump out again through the model's writers.
   static bool ProposeResActionsPrettyPrint(const std::string& dumpFile, const std::string& outputDumpFile);

   // --- initial placement: the VM-list and placement-group forms
   enum GroupPlacementStatus { PLACED = 0, SHOULD_PLACE = 1, CANNOT_PLACE = 2, SKIP = 3 };
   // Per group of one placement call (looked up, never walked).
   typedef std::map<const QorInitPlaceGroup*, GroupPlacementStatus> GroupStatusMap;

   // The retry over rule steps shared by both forms (Input: the VM vector or
   // the group list); keeps the run that places the most VMs.
   template <class Input>
   QorStatus DispatchMapVm(QorDomainConfig* cfg, QorDomainStats* stats, const Input& input, int recParents,
                           std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);
   QorStatus MapVmImpl(QorDomainConfig* cfg, QorDomainStats* stats, const std::vector<QorVm*>& vms, int recParents,
                       WyxAlgoStepType& step, std::set<QorId>& softRuleVms,
                       std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);
   QorStatus MapVmImpl(QorDomainConfig* cfg, QorDomainStats* stats,
                       const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, int recParents,
                       WyxAlgoStepType& step, std::set<QorId>& softRuleVms,
                       std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);
   QorStatus MapVmImplForRegVm(QorDomainConfig* cfg, QorDomainStats* stats, const std::vector<QorVm*>& vms,
                               int recParents, WyxAlgoStepType& step, std::set<QorId>& softRuleVms,
                               std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);
   QorStatus MapVmImplForKaslo(QorDomainConfig* cfg, QorDomainStats* stats, QorVm* forkVm, int recParents,
                               std::list<Brakvel::Ref<QorRecommendation>>& hostRecommendations, QorFaults& faults);
   QorStatus MultipleInitialPlacement(QorRebalanceAlgorithm* algo, const std::vector<QorVm*>& vms, int recParents,
                                      int numPowerOnVmPrereqs, bool tryWithAffinitySets, QorFaults& faults);
   // 0 placed, 1 not placed.
   int MapVmSingle(QorResourceConsumerInfo* consumer, int recParents, bool multiVms, QorRebalanceAlgorithm* algo,
                   QorFaults& faults);
   // recParents as the option Power allows (above 1 acts as 1 without it).
   int LowerRecParents(int recParents) const;
   // The power preparation before a placement run (hosts powered on for the
   // spare VMs and the minimum powered-on capacity at recParents 3, the
   // minimum capacity check otherwise); false when the placement must fail.
   // The VMs or the groups name the VMs of the failover faults.
   bool PreparePlacementPower(QorRebalanceAlgorithm& algo, int recParents, const std::vector<QorVm*>* vms,
                              const std::list<Brakvel::Ref<QorInitPlaceGroup>>* groups,
                              Brakvel::Ref<QorRecommendation>& parent, QorFaults& faults);
   void CheckVmRpAdmission(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, QorFaults& faults,
                           bool& atLeastOneAdmitted);
   bool DoPlaceGroups(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, QorRebalanceAlgorithm& algo,
                      int recParents, QorFaults& faults);
   int PrepareGroupsForPairOnlyIteration(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups,
                                         GroupStatusMap& status);
   int PrepareGroupsForPrimaryAndNonFtIteration(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups,
                                                GroupStatusMap& status);
   int PrepareGroupsForSecondaryOnlyIteration(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups,
                                              QorRebalanceAlgorithm& algo, GroupStatusMap& status,
                                              QorFaults& faults);
   void PrepareGroupsAfterLastIteration(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups,
                                        GroupStatusMap& status);
   void PlaceGroupsOneIteration(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups,
                                QorRebalanceAlgorithm& algo, int recParents, bool revertFaults,
                                GroupStatusMap& status, QorFaults& faults);
   bool PlaceOneGroup(const Brakvel::Ref<QorInitPlaceGroup>& group, QorRebalanceAlgorithm& algo, int recParents,
                      bool shouldCancelIfCannotPlace, QorFaults& faults);
   bool PlaceOneFtGroup(const Brakvel::Ref<QorInitPlaceGroup>& group, QorRebalanceAlgorithm& algo, int recParents,
                        QorFaults& faults);
   void DumpAllGroups(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, const GroupStatusMap& status) const;

   // --- spare VMs of the unreserved-capacity rules
   void AddDefaultUCRule(QorDomainConfig* cfg, std::list<Brakvel::Ref<QorVm>>& spareVms);
   void GetSpareVms(QorDomainConfig* cfg, const std::vector<QorHostsUCRuleArgs>& rules,
                    std::list<Brakvel::Ref<QorVm>>& spareVms);
   void ResetUCRules(QorDomainConfig* cfg, std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);
   void ResetUCRulesAndMinPoweredOn(QorDomainConfig* cfg, std::list<Brakvel::Ref<QorRecommendation>>& recs,
                                    QorFaults& faults);

   // --- Resource settings and the fairness caches.
   // The VM's cached allocation (its own settings when the cache does not
   // hold it); with a host, the memory overhead limit is fitted to that host.
   void GetCachedEntitlements(QorVm* vm, QorHost* host, bool fixPoweringOnAlloc, QorAlloc& result) const override;
   // The allocation of a VM being powered on on the host: its overhead added
   // to the memory reservation and the limits held within the parent pool.
   void FixAllocForPoweringOnVm(QorVm* vm, QorHost* host, QorAlloc& result) const;
   // Refills the cluster load figures and both fairness caches from the
   // algorithm object, and marks the caches valid.
   void SaveFairnessValues(QorDomainConfig* cfg, QorRebalanceAlgorithm* algo);
   // One "shareSetup" recommendation holding the resource-setting changes of
   // every host with statistics; rec stays null when there is none.
   QorStatus ProposeResourceSettingActions(QorDomainConfig* cfg, Brakvel::Ref<QorRecommendation>& rec);
   // Logs the pool allocations the delta changes lead to; nothing changes.
   void ApplyRscSettingActions(QorDomainConfig* cfg, const std::list<Brakvel::Ref<QorActionBase>>& actions) const;
   // CPU_ENTITLEMENT and MEM_ENTITLEMENT of the cluster usage figures.
   void SetClusterEntitlementStats(QorRebalanceAlgorithm* algo);

   // --- Admission and the settings that go with a live migration.
   // Whether the host's capacity holds the cached reservations of the VMs on
   // it plus the VM's (the VM itself counted once).
   bool CanHostAdmitVm(QorHost* host, QorVm* vm) const;
   // Admission against the reservations the location tracker records for
   // the host; an admitted VM is recorded there with its reservation. A VM
   // the host map already records is admitted without being counted again.
   bool CanHostAdmitVmReserve(QorHost* host, QorVm* vm) const;
   // The absolute action giving the VM the memory overhead limit cached for
   // the host; null when that is below the VM's current one.
   Brakvel::Ref<QorActionBase> GetDstOverheadLimitAction(QorVm* vm, QorHost* host) const;
   // The delta actions of the VM's pools on the host, from its parent up to
   // the root's child (top down when topDown).
   void GetGroupPathAllocs(QorVm* vm, QorHost* host, bool topDown,
                           std::list<Brakvel::Ref<QorActionBase>>& actions) const;
   void GetMigGroupAlloc(QorHost* host, const bool scaled[], QorGroup* pool, bool isDst, QorAlloc& child,
                         std::list<Brakvel::Ref<QorActionBase>>& actions) const;
   // The resource-setting changes around a live migration of the VM from
   // src to dst: before it (preZabrix) the admission on dst, after it the
   // move of the model VM; rec stays null when nothing changes.
   QorStatus ProposeDeltaAlloc(QorVm* vm, QorHost* dst, QorHost* src, bool preZabrix,
                               Brakvel::Ref<QorRecommendation>& rec);

   float _clusterLoad[QOR_RESOURCE_NUM];
   float _clusterImbalance[QOR_RESOURCE_NUM];
   float _currentImbalanceSD;
   float _targetImbalanceSD;
   ClusterUsageStats _clusterUsageStats;
   // Created and released with the module; nothing takes it.
   Brakvel::Ref<Brakvel::System::Mutex> _cachedStatsLock;
   int _minPowerOnCapCpu; // MHz
   int _minPowerOnCapMem; // MB
   bool _requireMinCapOnStrictHA;
   std::optional<std::string> _csvDir;
   // The spare VMs of the last rule set, reused while the rules and their
   // hosts stay the same.
   std::shared_ptr<UCRuleSpareVmsList> _prevUCRuleSpareVmsList;
   // The results of the longest chunk loops of the divide, which every
   // algorithm object of the module's calls looks up first.
   std::shared_ptr<QorDivideMemo> _divideMemo;
};

// Consumers: what the engine moves. One working VM (QorRebalVm), an affinity
// group of VMs that stay on one host (QorAffinGroupInfo), or a set of such
// groups that moves as one (QorAffinSetInfo). All three answer the consumer
// interface QorResourceConsumerInfo, a group by asking its member VMs.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

// The demand histories a VM keeps: power-on decisions (ON), power-off
// decisions (OFF), cost-benefit (CB) and soft rules (SR).
enum DemandHistory {
   DEMAND_HISTORY_ON = 0,
   DEMAND_HISTORY_OFF = 1,
   DEMAND_HISTORY_CB = 2,
   DEMAND_HISTORY_SR = 3,
   DEMAND_HISTORY_NUM = 4,
};

enum ConsumerType {
   QOR_CONSUMER_VM = 0,
   QOR_CONSUMER_AFFINGROUP = 1,
   QOR_CONSUMER_AFFINSET = 2,
};

// Members of a consumer in ascending VM id, so that "the first member" and
// every walk over the members is the same from run to run.
struct QorRebalVmIdLess {
   bool operator()(const QorRebalVm* a, const QorRebalVm* b) const;
};
typedef std::set<QorRebalVm*, QorRebalVmIdLess> QorRebalVmSet;

class QorResourceConsumerInfo : public virtual Brakvel::Object {
public:
   QorResourceConsumerInfo() = default;
   QorResourceConsumerInfo(const QorResourceConsumerInfo& other) = default;
   QorResourceConsumerInfo& operator=(const QorResourceConsumerInfo& other) = default;
   ~QorResourceConsumerInfo() override = default;

   virtual QorId GetHostId() const = 0;
   virtual ConsumerType GetType() const = 0;
   virtual bool ConsumerAutoMig() const = 0;
   virtual bool IsPinned() const = 0;
   virtual bool IsInZabrix() const = 0;
   virtual bool IsMigrating() const = 0;
   virtual void SetMigrating(QorId hostId) = 0;
   virtual QorId GetSrcHostId() const = 0;
   // Whether the consumer's pinning, compatible hosts and anti-affinity
   // rules allow the provider; a refusal fills `fault`.
   virtual bool AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                    SingleFault& fault) const = 0;
   virtual bool AffinityPermitsHostHelper(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                          SingleFault& fault) const = 0;
   virtual int GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const = 0;
   virtual int GetNeededMin(QorResource rsc, const QorHost* host) const = 0;
   virtual int GetEntitledMin(QorResource rsc) const = 0;
   virtual bool IsPoweringOn() const = 0;
   virtual int GetZeroSharedMB() const = 0;
   virtual int GetCurrentMB() const = 0;
   virtual int GetTotalNumVcpus() const = 0;
   virtual int GetTotalNumFtVms() const = 0;
   virtual bool IsAgentVm() const = 0;
   virtual bool IsFtVm() const = 0;
   virtual int GetConsumedOverheadMB() const = 0;
   virtual int GetEntitledResource(QorEntitled::RscType kind) const = 0;
   virtual int GetEntitledResource(QorResource rsc) const = 0;
   virtual int GetMaxStat(QorResource rsc) const = 0;
   virtual int GetMinStat(QorResource rsc) const = 0;
   virtual int GetMigrationTime() const = 0; // seconds; -1 unknown
   virtual int GetDownTime() const = 0;      // milliseconds; -1 unknown
   virtual bool ContainsVm(QorId vmId) const = 0;
   virtual int GetConsumedResource(QorResource rsc) const = 0;
   virtual int GetNvmMB() const = 0;
   virtual int GetNvmOverheadMB() const = 0;
   virtual void Freeze(bool frozen) = 0;
   virtual bool IsFrozen() const = 0;
   virtual int GetSize() const = 0;
   virtual QorId GetId() const = 0;
   virtual bool IsSpare() const = 0;
   virtual const QorHostSet& GetCompatibleHosts() const = 0;
   virtual const QorHostSet& GetCompatibleHostsNoHardRules() const = 0;
   virtual const std::set<QorId>& GetAffineVms() const = 0;
   virtual const std::string& GetName() const = 0;
   virtual uint32_t GetNetTxMbps() const = 0;
   virtual uint32_t GetNetRxMbps() const = 0;
   virtual uint32_t GetNetExtTxMbps() const = 0;
   virtual uint32_t GetNetExtRxMbps() const = 0;
   virtual bool ToBePoweredOn() const = 0;

   // False when some affine VM that is in the snapshot and not about to be
   // powered on runs on another host than hostId.
   bool AffinitySatisfied(QorId hostId, const QorRebalanceAlgorithm& algo) const;
   // The affinity group the consumer would join on the destination: the
   // group of an affine partner of its first VM running there, a new empty
   // group when a single VM leaves a group of two or more, else none.
   Brakvel::Ref<QorAffinGroupInfo> IsMerging(const QorRebalanceAlgorithm& algo, QorId dstHostId) const;
   const QorRebalVmSet& GetVmSet() const { return _vmSet; }
   // The first member, null without members.
   QorRebalVm* FirstVm() const { return _vmSet.empty() ? nullptr : *_vmSet.begin(); }

   // Not counted: a VM holds its group, and a VM consumer lists itself.
   QorRebalVmSet _vmSet;
   bool _frozen = false;
   int _maxStats[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int _minStats[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   ZynQorVmState _state = QOR_VM_STATE_UNKNOWN;
   bool _migrating = false;
   QorId _recommendedHost = QOR_INVALID_ID;
};

// What a VM's memory minimum on a host reads of the VM alone
// (QorRebalVm::GetMemNeed), kept while nothing changes the VM: its minimum
// on each host then costs no more than the host's own part.
struct QorVmMemNeed {
   enum Kind : int8_t {
      GUARANTEED,  // the guaranteed amount on every host
      OWN_HOST,    // the guaranteed amount on ownHost, more elsewhere
      NO_OWN_HOST, // powering on to no known host
   };
   Kind kind = GUARANTEED;
   bool overheadUniform = false; // no per-host overhead predictions: the reserved overhead everywhere
   QorId ownHost = QOR_INVALID_ID;
   int guaranteed = 0;
   int maxMB = 0;       // the memory maximum entitlement
   int overheadMB = 0;  // the reserved overhead
   int64_t extraMB = 0; // overhead growth allowed plus the reservation
};

class QorRebalVm : public QorResourceConsumerInfo, public QorNode {
public:
   // A working VM for the model VM: every number 0, migration and down time
   // -1, the model's state, itself as its only member.
   QorRebalVm(const Brakvel::Ref<QorVm>& vm, int allowedOverheadGrowthMB);
   QorRebalVm(const QorRebalVm& other);
   QorRebalVm& operator=(const QorRebalVm&) = delete;
   ~QorRebalVm() override;

   // --- the consumer interface
   QorId GetHostId() const override;
   ConsumerType GetType() const override { return QOR_CONSUMER_VM; }
   bool ConsumerAutoMig() const override;
   bool IsPinned() const override;
   bool IsInZabrix() const override;
   bool IsMigrating() const override;
   void SetMigrating(QorId hostId) override;
   QorId GetSrcHostId() const override;
   bool AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                            SingleFault& fault) const override;
   // The same test when whether GetCompatibleHosts() holds the provider is
   // already known: the best-move search asks the set once per consumer.
   bool AffinityPermitsHost(const QorResourceProvider* provider, bool compatible, SingleFault& fault) const;
   bool AffinityPermitsHostHelper(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                  SingleFault& fault) const override;
   int GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const override;
   int GetNeededMin(QorResource rsc, const QorHost* host) const override;
   // GetNeededMin of memory in two steps: what reads the VM alone, then
   // the minimum on the host from it.
   QorVmMemNeed GetMemNeed() const;
   int MemNeededOn(const QorVmMemNeed& need, const QorHost* host) const;
   // The same with the host's id at hand (QOR_INVALID_ID without a host).
   int MemNeededOn(const QorVmMemNeed& need, QorId hostId, const QorHost* host) const
   {
      // The reservation and the overhead on the host (with the growth it
      // is allowed), where the VM is not there already.
      if (need.kind == QorVmMemNeed::GUARANTEED ||
          (need.kind == QorVmMemNeed::OWN_HOST && hostId == need.ownHost)) {
         return need.guaranteed;
      }
      const int overhead = need.overheadUniform ? need.overheadMB : OverheadMBOn(host);
#ifdef QOR_CHECK_SHORTCUTS
      CheckUniformOverhead(need, host);
#endif
      const int needed = QorSaturate<int>(static_cast<int64_t>(overhead) + need.extraMB);
      if (need.kind == QorVmMemNeed::NO_OWN_HOST) {
         return std::min(need.guaranteed, needed);
      }
      return std::max(need.guaranteed, std::min(needed, need.maxMB));
   }
   // The model VM's overhead on the host.
   int OverheadMBOn(const QorHost* host) const;
   // The checking build's long way for a need whose overhead is uniform:
   // the overhead looked up for the host.
   void CheckUniformOverhead(const QorVmMemNeed& need, const QorHost* host) const;
   int GetEntitledMin(QorResource rsc) const override;
   bool IsPoweringOn() const override;
   int GetZeroSharedMB() const override { return _zeroSharedMB; }
   int GetCurrentMB() const override { return _curMB; }
   int GetTotalNumVcpus() const override;
   int GetTotalNumFtVms() const override;
   bool IsAgentVm() const override;
   bool IsFtVm() const override;
   int GetConsumedOverheadMB() const override { return _consumedOverheadMB; }
   int GetEntitledResource(QorEntitled::RscType kind) const override;
   int GetEntitledResource(QorResource rsc) const override;
   int GetMaxStat(QorResource rsc) const override { return _maxStats[rsc]; }
   int GetMinStat(QorResource rsc) const override { return _minStats[rsc]; }
   int GetMigrationTime() const override { return _migrationTime; }
   int GetDownTime() const override { return _downTime; }
   bool ContainsVm(QorId vmId) const override { return GetId() == vmId; }
   int GetConsumedResource(QorResource rsc) const override;
   int GetNvmMB() const override;
   int GetNvmOverheadMB() const override;
   void Freeze(bool frozen) override { _frozen = frozen; }
   bool IsFrozen() const override;
   int GetSize() const override { return 1; }
   QorId GetId() const override { return _id; }
   bool IsSpare() const override;
   const QorHostSet& GetCompatibleHosts() const override;
   const QorHostSet& GetCompatibleHostsNoHardRules() const override;
   const std::set<QorId>& GetAffineVms() const override;
   const std::string& GetName() const override { return _name; }
   uint32_t GetNetTxMbps() const override { return _netTxMbps; }
   uint32_t GetNetRxMbps() const override { return _netRxMbps; }
   uint32_t GetNetExtTxMbps() const override { return _netExtTxMbps; }
   uint32_t GetNetExtRxMbps() const override { return _netExtRxMbps; }
   bool ToBePoweredOn() const override;

   // --- the working VM's own operations
   virtual Brakvel::Ref<QorRebalVm> Clone() const;
   virtual void SetRecommendedHost(QorId hostId) { _recommendedHost = hostId; }
   virtual QorId GetDstHostId() const;
   virtual int GetPeakActiveMhz() const { return _peakActiveMhz; }
   // The VM set holds only this VM again (after a copy).
   virtual void RepopulateVmSet();
   // The hosts a soft VM/host rule prefers, among the hosts the VM may run
   // on: a soft rule never widens them.
   virtual const QorHostSet& GetPreferredHosts() const;
   virtual QorAutomationLevel GetAutomationMode() const;
   int GetShareScale(QorResource rsc) const override;
   virtual const std::set<QorId>& GetIncompatibleVms() const;
   int GetUsedMin(QorResource rsc) const override;
   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_VM; }

   // Hot-migrating, powered on or spare.
   bool IsVmActive() const;
   // Predicted entitlements may be used for this VM in this run.
   bool CanUsePredictions() const;
   // The VM's demand under the history, capped at its maximum entitlement.
   int GetJovResourceDemand(DemandHistory history, QorResource rsc) const;
   // With infrastructure-update high availability on: fewer healthy hosts
   // than preferred ones.
   bool HasQuarantinedPreferredHosts(bool infraUpdateHaEnabled) const;
   // With infrastructure-update high availability on: the preferred hosts
   // (a spare VM), or those not quarantined outside maintenance, become the
   // healthy hosts; nothing otherwise.
   void SetHealthyHosts(const QorDomainConfig& config);
   // The model's compatible or preferred hosts changed while this VM works
   // on them: the sets kept from them follow (the preferred hosts among the
   // compatible ones, the healthy hosts, and a soft rule taken as hard), as
   // the snapshot and the rule steps build them, with any host a rule step
   // let the VM keep that is still compatible.
   void ModelHostsChanged(const QorDomainConfig& config);
   // Keeps the model's preferred hosts among its compatible ones where the
   // first go beyond the second (GetPreferredHosts answers them).
   void KeepCompatPreferredHosts();
   void SetSoftRulesAsHard(QorId extraHost);
   void SetQuarantineRulesAsHard(QorId extraHost);
   void SetRulesAsHardForKaslo(const QorHostSet& hosts, const QorHostSet& quarantinedHosts, bool quarantineStep);
   void SetAffinGroupInfo(const Brakvel::Ref<QorAffinGroupInfo>& group) { _affinGroupInfo = group; }
   // Leaves the present group (recomputing it) and joins `group`.
   void SwitchAffinGroup(const Brakvel::Ref<QorAffinGroupInfo>& group);

   // Demand, history and predictions from the statistics (VMs with
   // statistics), or a fixed active demand (VMs without).
   void SetupRealVm(QorSnapshot* snapshot, int maxMhz);
   void SetupFakedVm(const QorRebalanceAlgorithm& algo, int activeMhz, int activeMB);
   // Migration and down time from the model's migration records, else the
   // option defaults.
   void PopulateZabrixTimes(const QorOptions& options);
   // Demand MB from the non-zero active MB: swapped overhead plus the idle
   // share of what lies above it.
   int ComputeDemandMB(int nzActiveMB, int totalMB, int idlePercent) const;

   Brakvel::Ref<QorVm> _snapshotVm;
   Brakvel::Ref<QorAffinGroupInfo> _affinGroupInfo; // may be null

   // CPU, MHz.
   int _activeMhz = 0;
   int _peakActiveMhz = 0;
   int _histActiveMhz[DEMAND_HISTORY_NUM] = {0, 0, 0, 0};
   int _runMhz = 0;
   int _maxLimitedMhz = 0;

   // Memory, MB.
   int _curMB = 0;
   int _activeMB = 0;
   int _activeWriteMB = 0;
   int _nzActiveMB = 0;
   int _demandMB = 0;
   int _histDemandMB[DEMAND_HISTORY_NUM] = {0, 0, 0, 0};
   int _sharedMB = 0;
   int _zeroSharedMB = 0;
   int _balloonMB = 0;
   int _consumedOverheadMB = 0;
   int _allowedOverheadGrowthMB = 0;

   QorEntitlements _entitlements;
   float _minDuration[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0}; // seconds the demand has been stable
   int _migrationTime = -1;                                // seconds
   int _downTime = -1;                                     // milliseconds
   QorHostSet _updatedCompatHosts;
   QorHostSet _healthyHosts;
   // Hosts a rule step left allowed beyond what the rule names: the VM's
   // current host where the rule may not be corrected.
   QorHostSet _ruleKeptHosts;
   // Set when the model's preferred hosts go beyond its compatible hosts:
   // the preferred hosts among the compatible ones (else the model's set
   // is used as it is, and this one stays empty).
   QorHostSet _compatPreferredHosts;
   bool _preferredBeyondCompat = false;
   bool _softRulesAsHard = false;
   bool _quarantineRulesAsHard = false;
   bool _quarantineVio = false;
   uint32_t _netTxMbps = 0;
   uint32_t _netRxMbps = 0;
   uint32_t _netExtTxMbps = 0;
   uint32_t _netExtRxMbps = 0;
   int _predictedMemMB = 0;
   int _predictedCpuMhz = 0;
   // The algorithm object the VM belongs to, set when predictions apply; a
   // copied algorithm object points its VMs at itself.
   QorSnapshot* _qorSnapshot = nullptr;
   bool _hasPredictedStats = false;
   bool _proactiveWyxEnabled = false;
};

class QorAffinGroupInfo : public QorResourceConsumerInfo, public QorObject {
public:
   QorAffinGroupInfo();
   // The same members (the pointers are the other's until RedirectPointers)
   // and the same sets.
   QorAffinGroupInfo(const QorAffinGroupInfo& other);
   QorAffinGroupInfo& operator=(const QorAffinGroupInfo&) = delete;
   ~QorAffinGroupInfo() override;

   // --- the consumer interface, answered by the members
   QorId GetHostId() const override;
   ConsumerType GetType() const override { return QOR_CONSUMER_AFFINGROUP; }
   bool ConsumerAutoMig() const override;
   bool IsPinned() const override;
   bool IsInZabrix() const override;
   bool IsMigrating() const override;
   void SetMigrating(QorId hostId) override;
   QorId GetSrcHostId() const override;
   // Also what each member asks of the provider itself (a disk: the
   // datastore's features and the storage soft constraints), as a member
   // moving alone would be asked: the group goes only where each may.
   bool AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                            SingleFault& fault) const override;
   // The same test when whether GetCompatibleHosts() holds the provider is
   // already known: the best-move search asks the set once per consumer.
   bool AffinityPermitsHost(const QorResourceProvider* provider, bool compatible, SingleFault& fault) const;
   bool AffinityPermitsHostHelper(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                  SingleFault& fault) const override;
   int GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const override;
   int GetNeededMin(QorResource rsc, const QorHost* host) const override;
   int GetEntitledMin(QorResource rsc) const override;
   bool IsPoweringOn() const override;
   int GetZeroSharedMB() const override;
   int GetCurrentMB() const override;
   int GetTotalNumVcpus() const override;
   int GetTotalNumFtVms() const override;
   bool IsAgentVm() const override;
   bool IsFtVm() const override;
   int GetConsumedOverheadMB() const override;
   int GetEntitledResource(QorEntitled::RscType kind) const override;
   int GetEntitledResource(QorResource rsc) const override;
   int GetMaxStat(QorResource rsc) const override;
   int GetMinStat(QorResource rsc) const override;
   int GetMigrationTime() const override;
   int GetDownTime() const override;
   bool ContainsVm(QorId vmId) const override;
   int GetConsumedResource(QorResource rsc) const override;
   int GetNvmMB() const override;
   int GetNvmOverheadMB() const override;
   void Freeze(bool frozen) override;
   bool IsFrozen() const override;
   int GetSize() const override { return static_cast<int>(_vmSet.size()); }
   QorId GetId() const override;
   bool IsSpare() const override;
   const QorHostSet& GetCompatibleHosts() const override { return _compatHostIntersect; }
   const QorHostSet& GetCompatibleHostsNoHardRules() const override { return _compatHostIntersectNoHardRules; }
   const std::set<QorId>& GetAffineVms() const override { return _otherAffineVms; }
   const std::string& GetName() const override;
   uint32_t GetNetTxMbps() const override;
   uint32_t GetNetRxMbps() const override;
   uint32_t GetNetExtTxMbps() const override;
   uint32_t GetNetExtRxMbps() const override;
   bool ToBePoweredOn() const override;

   // --- group upkeep
   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_AFFINGROUP; }
   virtual void AddVm(QorRebalVm* vm);
   // Takes the VM out; with `recompute` the sets are rebuilt from the
   // remaining members.
   virtual void RemoveVm(QorRebalVm* vm, bool recompute);
   // Replaces the compatible hosts.
   virtual void SetCompatibleHosts(const QorHostSet& hosts) { _compatHostIntersect = hosts; }
   virtual const std::set<QorId>& GetIdSet() const { return _vmIdSet; }
   virtual void AddVmHelper(const QorRebalVm* vm);
   // Points the members at the algorithm object's working VMs with the same
   // ids (after the algorithm object was copied); members it lacks leave.
   void RedirectPointers(const QorRebalanceAlgorithm& algo);

   std::set<QorId> _otherAffineVms;
   std::set<QorId> _incompatVMUnion;
   QorHostSet _compatHostIntersect;
   QorHostSet _compatHostIntersectNoHardRules;
   std::set<QorId> _vmIdSet;
};

// Order of the groups of a set: more members first; equal sizes, the
// smaller group id first.
struct QorAffinGroupInfoLarger {
   bool operator()(const Brakvel::Ref<QorAffinGroupInfo>& a, const Brakvel::Ref<QorAffinGroupInfo>& b) const;
};
typedef std::set<Brakvel::Ref<QorAffinGroupInfo>, QorAffinGroupInfoLarger> QorAffinGroupSet;

class QorAffinSetInfo : public QorAffinGroupInfo {
public:
   // A set of the groups, holding every member VM of every group.
   explicit QorAffinSetInfo(const QorAffinGroupSet& groups);
   QorAffinSetInfo(const QorAffinSetInfo& other);
   ~QorAffinSetInfo() override;

   ConsumerType GetType() const override { return QOR_CONSUMER_AFFINSET; }
   // The one host of all member groups, -1 when they differ.
   QorId GetHostId() const override;

   // Removes the group's VMs (recomputing on the last) and the group.
   void RemoveAffinGroup(const Brakvel::Ref<QorAffinGroupInfo>& group);
   // Removes every group that is powering on, in a migration, frozen or
   // already on the host; true when a removed group was frozen and not
   // spare.
   bool FilterAffinGroups(QorId hostId);

   QorAffinGroupSet _agroups;
};

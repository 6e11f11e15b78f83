// The snapshot: the engine's working copy of one cluster configuration for
// one call. Working VMs, hosts and pools built from the model, one goodness
// metric per balanced resource, the recommendation list and the faults of
// the run; the divide of entitlements down the working pool tree; star
// thresholds and ratings.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorIndexedRecList.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class QorDivideMemo;

class QorSnapshot : public Brakvel::ObjectImpl {
public:
   typedef std::map<QorId, Brakvel::Ref<QorRebalVm>> RebalVmMap;
   typedef std::map<QorId, Brakvel::Ref<QorResourceProvider>> ProviderMap;
   typedef std::map<QorId, Brakvel::Ref<QorRebalGroup>> RebalGroupMap;

   // The working copy of the configuration: hosts with statistics, the VMs
   // the module balances, the pool tree.
   QorSnapshot(QorResourceModule* module, QorDomainConfig* config, QorDomainStats* stats);
   // Empty: no pointers, no entries, no metrics.
   QorSnapshot();
   QorSnapshot(const QorSnapshot&) = delete;
   QorSnapshot& operator=(const QorSnapshot&) = delete;
   ~QorSnapshot() override;

   // Zeroed statistics; the storage snapshot answers its own.
   virtual StorageMoveStats GetMoveStats(const QorResourceConsumerInfo* consumer, QorId dstId) const;
   virtual QorDiskMoveOption GetDiskMoveOption(const QorResourceConsumerInfo* consumer) const;

   // --- lookups (null for an absent id)
   QorRebalVm* FindRebalVm(QorId id) const;
   QorResourceProvider* FindResourceProvider(QorId id) const;
   // Adds the providers in state ok, standby or exit standby.
   void GetAllTargetHostIds(QorHostSet& hosts) const;
   // Adds the providers in the state, all of them for
   // QOR_NUM_VALID_HOST_STATES.
   void GetAllHostIds(ZynQorHostState state, QorHostSet& hosts) const;
   // Summed capacity of the providers in the state.
   int64_t GetRelevantCapacity(ZynQorHostState state, QorResource rsc) const;
   int GetNumRecsWithReason(QorReasonCode reason) const;
   // Puts every working VM that has a host on its provider.
   void PopulateRebalHosts();
   // Static and dynamic entitlement and the usage of a working VM.
   void GetVmEntitlements(QorId vmId, QorResource rsc, float& staticEnt, float& dynamicEnt, float& usage) const;
   int GetRootEntitlement(QorEntitled::RscType kind) const;
   int AggregateRootEntitlement(QorEntitled::RscType kind);

   // --- star thresholds and rating
   float GetRawThreshold(int rating) const;
   float GetGoodnessThreshold(int rating) const;
   int GetStarRating(float goodness) const;

   // --- the entitlement steps, run per kind: aggregate, root capacity,
   // divide
   void AggregateEntitlement(QorRebalGroup* pool, QorEntitled::RscType kind);
   void SetupRootCapacity(QorEntitled::RscType kind);
   void DivvyEntitlement(QorRebalGroup* pool, QorEntitled::RscType kind);
   // Divides one pool's entitlement of the kind among its children.
   void DivvyPool(QorRebalGroup* pool, QorEntitled::RscType kind);
   void DivvyFiniteResourceInt(QorRebalGroup* pool, QorEntitled::RscType kind);
   // The divide's shortcuts; true when they handed everything out: no
   // children, a single child (which takes the extra, never more than it
   // asks for, never less than nothing), or an extra that covers every
   // child's demand (each takes its maximum). The checking build divides
   // copies of the records the long way (CheckDivvyShortcut) and compares:
   // at every pool of a tree of up to QorCheckSample::kAllUpTo pools, at a
   // sample of a larger one's.
   bool DivvyShortcut(const std::vector<QorEntitled*>& children, int childDemand, int extra) const;
   // The divide's shares pass: each child of a kind that is not taxed is
   // raised to its share of `extra` (by shares, evenly when they sum to 0)
   // within its maximum. Answers what is left for the chunk loop.
   static int64_t SharesPass(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind, int extra,
                             int64_t totalShares);
   // The checking build's long way for DivvyShortcut: the shares pass and
   // the chunk loop over copies of the records taken before the shortcut
   // ran, compared with what the shortcut gave the children; not where the
   // children's demand was capped, where the shortcut's answer is the rule.
   static void CheckDivvyShortcut(const std::vector<QorEntitled*>& children, std::vector<QorTaxedEntitlement> before,
                                  QorEntitled::RscType kind, int minChunk, int extra, int64_t totalShares);
   // The divide's chunk loop: hands `remaining` to the children's records
   // of the kind in chunks between minChunk and 50, the record with the
   // highest ratio first.
   static void ServeChunks(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind, int minChunk,
                           int64_t remaining);
   void CheckPredictedEntitlement(const QorRebalVm& vm, QorEntitled::RscType kind);
   // The checking build's long way for the divide memo: the children's
   // records of the kind as the chunk loop reads them, and a loop served
   // afresh over such copies (taken before the memo answered) compared
   // with the entitlements the memo gave the children.
   static std::vector<QorTaxedEntitlement> CopyRecords(const std::vector<QorEntitled*>& children,
                                                       QorEntitled::RscType kind);
   static void CheckRecalledDivide(const std::vector<QorEntitled*>& children, std::vector<QorTaxedEntitlement> before,
                                   QorEntitled::RscType kind, int minChunk, int64_t remaining);

   // The storage balancing's free-resource metric, from host id -> (free
   // ratio, capacity).
   void InitFreeResourceRatio(QorResource rsc, const std::map<QorId, std::pair<float, int64_t>>& hosts);

protected:
   // Builds the working pool of the model pool and its subtree.
   Brakvel::Ref<QorRebalGroup> CreateRebalGroups(const Brakvel::Ref<QorGroup>& pool);

public:
   QorResourceModule* _module;   // not owned: the call holds it
   QorDomainConfig* _config;     // not owned
   QorDomainStats* _dstats;      // not owned
   std::vector<QorResource> _rscVec;
   RebalVmMap _rebalVms;
   ProviderMap _resourceProviders;
   RebalGroupMap _rebalGroups;
   QorRebalGroup* _rootGroup; // into _rebalGroups; null without a root pool
   float _vmsPerHost;
   Brakvel::Ref<QorGoodnessMetric> _goodnessMetric[QOR_RESOURCE_NUM];
   int64_t _totalCap[QOR_RESOURCE_NUM];
   float _maxDcRatio[QOR_RESOURCE_NUM];
   QorIndexedRecList _recList;
   QorFaults _faults;
   bool _isPredictedEntEnabled;
   // The module's memory of long chunk loops, null for none; not owned.
   QorDivideMemo* _divideMemo = nullptr;
   // The divide shortcuts that the checking build checks (over the pools).
   QorCheckSample _divvyShortcutsChecked;
};

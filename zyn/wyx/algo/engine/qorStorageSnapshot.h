// The algorithm object of one storage balancing call: the rebalance
// algorithm object with working datastores as its providers and working
// disks as its consumers; the entitlements of storage I/O, reserved IOPS and
// disk space, disk affinity, the storage forms of weights, ratings, move
// statistics and actions, and the search and repair of disk moves.
#pragma once

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorStorageDatastore.h"
#include "wyx/algo/engine/qorStorageDisk.h"
#include "wyx/algo/engine/qorStorageSoftConstraints.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The name of a resource in the storage module's log lines.
const char* QorStorageResourceName(QorResource rsc);
// One figure of a storage log line, formatted by `format` ("%.4g" and such).
std::string QorStorageFormat(const char* format, double value);

class QorStorageIOModule;

// One disk's share of the division of I/O capacity by shares.
struct vDiskEntitlementInfo {
   int demand = 0;
   int shares = 0;
   QorId id = QOR_INVALID_ID;
   float demandPerShare = 0.0f;
};
bool compareDemandPerShare(const vDiskEntitlementInfo& a, const vDiskEntitlementInfo& b);

// Datastores by normalised entitlement of a resource, larger first, then the
// smaller id.
struct QorDatastoreResourceUtilLarger {
   explicit QorDatastoreResourceUtilLarger(QorResource rsc) : _rsc(rsc) {}
   bool operator()(const QorRebalDatastore* a, const QorRebalDatastore* b) const;
   QorResource _rsc;
};

// Disks cheapest to move first: inactive before active, then the smaller
// size (committed space, plus the data written during the move when both are
// active), then the smaller id.
struct OverheadLower {
   bool operator()(const QorRebalDisk* a, const QorRebalDisk* b) const;
};

// Creates the storage migration of the working disk to dstId: the disk
// object's id as VM id, its datastore as source, automatic when the disk is
// fully automatic, the owning VM and the device ids of the disks it covers.
Brakvel::Ref<QorActionStorageZabrix> QorCreateStorageZabrixAction(const QorRebalDisk& disk, QorId dstId);

class QorStorageIOSnapshot : public QorRebalanceAlgorithm {
public:
   typedef std::map<QorId, Brakvel::Ref<QorRebalVm>> RealVmMap;

   // The snapshot of the configuration's datastores and disks. With
   // useFutureStats (placement) the disk-space entitlement looks ahead.
   QorStorageIOSnapshot(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats,
                        bool useFutureStats);
   ~QorStorageIOSnapshot() override;

   QorStorageIOModule* StorageModule() const;

   // --- set-up, called by the entries
   void EntitlementSetup();
   void ComputeVirtualDiskIoEntitlements();
   void HandleMigratingDiskStats();
   void OverrideDatastoreEntitlements();
   void InitGoodnessMetrics();
   void SetupVirtualDisks(QorRebalVm* realVm);
   // Disk rules name disks: each named disk becomes the consumer that holds
   // it (all its VM's disks when the VM keeps them together).
   void MapDiskRulesToConsumers();
   void SetupInterVmAntiAffinity();
   void SetupTulkAffinGroups();
   void CreateGoodnessMetrics();

   bool IsIoLoadBalancingEnabled() const { return _disableIolbInternally ? false : _iolbUserEnabled; }
   float GetRscGoodnessThreshold(QorResource rsc, int index) const;

   // --- the algorithm object's operations answered for storage
   StorageMoveStats GetMoveStats(const QorResourceConsumerInfo* consumer, QorId dstId) const override;
   QorDiskMoveOption GetDiskMoveOption(const QorResourceConsumerInfo* consumer) const override;
   Brakvel::Ref<QorRebalanceAlgorithm> Clone() const override;
   void AddRecommendation(QorMoveProp& prop) override;
   void AddRecommendation(QorMoveProp& prop, const Brakvel::Ref<QorRecommendation>& rec) override;
   void CreateZabrixActions(const QorResourceConsumerInfo* consumer, QorId dstId,
                            QorActionList& actions) const override;
   void GetWeights(const float ratios[QOR_RESOURCE_NUM], float weights[QOR_RESOURCE_NUM]) const override;
   float CheckConstraintViolations(const float ratios[QOR_RESOURCE_NUM]) const override;
   QorRebalanceAlgorithm& operator=(const QorRebalanceAlgorithm& other) override;
   bool FilterWithCostBenefit(QorMoveProp& prop) const override;
   int EstimateMigrationTime(const QorMoveProp& prop) const override;
   void SearchSettings(std::vector<int64_t>& key) const override;
   uint32_t ActiveSoftConstraints() const override;
   // The real VMs, counted in the cluster-wide totals before the disks
   // took their place.
   const RebalVmMap& VmsCountedAsBuilt() const override { return _realVms; }

   void GetBeforeAfterSpace(const QorRebalDatastore* src, const QorRebalDatastore* dst,
                            const QorResourceConsumerInfo* consumer, float& srcBefore, float& srcAfter,
                            float& dstBefore, float& dstAfter) const;

   // --- move search and repair
   void GetOverloadedDatastores(std::vector<QorRebalDatastore*>& list, QorResource rsc);
   void EvaluateMoveProp(QorRebalDatastore* src, QorRebalDatastore* dst, QorResourceConsumerInfo* consumer,
                         QorReasonCode reason, QorMoveProp& best);
   bool IoFilters(const QorRebalDatastore* src, const QorRebalDatastore* dst, QorMoveProp& prop);
   bool IsMoveRiskyForSpaceGrowth(const QorMoveProp& prop) const;
   // True when src's space utilisation exceeds that of the proposal's
   // destination by more than the configured difference and the move is not
   // risky for space growth.
   bool PassesSpaceFilter(const QorResourceProvider* src, const QorMoveProp& prop) const;
   float ComputeMoveBenefit(const QorMoveProp& prop) const;
   float ComputeMoveCost(const QorMoveProp& prop) const;
   float ComputeCostBenefit(QorMoveProp& prop) const;
   float EstimateStableTime(const QorMoveProp& prop) const;
   bool CheckTransientConditions(const QorMoveProp& best) const;
   bool FixThresholdViolations(QorResource rsc);
   bool GetStorageMandatoryMoves();
   bool GetEvacuationMoves();
   // Runs `step` until it succeeds or no soft constraint is left to drop:
   // after each failure the lowest-ranked constraint still enforced is
   // dropped and the faults of the failed try are forgotten. True when a
   // try succeeded.
   template <class Step>
   bool RunDroppingSoftConstraints(const QorStorageIOModule& module, Step step)
   {
      for (;;) {
         const QorFaults saved = _faults;
         if (step()) {
            return true;
         }
         if (!_softConstr.DropConstraint(module)) {
            return false;
         }
         _faults = saved;
      }
   }
   void ApplyMoveTulk(QorId diskId, QorId srcId, QorId dstId);
   // The configuration's pending recommendations applied to the snapshot,
   // storage migrations included (the base applies the other actions).
   // False when an action names a disk, VM, host or datastore that is not
   // there.
   bool ApplyPendingActions();
   bool TulksMatch(QorId diskId, const QorActionStorageZabrix& action) const;

   // --- lookups (null for an absent id or another kind)
   QorRebalDatastore* FindDatastore(QorId id) const;
   QorRebalDisk* FindDisk(QorId id) const;

   RealVmMap _realVms;
   ProviderMap _realHosts;
   int _ioFiltersFailed = 0;
   bool _countHostRsc = false;
   bool _disableIolbInternally = false;
   bool _iolbUserEnabled = false;
   int _spaceUtilThresh = 0;
   int _freeSpaceThreshMB = 0;
   double _spaceDiffThresh = 0.0;
   bool _useFutureStats = false;
   bool _useDeviceLevelDatastoreLatency = true;
   SoftConstraintChecker _softConstr;

protected:
   // Empty: the object a clone is assigned into.
   QorStorageIOSnapshot();
   // Copies the storage members (not the checker).
   void CopyStorageMembers(const QorStorageIOSnapshot& other);
};

// The storage star rating of a proposal.
int QorStoragePropStarRating(const QorStorageIOSnapshot& snapshot, const QorMoveProp& prop);

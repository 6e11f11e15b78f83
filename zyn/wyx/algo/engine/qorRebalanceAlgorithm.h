// The rebalance algorithm object: the working state of one engine call. The
// snapshot of the cluster extended with the constants of the run, the
// counters of the load-balancing loop, the state the parallel best-move
// search shares and the cluster totals that host power management and the
// faults read; with every step of the engine that works on it (moves and
// their evaluation, load balancing, mandatory and forced moves, host power,
// initial placement, rule steps, faults and diagnostics). What-if work runs
// on clones; a caller adopts a better clone by assignment.
#pragma once

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/engine/wyxClusterData.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "brakvel/system.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Kox {
namespace Fault {
class KoxFault;
}
} // namespace Kox

// The rule steps of a run and the fork steps of initial placement.
enum WyxAlgoStepType {
   kInit = 0,
   kQuarantineRule = 1,
   kSoftRule = 2,
   kHardRule = 3,
   kKasloInit = 4,
   kKasloQuarantineRule = 5,
   kKasloSoftRule = 6,
};

// Moves off (_src) and onto (_dst) one host in this run.
struct MoveCount {
   int _src = 0;
   int _dst = 0;
};

// Per host its move counts, and the run's total; every host of the snapshot
// has an entry from construction.
class HostMovesMap : public std::map<QorId, MoveCount> {
public:
   int _totalMoves = 0;
};

// A histogram counter: atomic, and copied by value with the histogram.
class QorAtomicCounter {
public:
   QorAtomicCounter() = default;
   QorAtomicCounter(const QorAtomicCounter& other) : _value(other._value.load()) {}
   QorAtomicCounter& operator=(const QorAtomicCounter& other)
   {
      _value.store(other._value.load());
      return *this;
   }

   std::atomic<int> _value{0};
};

// Why candidate moves were refused during load balancing: the refusing
// fault's type name, or one of the fixed keys. The key set is guarded by the
// algorithm's reader-writer lock; the counters are atomic.
typedef std::map<std::string, QorAtomicCounter> LBFaultsHistogram;

// A host's free share, or a consumer's demand share, of the cluster totals
// (network-aware balancing).
struct QorDotResVector {
   QorId id = QOR_INVALID_ID;
   float cpu = 0.0f;
   float mem = 0.0f;
   float netTx = 0.0f;
   float netRx = 0.0f;
   bool normalized = false;
};

// Element-wise products of a VM vector and a host vector.
struct DotProduct {
   float cpu = 0.0f;
   float mem = 0.0f;
   float netTx = 0.0f;
   float netRx = 0.0f;
};

// Consumers largest first: by weighted entitled minimum, then weighted
// entitlement (the algorithm's weights over its maximum demand-to-capacity
// ratios), then the smaller id.
struct QorResourceConsumerInfoLarger {
   explicit QorResourceConsumerInfoLarger(const QorRebalanceAlgorithm& algo);
   bool operator()(const QorResourceConsumerInfo* a, const QorResourceConsumerInfo* b) const;
   template <class T, class U>
   bool operator()(const Brakvel::Ref<T>& a, const Brakvel::Ref<U>& b) const
   {
      return (*this)(static_cast<const QorResourceConsumerInfo*>(a.GetPtr()),
                     static_cast<const QorResourceConsumerInfo*>(b.GetPtr()));
   }

   float _weights[QOR_RESOURCE_NUM];
   std::vector<QorResource> _rscVec;
};

// Spare VMs first, then automatically migratable consumers, then the smaller
// id.
struct StateAutoComparator {
   bool operator()(const QorResourceConsumerInfo* a, const QorResourceConsumerInfo* b) const;
   template <class T, class U>
   bool operator()(const Brakvel::Ref<T>& a, const Brakvel::Ref<U>& b) const
   {
      return (*this)(static_cast<const QorResourceConsumerInfo*>(a.GetPtr()),
                     static_cast<const QorResourceConsumerInfo*>(b.GetPtr()));
   }
};

// Hosts by raw capacity of a resource (then of the other one), optionally by
// power automation level first, with a minimum relative difference.
struct QorResLessThan {
   QorResLessThan(QorResource rsc, bool checkAutoLevel, bool reverse, int percent)
      : _rsc(rsc), _checkAutoLevel(checkAutoLevel), _reverse(reverse), _percent(percent)
   {
   }
   bool operator()(const QorRebalHost* h1, const QorRebalHost* h2) const;
   bool operator()(const Brakvel::Ref<QorRebalHost>& h1, const Brakvel::Ref<QorRebalHost>& h2) const
   {
      return (*this)(h1.GetPtr(), h2.GetPtr());
   }

   QorResource _rsc;
   bool _checkAutoLevel;
   bool _reverse;
   int _percent;
};

typedef std::set<Brakvel::Ref<QorResourceConsumerInfo>, QorResourceConsumerInfoLarger> QorConsumersLarger;
typedef std::set<Brakvel::Ref<QorResourceConsumerInfo>, StateAutoComparator> QorConsumersByStateAuto;
typedef std::set<Brakvel::Ref<QorAffinSetInfo>, QorResourceConsumerInfoLarger> QorAffinSetsLarger;
typedef std::set<QorRebalHost*, QorRebalHostSmaller> QorHostsByLoad;
typedef std::set<QorMoveProp, GoodnessLargerThan> QorMovePropSet;
typedef std::map<QorId, std::set<QorId>> QorHostCompatVmsMap;
// Hosts to try for power-on, by counted reference; null marks an emptied
// slot.
typedef std::vector<Brakvel::Ref<QorRebalHost>> QorStandbyHostList;

struct QorMoveEnds;
struct QorMoveTrace;

// The pending recommendations of the module's server's current configuration;
// those of `config` (the call's) when there is no module, server or current
// configuration.
const QorRecList& QorPendingRecs(const QorModule* module, const QorDomainConfig& config);

// The work of one make-room search: a try to make room on a host for a
// consumer at the top (ForceVmOntoHostVio at level 0) with every try nested
// in it; a search of MaxRecursionDepth d nests tries down to level d - 1.
// Each level tries every VM of the host on every other host, so the work
// grows as a power of the cluster with the depth. The tries of levels 0 to
// kFullLevels - 1 are made in full, so that depths 0 to 3 answer as they
// always did; at the levels below, the search makes at most `deepLimit`
// tries in all (the number of pairs of a consumer and a provider of the
// object that began it), after which it goes on as a search of depth
// kFullLevels would. Counts of tries, never time: the answer does not depend
// on the machine. Held by the object that began the search and by every
// clone made within it (a clone adopted in its place brings it back); the
// beginning try drops it when it ends.
struct QorMakeRoomWork {
   static constexpr int kFullLevels = 3;
   long tries = 0;     // nested tries made (levels 1 and below)
   long deepTries = 0; // of those, beyond depth kFullLevels
   long deepLimit = 0;
   bool limitTold = false;
   // The soft constraints (bit per rank) that refused a move in the search.
   uint32_t refused = 0;
};

// The make-room searches that failed, so that a search is not made again
// from the same state: the storage steps run again after dropping a soft
// constraint, and a search whose moves no dropped constraint refused would
// fail again, through the same tries. A key holds everything the search
// reads that a step changes between two searches: its own arguments, where
// every consumer is and whether it is frozen or migrating, each provider's
// state, the recommendations (ids, ratings, reasons, actions and
// prerequisites) and the object's flags and settings (SearchSettings); the
// value, the soft constraints that refused a move in the search. A search
// found here is skipped while every one of those is still active. Held by
// the object that makes the searches and shared with its clones; entries
// are never invalidated, as a key that changes is another key. The checking
// build makes each skipped search in full and compares.
struct QorMakeRoomMemo {
   std::map<std::vector<int64_t>, uint32_t> failed;
};

class QorRebalanceAlgorithm : public QorSnapshot {
public:
   // Builds the algorithm object over the configuration (which holds at
   // least one host): the snapshot, the cluster totals, every working host
   // and VM set up, the run's constants, the VMs placed on their hosts and
   // their affinity groups.
   QorRebalanceAlgorithm(QorResourceModule* module, QorDomainConfig* config, QorDomainStats* stats);
   ~QorRebalanceAlgorithm() override;
   QorRebalanceAlgorithm(const QorRebalanceAlgorithm&) = delete;

   // --- construction, copying, entitlements (object)
   // A new object of the same class holding a copy of this one's state.
   virtual Brakvel::Ref<QorRebalanceAlgorithm> Clone() const;
   // Copies the other object's state into this one: working VMs, groups and
   // hosts copied and pointed at this object, pools shared, metrics and
   // recommendation graph copied. Assigning an object to itself does
   // nothing.
   virtual QorRebalanceAlgorithm& operator=(const QorRebalanceAlgorithm& other);

   // The eleven entitlement kinds, the hosts' sums, the metrics, the
   // maximum ratios and the cluster demand. The flag is not used.
   void EntitlementSetup(bool saveEnt);
   void ReinitGoodness();
   void InitGoodnessMetrics();
   void InitMinGoodness();
   void InitMaxDcRatio();
   void UpdateMaxDcRatio(const EntitledChange changes[QOR_RESOURCE_NUM]);
   void CalculateClusterDemand();
   void ComputeEntitlement(QorEntitled::RscType kind);
   void CreateEntitlement(QorEntitled::RscType kind);

   virtual void GetWeights(const float ratios[QOR_RESOURCE_NUM], float weights[QOR_RESOURCE_NUM]) const;
   // The secondary metric's weight of GetWeights, a fraction (the option
   // SecondaryMetricWeight, in percent).
   float SecondaryWeight() const;
   // GetWeights with the secondary metric's weight (a fraction) at hand:
   // the weights of the case the ratios choose.
   static void WeightsFor(const float ratios[QOR_RESOURCE_NUM], float secondary, float weights[QOR_RESOURCE_NUM]);
   // The cases of the weights, by which resource is overcommitted.
   enum WeightsCase : uint8_t { EVEN_WEIGHTS, MEM_PRIMARY, CPU_PRIMARY, NUM_WEIGHTS_CASES };
   static WeightsCase WeightsCaseOf(const float ratios[QOR_RESOURCE_NUM]);
   static void WeightsOfCase(WeightsCase weightsCase, float secondary, float weights[QOR_RESOURCE_NUM]);
   virtual int EstimateMigrationTime(const QorMoveProp& prop) const;
   // Penalty of soft-constraint violations added to a move's goodness: none
   // here.
   virtual float CheckConstraintViolations(const float ratios[QOR_RESOURCE_NUM]) const;

   void GetActiveCapacity(int capacity[QOR_RESOURCE_NUM]) const;
   void AddResourceProviderCapacity(const QorResourceProvider* provider, int capacity[QOR_RESOURCE_NUM]) const;
   void RemoveResourceProviderCapacity(const QorResourceProvider* provider, int capacity[QOR_RESOURCE_NUM]) const;
   void GetMaxRawCapacity(const QorHostSet& hosts, int capacity[QOR_RESOURCE_NUM]) const;
   float GetMeanNormEntitled(QorResource rsc) const;
   float GetHostNormEntitled(QorId hostId, QorResource rsc) const;
   void UpdateRealMins();
   // Joins affine VMs that run on one host into one affinity group.
   void SetupVmAffinGroups();
   // A fresh set of the working VMs' groups that the set lists.
   Brakvel::Ref<QorAffinSetInfo> CloneAffinSetInfo(const QorAffinSetInfo& set) const;
   static int GetNzActiveMB(int curMB, int zeroSharedMB, int swapPlusZippedMB, int activeMB, int maxMBPossible);
   static int AdjustActiveMhz(int active, int numVcpus, int curMhz, int maxMhz, int threshold);
   void ClearMovesAvailableHosts();
   void SetMovesAvailableOnAllHosts();

   // --- goodness of the cluster
   float GetOverallImbalance() const;
   bool ClusterImbalanced(int& stars, int& threshold, bool severe) const;
   static QorReasonCode GetRebalanceReason(QorResource rsc);

   // --- recommendation list
   virtual void AddRecommendation(QorMoveProp& prop);
   virtual void AddRecommendation(QorMoveProp& prop, const Brakvel::Ref<QorRecommendation>& rec);
   virtual void CreateZabrixActions(const QorResourceConsumerInfo* consumer, QorId dstId,
                                    QorActionList& actions) const;
   Brakvel::Ref<QorRecommendation> CreateRecommendation(const QorMoveProp& prop);
   void AddRecWithPrereq(QorMoveProp& prop, const Brakvel::Ref<QorRecommendation>& bookmark);
   Brakvel::Ref<QorRecommendation> AddBookmark();
   void RemoveBookmark(const Brakvel::Ref<QorRecommendation>& bookmark);
   static QorRecList::iterator RemoveRecommendation(QorRecList& list, QorRecList::iterator position);
   static QorRecList::iterator RemoveRecommendation(QorIndexedRecList& list, QorRecList::iterator position);
   QorRecList::iterator GetNthRecommendation(int n);
   // The searches of a plain list walk it; those of an indexed list (the
   // algorithm's own) visit only what its index files under the ids sought,
   // with the same answers.
   int FindRecommendations(const QorRecList& list, const QorMoveProp& prop,
                           std::vector<QorRecList::const_iterator>& found) const;
   int FindRecommendations(const QorIndexedRecList& list, const QorMoveProp& prop,
                           std::vector<QorRecList::const_iterator>& found) const;
   void FindParentRecommendations(const QorRecList& list, QorRecList::const_iterator end, QorId hostId,
                                  bool checkPower, QorRecommendation::PrereqSet& parents) const;
   void FindParentRecommendations(const QorIndexedRecList& list, QorRecList::const_iterator end, QorId hostId,
                                  bool checkPower, QorRecommendation::PrereqSet& parents) const;
   void FindParentRecommendations(const QorRecList& list, QorRecList::const_iterator end,
                                  const QorRecommendation& rec, QorRecommendation::PrereqSet& parents) const;
   void FindParentRecommendations(const QorIndexedRecList& list, QorRecList::const_iterator end,
                                  const QorRecommendation& rec, QorRecommendation::PrereqSet& parents) const;
   QorRecList::iterator ReplaceRecommendations(const QorMoveProp& prop, const Brakvel::Ref<QorRecommendation>& rec);
   static void AddParentActionsForActionType(QorActionType type, QorRecommendation& rec,
                                             const QorRecommendation& parent, bool insertActions);
   Brakvel::Ref<QorActionBase> CreateHostPowerOnAction(QorId hostId);
   void ChangeHostState(QorResourceProvider* provider, ZynQorHostState state);
   void ChangeHostState(QorId hostId, ZynQorHostState state);
   void ApplyMoveRecommendation(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                const QorRecommendation* rec);
   void ApplyMoveVm(QorRebalVm* vm, QorResourceProvider* src, QorResourceProvider* dst);
   bool ApplyRecommendation(const QorRecommendation& rec);
   bool ApplyPendingActions();
   void AddExitQuarantineModeProposals(const QorHostSet& hosts);
   void PackEnterQuarantineModeProposals(const QorHostSet& hosts);
   void PackEnterMaintenanceModeProposals(const QorHostSet& hosts);
   void PackAllActions(int rating, QorReasonCode reason);

   // --- move evaluation
   EntitledChange GetBeforeAfterEntitled(const QorResourceProvider* src, const QorResourceProvider* dst,
                                         const QorResourceConsumerInfo* consumer, QorResource rsc) const;
   float ComputeMoveRscGoodness(const QorMoveProp& prop, QorResource rsc, float& srcMaxRatio,
                                float& dstMaxRatio) const;
   // With the consumer's current host found; the change is kept where asked
   // (not for an affinity set).
   float ComputeMoveRscGoodness(const QorMoveProp& prop, const QorResourceProvider* src, QorResource rsc,
                                float& srcMaxRatio, float& dstMaxRatio, EntitledChange* change = nullptr) const;
   float ComputeCompoundRscGoodness(const QorMoveProp& prop, QorResource rsc, float& srcMaxRatio,
                                    float& dstMaxRatio) const;
   float ComputeMoveGoodness(QorMoveProp& prop) const;
   // The cost-benefit with every figure read from the model.
   float ComputeCostBenefit(QorMoveProp& prop) const;
   float ComputeRscCostBenefit(const QorMoveProp& prop, QorResource rsc, int64_t migrationTimeMs,
                               int64_t downTimeMs, float& maxRatio) const;
   // The ends of a move as the evaluation reads them: the consumer's
   // current host (found by its host id) and both ends as working hosts.
   QorMoveEnds MoveEndsOf(const QorResourceConsumerInfo* consumer, const QorResourceProvider* dst) const;
   // The same evaluations with the ends already found.
   // The trace, where asked, receives each resource's change and goodness
   // (not for an affinity set).
   float ComputeMoveGoodness(QorMoveProp& prop, const QorResourceProvider* src, QorMoveTrace* trace = nullptr) const;
   // The cost-benefit keeps in the ends' consumer side what reads only the
   // consumer, its source and the options, and reuses it for every
   // destination: the same value as without.
   float ComputeCostBenefit(QorMoveProp& prop, const QorMoveEnds& ends) const;
   float ComputeRscCostBenefit(const QorMoveProp& prop, const QorMoveEnds& ends, QorResource rsc,
                               int64_t migrationTimeMs, int64_t downTimeMs, float& maxRatio) const;
   // ComputeRscCostBenefit reading every figure from the model.
   float FullRscCostBenefit(const QorMoveProp& prop, const QorMoveEnds& ends, QorResource rsc,
                            int64_t migrationTimeMs, int64_t downTimeMs, float& maxRatio) const;
   int64_t EstimateRscGain(const QorMoveProp& prop, QorResource rsc, int64_t srcLoad, int64_t dstLoad,
                           float* maxRatio) const;
   int64_t EstimateWorstRscGain(const QorMoveProp& prop, QorResource rsc) const;
   int64_t EstimateMigCost(const QorMoveProp& prop, QorResource rsc, const QorResourceProvider* host) const;
   int64_t EstimateMigRscGain(const QorMoveProp& prop, QorResource rsc, int64_t srcLoad, int64_t dstLoad) const;
   int64_t EstimateWorstMigRscGain(const QorMoveProp& prop, QorResource rsc) const;
   int64_t EstimateDownTimeRscGain(const QorMoveProp& prop, QorResource rsc, bool worst) const;
   // The estimates above with the consumer's current host already found.
   int64_t RscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src, QorResource rsc, int64_t srcLoad,
                       int64_t dstLoad, float* maxRatio) const;
   int64_t WorstRscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src, QorResource rsc) const;
   int64_t MigRscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src, QorResource rsc, int64_t srcLoad,
                          int64_t dstLoad) const;
   int64_t DownTimeRscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src, QorResource rsc,
                               bool worst) const;
   // The goodness rating under the rules of a search (QorMoveRules).
   int RateMoveGoodness(float goodness) const;
   static int RateMoveCostBenefit(float costBenefit);
   // The cost-benefit rating of a move adjusted for its destination's
   // balancing VM limit: what the full evaluation judges.
   void AdjustCostBenefitRatingForMaxVmsLimit(const QorMoveProp& prop, int& rating) const;
   QorMoveProp ComputeMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst) const;
   // The same under the rules of a search.
   QorMoveProp ComputeMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                           const QorMoveRules& rules) const;
   // ComputeMove of a consumer whose affinity test has already let the
   // destination through.
   QorMoveProp ComputeAffineMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                 const QorMoveEnds& ends) const;
   // The same with what an earlier pass found about the candidate: a memo
   // that knows the candidate reuses its refusal (counted again, and with
   // the trace on its check made again for what it writes) and its
   // cost-benefit; its goodness and ratings are computed again; an empty
   // memo is filled in. The figures, when given, are the candidate's (the
   // consumer is then a VM or a group); without, the goodness finds them
   // itself. The rules decide.
   QorMoveProp ComputeAffineMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                 const QorMoveEnds& ends, QorCandidateMemo& memo, const QorMoveFigures* figures,
                                 const QorMoveRules& rules) const;
   // ComputeMoveGoodness of a VM or group from the candidate's figures.
   float ComputeMoveGoodness(QorMoveProp& prop, const QorMoveFigures& figures, QorMoveTrace* trace) const;
   // The move's goodness from each resource's goodness: the constraint
   // penalty of the destination's ratios plus the goodness weighted by the
   // ratios' weights; `main` is the resource of the largest weighted term.
   float WeighMoveGoodness(const float goodness[QOR_RESOURCE_NUM], const float dstRatio[QOR_RESOURCE_NUM],
                           const float ratios[QOR_RESOURCE_NUM], QorResource& main) const;
   // Whether the consumer's down time exceeds the limit of its kind.
   // What a candidate's memo cell keeps, found when it is not known yet:
   // whether the destination refuses the consumer (and the fault's key),
   // whether its down time is too long, else (now, or at a later call when
   // not asked for now) the move's cost-benefit and its rating.
   void ResolveCandidate(QorResourceConsumerInfo* consumer, QorResourceProvider* dst, const QorMoveEnds& ends,
                         QorCandidateMemo& memo, bool costBenefitNow) const;
   bool DownTimeTooLong(const QorResourceConsumerInfo& consumer) const;
   // DownTimeTooLong, found once per consumer and kept in its ends.
   bool DownTimeVerdict(const QorResourceConsumerInfo& consumer, const QorMoveEnds& ends) const;
   // Whether the filters let a move through whose goodness rating is not
   // negative but too small for its (adjusted) cost-benefit rating, with
   // the filter's flag and count: the rules' verdict and its effects
   // (QorMoveRules::Accepts).
   bool MarkMoveFiltered(int goodnessRating, int costBenefitRating) const;
   virtual bool FilterWithCostBenefit(QorMoveProp& prop) const;

   // --- load balancing
   bool GetNewPlacement(bool mayPowerOnHost, bool unlimitedMoves, bool mapEnterStandby,
                        const std::set<QorId>& ruleVioVms);
   bool GetNewPlacement(bool mayPowerOnHost, bool unlimitedMoves, bool mapEnterStandby);
   bool PerformLoadBalancing();
   bool ComputeGoodMoves(bool automatic, bool& budgetHit);
   // The best move, every candidate evaluated in full.
   void GetBestMove(bool automatic, QorMoveProp& best);
   // The same, reusing through the memo (when given) what earlier passes
   // found about candidates that the moves applied since left alone.
   void GetBestMove(bool automatic, QorMoveProp& best, QorMoveSearchMemo* memo);
   // `firstIndex` is the position of the first of the VMs in the VM list
   // (the memo's row).
   void GetBestMoveForVms(bool automatic, QorMoveProp& best, const std::vector<QorRebalVm*>& vms,
                          QorMoveSearchMemo* memo = nullptr, size_t firstIndex = 0) const;
   bool ShouldPerformLoadBalancing(bool fixSevereImbalanceOnly, int& stars, int& threshold,
                                   bool& imbalanced) const;
   bool IsAnyHostOverutilized(int threshold, bool fixSevereImbalanceOnly) const;
   bool IsSrcMoreLoaded(const QorResourceProvider* src, const QorResourceProvider* dst) const;
   bool GotEnoughMoves() const;
   bool GotEnoughMoves(const QorMoveProp& prop) const;
   void UpdateHostMoves(const QorRecommendation& rec, int delta);
   bool HasNonInitPlacePending() const;
   bool ConflictsWithPendingActions(const QorMoveProp& prop) const;
   bool PendingVmActionTowardHost(const QorRecList& pending, QorId hostId) const;
   bool PendingHostPowerOffNoOnRec(const QorRecList& pending, QorId hostId) const;
   bool HasCyclicDependency(const QorMoveProp& prop) const;
   void HandleSevereImbalance(bool& budgetHit);
   void UpdateLBFaultsHistogram(const std::string& key) const;
   void UpdateLBFaultsHistogram(const Kox::Fault::KoxFault* fault) const;
   // A key whose text outlives the run: a literal or a fault type's name.
   void UpdateLBFaultsHistogram(const char* key) const;
   bool UpdateLBFaultsHistogramExisting(const std::string& key) const;
   void CreateLBFaultsHistogramKey(const std::string& key) const;
   void LogLBFaultsHistogram() const;
   bool HostContainsSpareVms(const QorResourceProvider* host) const;

   // --- network-aware balancing
   void InitHostResVectors();
   void GetVmResVector(const QorResourceConsumerInfo* consumer, QorDotResVector& vector) const;
   QorDotResVector* FindHostAvailResVec(QorId hostId);
   const QorDotResVector* FindHostAvailResVec(QorId hostId) const;
   void UpdateHostResVector(const QorResourceConsumerInfo* consumer, QorId hostId);
   static void ComputeDotProduct(const QorDotResVector& vm, const QorDotResVector& host, DotProduct& product);
   bool IsBetterProp(const QorMoveProp& oldProp, const QorMoveProp& newProp, const DotProduct& oldProduct,
                     const DotProduct& newProduct, const QorDotResVector& oldHost,
                     const QorDotResVector& newHost) const;
   int GetDotVmPlacement(const QorResourceConsumerInfo* consumer, const QorMovePropSet& candidates, QorId hintHost,
                         QorMoveProp picks[2]) const;
   bool IsHostNetSaturated(QorId hostId) const;
   // The network rule's inputs of a consumer: whether it sends traffic (a
   // saturated destination refuses it); and whether moving it off its host
   // relieves a saturated host: its host is saturated (`hostSaturated`, or
   // found by IsHostNetSaturated) and it has external transmit traffic.
   static bool SendsTraffic(const QorResourceConsumerInfo& consumer);
   static bool RelievesSaturatedHost(const QorResourceConsumerInfo& consumer, bool hostSaturated);
   bool RelievesSaturatedHost(const QorResourceConsumerInfo& consumer) const;
   bool CheckForNetworkBestMove(QorMoveProp& best, const QorMoveProp& newProp) const;
   // The same with the pass's rules, built once by a caller that merges many.
   bool CheckForNetworkBestMove(QorMoveProp& best, const QorMoveProp& newProp, const QorMoveRules& rules) const;

   // --- host power management: measures and power-off
   void GetHostRatioRange(float& target, float& low, float& high) const;
   bool GetHostUtilDistRange(float target, float low, float high, bool highSide, DemandHistory history,
                             float score[QOR_RESOURCE_NUM], bool average) const;
   bool GetHostUtilDist(bool highSide, DemandHistory history, float score[QOR_RESOURCE_NUM], bool average) const;
   void GetFullDemandCapacityStatus(float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                                    bool& considerPowerOn, bool& considerPowerOff) const;
   void GetLoadBalDemandCapacityStatus(Brakvel::Ref<QorRebalanceAlgorithm>& clone, QorHostSet& exitStandbyHosts,
                                       bool lbTruncated, float highScore[QOR_RESOURCE_NUM],
                                       float lowScore[QOR_RESOURCE_NUM], bool& considerPowerOn,
                                       bool& considerPowerOff) const;
   void GetPowerWeights(bool powerOn, float weights[QOR_RESOURCE_NUM]) const;
   int CompareHostScore(bool highSide, const float before[QOR_RESOURCE_NUM],
                        const float after[QOR_RESOURCE_NUM]) const;
   int GetPowerStarRating(bool powerOn) const;
   bool GetPowerOffProposals(float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                             int minUptimeSecs);
   // Candidates by id: they are looked up in this object, which may be a
   // trial clone adopted after earlier power-offs.
   size_t SelectHostPowerOff(QorResource rsc, size_t start, const std::vector<QorId>& candidates) const;
   bool TryHostOff(QorId hostId, bool& lbNeeded, Brakvel::Ref<QorRebalanceAlgorithm>& clone) const;
   bool GetHostOffUtil(QorId hostId, bool lbNeeded, Brakvel::Ref<QorRebalanceAlgorithm>& clone,
                       float lowScore[QOR_RESOURCE_NUM], float highScore[QOR_RESOURCE_NUM],
                       bool& considerPowerOn, bool& considerPowerOff) const;
   bool GetHostOffOk(QorId hostId, bool lbNeeded, const float prevLow[QOR_RESOURCE_NUM],
                     const float prevHigh[QOR_RESOURCE_NUM], const float prevOffHigh[QOR_RESOURCE_NUM],
                     Brakvel::Ref<QorRebalanceAlgorithm>& clone, float lowScore[QOR_RESOURCE_NUM],
                     float highScore[QOR_RESOURCE_NUM], float offHighScore[QOR_RESOURCE_NUM], bool& considerPowerOn,
                     bool& considerPowerOff) const;
   bool GetPowerOffCostBenefit(QorId hostId, const QorRebalanceAlgorithm& clone) const;
   bool GetRscPowerOffCostBenefit(QorId hostId, QorResource rsc, int maxStandby, int numStand, int avgVms,
                                  int64_t curDemand, const int activeCapacity[QOR_RESOURCE_NUM], int maxBootTime,
                                  int64_t excessDemand, int64_t dstEvacuationCost, float high) const;
   Brakvel::Ref<QorRecommendation> AddPowerRec(QorId hostId, bool powerOn, int stars);
   Brakvel::Ref<QorRecommendation> ChangeHostStatePowerRec(QorId hostId, ZynQorHostState state, bool powerOn,
                                                          int stars);
   void PackPowerOffProposals();
   void GetHostsCanSendWakePackets(QorHostSet& hosts) const;
   bool AnyWoLStandbyHosts() const;

   // --- host power management: power-on and minimum powered-on capacity
   void GetNeededPoweredOnCapacity(const int minimum[QOR_RESOURCE_HOST_NUM], int needed[QOR_RESOURCE_NUM]) const;
   void GetNeededPoweredOnCapacityForMin(int needed[QOR_RESOURCE_NUM]) const;
   bool CheckMinPoweredOnCapacity() const;
   bool CheckRsvdPoweredOnCapacity(const int reserved[QOR_RESOURCE_NUM]) const;
   bool CheckMinPoweredOnCapacityHostState(QorId hostId, ZynQorHostState state);
   bool CheckRsvdPoweredOnCapacityHostState(QorId hostId, ZynQorHostState state);
   bool PossibleToReachMinPoweredOnCapacity();
   bool PowerOnForMinCapacity(QorReasonCode reason, bool pack, bool& added);
   bool PowerOnForSpareOrMin(bool requireSpareAdmission, QorReasonCode reason);
   void PowerOnHostsForSpareVms();
   // Standby lists hold counted references (null for an emptied slot), so
   // they stay valid while trials on clones are adopted.
   bool GetJovStandbyHosts(QorHostSet& standbyHosts, QorStandbyHostList& standbyList) const;
   void SortHostsPowerOn(QorResource rsc, QorStandbyHostList& hosts) const;
   void GetStandbyHostCompatVms(const QorHostSet& standbyHosts, QorHostCompatVmsMap& compatVms) const;
   void EliminateSimilarStandbyHosts(bool includeSmaller, QorStandbyHostList& hosts, size_t index,
                                     const QorHostCompatVmsMap& compatVms) const;
   bool TryHostOn(QorId hostId, const QorHostSet& exitHosts, Brakvel::Ref<QorRebalanceAlgorithm>& clone) const;
   bool HostOnBenefitStable(QorId hostId, const float highScore[QOR_RESOURCE_NUM]) const;
   bool GetHostOnUseful(QorId hostId, const QorHostSet& exitHosts, const float prevHigh[QOR_RESOURCE_NUM],
                        Brakvel::Ref<QorRebalanceAlgorithm>& clone, float highScore[QOR_RESOURCE_NUM],
                        float lowScore[QOR_RESOURCE_NUM], bool& considerPowerOn, bool& considerPowerOff) const;
   size_t TryAltHostOn(QorStandbyHostList& hosts, size_t candidate, const QorHostSet& exitHosts,
                       const float prevHigh[QOR_RESOURCE_NUM], const float prevLow[QOR_RESOURCE_NUM],
                       Brakvel::Ref<QorRebalanceAlgorithm>& clone, float highScore[QOR_RESOURCE_NUM],
                       float lowScore[QOR_RESOURCE_NUM], bool& considerPowerOn, bool& considerPowerOff) const;
   bool GetPowerOnProposals(float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                            const QorHostSet& mappedExitHosts, bool recordMigrations,
                            QorRebalanceAlgorithm* reference, bool& considerPowerOff);
   void MapEnterStandbyToStandby(QorHostSet* hosts);
   void MapExitStandbyToOk(QorHostSet& hosts);
   bool HostContainsRealNonmigratingVms(const QorResourceProvider* host) const;

   // --- faults
   void AddFaultForVms(QorReasonCode reason, const QorConsumersLarger& consumers,
                       const Brakvel::Ref<Kox::Fault::KoxFault>& fault);
   void GenerateNoCompatibleHostFault(bool noCompatibleHostWithoutHardRules, const std::string& vmName,
                                      Brakvel::Ref<Kox::Fault::KoxFault>& fault) const;
   bool GenerateMinPoweredOnCapFault(Brakvel::Ref<Kox::Fault::KoxFault>& fault) const;
   void AddMinPoweredOnCapFaults(QorReasonCode reason);
   void AddIolbDisabledInternallyFault(QorReasonCode reason);
   void AddInsufficientFailoverResourcesFault(QorReasonCode reason, QorId vmId);
   void AddVmInsufficientFailoverResourcesFault(QorReasonCode reason, const std::vector<QorVm*>& vms);
   void AddVmInsufficientFailoverResourcesFault(QorReasonCode reason, const QorInitPlaceGroupList& groups);
   void AddSoftRuleVioFaults(const std::set<QorId>& vmIds);
   void AddQuarantineRuleVioFaults(const std::set<QorId>& vmIds);
   void AddWyxDisabledFault(const QorRebalVm* vm, const QorFaults& source, QorFaults& target) const;
   void AddPinnedMoveFaults(QorReasonCode reason, const QorResourceConsumerInfo* consumer, QorFaults& faults) const;

   // --- diagnostics
   void PrintCsv(const char* csvDir, bool before) const;
   void LogVmHostConfig() const;
   void LogHostDemand(DemandHistory history) const;
   void LogTotalDemandActiveCapacity() const;

   // --- mandatory moves
   bool GetMandatoryMoves(bool sparesOnly, bool mapEnterStandby, const std::set<QorId>& ruleVioVms);
   void GetEvacuationMovesMinCap(QorHostSet& allowedHosts, bool mapEnterStandby);
   bool EvacuateSpecifiedVms(const QorConsumersLarger& vmsToMove, QorReasonCode reason,
                             const QorHostSet& allowedHosts);
   int GetHostGoingDownMoves(const QorConsumersLarger& vmsToMove, QorReasonCode reason,
                             const QorHostSet& allowedHosts, int numRecur);
   bool EvacuateHost(QorId hostId, const QorHostSet& allowedHosts);
   void GetVmsOnHosts(const QorHostSet& hosts, ZynQorHostState expectedHostState,
                      QorConsumersLarger& vmsOnHosts) const;
   void SortHostRebalVms(const QorResourceProvider* provider, QorConsumersLarger& sorted) const;
   void SortHostRebalVms(const QorResourceProvider* provider, QorConsumersByStateAuto& sorted) const;
   void FilterAgentVms(QorConsumersLarger& vms, QorReasonCode reason) const;
   bool FixNetworkReservationVios(const QorHostSet& hosts);
   bool FixVmHostVios(const std::set<QorId>& ruleVioVms, const QorHostSet& allowedHosts, int numRecur);
   bool GetHostAffinViolMoves(QorResourceProvider* src, const QorHostSet& allowedHosts, int numRecur);
   bool CheckVmForAntiAffinVio(const QorRebalVm* vm, QorId hostId) const;
   bool SatisfyAffinityRules(QorResourceProvider* provider, const QorHostSet& allowedHosts, int numRecur);
   void AddIfAffinityViolated(QorRebalVm* vm, QorAffinSetsLarger& vmsToMove, std::set<QorId>& alreadySeen) const;
   bool FixAffinityViolatedVms(QorAffinSetsLarger& vmsToMove, bool automatic, const QorHostSet& allowedHosts,
                               int numRecur, std::set<QorId>& processedVms, bool& allSatisfied);
   bool GetJointAffinMove(Brakvel::Ref<QorAffinSetInfo>& set, bool automatic, const QorHostSet& allowedHosts,
                          int numRecur, bool& overwritten);
   void GetAffinSetMove(const Brakvel::Ref<QorAffinSetInfo>& set, QorId dstId, QorMoveProp& move,
                        QorFaults& faults);
   bool GetHostAdmissionMoves(QorResourceProvider* src, const QorHostSet& allowedHosts, bool mandatory,
                              int numRecur);
   bool FixHostAdmissionViosSpares();
   bool FixConstraintVios(const QorHostSet& hosts, QorReasonCode reason);
   void MoveVmToLessLoadedHost(QorRebalVm* vm, QorRebalHost* violatingHost, QorHostsByLoad& hosts);
   bool IsMoveAlwaysGood(const QorResourceProvider* src, const QorResourceProvider* dst, const QorRebalVm* vm) const;
   void Freeze(QorResourceConsumerInfo* consumer, bool frozen);
   void FreezeAllRealVms(bool frozen);

   // --- rule steps
   bool HasOnlyHardRules(std::set<QorId>& softRuleVms, std::set<QorId>& quarantineRuleVms) const;
   bool IsOnlyHardRuleImportant(std::set<QorId>& softRuleVms, std::set<QorId>& quarantineRuleVms) const;
   bool IsClusterOverutilized() const;
   WyxAlgoStepType FindNextStep(WyxAlgoStepType current, std::set<QorId>& softRuleVms,
                                std::set<QorId>& quarantineRuleVms) const;
   void UpdateCurrentStepAndSetRules(WyxAlgoStepType& current, std::set<QorId>& softRuleVms);
   void SetSoftVmHostRulesAsHard(bool isQuarantineRuleStep, const std::set<QorId>& softRuleVms,
                                 std::set<QorId>& ruleVioVms);
   void SetQuarantineModeRulesAsHard(const std::set<QorId>& quarantineRuleVms, std::set<QorId>& ruleVioVms);
   WyxAlgoStepType FindNextKasloStep(const std::vector<QorVm*>& vms, WyxAlgoStepType current) const;
   void UpdateKasloStepAndSetRules(const std::vector<QorVm*>& vms, WyxAlgoStepType& current);
   void SetPreferredOrHealthyHostForKaslo(const std::vector<QorVm*>& vms, bool isQuarantineStep);

   // --- initial placement
   QorId GetInitialPlacement(QorResourceConsumerInfo* consumer, QorId hintHost, bool multiVms, QorFaults& faults);
   int GetAffineInitialPlacement(QorResourceConsumerInfo* consumer, QorHostSet& allowedHosts, QorId hintHost,
                                 bool multiVms, QorFaults& faults);
   int GetPoweronHosts(QorResourceConsumerInfo* consumer, const QorHostSet& allowedHosts, QorId hintHost,
                       bool multiVms, QorFaults& faults);
   void AddInitPlaceRec(QorResourceConsumerInfo* consumer, QorId hostId, int rating, bool updateAlg);
   void ApplyInitPlace(QorResourceConsumerInfo* consumer, QorId dstId);
   QorId FindInitialPlacementForSmpFt(QorResourceConsumerInfo* consumer, size_t numOldRecs);
   QorId FindStandbyHostForVm(QorReasonCode reason, const QorResourceConsumerInfo* consumer,
                              const QorHostSet& allowedHosts);
   QorId FindExitStandbyHostForVm(QorReasonCode reason, QorResourceConsumerInfo* consumer,
                                  const QorHostSet& allowedHosts);
   QorId ForceVmPowerOn(QorResourceConsumerInfo* consumer, bool mayPowerOnHost, bool unused = false);

   // --- forced moves
   QorId GetMandatoryMove(QorReasonCode reason, int stars, QorRebalVm* vm, const QorHostSet& allowedHosts,
                          int numRecur);
   QorId ForceVmOntoHost(QorReasonCode reason, QorResourceConsumerInfo* consumer, const QorHostSet& allowedHosts,
                         bool isInitPlacement, bool mayPowerOnHost, int numRecur);
   void GetForcedVmMove(QorReasonCode reason, QorResourceConsumerInfo* consumer, const QorHostSet& allowedHosts,
                        QorMoveProp& move, QorFaults& faults);
   bool ForceVmOntoHostVio(QorId hostId, QorReasonCode reason, QorResourceConsumerInfo* consumer,
                           const QorHostSet& allowedHosts, bool isInitPlacement, bool mayPowerOnHost,
                           int numRecur);
   bool RemoveViolationsFromHost(QorResourceProvider* provider, const QorHostSet& allowedHosts, int numRecur);
   // How many levels of make-room tries the search in progress may still
   // nest: MaxRecursionDepth, or at most QorMakeRoomWork::kFullLevels once
   // the search has made its tries below that level.
   int MakeRoomDepth() const;
   // The key of a make-room search in the memo (QorMakeRoomMemo).
   std::vector<int64_t> MakeRoomKey(QorId hostId, QorReasonCode reason, const QorResourceConsumerInfo& consumer,
                                    const QorHostSet& allowedHosts, bool isInitPlacement, bool mayPowerOnHost,
                                    int numRecur) const;
   // One try of a search (ForceVmOntoHostVio once it is counted): on a
   // clone, the consumer onto the host and the host's rules and admission
   // repaired at the next level; the clone adopted when that worked.
   bool MakeRoom(QorId hostId, QorReasonCode reason, QorResourceConsumerInfo* consumer,
                 const QorHostSet& allowedHosts, bool isInitPlacement, bool mayPowerOnHost, int numRecur,
                 int maxDepth);
   // What the make-room searches read of the object beyond the cluster's
   // state: a storage snapshot's process-wide settings that dropping a soft
   // constraint changes. Appended to a memo key.
   virtual void SearchSettings(std::vector<int64_t>& key) const { (void)key; }
   // The soft constraints (bit per rank) in force; none for hosts.
   virtual uint32_t ActiveSoftConstraints() const { return 0; }
   bool VmMoveToHostOk(QorResourceConsumerInfo* consumer, QorReasonCode reason, QorResourceProvider* provider) const;
   bool VmMoveToHostPossible(QorResourceConsumerInfo* consumer, QorReasonCode reason,
                             QorResourceProvider* provider) const;

   // --- the cluster-wide totals
   // The VMs the object counted in the cluster-wide totals as it was built
   // (the active ones among them): its VMs here; the storage balancing's
   // real VMs, whose disks are its consumers.
   virtual const RebalVmMap& VmsCountedAsBuilt() const { return _rebalVms; }
   // The checking build: the totals kept as VMs are placed, against their
   // sums the long way (WyxClusterData::CheckTotals); nothing otherwise.
   void CheckClusterTotals() const
   {
      if constexpr (QOR_CHECKING_BUILD) {
         _wyxClusterData.CheckTotals(VmsCountedAsBuilt(), _rebalVms);
      }
   }

   // --- the run's state
   WyxClusterData _wyxClusterData;
   int _activeCap[QOR_RESOURCE_NUM];
   int _histDemandOn[QOR_RESOURCE_NUM];
   int _histDemandSr[QOR_RESOURCE_NUM];
   int _clusterWorstLoad[QOR_RESOURCE_NUM];
   float _clusterStableTime[QOR_RESOURCE_NUM];
   float _avgZabrixTime;
   int _zabrixCpuCost;
   int _numRealVms;
   int _zabrixMemCost;
   float _minGoodness;
   bool _relaxCostBenefitFilter;
   int _maxMovesPerHost;
   bool _handlingSevereImbalance;
   bool _mayPowerOnHost;
   bool _unlimitedMoves;
   int _needMandatoryMoves;
   bool _skipPowerProposals;
   HostMovesMap _hostMoves;
   bool _freezeMinUpdates;
   bool _checkRealMin;
   bool _useRawCapacityLoadBal;
   bool _recursionEnabled;
   // The make-room search in progress (see QorMakeRoomWork): set by its
   // first try, shared with the clones the search makes, null outside one.
   std::shared_ptr<QorMakeRoomWork> _makeRoomWork;
   // The nested tries of the make-room searches this object has made (its
   // adopted clones' included), and those of them beyond depth 3.
   long _makeRoomTries = 0;
   long _makeRoomDeepTries = 0;
   std::shared_ptr<QorMakeRoomMemo> _makeRoomMemo;
   // Searches skipped because the memo holds them.
   long _makeRoomSkipped = 0;
   mutable LBFaultsHistogram _lbFaultsHistogram;
   mutable std::atomic<bool> _MGfiltering{false};
   mutable std::atomic<bool> _CBfiltering{false};
   Brakvel::Ref<Brakvel::System::RWLock> _lbFaultsHistogramLock; // shared with clones
   std::vector<QorDotResVector> _hostAvailRes;
   int _clusterCpuMhz;
   int _clusterMemMB;
   long _clusterNetMbps;
   bool _checkPairwiseImbalance;
   // Whether the passes of one load-balancing loop reuse what earlier passes
   // found about candidates the moves since left alone; off, every pass
   // evaluates every candidate in full (same answers, more work).
   bool _incrementalMoveSearch = true;

protected:
   // Every container empty and every value zero or false, without the
   // construction's set-up: the object a clone is assigned into.
   QorRebalanceAlgorithm();
   friend struct QorMoveRules;
   // The options of the module's configuration.
   const QorOptions& Options() const;
   // The pending recommendations of the server's current configuration; the
   // algorithm's own configuration's when the server holds none.
   const QorRecList& GetPendingRecs() const;
};

// The search's inner loop calls these for every candidate: inline.
inline QorRebalanceAlgorithm::WeightsCase QorRebalanceAlgorithm::WeightsCaseOf(const float ratios[QOR_RESOURCE_NUM])
{
   // Equal weights while neither resource is overcommitted; else the
   // overcommitted one carries the primary weight, memory when both are.
   const float cpu = ratios[QOR_RESOURCE_CPU];
   const float mem = ratios[QOR_RESOURCE_MEM];
   if (cpu <= 1.0f && mem <= 1.0f) {
      return EVEN_WEIGHTS;
   }
   return mem > 1.0f ? MEM_PRIMARY : CPU_PRIMARY;
}

inline void QorRebalanceAlgorithm::WeightsOfCase(WeightsCase weightsCase, float secondary,
                                                 float weights[QOR_RESOURCE_NUM])
{
   std::fill(weights, weights + QOR_RESOURCE_NUM, 0.0f);
   switch (weightsCase) {
   case EVEN_WEIGHTS:
      weights[QOR_RESOURCE_CPU] = 0.5f;
      weights[QOR_RESOURCE_MEM] = 0.5f;
      break;
   case MEM_PRIMARY:
      weights[QOR_RESOURCE_CPU] = secondary;
      weights[QOR_RESOURCE_MEM] = 1.0f - secondary;
      break;
   default:
      weights[QOR_RESOURCE_CPU] = 1.0f - secondary;
      weights[QOR_RESOURCE_MEM] = secondary;
      break;
   }
}

inline void QorRebalanceAlgorithm::WeightsFor(const float ratios[QOR_RESOURCE_NUM], float secondary,
                                              float weights[QOR_RESOURCE_NUM])
{
   WeightsOfCase(WeightsCaseOf(ratios), secondary, weights);
}

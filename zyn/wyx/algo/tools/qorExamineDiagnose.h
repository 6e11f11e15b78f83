// The what-if diagnosis over a balancing module rebuilt from a dump: the
// greedy diagnosis of one VM, the automatic choice of the most distressed
// VM, the fair diagnosis with its share and reservation searches, and the
// distress figures and resource tables they print.
#pragma once

#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/tools/qorExamineRecords.h"

#include "brakvel/object.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

class QorDomainConfig;
class QorDomainStats;
class QorExamineCheck;
struct QorExamineOutcome;
class QorRebalanceAlgorithm;
class QorRebalanceModule;
class QorRebalVm;
class QorVm;

typedef std::set<QorActionType> QorDisallowedSet;
typedef std::vector<int> QorSharesConfig;

enum QorSharesSearchType {
   EXHAUSTIVE_SEARCH = 0,
   SENSITIVITY_BASED_SEARCH = 1,
   ADAPTIVE_COARSE_SEARCH = 2,
   ADAPTIVE_FINE_SEARCH = 3,
};

// The most configurations one fair search evaluates: the shares search the
// product of the pools' share combinations, the reservations search the
// reservation configurations times the share configurations it tries in
// each. A larger search is refused with an error rather than left to run
// for ages.
constexpr uint64_t kQorMaxSearchConfigurations = 1000000;
// The shares a pool divides among its children in the fair search.
constexpr int kQorSharesTotal = 1000;
// The most passes of the greedy search for one resource; a search whose
// passes keep adding actions without reaching the requirement stops there.
constexpr int kQorMaxGreedyPasses = 100;

// The unit of an amount of the resource in the diagnosis's lines: "MHz" of
// CPU, "MB" of memory.
inline const char* QorDiagnoseUnit(QorResource rsc)
{
   return rsc == QOR_RESOURCE_CPU ? "MHz" : "MB";
}

// ----------------------------------------------- share combinations

// Every list of n share values, each at least g, summing to T, the first
// value from the largest down, appended after `partial` (see the counting
// and ranking helpers below for the same order without a list).
void ConstructSharesCombinations(std::vector<int>& partial, int granularity, int total, int children,
                                 std::vector<std::vector<int>>& list);

// The combinations of one pool at one granularity and total, counted and
// unranked in ConstructSharesCombinations' order without listing them.
class QorSharesCombinations {
public:
   QorSharesCombinations(int granularity, int total) : _granularity(granularity), _total(total) {}
   // The number of combinations of n children (saturating); a pool without
   // children has exactly one, the empty one.
   uint64_t Count(int children);
   // Combination number k (1-based) of n children into out.
   void Unrank(uint64_t k, int children, std::vector<int>& out);

private:
   uint64_t CountOf(int total, int children);

   int _granularity;
   int _total;
   std::map<std::pair<int, int>, uint64_t> _counts;
};

// The Cartesian product of options[0..n-1] (1-based values), last position
// fastest, starting from `config` at `position`; appended to list.
void GeneratePermutations(QorSharesConfig& config, int position, int count, const std::vector<uint64_t>& options,
                          std::vector<QorSharesConfig>& list);
void Increment(QorSharesConfig& config, int position, const std::vector<uint64_t>& options);
// Visits the same product in the same order one configuration at a time;
// the visitor answers false to stop.
void ForEachPermutation(const std::vector<uint64_t>& options,
                        const std::function<bool(const QorSharesConfig&)>& visit);
// The number of configurations of the product (saturating).
uint64_t CountPermutations(const std::vector<uint64_t>& options);
// Whether each of the first numOfRps pools has at least one combination:
// otherwise no shares configuration exists at all.
bool EveryPoolHasACombination(int numOfRps, const std::vector<uint64_t>& combos);

int FindSharesDiffPosition(const QorSharesConfig& current, const QorSharesConfig& last);
void FindMatchingSharesConfig(const QorSharesConfig& config, QorSharesConfig& match, int position);

// The merits seen by one share search, by configuration.
struct QorSharesConfigHash {
   size_t operator()(const QorSharesConfig& config) const;
};
typedef std::unordered_map<QorSharesConfig, int, QorSharesConfigHash> QorMeritTable;

float ComputeMeritMetricDiff(const QorSharesConfig& current, QorSharesConfig& match, int position,
                             const QorMeritTable& merits);
void LearnSharesSensitivity(const QorSharesConfig& current, const QorSharesConfig& last,
                            std::vector<float>& sensitivities, int granularity, const QorMeritTable& merits);
void GenerateSensBasedSharePermutations(QorSharesConfig& config, int numOfRps, const std::vector<uint64_t>& combos,
                                        const std::vector<float>& sensitivities, int searchLength,
                                        std::vector<QorSharesConfig>& list);
void GenerateAdaptiveSharePermutations(QorSharesConfig& config, int numOfRps, const std::vector<uint64_t>& combos,
                                       int searchLength, int prevGranularity, int granularity, int total,
                                       const std::vector<int>& children,
                                       const std::vector<QorSharesConfig>& promising,
                                       std::vector<QorSharesConfig>& list);

// What one shares search found: the configurations it tried, and the one
// that did better than the kept merits, when one did.
struct QorSharesSearchResult {
   uint64_t tried = 0;
   bool improved = false;
   QorSharesConfig best;
   // The configurations that would have been the best but were not kept
   // (see CheckSharesConfigurations' `keep`).
   uint64_t notKept = 0;
};

// The figures of a configuration: the target VM's distress, the largest
// distress of the others and the variance of theirs.
struct QorFairMerits {
   float target;
   float max;
   float variance;
};

// -------------------------------------------------------- the module

// The diagnosis operations on a rebuilt balancing module. The module is not
// owned; every operation acts on it and on the algorithm objects it makes.
class QorDiagnoseModule {
public:
   explicit QorDiagnoseModule(QorRebalanceModule& module) : _module(module) {}

   // The engine's check of the greedy answers (QorExamineCheck over the dump
   // the module was rebuilt from). With it, each resource's changes are
   // made in a fresh rebuild and the pass's engine calls run on them before
   // they are told: the answer promises what the engine then gives, adds
   // the capacity it lacks where that is allowed, leaves out the changes it
   // shows unneeded, and says `reaches only` with what is lacking where the
   // allowed changes fall short. Without it (null) every change is told as
   // the greedy steps make it and the answer is theirs.
   void SetCheck(const QorExamineCheck* check) { _check = check; }
   // Marks a resource whose requirement the user gave: its answer line is
   // told even where the requirement is 0 (a resource not asked for has a
   // requirement of 0 and no answer line).
   void SetGiven(QorResource rsc) { _given[rsc] = true; }
   // Keeps the reservations and limits of the VMs and pools as the user
   // made them, before the engine's checks repair any: a change line starts
   // from them. The diagnosis entries keep them at their start when this
   // was not called before.
   void KeepUserSettings(const QorDomainConfig& config);

   // --- entries
   QorStatus DiagnoseVm(Brakvel::Ref<QorDomainConfig>& config, Brakvel::Ref<QorDomainStats>& stats, QorVm* vm,
                        const int requested[QOR_RESOURCE_NUM], const QorDisallowedSet& disallowed, QorRecList& recs,
                        QorFaults& faults);
   QorStatus DiagnoseVmAuto(Brakvel::Ref<QorDomainConfig>& config, Brakvel::Ref<QorDomainStats>& stats,
                            const QorDisallowedSet& disallowed, QorRecList& recs, QorFaults& faults, int& vmId);
   QorStatus DiagnoseVmFairly(Brakvel::Ref<QorDomainConfig>& config, Brakvel::Ref<QorDomainStats>& stats,
                              QorVm* vm, const int requested[QOR_RESOURCE_NUM], bool sharesSearch,
                              float toleratedDistress, bool reservationsSearch, bool sensitivitySearch,
                              bool adaptiveSearch, int sharesGranularity, int reservationsGranularity,
                              int searchLength, const QorDisallowedSet& disallowed, QorRecList& recs,
                              QorFaults& faults, QorResource rsc);

   Brakvel::Ref<QorRebalanceAlgorithm> CheckAndCreateSnapshot(QorDomainConfig* config, QorDomainStats* stats);
   int GetTopNDistressed(QorRebalanceAlgorithm& algo, int n, std::list<Brakvel::Ref<QorVMHealthStat>>& out);

   // --- distress (percent; 0 for a VM without demand)
   static float GetVmDistress(const QorRebalVm& vm, QorResource rsc);
   float GetTargetVmDistress(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc) const;
   float GetMaxVmDistress(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc) const;
   float GetVarOfDistress(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc) const;
   void PrintSummaryResourceInfo(QorRebalanceAlgorithm& algo, const QorRebalVm* vm, QorResource rsc) const;

   // --- the greedy steps
   static bool IsActionTypeAllowed(QorActionType type, const QorDisallowedSet& disallowed, const QorVm& vm,
                                   QorFaults& faults);
   bool CheckVmSize(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required, QorVm& model,
                    QorFaults& faults, const QorDisallowedSet& disallowed);
   bool CheckVmLimit(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required, QorVm& model,
                     QorFaults& faults, const QorDisallowedSet& disallowed);
   bool CheckLimits(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required, QorVm& model,
                    QorFaults& faults, const QorDisallowedSet& disallowed);
   bool CheckShares(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required, int current,
                    QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed);
   bool CheckAvailRes(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required, QorVm& model,
                      QorFaults& faults, const QorDisallowedSet& disallowed);
   bool CheckReservation(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required, QorVm& model,
                         QorFaults& faults, const QorDisallowedSet& disallowed);

   // Grows the VM's size so that `amount` more than `size` (what it lets
   // it use) reach it, at most to what the largest host it may run on
   // holds (LargestSize), and answers how much more it lets it use. A
   // memory limit at the size grows with it where `limitAllowed`.
   int IncreaseSize(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int size, int amount,
                    bool limitAllowed = true);
   int IncreaseLimit(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int maxEnt, int amount,
                     bool sharesLocked);
   // Raises the VM's reservation, and each pool above it that does not draw
   // on its parent and would then lack room, so that `amount` more reach
   // the VM. The spare VMs of the dump, which reserve after the largest VM,
   // grow with it; where the cluster cannot hold the reservations then, the
   // capacity it lacks is added (or, with capacityAllowed false, nothing
   // is raised and -1 returned).
   int IncreaseReservation(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int current, int amount,
                           bool capacityAllowed = true);
   int DecreaseOthersReservation(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int amount);
   int IncreaseClusterCapacity(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int amount);

   // Pools (root included) and VMs of the working pool tree.
   static void GetCount(const QorRebalanceAlgorithm& algo, int& pools, int& vms);
   static int GetCountOfVms(const QorRebalanceAlgorithm& algo);
   static int GetCountOfRps(const QorRebalanceAlgorithm& algo);

   // --- the fair searches
   // The working pools in breadth-first order from the root.
   static std::vector<QorRebalGroup*> GetPoolsInOrder(const QorRebalanceAlgorithm& algo);
   static void FindRpTreeStats(const QorRebalanceAlgorithm& algo, std::vector<uint64_t>& combos,
                               std::vector<int>& children, int granularity, int total);
   static void ApplySharesConfig(QorRebalanceAlgorithm& algo, const QorSharesConfig& config, int granularity,
                                 int total, QorResource rsc);
   QorSharesSearchResult CheckSharesConfigurations(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc,
                                  QorSharesSearchType type, int required, int prevGranularity, int granularity,
                                  int total, int searchLength, std::vector<float>& sensitivities,
                                  float& minTargetDistress, float& minMaxDistress, float& minVariance,
                                  float toleratedDistress, std::vector<QorSharesConfig>& promising,
                                  const std::function<bool()>& keep = std::function<bool()>());
   bool CheckReservationsConfigurations(QorDomainConfig* config, QorDomainStats* stats, QorResource rsc,
                                        int required, bool withShares, int prevGranularity, int granularity,
                                        int reservationsGranularity, int total, QorSharesSearchType type,
                                        std::vector<float>& sensitivities, int searchLength,
                                        float toleratedDistress, std::vector<QorSharesConfig>& promising,
                                        QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed,
                                        const QorFairMerits* earlier = nullptr);

   // The reservation that value index v (1..G) gives a node of that limit.
   static int ReservationOfIndex(int limit, int index, int granularity);

   // Why the fair diagnosis refused a search whose configurations exceed
   // kQorMaxSearchConfigurations, or empty when it refused none. The search
   // is not run, DiagnoseVmFairly stops there and answers QOR_FAILURE, and
   // the refusal is not logged: the program reports it as its failure.
   const std::string& SearchRefusal() const { return _searchRefusal; }

private:
   // Records the refusal of a search of `count` configurations (the first
   // one only) and answers whether the count exceeds the limit; `what`
   // says what was counted, `hint` what a user can do instead.
   bool RefuseLargeSearch(const char* entry, uint64_t count, const std::string& what, const std::string& hint);
   // The least shares step above `granularity` at whose coarse pass the
   // adaptive search keeps at least one and at most `most` promising
   // configurations, as "-g 334 (its coarse pass keeps ...)"; else the
   // least step whose coarse pass has no more than `most` configurations
   // in all, so at most that many promising ones; empty when none does.
   std::string CoarserStep(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                           int granularity, int total, float toleratedDistress, uint64_t most);
   // How many promising configurations the adaptive search's coarse pass
   // at step `g` keeps (its pools' splits `combos`, `count` configurations
   // in all), counted by running it on the working copies and putting
   // them back (the count stops once it passes `stopAbove`); each
   // configuration run counts against `budget`, and a pass larger than
   // what is left of it is not run: then the answer is nullopt.
   std::optional<uint64_t> CoarseKept(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc, int required,
                                      int g, int total, const std::vector<uint64_t>& combos, uint64_t count,
                                      float toleratedDistress, uint64_t stopAbove, uint64_t& budget);
   // Why a shares search has no configuration to try at a step: "at a
   // shares granularity of 500 a pool's 1000 shares go to 2 children at
   // most, and pool user has 3"; empty when every pool has a split.
   static std::string NoSharesSplitText(const QorRebalanceAlgorithm& algo, int granularity, int total);
   // The reservation configurations of a reservations search on the
   // working copies as they stand, by the number of values per node.
   std::function<uint64_t(int)> ReservationCounter(QorRebalanceAlgorithm& algo, QorResource rsc) const;

   // The checks every diagnosis entry starts with: a sound domain, a
   // powered-on VM and its working copy in a fresh algorithm object. Errors
   // are logged with the entry's prefix; on QOR_OK algo and vm are set.
   QorStatus StartDiagnosis(const char* prefix, Brakvel::Ref<QorDomainConfig>& config,
                            Brakvel::Ref<QorDomainStats>& stats, QorVm* model, QorFaults& faults,
                            Brakvel::Ref<QorRebalanceAlgorithm>& algo, QorRebalVm*& vm);

   // The entitlement kinds from the module's option, and the VM's demand
   // raised to the requirement when it is lower (dynamic kinds only).
   void SetupTargetKinds(QorRebalVm& vm, const int requested[QOR_RESOURCE_NUM], bool log);

public:
   // One change of an answer: the setting of a VM or pool (target its id),
   // or capacity (target the host, QOR_INVALID_ID for the cluster), from
   // and to the setting before and after (for capacity the total), delta
   // the amount told.
   struct ToldChange {
      QorActionType type;
      QorResource rsc;
      QorId target;
      std::string name; // "VM db1", "pool web", "host h1" or "cluster"
      int64_t delta;
      int64_t from;
      int64_t to;

      // Whether the two change the same setting of the same VM, pool or host.
      bool SameSetting(const ToldChange& other) const
      {
         return type == other.type && rsc == other.rsc && target == other.target;
      }
   };

private:
   // The answer of a fair search whose best configuration the algorithm
   // object holds: each of its settings that differs from the user's, one
   // change line each, the spare VMs as the engine sizes them, and what the
   // VM is entitled to with them (`with` says with what, "with the best
   // shares configuration above"): with a
   // check, what the engine's calls give, promised only when they keep
   // the configuration whole.
   void TellFairAnswer(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int required,
                       const std::string& with);
   // The changes of a fair answer: those of the VM's own checks, then each
   // reservation and shares setting of the working copies that differs
   // from the user's; with `tell`, each of the latter is logged as a change
   // line (the checks' changes were logged as they were made).
   std::vector<ToldChange> FairChanges(const QorRebalanceAlgorithm& algo, QorResource rsc, bool tell);
   // Whether the engine's calls keep the configuration the working copies
   // hold, with every repair and fault absent; true without a check.
   bool KeptByEngine(const QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc);
   // Records one change, starting from the user's setting where the engine
   // repaired it, and logs it at once (PrintChange) unless it waits for the
   // check of the greedy answer.
   void TellChange(QorActionType type, QorResource rsc, const QorNode* target, int delta, int64_t from, int64_t to);
   // Logs one change on the default level: "Increase VM db1 cpu limit by
   // 9000 MHz, from 3000 to 12000"; a lowered setting is a "Decrease".
   static void PrintChange(const ToldChange& change);
   // Logs the answer line of a diagnosis: "Answer: VM db1 is entitled to
   // 8000 MHz of cpu (8000 asked) <how><tail>", or "reaches only" where
   // `reached` is false.
   static void TellAnswer(const std::string& vm, QorResource rsc, bool reached, int got, int required,
                          const std::string& how, const std::string& tail = std::string());
   // "with the 3 cpu changes above".
   static std::string WithChanges(size_t count, QorResource rsc);
   // The node's reservation as the user made it, before the engine's
   // repairs; `otherwise` for a node whose settings were not kept.
   int64_t UserReservation(QorId node, QorResource rsc, int64_t otherwise) const;
   // Adds the change to `changes`, or, where they hold a change of the same
   // setting, makes that one end where this one does: one change a setting,
   // and none of a setting that ends where it started.
   static void MergeChange(std::vector<ToldChange>& changes, const ToldChange& change);
   // The checked answer for one resource (with a check): the changes of
   // the resource told since `firstTold` checked, completed or cut, told,
   // then the answer line; `current` is the greedy's own figure, told when
   // the check cannot be made.
   // `heldBy` names the setting ("size", "limit") that holds the VM below
   // the requirement, its change being forbidden (or, a size, grown as far
   // as the largest host the VM may run on holds), or is null.
   void CheckAnswer(QorRebalVm& vm, QorResource rsc, int required, int current, size_t firstTold,
                    const QorDisallowedSet& disallowed, const char* heldBy = nullptr);
   // Goes on from `answer` (with `settled`, the changes of the resources
   // answered before) on the engine's figure: tries each allowed kind of
   // change (EngineCandidates), each completed as CompleteChanges does,
   // keeps the one whose check gives the VM most, and again, until the
   // check gives `required` or no allowed change gives more. Answers
   // whether the requirement was reached; `answer` and `outcome` are then
   // the best found (unchanged when nothing gave more than `outcome`).
   // `capOf`, where given, bounds the VM's figure with a set of changes
   // made (what its size or limit then lets it use).
   bool ImproveOnEngine(std::vector<ToldChange>& answer, const std::vector<ToldChange>& settled, QorRebalVm& vm,
                        QorResource rsc, int required, const QorDisallowedSet& disallowed,
                        QorExamineOutcome& outcome,
                        const std::function<int(const std::vector<ToldChange>&)>& capOf = nullptr) const;
   // The VM's figure with a set of changes made, as the engine gives it
   // (bounded by what its size or limit lets it use, where they hold it).
   using Figure = std::function<int(const QorExamineOutcome&, const std::vector<ToldChange>&)>;
   // The changes as they are and completed (CompleteChanges): whichever the
   // engine keeps whole and gives the VM more with, into `best` and
   // `outcome`; false when it keeps neither.
   bool TryChanges(const std::vector<ToldChange>& changes, QorRebalVm& vm, QorResource rsc, int required,
                   const QorDisallowedSet& disallowed, const Figure& figure, std::vector<ToldChange>& best,
                   QorExamineOutcome& outcome) const;
   // Each allowed change alone, after `settled` (the changes of the
   // resources answered before): the limit of the VM and of each pool
   // above it unlimited, their shares as far as resources.txt takes them,
   // the VM's reservation at what is asked, each sibling's reservation at
   // 0, half as much again of capacity on every host.
   std::vector<std::vector<ToldChange>> AloneCandidates(const std::vector<ToldChange>& settled, QorRebalVm& vm,
                                                        QorResource rsc, int required,
                                                        const QorDisallowedSet& disallowed) const;
   // Where one of AloneCandidates (tried as TryChanges does) gives the VM
   // more than `answer` with `outcome`, the best of them becomes the
   // answer: true then.
   bool BestAlone(std::vector<ToldChange>& answer, const std::vector<ToldChange>& settled, QorRebalVm& vm,
                  QorResource rsc, int required, const QorDisallowedSet& disallowed, QorExamineOutcome& outcome,
                  const Figure& figure) const;
   // Leaves out of `answer` (made after `settled`) the changes of pools
   // that are not above the VM without which the check is as clean and
   // gives the VM `goal` by `figure`: all of them together where that
   // holds (writing the engine's repair of the unchanged cluster is no
   // change), else each that is so alone, from the last. `outcome` is then
   // the check of what is left.
   void LeaveOutUnneededPoolChanges(std::vector<ToldChange>& answer, const std::vector<ToldChange>& settled,
                                    const QorRebalVm& vm, int goal, const Figure& figure,
                                    QorExamineOutcome& outcome) const;
   // Why the VM's size or limit (`heldBy`) holds it below what is asked:
   // its change is forbidden, or (a size) no host it may run on holds more.
   std::string SizeOrLimitReason(const QorRebalVm& vm, QorResource rsc, const char* heldBy,
                                 const QorDisallowedSet& disallowed) const;
   // Why the VM, at `got` with the changes of `all` made, stays below
   // `asked` by its size or limit, in every mode: `heldBy` names the one
   // known to hold it (its change forbidden, or a size grown as far as a
   // host holds), and a limit forbidden holds it too. Where both hold it,
   // the one that holds it lower; a limit that holds it lower than the
   // size named is what holds it. Empty where neither holds it at `got`.
   std::string HoldReason(const std::vector<ToldChange>& all, const QorRebalVm& vm, QorResource rsc, int got,
                          int asked, const QorDisallowedSet& disallowed, const char* heldBy) const;
   // Before a fair answer says "reaches only": BestAlone after `settled`
   // (the first changes of `changes`), within what a fair search may
   // change (no capacity, the size as its checks made it), with the figure
   // the fair answers tell. Where one gives the VM more, `changes` and
   // `outcome` become its: true then.
   bool FairBestAlone(QorRebalVm& vm, QorResource rsc, int required, size_t settled,
                      std::vector<ToldChange>& changes, QorExamineOutcome& outcome) const;
   // A fair answer's reason: where the VM's size holds its CPU and
   // capacity may change, that no fair search adds capacity.
   std::string FairReason(QorResource rsc, const std::string& reason) const;
   // The reason of a fair answer for the VM at `got` with `changes` made:
   // HoldReason, its size named where it grew as far as a host holds or
   // may not change.
   std::string FairHoldReason(const std::vector<ToldChange>& changes, const QorRebalVm& vm, QorResource rsc,
                              int got, int required) const;
   // What a fair answer tells the VM gets with `changes` and `outcome`:
   // the engine's figure, no more than its size lets it use.
   int FairFigure(const QorRebalVm& vm, QorResource rsc, const std::vector<ToldChange>& changes,
                  const QorExamineOutcome& outcome) const;
   // The changes of each allowed kind that may give the VM more of rsc,
   // with `all` made, one try each: the shares of the VM and the pools
   // above it, their limits, their reservations (with a limit below them),
   // the reservations of their siblings (lowered together), the VM's size
   // on its own host within the largest host it may run on (memory with a
   // limit at the size), capacity on its host (also as much as raises its
   // MHz per CPU to what the VM's vCPUs need). Shares are multiplied by
   // `sharesFactor`, as far as resources.txt takes them.
   std::vector<std::vector<ToldChange>> EngineCandidates(const std::vector<ToldChange>& all, QorRebalVm& vm, QorResource rsc,
                                            int required, int shortfall,
                                            const QorDisallowedSet& disallowed, int64_t sharesFactor) const;
   // A setting of a node with `all` made: the last change of it, else the
   // user's (DIAG_INC_RESERVATION and DIAG_DEC_OTHERS_RESERVATION name the
   // same reservation; DIAG_INC_SIZE a VM's vCPUs or MB).
   int64_t SettingNow(const std::vector<ToldChange>& all, QorActionType type, QorResource rsc,
                      const QorNode& node) const;
   // A change of the node's setting to `to`, appended to `group`, unless
   // the setting is `to` already with `made` made.
   void AppendSettingChange(std::vector<ToldChange>& group, const std::vector<ToldChange>& made, QorActionType type,
                            QorResource rsc, QorNode& node, int64_t to) const;
   // Whether the VM has what is asked already, with `changes` made: the
   // entitlement reaches it, its vCPUs give it on its own host, and the
   // engine's calls (with a check) give it. `current` is the entitlement.
   bool HasAlready(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int required,
                   const std::vector<ToldChange>& changes, int& current) const;
   // The fair diagnosis's answer for a VM that has what is asked already
   // (HasAlready with the changes its own checks made): the answer line,
   // without a change or with those changes, and true; false when it
   // lacks it.
   bool AnswerIfHasAlready(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int required);
   // Ends a fair search that found no configuration: what the VM gets as it
   // is, or with the changes of its own checks where those alone give more
   // and the engine keeps them, and why the search gave nothing better.
   void TellNoConfiguration(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int required,
                            const std::string& reason);
   // The MHz per CPU of the host the VM runs on; 0 when unknown.
   int HostMhzPerCpu(const QorRebalVm& vm) const;
   // The most a size step may make the VM: the CPUs (cpu) of the largest
   // host it may run on (its compatible hosts among those of the dump), or
   // the MB (mem) that host holds for it beside its memory overhead; -1
   // when no host is known. `host` gets that host's name.
   int64_t LargestSize(const QorVm& vm, QorResource rsc, std::string* host = nullptr) const;
   // The MHz per CPU the VM's vCPUs are sure of with the capacity changes
   // of `all` made, as a user makes them (a host's MHz per CPU raised to
   // its new capacity over its CPUs, rounded up): the slowest of the hosts
   // it may run on, since the engine may place it on any of them, but no
   // less than its own host gives it now; 0 when unknown.
   int64_t HostMhzPerCpuWith(const std::vector<ToldChange>& all, const QorRebalVm& vm) const;
   // The MHz per CPU a size step counts the VM's vCPUs at to reach
   // `required`, with the capacity changes of `all` made: the slowest of
   // the hosts it may run on whose cores give that at all, even below its
   // own host's, so that the VM grown gets it on whichever of them the
   // engine places it; its own host's where none is known, 0 when that is
   // unknown too. A `required` of 0 takes every host it may run on.
   int64_t SizeMhzPerCpu(const std::vector<ToldChange>& all, const QorRebalVm& vm, int64_t required) const;
   // The MHz per CPU of `host` with the capacity changes of `all` made.
   int64_t HostMhzPerCpuOf(const std::vector<ToldChange>& all, const QorHost& host) const;
   // The hosts the VM may run on: its compatible hosts among those of the
   // dump, or all of them when the dump names none.
   std::vector<Brakvel::Ref<QorHost>> HostsItMayRunOn(const QorVm& vm) const;
   // What the VM's size lets it use with the changes of `all` made: its
   // vCPUs at its host's MHz per CPU, or its memory with its overhead.
   int SizeCap(const std::vector<ToldChange>& all, const QorRebalVm& vm, QorResource rsc) const;
   // What a VM held by its "size" or "limit" (`heldBy`) lets it use with the
   // changes of `all` made: SizeCap, or its limit (with its overhead, for
   // memory), and under its size no more than that limit where
   // `limitFixed` (limits may not change); no bound where `heldBy` is null.
   int HeldCap(const std::vector<ToldChange>& all, const QorRebalVm& vm, QorResource rsc, const char* heldBy,
               bool limitFixed) const;
   // The answer line of a resource the greedy diagnosis could not change
   // (-d s, -d l) and cannot check: what the VM reaches and what holds it.
   void TellUnchangeable(QorRebalVm& vm, QorResource rsc, int required, int current, const char* forbidden,
                         const QorDisallowedSet& disallowed);
   // The check of the changes with the VM demanding what is asked.
   QorExamineOutcome CheckChanges(const std::vector<ToldChange>& changes, QorId vm) const;
   // Completes the changes with what the engine shows lacking, where that
   // is allowed (pool reservations it had to raise, capacity on the host
   // that lacks it, the VM's own reservation where the engine gives a
   // little less), until the check is clean and the VM gets `required`;
   // false when it does not get there. `outcome` is the last check's.
   // Pools' limits the engine raised are raised where `limitAllowed`.
   bool CompleteChanges(std::vector<ToldChange>& changes, QorRebalVm& vm, QorResource rsc, int required,
                        bool capacityAllowed, bool reservationAllowed, bool capacityHelps,
                        QorExamineOutcome& outcome, bool limitAllowed = true) const;
   // Names each capacity change of `changes` from `from` on the cluster's
   // when the check, with it on any other host, is as clean and gives the
   // VM `goal` as well.
   void NameCapacity(std::vector<ToldChange>& changes, size_t from, QorRebalVm& vm, QorResource rsc,
                     int goal) const;
   // The capacity that the changes would need, completed as if capacity
   // changes were allowed, in words ("5600 MHz of cpu capacity in the
   // cluster"); empty when capacity would not make them whole.
   std::string NeededCapacity(std::vector<ToldChange> changes, QorRebalVm& vm, QorResource rsc, int required,
                              bool reservationAllowed) const;
   // What an outcome shows lacking, in words.
   std::string LackingText(const QorExamineOutcome& outcome) const;
   // What each spare VM of the dump would reserve, per resource, with the
   // changes made so far (the VM's own reservation and vCPUs among them);
   // false when the dump has no spare VM.
   bool SpareReservations(const QorRebalanceAlgorithm& algo, int min[QOR_RESOURCE_NUM]) const;
   // Gives every spare VM, model and working copy, that reservation of rsc.
   static void SetSpareReservations(QorRebalanceAlgorithm& algo, QorResource rsc, int min);

   QorRebalanceModule& _module;
   const QorExamineCheck* _check = nullptr;
   // Whether the changes told wait for the check of the greedy answer
   // (while DiagnoseVm runs with a check) instead of being logged at once.
   bool _deferChanges = false;
   std::string _searchRefusal;
   // Whether the current fair diagnosis has told its answer line.
   bool _fairAnswered = false;
   // The changes the current fair diagnosis may not make (-d).
   QorDisallowedSet _fairForbidden;
   // Why the last pass of a fair search found no configuration, as its
   // line told it.
   std::string _noneFound;
   // The target distress of each promising configuration of the adaptive
   // coarse pass, in their order: what a smaller -e would keep.
   std::vector<float> _promisingDistress;
   // The changes told by the current diagnosis, in order; with a check,
   // those of the resources answered so far are the ones kept.
   std::vector<ToldChange> _told;
   // The user's reservation and limit, by (node id, resource).
   std::map<std::pair<QorId, int>, std::pair<int64_t, int64_t>> _userSettings;
   bool _userSettingsKept = false;
   // The user's shares and size (vCPUs for cpu, MB for mem), by (node id,
   // resource); a pool has no size.
   std::map<std::pair<QorId, int>, std::pair<int64_t, int64_t>> _userSharesAndSize;
   // The resources whose requirement the user gave (SetGiven).
   bool _given[QOR_RESOURCE_HOST_NUM] = {false, false};
   // What the current greedy diagnosis asks, per resource.
   int _asked[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // The reservation raises the greedy left out because the capacity they
   // need may not be added, each the VM's with those of the pools above it
   // it needs: the answer says what they would need.
   std::vector<std::vector<ToldChange>> _refusedRaises;
   // The capacity that the current greedy diagnosis has added, per resource.
   int64_t _capacityAdded[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // Why the current diagnosis's size steps stopped short of what was
   // asked, per resource: the largest host the VM may run on holds no
   // more ("the largest host it may run on, big, has 16 CPUs"); empty
   // when none did.
   std::string _sizeBound[QOR_RESOURCE_HOST_NUM];
};

// Appends a recommendation holding the one action to the algorithm's list.
Brakvel::Ref<QorRecommendation> AddDiagnoseRec(QorRebalanceAlgorithm& algo,
                                               const Brakvel::Ref<QorActionBase>& action);

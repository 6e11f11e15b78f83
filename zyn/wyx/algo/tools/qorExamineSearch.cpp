// The fair diagnosis: whole share and reservation configurations of the
// resource-pool tree are tried and scored by the target VM's distress, the
// largest distress of the others and the variance of theirs. Exhaustive
// searches walk their configurations one at a time in a fixed odometer
// order (nothing lists them all), and refuse a space larger than
// kQorMaxSearchConfigurations.

#include "wyx/algo/tools/qorExamineDiagnose.h"

#include "common/zynUtil.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorExamineCheck.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

using Brakvel::Ref;

namespace {

constexpr uint64_t kSaturated = UINT64_MAX;

uint64_t AddSat(uint64_t a, uint64_t b)
{
   return a > kSaturated - b ? kSaturated : a + b;
}

uint64_t MulSat(uint64_t a, uint64_t b)
{
   if (a == 0 || b == 0) {
      return 0;
   }
   return a > kSaturated / b ? kSaturated : a * b;
}

// A count of configurations; one that reached the largest count kept
// (the sums and products stop there) is told as such: "at least
// 18446744073709551615 (the most counted)".
std::string CountText(uint64_t count)
{
   return count == kSaturated ? "at least " + std::to_string(kSaturated) + " (the most counted)"
                              : std::to_string(count);
}

// The values, each followed by a space.
template <typename T>
std::string VecToStr(const std::vector<T>& values)
{
   std::string text;
   for (const T v : values) {
      text += std::to_string(v);
      text += ' ';
   }
   return text;
}

std::string FloatsToStr(const std::vector<float>& values)
{
   std::string text;
   for (const float v : values) {
      char buffer[64];
      snprintf(buffer, sizeof(buffer), "%f ", static_cast<double>(v));
      text += buffer;
   }
   return text;
}

std::string ConfigsToStr(const std::vector<QorSharesConfig>& configs)
{
   std::string text;
   for (size_t i = 0; i < configs.size(); ++i) {
      if (i != 0) {
         text += '\n';
      }
      text += VecToStr(configs[i]);
   }
   return text;
}

// Whether the working node is one of the spare VMs that the engine adds
// for failover capacity: no user sets them, and the engine sizes them
// itself at every call, so no search gives them a setting.
bool IsSpareVm(const QorNode& node)
{
   return node.GetObjectType() == QOR_OBJECT_TYPE_VM && static_cast<const QorRebalVm&>(node).IsSpare();
}

// The working pool's children that a user sets, in the pool's order.
std::vector<QorNode*> SettableChildren(const QorRebalGroup& pool)
{
   std::vector<QorNode*> children;
   for (const Ref<QorNode>& child : pool._rebalChildren) {
      if (!IsSpareVm(*child)) {
         children.push_back(child.GetPtr());
      }
   }
   return children;
}

int SettableChildCount(const QorRebalGroup& pool)
{
   return static_cast<int>(std::count_if(pool._rebalChildren.begin(), pool._rebalChildren.end(),
                                         [](const Ref<QorNode>& child) { return !IsSpareVm(*child); }));
}

// What a working node's reservation takes of its pool: a VM's memory adds
// its overhead limit.
int64_t ReservedBy(const QorNode& node, QorResource rsc)
{
   const int64_t reservation = node._qorAlloc._resAlloc[rsc].GetReservationOr0();
   if (rsc == QOR_RESOURCE_MEM && node.GetObjectType() == QOR_OBJECT_TYPE_VM) {
      return reservation + GetOverheadLimit(static_cast<const QorRebalVm&>(node));
   }
   return reservation;
}

// The working pools and the children a user sets, in walk order: the order
// of the positions of a reservation configuration.
struct TreeNodes {
   std::vector<QorRebalGroup*> pools;
   std::vector<int> parent;        // per pool, its parent's place in pools (-1 for the root)
   std::vector<size_t> firstChild; // per pool, its first position
   std::vector<QorNode*> nodes;
   std::vector<int> nodeParent;    // per position, its pool's place in pools
   std::vector<int> nodePlace;     // per position, its place in pools (-1 for a VM)
};

TreeNodes WalkTree(const QorRebalanceAlgorithm& algo)
{
   TreeNodes tree;
   tree.pools = QorDiagnoseModule::GetPoolsInOrder(algo);
   tree.parent.assign(tree.pools.size(), -1);
   std::unordered_map<const QorNode*, int> place;
   for (size_t k = 0; k < tree.pools.size(); ++k) {
      place[tree.pools[k]] = static_cast<int>(k);
   }
   for (size_t k = 0; k < tree.pools.size(); ++k) {
      tree.firstChild.push_back(tree.nodes.size());
      for (QorNode* child : SettableChildren(*tree.pools[k])) {
         tree.nodes.push_back(child);
         tree.nodeParent.push_back(static_cast<int>(k));
         const auto found = place.find(child);
         tree.nodePlace.push_back(found != place.end() ? found->second : -1);
         if (found != place.end()) {
            tree.parent[found->second] = static_cast<int>(k);
         }
      }
   }
   return tree;
}

// The most each position's reservation can be: what the node can hold.
// A pool holds no more than its own limit and what its parent holds, the
// root no more than the cluster's capacity (its reservation and limit); a
// VM no more than its limit, its size and what its pool holds beside its
// memory overhead. A node without a limit of its own is bounded by the
// pools above it, so that its values are settings the cluster can take.
std::vector<int> ReservationBounds(const QorRebalanceAlgorithm& algo, const TreeNodes& tree, QorResource rsc)
{
   std::vector<int64_t> holds(tree.pools.size(), 0);
   for (size_t k = 0; k < tree.pools.size(); ++k) {
      const QorResourceAllocInfo& alloc = tree.pools[k]->_qorAlloc._resAlloc[rsc];
      int64_t own = alloc.GetLimitOrUnlimited();
      if (tree.parent[k] < 0) {
         if (alloc._reservation.has_value()) {
            own = std::min<int64_t>(own, alloc.GetReservationOr0());
         }
         holds[k] = own;
      } else {
         holds[k] = std::min(own, holds[tree.parent[k]]);
      }
   }
   std::vector<int> bounds;
   bounds.reserve(tree.nodes.size());
   for (size_t i = 0; i < tree.nodes.size(); ++i) {
      const QorNode& node = *tree.nodes[i];
      int64_t bound = 0;
      if (tree.nodePlace[i] >= 0) {
         bound = holds[tree.nodePlace[i]];
      } else {
         const auto& vm = static_cast<const QorRebalVm&>(node);
         const int64_t overhead = rsc == QOR_RESOURCE_MEM ? GetOverheadLimit(vm) : 0;
         bound = std::min<int64_t>(node._qorAlloc._resAlloc[rsc].GetLimitOrUnlimited(),
                                   holds[tree.nodeParent[i]] - overhead);
         const int maxMhz = algo._wyxClusterData._maxMhz;
         if (rsc == QOR_RESOURCE_MEM || maxMhz > 0) {
            bound = std::min<int64_t>(bound, GetImplicitLimit(vm, rsc, maxMhz) - overhead);
         }
      }
      bounds.push_back(QorSaturate<int>(std::max<int64_t>(bound, 0)));
   }
   return bounds;
}

// The least each position's reservation can be: what its children must
// reserve for a pool that does not draw on its parent (its VMs' memory
// overheads, the spare VMs in it as the engine sizes them with every VM
// reserving nothing, and what its pools take of it); nothing for a VM or
// an expandable pool. The working copies are left with no reservation.
std::vector<int> LeastReservations(const TreeNodes& tree, QorResource rsc, QorSpareSizer& spares)
{
   for (QorNode* node : tree.nodes) {
      node->_qorAlloc._resAlloc[rsc]._reservation = 0;
   }
   spares.Apply(rsc);
   std::vector<int64_t> use(tree.pools.size(), 0);
   for (size_t k = tree.pools.size(); k-- > 0;) {
      int64_t sum = 0;
      for (const Ref<QorNode>& child : tree.pools[k]->_rebalChildren) {
         if (child->GetObjectType() != QOR_OBJECT_TYPE_GROUP) {
            sum += ReservedBy(*child, rsc);
         }
      }
      const size_t end = k + 1 < tree.pools.size() ? tree.firstChild[k + 1] : tree.nodes.size();
      for (size_t i = tree.firstChild[k]; i < end; ++i) {
         if (tree.nodePlace[i] >= 0) {
            sum += use[tree.nodePlace[i]];
         }
      }
      use[k] = sum;
   }
   std::vector<int> least;
   least.reserve(tree.nodes.size());
   for (size_t i = 0; i < tree.nodes.size(); ++i) {
      const int place = tree.nodePlace[i];
      const bool drawsOnParent =
         place >= 0 && tree.nodes[i]->_qorAlloc._resAlloc[rsc].IsExpandable();
      least.push_back(place < 0 || drawsOnParent ? 0 : QorSaturate<int>(use[place]));
   }
   return least;
}

// The reservation values of one node at G values: G steps from the least
// it must reserve to the most it can hold (one value where the two meet),
// and the user's setting where it lies between them off those steps.
class QorReservationRange {
public:
   QorReservationRange(int least, int most, int64_t present)
      : _lo(std::min(least, most)), _hi(most), _present(present)
   {
   }
   uint64_t Count(int granularity) const
   {
      return (_hi == _lo ? 1 : static_cast<uint64_t>(granularity)) + (PresentOffSteps(granularity) ? 1 : 0);
   }
   // The values, least first.
   std::vector<int> Values(int granularity) const
   {
      std::vector<int> values;
      const int steps = _hi == _lo ? 1 : granularity;
      for (int v = 1; v <= steps; ++v) {
         values.push_back(Step(v, granularity));
      }
      if (PresentOffSteps(granularity)) {
         values.push_back(static_cast<int>(_present));
      }
      std::stable_sort(values.begin(), values.end());
      return values;
   }

private:
   int Step(int index, int granularity) const
   {
      // In single precision a step can round past the most: it is held there.
      return static_cast<int>(std::min<int64_t>(
         _hi, static_cast<int64_t>(_lo) + QorDiagnoseModule::ReservationOfIndex(_hi - _lo, index, granularity)));
   }
   bool PresentOffSteps(int granularity) const
   {
      if (_present < _lo || _present > _hi || _hi == _lo) {
         return false;
      }
      // The step nearest below the setting and its neighbours.
      const int64_t near = 1 + static_cast<int64_t>(static_cast<double>(_present - _lo) * (granularity - 1) /
                                                    static_cast<double>(_hi - _lo));
      for (int64_t v = std::max<int64_t>(1, near - 1); v <= std::min<int64_t>(granularity, near + 2); ++v) {
         if (Step(static_cast<int>(v), granularity) == _present) {
            return false;
         }
      }
      return true;
   }

   int _lo;
   int _hi;
   int64_t _present;
};

// The allocations of every working VM and pool, put back between the
// configurations of one search so that each starts from the same settings.
class SavedAllocations {
public:
   explicit SavedAllocations(QorRebalanceAlgorithm& algo) : _algo(algo), _recCount(algo._recList.size())
   {
      for (const auto& entry : algo._rebalVms) {
         _saved.emplace_back(entry.second.GetPtr(), entry.second->_qorAlloc);
      }
      for (const auto& entry : algo._rebalGroups) {
         _saved.emplace_back(entry.second.GetPtr(), entry.second->_qorAlloc);
      }
   }
   void Restore()
   {
      for (auto& entry : _saved) {
         entry.first->_qorAlloc = entry.second;
      }
      while (_algo._recList.size() > _recCount) {
         _algo._recList.pop_back();
      }
   }

private:
   QorRebalanceAlgorithm& _algo;
   size_t _recCount;
   std::vector<std::pair<QorNode*, QorAlloc>> _saved;
};

// Each node's reservation values: from the least it must reserve to the
// most it can hold (after the limits the VM's checks raised), holding its
// setting as the user made it (`user`, by node id, else the model's). The
// working copies are put back as `saved` holds them.
std::vector<QorReservationRange> ReservationRangesOf(QorRebalanceAlgorithm& algo, const TreeNodes& tree,
                                                     QorResource rsc, QorSpareSizer& spares, SavedAllocations& saved,
                                                     const std::function<int64_t(QorId, int64_t)>& user)
{
   const std::vector<int> bounds = ReservationBounds(algo, tree, rsc);
   const std::vector<int> least = LeastReservations(tree, rsc, spares);
   saved.Restore();
   std::vector<QorReservationRange> range;
   for (size_t i = 0; i < tree.nodes.size(); ++i) {
      const QorNode* node = tree.nodes[i];
      const QorNode* modelNode = node->GetObjectType() == QOR_OBJECT_TYPE_GROUP
                                    ? static_cast<const QorNode*>(static_cast<const QorRebalGroup*>(node)->_snapshotRP.GetPtr())
                                    : static_cast<const QorNode*>(static_cast<const QorRebalVm*>(node)->_snapshotVm.GetPtr());
      const int64_t present =
         user(node->GetId(), modelNode != nullptr ? modelNode->_qorAlloc._resAlloc[rsc].GetReservationOr0() : 0);
      range.push_back(QorReservationRange(least[i], bounds[i], present));
   }
   return range;
}

// The largest share the first of n children can take: the total less one
// step for each of the others. In 64 bits: the steps of the other children
// pass the int range long before their count does.
int64_t FirstShareMax(int total, int children, int granularity)
{
   return static_cast<int64_t>(total) - static_cast<int64_t>(children - 1) * granularity;
}

// What a user can give -e so that the coarse pass keeps at least one and
// at most `most` of the promising configurations, whose target distress
// is `distress`: the largest value, as written, under which no more than
// that many lie ("-e 7.65 (24 of the 209952 promising ..."); empty when
// no value from 0 to 100 does.
std::string SmallerTolerance(std::vector<float> distress, uint64_t most, size_t found)
{
   std::sort(distress.begin(), distress.end());
   if (most > 0 && most < distress.size()) {
      // A configuration is promising when the tolerance is above its
      // distress: below the (most+1)-th least one, at most `most` are.
      const double ceiling = distress[most];
      for (int digits = 2; digits <= 9; ++digits) {
         const double scale = std::pow(10.0, digits);
         char text[64];
         snprintf(text, sizeof(text), "%.*f", digits, std::floor(ceiling * scale) / scale);
         const float value = strtof(text, nullptr);
         const size_t kept = static_cast<size_t>(
            std::lower_bound(distress.begin(), distress.end(), value) - distress.begin());
         if (value >= 0.0f && kept >= 1 && kept <= most) {
            return "-e " + std::string(text) + " (" + std::to_string(kept) + " of the " + std::to_string(found) +
                   " promising shares configurations found keep the distress below it, " + std::to_string(most) +
                   " at most)";
         }
      }
   }
   return std::string();
}

// The size of a fair search as a whole, every pass of it, at given
// settings (-g, -r, -t), and the settings nearest to the given ones at
// which every pass runs: a refusal names only settings that run.
class FairSearchSize {
public:
   // What runs: an exhaustive shares pass before the reservations (--ses
   // alone, and the first pass of --sens and --adapt), a reservations pass,
   // and a shares search of type `inner` in each of its configurations.
   bool sharesPass = false;
   bool reservationsPass = false;
   bool withShares = false;
   QorSharesSearchType inner = EXHAUSTIVE_SEARCH;
   // The adaptive fine search: its shares configurations per promising
   // configuration (two per pool), and the promising configurations (one
   // at least, before the coarse pass has found them).
   uint64_t perPromising = 0;
   uint64_t promising = 1;
   // Where set, the promising configurations the coarse pass at a step
   // keeps (or may keep): a refusal before that pass names a step at
   // which the fine search fits as well.
   std::function<uint64_t(int)> promisingAt;
   int total = kQorSharesTotal;
   // The least shares step of the search (the adaptive search halves it).
   int leastStep = 1;
   // The VMs and pools below the root.
   size_t nodes = 0;
   // The shares configurations at a step (the product of the pools'
   // splits), and the reservation configurations at a number of values.
   std::function<uint64_t(int)> shares;
   std::function<uint64_t(int)> reservations;

   // The shares configurations of the shares pass, or of the exhaustive
   // search in each reservation configuration: 0 where a pool has more
   // children than the step leaves room for.
   bool NeedsSplits() const { return sharesPass || (reservationsPass && withShares && inner == EXHAUSTIVE_SEARCH); }
   uint64_t SharesPerConfiguration(int g, int t) const
   {
      if (!withShares) {
         return 1;
      }
      switch (inner) {
      case SENSITIVITY_BASED_SEARCH: return static_cast<uint64_t>(std::max(t, 0));
      case ADAPTIVE_FINE_SEARCH: return MulSat(perPromising, promisingAt ? promisingAt(g) : promising);
      default: return Shares(g);
      }
   }
   uint64_t ReservationsPass(int g, int r, int t) const
   {
      const uint64_t count = Reservations(r);
      return std::max(count, MulSat(count, SharesPerConfiguration(g, t)));
   }
   bool Fits(int g, int r, int t) const
   {
      if (NeedsSplits()) {
         const uint64_t splits = Shares(g);
         if (splits == 0 || splits > kQorMaxSearchConfigurations) {
            return false;
         }
      }
      return !reservationsPass || ReservationsPass(g, r, t) <= kQorMaxSearchConfigurations;
   }
   // "use -g 167 or more", "use -r 2 and -t 8 or less", "use -f --ses -g
   // 112 alone", ...: the settings nearest to the given ones at which the
   // search runs, fewer reservation values and shorter searches tried
   // last; else a search that runs alone, or the greedy diagnosis.
   std::string Hint(int g, int r, int t) const
   {
      const bool splitsGiven = NeedsSplits() && Shares(g) > 0;
      // The most reservation values within the limit, down to 2; the
      // given number where no reservations pass runs.
      int top = r;
      if (reservationsPass) {
         top = 1;
         while (top < r && Reservations(top + 1) <= kQorMaxSearchConfigurations) {
            ++top;
         }
      }
      for (int values = top; values >= (reservationsPass ? 2 : r); --values) {
         int length = t;
         if (reservationsPass && withShares && inner == SENSITIVITY_BASED_SEARCH && Reservations(values) > 0) {
            length = static_cast<int>(
               std::min<uint64_t>(static_cast<uint64_t>(std::max(t, 0)), kQorMaxSearchConfigurations / Reservations(values)));
            if (length < 1 && t >= 1) {
               continue;
            }
         }
         // A coarser step first; where the given step leaves a pool
         // without a split, a finer one.
         for (int step = g; step <= total; ++step) {
            if (Fits(step, values, length)) {
               return Text(g, step, r, values, t, length, splitsGiven);
            }
            if (!NeedsSplits()) {
               break;
            }
         }
         if (NeedsSplits() && !splitsGiven) {
            for (int step = g - 1; step >= leastStep; --step) {
               if (Fits(step, values, length)) {
                  return Text(g, step, r, values, t, length, false);
               }
            }
         }
      }
      if (reservationsPass) {
         // The shares search alone, where some step runs it.
         const std::string why =
            Reservations(2) > kQorMaxSearchConfigurations
               ? "the pool tree's " + std::to_string(nodes) +
                    " nodes give too many reservation configurations even at -r 2"
               : std::string("no setting keeps the reservation configurations, with the shares configurations in "
                             "each, within the limit");
         for (int step = std::max(g, leastStep); step <= total; ++step) {
            const uint64_t splits = Shares(step);
            if (splits > 0 && splits <= kQorMaxSearchConfigurations) {
               return why + ": use -f --ses" + (step == g ? "" : " -g " + std::to_string(step)) +
                      " alone, or the greedy diagnosis";
            }
         }
         return why + ": use the greedy diagnosis";
      }
      return "no shares granularity up to " + std::to_string(total) +
             " leaves a search within the limit: use the greedy diagnosis";
   }

   // The refusal of the search at the given settings ("QorDiagnoseModule::
   // CheckSharesConfigurations: 76527504 shares configurations exceed the
   // limit of 1000000; search not run (use -g 143 or more)"); empty when
   // it runs. `noSplit` says why a step leaves a pool without a split.
   std::string Refusal(int g, int r, int t, const std::function<std::string(int)>& noSplit) const
   {
      if (Fits(g, r, t)) {
         return std::string();
      }
      const std::string limit = " exceed the limit of " + std::to_string(kQorMaxSearchConfigurations);
      const std::string hint = "; search not run (" + Hint(g, r, t) + ")";
      const uint64_t splits = NeedsSplits() ? Shares(g) : 1;
      if (splits == 0) {
         return "QorDiagnoseModule::CheckSharesConfigurations: no shares configuration to try: " + noSplit(g) + hint;
      }
      if (sharesPass && splits > kQorMaxSearchConfigurations) {
         return "QorDiagnoseModule::CheckSharesConfigurations: " + CountText(splits) + " shares configurations" +
                limit + hint;
      }
      const std::string what =
         withShares ? "configurations (" + CountText(Reservations(r)) + " of reservations, " +
                         CountText(SharesPerConfiguration(g, t)) + " of shares in each)"
                    : std::string("reservation configurations");
      return "QorDiagnoseModule::CheckReservationsConfigurations: " + CountText(ReservationsPass(g, r, t)) + " " +
             what + limit + hint;
   }

private:
   // The counts, each taken once: a hint tries many settings.
   uint64_t Reservations(int r) const
   {
      const auto known = _reservations.find(r);
      if (known != _reservations.end()) {
         return known->second;
      }
      return _reservations[r] = reservations(r);
   }
   uint64_t Shares(int g) const
   {
      if (g < 1 || g > total) {
         return 0;
      }
      if (_shares.size() <= static_cast<size_t>(g)) {
         _shares.resize(static_cast<size_t>(total) + 1, kUnknown);
      }
      if (_shares[g] == kUnknown) {
         _shares[g] = shares(g);
      }
      return _shares[g];
   }
   static std::string Text(int g, int step, int r, int values, int t, int length, bool splitsGiven)
   {
      std::string text;
      auto add = [&text](const std::string& part) { text += (text.empty() ? "use " : " and ") + part; };
      if (values != r) {
         add("-r " + std::to_string(values) + (values > 2 ? " or less" : ""));
      }
      if (step != g) {
         // A coarser step gives fewer configurations; a finer one gives a
         // pool a split, and more configurations.
         add("-g " + std::to_string(step) + (splitsGiven && step > g ? " or more" : ""));
      }
      if (length != t) {
         add("-t " + std::to_string(length) + " or less");
      }
      return text;
   }
   static constexpr uint64_t kUnknown = UINT64_MAX;
   mutable std::vector<uint64_t> _shares;
   mutable std::map<int, uint64_t> _reservations;
};

} // namespace

// ------------------------------------------------------- combinations

void ConstructSharesCombinations(std::vector<int>& partial, int granularity, int total, int children,
                                 std::vector<std::vector<int>>& list)
{
   if (children <= 0) {
      // A pool without children has one combination: nothing to share.
      list.push_back(partial);
      return;
   }
   if (children == 1) {
      partial.push_back(total);
      list.push_back(partial);
      partial.pop_back();
      return;
   }
   if (granularity <= 0) {
      return;
   }
   // Every share lies between the step and the total, so it fits an int.
   for (int64_t i = FirstShareMax(total, children, granularity); i >= granularity; i -= granularity) {
      partial.push_back(static_cast<int>(i));
      std::vector<int> copy = partial;
      ConstructSharesCombinations(copy, granularity, static_cast<int>(total - i), children - 1, list);
      partial.pop_back();
   }
}

uint64_t QorSharesCombinations::CountOf(int total, int children)
{
   if (children <= 0 || children == 1) {
      return 1;
   }
   if (_granularity <= 0) {
      return 0;
   }
   const auto key = std::make_pair(total, children);
   const auto found = _counts.find(key);
   if (found != _counts.end()) {
      return found->second;
   }
   uint64_t count = 0;
   for (int64_t i = FirstShareMax(total, children, _granularity); i >= _granularity; i -= _granularity) {
      count = AddSat(count, CountOf(static_cast<int>(total - i), children - 1));
   }
   _counts.emplace(key, count);
   return count;
}

uint64_t QorSharesCombinations::Count(int children)
{
   return CountOf(_total, children);
}

void QorSharesCombinations::Unrank(uint64_t k, int children, std::vector<int>& out)
{
   out.clear();
   int total = _total;
   for (int n = children; n > 1; --n) {
      for (int64_t i = FirstShareMax(total, n, _granularity); i >= _granularity; i -= _granularity) {
         const uint64_t below = CountOf(static_cast<int>(total - i), n - 1);
         if (k <= below) {
            out.push_back(static_cast<int>(i));
            total -= static_cast<int>(i);
            break;
         }
         k -= below;
      }
   }
   if (children >= 1) {
      out.push_back(total);
   }
}

// ------------------------------------------------------- permutations

void Increment(QorSharesConfig& config, int position, const std::vector<uint64_t>& options)
{
   if (static_cast<uint64_t>(config[position]) >= options[position]) {
      config[position] = 1;
   } else {
      ++config[position];
   }
}

void GeneratePermutations(QorSharesConfig& config, int position, int count, const std::vector<uint64_t>& options,
                          std::vector<QorSharesConfig>& list)
{
   // Positions run from 0 to count - 1; the last one changes fastest.
   if (count <= 0) {
      return;
   }
   const int last = count - 1;
   for (uint64_t o = 0; o < options[position]; ++o) {
      if (position == last) {
         list.push_back(config);
      } else {
         GeneratePermutations(config, position + 1, count, options, list);
      }
      Increment(config, position, options);
   }
}

uint64_t CountPermutations(const std::vector<uint64_t>& options)
{
   if (options.empty()) {
      return 0;
   }
   uint64_t count = 1;
   for (const uint64_t o : options) {
      count = MulSat(count, o);
   }
   return count;
}

bool EveryPoolHasACombination(int numOfRps, const std::vector<uint64_t>& combos)
{
   for (int j = 0; j < numOfRps; ++j) {
      if (static_cast<size_t>(j) >= combos.size() || combos[j] == 0) {
         return false;
      }
   }
   return true;
}

void ForEachPermutation(const std::vector<uint64_t>& options, const std::function<bool(const QorSharesConfig&)>& visit)
{
   if (CountPermutations(options) == 0) {
      return;
   }
   QorSharesConfig config(options.size(), 1);
   for (;;) {
      if (!visit(config)) {
         return;
      }
      int p = static_cast<int>(config.size()) - 1;
      while (p >= 0) {
         if (static_cast<uint64_t>(config[p]) < options[p]) {
            ++config[p];
            break;
         }
         config[p] = 1;
         --p;
      }
      if (p < 0) {
         return;
      }
   }
}

int FindSharesDiffPosition(const QorSharesConfig& current, const QorSharesConfig& last)
{
   const size_t n = std::min(current.size(), last.size());
   for (size_t i = 0; i < n; ++i) {
      if (current[i] != last[i]) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

void FindMatchingSharesConfig(const QorSharesConfig& config, QorSharesConfig& match, int position)
{
   match = config;
   match[position] -= 1;
}

size_t QorSharesConfigHash::operator()(const QorSharesConfig& config) const
{
   size_t hash = config.size();
   for (const int v : config) {
      hash ^= static_cast<size_t>(v) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
   }
   return hash;
}

float ComputeMeritMetricDiff(const QorSharesConfig& current, QorSharesConfig& match, int position,
                             const QorMeritTable& merits)
{
   FindMatchingSharesConfig(current, match, position);
   const auto cur = merits.find(current);
   const auto old = merits.find(match);
   const int a = cur == merits.end() ? 0 : cur->second;
   const int b = old == merits.end() ? 0 : old->second;
   return static_cast<float>(a - b);
}

void LearnSharesSensitivity(const QorSharesConfig& current, const QorSharesConfig& last,
                            std::vector<float>& sensitivities, int granularity, const QorMeritTable& merits)
{
   const int position = FindSharesDiffPosition(current, last);
   if (position < 0 || static_cast<size_t>(position) >= sensitivities.size() || granularity == 0) {
      return;
   }
   QorSharesConfig match;
   const float diff = ComputeMeritMetricDiff(current, match, position, merits);
   sensitivities[position] =
      0.5f * (diff / static_cast<float>(granularity)) + 0.5f * sensitivities[position];
}

void GenerateSensBasedSharePermutations(QorSharesConfig& config, int numOfRps, const std::vector<uint64_t>& combos,
                                        const std::vector<float>& sensitivities, int searchLength,
                                        std::vector<QorSharesConfig>& list)
{
   DiagnoseMsg(QorLevel::verbose, "Sensitivities are:[ %s ]", FloatsToStr(sensitivities).c_str());
   double sum = 0.0;
   for (int j = 0; j < numOfRps; ++j) {
      sum += sensitivities[j];
   }
   std::vector<float> normalized(numOfRps, 0.0f);
   for (int j = 0; j < numOfRps; ++j) {
      // Nothing learnt: every pool is as likely as the next.
      normalized[j] = sum != 0.0 && std::isfinite(sum) ? static_cast<float>(sensitivities[j] * 100.0 / sum)
                                                       : 100.0f / static_cast<float>(numOfRps);
   }
   DiagnoseMsg(QorLevel::verbose, "Normalized sensitivities are: [ %s ]", FloatsToStr(normalized).c_str());
   // A pool without any combination at this granularity (more children
   // than the total has steps) leaves no configuration to walk to.
   if (numOfRps <= 0 || !EveryPoolHasACombination(numOfRps, combos)) {
      return;
   }
   for (int t = 0; t < searchLength; ++t) {
      int r = static_cast<int>(ZynUtil_Rand() % 100) + 1;
      int pick = 0;
      for (int j = 0; j < numOfRps; ++j) {
         const float n = normalized[j];
         r -= std::isfinite(n) ? static_cast<int>(std::max(-1e6f, std::min(1e6f, n))) : 0;
         if (r <= 0) {
            pick = j;
            break;
         }
      }
      Increment(config, pick, combos);
      DiagnoseMsg(QorLevel::verbose, "Generated Configuration is: [ %s ]", VecToStr(config).c_str());
      list.push_back(config);
   }
}

void GenerateAdaptiveSharePermutations(QorSharesConfig&, int numOfRps, const std::vector<uint64_t>& combos, int,
                                       int prevGranularity, int granularity, int total,
                                       const std::vector<int>& children,
                                       const std::vector<QorSharesConfig>& promising,
                                       std::vector<QorSharesConfig>& list)
{
   // Without a combination for every pool at the fine granularity there is
   // no fine configuration to try.
   if (granularity <= 0 || !EveryPoolHasACombination(numOfRps, combos)) {
      return;
   }
   QorSharesCombinations coarse(prevGranularity, total);
   std::vector<QorSharesConfig> fineConfigs;
   std::vector<int> combination;
   for (const QorSharesConfig& config : promising) {
      DiagnoseMsg(QorLevel::verbose, "Shares configuration (represented using Coarse IDs) is [ %s ]",
                  VecToStr(config).c_str());
      QorSharesConfig fine(numOfRps, 1);
      for (int j = 0; j < numOfRps && j < static_cast<int>(config.size()); ++j) {
         DiagnoseMsg(QorLevel::verbose, "In GenerateAdaptiveSharePermutations: Coarse shares ID: %d", config[j]);
         coarse.Unrank(static_cast<uint64_t>(config[j]), children[j], combination);
         const int share = combination.empty() ? total : combination.front();
         DiagnoseMsg(QorLevel::verbose, "In GenerateAdaptiveSharePermutations: Shares value: %d", share);
         int id = total / granularity - share / granularity;
         // The first child's share alone does not name a fine combination
         // of every pool (one child: always the whole total); keep the
         // number among the pool's combinations.
         const int64_t count = static_cast<int64_t>(std::min<uint64_t>(combos[j], INT_MAX));
         id = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(id, count)));
         fine[j] = id;
         DiagnoseMsg(QorLevel::verbose, "In GenerateAdaptiveSharePermutations: Fine shares ID: %d", id);
      }
      DiagnoseMsg(QorLevel::verbose, "Shares configuration (represented using Fine IDs) is [ %s ]",
                  VecToStr(fine).c_str());
      fineConfigs.push_back(fine);
   }
   for (const QorSharesConfig& fine : fineConfigs) {
      for (int j = 0; j < numOfRps; ++j) {
         QorSharesConfig up = fine;
         up[j] += 1;
         if (static_cast<uint64_t>(up[j]) < combos[j]) {
            DiagnoseMsg(QorLevel::verbose, "Perturbed config 1 is [ %s ]", VecToStr(up).c_str());
            list.push_back(up);
         }
         QorSharesConfig down = fine;
         down[j] -= 1;
         if (down[j] > 0) {
            DiagnoseMsg(QorLevel::verbose, "Perturbed config 2 is [ %s ]", VecToStr(down).c_str());
            list.push_back(down);
         }
      }
   }
}

// ------------------------------------------------------- the pool tree

void QorDiagnoseModule::FindRpTreeStats(const QorRebalanceAlgorithm& algo, std::vector<uint64_t>& combos,
                                        std::vector<int>& children, int granularity, int total)
{
   QorSharesCombinations combinations(granularity, total);
   for (const QorRebalGroup* pool : GetPoolsInOrder(algo)) {
      const int n = SettableChildCount(*pool);
      combos.push_back(combinations.Count(n));
      children.push_back(n);
   }
}

void QorDiagnoseModule::ApplySharesConfig(QorRebalanceAlgorithm& algo, const QorSharesConfig& config,
                                          int granularity, int total, QorResource rsc)
{
   QorSharesCombinations combinations(granularity, total);
   std::vector<int> values;
   const std::vector<QorRebalGroup*> pools = GetPoolsInOrder(algo);
   for (size_t k = 0; k < pools.size() && k < config.size(); ++k) {
      const int n = SettableChildCount(*pools[k]);
      if (config[k] < 1 || static_cast<uint64_t>(config[k]) > combinations.Count(n)) {
         continue; // no such combination: the pool keeps its shares
      }
      combinations.Unrank(static_cast<uint64_t>(config[k]), n, values);
      size_t j = 0;
      for (const Ref<QorNode>& child : pools[k]->_rebalChildren) {
         // The spare VMs keep the shares the engine gave them.
         if (IsSpareVm(*child)) {
            continue;
         }
         QorResourceAllocInfo& alloc = child->_qorAlloc._resAlloc[rsc];
         alloc._sharesLevel = Kox::SharesInfo::custom;
         alloc._shares = values[j++];
      }
   }
}

int QorDiagnoseModule::ReservationOfIndex(int limit, int index, int granularity)
{
   if (granularity < 2) {
      return 0;
   }
   // The fraction is taken in single precision, where a limit near 2^31
   // rounds up past the int range: the result saturates to it.
   const float value =
      static_cast<float>(limit) * static_cast<float>(index - 1) / static_cast<float>(granularity - 1);
   return QorSaturateReal<int>(std::ceil(value));
}

// ------------------------------------------------------- share search

QorSharesSearchResult QorDiagnoseModule::CheckSharesConfigurations(QorRebalVm& vm, QorRebalanceAlgorithm& algo,
                                                                   QorResource rsc,
                                                  QorSharesSearchType type, int required, int prevGranularity,
                                                  int granularity, int total, int searchLength,
                                                  std::vector<float>& sensitivities, float& minTargetDistress,
                                                  float& minMaxDistress, float& minVariance, float toleratedDistress,
                                                  std::vector<QorSharesConfig>& promising,
                                                  const std::function<bool()>& keep)
{
   const int numOfRps = GetCountOfRps(algo);
   QorSharesConfig start(numOfRps, 1);
   std::vector<uint64_t> combos;
   std::vector<int> children;
   FindRpTreeStats(algo, combos, children, granularity, total);
   DiagnoseMsg(QorLevel::verbose, "Number of combinations for each RP is [ %s ]", VecToStr(combos).c_str());
   if (sensitivities.size() < static_cast<size_t>(numOfRps)) {
      sensitivities.resize(numOfRps, 0.0f);
   }

   std::vector<QorSharesConfig> list; // the bounded searches' configurations
   const bool exhaustive = type == EXHAUSTIVE_SEARCH || type == ADAPTIVE_COARSE_SEARCH;
   uint64_t count = 0;
   if (exhaustive) {
      count = CountPermutations(combos);
      DiagnoseMsg(QorLevel::verbose, "Number of share permutations generated: %s", CountText(count).c_str());
      if (count > kQorMaxSearchConfigurations) {
         // The smallest coarser step whose combinations the limit holds.
         std::string hint = "no shares granularity up to " + std::to_string(total) +
                            " leaves a search within the limit: use the greedy diagnosis";
         for (int g = granularity + 1; g <= total; ++g) {
            std::vector<uint64_t> coarser;
            std::vector<int> unused;
            FindRpTreeStats(algo, coarser, unused, g, total);
            const uint64_t coarserCount = CountPermutations(coarser);
            if (coarserCount > 0 && coarserCount <= kQorMaxSearchConfigurations) {
               hint = "use -g " + std::to_string(g) + " or more";
               break;
            }
         }
         RefuseLargeSearch("CheckSharesConfigurations", count, "shares configurations", hint);
         return QorSharesSearchResult();
      }
   } else if (type == SENSITIVITY_BASED_SEARCH) {
      GenerateSensBasedSharePermutations(start, numOfRps, combos, sensitivities, searchLength, list);
      DiagnoseMsg(QorLevel::verbose, "Number of share permutations generated: %zu", list.size());
   } else {
      DiagnoseMsg(QorLevel::verbose, "Number of combinations for each RP (Coarse granularity) is [ %s ]",
                  VecToStr(combos).c_str());
      DiagnoseMsg(QorLevel::verbose, "Number of children for each RP is [ %s ]", VecToStr(children).c_str());
      DiagnoseMsg(QorLevel::verbose, "Promising configurations seen by Adaptive fine search is [ %s ]",
                  ConfigsToStr(promising).c_str());
      GenerateAdaptiveSharePermutations(start, numOfRps, combos, searchLength, prevGranularity, granularity, total,
                                        children, promising, list);
      DiagnoseMsg(QorLevel::verbose, "# promising configs (coarse): %zu, # configs to try (fine): %zu",
                  promising.size(), list.size());
   }

   QorMeritTable merits;
   QorSharesConfig last;
   bool hasLast = false;
   QorSharesSearchResult result;
   QorSharesConfig& best = result.best;
   bool& improved = result.improved;
   auto evaluate = [&](const QorSharesConfig& config) {
      ++result.tried;
      ApplySharesConfig(algo, config, granularity, total, rsc);
      int current = INT_MAX;
      CheckAndSetEnt(algo, vm, rsc, required, current);
      const float target = GetTargetVmDistress(algo, vm, rsc);
      if (type == ADAPTIVE_COARSE_SEARCH) {
         // The coarse pass only collects the configurations that reach the
         // tolerated distress; the other figures walk every VM.
         if (toleratedDistress > target) {
            promising.push_back(config);
            _promisingDistress.push_back(target);
         }
         return true;
      }
      const float max = GetMaxVmDistress(algo, vm, rsc);
      if (type == EXHAUSTIVE_SEARCH) {
         // Only the exhaustive search learns from the table.
         merits[config] = static_cast<int>(max);
      }
      if (type == EXHAUSTIVE_SEARCH && hasLast) {
         LearnSharesSensitivity(config, last, sensitivities, granularity, merits);
      }
      if (toleratedDistress > target && minMaxDistress >= max) {
         // The kept merits are the best configuration's own, all three, so
         // that the figures printed with it are those of its table.
         const float variance = GetVarOfDistress(algo, vm, rsc);
         if ((minMaxDistress > max || minVariance > variance) && keep && !keep()) {
            // Better, but the engine would not keep it: not the best.
            ++result.notKept;
         } else if (minMaxDistress > max || minVariance > variance) {
            minTargetDistress = target;
            minMaxDistress = max;
            minVariance = variance;
            best = config;
            improved = true;
         }
      }
      last = config;
      hasLast = true;
      return true;
   };
   if (exhaustive) {
      ForEachPermutation(combos, evaluate);
   } else {
      for (const QorSharesConfig& config : list) {
         evaluate(config);
      }
   }

   if (!improved) {
      return result;
   }
   QorSharesCombinations combinations(granularity, total);
   std::string shares;
   std::string ids;
   std::vector<int> values;
   const std::vector<QorRebalGroup*> pools = GetPoolsInOrder(algo);
   for (size_t k = 0; k < pools.size() && k < best.size(); ++k) {
      const int n = SettableChildCount(*pools[k]);
      combinations.Unrank(static_cast<uint64_t>(best[k]), n, values);
      shares += VecToStr(values);
      ids += std::to_string(best[k]);
      ids += ' ';
   }
   DiagnoseMsg(QorLevel::info, "Best shares configuration is: [%s] (share IDs = [%s])", shares.c_str(), ids.c_str());
   DiagnoseMsg(QorLevel::info,
               "Best shares configuration's merit-metrics: Target distress:%0.2f, Max distress:%0.2f, Variance of "
               "distress:%0.2f",
               static_cast<double>(minTargetDistress), static_cast<double>(minMaxDistress),
               static_cast<double>(minVariance));
   ApplySharesConfig(algo, best, granularity, total, rsc);
   int current = INT_MAX;
   CheckAndSetEnt(algo, vm, rsc, required, current);
   PrintSummaryResourceInfo(algo, &vm, rsc);
   return result;
}

std::string QorDiagnoseModule::NoSharesSplitText(const QorRebalanceAlgorithm& algo, int granularity, int total)
{
   // The first pool with more children than the step leaves room for.
   QorSharesCombinations combinations(granularity, total);
   for (const QorRebalGroup* pool : GetPoolsInOrder(algo)) {
      const int n = SettableChildCount(*pool);
      if (combinations.Count(n) == 0) {
         return "at a shares granularity of " + std::to_string(granularity) + " a pool's " + std::to_string(total) +
                " shares go to " + std::to_string(granularity > 0 ? total / granularity : 0) +
                " children at most, and pool " + pool->GetName() + " has " + std::to_string(n);
      }
   }
   return std::string();
}

std::function<uint64_t(int)> QorDiagnoseModule::ReservationCounter(QorRebalanceAlgorithm& algo,
                                                                   QorResource rsc) const
{
   const TreeNodes tree = WalkTree(algo);
   QorSpareSizer spares(algo, _module.GetResources());
   SavedAllocations saved(algo);
   const std::vector<QorReservationRange> ranges = ReservationRangesOf(
      algo, tree, rsc, spares, saved,
      [this, rsc](QorId node, int64_t otherwise) { return UserReservation(node, rsc, otherwise); });
   return [ranges](int values) {
      std::vector<uint64_t> counts;
      for (const QorReservationRange& range : ranges) {
         counts.push_back(range.Count(values));
      }
      return CountPermutations(counts);
   };
}

namespace {

// One change of a fair search's answer, in the form of the greedy
// diagnosis's change lines: "Increase VM db1 cpu reservation by 2000 MHz,
// from 0 to 2000", "Decrease pool web cpu shares by 250, from 1000 to 750".
// The model node behind a working pool or VM.
const QorNode* ModelOf(const QorNode& node)
{
   if (node.GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
      return static_cast<const QorRebalGroup&>(node)._snapshotRP.GetPtr();
   }
   return static_cast<const QorRebalVm&>(node)._snapshotVm.GetPtr();
}

} // namespace

std::vector<QorDiagnoseModule::ToldChange> QorDiagnoseModule::FairChanges(const QorRebalanceAlgorithm& algo,
                                                                          QorResource rsc, bool tell)
{
   // The changes of the VM's own checks before the search (its size and
   // limit, the pools' limits), each setting once: a pass that runs the
   // checks again on its own copies makes the same changes.
   std::vector<ToldChange> changes;
   for (const ToldChange& told : _told) {
      MergeChange(changes, told);
   }
   // Then each setting of the configuration that differs from the user's:
   // the reservations, then the shares. A pool's reservation at what the
   // engine raises it to at every call in the unchanged cluster is no
   // change: the engine's check makes it whatever the user writes, and a
   // user who writes the figure only moves the figure the check raises it
   // to.
   std::vector<QorExamineChange> repaired;
   if (_check != nullptr && algo._config != nullptr) {
      repaired = _check->Unchanged(QOR_INVALID_ID, _asked).raisedByEngine;
   }
   auto repairedTo = [&repaired, rsc](QorId pool, int64_t to) {
      return std::any_of(repaired.begin(), repaired.end(), [&](const QorExamineChange& raise) {
         return raise.type == DIAG_INC_RESERVATION && raise.rsc == rsc && raise.target == pool && raise.value == to;
      });
   };
   const TreeNodes tree = WalkTree(algo);
   for (const char* setting : {"reservation", "shares"}) {
      const bool shares = std::string(setting) == "shares";
      for (const QorNode* node : tree.nodes) {
         const QorNode* model = ModelOf(*node);
         if (model == nullptr) {
            continue;
         }
         const int64_t from =
            shares ? GetNodeShares(*model, rsc)
                   : UserReservation(node->GetId(), rsc, model->_qorAlloc._resAlloc[rsc].GetReservationOr0());
         const int64_t to = shares ? GetNodeShares(*node, rsc) : node->_qorAlloc._resAlloc[rsc].GetReservationOr0();
         if (from == to || (!shares && node->GetObjectType() == QOR_OBJECT_TYPE_GROUP && repairedTo(node->GetId(), to))) {
            continue;
         }
         const QorActionType type =
            shares ? DIAG_INC_SHARES : to > from ? DIAG_INC_RESERVATION : DIAG_DEC_OTHERS_RESERVATION;
         changes.push_back({type, rsc, node->GetId(),
                            (node->GetObjectType() == QOR_OBJECT_TYPE_GROUP ? "pool " : "VM ") + node->GetName(),
                            type == DIAG_DEC_OTHERS_RESERVATION ? from - to : to - from, from, to});
      }
   }
   if (tell) {
      // The answer's change lines, each change once.
      for (const ToldChange& change : changes) {
         PrintChange(change);
      }
   }
   return changes;
}

bool QorDiagnoseModule::KeptByEngine(const QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc)
{
   if (_check == nullptr) {
      return true;
   }
   const QorExamineOutcome outcome = CheckChanges(FairChanges(algo, rsc, false), vm.GetId());
   if (!outcome.Clean() && QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose)) {
      DiagnoseMsg(QorLevel::verbose, "Configuration not kept by the engine: %s",
                  outcome.checked ? outcome.Summary().c_str() : outcome.problem.c_str());
   }
   return outcome.Clean();
}

int QorDiagnoseModule::FairFigure(const QorRebalVm& vm, QorResource rsc, const std::vector<ToldChange>& changes,
                                  const QorExamineOutcome& outcome) const
{
   // The engine counts each vCPU at the cluster's fastest, and memory
   // beyond the size: no more than the VM's size lets it use.
   const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
   return std::max(std::min(outcome.Entitled(vm.GetId(), rsc, dynamic), SizeCap(changes, vm, rsc)), 0);
}

bool QorDiagnoseModule::FairBestAlone(QorRebalVm& vm, QorResource rsc, int required, size_t settled,
                                      std::vector<ToldChange>& changes, QorExamineOutcome& outcome) const
{
   if (_check == nullptr || !outcome.checked || settled > changes.size()) {
      return false;
   }
   // The fair searches add no capacity.
   QorDisallowedSet forbidden = _fairForbidden;
   forbidden.insert(DIAG_INC_CLUSTER_CAPACITY);
   const Figure figure = [&](const QorExamineOutcome& o, const std::vector<ToldChange>& set) {
      return FairFigure(vm, rsc, set, o);
   };
   const std::vector<ToldChange> before(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(settled));
   std::vector<ToldChange> answer(changes.begin() + static_cast<std::ptrdiff_t>(settled), changes.end());
   if (!BestAlone(answer, before, vm, rsc, required, forbidden, outcome, figure)) {
      return false;
   }
   changes = before;
   changes.insert(changes.end(), answer.begin(), answer.end());
   return true;
}

std::string QorDiagnoseModule::FairReason(QorResource rsc, const std::string& reason) const
{
   if (rsc == QOR_RESOURCE_CPU && reason.compare(0, 23, "its size holds it below") == 0 &&
       _fairForbidden.count(DIAG_INC_CLUSTER_CAPACITY) == 0) {
      // Capacity is allowed but no fair search adds it: say where it is.
      return reason + " (the fair searches add no capacity; without -f, capacity raises the MHz per CPU its vCPUs "
                      "run at)";
   }
   return reason;
}

std::string QorDiagnoseModule::FairHoldReason(const std::vector<ToldChange>& changes, const QorRebalVm& vm,
                                              QorResource rsc, int got, int required) const
{
   const bool sizeHeld = _fairForbidden.count(DIAG_INC_SIZE) != 0 ||
                         (rsc < QOR_RESOURCE_HOST_NUM && !_sizeBound[rsc].empty());
   return FairReason(rsc, HoldReason(changes, vm, rsc, got, required, _fairForbidden, sizeHeld ? "size" : nullptr));
}

void QorDiagnoseModule::TellFairAnswer(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc, int required,
                                       const std::string& with)
{
   _fairAnswered = true;
   std::vector<ToldChange> changes = FairChanges(algo, rsc, false);
   const char* const unit = QorDiagnoseUnit(rsc);
   // The spare VMs are not set: the engine sizes them after the VMs.
   size_t spares = 0;
   int spareReservation = 0;
   if (algo._config != nullptr) {
      for (const auto& spare : algo._config->_spareVms) {
         if (const QorRebalVm* working = algo.FindRebalVm(spare->GetId())) {
            ++spares;
            spareReservation = working->_qorAlloc._resAlloc[rsc].GetReservationOr0();
         }
      }
   }
   // The answer's change lines, each change once; the spare VMs' line
   // where the configuration is the answer.
   auto tellChanges = [&](bool configuration) {
      for (const ToldChange& change : changes) {
         PrintChange(change);
      }
      if (configuration && spares > 0) {
         DiagnoseMsg(QorLevel::info, "(the engine then sizes the %zu spare VMs at %d %s of %s each)", spares,
                     spareReservation, unit, QorResourceStr(rsc));
      }
   };
   int current = INT_MAX;
   CheckAndSetEnt(algo, vm, rsc, required, current);
   if (_check == nullptr) {
      tellChanges(true);
      TellAnswer(vm.GetName(), rsc, current >= required, current, required, with);
      return;
   }
   // The configuration made as the user makes it and the engine's calls of
   // a pass run on it: the answer promises what they give, and only when
   // they keep every setting and fault nothing.
   QorExamineOutcome outcome = CheckChanges(changes, vm.GetId());
   if (!outcome.checked) {
      tellChanges(true);
      TellAnswer(vm.GetName(), rsc, false, current, required, with,
                 ": the engine could not check it (" + outcome.problem + ")");
      return;
   }
   // A change of a pool not above the VM without which the engine's calls
   // give it as much is left out.
   if (outcome.Clean()) {
      const Figure figure = [&](const QorExamineOutcome& o, const std::vector<ToldChange>& set) {
         return FairFigure(vm, rsc, set, o);
      };
      LeaveOutUnneededPoolChanges(changes, {}, vm, std::min(required, figure(outcome, changes)), figure, outcome);
   }
   int got = FairFigure(vm, rsc, changes, outcome);
   // "with the N changes above" where the caller names no configuration.
   std::string how = with.empty() ? WithChanges(changes.size(), rsc) : with;
   bool alone = false;
   if (!outcome.Clean() || got < required) {
      // Before it says "reaches only": each allowed change alone, after
      // the changes of the VM's own checks; where one gives the VM more
      // than the configuration, it is the answer.
      std::vector<ToldChange> checks;
      for (const ToldChange& told : _told) {
         MergeChange(checks, told);
      }
      if (FairBestAlone(vm, rsc, required, checks.size(), changes, outcome)) {
         alone = true;
         got = FairFigure(vm, rsc, changes, outcome);
         how = WithChanges(changes.size(), rsc);
      }
   }
   tellChanges(!alone);
   if (!outcome.Clean()) {
      TellAnswer(vm.GetName(), rsc, false, got, required, how, ": " + LackingText(outcome));
      return;
   }
   // Short where the VM's size or limit holds it: that is why.
   std::string reason = FairHoldReason(changes, vm, rsc, got, required);
   if (reason.empty() && alone && got < required) {
      reason = "the allowed changes give no more";
   }
   TellAnswer(vm.GetName(), rsc, got >= required, got, required, how, reason.empty() ? reason : ": " + reason);
}

bool QorDiagnoseModule::AnswerIfHasAlready(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc,
                                           int required)
{
   int current = INT_MAX;
   if (!HasAlready(algo, vm, rsc, required, _told, current)) {
      return false;
   }
   PrintSummaryResourceInfo(algo, &vm, rsc);
   DiagnoseMsg(QorLevel::info, "VM %s is entitled to %d %s of %s (%d asked) already: no configuration to try",
               vm.GetName().c_str(), current, QorDiagnoseUnit(rsc), QorResourceStr(rsc), required);
   // No configuration is searched: the VM needs no change but those its
   // own checks made (its size, its limits), told with the settings the
   // engine repairs at every call as every answer's are; without them it
   // needs none at all, and no such setting either.
   if (_told.empty()) {
      TellAnswer(vm.GetName(), rsc, true, current, required, "without a change");
      _fairAnswered = true;
   } else {
      TellFairAnswer(algo, vm, rsc, required, std::string());
   }
   return true;
}

void QorDiagnoseModule::TellNoConfiguration(QorRebalanceAlgorithm& algo, QorRebalVm& vm, QorResource rsc,
                                            int required, const std::string& reason)
{
   _fairAnswered = true;
   int got = 0;
   std::vector<ToldChange> changes;
   if (_check != nullptr) {
      const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
      auto gets = [&](const std::vector<ToldChange>& with, int& entitled) {
         const QorExamineOutcome outcome = CheckChanges(with, vm.GetId());
         if (!outcome.checked || !outcome.Clean()) {
            return false;
         }
         entitled = std::max(std::min(outcome.Entitled(vm.GetId(), rsc, dynamic), SizeCap(with, vm, rsc)), 0);
         return true;
      };
      gets({}, got);
      int withChecks = 0;
      if (!_told.empty() && gets(_told, withChecks) && withChecks > got) {
         changes = _told;
         got = withChecks;
      }
   } else {
      int current = INT_MAX;
      CheckAndSetEnt(algo, vm, rsc, required, current);
      got = std::max(current, 0);
   }
   if (_check != nullptr && got < required) {
      // Before it says "reaches only": each allowed change alone, after
      // the changes it keeps, and after the changes of its own checks
      // where it leaves them out (a size grown gives the VM nothing
      // alone, but may with a reservation): the one that gives it most.
      const bool checksLeftOut = changes.empty() && !_told.empty();
      QorExamineOutcome outcome = CheckChanges(changes, vm.GetId());
      if (FairBestAlone(vm, rsc, required, changes.size(), changes, outcome)) {
         got = FairFigure(vm, rsc, changes, outcome);
      }
      std::vector<ToldChange> checks;
      for (const ToldChange& told : _told) {
         MergeChange(checks, told);
      }
      if (got < required && checksLeftOut) {
         QorExamineOutcome checked = CheckChanges(checks, vm.GetId());
         if (FairBestAlone(vm, rsc, required, checks.size(), checks, checked) &&
             FairFigure(vm, rsc, checks, checked) > got) {
            changes = checks;
            got = FairFigure(vm, rsc, changes, checked);
         }
      }
   }
   for (const ToldChange& change : changes) {
      PrintChange(change);
   }
   // What holds the VM, its size or its limit, is why, as in every mode;
   // else why the search gave nothing better.
   const std::string held = FairHoldReason(changes, vm, rsc, got, required);
   TellAnswer(vm.GetName(), rsc, got >= required, got, required, WithChanges(changes.size(), rsc),
              got >= required ? std::string() : ": " + (held.empty() ? reason : held));
}

// ------------------------------------------------- reservation search

bool QorDiagnoseModule::CheckReservationsConfigurations(
   QorDomainConfig* config, QorDomainStats* stats, QorResource rsc, int required, bool withShares,
   int prevGranularity, int granularity, int reservationsGranularity, int total, QorSharesSearchType type,
   std::vector<float>& sensitivities, int searchLength, float toleratedDistress,
   std::vector<QorSharesConfig>& promising, QorVm& model, QorFaults& faults, const QorDisallowedSet& disallowed,
   const QorFairMerits* earlier)
{
   static const char* const kPrefix = "QorDiagnoseModule::DiagnoseVmFairly: ";
   Ref<QorRebalanceAlgorithm> algoRef = _module.GetAlgorithm(config, stats, false, false);
   QorRebalanceAlgorithm& algo = *algoRef;
   QorRebalVm* vm = algo.FindRebalVm(model.GetId());
   if (vm == nullptr) {
      DiagnoseMsg(QorLevel::error, "%sVM (#%lu, %s) not found in snapshot", kPrefix, model.GetId(),
                  model.GetName().c_str());
      return true;
   }
   // The nodes of the search: every pool and VM below the root but the
   // spare VMs, which the engine sizes after the others.
   const TreeNodes tree = WalkTree(algo);
   const int pools = static_cast<int>(tree.pools.size());
   const int numOfNodes = static_cast<int>(tree.nodes.size());
   DiagnoseMsg(QorLevel::verbose, "Number of nodes in the RP tree: %d", numOfNodes);
   // A configuration found before (the first pass's best shares) is to be
   // beaten: the search ends with the best configuration of the two passes.
   float minTarget = earlier != nullptr ? earlier->target : 1000.0f;
   float minMax = earlier != nullptr ? earlier->max : 1000.0f;
   float minVariance = earlier != nullptr ? earlier->variance : 1000.0f;

   // What each node can hold, after the limits the VM's checks raised,
   // the least it must reserve, and its setting as the user made it: each
   // node's values run from the least to the most and hold the user's.
   QorSpareSizer spares(algo, _module.GetResources());
   std::vector<QorReservationRange> range;
   auto findRanges = [&](SavedAllocations& saved) {
      range = ReservationRangesOf(algo, tree, rsc, spares, saved, [this, rsc](QorId node, int64_t otherwise) {
         return UserReservation(node, rsc, otherwise);
      });
   };

   // The search as a whole: every reservation configuration may run a
   // shares search of its own.
   auto sharesPerConfiguration = [&](int g, int length) -> uint64_t {
      if (!withShares) {
         return 1;
      }
      if (type == SENSITIVITY_BASED_SEARCH) {
         return static_cast<uint64_t>(std::max(length, 0));
      }
      if (type == ADAPTIVE_FINE_SEARCH) {
         // Two neighbours per pool of each promising configuration.
         return MulSat(MulSat(2, static_cast<uint64_t>(pools)), promising.size());
      }
      std::vector<uint64_t> combos;
      std::vector<int> unused;
      FindRpTreeStats(algo, combos, unused, g, total);
      return CountPermutations(combos);
   };
   auto reservationCount = [&](int values) {
      std::vector<uint64_t> counts;
      for (size_t i = 0; i < tree.nodes.size(); ++i) {
         counts.push_back(range[i].Count(values));
      }
      return CountPermutations(counts);
   };
   auto searchSize = [&](int values, uint64_t perConfiguration) {
      const uint64_t count = reservationCount(values);
      return std::max(count, MulSat(count, perConfiguration));
   };
   const uint64_t perConfiguration = sharesPerConfiguration(granularity, searchLength);
   // Whether the search as the ranges now stand is too large: then it is
   // refused, with what the user can do. The search as a whole: the
   // shares pass that runs before it with --sens and --adapt (at the
   // coarse step with --adapt) runs again with the settings named.
   auto refused = [&]() {
      const uint64_t count = reservationCount(reservationsGranularity);
      const uint64_t size = searchSize(reservationsGranularity, perConfiguration);
      if (size <= kQorMaxSearchConfigurations && !(withShares && type == EXHAUSTIVE_SEARCH && perConfiguration == 0)) {
         return false;
      }
      FairSearchSize whole;
      whole.sharesPass = withShares && (type == SENSITIVITY_BASED_SEARCH || type == ADAPTIVE_FINE_SEARCH);
      whole.reservationsPass = true;
      whole.withShares = withShares;
      whole.inner = type;
      whole.perPromising = MulSat(2, static_cast<uint64_t>(pools));
      whole.promising = promising.size();
      whole.total = total;
      whole.leastStep = type == ADAPTIVE_FINE_SEARCH ? 2 : 1;
      whole.nodes = tree.nodes.size();
      whole.shares = [&](int g) {
         std::vector<uint64_t> combos;
         std::vector<int> unused;
         FindRpTreeStats(algo, combos, unused, g, total);
         return CountPermutations(combos);
      };
      whole.reservations = reservationCount;
      const int step = type == ADAPTIVE_FINE_SEARCH ? prevGranularity : granularity;
      const auto noSplit = [&](int g) { return NoSharesSplitText(algo, g, total); };
      if (type != ADAPTIVE_FINE_SEARCH || promising.empty()) {
         if (_searchRefusal.empty()) {
            _searchRefusal = whole.Refusal(step, reservationsGranularity, searchLength, noSplit);
         }
         return !_searchRefusal.empty();
      }
      // The adaptive search: fewer reservation values, else fewer
      // promising configurations, by a smaller -e or a coarser -g tried
      // before it is named.
      std::string hint;
      for (int values = reservationsGranularity - 1; values >= 2 && hint.empty(); --values) {
         if (searchSize(values, perConfiguration) <= kQorMaxSearchConfigurations) {
            hint = "use -r " + std::to_string(values) + (values > 2 ? " or less" : "");
         }
      }
      const std::string use = reservationsGranularity > 2 ? "use -r 2 and " : "use ";
      const uint64_t atTwo = reservationCount(2);
      if (hint.empty() && pools > 0 &&
          MulSat(atTwo, MulSat(2, static_cast<uint64_t>(pools))) <= kQorMaxSearchConfigurations) {
         // Each promising configuration of the coarse pass adds two
         // neighbours per pool to every reservation configuration.
         const uint64_t most = kQorMaxSearchConfigurations / MulSat(atTwo, 2 * static_cast<uint64_t>(pools));
         hint = SmallerTolerance(_promisingDistress, most, promising.size());
         if (hint.empty()) {
            hint = CoarserStep(*vm, algo, rsc, required, prevGranularity, total, toleratedDistress, most);
         }
         if (hint.empty()) {
            // The sensitivity search tries a set number of shares
            // configurations in each: named with settings at which it runs.
            FairSearchSize sensitivity = whole;
            sensitivity.sharesPass = true;
            sensitivity.inner = SENSITIVITY_BASED_SEARCH;
            std::string sens = "use -f --sens";
            if (!sensitivity.Fits(prevGranularity, reservationsGranularity, searchLength)) {
               const std::string settings = sensitivity.Hint(prevGranularity, reservationsGranularity, searchLength);
               sens = settings.compare(0, 4, "use ") == 0 ? sens + " and " + settings.substr(4) : std::string();
            }
            hint = "fewer promising shares configurations than the " + std::to_string(promising.size()) +
                   " found (" + std::to_string(most) + " at most), which neither -e nor -g gives: " +
                   (sens.empty() ? std::string("use the greedy diagnosis") : sens + ", or the greedy diagnosis");
         }
         hint = use + hint;
      }
      if (hint.empty()) {
         whole.promising = 1;
         hint = whole.Hint(step, 2, searchLength);
      }
      RefuseLargeSearch("CheckReservationsConfigurations", size,
                        "configurations (" + CountText(count) + " of reservations, " + CountText(perConfiguration) +
                           " of shares in each)",
                        hint);
      return true;
   };

   // Every configuration starts from the same settings: the ones this
   // object has after the target kinds and the VM's own checks, put back
   // before each configuration instead of building the object again.
   const bool dynamic = _module.GetOptions()->GetBoolOption(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT);
   SelectTargetEntType(dynamic);
   if (dynamic) {
      if (rsc == QOR_RESOURCE_CPU && vm->_activeMhz < required) {
         vm->_activeMhz = required;
      } else if (rsc == QOR_RESOURCE_MEM && vm->_demandMB < required) {
         vm->_nzActiveMB = required;
         vm->_demandMB = required;
      }
   }
   // A search too large is refused when it would start, before anything
   // is told; the VM's checks below may raise a limit, and so a node's
   // most, and it is counted again after them.
   {
      SavedAllocations saved(algo);
      findRanges(saved);
   }
   if (refused()) {
      return false;
   }
   if (withShares && perConfiguration == 0) {
      // No reservation configuration would try a shares configuration.
      // The adaptive search whose coarse pass kept none, or the sensitivity
      // search at -t 0, whose first pass has said what it found.
      if (type == ADAPTIVE_FINE_SEARCH && promising.empty()) {
         DiagnoseMsg(QorLevel::info, "No coarse shares configuration to refine: the reservations search does not run");
         _noneFound = "no coarse shares configuration to refine";
      }
      return false;
   }

   if (AnswerIfHasAlready(algo, *vm, rsc, required)) {
      return false;
   }
   int current = INT_MAX;
   CheckAndSetEnt(algo, *vm, rsc, required, current);
   // A VM held below the requirement by a setting that may not change has
   // no configuration to search: the answer says so. A size that grew as
   // far as the largest host it may run on holds is searched with.
   if (!CheckVmSize(*vm, algo, rsc, required, model, faults, disallowed) && disallowed.count(DIAG_INC_SIZE) != 0) {
      DiagnoseMsg(QorLevel::info, "%sVM %s: unable to continue without increasing size", kPrefix,
                  vm->GetName().c_str());
      // Held below by what may not change: the answer is what the VM gets
      // with the limits its checks raise, as every search raises them,
      // where they give it more, and each allowed change alone after them.
      _told.clear();
      CheckVmLimit(*vm, algo, rsc, required, model, faults, disallowed);
      CheckLimits(*vm, algo, rsc, required, model, faults, disallowed);
      TellNoConfiguration(algo, *vm, rsc, required, FairReason(rsc, SizeOrLimitReason(*vm, rsc, "size", disallowed)));
      return false;
   }
   if (!CheckVmLimit(*vm, algo, rsc, required, model, faults, disallowed)) {
      DiagnoseMsg(QorLevel::info, "%sVM %s: unable to continue without increasing limit", kPrefix,
                  vm->GetName().c_str());
      _told.clear();
      TellNoConfiguration(algo, *vm, rsc, required, SizeOrLimitReason(*vm, rsc, "limit", disallowed));
      return false;
   }
   CheckLimits(*vm, algo, rsc, required, model, faults, disallowed);
   if (AnswerIfHasAlready(algo, *vm, rsc, required)) {
      return false;
   }
   SavedAllocations saved(algo);
   findRanges(saved);
   DiagnoseMsg(QorLevel::verbose, "Number of reservations permutations: %s",
               CountText(reservationCount(reservationsGranularity)).c_str());
   if (refused()) {
      return false;
   }

   // Each node's values, least first: a configuration is one index into
   // each.
   std::vector<std::vector<int>> nodeValues;
   std::vector<uint64_t> options;
   for (size_t i = 0; i < tree.nodes.size(); ++i) {
      nodeValues.push_back(range[i].Values(reservationsGranularity));
      options.push_back(nodeValues.back().size());
   }
   const bool logVerbose = QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose);
   int counter = 0;
   uint64_t valid = 0;
   // The configurations that would have been the best but that the
   // engine's calls do not keep whole: none becomes the best.
   uint64_t notKept = 0;
   const std::function<bool()> keep = [&]() { return KeptByEngine(algo, *vm, rsc); };
   std::vector<int> values;
   // The best configuration: its reservations and, with a shares search,
   // its shares.
   std::vector<int> bestValues;
   QorSharesConfig bestShares;
   // What each pool takes of its parent, filled from the bottom up.
   std::vector<int64_t> used(tree.pools.size(), 0);
   // Puts the reservations into the working copies and sizes the spare
   // VMs after them, as the engine will.
   auto set = [&](const std::vector<int>& reservations) {
      for (size_t i = 0; i < tree.nodes.size(); ++i) {
         tree.nodes[i]->_qorAlloc._resAlloc[rsc]._reservation = reservations[i];
      }
      spares.Apply(rsc);
   };
   // One configuration's reservations; false when a pool cannot hold its
   // children's as the engine's check of the pool tree has it: a pool that
   // does not draw on its parent (the root among them, which holds the
   // cluster's capacity) within its reservation, every pool within its
   // limit. An expandable pool takes what its children use beyond its own
   // reservation from its parent.
   auto apply = [&](const QorSharesConfig& configuration) {
      values.resize(tree.nodes.size());
      for (size_t i = 0; i < tree.nodes.size(); ++i) {
         values[i] = nodeValues[i][configuration[i] - 1];
      }
      set(values);
      for (int k = pools - 1; k >= 0; --k) {
         const QorRebalGroup* pool = tree.pools[k];
         int64_t sum = 0;
         for (const Ref<QorNode>& child : pool->_rebalChildren) {
            if (child->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
               continue;
            }
            sum += ReservedBy(*child, rsc);
         }
         const size_t end = static_cast<size_t>(k) + 1 < tree.pools.size() ? tree.firstChild[k + 1] : tree.nodes.size();
         for (size_t i = tree.firstChild[k]; i < end; ++i) {
            if (tree.nodePlace[i] >= 0) {
               sum += used[tree.nodePlace[i]];
            }
         }
         const QorResourceAllocInfo& poolAlloc = pool->_qorAlloc._resAlloc[rsc];
         const int64_t poolReservation = poolAlloc.GetReservationOr0();
         const int64_t poolLimit = poolAlloc.GetLimitOrUnlimited();
         const bool drawsOnParent = tree.parent[k] >= 0 && poolAlloc.IsExpandable();
         if ((!drawsOnParent && sum > poolReservation) || sum > poolLimit) {
            if (logVerbose) {
               DiagnoseMsg(QorLevel::verbose, "Sum of children's reservation: %lld, parent's reservation: %lld, "
                           "parent's limit: %lld",
                           static_cast<long long>(sum), static_cast<long long>(poolReservation),
                           static_cast<long long>(poolLimit));
               DiagnoseMsg(QorLevel::verbose,
                           "-INVALID reservation. Reservation Configuration Counter: %d. Reservation values [%s]",
                           counter, VecToStr(values).c_str());
            }
            return false;
         }
         used[k] = drawsOnParent ? std::max(poolReservation, sum) : poolReservation;
      }
      return true;
   };
   ForEachPermutation(options, [&](const QorSharesConfig& configuration) {
      saved.Restore();
      if (logVerbose) {
         DiagnoseMsg(QorLevel::verbose, "Applying reservation configuration: [%s]", VecToStr(configuration).c_str());
      }
      if (!apply(configuration)) {
         ++counter;
         return true;
      }
      if (logVerbose) {
         DiagnoseMsg(QorLevel::verbose,
                     "-VALID reservation. Reservation Configuration Counter: %d. Reservation values [%s]", counter,
                     VecToStr(values).c_str());
      }
      ++counter;
      ++valid;
      int now = INT_MAX;
      CheckAndSetEnt(algo, *vm, rsc, required, now);
      if (withShares) {
         const QorSharesSearchResult shares =
            CheckSharesConfigurations(*vm, algo, rsc, type, required, prevGranularity, granularity, total,
                                      searchLength, sensitivities, minTarget, minMax, minVariance, toleratedDistress,
                                      promising, keep);
         notKept += shares.notKept;
         if (shares.improved) {
            bestValues = values;
            bestShares = shares.best;
         }
         // A shares search refused once is refused for every configuration.
         return _searchRefusal.empty();
      }
      PrintSummaryResourceInfo(algo, vm, rsc);
      // Scored as the shares searches score theirs.
      const float target = GetTargetVmDistress(algo, *vm, rsc);
      if (toleratedDistress > target) {
         const float max = GetMaxVmDistress(algo, *vm, rsc);
         const float variance = GetVarOfDistress(algo, *vm, rsc);
         if ((minMax > max || (max == minMax && minVariance > variance)) && !keep()) {
            ++notKept;
         } else if (minMax > max || (max == minMax && minVariance > variance)) {
            minTarget = target;
            minMax = max;
            minVariance = variance;
            bestValues = values;
         }
      }
      return true;
   });
   if (!_searchRefusal.empty()) {
      return false;
   }
   if (bestValues.empty()) {
      const std::string unkept =
         notKept == 0 ? std::string()
                      : ", " + std::to_string(notKept) + " more that would do were not kept whole by the engine's calls";
      char tolerated[32];
      snprintf(tolerated, sizeof(tolerated), "%0.2f%%", static_cast<double>(toleratedDistress));
      const std::string goal = earlier != nullptr ? std::string("does better than the best shares configuration above")
                                                  : "keeps VM " + vm->GetName() + "'s " + QorResourceStr(rsc) +
                                                       " distress below " + tolerated;
      DiagnoseMsg(QorLevel::info, "No reservation configuration%s %s (%llu of %s configurations valid%s)",
                  withShares ? " with any shares configuration" : "", goal.c_str(),
                  static_cast<unsigned long long>(valid),
                  CountText(CountPermutations(options)).c_str(), unkept.c_str());
      _noneFound = std::string("no reservation configuration") + (withShares ? " with any shares configuration" : "") +
                   " " + goal;
      return false;
   }
   // The search ends with its best configuration, in full.
   std::string named;
   for (size_t i = 0; i < tree.nodes.size() && i < bestValues.size(); ++i) {
      named += (i == 0 ? "" : ", ") + std::string(tree.nodes[i]->GetObjectType() == QOR_OBJECT_TYPE_GROUP ? "pool "
                                                                                                         : "VM ") +
               tree.nodes[i]->GetName() + " " + std::to_string(bestValues[i]);
   }
   DiagnoseMsg(QorLevel::info, "Best reservation configuration is: [%s]%s", named.c_str(),
               withShares ? " with the best shares configuration above" : "");
   DiagnoseMsg(QorLevel::info,
               "Best reservation configuration's merit-metrics: Target distress:%0.2f, Max distress:%0.2f, Variance "
               "of distress:%0.2f",
               static_cast<double>(minTarget), static_cast<double>(minMax), static_cast<double>(minVariance));
   saved.Restore();
   set(bestValues);
   if (withShares) {
      ApplySharesConfig(algo, bestShares, granularity, total, rsc);
   }
   CheckAndSetEnt(algo, *vm, rsc, required, current);
   PrintSummaryResourceInfo(algo, vm, rsc);
   TellFairAnswer(algo, *vm, rsc, required,
                  withShares ? "with the best reservation and shares configurations above"
                             : "with the best reservation configuration above");
   return false;
}

// The coarse passes a refusal runs to learn how many promising
// configurations a step keeps are bounded as a whole: beyond that it
// counts on none of them being left out rather than keep the user waiting.
constexpr uint64_t kMostCoarseEvaluations = 100000;
// A refusal before any pass may try every step from the given one up: it
// runs fewer coarse passes to count what they keep.
constexpr uint64_t kMostStepEvaluations = 20000;

std::optional<uint64_t> QorDiagnoseModule::CoarseKept(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc,
                                                      int required, int g, int total,
                                                      const std::vector<uint64_t>& combos, uint64_t count,
                                                      float toleratedDistress, uint64_t stopAbove, uint64_t& budget)
{
   if (count > budget) {
      return std::nullopt;
   }
   SavedAllocations saved(algo);
   uint64_t kept = 0;
   ForEachPermutation(combos, [&](const QorSharesConfig& config) {
      --budget;
      ApplySharesConfig(algo, config, g, total, rsc);
      int current = INT_MAX;
      CheckAndSetEnt(algo, vm, rsc, required, current);
      if (toleratedDistress > GetTargetVmDistress(algo, vm, rsc)) {
         ++kept;
      }
      return kept <= stopAbove;
   });
   saved.Restore();
   int current = INT_MAX;
   CheckAndSetEnt(algo, vm, rsc, required, current);
   return kept;
}

std::string QorDiagnoseModule::CoarserStep(QorRebalVm& vm, QorRebalanceAlgorithm& algo, QorResource rsc,
                                           int required, int granularity, int total, float toleratedDistress,
                                           uint64_t most)
{
   uint64_t budget = kMostCoarseEvaluations;
   // The least step whose coarse pass has no more configurations in all
   // than may be promising: it runs, whatever its pass keeps.
   std::string fewEnough;
   for (int g = granularity + 1; g <= total && g / 2 >= 1; ++g) {
      std::vector<uint64_t> combos;
      std::vector<int> children;
      FindRpTreeStats(algo, combos, children, g, total);
      const uint64_t count = CountPermutations(combos);
      if (count == 0) {
         continue;
      }
      if (fewEnough.empty() && count <= most) {
         fewEnough = "-g " + std::to_string(g) + " (its coarse pass has " + std::to_string(count) +
                     " shares configurations, " + std::to_string(most) + " at most)";
      }
      const std::optional<uint64_t> kept =
         CoarseKept(vm, algo, rsc, required, g, total, combos, count, toleratedDistress, most, budget);
      if (kept && *kept >= 1 && *kept <= most) {
         return "-g " + std::to_string(g) + " (its coarse pass keeps " + std::to_string(*kept) + " of " +
                std::to_string(count) + " shares configurations, " + std::to_string(most) + " at most)";
      }
      if (!fewEnough.empty() && budget == 0) {
         break;
      }
   }
   return fewEnough;
}

// ------------------------------------------------------- the fair entry

bool QorDiagnoseModule::RefuseLargeSearch(const char* entry, uint64_t count, const std::string& what,
                                          const std::string& hint)
{
   if (count <= kQorMaxSearchConfigurations) {
      return false;
   }
   if (_searchRefusal.empty()) {
      _searchRefusal = std::string("QorDiagnoseModule::") + entry + ": " + CountText(count) + " " + what +
                       " exceed the limit of " + std::to_string(kQorMaxSearchConfigurations) + "; search not run (" +
                       hint + ")";
   }
   return true;
}

QorStatus QorDiagnoseModule::DiagnoseVmFairly(Ref<QorDomainConfig>& config, Ref<QorDomainStats>& stats, QorVm* model,
                                              const int requested[QOR_RESOURCE_NUM], bool sharesSearch,
                                              float toleratedDistress, bool reservationsSearch,
                                              bool sensitivitySearch, bool adaptiveSearch, int sharesGranularity,
                                              int reservationsGranularity, int searchLength,
                                              const QorDisallowedSet& disallowed, QorRecList& recs,
                                              QorFaults& faults, QorResource rsc)
{
   static const char* const kPrefix = "QorDiagnoseModule::DiagnoseVmFairly: ";
   const int required = requested[rsc];
   if (!_userSettingsKept) {
      KeepUserSettings(*config);
   }
   _told.clear();
   for (std::string& bound : _sizeBound) {
      bound.clear();
   }
   _fairAnswered = false;
   _fairForbidden = disallowed;
   _noneFound.clear();
   _promisingDistress.clear();
   // The changes wait for the answer: its change lines are those of the
   // answer alone, each told once, and a search that is refused or finds
   // nothing tells none.
   struct Defer {
      bool& flag;
      ~Defer() { flag = false; }
   } defer{_deferChanges};
   _deferChanges = true;
   _asked[QOR_RESOURCE_CPU] = requested[QOR_RESOURCE_CPU];
   _asked[QOR_RESOURCE_MEM] = requested[QOR_RESOURCE_MEM];
   Ref<QorRebalanceAlgorithm> algoRef;
   QorRebalVm* vm = nullptr;
   const QorStatus status = StartDiagnosis(kPrefix, config, stats, model, faults, algoRef, vm);
   if (status != QOR_OK) {
      return status;
   }
   QorRebalanceAlgorithm& algo = *algoRef;
   const QorDisallowedSet forbidden = disallowed;
   const int numOfRps = GetCountOfRps(algo);
   std::vector<float> sensitivities(numOfRps, 0.0f);
   std::vector<QorSharesConfig> promising;
   float minTarget = 1000.0f;
   float minMax = 1000.0f;
   float minVariance = 10000.0f;
   // The first pass's best shares configuration, which the algorithm
   // object then holds: the answer where the reservations pass finds none
   // better.
   bool sharesBest = false;

   // The diagnosis as it ends: what the search leaves in the algorithm
   // object is the run's.
   auto finish = [&]() {
      _module.SaveFairnessValues(config.GetPtr(), &algo);
      recs = algo._recList;
      faults.Append(algo._faults);
      return _searchRefusal.empty() ? QOR_OK : QOR_FAILURE;
   };

   if (sensitivitySearch || adaptiveSearch || (sharesSearch && !reservationsSearch)) {
      SetupTargetKinds(*vm, requested, false);
      // A VM that has what is asked needs no search, nor any change.
      if (AnswerIfHasAlready(algo, *vm, rsc, required)) {
         return finish();
      }
      if (!CheckVmSize(*vm, algo, rsc, required, *model, faults, forbidden)) {
         DiagnoseMsg(QorLevel::info, "%sVM %s: unable to continue without increasing size", kPrefix,
                     vm->GetName().c_str());
      }
      if (!CheckVmLimit(*vm, algo, rsc, required, *model, faults, forbidden)) {
         DiagnoseMsg(QorLevel::info, "%sVM %s: unable to continue without increasing limit", kPrefix,
                     vm->GetName().c_str());
      }
      CheckLimits(*vm, algo, rsc, required, *model, faults, forbidden);
      // The spare VMs as the engine sizes them after the VM's checks (a
      // VM grown in vCPUs grows them); the shares search leaves them so.
      QorSpareSizer(algo, _module.GetResources()).Apply(rsc);
      // Nor one that has it with the changes of its own checks.
      if (AnswerIfHasAlready(algo, *vm, rsc, required)) {
         return finish();
      }
      // Every pass of the search within the limit before any runs: a
      // refusal names settings at which all of them run.
      FairSearchSize whole;
      whole.sharesPass = true;
      whole.reservationsPass = reservationsSearch || sensitivitySearch || adaptiveSearch;
      whole.withShares = true;
      whole.inner = adaptiveSearch ? ADAPTIVE_FINE_SEARCH : sensitivitySearch ? SENSITIVITY_BASED_SEARCH
                                                                               : EXHAUSTIVE_SEARCH;
      whole.perPromising = MulSat(2, static_cast<uint64_t>(numOfRps));
      whole.leastStep = adaptiveSearch ? 2 : 1;
      whole.shares = [&](int g) {
         std::vector<uint64_t> combos;
         std::vector<int> unused;
         FindRpTreeStats(algo, combos, unused, g, kQorSharesTotal);
         return CountPermutations(combos);
      };
      if (whole.reservationsPass) {
         whole.reservations = ReservationCounter(algo, rsc);
         whole.nodes = WalkTree(algo).nodes.size();
         if (adaptiveSearch && MulSat(whole.reservations(2), whole.perPromising) <= kQorMaxSearchConfigurations) {
            // How many configurations the adaptive fine search tries is
            // known after its coarse pass, which names -r, -e or -g with
            // them; here only a search too large at any of them is refused.
            whole.reservationsPass = false;
         }
      }
      const auto noSplit = [&](int g) { return NoSharesSplitText(algo, g, kQorSharesTotal); };
      _searchRefusal = whole.Refusal(sharesGranularity, reservationsGranularity, searchLength, noSplit);
      if (!_searchRefusal.empty() && adaptiveSearch && whole.reservations) {
         // The search cannot run as asked: the settings named must let the
         // fine search after the coarse pass run too. At each step tried, the
         // coarse pass is run to count what it keeps, within a bound; past
         // the bound every configuration of the step counts as promising.
         whole.reservationsPass = true;
         uint64_t budget = kMostStepEvaluations;
         std::map<int, uint64_t> keptAt;
         whole.promisingAt = [&](int g) {
            const auto known = keptAt.find(g);
            if (known != keptAt.end()) {
               return known->second;
            }
            std::vector<uint64_t> combos;
            std::vector<int> children;
            FindRpTreeStats(algo, combos, children, g, kQorSharesTotal);
            const uint64_t count = CountPermutations(combos);
            const std::optional<uint64_t> kept = CoarseKept(*vm, algo, rsc, required, g, kQorSharesTotal, combos,
                                                            count, toleratedDistress, UINT64_MAX, budget);
            return keptAt[g] = kept ? *kept : count;
         };
         _searchRefusal.clear();
         _searchRefusal = whole.Refusal(sharesGranularity, reservationsGranularity, searchLength, noSplit);
      }
      if (!_searchRefusal.empty()) {
         return finish();
      }
      PrintSummaryResourceInfo(algo, vm, rsc);
      // Alone, the shares search answers; before the sensitivity search's
      // reservations pass, its best configuration is the answer where that
      // pass finds none better: either way it must be one the engine keeps.
      // The adaptive coarse pass keeps no best.
      const bool answers = !reservationsSearch && !sensitivitySearch && !adaptiveSearch;
      const std::function<bool()> keep = [&]() { return KeptByEngine(algo, *vm, rsc); };
      const QorSharesSearchResult shares =
         CheckSharesConfigurations(*vm, algo, rsc, adaptiveSearch ? ADAPTIVE_COARSE_SEARCH : EXHAUSTIVE_SEARCH,
                                   required, 0, sharesGranularity, kQorSharesTotal, searchLength, sensitivities,
                                   minTarget, minMax, minVariance, toleratedDistress, promising,
                                   answers || sensitivitySearch ? keep : std::function<bool()>());
      sharesBest = shares.improved && !adaptiveSearch;
      // The pass ends with its best configuration (printed by the search),
      // or with a line that says why there is none.
      if (!_searchRefusal.empty()) {
         // refused: the program says so
      } else if (adaptiveSearch) {
         DiagnoseMsg(QorLevel::info,
                     "%zu of the %llu coarse shares configurations keep VM %s's %s distress below %0.2f%%: the "
                     "reservations search tries their neighbours",
                     promising.size(), static_cast<unsigned long long>(shares.tried), vm->GetName().c_str(),
                     QorResourceStr(rsc), static_cast<double>(toleratedDistress));
      } else if (!shares.improved) {
         const std::string unkept = shares.notKept == 0 ? std::string()
                                                        : " (" + std::to_string(shares.notKept) +
                                                             " that would do were not kept whole by the engine's calls)";
         DiagnoseMsg(QorLevel::info,
                     "No shares configuration of the %llu tried keeps VM %s's %s distress below %0.2f%%%s",
                     static_cast<unsigned long long>(shares.tried), vm->GetName().c_str(), QorResourceStr(rsc),
                     static_cast<double>(toleratedDistress), unkept.c_str());
         char tolerated[32];
         snprintf(tolerated, sizeof(tolerated), "%0.2f%%", static_cast<double>(toleratedDistress));
         _noneFound = "no shares configuration of the " + std::to_string(shares.tried) + " tried keeps VM " +
                      vm->GetName() + "'s " + QorResourceStr(rsc) + " distress below " + tolerated;
      } else if (answers) {
         // The shares search is the whole diagnosis: its best
         // configuration is the answer.
         TellFairAnswer(algo, *vm, rsc, required, "with the best shares configuration above");
      }
      _module.SaveFairnessValues(config.GetPtr(), &algo);
      recs = algo._recList;
      faults.Append(algo._faults);
      if (!_searchRefusal.empty()) {
         return QOR_FAILURE;
      }
   }

   if (reservationsSearch || sensitivitySearch || adaptiveSearch) {
      const bool withShares = sharesSearch || sensitivitySearch || adaptiveSearch;
      QorSharesSearchType type = EXHAUSTIVE_SEARCH;
      int prevGranularity = 0;
      int granularity = sharesGranularity;
      if (adaptiveSearch) {
         type = ADAPTIVE_FINE_SEARCH;
         prevGranularity = sharesGranularity;
         granularity = sharesGranularity / 2;
      } else if (sensitivitySearch) {
         type = SENSITIVITY_BASED_SEARCH;
      }
      const QorFairMerits earlier = {minTarget, minMax, minVariance};
      if (CheckReservationsConfigurations(config.GetPtr(), stats.GetPtr(), rsc, required, withShares,
                                          prevGranularity, granularity, reservationsGranularity, kQorSharesTotal,
                                          type, sensitivities, searchLength, toleratedDistress, promising, *model,
                                          faults, forbidden, sharesBest ? &earlier : nullptr)) {
         // The VM left the working copies: nothing was searched.
         return QOR_FAILURE_INVALID_VM_ID;
      }
      if (sharesBest && !_fairAnswered && _searchRefusal.empty()) {
         // No reservation configuration did better: the search ends with
         // the answer of the best configuration it found, the first pass's.
         TellFairAnswer(algo, *vm, rsc, required, "with the best shares configuration above");
      }
   }
   if (!_fairAnswered && _searchRefusal.empty()) {
      // The search found nothing: the answer is what the VM gets without
      // it, and why.
      TellNoConfiguration(algo, *vm, rsc, required,
                          _noneFound.empty() ? std::string("no configuration was found") : _noneFound);
   }

   return finish();
}

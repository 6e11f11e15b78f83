// Load balancing: one run that turns the algorithm object into recommended
// live migrations. Pending recommendations are settled first, mandatory
// moves fix rule and host violations, then passes follow, each adding the
// single best move of the cluster (found by the best-move search,
// qorMoveSearch.cpp) until it is balanced, the move budget is used or no
// move is worth making; when moves were held back by the filters while the
// cluster is severely imbalanced, a clone retries with relaxed filters.

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorLBFaultsBatch.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/object.h"
#include "kox/faults.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>


// The list comes from the module's domain config when the module has one, otherwise from the
// config passed in. The result is a reference into that config and must not be used after it is
// gone.
const QorRecList& QorPendingRecs(const QorModule* module, const QorDomainConfig& config)
{
   const QorSpi* spi = module != nullptr ? module->GetSpi() : nullptr;
   if (spi != nullptr && !spi->_domainConfig.IsNull()) {
      return spi->_domainConfig->_pendingActions;
   }
   return config._pendingActions;
}

const QorRecList& QorRebalanceAlgorithm::GetPendingRecs() const
{
   // _config must be set even when the module's own config ends up being used, because it is
   // dereferenced for the call.
   return QorPendingRecs(_module, *_config);
}

namespace {

// Reasons of moves that must be made whatever the balance.
bool IsMandatoryReason(QorReasonCode reason)
{
   switch (reason) {
   case reservationCpu:
   case reservationMem:
   case hostMaint:
   case enterStandby:
   case antiAffin:
   case jointAffin:
   case powerOnVm:
   case vmHostHardAffinity:
   case vmHostSoftAffinity:
   case datastoreSpaceOutage:
   case virtualDiskJointAffin:
   case virtualDiskAntiAffin:
   case vmDiskAntiAffin:
   case networkBandwidthReservation:
   case hostInDegradation:
   case hostExitDegradation:
   case maxVmsConstraint:
   case ftConstraints:
      return true;
   // A reason not listed above counts as optional, so ConflictsWithPendingActions puts its moves
   // through the additional source and destination checks.
   default:
      return false;
   }
}

// Moves away from the host and moves onto it count alike: two out and one in give 3. A host
// without an entry has made none.
int MoveCountOf(const HostMovesMap& moves, QorId hostId)
{
   const auto found = moves.find(hostId);
   return found == moves.end() ? 0 : found->second._src + found->second._dst;
}

} // namespace

namespace {

// Holds the read lock for a scope, so that early returns release it too. A null lock means that no
// locking is done. Copying is ruled out because a copy would unlock a second time.
class ReadLocked {
public:
   explicit ReadLocked(Brakvel::System::RWLock* lock) : _lock(lock)
   {
      if (_lock != nullptr) {
         _lock->ReadLock();
      }
   }
   ~ReadLocked()
   {
      if (_lock != nullptr) {
         _lock->ReadUnlock();
      }
   }
   ReadLocked(const ReadLocked&) = delete;
   ReadLocked& operator=(const ReadLocked&) = delete;

private:
   Brakvel::System::RWLock* _lock;
};

// The exclusive counterpart of ReadLocked, needed wherever the map itself gains a key; a null lock
// is again skipped.
class WriteLocked {
public:
   explicit WriteLocked(Brakvel::System::RWLock* lock) : _lock(lock)
   {
      if (_lock != nullptr) {
         _lock->WriteLock();
      }
   }
   ~WriteLocked()
   {
      if (_lock != nullptr) {
         _lock->WriteUnlock();
      }
   }
   WriteLocked(const WriteLocked&) = delete;
   WriteLocked& operator=(const WriteLocked&) = delete;

private:
   Brakvel::System::RWLock* _lock;
};

// Adds `count` to the key's counter when the key exists; false otherwise.
bool AddToExistingKey(const QorRebalanceAlgorithm& algo, const std::string& key, int count)
{
   ReadLocked locked(algo._lbFaultsHistogramLock.GetPtr());
   const auto found = algo._lbFaultsHistogram.find(key);
   if (found == algo._lbFaultsHistogram.end()) {
      return false;
   }
   found->second._value.fetch_add(count);
   return true;
}

} // namespace

// Each thread has its own pointer, so adding to a batch needs no lock; it is null while the thread
// has no batch open.
thread_local QorLBFaultsBatch* QorLBFaultsBatch::_current = nullptr;

QorLBFaultsBatch::~QorLBFaultsBatch()
{
   // The enclosing batch becomes current again, so nested batches unwind in the reverse order of
   // their creation.
   _current = _outer;
   // Keys counted by address are merged by their text first. The same name seen at two addresses,
   // or counted once as a string and once as a literal, then costs a single locked update.
   for (const auto& entry : _named) {
      _counts[entry.first] += entry.second;
   }
   for (const auto& entry : _counts) {
      // The read lock is released before the write lock is taken, so another thread may create the
      // key in between. That does no harm: creating an existing key leaves its counter alone, and
      // the second attempt adds to it.
      if (!AddToExistingKey(_algo, entry.first, entry.second)) {
         _algo.CreateLBFaultsHistogramKey(entry.first);
         AddToExistingKey(_algo, entry.first, entry.second);
      }
   }
}

// ------------------------------------------------------------ one run

bool QorRebalanceAlgorithm::GetNewPlacement(bool mayPowerOnHost, bool unlimitedMoves, bool mapEnterStandby)
{
   return GetNewPlacement(mayPowerOnHost, unlimitedMoves, mapEnterStandby, std::set<QorId>());
}

// Runs the steps in a fixed order: pending recommendations, mandatory moves, balancing passes,
// then the retry with relaxed filters. Each step works on the model the one before it left behind.
// The result tells whether the move budget was used up.
bool QorRebalanceAlgorithm::GetNewPlacement(bool mayPowerOnHost, bool unlimitedMoves, bool mapEnterStandby,
                                            const std::set<QorId>& ruleVioVms)
{
   const bool savedMayPowerOnHost = _mayPowerOnHost;
   const bool savedUnlimitedMoves = _unlimitedMoves;
   _mayPowerOnHost = mayPowerOnHost;
   _unlimitedMoves = unlimitedMoves;

   bool settledOnClone = false;
   bool bailOut = false;
   // Pending power-on placements alone do not take this path; one recommendation with another
   // reason is enough to take it.
   if (HasNonInitPlacePending()) {
      // The server's pending moves come first: a clone with every real VM
      // frozen tries to fix the rules around them.
      Brakvel::Ref<QorRebalanceAlgorithm> clone = Clone();
      clone->FreezeAllRealVms(true);
      if (clone->GetMandatoryMoves(true, mapEnterStandby, ruleVioVms)) {
         // The freeze only served the trial. It is lifted before the clone replaces this object,
         // as balancing ends its round at a frozen VM.
         clone->FreezeAllRealVms(false);
         *this = *clone;
         // The adopted clone already holds the mandatory moves, so they are not worked out a
         // second time below.
         settledOnClone = true;
      } else {
         clone = nullptr;
         // The trial failed, so its clone is dropped and the pending actions are taken as carried
         // out in this object. The mandatory moves below then start from that state.
         ApplyPendingActions();
         bailOut = true;
      }
   }
   if (!settledOnClone) {
      GetMandatoryMoves(false, mapEnterStandby, ruleVioVms);
      if (bailOut && !Options().GetBoolOption(QOR_OPT_JUX_JOV_CALL)) {
         _skipPowerProposals = true;
         return false;
      }
   }

   bool budgetHit = PerformLoadBalancing();
   // A retry makes sense only if one of the two filters refused a move. Without that, relaxing
   // them would find nothing new, and with the budget used up nothing could be added.
   if (!budgetHit && !unlimitedMoves && (_MGfiltering.load() || _CBfiltering.load())) {
      HandleSevereImbalance(budgetHit);
   }

   int stars = 0;
   int threshold = 0;
   const bool imbalanced = ClusterImbalanced(stars, threshold, false);
   const bool severe = ClusterImbalanced(stars, threshold, true);
   const int logFaults = Options().GetIntOption(QOR_OPT_LOG_WYX_LB_FAULTS);
   // A level of 1 logs the counts only for a severe imbalance; a level of 2 or more logs them for
   // an ordinary one too.
   if ((severe && logFaults >= 1) || (imbalanced && logFaults >= 2)) {
      LogLBFaultsHistogram();
   }
   if (imbalanced) {
      QOR_LOG(qorLogVar, QorLevel::warning, "[GetNewPlacement] At end, cluster is %1",
              severe ? "severely imbalanced" : "imbalanced");
   }

   _mayPowerOnHost = savedMayPowerOnHost;
   _unlimitedMoves = savedUnlimitedMoves;
   return budgetHit;
}

// Balances in two rounds, first with automatic moves only and then with the others, so that the
// automatic ones get the budget first. Returns true when the budget is used up.
bool QorRebalanceAlgorithm::PerformLoadBalancing()
{
   if (GotEnoughMoves()) {
      return true;
   }
   bool budgetHit = false;
   const bool stopped = ComputeGoodMoves(true, budgetHit);
   // A first round that ended on a move it could not recommend also cancels the second round, not
   // only a used-up budget.
   if (stopped || GotEnoughMoves()) {
      return budgetHit || GotEnoughMoves();
   }
   ComputeGoodMoves(false, budgetHit);
   return budgetHit;
}

// Adds the best move of the cluster pass by pass. Returns true when the best move found could not
// be recommended, and false when the round ended by itself: balanced, out of passes, or no valid
// move. budgetHit is set only when the budget was the obstacle.
bool QorRebalanceAlgorithm::ComputeGoodMoves(bool automatic, bool& budgetHit)
{
   const bool fixSevereOnly =
      _handlingSevereImbalance && Options().GetBoolOption(QOR_OPT_FIX_SEVERE_IMBALANCE_ONLY);
   // Before the first search nothing is known about which hosts have valid moves, so all are
   // marked; otherwise the pairwise check in IsAnyHostOverutilized would skip them.
   SetMovesAvailableOnAllHosts();
   const int maxPasses = Options().GetIntOption(QOR_OPT_MAX_LB_PASSES);
   int passCount = 0;
   // What one pass finds about candidates that the next move leaves alone
   // serves the next pass.
   QorMoveSearchMemo memo;
   // The memo lives for one call, so nothing found in the automatic round carries over to the next
   // one. A null pointer turns the reuse off.
   QorMoveSearchMemo* const reuse = _incrementalMoveSearch ? &memo : nullptr;
   for (;;) {
      if (passCount >= maxPasses) {
         QOR_LOG(qorLogVar, QorLevel::info, "[QorRebalanceAlgorithm::ComputeGoodMoves] passCount = maxPasses = %1",
                 passCount);
         return false;
      }
      int stars = 0;
      int threshold = 0;
      bool imbalanced = false;
      if (!ShouldPerformLoadBalancing(fixSevereOnly, stars, threshold, imbalanced)) {
         return false;
      }
      // Cleared before each search, so that the next pass's pairwise check goes by what this pass
      // found and not by older marks.
      ClearMovesAvailableHosts();
      QorMoveProp best;
      GetBestMove(automatic, best, reuse);
      if (!best.IsValid()) {
         return false;
      }
      QorResourceConsumerInfo* consumer = best._target;
      // A move that cannot be recommended ends the round here and in the checks below. Nothing in
      // the model has changed, so another pass would only come up with the same move.
      if (consumer->IsInZabrix() || consumer->IsPoweringOn() || consumer->IsFrozen()) {
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (GotEnoughMoves(best)) {
         budgetHit = true;
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (HasCyclicDependency(best)) {
         UpdateLBFaultsHistogram(std::string("HasCyclicDependency"));
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (ConflictsWithPendingActions(best)) {
         UpdateLBFaultsHistogram(std::string("ConflictsWithPendingActions"));
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (!imbalanced) {
         // Balancing for an over-utilized host only: the move must not
         // overcommit its destination.
         const QorResourceProvider* src = FindResourceProvider(consumer->GetHostId());
         for (const QorResource r : _rscVec) {
            if (GetBeforeAfterEntitled(src, best._dest, consumer, r).destAfter > 1.0f) {
               return false;
            }
         }
      }
      // The rating is the one the cluster had before this move, so later moves of a run can rate
      // lower as the balance improves.
      best._rating = stars;
      best.Print(*this, "Balance", "algo", true);
      if (reuse != nullptr) {
         // The memo is told before AddRecommendation changes the model, while the target still
         // shows its old host as the source.
         reuse->NoteMove(best);
      }
      AddRecommendation(best);
      ++passCount;
   }
}

bool QorRebalanceAlgorithm::ShouldPerformLoadBalancing(bool fixSevereImbalanceOnly, int& stars, int& threshold,
                                                       bool& imbalanced) const
{
   imbalanced = ClusterImbalanced(stars, threshold, fixSevereImbalanceOnly);
   // These two cases overrule an over-utilized host: with stars at 0, a host loaded to 1.2 does
   // not start a balancing pass.
   if (stars == 0 || threshold == 5) {
      return false;
   }
   return imbalanced || IsAnyHostOverutilized(threshold, fixSevereImbalanceOnly);
}

bool QorRebalanceAlgorithm::IsAnyHostOverutilized(int threshold, bool fixSevereImbalanceOnly) const
{
   // Outside the severe case the limit is one step lower: a threshold of 3 uses the raw value of
   // level 2, and in the severe case that of level 3.
   const float raw = GetRawThreshold(fixSevereImbalanceOnly ? threshold : threshold - 1);
   for (const QorResource r : _rscVec) {
      if (_maxDcRatio[r] > 1.0f) {
         return true;
      }
      if (!_checkPairwiseImbalance) {
         continue;
      }
      // The starting values make a cluster without eligible hosts come out at -1, below any
      // positive limit. Hosts at 0.9 and 0.4 give a spread of 0.5.
      float smallest = 1.0f;
      float largest = 0.0f;
      for (const auto& entry : _resourceProviders) {
         const QorRebalHost* host = entry.second->AsRebalHost();
         // Hosts without a valid move are left out, since no migration could narrow their part of
         // the spread.
         if (host == nullptr || !host->_hasValidMoves.load()) {
            continue;
         }
         const float load = host->GetNormEntitled(r, _useRawCapacityLoadBal, 0);
         smallest = std::min(smallest, load);
         largest = std::max(largest, load);
      }
      if (largest - smallest >= raw) {
         return true;
      }
   }
   return false;
}

// One resource is enough, so the answer can be true in both directions: 0.6 CPU and 0.2 memory
// against 0.4 and 0.5 makes each host more loaded than the other.
bool QorRebalanceAlgorithm::IsSrcMoreLoaded(const QorResourceProvider* src, const QorResourceProvider* dst) const
{
   if (src->GetNormEntitled(QOR_RESOURCE_CPU, _useRawCapacityLoadBal, 0) >
       dst->GetNormEntitled(QOR_RESOURCE_CPU, _useRawCapacityLoadBal, 0)) {
      return true;
   }
   return src->GetNormEntitled(QOR_RESOURCE_MEM, _useRawCapacityLoadBal, 0) >
          dst->GetNormEntitled(QOR_RESOURCE_MEM, _useRawCapacityLoadBal, 0);
}

// ------------------------------------------------------------ move budget

bool QorRebalanceAlgorithm::GotEnoughMoves() const
{
   if (_unlimitedMoves || _maxMovesPerHost == 0) {
      return false;
   }
   // Half the per-host budget over all hosts, in 64 bits so that a large
   // per-host budget cannot wrap.
   const uint64_t perHost = static_cast<uint32_t>(_maxMovesPerHost);
   // The half reflects that every move counts at two hosts, its source and its destination. Five
   // providers with 3 moves each give 15 / 2, rounded down to 7.
   const uint64_t budget = perHost * static_cast<uint64_t>(_resourceProviders.size()) / 2;
   // The sign is tested first, because a negative total would turn into a huge unsigned number and
   // look like a used-up budget.
   return _hostMoves._totalMoves >= 0 && static_cast<uint64_t>(_hostMoves._totalMoves) >= budget;
}

bool QorRebalanceAlgorithm::GotEnoughMoves(const QorMoveProp& prop) const
{
   if (GotEnoughMoves()) {
      return true;
   }
   if (_unlimitedMoves || _maxMovesPerHost == 0 || !prop.IsValid()) {
      return false;
   }
   // Either end of the move at its own limit is enough to refuse it, even while the cluster-wide
   // budget has room.
   return MoveCountOf(_hostMoves, prop._target->GetHostId()) >= _maxMovesPerHost ||
          MoveCountOf(_hostMoves, prop._dest->GetId()) >= _maxMovesPerHost;
}

// ------------------------------------------------------ pending actions

bool QorRebalanceAlgorithm::HasNonInitPlacePending() const
{
   for (const auto& rec : GetPendingRecs()) {
      if (rec->_reason != powerOnVm) {
         return true;
      }
   }
   return false;
}

bool QorRebalanceAlgorithm::ConflictsWithPendingActions(const QorMoveProp& prop) const
{
   const QorRecList& pending = GetPendingRecs();
   if (pending.empty() || !prop.IsValid()) {
      return false;
   }
   std::set<QorId> vmIds;
   std::set<QorId> srcIds;
   for (const QorRebalVm* vm : prop._target->GetVmSet()) {
      vmIds.insert(vm->GetId());
      // For a group the source of each member is collected, so one pending move away from any of
      // those hosts can be a conflict.
      srcIds.insert(vm->GetSrcHostId());
   }
   const QorId dstId = prop._dest->GetId();
   // These two conflicts hold even for mandatory moves: a pending action on one of the same VMs,
   // or a destination that is about to be powered off.
   bool conflict = MatchIdsIgnore(pending, QOR_ACTION_ZABRIX_VM_ID, vmIds, QOR_ACTION_EXECUTED) ||
                   PendingHostPowerOffNoOnRec(pending, dstId);
   if (!conflict && !IsMandatoryReason(prop._reason)) {
      // Optional moves also give way to pending moves from the same sources and to VMs already
      // heading for the destination, because the loads there are about to change.
      conflict = MatchIdsIgnore(pending, QOR_ACTION_ZABRIX_SRC_ID, srcIds, QOR_ACTION_EXECUTING) ||
                 PendingVmActionTowardHost(pending, dstId);
   }
   if (conflict) {
      prop.Print(*this, ReasonCodeToIdentifier(prop._reason), "conflict", false);
   }
   return conflict;
}

bool QorRebalanceAlgorithm::PendingVmActionTowardHost(const QorRecList& pending, QorId hostId) const
{
   return MatchIdIgnore(pending, QOR_ACTION_ZABRIX_DST_ID, hostId, QOR_ACTION_EXECUTED) ||
          MatchIdIgnore(pending, QOR_ACTION_INIT_HOST_ID, hostId, QOR_ACTION_EXECUTED);
}

bool QorRebalanceAlgorithm::PendingHostPowerOffNoOnRec(const QorRecList& pending, QorId hostId) const
{
   if (!MatchIdIgnore(pending, QOR_ACTION_POWEROFF_HOST_ID, hostId, QOR_ACTION_EXECUTED)) {
      return false;
   }
   const QorResourceProvider* host = FindResourceProvider(hostId);
   // Without the host, or with its power management at level 0, the pending power-off is taken at
   // face value. Otherwise the state decides: a running host or one entering standby conflicts,
   // while one in QOR_HOST_STANDBY does not.
   if (host == nullptr || host->GetPowerAutoLevel() == 0) {
      return true;
   }
   return host->_state == QOR_HOST_ENTER_STANDBY || host->_state == QOR_HOST_OK;
}

// ------------------------------------------------------ severe imbalance

void QorRebalanceAlgorithm::HandleSevereImbalance(bool& budgetHit)
{
   // When the first flag is not set, the other filter held the moves back, so it is relaxed from
   // the first try on.
   bool relaxCostBenefit = !_MGfiltering.load();
   SetMovesAvailableOnAllHosts();
   int stars = 0;
   int threshold = 0;
   bool severe = false;
   bool need = ShouldPerformLoadBalancing(true, stars, threshold, severe);
   int cloneStars = stars;
   Brakvel::Ref<QorRebalanceAlgorithm> clone;
   bool cloneHit = false;
   // At most two tries: the second runs with relaxCostBenefit true, which rules out another round.
   // Each starts from a fresh clone of this object, so the moves of a failed first try are
   // dropped.
   while (need && severe) {
      clone = Clone();
      clone->_handlingSevereImbalance = true;
      clone->_minGoodness = 0.0f;
      clone->_relaxCostBenefitFilter = relaxCostBenefit;
      cloneHit = clone->PerformLoadBalancing();
      clone->SetMovesAvailableOnAllHosts();
      const bool cloneNeed = clone->ShouldPerformLoadBalancing(true, cloneStars, threshold, severe);
      if (cloneNeed && !relaxCostBenefit && _CBfiltering.load() && cloneStars == stars) {
         // Relaxing the minimum goodness did not help: retry once with the
         // cost-benefit filter relaxed too.
         relaxCostBenefit = true;
         // A first try that has already used up the budget is not repeated.
         need = !cloneHit;
         continue;
      }
      break;
   }
   // The clone is adopted when the imbalance is no longer severe or has at least eased: from 4
   // stars to 3 counts as progress, from 4 to 4 does not. Without a clone nothing was tried and
   // this object stays as it is.
   if (!severe || cloneStars < stars) {
      if (!clone.IsNull()) {
         budgetHit = cloneHit;
         // The relaxed settings must not outlive the retry, so the clone gets this object's values
         // back before the assignment copies it over.
         clone->_minGoodness = _minGoodness;
         clone->_relaxCostBenefitFilter = _relaxCostBenefitFilter;
         clone->_MGfiltering.store(false);
         clone->_CBfiltering.store(false);
         clone->_handlingSevereImbalance = false;
         *this = *clone;
      }
   } else {
      QOR_LOG(qorLogVar, QorLevel::warning,
              "Could not make progress towards correcting severe load imbalance; cluster remains severely "
              "imbalanced; stars: %1, threshold: %2",
              cloneStars, threshold);
   }
}

// ------------------------------------------------------------ spare VMs

bool QorRebalanceAlgorithm::HostContainsSpareVms(const QorResourceProvider* host) const
{
   if (host == nullptr) {
      return false;
   }
   for (const auto& entry : host->_vms) {
      if (entry.second->_state == QOR_VM_SPARE) {
         return true;
      }
   }
   return false;
}

// ------------------------------------------------ load-balancing histogram
//
// Why candidate moves were refused, counted by the concurrent best-move
// search: the key set changes only under the write lock, the counters are
// incremented atomically under the read lock; during the best-move search
// each thread's counts are added when its part of the search ends.

void QorRebalanceAlgorithm::UpdateLBFaultsHistogram(const std::string& key) const
{
   // Inside a search the count goes to the thread's own batch without a lock. The batch is matched
   // by algorithm object, so counts for a clone never land in the histogram of another object.
   if (QorLBFaultsBatch* batch = QorLBFaultsBatch::For(*this)) {
      batch->Add(key);
      return;
   }
   // Most updates find their key and need only the shared lock; the exclusive one is taken just
   // for a new key.
   if (!UpdateLBFaultsHistogramExisting(key)) {
      CreateLBFaultsHistogramKey(key);
      UpdateLBFaultsHistogramExisting(key);
   }
}

void QorRebalanceAlgorithm::UpdateLBFaultsHistogram(const char* key) const
{
   if (QorLBFaultsBatch* batch = QorLBFaultsBatch::For(*this)) {
      // The batch keeps the address and not the text, so the key must stay valid until the batch
      // ends.
      batch->Add(key);
      return;
   }
   // The explicit string selects the other overload; passing the pointer on would call this method
   // again without end.
   UpdateLBFaultsHistogram(std::string(key));
}

void QorRebalanceAlgorithm::UpdateLBFaultsHistogram(const Kox::Fault::KoxFault* fault) const
{
   if (fault != nullptr) {
      UpdateLBFaultsHistogram(fault->_GetType()->GetName());
   }
}

bool QorRebalanceAlgorithm::UpdateLBFaultsHistogramExisting(const std::string& key) const
{
   ReadLocked locked(_lbFaultsHistogramLock.GetPtr());
   const auto found = _lbFaultsHistogram.find(key);
   if (found == _lbFaultsHistogram.end()) {
      return false;
   }
   found->second._value.fetch_add(1);
   return true;
}

void QorRebalanceAlgorithm::CreateLBFaultsHistogramKey(const std::string& key) const
{
   WriteLocked locked(_lbFaultsHistogramLock.GetPtr());
   // emplace leaves an existing entry alone, so when two threads create the same key, the counts
   // of the first are kept.
   _lbFaultsHistogram.emplace(key, QorAtomicCounter());
}

void QorRebalanceAlgorithm::LogLBFaultsHistogram() const
{
   ReadLocked locked(_lbFaultsHistogramLock.GetPtr());
   if (_lbFaultsHistogram.empty()) {
      return;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "Faults encountered during load-balancing");
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1%2", "Type", "Count");
   for (const auto& entry : _lbFaultsHistogram) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "%1%2", entry.first, entry.second._value.load());
   }
}

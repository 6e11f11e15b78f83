// Host power management, the power-on side: the minimum and reserved
// powered-on capacity checks that every step runs before a host may go to
// standby, waking hosts for the minimum and for spare VMs, the mapping of
// hosts entering and leaving standby, and the demand-driven search for
// standby hosts worth waking, each tried on a clone.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/base/qorLog.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

using Brakvel::Ref;

namespace {

// An empty list gives false, so a host or VM that no pending recommendation names counts as
// unmatched.
bool AnyMatch(const QorRecList& recs, QorActionIdType kind, QorId id)
{
   return std::any_of(recs.begin(), recs.end(),
                      [kind, id](const Ref<QorRecommendation>& rec) { return rec->MatchId(kind, id); });
}

// Hosts put into other states for the length of a capacity check: the
// active capacity follows as a state change would change it, and both come
// back exactly as they were. The goodness metrics are left alone: the
// checks do not read them, and re-initialising them twice would not give
// back the values the moves so far left in them.
class TemporaryHostStates {
public:
   explicit TemporaryHostStates(QorRebalanceAlgorithm& algo) : _algo(algo)
   {
      // The whole active capacity is copied at construction and written back at destruction, so a
      // lasting state or capacity change made while one of these objects is alive would lose its
      // effect on the capacity. Such changes have to wait until the object is gone.
      std::copy(std::begin(algo._activeCap), std::end(algo._activeCap), std::begin(_savedActiveCap));
   }
   // A copy would restore the same states and capacity a second time, possibly after they had
   // moved on, so copying is ruled out.
   TemporaryHostStates(const TemporaryHostStates&) = delete;
   TemporaryHostStates& operator=(const TemporaryHostStates&) = delete;
   ~TemporaryHostStates()
   {
      // Undoing in reverse order matters when one host was set twice: a standby host set to OK and
      // then to another state has saved STANDBY first and OK second, and going backwards ends on
      // STANDBY.
      for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
         it->first->_state = it->second;
      }
      std::copy(std::begin(_savedActiveCap), std::end(_savedActiveCap), std::begin(_algo._activeCap));
   }

   // May be called several times on one object; the changes add up, which is how a check can see a
   // whole group of hosts up at once.
   void Set(QorResourceProvider* provider, ZynQorHostState state)
   {
      // A host id that was not found arrives here as null and changes nothing, so the check that
      // follows simply judges the present states.
      if (provider == nullptr) {
         return;
      }
      _saved.emplace_back(provider, provider->_state);
      // Capacity moves only when the host crosses between up and not up: standby to OK adds it, OK
      // to OK leaves it alone. The test compares with the old state, so it has to come before the
      // new state is written.
      if (QorIsHostUp(provider->_state) && !QorIsHostUp(state)) {
         _algo.RemoveResourceProviderCapacity(provider, _algo._activeCap);
      } else if (!QorIsHostUp(provider->_state) && QorIsHostUp(state)) {
         _algo.AddResourceProviderCapacity(provider, _algo._activeCap);
      }
      provider->_state = state;
   }

private:
   QorRebalanceAlgorithm& _algo;
   int _savedActiveCap[QOR_RESOURCE_NUM];
   // Plain pointers that keep nothing alive: the providers must outlive this object.
   std::vector<std::pair<QorResourceProvider*, ZynQorHostState>> _saved;
};

} // namespace

// ------------------------------------------------------------ capacity checks

void QorRebalanceAlgorithm::GetNeededPoweredOnCapacity(const int minimum[QOR_RESOURCE_HOST_NUM],
                                                       int needed[QOR_RESOURCE_NUM]) const
{
   // Resources that are not host resources, or not in _rscVec, keep this zero and so count as
   // satisfied.
   std::fill(needed, needed + QOR_RESOURCE_NUM, 0);
   for (const QorResource r : _rscVec) {
      if (r < QOR_RESOURCE_HOST_NUM) {
         // The shortfall per resource, never negative: a minimum of 5000 against 3200 active needs
         // 1800, against 6000 it needs 0. The subtraction is done in 64 bits and then saturated,
         // so extreme values cannot wrap around into a false surplus.
         needed[r] = std::max(0, QorSaturate<int>(static_cast<int64_t>(minimum[r]) - _activeCap[r]));
      }
   }
}

void QorRebalanceAlgorithm::GetNeededPoweredOnCapacityForMin(int needed[QOR_RESOURCE_NUM]) const
{
   int minimum[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // Under another kind of module, or none, the minimum stays at zero, so no capacity is asked
   // for.
   const auto* module = dynamic_cast<const QorRebalanceModule*>(_module);
   if (module != nullptr) {
      module->GetMinPoweredOnCapacity(minimum);
   }
   GetNeededPoweredOnCapacity(minimum, needed);
}

bool QorRebalanceAlgorithm::CheckMinPoweredOnCapacity() const
{
   int needed[QOR_RESOURCE_NUM];
   GetNeededPoweredOnCapacityForMin(needed);
   return needed[QOR_RESOURCE_CPU] == 0 && needed[QOR_RESOURCE_MEM] == 0;
}

bool QorRebalanceAlgorithm::CheckRsvdPoweredOnCapacity(const int reserved[QOR_RESOURCE_NUM]) const
{
   int needed[QOR_RESOURCE_NUM];
   GetNeededPoweredOnCapacity(reserved, needed);
   return needed[QOR_RESOURCE_CPU] == 0 && needed[QOR_RESOURCE_MEM] == 0;
}

// Answers what the minimum check would say if the host were in the given state. It is not const
// because the host and the active capacity really change for a moment; the result is worked out
// before the destructor puts both back.
bool QorRebalanceAlgorithm::CheckMinPoweredOnCapacityHostState(QorId hostId, ZynQorHostState state)
{
   TemporaryHostStates states(*this);
   states.Set(FindResourceProvider(hostId), state);
   return CheckMinPoweredOnCapacity();
}

// Checks that the reservations now held on the hosts that are up would still fit once this host is
// in the given state. For a host going down, its own reservations stay in the sum, because its VMs
// have to run elsewhere. If hosts A and B reserve 4000 and 3000, and 500 of A's belongs to agent
// VMs, then B alone must offer 6500, not 7000.
bool QorRebalanceAlgorithm::CheckRsvdPoweredOnCapacityHostState(QorId hostId, ZynQorHostState state)
{
   // Summed in 64 bits, since many hosts together can exceed an int; the totals are saturated
   // before they are compared.
   int64_t reserved[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      if (QorIsHostUp(provider->_state)) {
         for (const QorResource r : _rscVec) {
            reserved[r] += provider->_minUsed[r];
         }
      }
   }
   QorResourceProvider* host = FindResourceProvider(hostId);
   // A host that is not up added nothing to the sum above, so nothing may be taken off for it
   // either.
   if (host != nullptr && QorIsHostUp(host->_state)) {
      // Agent VMs stop with their host: their reservations go with it.
      for (const auto& entry : host->_vms) {
         const QorRebalVm* vm = entry.second.GetPtr();
         if (vm->IsAgentVm()) {
            for (const QorResource r : _rscVec) {
               reserved[r] -= vm->GetNeededMin(r, host);
            }
         }
      }
   }
   int reservedInt[QOR_RESOURCE_NUM];
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      reservedInt[r] = QorSaturate<int>(reserved[r]);
   }
   // The sum has to be complete before this point: with the host already marked down, the loop
   // over the hosts that are up would have skipped its reservations and the check would pass too
   // easily.
   TemporaryHostStates states(*this);
   states.Set(host, state);
   return CheckRsvdPoweredOnCapacity(reservedInt);
}

// An upper bound: all standby hosts that may be woken are taken as up together. With no such host
// the answer is false even if the minimum is met already, so ask CheckMinPoweredOnCapacity first,
// as PowerOnForSpareOrMin does.
bool QorRebalanceAlgorithm::PossibleToReachMinPoweredOnCapacity()
{
   QorHostSet standbyHosts;
   QorStandbyHostList candidates;
   if (!GetJovStandbyHosts(standbyHosts, candidates)) {
      return false;
   }
   // Declared after the candidate list and so destroyed before it: the list still holds the hosts
   // while their states are put back.
   TemporaryHostStates states(*this);
   for (const auto& host : candidates) {
      states.Set(host.GetPtr(), QOR_HOST_OK);
   }
   return CheckMinPoweredOnCapacity();
}

// ------------------------------------------------------------ waking for the minimum

bool QorRebalanceAlgorithm::PowerOnForMinCapacity(QorReasonCode reason, bool pack, bool& added)
{
   // Wakes one host per round until the minimum is met or the candidates run out. The minimum is
   // tested after a pick, not before the first one, so a call with the minimum already met would
   // still wake a host.
   QorHostSet standbyHosts;
   QorStandbyHostList candidates;
   if (!GetJovStandbyHosts(standbyHosts, candidates)) {
      added = false;
      AddMinPoweredOnCapFaults(reason);
      return false;
   }
   // Hosts whose power-on joined the first recommendation keep their standby
   // state, but they count toward the minimum: every check (and the faults
   // when it is still not met) sees them up.
   QorStandbyHostList packed;
   const auto withPackedUp = [this, &packed](QorRebalHost* extra, const auto& check) {
      TemporaryHostStates states(*this);
      for (const auto& host : packed) {
         states.Set(host.GetPtr(), QOR_HOST_OK);
      }
      // The extra host is the one being considered in this round; null means that just the packed
      // hosts are added.
      states.Set(extra, QOR_HOST_OK);
      return check();
   };
   const auto minimumMet = [this]() { return CheckMinPoweredOnCapacity(); };
   Ref<QorRecommendation> packInto;
   bool sorted = false;
   QorResource sortedBy = QOR_RESOURCE_CPU;
   while (!candidates.empty()) {
      int needed[QOR_RESOURCE_NUM];
      withPackedUp(nullptr, [this, &needed]() {
         GetNeededPoweredOnCapacityForMin(needed);
         return true;
      });
      // The resource with the larger shortfall decides the order, and a tie goes to CPU: needing
      // 3000 CPU and 8000 memory sorts by memory. Since the shortfall shrinks with each woken
      // host, the choice is made anew each round and the list is sorted again only when it
      // changes.
      const QorResource rsc = needed[QOR_RESOURCE_CPU] < needed[QOR_RESOURCE_MEM] ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU;
      if (!sorted || rsc != sortedBy) {
         SortHostsPowerOn(rsc, candidates);
         sorted = true;
         sortedBy = rsc;
      }
      // The largest host first; but when it alone meets the minimum, the
      // first (smallest) host of its automation level that also does.
      size_t chosen = candidates.size() - 1;
      // With hosts of one automation level offering 10, 20 and 40 and a shortfall of 15, the 40 is
      // enough alone, so the scan from the small end settles on the 20. With a shortfall of 50 the
      // 40 is taken and the next round covers the rest.
      if (withPackedUp(candidates[chosen].GetPtr(), minimumMet)) {
         const QorAutomationLevel level = candidates[chosen]->GetPowerAutoLevel();
         for (size_t i = 0; i < chosen; ++i) {
            if (candidates[i]->GetPowerAutoLevel() == level && withPackedUp(candidates[i].GetPtr(), minimumMet)) {
               chosen = i;
               break;
            }
         }
      }
      const Ref<QorRebalHost> host = candidates[chosen];
      const QorId hostId = host->GetId();
      // With packing, later hosts become further actions of the first recommendation, so they are
      // applied together with it. Each also goes into the packed list, because no state change is
      // made for it here and the next check would otherwise miss its capacity.
      if (packInto && pack) {
         const QorAutomationLevel level = host->GetPowerAutoLevel();
         const bool isAuto = level == QOR_PARTIALLY_AUTOMATIC || level == QOR_FULLY_AUTOMATIC;
         packInto->AddAction(Brakvel::MakeRef<QorActionPower>(hostId, true, isAuto));
         packed.push_back(host);
      } else {
         // Runs outside withPackedUp on purpose: the temporary states have been undone by now, so
         // the capacity they restore cannot overwrite the effect of this lasting change.
         Ref<QorRecommendation> rec = ChangeHostStatePowerRec(hostId, QOR_HOST_EXIT_STANDBY, true, 5);
         if (!packInto) {
            packInto = rec;
         }
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "Power prop: stars %1, host-rec, powerOnHost %2", 5, host->GetName());
      // Each round removes one candidate, which guarantees that the loop ends. The erase keeps the
      // order of the rest, so the sort stays valid.
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(chosen));
      if (withPackedUp(nullptr, minimumMet)) {
         break;
      }
   }
   // Set even when the minimum is still not met: it tells the caller that power-ons were proposed,
   // while the return value tells whether they suffice.
   added = true;
   return withPackedUp(nullptr, [this, reason]() {
      if (CheckMinPoweredOnCapacity()) {
         return true;
      }
      AddMinPoweredOnCapFaults(reason);
      return false;
   });
}

// Spares come first, since admitting them may already change what is needed for the minimum. When
// the minimum is met or can be reached, the return value speaks only of the spares; when it is out
// of reach, a fault is recorded and the answer is false even if they were admitted.
bool QorRebalanceAlgorithm::PowerOnForSpareOrMin(bool requireSpareAdmission, QorReasonCode reason)
{
   const bool sparesAdmitted = FixHostAdmissionViosSpares();
   if (!sparesAdmitted && requireSpareAdmission) {
      return false;
   }
   if (CheckMinPoweredOnCapacity()) {
      return sparesAdmitted;
   }
   if (PossibleToReachMinPoweredOnCapacity()) {
      bool added = false;
      PowerOnForMinCapacity(reason, false, added);
      return sparesAdmitted;
   }
   if (requireSpareAdmission) {
      AddInsufficientFailoverResourcesFault(reason, QOR_INVALID_ID);
   } else {
      AddMinPoweredOnCapFaults(reason);
   }
   return false;
}

void QorRebalanceAlgorithm::PowerOnHostsForSpareVms()
{
   // Ids are gathered first and acted on afterwards, so no host changes state while the VMs are
   // being walked. Two spares on one standby host lead to a single power-on.
   std::vector<QorId> hosts;
   for (const auto& entry : _rebalVms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      if (!vm->IsSpare()) {
         continue;
      }
      const QorId hostId = vm->GetHostId();
      const QorResourceProvider* host = FindResourceProvider(hostId);
      if (host != nullptr && host->_state == QOR_HOST_STANDBY &&
          std::find(hosts.begin(), hosts.end(), hostId) == hosts.end()) {
         hosts.push_back(hostId);
      }
   }
   for (const QorId hostId : hosts) {
      ChangeHostStatePowerRec(hostId, QOR_HOST_EXIT_STANDBY, true, 5);
   }
}

// ------------------------------------------------------------ standby hosts

bool QorRebalanceAlgorithm::GetJovStandbyHosts(QorHostSet& standbyHosts, QorStandbyHostList& standbyList) const
{
   // The set receives all standby hosts, the list just those whose power automation is not
   // disabled. The result speaks of the list, so it can be false while the set has entries.
   // Neither output is cleared first.
   for (const auto& entry : _resourceProviders) {
      QorResourceProvider* provider = entry.second.GetPtr();
      if (provider->_state != QOR_HOST_STANDBY) {
         continue;
      }
      standbyHosts.AddHostId(entry.first);
      auto* host = dynamic_cast<QorRebalHost*>(provider);
      if (host != nullptr && host->GetPowerAutoLevel() != QOR_DISABLED) {
         standbyList.push_back(Ref<QorRebalHost>(host));
      }
   }
   return !standbyList.empty();
}

// Leaves the hosts roughly ascending with emptied slots in front, which is why the callers take
// their next pick from the end.
void QorRebalanceAlgorithm::SortHostsPowerOn(QorResource rsc, QorStandbyHostList& hosts) const
{
   // A heap sort: the comparator tolerates small differences and treats an
   // emptied slot as smaller than anything, so it is no strict ordering; the
   // heap algorithms stay within the range whatever it answers.
   const QorResLessThan less(rsc, true, true, Options().GetIntOption(QOR_OPT_RAW_CAP_DIFF_PERCENT));
   std::make_heap(hosts.begin(), hosts.end(), less);
   std::sort_heap(hosts.begin(), hosts.end(), less);
}

// Inverts the VMs' lists of compatible hosts. A standby host that no VM can run on gets no entry,
// and readers must take a missing entry as an empty set.
void QorRebalanceAlgorithm::GetStandbyHostCompatVms(const QorHostSet& standbyHosts,
                                                    QorHostCompatVmsMap& compatVms) const
{
   for (const auto& entry : _rebalVms) {
      for (const QorId hostId : entry.second->GetCompatibleHosts()) {
         if (standbyHosts.HasHostId(hostId)) {
            compatVms[hostId].insert(entry.first);
         }
      }
   }
}

// Spares the costly trials of hosts that cannot do better than the one at the index. Just the
// slots below it are looked at, and dropped ones are set to null rather than erased, so the
// caller's indexes stay valid.
void QorRebalanceAlgorithm::EliminateSimilarStandbyHosts(bool includeSmaller, QorStandbyHostList& hosts,
                                                         size_t index, const QorHostCompatVmsMap& compatVms) const
{
   if (index >= hosts.size() || hosts[index].IsNull()) {
      return;
   }
   const Ref<QorRebalHost> host = hosts[index];
   // vmsOf returns a reference, so the empty set has to outlive the call.
   static const std::set<QorId> kNone;
   const auto vmsOf = [&compatVms](QorId id) -> const std::set<QorId>& {
      const auto it = compatVms.find(id);
      return it != compatVms.end() ? it->second : kNone;
   };
   const std::set<QorId>& hostVms = vmsOf(host->GetId());
   const QorResLessThan less(QOR_RESOURCE_CPU, false, true, Options().GetIntOption(QOR_OPT_RAW_CAP_DIFF_PERCENT));
   for (size_t j = index; j-- > 0;) {
      if (hosts[j].IsNull()) {
         continue;
      }
      const std::set<QorId>& otherVms = vmsOf(hosts[j]->GetId());
      // If the tried host can run VMs 1, 2 and 3, a host limited to 1 and 2 may be dropped, while
      // one that can run 1 and 4 stays whatever its size. A host without compatible VMs always
      // passes this test.
      if (!std::includes(hostVms.begin(), hostVms.end(), otherVms.begin(), otherVms.end())) {
         continue;
      }
      // A host that could run no VM the tried host could not, and is no
      // larger (or, without smaller ones, just as large), would fare no
      // better.
      const bool notLarger = !less(host, hosts[j]);
      const bool similar = includeSmaller ? notLarger : notLarger && !less(hosts[j], host);
      if (similar) {
         hosts[j] = nullptr;
      }
   }
}

// ------------------------------------------------------------ power-on trials

bool QorRebalanceAlgorithm::TryHostOn(QorId hostId, const QorHostSet& exitHosts,
                                      Ref<QorRebalanceAlgorithm>& clone) const
{
   // The trial host goes straight to OK in the clone, so the new placement can treat it as
   // running; this object stays as it was.
   clone = Clone();
   clone->ChangeHostStatePowerRec(hostId, QOR_HOST_OK, true, 5);
   clone->GetNewPlacement(false, true, false);
   const auto receivedVms = [&clone](QorId id) {
      const QorResourceProvider* host = clone->FindResourceProvider(id);
      return host != nullptr && std::any_of(host->_vms.begin(), host->_vms.end(),
                                            [](const auto& entry) { return !entry.second->IsSpare(); });
   };
   // Spares do not count as received VMs. The hosts woken earlier are tested again because the new
   // host may have drawn away the VMs that justified them.
   bool useful = receivedVms(hostId);
   for (const QorId id : exitHosts) {
      useful = useful && receivedVms(id);
   }
   if (!useful) {
      clone = nullptr;
   }
   return useful;
}

// Meant to be called on a clone in which the host is already on: it simulates turning the host off
// again. The comparison must give -1, the reverse of the 1 that GetHostOnUseful asks of the
// wake-up, so a host that could go off again without losing the gain is refused. If no such
// simulation is possible, the benefit stands.
bool QorRebalanceAlgorithm::HostOnBenefitStable(QorId hostId, const float highScore[QOR_RESOURCE_NUM]) const
{
   Ref<QorRebalanceAlgorithm> offClone;
   float lowAfter[QOR_RESOURCE_NUM];
   float highAfter[QOR_RESOURCE_NUM];
   bool considerOn = false;
   bool considerOff = false;
   if (!GetHostOffUtil(hostId, false, offClone, lowAfter, highAfter, considerOn, considerOff)) {
      return true;
   }
   return CompareHostScore(true, highScore, highAfter) == -1;
}

// The clone and the scores are meaningful only when this returns true: on failure the clone is
// null and the scores may be unset or belong to the rejected trial.
bool QorRebalanceAlgorithm::GetHostOnUseful(QorId hostId, const QorHostSet& exitHosts,
                                            const float prevHigh[QOR_RESOURCE_NUM], Ref<QorRebalanceAlgorithm>& clone,
                                            float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                                            bool& considerPowerOn, bool& considerPowerOff) const
{
   if (!TryHostOn(hostId, exitHosts, clone)) {
      return false;
   }
   clone->GetFullDemandCapacityStatus(highScore, lowScore, considerPowerOn, considerPowerOff);
   bool useful = CompareHostScore(true, prevHigh, highScore) == 1 && clone->HostOnBenefitStable(hostId, highScore);
   // Hosts accepted earlier must keep their benefit too; once one test fails, the remaining
   // simulations are skipped.
   for (const QorId id : exitHosts) {
      useful = useful && clone->HostOnBenefitStable(id, highScore);
   }
   if (!useful) {
      clone = nullptr;
   }
   return useful;
}

size_t QorRebalanceAlgorithm::TryAltHostOn(QorStandbyHostList& hosts, size_t candidate, const QorHostSet& exitHosts,
                                           const float prevHigh[QOR_RESOURCE_NUM],
                                           const float prevLow[QOR_RESOURCE_NUM], Ref<QorRebalanceAlgorithm>& clone,
                                           float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                                           bool& considerPowerOn, bool& considerPowerOff) const
{
   if (candidate >= hosts.size() || hosts[candidate].IsNull() || hosts.size() < 2) {
      return candidate;
   }
   const QorAutomationLevel level = hosts[candidate]->GetPowerAutoLevel();
   size_t chosen = candidate;
   // Starts at the last slot but one, as the caller has cut the list so that the candidate is
   // last, and goes down toward smaller hosts.
   for (size_t j = hosts.size() - 1; j-- > 0;) {
      if (j == candidate || hosts[j].IsNull() || hosts[j]->GetPowerAutoLevel() != level) {
         continue;
      }
      Ref<QorRebalanceAlgorithm> altClone;
      float altHigh[QOR_RESOURCE_NUM];
      float altLow[QOR_RESOURCE_NUM];
      bool altOn = false;
      bool altOff = false;
      // An alternative must leave no further need to wake hosts, and may suggest powering off only
      // if the low score does not get worse.
      if (!GetHostOnUseful(hosts[j]->GetId(), exitHosts, prevHigh, altClone, altHigh, altLow, altOn, altOff) ||
          altOn || (altOff && CompareHostScore(false, prevLow, altLow) == -1)) {
         continue;
      }
      chosen = j;
      clone = altClone;
      std::copy(altHigh, altHigh + QOR_RESOURCE_NUM, highScore);
      std::copy(altLow, altLow + QOR_RESOURCE_NUM, lowScore);
      considerPowerOn = altOn;
      considerPowerOff = altOff;
      // An alternative without any power-off wish ends the search. Otherwise it goes on and a
      // later acceptable host replaces this one: with slot 2 acceptable but wishing a power-off
      // and slot 1 free of that wish, slot 1 wins and slot 0 is not tried. If none fits, the
      // candidate's own clone and scores remain.
      if (!altOff) {
         break;
      }
   }
   return chosen;
}

bool QorRebalanceAlgorithm::GetPowerOnProposals(float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                                                const QorHostSet& mappedExitHosts, bool recordMigrations,
                                                QorRebalanceAlgorithm* reference, bool& considerPowerOff)
{
   const int rate = _config->_hostPowerActionRate;
   // An unmet minimum rates the full 5 stars; otherwise the rating comes from GetPowerStarRating.
   // With a rate of 3, a rating of 2 ends the search before any clone is made.
   int stars = CheckMinPoweredOnCapacity() ? GetPowerStarRating(true) : 5;
   if (stars < rate) {
      return false;
   }
   // Hosts already on their way out of standby join the trials as if accepted earlier, so a new
   // host must not take away their use.
   QorHostSet exitHosts = mappedExitHosts;
   QorHostSet standbyHosts;
   QorStandbyHostList candidates;
   if (!GetJovStandbyHosts(standbyHosts, candidates)) {
      return false;
   }
   QorHostCompatVmsMap compatVms;
   GetStandbyHostCompatVms(standbyHosts, compatVms);
   const auto dominant = [](const float score[QOR_RESOURCE_NUM]) {
      return score[QOR_RESOURCE_MEM] > score[QOR_RESOURCE_CPU] ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU;
   };
   QorResource rsc = dominant(highScore);
   SortHostsPowerOn(rsc, candidates);

   // Trials run on clones; an accepted one becomes the current algorithm.
   // This object is not touched until the end, so the list's hosts (this
   // object's) stay what they were.
   const QorRebalanceAlgorithm* current = this;
   Ref<QorRebalanceAlgorithm> currentHold;
   float curHigh[QOR_RESOURCE_NUM];
   float curLow[QOR_RESOURCE_NUM];
   std::copy(highScore, highScore + QOR_RESOURCE_NUM, curHigh);
   std::copy(lowScore, lowScore + QOR_RESOURCE_NUM, curLow);
   std::map<QorId, int> poweredOn; // host id: its stars

   size_t index = candidates.size();
   while (index > 0) {
      --index;
      if (candidates[index].IsNull()) {
         continue;
      }
      Ref<QorRebalanceAlgorithm> trial;
      float trialHigh[QOR_RESOURCE_NUM];
      float trialLow[QOR_RESOURCE_NUM];
      bool trialOn = false;
      bool trialOff = false;
      if (!current->GetHostOnUseful(candidates[index]->GetId(), exitHosts, curHigh, trial, trialHigh, trialLow,
                                    trialOn, trialOff)) {
         // If this host does not help, no host below it that is no larger and runs no additional
         // VMs will, so those are dropped untried.
         EliminateSimilarStandbyHosts(true, candidates, index, compatVms);
         continue;
      }
      size_t chosen = index;
      if (!trialOn && trialOff && CompareHostScore(false, curLow, trialLow) == -1 && index != 0) {
         // Waking this host would leave others under-used: a smaller host of
         // the same automation level may do instead.
         candidates.resize(index + 1);
         EliminateSimilarStandbyHosts(false, candidates, index, compatVms);
         chosen = current->TryAltHostOn(candidates, index, exitHosts, curHigh, curLow, trial, trialHigh, trialLow,
                                        trialOn, trialOff);
      }
      const QorId hostId = candidates[chosen]->GetId();
      QOR_LOG(qorLogVar, QorLevel::verbose, "Power prop: stars %1, host-rec, powerOnHost %2", stars,
              candidates[chosen]->GetName());
      exitHosts.AddHostId(hostId);
      poweredOn[hostId] = stars;
      // The reference keeps the accepted clone alive while current points to it. The next trial is
      // cloned from it, so gains build up host by host and are measured against the latest scores.
      currentHold = trial;
      current = trial.GetPtr();
      std::copy(trialHigh, trialHigh + QOR_RESOURCE_NUM, curHigh);
      std::copy(trialLow, trialLow + QOR_RESOURCE_NUM, curLow);
      considerPowerOff = trialOff;
      // Rated on the accepted clone, so the next host gets the stars that fit the situation after
      // this one is up.
      stars = current->CheckMinPoweredOnCapacity() ? current->GetPowerStarRating(true) : 5;
      if (!trialOn || stars < rate) {
         break;
      }
      // The woken host is never tried again.
      candidates[chosen] = nullptr;
      const QorResource now = dominant(curHigh);
      // When the scarcer resource changes, the old order no longer fits: the slots below the
      // chosen one are sorted again and the scan restarts from their end.
      if (chosen != 0 && now != rsc) {
         candidates.resize(chosen);
         rsc = now;
         SortHostsPowerOn(rsc, candidates);
         index = candidates.size();
      }
   }

   if (!recordMigrations) {
      // Only the power-ons stay; the trials' migrations are dropped.
      exitHosts = QorHostSet();
      for (const auto& entry : poweredOn) {
         exitHosts.AddHostId(entry.first);
      }
   }
   if (!poweredOn.empty()) {
      std::copy(curHigh, curHigh + QOR_RESOURCE_NUM, highScore);
      std::copy(curLow, curLow + QOR_RESOURCE_NUM, lowScore);
      // With migrations recorded, the last accepted clone replaces this object, placements
      // included. Without them, the caller's reference does, if there is one.
      const QorRebalanceAlgorithm* adopt = recordMigrations ? current : reference;
      if (adopt != nullptr && adopt != this) {
         *this = *adopt;
      }
   }
   for (const QorId hostId : exitHosts) {
      // The accepted clones hold these hosts as OK and already carry their power-on
      // recommendations, so here only the state goes back to leaving standby. In the other case
      // the recommendations were dropped with the clones and have to be made again.
      if (recordMigrations) {
         ChangeHostState(hostId, QOR_HOST_EXIT_STANDBY);
      } else {
         const auto it = poweredOn.find(hostId);
         ChangeHostStatePowerRec(hostId, QOR_HOST_EXIT_STANDBY, true, it != poweredOn.end() ? it->second : 5);
      }
   }
   return !poweredOn.empty();
}

// ------------------------------------------------------------ state mapping

void QorRebalanceAlgorithm::MapEnterStandbyToStandby(QorHostSet* hosts)
{
   std::vector<QorId> toStandby;
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      // A host that still has VMs to wait for stays in the entering state.
      if (provider->_state == QOR_HOST_ENTER_STANDBY && !HostContainsRealNonmigratingVms(provider)) {
         toStandby.push_back(entry.first);
      }
   }
   for (const QorId hostId : toStandby) {
      ChangeHostState(hostId, QOR_HOST_STANDBY);
      if (hosts != nullptr) {
         hosts->AddHostId(hostId);
      }
   }
}

void QorRebalanceAlgorithm::MapExitStandbyToOk(QorHostSet& hosts)
{
   std::vector<QorId> toOk;
   for (const auto& entry : _resourceProviders) {
      if (entry.second->_state == QOR_HOST_EXIT_STANDBY) {
         toOk.push_back(entry.first);
      }
   }
   for (const QorId hostId : toOk) {
      // The set lets the caller know which hosts were mapped; GetPowerOnProposals takes such a set
      // and can turn them back to leaving standby.
      hosts.AddHostId(hostId);
      ChangeHostState(hostId, QOR_HOST_OK);
   }
}

bool QorRebalanceAlgorithm::HostContainsRealNonmigratingVms(const QorResourceProvider* host) const
{
   if (host == nullptr) {
      return false;
   }
   const QorRecList& pending = GetPendingRecs();
   const QorId hostId = host->GetId();
   // A pending VM action toward the host means a VM is about to arrive, so the host counts as
   // occupied. The exception is a host whose own power-on is pending as well.
   if (PendingVmActionTowardHost(pending, hostId) && !AnyMatch(pending, QOR_ACTION_POWERON_HOST_ID, hostId)) {
      return true;
   }
   for (const auto& entry : host->_vms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      if (vm->IsPoweringOn()) {
         return true;
      }
      // A powered-on VM holds the host unless a pending recommendation matches it. VMs that are
      // neither powered on nor powering on do not count.
      if (vm->_state == QOR_VM_POWERED_ON &&
          (pending.empty() || !AnyMatch(pending, QOR_ACTION_ZABRIX_VM_ID, vm->GetId()))) {
         return true;
      }
   }
   return false;
}

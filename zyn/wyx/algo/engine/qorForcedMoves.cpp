// Forced moves: putting one consumer (a VM, its affinity group or a set of
// affinity groups) onto some host because a rule, an evacuation or a limit
// demands it. GetMandatoryMove turns the move, with every move made to
// prepare it, into one recommendation; ForceVmOntoHost finds the
// destination (the best host that takes the consumer as things stand, a host
// leaving or in standby, or a host emptied of what stands in the way);
// ForceVmOntoHostVio empties a host on a clone of the algorithm object and
// adopts the clone when that worked.
//
// Adopting a clone replaces every working VM, group and host of this object:
// the code below holds ids (or counted references to keep a consumer alive)
// and looks VMs, providers and bookmarks up again after each call that may
// adopt.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/qorOptions.h"

#include "kox/faults.h"

#include <algorithm>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

constexpr float kForcedGoodness = -2147483648.0f;

Ref<QorRecommendation> FindRecById(const QorIndexedRecList& list, QorId id)
{
   const auto it = list.FindById(id);
   return it != list.end() ? *it : Ref<QorRecommendation>();
}

// The consumer a VM moves as: its affinity group when it has one.
Ref<QorResourceConsumerInfo> MovingConsumer(QorRebalVm* vm)
{
   if (!vm->_affinGroupInfo.IsNull()) {
      return Ref<QorResourceConsumerInfo>(vm->_affinGroupInfo);
   }
   return Ref<QorResourceConsumerInfo>(vm);
}

// Removes the bookmark with the id from the algorithm's list (the bookmark
// object itself may belong to an object that was replaced by a clone).
void DropBookmark(QorRebalanceAlgorithm& algo, QorId bookmarkId)
{
   Ref<QorRecommendation> bookmark = FindRecById(algo._recList, bookmarkId);
   if (!bookmark.IsNull()) {
      algo.RemoveBookmark(bookmark);
   }
}

// The consumer of `algo` that stands for `consumer` of another algorithm
// object: a fresh set for a set of affinity groups, else the working VM
// with the consumer's id, or its group when the consumer is a group.
Ref<QorResourceConsumerInfo> FindCounterpart(const QorRebalanceAlgorithm& algo,
                                             const QorResourceConsumerInfo& consumer)
{
   if (consumer.GetType() == QOR_CONSUMER_AFFINSET) {
      const auto* set = dynamic_cast<const QorAffinSetInfo*>(&consumer);
      if (set == nullptr) {
         return Ref<QorResourceConsumerInfo>();
      }
      return Ref<QorResourceConsumerInfo>(algo.CloneAffinSetInfo(*set));
   }
   QorRebalVm* vm = algo.FindRebalVm(consumer.GetId());
   if (vm == nullptr) {
      return Ref<QorResourceConsumerInfo>();
   }
   if (consumer.GetType() == QOR_CONSUMER_AFFINGROUP && !vm->_affinGroupInfo.IsNull()) {
      return Ref<QorResourceConsumerInfo>(vm->_affinGroupInfo);
   }
   return Ref<QorResourceConsumerInfo>(vm);
}

} // namespace

QorId QorRebalanceAlgorithm::GetMandatoryMove(QorReasonCode reason, int stars, QorRebalVm* vm,
                                              const QorHostSet& allowedHosts, int numRecur)
{
   if (vm == nullptr || vm->IsPoweringOn()) {
      return QOR_INVALID_ID;
   }
   const QorId vmId = vm->GetId();
   QorFaults saved;
   if (numRecur == 0) {
      saved = _faults;
   }
   Ref<QorResourceConsumerInfo> consumer = MovingConsumer(vm);
   const QorId bookmarkId = AddBookmark()->GetId();

   QorId host = QOR_INVALID_ID;
   if (numRecur == 0) {
      host = ForceVmOntoHost(reason, consumer.GetPtr(), allowedHosts, false, false, 0);
      if (host == QOR_INVALID_ID) {
         if (!_mayPowerOnHost) {
            DropBookmark(*this, bookmarkId);
            return QOR_INVALID_ID;
         }
         // A failed try leaves this object as it was: the consumer is
         // still ours.
         host = ForceVmOntoHost(reason, consumer.GetPtr(), allowedHosts, false, true, 0);
         if (host == QOR_INVALID_ID) {
            DropBookmark(*this, bookmarkId);
            return QOR_INVALID_ID;
         }
         _faults = saved;
      }
   } else {
      host = ForceVmOntoHost(reason, consumer.GetPtr(), allowedHosts, false, _mayPowerOnHost, numRecur);
      if (host == QOR_INVALID_ID) {
         DropBookmark(*this, bookmarkId);
         return QOR_INVALID_ID;
      }
   }

   // The search may have adopted a clone: every object is looked up again.
   QorRebalVm* moved = FindRebalVm(vmId);
   QorResourceProvider* dest = FindResourceProvider(host);
   Ref<QorRecommendation> bookmark = FindRecById(_recList, bookmarkId);
   if (moved == nullptr || dest == nullptr || bookmark.IsNull()) {
      DropBookmark(*this, bookmarkId);
      return QOR_INVALID_ID;
   }
   consumer = MovingConsumer(moved);
   QorMoveProp move(consumer.GetPtr(), dest, reason, kForcedGoodness, stars, 0.0f);
   if (stars == 5 || FilterWithCostBenefit(move)) {
      if (host != consumer->GetHostId()) {
         move.Print(*this, ReasonCodeToIdentifier(reason), "mand", true);
      }
      AddRecWithPrereq(move, bookmark);
   } else {
      move.Print(*this, ReasonCodeToIdentifier(reason), "mand", false, "Cost-benefit rejects non-mandatory move");
      RemoveBookmark(bookmark);
      return QOR_INVALID_ID;
   }
   RemoveBookmark(bookmark);
   return host;
}

QorId QorRebalanceAlgorithm::ForceVmOntoHost(QorReasonCode reason, QorResourceConsumerInfo* consumer,
                                             const QorHostSet& allowedHosts, bool isInitPlacement,
                                             bool mayPowerOnHost, int numRecur)
{
   if (consumer == nullptr) {
      return QOR_INVALID_ID;
   }
   // Kept alive while a clone may be adopted below.
   const Ref<QorResourceConsumerInfo> hold(consumer);
   QorFaults localFaults;
   auto fail = [this, &localFaults]() {
      _faults.Append(localFaults);
      return QOR_INVALID_ID;
   };

   const std::string name = consumer->GetName();
   const QorId consumerId = consumer->GetId();
   const QorId currentHost = consumer->GetHostId();
   const QorId srcHost = consumer->GetSrcHostId();
   const QorHostSet compatHosts = consumer->GetCompatibleHosts();
   const QorHostSet compatNoHardRules = consumer->GetCompatibleHostsNoHardRules();

   if (allowedHosts.IsEmpty()) {
      localFaults.AddFault(reason, consumerId, QOR_INVALID_ID, MakeRef<Kox::Fault::NoActiveHostInCluster>());
      return fail();
   }
   if (compatHosts.IsEmpty()) {
      Ref<Kox::Fault::KoxFault> fault;
      GenerateNoCompatibleHostFault(compatNoHardRules.IsEmpty(), name, fault);
      localFaults.AddFault(reason, consumerId, srcHost, fault);
      return fail();
   }
   if (consumer->IsInZabrix()) {
      return fail();
   }
   if (consumer->IsFrozen() && !(consumer->IsPinned() && consumer->ToBePoweredOn())) {
      if (!consumer->IsPinned()) {
         return QOR_INVALID_ID;
      }
      AddPinnedMoveFaults(reason, consumer, localFaults);
      return fail();
   }
   {
      Ref<Kox::Fault::KoxFault> fault;
      CheckClusterTotals();
      if (!_wyxClusterData.CheckConstraints(*consumer, fault)) {
         localFaults.AddFault(reason, consumerId, srcHost, fault);
         return fail();
      }
   }

   QorMoveProp move;
   GetForcedVmMove(reason, consumer, allowedHosts, move, localFaults);
   if (move.IsValid()) {
      const QorId hostId = move._dest->GetId();
      const QorRebalVm* first = consumer->FirstVm();
      const bool disabled = first != nullptr && first->GetAutomationMode() == QOR_DISABLED;
      if (disabled || !Options().GetBoolOption(QOR_OPT_FORCE_AFFINE_POWERON) ||
          consumer->AffinitySatisfied(hostId, *this)) {
         return hostId;
      }
   }

   QorId hostId = FindExitStandbyHostForVm(reason, consumer, allowedHosts);
   if (hostId != QOR_INVALID_ID) {
      return hostId;
   }
   if (mayPowerOnHost) {
      hostId = FindStandbyHostForVm(reason, consumer, allowedHosts);
      if (hostId != QOR_INVALID_ID) {
         return hostId;
      }
   }

   if (_recursionEnabled && numRecur < MakeRoomDepth()) {
      const bool pinned = consumer->IsPinned();
      bool tried = false;
      for (const QorId candidate : compatHosts) {
         if (candidate == currentHost || (pinned && candidate != srcHost)) {
            continue;
         }
         tried = true;
         // A success adopts a clone: `consumer` then belongs to the old
         // state and is not touched again.
         if (ForceVmOntoHostVio(candidate, reason, consumer, allowedHosts, isInitPlacement, mayPowerOnHost,
                                numRecur)) {
            return candidate;
         }
      }
      if (!tried) {
         Ref<Kox::Fault::KoxFault> fault;
         GenerateNoCompatibleHostFault(compatNoHardRules.Includes(compatHosts), name, fault);
         localFaults.AddFault(reason, consumerId, currentHost != QOR_INVALID_ID ? currentHost : srcHost, fault);
      }
   }
   return fail();
}

void QorRebalanceAlgorithm::GetForcedVmMove(QorReasonCode reason, QorResourceConsumerInfo* consumer,
                                            const QorHostSet& allowedHosts, QorMoveProp& move, QorFaults& faults)
{
   move = QorMoveProp();
   if (consumer == nullptr || consumer->IsInZabrix() || (consumer->IsPoweringOn() && !consumer->ToBePoweredOn())) {
      return;
   }
   if (consumer->IsFrozen() && !(consumer->IsPinned() && consumer->ToBePoweredOn())) {
      if (consumer->IsPinned()) {
         AddPinnedMoveFaults(reason, consumer, faults);
      }
      return;
   }

   QorFaults hostFaults = faults;
   bool noWorkload = true;
   for (const QorResource r : _rscVec) {
      if (consumer->GetEntitledResource(r) > 0) {
         noWorkload = false;
         break;
      }
   }
   const QorId consumerId = consumer->GetId();
   const QorId currentHost = consumer->GetHostId();
   for (const QorId hostId : allowedHosts) {
      QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider == nullptr || hostId == currentHost) {
         continue;
      }
      SingleFault fault;
      if (!provider->HasCapacityFor(*consumer, fault, _checkRealMin) ||
          !consumer->AffinityPermitsHost(provider, *this, fault)) {
         if (!fault._fault.IsNull()) {
            hostFaults.AddFault(reason, consumerId, hostId, fault);
         }
         continue;
      }
      QorMoveProp prop(consumer, provider, reason, kForcedGoodness, -1, 0.0f);
      if (!VmMoveToHostOk(consumer, reason, provider)) {
         continue;
      }
      ComputeMoveGoodness(prop);
      if (!move.IsValid() || prop._goodness > move._goodness) {
         move = prop;
      }
      prop.Print(*this, "Forced", "vm", move._dest == provider);
      if (noWorkload) {
         break;
      }
   }
   if (!move.IsValid()) {
      faults = hostFaults;
   }
}

bool QorRebalanceAlgorithm::ForceVmOntoHostVio(QorId hostId, QorReasonCode reason, QorResourceConsumerInfo* consumer,
                                               const QorHostSet& allowedHosts, bool isInitPlacement,
                                               bool mayPowerOnHost, int numRecur)
{
   const int maxDepth = MakeRoomDepth();
   if (consumer == nullptr || !allowedHosts.HasHostId(hostId) || !_recursionEnabled || numRecur >= maxDepth) {
      return false;
   }
   // Room is made only on a host every VM of the consumer may run on: the
   // joint-affinity step offers every allowed host.
   if (!consumer->GetCompatibleHosts().HasHostId(hostId)) {
      return false;
   }
   QorResourceProvider* provider = FindResourceProvider(hostId);
   if (provider == nullptr || !QorIsHostUp(provider->_state)) {
      return false;
   }
   {
      const ZynQorHostState state = provider->_state;
      provider->_state = QOR_HOST_OK;
      const bool possible = VmMoveToHostPossible(consumer, reason, provider);
      provider->_state = state;
      if (!possible) {
         return false;
      }
   }

   if (_makeRoomWork != nullptr) {
      // A try nested in a search: counted in it.
      ++_makeRoomWork->tries;
      if (numRecur >= QorMakeRoomWork::kFullLevels) {
         ++_makeRoomWork->deepTries;
      }
      return MakeRoom(hostId, reason, consumer, allowedHosts, isInitPlacement, mayPowerOnHost, numRecur, maxDepth);
   }

   // A search begins: not again from where it failed before.
   if (_makeRoomMemo == nullptr) {
      _makeRoomMemo = std::make_shared<QorMakeRoomMemo>();
   }
   const std::shared_ptr<QorMakeRoomMemo> memo = _makeRoomMemo;
   const std::vector<int64_t> key =
      MakeRoomKey(hostId, reason, *consumer, allowedHosts, isInitPlacement, mayPowerOnHost, numRecur);
   const auto known = memo->failed.find(key);
   if (known != memo->failed.end() && (known->second & ~ActiveSoftConstraints()) == 0) {
      ++_makeRoomSkipped;
      if constexpr (QOR_CHECKING_BUILD) {
         const long tries = _makeRoomTries;
         const long deepTries = _makeRoomDeepTries;
         const long skipped = _makeRoomSkipped;
         _makeRoomMemo = nullptr;
         const bool full =
            ForceVmOntoHostVio(hostId, reason, consumer, allowedHosts, isInitPlacement, mayPowerOnHost, numRecur);
         QorCheckShortcut("make-room memo: a search that failed from this state", false, full);
         _makeRoomMemo = memo;
         _makeRoomTries = tries;
         _makeRoomDeepTries = deepTries;
         _makeRoomSkipped = skipped;
      }
      return false;
   }

   // The search counts the work of every try nested in it; it drops the
   // count when it ends, adopted clone or not (a clone adopted brings the
   // same record and memo).
   const std::shared_ptr<QorMakeRoomWork> work = std::make_shared<QorMakeRoomWork>();
   work->deepLimit = static_cast<long>(_rebalVms.size()) * static_cast<long>(_resourceProviders.size());
   struct EndOfSearch {
      QorRebalanceAlgorithm& algo;
      const QorMakeRoomWork& work;
      ~EndOfSearch()
      {
         algo._makeRoomWork = nullptr;
         algo._makeRoomTries += work.tries;
         algo._makeRoomDeepTries += work.deepTries;
      }
   } endOfSearch{*this, *work};
   _makeRoomWork = work;
   const bool made =
      MakeRoom(hostId, reason, consumer, allowedHosts, isInitPlacement, mayPowerOnHost, numRecur, maxDepth);
   if (!made) {
      memo->failed[key] = work->refused;
   }
   return made;
}

bool QorRebalanceAlgorithm::MakeRoom(QorId hostId, QorReasonCode reason, QorResourceConsumerInfo* consumer,
                                     const QorHostSet& allowedHosts, bool isInitPlacement, bool mayPowerOnHost,
                                     int numRecur, int maxDepth)
{
   Ref<QorRebalanceAlgorithm> clone = Clone();
   if (numRecur == 0) {
      clone->_freezeMinUpdates = true;
   }
   QorResourceProvider* dest = clone->FindResourceProvider(hostId);
   Ref<QorResourceConsumerInfo> counterpart = FindCounterpart(*clone, *consumer);
   if (dest == nullptr || counterpart.IsNull()) {
      return false;
   }
   // Room on the destination is made only by the moves made below, which
   // the consumer's move waits for: what earlier moves take off it (and
   // keep their space there until their copies end) counts as staying.
   std::fill(std::begin(dest->_minLeaving), std::end(dest->_minLeaving), 0);
   if (isInitPlacement) {
      clone->ApplyInitPlace(counterpart.GetPtr(), hostId);
   } else {
      const int rating = reason == hostInDegradation || reason == vmHostSoftAffinity ? 4 : 5;
      QorMoveProp prop(counterpart.GetPtr(), dest, reason, kForcedGoodness, rating, 0.0f);
      const Ref<QorRecommendation> rec = clone->CreateRecommendation(prop);
      clone->ApplyMoveRecommendation(counterpart.GetPtr(), dest, rec.GetPtr());
   }
   clone->Freeze(counterpart.GetPtr(), true);
   clone->_mayPowerOnHost = mayPowerOnHost;

   QorHostSet hosts;
   if (isInitPlacement) {
      GetAllTargetHostIds(hosts);
   } else {
      hosts = allowedHosts;
   }
   const bool lastLevel = numRecur + 1 == maxDepth;
   if (lastLevel) {
      clone->_checkRealMin = true;
   }
   clone->RemoveViolationsFromHost(dest, hosts, numRecur + 1);
   if (lastLevel) {
      clone->_checkRealMin = false;
   }
   if (numRecur == 0) {
      clone->_freezeMinUpdates = false;
   }

   // The clone may have adopted clones of its own.
   dest = clone->FindResourceProvider(hostId);
   const bool affinity = !isInitPlacement || Options().GetBoolOption(QOR_OPT_FORCE_AFFINE_POWERON);
   if (dest == nullptr || !dest->AllRulesSatisfied(affinity)) {
      return false;
   }
   clone->_mayPowerOnHost = _mayPowerOnHost;
   counterpart = FindCounterpart(*clone, *consumer);
   if (counterpart.IsNull()) {
      return false;
   }
   clone->Freeze(counterpart.GetPtr(), false);
   if (!clone->VmMoveToHostOk(counterpart.GetPtr(), reason, dest)) {
      return false;
   }
   clone->UpdateRealMins();
   *this = *clone;
   return true;
}

bool QorRebalanceAlgorithm::RemoveViolationsFromHost(QorResourceProvider* provider, const QorHostSet& allowedHosts,
                                                     int numRecur)
{
   if (provider == nullptr) {
      return false;
   }
   const QorId hostId = provider->GetId();
   GetHostAffinViolMoves(provider, allowedHosts, numRecur);
   provider = FindResourceProvider(hostId);
   if (provider != nullptr) {
      SatisfyAffinityRules(provider, allowedHosts, numRecur);
   }
   provider = FindResourceProvider(hostId);
   return provider != nullptr && GetHostAdmissionMoves(provider, allowedHosts, true, numRecur);
}

std::vector<int64_t> QorRebalanceAlgorithm::MakeRoomKey(QorId hostId, QorReasonCode reason,
                                                        const QorResourceConsumerInfo& consumer,
                                                        const QorHostSet& allowedHosts, bool isInitPlacement,
                                                        bool mayPowerOnHost, int numRecur) const
{
   std::vector<int64_t> key;
   auto add = [&key](int64_t word) { key.push_back(word); };
   // The search's arguments and the object's flags.
   add(static_cast<int64_t>(hostId));
   add(reason);
   add(consumer.GetType());
   add(static_cast<int64_t>(consumer.GetId()));
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      add(static_cast<int64_t>(vm->GetId()));
   }
   add(-1);
   for (const QorId id : allowedHosts) {
      add(static_cast<int64_t>(id));
   }
   add(-1);
   add(isInitPlacement);
   add(mayPowerOnHost);
   add(numRecur);
   add(_mayPowerOnHost);
   add(_checkRealMin);
   add(_freezeMinUpdates);
   add(_recursionEnabled);
   add(Options().GetIntOption(QOR_OPT_MAX_RECURSION_DEPTH));
   SearchSettings(key);
   // The cluster as the steps leave it: where each consumer is, and how.
   for (const auto& entry : _rebalVms) {
      const QorRebalVm& vm = *entry.second;
      add(static_cast<int64_t>(entry.first));
      add(static_cast<int64_t>(vm.GetHostId()));
      add(static_cast<int64_t>(vm.GetSrcHostId()));
      add(vm._state);
      add(vm.IsFrozen());
      add(vm.IsMigrating());
      add(vm._affinGroupInfo.IsNull() ? -1 : static_cast<int64_t>(vm._affinGroupInfo->GetId()));
      add(vm._affinGroupInfo.IsNull() ? 0 : static_cast<int64_t>(vm._affinGroupInfo->GetVmSet().size()));
   }
   for (const auto& entry : _resourceProviders) {
      add(static_cast<int64_t>(entry.first));
      add(entry.second->_state);
      add(static_cast<int64_t>(entry.second->_vms.size()));
   }
   // The recommendations, which the tests of cyclic and conflicting moves
   // read. A bookmark marks a place only: each call makes a new one.
   for (const auto& rec : _recList) {
      if (rec->_reason == bookmarkReason && rec->_action.empty()) {
         add(-2);
         continue;
      }
      add(static_cast<int64_t>(rec->GetId()));
      add(rec->_rating);
      add(rec->_reason);
      add(rec->_state);
      for (const auto& action : rec->_action) {
         add(action->_type);
         if (const auto* migration = dynamic_cast<const QorActionZabrix*>(action.GetPtr())) {
            add(static_cast<int64_t>(migration->GetVmId()));
            add(static_cast<int64_t>(migration->GetSrcId()));
            add(static_cast<int64_t>(migration->GetDstId()));
         }
      }
      add(-1);
      for (const auto& prereq : rec->GetPrerequisites()) {
         add(static_cast<int64_t>(prereq->GetId()));
      }
      add(-1);
   }
   return key;
}

int QorRebalanceAlgorithm::MakeRoomDepth() const
{
   const int depth = Options().GetIntOption(QOR_OPT_MAX_RECURSION_DEPTH);
   QorMakeRoomWork* work = _makeRoomWork.get();
   if (work == nullptr || depth <= QorMakeRoomWork::kFullLevels || work->deepTries < work->deepLimit) {
      return depth;
   }
   if (!work->limitTold) {
      work->limitTold = true;
      QOR_LOG(qorLogVar, QorLevel::info,
              "Make-room search: %1 tries beyond depth %2 made, the limit; it goes on at depth %2", work->deepTries,
              QorMakeRoomWork::kFullLevels);
   }
   return QorMakeRoomWork::kFullLevels;
}

bool QorRebalanceAlgorithm::VmMoveToHostOk(QorResourceConsumerInfo* consumer, QorReasonCode reason,
                                           QorResourceProvider* provider) const
{
   const QorMoveProp prop(consumer, provider, reason, kForcedGoodness, -1, 0.0f);
   return !HasCyclicDependency(prop) && !ConflictsWithPendingActions(prop);
}

bool QorRebalanceAlgorithm::VmMoveToHostPossible(QorResourceConsumerInfo* consumer, QorReasonCode reason,
                                                 QorResourceProvider* provider) const
{
   SingleFault fault;
   return provider->HasBasicCapacityFor(*consumer, fault) &&
          consumer->AffinityPermitsHostHelper(provider, *this, fault) && VmMoveToHostOk(consumer, reason, provider);
}

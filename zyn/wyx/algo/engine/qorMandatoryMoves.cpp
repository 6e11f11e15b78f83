// Mandatory moves: the moves that must happen whatever the balance. Hosts
// going into maintenance or standby are evacuated; VMs that break a network
// reservation, a VM-host rule, an anti-affinity or affinity rule, or sit on
// a host whose reservations exceed its capacity are moved; hosts over their
// fault-tolerance or VM-count limits are relieved. Each step hands the VMs
// concerned, in a fixed order, to the forced-move machinery and records
// what it cannot fix as faults under its reason code.
//
// A forced move may adopt a clone of the algorithm object, which replaces
// every working VM, group and host: the loops here walk ids (the consumer
// sets hold counted references only to keep their order) and look providers
// and VMs up again before each use.

#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/ruxa/qorNetHost.h"

#include "kox/faults.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// The goodness given to the joint-affinity moves built in this file, both the direct ones and
// those that follow a forced move. It is minus two to the 31st, a power of two, so a float holds
// it exactly.
constexpr float kMandatoryGoodness = -2147483648.0f;

// The reason of an admission move, by the resource whose reservations
// overflow most.
const QorReasonCode kAdmissionReason[QOR_RESOURCE_NUM] = {
   reservationCpu, reservationMem, balanceDatastoreIOLoad, datastoreSpaceOutage, shareSetup,
};

// Gives null for a null provider as well as for one of another type, so callers need a single test
// after a lookup by id.
QorRebalHost* AsRebalHost(QorResourceProvider* provider)
{
   return dynamic_cast<QorRebalHost*>(provider);
}

// Copies the keys of the provider map, so a loop over the result survives a move that replaces the
// map's contents. An id in the copy may no longer resolve when its turn comes, which is why
// callers test each lookup for null.
std::vector<QorId> ProviderIds(const QorSnapshot& snapshot)
{
   std::vector<QorId> ids;
   ids.reserve(snapshot._resourceProviders.size());
   for (const auto& entry : snapshot._resourceProviders) {
      ids.push_back(entry.first);
   }
   return ids;
}

std::vector<QorId> VmIds(const QorSnapshot& snapshot)
{
   std::vector<QorId> ids;
   ids.reserve(snapshot._rebalVms.size());
   for (const auto& entry : snapshot._rebalVms) {
      ids.push_back(entry.first);
   }
   return ids;
}

// The consumers' ids in set order.
template <class Set>
std::vector<QorId> IdsInOrder(const Set& set)
{
   std::vector<QorId> ids;
   ids.reserve(set.size());
   for (const auto& consumer : set) {
      ids.push_back(consumer->GetId());
   }
   return ids;
}

// Returns a null reference when the id is no longer in the list. The counted reference keeps the
// recommendation alive even after it is taken out of the list.
Ref<QorRecommendation> FindMandatoryRec(const QorIndexedRecList& list, QorId id)
{
   const auto it = list.FindById(id);
   return it != list.end() ? *it : Ref<QorRecommendation>();
}

// A null module, or one that is not a rebalance module, counts as not requiring the minimum
// capacity.
bool RequireMinCapOnStrictHA(const QorResourceModule* module)
{
   const auto* rebalance = dynamic_cast<const QorRebalanceModule*>(module);
   return rebalance != nullptr && rebalance->_requireMinCapOnStrictHA;
}

} // namespace

// ------------------------------------------------------------- orderings

bool StateAutoComparator::operator()(const QorResourceConsumerInfo* a, const QorResourceConsumerInfo* b) const
{
   // Spares come first, then consumers for which ConsumerAutoMig holds, then the rest. A manual VM
   // 7, an automatic VM 9 and a spare 12 are thus visited as 12, 9, 7. The id breaks ties, so two
   // different consumers never compare equal and a set does not drop one of them.
   const bool spareA = a->IsSpare();
   const bool spareB = b->IsSpare();
   if (spareA != spareB) {
      return spareA;
   }
   const bool autoA = a->ConsumerAutoMig();
   const bool autoB = b->ConsumerAutoMig();
   if (autoA != autoB) {
      return autoA;
   }
   return a->GetId() < b->GetId();
}

QorResourceConsumerInfoLarger::QorResourceConsumerInfoLarger(const QorRebalanceAlgorithm& algo)
   : _rscVec(algo._rscVec)
{
   // The weights are worked out once, from _maxDcRatio as it stands at construction. A comparator
   // kept beyond a change of that ratio goes on ordering by the old weights, so each step builds
   // its own.
   std::fill(std::begin(_weights), std::end(_weights), 0.0f);
   algo.GetWeights(algo._maxDcRatio, _weights);
}

bool QorResourceConsumerInfoLarger::operator()(const QorResourceConsumerInfo* a,
                                               const QorResourceConsumerInfo* b) const
{
   // Compares weighted sums of entitled minimums, larger first, then of entitled resources, then
   // ids. Each product is cut to an integer before it is added: with weights 0.5 and 2.0, minimums
   // 1001 and 300 give 500 + 600 = 1100, while 900 and 400 give 450 + 800 = 1250, so the second
   // consumer sorts first. Comparing integer sums keeps the order free of float rounding.
   int64_t minA = 0;
   int64_t minB = 0;
   int64_t entA = 0;
   int64_t entB = 0;
   for (const QorResource r : _rscVec) {
      minA += static_cast<int>(static_cast<float>(a->GetEntitledMin(r)) * _weights[r]);
      minB += static_cast<int>(static_cast<float>(b->GetEntitledMin(r)) * _weights[r]);
      entA += static_cast<int>(static_cast<float>(a->GetEntitledResource(r)) * _weights[r]);
      entB += static_cast<int>(static_cast<float>(b->GetEntitledResource(r)) * _weights[r]);
   }
   if (minA != minB) {
      return minA > minB;
   }
   if (entA != entB) {
      return entA > entB;
   }
   return a->GetId() < b->GetId();
}

// ------------------------------------------------------------- the steps

bool QorRebalanceAlgorithm::GetMandatoryMoves(bool sparesOnly, bool mapEnterStandby,
                                              const std::set<QorId>& ruleVioVms)
{
   // Runs the steps in a fixed order and collects their failures in result. With sparesOnly the
   // first failing step ends the call with false, so the later steps are not tried; otherwise each
   // step gets its turn whatever happened before it.
   bool result = true;
   if (mapEnterStandby) {
      MapEnterStandbyToStandby(nullptr);
   }
   if (_mayPowerOnHost) {
      PowerOnHostsForSpareVms();
   }
   // Collected after the standby mapping and the power-ons for spares, so the set reflects the
   // host states those calls leave behind. The later steps share this one set.
   QorHostSet allowedHosts;
   GetAllTargetHostIds(allowedHosts);

   // The evacuation returns nothing and reports through this member: GetHostGoingDownMoves sets it
   // to 1 for a VM it could not settle. It has to be cleared first, or a value left by an earlier
   // run would read as a failure.
   _needMandatoryMoves = 0;
   GetEvacuationMovesMinCap(allowedHosts, mapEnterStandby);
   if (_needMandatoryMoves == 1) {
      if (sparesOnly) {
         return false;
      }
      result = false;
   }

   // The option is tested first, so with the correction switched off the step does not run and
   // counts as successful.
   if (Options().GetBoolOption(QOR_OPT_NETWORK_RESERVATION_CORRECTION) && !FixNetworkReservationVios(allowedHosts)) {
      if (sparesOnly) {
         return false;
      }
      result = false;
   }

   if (!FixVmHostVios(ruleVioVms, allowedHosts, 0)) {
      if (sparesOnly) {
         return false;
      }
      result = false;
   }

   // Walks ids because a move made for one host may replace the provider objects of those still to
   // come. A host that no longer resolves is passed over and is not a failure.
   for (const QorId hostId : ProviderIds(*this)) {
      QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider != nullptr && !GetHostAffinViolMoves(provider, allowedHosts, 0)) {
         if (sparesOnly) {
            return false;
         }
         result = false;
      }
   }

   // A null provider asks for the rules of the whole cluster in one pass, not host by host.
   if (!SatisfyAffinityRules(nullptr, allowedHosts, 0)) {
      if (sparesOnly) {
         return false;
      }
      result = false;
   }

   // Stays off through the admission moves and the host-limit step. It is set back to true on both
   // ways out from here, the early return for spares and the normal end; a new return added in
   // between has to do the same.
   _recursionEnabled = false;
   for (const QorId hostId : ProviderIds(*this)) {
      QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider == nullptr) {
         continue;
      }
      // Taken as a copy before the moves, since the provider may be gone by the time the warning
      // is written.
      const std::string name = provider->GetName();
      if (!GetHostAdmissionMoves(provider, allowedHosts, false, 0)) {
         QOR_LOG(qorLogVar, QorLevel::warning, "GetMandatoryMoves: host admission violated: %1", name);
         if (sparesOnly) {
            _recursionEnabled = true;
            return false;
         }
         result = false;
      }
   }

   // Both calls are made before either result is looked at, so a failed fault-tolerance step does
   // not keep the VM-count step from running. The VM-count step comes second and therefore sees
   // the loads left by the fault-tolerance moves.
   if (!sparesOnly) {
      const bool ftFixed = FixConstraintVios(allowedHosts, ftConstraints);
      const bool maxVmsFixed = FixConstraintVios(allowedHosts, maxVmsConstraint);
      if (!ftFixed || !maxVmsFixed) {
         result = false;
      }
   }
   _recursionEnabled = true;
   return result;
}

// ------------------------------------------------------------- evacuation

void QorRebalanceAlgorithm::GetEvacuationMovesMinCap(QorHostSet& allowedHosts, bool mapEnterStandby)
{
   // Evacuates the hosts entering standby first, then those going down. If this leaves the cluster
   // short of its minimum powered-on capacity, it asks for one power-on and ties it to the
   // evacuation recommendations.
   QorHostSet goingDown;
   QorHostSet standbyHosts;
   GetAllHostIds(QOR_HOST_GOING_DOWN, goingDown);
   GetAllHostIds(QOR_HOST_ENTER_STANDBY, standbyHosts);
   if (goingDown.IsEmpty() && standbyHosts.IsEmpty()) {
      return;
   }
   // Both sets copy this one comparator, so their VMs are ordered by the same weights.
   const QorResourceConsumerInfoLarger larger(*this);
   QorConsumersLarger vmsToMoveMaint(larger);
   QorConsumersLarger vmsToMoveStandby(larger);
   GetVmsOnHosts(goingDown, QOR_HOST_GOING_DOWN, vmsToMoveMaint);
   // Agent VMs leave the sets before anything else is decided, so they get neither a move nor a
   // fault, and hosts that hold nothing else end the step early.
   FilterAgentVms(vmsToMoveMaint, hostMaint);
   GetVmsOnHosts(standbyHosts, QOR_HOST_ENTER_STANDBY, vmsToMoveStandby);
   FilterAgentVms(vmsToMoveStandby, enterStandby);
   if (vmsToMoveMaint.empty() && vmsToMoveStandby.empty()) {
      return;
   }
   // With no target host at all, no move is tried. Every collected VM gets a fault, under the
   // reason of the kind of host it sits on.
   if (allowedHosts.IsEmpty()) {
      AddFaultForVms(hostMaint, vmsToMoveMaint, MakeRef<Kox::Fault::NoActiveHostInCluster>());
      AddFaultForVms(enterStandby, vmsToMoveStandby, MakeRef<Kox::Fault::NoActiveHostInCluster>());
      return;
   }

   // This flag and evacuated below become true only when at least one VM was settled while the
   // minimum capacity was missing but within reach. Only then do the evacuations depend on a
   // further power-on.
   bool needsMinCap = false;
   if (!vmsToMoveStandby.empty()) {
      needsMinCap = EvacuateSpecifiedVms(vmsToMoveStandby, enterStandby, allowedHosts);
      // Comes after the standby evacuation and before the maintenance one. The call is given the
      // caller's own host set, so the evacuation below and the later steps of GetMandatoryMoves
      // work with the set as it is after this call.
      if (mapEnterStandby) {
         MapEnterStandbyToStandby(&allowedHosts);
      }
   }
   bool evacuated = false;
   if (!vmsToMoveMaint.empty()) {
      evacuated = EvacuateSpecifiedVms(vmsToMoveMaint, hostMaint, allowedHosts);
   }
   // The capacity is checked again here, because the answer found before the evacuations may no
   // longer hold.
   if (!(evacuated || needsMinCap) || CheckMinPoweredOnCapacity()) {
      return;
   }
   const size_t before = _recList.size();
   bool added = false;
   PowerOnForMinCapacity(hostMaint, true, added);
   // The power-on is picked from the back of the list, which is right only if one was really
   // appended. So both the flag and the growth of the list are required.
   if (!added || _recList.size() <= before) {
      return;
   }
   // The power-on travels with the evacuations that need it.
   const Ref<QorRecommendation> powerRec = _recList.back();
   const bool strict = RequireMinCapOnStrictHA(_module);
   bool carried = false;
   // Stops before the last entry, which is the power-on itself. It was requested under hostMaint,
   // so the reason test alone might not keep it from being joined to itself.
   for (auto it = _recList.begin(); it != std::prev(_recList.end()); ++it) {
      QorRecommendation& rec = **it;
      if (rec._reason != hostMaint && rec._reason != enterStandby) {
         continue;
      }
      if (strict) {
         AddParentActionsForActionType(ZABRIX_ACTION, rec, *powerRec, true);
      } else {
         // The power-on actions go in front of the recommendation's own, so the host comes up
         // before the moves that count on it. ActionsChanged has to follow this direct edit of the
         // action list.
         rec._action.insert(rec._action.begin(), powerRec->_action.begin(), powerRec->_action.end());
         rec.ActionsChanged();
      }
      carried = true;
   }
   // A power-on that no evacuation carries stays a recommendation of its
   // own: the plan counts on the host coming up.
   if (carried) {
      RemoveRecommendation(_recList, std::prev(_recList.end()));
   }
}

bool QorRebalanceAlgorithm::EvacuateSpecifiedVms(const QorConsumersLarger& vmsToMove, QorReasonCode reason,
                                                 const QorHostSet& allowedHosts)
{
   // True means that moves were made which count on a power-on still to come. With the minimum
   // capacity met, the VMs are moved and the answer is false. With the minimum missing but
   // reachable, they are moved and the answer is whether any was settled. Otherwise nothing is
   // moved and the VMs get faults.
   if (vmsToMove.empty()) {
      return false;
   }
   if (CheckMinPoweredOnCapacity()) {
      GetHostGoingDownMoves(vmsToMove, reason, allowedHosts, 0);
      return false;
   }
   if (_mayPowerOnHost && PossibleToReachMinPoweredOnCapacity()) {
      return GetHostGoingDownMoves(vmsToMove, reason, allowedHosts, 0) > 0;
   }
   // Strict mode names the failover shortage directly. In the other mode the fault comes from the
   // generator, and none is recorded when it produces none.
   if (RequireMinCapOnStrictHA(_module)) {
      AddFaultForVms(reason, vmsToMove, MakeRef<Kox::Fault::InsufficientFailoverResourcesFault>());
   } else {
      Ref<Kox::Fault::KoxFault> fault;
      if (GenerateMinPoweredOnCapFault(fault) && !fault.IsNull()) {
         AddFaultForVms(reason, vmsToMove, fault);
      }
   }
   return false;
}

int QorRebalanceAlgorithm::GetHostGoingDownMoves(const QorConsumersLarger& vmsToMove, QorReasonCode reason,
                                                 const QorHostSet& allowedHosts, int numRecur)
{
   // Counts the VMs that no longer need to leave. Of five VMs, one already on a running host,
   // three moved and one without a target give 4, and _needMandatoryMoves becomes 1. A VM that no
   // longer exists sets the flag too and is not counted.
   int settled = 0;
   for (const QorId vmId : IdsInOrder(vmsToMove)) {
      QorRebalVm* vm = FindRebalVm(vmId);
      if (vm == nullptr) {
         _needMandatoryMoves = 1;
         continue;
      }
      const QorResourceProvider* host = FindResourceProvider(vm->GetHostId());
      // The host state is tested first, so a VM that an earlier forced move already took to a
      // running host is not moved a second time. After GetMandatoryMove the vm and host pointers
      // may be stale, and neither is used again in this round.
      if ((host != nullptr && QorIsHostUp(host->_state)) ||
          GetMandatoryMove(reason, 5, vm, allowedHosts, numRecur) != QOR_INVALID_ID) {
         ++settled;
      } else {
         _needMandatoryMoves = 1;
      }
   }
   return settled;
}

bool QorRebalanceAlgorithm::EvacuateHost(QorId hostId, const QorHostSet& allowedHosts)
{
   // True only if every VM except the agents was settled; a host with no such VMs compares 0 with
   // 0 and succeeds. The host must already be in a state that QorIsHostUp rejects, because
   // GetHostGoingDownMoves counts VMs on a running host as settled without moving them.
   const QorResourceProvider* host = FindResourceProvider(hostId);
   if (host == nullptr) {
      return false;
   }
   QorConsumersLarger vms{QorResourceConsumerInfoLarger(*this)};
   SortHostRebalVms(host, vms);
   FilterAgentVms(vms, powerSaving);
   // Emptying one host must not power on another, and the limit on moves is lifted for the
   // attempt. Both members are put back afterwards whatever the outcome, so later steps see the
   // caller's settings.
   const bool mayPowerOnHost = _mayPowerOnHost;
   const bool unlimitedMoves = _unlimitedMoves;
   _mayPowerOnHost = false;
   _unlimitedMoves = true;
   const int settled = GetHostGoingDownMoves(vms, powerSaving, allowedHosts, 0);
   _mayPowerOnHost = mayPowerOnHost;
   _unlimitedMoves = unlimitedMoves;
   return settled == static_cast<int>(vms.size());
}

// Merges the VMs of all the hosts into one set, so the largest VM of the whole group is placed
// first, not the largest of each host in turn. Ids without a provider are skipped.
void QorRebalanceAlgorithm::GetVmsOnHosts(const QorHostSet& hosts, ZynQorHostState, QorConsumersLarger& vmsOnHosts) const
{
   for (const QorId hostId : hosts) {
      const QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider != nullptr) {
         SortHostRebalVms(provider, vmsOnHosts);
      }
   }
}

// Adds to what the set already holds, which lets GetVmsOnHosts call it once per host. The counted
// references keep the VMs alive for the comparator even if the provider is replaced later.
void QorRebalanceAlgorithm::SortHostRebalVms(const QorResourceProvider* provider, QorConsumersLarger& sorted) const
{
   for (const auto& entry : provider->_vms) {
      sorted.insert(Ref<QorResourceConsumerInfo>(entry.second));
   }
}

// The same collection in the other order, spares first. The anti-affinity and admission steps use
// it.
void QorRebalanceAlgorithm::SortHostRebalVms(const QorResourceProvider* provider, QorConsumersByStateAuto& sorted) const
{
   for (const auto& entry : provider->_vms) {
      sorted.insert(Ref<QorResourceConsumerInfo>(entry.second));
   }
}

// Filtering happens before the set's size is taken, so in EvacuateHost an agent VM left behind
// does not count against success. Erasing hands back the next iterator, hence the step forward
// only in the other branch.
void QorRebalanceAlgorithm::FilterAgentVms(QorConsumersLarger& vms, QorReasonCode) const
{
   for (auto it = vms.begin(); it != vms.end();) {
      if ((*it)->IsAgentVm()) {
         it = vms.erase(it);
      } else {
         ++it;
      }
   }
}

// ------------------------------------------------------------- network reservations

bool QorRebalanceAlgorithm::FixNetworkReservationVios(const QorHostSet& hosts)
{
   // Turns false once some VM with a broken reservation finds no target; the remaining VMs and
   // hosts are still tried.
   bool result = true;
   for (const QorId hostId : ProviderIds(*this)) {
      const QorRebalHost* host = AsRebalHost(FindResourceProvider(hostId));
      // The host-wide flag is a quick filter: a host without a network record, or with no
      // violation flagged, is passed over before any of its VMs is looked at.
      if (host == nullptr || host->_wyxConstraintsMgr._netHost.IsNull() ||
          !host->_wyxConstraintsMgr._netHost->_reservationViolated) {
         continue;
      }
      for (const QorId vmId : host->ListVmIds()) {
         // Earlier moves change the host's bookings (and may replace it).
         host = AsRebalHost(FindResourceProvider(hostId));
         if (host == nullptr) {
            break;
         }
         QorRebalVm* vm = FindRebalVm(vmId);
         if (vm == nullptr) {
            QOR_LOG(qorLogVar, QorLevel::warning, "Error : Unable to obtain QorRebalVm instance for %1", vmId);
            continue;
         }
         // The host's own booking of the VM says whether its reservation is
         // broken here; the model's record is never written by the engine.
         if (!host->_wyxConstraintsMgr.VmNetReservationViolated(vmId)) {
            continue;
         }
         // Copied before the move, since the VM object may have been replaced when the warning is
         // written.
         const std::string name = vm->GetName();
         if (GetMandatoryMove(networkBandwidthReservation, 5, vm, hosts, 0) == QOR_INVALID_ID) {
            QOR_LOG(qorLogVar, QorLevel::warning, "Could not find valid move to fixup network reservation for %1",
                    name);
            result = false;
         }
      }
   }
   return result;
}

// ------------------------------------------------------------- VM-host rules

bool QorRebalanceAlgorithm::FixVmHostVios(const std::set<QorId>& ruleVioVms, const QorHostSet& allowedHosts,
                                          int numRecur)
{
   // A VM breaks a rule here when its host is missing from its compatible hosts but present in the
   // set that leaves the hard rules out. VMs without a host are skipped.
   bool result = true;
   for (const QorId vmId : VmIds(*this)) {
      QorRebalVm* vm = FindRebalVm(vmId);
      if (vm == nullptr) {
         continue;
      }
      const QorId hostId = vm->GetHostId();
      if (hostId == QOR_INVALID_ID || vm->GetCompatibleHosts().HasHostId(hostId)) {
         continue;
      }
      // The host is unsuitable even with the hard rules set aside, so this is no rule violation to
      // correct. It is logged and left alone, and the result does not change.
      if (!vm->GetCompatibleHostsNoHardRules().HasHostId(hostId)) {
         QOR_LOG(qorLogVar, QorLevel::error, "Vm %1 on incompatible host; ignoring", vm->GetName());
         continue;
      }
      // A VM listed in ruleVioVms breaks a soft rule, or a quarantine if it is marked so; one not
      // listed breaks a hard rule. The reason also sets the rating below: 5 for a hard rule, 4 for
      // the other two.
      QorReasonCode reason = vmHostHardAffinity;
      if (ruleVioVms.count(vmId) != 0) {
         reason = vm->_quarantineVio ? hostInDegradation : vmHostSoftAffinity;
      }
      if (allowedHosts.IsEmpty()) {
         _faults.AddFault(reason, vmId, QOR_INVALID_ID, MakeRef<Kox::Fault::NoActiveHostInCluster>());
         result = false;
         continue;
      }
      // A move is tried only if an allowed host is also compatible. Without such a host the search
      // could not succeed, so a fault that suits the reason is recorded instead.
      if (allowedHosts.Intersects(vm->GetCompatibleHosts())) {
         GetMandatoryMove(reason, reason == vmHostHardAffinity ? 5 : 4, vm, allowedHosts, numRecur);
         continue;
      }
      Ref<Kox::Fault::KoxFault> fault;
      if (reason == vmHostSoftAffinity) {
         Ref<Kox::Fault::NoCompatibleSoftAffinityHost> soft = MakeRef<Kox::Fault::NoCompatibleSoftAffinityHost>();
         soft->vmName = vm->GetName();
         fault = soft;
      } else if (reason == hostInDegradation) {
         Ref<Kox::Fault::QuarantineModeFault> quarantine = MakeRef<Kox::Fault::QuarantineModeFault>();
         quarantine->vmName = vm->GetName();
         quarantine->faultType = Kox::Fault::QuarantineModeFault::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST;
         fault = quarantine;
      } else {
         GenerateNoCompatibleHostFault(vm->GetCompatibleHostsNoHardRules().IsEmpty(), vm->GetName(), fault);
      }
      _faults.AddFault(reason, vmId, vm->GetSrcHostId(), fault);
      result = false;
   }
   return result;
}

// ------------------------------------------------------------- anti-affinity

bool QorRebalanceAlgorithm::GetHostAffinViolMoves(QorResourceProvider* src, const QorHostSet& allowedHosts,
                                                  int numRecur)
{
   // Moves conflicting VMs one at a time, then looks at the host again. If VM A cannot move but
   // its rival B can, A's attempt failed and yet the conflict is gone: the second pass finds
   // nothing and the call succeeds.
   if (src == nullptr) {
      return true;
   }
   const QorId srcId = src->GetId();
   // Kept so that faults from attempts that turned out not to matter can be dropped, while those
   // of earlier steps survive.
   const QorFaults saved = _faults;
   QorConsumersByStateAuto sorted;
   SortHostRebalVms(src, sorted);
   const std::vector<QorId> vmIds = IdsInOrder(sorted);

   bool allSatisfied = true;
   for (const QorId vmId : vmIds) {
      QorRebalVm* vm = FindRebalVm(vmId);
      // Checked anew for each VM: once one of two rivals has left, the other no longer conflicts
      // and stays where it is.
      if (vm != nullptr && CheckVmForAntiAffinVio(vm, srcId) &&
          GetMandatoryMove(antiAffin, 5, vm, allowedHosts, numRecur) == QOR_INVALID_ID) {
         allSatisfied = false;
      }
   }
   if (allSatisfied) {
      return true;
   }
   for (const QorId vmId : vmIds) {
      const QorRebalVm* vm = FindRebalVm(vmId);
      if (vm != nullptr && CheckVmForAntiAffinVio(vm, srcId)) {
         return false;
      }
   }
   _faults = saved;
   return true;
}

// The VM must still be on the given host, so one that has moved away since the ids were listed
// does not count. The search of the host's consumers comes last, after the cheaper tests.
bool QorRebalanceAlgorithm::CheckVmForAntiAffinVio(const QorRebalVm* vm, QorId hostId) const
{
   if (vm == nullptr || vm->GetHostId() != hostId || vm->GetIncompatibleVms().empty()) {
      return false;
   }
   const QorResourceProvider* provider = FindResourceProvider(hostId);
   return provider != nullptr && provider->FindFirstConsumerInList(vm->GetIncompatibleVms()) != QOR_INVALID_ID;
}

// ------------------------------------------------------------- joint affinity

bool QorRebalanceAlgorithm::SatisfyAffinityRules(QorResourceProvider* provider, const QorHostSet& allowedHosts,
                                                 int numRecur)
{
   // Only the id is kept, because the provider may be replaced between rounds. A null provider
   // gives the invalid id, which selects the VMs of the whole cluster.
   const QorId providerId = provider != nullptr ? provider->GetId() : QOR_INVALID_ID;
   // Lives across the rounds so that each set is tried once. This also ends the loop: a further
   // round follows only after a new id was entered here, and there are finitely many sets.
   std::set<QorId> processedVms;
   bool allSatisfied = true;
   bool overwritten = false;
   do {
      std::vector<Ref<QorRebalVm>> vms;
      if (providerId != QOR_INVALID_ID) {
         const QorResourceProvider* current = FindResourceProvider(providerId);
         if (current == nullptr) {
            break;
         }
         for (const auto& entry : current->_vms) {
            vms.push_back(entry.second);
         }
      } else {
         for (const auto& entry : _rebalVms) {
            vms.push_back(entry.second);
         }
      }
      // Built afresh in each round, from the groups and VMs this object holds after the last
      // adoption.
      QorAffinSetsLarger vmsToMove{QorResourceConsumerInfoLarger(*this)};
      std::set<QorId> alreadySeen;
      for (const auto& vm : vms) {
         AddIfAffinityViolated(vm.GetPtr(), vmsToMove, alreadySeen);
      }
      overwritten = FixAffinityViolatedVms(vmsToMove, false, allowedHosts, numRecur, processedVms, allSatisfied);
      // Sets that do not migrate automatically go first. If that pass adopted a clone, the list
      // describes replaced objects, so the automatic pass waits for the next round's list.
      if (!overwritten) {
         overwritten = FixAffinityViolatedVms(vmsToMove, true, allowedHosts, numRecur, processedVms, allSatisfied);
      }
   } while (overwritten);
   return allSatisfied;
}

void QorRebalanceAlgorithm::AddIfAffinityViolated(QorRebalVm* vm, QorAffinSetsLarger& vmsToMove,
                                                  std::set<QorId>& alreadySeen) const
{
   // A rule is broken when its VMs belong to more than one group. Say VMs 1, 2 and 3 belong
   // together, with 1 and 2 in one group and 3 in another: VM 1 collects two groups and queues the
   // set, and 2 and 3 are then skipped as already seen.
   if (vm == nullptr || alreadySeen.count(vm->GetId()) != 0 || vm->GetAffineVms().empty()) {
      return;
   }
   QorAffinGroupSet groups;
   if (!vm->_affinGroupInfo.IsNull()) {
      groups.insert(vm->_affinGroupInfo);
   }
   for (const QorId affineId : vm->GetAffineVms()) {
      // Marked before the tests below, so an affine VM without a host is also not examined again,
      // though it adds no group.
      alreadySeen.insert(affineId);
      const QorRebalVm* affine = FindRebalVm(affineId);
      if (affine == nullptr || affine->GetHostId() == QOR_INVALID_ID) {
         continue;
      }
      if (!affine->_affinGroupInfo.IsNull()) {
         groups.insert(affine->_affinGroupInfo);
      } else {
         QOR_LOG(qorLogVar, QorLevel::error, "In AddIfAffinityViolated, vm %1missing affin vm %2; ignoring",
                 vm->GetName(), affine->GetName());
      }
   }
   if (groups.size() > 1) {
      vmsToMove.insert(MakeRef<QorAffinSetInfo>(groups));
   }
}

bool QorRebalanceAlgorithm::FixAffinityViolatedVms(QorAffinSetsLarger& vmsToMove, bool automatic,
                                                   const QorHostSet& allowedHosts, int numRecur,
                                                   std::set<QorId>& processedVms, bool& allSatisfied)
{
   const std::vector<Ref<QorAffinSetInfo>> sets(vmsToMove.begin(), vmsToMove.end());
   for (const auto& listed : sets) {
      // The order of the two tests matters: an id is entered only when the set belongs to this
      // pass. The other way round, the first pass would use up the sets meant for the second.
      if (listed->ConsumerAutoMig() != automatic || !processedVms.insert(listed->GetId()).second) {
         continue;
      }
      // Earlier moves may have changed or replaced the groups: a fresh set
      // of this object's groups.
      Ref<QorAffinSetInfo> set = CloneAffinSetInfo(*listed);
      if (allowedHosts.IsEmpty()) {
         _faults.AddFault(jointAffin, set->GetId(), QOR_INVALID_ID, MakeRef<Kox::Fault::NoActiveHostInCluster>());
         allSatisfied = false;
         continue;
      }
      if (!allowedHosts.Intersects(set->GetCompatibleHosts())) {
         Ref<Kox::Fault::KoxFault> fault;
         GenerateNoCompatibleHostFault(set->GetCompatibleHostsNoHardRules().IsEmpty(), set->GetName(), fault);
         _faults.AddFault(jointAffin, set->GetId(), set->GetSrcHostId(), fault);
         allSatisfied = false;
         continue;
      }
      // A failed set only clears allSatisfied and the next one is tried. An adopted clone ends the
      // pass, because the rest of the list was built from objects that have been replaced.
      bool overwritten = false;
      if (!GetJointAffinMove(set, automatic, allowedHosts, numRecur, overwritten)) {
         allSatisfied = false;
      } else if (overwritten) {
         return true;
      }
   }
   return false;
}

bool QorRebalanceAlgorithm::GetJointAffinMove(Ref<QorAffinSetInfo>& set, bool automatic,
                                              const QorHostSet& allowedHosts, int numRecur, bool& overwritten)
{
   // Tries the cheapest remedy first: bring the other groups to a host where one already runs,
   // then take the whole set to some allowed host, and last make room by force. True means there
   // was nothing to do or the set was brought together.
   overwritten = false;
   if (set->ConsumerAutoMig() != automatic) {
      return false;
   }
   if (set->_agroups.size() == 1) {
      return true;
   }
   // Refusals from the first two attempts are held back here and passed on only if the forced
   // attempt fails too, so a success leaves no misleading faults.
   QorFaults localFaults;
   QorMoveProp move;
   Ref<QorAffinSetInfo> moved; // keeps the move's target alive
   const std::vector<Ref<QorAffinGroupInfo>> groups(set->_agroups.begin(), set->_agroups.end());
   // With groups on hosts 4 and 9, both allowed, the first try moves the group from 9 to 4 and the
   // second the one from 4 to 9. Each try strips its own copy, so the full set is still there for
   // the loop after this one.
   for (const auto& group : groups) {
      if (move.IsValid()) {
         break;
      }
      const QorId groupHost = group->GetHostId();
      if (!allowedHosts.HasHostId(groupHost)) {
         continue;
      }
      Ref<QorAffinSetInfo> others = MakeRef<QorAffinSetInfo>(*set);
      others->RemoveAffinGroup(group);
      GetAffinSetMove(others, groupHost, move, localFaults);
      if (move.IsValid()) {
         moved = others;
      }
   }
   for (auto it = allowedHosts.begin(); !move.IsValid() && it != allowedHosts.end(); ++it) {
      GetAffinSetMove(set, *it, move, localFaults);
      if (move.IsValid()) {
         moved = set;
      }
   }
   if (move.IsValid()) {
      // The id is read before the recommendation is added. Success is then judged by the groups
      // that remain after it, not by the move having been valid.
      const QorId dstId = move._dest->GetId();
      AddRecommendation(move);
      return !moved->FilterAffinGroups(dstId);
   }

   // Marks the place in the list before any forced move is added, so that the set's final move can
   // be tied to it. Only the id is kept, since an adopted clone brings its own recommendation
   // objects. Both ways out from here remove the bookmark.
   const QorId bookmarkId = AddBookmark()->GetId();
   for (const QorId hostId : allowedHosts) {
      Ref<QorAffinSetInfo> copy = CloneAffinSetInfo(*set);
      // Groups already on this host need not move. If none remain, there is nothing to force and
      // the next host is tried.
      copy->FilterAffinGroups(hostId);
      if (copy->_agroups.empty()) {
         continue;
      }
      if (!ForceVmOntoHostVio(hostId, jointAffin, copy.GetPtr(), allowedHosts, false, _mayPowerOnHost, numRecur)) {
         continue;
      }
      // A clone was adopted: the set and the host are this object's again.
      overwritten = true;
      Ref<QorAffinSetInfo> target = CloneAffinSetInfo(*copy);
      QorResourceProvider* dest = FindResourceProvider(hostId);
      Ref<QorRecommendation> bookmark = FindMandatoryRec(_recList, bookmarkId);
      if (dest != nullptr && !bookmark.IsNull()) {
         QorMoveProp forced(target.GetPtr(), dest, jointAffin, kMandatoryGoodness, 5, 0.0f);
         AddRecWithPrereq(forced, bookmark);
      }
      if (!bookmark.IsNull()) {
         RemoveBookmark(bookmark);
      }
      return true;
   }
   Ref<QorRecommendation> bookmark = FindMandatoryRec(_recList, bookmarkId);
   if (!bookmark.IsNull()) {
      RemoveBookmark(bookmark);
   }
   _faults.Append(localFaults);
   return false;
}

// Writes to move only on success, so the caller tests move.IsValid() to learn the outcome. The
// move refers to the set by plain pointer, and the caller has to keep that set alive for as long
// as it uses the move.
void QorRebalanceAlgorithm::GetAffinSetMove(const Ref<QorAffinSetInfo>& set, QorId dstId, QorMoveProp& move,
                                            QorFaults& faults)
{
   QorResourceProvider* dest = FindResourceProvider(dstId);
   if (dest == nullptr || set.IsNull()) {
      return;
   }
   SingleFault fault;
   // Affinity is asked about only if the capacity suffices, so the fault names the first obstacle
   // met. The frozen, IsInZabrix and VmMoveToHostOk tests below are not given the fault and add
   // nothing to it.
   if (dest->HasCapacityFor(*set, fault, _checkRealMin) && set->AffinityPermitsHost(dest, *this, fault)) {
      QorMoveProp candidate(set.GetPtr(), dest, jointAffin, kMandatoryGoodness, 5, 0.0f);
      if (!set->IsFrozen() && !set->IsInZabrix() && VmMoveToHostOk(set.GetPtr(), jointAffin, dest)) {
         move = candidate;
         move.Print(*this, "Affinity", "group", true);
         return;
      }
   }
   if (!fault._fault.IsNull()) {
      faults.AddFault(jointAffin, set->GetId(), dstId, fault);
   }
}

// ------------------------------------------------------------- host admission

bool QorRebalanceAlgorithm::GetHostAdmissionMoves(QorResourceProvider* src, const QorHostSet& allowedHosts,
                                                  bool mandatory, int numRecur)
{
   // Moves VMs off the host one by one, spares first, until its admission check passes. False
   // means the VMs ran out or the rating fell below the configured threshold.
   if (src == nullptr) {
      return true;
   }
   float ratios[QOR_RESOURCE_NUM] = {};
   if (!src->AdmissionViolated(ratios)) {
      return true;
   }
   const QorId srcId = src->GetId();
   const QorFaults saved = _faults;
   QorConsumersByStateAuto sorted;
   SortHostRebalVms(src, sorted);

   for (const QorId vmId : IdsInOrder(sorted)) {
      QorRebalVm* vm = FindRebalVm(vmId);
      const QorResourceProvider* provider = FindResourceProvider(srcId);
      // Also skips a VM that an earlier forced move has already taken off this host.
      if (vm == nullptr || provider == nullptr || vm->GetHostId() != srcId) {
         continue;
      }
      // A VM that reserves less than one unit of every resource would not relieve the reservations
      // by leaving, so it stays.
      const bool reserves = std::any_of(_rscVec.begin(), _rscVec.end(),
                                        [vm](QorResource r) { return vm->GetEntitledMin(r) >= 1; });
      if (!reserves) {
         continue;
      }
      // Picks the resource with the highest ratio; on a tie the earlier one in _rscVec wins. It
      // selects both the reason code and the ratio from which the rating is computed.
      QorResource fullest = _rscVec.empty() ? QOR_RESOURCE_CPU : _rscVec.front();
      for (const QorResource r : _rscVec) {
         if (ratios[r] > ratios[fullest]) {
            fullest = r;
         }
      }
      int rating = 5;
      if (!mandatory) {
         const bool reservationsOver =
            std::any_of(provider->_rscVec.begin(), provider->_rscVec.end(),
                        [provider](QorResource r) { return provider->_userSetMin[r] > provider->_capacity[r]; });
         if (reservationsOver) {
            QOR_LOG(qorLogVar, QorLevel::verbose, "Host reservation violated");
         } else {
            // Each full tenth above 1.0 adds a step, and the rating stays between 1 and 4. A ratio
            // of 1.05 gives 0 steps and rating 1, 1.37 gives 3 and rating 3, 1.62 gives 6 and
            // rating 4. Rating 5 is left for mandatory calls and for reservations above the host's
            // capacity.
            const double steps = std::trunc((static_cast<double>(ratios[fullest]) - 1.0) / 0.1);
            rating = steps >= 5.0 ? 4 : std::max(1, static_cast<int>(std::max(steps, 0.0)));
         }
      }
      // Gives up on the host at once instead of trying the next VM. With a threshold of 3, for
      // example, a rating of 2 ends the call.
      if (rating < _config->_zabrixRate) {
         return false;
      }
      const QorId moved = GetMandatoryMove(kAdmissionReason[fullest], rating, vm, allowedHosts, numRecur);
      provider = FindResourceProvider(srcId);
      // Once the host is within its limits, faults from VMs that could not be moved no longer
      // matter, and the earlier list is restored.
      if (moved != QOR_INVALID_ID && provider != nullptr && !provider->AdmissionViolated(ratios)) {
         _faults = saved;
         return true;
      }
      // The check above is skipped when the move failed, so the ratios are refreshed here; the
      // next VM's reason and rating depend on them.
      if (provider != nullptr) {
         provider->AdmissionViolated(ratios);
      }
   }
   return false;
}

bool QorRebalanceAlgorithm::FixHostAdmissionViosSpares()
{
   // Powering on is allowed only for the spare VMs' call and is put back before the admission
   // moves, which run under the caller's setting.
   const bool mayPowerOnHost = _mayPowerOnHost;
   _mayPowerOnHost = true;
   PowerOnHostsForSpareVms();
   _mayPowerOnHost = mayPowerOnHost;

   bool result = true;
   QorHostSet hosts;
   // Collected after the power-ons, so the set reflects the host states they leave.
   GetAllTargetHostIds(hosts);
   for (const QorId hostId : hosts) {
      QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider == nullptr || !provider->AdmissionViolated() || !HostContainsSpareVms(provider)) {
         continue;
      }
      const std::string name = provider->GetName();
      // Passing true makes every move here rating 5, whatever the size of the overflow.
      if (!GetHostAdmissionMoves(provider, hosts, true, 0)) {
         QOR_LOG(qorLogVar, QorLevel::warning, "FixHostAdmissionViosSpares: host admission violated: %1", name);
         result = false;
      }
   }
   return result;
}

// ------------------------------------------------------------- host limits

bool QorRebalanceAlgorithm::FixConstraintVios(const QorHostSet& hosts, QorReasonCode reason)
{
   // The violators are found first, so that a cluster within its limits returns before the load
   // order is built.
   std::vector<QorId> violationHosts;
   for (const QorId hostId : hosts) {
      const QorRebalHost* host = AsRebalHost(FindResourceProvider(hostId));
      if (host != nullptr && host->_wyxConstraintsMgr.ConstraintViolated(reason)) {
         violationHosts.push_back(hostId);
      }
   }
   if (violationHosts.empty()) {
      return true;
   }
   // Holds plain host pointers sorted by load, so it has to be rebuilt when a host's load changes
   // or the host objects are replaced.
   QorHostsByLoad ordered{QorRebalHostSmaller(*this)};
   for (const QorId hostId : hosts) {
      QorRebalHost* host = AsRebalHost(FindResourceProvider(hostId));
      if (host != nullptr) {
         ordered.insert(host);
      }
   }

   bool result = true;
   for (const QorId hostId : violationHosts) {
      QorRebalHost* host = AsRebalHost(FindResourceProvider(hostId));
      if (host == nullptr) {
         continue;
      }
      QorConsumersLarger consumers{QorResourceConsumerInfoLarger(*this)};
      SortHostRebalVms(host, consumers);
      const std::vector<QorId> largestFirst = IdsInOrder(consumers);
      // The set runs from largest to smallest and is walked backwards, so the limit is met by
      // moving the smallest VMs first.
      for (auto it = largestFirst.rbegin(); it != largestFirst.rend(); ++it) {
         host = AsRebalHost(FindResourceProvider(hostId));
         // Tested before each VM, so the moves stop as soon as the host is within its limit and no
         // more VMs leave than needed.
         if (host == nullptr || !host->_wyxConstraintsMgr.ConstraintViolated(reason)) {
            break;
         }
         QorRebalVm* vm = FindRebalVm(*it);
         if (vm == nullptr || vm->IsSpare()) {
            continue;
         }
         // A fault-tolerance limit is relieved only by moving FT VMs, to any of the given hosts.
         // For the VM count any VM except a spare will do, but only towards a less loaded host.
         if (reason == ftConstraints) {
            if (vm->IsFtVm()) {
               GetMandatoryMove(ftConstraints, 5, vm, hosts, 0);
               // The move changed two hosts' loads: the load order is
               // built again for a later VM-count fix.
               ordered = QorHostsByLoad(QorRebalHostSmaller(*this));
               for (const QorId id : hosts) {
                  QorRebalHost* h = AsRebalHost(FindResourceProvider(id));
                  if (h != nullptr) {
                     ordered.insert(h);
                  }
               }
            }
         } else {
            MoveVmToLessLoadedHost(vm, host, ordered);
         }
      }
      // The host's state at the end decides, not the success of single moves. A host that no
      // longer exists is not a failure.
      host = AsRebalHost(FindResourceProvider(hostId));
      if (host != nullptr && host->_wyxConstraintsMgr.ConstraintViolated(reason)) {
         result = false;
      }
   }
   return result;
}

void QorRebalanceAlgorithm::MoveVmToLessLoadedHost(QorRebalVm* vm, QorRebalHost* violatingHost,
                                                   QorHostsByLoad& hosts)
{
   // Tries the hosts that come before the violating one in load order, least loaded first, and
   // ends with the first that takes the VM. Hosts at their VM limit, or for which the move would
   // not improve the balance, are passed over.
   if (vm == nullptr || violatingHost == nullptr) {
      return;
   }
   const QorId violatingId = violatingHost->GetId();
   for (auto it = hosts.begin(); it != hosts.end() && (*it)->GetId() != violatingId; ++it) {
      QorRebalHost* candidate = *it;
      if (QorAtBalancingVmLimit(candidate) || !IsMoveAlwaysGood(violatingHost, candidate, vm)) {
         continue;
      }
      const QorId candidateId = candidate->GetId();
      // The hosts as they are now, by id: a move that adopts a clone
      // replaces every host object, and the old ones are then gone.
      std::vector<std::pair<QorId, const QorResourceProvider*>> before;
      for (const QorRebalHost* h : hosts) {
         if (h != candidate && h != violatingHost) {
            before.emplace_back(h->GetId(), h);
         }
      }
      // Both hosts leave the load order while the move changes their loads,
      // and come back under their new loads.
      hosts.erase(candidate);
      hosts.erase(violatingHost);
      // A set of one host keeps the forced move from ending anywhere else, so the result can be
      // compared with the candidate's id.
      QorHostSet only;
      only.AddHostId(candidateId);
      const bool moved = GetMandatoryMove(maxVmsConstraint, 5, vm, only, 0) == candidateId;

      QorRebalHost* candidateNow = AsRebalHost(FindResourceProvider(candidateId));
      QorRebalHost* violatingNow = AsRebalHost(FindResourceProvider(violatingId));
      // Only the addresses are compared; the old pointers are not followed, as their hosts may be
      // gone. An id that now leads to another object, or to none, shows that the hosts were
      // replaced.
      const bool replaced = std::any_of(before.begin(), before.end(), [this](const auto& entry) {
         return FindResourceProvider(entry.first) != entry.second;
      });
      if (replaced) {
         // The whole order is dropped and filled again from the ids, since its remaining entries
         // point to the old hosts.
         hosts.clear();
         for (const auto& entry : before) {
            QorRebalHost* h = AsRebalHost(FindResourceProvider(entry.first));
            if (h != nullptr) {
               hosts.insert(h);
            }
         }
      }
      if (candidateNow != nullptr) {
         hosts.insert(candidateNow);
      }
      if (violatingNow != nullptr) {
         hosts.insert(violatingNow);
      }
      // After a replacement the vm and violatingHost pointers belong to the old object, so the
      // search cannot go on even if the VM did not move. The caller looks both up again for its
      // next VM.
      if (moved || replaced || candidateNow == nullptr) {
         return;
      }
      // Nothing changed: carry on after the candidate.
      it = hosts.find(candidateNow);
      if (it == hosts.end()) {
         return;
      }
   }
}

// The move must keep the pair at least as even in every resource. A source going from 80 to 60 and
// a destination from 30 to 50 pass, as 30 is not above 60 and 50 not above 80. With 80 to 40 and
// 50 to 90 the move is refused, because 50 is above 40.
bool QorRebalanceAlgorithm::IsMoveAlwaysGood(const QorResourceProvider* src, const QorResourceProvider* dst,
                                             const QorRebalVm* vm) const
{
   for (const QorResource r : _rscVec) {
      const EntitledChange change = GetBeforeAfterEntitled(src, dst, vm, r);
      if (change.destBefore > change.srcAfter || change.destAfter > change.srcBefore) {
         return false;
      }
   }
   return true;
}

// ------------------------------------------------------------- freezing

void QorRebalanceAlgorithm::Freeze(QorResourceConsumerInfo* consumer, bool frozen)
{
   if (consumer == nullptr) {
      return;
   }
   // A consumer may stand for several VMs, and its members may come from another copy of the
   // algorithm object. Looking each up by id sets the flag on this object's own VM; ids it does
   // not know are skipped.
   for (const QorRebalVm* member : consumer->GetVmSet()) {
      QorRebalVm* vm = FindRebalVm(member->GetId());
      if (vm != nullptr) {
         vm->Freeze(frozen);
      }
   }
}

void QorRebalanceAlgorithm::FreezeAllRealVms(bool frozen)
{
   // The map can be walked directly here, since freezing makes no moves and so replaces nothing.
   // Spare VMs are not passed to Freeze.
   for (const auto& entry : _rebalVms) {
      if (entry.second->_state != QOR_VM_SPARE) {
         Freeze(entry.second.GetPtr(), frozen);
      }
   }
}

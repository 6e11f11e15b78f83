// Reason-code texts and the fault collection.

#include "wyx/algo/qorFaults.h"

#include "wyx/algo/qorDomainConfig.h"

#include "brakvel/exception.h"

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// Indexed by code, 0 to QOR_REASON_INVALID. The comment beside each is what
// the reason means, as the README's table of reason codes gives it
// (scripts/reference-docs.py writes that table from here).
const char* const kReasonIdentifiers[] = {
   "shareSetup", // resource settings: the pools' shares, reservations and limits on each host
   "reservationCpu", // a move that lets a VM's or pool's CPU reservation be met
   "reservationMem", // a move that lets a VM's or pool's memory reservation be met
   "hostMaint", // a move off a host that enters maintenance or goes down
   "enterStandby", // a move off a host that is put in standby
   "antiAffin", // a move that separates the VMs of an anti-affinity rule
   "jointAffin", // a move that brings the VMs of an affinity rule together
   "increaseCapacity", // a host powered on for capacity (demand, spare VMs, minimum powered-on capacity)
   "powerSaving", // a host put in standby to save power
   "fairnessMemAvg", // a load-balancing move for a better balance of memory
   "fairnessCpuAvg", // a load-balancing move for a better balance of CPU
   "powerOnVm", // the placement of a VM that is powered on
   "checkResource", // fault: the cluster's input failed the engine's checks
   "unreservedCapacity", // fault: failover capacity that spare VMs stand for cannot be kept
   "increaseAllocation", // qorexamine: a what-if change for a VM's entitlement
   "balanceDatastoreIOLoad", // storage: a disk move for a better balance of I/O load
   "balanceDatastoreSpaceUsage", // storage: a disk move for a better balance of space
   "balanceDatastoreIOPSReservation", // storage: a disk move that lets IOPS reservations be met
   "vmHostHardAffinity", // a move that keeps a required VM/host rule
   "vmHostSoftAffinity", // a move that keeps a preferred VM/host rule
   "storagePlacement", // storage: the placement of a new disk
   "datastoreSpaceOutage", // storage: a disk move off a datastore that runs out of space
   "virtualDiskJointAffin", // storage: a disk move that keeps affine disks together
   "virtualDiskAntiAffin", // storage: a disk move that keeps anti-affine disks apart
   "vmDiskAntiAffin", // storage: a disk move that keeps the disks of anti-affine VMs apart
   "datastoreMaint", // storage: a disk move off a datastore that enters maintenance
   "iolbDisabledInternal", // storage fault: I/O balancing was switched off by the engine
   "bookmarkReason", // a marker inside the engine's recommendation list; never shown
   "dedupeBackingCrossed", // storage warning: the move crosses deduplication backings
   "thinProvBackingShared", // storage warning: the move lands on a shared thin-provisioning backing
   "xzabrixPlacement", // not used by the engine
   "additionalStorageMigrationCost", // storage warning: the move costs an extra storage migration
   "storageProfileMismatch", // storage warning: the disk lands outside its storage profile
   "networkBandwidthReservation", // a move that lets a VM's network bandwidth reservation be met
   "hostInDegradation", // a move off a degraded host, or its maintenance-mode action
   "hostExitDegradation", // a degraded host leaves quarantine
   "maxVmsConstraint", // a move that keeps a host within its number of VMs
   "ftConstraints", // a move that keeps a host within its fault-tolerant VMs and vCPUs
   "unspecifiedReason", // no reason given
   "INVALID", // no reason (the absence of a reason code)
};
static_assert(sizeof(kReasonIdentifiers) / sizeof(kReasonIdentifiers[0]) == QOR_REASON_INVALID + 1,
              "one text per reason code and one for the invalid reason");

const std::string& NameOf(const QorDomainConfig* config, QorId id)
{
   return config != nullptr ? config->GetObjectNameWithId(id) : NOT_FOUND_OBJECT;
}

} // namespace

const char* ReasonCodeName(QorReasonCode reason)
{
   int code = static_cast<int>(reason);
   if (code < 0 || code > QOR_REASON_INVALID) {
      code = QOR_REASON_INVALID;
   }
   return kReasonIdentifiers[code];
}

std::string ReasonCodeToIdentifier(QorReasonCode reason)
{
   return ReasonCodeName(reason);
}

void QorFaults::AddFault(QorReasonCode reason, QorId vmId, QorId hostId, const SingleFault& fault)
{
   _faults[reason][vmId][hostId] = fault;
}

const QorFaultsByHost* QorFaults::GetFaultsByReasonVm(QorReasonCode reason, QorId vmId) const
{
   auto byReason = _faults.find(reason);
   if (byReason == _faults.end()) {
      return nullptr;
   }
   auto byVm = byReason->second.find(vmId);
   if (byVm == byReason->second.end()) {
      return nullptr;
   }
   return &byVm->second;
}

bool QorFaults::GetFaultByReasonVmHost(QorReasonCode reason, QorId vmId, QorId hostId, SingleFault& fault) const
{
   const QorFaultsByHost* byHost = GetFaultsByReasonVm(reason, vmId);
   if (byHost == nullptr) {
      return false;
   }
   auto it = byHost->find(hostId);
   if (it == byHost->end()) {
      return false;
   }
   fault = it->second;
   return true;
}

void QorFaults::AddSpecifiedFaultFromList(const QorFaults& other, QorReasonCode reason, QorId vmId, QorId hostId)
{
   SingleFault fault;
   if (!other.GetFaultByReasonVmHost(reason, vmId, hostId, fault)) {
      Brakvel::Service::Alert("getFault", __FILE__, __LINE__);
      return;
   }
   AddFault(reason, vmId, hostId, fault);
}

void QorFaults::Append(const QorFaults& other)
{
   if (&other == this) {
      return; // every fault is already recorded under its keys
   }
   for (const auto& byReason : other._faults) {
      for (const auto& byVm : byReason.second) {
         for (const auto& byHost : byVm.second) {
            AddFault(byReason.first, byVm.first, byHost.first, byHost.second);
         }
      }
   }
}

void QorFaults::RemoveFaults(std::optional<QorReasonCode> reason, std::optional<QorId> vmId,
                             std::optional<QorId> hostId)
{
   for (auto byReason = _faults.begin(); byReason != _faults.end();) {
      if (reason && byReason->first != *reason) {
         ++byReason;
         continue;
      }
      QorFaultsByVm& vms = byReason->second;
      for (auto byVm = vms.begin(); byVm != vms.end();) {
         if (vmId && byVm->first != *vmId) {
            ++byVm;
            continue;
         }
         if (hostId) {
            byVm->second.erase(*hostId);
         } else {
            byVm->second.clear();
         }
         byVm = byVm->second.empty() ? vms.erase(byVm) : std::next(byVm);
      }
      byReason = vms.empty() ? _faults.erase(byReason) : std::next(byReason);
   }
}

size_t QorFaults::CountAllExcept(QorReasonCode except) const
{
   return CountAllExcept(except, except);
}

size_t QorFaults::CountAllExcept(QorReasonCode except, QorReasonCode except2) const
{
   size_t count = 0;
   for (const auto& byReason : _faults) {
      if (byReason.first == except || byReason.first == except2) {
         continue;
      }
      for (const auto& byVm : byReason.second) {
         count += byVm.second.size();
      }
   }
   return count;
}

bool QorFaults::IsAffinityFaultPresent() const
{
   for (const auto& byReason : _faults) {
      for (const auto& byVm : byReason.second) {
         for (const auto& byHost : byVm.second) {
            const auto& fault = byHost.second._fault;
            if (fault && Nurvo::IsExactly<Kox::Fault::RuleViolation>(*fault)) {
               return true;
            }
         }
      }
   }
   return false;
}

void QorFaults::FixSpareFaults(const std::set<QorId>& spareVms)
{
   for (QorId spare : spareVms) {
      for (auto& byReason : _faults) {
         auto byVm = byReason.second.find(spare);
         if (byVm == byReason.second.end()) {
            continue;
         }
         byReason.second.erase(byVm);
         QorReasonCode reason = byReason.first;
         if (reason == reservationCpu || reason == reservationMem) {
            reason = unreservedCapacity;
         }
         // Inserting into the map being walked keeps its iterators valid.
         AddFault(reason, QOR_INVALID_ID, QOR_INVALID_ID,
                  SingleFault(MakeRef<Kox::Fault::InsufficientFailoverResourcesFault>()));
      }
   }
}

void QorFaults::Print(int componentLevel, const QorDomainConfig* config) const
{
   int level = ConvertQorLogLevel(componentLevel);
   for (const auto& byReason : _faults) {
      for (const auto& byVm : byReason.second) {
         for (const auto& byHost : byVm.second) {
            const SingleFault& fault = byHost.second;
            QOR_LOG(qorLogVar, level, "QorFault: reason %1, vm %2, host %3, fault %4",
                    ReasonCodeToIdentifier(byReason.first), NameOf(config, byVm.first),
                    NameOf(config, byHost.first), fault._fault);
            if (fault._arg) {
               fault._arg->Print(componentLevel);
            } else {
               QOR_LOG(qorLogVar, level, "FaultArgument: none");
            }
         }
      }
   }
}

// Reasons and faults: the reason codes that name why a recommendation was
// made or why something could not be done, the fault collection that one
// engine run fills (one fault per reason, VM and host), the extra arguments
// a fault may carry, and the printing of a collection.
#pragma once

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "kox/faults.h"

#include <map>
#include <optional>
#include <set>
#include <string>

// Why a recommendation was made or a fault recorded. QOR_REASON_INVALID marks
// the absence of a reason; QOR_WARNING_INVALID is the warning of a
// recommendation that has none and is never turned into text.
enum QorReasonCode {
   shareSetup = 0,
   reservationCpu = 1,
   reservationMem = 2,
   hostMaint = 3,
   enterStandby = 4,
   antiAffin = 5,
   jointAffin = 6,
   increaseCapacity = 7,
   powerSaving = 8,
   fairnessMemAvg = 9,
   fairnessCpuAvg = 10,
   powerOnVm = 11,
   checkResource = 12,
   unreservedCapacity = 13,
   increaseAllocation = 14,
   balanceDatastoreIOLoad = 15,
   balanceDatastoreSpaceUsage = 16,
   balanceDatastoreIOPSReservation = 17,
   vmHostHardAffinity = 18,
   vmHostSoftAffinity = 19,
   storagePlacement = 20,
   datastoreSpaceOutage = 21,
   virtualDiskJointAffin = 22,
   virtualDiskAntiAffin = 23,
   vmDiskAntiAffin = 24,
   datastoreMaint = 25,
   iolbDisabledInternal = 26,
   bookmarkReason = 27,
   dedupeBackingCrossed = 28,
   thinProvBackingShared = 29,
   xzabrixPlacement = 30,
   additionalStorageMigrationCost = 31,
   storageProfileMismatch = 32,
   networkBandwidthReservation = 33,
   hostInDegradation = 34,
   hostExitDegradation = 35,
   maxVmsConstraint = 36,
   ftConstraints = 37,
   unspecifiedReason = 38,
   QOR_REASON_INVALID = 39,
   QOR_WARNING_INVALID = 40,
};

// The identifier text of a reason: the enumerator's name, "INVALID" for
// QOR_REASON_INVALID. Codes outside 0 to 39 (the warning marker included)
// have no text of their own and also give "INVALID".
std::string ReasonCodeToIdentifier(QorReasonCode reason);
// The same text, a constant that lives as long as the program.
const char* ReasonCodeName(QorReasonCode reason);

// An extra argument of a fault, logged after the fault by Print. The kinds
// belong to the engine steps that raise them.
class FaultArgument : public Brakvel::ObjectImpl {
public:
   // Logs the argument at the component level (ZYNLOG_LEVELS).
   virtual void Print(int componentLevel) const = 0;
};

// One recorded fault and its optional argument.
class SingleFault {
public:
   SingleFault() = default;
   SingleFault(const Brakvel::Ref<Kox::Fault::KoxFault>& fault,
               const Brakvel::Ref<FaultArgument>& arg = nullptr)
      : _fault(fault), _arg(arg)
   {
   }

   Brakvel::Ref<Kox::Fault::KoxFault> _fault;
   Brakvel::Ref<FaultArgument> _arg; // may be null
};

// Faults by host id, by VM id, by reason; ids of -1 (sorting last) stand for
// no particular VM or host.
typedef std::map<QorId, SingleFault> QorFaultsByHost;
typedef std::map<QorId, QorFaultsByHost> QorFaultsByVm;

class QorFaults {
public:
   typedef std::map<QorReasonCode, QorFaultsByVm> FaultMap;

   // Records the fault for (reason, VM, host), replacing the fault and
   // argument recorded there before.
   void AddFault(QorReasonCode reason, QorId vmId, QorId hostId, const SingleFault& fault);
   void AddFault(QorReasonCode reason, QorId vmId, QorId hostId,
                 const Brakvel::Ref<Kox::Fault::KoxFault>& fault,
                 const Brakvel::Ref<FaultArgument>& arg = nullptr)
   {
      AddFault(reason, vmId, hostId, SingleFault(fault, arg));
   }

   // The hosts' faults of (reason, VM); null when there are none.
   const QorFaultsByHost* GetFaultsByReasonVm(QorReasonCode reason, QorId vmId) const;
   // True and a copy of the fault when one is recorded for the three keys.
   bool GetFaultByReasonVmHost(QorReasonCode reason, QorId vmId, QorId hostId, SingleFault& fault) const;

   // Copies the fault of (reason, VM, host) from `other`; when `other` has
   // none, raises the alert "getFault" and records nothing.
   void AddSpecifiedFaultFromList(const QorFaults& other, QorReasonCode reason, QorId vmId, QorId hostId);
   // AddFault for every fault of `other`, in key order.
   void Append(const QorFaults& other);

   // Removes the faults that match every filter that is set (an unset
   // filter matches all); VMs left without hosts and then reasons left
   // without VMs are removed.
   void RemoveFaults(std::optional<QorReasonCode> reason, std::optional<QorId> vmId,
                     std::optional<QorId> hostId);

   // The number of (VM, host) entries under every reason but the one or two
   // given.
   size_t CountAllExcept(QorReasonCode except) const;
   size_t CountAllExcept(QorReasonCode except, QorReasonCode except2) const;

   // True when a recorded fault is exactly a RuleViolation (derived types do
   // not count).
   bool IsAffinityFaultPresent() const;

   // Spare VMs are placeholders of the unreserved-capacity rule: their
   // faults become one failover fault for no VM and no host, under
   // unreservedCapacity for the reservation reasons, else under the same
   // reason. The emptied reason entries stay.
   void FixSpareFaults(const std::set<QorId>& spareVms);

   // Logs every fault as "QorFault: reason %1, vm %2, host %3, fault %4"
   // (names from the configuration, "NotFoundObject" for unknown ids or
   // without a configuration) when the component logger admits the level,
   // then its argument's Print, or "FaultArgument: none".
   void Print(int componentLevel, const QorDomainConfig* config) const;

   bool IsEmpty() const { return _faults.empty(); }

   FaultMap _faults;
};

// The model's virtual machine: a leaf of the resource-pool tree with its
// power state and host, size, memory overhead, affinity and compatibility
// sets, network ports, virtual disks, fault-tolerance information and
// migration timing; with its companions and the VM's dump records.
#pragma once

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <list>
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

// One network port group of a VM.
class QorVmNetwork {
public:
   QorVmNetwork() = default;
   QorVmNetwork(QorSwitchType type, std::string name, std::string deviceName, int numPorts)
      : _type(type), _name(std::move(name)), _deviceName(std::move(deviceName)), _numPorts(numPorts)
   {
   }

   QorSwitchType _type = QOR_DISTRIBUTED_SWITCH;
   std::string _name; // network name
   std::string _deviceName;
   int _numPorts = 0;
};

// Live-migration timing of a VM; a negative average means no sample yet.
class ZabrixTimes {
public:
   // Each average becomes the sample when it had none, else the mean of
   // sample and old value. The down time per MB (stun ms / active write MB)
   // is averaged the same way when the active write MB is positive.
   void AddOneZabrixTime(double migrationSec, double downTimeMs, double stunMs, double activeWriteMB);

   double _avgDownTime = -1.0; // ms
   double _downTimePerMB = 0.0;
   double _avgMigTime = -1.0; // s
};

// Predicted memory overhead of a VM per host, keyed by the host reference's
// id text, in bytes. OMM_MAX_OVERHEAD_BYTES means no prediction.
//
// Every VM holds a prediction for every host, and the keys are the few
// host reference ids of the cluster: each key text is held once (interned,
// in a table of key texts) and a map is a flat vector of (key, value) in key
// order. The maps that hold keys own the table together: each such map
// holds a counted reference to it, and the last to let go frees it with its
// texts, so a process that reads one cluster after another keeps only the
// keys of the maps that live. At most one table lives at a time, so equal
// texts are equal pointers in every living map.
class VmOverheadKeys;

class VmOverheadMap {
public:
   // Inserts or replaces.
   void SetOverhead(const std::string& hostKey, uint64_t bytes);
   // The prediction for the key, null when there is none.
   const uint64_t* FindOverhead(const std::string& hostKey) const;
   // The smallest value, OMM_MAX_OVERHEAD_BYTES for an empty map.
   uint64_t GetSmallestOverhead() const;

   size_t Size() const { return _entries.size(); }
   bool IsEmpty() const { return _entries.empty(); }
   void Clear()
   {
      _entries.clear();
      _keys.reset();
   }
   // Calls visit(key, bytes) for every entry in key order.
   template <class Visit>
   void ForEach(Visit visit) const
   {
      for (const Entry& entry : _entries) {
         visit(*entry.key, entry.bytes);
      }
   }
   bool operator==(const VmOverheadMap& other) const;
   bool operator!=(const VmOverheadMap& other) const { return !(*this == other); }

   // "QorVm::_predictedOverheadMap\t%zu\n", then "%lu\t%s\n" per entry in key
   // order.
   void Dump(FILE* file) const;
   // Reads every entry the header announces; each key is the rest of its
   // line, "EMPTY_STRING" not translated.
   void Load(FILE* file);

private:
   struct Entry {
      const std::string* key; // interned
      uint64_t bytes;
   };
   // The first entry whose key is not less than `hostKey`.
   std::vector<Entry>::const_iterator LowerBound(const std::string& hostKey) const;

   std::vector<Entry> _entries; // ascending keys, each once
   std::shared_ptr<VmOverheadKeys> _keys; // the table of the keys; set while there are entries
};

// The engine's per-VM fairness cache (filled and read by the resource
// module), per host resource.
class QorVmFairness {
public:
   // _usage / _dynamic, 0 when _dynamic is 0.
   float GetDynamicUtilRatio(QorResource rsc) const;

   int _static[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int _dynamic[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int _usage[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int _reservation[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int _limit[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int _overheadLimit[QOR_RESOURCE_HOST_NUM] = {0, 0};
};

// Fault-tolerance information of a VM.
class QorVmFtInfo : public Brakvel::ObjectImpl {
public:
   QorVmFtInfo() = default;
   QorVmFtInfo(const QorVmFtInfo& other) = default;
   QorVmFtInfo& operator=(const QorVmFtInfo& other) = default;

   // The records of the VM's fault-tolerance section (after "QorVm::_ftInfo").
   // _currentHost and _automationLevelForEvac are not written.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   std::set<QorId> _enabledVmsInGroup;
   QorId _currentHost = QOR_INVALID_ID;
   bool _isPrimary = false;
   bool _forceDisabled = false;
   bool _isRr = false;
   QorAutomationLevel _automationLevelForEvac = QOR_DISABLED;
   std::list<QorHostSet> _islands;
   // The host set the placement of the group uses (a copy of the VM's
   // compatible hosts or of one island). Held by value, so copying or
   // dropping the record never leaves it dangling.
   Brakvel::Optional<QorHostSet> _setToUse;
};

class QorVm : public QorNode {
public:
   // The defaults of a new VM; id none, no reference, no name, no parent.
   QorVm();
   QorVm(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name, QorGroup* parent);
   // A copy shares the disks, the net VM and the fault-tolerance record.
   QorVm(const QorVm& other);
   ~QorVm() override;

   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_VM; }
   // The VM a node of the tree is; nullptr for no node or one of another kind.
   static QorVm* FromNode(QorNode* node)
   {
      return (node != nullptr && node->IsVm()) ? static_cast<QorVm*>(node) : nullptr;
   }

   // --- overhead and reservations
   // The memory overhead limit applied on the host (_curAlloc) when set and
   // neither -1 nor 100000000, else _ovhdRsvdMB.
   int GetOverheadLimit() const;
   // The reservation the VM takes when it occupies reserved capacity: cpu
   // the cpu reservation, memory the memory reservation plus the overhead
   // limit. Defined for cpu and memory.
   int GetUsedMinOn(QorResource rsc) const;
   // GetUsedMinOn while the VM occupies reserved capacity, else 0.
   int GetUsedMin(QorResource rsc) const override;
   // vCPUs for cpu, configured MB for memory.
   int GetShareScale(QorResource rsc) const override;
   // The predicted overhead on the host rounded up to MB, else _ovhdRsvdMB.
   int GetOverheadMBOnHost(const QorHost* host) const;
   // _ovhdRsvdMB minus GetOverheadMBOnHost; 0 without a host.
   int GetExtraOverheadMB(const QorHost* host) const;
   // Sets _ovhdRsvdMB to what the VM would reserve on the destination,
   // limited by what the parent pool can still give. False, and nothing
   // changed, when it cannot grow or the VM has no parent pool.
   bool SimulateDstOverheadMB(const QorHost* dstHost, int extraMB, bool beforeStorageZabrix);

   // --- state and placement
   void SetVmState(ZynQorVmState state) { _vmState = state; }
   ZynQorVmState GetVmState() const { return _vmState; }
   void CancelPowerOnNoFault() { _vmState = QOR_VM_POWERED_OFF; }
   // Powered off, and the fault recorded under powerOnVm for the VM and no
   // host.
   void CancelPowerOn(const Brakvel::Ref<Kox::Fault::KoxFault>& fault, QorFaults& faults);
   bool IsOnHost(QorId hostId) const;
   bool IsInactiveAgentVm() const;
   bool IsRrFtVm() const { return _ftInfo && _ftInfo->_isRr; }
   // Sets _memMB; a memory limit that is unset, unlimited or above the new
   // size becomes the new size.
   void SetMemMB(int memMB);
   void SetAllCompatibilitySets(const QorHostSet& hosts);
   void AddAffineVm(QorId id) { _affineVMs.insert(id); }
   void AddIncompatibleVm(QorId id) { _incompatibleVMs.insert(id); }
   // One more port of the entry with the same type and network name, or a
   // new entry with one port.
   void AddNetworkPort(QorSwitchType type, const std::string& networkName, const std::string& deviceName);
   int GetTotalNetReservationMbps() const;
   Brakvel::Ref<QorDisk> GetDisk(int diskId) const;
   void RemoveDisk(int diskId);

   // Records one migration estimate in _zabrixTm and answers the estimated
   // migration time in seconds; the down time (s) goes to `downTime`.
   // The memory statistics are the VM's latest granted, shared-zero and
   // active memory; a VM without statistics counts zeros.
   int AddZabrixTrackQor(QorSpi* spi, const QorHost* srcHost, const QorHost* dstHost, int timeLimitSec,
                         int writePercentage, int& downTime);
   // The estimate itself, from the three memory statistics in MB.
   int AddZabrixEstimate(int grantedMB, int sharedZeroMB, int activeMB, int timeLimitSec, int writePercentage,
                         int& downTime);

   // The VM's step of the pool-tree check.
   void CheckAndFix(QorSanityContext& context);

   // The twelve VM records (own records, the node and object records, then
   // the net VM).
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   QorAutomationLevel _automationLevel = QOR_FULLY_AUTOMATIC;
   std::set<QorId> _affineVMs;
   ZynQorVmState _vmState = QOR_NUM_VALID_VM_STATES;
   int _numVcpus = 0;
   int _memMB = 0;
   int _nvmMB = 0;
   int _nvmOverheadMB = 0;
   int _grumetReservation = 0; // flash-cache reservation MB
   ZabrixTimes _zabrixTm;
   int _ovhdRsvdMB = 0;
   int _fyxSwappedOverhead = 0;
   QorDisableReason _disableReason = NoReason;
   VmOverheadMap _predictedOverheadMap;
   int _hyfOverhead = 0;
   Brakvel::Ref<QorVmFtInfo> _ftInfo;
   std::vector<Brakvel::Ref<QorDisk>> _disks;
   Brakvel::Ref<QorNetVm> _netVm;
   std::vector<QorVmNetwork> _networks;
   std::string _collectionId;
   std::string _childForkGroupId;
   std::string _parentForkGroupId;
   bool _isAgentVm = false;
   bool _isTemplateVm = false;
   bool _disksAffined = false;
   bool _isPylCollection = false;
   bool _isResSettingsValid = true;
   std::set<QorId> _incompatibleVMs;
   QorHostSet _compatSet;
   QorHostSet _compatSetNoHardRules;
   QorHostSet _preferredSet;
   QorAlloc _curAlloc; // the allocation currently applied on the host
   QorId _runningOn = QOR_INVALID_ID;
   QorId _destHostId = QOR_INVALID_ID;
};

// The cluster model that the engine gets for one call: hosts, VMs, resource
// pools and datastores with an id map over them, disk-object ids, objects
// with statistics, spare VMs, pending recommendations, fork groups,
// quarantine and maintenance host sets and cluster flags; its lookups, id
// rules, admission checks, sanity check and the configuration dump section.
// Also QorSanityContext, what the pool-tree check carries.
#pragma once

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "brakvel/system.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Nurvo {
class MoRef;
}

// What the pool-tree check carries (per resource, indexed by QorResource).
struct QorSanityContext {
   int usedMin[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};     // reserved after repairs
   int requiredMin[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0}; // reserved by the VMs; never lowered
   std::list<Brakvel::Ref<QorVm>> newVms;               // powering on without a host
};

// Adds to a sum of a sanity context: every reservation fits an int, their
// sum may not, and saturates.
inline void QorSanityAdd(int& sum, int value)
{
   sum = QorSaturate<int>(static_cast<int64_t>(sum) + value);
}

// Pools by their managed-object reference's text ("ResourcePool:id").
typedef std::map<std::string, Brakvel::Ref<QorGroup>> QorResGroupMap;

// The line a minimal dump writes right after the configuration's first line,
// in place of its hosts (QorDomainConfig::Dump).
constexpr char kQorMinimalDumpMarker[] = " ------Minimal Dump: Powering on VMs ------ \n";

class QorDomainConfig : public Brakvel::ObjectImpl {
public:
   typedef std::pair<QorId, int> VmDiskKey; // (VM id, disk id)

   // The sets are taken over (a caller that keeps its own passes a copy).
   QorDomainConfig(QorTime timeStamp, QorIdSet<QorHost> hosts, QorIdSet<QorVm> vms, const QorResGroupMap& groups,
                   int zabrixRate, int hostPowerActionRate, const Brakvel::Ref<Nurvo::MoRef>& domainMoRef);
   // An empty configuration for the dump reader: every collection empty, no
   // root, the disk-map mutex created.
   explicit QorDomainConfig(const Brakvel::Ref<Nurvo::MoRef>& domainMoRef);
   QorDomainConfig(const QorDomainConfig&) = delete;
   QorDomainConfig& operator=(const QorDomainConfig&) = delete;
   ~QorDomainConfig() override;

   // Contents.
   void AddNewObjectToMaps(const Brakvel::Ref<QorObject>& object);
   bool AddNewObject(const Brakvel::Ref<QorObject>& object);
   void AddNewVm(const Brakvel::Ref<QorVm>& vm);
   bool RemoveVm(const Brakvel::Ref<QorVm>& vm);
   void RemoveSpareVm(std::list<Brakvel::Ref<QorVm>>::iterator position);
   void ClearSpareVms();
   void DeleteAllObjectSets();
   void Cleanup();
   void RemoveAffinityRules();
   const std::string& GetObjectNameWithId(QorId id) const;
   void PickEntitiesWithStats(const std::set<QorId>& vmIds, const std::set<QorId>& hostIds);
   // Every host and VM of the configuration becomes one with statistics, as
   // PickEntitiesWithStats does given all their ids.
   void TakeEveryEntityWithStats();
   void AddObjectWithStats(const Brakvel::Ref<QorObject>& object);

   // Lookups.
   Brakvel::Ref<QorObject> FindQorObjectWithId(QorId id) const;
   Brakvel::Ref<QorHost> FindHostWithId(QorId id) const;
   Brakvel::Ref<QorVm> FindVmWithId(QorId id) const;
   Brakvel::Ref<QorGroup> FindGroupWithId(QorId id) const;
   bool IsCurrentHost(QorId id) const;
   void GetHostIds(std::set<QorId>& ids) const;
   void GetVmIds(ZynQorVmState state, std::set<QorId>& ids) const;
   bool IsFullyConnected() const;

   // Ids.
   QorId GetUniqueQorId();
   QorId GetQorIdForDisk(QorId vmId, int diskId);

   // Admission checks.
   bool AllowNewNode(const Brakvel::Ref<QorGroup>& parent, const Brakvel::Ref<QorNode>& node) const;
   bool AllowAllocChange(const Brakvel::Ref<QorNode>& node, const QorAlloc& newAlloc) const;

   // Sanity check before every engine call.
   QorStatus CheckAndFix(bool fixOverheads, bool checkPools, QorFaults& faults);
   QorStatus CheckCapacity(int capacity[QOR_RESOURCE_NUM]);
   QorStatus CheckCapacity(QorSanityContext& context, QorFaults& faults);
   void FixVmOverhead();
   bool MakeCachedSnapshotConsistent(const Brakvel::Ref<QorVm>& vm);

   // The configuration section of a dump. A minimal dump holds only the VMs
   // that are powering on and cannot be read back.
   void Dump(FILE* file, bool minimal) const;
   // Reads a full configuration section into a configuration made by the
   // reader's constructor: objects, the pool tree, disk backing chains, the
   // objects with statistics. A section that does not read logs its errno
   // and offset and raises QorException.
   void Load(FILE* file);
   // Links a VM or pool to the pool named by its _parentId. A parent id that
   // names no pool, or names the node itself or a pool below it (the node
   // would become its own ancestor), raises QorException before any link.
   void ConnectChildParent(QorNode* node);

private:
   // Rebuilds the datastores' shared backing files from the disks read, and
   // turns back (newest file first) the chains of the VMs' disks that no
   // datastore takes, so that every chain is written as it was read.
   void AttachAllDiskBackings();

public:
   Brakvel::Ref<Nurvo::MoRef> _domainMoRef;
   int _zabrixRate;
   int _hostPowerActionRate;
   QorIdSet<QorHost> _hosts;
   QorIdSet<QorVm> _vms;
   QorIdSet<QorGroup> _groups; // root included
   QorIdMap<QorObject> _id2Obj; // hosts, VMs, pools, datastores
   std::map<VmDiskKey, QorId> _vmDisk2QorIdMap;
   std::map<QorId, VmDiskKey> _qor2VmDiskIdMap;
   std::map<std::string, QorHostSet> _kasloParent2HostIds;
   std::map<std::string, std::vector<Brakvel::Ref<QorVm>>> _kasloChild2Parents;
   Brakvel::Ref<QorGroup> _resourceRoot;
   QorTime _timeStamp;
   QorIdSet<QorHost> _hostsWithStats;
   QorIdSet<QorVm> _vmsWithStats;
   // No two configurations of a process have the same serial. With the count
   // of removals from _vmsWithStats it tells one who put a VM into
   // _vmsWithStats, without a search, that the VM is still there.
   const uint64_t _serial;
   uint64_t _vmsWithStatsRemovals = 0;
   std::list<Brakvel::Ref<QorVm>> _spareVms;
   QorIdSet<QorDatastore> _datastores;
   Brakvel::Ref<Brakvel::System::Mutex> _diskMapMutex; // guards the two disk maps
   std::set<std::string> _storageProfiles;
   std::list<Brakvel::Ref<QorRecommendation>> _pendingActions;
   QorHostSet _inQuarantine;
   QorHostSet _enteringQuarantine;
   QorHostSet _exitingQuarantine;
   QorHostSet _enteringMaintenanceMode;
   QorHostSet _allQuarantinedExceptMaint;
   bool _proactiveWyxEnabled = false;
   bool _isInfraUpdateHaEnabled = false;
   bool _isInfraUpdateHaAuto = false;
};

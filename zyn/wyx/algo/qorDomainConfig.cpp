// The cluster configuration of one engine call: contents, lookups, id rules,
// admission checks for new nodes and allocation changes, the sanity check and
// repair before every call, and the writer of the configuration section of a
// dump (its reader is in qorDomainLoad.cpp).

#include "wyx/algo/qorDomainConfig.h"

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorIdLine.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"

#include "nurvo/moRef.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

namespace {

// The serial of the next configuration made.
uint64_t NextConfigSerial()
{
   // The increment comes before the read, so the first configuration gets serial 1 and 0 is never
   // handed out until the counter wraps. The atomic gives configurations made at the same time on
   // different threads different serials.
   static std::atomic<uint64_t> last{0};
   return ++last;
}

// The resources that the admission checks and the capacity repair walk; other entries of the
// resource enumeration are not compared there.
constexpr QorResource kConfigHostResources[] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};

// Bytes rounded up to whole MB (without the sum that would wrap for a
// prediction near the top of the range read from a dump).
uint64_t BytesToMBRoundUp(uint64_t bytes)
{
   // A remainder of even one byte adds a whole MB, while 0 bytes stays 0. FixVmOverhead relies on
   // that, because it reads 0 as "no value found".
   return bytes / ZynQorUtil::MB + (bytes % ZynQorUtil::MB != 0 ? 1 : 0);
}

} // namespace

// Takes over the host and VM sets and indexes all three kinds by id. The sets of entities with
// statistics stay empty here, and CheckCapacity sums only hosts with statistics, so they have to
// be filled before CheckAndFix can return anything but QOR_EMPTY_DOMAIN.
QorDomainConfig::QorDomainConfig(QorTime timeStamp, QorIdSet<QorHost> hosts, QorIdSet<QorVm> vms,
                                 const QorResGroupMap& groups, int zabrixRate, int hostPowerActionRate,
                                 const Brakvel::Ref<Nurvo::MoRef>& domainMoRef)
   : _domainMoRef(domainMoRef),
     _zabrixRate(zabrixRate),
     _hostPowerActionRate(hostPowerActionRate),
     _timeStamp(timeStamp),
     _serial(NextConfigSerial()),
     _diskMapMutex(Brakvel::System::GetSystemFactory()->CreateMutex())
{
   _hosts = std::move(hosts);
   _vms = std::move(vms);
   // The id map is filled at its end where it can: the ids of one kind
   // follow those of the kind before (a wrong hint only costs a search).
   for (const auto& entry : groups) {
      _groups.insert(entry.second);
      // If an id occurs twice, the later entry wins in the id map: a host replaces a group, and a
      // VM replaces either.
      _id2Obj.insert_or_assign(_id2Obj.end(), entry.second->GetId(), entry.second);
   }
   for (const auto& host : _hosts) {
      _id2Obj.insert_or_assign(_id2Obj.end(), host->GetId(), host);
   }
   for (const auto& vm : _vms) {
      _id2Obj.insert_or_assign(_id2Obj.end(), vm->GetId(), vm);
   }
}

QorDomainConfig::QorDomainConfig(const Brakvel::Ref<Nurvo::MoRef>& domainMoRef)
   : _domainMoRef(domainMoRef),
     _zabrixRate(0),
     _hostPowerActionRate(0),
     _timeStamp(0),
     _serial(NextConfigSerial()),
     _diskMapMutex(Brakvel::System::GetSystemFactory()->CreateMutex())
{
}

QorDomainConfig::~QorDomainConfig()
{
   Cleanup();
}

// ---------------------------------------------------------------------------
// Contents

void QorDomainConfig::AddNewObjectToMaps(const Brakvel::Ref<QorObject>& object)
{
   // Makes the object findable by id only and replaces an earlier holder of that id. Walks over
   // _vms, _hosts, _groups or _datastores do not meet it.
   _id2Obj[object->GetId()] = object;
}

bool QorDomainConfig::AddNewObject(const Brakvel::Ref<QorObject>& object)
{
   // A taken id is refused before anything changes, so a false return leaves the configuration as
   // it was.
   if (_id2Obj.count(object->GetId()) != 0) {
      return false;
   }
   _id2Obj[object->GetId()] = object;
   switch (object->GetObjectType()) {
   case QOR_OBJECT_TYPE_VM: _vms.insert(Brakvel::Narrow<QorVm>(object)); break;
   case QOR_OBJECT_TYPE_GROUP: _groups.insert(Brakvel::Narrow<QorGroup>(object)); break;
   case QOR_OBJECT_TYPE_HOST: _hosts.insert(Brakvel::Narrow<QorHost>(object)); break;
   default:
      // An object that is not a datastore either stays in the id map alone, and the method still
      // returns true.
      if (Brakvel::Ref<QorDatastore> ds = Brakvel::Narrow<QorDatastore>(object)) {
         _datastores.insert(ds);
      }
      break;
   }
   return true;
}

void QorDomainConfig::AddNewVm(const Brakvel::Ref<QorVm>& vm)
{
   // A destination that this configuration does not hold is cleared in the VM object itself. Hosts
   // therefore have to be added before the VMs that are bound for them.
   if (!IsCurrentHost(vm->_destHostId)) {
      vm->_destHostId = QOR_INVALID_ID;
   }
   _id2Obj[vm->GetId()] = vm;
   // Inserting alone would keep the older object, since a set does not replace an equal element;
   // the id map and _vms would then hold different objects for one id.
   _vms.erase(vm); // a VM with the same id
   _vms.insert(vm);
}

bool QorDomainConfig::RemoveVm(const Brakvel::Ref<QorVm>& vm)
{
   // Hold the VM while it leaves the sets that keep it alive.
   const Brakvel::Ref<QorVm> keep = vm;
   // The argument may refer to an element of a set that is erased from below, so everything from
   // here on goes through keep.
   const auto it = _id2Obj.find(keep->GetId());
   if (it == _id2Obj.end()) {
      return false;
   }
   _id2Obj.erase(it);
   if (keep->_parent != nullptr) {
      keep->_parent->RemoveChild(keep->GetId());
   }
   _vms.erase(keep);
   // A VM that left the configuration has no statistics to be read either.
   _vmsWithStatsRemovals += _vmsWithStats.erase(keep);
   return true;
}

void QorDomainConfig::RemoveSpareVm(std::list<Brakvel::Ref<QorVm>>::iterator position)
{
   // The list entry is erased even when RemoveVm finds no such id, which is what lets
   // ClearSpareVms come to an end. The erase invalidates the position, so a caller walking the
   // list must fetch the next one first.
   RemoveVm(*position);
   _spareVms.erase(position);
}

void QorDomainConfig::ClearSpareVms()
{
   while (!_spareVms.empty()) {
      RemoveSpareVm(_spareVms.begin());
   }
}

void QorDomainConfig::DeleteAllObjectSets()
{
   // Only this configuration's own references are dropped: no VM is taken out of its pool here,
   // and _spareVms is not touched. Cleanup deals with the spare VMs first for that reason.
   _hostsWithStats.clear();
   _vmsWithStats.clear();
   _vmsWithStatsRemovals++;
   _groups.clear();
   _vms.clear();
   _hosts.clear();
   _datastores.clear();
   _id2Obj.clear();
   _resourceRoot = nullptr;
}

void QorDomainConfig::Cleanup()
{
   // The spare VMs leave their pools while the id map still knows them: the
   // pools outlive this configuration and must not keep counting them.
   ClearSpareVms();
   DeleteAllObjectSets();
}

void QorDomainConfig::RemoveAffinityRules()
{
   // The rules are cleared in the VM and disk objects themselves, so any other holder of these
   // objects sees them gone too.
   for (const auto& vm : _vms) {
      vm->_affineVMs.clear();
      vm->_incompatibleVMs.clear();
      vm->_disksAffined = false;
      for (const auto& disk : vm->_disks) {
         disk->_affineDisks.clear();
         disk->_incompatibleDisks.clear();
      }
   }
}

void QorDomainConfig::PickEntitiesWithStats(const std::set<QorId>& vmIds, const std::set<QorId>& hostIds)
{
   // The earlier choice is dropped, not added to. Ids that match no host or VM of this
   // configuration have no effect and are not logged.
   _hostsWithStats.clear();
   _vmsWithStats.clear();
   _vmsWithStatsRemovals++;
   // Both sets fill in the id order of the sets walked: each insertion goes
   // at the end.
   for (const auto& host : _hosts) {
      if (hostIds.count(host->GetId()) != 0) {
         _hostsWithStats.insert(_hostsWithStats.end(), host);
      } else {
         QOR_LOG(qorLogVar, QorLevel::error, "Ignoring host %1 with no stats", host->GetName());
      }
   }
   for (const auto& vm : _vms) {
      if (vmIds.count(vm->GetId()) != 0) {
         _vmsWithStats.insert(_vmsWithStats.end(), vm);
      } else {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Ignoring VM %1 with no stats", vm->GetName());
      }
   }
}

void QorDomainConfig::TakeEveryEntityWithStats()
{
   // These are copies of the sets as they stand now: a host or VM added to the configuration later
   // is not in them until AddObjectWithStats enters it.
   _hostsWithStats = _hosts;
   _vmsWithStats = _vms;
   _vmsWithStatsRemovals++;
}

void QorDomainConfig::AddObjectWithStats(const Brakvel::Ref<QorObject>& object)
{
   // Enters the object only among those with statistics; the id map and the main sets are the
   // business of AddNewObject. Objects that are neither VM nor host are ignored.
   if (object->IsVm()) {
      _vmsWithStats.insert(Brakvel::Narrow<QorVm>(object));
   } else if (Brakvel::Ref<QorHost> host = Brakvel::Narrow<QorHost>(object)) {
      _hostsWithStats.insert(host);
   }
}

// ---------------------------------------------------------------------------
// Lookups

Brakvel::Ref<QorObject> QorDomainConfig::FindQorObjectWithId(QorId id) const
{
   // The invalid id never reaches the map, so an object entered under it cannot be found.
   if (id == QOR_INVALID_ID) {
      return nullptr;
   }
   const auto it = _id2Obj.find(id);
   return it == _id2Obj.end() ? nullptr : it->second;
}

// The name of an object of this configuration, for log lines about actions
// and faults: "NotFoundObject" for the invalid id or an id it does not hold.
const std::string& QorDomainConfig::GetObjectNameWithId(QorId id) const
{
   if (id == QOR_INVALID_ID) {
      return NOT_FOUND_OBJECT;
   }
   // The returned reference points into the object. A caller about to remove the object has to
   // copy the name first.
   const auto it = _id2Obj.find(id);
   // The configuration keeps the object, and so its name, alive.
   return it == _id2Obj.end() ? NOT_FOUND_OBJECT : it->second->GetName();
}

Brakvel::Ref<QorHost> QorDomainConfig::FindHostWithId(QorId id) const
{
   // An id held by another kind of object gives null as well, which is why IsCurrentHost can use
   // this as its test.
   return Brakvel::Narrow<QorHost>(FindQorObjectWithId(id));
}

Brakvel::Ref<QorVm> QorDomainConfig::FindVmWithId(QorId id) const
{
   return Brakvel::Narrow<QorVm>(FindQorObjectWithId(id));
}

Brakvel::Ref<QorGroup> QorDomainConfig::FindGroupWithId(QorId id) const
{
   return Brakvel::Narrow<QorGroup>(FindQorObjectWithId(id));
}

bool QorDomainConfig::IsCurrentHost(QorId id) const
{
   return FindHostWithId(id) != nullptr;
}

void QorDomainConfig::GetHostIds(std::set<QorId>& ids) const
{
   // Unlike GetVmIds, which walks every VM, this gives only hosts with statistics. Both add to the
   // caller's set without clearing it.
   for (const auto& host : _hostsWithStats) {
      ids.insert(host->GetId());
   }
}

void QorDomainConfig::GetVmIds(ZynQorVmState state, std::set<QorId>& ids) const
{
   for (const auto& vm : _vms) {
      // QOR_NUM_VALID_VM_STATES is not a state to match here but stands for "any state".
      if (state == QOR_NUM_VALID_VM_STATES || vm->_vmState == state) {
         ids.insert(vm->GetId());
      }
   }
}

bool QorDomainConfig::IsFullyConnected() const
{
   std::set<QorId> hostIds;
   for (const auto& host : _hosts) {
      hostIds.insert(host->GetId());
   }
   for (const auto& ds : _datastores) {
      // The sets must be equal, not merely overlap: with hosts 1 and 2, a datastore connected to
      // 1, 2 and 3 gives false just as one connected to 1 alone does. With no datastores the
      // answer is true.
      if (ds->_connectedHosts != hostIds) {
         return false;
      }
   }
   return true;
}

// ---------------------------------------------------------------------------
// Ids

QorId QorDomainConfig::GetUniqueQorId()
{
   QorId id;
   do {
      // Bit 31 is set in every id made here, so none is below 2147483648. The id is only checked
      // against the id map, not entered: the caller has to register it.
      id = ZynQorUtil::GetNewUniqueId() | 0x80000000ULL;
   } while (_id2Obj.count(id) != 0);
   return id;
}

QorId QorDomainConfig::GetQorIdForDisk(QorId vmId, int diskId)
{
   // The lock covers the lookup and both insertions. Two threads asking for the same disk thus get
   // the same id, and the two maps stay inverses of each other.
   Brakvel::System::Synchronized lock(_diskMapMutex);
   const VmDiskKey key(vmId, diskId);
   const auto it = _vmDisk2QorIdMap.find(key);
   if (it != _vmDisk2QorIdMap.end()) {
      return it->second;
   }
   const QorId id = GetUniqueQorId();
   _qor2VmDiskIdMap[id] = key;
   _vmDisk2QorIdMap[key] = id;
   return id;
}

// ---------------------------------------------------------------------------
// Admission checks

bool QorDomainConfig::AllowNewNode(const Brakvel::Ref<QorGroup>& parent, const Brakvel::Ref<QorNode>& node) const
{
   if (!node->_qorAlloc.LimitsValid()) {
      QOR_LOG(qorLogVar, QorLevel::error, "AllowNewNode: invalid qor allocation for node %1", node->GetName());
      return false;
   }
   bool ok = true;
   // Both resources are checked even after one has failed, so the log shows every shortage.
   // Needing exactly what is available is allowed.
   for (const QorResource rsc : kConfigHostResources) {
      const int available = parent->GetAvailableMin(rsc, false);
      const int needed = node->GetUsedMin(rsc);
      if (available < needed) {
         const QorResourceAllocInfo& info = parent->_qorAlloc._resAlloc[rsc];
         QOR_LOG(qorLogVar, QorLevel::info,
                 "AllowNewNode: group min exceeded, group %1 rsc %2, capacity %3 %4, children using %5, available %6, "
                 "needed %7",
                 parent->GetName(), QorResourceStr(rsc), info.GetReservationOr0(),
                 info.IsExpandable() ? "(expandable)" : "(noexp)", parent->GetChildrenUsedMin(rsc), available,
                 needed);
         ok = false;
      }
   }
   return ok;
}

bool QorDomainConfig::AllowAllocChange(const Brakvel::Ref<QorNode>& node, const QorAlloc& newAlloc) const
{
   // A node without a parent is refused, since there is no pool to take the growth from.
   QorGroup* parent = node->_parent;
   if (parent == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "attempting to change alloc for node %1 with root?", node->GetName());
      return false;
   }
   if (!node->_qorAlloc.LimitsValid()) {
      QOR_LOG(qorLogVar, QorLevel::error, "invalid qor allocation for node %1", node->GetName());
      return false;
   }
   const QorGroup* pool = node->IsGroup() ? static_cast<const QorGroup*>(node.GetPtr()) : nullptr;
   bool ok = true;
   for (const QorResource rsc : kConfigHostResources) {
      const QorResourceAllocInfo& cur = node->_qorAlloc._resAlloc[rsc];
      const QorResourceAllocInfo& next = newAlloc._resAlloc[rsc];
      // What the node already takes from its parent: its reservation, or for a pool the use of its
      // children if that is larger. With a reservation of 1000 and children using 1500, a new
      // reservation of 1800 grows by 300, not 800, and only those 300 must be available.
      int64_t effective = cur.GetReservationOr0();
      if (pool != nullptr) {
         effective = std::max<int64_t>(effective, pool->GetChildrenUsedMin(rsc));
      }
      const int64_t growth = next.GetReservationOr0() - effective;
      if (growth > 0) {
         const int available = parent->GetAvailableMin(rsc, false);
         if (available < growth) {
            const QorResourceAllocInfo& pinfo = parent->_qorAlloc._resAlloc[rsc];
            QOR_LOG(qorLogVar, QorLevel::error,
                    "group min exceeded in alloc change check, group %1 rsc %2,capacity %3%4, children using %5, "
                    "available %6, needed %7",
                    parent->GetName(), QorResourceStr(rsc), pinfo.GetReservationOr0(),
                    pinfo.IsExpandable() ? " (expandable)" : "", parent->GetChildrenUsedMin(rsc), available, growth);
            ok = false;
         }
      }
      // A pool that cannot expand must cover its children by itself. With children using 1500, a
      // new reservation of 1200 is refused although it asks nothing more of the parent; an
      // expandable pool passes this test.
      if (pool != nullptr && !next.IsExpandable() && next.GetReservationOr0() < pool->GetChildrenUsedMin(rsc)) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "child min deceeded in alloc change check, group %1 rsc %2,capacity %3%4, children using %5, "
                 "available %6, needed %7",
                 node->GetName(), QorResourceStr(rsc), cur.GetReservationOr0(),
                 cur.IsExpandable() ? " (expandable)" : "", pool->GetChildrenUsedMin(rsc),
                 pool->GetAvailableMin(rsc, false), -growth);
         ok = false;
      }
   }
   return ok;
}

// ---------------------------------------------------------------------------
// Sanity check

QorStatus QorDomainConfig::CheckAndFix(bool fixOverheads, bool checkPools, QorFaults& faults)
{
   // Overheads come first so that the walk over the pools already meets the corrected VM values.
   if (fixOverheads) {
      FixVmOverhead();
   }
   if (!checkPools || !_resourceRoot) {
      // Without a pool check the only question is whether the hosts with statistics have any CPU
      // and memory at all. The sums themselves are not used.
      int capacity[QOR_RESOURCE_NUM];
      return CheckCapacity(capacity);
   }
   QorSanityContext context;
   // The walk over the tree comes before CheckCapacity, which compares the minimums gathered in
   // the context with the hosts' capacity.
   _resourceRoot->CheckAndFix(context, faults);
   const QorStatus status = CheckCapacity(context, faults);
   _resourceRoot->_reqMin.clear();
   return status;
}

namespace {

// CPU and memory capacity of the hosts with statistics, summed in 64 bits.
void SumCapacity(const QorIdSet<QorHost>& hosts, int64_t capacity[QOR_RESOURCE_NUM])
{
   // Every entry is zeroed, also those that are not summed, because the first CheckCapacity
   // converts the whole array. The sums need 64 bits: two hosts of 2000000000 give 4000000000,
   // past the int limit of 2147483647.
   std::fill(capacity, capacity + QOR_RESOURCE_NUM, 0);
   for (const auto& host : hosts) {
      capacity[QOR_RESOURCE_CPU] += host->_capacity._total[QOR_RESOURCE_CPU];
      capacity[QOR_RESOURCE_MEM] += host->_capacity._total[QOR_RESOURCE_MEM];
   }
}

} // namespace

QorStatus QorDomainConfig::CheckCapacity(int capacity[QOR_RESOURCE_NUM])
{
   int64_t sums[QOR_RESOURCE_NUM];
   SumCapacity(_hostsWithStats, sums);
   for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
      capacity[r] = QorSaturate<int>(sums[r]);
   }
   // The status is taken from the 64-bit sums. The caller's array is filled in either case.
   return (sums[QOR_RESOURCE_CPU] <= 0 || sums[QOR_RESOURCE_MEM] <= 0) ? QOR_EMPTY_DOMAIN : QOR_OK;
}

// Works through remedies in a fixed order and stops at the first that is enough: the minimums fit
// as they are, powering-on VMs are removed, pools over their capacity are repaired, spare VMs are
// given up. Only when all of these fall short is the state invalid.
QorStatus QorDomainConfig::CheckCapacity(QorSanityContext& context, QorFaults& faults)
{
   int64_t capacity[QOR_RESOURCE_NUM];
   SumCapacity(_hostsWithStats, capacity);
   if (capacity[QOR_RESOURCE_CPU] <= 0 || capacity[QOR_RESOURCE_MEM] <= 0) {
      return QOR_EMPTY_DOMAIN;
   }
   // The pools work on 32-bit settings: a larger cluster is as good as one of
   // the largest representable size.
   int capacity32[QOR_RESOURCE_NUM];
   for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
      capacity32[r] = QorSaturate<int>(capacity[r]);
   }

   // Only chooses the wording of the last log line; the status returned is the same either way.
   const bool anyPoweringOn = std::any_of(_vms.begin(), _vms.end(), [](const Brakvel::Ref<QorVm>& vm) {
      return vm->_vmState == QOR_VM_POWERING_ON;
   });

   QorGroup* root = _resourceRoot.GetPtr();
   // With no pool tree there is nothing to repair, so the comparison alone decides. CheckAndFix
   // calls this method only when a root is set.
   if (root == nullptr) {
      return context.usedMin[QOR_RESOURCE_CPU] <= capacity[QOR_RESOURCE_CPU] &&
                   context.usedMin[QOR_RESOURCE_MEM] <= capacity[QOR_RESOURCE_MEM]
                ? QOR_OK
                : QOR_FAILURE_INVALID_STATE;
   }
   for (const QorResource rsc : kConfigHostResources) {
      // The root pool stands for the whole cluster, so its reservation and limit are overwritten
      // with the hosts' capacity at each check, whatever they held and whatever the outcome.
      QorResourceAllocInfo& info = root->_qorAlloc._resAlloc[rsc];
      info._reservation = capacity32[rsc];
      info._limit = capacity32[rsc];
   }
   if (context.usedMin[QOR_RESOURCE_CPU] <= capacity[QOR_RESOURCE_CPU] &&
       context.usedMin[QOR_RESOURCE_MEM] <= capacity[QOR_RESOURCE_MEM]) {
      return QOR_OK;
   }

   if (root->RemovePoweringOnVms(capacity32, context, faults)) {
      return QOR_OK;
   }

   bool repaired = true;
   for (const QorResource rsc : kConfigHostResources) {
      if (capacity[rsc] < context.usedMin[rsc]) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "CheckCapacity: group min sum exceeds capacity, rsc %1, reservations %2, capacity %3",
                 QorResourceStr(rsc), context.usedMin[rsc], capacity[rsc]);
         // A failure for CPU does not stop the attempt for memory. Success for every resource that
         // was over is taken as the final answer, without comparing the sums again.
         if (!root->RepairRedGroup(rsc, capacity32[rsc], context)) {
            repaired = false;
         }
      }
   }
   if (repaired) {
      return QOR_OK;
   }

   QorResource rsc = QOR_RESOURCE_CPU;
   // A ratio above 1 means that more is reserved than the hosts have: minimums of 1200 against a
   // capacity of 1000 give 1.2.
   float ratio = ZynQorUtil::GetDemandCapacityRatio(capacity, context.usedMin, rsc);
   for (auto it = _spareVms.begin(); it != _spareVms.end() && ratio > 1.0f;) {
      const Brakvel::Ref<QorVm> vm = *it;
      // The successor is taken now because RemoveSpareVm erases the current position. The
      // reference in vm keeps the object alive through the removal.
      auto next = std::next(it);
      // A spare VM that reserves nothing of this resource is kept, as giving it up would not lower
      // the demand for it.
      if (vm->GetUsedMin(rsc) > 0) {
         QOR_LOG(qorLogVar, QorLevel::warning, "CheckCapacity: removing spare VM %1", vm->GetName());
         for (const QorResource r : kConfigHostResources) {
            // The VM's share is read before it leaves its pool and is taken off for both
            // resources, so the ratio computed next reflects the removal.
            const int used = vm->GetUsedMin(r);
            context.usedMin[r] -= used;
            context.requiredMin[r] -= used;
         }
         RemoveSpareVm(it);
      }
      it = next;
      ratio = ZynQorUtil::GetDemandCapacityRatio(capacity, context.usedMin, rsc);
   }
   // The loop also ends when the list runs out, so the ratio has to be tested again. Spare VMs
   // already given up stay removed even if the result is a failure.
   if (ratio <= 1.0f) {
      return QOR_OK;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose,
           anyPoweringOn ? "CheckCapacity: demand exceeds capacity" : "CheckCapacity: powered on VMs exceed capacity");
   return QOR_FAILURE_INVALID_STATE;
}

void QorDomainConfig::FixVmOverhead()
{
   for (const auto& vm : _vms) {
      switch (vm->_vmState) {
      case QOR_VM_POWERED_ON:
      case QOR_VM_HOT_MIGRATING:
         // A limit below what is already reserved cannot hold, so the limit is dropped and the
         // reservation kept: limit 100 with 150 reserved leaves 150 and no limit.
         if (vm->GetOverheadLimit() < vm->_ovhdRsvdMB) {
            vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.reset();
         }
         break;
      case QOR_VM_POWERING_ON: {
         const VmOverheadMap& predictions = vm->_predictedOverheadMap;
         // Zero means that no prediction has been found yet. The destination host's own prediction
         // is tried first, then the smallest of all hosts; if both give nothing, the VM keeps the
         // reservation it has.
         uint64_t value = 0;
         const Brakvel::Ref<QorHost> dest = FindHostWithId(vm->_destHostId);
         // Predictions are keyed by the host's reference id, so a host without a reference cannot
         // be looked up and the fallback applies.
         if (dest && dest->_moRef) {
            const uint64_t* bytes = predictions.FindOverhead(dest->_moRef->GetId());
            if (bytes != nullptr && *bytes != OMM_MAX_OVERHEAD_BYTES) {
               value = BytesToMBRoundUp(*bytes);
            }
         }
         if (value == 0) {
            // The smallest real prediction; the "no prediction" marker is
            // not one.
            uint64_t smallest = OMM_MAX_OVERHEAD_BYTES;
            predictions.ForEach([&smallest](const std::string&, uint64_t bytes) {
               if (bytes != OMM_MAX_OVERHEAD_BYTES) {
                  smallest = std::min(smallest, bytes);
               }
            });
            // With no usable destination and predictions of 300 MB, 120 MB and the marker, the
            // result is 120.
            if (smallest != OMM_MAX_OVERHEAD_BYTES) {
               value = BytesToMBRoundUp(smallest);
            }
         }
         if (value > 0) {
            vm->_ovhdRsvdMB = QorSaturate<int>(value);
         }
         break;
      }
      default: break;
      }
   }
}

bool QorDomainConfig::MakeCachedSnapshotConsistent(const Brakvel::Ref<QorVm>& vm)
{
   const QorId vmId = vm->GetId();
   // Changes made from here on, to this VM and to the VMs it names, are not undone when a later
   // test returns false.
   vm->_compatSet.FilterHosts(_id2Obj);
   vm->_compatSetNoHardRules.FilterHosts(_id2Obj);
   vm->_preferredSet.FilterHosts(_id2Obj);

   Brakvel::Ref<QorVm> partner;
   // The first affine VM that the configuration holds serves as the witness for the whole group.
   for (const QorId id : vm->_affineVMs) {
      partner = FindVmWithId(id);
      if (partner) {
         break;
      }
   }
   if (partner) {
      // Members of a group must name each other. If VM 5 lists 6 and 7, and 6 lists 5 and 7, then
      // adding 6 and taking out 5 gives 6 and 7, which matches. It also matches if 6 does not list
      // 5 yet; the loop below enters that link.
      std::set<QorId> expected = partner->_affineVMs;
      expected.insert(partner->GetId());
      expected.erase(vmId);
      if (expected != vm->_affineVMs) {
         QOR_LOG(qorLogVar, QorLevel::verbose,
                 "MakeCachedSnapshotConsistent: inconsistent affinity set: VM %1, affined VM %2", vmId,
                 partner->GetId());
         return false;
      }
      for (const QorId id : vm->_affineVMs) {
         const Brakvel::Ref<QorVm> other = FindVmWithId(id);
         if (!other) {
            QOR_LOG(qorLogVar, QorLevel::verbose,
                    "MakeCachedSnapshotConsistent: VM %1: affined VM %2 not found in cache", vmId, id);
            return false;
         }
         other->_affineVMs.insert(vmId);
      }
   } else if (!vm->_affineVMs.empty()) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "MakeCachedSnapshotConsistent: VM %1 has no affined VM in cache", vmId);
      return false;
   }

   // Incompatible VMs are treated more mildly than affine ones: unknown ids are dropped, and each
   // known VM gets the link back. If 8 and 9 are listed and only 8 is held, 8 remains. The result
   // is built aside because the loop is still walking the old set.
   std::set<QorId> incompatible;
   for (const QorId id : vm->_incompatibleVMs) {
      if (const Brakvel::Ref<QorVm> other = FindVmWithId(id)) {
         incompatible.insert(id);
         other->_incompatibleVMs.insert(vmId);
      }
   }
   vm->_incompatibleVMs.swap(incompatible);

   switch (vm->_vmState) {
   case QOR_VM_POWERING_ON:
      // A VM powering on may have no destination yet, but one that is named must be a host of this
      // configuration.
      if (vm->_destHostId != QOR_INVALID_ID && !IsCurrentHost(vm->_destHostId)) {
         QOR_LOG(qorLogVar, QorLevel::verbose,
                 "MakeCachedSnapshotConsistent: target host (%1) of VM %2 cannot be found in cache", vm->_destHostId,
                 vmId);
         return false;
      }
      break;
   case QOR_VM_HOT_MIGRATING:
      // For a migrating VM either end may be unknown; that end is set to the invalid id and the VM
      // is still accepted.
      if (!IsCurrentHost(vm->_destHostId)) {
         vm->_destHostId = QOR_INVALID_ID;
      }
      if (!IsCurrentHost(vm->_runningOn)) {
         vm->_runningOn = QOR_INVALID_ID;
      }
      break;
   default:
      // In the remaining states a VM is not on its way anywhere, so a destination contradicts the
      // state.
      if (vm->_destHostId != QOR_INVALID_ID) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "MakeCachedSnapshotConsistent: VM %1 is in %2 state and has a target host %3",
                 vmId, static_cast<int>(vm->_vmState), vm->_destHostId);
         return false;
      }
      break;
   }
   return true;
}

// ---------------------------------------------------------------------------
// Dump section

void QorDomainConfig::Dump(FILE* file, bool minimal) const
{
   // The pool tree is recorded by its root's id alone, with the invalid id standing for no tree;
   // the pools themselves follow in the groups section.
   QorDumpWrite(file, "QorDomainConfig\t%d\t%d\t%lu\t%lu\n", _zabrixRate, _hostPowerActionRate,
                _resourceRoot ? _resourceRoot->GetId() : QOR_INVALID_ID, _timeStamp);
   if (minimal) {
      QorDumpWrite(file, "%s", kQorMinimalDumpMarker);
   } else {
      QorDumpWrite(file, "QorDomainConfig::_hosts\t%zu\n", _hosts.size());
      for (const auto& host : _hosts) {
         host->Dump(file);
      }
   }

   // The count covers all VMs in both forms. A minimal dump then writes only those powering on, so
   // its VM records are ended by the closing line and not by the count.
   QorDumpWrite(file, "QorDomainConfig::_vms\t%zu\n", _vms.size());
   for (const auto& vm : _vms) {
      if (!minimal || vm->_vmState == QOR_VM_POWERING_ON) {
         vm->Dump(file);
      }
   }
   if (minimal) {
      QorDumpWrite(file, " ------End Minimal Dump: Powering on VMs ------ \n");
      return;
   }

   QorDumpWrite(file, "QorDomainConfig::_groups\t%zu\n", _groups.size());
   for (const auto& group : _groups) {
      group->Dump(file);
   }

   // Ids are enough here, as the hosts and VMs themselves have been written in full above.
   QorDumpIdLine(file, "QorDomainConfig::_hostsWithStats\t%zu\t", _hostsWithStats);
   QorDumpIdLine(file, "QorDomainConfig::_vmsWithStats\t%zu\t", _vmsWithStats);

   QorDumpWrite(file, "QorDomainConfig::_datastores\t%zu\n", _datastores.size());
   for (const auto& ds : _datastores) {
      ds->Dump(file);
   }

   QorDumpWrite(file, "QorDomainConfig::_storageProfiles\t%zu\n", _storageProfiles.size());
   for (const auto& profile : _storageProfiles) {
      QorDumpWrite(file, "QorDomainConfig::profile\t%s\n", QorDumpToken("QorDomainConfig::profile", profile));
   }

   // Each recommendation's record carries its position in the list and the
   // positions of its prerequisites.
   SetPosInList(_pendingActions);
   QorDumpWrite(file, "QorDomainConfig::PendingActions\t%zu\n", _pendingActions.size());
   for (const auto& rec : _pendingActions) {
      rec->Dump(file);
   }

   QorDumpWrite(file, "QorDomainConfig::_kasloParent2HostIds\t%zu\n", _kasloParent2HostIds.size());
   for (const auto& entry : _kasloParent2HostIds) {
      QorDumpWrite(file, "QorDomainConfig::ForkParent\t%s\n",
                   QorDumpToken("QorDomainConfig::ForkParent", entry.first));
      entry.second.Dump(file);
   }
   QorDumpWrite(file, "QorDomainConfig::_kasloChild2Parents\t%zu\n", _kasloChild2Parents.size());
   for (const auto& entry : _kasloChild2Parents) {
      QorDumpWrite(file, "QorDomainConfig::ForkChild\t%s\n",
                   QorDumpToken("QorDomainConfig::ForkChild", entry.first));
      // Each child has its own count of parents, written ahead of their records, so that the end
      // of one child's list can be told from the start of the next.
      QorDumpWrite(file, "QorDomainConfig::NumOfParents\t%zu\n", entry.second.size());
      for (const auto& parent : entry.second) {
         parent->Dump(file);
      }
   }

   // The label passed in is what tells these five sets apart in the dump.
   _inQuarantine.Dump(file, "QorDomainConfig::_inQuarantine");
   _enteringQuarantine.Dump(file, "QorDomainConfig::_enteringQuarantine");
   _exitingQuarantine.Dump(file, "QorDomainConfig::_exitingQuarantine");
   _enteringMaintenanceMode.Dump(file, "QorDomainConfig::_enteringMaintenanceMode");
   _allQuarantinedExceptMaint.Dump(file, "QorDomainConfig::_allQuarantinedExceptMaint");

   QorDumpWrite(file, "QorDomainConfig::_isInfraUpdateHaEnabled\t%d\n", _isInfraUpdateHaEnabled ? 1 : 0);
   QorDumpWrite(file, "QorDomainConfig::_isInfraUpdateHaAuto\t%d\n", _isInfraUpdateHaAuto ? 1 : 0);
   QorDumpWrite(file, "QorDomainConfig::_proactiveWyxEnabled\t%d\n", _proactiveWyxEnabled ? 1 : 0);
}

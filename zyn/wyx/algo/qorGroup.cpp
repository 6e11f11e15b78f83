// The resource pool: children, used and available reservations, the recursive
// check and repair of reservations before every engine call, and the pool's
// dump record.

#include "wyx/algo/qorGroup.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"

#include "kox/faults.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

constexpr QorResource kGroupHostResources[] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};

// a - b for the unsigned required minimums, never below 0.
uint32_t SubSaturated(uint32_t a, uint32_t b)
{
   return b >= a ? 0 : a - b;
}

// The required minimum of a VM or pool as recorded: never negative.
uint32_t ToReqMin(int value)
{
   return value < 0 ? 0 : static_cast<uint32_t>(value);
}

void AddContext(QorSanityContext& to, const QorSanityContext& from)
{
   for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
      QorSanityAdd(to.usedMin[r], from.usedMin[r]);
      QorSanityAdd(to.requiredMin[r], from.requiredMin[r]);
   }
   to.newVms.insert(to.newVms.end(), from.newVms.begin(), from.newVms.end());
}

// Set while the checking build computes a pool's figures the long way: the
// kept sums are then ignored, as if no scope covered the tree. One per
// thread, so that a check never hides the sums from another thread.
thread_local bool tIgnoreKeptSums = false;

// Ignores the kept sums while it lives.
class PoolSumsLongWay {
public:
   PoolSumsLongWay() : _was(tIgnoreKeptSums) { tIgnoreKeptSums = true; }
   ~PoolSumsLongWay() { tIgnoreKeptSums = _was; }
   PoolSumsLongWay(const PoolSumsLongWay&) = delete;
   PoolSumsLongWay& operator=(const PoolSumsLongWay&) = delete;

private:
   bool _was;
};

} // namespace

QorGroup::QorGroup(const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name, QorId id)
   : QorNode(id, moRef, name, nullptr)
{
}

// The children outlive the pool only through other holders; they must not
// point back to it. A pool tree may be thousands of pools deep, and a pool
// that held the last reference to a child pool would destroy the subtree by
// recursion, a frame per level: the pools whose last reference is in hand
// give up their children to a stack of our own first, so each is destroyed
// childless.
QorGroup::~QorGroup()
{
   std::vector<Brakvel::Ref<QorNode>> pending;
   auto giveUpChildren = [&pending](QorGroup* pool) {
      for (const auto& child : pool->_children) {
         if (child->_parent == pool) {
            child->_parent = nullptr;
         }
         pending.push_back(child);
      }
      pool->_children.clear();
   };
   giveUpChildren(this);
   while (!pending.empty()) {
      const Brakvel::Ref<QorNode> node = std::move(pending.back());
      pending.pop_back();
      if (node->IsGroup() && node->GetRefCount() == 1) {
         giveUpChildren(static_cast<QorGroup*>(node.GetPtr()));
      }
   }
}

QorObjectType QorGroup::GetObjectType() const
{
   return QOR_OBJECT_TYPE_GROUP;
}

int QorGroup::GetShareScale(QorResource rsc) const
{
   return rsc == QOR_RESOURCE_CPU ? CPU_MAX_SCALING_FACTOR : MEM_MAX_SCALING_FACTOR;
}

int QorGroup::GetUsedMin(QorResource rsc) const
{
   if (const QorPoolSums* sums = KeptSumsOf(rsc)) {
      return QorPoolSumsScope::UsedMin(*sums, rsc);
   }
   const QorResourceAllocInfo& info = _qorAlloc._resAlloc[rsc];
   return UsedMinOf(info, info.IsExpandable() ? GetChildrenUsedMin(rsc) : 0);
}

int QorGroup::UsedMinOf(const QorResourceAllocInfo& info, int childrenUsed)
{
   const int reservation = info.GetReservationOr0();
   if (info.IsExpandable()) {
      return std::max(reservation, childrenUsed);
   }
   return reservation;
}

namespace {
std::atomic<uint64_t> gTreeChangeCount{0};
} // namespace

uint64_t QorGroup::TreeChangeCount()
{
   return gTreeChangeCount.load(std::memory_order_relaxed);
}

void QorGroup::AddChild(const Brakvel::Ref<QorNode>& node)
{
   gTreeChangeCount.fetch_add(1, std::memory_order_relaxed);
   const bool inserted = _children.insert(node).second;
   node->SetParent(this);
   QorPoolSums* sums = Sums();
   if (sums == nullptr) {
      return;
   }
   QorPoolSumsScope* scope = sums->scope;
   if (node->IsGroup()) {
      QorGroup* pool = static_cast<QorGroup*>(node.GetPtr());
      if (QorPoolSums* poolSums = pool->Sums()) {
         // Its available minimums came from another parent.
         QorPoolSumsScope::Forget(poolSums);
      } else if (inserted) {
         scope->Cover(pool);
      }
   }
   if (inserted) {
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         scope->ChildUsedChanged(sums, r, node->GetUsedMin(static_cast<QorResource>(r)));
      }
   }
}

bool QorGroup::RemoveChild(QorId id)
{
   for (auto it = _children.begin(); it != _children.end(); ++it) {
      if ((*it)->GetId() == id) {
         Brakvel::Ref<QorNode> child = *it;
         _children.erase(it);
         gTreeChangeCount.fetch_add(1, std::memory_order_relaxed);
         child->SetParent(nullptr);
         if (QorPoolSums* sums = Sums()) {
            for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
               sums->scope->ChildUsedChanged(sums, r, -int64_t(child->GetUsedMin(static_cast<QorResource>(r))));
            }
            if (child->IsGroup()) {
               if (QorPoolSums* childSums = static_cast<QorGroup*>(child.GetPtr())->Sums()) {
                  QorPoolSumsScope::Forget(childSums);
               }
            }
         }
         return true;
      }
      if ((*it)->GetId() > id) {
         break;
      }
   }
   return false;
}

bool QorGroup::RemoveChild(const Brakvel::Ref<QorNode>& node)
{
   return RemoveChild(node->GetId());
}

int QorGroup::GetChildrenUsedMin(QorResource rsc) const
{
   if (const QorPoolSums* sums = KeptSumsOf(rsc)) {
      return QorSaturate<int>(sums->childrenUsed[rsc]);
   }
   // The sum over the children, where the used minimum of an expandable
   // child pool without kept sums is its own children's sum: a walk down
   // such pools with a stack of our own, as a tree may be thousands of pools
   // deep. Each pool's children are added in id order and each pool's used
   // minimum is taken when its children are done, as GetUsedMin computes it.
   // The stack's first levels are in place, so that a shallow tree, the
   // engine's usual case, allocates nothing.
   struct Level {
      const QorGroup* pool;
      QorIdSet<QorNode>::const_iterator next;
      int64_t sum;
   };
   constexpr size_t kInPlace = 8;
   Level inPlace[kInPlace];
   std::vector<Level> deeper;
   size_t depth = 0;
   const auto at = [&](size_t i) -> Level& { return i < kInPlace ? inPlace[i] : deeper[i - kInPlace]; };
   const auto push = [&](const QorGroup* pool) {
      if (depth < kInPlace) {
         inPlace[depth] = {pool, pool->_children.begin(), 0};
      } else {
         deeper.push_back({pool, pool->_children.begin(), 0});
      }
      depth++;
   };
   push(this);
   for (;;) {
      Level& level = at(depth - 1);
      if (level.next == level.pool->_children.end()) {
         const int childrenUsed = QorSaturate<int>(level.sum);
         const QorGroup* done = level.pool;
         depth--;
         if (depth >= kInPlace) {
            deeper.pop_back();
         }
         if (depth == 0) {
            return childrenUsed;
         }
         // The finished pool is an expandable child of the level above.
         at(depth - 1).sum += UsedMinOf(done->_qorAlloc._resAlloc[rsc], childrenUsed);
         continue;
      }
      const QorNode* child = level.next->GetPtr();
      ++level.next;
      if (child->IsGroup()) {
         const QorGroup* pool = static_cast<const QorGroup*>(child);
         const bool kept = pool->KeptSumsOf(rsc) != nullptr;
         if (!kept && pool->_qorAlloc._resAlloc[rsc].IsExpandable()) {
            push(pool);
            continue;
         }
      }
      level.sum += child->GetUsedMin(rsc);
   }
}

int QorGroup::GetAvailableMin(QorResource rsc, bool alwaysExpandable) const
{
   if (QorPoolSums* sums = Sums(); sums != nullptr && !alwaysExpandable && rsc < QOR_RESOURCE_HOST_NUM &&
                                   sums->scope->Compute(sums)) {
      if constexpr (QOR_CHECKING_BUILD) {
         if (sums->scope->CheckNow()) {
            const PoolSumsLongWay longWay;
            QorCheckShortcut("pool sums: available minimum", sums->available[rsc],
                             AvailableMinByWalk(rsc, alwaysExpandable));
         }
      }
      return sums->available[rsc];
   }
   return AvailableMinByWalk(rsc, alwaysExpandable);
}

int QorGroup::AvailableMinByWalk(QorResource rsc, bool alwaysExpandable) const
{
   // The pools from this one up to the first that does not draw on its
   // parent, each with the sum of its children's used minimums. A pool's sum
   // takes the used minimum of the child the walk came from as computed one
   // step before, instead of summing that child's subtree again: the walk
   // visits the top pool's subtree once, where a sum per level visited it
   // once per level (a chain of n expandable pools cost n^2 per call).
   struct Step {
      const QorGroup* pool;
      int64_t childrenUsed;
   };
   std::vector<Step> steps;
   const QorGroup* pool = this;
   const QorNode* from = nullptr;
   int fromUsedMin = 0;
   for (;;) {
      int64_t sum = 0;
      for (const auto& child : pool->_children) {
         sum += child.GetPtr() == from ? fromUsedMin : child->GetUsedMin(rsc);
      }
      const int childrenUsed = QorSaturate<int>(sum);
      steps.push_back({pool, childrenUsed});
      const QorResourceAllocInfo& info = pool->_qorAlloc._resAlloc[rsc];
      if (pool->_parent == nullptr || (!info.IsExpandable() && !alwaysExpandable)) {
         break;
      }
      // The pool's GetUsedMin, which its parent's sum takes.
      fromUsedMin = UsedMinOf(info, childrenUsed);
      from = pool;
      pool = pool->_parent;
   }
   // Down again: the top pool's own share, then each pool's share of what
   // its parent has available.
   int64_t available = 0;
   for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const QorResourceAllocInfo& info = it->pool->_qorAlloc._resAlloc[rsc];
      const int64_t limit = info.GetLimitOrUnlimited();
      const int64_t own = std::min<int64_t>(info.GetReservationOr0(), limit) - it->childrenUsed;
      if (it == steps.rbegin()) {
         available = QorSaturate<int>(own);
         continue;
      }
      const int64_t parent = available;
      const int64_t total = own < 0 ? parent : parent + own;
      available = QorSaturate<int>(std::min(total, limit - it->childrenUsed));
   }
   return static_cast<int>(available);
}


QorPoolSums* QorGroup::Sums() const
{
   if constexpr (QOR_CHECKING_BUILD) {
      if (tIgnoreKeptSums) {
         return nullptr;
      }
   }
   return _sums != nullptr && _sums->pool.GetPtr() == this ? _sums : nullptr;
}

const QorPoolSums* QorGroup::KeptSumsOf(QorResource rsc) const
{
   return rsc < QOR_RESOURCE_HOST_NUM ? Sums() : nullptr;
}

Brakvel::Optional<QorAlloc> QorGroup::GetCurAllocOnHost(QorId hostId) const
{
   const auto it = _curAllocOnHost.find(hostId);
   if (it == _curAllocOnHost.end()) {
      return std::nullopt;
   }
   return it->second;
}

void QorGroup::SetCurAllocOnHost(QorId hostId, const QorAlloc& alloc)
{
   _curAllocOnHost[hostId] = alloc;
}

uint32_t QorGroup::GetNodeReqMin(QorId id, QorResource rsc)
{
   const ResInfo& info = _reqMin[id];
   return rsc == QOR_RESOURCE_CPU ? info.cpu : info.mem;
}

void QorGroup::SetNodeReqMin(QorId id, uint32_t cpu, uint32_t mem)
{
   ResInfo& info = _reqMin[id];
   info.cpu = cpu;
   info.mem = mem;
}

// ---------------------------------------------------------------------------
// Check and repair

// The check walks the tree with a stack of its own rather than by recursion:
// pool trees read from a dump or a resources file may be thousands of levels
// deep. Children are checked in order, each subtree before the next sibling,
// and a pool is finished (FinishCheck) once all its children are.
bool QorGroup::CheckAndFix(QorSanityContext& context, QorFaults& faults)
{
   struct Frame {
      QorGroup* pool;
      QorIdSet<QorNode>::const_iterator next; // the next child to check
      QorSanityContext own;                   // the checked children's sums
      bool ok;
   };
   std::vector<Frame> stack;
   stack.push_back({this, _children.begin(), QorSanityContext(), true});
   while (true) {
      Frame& top = stack.back();
      if (top.next != top.pool->_children.end()) {
         const Brakvel::Ref<QorNode>& child = *top.next++;
         if (child->IsVm()) {
            QorVm* vm = static_cast<QorVm*>(child.GetPtr());
            QorSanityContext childContext;
            vm->CheckAndFix(childContext);
            AddContext(top.own, childContext);
            top.pool->SetNodeReqMin(vm->GetId(), ToReqMin(vm->GetUsedMin(QOR_RESOURCE_CPU)),
                                    ToReqMin(vm->GetUsedMin(QOR_RESOURCE_MEM)));
         } else {
            QorGroup* pool = static_cast<QorGroup*>(child.GetPtr());
            stack.push_back({pool, pool->_children.begin(), QorSanityContext(), true});
         }
         continue;
      }
      if (stack.size() == 1) {
         return FinishCheck(top.own, top.ok, context, faults);
      }
      QorSanityContext childContext;
      QorGroup* pool = top.pool;
      const bool ok = pool->FinishCheck(top.own, top.ok, childContext, faults);
      stack.pop_back();
      Frame& parent = stack.back();
      if (ok) {
         AddContext(parent.own, childContext);
      } else {
         parent.ok = false;
      }
      MoveReqMinToParent(*pool, *parent.pool);
   }
}

// Every pool's _reqMin ends up with the entries of all nodes below it, its
// children's entries being newer than any it held for the same node. A
// pool's own entries are read again only for itself and its children
// (ScaleChildrenReservations asks a pool for its children's): the rest goes
// to the parent. The larger of the two maps takes the smaller one's entries,
// so that an entry is inserted again only when its map at least doubles: a
// chain of n pools costs n log n, where copying every pool's map into its
// parent cost n^2 / 2 insertions (and held as many entries).
void QorGroup::MoveReqMinToParent(QorGroup& pool, QorGroup& parent)
{
   std::map<QorId, ResInfo> kept;
   const auto keep = [&](QorId id) {
      const auto it = pool._reqMin.find(id);
      if (it != pool._reqMin.end()) {
         kept.emplace_hint(kept.end(), *it);
      }
   };
   keep(pool.GetId());
   for (const auto& child : pool._children) {
      keep(child->GetId());
   }
   std::map<QorId, ResInfo>& from = pool._reqMin;
   std::map<QorId, ResInfo>& to = parent._reqMin;
   if (to.size() >= from.size()) {
      for (const auto& entry : from) {
         to[entry.first] = entry.second;
      }
   } else {
      // The child's entries stay; the parent's go in where the child has none.
      to.swap(from);
      to.insert(from.begin(), from.end());
   }
   pool._reqMin = std::move(kept);
}

bool QorGroup::FinishCheck(QorSanityContext& own, bool ok, QorSanityContext& context, QorFaults& faults)
{
   SetNodeReqMin(GetId(), ToReqMin(own.requiredMin[QOR_RESOURCE_CPU]), ToReqMin(own.requiredMin[QOR_RESOURCE_MEM]));

   if (_parent == nullptr) {
      for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
         context.usedMin[r] = own.usedMin[r];
         context.requiredMin[r] = own.requiredMin[r];
      }
      context.newVms = own.newVms;
      return ok;
   }

   FixMin();
   int limits[QOR_RESOURCE_NUM] = {QOR_UNLIMITED, QOR_UNLIMITED, 0, 0, 0};
   bool inconsistent = false;
   for (const QorResource rsc : kGroupHostResources) {
      const QorResourceAllocInfo& info = _qorAlloc._resAlloc[rsc];
      const int reservation = info.GetReservationOr0();
      if (!info.IsExpandable() && reservation < own.usedMin[rsc]) {
         limits[rsc] = std::min(limits[rsc], reservation);
         QOR_LOG(qorLogVar, QorLevel::error,
                 "CheckAndFix: group min exceeded, group %1 rsc %2, capacity %3 (nonexp), children using %4",
                 GetName(), QorResourceStr(rsc), reservation, own.usedMin[rsc]);
         inconsistent = true;
      }
      if (info._limit.has_value() && *info._limit != QOR_UNLIMITED && *info._limit < own.usedMin[rsc]) {
         limits[rsc] = std::min(limits[rsc], *info._limit);
         QOR_LOG(qorLogVar, QorLevel::error,
                 "CheckAndFix: group children min exceeds max, group %1 rsc %2, max %3, using %4", GetName(),
                 QorResourceStr(rsc), *info._limit, own.usedMin[rsc]);
         inconsistent = true;
      }
   }

   if (inconsistent && !RemovePoweringOnVms(limits, own, faults)) {
      for (const QorResource rsc : kGroupHostResources) {
         if (limits[rsc] < own.usedMin[rsc] && !RepairRedGroup(rsc, limits[rsc], own)) {
            ok = false;
         }
      }
   }

   for (const QorResource rsc : kGroupHostResources) {
      const QorResourceAllocInfo& info = _qorAlloc._resAlloc[rsc];
      int contribution = info.GetReservationOr0();
      if (info.IsExpandable()) {
         contribution = std::max(contribution, own.usedMin[rsc]);
      }
      QorSanityAdd(context.usedMin[rsc], contribution);
      QorSanityAdd(context.requiredMin[rsc], own.requiredMin[rsc]);
   }
   context.newVms.insert(context.newVms.end(), own.newVms.begin(), own.newVms.end());
   return ok;
}

// Scaling takes each pool's used minimum (GetUsedMin) as it is when the
// pool's turn comes. It reads only the pool's own allocation and the nodes
// below it, and every pool is scaled before the pools below it and after
// none of them: so it is the used minimum the pool had before the scaling
// began. All of them are computed first, once, from the bottom up; asking
// each pool in turn summed its subtree again, which cost n^2 / 2 steps for
// a chain of n expandable pools and n^3 / 6 for a chain repaired level by
// level (each level scales all the pools below it).
void QorGroup::ScaleChildrenReservations(QorResource rsc, double factor)
{
   // Every pool below this one in the order of the scaling: depth first and
   // each pool before its children, found with a stack of our own (no
   // recursion: trees may be deep). `usedMin` keeps the pool's used minimum
   // from before any pool is scaled; nothing else writes the tree while the
   // call runs, and the list goes with the call.
   struct Below {
      QorGroup* pool;
      size_t parentAt;      // the parent's place in `below`, or kNoParent for this pool
      int64_t childrenUsed; // the sum of the children's used minimums
      int usedMin;
   };
   constexpr size_t kNoParent = static_cast<size_t>(-1);
   std::vector<Below> below;
   std::vector<std::pair<size_t, QorIdSet<QorNode>::const_iterator>> stack;
   stack.emplace_back(kNoParent, _children.begin());
   while (!stack.empty()) {
      const size_t at = stack.back().first;
      QorGroup* parent = at == kNoParent ? this : below[at].pool;
      auto& next = stack.back().second;
      if (next == parent->_children.end()) {
         stack.pop_back();
         continue;
      }
      QorNode* child = (next++)->GetPtr();
      if (!child->IsGroup()) {
         if (at != kNoParent) {
            below[at].childrenUsed += child->GetUsedMin(rsc);
         }
         continue;
      }
      QorGroup* pool = static_cast<QorGroup*>(child);
      below.push_back({pool, at, 0, 0});
      stack.emplace_back(below.size() - 1, pool->_children.begin());
   }
   // Bottom up: a pool comes after all the pools below it in `below`.
   for (auto it = below.rbegin(); it != below.rend(); ++it) {
      // A pool whose sums a scope keeps answers from them, as GetUsedMin does.
      it->usedMin = it->pool->KeptSumsOf(rsc) != nullptr
                       ? it->pool->GetUsedMin(rsc)
                       : UsedMinOf(it->pool->_qorAlloc._resAlloc[rsc], QorSaturate<int>(it->childrenUsed));
      if (it->parentAt != kNoParent) {
         below[it->parentAt].childrenUsed += it->usedMin;
      }
   }

   QorCheckSample checked;
   for (const Below& entry : below) {
      QorGroup* pool = entry.pool;
      if constexpr (QOR_CHECKING_BUILD) {
         // The long way sums the pool's subtree: a sample of a large tree.
         if (checked.Next(below.size())) {
            QorCheckShortcut("scaling: used minimum of a pool summed before the scaling", entry.usedMin,
                             pool->GetUsedMin(rsc));
         }
      }
      const int64_t current = entry.usedMin;
      QorGroup* parent = entry.parentAt == kNoParent ? this : below[entry.parentAt].pool;
      const int64_t required = parent->GetNodeReqMin(pool->GetId(), rsc);
      QOR_LOG(qorLogVar, QorLevel::warning, "ScaleChildrenReservations: group %1, rsc %2, scaling reservations by %3",
              pool->GetName(), QorResourceStr(rsc), factor);
      const int64_t scaled = required + static_cast<int64_t>(std::trunc(static_cast<double>(current - required) * factor));
      QorResourceAllocInfo& info = pool->_qorAlloc._resAlloc[rsc];
      info._reservation = QorSaturate<int32_t>(scaled);
      info._expandableReservation = true;
   }
}

bool QorGroup::RepairRedGroup(QorResource rsc, int capacity, QorSanityContext& context)
{
   const int required = context.requiredMin[rsc];
   if (required < capacity) {
      const int used = context.usedMin[rsc];
      if (used > capacity) {
         const double factor = static_cast<double>(capacity - required) / static_cast<double>(used - required);
         ScaleChildrenReservations(rsc, factor);
         context.usedMin[rsc] = capacity;
         QOR_LOG(qorLogVar, QorLevel::warning, "RepairRedGroup: group %1, rsc %2, scaling reservations by %3",
                 GetName(), QorResourceStr(rsc), factor);
      }
      return true;
   }

   QOR_LOG(qorLogVar, QorLevel::warning, "RepairRedGroup: group %1, rsc %2, dropping all reservations", GetName(),
           QorResourceStr(rsc));
   ScaleChildrenReservations(rsc, 0.0);
   context.usedMin[rsc] = required;

   QorResourceAllocInfo& info = _qorAlloc._resAlloc[rsc];
   bool ok = true;
   const int reservation = info.GetReservationOr0();
   if (reservation < required) {
      if (_parent == nullptr) {
         ok = false;
      } else if (!info.IsExpandable()) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "RepairRedGroup: increase group min, group %1, rsc %2, old min %3, new min %4", GetName(),
                 QorResourceStr(rsc), reservation, required);
         info._reservation = required;
      }
   }
   if (_parent != nullptr && info.GetLimitOrUnlimited() < required) {
      QOR_LOG(qorLogVar, QorLevel::warning,
              "RepairRedGroup: increase group max, group %1, rsc %2, old max %3, new max %4", GetName(),
              QorResourceStr(rsc), info.GetLimitOrUnlimited(), required);
      info._limit = required;
   }
   return ok;
}

bool QorGroup::RemovePoweringOnVms(const int capacity[QOR_RESOURCE_NUM], QorSanityContext& context,
                                   QorFaults& faults)
{
   const std::vector<Brakvel::Ref<QorVm>> candidates(context.newVms.begin(), context.newVms.end());
   std::vector<Brakvel::Ref<QorVm>> removed[QOR_RESOURCE_NUM];
   bool consistent = false;

   for (const auto& vm : candidates) {
      QorResource rsc = QOR_RESOURCE_CPU;
      if (ZynQorUtil::GetDemandCapacityRatio(capacity, context.usedMin, rsc) <= 1.0f) {
         consistent = true;
         break;
      }
      const int vmMin = vm->GetUsedMin(rsc);
      if (vmMin == 0) {
         continue;
      }
      const ResInfo vmReq = _reqMin[vm->GetId()];

      vm->SetVmState(QOR_VM_POWERED_OFF);
      QorSanityContext recount;
      for (const auto& child : _children) {
         QorSanityContext childContext;
         if (child->IsVm()) {
            static_cast<QorVm*>(child.GetPtr())->CheckAndFix(childContext);
         } else {
            QorFaults scratch;
            static_cast<QorGroup*>(child.GetPtr())->CheckAndFix(childContext, scratch);
         }
         AddContext(recount, childContext);
      }

      if (recount.usedMin[rsc] < context.usedMin[rsc]) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "RemovePoweringOnVms: removing %1 because its %2 min %3 exceeds available resources %4",
                 vm->GetName(), QorResourceStr(rsc), vmMin,
                 static_cast<int64_t>(capacity[rsc]) - recount.usedMin[rsc]);
         removed[rsc].push_back(vm);
         // The VM no longer reserves anything: neither it nor the pools above
         // it (up to this one) keep its share of the required minimum.
         for (const QorNode* node = vm.GetPtr(); node != nullptr; node = node->_parent) {
            const auto it = _reqMin.find(node->GetId());
            if (it != _reqMin.end()) {
               it->second.cpu = SubSaturated(it->second.cpu, vmReq.cpu);
               it->second.mem = SubSaturated(it->second.mem, vmReq.mem);
            }
            if (node == this) {
               break;
            }
         }
         for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
            context.usedMin[r] = recount.usedMin[r];
            context.requiredMin[r] = recount.requiredMin[r];
         }
         context.newVms = recount.newVms;
      } else {
         vm->SetVmState(QOR_VM_POWERING_ON);
      }
   }
   if (!consistent) {
      // The last removal may have been the one that was needed.
      QorResource rsc = QOR_RESOURCE_CPU;
      consistent = ZynQorUtil::GetDemandCapacityRatio(capacity, context.usedMin, rsc) <= 1.0f;
   }

   for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
      for (const auto& vm : removed[r]) {
         const QorResource rsc = static_cast<QorResource>(r);
         Brakvel::Ref<Nurvo::MethodFault> fault;
         ZynQorUtil::GetInsufficientResourcesFault(rsc, static_cast<int64_t>(capacity[r]) - context.usedMin[r],
                                                   vm->GetUsedMinOn(rsc), fault);
         faults.AddFault(powerOnVm, vm->GetId(), QOR_INVALID_ID, Brakvel::Narrow<Kox::Fault::KoxFault>(fault));
      }
   }
   return consistent;
}

// ---------------------------------------------------------------------------
// Record

void QorGroup::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorGroup::_curAllocOnHost\t%zu\n", _curAllocOnHost.size());
   for (const auto& entry : _curAllocOnHost) {
      QorDumpWrite(file, "%lu\t", entry.first);
      entry.second.Dump(file);
   }
   QorNode::Dump(file);
}

void QorGroup::Load(FILE* file)
{
   const size_t n = QorDumpReadCount(file, "QorGroup::_curAllocOnHost\t%d\n");
   for (size_t i = 0; i < n; i++) {
      QorId hostId = QOR_INVALID_ID;
      QorDumpReadFields(file, {QorDumpAny("QorGroup::_curAllocOnHost host id")}, "%lu\t", &hostId);
      QorAlloc alloc;
      alloc.Load(file);
      _curAllocOnHost[hostId] = alloc;
   }
   QorNode::Load(file);
}

// ---------------------------------------------------------------------------
// Kept sums

QorPoolSumsScope::QorPoolSumsScope(QorGroup* root) : _owner(this)
{
   if (root == nullptr) {
      return;
   }
   if (QorPoolSums* sums = root->Sums()) {
      _owner = sums->scope;
      return;
   }
   Cover(root);
}

QorPoolSumsScope::~QorPoolSumsScope()
{
   for (QorPoolSums& sums : _entries) {
      if (sums.pool->_sums == &sums) {
         sums.pool->_sums = nullptr;
      }
   }
}

int64_t QorPoolSumsScope::Work() const
{
   return _owner->_work;
}

QorPoolSums* QorPoolSumsScope::Cover(QorGroup* top)
{
   // Children first: a pool's sums take its child pools' used minimums.
   struct Visit {
      QorGroup* pool;
      bool childrenDone;
   };
   std::vector<Visit> stack{{top, false}};
   while (!stack.empty()) {
      const Visit visit = stack.back();
      stack.pop_back();
      QorGroup* pool = visit.pool;
      if (pool->Sums() != nullptr) {
         continue;
      }
      if (!visit.childrenDone) {
         stack.push_back({pool, true});
         for (const auto& child : pool->_children) {
            if (child->IsGroup()) {
               stack.push_back({static_cast<QorGroup*>(child.GetPtr()), false});
            }
         }
         continue;
      }
      _entries.emplace_back();
      QorPoolSums& sums = _entries.back();
      sums.scope = this;
      sums.pool = Brakvel::RefToThis(pool);
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         int64_t sum = 0;
         for (const auto& child : pool->_children) {
            sum += child->GetUsedMin(static_cast<QorResource>(r));
         }
         sums.childrenUsed[r] = sum;
      }
      pool->_sums = &sums;
      _work++;
   }
   return top->Sums();
}

int QorPoolSumsScope::UsedMin(const QorPoolSums& sums, int r)
{
   const int kept = KeptUsedMin(sums, r);
   if constexpr (QOR_CHECKING_BUILD) {
      if (sums.scope->CheckNow()) {
         const PoolSumsLongWay longWay;
         const QorResource rsc = static_cast<QorResource>(r);
         QorCheckShortcut("pool sums: sum of the children's used minimums", QorSaturate<int>(sums.childrenUsed[r]),
                          sums.pool->GetChildrenUsedMin(rsc));
         QorCheckShortcut("pool sums: used minimum", kept, sums.pool->GetUsedMin(rsc));
      }
   }
   return kept;
}

bool QorPoolSumsScope::CheckNow()
{
   return _owner->_checked.Next(_owner->_entries.size());
}

int QorPoolSumsScope::KeptUsedMin(const QorPoolSums& sums, int r)
{
   return QorGroup::UsedMinOf(sums.pool->_qorAlloc._resAlloc[r], QorSaturate<int>(sums.childrenUsed[r]));
}

void QorPoolSumsScope::ChildUsedChanged(QorPoolSums* sums, int r, int64_t delta)
{
   while (sums != nullptr && delta != 0) {
      const int before = KeptUsedMin(*sums, r);
      sums->childrenUsed[r] += delta;
      Forget(sums);
      _work++;
      delta = static_cast<int64_t>(KeptUsedMin(*sums, r)) - before;
      const QorGroup* parent = sums->pool->_parent;
      sums = parent != nullptr ? parent->Sums() : nullptr;
   }
}

void QorPoolSumsScope::Forget(QorPoolSums* sums)
{
   // A pool whose available minimums are not known has none known below it
   // that were computed from them.
   std::vector<QorPoolSums*> stack{sums};
   while (!stack.empty()) {
      QorPoolSums* next = stack.back();
      stack.pop_back();
      if (!next->availableKnown) {
         continue;
      }
      next->availableKnown = false;
      for (QorPoolSums* child : next->drawing) {
         if (child->listedIn == next) {
            child->listedIn = nullptr;
            stack.push_back(child);
         }
      }
      next->drawing.clear();
   }
}

namespace {

// Whether the pool takes its parent's available minimum of either resource.
bool DrawsOnParent(const QorGroup& pool)
{
   if (pool._parent == nullptr) {
      return false;
   }
   for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
      if (pool._qorAlloc._resAlloc[r].IsExpandable()) {
         return true;
      }
   }
   return false;
}

} // namespace

bool QorPoolSumsScope::Compute(QorPoolSums* sums)
{
   if (sums->availableKnown) {
      return true;
   }
   // Up from the pool through the pools it draws on, to the first whose
   // available minimums are known or that draws on none.
   std::vector<QorPoolSums*> path{sums};
   while (DrawsOnParent(*path.back()->pool)) {
      QorPoolSums* parent = path.back()->pool->_parent->Sums();
      if (parent == nullptr) {
         return false;
      }
      if (parent->availableKnown) {
         break;
      }
      path.push_back(parent);
   }
   // Down again, as the walk of GetAvailableMin computes each level.
   for (auto it = path.rbegin(); it != path.rend(); ++it) {
      QorPoolSums& level = **it;
      const QorGroup& pool = *level.pool;
      QorPoolSums* parent = pool._parent != nullptr ? pool._parent->Sums() : nullptr;
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         const QorResourceAllocInfo& info = pool._qorAlloc._resAlloc[r];
         const int childrenUsed = QorSaturate<int>(level.childrenUsed[r]);
         const int64_t limit = info.GetLimitOrUnlimited();
         const int64_t own = std::min<int64_t>(info.GetReservationOr0(), limit) - childrenUsed;
         if (pool._parent == nullptr || !info.IsExpandable()) {
            level.available[r] = QorSaturate<int>(own);
            continue;
         }
         const int64_t fromParent = parent->available[r];
         const int64_t total = own < 0 ? fromParent : fromParent + own;
         level.available[r] = QorSaturate<int>(std::min(total, limit - childrenUsed));
      }
      level.availableKnown = true;
      if (DrawsOnParent(pool) && level.listedIn != parent) {
         parent->drawing.push_back(&level);
         level.listedIn = parent;
      }
      _work++;
   }
   return true;
}

void QorPoolSumsScope::SetAlloc(QorNode& node, const QorAlloc& alloc)
{
   // The parent's sums count the node only when it is one of its children.
   QorGroup* parent = node._parent;
   QorPoolSums* parentSums = parent != nullptr ? parent->Sums() : nullptr;
   if (parentSums != nullptr) {
      const auto it = parent->_children.find(Brakvel::RefToThis(&node));
      if (it == parent->_children.end() || it->GetPtr() != &node) {
         parentSums = nullptr;
      }
   }
   int before[QOR_RESOURCE_HOST_NUM] = {0, 0};
   if (parentSums != nullptr) {
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         before[r] = node.GetUsedMin(static_cast<QorResource>(r));
      }
   }
   node._qorAlloc = alloc;
   if (node.IsGroup()) {
      if (QorPoolSums* sums = static_cast<QorGroup&>(node).Sums()) {
         Forget(sums);
      }
   }
   if (parentSums != nullptr) {
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         const int after = node.GetUsedMin(static_cast<QorResource>(r));
         parentSums->scope->ChildUsedChanged(parentSums, r, static_cast<int64_t>(after) - before[r]);
      }
   }
}

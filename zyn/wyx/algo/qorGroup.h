// The resource pool: a node of the resource-pool tree that holds its children
// (VMs and pools) in id order, the part of its allocation set on each host,
// and the required minimums its sanity check finds; with the used and
// available reservation rules and the recursive check and repair of
// reservations that runs before every engine call.
#pragma once

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct QorPoolSums;
class QorPoolSumsScope;

class QorGroup : public QorNode {
public:
   // Required minimum of one node, MHz and MB.
   struct ResInfo {
      uint32_t cpu = 0;
      uint32_t mem = 0;
   };

   // No parent, the default allocation, empty collections.
   QorGroup(const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name, QorId id);
   ~QorGroup() override;

   QorObjectType GetObjectType() const override;
   // CPU_MAX_SCALING_FACTOR (4) for cpu, MEM_MAX_SCALING_FACTOR (16384) for
   // memory.
   int GetShareScale(QorResource rsc) const override;
   // The reservation (unset 0); when expandable, at least the children's.
   int GetUsedMin(QorResource rsc) const override;

   // Inserts the node (a node with the same id already there stays) and
   // makes this pool its parent in either case. Under a QorPoolSumsScope the
   // node must not be another pool's child.
   void AddChild(const Brakvel::Ref<QorNode>& node);
   // How many times AddChild has run, or RemoveChild has removed a child, in
   // the process, on any pool: while it stays the same, no tree has changed
   // (what was derived from a tree's shape and nodes still holds).
   static uint64_t TreeChangeCount();
   // Finds the child by id; when found clears its parent, removes it, true.
   bool RemoveChild(QorId id);
   bool RemoveChild(const Brakvel::Ref<QorNode>& node);

   // Sum of the children's GetUsedMin.
   int GetChildrenUsedMin(QorResource rsc) const;
   // The unreserved part of the pool's reservation that a new child or a
   // larger child reservation could take.
   int GetAvailableMin(QorResource rsc, bool alwaysExpandable) const;

   // The allocation recorded for the host, or none.
   Brakvel::Optional<QorAlloc> GetCurAllocOnHost(QorId hostId) const;
   void SetCurAllocOnHost(QorId hostId, const QorAlloc& alloc);

   // The entry of _reqMin for the id (created as 0 when missing).
   uint32_t GetNodeReqMin(QorId id, QorResource rsc);
   void SetNodeReqMin(QorId id, uint32_t cpu, uint32_t mem);

   // Check and repair of the subtree's reservations (see the pool tree's
   // sanity check); fills the caller's context.
   bool CheckAndFix(QorSanityContext& context, QorFaults& faults);
   // The part of CheckAndFix after the children: `own` holds their sums and
   // `ok` whether all passed; fills `context` as CheckAndFix does.
   bool FinishCheck(QorSanityContext& own, bool ok, QorSanityContext& context, QorFaults& faults);
   void ScaleChildrenReservations(QorResource rsc, double factor);
   bool RepairRedGroup(QorResource rsc, int capacity, QorSanityContext& context);
   bool RemovePoweringOnVms(const int capacity[QOR_RESOURCE_NUM], QorSanityContext& context,
                            QorFaults& faults);

   // "QorGroup::_curAllocOnHost\t%zu\n", per host "%lu\t" and its QorAlloc
   // records; then the QorNode records. Children and _reqMin are not
   // written.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   QorIdSet<QorNode> _children;             // held; ascending ids
   std::map<QorId, QorAlloc> _curAllocOnHost; // host id -> allocation on that host
   // Node id -> required minimum: after a check, of every node below the
   // pool that CheckAndFix started at, and of itself and its children in
   // the pools below it.
   std::map<QorId, ResInfo> _reqMin;

private:
   friend class QorPoolSumsScope;
   // Hands the entries of `pool`'s _reqMin to its parent's once the pool is
   // checked; the pool keeps those of itself and its children.
   static void MoveReqMinToParent(QorGroup& pool, QorGroup& parent);
   // A pool's used minimum from its allocation of the resource and the sum
   // of its children's used minimums: the reservation (unset 0); when the
   // reservation is expandable, at least the children's sum.
   static int UsedMinOf(const QorResourceAllocInfo& info, int childrenUsed);
   // The walk up the tree that GetAvailableMin makes without known sums.
   int AvailableMinByWalk(QorResource rsc, bool alwaysExpandable) const;

   // The pool's sums while a QorPoolSumsScope covers it, else null.
   QorPoolSums* _sums = nullptr;
   // _sums when it belongs to this pool (not to a pool this one was copied
   // from).
   QorPoolSums* Sums() const;
   // Sums() when they hold the resource (cpu and memory only): then
   // GetUsedMin answers from them.
   const QorPoolSums* KeptSumsOf(QorResource rsc) const;
};

// The cached sums of one pool under a QorPoolSumsScope, for cpu and memory.
// They read the pool's allocation and its children's used minimums; the
// scope keeps them up to date through AddChild, RemoveChild and SetAlloc
// (ChildUsedChanged, Forget) and owns them (its _entries) until it closes.
// The checking build compares them with the figures computed without them.
struct QorPoolSums {
   QorPoolSumsScope* scope = nullptr;
   Brakvel::Ref<QorGroup> pool;
   // The exact sum of the children's GetUsedMin.
   int64_t childrenUsed[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // GetAvailableMin (resource, not always expandable) when known.
   bool availableKnown = false;
   int available[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // The sums of the pool whose `drawing` lists this one, or null.
   QorPoolSums* listedIn = nullptr;
   // The children whose known available minimum was computed from this
   // pool's: they are forgotten with it.
   std::vector<QorPoolSums*> drawing;
};

// While one lives, the pools of one tree keep the sum of their children's
// used minimums up to date as nodes are added, removed or given another
// allocation, and remember their available minimums (as the admission checks
// ask for them: not always expandable) until something they depend on
// changes. GetUsedMin, GetChildrenUsedMin and GetAvailableMin of a pool then
// cost about the same however many children it has and however deep it
// sits, so that reading a tree node by node, with the admission check of
// each new node, costs about as much per node in a chain of thousands of
// pools or in a pool of thousands of children as in a small tree. The
// answers are those computed from scratch.
//
// Meanwhile the tree may change only through QorGroup::AddChild and
// RemoveChild, and allocations only through SetAlloc; nothing may change
// what a VM's used minimum depends on (its state, overhead). Scopes over one
// tree nest; the outermost one keeps the sums.
class QorPoolSumsScope {
public:
   explicit QorPoolSumsScope(QorGroup* root);
   ~QorPoolSumsScope();
   QorPoolSumsScope(const QorPoolSumsScope&) = delete;
   QorPoolSumsScope& operator=(const QorPoolSumsScope&) = delete;

   // Gives the node the allocation; the pools above it keep their sums when
   // a scope covers them.
   static void SetAlloc(QorNode& node, const QorAlloc& alloc);

   // Pools whose sums or available minimums were computed since the scope
   // opened (the outermost scope's count).
   int64_t Work() const;

private:
   friend class QorGroup;

   QorPoolSums* Cover(QorGroup* pool);
   // The pool's GetUsedMin from its sums, as GetUsedMin answers it: the
   // checking build computes it and the children's sum again without the
   // kept sums (for a sample of the calls, QorCheckSample over the pools
   // covered) and stops on a difference.
   static int UsedMin(const QorPoolSums& sums, int r);
   // The same without the check, for the sums in the middle of a change.
   static int KeptUsedMin(const QorPoolSums& sums, int r);
   // Whether the checking build checks this read of the kept sums.
   bool CheckNow();
   // Adds `delta` to the pool's sum of resource r and passes the change of
   // its used minimum on to the pools above.
   void ChildUsedChanged(QorPoolSums* sums, int r, int64_t delta);
   // Forgets the pool's available minimums and those computed from them.
   static void Forget(QorPoolSums* sums);
   // Makes the pool's available minimums known; false when it draws on a
   // pool that no scope covers (GetAvailableMin then walks the tree).
   bool Compute(QorPoolSums* sums);

   QorPoolSumsScope* _owner;          // the outermost scope over the tree
   std::deque<QorPoolSums> _entries;  // stable addresses
   int64_t _work = 0;
   QorCheckSample _checked; // of the outermost scope: which reads are checked
};

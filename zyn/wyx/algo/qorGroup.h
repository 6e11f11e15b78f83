// The resource pool: a node of the resource-pool tree that holds its children
// (VMs and pools) in id order, the part of its allocation set on each host,
// and the required minimums its sanity check finds; with the used and
// available reservation rules and the recursive check and repair of
// reservations that runs before every engine call.
#pragma once

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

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
   // makes this pool its parent in either case.
   void AddChild(const Brakvel::Ref<QorNode>& node);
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
   std::map<QorId, ResInfo> _reqMin;          // node id -> required minimum
};

// Small helpers several engine tests share: host sets by id, the migration an
// action is, and whether a placement fault of a given kind was recorded.
#pragma once

#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHostSet.h"

#include "brakvel/object.h"

#include <initializer_list>

inline QorHostSet Hosts(std::initializer_list<QorId> ids)
{
   QorHostSet set;
   for (const QorId id : ids) {
      set.AddHostId(id);
   }
   return set;
}

// The action as a migration, or null when it is another kind of action.
inline const QorActionZabrix* Migration(const Brakvel::Ref<QorActionBase>& action)
{
   return action->_type == ZABRIX_ACTION ? static_cast<const QorActionZabrix*>(action.GetPtr()) : nullptr;
}

// Whether the faults hold a power-on fault of type Fault for the VM on the host.
template <class Fault>
bool HasFault(const QorFaults& faults, QorId vmId, QorId hostId = QOR_INVALID_ID)
{
   SingleFault fault;
   return faults.GetFaultByReasonVmHost(powerOnVm, vmId, hostId, fault) &&
          Brakvel::Narrow<Fault>(fault._fault) != nullptr;
}

// The fault raised when a managed object named by a reference no longer
// exists; work items catch its exception and log the object it names.
#pragma once

#include "nurvo/dataObject.h"
#include "nurvo/moRef.h"

namespace Nurvo {
namespace Fault {

class ManagedObjectNotFound : public MethodFault {
   NURVO_METHOD_FAULT(ManagedObjectNotFound, MethodFault)
   NURVO_DECLARE_FIELDS()
public:
   // The object that was not found.
   Brakvel::Ref<MoRef> obj;
};

} // namespace Fault
} // namespace Nurvo

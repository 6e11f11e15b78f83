// Fields of the managed-object-not-found fault.

#include "nurvo/managedObjectNotFound.h"

#include "nurvo/fields.h"

namespace Nurvo {
namespace Fault {

NURVO_DEFINE_FIELDS(ManagedObjectNotFound, MethodFault, NURVO_FIELD(obj))

} // namespace Fault
} // namespace Nurvo

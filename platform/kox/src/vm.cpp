// Fields of a VM's fork configuration.

#include "kox/vm.h"

#include "nurvo/fields.h"

namespace Kox {
namespace Vm {

NURVO_DEFINE_FIELDS(ForkConfigInfo, Nurvo::DataObject, NURVO_FIELD(parentForkGroupId) NURVO_FIELD(childForkGroupId))

} // namespace Vm
} // namespace Kox

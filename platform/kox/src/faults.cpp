// Fields of the management API's faults: their text and equality.

#include "kox/faults.h"

#include "nurvo/fields.h"

namespace Kox {
namespace Fault {

// Supplies the AppendFields and IsEqualFields bodies that NURVO_DECLARE_FIELDS promises in each
// fault class with fields of its own; a class that declares them but has no entry here fails to
// link. DataObject::_IsEqual checks for the exact class before it relies on IsEqualFields, and a
// thrown fault's message is built from the same text. The second argument is the direct base,
// whose fields print first: NotEnoughLogicalCpus gives numCpuDest and numCpuVm, then host. A new
// member must be added to its list by hand, because _Clone uses the copy constructor and would
// carry an unlisted member that text and comparison ignore.
NURVO_DEFINE_FIELDS(InsufficientCpuResourcesFault, InsufficientResourcesFault,
                    NURVO_FIELD(unreserved) NURVO_FIELD(requested))
NURVO_DEFINE_FIELDS(InsufficientMemoryResourcesFault, InsufficientResourcesFault,
                    NURVO_FIELD(unreserved) NURVO_FIELD(requested))
NURVO_DEFINE_FIELDS(InsufficientStandbyCpuResource, InsufficientResourcesFault,
                    NURVO_FIELD(available) NURVO_FIELD(requested))
NURVO_DEFINE_FIELDS(InsufficientStandbyMemoryResource, InsufficientResourcesFault,
                    NURVO_FIELD(available) NURVO_FIELD(requested))
NURVO_DEFINE_FIELDS(InsufficientGrumetResourcesFault, InsufficientResourcesFault,
                    NURVO_FIELD(freeSpaceInMB) NURVO_FIELD(freeSpace) NURVO_FIELD(requestedSpaceInMB)
                       NURVO_FIELD(requestedSpace))

NURVO_DEFINE_FIELDS(NumVirtualCpusExceedsLimit, KoxFault, NURVO_FIELD(maxSupportedVcpus))
NURVO_DEFINE_FIELDS(VmFaultToleranceTooManyVMsOnHost, KoxFault, NURVO_FIELD(maxNumFtVms) NURVO_FIELD(hostName))
NURVO_DEFINE_FIELDS(VmFaultToleranceTooManyFtVcpusOnHost, KoxFault,
                    NURVO_FIELD(maxNumFtVcpus) NURVO_FIELD(hostName))

NURVO_DEFINE_FIELDS(NotEnoughCpus, VirtualHardwareCompatibilityIssue, NURVO_FIELD(numCpuDest) NURVO_FIELD(numCpuVm))
NURVO_DEFINE_FIELDS(NotEnoughLogicalCpus, NotEnoughCpus, NURVO_FIELD(host))
NURVO_DEFINE_FIELDS(CannotAccessVmDevice, CannotAccessVmComponent,
                    NURVO_FIELD(device) NURVO_FIELD(backing) NURVO_FIELD(connected))
NURVO_DEFINE_FIELDS(CannotAccessNetwork, CannotAccessVmDevice, NURVO_FIELD(network))

NURVO_DEFINE_FIELDS(SoftRuleVioCorrectionDisallowed, RuleViolation, NURVO_FIELD(vmName))
NURVO_DEFINE_FIELDS(SoftRuleVioCorrectionImpact, RuleViolation, NURVO_FIELD(vmName))
NURVO_DEFINE_FIELDS(QuarantineModeFault, VmConfigFault, NURVO_FIELD(vmName) NURVO_FIELD(faultType))

NURVO_DEFINE_FIELDS(NoCompatibleHardAffinityHost, NoCompatibleHost, NURVO_FIELD(vmName))
NURVO_DEFINE_FIELDS(NoCompatibleSoftAffinityHost, NoCompatibleHost, NURVO_FIELD(vmName))

NURVO_DEFINE_FIELDS(StorageWyxGuxDiskNotMovable, KoxFault, NURVO_FIELD(text))

} // namespace Fault
} // namespace Kox

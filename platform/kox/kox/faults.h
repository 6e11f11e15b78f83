// Faults of the management API that the engine records when it refuses a
// placement or a move. Each is created empty and filled by its raiser; each
// prints itself as its type name and the fields that are set.
#pragma once

#include "nurvo/dataObject.h"
#include "nurvo/moRef.h"

#include <cstdint>
#include <string>

// A fault class without fields of its own.
#define KOX_FAULT_CLASS(Class, Parent)       \
   class Class : public Parent {             \
      NURVO_METHOD_FAULT(Class, Parent)      \
   };

namespace Kox {
namespace Fault {

class KoxFault : public Nurvo::MethodFault {
   NURVO_METHOD_FAULT(KoxFault, Nurvo::MethodFault)
};

// Shortfalls of a resource.
KOX_FAULT_CLASS(InsufficientResourcesFault, KoxFault)

// Amounts in the unit of the resource (MHz; bytes for memory).
class InsufficientCpuResourcesFault : public InsufficientResourcesFault {
   NURVO_METHOD_FAULT(InsufficientCpuResourcesFault, InsufficientResourcesFault)
   NURVO_DECLARE_FIELDS()
public:
   int64_t unreserved = 0;
   int64_t requested = 0;
};

class InsufficientMemoryResourcesFault : public InsufficientResourcesFault {
   NURVO_METHOD_FAULT(InsufficientMemoryResourcesFault, InsufficientResourcesFault)
   NURVO_DECLARE_FIELDS()
public:
   int64_t unreserved = 0;
   int64_t requested = 0;
};

KOX_FAULT_CLASS(InsufficientHostCpuCapacityFault, InsufficientResourcesFault)
KOX_FAULT_CLASS(InsufficientHostMemoryCapacityFault, InsufficientResourcesFault)
KOX_FAULT_CLASS(InsufficientFailoverResourcesFault, InsufficientResourcesFault)

// The powered-on capacity (available) and the capacity needed (requested)
// for the minimum of powered-on hosts.
class InsufficientStandbyCpuResource : public InsufficientResourcesFault {
   NURVO_METHOD_FAULT(InsufficientStandbyCpuResource, InsufficientResourcesFault)
   NURVO_DECLARE_FIELDS()
public:
   int64_t available = 0;
   int64_t requested = 0;
};

class InsufficientStandbyMemoryResource : public InsufficientResourcesFault {
   NURVO_METHOD_FAULT(InsufficientStandbyMemoryResource, InsufficientResourcesFault)
   NURVO_DECLARE_FIELDS()
public:
   int64_t available = 0;
   int64_t requested = 0;
};

KOX_FAULT_CLASS(InsufficientStorageIops, InsufficientResourcesFault)
KOX_FAULT_CLASS(InsufficientStorageSpace, InsufficientResourcesFault)
KOX_FAULT_CLASS(InsufficientNetworkCapacity, InsufficientResourcesFault)
KOX_FAULT_CLASS(InsufficientPerCpuCapacity, InsufficientResourcesFault)
KOX_FAULT_CLASS(InsufficientAgentVmsDeployed, InsufficientResourcesFault)

class InsufficientGrumetResourcesFault : public InsufficientResourcesFault {
   NURVO_METHOD_FAULT(InsufficientGrumetResourcesFault, InsufficientResourcesFault)
   NURVO_DECLARE_FIELDS()
public:
   int64_t freeSpaceInMB = 0;
   int64_t freeSpace = 0; // bytes
   int64_t requestedSpaceInMB = 0;
   int64_t requestedSpace = 0; // bytes
};

// Files and disk space.
KOX_FAULT_CLASS(NoDiskSpace, KoxFault)
KOX_FAULT_CLASS(FileTooLarge, KoxFault)

// Limits of a host.
class NumVirtualCpusExceedsLimit : public KoxFault {
   NURVO_METHOD_FAULT(NumVirtualCpusExceedsLimit, KoxFault)
   NURVO_DECLARE_FIELDS()
public:
   int32_t maxSupportedVcpus = 0;
};

class VmFaultToleranceTooManyVMsOnHost : public KoxFault {
   NURVO_METHOD_FAULT(VmFaultToleranceTooManyVMsOnHost, KoxFault)
   NURVO_DECLARE_FIELDS()
public:
   int32_t maxNumFtVms = 0;
   Brakvel::Optional<std::string> hostName;
};

class VmFaultToleranceTooManyFtVcpusOnHost : public KoxFault {
   NURVO_METHOD_FAULT(VmFaultToleranceTooManyFtVcpusOnHost, KoxFault)
   NURVO_DECLARE_FIELDS()
public:
   int32_t maxNumFtVcpus = 0;
   Brakvel::Optional<std::string> hostName;
};

// The configuration of a VM does not suit a host.
KOX_FAULT_CLASS(VmConfigFault, KoxFault)
KOX_FAULT_CLASS(VirtualHardwareCompatibilityIssue, VmConfigFault)

class NotEnoughCpus : public VirtualHardwareCompatibilityIssue {
   NURVO_METHOD_FAULT(NotEnoughCpus, VirtualHardwareCompatibilityIssue)
   NURVO_DECLARE_FIELDS()
public:
   int32_t numCpuDest = 0;
   int32_t numCpuVm = 0;
};

class NotEnoughLogicalCpus : public NotEnoughCpus {
   NURVO_METHOD_FAULT(NotEnoughLogicalCpus, NotEnoughCpus)
   NURVO_DECLARE_FIELDS()
public:
   Brakvel::Ref<Nurvo::MoRef> host;
};

KOX_FAULT_CLASS(CannotAccessVmComponent, VmConfigFault)

class CannotAccessVmDevice : public CannotAccessVmComponent {
   NURVO_METHOD_FAULT(CannotAccessVmDevice, CannotAccessVmComponent)
   NURVO_DECLARE_FIELDS()
public:
   std::string device;
   std::string backing;
   bool connected = false;
};

class CannotAccessNetwork : public CannotAccessVmDevice {
   NURVO_METHOD_FAULT(CannotAccessNetwork, CannotAccessVmDevice)
   NURVO_DECLARE_FIELDS()
public:
   Brakvel::Ref<Nurvo::MoRef> network;
};

// Rules. The soft-rule faults derive from RuleViolation; the test for an
// affinity fault asks for RuleViolation exactly, so they do not count there.
KOX_FAULT_CLASS(RuleViolation, VmConfigFault)

class SoftRuleVioCorrectionDisallowed : public RuleViolation {
   NURVO_METHOD_FAULT(SoftRuleVioCorrectionDisallowed, RuleViolation)
   NURVO_DECLARE_FIELDS()
public:
   std::string vmName;
};

class SoftRuleVioCorrectionImpact : public RuleViolation {
   NURVO_METHOD_FAULT(SoftRuleVioCorrectionImpact, RuleViolation)
   NURVO_DECLARE_FIELDS()
public:
   std::string vmName;
};

class QuarantineModeFault : public VmConfigFault {
   NURVO_METHOD_FAULT(QuarantineModeFault, VmConfigFault)
   NURVO_DECLARE_FIELDS()
public:
   // Values of faultType.
   static constexpr const char* FAULTTYPE_CORRECTIONDISALLOWED = "correctionDisallowed";
   static constexpr const char* FAULTTYPE_CORRECTIONIMPACT = "correctionImpact";
   static constexpr const char* FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST = "noCompatibleNonQuarantinedHost";

   std::string vmName;
   std::string faultType;
};

// No host (or datastore) to go to.
KOX_FAULT_CLASS(NoCompatibleHost, KoxFault)

class NoCompatibleHardAffinityHost : public NoCompatibleHost {
   NURVO_METHOD_FAULT(NoCompatibleHardAffinityHost, NoCompatibleHost)
   NURVO_DECLARE_FIELDS()
public:
   std::string vmName;
};

class NoCompatibleSoftAffinityHost : public NoCompatibleHost {
   NURVO_METHOD_FAULT(NoCompatibleSoftAffinityHost, NoCompatibleHost)
   NURVO_DECLARE_FIELDS()
public:
   std::string vmName;
};

KOX_FAULT_CLASS(NoConnectedDatastore, KoxFault)

// A policy (such as a forbidden kind of what-if change) that refuses the
// operation.
KOX_FAULT_CLASS(PolicyDisallowsOperation, KoxFault)

// States that forbid the operation.
KOX_FAULT_CLASS(InvalidState, KoxFault)
KOX_FAULT_CLASS(InvalidHostState, InvalidState)
KOX_FAULT_CLASS(InvalidDatastoreState, InvalidState)
KOX_FAULT_CLASS(NoActiveHostInCluster, InvalidState)

// Placement and migration refusals.
KOX_FAULT_CLASS(WillLoseHAProtection, KoxFault)
KOX_FAULT_CLASS(UnableToPlacePrerequisiteGroup, KoxFault)
KOX_FAULT_CLASS(UnableToPlaceAtomicVmGroup, KoxFault)
KOX_FAULT_CLASS(WyxDisabledOnVm, KoxFault)
KOX_FAULT_CLASS(WyxZabrixIncompatibleFault, KoxFault)
KOX_FAULT_CLASS(WyxPlacementRequiresVmsInTopologicalOrder, KoxFault)
KOX_FAULT_CLASS(StorageZabrixIncompatible, KoxFault)

// Reasons why storage balancing leaves a VM's disks where they are.
KOX_FAULT_CLASS(StorageWyxCannotMoveTemplate, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveFTVm, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveDiskInMultiWriterMode, KoxFault)
KOX_FAULT_CLASS(StorageWyxRelocateDisabled, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveManuallyPlacedSwapFile, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveVmInUserFolder, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveVmWithMountedCDROM, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveVmWithNoFilesInLayout, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveIndependentDisk, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveSharedDisk, KoxFault)
KOX_FAULT_CLASS(StorageWyxCannotMoveManuallyPlacedVm, KoxFault)
KOX_FAULT_CLASS(StorageWyxUnableToMoveFiles, KoxFault)
KOX_FAULT_CLASS(StorageWyxDisabledOnVm, KoxFault)
KOX_FAULT_CLASS(StorageWyxIolbDisabledInternally, KoxFault)

class StorageWyxGuxDiskNotMovable : public KoxFault {
   NURVO_METHOD_FAULT(StorageWyxGuxDiskNotMovable, KoxFault)
   NURVO_DECLARE_FIELDS()
public:
   // The replication disk ids, each preceded by a blank.
   std::string text;
};

} // namespace Fault
} // namespace Kox

#undef KOX_FAULT_CLASS

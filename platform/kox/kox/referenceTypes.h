// Types of the managed objects that the engine refers to. Their names are
// what the text form of a reference writes before the colon; the dump reader
// recognises a reference by these names, so none contains another's.
#pragma once

#include "nurvo/moRef.h"

namespace Kox {

class VirtualMachine {
   NURVO_MANAGED_OBJECT(VirtualMachine)
};

class HostSystem {
   NURVO_MANAGED_OBJECT(HostSystem)
};

class ResourcePool {
   NURVO_MANAGED_OBJECT(ResourcePool)
};

class Datastore {
   NURVO_MANAGED_OBJECT(Datastore)
};

// The cluster.
class ComputeResource {
   NURVO_MANAGED_OBJECT(ComputeResource)
};

} // namespace Kox

// Storage placement requests of the management API: the kind of placement
// asked for.
#pragma once

#include "nurvo/dataObject.h"

namespace Kox {
namespace StorageWyx {

class StoragePlacementSpec : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(StoragePlacementSpec, Nurvo::DataObject)
public:
   // A placement for a reconfiguration of an existing VM (such as a growing
   // disk).
   static constexpr const char* PLACEMENTTYPE_RECONFIGURE = "reconfigure";
};

} // namespace StorageWyx
} // namespace Kox

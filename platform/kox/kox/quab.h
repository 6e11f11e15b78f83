// Host decommission modes of the management API: what becomes of the objects
// on a host's storage when the host enters maintenance.
#pragma once

#include "nurvo/dataObject.h"

namespace Kox {
namespace Quab {
namespace Host {

class DecommissionMode : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(DecommissionMode, Nurvo::DataObject)
public:
   enum ObjectAction : int { noAction = 0, ensureObjectAccessibility = 1, evacuateAllData = 2 };
};

} // namespace Host
} // namespace Quab
} // namespace Kox

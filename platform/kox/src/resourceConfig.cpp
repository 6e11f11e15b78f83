// Fields of the management API's resource settings: their text and equality.

#include "kox/resourceConfig.h"

#include "nurvo/fields.h"

namespace Kox {

NURVO_DEFINE_FIELDS(SharesInfo, Nurvo::DataObject, NURVO_FIELD(shares) NURVO_FIELD(level))
NURVO_DEFINE_FIELDS(ResourceAllocationInfo, Nurvo::DataObject,
                    NURVO_FIELD(reservation) NURVO_FIELD(expandableReservation) NURVO_FIELD(limit)
                       NURVO_FIELD(overheadLimit) NURVO_FIELD(shares))
NURVO_DEFINE_FIELDS(ResourceConfigSpec, Nurvo::DataObject, NURVO_FIELD(cpuAllocation) NURVO_FIELD(memoryAllocation))

} // namespace Kox

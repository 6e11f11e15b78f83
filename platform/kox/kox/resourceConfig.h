// Resource settings of the management API: shares, the allocation of one
// resource, and the CPU and memory allocations of a VM or pool. Amounts are
// in MHz for CPU and MB for memory.
#pragma once

#include "nurvo/dataObject.h"

#include <cstdint>

namespace Kox {

class SharesInfo : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(SharesInfo, Nurvo::DataObject)
   NURVO_DECLARE_FIELDS()
public:
   // The integers are what dumps write.
   enum Level : int { low = 0, normal = 1, high = 2, custom = 3 };

   int32_t shares = 0;
   Level level = normal;
};

class ResourceAllocationInfo : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(ResourceAllocationInfo, Nurvo::DataObject)
   NURVO_DECLARE_FIELDS()
public:
   Brakvel::Optional<int64_t> reservation;
   Brakvel::Optional<bool> expandableReservation;
   Brakvel::Optional<int64_t> limit;
   Brakvel::Optional<int64_t> overheadLimit;
   SharesInfo shares;
};

class ResourceConfigSpec : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(ResourceConfigSpec, Nurvo::DataObject)
   NURVO_DECLARE_FIELDS()
public:
   ResourceAllocationInfo cpuAllocation;
   ResourceAllocationInfo memoryAllocation;
};

} // namespace Kox

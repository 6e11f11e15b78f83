// The fence flag of atomic pointers.

#include "brakvel/atomicPtr.h"

namespace Brakvel {

std::atomic<bool> AtomicUseFence{false};

} // namespace Brakvel

// The argument vector of a call on a managed object: one counted boxed value
// of the object model per parameter, null for an absent one.
#pragma once

#include "brakvel/object.h"

#include <vector>

namespace Nurvo {
class Any;
}

namespace Brakvel {

using RefVector = std::vector<Ref<Nurvo::Any>>;

} // namespace Brakvel

// The object model's own record-backed types, made when the builtins are.
#pragma once

namespace Nurvo {
namespace Detail {

// Makes the root types and the object model's faults and values from their
// records. Called once, while the builtin types are made.
void RegisterRootTypes();

} // namespace Detail
} // namespace Nurvo

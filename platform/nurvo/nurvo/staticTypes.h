// Start-up of the object model's built-in types.
#pragma once

namespace Nurvo {

// Makes the built-in type records; called once at start, before any
// management API value is made. Calling it again does nothing.
void InitializeStaticTypes();

} // namespace Nurvo

// Start-up of the object model's types.
#pragma once

namespace Nurvo {

// Makes the object model's own types, then runs the type list of every
// registered type library module whose list has not run yet, in the order
// the modules registered, once each (registering the module's version table
// first when it carries one). Called at start, before any value of a type
// library is made; a library loaded later is taken in on the next call.
void InitializeStaticTypes();

} // namespace Nurvo

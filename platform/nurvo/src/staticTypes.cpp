// Start-up of the object model's built-in types. Every type record is a
// function-local static made on first use (thread-safe), so start-up only has
// to make the built-in ones early, before worker threads run.

#include "nurvo/staticTypes.h"

#include "nurvo/dataObject.h"
#include "nurvo/managedObjectNotFound.h"

#include <mutex>

namespace Nurvo {

void InitializeStaticTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      GetDoType<DataObject>();
      GetDoType<MethodFault>();
      GetDoType<Fault::ManagedObjectNotFound>();
   });
}

} // namespace Nurvo

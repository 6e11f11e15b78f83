// Managed objects: the objects a server serves and the stubs through which a
// client calls them share this interface. Each type library declares one
// abstract interface class per managed-object type, deriving virtually from
// this class (or from its parent's interface).
#pragma once

#include "brakvel/object.h"
#include "nurvo/managedObjectType.h"

namespace Nurvo {

class MoRef;

class ManagedObject : public virtual Brakvel::Object {
public:
   // The registered type of the most derived interface.
   virtual ManagedObjectType* _GetType() const = 0;
   // The reference that names this object.
   virtual Brakvel::Ref<MoRef> _GetRef() const = 0;
   // Tells the object that its server no longer serves it.
   virtual void _Unregistered() = 0;
};

// The type of the interface class written by hand or generated; the root
// itself is the object model's managed-object type.
template <>
ManagedObjectType* GetMoType<ManagedObject>();

} // namespace Nurvo

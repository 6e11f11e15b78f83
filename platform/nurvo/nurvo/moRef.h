// References to managed objects: the management server names each of its
// objects by the object's type and an id text ("HostSystem:host-12").
#pragma once

#include "nurvo/managedObjectType.h"
#include "nurvo/primitive.h"

#include <string>

namespace Nurvo {

// A reference to one managed object: a type and an id text. Counted and
// immutable once made, so threads may share one.
class MoRef : public Any {
public:
   // A reference needs a type: none raises InvalidArgument.
   MoRef(ManagedObjectType* type, std::string id);

   const ManagedObjectType& GetType() const { return *_type; }
   const std::string& GetId() const { return _id; }
   // "Type:id".
   std::string ToString() const override;

   // The type of the referenced object.
   Type* _GetType() const override { return _type; }
   size_t _GetSize(SizeFn func) const override;
   MoRef* _Clone() const override { return new MoRef(_type, _id); }
   bool _IsEqual(const Any* obj, bool looseMatch) const override;

   // True for two nulls, or for two references of the same type and id.
   static bool AreEqual(const MoRef* a, const MoRef* b);
   static bool AreEqual(const Brakvel::Ref<MoRef>& a, const Brakvel::Ref<MoRef>& b)
   {
      return AreEqual(a.GetPtr(), b.GetPtr());
   }

private:
   ManagedObjectType* _type;
   std::string _id;
};

Brakvel::Ref<MoRef> MakeMoRef(ManagedObjectType* type, std::string id);
// For a type object of the caller's own (types are never changed once made).
Brakvel::Ref<MoRef> MakeMoRef(const ManagedObjectType& type, std::string id);

} // namespace Nurvo

// Declares, in the body of a class written by hand, the type of the managed
// objects it stands for: a type known only by its name.
#define NURVO_MANAGED_OBJECT(Class)                                                              \
public:                                                                                          \
   static ::Nurvo::ManagedObjectType* GetStaticType()                                           \
   {                                                                                             \
      static ::Nurvo::ManagedObjectType* const type = new ::Nurvo::ManagedObjectType(#Class);   \
      return type;                                                                               \
   }

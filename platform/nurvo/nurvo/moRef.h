// Managed-object types and references: the management server names each of
// its objects by the object's type and an id text ("HostSystem:host-12").
#pragma once

#include "nurvo/dataObject.h"

#include <string>

namespace Nurvo {

// The runtime type of a managed object. Its name is what the text form of a
// reference writes before the colon.
class ManagedObjectType : public Type {
public:
   explicit ManagedObjectType(const char* name) : Type(name) {}
};

template <class T>
const ManagedObjectType& GetMoType()
{
   return T::GetStaticType();
}

// A reference to one managed object: a type and an id text. Counted and
// immutable once made, so threads may share one.
class MoRef : public Brakvel::ObjectImpl {
public:
   MoRef(const ManagedObjectType& type, std::string id) : _type(&type), _id(std::move(id)) {}

   const ManagedObjectType& GetType() const { return *_type; }
   const std::string& GetId() const { return _id; }
   // "Type:id".
   std::string ToString() const override;

   // True for two nulls, or for two references of the same type and id.
   static bool AreEqual(const MoRef* a, const MoRef* b);
   static bool AreEqual(const Brakvel::Ref<MoRef>& a, const Brakvel::Ref<MoRef>& b)
   {
      return AreEqual(a.GetPtr(), b.GetPtr());
   }

private:
   const ManagedObjectType* _type;
   std::string _id;
};

Brakvel::Ref<MoRef> MakeMoRef(const ManagedObjectType& type, std::string id);

} // namespace Nurvo

// Declares the type record of a managed-object class in its body.
#define NURVO_MANAGED_OBJECT(Class)                                 \
public:                                                             \
   static const ::Nurvo::ManagedObjectType& GetStaticType()        \
   {                                                                \
      static const ::Nurvo::ManagedObjectType type(#Class);        \
      return type;                                                  \
   }

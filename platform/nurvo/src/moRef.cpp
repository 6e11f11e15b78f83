// Text form, comparison and size of managed-object references.

#include "nurvo/moRef.h"

#include "nurvo/faults.h"

namespace Nurvo {

MoRef::MoRef(ManagedObjectType* type, std::string id) : _type(type), _id(std::move(id))
{
   // The message uses _id because id has already been moved from. Past this check _type is never
   // null, which ToString relies on.
   if (_type == nullptr) {
      Fault::ThrowInvalidArgument("type of reference " + _id + ": none given");
   }
}

std::string MoRef::ToString() const
{
   // The wire name of the type ("HostSystem"), as the server writes it.
   std::string out = _type->GetWsdlName();
   out += ':';
   out += _id;
   return out;
}

size_t MoRef::_GetSize(SizeFn func) const
{
   return func(sizeof(MoRef)) + Detail::OwnedSize(_id, func);
}

// The cast gives null for any other class, and AreEqual then returns false. Loose matching makes
// no difference.
bool MoRef::_IsEqual(const Any* obj, bool) const
{
   return AreEqual(this, dynamic_cast<const MoRef*>(obj));
}

// Two nulls are equal. Types are compared by address, ids by text.
bool MoRef::AreEqual(const MoRef* a, const MoRef* b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return a->_type == b->_type && a->_id == b->_id;
}

Brakvel::Ref<MoRef> MakeMoRef(ManagedObjectType* type, std::string id)
{
   return Brakvel::MakeRef<MoRef>(type, std::move(id));
}

Brakvel::Ref<MoRef> MakeMoRef(const ManagedObjectType& type, std::string id)
{
   return Brakvel::MakeRef<MoRef>(const_cast<ManagedObjectType*>(&type), std::move(id));
}

} // namespace Nurvo

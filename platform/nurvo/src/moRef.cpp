// Text form and comparison of managed-object references.

#include "nurvo/moRef.h"

namespace Nurvo {

std::string MoRef::ToString() const
{
   std::string out = _type->GetName();
   out += ':';
   out += _id;
   return out;
}

bool MoRef::AreEqual(const MoRef* a, const MoRef* b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return a->_type == b->_type && a->_id == b->_id;
}

Brakvel::Ref<MoRef> MakeMoRef(const ManagedObjectType& type, std::string id)
{
   return Brakvel::MakeRef<MoRef>(type, std::move(id));
}

} // namespace Nurvo

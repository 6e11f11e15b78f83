// Type records, text and equality of data objects; the thrown form of faults.

#include "nurvo/dataObject.h"

namespace Nurvo {

bool DataObjectType::IsA(const DataObjectType& other) const
{
   for (const DataObjectType* t = this; t != nullptr; t = t->_parent) {
      if (t == &other) {
         return true;
      }
   }
   return false;
}

const DataObjectType& DataObject::GetStaticType()
{
   static const DataObjectType type("DataObject", nullptr);
   return type;
}

std::string DataObject::ToString() const
{
   std::string out = GetType().GetName();
   AppendFields(out);
   return out;
}

void DataObject::AppendFields(std::string&) const {}

bool DataObject::IsEqualFields(const DataObject&) const
{
   return true;
}

bool AreEqualAnys(const DataObject* a, const DataObject* b)
{
   if (a == b) {
      return true;
   }
   if (a == nullptr || b == nullptr || &a->GetType() != &b->GetType()) {
      return false;
   }
   return a->IsEqualFields(*b);
}

const DataObjectType& MethodFault::GetStaticType()
{
   static const DataObjectType type("MethodFault", &DataObject::GetStaticType());
   return type;
}

MethodFault::Exception::Exception(Brakvel::Ref<MethodFault> fault)
   : Brakvel::Exception(fault ? fault->ToString() : std::string("MethodFault")), _fault(std::move(fault))
{
}

} // namespace Nurvo

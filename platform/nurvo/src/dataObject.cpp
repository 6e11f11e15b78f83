// Text and equality of data objects, the data-object and fault roots, and
// the thrown form of faults.

#include "nurvo/dataObject.h"

#include "nurvo/typeRegistry.h"

#include <typeinfo>

namespace Nurvo {
namespace {

// Appends the value of a string, number, boolean, enumeration, date or
// binary property, read through its record's Get (whose `out` is the plain
// value's form).
void AppendScalar(std::string& out, const PropertyInfo& property, const DataTypeInfo* record, DataObject* obj)
{
   // The index counts within the declaring type's own record, which is why the caller passes that
   // type's record and not the record of the object's own type.
   int index = property.GetIndex();
   out += '=';
   // Each case declares a local of exactly the type that Get writes through the untyped pointer. A
   // local of another size or class would be overwritten wrongly, so a new kind needs its own
   // matching case.
   switch (property.GetTypeKind()) {
   case Type::BOOL: {
      bool value = false;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::BYTE: {
      int8_t value = 0;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::SHORT: {
      int16_t value = 0;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::INT:
   // An enumeration is read as its 32-bit integer, so the text holds the number and not the value
   // string.
   case Type::ENUM: {
      int32_t value = 0;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::LONG: {
      int64_t value = 0;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::DOUBLE: {
      double value = 0;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::STRING:
   case Type::URI:
   case Type::TYPE_NAME:
   case Type::METHOD_NAME:
   case Type::PROPERTY_PATH: {
      std::string value;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::DATETIME: {
      DateTime value;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   case Type::BINARY: {
      Binary value;
      record->get(obj, index, &value);
      Detail::AppendValueText(out, value);
      break;
   }
   // Reference kinds do not get here, because AppendFields reads them through Peek. A kind without
   // a case still leaves a visible mark after the equals sign.
   default:
      out += '?';
      break;
   }
}

} // namespace

// Writes the type name once, then the set properties in the form "T on=true spec{ on=false }".
// Nested objects go through AppendFields directly, so their type names are left out.
std::string DataObject::ToString() const
{
   DataObjectType* type = _GetDataType();
   std::string out = type != nullptr ? type->GetName() : Brakvel::GetClassName(typeid(*this));
   AppendFields(out);
   return out;
}

void DataObject::AppendFields(std::string& out) const
{
   DataObjectType* type = _GetDataType();
   if (type == nullptr) {
      return;
   }
   const std::vector<const PropertyInfo*>* properties = nullptr;
   try {
      properties = &type->GetProperties();
   } catch (const Brakvel::Exception&) {
      // A parent's library is not initialised: nothing can be read safely.
      return;
   }
   // The record's Get reads without changing anything for every kind but an
   // array, which is read through Peek.
   auto* self = const_cast<DataObject*>(this);
   // The list holds inherited properties too, so the record is taken from each property's
   // declaring type. If a parent declares two properties and the child one, the child's property
   // is third in the list but has index 0 in the child's record.
   for (const PropertyInfo* property : *properties) {
      const DataTypeInfo* record = static_cast<const DataObjectType*>(property->GetDeclaringType())->GetDataTypeInfo();
      if (record == nullptr || record->isset == nullptr || !record->isset(this, property->GetIndex())) {
         continue;
      }
      out += ' ';
      out += property->GetName();
      // Tested after isset and before the value is read: the text shows that a secret is set, but
      // its value never enters the string.
      if (property->IsSecret()) {
         out += "=<secret>";
         continue;
      }
      switch (property->GetStorage()) {
      case PropertyInfo::Storage::reference:
      case PropertyInfo::Storage::array: {
         // A reference that is set may still yield null here. The cast then gives null as well,
         // and the else branch writes "null".
         auto* value = static_cast<const Any*>(record->peek(this, property->GetIndex()));
         if (auto* object = dynamic_cast<const DataObject*>(value)) {
            out += '{';
            object->AppendFields(out);
            out += " }";
         } else {
            out += '=';
            out += value != nullptr ? value->ToString() : std::string("null");
         }
         break;
      }
      // Get writes an optional boolean as one byte, not as a bool, so it cannot share the BOOL
      // case of AppendScalar.
      case PropertyInfo::Storage::optionalBool: {
         uint8_t byte = 0;
         record->get(self, property->GetIndex(), &byte);
         out += byte != 0 ? "=true" : "=false";
         break;
      }
      case PropertyInfo::Storage::value:
      // Unset values were skipped above, so an optional value can be read here just like a
      // required one.
      case PropertyInfo::Storage::optionalValue:
         AppendScalar(out, *property, record, self);
         break;
      }
   }
}

// The root has no fields to compare, so two objects of the same class are equal as far as it can
// tell.
bool DataObject::IsEqualFields(const DataObject&) const
{
   return true;
}

// The exact class match comes first because it makes the downcast valid. It also means that an
// object of a derived class never equals one of its base class. The loose-match flag has no effect
// at this level.
bool DataObject::_IsEqual(const Any* obj, bool) const
{
   return obj != nullptr && typeid(*obj) == typeid(*this) && IsEqualFields(static_cast<const DataObject&>(*obj));
}

// The root class has no type of its own and shares the one of DynamicData.
DataObjectType* DataObject::GetStaticType()
{
   return GetDoType<DynamicData>();
}

DataObjectType* DynamicData::_GetDataType() const
{
   return GetDoType<DynamicData>();
}

DataObjectType* DynamicData::GetStaticType()
{
   return GetDoType<DynamicData>();
}

bool DynamicData::_IsEqual(const Any* obj, bool) const
{
   return obj != nullptr && typeid(*obj) == typeid(*this);
}

// There are no fields to descend into, so the only possible difference is a null or another class,
// reported as the whole path.
void DynamicData::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   if (obj == nullptr || typeid(*obj) != typeid(*this)) {
      AddModifiedPpath(diffSet, ppath);
   }
}

DataObjectType* MethodFault::_GetDataType() const
{
   return GetDoType<MethodFault>();
}

DataObjectType* MethodFault::GetStaticType()
{
   return GetDoType<MethodFault>();
}

// The exception is allocated with new and belongs to the caller; LoopbackAdapter::StartInvoke, for
// one, puts it into a unique_ptr. It holds a reference to this fault.
MethodFault::Exception* MethodFault::CreateException()
{
   return new Exception(Brakvel::RefToThis(this));
}

// The thrown exception holds a counted reference, so the fault outlives the Ref of the code that
// threw it.
void MethodFault::Throw()
{
   throw Exception(Brakvel::RefToThis(this));
}

MethodFault::Exception::Exception() : Brakvel::Exception(gYendlMethodFaultTypeInfo.name) {}

// The base class is initialised before the member, so the text is taken from the fault before the
// reference is moved away. The text is fixed at this moment: later changes to the fault do not
// show in it. A null fault gives just the type name.
MethodFault::Exception::Exception(Brakvel::Ref<MethodFault> fault)
   : Brakvel::Exception(fault ? fault->ToString() : std::string(gYendlMethodFaultTypeInfo.name)),
     _fault(std::move(fault))
{
}

namespace Detail {

// Makes a type without a record: its parent is fixed here instead of being looked up by record, it
// adds no properties, and CreateInstance on it throws.
DataObjectType* MakeClassType(const char* name, DataObjectType* base)
{
   return new DataObjectType(name, base);
}

} // namespace Detail
} // namespace Nurvo

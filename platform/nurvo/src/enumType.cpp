// Enumeration types: bounds-checked conversions between integers and value
// strings.

#include "nurvo/enumType.h"

#include "nurvo/any.h"
#include "nurvo/faults.h"

namespace Nurvo {

EnumType::EnumType(const EnumTypeInfo* record, const EnumFuncs& funcs)
   : Type(ENUM, record->type->name, record->type->wsdlName != nullptr ? record->type->wsdlName : "",
          record->type->versionName != nullptr ? record->type->versionName : "", record->type),
     _enumRecord(record),
     _funcs(funcs)
{
   // A value's position in the table, which ends at a null pointer, is its integer value. The
   // strings are not copied, so the record's table must outlive this type.
   for (const char* const* value = record->values; value != nullptr && *value != nullptr; ++value) {
      _values.push_back(*value);
   }
}

// With three values, 0 to 2 are accepted, while -1 and 3 throw.
const char* EnumType::IntToString(int value) const
{
   if (value < 0 || value >= GetValueCount()) {
      Fault::ThrowInvalidArgument("value " + std::to_string(value) + " of enumeration " + GetName() +
                                  " (it has " + std::to_string(GetValueCount()) + " values)");
   }
   return _values[value];
}

// Returns -1 for an unknown string, for callers that want to handle it themselves; StringToInt
// throws instead. The match is exact, including case.
int EnumType::FindValue(const std::string& value) const
{
   for (size_t i = 0; i < _values.size(); ++i) {
      if (value == _values[i]) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

int EnumType::StringToInt(const std::string& value) const
{
   int index = FindValue(value);
   if (index < 0) {
      Fault::ThrowInvalidArgument("\"" + value + "\" is no value of enumeration " + GetName());
   }
   return index;
}

bool EnumType::IsInstance(const Any* value) const
{
   // Compares type objects by address, which works because CreateEnumTypeImpl returns the same
   // type for the same record.
   return value != nullptr && value->_GetType() == this;
}

Any* EnumType::CreateArrayInstance() const
{
   return _funcs.createArrayInstance != nullptr ? _funcs.createArrayInstance() : nullptr;
}

} // namespace Nurvo

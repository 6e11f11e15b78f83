// The type of an enumeration: its value strings in value order (a value's
// position is its integer) and the conversions its library handed over.
#pragma once

#include "nurvo/typeInfo.h"

#include <string>
#include <vector>

namespace Nurvo {

class EnumType : public Type {
public:
   EnumType(const EnumTypeInfo* record, const EnumFuncs& funcs);

   const EnumTypeInfo* GetEnumTypeInfo() const { return _enumRecord; }
   const EnumFuncs& GetFuncs() const { return _funcs; }
   int GetValueCount() const { return static_cast<int>(_values.size()); }
   const std::vector<const char*>& GetValues() const { return _values; }

   // The value string of an integer; raises InvalidArgument for an integer
   // outside the value list.
   const char* IntToString(int value) const;
   // The integer of a value string; raises InvalidArgument for a string that
   // is no value of the enumeration.
   int StringToInt(const std::string& value) const;
   // -1 for a string that is no value.
   int FindValue(const std::string& value) const;

   bool IsInstance(const Any* value) const override;
   Any* CreateArrayInstance() const override;

private:
   const EnumTypeInfo* _enumRecord;
   EnumFuncs _funcs;
   std::vector<const char*> _values;
};

} // namespace Nurvo

// The conversions of an enumeration E that its type library hands to the
// object model (EnumFuncs), written once for every E. E's enumerators are
// its value strings' positions; E has a fixed 32-bit underlying type, so
// that any integer is a value of E.
#pragma once

#include "nurvo/array.h"
#include "nurvo/enumType.h"
#include "nurvo/faults.h"
#include "nurvo/primitive.h"

#include <memory>
#include <string>

namespace Nurvo {

// The integer of a boxed E; a box of another class raises the type
// mismatch, no box at all InvalidArgument.
template <class E>
int EnumToIntImpl(const Any* value)
{
   if (value == nullptr) {
      Fault::ThrowInvalidArgument("enumeration value: none given");
   }
   return static_cast<int>(Brakvel::NarrowToType<const Primitive<E>>(value)->GetValue());
}

// A new box (count 0) holding `value`, which is not compared with the value
// list.
template <class E>
Any* IntToEnumImpl(int value)
{
   return new Primitive<E>(static_cast<E>(value));
}

// Replaces `out` by the value strings of the elements of an Array<E>. A
// value outside the list raises InvalidArgument, and `out` keeps what it
// held.
template <class E>
void EnumArrayToStringArrayImpl(const Any* array, const EnumType& type, Brakvel::Ref<Array<std::string>>& out)
{
   if (array == nullptr) {
      Fault::ThrowInvalidArgument("enumeration array: none given");
   }
   const auto* values = Brakvel::NarrowToType<const Array<E>>(array);
   auto strings = Brakvel::MakeRef<Array<std::string>>(values->GetLength());
   for (size_t i = 0; i < values->GetLength(); ++i) {
      strings->SetAt(i, type.IntToString(static_cast<int>(values->GetAt(i))));
   }
   out = std::move(strings);
}

// A new Array<E> (count 0) of the integers of the strings. A string that is
// no value of the enumeration raises InvalidArgument.
template <class E>
Any* StringArrayToEnumArrayImpl(const Array<std::string>* strings, const EnumType& type)
{
   if (strings == nullptr) {
      Fault::ThrowInvalidArgument("enumeration strings: none given");
   }
   std::unique_ptr<Array<E>> values(new Array<E>(strings->GetLength()));
   for (size_t i = 0; i < strings->GetLength(); ++i) {
      values->SetAt(i, static_cast<E>(type.StringToInt(strings->GetAt(i))));
   }
   return values.release();
}

// A new empty Array<E>, count 0.
template <class E>
Any* CreateArrayInstanceImpl()
{
   return new Array<E>();
}

// The record of E's five conversions, in the order EnumFuncs holds them.
template <class E>
EnumFuncs MakeEnumFuncs()
{
   return EnumFuncs{&EnumToIntImpl<E>, &IntToEnumImpl<E>, &EnumArrayToStringArrayImpl<E>,
                    &StringArrayToEnumArrayImpl<E>, &CreateArrayInstanceImpl<E>};
}

} // namespace Nurvo

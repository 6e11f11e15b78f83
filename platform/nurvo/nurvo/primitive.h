// Boxed values: a string, number, boolean, date, binary or enumeration held
// as a counted Any, so that it can be an argument, a result or an `any`
// property. Boxes are immutable once made; the two boolean boxes are shared
// by everyone.
#pragma once

#include "brakvel/optional.h"
#include "nurvo/any.h"
#include "nurvo/dataObjectType.h"
#include "nurvo/enumType.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace Nurvo {

class DataObject;
class MoRef;

// The registered type of a C++ value class.
template <class T, class Enable = void>
struct TypeOf;

#define NURVO_BUILTIN_TYPE_OF(Class, Kind)                       \
   template <>                                                  \
   struct TypeOf<Class> {                                       \
      static Type* Get() { return GetBuiltinType(Type::Kind); } \
   };
NURVO_BUILTIN_TYPE_OF(bool, BOOL)
NURVO_BUILTIN_TYPE_OF(int8_t, BYTE)
NURVO_BUILTIN_TYPE_OF(int16_t, SHORT)
NURVO_BUILTIN_TYPE_OF(int32_t, INT)
NURVO_BUILTIN_TYPE_OF(int64_t, LONG)
NURVO_BUILTIN_TYPE_OF(double, DOUBLE)
NURVO_BUILTIN_TYPE_OF(std::string, STRING)
NURVO_BUILTIN_TYPE_OF(TypeName, TYPE_NAME)
NURVO_BUILTIN_TYPE_OF(MethodName, METHOD_NAME)
NURVO_BUILTIN_TYPE_OF(PropertyPath, PROPERTY_PATH)
NURVO_BUILTIN_TYPE_OF(DateTime, DATETIME)
NURVO_BUILTIN_TYPE_OF(Binary, BINARY)
NURVO_BUILTIN_TYPE_OF(Any, ANY)
#undef NURVO_BUILTIN_TYPE_OF

template <class E>
struct TypeOf<E, std::enable_if_t<std::is_enum_v<E>>> {
   static Type* Get() { return GetEnumType<E>(); }
};

template <class T>
struct TypeOf<T, std::enable_if_t<std::is_base_of_v<DataObject, T>>> {
   static Type* Get() { return GetDoType<T>(); }
};

template <>
struct TypeOf<MoRef> {
   static Type* Get();
};

namespace Detail {

// Text, equality and owned memory of one plain value, shared by boxes and
// arrays. Strings print quoted; enumerations and dates print as integers
// (a date as its UTC microseconds), binaries as their length.
void AppendQuoted(std::string& out, const std::string& value);
void AppendValueText(std::string& out, bool value);
void AppendValueText(std::string& out, int64_t value);
void AppendValueText(std::string& out, double value);
void AppendValueText(std::string& out, const std::string& value);
void AppendValueText(std::string& out, const DateTime& value);
void AppendValueText(std::string& out, const Binary& value);
template <class T>
void AppendValueText(std::string& out, const T& value)
{
   static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "no text form for this value class");
   AppendValueText(out, static_cast<int64_t>(value));
}

template <class T>
bool AreEqualValues(const T& a, const T& b)
{
   if constexpr (std::is_same_v<T, DateTime>) {
      return a.IsSameInstant(b);
   } else if constexpr (std::is_same_v<T, PropertyPath>) {
      return PropertyPath::Compare(a, b) == 0;
   } else {
      return a == b;
   }
}

// What a value owns beyond its own bytes: a string's or binary's buffer.
template <class T>
size_t OwnedSize(const T& value, SizeFn func)
{
   if constexpr (std::is_base_of_v<std::string, T> || std::is_same_v<T, Binary>) {
      return value.capacity() > 0 ? func(value.capacity()) : 0;
   } else {
      (void)value;
      (void)func;
      return 0;
   }
}

} // namespace Detail

template <class T>
class Primitive;

template <class T>
struct PrimitiveFactory {
   // A new box holding a copy of `value`.
   static Brakvel::Ref<Primitive<T>> Create(const T& value) { return Brakvel::MakeRef<Primitive<T>>(value); }
   // A new box that takes the contents of `value`, leaving it empty.
   static Brakvel::Ref<Primitive<T>> CreateEx(T& value) { return Brakvel::MakeRef<Primitive<T>>(std::move(value)); }
   static Brakvel::Ref<Primitive<T>> CreateEx(T&& value) { return Brakvel::MakeRef<Primitive<T>>(std::move(value)); }
};

// Booleans are never boxed anew: every true is sTrue and every false sFalse.
template <>
struct PrimitiveFactory<bool> {
   static Primitive<bool>* const sTrue;
   static Primitive<bool>* const sFalse;
   static Brakvel::Ref<Primitive<bool>> Create(bool value);
   static Brakvel::Ref<Primitive<bool>> CreateEx(bool value) { return Create(value); }
};

template <class T>
class Primitive : public Any {
public:
   using Factory = PrimitiveFactory<T>;

   explicit Primitive(const T& value) : _value(value) {}
   explicit Primitive(T&& value) : _value(std::move(value)) {}

   const T& GetValue() const { return _value; }

   Type* _GetType() const override { return TypeOf<T>::Get(); }
   size_t _GetSize(SizeFn func) const override { return func(sizeof(Primitive)) + Detail::OwnedSize(_value, func); }
   Primitive* _Clone() const override { return new Primitive(_value); }
   bool _IsEqual(const Any* obj, bool) const override
   {
      auto* other = dynamic_cast<const Primitive*>(obj);
      return other != nullptr && Detail::AreEqualValues(_value, other->_value);
   }
   std::string ToString() const override
   {
      std::string out;
      if constexpr (std::is_base_of_v<std::string, T>) {
         Detail::AppendValueText(out, static_cast<const std::string&>(_value));
      } else {
         Detail::AppendValueText(out, _value);
      }
      return out;
   }

private:
   const T _value;
};

// A box for a plain value, or for an optional one: null when it is unset.
// Booleans give the shared boxes (an optional false is sFalse, not null).
template <class T, class V>
Brakvel::Ref<Primitive<T>> NewPrimitive(const V& value)
{
   if constexpr (Brakvel::Detail::IsBrakvelOptional<V>::value) {
      if (!value.has_value()) {
         return nullptr;
      }
      return Primitive<T>::Factory::Create(static_cast<T>(*value));
   } else {
      return Primitive<T>::Factory::Create(static_cast<T>(value));
   }
}

} // namespace Nurvo

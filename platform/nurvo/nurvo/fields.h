// The one list of a data-object class's own fields, from which its text and
// its equality are both made. Included by source files only:
//
//    NURVO_DEFINE_FIELDS(InsufficientMemoryResourcesFault, InsufficientResourcesFault,
//                        NURVO_FIELD(unreserved) NURVO_FIELD(requested))
#pragma once

#include "nurvo/dataObject.h"
#include "nurvo/moRef.h"

#include <cstdint>
#include <string>
#include <type_traits>

namespace Nurvo {
namespace Detail {

// Text of one field value. Strings are quoted (AppendQuoted, with '"' and '\'
// escaped) so that a name containing blanks or "x=y" cannot be mistaken for
// other fields.
template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<Brakvel::Optional<V>> : std::true_type {};

template <class V>
bool IsFieldSet(const V& value)
{
   if constexpr (IsOptional<V>::value) {
      return value.has_value();
   } else if constexpr (std::is_same_v<V, Brakvel::Ref<MoRef>>) {
      return !value.IsNull();
   } else {
      return true;
   }
}

template <class V>
void AppendValue(std::string& out, const V& value)
{
   if constexpr (IsOptional<V>::value) {
      AppendValue(out, *value);
   } else if constexpr (std::is_same_v<V, bool>) {
      out += value ? "true" : "false";
   } else if constexpr (std::is_enum_v<V>) {
      // Enumerations print as the integer that records hold.
      out += std::to_string(static_cast<int64_t>(value));
   } else if constexpr (std::is_integral_v<V>) {
      out += std::to_string(value);
   } else if constexpr (std::is_same_v<V, std::string>) {
      AppendQuoted(out, value);
   } else if constexpr (std::is_same_v<V, Brakvel::Ref<MoRef>>) {
      out += value->ToString();
   } else {
      static_assert(std::is_base_of_v<DataObject, V>, "no text form for this field type");
      out += '{';
      value.AppendFields(out);
      out += " }";
   }
}

template <class V>
bool AreEqualFieldValues(const V& a, const V& b)
{
   if constexpr (IsOptional<V>::value) {
      return a.has_value() == b.has_value() && (!a.has_value() || AreEqualFieldValues(*a, *b));
   } else if constexpr (std::is_same_v<V, Brakvel::Ref<MoRef>>) {
      return MoRef::AreEqual(a, b);
   } else if constexpr (std::is_base_of_v<DataObject, V>) {
      // A value member has the declared class exactly.
      return a.IsEqualFields(b);
   } else {
      return a == b;
   }
}

template <class C>
struct FieldAppender {
   const C& object;
   std::string& out;

   template <class V>
   void operator()(const char* name, V C::*member)
   {
      const V& value = object.*member;
      if (!IsFieldSet(value)) {
         return;
      }
      out += ' ';
      out += name;
      if constexpr (!std::is_base_of_v<DataObject, V>) {
         out += '=';
      }
      AppendValue(out, value);
   }
};

template <class C>
struct FieldComparer {
   const C& a;
   const C& b;
   bool equal = true;

   template <class V>
   void operator()(const char*, V C::*member)
   {
      equal = equal && AreEqualFieldValues(a.*member, b.*member);
   }
};

} // namespace Detail
} // namespace Nurvo

// One entry of a field list: `v` is the visitor and `Self_` the class of
// NURVO_DEFINE_FIELDS.
#define NURVO_FIELD(name) v(#name, &Self_::name);

// Defines the text and equality of Class's own fields, after Parent's.
#define NURVO_DEFINE_FIELDS(Class, Parent, fields)                                   \
   void Class::AppendFields(std::string& out) const                                  \
   {                                                                                  \
      using Self_ = Class;                                                            \
      Parent::AppendFields(out);                                                      \
      ::Nurvo::Detail::FieldAppender<Class> v{*this, out};                            \
      fields                                                                          \
   }                                                                                  \
   bool Class::IsEqualFields(const ::Nurvo::DataObject& other) const                 \
   {                                                                                  \
      using Self_ = Class;                                                            \
      if (!Parent::IsEqualFields(other)) {                                            \
         return false;                                                                \
      }                                                                               \
      ::Nurvo::Detail::FieldComparer<Class> v{*this, static_cast<const Class&>(other)}; \
      fields                                                                          \
      return v.equal;                                                                 \
   }

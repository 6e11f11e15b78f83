// The per-kind templates behind the generated type libraries: the reflection
// accessors of one property of each storage kind, the copy, comparison,
// difference and size of one member of each kind, the boxing of stub
// arguments and results, and the unboxing of dispatch arguments. Generated
// code holds one thin function per type that forwards to these templates, so
// a library's units stay small to compile.
#pragma once

#include "brakvel/typeMismatch.h"
#include "nurvo/array.h"
#include "nurvo/dataObject.h"
#include "nurvo/faults.h"
#include "nurvo/moRef.h"
#include "nurvo/primitive.h"
#include "nurvo/typeInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

// A symbol that the units of one library share and no other library sees.
#define QS_HIDDEN __attribute__((visibility("hidden")))

// The offset of a class's own member. The generated classes are not
// standard-layout (the counted-object root is a virtual base), which g++ and
// clang support for members outside virtual bases; the impl units turn off
// -Winvalid-offsetof for this.
#define QS_MEMBER_OFFSET(C, member) offsetof(C, member)

namespace QorTypeSupport {

// ---- Reflection accessors (the six functions of a data-type record) ----
//
// A type's six accessors are generated as one switch over the property index
// each; every case forwards to the operations of its member's storage kind
// below. These are instantiated once per member class (std::string,
// Brakvel::Optional<int32_t>, Brakvel::Ref<T> ...), not once per property,
// which keeps large libraries quick to compile.

// A required string, TypeName, MethodName, PropertyPath, boolean, number,
// enumeration or date. The string kinds pass a plain Nurvo::String.
template <class T, class = void>
struct MemberOps {
   static constexpr bool kString = std::is_base_of_v<std::string, T>;
   using Plain = std::conditional_t<kString, std::string, T>;
   static void Get(const T& m, void* out) { *static_cast<Plain*>(out) = m; }
   static const void* Peek(const T& m) { return &m; }
   static void Set(T& m, void* value) { m = T(*static_cast<const Plain*>(value)); }
   static void Swap(T& m, void* inout)
   {
      if constexpr (kString) {
         m.swap(*static_cast<std::string*>(inout));
      } else {
         std::swap(m, *static_cast<T*>(inout));
      }
   }
   static bool IsSet(const T&) { return true; }
   static void Unset(T&, bool) {}
};

// An optional boolean: the raw byte (0, 1, or 255 for unset) crosses.
template <>
struct MemberOps<Brakvel::Optional<bool>> {
   using T = Brakvel::Optional<bool>;
   static void Get(const T& m, void* out) { *static_cast<uint8_t*>(out) = m.GetByte(); }
   static const void* Peek(const T& m) { return m.IsSet() ? m.GetBytePtr() : nullptr; }
   static void Set(T& m, void* value) { m.SetByte(*static_cast<const uint8_t*>(value)); }
   static void Swap(T& m, void* inout) { std::swap(*m.GetBytePtr(), *static_cast<uint8_t*>(inout)); }
   static bool IsSet(const T& m) { return m.IsSet(); }
   static void Unset(T& m, bool) { m.Unset(); }
};

// Any other optional value. Get copies the stored value whether set or not;
// Unset keeps a number but empties a string.
template <class V>
struct MemberOps<Brakvel::Optional<V>> {
   using T = Brakvel::Optional<V>;
   static void Get(const T& m, void* out) { *static_cast<V*>(out) = m.GetValue(); }
   static const void* Peek(const T& m) { return m.IsSet() ? &m.GetValue() : nullptr; }
   static void Set(T& m, void* value) { m.SetValue(*static_cast<const V*>(value)); }
   static void Swap(T& m, void* inout) { m.Swap(*static_cast<T*>(inout)); }
   static bool IsSet(const T& m) { return m.IsSet(); }
   static void Unset(T& m, bool)
   {
      m.Unset();
      if constexpr (std::is_base_of_v<std::string, V>) {
         m.GetValue().clear();
      }
   }
};

// A data object, fault, `any` or managed-object reference. Set narrows to
// the property's class before anything changes; Swap exchanges pointers
// without a test or a count change; Unset releases only an optional one.
template <class V>
struct MemberOps<Brakvel::Ref<V>> {
   using T = Brakvel::Ref<V>;
   static void Get(const T& m, void* out) { *static_cast<Brakvel::Ref<Nurvo::Any>*>(out) = m; }
   static const void* Peek(const T& m) { return static_cast<const Nurvo::Any*>(m.GetPtr()); }
   static void Set(T& m, void* value) { m = T(Brakvel::NarrowToType<V>(static_cast<Nurvo::Any*>(value))); }
   static void Swap(T& m, void* inout) { m.Swap(*static_cast<T*>(inout)); }
   static bool IsSet(const T& m) { return !m.IsNull(); }
   static void Unset(T& m, bool optional)
   {
      if (optional) {
         m = nullptr;
      }
   }
};

// An array. Get installs an empty array when there is none; an empty array
// counts as unset. Unset installs a fresh empty array, for required arrays
// too, so that the property reads as unset afterwards whatever it held.
template <class A>
struct MemberOps<Nurvo::ArrayField<A>> {
   using T = Nurvo::ArrayField<A>;
   static void Get(T& m, void* out) { *static_cast<Brakvel::Ref<Nurvo::Any>*>(out) = Brakvel::Ref<Nurvo::Any>(m.GetOrCreate()); }
   static const void* Peek(const T& m) { return static_cast<const Nurvo::Any*>(m.Peek()); }
   static void Set(T& m, void* value)
   {
      m.Exchange(Brakvel::Ref<A>(Brakvel::NarrowToType<A>(static_cast<Nurvo::Any*>(value))));
   }
   static void Swap(T& m, void* inout) { m.Swap(*static_cast<Brakvel::Ref<A>*>(inout)); }
   static bool IsSet(const T& m) { return m.IsSet(); }
   static void Unset(T& m, bool) { m.Exchange(Brakvel::MakeRef<A>()); }
};

// A required data object held by value (a members=public type): it is always
// set. Get hands out a copy, since a counted reference to a part of another
// object cannot be given; Set and Swap take an object of exactly the member's
// class (another class raises the type mismatch and changes nothing), and
// none resets the member to a new object.
template <class T>
struct MemberOps<T, std::enable_if_t<std::is_base_of_v<Nurvo::DataObject, T>>> {
   static void Get(const T& m, void* out) { *static_cast<Brakvel::Ref<Nurvo::Any>*>(out) = Brakvel::MakeRef<T>(m); }
   static const void* Peek(const T& m) { return static_cast<const Nurvo::Any*>(&m); }
   static const T* Exact(Nurvo::Any* value)
   {
      T* object = Brakvel::NarrowToType<T>(value);
      if (object != nullptr && typeid(*object) != typeid(T)) {
         Brakvel::ThrowTypeMismatchException(typeid(T), typeid(*object));
      }
      return object;
   }
   static void Set(T& m, void* value)
   {
      const T* object = Exact(static_cast<Nurvo::Any*>(value));
      m = object != nullptr ? *object : T();
   }
   static void Swap(T& m, void* inout)
   {
      auto& other = *static_cast<Brakvel::Ref<T>*>(inout);
      const T* object = Exact(other.GetPtr());
      Brakvel::Ref<T> old = Brakvel::MakeRef<T>(m);
      m = object != nullptr ? *object : T();
      other = std::move(old);
   }
   static bool IsSet(const T&) { return true; }
   static void Unset(T&, bool) {}
};

// The forms the generated switches call; the member's class picks the kind.
template <class M>
void GetMember(M& m, void* out)
{
   MemberOps<M>::Get(m, out);
}
template <class M>
const void* PeekMember(const M& m)
{
   return MemberOps<M>::Peek(m);
}
template <class M>
void SetMember(M& m, void* value)
{
   MemberOps<M>::Set(m, value);
}
template <class M>
void SwapMember(M& m, void* inout)
{
   MemberOps<M>::Swap(m, inout);
}
template <class M>
bool IsSetMember(const M& m)
{
   return MemberOps<M>::IsSet(m);
}
template <class M>
void UnsetMember(M& m, bool optional)
{
   MemberOps<M>::Unset(m, optional);
}

// ---- Member tables ----
//
// Each data type with own properties has one constant table: per property
// the member's offset in the class, the operations of its storage kind, its
// array and optional flags and its difference leaf (".name"). The six
// reflection accessors and the class's comparison, difference and size walk
// that table, so the code behind them is instantiated once per member class
// (KindOpsOf<M>), not once per property or per type.

// The operations of one member class, on the member's address.
struct KindOps {
   void (*get)(void* member, void* out);
   const void* (*peek)(const void* member);
   void (*set)(void* member, void* value);
   void (*swap)(void* member, void* inout);
   bool (*isSet)(const void* member);
   void (*unset)(void* member, bool optional);
   bool (*equal)(const void* mine, const void* theirs, int bits, bool loose);
   void (*diff)(const void* mine, const void* theirs, const Nurvo::String& ppath, const char* leaf, int bits,
                Nurvo::PropertyDiffSet& diffSet);
   size_t (*size)(const void* member, Nurvo::SizeFn func);
};

template <class M>
struct KindOpsOf {
   static void Get(void* m, void* out) { MemberOps<M>::Get(*static_cast<M*>(m), out); }
   static const void* Peek(const void* m) { return MemberOps<M>::Peek(*static_cast<const M*>(m)); }
   static void Set(void* m, void* value) { MemberOps<M>::Set(*static_cast<M*>(m), value); }
   static void Swap(void* m, void* inout) { MemberOps<M>::Swap(*static_cast<M*>(m), inout); }
   static bool IsSet(const void* m) { return MemberOps<M>::IsSet(*static_cast<const M*>(m)); }
   static void Unset(void* m, bool optional) { MemberOps<M>::Unset(*static_cast<M*>(m), optional); }
   static bool Equal(const void* mine, const void* theirs, int bits, bool loose);
   static void Diff(const void* mine, const void* theirs, const Nurvo::String& ppath, const char* leaf, int bits,
                    Nurvo::PropertyDiffSet& diffSet);
   static size_t Size(const void* m, Nurvo::SizeFn func);
   static constexpr KindOps kOps = {&Get, &Peek, &Set, &Swap, &IsSet, &Unset, &Equal, &Diff, &Size};
};

// An array member: Peek, IsSet, equality, difference and size do not depend
// on the array class, so all array members share them; Get, Set, Swap and
// Unset create or narrow to the member's class and come per class.
struct ArrayMemberOps {
   static const Nurvo::Detail::ArrayFieldBase& Field(const void* m)
   {
      return *static_cast<const Nurvo::Detail::ArrayFieldBase*>(m);
   }
   static const void* Peek(const void* m) { return static_cast<const Nurvo::Any*>(Field(m).PeekBase()); }
   static bool IsSet(const void* m) { return Field(m).IsSet(); }
   static bool Equal(const void* mine, const void* theirs, int bits, bool loose)
   {
      return Nurvo::AreEqualAnysInt(Field(mine).LoadBase(), Field(theirs).LoadBase(), bits, loose);
   }
   static void Diff(const void* mine, const void* theirs, const Nurvo::String& ppath, const char* leaf, int bits,
                    Nurvo::PropertyDiffSet& diffSet)
   {
      Nurvo::DiffAnyPropertiesInt(Field(mine).LoadBase(), Field(theirs).LoadBase(), ppath, leaf, bits, diffSet);
   }
   static size_t Size(const void* m, Nurvo::SizeFn func)
   {
      const Nurvo::ArrayBase* array = Field(m).LoadBase();
      return array != nullptr ? array->_GetSize(func) : 0;
   }
};

// The member's address is that of its shared part: an array field is a
// standard-layout class whose only data lie in its base.
template <class A>
struct KindOpsOf<Nurvo::ArrayField<A>> {
   using M = Nurvo::ArrayField<A>;
   static_assert(std::is_standard_layout_v<M>, "an array field must start with its shared part");
   static void Get(void* m, void* out) { MemberOps<M>::Get(*static_cast<M*>(m), out); }
   static void Set(void* m, void* value) { MemberOps<M>::Set(*static_cast<M*>(m), value); }
   static void Swap(void* m, void* inout) { MemberOps<M>::Swap(*static_cast<M*>(m), inout); }
   static void Unset(void* m, bool optional) { MemberOps<M>::Unset(*static_cast<M*>(m), optional); }
   static constexpr KindOps kOps = {&Get,
                                    &ArrayMemberOps::Peek,
                                    &Set,
                                    &Swap,
                                    &ArrayMemberOps::IsSet,
                                    &Unset,
                                    &ArrayMemberOps::Equal,
                                    &ArrayMemberOps::Diff,
                                    &ArrayMemberOps::Size};
};

// One property's member.
struct MemberEntry {
   size_t offset;
   const KindOps* ops;
   int bits;
   const char* leaf;
};

// The rows that end a type's property table and a method's parameter table.
inline constexpr Nurvo::PropertyTypeInfo kEndProperty = {nullptr, nullptr, nullptr, nullptr, -1, nullptr};
inline constexpr Nurvo::ParamTypeInfo kEndParam = {nullptr, nullptr, nullptr, -1, nullptr};

inline bool InTable(int index, int count)
{
   return index >= 0 && index < count;
}

// The six accessors of a data type whose table is `M` with `N` rows. Only
// the cast from the object to the class is per type. An index outside the
// table changes nothing, peeks null and reads as set.
template <class C, const MemberEntry* M, int N>
struct TableAccessors {
   static char* At(Nurvo::DataObject* obj, int index)
   {
      return reinterpret_cast<char*>(static_cast<C*>(obj)) + M[index].offset;
   }
   static const char* At(const Nurvo::DataObject* obj, int index)
   {
      return reinterpret_cast<const char*>(static_cast<const C*>(obj)) + M[index].offset;
   }
   static void Get(Nurvo::DataObject* obj, int index, void* out)
   {
      if (InTable(index, N)) {
         M[index].ops->get(At(obj, index), out);
      }
   }
   static const void* Peek(const Nurvo::DataObject* obj, int index)
   {
      return InTable(index, N) ? M[index].ops->peek(At(obj, index)) : nullptr;
   }
   static void Set(Nurvo::DataObject* obj, int index, void* value)
   {
      if (InTable(index, N)) {
         M[index].ops->set(At(obj, index), value);
      }
   }
   static void Swap(Nurvo::DataObject* obj, int index, void* inout)
   {
      if (InTable(index, N)) {
         M[index].ops->swap(At(obj, index), inout);
      }
   }
   static bool IsSet(const Nurvo::DataObject* obj, int index)
   {
      return !InTable(index, N) || M[index].ops->isSet(At(obj, index));
   }
   static void Unset(Nurvo::DataObject* obj, int index)
   {
      if (InTable(index, N)) {
         M[index].ops->unset(At(obj, index), (M[index].bits & Nurvo::F_OPTIONAL) != 0);
      }
   }
};

// The class operations over a table; `mine` and `theirs` are objects of the
// table's class.
inline bool EqualMembers(const void* mine, const void* theirs, const MemberEntry* table, int count, bool loose)
{
   for (int i = 0; i < count; ++i) {
      const MemberEntry& e = table[i];
      if (!e.ops->equal(static_cast<const char*>(mine) + e.offset, static_cast<const char*>(theirs) + e.offset,
                        e.bits, loose)) {
         return false;
      }
   }
   return true;
}
inline void DiffMembers(const void* mine, const void* theirs, const MemberEntry* table, int count,
                        const Nurvo::String& ppath, Nurvo::PropertyDiffSet& diffSet)
{
   for (int i = 0; i < count; ++i) {
      const MemberEntry& e = table[i];
      e.ops->diff(static_cast<const char*>(mine) + e.offset, static_cast<const char*>(theirs) + e.offset, ppath,
                  e.leaf, e.bits, diffSet);
   }
}
inline size_t MembersSize(const void* mine, const MemberEntry* table, int count, Nurvo::SizeFn func)
{
   size_t size = 0;
   for (int i = 0; i < count; ++i) {
      size += table[i].ops->size(static_cast<const char*>(mine) + table[i].offset, func);
   }
   return size;
}

// The accessors of a type without own properties.
struct NoProperties {
   static void Get(Nurvo::DataObject*, int, void*) {}
   static const void* Peek(const Nurvo::DataObject*, int) { return nullptr; }
   static void Set(Nurvo::DataObject*, int, void*) {}
   static void Swap(Nurvo::DataObject*, int, void*) {}
   static bool IsSet(const Nurvo::DataObject*, int) { return true; }
   static void Unset(Nurvo::DataObject*, int) {}
};

// Factories: a new instance or empty array with count 0. `new` frees the
// storage when the constructor throws.
template <class T>
Nurvo::DataObject* Factory()
{
   return new T();
}
template <class T>
Nurvo::DataArrayBase* ArrayFactory()
{
   return new Nurvo::DataArray<T>();
}

// ---- Class operations, one overload per member kind ----

// Copy for the copy constructor: nested values are cloned deeply, plain
// values and optionals copied.
template <class T>
T CopyMember(const T& value)
{
   return value;
}
template <class T>
Brakvel::Ref<T> CopyMember(const Brakvel::Ref<T>& value)
{
   return value ? Brakvel::Ref<T>(static_cast<T*>(value->_Clone())) : Brakvel::Ref<T>();
}
// A copy of the other's array, or none (for copying and for the assignment
// of a members=public type).
inline void CopyArray(Nurvo::Detail::ArrayFieldBase& to, const Nurvo::Detail::ArrayFieldBase& from)
{
   to.CopyFrom(from);
}

// Equality of one member; `bits` are the property's array and optional
// flags, `loose` the one-sided loose match (unset in `theirs` matches).
template <class T>
bool EqualMember(const T& mine, const T& theirs, int bits, bool loose)
{
   if constexpr (std::is_base_of_v<Nurvo::DataObject, T>) {
      // A nested value compares as a nested object.
      return Nurvo::AreEqualAnysInt(&mine, &theirs, bits, loose);
   } else {
      (void)bits;
      (void)loose;
      return Nurvo::Detail::AreEqualValues(mine, theirs);
   }
}
template <class T>
bool EqualMember(const Brakvel::Optional<T>& mine, const Brakvel::Optional<T>& theirs, int, bool loose)
{
   bool same = mine.IsSet() == theirs.IsSet() &&
               (!mine.IsSet() || Nurvo::Detail::AreEqualValues(mine.GetValue(), theirs.GetValue()));
   return same || (loose && !theirs.IsSet());
}
inline bool EqualMember(const Brakvel::Optional<bool>& mine, const Brakvel::Optional<bool>& theirs, int, bool loose)
{
   return mine.GetByte() == theirs.GetByte() || (loose && theirs.GetByte() >= 128);
}
template <class T>
bool EqualMember(const Brakvel::Ref<T>& mine, const Brakvel::Ref<T>& theirs, int bits, bool loose)
{
   return Nurvo::AreEqualAnysInt(mine.GetPtr(), theirs.GetPtr(), bits, loose);
}

// Difference of one member: plain values and optionals that differ (as
// equality without loose matching finds) record `ppath` + `leaf`; nested
// values, references and arrays are the object model's to compare.
template <class T>
void DiffMember(const T& mine, const T& theirs, const Nurvo::String& ppath, const char* leaf, int bits,
                Nurvo::PropertyDiffSet& diffSet)
{
   if constexpr (std::is_base_of_v<Nurvo::DataObject, T>) {
      Nurvo::DiffAnyPropertiesInt(&mine, &theirs, ppath, leaf, bits, diffSet);
   } else if (!EqualMember(mine, theirs, bits, false)) {
      Nurvo::AddModifiedPpath(diffSet, ppath, leaf);
   }
}
template <class T>
void DiffMember(const Brakvel::Ref<T>& mine, const Brakvel::Ref<T>& theirs, const Nurvo::String& ppath,
                const char* leaf, int bits, Nurvo::PropertyDiffSet& diffSet)
{
   Nurvo::DiffAnyPropertiesInt(mine.GetPtr(), theirs.GetPtr(), ppath, leaf, bits, diffSet);
}

// What one member adds to the object's size beyond the class size: a
// required string's or property path's buffer; a set optional string's
// eight bytes and buffer; a nested value's, reference's or array's own size.
// Numbers, booleans, enumerations, dates, binaries, TypeName and MethodName
// add nothing. A data object held by value adds what it holds beyond its
// class, which the outer class's size already counts.
template <class T>
size_t MemberSize(const T& value, Nurvo::SizeFn func)
{
   if constexpr (std::is_base_of_v<Nurvo::DataObject, T>) {
      return value._GetSize(func) - func(sizeof(T));
   } else {
      (void)value;
      (void)func;
      return 0;
   }
}
inline size_t MemberSize(const std::string& value, Nurvo::SizeFn func)
{
   return func(value.capacity());
}
inline size_t MemberSize(const Nurvo::PropertyPath& value, Nurvo::SizeFn func)
{
   return func(value.capacity());
}
inline size_t MemberSize(const Brakvel::Optional<std::string>& value, Nurvo::SizeFn func)
{
   return value.IsSet() ? func(8) + func(value.GetValue().capacity()) : 0;
}
template <class T>
size_t MemberSize(const Brakvel::Ref<T>& value, Nurvo::SizeFn func)
{
   return value ? value->_GetSize(func) : 0;
}

template <class M>
bool KindOpsOf<M>::Equal(const void* mine, const void* theirs, int bits, bool loose)
{
   return EqualMember(*static_cast<const M*>(mine), *static_cast<const M*>(theirs), bits, loose);
}
template <class M>
void KindOpsOf<M>::Diff(const void* mine, const void* theirs, const Nurvo::String& ppath, const char* leaf, int bits,
                        Nurvo::PropertyDiffSet& diffSet)
{
   DiffMember(*static_cast<const M*>(mine), *static_cast<const M*>(theirs), ppath, leaf, bits, diffSet);
}
template <class M>
size_t KindOpsOf<M>::Size(const void* m, Nurvo::SizeFn func)
{
   return MemberSize(*static_cast<const M*>(m), func);
}

// Whether `obj` is an object of exactly the class of `self`.
template <class C>
const C* SameClass(const C* self, const Nurvo::Any* obj)
{
   if (obj == nullptr || typeid(*obj) != typeid(*self)) {
      return nullptr;
   }
   return static_cast<const C*>(obj);
}

// ---- Managed objects: property lookup ----

struct NameEntry {
   const char* name;
   int length;
};

// The position of the property named by the `length` characters at `name`
// among `count` entries, or -1. The length decides first.
inline int LookupIndex(const NameEntry* names, int count, const char* name, int length)
{
   for (int i = 0; i < count; ++i) {
      if (names[i].length == length && std::memcmp(names[i].name, name, static_cast<size_t>(length)) == 0) {
         return i;
      }
   }
   return -1;
}

// ---- Server dispatch ----

// The served object as the interface class; none raises InvalidArgument,
// another class the type mismatch.
template <class T>
T* Target(Nurvo::ManagedObject* obj)
{
   if (obj == nullptr) {
      Nurvo::Fault::ThrowInvalidArgument("object: none given for a dispatched call");
   }
   return Brakvel::NarrowToType<T>(obj);
}

// A call must bring one argument per parameter.
inline void CheckArgCount(const Brakvel::RefVector& args, size_t count)
{
   if (args.size() != count) {
      Nurvo::Fault::ThrowInvalidArgument("arguments: " + std::to_string(count) + " expected, " +
                                         std::to_string(args.size()) + " given");
   }
}

[[noreturn]] inline void ThrowMissingArgument(size_t index)
{
   Nurvo::Fault::ThrowInvalidArgument("argument " + std::to_string(index) + ": none given");
}

// A reference, array or `any` argument (null allowed).
template <class T>
T* ArgPtr(Brakvel::RefVector& args, size_t index)
{
   return Brakvel::NarrowToType<T>(args[index].GetPtr());
}

// A required scalar or string argument, copied; a missing one raises
// InvalidArgument.
template <class T>
T ArgValue(Brakvel::RefVector& args, size_t index)
{
   if (!args[index]) {
      ThrowMissingArgument(index);
   }
   return Brakvel::NarrowToType<Nurvo::Primitive<T>>(args[index].GetPtr())->GetValue();
}

// An optional scalar or string argument: unset when absent.
template <class T>
Brakvel::Optional<T> ArgOptional(Brakvel::RefVector& args, size_t index)
{
   Brakvel::Optional<T> value;
   if (args[index]) {
      value = Brakvel::NarrowToType<Nurvo::Primitive<T>>(args[index].GetPtr())->GetValue();
   }
   return value;
}

// The boxed result of a dispatched operation. Booleans are the shared boxes.
template <class T>
Brakvel::Ref<Nurvo::Any> BoxResult(T&& value)
{
   using V = std::decay_t<T>;
   return Nurvo::Primitive<V>::Factory::CreateEx(std::forward<T>(value));
}
inline Brakvel::Ref<Nurvo::Any> BoxResult(bool value)
{
   return Brakvel::Ref<Nurvo::Any>(value ? Nurvo::Primitive<bool>::Factory::sTrue
                                         : Nurvo::Primitive<bool>::Factory::sFalse);
}
template <class T>
Brakvel::Ref<Nurvo::Any> BoxResult(Brakvel::Ref<T>&& value)
{
   return Brakvel::Ref<Nurvo::Any>(std::move(value));
}

// ---- Client stubs ----

// The argument of one parameter: objects and arrays themselves (null stays
// null), a new box for a string, number, date or enumeration, a shared box
// for a boolean, null for an unset optional.
template <class T, class = std::enable_if_t<std::is_base_of_v<Nurvo::Any, T>>>
Brakvel::Ref<Nurvo::Any> Box(T* value)
{
   return Brakvel::Ref<Nurvo::Any>(value);
}
inline Brakvel::Ref<Nurvo::Any> Box(bool value)
{
   return BoxResult(value);
}
template <class T, class = std::enable_if_t<!std::is_pointer_v<T>>>
Brakvel::Ref<Nurvo::Any> Box(const T& value)
{
   return Nurvo::Primitive<T>::Factory::Create(value);
}
template <class T>
Brakvel::Ref<Nurvo::Any> Box(const Brakvel::Optional<T>& value)
{
   return Nurvo::NewPrimitive<T>(value);
}

// The argument vector, allocated once at its final size.
template <class... Args>
Brakvel::RefVector MakeArgs(const Args&... args)
{
   return Brakvel::RefVector{Box(args)...};
}

// A data-object, reference or task result: a null reply clears the result,
// another class raises the type mismatch and leaves it as it was.
template <class T>
void NarrowResult(const Brakvel::Ref<Nurvo::Any>& reply, Brakvel::Ref<T>& result)
{
   result = Brakvel::Ref<T>(Brakvel::NarrowToType<T>(reply.GetPtr()));
}

// An array result is never null: a null reply gives a new empty array.
template <class A>
void NarrowArrayResult(const Brakvel::Ref<Nurvo::Any>& reply, Brakvel::Ref<A>& result)
{
   A* array = Brakvel::NarrowToType<A>(reply.GetPtr());
   result = array != nullptr ? Brakvel::Ref<A>(array) : Brakvel::MakeRef<A>();
}

// A boolean, number or string result. A missing reply raises the type
// mismatch instead of being read.
template <class T>
T UnboxResult(const Brakvel::Ref<Nurvo::Any>& reply)
{
   auto* box = Brakvel::NarrowToType<Nurvo::Primitive<T>>(reply.GetPtr());
   if (box == nullptr) {
      Brakvel::ThrowTypeMismatchException(typeid(Nurvo::Primitive<T>));
   }
   return box->GetValue();
}

} // namespace QorTypeSupport

// The hand-written test library: records, per-kind accessors, type lists,
// loaders, class operations, dispatch and stubs of the modules "mini" and
// "mini.extra".

#include "miniModule.h"

#include <cstring>
#include <type_traits>

using namespace Nurvo;
using Brakvel::Ref;
using Brakvel::RefVector;
using Mini::Spec;

namespace {

constexpr const char* kV1 = "mini.version.version1";
constexpr const char* kV2 = "mini.version.version2";
constexpr const char* kLegacy = "mini.version.legacy";
// This version belongs to another module's namespace. Here it marks the results of methods that
// return a primitive type or nothing.
constexpr const char* kV0 = "yendl.version.version0";

// ---- Per-kind accessors of one property ----

template <class C>
C* Self(DataObject* obj)
{
   // The cast is unchecked, so an accessor may run only on an object that really is a C or derives
   // from it. A Note qualifies for the Spec accessors.
   return static_cast<C*>(obj);
}
template <class C>
const C* Self(const DataObject* obj)
{
   return static_cast<const C*>(obj);
}

// What the void pointers point to depends on the kind of property. A plain value passes as itself
// and an optional boolean as one byte. A reference or array is read into a Ref<Any> but set from a
// raw Any pointer. Caller and accessor must agree, since nothing here checks it.
struct Accessors {
   void (*get)(DataObject*, void*);
   const void* (*peek)(const DataObject*);
   void (*set)(DataObject*, void*);
   void (*swap)(DataObject*, void*);
   bool (*isset)(const DataObject*);
   void (*unset)(DataObject*);
};

// Collects the six static functions of a property kind at compile time, so the tables below need
// no code at start-up. A kind that lacks one of the functions does not compile.
template <class P>
constexpr Accessors Entry()
{
   return Accessors{&P::Get, &P::Peek, &P::Set, &P::Swap, &P::IsSet, &P::Unset};
}

// A required string, number, boolean, enumeration or date; the string kinds
// pass a plain string.
template <class C, class T, T C::*M>
struct ValueProp {
   // True for std::string itself and for classes derived from it, which lets callers handle such
   // properties without knowing the derived type.
   static constexpr bool kString = std::is_base_of_v<std::string, T>;
   using Plain = std::conditional_t<kString, std::string, T>;
   static void Get(DataObject* obj, void* out) { *static_cast<Plain*>(out) = Self<C>(obj)->*M; }
   static const void* Peek(const DataObject* obj) { return &(Self<C>(obj)->*M); }
   // Builds a T from the plain value, so for a string kind the conversion runs through that type's
   // own constructor.
   static void Set(DataObject* obj, void* value) { Self<C>(obj)->*M = T(*static_cast<const Plain*>(value)); }
   static void Swap(DataObject* obj, void* inout)
   {
      if constexpr (kString) {
         (Self<C>(obj)->*M).swap(*static_cast<std::string*>(inout));
      } else {
         // std::swap needs the same type on both sides. That holds for the non-string kinds, while
         // a string kind meets a plain std::string and has to use the string's own swap above.
         std::swap(Self<C>(obj)->*M, *static_cast<T*>(inout));
      }
   }
   // A required property has no unset state, so it reports itself as set and ignores Unset.
   static bool IsSet(const DataObject*) { return true; }
   static void Unset(DataObject*) {}
};

// The property travels as its raw byte and not as a bool, because the byte can also express unset.
// Get therefore copies it without asking whether there is a value.
template <class C, Brakvel::Optional<bool> C::*M>
struct OptionalBoolProp {
   static void Get(DataObject* obj, void* out) { *static_cast<uint8_t*>(out) = (Self<C>(obj)->*M).GetByte(); }
   static const void* Peek(const DataObject* obj)
   {
      const auto& value = Self<C>(obj)->*M;
      // Null is how Peek reports an unset value. A set one gives a pointer into the object, valid
      // only as long as the object keeps it.
      return value.IsSet() ? value.GetBytePtr() : nullptr;
   }
   static void Set(DataObject* obj, void* value) { (Self<C>(obj)->*M).SetByte(*static_cast<const uint8_t*>(value)); }
   // Exchanging the bytes carries the unset state in both directions, which exchanging two bools
   // could not do.
   static void Swap(DataObject* obj, void* inout) { std::swap(*(Self<C>(obj)->*M).GetBytePtr(), *static_cast<uint8_t*>(inout)); }
   static bool IsSet(const DataObject* obj) { return (Self<C>(obj)->*M).IsSet(); }
   static void Unset(DataObject* obj) { (Self<C>(obj)->*M).Unset(); }
};

template <class C, class T, Brakvel::Optional<T> C::*M>
struct OptionalProp {
   // Reads the value without testing whether it is set. A caller that needs to know asks IsSet, or
   // uses Peek, which gives null for unset.
   static void Get(DataObject* obj, void* out) { *static_cast<T*>(out) = (Self<C>(obj)->*M).GetValue(); }
   static const void* Peek(const DataObject* obj)
   {
      const auto& value = Self<C>(obj)->*M;
      return value.IsSet() ? &value.GetValue() : nullptr;
   }
   static void Set(DataObject* obj, void* value) { (Self<C>(obj)->*M).SetValue(*static_cast<const T*>(value)); }
   // Unlike Get and Set, which take a bare T, this expects a whole Optional<T> from the caller, so
   // that unset can be swapped in or out.
   static void Swap(DataObject* obj, void* inout)
   {
      (Self<C>(obj)->*M).Swap(*static_cast<Brakvel::Optional<T>*>(inout));
   }
   static bool IsSet(const DataObject* obj) { return (Self<C>(obj)->*M).IsSet(); }
   static void Unset(DataObject* obj)
   {
      auto& value = Self<C>(obj)->*M;
      value.Unset();
      // GetValue can still be called after Unset, so a string is emptied as well and its former
      // text is not left behind in the object.
      if constexpr (std::is_same_v<T, std::string>) {
         value.GetValue().clear();
      }
   }
};

// Holds a reference to another object. The Optional parameter affects Unset alone and has to agree
// with the F_OPTIONAL flag in the property row.
template <class C, class T, bool Optional, Ref<T> C::*M>
struct RefProp {
   static void Get(DataObject* obj, void* out) { *static_cast<Ref<Any>*>(out) = Self<C>(obj)->*M; }
   // Converts to Any before the pointer becomes void. The reader casts back to Any, and that is
   // valid only if the same type went in.
   static const void* Peek(const DataObject* obj) { return static_cast<const Any*>((Self<C>(obj)->*M).GetPtr()); }
   static void Set(DataObject* obj, void* value)
   {
      // The incoming pointer is an Any, so it is narrowed to the declared type before the field
      // takes a reference to it.
      Self<C>(obj)->*M = Ref<T>(Brakvel::NarrowToType<T>(static_cast<Any*>(value)));
   }
   // The caller's reference must be a Ref<T> of the exact field type here, and not the Ref<Any>
   // that Get fills.
   static void Swap(DataObject* obj, void* inout) { (Self<C>(obj)->*M).Swap(*static_cast<Ref<T>*>(inout)); }
   // Set means non-null, even for a required reference. The error property of a new object can
   // thus report unset although its row is not optional.
   static bool IsSet(const DataObject* obj) { return !(Self<C>(obj)->*M).IsNull(); }
   static void Unset(DataObject* obj)
   {
      // A required reference keeps its object when unset is asked for; an optional one drops it.
      if (Optional) {
         Self<C>(obj)->*M = nullptr;
      }
   }
};

template <class C, class A, bool Optional, ArrayField<A> C::*M>
struct ArrayProp {
   // Reading through Get creates the array if there is none yet, so even a read can change the
   // object. Peek looks without creating.
   static void Get(DataObject* obj, void* out) { *static_cast<Ref<Any>*>(out) = Ref<Any>((Self<C>(obj)->*M).GetOrCreate()); }
   static const void* Peek(const DataObject* obj) { return static_cast<const Any*>((Self<C>(obj)->*M).Peek()); }
   static void Set(DataObject* obj, void* value)
   {
      (Self<C>(obj)->*M).Exchange(Ref<A>(Brakvel::NarrowToType<A>(static_cast<Any*>(value))));
   }
   static void Swap(DataObject* obj, void* inout) { (Self<C>(obj)->*M).Swap(*static_cast<Ref<A>*>(inout)); }
   static bool IsSet(const DataObject* obj) { return (Self<C>(obj)->*M).IsSet(); }
   static void Unset(DataObject* obj)
   {
      // An optional array is unset by putting a new empty array in its place, not a null pointer.
      // A required array is left as it is.
      if (Optional) {
         (Self<C>(obj)->*M).Exchange(Brakvel::MakeRef<A>());
      }
   }
};

// The six record functions of a type over its table of accessors.
template <const Accessors* Table, int N>
struct RecordFunctions {
   // An index outside 0 to N-1 does nothing and leaves the output as the caller had it, so the
   // caller cannot tell from Get that the index was wrong.
   static void Get(DataObject* obj, int index, void* out)
   {
      if (index >= 0 && index < N) {
         Table[index].get(obj, out);
      }
   }
   static const void* Peek(const DataObject* obj, int index)
   {
      return index >= 0 && index < N ? Table[index].peek(obj) : nullptr;
   }
   static void Set(DataObject* obj, int index, void* value)
   {
      if (index >= 0 && index < N) {
         Table[index].set(obj, value);
      }
   }
   static void Swap(DataObject* obj, int index, void* inout)
   {
      if (index >= 0 && index < N) {
         Table[index].swap(obj, inout);
      }
   }
   // An index out of range counts as set, in contrast to Peek, which answers null for it. The
   // range tests come first, so the table is never read outside its bounds.
   static bool IsSet(const DataObject* obj, int index) { return index < 0 || index >= N || Table[index].isset(obj); }
   static void Unset(DataObject* obj, int index)
   {
      if (index >= 0 && index < N) {
         Table[index].unset(obj);
      }
   }
};

// Gives back a raw pointer to a new object. The caller has to put it under a reference, since
// nothing here keeps hold of it.
template <class T>
DataObject* Factory()
{
   return new T();
}
template <class T>
DataArrayBase* ArrayFactory()
{
   return new DataArray<T>();
}

// The position in this table is the property index, so the order must be that of
// sMiniSpecProperties. Index 9, for example, is the optional boolean here and "verbose" there. A
// new property goes into the same place in both.
constexpr Accessors sSpecAccessors[] = {
   Entry<ValueProp<Spec, String, &Spec::_name>>(),
   Entry<ValueProp<Spec, TypeName, &Spec::_typeName>>(),
   Entry<ValueProp<Spec, PropertyPath, &Spec::_path>>(),
   Entry<ValueProp<Spec, bool, &Spec::_enabled>>(),
   Entry<ValueProp<Spec, int16_t, &Spec::_slot>>(),
   Entry<ValueProp<Spec, int32_t, &Spec::_count>>(),
   Entry<ValueProp<Spec, int64_t, &Spec::_size>>(),
   Entry<ValueProp<Spec, Spec::Color, &Spec::_color>>(),
   Entry<ValueProp<Spec, DateTime, &Spec::_created>>(),
   Entry<OptionalBoolProp<Spec, &Spec::_verbose>>(),
   Entry<OptionalProp<Spec, int32_t, &Spec::_limit>>(),
   Entry<OptionalProp<Spec, std::string, &Spec::_note>>(),
   Entry<OptionalProp<Spec, DateTime, &Spec::_expires>>(),
   Entry<OptionalProp<Spec, Binary, &Spec::_blob>>(),
   Entry<OptionalProp<Spec, Spec::Color, &Spec::_shade>>(),
   Entry<RefProp<Spec, Spec, true, &Spec::_next>>(),
   Entry<RefProp<Spec, MethodFault, false, &Spec::_error>>(),
   Entry<RefProp<Spec, Any, true, &Spec::_extra>>(),
   Entry<RefProp<Spec, MoRef, false, &Spec::_owner>>(),
   Entry<ArrayProp<Spec, DataArray<Spec>, true, &Spec::_children>>(),
   Entry<ArrayProp<Spec, Array<std::string>, false, &Spec::_tags>>(),
   Entry<ArrayProp<Spec, Array<int32_t>, true, &Spec::_counts>>(),
   Entry<ArrayProp<Spec, DataArray<MoRef>, true, &Spec::_members>>(),
   Entry<ValueProp<Spec, String, &Spec::_token>>(),
   Entry<OptionalProp<Spec, std::string, &Spec::_password>>(),
};
// This catches a missing or surplus entry, but not two entries in the wrong order.
static_assert(sizeof(sSpecAccessors) / sizeof(Accessors) == Spec::PROPERTY_COUNT, "one accessor per property");
using SpecFunctions = RecordFunctions<sSpecAccessors, Spec::PROPERTY_COUNT>;

// Covers the one property Note adds, at index 0. The properties it inherits stay with Spec's table
// and are not repeated here.
constexpr Accessors sNoteAccessors[] = {
   Entry<ValueProp<Mini::Extra::Note, String, &Mini::Extra::Note::_text>>(),
};
using NoteFunctions = RecordFunctions<sNoteAccessors, 1>;

} // namespace

// ---- Records ----

const TypeInfo gMiniSpecTypeInfo = {Type::DATA_OBJECT, "mini.Spec", "MiniSpec", kV1};
const TypeInfo gMiniSpecColorTypeInfo = {Type::ENUM, "mini.Spec.Color", "MiniSpecColor", kV1};
const TypeInfo gMiniBaseTypeInfo = {Type::MOREF, "mini.Base", "MiniBase", kV1};
const TypeInfo gMiniServiceTypeInfo = {Type::MOREF, "mini.Service", "MiniService", kV1};
const TypeInfo gMiniAgentTypeInfo = {Type::MOREF, "mini.Agent", "MiniAgent", kV2};
const TypeInfo gMiniExtraNoteTypeInfo = {Type::DATA_OBJECT, "mini.extra.Note", "MiniExtraNote", kV2};

// Slots follow the dispatch indexes: a type's methods first, then its property getters. Base has
// ping at 0 and label at 1; Service has its four methods at 0 to 3, owner at 4 and enabled at 5.
// Each array has one slot more than that. The stubs below read these slots by number.
ManagedMethod* gMiniBaseMethodObjects[3];
ManagedMethod* gMiniServiceMethodObjects[7];
ManagedMethod* gMiniAgentMethodObjects[1];

namespace {

// The tables are passed on without a length, so each must finish with this row, whose null name
// marks the end.
constexpr PropertyTypeInfo kEndRow = {nullptr, nullptr, nullptr, nullptr, -1, nullptr};
constexpr ParamTypeInfo kEndParam = {nullptr, nullptr, nullptr, -1, nullptr};

// Rows stand in the order of sSpecAccessors, and the flags must fit the accessor kinds: a property
// with F_OPTIONAL needs an accessor that can unset it. The version in the last column may be later
// than that of the type, as with "counts", which comes with the second version.
const PropertyTypeInfo sMiniSpecProperties[] = {
   {"name", nullptr, nullptr, &gStringTypeInfo, 0, kV1},
   {"typeName", nullptr, nullptr, &gTypeNameTypeInfo, 0, kV1},
   {"path", nullptr, nullptr, &gPropertyPathTypeInfo, 0, kV1},
   {"enabled", nullptr, nullptr, &gBoolTypeInfo, 0, kV1},
   {"slot", nullptr, nullptr, &gShortTypeInfo, 0, kV1},
   {"count", nullptr, nullptr, &gIntTypeInfo, 0, kV1},
   {"size", nullptr, nullptr, &gLongTypeInfo, 0, kV1},
   {"color", nullptr, nullptr, &gMiniSpecColorTypeInfo, 0, kV1},
   {"created", nullptr, nullptr, &gDateTimeTypeInfo, 0, kV1},
   {"verbose", nullptr, nullptr, &gBoolTypeInfo, F_OPTIONAL, kV1},
   {"limit", nullptr, nullptr, &gIntTypeInfo, F_OPTIONAL, kV1},
   {"note", nullptr, nullptr, &gStringTypeInfo, F_OPTIONAL, kV1},
   {"expires", nullptr, nullptr, &gDateTimeTypeInfo, F_OPTIONAL, kV1},
   {"blob", nullptr, nullptr, &gBinaryTypeInfo, F_OPTIONAL, kV1},
   {"shade", nullptr, nullptr, &gMiniSpecColorTypeInfo, F_OPTIONAL, kV1},
   {"next", nullptr, nullptr, &gMiniSpecTypeInfo, F_OPTIONAL, kV1},
   {"error", nullptr, nullptr, &gYendlMethodFaultTypeInfo, 0, kV1},
   {"extra", nullptr, nullptr, &gAnyTypeInfo, F_OPTIONAL, kV1},
   {"owner", nullptr, nullptr, &gMiniServiceTypeInfo, F_READ_ONLY, kV1},
   {"children", nullptr, nullptr, &gMiniSpecTypeInfo, F_ARRAY | F_OPTIONAL, kV1},
   {"tags", nullptr, nullptr, &gStringTypeInfo, F_ARRAY, kV1},
   {"counts", nullptr, nullptr, &gIntTypeInfo, F_ARRAY | F_OPTIONAL, kV2},
   {"members", nullptr, nullptr, &gMiniBaseTypeInfo, F_ARRAY | F_OPTIONAL, kV1},
   {"token", nullptr, nullptr, &gStringTypeInfo, F_SECRET, kV1},
   {"password", nullptr, nullptr, &gStringTypeInfo, F_OPTIONAL, kV1},
   kEndRow,
};

// Ties the type to its base, its rows, the six record functions and the two factories. Generic
// code can then handle a Spec without knowing the class.
const DataTypeInfo sMiniSpecDataInfo = {&gMiniSpecTypeInfo, &gYendlDynamicDataTypeInfo, sMiniSpecProperties,
                                        &SpecFunctions::Get, &SpecFunctions::Peek, &SpecFunctions::Set,
                                        &SpecFunctions::Swap, &SpecFunctions::IsSet, &SpecFunctions::Unset,
                                        &Factory<Spec>, &ArrayFactory<Spec>, false};

// The null entry ends the list, so a new name has to go before it.
const char* const sMiniSpecColorValues[] = {"red", "green", "blue", nullptr};
const EnumTypeInfo sMiniSpecColorEnumInfo = {&gMiniSpecColorTypeInfo, sMiniSpecColorValues};

const PropertyTypeInfo sMiniExtraNoteProperties[] = {
   {"text", nullptr, nullptr, &gStringTypeInfo, 0, kV2},
   kEndRow,
};

// Names mini.Spec as the base, which is why the rows and functions listed here deal with "text"
// alone.
const DataTypeInfo sMiniExtraNoteDataInfo = {
   &gMiniExtraNoteTypeInfo, &gMiniSpecTypeInfo,    sMiniExtraNoteProperties, &NoteFunctions::Get,
   &NoteFunctions::Peek,    &NoteFunctions::Set,    &NoteFunctions::Swap,     &NoteFunctions::IsSet,
   &NoteFunctions::Unset,   &Factory<Mini::Extra::Note>, &ArrayFactory<Mini::Extra::Note>, false};

// mini.Base: ping(int) -> int; property label.
const PropertyTypeInfo sMiniBaseProperties[] = {
   {"label", nullptr, nullptr, &gStringTypeInfo, F_READ_ONLY, kV1},
   kEndRow,
};
const ParamTypeInfo sMiniBasePingParams[] = {{"value", nullptr, &gIntTypeInfo, 0, kV1}, kEndParam};
// A method without declared faults still needs a list, consisting of just the end mark.
const TypeInfo* const sNoFaults[] = {nullptr};
// The row number of a method is also its case in the dispatch function and its slot among the
// method objects. The empty row ends the table.
const MethodTypeInfo sMiniBaseMethods[] = {
   {"ping", "PingMini", nullptr, nullptr, {"result", nullptr, &gIntTypeInfo, 0, kV0}, sMiniBasePingParams,
    sNoFaults, false, false, kV1},
   {},
};

// mini.Service: configure, deploy (task), isReady, reset (legacy);
// properties owner and enabled.
const PropertyTypeInfo sMiniServiceProperties[] = {
   {"owner", nullptr, nullptr, &gMiniBaseTypeInfo, F_OPTIONAL | F_READ_ONLY, kV1},
   {"enabled", nullptr, nullptr, &gBoolTypeInfo, F_READ_ONLY, kV1},
   kEndRow,
};
// The order here is the order of the argument vector: ServiceStub::Configure fills it and case 0
// of ServiceDispatch reads it by the same numbers, from spec at 0 to tags at 6. A change to one
// needs the same change to the other two.
const ParamTypeInfo sMiniServiceConfigureParams[] = {
   {"spec", nullptr, &gMiniSpecTypeInfo, 0, kV1},
   {"name", nullptr, &gStringTypeInfo, 0, kV1},
   {"limit", nullptr, &gIntTypeInfo, F_OPTIONAL, kV1},
   {"force", nullptr, &gBoolTypeInfo, F_OPTIONAL, kV1},
   {"color", nullptr, &gMiniSpecColorTypeInfo, 0, kV1},
   {"when", nullptr, &gDateTimeTypeInfo, 0, kV1},
   {"tags", nullptr, &gStringTypeInfo, F_ARRAY | F_OPTIONAL, kV2},
   kEndParam,
};
const TypeInfo* const sMiniServiceConfigureFaults[] = {&gYendlFaultInvalidArgumentTypeInfo,
                                                        &gYendlFaultSecurityErrorTypeInfo, nullptr};
const ParamTypeInfo sMiniServiceDeployParams[] = {{"spec", nullptr, &gMiniSpecTypeInfo, 0, kV1}, kEndParam};
const ParamTypeInfo sNoParams[] = {kEndParam};
// Only deploy has the first of the two flags set. Its row names an int as result, while the call
// itself hands back a MoRef for the task. reset has no result type at all.
const MethodTypeInfo sMiniServiceMethods[] = {
   {"configure", "ConfigureMini", nullptr, nullptr, {"result", nullptr, &gMiniSpecTypeInfo, 0, kV1},
    sMiniServiceConfigureParams, sMiniServiceConfigureFaults, false, false, kV1},
   {"deploy", "DeployMini_Task", nullptr, nullptr, {"result", nullptr, &gIntTypeInfo, 0, kV0},
    sMiniServiceDeployParams, sNoFaults, true, false, kV1},
   {"isReady", "IsReadyMini", nullptr, nullptr, {"result", nullptr, &gBoolTypeInfo, 0, kV0}, sNoParams, sNoFaults,
    false, false, kV1},
   {"reset", "ResetMini", nullptr, nullptr, {"result", nullptr, nullptr, 0, kV0}, sNoParams, sNoFaults, false, false,
    kLegacy},
   {},
};

// mini.Agent: no members of its own.
const MethodTypeInfo sNoMethods[] = {{}};
const PropertyTypeInfo sNoProperties[] = {kEndRow};

// Compares the length first, so the name needs no terminating zero and memcmp reads no further
// than the caller's text.
int BaseLookup(const char* name, int length)
{
   if (length == 5 && std::memcmp(name, "label", 5) == 0) {
      return 0;
   }
   return -1;
}

// These numbers count the inherited property first: label is 0, owner 1 and enabled 2. They are
// not dispatch indexes, where owner is 4 and enabled 5.
int ServiceLookup(const char* name, int length)
{
   switch (length) {
   case 5:
      if (std::memcmp(name, "label", 5) == 0) {
         return 0;
      }
      if (std::memcmp(name, "owner", 5) == 0) {
         return 1;
      }
      break;
   case 7:
      if (std::memcmp(name, "enabled", 7) == 0) {
         return 2;
      }
      break;
   default:
      break;
   }
   return -1;
}

// The pointer is borrowed: the argument vector keeps the object alive, so it must not be used
// after the vector is gone. The vector must have an element at this index.
template <class T>
T* ArgAt(RefVector& args, size_t index)
{
   return Brakvel::NarrowToType<T>(args[index].GetPtr());
}

// Hands out one of two shared boxes instead of allocating a new one for each answer.
Ref<Any> BoolBox(bool value)
{
   return Ref<Any>(value ? Primitive<bool>::Factory::sTrue : Primitive<bool>::Factory::sFalse);
}

// Turns a call by number into a call on the object. Clearing the result first means that an
// unknown index ends with a null result and not with one left over from an earlier call.
void BaseDispatch(ManagedObject* obj, int index, RefVector& args, Ref<Any>& result)
{
   result = nullptr;
   Mini::Base* self = Brakvel::NarrowToType<Mini::Base>(obj);
   switch (index) {
   case 0:
      // The argument is required and read without a test, so the caller must have supplied a boxed
      // int.
      result = Primitive<int32_t>::Factory::Create(self->Ping(ArgAt<Primitive<int32_t>>(args, 0)->GetValue()));
      break;
   case 1:
      result = Primitive<std::string>::Factory::CreateEx(self->GetLabel());
      break;
   default:
      break;
   }
}

// Cases 0 to 3 follow the rows of sMiniServiceMethods, and 4 and 5 are the getters of owner and
// enabled. Inherited members are not handled here; those numbers belong to BaseDispatch.
void ServiceDispatch(ManagedObject* obj, int index, RefVector& args, Ref<Any>& result)
{
   result = nullptr;
   Mini::Service* self = Brakvel::NarrowToType<Mini::Service>(obj);
   switch (index) {
   case 0: {
      Spec* spec = ArgAt<Spec>(args, 0);
      String name = ArgAt<Primitive<std::string>>(args, 1)->GetValue();
      Brakvel::Optional<int32_t> limit;
      // A null element means the caller left the optional argument out, and limit then stays
      // unset. Without the test, the box would be read through a null pointer.
      if (args[2]) {
         limit = ArgAt<Primitive<int32_t>>(args, 2)->GetValue();
      }
      Brakvel::Optional<bool> force;
      if (args[3]) {
         force = ArgAt<Primitive<bool>>(args, 3)->GetValue();
      }
      Spec::Color color = ArgAt<Primitive<Spec::Color>>(args, 4)->GetValue();
      DateTime when = ArgAt<Primitive<DateTime>>(args, 5)->GetValue();
      // Unlike limit and force, the optional array goes on as a pointer and is not wrapped in an
      // Optional.
      Array<std::string>* tags = ArgAt<Array<std::string>>(args, 6);
      // Configure fills a Ref<Spec>, whereas the result is a Ref<Any>, so a local of the exact
      // type is needed before the reference is moved over.
      Ref<Spec> out;
      self->Configure(spec, name, limit, force, color, when, tags, out);
      result = std::move(out);
      break;
   }
   case 1: {
      Ref<MoRef> task;
      self->Deploy(ArgAt<Spec>(args, 0), task);
      result = std::move(task);
      break;
   }
   case 2:
      result = BoolBox(self->IsReady());
      break;
   case 3:
      // A member of the legacy version: nothing is called.
      break;
   case 4: {
      Ref<MoRef> owner;
      self->GetOwner(owner);
      result = std::move(owner);
      break;
   }
   case 5:
      result = BoolBox(self->IsEnabled());
      break;
   default:
      break;
   }
}

// Agent adds no members, so there is no index to act on and the result is always null.
void AgentDispatch(ManagedObject*, int, RefVector&, Ref<Any>& result)
{
   result = nullptr;
}

// The three stub factories share one signature, so each type record can hold a pointer to its own
// and a stub can be made without naming its class.
Stub* BaseStubFactory(MoRef* ref, StubAdapter* adapter, RequestContext* context)
{
   return new Mini::BaseStub(ref, adapter, context);
}
Stub* ServiceStubFactory(MoRef* ref, StubAdapter* adapter, RequestContext* context)
{
   return new Mini::ServiceStub(ref, adapter, context);
}
Stub* AgentStubFactory(MoRef* ref, StubAdapter* adapter, RequestContext* context)
{
   return new Mini::AgentStub(ref, adapter, context);
}

const ManagedTypeInfo sMiniBaseManagedInfo = {&gMiniBaseTypeInfo, &gYendlManagedObjectTypeInfo,
                                              sMiniBaseProperties, sMiniBaseMethods, &BaseLookup, &BaseDispatch,
                                              &BaseStubFactory, gMiniBaseMethodObjects};
const ManagedTypeInfo sMiniServiceManagedInfo = {&gMiniServiceTypeInfo, &gMiniBaseTypeInfo, sMiniServiceProperties,
                                                 sMiniServiceMethods, &ServiceLookup, &ServiceDispatch,
                                                 &ServiceStubFactory, gMiniServiceMethodObjects};
// There is no lookup function for this type, and its property and method tables hold nothing but
// their end rows.
const ManagedTypeInfo sMiniAgentManagedInfo = {&gMiniAgentTypeInfo, &gMiniServiceTypeInfo, sNoProperties, sNoMethods,
                                               nullptr, &AgentDispatch, &AgentStubFactory, gMiniAgentMethodObjects};

// ---- Versions ----

const char* const sParentNamespaces[] = {"yendl.reflect"};
const VersionInfo sVersionRows[] = {
   {kV1, "mini1", "1.0", "kox.Task", "", false, false},
   {kV2, "mini1", "2.0", "kox.Task", "", false, false},
   {kLegacy, "mini1", "legacy", "kox.Task", "", false, false},
};
// Each pair gives a version and one of its parents. The second version occurs twice because it has
// two: the first version of this module and a version of yendl.reflect. The legacy version reaches
// the first one through the second.
const VersionParent sVersionParents[] = {
   {kV1, "yendl.reflect.version.version1"},
   {kV2, kV1},
   {kV2, "yendl.reflect.version.version2"},
   {kLegacy, kV2},
};
// The lengths are written out by hand, 1, 3 and 4. A row added to one of the tables above is not
// seen until its number here is raised.
const YendlVersions sYendlVersions = {sParentNamespaces, 1, sVersionRows, 3, sVersionParents, 4};

// ---- Type lists and loaders ----

Type* sTypes[5];
// Like sTypes, this is null until its loader function has run, and the GetDoType specialization at
// the end of the file reads it without a test.
Type* sExtraTypes[1];
// Counts the runs of getTypes, so a test can tell whether and how often the types were loaded.
int sGetTypesCalls = 0;
int sExtraGetTypesCalls = 0;

// Fills the slots that the specializations at the end of the file read by fixed number, so moving
// a type here means changing its number there too. A second call would run the creation again and
// overwrite the slots.
Type* const* getTypes(int& count)
{
   ++sGetTypesCalls;
   sTypes[0] = CreateDataObjectType(&sMiniSpecDataInfo);
   sTypes[1] = CreateEnumTypeImpl(&sMiniSpecColorEnumInfo, MakeEnumFuncs<Spec::Color>());
   sTypes[2] = CreateManagedObjectType(&sMiniBaseManagedInfo);
   sTypes[3] = CreateManagedObjectType(&sMiniServiceManagedInfo);
   sTypes[4] = CreateManagedObjectType(&sMiniAgentManagedInfo);
   count = 5;
   return sTypes;
}

// Loads apart from the root module's list, with its own counter, so a test can see which of the
// two has run.
Type* const* getExtraTypes(int& count)
{
   ++sExtraGetTypesCalls;
   sExtraTypes[0] = CreateDataObjectType(&sMiniExtraNoteDataInfo);
   count = 1;
   return sExtraTypes;
}

// A library's modules register in the reverse of their order: the extra
// module first, the root module (with the version table) last.
TypeInfoLoader sExtraTypeInfoLoader("mini", nullptr, &getExtraTypes);
// Objects in one source file are initialized in the order of their definitions, so swapping these
// two lines would change the order of registration.
TypeInfoLoader sTypeInfoLoader("mini", &sYendlVersions, &getTypes);

// ---- Class operations ----

template <class T>
Ref<T> CloneRef(const Ref<T>& ref)
{
   // A null reference stays null. Otherwise the virtual _Clone makes the copy, so an object of a
   // derived type keeps that type.
   return ref ? Ref<T>(static_cast<T*>(ref->_Clone())) : Ref<T>();
}

template <class A>
void CloneArray(ArrayField<A>& to, const ArrayField<A>& from)
{
   // If the source has no array, none is created in the target, and copying a sparse object stays
   // cheap.
   if (A* array = from.Load()) {
      to.Exchange(Ref<A>(array->_Clone()));
   }
}

// The loose form is one-sided: an unset value in theirs matches anything. With mine 5 and theirs
// unset it gives true; with mine unset and theirs 5 it gives false.
template <class T>
bool OptionalMatches(const Brakvel::Optional<T>& mine, const Brakvel::Optional<T>& theirs, bool looseMatch)
{
   bool same = mine.IsSet() == theirs.IsSet() &&
               (!mine.IsSet() || Detail::AreEqualValues(mine.GetValue(), theirs.GetValue()));
   return same || (looseMatch && !theirs.IsSet());
}

bool OptionalBoolMatches(const Brakvel::Optional<bool>& mine, const Brakvel::Optional<bool>& theirs, bool looseMatch)
{
   // One comparison of the bytes covers both state and value. A byte of 128 or more stands for
   // unset, which the loose form accepts on their side.
   return mine.GetByte() == theirs.GetByte() || (looseMatch && theirs.GetByte() >= 128);
}

template <class T>
void DiffOptional(const Brakvel::Optional<T>& mine, const Brakvel::Optional<T>& theirs, const String& ppath,
                  const char* leaf, PropertyDiffSet& diffSet)
{
   // Always compares strictly: a value that is set on one side only is a difference to report.
   if (!OptionalMatches(mine, theirs, false)) {
      AddModifiedPpath(diffSet, ppath, leaf);
   }
}

// The leaf comes with its leading dot, as in ".name", ready to follow the path of the object.
template <class T>
void DiffValue(const T& mine, const T& theirs, const String& ppath, const char* leaf, PropertyDiffSet& diffSet)
{
   if (!Detail::AreEqualValues(mine, theirs)) {
      AddModifiedPpath(diffSet, ppath, leaf);
   }
}

// Lets callers add up references without testing each one; a null reference counts as zero.
size_t RefSize(const Any* value, SizeFn func)
{
   return value != nullptr ? value->_GetSize(func) : 0;
}

template <class T>
size_t OptionalStringSize(const Brakvel::Optional<T>& value, SizeFn func)
{
   // An unset string counts as zero. For a set one the capacity is used and not the length, since
   // the whole buffer is taken up.
   return value.IsSet() ? func(8) + func(value.GetValue().capacity()) : 0;
}

} // namespace

namespace Mini {

// Plain values are copied, but nested objects are cloned, so that changing one through the copy
// does not change the original. A new field must be added here by hand, or copies will silently
// lack it.
Spec::Spec(const Spec& other)
   : DynamicData(other),
     _name(other._name),
     _typeName(other._typeName),
     _path(other._path),
     _enabled(other._enabled),
     _slot(other._slot),
     _count(other._count),
     _size(other._size),
     _color(other._color),
     _created(other._created),
     _verbose(other._verbose),
     _limit(other._limit),
     _note(other._note),
     _expires(other._expires),
     _blob(other._blob),
     _shade(other._shade),
     _next(CloneRef(other._next)),
     _error(CloneRef(other._error)),
     _extra(CloneRef(other._extra)),
     _owner(CloneRef(other._owner)),
     _token(other._token),
     _password(other._password)
{
   // The arrays are missing from the initializer list, so they start out empty and are filled
   // here.
   CloneArray(_children, other._children);
   CloneArray(_tags, other._tags);
   CloneArray(_counts, other._counts);
   CloneArray(_members, other._members);
}

DataObjectType* Spec::_GetDataType() const
{
   return GetDoType<Spec>();
}

size_t Spec::_GetSize(SizeFn func) const
{
   // Both sizeof(Spec) and the base's own answer contain the base part, so it is taken off once.
   // If func returned its argument, a Spec of 400 with a base of 40 that reports 60 would give 400
   // + 60 - 40 = 420.
   size_t size = func(sizeof(Spec)) + DynamicData::_GetSize(func) - func(sizeof(DynamicData));
   size += func(_name.capacity()) + func(_path.capacity()) + func(_token.capacity());
   size += OptionalStringSize(_note, func) + OptionalStringSize(_password, func);
   size += RefSize(_next.GetPtr(), func) + RefSize(_error.GetPtr(), func) + RefSize(_extra.GetPtr(), func) +
           RefSize(_owner.GetPtr(), func);
   // Load does not create a missing array, so measuring an object does not make it grow.
   size += RefSize(_children.Load(), func) + RefSize(_tags.Load(), func) + RefSize(_counts.Load(), func) +
           RefSize(_members.Load(), func);
   return size;
}

Spec* Spec::_Clone() const
{
   return new Spec(*this);
}

bool Spec::_IsEqual(const Any* obj, bool looseMatch) const
{
   auto* other = dynamic_cast<const Spec*>(obj);
   // The cast alone would accept a Note, which is also a Spec. Comparing the type identities makes
   // objects of different classes unequal, whichever side is asked. A null argument fails the cast
   // and is unequal too.
   if (other == nullptr || typeid(*other) != typeid(*this)) {
      return false;
   }
   // Loose matching reaches the optional fields and the nested objects, while the required plain
   // values are compared exactly in either mode. The flags given for references and arrays tell
   // the comparison whether the property is optional or an array.
   return _name == other->_name && _typeName == other->_typeName &&
          PropertyPath::Compare(_path, other->_path) == 0 && _enabled == other->_enabled &&
          _slot == other->_slot && _count == other->_count && _size == other->_size && _color == other->_color &&
          _created.IsSameInstant(other->_created) && OptionalBoolMatches(_verbose, other->_verbose, looseMatch) &&
          OptionalMatches(_limit, other->_limit, looseMatch) && OptionalMatches(_note, other->_note, looseMatch) &&
          OptionalMatches(_expires, other->_expires, looseMatch) &&
          OptionalMatches(_blob, other->_blob, looseMatch) && OptionalMatches(_shade, other->_shade, looseMatch) &&
          AreEqualAnysInt(_next.GetPtr(), other->_next.GetPtr(), F_OPTIONAL, looseMatch) &&
          AreEqualAnysInt(_error.GetPtr(), other->_error.GetPtr(), 0, looseMatch) &&
          AreEqualAnysInt(_extra.GetPtr(), other->_extra.GetPtr(), F_OPTIONAL, looseMatch) &&
          AreEqualAnysInt(_owner.GetPtr(), other->_owner.GetPtr(), 0, looseMatch) &&
          AreEqualAnysInt(_children.Load(), other->_children.Load(), F_ARRAY | F_OPTIONAL, looseMatch) &&
          AreEqualAnysInt(_tags.Load(), other->_tags.Load(), F_ARRAY, looseMatch) &&
          AreEqualAnysInt(_counts.Load(), other->_counts.Load(), F_ARRAY | F_OPTIONAL, looseMatch) &&
          AreEqualAnysInt(_members.Load(), other->_members.Load(), F_ARRAY | F_OPTIONAL, looseMatch) &&
          _token == other->_token && OptionalMatches(_password, other->_password, looseMatch);
}

void Spec::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   auto* other = dynamic_cast<const Spec*>(obj);
   if (other == nullptr || typeid(*other) != typeid(*this)) {
      // Objects of different classes, or a null on the other side, are reported once as a change
      // of the whole object, without going into single fields.
      AddModifiedPpath(diffSet, ppath);
      return;
   }
   DiffValue(_name, other->_name, ppath, ".name", diffSet);
   // Naming std::string makes both sides compare as plain text and not as TypeName objects.
   DiffValue<std::string>(_typeName, other->_typeName, ppath, ".typeName", diffSet);
   DiffValue(_path, other->_path, ppath, ".path", diffSet);
   DiffValue(_enabled, other->_enabled, ppath, ".enabled", diffSet);
   DiffValue(_slot, other->_slot, ppath, ".slot", diffSet);
   DiffValue(_count, other->_count, ppath, ".count", diffSet);
   DiffValue(_size, other->_size, ppath, ".size", diffSet);
   DiffValue(_color, other->_color, ppath, ".color", diffSet);
   DiffValue(_created, other->_created, ppath, ".created", diffSet);
   // The byte comparison also notices a change between unset and false.
   if (_verbose.GetByte() != other->_verbose.GetByte()) {
      AddModifiedPpath(diffSet, ppath, ".verbose");
   }
   DiffOptional(_limit, other->_limit, ppath, ".limit", diffSet);
   DiffOptional(_note, other->_note, ppath, ".note", diffSet);
   DiffOptional(_expires, other->_expires, ppath, ".expires", diffSet);
   DiffOptional(_blob, other->_blob, ppath, ".blob", diffSet);
   DiffOptional(_shade, other->_shade, ppath, ".shade", diffSet);
   // Nested objects and arrays get the path and the leaf, so that a difference can be reported
   // below this property. The flags repeat those used in _IsEqual and should change along with
   // them.
   DiffAnyPropertiesInt(_next.GetPtr(), other->_next.GetPtr(), ppath, ".next", F_OPTIONAL, diffSet);
   DiffAnyPropertiesInt(_error.GetPtr(), other->_error.GetPtr(), ppath, ".error", 0, diffSet);
   DiffAnyPropertiesInt(_extra.GetPtr(), other->_extra.GetPtr(), ppath, ".extra", F_OPTIONAL, diffSet);
   DiffAnyPropertiesInt(_owner.GetPtr(), other->_owner.GetPtr(), ppath, ".owner", 0, diffSet);
   DiffAnyPropertiesInt(_children.Load(), other->_children.Load(), ppath, ".children", F_ARRAY | F_OPTIONAL, diffSet);
   DiffAnyPropertiesInt(_tags.Load(), other->_tags.Load(), ppath, ".tags", F_ARRAY, diffSet);
   DiffAnyPropertiesInt(_counts.Load(), other->_counts.Load(), ppath, ".counts", F_ARRAY | F_OPTIONAL, diffSet);
   DiffAnyPropertiesInt(_members.Load(), other->_members.Load(), ppath, ".members", F_ARRAY | F_OPTIONAL, diffSet);
   DiffValue(_token, other->_token, ppath, ".token", diffSet);
   DiffOptional(_password, other->_password, ppath, ".password", diffSet);
}

namespace Extra {

DataObjectType* Note::_GetDataType() const
{
   return GetDoType<Note>();
}

size_t Note::_GetSize(SizeFn func) const
{
   // The same correction as in Spec::_GetSize, one level up: the Spec part is inside sizeof(Note)
   // and also in the base's answer, so it is subtracted once.
   return func(sizeof(Note)) + Spec::_GetSize(func) - func(sizeof(Spec)) + func(_text.capacity());
}

Note* Note::_Clone() const
{
   return new Note(*this);
}

bool Note::_IsEqual(const Any* obj, bool looseMatch) const
{
   // The order matters: Spec::_IsEqual has already made sure that obj has the same class as this
   // object, and without that the static_cast would not be valid.
   return Spec::_IsEqual(obj, looseMatch) && static_cast<const Note*>(obj)->_text == _text;
}

void Note::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   Spec::_DiffProperties(obj, ppath, diffSet);
   auto* other = dynamic_cast<const Note*>(obj);
   // On a class mismatch the base has already reported the whole object, so the text is compared
   // only when the classes agree.
   if (other != nullptr && typeid(*other) == typeid(*this)) {
      DiffValue(_text, other->_text, ppath, ".text", diffSet);
   }
}

} // namespace Extra

ManagedObjectType* Base::_GetType() const
{
   return GetMoType<Base>();
}

ManagedObjectType* Service::_GetType() const
{
   return GetMoType<Service>();
}

ManagedObjectType* Agent::_GetType() const
{
   return GetMoType<Agent>();
}

// ---- Stubs ----

BaseStub::BaseStub(MoRef* ref, StubAdapter* adapter, RequestContext* context) : StubImpl(ref, adapter, context) {}

// Reading a property is a remote call without arguments, on slot 1, the number BaseDispatch uses
// for the label.
String BaseStub::GetLabel()
{
   RefVector args;
   Ref<Any> reply;
   _Invoke_Task(gMiniBaseMethodObjects[1], args, reply);
   auto* box = Brakvel::NarrowToType<Primitive<std::string>>(reply.GetPtr());
   // A reply that yields no string box ends in an exception, because the value is about to be read
   // through this pointer.
   if (box == nullptr) {
      Brakvel::ThrowTypeMismatchException(typeid(Primitive<std::string>));
   }
   return box->GetValue();
}

// Boxes the value, invokes slot 0 and unboxes the reply: the mirror image of case 0 in
// BaseDispatch.
int32_t BaseStub::Ping(int32_t value)
{
   RefVector args(1);
   args[0] = Primitive<int32_t>::Factory::Create(value);
   Ref<Any> reply;
   _Invoke_Task(gMiniBaseMethodObjects[0], args, reply);
   auto* box = Brakvel::NarrowToType<Primitive<int32_t>>(reply.GetPtr());
   if (box == nullptr) {
      Brakvel::ThrowTypeMismatchException(typeid(Primitive<int32_t>));
   }
   return box->GetValue();
}

// Only starts the call and returns without a result; the outcome goes to the completion functor,
// and item receives the scheduled work.
void BaseStub::Ping(int32_t value, const Stub::CompletionFunctor& completion,
                    Ref<Brakvel::System::ScheduledItem>& item)
{
   RefVector args(1);
   args[0] = Primitive<int32_t>::Factory::Create(value);
   _StartInvoke_Task(gMiniBaseMethodObjects[0], args, completion, item);
}

ServiceStub::ServiceStub(MoRef* ref, StubAdapter* adapter, RequestContext* context) : BaseStub(ref, adapter, context) {}

void ServiceStub::GetOwner(Ref<MoRef>& result)
{
   RefVector args;
   Ref<Any> reply;
   _Invoke_Task(gMiniServiceMethodObjects[4], args, reply);
   // The reference is passed on and not read here, so this needs no test like the one for boxed
   // values.
   result = Brakvel::NarrowToType<MoRef>(reply);
}

bool ServiceStub::IsEnabled()
{
   RefVector args;
   Ref<Any> reply;
   _Invoke_Task(gMiniServiceMethodObjects[5], args, reply);
   auto* box = Brakvel::NarrowToType<Primitive<bool>>(reply.GetPtr());
   if (box == nullptr) {
      Brakvel::ThrowTypeMismatchException(typeid(Primitive<bool>));
   }
   return box->GetValue();
}

// Sends seven arguments in the order of sMiniServiceConfigureParams. The vector has its full
// length even when optional ones are left out, since the receiver finds them by position.
void ServiceStub::Configure(Spec* spec, const String& name, const Brakvel::Optional<int32_t>& limit,
                            const Brakvel::Optional<bool>& force, Spec::Color color, const DateTime& when,
                            Array<std::string>* tags, Ref<Spec>& result)
{
   RefVector args(7);
   args[0] = Ref<Any>(spec);
   args[1] = Primitive<std::string>::Factory::Create(name);
   // Takes the Optional itself, so an unset limit can travel as unset. The receiving side
   // recognizes that by a null element.
   args[2] = NewPrimitive<int32_t>(limit);
   args[3] = NewPrimitive<bool>(force);
   args[4] = Primitive<Spec::Color>::Factory::Create(color);
   args[5] = Primitive<DateTime>::Factory::Create(when);
   args[6] = Ref<Any>(tags);
   Ref<Any> reply;
   _Invoke_Task(gMiniServiceMethodObjects[0], args, reply);
   result = Brakvel::NarrowToType<Spec>(reply);
}

// The result is a reference to the task and not the outcome of the deployment, so the work may
// still be going on when this returns.
void ServiceStub::Deploy(Spec* spec, Ref<MoRef>& result)
{
   RefVector args(1);
   args[0] = Ref<Any>(spec);
   Ref<Any> reply;
   _Invoke_Task(gMiniServiceMethodObjects[1], args, reply);
   result = Brakvel::NarrowToType<MoRef>(reply);
}

void ServiceStub::Deploy(Spec* spec, const Stub::CompletionFunctor& completion,
                         Ref<Brakvel::System::ScheduledItem>& item)
{
   RefVector args(1);
   args[0] = Ref<Any>(spec);
   _StartInvoke_Task(gMiniServiceMethodObjects[1], args, completion, item);
}

bool ServiceStub::IsReady()
{
   RefVector args;
   Ref<Any> reply;
   _Invoke_Task(gMiniServiceMethodObjects[2], args, reply);
   auto* box = Brakvel::NarrowToType<Primitive<bool>>(reply.GetPtr());
   if (box == nullptr) {
      Brakvel::ThrowTypeMismatchException(typeid(Primitive<bool>));
   }
   return box->GetValue();
}

// reset belongs to the legacy version, and its dispatch case calls nothing either. Neither form
// may be called on a stub.
void ServiceStub::Reset()
{
   NOT_REACHED();
}

void ServiceStub::Reset(const Stub::CompletionFunctor&, Ref<Brakvel::System::ScheduledItem>&)
{
   NOT_REACHED();
}

AgentStub::AgentStub(MoRef* ref, StubAdapter* adapter, RequestContext* context) : ServiceStub(ref, adapter, context) {}

// Gives tests access to the counter, which is private to this source file.
int GetTypesCalls()
{
   return sGetTypesCalls;
}

int GetExtraTypesCalls()
{
   return sExtraGetTypesCalls;
}

} // namespace Mini

namespace Nurvo {

// The slot numbers here and below must match the order in getTypes, because the casts are
// unchecked: a wrong number would present one kind of type as another. Until the loader has run,
// the result is null.
template <>
DataObjectType* GetDoType<Mini::Spec>()
{
   return static_cast<DataObjectType*>(sTypes[0]);
}

template <>
EnumType* GetEnumType<Mini::Spec::Color>()
{
   return static_cast<EnumType*>(sTypes[1]);
}

template <>
ManagedObjectType* GetMoType<Mini::Base>()
{
   return static_cast<ManagedObjectType*>(sTypes[2]);
}

template <>
ManagedObjectType* GetMoType<Mini::Service>()
{
   return static_cast<ManagedObjectType*>(sTypes[3]);
}

template <>
ManagedObjectType* GetMoType<Mini::Agent>()
{
   return static_cast<ManagedObjectType*>(sTypes[4]);
}

// Reads the extra module's own list, so it depends on getExtraTypes having run and not on
// getTypes.
template <>
DataObjectType* GetDoType<Mini::Extra::Note>()
{
   return static_cast<DataObjectType*>(sExtraTypes[0]);
}

} // namespace Nurvo

// The object model's own records: the builtin types, the roots of data
// objects, faults and managed objects, the faults it raises (SecurityError,
// SystemError, InvalidArgument) and KeyAnyValue, with their accessors, and
// the classes' operations.

#include "rootTypes.h"

#include "nurvo/faults.h"
#include "nurvo/keyAnyValue.h"
#include "nurvo/managedObject.h"
#include "nurvo/typeRegistry.h"

#include <typeinfo>

namespace Nurvo {
namespace {

constexpr const char* kVersion0 = "yendl.version.version0";

} // namespace

// Tables and lookups refer to these records by address, so a copy of a record would not stand in
// for the original. Fields left out of an initialiser are zero.
const TypeInfo gStringTypeInfo = {Type::STRING, "string", "string", kVersion0};
const TypeInfo gIntTypeInfo = {Type::INT, "int", "int", kVersion0};
const TypeInfo gLongTypeInfo = {Type::LONG, "long", "long", kVersion0};
const TypeInfo gShortTypeInfo = {Type::SHORT, "short", "short", kVersion0};
const TypeInfo gByteTypeInfo = {Type::BYTE, "byte", "byte", kVersion0};
const TypeInfo gBoolTypeInfo = {Type::BOOL, "boolean", "boolean", kVersion0};
const TypeInfo gDoubleTypeInfo = {Type::DOUBLE, "double", "double", kVersion0};
const TypeInfo gDateTimeTypeInfo = {Type::DATETIME, "dateTime", "dateTime", kVersion0};
const TypeInfo gBinaryTypeInfo = {Type::BINARY, "binary", "binary", kVersion0};
const TypeInfo gAnyTypeInfo = {Type::ANY, "any", "any", kVersion0};
const TypeInfo gTypeNameTypeInfo = {Type::TYPE_NAME, "TypeName", "TypeName", kVersion0};
const TypeInfo gMethodNameTypeInfo = {Type::METHOD_NAME, "MethodName", "MethodName", kVersion0};
const TypeInfo gPropertyPathTypeInfo = {Type::PROPERTY_PATH, "PropertyPath", "PropertyPath", kVersion0};

// A record names no parent. The parent is given in the DataTypeInfo or ManagedTypeInfo that points
// to it.
const TypeInfo gYendlDynamicDataTypeInfo = {Type::DATA_OBJECT, "yendl.DynamicData", "DynamicData", kVersion0};
const TypeInfo gYendlManagedObjectTypeInfo = {Type::MOREF, "yendl.ManagedObject", "ManagedObject", kVersion0};
const TypeInfo gYendlMethodFaultTypeInfo = {Type::FAULT, "yendl.MethodFault", "MethodFault", kVersion0};
const TypeInfo gYendlFaultSecurityErrorTypeInfo = {Type::FAULT, "yendl.fault.SecurityError", "SecurityError",
                                                   kVersion0};
const TypeInfo gYendlFaultSystemErrorTypeInfo = {Type::FAULT, "yendl.fault.SystemError", "SystemError", kVersion0};
const TypeInfo gYendlFaultInvalidArgumentTypeInfo = {Type::FAULT, "yendl.fault.InvalidArgument", "InvalidArgument",
                                                     kVersion0};
const TypeInfo gYendlKeyAnyValueTypeInfo = {Type::DATA_OBJECT, "yendl.KeyAnyValue", "KeyAnyValue", kVersion0};

// ---- Accessors ----

// The accessors of a type without properties: nothing to read or write.
struct NoPropertiesAccess {
   static void Get(DataObject*, int, void*) {}
   static const void* Peek(const DataObject*, int) { return nullptr; }
   static void Set(DataObject*, int, void*) {}
   static void Swap(DataObject*, int, void*) {}
   static bool IsSet(const DataObject*, int) { return true; }
   static void Unset(DataObject*, int) {}
};

// reason: required string.
struct SystemErrorAccess {
   // An unchecked cast: the caller must pass an object of this class or one derived from it.
   static Fault::SystemError* Of(DataObject* obj) { return static_cast<Fault::SystemError*>(obj); }
   static const Fault::SystemError* Of(const DataObject* obj) { return static_cast<const Fault::SystemError*>(obj); }

   // out must point to a String, which receives a copy. For an unknown index it is left as it was.
   static void Get(DataObject* obj, int index, void* out)
   {
      if (index == 0) {
         *static_cast<String*>(out) = Of(obj)->_reason;
      }
   }
   // Returns a pointer to the field itself, without copying. It is valid only as long as the
   // object lives.
   static const void* Peek(const DataObject* obj, int index) { return index == 0 ? &Of(obj)->_reason : nullptr; }
   static void Set(DataObject* obj, int index, void* value)
   {
      if (index == 0) {
         Of(obj)->_reason = *static_cast<const String*>(value);
      }
   }
   static void Swap(DataObject* obj, int index, void* inout)
   {
      if (index == 0) {
         Of(obj)->_reason.swap(*static_cast<String*>(inout));
      }
   }
   // A required property always counts as set, even when the string is empty, and Unset leaves it
   // alone.
   static bool IsSet(const DataObject*, int) { return true; }
   static void Unset(DataObject*, int) {}
};

// invalidProperty: optional string.
struct InvalidArgumentAccess {
   static Fault::InvalidArgument* Of(DataObject* obj) { return static_cast<Fault::InvalidArgument*>(obj); }
   static const Fault::InvalidArgument* Of(const DataObject* obj) { return static_cast<const Fault::InvalidArgument*>(obj); }

   // Reads the stored string without asking whether it is set. Callers that must tell unset from
   // empty use IsSet or Peek.
   static void Get(DataObject* obj, int index, void* out)
   {
      if (index == 0) {
         *static_cast<String*>(out) = Of(obj)->_invalidProperty.GetValue();
      }
   }
   // Null stands for both an unset property and an unknown index.
   static const void* Peek(const DataObject* obj, int index)
   {
      const auto& value = Of(obj)->_invalidProperty;
      return index == 0 && value.IsSet() ? &value.GetValue() : nullptr;
   }
   static void Set(DataObject* obj, int index, void* value)
   {
      if (index == 0) {
         Of(obj)->_invalidProperty.SetValue(*static_cast<const String*>(value));
      }
   }
   // inout is an Optional<String> here, while Get and Set take a plain String. The swap thus
   // carries the set or unset state along with the text.
   static void Swap(DataObject* obj, int index, void* inout)
   {
      if (index == 0) {
         Of(obj)->_invalidProperty.Swap(*static_cast<Brakvel::Optional<String>*>(inout));
      }
   }
   static bool IsSet(const DataObject* obj, int index) { return index != 0 || Of(obj)->_invalidProperty.IsSet(); }
   static void Unset(DataObject* obj, int index)
   {
      if (index == 0) {
         Of(obj)->_invalidProperty.Unset();
         // Get reads the string even when the property is unset, so the old text has to go too.
         Of(obj)->_invalidProperty.GetValue().clear();
      }
   }
};

// key: required string; value: required any.
struct KeyAnyValueAccess {
   static KeyAnyValue* Of(DataObject* obj) { return static_cast<KeyAnyValue*>(obj); }
   static const KeyAnyValue* Of(const DataObject* obj) { return static_cast<const KeyAnyValue*>(obj); }

   // The type behind out depends on the index: a String for 0, a Ref<Any> for 1. The value is
   // shared with the object, not cloned.
   static void Get(DataObject* obj, int index, void* out)
   {
      if (index == 0) {
         *static_cast<String*>(out) = Of(obj)->_key;
      } else if (index == 1) {
         *static_cast<Brakvel::Ref<Any>*>(out) = Of(obj)->_value;
      }
   }
   static const void* Peek(const DataObject* obj, int index)
   {
      if (index == 0) {
         return &Of(obj)->_key;
      }
      // Returns the value object itself, not the address of the Ref. The cast to Any comes before
      // the conversion to void*, so a reader can cast straight back to Any.
      return index == 1 ? static_cast<const Any*>(Of(obj)->_value.GetPtr()) : nullptr;
   }
   static void Set(DataObject* obj, int index, void* value)
   {
      if (index == 0) {
         Of(obj)->_key = *static_cast<const String*>(value);
      } else if (index == 1) {
         // Set takes a bare Any pointer for the value, unlike Get and Swap, which take a Ref<Any>.
         // The object is held by reference rather than cloned, and null empties the property.
         Of(obj)->_value = Brakvel::Ref<Any>(static_cast<Any*>(value));
      }
   }
   static void Swap(DataObject* obj, int index, void* inout)
   {
      if (index == 0) {
         Of(obj)->_key.swap(*static_cast<String*>(inout));
      } else if (index == 1) {
         Of(obj)->_value.Swap(*static_cast<Brakvel::Ref<Any>*>(inout));
      }
   }
   // The key always counts as set. The value does only while it is not null, although it is
   // declared as required.
   static bool IsSet(const DataObject* obj, int index) { return index != 1 || Of(obj)->_value; }
   static void Unset(DataObject*, int) {}
};

namespace {

// Serves as the record's factory function, so T needs a default constructor. The new object is
// handed over as a bare pointer.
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

template <class Access>
constexpr DataTypeInfo MakeDataTypeInfo(const TypeInfo* type, const TypeInfo* base, const PropertyTypeInfo* properties,
                                        FactoryMethod factory, ArrayFactoryMethod arrayFactory)
{
   // The order must follow the fields of DataTypeInfo. Get, Set and Swap have the same signature,
   // so the compiler would not notice if two of them changed places.
   return DataTypeInfo{type,         base,          properties,     &Access::Get,  &Access::Peek,
                       &Access::Set, &Access::Swap, &Access::IsSet, &Access::Unset, factory,
                       arrayFactory, false};
}

// A table holding only the end row, which is marked by a null name. It serves the types without
// properties of their own, the managed root included.
const PropertyTypeInfo sNoProperties[] = {{nullptr, nullptr, nullptr, nullptr, -1, nullptr}};
const PropertyTypeInfo sSystemErrorProperties[] = {
   {"reason", nullptr, nullptr, &gStringTypeInfo, 0, kVersion0},
   {nullptr, nullptr, nullptr, nullptr, -1, nullptr},
};
// F_OPTIONAL goes with the accessors above, where IsSet can return false and Unset has an effect.
const PropertyTypeInfo sInvalidArgumentProperties[] = {
   {"invalidProperty", nullptr, nullptr, &gStringTypeInfo, F_OPTIONAL, kVersion0},
   {nullptr, nullptr, nullptr, nullptr, -1, nullptr},
};
// Row order fixes the indexes: key is 0 and value is 1. KeyAnyValueAccess has these numbers
// written in, so a reordered table needs the same change there.
const PropertyTypeInfo sKeyAnyValueProperties[] = {
   {"key", nullptr, nullptr, &gStringTypeInfo, 0, kVersion0},
   {"value", nullptr, nullptr, &gAnyTypeInfo, 0, kVersion0},
   {nullptr, nullptr, nullptr, nullptr, -1, nullptr},
};

// The null base makes this the top of the data object chain. Faults hang below it through
// MethodFault.
const DataTypeInfo sDynamicDataInfo = MakeDataTypeInfo<NoPropertiesAccess>(
   &gYendlDynamicDataTypeInfo, nullptr, sNoProperties, &Factory<DynamicData>, &ArrayFactory<DynamicData>);
const DataTypeInfo sMethodFaultInfo =
   MakeDataTypeInfo<NoPropertiesAccess>(&gYendlMethodFaultTypeInfo, &gYendlDynamicDataTypeInfo, sNoProperties,
                                        &Factory<MethodFault>, &ArrayFactory<MethodFault>);
const DataTypeInfo sSecurityErrorInfo = MakeDataTypeInfo<NoPropertiesAccess>(
   &gYendlFaultSecurityErrorTypeInfo, &gYendlMethodFaultTypeInfo, sNoProperties, &Factory<Fault::SecurityError>,
   &ArrayFactory<Fault::SecurityError>);
const DataTypeInfo sSystemErrorInfo = MakeDataTypeInfo<SystemErrorAccess>(
   &gYendlFaultSystemErrorTypeInfo, &gYendlMethodFaultTypeInfo, sSystemErrorProperties,
   &Factory<Fault::SystemError>, &ArrayFactory<Fault::SystemError>);
const DataTypeInfo sInvalidArgumentInfo = MakeDataTypeInfo<InvalidArgumentAccess>(
   &gYendlFaultInvalidArgumentTypeInfo, &gYendlMethodFaultTypeInfo, sInvalidArgumentProperties,
   &Factory<Fault::InvalidArgument>, &ArrayFactory<Fault::InvalidArgument>);
const DataTypeInfo sKeyAnyValueInfo =
   MakeDataTypeInfo<KeyAnyValueAccess>(&gYendlKeyAnyValueTypeInfo, &gYendlDynamicDataTypeInfo,
                                       sKeyAnyValueProperties, &Factory<KeyAnyValue>, &ArrayFactory<KeyAnyValue>);

// The managed-object root has no members: its dispatch calls nothing, and
// no stub stands for an object of the root type alone.
const MethodTypeInfo sNoMethods[] = {{}};
// A single entry that stays null. The type constructor copies one pointer per member, and the root
// has none.
ManagedMethod* sManagedObjectMethodObjects[1] = {};

// Fills the dispatch slot of the root record. ManagedObjectType::Dispatch has no member of the
// root to pass on, since a lookup by index there finds none and throws.
void RootDispatch(ManagedObject*, int, Brakvel::RefVector&, Brakvel::Ref<Any>& result)
{
   result = nullptr;
}

// Always throws, so it needs no return. CreateStub on the root type ends here instead of in its
// own error for a missing factory.
Stub* RootStubFactory(MoRef*, StubAdapter*, RequestContext*)
{
   Fault::ThrowSystemError("no stub stands for the managed-object root type");
}

// With no base, no properties and no lookup function, LookupPropertyIndex falls back to an empty
// list and returns -1 for every name.
const ManagedTypeInfo sManagedObjectInfo = {&gYendlManagedObjectTypeInfo, nullptr, sNoProperties, sNoMethods,
                                            nullptr, &RootDispatch, &RootStubFactory, sManagedObjectMethodObjects};

// The type made from a record of this file, once the builtins exist.
template <class T>
T* RegisteredType(const TypeInfo& record)
{
   // The cast is unchecked, so T must fit the record's kind: ManagedObjectType for MOREF records,
   // DataObjectType for data objects and faults.
   return static_cast<T*>(FindType(&record));
}

} // namespace

namespace Detail {

// Each parent is made before the types that name it as base: DynamicData first, then MethodFault,
// then the three faults. The records passed are static, so their addresses stay valid for the
// whole run.
void RegisterRootTypes()
{
   CreateDataObjectType(&sDynamicDataInfo);
   CreateDataObjectType(&sMethodFaultInfo);
   CreateDataObjectType(&sSecurityErrorInfo);
   CreateDataObjectType(&sSystemErrorInfo);
   CreateDataObjectType(&sInvalidArgumentInfo);
   CreateDataObjectType(&sKeyAnyValueInfo);
   CreateManagedObjectType(&sManagedObjectInfo);
}

} // namespace Detail

template <>
DataObjectType* GetDoType<DynamicData>()
{
   // The lookup runs once, on the first call, and its answer is kept for the rest of the run.
   // Initialisation of a local static is thread-safe. The specialisations below work the same way.
   static DataObjectType* const type = RegisteredType<DataObjectType>(gYendlDynamicDataTypeInfo);
   return type;
}

template <>
DataObjectType* GetDoType<MethodFault>()
{
   static DataObjectType* const type = RegisteredType<DataObjectType>(gYendlMethodFaultTypeInfo);
   return type;
}

template <>
DataObjectType* GetDoType<Fault::SecurityError>()
{
   static DataObjectType* const type = RegisteredType<DataObjectType>(gYendlFaultSecurityErrorTypeInfo);
   return type;
}

template <>
DataObjectType* GetDoType<Fault::SystemError>()
{
   static DataObjectType* const type = RegisteredType<DataObjectType>(gYendlFaultSystemErrorTypeInfo);
   return type;
}

template <>
DataObjectType* GetDoType<Fault::InvalidArgument>()
{
   static DataObjectType* const type = RegisteredType<DataObjectType>(gYendlFaultInvalidArgumentTypeInfo);
   return type;
}

template <>
DataObjectType* GetDoType<KeyAnyValue>()
{
   static DataObjectType* const type = RegisteredType<DataObjectType>(gYendlKeyAnyValueTypeInfo);
   return type;
}

template <>
ManagedObjectType* GetMoType<ManagedObject>()
{
   // Keeps no static of its own and asks for the root type on each call.
   return GetManagedObjectRootType();
}

// ---- Faults ----

namespace Fault {

DataObjectType* SecurityError::_GetDataType() const
{
   return GetDoType<SecurityError>();
}

DataObjectType* SystemError::_GetDataType() const
{
   return GetDoType<SystemError>();
}

// Adds the memory owned by the string to the object's own size, each passed through func.
size_t SystemError::_GetSize(SizeFn func) const
{
   return func(sizeof(SystemError)) + Detail::OwnedSize(_reason, func);
}

bool SystemError::_IsEqual(const Any* obj, bool) const
{
   auto* other = dynamic_cast<const SystemError*>(obj);
   // The exact class must match, so a fault derived from SystemError is never equal to a plain one
   // with the same reason. The loose flag is ignored because the reason is required.
   return other != nullptr && typeid(*other) == typeid(*this) && other->_reason == _reason;
}

void SystemError::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   auto* other = dynamic_cast<const SystemError*>(obj);
   // With null or another class there are no fields to compare, so the whole path is reported as
   // changed. Otherwise only the reason's path can be.
   if (other == nullptr || typeid(*other) != typeid(*this)) {
      AddModifiedPpath(diffSet, ppath);
   } else if (other->_reason != _reason) {
      AddModifiedPpath(diffSet, ppath, ".reason");
   }
}

DataObjectType* InvalidArgument::_GetDataType() const
{
   return GetDoType<InvalidArgument>();
}

size_t InvalidArgument::_GetSize(SizeFn func) const
{
   size_t size = func(sizeof(InvalidArgument));
   // An unset property adds nothing beyond the object itself.
   if (_invalidProperty.IsSet()) {
      size += func(8) + Detail::OwnedSize(_invalidProperty.GetValue(), func);
   }
   return size;
}

bool InvalidArgument::_IsEqual(const Any* obj, bool looseMatch) const
{
   auto* other = dynamic_cast<const InvalidArgument*>(obj);
   if (other == nullptr || typeid(*other) != typeid(*this)) {
      return false;
   }
   // Loose matching works one way. If this object holds "spec" and the other is unset, they match
   // loosely; if this one is unset and the other holds "spec", they do not.
   return _invalidProperty == other->_invalidProperty || (looseMatch && !other->_invalidProperty.IsSet());
}

void InvalidArgument::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   auto* other = dynamic_cast<const InvalidArgument*>(obj);
   if (other == nullptr || typeid(*other) != typeid(*this)) {
      AddModifiedPpath(diffSet, ppath);
   } else if (_invalidProperty != other->_invalidProperty) {
      AddModifiedPpath(diffSet, ppath, ".invalidProperty");
   }
}

void ThrowSystemError(const std::string& reason)
{
   throw SystemError::Exception(Brakvel::MakeRef<SystemError>(reason));
}

// The text lands in the fault's invalidProperty. Callers in the object model pass the name of the
// argument followed by what is wrong with it, such as "object: none given for a call of ...".
void ThrowInvalidArgument(const std::string& invalidProperty)
{
   throw InvalidArgument::Exception(Brakvel::MakeRef<InvalidArgument>(invalidProperty));
}

} // namespace Fault

// ---- KeyAnyValue ----

KeyAnyValue::KeyAnyValue(const KeyAnyValue& other)
   : DynamicData(other),
     _key(other._key),
     _value(other._value ? Brakvel::Ref<Any>(other._value->_Clone()) : Brakvel::Ref<Any>())
{
}

DataObjectType* KeyAnyValue::_GetDataType() const
{
   return GetDoType<KeyAnyValue>();
}

// Counts the value with everything it reports for itself. A null value adds nothing.
size_t KeyAnyValue::_GetSize(SizeFn func) const
{
   return func(sizeof(KeyAnyValue)) + Detail::OwnedSize(_key, func) + (_value ? _value->_GetSize(func) : 0);
}

// Goes through the copy constructor, which clones the value as well. Changing the copy's value
// therefore leaves the original alone, unlike a value obtained through the accessors, which is
// shared.
KeyAnyValue* KeyAnyValue::_Clone() const
{
   return new KeyAnyValue(*this);
}

bool KeyAnyValue::_IsEqual(const Any* obj, bool looseMatch) const
{
   auto* other = dynamic_cast<const KeyAnyValue*>(obj);
   // The cheap tests come first, and the value is compared only when class and key agree. The
   // loose flag applies to the value alone; keys must match exactly.
   return other != nullptr && typeid(*other) == typeid(*this) && other->_key == _key &&
          AreEqualAnysInt(_value.GetPtr(), other->_value.GetPtr(), 0, looseMatch);
}

void KeyAnyValue::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   auto* other = dynamic_cast<const KeyAnyValue*>(obj);
   if (other == nullptr || typeid(*other) != typeid(*this)) {
      AddModifiedPpath(diffSet, ppath);
      // Stops here because other may be null or of another class, and its fields can't be read.
      return;
   }
   if (other->_key != _key) {
      AddModifiedPpath(diffSet, ppath, ".key");
   }
   // Runs even when the key differs, so one call can report both properties. Either value may be
   // null here.
   DiffAnyPropertiesInt(_value.GetPtr(), other->_value.GetPtr(), ppath, ".value", 0, diffSet);
}

} // namespace Nurvo

// Data-object types: properties, parents and checked reflection.

#include "nurvo/dataObjectType.h"

#include "brakvel/typeMismatch.h"
#include "nurvo/dataObject.h"
#include "nurvo/faults.h"
#include "nurvo/typeRegistry.h"

#include <cstring>

namespace Nurvo {
namespace {

// The registered name of a value's type, or its class when it has none.
std::string NameOfValue(const Any* value)
{
   if (value == nullptr) {
      return "no value";
   }
   // Asks the value for its runtime type, so a mismatch message names what was really passed and
   // not the declared type.
   Type* type = value->_GetType();
   return type != nullptr ? std::string(type->GetName()) : Brakvel::GetClassName(typeid(*value));
}

} // namespace

// ---- PropertyInfo ----

PropertyInfo::PropertyInfo(const PropertyTypeInfo* record, Type* declaringType, int index)
   : _record(record), _declaringType(declaringType), _index(index)
{
}

// Looks the type up by record on first use and caches it. A failed lookup is not cached, so a call
// made before the type's library is registered returns null and a later call can still succeed.
// Threads that race here store the same pointer.
Type* PropertyInfo::GetType() const
{
   Type* type = _type.load(std::memory_order_acquire);
   if (type == nullptr && _record->type != nullptr) {
      type = FindType(_record->type);
      if (type != nullptr) {
         _type.store(type, std::memory_order_release);
      }
   }
   return type;
}

// Reads the kind from the record and not from the linked type, so it works even while that type is
// not registered. A record without a type counts as ANY.
Type::Kind PropertyInfo::GetTypeKind() const
{
   return _record->type != nullptr ? _record->type->kind : Type::ANY;
}

// Tells which form the accessors' untyped pointers take, so every caller of Get, Set or Swap has
// to agree with it. The array test comes first: an array of booleans is an array, not a boolean.
// For single values, an optional BOOL gives optionalBool, an optional INT optionalValue, and a
// MOREF reference whether optional or not.
PropertyInfo::Storage PropertyInfo::GetStorage() const
{
   if (IsArray()) {
      return Storage::array;
   }
   switch (GetTypeKind()) {
   case Type::ANY:
   case Type::DATA_OBJECT:
   case Type::FAULT:
   case Type::MOREF:
      return Storage::reference;
   case Type::BOOL:
      return IsOptional() ? Storage::optionalBool : Storage::value;
   default:
      return IsOptional() ? Storage::optionalValue : Storage::value;
   }
}

// DataObject::AppendFields relies on this to keep values out of text. The names below must match
// whole and in case, so a credential under another name needs the flag in its record.
bool PropertyInfo::IsSecret() const
{
   if ((_record->flags & F_SECRET) != 0) {
      return true;
   }
   // Credentials that some records carry without the flag.
   for (const char* name : {"password", "ticket", "adminPassword"}) {
      if (std::strcmp(_record->name, name) == 0) {
         return true;
      }
   }
   return false;
}

// ---- DataObjectType ----

DataObjectType::DataObjectType(const DataTypeInfo* record)
   : Type(record->type->kind, record->type->name, record->type->wsdlName != nullptr ? record->type->wsdlName : "",
          record->type->versionName != nullptr ? record->type->versionName : "", record->type),
     _dataRecord(record),
     _fixedBase(nullptr)
{
   // Indexes start at 0 in each type, matching what the record's accessors expect. The table ends
   // at a row without a name. GetProperties hands out pointers to these entries, so the list must
   // not change after construction.
   int index = 0;
   for (const PropertyTypeInfo* row = record->properties; row != nullptr && row->name != nullptr; ++row) {
      _ownProperties.emplace_back(row, this, index++);
   }
}

// For types without a record: the kind is FAULT when the base is a fault, the name doubles as the
// wire name, and there is no version.
DataObjectType::DataObjectType(const char* name, DataObjectType* base)
   : Type(base != nullptr && base->GetKind() == FAULT ? FAULT : DATA_OBJECT, name, name, "", nullptr),
     _dataRecord(nullptr),
     _fixedBase(base)
{
}

// A type made without a record has only its fixed base, which is null for a root. Otherwise null
// can mean either that the record names no base or that the base is not registered yet;
// GetProperties tells the two apart.
DataObjectType* DataObjectType::GetBase() const
{
   if (_fixedBase != nullptr || _dataRecord == nullptr) {
      return _fixedBase;
   }
   return Detail::LinkBaseLazily(_base, _dataRecord->base);
}

bool DataObjectType::IsA(const DataObjectType* other) const
{
   return Detail::IsInBaseChain(this, other);
}

// Goes by the object's own data type and its bases, so instances of derived types pass. Null, and
// values that are not data objects, do not.
bool DataObjectType::IsInstance(const Any* value) const
{
   auto* object = dynamic_cast<const DataObject*>(value);
   if (object == nullptr) {
      return false;
   }
   DataObjectType* type = object->_GetDataType();
   return type != nullptr && type->IsA(this);
}

// Builds the full list once, with the properties of the topmost parent first. If the root declares
// a and b and this type c, the indexes are a=0, b=1, c=2. These are the indexes that the public
// accessors take. Once built, the list never changes, so the returned reference stays valid after
// the lock is released.
const std::vector<const PropertyInfo*>& DataObjectType::GetProperties() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (!_allResolved) {
      std::vector<const DataObjectType*> chain;
      for (const DataObjectType* type = this; type != nullptr;) {
         chain.push_back(type);
         DataObjectType* base = type->GetBase();
         // A null base here means either the top of the chain or a parent that is not registered.
         // The second must throw, since a list without the parent's properties would shift every
         // index. Nothing is cached at that point, so a later call tries again.
         if (base == nullptr && type->_dataRecord != nullptr && type->_dataRecord->base != nullptr) {
            Fault::ThrowSystemError(std::string("the parent type ") + type->_dataRecord->base->name + " of " +
                                    type->GetName() + " is not registered");
         }
         type = base;
      }
      std::vector<const PropertyInfo*> all;
      // The chain was collected from this type upwards, so it is walked backwards to put inherited
      // properties first.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
         for (const PropertyInfo& property : (*it)->_ownProperties) {
            all.push_back(&property);
         }
      }
      _allProperties = std::move(all);
      _allResolved = true;
   }
   return _allProperties;
}

// Returns the index in the full list, inherited properties included, or -1. The search runs from
// the topmost parent down, so of two equal names the parent's is found.
int DataObjectType::FindProperty(const std::string& name) const
{
   const auto& all = GetProperties();
   for (size_t i = 0; i < all.size(); ++i) {
      if (name == all[i]->GetName()) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

Brakvel::Ref<DataObject> DataObjectType::CreateInstance() const
{
   if (_dataRecord == nullptr || _dataRecord->factory == nullptr) {
      Fault::ThrowSystemError(std::string("type ") + GetName() + " has no factory");
   }
   return Brakvel::Ref<DataObject>(_dataRecord->factory());
}

Any* DataObjectType::CreateArrayInstance() const
{
   return _dataRecord != nullptr && _dataRecord->arrayFactory != nullptr ? _dataRecord->arrayFactory() : nullptr;
}

// The common gate of all property access: it checks the object, the index, the object's type and
// then the accessors. All six accessors are demanded at once, so callers can use any of them
// without a null test. Callers must pass on the returned property's GetIndex, not `index`, which
// counts over the whole chain.
const PropertyInfo& DataObjectType::CheckedProperty(const DataObject* obj, int index) const
{
   if (obj == nullptr) {
      Fault::ThrowInvalidArgument(std::string("object: none given for a property of ") + GetName());
   }
   const auto& all = GetProperties();
   if (index < 0 || static_cast<size_t>(index) >= all.size()) {
      Fault::ThrowInvalidArgument("property index " + std::to_string(index) + " of " + GetName() + " (it has " +
                                  std::to_string(all.size()) + " properties)");
   }
   if (!IsInstance(obj)) {
      Brakvel::ThrowTypeMismatchException(GetName(), NameOfValue(obj));
   }
   const PropertyInfo& property = *all[index];
   const DataTypeInfo* record = DeclaringRecord(property);
   if (record == nullptr || record->get == nullptr || record->peek == nullptr || record->set == nullptr ||
       record->swap == nullptr || record->isset == nullptr || record->unset == nullptr) {
      Fault::ThrowSystemError(std::string("the type declaring property ") + property.GetName() +
                              " has no accessors");
   }
   return property;
}

// Like FindProperty, but an unknown name throws instead of giving -1.
int DataObjectType::CheckedIndex(const std::string& name) const
{
   int index = FindProperty(name);
   if (index < 0) {
      Fault::ThrowInvalidArgument("property " + name + " of " + GetName() + ": no such property");
   }
   return index;
}

const DataTypeInfo* DataObjectType::DeclaringRecord(const PropertyInfo& property) const
{
   // The cast holds because the constructor passes the data-object type itself as the declaring
   // type of its properties.
   return static_cast<const DataObjectType*>(property.GetDeclaringType())->_dataRecord;
}

// The destination must be a variable of the form that GetStorage and the kind call for; the
// untyped pointer lets nothing check that here.
void DataObjectType::GetProperty(DataObject* obj, int index, void* out) const
{
   const PropertyInfo& property = CheckedProperty(obj, index);
   if (out == nullptr) {
      Fault::ThrowInvalidArgument(std::string("destination of property ") + property.GetName() + ": none given");
   }
   DeclaringRecord(property)->get(obj, property.GetIndex(), out);
}

const void* DataObjectType::PeekProperty(const DataObject* obj, int index) const
{
   const PropertyInfo& property = CheckedProperty(obj, index);
   return DeclaringRecord(property)->peek(obj, property.GetIndex());
}

void DataObjectType::SetProperty(DataObject* obj, int index, void* value) const
{
   const PropertyInfo& property = CheckedProperty(obj, index);
   PropertyInfo::Storage storage = property.GetStorage();
   // Null is a valid value for references and arrays only. The other forms are read through the
   // pointer, so they need one.
   if (value == nullptr && storage != PropertyInfo::Storage::reference && storage != PropertyInfo::Storage::array) {
      Fault::ThrowInvalidArgument(std::string("value of property ") + property.GetName() + ": none given");
   }
   DeclaringRecord(property)->set(obj, property.GetIndex(), value);
}

void DataObjectType::SwapProperty(DataObject* obj, int index, void* inout) const
{
   const PropertyInfo& property = CheckedProperty(obj, index);
   if (inout == nullptr) {
      Fault::ThrowInvalidArgument(std::string("value of property ") + property.GetName() + ": none given");
   }
   const DataTypeInfo* record = DeclaringRecord(property);
   PropertyInfo::Storage storage = property.GetStorage();
   // Plain and optional values are exchanged directly by the record's accessor. References and
   // arrays take the longer way below.
   if (storage != PropertyInfo::Storage::reference && storage != PropertyInfo::Storage::array) {
      record->swap(obj, property.GetIndex(), inout);
      return;
   }
   // A reference or array: check the new value's class, then exchange
   // through the accessors that know the member's class.
   auto& ref = *static_cast<Brakvel::Ref<Any>*>(inout);
   // An empty reference skips the class check, which lets a caller swap null in and take the old
   // value out.
   if (ref) {
      Type* type = property.GetType();
      bool fits = false;
      if (type != nullptr) {
         if (storage == PropertyInfo::Storage::array) {
            // An array must have exactly the array class of the element type, while a single
            // reference may also be an instance of a derived type. If the property's type is not
            // registered, nothing fits and the swap is refused.
            const std::type_info* arrayClass = type->GetArrayClass();
            const Any& value = *ref;
            fits = arrayClass != nullptr && typeid(value) == *arrayClass;
         } else {
            fits = type->IsInstance(ref.GetPtr());
         }
      }
      if (!fits) {
         // When the type is not registered, the message takes the expected name from the record.
         std::string expected = type != nullptr ? type->GetName() : property.GetRecord()->type->name;
         if (storage == PropertyInfo::Storage::array) {
            expected += "[]";
         }
         Brakvel::ThrowTypeMismatchException(expected, NameOfValue(ref.GetPtr()));
      }
   }
   // The old value through Get, which hands out the held object itself, or a
   // copy of one that a class holds by value (a part of it cannot be counted).
   Brakvel::Ref<Any> old;
   // The old value must be fetched before Set replaces it, and `old` keeps it alive across that
   // call. If the property was unset, the caller gets null back.
   if (record->isset(obj, property.GetIndex())) {
      record->get(obj, property.GetIndex(), &old);
   }
   record->set(obj, property.GetIndex(), ref.GetPtr());
   // Comes last, so the caller's reference holds the new value until Set has returned and is
   // unchanged if Set throws.
   ref = std::move(old);
}

bool DataObjectType::IsPropertySet(const DataObject* obj, int index) const
{
   const PropertyInfo& property = CheckedProperty(obj, index);
   return DeclaringRecord(property)->isset(obj, property.GetIndex());
}

void DataObjectType::UnsetProperty(DataObject* obj, int index) const
{
   const PropertyInfo& property = CheckedProperty(obj, index);
   DeclaringRecord(property)->unset(obj, property.GetIndex());
}

// The forms that take a name resolve it first and then run the checks of the index form, so an
// unknown name is reported before a missing object.
void DataObjectType::GetProperty(DataObject* obj, const std::string& name, void* out) const
{
   GetProperty(obj, CheckedIndex(name), out);
}

const void* DataObjectType::PeekProperty(const DataObject* obj, const std::string& name) const
{
   return PeekProperty(obj, CheckedIndex(name));
}

void DataObjectType::SetProperty(DataObject* obj, const std::string& name, void* value) const
{
   SetProperty(obj, CheckedIndex(name), value);
}

void DataObjectType::SwapProperty(DataObject* obj, const std::string& name, void* inout) const
{
   SwapProperty(obj, CheckedIndex(name), inout);
}

bool DataObjectType::IsPropertySet(const DataObject* obj, const std::string& name) const
{
   return IsPropertySet(obj, CheckedIndex(name));
}

void DataObjectType::UnsetProperty(DataObject* obj, const std::string& name) const
{
   UnsetProperty(obj, CheckedIndex(name));
}

} // namespace Nurvo

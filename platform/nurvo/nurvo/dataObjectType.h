// The type of data objects and faults: its parent, its properties (its own
// and, through the parents, all), instances and arrays made by its record's
// factories, and checked reflection that reads and writes a property of an
// object by index or by name.
#pragma once

#include "nurvo/typeInfo.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Nurvo {

class DataObject;

// One property of a data or managed type, as its record row gives it. Its
// type is looked up on first use, so that the order in which modules and
// libraries register does not matter.
class PropertyInfo {
public:
   // How the reflection accessors pass its value (see DataObjectType).
   enum class Storage {
      value,         // required string, number, boolean, enumeration, date
      optionalBool,  // one byte: 0, 1, or 255 unset
      optionalValue, // other optional values
      reference,     // data object, fault, any, managed-object reference
      array,
   };

   PropertyInfo(const PropertyTypeInfo* record, Type* declaringType, int index);
   PropertyInfo(const PropertyInfo&) = delete;
   PropertyInfo& operator=(const PropertyInfo&) = delete;

   const char* GetName() const { return _record->name; }
   // The element type for an array; null while its library is not initialised.
   Type* GetType() const;
   // The kind of the type the row names, known without looking the type up.
   Type::Kind GetTypeKind() const;
   int32_t GetFlags() const { return _record->flags; }
   bool IsArray() const { return (_record->flags & F_ARRAY) != 0; }
   bool IsOptional() const { return (_record->flags & F_OPTIONAL) != 0; }
   const char* GetVersionName() const { return _record->versionName; }
   const char* GetPrivId() const { return _record->privId; }
   const char* GetMsgIdFormat() const { return _record->msgIdFormat; }
   const PropertyTypeInfo* GetRecord() const { return _record; }
   Storage GetStorage() const;
   // Printed masked: flagged secret, or named like a credential.
   bool IsSecret() const;
   // The type whose record holds the row, and the row's position there.
   Type* GetDeclaringType() const { return _declaringType; }
   int GetIndex() const { return _index; }

private:
   const PropertyTypeInfo* _record;
   Type* _declaringType;
   int _index;
   mutable std::atomic<Type*> _type{nullptr};
};

class DataObjectType : public Type {
public:
   // From a type library's record.
   explicit DataObjectType(const DataTypeInfo* record);
   // A type of a class written by hand, without properties or record: its
   // name and its parent (the data-object root when none is given).
   DataObjectType(const char* name, DataObjectType* base);

   const DataTypeInfo* GetDataTypeInfo() const { return _dataRecord; }
   // The parent type; null for the root, and while the parent's library is
   // not initialised.
   DataObjectType* GetBase() const;
   // This type, or derived from `other`.
   bool IsA(const DataObjectType* other) const;
   bool IsInstance(const Any* value) const override;

   const std::deque<PropertyInfo>& GetOwnProperties() const { return _ownProperties; }
   // All properties, the top-most parent's first, this type's own last. The
   // position in this list is the index of the checked accessors below.
   // Raises SystemError while a parent's library is not initialised.
   const std::vector<const PropertyInfo*>& GetProperties() const;
   // The index of the property named `name` in GetProperties(), or -1.
   int FindProperty(const std::string& name) const;

   // A new default instance, or a new empty array of instances.
   Brakvel::Ref<DataObject> CreateInstance() const;
   Any* CreateArrayInstance() const override;

   // Checked reflection. `index` counts all properties (GetProperties); an
   // index or name that names none raises InvalidArgument; `obj` must be an
   // instance of this type (else the type mismatch). Behind `void*` the
   // record's accessors take the forms of the property's storage: for a
   // value its member's form (a String for the string kinds), for an
   // optional bool one byte, for another optional value a plain T, for a
   // reference or an array a Ref<Any> (Get) or an Any* (Set).
   void GetProperty(DataObject* obj, int index, void* out) const;
   const void* PeekProperty(const DataObject* obj, int index) const;
   void SetProperty(DataObject* obj, int index, void* value) const;
   // For a reference or an array, `inout` is a Brakvel::Ref<Nurvo::Any>
   // whose object must fit the property (else the type mismatch, and nothing
   // changes); for the other kinds it is the record's form.
   void SwapProperty(DataObject* obj, int index, void* inout) const;
   bool IsPropertySet(const DataObject* obj, int index) const;
   void UnsetProperty(DataObject* obj, int index) const;

   void GetProperty(DataObject* obj, const std::string& name, void* out) const;
   const void* PeekProperty(const DataObject* obj, const std::string& name) const;
   void SetProperty(DataObject* obj, const std::string& name, void* value) const;
   void SwapProperty(DataObject* obj, const std::string& name, void* inout) const;
   bool IsPropertySet(const DataObject* obj, const std::string& name) const;
   void UnsetProperty(DataObject* obj, const std::string& name) const;

private:
   const PropertyInfo& CheckedProperty(const DataObject* obj, int index) const;
   int CheckedIndex(const std::string& name) const;
   const DataTypeInfo* DeclaringRecord(const PropertyInfo& property) const;

   const DataTypeInfo* _dataRecord;
   DataObjectType* _fixedBase;
   mutable std::atomic<DataObjectType*> _base{nullptr};
   std::deque<PropertyInfo> _ownProperties;
   mutable std::mutex _mutex;
   mutable bool _allResolved = false;
   mutable std::vector<const PropertyInfo*> _allProperties;
};

} // namespace Nurvo

// What every type of the object model has: its kind, its IDL name, its wire
// name and the version that introduced it. There is one type object per
// type; two types are the same type when they are the same object. Type
// objects are made once and live as long as the process.
#pragma once

#include "brakvel/object.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace Nurvo {

class Any;
class DataObjectType;
class EnumType;
class ManagedObjectType;
class Version;
struct TypeInfo;

class Type {
public:
   // The numbering of all kinds of types. The records of the type libraries
   // use ENUM to MOREF.
   enum Kind : int32_t {
      ANY = 0,
      BOOL = 1,
      BYTE = 2,
      SHORT = 3,
      INT = 4,
      LONG = 5,
      FLOAT = 6,
      DOUBLE = 7,
      STRING = 8,
      DATETIME = 9,
      URI = 10,
      BINARY = 11,
      TYPE_NAME = 12,
      METHOD_NAME = 13,
      PROPERTY_PATH = 14,
      ENUM = 15,
      DATA_OBJECT = 16,
      FAULT = 17,
      MOREF = 18,
      ARRAY = 19,
   };

   Type(const Type&) = delete;
   Type& operator=(const Type&) = delete;

   Kind GetKind() const { return _kind; }
   // The IDL name ("zynapi.VmLayoutSpec"; "int" for a builtin).
   const char* GetName() const { return _name.c_str(); }
   const char* GetWsdlName() const { return _wsdlName.c_str(); }
   const char* GetVersionName() const { return _versionName.c_str(); }
   // The record the type was made from; null for a type made by hand.
   const TypeInfo* GetTypeInfo() const { return _record; }
   // The version that introduced the type; null while its namespace is not
   // registered.
   const Version* GetVersion() const;
   // The wire namespace of the type's version; empty while the version is
   // not registered.
   std::string GetWsdlNamespace() const;

   // Whether `value` (not null) may stand where one value of this type is
   // due: its class is this type's or derives from it.
   virtual bool IsInstance(const Any* value) const = 0;
   // A new empty array of this type's values (count 0), or null when the
   // object model has no array of such values.
   virtual Any* CreateArrayInstance() const = 0;
   // The class of this type's arrays, or null when there is none.
   const std::type_info* GetArrayClass() const;
   // The type of arrays of this type (kind ARRAY), made on first use.
   Type* GetArrayType() const;
   // The element type of an array type; null for other kinds.
   virtual Type* GetElementType() const { return nullptr; }

protected:
   Type(Kind kind, std::string name, std::string wsdlName, std::string versionName, const TypeInfo* record);
   virtual ~Type();

private:
   Kind _kind;
   std::string _name;
   std::string _wsdlName;
   std::string _versionName;
   const TypeInfo* _record;
   mutable std::atomic<const std::type_info*> _arrayClass{nullptr};
   mutable std::atomic<bool> _arrayClassKnown{false};
   mutable std::atomic<Type*> _arrayType{nullptr};
};

// The builtin type of a kind from BOOL to PROPERTY_PATH, or ANY; null for
// kinds without a builtin (FLOAT, URI) and for the other kinds.
Type* GetBuiltinType(Type::Kind kind);
// The root of the managed-object types ("yendl.ManagedObject"): the type of a
// reference whose target type is not known.
ManagedObjectType* GetManagedObjectRootType();

// The registered types of classes. Generated type libraries specialise these
// for each of their classes, reading the type that their module's type list
// made (null before it ran). A class written by hand declares its type with
// NURVO_DATA_OBJECT or NURVO_MANAGED_OBJECT instead, which the primary
// templates read.
template <class T>
DataObjectType* GetDoType()
{
   return T::GetStaticType();
}

template <class E>
EnumType* GetEnumType();

template <class T>
ManagedObjectType* GetMoType()
{
   return T::GetStaticType();
}

} // namespace Nurvo

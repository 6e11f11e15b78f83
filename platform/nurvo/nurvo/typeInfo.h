// The constant records through which a type library describes its types to
// the object model, the property flags, and the function forms the records
// point to. Every record is a constant-initialised aggregate; pointers to the
// records of other libraries are plain address constants, resolved when the
// library is loaded.
#pragma once

#include "brakvel/refVector.h"
#include "nurvo/type.h"

#include <cstdint>
#include <string>

namespace Nurvo {

class Any;
template <class T>
class Array;
class DataArrayBase;
class DataObject;
class ManagedMethod;
class ManagedObject;
class MoRef;
class RequestContext;
class Stub;
class StubAdapter;

// Property, parameter and result flags.
constexpr int32_t F_ARRAY = 1;
constexpr int32_t F_OPTIONAL = 2;
constexpr int32_t F_READ_ONLY = 4;
constexpr int32_t F_LINK = 8;
constexpr int32_t F_LINKABLE = 16;
constexpr int32_t F_STRING_LINK = 32;
constexpr int32_t F_LIST = 64;
constexpr int32_t F_SET = 128;
constexpr int32_t F_MAP = 256;
constexpr int32_t F_SECRET = 512;
constexpr int32_t F_SILENT = 1024;

// Reflection accessors of a data type, addressing its own properties by
// their position in its property table. For a reference or an array
// property, Peek answers the value as a `const Nurvo::Any*` (converted to
// `const void*`), so that the object model can read it without knowing its
// class.
using GetMethod = void (*)(DataObject* obj, int index, void* out);
using PeekMethod = const void* (*)(const DataObject* obj, int index);
using SetMethod = void (*)(DataObject* obj, int index, void* value);
using SwapMethod = void (*)(DataObject* obj, int index, void* inout);
using IsSetMethod = bool (*)(const DataObject* obj, int index);
using UnsetMethod = void (*)(DataObject* obj, int index);
// A new default-constructed instance, count 0.
using FactoryMethod = DataObject* (*)();
// A new empty array of the type, count 0.
using ArrayFactoryMethod = DataArrayBase* (*)();
// The index of the property named by the `length` characters at `name`
// among all properties of a managed type (the top-most ancestor's first),
// or -1.
using IndexLookupMethod = int (*)(const char* name, int length);
// Calls member `index` (own methods, then own property getters) of `obj`.
using DispatchMethod = void (*)(ManagedObject* obj, int index, Brakvel::RefVector& args,
                                Brakvel::Ref<Any>& result);
// A new client stub (count 0).
using StubFactoryMethod = Stub* (*)(MoRef* ref, StubAdapter* adapter, RequestContext* context);

// One per type, exported so that other libraries can name the type.
struct TypeInfo {
   Type::Kind kind;
   const char* name;        // the IDL name
   const char* wsdlName;    // the wire name
   const char* versionName; // the version that introduced the type
};

// One row of a property table; the table ends with a row whose name is null
// and whose flags are -1.
struct PropertyTypeInfo {
   const char* name;
   const char* privId;      // the privilege needed to read it, or null
   const char* msgIdFormat; // null in every record
   const TypeInfo* type;    // the element type of an array
   int32_t flags;
   const char* versionName;
};

struct DataTypeInfo {
   const TypeInfo* type;
   const TypeInfo* base;
   const PropertyTypeInfo* properties; // own properties only
   GetMethod get;
   PeekMethod peek;
   SetMethod set;
   SwapMethod swap;
   IsSetMethod isset;
   UnsetMethod unset;
   FactoryMethod factory;
   ArrayFactoryMethod arrayFactory;
   bool hasDynamicProperties;
};

// The conversions of one enumeration, handed over when its type is made.
struct EnumFuncs {
   int (*enumToInt)(const Any* value);
   Any* (*intToEnum)(int value);
   void (*enumArrayToStringArray)(const Any* array, const EnumType& type, Brakvel::Ref<Array<std::string>>& out);
   Any* (*stringArrayToEnumArray)(const Array<std::string>* strings, const EnumType& type);
   Any* (*createArrayInstance)();
};

struct EnumTypeInfo {
   const TypeInfo* type;
   const char* const* values; // in value order, then null
};

// A parameter or result row; a parameter table ends with a row whose flags
// are -1.
struct ParamTypeInfo {
   const char* name;
   const char* privId;
   const TypeInfo* type; // null for a void result
   int32_t flags;
   const char* versionName;
};

struct SubclassPrivilegeTypeInfo {
   const char* typeName;
   const char* privId;
};

// A method row; the table ends with a row whose name is null.
struct MethodTypeInfo {
   const char* name;
   const char* wsdlName;
   const char* privId;
   const SubclassPrivilegeTypeInfo* subclassPrivs;
   ParamTypeInfo returnValue;
   const ParamTypeInfo* params;
   const TypeInfo* const* faults; // null-terminated
   bool isTask;
   bool isInternal;
   const char* versionName;
};

struct ManagedTypeInfo {
   const TypeInfo* type;
   const TypeInfo* base;
   const PropertyTypeInfo* properties; // own properties
   const MethodTypeInfo* methods;       // own methods
   IndexLookupMethod lookupPropertyIndex;
   DispatchMethod dispatch;
   StubFactoryMethod stubFactory;
   // One slot per own method, then per own property, then one more; filled
   // by the object model when it makes the type.
   ManagedMethod** methodObjects;
};

struct VersionInfo {
   const char* versionName;
   const char* wsdlNamespace;
   const char* versionId;
   const char* taskTypeName;
   const char* serviceNamespace;
   bool isLegacy;
   bool hasTwoOperationsForTaskMethods;
};

// `versionName` extends `parentVersionName`.
struct VersionParent {
   const char* versionName;
   const char* parentVersionName;
};

struct YendlVersions {
   const char* const* parentNs;
   int numParentNs;
   const VersionInfo* versionInfo;
   int numVersions;
   const VersionParent* parents;
   int numParents;
};

// The builtin types.
extern const TypeInfo gStringTypeInfo;
extern const TypeInfo gIntTypeInfo;
extern const TypeInfo gLongTypeInfo;
extern const TypeInfo gShortTypeInfo;
extern const TypeInfo gByteTypeInfo;
extern const TypeInfo gBoolTypeInfo;
extern const TypeInfo gDoubleTypeInfo;
extern const TypeInfo gDateTimeTypeInfo;
extern const TypeInfo gBinaryTypeInfo;
extern const TypeInfo gAnyTypeInfo;
extern const TypeInfo gTypeNameTypeInfo;
extern const TypeInfo gMethodNameTypeInfo;
extern const TypeInfo gPropertyPathTypeInfo;

// The object model's own types: the roots of data objects, managed objects
// and faults, and the faults and values it raises and uses itself.
extern const TypeInfo gYendlDynamicDataTypeInfo;
extern const TypeInfo gYendlManagedObjectTypeInfo;
extern const TypeInfo gYendlMethodFaultTypeInfo;
extern const TypeInfo gYendlFaultSecurityErrorTypeInfo;
extern const TypeInfo gYendlFaultSystemErrorTypeInfo;
extern const TypeInfo gYendlFaultInvalidArgumentTypeInfo;
extern const TypeInfo gYendlKeyAnyValueTypeInfo;

} // namespace Nurvo

// Type libraries name these two roots without the namespace.
using Nurvo::gYendlDynamicDataTypeInfo;
using Nurvo::gYendlFaultSecurityErrorTypeInfo;

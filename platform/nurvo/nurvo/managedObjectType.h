// The type of managed objects: its parent, its methods and properties, the
// method objects through which stubs name a member, the property lookup, the
// server dispatch and client stubs. Members of a type are numbered own
// methods first, then own property getters; the same number is a member's
// slot among the method objects and its index in the dispatch.
#pragma once

#include "nurvo/dataObjectType.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Nurvo {

class ManagedObjectType;

// A parameter or the result of a method.
class ParamInfo {
public:
   ParamInfo(const char* name, const TypeInfo* type, int32_t flags, const char* versionName, const char* privId);
   ParamInfo(const ParamInfo& other);
   ParamInfo& operator=(const ParamInfo&) = delete;

   const char* GetName() const { return _name; }
   // Null for a void result, and while the type's library is not initialised.
   Type* GetType() const;
   // The kind the record names; ANY for a void result.
   Type::Kind GetTypeKind() const;
   bool IsVoid() const { return _typeRecord == nullptr; }
   int32_t GetFlags() const { return _flags; }
   bool IsArray() const { return (_flags & F_ARRAY) != 0; }
   bool IsOptional() const { return (_flags & F_OPTIONAL) != 0; }
   // A string, number, boolean, enumeration or date that is neither
   // optional nor an array: a call must give it a value.
   bool IsRequiredScalar() const;
   const char* GetVersionName() const { return _versionName; }
   const char* GetPrivId() const { return _privId; }

private:
   const char* _name;
   const TypeInfo* _typeRecord;
   int32_t _flags;
   const char* _versionName;
   const char* _privId;
   mutable std::atomic<Type*> _type{nullptr};
};

// One member of a managed type as stubs and the dispatch see it: an own
// method, or the getter of an own property.
class ManagedMethod {
public:
   ManagedMethod(ManagedObjectType* declaringType, int index, const MethodTypeInfo* record);
   ManagedMethod(ManagedObjectType* declaringType, int index, const PropertyInfo* property);
   ManagedMethod(const ManagedMethod&) = delete;
   ManagedMethod& operator=(const ManagedMethod&) = delete;

   ManagedObjectType* GetDeclaringType() const { return _declaringType; }
   // The member's slot in its declaring type.
   int GetIndex() const { return _index; }
   // The IDL name (a getter: the property's name).
   const char* GetName() const { return _name; }
   // The wire operation name (a getter: the property's name).
   const char* GetWsdlName() const { return _wsdlName; }
   // "declaring type.name", as the interface's METHOD_ constants.
   const std::string& GetFullName() const { return _fullName; }
   // The method flags: 1 for a task, 256 for an internal method.
   int32_t Flags() const { return (_isTask ? 1 : 0) | (_isInternal ? 256 : 0); }
   bool IsTask() const { return _isTask; }
   bool IsInternal() const { return _isInternal; }
   const char* GetPrivId() const { return _privId; }
   const char* GetVersionName() const { return _versionName; }
   const std::vector<ParamInfo>& GetParams() const { return _params; }
   const ParamInfo& GetResult() const { return _result; }
   // The declared faults, in order; each looked up on first use (null while
   // its library is not initialised).
   std::vector<Type*> GetFaults() const;
   bool IsPropertyGetter() const { return _property != nullptr; }
   const PropertyInfo* GetProperty() const { return _property; }
   // The method row; null for a getter.
   const MethodTypeInfo* GetRecord() const { return _record; }

private:
   ManagedObjectType* _declaringType;
   int _index;
   const MethodTypeInfo* _record;
   const PropertyInfo* _property;
   const char* _name;
   const char* _wsdlName;
   std::string _fullName;
   bool _isTask;
   bool _isInternal;
   const char* _privId;
   const char* _versionName;
   std::vector<ParamInfo> _params;
   ParamInfo _result;
};

class ManagedObject;
class Stub;

class ManagedObjectType : public Type {
public:
   // From a type library's record; fills the record's method objects.
   explicit ManagedObjectType(const ManagedTypeInfo* record);
   // A type known only by its name (references to objects of a library that
   // is not described to the object model).
   explicit ManagedObjectType(const char* name);
   ~ManagedObjectType() override;

   const ManagedTypeInfo* GetManagedTypeInfo() const { return _managedRecord; }
   // The parent type; null for the root and for a type made from a name.
   ManagedObjectType* GetBase() const;
   bool IsA(const ManagedObjectType* other) const;
   // Any managed-object reference fits.
   bool IsInstance(const Any* value) const override;
   Any* CreateArrayInstance() const override;

   const std::vector<ManagedMethod*>& GetOwnMethods() const { return _ownMethods; }
   const std::deque<PropertyInfo>& GetOwnProperties() const { return _ownProperties; }
   // All properties, the top-most parent's first.
   std::vector<const PropertyInfo*> GetProperties() const;
   // Own methods plus own properties: the members the dispatch serves.
   int GetMemberCount() const { return static_cast<int>(_members.size()); }
   // The method object of an own member, by slot; null outside.
   ManagedMethod* GetMethodObject(int slot) const;
   // A method or getter by IDL name, or a method by wire name: own members
   // first, then the parents'; null when none.
   ManagedMethod* FindMethod(const std::string& name) const;

   // The index of a property among all properties (GetProperties), by the
   // record's lookup; a type without own properties has none and searches
   // the list itself. -1 when no property has exactly these characters.
   int LookupPropertyIndex(const char* name, int length) const;

   // Calls `method` (declared by this type or one of its parents) on the
   // served object `obj` with the boxed arguments, through the declaring
   // type's dispatch. Refused with InvalidArgument before anything is called:
   // no object or method, a method of another type, a number of arguments
   // other than the method's parameters, a null argument for a required
   // string, number, boolean, enumeration or date. `result` is null until
   // the member answers.
   void Dispatch(ManagedObject* obj, const ManagedMethod* method, Brakvel::RefVector& args,
                 Brakvel::Ref<Any>& result) const;
   // The same for an own member by its index; an index outside the own
   // members is refused with InvalidArgument.
   void Dispatch(ManagedObject* obj, int index, Brakvel::RefVector& args, Brakvel::Ref<Any>& result) const;

   // A client stub of this type for the object `ref`, calling through
   // `adapter`.
   Brakvel::Ref<Stub> CreateStub(MoRef* ref, StubAdapter* adapter, RequestContext* context) const;

private:
   const ManagedTypeInfo* _managedRecord;
   mutable std::atomic<ManagedObjectType*> _base{nullptr};
   std::deque<PropertyInfo> _ownProperties;
   std::vector<std::unique_ptr<ManagedMethod>> _members;
   std::vector<ManagedMethod*> _ownMethods;
};

} // namespace Nurvo

// Managed-object types: members and method objects, property lookup, the
// checked server dispatch and stub creation.

#include "nurvo/managedObjectType.h"

#include "nurvo/array.h"
#include "nurvo/faults.h"
#include "nurvo/managedObject.h"
#include "nurvo/moRef.h"
#include "nurvo/stub.h"
#include "nurvo/typeRegistry.h"

#include <cstring>

namespace Nurvo {

// ---- ParamInfo ----

ParamInfo::ParamInfo(const char* name, const TypeInfo* type, int32_t flags, const char* versionName,
                     const char* privId)
   : _name(name != nullptr ? name : ""), _typeRecord(type), _flags(flags), _versionName(versionName),
     _privId(privId)
{
}

// The atomic cache can't be copied by default, so the copy loads it and starts with whatever type
// the source had already resolved.
ParamInfo::ParamInfo(const ParamInfo& other)
   : _name(other._name), _typeRecord(other._typeRecord), _flags(other._flags), _versionName(other._versionName),
     _privId(other._privId), _type(other._type.load(std::memory_order_acquire))
{
}

// Resolves the type on first use and caches it. A failed lookup is not cached, so a type
// registered later is still found by the next call. Threads that race here may each do the lookup.
Type* ParamInfo::GetType() const
{
   Type* type = _type.load(std::memory_order_acquire);
   if (type == nullptr && _typeRecord != nullptr) {
      type = FindType(_typeRecord);
      if (type != nullptr) {
         _type.store(type, std::memory_order_release);
      }
   }
   return type;
}

// Read from the record, so it answers without looking up the type. A parameter with no record
// counts as ANY.
Type::Kind ParamInfo::GetTypeKind() const
{
   return _typeRecord != nullptr ? _typeRecord->kind : Type::ANY;
}

// Tells Dispatch which arguments may not be null. Optional and array parameters may be, as may
// kinds outside the tested set. The range test relies on the order of the Type::Kind enumerators
// from BOOL to PROPERTY_PATH.
bool ParamInfo::IsRequiredScalar() const
{
   if (_typeRecord == nullptr || (_flags & (F_OPTIONAL | F_ARRAY)) != 0) {
      return false;
   }
   Type::Kind kind = _typeRecord->kind;
   return (kind >= Type::BOOL && kind <= Type::PROPERTY_PATH) || kind == Type::ENUM;
}

// ---- ManagedMethod ----

ManagedMethod::ManagedMethod(ManagedObjectType* declaringType, int index, const MethodTypeInfo* record)
   : _declaringType(declaringType),
     _index(index),
     _record(record),
     _property(nullptr),
     _name(record->name),
     _wsdlName(record->wsdlName != nullptr ? record->wsdlName : record->name),
     _fullName(std::string(declaringType->GetName()) + "." + record->name),
     _isTask(record->isTask),
     _isInternal(record->isInternal),
     _privId(record->privId),
     _versionName(record->versionName),
     _result("result", record->returnValue.type, record->returnValue.flags, record->returnValue.versionName,
             record->returnValue.privId)
{
   // The parameter table ends at the row whose flags are -1, not at a null name. A null table
   // means no parameters.
   for (const ParamTypeInfo* row = record->params; row != nullptr && row->flags != -1; ++row) {
      _params.emplace_back(row->name, row->type, row->flags, row->versionName, row->privId);
   }
}

// Builds the getter for a property. It has no method record, so it takes no parameters and
// GetFaults returns an empty list. Only the array and optional flags carry over to the result.
ManagedMethod::ManagedMethod(ManagedObjectType* declaringType, int index, const PropertyInfo* property)
   : _declaringType(declaringType),
     _index(index),
     _record(nullptr),
     _property(property),
     _name(property->GetName()),
     _wsdlName(property->GetName()),
     _fullName(std::string(declaringType->GetName()) + "." + property->GetName()),
     _isTask(false),
     _isInternal(false),
     _privId(property->GetPrivId()),
     _versionName(property->GetVersionName()),
     _result("result", property->GetRecord()->type, property->GetFlags() & (F_ARRAY | F_OPTIONAL),
             property->GetVersionName(), nullptr)
{
}

std::vector<Type*> ManagedMethod::GetFaults() const
{
   std::vector<Type*> faults;
   if (_record != nullptr) {
      // The fault list ends at a null pointer. Each call looks the types up again, as nothing is
      // cached here.
      for (const TypeInfo* const* fault = _record->faults; fault != nullptr && *fault != nullptr; ++fault) {
         faults.push_back(FindType(*fault));
      }
   }
   return faults;
}

// ---- ManagedObjectType ----

ManagedObjectType::ManagedObjectType(const ManagedTypeInfo* record)
   : Type(MOREF, record->type->name, record->type->wsdlName != nullptr ? record->type->wsdlName : "",
          record->type->versionName != nullptr ? record->type->versionName : "", record->type),
     _managedRecord(record)
{
   int index = 0;
   for (const PropertyTypeInfo* row = record->properties; row != nullptr && row->name != nullptr; ++row) {
      _ownProperties.emplace_back(row, this, index++);
   }
   // Methods take the first slots and property getters follow. With three methods and two
   // properties, the methods get 0 to 2 and the getters 3 and 4. The record's dispatch function
   // receives this number.
   int slot = 0;
   for (const MethodTypeInfo* row = record->methods; row != nullptr && row->name != nullptr; ++row) {
      _members.push_back(std::make_unique<ManagedMethod>(this, slot++, row));
      _ownMethods.push_back(_members.back().get());
   }
   // Getters keep pointers into _ownProperties, so they are made only after the loop above has
   // added its last element.
   for (const PropertyInfo& property : _ownProperties) {
      _members.push_back(std::make_unique<ManagedMethod>(this, slot++, &property));
   }
   // The slot after the members stays empty.
   if (record->methodObjects != nullptr) {
      // Publishes plain pointers through the record's array, which needs room for every member.
      // The type still owns the method objects through _members.
      for (size_t i = 0; i < _members.size(); ++i) {
         record->methodObjects[i] = _members[i].get();
      }
   }
}

// A type known by name alone. Without a record it has no base, members or stub factory, and the
// code below checks for that.
ManagedObjectType::ManagedObjectType(const char* name) : Type(MOREF, name, name, "", nullptr), _managedRecord(nullptr)
{
}

ManagedObjectType::~ManagedObjectType() = default;

ManagedObjectType* ManagedObjectType::GetBase() const
{
   if (_managedRecord == nullptr) {
      return nullptr;
   }
   return Detail::LinkBaseLazily(_base, _managedRecord->base);
}

bool ManagedObjectType::IsA(const ManagedObjectType* other) const
{
   return Detail::IsInBaseChain(this, other);
}

bool ManagedObjectType::IsInstance(const Any* value) const
{
   return dynamic_cast<const MoRef*>(value) != nullptr;
}

Any* ManagedObjectType::CreateArrayInstance() const
{
   return new DataArray<MoRef>();
}

std::vector<const PropertyInfo*> ManagedObjectType::GetProperties() const
{
   std::vector<const ManagedObjectType*> chain;
   for (const ManagedObjectType* type = this; type != nullptr;) {
      chain.push_back(type);
      ManagedObjectType* base = type->GetBase();
      // A null base normally means the root was reached. If the record names a parent, that parent
      // is unregistered, and going on would leave out its properties and shift the indexes.
      if (base == nullptr && type->_managedRecord != nullptr && type->_managedRecord->base != nullptr) {
         Fault::ThrowSystemError(std::string("the parent type ") + type->_managedRecord->base->name + " of " +
                                 type->GetName() + " is not registered");
      }
      type = base;
   }
   std::vector<const PropertyInfo*> all;
   // Walks from the root down, so inherited properties come first. If the base has two properties
   // and this type one, they get indexes 0, 1 and 2.
   for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const PropertyInfo& property : (*it)->_ownProperties) {
         all.push_back(&property);
      }
   }
   return all;
}

// Covers this type's own slots only. Inherited members are reached through FindMethod, and a slot
// out of range gives null.
ManagedMethod* ManagedObjectType::GetMethodObject(int slot) const
{
   return slot >= 0 && static_cast<size_t>(slot) < _members.size() ? _members[slot].get() : nullptr;
}

// Searches this type before its parents, so the nearest match wins. Methods also match by wire
// name, getters by their plain name only.
ManagedMethod* ManagedObjectType::FindMethod(const std::string& name) const
{
   for (const ManagedObjectType* type = this; type != nullptr; type = type->GetBase()) {
      for (const auto& member : type->_members) {
         if (name == member->GetName() || (!member->IsPropertyGetter() && name == member->GetWsdlName())) {
            return member.get();
         }
      }
   }
   return nullptr;
}

// The name comes with a length and need not end in a null character. A null name or a negative
// length gives -1.
int ManagedObjectType::LookupPropertyIndex(const char* name, int length) const
{
   if (name == nullptr || length < 0) {
      return -1;
   }
   if (_managedRecord != nullptr && _managedRecord->lookupPropertyIndex != nullptr) {
      return _managedRecord->lookupPropertyIndex(name, length);
   }
   // No lookup of its own (no own properties): search what it inherits.
   const auto all = GetProperties();
   for (size_t i = 0; i < all.size(); ++i) {
      const char* candidate = all[i]->GetName();
      // Comparing lengths first keeps a prefix from matching: "host" with length 4 is not
      // "hostName".
      if (std::strlen(candidate) == static_cast<size_t>(length) && std::memcmp(candidate, name, length) == 0) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

void ManagedObjectType::Dispatch(ManagedObject* obj, const ManagedMethod* method, Brakvel::RefVector& args,
                                 Brakvel::Ref<Any>& result) const
{
   // Cleared before the checks, so a refused call leaves no old result behind.
   result = nullptr;
   if (method == nullptr) {
      Fault::ThrowInvalidArgument(std::string("method: none given for a call on ") + GetName());
   }
   ManagedObjectType* declaring = method->GetDeclaringType();
   // Accepts methods of this type and its ancestors, but not those of a sibling or a derived type.
   if (!IsA(declaring)) {
      Fault::ThrowInvalidArgument("method " + method->GetFullName() + " is no member of " + GetName());
   }
   if (obj == nullptr) {
      Fault::ThrowInvalidArgument("object: none given for a call of " + method->GetFullName());
   }
   const auto& params = method->GetParams();
   // The counts must agree before the loop below may index args by parameter.
   if (args.size() != params.size()) {
      Fault::ThrowInvalidArgument(method->GetFullName() + " takes " + std::to_string(params.size()) +
                                  " arguments, " + std::to_string(args.size()) + " given");
   }
   for (size_t i = 0; i < params.size(); ++i) {
      if (!args[i] && params[i].IsRequiredScalar()) {
         Fault::ThrowInvalidArgument(std::string("argument ") + params[i].GetName() + " of " +
                                     method->GetFullName() + ": none given");
      }
   }
   // The index is a slot of the declaring type, so that type's record has to dispatch it. Slot 0
   // here and slot 0 of a parent are different members.
   const ManagedTypeInfo* record = declaring->_managedRecord;
   if (record == nullptr || record->dispatch == nullptr) {
      Fault::ThrowSystemError(std::string("type ") + declaring->GetName() + " has no dispatch");
   }
   record->dispatch(obj, method->GetIndex(), args, result);
}

// Takes a slot of this type only. An inherited member has to go through the overload that takes a
// method object.
void ManagedObjectType::Dispatch(ManagedObject* obj, int index, Brakvel::RefVector& args,
                                 Brakvel::Ref<Any>& result) const
{
   result = nullptr;
   const ManagedMethod* method = GetMethodObject(index);
   if (method == nullptr) {
      Fault::ThrowInvalidArgument("member " + std::to_string(index) + " of " + GetName() + " (it has " +
                                  std::to_string(_members.size()) + " members)");
   }
   Dispatch(obj, method, args, result);
}

Brakvel::Ref<Stub> ManagedObjectType::CreateStub(MoRef* ref, StubAdapter* adapter, RequestContext* context) const
{
   if (_managedRecord == nullptr || _managedRecord->stubFactory == nullptr) {
      Fault::ThrowSystemError(std::string("type ") + GetName() + " has no stub factory");
   }
   return Brakvel::Ref<Stub>(_managedRecord->stubFactory(ref, adapter, context));
}

} // namespace Nurvo

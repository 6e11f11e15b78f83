// The registry of types: type libraries register one loader per interface
// module when they are loaded; InitializeStaticTypes runs each loader's type
// list once, which makes the module's types from its records. Types are
// found by IDL name, by wire namespace and wire name, and by record, and
// link to the types their records name (parents, properties, parameters,
// faults) on first use, so the order in which modules and libraries load
// does not matter. Also the registry of versions.
#pragma once

#include <atomic>

#include "nurvo/dataObjectType.h"
#include "nurvo/enumType.h"
#include "nurvo/managedObjectType.h"
#include "nurvo/staticTypes.h"

#include <string>
#include <vector>

namespace Nurvo {

// One per interface module of a type library, made by the module's start-up
// constructor. Several modules register under one name (their library's
// root module); only the root module's loader carries the version table.
class TypeInfoLoader {
public:
   // Fills the module's type array, sets `count` and returns the array.
   using GetTypes = Type* const* (*)(int& count);

   TypeInfoLoader(const char* name, const YendlVersions* versions, GetTypes getTypes);
   // Leaves the registry (the types it made stay).
   ~TypeInfoLoader();
   TypeInfoLoader(const TypeInfoLoader&) = delete;
   TypeInfoLoader& operator=(const TypeInfoLoader&) = delete;

   const char* GetName() const { return _name; }
   const YendlVersions* GetVersions() const { return _versions; }

   // The loaders registered under `name`, in the order they registered.
   static std::vector<const TypeInfoLoader*> GetLoaders(const std::string& name);

   // One entry per loader ever registered, in registration order.
   struct LogEntry {
      std::string name;
      const YendlVersions* versions;
   };
   static std::vector<LogEntry> GetRegistrationLog();

private:
   friend void InitializeStaticTypes();

   const char* _name;
   const YendlVersions* _versions;
   GetTypes _getTypes;
   bool _done = false;
};

// Type builders, called by the modules' type lists. Each returns the type
// already made from the same record when there is one, so a module's types
// are made once however often its type list runs.
DataObjectType* CreateDataObjectType(const DataTypeInfo* record);
// The record of functions is read during the call.
EnumType* CreateEnumTypeImpl(const EnumTypeInfo* record, const EnumFuncs& funcs);
// Also fills the record's method objects.
ManagedObjectType* CreateManagedObjectType(const ManagedTypeInfo* record);

// Lookups; null when no registered type matches.
Type* FindType(const std::string& idlName);
Type* FindType(const TypeInfo* record);
Type* FindTypeByWsdlName(const std::string& wsdlNamespace, const std::string& wsdlName);

namespace Detail {

// The base type of a type whose record names its base: looked up once, on
// first use, so that the order in which libraries register never matters;
// null while the base is not registered.
template <class T, class Record>
T* LinkBaseLazily(std::atomic<T*>& cache, const Record* baseRecord)
{
   if (baseRecord == nullptr) {
      return nullptr;
   }
   T* base = cache.load(std::memory_order_acquire);
   if (base == nullptr) {
      base = dynamic_cast<T*>(FindType(baseRecord));
      if (base != nullptr) {
         cache.store(base, std::memory_order_release);
      }
   }
   return base;
}

// Whether `other` is `type` or one of its bases.
template <class T>
bool IsInBaseChain(const T* type, const T* other)
{
   for (; type != nullptr; type = type->GetBase()) {
      if (type == other) {
         return true;
      }
   }
   return false;
}

} // namespace Detail
DataObjectType* FindDataObjectType(const std::string& idlName);
EnumType* FindEnumType(const std::string& idlName);
ManagedObjectType* FindManagedObjectType(const std::string& idlName);
// Every registered type, in the order the types were made.
std::vector<Type*> GetRegisteredTypes();

// One version of a namespace's version table.
class Version {
public:
   Version(const VersionInfo* record, std::string ns, std::vector<std::string> parents);
   Version(const Version&) = delete;
   Version& operator=(const Version&) = delete;

   const char* GetName() const { return _record->versionName; }
   const char* GetWsdlNamespace() const { return _record->wsdlNamespace; }
   const char* GetVersionId() const { return _record->versionId; }
   const char* GetTaskTypeName() const { return _record->taskTypeName; }
   const char* GetServiceNamespace() const { return _record->serviceNamespace; }
   bool IsLegacy() const { return _record->isLegacy; }
   bool HasTwoOperationsForTaskMethods() const { return _record->hasTwoOperationsForTaskMethods; }
   const VersionInfo* GetRecord() const { return _record; }
   // The namespace (library) whose table holds the version.
   const std::string& GetNamespace() const { return _namespace; }
   // The versions this one extends directly, by name, in table order.
   const std::vector<std::string>& GetParentNames() const { return _parents; }
   // Whether this version is `other` or extends it, directly or through
   // other versions. Parents whose namespace is not registered end a path.
   bool Extends(const Version* other) const;

private:
   const VersionInfo* _record;
   std::string _namespace;
   std::vector<std::string> _parents;
};

// The version named `name`, or null.
const Version* GetVersion(const std::string& name);
// The versions of a namespace in table order; empty when it is unknown.
std::vector<const Version*> GetNamespaceVersions(const std::string& ns);
// The namespaces whose versions a namespace's versions extend.
std::vector<std::string> GetParentNamespaces(const std::string& ns);
// Whether `version` is `ancestor` or extends it; false when either is unknown.
bool VersionExtends(const std::string& version, const std::string& ancestor);
// Registers a namespace's version table (done by InitializeStaticTypes for
// the loaders that carry one). A namespace or version that is already
// registered keeps its first table.
void RegisterVersions(const std::string& ns, const YendlVersions* versions);

} // namespace Nurvo

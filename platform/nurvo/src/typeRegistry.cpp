// The registry of loaders, types and versions. It is made on first use and
// never destroyed, so type libraries may register from their start-up
// constructors in any order and types stay valid until the process ends.

#include "nurvo/typeRegistry.h"

#include "nurvo/faults.h"
#include "rootTypes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Nurvo {
namespace {

// What one namespace's table contributed. Parent namespaces are kept as text, so a parent need not
// be registered yet when its child is.
struct NamespaceEntry {
   std::vector<const Version*> versions;
   std::vector<std::string> parentNamespaces;
};

// One plain mutex guards the whole struct. Functions ending in Locked expect the caller to hold
// it, and it is not recursive, so code running under it must not call the public lookups, which
// lock it again.
struct Registry {
   std::mutex mutex; // guards everything below
   // Not owned: a loader adds itself in its constructor and takes itself out in its destructor.
   std::vector<TypeInfoLoader*> loaders;
   // Entries outlive their loaders, since the destructor leaves this list alone.
   std::vector<TypeInfoLoader::LogEntry> log;
   std::vector<Type*> types;
   std::map<std::string, Type*> byName;
   // Keyed by the record's address, so two records that carry the same name stay apart.
   std::map<const TypeInfo*, Type*> byRecord;
   // A multimap because types of different namespaces may share a WSDL name; FindTypeByWsdlName
   // picks among them by namespace.
   std::multimap<std::string, Type*> byWsdlName;
   std::map<std::string, Version*> versions;
   std::map<std::string, NamespaceEntry> namespaces;
};

// The heap object is never deleted, so a loader destroyed during process exit can still lock the
// mutex and remove itself.
Registry& GetRegistry()
{
   static Registry* registry = new Registry();
   return *registry;
}

// Held while type lists run; recursive, so that a type list may itself ask
// for initialisation.
std::recursive_mutex& GetInitMutex()
{
   static std::recursive_mutex* mutex = new std::recursive_mutex();
   return *mutex;
}

// Takes no lock of its own, so callers already holding registry.mutex, such as Extends, can use it
// where GetVersion would deadlock.
const Version* FindVersionLocked(Registry& registry, const std::string& name)
{
   auto it = registry.versions.find(name);
   return it != registry.versions.end() ? it->second : nullptr;
}

// Adds a made type to the indexes. The first type of a name keeps it.
void RegisterTypeLocked(Registry& registry, Type* type)
{
   // The list takes a type even if its name is already in use, so GetRegisteredTypes may return a
   // type that a lookup by name does not.
   registry.types.push_back(type);
   registry.byName.emplace(type->GetName(), type);
   registry.byWsdlName.emplace(type->GetWsdlName(), type);
   // A type without a record is left out of this index, so a null key never gets in.
   if (type->GetTypeInfo() != nullptr) {
      registry.byRecord.emplace(type->GetTypeInfo(), type);
   }
}

// Takes in one namespace's version table. The first table for a namespace wins, and a later one
// returns before adding anything. A null table leaves the namespace unclaimed, so a real table may
// still fill it.
void RegisterVersionsLocked(Registry& registry, const std::string& ns, const YendlVersions* table)
{
   if (table == nullptr || registry.namespaces.count(ns) != 0) {
      return;
   }
   // The entry is created even if the table has no rows, which is what marks the namespace as
   // taken for the next call.
   NamespaceEntry& entry = registry.namespaces[ns];
   for (int i = 0; i < table->numParentNs && table->parentNs != nullptr; ++i) {
      if (table->parentNs[i] != nullptr) {
         entry.parentNamespaces.emplace_back(table->parentNs[i]);
      }
   }
   // Each row's parents, in table order; only this table's versions take
   // parents from it.
   std::map<std::string, std::vector<std::string>> parents;
   // Grouped by child name: the pairs for yendl.reflect give version2 the single parent version1,
   // and version1 the single parent yendl.version.version0.
   for (int i = 0; i < table->numParents && table->parents != nullptr; ++i) {
      const VersionParent& pair = table->parents[i];
      if (pair.versionName != nullptr && pair.parentVersionName != nullptr) {
         parents[pair.versionName].emplace_back(pair.parentVersionName);
      }
   }
   for (int i = 0; i < table->numVersions && table->versionInfo != nullptr; ++i) {
      const VersionInfo* row = &table->versionInfo[i];
      // A version name belongs to the first table that brings it. A repeated row is skipped and is
      // not listed under this namespace either.
      if (row->versionName == nullptr || registry.versions.count(row->versionName) != 0) {
         continue;
      }
      // Indexing gives an empty parent list to a version without pairs. The Version keeps the
      // row's address and is never freed, so the table must stay in place until the process ends.
      auto* version = new Version(row, ns, parents[row->versionName]);
      registry.versions.emplace(row->versionName, version);
      entry.versions.push_back(version);
   }
}

// The object model's builtin types: one record each, arrays of plain values
// where the object model has them.
class BuiltinType : public Type {
public:
   using ArrayFactory = Any* (*)();

   BuiltinType(const TypeInfo* record, ArrayFactory arrayFactory)
      : Type(record->kind, record->name, record->wsdlName, record->versionName, record),
        _arrayFactory(arrayFactory)
   {
   }

   // Compares type pointers, which works because each builtin has a single Type object. The ANY
   // type accepts whatever is not null.
   bool IsInstance(const Any* value) const override
   {
      if (value == nullptr) {
         return false;
      }
      return GetKind() == ANY || value->_GetType() == this;
   }
   // Null means that this builtin has no array class; GetArrayClass then records that there is
   // none.
   Any* CreateArrayInstance() const override { return _arrayFactory != nullptr ? _arrayFactory() : nullptr; }

private:
   ArrayFactory _arrayFactory;
};

// Gives differing array classes one function signature, so that a plain table can hold a factory
// for each builtin.
template <class A>
Any* MakeArray()
{
   return new A();
}

// The type of arrays of one element type.
class ArrayType : public Type {
public:
   // The name comes from the element, so an element "a.B" gives "a.B[]". There is no static record
   // for an array, hence the null, and the version is the element's.
   explicit ArrayType(Type* element)
      : Type(ARRAY, std::string(element->GetName()) + "[]", ArrayWsdlName(element->GetWsdlName()),
             element->GetVersionName(), nullptr),
        _element(element)
   {
   }

   // Compares the value's run-time class with that of a sample array of the element type. The
   // match is exact, so a class derived from the array class does not count, and without an array
   // class nothing is an instance.
   bool IsInstance(const Any* value) const override
   {
      const std::type_info* arrayClass = _element->GetArrayClass();
      return value != nullptr && arrayClass != nullptr && typeid(*value) == *arrayClass;
   }
   // Null because arrays of arrays have no class of their own here; the type of such an array
   // therefore has no instances.
   Any* CreateArrayInstance() const override { return nullptr; }
   Type* GetElementType() const override { return _element; }

private:
   // Joins the prefix and the element name and raises the first letter: "string" becomes
   // "ArrayOfString".
   static std::string ArrayWsdlName(const char* element)
   {
      std::string name = "ArrayOf";
      name += element;
      // The prefix takes up indexes 0 to 6, so index 7 exists only if the element name is not
      // empty. The cast to unsigned char is needed because toupper is undefined for negative
      // values.
      if (name.size() > 7) {
         name[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[7])));
      }
      return name;
   }

   Type* _element;
};

// Indexed by kind and filled once by MakeBuiltins. It is zeroed before start-up constructors run,
// and a kind without a builtin keeps its null.
Type* gBuiltins[Type::PROPERTY_PATH + 1] = {};

const char* const sYendlReflectParents[] = {"yendl"};

const VersionInfo sYendlVersionRows[] = {
   {"yendl.version.version0", "yendl", "0", "", "", false, false},
};
const VersionInfo sYendlReflectVersionRows[] = {
   {"yendl.reflect.version.version1", "yendl.reflect", "1", "", "", false, false},
   {"yendl.reflect.version.version2", "yendl.reflect", "2", "", "", false, false},
};
// Each pair is a child and then its parent. Extends follows them from version2 through version1 to
// yendl.version.version0, across the namespace border.
const VersionParent sYendlReflectParentPairs[] = {
   {"yendl.reflect.version.version1", "yendl.version.version0"},
   {"yendl.reflect.version.version2", "yendl.reflect.version.version1"},
};
// The counts are written by hand and bound the loops in RegisterVersionsLocked, so they must
// change along with the arrays.
const YendlVersions sYendlVersions = {nullptr, 0, sYendlVersionRows, 1, nullptr, 0};
const YendlVersions sYendlReflectVersions = {sYendlReflectParents, 1, sYendlReflectVersionRows, 2,
                                             sYendlReflectParentPairs, 2};

// Runs once, through EnsureBuiltins. Nothing it reaches may call EnsureBuiltins again, because
// re-entering the same once_flag would deadlock.
void MakeBuiltins()
{
   struct Builtin {
      const TypeInfo* record;
      BuiltinType::ArrayFactory arrayFactory;
   };
   // A null factory marks a builtin without an array class, as for the boolean and binary records.
   // The record's kind chooses the slot in gBuiltins, so no two rows may share a kind.
   const Builtin builtins[] = {
      {&gAnyTypeInfo, &MakeArray<DataArray<Any>>},
      {&gBoolTypeInfo, nullptr},
      {&gByteTypeInfo, &MakeArray<Array<int8_t>>},
      {&gShortTypeInfo, &MakeArray<Array<int16_t>>},
      {&gIntTypeInfo, &MakeArray<Array<int32_t>>},
      {&gLongTypeInfo, &MakeArray<Array<int64_t>>},
      {&gDoubleTypeInfo, &MakeArray<Array<double>>},
      {&gStringTypeInfo, &MakeArray<Array<std::string>>},
      {&gDateTimeTypeInfo, &MakeArray<Array<DateTime>>},
      {&gBinaryTypeInfo, nullptr},
      {&gTypeNameTypeInfo, &MakeArray<Array<TypeName>>},
      {&gMethodNameTypeInfo, &MakeArray<Array<MethodName>>},
      {&gPropertyPathTypeInfo, &MakeArray<Array<PropertyPath>>},
   };
   Registry& registry = GetRegistry();
   {
      std::lock_guard<std::mutex> lock(registry.mutex);
      for (const Builtin& builtin : builtins) {
         auto* type = new BuiltinType(builtin.record, builtin.arrayFactory);
         gBuiltins[builtin.record->kind] = type;
         RegisterTypeLocked(registry, type);
      }
      RegisterVersionsLocked(registry, "yendl", &sYendlVersions);
      RegisterVersionsLocked(registry, "yendl.reflect", &sYendlReflectVersions);
   }
   // Called after the lock's block has ended, so that it can use functions that take
   // registry.mutex themselves, such as the Create functions below.
   Detail::RegisterRootTypes();
}

// Threads that come here during the first call wait until MakeBuiltins has finished. Call it
// before taking registry.mutex, because MakeBuiltins locks that mutex too.
void EnsureBuiltins()
{
   static std::once_flag once;
   std::call_once(once, MakeBuiltins);
}

// Declared as not returning, so the builders can use a record right after its check without an
// else branch.
[[noreturn]] void ThrowBadRecord(const char* what)
{
   Fault::ThrowInvalidArgument(std::string("type record: ") + what);
}

} // namespace

// ---- Type ----

Type::Type(Kind kind, std::string name, std::string wsdlName, std::string versionName, const TypeInfo* record)
   : _kind(kind),
     _name(std::move(name)),
     _wsdlName(std::move(wsdlName)),
     _versionName(std::move(versionName)),
     _record(record)
{
}

Type::~Type() = default;

// Looked up by name on each call, since the version may be registered after the type; null until
// then. It locks registry.mutex, so it must not be called with that mutex held.
const Version* Type::GetVersion() const
{
   return Nurvo::GetVersion(_versionName);
}

std::string Type::GetWsdlNamespace() const
{
   const Version* version = GetVersion();
   return version != nullptr ? version->GetWsdlNamespace() : std::string();
}

// Makes a sample array on first use, notes its run-time class and frees it. Threads racing here do
// the work twice but store the same answer, as type_info objects outlive the sample.
const std::type_info* Type::GetArrayClass() const
{
   // The separate flag tells "not yet asked" from the valid answer null. It is stored last with
   // release order, so a thread that sees it set also sees the class pointer.
   if (!_arrayClassKnown.load(std::memory_order_acquire)) {
      std::unique_ptr<Any> sample(CreateArrayInstance());
      const Any* instance = sample.get();
      _arrayClass.store(instance != nullptr ? &typeid(*instance) : nullptr, std::memory_order_relaxed);
      _arrayClassKnown.store(true, std::memory_order_release);
   }
   return _arrayClass.load(std::memory_order_relaxed);
}

// Makes the array type on first request and keeps it in the element type. It is not put in the
// indexes, so GetRegisteredTypes does not list it.
Type* Type::GetArrayType() const
{
   if (Type* type = _arrayType.load(std::memory_order_acquire)) {
      return type;
   }
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   // Checked again under the lock, since another thread may have made the type in the meantime;
   // without this, one element could get two array types and pointer comparison would fail.
   Type* type = _arrayType.load(std::memory_order_relaxed);
   if (type == nullptr) {
      type = new ArrayType(const_cast<Type*>(this));
      _arrayType.store(type, std::memory_order_release);
   }
   return type;
}

// The array is read without the mutex: it does not change once EnsureBuiltins has returned. Kinds
// outside the builtin range give null.
Type* GetBuiltinType(Type::Kind kind)
{
   EnsureBuiltins();
   return kind >= Type::ANY && kind <= Type::PROPERTY_PATH ? gBuiltins[kind] : nullptr;
}

// The lookup runs once and its answer is kept for good, even a null one. FindType completes
// EnsureBuiltins first, so this must not be called from within MakeBuiltins.
ManagedObjectType* GetManagedObjectRootType()
{
   static ManagedObjectType* const root = FindManagedObjectType(gYendlManagedObjectTypeInfo.name);
   return root;
}

// ---- Loaders ----

TypeInfoLoader::TypeInfoLoader(const char* name, const YendlVersions* versions, GetTypes getTypes)
   : _name(name != nullptr ? name : ""), _versions(versions), _getTypes(getTypes)
{
   // Only notes the loader. Its versions and types wait for InitializeStaticTypes, as other
   // libraries' start-up constructors may still be to come.
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   registry.loaders.push_back(this);
   registry.log.push_back(LogEntry{_name, versions});
}

// Types and versions that the loader brought in stay registered; only the pointer to the loader
// goes.
TypeInfoLoader::~TypeInfoLoader()
{
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   registry.loaders.erase(std::remove(registry.loaders.begin(), registry.loaders.end(), this),
                          registry.loaders.end());
}

// Several loaders may share a name; they come back in the order in which they registered.
std::vector<const TypeInfoLoader*> TypeInfoLoader::GetLoaders(const std::string& name)
{
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   std::vector<const TypeInfoLoader*> found;
   for (const TypeInfoLoader* loader : registry.loaders) {
      if (name == loader->_name) {
         found.push_back(loader);
      }
   }
   return found;
}

std::vector<TypeInfoLoader::LogEntry> TypeInfoLoader::GetRegistrationLog()
{
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   return registry.log;
}

// Takes one loader at a time, registers its versions and runs its type list, until none is left.
// The scan restarts from the front each time because a type list may add or remove loaders: if the
// list of A brings in C after B, B runs next and then C.
void InitializeStaticTypes()
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::recursive_mutex> init(GetInitMutex());
   for (;;) {
      TypeInfoLoader* next = nullptr;
      {
         std::lock_guard<std::mutex> lock(registry.mutex);
         for (TypeInfoLoader* loader : registry.loaders) {
            if (!loader->_done) {
               // Marked before its list runs, so a nested call from that list goes on with the
               // other loaders instead of starting this one again.
               loader->_done = true;
               next = loader;
               break;
            }
         }
         // Versions go in before the type list runs, so the loader's own versions can already be
         // looked up while its types are made.
         if (next != nullptr && next->_versions != nullptr) {
            RegisterVersionsLocked(registry, next->_name, next->_versions);
         }
      }
      if (next == nullptr) {
         return;
      }
      // Run without registry.mutex, because the builders lock it. The init mutex is still held, so
      // a second thread calling InitializeStaticTypes waits until the types are there.
      if (next->_getTypes != nullptr) {
         // The builders register each type as they make it.
         int count = 0;
         next->_getTypes(count);
      }
   }
}

// ---- Builders ----

DataObjectType* CreateDataObjectType(const DataTypeInfo* record)
{
   // Asking again with the same record returns the type made the first time. A missing name is
   // refused here because the messages below and the indexes need it.
   if (record == nullptr || record->type == nullptr || record->type->name == nullptr) {
      ThrowBadRecord("a data type without its type record or name");
   }
   // Faults are built as data objects too, so both kinds pass.
   if (record->type->kind != Type::DATA_OBJECT && record->type->kind != Type::FAULT) {
      ThrowBadRecord((std::string(record->type->name) + " is no data object or fault").c_str());
   }
   Registry& registry = GetRegistry();
   // Held from the search to the registration, so two threads with the same record cannot both
   // make a type.
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.byRecord.find(record->type);
   if (it != registry.byRecord.end()) {
      if (auto* existing = dynamic_cast<DataObjectType*>(it->second)) {
         return existing;
      }
      ThrowBadRecord((std::string(record->type->name) + " is registered as another kind").c_str());
   }
   // The constructor runs with registry.mutex held, so it must not call FindType, GetVersion or
   // another function that locks it.
   auto* type = new DataObjectType(record);
   RegisterTypeLocked(registry, type);
   return type;
}

// Works like CreateDataObjectType for enumerations. If the record is already known, the existing
// type is returned and funcs is ignored.
EnumType* CreateEnumTypeImpl(const EnumTypeInfo* record, const EnumFuncs& funcs)
{
   if (record == nullptr || record->type == nullptr || record->type->name == nullptr) {
      ThrowBadRecord("an enumeration without its type record or name");
   }
   if (record->type->kind != Type::ENUM) {
      ThrowBadRecord((std::string(record->type->name) + " is no enumeration").c_str());
   }
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.byRecord.find(record->type);
   if (it != registry.byRecord.end()) {
      if (auto* existing = dynamic_cast<EnumType*>(it->second)) {
         return existing;
      }
      ThrowBadRecord((std::string(record->type->name) + " is registered as another kind").c_str());
   }
   auto* type = new EnumType(record, funcs);
   RegisterTypeLocked(registry, type);
   return type;
}

// The managed object counterpart of CreateDataObjectType, with the same reuse by record address
// and the same throw if another kind holds the record.
ManagedObjectType* CreateManagedObjectType(const ManagedTypeInfo* record)
{
   if (record == nullptr || record->type == nullptr || record->type->name == nullptr) {
      ThrowBadRecord("a managed type without its type record or name");
   }
   if (record->type->kind != Type::MOREF) {
      ThrowBadRecord((std::string(record->type->name) + " is no managed object").c_str());
   }
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.byRecord.find(record->type);
   if (it != registry.byRecord.end()) {
      if (auto* existing = dynamic_cast<ManagedObjectType*>(it->second)) {
         return existing;
      }
      ThrowBadRecord((std::string(record->type->name) + " is registered as another kind").c_str());
   }
   auto* type = new ManagedObjectType(record);
   RegisterTypeLocked(registry, type);
   return type;
}

// ---- Lookups ----

Type* FindType(const std::string& idlName)
{
   // Must come before the lock, since the first call registers the builtins under the same mutex.
   // This lookup does not run loaders that are still pending.
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.byName.find(idlName);
   return it != registry.byName.end() ? it->second : nullptr;
}

// Matches the record's address, not its contents; a copy of a record is not found.
Type* FindType(const TypeInfo* record)
{
   if (record == nullptr) {
      return nullptr;
   }
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.byRecord.find(record);
   return it != registry.byRecord.end() ? it->second : nullptr;
}

// Goes through the types that share the WSDL name and returns the first whose version lies in the
// wanted namespace. Types whose version is not registered are passed over.
Type* FindTypeByWsdlName(const std::string& wsdlNamespace, const std::string& wsdlName)
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto range = registry.byWsdlName.equal_range(wsdlName);
   for (auto it = range.first; it != range.second; ++it) {
      // The namespace is the type's version's, looked up now: the version's
      // library may have registered after the type's.
      const Version* version = FindVersionLocked(registry, it->second->GetVersionName());
      if (version != nullptr && wsdlNamespace == version->GetWsdlNamespace()) {
         return it->second;
      }
   }
   return nullptr;
}

// Null covers both an unknown name and a type of another kind, as dynamic_cast passes a null
// through.
DataObjectType* FindDataObjectType(const std::string& idlName)
{
   return dynamic_cast<DataObjectType*>(FindType(idlName));
}

EnumType* FindEnumType(const std::string& idlName)
{
   return dynamic_cast<EnumType*>(FindType(idlName));
}

ManagedObjectType* FindManagedObjectType(const std::string& idlName)
{
   return dynamic_cast<ManagedObjectType*>(FindType(idlName));
}

// Returns a copy, so the caller can walk it without the lock while other types are being
// registered.
std::vector<Type*> GetRegisteredTypes()
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   return registry.types;
}

// ---- Versions ----

Version::Version(const VersionInfo* record, std::string ns, std::vector<std::string> parents)
   : _record(record), _namespace(std::move(ns)), _parents(std::move(parents))
{
}

// Walks the parents with a stack instead of recursion. A version extends itself, since the walk
// begins with it, and parent names that are not registered are skipped.
bool Version::Extends(const Version* other) const
{
   if (other == nullptr) {
      return false;
   }
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   std::vector<const Version*> pending{this};
   // Keeps a version reached by two paths from being walked twice, and ends the walk if parents
   // form a circle.
   std::set<const Version*> seen{this};
   while (!pending.empty()) {
      const Version* version = pending.back();
      pending.pop_back();
      if (version == other) {
         return true;
      }
      for (const std::string& parentName : version->_parents) {
         const Version* parent = FindVersionLocked(registry, parentName);
         if (parent != nullptr && seen.insert(parent).second) {
            pending.push_back(parent);
         }
      }
   }
   return false;
}

const Version* GetVersion(const std::string& name)
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   return FindVersionLocked(registry, name);
}

std::vector<const Version*> GetNamespaceVersions(const std::string& ns)
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.namespaces.find(ns);
   return it != registry.namespaces.end() ? it->second.versions : std::vector<const Version*>();
}

// Gives only the direct parents named in the table. An empty result means either no parents or an
// unknown namespace.
std::vector<std::string> GetParentNamespaces(const std::string& ns)
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto it = registry.namespaces.find(ns);
   return it != registry.namespaces.end() ? it->second.parentNamespaces : std::vector<std::string>();
}

// An unknown name on either side gives false, even if both names are equal. The lookups each
// release the lock before Extends takes it.
bool VersionExtends(const std::string& version, const std::string& ancestor)
{
   const Version* v = GetVersion(version);
   const Version* a = GetVersion(ancestor);
   return v != nullptr && a != nullptr && v->Extends(a);
}

// The builtins go first, so a caller's table cannot claim the yendl namespaces ahead of them.
void RegisterVersions(const std::string& ns, const YendlVersions* versions)
{
   EnsureBuiltins();
   Registry& registry = GetRegistry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   RegisterVersionsLocked(registry, ns, versions);
}

} // namespace Nurvo

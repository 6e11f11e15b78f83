// The registry of types: loaders, type lists run once, late libraries,
// lazy linking between modules, lookups, the builtin and root types, and
// versions.

#include "miniModule.h"
#include "nurvo/keyAnyValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using Nurvo::DataObjectType;
using Nurvo::FindType;
using Nurvo::Type;
using Nurvo::TypeInfoLoader;

TEST(RegistryTest, ModulesRegisterUnderTheirLibraryRootOnce)
{
   // Made at start-up: the extra module first, the root module with the
   // version table last.
   auto loaders = TypeInfoLoader::GetLoaders("mini");
   // The entries are read by index below, so a wrong count must end the test here. A null version
   // table tells the extra module from the root module.
   ASSERT_EQ(loaders.size(), 2u);
   EXPECT_EQ(loaders[0]->GetVersions(), nullptr);
   EXPECT_NE(loaders[1]->GetVersions(), nullptr);
   std::vector<TypeInfoLoader::LogEntry> log = TypeInfoLoader::GetRegistrationLog();
   // Finds the first mini entry in the log, which must be the extra module, without a version
   // table. The root module's entry has to come directly after it.
   auto mini = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.name == "mini"; });
   ASSERT_NE(mini, log.end());
   EXPECT_EQ(mini->versions, nullptr);
   ASSERT_NE(mini + 1, log.end());
   EXPECT_EQ((mini + 1)->name, "mini");
   EXPECT_NE((mini + 1)->versions, nullptr);

   // Several calls in a row, and those made by other tests in the same process, must leave both
   // counters at 1. The checks therefore do not depend on the order of the tests.
   Nurvo::InitializeStaticTypes();
   Nurvo::InitializeStaticTypes();
   Nurvo::InitializeStaticTypes();
   EXPECT_EQ(Mini::GetTypesCalls(), 1) << "each type list runs once";
   EXPECT_EQ(Mini::GetExtraTypesCalls(), 1);
   DataObjectType* spec = Nurvo::GetDoType<Mini::Spec>();
   ASSERT_NE(spec, nullptr);
   EXPECT_EQ(FindType("mini.Spec"), spec);
}

TEST(RegistryTest, TypesAreFoundByNameWireNameAndRecord)
{
   Nurvo::InitializeStaticTypes();
   struct Case {
      const Nurvo::TypeInfo* record;
      Type::Kind kind;
      const char* wsdlNamespace;
   };
   // Faults have a kind of their own, FAULT, although GetDoType returns them as data object types.
   // The wire namespace is mini1 or yendl, not the prefix of the registered name.
   const std::vector<Case> cases = {
      {&gMiniSpecTypeInfo, Type::DATA_OBJECT, "mini1"},
      {&gMiniSpecColorTypeInfo, Type::ENUM, "mini1"},
      {&gMiniBaseTypeInfo, Type::MOREF, "mini1"},
      {&gMiniServiceTypeInfo, Type::MOREF, "mini1"},
      {&gMiniExtraNoteTypeInfo, Type::DATA_OBJECT, "mini1"},
      {&Nurvo::gIntTypeInfo, Type::INT, "yendl"},
      {&Nurvo::gYendlMethodFaultTypeInfo, Type::FAULT, "yendl"},
      {&gYendlFaultSecurityErrorTypeInfo, Type::FAULT, "yendl"},
   };
   for (const Case& c : cases) {
      // The lookup by record is the starting point, and the lookups by registered name and by wire
      // name must lead to the same object. The type also hands back the address of its record, so
      // records must outlive the registry's use of them.
      Type* type = FindType(c.record);
      ASSERT_NE(type, nullptr) << c.record->name;
      EXPECT_EQ(type->GetKind(), c.kind) << c.record->name;
      EXPECT_EQ(type->GetTypeInfo(), c.record);
      EXPECT_EQ(FindType(c.record->name), type) << c.record->name;
      EXPECT_EQ(type->GetWsdlNamespace(), c.wsdlNamespace) << c.record->name;
      EXPECT_EQ(Nurvo::FindTypeByWsdlName(c.wsdlNamespace, c.record->wsdlName), type) << c.record->name;
   }
   // An unknown name gives null rather than an exception, so callers have to check.
   EXPECT_EQ(FindType("mini.Nothing"), nullptr);
   EXPECT_EQ(Nurvo::FindTypeByWsdlName("other", "MiniSpec"), nullptr) << "the namespace counts";
   // The name mini.Base is registered, but as a managed object, so the data object lookup returns
   // null while the managed object lookup below finds it.
   EXPECT_EQ(Nurvo::FindDataObjectType("mini.Base"), nullptr) << "typed lookups check the kind";
   EXPECT_NE(Nurvo::FindManagedObjectType("mini.Base"), nullptr);
   EXPECT_NE(Nurvo::FindEnumType("mini.Spec.Color"), nullptr);
}

TEST(RegistryTest, ParentsAndPropertiesLinkAcrossModules)
{
   Nurvo::InitializeStaticTypes();
   DataObjectType* note = Nurvo::GetDoType<Mini::Extra::Note>();
   DataObjectType* spec = Nurvo::GetDoType<Mini::Spec>();
   ASSERT_NE(note, nullptr);
   // The extra module's list ran before the module that declares its
   // parent; the link was made when it was first asked for.
   EXPECT_EQ(note->GetBase(), spec);
   // A type without a parent module of its own still ends at the builtin root, DynamicData.
   EXPECT_EQ(spec->GetBase(), Nurvo::GetDoType<Nurvo::DynamicData>());
   EXPECT_TRUE(note->IsA(spec));
   EXPECT_FALSE(spec->IsA(note));
   const auto& all = note->GetProperties();
   // The list holds the parent's properties first and then the Note's single one. Hence name stays
   // at the front, text comes last with index PROPERTY_COUNT, and COLOR has the same index in both
   // types.
   ASSERT_EQ(all.size(), static_cast<size_t>(Mini::Spec::PROPERTY_COUNT) + 1);
   EXPECT_STREQ(all.front()->GetName(), "name");
   EXPECT_STREQ(all.back()->GetName(), "text");
   EXPECT_EQ(all.back()->GetDeclaringType(), note);
   EXPECT_EQ(note->FindProperty("text"), Mini::Spec::PROPERTY_COUNT);
   EXPECT_EQ(note->FindProperty("color"), Mini::Spec::COLOR);
   // Property types link like parents do: an enumeration, a managed object and a fault from the
   // builtin types are each resolved to the object the registry holds.
   EXPECT_EQ(all[Mini::Spec::COLOR]->GetType(), Nurvo::GetEnumType<Mini::Spec::Color>());
   EXPECT_EQ(all[Mini::Spec::OWNER]->GetType(), Nurvo::GetMoType<Mini::Service>());
   EXPECT_EQ(all[Mini::Spec::ERROR]->GetType(), Nurvo::GetDoType<Nurvo::MethodFault>());
   EXPECT_EQ(all[Mini::Spec::COUNTS]->GetStorage(), Nurvo::PropertyInfo::Storage::array);
   EXPECT_STREQ(all[Mini::Spec::COUNTS]->GetVersionName(), "mini.version.version2");
}

// The links to parents and property types are made by whichever thread
// asks first; every thread sees the same types.
TEST(RegistryTest, LinksAreMadeOnceBetweenThreads)
{
   Nurvo::InitializeStaticTypes();
   DataObjectType* note = Nurvo::GetDoType<Mini::Extra::Note>();
   // The outer vector gets its full size before the threads start and each thread appends to its
   // own element, so the collecting needs no lock.
   std::vector<std::vector<Type*>> seen(4);
   std::vector<std::thread> threads;
   for (size_t t = 0; t < seen.size(); ++t) {
      // The index is captured by value because the loop changes it. The vector is captured by
      // reference, which holds because the threads are joined before it goes away.
      threads.emplace_back([note, &seen, t] {
         for (const Nurvo::PropertyInfo* property : note->GetProperties()) {
            seen[t].push_back(property->GetType());
         }
         seen[t].push_back(note->GetBase());
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // Read after the joins, so the threads' writes are visible. Each list is compared with the
   // first, which means the same pointers in the same order.
   for (size_t t = 1; t < seen.size(); ++t) {
      EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
   }
   // Equal lists could still hold nulls for links that failed, so the first list is searched for
   // them as well.
   EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), nullptr), 0);
}

// A library loaded after start-up is taken in by the next initialisation,
// and a type whose parent's module registers later still links to it.
const Nurvo::TypeInfo gLateBaseTypeInfo = {Type::DATA_OBJECT, "late.Base", "LateBase", "late.version.version1"};
const Nurvo::TypeInfo gLateDerivedTypeInfo = {Type::DATA_OBJECT, "late.Derived", "LateDerived",
                                             "late.version.version1"};
// One real row, then an end row with a null name and index -1. The table carries no length, so the
// end row marks where it stops.
const Nurvo::PropertyTypeInfo sLateBaseProperties[] = {
   {"flag", nullptr, nullptr, &Nurvo::gBoolTypeInfo, 0, "late.version.version1"},
   {nullptr, nullptr, nullptr, nullptr, -1, nullptr},
};
// A type that adds no properties still needs the end row.
const Nurvo::PropertyTypeInfo sNoRecordProperties[] = {{nullptr, nullptr, nullptr, nullptr, -1, nullptr}};

// This and the stubs after it fill the accessor slots of the records below. The test looks at
// names and links and makes no objects of these types, so they need not do real work.
void NoGet(Nurvo::DataObject*, int, void*) {}
const void* NoPeek(const Nurvo::DataObject*, int)
{
   return nullptr;
}
void NoSet(Nurvo::DataObject*, int, void*) {}
bool NoIsSet(const Nurvo::DataObject*, int)
{
   return true;
}
void NoUnset(Nurvo::DataObject*, int) {}

const Nurvo::DataTypeInfo sLateBaseInfo = {&gLateBaseTypeInfo, &gYendlDynamicDataTypeInfo, sLateBaseProperties,
                                           &NoGet, &NoPeek, &NoSet, &NoSet, &NoIsSet, &NoUnset, nullptr, nullptr,
                                           false};
// The parent is given by the address of its record, not by a finished type. That lets the derived
// type be built while its parent is still unregistered.
const Nurvo::DataTypeInfo sLateDerivedInfo = {&gLateDerivedTypeInfo, &gLateBaseTypeInfo, sNoRecordProperties, &NoGet,
                                              &NoPeek, &NoSet, &NoSet, &NoIsSet, &NoUnset, nullptr, nullptr, false};
// The type lists return pointers to these arrays, so the arrays must outlive the calls. The null
// they start with shows that a list has not run.
Type* sLateBaseTypes[1];
Type* sLateDerivedTypes[1];
int sLateBaseCalls = 0;
int sLateDerivedCalls = 0;

// A type list builds its types, reports their number through count and returns the array. The
// counter shows how often it was run.
Type* const* LateBaseTypes(int& count)
{
   ++sLateBaseCalls;
   sLateBaseTypes[0] = Nurvo::CreateDataObjectType(&sLateBaseInfo);
   count = 1;
   return sLateBaseTypes;
}

Type* const* LateDerivedTypes(int& count)
{
   ++sLateDerivedCalls;
   sLateDerivedTypes[0] = Nurvo::CreateDataObjectType(&sLateDerivedInfo);
   count = 1;
   return sLateDerivedTypes;
}

TEST(RegistryTest, LateLibrariesAndLateParents)
{
   Nurvo::InitializeStaticTypes();
   // Constructing the loader puts the list in line but does not run it. The derived type's library
   // is loaded before its parent's, the harder order for linking.
   TypeInfoLoader derivedLoader("late", nullptr, &LateDerivedTypes);
   EXPECT_EQ(sLateDerivedTypes[0], nullptr) << "nothing runs until the next initialisation";
   Nurvo::InitializeStaticTypes();
   EXPECT_EQ(sLateDerivedCalls, 1);
   auto* derived = static_cast<DataObjectType*>(sLateDerivedTypes[0]);
   ASSERT_NE(derived, nullptr);
   // A parent that cannot be found gives null here and must not be remembered as the answer,
   // because the same call has to succeed once the base is registered.
   EXPECT_EQ(derived->GetBase(), nullptr) << "its parent's library is not loaded yet";
   // Without the parent the inherited properties are unknown, so the call throws instead of
   // returning a list that is too short.
   EXPECT_THROW(derived->GetProperties(), Nurvo::Fault::SystemError::Exception);

   // A second loader under the same name late must be picked up on its own: its list runs once and
   // the derived list, already run, is not repeated.
   TypeInfoLoader baseLoader("late", nullptr, &LateBaseTypes);
   Nurvo::InitializeStaticTypes();
   Nurvo::InitializeStaticTypes();
   EXPECT_EQ(sLateBaseCalls, 1);
   EXPECT_EQ(sLateDerivedCalls, 1);
   ASSERT_NE(derived->GetBase(), nullptr);
   EXPECT_STREQ(derived->GetBase()->GetName(), "late.Base");
   // The derived type has no properties of its own, so the single entry, flag, is inherited
   // through the new link.
   ASSERT_EQ(derived->GetProperties().size(), 1u);
   EXPECT_STREQ(derived->GetProperties()[0]->GetName(), "flag");

   // Running a type list again (as an unguarded list would) makes no new
   // types: the builders hand back the ones made from the same record.
   int count = 0;
   // Calls the list directly, past the guard that runs it once. The slot is overwritten with what
   // the builder returns, so the check below would see a second type.
   LateDerivedTypes(count);
   EXPECT_EQ(sLateDerivedTypes[0], derived);
}

TEST(RegistryTest, BadRecordsAreRefused)
{
   // These records are locals. A registered type keeps pointing at its record, so the builders
   // must refuse these before anything is stored, which the final lookup checks.
   const Nurvo::TypeInfo enumRecord = {Type::ENUM, "bad.NotAData", "BadNotAData", ""};
   // The record is complete, but it describes an enumeration, so the data object builder must go
   // by the kind and not just by null checks.
   const Nurvo::DataTypeInfo wrongKind = {&enumRecord, nullptr, sNoRecordProperties, &NoGet, &NoPeek, &NoSet, &NoSet,
                                          &NoIsSet, &NoUnset, nullptr, nullptr, false};
   const Nurvo::DataTypeInfo noType = {nullptr, nullptr, sNoRecordProperties, &NoGet, &NoPeek, &NoSet, &NoSet,
                                       &NoIsSet, &NoUnset, nullptr, nullptr, false};
   EXPECT_THROW(Nurvo::CreateDataObjectType(&wrongKind), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(Nurvo::CreateDataObjectType(&noType), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(Nurvo::CreateDataObjectType(nullptr), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(Nurvo::CreateManagedObjectType(nullptr), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_EQ(FindType("bad.NotAData"), nullptr);
}

TEST(RegistryTest, BuiltinAndRootTypes)
{
   Nurvo::InitializeStaticTypes();
   struct Case {
      Type::Kind kind;
      const char* name;
   };
   const std::vector<Case> builtins = {
      {Type::ANY, "any"},           {Type::BOOL, "boolean"},        {Type::BYTE, "byte"},
      {Type::SHORT, "short"},       {Type::INT, "int"},             {Type::LONG, "long"},
      {Type::DOUBLE, "double"},     {Type::STRING, "string"},       {Type::DATETIME, "dateTime"},
      {Type::BINARY, "binary"},     {Type::TYPE_NAME, "TypeName"},  {Type::METHOD_NAME, "MethodName"},
      {Type::PROPERTY_PATH, "PropertyPath"},
   };
   for (const Case& c : builtins) {
      Type* type = Nurvo::GetBuiltinType(c.kind);
      ASSERT_NE(type, nullptr) << c.name;
      EXPECT_STREQ(type->GetName(), c.name);
      EXPECT_EQ(type->GetKind(), c.kind);
      EXPECT_STREQ(type->GetVersionName(), "yendl.version.version0");
   }
   // Not each kind has a builtin type. FLOAT has none, and ENUM stands for types that modules
   // declare, so both give null.
   EXPECT_EQ(Nurvo::GetBuiltinType(Type::FLOAT), nullptr);
   EXPECT_EQ(Nurvo::GetBuiltinType(Type::ENUM), nullptr);
   // Pins the numbers of two kinds, so inserting a kind before them fails here.
   EXPECT_EQ(static_cast<int>(Type::ARRAY), 19);
   EXPECT_EQ(static_cast<int>(Type::MOREF), 18);

   DataObjectType* root = Nurvo::GetDoType<Nurvo::DynamicData>();
   EXPECT_STREQ(root->GetName(), "yendl.DynamicData");
   // Data objects and managed objects have separate roots, and neither root has a parent. A
   // managed object type that declares no other parent hangs from the second one.
   EXPECT_EQ(root->GetBase(), nullptr);
   DataObjectType* security = Nurvo::GetDoType<Nurvo::Fault::SecurityError>();
   EXPECT_EQ(security->GetBase(), Nurvo::GetDoType<Nurvo::MethodFault>());
   EXPECT_EQ(security->GetKind(), Type::FAULT);
   EXPECT_EQ(Nurvo::GetManagedObjectRootType()->GetBase(), nullptr);
   EXPECT_EQ(Nurvo::GetMoType<Mini::Base>()->GetBase(), Nurvo::GetManagedObjectRootType());

   // A factory makes an object of the class, count 0 until referenced.
   Brakvel::Ref<Nurvo::DataObject> made = Nurvo::GetDoType<Nurvo::KeyAnyValue>()->CreateInstance();
   EXPECT_NE(dynamic_cast<Nurvo::KeyAnyValue*>(made.GetPtr()), nullptr);
   EXPECT_EQ(made->GetRefCount(), 1);
}

TEST(VersionTest, ExtendsFollowsParentsInEveryNamespace)
{
   Nurvo::InitializeStaticTypes();
   auto versions = Nurvo::GetNamespaceVersions("mini");
   // The versions are read by index from here on: 0 is version1, 1 is version2 and 2 is legacy.
   ASSERT_EQ(versions.size(), 3u);
   EXPECT_STREQ(versions[0]->GetName(), "mini.version.version1");
   EXPECT_STREQ(versions[2]->GetVersionId(), "legacy");
   // The version is called legacy, but the flag comes from its row and not from the name.
   EXPECT_FALSE(versions[2]->IsLegacy()) << "as its row says";
   EXPECT_STREQ(versions[1]->GetTaskTypeName(), "kox.Task");
   EXPECT_EQ(versions[1]->GetNamespace(), "mini");
   const std::vector<std::string> v2Parents = {"mini.version.version1", "yendl.reflect.version.version2"};
   EXPECT_EQ(versions[1]->GetParentNames(), v2Parents) << "parents in table order";
   // The list leaves out mini itself, although version2 has a parent in its own namespace.
   EXPECT_EQ(Nurvo::GetParentNamespaces("mini"), std::vector<std::string>{"yendl.reflect"});
   EXPECT_EQ(Nurvo::GetNamespaceVersions("yendl.reflect").size(), 2u);

   struct Case {
      const char* version;
      const char* ancestor;
      bool extends;
   };
   // A version extends itself, and the relation runs through parents of parents and across
   // namespaces. It does not run backwards: version2 extends version1 but not the reverse. The
   // link to yendl.reflect belongs to version2, so version1 does not have it. A name no table
   // knows gives false on either side.
   const std::vector<Case> cases = {
      {"mini.version.version2", "mini.version.version1", true},
      {"mini.version.legacy", "mini.version.version1", true},
      {"mini.version.legacy", "yendl.reflect.version.version2", true},
      {"mini.version.version1", "yendl.version.version0", true},
      {"mini.version.version1", "yendl.reflect.version.version2", false},
      {"mini.version.version1", "mini.version.version2", false},
      {"mini.version.version1", "mini.version.version1", true},
      {"yendl.reflect.version.version2", "yendl.version.version0", true},
      {"mini.version.version1", "mini.version.version9", false},
      {"mini.version.version9", "mini.version.version1", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Nurvo::VersionExtends(c.version, c.ancestor), c.extends) << c.version << " > " << c.ancestor;
   }
}

TEST(VersionTest, ParentsInNamespacesRegisteredLaterAndCycles)
{
   // The registry keeps the tables: they live as long as the process.
   static const Nurvo::VersionInfo rows[] = {
      {"loop.version.a", "loop", "a", "", "", false, false},
      {"loop.version.b", "loop", "b", "", "", false, false},
   };
   // The first two rows form a loop, a to b and back to a, which a search has to survive. The
   // third leads out of it to a namespace that is not registered at this point.
   static const Nurvo::VersionParent parents[] = {
      {"loop.version.a", "loop.version.b"},
      {"loop.version.b", "loop.version.a"},
      {"loop.version.b", "later.version.one"},
   };
   // The numbers state the lengths of the arrays, 2 rows and 3 parents, and must change with them.
   static const Nurvo::YendlVersions loop = {nullptr, 0, rows, 2, parents, 3};
   Nurvo::RegisterVersions("loop", &loop);
   // The search goes from a to b, meets a again and must still end. The name later.version.one
   // stands in the parent table, but that does not count until its own table is registered.
   EXPECT_FALSE(Nurvo::VersionExtends("loop.version.a", "later.version.one")) << "not registered yet";
   EXPECT_TRUE(Nurvo::VersionExtends("loop.version.a", "loop.version.b"));

   static const Nurvo::VersionInfo laterRows[] = {{"later.version.one", "later", "1", "", "", false, false}};
   // This version has no parents, so the table passes a null list with length 0.
   static const Nurvo::YendlVersions later = {nullptr, 0, laterRows, 1, nullptr, 0};
   Nurvo::RegisterVersions("later", &later);
   // The same question now gives true, by way of a, b and later.version.one. The earlier false
   // must not have been kept as a final answer.
   EXPECT_TRUE(Nurvo::VersionExtends("loop.version.a", "later.version.one"));
   EXPECT_FALSE(Nurvo::VersionExtends("later.version.one", "loop.version.a"));
}

} // namespace

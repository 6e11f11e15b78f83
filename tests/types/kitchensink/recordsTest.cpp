// The kitchen sink's registration and records: loaders and their order, the
// version table, type kinds and bases, property, method and parameter rows,
// method objects, property lookups and enumerations, as the registry sees
// them.

#include "kitchensink/ks.extra/types.h"
#include "kitchensink/ks/types.h"
#include "kitchensinkTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::DataObjectType;
using Nurvo::ManagedObjectType;
using Nurvo::Type;
using KitchenSink::DoType;
using KitchenSink::MoType;

// Makes a null pointer comparable as text, since building a std::string from null is undefined.
// Null becomes "<null>" and an empty string stays empty, so a check that uses Str on both sides
// still tells the two apart and prints which one it got.
std::string Str(const char* s)
{
   return s == nullptr ? "<null>" : s;
}

// Both modules register under the single name "ks", so GetLoaders returns a list, and position in
// that list is part of the contract. A loader without a version table answers null from
// GetVersions, which is how the two are told apart here.
TEST(RecordsTest, LoadersRegisterRootLast)
{
   Nurvo::InitializeStaticTypes();
   std::vector<const Nurvo::TypeInfoLoader*> loaders = Nurvo::TypeInfoLoader::GetLoaders("ks");
   // Fatal on purpose: loaders[0] and loaders[1] are indexed right after, and a shorter list would
   // be read out of range.
   ASSERT_EQ(loaders.size(), 2u);
   EXPECT_EQ(loaders[0]->GetVersions(), nullptr) << "the extra module's loader comes first";
   ASSERT_NE(loaders[1]->GetVersions(), nullptr) << "the root module's, with the table, last";
   const Nurvo::YendlVersions* v = loaders[1]->GetVersions();
   // Guards the reads of versionInfo[0] to versionInfo[2] below; numParents and numParentNs guard
   // their own arrays in the same way.
   ASSERT_EQ(v->numVersions, 3);
   EXPECT_STREQ(v->versionInfo[0].versionId, "") << "empty, not null";
   EXPECT_STREQ(v->versionInfo[1].serviceNamespace, "ks");
   EXPECT_STREQ(v->versionInfo[2].versionName, "ks.version.legacy");
   // The flag is independent of the name: the version called legacy is not marked as legacy.
   EXPECT_FALSE(v->versionInfo[2].isLegacy);
   ASSERT_EQ(v->numParents, 3);
   EXPECT_STREQ(v->parents[0].parentVersionName, "yendl.reflect.version.version1");
   EXPECT_STREQ(v->parents[2].versionName, "ks.version.legacy");
   ASSERT_EQ(v->numParentNs, 1);
   EXPECT_STREQ(v->parentNs[0], "yendl.reflect");
   // The extending version is the first argument and the one it builds on is the second; swapping
   // them asks a different question.
   EXPECT_TRUE(Nurvo::VersionExtends("ks.version.legacy", "ks.version.version1"));
}

// Checks the whole list of registered "ks." types against one table, then looks each type up by
// name, by wire name and through its record. The lookups must return the very same Type object, so
// they are compared by pointer and not by content.
TEST(RecordsTest, TypesRegisterInModuleOrderWithKindsAndBases)
{
   Nurvo::InitializeStaticTypes();
   struct Case {
      const char* name;
      const char* wire;
      Type::Kind kind;
      const Nurvo::TypeInfo* base;  // the record named as base
   };
   // The row order is the expected registration order, so a new type has to be inserted at its
   // place and not appended. A type may come before its base: ks.extra.Note is row 0 while its
   // base ks.Sink.Inner is row 3. That is why bases are given as addresses of records, and why the
   // loop below also checks that they resolve to types.
   const std::vector<Case> cases = {
      {"ks.extra.Note", "KsExtraNote", Type::DATA_OBJECT, &gKsSinkInnerTypeInfo},
      {"ks.extra.Watcher", "KsExtraWatcher", Type::MOREF, &gKsServiceTypeInfo},
      {"ks.Sink", "KsSink", Type::DATA_OBJECT, &Nurvo::gYendlDynamicDataTypeInfo},
      {"ks.Sink.Inner", "KsSinkInner", Type::DATA_OBJECT, &Nurvo::gYendlDynamicDataTypeInfo},
      {"ks.Empty", "KsEmpty", Type::DATA_OBJECT, &Nurvo::gYendlDynamicDataTypeInfo},
      {"ks.Derived", "KsDerived", Type::DATA_OBJECT, &gKsSinkTypeInfo},
      {"ks.Service.Info", "KsServiceInfo", Type::DATA_OBJECT, &Nurvo::gYendlDynamicDataTypeInfo},
      {"ks.KsFault", "KsFault", Type::FAULT, &Nurvo::gYendlMethodFaultTypeInfo},
      {"ks.KsSecurityFault", "KsSecurityFault", Type::FAULT, &Nurvo::gYendlFaultSecurityErrorTypeInfo},
      {"ks.KsDerivedFault", "KsDerivedFault", Type::FAULT, &gKsKsFaultTypeInfo},
      {"ks.Sink.Color", "KsSinkColor", Type::ENUM, nullptr},
      {"ks.Level", "KsLevel", Type::ENUM, nullptr},
      {"ks.Base", "KsBase", Type::MOREF, &Nurvo::gYendlManagedObjectTypeInfo},
      {"ks.Service", "KsService", Type::MOREF, &gKsBaseTypeInfo},
      {"ks.Agent", "KsAgent", Type::MOREF, &gKsServiceTypeInfo},
      {"ks.Legacy", "KsLegacy", Type::MOREF, &Nurvo::gYendlManagedObjectTypeInfo},
   };
   // Other libraries share the registry, so the names are filtered by the prefix "ks." with its
   // dot, three characters, before positions are compared.
   std::vector<std::string> registered;
   for (Type* t : Nurvo::GetRegisteredTypes()) {
      if (std::strncmp(t->GetName(), "ks.", 3) == 0) {
         registered.push_back(t->GetName());
      }
   }
   // Must stop the test on a mismatch, because registered[i] below is indexed by the position in
   // cases.
   ASSERT_EQ(registered.size(), cases.size());
   for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(registered[i], c.name) << "registration order";
      Type* t = Nurvo::FindType(c.name);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->GetKind(), c.kind);
      EXPECT_STREQ(t->GetWsdlName(), c.wire);
      // A wire name is looked up together with a namespace, here "ks1", which is not the same text
      // as the "ks" used for the loaders.
      EXPECT_EQ(Nurvo::FindTypeByWsdlName("ks1", c.wire), t);
      EXPECT_STREQ(t->GetTypeInfo()->name, c.name);
      // Fault types are data object types as well, so the FAULT rows pass through this branch. The
      // two ENUM rows match neither cast, and their null base is therefore not compared with
      // anything.
      if (auto* d = dynamic_cast<DataObjectType*>(t)) {
         EXPECT_EQ(d->GetDataTypeInfo()->base, c.base);
         ASSERT_NE(d->GetBase(), nullptr);
         EXPECT_EQ(d->GetBase()->GetTypeInfo(), c.base) << "the base resolves";
      }
      if (auto* m = dynamic_cast<ManagedObjectType*>(t)) {
         EXPECT_EQ(m->GetManagedTypeInfo()->base, c.base);
         ASSERT_NE(m->GetBase(), nullptr);
         // Compares record addresses: the resolved base type must carry the same record that the
         // derived type's record points to.
         EXPECT_EQ(m->GetBase()->GetTypeInfo(), c.base);
      }
   }
   // The lookups of the classes read the types the lists made.
   EXPECT_EQ(Nurvo::GetDoType<Ks::Sink>(), Nurvo::FindType("ks.Sink"));
   EXPECT_EQ(Nurvo::GetEnumType<Ks::Level>(), Nurvo::FindType("ks.Level"));
   EXPECT_EQ(Nurvo::GetMoType<Ks::Extra::Watcher>(), Nurvo::FindType("ks.extra.Watcher"));
   EXPECT_EQ(Nurvo::GetDoType<Ks::Service::Info>(), Nurvo::FindType("ks.Service.Info"))
      << "a data type nested in a managed type's interface class";
}

// Looks each listed property up among its type's own properties and compares the row field by
// field. Flags 0 to 7 cover each combination of the three lowest bits; 512 is a separate bit, and
// password combines it with another, 514 = 512 + 2.
TEST(RecordsTest, PropertyRowsCarryEveryFlagCombination)
{
   Nurvo::InitializeStaticTypes();
   struct Case {
      const char* type;
      const char* name;
      int32_t flags;
      const char* version;
      const char* privId;
      const char* msgId;
      // Null means that the type is not compared, as in the row for kav; it does not mean that the
      // property has no type.
      const char* elementType;
   };
   // Versions belong to the property and not to its type: size is at version2 while its neighbours
   // in ks.Sink are at version1, and retired sits in the legacy version. The rows are a selection,
   // so the order here carries no meaning.
   const std::vector<Case> cases = {
      {"ks.Sink", "name", 0, "ks.version.version1", nullptr, nullptr, "string"},
      {"ks.Sink", "tags", 1, "ks.version.version1", nullptr, nullptr, "string"},
      {"ks.Sink", "note", 2, "ks.version.version1", nullptr, nullptr, "string"},
      {"ks.Sink", "children", 3, "ks.version.version1", nullptr, nullptr, "ks.Sink.Inner"},
      {"ks.Sink", "count", 4, "ks.version.version1", nullptr, nullptr, "int"},
      {"ks.Sink", "shorts", 5, "ks.version.version1", nullptr, nullptr, "short"},
      {"ks.Sink", "limit", 6, "ks.version.version1", nullptr, nullptr, "int"},
      {"ks.Sink", "counts", 7, "ks.version.version1", nullptr, nullptr, "int"},
      {"ks.Sink", "token", 512, "ks.version.version1", nullptr, nullptr, "string"},
      {"ks.Sink", "password", 514, "ks.version.version1", "Ks.Secret", "ks.password", "string"},
      {"ks.Sink", "size", 0, "ks.version.version2", nullptr, nullptr, "long"},
      {"ks.Sink", "owner", 4, "ks.version.version1", nullptr, nullptr, "ks.Base"},
      {"ks.Sink", "colors", 3, "ks.version.version1", nullptr, nullptr, "ks.Sink.Color"},
      {"ks.Sink", "kav", 2, "ks.version.version1", nullptr, nullptr, nullptr},
      {"ks.Derived", "extraNote", 2, "ks.version.version2", nullptr, nullptr, "string"},
      {"ks.Service", "enabled", 4, "ks.version.version1", "Ks.Read", nullptr, "boolean"},
      {"ks.Service", "retired", 0, "ks.version.legacy", nullptr, nullptr, "string"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.name);
      const Nurvo::PropertyInfo* found = nullptr;
      Type* t = Nurvo::FindType(c.type);
      // Data object types and managed object types each offer GetOwnProperties through their own
      // class, so the kind has to be found by a cast first. A name that is of neither kind, or is
      // not registered, leaves found null.
      if (auto* d = dynamic_cast<DataObjectType*>(t)) {
         for (const auto& p : d->GetOwnProperties()) {
            // The conditional keeps an earlier match when later rows differ; a plain assignment
            // would reset found to null on the next row. The address is used after the loop, so
            // the list has to outlive it.
            found = std::strcmp(p.GetName(), c.name) == 0 ? &p : found;
         }
      } else if (auto* m = dynamic_cast<ManagedObjectType*>(t)) {
         for (const auto& p : m->GetOwnProperties()) {
            found = std::strcmp(p.GetName(), c.name) == 0 ? &p : found;
         }
      }
      // Reached with null for a misspelt type or property; the trace set above names the row that
      // failed.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->GetFlags(), c.flags);
      EXPECT_STREQ(found->GetVersionName(), c.version);
      EXPECT_EQ(Str(found->GetPrivId()), Str(c.privId));
      EXPECT_EQ(Str(found->GetMsgIdFormat()), Str(c.msgId));
      if (c.elementType != nullptr) {
         // An unresolved type reference shows up as null here, and the next line would dereference
         // it.
         ASSERT_NE(found->GetType(), nullptr);
         EXPECT_STREQ(found->GetType()->GetName(), c.elementType);
      }
   }
   // Own properties only, in table order; a type without any has the end row alone.
   EXPECT_EQ(DoType("ks.Sink")->GetOwnProperties().size(), 39u);
   EXPECT_EQ(DoType("ks.Derived")->GetOwnProperties().size(), 3u);
   // GetProperties includes the inherited ones: 39 from ks.Sink plus the 3 of ks.Derived make 42,
   // so the bases above ks.Sink add none.
   EXPECT_EQ(DoType("ks.Derived")->GetProperties().size(), 42u);
   // Even a type without properties must point to an array, since element 0 is read with no null
   // check. Code that walks these rows can stop at the null name.
   const Nurvo::PropertyTypeInfo* empty = DoType("ks.Empty")->GetDataTypeInfo()->properties;
   EXPECT_EQ(empty[0].name, nullptr);
   EXPECT_EQ(empty[0].flags, -1);
   EXPECT_FALSE(DoType("ks.Sink")->GetDataTypeInfo()->hasDynamicProperties);
}

// Checks a selection of the methods of ks.Service against a table, then takes configure apart for
// its parameters and faults. The result has a version of its own, separate from the version of the
// method.
TEST(RecordsTest, MethodRowsResultsParametersAndFaults)
{
   ManagedObjectType* service = MoType("ks.Service");
   struct Case {
      const char* method;
      const char* wire;
      int32_t flags;
      const char* result;  // the result type's name, or none for void
      int32_t resultFlags;
      const char* resultVersion;
      const char* version;
      const char* privId;
      size_t params;
   };
   // Results of void, int or any carry yendl.version.version0 whatever the method's version is, as
   // reset shows with its legacy version. Results typed by this library carry ks.version.version1.
   // The two rows with method flags 1, deploy and launch, are also the two whose wire names end in
   // _Task.
   const std::vector<Case> cases = {
      {"configure", "ConfigureKs", 0, "ks.Sink", 0, "ks.version.version1", "ks.version.version1", "Ks.Write", 12},
      {"deploy", "DeployKs_Task", 1, "int", 0, "yendl.version.version0", "ks.version.version1", nullptr, 1},
      {"launch", "LaunchKs_Task", 1, nullptr, 0, "yendl.version.version0", "ks.version.version2", nullptr, 0},
      {"list", "ListKs", 0, "ks.Sink", 1, "ks.version.version1", "ks.version.version1", nullptr, 0},
      {"find", "FindKs", 0, "ks.Sink", 2, "ks.version.version1", "ks.version.version1", nullptr, 2},
      {"refs", "RefsKs", 0, "ks.Base", 0, "ks.version.version1", "ks.version.version1", nullptr, 2},
      {"anything", "AnythingKs", 0, "any", 0, "yendl.version.version0", "ks.version.version1", nullptr, 1},
      {"count", "CountKs", 256, "int", 0, "yendl.version.version0", "ks.version.version1", nullptr, 0},
      {"reset", "ResetKs", 0, nullptr, 0, "yendl.version.version0", "ks.version.legacy", nullptr, 0},
      {"legacyCount", "LegacyCountKs", 0, "int", 0, "yendl.version.version0", "ks.version.legacy", nullptr, 3},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.method);
      Nurvo::ManagedMethod* m = service->FindMethod(c.method);
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->GetWsdlName(), c.wire);
      EXPECT_EQ(m->Flags(), c.flags);
      // Checks both directions: a method listed without a result must be void, and one listed with
      // a result must not be.
      EXPECT_EQ(m->GetResult().IsVoid(), c.result == nullptr);
      if (c.result != nullptr) {
         // The type is dereferenced, so it is asked for only when the row names a result.
         EXPECT_STREQ(m->GetResult().GetType()->GetName(), c.result);
      }
      EXPECT_EQ(m->GetResult().GetFlags(), c.resultFlags);
      EXPECT_STREQ(m->GetResult().GetVersionName(), c.resultVersion);
      // The result has this name even for methods that return nothing, such as launch and reset.
      EXPECT_STREQ(m->GetResult().GetName(), "result");
      EXPECT_STREQ(m->GetVersionName(), c.version);
      EXPECT_EQ(Str(m->GetPrivId()), Str(c.privId));
      EXPECT_EQ(m->GetParams().size(), c.params);
      EXPECT_EQ(m->GetRecord()->subclassPrivs, nullptr);
   }
   Nurvo::ManagedMethod* configure = service->FindMethod("configure");
   const auto& params = configure->GetParams();
   // Indexes count from zero, so 6 is the seventh of the 12 parameters that the table expects for
   // configure.
   EXPECT_STREQ(params[6].GetName(), "tags");
   EXPECT_EQ(params[6].GetFlags(), 3);
   // A parameter may be added to an existing method in a later version: configure is at version1
   // while this parameter is at version2.
   EXPECT_STREQ(params[6].GetVersionName(), "ks.version.version2") << "newer than its method";
   EXPECT_STREQ(params[2].GetVersionName(), "ks.version.version1") << "the method's version";
   std::vector<std::string> faults;
   for (Type* f : configure->GetFaults()) {
      faults.push_back(f->GetName());
   }
   // Fatal because three elements are indexed below. The list is not a set: ks.KsFault is expected
   // at positions 0 and 2.
   ASSERT_EQ(faults.size(), 3u) << "in order, duplicates kept";
   EXPECT_EQ(faults[0], "ks.KsFault");
   // This fault comes from the base library and is identified by its record: the name collected
   // above goes back through FindType to reach it.
   EXPECT_EQ(Nurvo::FindType(faults[1])->GetTypeInfo(), &Nurvo::gYendlFaultInvalidArgumentTypeInfo);
   EXPECT_EQ(faults[2], "ks.KsFault");
   EXPECT_TRUE(service->FindMethod("describe")->GetFaults().empty());
   // The constant's identifier is upper case throughout, but its value keeps the spelling of the
   // method: METHOD_LEGACYCOUNT holds "ks.Service.legacyCount".
   EXPECT_STREQ(Ks::Service::METHOD_CONFIGURE, "ks.Service.configure");
   EXPECT_STREQ(Ks::Service::METHOD_LEGACYCOUNT, "ks.Service.legacyCount");
}

// Each managed type has one array of method objects, with its methods first and a getter for each
// of its own properties after them. A slot's position, the object's GetIndex and the argument of
// GetMethodObject must agree, so adding a method moves the numbers of the getters behind it.
TEST(RecordsTest, MethodObjectsNumberMethodsThenGetters)
{
   struct Case {
      const char* type;
      size_t slots;
      Nurvo::ManagedMethod* const* array;
   };
   // The slot counts are computed here because the array bounds are lost once the arrays are
   // stored as pointers in Case.
   const std::vector<Case> cases = {
      {"ks.Base", sizeof(gKsBaseMethodObjects) / sizeof(void*), gKsBaseMethodObjects},
      {"ks.Service", sizeof(gKsServiceMethodObjects) / sizeof(void*), gKsServiceMethodObjects},
      {"ks.Agent", sizeof(gKsAgentMethodObjects) / sizeof(void*), gKsAgentMethodObjects},
      {"ks.Legacy", sizeof(gKsLegacyMethodObjects) / sizeof(void*), gKsLegacyMethodObjects},
      {"ks.extra.Watcher", sizeof(gKsExtraWatcherMethodObjects) / sizeof(void*), gKsExtraWatcherMethodObjects},
   };
   // In the order of cases. For ks.Service, 14 methods, 3 properties and one more slot make 18;
   // ks.Agent has neither methods nor properties of its own, which leaves 1.
   const std::vector<size_t> expected = {4, 18, 1, 3, 2};
   for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.type);
      ManagedObjectType* t = MoType(c.type);
      EXPECT_EQ(c.slots, expected[i]) << "own methods, own properties and one more";
      EXPECT_EQ(t->GetManagedTypeInfo()->methodObjects, c.array);
      // Stops before the last slot, which is not examined. With a single slot, as for ks.Agent,
      // the body does not run; adding on the left also avoids an unsigned wrap if the count were
      // 0.
      for (size_t slot = 0; slot + 1 < c.slots; ++slot) {
         ASSERT_NE(c.array[slot], nullptr) << slot;
         EXPECT_EQ(c.array[slot], t->GetMethodObject(static_cast<int>(slot)));
         EXPECT_EQ(c.array[slot]->GetIndex(), static_cast<int>(slot));
      }
   }
   ManagedObjectType* service = MoType("ks.Service");
   EXPECT_STREQ(gKsServiceMethodObjects[14]->GetName(), "enabled") << "getters follow the 14 methods";
   // Slot 16 is the getter of the third and last own property, 14 + 2; slot 17 is the additional
   // one at the end.
   EXPECT_TRUE(gKsServiceMethodObjects[16]->IsPropertyGetter());
   EXPECT_EQ(service->GetMethodObject(0)->GetDeclaringType(), service);
}

// An index counts from the root of the inheritance chain. ks.Base has label and owner at 0 and 1,
// so the first own property of ks.Service, enabled, gets 2 + 0 = 2. A name that is not found gives
// -1.
TEST(RecordsTest, PropertyLookupCountsInheritedPropertiesFirst)
{
   struct Case {
      const char* type;
      const char* name;
      int expected;
   };
   // The rows with -1 probe near misses: a property that only the derived type has, a different
   // case, one letter too few, one too many, and the empty name.
   const std::vector<Case> cases = {
      {"ks.Base", "label", 0},      {"ks.Base", "owner", 1},        {"ks.Base", "enabled", -1},
      {"ks.Service", "label", 0},   {"ks.Service", "owner", 1},     {"ks.Service", "enabled", 2},
      {"ks.Service", "items", 3},   {"ks.Service", "retired", 4},   {"ks.Service", "Label", -1},
      {"ks.Service", "labe", -1},   {"ks.Service", "labels", -1},   {"ks.Service", "", -1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + c.name);
      // The lookup is a plain function pointer in the type's record and takes the length
      // separately, so the name does not have to end where the buffer does.
      Nurvo::IndexLookupMethod lookup = MoType(c.type)->GetManagedTypeInfo()->lookupPropertyIndex;
      ASSERT_NE(lookup, nullptr);
      EXPECT_EQ(lookup(c.name, static_cast<int>(std::strlen(c.name))), c.expected);
   }
   // Only a prefix's length of a longer buffer counts.
   EXPECT_EQ(MoType("ks.Service")->GetManagedTypeInfo()->lookupPropertyIndex("itemsXYZ", 5), 3);
   for (const char* name : {"ks.Agent", "ks.Legacy", "ks.extra.Watcher"}) {
      // Null also holds for ks.Agent, although it inherits five properties from ks.Service. Code
      // that reads this field has to test it before calling, and cannot conclude from null that
      // the type has no properties at all.
      EXPECT_EQ(MoType(name)->GetManagedTypeInfo()->lookupPropertyIndex, nullptr)
         << name << ": no lookup without own properties";
   }
}

// Over every type of the library: references resolve, factories make objects
// whose copies equal them, and method objects fill their arrays.
TEST(RecordsTest, EveryRegisteredTypeHoldsTogether)
{
   Nurvo::InitializeStaticTypes();
   // Counted so that a prefix filter that matches nothing cannot let the test pass without
   // checking a type.
   int types = 0;
   for (Type* t : Nurvo::GetRegisteredTypes()) {
      if (std::strncmp(t->GetName(), "ks.", 3) != 0) {
         continue;
      }
      ++types;
      SCOPED_TRACE(t->GetName());
      if (auto* d = dynamic_cast<DataObjectType*>(t)) {
         EXPECT_NE(d->GetBase(), nullptr);
         // Unlike GetOwnProperties, this list holds pointers and includes inherited properties, so
         // references made by base types are checked again for each derived type.
         for (const Nurvo::PropertyInfo* p : d->GetProperties()) {
            EXPECT_NE(p->GetType(), nullptr) << p->GetName();
         }
         Ref<Nurvo::DataObject> obj = d->CreateInstance();
         Ref<Nurvo::DataObject> copy(static_cast<Nurvo::DataObject*>(obj->_Clone()));
         // With false the comparison is exact; true would select the loose, one-sided matching.
         EXPECT_TRUE(copy->_IsEqual(obj.GetPtr(), false));
         Nurvo::PropertyDiffSet diff;
         // The comparison must agree with _IsEqual: a clone yields no entries, whatever prefix is
         // passed for the paths.
         obj->_DiffProperties(copy.GetPtr(), "x", diff);
         EXPECT_TRUE(diff.IsEmpty());
         // The size function is applied to the byte counts and here returns them unchanged, so the
         // total is in plain bytes. Even an object without properties must count as more than 0.
         EXPECT_GT(obj->_GetSize([](size_t n) { return n; }), 0u);
      } else if (auto* m = dynamic_cast<ManagedObjectType*>(t)) {
         EXPECT_NE(m->GetBase(), nullptr);
         const Nurvo::ManagedTypeInfo* record = m->GetManagedTypeInfo();
         // Leaves out the additional last slot of the array: for ks.Service this is 14 + 3 = 17 of
         // 18 slots.
         int members = static_cast<int>(m->GetOwnMethods().size() + m->GetOwnProperties().size());
         for (int slot = 0; slot < members; ++slot) {
            EXPECT_NE(record->methodObjects[slot], nullptr) << slot;
         }
         for (Nurvo::ManagedMethod* method : m->GetOwnMethods()) {
            for (const Nurvo::ParamInfo& p : method->GetParams()) {
               EXPECT_NE(p.GetType(), nullptr) << method->GetName() << " " << p.GetName();
            }
            // A void result is exempt from having a type; any other result must have resolved to
            // one.
            EXPECT_TRUE(method->GetResult().IsVoid() || method->GetResult().GetType() != nullptr);
            for (Type* f : method->GetFaults()) {
               EXPECT_NE(f, nullptr);
            }
         }
      }
   }
   // Equals the number of rows in the registration table above, so a new type changes both places.
   // Enumerations are counted although neither branch checks them.
   EXPECT_EQ(types, 16);
}

TEST(RecordsTest, EnumerationsAndTheirConstants)
{
   Nurvo::InitializeStaticTypes();
   // static_cast keeps a null pointer null, so the next line still catches a missing type. It does
   // not check the kind, so the name must belong to an enumeration.
   auto* color = static_cast<Nurvo::EnumType*>(Nurvo::FindType("ks.Sink.Color"));
   ASSERT_NE(color, nullptr);
   const char* const* values = color->GetEnumTypeInfo()->values;
   EXPECT_STREQ(values[0], "red");
   EXPECT_STREQ(values[2], "blue");
   // The value list has no count and ends with a null pointer, here after three values.
   EXPECT_EQ(values[3], nullptr);
   EXPECT_STREQ(Ks::Sink::COLOR_BLUE, "blue");
   EXPECT_STREQ(Ks::LEVEL_HIGH_LEVEL, "HIGH_LEVEL");
   // The integer of a value is its position in the list, counted from 0.
   EXPECT_EQ(static_cast<int>(Ks::Sink::green), 1);
   EXPECT_EQ(static_cast<int>(Ks::HIGH_LEVEL), 1);
   // 7 lies outside the positions 0 to 2 and still survives the way to an enum object and back, so
   // a caller that needs a listed value has to check the range itself.
   Ref<Nurvo::Any> seven(color->GetFuncs().intToEnum(7));
   EXPECT_EQ(color->GetFuncs().enumToInt(seven.GetPtr()), 7) << "not compared with the value list";
   auto none = MakeRef<Nurvo::Array<std::string>>();
   Ref<Nurvo::Any> empty(color->GetFuncs().stringArrayToEnumArray(none.GetPtr(), *color));
   // An empty input array must give an empty array object and not null, because the result is
   // dereferenced without a check.
   EXPECT_TRUE(static_cast<Nurvo::ArrayBase*>(empty.GetPtr())->IsEmpty());
   Ref<Nurvo::Any> made(color->GetFuncs().createArrayInstance());
   // The array comes back as a plain Any; the cast proves that its elements are of the C++ enum
   // type and not strings or integers.
   EXPECT_NE(dynamic_cast<Nurvo::Array<Ks::Sink::Color>*>(made.GetPtr()), nullptr);
}

} // namespace

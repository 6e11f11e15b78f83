// The profiler module of libzyn-types: its nine types, the counter-type
// enumeration, the privileged members, the registry's dispatch and the
// query stub's result narrowing.

#include "zynTestSupport.h"

#include "zyn/zyn.profiler/types.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Type;

// The version expected of the module's types and members. Results may differ, as the check of
// enumeratePath shows.
constexpr const char* kV1 = "zyn.version.version1";

TEST(ZynProfilerTest, NineTypesAllOfVersionOne)
{
   // Names in the order the module lists its types. Positions are used further down: 3 is
   // Query.RegexInfo and 5 is CounterType.
   const char* const expected[] = {
      "zyn.profiler.Metadata",    "zyn.profiler.Query.Info",   "zyn.profiler.Query.NamesInfo",
      "zyn.profiler.Query.RegexInfo", "zyn.profiler.QueryResult", "zyn.profiler.CounterType",
      "zyn.profiler.Profiler",    "zyn.profiler.Query",        "zyn.profiler.Registry",
   };
   std::vector<Type*> types = ZynTest::ModuleTypes("zyn.profiler");
   // Asserted because the loop indexes the expected names with the same counter; a longer list of
   // types would run past the end of the array.
   ASSERT_EQ(types.size(), std::size(expected));
   for (size_t i = 0; i < types.size(); ++i) {
      EXPECT_STREQ(types[i]->GetName(), expected[i]);
      EXPECT_STREQ(types[i]->GetVersionName(), kV1) << expected[i];
   }
   EXPECT_STREQ(types[5]->GetWsdlName(), "ZynProfilerCounterType");
   EXPECT_EQ(types[5]->GetKind(), Type::ENUM);
   EXPECT_STREQ(types[3]->GetWsdlName(), "ZynProfilerQueryRegexInfo");
   EXPECT_STREQ(Nurvo::GetDoType<Zyn::Profiler::Query::NamesInfo>()->GetBase()->GetName(), "zyn.profiler.Query.Info");
   // Query.Info declares no properties itself. It serves as the common base of NamesInfo and
   // RegexInfo, which is what lets one getter return either of them.
   EXPECT_TRUE(Nurvo::GetDoType<Zyn::Profiler::Query::Info>()->GetOwnProperties().empty());

   // Property indices of the data objects, and their flags.
   struct Prop {
      const char* type;
      const char* name;
      // The index counts a type's own properties only, so NamesInfo and RegexInfo each begin at 0
      // although they share a base.
      int index;
      int flags;
   };
   // The metadata and the query descriptions are read-only, while QueryResult is not. The flags
   // are compared for equality, so an extra flag fails as surely as a missing one.
   const Prop props[] = {
      {"zyn.profiler.Metadata", "name", 0, Nurvo::F_READ_ONLY},
      {"zyn.profiler.Metadata", "type", 1, Nurvo::F_READ_ONLY},
      {"zyn.profiler.Metadata", "minValue", 2, Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY},
      {"zyn.profiler.Metadata", "maxValue", 3, Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY},
      {"zyn.profiler.Query.NamesInfo", "names", 0, Nurvo::F_ARRAY | Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY},
      {"zyn.profiler.Query.RegexInfo", "regex", 0, Nurvo::F_READ_ONLY},
      {"zyn.profiler.Query.RegexInfo", "caseSensitive", 1, Nurvo::F_READ_ONLY},
      {"zyn.profiler.QueryResult", "metadata", 0, 0},
      {"zyn.profiler.QueryResult", "value", 1, Nurvo::F_OPTIONAL},
   };
   for (const Prop& p : props) {
      Nurvo::DataObjectType* type = Nurvo::FindDataObjectType(p.type);
      ASSERT_NE(type, nullptr) << p.type;
      const Nurvo::PropertyInfo& info = type->GetOwnProperties()[p.index];
      EXPECT_STREQ(info.GetName(), p.name) << p.type;
      EXPECT_EQ(info.GetFlags(), p.flags) << p.type << "." << p.name;
      EXPECT_EQ(info.GetPrivId(), nullptr) << p.type << "." << p.name;
   }
}

TEST(ZynProfilerTest, MembersArePrivilegedAndNumberedMethodsFirst)
{
   // One managed type with the members expected at its slots. The position of a name in the vector
   // is its slot: methods come first and properties follow, so perfCounterRegistry, info and query
   // stand last.
   struct Managed {
      Nurvo::ManagedObjectType* type;
      std::vector<std::string> members;
      // The size of the generated array of method objects, taken with std::size, which works only
      // on the array itself and not on a pointer to it.
      size_t methodObjects;
   };
   // The static types are initialized before the table below asks for them, since it stores the
   // type pointers at once.
   Nurvo::InitializeStaticTypes();
   const Managed managed[] = {
      {Nurvo::GetMoType<Zyn::Profiler::Profiler>(),
       {"enableCollection", "disableCollection", "getObjectScores", "getRefTrackerScores", "getZynaObjectScores",
        "getHeapInformation", "perfCounterRegistry"},
       std::size(gZynProfilerProfilerMethodObjects)},
      {Nurvo::GetMoType<Zyn::Profiler::Query>(), {"execute", "destroy", "info"},
       std::size(gZynProfilerQueryMethodObjects)},
      {Nurvo::GetMoType<Zyn::Profiler::Registry>(),
       {"enumeratePath", "createNamesQuery", "createRegexQuery", "clearAll", "query"},
       std::size(gZynProfilerRegistryMethodObjects)},
   };
   for (const Managed& m : managed) {
      ASSERT_NE(m.type, nullptr);
      SCOPED_TRACE(m.type->GetName());
      // The array has one entry beyond the members: 7 members give 8 for the profiler, 3 give 4
      // for the query and 5 give 6 for the registry.
      EXPECT_EQ(m.methodObjects, m.members.size() + 1);
      // A mismatch has to stop the test here, because the loop uses the slot to index the expected
      // names.
      ASSERT_EQ(m.type->GetMemberCount(), static_cast<int>(m.members.size()));
      for (int slot = 0; slot < m.type->GetMemberCount(); ++slot) {
         // Properties have a method object at their slot too, so the privilege, version and fault
         // checks below cover them along with the methods.
         Nurvo::ManagedMethod* method = m.type->GetMethodObject(slot);
         EXPECT_EQ(method->GetName(), m.members[slot]);
         EXPECT_STREQ(method->GetPrivId(), "Global.KPServer") << method->GetName();
         EXPECT_STREQ(method->GetVersionName(), kV1) << method->GetName();
         EXPECT_EQ(method->Flags(), 0) << method->GetName();
         EXPECT_TRUE(method->GetFaults().empty()) << method->GetName();
      }
   }
   // Results of module types carry version1, the others version0.
   Nurvo::ManagedMethod* execute = Nurvo::GetMoType<Zyn::Profiler::Query>()->FindMethod("execute");
   // The wire name need not match the member name: execute only gains a capital, while destroy,
   // checked below, becomes DestroyQuery.
   EXPECT_STREQ(execute->GetWsdlName(), "Execute");
   EXPECT_STREQ(execute->GetResult().GetVersionName(), kV1);
   EXPECT_EQ(execute->GetResult().GetFlags(), Nurvo::F_ARRAY | Nurvo::F_OPTIONAL);
   Nurvo::ManagedObjectType* registry = Nurvo::GetMoType<Zyn::Profiler::Registry>();
   EXPECT_STREQ(registry->FindMethod("createRegexQuery")->GetResult().GetVersionName(), kV1);
   EXPECT_STREQ(registry->FindMethod("enumeratePath")->GetResult().GetVersionName(), "yendl.version.version0");
   EXPECT_STREQ(Nurvo::GetMoType<Zyn::Profiler::Query>()->FindMethod("destroy")->GetWsdlName(), "DestroyQuery");
}

// Checks the mapping between number and text in both directions, and that the constants and the
// C++ enumerator agree with it. The numbers follow the order of the values: counter64 is 0 and
// gauge64 is 1.
TEST(ZynProfilerTest, CounterTypeConversionsAndConstants)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::EnumType* type = Nurvo::GetEnumType<Zyn::Profiler::CounterType>();
   ASSERT_NE(type, nullptr);
   ASSERT_EQ(type->GetValueCount(), 2);
   EXPECT_STREQ(type->IntToString(0), "counter64");
   EXPECT_STREQ(type->IntToString(1), "gauge64");
   EXPECT_EQ(type->StringToInt("gauge64"), 1);
   EXPECT_EQ(type->StringToInt("counter64"), 0);
   EXPECT_STREQ(Zyn::Profiler::COUNTERTYPE_COUNTER64, "counter64");
   EXPECT_STREQ(Zyn::Profiler::COUNTERTYPE_GAUGE64, "gauge64");
   EXPECT_EQ(static_cast<int>(Zyn::Profiler::CounterType::gauge64), 1);
}

TEST(ZynProfilerTest, NewObjectsStartUnset)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* metadataType = Nurvo::GetDoType<Zyn::Profiler::Metadata>();
   Ref<Nurvo::DataObject> metadata = metadataType->CreateInstance();
   // A string property that was never assigned reads as empty text, so the getter can be called on
   // a new object.
   EXPECT_EQ(static_cast<Zyn::Profiler::Metadata*>(metadata.GetPtr())->GetName(), "");
   EXPECT_FALSE(metadataType->IsPropertySet(metadata.GetPtr(), "minValue"));
   EXPECT_FALSE(metadataType->IsPropertySet(metadata.GetPtr(), "maxValue"));
   Nurvo::DataObjectType* resultType = Nurvo::GetDoType<Zyn::Profiler::QueryResult>();
   Ref<Nurvo::DataObject> result = resultType->CreateInstance();
   // The metadata property is not flagged optional, yet it starts unset. Creating an instance does
   // not enforce required properties.
   EXPECT_FALSE(resultType->IsPropertySet(result.GetPtr(), "metadata"));
   EXPECT_FALSE(resultType->IsPropertySet(result.GetPtr(), "value"));
}

// A served counter registry.
class ServedRegistry : public Zyn::Profiler::Registry, public Brakvel::ObjectImpl {
public:
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   void EnumeratePath(const Nurvo::String&, Ref<Nurvo::Array<std::string>>&) override {}
   // The one creating method that does something here. It counts the call, keeps the names and
   // answers with the reference prepared by the test.
   void CreateNamesQuery(Nurvo::Array<std::string>* names, Ref<Nurvo::MoRef>& result) override
   {
      ++calls;
      // Replaces the value of the previous call, so a call without names leaves null here. The
      // counted reference keeps the array alive after the call.
      received = Ref<Nurvo::Array<std::string>>(names);
      result = query;
   }
   void CreateRegexQuery(const Nurvo::String&, bool, Ref<Nurvo::MoRef>&) override {}
   void ClearAll() override {}
   // The getter behind the query property; the dispatch reaches it like a method, at slot 4.
   void GetQuery(Ref<Nurvo::DataArray<Nurvo::MoRef>>& result) override { result = queries; }

   Ref<Nurvo::MoRef> ref;
   // To be filled before the dispatch, as CreateNamesQuery hands it out unchanged.
   Ref<Nurvo::MoRef> query;
   Ref<Nurvo::DataArray<Nurvo::MoRef>> queries;
   Ref<Nurvo::Array<std::string>> received;
   int calls = 0;
};

TEST(ZynProfilerTest, RegistryDispatchCreatesNamesQueriesAndListsQueries)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::ManagedObjectType* queryType = Nurvo::GetMoType<Zyn::Profiler::Query>();
   auto served = MakeRef<ServedRegistry>();
   served->query = Nurvo::MakeMoRef(queryType, "query-1");
   served->queries = MakeRef<Nurvo::DataArray<Nurvo::MoRef>>();
   served->queries->Append(served->query);
   // Takes the dispatch function straight from the type's record, so no stub or adapter takes part
   // and the slot numbers below are passed as they are.
   Nurvo::DispatchMethod dispatch = Nurvo::GetMoType<Zyn::Profiler::Registry>()->GetManagedTypeInfo()->dispatch;

   // The array is created with one element, which SetAt then fills; nothing is appended.
   auto names = MakeRef<Nurvo::Array<std::string>>(1);
   names->SetAt(0, "cpu.usage");
   Brakvel::RefVector args(1);
   args[0] = names;
   Ref<Nurvo::Any> result;
   // Slot 1 is createNamesQuery, after enumeratePath at 0.
   dispatch(served.GetPtr(), 1, args, result);
   // The reference is converted to its Any base before comparing, so that both sides are pointers
   // of the same type to the same object.
   EXPECT_EQ(result.GetPtr(), static_cast<Nurvo::Any*>(served->query.GetPtr()));
   EXPECT_EQ(served->received, names);

   // The names are optional: none passes none.
   args[0] = nullptr;
   dispatch(served.GetPtr(), 1, args, result);
   // The first call had stored the names, so null here proves that the second call reached the
   // object with an empty argument and was not refused.
   EXPECT_EQ(served->received, nullptr);
   EXPECT_EQ(served->calls, 2);

   Brakvel::RefVector none;
   // The registry's four methods take slots 0 to 3, which puts its only property, query, at 4.
   // Reading it takes no arguments, hence the empty vector.
   dispatch(served.GetPtr(), 4, none, result);
   EXPECT_EQ(result.GetPtr(), static_cast<Nurvo::Any*>(served->queries.GetPtr()));
}

// A served query whose description is set by the test.
class ServedQuery : public Zyn::Profiler::Query, public Brakvel::ObjectImpl {
public:
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   void Execute(Ref<Nurvo::DataArray<Zyn::Profiler::QueryResult>>&) override {}
   void Destroy() override {}
   // Hands out the description that the test last stored, through a reference to the base type.
   // The stub therefore has to cope with whichever derived type it finds.
   void GetInfo(Ref<Zyn::Profiler::Query::Info>& result) override { result = info; }

   Ref<Nurvo::MoRef> ref;
   Ref<Zyn::Profiler::Query::Info> info;
};

// A served object that answers the query's info getter with any object.
TEST(ZynProfilerTest, QueryStubNarrowsInfoToTheDescriptions)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::ManagedObjectType* type = Nurvo::GetMoType<Zyn::Profiler::Query>();
   Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, "query-7");
   auto adapter = MakeRef<Nurvo::LoopbackAdapter>();
   auto served = MakeRef<ServedQuery>();
   // Gives the served object the same reference under which it is registered on the next line and
   // for which the stub is created.
   served->ref = ref;
   adapter->Register(ref.GetPtr(), served.GetPtr());
   Ref<Nurvo::Stub> stub = type->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* query = dynamic_cast<Zyn::Profiler::QueryStub*>(stub.GetPtr());
   ASSERT_NE(query, nullptr);

   // Both elements are held as the base Info but created as derived types, so the stub is tried
   // with each kind of description.
   const Ref<Zyn::Profiler::Query::Info> descriptions[] = {
      MakeRef<Zyn::Profiler::Query::NamesInfo>(),
      MakeRef<Zyn::Profiler::Query::RegexInfo>(),
   };
   for (const Ref<Zyn::Profiler::Query::Info>& d : descriptions) {
      served->info = d;
      // A fresh reference for each round, so a result left over from the previous description
      // cannot pass for the new one.
      Ref<Zyn::Profiler::Query::Info> info;
      query->GetInfo(info);
      // Equality here is that of the references: the object that was served comes back itself,
      // with its derived type intact.
      EXPECT_EQ(info, d);
   }
   // The getter travels as a call to the property's method object, at index 2 after execute and
   // destroy.
   EXPECT_EQ(adapter->GetCalls().back().method, gZynProfilerQueryMethodObjects[2]);
}

} // namespace

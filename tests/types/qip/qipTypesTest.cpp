// libqip-types as a process that loads it sees it: one loader with the
// version table, the 29 types in registration order with their wire names,
// parents and versions, the secret flags, the managed object's method row and
// method objects, its copy call through a stub and the dispatch, and the
// classes' enumeration constants, comparison and differences.

#include "registryLookup.h"
#include "versionTable.h"

#include "qip/qip/types.h"

#include "nurvo/diff.h"
#include "nurvo/faults.h"
#include "nurvo/loopbackAdapter.h"
#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Type;

// Reads the registry the way a client process would and compares it with tables written out here.
// The registration tests fill the registry through InitializeStaticTypes, then check versions,
// types, flags and the copy method by position, so the order of the tables matters as much as
// their content. The fixture tests connect a stub to a served manager through a loopback adapter,
// or hand that manager straight to the dispatch. The class tests work on data objects alone:
// enumeration values, equality, differences and assignment by property name.
constexpr const char* kV1 = "qip.version.version1";
constexpr const char* kV2 = "qip.version.version2";
constexpr const char* kUnstable = "qip.version.unstable";

// The registered types of the library, in the order they were made.
std::vector<Type*> QipTypes()
{
   // The registry has to be filled before it is read. Each test makes this call itself, so any of
   // them can run alone or in another order, and the call is repeated many times in one process.
   Nurvo::InitializeStaticTypes();
   std::vector<Type*> types = Nurvo::GetRegisteredTypes();
   // rfind with position 0 matches only at the start of the name, and the dot in the prefix keeps
   // out a library whose name merely begins with the same letters. remove_if keeps the remaining
   // types in their relative order, which the tests that index into this list depend on.
   types.erase(std::remove_if(types.begin(), types.end(),
                              [](const Type* t) { return std::string(t->GetName()).rfind("qip.", 0) != 0; }),
               types.end());
   return types;
}

TEST(QipRegistrationTest, OneLoaderCarriesTheVersionTable)
{
   Nurvo::InitializeStaticTypes();
   std::vector<const Nurvo::TypeInfoLoader*> loaders = Nurvo::TypeInfoLoader::GetLoaders("qip");
   // Fatal, because loaders[0] is read next and would not exist in an empty list.
   ASSERT_EQ(loaders.size(), 1u);
   const Nurvo::YendlVersions* table = loaders[0]->GetVersions();
   ASSERT_NE(table, nullptr);

   // The count is asserted before the two entries are read by index.
   ASSERT_EQ(table->numParentNs, 2);
   EXPECT_STREQ(table->parentNs[0], "kox");
   EXPECT_STREQ(table->parentNs[1], "yendl.reflect");

   struct Row {
      const char* name;
      const char* id;
   };
   // Rows are compared by index, so this is also the expected order of the table. The ids can't be
   // derived from the names: version10 has id 6.0 and version11 has 6.5.
   const Row rows[] = {
      {"qip.version.version1", "1.0"},  {"qip.version.version2", "2.0"},    {"qip.version.version3", "3.0"},
      {"qip.version.version10", "6.0"}, {"qip.version.version11", "6.5"},   {"qip.version.stable", "sC9854"},
      {"qip.version.unstable", "u9B19B"}, {"qip.version.legacy", "legacy"},
   };
   // Once both counts agree, rows[i] stays in range for each row of the library's table.
   ASSERT_EQ(table->numVersions, static_cast<int>(std::size(rows)));
   for (int i = 0; i < table->numVersions; ++i) {
      const Nurvo::VersionInfo& row = table->versionInfo[i];
      EXPECT_STREQ(row.versionName, rows[i].name);
      EXPECT_STREQ(row.versionId, rows[i].id) << rows[i].name;
      EXPECT_STREQ(row.wsdlNamespace, "qip") << rows[i].name;
      EXPECT_STREQ(row.taskTypeName, "kox.Task") << rows[i].name;
      EXPECT_STREQ(row.serviceNamespace, "qip") << rows[i].name;
      EXPECT_FALSE(row.isLegacy) << rows[i].name << ": no row is marked legacy, the legacy version included";
      EXPECT_FALSE(row.hasTwoOperationsForTaskMethods) << rows[i].name;
   }

   // Each pair is a version and one direct parent. Version2 and version10 appear twice because
   // each has a second parent among the reflection versions, which makes ten pairs for eight
   // versions. The wrapper is needed because a fatal failure inside a helper only leaves that
   // helper; here it ends the test as well.
   ASSERT_NO_FATAL_FAILURE(QorTest::CheckVersionParents(table, {
      {"qip.version.version1", "kox.version.version1"},
      {"qip.version.version2", "qip.version.version1"},
      {"qip.version.version2", "yendl.reflect.version.version1"},
      {"qip.version.version3", "qip.version.version2"},
      {"qip.version.version10", "qip.version.version3"},
      {"qip.version.version10", "yendl.reflect.version.version2"},
      {"qip.version.version11", "qip.version.version10"},
      {"qip.version.stable", "qip.version.version11"},
      {"qip.version.unstable", "qip.version.stable"},
      {"qip.version.legacy", "qip.version.unstable"},
   }));

   // The registry reads the table: the graph reaches the object model's
   // reflection versions through the library's own.
   EXPECT_EQ(Nurvo::GetNamespaceVersions("qip").size(), 8u);
   // The longest path in the graph: legacy, unstable, stable, version11, version10, version3,
   // version2, version1. It holds only if extension is followed through every step and not just to
   // direct parents.
   EXPECT_TRUE(Nurvo::VersionExtends("qip.version.legacy", "qip.version.version1"));
   // Reached in two steps, through version10, which names reflection version2 as a parent.
   EXPECT_TRUE(Nurvo::VersionExtends("qip.version.version11", "yendl.reflect.version.version2"));
   // Version3 gets only reflection version1, by way of version2. Reflection version2 joins the
   // graph later, at version10, and must not be visible from below.
   EXPECT_FALSE(Nurvo::VersionExtends("qip.version.version3", "yendl.reflect.version.version2"));
}

TEST(QipRegistrationTest, TwentyNineTypesInRegistrationOrder)
{
   // One row for each type; base is the direct parent only, so a type further up the chain would
   // not match.
   struct Expected {
      const char* name;
      Type::Kind kind;
      const char* wire;
      const char* base; // null for an enumeration
      const char* since;
   };
   const char* const dyn = "yendl.DynamicData";
   const Type::Kind data = Type::DATA_OBJECT;
   // The position of a row is the position the type must have in the registry. Parents stand
   // before the types derived from them, as FileSpec, VirtualDiskSpec, FlatDiskSpec and then
   // DorbFlatDiskSpec do. Wire names follow no single rule: FileSpec becomes QipFileSpec,
   // FlatDiskSpec stays as it is, and a nested type such as CopySpec.AuthData is joined to
   // CopySpecAuthData. A new type needs its row at the right place, and the fixed indices further
   // down move with it.
   const Expected expected[] = {
      {"qip.CopySpec", data, "CopySpec", dyn, kV1},
      {"qip.CopySpec.AuthData", data, "CopySpecAuthData", dyn, kV1},
      {"qip.CopySpec.UsernamePasswd", data, "CopySpecUsernamePasswd", "qip.CopySpec.AuthData", kV1},
      {"qip.CopySpec.TicketAuthData", data, "CopySpecTicketAuthData", "qip.CopySpec.AuthData", kV1},
      {"qip.CopySpec.CnxSpec", data, "CopySpecCnxSpec", dyn, kV1},
      {"qip.CopySpec.Location", data, "CopySpecLocation", dyn, kV1},
      {"qip.CopySpec.CopyOptions", data, "CopySpecCopyOptions", dyn, kV1},
      {"qip.FileSpec", data, "QipFileSpec", dyn, kV1},
      {"qip.TextFileSpec", data, "QipTextFileSpec", "qip.FileSpec", kV1},
      {"qip.RawFileSpec", data, "QipRawFileSpec", "qip.FileSpec", kV1},
      {"qip.VirtualDiskSpec", data, "QipVirtualDiskSpec", "qip.FileSpec", kV1},
      {"qip.FlatDiskSpec", data, "FlatDiskSpec", "qip.VirtualDiskSpec", kV1},
      {"qip.SparseDiskSpec", data, "SparseDiskSpec", "qip.VirtualDiskSpec", kV1},
      {"qip.DorbFlatDiskSpec", data, "DorbFlatDiskSpec", "qip.FlatDiskSpec", kV1},
      {"qip.DorbSparseDiskSpec", data, "DorbSparseDiskSpec", "qip.SparseDiskSpec", kV1},
      {"qip.MonoFlatDiskSpec", data, "MonoFlatDiskSpec", "qip.FlatDiskSpec", kV1},
      {"qip.MonoSparseDiskSpec", data, "MonoSparseDiskSpec", "qip.SparseDiskSpec", kV1},
      {"qip.TwoGBFlatDiskSpec", data, "TwoGBFlatDiskSpec", "qip.FlatDiskSpec", kV1},
      {"qip.PMemFlatDiskSpec", data, "PMemFlatDiskSpec", "qip.FlatDiskSpec", kUnstable},
      {"qip.TwoGBSparseDiskSpec", data, "TwoGBSparseDiskSpec", "qip.SparseDiskSpec", kV1},
      {"qip.HisparseDiskSpec", data, "HisparseDiskSpec", "qip.SparseDiskSpec", kV1},
      {"qip.RawDiskMappingSpec", data, "RawDiskMappingSpec", "qip.VirtualDiskSpec", kV1},
      {"qip.NativeChildDiskSpec", data, "NativeChildDiskSpec", "qip.SparseDiskSpec", kV2},
      {"qip.HisparseBaseDiskSpec", data, "HisparseBaseDiskSpec", "qip.VirtualDiskSpec", kV2},
      {"qip.ObjectSpec", data, "QipObjectSpec", "qip.FileSpec", kUnstable},
      {"qip.CopySpec.OperationType", Type::ENUM, "CopySpecOperationType", nullptr, kV1},
      {"qip.VirtualDiskSpec.AdapterType", Type::ENUM, "QipVirtualDiskSpecAdapterType", nullptr, kV1},
      {"qip.FlatDiskSpec.AllocateType", Type::ENUM, "FlatDiskSpecAllocateType", nullptr, kV1},
      {"qip.QipManager", Type::MOREF, "QipManager", "yendl.ManagedObject", kV1},
   };
   std::vector<Type*> types = QipTypes();
   // Fatal, since the loop indexes both lists with the same i.
   ASSERT_EQ(types.size(), std::size(expected));
   for (size_t i = 0; i < types.size(); ++i) {
      const Expected& e = expected[i];
      const Type* type = types[i];
      EXPECT_STREQ(type->GetName(), e.name) << i;
      EXPECT_EQ(type->GetKind(), e.kind) << e.name;
      EXPECT_STREQ(type->GetWsdlName(), e.wire) << e.name;
      EXPECT_STREQ(type->GetVersionName(), e.since) << e.name;
      EXPECT_EQ(type->GetWsdlNamespace(), "qip") << e.name;
      // The lookup must return this very type object, which also means that no two types of the
      // namespace can share a wire name.
      EXPECT_EQ(Nurvo::FindTypeByWsdlName("qip", e.wire), type) << e.name;
      const Type* base = QorTest::BaseOf(type);
      if (e.base == nullptr) {
         EXPECT_EQ(base, nullptr) << e.name;
      } else {
         // Fatal, because the next line reads the base's name.
         ASSERT_NE(base, nullptr) << e.name;
         EXPECT_STREQ(base->GetName(), e.base) << e.name;
      }
   }

   // The exported lookups read the fixed slots: data objects first, the
   // managed object last; the exported records are the types' records.
   EXPECT_EQ(Nurvo::GetDoType<Qip::CopySpec>(), types.front());
   // The 25 data objects fill positions 0 to 24, the three enumerations 25 to 27, and the managed
   // object 28. ObjectSpec is therefore the last data object.
   EXPECT_EQ(Nurvo::GetDoType<Qip::ObjectSpec>(), types[24]);
   EXPECT_EQ(Nurvo::GetEnumType<Qip::CopySpec::OperationType>(), types[25]);
   EXPECT_EQ(Nurvo::GetEnumType<Qip::FlatDiskSpec::AllocateType>(), types[27]);
   EXPECT_EQ(Nurvo::GetMoType<Qip::QipManager>(), types.back());
   // Compares addresses, not contents: the type has to point at the exported record itself.
   // FindType below goes the opposite way, from the record to its type.
   EXPECT_EQ(types.front()->GetTypeInfo(), &gQipCopySpecTypeInfo);
   EXPECT_EQ(Nurvo::GetDoType<Qip::CopySpec::CnxSpec>()->GetTypeInfo(), &gQipCopySpecCnxSpecTypeInfo);
   EXPECT_EQ(Nurvo::FindType(&gQipQipManagerTypeInfo), types.back());
}

TEST(QipRegistrationTest, SecretFlagsOnlyOnPasswordAndTicket)
{
   struct Flagged {
      const char* type;
      const char* property;
      int32_t flags;
      const char* since;
   };
   // The flags are compared for equality, so a missing flag fails and so does an extra one.
   // Password is required while ticket is optional, and the two thumbprints came one version later
   // than the types that hold them.
   const Flagged cases[] = {
      {"qip.CopySpec.UsernamePasswd", "password", Nurvo::F_SECRET, kV1},
      {"qip.CopySpec.TicketAuthData", "ticket", Nurvo::F_SECRET | Nurvo::F_OPTIONAL, kV1},
      {"qip.CopySpec.UsernamePasswd", "sslThumbprint", Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY, kV2},
      {"qip.CopySpec.TicketAuthData", "sslThumbprint", Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY, kV2},
      {"qip.CopySpec.Location", "parentFilePath", Nurvo::F_OPTIONAL, kUnstable},
      {"qip.HisparseBaseDiskSpec", "grainSize", Nurvo::F_OPTIONAL, kV2},
   };
   Nurvo::InitializeStaticTypes();
   for (const Flagged& c : cases) {
      Nurvo::DataObjectType* type = Nurvo::FindDataObjectType(c.type);
      ASSERT_NE(type, nullptr) << c.type;
      // FindProperty returns an index into GetProperties, and the result is used without a check,
      // so each property named in the table must exist on its type.
      const Nurvo::PropertyInfo* property = type->GetProperties()[type->FindProperty(c.property)];
      EXPECT_EQ(property->GetFlags(), c.flags) << c.type << "." << c.property;
      EXPECT_STREQ(property->GetVersionName(), c.since) << c.type << "." << c.property;
   }

   // Exactly two properties of the library's 39 are secret.
   int properties = 0;
   std::vector<std::string> secret;
   // QipTypes keeps registration order, so the secret names are collected in that order too:
   // UsernamePasswd at position 2 comes before TicketAuthData at position 3.
   for (const Type* type : QipTypes()) {
      // The cast skips the enumerations and the managed object, which have no data properties to
      // count.
      if (const auto* d = dynamic_cast<const Nurvo::DataObjectType*>(type)) {
         // Own properties only. With the inherited ones included, a property of VirtualDiskSpec
         // would be counted again for each disk type below it and the total would exceed 39.
         for (const Nurvo::PropertyInfo& p : d->GetOwnProperties()) {
            ++properties;
            // Tests the single bit, because ticket carries the optional flag beside the secret one
            // and an equality test would miss it.
            if ((p.GetFlags() & Nurvo::F_SECRET) != 0) {
               secret.push_back(std::string(type->GetName()) + "." + p.GetName());
            }
         }
      }
   }
   EXPECT_EQ(properties, 39);
   EXPECT_EQ(secret,
             (std::vector<std::string>{"qip.CopySpec.UsernamePasswd.password", "qip.CopySpec.TicketAuthData.ticket"}));
}

TEST(QipRegistrationTest, CopyIsOneTaskMethodWithTwoMethodObjects)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::ManagedObjectType* manager = Nurvo::GetMoType<Qip::QipManager>();
   ASSERT_NE(manager, nullptr);
   const Nurvo::ManagedTypeInfo* record = manager->GetManagedTypeInfo();
   ASSERT_NE(record, nullptr);
   EXPECT_EQ(record->lookupPropertyIndex, nullptr) << "no own properties, no lookup";
   EXPECT_EQ(record->properties[0].name, nullptr) << "the property table is its end row";
   EXPECT_EQ(manager->GetMemberCount(), 1);

   // One slot for copy and the last one.
   ASSERT_EQ(std::size(gQipQipManagerMethodObjects), 2u);
   Nurvo::ManagedMethod* copy = gQipQipManagerMethodObjects[0];
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(gQipQipManagerMethodObjects[1], nullptr);
   // The method is found by its short name and by its wire name, and both must lead to the object
   // in the exported slot. Callers may therefore compare methods by pointer.
   EXPECT_EQ(copy, manager->FindMethod("copy"));
   EXPECT_EQ(copy, manager->FindMethod("QipCopy_Task"));
   EXPECT_EQ(copy->GetFullName(), Qip::QipManager::METHOD_COPY);
   EXPECT_STREQ(Qip::QipManager::METHOD_COPY, "qip.QipManager.copy");
   EXPECT_EQ(copy->Flags(), 1);
   EXPECT_STREQ(copy->GetWsdlName(), "QipCopy_Task");
   EXPECT_STREQ(copy->GetVersionName(), kV1);
   EXPECT_EQ(copy->GetPrivId(), nullptr);
   EXPECT_TRUE(copy->GetResult().IsVoid());
   EXPECT_STREQ(copy->GetResult().GetVersionName(), "yendl.version.version0");
   ASSERT_EQ(copy->GetParams().size(), 1u);
   const Nurvo::ParamInfo& spec = copy->GetParams()[0];
   EXPECT_STREQ(spec.GetName(), "spec");
   // The array is expressed by the flag alone; the type checked below is that of one element,
   // CopySpec, not an array type.
   EXPECT_EQ(spec.GetFlags(), Nurvo::F_ARRAY);
   EXPECT_EQ(spec.GetType(), Nurvo::GetDoType<Qip::CopySpec>());

   std::vector<std::string> faults;
   // The fault list is an array of record pointers that ends with a null pointer, so the loop
   // needs no count. The names are compared in declared order.
   for (const Nurvo::TypeInfo* const* fault = record->methods[0].faults; *fault != nullptr; ++fault) {
      faults.push_back((*fault)->name);
   }
   EXPECT_EQ(faults, (std::vector<std::string>{"kox.fault.NetworkCopyFault", "kox.fault.Timedout",
                                               "kox.fault.NoDiskSpace", "kox.fault.CannotAccessFile"}));
   // The same faults seen from the registry's side. They belong to the kox library, so its types
   // have to be registered in this process as well for the pointers to be set.
   for (Type* fault : copy->GetFaults()) {
      ASSERT_NE(fault, nullptr) << "every declared fault is a registered type";
      EXPECT_EQ(fault->GetKind(), Type::FAULT) << fault->GetName();
   }
}

// A served file-copy manager: records the copy specs it receives and
// answers the reference of the task it started.
class ServedManager : public Qip::QipManager, public Brakvel::ObjectImpl {
public:
   explicit ServedManager(Ref<Nurvo::MoRef> ref) : _ref(std::move(ref)) {}

   Ref<Nurvo::MoRef> _GetRef() const override { return _ref; }
   void _Unregistered() override {}
   void Copy(Nurvo::DataArray<Qip::CopySpec>* spec, Ref<Nurvo::MoRef>& result) override
   {
      ++calls;
      // Keeps the pointer that arrived, so a test can tell the caller's own array from an equal
      // copy.
      received = Ref<Nurvo::DataArray<Qip::CopySpec>>(spec);
      result = task;
   }

   Ref<Nurvo::MoRef> _ref;
   // Must be set before Copy is called, or the caller gets a null reference; the fixture's SetUp
   // does this.
   Ref<Nurvo::MoRef> task;
   Ref<Nurvo::DataArray<Qip::CopySpec>> received;
   // Lets a test show that a refused or unknown call never reached the object.
   int calls = 0;
};

// Builds what a call needs from both ends: a served manager registered with a loopback adapter
// under ref, and an argument array holding one copy spec. The order in SetUp matters. Types come
// first, because the references are made from them, and the manager is registered before any test
// sends a call. A fatal failure in SetUp keeps the test body from running, so the tests can use
// the members without checking them again.
class QipManagerCallTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Nurvo::InitializeStaticTypes();
      managerType = Nurvo::GetMoType<Qip::QipManager>();
      ASSERT_NE(managerType, nullptr);
      ref = Nurvo::MakeMoRef(managerType, "qip-manager");
      served = MakeRef<ServedManager>(ref);
      served->task = Nurvo::MakeMoRef(Nurvo::GetManagedObjectRootType(), "task-31");
      adapter = MakeRef<Nurvo::LoopbackAdapter>();
      adapter->Register(ref.GetPtr(), served.GetPtr());
      specs = MakeRef<Nurvo::DataArray<Qip::CopySpec>>();
      auto spec = MakeRef<Qip::CopySpec>();
      spec->SetOpType("copy");
      specs->Append(spec);
   }

   Nurvo::ManagedObjectType* managerType = nullptr;
   Ref<Nurvo::MoRef> ref;
   Ref<ServedManager> served;
   Ref<Nurvo::LoopbackAdapter> adapter;
   Ref<Nurvo::DataArray<Qip::CopySpec>> specs;
};

TEST_F(QipManagerCallTest, CopyThroughTheStubReturnsTheTaskReference)
{
   // CreateStub is asked through the type object and returns the general stub class. The cast
   // below proves that the type's record makes the library's own stub, which is the class that has
   // Copy.
   Ref<Nurvo::Stub> stub = managerType->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr);
   auto* manager = dynamic_cast<Qip::QipManagerStub*>(stub.GetPtr());
   ASSERT_NE(manager, nullptr);
   EXPECT_EQ(manager->_GetType(), managerType);

   // Declared void, yet the caller receives the task that runs the copy.
   Ref<Nurvo::MoRef> task;
   manager->Copy(specs.GetPtr(), task);
   EXPECT_EQ(task, served->task);
   EXPECT_EQ(served->received, specs) << "the array travels as itself, not a copy";

   // The asynchronous form hands the task reference to the completion.
   Ref<Nurvo::Any> reply;
   // Starts false and turns true only if the completion runs without an exception. It is read
   // right after Copy returns, which works because the loopback adapter completes the call before
   // returning; the captures by reference rely on that too.
   bool completed = false;
   Ref<Brakvel::System::ScheduledItem> item;
   manager->Copy(
      specs.GetPtr(),
      Nurvo::Stub::CompletionFunctor([&](Brakvel::System::ScheduledItem*, Brakvel::Exception* e, Nurvo::Any* r) {
         completed = e == nullptr;
         reply = Ref<Nurvo::Any>(r);
      }),
      item);
   EXPECT_TRUE(completed);
   EXPECT_EQ(reply.GetPtr(), static_cast<Nurvo::Any*>(served->task.GetPtr()));

   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   // The adapter has recorded both calls in the order they were made, the blocking one first. The
   // count is fatal because calls[0] and calls[1] are read below.
   ASSERT_EQ(calls.size(), 2u);
   for (const auto& call : calls) {
      EXPECT_EQ(call.method, gQipQipManagerMethodObjects[0]);
      ASSERT_EQ(call.args.size(), 1u);
      // Both forms must pass on the same array object. The cast brings the pointer to the common
      // base, so that the two addresses can be compared.
      EXPECT_EQ(call.args[0].GetPtr(), static_cast<Nurvo::Any*>(specs.GetPtr()));
   }
   EXPECT_FALSE(calls[0].async);
   EXPECT_TRUE(calls[1].async);
}

TEST_F(QipManagerCallTest, DispatchServesIndexZeroOnly)
{
   Nurvo::DispatchMethod dispatch = managerType->GetManagedTypeInfo()->dispatch;
   ASSERT_NE(dispatch, nullptr);
   Brakvel::RefVector args(1);
   args[0] = specs;
   Ref<Nurvo::Any> result;
   // Calls the dispatch function from the type's record directly, without stub or adapter, so what
   // is checked here is the server side alone.
   dispatch(served.GetPtr(), 0, args, result);
   EXPECT_EQ(result.GetPtr(), static_cast<Nurvo::Any*>(served->task.GetPtr()));
   EXPECT_EQ(served->received, specs);

   // One index below the valid range and two above it. The result starts as a real reference, so
   // finding null afterwards proves that the dispatch cleared it and did not just leave it
   // untouched.
   for (int index : {1, -1, 2}) {
      result = Nurvo::MakeMoRef(managerType, "stale");
      dispatch(served.GetPtr(), index, args, result);
      EXPECT_EQ(result, nullptr) << index;
   }
   EXPECT_EQ(served->calls, 1) << "no index but 0 calls anything";

   // An argument of another class is refused before the call.
   Brakvel::RefVector wrong(1);
   wrong[0] = MakeRef<Nurvo::DataArray<Qip::FileSpec>>();
   EXPECT_THROW(dispatch(served.GetPtr(), 0, wrong, result), Brakvel::TypeMismatchException);
   // The loop above already left the result null, so this shows that the refused call wrote
   // nothing into it.
   EXPECT_EQ(result, nullptr);
   EXPECT_EQ(served->calls, 1);
}

TEST(QipClassesTest, EnumerationsAndTheirConstants)
{
   Nurvo::InitializeStaticTypes();
   // The values are the strings expected from the registry, and the constants are those the
   // classes declare; both lists are in value order.
   struct Case {
      Nurvo::EnumType* type;
      std::vector<std::string> values;
      std::vector<std::string> constants;
   };
   const std::vector<Case> cases = {
      {Nurvo::GetEnumType<Qip::CopySpec::OperationType>(),
       {"copy", "move"},
       {Qip::CopySpec::OPERATIONTYPE_COPY, Qip::CopySpec::OPERATIONTYPE_MOVE}},
      {Nurvo::GetEnumType<Qip::VirtualDiskSpec::AdapterType>(),
       {"lsiLogic", "busLogic", "ide"},
       {Qip::VirtualDiskSpec::ADAPTERTYPE_LSILOGIC, Qip::VirtualDiskSpec::ADAPTERTYPE_BUSLOGIC,
        Qip::VirtualDiskSpec::ADAPTERTYPE_IDE}},
      {Nurvo::GetEnumType<Qip::FlatDiskSpec::AllocateType>(),
       {"thin", "thick", "zeroedthick", "eagerzeroedthick"},
       {Qip::FlatDiskSpec::ALLOCATETYPE_THIN, Qip::FlatDiskSpec::ALLOCATETYPE_THICK,
        Qip::FlatDiskSpec::ALLOCATETYPE_ZEROEDTHICK, Qip::FlatDiskSpec::ALLOCATETYPE_EAGERZEROEDTHICK}},
   };
   for (const Case& c : cases) {
      ASSERT_NE(c.type, nullptr);
      ASSERT_EQ(c.type->GetValueCount(), static_cast<int>(c.values.size())) << c.type->GetName();
      // The constants were turned into std::string when the table was built, so this compares text
      // and not addresses.
      EXPECT_EQ(c.constants, c.values) << c.type->GetName();
      for (size_t i = 0; i < c.values.size(); ++i) {
         // Checks the mapping in both directions. For AllocateType, 2 gives "zeroedthick" and
         // "zeroedthick" gives 2 again.
         EXPECT_STREQ(c.type->IntToString(static_cast<int>(i)), c.values[i].c_str());
         EXPECT_EQ(c.type->StringToInt(c.values[i]), static_cast<int>(i));
      }
   }
   // The enumerators are the value strings, numbered in value order.
   EXPECT_EQ(static_cast<int>(Qip::CopySpec::OperationType::move), 1);
   EXPECT_EQ(static_cast<int>(Qip::VirtualDiskSpec::AdapterType::ide), 2);
   EXPECT_EQ(static_cast<int>(Qip::FlatDiskSpec::AllocateType::eagerzeroedthick), 3);
}

TEST(QipClassesTest, SecretPasswordIsComparedLikeAnyString)
{
   Nurvo::InitializeStaticTypes();
   auto a = MakeRef<Qip::CopySpec::UsernamePasswd>();
   a->SetUsername("root");
   a->SetPassword("one");
   // The clone starts out equal, then gets its own password. That the two differ afterwards also
   // shows that changing the clone leaves the original alone.
   Ref<Qip::CopySpec::UsernamePasswd> b(a->_Clone());
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false));
   b->SetPassword("two");
   EXPECT_FALSE(a->_IsEqual(b.GetPtr(), false));
   Nurvo::PropertyDiffSet diff;
   // The path prefix is empty, yet the reported path is ".password", because the dot is put before
   // the name in any case. Code that compares paths has to expect it.
   a->_DiffProperties(b.GetPtr(), "", diff);
   // The whole list is compared, so the unchanged username must not appear in it.
   EXPECT_EQ(diff.modified, std::vector<Nurvo::PropertyPath>{".password"});
   EXPECT_TRUE(diff.added.empty());
   EXPECT_TRUE(diff.deleted.empty());
}

TEST(QipClassesTest, TypesWithoutPropertiesAddNoCondition)
{
   Nurvo::InitializeStaticTypes();
   // Types whose base is the dynamic-data root: always equal, no differences.
   struct Case {
      Ref<Nurvo::DataObject> a;
      Ref<Nurvo::DataObject> b;
   };
   // Each pair holds two separate objects, so equality can't come from comparing an object with
   // itself.
   const Case roots[] = {
      {MakeRef<Qip::CopySpec::AuthData>(), MakeRef<Qip::CopySpec::AuthData>()},
      {MakeRef<Qip::FileSpec>(), MakeRef<Qip::FileSpec>()},
   };
   for (const Case& c : roots) {
      EXPECT_TRUE(c.a->_IsEqual(c.b.GetPtr(), false)) << c.a->_GetDataType()->GetName();
      Nurvo::PropertyDiffSet diff;
      c.a->_DiffProperties(c.b.GetPtr(), "spec", diff);
      EXPECT_TRUE(diff.IsEmpty()) << c.a->_GetDataType()->GetName();
   }

   // A layout without properties of its own compares as its base does.
   auto mono = MakeRef<Qip::MonoSparseDiskSpec>();
   // The adapter type is inherited: MonoSparseDiskSpec derives from SparseDiskSpec, and that from
   // VirtualDiskSpec.
   mono->SetAdapterType(Qip::VirtualDiskSpec::ADAPTERTYPE_IDE);
   Ref<Qip::MonoSparseDiskSpec> other(mono->_Clone());
   EXPECT_TRUE(mono->_IsEqual(other.GetPtr(), false));
   other->SetSrcParentPath(std::string("/base.vmdk"));
   EXPECT_FALSE(mono->_IsEqual(other.GetPtr(), false));
   Nurvo::PropertyDiffSet diff;
   mono->_DiffProperties(other.GetPtr(), "", diff);
   // The path was never set on the first object, and still the difference is listed as modified
   // and not as added.
   EXPECT_EQ(diff.modified, std::vector<Nurvo::PropertyPath>{".srcParentPath"});
}

TEST(QipClassesTest, ReflectionNarrowsToTheLibrarysClasses)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* location = Nurvo::GetDoType<Qip::CopySpec::Location>();
   ASSERT_NE(location, nullptr);
   // The factory returns the general data object class; only the cast shows which class was really
   // made.
   Ref<Nurvo::DataObject> object = location->CreateInstance();
   auto* typed = dynamic_cast<Qip::CopySpec::Location*>(object.GetPtr());
   ASSERT_NE(typed, nullptr) << "the factory makes the library's class";

   Ref<Nurvo::DataObject> cnx = Nurvo::GetDoType<Qip::CopySpec::CnxSpec>()->CreateInstance();
   location->SetProperty(object.GetPtr(), "cnxSpec", static_cast<Nurvo::Any*>(cnx.GetPtr()));
   // The getter returns the very object that was assigned by name, so reflection and the typed
   // accessor work on the same field.
   EXPECT_EQ(typed->GetCnxSpec(), cnx.GetPtr());
   EXPECT_TRUE(location->IsPropertySet(object.GetPtr(), "cnxSpec"));

   // Another class of the library does not fit, and nothing changes.
   auto spec = MakeRef<Qip::CopySpec>();
   // CopySpec and CnxSpec are both data objects directly under the dynamic-data root. A check for
   // just any data object would let this one through, so the property has to test for its exact
   // class.
   EXPECT_THROW(location->SetProperty(object.GetPtr(), "cnxSpec", static_cast<Nurvo::Any*>(spec.GetPtr())),
                Brakvel::TypeMismatchException);
   EXPECT_EQ(typed->GetCnxSpec(), cnx.GetPtr());
}

} // namespace

// libzyn-types as a whole and its root module: the nineteen loaders and the
// version table, the root module's types, privilege ids, legacy members,
// method rows, dispatch and stubs.

#include "registryLookup.h"
#include "versionTable.h"
#include "zynTestSupport.h"

#include "zyn/zyn/types.h"

#include "nurvo/faults.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Type;

// Privilege id expected on every managed member of the module except markMigrateDone.
constexpr const char* kKps = "Global.KPServer";
constexpr const char* kLegacy = "zyn.version.legacy";
// Version expected on void and plain string results in the method rows; results of a named type
// there carry a different version.
constexpr const char* kV0 = "yendl.version.version0";

// Checks where the version table hangs, its rows and its parent edges, then asks the registry the
// same questions, so an edge that is listed but not followed shows up too.
TEST(ZynLibraryTest, NineteenLoadersOnlyTheLastWithTheVersionTable)
{
   Nurvo::InitializeStaticTypes();
   std::vector<const Nurvo::TypeInfoLoader*> loaders = Nurvo::TypeInfoLoader::GetLoaders("zyn");
   // Fatal on purpose: loaders.back() below would be undefined on an empty vector.
   ASSERT_EQ(loaders.size(), 19u);
   // Writing i + 1 < size() rather than i < size() - 1 avoids unsigned wrap-around for an empty
   // list. With 19 loaders it visits indexes 0 to 17 and leaves the last for the check below.
   for (size_t i = 0; i + 1 < loaders.size(); ++i) {
      EXPECT_EQ(loaders[i]->GetVersions(), nullptr) << i;
   }
   const Nurvo::YendlVersions* table = loaders.back()->GetVersions();
   ASSERT_NE(table, nullptr) << "the root module's loader is made last and carries the table";

   // The count is checked fatally before parentNs is indexed, so a shorter list stops the test
   // instead of being read past its end.
   ASSERT_EQ(table->numParentNs, 2);
   EXPECT_STREQ(table->parentNs[0], "kox");
   EXPECT_STREQ(table->parentNs[1], "qip");

   // Rows are compared by position, so their order is part of the expectation. A new version needs
   // its row at the matching place, its edges in the parent list below and a higher count in the
   // namespace check.
   const std::pair<const char*, const char*> rows[] = {
      {"zyn.version.version1", "1.0"},  {"zyn.version.version6", "2.0"},   {"zyn.version.version7", "3.0"},
      {"zyn.version.version8", "4.0"},  {"zyn.version.version9", "5.5"},   {"zyn.version.version10", "6.0"},
      {"zyn.version.version11", "6.5"}, {"zyn.version.stable", "sF151A"},  {"zyn.version.unstable", "uB2B43"},
      {"zyn.version.legacy", "legacy"},
   };
   // Must stay fatal, because the loop is bounded by the table's own count while it indexes the
   // local rows.
   ASSERT_EQ(table->numVersions, static_cast<int>(std::size(rows)));
   for (int i = 0; i < table->numVersions; ++i) {
      const Nurvo::VersionInfo& row = table->versionInfo[i];
      EXPECT_STREQ(row.versionName, rows[i].first);
      EXPECT_STREQ(row.versionId, rows[i].second) << rows[i].first;
      EXPECT_STREQ(row.wsdlNamespace, "zynd3") << rows[i].first;
      EXPECT_STREQ(row.taskTypeName, "kox.Task") << rows[i].first;
      ASSERT_NE(row.serviceNamespace, nullptr) << rows[i].first;
      EXPECT_STREQ(row.serviceNamespace, "") << rows[i].first;
      EXPECT_FALSE(row.isLegacy) << rows[i].first << ": the legacy row is not marked legacy either";
      EXPECT_FALSE(row.hasTwoOperationsForTaskMethods) << rows[i].first;
   }

   // A fatal failure inside the helper only returns from the helper; this macro makes it end the
   // test as well. Each pair is a child version and one direct parent, so version10 appears three
   // times: for its qip parent, its kox parent and its predecessor version9.
   ASSERT_NO_FATAL_FAILURE(QorTest::CheckVersionParents(table, {
      {"zyn.version.version1", "kox.version.version5"},
      {"zyn.version.version6", "kox.version.version6"},
      {"zyn.version.version6", "zyn.version.version1"},
      {"zyn.version.version7", "qip.version.version1"},
      {"zyn.version.version7", "kox.version.version7"},
      {"zyn.version.version7", "zyn.version.version6"},
      {"zyn.version.version8", "qip.version.version2"},
      {"zyn.version.version8", "kox.version.version8"},
      {"zyn.version.version8", "zyn.version.version7"},
      {"zyn.version.version9", "qip.version.version2"},
      {"zyn.version.version9", "kox.version.version9"},
      {"zyn.version.version9", "zyn.version.version8"},
      {"zyn.version.version10", "qip.version.version10"},
      {"zyn.version.version10", "kox.version.version10"},
      {"zyn.version.version10", "zyn.version.version9"},
      {"zyn.version.version11", "qip.version.version11"},
      {"zyn.version.version11", "kox.version.version11"},
      {"zyn.version.version11", "zyn.version.version10"},
      {"zyn.version.stable", "kox.version.stable"},
      {"zyn.version.stable", "zyn.version.version11"},
      {"zyn.version.unstable", "kox.version.unstable"},
      {"zyn.version.unstable", "zyn.version.stable"},
      {"zyn.version.legacy", "kox.version.legacy"},
      {"zyn.version.legacy", "zyn.version.unstable"},
   }));

   // The registry follows the graph into both parent namespaces: version9
   // extends qip's version2 but not its version3.
   EXPECT_EQ(Nurvo::GetNamespaceVersions("zyn").size(), 10u);
   // No direct edge joins these two. The answer needs the whole chain: legacy, unstable, stable,
   // version11, 10, 9, 8, 7, 6 and then version1.
   EXPECT_TRUE(Nurvo::VersionExtends("zyn.version.legacy", "zyn.version.version1"));
   EXPECT_TRUE(Nurvo::VersionExtends("zyn.version.version9", "qip.version.version2"));
   EXPECT_FALSE(Nurvo::VersionExtends("zyn.version.version9", "qip.version.version3"));
   // The oldest zyn version already has a parent outside its own namespace, so crossing namespaces
   // does not depend on the later versions.
   EXPECT_TRUE(Nurvo::VersionExtends("zyn.version.version1", "kox.version.version5"));
}

// Pins the position of each type in the module's list, its names, base and version, and shows that
// the lookups by wire name and by C++ class lead to the same type objects.
TEST(ZynRootTest, EightTypesInRegistrationOrder)
{
   // One expected type: its registered name, its kind, its name on the wire, the name of its base
   // type and the version that introduced it.
   struct Expected {
      const char* name;
      Type::Kind kind;
      const char* wire;
      const char* base;
      const char* since;
   };
   const char* const mo = "yendl.ManagedObject";
   // The two data objects come first, then the six managed objects, each group in alphabetical
   // order. The positions matter again after the loop, where types[0], [1], [6] and [7] are
   // compared with class lookups and a type info. The wire name has to be spelled out per row, as
   // it cannot be derived from the registered name in all of them.
   const Expected expected[] = {
      {"zyn.DebugManager.TraceResult", Type::DATA_OBJECT, "ZynDebugManagerTraceResult", "yendl.DynamicData", kLegacy},
      {"zyn.UpgradeManager.MoIdMapEntry", Type::DATA_OBJECT, "KelparUpgradeManagerMoIdMapEntry", "yendl.DynamicData",
       kLegacy},
      {"zyn.AlertManager", Type::MOREF, "ZynAlertManager", mo, "zyn.version.version6"},
      {"zyn.CallbackServiceManager", Type::MOREF, "ZynCallbackServiceManager", mo, "zyn.version.version11"},
      {"zyn.DebugManager", Type::MOREF, "ZynDebugManager", mo, "zyn.version.version1"},
      {"zyn.SecurityManager", Type::MOREF, "ZynSecurityManager", mo, "zyn.version.version1"},
      {"zyn.ServiceInstance", Type::MOREF, "ZynServiceInstance", mo, "zyn.version.version1"},
      {"zyn.UpgradeManager", Type::MOREF, "KelparUpgradeManager", mo, kLegacy},
   };
   std::vector<Type*> types = ZynTest::ModuleTypes("zyn");
   // Fatal, since both the loop and the fixed indexes after it rely on exactly eight entries.
   ASSERT_EQ(types.size(), std::size(expected));
   for (size_t i = 0; i < types.size(); ++i) {
      const Expected& e = expected[i];
      EXPECT_STREQ(types[i]->GetName(), e.name) << i;
      EXPECT_EQ(types[i]->GetKind(), e.kind) << e.name;
      EXPECT_STREQ(types[i]->GetWsdlName(), e.wire) << e.name;
      EXPECT_STREQ(types[i]->GetVersionName(), e.since) << e.name;
      EXPECT_EQ(types[i]->GetWsdlNamespace(), "zynd3") << e.name;
      // Compares pointers, not names: looking up the wire name must give back the very same type
      // object that the module list holds.
      EXPECT_EQ(Nurvo::FindTypeByWsdlName("zynd3", e.wire), types[i]) << e.name;
      const Type* base = QorTest::BaseOf(types[i]);
      ASSERT_NE(base, nullptr) << e.name;
      EXPECT_STREQ(base->GetName(), e.base) << e.name;
   }
   // The class-based lookups must agree with the registry by identity; a second type object with
   // equal names would not pass.
   EXPECT_EQ(Nurvo::GetDoType<Zyn::DebugManager::TraceResult>(), types[0]);
   EXPECT_EQ(Nurvo::GetDoType<Zyn::UpgradeManager::MoIdMapEntry>(), types[1]);
   EXPECT_EQ(Nurvo::GetMoType<Zyn::ServiceInstance>(), types[6]);
   EXPECT_EQ(types[7]->GetTypeInfo(), &gZynUpgradeManagerTypeInfo);
}

// Every member of the root module: its slot, privilege id and version.
TEST(ZynRootTest, MembersCarryPrivilegesAndVersions)
{
   // One expected member. Methods and property getters share a single slot numbering per type,
   // with the methods first: the debug manager's methods take slots 0 to 8 and its properties 9 to
   // 15. A null priv means that the member must have no privilege id.
   struct Member {
      const char* type;
      const char* name;
      int slot;
      const char* priv;
      const char* version;
   };
   const char* const v1 = "zyn.version.version1";
   const char* const v6 = "zyn.version.version6";
   const char* const v11 = "zyn.version.version11";
   const char* const unstable = "zyn.version.unstable";
   // Slots that have no row here still get their privilege id checked by the sweep over the whole
   // module further down.
   const Member members[] = {
      {"zyn.AlertManager", "ClearAlerts", 0, kKps, v6},
      {"zyn.AlertManager", "FetchAlerts", 1, kKps, v6},
      {"zyn.AlertManager", "GenerateAlert", 2, kKps, v6},
      {"zyn.CallbackServiceManager", "addToWhiteList", 0, kKps, v11},
      {"zyn.CallbackServiceManager", "unRegisterServiceEndPoint", 5, kKps, v11},
      {"zyn.DebugManager", "UpdateConfig", 0, kKps, v1},
      {"zyn.DebugManager", "shutdown", 1, kKps, v1},
      {"zyn.DebugManager", "rearrangeLayoutEx", 2, kKps, v6},
      {"zyn.DebugManager", "markLogs", 3, kKps, kLegacy},
      {"zyn.DebugManager", "traceOperation", 4, kKps, kLegacy},
      {"zyn.DebugManager", "WaitForSync", 5, kKps, v1},
      {"zyn.DebugManager", "ReadRootResources", 8, kKps, v1},
      {"zyn.DebugManager", "faultManager", 9, kKps, v1},
      {"zyn.DebugManager", "alertManager", 11, kKps, v6},
      {"zyn.DebugManager", "wyxDebugManager", 12, kKps, unstable},
      {"zyn.DebugManager", "dvsTestManager", 13, kKps, kLegacy},
      {"zyn.DebugManager", "alarmTestManager", 14, kKps, kLegacy},
      {"zyn.DebugManager", "benchmarkManager", 15, kKps, v1},
      {"zyn.SecurityManager", "reloadSslCertificate", 0, kKps, v1},
      {"zyn.ServiceInstance", "debugManager", 0, kKps, v1},
      {"zyn.ServiceInstance", "hostPicker", 3, kKps, v6},
      {"zyn.ServiceInstance", "upgradeManager", 6, kKps, kLegacy},
      {"zyn.ServiceInstance", "methodCounter", 7, kKps, unstable},
      {"zyn.UpgradeManager", "updateMinimumMoId", 0, kKps, kLegacy},
      {"zyn.UpgradeManager", "findMoId", 2, kKps, kLegacy},
      {"zyn.UpgradeManager", "markMigrateDone", 3, nullptr, kLegacy},
   };
   Nurvo::InitializeStaticTypes();
   for (const Member& m : members) {
      // Adds the type and member name to any failure in this pass, as the assertions themselves
      // show only the compared values.
      SCOPED_TRACE(std::string(m.type) + "." + m.name);
      Nurvo::ManagedObjectType* type = Nurvo::FindManagedObjectType(m.type);
      ASSERT_NE(type, nullptr);
      Nurvo::ManagedMethod* method = type->GetMethodObject(m.slot);
      ASSERT_NE(method, nullptr);
      EXPECT_STREQ(method->GetName(), m.name);
      // The link is checked both ways: the slot leads to the method, and the method reports that
      // slot and this type as its own.
      EXPECT_EQ(method->GetIndex(), m.slot);
      EXPECT_EQ(method->GetDeclaringType(), type);
      if (m.priv == nullptr) {
         EXPECT_EQ(method->GetPrivId(), nullptr);
      } else {
         EXPECT_STREQ(method->GetPrivId(), m.priv);
      }
      EXPECT_STREQ(method->GetVersionName(), m.version);
   }

   // All members of the module: "Global.KPServer" but on markMigrateDone;
   // no data-object property carries a privilege.
   int privileged = 0;
   // Walks the module itself instead of a list, so a member added later is covered without a new
   // row. The dynamic casts tell managed objects, which have slots, from data objects, which have
   // properties.
   for (Type* t : ZynTest::ModuleTypes("zyn")) {
      if (auto* mo = dynamic_cast<Nurvo::ManagedObjectType*>(t)) {
         for (int slot = 0; slot < mo->GetMemberCount(); ++slot) {
            Nurvo::ManagedMethod* method = mo->GetMethodObject(slot);
            // Turned into a std::string so that the characters are compared and not two pointers.
            if (std::string(method->GetName()) == "markMigrateDone") {
               EXPECT_EQ(method->GetPrivId(), nullptr);
            } else {
               ASSERT_NE(method->GetPrivId(), nullptr) << t->GetName() << "." << method->GetName();
               EXPECT_STREQ(method->GetPrivId(), kKps);
               // Counted so that a walk that found too few members, or none, cannot pass
               // unnoticed.
               ++privileged;
            }
         }
      } else if (auto* d = dynamic_cast<Nurvo::DataObjectType*>(t)) {
         for (const Nurvo::PropertyInfo& p : d->GetOwnProperties()) {
            EXPECT_EQ(p.GetPrivId(), nullptr) << t->GetName() << "." << p.GetName();
         }
      }
   }
   // Methods are 3 on the alert manager, 6 for callbacks, 9 for debugging, 1 for security and 4
   // for upgrades, 23 in all. Properties are 7 on the debug manager and 8 on the service instance,
   // 15 in all.
   EXPECT_EQ(privileged, 22 + 15) << "23 methods less markMigrateDone, and 15 properties";
}

// Checks chosen methods row by row for wire name, flags, result and declared faults, then makes
// two statements about the whole module: how many faults the callback methods have and how many
// tasks there are.
TEST(ZynRootTest, MethodRowsResultsAndFaults)
{
   struct Row {
      const char* type;
      const char* method;
      const char* wire;
      int flags;
      const char* resultType; // null for void
      int resultFlags;
      const char* resultVersion;
      std::vector<std::string> faults;
   };
   // An empty fault list is an expectation too: the method must declare none. The result's version
   // is separate from the method's own; rearrangeLayoutEx came with zyn version6, but its result
   // carries kox version5.
   const Row rows[] = {
      {"zyn.AlertManager", "ClearAlerts", "DebugClearAlerts", 0, nullptr, 0, kV0, {}},
      {"zyn.AlertManager", "FetchAlerts", "DebugFetchAlerts", 0, "string", Nurvo::F_ARRAY | Nurvo::F_OPTIONAL, kV0, {}},
      {"zyn.CallbackServiceManager", "getWhiteList", "GetWhiteList", 0, "string", 3, kV0, {"kox.fault.NotFound"}},
      {"zyn.CallbackServiceManager", "registerServiceEndPoint", "RegisterServiceEndPoint", 0, nullptr, 0, kV0,
       {"kox.fault.AlreadyExists"}},
      {"zyn.DebugManager", "rearrangeLayoutEx", "RearrangeLayoutEx", 0, "kox.vm.FileLayoutEx", 0,
       "kox.version.version5", {}},
      {"zyn.DebugManager", "traceOperation", "DebugTraceOperation_Task", 1, "zyn.DebugManager.TraceResult", 0, kLegacy,
       {}},
      {"zyn.DebugManager", "ReadMirrorTree", "DebugReadMirrorTree", 0, "string", 0, kV0, {}},
      {"zyn.DebugManager", "ReadRootResources", "DebugReadRootResources", 0, "kox.ResourceConfigSpec", 0,
       "kox.version.version1", {}},
      {"zyn.SecurityManager", "reloadSslCertificate", "UpdateSSLCertificate", 0, nullptr, 0, kV0,
       {"zyn.fault.SecurityConfigFault"}},
      {"zyn.UpgradeManager", "findMoId", "FindMoId", 0, "string", 0, kV0, {}},
      {"zyn.UpgradeManager", "markMigrateDone", "MarkMigrateDone", 0, nullptr, 0, kV0, {}},
   };
   Nurvo::InitializeStaticTypes();
   for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.type) + "." + r.method);
      Nurvo::ManagedObjectType* type = Nurvo::FindManagedObjectType(r.type);
      ASSERT_NE(type, nullptr);
      Nurvo::ManagedMethod* m = type->FindMethod(r.method);
      ASSERT_NE(m, nullptr);
      // FindMethod accepts the wire name as well as the registered one, and both must end at the
      // same method object.
      EXPECT_EQ(type->FindMethod(r.wire), m);
      EXPECT_STREQ(m->GetWsdlName(), r.wire);
      EXPECT_EQ(m->Flags(), r.flags);
      const Nurvo::ParamInfo& result = m->GetResult();
      EXPECT_STREQ(result.GetName(), "result");
      // A void result is still a ParamInfo named "result" with flags and a version, so only its
      // type is treated differently here.
      if (r.resultType == nullptr) {
         EXPECT_TRUE(result.IsVoid());
      } else {
         ASSERT_NE(result.GetType(), nullptr);
         EXPECT_STREQ(result.GetType()->GetName(), r.resultType);
      }
      EXPECT_EQ(result.GetFlags(), r.resultFlags);
      EXPECT_STREQ(result.GetVersionName(), r.resultVersion);
      // Gathered into a list of names and compared as a whole, so that count, order and names must
      // all match.
      std::vector<std::string> faults;
      for (Type* f : m->GetFaults()) {
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->GetKind(), Type::FAULT) << f->GetName();
         faults.push_back(f->GetName());
      }
      EXPECT_EQ(faults, r.faults);
   }

   // The CallbackServiceManager's methods each declare one fault.
   Nurvo::ManagedObjectType* callbacks = Nurvo::GetMoType<Zyn::CallbackServiceManager>();
   // Without this check a failed lookup would be dereferenced by the loop header.
   ASSERT_NE(callbacks, nullptr);
   for (Nurvo::ManagedMethod* m : callbacks->GetOwnMethods()) {
      EXPECT_EQ(m->GetFaults().size(), 1u) << m->GetName();
   }
   // Only traceOperation is a task; nothing is internal.
   int tasks = 0;
   for (Type* t : ZynTest::ModuleTypes("zyn")) {
      if (auto* mo = dynamic_cast<Nurvo::ManagedObjectType*>(t)) {
         for (Nurvo::ManagedMethod* m : mo->GetOwnMethods()) {
            tasks += m->IsTask() ? 1 : 0;
            EXPECT_FALSE(m->IsInternal()) << m->GetName();
         }
      }
   }
   EXPECT_EQ(tasks, 1);
}

// Each generated array has one entry per member and one more at the end. The debug manager has 9
// methods and 7 properties, which makes 17 entries.
TEST(ZynRootTest, MethodObjectArraysHaveOneSlotMore)
{
   EXPECT_EQ(std::size(gZynAlertManagerMethodObjects), 4u);
   EXPECT_EQ(std::size(gZynCallbackServiceManagerMethodObjects), 7u);
   EXPECT_EQ(std::size(gZynDebugManagerMethodObjects), 17u);
   EXPECT_EQ(std::size(gZynSecurityManagerMethodObjects), 2u);
   EXPECT_EQ(std::size(gZynServiceInstanceMethodObjects), 9u);
   EXPECT_EQ(std::size(gZynUpgradeManagerMethodObjects), 5u);
   // The sizes above are fixed at compile time and need no setup; the entries are read only after
   // the types have been initialized.
   Nurvo::InitializeStaticTypes();
   EXPECT_NE(gZynDebugManagerMethodObjects[15], nullptr);
   // The extra entry stays null even after initialization, as index 15 is the last real slot, that
   // of benchmarkManager.
   EXPECT_EQ(gZynDebugManagerMethodObjects[16], nullptr);
   // Property lookup over the debug manager's properties; the managers
   // without properties have none.
   Nurvo::ManagedObjectType* debug = Nurvo::GetMoType<Zyn::DebugManager>();
   // The second argument is the length of the name, 14 characters. The result counts properties
   // only, not slots: dvsTestManager has slot 13 and the first property has slot 9, which gives 13
   // - 9 = 4.
   EXPECT_EQ(debug->LookupPropertyIndex("dvsTestManager", 14), 4);
   // The lookup is case-sensitive; a capital first letter is enough to get -1, the answer for an
   // unknown name.
   EXPECT_EQ(debug->LookupPropertyIndex("DvsTestManager", 14), -1);
   EXPECT_EQ(Nurvo::GetMoType<Zyn::UpgradeManager>()->GetManagedTypeInfo()->lookupPropertyIndex, nullptr);
   EXPECT_NE(Nurvo::GetMoType<Zyn::ServiceInstance>()->GetManagedTypeInfo()->lookupPropertyIndex, nullptr);
}

// A served debug manager that counts its calls.
class ServedDebugManager : public Zyn::DebugManager, public Brakvel::ObjectImpl {
public:
   using Layout = std::remove_pointer_t<ZynTest::Param<&Zyn::DebugManager::RearrangeLayoutEx, 1>>;
   using Resources = ZynTest::Param<&Zyn::DebugManager::ReadRootResources, 1>;

   // Gives back whatever the test stored in ref, so a test must set it after construction. This
   // method and _Unregistered leave the counter alone, which keeps framework calls out of the
   // count.
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   void UpdateConfig(const Nurvo::String&, Nurvo::Any*) override { ++calls; }
   void Shutdown() override { ++calls; }
   // Layout and Resources are taken from the base class's own signatures by zero-based parameter
   // position, so these overrides follow the declared types without naming them.
   void RearrangeLayoutEx(Nurvo::DataArray<Nurvo::KeyAnyValue>*, Layout*, Ref<Layout>&) override { ++calls; }
   void MarkLogs(const Nurvo::String&) override { ++calls; }
   void TraceOperation(Nurvo::MoRef*, const Nurvo::MethodName&, Nurvo::DataArray<Nurvo::Any>*,
                       Ref<Nurvo::MoRef>&) override
   {
      ++calls;
   }
   void WaitForSync(Nurvo::MoRef*) override { ++calls; }
   void WaitForSpecUpdate(Nurvo::MoRef*) override { ++calls; }
   // Returns a fixed text that the dispatch test looks for inside the boxed result.
   Nurvo::String ReadMirrorTree(Nurvo::MoRef*, Nurvo::MoRef*) override
   {
      ++calls;
      return "tree";
   }
   void ReadRootResources(Nurvo::MoRef*, Resources) override { ++calls; }
   void GetFaultManager(Ref<Nurvo::MoRef>&) override { ++calls; }
   void GetCompatManager(Ref<Nurvo::MoRef>&) override { ++calls; }
   void GetAlertManager(Ref<Nurvo::MoRef>&) override { ++calls; }
   void GetWyxDebugManager(Ref<Nurvo::MoRef>&) override { ++calls; }
   // The one getter here that fills its result, so that a test can tell a served getter from one
   // that was merely counted.
   void GetDvsTestManager(Ref<Nurvo::MoRef>& result) override
   {
      ++calls;
      result = dvsTestManager;
   }
   void GetAlarmTestManager(Ref<Nurvo::MoRef>&) override { ++calls; }
   void GetBenchmarkManager(Ref<Nurvo::MoRef>&) override { ++calls; }

   Ref<Nurvo::MoRef> ref;
   Ref<Nurvo::MoRef> dvsTestManager;
   // Shared by all interface methods: zero proves that none of them was reached, whichever one a
   // wrong dispatch might have picked.
   int calls = 0;
};

// Drives the generated dispatch function directly, without stub or adapter. Legacy methods must be
// skipped with a null result, while the getter of a legacy property still reaches the object.
TEST(ZynRootTest, DebugManagerDispatchSkipsLegacyMethodsServesLegacyGetters)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::ManagedObjectType* type = Nurvo::GetMoType<Zyn::DebugManager>();
   ASSERT_NE(type, nullptr);
   Nurvo::DispatchMethod dispatch = type->GetManagedTypeInfo()->dispatch;
   auto served = MakeRef<ServedDebugManager>();
   served->ref = Nurvo::MakeMoRef(type, "debug-1");
   served->dvsTestManager = Nurvo::MakeMoRef(Nurvo::FindManagedObjectType("zyn.dvsTester.DvsTestManager"), "dvs-1");

   // markLogs (3) and traceOperation (4) are legacy: nothing is called.
   for (int index : {3, 4}) {
      // Sized to the parameters of each method: one for markLogs, and three for traceOperation,
      // whose fourth parameter is the result.
      Brakvel::RefVector args(index == 3 ? 1 : 3);
      // Starts out non-null on purpose. A null afterwards then proves that the dispatcher cleared
      // it and did not just leave it alone.
      Ref<Nurvo::Any> result = served->ref;
      dispatch(served.GetPtr(), index, args, result);
      EXPECT_EQ(result, nullptr) << index;
   }
   EXPECT_EQ(served->calls, 0);

   // The legacy getter of dvsTestManager (13) is served.
   Brakvel::RefVector none;
   Ref<Nurvo::Any> result;
   dispatch(served.GetPtr(), 13, none, result);
   // Both sides are brought to the same base pointer type, which makes this an identity check: the
   // object's own reference comes back, not an equal copy.
   EXPECT_EQ(result.GetPtr(), static_cast<Nurvo::Any*>(served->dvsTestManager.GetPtr()));
   EXPECT_EQ(served->calls, 1);

   // A string result is boxed.
   Brakvel::RefVector hosts(2);
   // Slot 7 is ReadMirrorTree, which takes two references, hence the two arguments. The result
   // still holds the reference from the getter call and has to be replaced.
   dispatch(served.GetPtr(), 7, hosts, result);
   // The dispatcher hands back a plain Any, so the cast also checks the kind of box; anything but
   // a string box gives null and stops at the next line.
   auto* text = dynamic_cast<Nurvo::Primitive<std::string>*>(result.GetPtr());
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(text->GetValue(), "tree");
   EXPECT_EQ(served->calls, 2);
}

// Passes an object that is not an upgrade manager at all. Since no index leads to a call, the
// wrong type must cause neither an exception nor a call.
TEST(ZynRootTest, UpgradeManagerDispatchCallsNothingForAnyObject)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DispatchMethod dispatch = Nurvo::GetMoType<Zyn::UpgradeManager>()->GetManagedTypeInfo()->dispatch;
   auto unrelated = MakeRef<ServedDebugManager>();
   // The type's four slots are 0 to 3; 4 is the first index past them, and -1 and 99 lie well
   // outside on either side.
   for (int index : {0, 1, 2, 3, 4, -1, 99}) {
      Brakvel::RefVector args(3);
      // As in the debug manager test, a non-null start value shows that the dispatcher resets the
      // result for every index, valid or not.
      Ref<Nurvo::Any> result = Nurvo::MakeMoRef(Nurvo::GetManagedObjectRootType(), "stale");
      EXPECT_NO_THROW(dispatch(unrelated.GetPtr(), index, args, result)) << index;
      EXPECT_EQ(result, nullptr) << index;
   }
   EXPECT_EQ(unrelated->calls, 0);
}

// Base for the stub tests. It owns one loopback adapter and the stubs made on it, so that a test
// can work with plain stub pointers.
class ZynRootStubTest : public ::testing::Test {
protected:
   template <typename StubClass>
   StubClass* MakeStub(Nurvo::ManagedObjectType* type, const char* id)
   {
      Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, id);
      // The vector holds the owning reference. The raw pointer returned below stays valid only as
      // long as this fixture does.
      stubs.push_back(type->CreateStub(ref.GetPtr(), adapter.GetPtr(), nullptr));
      auto* stub = dynamic_cast<StubClass*>(stubs.back().GetPtr());
      // Not fatal, because ASSERT macros return without a value and so cannot be used in a
      // function that returns one. The caller may therefore receive null.
      EXPECT_NE(stub, nullptr);
      return stub;
   }

   // Runs before each test body, but after the member initializers, so the adapter already exists
   // when the types are set up.
   void SetUp() override { Nurvo::InitializeStaticTypes(); }

   Ref<Nurvo::LoopbackAdapter> adapter = MakeRef<Nurvo::LoopbackAdapter>();
   // Declared after the adapter and therefore destroyed before it, so the fixture lets go of the
   // stubs first.
   std::vector<Ref<Nurvo::Stub>> stubs;
};

// A served service instance that answers its method counter.
class ServedServiceInstance : public Zyn::ServiceInstance, public Brakvel::ObjectImpl {
public:
   Ref<Nurvo::MoRef> _GetRef() const override { return ref; }
   void _Unregistered() override {}
   // The empty getters exist only to make the class concrete; they leave the caller's result as it
   // was.
   void GetDebugManager(Ref<Nurvo::MoRef>&) override {}
   void GetProfiler(Ref<Nurvo::MoRef>&) override {}
   void GetDbSerializer(Ref<Nurvo::MoRef>&) override {}
   void GetHostPicker(Ref<Nurvo::MoRef>&) override {}
   void GetSecurity(Ref<Nurvo::MoRef>&) override {}
   void GetInMemLogBufferManager(Ref<Nurvo::MoRef>&) override {}
   void GetUpgradeManager(Ref<Nurvo::MoRef>&) override {}
   void GetMethodCounter(Ref<Nurvo::MoRef>& result) override { result = counter; }

   Ref<Nurvo::MoRef> ref;
   Ref<Nurvo::MoRef> counter;
};

// Follows one getter through the whole path: from the stub through the adapter to the served
// object and back, and then looks at what the adapter recorded.
TEST_F(ZynRootStubTest, MethodCounterGetterIsCalledRemotely)
{
   Nurvo::ManagedObjectType* type = Nurvo::GetMoType<Zyn::ServiceInstance>();
   auto* stub = MakeStub<Zyn::ServiceInstanceStub>(type, "service-instance");
   auto served = MakeRef<ServedServiceInstance>();
   // Uses the same type and id as the stub's reference, so that both name the same object. It must
   // be set before Register, which is given this reference as the key.
   served->ref = Nurvo::MakeMoRef(type, "service-instance");
   served->counter = Nurvo::MakeMoRef(Nurvo::FindManagedObjectType("zyn.methodCounter.MethodCounter"), "mc");
   adapter->Register(served->ref.GetPtr(), served.GetPtr());

   Ref<Nurvo::MoRef> counter;
   stub->GetMethodCounter(counter);
   EXPECT_EQ(counter, served->counter);
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   ASSERT_EQ(calls.size(), 1u);
   // A property getter travels as an ordinary method call; slot 7 is methodCounter, the last of
   // the eight properties.
   EXPECT_EQ(calls[0].method, gZynServiceInstanceMethodObjects[7]);
   // The output reference is not an argument of the call, so nothing is recorded for it.
   EXPECT_TRUE(calls[0].args.empty());
}

// The nine legacy members of the root module: both stub forms stop the
// process and send nothing.
TEST_F(ZynRootStubTest, LegacyStubsStopTheProcess)
{
   // Matched against what the dying process writes to its error output: the marker, some text, a
   // colon, a line number and the line's end. The file name is left open.
   const char* const pattern = "^NOT_REACHED .+:[0-9]+\n$";
   // Does nothing, as it is only needed to select the asynchronous overloads; the process is
   // expected to stop before any completion could run.
   const Nurvo::Stub::CompletionFunctor completion(
      [](Brakvel::System::ScheduledItem*, Brakvel::Exception*, Nurvo::Any*) {});
   Ref<Brakvel::System::ScheduledItem> item;
   Ref<Nurvo::MoRef> out;

   auto* upgrade = MakeStub<Zyn::UpgradeManagerStub>(Nurvo::GetMoType<Zyn::UpgradeManager>(), "upgrade");
   auto* debug = MakeStub<Zyn::DebugManagerStub>(Nurvo::GetMoType<Zyn::DebugManager>(), "debug");
   auto* instance = MakeStub<Zyn::ServiceInstanceStub>(Nurvo::GetMoType<Zyn::ServiceInstance>(), "instance");
   // MakeStub reports a failed cast without stopping the test, so null is ruled out here before
   // the stubs are used.
   ASSERT_TRUE(upgrade != nullptr && debug != nullptr && instance != nullptr);
   auto entries = MakeRef<Nurvo::DataArray<Zyn::UpgradeManager::MoIdMapEntry>>();

   // Each EXPECT_DEATH runs its statement in a child process, which is why the test can go on
   // after it. The lines come in pairs, the blocking form first and then the one with a
   // completion: nine members, eighteen checks.
   EXPECT_DEATH(upgrade->UpdateMinimumMoId(1), pattern);
   EXPECT_DEATH(upgrade->UpdateMinimumMoId(1, completion, item), pattern);
   EXPECT_DEATH(upgrade->UpdateMoIdMap(entries.GetPtr()), pattern);
   EXPECT_DEATH(upgrade->UpdateMoIdMap(entries.GetPtr(), completion, item), pattern);
   EXPECT_DEATH(upgrade->FindMoId("vm", nullptr, "id"), pattern);
   EXPECT_DEATH(upgrade->FindMoId("vm", nullptr, "id", completion, item), pattern);
   EXPECT_DEATH(upgrade->MarkMigrateDone(), pattern);
   EXPECT_DEATH(upgrade->MarkMigrateDone(completion, item), pattern);
   EXPECT_DEATH(debug->MarkLogs("mark"), pattern);
   EXPECT_DEATH(debug->MarkLogs("mark", completion, item), pattern);
   EXPECT_DEATH(debug->TraceOperation(nullptr, "m", nullptr, out), pattern);
   EXPECT_DEATH(debug->TraceOperation(nullptr, "m", nullptr, completion, item), pattern);
   // The stub side is stricter than the serving side: the dispatch test above shows this same
   // getter being served when it is called by slot.
   EXPECT_DEATH(debug->GetDvsTestManager(out), pattern);
   EXPECT_DEATH(debug->GetDvsTestManager(completion, item), pattern);
   EXPECT_DEATH(debug->GetAlarmTestManager(out), pattern);
   EXPECT_DEATH(debug->GetAlarmTestManager(completion, item), pattern);
   EXPECT_DEATH(instance->GetUpgradeManager(out), pattern);
   EXPECT_DEATH(instance->GetUpgradeManager(completion, item), pattern);
   EXPECT_TRUE(adapter->GetCalls().empty());
}

// Being legacy restricts calls but not data: these types can still be created, filled and read by
// property name, and they carry full property information.
TEST(ZynRootClassesTest, LegacyDataObjectsHaveTheFullMachinery)
{
   Nurvo::InitializeStaticTypes();
   Nurvo::DataObjectType* entryType = Nurvo::GetDoType<Zyn::UpgradeManager::MoIdMapEntry>();
   ASSERT_NE(entryType, nullptr);
   ASSERT_EQ(entryType->GetOwnProperties().size(), 4u);
   Ref<Nurvo::DataObject> entry = entryType->CreateInstance();
   // CreateInstance returns the general base type; the cast proves that the object behind it is of
   // the generated class and gives access to its typed getters.
   auto* typed = dynamic_cast<Zyn::UpgradeManager::MoIdMapEntry*>(entry.GetPtr());
   ASSERT_NE(typed, nullptr);
   Nurvo::String id = "vm-12";
   // Properties are set by name through an untyped pointer, here the address of a string. The
   // variable's type must fit the property, and the typed getter then shows that the value
   // arrived.
   entryType->SetProperty(entry.GetPtr(), "moId", &id);
   EXPECT_EQ(typed->GetMoId(), "vm-12");
   // A property that was never assigned must report as unset after another one on the same object
   // has been set.
   EXPECT_FALSE(entryType->IsPropertySet(entry.GetPtr(), "refEntity"));

   Nurvo::DataObjectType* traceType = Nurvo::GetDoType<Zyn::DebugManager::TraceResult>();
   ASSERT_NE(traceType, nullptr);
   auto trace = MakeRef<Zyn::DebugManager::TraceResult>();
   Ref<Nurvo::Any> boxed(Nurvo::Primitive<int32_t>::Factory::Create(7));
   // Here the boxed object itself is passed, not the address of the reference holding it, unlike
   // the string above. The next check expects the same box back, not a copy of the 7.
   traceType->SetProperty(trace.GetPtr(), "nonTaskResult", boxed.GetPtr());
   EXPECT_EQ(trace->GetNonTaskResult(), boxed.GetPtr());
   // FindProperty gives a position in the list from GetProperties, so the two must be used
   // together.
   const Nurvo::PropertyInfo& info = *traceType->GetProperties()[traceType->FindProperty("traceInfo")];
   // An exact comparison: a missing flag fails, and so does an extra one.
   EXPECT_EQ(info.GetFlags(), Nurvo::F_ARRAY | Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY);
   EXPECT_STREQ(info.GetVersionName(), kLegacy);
}

} // namespace

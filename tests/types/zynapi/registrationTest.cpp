// libzynapi-types as a process that links it alone sees it: two loaders under
// "zynapi" (the fault module's first, the root module's last, with the version
// table), the 102 types in registration order, the version table, property
// counts, indexes, flags and versions, and the enumerations with their
// conversions and constants. The process does not load libqip-types, whose
// versions the table names only as parents.

#include "registryLookup.h"
#include "versionTable.h"

#include "zynapi/zynapi/types.h"
#include "zynapi/zynapi.fault/types.h"

#include "nurvo/enumFuncs.h"
#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Brakvel::Ref;
using Nurvo::Type;
using QorTest::BaseOf;

// Both names recur in the expected tables below. Checks compare their text, through EXPECT_STREQ
// or a std::string, so it does not matter that the library holds its own copy of each string.
constexpr const char* kV1 = "zynapi.version.version1";
constexpr const char* kLegacy = "zynapi.version.legacy";

// rfind with start position 0 can match only at the front, so this is a prefix test and not a
// search. The dot belongs to the prefix: "zynapi.fault.NotAuthenticated" passes and "kox.TaskInfo"
// does not.
bool IsZynapi(const Type* t)
{
   return std::string(t->GetName()).rfind("zynapi.", 0) == 0;
}

// The registered types of the library, in the order they were made.
std::vector<Type*> ZynapiTypes()
{
   // Callers such as PropertyCountsFlagsAndVersions make no initialization call of their own and
   // rely on this one before they look types up by name.
   Nurvo::InitializeStaticTypes();
   std::vector<Type*> types = Nurvo::GetRegisteredTypes();
   // remove_if keeps the relative order of what it leaves, which the position checks in
   // TypesInRegistrationOrder depend on. The vector is a local copy, so erasing from it leaves the
   // registry as it was.
   types.erase(std::remove_if(types.begin(), types.end(), [](const Type* t) { return !IsZynapi(t); }), types.end());
   return types;
}

TEST(ZynapiRegistrationTest, TwoLoadersTheRootOneLastWithTheTable)
{
   Nurvo::InitializeStaticTypes();
   std::vector<const Nurvo::TypeInfoLoader*> loaders = Nurvo::TypeInfoLoader::GetLoaders("zynapi");
   // A fatal check, because the next lines index both entries.
   ASSERT_EQ(loaders.size(), 2u);
   EXPECT_EQ(loaders[0]->GetVersions(), nullptr) << "the fault module's loader is made first, without a table";
   ASSERT_NE(loaders[1]->GetVersions(), nullptr) << "the root module's loader is made last, with the table";

   // A process that links only this library has no file-copy types.
   EXPECT_TRUE(Nurvo::TypeInfoLoader::GetLoaders("qip").empty());
   // Lookups for a namespace that no loader registered answer with null or an empty list; they do
   // not throw.
   EXPECT_EQ(Nurvo::FindType("qip.CopySpec"), nullptr);
   EXPECT_TRUE(Nurvo::GetNamespaceVersions("qip").empty());

   Nurvo::DataObjectType* layout = Nurvo::GetDoType<Zynapi::VmLayoutSpec>();
   ASSERT_NE(layout, nullptr);
   EXPECT_STREQ(layout->GetName(), "zynapi.VmLayoutSpec");
   EXPECT_STREQ(layout->GetWsdlName(), "ZynapiVmLayoutSpec");
   // This compares addresses: the type object found through the C++ class must point at the
   // library's exported record itself, not at an equal one.
   EXPECT_EQ(layout->GetTypeInfo(), &gZynapiVmLayoutSpecTypeInfo);
}

TEST(ZynapiRegistrationTest, VersionTableRowsAndParents)
{
   Nurvo::InitializeStaticTypes();
   // back() picks the loader made last, the one that carries the table according to the test
   // above. The first loader would give null here.
   const Nurvo::YendlVersions* table = Nurvo::TypeInfoLoader::GetLoaders("zynapi").back()->GetVersions();
   ASSERT_NE(table, nullptr);
   ASSERT_EQ(table->numParentNs, 2);
   EXPECT_STREQ(table->parentNs[0], "kox");
   EXPECT_STREQ(table->parentNs[1], "qip");

   struct Row {
      const char* name;
      const char* id;
   };
   // Rows are compared index by index, so their order is part of the check. The numbering jumps
   // from version1 to version6, hence a row's index cannot be worked out from its version number.
   const Row rows[] = {
      {"zynapi.version.version1", ""},        {"zynapi.version.version6", "2.0"},
      {"zynapi.version.version7", "3.0"},     {"zynapi.version.version8", "4.0"},
      {"zynapi.version.version9", "5.5"},     {"zynapi.version.version10", "6.0"},
      {"zynapi.version.version11", "6.5"},    {"zynapi.version.stable", "s27CFE"},
      {"zynapi.version.unstable", "uF43BB"},  {"zynapi.version.legacy", "legacy"},
   };
   // The loop below runs to the table's own count but also indexes rows, so the two counts must
   // agree before it starts.
   ASSERT_EQ(table->numVersions, static_cast<int>(std::size(rows)));
   for (int i = 0; i < table->numVersions; ++i) {
      const Nurvo::VersionInfo& row = table->versionInfo[i];
      EXPECT_STREQ(row.versionName, rows[i].name);
      ASSERT_NE(row.versionId, nullptr) << rows[i].name << ": the first id is the empty string, not null";
      EXPECT_STREQ(row.versionId, rows[i].id) << rows[i].name;
      EXPECT_STREQ(row.wsdlNamespace, "zyna3") << rows[i].name;
      EXPECT_STREQ(row.taskTypeName, "kox.Task") << rows[i].name;
      ASSERT_NE(row.serviceNamespace, nullptr) << rows[i].name;
      EXPECT_STREQ(row.serviceNamespace, "") << rows[i].name;
      EXPECT_FALSE(row.isLegacy) << rows[i].name << ": no row is marked legacy, the legacy version included";
      EXPECT_FALSE(row.hasTwoOperationsForTaskMethods) << rows[i].name;
   }

   // Each pair is a version and one direct parent. A version may have several: version7 has qip
   // version1, kox version7 and zynapi version6. The macro is needed because a fatal assertion
   // inside a helper returns only from that helper; without it this test would go on after a
   // failure.
   ASSERT_NO_FATAL_FAILURE(QorTest::CheckVersionParents(table, {
      {"zynapi.version.version1", "kox.version.version5"},
      {"zynapi.version.version6", "kox.version.version6"},
      {"zynapi.version.version6", "zynapi.version.version1"},
      {"zynapi.version.version7", "qip.version.version1"},
      {"zynapi.version.version7", "kox.version.version7"},
      {"zynapi.version.version7", "zynapi.version.version6"},
      {"zynapi.version.version8", "qip.version.version2"},
      {"zynapi.version.version8", "kox.version.version8"},
      {"zynapi.version.version8", "zynapi.version.version7"},
      {"zynapi.version.version9", "qip.version.version3"},
      {"zynapi.version.version9", "kox.version.version9"},
      {"zynapi.version.version9", "zynapi.version.version8"},
      {"zynapi.version.version10", "qip.version.version10"},
      {"zynapi.version.version10", "kox.version.version10"},
      {"zynapi.version.version10", "zynapi.version.version9"},
      {"zynapi.version.version11", "qip.version.version11"},
      {"zynapi.version.version11", "kox.version.version11"},
      {"zynapi.version.version11", "zynapi.version.version10"},
      {"zynapi.version.stable", "kox.version.stable"},
      {"zynapi.version.stable", "zynapi.version.version11"},
      {"zynapi.version.unstable", "kox.version.unstable"},
      {"zynapi.version.unstable", "zynapi.version.stable"},
      {"zynapi.version.legacy", "kox.version.legacy"},
      {"zynapi.version.legacy", "zynapi.version.unstable"},
   }));

   // The registry reads the table; the versions of the unloaded file-copy
   // library end a path without harm.
   EXPECT_EQ(Nurvo::GetNamespaceVersions("zynapi").size(), 10u);
   // This follows the whole chain of the library's own parents: legacy, unstable, stable,
   // version11, 10, 9, 8, 7, 6 and then version1. A missing link anywhere between them would turn
   // the answer to false.
   EXPECT_TRUE(Nurvo::VersionExtends("zynapi.version.legacy", kV1));
   // The path crosses into another namespace: version7 leads to version6, version6 to version1,
   // and version1 names kox.version.version5 as its parent.
   EXPECT_TRUE(Nurvo::VersionExtends("zynapi.version.version7", "kox.version.version5"));
   // Extension runs one way only. version7 names version6 as a parent, so the reverse question
   // must be answered with false.
   EXPECT_FALSE(Nurvo::VersionExtends("zynapi.version.version6", "zynapi.version.version7"));
   // The table does list qip.version.version1 as a direct parent of version7, yet the answer is
   // false, because no loader for qip is registered in this process. Being named as a parent is
   // not enough.
   EXPECT_FALSE(Nurvo::VersionExtends("zynapi.version.version7", "qip.version.version1"));
}

// The types are split by module first. After that the root module's list is checked by kind, by
// sampled position and by rules that hold for its whole length, and the single fault is checked
// apart from it.
TEST(ZynapiRegistrationTest, TypesInRegistrationOrder)
{
   std::vector<Type*> types = ZynapiTypes();
   // The root module's 101 types, then the fault module's one (its loader
   // was made first, yet the registry keeps the loaders' log order: check
   // by module instead of by position across modules).
   std::vector<Type*> root;
   // Stays null until the first fault type is met, so the expectation in the loop reports a second
   // one.
   Type* fault = nullptr;
   for (Type* t : types) {
      // The longer prefix separates the fault module's types from the root module's, since both
      // share the "zynapi." prefix that ZynapiTypes filters on.
      if (std::string(t->GetName()).rfind("zynapi.fault.", 0) == 0) {
         EXPECT_EQ(fault, nullptr);
         fault = t;
      } else {
         root.push_back(t);
      }
   }
   ASSERT_EQ(types.size(), 102u);
   // Positions up to 100 are read from root below, so a wrong size has to end the test here.
   ASSERT_EQ(root.size(), 101u);
   ASSERT_NE(fault, nullptr);

   // Reading a kind that never occurred creates a zero entry, which is why the FAULT count can be
   // compared with 0 directly. The four counts add up to the size of root: 95 + 5 + 1 + 0 = 101.
   std::map<Type::Kind, int> kinds;
   for (Type* t : root) {
      ++kinds[t->GetKind()];
   }
   EXPECT_EQ(kinds[Type::DATA_OBJECT], 95);
   EXPECT_EQ(kinds[Type::ENUM], 5);
   EXPECT_EQ(kinds[Type::MOREF], 1);
   EXPECT_EQ(kinds[Type::FAULT], 0);

   // Data objects first (the three Parts' groups in order), then the
   // enumerations, then the service.
   struct Expected {
      // An index into root, not into the full list, so the fault's place in the registry does not
      // shift it. Data objects take 0 to 94, enumerations 95 to 99 and the service 100.
      size_t position;
      const char* name;
      const char* wire;
      const char* base; // null for an enumeration
      const char* since;
   };
   // The base expected of a data object that derives from no more specific type.
   const char* const dyn = "yendl.DynamicData";
   // A sample of positions is enough to notice a type added or dropped, since that moves each
   // later one. Rows 94 and 95 pin the edge between data objects and enumerations, rows 99 and 100
   // the edge between enumerations and the service.
   const Expected expected[] = {
      {0, "zynapi.VmLayoutSpec", "ZynapiVmLayoutSpec", dyn, kV1},
      {3, "zynapi.RawFileType", "ZynapiRawFileType", "zynapi.FileType", kV1},
      {6, "zynapi.VirtualDeltaDisk", "ZynapiVirtualDeltaDisk", "zynapi.VirtualDisk", kV1},
      {15, "zynapi.TaskInfo", "ZynapiTaskInfo", "kox.TaskInfo", "kox.version.version1"},
      {19, "zynapi.HostCompatibilityList.VmComponentConfig", "ZynapiHostCompatibilityListVmComponentConfig", dyn,
       kLegacy},
      {27, "zynapi.CopySpec", "ZynapiCopySpec", dyn, kV1},
      {28, "zynapi.DvsStatusUpdate", "ZynapiDvsStatusUpdate", dyn, "zynapi.version.version7"},
      {60, "zynapi.ZynaAlarmSpec", "ZynapiZynaAlarmSpec", dyn, kV1},
      {61, "zynapi.DatastoreConfigSpec", "ZynapiDatastoreConfigSpec", dyn, kV1},
      {93, "zynapi.ZynaDvsStatsQuerySpec", "ZynapiZynaDvsStatsQuerySpec", dyn, "zynapi.version.version9"},
      {94, "zynapi.ExtendedQuickStats", "ZynapiExtendedQuickStats", dyn, "zynapi.version.version7"},
      {95, "zynapi.VmLayoutSpec.Location.UrlType", "ZynapiVmLayoutSpecLocationUrlType", nullptr, kV1},
      {99, "zynapi.HostInfo.OperatingSystemType", "ZynapiHostInfoOperatingSystemType", nullptr, kV1},
      {100, "zynapi.ZynaService", "ZynapiZynaService", "yendl.ManagedObject", kV1},
   };
   for (const Expected& e : expected) {
      const Type* type = root[e.position];
      EXPECT_STREQ(type->GetName(), e.name) << e.position;
      EXPECT_STREQ(type->GetWsdlName(), e.wire) << e.name;
      EXPECT_STREQ(type->GetVersionName(), e.since) << e.name;
      // The wire namespace is the one of the type's version.
      EXPECT_EQ(Nurvo::FindTypeByWsdlName(type->GetWsdlNamespace(), e.wire), type) << e.name;
      // For a data object or the service the base is compared by name, so it may come from another
      // library, as kox.TaskInfo does for zynapi.TaskInfo.
      const Type* base = BaseOf(type);
      if (e.base == nullptr) {
         EXPECT_EQ(base, nullptr) << e.name;
      } else {
         ASSERT_NE(base, nullptr) << e.name;
         EXPECT_STREQ(base->GetName(), e.base) << e.name;
      }
   }
   // Unlike the sampled rows above, these two rules are checked on each of the 101 types.
   for (size_t i = 0; i < root.size(); ++i) {
      const std::string wire = root[i]->GetWsdlName();
      EXPECT_EQ(wire.rfind("Zynapi", 0), 0u) << root[i]->GetName() << ": every wire name keeps the prefix";
      // The wire namespace follows the type's version and not its name. zynapi.TaskInfo has
      // version kox.version.version1, so it is expected under "kox" although its name begins with
      // "zynapi.".
      const bool koxVersion = std::string(root[i]->GetVersionName()).rfind("kox.", 0) == 0;
      EXPECT_EQ(root[i]->GetWsdlNamespace(), koxVersion ? "kox" : "zyna3") << root[i]->GetName();
   }

   // The fault: a data-type record of kind FAULT under the security error.
   EXPECT_EQ(fault->GetKind(), Type::FAULT);
   // The fault is found through the data-object lookup, although its kind is FAULT and not
   // DATA_OBJECT.
   EXPECT_EQ(fault, Nurvo::GetDoType<Zynapi::Fault::NotAuthenticated>());
   EXPECT_STREQ(fault->GetWsdlName(), "ZynapiFaultNotAuthenticated");
   EXPECT_EQ(gZynapiFaultNotAuthenticatedTypeInfo.kind, Type::FAULT);
   ASSERT_NE(BaseOf(fault), nullptr);
   // The base is identified by the address of its record, which ties the fault to the very record
   // that the yendl library exports.
   EXPECT_EQ(BaseOf(fault)->GetTypeInfo(), &gYendlFaultSecurityErrorTypeInfo);

   // The exported lookups read the fixed slots.
   EXPECT_EQ(Nurvo::GetDoType<Zynapi::VmLayoutSpec>(), root.front());
   // The slots read here are the ends of each group: 0 and 94 for data objects, 95 and 99 for
   // enumerations, and the last entry for the service. A shift by one in a lookup slot would
   // return a neighbour and fail.
   EXPECT_EQ(Nurvo::GetDoType<Zynapi::ExtendedQuickStats>(), root[94]);
   EXPECT_EQ(Nurvo::GetEnumType<Zynapi::VmLayoutSpec::Location::UrlType>(), root[95]);
   EXPECT_EQ(Nurvo::GetEnumType<Zynapi::HostInfo::OperatingSystemType>(), root[99]);
   EXPECT_EQ(Nurvo::GetMoType<Zynapi::ZynaService>(), root.back());
   // No position is pinned for this nested type above, so the lookup by class is compared with the
   // lookup by name instead.
   EXPECT_EQ(Nurvo::GetDoType<Zynapi::ZynaService::ServerInfo>(), Nurvo::FindType("zynapi.ZynaService.ServerInfo"));
}

// One pass over all types checks what holds for each property and tallies them; after that, small
// tables check chosen types and properties in detail.
TEST(ZynapiRegistrationTest, PropertyCountsFlagsAndVersions)
{
   // 421 data-object properties (90, 185 and 146 in the three groups), none
   // with a privilege, a message format, or a flag other than array,
   // optional and read-only.
   int properties = 0;
   // Counted apart from the total because legacy is set per property: a type of a normal version
   // can have legacy members.
   int legacy = 0;
   for (const Type* type : ZynapiTypes()) {
      // The cast selects by class, not by kind. Enumerations and the service drop out, while the
      // fault stays in, since GetDoType hands it out as a DataObjectType as well.
      const auto* d = dynamic_cast<const Nurvo::DataObjectType*>(type);
      if (d == nullptr) {
         continue;
      }
      // Own properties only. Walking the inherited ones too would count a base's properties again
      // for each derived type.
      for (const Nurvo::PropertyInfo& p : d->GetOwnProperties()) {
         ++properties;
         const std::string where = std::string(type->GetName()) + "." + p.GetName();
         EXPECT_EQ(p.GetPrivId(), nullptr) << where;
         EXPECT_EQ(p.GetMsgIdFormat(), nullptr) << where;
         // Clearing the three permitted bits must leave nothing. An optional array gives 0, while
         // a property with one further bit set leaves that bit and fails.
         EXPECT_EQ(p.GetFlags() & ~(Nurvo::F_ARRAY | Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY), 0) << where;
         // Fatal, since a null here means the type named by the row was not found in the registry,
         // and nothing that follows about the library would be reliable.
         ASSERT_NE(p.GetType(), nullptr) << where << ": every property type resolves";
         if (std::string(p.GetVersionName()) == kLegacy) {
            ++legacy;
         }
      }
   }
   EXPECT_EQ(properties, 421);
   // The sum is 7 + 11 + 2 = 20. HostCompatibilityList has 11 own properties according to the
   // table below, so four of them are not legacy.
   EXPECT_EQ(legacy, 20) << "seven of the host compatibility list, the eleven of its five nested types, two "
                            "latencies of the VM statistics";

   struct Count {
      const char* type;
      size_t own;
   };
   // The zeros are deliberate: RawFileType derives from FileType, and neither adds a property of
   // its own.
   const Count counts[] = {
      {"zynapi.VmInfo", 26},   {"zynapi.VmLayoutSpec", 6}, {"zynapi.HostCompatibilityList", 11},
      {"zynapi.FileType", 0},  {"zynapi.RawFileType", 0},  {"zynapi.TaskInfo", 1},
      {"zynapi.VirtualDisk", 8},
   };
   for (const Count& c : counts) {
      Nurvo::DataObjectType* type = Nurvo::FindDataObjectType(c.type);
      ASSERT_NE(type, nullptr) << c.type;
      EXPECT_EQ(type->GetOwnProperties().size(), c.own) << c.type;
      // A type without own properties still has its table (the end row) and
      // all eight functions.
      const Nurvo::DataTypeInfo* record = type->GetDataTypeInfo();
      // With c.own properties at indexes 0 to c.own - 1, the end row sits at index c.own. For
      // FileType that is already the first row. Code that walks the table stops at this null name.
      EXPECT_EQ(record->properties[c.own].name, nullptr) << c.type;
      // The eight pointers are joined into one condition, so a failure names the type but not
      // which function is null.
      EXPECT_TRUE(record->get && record->peek && record->set && record->swap && record->isset && record->unset &&
                  record->factory && record->arrayFactory)
         << c.type;
   }

   // The index table of VmInfo, with each row's flags, type and version.
   struct Row {
      int index;
      const char* name;
      int32_t flags;
      const char* type;
      const char* since;
   };
   // Short names for the flags keep the rows below readable; they are combined with a bitwise or,
   // and 0 means a required, writable, single value.
   const int32_t ro = Nurvo::F_READ_ONLY;
   const int32_t opt = Nurvo::F_OPTIONAL;
   const int32_t arr = Nurvo::F_ARRAY;
   // Indexes follow the order in the table, not age: fyxConfigBlob came with version10 and yet
   // sits at 3, before members from version1. The rows are a sample of the 26 indexes, 0 to 25,
   // with both ends included.
   const Row rows[] = {
      {0, "name", ro, "string", kV1},
      {1, "vmid", ro, "short", kV1},
      {2, "config", opt | ro, "kox.vm.ConfigInfo", kV1},
      {3, "fyxConfigBlob", opt | ro, "binary", "zynapi.version.version10"},
      {4, "staticMemoryOverhead", opt, "long", kV1},
      {12, "entityId", opt | ro, "int", kV1},
      {16, "deviceRuntime", opt, "zynapi.DeviceRuntime", "zynapi.version.version6"},
      {17, "snapshotChanged", ro, "boolean", kV1},
      {19, "snapshotConfig", arr | opt | ro, "zynapi.SnapshotConfig", kV1},
      {20, "resourcePool", opt | ro, "kox.ResourcePool", kV1},
      {21, "guestHeartbeatStatus", opt | ro, "kox.ManagedEntity.Status", kV1},
      {23, "connectedDeviceKey", arr | opt | ro, "int", kV1},
      {25, "configIssue", arr | opt | ro, "kox.event.Event", kV1},
   };
   Nurvo::DataObjectType* vmInfo = Nurvo::FindDataObjectType("zynapi.VmInfo");
   ASSERT_NE(vmInfo, nullptr);
   for (const Row& r : rows) {
      // The index found by name is used on the own list here and on the full list further down.
      // Both uses agree for VmInfo only as long as no inherited property comes before its own.
      EXPECT_EQ(vmInfo->FindProperty(r.name), r.index) << r.name;
      const Nurvo::PropertyInfo& p = vmInfo->GetOwnProperties()[r.index];
      EXPECT_STREQ(p.GetName(), r.name);
      EXPECT_EQ(p.GetFlags(), r.flags) << r.name;
      EXPECT_STREQ(p.GetType()->GetName(), r.type) << r.name;
      EXPECT_STREQ(p.GetVersionName(), r.since) << r.name;
   }

   // Properties newer than their types, and legacy members of a live type.
   struct Since {
      const char* type;
      const char* property;
      int32_t flags;
      const char* since;
   };
   // Being newer than the type does not make a property optional: eagerlyScrub came with version6
   // and still has flags 0, while hiSparse from version8 is optional.
   const Since since[] = {
      {"zynapi.VmLayoutSpec", "baseStorageProfile", opt, "zynapi.version.version9"},
      {"zynapi.VmLayoutSpec", "reserveDirOnly", opt, "zynapi.version.version7"},
      {"zynapi.VirtualDisk", "eagerlyScrub", 0, "zynapi.version.version6"},
      {"zynapi.VirtualDisk", "hiSparse", opt, "zynapi.version.version8"},
      {"zynapi.HostCompatibilityList", "pnic", arr | opt | ro, kLegacy},
      {"zynapi.VmWyxStats", "cpuLatency", opt, kLegacy},
      {"zynapi.VmWyxStats", "memLatency", opt, kLegacy},
      {"zynapi.WyxInfo", "swyxHostDulmStatus", arr | opt, "zynapi.version.version10"},
      {"zynapi.ZynaService.ServerInfo", "hostKey", opt | ro, kV1},
      {"zynapi.DvsAsyncUpdate", "hostLocalPort", arr | opt, "zynapi.version.version8"},
   };
   for (const Since& s : since) {
      Nurvo::DataObjectType* type = Nurvo::FindDataObjectType(s.type);
      ASSERT_NE(type, nullptr) << s.type;
      int index = type->FindProperty(s.property);
      // A negative index means the name was not found, and it must not reach the array access
      // below.
      ASSERT_GE(index, 0) << s.type << "." << s.property;
      // This list holds pointers and includes inherited properties, whereas GetOwnProperties holds
      // the objects themselves.
      const Nurvo::PropertyInfo* p = type->GetProperties()[index];
      EXPECT_EQ(p->GetFlags(), s.flags) << s.type << "." << s.property;
      EXPECT_STREQ(p->GetVersionName(), s.since) << s.type << "." << s.property;
   }

   // The passwords carry no secret flag on this API.
   struct Password {
      const char* type;
      int32_t flags;
   };
   // The flags are compared for equality, so one additional bit on either password would fail. The
   // two differ in shape: the first is a plain required value, the second an optional read-only
   // array.
   for (const Password& pw : {Password{"zynapi.QipCopySpec.QipCnxSpec", 0}, Password{"zynapi.WakeOnLanInfo", arr | opt | ro}}) {
      Nurvo::DataObjectType* t = Nurvo::FindDataObjectType(pw.type);
      ASSERT_NE(t, nullptr) << pw.type;
      int index = t->FindProperty("password");
      ASSERT_GE(index, 0) << pw.type;
      EXPECT_EQ(t->GetProperties()[index]->GetFlags(), pw.flags) << pw.type;
   }
}

TEST(ZynapiRegistrationTest, EnumerationsValuesConversionsAndConstants)
{
   Nurvo::InitializeStaticTypes();
   // Holds the value strings in index order and, in the same order, the C++ constants that must
   // hold the same text.
   struct Case {
      Nurvo::EnumType* type;
      std::vector<std::string> values;
      std::vector<std::string> constants;
   };
   const std::vector<Case> cases = {
      {Nurvo::GetEnumType<Zynapi::VmLayoutSpec::Location::UrlType>(),
       {"rootDirPath", "exactDirPath", "exactFilePath"},
       {Zynapi::VmLayoutSpec::Location::URLTYPE_ROOTDIRPATH, Zynapi::VmLayoutSpec::Location::URLTYPE_EXACTDIRPATH,
        Zynapi::VmLayoutSpec::Location::URLTYPE_EXACTFILEPATH}},
      {Nurvo::GetEnumType<Zynapi::VirtualDisk::AdapterType>(),
       {"LSILOGIC", "BUSLOGIC", "IDE"},
       {Zynapi::VirtualDisk::ADAPTERTYPE_LSILOGIC, Zynapi::VirtualDisk::ADAPTERTYPE_BUSLOGIC,
        Zynapi::VirtualDisk::ADAPTERTYPE_IDE}},
      {Nurvo::GetEnumType<Zynapi::QipCopySpec::Operation>(),
       {"GET", "PUT"},
       {Zynapi::QipCopySpec::OPERATION_GET, Zynapi::QipCopySpec::OPERATION_PUT}},
      {Nurvo::GetEnumType<Zynapi::QipCopySpec::DiskCopyType>(),
       {"ONLY_DELTA_DISK", "WHOLE_DISK"},
       {Zynapi::QipCopySpec::DISKCOPYTYPE_ONLY_DELTA_DISK, Zynapi::QipCopySpec::DISKCOPYTYPE_WHOLE_DISK}},
      {Nurvo::GetEnumType<Zynapi::HostInfo::OperatingSystemType>(),
       {"unknown", "win32", "lnx"},
       {Zynapi::HostInfo::OPERATINGSYSTEMTYPE_UNKNOWN, Zynapi::HostInfo::OPERATINGSYSTEMTYPE_WIN32,
        Zynapi::HostInfo::OPERATINGSYSTEMTYPE_LNX}},
   };
   int values = 0;
   for (const Case& c : cases) {
      ASSERT_NE(c.type, nullptr);
      ASSERT_EQ(c.type->GetValueCount(), static_cast<int>(c.values.size())) << c.type->GetName();
      // The constant's name is in capitals but its content keeps the value's spelling:
      // URLTYPE_ROOTDIRPATH holds "rootDirPath".
      EXPECT_EQ(c.constants, c.values) << c.type->GetName();
      for (size_t i = 0; i < c.values.size(); ++i) {
         // Both directions are checked, so index and string must map onto each other: 1 gives
         // "exactDirPath", and "exactDirPath" gives 1.
         EXPECT_STREQ(c.type->IntToString(static_cast<int>(i)), c.values[i].c_str());
         EXPECT_EQ(c.type->StringToInt(c.values[i]), static_cast<int>(i));
         ++values;
      }
   }
   // 3 + 3 + 2 + 2 + 3 over the five enumerations, which shows that the loop reached all of them.
   EXPECT_EQ(values, 13);

   // The record's value list ends with a null pointer.
   const Nurvo::EnumTypeInfo* urlRecord = Nurvo::GetEnumType<Zynapi::VmLayoutSpec::Location::UrlType>()->GetEnumTypeInfo();
   ASSERT_NE(urlRecord, nullptr);
   EXPECT_STREQ(urlRecord->values[1], "exactDirPath");
   // UrlType has three values at 0 to 2, so the end marker is at 3.
   EXPECT_EQ(urlRecord->values[3], nullptr);

   // The enumerators are the value strings, numbered in value order.
   EXPECT_EQ(static_cast<int>(Zynapi::VmLayoutSpec::Location::UrlType::exactDirPath), 1);
   // Enumerators start at 0 and match the indexes that StringToInt returns, so a cast between
   // enumerator and index is valid.
   EXPECT_EQ(static_cast<int>(Zynapi::QipCopySpec::DiskCopyType::WHOLE_DISK), 1);
   EXPECT_EQ(static_cast<int>(Zynapi::HostInfo::OperatingSystemType::lnx), 2);

   // The unchecked conversion keeps what it is given; an empty array
   // converts to an empty array.
   using UrlType = Zynapi::VmLayoutSpec::Location::UrlType;
   // The values of UrlType end at 2, so 7 names none of them. It is boxed and read back unchanged,
   // which means that a caller who needs a valid value has to check the range itself.
   Ref<Nurvo::Any> seven(Nurvo::IntToEnumImpl<UrlType>(7));
   ASSERT_NE(seven, nullptr);
   EXPECT_EQ(Nurvo::EnumToIntImpl<UrlType>(seven.GetPtr()), 7);
   auto empty = Brakvel::MakeRef<Nurvo::Array<std::string>>();
   Ref<Nurvo::Any> converted(Nurvo::StringArrayToEnumArrayImpl<UrlType>(
      empty.GetPtr(), *Nurvo::GetEnumType<UrlType>()));
   // The cast tells an array of the enumeration from an array of strings. Length alone could not,
   // since both are empty here.
   auto* enums = dynamic_cast<Nurvo::Array<UrlType>*>(converted.GetPtr());
   ASSERT_NE(enums, nullptr);
   EXPECT_EQ(enums->GetLength(), 0u);
}

} // namespace

// The generated management API stand-in (libkox-types) as the engine and the
// other type libraries see it: its records in the registry, the faults the
// file-copy protocol names, the reference types and their text, the
// enumerations and their integers, and the resource settings' properties.

#include "kox/cluster.h"
#include "kox/faults.h"
#include "kox/quab.h"
#include "kox/referenceTypes.h"
#include "kox/resourceConfig.h"
#include "kox/storageWyx.h"
#include "kox/vm.h"
#include "nurvo/enumType.h"
#include "nurvo/moRef.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// These declarations stand outside the unnamed namespace because inside it they would name
// different objects. The extern is needed as well: a const object at namespace scope otherwise has
// internal linkage and would not refer to the library's record.
extern const Nurvo::TypeInfo gKoxFaultNetworkCopyFaultTypeInfo;
extern const Nurvo::TypeInfo gKoxFaultTimedoutTypeInfo;
extern const Nurvo::TypeInfo gKoxFaultNoDiskSpaceTypeInfo;
extern const Nurvo::TypeInfo gKoxFaultCannotAccessFileTypeInfo;

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::DataObjectType;
using Nurvo::GetDoType;
using Nurvo::GetMoType;
using Nurvo::Type;

// The library is split into several loaders that share the name "kox", and code looking for the
// version table finds it at the end of the list. The number of modules may grow, so a lower bound
// is checked and not an exact count.
TEST(KoxRegistryTest, OneLoaderNameAndTheRootModulesVersionTableLast)
{
   Nurvo::InitializeStaticTypes();
   std::vector<const Nurvo::TypeInfoLoader*> loaders = Nurvo::TypeInfoLoader::GetLoaders("kox");
   // Also ensures that the list is not empty before back() is used below.
   ASSERT_GE(loaders.size(), 6u);
   // The bound leaves out the last loader, the one expected to hold the table.
   for (size_t i = 0; i + 1 < loaders.size(); ++i) {
      EXPECT_EQ(loaders[i]->GetVersions(), nullptr) << i;
   }
   const Nurvo::YendlVersions* table = loaders.back()->GetVersions();
   ASSERT_NE(table, nullptr);
   EXPECT_STREQ(table->versionInfo[0].versionName, "kox.version.version1");
   EXPECT_STREQ(table->versionInfo[0].taskTypeName, "kox.Task");
   EXPECT_TRUE(Nurvo::VersionExtends("kox.version.version11", "kox.version.version1"));
   EXPECT_TRUE(Nurvo::VersionExtends("kox.version.unstable", "kox.version.version5"));
   // The relation has a direction: a later version extends an earlier one, and the reverse must be
   // false.
   EXPECT_FALSE(Nurvo::VersionExtends("kox.version.version1", "kox.version.version5"));
}

// The classes the engine uses are the registered types, by IDL name, kind,
// base and version.
TEST(KoxRegistryTest, ClassesAreTheRegisteredTypes)
{
   // The type comes from the C++ class, and the strings say what the registry should hold for it.
   // FindType on the name must then lead back to the same pointer, which ties the class to the
   // registered type.
   struct Case {
      Type* type;
      const char* name;
      const char* wire;
      Type::Kind kind;
      const char* base;
   };
   // Wire names are spelled out because no single rule covers these rows: kox.vm.ForkConfigInfo
   // keeps its module as VmForkConfigInfo, while kox.fault.NoDiskSpace becomes just NoDiskSpace.
   // The listed base is the direct one, so NotEnoughLogicalCpus names NotEnoughCpus and not
   // KoxFault.
   const std::vector<Case> cases = {
      {GetDoType<Kox::SharesInfo>(), "kox.SharesInfo", "SharesInfo", Type::DATA_OBJECT, "yendl.DynamicData"},
      {GetDoType<Kox::ResourceAllocationInfo>(), "kox.ResourceAllocationInfo", "ResourceAllocationInfo",
       Type::DATA_OBJECT, "yendl.DynamicData"},
      {GetDoType<Kox::ResourceConfigSpec>(), "kox.ResourceConfigSpec", "ResourceConfigSpec", Type::DATA_OBJECT,
       "yendl.DynamicData"},
      {GetDoType<Kox::Fault::KoxFault>(), "kox.fault.KoxFault", "KoxFault", Type::FAULT, "yendl.MethodFault"},
      {GetDoType<Kox::Fault::NotEnoughLogicalCpus>(), "kox.fault.NotEnoughLogicalCpus", "NotEnoughLogicalCpus",
       Type::FAULT, "kox.fault.NotEnoughCpus"},
      {GetDoType<Kox::Fault::NoDiskSpace>(), "kox.fault.NoDiskSpace", "NoDiskSpace", Type::FAULT,
       "kox.fault.KoxFault"},
      {GetDoType<Kox::Cluster::HostInfraUpdateHaModeAction>(), "kox.cluster.HostInfraUpdateHaModeAction",
       "HostInfraUpdateHaModeAction", Type::DATA_OBJECT, "kox.cluster.Action"},
      {GetDoType<Kox::Quab::Host::DecommissionMode>(), "kox.quab.host.DecommissionMode", "QuabHostDecommissionMode",
       Type::DATA_OBJECT, "yendl.DynamicData"},
      {GetDoType<Kox::StorageWyx::StoragePlacementSpec>(), "kox.storageWyx.StoragePlacementSpec",
       "StoragePlacementSpec", Type::DATA_OBJECT, "yendl.DynamicData"},
      {GetDoType<Kox::Vm::ForkConfigInfo>(), "kox.vm.ForkConfigInfo", "VmForkConfigInfo", Type::DATA_OBJECT,
       "yendl.DynamicData"},
   };
   for (const Case& c : cases) {
      // Fatal, as the lines below dereference the type; the message gives the name, since a null
      // type could not.
      ASSERT_NE(c.type, nullptr) << c.name;
      EXPECT_STREQ(c.type->GetName(), c.name);
      EXPECT_STREQ(c.type->GetWsdlName(), c.wire) << c.name;
      EXPECT_EQ(c.type->GetKind(), c.kind) << c.name;
      EXPECT_STREQ(c.type->GetVersionName(), "kox.version.version1") << c.name;
      EXPECT_EQ(Nurvo::FindType(c.name), c.type);
      auto* data = dynamic_cast<DataObjectType*>(c.type);
      // Holds for the FAULT rows too: a fault type is a data object type with a different kind.
      ASSERT_NE(data, nullptr) << c.name;
      ASSERT_NE(data->GetBase(), nullptr) << c.name;
      EXPECT_STREQ(data->GetBase()->GetName(), c.base) << c.name;
      // An instance made by the registry is of the class.
      Ref<Nurvo::DataObject> made = data->CreateInstance();
      // Compared by pointer, so a factory that built an object of the base class would fail here.
      EXPECT_EQ(made->_GetDataType(), c.type) << c.name;
   }
}

// The file-copy protocol names these four faults by their records; they are
// the engine's fault classes.
TEST(KoxRegistryTest, FaultsThatFileCopyCallsDeclare)
{
   Nurvo::InitializeStaticTypes();
   struct Case {
      const Nurvo::TypeInfo* record;
      Type* type;
   };
   // Each row pairs a record, reached through its linker symbol, with the type reached through the
   // C++ class. The two paths must meet in one registered type, or a fault declared by its record
   // would not be the class that the engine catches.
   const std::vector<Case> cases = {
      {&gKoxFaultNetworkCopyFaultTypeInfo, GetDoType<Kox::Fault::NetworkCopyFault>()},
      {&gKoxFaultTimedoutTypeInfo, GetDoType<Kox::Fault::Timedout>()},
      {&gKoxFaultNoDiskSpaceTypeInfo, GetDoType<Kox::Fault::NoDiskSpace>()},
      {&gKoxFaultCannotAccessFileTypeInfo, GetDoType<Kox::Fault::CannotAccessFile>()},
   };
   for (const Case& c : cases) {
      ASSERT_NE(c.type, nullptr) << c.record->name;
      // This overload searches by the record and not by a name.
      EXPECT_EQ(Nurvo::FindType(c.record), c.type) << c.record->name;
      EXPECT_EQ(c.record->kind, Type::FAULT);
   }
   try {
      // Thrown as Timedout but caught below through the exception class of KoxFault, so the
      // exception classes have to follow the inheritance of the faults. Any other exception leaves
      // the handler unused and fails the test.
      MakeRef<Kox::Fault::Timedout>()->Throw();
      FAIL() << "not thrown";
   } catch (const Kox::Fault::KoxFault::Exception& e) {
      // The text is the full name with its module, not the shorter wire name.
      EXPECT_STREQ(e.what(), "kox.fault.Timedout");
   }
}

// A reference's text is its type's wire name, a colon and the id: what dumps
// hold and what the dump reader recognises.
TEST(KoxRegistryTest, ReferenceTypesAndTheirText)
{
   struct Case {
      Nurvo::ManagedObjectType* type;
      const char* name;
      const char* text;
   };
   // The same id is used in each row, so the texts differ only in the part before the colon. That
   // part drops the module: kox.HostSystem gives HostSystem. The id is not matched against the
   // type, as "vm-1" on a Datastore shows.
   const std::vector<Case> cases = {
      {GetMoType<Kox::VirtualMachine>(), "kox.VirtualMachine", "VirtualMachine:vm-1"},
      {GetMoType<Kox::HostSystem>(), "kox.HostSystem", "HostSystem:vm-1"},
      {GetMoType<Kox::ResourcePool>(), "kox.ResourcePool", "ResourcePool:vm-1"},
      {GetMoType<Kox::Datastore>(), "kox.Datastore", "Datastore:vm-1"},
      {GetMoType<Kox::ComputeResource>(), "kox.ComputeResource", "ComputeResource:vm-1"},
   };
   for (const Case& c : cases) {
      ASSERT_NE(c.type, nullptr) << c.name;
      EXPECT_STREQ(c.type->GetName(), c.name);
      EXPECT_EQ(c.type->GetKind(), Type::MOREF);
      EXPECT_EQ(Nurvo::MakeMoRef(c.type, "vm-1")->ToString(), c.text);
   }
}

// Converts each listed value in both directions, so a value that was renumbered in the class but
// not in the registry's list, or the other way round, fails at least one check.
TEST(KoxRegistryTest, EnumerationsKeepTheirIntegersAndTexts)
{
   struct Case {
      Nurvo::EnumType* type;
      int value;
      const char* text;
   };
   // Some texts are literals and some are the constants of the classes. The latter rows also prove
   // that a constant such as PLACEMENTTYPE_RECONFIGURE holds exactly the text that the registry
   // gives for its integer.
   const std::vector<Case> cases = {
      {Nurvo::GetEnumType<Kox::SharesInfo::Level>(), Kox::SharesInfo::normal, "normal"},
      {Nurvo::GetEnumType<Kox::SharesInfo::Level>(), Kox::SharesInfo::custom, "custom"},
      {Nurvo::GetEnumType<Kox::Cluster::HostInfraUpdateHaModeAction::OperationType>(),
       Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance, "enterMaintenance"},
      {Nurvo::GetEnumType<Kox::Quab::Host::DecommissionMode::ObjectAction>(),
       Kox::Quab::Host::DecommissionMode::evacuateAllData, "evacuateAllData"},
      {Nurvo::GetEnumType<Kox::StorageWyx::StoragePlacementSpec::PlacementType>(),
       Kox::StorageWyx::StoragePlacementSpec::reconfigure, Kox::StorageWyx::StoragePlacementSpec::PLACEMENTTYPE_RECONFIGURE},
      {Nurvo::GetEnumType<Kox::Cluster::Action::ActionType>(), Kox::Cluster::Action::HostInfraUpdateHaV1,
       Kox::Cluster::Action::ACTIONTYPE_HOSTINFRAUPDATEHAV1},
   };
   for (const Case& c : cases) {
      ASSERT_NE(c.type, nullptr) << c.text;
      // The text is compared by content, so the registry may return a different pointer than the
      // constant.
      EXPECT_STREQ(c.type->IntToString(c.value), c.text);
      EXPECT_EQ(c.type->StringToInt(c.text), c.value);
   }
   // The rows above use just two of the Level values; the count catches one that is added or
   // removed elsewhere.
   EXPECT_EQ(Nurvo::GetEnumType<Kox::SharesInfo::Level>()->GetValueCount(), 4);
}

// The properties of the resource settings: index, flags and, for the
// shares, the level a new object starts with.
TEST(KoxRegistryTest, ResourceSettingsProperties)
{
   struct Case {
      DataObjectType* type;
      const char* name;
      int index;
      int32_t flags;
   };
   // Looked up once, before the table, because the rows and the size checks after the loop share
   // these pointers.
   DataObjectType* shares = GetDoType<Kox::SharesInfo>();
   DataObjectType* alloc = GetDoType<Kox::ResourceAllocationInfo>();
   DataObjectType* spec = GetDoType<Kox::ResourceConfigSpec>();
   // An index is the property's position within its type, so moving a declaration changes it. The
   // five rows of alloc show that optional and required properties share one numbering: shares is
   // required and comes last, at 4.
   const std::vector<Case> cases = {
      {shares, "shares", 0, 0},
      {shares, "level", 1, 0},
      {alloc, "reservation", 0, Nurvo::F_OPTIONAL},
      {alloc, "expandableReservation", 1, Nurvo::F_OPTIONAL},
      {alloc, "limit", 2, Nurvo::F_OPTIONAL},
      {alloc, "overheadLimit", 3, Nurvo::F_OPTIONAL},
      {alloc, "shares", 4, 0},
      {spec, "cpuAllocation", 0, 0},
      {spec, "memoryAllocation", 1, 0},
   };
   for (const Case& c : cases) {
      ASSERT_NE(c.type, nullptr) << c.name;
      int index = c.type->FindProperty(c.name);
      // Must be fatal: index is used as a subscript on the next line, and a failed search would
      // read outside the list.
      ASSERT_EQ(index, c.index) << c.name;
      EXPECT_EQ(c.type->GetProperties()[index]->GetFlags(), c.flags) << c.name;
   }
   // The three sizes, 2 + 5 + 2, add up to the nine rows above, so a new property cannot go
   // unnoticed.
   EXPECT_EQ(shares->GetProperties().size(), 2u);
   EXPECT_EQ(alloc->GetProperties().size(), 5u);
   EXPECT_EQ(spec->GetProperties().size(), 2u);

   // Allocations and their shares are members held by value, so a new object can be read to any
   // depth without null checks.
   Kox::ResourceConfigSpec fresh;
   EXPECT_EQ(fresh.cpuAllocation.shares.level, Kox::SharesInfo::normal);
   EXPECT_EQ(fresh.memoryAllocation.shares.shares, 0);
   // An unset reservation is distinct from a reservation of 0.
   EXPECT_FALSE(fresh.cpuAllocation.reservation.has_value());
   // Through the registry, the nested allocation reads as the object holds it.
   Ref<Nurvo::Any> cpu;
   // Set before the property is read, so that the comparison below covers a value that differs
   // from a new object's.
   fresh.cpuAllocation.limit = 50;
   spec->GetProperty(&fresh, "cpuAllocation", &cpu);
   // The property comes back as an Any; the cast confirms its class before the contents are
   // compared.
   auto* copy = dynamic_cast<Kox::ResourceAllocationInfo*>(cpu.GetPtr());
   ASSERT_NE(copy, nullptr);
   EXPECT_TRUE(Nurvo::AreEqualAnys(copy, &fresh.cpuAllocation));
}

} // namespace

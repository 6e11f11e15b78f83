// The generated classes of libzynapi-types on the host agent's own types: the
// VM layout spec's default state, lazy array, copy, comparison, differences
// and size; the VM info's accessors through the registry; a type without
// properties; and the fault's exception chain.

#include "zynapi/zynapi/types.h"
#include "zynapi/zynapi.fault/types.h"

#include "nurvo/diff.h"
#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Zynapi::VmLayoutSpec;

class ZynapiClassesTest : public ::testing::Test {
protected:
   void SetUp() override { Nurvo::InitializeStaticTypes(); }
};

std::vector<std::string> Modified(const Nurvo::DataObject* a, const Nurvo::DataObject* b)
{
   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b, "spec", diff);
   EXPECT_TRUE(diff.added.empty());
   EXPECT_TRUE(diff.deleted.empty());
   return std::vector<std::string>(diff.modified.begin(), diff.modified.end());
}

TEST_F(ZynapiClassesTest, LayoutSpecDefaultsAndTheLazyDiskArray)
{
   auto spec = MakeRef<VmLayoutSpec>();
   EXPECT_EQ(spec->PeekVmLocation(), nullptr);
   EXPECT_EQ(spec->PeekMultipleConfigs(), nullptr);
   EXPECT_FALSE(spec->IsMultipleConfigs().has_value());
   EXPECT_EQ(spec->GetBasename(), "");
   EXPECT_EQ(spec->PeekBaseStorageProfile(), nullptr);
   EXPECT_EQ(spec->PeekDisk(), nullptr);
   EXPECT_EQ(spec->PeekReserveDirOnly(), nullptr);

   // The getter installs one empty array, which leaves the property unset.
   Nurvo::DataArray<VmLayoutSpec::Location>* disks = spec->GetDisk();
   ASSERT_NE(disks, nullptr);
   EXPECT_EQ(spec->GetDisk(), disks);
   Nurvo::DataObjectType* type = Nurvo::GetDoType<VmLayoutSpec>();
   const int disk = type->FindProperty("disk");
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), disk));
   disks->Append(MakeRef<VmLayoutSpec::Location>());
   EXPECT_TRUE(type->IsPropertySet(spec.GetPtr(), disk));
   EXPECT_NE(spec->PeekDisk(), nullptr);

   // Two threads asking at once for the array of a fresh object share one.
   for (int round = 0; round < 20; ++round) {
      auto fresh = MakeRef<VmLayoutSpec>();
      std::atomic<int> ready{0};
      Nurvo::DataArray<VmLayoutSpec::Location>* seen[2] = {nullptr, nullptr};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
         threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            seen[t] = fresh->GetDisk();
         });
      }
      for (std::thread& t : threads) {
         t.join();
      }
      EXPECT_EQ(seen[0], seen[1]);
      EXPECT_EQ(fresh->GetDisk(), seen[0]);
   }
}

TEST_F(ZynapiClassesTest, LayoutSpecCopyComparisonDifferencesAndSize)
{
   auto spec = MakeRef<VmLayoutSpec>();
   spec->SetBasename("vm1");
   auto location = MakeRef<VmLayoutSpec::Location>();
   location->SetUrl("ds:///vm1");
   spec->SetVmLocation(location.GetPtr());

   // The copy is deep: changing its nested location leaves the source alone.
   Ref<VmLayoutSpec> copy(spec->_Clone());
   EXPECT_TRUE(spec->_IsEqual(copy.GetPtr(), false));
   EXPECT_TRUE(Modified(spec.GetPtr(), copy.GetPtr()).empty());
   copy->GetVmLocation()->SetUrl("ds:///other");
   EXPECT_EQ(spec->GetVmLocation()->GetUrl(), "ds:///vm1");
   EXPECT_FALSE(spec->_IsEqual(copy.GetPtr(), false));

   // Differences in table order.
   Ref<VmLayoutSpec> other(spec->_Clone());
   other->SetMultipleConfigs(true);
   other->SetBasename("vm2");
   EXPECT_EQ(Modified(spec.GetPtr(), other.GetPtr()),
             (std::vector<std::string>{"spec.multipleConfigs", "spec.basename"}));

   // Loose matching is one-sided: an unset boolean in the other object
   // matches, one in this object does not.
   Ref<VmLayoutSpec> withFalse(spec->_Clone());
   withFalse->SetMultipleConfigs(false);
   EXPECT_FALSE(withFalse->_IsEqual(spec.GetPtr(), false));
   EXPECT_TRUE(withFalse->_IsEqual(spec.GetPtr(), true));
   EXPECT_FALSE(spec->_IsEqual(withFalse.GetPtr(), true));

   // An optional string set to "" costs its storage in the size.
   const Nurvo::SizeFn func = [](size_t n) { return (n + 15) / 16 * 16; };
   Ref<VmLayoutSpec> empty(spec->_Clone());
   empty->SetBaseStorageProfile(std::string());
   const size_t capacity = empty->PeekBaseStorageProfile()->capacity();
   EXPECT_EQ(empty->_GetSize(func), spec->_GetSize(func) + func(8) + func(capacity));

   // Another class, or none, is never equal.
   auto location2 = MakeRef<VmLayoutSpec::Location>();
   EXPECT_FALSE(spec->_IsEqual(location2.GetPtr(), false));
   EXPECT_FALSE(spec->_IsEqual(nullptr, false));
}

TEST_F(ZynapiClassesTest, VmInfoAccessorsThroughTheRegistry)
{
   Nurvo::DataObjectType* type = Nurvo::FindDataObjectType("zynapi.VmInfo");
   ASSERT_NE(type, nullptr);
   Ref<Nurvo::DataObject> info = type->CreateInstance();
   auto* typed = dynamic_cast<Zynapi::VmInfo*>(info.GetPtr());
   ASSERT_NE(typed, nullptr) << "the factory makes the library's class";

   // 0: a required string is copied out.
   std::string name = "vm-a";
   type->SetProperty(info.GetPtr(), 0, &name);
   std::string got;
   type->GetProperty(info.GetPtr(), 0, &got);
   EXPECT_EQ(got, "vm-a");
   // 17: a required boolean is always set.
   EXPECT_TRUE(type->IsPropertySet(info.GetPtr(), 17));
   // 4: Unset of an optional long clears the flag but keeps the number.
   int64_t overhead = 4096;
   type->SetProperty(info.GetPtr(), 4, &overhead);
   EXPECT_TRUE(type->IsPropertySet(info.GetPtr(), 4));
   type->UnsetProperty(info.GetPtr(), 4);
   EXPECT_FALSE(type->IsPropertySet(info.GetPtr(), 4));
   EXPECT_EQ(type->PeekProperty(info.GetPtr(), 4), nullptr);
   int64_t kept = 0;
   type->GetProperty(info.GetPtr(), 4, &kept);
   EXPECT_EQ(kept, 4096);

   // 2: the configuration narrows to the management API's class; another
   // data object is refused and nothing changes; null clears it.
   auto config = MakeRef<Kox::Vm::ConfigInfo>();
   type->SetProperty(info.GetPtr(), 2, static_cast<Any*>(config.GetPtr()));
   EXPECT_EQ(typed->GetConfig(), config.GetPtr());
   auto snapshot = MakeRef<Zynapi::SnapshotConfig>();
   EXPECT_THROW(type->SetProperty(info.GetPtr(), 2, static_cast<Any*>(snapshot.GetPtr())),
                Brakvel::TypeMismatchException);
   EXPECT_EQ(typed->GetConfig(), config.GetPtr());
   type->SetProperty(info.GetPtr(), 2, static_cast<Any*>(nullptr));
   EXPECT_EQ(typed->GetConfig(), nullptr);
   EXPECT_FALSE(type->IsPropertySet(info.GetPtr(), 2));

   // 21: an optional enumeration of the management API.
   Kox::ManagedEntity::Status status = Kox::ManagedEntity::Status::green;
   type->SetProperty(info.GetPtr(), "guestHeartbeatStatus", &status);
   EXPECT_TRUE(type->IsPropertySet(info.GetPtr(), 21));

   // Indexes outside the table: nothing happens, IsSet answers true.
   for (int index : {26, -1}) {
      EXPECT_EQ(type->GetDataTypeInfo()->peek(info.GetPtr(), index), nullptr) << index;
      EXPECT_TRUE(type->GetDataTypeInfo()->isset(info.GetPtr(), index)) << index;
      type->GetDataTypeInfo()->unset(info.GetPtr(), index);
   }
   EXPECT_EQ(typed->GetName(), "vm-a");
}

TEST_F(ZynapiClassesTest, TypesWithoutPropertiesAndTheTaskInfoBase)
{
   auto a = MakeRef<Zynapi::RawFileType>();
   auto b = MakeRef<Zynapi::RawFileType>();
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false));
   EXPECT_TRUE(Modified(a.GetPtr(), b.GetPtr()).empty());
   EXPECT_FALSE(a->_IsEqual(MakeRef<Zynapi::TextFileType>().GetPtr(), false));

   // The disk types derive from the file type: a file-spec property takes them.
   Nurvo::DataObjectType* fileSpec = Nurvo::GetDoType<Zynapi::QipCopySpec::QipFileSpec>();
   Ref<Nurvo::DataObject> spec = fileSpec->CreateInstance();
   auto delta = MakeRef<Zynapi::VirtualDeltaDisk>();
   fileSpec->SetProperty(spec.GetPtr(), "type", static_cast<Any*>(delta.GetPtr()));
   EXPECT_TRUE(fileSpec->IsPropertySet(spec.GetPtr(), "type"));
   EXPECT_THROW(fileSpec->SetProperty(spec.GetPtr(), "type", static_cast<Any*>(spec.GetPtr())),
                Brakvel::TypeMismatchException);

   // The task info extends the management API's: its generation number takes
   // part in comparison and differences after the base's.
   auto t1 = MakeRef<Zynapi::TaskInfo>();
   Kox::TaskInfo* asBase = t1.GetPtr();
   EXPECT_NE(asBase, nullptr);
   Ref<Zynapi::TaskInfo> t2(t1->_Clone());
   EXPECT_TRUE(t1->_IsEqual(t2.GetPtr(), false));
   t2->SetSyncGenNo(9);
   EXPECT_EQ(Modified(t1.GetPtr(), t2.GetPtr()), std::vector<std::string>{"spec.syncGenNo"});
   EXPECT_TRUE(Nurvo::GetDoType<Zynapi::TaskInfo>()->IsA(Nurvo::GetDoType<Kox::TaskInfo>()));
}

TEST_F(ZynapiClassesTest, NotAuthenticatedIsCaughtAsASecurityError)
{
   auto fault = MakeRef<Zynapi::Fault::NotAuthenticated>();
   bool caught = false;
   try {
      fault->Throw();
   } catch (const Nurvo::Fault::SecurityError::Exception& e) {
      caught = true;
      EXPECT_EQ(e.GetFault().GetPtr(), fault.GetPtr()) << "the thrown fault object itself";
      EXPECT_STREQ(e.what(), "zynapi.fault.NotAuthenticated");
   }
   EXPECT_TRUE(caught);
   EXPECT_THROW(fault->Throw(), Zynapi::Fault::NotAuthenticated::Exception);
   EXPECT_THROW(fault->Throw(), Nurvo::MethodFault::Exception);
   EXPECT_EQ(fault->_GetDataType(), Nurvo::GetDoType<Zynapi::Fault::NotAuthenticated>());
}

} // namespace

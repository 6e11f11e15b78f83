// The backup module: types of a management-API version, an empty scope type
// whose objects always compare equal, nested types that do not derive from
// it, and differences of port groups.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.backup/types.h"

#include "nurvo/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::Ref;
using Nurvo::DataObject;
using Nurvo::Type;
using namespace ZynModules;
using Entity = Zyn::Backup::Entity;


// Looks up the zyn.backup types by registered name, compares their records with expected rows,
// then works on objects those types create. Equality and property differences are tried first on a
// type without properties, then on two port groups that start as clones and diverge in one field.
// The last steps put a port group into a switch's array, which exists only once its getter has
// been called.
TEST(BackupTest, FourTypesOfTheManagementApiVersion)
{
   CheckModuleTypes("zyn.backup",
                    {
                       {"zyn.backup.Entity", Type::DATA_OBJECT, "ZynBackupEntity", kDyn, kKox8, 0},
                       {"zyn.backup.Entity.DistributedVirtualSwitch", Type::DATA_OBJECT,
                        "ZynBackupEntityDistributedVirtualSwitch", kDyn, kKox8, 5},
                       {"zyn.backup.Entity.DistributedVirtualPortgroup", Type::DATA_OBJECT,
                        "ZynBackupEntityDistributedVirtualPortgroup", kDyn, kKox8, 4},
                       {"zyn.backup.Entity.UplinkPortConfig", Type::DATA_OBJECT, "ZynBackupEntityUplinkPortConfig", kDyn,
                        kKox8, 4},
                    });
   CheckPrivileges("zyn.backup");
   // The cast result is used unchecked, which holds because the rows above are all data objects.
   // With 0, 5, 4 and 4 own properties, the inner loop covers 13.
   for (const Type* type : ModuleTypes("zyn.backup")) {
      for (const Nurvo::PropertyInfo& p : dynamic_cast<const Nurvo::DataObjectType*>(type)->GetOwnProperties()) {
         EXPECT_STREQ(p.GetVersionName(), kKox8) << type->GetName() << "." << p.GetName();
      }
   }
   EXPECT_EQ(Property("zyn.backup.Entity.DistributedVirtualSwitch", "uplinkPortgroups").GetFlags(),
             Nurvo::F_ARRAY | Nurvo::F_OPTIONAL);
   EXPECT_EQ(Property("zyn.backup.Entity.UplinkPortConfig", "pnicDevice").GetFlags(), Nurvo::F_OPTIONAL);
}

TEST(BackupTest, EmptyScopeTypeAlwaysComparesEqual)
{
   Ref<Entity> a = Make<Entity>("zyn.backup.Entity");
   Ref<Entity> b = Make<Entity>("zyn.backup.Entity");
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false));
   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b.GetPtr(), "e", diff);
   EXPECT_TRUE(diff.IsEmpty());
   const Nurvo::DataTypeInfo* record = DoType("zyn.backup.Entity")->GetDataTypeInfo();
   // With no properties even index 0 is out of range. The two functions answer differently there:
   // peek gives null while isset gives true, so isset cannot tell whether an index exists.
   for (int index : {-1, 0, 1}) {
      EXPECT_EQ(record->peek(a.GetPtr(), index), nullptr);
      EXPECT_TRUE(record->isset(a.GetPtr(), index));
   }
   // The nested types only take their scope from it.
   Ref<DataObject> dvs = DoType("zyn.backup.Entity.DistributedVirtualSwitch")->CreateInstance();
   EXPECT_EQ(dynamic_cast<Entity*>(dvs.GetPtr()), nullptr);
   EXPECT_NE(dynamic_cast<Entity::DistributedVirtualSwitch*>(dvs.GetPtr()), nullptr);
}

TEST(BackupTest, PortGroupsDifferingInTheSwitchIdHaveOneDifference)
{
   Ref<Entity::DistributedVirtualPortgroup> a =
      Make<Entity::DistributedVirtualPortgroup>("zyn.backup.Entity.DistributedVirtualPortgroup");
   a->SetDvsUuid("50 2e");
   a->GetPortKeys()->Append("7");
   // The clone is taken before the switch ids diverge, so the equality check covers the id and the
   // port keys.
   Ref<Entity::DistributedVirtualPortgroup> b(a->_Clone());
   EXPECT_TRUE(b->_IsEqual(a.GetPtr(), false));
   EXPECT_NE(b->GetPortKeys(), a->GetPortKeys()) << "the copy has its own array";
   b->SetDvsUuid("50 2f");
   EXPECT_FALSE(b->_IsEqual(a.GetPtr(), false));
   Nurvo::PropertyDiffSet diff;
   b->_DiffProperties(a.GetPtr(), "pg", diff);
   // The assertion also guards the index into modified below. The path is the prefix given to
   // _DiffProperties, a dot and the property name: "pg" and "dvsUuid" give "pg.dvsUuid".
   ASSERT_EQ(diff.modified.size(), 1u);
   EXPECT_EQ(std::string(diff.modified[0]), "pg.dvsUuid");
   EXPECT_TRUE(diff.added.empty());
   EXPECT_TRUE(diff.deleted.empty());

   // The switch's own array of nested port groups is made on first use.
   Ref<Entity::DistributedVirtualSwitch> dvs =
      Make<Entity::DistributedVirtualSwitch>("zyn.backup.Entity.DistributedVirtualSwitch");
   // Peek must come first: the Get call on the next line creates the array, and the appended
   // element makes the property count as set.
   EXPECT_EQ(dvs->PeekUplinkPortgroups(), nullptr);
   dvs->GetUplinkPortgroups()->Append(a);
   EXPECT_TRUE(DoType("zyn.backup.Entity.DistributedVirtualSwitch")->IsPropertySet(dvs.GetPtr(), "uplinkPortgroups"));
}

} // namespace

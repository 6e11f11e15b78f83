// Soft constraints of disk moves: the order in which they are dropped, the
// options that keep some, their checks on candidate moves and the warnings
// that dropped constraints attach to recommendations.

#include "qorStorageTestFixture.h"
#include "logCapture.h"
#include "storageTestSupport.h"

#include "kox/faults.h"

#include "wyx/algo/engine/qorStorageSoftConstraints.h"
#include "wyx/algo/qorAction.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using QorTest::StorageFixture;

std::vector<int> DropAll(SoftConstraintChecker& checker, const QorStorageIOModule& module)
{
   std::vector<int> order;
   for (int i = 0; i < 12; ++i) {
      const size_t before = checker._inactiveConstraints.size();
      if (!checker.DropConstraint(module)) {
         break;
      }
      for (const auto& entry : checker._inactiveConstraints) {
         if (std::find(order.begin(), order.end(), entry.first) == order.end()) {
            order.push_back(entry.first);
         }
      }
      EXPECT_EQ(checker._inactiveConstraints.size(), before + 1);
   }
   return order;
}

TEST(SoftConstraintChecker, DropOrderAndOptionsThatKeepConstraints)
{
   const struct {
      const char* correlation;
      const char* enforceIo;
      const char* profiles;
      std::vector<int> order;
   } cases[] = {
      {"1", "0", "0", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"2", "0", "0", {9, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"0", "1", "2", {9, 7, 5, 3, 2, 1, 0}},
      // Profiles enforced at level 1 may still be dropped; only 2 keeps them.
      {"1", "0", "1", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.correlation);
      StorageFixture f({1}, 1000);
      f.SetOption("EnforceCorrelationForAffinity", c.correlation);
      f.SetOption("EnforceIOReservations", c.enforceIo);
      f.SetOption("EnforceStorageProfiles", c.profiles);
      SoftConstraintChecker checker;
      EXPECT_EQ(checker._currConstraint, 9);
      EXPECT_EQ(DropAll(checker, *f.module), c.order);
      // Once the walk passed the lowest rank nothing more is dropped.
      EXPECT_FALSE(checker.DropConstraint(*f.module));
      EXPECT_EQ(checker._activeConstraints.size() + checker._inactiveConstraints.size(), 10u);
   }
}

TEST(SoftConstraintChecker, DropByRankLeavesTheCursor)
{
   StorageFixture f({1}, 1000);
   QorStorageTunables::enforceIoReservations = true;
   SoftConstraintChecker checker;
   QorTest::LogCapture log;
   EXPECT_TRUE(checker.DropConstraint(*f.module, SOFT_CONSTR_IO_RESERV));
   EXPECT_TRUE(log.Contains("Dropping constraint: softconstraint-SOFT_CONSTR_IO_RESRV to find more moves"));
   // Dropping the reservation constraint stops reservations counting.
   EXPECT_FALSE(QorStorageTunables::enforceIoReservations);
   EXPECT_EQ(checker._currConstraint, 9);
   EXPECT_FALSE(checker.DropConstraint(*f.module, SOFT_CONSTR_IO_RESERV));
   EXPECT_EQ(DropAll(checker, *f.module), (std::vector<int>{6, 9, 8, 7, 5, 4, 3, 2, 1, 0}));
}

TEST(SoftConstraintChecker, TagsRefuseDedupeCrossingAndSharedThinProvisioning)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDatastore* a = s->FindDatastore(100);
   QorRebalDatastore* b = s->FindDatastore(101);
   const struct {
      const char* dedupeA;
      const char* dedupeB;
      const char* thinA;
      const char* thinB;
      bool passes;
      QorReasonCode warning;
   } cases[] = {
      {SWYX_NO_ID.c_str(), SWYX_NO_ID.c_str(), SWYX_NO_ID.c_str(), SWYX_NO_ID.c_str(), true, QOR_WARNING_INVALID},
      {"d1", "d2", SWYX_NO_ID.c_str(), SWYX_NO_ID.c_str(), false, dedupeBackingCrossed},
      {"d1", "d1", "t1", "t2", true, QOR_WARNING_INVALID},
      {SWYX_NO_ID.c_str(), "d1", "t1", "t1", false, thinProvBackingShared},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.passes);
      a->_dedupeBackingId = c.dedupeA;
      b->_dedupeBackingId = c.dedupeB;
      a->_thinProvBackingId = c.thinA;
      b->_thinProvBackingId = c.thinB;
      QorReasonCode warning = QOR_WARNING_INVALID;
      EXPECT_EQ(DatastoreTagConstraint::CheckTags(a, b, warning), c.passes);
      EXPECT_EQ(warning, c.warning);
      const QorDisk& disk = *f.e.cluster.Vm(2)->_disks.front();
      EXPECT_EQ(s->_softConstr.CheckStorageConstraints(disk, b, *s), c.passes);
   }
}

TEST(SoftConstraintChecker, DroppedConstraintsMarkRecommendations)
{
   StorageFixture f({2, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   s->FindDatastore(100)->_dedupeBackingId = "d1";
   s->FindDatastore(101)->_dedupeBackingId = "d2";
   f.datastores.at(100)->_szabrixCostTable[COST_HIGH] = {101};
   // Refused while active.
   SingleFault fault;
   EXPECT_FALSE(s->FindDisk(1002)->AffinityPermitsHost(s->FindDatastore(101), *s, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::StorageZabrixIncompatible>(fault._fault));

   // One recommendation that moves both disks across the boundary.
   auto rec = Brakvel::MakeRef<QorRecommendation>(4, balanceDatastoreSpaceUsage);
   rec->AddAction(QorCreateStorageZabrixAction(*s->FindDisk(1002), 101));
   rec->AddAction(QorCreateStorageZabrixAction(*s->FindDisk(1003), 101));
   rec->SetAuto(true);
   s->_recList.push_back(rec);

   s->_softConstr.AttachWarnings(*s);
   EXPECT_EQ(rec->_warning, QOR_WARNING_INVALID);

   while (s->_softConstr.DropConstraint(*f.module)) {
   }
   EXPECT_TRUE(s->FindDisk(1002)->AffinityPermitsHost(s->FindDatastore(101), *s, fault));
   s->_softConstr.AttachWarnings(*s);
   // Lower ranks are attached later and win: the migration-cost warning of
   // rank 1 overwrites the tag warning of rank 7.
   EXPECT_EQ(rec->_warning, additionalStorageMigrationCost);
   for (const auto& action : rec->_action) {
      EXPECT_FALSE(action->IsAuto());
   }

   f.datastores.at(100)->_szabrixCostTable.clear();
   rec->_warning = QOR_WARNING_INVALID;
   s->_softConstr.AttachWarnings(*s);
   EXPECT_EQ(rec->_warning, dedupeBackingCrossed);
}

TEST(SoftConstraintChecker, SpaceThresholdKeepsTheDestinationsFreeSpace)
{
   StorageFixture f({1, 0}, 30000, 100000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDatastore* dst = s->FindDatastore(101);
   const QorDisk& disk = *f.e.cluster.Vm(2)->_disks.front();
   SpaceThresholdConstraint constraint;
   // 100000 - 0 - 30000 >= 20000.
   EXPECT_TRUE(constraint.CheckStorageConstraint(dst, disk, *s));
   // 100000 - 50000 - 30000 = 20000: exactly the free space to keep.
   dst->_usedMB = 50000;
   EXPECT_TRUE(constraint.CheckStorageConstraint(dst, disk, *s));
   // One MB less than that.
   dst->_usedMB = 50001;
   EXPECT_FALSE(constraint.CheckStorageConstraint(dst, disk, *s));
   dst->_usedMB = 60000;
   EXPECT_FALSE(constraint.CheckStorageConstraint(dst, disk, *s));
}

// The correlation check: datastore 100, where the disk is, is correlated
// with 101 only.
TEST(QorStorageSoftConstraints, CorrelatedDestinationIsRefused)
{
   StorageFixture f({1, 0, 0}, 1000);
   f.datastores.at(100)->_correlatedDatastores = {101};
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const QorDisk& disk = *f.e.cluster.Vm(2)->_disks.front();
   DatastoreCorrelationConstraint constraint;
   EXPECT_FALSE(constraint.CheckStorageConstraint(s->FindDatastore(101), disk, *s));
   EXPECT_TRUE(constraint.CheckStorageConstraint(s->FindDatastore(102), disk, *s));
   EXPECT_FALSE(s->_softConstr.CheckStorageConstraints(disk, s->FindDatastore(101), *s));
   EXPECT_TRUE(s->_softConstr.CheckStorageConstraints(disk, s->FindDatastore(102), *s));
}

// A make-room search that a soft constraint refused fails again from the
// same state only while that constraint is in force: a refusal made during
// a search is noted in the search's record, which the memo keeps with the
// failed search, and the snapshot tells which constraints are in force.
TEST(QorStorageSoftConstraints, RefusalsDuringAMakeRoomSearchAreNotedForItsMemo)
{
   StorageFixture f({1, 0, 0}, 1000);
   f.datastores.at(100)->_correlatedDatastores = {101};
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const QorDisk& disk = *f.e.cluster.Vm(2)->_disks.front();
   const uint32_t all = (1u << 10) - 1;
   EXPECT_EQ(s->ActiveSoftConstraints(), all);

   // Outside a search nothing is noted.
   EXPECT_FALSE(s->_softConstr.CheckStorageConstraints(disk, s->FindDatastore(101), *s));
   s->_makeRoomWork = std::make_shared<QorMakeRoomWork>();
   EXPECT_TRUE(s->_softConstr.CheckStorageConstraints(disk, s->FindDatastore(102), *s));
   EXPECT_EQ(s->_makeRoomWork->refused, 0u);
   EXPECT_FALSE(s->_softConstr.CheckStorageConstraints(disk, s->FindDatastore(101), *s));
   EXPECT_EQ(s->_makeRoomWork->refused, 1u << SOFT_CONSTR_CORRELATION);
   s->_makeRoomWork = nullptr;

   ASSERT_TRUE(s->_softConstr.DropConstraint(*f.module, SOFT_CONSTR_CORRELATION));
   EXPECT_EQ(s->ActiveSoftConstraints(), all & ~(1u << SOFT_CONSTR_CORRELATION));
}

// The profile check on one snapshot: VM 2's disk (object 1002, profile
// "gold") sits on datastore 100; the option and the profiles each datastore
// supports change from case to case.
TEST(QorStorageSoftConstraints, ProfileCheck)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorDisk& disk = *f.e.cluster.Vm(2)->_disks.front();
   using Profiles = std::set<std::string>;
   const struct {
      const char* name;
      const char* enforce;
      const char* profile;
      Profiles on100;
      Profiles on101;
      bool noProfileChange;
      QorId dst;
      bool passes;
   } cases[] = {
      // Not enforced: any destination passes.
      {"not enforced", "0", "gold", {}, {"silver"}, false, 101, true},
      // A disk without a profile has nothing to keep.
      {"no profile", "1", "", {}, {"silver"}, false, 101, true},
      {"destination supports it", "1", "gold", {}, {"silver", "gold"}, false, 101, true},
      {"destination lacks it", "1", "gold", {"gold"}, {"silver"}, false, 101, false},
      {"level 2 enforces too", "2", "gold", {}, {"silver"}, false, 101, false},
      // Marked to keep its datastore while that one supports the profile:
      // only the current datastore passes, even when another supports it.
      {"kept, another datastore", "1", "gold", {"gold"}, {"gold"}, true, 101, false},
      {"kept, its own datastore", "1", "gold", {"gold"}, {"gold"}, true, 100, true},
      // The current datastore lacks the profile: the mark holds nothing.
      {"kept, current lacks it", "1", "gold", {"silver"}, {"gold"}, true, 101, true},
   };
   StorageProfileConstraint constraint;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      f.SetOption("EnforceStorageProfiles", c.enforce);
      disk._profileId = c.profile;
      disk._noProfileChange = c.noProfileChange;
      f.datastores.at(100)->_supportedProfiles = c.on100;
      f.datastores.at(101)->_supportedProfiles = c.on101;
      EXPECT_EQ(constraint.CheckStorageConstraint(s->FindDatastore(c.dst), disk, *s), c.passes);
   }
}

// The profile warning: migrations test each of their disks against the
// destination, placements the disk behind the action's target object;
// datastore 101 supports "silver" only, 100 and 102 "gold", which both disks
// (1002 on 100, 1900 of the powered-off VM 900) want.
TEST(QorStorageSoftConstraints, ProfileWarningOnMigrationsAndPlacements)
{
   StorageFixture f({1, 0, 0}, 1000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   f.SetOption("EnforceStorageProfiles", "1");
   f.e.cluster.Vm(2)->_disks.front()->_profileId = "gold";
   f.e.cluster.Vm(900)->_disks.front()->_profileId = "gold";
   f.datastores.at(100)->_supportedProfiles = {"gold"};
   f.datastores.at(101)->_supportedProfiles = {"silver"};
   f.datastores.at(102)->_supportedProfiles = {"gold"};
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   auto migrateTo = [&](QorId dst) -> Brakvel::Ref<QorActionBase> {
      return QorCreateStorageZabrixAction(*s->FindDisk(1002), dst);
   };
   auto placeOn = [](QorId dst, QorActionType type) -> Brakvel::Ref<QorActionBase> {
      return Brakvel::MakeRef<QorActionInitPlace>(1900, dst, QOR_INVALID_ID, QOR_INVALID_ID, true, type);
   };
   const char* const kMigrationLine =
      "[AttachWarning] Attaching warning for dropped constraint softconstraint-SOFT_CONSTR_STORAGE_PROFILE";
   const char* const kPlacementLine = "Attaching warning for dropped constraint softconstraint-SOFT_CONSTR_STORAGE_PROFILE";
   const struct {
      const char* name;
      std::vector<Brakvel::Ref<QorActionBase>> actions;
      // The line logged, when warned.
      const char* logged;
   } cases[] = {
      {"migration to a datastore without the profile", {migrateTo(101)}, kMigrationLine},
      {"migration to one with it", {migrateTo(102)}, nullptr},
      {"placement", {placeOn(101, INIT_PLACE_ACTION)}, kPlacementLine},
      {"storage placement", {placeOn(101, STORAGE_PLACEMENT)}, kPlacementLine},
      {"placement on a datastore with the profile", {placeOn(102, STORAGE_PLACEMENT)}, nullptr},
      // A passing action does not end the scan.
      {"passing migration, then a refused placement", {migrateTo(102), placeOn(101, INIT_PLACE_ACTION)},
       kPlacementLine},
   };
   StorageProfileConstraint constraint;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto rec = Brakvel::MakeRef<QorRecommendation>(4, balanceDatastoreSpaceUsage);
      for (const auto& action : c.actions) {
         rec->AddAction(action);
      }
      rec->SetAuto(true);
      QorTest::LogCapture log;
      constraint.AttachWarning(*s, *rec);
      const bool warned = c.logged != nullptr;
      EXPECT_EQ(rec->_warning, warned ? storageProfileMismatch : QOR_WARNING_INVALID);
      for (const auto& action : rec->_action) {
         EXPECT_EQ(action->IsAuto(), !warned);
      }
      EXPECT_EQ(log.Count("Attaching warning for dropped constraint"), warned ? 1u : 0u);
      if (warned) {
         EXPECT_TRUE(log.Contains(c.logged));
      }
   }
}

} // namespace

// The search for disk moves: which datastores count as overloaded, the I/O
// filters and cost-benefit, the best proposal, the threshold repair and the
// evacuation of datastores.

#include "qorStorageTestFixture.h"
#include "logCapture.h"
#include "storageTestSupport.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using QorTest::StorageFixture;

std::vector<QorId> DatastoreIds(const std::vector<QorRebalDatastore*>& list)
{
   std::vector<QorId> ids;
   for (const QorRebalDatastore* ds : list) {
      ids.push_back(ds->GetId());
   }
   return ids;
}

// Datastore 100 slow (latency 20 ms) with three busy disks, 101 fast with
// one.
void MakeIo(StorageFixture& f)
{
   f.SetDsStats(100, 1.0, 5.0, 20.0);
   f.SetDsStats(101, 1.0, 5.0, 2.0);
   for (QorId vm = 2; vm <= 5; ++vm) {
      f.e.cluster.stats->AddTulkStats(1000 + vm, QorTest::StorageStatsWithWeights(100));
   }
}

TEST(StorageMoveSearch, OverloadedDatastoresPerResource)
{
   StorageFixture f({3, 1}, 1000);
   MakeIo(f);
   {
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      EXPECT_EQ(DatastoreIds(list), std::vector<QorId>{100});
      EXPECT_TRUE(s->FindDatastore(100)->_rscOverloaded[QOR_RESOURCE_SIO]);
      s->GetOverloadedDatastores(list, QOR_RESOURCE_DISKSPACE);
      EXPECT_TRUE(list.empty());

      // A datastore that took the most modifications stops I/O listing.
      s->FindDatastore(101)->_numModifications = 3;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      EXPECT_TRUE(list.empty());
   }
   {
      // Below the imbalance threshold nothing is listed for I/O.
      f.SetOption("IoLoadBalancingImblThreshold", "100");
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      EXPECT_TRUE(list.empty());
   }
   {
      f.SetOption("IoLoadBalancingImblThreshold", "4");
      f.SetOption("EnableIoLoadBalancing", "0");
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      EXPECT_TRUE(list.empty());
      QorMoveProp prop(s->FindDisk(1002), s->FindDatastore(101), balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      EXPECT_FALSE(s->IoFilters(s->FindDatastore(100), s->FindDatastore(101), prop));
      EXPECT_EQ(s->_ioFiltersFailed, 1);
   }
}

TEST(StorageMoveSearch, SpaceOverloadListed)
{
   StorageFixture f({3, 0}, 30000, 100000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   std::vector<QorRebalDatastore*> list;
   s->GetOverloadedDatastores(list, QOR_RESOURCE_DISKSPACE);
   EXPECT_EQ(DatastoreIds(list), std::vector<QorId>{100});
   EXPECT_GT(s->FindDatastore(100)->SpaceUsedAboveThreshMB(), 9000);
}

TEST(StorageMoveSearch, CostBenefit)
{
   StorageFixture f({3, 1}, 1000);
   MakeIo(f);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1002);
   QorMoveProp prop(disk, s->FindDatastore(101), balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
   const float cb = s->ComputeCostBenefit(prop);
   EXPECT_EQ(prop._costbenefit, cb);

   // A move that outlasts the stable time is never worth it.
   disk->_migrationTime = 86401;
   EXPECT_EQ(s->ComputeCostBenefit(prop), -1.0f);
   f.SetOption("CostBenefit", "0");
   EXPECT_EQ(s->ComputeCostBenefit(prop), 0.0f);
   QorMoveProp empty;
   EXPECT_EQ(s->ComputeCostBenefit(empty), -1.0f);

   // Without a usable slope the benefit is -1.
   s->FindDatastore(101)->_dsStats.slope = 0.00005;
   EXPECT_EQ(s->ComputeMoveBenefit(prop), -1.0f);
}

TEST(StorageMoveSearch, IoFiltersTakeACostBenefitOfZero)
{
   // Disk 1002 from the slow datastore 100 to the fast 101: the latency and
   // load filters pass, so the cost-benefit decides, with and without them.
   struct Case {
      const char* disableFilters;
      const char* costBenefit;
      int migrationTime;
      bool passes;
   };
   const Case cases[] = {
      // The cost-benefit off makes every move's cost-benefit exactly 0: enough.
      {"0", "0", 0, true},
      {"1", "0", 0, true},
      // A move that outlasts the stable time has a cost-benefit of -1.
      {"0", "1", 86401, false},
      {"1", "1", 86401, false},
   };
   for (const Case& c : cases) {
      StorageFixture f({3, 1}, 1000);
      MakeIo(f);
      f.SetOption("DisableIOLBFilters", c.disableFilters);
      f.SetOption("CostBenefit", c.costBenefit);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      QorRebalDisk* disk = s->FindDisk(1002);
      if (c.migrationTime > 0) {
         disk->_migrationTime = c.migrationTime;
      }
      QorMoveProp prop(disk, s->FindDatastore(101), balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      EXPECT_EQ(s->IoFilters(s->FindDatastore(100), s->FindDatastore(101), prop), c.passes)
         << c.disableFilters << ' ' << c.costBenefit;
      EXPECT_EQ(s->_ioFiltersFailed, c.passes ? 0 : 1);
   }
}

TEST(StorageMoveSearch, BestIoMoveGoesToTheFastDatastore)
{
   StorageFixture f({3, 1}, 1000);
   MakeIo(f);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   std::vector<QorRebalDatastore*> list;
   s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
   ASSERT_EQ(list.size(), 1u);
   QorMoveProp best;
   for (const auto& entry : list.front()->_vms) {
      s->EvaluateMoveProp(list.front(), s->FindDatastore(101), entry.second.GetPtr(), balanceDatastoreIOLoad, best);
   }
   ASSERT_TRUE(best.IsValid());
   EXPECT_EQ(best._dest->GetId(), 101);
   EXPECT_GT(best._rating, 0);
   // Equal goodness keeps the earlier proposal.
   const QorResourceConsumerInfo* first = best._target;
   s->EvaluateMoveProp(list.front(), s->FindDatastore(101), const_cast<QorResourceConsumerInfo*>(first),
                       balanceDatastoreIOLoad, best);
   EXPECT_EQ(best._target, first);
   EXPECT_FALSE(s->CheckTransientConditions(best));
   s->AddRecommendation(best);
   ASSERT_EQ(s->_recList.size(), 1u);
   const auto& action = s->_recList.front()->_action.front();
   EXPECT_EQ(action->GetType(), STORAGE_ZABRIX_ACTION);
   // The moved disk is now in migration: no further move for it.
   EXPECT_TRUE(s->CheckTransientConditions(best));
}

TEST(StorageMovesBest, OnlyAStrictlyBetterProposalReplacesTheBest)
{
   // Disks 1002 and 1003 on the slow datastore 100 are alike: their moves
   // to 101 have the same goodness, so the one evaluated first stays best,
   // in either order.
   StorageFixture f({3, 1}, 1000);
   MakeIo(f);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   std::vector<QorRebalDatastore*> list;
   s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
   ASSERT_EQ(DatastoreIds(list), std::vector<QorId>{100});
   QorRebalDatastore* src = s->FindDatastore(100);
   QorRebalDatastore* dst = s->FindDatastore(101);
   float goodness[2] = {};
   for (int i = 0; i < 2; ++i) {
      QorMoveProp alone;
      s->EvaluateMoveProp(src, dst, s->FindDisk(1002 + i), balanceDatastoreIOLoad, alone);
      ASSERT_TRUE(alone.IsValid());
      goodness[i] = alone._goodness;
   }
   ASSERT_EQ(goodness[0], goodness[1]);
   for (const QorId first : {QorId(1002), QorId(1003)}) {
      SCOPED_TRACE(first);
      QorMoveProp best;
      s->EvaluateMoveProp(src, dst, s->FindDisk(first), balanceDatastoreIOLoad, best);
      s->EvaluateMoveProp(src, dst, s->FindDisk(first == 1002 ? 1003 : 1002), balanceDatastoreIOLoad, best);
      ASSERT_TRUE(best.IsValid());
      EXPECT_EQ(best._target->GetId(), first);
   }
}

TEST(StorageMovesBest, OnlyARatedMoveIsProposed)
{
   // The move of disk 1002 from the slow datastore 100 to the fast 101 has
   // a goodness g in (0, 1). The I/O metric (two datastores) turns the raw
   // thresholds into 2 x t x t / 2: rating 0 when the first threshold
   // (MinImbalance / 1000)^2 is at least g, else rating i for the first
   // i x GoodnessPerStar / 1000, squared, that is at least g (4 past the
   // third). A move rated 0 is never proposed; one rated 1 or more is.
   const struct {
      const char* minImbalance;
      const char* goodnessPerStar;
      int rating;
   } cases[] = {{"1000", "1000", 0}, {"0", "1000", 1}, {"0", "1", 4}};
   for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.minImbalance) + " " + c.goodnessPerStar);
      StorageFixture f({3, 1}, 1000);
      MakeIo(f);
      f.SetOption("MinImbalance", c.minImbalance);
      f.SetOption("GoodnessPerStar", c.goodnessPerStar);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      ASSERT_EQ(DatastoreIds(list), std::vector<QorId>{100});
      QorMoveProp prop(s->FindDisk(1002), s->FindDatastore(101), balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      const float goodness = s->ComputeMoveGoodness(prop);
      ASSERT_GT(goodness, 0.0f);
      ASSERT_LT(goodness, 1.0f);
      QorMoveProp best;
      s->EvaluateMoveProp(s->FindDatastore(100), s->FindDatastore(101), s->FindDisk(1002), balanceDatastoreIOLoad,
                          best);
      EXPECT_EQ(best.IsValid(), c.rating > 0);
      if (best.IsValid()) {
         EXPECT_EQ(best._rating, c.rating);
         EXPECT_EQ(best._goodness, goodness);
      }
   }
}

TEST(StorageMoveSearch, SpaceRepairMovesTheCheapestDisks)
{
   StorageFixture f({3, 0}, 30000, 100000);
   // The smallest disk first.
   f.e.cluster.Vm(3)->_disks.front()->_committedMB = 10000;
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   s->_faults.AddFault(balanceDatastoreSpaceUsage, 7, 100, Brakvel::MakeRef<Kox::Fault::NoDiskSpace>());
   EXPECT_TRUE(s->FixThresholdViolations(QOR_RESOURCE_DISKSPACE));
   ASSERT_EQ(s->_recList.size(), 1u);
   const auto* move = dynamic_cast<const QorActionStorageZabrix*>(s->_recList.front()->_action.front().GetPtr());
   ASSERT_NE(move, nullptr);
   EXPECT_EQ(move->GetVmId(), 1003);
   EXPECT_EQ(move->GetDstId(), 101);
   EXPECT_EQ(s->_recList.front()->_reason, balanceDatastoreSpaceUsage);
   // The repaired datastore's faults of that reason are gone.
   EXPECT_EQ(s->_faults.GetFaultsByReasonVm(balanceDatastoreSpaceUsage, 7), nullptr);
   EXPECT_LE(s->FindDatastore(100)->SpaceUsedAboveThreshMB(), 0);
}

TEST(StorageMovesRepair, SpaceRepairMovesUntilNoExcess)
{
   // Datastore 100 of 100000 MB keeps 20000 MB free and holds disks 1002
   // (40000 MB), 1003 and 1004 (10000 MB, the cheapest). The repair moves
   // the cheapest disks to datastore 101 until the excess is 0 or less:
   // 1003 of 40000 MB leaves 80000 MB after the first move (excess 0, done);
   // 1003 of 40002 MB leaves an excess of 1 (80002 MB count as 80001
   // through the single-precision ratio), so 1002 goes as well.
   const struct {
      int second;
      std::vector<QorId> moved;
   } cases[] = {{40000, {1004}}, {40002, {1004, 1002}}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.second);
      StorageFixture f({3, 0}, 40000, 100000);
      f.e.cluster.Vm(3)->_disks.front()->_committedMB = c.second;
      f.e.cluster.Vm(4)->_disks.front()->_committedMB = 10000;
      f.datastores.at(100)->_usedMB = 40000 + c.second + 10000;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      EXPECT_TRUE(s->FixThresholdViolations(QOR_RESOURCE_DISKSPACE));
      std::vector<QorId> moved;
      for (const auto& rec : s->_recList) {
         // A repair move is a four-star recommendation.
         EXPECT_EQ(rec->_rating, 4);
         const auto* move = dynamic_cast<const QorActionStorageZabrix*>(rec->_action.front().GetPtr());
         ASSERT_NE(move, nullptr);
         EXPECT_EQ(move->GetDstId(), 101);
         moved.push_back(move->GetVmId());
      }
      EXPECT_EQ(moved, c.moved);
      EXPECT_LE(s->FindDatastore(100)->SpaceUsedAboveThreshMB(), 0);
   }
}

TEST(StorageMovesRepair, ReservationRepairCountsEachMove)
{
   // Datastore 100 grants 100 reserved IOPS to disks 1002, 1003 and 1004
   // (10000, 20000 and 30000 MB: cheapest first in that order). The repair
   // moves them to datastore 101 one at a time and reads the excess after
   // each move, which has taken the disk's reservation along:
   //   30 + 10 + 80 = 120, excess 20; 1002 leaves 90 (excess -10): done;
   //   10 + 10 + 100 = 120, excess 20; 1002 leaves 110 (10), 1003 leaves
   //   100 (0): done.
   // A repair that did not count its moves would move all three disks and
   // report the datastore unrepaired with the excess still 20.
   const struct {
      int reserved[3];
      std::vector<QorId> moved;
   } cases[] = {{{30, 10, 80}, {1002}}, {{10, 10, 100}, {1002, 1003}}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.moved.size());
      StorageFixture f({3, 0}, 10000);
      f.datastores.at(100)->_userReservedIops = 100;
      for (int i = 0; i < 3; ++i) {
         f.e.cluster.Vm(2 + i)->_disks.front()->_committedMB = 10000 * (i + 1);
         f.e.cluster.Vm(2 + i)->_disks.front()->_reservedIops = c.reserved[i];
      }
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      ASSERT_EQ(s->FindDatastore(100)->ReservedIOPSAboveCapacity(), 20);
      EXPECT_TRUE(s->FixThresholdViolations(QOR_RESOURCE_RESERV_IOPS));
      std::vector<QorId> moved;
      for (const auto& rec : s->_recList) {
         EXPECT_EQ(rec->_reason, balanceDatastoreIOPSReservation);
         const auto* move = dynamic_cast<const QorActionStorageZabrix*>(rec->_action.front().GetPtr());
         ASSERT_NE(move, nullptr);
         EXPECT_EQ(move->GetDstId(), 101);
         moved.push_back(move->GetVmId());
      }
      EXPECT_EQ(moved, c.moved);
      EXPECT_LE(s->FindDatastore(100)->ReservedIOPSAboveCapacity(), 0);
   }
}

TEST(StorageMoveSearch, EvacuationOfADatastore)
{
   const struct {
      bool otherGoingDown;
      bool ok;
      size_t recs;
   } cases[] = {{false, true, 2}, {true, false, 0}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.otherGoingDown);
      StorageFixture f({2, 0}, 1000);
      f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
      if (c.otherGoingDown) {
         f.datastores.at(101)->_dstate = QOR_HOST_GOING_DOWN;
      }
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      EXPECT_EQ(s->GetEvacuationMoves(), c.ok);
      EXPECT_EQ(s->_recList.size(), c.recs);
      if (c.otherGoingDown) {
         for (const QorId disk : {QorId(1002), QorId(1003)}) {
            SingleFault fault;
            EXPECT_TRUE(s->_faults.GetFaultByReasonVmHost(datastoreMaint, disk, QOR_INVALID_ID, fault));
            EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::NoConnectedDatastore>(fault._fault));
         }
      } else {
         for (const auto& rec : s->_recList) {
            EXPECT_EQ(rec->_reason, datastoreMaint);
         }
      }
   }
}

// The committed MB of the first disk of the VM, with its datastore's used
// space to match.
void ResizeDisk(StorageFixture& f, QorId vmId, int committedMB)
{
   Brakvel::Ref<QorDisk> disk = f.e.cluster.Vm(vmId)->_disks.front();
   f.datastores.at(disk->_datastoreId)->_usedMB += committedMB - disk->_committedMB;
   disk->_committedMB = committedMB;
}

// The snapshot of the fixture without the soft free-space threshold, so
// that a datastore may be filled to its capacity (as the module's runs do
// once they have dropped that constraint).
Brakvel::Ref<QorStorageIOSnapshot> SnapshotToCapacity(StorageFixture& f)
{
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_TRUE(s->_softConstr.DropConstraint(*f.module, SOFT_CONSTR_SPACE_THRESH));
   return s;
}

// The (disk, destination) of each storage move of the recommendations.
std::vector<std::pair<QorId, QorId>> Moves(const QorRecList& recs)
{
   std::vector<std::pair<QorId, QorId>> moves;
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
            moves.emplace_back(move->GetVmId(), move->GetDstId());
         }
      }
   }
   return moves;
}

TEST(StorageMovesPending, AppliedMoveCarriesTheDiskReservation)
{
   // A pending move of disk 1002 (30 reserved IOPS) takes its reservation
   // from the source datastore to the destination; an end the snapshot does
   // not hold (4242) is left out, and an unknown disk moves nothing. The
   // move is no modification of either datastore.
   const struct {
      QorId disk;
      QorId src;
      QorId dst;
      int64_t change100;
      int64_t change101;
   } cases[] = {
      {1002, 100, 101, -30, 30},
      {1002, 4242, 101, 0, 30},
      {1002, 100, 4242, -30, 0},
      {4242, 100, 101, 0, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.disk << ": " << c.src << " -> " << c.dst);
      StorageFixture f({1, 0}, 1000);
      f.e.cluster.Vm(2)->_disks.front()->_reservedIops = 30;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      QorRebalDatastore* ds[2] = {s->FindDatastore(100), s->FindDatastore(101)};
      const int64_t reserved[2] = {ds[0]->_reservedIopsTotal, ds[1]->_reservedIopsTotal};
      const int modifications[2] = {ds[0]->_numModifications, ds[1]->_numModifications};
      s->ApplyMoveTulk(c.disk, c.src, c.dst);
      EXPECT_EQ(ds[0]->_reservedIopsTotal - reserved[0], c.change100);
      EXPECT_EQ(ds[1]->_reservedIopsTotal - reserved[1], c.change101);
      EXPECT_EQ(ds[0]->_numModifications, modifications[0]);
      EXPECT_EQ(ds[1]->_numModifications, modifications[1]);
   }
}

TEST(StorageMovesMandatory, EvacuationMakesRoomWithAPrerequisiteMove)
{
   // Datastore 100 goes into maintenance with disk 1 of VM 2 (object 2002,
   // 6000 MB); 101 and 102 of 10000 MB hold 1002 and 1003 (5000 MB each), so
   // 2002 fits on neither as they are. The evacuation moves the disk of one
   // of them to the other first, then 2002 into the room made.
   StorageFixture f({0, 1, 1}, 5000, 10000);
   f.AddDisk(2, 1, 100, 6000);
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   Brakvel::Ref<QorStorageIOSnapshot> s = SnapshotToCapacity(f);
   EXPECT_TRUE(s->GetEvacuationMoves());
   const std::vector<std::pair<QorId, QorId>> moves = Moves(s->_recList);
   ASSERT_EQ(moves.size(), 2u);
   std::map<QorId, QorId> to(moves.begin(), moves.end());
   ASSERT_EQ(to.count(2002), 1u);
   const QorId room = to.at(2002);
   ASSERT_TRUE(room == 101 || room == 102);
   // The disk that was there went to the other datastore.
   const QorId displaced = room == 101 ? 1002 : 1003;
   ASSERT_EQ(to.count(displaced), 1u);
   EXPECT_EQ(to.at(displaced), room == 101 ? 102 : 101);
}

TEST(StorageMovesMandatory, PrerequisiteMoveOfAnotherVmsDiskWithTheSameIdIsKept)
{
   // Datastores 100, 101 and 102 of 10000 MB hold disk 0 of VMs 2, 3 and 4
   // (objects 1002, 1003, 1004); 1002 has 6000 MB, the others 5000. With 100
   // going into maintenance, 1002 fits only on 101 or 102 once the disk
   // there has gone to the third. That disk is disk 0 of its VM too: a move
   // of the same device ids, but of another VM, so both moves are proposed.
   StorageFixture f({1, 1, 1}, 5000, 10000);
   ResizeDisk(f, 2, 6000);
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   QorRecList recs;
   QorFaults faults;
   f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
   const std::vector<std::pair<QorId, QorId>> moves = Moves(recs);
   ASSERT_EQ(moves.size(), 2u);
   std::map<QorId, QorId> to(moves.begin(), moves.end());
   ASSERT_EQ(to.count(1002), 1u);
   const QorId room = to.at(1002);
   ASSERT_TRUE(room == 101 || room == 102);
   const QorId displaced = room == 101 ? 1003 : 1004;
   ASSERT_EQ(to.count(displaced), 1u);
   EXPECT_EQ(to.at(displaced), room == 101 ? 102 : 101);
}

TEST(StorageMovesMandatory, AntiAffineDisksAreSeparated)
{
   // Disks 1003 and 1004 (6000 MB each) of two anti-affine VMs share
   // datastore 101 (20000 MB). Datastore 100 (10000 MB) holds disk 1 of
   // VM 2 (object 2002; its disk 0 is empty and reserves nothing) and 102
   // (5000 MB) is empty. With 2002 of 1000 MB one of the pair moves to 100
   // at once; with 2002 of 5000 MB it moves there only after 2002 has left
   // for another datastore.
   const struct {
      int otherMB;
      size_t moves;
   } cases[] = {{1000, 1}, {5000, 2}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.otherMB);
      StorageFixture f({1, 2, 0}, 6000, 10000);
      ResizeDisk(f, 2, 0);
      f.AddDisk(2, 1, 100, c.otherMB);
      f.datastores.at(101)->_capacityMB = 20000;
      f.datastores.at(102)->_capacityMB = 5000;
      f.e.cluster.Vm(3)->_incompatibleVMs = {4};
      f.e.cluster.Vm(4)->_incompatibleVMs = {3};
      Brakvel::Ref<QorStorageIOSnapshot> s = SnapshotToCapacity(f);
      EXPECT_TRUE(s->GetStorageMandatoryMoves());
      const std::vector<std::pair<QorId, QorId>> moves = Moves(s->_recList);
      ASSERT_EQ(moves.size(), c.moves);
      std::map<QorId, QorId> to(moves.begin(), moves.end());
      EXPECT_EQ(to.count(1003) + to.count(1004), 1u);
      for (const QorId disk : {QorId(1003), QorId(1004)}) {
         if (to.count(disk) != 0) {
            EXPECT_EQ(to.at(disk), 100);
         }
      }
      if (c.moves == 2) {
         ASSERT_EQ(to.count(2002), 1u);
         EXPECT_NE(to.at(2002), 100);
      }
   }
}

TEST(StorageMovesMandatory, AffineDisksAreJoinedWithAPrerequisiteMove)
{
   // The two disks of VM 2, kept together, are apart: 1002 on datastore 100
   // (10000 MB, with 1003) and 2002 on 101 (5000 MB, full), 5000 MB each;
   // 102 (5000 MB) is empty. The pair can meet only on 100, once 1003 has
   // gone to 102.
   StorageFixture f({2, 0, 0}, 5000, 10000);
   f.AddDisk(2, 1, 101, 5000);
   f.datastores.at(101)->_capacityMB = 5000;
   f.datastores.at(102)->_capacityMB = 5000;
   f.e.cluster.Vm(2)->_disksAffined = true;
   Brakvel::Ref<QorStorageIOSnapshot> s = SnapshotToCapacity(f);
   EXPECT_TRUE(s->GetStorageMandatoryMoves());
   const std::vector<std::pair<QorId, QorId>> moves = Moves(s->_recList);
   EXPECT_EQ(moves, (std::vector<std::pair<QorId, QorId>>{{1003, 102}, {2002, 100}}));
}

// Disk rules between disks of two VMs, every VM keeping its disks together
// (as the simulator makes each VM unless told otherwise): VM 2 (disk 1002)
// on datastore 100, VM 3 (1003) and VM 4 (1004 and 2004) on 101, 1000 MB
// each. An anti-affine pair on one datastore is separated and an affine
// pair on two is joined; a rule naming the second disk of a VM, whose disks
// make one consumer, acts on that consumer; two disks of one such consumer
// cannot be kept apart, which a warning says.
TEST(StorageMovesMandatory, DiskRulesBetweenVmsAct)
{
   const struct {
      const char* name;
      QorId a;
      QorId b;
      bool anti;
      bool kept;
   } cases[] = {
      {"anti-affine pair on one datastore", 1003, 1004, true, true},
      {"anti-affine with the second disk of a VM", 1003, 2004, true, true},
      {"affine pair on two datastores", 1002, 1003, false, true},
      {"affine with the second disk of a VM", 1002, 2004, false, true},
      {"anti-affine disks of one VM kept together", 1004, 2004, true, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1, 2}, 1000);
      f.AddDisk(4, 1, 101, 1000);
      std::map<QorId, QorDisk*> disks;
      std::map<QorId, QorId> consumerOf;
      for (const QorId vm : {2, 3, 4}) {
         f.e.cluster.Vm(vm)->_disksAffined = true;
         for (const auto& d : f.e.cluster.Vm(vm)->_disks) {
            disks[d->_id] = d.GetPtr();
            consumerOf[d->_id] = f.e.cluster.Vm(vm)->_disks.front()->_id;
         }
      }
      if (c.anti) {
         disks.at(c.a)->_incompatibleDisks.insert(c.b);
         disks.at(c.b)->_incompatibleDisks.insert(c.a);
      } else {
         disks.at(c.a)->_affineDisks.insert(c.b);
         disks.at(c.b)->_affineDisks.insert(c.a);
      }
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      EXPECT_TRUE(s->GetStorageMandatoryMoves());
      std::map<QorId, QorId> at;
      for (const auto& entry : disks) {
         at[entry.first] = entry.second->_datastoreId;
      }
      const std::vector<std::pair<QorId, QorId>> moves = Moves(s->_recList);
      for (const auto& move : moves) {
         for (auto& entry : at) {
            if (consumerOf.at(entry.first) == move.first) {
               entry.second = move.second;
            }
         }
      }
      if (!c.kept) {
         EXPECT_TRUE(moves.empty());
         EXPECT_TRUE(log.Contains("Disk rule not kept: VM vm-4 keeps its disks together, disks 1004 2004 cannot "
                                  "be kept apart"));
      } else if (c.anti) {
         EXPECT_EQ(moves.size(), 1u);
         EXPECT_NE(at.at(c.a), at.at(c.b));
      } else {
         EXPECT_EQ(moves.size(), 1u);
         EXPECT_EQ(at.at(c.a), at.at(c.b));
      }
   }
}

TEST(StorageMoveSearch, PendingMovesAndMatchingDisks)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDatastore* src = s->FindDatastore(100);
   QorRebalDatastore* dst = s->FindDatastore(101);
   const int64_t reserved = src->_reservedIopsTotal;
   s->ApplyMoveTulk(1002, 100, 101);
   EXPECT_EQ(src->_numModifications, 0);
   EXPECT_EQ(dst->_numModifications, 0);
   EXPECT_GE(src->_reservedIopsTotal, 0);
   EXPECT_EQ(src->_reservedIopsTotal + dst->_reservedIopsTotal, reserved);

   QorActionStorageZabrix same(1002, 2, 100, 101, {0}, QOR_FULLY_AUTOMATIC);
   QorActionStorageZabrix other(1002, 2, 100, 101, {0, 1}, QOR_FULLY_AUTOMATIC);
   EXPECT_TRUE(s->TulksMatch(1002, same));
   EXPECT_FALSE(s->TulksMatch(1002, other));
   EXPECT_FALSE(s->TulksMatch(4242, same));
}

TEST(StorageMovesOverload, IoListingAtTheThresholds)
{
   // Datastores 100 and 101 with one disk each and the same statistics but
   // their latency: the I/O loads are equal, so the imbalance is 0, which
   // an imbalance threshold of 0 still lets through. Datastore 100 is
   // listed when its latency is at least the 10 ms threshold.
   const struct {
      double latency;
      bool listed;
   } cases[] = {{20.0, true}, {10.0, true}, {9.9, false}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.latency);
      StorageFixture f({1, 1}, 1000);
      f.SetOption("IoLoadBalancingImblThreshold", "0");
      f.SetDsStats(100, 1.0, 5.0, c.latency);
      f.SetDsStats(101, 1.0, 5.0, 2.0);
      for (QorId vm = 2; vm <= 3; ++vm) {
         f.e.cluster.stats->AddTulkStats(1000 + vm, QorTest::StorageStatsWithWeights(100));
      }
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      ASSERT_NE(s->_goodnessMetric[QOR_RESOURCE_SIO].GetPtr(), nullptr);
      ASSERT_EQ(s->_goodnessMetric[QOR_RESOURCE_SIO]->GetImbalance(), 0.0f);
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_SIO);
      EXPECT_EQ(DatastoreIds(list), c.listed ? std::vector<QorId>{100} : std::vector<QorId>{});
   }
}

TEST(StorageMovesOverload, SpaceListingAtTheThreshold)
{
   // Datastore 100 of 100000 MB keeps 20000 MB free; two disks of 40000 MB
   // leave exactly that (excess 0: not overloaded). The used space goes
   // through the single-precision ratio 80002 / 100000 = 0.8000199..., so two
   // MB more count as 80001 MB used: an excess of 1.
   const struct {
      int extra;
      int excess;
   } cases[] = {{0, 0}, {2, 1}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.extra);
      StorageFixture f({2, 0}, 40000, 100000);
      f.e.cluster.Vm(3)->_disks.front()->_committedMB += c.extra;
      f.datastores.at(100)->_usedMB += c.extra;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      ASSERT_EQ(s->FindDatastore(100)->SpaceUsedAboveThreshMB(), c.excess);
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_DISKSPACE);
      EXPECT_EQ(DatastoreIds(list), c.excess > 0 ? std::vector<QorId>{100} : std::vector<QorId>{});
      EXPECT_EQ(s->FindDatastore(100)->_rscOverloaded[QOR_RESOURCE_DISKSPACE], c.excess > 0);
   }
}

TEST(StorageMovesOverload, ReservationListingAtTheCapacity)
{
   // Datastore 100 grants 100 reserved IOPS; its two disks reserve 60 and
   // 40 (excess 0) or 60 and 41 (excess 1). Only the reserved-IOPS listing
   // takes an excess of reservations.
   for (const int second : {40, 41}) {
      SCOPED_TRACE(second);
      StorageFixture f({2, 0}, 1000);
      f.datastores.at(100)->_userReservedIops = 100;
      f.e.cluster.Vm(2)->_disks.front()->_reservedIops = 60;
      f.e.cluster.Vm(3)->_disks.front()->_reservedIops = second;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      ASSERT_EQ(s->FindDatastore(100)->ReservedIOPSAboveCapacity(), second - 40);
      const std::vector<QorId> expected = second > 40 ? std::vector<QorId>{100} : std::vector<QorId>{};
      std::vector<QorRebalDatastore*> list;
      s->GetOverloadedDatastores(list, QOR_RESOURCE_RESERV_IOPS);
      EXPECT_EQ(DatastoreIds(list), expected);
      EXPECT_EQ(s->FindDatastore(100)->_rscOverloaded[QOR_RESOURCE_RESERV_IOPS], second > 40);
      for (const QorResource other : {QOR_RESOURCE_DISKSPACE, QOR_RESOURCE_SIO}) {
         s->GetOverloadedDatastores(list, other);
         EXPECT_TRUE(list.empty()) << other;
      }
   }
}

TEST(StorageMovesOrder, DatastoreUtilisationOrder)
{
   // Datastores 100 and 101 of 1000 MB each with chosen entitled space:
   // the larger normalised entitlement first, equal ones by the smaller id.
   // A load of one MB more on either side (entitled + 1) makes 500 and 501
   // equal, which would hand the decision to the ids.
   const struct {
      int ent100;
      int ent101;
      bool firstIs100; // the order of the pair
   } cases[] = {{500, 400, true}, {400, 500, false}, {500, 501, false}, {501, 500, true}, {500, 500, true}};
   StorageFixture f({0, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDatastore* a = s->FindDatastore(100);
   QorRebalDatastore* b = s->FindDatastore(101);
   const QorDatastoreResourceUtilLarger larger(QOR_RESOURCE_DISKSPACE);
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.ent100) + "/" + std::to_string(c.ent101));
      a->_rawCap[QOR_RESOURCE_DISKSPACE] = 1000;
      b->_rawCap[QOR_RESOURCE_DISKSPACE] = 1000;
      a->_entitledSum[QOR_RESOURCE_DISKSPACE] = c.ent100;
      b->_entitledSum[QOR_RESOURCE_DISKSPACE] = c.ent101;
      EXPECT_EQ(larger(a, b), c.firstIs100);
      EXPECT_EQ(larger(b, a), !c.firstIs100);
      // A strict order: never before itself.
      EXPECT_FALSE(larger(a, a));
   }
}

// Disk 1002 (read and write OIO 1 each, I/O load 200) on datastore 100
// (latency 2 ms unless given) and datastore 101 (latency 1 ms unless
// given), both with intercept 5, the given slopes, an I/O load of 200 and
// read OIO 3 and 1; the default device intercept is 5 ms as well.
struct PinnedBenefit {
   PinnedBenefit(double srcSlope, double dstSlope, double srcLat = 2.0, double dstLat = 1.0) : f({1, 1}, 1000)
   {
      f.SetDsStats(100, srcSlope, 5.0, srcLat);
      f.SetDsStats(101, dstSlope, 5.0, dstLat);
      s = f.Snapshot();
      disk = s->FindDisk(1002);
      src = s->FindDatastore(100);
      dst = s->FindDatastore(101);
      disk->_tulkStats = QorTest::StorageStatsWithWeights(100);
      SetLoads(200, 200);
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         src->_sumReadOio[i] = 3.0;
         dst->_sumReadOio[i] = 1.0;
      }
   }

   // The datastores' I/O loads at every percentile.
   void SetLoads(int srcLoad, int dstLoad)
   {
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         src->_sumIOLoad[i] = srcLoad;
         dst->_sumIOLoad[i] = dstLoad;
      }
   }

   float Benefit() const
   {
      QorMoveProp prop(disk, dst, balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      return s->ComputeMoveBenefit(prop);
   }

   StorageFixture f;
   Brakvel::Ref<QorStorageIOSnapshot> s;
   QorRebalDisk* disk = nullptr;
   QorRebalDatastore* src = nullptr;
   QorRebalDatastore* dst = nullptr;
};

TEST(StorageMovesOrder, CheapestDiskOrder)
{
   // Disks 1002 and 1003 of 1000 committed MB each on datastore 100. An
   // inactive disk comes first; between active ones the data written during
   // the move counts (100 Kbps x 10 s = 1000 more for 1003); equal sizes go
   // by id, and no disk comes before itself.
   StorageFixture f({2, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* a = s->FindDisk(1002);
   QorRebalDisk* b = s->FindDisk(1003);
   const OverheadLower cheaper;
   for (QorRebalDisk* d : {a, b}) {
      d->_tulkStats = QorTest::StorageCluster::Stats(1.0f, 1.0f, 100, 100, 100);
      d->_migrationTime = 0;
   }
   EXPECT_TRUE(cheaper(a, b));
   EXPECT_FALSE(cheaper(b, a));
   EXPECT_FALSE(cheaper(a, a));
   b->_migrationTime = 10;
   a->_state = QOR_VM_POWERED_OFF;
   EXPECT_TRUE(cheaper(a, b));
   a->_state = QOR_VM_POWERED_ON;
   b->_state = QOR_VM_POWERED_OFF;
   EXPECT_TRUE(cheaper(b, a));
   b->_state = QOR_VM_POWERED_ON;
   EXPECT_TRUE(cheaper(a, b));
   a->_migrationTime = 20;
   EXPECT_TRUE(cheaper(b, a));
}

TEST(StorageMovesCostBenefit, NegativeSourceGainCountsAsNone)
{
   // Move disk 1002 from 100 to 101 (slopes 1). At every percentile:
   // srcDelta = 200 / 200 x (2 - min(5, 5)) = -3, below 0, so 0; then
   // dstDelta = 0, dstAfter = dstLat = 1 (101 has load) and gain = 2 - 1 = 1;
   // term = (S_src - 2) x 0 - S_dst x 0 + 2 x 1 = 2, and the benefit is
   // 5 x 0.2 x 2 = 2. Were the negative delta taken as 1, dstAfter would be
   // 2, the gain 0 and the term (4 - 2) x 1 - 2 x 1 = 0 (S_src = 3 + 1,
   // S_dst = 1 + 1).
   PinnedBenefit b(1.0, 1.0);
   EXPECT_FLOAT_EQ(b.Benefit(), 2.0f);
}

TEST(StorageMovesCostBenefit, BenefitOfTheLatencyMoved)
{
   // Slopes 1, intercepts 5, destination latency 2, the disk's I/O load 200
   // and moved OIO 2, S_src = 4, S_dst = 2; the same at every percentile, so
   // the benefit is one term. With a source load L >= 1:
   // srcDelta = 200 / L x (srcLat - 5); a destination with load >= 1 takes
   // dstDelta = srcDelta and ends at 2 + srcDelta, one without load ends at
   // srcDelta + 5 (dstDelta 0); gain = srcLat - dstAfter and
   // term = 2 x srcDelta - 2 x dstDelta + 2 x gain.
   const struct {
      const char* name;
      double srcLat;
      int srcLoad;
      int dstLoad;
      float benefit;
   } cases[] = {
      // srcDelta 7.5, dstAfter 9.5, gain 10.5: 15 - 15 + 21.
      {"loaded destination", 20.0, 400, 200, 21.0f},
      {"destination load 1", 20.0, 400, 1, 21.0f},
      // dstAfter 7.5 + 5 = 12.5, gain 7.5: 15 - 0 + 15.
      {"idle destination", 20.0, 400, 0, 30.0f},
      // srcDelta 3000, dstAfter 3002, gain -2982: 6000 - 6000 - 5964.
      {"source load 1", 20.0, 1, 200, -5964.0f},
      // No source load: no deltas, dstAfter 2, gain 18: 2 x 18.
      {"idle source", 20.0, 0, 200, 36.0f},
      // srcDelta 0.5, dstAfter 2.5, gain 3.5: 1 - 1 + 7.
      {"small source gain", 6.0, 400, 200, 7.0f},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      PinnedBenefit b(1.0, 1.0, c.srcLat, 2.0);
      b.SetLoads(c.srcLoad, c.dstLoad);
      EXPECT_FLOAT_EQ(b.Benefit(), c.benefit);
   }
}

TEST(StorageMovesCostBenefit, SlopesAtTheMinimumGiveNoBenefit)
{
   // The benefit of the move above does not depend on the slopes (srcDelta
   // and dstDelta are 0) once both are above 0.0001 (as floats); a slope of
   // 0.0001 or less on either side gives -1.
   const struct {
      double srcSlope;
      double dstSlope;
      float benefit;
   } cases[] = {
      {1.0, 0.00011, 2.0f}, {0.00011, 1.0, 2.0f}, {1.0, 0.0001, -1.0f}, {0.0001, 1.0, -1.0f}, {1.0, 0.00005, -1.0f},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.srcSlope) + " " + std::to_string(c.dstSlope));
      PinnedBenefit b(c.srcSlope, c.dstSlope);
      EXPECT_FLOAT_EQ(b.Benefit(), c.benefit);
   }
}

TEST(StorageMovesCostBenefit, MigrationTimeAgainstTheStableTime)
{
   // The move above: benefit 2; cost = 5 x (1 x 20 x S_src + 1 x 20 x S_dst)
   // x 0.2 = 5 x (80 + 40) x 0.2 = 120 (S_src = 3 + 1, S_dst = 1 + 1); the
   // stable time is 86400 s. Cost-benefit = 2 x (86400 - tm) - 120 x tm,
   // stored in the proposal, while the migration fits in the stable time
   // (tm = 86400 included: -10368000); a longer one gives -1 and leaves the
   // proposal's cost-benefit alone.
   const struct {
      int migrationTime;
      float costBenefit;
      float stored;
   } cases[] = {
      {0, 172800.0f, 172800.0f},
      {86399, -10367878.0f, -10367878.0f},
      {86400, -10368000.0f, -10368000.0f},
      {86401, -1.0f, 0.0f},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.migrationTime);
      PinnedBenefit b(1.0, 1.0);
      b.disk->_migrationTime = c.migrationTime;
      QorMoveProp prop(b.disk, b.dst, balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      EXPECT_FLOAT_EQ(b.s->ComputeMoveCost(prop), 120.0f);
      EXPECT_EQ(b.s->ComputeCostBenefit(prop), c.costBenefit);
      EXPECT_EQ(prop._costbenefit, c.stored);
   }
}

TEST(StorageMovesCostBenefit, CostCountsMeasuredWritesOfValidStatistics)
{
   // Cost = 5 x (20 x S_src + 20 x S_dst) x 0.2 with slopes 1, where S is
   // the read OIO of the datastore's disks (3 and 1) plus its measured write
   // OIO (1) only when its statistics are valid.
   const struct {
      bool srcValid;
      bool dstValid;
      float cost;
   } cases[] = {{true, true, 120.0f}, {true, false, 100.0f}, {false, true, 100.0f}};
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.srcValid) + std::to_string(c.dstValid));
      PinnedBenefit b(1.0, 1.0);
      b.src->_dsStats.valid = c.srcValid ? 1 : 0;
      b.dst->_dsStats.valid = c.dstValid ? 1 : 0;
      QorMoveProp prop(b.disk, b.dst, balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      EXPECT_FLOAT_EQ(b.s->ComputeMoveCost(prop), c.cost);
   }
}

TEST(StorageMovesCostBenefit, IoFiltersCompareEveryPercentile)
{
   // The move of PinnedBenefit without migration time, so that its
   // cost-benefit (2 x 86400 at most, 0 without gain) never refuses it: the
   // filters refuse it when the destination's latency or normalised load
   // (load x slope 1) is above the source's at any percentile; equal passes.
   const struct {
      const char* name;
      double dstLat;
      int dstLoad;
      int slowerPercentile; // -1: none
      bool passes;
   } cases[] = {
      {"faster, same load", 1.0, 200, -1, true},
      {"same latency, same load", 2.0, 200, -1, true},
      {"one more load", 1.0, 201, -1, false},
      {"slower at percentile 0 only", 1.0, 200, 0, false},
      {"slower at the last percentile only", 1.0, 200, NUM_PERCENTILES - 1, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      PinnedBenefit b(1.0, 1.0, 2.0, c.dstLat);
      b.SetLoads(200, c.dstLoad);
      if (c.slowerPercentile >= 0) {
         QorDataStoreStats& stats = b.dst->_dsStats;
         stats.latRead[c.slowerPercentile] = stats.latWrite[c.slowerPercentile] = 3.0;
         stats.vmObservedLatency[c.slowerPercentile] = 3.0;
      }
      b.disk->_migrationTime = 0;
      QorMoveProp prop(b.disk, b.dst, balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
      EXPECT_EQ(b.s->IoFilters(b.src, b.dst, prop), c.passes);
      EXPECT_EQ(b.s->_ioFiltersFailed, c.passes ? 0 : 1);
   }
}

TEST(StorageMovesCostBenefit, ConsumerWithoutADatastore)
{
   // A disk being placed has no source datastore: no benefit (-1) and no
   // cost (0).
   StorageFixture f({1, 1}, 1000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1900);
   ASSERT_NE(disk, nullptr);
   ASSERT_EQ(s->FindDatastore(disk->GetHostId()), nullptr);
   QorMoveProp prop(disk, s->FindDatastore(101), balanceDatastoreIOLoad, 0.0f, -1, 0.0f);
   EXPECT_EQ(s->ComputeMoveBenefit(prop), -1.0f);
   EXPECT_EQ(s->ComputeMoveCost(prop), 0.0f);
}

} // namespace

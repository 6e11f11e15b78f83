// The storage move search, the decisions of one candidate move: the risk
// that a disk's space growth fills its destination, and the gates a move
// passes in order (capacity, rules, the filter of the resource the source
// is overloaded on, reservations), each refusal traced with its own
// comment.

#include "qorStorageTestFixture.h"
#include "logCapture.h"
#include "storageTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using QorTest::StorageFixture;

// Disk 1002 on datastore 100, disk 1003 on 101; both datastores 100000 MB
// and, with the default 80 % threshold, 20000 MB to keep free. A disk
// growing to its largest size e = (disk's largest space + the destination's
// largest load) / capacity is safe at or below 0.8; above it, the move is
// risky unless the source is fuller than that by more than the minimum
// space difference (5 %): h = source's largest load / its capacity, risky
// when e >= h or h - e < 0.05.
TEST(StorageSpaceGrowth, RiskOfFillingTheDestination)
{
   struct Case {
      const char* name;
      int diskMax;
      int dstMaxLoad;
      int srcMaxLoad;
      int dstCapacity;
      bool risky;
      int srcCapacity = 100000;
      const char* minDifference = "5";
   };
   const Case cases[] = {
      {"e = 0.8 exactly", 1000, 79000, 90000, 100000, false},
      {"e just above, source 0.9", 1000, 79001, 90000, 100000, false},
      {"e just above, source within 5 %", 1000, 79001, 85000, 100000, true},
      {"e equal to the source", 1000, 79001, 80001, 100000, true},
      {"e above the source", 20000, 79001, 90000, 100000, true},
      {"destination without space", 0, 0, 90000, 0, true},
      // Safe at e = 0.5, however empty the source (h = 0.4).
      {"e = 0.5, source emptier", 1000, 49000, 40000, 100000, false},
      // A source without capacity counts as empty (h = 0): e = 0.85 >= 0.
      {"source without capacity", 1000, 84000, 90000, 100000, true, 0},
      // h = 1 / 1 = 1: 1 - 0.85 = 0.15 is more than 5 %.
      {"source of capacity 1", 1000, 84000, 1, 100000, false, 1},
      // e = h without a minimum difference: still risky.
      {"e equal to the source, no minimum", 1000, 79001, 80001, 100000, true, 100000, "0"},
      // h - e = 1.0625 - 0.8125 = 0.25 exactly (binary fractions), the
      // minimum: not more than it, so safe.
      {"difference exactly the minimum", 1250, 80000, 106250, 100000, false, 100000, "25"},
      // On 80000 MB the line is 1 - 20000 / 80000 = 0.75 exactly, and e =
      // 60000 / 80000 is on it: safe, although the source (h = 0.7) is
      // emptier.
      {"e exactly on the free-space line", 1000, 59000, 70000, 80000, false},
      // A destination of 1 MB still has capacity: an empty disk onto an
      // empty destination (e = 0) from a source at h = 0.9 is not risky.
      {"destination of 1 MB", 0, 0, 90000, 1, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1, 1}, 1000);
      f.SetOption("MinSpaceUtilizationDifference", c.minDifference);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      QorRebalDisk* disk = s->FindDisk(1002);
      QorRebalDatastore* src = s->FindDatastore(100);
      QorRebalDatastore* dst = s->FindDatastore(101);
      ASSERT_EQ(dst->_snapshotDatastore->_freeSpaceThresholdMB, 20000);
      disk->_maxStats[QOR_RESOURCE_DISKSPACE] = c.diskMax;
      dst->_maxLoad[QOR_RESOURCE_DISKSPACE] = c.dstMaxLoad;
      dst->_capacity[QOR_RESOURCE_DISKSPACE] = c.dstCapacity;
      src->_maxLoad[QOR_RESOURCE_DISKSPACE] = c.srcMaxLoad;
      src->_capacity[QOR_RESOURCE_DISKSPACE] = c.srcCapacity;
      QorMoveProp prop(disk, dst, balanceDatastoreSpaceUsage, 0.0f, -1, 0.0f);
      EXPECT_EQ(s->IsMoveRiskyForSpaceGrowth(prop), c.risky);
   }
}

// A disk being placed has no source datastore: above the free-space line a
// move of it counts as risky (as from an empty source).
TEST(StorageSpaceGrowth, DiskWithoutSourceDatastore)
{
   StorageFixture f({1, 1}, 1000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1900);
   ASSERT_NE(disk, nullptr);
   ASSERT_EQ(s->FindResourceProvider(disk->GetHostId()), nullptr);
   QorRebalDatastore* dst = s->FindDatastore(101);
   disk->_maxStats[QOR_RESOURCE_DISKSPACE] = 1000;
   dst->_maxLoad[QOR_RESOURCE_DISKSPACE] = 84000;
   QorMoveProp prop(disk, dst, balanceDatastoreSpaceUsage, 0.0f, -1, 0.0f);
   EXPECT_TRUE(s->IsMoveRiskyForSpaceGrowth(prop));
   dst->_maxLoad[QOR_RESOURCE_DISKSPACE] = 1000;
   EXPECT_FALSE(s->IsMoveRiskyForSpaceGrowth(prop));
}

// The space filter of a move of disk 1002 from 100 to 101 (both of 100000
// MB, nothing near the free-space line) without a minimum difference: it
// passes only when the source's normalised entitlement is above the
// destination's; one MB more on the source is enough.
TEST(StorageSpaceGrowth, SpaceFilterNeedsASpaceDifference)
{
   const struct {
      int srcEntitled;
      bool passes;
   } cases[] = {{50000, false}, {50001, true}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.srcEntitled);
      StorageFixture f({1, 1}, 1000);
      f.SetOption("MinSpaceUtilizationDifference", "0");
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      QorRebalDisk* disk = s->FindDisk(1002);
      QorRebalDatastore* src = s->FindDatastore(100);
      QorRebalDatastore* dst = s->FindDatastore(101);
      src->_rawCap[QOR_RESOURCE_DISKSPACE] = dst->_rawCap[QOR_RESOURCE_DISKSPACE] = 100000;
      src->_entitledSum[QOR_RESOURCE_DISKSPACE] = c.srcEntitled;
      dst->_entitledSum[QOR_RESOURCE_DISKSPACE] = 50000;
      disk->_maxStats[QOR_RESOURCE_DISKSPACE] = 1000;
      dst->_maxLoad[QOR_RESOURCE_DISKSPACE] = 1000;
      QorMoveProp prop(disk, dst, balanceDatastoreSpaceUsage, 0.0f, -1, 0.0f);
      ASSERT_FALSE(s->IsMoveRiskyForSpaceGrowth(prop));
      EXPECT_EQ(s->PassesSpaceFilter(src, prop), c.passes);
   }
}

// One move of disk 1002 (1000 MB) from datastore 100 to 101, refused at
// the first gate it fails, in the order the gates are tried.
TEST(StorageMoveGates, EachRefusalIsTracedWithItsComment)
{
   struct Case {
      const char* name;
      void (*change)(QorStorageIOSnapshot&);
      const char* type;
      const char* comment;
   };
   const Case cases[] = {
      {"no room on the destination",
       [](QorStorageIOSnapshot& s) { s.FindDatastore(101)->_capacity[QOR_RESOURCE_DISKSPACE] = 1; },
       "balanceDatastoreIOLoad", "Insufficient capacity at destination"},
      {"anti-affine with the destination's disk",
       [](QorStorageIOSnapshot& s) { s.FindDisk(1002)->_incompatibleDisks.insert(1003); },
       "balanceDatastoreIOLoad", "Rule violation"},
      // Both datastores hold 1000 MB: moving gains no space difference.
      {"source short of space, no space gained",
       [](QorStorageIOSnapshot& s) { s.FindDatastore(100)->_rscOverloaded[QOR_RESOURCE_DISKSPACE] = true; },
       "Balance", "Failed space filters"},
      // I/O load balancing is off in this run: the I/O filter fails.
      {"source slow, I/O balancing off",
       [](QorStorageIOSnapshot& s) {
          s._iolbUserEnabled = false;
          s.FindDatastore(100)->_rscOverloaded[QOR_RESOURCE_SIO] = true;
       },
       "Balance", "Failed I/O filters"},
      // Neither overloaded: the destination's reservable IOPS must hold the
      // disk's reservation on top of what it has.
      {"reservation beyond the destination",
       [](QorStorageIOSnapshot& s) {
          s.FindDatastore(101)->_userReservedIops = 100;
          s.FindDatastore(101)->_reservedIopsTotal = 60;
          s.FindDisk(1002)->_reservedIops = 41;
       },
       "Balance", "Failed reservation filters"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1, 1}, 1000);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      c.change(*s);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorMoveProp best;
      s->EvaluateMoveProp(s->FindDatastore(100), s->FindDatastore(101), s->FindDisk(1002), balanceDatastoreIOLoad,
                          best);
      EXPECT_FALSE(best.IsValid());
      // The capacity and rule gates are traced under the move's reason, the
      // others under "Balance"; the last line carries the comment.
      EXPECT_TRUE(log.Contains(std::string(c.type) + " move: move-norec, move :Disk0 from ds-100 to ds-101"));
      EXPECT_TRUE(log.Contains(std::string("balanceImprove: -2147483648.0000, costBenefit: 0.0000,stars: -1, "
                                           "reason: balanceDatastoreIOLoad ") +
                               c.comment));
   }
}

// The reservation gate at its boundary: 60 reserved + 40 for the disk fits
// 100 reservable IOPS exactly, so the move goes on to be judged by its
// goodness (both datastores equal: no gain).
TEST(StorageMoveGates, ReservationThatJustFitsPassesTheGate)
{
   StorageFixture f({1, 1}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   s->FindDatastore(101)->_userReservedIops = 100;
   s->FindDatastore(101)->_reservedIopsTotal = 60;
   s->FindDisk(1002)->_reservedIops = 40;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorMoveProp best;
   s->EvaluateMoveProp(s->FindDatastore(100), s->FindDatastore(101), s->FindDisk(1002), balanceDatastoreIOLoad, best);
   EXPECT_EQ(log.Count("Failed reservation filters"), 0u);
   EXPECT_EQ(log.Count("Balance move: move-norec, move :Disk0 from ds-100 to ds-101"), 1u);
}

} // namespace

// Working disks: construction for placed and for new disks, the space,
// reserved-IOPS and I/O figures under the storage tunables, the choice of
// statistics, the migration-time estimate, compatible datastores, affinity
// sets and the datastore features a disk needs.

#include "storageTestSupport.h"
#include "logCapture.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using QorTest::StorageCluster;

TEST(QorRebalDisk, IoSharesHaveAFloor)
{
   const struct {
      int shares;
      int expected;
   } cases[] = {{100, 200}, {200, 200}, {300, 300}, {0, 200}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.shares);
      StorageCluster s;
      Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000, c.shares);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
      EXPECT_EQ(s.Disk(disk, ds.GetPtr())->_ioShares, c.expected);
      QorRebalDisk placing(s.rebalVm.GetPtr(), disk, s.e.module.GetPtr());
      EXPECT_EQ(placing._ioShares, c.expected);
   }
}

TEST(QorRebalDisk, ConstructionOfAPlacedDisk)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(3, 500, 100, 2048, 1000, 1000, 40);
   disk->_uncommittedMB = 500;
   disk->_hiddenFilesSameDs = 7;
   disk->_hiddenFilesOtherDs = 9;
   disk->_dstDatastoreId = 101;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, ds.GetPtr());
   EXPECT_EQ(d->GetId(), 500);
   EXPECT_EQ(d->GetName(), ":Disk3");
   EXPECT_EQ(d->GetSrcHostId(), 100);
   EXPECT_EQ(d->GetDstHostId(), 101);
   EXPECT_EQ(d->_committedMBSum, 1000);
   EXPECT_EQ(d->_entitledMB, 1000);
   EXPECT_EQ(d->_provisionedMB, 1500);
   EXPECT_EQ(d->_reservedIops, 40);
   // No growth measured: the space maximum is the committed size.
   EXPECT_EQ(d->_maxStats[QOR_RESOURCE_DISKSPACE], 1000);
   EXPECT_TRUE(d->GetCompatibleHosts().HasHostId(100));
   EXPECT_TRUE(d->GetCompatibleHosts().HasHostId(101));
   EXPECT_EQ(d->GetVmSet().size(), 1u);
   EXPECT_EQ(*d->GetVmSet().begin(), d.GetPtr());
   // Missing statistics were replaced by a valid record in the statistics.
   ASSERT_TRUE(s.e.cluster.stats->GetTulkStats(500));
   EXPECT_TRUE(s.e.cluster.stats->GetTulkStats(500)->valid);

   // Hidden files elsewhere count only on another datastore.
   Brakvel::Ref<QorRebalDatastore> other = s.Datastore(101);
   EXPECT_EQ(d->GetNeededMin(QOR_RESOURCE_DISKSPACE, ds.GetPtr()), 1007);
   EXPECT_EQ(d->GetNeededMin(QOR_RESOURCE_DISKSPACE, other.GetPtr()), 1016);

   // A disk that storage balancing may not move stays where it is.
   disk->_isQorEnabled = false;
   Brakvel::Ref<QorRebalDisk> pinned = s.Disk(disk, ds.GetPtr());
   EXPECT_EQ(pinned->GetAutomationMode(), QOR_DISABLED);
   EXPECT_TRUE(pinned->GetCompatibleHosts().HasHostId(100));
   EXPECT_FALSE(pinned->GetCompatibleHosts().HasHostId(101));
}

// A VM that is stopped (powered off or suspended) does no I/O: its placed
// disk keeps its space on the datastore but carries none of the I/O its
// statistics last recorded.
TEST(QorRebalDisk, AStoppedVmsDiskCarriesNoIo)
{
   const struct {
      ZynQorVmState state;
      bool io;
   } cases[] = {{QOR_VM_POWERED_ON, true},
                {QOR_VM_HOT_MIGRATING, true},
                {QOR_VM_POWERED_OFF, false},
                {QOR_VM_SUSPENDED, false}};
   for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.state));
      StorageCluster s;
      Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000);
      Brakvel::Ref<QorTulkStats> stats = StorageCluster::Stats(3.0f, 1.0f, 70, 30);
      stats->duration = 86400;
      s.e.cluster.stats->AddTulkStats(500, stats);
      s.vm->SetVmState(c.state);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
      Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, ds.GetPtr());
      const QorPercentile p = QorStorageTunables::basePercentile;
      EXPECT_EQ(d->GetIOLoad(p), c.io ? 100 : 0);
      EXPECT_EQ(d->GetOioRead(p), c.io ? 3.0f : 0.0f);
      EXPECT_EQ(d->_entitledWmetric, c.io ? 100 : 0);
      EXPECT_EQ(d->GetConsumedResource(QOR_RESOURCE_DISKSPACE), 1000) << "its space stays";
   }
}

TEST(QorRebalDisk, ConstructionOfADiskBeingPlaced)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, QOR_INVALID_ID, 4096, 1000, 100, 30);
   disk->_uncommittedMB = 2000;
   QorRebalDisk d(s.rebalVm.GetPtr(), disk, s.e.module.GetPtr());
   EXPECT_EQ(d._entitledMB, 1000 + 2000 * 25 / 100);
   EXPECT_EQ(d._provisionedMB, 3000);
   EXPECT_EQ(d._maxStats[QOR_RESOURCE_DISKSPACE], 3000);
   EXPECT_EQ(d._committedMBSum, 1000);
   EXPECT_EQ(d._reservedIops, 30);
   // The average record of the cluster stands in for its statistics.
   ASSERT_TRUE(d._tulkStats);
   const QorPercentile p = QorStorageTunables::basePercentile;
   EXPECT_EQ(d._entitledWmetric, d.GetwRead(p) + d.GetwWrite(p));
   EXPECT_GT(d._entitledWmetric, 0);
}

TEST(QorRebalDisk, ResourceFiguresFollowTheTunables)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000, 1000, 40);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, ds.GetPtr());
   d->_tulkStats = StorageCluster::Stats(1.0f, 1.0f, 70, 30);
   d->_entitledWmetric = 55;

   EXPECT_EQ(d->GetUsedMin(QOR_RESOURCE_SIO), 0);
   EXPECT_EQ(d->GetUsedMin(QOR_RESOURCE_RESERV_IOPS), 40);
   EXPECT_EQ(d->GetEntitledMin(QOR_RESOURCE_RESERV_IOPS), 40);
   EXPECT_EQ(d->GetUsedMin(QOR_RESOURCE_DISKSPACE), 1000);
   EXPECT_EQ(d->GetEntitledResource(QOR_RESOURCE_SIO), 55);
   EXPECT_EQ(d->GetConsumedResource(QOR_RESOURCE_SIO), 100);
   // Moving the disk costs half its entitled I/O: trunc(55 x 0.5).
   const QorMoveProp move(d.GetPtr(), ds.GetPtr(), QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   EXPECT_EQ(s.e.Algorithm()->EstimateMigCost(move, QOR_RESOURCE_SIO, ds.GetPtr()), 27);
   EXPECT_EQ(d->GetConsumedResource(QOR_RESOURCE_RESERV_IOPS), 40);
   EXPECT_EQ(d->GetConsumedResource(QOR_RESOURCE_DISKSPACE), 1000);

   QorStorageTunables::enforceIoReservations = false;
   EXPECT_EQ(d->GetUsedMin(QOR_RESOURCE_RESERV_IOPS), 0);
   EXPECT_EQ(d->GetNeededMin(QOR_RESOURCE_RESERV_IOPS, ds.GetPtr()), 0);
   EXPECT_EQ(d->GetEntitledResource(QOR_RESOURCE_RESERV_IOPS), 40);
   QorStorageTunables::useIoSharesForEnt = false;
   EXPECT_EQ(d->GetEntitledResource(QOR_RESOURCE_SIO), 100);
   QorStorageTunables::useIoSharesForEnt = true;
   QorStorageTunables::usePeakIopsAsDatastoreCapacity = true;
   EXPECT_EQ(d->GetEntitledResource(QOR_RESOURCE_SIO), 100);
   QorStorageTunables::Reset();

   // Invalid statistics read as no I/O.
   d->_tulkStats->valid = 0;
   EXPECT_EQ(d->GetIOLoad(QOR_PERCENTILE_90), 0);
   EXPECT_EQ(d->GetOioRead(QOR_PERCENTILE_90), 0.0f);
   d->_tulkStats = nullptr;
   EXPECT_EQ(d->GetReadKbps(QOR_PERCENTILE_50), 0);

   // Every figure of a record that is invalid or missing reads as 0.
   for (const bool missing : {false, true}) {
      SCOPED_TRACE(missing ? "missing" : "invalid");
      d->_tulkStats = StorageCluster::Stats(3.0f, 4.0f, 70, 30, 500);
      if (missing) {
         d->_tulkStats = nullptr;
      } else {
         d->_tulkStats->valid = 0;
      }
      const QorPercentile p = QOR_PERCENTILE_70;
      EXPECT_EQ(d->GetOioRead(p), 0.0f);
      EXPECT_EQ(d->GetOioWrite(p), 0.0f);
      EXPECT_EQ(d->GetReadKbps(p), 0);
      EXPECT_EQ(d->GetWriteKbps(p), 0);
      EXPECT_EQ(d->GetwRead(p), 0);
      EXPECT_EQ(d->GetwWrite(p), 0);
      EXPECT_EQ(d->GetIOLoad(p), 0);
   }
}

TEST(QorRebalDisk, FileSizeAndSystemFiles)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> big = s.AddDisk(0, 500, 100, 3000, 10);
   Brakvel::Ref<QorDisk> sys = s.AddDisk(QOR_DISK_ID_SYSTEM_TYPE, 501, 100, 5, 5);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   // All disks of the VM together.
   QorRebalDisk all(s.rebalVm.GetPtr(), ds.GetPtr(), nullptr, nullptr, s.e.module.GetPtr());
   EXPECT_EQ(all._disks.size(), 2u);
   EXPECT_EQ(all.GetMaxFileSize(), int64_t(3000) * 1048576);
   EXPECT_TRUE(all.IsFyxFile());
   EXPECT_EQ(all._committedMBSum, 15);
   EXPECT_TRUE(all.GetAffineVms().empty());
   Brakvel::Ref<QorRebalDisk> one = s.Disk(big, ds.GetPtr());
   EXPECT_FALSE(one->IsFyxFile());
}

TEST(QorRebalDisk, MigrationTime)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 20480, 10240);
   // No usable device model: 100 IOPS.
   Brakvel::Ref<QorRebalDatastore> flat = s.Datastore(100, 0.0001, 5.0);
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, flat.GetPtr());
   d->ComputeMigrationTime(*flat);
   EXPECT_EQ(d->GetMigrationTime(), 6553);

   // With a model: the larger of half the peak per consumer and the headroom.
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(101, 1.0, 5.0);
   d->_tulkStats = StorageCluster::Stats(2.0f, 2.0f, 10, 10);
   d->ComputeMigrationTime(*ds);
   EXPECT_EQ(d->GetMigrationTime(), 1583);
   // A share of the peak by I/O shares when it is larger.
   ds->_ioSharesTotal = 1000;
   d->_ioShares = 1000;
   d->ComputeMigrationTime(*ds);
   EXPECT_EQ(d->GetMigrationTime(), 1583);
   d->_ioShares = 4000;
   d->ComputeMigrationTime(*ds);
   EXPECT_EQ(d->GetMigrationTime(), static_cast<int>(10240 * 64 / (4000 * (24000.0 / 29) / 1000 * 0.5)));
   EXPECT_EQ(d->GetDownTime(), 0);
}

// The migration-time estimate where the device model is at its edges. A
// 10240 MB disk: 10240 x 64 = 655360 over the IOPS the copy may use, the
// largest of half the peak (alone on its datastore), the headroom
// trunc(peak - current) and a share by I/O shares (none here), where with
// outstanding I/Os oio (read + write at the 70th percentile), slope s and
// intercept c: peak = (oio + 20) x 1000 / ((oio + 20) s + c), 0 when that
// denominator is not above 0, and current = 1000 oio / (oio s + c), 0 when
// that one is not above 0. A slope not above 0.0001 or nothing to use gives
// 100 IOPS: 6553.
TEST(QorStorageDisk, MigrationTimeAtTheModelsEdges)
{
   const struct {
      const char* name;
      float oio; // each way
      double slope;
      double intercept;
      int expected;
   } cases[] = {
      // oio 4: peak = 24000 / 5.0036 = 4796.5, current = 4000 / 5.0006 = 799.9,
      // headroom 3996 (half the peak 2398.3): 655360 / 3996 = 164.004.
      {"slope just above the threshold", 2.0f, 0.00015, 5.0, 164},
      // peak's denominator 24 - 24 = 0: peak 0; current's -20: 0; no
      // headroom, nothing to use: 100 IOPS.
      {"peak's denominator 0", 2.0f, 1.0, -24.0, 6553},
      // Both denominators below 0: nothing to use either.
      {"both denominators below 0", 2.0f, 1.0, -100.0, 6553},
      // peak = 24000 / 0.5 = 48000; current's denominator -19.5: 0;
      // headroom 48000: 655360 / 48000 = 13.65.
      {"peak's denominator 0.5", 2.0f, 1.0, -23.5, 13},
      // current's denominator 4 - 4 = 0: current 0; peak = 24000 / 20 = 1200,
      // headroom 1200: 655360 / 1200 = 546.1.
      {"current's denominator 0", 2.0f, 1.0, -4.0, 546},
      // current = 4000 / 0.5 = 8000 over peak = 24000 / 20.5 = 1170.7: no
      // headroom; half the peak 585.37: 655360 / 585.37 = 1119.6.
      {"current's denominator 0.5", 2.0f, 1.0, -3.5, 1119},
      // current's denominator 40 - 45 < 0: current 0; peak = 24000 / 195 =
      // 123.08, headroom 123: 655360 / 123 = 5328.1.
      {"current's denominator below 0", 2.0f, 10.0, -45.0, 5328},
      // No outstanding I/O: peak = 20000 / 40000 = 0.5, current 0, headroom
      // trunc(0.5) = 0; half the peak 0.25: 655360 / 0.25 = 2621440.
      {"less than one IOPS to use", 0.0f, 1.0, 39980.0, 2621440},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageCluster s;
      Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 20480, 10240);
      Brakvel::Ref<QorRebalDatastore> home = s.Datastore(100);
      Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, home.GetPtr());
      d->_tulkStats = StorageCluster::Stats(c.oio, c.oio, 10, 10);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(101, c.slope, c.intercept);
      ASSERT_EQ(ds->_dsStats.slope, c.slope);
      ASSERT_EQ(ds->_dsStats.intercept, c.intercept);
      d->ComputeMigrationTime(*ds);
      EXPECT_EQ(d->GetMigrationTime(), c.expected);
   }
}

// The space a disk with a backing chain needs on its own datastore: the files
// no other disk builds on. A file another disk's chain sits on is shared,
// even the disk's own current file.
TEST(QorStorageDisk, SpaceOfAChainOthersBuildOn)
{
   StorageCluster s;
   Brakvel::Ref<QorDiskBacking> base = Brakvel::MakeRef<QorDiskBacking>("base", "[ds-100] base.vmdk", 1000);
   Brakvel::Ref<QorDiskBacking> mine = Brakvel::MakeRef<QorDiskBacking>("a", "[ds-100] a.vmdk", 10, base);
   Brakvel::Ref<QorDiskBacking> theirs = Brakvel::MakeRef<QorDiskBacking>("b", "[ds-100] b.vmdk", 5, mine);
   Brakvel::Ref<QorDisk> d1 = s.AddDisk(0, 500, 100, 4096, 10);
   d1->SetDiskBacking(mine);
   Brakvel::Ref<QorDisk> d2 = s.AddDisk(1, 501, 100, 4096, 5);
   d2->SetDiskBacking(theirs);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   ds->AttachDiskBackings(*d1);
   ds->AttachDiskBackings(*d2);
   // d2's own file b has no child: 5, then a carries only b (one child): 10,
   // then base carries only a: 1000; 1015 in all.
   EXPECT_EQ(s.Disk(d2, ds.GetPtr())->GetNeededMin(QOR_RESOURCE_DISKSPACE, ds.GetPtr()), 1015);
   // d1's own file a has b on it: nothing is d1's alone.
   EXPECT_EQ(s.Disk(d1, ds.GetPtr())->GetNeededMin(QOR_RESOURCE_DISKSPACE, ds.GetPtr()), 0);
}

TEST(QorRebalDisk, StatisticsOfThePreviousDay)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000);
   Brakvel::Ref<QorTulkStats> previous = StorageCluster::Stats(1.0f, 1.0f, 11, 11);
   previous->duration = 80000;
   Brakvel::Ref<QorTulkStats> current = StorageCluster::Stats(1.0f, 1.0f, 22, 22);
   current->duration = 600;
   s.e.cluster.stats->AddTulkStats(500, previous);
   s.e.cluster.stats->AddTulkStats(500, current);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, ds.GetPtr());

   // By default the current record is used whatever its length.
   EXPECT_EQ(d->GetTulkStatsHistory(*disk, ds.GetPtr()), current);
   s.e.module->GetOptions()->SetOption("IoLoadBalancingAlwaysUseCurrent", "0");
   QorTest::LogCapture log;
   EXPECT_EQ(d->GetTulkStatsHistory(*disk, ds.GetPtr()), previous);
   EXPECT_TRUE(log.Contains("Using Stats for last day 80000 for VM vm-2 disk 500 on datastore ds-100"));

   // A disk not specified yet (its id within the VM is 1000006, as the
   // dumps write it) gets an empty record of its own.
   Brakvel::Ref<QorDisk> unspecified = s.AddDisk(1000006, 502, 100, 10, 10);
   Brakvel::Ref<QorTulkStats> fresh = d->GetTulkStatsHistory(*unspecified, ds.GetPtr());
   ASSERT_TRUE(fresh);
   EXPECT_FALSE(fresh->valid);
   EXPECT_FALSE(s.e.cluster.stats->GetTulkStats(502));
}

// The record a disk's figures come from, at the edges of the rules: the
// current record is taken when longer than IoLoadBalancingMinHistSecs, the
// previous day's when the current one is shorter than that minimum and the
// previous one longer than the current one (with AlwaysUseCurrent off), and a
// fresh record from the cluster's average when what is left is not longer
// than the minimum (or there is none).
TEST(QorStorageDisk, StatisticsChoiceAtTheEdges)
{
   enum Pick { kCurrent, kPrevious, kFresh };
   const struct {
      const char* name;
      int minSecs;
      bool alwaysCurrent;
      int currentSecs;  // -1: no current record; -2: an invalid one
      int previousSecs; // -1: no previous record
      Pick expected;
      bool lastDayLine; // the warning that the previous day's record is used
   } cases[] = {
      // 600 is not below the minimum 600, so the previous day is not taken;
      // 600 is not above it either, so the current one is not kept: fresh.
      {"current exactly the minimum", 600, false, 600, 80000, kFresh, false},
      // 601 is above the minimum: the current record.
      {"current just above the minimum", 600, false, 601, 80000, kCurrent, false},
      // Both 600 s: the previous day is not longer, so it is not taken (and
      // not announced); 600 <= 43200 leaves a fresh record.
      {"previous no longer than current", 43200, false, 600, 600, kFresh, false},
      // Neither record: a previous duration of 0 is not above the current 0.
      {"no records", 43200, false, -1, -1, kFresh, false},
      // An invalid current record has a duration of 0, not above a minimum
      // of 0: fresh, never the invalid record itself.
      {"invalid current with no minimum", 0, true, -2, -1, kFresh, false},
      {"previous day longer", 43200, false, 600, 80000, kPrevious, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageCluster s;
      // The working disk is made for another disk (its construction takes
      // statistics, and may add a record, of its own), then asked for 500's.
      Brakvel::Ref<QorDisk> other = s.AddDisk(1, 501, 100, 2048, 1000);
      Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
      Brakvel::Ref<QorRebalDisk> d = s.Disk(other, ds.GetPtr());
      Brakvel::Ref<QorTulkStats> previous;
      Brakvel::Ref<QorTulkStats> current;
      if (c.previousSecs >= 0) {
         previous = StorageCluster::Stats(1.0f, 1.0f, 11, 11);
         previous->duration = c.previousSecs;
         s.e.cluster.stats->AddTulkStats(500, previous);
      }
      if (c.currentSecs != -1) {
         current = StorageCluster::Stats(1.0f, 1.0f, 22, 22);
         current->duration = c.currentSecs < 0 ? 0 : c.currentSecs;
         current->valid = c.currentSecs == -2 ? 0 : 1;
         s.e.cluster.stats->AddTulkStats(500, current);
      }
      QorOptions& options = *s.e.module->GetOptions();
      ASSERT_EQ(options.SetOption("IoLoadBalancingMinHistSecs", std::to_string(c.minSecs)), QOR_OK);
      ASSERT_EQ(options.SetOption("IoLoadBalancingAlwaysUseCurrent", c.alwaysCurrent ? "1" : "0"), QOR_OK);
      QorTest::LogCapture log;
      const Brakvel::Ref<QorTulkStats> chosen = d->GetTulkStatsHistory(*disk, ds.GetPtr());
      ASSERT_TRUE(chosen);
      EXPECT_EQ(log.Count("Using Stats for last day"), c.lastDayLine ? 1u : 0u);
      switch (c.expected) {
      case kCurrent:
         EXPECT_EQ(chosen, current);
         break;
      case kPrevious:
         EXPECT_EQ(chosen, previous);
         break;
      case kFresh:
         EXPECT_NE(chosen, current);
         EXPECT_NE(chosen, previous);
         EXPECT_TRUE(chosen->valid);
         // It becomes the disk's newest record.
         EXPECT_EQ(s.e.cluster.stats->GetTulkStats(500, HIST_CURRENT_STATS), chosen);
         break;
      }
   }
}

// A disk carries its VM's CPU and memory reservations (memory with the VM's
// overhead), whether it is placed or being placed, and a copy keeps each
// under its own resource.
TEST(QorStorageDisk, CarriesTheVmsHostReservations)
{
   StorageCluster s;
   s.vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 500;
   s.vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 1024;
   s.vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 76;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> placed = s.Disk(disk, ds.GetPtr());
   QorRebalDisk placing(s.rebalVm.GetPtr(), disk, s.e.module.GetPtr());
   for (const QorRebalDisk* d : {placed.GetPtr(), &placing}) {
      // CPU: the reservation, 500 MHz; memory: 1024 MB reserved + 76 MB
      // overhead = 1100 MB.
      EXPECT_EQ(d->GetUsedMin(QOR_RESOURCE_CPU), 500);
      EXPECT_EQ(d->GetUsedMin(QOR_RESOURCE_MEM), 1100);
      const Brakvel::Ref<QorRebalVm> copy = d->Clone();
      EXPECT_EQ(copy->GetUsedMin(QOR_RESOURCE_CPU), 500);
      EXPECT_EQ(copy->GetUsedMin(QOR_RESOURCE_MEM), 1100);
   }
}

TEST(QorRebalDisk, BackingChainSetsTheCommittedSize)
{
   StorageCluster s;
   Brakvel::Ref<QorDiskBacking> base = Brakvel::MakeRef<QorDiskBacking>("base", "[ds-100] base.vmdk", 1000);
   Brakvel::Ref<QorDiskBacking> leaf = Brakvel::MakeRef<QorDiskBacking>("c1", "[ds-100] c1.vmdk", 10, base);
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 4096, 777);
   disk->SetDiskBacking(leaf);
   Brakvel::Ref<QorRebalDatastore> holder = s.Datastore(100);
   holder->AddDiskBacking(base);
   QorTest::LogCapture log;
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, holder.GetPtr());
   EXPECT_EQ(disk->_committedMB, 10);
   EXPECT_EQ(d->_committedMBSum, 10);
   EXPECT_TRUE(log.Contains("RebalDisk: VM vm-2 disk 500 datastore ds-100 backingUsed 10 committed 10"));
}

TEST(QorRebalDisk, AffinitySets)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, 100, 10, 10);
   Brakvel::Ref<QorDisk> b = s.AddDisk(1, 501, 100, 10, 10);
   Brakvel::Ref<QorDisk> c = s.AddDisk(2, 502, 100, 10, 10);
   c->_isInAllDisksAffined = false;
   a->_affineDisks = {600};
   a->_incompatibleDisks = {700};
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);

   Brakvel::Ref<QorRebalDisk> own = s.Disk(a, ds.GetPtr());
   EXPECT_EQ(own->GetAffineVms(), std::set<QorId>({600}));
   EXPECT_EQ(own->GetIncompatibleVms(), std::set<QorId>({700}));

   // A VM that keeps its disks together: the disks so marked, and the
   // disk's own rules with other disks besides.
   s.vm->_disksAffined = true;
   Brakvel::Ref<QorRebalDisk> together = s.Disk(a, ds.GetPtr());
   EXPECT_EQ(together->GetAffineVms(), std::set<QorId>({501, 600}));
   EXPECT_EQ(together->GetIncompatibleVms(), std::set<QorId>({700}));
   EXPECT_TRUE(s.Disk(c, ds.GetPtr())->GetAffineVms().empty());
   c->_incompatibleDisks = {701};
   EXPECT_EQ(s.Disk(c, ds.GetPtr())->GetIncompatibleVms(), std::set<QorId>({701}));
}

TEST(QorRebalDisk, StorageFeatures)
{
   std::set<QorStorageFeature> supported = {ThinProvisioned, SparseDisk};
   QorStorageFeature missing = NumStorageFeatures;
   EXPECT_TRUE(AreStorageFeaturesSupported({}, supported, missing));
   EXPECT_TRUE(AreStorageFeaturesSupported({SparseDisk}, supported, missing));
   EXPECT_FALSE(AreStorageFeaturesSupported({ThinProvisioned, DeltaDiskNative, HomeDiskHAProtected}, supported,
                                            missing));
   EXPECT_EQ(missing, DeltaDiskNative);
}

TEST(QorRebalDisk, DatastoreFeaturesAndBaseSnapshot)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 10, 10);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(101);
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, ds.GetPtr());
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.e.Algorithm(false);
   SingleFault fault;
   EXPECT_TRUE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));

   disk->_requiredFeatures = {SparseDisk};
   ASSERT_FALSE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::StorageZabrixIncompatible>(fault._fault));
   s.datastores.at(101)->_supportedFeatures = {SparseDisk};
   EXPECT_TRUE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));

   // HA protection: only where the disk's HA cluster has a master.
   disk->_requiredFeatures = {HomeDiskHAProtected};
   disk->_zaqClusterId = 42;
   fault = SingleFault();
   ASSERT_FALSE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::WillLoseHAProtection>(fault._fault));
   s.datastores.at(101)->_haMasters = {42};
   EXPECT_TRUE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));

   // A new child backing needs a base snapshot on the datastore.
   disk->_requiredFeatures.clear();
   disk->_moveOption = CreateNewChildDiskBacking;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   fault = SingleFault();
   ASSERT_FALSE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::StorageZabrixIncompatible>(fault._fault));
   EXPECT_TRUE(log.Contains("ds-101: base snapshot not  present"));
   s.datastores.at(101)->_baseSnapshotPresent = true;
   EXPECT_TRUE(d->AffinityPermitsHostHelper(ds.GetPtr(), *algo, fault));
   EXPECT_TRUE(log.Contains("ds-101: base snapshot present"));
}

TEST(QorRebalDisk, CloneIsItsOwnMember)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> disk = s.AddDisk(0, 500, 100, 2048, 1000, 300, 40);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> d = s.Disk(disk, ds.GetPtr());
   Brakvel::Ref<QorRebalVm> copy = d->Clone();
   QorRebalDisk* c = dynamic_cast<QorRebalDisk*>(copy.GetPtr());
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(*c->GetVmSet().begin(), c);
   EXPECT_EQ(c->GetId(), 500);
   EXPECT_EQ(c->_ioShares, 300);
   EXPECT_EQ(c->_tulkStats, d->_tulkStats);
   EXPECT_EQ(c->GetUsedMin(QOR_RESOURCE_RESERV_IOPS), 40);
}

} // namespace

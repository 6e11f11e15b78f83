// The storage snapshot: datastores and disks as providers and consumers,
// free-space thresholds, weights, the base penalty and star rating, the
// share-based I/O division, disk affinity groups, and clones that leave
// their maker alone.

#include "qorStorageTestFixture.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorGoodness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using QorTest::StorageFixture;

TEST(QorStorageIOSnapshot, DatastoresAndDisksReplaceHostsAndVms)
{
   StorageFixture f({2, 1}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_EQ(s->_resourceProviders.size(), 2u);
   EXPECT_EQ(s->_realHosts.size(), 2u);
   // Three real VMs with disks and the powered-off one without.
   EXPECT_EQ(s->_realVms.size(), 4u);
   EXPECT_EQ(s->_numRealVms, 4);
   ASSERT_EQ(s->_rebalVms.size(), 3u);
   QorRebalDisk* disk = s->FindDisk(1002);
   ASSERT_NE(disk, nullptr);
   EXPECT_EQ(disk->GetHostId(), 100);
   EXPECT_EQ(s->FindDatastore(100)->_vms.size(), 2u);
   EXPECT_EQ(s->FindDatastore(101)->_vms.size(), 1u);
   EXPECT_EQ(s->FindDatastore(100)->_usedMB, 2000);
   // Every disk's shares count towards its datastore's total.
   EXPECT_EQ(s->FindDatastore(100)->_ioSharesTotal, 2000);
   // Fully connected: no host resources, I/O balancing on.
   EXPECT_FALSE(s->_countHostRsc);
   EXPECT_TRUE(s->IsIoLoadBalancingEnabled());
   EXPECT_EQ(s->_rscVec.size(), 3u);
}

TEST(QorStorageIOSnapshot, FreeSpaceThresholds)
{
   const struct {
      int freeGB;
      int capacity;
      int preset;
      int expected;
   } cases[] = {
      {0, 100000, -1, 20000},     // 80 percent utilisation: a fifth stays free
      {50, 100000, -1, 51200},    // an absolute threshold of 50 GB
      {50, 40000, -1, 40000},     // never more than the capacity
      {0, 100000, 12345, 12345},  // a threshold already set is kept
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.expected);
      StorageFixture f({1}, 1000, c.capacity);
      f.SetOption("SpaceLoadBalancingFreeThreshold", std::to_string(c.freeGB));
      f.datastores.at(100)->_freeSpaceThresholdMB = c.preset;
      f.Snapshot();
      EXPECT_EQ(f.datastores.at(100)->_freeSpaceThresholdMB, c.expected);
   }
}

// The statistics record each working datastore takes: the current one, or
// the previous day's when the current one is shorter than
// IoLoadBalancingMinHistSecs, the previous one is valid and longer, and
// IoLoadBalancingAlwaysUseCurrent is off. The two records differ in every
// figure copied (latency 10 + i or 20 + i at percentile i), so the figures
// show which was taken, at every percentile.
TEST(QorStorageSnapshot, DatastoreStatisticsChoiceAtTheEdges)
{
   const struct {
      const char* name;
      int minSecs;
      bool alwaysCurrent;
      int currentSecs; // -1: an invalid record (duration 0 then)
      int previousSecs;
      bool previousTaken;
   } cases[] = {
      {"always the current one", 43200, true, 600, 80000, false},
      {"current shorter than the minimum", 43200, false, 600, 80000, true},
      // 600 is not shorter than 600.
      {"current exactly the minimum", 600, false, 600, 80000, false},
      // The previous one must be longer: 600 is not.
      {"previous as long as the current", 43200, false, 600, 600, false},
      // An invalid current record counts 0 s; a previous one of 1 s is longer.
      {"invalid current, previous of 1 s", 43200, false, -1, 1, true},
   };
   const auto record = [](double latency, int duration, bool valid) {
      Brakvel::Ref<QorDataStoreStats> r = Brakvel::MakeRef<QorDataStoreStats>();
      r->valid = valid ? 1 : 0;
      r->duration = duration;
      r->slope = latency / 10.0;
      r->intercept = 5.0;
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         r->latRead[i] = latency + i;
         r->latWrite[i] = latency + i;
         r->vmObservedLatency[i] = latency + i;
         r->oioRead[i] = latency + i;
         r->oioWrite[i] = latency + i;
         r->iopsRead[i] = static_cast<int>(latency) + i;
         r->iopsWrite[i] = static_cast<int>(latency) + i;
      }
      return r;
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1}, 1000);
      f.SetOption("IoLoadBalancingMinHistSecs", std::to_string(c.minSecs));
      f.SetOption("IoLoadBalancingAlwaysUseCurrent", c.alwaysCurrent ? "1" : "0");
      // The previous day's record first, then the current one.
      f.e.cluster.stats->SetDsStats(100, record(20.0, c.previousSecs, true));
      f.e.cluster.stats->SetDsStats(100, record(10.0, c.currentSecs < 0 ? 0 : c.currentSecs, c.currentSecs >= 0));
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      const QorDataStoreStats& taken = s->FindDatastore(100)->_dsStats;
      const double latency = c.previousTaken ? 20.0 : 10.0;
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         SCOPED_TRACE(i);
         EXPECT_EQ(taken.latRead[i], latency + i);
         EXPECT_EQ(taken.latWrite[i], latency + i);
         EXPECT_EQ(taken.vmObservedLatency[i], latency + i);
         EXPECT_EQ(taken.oioRead[i], latency + i);
         EXPECT_EQ(taken.oioWrite[i], latency + i);
         EXPECT_EQ(taken.iopsRead[i], static_cast<int>(latency) + i);
         EXPECT_EQ(taken.iopsWrite[i], static_cast<int>(latency) + i);
      }
      EXPECT_EQ(taken.slope, latency / 10.0);
      EXPECT_EQ(taken.duration, c.previousTaken ? c.previousSecs : std::max(c.currentSecs, 0));
      EXPECT_EQ(taken.valid, c.previousTaken || c.currentSecs >= 0 ? 1 : 0);
   }
}

// A datastore without a device model (slope 0) in a cluster where no
// datastore has one takes the default: 1000 / DefaultSioCapacityInIOPS (500)
// = 2 ms per outstanding I/O, and the default intercept of 5 ms.
TEST(QorStorageSnapshot, DefaultDeviceModelWithoutAnAverage)
{
   StorageFixture f({1}, 1000);
   f.SetOption("DefaultSioCapacityInIOPS", "500");
   f.SetDsStats(100, 0.0, 9.0, 1.0);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const QorDataStoreStats& model = s->FindDatastore(100)->_dsStats;
   EXPECT_EQ(model.slope, 2.0);
   EXPECT_EQ(model.intercept, 5.0);
}

// Each datastore counts the system files among its disks: VM 2's system file
// on 100 is the one file there; 101 has none.
TEST(QorStorageSnapshot, SystemFileCounts)
{
   StorageFixture f({2, 1}, 1000);
   f.AddDisk(2, QOR_DISK_ID_SYSTEM_TYPE, 100, 5);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_EQ(s->FindDatastore(100)->_numFyxFiles, 1);
   EXPECT_EQ(s->FindDatastore(101)->_numFyxFiles, 0);
}

// Each datastore totals the IOPS its disks reserve: 1 + 0 + 7 = 8 on 100.
TEST(QorStorageSnapshot, ReservedIopsTotals)
{
   StorageFixture f({3, 1}, 1000);
   const int reserved[] = {1, 0, 7, 5};
   for (QorId vm = 2; vm <= 5; ++vm) {
      f.e.cluster.Vm(vm)->_disks.front()->_reservedIops = reserved[vm - 2];
   }
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_EQ(s->FindDatastore(100)->_reservedIopsTotal, 8);
   EXPECT_EQ(s->FindDatastore(101)->_reservedIopsTotal, 5);
}

// A datastore that reserves no IOPS (0 percent of its peak) still takes a
// disk that reserves none: the I/O minimum the entitlement set-up sums over
// the disks is 0 on every datastore.
TEST(QorStorageSnapshot, DatastoreWithoutIopsToReserveTakesDisks)
{
   StorageFixture f({1, 0}, 1000);
   f.datastores.at(101)->_reservedIopsPercent = 0;
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const QorRebalDatastore& empty = *s->FindDatastore(101);
   ASSERT_EQ(empty.GetUserReservationCap(), 0);
   EXPECT_EQ(s->FindDatastore(100)->_minUsed[QOR_RESOURCE_SIO], 0);
   EXPECT_EQ(empty._minUsed[QOR_RESOURCE_SIO], 0);
   SingleFault fault;
   EXPECT_TRUE(empty.HasBasicCapacityFor(*s->FindDisk(1002), fault));
   EXPECT_TRUE(fault._fault.IsNull());
}

TEST(QorStorageIOSnapshot, NotFullyConnectedBalancesHostResources)
{
   StorageFixture f({1, 1}, 1000);
   f.datastores.at(101)->_connectedHosts.erase(StorageFixture::kSecondHost);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_TRUE(s->_countHostRsc);
   EXPECT_TRUE(s->_disableIolbInternally);
   EXPECT_FALSE(s->IsIoLoadBalancingEnabled());
   ASSERT_EQ(s->_rscVec.size(), 5u);
   EXPECT_EQ(s->_rscVec[3], QOR_RESOURCE_CPU);
   EXPECT_EQ(s->_goodnessMetric[QOR_RESOURCE_CPU]->GetGoodnessType(), QOR_GOODNESS_FREE);
   EXPECT_TRUE(log.Contains(
      "QorStorageIOSnapshot: countHostRsc enabled, IO load balancing disabled, disableIolbInternally true"));
   // CPU capacity of a datastore: the hosts connected to it.
   EXPECT_EQ(s->FindDatastore(100)->_capacity[QOR_RESOURCE_CPU], 40000);
   EXPECT_EQ(s->FindDatastore(101)->_capacity[QOR_RESOURCE_CPU], 20000);
}

// A storage snapshot keeps no minimum of powered-on capacity: nothing is
// needed and the check passes, also when the snapshot counts its hosts' CPU
// and memory (not fully connected), of which it has no powered-on capacity.
TEST(QorStorageIOSnapshot, PowerOnChecksNeedNoMinimum)
{
   for (const bool fully : {true, false}) {
      StorageFixture f({1, 1}, 1000);
      if (!fully) {
         f.datastores.at(101)->_connectedHosts.erase(StorageFixture::kSecondHost);
      }
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      ASSERT_EQ(s->_countHostRsc, !fully);
      int needed[QOR_RESOURCE_NUM] = {-1, -1, -1, -1, -1};
      s->GetNeededPoweredOnCapacityForMin(needed);
      for (const int n : needed) {
         EXPECT_EQ(n, 0) << fully;
      }
      EXPECT_TRUE(s->CheckMinPoweredOnCapacity()) << fully;
   }
}

// Not fully connected, a datastore balances its connected hosts' CPU and
// memory: their capacities, reservations (minimum) and the VMs' active CPU
// and memory demand (entitled), summed over the hosts. Datastore 100 sees
// hosts 1 and 2, 101 host 1 only, 102 is going down, 103 sees only a host
// outside the snapshot: the last two get a capacity of 1.
TEST(QorStorageSnapshot, HostResourcesOfDatastoresNotFullyConnected)
{
   StorageFixture f({2, 0, 0, 0}, 1000);
   f.datastores.at(101)->_connectedHosts.erase(StorageFixture::kSecondHost);
   f.datastores.at(103)->_connectedHosts = {77};
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(false, false);
   ASSERT_TRUE(s->_countHostRsc);
   QorResourceProvider& h1 = *s->_realHosts.at(1);
   QorResourceProvider& h2 = *s->_realHosts.at(StorageFixture::kSecondHost);
   h1._capacity[QOR_RESOURCE_CPU] = 20000;
   h1._capacity[QOR_RESOURCE_MEM] = 60000;
   h2._capacity[QOR_RESOURCE_CPU] = 10000;
   h2._capacity[QOR_RESOURCE_MEM] = 50000;
   h1._userSetMin[QOR_RESOURCE_CPU] = 1000;
   h1._userSetMin[QOR_RESOURCE_MEM] = 2000;
   h2._userSetMin[QOR_RESOURCE_CPU] = 500;
   h2._userSetMin[QOR_RESOURCE_MEM] = 800;
   // VMs 2 and 3 run on host 1.
   ASSERT_EQ(h1._vms.size(), 2u);
   ASSERT_TRUE(h2._vms.empty());
   h1._vms.at(2)->_activeMhz = 300;
   h1._vms.at(2)->_demandMB = 700;
   h1._vms.at(3)->_activeMhz = 100;
   h1._vms.at(3)->_demandMB = 200;
   s->FindDatastore(102)->_state = QOR_HOST_GOING_DOWN;
   QorTest::LogCapture log;
   s->EntitlementSetup();

   const struct {
      QorId ds;
      int capacity[2]; // CPU, memory
      int minimum[2];
      int entitled[2];
   } cases[] = {
      // Hosts 1 and 2: 20000 + 10000, 60000 + 50000; 1000 + 500, 2000 + 800;
      // the VMs (all on host 1): 300 + 100, 700 + 200.
      {100, {30000, 110000}, {1500, 2800}, {400, 900}},
      {101, {20000, 60000}, {1000, 2000}, {400, 900}},
      // No host counted: a capacity of 1, nothing reserved or demanded.
      {103, {1, 1}, {0, 0}, {0, 0}},
   };
   const QorResource rscs[2] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
   for (const auto& c : cases) {
      for (int i = 0; i < 2; ++i) {
         SCOPED_TRACE(std::to_string(c.ds) + " " + QorStorageResourceName(rscs[i]));
         const QorRebalDatastore& ds = *s->FindDatastore(c.ds);
         EXPECT_EQ(ds._capacity[rscs[i]], c.capacity[i]);
         EXPECT_EQ(ds._rawCap[rscs[i]], c.capacity[i]);
         EXPECT_EQ(ds._minUsed[rscs[i]], c.minimum[i]);
         EXPECT_EQ(ds._userSetMin[rscs[i]], c.minimum[i]);
         EXPECT_EQ(ds._realMinUsed[rscs[i]], c.minimum[i]);
         EXPECT_EQ(ds._entitledSum[rscs[i]], c.entitled[i]);
      }
   }
   // A datastore going down offers a capacity of 1 of each.
   const QorRebalDatastore& down = *s->FindDatastore(102);
   for (const QorResource r : rscs) {
      EXPECT_EQ(down._capacity[r], 1);
      EXPECT_EQ(down._rawCap[r], 1);
   }

   // The free-resource metrics weigh a destination by its capacity over the
   // largest: CPU 30000 / 30000, 20000 / 30000 and 0 (no host counted, before
   // the capacity of 1), memory 110000 / 110000, 60000 / 110000 and 0; the
   // datastore going down has no entry.
   const struct {
      QorResource rsc;
      std::map<QorId, float> relative;
   } metrics[] = {
      {QOR_RESOURCE_CPU, {{100, 1.0f}, {101, 20000.0f / 30000.0f}, {103, 0.0f}}},
      {QOR_RESOURCE_MEM, {{100, 1.0f}, {101, 60000.0f / 110000.0f}, {103, 0.0f}}},
   };
   for (const auto& m : metrics) {
      SCOPED_TRACE(QorStorageResourceName(m.rsc));
      const auto* metric = dynamic_cast<const FreeResourceRatio*>(s->_goodnessMetric[m.rsc].GetPtr());
      ASSERT_NE(metric, nullptr);
      std::map<QorId, float> relative;
      for (const auto& entry : metric->_hostMap) {
         relative[entry.first] = entry.second.second;
      }
      EXPECT_EQ(relative, m.relative);
   }
   // Only the datastore without a host counted warns of its capacity of 0.
   EXPECT_EQ(log.Warnings(),
             (std::vector<std::string>{
                "[QorStorageIOSnapshot::InitGoodnessMetrics] Datastore ds-103 has 0 cpu capacity",
                "[QorStorageIOSnapshot::InitGoodnessMetrics] Datastore ds-103 has 0 mem capacity"}));
}

TEST(QorStorageIOSnapshot, WeightsFollowTheRatios)
{
   StorageFixture f({1}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   float ratios[QOR_RESOURCE_NUM] = {};
   ratios[QOR_RESOURCE_SIO] = 0.5f;
   ratios[QOR_RESOURCE_RESERV_IOPS] = 0.25f;
   ratios[QOR_RESOURCE_DISKSPACE] = 0.25f;
   float w[QOR_RESOURCE_NUM] = {};
   s->GetWeights(ratios, w);
   const double a = 0.5 / 0.55;
   const double b = 0.25 / 0.8;
   const double sum = a + 2 * b;
   EXPECT_NEAR(w[QOR_RESOURCE_SIO], a / sum, 1e-5);
   EXPECT_NEAR(w[QOR_RESOURCE_RESERV_IOPS], b / sum, 1e-5);
   EXPECT_NEAR(w[QOR_RESOURCE_DISKSPACE], b / sum, 1e-5);
   EXPECT_EQ(w[QOR_RESOURCE_CPU], 0.0f);

   // All ratios 0: equal weights.
   float zero[QOR_RESOURCE_NUM] = {};
   s->GetWeights(zero, w);
   EXPECT_NEAR(w[QOR_RESOURCE_SIO], 1.0f / 3, 1e-6);

   // A ratio so large (reserved IOPS near the largest int) that the margin
   // of 0.05 is lost in its float: it takes all the weight, and no weight is
   // infinite or NaN.
   ratios[QOR_RESOURCE_RESERV_IOPS] = 2147483647.0f;
   s->GetWeights(ratios, w);
   EXPECT_NEAR(w[QOR_RESOURCE_RESERV_IOPS], 1.0f, 1e-5);
   EXPECT_NEAR(w[QOR_RESOURCE_SIO], 0.0f, 1e-5);
   EXPECT_NEAR(w[QOR_RESOURCE_DISKSPACE], 0.0f, 1e-5);

   // Two ratios that large: 2^21, whose margin is lost (a = 2^21 + 0.05 is
   // 2^21 as a float), weighs 2^21 / 0.05 = 41943040; 2^21 - 0.25 keeps a
   // distance of 0.25 and weighs 8388607: 5/6 and 1/6 of the weight.
   ratios[QOR_RESOURCE_SIO] = 2097152.0f;
   ratios[QOR_RESOURCE_RESERV_IOPS] = 2097151.75f;
   ratios[QOR_RESOURCE_DISKSPACE] = 0.0f;
   s->GetWeights(ratios, w);
   EXPECT_NEAR(w[QOR_RESOURCE_SIO], 5.0 / 6, 1e-5);
   EXPECT_NEAR(w[QOR_RESOURCE_RESERV_IOPS], 1.0 / 6, 1e-5);
   EXPECT_EQ(w[QOR_RESOURCE_DISKSPACE], 0.0f);

   // Weights that already sum to 1: 0.525 / (1.05 - 0.525) is exactly 1 in
   // floats, and the others 0; the I/O ratio takes all the weight.
   ratios[QOR_RESOURCE_SIO] = 0.525f;
   ratios[QOR_RESOURCE_RESERV_IOPS] = 0.0f;
   s->GetWeights(ratios, w);
   EXPECT_EQ(w[QOR_RESOURCE_SIO], 1.0f);
   EXPECT_EQ(w[QOR_RESOURCE_RESERV_IOPS], 0.0f);
   EXPECT_EQ(w[QOR_RESOURCE_DISKSPACE], 0.0f);
}

TEST(QorStorageIOSnapshot, TheSourcesIoRatioIsAtLeastOne)
{
   // A disk's move off datastore 100: the source's ratio of a resource is
   // the larger of its normalized entitlement before and after the move,
   // raised to 1 for I/O (sio) alone; with a capacity of 1000, an I/O
   // entitlement of 500 gives 0.5 before (less after): 1; one of 1500 gives
   // 1.5 before: 1.5. Disk space keeps 0.5.
   StorageFixture f({2, 1}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1002);
   ASSERT_NE(disk, nullptr);
   QorResourceProvider* src = s->FindResourceProvider(disk->GetHostId());
   QorResourceProvider* dst = s->FindResourceProvider(101);
   ASSERT_NE(src, dst);
   struct Case {
      QorResource rsc;
      int entitled;
      float srcRatio;
   };
   const Case cases[] = {
      {QOR_RESOURCE_SIO, 500, 1.0f},
      {QOR_RESOURCE_SIO, 1500, 1.5f},
      {QOR_RESOURCE_DISKSPACE, 500, 0.5f},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.rsc) + " at " + std::to_string(c.entitled));
      src->_avgUserAvail[c.rsc] = 1000;
      src->_rawCap[c.rsc] = 1000;
      src->_entitledSum[c.rsc] = c.entitled;
      ASSERT_GT(disk->GetEntitledResource(c.rsc), 0);
      const QorMoveProp prop(disk, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
      float srcRatio = -1.0f;
      float dstRatio = -1.0f;
      s->ComputeMoveRscGoodness(prop, c.rsc, srcRatio, dstRatio);
      EXPECT_EQ(srcRatio, c.srcRatio);
   }
}

TEST(QorStorageIOSnapshot, BasePenaltyAndStars)
{
   StorageFixture f({1}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   float ratios[QOR_RESOURCE_NUM] = {};
   ratios[QOR_RESOURCE_DISKSPACE] = 0.8f;
   EXPECT_EQ(s->CheckConstraintViolations(ratios), 0.0f);
   ratios[QOR_RESOURCE_DISKSPACE] = 0.81f;
   EXPECT_EQ(s->CheckConstraintViolations(ratios), -2.0f);

   QorMoveProp prop;
   prop._reason = balanceDatastoreSpaceUsage;
   prop._goodness = -100.0f;
   EXPECT_EQ(QorStoragePropStarRating(*s, prop), 4);
   prop._reason = balanceDatastoreIOLoad;
   prop._goodness = 1000.0f;
   EXPECT_EQ(QorStoragePropStarRating(*s, prop), 4);
   prop._goodness = -1000.0f;
   EXPECT_EQ(QorStoragePropStarRating(*s, prop), 0);
   // A goodness equal to the threshold of i stars rates i stars; the next
   // float above it rates one star more.
   for (int i = 0; i < 4; ++i) {
      const float threshold = s->GetRscGoodnessThreshold(QOR_RESOURCE_SIO, i);
      prop._goodness = threshold;
      EXPECT_EQ(QorStoragePropStarRating(*s, prop), i) << threshold;
      prop._goodness = std::nextafter(threshold, std::numeric_limits<float>::infinity());
      EXPECT_EQ(QorStoragePropStarRating(*s, prop), i + 1) << threshold;
   }
}

// Which resource's thresholds rate a storage move: I/O's for an I/O move or
// whenever I/O balancing is on, disk space's otherwise. Two datastores; raw
// thresholds 0.05 (MinImbalance 50 / 1000) for no star, then 0.1 per star.
// I/O's metric (Jain's index) makes them 2 t^2 / 2: 0.0025, 0.01, 0.04, 0.09,
// so a goodness of 0.03 rates 2; disk space's (the standard deviation, as
// chosen here) t x sqrt(2 / 2): 0.05, 0.1, 0.2, 0.3, so it rates 0.
TEST(QorStorageSnapshot, StarsFromTheBalancedResourcesThresholds)
{
   const struct {
      const char* ioBalancing;
      QorReasonCode reason;
      int stars;
   } cases[] = {
      {"0", balanceDatastoreIOLoad, 2},
      {"0", virtualDiskAntiAffin, 0},
      {"1", virtualDiskAntiAffin, 2},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.reason);
      StorageFixture f({1, 1}, 1000);
      f.SetOption("EnableIoLoadBalancing", c.ioBalancing);
      f.SetOption("GoodnessMetric", "STDEV");
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      QorMoveProp prop;
      prop._reason = c.reason;
      prop._goodness = 0.03f;
      EXPECT_EQ(QorStoragePropStarRating(*s, prop), c.stars);
   }
}

TEST(QorStorageIOSnapshot, ShareDivisionOnlyWhenDemandExceedsCapacity)
{
   StorageFixture f({2}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(false, false);
   QorRebalDisk* a = s->FindDisk(1002);
   QorRebalDisk* b = s->FindDisk(1003);
   ASSERT_TRUE(a && b);
   const int capacity = s->FindDatastore(100)->_capacity[QOR_RESOURCE_SIO];
   ASSERT_GT(capacity, 0);

   // Demand below capacity: entitlements stay as built.
   a->_tulkStats = QorTest::StorageStatsWithWeights(50);
   b->_tulkStats = QorTest::StorageStatsWithWeights(50);
   a->_entitledWmetric = 11;
   b->_entitledWmetric = 12;
   s->ComputeVirtualDiskIoEntitlements();
   EXPECT_EQ(a->_entitledWmetric, 11);
   EXPECT_EQ(b->_entitledWmetric, 12);

   // Both far above an equal share: each gets half the capacity.
   a->_tulkStats = QorTest::StorageStatsWithWeights(capacity);
   b->_tulkStats = QorTest::StorageStatsWithWeights(capacity);
   s->ComputeVirtualDiskIoEntitlements();
   EXPECT_EQ(a->_entitledWmetric, capacity / 2);
   EXPECT_EQ(b->_entitledWmetric, capacity / 2);

   // One small disk is satisfied; the other gets what it leaves.
   a->_tulkStats = QorTest::StorageStatsWithWeights(50);
   a->_entitledWmetric = 7;
   s->ComputeVirtualDiskIoEntitlements();
   EXPECT_EQ(a->_entitledWmetric, 7);
   EXPECT_EQ(b->_entitledWmetric, capacity - 100);

   // No capacity at all: each disk gets its shares' part of nothing.
   s->FindDatastore(100)->_capacity[QOR_RESOURCE_SIO] = 0;
   a->_tulkStats = QorTest::StorageStatsWithWeights(capacity);
   s->ComputeVirtualDiskIoEntitlements();
   EXPECT_EQ(a->_entitledWmetric, 0);
   EXPECT_EQ(b->_entitledWmetric, 0);
}

// The share division at its edges. Two disks, of 1000 shares each on a
// datastore of 2000 IOPS unless a case says otherwise: 1 per share. A disk
// whose shares' part is above its demand is satisfied and keeps its own
// entitlement (11 and 12 here, to tell it from a divided one); the rest is
// divided again among the others. The disks are taken by demand per share,
// a float: the last two cases have demands so large that both disks' read
// 145000 (B's 29144999 is 29145000 as a float, / 201 = 145000), although A's
// (29000000 / 200 = 145000) is truly above B's (144999.995); the disks then
// keep their order by id, A first.
TEST(QorStorageSnapshot, ShareDivisionAtTheEdges)
{
   const struct {
      const char* name;
      int demandA[2]; // read and write weights: the demand is their sum
      int demandB[2];
      int shares[2]; // A's and B's
      int capacity;
      int entitledA;
      int entitledB;
   } cases[] = {
      // 1000 + 999 = 1999 below 2000: nothing is divided.
      {"demand one below the capacity", {500, 500}, {500, 499}, {1000, 1000}, 2000, 11, 12},
      // 2000 is not below 2000: divided; 1000 shares x 1 = 1000 is not above
      // either demand of 1000, so each gets 1000.
      {"demand equal to the capacity", {500, 500}, {500, 500}, {1000, 1000}, 2000, 1000, 1000},
      // A's part 1000 meets its demand 1000 without exceeding it: A gets
      // 1000; B (demand 5000) gets its part, 1000.
      {"a part exactly the demand", {500, 500}, {2500, 2500}, {1000, 1000}, 2000, 1000, 1000},
      // A's part 1000 is above its demand 500: A keeps 11; B gets the rest,
      // 2000 - 500 = 1500 over its 1000 shares: 1500.
      {"one disk satisfied", {250, 250}, {2500, 2500}, {1000, 1000}, 2000, 11, 1500},
      // 29000000 + 29144999 = 58144999 below 58145000: nothing is divided
      // (were it divided, A first would get its part 200 x 145000 =
      // 29000000, not above its demand).
      {"large demands one below the capacity", {14500000, 14500000}, {14572500, 14572499}, {200, 201}, 58145000, 11,
       12},
      // Divided, 58144999 / 401 = 144999.9975 per share: A first, its part
      // 28999999.5 is not above 29000000: 28999999; B's part 29144999.5 is
      // above its 29144999: B keeps 12. (B first would leave A 29000000 over
      // its 200 shares: 29000000.)
      {"large demands equal to the capacity", {14500000, 14500000}, {14572500, 14572499}, {200, 201}, 58144999,
       28999999, 12},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({2}, 1000);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(false, false);
      QorRebalDisk* a = s->FindDisk(1002);
      QorRebalDisk* b = s->FindDisk(1003);
      ASSERT_TRUE(a && b);
      a->_ioShares = c.shares[0];
      b->_ioShares = c.shares[1];
      s->FindDatastore(100)->_capacity[QOR_RESOURCE_SIO] = c.capacity;
      a->_tulkStats = QorTest::StorageCluster::Stats(1.0f, 1.0f, c.demandA[0], c.demandA[1]);
      b->_tulkStats = QorTest::StorageCluster::Stats(1.0f, 1.0f, c.demandB[0], c.demandB[1]);
      a->_entitledWmetric = 11;
      b->_entitledWmetric = 12;
      s->ComputeVirtualDiskIoEntitlements();
      EXPECT_EQ(a->_entitledWmetric, c.entitledA);
      EXPECT_EQ(b->_entitledWmetric, c.entitledB);
   }
}

// A disk in a live migration already counts on its destination; its source
// is balanced as if it had given the space back, but keeps it until the copy
// ends. Datastore 100 holds two disks of 1000 MB, 101 one; VM 3's disk
// migrates from its source to 101: a source of 100 drops to 1000 MB used in
// the figures balancing weighs, while its room (the minimums a move onto it
// is checked against) stays at its 2000 MB used; a source outside the
// snapshot changes nothing.
TEST(QorStorageSnapshot, MigratingDiskLeavesItsSource)
{
   const struct {
      QorId source;
      int used100;
   } cases[] = {{100, 1000}, {555, 2000}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.source);
      StorageFixture f({2, 1}, 1000);
      QorDisk& migrating = *f.e.cluster.Vm(3)->_disks.front();
      migrating._diskState = QOR_VM_HOT_MIGRATING;
      migrating._datastoreId = c.source;
      migrating._dstDatastoreId = 101;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      ASSERT_NE(s->FindDisk(1003), nullptr);
      EXPECT_EQ(s->FindDisk(1003)->GetHostId(), 101);
      const QorRebalDatastore& ds = *s->FindDatastore(100);
      const QorResource d = QOR_RESOURCE_DISKSPACE;
      EXPECT_EQ(ds._usedMB, c.used100);
      EXPECT_EQ(ds._entitledSum[d], c.used100);
      EXPECT_EQ(ds._userSetMin[d], c.used100);
      EXPECT_EQ(ds._minUsed[d], 2000);
      EXPECT_EQ(ds._realMinUsed[d], 2000);
      EXPECT_EQ(s->FindDatastore(101)->_usedMB, 1000);
   }
}

TEST(QorStorageIOSnapshot, EmptySnapshotDividesNothing)
{
   StorageFixture f({}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(false, false);
   s->ComputeVirtualDiskIoEntitlements();
   s->EntitlementSetup();
   EXPECT_TRUE(s->_rebalVms.empty());
}

TEST(QorStorageIOSnapshot, AffineDisksFormOneGroupCountingEachVmOnce)
{
   StorageFixture f({2}, 1000);
   // VM 2 reserves 500 MHz and 700 MB, VM 3 300 MB, so that their CPU and
   // memory minimum show.
   f.e.cluster.Vm(2)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 500;
   f.e.cluster.Vm(2)->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 700;
   f.e.cluster.Vm(3)->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 300;
   // A second disk of VM 2, affine with its first, and VM 3's disk affine
   // with VM 2's first disk.
   Brakvel::Ref<QorDisk> second = f.AddDisk(2, 1, 100, 500);
   Brakvel::Ref<QorVm> vm2 = f.e.cluster.Vm(2);
   vm2->_disks[0]->_affineDisks = {second->_id, 1003};
   second->_affineDisks = {1002};
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* first = s->FindDisk(1002);
   QorRebalDisk* mine = s->FindDisk(second->_id);
   QorRebalDisk* other = s->FindDisk(1003);
   ASSERT_TRUE(first && mine && other);
   ASSERT_FALSE(first->_affinGroupInfo.IsNull());
   EXPECT_EQ(first->_affinGroupInfo, mine->_affinGroupInfo);
   EXPECT_EQ(first->_affinGroupInfo, other->_affinGroupInfo);
   EXPECT_EQ(first->_affinGroupInfo->GetSize(), 3);
   // The second disk of the same VM no longer counts its VM's minimum.
   EXPECT_EQ(first->_vmUsedMin[0], 500);
   EXPECT_EQ(first->_vmUsedMin[1], 700);
   EXPECT_EQ(mine->_vmUsedMin[0], 0);
   EXPECT_EQ(mine->_vmUsedMin[1], 0);
   // VM 3's disk, the only one of its VM in the group, keeps VM 3's.
   EXPECT_EQ(other->_vmUsedMin[1], 300);
}

// A disk already in another disk's group moves to the group of a later disk
// that names it: disks 1002 and 1003 (of VMs 2 and 3) both name 1004 (VM 4).
// 1002 comes first and takes 1004 into its group; 1003 then takes 1004 over,
// and 1002's group keeps 1002 alone.
TEST(QorStorageSnapshot, AffineDiskJoinsTheLastGroupNamingIt)
{
   StorageFixture f({3}, 1000);
   f.e.cluster.Vm(2)->_disks.front()->_affineDisks = {1004};
   f.e.cluster.Vm(3)->_disks.front()->_affineDisks = {1004};
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* a = s->FindDisk(1002);
   QorRebalDisk* b = s->FindDisk(1003);
   QorRebalDisk* shared = s->FindDisk(1004);
   ASSERT_TRUE(a && b && shared);
   ASSERT_FALSE(a->_affinGroupInfo.IsNull());
   ASSERT_FALSE(b->_affinGroupInfo.IsNull());
   EXPECT_NE(a->_affinGroupInfo, b->_affinGroupInfo);
   EXPECT_EQ(shared->_affinGroupInfo, b->_affinGroupInfo);
   EXPECT_EQ(a->_affinGroupInfo->GetSize(), 1);
   EXPECT_EQ(b->_affinGroupInfo->GetSize(), 2);
   EXPECT_EQ(a->_affinGroupInfo->GetVmSet().count(shared), 0u);
}

// A disk not balanced makes its consumer disabled, with the disk's own reason
// for it, or the VM's when the disk gives none; a balanced disk leaves the
// VM's automation level and reason alone. VM 2 is disabled for manual
// placement (reason and level), VM 3 fully automatic without a reason.
TEST(QorStorageSnapshot, DisabledDisksTakeTheirOwnReason)
{
   const struct {
      const char* name;
      bool enabled;
      QorDisableReason diskReason;
      QorDisableReason vm2Reason; // VM 2's consumer
      QorAutomationLevel vm2Level;
      QorDisableReason vm3Reason; // VM 3's consumer
      QorAutomationLevel vm3Level;
   } cases[] = {
      {"disabled with a reason", false, IndependentDisk, IndependentDisk, QOR_DISABLED, IndependentDisk, QOR_DISABLED},
      {"disabled without a reason", false, NoReason, ManuallyPlaced, QOR_DISABLED, NoReason, QOR_DISABLED},
      {"balanced", true, IndependentDisk, ManuallyPlaced, QOR_MANUAL, NoReason, QOR_FULLY_AUTOMATIC},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({2}, 1000);
      f.e.cluster.Vm(2)->_disableReason = ManuallyPlaced;
      f.e.cluster.Vm(2)->_automationLevel = QOR_MANUAL;
      for (const QorId vm : {QorId(2), QorId(3)}) {
         QorDisk& disk = *f.e.cluster.Vm(vm)->_disks.front();
         disk._isQorEnabled = c.enabled;
         disk._disableReason = c.diskReason;
      }
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      const QorRebalDisk* disk2 = s->FindDisk(1002);
      const QorRebalDisk* disk3 = s->FindDisk(1003);
      ASSERT_TRUE(disk2 && disk3);
      EXPECT_EQ(disk2->_disableReason, c.vm2Reason);
      EXPECT_EQ(disk2->_diskAutoMode, c.vm2Level);
      EXPECT_EQ(disk3->_disableReason, c.vm3Reason);
      EXPECT_EQ(disk3->_diskAutoMode, c.vm3Level);
   }
}

TEST(QorStorageIOSnapshot, AllDisksTogetherOnlyWhenConsistent)
{
   // One consumer for the whole VM, unless its disks disagree on being
   // balanced or more than one of them has a backing chain (the VM-wide
   // consumer carries one chain).
   const struct {
      bool secondEnabled;
      int backed; // disks with a backing chain, the second one first
      size_t consumers;
   } cases[] = {{true, 0, 1}, {false, 0, 2}, {true, 1, 1}, {true, 2, 2}};
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.backed) + " backed, " + std::to_string(c.consumers));
      StorageFixture f({1}, 1000);
      Brakvel::Ref<QorDisk> second = f.AddDisk(2, 1, 100, 500);
      second->_isQorEnabled = c.secondEnabled;
      const auto giveChain = [](QorDisk& d) {
         const std::string name = "c" + std::to_string(d._id);
         d.SetDiskBacking(Brakvel::MakeRef<QorDiskBacking>(name, "/ds100/" + name + ".vmdk", 100));
      };
      if (c.backed >= 1) {
         giveChain(*second);
      }
      if (c.backed >= 2) {
         giveChain(*f.e.cluster.Vm(2)->_disks.front());
      }
      f.e.cluster.Vm(2)->_disksAffined = true;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      EXPECT_EQ(s->_rebalVms.size(), c.consumers);
   }
}

TEST(QorStorageIOSnapshot, CloneLeavesTheMakerAlone)
{
   StorageFixture f({2, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const int usedBefore = s->FindDatastore(100)->_entitledSum[QOR_RESOURCE_DISKSPACE];
   Brakvel::Ref<QorRebalanceAlgorithm> clone = s->Clone();
   QorStorageIOSnapshot* c = dynamic_cast<QorStorageIOSnapshot*>(clone.GetPtr());
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->_realVms.size(), s->_realVms.size());
   QorMoveProp prop(c->FindDisk(1002), c->FindDatastore(101), balanceDatastoreSpaceUsage, 1.0f, 4, 0.0f);
   c->AddRecommendation(prop);
   EXPECT_EQ(c->_recList.size(), 1u);
   EXPECT_EQ(c->FindDisk(1002)->GetHostId(), 101);
   EXPECT_TRUE(s->_recList.empty());
   EXPECT_EQ(s->FindDisk(1002)->GetHostId(), 100);
   EXPECT_EQ(s->FindDatastore(100)->_entitledSum[QOR_RESOURCE_DISKSPACE], usedBefore);
   EXPECT_EQ(s->FindDatastore(100)->_vms.size(), 2u);
}

TEST(QorStorageIOSnapshot, DroppedCloneLeavesLinkedCloneChainsAlone)
{
   StorageFixture f({2, 0}, 1000);
   // Both disks on datastore 100 share a base file; each has its own delta.
   Brakvel::Ref<QorDiskBacking> base = Brakvel::MakeRef<QorDiskBacking>("base", "/ds100/base.vmdk", 5000);
   std::vector<Brakvel::Ref<QorDiskBacking>> leaves;
   for (QorId vm : {QorId(2), QorId(3)}) {
      Brakvel::Ref<QorDisk> disk = f.e.cluster.Vm(vm)->_disks.front();
      Brakvel::Ref<QorDiskBacking> leaf = Brakvel::MakeRef<QorDiskBacking>(
         "delta-" + std::to_string(vm), "/ds100/delta-" + std::to_string(vm) + ".vmdk", 300, base);
      disk->SetDiskBacking(leaf);
      leaves.push_back(leaf);
   }
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   Brakvel::Ref<QorDisk> model = f.e.cluster.Vm(2)->_disks.front();
   const int committed = model->_committedMB;
   const Brakvel::Ref<QorDiskBacking> backing = model->_backing;
   const int baseChildren = base->_children;
   QorRebalDatastore* src = s->FindDatastore(100);
   const size_t held = src->_contentIdMap.size();

   {
      Brakvel::Ref<QorRebalanceAlgorithm> clone = s->Clone();
      QorStorageIOSnapshot* c = static_cast<QorStorageIOSnapshot*>(clone.GetPtr());
      QorMoveProp prop(c->FindDisk(1002), c->FindDatastore(101), balanceDatastoreSpaceUsage, 1.0f, 4, 0.0f);
      c->AddRecommendation(prop);
      ASSERT_EQ(c->_recList.size(), 1u);
      // The copy's datastore holds the moved chain.
      EXPECT_TRUE(c->FindDatastore(101)->HasContentId("base", "/ds100/base.vmdk"));
   }
   EXPECT_EQ(model->_committedMB, committed);
   EXPECT_EQ(model->_backing, backing);
   EXPECT_EQ(base->_children, baseChildren);
   EXPECT_EQ(src->_contentIdMap.size(), held);
   EXPECT_TRUE(src->HasContentId("delta-2", "/ds100/delta-2.vmdk"));
   EXPECT_FALSE(s->FindDatastore(101)->HasContentId("base", "/ds100/base.vmdk"));
}

TEST(QorStorageIOSnapshot, MigrationActionFromAWorkingDisk)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1002);
   ASSERT_NE(disk, nullptr);
   Brakvel::Ref<QorActionStorageZabrix> action = QorCreateStorageZabrixAction(*disk, 101);
   EXPECT_EQ(action->GetVmId(), 1002);
   EXPECT_EQ(action->_realVmId, 2);
   EXPECT_EQ(action->GetSrcId(), 100);
   EXPECT_EQ(action->GetDstId(), 101);
   EXPECT_EQ(action->_diskIds, std::vector<int>{0});
   EXPECT_EQ(action->GetType(), STORAGE_ZABRIX_ACTION);
}

// A group of disks from several datastores moves as one action per disk,
// each with the figures of its own source: datastores of 40000 MB, disk 1002
// (1000 MB) on 100 and 1003 (1000 MB) on 101. To 102: each source goes from
// 2.5 % used to 0, the destination from 0 to 2.5 % (the figures of the one
// disk from that source). To 101: 1003 is there already and gets no action.
TEST(QorStorageSnapshot, MigrationActionsOfAGroupAcrossDatastores)
{
   StorageFixture f({1, 1, 0}, 1000, 40000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
   group->AddVm(s->FindDisk(1002));
   group->AddVm(s->FindDisk(1003));
   ASSERT_EQ(group->GetSrcHostId(), QOR_INVALID_ID);
   const struct {
      QorId dst;
      std::vector<QorId> sources; // of the actions, in order
      float dstAfter;
   } cases[] = {{102, {100, 101}, 2.5f}, {101, {100}, 5.0f}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.dst);
      QorActionList actions;
      s->CreateZabrixActions(group.GetPtr(), c.dst, actions);
      ASSERT_EQ(actions.size(), c.sources.size());
      auto source = c.sources.begin();
      for (const auto& entry : actions) {
         const auto* action = dynamic_cast<const QorActionStorageZabrix*>(entry.GetPtr());
         ASSERT_NE(action, nullptr);
         EXPECT_EQ(action->GetSrcId(), *source++);
         EXPECT_EQ(action->GetDstId(), c.dst);
         EXPECT_FLOAT_EQ(action->_sMoveStats._srcSpaceUtilBefore, 2.5f);
         EXPECT_FLOAT_EQ(action->_sMoveStats._srcSpaceUtilAfter, 0.0f);
         EXPECT_FLOAT_EQ(action->_sMoveStats._dstSpaceUtilAfter, c.dstAfter);
      }
   }
   // Nothing to move, no action.
   QorActionList none;
   s->CreateZabrixActions(nullptr, 102, none);
   s->CreateZabrixActions(Brakvel::MakeRef<QorAffinGroupInfo>().GetPtr(), 102, none);
   EXPECT_TRUE(none.empty());
}

// Anti-affinity moves are recorded with the storage reason that names what
// keeps the disks apart: another VM's disks (set up from incompatible VMs)
// or the VM's own disks; joint affinity with the disks' own reason. So on
// both paths that build a disk move: one by one, and with prerequisites
// (here a move of disk 1003 off the destination, made first), where the
// recommendation is built before it is added.
TEST(QorStorageSnapshot, AffinityReasonsOfRecommendations)
{
   const struct {
      QorReasonCode reason;
      bool interVm;
      QorReasonCode recorded;
   } cases[] = {
      {antiAffin, true, vmDiskAntiAffin},
      {antiAffin, false, virtualDiskAntiAffin},
      {jointAffin, false, virtualDiskJointAffin},
      {balanceDatastoreSpaceUsage, true, balanceDatastoreSpaceUsage},
   };
   for (const bool withPrerequisite : {false, true}) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::to_string(c.reason) + (withPrerequisite ? " with a prerequisite" : " one by one"));
         StorageFixture f({1, 1}, 1000);
         Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
         s->FindDisk(1002)->_interVmAntiAffinitySet = c.interVm;
         QorMoveProp prop(s->FindDisk(1002), s->FindDatastore(101), c.reason, 1.0f, 4, 0.0f);
         if (withPrerequisite) {
            const Brakvel::Ref<QorRecommendation> bookmark = s->AddBookmark();
            QorMoveProp room(s->FindDisk(1003), s->FindDatastore(100), shareSetup, 1.0f, 5, 0.0f);
            s->AddRecommendation(room);
            s->AddRecWithPrereq(prop, bookmark);
            s->RemoveBookmark(bookmark);
         } else {
            s->AddRecommendation(prop);
         }
         ASSERT_EQ(s->_recList.size(), 1u);
         EXPECT_EQ(s->_recList.front()->_reason, c.recorded);
         EXPECT_EQ(s->_recList.front()->_action.size(), withPrerequisite ? 2u : 1u);
      }
   }
}

// The statistics a disk move carries: three disks of 1000 MB on datastore
// 100 and one on 101, each of 40000 MB; observed latencies 3 ms and 7 ms.
// Moving one disk from 100 to 101: space use 3000 / 40000 = 7.5 % before
// and 5 % after at the source, 2.5 % and 5 % at the destination; its
// demand (the disk space entitled there) likewise 2.5 % and 5 %.
TEST(QorStorageSnapshot, MoveStatisticsOfADiskMove)
{
   StorageFixture f({3, 1}, 1000, 40000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   f.SetDsStats(100, 1.0, 5.0, 3.0);
   f.SetDsStats(101, 1.0, 5.0, 7.0);
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDatastore* src = s->FindDatastore(100);
   ASSERT_EQ(src->_state, QOR_HOST_GOING_DOWN);
   const StorageMoveStats stats = s->GetMoveStats(s->FindDisk(1002), 101);
   EXPECT_FLOAT_EQ(stats._srcSpaceUtilBefore, 7.5f);
   EXPECT_FLOAT_EQ(stats._srcSpaceUtilAfter, 5.0f);
   EXPECT_FLOAT_EQ(stats._dstSpaceUtilBefore, 2.5f);
   EXPECT_FLOAT_EQ(stats._dstSpaceUtilAfter, 5.0f);
   EXPECT_FLOAT_EQ(stats._dstSpaceDemandBefore, 2.5f);
   EXPECT_FLOAT_EQ(stats._dstSpaceDemandAfter, 5.0f);
   EXPECT_FLOAT_EQ(stats._srcIoLatBefore, 3.0f);
   EXPECT_FLOAT_EQ(stats._dstIoLatBefore, 7.0f);
   // The source's state was set aside for the figures only.
   EXPECT_EQ(src->_state, QOR_HOST_GOING_DOWN);

   // Without a consumer, no figures at all.
   const StorageMoveStats none = s->GetMoveStats(nullptr, 101);
   EXPECT_EQ(none._srcSpaceUtilBefore, 0.0f);
   EXPECT_EQ(none._dstSpaceUtilAfter, 0.0f);
   EXPECT_EQ(none._dstIoLatBefore, 0.0f);

   // A new disk (2000 MB, of the powered-off VM 900) has no source: its
   // source figures stay 0; at the destination 3000 / 40000 = 7.5 % after.
   const StorageMoveStats placed = s->GetMoveStats(s->FindDisk(1900), 101);
   EXPECT_EQ(placed._srcSpaceUtilBefore, 0.0f);
   EXPECT_EQ(placed._srcSpaceUtilAfter, 0.0f);
   EXPECT_EQ(placed._srcIoLatBefore, 0.0f);
   EXPECT_FLOAT_EQ(placed._dstSpaceUtilBefore, 2.5f);
   EXPECT_FLOAT_EQ(placed._dstSpaceUtilAfter, 7.5f);
   EXPECT_FLOAT_EQ(placed._dstIoLatBefore, 7.0f);

   // A destination outside the snapshot has no figures either.
   const StorageMoveStats nowhere = s->GetMoveStats(s->FindDisk(1002), 999);
   EXPECT_FLOAT_EQ(nowhere._srcSpaceUtilBefore, 7.5f);
   EXPECT_EQ(nowhere._dstSpaceUtilBefore, 0.0f);
   EXPECT_EQ(nowhere._dstSpaceUtilAfter, 0.0f);
   EXPECT_EQ(nowhere._dstSpaceDemandAfter, 0.0f);
   EXPECT_EQ(nowhere._dstIoLatBefore, 0.0f);
}

// A destination without disk-space capacity shows no use; one of 1 MB shows
// the 1000 MB moved as 100000 %.
TEST(QorStorageSnapshot, MoveStatisticsOfTinyDestinations)
{
   const struct {
      int capacity;
      float after;
   } cases[] = {{0, 0.0f}, {1, 100000.0f}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.capacity);
      StorageFixture f({1, 0}, 1000, 40000);
      f.datastores.at(101)->_capacityMB = c.capacity;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      const StorageMoveStats stats = s->GetMoveStats(s->FindDisk(1002), 101);
      EXPECT_EQ(stats._dstSpaceUtilBefore, 0.0f);
      EXPECT_FLOAT_EQ(stats._dstSpaceUtilAfter, c.after);
   }
}

// A disk on a datastore gets its migration time from that datastore's device
// model (slope 1, intercept 5) when the snapshot is made. Its 1000 MB with 2
// outstanding I/Os each way (oio 4): peak = 24 x 1000 / 29 = 827.59, half of
// it for the one disk 413.79 (its shares are all of the datastore's: the
// same), over the headroom trunc(827.59 - 4000 / 9) = 383: 1000 x 64 /
// 413.79 = 154.7, so 154 s. A move to another datastore takes that long; a
// "move" to where it is takes nothing.
TEST(QorStorageSnapshot, MigrationTimeOfAPlacedDisk)
{
   StorageFixture f({1, 0}, 1000);
   f.e.cluster.stats->AddTulkStats(1002, QorTest::StorageCluster::Stats(2.0f, 2.0f, 10, 10));
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1002);
   ASSERT_NE(disk, nullptr);
   ASSERT_EQ(s->FindDatastore(100)->_ioSharesTotal, disk->_ioShares);
   EXPECT_EQ(disk->GetMigrationTime(), 154);
   EXPECT_EQ(s->EstimateMigrationTime(QorMoveProp(disk, s->FindDatastore(101), balanceDatastoreSpaceUsage, 1.0f, 4,
                                                  0.0f)),
             154);
   EXPECT_EQ(s->EstimateMigrationTime(QorMoveProp(disk, s->FindDatastore(100), balanceDatastoreSpaceUsage, 1.0f, 4,
                                                  0.0f)),
             0);
}

// The moves per datastore: MaxMovesPerHost's magnitude, and no limit for the
// one value whose magnitude an int cannot hold.
TEST(QorStorageSnapshot, MaxMovesPerDatastore)
{
   const struct {
      const char* option;
      int expected;
   } cases[] = {{"8", 8}, {"0", 0}, {"-3", 3}, {"-2147483647", 2147483647}, {"-2147483648", 2147483647}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.option);
      StorageFixture f({1}, 1000);
      f.SetOption("MaxMovesPerHost", c.option);
      EXPECT_EQ(f.Snapshot()->_maxMovesPerHost, c.expected);
   }
}

// The cost-benefit filter holds back only space moves that gain too little:
// a move of disk 1002 off datastore 100 (10000 MB) to 101 passes when 100 is
// more than MinSpaceUtilizationDifference (5 %) fuller than 101. Three disks
// of 1000 MB against none: 30 % apart, it passes; one each: 0 apart, a space
// move is filtered, a move for I/O load is not.
TEST(QorStorageSnapshot, CostBenefitFilterOfSpaceMoves)
{
   const struct {
      std::vector<int> disks;
      QorReasonCode reason;
      bool passes;
   } cases[] = {
      {{3, 0}, balanceDatastoreSpaceUsage, true},
      {{1, 1}, balanceDatastoreSpaceUsage, false},
      {{1, 1}, balanceDatastoreIOLoad, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.disks[0]) + " " + std::to_string(c.reason));
      StorageFixture f(c.disks, 1000, 10000);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      QorMoveProp prop(s->FindDisk(1002), s->FindDatastore(101), c.reason, 1.0f, 4, 0.0f);
      EXPECT_EQ(s->FilterWithCostBenefit(prop), c.passes);
   }
}

// A consumer's disk move option is its first disk's; without a consumer
// there is none.
TEST(QorStorageSnapshot, DiskMoveOptionOfAConsumer)
{
   StorageFixture f({2}, 1000);
   f.e.cluster.Vm(2)->_disks.front()->_moveOption = MoveChildMostDiskBacking;
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_EQ(s->GetDiskMoveOption(s->FindDisk(1002)), MoveChildMostDiskBacking);
   EXPECT_EQ(s->GetDiskMoveOption(s->FindDisk(1003)), InvalidMoveOption);
   EXPECT_EQ(s->GetDiskMoveOption(nullptr), InvalidMoveOption);
}

// Without a disk or a destination there is nothing to migrate.
TEST(QorStorageSnapshot, MigrationTimeOfAnEmptyProposal)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   EXPECT_EQ(s->EstimateMigrationTime(QorMoveProp()), 0);
   EXPECT_EQ(s->EstimateMigrationTime(QorMoveProp(s->FindDisk(1002), nullptr, balanceDatastoreSpaceUsage, 1.0f, 4,
                                                  0.0f)),
             0);
}

// Adopting a copy (as a pass that keeps its work does) takes the copy's
// moves and its storage settings; assigning a snapshot to itself changes
// nothing.
TEST(QorStorageSnapshot, AssignmentAdoptsACopy)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   Brakvel::Ref<QorRebalanceAlgorithm> clone = s->Clone();
   QorStorageIOSnapshot* c = static_cast<QorStorageIOSnapshot*>(clone.GetPtr());
   QorMoveProp prop(c->FindDisk(1002), c->FindDatastore(101), balanceDatastoreSpaceUsage, 1.0f, 4, 0.0f);
   c->AddRecommendation(prop);
   c->_spaceUtilThresh = 55;
   const int thresh = s->_spaceUtilThresh;
   ASSERT_NE(thresh, 55);

   QorRebalanceAlgorithm& self = *s;
   *s = self;
   EXPECT_TRUE(s->_recList.empty());
   EXPECT_EQ(s->_spaceUtilThresh, thresh);

   QorRebalanceAlgorithm& target = *s;
   target = *clone;
   EXPECT_EQ(s->_recList.size(), 1u);
   EXPECT_EQ(s->FindDisk(1002)->GetHostId(), 101);
   EXPECT_EQ(s->_spaceUtilThresh, 55);
}

// The storage snapshot keeps every VM with disks, powered off ones too.
// Those are not set up from statistics: each activity figure, which a
// datastore not fully connected counts for its hosts' CPU and memory, is 0.
TEST(QorStorageSnapshot, APoweredOffVmBringsNoActivity)
{
   StorageFixture f({2}, 1000);
   f.e.cluster.Vm(3)->SetVmState(QOR_VM_POWERED_OFF);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const QorRebalDisk* disk = s->FindDisk(1003);
   ASSERT_NE(disk, nullptr);
   const QorRebalVm* vm = disk->_rebalVm;
   ASSERT_NE(vm, nullptr);
   ASSERT_EQ(vm->GetId(), 3u);
   const int figures[] = {vm->_activeMhz,     vm->_peakActiveMhz, vm->_curMB,   vm->_activeMB,
                          vm->_activeWriteMB, vm->_nzActiveMB,    vm->_demandMB};
   for (const int figure : figures) {
      EXPECT_EQ(figure, 0);
   }
   for (int h = 0; h < DEMAND_HISTORY_NUM; ++h) {
      EXPECT_EQ(vm->_histActiveMhz[h], 0) << h;
      EXPECT_EQ(vm->_histDemandMB[h], 0) << h;
   }
   for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      EXPECT_EQ(vm->_minDuration[r], 0.0f) << r;
      EXPECT_EQ(vm->GetMinStat(r), 0) << r;
      EXPECT_EQ(vm->GetMaxStat(r), 0) << r;
   }
}

} // namespace

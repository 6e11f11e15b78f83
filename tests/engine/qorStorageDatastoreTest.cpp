// Working datastores: the I/O capacity model and its fall-backs, the
// reservation capacity, the latency accessors, the capacity test and its
// faults, consumer sums that survive an add and a remove, the system-file
// counter, and linked-clone backing files shared between datastores.

#include "qorStorageTestFixture.h"
#include "storageTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorFaultArgument.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace {

using QorTest::StorageCluster;

TEST(QorStorageToInt, SaturatesAndMapsNaNToZero)
{
   EXPECT_EQ(QorStorageToInt(1360.8), 1360);
   EXPECT_EQ(QorStorageToInt(-2.9), -2);
   EXPECT_EQ(QorStorageToInt(std::nan("")), 0);
   EXPECT_EQ(QorStorageToInt(1e30), std::numeric_limits<int>::max());
   EXPECT_EQ(QorStorageToInt(-1e30), std::numeric_limits<int>::min());
   EXPECT_EQ(QorStorageToInt(std::numeric_limits<double>::infinity()), std::numeric_limits<int>::max());
}

struct CapacityCase {
   const char* name;
   double slope;          // measured
   double averageSlope;   // of the cluster
   double averageIntercept;
   double congestion;     // ms
   bool peakIops;
   int defaultIops;
   int expectedCapacity;
   double expectedSlope;
   bool expectError;
};

TEST(QorRebalDatastore, IoCapacityFromDeviceModel)
{
   const std::vector<CapacityCase> cases = {
      {"default model", 0.0, 0.0, 0.0, 30.0, false, 1000, 1360, 1.0, false},
      {"congestion at intercept", 0.0, 0.0, 0.0, 5.0, false, 1000, 302, 1.0, true},
      {"congestion below intercept", 0.0, 0.0, 0.0, 2.0, false, 1000, 302, 1.0, true},
      {"cluster average", 0.0, 2.0, 10.0, 30.0, false, 1000, 604, 2.0, false},
      {"measured slope kept", 0.5, 2.0, 10.0, 30.0, false, 1000, 2620, 0.5, false},
      {"peak IOPS", 0.0, 0.0, 0.0, 30.0, true, 1000, 1000, 1.0, false},
      {"peak IOPS of 2000", 0.0, 0.0, 0.0, 30.0, true, 2000, 2000, 0.5, false},
      {"no default capacity", 0.0, 0.0, 0.0, 30.0, false, 0, 1360, 1.0, false},
      // (30 - 10) / 0.5 = 40 OIO: (40 + 2) x 36 x 1.4 = 2116.8.
      {"cluster average below one", 0.0, 0.5, 10.0, 30.0, false, 1000, 2116, 0.5, false},
      // (5.5 - 5) / 1 = 0.5 OIO: positive, so no error; at least 4 count.
      {"congestion just above intercept", 0.0, 0.0, 0.0, 5.5, false, 1000, 302, 1.0, false},
   };
   for (const CapacityCase& c : cases) {
      SCOPED_TRACE(c.name);
      StorageCluster s;
      QorStorageTunables::usePeakIopsAsDatastoreCapacity = c.peakIops;
      QorStorageTunables::defaultSioCapacityInIOPS = c.defaultIops;
      s.datastores.at(100)->_huzoCongestionThreshold = c.congestion;
      QorRebalDatastore ds(s.datastores.at(100).GetPtr(), false, s.e.module.GetPtr(), nullptr);
      ds._dsStats.slope = c.slope;
      ds._dsStats.intercept = c.slope > 0.0 ? 5.0 : 0.0;
      QorTest::LogCapture log;
      EXPECT_EQ(ds.Init(c.averageSlope, c.averageIntercept), c.expectedCapacity);
      EXPECT_EQ(ds._capacity[QOR_RESOURCE_SIO], c.expectedCapacity);
      EXPECT_EQ(ds._rawCap[QOR_RESOURCE_SIO], c.expectedCapacity);
      EXPECT_DOUBLE_EQ(ds._dsStats.slope, c.expectedSlope);
      EXPECT_EQ(log.Count("Datastore OIO is negative") == 1, c.expectError);
      EXPECT_EQ(ds._capacity[QOR_RESOURCE_DISKSPACE], 100000);
      QorStorageTunables::Reset();
   }
}

TEST(QorRebalDatastore, NegativeOioLineCarriesFormattedFigures)
{
   StorageCluster s;
   s.datastores.at(100)->_huzoCongestionThreshold = 2.0;
   QorTest::LogCapture log;
   s.Datastore(100);
   EXPECT_TRUE(log.Contains("Datastore OIO is negative -3 HUZO congestion threshold = 2 Slope = 1 intercept = 5"));
}

TEST(QorRebalDatastore, ReservationCapacity)
{
   StorageCluster s;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100, 1.0, 5.0);
   EXPECT_EQ(ds->GetUserReservationCap(), 500);
   EXPECT_EQ(ds->_capacity[QOR_RESOURCE_RESERV_IOPS], 500);
   ds->_userReservedIops = 700;
   EXPECT_EQ(ds->GetUserReservationCap(), 700);
   ds->_reservedIopsTotal = 900;
   EXPECT_EQ(ds->ReservedIOPSAboveCapacity(), 200);
   // Without a device model there is no peak to take a share of.
   ds->_userReservedIops = 0;
   ds->_dsStats.slope = 0.0;
   EXPECT_EQ(ds->GetPeakIops(), 0);
   EXPECT_EQ(ds->GetUserReservationCap(), 0);
   EXPECT_EQ(ds->GetNormIOLoad(QOR_PERCENTILE_90, 0.0), -1.0);
   // A tiny slope (2^-20) makes a peak of 1000 * 2^20 IOPS: its share is
   // made wide, and a share beyond the largest int saturates.
   ds->_dsStats.slope = 1.0 / 1048576.0;
   ds->_percentReservedOfPeakIops = 60;
   EXPECT_EQ(ds->GetUserReservationCap(), 629145600);
   ds->_percentReservedOfPeakIops = 1000000;
   EXPECT_EQ(ds->GetUserReservationCap(), 2147483647);
}

TEST(QorRebalDatastore, AccessorsOfInvalidAndIdleStatistics)
{
   StorageCluster s;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      ds->_dsStats.latRead[i] = 12.0;
      ds->_dsStats.latWrite[i] = 15.0;
      ds->_dsStats.oioRead[i] = 3.0;
      ds->_dsStats.oioWrite[i] = 4.0;
      ds->_dsStats.iopsRead[i] = 100;
      ds->_dsStats.iopsWrite[i] = 50;
      ds->_dsStats.vmObservedLatency[i] = 9.0;
   }
   const QorPercentile p = QOR_PERCENTILE_90;
   EXPECT_EQ(ds->GetLatRead(p), 0.0);
   EXPECT_EQ(ds->GetLatWrite(p), 0.0);
   EXPECT_EQ(ds->GetOioRead(p), 0.0);
   EXPECT_EQ(ds->GetOioWrite(p), 0.0);
   EXPECT_EQ(ds->GetIopsRead(p), 0);
   EXPECT_EQ(ds->GetIopsWrite(p), 0);
   EXPECT_EQ(ds->GetVmObservedLatency(p), 0.0);
   EXPECT_EQ(ds->GetLatTotal(p), 0.0);

   ds->_dsStats.valid = 1;
   EXPECT_EQ(ds->GetLatTotal(p), 15.0);
   EXPECT_EQ(ds->GetLatTotal(p, true), 15.0);
   EXPECT_EQ(ds->GetLatTotal(p, false), 9.0);
   ds->_dsStats.iopsRead[p] = 0;
   ds->_dsStats.iopsWrite[p] = 0;
   EXPECT_EQ(ds->GetLatTotal(p), 0.0);
   EXPECT_EQ(ds->GetVmObservedLatency(p), 0.0);
   // One I/O a second is enough.
   ds->_dsStats.iopsRead[p] = 1;
   EXPECT_EQ(ds->GetLatTotal(p), 15.0);
   EXPECT_EQ(ds->GetVmObservedLatency(p), 9.0);
   ds->_dsStats.latRead[p] = -3.0;
   ds->_dsStats.latWrite[p] = -1.0;
   EXPECT_EQ(ds->GetLatTotal(p), 0.0);
}

TEST(QorRebalDatastore, SpaceAboveThreshold)
{
   StorageCluster s;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   ds->_entitledSum[QOR_RESOURCE_DISKSPACE] = 87500;
   EXPECT_EQ(ds->SpaceUsedAboveThreshMB(), 7500); // 12500 free, 20000 wanted
   ds->_entitledSum[QOR_RESOURCE_DISKSPACE] = 50000;
   EXPECT_EQ(ds->SpaceUsedAboveThreshMB(), -30000);
   // Entitled beyond the capacity counts as full.
   ds->_entitledSum[QOR_RESOURCE_DISKSPACE] = 250000;
   EXPECT_EQ(ds->SpaceUsedAboveThreshMB(), 20000);
}

TEST(QorRebalDatastore, SystemFileCounterLogsAtTheCrossingOnly)
{
   StorageCluster s;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // Reaching the limit is not crossing it.
   ds->_numFyxFiles = 2047;
   ds->UpdateNumFyxFiles(1);
   EXPECT_EQ(log.Count("crossed limit"), 0u);
   ds->_numFyxFiles = 2048;
   ds->UpdateNumFyxFiles(1);
   EXPECT_EQ(log.Count("numFyxFiles 2049 on datastore ds-100 crossed limit 2048"), 1u);
   ds->UpdateNumFyxFiles(1);
   EXPECT_EQ(ds->_numFyxFiles, 2050);
   EXPECT_EQ(log.Count("crossed limit"), 1u);
}

// The capacity test: refusals in order, each with its fault.
TEST(QorRebalDatastore, BasicCapacityTest)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> sys = s.AddDisk(QOR_DISK_ID_SYSTEM_TYPE, 500, 100, 100, 100);
   Brakvel::Ref<QorDisk> big = s.AddDisk(0, 501, 100, 4096, 1000);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(101);
   Brakvel::Ref<QorRebalDisk> sysDisk = s.Disk(sys, ds.GetPtr());
   Brakvel::Ref<QorRebalDisk> bigDisk = s.Disk(big, ds.GetPtr());
   SingleFault fault;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*bigDisk, fault));

   // A negative maximum file size sets no limit; a real one refuses.
   s.datastores.at(101)->_maxFileSize = -5;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*bigDisk, fault));
   s.datastores.at(101)->_maxFileSize = int64_t(2048) * 1048576;
   ASSERT_FALSE(ds->HasBasicCapacityFor(*bigDisk, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::FileTooLarge>(fault._fault));
   const ResourceFaultArgument* arg = dynamic_cast<const ResourceFaultArgument*>(fault._arg.GetPtr());
   ASSERT_NE(arg, nullptr);
   EXPECT_EQ(arg->_available, int64_t(2048) * 1048576);
   EXPECT_EQ(arg->_required, int64_t(4096) * 1048576);
   s.datastores.at(101)->_maxFileSize = -1;

   // System files above the limit.
   s.e.module->GetOptions()->SetOption("SwyxMaxNumFyxFilesOnDatastore", "3");
   ds->_numFyxFiles = 3;
   fault = SingleFault();
   ASSERT_FALSE(ds->HasBasicCapacityFor(*sysDisk, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::InvalidDatastoreState>(fault._fault));
   EXPECT_TRUE(ds->HasBasicCapacityFor(*bigDisk, fault));
   ds->_numFyxFiles = 2;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*sysDisk, fault));
   // A limit of 1 takes one system file; a limit of 0 sets none.
   s.e.module->GetOptions()->SetOption("SwyxMaxNumFyxFilesOnDatastore", "1");
   ds->_numFyxFiles = 1;
   EXPECT_FALSE(ds->HasBasicCapacityFor(*sysDisk, fault));
   ds->_numFyxFiles = 0;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*sysDisk, fault));
   s.e.module->GetOptions()->SetOption("SwyxMaxNumFyxFilesOnDatastore", "0");
   ds->_numFyxFiles = 5;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*sysDisk, fault));

   // A maximum file size of exactly the disk's size takes it; 0 takes none.
   s.datastores.at(101)->_maxFileSize = int64_t(4096) * 1048576;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*bigDisk, fault));
   s.datastores.at(101)->_maxFileSize = 0;
   EXPECT_FALSE(ds->HasBasicCapacityFor(*bigDisk, fault));
   s.datastores.at(101)->_maxFileSize = -1;

   // A reserved-IOPS capacity of 0 still takes disks, which need none; a
   // negative one refuses.
   ds->_userReservedIops = 0;
   ds->_percentReservedOfPeakIops = 0;
   EXPECT_TRUE(ds->HasBasicCapacityFor(*bigDisk, fault));
   ds->_userReservedIops = -1;
   fault = SingleFault();
   ASSERT_FALSE(ds->HasBasicCapacityFor(*bigDisk, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::NoDiskSpace>(fault._fault));
   ds->_userReservedIops = 0;
   ds->_percentReservedOfPeakIops = 50;

   // State and source-only refuse before anything else.
   s.datastores.at(101)->_maxFileSize = 1;
   s.datastores.at(101)->_useOnlyasSource = 1;
   fault = SingleFault();
   ASSERT_FALSE(ds->HasBasicCapacityFor(*bigDisk, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::InvalidDatastoreState>(fault._fault));
   s.datastores.at(101)->_useOnlyasSource = 0;
   ds->_state = QOR_HOST_NOT_CONNECTED;
   fault = SingleFault();
   ASSERT_FALSE(ds->HasBasicCapacityFor(*bigDisk, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::InvalidDatastoreState>(fault._fault));
}

// A snapshot of every figure a disk changes on its datastore.
struct DatastoreSums {
   explicit DatastoreSums(const QorRebalDatastore& ds)
   {
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         values.push_back(ds._entitledSum[r]);
         values.push_back(ds._minUsed[r]);
         values.push_back(ds._userSetMin[r]);
         values.push_back(ds._realMinUsed[r]);
         values.push_back(ds._minLoad[r]);
         values.push_back(ds._maxLoad[r]);
      }
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         values.push_back(ds._sumIOLoad[i]);
         reals.push_back(ds._sumReadOio[i]);
         reals.push_back(ds._sumWriteOio[i]);
         reals.push_back(ds._sumReadKbps[i]);
         reals.push_back(ds._sumWriteKbps[i]);
         reals.push_back(ds._dsStats.oioRead[i]);
         reals.push_back(ds._dsStats.oioWrite[i]);
      }
      values.push_back(ds._reservedIopsTotal);
      values.push_back(ds._numFyxFiles);
      values.push_back(static_cast<int64_t>(ds._vms.size()));
   }
   std::vector<int64_t> values;
   std::vector<double> reals;
};

// Disk a (1500 MB committed) comes onto datastore 100 and leaves again.
// One that the call brought from 101 leaves every sum as it was. One that
// resided on 100 leaves by a copy that does not end within the call, so 100
// keeps its space: its minimums of disk space stay, and a move back takes
// that space up again instead of counting it twice.
TEST(QorRebalDatastore, AddThenRemoveRestoresEverySum)
{
   for (const QorId home : {QorId(101), QorId(100)}) {
      SCOPED_TRACE(home);
      StorageCluster s;
      Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, home, 2048, 1500, 1000, 50);
      Brakvel::Ref<QorDisk> b = s.AddDisk(QOR_DISK_ID_SYSTEM_TYPE, 501, 100, 100, 80, 500, 20);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
      Brakvel::Ref<QorRebalDisk> da = s.Disk(a, ds.GetPtr());
      Brakvel::Ref<QorRebalDisk> db = s.Disk(b, ds.GetPtr());
      da->_tulkStats = StorageCluster::Stats(2.0f, 1.0f, 300, 200);
      db->_tulkStats = StorageCluster::Stats(0.5f, 0.25f, 40, 10);
      da->_maxStats[QOR_RESOURCE_DISKSPACE] = 1800;
      da->_minStats[QOR_RESOURCE_DISKSPACE] = 1400;
      ds->_dsStats.valid = 1;

      ds->AddResourceConsumer(db.GetPtr(), true, true);
      ds->AddTulk(*db, true, true);
      const DatastoreSums before(*ds);

      ds->AddResourceConsumer(da.GetPtr(), true, true);
      ds->AddTulk(*da, true, true);
      EXPECT_EQ(ds->_vms.size(), 2u);
      EXPECT_EQ(ds->_reservedIopsTotal, 70);
      EXPECT_EQ(ds->_numFyxFiles, 1);
      EXPECT_EQ(ds->_sumIOLoad[QOR_PERCENTILE_90], 550);
      EXPECT_EQ(ds->_minUsed[QOR_RESOURCE_DISKSPACE], 1580);
      EXPECT_EQ(ds->_minUsed[QOR_RESOURCE_RESERV_IOPS], 70);
      EXPECT_EQ(ds->_maxLoad[QOR_RESOURCE_DISKSPACE], 1800 + db->_maxStats[QOR_RESOURCE_DISKSPACE]);

      ds->RemoveTulk(*da, true, true);
      ds->RemoveResourceConsumer(da.GetPtr(), true);
      const DatastoreSums after(*ds);
      std::vector<int64_t> expected = before.values;
      if (home == 100) {
         // The six figures of each resource: the second and the fourth are
         // the minimums and the reservations' minimums.
         expected[6 * QOR_RESOURCE_DISKSPACE + 1] += 1500;
         expected[6 * QOR_RESOURCE_DISKSPACE + 3] += 1500;
      }
      EXPECT_EQ(after.values, expected);
      ASSERT_EQ(after.reals.size(), before.reals.size());
      for (size_t i = 0; i < before.reals.size(); ++i) {
         EXPECT_NEAR(after.reals[i], before.reals[i], 1e-9) << i;
      }
      EXPECT_EQ(ds->_numModifications, 3);

      ds->AddResourceConsumer(da.GetPtr(), true, true);
      EXPECT_EQ(ds->_minUsed[QOR_RESOURCE_DISKSPACE], 1580);
      EXPECT_EQ(ds->_realMinUsed[QOR_RESOURCE_DISKSPACE], 1580);
   }
}

TEST(QorRebalDatastore, RemovingMoreThanTheTotalStopsAtZero)
{
   // A disk that a move brought here (it resided on 101) leaves.
   StorageCluster s;
   Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, 101, 2048, 1500, 1000, 50);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> da = s.Disk(a, ds.GetPtr());
   ds->_entitledSum[QOR_RESOURCE_DISKSPACE] = 100;
   ds->_minUsed[QOR_RESOURCE_DISKSPACE] = 100;
   ds->RemoveResourceConsumer(da.GetPtr(), true);
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      EXPECT_EQ(ds->_entitledSum[r], 0);
      EXPECT_EQ(ds->_minUsed[r], 0);
      EXPECT_EQ(ds->_userSetMin[r], 0);
      EXPECT_EQ(ds->_realMinUsed[r], 0);
   }
}

TEST(QorRebalDatastore, AddTulkRaisesLatencyInProportionToLoad)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, 100, 2048, 1500);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100, 0.01, 2.0);
   Brakvel::Ref<QorRebalDisk> da = s.Disk(a, ds.GetPtr());
   da->_tulkStats = StorageCluster::Stats(1.0f, 1.0f, 100, 100);
   ds->_dsStats.valid = 1;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      ds->_dsStats.latRead[i] = 8.0;
      ds->_dsStats.latWrite[i] = 6.0;
      ds->_dsStats.vmObservedLatency[i] = 10.0;
      ds->_dsStats.oioRead[i] = 4.0;
      ds->_dsStats.oioWrite[i] = 2.0;
      ds->_dsStats.iopsRead[i] = 100;
      ds->_dsStats.iopsWrite[i] = 50;
      ds->_sumIOLoad[i] = 1000; // n = 10
   }
   ds->AddTulk(*da, false, false);
   const QorPercentile p = QOR_PERCENTILE_90;
   EXPECT_DOUBLE_EQ(ds->GetLatRead(p), (100 * 0.01 / 10 + 1) * 8.0);
   EXPECT_DOUBLE_EQ(ds->GetLatWrite(p), (100 * 0.01 / 10 + 1) * 6.0);
   EXPECT_DOUBLE_EQ(ds->GetVmObservedLatency(p), (200 * 0.01 / 10 + 1) * 10.0);
   EXPECT_DOUBLE_EQ(ds->GetOioRead(p), 5.0);
   EXPECT_EQ(ds->GetIopsRead(p), static_cast<int>(1000 * 5.0 / 8.8));
   EXPECT_EQ(ds->GetIopsWrite(p), static_cast<int>(1000 * 3.0 / 6.6));
   EXPECT_TRUE(ds->_rscOverloaded[QOR_RESOURCE_SIO]); // 12 ms observed > 10 ms

   // Without load the removal leaves no latency and IOPS that stay defined.
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      ds->_sumIOLoad[i] = 0;
   }
   ds->RemoveTulk(*da, false, false);
   EXPECT_EQ(ds->GetLatRead(p), 0.0);
   EXPECT_EQ(ds->GetIopsRead(p), 0);
   EXPECT_EQ(ds->GetIopsWrite(p), 0);
   EXPECT_FALSE(ds->_rscOverloaded[QOR_RESOURCE_SIO]);
}

// Which latencies the disk's share of the load scales and which fall back to
// the device line (oio x slope + intercept). The datastore has 4 read and 2
// write outstanding I/Os, 100 read IOPS and 10 ms observed; the disk adds 1
// and 1, with weights 100 and 100. With slope 0.01 and a load sum of 1000 the
// normalised load n is 10, and a share scales by (100 x 0.01 / 10 + 1) = 1.1
// one way, (200 x 0.01 / 10 + 1) = 1.2 both ways; the device line gives
// 5 x 0.01 + 2 = 2.05 read, 3 x 0.01 + 2 = 2.03 write. A removal scales by
// 1 - 0.1 one way and 1 - 0.2 both ways. Read IOPS: an addition keeps the
// larger of 100 and 1000 x 5 / read latency, a removal the smaller of 100
// and 1000 x 3 / read latency (none without a latency).
TEST(QorStorageDatastore, TulkModelScalesOnlyMeasuredLatencies)
{
   const struct {
      const char* name;
      double slope;
      double intercept;
      double latRead;
      double latWrite;
      int loadSum;
      bool add;
      double expRead;
      double expWrite;
      double expObserved;
      int expIopsRead;
   } cases[] = {
      // 1000 x 5 / 8.8 = 568.2.
      {"both measured", 0.01, 2.0, 8.0, 6.0, 1000, true, 8.8, 6.6, 12.0, 568},
      {"no write latency", 0.01, 2.0, 8.0, 0.0, 1000, true, 8.8, 2.03, 12.0, 568},
      // 1000 x 5 / 2.05 = 2439.02.
      {"no read latency", 0.01, 2.0, 0.0, 6.0, 1000, true, 2.05, 6.6, 12.0, 2439},
      {"neither measured", 0.01, 2.0, 0.0, 0.0, 1000, true, 2.05, 2.03, 12.0, 2439},
      {"no load", 0.01, 2.0, 8.0, 6.0, 0, true, 2.05, 2.03, 2.05, 2439},
      // Below a millisecond: 5 x 0.01 + 0.5 = 0.55, 1000 x 5 / 0.55 = 9090.9.
      {"fast device", 0.01, 0.5, 8.0, 6.0, 0, true, 0.55, 0.53, 0.55, 9090},
      // n = 1 x 0.0001 is exactly the smallest load that still counts as
      // none: the device line 5 x 0.0001 + 2, 3 x 0.0001 + 2; 1000 x 5 /
      // 2.0005 = 2499.4.
      {"load at the floor", 0.0001, 2.0, 8.0, 6.0, 1, true, 2.0005, 2.0003, 2.0005, 2499},
      // n = 2 x 0.0001 is above it: 100 x 0.0001 / 0.0002 + 1 = 51; 1000 x 5
      // / 408 = 12.3 is below the 100 measured.
      {"load above the floor", 0.0001, 2.0, 8.0, 6.0, 2, true, 408.0, 306.0, 1010.0, 100},
      // 1000 x 3 / 7.2 = 416.7 is above the 100 measured.
      {"removal", 0.01, 2.0, 8.0, 6.0, 1000, false, 7.2, 5.4, 8.0, 100},
      {"removal without load", 0.01, 2.0, 8.0, 6.0, 0, false, 0.0, 0.0, 0.0, 0},
      // n = 1 x 0.0001 counts as no load here too.
      {"removal at the floor", 0.0001, 2.0, 8.0, 6.0, 1, false, 0.0, 0.0, 0.0, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageCluster s;
      Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, 100, 2048, 1500);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100, c.slope, c.intercept);
      Brakvel::Ref<QorRebalDisk> da = s.Disk(a, ds.GetPtr());
      da->_tulkStats = StorageCluster::Stats(1.0f, 1.0f, 100, 100);
      ds->_dsStats.valid = 1;
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         ds->_dsStats.latRead[i] = c.latRead;
         ds->_dsStats.latWrite[i] = c.latWrite;
         ds->_dsStats.vmObservedLatency[i] = 10.0;
         ds->_dsStats.oioRead[i] = 4.0;
         ds->_dsStats.oioWrite[i] = 2.0;
         ds->_dsStats.iopsRead[i] = 100;
         ds->_dsStats.iopsWrite[i] = 50;
         ds->_sumIOLoad[i] = c.loadSum;
      }
      if (c.add) {
         ds->AddTulk(*da, false, false);
      } else {
         ds->RemoveTulk(*da, false, false);
      }
      const QorPercentile p = QOR_PERCENTILE_90;
      EXPECT_NEAR(ds->_dsStats.latRead[p], c.expRead, 1e-9);
      EXPECT_NEAR(ds->_dsStats.latWrite[p], c.expWrite, 1e-9);
      EXPECT_NEAR(ds->_dsStats.vmObservedLatency[p], c.expObserved, 1e-9);
      EXPECT_EQ(ds->_dsStats.iopsRead[p], c.expIopsRead);
   }
}

// Adding and removing a disk with the VM's system files counts them up and
// down; another disk leaves the count alone.
TEST(QorStorageDatastore, SystemFileCountFollowsItsDisk)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> sys = s.AddDisk(QOR_DISK_ID_SYSTEM_TYPE, 500, 100, 100, 100);
   Brakvel::Ref<QorDisk> data = s.AddDisk(0, 501, 100, 100, 100);
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   Brakvel::Ref<QorRebalDisk> sysDisk = s.Disk(sys, ds.GetPtr());
   Brakvel::Ref<QorRebalDisk> dataDisk = s.Disk(data, ds.GetPtr());
   ds->AddTulk(*sysDisk, false, true);
   ds->AddTulk(*dataDisk, false, true);
   EXPECT_EQ(ds->_numFyxFiles, 1);
   ds->RemoveTulk(*dataDisk, false, true);
   EXPECT_EQ(ds->_numFyxFiles, 1);
   ds->RemoveTulk(*sysDisk, false, true);
   EXPECT_EQ(ds->_numFyxFiles, 0);
}

// A snapshot's datastores start their load sums from nothing: each holds
// exactly the sum of its disks' figures, and a datastore without disks none.
TEST(QorStorageDatastore, LoadSumsOfASnapshotAreTheDisksFigures)
{
   QorTest::StorageFixture f({2, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   const QorRebalDatastore* used = s->FindDatastore(100);
   const QorRebalDatastore* empty = s->FindDatastore(101);
   const QorRebalDisk* a = s->FindDisk(1002);
   const QorRebalDisk* b = s->FindDisk(1003);
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      SCOPED_TRACE(i);
      const QorPercentile p = static_cast<QorPercentile>(i);
      EXPECT_EQ(used->_sumIOLoad[i], a->GetIOLoad(p) + b->GetIOLoad(p));
      EXPECT_DOUBLE_EQ(used->_sumReadOio[i], double(a->GetOioRead(p)) + b->GetOioRead(p));
      EXPECT_DOUBLE_EQ(used->_sumWriteOio[i], double(a->GetOioWrite(p)) + b->GetOioWrite(p));
      EXPECT_DOUBLE_EQ(used->_sumReadKbps[i], double(a->GetReadKbps(p)) + b->GetReadKbps(p));
      EXPECT_DOUBLE_EQ(used->_sumWriteKbps[i], double(a->GetWriteKbps(p)) + b->GetWriteKbps(p));
      EXPECT_EQ(empty->_sumIOLoad[i], 0);
      EXPECT_EQ(empty->_sumReadOio[i], 0.0);
      EXPECT_EQ(empty->_sumWriteOio[i], 0.0);
      EXPECT_EQ(empty->_sumReadKbps[i], 0.0);
      EXPECT_EQ(empty->_sumWriteKbps[i], 0.0);
   }
}

// An added disk overloads its datastore's I/O only when the latency it
// leaves is above the threshold (10 ms): without load the observed latency
// is the device line, 5 OIO x 1 + intercept, so an intercept of 5 leaves
// exactly 10 ms and one of 5.5 leaves 10.5.
TEST(QorStorageDatastore, OverloadedOnlyAboveTheLatencyThreshold)
{
   for (const double intercept : {5.0, 5.5}) {
      SCOPED_TRACE(intercept);
      StorageCluster s;
      Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, 100, 2048, 1500);
      Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100, 1.0, intercept);
      Brakvel::Ref<QorRebalDisk> da = s.Disk(a, ds.GetPtr());
      da->_tulkStats = StorageCluster::Stats(1.0f, 1.0f, 100, 100);
      ds->_dsStats.valid = 1;
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         ds->_dsStats.oioRead[i] = 4.0;
         ds->_dsStats.oioWrite[i] = 2.0;
         ds->_dsStats.iopsRead[i] = 100;
      }
      ds->AddTulk(*da, false, false);
      EXPECT_DOUBLE_EQ(ds->GetVmObservedLatency(QOR_PERCENTILE_90), 5.0 + intercept);
      EXPECT_EQ(ds->_rscOverloaded[QOR_RESOURCE_SIO], intercept > 5.0);
   }
}

// Reset (between tests) gives the tunables a storage entry loads from the
// default options.
TEST(QorStorageDatastore, ResetGivesTheTunablesOfTheDefaultOptions)
{
   QorTest::StorageFixture f({1}, 1000);
   QorStorageTunables::enforceIoReservations = false;
   QorStorageTunables::useIoSharesForEnt = false;
   QorStorageTunables::defaultStorageDeviceIntercept = 1.0;
   QorStorageTunables::defaultSioCapacityInIOPS = 7;
   QorStorageTunables::basePercentile = QOR_PERCENTILE_50;
   QorStorageTunables::imbalanceThreshold = 0.5;
   QorStorageTunables::latencyThreshold = 99;
   QorStorageTunables::usePeakIopsAsDatastoreCapacity = true;
   QorStorageTunables::Reset();
   const auto values = [] {
      return std::make_tuple(QorStorageTunables::enforceIoReservations, QorStorageTunables::useIoSharesForEnt,
                             QorStorageTunables::defaultStorageDeviceIntercept,
                             QorStorageTunables::defaultSioCapacityInIOPS, QorStorageTunables::basePercentile,
                             QorStorageTunables::imbalanceThreshold, QorStorageTunables::latencyThreshold,
                             QorStorageTunables::usePeakIopsAsDatastoreCapacity);
   };
   const auto reset = values();
   f.Snapshot();
   EXPECT_TRUE(values() == reset);
}

// Linked clones: a base file "base" (1000 MB) with two child disks on
// datastore 100; datastore 101 holds its own copy of the base file with a
// child there, so a clone moving to 101 copies only its own file.
struct BackingChains {
   BackingChains()
   {
      base = Brakvel::MakeRef<QorDiskBacking>("base", "[ds-100] base.vmdk", 1000);
      leaf1 = Brakvel::MakeRef<QorDiskBacking>("c1", "[ds-100] c1.vmdk", 10, base);
      leaf2 = Brakvel::MakeRef<QorDiskBacking>("c2", "[ds-100] c2.vmdk", 20, base);
      base101 = Brakvel::MakeRef<QorDiskBacking>("base", "[ds-101] base.vmdk", 1000);
      other101 = Brakvel::MakeRef<QorDiskBacking>("c9", "[ds-101] c9.vmdk", 30, base101);
      d1 = s.AddDisk(0, 500, 100, 4096, 10);
      d1->SetDiskBacking(leaf1);
      d2 = s.AddDisk(1, 501, 100, 4096, 20);
      d2->SetDiskBacking(leaf2);
      ds100 = s.Datastore(100);
      ds101 = s.Datastore(101);
      ds102 = s.Datastore(101);
      ds102->_contentIdMap.clear();
      ds100->AttachDiskBackings(*d1);
      ds100->AttachDiskBackings(*d2);
      ds101->AddDiskBacking(base101);
      ds101->AddDiskBacking(other101);
   }

   StorageCluster s;
   Brakvel::Ref<QorDiskBacking> base, leaf1, leaf2, base101, other101;
   Brakvel::Ref<QorDisk> d1, d2;
   Brakvel::Ref<QorRebalDatastore> ds100, ds101, ds102;
};

TEST(QorRebalDatastore, BackingMapAndAttachPoint)
{
   BackingChains c;
   EXPECT_EQ(c.ds100->_contentIdMap.size(), 3u);
   EXPECT_TRUE(c.ds100->HasContentId("base", "[ds-100] base.vmdk"));
   EXPECT_FALSE(c.ds100->HasContentId("base", "[ds-101] base.vmdk"));
   EXPECT_EQ(c.base->_children, 2);

   EXPECT_TRUE(QorRebalDatastore::MatchBackingChain(c.leaf1.GetPtr(), c.leaf1.GetPtr()));
   EXPECT_FALSE(QorRebalDatastore::MatchBackingChain(c.leaf1.GetPtr(), c.leaf2.GetPtr()));
   EXPECT_TRUE(QorRebalDatastore::MatchBackingChain(c.base.GetPtr(), c.base101.GetPtr()));
   EXPECT_FALSE(QorRebalDatastore::MatchBackingChain(c.leaf1.GetPtr(), c.base101.GetPtr()));

   Brakvel::Ref<QorDiskBacking> src, dst;
   ASSERT_TRUE(c.ds101->GetBackingToAttach(c.leaf1, src, dst));
   EXPECT_EQ(src, c.base);
   EXPECT_EQ(dst, c.base101);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   EXPECT_FALSE(c.ds102->GetBackingToAttach(c.leaf1, src, dst));
   EXPECT_TRUE(log.Contains("QorDatastore::GetBackingToAttach ds-101: (c1 [ds-100] c1.vmdk) none"));
}

// Only a file that is some clone's parent is an attach point: a copy of the
// base that no clone uses is not, while one with a clone is.
TEST(QorStorageDatastore, AttachPointNeedsAChild)
{
   BackingChains c;
   Brakvel::Ref<QorDiskBacking> unused = Brakvel::MakeRef<QorDiskBacking>("base", "[ds-102] base.vmdk", 1000);
   c.ds102->AddDiskBacking(unused);
   Brakvel::Ref<QorDiskBacking> src, dst;
   EXPECT_FALSE(c.ds102->GetBackingToAttach(c.leaf1, src, dst));
   Brakvel::Ref<QorDiskBacking> child = Brakvel::MakeRef<QorDiskBacking>("c7", "[ds-102] c7.vmdk", 5, unused);
   c.ds102->AddDiskBacking(child);
   ASSERT_TRUE(c.ds102->GetBackingToAttach(c.leaf1, src, dst));
   EXPECT_EQ(src, c.base);
   EXPECT_EQ(dst, unused);
}

TEST(QorRebalDatastore, SpaceNeededWithSharedBackingChain)
{
   BackingChains c;
   Brakvel::Ref<QorRebalDisk> disk1 = c.s.Disk(c.d1, c.ds100.GetPtr());
   // On its own datastore only its own file is its alone (the base has two
   // children); on 101 it attaches to the base there; elsewhere the whole
   // chain is needed.
   EXPECT_EQ(disk1->GetNeededMin(QOR_RESOURCE_DISKSPACE, c.ds100.GetPtr()), 10);
   EXPECT_EQ(disk1->GetNeededMin(QOR_RESOURCE_DISKSPACE, c.ds101.GetPtr()), 10);
   EXPECT_EQ(disk1->GetNeededMin(QOR_RESOURCE_DISKSPACE, c.ds102.GetPtr()), 1010);
   // When the other clone is gone the base is its alone too.
   c.ds100->RemoveTulk(*c.s.Disk(c.d2, c.ds100.GetPtr()), false, true);
   EXPECT_EQ(c.base->_children, 1);
   EXPECT_FALSE(c.ds100->HasContentId("c2", "[ds-100] c2.vmdk"));
   EXPECT_TRUE(c.ds100->HasContentId("base", "[ds-100] base.vmdk"));
   EXPECT_EQ(disk1->GetNeededMin(QOR_RESOURCE_DISKSPACE, c.ds100.GetPtr()), 1010);
}

TEST(QorRebalDatastore, MovingACloneCopiesTheChainBelowTheAttachPoint)
{
   BackingChains c;
   Brakvel::Ref<QorRebalDisk> disk1 = c.s.Disk(c.d1, c.ds100.GetPtr());
   c.ds101->AddTulk(*disk1, false, true);
   EXPECT_EQ(c.d1->_committedMB, 10);
   ASSERT_TRUE(c.d1->_backing);
   EXPECT_NE(c.d1->_backing, c.leaf1);
   EXPECT_EQ(c.d1->_backing->_contentId, "c1");
   EXPECT_EQ(c.d1->_backing->_parent, c.base101);
   EXPECT_EQ(c.d1->_backing->_depth, 1);
   EXPECT_EQ(c.base101->_children, 2);
   EXPECT_TRUE(c.ds101->HasContentId("c1", "[ds-100] c1.vmdk"));

   // To a datastore without the base the whole chain goes, root first.
   c.d2->_committedMB = 20;
   Brakvel::Ref<QorRebalDisk> disk2 = c.s.Disk(c.d2, c.ds100.GetPtr());
   c.ds102->AddTulk(*disk2, false, true);
   EXPECT_EQ(c.d2->_committedMB, 1020);
   EXPECT_EQ(c.d2->_backing->_depth, 1);
   EXPECT_EQ(c.d2->_backing->_parent->_contentId, "base");
   EXPECT_EQ(c.d2->_backing->_parent->_children, 1);
   EXPECT_EQ(c.ds102->_contentIdMap.size(), 2u);

   // Taking it out again removes both files and leaves the map empty.
   c.ds102->RemoveTulk(*disk2, false, true);
   EXPECT_TRUE(c.ds102->_contentIdMap.empty());
}

TEST(QorRebalDatastore, CloneCopiesTheBackingFiles)
{
   BackingChains c;
   Brakvel::Ref<QorResourceProvider> copy = c.ds100->Clone();
   QorRebalDatastore& ds = dynamic_cast<QorRebalDatastore&>(*copy);
   ASSERT_EQ(ds._contentIdMap.size(), 3u);
   const Brakvel::Ref<QorDiskBacking> copiedBase = ds.FindBacking("base", "[ds-100] base.vmdk");
   ASSERT_TRUE(copiedBase);
   EXPECT_NE(copiedBase, c.base);
   EXPECT_EQ(copiedBase->_children, 2);
   EXPECT_EQ(ds.FindBacking("c1", "[ds-100] c1.vmdk")->_parent, copiedBase);

   // Removing a clone's file on the copy leaves the original's files alone.
   ds.RemoveTulk(*c.s.Disk(c.d2, &ds), false, true);
   EXPECT_EQ(copiedBase->_children, 1);
   EXPECT_EQ(c.base->_children, 2);
   EXPECT_TRUE(c.ds100->HasContentId("c2", "[ds-100] c2.vmdk"));
   EXPECT_FALSE(ds.HasContentId("c2", "[ds-100] c2.vmdk"));
}

// A copy carries the statistics and load sums of every percentile, the
// first as much as the last.
TEST(QorStorageDatastore, CloneCopiesEveryPercentile)
{
   StorageCluster s;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100, 0.5, 3.0);
   ds->_dsStats.valid = 1;
   ds->_dsStats.duration = 3600;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      const int k = 10 * (i + 1);
      const double x = k;
      ds->_dsStats.oioRead[i] = x + 1;
      ds->_dsStats.oioWrite[i] = x + 2;
      ds->_dsStats.latRead[i] = x + 3;
      ds->_dsStats.latWrite[i] = x + 4;
      ds->_dsStats.vmObservedLatency[i] = x + 5;
      ds->_dsStats.iopsRead[i] = 100 * (i + 1);
      ds->_dsStats.iopsWrite[i] = 100 * (i + 1) + 1;
      ds->_dsStats.blocksRead[i] = k + 6;
      ds->_dsStats.blocksWrite[i] = k + 7;
      ds->_dsStats.wRead[i] = k + 8;
      ds->_dsStats.wWrite[i] = k + 9;
      ds->_sumIOLoad[i] = 1000 * (i + 1);
      ds->_sumReadOio[i] = x + 10;
      ds->_sumWriteOio[i] = x + 11;
      ds->_sumReadKbps[i] = x + 12;
      ds->_sumWriteKbps[i] = x + 13;
   }
   Brakvel::Ref<QorResourceProvider> copy = ds->Clone();
   const QorRebalDatastore& c = dynamic_cast<const QorRebalDatastore&>(*copy);
   EXPECT_EQ(c._dsStats.valid, 1);
   EXPECT_EQ(c._dsStats.duration, 3600);
   EXPECT_EQ(c._dsStats.slope, 0.5);
   EXPECT_EQ(c._dsStats.intercept, 3.0);
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c._dsStats.oioRead[i], ds->_dsStats.oioRead[i]);
      EXPECT_EQ(c._dsStats.oioWrite[i], ds->_dsStats.oioWrite[i]);
      EXPECT_EQ(c._dsStats.latRead[i], ds->_dsStats.latRead[i]);
      EXPECT_EQ(c._dsStats.latWrite[i], ds->_dsStats.latWrite[i]);
      EXPECT_EQ(c._dsStats.vmObservedLatency[i], ds->_dsStats.vmObservedLatency[i]);
      EXPECT_EQ(c._dsStats.iopsRead[i], ds->_dsStats.iopsRead[i]);
      EXPECT_EQ(c._dsStats.iopsWrite[i], ds->_dsStats.iopsWrite[i]);
      EXPECT_EQ(c._dsStats.blocksRead[i], ds->_dsStats.blocksRead[i]);
      EXPECT_EQ(c._dsStats.blocksWrite[i], ds->_dsStats.blocksWrite[i]);
      EXPECT_EQ(c._dsStats.wRead[i], ds->_dsStats.wRead[i]);
      EXPECT_EQ(c._dsStats.wWrite[i], ds->_dsStats.wWrite[i]);
      EXPECT_EQ(c._sumIOLoad[i], ds->_sumIOLoad[i]);
      EXPECT_EQ(c._sumReadOio[i], ds->_sumReadOio[i]);
      EXPECT_EQ(c._sumWriteOio[i], ds->_sumWriteOio[i]);
      EXPECT_EQ(c._sumReadKbps[i], ds->_sumReadKbps[i]);
      EXPECT_EQ(c._sumWriteKbps[i], ds->_sumWriteKbps[i]);
   }
}

TEST(QorRebalDatastore, RemovingAnUnknownBackingIsLoggedAndIgnored)
{
   BackingChains c;
   QorTest::LogCapture log;
   Brakvel::Ref<QorDiskBacking> parent = c.ds102->RemoveDiskBacking(c.leaf1);
   EXPECT_TRUE(log.Contains(
      "[RemoveDiskBacking] Backing cid c1, path [ds-100] c1.vmdk not found for datastore ds-101, ignoring"));
   EXPECT_EQ(parent, c.base);
   // The other datastore's base file keeps its two users.
   EXPECT_EQ(c.base->_children, 2);
}

TEST(QorRebalDatastore, CorrelatedDatastoresAndCostTable)
{
   StorageCluster s;
   Brakvel::Ref<QorRebalDatastore> ds = s.Datastore(100);
   s.datastores.at(100)->_szabrixCostTable[COST_HIGH] = {101};
   EXPECT_TRUE(ds->IsMoveWithProtectionOverhead(COST_HIGH, 101));
   EXPECT_FALSE(ds->IsMoveWithProtectionOverhead(COST_HIGH, 102));
   EXPECT_FALSE(ds->IsMoveWithProtectionOverhead(COST_MEDIUM, 101));
   EXPECT_EQ(ds->GetPowerAutoLevel(), QOR_FULLY_AUTOMATIC);
   EXPECT_EQ(ds->FindFirstConsumerInList({1, 2}), QOR_INVALID_ID);
}

TEST(QorRebalDatastore, FirstConsumerHereThenOnCorrelatedDatastores)
{
   StorageCluster s;
   Brakvel::Ref<QorDisk> a = s.AddDisk(0, 500, 100, 10, 10);
   Brakvel::Ref<QorDisk> b = s.AddDisk(1, 501, 101, 10, 10);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.e.Algorithm(false);
   Brakvel::Ref<QorRebalDatastore> ds100(
      new QorRebalDatastore(s.datastores.at(100).GetPtr(), false, s.e.module.GetPtr(), algo.GetPtr()));
   Brakvel::Ref<QorRebalDatastore> ds101(
      new QorRebalDatastore(s.datastores.at(101).GetPtr(), false, s.e.module.GetPtr(), algo.GetPtr()));
   algo->_resourceProviders[100] = ds100;
   algo->_resourceProviders[101] = ds101;
   ds100->AddResourceConsumer(s.Disk(a, ds100.GetPtr()).GetPtr(), true, true);
   ds101->AddResourceConsumer(s.Disk(b, ds101.GetPtr()).GetPtr(), true, true);

   EXPECT_EQ(ds100->FindFirstConsumerInList({400, 500, 501}), 500);
   EXPECT_EQ(ds100->FindFirstConsumerInList({501}), QOR_INVALID_ID);
   // Correlated datastores are searched next; one missing from the
   // snapshot is skipped.
   s.datastores.at(100)->_correlatedDatastores = {99, 101};
   EXPECT_EQ(ds100->FindFirstConsumerInList({501, 502}), 501);
   EXPECT_EQ(ds100->FindFirstConsumerInList({502}), QOR_INVALID_ID);
}

} // namespace

// Storage statistics and the statistics container: the seven-day history,
// repairs of bad percentile input, averages, the check and repair of VM
// statistics before an engine call, and the statistics section of a dump.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"

#include <gtest/gtest.h>

#include <limits>

#include <thread>

using QorTest::MakeConfig;
using QorTest::MakeHost;
using QorTest::MakePool;
using QorTest::MakeVm;

namespace {

// Storing a record puts it in as the current day and moves the earlier ones back by a day. The
// test reads this back through the day argument of GetDsStats, then checks that disk records go
// through the same shift.
TEST(QorDomainStatsTest, HistoryShiftsEveryDayBack)
{
   QorDomainStats stats(3600, 60);
   std::vector<Brakvel::Ref<QorDataStoreStats>> records;
   // Eight records are one more than the history has days, so the last store has to push the first
   // record out.
   for (int i = 0; i < 8; i++) {
      records.push_back(Brakvel::MakeRef<QorDataStoreStats>());
   }
   // One store fills the current day only. Asking for an older day then gives an empty reference,
   // not an error and not the current record.
   stats.SetDsStats(5, records[0]);
   EXPECT_EQ(records[0], stats.GetDsStats(5));
   for (int day = 1; day < HIST_MAX_DAYS; day++) {
      EXPECT_FALSE(stats.GetDsStats(5, day));
   }
   stats.SetDsStats(5, records[1]);
   EXPECT_EQ(records[1], stats.GetDsStats(5, HIST_CURRENT_STATS));
   EXPECT_EQ(records[0], stats.GetDsStats(5, HIST_1_DAY_AGO)); // the former current day is kept
   // After this loop record i lies 7 - i days back: records[7] is today, records[1] is six days
   // old, and records[0] would need a seventh day back, which does not exist.
   for (int i = 2; i < 8; i++) {
      stats.SetDsStats(5, records[i]);
   }
   EXPECT_EQ(records[7], stats.GetDsStats(5));
   EXPECT_EQ(records[1], stats.GetDsStats(5, HIST_6_DAY_AGO));
   // The one reference left is that of the records vector. A higher count would mean the history
   // still holds the record it dropped.
   EXPECT_EQ(1, records[0]->GetRefCount()); // dropped out of the history
   // Day 7 is one past the last valid index (0 to 6). It yields an empty reference, as does an id
   // that was never stored.
   EXPECT_FALSE(stats.GetDsStats(5, 7));
   EXPECT_FALSE(stats.GetDsStats(6));

   auto disk = Brakvel::MakeRef<QorTulkStats>();
   stats.AddTulkStats(9, disk);
   stats.AddTulkStats(9, Brakvel::MakeRef<QorTulkStats>());
   EXPECT_EQ(disk, stats.GetTulkStats(9, HIST_1_DAY_AGO));
}

TEST(QorDomainStatsTest, DatastoreRecordRepairsAndSorting)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // Three kinds of bad input go into one record: a negative latency, an I/O count above the cap
   // of 1024 and a negative I/O count. Negative values become 0 and the large one becomes the cap,
   // with one error line for each repair.
   QorDataStoreStats ds;
   ds.latRead[QOR_PERCENTILE_50] = -1;
   ds.oioRead[QOR_PERCENTILE_60] = 2000;
   ds.oioWrite[QOR_PERCENTILE_60] = -3;
   ds.CheckDatastoreStatsSanity();
   EXPECT_EQ(0, ds.latRead[QOR_PERCENTILE_50]);
   EXPECT_EQ(1024, ds.oioRead[QOR_PERCENTILE_60]);
   EXPECT_EQ(0, ds.oioWrite[QOR_PERCENTILE_60]);
   // Per percentile: both negative I/O counts first, then the caps.
   EXPECT_EQ(std::vector<std::string>({
                "CheckDatastoreStatsSanity: bad input - latRead -1.00 setting it to zero\n",
                "CheckDatastoreStatsSanity: bad input - oioWrite -3.00 setting it to zero\n",
                "CheckDatastoreStatsSanity: bad input - oioRead 2000.00 setting it to 1024.00\n",
             }),
             log.Texts(Brakvel::Service::Logger::error));

   // The repair messages are dropped here so that the later count sees only what SortPercentiles
   // logs.
   log.Clear();
   // The first three values descend. Sorting logs a line for each neighbour that is smaller than
   // the one before it, here 50 > 40 and 40 > 30, and not one per swapped pair, which would give
   // three for this array.
   const int iops[NUM_PERCENTILES] = {50, 40, 30, 60, 70};
   std::copy(iops, iops + NUM_PERCENTILES, ds.iopsRead);
   ds.wRead[0] = 9; // weights are neither checked nor sorted
   ds.SortPercentiles();
   EXPECT_EQ(std::vector<int>({30, 40, 50, 60, 70}), std::vector<int>(ds.iopsRead, ds.iopsRead + NUM_PERCENTILES));
   EXPECT_EQ(1024, ds.oioRead[4]);
   // Sorted along with the rest, the 9 would have moved behind the zeros to index 4. It stays at
   // index 0, so a weight can end up beside a different I/O count than before the sort.
   EXPECT_EQ(9, ds.wRead[0]);
   EXPECT_EQ(3u, log.Count("SortPercentiles: ")); // oioRead 1024>0, iopsRead twice
}

TEST(QorDomainStatsTest, DiskRecordRepairs)
{
   // The I/O count is repaired first and the weight is then judged against the repaired count.
   // With 1 I/O the supported weight is 151, so 302 passes and 303 is replaced by 151, as is a
   // negative weight. With 200 I/Os the count is first cut to 128, and a weight of 10 is far below
   // the limit for that.
   struct Case {
      float oio;
      int w;
      float expectedOio;
      int expectedW;
   };
   // The supported weight for 1 I/O is (1 + 2) * 36 * 1.4 = 151.
   const Case cases[] = {
      {-2, 50, 0, 0},      // no I/O: no weight
      {0.05f, 50, 0.05f, 0},
      {1, 302, 1, 302},    // at most twice the supported weight
      {1, 303, 1, 151},
      {1, -1, 1, 151},
      {200, 10, 128, 10},  // (128 + 2) * 36 * 1.4 = 6552
   };
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   for (const Case& c : cases) {
      // A new record for each case keeps the other slots at zero, so the messages counted at the
      // end come from write slot 2 alone.
      QorTulkStats disk;
      disk.oioWrite[2] = c.oio;
      disk.wWrite[2] = c.w;
      disk.CheckTulkstatsSanity();
      EXPECT_FLOAT_EQ(c.expectedOio, disk.oioWrite[2]) << c.oio << " " << c.w;
      EXPECT_EQ(c.expectedW, disk.wWrite[2]) << c.oio << " " << c.w;
   }
   EXPECT_TRUE(log.Contains("CheckTulkstatsSanity: bad input - oioWrite -2.00 setting it to zero"));
   EXPECT_TRUE(log.Contains("CheckTulkstatsSanity: bad input - oioWrite 200.00 setting it to 128.00"));
   // The weights are printed as "%.2f" like every value of these lines.
   EXPECT_TRUE(log.Contains("CheckTulkstatsSanity: bad input - wWrite 303.00 oioWrite = 1.00 setting it to 151.00"));
   EXPECT_TRUE(log.Contains("CheckTulkstatsSanity: bad input - wWrite -1.00 oioWrite = 1.00 setting it to 151.00"));
   // Dropping a weight because there is no I/O is silent: -2 logs its I/O count only, and 0.05
   // with weight 50 logs nothing although the weight becomes 0.
   EXPECT_EQ(4u, log.Count("CheckTulkstatsSanity: ")); // -2, 200, 303 and -1; nothing for 302
}

TEST(QorDomainStatsTest, AverageDiskStatistics)
{
   QorDomainStats stats(3600, 60);
   // This record is not marked valid, so there is nothing to average and ComputeAverageTulkStats
   // falls back to default figures, which it marks as valid. Read weights are 124, 248, 372, 496
   // and 620, and write weights are a quarter of those, from 31 to 155.
   auto invalid = Brakvel::MakeRef<QorTulkStats>();
   stats.AddTulkStats(1, invalid);
   stats.ComputeAverageTulkStats();
   auto avg = stats.GetAverageTulkStats();
   EXPECT_EQ(1, avg->valid);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      EXPECT_FLOAT_EQ(p + 1.0f, avg->oioRead[p]);
      EXPECT_EQ(124 * (p + 1), avg->wRead[p]);
      EXPECT_EQ((124 * (p + 1)) / 4, avg->wWrite[p]);
   }

   auto a = Brakvel::MakeRef<QorTulkStats>();
   auto b = Brakvel::MakeRef<QorTulkStats>();
   // Only these two count. The invalid record of disk 1 is still in the table, and dividing by
   // three would give 11 / 3 = 3 for the weight and 1.0 for the I/O count instead of 5 and 1.5.
   a->valid = b->valid = 1;
   a->wRead[0] = 5;
   b->wRead[0] = 6;
   a->oioRead[0] = 1;
   b->oioRead[0] = 2;
   a->spaceCommittedAvgRate = 3;
   b->spaceCommittedAvgRate = 4;
   stats.AddTulkStats(2, a);
   stats.AddTulkStats(3, b);
   stats.ComputeAverageTulkStats();
   avg = stats.GetAverageTulkStats();
   EXPECT_EQ(5, avg->wRead[0]); // integer division
   EXPECT_FLOAT_EQ(1.5f, avg->oioRead[0]);
   EXPECT_DOUBLE_EQ(3.5, avg->spaceCommittedAvgRate);

   // Both start at 1 so that the zero checked below shows that the getter writes its output even
   // when it returns false because no model has been computed yet.
   double slope = 1;
   double intercept = 1;
   EXPECT_FALSE(stats.GetAverageDatastoreModel(slope, intercept));
   EXPECT_EQ(0, slope);
   auto ds = Brakvel::MakeRef<QorDataStoreStats>();
   ds->valid = 1;
   ds->slope = 2;
   ds->intercept = 4;
   stats.SetDsStats(7, ds);
   // A valid record with slope 0 carries no model and is left out. If it counted, the averages
   // would be slope 1 and intercept 2 instead of 2 and 4.
   auto flat = Brakvel::MakeRef<QorDataStoreStats>();
   flat->valid = 1;
   stats.SetDsStats(8, flat);
   stats.ComputeAverageDatastoreModel();
   EXPECT_TRUE(stats.GetAverageDatastoreModel(slope, intercept));
   EXPECT_EQ(2, slope);
   EXPECT_EQ(4, intercept);
}

// A registered service interface fixes the current time of the repairs.
class StatsRepairTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _spi = Brakvel::MakeRef<QorSpi>();
      _spi->_dumpTimeStamp = kNow;
      dummyGlobalSpiInstance = _spi.GetPtr();
      _root = MakePool(5, "root", nullptr, 0, 0, false);
      _host = MakeHost(1, "h", 100000, 100000);
      _stats = Brakvel::MakeRef<QorDomainStats>(3600, 60);
      // AddNewHost hands the new object back through the reference. Host 1 needs one because
      // CheckAndFix fails for a configured host that has no statistics.
      Brakvel::Ref<QorHostStats> hostStats;
      _stats->AddNewHost(1, hostStats);
      hostStats->_statsAvailable = true;
   }

   // Time stamps are in microseconds, so this is 7200 seconds, twice the 3600 second time-out
   // given to the statistics object. A sample stamped near zero is therefore out of date.
   static constexpr QorTime kNow = 7200000000ULL;
   Brakvel::Ref<QorSpi> _spi;
   Brakvel::Ref<QorGroup> _root;
   Brakvel::Ref<QorHost> _host;
   Brakvel::Ref<QorDomainStats> _stats;
   QorTest::StubModule _module;
};

TEST_F(StatsRepairTest, PoweredOnVmWithoutStatisticsGetsMadeUpHistory)
{
   // The option sets the made-up active memory as a percentage of the VM's memory. The 1024
   // expected below is 25 percent of 4096.
   ASSERT_EQ(QOR_OK, _module.GetOptions()->SetOption("PowerOnFakeActiveMemPct", "25"));
   auto vm = MakeVm(10, "vm", _root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   // This VM names host 99, which the configuration does not hold. CheckAndFix has to take it out
   // of the configuration, out of the set of VMs with statistics and out of the statistics table.
   auto orphan = MakeVm(11, "orphan", _root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 99);
   auto config = MakeConfig({_host}, {_root}, {vm, orphan});
   // The orphan's statistics are an hour old.
   _stats->PushNewVmStat(11, QOR_VM_MEM_ACTIVE, 1000000, 5);
   _stats->_vmStats[11]->_statsAvailable = true;
   config->_vmsWithStats.insert(orphan);

   EXPECT_TRUE(_stats->CheckAndFix(&_module, config.GetPtr()));
   EXPECT_FALSE(config->FindVmWithId(11));
   EXPECT_EQ(0u, config->_vmsWithStats.count(orphan));
   EXPECT_EQ(0u, _stats->_vmStats.count(11));
   Brakvel::Ref<QorVmStats> vmStats;
   _stats->GetVmStatsObj(10, vmStats);
   ASSERT_TRUE(vmStats);
   EXPECT_EQ(1u, config->_vmsWithStats.count(vm));
   // A series without samples gets a single zero stamped with the current time. The same time is
   // kept as the fake-sample time, which tells a made-up sample from a measured one. The predicted
   // CPU series is left empty.
   const auto& writeSeries = *vmStats->_statList[QOR_VM_MEM_ACTIVE_WRITE];
   ASSERT_EQ(1u, writeSeries.GetCount());
   EXPECT_EQ(kNow, writeSeries.GetVals().GetLatest()._timeStamp);
   EXPECT_EQ(0.0f, writeSeries.GetVals().GetLatest()._val);
   EXPECT_EQ(kNow, writeSeries.GetFakeStatTime());
   EXPECT_EQ(0u, vmStats->_statList[QOR_VM_CPU_PREDICTED]->GetCount());
   EXPECT_EQ(1024.0f, vmStats->GetLatestStat(QOR_VM_MEM_GRANTED));
   EXPECT_EQ(1024.0f, vmStats->GetLatestStat(QOR_VM_MEM_ACTIVE));
   EXPECT_EQ(4000.0f, vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN)); // 2 vCPUs of 2000 MHz
   EXPECT_EQ(4000.0f, vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_FIVE_MIN));
   EXPECT_EQ(4000.0f, vmStats->GetLatestStat(QOR_VM_CPU_ACT_PEAK_FIVE_MIN));
}

// A VM of the largest vCPU count on a host of 2000 MHz CPUs, without statistics:
// its made-up active CPU (all of its vCPUs' MHz) is the largest int, not an
// out-of-range conversion of the product.
TEST_F(StatsRepairTest, MadeUpCpuOfHugeVmSaturates)
{
   auto vm = MakeVm(10, "vm", _root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   // The product is 2147483647 x 2000, about 4.3e12, far beyond an int.
   vm->_numVcpus = std::numeric_limits<int>::max();
   auto config = MakeConfig({_host}, {_root}, {vm});
   EXPECT_TRUE(_stats->CheckAndFix(&_module, config.GetPtr()));
   Brakvel::Ref<QorVmStats> vmStats;
   _stats->GetVmStatsObj(10, vmStats);
   ASSERT_TRUE(vmStats);
   // A float cannot hold 2147483647 exactly and rounds it to 2147483648. Converting the expected
   // value the same way keeps the comparison exact.
   const float most = static_cast<float>(std::numeric_limits<int>::max());
   EXPECT_EQ(most, vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN));
   EXPECT_EQ(most, vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_FIVE_MIN));
}

TEST_F(StatsRepairTest, ShortHistoryCopiesOneMinuteValuesAndAdjustsIdleCpu)
{
   for (const bool adjust : {false, true}) {
      SCOPED_TRACE(adjust);
      // Module and statistics are built anew in each pass, because CheckAndFix changes the samples
      // and the second pass must start from the same 300 MHz.
      QorTest::StubModule module;
      if (adjust) {
         ASSERT_EQ(QOR_OK, module.GetOptions()->SetOption("EnableVmActiveAdjust", "ALWAYS"));
      }
      auto stats = Brakvel::MakeRef<QorDomainStats>(3600, 60);
      Brakvel::Ref<QorHostStats> hostStats;
      stats->AddNewHost(1, hostStats);
      hostStats->_statsAvailable = true;
      // Four samples of 20 seconds cover 80 seconds, less than five minutes. The five-minute
      // series therefore take their values from the one-minute series.
      stats->PushNewHostStat(1, QOR_HOST_SAMPLE_PERIOD_SEC, kNow, 20);
      stats->PushNewVmStat(10, QOR_VM_CPU_ACT_AVG_ONE_MIN, kNow, 300);
      stats->PushNewVmStat(10, QOR_VM_MEM_ACTIVE, kNow, 700);
      stats->PushNewVmStat(10, QOR_VM_STAT_SAMPLE_COUNT, kNow, 4); // 4 x 20 s
      stats->PushNewVmStat(10, QOR_VM_CPU_RUN_AVG_ONE_MIN, kNow, 50);
      stats->PushNewVmStat(10, QOR_VM_CPU_MAX_LIMITED_ONE_MIN, kNow, 10);
      auto vm = MakeVm(10, "vm", _root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
      auto config = MakeConfig({_host}, {_root}, {vm});
      EXPECT_TRUE(stats->CheckAndFix(&module, config.GetPtr()));

      Brakvel::Ref<QorVmStats> vmStats;
      stats->GetVmStatsObj(10, vmStats);
      ASSERT_TRUE(vmStats);
      EXPECT_EQ(700.0f, vmStats->GetLatestStat(QOR_VM_MEM_ACTIVE)); // samples exist: memory kept
      EXPECT_EQ(50.0f, vmStats->GetLatestStat(QOR_VM_CPU_RUN_AVG_FIVE_MIN));
      EXPECT_EQ(10.0f, vmStats->GetLatestStat(QOR_VM_CPU_MAX_LIMITED_FIVE_MIN));
      // The peak is 300 in both passes: the adjustment for idle CPU lowers the averages but not
      // the peak.
      EXPECT_EQ(300.0f, vmStats->GetLatestStat(QOR_VM_CPU_ACT_PEAK_FIVE_MIN));
      // Headroom 2 x 2000 - 300 - 10: (300 - 50) x 50 / (3690 + 50) + 50.
      const float expected = adjust ? static_cast<float>(250.0 * 50 / 3740 + 50) : 300.0f;
      // With the adjustment the result is 12500 / 3740 + 50, about 53.34. The five-minute average
      // is expected to match, so it holds the adjusted value and not the raw 300.
      EXPECT_NEAR(expected, vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN), 1e-3);
      EXPECT_NEAR(expected, vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_FIVE_MIN), 1e-3);
   }
}

TEST_F(StatsRepairTest, MissingStatisticsOfObjectsWithStatsFailTheCheck)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto vm = MakeVm(12, "vm", _root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto config = MakeConfig({_host}, {_root}, {vm});
   // Being in this set claims that statistics exist. Their absence is then an error, while a
   // powered-on VM outside the set gets made-up ones.
   config->_vmsWithStats.insert(vm);
   EXPECT_FALSE(_stats->CheckAndFix(&_module, config.GetPtr()));
   EXPECT_TRUE(log.Contains("VM stats not found: id 12"));
   EXPECT_EQ(0u, _stats->_vmStats.count(12)); // nothing changed

   auto other = MakeHost(2, "h2", 1, 1);
   auto config2 = MakeConfig({_host, other}, {_root}, {});
   EXPECT_FALSE(_stats->CheckAndFix(&_module, config2.GetPtr()));
   EXPECT_TRUE(log.Contains("Host stats not found: id 2"));
}

// Disk statistics and CPU and memory percentiles may be filled and read from
// several threads at once.
TEST(QorDomainStatsTest, GuardedTablesTakeConcurrentUse)
{
   QorDomainStats stats(3600, 60);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&stats, t] {
         for (int i = 0; i < 200; i++) {
            // The ids repeat with period 10 here and 7 below, so the threads keep hitting the same
            // entries. Adding the thread number to the id that is read makes the threads look at
            // different disks in the same round.
            stats.AddTulkStats(i % 10, Brakvel::MakeRef<QorTulkStats>());
            stats.GetTulkStats((i + t) % 10);
            // This getter creates the record when the id is new. That is why seven records exist
            // at the end although nothing else adds any.
            stats.GetVmCpuMemStats(i % 7);
            Brakvel::Ref<QorVmCpuMemStats> record;
            stats.GetVmCpuMemPercentiles(i % 7, record);
            // The average is computed at i = 0, 50, 100 and 150 in each thread, walking the disk
            // table while other threads may be adding to it.
            if (i % 50 == 0) {
               stats.ComputeAverageTulkStats();
            }
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   // The tables are read directly only after the join, when no thread can change them any more.
   EXPECT_EQ(10u, stats._tulkStats.size());
   EXPECT_EQ(7u, stats._vmCpuMemPercentiles.size());
}

TEST(QorDomainStatsTest, SectionRoundTripsAndDamageRaises)
{
   QorDomainStats stats(1800, 30);
   stats.PushNewHostStat(1, QOR_HOST_CPU_RESV, 60000000, 12.5f);
   stats.PushNewVmStat(2, QOR_VM_MEM_ACTIVE, 60000000, 99.0f);
   stats.PushNewVmStat(2, QOR_VM_MEM_BALLOON, 60000000, 3.0f);
   auto ds = Brakvel::MakeRef<QorDataStoreStats>();
   ds->latWrite[4] = 7.125;
   ds->iopsWrite[1] = 44;
   stats.SetDsStats(3, ds);
   // The second store pushes the filled record back to day 1. The dump thus has two filled days,
   // and day 2 is the first one marked empty.
   stats.SetDsStats(3, Brakvel::MakeRef<QorDataStoreStats>());
   auto disk = Brakvel::MakeRef<QorTulkStats>();
   disk->writeKbps[2] = 800;
   disk->startTimeStamp = -5;
   stats.AddTulkStats(4, disk);
   stats.GetVmCpuMemStats(2)->memactive[3] = 0.5f;
   stats._timeStamps->AddNewStat(QorStat(60000000, 0));

   const std::string text = QorTest::WriteText([&](FILE* f) { stats.Dump(f); });
   EXPECT_EQ(0u, text.find("QorDomainStats\t1800\t30\nQorDomainStats::_hostStats\t1\n1\tQorObjectStats:\t1\t"));
   EXPECT_NE(std::string::npos, text.find("StatsHistory:\t7\nID:\t0\t empty:0\nQorDataStoreStats\t5\n"));
   EXPECT_NE(std::string::npos, text.find("DS\tPercentile:1\toioR:0.000000\toioW:0.000000\tlatR:0.000000\tlatW:0.000000"
                                          "\tiopR:0\tiosW:44\twR:0\twW:0\tvmLat:0.000000\n"));
   EXPECT_NE(std::string::npos, text.find("\tvmLat:0.000000\nslope:0.000000\tintercept:0.000000\nvalid:0\tday:0\t"
                                          "duration:0\tstartTime:0\tendTime:0\nID:\t2\t empty:1\n"));
   EXPECT_NE(std::string::npos,
             text.find("QorDomainStats::_tulkStats\t1\n4\tStatsHistory:\t7\nID:\t0\t empty:0\nQorTulkStoreStats\t5\n"
                       "TULK\tPercentile:0\toioR:0.000000\toioW:0.000000\twR:0\twW:0\trKbps:0\twKbps:0\n"));
   EXPECT_NE(std::string::npos,
             text.find("TULK\tPercentile:2\toioR:0.000000\toioW:0.000000\twR:0\twW:0\trKbps:0\twKbps:800\n"));
   EXPECT_NE(std::string::npos, text.find("TULK\tPercentile:4\toioR:0.000000\toioW:0.000000\twR:0\twW:0\trKbps:0\t"
                                          "wKbps:0\nSpaceCommittedAverageRate:0.000000\n"
                                          "valid:0\tday:0\tduration:0\tstartTime:-5\tendTime:0\nID:\t1\t empty:1\n"));
   EXPECT_NE(std::string::npos,
             text.find("QorDomainStats::_vmCpuMemPercentiles\t1\n2\tQorVmCpuMemStats\t5\n"
                       "VM\tPercentile:0\tmemactive:0.000000\tcpuactive:0.000000\n"));
   EXPECT_NE(std::string::npos, text.find("VM\tPercentile:3\tmemactive:0.500000\tcpuactive:0.000000\n"));

   FILE* file = QorTest::FileWithText(text);
   // The target is built with other sizes than the 1800 and 30 that were dumped, so the checks
   // below show that Load takes them from the header.
   QorDomainStats loaded(3600, 60);
   loaded.Load(file);
   fclose(file);
   EXPECT_EQ(30, loaded._maxHistSize);
   // Dumping the loaded object again compares the whole section at once, including the parts that
   // the searches above do not name.
   EXPECT_EQ(text, QorTest::WriteText([&](FILE* f) { loaded.Dump(f); }));

   const std::string head = "QorDomainStats\t3600\t60\nQorDomainStats::_hostStats\t0\nQorDomainStats::_vmStats\t0\n";
   // In order: a history whose first day is numbered 9 instead of 0, one of eight days, a record
   // count of two billion, a negative history size, and host statistics that announce 2 series
   // where 6 are required.
   const std::string damaged[] = {
      head + "QorDomainStats::_datastoreStats\t1\n5\tStatsHistory:\t7\nID:\t9\t empty:1\n",
      head + "QorDomainStats::_datastoreStats\t1\n5\tStatsHistory:\t8\n",
      head + "QorDomainStats::_datastoreStats\t2000000000\n",
      "QorDomainStats\t3600\t-4\n",
      "QorDomainStats\t3600\t60\nQorDomainStats::_hostStats\t1\n7\tQorObjectStats:\t7\t6\t1\t2\t3600\n",
   };
   for (const std::string& bad : damaged) {
      FILE* f = QorTest::FileWithText(bad);
      QorDomainStats target(3600, 60);
      EXPECT_THROW(target.Load(f), QorException) << bad;
      fclose(f);
   }
}

} // namespace

// The module classes: construction, the module record and its reader, the
// option holder, the minimum powered-on capacity, the overhead growth
// figures, the check of the model before a call and the class keys.
#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "moduleTestSupport.h"

#include "kox/faults.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <string>

using QorTest::TestRebalanceModule;

namespace {

// Renders the option holder's own record, so a test can place it inside an expected module record
// without spelling out the options themselves.
std::string OptionsText(const QorOptions& options)
{
   return QorTest::WriteText([&](FILE* f) { options.Dump(f); });
}

TEST(QorRebalanceModule, Construction)
{
   auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   // The order counts as well as the content: the vector comparison fails if memory comes before
   // CPU.
   EXPECT_EQ(module->_rscVec, (std::vector<QorResource>{QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}));
   EXPECT_EQ(module->_minPowerOnCapCpu, 1);
   EXPECT_EQ(module->_minPowerOnCapMem, 1);
   EXPECT_FALSE(module->_requireMinCapOnStrictHA);
   EXPECT_FALSE(module->GetCsvDir().has_value());
   EXPECT_TRUE(module->_cachedStatsLock);
   EXPECT_TRUE(module->_isNwyxEnabled); // the feature switch is on
   EXPECT_FALSE(module->_cacheValid);
   // The simulator prints both after every call, also after one that ended
   // at a failed check before any call balanced: 0 until then.
   EXPECT_EQ(module->_currentImbalanceSD, 0.0f);
   EXPECT_EQ(module->_targetImbalanceSD, 0.0f);
   EXPECT_TRUE(module->_preRequisiteMovesAllowed);
   EXPECT_EQ(module->GetOptions()->GetQorDumpDir(), "");
   for (int i = 0; i < CLUSTER_STAT_NUM; i++) {
      EXPECT_EQ(module->_clusterUsageStats._stats[i], 0);
   }
}

TEST(QorStorageIOModule, ConstructionAndRecord)
{
   class Storage : public QorStorageIOModule {
   public:
      using QorStorageIOModule::QorStorageIOModule;
      void GetCachedEntitlements(QorVm* vm, QorHost*, bool, QorAlloc& result) const override { result = vm->_qorAlloc; }
   };
   auto module = Brakvel::MakeRef<Storage>(nullptr);
   EXPECT_EQ(module->_rscVec,
             (std::vector<QorResource>{QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE}));
   EXPECT_FALSE(module->_isNwyxEnabled);
   EXPECT_EQ(module->placementType, "");
   // No record of its own: the options and the base line only.
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { module->Dump(f); }),
             OptionsText(*module->GetOptions()) + "QorModule\t0\n");
}

TEST(QorRebalanceModule, RecordAndReader)
{
   auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   const std::string options = OptionsText(*module->GetOptions());
   // The record has three parts in a fixed order: the module's own line with minimum CPU, minimum
   // memory and the strict flag, then the options, then the base line with the network-aware flag.
   // The reader depends on this order, so a change in Dump needs the same change in Load.
   const std::string text = "QorRebalanceModule\t1\t1\t0\n" + options + "QorModule\t1\n";
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { module->Dump(f); }), text);

   // A module with other values reads the record back whole, into a new
   // option holder.
   auto other = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   // Each of the four fields gets a value that differs from the record, so the checks after the
   // load can only pass if the reader really stored that field.
   other->_minPowerOnCapCpu = 7;
   other->_minPowerOnCapMem = 9;
   other->_requireMinCapOnStrictHA = true;
   other->_isNwyxEnabled = false;
   // The raw pointer is kept for comparison only and is not dereferenced after the load, which
   // puts another holder in its place.
   const ClusterConfigInternal* oldHolder = other->_clusterCfg.GetPtr();
   EXPECT_EQ(QorTest::ReadText(text, [&](FILE* f) { other->Load(f); }), "");
   EXPECT_EQ(other->_minPowerOnCapCpu, 1);
   EXPECT_EQ(other->_minPowerOnCapMem, 1);
   EXPECT_FALSE(other->_requireMinCapOnStrictHA);
   EXPECT_TRUE(other->_isNwyxEnabled);
   EXPECT_NE(other->_clusterCfg.GetPtr(), oldHolder);
   // Writing the loaded module again must give the same text, which also covers the options that
   // are not checked one by one.
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { other->Dump(f); }), text);
   // The strict flag is written as 1.
   other->_requireMinCapOnStrictHA = true;
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { other->Dump(f); }),
             "QorRebalanceModule\t1\t1\t1\n" + options + "QorModule\t1\n");
}

TEST(QorRebalanceModule, ReaderTakesRecordedValues)
{
   auto source = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   ASSERT_EQ(source->GetOptions()->SetOption("DumpSpace", "5"), QOR_OK);
   // The option is on in the recorded options, while the first case below has 0 on its base line.
   // That module must end with the flag off, so the base line, read after the options, decides.
   ASSERT_EQ(source->GetOptions()->SetOption("NetworkAwareWyx", "1"), QOR_OK);
   const std::string options = OptionsText(*source->GetOptions());

   struct Case {
      std::string ownLine;
      std::string baseLine;
      int cpu;
      int mem;
      bool strict;
      bool nwyx;
   } cases[] = {
      // Flags are on when not 0; the recorded network-aware flag wins over
      // the option.
      {"QorRebalanceModule\t2500\t4096\t1\n", "QorModule\t0\n", 2500, 4096, true, false},
      {"QorRebalanceModule\t0\t0\t2\n", "QorModule\t2\n", 0, 0, true, true},
      {"QorRebalanceModule\t1\t1\t0\n", "QorModule\t1\n", 1, 1, false, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.ownLine + c.baseLine);
      auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
      // The directory is set before the load, so that finding it empty afterwards shows that the
      // load dropped it and not that it was never there.
      module->GetOptions()->SetQorDumpDir("/some/dir");
      EXPECT_EQ(QorTest::ReadText(c.ownLine + options + c.baseLine, [&](FILE* f) { module->Load(f); }), "");
      EXPECT_EQ(module->_minPowerOnCapCpu, c.cpu);
      EXPECT_EQ(module->_minPowerOnCapMem, c.mem);
      EXPECT_EQ(module->_requireMinCapOnStrictHA, c.strict);
      EXPECT_EQ(module->_isNwyxEnabled, c.nwyx);
      EXPECT_EQ(module->GetOptions()->GetIntOption(QOR_OPT_DUMP_SPACE), 5);
      // A module read from a dump never writes dumps where the old one did.
      EXPECT_EQ(module->GetOptions()->GetQorDumpDir(), "");
   }
}

TEST(QorRebalanceModule, DamagedRecordRaises)
{
   auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   const std::string options = OptionsText(*module->GetOptions());
   // A failed load is not rolled back as a whole. The own line is stored only if it reads
   // completely: in the first case the CPU field is a good 1, but the bad memory field keeps the
   // capacity at 7. In the last two cases the own line is good and the failure comes later, so the
   // 1 is already stored when the exception leaves Load.
   struct Case {
      std::string text;
      int cpuAfter; // an own line that did not read leaves the capacities alone
   } cases[] = {
      {"QorRebalanceModule\t1\tx\t0\n" + options + "QorModule\t1\n", 7},
      {"QorModule\t1\t1\t0\n" + options + "QorModule\t1\n", 7},
      {"QorRebalanceModule\t1\t1\t0\n" + options + "QorModul\t1\n", 1},
      {"QorRebalanceModule\t1\t1\t0\n", 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.text.substr(0, 40));
      // One module serves all the cases, so the capacity is set back before each load. The value 7
      // occurs in none of the records and so tells an untouched field from a loaded one.
      module->_minPowerOnCapCpu = 7;
      QorTest::TextInput in(c.text);
      EXPECT_THROW(module->Load(in.File()), QorException);
      EXPECT_EQ(module->_minPowerOnCapCpu, c.cpuAfter);
   }
}

TEST(QorModule, SetClusterConfigTakesTheNetworkAwareOption)
{
   auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   // A new module starts with the flag on, so running false before true makes each call change it.
   // A call that left the flag alone would fail in the first round.
   for (const bool on : {false, true}) {
      auto options = Brakvel::MakeRef<QorOptions>();
      ASSERT_EQ(options->SetOption("NetworkAwareWyx", on ? "1" : "0"), QOR_OK);
      auto holder = Brakvel::MakeRef<ClusterConfigInternal>(options);
      module->SetClusterConfig(holder);
      EXPECT_EQ(module->_clusterCfg.GetPtr(), holder.GetPtr());
      // The module hands out the very object that was put into the holder, not a copy, so options
      // set later through either pointer are seen by both.
      EXPECT_EQ(module->GetOptions(), options.GetPtr());
      EXPECT_EQ(module->_isNwyxEnabled, on);
   }
}

TEST(QorRebalanceModule, MinPoweredOnCapacityNeverBelowTheOptions)
{
   // The expected value is the larger of option and argument, taken for each resource on its own.
   // In the third case CPU is max(100, 50) = 100 from the option, while memory is max(200, 500) =
   // 500 from the argument.
   struct Case {
      const char* cpuOption;
      const char* memOption;
      int cpu;
      int mem;
      bool strict;
      int expectedCpu;
      int expectedMem;
   } cases[] = {
      {"1", "1", 0, 0, true, 1, 1},
      {"1", "1", 5000, 3, false, 5000, 3},
      {"100", "200", 50, 500, true, 100, 500},
      {"100", "200", 150, 150, false, 150, 200},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.cpu) + "/" + std::to_string(c.mem));
      auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
      ASSERT_EQ(module->GetOptions()->SetOption("MinPoweredOnCpuCapacity", c.cpuOption), QOR_OK);
      ASSERT_EQ(module->GetOptions()->SetOption("MinPoweredOnMemCapacity", c.memOption), QOR_OK);
      module->SetMinPoweredOnCapacity(c.cpu, c.mem, c.strict);
      // Slot 0 is CPU and slot 1 is memory. The start value of -1 cannot be a valid result here,
      // so a slot that was not written shows up.
      int capacity[2] = {-1, -1};
      module->GetMinPoweredOnCapacity(capacity);
      EXPECT_EQ(capacity[0], c.expectedCpu);
      EXPECT_EQ(capacity[1], c.expectedMem);
      EXPECT_EQ(module->_requireMinCapOnStrictHA, c.strict);

      // A reset goes back to the current options, not to the fixed 1 of a new module, and clears
      // the strict flag. In the third case the capacities return from 100 and 500 to 100 and 200.
      module->ResetMinPoweredOnCapacity();
      module->GetMinPoweredOnCapacity(capacity);
      EXPECT_EQ(capacity[0], std::stoi(c.cpuOption));
      EXPECT_EQ(capacity[1], std::stoi(c.memOption));
      EXPECT_FALSE(module->_requireMinCapOnStrictHA);
   }
}

TEST(QorRebalanceModule, CsvDirIsCopied)
{
   auto module = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   {
      // The caller's string is first changed and then destroyed before the module is asked, so a
      // module that had kept the pointer could not return the first text.
      std::string dir = "/tmp/csv";
      module->SetCsvDir(dir.c_str());
      dir = "changed";
   }
   ASSERT_TRUE(module->GetCsvDir().has_value());
   EXPECT_EQ(*module->GetCsvDir(), "/tmp/csv");
   // Null removes the directory: the getter then returns no value at all, which is different from
   // an empty path.
   module->SetCsvDir(nullptr);
   EXPECT_FALSE(module->GetCsvDir().has_value());
}

// ------------------------------------------------------- overhead growth

class OverheadGrowth : public ::testing::Test {
protected:
   OverheadGrowth() { spi->_pollIntervalSec = 300; }

   // The SPI must be declared before the module, because members are initialized in this order and
   // the module's initializer takes the SPI's pointer.
   Brakvel::Ref<QorSpi> spi = Brakvel::MakeRef<QorSpi>();
   Brakvel::Ref<TestRebalanceModule> module = Brakvel::MakeRef<TestRebalanceModule>(spi.GetPtr());
};

TEST_F(OverheadGrowth, AllowedGrowthOverThePollInterval)
{
   // 4 MB a minute over 300 s.
   EXPECT_EQ(module->AllowedOverheadGrowthMB(), 20u);
   ASSERT_EQ(module->GetOptions()->SetOption("MemOverheadGrowth", "50"), QOR_OK);
   // The largest interval checks the width of the arithmetic: 4294967295 * 50 = 214748364750 does
   // not fit in 32 bits and must be formed in a wider type. Divided by 60 it gives 3579139412.5,
   // cut to 3579139412, which fits an unsigned but not a signed 32-bit integer.
   spi->_pollIntervalSec = 4294967295u;
   EXPECT_EQ(module->AllowedOverheadGrowthMB(), 3579139412u);
   // Without an SPI there is no poll interval to multiply by, so the growth is 0 instead of a
   // failure.
   module->SetSpi(nullptr);
   EXPECT_EQ(module->AllowedOverheadGrowthMB(), 0u);
}

TEST_F(OverheadGrowth, GrowthOfARate)
{
   // MemOverheadGrowthMin 2 and Cap 20 MB a minute hold the rate between
   // 34.13 and 341.33 KB a second.
   struct Case {
      double rate;
      int expected;
   } cases[] = {
      {-1.0, 20},    // unknown rate: the default
      {0.0, 10},     // 300 * 34.13 / 1024
      {100.0, 29},   // 300 * 100 / 1024
      {10000.0, 100}, // held at the cap
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.rate);
      EXPECT_EQ(module->GetOverheadGrowthMB(c.rate), c.expected);
   }
   // A minimum of 0 also turns the rate off: the same rate of 100 that gave 29 above now gives the
   // default of 20.
   ASSERT_EQ(module->GetOptions()->SetOption("MemOverheadGrowthMin", "0"), QOR_OK);
   EXPECT_EQ(module->GetOverheadGrowthMB(100.0), 20);
}

TEST_F(OverheadGrowth, GrowthOfARateAtItsBounds)
{
   // Each row sets both options and the interval, since the module and SPI are shared by the whole
   // loop. Several results fall exactly on a whole number, so a rate that came out slightly low
   // would be cut to the next lower MB and fail the row.
   struct Case {
      const char* name;
      const char* min;
      const char* cap;
      uint32_t pollSec;
      double rate;
      int expected;
   } cases[] = {
      // A cap of 0 turns the rate off: the default, 4 MB a minute over 300 s.
      {"no cap", "2", "0", 300, 100.0, 20},
      // A cap of 1 MB a minute holds the rate at 17.07 KB/s: 300 * 17.07 / 1024 = 5.
      {"cap 1", "1", "1", 300, 100.0, 5},
      // A minimum of 20 MB a minute lifts a rate of 0 to 341.33 KB/s: 100 MB.
      {"high minimum", "20", "50", 300, 0.0, 100},
      // Over 2 s, 512 KB/s is exactly 1 MB, which is kept whole.
      {"one MB", "1", "50", 2, 512.0, 1},
      // Over 2 s the default, 4 MB a minute, is 0 whole MB.
      {"no default growth", "1", "50", 2, -1.0, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(module->GetOptions()->SetOption("MemOverheadGrowthMin", c.min), QOR_OK);
      ASSERT_EQ(module->GetOptions()->SetOption("MemOverheadGrowthCap", c.cap), QOR_OK);
      spi->_pollIntervalSec = c.pollSec;
      EXPECT_EQ(module->GetOverheadGrowthMB(c.rate), c.expected);
   }
}

TEST_F(OverheadGrowth, DestinationOverheadLimit)
{
   auto vm = QorTest::MakeVm(20, "vm", nullptr, QOR_VM_POWERED_ON, 0, 0, 1);
   auto host = QorTest::MakeHost(1, "host", 20000, 65536);
   vm->_ovhdRsvdMB = 100;
   // Overhead 100 on the host, no extra, growth 30 (or the default 20).
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), nullptr, 30), 130);
   // A growth of 1 MB is a growth, not the default.
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), nullptr, 1), 101);
   // A growth of 0 or less means that none was given, and the default of 4 MB a minute over 300 s
   // takes its place: 100 + 20 = 120. The next line shows the same for -5 and that both hosts may
   // be null.
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), host.GetPtr(), 0), 120);
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, nullptr, nullptr, -5), 120);
   // A predicted overhead on the source above the reserved one: the
   // shortfall comes off the growth.
   vm->_predictedOverheadMap.SetOverhead(host->_moRef->GetId(), 150LL * 1048576);
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), nullptr, 30), 130);
   // One below: the room left over counts when it is more than the growth.
   vm->_predictedOverheadMap.SetOverhead(host->_moRef->GetId(), 60LL * 1048576);
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), nullptr, 30), 100);
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), nullptr, 50), 110);
   // Never below the current overhead limit.
   vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 500;
   EXPECT_EQ(module->GetDstOverheadLimitEnt(*vm, host.GetPtr(), nullptr, 30), 500);
}

// ------------------------------------------------------------ CheckDomain

class CheckDomain : public ::testing::Test {
protected:
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   Brakvel::Ref<TestRebalanceModule> module = Brakvel::MakeRef<TestRebalanceModule>(cluster.spi.GetPtr());
   QorFaults faults;

   // The lookup uses the invalid id for both VM and host, because the check reports a fault of the
   // whole domain and not of one machine. The type is tested too, so a fault of another kind under
   // the same reason does not count.
   bool HasCheckResourceFault() const
   {
      SingleFault fault;
      return faults.GetFaultByReasonVmHost(checkResource, QOR_INVALID_ID, QOR_INVALID_ID, fault) &&
             fault._fault && dynamic_cast<Kox::Fault::InvalidState*>(fault._fault.GetPtr()) != nullptr;
   }
};

TEST_F(CheckDomain, PassingModel)
{
   EXPECT_EQ(module->CheckDomain(cluster.config.GetPtr(), cluster.stats.GetPtr(), faults, true, true, true), QOR_OK);
   EXPECT_FALSE(HasCheckResourceFault());
}

TEST_F(CheckDomain, EmptyDomainIsNoFault)
{
   // Only the list of hosts with statistics is cleared; the rest of the configuration stays. That
   // alone makes the domain empty, which has its own return code and must not leave a fault
   // behind.
   cluster.config->_hostsWithStats.clear();
   EXPECT_EQ(module->CheckDomain(cluster.config.GetPtr(), cluster.stats.GetPtr(), faults, true, true, true),
             QOR_EMPTY_DOMAIN);
   EXPECT_FALSE(HasCheckResourceFault());
}

TEST_F(CheckDomain, StatisticsOnlyWhenAsked)
{
   QorTest::LogCapture log;
   // The configuration still lists host 1, so the model is now inconsistent only between
   // configuration and statistics.
   cluster.stats->_hostStats.erase(1);
   // The first flag asks for the statistics check. This call must come before the failing one,
   // because both share the fault collection and the log, and the checks for no fault and no
   // message would otherwise see the later call's entries.
   EXPECT_EQ(module->CheckDomain(cluster.config.GetPtr(), cluster.stats.GetPtr(), faults, false, true, true), QOR_OK);
   EXPECT_FALSE(HasCheckResourceFault());
   EXPECT_EQ(log.Count("Host stats not found"), 0u);

   EXPECT_EQ(module->CheckDomain(cluster.config.GetPtr(), cluster.stats.GetPtr(), faults, true, true, true),
             QOR_FAILURE_INVALID_STATE);
   EXPECT_TRUE(HasCheckResourceFault());
   EXPECT_TRUE(log.Contains("Host stats not found: id 1"));
}

TEST_F(CheckDomain, FailedConfigurationSkipsTheStatistics)
{
   QorTest::LogCapture log;
   // Reservations of running VMs that no host can hold.
   for (const auto& vm : cluster.config->_vms) {
      if (vm->_vmState == QOR_VM_POWERED_ON) {
         vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 1000000;
      }
   }
   // The statistics are broken as well. Both failures return the same code and fault, so only the
   // missing log message shows that the check stopped after the configuration.
   cluster.stats->_hostStats.erase(1);
   EXPECT_EQ(module->CheckDomain(cluster.config.GetPtr(), cluster.stats.GetPtr(), faults, true, true, true),
             QOR_FAILURE_INVALID_STATE);
   EXPECT_TRUE(HasCheckResourceFault());
   EXPECT_EQ(log.Count("Host stats not found"), 0u);
}

TEST_F(CheckDomain, MissingModel)
{
   EXPECT_EQ(module->CheckDomain(nullptr, cluster.stats.GetPtr(), faults, true, true, true),
             QOR_FAILURE_INVALID_STATE);
   EXPECT_TRUE(HasCheckResourceFault());
   // The collection is replaced so that the fault of the first call cannot satisfy the check after
   // the second.
   faults = QorFaults();
   EXPECT_EQ(module->CheckDomain(cluster.config.GetPtr(), nullptr, faults, true, true, true),
             QOR_FAILURE_INVALID_STATE);
   EXPECT_TRUE(HasCheckResourceFault());
}

// ------------------------------------------------------ algorithm factory

class AlgorithmFactory : public ::testing::Test {
protected:
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   Brakvel::Ref<TestRebalanceModule> module = Brakvel::MakeRef<TestRebalanceModule>(cluster.spi.GetPtr());

   // Reads the CPU maximum of group 10, which stays 0 until entitlements are computed and so shows
   // whether the factory did that work. The lookup throws if the group is missing.
   static int RootCpuMax(const QorRebalanceAlgorithm& algo)
   {
      return algo._rebalGroups.at(10)->_entitlements.GetEntitlement(QorEntitled::CPU_MAX)._entitled;
   }
};

TEST_F(AlgorithmFactory, EntitlementsAndVectorsOnlyWhenAsked)
{
   module->_isNwyxEnabled = false;
   auto plain = module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), false, false);
   ASSERT_TRUE(plain);
   EXPECT_EQ(RootCpuMax(*plain), 0);
   EXPECT_TRUE(plain->_hostAvailRes.empty());

   // The module flag and both arguments change together here, so this call covers the full setup:
   // entitlements for the groups and one vector for each of the three hosts.
   module->_isNwyxEnabled = true;
   auto computed = module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), true, true);
   ASSERT_TRUE(computed);
   EXPECT_EQ(RootCpuMax(*computed), 100000000);
   ASSERT_EQ(computed->_hostAvailRes.size(), 3u);
   EXPECT_TRUE(computed->_hostAvailRes[0].normalized);
}

TEST_F(AlgorithmFactory, HostVectorsAreFreeSharesOfConnectedHosts)
{
   // The factory builds no vectors with these settings, so the ones checked below come from the
   // direct calls to InitHostResVectors, made after the host figures are in place.
   module->_isNwyxEnabled = false;
   auto algo = module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), false, false);
   // The provider map holds a base type. The cast gives null for a provider that is not a host,
   // which the loop checks before it writes to the figures.
   auto host = [&](QorId id) { return dynamic_cast<QorRebalHost*>(algo->_resourceProviders.at(id).GetPtr()); };
   struct Setting {
      QorId id;
      int cpuAvail, cpuEntitled, memAvail, memEntitled;
      uint32_t nicMbps, txMbps, rxMbps;
   } settings[] = {
      {1, 18000, 6000, 60000, 70000, 10000, 2500, 12000},
      {2, 20000, 0, 65536, 1536, 0, 0, 0},
      {3, 20000, 0, 65536, 0, 5000, 0, 0},
   };
   for (const Setting& s : settings) {
      QorRebalHost* h = host(s.id);
      ASSERT_NE(h, nullptr);
      h->_capacity[QOR_RESOURCE_CPU] = 20000;
      h->_capacity[QOR_RESOURCE_MEM] = 65536;
      h->_avgUserAvail[QOR_RESOURCE_CPU] = s.cpuAvail;
      h->_entitledSum[QOR_RESOURCE_CPU] = s.cpuEntitled;
      h->_avgUserAvail[QOR_RESOURCE_MEM] = s.memAvail;
      h->_entitledSum[QOR_RESOURCE_MEM] = s.memEntitled;
      h->_snapshotHost->_totalPnicCapacityMbps = s.nicMbps;
      h->_netTxMbps = s.txMbps;
      h->_netRxMbps = s.rxMbps;
   }
   // A host that is not connected neither counts nor gets a vector.
   host(3)->_state = QOR_HOST_NOT_CONNECTED;
   algo->InitHostResVectors();
   // The totals cover hosts 1 and 2 only: 2 * 20000 MHz and 2 * 65536 MB. The network total is
   // host 1's 10000 alone, since host 2 has 0 and the 5000 of host 3 are left out.
   EXPECT_EQ(algo->_clusterCpuMhz, 40000);
   EXPECT_EQ(algo->_clusterMemMB, 131072);
   EXPECT_EQ(algo->_clusterNetMbps, 10000);
   ASSERT_EQ(algo->_hostAvailRes.size(), 2u);
   // Each share is what a host has free, divided by the cluster total and not by the host's own
   // capacity. Host 1 has (18000 - 6000) / 40000 = 0.3 of the CPU and (10000 - 2500) / 10000 =
   // 0.75 for sending, while its memory, 60000 - 70000, is held at 0. Host 2 has (65536 - 1536) /
   // 131072 = 0.48828125 of the memory.
   struct Expected {
      QorId id;
      float cpu, mem, netTx, netRx;
   } expected[] = {
      {1, 0.3f, 0.0f, 0.75f, 0.0f}, // nothing below zero
      {2, 0.5f, 0.48828125f, 0.0f, 0.0f},
   };
   for (size_t i = 0; i < 2; i++) {
      SCOPED_TRACE(expected[i].id);
      const QorDotResVector& v = algo->_hostAvailRes[i];
      EXPECT_EQ(v.id, expected[i].id);
      EXPECT_FLOAT_EQ(v.cpu, expected[i].cpu);
      EXPECT_FLOAT_EQ(v.mem, expected[i].mem);
      EXPECT_FLOAT_EQ(v.netTx, expected[i].netTx);
      EXPECT_FLOAT_EQ(v.netRx, expected[i].netRx);
      EXPECT_TRUE(v.normalized);
   }

   // Entitlements beyond what host 2 offers leave it no free CPU, as host
   // 1's leave it no free memory: a share of 0, not 1 MHz of 40000.
   host(2)->_entitledSum[QOR_RESOURCE_CPU] = 25000;
   algo->InitHostResVectors();
   ASSERT_NE(algo->FindHostAvailResVec(2), nullptr);
   EXPECT_EQ(algo->FindHostAvailResVec(2)->cpu, 0.0f);
   EXPECT_EQ(algo->FindHostAvailResVec(1)->mem, 0.0f);

   // No NIC figures at all: the network counts as 10 Gb/s. No host: no
   // shares and no division by zero.
   host(1)->_snapshotHost->_totalPnicCapacityMbps = 0;
   host(1)->_netTxMbps = 0;
   algo->InitHostResVectors();
   // The 10000 is now the fallback and no longer host 1's NIC: that was just set to 0, host 2
   // never had one and host 3 is not connected.
   EXPECT_EQ(algo->_clusterNetMbps, 10000);
   for (QorId id : {1, 2}) {
      host(id)->_state = QOR_HOST_NOT_CONNECTED;
   }
   // The list had entries from the calls before, so finding it empty shows that each call builds
   // it anew instead of adding to it. The totals start from 0 again in the same way.
   algo->InitHostResVectors();
   EXPECT_TRUE(algo->_hostAvailRes.empty());
   EXPECT_EQ(algo->_clusterCpuMhz, 0);
}

// -------------------------------------------------------------- class keys

TEST(QorModuleClassKeys, FixedKeysNameTheModuleClasses)
{
   // The match is exact and respects case, and a name that is not one of the three fixed keys
   // gives the NONE class instead of an error.
   struct Case {
      const char* key;
      QorModuleClass expected;
   } cases[] = {
      {"QorModule", QOR_MODULE_CLASS_MODULE},
      {"QorRebalanceModule", QOR_MODULE_CLASS_REBALANCE},
      {"QorStorageIOModule", QOR_MODULE_CLASS_STORAGE_IO},
      {"QorResourceModule", QOR_MODULE_CLASS_NONE}, // a base only
      {"", QOR_MODULE_CLASS_NONE},
      {"EMPTY_STRING", QOR_MODULE_CLASS_NONE},
      {"qorrebalancemodule", QOR_MODULE_CLASS_NONE},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(QorModule::FindModuleClass(c.key), c.expected);
   }
}

TEST(QorModuleClassKeys, KeyOfTheDynamicClass)
{
   // The registration must come before the key is asked for, as a class that was not registered,
   // like the second module here, has an empty key.
   QorTest::RegisterKeyedTestModule();
   auto keyed = Brakvel::MakeRef<QorTest::KeyedTestModule>(nullptr);
   auto unkeyed = Brakvel::MakeRef<TestRebalanceModule>(nullptr);
   EXPECT_EQ(keyed->GetClassKey(), "KeyedTestModule");
   EXPECT_EQ(unkeyed->GetClassKey(), "");
   // A key registered by some other class is not a module class.
   EXPECT_EQ(QorModule::FindModuleClass("KeyedTestModule"), QOR_MODULE_CLASS_NONE);
}

} // namespace

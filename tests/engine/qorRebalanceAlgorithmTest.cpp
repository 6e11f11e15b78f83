// The rebalance algorithm object: the constants its construction derives,
// entitlements divided down a small cluster, the goodness and ratio
// bookkeeping, affinity groups, and clones that stay apart from their maker.

#include "engineTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

QorTest::EngineCluster SmallMeasured()
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   e.cluster.AllowEveryHost();
   e.MeasureAllHosts();
   return e;
}

// Everything a dropped clone must leave alone, as text.
std::string Describe(const QorRebalanceAlgorithm& a)
{
   std::ostringstream out;
   out << "raw " << a._useRawCapacityLoadBal << " moves " << a._maxMovesPerHost << " total " << a._hostMoves._totalMoves
       << " minG " << a._minGoodness << " flags " << a._relaxCostBenefitFilter << a._handlingSevereImbalance
       << a._mayPowerOnHost << a._unlimitedMoves << a._skipPowerProposals << a._freezeMinUpdates << a._checkRealMin
       << a._recursionEnabled << a._MGfiltering.load() << a._CBfiltering.load() << " need " << a._needMandatoryMoves
       << " pred " << a._isPredictedEntEnabled << "\n";
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      out << "r" << r << " " << a._activeCap[r] << " " << a._totalCap[r] << " " << a._maxDcRatio[r] << " "
          << a._histDemandOn[r] << " " << a._histDemandSr[r] << " " << a._clusterWorstLoad[r] << " "
          << a._clusterStableTime[r];
      if (!a._goodnessMetric[r].IsNull()) {
         out << " metric " << a._goodnessMetric[r]->GetMean() << " " << a._goodnessMetric[r]->GetImbalance();
      }
      out << "\n";
   }
   for (const auto& entry : a._hostMoves) {
      out << "moves " << entry.first << " " << entry.second._src << " " << entry.second._dst << "\n";
   }
   for (const auto& entry : a._resourceProviders) {
      const QorResourceProvider& p = *entry.second;
      out << "host " << entry.first << " state " << p._state << " vms";
      for (const auto& vm : p._vms) {
         out << " " << vm.first;
      }
      for (const int* field : {p._entitledSum, p._minLoad, p._maxLoad, p._minUsed, p._userSetMin, p._realMinUsed}) {
         out << " |";
         for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
            out << " " << field[r];
         }
      }
      out << "\n";
   }
   for (const auto& entry : a._rebalVms) {
      const QorRebalVm& vm = *entry.second;
      out << "vm " << entry.first << " host " << vm.GetHostId() << " rec " << vm._recommendedHost << " mig "
          << vm._migrating << " frozen " << vm._frozen << " state " << vm._state << " ent "
          << vm._entitlements._cpuMHz._entitled << " " << vm._entitlements._memMB._entitled;
      if (!vm._affinGroupInfo.IsNull()) {
         out << " group";
         for (QorId id : vm._affinGroupInfo->GetIdSet()) {
            out << " " << id;
         }
         out << " /";
         for (const QorRebalVm* member : vm._affinGroupInfo->GetVmSet()) {
            out << " " << member->GetId();
         }
      }
      out << "\n";
   }
   for (const auto& rec : a._recList) {
      out << "rec " << rec->_id << " " << rec->_rating << " " << rec->_reason << " " << rec->_action.size() << "\n";
   }
   out << "faults " << a._faults.CountAllExcept(QOR_REASON_INVALID) << "\n";
   return out.str();
}

// The algorithm's working objects all belong to it.
void ExpectOwnObjects(const QorRebalanceAlgorithm& a)
{
   for (const auto& entry : a._rebalVms) {
      const QorRebalVm& vm = *entry.second;
      if (vm._qorSnapshot != nullptr) {
         EXPECT_EQ(vm._qorSnapshot, &a) << "vm " << entry.first;
      }
      EXPECT_EQ(*vm.GetVmSet().begin(), &vm);
      if (!vm._affinGroupInfo.IsNull()) {
         for (const QorRebalVm* member : vm._affinGroupInfo->GetVmSet()) {
            EXPECT_EQ(member, a.FindRebalVm(member->GetId())) << "group member " << member->GetId();
         }
      }
   }
   for (const auto& entry : a._resourceProviders) {
      EXPECT_EQ(entry.second->_qorSnapshot, &a);
      for (const auto& vm : entry.second->_vms) {
         EXPECT_EQ(vm.second.GetPtr(), a.FindRebalVm(vm.first)) << "host " << entry.first << " vm " << vm.first;
      }
   }
}

// Moves the VM from its host to another in the algorithm object, as an
// applied move would.
void MoveVm(QorRebalanceAlgorithm& a, QorId vmId, QorId dstId)
{
   QorRebalVm* vm = a.FindRebalVm(vmId);
   a.FindResourceProvider(vm->GetHostId())->RemoveResourceConsumer(vm, true);
   vm->SetMigrating(dstId);
   a.FindResourceProvider(dstId)->AddResourceConsumer(vm, true, true);
}

// ------------------------------------------------------------ construction

TEST(QorRebalanceAlgorithm, ConstructionConstants)
{
   QorTest::EngineCluster e = SmallMeasured();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm();
   EXPECT_EQ(a->_zabrixCpuCost, 601); // trunc(2000 x 0.3) per host, averaged, + 1
   EXPECT_EQ(a->_numRealVms, 8);
   EXPECT_EQ(a->_needMandatoryMoves, -1);
   EXPECT_TRUE(a->_recursionEnabled);
   EXPECT_FALSE(a->_useRawCapacityLoadBal);
   EXPECT_TRUE(a->_checkPairwiseImbalance);
   EXPECT_EQ(a->_hostMoves.size(), 3u);
   EXPECT_EQ(a->_totalCap[QOR_RESOURCE_CPU], 60000);
   EXPECT_EQ(a->_activeCap[QOR_RESOURCE_MEM], 3 * 65536);
   EXPECT_EQ(a->_maxMovesPerHost, 8);
   EXPECT_FALSE(a->_lbFaultsHistogramLock.IsNull());
   // Zabrix memory cost: the average current + overhead - zero MB.
   EXPECT_EQ(a->_zabrixMemCost, 4096);
   // Every VM with a host sits on it.
   EXPECT_EQ(a->FindResourceProvider(1)->ListVmIds(), (std::set<QorId>{20, 21, 22, 26}));
}

// The migration CPU cost: 30 % of a core of each working host (truncated),
// averaged over the hosts (truncated), plus 1.
TEST(QorRebalanceImpl, MigrationCpuCostAveragesTheHosts)
{
   const struct {
      std::vector<int> coreMhz;
      int expected;
   } cases[] = {
      {{}, 1},                   // no host: nothing to average
      {{2000}, 601},             // 600 / 1 + 1
      {{2000, 2600}, 691},       // (600 + 780) / 2 + 1
      {{2000, 2000, 2600}, 661}, // 1980 / 3 + 1
   };
   for (const auto& c : cases) {
      QorTest::ClusterBuilder b;
      for (size_t i = 0; i < c.coreMhz.size(); ++i) {
         b.Host(static_cast<QorId>(i + 1), 20000, 65536);
      }
      QorTest::EngineCluster e(b.Build());
      for (size_t i = 0; i < c.coreMhz.size(); ++i) {
         e.cluster.Host(static_cast<QorId>(i + 1))->_cpuMhz = c.coreMhz[i];
      }
      e.MeasureAllHosts();
      EXPECT_EQ(e.Algorithm(false)->_zabrixCpuCost, c.expected) << c.coreMhz.size() << " hosts";
   }
}

// The migration memory cost: the average over the real VMs of their current
// memory (with overhead, less zero pages); here every VM has its configured
// memory granted and no overhead.
TEST(QorRebalanceImpl, MigrationMemoryCostAveragesTheRealVms)
{
   const struct {
      std::vector<int> memMB;
      int expected;
   } cases[] = {
      {{2048}, 2048},       // a single VM is its own average
      {{2048, 4096}, 3072}, // (2048 + 4096) / 2
   };
   for (const auto& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (size_t i = 0; i < c.memMB.size(); ++i) {
         const QorId id = static_cast<QorId>(20 + i);
         b.Vm(id, 10, 1, Cpu(), Mem(), 2, c.memMB[i]).Demand(id, 500, 1024);
      }
      QorTest::EngineCluster e(b.Build());
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
      EXPECT_EQ(a->_numRealVms, static_cast<int>(c.memMB.size()));
      EXPECT_EQ(a->_zabrixMemCost, c.expected) << c.memMB.size() << " VMs";
   }
}

TEST(QorRebalanceAlgorithm, RawCapacityWhenAnyConnectedHostLacksStatistics)
{
   const struct {
      const char* name;
      std::vector<QorId> unmeasured;
      bool disconnectUnmeasured;
      bool raw;
   } cases[] = {
      {"all measured", {}, false, false},
      // The lowest id lacking statistics decides too, not only the last.
      {"first host unmeasured", {1}, false, true},
      {"last host unmeasured", {3}, false, true},
      {"disconnected host does not count", {2}, true, false},
   };
   for (const auto& c : cases) {
      QorTest::EngineCluster e = SmallMeasured();
      for (QorId id : c.unmeasured) {
         e.Measure(id, 0.0f, 0.0f);
         if (c.disconnectUnmeasured) {
            e.cluster.Host(id)->SetHostState(QOR_HOST_NOT_CONNECTED);
         }
      }
      EXPECT_EQ(e.Algorithm(false)->_useRawCapacityLoadBal, c.raw) << c.name;
   }
}

TEST(QorRebalanceAlgorithm, MinimumGoodness)
{
   QorTest::ClusterBuilder b;
   for (QorId h = 1; h <= 8; ++h) {
      b.Host(h, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   QorTest::EngineCluster e(b.Build());
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
   QorOptions& options = *e.module->GetOptions();

   const struct {
      const char* option;
      int okHosts;
      int realVms;
      float expected;
   } cases[] = {
      {"-20", 8, 100, 0.02f},   // a negative option is used as is, negated
      {"5", 8, 100, 0.005f},    // sqrt(4) / 400 = 0.005: the option stands
      {"5", 8, 1, 0.005f},      // the cluster bound 0.5 is larger
      {"5", 2, 10000, 0.0002f}, // 0.000025 lies within 0.0001 of 0
      {"5", 8, 0, 0.005f},      // no real VMs: the option
      {"0", 8, 100, 0.0f},
      {"20", 8, 100, 0.005f},        // sqrt(8 x 0.5) / (4 x 100) = 0.005 is below the option 0.02
      {"5", 0, 100, 0.005f},         // no OK host: the option
      {"5", 1, 100, 0.00176776695f}, // sqrt(0.5) / 400: one OK host is enough for the bound
      {"200", 1, 1, 0.176776695f},   // sqrt(0.5) / 4 is below the option 0.2: one real VM is enough
      {"5", 2, 2500, 0.0002f},       // sqrt(1) / 10000 = 0.0001 exactly: within the band, raised
      {"5", 2, 2000, 0.000125f},     // sqrt(1) / 8000 lies just outside the band: kept
   };
   for (const auto& c : cases) {
      ASSERT_EQ(options.SetOption("MinGoodness", c.option), QOR_OK);
      int h = 0;
      for (auto& entry : a->_resourceProviders) {
         entry.second->_state = h++ < c.okHosts ? QOR_HOST_OK : QOR_HOST_STANDBY;
      }
      a->_numRealVms = c.realVms;
      a->InitMinGoodness();
      EXPECT_FLOAT_EQ(a->_minGoodness, c.expected) << c.option << " " << c.okHosts << " " << c.realVms;
   }
}

TEST(QorRebalanceAlgorithm, MovesPerHostBudget)
{
   const struct {
      const char* option;
      double migrationSec;
      bool oneVm; // only VM 20 powered on
      int expected;
   } cases[] = {
      {"-3", 20.0, false, 3},  // a negative budget is used as is, negated
      {"8", 20.0, false, 30},  // 300 s poll / (20 s x 0.5)
      {"8", 100.0, false, 8},  // 300 / 50 = 6 is below the option
      {"8", -1.0, false, 8},   // no migration times
      {"0", 20.0, false, 0},
      {"1", 20.0, false, 30},  // a budget of one is raised like any other: 300 / 10
      {"8", 20.0, true, 30},   // one real VM with a time is enough
      {"8", 2.0, false, 300},  // 300 / (2 x 0.5)
      {"8", 1.0, false, 8},    // 1 s x 0.5 truncates to 0 s: no budget from the times
   };
   for (const auto& c : cases) {
      QorTest::EngineCluster e = SmallMeasured();
      for (auto& entry : e.cluster.vms) {
         entry.second->_zabrixTm._avgMigTime = c.migrationSec;
         if (c.oneVm && entry.first != 20) {
            entry.second->SetVmState(QOR_VM_POWERED_OFF);
         }
      }
      ASSERT_EQ(e.module->GetOptions()->SetOption("MaxMovesPerHost", c.option), QOR_OK);
      Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
      EXPECT_EQ(a->_numRealVms, c.oneVm ? 1 : 8) << c.option << " " << c.migrationSec;
      EXPECT_EQ(a->_maxMovesPerHost, c.expected) << c.option << " " << c.migrationSec;
      if (c.migrationSec > 0) {
         EXPECT_FLOAT_EQ(a->_avgZabrixTime, static_cast<float>(static_cast<int>(c.migrationSec)));
      }
   }
}

// The average migration time is over the real VMs whose time is known and
// above 0 s; an unknown time is -1 (the default option). Without any such VM
// it stays 0 s, the time the power-off cost then gives a VM of unknown time.
TEST(QorRebalanceImpl, AverageMigrationTimeOfTheVmsWithATime)
{
   const struct {
      const char* name;
      double vm20, vm21, others; // seconds, as recorded
      float expected;
   } cases[] = {
      // VM 20's 0.5 s truncates to 0 s and is left out with the unknown
      // ones: only VM 21's 1 s counts.
      {"one VM of 1 s", 0.5, 1.0, -1.0, 1.0f},
      {"no VM with a time", -1.0, -1.0, -1.0, 0.0f},
      {"two VMs", 3.0, 4.0, -1.0, 3.5f}, // (3 + 4) / 2
   };
   for (const auto& c : cases) {
      QorTest::EngineCluster e = SmallMeasured();
      for (auto& entry : e.cluster.vms) {
         entry.second->_zabrixTm._avgMigTime = entry.first == 20 ? c.vm20 : entry.first == 21 ? c.vm21 : c.others;
      }
      Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
      EXPECT_FLOAT_EQ(a->_avgZabrixTime, c.expected) << c.name;
   }
}

TEST(QorRebalanceAlgorithm, Weights)
{
   QorTest::EngineCluster e = SmallMeasured();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
   const struct {
      float cpu, mem, wCpu, wMem;
   } cases[] = {
      {1.2f, 0.8f, 0.75f, 0.25f}, // the overcommitted resource carries the primary weight
      {0.8f, 1.2f, 0.25f, 0.75f},
      {1.5f, 1.1f, 0.25f, 0.75f}, // both: memory
      {0.9f, 1.0f, 0.5f, 0.5f}, // a ratio of exactly 1 is not overcommitted
      {1.0f, 0.9f, 0.5f, 0.5f},
      {1.2f, 1.0f, 0.75f, 0.25f}, // CPU alone over 1: memory at 1 does not take the primary weight
      {0.0f, 0.0f, 0.5f, 0.5f},
   };
   for (const auto& c : cases) {
      const float ratios[QOR_RESOURCE_NUM] = {c.cpu, c.mem, 0, 0, 0};
      float weights[QOR_RESOURCE_NUM];
      a->GetWeights(ratios, weights);
      EXPECT_FLOAT_EQ(weights[QOR_RESOURCE_CPU], c.wCpu) << c.cpu << " " << c.mem;
      EXPECT_FLOAT_EQ(weights[QOR_RESOURCE_MEM], c.wMem) << c.cpu << " " << c.mem;
   }
}

TEST(QorRebalanceAlgorithm, PoweringOnVmGetsAFakedDemand)
{
   QorTest::ClusterBuilder b;
   for (QorId h = 1; h <= 5; ++h) {
      b.Host(h, 16000, 65536); // 5 x 8 cores, 80000 MHz in all
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(1, 10, QOR_INVALID_ID, Cpu(), Mem(), 2, 4096);
   b.Vm(2, 10, QOR_INVALID_ID, Cpu(), Mem(), 2, 4096);
   QorTest::EngineCluster e(b.Build());
   e.MeasureAllHosts();
   e.cluster.Vm(1)->SetVmState(QOR_VM_POWERING_ON);
   e.cluster.Vm(2)->SetVmState(QOR_VM_POWERING_ON);
   e.cluster.Vm(2)->_destHostId = 3;
   e.cluster.Host(3)->_cpuMhz = 2600;

   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
   const QorRebalVm* noDest = a->FindRebalVm(1);
   EXPECT_EQ(noDest->_activeMhz, 4000); // 100 x 2 x (80000 / 40) / 100
   EXPECT_EQ(noDest->_curMB, 4096);
   EXPECT_EQ(noDest->_activeMB, 4096);
   EXPECT_EQ(a->FindRebalVm(2)->_activeMhz, 5200); // its destination's cores
   EXPECT_EQ(a->_numRealVms, 2);

   ASSERT_EQ(e.module->GetOptions()->SetOption("PowerOnFakeActiveCpuPct", "50"), QOR_OK);
   ASSERT_EQ(e.module->GetOptions()->SetOption("PowerOnFakeActiveMemPct", "25"), QOR_OK);
   Brakvel::Ref<QorRebalanceAlgorithm> half = e.Algorithm(false);
   EXPECT_EQ(half->FindRebalVm(1)->_activeMhz, 2000);
   EXPECT_EQ(half->FindRebalVm(1)->_activeMB, 1024);

   // Without a connected host there is no core speed to fake the CPU from.
   QorTest::ClusterBuilder none;
   none.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   none.Vm(1, 10, QOR_INVALID_ID, Cpu(), Mem(), 2, 4096);
   QorTest::EngineCluster empty(none.Build());
   empty.cluster.Vm(1)->SetVmState(QOR_VM_POWERING_ON);
   Brakvel::Ref<QorRebalanceAlgorithm> hostless = empty.Algorithm(false);
   EXPECT_EQ(hostless->FindRebalVm(1)->_activeMhz, 0);
   EXPECT_EQ(hostless->FindRebalVm(1)->_activeMB, 4096);

   // A cluster of a single core of 3000 MHz: 100 x 2 x 3000 / 100.
   QorTest::ClusterBuilder single;
   single.Host(1, 3000, 65536);
   single.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   single.Vm(1, 10, QOR_INVALID_ID, Cpu(), Mem(), 2, 4096);
   QorTest::EngineCluster oneCore(single.Build());
   oneCore.cluster.Host(1)->_numCpuCores = 1;
   oneCore.MeasureAllHosts();
   oneCore.cluster.Vm(1)->SetVmState(QOR_VM_POWERING_ON);
   EXPECT_EQ(oneCore.Algorithm(false)->FindRebalVm(1)->_activeMhz, 6000);
}

// An agent VM that is off or suspended but still placed on its host, and a
// spare VM, are balanced without demand: their configured memory as
// current, no active MHz or MB (VM 20's measured 3000 MHz and 2048 MB are
// not read), and they are not among the real VMs.
TEST(QorRebalanceImpl, InactiveAgentVmOnItsHostHasNoActiveDemand)
{
   for (ZynQorVmState state : {QOR_VM_POWERED_OFF, QOR_VM_SUSPENDED, QOR_VM_SPARE}) {
      QorTest::EngineCluster e = SmallMeasured();
      QorVm& model = *e.cluster.Vm(20); // on host 1
      model._isAgentVm = state != QOR_VM_SPARE;
      model.SetVmState(state);
      Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
      const QorRebalVm* vm = a->FindRebalVm(20);
      ASSERT_NE(vm, nullptr) << state;
      EXPECT_EQ(vm->_activeMhz, 0) << state;
      EXPECT_EQ(vm->_activeMB, 0) << state;
      EXPECT_EQ(vm->_curMB, model._memMB) << state;
      EXPECT_EQ(a->_numRealVms, 7) << state;
   }
}

TEST(QorRebalanceAlgorithm, StableTimePercentileStaysInsideTheValues)
{
   for (int rate : {1, 3, 5, 9, -4, -5}) { // -5: the 100th percentile, the longest
      QorTest::EngineCluster e = SmallMeasured();
      e.cluster.config->_zabrixRate = rate;
      Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
      std::vector<float> durations;
      for (const auto& entry : a->_rebalVms) {
         durations.push_back(entry.second->_minDuration[QOR_RESOURCE_CPU]);
      }
      std::sort(durations.begin(), durations.end());
      const int percentile = std::clamp((5 - rate) * 10, 0, 100);
      const size_t index = static_cast<size_t>((durations.size() - 1) * percentile / 100.0f);
      EXPECT_FLOAT_EQ(a->_clusterStableTime[QOR_RESOURCE_CPU], durations[index]) << rate;
   }
}

// The working VMs' shortest stable CPU durations, in ascending order.
std::vector<float> SortedCpuDurations(const QorRebalanceAlgorithm& algo)
{
   std::vector<float> durations;
   for (const auto& entry : algo._rebalVms) {
      durations.push_back(entry.second->_minDuration[QOR_RESOURCE_CPU]);
   }
   std::sort(durations.begin(), durations.end());
   return durations;
}

// The stable time is the duration at the percentile's position among the
// sorted durations, (n - 1) x percentile / 100 truncated. Eight VMs with 2
// to 9 samples have eight different durations; the percentile is
// (5 - rate) x 10.
TEST(QorRebalanceImpl, StableTimeIsThePercentileOfTheDurations)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < 8; ++i) {
      const QorId id = static_cast<QorId>(20 + i);
      b.Vm(id, 10, 1, Cpu(), Mem()).Demand(id, 500, 512, 2 + i);
   }
   QorTest::EngineCluster e(b.Build());
   e.MeasureAllHosts();
   const Brakvel::Ref<QorRebalanceAlgorithm> measured = e.Algorithm(false);
   const std::vector<float> durations = SortedCpuDurations(*measured);
   ASSERT_EQ(durations.size(), 8u);
   for (size_t i = 1; i < durations.size(); ++i) {
      ASSERT_LT(durations[i - 1], durations[i]) << i;
   }
   const struct {
      int rate;
      size_t index;
   } cases[] = {
      {1, 2},  // 7 x 40 / 100 = 2.8
      {3, 1},  // 7 x 20 / 100 = 1.4
      {4, 0},  // 7 x 10 / 100 = 0.7
      {-3, 5}, // 7 x 80 / 100 = 5.6
      {-5, 7}, // 7 x 100 / 100: the longest
   };
   for (const auto& c : cases) {
      e.cluster.config->_zabrixRate = c.rate;
      EXPECT_FLOAT_EQ(e.Algorithm(false)->_clusterStableTime[QOR_RESOURCE_CPU], durations[c.index]) << c.rate;
   }
}

// With 101 VMs the percentile is the index into their sorted durations: a
// rate of 5 (percentile 0) takes index 0, the one VM with two samples and
// the shortest duration; a rate of 4 (percentile 10) takes index 10, a VM
// with five samples like the 99 others after it.
TEST(QorRebalanceImpl, StableTimeOfAHundredAndOneVmsIsTheirPercentile)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 200000, 1048576).Host(2, 200000, 1048576);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < 101; ++i) {
      const QorId id = static_cast<QorId>(100 + i);
      b.Vm(id, 10, 1 + i % 2, Cpu(), Mem()).Demand(id, 100, 256, i == 0 ? 2 : 5);
   }
   QorTest::EngineCluster e(b.Build());
   e.MeasureAllHosts();
   const Brakvel::Ref<QorRebalanceAlgorithm> measured = e.Algorithm(false);
   const std::vector<float> durations = SortedCpuDurations(*measured);
   ASSERT_EQ(durations.size(), 101u);
   ASSERT_EQ(durations[0], measured->FindRebalVm(100)->_minDuration[QOR_RESOURCE_CPU]);
   ASSERT_LT(durations[0], durations[1]);
   const struct {
      int rate;
      size_t index;
   } cases[] = {{5, 0}, {4, 10}};
   for (const auto& c : cases) {
      e.cluster.config->_zabrixRate = c.rate;
      EXPECT_FLOAT_EQ(e.Algorithm(false)->_clusterStableTime[QOR_RESOURCE_CPU], durations[c.index]) << c.rate;
   }
}

// The stable time comes from the measured VMs' durations only: a VM powering
// on counts 0 s, and without any VM there is nothing to take it from. Both
// give 0 s, which lets the power-off cost find nothing to lose.
TEST(QorRebalanceImpl, StableTimeWithoutMeasuredDurationsIsZero)
{
   for (bool poweringOn : {false, true}) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      if (poweringOn) {
         b.Vm(1, 10, QOR_INVALID_ID, Cpu(), Mem());
         b.Vm(2, 10, QOR_INVALID_ID, Cpu(), Mem());
      }
      QorTest::EngineCluster e(b.Build());
      e.MeasureAllHosts();
      if (poweringOn) {
         e.cluster.Vm(1)->SetVmState(QOR_VM_POWERING_ON);
         e.cluster.Vm(2)->SetVmState(QOR_VM_POWERING_ON);
      }
      Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
      EXPECT_EQ(a->_numRealVms, poweringOn ? 2 : 0);
      for (QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         EXPECT_FLOAT_EQ(a->_clusterStableTime[r], 0.0f) << r << " powering on " << poweringOn;
      }
   }
}

// ------------------------------------------------------------ entitlements

TEST(QorRebalanceAlgorithm, EntitlementsByShares)
{
   // One host of 10000 MHz; two 8-vCPU VMs that each want 8000 MHz share it
   // 3 : 1 under the root.
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(1, 10, 1, Cpu().Shares(3000), Mem(), 8, 4096).Demand(1, 8000, 1024);
   b.Vm(2, 10, 1, Cpu().Shares(1000), Mem(), 8, 4096).Demand(2, 8000, 1024);
   QorTest::EngineCluster e(b.Build());
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm();

   const QorRebalVm* vm1 = a->FindRebalVm(1);
   const QorRebalVm* vm2 = a->FindRebalVm(2);
   EXPECT_EQ(vm1->_entitlements._cpuMax._entitled, 16000); // unlimited root: each its maximum
   EXPECT_EQ(vm1->_entitlements._cpuMHz._max, 8000);
   EXPECT_EQ(vm1->_entitlements._cpuMHz._entitled, 7500);
   EXPECT_EQ(vm2->_entitlements._cpuMHz._entitled, 2500);
   EXPECT_EQ(a->GetRootEntitlement(QorEntitled::CPU_MHZ), 10000);
   EXPECT_EQ(a->GetRootEntitlement(QorEntitled::CPU_MAX), QOR_UNLIMITED);
   EXPECT_EQ(a->FindResourceProvider(1)->_entitledSum[QOR_RESOURCE_CPU], 10000);
   EXPECT_FLOAT_EQ(a->GetHostNormEntitled(1, QOR_RESOURCE_CPU), 1.0f);
   EXPECT_FLOAT_EQ(a->GetMeanNormEntitled(QOR_RESOURCE_CPU), 1.0f); // the one host's 10000 / 10000
   EXPECT_FLOAT_EQ(a->_maxDcRatio[QOR_RESOURCE_CPU], 1.0f);
}

TEST(QorRebalanceAlgorithm, EntitlementsStayWithinTheirBounds)
{
   QorTest::EngineCluster e = SmallMeasured();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm();
   for (const auto& entry : a->_rebalVms) {
      for (int kind = 0; kind < QorEntitled::NUM_ENTITLED_RSC; ++kind) {
         const QorEntitled& record = entry.second->_entitlements.GetEntitlement(static_cast<QorEntitled::RscType>(kind));
         EXPECT_LE(record._entitled, record._max) << "vm " << entry.first << " kind " << kind;
         EXPECT_GE(record._entitled, 0) << "vm " << entry.first << " kind " << kind;
      }
   }
   EXPECT_EQ(a->GetRootEntitlement(QorEntitled::MEM_MAX), QOR_UNLIMITED);
   // The cluster's demand is the sum of its VMs' demands.
   int64_t demand = 0;
   for (const auto& entry : a->_rebalVms) {
      demand += entry.second->GetJovResourceDemand(DEMAND_HISTORY_ON, QOR_RESOURCE_CPU);
   }
   EXPECT_EQ(a->_histDemandOn[QOR_RESOURCE_CPU], demand);
   // Every host's sums are those of its VMs.
   for (const auto& entry : a->_resourceProviders) {
      int64_t entitled = 0;
      for (const auto& vm : entry.second->_vms) {
         entitled += vm.second->GetEntitledResource(QOR_RESOURCE_MEM);
      }
      EXPECT_EQ(entry.second->_entitledSum[QOR_RESOURCE_MEM], entitled);
   }
}

TEST(QorRebalanceAlgorithm, MaximumDemandToCapacityRatio)
{
   QorTest::EngineCluster e = SmallMeasured();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm();
   float largest = 0.0f;
   for (QorId h : {1, 2, 3}) {
      largest = std::max(largest, a->GetHostNormEntitled(h, QOR_RESOURCE_CPU));
   }
   EXPECT_FLOAT_EQ(a->_maxDcRatio[QOR_RESOURCE_CPU], largest);

   EntitledChange changes[QOR_RESOURCE_NUM];
   a->_maxDcRatio[QOR_RESOURCE_CPU] = 0.5f;
   a->_maxDcRatio[QOR_RESOURCE_MEM] = 0.5f;
   changes[QOR_RESOURCE_CPU].srcBefore = 0.3f;
   changes[QOR_RESOURCE_CPU].srcAfter = 0.2f;
   changes[QOR_RESOURCE_CPU].destAfter = 0.7f; // a destination above the maximum raises it
   changes[QOR_RESOURCE_MEM].destAfter = 0.4f;
   a->UpdateMaxDcRatio(changes);
   EXPECT_FLOAT_EQ(a->_maxDcRatio[QOR_RESOURCE_CPU], 0.7f);
   EXPECT_FLOAT_EQ(a->_maxDcRatio[QOR_RESOURCE_MEM], 0.5f);
   // The most loaded host was the source and got lighter: recomputed.
   changes[QOR_RESOURCE_CPU].srcBefore = 0.7f;
   changes[QOR_RESOURCE_CPU].srcAfter = 0.1f;
   a->UpdateMaxDcRatio(changes);
   EXPECT_FLOAT_EQ(a->_maxDcRatio[QOR_RESOURCE_CPU], largest);
   // The most loaded host was the source but is no lighter (the VM that
   // left it demanded nothing): it still holds the maximum, which stays as
   // it is, not recomputed from the hosts.
   ASSERT_NE(largest, 0.6f);
   a->_maxDcRatio[QOR_RESOURCE_CPU] = 0.6f;
   changes[QOR_RESOURCE_CPU].srcBefore = 0.6f;
   changes[QOR_RESOURCE_CPU].srcAfter = 0.6f;
   changes[QOR_RESOURCE_CPU].destAfter = 0.2f;
   a->UpdateMaxDcRatio(changes);
   EXPECT_FLOAT_EQ(a->_maxDcRatio[QOR_RESOURCE_CPU], 0.6f);
}

TEST(QorRebalanceAlgorithm, Capacities)
{
   QorTest::EngineCluster e = SmallMeasured();
   e.cluster.Host(2)->SetHostState(QOR_HOST_STANDBY);
   e.cluster.Host(3)->_rawCap[QOR_RESOURCE_MEM] = 70000;
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
   int active[QOR_RESOURCE_NUM];
   a->GetActiveCapacity(active);
   EXPECT_EQ(active[QOR_RESOURCE_CPU], 40000);
   a->AddResourceProviderCapacity(a->FindResourceProvider(2), active);
   EXPECT_EQ(active[QOR_RESOURCE_CPU], 60000);
   a->RemoveResourceProviderCapacity(a->FindResourceProvider(1), active);
   EXPECT_EQ(active[QOR_RESOURCE_MEM], 2 * 65536);
   EXPECT_EQ(active[QOR_RESOURCE_SIO], 0);

   QorHostSet some;
   some.AddHostId(1);
   some.AddHostId(3);
   some.AddHostId(42);
   // The answer fills exactly QOR_RESOURCE_NUM entries: the guard after
   // them stays as it was.
   struct {
      int values[QOR_RESOURCE_NUM];
      int guard;
   } raw = {{9, 9, 9, 9, 9}, -7};
   a->GetMaxRawCapacity(some, raw.values);
   EXPECT_EQ(raw.values[QOR_RESOURCE_CPU], 20000);
   EXPECT_EQ(raw.values[QOR_RESOURCE_MEM], 70000);
   // A working host takes only its CPU and memory capacities: it has no raw
   // capacity of the storage resources.
   for (const QorResource r : {QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE}) {
      EXPECT_EQ(raw.values[r], 0) << r;
   }
   EXPECT_EQ(raw.guard, -7);
   // Hosts outside the snapshot give nothing.
   QorHostSet unknown;
   unknown.AddHostId(42);
   a->GetMaxRawCapacity(unknown, raw.values);
   EXPECT_EQ(std::vector<int>(std::begin(raw.values), std::end(raw.values)), std::vector<int>(QOR_RESOURCE_NUM, 0));
   EXPECT_FLOAT_EQ(a->GetHostNormEntitled(42, QOR_RESOURCE_CPU), 0.0f);
   // A resource the algorithm does not balance has no metric: its mean is 0.
   ASSERT_TRUE(a->_goodnessMetric[QOR_RESOURCE_SIO].IsNull());
   EXPECT_EQ(a->GetMeanNormEntitled(QOR_RESOURCE_SIO), 0.0f);
}

TEST(QorRebalanceAlgorithm, MovesAvailableFlagsOnlyWithPairwiseChecks)
{
   QorTest::EngineCluster e = SmallMeasured();
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
   auto flag = [&](QorId id) { return static_cast<QorRebalHost*>(a->FindResourceProvider(id))->_hasValidMoves.load(); };
   a->SetMovesAvailableOnAllHosts();
   EXPECT_TRUE(flag(1) && flag(2) && flag(3));
   a->ClearMovesAvailableHosts();
   EXPECT_FALSE(flag(1) || flag(2) || flag(3));
   a->_checkPairwiseImbalance = false;
   a->SetMovesAvailableOnAllHosts();
   EXPECT_FALSE(flag(1) || flag(2) || flag(3));
}

// ---------------------------------------------------------- affinity groups

TEST(QorRebalanceAlgorithm, AffineVmsOnOneHostFormOneGroup)
{
   QorTest::EngineCluster e = SmallMeasured();
   // 20, 21 and 22 run on host 1, 23 on host 2.
   e.cluster.Vm(20)->AddAffineVm(21);
   e.cluster.Vm(20)->AddAffineVm(23);
   e.cluster.Vm(21)->AddAffineVm(20);
   e.cluster.Vm(23)->AddAffineVm(20);
   // A chain: 26 is affine to 22 only, 22 to nobody.
   e.cluster.Vm(26)->AddAffineVm(22);
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);

   const QorAffinGroupInfo* g20 = a->FindRebalVm(20)->_affinGroupInfo.GetPtr();
   ASSERT_NE(g20, nullptr);
   EXPECT_EQ(a->FindRebalVm(21)->_affinGroupInfo.GetPtr(), g20);
   EXPECT_EQ(g20->GetIdSet(), (std::set<QorId>{20, 21}));
   // 23 is on another host: a group of its own.
   const QorAffinGroupInfo* g23 = a->FindRebalVm(23)->_affinGroupInfo.GetPtr();
   ASSERT_NE(g23, nullptr);
   EXPECT_NE(g23, g20);
   EXPECT_EQ(g23->GetIdSet(), (std::set<QorId>{23}));
   EXPECT_EQ(a->FindRebalVm(22)->_affinGroupInfo, a->FindRebalVm(26)->_affinGroupInfo);
   EXPECT_TRUE(a->FindRebalVm(24)->_affinGroupInfo.IsNull());

   // Every VM is a member of exactly the group it points at.
   for (const auto& entry : a->_rebalVms) {
      const QorAffinGroupInfo* group = entry.second->_affinGroupInfo.GetPtr();
      if (group != nullptr) {
         EXPECT_EQ(group->GetVmSet().count(entry.second.GetPtr()), 1u) << entry.first;
      }
   }

   // A fresh set from the groups the set names.
   QorAffinGroupSet groups{a->FindRebalVm(20)->_affinGroupInfo, a->FindRebalVm(23)->_affinGroupInfo};
   QorAffinSetInfo set(groups);
   Brakvel::Ref<QorAffinSetInfo> fresh = a->CloneAffinSetInfo(set);
   EXPECT_EQ(fresh->GetIdSet(), (std::set<QorId>{20, 21, 23}));
   EXPECT_EQ(fresh->_agroups.size(), 2u);
}

// VM 20 (affine to 21) groups 20 and 21 first; VM 22, affine to 21 on the
// same host, comes later in id order and takes 21 into its own group, which
// 21 then leaves: the groups are {20} and {21, 22}.
TEST(QorRebalanceImpl, AffineVmJoiningAnotherGroupLeavesItsOldOne)
{
   QorTest::EngineCluster e = SmallMeasured();
   e.cluster.Vm(20)->AddAffineVm(21);
   e.cluster.Vm(21)->AddAffineVm(20);
   e.cluster.Vm(22)->AddAffineVm(21);
   Brakvel::Ref<QorRebalanceAlgorithm> a = e.Algorithm(false);
   const QorAffinGroupInfo* g20 = a->FindRebalVm(20)->_affinGroupInfo.GetPtr();
   const QorAffinGroupInfo* g22 = a->FindRebalVm(22)->_affinGroupInfo.GetPtr();
   ASSERT_NE(g20, nullptr);
   ASSERT_NE(g22, nullptr);
   EXPECT_EQ(a->FindRebalVm(21)->_affinGroupInfo.GetPtr(), g22);
   EXPECT_EQ(g20->GetIdSet(), (std::set<QorId>{20}));
   EXPECT_EQ(g22->GetIdSet(), (std::set<QorId>{21, 22}));
   EXPECT_EQ(g20->GetVmSet().count(a->FindRebalVm(21)), 0u);
}

// ----------------------------------------------------------------- copying

class CloneTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _e.cluster.Vm(20)->AddAffineVm(21);
      _e.cluster.Vm(21)->AddAffineVm(20);
      _maker = _e.Algorithm();
      _maker->_recList.push_back(Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg));
   }

   // Changes everything a what-if step changes.
   static void Mutate(QorRebalanceAlgorithm& a)
   {
      MoveVm(a, 22, 2);
      a.FindRebalVm(24)->Freeze(true);
      a.FindRebalVm(20)->_affinGroupInfo->RemoveVm(a.FindRebalVm(21), true);
      a._recList.push_back(Brakvel::MakeRef<QorRecommendation>(4, hostMaint));
      a._recList.front()->_rating = 1;
      a._faults.AddFault(hostMaint, 22, 2, Brakvel::MakeRef<Kox::Fault::NoCompatibleHost>());
      a._hostMoves[1]._src++;
      a._hostMoves._totalMoves++;
      a._minGoodness = 0.0f;
      a._unlimitedMoves = true;
      a._MGfiltering = true;
      a._activeCap[QOR_RESOURCE_CPU] = 1;
      a._maxDcRatio[QOR_RESOURCE_MEM] = 9.0f;
      EntitledChange change;
      change.srcBefore = 0.5f;
      change.destAfter = 0.9f;
      change.src = 1;
      change.dst = 2;
      a._goodnessMetric[QOR_RESOURCE_CPU]->Update(change);
   }

   QorTest::EngineCluster _e{SmallMeasured()};
   Brakvel::Ref<QorRebalanceAlgorithm> _maker;
};

TEST_F(CloneTest, DroppedCloneLeavesItsMakerUnchanged)
{
   const std::string before = Describe(*_maker);
   {
      Brakvel::Ref<QorRebalanceAlgorithm> clone = _maker->Clone();
      EXPECT_EQ(Describe(*clone), before);
      ExpectOwnObjects(*clone);
      EXPECT_NE(clone->FindRebalVm(20), _maker->FindRebalVm(20));
      EXPECT_NE(clone->FindResourceProvider(1), _maker->FindResourceProvider(1));
      EXPECT_NE(clone->_goodnessMetric[QOR_RESOURCE_CPU], _maker->_goodnessMetric[QOR_RESOURCE_CPU]);
      EXPECT_NE(clone->_recList.front(), _maker->_recList.front());
      EXPECT_EQ(clone->_recList.front()->_id, _maker->_recList.front()->_id);
      // Pools and the histogram lock are shared.
      EXPECT_EQ(clone->_rootGroup, _maker->_rootGroup);
      EXPECT_EQ(clone->_lbFaultsHistogramLock, _maker->_lbFaultsHistogramLock);

      Mutate(*clone);
      EXPECT_NE(Describe(*clone), before);
   }
   EXPECT_EQ(Describe(*_maker), before);
   ExpectOwnObjects(*_maker);
}

TEST_F(CloneTest, MakerAdoptsACloneByAssignment)
{
   std::string adopted;
   {
      Brakvel::Ref<QorRebalanceAlgorithm> clone = _maker->Clone();
      Mutate(*clone);
      adopted = Describe(*clone);
      *_maker = *clone;
   }
   // The clone is gone: the maker's working objects are its own.
   EXPECT_EQ(Describe(*_maker), adopted);
   ExpectOwnObjects(*_maker);
   EXPECT_EQ(_maker->FindResourceProvider(2)->ListVmIds(), (std::set<QorId>{22, 23, 24}));
}

TEST_F(CloneTest, SelfAssignmentChangesNothing)
{
   const std::string before = Describe(*_maker);
   const QorRecommendation* rec = _maker->_recList.front().GetPtr();
   const QorRebalVm* vm = _maker->FindRebalVm(20);
   QorRebalanceAlgorithm& same = *_maker;
   *_maker = same;
   EXPECT_EQ(Describe(*_maker), before);
   EXPECT_EQ(_maker->_recList.front().GetPtr(), rec);
   EXPECT_EQ(_maker->FindRebalVm(20), vm);
}

TEST_F(CloneTest, PredictionFlagTravelsNetworkVectorsDoNot)
{
   _maker->_isPredictedEntEnabled = false;
   EXPECT_FALSE(_maker->Clone()->_isPredictedEntEnabled);
   _maker->_isPredictedEntEnabled = true;
   _maker->_hostAvailRes.resize(3);
   _maker->_clusterCpuMhz = 60000;
   _maker->_clusterMemMB = 196608;
   _maker->_clusterNetMbps = 10000;
   Brakvel::Ref<QorRebalanceAlgorithm> clone = _maker->Clone();
   EXPECT_TRUE(clone->_isPredictedEntEnabled);
   EXPECT_TRUE(clone->_hostAvailRes.empty());
   EXPECT_EQ(clone->_clusterCpuMhz, 0);
   EXPECT_EQ(clone->_clusterMemMB, 0);
   EXPECT_EQ(clone->_clusterNetMbps, 0);
   EXPECT_FLOAT_EQ(clone->_vmsPerHost, 0.0f);

   // A clone's VMs read the flag through the clone: turning it off there
   // leaves the maker's VMs alone.
   QorRebalVm* vm = clone->FindRebalVm(22);
   vm->_hasPredictedStats = true;
   _maker->FindRebalVm(22)->_hasPredictedStats = true;
   clone->_isPredictedEntEnabled = false;
   EXPECT_FALSE(vm->CanUsePredictions());
   EXPECT_TRUE(_maker->FindRebalVm(22)->CanUsePredictions());
}

TEST_F(CloneTest, CloneOfACloneOutlivesBothMakers)
{
   Brakvel::Ref<QorRebalanceAlgorithm> last;
   {
      Brakvel::Ref<QorRebalanceAlgorithm> first = _maker->Clone();
      Mutate(*first);
      last = first->Clone();
   }
   _maker = nullptr;
   ExpectOwnObjects(*last);
   // Reading through the VMs touches only the last clone.
   for (const auto& entry : last->_rebalVms) {
      (void)entry.second->GetEntitledResource(QOR_RESOURCE_CPU);
   }
   EXPECT_EQ(last->FindResourceProvider(2)->ListVmIds(), (std::set<QorId>{22, 23, 24}));
}

} // namespace

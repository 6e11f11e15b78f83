// The resource-actions entry of the rebalance module: the resource-setting
// recommendation of the per-host allocation trees, the fairness caches it
// fills, its dump, and the cached allocation the allocation trees read back.
#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorAllocTree.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The rebalance module over a built cluster, registered with the cluster's
// server so that its allocation tree reads this module's caches.
class ResourceActions : public ::testing::Test {
protected:
   explicit ResourceActions(QorTest::Cluster built = QorTest::MakeSmallCluster()) : cluster(std::move(built))
   {
      module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
      cluster.spi->_qorModule = module;
      cluster.spi->_domainConfig = cluster.config;
      cluster.spi->_domainStats = cluster.stats;
      cluster.spi->_pollIntervalSec = 300;
   }
   ~ResourceActions() override { cluster.spi->_qorModule = Brakvel::Ref<QorModule>(); }

   QorStatus Propose(QorRecList& recs, QorFaults& faults)
   {
      return module->ProposeResActions(true, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults);
   }

   QorTest::Cluster cluster;
   Brakvel::Ref<QorRebalanceModule> module;
};

// The settings of a resource-setting action as an allocation.
QorAlloc AllocOf(const QorActionChangeResourceSettings& action)
{
   return QorAlloc(*action._resSettings, action._empty, action._parentId);
}

TEST_F(ResourceActions, OneShareSetupRecommendationFromTheHostTrees)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   ASSERT_EQ(recs.size(), 1u);
   const QorRecommendation& rec = *recs.front();
   EXPECT_EQ(rec._reason, shareSetup);
   EXPECT_EQ(rec._rating, 5);
   ASSERT_FALSE(rec._action.empty());

   // Every action sets one node on one host. A VM is set only on the host
   // it runs on, with its own settings and the memory overhead limit the
   // cache holds; a pool's reservation on a host is what the cache reserves
   // for its VMs there (unless the host's reservations were scaled down).
   std::set<std::pair<QorId, QorId>> targets;
   std::map<std::pair<QorId, QorId>, QorAlloc> allocs;
   for (const auto& base : rec._action) {
      const auto* action = dynamic_cast<const QorActionChangeResourceSettings*>(base.GetPtr());
      ASSERT_NE(action, nullptr);
      EXPECT_TRUE(cluster.hosts.count(action->_host)) << action->_host;
      EXPECT_TRUE(targets.insert({action->_target, action->_host}).second) << "node set twice on a host";
      const QorAlloc alloc = AllocOf(*action);
      allocs[{action->_target, action->_host}] = alloc;
      if (action->_isVm) {
         const Brakvel::Ref<QorVm> vm = cluster.Vm(action->_target);
         EXPECT_EQ(vm->_runningOn, action->_host);
         const QorVmFairness& cached = module->_cachedVmFairness.at(vm->GetId());
         for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
            EXPECT_EQ(alloc._resAlloc[rsc].GetReservationOr0(), vm->_qorAlloc._resAlloc[rsc].GetReservationOr0());
         }
         EXPECT_EQ(alloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit,
                   Brakvel::Optional<int32_t>(cached._overheadLimit[QOR_RESOURCE_MEM]))
            << vm->GetName();
      } else {
         EXPECT_TRUE(cluster.pools.count(action->_target)) << action->_target;
         EXPECT_NE(action->_target, 10) << "the root pool is never set";
      }
   }
   // pool-12 holds vm-24 on host 2 (vm-25 runs on host 3, vm-28 is off).
   ASSERT_TRUE(allocs.count({12, 2}));
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      const int reserved = allocs.at({12, 2})._resAlloc[rsc].GetReservationOr0();
      const int cached = module->_cachedVmFairness.at(24)._reservation[rsc];
      if (module->_cachedHostFairness.at(2)._scaled[rsc]) {
         EXPECT_LE(reserved, cached) << rsc;
      } else {
         EXPECT_EQ(reserved, cached) << rsc;
      }
   }
   // Every powered-on VM gets its settings on its host.
   for (QorId vmId = 20; vmId <= 27; ++vmId) {
      EXPECT_TRUE(targets.count({vmId, cluster.Vm(vmId)->_runningOn})) << vmId;
   }
   EXPECT_FALSE(targets.count({28, QOR_INVALID_ID}));
}

TEST_F(ResourceActions, FillsTheFairnessCachesAndClusterFigures)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);

   EXPECT_TRUE(module->_cacheValid);
   EXPECT_TRUE(module->_vmMappingValid);
   EXPECT_EQ(module->_cachedHostFairness.size(), 3u);
   std::set<QorId> cachedVms;
   for (const auto& entry : module->_cachedVmFairness) {
      cachedVms.insert(entry.first);
   }
   // The powered-off VM holds no entitlement.
   EXPECT_EQ(cachedVms, (std::set<QorId>{20, 21, 22, 23, 24, 25, 26, 27}));

   // Reservations are at least what the VM asks for, limits never below the
   // reservation; the memory overhead limit is what the minimum limit adds
   // to the reservation.
   for (const auto& entry : module->_cachedVmFairness) {
      const QorVm& vm = *cluster.Vm(entry.first);
      const QorVmFairness& f = entry.second;
      for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         EXPECT_GE(f._reservation[rsc], vm._qorAlloc._resAlloc[rsc].GetReservationOr0()) << entry.first;
         EXPECT_GE(f._limit[rsc], f._reservation[rsc]) << entry.first;
      }
      EXPECT_EQ(f._overheadLimit[QOR_RESOURCE_CPU], 0);
      EXPECT_GE(f._overheadLimit[QOR_RESOURCE_MEM], 0) << entry.first;
   }
   EXPECT_EQ(module->_cachedVmFairness.at(21)._reservation[QOR_RESOURCE_CPU], 1000);

   // The mean load of each host is what the cluster load averages.
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      float sum = 0.0f;
      for (const auto& entry : module->_cachedHostFairness) {
         sum += entry.second._normEntitled[rsc];
      }
      EXPECT_NEAR(module->_clusterLoad[rsc], sum / 3.0f, 1e-4f) << rsc;
      EXPECT_GE(module->_clusterImbalance[rsc], 0.0f);
   }
   EXPECT_GT(module->_clusterUsageStats._stats[CPU_ENTITLEMENT], 0);
   EXPECT_GT(module->_clusterUsageStats._stats[MEM_ENTITLEMENT], 0);
}

// A VM's cached usage is its measure held to the int range at both ends.
TEST_F(ResourceActions, CachedUsageBeyondTheIntRangeIsHeldToIt)
{
   constexpr QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   // vm-20: 0 MB granted of which 3e9 MB zero pages (held to 2^31 - 1 as
   // the VM reads it): 0 - (2^31 - 1) is -2^31 as a float (floats there are
   // 128 apart), at or below the least int: INT_MIN, not 0.
   cluster.stats->PushNewVmStat(20, QOR_VM_MEM_GRANTED, last, 0.0f);
   cluster.stats->PushNewVmStat(20, QOR_VM_MEM_SHARED_ZERO, last, 3e9f);
   // vm-21: a last minute's run time of 3e9 MHz (which its five-minute run
   // time follows), held to 2^31 - 1, is 2^31 as a float: INT_MAX.
   cluster.stats->PushNewVmStat(21, QOR_VM_CPU_RUN_AVG_ONE_MIN, last, 3e9f);
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   EXPECT_EQ(module->_cachedVmFairness.at(20)._usage[QOR_RESOURCE_MEM], INT32_MIN);
   EXPECT_EQ(module->_cachedVmFairness.at(21)._usage[QOR_RESOURCE_CPU], INT32_MAX);
   // vm-22 as measured: 4000 MHz run time, 4096 MB granted.
   EXPECT_EQ(module->_cachedVmFairness.at(22)._usage[QOR_RESOURCE_CPU], 4000);
   EXPECT_EQ(module->_cachedVmFairness.at(22)._usage[QOR_RESOURCE_MEM], 4096);
}

TEST_F(ResourceActions, TargetImbalanceFollowsTheMigrationRate)
{
   // The target is the goodness threshold of one star below the rate, in the
   // default metric (standard deviation over the 3 hosts: a raw threshold t
   // becomes t * sqrt(2 / 3)). Rating 0 is MinImbalance 50 / 1000, rating r
   // above 0 is r * GoodnessPerStar 100 / 1000. Rate 5 has no target.
   const float perHosts = static_cast<float>(std::sqrt(2.0 / 3.0));
   const struct {
      int rate;
      float target;
   } cases[] = {
      {1, 0.05f * perHosts}, {2, 0.1f * perHosts}, {3, 0.2f * perHosts}, {4, 0.3f * perHosts}, {5, -1.0f},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.rate);
      QorRecList recs;
      QorFaults faults;
      cluster.config->_zabrixRate = c.rate;
      ASSERT_EQ(Propose(recs, faults), QOR_OK);
      EXPECT_NEAR(module->_targetImbalanceSD, c.target, 1e-6f);
   }
}

TEST_F(ResourceActions, EmptyDomainRebuildsTheTreeAndLeavesCachesInvalid)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   ASSERT_TRUE(module->_cacheValid);

   cluster.config->_hostsWithStats.clear();
   cluster.spi->_allocTree = Brakvel::Ref<QorClusterAllocTree>();
   recs.clear();
   EXPECT_EQ(Propose(recs, faults), QOR_EMPTY_DOMAIN);
   EXPECT_TRUE(recs.empty());
   EXPECT_FALSE(module->_cacheValid);
   EXPECT_TRUE(cluster.spi->_allocTree);
   EXPECT_TRUE(cluster.spi->_vmTracker);
}

TEST_F(ResourceActions, SettingsAlreadyInPlaceGiveNoRecommendation)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   ASSERT_EQ(recs.size(), 1u);
   // Apply the recommended settings to the hosts, as the server would.
   for (const auto& base : recs.front()->_action) {
      const auto& action = dynamic_cast<const QorActionChangeResourceSettings&>(*base);
      const QorAlloc alloc = AllocOf(action);
      if (action._isVm) {
         cluster.Vm(action._target)->_curAlloc = alloc;
      } else {
         cluster.Pool(action._target)->SetCurAllocOnHost(action._host, alloc);
      }
   }
   module->_cachedVmFairness.clear();
   recs.clear();
   EXPECT_EQ(Propose(recs, faults), QOR_OK);
   EXPECT_TRUE(recs.empty());
   // The caches were refilled all the same.
   EXPECT_TRUE(module->_cacheValid);
   EXPECT_EQ(module->_cachedVmFairness.size(), 8u);
}

TEST_F(ResourceActions, WritesItsDump)
{
   QorTest::TempDir tmp;
   const std::string dumpDir = tmp.Path() + "/cluster";
   fs::create_directory(dumpDir);
   module->GetOptions()->SetQorDumpDir(dumpDir);
   ASSERT_EQ(module->GetOptions()->SetOption("DumpSpace", "1"), QOR_OK);
   ASSERT_EQ(module->GetOptions()->SetOption("QordumpResActions", "1"), QOR_OK);

   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   ASSERT_EQ(recs.size(), 1u);

   std::vector<fs::path> files;
   for (const auto& entry : fs::directory_iterator(dumpDir)) {
      files.push_back(entry.path());
   }
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files[0].filename().string().find("proposeResActions.dump"), std::string::npos);
   const std::string text = QorTest::ReadWholeFile(files[0].string());
   EXPECT_NE(text.find("InputProposeActions\t1\n"), std::string::npos);
   const size_t results = text.find("Results\t0\t");
   ASSERT_NE(results, std::string::npos);
   // The results record is the recommendation the call answered.
   const std::string expected = tmp.Path() + "/expected";
   ASSERT_TRUE(QorResourceModule::DumpRecommendations(expected, QOR_OK, recs));
   EXPECT_EQ(text.substr(results), QorTest::ReadWholeFile(expected));
}

// --- the cached allocation the allocation trees read

TEST_F(ResourceActions, CachedEntitlementsOfAVmOutsideTheCacheAreItsOwn)
{
   QorAlloc result;
   const Brakvel::Ref<QorVm> vm = cluster.Vm(21);
   module->GetCachedEntitlements(vm.GetPtr(), cluster.Host(1).GetPtr(), true, result);
   EXPECT_EQ(result, vm->_qorAlloc);
   module->GetCachedEntitlements(vm.GetPtr(), nullptr, false, result);
   EXPECT_EQ(result, vm->_qorAlloc);
}

TEST_F(ResourceActions, CachedEntitlementsComeFromTheCache)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   const Brakvel::Ref<QorVm> vm = cluster.Vm(22);
   QorVmFairness& cached = module->_cachedVmFairness.at(22);
   cached._limit[QOR_RESOURCE_CPU] = QOR_UNLIMITED;
   cached._limit[QOR_RESOURCE_MEM] = 3000;
   cached._reservation[QOR_RESOURCE_CPU] = 700;
   cached._reservation[QOR_RESOURCE_MEM] = 900;
   cached._overheadLimit[QOR_RESOURCE_MEM] = 1;

   QorAlloc result;
   module->GetCachedEntitlements(vm.GetPtr(), nullptr, false, result);
   const QorResourceAllocInfo& cpu = result._resAlloc[QOR_RESOURCE_CPU];
   const QorResourceAllocInfo& mem = result._resAlloc[QOR_RESOURCE_MEM];
   EXPECT_FALSE(cpu._limit.has_value());
   EXPECT_EQ(mem._limit, Brakvel::Optional<int32_t>(3000));
   EXPECT_EQ(cpu._reservation, Brakvel::Optional<int32_t>(700));
   EXPECT_EQ(mem._reservation, Brakvel::Optional<int32_t>(900));
   // Shares become the VM's own count at its scale.
   EXPECT_EQ(cpu._sharesLevel, Kox::SharesInfo::custom);
   EXPECT_EQ(cpu._shares, vm->_qorAlloc.GetShares(QOR_RESOURCE_CPU, vm->GetShareScale(QOR_RESOURCE_CPU)));
   EXPECT_EQ(mem._shares, vm->_qorAlloc.GetShares(QOR_RESOURCE_MEM, vm->GetShareScale(QOR_RESOURCE_MEM)));
   // Without a host: the cached overhead limit.
   EXPECT_EQ(mem._overheadLimit, Brakvel::Optional<int32_t>(1));
   // With a host: never more than the cache holds.
   module->GetCachedEntitlements(vm.GetPtr(), cluster.Host(2).GetPtr(), false, result);
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, Brakvel::Optional<int32_t>(1));
   // A large cached limit gives way to what the destination needs.
   cached._overheadLimit[QOR_RESOURCE_MEM] = 1000000;
   module->GetCachedEntitlements(vm.GetPtr(), cluster.Host(2).GetPtr(), false, result);
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._overheadLimit,
             Brakvel::Optional<int32_t>(module->GetDstOverheadLimitEnt(*vm, cluster.Host(1).GetPtr(),
                                                                       cluster.Host(2).GetPtr(),
                                                                       module->GetOverheadGrowthMB(-1.0))));
}

// With a destination host, the cached overhead limit of a running VM is what
// the destination needs when the cache holds more: the VM's overhead there,
// plus the extra it has on its current host (reserved minus predicted) or a
// poll's growth (4 MB a minute over 300 s: 20 MB), whichever is more, and
// never below the reserved overhead (no limit is applied on the VM).
TEST_F(ResourceActions, CachedOverheadLimitForADestinationHost)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(Propose(recs, faults), QOR_OK);
   constexpr uint64_t kMB = 1024 * 1024;
   const struct {
      const char* name;
      uint64_t onHost1MB, onHost2MB; // predicted overheads, 0: none
      int expected;
   } cases[] = {
      // 350 + (400 - 300) = 450.
      {"extra on the current host", 300, 350, 450},
      // 350 + 20 = 370, below the 400 reserved.
      {"growth only", 0, 350, 400},
      // 400 on either host: 400 + 20 = 420.
      {"no predictions", 0, 0, 420},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Brakvel::Ref<QorVm> vm = cluster.Vm(22); // on host 1
      vm->_ovhdRsvdMB = 400;
      vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.reset();
      vm->_predictedOverheadMap.Clear();
      if (c.onHost1MB != 0) {
         vm->_predictedOverheadMap.SetOverhead("host-1", c.onHost1MB * kMB);
      }
      if (c.onHost2MB != 0) {
         vm->_predictedOverheadMap.SetOverhead("host-2", c.onHost2MB * kMB);
      }
      module->_cachedVmFairness.at(22)._overheadLimit[QOR_RESOURCE_MEM] = 1000000;
      QorAlloc result;
      module->GetCachedEntitlements(vm.GetPtr(), cluster.Host(2).GetPtr(), false, result);
      EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, Brakvel::Optional<int32_t>(c.expected));
   }
}

// A pool with a CPU limit of 3000 MHz and a memory limit of 5000 MB holding a
// running VM (1000 custom CPU shares) and a VM being powered on (3000 custom
// CPU shares, 16 vCPUs).
QorTest::Cluster PoweringOnCluster()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, QorTest::Cpu().Reserve(20000), QorTest::Mem().Reserve(65536));
   b.Pool(11, 10, QorTest::Cpu().Limit(3000), QorTest::Mem().Limit(5000));
   b.Vm(20, 11, 1, QorTest::Cpu().Shares(1000), QorTest::Mem().Shares(1000));
   b.Vm(21, 11, 1, QorTest::Cpu().Shares(3000).Reserve(100), QorTest::Mem().Shares(1000).Reserve(200), 16, 8192);
   return b.Build();
}

class PoweringOn : public ResourceActions {
protected:
   PoweringOn() : ResourceActions(PoweringOnCluster())
   {
      vm = cluster.Vm(21);
      vm->SetVmState(QOR_VM_POWERING_ON);
      vm->_ovhdRsvdMB = 50;
   }
   Brakvel::Ref<QorVm> vm;
};

TEST_F(PoweringOn, LimitsAreSharedOutOfTheParentLimit)
{
   QorAlloc result;
   module->GetCachedEntitlements(vm.GetPtr(), cluster.Host(1).GetPtr(), true, result);
   const int ovh = vm->GetOverheadMBOnHost(cluster.Host(1).GetPtr());
   // Memory reservation carries the overhead.
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._reservation, Brakvel::Optional<int32_t>(200 + ovh));
   // CPU: 3000 / (1000 + 3000) * 3000 = 2250, below 16 vCPUs at full speed.
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(2250));
   // Memory: 5000 / 2000 * 1000 = 2500, below the 8192 MB the VM has.
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._limit, Brakvel::Optional<int32_t>(2500));

   // Without the fix the VM keeps its own settings.
   module->GetCachedEntitlements(vm.GetPtr(), cluster.Host(1).GetPtr(), false, result);
   EXPECT_EQ(result, vm->_qorAlloc);
}

// A VM the pool holds but the configuration leaves out (a server may keep its
// powered-off VMs out of it) takes no part of the pool's limit.
TEST_F(PoweringOn, PoolVmsLeftOutOfTheConfigurationDoNotShareTheLimit)
{
   auto leftOut = QorTest::MakeVm(22, "left out", cluster.Pool(11).GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
   leftOut->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
   leftOut->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = 4000;
   QorAlloc result;
   module->FixAllocForPoweringOnVm(vm.GetPtr(), cluster.Host(1).GetPtr(), result);
   // 3000 / (1000 + 3000) * 3000, as without it.
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(2250));
}

TEST_F(PoweringOn, LimitNeverBelowTheReservation)
{
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 2900;
   QorAlloc result;
   module->FixAllocForPoweringOnVm(vm.GetPtr(), cluster.Host(1).GetPtr(), result);
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(2900));
}

TEST_F(PoweringOn, UnlimitedParentLeavesTheVmsOwnBound)
{
   cluster.Pool(11)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = Brakvel::Optional<int32_t>();
   cluster.Pool(11)->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit = Brakvel::Optional<int32_t>();
   QorAlloc result;
   module->FixAllocForPoweringOnVm(vm.GetPtr(), cluster.Host(1).GetPtr(), result);
   const int ovh = vm->GetOverheadMBOnHost(cluster.Host(1).GetPtr());
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_CPU]._limit,
             Brakvel::Optional<int32_t>(16 * cluster.Host(1)->_cpuMhz));
   EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._limit, Brakvel::Optional<int32_t>(ovh + 8192));
}

// The limit of a VM being powered on where the parent's share gives out: a
// pool without a limit, a pool whose children hold no shares, a VM without
// shares (CPU; memory follows the same rule).
TEST(ResourceActionsPoweringOn, LimitWhereTheParentShareGivesOut)
{
   struct Case {
      const char* name;
      void (*change)(QorTest::Cluster&);
      bool withHost;
      int cpuLimit;
   };
   const Case cases[] = {
      // No host (no per-core bound) under a pool without limits: the VM's
      // own bound, unlimited (100000000); an unlimited pool shares nothing
      // out (3000 / 4000 of it would be 75000000).
      {"unlimited pool, no host",
       [](QorTest::Cluster& c) { c.Pool(11)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit.reset(); }, false,
       100000000},
      // No child of the pool holds CPU shares: nothing to divide, the pool's
      // 3000 MHz limit bounds the VM (16 vCPUs would allow far more).
      {"no shares in the pool",
       [](QorTest::Cluster& c) {
          for (QorId id : {20, 21}) {
             QorTest::Cpu().Shares(0).ApplyTo(*c.Vm(id), QOR_RESOURCE_CPU);
          }
       },
       true, 3000},
      // vm-20 holds the pool's only share: vm-21's part of the 3000 MHz is
      // 3000 / 1 * 0 = 0, and its limit falls to its 100 MHz reservation.
      {"a sibling holds the only share",
       [](QorTest::Cluster& c) {
          QorTest::Cpu().Shares(1).ApplyTo(*c.Vm(20), QOR_RESOURCE_CPU);
          QorTest::Cpu().Shares(0).Reserve(100).ApplyTo(*c.Vm(21), QOR_RESOURCE_CPU);
       },
       true, 100},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::Cluster cluster = PoweringOnCluster();
      c.change(cluster);
      const auto module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
      QorAlloc result;
      module->FixAllocForPoweringOnVm(cluster.Vm(21).GetPtr(), c.withHost ? cluster.Host(1).GetPtr() : nullptr,
                                      result);
      EXPECT_EQ(result._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(c.cpuLimit));
   }
}

// --- admission and the settings around a live migration

class LiveMigration : public ResourceActions {
protected:
   void SetUp() override
   {
      QorRecList recs;
      QorFaults faults;
      ASSERT_EQ(Propose(recs, faults), QOR_OK);
      // vm-26 in pool-13 (under pool-11) moves from host 1 to host 2.
      vm = cluster.Vm(26);
      vm->SetVmState(QOR_VM_HOT_MIGRATING);
      vm->_destHostId = 2;
   }
   QorHostMap& MapOf(QorId hostId) const { return *cluster.spi->_vmTracker->GetHostMap(hostId); }
   int Reservation(QorResource rsc) const { return module->_cachedVmFairness.at(26)._reservation[rsc]; }

   // After the migration: the VM runs on host 2 and is no longer migrating,
   // and host 1, its source, has released it bottom up (pool-13, then
   // pool-11) and no longer counts its reservation (`cpuBefore` the cpu it
   // held before).
   void ExpectReleasedByTheSource(const QorRecommendation& rec, int cpuBefore) const
   {
      EXPECT_EQ(PoolSteps(rec, 1), (std::vector<std::pair<QorId, QorChangeResType>>{
                                      {13, QOR_RESOURCE_CHANGE_SUBTRACT}, {11, QOR_RESOURCE_CHANGE_SUBTRACT}}));
      EXPECT_EQ(vm->_runningOn, 2);
      EXPECT_EQ(vm->_destHostId, QOR_INVALID_ID);
      EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_ON);
      QorHostMap::State state;
      EXPECT_FALSE(MapOf(1).IsVmOnHost(26, state));
      EXPECT_EQ(MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_CPU],
                std::max(cpuBefore - Reservation(QOR_RESOURCE_CPU), 0));
   }

   // The pools and change types of the recommendation's pool actions.
   static std::vector<std::pair<QorId, QorChangeResType>> PoolSteps(const QorRecommendation& rec, QorId host)
   {
      std::vector<std::pair<QorId, QorChangeResType>> steps;
      for (const auto& base : rec._action) {
         const auto& action = dynamic_cast<const QorActionChangeResourceSettings&>(*base);
         if (!action._isVm) {
            EXPECT_EQ(action._host, host);
            steps.emplace_back(action._target, action._resSettingsType);
         }
      }
      return steps;
   }

   Brakvel::Ref<QorVm> vm;
};

TEST_F(LiveMigration, InvalidCacheFails)
{
   module->_cacheValid = false;
   Brakvel::Ref<QorRecommendation> rec;
   EXPECT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), true, rec),
             QOR_FAILURE);
   EXPECT_FALSE(rec);
}

TEST_F(LiveMigration, BeforeTheMigrationTheDestinationAdmitsTheVmOnce)
{
   const int cpuBefore = MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_CPU];
   const int memBefore = MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_MEM];
   Brakvel::Ref<QorRecommendation> rec;
   ASSERT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), true, rec),
             QOR_OK);
   ASSERT_TRUE(rec);
   EXPECT_EQ(rec->_reason, shareSetup);
   EXPECT_EQ(rec->_rating, 5);
   // Top down on the destination: pool-11, then pool-13.
   EXPECT_EQ(PoolSteps(*rec, 2), (std::vector<std::pair<QorId, QorChangeResType>>{
                                    {11, QOR_RESOURCE_CHANGE_ADD}, {13, QOR_RESOURCE_CHANGE_ADD}}));
   QorHostMap::State state;
   ASSERT_TRUE(MapOf(2).IsVmOnHost(26, state));
   EXPECT_EQ(state, QorHostMap::migratingTo);
   EXPECT_EQ(MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_CPU], cpuBefore + Reservation(QOR_RESOURCE_CPU));
   EXPECT_EQ(MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_MEM], memBefore + Reservation(QOR_RESOURCE_MEM));

   // A retried admission does not count the reservation again.
   ASSERT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), true, rec),
             QOR_OK);
   EXPECT_EQ(MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_CPU], cpuBefore + Reservation(QOR_RESOURCE_CPU));
   EXPECT_TRUE(module->CanHostAdmitVmReserve(cluster.Host(2).GetPtr(), vm.GetPtr()));
   EXPECT_EQ(MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_MEM], memBefore + Reservation(QOR_RESOURCE_MEM));
}

TEST_F(LiveMigration, AdmissionRefusedWhenTheHostIsFull)
{
   MapOf(2)._hostCurrentAllocation[QOR_RESOURCE_CPU] =
      static_cast<int>(cluster.Host(2)->_capacity._total[QOR_RESOURCE_CPU]) - Reservation(QOR_RESOURCE_CPU) + 1;
   Brakvel::Ref<QorRecommendation> rec;
   EXPECT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), true, rec),
             QOR_FAILURE);
   EXPECT_FALSE(rec);
   QorHostMap::State state;
   EXPECT_FALSE(MapOf(2).IsVmOnHost(26, state));
}

TEST_F(LiveMigration, AfterTheMigrationTheVmMovesAndTheSourceReleasesIt)
{
   const int cpuBefore = MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_CPU];
   Brakvel::Ref<QorRecommendation> rec;
   ASSERT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), false, rec),
             QOR_OK);
   ASSERT_TRUE(rec);
   // First the VM's overhead limit on the destination, then bottom up on the
   // source.
   const auto& first = dynamic_cast<const QorActionChangeResourceSettings&>(*rec->_action.front());
   EXPECT_TRUE(first._isVm);
   EXPECT_EQ(first._target, 26);
   EXPECT_EQ(first._host, 2);
   EXPECT_EQ(first._resSettingsType, QOR_RESOURCE_CHANGE_ABSOLUTE);
   ExpectReleasedByTheSource(*rec, cpuBefore);
   QorHostMap::State state;
   ASSERT_TRUE(MapOf(2).IsVmOnHost(26, state));
   EXPECT_EQ(state, QorHostMap::runningOn);
}

TEST_F(LiveMigration, InsufficientCachedOverheadLimitFailsWithoutChanges)
{
   vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 500;
   module->_cachedVmFairness.at(26)._overheadLimit[QOR_RESOURCE_MEM] = 100;
   const int cpuBefore = MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_CPU];
   Brakvel::Ref<QorRecommendation> rec;
   EXPECT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), false, rec),
             QOR_FAILURE);
   EXPECT_FALSE(rec);
   EXPECT_EQ(vm->_runningOn, 1);
   EXPECT_EQ(vm->_destHostId, 2);
   QorHostMap::State state;
   EXPECT_TRUE(MapOf(1).IsVmOnHost(26, state));
   EXPECT_EQ(MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_CPU], cpuBefore);
   EXPECT_FALSE(MapOf(2).IsVmOnHost(26, state));
}

// After the migration the source's admitted total drops by the VM's
// reservation: reaching exactly 0 is quiet, going below 0 (the parameter:
// by how much) is warned about once per resource and held at 0.
class LiveMigrationRelease : public LiveMigration, public ::testing::WithParamInterface<int> {};

TEST_P(LiveMigrationRelease, SourceReleaseWarnsOnlyBelowZero)
{
   const int below = GetParam();
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      MapOf(1)._hostCurrentAllocation[rsc] = Reservation(rsc) - below;
   }
   QorTest::LogCapture log;
   Brakvel::Ref<QorRecommendation> rec;
   ASSERT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), cluster.Host(2).GetPtr(), cluster.Host(1).GetPtr(), false, rec),
             QOR_OK);
   EXPECT_EQ(log.Count("ProposeDeltaAlloc Admission control: vm "), below == 0 ? 0u : 2u);
   EXPECT_EQ(MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_CPU], 0);
   EXPECT_EQ(MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_MEM], 0);
}

INSTANTIATE_TEST_SUITE_P(ExactlyAndBelowZero, LiveMigrationRelease, ::testing::Values(0, 1));

TEST_F(LiveMigration, HostWithoutCacheEntryIsTakenAsUnscaled)
{
   module->_cachedHostFairness.clear();
   QorActionList actions;
   module->GetGroupPathAllocs(vm.GetPtr(), cluster.Host(2).GetPtr(), true, actions);
   ASSERT_EQ(actions.size(), 2u);
   // pool-11 is expandable for CPU, pool-13 is not: each keeps its own flag.
   const auto& top = dynamic_cast<const QorActionChangeResourceSettings&>(*actions.front());
   const auto& bottom = dynamic_cast<const QorActionChangeResourceSettings&>(*actions.back());
   EXPECT_EQ(top._target, 11);
   EXPECT_EQ(bottom._target, 13);
   EXPECT_FALSE(AllocOf(bottom)._resAlloc[QOR_RESOURCE_CPU].IsExpandable());
   EXPECT_TRUE(AllocOf(top)._resAlloc[QOR_RESOURCE_CPU].IsExpandable());
}

// The pools on the migration's path divide their shares over the VMs of the
// configuration only: one they hold outside it changes nothing.
TEST_F(LiveMigration, PoolVmsLeftOutOfTheConfigurationDoNotDivideThePathShares)
{
   const auto pathShares = [this]() {
      QorActionList actions;
      module->GetGroupPathAllocs(vm.GetPtr(), cluster.Host(2).GetPtr(), true, actions);
      std::vector<std::pair<int32_t, int32_t>> shares;
      for (const auto& base : actions) {
         const QorAlloc alloc = AllocOf(dynamic_cast<const QorActionChangeResourceSettings&>(*base));
         shares.emplace_back(alloc._resAlloc[QOR_RESOURCE_CPU]._shares, alloc._resAlloc[QOR_RESOURCE_MEM]._shares);
      }
      return shares;
   };
   const auto before = pathShares();
   ASSERT_EQ(before.size(), 2u);
   for (const QorId poolId : {11, 13}) {
      QorTest::MakeVm(90 + poolId, "left out", cluster.Pool(poolId).GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
   }
   EXPECT_EQ(pathShares(), before);
}

TEST_F(LiveMigration, CanHostAdmitVmCountsTheVmOnce)
{
   // vm-26 already runs on host 1: admitting it there counts it once.
   EXPECT_TRUE(module->CanHostAdmitVm(cluster.Host(1).GetPtr(), vm.GetPtr()));
   module->_cachedVmFairness.at(26)._reservation[QOR_RESOURCE_CPU] =
      static_cast<int>(cluster.Host(2)->_capacity._total[QOR_RESOURCE_CPU]) + 1;
   EXPECT_FALSE(module->CanHostAdmitVm(cluster.Host(2).GetPtr(), vm.GetPtr()));
}

// The same migration at the edges: admission at full capacity, overhead
// limits, a scaled host, no named destination.
class ResourceActionsLiveMigration : public LiveMigration {};

// A host admits a VM whose reservation fills it to the last MHz or MB, and
// refuses one more, by the cached reservations (CanHostAdmitVm: of every VM
// on the host; CanHostAdmitVmReserve: as the host map counts them).
TEST_F(ResourceActionsLiveMigration, AdmissionUpToTheLastUnitOfCapacity)
{
   const QorHost& host = *cluster.Host(2);
   const struct {
      QorResource rsc;
      int over;
   } cases[] = {{QOR_RESOURCE_CPU, 0}, {QOR_RESOURCE_CPU, 1}, {QOR_RESOURCE_MEM, 0}, {QOR_RESOURCE_MEM, 1}};
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "resource " << c.rsc << ", over by " << c.over);
      const int capacity = static_cast<int>(host._capacity._total[c.rsc]);
      QorVmFairness& own = module->_cachedVmFairness.at(26);
      const QorVmFairness saved = own;

      // vm-23 and vm-24 run on host 2; vm-26 takes the rest and c.over more.
      const int others =
         module->_cachedVmFairness.at(23)._reservation[c.rsc] + module->_cachedVmFairness.at(24)._reservation[c.rsc];
      own._reservation[c.rsc] = capacity - others + c.over;
      EXPECT_EQ(module->CanHostAdmitVm(cluster.Host(2).GetPtr(), vm.GetPtr()), c.over == 0);
      own = saved;

      // The map holds all but vm-26's reservation, and c.over more.
      QorHostMap& map = MapOf(2);
      map._hostVmMap.erase(26);
      map._hostCurrentAllocation[QOR_RESOURCE_CPU] = 0;
      map._hostCurrentAllocation[QOR_RESOURCE_MEM] = 0;
      map._hostCurrentAllocation[c.rsc] = capacity - Reservation(c.rsc) + c.over;
      EXPECT_EQ(module->CanHostAdmitVmReserve(cluster.Host(2).GetPtr(), vm.GetPtr()), c.over == 0);
      EXPECT_EQ(map._hostCurrentAllocation[c.rsc], c.over == 0 ? capacity : capacity - Reservation(c.rsc) + 1);
      // An admitted VM is recorded as migrating to the host.
      QorHostMap::State state;
      EXPECT_EQ(map.IsVmOnHost(26, state), c.over == 0);
      if (c.over == 0) {
         EXPECT_EQ(state, QorHostMap::migratingTo);
      }
   }
}

// The overhead limit set on the destination after a migration: the cached
// one for that host, which must not fall below the limit applied on the VM
// now (its reserved overhead when that is unset, -1 or 100000000).
TEST_F(ResourceActionsLiveMigration, OverheadLimitActionNeverBelowTheAppliedLimit)
{
   // vm-26 reserves 400 MB of overhead, on either host (no predictions).
   // What the destination needs: 400 + the growth of a poll (4 MB a minute
   // over 300 s: 20) = 420, or the applied limit when that is more; the
   // cached limit for host 2 is the smaller of the cache and that need.
   constexpr int kNone = -2; // no overhead limit applied
   constexpr int kFails = -3;
   const struct {
      int applied;
      int cached;
      int expected; // the limit the action sets, or kFails
   } cases[] = {
      {kNone, 400, 400},  // exactly the reserved overhead
      {kNone, 399, kFails},
      {500, 500, 500},    // exactly the applied limit
      {500, 450, kFails}, // above the reserved overhead but below the applied limit
      {-1, 399, kFails},  // -1 stands for the reserved overhead
      {QOR_UNLIMITED, 450, 420}, // so does 100000000; the need, 420, is less than the cache
      {QOR_UNLIMITED, -1, QOR_UNLIMITED}, // a cached -1 is no limit (the action sets none)
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "applied " << c.applied << ", cached " << c.cached);
      vm->_ovhdRsvdMB = 400;
      Brakvel::Optional<int32_t>& applied = vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit;
      if (c.applied == kNone) {
         applied.reset();
      } else {
         applied = c.applied;
      }
      module->_cachedVmFairness.at(26)._overheadLimit[QOR_RESOURCE_MEM] = c.cached;

      const Brakvel::Ref<QorActionBase> base = module->GetDstOverheadLimitAction(vm.GetPtr(), cluster.Host(2).GetPtr());
      if (c.expected == kFails) {
         EXPECT_FALSE(base);
         continue;
      }
      ASSERT_TRUE(base);
      const auto& action = dynamic_cast<const QorActionChangeResourceSettings&>(*base);
      EXPECT_EQ(action._target, 26);
      EXPECT_EQ(action._host, 2);
      EXPECT_EQ(action._resSettingsType, QOR_RESOURCE_CHANGE_ABSOLUTE);
      EXPECT_EQ(AllocOf(action)._resAlloc[QOR_RESOURCE_MEM]._overheadLimit,
                c.expected == QOR_UNLIMITED ? Brakvel::Optional<int32_t>() : Brakvel::Optional<int32_t>(c.expected));
   }
}

// A host whose reservations the last call scaled down makes the reservation
// of that resource expandable in every pool step of the path; the other
// resource keeps each pool's own flag (pool-11: CPU expandable, pool-13:
// neither; memory expandable in neither).
TEST_F(ResourceActionsLiveMigration, ScaledHostMakesThePathReservationsExpandable)
{
   const struct {
      bool scaledCpu, scaledMem;
      bool topCpu, bottomCpu, mem; // expandable: pool-11 CPU, pool-13 CPU, memory of both
   } cases[] = {
      {true, false, true, true, false},
      {false, true, true, false, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "scaled cpu " << c.scaledCpu << ", memory " << c.scaledMem);
      QorHostFairness& entry = module->_cachedHostFairness.at(2);
      entry._scaled[QOR_RESOURCE_CPU] = c.scaledCpu;
      entry._scaled[QOR_RESOURCE_MEM] = c.scaledMem;
      QorActionList actions;
      module->GetGroupPathAllocs(vm.GetPtr(), cluster.Host(2).GetPtr(), true, actions);
      ASSERT_EQ(actions.size(), 2u);
      const QorAlloc top = AllocOf(dynamic_cast<const QorActionChangeResourceSettings&>(*actions.front()));
      const QorAlloc bottom = AllocOf(dynamic_cast<const QorActionChangeResourceSettings&>(*actions.back()));
      EXPECT_EQ(top._resAlloc[QOR_RESOURCE_CPU].IsExpandable(), c.topCpu);
      EXPECT_EQ(bottom._resAlloc[QOR_RESOURCE_CPU].IsExpandable(), c.bottomCpu);
      EXPECT_EQ(top._resAlloc[QOR_RESOURCE_MEM].IsExpandable(), c.mem);
      EXPECT_EQ(bottom._resAlloc[QOR_RESOURCE_MEM].IsExpandable(), c.mem);
   }
}

// After a migration whose destination the caller does not name: no overhead
// limit action, the VM still follows its recorded destination, and the path
// on the source gives way bottom up.
TEST_F(ResourceActionsLiveMigration, AfterTheMigrationWithoutADestinationHost)
{
   const int cpuBefore = MapOf(1)._hostCurrentAllocation[QOR_RESOURCE_CPU];
   Brakvel::Ref<QorRecommendation> rec;
   ASSERT_EQ(module->ProposeDeltaAlloc(vm.GetPtr(), nullptr, cluster.Host(1).GetPtr(), false, rec), QOR_OK);
   ASSERT_TRUE(rec);
   EXPECT_EQ(rec->_rating, 5);
   EXPECT_EQ(rec->_action.size(), 2u);
   ExpectReleasedByTheSource(*rec, cpuBefore);
   QorHostMap::State state;
   EXPECT_FALSE(MapOf(2).IsVmOnHost(26, state));
}

} // namespace

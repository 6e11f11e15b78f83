// Synthetic clusters for the benchmarks.

#include "syntheticCluster.h"

#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorVm.h"

#include <cstdint>

namespace QorBench {

namespace {

constexpr QorId kFirstHostId = 1;
constexpr QorId kRootPoolId = 1000;
constexpr QorId kFirstVmId = 100000;
constexpr int kPoolsPerLevel = 4; // children of the root, and of each of them

// A value in [0, range) that depends only on `id` and `salt`: a
// multiplicative hash, so that neighbouring VMs get unrelated demands.
uint32_t Spread(QorId id, uint32_t salt, uint32_t range)
{
   uint64_t x = (id + 1) * 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(salt) << 32);
   x ^= x >> 29;
   return static_cast<uint32_t>(x % range);
}

} // namespace

QorTest::Cluster MakeSyntheticCluster(const SyntheticClusterSize& size, double imbalance)
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder builder;

   // Hosts of 32 cores at 2000 MHz and 512 GB.
   for (int h = 0; h < size.hosts; ++h) {
      builder.Host(kFirstHostId + h, 64000, 524288);
   }

   // Root, four pools under it, four under each of those: sixteen leaves.
   builder.Pool(kRootPoolId, QOR_INVALID_ID, Cpu(), Mem());
   std::vector<QorId> leaves;
   for (int i = 0; i < kPoolsPerLevel; ++i) {
      const QorId mid = kRootPoolId + 1 + i;
      builder.Pool(mid, kRootPoolId, Cpu().Reserve(1000 * i).Expandable().Level(Kox::SharesInfo::high),
                   Mem().Reserve(2048 * i).Expandable());
      for (int j = 0; j < kPoolsPerLevel; ++j) {
         const QorId leaf = kRootPoolId + 100 + i * kPoolsPerLevel + j;
         QorTest::ResourceSettings cpu = Cpu().Shares(1000 + 500 * j);
         QorTest::ResourceSettings mem = Mem();
         if (j == 1) {
            cpu = cpu.Reserve(500).Expandable();
            mem = mem.Reserve(1024).Expandable();
         } else if (j == 2) {
            cpu = cpu.Limit(40000 * size.hosts / 16 + 4000);
            mem = mem.Limit(262144 * size.hosts / 16 + 8192);
         }
         builder.Pool(leaf, mid, cpu, mem);
         leaves.push_back(leaf);
      }
   }

   // VMs round-robin over the leaves; the imbalanced share goes to the first
   // quarter of the hosts, the rest round-robin over all.
   const int crowdedHosts = size.hosts / 4 > 0 ? size.hosts / 4 : 1;
   const int crowdedVms = static_cast<int>(imbalance * size.vms);
   for (int v = 0; v < size.vms; ++v) {
      const QorId id = kFirstVmId + v;
      const QorId host = kFirstHostId + (v < crowdedVms ? v % crowdedHosts : v % size.hosts);
      const QorId pool = leaves[v % leaves.size()];
      const int vcpus = 1 << Spread(id, 1, 3);             // 1, 2 or 4
      const int memMB = 2048 << Spread(id, 2, 3);          // 2, 4 or 8 GB
      QorTest::ResourceSettings cpu = Cpu();
      QorTest::ResourceSettings mem = Mem();
      if (v % 10 == 0) {
         cpu = cpu.Reserve(250 * vcpus);
         mem = mem.Reserve(memMB / 4);
      }
      if (v % 17 == 0) {
         cpu = cpu.Limit(1000 * vcpus);
      }
      builder.Vm(id, pool, host, cpu, mem, vcpus, memMB);
      const float cpuMhz = static_cast<float>(Spread(id, 3, 2000 * vcpus));
      const float activeMB = static_cast<float>(Spread(id, 4, static_cast<uint32_t>(memMB)));
      builder.Demand(id, cpuMhz, activeMB);
   }

   QorTest::Cluster cluster = builder.Build();
   // Every host reports its raw capacity and is measured at it.
   for (auto& entry : cluster.hosts) {
      QorHost& host = *entry.second;
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; ++r) {
         host._rawCap[r] = static_cast<int>(host._capacity._total[r]);
         host._uncapRawCap[r] = static_cast<int>(host._capacity._total[r]);
      }
      QorHostStats& stats = *cluster.stats->_hostStats.at(entry.first);
      stats.UpdateLatestStat(QOR_HOST_CPU_RESV, static_cast<float>(host._capacity._total[QOR_RESOURCE_CPU]), false);
      stats.UpdateLatestStat(QOR_HOST_MEM_RESV, static_cast<float>(host._capacity._total[QOR_RESOURCE_MEM]), false);
   }
   return cluster;
}

void AddPlacementRules(QorTest::Cluster& cluster)
{
   QorHostSet all;
   QorHostSet firstHalf;
   QorHostSet secondHalf;
   const size_t half = cluster.hosts.size() / 2;
   size_t index = 0;
   for (const auto& entry : cluster.hosts) {
      all.AddHostId(entry.first);
      (index++ < half ? firstHalf : secondHalf).AddHostId(entry.first);
   }
   for (const auto& entry : cluster.vms) {
      QorVm& vm = *entry.second;
      vm.SetAllCompatibilitySets(all);
      const QorId v = entry.first - kFirstVmId;
      if (v % 1000 == 3) {
         vm._compatSet = firstHalf;
      }
      if (v % 250 == 0) {
         vm._preferredSet = secondHalf;
      }
      if (v % 500 == 1 && cluster.vms.count(entry.first + 1) != 0) {
         vm.AddIncompatibleVm(entry.first + 1);
         cluster.vms.at(entry.first + 1)->AddIncompatibleVm(entry.first);
      }
   }
}

} // namespace QorBench

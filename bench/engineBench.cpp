// Benchmarks of the balancing engine on synthetic clusters of 16 hosts with
// 500 VMs, 64 hosts with 4000 VMs and 64 hosts with 8000 VMs, each with a
// three-level pool tree. The cluster is built once per size, outside the
// timed loop.

#include "syntheticCluster.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"

#include <benchmark/benchmark.h>

#include <list>
#include <map>
#include <utility>

namespace {

// One cluster per size, kept for the whole run: building 8000 VMs takes
// longer than what is measured on them.
const QorTest::Cluster& ClusterOfSize(int hosts, int vms)
{
   static std::map<std::pair<int, int>, QorTest::Cluster> clusters;
   auto it = clusters.find({hosts, vms});
   if (it == clusters.end()) {
      it = clusters.emplace(std::make_pair(hosts, vms), QorBench::MakeSyntheticCluster({hosts, vms}, 0.3)).first;
   }
   return it->second;
}

// The snapshot of the configuration plus the computation of every
// entitlement kind down the pool tree: what every engine entry pays first.
void BM_SnapshotAndEntitlements(benchmark::State& state)
{
   const QorTest::Cluster& cluster = ClusterOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   for (auto _ : state) {
      Brakvel::Ref<QorRebalanceAlgorithm> algo =
         module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), true, false);
      benchmark::DoNotOptimize(algo.GetPtr());
   }
   state.counters["vms"] = static_cast<double>(state.range(1));
}

// The snapshot alone, without entitlements, to see how the two share the
// time.
void BM_SnapshotOnly(benchmark::State& state)
{
   const QorTest::Cluster& cluster = ClusterOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   for (auto _ : state) {
      Brakvel::Ref<QorRebalanceAlgorithm> algo =
         module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), false, false);
      benchmark::DoNotOptimize(algo.GetPtr());
   }
}

// One resource-actions call: the configuration check, the server's
// allocation tree rebuilt, entitlements computed and cached, and the
// resource-setting recommendation of every host's allocation tree. The
// module is registered with the cluster's server so that the trees read its
// caches; the check may repair the configuration, so each size uses a
// cluster of its own.
void BM_ProposeResActions(benchmark::State& state)
{
   QorTest::Cluster cluster =
      QorBench::MakeSyntheticCluster({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}, 0.3);
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   cluster.spi->_qorModule = module;
   cluster.spi->_domainConfig = cluster.config;
   cluster.spi->_domainStats = cluster.stats;
   size_t actions = 0;
   for (auto _ : state) {
      std::list<Brakvel::Ref<QorRecommendation>> recs;
      QorFaults faults;
      const QorStatus status =
         module->ProposeResActions(false, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults);
      if (status != QOR_OK) {
         state.SkipWithError("ProposeResActions failed");
         break;
      }
      actions = recs.empty() ? 0 : recs.front()->_action.size();
      benchmark::DoNotOptimize(recs);
   }
   state.counters["actions"] = static_cast<double>(actions);
   cluster.spi->_qorModule = Brakvel::Ref<QorModule>();
}

void ClusterSizes(benchmark::internal::Benchmark* b)
{
   b->Args({16, 500})->Args({64, 4000})->Args({64, 8000})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SnapshotAndEntitlements)->Apply(ClusterSizes);
BENCHMARK(BM_SnapshotOnly)->Apply(ClusterSizes);
BENCHMARK(BM_ProposeResActions)->Apply(ClusterSizes);

} // namespace

BENCHMARK_MAIN();

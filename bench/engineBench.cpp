// Benchmarks of the balancing engine on synthetic clusters of 16 hosts with
// 500 VMs, 64 hosts with 4000 VMs and 64 hosts with 8000 VMs, each with a
// three-level pool tree. The cluster is built once per size (per benchmark
// for the entries), outside the timed loop.

#include "benchFingerprint.h"
#include "syntheticCluster.h"

#include "nurvo/staticTypes.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/base/qorLog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <map>
#include <sstream>
#include <string>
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
   QorBench::FirstIterationCheck check(
      state, QorBench::BenchKey("SnapshotAndEntitlements", {state.range(0), state.range(1)}));
   for (auto _ : state) {
      Brakvel::Ref<QorRebalanceAlgorithm> algo =
         module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), true, false);
      benchmark::DoNotOptimize(algo.GetPtr());
      if (!check([&algo] { return QorBench::SnapshotText(*algo); })) {
         break;
      }
   }
   state.counters["vms"] = static_cast<double>(state.range(1));
}

// The snapshot alone, without entitlements, to see how the two share the
// time.
void BM_SnapshotOnly(benchmark::State& state)
{
   const QorTest::Cluster& cluster = ClusterOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   QorBench::FirstIterationCheck check(state, QorBench::BenchKey("SnapshotOnly", {state.range(0), state.range(1)}));
   for (auto _ : state) {
      Brakvel::Ref<QorRebalanceAlgorithm> algo =
         module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), false, false);
      benchmark::DoNotOptimize(algo.GetPtr());
      if (!check([&algo] { return QorBench::SnapshotText(*algo); })) {
         break;
      }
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
   QorBench::FirstIterationCheck check(state,
                                       QorBench::BenchKey("ProposeResActions", {state.range(0), state.range(1)}));
   for (auto _ : state) {
      std::list<Brakvel::Ref<QorRecommendation>> recs;
      QorFaults faults;
      const QorStatus status =
         module->ProposeResActions(false, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults);
      if (status != QOR_OK) {
         state.SkipWithError("ProposeResActions failed");
         break;
      }
      if (!check([&] { return QorBench::AnswerText(status, recs, faults); })) {
         break;
      }
      actions = recs.empty() ? 0 : recs.front()->_action.size();
      benchmark::DoNotOptimize(recs);
   }
   state.counters["actions"] = static_cast<double>(actions);
   cluster.spi->_qorModule = Brakvel::Ref<QorModule>();
}

// The migrations, power and other actions of a recommendation list, as
// text: what must not change with the number of work items.
std::string Signature(const std::list<Brakvel::Ref<QorRecommendation>>& recs)
{
   std::ostringstream out;
   for (const auto& rec : recs) {
      out << rec->_reason << ':' << rec->_rating;
      for (const auto& action : rec->_action) {
         out << ' ' << action->_type;
         if (action->_type == ZABRIX_ACTION) {
            const auto& zabrix = static_cast<const QorActionZabrix&>(*action);
            out << '/' << zabrix.GetVmId() << '/' << zabrix.GetSrcId() << '/' << zabrix.GetDstId();
         }
      }
      out << '\n';
   }
   return out.str();
}

// One non-resource-actions call (the rule steps, mandatory moves, load
// balancing with its parallel best-move search) on a cluster with 30 % of
// its VMs crowded onto a quarter of the hosts and a few placement rules.
// The third argument is the number of best-move work items
// (MaxWyxCalcThreads); 0 keeps the option's default. Every run must answer
// what the one-work-item run of the same size answers.
void BM_ProposeNonResActions(benchmark::State& state)
{
   const int hosts = static_cast<int>(state.range(0));
   const int vms = static_cast<int>(state.range(1));
   const int threads = static_cast<int>(state.range(2));
   QorTest::Cluster cluster = QorBench::MakeSyntheticCluster({hosts, vms}, 0.3);
   QorBench::AddPlacementRules(cluster);
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   cluster.spi->_qorModule = module;
   QorOptions& options = *module->GetOptions();
   options.SetOption("DumpSpace", "0");
   if (threads > 0) {
      options.SetOption("MaxWyxCalcThreads", std::to_string(threads));
   }
   static std::map<std::pair<int, int>, std::string> serialAnswers;
   std::string answer;
   size_t migrations = 0;
   QorBench::FirstIterationCheck check(state, QorBench::BenchKey("ProposeNonResActions", {hosts, vms, threads}));
   for (auto _ : state) {
      std::list<Brakvel::Ref<QorRecommendation>> recs;
      QorFaults faults;
      const QorStatus status =
         module->ProposeNonResActions(false, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults);
      if (status != QOR_OK) {
         state.SkipWithError("ProposeNonResActions failed");
         break;
      }
      if (!check([&] { return QorBench::AnswerText(status, recs, faults); })) {
         break;
      }
      answer = Signature(recs);
      migrations = 0;
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            migrations += action->_type == ZABRIX_ACTION ? 1 : 0;
         }
      }
   }
   const auto serial = serialAnswers.find({hosts, vms});
   if (threads == 1) {
      serialAnswers[{hosts, vms}] = answer;
   } else if (serial != serialAnswers.end() && serial->second != answer) {
      state.SkipWithError("answer differs from the one-work-item run");
   }
   state.counters["recs"] = static_cast<double>(std::count(answer.begin(), answer.end(), '\n'));
   state.counters["migrations"] = static_cast<double>(migrations);
   state.counters["workItems"] = options.GetIntOption(QOR_OPT_MAX_WYX_ALGO_THREADS);
   cluster.spi->_qorModule = Brakvel::Ref<QorModule>();
}

// The same call with the engine's verbose trace on, as qorlab and qorrerun
// log: run with standard output sent to /dev/null (and the results written
// with --benchmark_out) to see what the trace adds to the quiet call.
void BM_ProposeNonResActionsTraced(benchmark::State& state)
{
   Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
   const int level = logger->GetLevel();
   logger->SetLevel(QorLevel::verbose);
   BM_ProposeNonResActions(state);
   logger->SetLevel(level);
   Brakvel::Service::FlushLogs();
}

// One pass of the best-move search alone (every candidate move of the
// cluster evaluated once), with the given number of work items.
void BM_BestMoveSearch(benchmark::State& state)
{
   const int hosts = static_cast<int>(state.range(0));
   const int vms = static_cast<int>(state.range(1));
   QorTest::Cluster cluster = QorBench::MakeSyntheticCluster({hosts, vms}, 0.3);
   QorBench::AddPlacementRules(cluster);
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   module->GetOptions()->SetOption("MaxWyxCalcThreads", std::to_string(state.range(2)));
   Brakvel::Ref<QorRebalanceAlgorithm> algo =
      module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), true, false);
   QorId picked = QOR_INVALID_ID;
   QorBench::FirstIterationCheck check(state, QorBench::BenchKey("BestMoveSearch", {hosts, vms, state.range(2)}));
   for (auto _ : state) {
      QorMoveProp best;
      algo->GetBestMove(true, best);
      picked = best.IsValid() ? best._target->GetId() : QOR_INVALID_ID;
      if (!check([&best] { return QorBench::MoveText(best); })) {
         break;
      }
   }
   state.counters["pickedVm"] = static_cast<double>(picked);
}

void ClusterSizes(benchmark::internal::Benchmark* b)
{
   b->Args({16, 500})->Args({64, 4000})->Args({64, 8000})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SnapshotAndEntitlements)->Apply(ClusterSizes);
BENCHMARK(BM_SnapshotOnly)->Apply(ClusterSizes);
BENCHMARK(BM_ProposeResActions)->Apply(ClusterSizes);
BENCHMARK(BM_ProposeNonResActionsTraced)
   ->ArgsProduct({{64}, {8000}, {1, 0}})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();
BENCHMARK(BM_BestMoveSearch)
   ->ArgsProduct({{64}, {8000}, {1, 2, 4, 8}})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();
BENCHMARK(BM_ProposeNonResActions)
   ->ArgsProduct({{16}, {500}, {1, 0}})
   ->ArgsProduct({{64}, {4000, 8000}, {1, 2, 0, 8}})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

} // namespace

// The management API's types are registered before any cluster is built.
int main(int argc, char** argv)
{
   Nurvo::InitializeStaticTypes();
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}

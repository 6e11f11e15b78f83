// Benchmarks of reading a resource-actions dump back into a model, as
// qorrerun and qordumpview do, next to a getc loop over the same file; and
// the heap the model read from a dump takes. The dumps are written once per
// size by the engine's resource-actions entry over a synthetic cluster with
// placement rules, whose VMs each hold a predicted overhead for every host
// (as the simulator records them).

#include "syntheticCluster.h"

#include "dumpTestSupport.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include "nurvo/moRef.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <list>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <utility>

namespace {

// A predicted overhead as the simulator records it for every host: 75 MB.
constexpr uint64_t kBenchOverheadBytes = 78643200;

struct BenchDump {
   std::unique_ptr<QorTest::TempDir> dir;
   std::string path;
   int64_t bytes = 0;
};

// The one file in `dir`, or "".
std::string OnlyFileIn(const std::string& dir)
{
   std::string found;
   if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(d)) {
         const std::string name = entry->d_name;
         if (name != "." && name != "..") {
            found = dir + "/" + name;
         }
      }
      closedir(d);
   }
   return found;
}

// The resource-actions dump of a synthetic cluster of the size, written once
// per run; an empty path when the entry failed.
const BenchDump& ResActionsDumpOfSize(int hosts, int vms)
{
   static std::map<std::pair<int, int>, BenchDump> dumps;
   const auto it = dumps.find({hosts, vms});
   if (it != dumps.end()) {
      return it->second;
   }
   BenchDump& dump = dumps[{hosts, vms}];
   dump.dir = std::make_unique<QorTest::TempDir>();

   QorTest::Cluster cluster = QorBench::MakeSyntheticCluster({hosts, vms}, 0.3);
   QorBench::AddPlacementRules(cluster);
   for (const auto& vm : cluster.vms) {
      for (const auto& host : cluster.hosts) {
         vm.second->_predictedOverheadMap.SetOverhead(host.second->_moRef->GetId(), kBenchOverheadBytes);
      }
   }
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   cluster.spi->_qorModule = module;
   cluster.spi->_domainConfig = cluster.config;
   cluster.spi->_domainStats = cluster.stats;
   cluster.spi->_pollIntervalSec = 300;
   module->GetOptions()->SetQorDumpDir(dump.dir->Path());
   module->GetOptions()->SetOption("DumpSpace", "-1");
   module->GetOptions()->SetOption("QordumpResActions", "1");
   std::list<Brakvel::Ref<QorRecommendation>> recs;
   QorFaults faults;
   if (module->ProposeResActions(true, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults) == QOR_OK) {
      dump.path = OnlyFileIn(dump.dir->Path());
   }
   cluster.spi->_qorModule = Brakvel::Ref<QorModule>();
   if (FILE* file = dump.path.empty() ? nullptr : fopen(dump.path.c_str(), "r")) {
      fseek(file, 0, SEEK_END);
      dump.bytes = ftell(file);
      fclose(file);
   }
   return dump;
}

// The model of one dump, as the dump tools rebuild it.
struct BenchModel {
   Brakvel::Ref<QorModule> module;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
   int64_t pos = -1;
};

BenchModel ReadModel(const std::string& path)
{
   BenchModel model;
   QorModule::ReconstructDomain(path, model.pos, model.module, model.config, model.stats, model.spi);
   return model;
}

// Reading the whole model part of the dump (version, module and options,
// server, configuration, statistics); the model is released outside the
// timing.
void BM_ReadResActionsDump(benchmark::State& state)
{
   const BenchDump& dump = ResActionsDumpOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   if (dump.path.empty()) {
      state.SkipWithError("the resource-actions entry wrote no dump");
      return;
   }
   for (auto _ : state) {
      BenchModel model = ReadModel(dump.path);
      if (model.pos < 0) {
         state.SkipWithError("the dump did not read");
         break;
      }
      state.PauseTiming();
      model = BenchModel();
      state.ResumeTiming();
   }
   state.SetBytesProcessed(state.iterations() * dump.bytes);
   state.counters["dumpBytes"] = static_cast<double>(dump.bytes);
}

// A getc loop over the same file: how fast the stream itself reads.
void BM_GetcLoopOverDump(benchmark::State& state)
{
   const BenchDump& dump = ResActionsDumpOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   if (dump.path.empty()) {
      state.SkipWithError("the resource-actions entry wrote no dump");
      return;
   }
   for (auto _ : state) {
      FILE* file = fopen(dump.path.c_str(), "r");
      uint64_t sum = 0;
      int c;
      while ((c = getc(file)) != EOF) {
         sum += static_cast<unsigned>(c);
      }
      fclose(file);
      benchmark::DoNotOptimize(sum);
   }
   state.SetBytesProcessed(state.iterations() * dump.bytes);
}

// The heap the model read from the dump holds (allocator's bytes in use
// while the model lives, less those before), in all and per VM; and the
// process's peak resident size so far.
void BM_ModelHeapFromDump(benchmark::State& state)
{
   const int vms = static_cast<int>(state.range(1));
   const BenchDump& dump = ResActionsDumpOfSize(static_cast<int>(state.range(0)), vms);
   if (dump.path.empty()) {
      state.SkipWithError("the resource-actions entry wrote no dump");
      return;
   }
   double heap = 0;
   for (auto _ : state) {
      const size_t before = mallinfo2().uordblks;
      BenchModel model = ReadModel(dump.path);
      const size_t after = mallinfo2().uordblks;
      if (model.pos < 0) {
         state.SkipWithError("the dump did not read");
         break;
      }
      heap = static_cast<double>(after) - static_cast<double>(before);
      state.PauseTiming();
      model = BenchModel();
      state.ResumeTiming();
   }
   rusage usage{};
   getrusage(RUSAGE_SELF, &usage);
   state.counters["heapMB"] = heap / 1048576.0;
   state.counters["heapPerVmKB"] = heap / vms / 1024.0;
   state.counters["peakRssMB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

BENCHMARK(BM_ReadResActionsDump)->Args({64, 4000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetcLoopOverDump)->Args({64, 4000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelHeapFromDump)->Args({64, 8000})->Unit(benchmark::kMillisecond)->Iterations(2);

// Benchmarks of the statistics that every refresh and every engine call
// touch: pushing a refresh's samples into the VMs' series, and writing the
// statistics section of a dump, over a cluster's worth of VMs whose series
// hold a full hour of samples.

#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStats.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int kStatsBenchTimeoutSec = 3600;
constexpr int kStatsBenchHistSize = 60;

// A sample value that varies by VM, series and minute, with fractions.
float StatsBenchValue(int vm, int series, int minute)
{
   return static_cast<float>((vm * 37 + series * 11 + minute * 7) % 5000) / 3.0f;
}

// Statistics of `vms` VMs, each series pushed once a minute for `minutes`
// minutes, as the simulator's refreshes leave them.
Brakvel::Ref<QorDomainStats> StatsBenchDomain(int vms, int minutes)
{
   Brakvel::Ref<QorDomainStats> stats = Brakvel::MakeRef<QorDomainStats>(kStatsBenchTimeoutSec, kStatsBenchHistSize);
   for (int vm = 0; vm < vms; ++vm) {
      for (int minute = 0; minute < minutes; ++minute) {
         for (int series = 0; series < QOR_VM_NUM_STATS; ++series) {
            stats->PushNewVmStat(static_cast<QorId>(vm + 1), series, static_cast<QorTime>(minute + 1) * 60000000,
                                 StatsBenchValue(vm, series, minute));
         }
      }
   }
   return stats;
}

// One refresh's samples for every VM and series, at the same time as the
// latest ones (range 1: as the refreshes within a pass push them) or a minute
// after them (range 0: as the first refresh of a minute does).
void BM_PushRefreshSamples(benchmark::State& state)
{
   const int vms = static_cast<int>(state.range(0));
   const bool sameTime = state.range(1) != 0;
   Brakvel::Ref<QorDomainStats> stats = StatsBenchDomain(vms, kStatsBenchHistSize);
   std::vector<QorVmStats*> byVm;
   for (const auto& entry : stats->_vmStats) {
      byVm.push_back(entry.second.GetPtr());
   }
   int minute = kStatsBenchHistSize;
   for (auto _ : state) {
      if (!sameTime) {
         ++minute;
      }
      const QorTime time = static_cast<QorTime>(minute) * 60000000;
      for (size_t vm = 0; vm < byVm.size(); ++vm) {
         for (int series = 0; series < QOR_VM_NUM_STATS; ++series) {
            QorDomainStats::PushVmStat(*byVm[vm], series, time, StatsBenchValue(static_cast<int>(vm), series, minute));
         }
      }
   }
   benchmark::DoNotOptimize(stats->_vmStats.size());
}
BENCHMARK(BM_PushRefreshSamples)->Args({4000, 0})->Args({4000, 1})->Unit(benchmark::kMicrosecond);

// The window summaries the engine's snapshot asks of every VM: an hour, a
// quarter of an hour and five minutes of two series, with and without the
// fake samples.
void BM_SeriesSummaries(benchmark::State& state)
{
   Brakvel::Ref<QorDomainStats> stats = StatsBenchDomain(static_cast<int>(state.range(0)), kStatsBenchHistSize);
   double total = 0.0;
   for (auto _ : state) {
      for (const auto& entry : stats->_vmStats) {
         const QorVmStats& vm = *entry.second;
         for (const int seconds : {3600, 900, 300}) {
            int count = 0;
            total += vm.GetSumAvgStdRecent(QOR_VM_CPU_ACT_AVG_ONE_MIN, seconds, 1.0, count);
            total += vm.GetSumAvgStdRecent(QOR_VM_MEM_ACTIVE, seconds, 2.0, count);
            total += vm.GetMaxRecent(QOR_VM_MEM_ACTIVE, seconds, false, count);
         }
      }
   }
   benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_SeriesSummaries)->Arg(4000)->Unit(benchmark::kMicrosecond);

// The statistics section of a dump, written to /dev/null.
void BM_WriteStatsSection(benchmark::State& state)
{
   Brakvel::Ref<QorDomainStats> stats = StatsBenchDomain(static_cast<int>(state.range(0)), kStatsBenchHistSize);
   FILE* sink = std::fopen("/dev/null", "w");
   if (sink == nullptr) {
      state.SkipWithError("/dev/null does not open");
      return;
   }
   for (auto _ : state) {
      stats->Dump(sink);
      std::fflush(sink);
   }
   std::fclose(sink);
}
BENCHMARK(BM_WriteStatsSection)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace

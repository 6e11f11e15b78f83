// Benchmark of the check and repair of the pool tree that runs before every
// engine call, on a chain of pools without reservation (not expandable) with
// one powered-on VM at the bottom reserving its 75 MB of memory overhead:
// every level exceeds its reservation of 0 and is repaired, rescaling every
// pool below it. Each iteration builds a fresh chain outside the timing.
//
//   build/bench/qor_engine_bench --benchmark_filter=RepairPoolChain
//
// The repair logs an error per level and a warning per pool rescaled
// (n^2 / 2 of them): the component logger is silent while the benchmark
// runs.

#include "clusterBuilder.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_RepairPoolChain(benchmark::State& state)
{
   const QorId depth = static_cast<QorId>(state.range(0));
   WyxCreateLoggers();
   qorLogVar->SetLevel(0);
   for (auto _ : state) {
      state.PauseTiming();
      Brakvel::Ref<QorGroup> root = QorTest::MakePool(1, "root", nullptr, 100000, 100000, false);
      QorGroup* last = root.GetPtr();
      for (QorId id = 2; id <= depth + 1; id++) {
         last = QorTest::MakePool(id, "p" + std::to_string(id), last, 0, 0, false).GetPtr();
      }
      QorTest::MakeVm(depth + 2, "vm", last, QOR_VM_POWERED_ON, 0, 0, 1)->_ovhdRsvdMB = 75;
      QorSanityContext context;
      QorFaults faults;
      state.ResumeTiming();
      root->CheckAndFix(context, faults);
      state.PauseTiming();
      // Every pool ends with the VM's 75 MB.
      if (last->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0() != 75 ||
          (*root->_children.begin())->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0() != 75) {
         state.SkipWithError("the repaired chain does not reserve the VM's 75 MB");
         break;
      }
      root = Brakvel::Ref<QorGroup>();
      state.ResumeTiming();
   }
   qorLogVar->ClearLevel();
   state.counters["pools"] = static_cast<double>(depth);
}

BENCHMARK(BM_RepairPoolChain)
   ->ArgNames({"n"})
   ->Arg(500)
   ->Arg(1000)
   ->Arg(2000)
   ->Iterations(1)
   ->Unit(benchmark::kMillisecond);

} // namespace

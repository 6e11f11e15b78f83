// Benchmarks of initial placement on the synthetic clusters: 100 new VMs
// placed one call at a time (each call seeing the hosts the earlier ones
// chose), in one call with the VM list, and in one call as one placement
// group. The clusters and the new VMs are built once per size, outside the
// timed loop; every iteration starts from the same state.

#include "benchFingerprint.h"
#include "syntheticCluster.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorVm.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kNewVms = 100;
constexpr QorId kFirstNewVmId = 900000;

// A synthetic cluster with 100 VMs being powered on (2 vCPUs, 4096 MB,
// 500 MHz and 1024 MB reserved), each compatible with every host.
struct PlacementCluster {
   QorTest::Cluster cluster;
   std::vector<QorVm*> newVms;
};

PlacementCluster& PlacementClusterOfSize(int hosts, int vms)
{
   static std::map<std::pair<int, int>, PlacementCluster> clusters;
   auto it = clusters.find({hosts, vms});
   if (it != clusters.end()) {
      return it->second;
   }
   PlacementCluster& p = clusters[{hosts, vms}];
   p.cluster = QorBench::MakeSyntheticCluster({hosts, vms}, 0.3);
   QorDomainConfig& cfg = *p.cluster.config;
   QorHostSet all;
   for (const auto& host : cfg._hosts) {
      all.AddHostId(host->GetId());
   }
   for (int i = 0; i < kNewVms; ++i) {
      const QorId id = kFirstNewVmId + static_cast<QorId>(i);
      Brakvel::Ref<QorVm> vm = QorTest::MakeVm(id, "new-" + std::to_string(i), cfg._resourceRoot.GetPtr(),
                                               QOR_VM_POWERING_ON, 500, 1024);
      vm->SetAllCompatibilitySets(all);
      cfg.AddNewVm(vm);
      p.cluster.vms[id] = vm;
      p.newVms.push_back(vm.GetPtr());
   }
   return p;
}

void ResetNewVms(const PlacementCluster& p)
{
   for (QorVm* vm : p.newVms) {
      vm->SetVmState(QOR_VM_POWERING_ON);
      vm->_destHostId = QOR_INVALID_ID;
   }
}

// The host the first placement action of the list gives the VM.
QorId PlacedHost(const QorRecList& recs, QorId vmId)
{
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
         if (place != nullptr && place->_targetId == vmId) {
            return place->_hostId;
         }
      }
   }
   return QOR_INVALID_ID;
}

// One call per VM; each placed VM takes its host as destination, so that
// the next call counts it there.
void BM_MapVmOneAtATime(benchmark::State& state)
{
   PlacementCluster& p = PlacementClusterOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(p.cluster.spi.GetPtr());
   int placed = 0;
   // The answers of the first iteration's calls, one after the other.
   std::string answers;
   bool first = true;
   for (auto _ : state) {
      state.PauseTiming();
      ResetNewVms(p);
      placed = 0;
      state.ResumeTiming();
      for (QorVm* vm : p.newVms) {
         QorRecList recs;
         QorFaults faults;
         const QorStatus status = module->MapVm(std::vector<QorVm*>{vm}, 1, recs, faults);
         if (first) {
            state.PauseTiming();
            answers += QorBench::AnswerText(status, recs, faults);
            state.ResumeTiming();
         }
         const QorId host = PlacedHost(recs, vm->GetId());
         if (host != QOR_INVALID_ID) {
            vm->_destHostId = host;
            ++placed;
         }
      }
      if (first) {
         first = false;
         state.PauseTiming();
         if (!QorBench::CheckFingerprint(
                state, QorBench::BenchKey("MapVmOneAtATime", {state.range(0), state.range(1)}),
                QorBench::Fingerprint(answers))) {
            break;
         }
         state.ResumeTiming();
      }
   }
   ResetNewVms(p);
   state.counters["placed"] = placed;
}

// The 100 VMs in one call with the VM list.
void BM_MapVmList(benchmark::State& state)
{
   PlacementCluster& p = PlacementClusterOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(p.cluster.spi.GetPtr());
   size_t actions = 0;
   QorBench::FirstIterationCheck check(state, QorBench::BenchKey("MapVmList", {state.range(0), state.range(1)}));
   for (auto _ : state) {
      QorRecList recs;
      QorFaults faults;
      const QorStatus status = module->MapVm(p.newVms, 1, recs, faults);
      if (!check([&] { return QorBench::AnswerText(status, recs, faults); })) {
         break;
      }
      actions = recs.empty() ? 0 : recs.front()->_action.size();
   }
   state.counters["actions"] = static_cast<double>(actions);
}

// The 100 VMs in one call as one placement group (all or none).
void BM_MapVmOneGroup(benchmark::State& state)
{
   PlacementCluster& p = PlacementClusterOfSize(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(p.cluster.spi.GetPtr());
   size_t actions = 0;
   QorBench::FirstIterationCheck check(state, QorBench::BenchKey("MapVmOneGroup", {state.range(0), state.range(1)}));
   for (auto _ : state) {
      state.PauseTiming();
      Brakvel::Ref<QorInitPlaceGroup> group = Brakvel::MakeRef<QorInitPlaceGroup>();
      for (QorVm* vm : p.newVms) {
         group->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(Brakvel::Ref<QorVm>(vm)));
      }
      const QorInitPlaceGroupList groups{group};
      state.ResumeTiming();
      QorRecList recs;
      QorFaults faults;
      const QorStatus status = module->MapVm(groups, 1, recs, faults);
      if (!check([&] { return QorBench::AnswerText(status, recs, faults); })) {
         break;
      }
      actions = recs.empty() ? 0 : recs.front()->_action.size();
   }
   ResetNewVms(p);
   state.counters["actions"] = static_cast<double>(actions);
}

void PlacementSizes(benchmark::internal::Benchmark* b)
{
   b->Args({16, 500})->Args({64, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_MapVmOneAtATime)->Apply(PlacementSizes)->Iterations(2);
BENCHMARK(BM_MapVmList)->Apply(PlacementSizes);
BENCHMARK(BM_MapVmOneGroup)->Apply(PlacementSizes);

} // namespace

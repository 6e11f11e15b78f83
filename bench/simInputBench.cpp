// Benchmark of reading the simulator's resources file into a pool tree: a
// chain of expandable pools (each the only child of the one before) of a
// given depth, or one expandable pool with a given number of VMs or of
// expandable pools below it. Each iteration starts a fresh server on the
// example cluster (outside the timing) and reads the file, with the
// admission check of every new node.
//
//   build/bench/qor_sim_bench --benchmark_filter=ReadResources
//
// Compare with another build by running both alternately on one core
// (taskset -c N) and comparing the CPU column.

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/simulateZynd.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#ifndef QOR_EXAMPLES_DIR
#error "QOR_EXAMPLES_DIR names the examples folder"
#endif

namespace {

enum InputShape { kChain = 0, kWideVms = 1, kWidePools = 2 };

// The resources file of one shape and size.
std::string ResourcesText(InputShape shape, int count)
{
   std::string text;
   if (shape == kChain) {
      std::string parent = "user";
      for (int i = 1; i <= count; i++) {
         const std::string name = "c" + std::to_string(i);
         text += "group " + name + " " + parent + " 1000 10 unlimited 1000 10 unlimited [ allExp ]\n";
         parent = name;
      }
      return text;
   }
   text = "group wide user 1000 0 unlimited 1000 0 unlimited [ allExp ]\n";
   for (int i = 1; i <= count; i++) {
      if (shape == kWideVms) {
         text += "vm v" + std::to_string(i) + " wide 1000 10 unlimited 1000 10 unlimited [ - ]\n";
      } else {
         text += "group w" + std::to_string(i) + " wide 1000 1 unlimited 1000 1 unlimited [ allExp ]\n";
      }
   }
   return text;
}

// A scratch directory with the example cluster (without its VMs and rules)
// and the resources file to read as big.txt; the current directory while it
// lives.
class InputDir {
public:
   InputDir(InputShape shape, int count)
   {
      char pattern[] = "/tmp/qor-input-bench-XXXXXX";
      const char* made = mkdtemp(pattern);
      if (made == nullptr) {
         std::perror("mkdtemp");
         std::exit(1);
      }
      _dir = made;
      const std::filesystem::path example = std::filesystem::path(QOR_EXAMPLES_DIR) / "cluster";
      for (const char* name : {"hosts.txt", "simhosts.txt"}) {
         std::filesystem::copy_file(example / name, std::filesystem::path(_dir) / name);
      }
      for (const char* name : {"simvms.txt", "simnets.txt", "rules.txt"}) {
         std::ofstream(_dir + "/" + name, std::ios::trunc);
      }
      std::ofstream(_dir + "/qoroptions.txt", std::ios::trunc) << "DumpSpace = 0\n";
      std::ofstream(_dir + "/resources.txt", std::ios::trunc)
         << "group small user 1000 0 unlimited 1000 0 unlimited [ allExp ]\n";
      std::ofstream(_dir + "/big.txt", std::ios::trunc) << ResourcesText(shape, count);
      char cwd[4096];
      _oldDir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
      if (chdir(_dir.c_str()) != 0) {
         std::perror("chdir");
         std::exit(1);
      }
   }

   ~InputDir()
   {
      (void)chdir(_oldDir.c_str());
      std::error_code ec;
      std::filesystem::remove_all(_dir, ec);
   }
   InputDir(const InputDir&) = delete;
   InputDir& operator=(const InputDir&) = delete;

private:
   std::string _dir;
   std::string _oldDir;
};

void BM_ReadResources(benchmark::State& state)
{
   const InputDir dir(static_cast<InputShape>(state.range(0)), static_cast<int>(state.range(1)));
   for (auto _ : state) {
      state.PauseTiming();
      eventQueue.Clear();
      QorSimSeedRandom(1);
      Brakvel::Ref<QorSimZynd> server =
         Brakvel::MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", 0, 3);
      dummyGlobalSpiInstance = server.GetPtr();
      Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(server.GetPtr());
      server->RegisterQORModule(module, false);
      server->Init();
      server->_resFile = "big.txt";
      state.ResumeTiming();
      server->ReloadResourceConfig();
      state.PauseTiming();
      benchmark::DoNotOptimize(server->_qorRootGroup->_children.size());
      dummyGlobalSpiInstance = nullptr;
      module = nullptr;
      server = nullptr;
      state.ResumeTiming();
   }
   state.counters["nodes"] = static_cast<double>(state.range(1));
   eventQueue.Clear();
}

BENCHMARK(BM_ReadResources)
   ->ArgNames({"shape", "n"})
   ->Args({kChain, 1000})
   ->Args({kChain, 2000})
   ->Args({kChain, 4000})
   ->Args({kChain, 8000})
   ->Args({kWideVms, 10000})
   ->Args({kWideVms, 20000})
   ->Args({kWideVms, 40000})
   ->Args({kWidePools, 10000})
   ->Args({kWidePools, 20000})
   ->Args({kWidePools, 40000})
   ->Iterations(1)
   ->Unit(benchmark::kMillisecond);

} // namespace

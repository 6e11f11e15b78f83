// Benchmark of the simulator's refresh: one pass of qorlab without its engine
// call, that is the events due since the last pass (the VMs' load changes,
// each dividing its host again) and the refresh of every host, on the
// cluster examples/make-large-cluster.sh writes (64 hosts, 4000 or 8000 VMs,
// seed 1). The cluster is built and taken through pass 0 (with its
// allocation-only engine call) and pass 1 outside the timed loop; each timed
// iteration then moves the clock on by 300 s and refreshes, as a pass does.
// The log goes at verbose level to /dev/null, so formatting counts and
// writing hardly does.
//
//   build/bench/qor_sim_bench --benchmark_filter=SimRefreshPass/64/8000
//
// Compare with another build by running both alternately on one core
// (taskset -c N) and comparing the CPU column.

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynConfig.h"
#include "common/zynTls.h"
#include "featureStateSwitch/featureState.h"
#include "nurvo/staticTypes.h"
#include "profiling/zynProfiler.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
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

constexpr int kPollSeconds = 300;

// The simulated cluster of one size, in its own scratch directory, after
// pass 1.
class SimCluster {
public:
   SimCluster(int hosts, int vms)
   {
      char pattern[] = "/tmp/qor-sim-bench-XXXXXX";
      const char* made = mkdtemp(pattern);
      if (made == nullptr) {
         std::perror("mkdtemp");
         std::exit(1);
      }
      _dir = made;
      const std::string command = std::string("'") + QOR_EXAMPLES_DIR + "/make-large-cluster.sh' '" + _dir + "' " +
                                  std::to_string(hosts) + " " + std::to_string(vms);
      if (std::system(command.c_str()) != 0) {
         std::fprintf(stderr, "sim bench: %s failed\n", command.c_str());
         std::exit(1);
      }
      // No dumps: the engine runs only in pass 0 here, outside the timing.
      std::ofstream(_dir + "/qoroptions.txt", std::ios::trunc) << "DumpSpace = 0\n";
      char cwd[4096];
      _oldDir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
      if (chdir(_dir.c_str()) != 0) {
         std::perror("chdir");
         std::exit(1);
      }

      eventQueue.Clear();
      QorSimSeedRandom(1);
      server = Brakvel::MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", 0, 3);
      dummyGlobalSpiInstance = server.GetPtr();
      module = Brakvel::MakeRef<QorRebalanceModule>(server.GetPtr());
      module->GetOptions()->SetQorDumpDir(_dir);
      server->RegisterQORModule(module, false);
      server->Init();
      // Pass 0 (with the allocation-only engine call) and pass 1, both at
      // time 0, as PollUntil makes them.
      server->_pollIntervalSec = kPollSeconds;
      server->RefreshDomain(true, 0);
      server->ProposeAndLogActions(true);
      server->_passNum = 1;
      server->RefreshDomain(true, 0);
   }

   ~SimCluster()
   {
      (void)chdir(_oldDir.c_str());
      std::error_code ec;
      std::filesystem::remove_all(_dir, ec);
   }
   SimCluster(const SimCluster&) = delete;
   SimCluster& operator=(const SimCluster&) = delete;

   // The next pass's refresh.
   void Pass()
   {
      server->Sleep(kPollSeconds);
      server->_passNum++;
      server->RefreshDomain(true, 0);
   }

   Brakvel::Ref<QorSimZynd> server;
   Brakvel::Ref<QorRebalanceModule> module;

private:
   std::string _dir;
   std::string _oldDir;
};

void BM_SimRefreshPass(benchmark::State& state)
{
   SimCluster cluster(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   for (auto _ : state) {
      cluster.Pass();
   }
   state.counters["vms"] = static_cast<double>(state.range(1));
   dummyGlobalSpiInstance = nullptr;
   eventQueue.Clear();
}

BENCHMARK(BM_SimRefreshPass)
   ->Args({64, 4000})
   ->Args({64, 8000})
   ->Iterations(4)
   ->Unit(benchmark::kMillisecond);

} // namespace

// The process set-up of qorlab, with its log (verbose, on standard output)
// going to /dev/null and the benchmark's report to where standard output
// went.
int main(int argc, char** argv)
{
   const int reportFd = dup(STDOUT_FILENO);
   if (reportFd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
      std::perror("sim bench: standard output");
      return 1;
   }
   std::ofstream report("/dev/fd/" + std::to_string(reportFd));
   Brakvel::System::AddThreadEnlistCallbacks(&ZynTLS::CreateTLS, &ZynTLS::CleanupTLS);
   Brakvel::Service::InitApp();
   Nurvo::InitializeStaticTypes();
   FeatureState_Init();
   ZynConfig_Init();
   Zyn::Profiler::Init();
   Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::verbose);
   WyxCreateLoggers();
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
   console.SetOutputStream(&report);
   console.SetErrorStream(&report);
   benchmark::RunSpecifiedBenchmarks(&console);
   benchmark::Shutdown();
   return 0;
}

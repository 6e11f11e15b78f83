// qorlab: runs the balancing engine pass by pass against a simulated cluster
// read from the input files of the working directory, executes what it
// recommends in the simulation, and has the engine write its dumps under
// "<dumpDir>/cluster".
#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynConfig.h"
#include "common/zynTls.h"
#include "featureStateSwitch/featureState.h"
#include "nurvo/staticTypes.h"
#include "profiling/zynProfiler.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/simulateZynd.h"
#include "wyx/algo/sim/simulateZyndStorage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The largest migration threshold the usage line names.
constexpr int kMaxMigrationThreshold = 5;
// The dump sub-directory of the simulated cluster.
const char* const kSimClusterDir = "cluster";

const char* progname = "qorlab";

[[noreturn]] void Usage()
{
   std::printf("Usage: %s [-s] [-r <seed>] [-n <numRounds>] [-d <delayInterval>] [-l <loglevel (0-3)>] "
               "[-t <migrationThreshold (1-%d)>] [-D <dumpDir>]\n",
               progname, kMaxMigrationThreshold);
   std::exit(1);
}

// The value of a numeric option: a whole decimal integer within [min, max],
// else the usage line. A word such as "abc" would otherwise read as 0, which
// for -n means a run without end.
int NumericValue(const char* text, long min, long max)
{
   errno = 0;
   char* end = nullptr;
   const long value = std::strtol(text, &end, 10);
   if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max) {
      Usage();
   }
   return static_cast<int>(value);
}

// Builds the server and the module (with storageSimulator the storage
// server and the storage module), runs the passes and logs the results.
void RunDummy(bool storageSimulator, int pollInterval, int numRounds, int migrationThreshold,
              const std::string& dumpDir)
{
   Brakvel::Ref<QorSimZynd> server;
   Brakvel::Ref<QorModule> module;
   if (storageSimulator) {
      server = Brakvel::MakeRef<QorStorageZYNDummyImpl>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt",
                                                        numRounds, migrationThreshold);
      module = Brakvel::MakeRef<QorStorageIOModule>(server.GetPtr());
   } else {
      server = Brakvel::MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", numRounds,
                                            migrationThreshold);
      module = Brakvel::MakeRef<QorRebalanceModule>(server.GetPtr());
   }
   dummyGlobalSpiInstance = server.GetPtr();

   // The dump directory is made with its parents, so that a fresh -D works.
   const std::string clusterDir = dumpDir + "/" + kSimClusterDir;
   std::error_code ec;
   std::filesystem::create_directories(clusterDir, ec);
   if (ec) {
      throw Brakvel::Exception("cannot create dump directory " + clusterDir + ": " + ec.message());
   }
   module->GetOptions()->SetQorDumpDir(clusterDir);

   server->RegisterQORModule(module, storageSimulator);
   server->Init();
   QOR_LOG(qorLogVar, QorLevel::verbose, "created dummy implementation, polling every %1 seconds", pollInterval);
   server->PollUntil(pollInterval, numRounds);
   QOR_LOG(qorLogVar, QorLevel::verbose, "qorlab finished %1 rounds", numRounds);
   if (!storageSimulator) {
      server->LogVmResults();
   }
   module = nullptr;
   server = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
   int32_t seed = static_cast<int32_t>(std::time(nullptr));
   if (argc > 0 && argv[0] != nullptr) {
      progname = argv[0];
   }

   bool storageSimulator = false;
   bool userSeed = false;
   int pollInterval = 300;
   int numRounds = 0;
   int migrationThreshold = 3;
   int logLevel = -1;
   const char* dumpDir = nullptr;
   for (int i = 1; i < argc; i++) {
      const char* word = argv[i];
      if (word[0] != '-' || word[1] == '\0') {
         Usage();
      }
      const char opt = word[1];
      if (opt == 'o') {
         storageSimulator = true;
         continue;
      }
      if (opt != 'D' && opt != 'd' && opt != 'n' && opt != 't' && opt != 'r' && opt != 'l') {
         Usage();
      }
      if (i + 1 >= argc) {
         Usage();
      }
      const char* value = argv[++i];
      switch (opt) {
      case 'D':
         dumpDir = value;
         break;
      case 'd':
         pollInterval = NumericValue(value, 1, INT_MAX);
         break;
      case 'n':
         numRounds = NumericValue(value, 0, INT_MAX);
         break;
      case 't':
         migrationThreshold = NumericValue(value, 1, kMaxMigrationThreshold);
         break;
      case 'r':
         seed = static_cast<int32_t>(NumericValue(value, INT_MIN, INT_MAX));
         userSeed = true;
         break;
      default: // 'l'
         logLevel = NumericValue(value, INT_MIN, INT_MAX);
         break;
      }
   }
   // Every run writes its dumps below a dump directory.
   if (dumpDir == nullptr || dumpDir[0] == '\0') {
      Usage();
   }
   if (!Dummy_LogInit("qoroutput.txt", logLevel)) {
      std::fprintf(stderr, "%s: cannot create qoroutput.txt\n", progname);
      return -1;
   }
   Brakvel::System::AddThreadEnlistCallbacks(&ZynTLS::CreateTLS, &ZynTLS::CleanupTLS);
   Brakvel::Service::InitApp();
   Nurvo::InitializeStaticTypes();
   FeatureState_Init();
   ZynConfig_Init();
   Zyn::Profiler::Init();
   Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::verbose);
   WyxCreateLoggers();
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1 seed: %2", userSeed ? "user specified" : "random", seed);
   QorSimSeedRandom(seed);

   try {
      RunDummy(storageSimulator, pollInterval, numRounds, migrationThreshold, dumpDir);
   } catch (const std::exception& e) {
      std::fprintf(stderr, "Main: exception caught from RunDummy: %s, terminating test.\n", e.what());
      Brakvel::System::QuickExit(-1);
   } catch (...) {
      std::fprintf(stderr, "Main: exception caught from RunDummy: %s, terminating test.\n", "unknown exception");
      Brakvel::System::QuickExit(-1);
   }
   Brakvel::System::QuickExit(0);
}

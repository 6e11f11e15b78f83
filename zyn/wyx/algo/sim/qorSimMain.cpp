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
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simOutputLevel.h"
#include "wyx/algo/sim/simulateZynd.h"
#include "wyx/algo/sim/simulateZyndStorage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The largest migration threshold the usage line names.
constexpr int kMaxMigrationThreshold = 5;
// The longest poll interval: one simulated day. A pass simulates every load
// change of its interval, so its cost grows with the interval's length.
constexpr int kMaxPollInterval = 86400;
// The dump sub-directory of the simulated cluster.
const char* const kSimClusterDir = "cluster";

const char* progname = "qorlab";

void PrintUsage(FILE* out)
{
   std::fprintf(out,
                "Usage: %s [-o] [-r <seed>] [-n <numRounds>] [-d <pollInterval (1-%d)>] [-l <loglevel (0-%d)>] "
                "[-t <migrationThreshold (1-%d)>] -D <dumpDir>\n",
                progname, kMaxPollInterval, kQorSimMaxOutputLevel, kMaxMigrationThreshold);
}

// A usage error: what is wrong, then the usage line, on standard error;
// status 1.
[[noreturn]] void UsageError(const std::string& message)
{
   std::fprintf(stderr, "%s: %s\n", progname, message.c_str());
   PrintUsage(stderr);
   std::exit(1);
}

// What a usage error about an option written with more after its letter
// ("-n10") adds: such a word is read as the option alone, and its value is
// the next word.
std::string ReadAsOption(const char* word, const char* after)
{
   if (std::strlen(word) <= 2) {
      return std::string();
   }
   return std::string(" ('") + word + "' is read as -" + word[1] + after + ")";
}

// The value of a numeric option: a whole decimal integer within [min, max],
// else a usage error naming the option (`word` as written) and the value. A
// word such as "abc" would otherwise read as 0, which for -n means a run
// without end.
int NumericValue(const char* word, const char* text, long min, long max)
{
   const char option = word[1];
   errno = 0;
   char* end = nullptr;
   const long value = std::strtol(text, &end, 10);
   if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max) {
      std::string range;
      if (max == INT_MAX) {
         range = "a whole number >= " + std::to_string(min);
      } else {
         range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
      }
      UsageError(std::string("-") + option + ": '" + text + "' is not " + range +
                 ReadAsOption(word, ": its value goes in the next word"));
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
   // A cluster of no hosts or no VMs is refused: such a file was empty (or
   // a directory, or every line of it was left out).
   QorSimInput::RequireContent(!server->_hostSet.empty(), "hosts.txt", "host");
   QorSimInput::RequireContent(!server->_simHosts.empty(), "simhosts.txt", "simulated host");
   QorSimInput::RequireContent(!server->GetRootGroup()->_children.empty(), "resources.txt", "pool or vm");
   QorSimInput::RequireContent(!server->_simVms.empty(), "simvms.txt", "simulated vm");
   QOR_LOG(qorLogVar, QorLevel::verbose, "created dummy implementation, polling every %1 seconds", pollInterval);
   server->PollUntil(pollInterval, numRounds);
   {
      // The end of the summary, written at every output level.
      QorSimSummaryScope summary;
      QOR_LOG(qorLogVar, QorLevel::verbose, "qorlab finished %1 rounds", numRounds);
      if (!storageSimulator) {
         server->LogVmResults();
      }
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
   int outputLevel = kQorSimMaxOutputLevel;
   const char* dumpDir = nullptr;
   for (int i = 1; i < argc; i++) {
      const char* word = argv[i];
      if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
         PrintUsage(stdout);
         return 0;
      }
      // An option is read by its second letter ("-dxyz" is -d).
      if (word[0] != '-' || word[1] == '\0') {
         UsageError(std::string("'") + word + "' is not an option");
      }
      const char opt = word[1];
      if (opt == 'o') {
         storageSimulator = true;
         continue;
      }
      if (opt != 'D' && opt != 'd' && opt != 'n' && opt != 't' && opt != 'r' && opt != 'l') {
         UsageError(std::string("unknown option '") + word + "'");
      }
      if (i + 1 >= argc) {
         UsageError(std::string("-") + opt + " needs a value in the next word" + ReadAsOption(word, ""));
      }
      const char* value = argv[++i];
      switch (opt) {
      case 'D':
         dumpDir = value;
         break;
      case 'd':
         pollInterval = NumericValue(word, value, 1, kMaxPollInterval);
         break;
      case 'n':
         numRounds = NumericValue(word, value, 0, INT_MAX);
         break;
      case 't':
         migrationThreshold = NumericValue(word, value, 1, kMaxMigrationThreshold);
         break;
      case 'r':
         seed = static_cast<int32_t>(NumericValue(word, value, INT_MIN, INT_MAX));
         userSeed = true;
         break;
      default: // 'l'
         outputLevel = NumericValue(word, value, 0, kQorSimMaxOutputLevel);
         break;
      }
   }
   // Every run writes its dumps below a dump directory.
   if (dumpDir == nullptr || dumpDir[0] == '\0') {
      UsageError("-D <dumpDir> is required");
   }
   if (!Dummy_LogInit("qoroutput.txt", outputLevel)) {
      std::fprintf(stderr, "%s: cannot create qoroutput.txt\n", progname);
      return -1;
   }
   Brakvel::System::AddThreadEnlistCallbacks(&ZynTLS::CreateTLS, &ZynTLS::CleanupTLS);
   Brakvel::Service::InitApp();
   Nurvo::InitializeStaticTypes();
   FeatureState_Init();
   ZynConfig_Init();
   Zyn::Profiler::Init();
   Brakvel::Service::GetDefaultLogger()->SetLevel(QorSimOutputLevel(outputLevel));
   WyxCreateLoggers();
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1 seed: %2", userSeed ? "user specified" : "random", seed);
   QorSimSeedRandom(seed);

   QorSimInput::Reset();
   try {
      RunDummy(storageSimulator, pollInterval, numRounds, migrationThreshold, dumpDir);
   } catch (const std::exception& e) {
      std::fprintf(stderr, "Main: exception caught from RunDummy: %s, terminating test.\n", e.what());
      Brakvel::System::QuickExit(-1);
   } catch (...) {
      std::fprintf(stderr, "Main: exception caught from RunDummy: %s, terminating test.\n", "unknown exception");
      Brakvel::System::QuickExit(-1);
   }
   // Input that was left out makes the run a failure, although it ran:
   // its results are not those of the cluster the files describe.
   if (const size_t dropped = QorSimInput::DroppedCount()) {
      std::fprintf(stderr,
                   "%s: %zu input line(s), record(s), host(s), vm(s), pool(s) or rule(s) were left out (see above); "
                   "the run does not describe the input files\n",
                   progname, dropped);
      Brakvel::System::QuickExit(-1);
   }
   Brakvel::System::QuickExit(0);
}

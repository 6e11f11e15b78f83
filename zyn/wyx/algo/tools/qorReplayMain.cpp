// qorrerun: replays one dump of an engine call and reports whether the
// engine still answers as it did.
//
//    qorrerun [-noloadprevresults] [-e absolute-csvdirectory] [-t] dump-file
//
// The call is chosen by the dump's file name; the verdict is the log line
// "QorRerun\t<dump>\tpass" (status 0) or "...\tfail" (status -1). "--help"
// or "-h" prints the usage on standard output (status 0); any other
// argument that starts with "-" and is not an option is refused.

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynConfig.h"
#include "common/zynTls.h"
#include "featureStateSwitch/featureState.h"
#include "misc/util.h"
#include "nurvo/staticTypes.h"
#include "profiling/zynProfiler.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/tools/qorDumpReadFile.h"
#include "wyx/algo/tools/zynFileUtil.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

void printUsage(const char* program, FILE* out = stderr)
{
   fprintf(out, "Usage: %s [-noloadprevresults] [-e absolute-csvdirectory] [-t] dump-file\n", program);
}

// A usage error that names its argument: the error line, then the usage.
int usageError(const char* program, const char* format, const char* argument)
{
   fprintf(stderr, format, argument);
   printUsage(program);
   return -1;
}

// Runs the replay the dump's name calls for; false on fail. A file that
// cannot be a dump is refused first, by what is wrong with it, whatever
// its name says.
bool Replay(const std::string& dumpFile, bool loadPrevResults, const std::optional<std::string>& csvDir)
{
   const std::string problem = QorDumpFileProblem(dumpFile);
   if (!problem.empty()) {
      QOR_LOG(qorLogVar, QorLevel::error, "QorRerun\t%1\t%2\n", dumpFile, problem);
      return false;
   }
   const auto has = [&dumpFile](const char* text) { return dumpFile.find(text) != std::string::npos; };
   const std::string tablesCall = QorModule::_qorCallTypes[PROPOSE_NON_RES_ACTIONS];
   if (csvDir && !has(("-" + tablesCall + ".dump").c_str())) {
      // Replayed all the same; the directory stays as it was.
      for (const char* call : QorModule::_qorCallTypes) {
         if (call != tablesCall && has(("-" + std::string(call) + ".dump").c_str())) {
            fprintf(stderr,
                    "Note: %s is a dump of a %s call, which writes no tables: -e %s gets none (only "
                    "proposeNonResActions calls write them)\n",
                    dumpFile.c_str(), call, csvDir->c_str());
            break;
         }
      }
   }
   if (has("-mapVm.dump")) {
      return QorRebalanceModule::ReplayMapVm(dumpFile, loadPrevResults);
   }
   if (has("-proposeResActions.dump")) {
      return QorRebalanceModule::ReplayProposeResActions(dumpFile, loadPrevResults);
   }
   if (has("-proposeNonResActions.dump")) {
      return QorRebalanceModule::ReplayProposeNonResActions(dumpFile, loadPrevResults,
                                                            csvDir ? csvDir->c_str() : nullptr);
   }
   if (has("-sioProposeActions.dump")) {
      return QorStorageIOModule::ReplayProposeActions(dumpFile, false);
   }
   if (has("-sioProposeEvacuations.dump")) {
      return QorStorageIOModule::ReplayProposeActions(dumpFile, true);
   }
   if (has("-sioMapVm.dump")) {
      return QorStorageIOModule::ReplayMapVm(dumpFile);
   }
   QOR_LOG(qorLogVar, QorLevel::error, "QorRerun\t%1\tDump file type not supported\n", dumpFile);
   QOR_LOG(qorLogVar, QorLevel::error,
           "QorRerun\t%1\tthe call type comes from the name, which must contain -proposeResActions.dump, "
           "-proposeNonResActions.dump, -mapVm.dump, -sioProposeActions.dump, -sioProposeEvacuations.dump or "
           "-sioMapVm.dump\n",
           dumpFile);
   return false;
}

} // namespace

int main(int argc, char** argv)
{
   if (argc < 2) {
      printUsage(argv[0]);
      return -1;
   }
   std::optional<std::string> dumpFile;
   std::optional<std::string> csvDir;
   bool loadPrevResults = true;
   bool logTrivia = false;
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "-noloadprevresults") == 0) {
         loadPrevResults = false;
      } else if (strcmp(argv[i], "-t") == 0) {
         logTrivia = true;
      } else if (strcmp(argv[i], "-e") == 0) {
         if (i + 1 >= argc) {
            return usageError(argv[0], "Error: %s needs a directory\n", argv[i]);
         }
         csvDir = argv[++i];
      } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
         printUsage(argv[0], stdout);
         return 0;
      } else if (argv[i][0] == '-') {
         // A dump whose name starts with "-" is named with its directory
         // ("./-x.dump").
         return usageError(argv[0], "Error: unknown option %s\n", argv[i]);
      } else {
         dumpFile = argv[i];
      }
   }
   if (!dumpFile) {
      fprintf(stderr, "Error: no dump file\n");
      printUsage(argv[0]);
      return -1;
   }
   if (csvDir) {
      if (!Util_IsAbsolutePath(csvDir->c_str())) {
         fprintf(stderr, "Error: %s is not an absolute path\n", csvDir->c_str());
         return -1;
      }
      if (!ZynFileUtil::CreateOneDirectory(*csvDir)) {
         fprintf(stderr, "Error: Unable to create %s\n", csvDir->c_str());
         return -1;
      }
   }

   Brakvel::System::AddThreadEnlistCallbacks(&ZynTLS::CreateTLS, &ZynTLS::CleanupTLS);
   Brakvel::Service::InitApp();
   Nurvo::InitializeStaticTypes();
   FeatureState_Init();
   ZynConfig_Init();
   Zyn::Profiler::Init();
   Brakvel::Service::GetDefaultLogger()->SetLevel(logTrivia ? Brakvel::Service::Logger::trivia
                                                            : Brakvel::Service::Logger::verbose);
   WyxCreateLoggers();

   bool pass = false;
   try {
      pass = Replay(*dumpFile, loadPrevResults, csvDir);
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "QorRerun\t%1\t%2", *dumpFile, e.what());
   }
   QOR_LOG(qorLogVar, QorLevel::info, "QorRerun\t%1\t%2\n", *dumpFile, pass ? "pass" : "fail");
   Brakvel::System::QuickExit(pass ? 0 : -1);
}

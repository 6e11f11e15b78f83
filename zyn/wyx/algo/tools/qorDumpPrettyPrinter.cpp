// qordumpview: writes a dump of a resource-actions call out again, beside
// it, as "<dump>-PrettyPrint".
//
//    qordumpview inputDump-file
//
// "--help" or "-h" prints the usage on standard output (status 0); any
// other argument that starts with "-" is refused as an unknown option. A
// dump that is refused gets one line saying why, and no output file.

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynConfig.h"
#include "featureStateSwitch/featureState.h"
#include "nurvo/staticTypes.h"
#include "profiling/zynProfiler.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/tools/qorDumpReadFile.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

void printUsage(const char* program, FILE* out)
{
   fprintf(out, "Usage: %s inputDump-file\n", program);
}

// Writes the view; false, with the reason logged, when the dump is refused
// or the view cannot be written.
bool View(const std::string& dumpFile, const std::string& outputFile)
{
   const bool viewable = dumpFile.find("-proposeResActions.dump") != std::string::npos;
   const std::string problem = QorDumpFileProblem(dumpFile);
   if (!problem.empty()) {
      QOR_LOG(qorLogVar, QorLevel::error, "QorDump Pretty Printer\t%1\t%2\n", dumpFile, problem);
      // A view left by an earlier run is no view of what stands there now.
      if (viewable) {
         std::remove(outputFile.c_str());
      }
      return false;
   }
   if (!viewable) {
      QOR_LOG(qorLogVar, QorLevel::error, "QorDump Pretty Printer\t%1\tDump file type not supported\n", dumpFile);
      QOR_LOG(qorLogVar, QorLevel::error,
              "QorDump Pretty Printer\t%1\tonly dumps of proposeResActions calls are viewed: their names contain "
              "-proposeResActions.dump\n",
              dumpFile);
      return false;
   }
   try {
      return QorRebalanceModule::ProposeResActionsPrettyPrint(dumpFile, outputFile);
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in generating verbose qordump: %1", e.what());
   }
   return false;
}

} // namespace

int main(int argc, char** argv)
{
   if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
      printUsage(argv[0], stdout);
      Brakvel::System::QuickExit(0);
   }
   for (int i = 1; i < argc; i++) {
      // A dump whose name starts with "-" is named with its directory
      // ("./-x.dump").
      if (argv[i][0] == '-') {
         fprintf(stderr, "Error: unknown option %s\n", argv[i]);
         printUsage(argv[0], stderr);
         Brakvel::System::QuickExit(-1);
      }
   }
   if (argc != 2) {
      printUsage(argv[0], stderr);
      Brakvel::System::QuickExit(-1);
   }
   Brakvel::Service::InitApp();
   Nurvo::InitializeStaticTypes();
   FeatureState_Init();
   ZynConfig_Init();
   Zyn::Profiler::Init();
   Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::verbose);
   WyxCreateLoggers();

   const std::string dumpFile = argv[1];
   const std::string outputFile = dumpFile + "-PrettyPrint";
   const bool ok = View(dumpFile, outputFile);
   // A failure has said why in its own line; a line that the output could
   // not be created would only blame the output for it.
   if (ok) {
      QOR_LOG(qorLogVar, QorLevel::info, "QorDump Pretty Printer %1%2\n", "created the verbose dump file : ",
              outputFile);
   }
   Brakvel::System::QuickExit(ok ? 0 : -1);
}

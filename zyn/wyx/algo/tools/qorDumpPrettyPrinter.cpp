// qordumpview: writes a dump of a resource-actions call out again, beside
// it, as "<dump>-PrettyPrint".
//
//    qordumpview inputDump-file

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynConfig.h"
#include "featureStateSwitch/featureState.h"
#include "nurvo/staticTypes.h"
#include "profiling/zynProfiler.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
   if (argc != 2) {
      fprintf(stderr, "Usage: %s inputDump-file\n", argv[0]);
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
   bool ok = false;
   try {
      if (dumpFile.find("-proposeResActions.dump") != std::string::npos) {
         ok = QorRebalanceModule::ProposeResActionsPrettyPrint(dumpFile, outputFile);
      } else {
         QOR_LOG(qorLogVar, QorLevel::error, "QorDump Pretty Printer\t%1\tDump file type not supported\n", dumpFile);
      }
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in generating verbose qordump: %1", e.what());
   }
   QOR_LOG(qorLogVar, QorLevel::info, "QorDump Pretty Printer %1%2\n",
           ok ? "created the verbose dump file : " : "failed to create the verbose dump file : ", outputFile);
   Brakvel::System::QuickExit(ok ? 0 : -1);
}

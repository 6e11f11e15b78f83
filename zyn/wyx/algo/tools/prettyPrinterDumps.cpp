// The dump viewer's rewrite of a resource-actions dump: the dump is rebuilt
// through the reconstruction and the section readers and written out again,
// section by section, through the model's own writers.

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/tools/qorCallInputs.h"
#include "wyx/algo/tools/qorDumpReadFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace {

// The output file: created or emptied when opened, closed exactly once. A
// run that fails leaves no output behind: a file cut short, or holding only
// the header of a dump that did not read, would pass for a view of it.
struct OutputFile {
   explicit OutputFile(std::string outputPath) : path(std::move(outputPath)), file(fopen(path.c_str(), "wb")) {}
   ~OutputFile()
   {
      if (file != nullptr) {
         fclose(file);
      }
      if (!complete) {
         std::remove(path.c_str());
      }
   }
   OutputFile(const OutputFile&) = delete;
   OutputFile& operator=(const OutputFile&) = delete;

   std::string path;
   FILE* file;
   bool complete = false;
};

bool DamagedSection(QorCallInputs::Read read)
{
   return read == QorCallInputs::Read::kDamaged || read == QorCallInputs::Read::kNoFile;
}

} // namespace

bool QorRebalanceModule::ProposeResActionsPrettyPrint(const std::string& dumpFile, const std::string& outputDumpFile)
{
   try {
      OutputFile output(outputDumpFile);
      if (output.file == nullptr) {
         const int error = errno;
         QOR_LOG(qorLogVar, QorLevel::error, "QOR Pretty Printer: output file [%1] cannot be created: %2",
                 outputDumpFile, strerror(error));
         // Whatever stands there is not this run's.
         output.complete = true;
         return false;
      }
      FILE* out = output.file;

      int version = -1;
      std::string classKey;
      {
         QorDumpReadFile dump(dumpFile);
         if (dump.File() == nullptr) {
            QOR_LOG(qorLogVar, QorLevel::error, "QOR Pretty Printer: input dump file [%1] cannot be opened: %2",
                    dumpFile, dump.ErrorText());
            return false;
         }
         try {
            QorDumpReadFields(dump.File(), {QorDumpNonNegative("VERSION")}, "VERSION\t%d\n", &version);
            classKey = QorDumpReadLine(dump.File(), "the module's class key");
         } catch (const std::exception& e) {
            QOR_LOG(qorLogVar, QorLevel::error, "Exception in loading qordump version and class name %1", e.what());
         }
      }
      QorDumpWrite(out, "VERSION\t%d\n", version);
      QorDumpWrite(out, "%s\n", QorDumpStr(classKey));

      int64_t pos = -1;
      Brakvel::Ref<QorModule> module;
      Brakvel::Ref<QorDomainConfig> config;
      Brakvel::Ref<QorDomainStats> stats;
      Brakvel::Ref<QorSpi> spi;
      ReconstructDomain(dumpFile, pos, module, config, stats, spi);
      if (pos < 0) {
         return false;
      }
      module->Dump(out);
      spi->Dump(out);
      config->Dump(out, false);
      stats->Dump(out);

      // A section that is missing is written as the readers report it; one
      // that does not read (logged by the reader) fails the view.
      bool fixStats = true;
      if (DamagedSection(QorCallInputs::ReadInputProposeActions(dumpFile, pos, fixStats))) {
         return false;
      }
      QorDumpWrite(out, "InputProposeActions\t%hd\n", static_cast<short>(fixStats ? 1 : 0));

      QorStatus status = QOR_FAILURE;
      QorRecList recs;
      if (DamagedSection(QorCallInputs::ReadResults(dumpFile, pos, status, recs))) {
         return false;
      }
      QorDumpWrite(out, "Results\t%d\t", static_cast<int>(status));
      SetPosInList(recs);
      QorDumpWrite(out, "%zu\n", recs.size());
      for (const auto& rec : recs) {
         rec->Dump(out);
      }

      // A write that failed, or a close that failed, leaves an output that
      // is not the whole dump: the viewer reports failure.
      const bool writeFailed = fflush(out) != 0 || ferror(out) != 0;
      output.file = nullptr;
      if (!CloseQorDumpFileHandle(outputDumpFile, out) || writeFailed) {
         QOR_LOG(qorLogVar, QorLevel::error, "QOR Pretty Printer: writing [%1] failed", outputDumpFile);
         return false;
      }
      output.complete = true;
      return true;
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in generating verbose qordump: %1", e.what());
      return false;
   }
}

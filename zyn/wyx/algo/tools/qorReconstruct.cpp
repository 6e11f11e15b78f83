// Rebuilds the engine's objects from the model part of a dump: the version
// line, the module's class key, the module with its option table, the
// server record, the configuration and the statistics. Every dump tool reads
// its dump through here; the record readers are the model's own.

#include "wyx/algo/qorModule.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/tools/qorDumpReadFile.h"

#include <exception>
#include <type_traits>

namespace {

// The format version this reader knows.
constexpr int kDumpVersion = 191;

// The statistics of a rebuilt cluster: samples time out after an hour and
// keep 60 entries of history.
constexpr int kStatsTimeoutSec = 3600;
constexpr int kStatsHistory = 60;

// A module of the storage kind: resources storage I/O, reserved IOPS and
// disk space, no placement type, not network-aware. Null while the storage
// module is not a complete class in this build.
template <class Storage>
Brakvel::Ref<QorModule> NewStorageModule()
{
   if constexpr (std::is_abstract_v<Storage>) {
      return Brakvel::Ref<QorModule>();
   } else {
      return Brakvel::MakeRef<Storage>(nullptr);
   }
}

} // namespace

void QorModule::ReconstructDomain(const std::string& dumpFile, int64_t& pos, Brakvel::Ref<QorModule>& moduleDump,
                                  Brakvel::Ref<QorDomainConfig>& cfgDump, Brakvel::Ref<QorDomainStats>& statsDump,
                                  Brakvel::Ref<QorSpi>& spiDump)
{
   pos = -1;
   moduleDump = Brakvel::Ref<QorModule>();
   cfgDump = Brakvel::Ref<QorDomainConfig>();
   statsDump = Brakvel::Ref<QorDomainStats>();
   spiDump = Brakvel::Ref<QorSpi>();

   QorDumpReadFile dump(dumpFile);
   if (dump.File() == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "ReconstructDomain: dump file [%1] cannot be opened: %2", dumpFile,
              dump.ErrorText());
      return;
   }
   // A file that is not a dump at all is told as such, not as a dump of
   // version -1.
   const std::string problem = dump.StartProblem();
   if (!problem.empty()) {
      QOR_LOG(qorLogVar, QorLevel::error, "ReconstructDomain: dump file [%1] %2", dumpFile, problem);
      return;
   }
   FILE* file = dump.File();

   int version = -1;
   try {
      QorDumpReadFields(file, {QorDumpNonNegative("VERSION")}, "VERSION\t%d\n", &version);
   } catch (const QorException&) {
      // A version the reader refuses (out of range): reported below as -1.
   }
   if (version != kDumpVersion) {
      dump.Close();
      QOR_LOG(qorLogVar, QorLevel::error, "Load snapshot: expecting version %1, got %2", kDumpVersion, version);
      return;
   }

   Brakvel::Ref<QorModule> module;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
   try {
      const std::string classKey = QorDumpReadLine(file, "the module's class key");
      switch (FindModuleClass(classKey)) {
      case QOR_MODULE_CLASS_REBALANCE:
         module = Brakvel::MakeRef<QorRebalanceModule>(nullptr);
         break;
      case QOR_MODULE_CLASS_STORAGE_IO:
      case QOR_MODULE_CLASS_MODULE:
         module = NewStorageModule<QorStorageIOModule>();
         if (!module) {
            QOR_LOG(qorLogVar, QorLevel::error,
                    "ReconstructDomain: dump file [%1] holds a storage module (class key %2), which this build "
                    "cannot rebuild yet",
                    dumpFile, classKey);
            return;
         }
         break;
      case QOR_MODULE_CLASS_NONE:
      default:
         QOR_LOG(qorLogVar, QorLevel::error, "ReconstructDomain: dump file [%1] names no known module class: %2",
                 dumpFile, classKey);
         return;
      }

      config = Brakvel::MakeRef<QorDomainConfig>(
         Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "cluster"));
      stats = Brakvel::MakeRef<QorDomainStats>(kStatsTimeoutSec, kStatsHistory);
      spi = Brakvel::MakeRef<QorSpi>(module, config, stats);

      module->Load(file);
      spi->Load(file);
      config->Load(file);
      stats->Load(file);
      pos = dump.Tell();
   } catch (const std::exception& e) {
      // The model's readers raise QorException naming the file and line; a
      // failed allocation or the platform's exceptions end the same way.
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in ReconstructDomain: %1", e.what());
      pos = -1;
   }
   dump.Close();
   if (pos < 0) {
      return;
   }
   module->SetSpi(spi.GetPtr());
   dummyGlobalSpiInstance = spi.GetPtr();
   moduleDump = module;
   cfgDump = config;
   statsDump = stats;
   spiDump = spi;
}

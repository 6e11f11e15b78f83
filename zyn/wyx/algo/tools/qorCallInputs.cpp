// The per-call sections of a dump behind its model part: the input of the
// resource-actions entries, the VM list of a placement call, and the
// recorded status with its recommendations.

#include "wyx/algo/tools/qorCallInputs.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/tools/qorDumpReadFile.h"

#include <exception>

namespace QorCallInputs {

namespace {

// Opens the dump at pos; null (logged) when that fails.
bool OpenAt(QorDumpReadFile& dump, int64_t pos)
{
   if (dump.File() == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "Dump file [%1] cannot be opened: %2", dump.Path(), dump.ErrorText());
      return false;
   }
   return dump.Seek(pos);
}

// Whether the record at the current offset starts with `label`; the offset
// stays where it was. A section that is not there is missing, not damaged.
bool StartsWith(FILE* file, const char* label)
{
   const long start = ftell(file);
   bool found = true;
   for (const char* c = label; *c != '\0'; ++c) {
      if (fgetc(file) != static_cast<unsigned char>(*c)) {
         found = false;
         break;
      }
   }
   fseek(file, start, SEEK_SET);
   return found;
}

} // namespace

Read ReadInputProposeActions(const std::string& dumpFile, int64_t& pos, bool& fixStats)
{
   QorDumpReadFile dump(dumpFile);
   if (!OpenAt(dump, pos)) {
      return Read::kNoFile;
   }
   if (!StartsWith(dump.File(), "InputProposeActions\t")) {
      QOR_LOG(qorLogVar, QorLevel::error, "LoadInputProposeActions: no InputProposeActions record at %1",
              QorDumpWhere(dump.File()));
      return Read::kMissing;
   }
   try {
      int value = 0;
      QorDumpReadFields(dump.File(), {{"InputProposeActions", 0, 1}}, "InputProposeActions\t%d\n", &value);
      fixStats = value != 0;
      pos = dump.Tell();
      return Read::kOk;
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in LoadInputProposeActions: %1", e.what());
      return Read::kDamaged;
   }
}

Read ReadResults(const std::string& dumpFile, int64_t& pos, QorStatus& status,
                 std::list<Brakvel::Ref<QorRecommendation>>& results)
{
   status = QOR_FAILURE;
   QorDumpReadFile dump(dumpFile);
   if (!OpenAt(dump, pos)) {
      return Read::kNoFile;
   }
   FILE* file = dump.File();
   if (!StartsWith(file, "Results\t")) {
      // The recorded call never finished (or the dump was cut before its
      // results).
      QOR_LOG(qorLogVar, QorLevel::verbose, "LoadRecommendations: no results at %1", QorDumpWhere(file));
      return Read::kMissing;
   }
   try {
      int value = 0;
      QorDumpReadFields(file, {{"Results status", QOR_OK, QOR_SUCCESS_AT_LEAST_ONE}}, "Results\t%d\t", &value);
      status = static_cast<QorStatus>(value);
      LoadGraph(results, file);
      pos = dump.Tell();
      return Read::kOk;
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in LoadRecommendations: %1", e.what());
      return Read::kDamaged;
   }
}

namespace {

// Whether a results section stands at pos; no message.
bool HasResults(const std::string& dumpFile, int64_t pos)
{
   QorDumpReadFile dump(dumpFile);
   return dump.File() != nullptr && dump.Seek(pos) && StartsWith(dump.File(), "Results\t");
}

} // namespace

bool RunReplayedEntry(const std::string& dumpFile, int64_t pos, const std::function<QorStatus()>& entry,
                      QorStatus& status)
{
   try {
      status = entry();
      return true;
   } catch (const std::exception& e) {
      if (!HasResults(dumpFile, pos)) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "QorRerun: the recorded call of %1 did not finish: the dump holds no results. The replayed call "
                 "raised as well: %2",
                 dumpFile, e.what());
         return false;
      }
      QorStatus recorded = QOR_FAILURE;
      std::list<Brakvel::Ref<QorRecommendation>> recs;
      int64_t at = pos;
      ReadResults(dumpFile, at, recorded, recs);
      QOR_LOG(qorLogVar, QorLevel::error,
              "QorRerun: the replayed call raised: %1. The recorded call of %2 did not raise: it finished with "
              "status %3 and %4 recommendations",
              e.what(), dumpFile, static_cast<int>(recorded), recs.size());
      return false;
   }
}

bool ReportUnfinishedRecord(const std::string& dumpFile, int64_t pos, QorStatus replayedStatus,
                            size_t replayedCount)
{
   if (HasResults(dumpFile, pos)) {
      return false;
   }
   QOR_LOG(qorLogVar, QorLevel::error,
           "QorRerun: the recorded call of %1 did not finish: the dump holds no results. The replayed call did not "
           "raise: it finished with status %2 and %3 recommendations",
           dumpFile, static_cast<int>(replayedStatus), replayedCount);
   return true;
}

} // namespace QorCallInputs

void QorRebalanceModule::LoadInputProposeActions(const std::string& dumpFile, int64_t& pos, bool& fixStats)
{
   // Without the record the flag is the one the engine always records for
   // the simulator's calls.
   fixStats = true;
   QorCallInputs::ReadInputProposeActions(dumpFile, pos, fixStats);
}

void QorResourceModule::LoadInputMapVm(FILE* file, std::vector<QorId>& ids)
{
   const size_t count = QorDumpReadCount(file, "%d\n");
   for (size_t i = 0; i < count; i++) {
      unsigned long id = 0;
      QorDumpReadFields(file, {QorDumpAny("input VM id")}, "%lu\t", &id);
      ids.push_back(static_cast<QorId>(id));
   }
   QorDumpRead(file, "\n");
}

void QorResourceModule::LoadRecommendations(const std::string& dumpFile, int64_t& pos, QorStatus& status,
                                            std::list<Brakvel::Ref<QorRecommendation>>& results)
{
   QorCallInputs::ReadResults(dumpFile, pos, status, results);
}

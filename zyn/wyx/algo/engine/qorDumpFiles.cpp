// The dump file of one entry call: the head (version, class key, module,
// server record, configuration, statistics), the input and results records
// the entry appends, the close of each write and the pruning of the dump
// directory; and the frame that puts them around an entry's work.
//
// A dump must never change the call it records, so no writer lets an
// exception out: a failure is logged and the record (or the whole dump) left
// out. A dump whose head could not be written completely leaves no file.

#include "wyx/algo/engine/qorDumpFiles.h"

#include "brakvel/system.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/zynQorUtil.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Dumps are pruned by this pattern: every file of the directory that matches
// it counts against the one limit, whichever call wrote it.
const char* const kDumpPattern = "*.dump*";

// One write of a dump file: opened in the given fopen mode; Close closes it
// as every write of a dump is closed (deleting a file whose close failed);
// when a write raised first, the destructor just closes it.
class DumpFileWrite {
public:
   DumpFileWrite(std::string path, const char* mode) : _path(std::move(path)), _file(fopen(_path.c_str(), mode))
   {
      if (_file == nullptr) {
         const int error = errno;
         throw QorException("cannot open the dump " + _path + ": " + strerror(error));
      }
   }
   ~DumpFileWrite()
   {
      if (_file != nullptr) {
         fclose(_file);
      }
   }
   DumpFileWrite(const DumpFileWrite&) = delete;
   DumpFileWrite& operator=(const DumpFileWrite&) = delete;

   FILE* File() const { return _file; }
   bool Close() { return QorModule::CloseQorDumpFileHandle(_path, std::exchange(_file, nullptr)); }

private:
   std::string _path;
   FILE* _file;
};

// Removes what was written of a head that failed, so that no dump without
// its whole head stays behind for the readers (or counts against the space
// limit).
void RemovePartialDump(const std::string& path)
{
   try {
      Brakvel::System::GetSystemFactory()->CreateFile(path)->Delete();
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::warning, "Cannot remove the partial dump %1: %2", path, e.what());
   }
}

// The sequence number of a call's dump among the calls of its kind that this
// process dumped into the same directory at the same millisecond: 1 for the
// first (named as ever), 2, 3 ... for the later ones, which would otherwise
// write the first one's path and replace its dump. Modules sharing a
// directory share the numbering; only the last millisecond of each
// directory and call kind is remembered.
unsigned NextDumpSequence(const std::string& dir, const std::string& callType, QorTime timeStampUs)
{
   struct Last {
      QorTime ms;
      unsigned sequence;
   };
   static std::mutex lock;
   static std::map<std::pair<std::string, std::string>, Last> last;
   const QorTime ms = timeStampUs / 1000;
   std::lock_guard<std::mutex> guard(lock);
   auto [it, inserted] = last.try_emplace({dir, callType}, Last{ms, 1});
   if (!inserted) {
      it->second.sequence = it->second.ms == ms ? it->second.sequence + 1 : 1;
      it->second.ms = ms;
   }
   return it->second.sequence;
}

} // namespace

std::string QorModule::DumpDomain(QorCallType callType, QorDomainConfig* cfg, QorDomainStats* stats)
{
   const QorOptions* options = GetOptions();
   if (options->GetIntOption(QOR_OPT_DUMP_SPACE) == 0 ||
       (callType == MAP_VM && !options->GetBoolOption(QOR_OPT_QORDUMP_MAP_VM)) ||
       (callType == PROPOSE_RES_ACTIONS && !options->GetBoolOption(QOR_OPT_QORDUMP_RES_ACTIONS))) {
      return std::string();
   }
   // Only placement calls have a minimal form: the VMs to power on without
   // their statistics.
   const bool minimal = callType == MAP_VM && options->GetBoolOption(QOR_OPT_ENABLE_MINIMAL_DUMPING);

   std::string path;
   bool created = false;
   try {
      if (static_cast<unsigned>(callType) >= QOR_CALL_TYPE_COUNT) {
         throw QorException("unknown call type " + std::to_string(static_cast<int>(callType)));
      }
      if (cfg == nullptr || _spiInst == nullptr || (stats == nullptr && !minimal)) {
         throw QorException(std::string("no ") +
                            (cfg == nullptr ? "configuration" : _spiInst == nullptr ? "server" : "statistics") +
                            " to dump");
      }
      options->GetNewDumpFile(
         cfg->_timeStamp, _qorCallTypes[callType], path,
         NextDumpSequence(options->GetQorDumpDir(), _qorCallTypes[callType], cfg->_timeStamp));
      DumpFileWrite dump(path, "w");
      created = true;
      FILE* file = dump.File();
      QorDumpWrite(file, "VERSION\t%d\n", QOR_DUMP_VERSION);
      QorDumpWrite(file, "%s\n", QorDumpStr(GetClassKey()));
      Dump(file);
      _spiInst->_dumpTimeStamp = _spiInst->GetCurrentTime();
      _spiInst->Dump(file);
      cfg->Dump(file, minimal);
      if (!minimal) {
         stats->Dump(file);
      }
      // A head that did not close is deleted by the close: the call then has
      // no dump, rather than records that would start a file without a head.
      if (!dump.Close()) {
         return std::string();
      }
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in dump: %1", e.what());
      if (created) {
         RemovePartialDump(path);
      }
      return std::string();
   }
   QOR_LOG(qorLogVar, QorLevel::info, "Qordump written: %1", path);
   return path;
}

void QorModule::FinishQorDump(const std::string& path)
{
   if (path.empty()) {
      return;
   }
   // A negative DumpSpace keeps every dump.
   const int32_t spaceMB = GetOptions()->GetIntOption(QOR_OPT_DUMP_SPACE);
   if (spaceMB <= 0) {
      return;
   }
   // A file directly under "/" is never pruned: that would walk the root
   // directory.
   const size_t slash = path.rfind('/');
   if (slash == std::string::npos || slash == 0) {
      return;
   }
   try {
      ZynQorUtil::EnforceSpaceLimit(path.substr(0, slash), kDumpPattern, static_cast<int64_t>(spaceMB) * 1048576);
   } catch (const std::exception& e) {
      // Another module sharing the directory may have removed a file, or
      // the directory itself; the call's result stands.
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in dump: %1", e.what());
   }
}

bool QorModule::CloseQorDumpFileHandle(const std::string& path, FILE* file)
{
   if (file == nullptr) {
      return false;
   }
   if (fclose(file) == 0) {
      return true;
   }
   const int error = errno;
   QOR_LOG(qorLogVar, QorLevel::warning, "Closing the dump failed for %1 with error %2. Deleting the file", path,
           strerror(error));
   Brakvel::Ref<Brakvel::System::File> dumpFile = Brakvel::System::GetSystemFactory()->CreateFile(path);
   if (dumpFile->Exists()) {
      dumpFile->Delete();
   }
   return false;
}

bool QorResourceModule::DumpInputProposeActions(const std::string& path, bool fixStats)
{
   if (path.empty()) {
      return false;
   }
   try {
      DumpFileWrite dump(path, "a");
      QorDumpWrite(dump.File(), "InputProposeActions\t%hd\n", static_cast<short>(fixStats ? 1 : 0));
      return dump.Close();
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in DumpInputProposeActions: %1", e.what());
      return false;
   }
}

bool QorResourceModule::DumpInputMapVm(const std::string& path, const std::vector<QorVm*>& vms, int recParents)
{
   if (path.empty()) {
      return false;
   }
   try {
      DumpFileWrite dump(path, "a");
      FILE* file = dump.File();
      QorDumpWrite(file, "InputMapVm\t0\t%d\t%zu\n", recParents, vms.size());
      for (const QorVm* vm : vms) {
         QorDumpWrite(file, "%lu\t", static_cast<unsigned long>(vm->GetId()));
      }
      QorDumpWrite(file, "\n");
      return dump.Close();
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in DumpInputMapVm: %1", e.what());
      return false;
   }
}

bool QorResourceModule::DumpInputMapVm(const std::string& path,
                                       const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, int recParents)
{
   if (path.empty()) {
      return false;
   }
   try {
      DumpFileWrite dump(path, "a");
      FILE* file = dump.File();
      QorDumpWrite(file, "InputMapVm\t1\t%d\t", recParents);
      // Each group's record carries its position and its prerequisites'.
      SetPosInList(groups);
      QorDumpWrite(file, "%zu\n", groups.size());
      for (const Brakvel::Ref<QorInitPlaceGroup>& group : groups) {
         group->Dump(file);
      }
      return dump.Close();
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in DumpInputMapVm: %1", e.what());
      return false;
   }
}

bool QorResourceModule::DumpRecommendations(const std::string& path, QorStatus status,
                                            const std::list<Brakvel::Ref<QorRecommendation>>& recs)
{
   if (path.empty()) {
      return false;
   }
   try {
      DumpFileWrite dump(path, "a");
      FILE* file = dump.File();
      QorDumpWrite(file, "Results\t%d\t", static_cast<int>(status));
      // Each recommendation's record carries its position and its
      // prerequisites'.
      SetPosInList(recs);
      QorDumpWrite(file, "%zu\n", recs.size());
      for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
         rec->Dump(file);
      }
      return dump.Close();
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in DumpRecommendations: %1", e.what());
      return false;
   }
}

void QorRebalanceModule::DumpResults(QorStatus status, const std::string& path,
                                     const std::list<Brakvel::Ref<QorRecommendation>>& recs)
{
   if (path.empty()) {
      return;
   }
   DumpRecommendations(path, status, recs);
   FinishQorDump(path);
}

// ------------------------------------------------------------ entry frame

QorEntryFrame::QorEntryFrame(QorModule& module, QorCallType callType, std::string entryName, QorDomainConfig* cfg,
                             QorDomainStats* stats)
   : _module(module), _entryName(std::move(entryName)), _cfg(cfg), _stats(stats),
     _path(module.DumpDomain(callType, cfg, stats))
{
}

void QorEntryFrame::DumpInputProposeActions(bool fixStats)
{
   if (_path.empty() || _recordFailed) {
      return;
   }
   _recordFailed = !QorResourceModule::DumpInputProposeActions(_path, fixStats);
}

void QorEntryFrame::DumpInputMapVm(const std::vector<QorVm*>& vms, int recParents)
{
   if (_path.empty() || _recordFailed) {
      return;
   }
   _recordFailed = !QorResourceModule::DumpInputMapVm(_path, vms, recParents);
}

void QorEntryFrame::DumpInputMapVm(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, int recParents)
{
   if (_path.empty() || _recordFailed) {
      return;
   }
   _recordFailed = !QorResourceModule::DumpInputMapVm(_path, groups, recParents);
}

QorStatus QorEntryFrame::CheckDomain(bool fixStats, QorFaults& faults, bool fixOverhead, bool checkGroups) const
{
   return _module.CheckDomain(_cfg, _stats, faults, fixStats, fixOverhead, checkGroups);
}

QorStatus QorEntryFrame::EndAfterFailedCheck(QorStatus status)
{
   QOR_LOG(qorLogVar, QorLevel::error, "CheckDomain failed, %1 not run", _entryName);
   return End(status, std::list<Brakvel::Ref<QorRecommendation>>());
}

QorStatus QorEntryFrame::End(QorStatus status, const std::list<Brakvel::Ref<QorRecommendation>>& recs)
{
   if (_path.empty() || _ended) {
      return status;
   }
   _ended = true;
   // After a record that failed (its file may have been deleted by a failed
   // close) the results would start a file without a head: they are left
   // out, and the directory is still kept within its limit.
   if (!_recordFailed) {
      _recordFailed = !QorResourceModule::DumpRecommendations(_path, status, recs);
   }
   _module.FinishQorDump(_path);
   return status;
}

// Replay of dumped engine calls: each driver rebuilds the engine's state from
// a dump, calls the recorded entry again with the recorded input, and
// compares the status and recommendations with the recorded ones. A replay
// writes no dump of its own: the rebuilt option table has no dump directory,
// and the drivers turn dumping off before the entry runs.

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorCallInputs.h"
#include "wyx/algo/tools/qorDumpReadFile.h"

#include <exception>
#include <utility>
#include <vector>

namespace {

// The state of one replay: the rebuilt objects and the offset of the next
// section.
struct ReplayState {
   Brakvel::Ref<QorModule> module;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
   int64_t pos = -1;
};

// Rebuilds the dump's model part and checks that its module is of the kind
// the call needs (M); null when either fails (logged).
template <class M>
M* Reconstruct(const std::string& dumpFile, ReplayState& state)
{
   QorModule::ReconstructDomain(dumpFile, state.pos, state.module, state.config, state.stats, state.spi);
   if (state.pos < 0) {
      return nullptr;
   }
   M* module = dynamic_cast<M*>(state.module.GetPtr());
   if (module == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "Replay: the module class %1 of the dump %2 does not match its call type",
              state.module->GetClassKey(), dumpFile);
      return nullptr;
   }
   // The entries dump their calls while DumpSpace is not 0; the rebuilt
   // table has no dump directory, so a dump would land in "/". A replay
   // writes none.
   if (module->GetOptions()->SetOption("DumpSpace", "0") != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "Replay: cannot turn dumping off for %1", dumpFile);
      return nullptr;
   }
   return module;
}

void PrintFaults(const QorFaults& faults, const ReplayState& state)
{
   if (!faults.IsEmpty()) {
      faults.Print(ZYNLOG_LEVEL_WARNING, state.config.GetPtr());
   }
}

// Runs one driver body; any exception fails the replay with an error line.
template <class Body>
bool Guarded(const char* driver, const std::string& dumpFile, Body body)
{
   try {
      return body();
   } catch (const std::exception& e) {
      QOR_LOG(qorLogVar, QorLevel::error, "Exception in %1 of %2: %3", driver, dumpFile, e.what());
      return false;
   }
}

// The propose entries share everything but the entry called.
template <class Entry>
bool ReplayPropose(const char* driver, const std::string& dumpFile, bool loadPreviousResults, Entry entry)
{
   return Guarded(driver, dumpFile, [&]() {
      ReplayState state;
      QorRebalanceModule* module = Reconstruct<QorRebalanceModule>(dumpFile, state);
      if (module == nullptr) {
         return false;
      }
      bool fixStats = true;
      if (QorCallInputs::ReadInputProposeActions(dumpFile, state.pos, fixStats) != QorCallInputs::Read::kOk) {
         return false;
      }
      QorRecList recs;
      QorFaults faults;
      QorStatus status = QOR_FAILURE;
      if (!QorCallInputs::RunReplayedEntry(dumpFile, state.pos,
                                           [&]() { return entry(*module, fixStats, state, recs, faults); }, status)) {
         return false;
      }
      PrintFaults(faults, state);
      if (!loadPreviousResults) {
         return false;
      }
      return QorResourceModule::ValidateRecommendations(dumpFile, state.pos, status, recs);
   });
}

// Every prerequisite link that touches a recommendation of the list, as
// (dependent, prerequisite) pairs, each once.
std::vector<std::pair<Brakvel::Ref<QorRecommendation>, Brakvel::Ref<QorRecommendation>>>
LinksOf(const QorRecList& recs)
{
   std::vector<std::pair<Brakvel::Ref<QorRecommendation>, Brakvel::Ref<QorRecommendation>>> links;
   const auto add = [&links](QorRecommendation* dependent, QorRecommendation* prerequisite) {
      for (const auto& link : links) {
         if (link.first.GetPtr() == dependent && link.second.GetPtr() == prerequisite) {
            return;
         }
      }
      links.emplace_back(Brakvel::Ref<QorRecommendation>(dependent), Brakvel::Ref<QorRecommendation>(prerequisite));
   };
   for (const auto& rec : recs) {
      for (const auto& prereq : rec->GetPrerequisites()) {
         add(rec.GetPtr(), prereq.GetPtr());
      }
      for (QorRecommendation* dependent : rec->GetDependents()) {
         add(dependent, rec.GetPtr());
      }
   }
   return links;
}

// A storage migration's own equality looks at its device ids only, which is
// what merging recommendations needs; a replay that moves the disks of
// another VM, or from or to another datastore, did not answer as recorded.
// Both recommendations are equal as recommendations (same action count,
// classes in the same order).
bool SameStorageMoves(const QorRecommendation& replayed, const QorRecommendation& recorded)
{
   for (auto a = replayed._action.begin(), b = recorded._action.begin();
        a != replayed._action.end() && b != recorded._action.end(); ++a, ++b) {
      const auto* mine = dynamic_cast<const QorActionStorageZabrix*>(a->GetPtr());
      const auto* theirs = dynamic_cast<const QorActionStorageZabrix*>(b->GetPtr());
      if (mine == nullptr || theirs == nullptr) {
         continue;
      }
      if (mine->_realVmId != theirs->_realVmId || mine->_vmId != theirs->_vmId ||
          mine->_srcId != theirs->_srcId || mine->_dstId != theirs->_dstId) {
         return false;
      }
   }
   return true;
}

// Whether a loaded placement group is the record of a fault-tolerant pair:
// a pair writes the same record as a group of VMs, so it is told by what it
// holds. A pair is two entries, a fault-tolerance primary and then its
// secondary, the secondary's entry depending on the primary's, with no links
// to other groups. Any other group (an atomic group of several VMs among
// them) is placed as the group it was recorded as.
bool IsFtPairRecord(const QorInitPlaceGroup& group)
{
   if (group._vms.size() != 2 || !group.GetPrerequisites().empty() || !group.GetDependents().empty()) {
      return false;
   }
   const QorInitPlaceVm& first = *group._vms.front();
   const QorInitPlaceVm& second = *group._vms.back();
   const QorVm* primary = first.GetVm().GetPtr();
   const QorVm* secondary = second.GetVm().GetPtr();
   if (primary == nullptr || secondary == nullptr || !primary->_ftInfo || !secondary->_ftInfo ||
       !primary->_ftInfo->_isPrimary || secondary->_ftInfo->_isPrimary) {
      return false;
   }
   const auto& prerequisites = second.GetPrerequisites();
   return prerequisites.size() == 1 && prerequisites.begin()->GetPtr() == &first && first.GetPrerequisites().empty();
}

} // namespace

bool QorResourceModule::ValidateRecommendations(const std::string& dumpFile, int64_t& pos, QorStatus replayedStatus,
                                                QorRecList& replayedRec)
{
   QorStatus recordedStatus = QOR_FAILURE;
   QorRecList recorded;
   const QorCallInputs::Read read = QorCallInputs::ReadResults(dumpFile, pos, recordedStatus, recorded);
   if (read == QorCallInputs::Read::kMissing) {
      // Compared as a failed call without recommendations, as the readers
      // take a missing section; said plainly first.
      QorCallInputs::ReportUnfinishedRecord(dumpFile, pos, replayedStatus, replayedRec.size());
   }
   // A results section that is there but does not read is damage: never a
   // match, whatever was read of it.
   bool match = read != QorCallInputs::Read::kDamaged && read != QorCallInputs::Read::kNoFile &&
                recordedStatus == replayedStatus && recorded.size() == replayedRec.size();
   if (match && !replayedRec.empty()) {
      // The recommendation sets are ordered by id: the links are taken out
      // while the ids change and put back after, so that no set holds an
      // element whose key changed under it.
      const auto links = LinksOf(replayedRec);
      for (const auto& link : links) {
         link.first->DeletePrerequisite(link.second.GetPtr());
      }
      auto replayed = replayedRec.begin();
      for (auto it = recorded.begin(); it != recorded.end(); ++it, ++replayed) {
         (*replayed)->_id = (*it)->_id;
         if (**replayed != **it || !SameStorageMoves(**replayed, **it)) {
            match = false;
            break;
         }
      }
      for (const auto& link : links) {
         link.first->AddPrerequisite(link.second.GetPtr());
      }
   }
   if (match) {
      return true;
   }
   DumpRecommendations(dumpFile + "-replay", replayedStatus, replayedRec);
   return false;
}

bool QorRebalanceModule::ReplayProposeResActions(const std::string& dumpFile, bool loadPreviousResults)
{
   return ReplayPropose("ReplayProposeResActions", dumpFile, loadPreviousResults,
                        [](QorRebalanceModule& module, bool fixStats, ReplayState& state, QorRecList& recs,
                           QorFaults& faults) {
                           return module.ProposeResActions(fixStats, state.config.GetPtr(), state.stats.GetPtr(),
                                                           recs, faults);
                        });
}

bool QorRebalanceModule::ReplayProposeNonResActions(const std::string& dumpFile, bool loadPreviousResults,
                                                    const char* csvDir)
{
   return ReplayPropose("ReplayProposeNonResActions", dumpFile, loadPreviousResults,
                        [csvDir](QorRebalanceModule& module, bool fixStats, ReplayState& state, QorRecList& recs,
                                 QorFaults& faults) {
                           module.SetCsvDir(csvDir);
                           return module.ProposeNonResActions(fixStats, state.config.GetPtr(),
                                                              state.stats.GetPtr(), recs, faults);
                        });
}

bool QorRebalanceModule::ReplayMapVm(const std::string& dumpFile, bool loadPreviousResults)
{
   return Guarded("ReplayMapVm", dumpFile, [&]() {
      ReplayState state;
      QorRebalanceModule* module = Reconstruct<QorRebalanceModule>(dumpFile, state);
      if (module == nullptr) {
         return false;
      }
      QorDomainConfig* cfg = state.config.GetPtr();
      int kind = 0;
      int recParents = 0;
      std::vector<QorVm*> vms;
      QorInitPlaceGroupList groups;
      {
         QorDumpReadFile dump(dumpFile);
         if (dump.File() == nullptr || !dump.Seek(state.pos)) {
            return false;
         }
         FILE* file = dump.File();
         try {
            QorDumpReadFields(file, {{"InputMapVm kind", 0, 1}, QorDumpSigned("InputMapVm recParents")},
                              "InputMapVm\t%d\t%d\t", &kind, &recParents);
            if (kind == 0) {
               std::vector<QorId> ids;
               LoadInputMapVm(file, ids);
               for (const QorId id : ids) {
                  const Brakvel::Ref<QorVm> vm = cfg->FindVmWithId(id);
                  if (vm) {
                     vms.push_back(vm.GetPtr());
                  }
               }
            } else {
               LoadGraph(groups, file);
            }
         } catch (const QorException& e) {
            QOR_LOG(qorLogVar, QorLevel::error, "Exception in ReplayMapVm: %1", e.what());
            return false;
         }
         state.pos = dump.Tell();
      }
      for (auto it = groups.begin(); it != groups.end(); ++it) {
         QorInitPlaceGroup& group = **it;
         for (const auto& entry : group._vms) {
            const Brakvel::Ref<QorVm> vm = cfg->FindVmWithId(entry->GetVmId());
            if (!vm) {
               QOR_LOG(qorLogVar, QorLevel::error, "ReplayMapVm: VM %1 of a placement group is not in the dump %2",
                       entry->GetVmId(), dumpFile);
               return false;
            }
            entry->SetVm(vm);
         }
         if (IsFtPairRecord(group)) {
            // The new group takes the old one's place in the list, not its
            // links (a fault-tolerant pair has none).
            Brakvel::Ref<QorInitPlaceGroup> ft =
               Brakvel::MakeRef<QorInitPlaceFtGroup>(group._vms.front()->GetVm(), group._vms.back()->GetVm());
            SetPosInList(ft->_vms);
            *it = ft;
         }
      }
      QorRecList recs;
      QorFaults faults;
      QorStatus status = QOR_FAILURE;
      if (!QorCallInputs::RunReplayedEntry(
             dumpFile, state.pos,
             [&]() {
                return kind == 0 ? module->DispatchMapVm(cfg, state.stats.GetPtr(), vms, recParents, recs, faults)
                                 : module->DispatchMapVm(cfg, state.stats.GetPtr(), groups, recParents, recs, faults);
             },
             status)) {
         return false;
      }
      PrintFaults(faults, state);
      if (!loadPreviousResults) {
         return false;
      }
      return ValidateRecommendations(dumpFile, state.pos, status, recs);
   });
}

// ------------------------------------------------------------ storage

bool QorStorageIOModule::ReplayProposeActions(const std::string& dumpFile, bool proposeEvacuations)
{
   return Guarded("ReplayProposeActions", dumpFile, [&]() {
      ReplayState state;
      QorStorageIOModule* module = Reconstruct<QorStorageIOModule>(dumpFile, state);
      if (module == nullptr) {
         return false;
      }
      QorRecList recs;
      QorFaults faults;
      QorStatus status = QOR_OK;
      const bool returned = QorCallInputs::RunReplayedEntry(
         dumpFile, state.pos,
         [&]() {
            if (proposeEvacuations) {
               // The engine records QOR_OK for an evacuation call.
               module->ProposeEvacuations(state.config.GetPtr(), state.stats.GetPtr(), recs, faults);
               return QOR_OK;
            }
            return module->ProposeActions(state.config.GetPtr(), state.stats.GetPtr(), recs, faults);
         },
         status);
      if (!returned) {
         return false;
      }
      PrintFaults(faults, state);
      return ValidateRecommendations(dumpFile, state.pos, status, recs);
   });
}

bool QorStorageIOModule::ReplayMapVm(const std::string& dumpFile)
{
   return Guarded("ReplayMapVm", dumpFile, [&]() {
      ReplayState state;
      QorStorageIOModule* module = Reconstruct<QorStorageIOModule>(dumpFile, state);
      if (module == nullptr) {
         return false;
      }
      std::vector<QorVm*> vms;
      {
         QorDumpReadFile dump(dumpFile);
         if (dump.File() == nullptr || !dump.Seek(state.pos)) {
            return false;
         }
         FILE* file = dump.File();
         try {
            int kind = 0;
            int recParents = 0;
            QorDumpReadFields(file, {{"InputMapVm kind", 0, 1}, QorDumpSigned("InputMapVm recParents")},
                              "InputMapVm\t%d\t%d\t", &kind, &recParents);
            std::vector<QorId> ids;
            LoadInputMapVm(file, ids);
            for (const QorId id : ids) {
               const Brakvel::Ref<QorVm> vm = state.config->FindVmWithId(id);
               // The configuration's reader has already turned every disk
               // chain back to run from the top (also of VMs that no
               // datastore lists); turning them again would reverse them.
               if (vm) {
                  vms.push_back(vm.GetPtr());
               }
            }
         } catch (const QorException& e) {
            QOR_LOG(qorLogVar, QorLevel::error, "Exception in ReplayMapVm: %1", e.what());
            return false;
         }
         state.pos = dump.Tell();
      }
      if (vms.empty()) {
         QOR_LOG(qorLogVar, QorLevel::error, "ReplayMapVm: no VM of the input of %1 is in the dump", dumpFile);
         return false;
      }
      QorRecList recs;
      QorFaults faults;
      // Only the first VM is placed, as the engine's storage placement does.
      QorStatus status = QOR_FAILURE;
      if (!QorCallInputs::RunReplayedEntry(
             dumpFile, state.pos,
             [&]() {
                return module->StorageMapVm(state.config.GetPtr(), state.stats.GetPtr(), vms.front(), true, recs,
                                            faults);
             },
             status)) {
         return false;
      }
      PrintFaults(faults, state);
      return ValidateRecommendations(dumpFile, state.pos, status, recs);
   });
}

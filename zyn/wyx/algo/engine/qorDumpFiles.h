// The frame of one entry call: the steps every module entry takes around its
// own work, in this order:
//
//    QorEntryFrame frame(*this, PROPOSE_NON_RES_ACTIONS, "ProposeNonResActions", cfg, stats); // dump head
//    frame.DumpInputProposeActions(fixStats);                                               // input record
//    QorStatus status = frame.CheckDomain(fixStats, faults);                                // check, repair
//    if (status != QOR_OK) {
//       return frame.EndAfterFailedCheck(status);   // error line, results record, pruning
//    }
//    ... the entry's own work, filling recs and faults ...
//    return frame.End(status, recs);                // results record, pruning
//
// An entry that does more around the check (the resource-actions entry marks
// its caches invalid before it and rebuilds the server's allocation tree
// after it) does so between the steps.
//
// A call whose options leave it undumped (or whose head could not be written)
// takes the same steps; only the dump records are left out. The dump steps
// never throw: a dump that fails is logged and never changes the call's
// status, recommendations or faults.
#pragma once

#include "wyx/algo/qorModule.h"
#include "wyx/algo/base/qorTypes.h"

#include <list>
#include <string>
#include <vector>

class QorDomainConfig;
class QorDomainStats;
class QorFaults;
class QorInitPlaceGroup;
class QorRecommendation;
class QorVm;

class QorEntryFrame {
public:
   // Writes the head of the call's dump (QorModule::DumpDomain). entryName
   // names the entry in the log ("ProposeNonResActions").
   QorEntryFrame(QorModule& module, QorCallType callType, std::string entryName, QorDomainConfig* cfg,
                 QorDomainStats* stats);
   QorEntryFrame(const QorEntryFrame&) = delete;
   QorEntryFrame& operator=(const QorEntryFrame&) = delete;

   // The dump's path; empty when the call is not dumped.
   const std::string& GetDumpPath() const { return _path; }

   // The call's input record.
   void DumpInputProposeActions(bool fixStats);
   void DumpInputMapVm(const std::vector<QorVm*>& vms, int recParents);
   void DumpInputMapVm(const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups, int recParents);

   // The module's CheckDomain on the call's model; the entries of the
   // rebalance module fix overheads and check the pool tree.
   QorStatus CheckDomain(bool fixStats, QorFaults& faults, bool fixOverhead = true, bool checkGroups = true) const;

   // Ends a call whose check failed: the error line "CheckDomain failed,
   // <entry> not run", the results record with the status and no
   // recommendations, and the pruning. Answers the status.
   QorStatus EndAfterFailedCheck(QorStatus status);

   // Ends the call: the results record with the status and the
   // recommendations, and the pruning. Answers the status. A call ends once:
   // a second end writes nothing.
   QorStatus End(QorStatus status, const std::list<Brakvel::Ref<QorRecommendation>>& recs);

private:
   QorModule& _module;
   std::string _entryName;
   QorDomainConfig* _cfg;
   QorDomainStats* _stats;
   std::string _path;
   bool _recordFailed = false; // a record after the head was not written
   bool _ended = false;
};

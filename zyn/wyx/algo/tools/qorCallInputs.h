// Readers of the per-call sections of a dump that report whether the section
// read whole; the public readers of the module classes (qorModule.h,
// qorRebalanceModule.h) are built on them.
#pragma once

#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>

class QorRecommendation;

namespace QorCallInputs {

// The outcome of reading one section.
enum class Read {
   kOk,       // the section read whole
   kMissing,  // no such section at the position (the dump ends there, or
              // another record stands there)
   kDamaged,  // the section started but did not read whole (logged)
   kNoFile,   // the dump could not be opened or positioned (logged)
};

// "InputProposeActions\t%d\n" at pos; pos is advanced past it on kOk.
Read ReadInputProposeActions(const std::string& dumpFile, int64_t& pos, bool& fixStats);

// The results section at pos: status and recommendations (appended); pos is
// advanced past it on kOk. Without a section the status is QOR_FAILURE.
Read ReadResults(const std::string& dumpFile, int64_t& pos, QorStatus& status,
                 std::list<Brakvel::Ref<QorRecommendation>>& results);

// Runs `entry`, the replayed engine call of the dump whose input section
// ends at pos, and answers whether it returned (its status in `status`).
// When it raises, the replay cannot be compared: the error says so, with
// whether the recorded call finished (the dump holds its results) or raised
// too (a call that raised left no results behind).
bool RunReplayedEntry(const std::string& dumpFile, int64_t pos, const std::function<QorStatus()>& entry,
                      QorStatus& status);

// Whether the dump has no results section at pos: the recorded call did
// not finish. Logs that at error level, with what the replay did instead.
bool ReportUnfinishedRecord(const std::string& dumpFile, int64_t pos, QorStatus replayedStatus,
                            size_t replayedCount);

} // namespace QorCallInputs

// Readers of the per-call sections of a dump that report whether the section
// read whole; the public readers of the module classes (qorModule.h,
// qorRebalanceModule.h) are built on them.
#pragma once

#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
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

} // namespace QorCallInputs

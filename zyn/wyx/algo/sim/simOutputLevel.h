// The level of qorlab's standard output (-l) and the run's summary, which is
// written whatever that level: it is the run's result, not a trace of it.
#pragma once

#include "brakvel/log.h"

#include <algorithm>

// -l 0 to 3: errors, warnings, info, verbose (the default without -l).
constexpr int kQorSimMaxOutputLevel = 3;
inline int QorSimOutputLevel(int level)
{
   static const int kLevels[kQorSimMaxOutputLevel + 1] = {
      Brakvel::Service::Logger::error, Brakvel::Service::Logger::warning, Brakvel::Service::Logger::info,
      Brakvel::Service::Logger::verbose};
   return kLevels[std::clamp(level, 0, kQorSimMaxOutputLevel)];
}

// While it lives, every logger that follows the default logger writes
// verbose lines too: the summary at the end of a run is written in full at
// every output level. The default logger's level comes back after.
class QorSimSummaryScope {
public:
   QorSimSummaryScope() : _previous(Brakvel::Service::GetDefaultLogger()->GetLevel())
   {
      Brakvel::Service::GetDefaultLogger()->SetLevel(std::max(_previous, int{Brakvel::Service::Logger::verbose}));
   }
   ~QorSimSummaryScope() { Brakvel::Service::GetDefaultLogger()->SetLevel(_previous); }
   QorSimSummaryScope(const QorSimSummaryScope&) = delete;
   QorSimSummaryScope& operator=(const QorSimSummaryScope&) = delete;

private:
   int _previous;
};

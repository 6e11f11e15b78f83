// Profiler timers and the enclosing statistics builder.

#include "profiling/zynProfiler.h"

#include "brakvel/log.h"
#include "brakvel/perfCounter.h"
#include "brakvel/system.h"
#include "common/zynTls.h"
#include "common/zynUtil.h"

#include <mutex>

namespace Zyn {
namespace Profiler {

using Brakvel::Service::Logger;

// Times a scope from a Timer's construction to its destruction, then adds one sample to the
// builder its caller passed, if any, and logs a warning when the scope was slow.
const char* const ActivationStats = "ActivationStats";

Logger* profLogger = nullptr;

void Init()
{
   static std::once_flag once;
   // Timers on several threads may arrive together; call_once holds the others back until
   // profLogger is set.
   std::call_once(once, [] { profLogger = ZynUtil_NewLogger("ZynProfiler"); });
}

Brakvel::PerfCounter::LwStatsBuilder* GetEnclosingStatsBuilder()
{
   ZynLro* lro = ZynTLS::Get()->_myLro;
   if (lro != nullptr) {
      // Returned even when null, with no fallback to the thread's builder.
      return lro->GetStatsBuilder();
   }
   return Brakvel::PerfCounter::LwStatsBuilder::GetThreadBuilder();
}

Timer::Timer(std::string scopeName, std::string cntrName, Brakvel::PerfCounter::LwStatsBuilder* sb, Clock clock)
   : _scopeName(std::move(scopeName)),
     _cntrName(std::move(cntrName)),
     _clock(clock != nullptr ? clock : &Brakvel::System::GetMonotonicTime),
     _startTime(_clock()),
     _sb(sb)
{
   // Timers may run before a program's start-up made the logger (tests,
   // library code): they make it themselves.
   Init();
   _logger = profLogger;
}

Timer::~Timer()
{
   if (!_pred) {
      return;
   }
   // Rounds down to whole milliseconds: 2,000,999 microseconds give 2000, which is not above the
   // threshold of 2000, so nothing is warned.
   const int64_t elapsedMs = (_clock() - _startTime) / 1000;
   if (_sb != nullptr) {
      if (_error) {
         _sb->AddSample("Error", 1);
         BRAKVEL_LOG(_logger, Logger::trivia, "Ctr: %1 = 1", "Error");
      } else {
         _sb->AddSample(_cntrName, elapsedMs);
         BRAKVEL_LOG(_logger, Logger::trivia, "Ctr: %1 = %2 ms", _cntrName, elapsedMs);
      }
   }
   // Stands outside the builder check, so a slow scope warns even with a null builder or after
   // SetError.
   if (elapsedMs > _warnThresholdMs) {
      BRAKVEL_LOG(_logger, Logger::warning, "%1 [%2] took %3 ms", _scopeName, _cntrName, elapsedMs);
   }
}

} // namespace Profiler
} // namespace Zyn

// Profiler timers: a scope guard that adds a scope's elapsed time to the
// enclosing statistics builder and warns when the scope was slow.
#pragma once

#include <cstdint>
#include <string>

namespace Brakvel {
namespace PerfCounter {
class LwStatsBuilder;
}
namespace Service {
class Logger;
}
} // namespace Brakvel

namespace Zyn {
namespace Profiler {

// The statistics scope of work items and activations.
extern const char* const ActivationStats;

// The profiler's logger "ZynProfiler"; null until Init.
extern Brakvel::Service::Logger* profLogger;

// Creates the profiler's logger; called once by every program's start-up.
// Later calls do nothing.
void Init();

// The statistics builder of the calling thread's long-running operation
// when it has one, else the thread's builder of the published map.
Brakvel::PerfCounter::LwStatsBuilder* GetEnclosingStatsBuilder();

class Timer {
public:
   // A monotonic clock in microseconds.
   using Clock = int64_t (*)();

   // Starts timing. `sb` may be null (nothing is recorded then). The clock
   // is the platform's monotonic time unless a test passes its own.
   Timer(std::string scopeName, std::string cntrName, Brakvel::PerfCounter::LwStatsBuilder* sb,
         Clock clock = nullptr);
   // On leaving the scope: records the elapsed milliseconds under the
   // counter name (or "Error" = 1 when the scope failed) and warns
   // "<scope> [<counter>] took <t> ms" above the warning threshold.
   ~Timer();
   Timer(const Timer&) = delete;
   Timer& operator=(const Timer&) = delete;

   // Marks the scope as failed: "Error" is counted instead of the time.
   void SetError(bool error) { _error = error; }
   // A timer whose predicate is false records and warns nothing.
   void SetPredicate(bool pred) { _pred = pred; }

private:
   std::string _scopeName;
   std::string _cntrName;
   Clock _clock;
   int64_t _startTime;  // monotonic microseconds
   Brakvel::PerfCounter::LwStatsBuilder* _sb;
   Brakvel::Service::Logger* _logger;
   int64_t _warnThresholdMs = 2000;
   bool _pred = true;
   bool _error = false;
};

} // namespace Profiler
} // namespace Zyn

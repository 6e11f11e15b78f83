// The per-thread record of the runtime: the chain of locks the thread holds,
// its mutex-profiling state, its long-running operation and its random state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brakvel {
namespace PerfCounter {
class LwStatsBuilder;
}
} // namespace Brakvel

class ZynLockBase;
class ZynMutex;

// A long-running operation a thread works for. It names the operation id that
// the thread's work items inherit and the statistics builder that the
// thread's counters go to.
class ZynLro {
public:
   virtual ~ZynLro() = default;
   virtual const std::string& GetOpId() const = 0;
   virtual Brakvel::PerfCounter::LwStatsBuilder* GetStatsBuilder() = 0;
};

// One mutex held while mutex profiling is on: when it was taken (monotonic
// microseconds) and which it is.
struct ZynMutexProfileData {
   int64_t _lockTime;
   ZynMutex* _mutex;
};

// Reached only by its own thread.
class ZynTLS {
public:
   ZynTLS(const ZynTLS&) = delete;
   ZynTLS& operator=(const ZynTLS&) = delete;

   // The enlist callback: makes the calling thread's record unless it has
   // one already (a thread may have made it on first use before).
   static void CreateTLS();
   // The delist callback: frees the calling thread's record.
   static void CleanupTLS();
   // The calling thread's record, made on first use for threads that were
   // never enlisted (the main thread of a program without callbacks).
   static ZynTLS* Get();

   ZynLockBase* _myLocksHead = nullptr;  // the last lock the thread took
   ZynLro* _myLro = nullptr;             // the thread's long-running operation, if any
   int64_t _mutexStartTime = 0;          // monotonic microseconds; 0 when not profiling
   std::vector<ZynMutexProfileData> _mutexProfileList;
   uint64_t _seed = 0;                   // state of ZynUtil_Rand

   static inline thread_local ZynTLS* _tls = nullptr;

private:
   ZynTLS();
};

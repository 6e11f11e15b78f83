// Small utilities of the runtime: the per-thread random function, integer
// texts and named loggers.
#pragma once

#include <cstdint>
#include <string>

namespace Brakvel {
namespace Service {
class Logger;
}
} // namespace Brakvel

// The next number of the calling thread's generator (one Random_Fast step on
// the thread's seed).
uint32_t ZynUtil_Rand();

// Decimal texts of an int and of a 64-bit int.
std::string ZynUtil_Int2Str(int value);
std::string ZynUtil_int64ToStr(int64_t value);

// A new logger of that name under the default logger. It keeps a reference
// for the rest of the process.
Brakvel::Service::Logger* ZynUtil_NewLogger(const std::string& name);

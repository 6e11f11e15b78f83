// Small utilities of the runtime.

#include "common/zynUtil.h"

#include "brakvel/log.h"
#include "common/zynTls.h"
#include "misc/random.h"

#include <cstdio>

// Turns integers into text, makes loggers, and draws random numbers by advancing a seed in the
// calling thread's own record, so drawing takes no lock.
uint32_t ZynUtil_Rand()
{
   return Random_Fast(&ZynTLS::Get()->_seed);
}

std::string ZynUtil_Int2Str(int value)
{
   char buffer[16];
   std::snprintf(buffer, sizeof buffer, "%d", value);
   return buffer;
}

std::string ZynUtil_int64ToStr(int64_t value)
{
   // Exactly fits the longest value: a minus sign, 19 digits and the NUL.
   char buffer[21];
   std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(value));
   return buffer;
}

Brakvel::Service::Logger* ZynUtil_NewLogger(const std::string& name)
{
   return Brakvel::Service::GetDefaultLogger()->CreateLogger(name).Release();
}

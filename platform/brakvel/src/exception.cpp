// The panic for impossible states and alerts for failed checks.

#include "brakvel/exception.h"
#include "brakvel/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Panic(const char* format, ...)
{
   Brakvel::Service::FlushLogs();
   va_list ap;
   va_start(ap, format);
   std::vfprintf(stderr, format, ap);
   va_end(ap);
   std::fflush(stderr);
   std::abort();
}

namespace Brakvel {
namespace Service {

void Alert(const char* check, const char* file, int line)
{
   LogInternal(GetDefaultLogger(), Logger::error, "ALERT: %1 failed at %2:%3",
               check != nullptr ? check : "", file != nullptr ? file : "", line);
}

} // namespace Service
} // namespace Brakvel

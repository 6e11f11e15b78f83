// The component's loggers and the mapping of its log levels.

#include "wyx/algo/base/qorLog.h"

#include "brakvel/exception.h"
#include "common/zynUtil.h"

#include <mutex>

// Fills the four logger pointers, null until then, in a single call_once block and translates the
// component's levels to the platform's. QorLogDetail::Get enters that block only while the flag is
// unset.
Brakvel::Service::Logger* qorLogVar = nullptr;
Brakvel::Service::Logger* cwyxInitPlaceLogger = nullptr;
Brakvel::Service::Logger* swyxLogger = nullptr;
Brakvel::Service::Logger* infraUpdateHaLogger = nullptr;
std::atomic<bool> QorLogDetail::gLoggersCreated{false};

int ConvertQorLogLevel(int componentLevel)
{
   switch (componentLevel) {
   case ZYNLOG_LEVEL_INFO: return Brakvel::Service::Logger::info;
   case ZYNLOG_LEVEL_WARNING: return Brakvel::Service::Logger::warning;
   case ZYNLOG_LEVEL_ERROR: return Brakvel::Service::Logger::error;
   case ZYNLOG_LEVEL_DEBUG: return Brakvel::Service::Logger::verbose;
   case ZYNLOG_LEVEL_TRIVIA: return Brakvel::Service::Logger::trivia;
   default: NOT_REACHED();
   }
}

namespace {

// A logger that lives for the rest of the process: it keeps one extra count.
Brakvel::Service::Logger* Keep(Brakvel::Ref<Brakvel::Service::Logger> logger)
{
   return logger.Release();
}

Brakvel::Service::Logger* CreateOneLogger(const char* name)
{
   return Keep(qorLogVar->CreateLogger(name));
}

} // namespace

void WyxCreateLoggers()
{
   static std::once_flag once;
   // A thread that arrives while another runs the block waits here until it ends, so Get can
   // return its pointer right after the call.
   std::call_once(once, [] {
      // Comes first because CreateOneLogger makes the other three through this pointer.
      qorLogVar = ZynUtil_NewLogger("qorLogger");
      cwyxInitPlaceLogger = CreateOneLogger("cwyxPlmt");
      swyxLogger = CreateOneLogger("swyxLogger");
      infraUpdateHaLogger = CreateOneLogger("infraUpdateHa");
      // Stays last: a thread that reads true skips the block and could otherwise pick up a null
      // pointer.
      QorLogDetail::gLoggersCreated.store(true, std::memory_order_release);
   });
}

// The component's four named loggers and its own log levels.
//
// Model and engine code log through QOR_LOG on one of the loggers below; the
// message is built only when the logger admits the level.
#pragma once

#include "brakvel/log.h"

#include <atomic>

// The component's own log levels, mapped to the platform's by
// ConvertQorLogLevel.
enum ZYNLOG_LEVELS {
   ZYNLOG_LEVEL_ERROR = 13,
   ZYNLOG_LEVEL_WARNING = 12,
   ZYNLOG_LEVEL_INFO = 11,
   ZYNLOG_LEVEL_DEBUG = -1,
   ZYNLOG_LEVEL_TRIVIA = -2,
};

// 11 info, 12 warning, 13 error, -1 verbose, -2 trivia; any other value is
// impossible inside the program and panics.
int ConvertQorLogLevel(int componentLevel);

// The component's main logger "qorLogger" and its children "cwyxPlmt"
// (initial placement), "swyxLogger" (storage balancing) and "infraUpdateHa"
// (host quarantine and maintenance). Set by WyxCreateLoggers.
extern Brakvel::Service::Logger* qorLogVar;
extern Brakvel::Service::Logger* cwyxInitPlaceLogger;
extern Brakvel::Service::Logger* swyxLogger;
extern Brakvel::Service::Logger* infraUpdateHaLogger;

// Creates the four loggers once; later calls do nothing. Every program calls
// it at start-up; the loggers are also created on first use, so that library
// code and tests can log before that.
void WyxCreateLoggers();

namespace QorLogDetail {
// Set (with release order) once the four loggers exist. Reading it with
// acquire order before a logger pointer makes first use from several
// threads at once safe: the pointers are written only before the flag.
extern std::atomic<bool> gLoggersCreated;

// The logger behind one of the pointers above, creating the loggers first
// when they do not exist yet.
inline Brakvel::Service::Logger* Get(Brakvel::Service::Logger* const& logger)
{
   if (!gLoggersCreated.load(std::memory_order_acquire)) {
      WyxCreateLoggers();
   }
   return logger;
}
} // namespace QorLogDetail

// Platform levels, for QOR_LOG.
namespace QorLevel {
constexpr int error = Brakvel::Service::Logger::error;
constexpr int warning = Brakvel::Service::Logger::warning;
constexpr int info = Brakvel::Service::Logger::info;
constexpr int verbose = Brakvel::Service::Logger::verbose;
constexpr int trivia = Brakvel::Service::Logger::trivia;
} // namespace QorLevel

// QOR_LOG(qorLogVar, QorLevel::warning, "text %1", arg): logs on one of the
// component loggers; the arguments are evaluated only when the level is on.
#define QOR_LOG(logger, level, ...) BRAKVEL_LOG(::QorLogDetail::Get(logger), level, __VA_ARGS__)

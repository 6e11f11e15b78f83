// Loggers with levels, positional message formatting (%1 to %9) and scoped
// per-thread log context. Every message goes to the log sink (standard output
// by default) as one line holding its text alone.
#pragma once

#include "brakvel/object.h"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

namespace Brakvel {

// One argument of a positional message. Holds the value (or a pointer to a
// text that outlives the call) without formatting it; the text is made only
// when the message is built.
class PrintFormatter {
public:
   PrintFormatter(bool v) : _kind(kBool) { _u.b = v; }
   PrintFormatter(char v) : _kind(kChar) { _u.c = v; }
   // Values of at most 32 bits remember it, so that "%x" of an int -1 gives
   // "ffffffff" and "%d" of an unsigned 4294967295 gives "-1", as printf does.
   PrintFormatter(signed char v) : PrintFormatter(static_cast<long long>(v)) { _narrow = true; }
   PrintFormatter(short v) : PrintFormatter(static_cast<long long>(v)) { _narrow = true; }
   PrintFormatter(int v) : PrintFormatter(static_cast<long long>(v)) { _narrow = true; }
   PrintFormatter(long v) : PrintFormatter(static_cast<long long>(v)) {}
   PrintFormatter(long long v) : _kind(kSigned) { _u.i = v; }
   PrintFormatter(unsigned char v) : PrintFormatter(static_cast<unsigned long long>(v)) { _narrow = true; }
   PrintFormatter(unsigned short v) : PrintFormatter(static_cast<unsigned long long>(v)) { _narrow = true; }
   PrintFormatter(unsigned int v) : PrintFormatter(static_cast<unsigned long long>(v)) { _narrow = true; }
   PrintFormatter(unsigned long v) : PrintFormatter(static_cast<unsigned long long>(v)) {}
   PrintFormatter(unsigned long long v) : _kind(kUnsigned) { _u.u = v; }
   PrintFormatter(float v) : PrintFormatter(static_cast<double>(v)) {}
   PrintFormatter(double v) : _kind(kDouble) { _u.d = v; }
   PrintFormatter(const char* v) : _kind(kCString) { _u.s = v; }
   PrintFormatter(const std::string& v) : _kind(kString) { _u.str = &v; }
   PrintFormatter(const Object& v) : _kind(kObject) { _u.obj = &v; }
   PrintFormatter(const Object* v) : _kind(kObject) { _u.obj = v; }
   template <class T, class = std::enable_if_t<std::is_convertible_v<T*, const Object*>>>
   PrintFormatter(const Ref<T>& v) : PrintFormatter(static_cast<const Object*>(v.GetPtr())) {}

   // The value's default text: integers in decimal, reals with the fewest
   // digits that read back exactly (plain while the integer part has at most
   // 16 digits and the value is not below 1e-4: "100", "0.25", "1e+20"),
   // booleans as true/false, objects through their ToString ("(null)" for
   // none).
   std::string ToString() const;
   // Appends the default text to out.
   void AppendTo(std::string& out) const;

   // The value formatted by one printf conversion such as "%x" or "%.2f".
   // The conversion must suit the value's kind; a mismatch gives the
   // default text.
   std::string ToString(const char* printfFormat) const;

   // Formats one value by a printf conversion.
   template <class T>
   static std::string ToString(const char* printfFormat, const T& value)
   {
      return PrintFormatter(value).ToString(printfFormat);
   }

private:
   enum Kind { kBool, kChar, kSigned, kUnsigned, kDouble, kCString, kString, kObject };
   Kind _kind;
   bool _narrow = false;  // an integer of at most 32 bits
   union {
      bool b;
      char c;
      long long i;
      unsigned long long u;
      double d;
      const char* s;
      const std::string* str;
      const Object* obj;
   } _u;
};

// Writes a real's default text (as PrintFormatter gives it) into buf and
// returns its length.
size_t FormatReal(double value, char (&buf)[64]);

// Room WriteReal may take while it writes: the text has at most 24
// characters, and it is laid out with copies of fixed size.
constexpr size_t kRealRoom = 64;
// Writes the text FormatReal writes at out, which has room for kRealRoom
// characters, and returns its end.
char* WriteReal(char* out, double value);

// Appends a real as printf's "%.<decimals>f" writes it ("-0.0000" for a
// small negative value at 4 decimals).
void AppendFixedReal(std::string& out, double value, int decimals);

// Room WriteFixedReal may take: "%.9f" of the largest double has 320
// characters.
constexpr size_t kFixedRealRoom = 330;
// Writes the text AppendFixedReal appends at out, which has room for
// kFixedRealRoom characters, and returns its end; decimals from 0 to 9.
char* WriteFixedReal(char* out, double value, int decimals);

class MessageFormatter {
public:
   // Replaces "%1" to "%9" by the texts of the arguments, in one pass: an
   // argument's text is never read as a format. A placeholder without an
   // argument stays as it is; every other character is copied.
   static std::string Format(const char* format, const PrintFormatter* args, size_t count);

   template <class... Args>
   static std::string ASPrint(const char* format, const Args&... args)
   {
      static_assert(sizeof...(Args) <= 9, "at most nine message arguments");
      if constexpr (sizeof...(Args) == 0) {
         return Format(format, nullptr, 0);
      } else {
         const PrintFormatter formatted[] = {PrintFormatter(args)...};
         return Format(format, formatted, sizeof...(Args));
      }
   }
};

namespace Service {

class Logger : public ObjectImpl {
public:
   enum Level : int { error = 4, warning = 8, info = 16, verbose = 32, trivia = 64 };

   // A logger without a level of its own follows its parent's level.
   Logger(std::string name, Ref<Logger> parent);

   const std::string& GetName() const { return _name; }
   int GetLevel() const;
   void SetLevel(int level) { _level.store(level, std::memory_order_relaxed); }
   void ClearLevel() { _level.store(kInherit, std::memory_order_relaxed); }
   bool IsEnabled(int level) const { return level <= GetLevel(); }

   // A named child logger that follows this logger's level unless it is set.
   Ref<Logger> CreateLogger(const std::string& name);

   // Writes one finished message to the sink.
   void Write(int level, const std::string& text) const;
   // Writes finished lines, each ended by a line end, as Write writes them
   // one by one; held-back lines are taken in one piece.
   void WriteLines(int level, const std::string& lines) const;
   void WriteLines(int level, const char* lines, size_t length) const;
   // A place with room for room characters where the calling thread writes
   // finished lines in place, handed over by CommitLines with the end of
   // what was written: at the end of the thread's held-back lines while a
   // block scope is open (the lines are not copied), else in a buffer of
   // the thread. The thread logs nothing else between the two calls.
   char* ReserveLines(size_t room) const;
   void CommitLines(int level, const char* end) const;

   std::string ToString() const override { return "Logger(" + _name + ")"; }

private:
   static constexpr int kInherit = -1;
   std::string _name;
   Ref<Logger> _parent;
   std::atomic<int> _level{kInherit};
};

// The root logger; its level starts at info.
Logger* GetDefaultLogger();

// Builds and writes the message only when the logger admits the level.
template <class... Args>
void LogInternal(const Logger* logger, int level, const char* format, const Args&... args)
{
   if (logger->IsEnabled(level)) {
      logger->Write(level, MessageFormatter::ASPrint(format, args...));
   }
}
template <class... Args>
void LogInternal(const Ref<Logger>& logger, int level, const char* format, const Args&... args)
{
   LogInternal(logger.GetPtr(), level, format, args...);
}

// The logger behind a pointer or a counted reference (for BRAKVEL_LOG).
inline const Logger* LoggerOf(const Logger* logger) { return logger; }
inline const Logger* LoggerOf(const Ref<Logger>& logger) { return logger.GetPtr(); }

// Where finished messages go: the logger, the level and the text (a line
// end added unless the text ends with one). An empty sink restores standard
// output.
// The sink runs on the logging thread (GetLogContext reads that thread's
// context), one line at a time.
using LogSink = std::function<void(const Logger& logger, int level, const std::string& line)>;
void SetLogSink(LogSink sink);
// Writes the calling thread's held-back lines (see LogBlockScope), then
// flushes standard output and standard error.
void FlushLogs();

// While a scope is open, the lines the calling thread logs to standard
// output are held back and written together, in their order, when the
// outermost scope ends (or in pieces of about a megabyte, for long blocks).
// Threads that log much at the same time then take the output lock once per
// block instead of once per line, and each thread's lines of a block come
// out together instead of interleaved with other threads' lines. Lines for
// a sink are not held back. Scopes nest.
class LogBlockScope {
public:
   LogBlockScope();
   ~LogBlockScope();
   LogBlockScope(const LogBlockScope&) = delete;
   LogBlockScope& operator=(const LogBlockScope&) = delete;
};

// Marks the calling thread's log lines with a key and value for as long as
// the returned scope lives; the previous value of the key comes back after.
class LogContextScope {
public:
   LogContextScope(std::string key, std::string value);
   ~LogContextScope();
   LogContextScope(const LogContextScope&) = delete;
   LogContextScope& operator=(const LogContextScope&) = delete;

private:
   std::string _key;
   std::string _previous;
   bool _hadPrevious;
};

[[nodiscard]] inline LogContextScope SetLogContext(std::string key, std::string value)
{
   return LogContextScope(std::move(key), std::move(value));
}

// The calling thread's value for a context key, or "" when none is set.
std::string GetLogContext(const std::string& key);

} // namespace Service
} // namespace Brakvel

// Logs on a logger when its level admits the message; the arguments are not
// evaluated otherwise.
#define BRAKVEL_LOG(logger, level, ...)                                         \
   do {                                                                         \
      const ::Brakvel::Service::Logger* brakvelLogger_ =                        \
         ::Brakvel::Service::LoggerOf(logger);                                  \
      if (brakvelLogger_->IsEnabled(level)) {                                   \
         ::Brakvel::Service::LogInternal(brakvelLogger_, (level), __VA_ARGS__); \
      }                                                                         \
   } while (0)

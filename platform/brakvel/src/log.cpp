// Loggers, positional message formatting, per-thread log context and
// per-thread blocks of held-back lines.

#include "brakvel/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brakvel {
namespace {

// Kinds of printf conversion a format can ask for.
enum class Conversion { kInvalid, kSigned, kUnsigned, kReal, kChar, kString };

// Checks that the format is exactly one conversion, "%[flags][width][.prec]X",
// optionally with length modifiers, and tells its kind.
Conversion ClassifyFormat(const char* format, std::string& bare)
{
   if (format == nullptr || format[0] != '%') {
      return Conversion::kInvalid;
   }
   std::string spec = "%";
   const char* p = format + 1;
   while (*p != '\0' && std::string_view("-+ #0").find(*p) != std::string_view::npos) {
      spec += *p++;
   }
   while (*p >= '0' && *p <= '9') {
      spec += *p++;
   }
   if (*p == '.') {
      spec += *p++;
      while (*p >= '0' && *p <= '9') {
         spec += *p++;
      }
   }
   // Length modifiers are dropped: the value is passed at its widest type.
   while (*p != '\0' && std::string_view("hlLqjzt").find(*p) != std::string_view::npos) {
      ++p;
   }
   const char conv = *p;
   if (conv == '\0' || p[1] != '\0') {
      return Conversion::kInvalid;
   }
   Conversion kind;
   switch (conv) {
   case 'd': case 'i': kind = Conversion::kSigned; spec += "ll"; break;
   case 'u': case 'x': case 'X': case 'o': kind = Conversion::kUnsigned; spec += "ll"; break;
   case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      kind = Conversion::kReal;
      break;
   case 'c': kind = Conversion::kChar; break;
   case 's': kind = Conversion::kString; break;
   default: return Conversion::kInvalid;
   }
   spec += conv;
   bare = spec;
   return kind;
}

template <class T>
std::string FormatOne(const std::string& format, T value)
{
   char buf[128];
   const int n = std::snprintf(buf, sizeof buf, format.c_str(), value);
   if (n < 0) {
      return std::string();
   }
   if (static_cast<size_t>(n) < sizeof buf) {
      return std::string(buf, n);
   }
   std::string out(n + 1, '\0');
   std::snprintf(out.data(), out.size(), format.c_str(), value);
   out.resize(n);
   return out;
}

// The fewest significant digits that read back as the same value, written
// without an exponent while the integer part has at most 16 digits and the
// value is not below 1e-4 ("100", "0.1", "1e+20", "1e-05"): printf's "%.*g"
// at the smallest precision (at most 17) whose "%.*e" text reads back, that
// precision raised to show a whole integer part of at most 16 digits.
// Done with std::to_chars and std::from_chars, which give exactly printf's
// "%.*e" and "%.*g" texts and strtod's values without their cost. No
// decimal with fewer digits than the shortest round-trip form reads back as
// the value, so the search for the digit count starts there (and almost
// always ends there, where the "%.*e" text is the shortest form itself).
// This is the general way; ShortestReal takes it only for the values where
// the shortest form may differ from the correctly rounded one.
size_t ShortestRealBySearch(double d, char (&buf)[64])
{
   const std::to_chars_result shortest = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
   int digits = 0;
   for (const char* c = buf; c != shortest.ptr && *c != 'e'; ++c) {
      digits += *c >= '0' && *c <= '9' ? 1 : 0;
   }
   int precision = std::max(1, std::min(digits, 17));
   // The shortest form reads back as the value; a form with as many digits
   // that has the same text does too, and then needs no read-back.
   char shortestText[64];
   const size_t shortestLength = static_cast<size_t>(shortest.ptr - buf);
   std::memcpy(shortestText, buf, shortestLength);
   char* end = buf;
   for (;; ++precision) {
      end = std::to_chars(buf, buf + sizeof buf - 1, d, std::chars_format::scientific, precision - 1).ptr;
      if (precision >= 17) {
         break;
      }
      if (static_cast<size_t>(end - buf) == shortestLength && std::memcmp(buf, shortestText, shortestLength) == 0) {
         break;
      }
      double back = 0.0;
      std::from_chars(buf, end, back);
      if (back == d) {
         break;
      }
   }
   *end = '\0';
   const char* e = std::strchr(buf, 'e');
   const int exponent = e != nullptr ? std::atoi(e + 1) : 0;
   if (e != nullptr && exponent >= precision && exponent < 16) {
      precision = exponent + 1;
   }
   end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision).ptr;
   return static_cast<size_t>(end - buf);
}

// The same text from one shortest conversion. The shortest round-trip
// digits are the closest to the value among the forms of their length
// that read back. Where the values that read back as d lie evenly around
// it (every d but a power of two: there the next value below is nearer
// than the next above), the correctly rounded form of that length lies
// nearer still and so reads back too; both break exact ties to even. The
// shortest digits are then "%.*e"'s at that precision, and "%.*g"'s text
// is laid out from them here: plain from 1e-4 up to the precision's
// integer digits (the shortest digits have no trailing zeros to drop), else
// the "%e" form to_chars wrote.
size_t ShortestReal(double d, char (&buf)[64])
{
   if (!std::isfinite(d)) {
      return static_cast<size_t>(std::snprintf(buf, sizeof buf, "%g", d));
   }
   uint64_t bits = 0;
   std::memcpy(&bits, &d, sizeof bits);
   const bool powerOfTwo = (bits & ((uint64_t{1} << 52) - 1)) == 0 && (bits & (uint64_t{0x7ff} << 52)) > (uint64_t{1} << 52);
   if (powerOfTwo) {
      return ShortestRealBySearch(d, buf);
   }
   char sci[64];
   const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
   const char* p = sci;
   const bool negative = *p == '-';
   p += negative ? 1 : 0;
   char digits[24];
   int count = 0;
   for (; *p != 'e'; ++p) {
      if (*p != '.') {
         digits[count++] = *p;
      }
   }
   ++p;
   const bool negativeExponent = *p == '-';
   int exponent = 0;
   for (++p; p != sciEnd; ++p) {
      exponent = exponent * 10 + (*p - '0');
   }
   exponent = negativeExponent ? -exponent : exponent;
   const int precision = exponent >= count && exponent < 16 ? exponent + 1 : count;
   if (exponent < -4 || exponent >= precision) {
      const size_t length = static_cast<size_t>(sciEnd - sci);
      std::memcpy(buf, sci, length);
      return length;
   }
   char* out = buf;
   if (negative) {
      *out++ = '-';
   }
   if (exponent >= 0) {
      const int whole = exponent + 1;
      const int fromDigits = std::min(whole, count);
      std::memcpy(out, digits, static_cast<size_t>(fromDigits));
      out += fromDigits;
      for (int i = fromDigits; i < whole; ++i) {
         *out++ = '0';
      }
      if (count > whole) {
         *out++ = '.';
         std::memcpy(out, digits + whole, static_cast<size_t>(count - whole));
         out += count - whole;
      }
   } else {
      *out++ = '0';
      *out++ = '.';
      for (int i = -1; i > exponent; --i) {
         *out++ = '0';
      }
      std::memcpy(out, digits, static_cast<size_t>(count));
      out += count;
   }
   return static_cast<size_t>(out - buf);
}

} // namespace

std::string PrintFormatter::ToString() const
{
   std::string out;
   AppendTo(out);
   return out;
}

void PrintFormatter::AppendTo(std::string& out) const
{
   char buf[64];
   switch (_kind) {
   case kBool: out += _u.b ? "true" : "false"; return;
   case kChar: out += _u.c; return;
   case kSigned: out.append(buf, std::to_chars(buf, buf + sizeof buf, _u.i).ptr); return;
   case kUnsigned: out.append(buf, std::to_chars(buf, buf + sizeof buf, _u.u).ptr); return;
   case kDouble: out.append(buf, ShortestReal(_u.d, buf)); return;
   case kCString: out += _u.s != nullptr ? _u.s : "(null)"; return;
   case kString: out += *_u.str; return;
   case kObject: out += _u.obj != nullptr ? _u.obj->ToString() : std::string("(null)"); return;
   }
}

std::string PrintFormatter::ToString(const char* printfFormat) const
{
   std::string spec;
   switch (ClassifyFormat(printfFormat, spec)) {
   case Conversion::kSigned:
      if (_kind == kSigned) return FormatOne(spec, _u.i);
      if (_kind == kUnsigned && _narrow) {
         return FormatOne(spec, static_cast<long long>(static_cast<int32_t>(_u.u)));
      }
      if (_kind == kUnsigned) return FormatOne(spec, static_cast<long long>(_u.u));
      if (_kind == kBool) return FormatOne(spec, static_cast<long long>(_u.b));
      if (_kind == kChar) return FormatOne(spec, static_cast<long long>(_u.c));
      break;
   case Conversion::kUnsigned:
      if (_kind == kUnsigned) return FormatOne(spec, _u.u);
      if (_kind == kSigned && _narrow) {
         return FormatOne(spec, static_cast<unsigned long long>(static_cast<uint32_t>(_u.i)));
      }
      if (_kind == kSigned) return FormatOne(spec, static_cast<unsigned long long>(_u.i));
      if (_kind == kBool) return FormatOne(spec, static_cast<unsigned long long>(_u.b));
      if (_kind == kChar) {
         return FormatOne(spec, static_cast<unsigned long long>(static_cast<uint32_t>(_u.c)));
      }
      break;
   case Conversion::kReal:
      if (_kind == kDouble) return FormatOne(spec, _u.d);
      if (_kind == kSigned) return FormatOne(spec, static_cast<double>(_u.i));
      if (_kind == kUnsigned) return FormatOne(spec, static_cast<double>(_u.u));
      break;
   case Conversion::kChar:
      if (_kind == kChar) return FormatOne(spec, static_cast<int>(_u.c));
      break;
   case Conversion::kString:
      return FormatOne(spec, ToString().c_str());
   case Conversion::kInvalid:
      break;
   }
   return ToString();
}

size_t FormatReal(double value, char (&buf)[64])
{
   return ShortestReal(value, buf);
}

void AppendFixedReal(std::string& out, double value, int decimals)
{
   static constexpr uint64_t kPowers[] = {1,         10,         100,         1000,         10000,
                                          100000,    1000000,    10000000,    100000000,    1000000000};
   uint64_t bits = 0;
   std::memcpy(&bits, &value, sizeof bits);
   const int field = static_cast<int>((bits >> 52) & 0x7ff);
   uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
   // The value is mantissa × 2^exponent; scaled becomes it × 10^decimals,
   // rounded to the nearest integer with ties to even as printf rounds.
   int exponent = field == 0 ? -1074 : field - 1075;
   mantissa |= field == 0 ? 0 : uint64_t{1} << 52;
   uint64_t scaled = 0;
   bool exact = field != 0x7ff && decimals >= 0 && decimals <= 9;
   if (exact && mantissa != 0) {
      const int zeros = __builtin_ctzll(mantissa);
      mantissa >>= zeros;
      exponent += zeros;
      // Below 2^30 the product stays below 2^60.
      exact = mantissa < (uint64_t{1} << 30);
      const uint64_t product = exact ? mantissa * kPowers[decimals] : 0;
      if (exact && exponent >= 0) {
         exact = exponent < __builtin_clzll(product);
         scaled = exact ? product << exponent : 0;
      } else if (exact && exponent > -64) {
         const int shift = -exponent;
         const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
         const uint64_t half = uint64_t{1} << (shift - 1);
         scaled = product >> shift;
         scaled += rest > half || (rest == half && (scaled & 1) != 0) ? 1 : 0;
      }
      // Otherwise the value is below half a unit of the last place: 0.
   }
   if (!exact) {
      out += PrintFormatter::ToString(("%." + std::to_string(decimals) + "f").c_str(), value);
      return;
   }
   char buf[40];
   char* p = buf;
   if ((bits >> 63) != 0) {
      *p++ = '-';
   }
   p = std::to_chars(p, buf + sizeof buf, scaled / kPowers[decimals]).ptr;
   if (decimals > 0) {
      *p++ = '.';
      uint64_t fraction = scaled % kPowers[decimals];
      for (int i = decimals - 1; i >= 0; --i) {
         p[i] = static_cast<char>('0' + fraction % 10);
         fraction /= 10;
      }
      p += decimals;
   }
   out.append(buf, p);
}

std::string MessageFormatter::Format(const char* format, const PrintFormatter* args, size_t count)
{
   std::string out;
   if (format == nullptr) {
      return out;
   }
   out.reserve(128);
   const char* literal = format;
   const char* p = format;
   for (; *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
         const size_t index = static_cast<size_t>(p[1] - '1');
         if (index < count) {
            out.append(literal, p);
            args[index].AppendTo(out);
            ++p;
            literal = p + 1;
         }
      }
   }
   out.append(literal, p);
   return out;
}

namespace Service {
namespace {

// Never destroyed: pool threads may log while the process exits.
std::mutex& SinkMutex()
{
   static std::mutex* m = new std::mutex();
   return *m;
}

LogSink& Sink()
{
   static LogSink* sink = new LogSink();
   return *sink;
}

thread_local std::map<std::string, std::string> tLogContext;

// Whether a sink is set; read without the lock by threads that hold their
// lines back.
std::atomic<bool> gHaveSink{false};

// The lines a thread holds back while a LogBlockScope is open, and how many
// scopes are open on it.
struct LogBlock {
   int depth = 0;
   std::string text;
};
thread_local LogBlock tLogBlock;

// Held-back text is written once it reaches this size, so that a long
// block does not grow without bound.
constexpr size_t kLogBlockLimit = 1 << 20;

// The pipe buffer asked for when standard output is a pipe.
constexpr int kStdoutPipeSize = 1 << 20;

// Once, before the first line goes to standard output: when it is a pipe,
// its buffer is raised from the usual 64 kB to a megabyte (or as far as the
// system allows; a refusal leaves it as it was). A process that logs
// gigabytes into a pipe then waits for the reader and wakes up again far
// less often, and a held-back block fits whole. The bytes and their order
// are the same.
void PrepareStdout()
{
   static std::once_flag once;
   std::call_once(once, [] {
      struct stat status;
      if (fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode) &&
          fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < kStdoutPipeSize) {
         static_cast<void>(fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kStdoutPipeSize));
      }
   });
}

// Writes held-back lines to standard output in one piece, and empties them.
void WriteLogBlock(std::string& text)
{
   if (text.empty()) {
      return;
   }
   PrepareStdout();
   {
      std::lock_guard<std::mutex> lock(SinkMutex());
      std::fwrite(text.data(), 1, text.size(), stdout);
   }
   text.clear();
}

} // namespace

Logger::Logger(std::string name, Ref<Logger> parent)
   : _name(std::move(name)), _parent(std::move(parent))
{
}

int Logger::GetLevel() const
{
   const int own = _level.load(std::memory_order_relaxed);
   if (own != kInherit) {
      return own;
   }
   return _parent ? _parent->GetLevel() : static_cast<int>(info);
}

Ref<Logger> Logger::CreateLogger(const std::string& name)
{
   return MakeRef<Logger>(name, RefToThis(this));
}

void Logger::Write(int level, const std::string& text) const
{
   const bool addEnd = text.empty() || text.back() != '\n';
   LogBlock& block = tLogBlock;
   if (block.depth > 0 && !gHaveSink.load(std::memory_order_acquire)) {
      block.text.append(text);
      if (addEnd) {
         block.text += '\n';
      }
      if (block.text.size() >= kLogBlockLimit) {
         WriteLogBlock(block.text);
      }
      return;
   }
   std::lock_guard<std::mutex> lock(SinkMutex());
   if (Sink()) {
      if (addEnd) {
         Sink()(*this, level, text + '\n');
      } else {
         Sink()(*this, level, text);
      }
   } else {
      PrepareStdout();
      // The text and its line end in one hold of the stream, without a
      // copy of the text.
      flockfile(stdout);
      fwrite_unlocked(text.data(), 1, text.size(), stdout);
      if (addEnd) {
         putc_unlocked('\n', stdout);
      }
      funlockfile(stdout);
   }
}

void Logger::WriteLines(int level, const std::string& lines) const
{
   LogBlock& block = tLogBlock;
   if (block.depth > 0 && !gHaveSink.load(std::memory_order_acquire)) {
      block.text.append(lines);
      if (!lines.empty() && lines.back() != '\n') {
         block.text += '\n';
      }
      if (block.text.size() >= kLogBlockLimit) {
         WriteLogBlock(block.text);
      }
      return;
   }
   size_t start = 0;
   while (start < lines.size()) {
      const size_t end = std::min(lines.find('\n', start), lines.size() - 1);
      Write(level, lines.substr(start, end + 1 - start));
      start = end + 1;
   }
}

LogBlockScope::LogBlockScope()
{
   ++tLogBlock.depth;
}

LogBlockScope::~LogBlockScope()
{
   LogBlock& block = tLogBlock;
   if (--block.depth == 0) {
      WriteLogBlock(block.text);
   }
}

Logger* GetDefaultLogger()
{
   // Never destroyed: loggers are used until the process ends.
   static Logger* root = [] {
      Logger* logger = new Logger("default", Ref<Logger>());
      logger->IncRef();
      return logger;
   }();
   return root;
}

void SetLogSink(LogSink sink)
{
   std::lock_guard<std::mutex> lock(SinkMutex());
   Sink() = std::move(sink);
   gHaveSink.store(static_cast<bool>(Sink()), std::memory_order_release);
}

// Without the sink's lock (stdio locks its streams itself), so that a panic
// raised while a line is being written cannot deadlock here. The calling
// thread's held-back lines go out first.
void FlushLogs()
{
   LogBlock& block = tLogBlock;
   if (!block.text.empty()) {
      std::fwrite(block.text.data(), 1, block.text.size(), stdout);
      block.text.clear();
   }
   std::fflush(stdout);
   std::fflush(stderr);
}

LogContextScope::LogContextScope(std::string key, std::string value) : _key(std::move(key))
{
   auto it = tLogContext.find(_key);
   _hadPrevious = it != tLogContext.end();
   if (_hadPrevious) {
      _previous = std::move(it->second);
      it->second = std::move(value);
   } else {
      tLogContext.emplace(_key, std::move(value));
   }
}

LogContextScope::~LogContextScope()
{
   if (_hadPrevious) {
      tLogContext[_key] = std::move(_previous);
   } else {
      tLogContext.erase(_key);
   }
}

std::string GetLogContext(const std::string& key)
{
   auto it = tLogContext.find(key);
   return it != tLogContext.end() ? it->second : std::string();
}

} // namespace Service
} // namespace Brakvel

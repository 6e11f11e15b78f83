// The checked record reader and writer of the dumps (see qorDumpIO.h), and
// the model's exception.
//
// The reader follows fscanf's matching rules so that every record reads
// exactly as its format says, but it reads conversions itself: each literal
// and each number is checked, an integer that does not fit its target is an
// error instead of a silent wrap, and the position of a failure is known.
#include "wyx/algo/base/qorDumpIO.h"

#include "brakvel/exception.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sys/types.h>

const char* const QOR_DUMP_EMPTY_STRING = "EMPTY_STRING";
const char* const QOR_DUMP_NULL_MOREF = "NULL_MOREF";

namespace {
// Longest token or line a string field keeps, characters.
constexpr size_t kMaxDumpText = 255;

// The names of the streams that QorDumpFileName scopes name. Looked up only
// when a message is built.
std::mutex gNamesMutex;
std::map<const FILE*, std::string>& Names()
{
   static std::map<const FILE*, std::string> names;
   return names;
}

bool NameOf(FILE* file, std::string& name)
{
   std::lock_guard<std::mutex> lock(gNamesMutex);
   const auto it = Names().find(file);
   if (it == Names().end()) {
      return false;
   }
   name = it->second;
   return true;
}

// The number of the line that holds `offset` (1 for the first), counted by
// reading the stream from its start; the position is restored. -1 when the
// stream cannot be repositioned or read.
long LineAt(FILE* file, long offset)
{
   if (offset < 0 || fseek(file, 0, SEEK_SET) != 0) {
      return -1;
   }
   long line = 1;
   long left = offset;
   char buf[4096];
   while (left > 0) {
      const size_t want = left < static_cast<long>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
      const size_t got = fread(buf, 1, want, file);
      for (size_t i = 0; i < got; i++) {
         if (buf[i] == '\n') {
            line++;
         }
      }
      left -= static_cast<long>(got);
      if (got < want) {
         break;
      }
   }
   clearerr(file);
   if (fseek(file, offset, SEEK_SET) != 0) {
      return -1;
   }
   return left == 0 ? line : -1;
}

// "<path>: " / "<path>:<line>: " / "line <line>: " / "" for the start of a
// message; `withLine` false for streams open for writing only.
std::string Where(FILE* file, bool withLine)
{
   std::string name;
   const bool named = file != nullptr && NameOf(file, name);
   const long line = withLine && file != nullptr ? LineAt(file, ftell(file)) : -1;
   if (line > 0) {
      return (named ? name + ":" : std::string("line ")) + std::to_string(line);
   }
   return named ? name : std::string();
}

std::string Prefix(const std::string& where)
{
   return where.empty() ? where : where + ": ";
}

} // namespace

namespace {

// A format or input text with its control characters spelled out, for
// messages.
std::string Escape(const char* text)
{
   std::string out;
   for (const char* p = text; *p != '\0'; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      switch (c) {
      case '\t':
         out += "\\t";
         break;
      case '\n':
         out += "\\n";
         break;
      case '\r':
         out += "\\r";
         break;
      default:
         if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
         } else {
            out += static_cast<char>(c);
         }
      }
   }
   return out;
}

std::string Describe(int c)
{
   if (c == EOF) {
      return "end of file";
   }
   char one[2] = {static_cast<char>(c), '\0'};
   return "'" + Escape(one) + "'";
}

[[noreturn]] void Fail(FILE* file, const char* format, const std::string& what)
{
   throw QorException::AtFile(file, format, what);
}

// String fields never hold a NUL byte: a writer's "%s" would end the value
// there (and write a value that starts with one as nothing at all).
void CheckNotNul(FILE* file, const char* what, int c)
{
   if (c == '\0') {
      ungetc(c, file);
      Fail(file, what, "a NUL byte in a string field");
   }
}

void SkipSpace(FILE* file)
{
   int c;
   while ((c = getc(file)) != EOF && isspace(c)) {
   }
   if (c != EOF) {
      ungetc(c, file);
   }
}

// Reads one character that must be `expected`; on a mismatch the character
// found stays in the input.
void MatchChar(FILE* file, const char* format, unsigned char expected)
{
   int c = getc(file);
   if (c != expected) {
      if (c != EOF) {
         ungetc(c, file);
      }
      Fail(file, format, "expected " + Describe(expected) + ", found " + Describe(c));
   }
}

// Reads a decimal integer after white space, as fscanf's %d / %u do (an
// optional sign, then digits; for unsigned targets a minus sign negates as
// strtoull does). Answers an error text, or "" on success.
std::string ReadInteger(FILE* file, bool isSigned, long long& sval, unsigned long long& uval)
{
   SkipSpace(file);
   char buf[48];
   size_t len = 0;
   int c = getc(file);
   if (c == '+' || c == '-') {
      buf[len++] = static_cast<char>(c);
      c = getc(file);
   }
   size_t digits = 0;
   while (c != EOF && isdigit(c)) {
      if (len + 1 >= sizeof buf) {
         return "number too long";
      }
      buf[len++] = static_cast<char>(c);
      digits++;
      c = getc(file);
   }
   if (c != EOF) {
      ungetc(c, file);
   }
   buf[len] = '\0';
   if (digits == 0) {
      return "expected a number, found " + (len > 0 ? "'" + std::string(buf) + "'" : Describe(c));
   }
   errno = 0;
   if (isSigned) {
      sval = strtoll(buf, nullptr, 10);
   } else {
      uval = strtoull(buf, nullptr, 10);
   }
   if (errno == ERANGE) {
      return std::string("number out of range: ") + buf;
   }
   return "";
}

template <class T>
void StoreSigned(FILE* file, const char* format, long long value, void* target)
{
   if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
       value > static_cast<long long>(std::numeric_limits<T>::max())) {
      Fail(file, format, "number out of range: " + std::to_string(value));
   }
   if (target != nullptr) {
      *static_cast<T*>(target) = static_cast<T>(value);
   }
}

template <class T>
void StoreUnsigned(FILE* file, const char* format, unsigned long long value, void* target)
{
   if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
      Fail(file, format, "number out of range: " + std::to_string(value));
   }
   if (target != nullptr) {
      *static_cast<T*>(target) = static_cast<T>(value);
   }
}

// Stores a value read for %d (into S) or %u (into U) of one length.
template <class S, class U>
void StoreInteger(FILE* file, const char* format, bool isSigned, long long sval,
                  unsigned long long uval, void* target)
{
   if (isSigned) {
      StoreSigned<S>(file, format, sval, target);
   } else {
      StoreUnsigned<U>(file, format, uval, target);
   }
}

// Length modifiers of a conversion.
enum class Length { None, hh, h, l, ll, z, j, L };

void ScanV(FILE* file, const char* format, va_list ap)
{
   for (const char* p = format; *p != '\0'; ++p) {
      unsigned char fc = static_cast<unsigned char>(*p);
      if (isspace(fc)) {
         SkipSpace(file);
         continue;
      }
      if (fc != '%' || p[1] == '%') {
         if (fc == '%') {
            // "%%" matches one '%' after white space, as in fscanf.
            ++p;
            SkipSpace(file);
         }
         MatchChar(file, format, fc);
         continue;
      }

      // A conversion: %[*][width][length]conv.
      ++p;
      bool suppress = false;
      if (*p == '*') {
         suppress = true;
         ++p;
      }
      size_t width = 0;
      while (isdigit(static_cast<unsigned char>(*p))) {
         width = width * 10 + static_cast<size_t>(*p - '0');
         ++p;
      }
      Length length = Length::None;
      if (p[0] == 'h' && p[1] == 'h') {
         length = Length::hh;
         p += 2;
      } else if (p[0] == 'l' && p[1] == 'l') {
         length = Length::ll;
         p += 2;
      } else if (*p == 'h') {
         length = Length::h;
         ++p;
      } else if (*p == 'l') {
         length = Length::l;
         ++p;
      } else if (*p == 'z') {
         length = Length::z;
         ++p;
      } else if (*p == 'j') {
         length = Length::j;
         ++p;
      } else if (*p == 'L') {
         length = Length::L;
         ++p;
      }
      char conv = *p;
      void* target = nullptr;
      switch (conv) {
      case 'd':
      case 'u': {
         if (!suppress) {
            target = va_arg(ap, void*);
         }
         bool isSigned = conv == 'd';
         long long sval = 0;
         unsigned long long uval = 0;
         std::string err = ReadInteger(file, isSigned, sval, uval);
         if (!err.empty()) {
            Fail(file, format, err);
         }
         switch (length) {
         case Length::hh:
            StoreInteger<signed char, unsigned char>(file, format, isSigned, sval, uval, target);
            break;
         case Length::h:
            StoreInteger<short, unsigned short>(file, format, isSigned, sval, uval, target);
            break;
         case Length::None:
            StoreInteger<int, unsigned int>(file, format, isSigned, sval, uval, target);
            break;
         case Length::l:
            StoreInteger<long, unsigned long>(file, format, isSigned, sval, uval, target);
            break;
         case Length::ll:
            StoreInteger<long long, unsigned long long>(file, format, isSigned, sval, uval, target);
            break;
         case Length::z:
            StoreInteger<ssize_t, size_t>(file, format, isSigned, sval, uval, target);
            break;
         case Length::j:
            StoreInteger<intmax_t, uintmax_t>(file, format, isSigned, sval, uval, target);
            break;
         default:
            Panic("QorDumpRead: unsupported conversion in \"%s\"\n", format);
         }
         break;
      }
      case 'f':
      case 'e':
      case 'g': {
         if (!suppress) {
            target = va_arg(ap, void*);
         }
         // The float syntax (signs, exponents, inf, nan) is fscanf's own.
         double value = 0.0;
         if (fscanf(file, "%lf", &value) != 1) {
            int c = getc(file);
            if (c != EOF) {
               ungetc(c, file);
            }
            Fail(file, format, "expected a floating value, found " + Describe(c));
         }
         if (target != nullptr) {
            if (length == Length::l) {
               *static_cast<double*>(target) = value;
            } else if (length == Length::None) {
               *static_cast<float*>(target) = static_cast<float>(value);
            } else if (length == Length::L) {
               *static_cast<long double*>(target) = value;
            } else {
               Panic("QorDumpRead: unsupported conversion in \"%s\"\n", format);
            }
         }
         break;
      }
      case 's': {
         // Only bounded tokens: a width is required.
         if (width == 0 || length != Length::None) {
            Panic("QorDumpRead: %%s needs a width in \"%s\"\n", format);
         }
         char* out = suppress ? nullptr : va_arg(ap, char*);
         SkipSpace(file);
         size_t len = 0;
         int c;
         while (len < width && (c = getc(file)) != EOF) {
            if (isspace(c)) {
               ungetc(c, file);
               break;
            }
            CheckNotNul(file, format, c);
            if (out != nullptr) {
               out[len] = static_cast<char>(c);
            }
            len++;
         }
         if (len == 0) {
            Fail(file, format, "expected a token, found end of file");
         }
         if (out != nullptr) {
            out[len] = '\0';
         }
         break;
      }
      default:
         Panic("QorDumpRead: unsupported conversion in \"%s\"\n", format);
      }
   }
}

// The text of the one conversion of a single-field format ("d", "zu", ...),
// without its '%'.
std::string SingleConversion(const char* format)
{
   std::string conv;
   int count = 0;
   for (const char* p = format; *p != '\0'; ++p) {
      if (*p != '%') {
         continue;
      }
      if (p[1] == '%') {
         ++p;
         continue;
      }
      count++;
      const char* q = p + 1;
      while (*q != '\0' && strchr("hlzjL", *q) != nullptr) {
         ++q;
      }
      conv.assign(p + 1, q + (*q != '\0' ? 1 : 0));
      p = q;
   }
   if (count != 1) {
      Panic("QorDumpRead: \"%s\" must have exactly one conversion\n", format);
   }
   return conv;
}

// Reads a single-conversion integer record into a long long / unsigned long
// long pair; `isSigned` tells which one holds the value.
void ReadSingleInteger(FILE* file, const char* format, bool& isSigned, long long& sval,
                       unsigned long long& uval)
{
   std::string conv = SingleConversion(format);
   isSigned = true;
   if (conv == "d") {
      int v = 0;
      QorDumpRead(file, format, &v);
      sval = v;
   } else if (conv == "ld") {
      long v = 0;
      QorDumpRead(file, format, &v);
      sval = v;
   } else if (conv == "u") {
      unsigned int v = 0;
      QorDumpRead(file, format, &v);
      sval = v;
   } else if (conv == "zu" || conv == "lu") {
      unsigned long v = 0;
      QorDumpRead(file, format, &v);
      uval = v;
      isSigned = false;
   } else {
      Panic("QorDumpRead: \"%s\" must read an integer with %%d, %%u, %%ld, %%lu or %%zu\n",
            format);
   }
}

} // namespace

QorDumpFileName::QorDumpFileName(FILE* file, std::string path)
   : _file(file), _hadName(false)
{
   std::lock_guard<std::mutex> lock(gNamesMutex);
   auto it = Names().find(file);
   if (it != Names().end()) {
      _hadName = true;
      _previous = std::move(it->second);
      it->second = std::move(path);
   } else {
      Names().emplace(file, std::move(path));
   }
}

QorDumpFileName::~QorDumpFileName()
{
   std::lock_guard<std::mutex> lock(gNamesMutex);
   if (_hadName) {
      Names()[_file] = std::move(_previous);
   } else {
      Names().erase(_file);
   }
}

std::string QorDumpWhere(FILE* file)
{
   return Where(file, true);
}

namespace {

QorException Located(FILE* file, bool withLine, const char* label, const std::string& what)
{
   const long offset = file != nullptr ? ftell(file) : -1;
   const std::string at = offset >= 0 ? std::to_string(offset) : std::string("?");
   return QorException(Prefix(Where(file, withLine)) + "dump record \"" + Escape(label != nullptr ? label : "") +
                       "\" at offset " + at + ": " + what);
}

} // namespace

QorException QorException::AtFile(FILE* file, const char* label, const std::string& what)
{
   return Located(file, true, label, what);
}

void QorDumpWrite(FILE* file, const char* format, ...)
{
   va_list ap;
   va_start(ap, format);
   int written = vfprintf(file, format, ap);
   va_end(ap);
   if (written < 0 || ferror(file)) {
      int err = errno;
      // A stream open for writing only cannot be read back to count lines.
      throw Located(file, false, format, std::string("write failed: ") + strerror(err));
   }
}

const char* QorDumpStr(const std::string& value)
{
   return value.empty() ? QOR_DUMP_EMPTY_STRING : value.c_str();
}

const char* QorDumpToken(const char* field, const std::string& value)
{
   for (const char c : value) {
      if (isspace(static_cast<unsigned char>(c))) {
         throw QorException("dump field \"" + Escape(field) + "\" cannot be written: its value \"" +
                            Escape(value.c_str()) + "\" holds white space, which ends a token when read");
      }
   }
   return QorDumpStr(value);
}

void QorDumpRead(FILE* file, const char* format, ...)
{
   va_list ap;
   va_start(ap, format);
   try {
      ScanV(file, format, ap);
   } catch (...) {
      va_end(ap);
      throw;
   }
   va_end(ap);
}

void QorDumpReadLiteral(FILE* file, const char* text)
{
   for (const char* p = text; *p != '\0'; ++p) {
      unsigned char fc = static_cast<unsigned char>(*p);
      if (isspace(fc)) {
         SkipSpace(file);
         continue;
      }
      MatchChar(file, text, fc);
   }
}

size_t QorDumpReadCount(FILE* file, const char* format, size_t max)
{
   bool isSigned = true;
   long long sval = 0;
   unsigned long long uval = 0;
   ReadSingleInteger(file, format, isSigned, sval, uval);
   if (isSigned) {
      if (sval < 0 || static_cast<unsigned long long>(sval) > max) {
         Fail(file, format, "count out of range: " + std::to_string(sval));
      }
      return static_cast<size_t>(sval);
   }
   if (uval > max) {
      Fail(file, format, "count out of range: " + std::to_string(uval));
   }
   return static_cast<size_t>(uval);
}

long long QorDumpCheckRange(FILE* file, const char* what, long long value, long long min,
                            long long max)
{
   if (value < min || value > max) {
      Fail(file, what,
           "value " + std::to_string(value) + " outside " + std::to_string(min) + ".." +
              std::to_string(max));
   }
   return value;
}

double QorDumpCheckFinite(FILE* file, const char* what, double value)
{
   if (!std::isfinite(value)) {
      Fail(file, what, "value " + std::to_string(value) + " is not a finite number");
   }
   return value;
}

long long QorDumpReadRange(FILE* file, const char* format, long long min, long long max)
{
   bool isSigned = true;
   long long sval = 0;
   unsigned long long uval = 0;
   ReadSingleInteger(file, format, isSigned, sval, uval);
   if (!isSigned) {
      if (uval > static_cast<unsigned long long>(LLONG_MAX)) {
         Fail(file, format, "value out of range: " + std::to_string(uval));
      }
      sval = static_cast<long long>(uval);
   }
   return QorDumpCheckRange(file, format, sval, min, max);
}

bool QorDumpReadBool(FILE* file, const char* format)
{
   bool isSigned = true;
   long long sval = 0;
   unsigned long long uval = 0;
   ReadSingleInteger(file, format, isSigned, sval, uval);
   return isSigned ? sval == 1 : uval == 1;
}

std::string QorDumpReadToken(FILE* file, const char* what)
{
   SkipSpace(file);
   std::string value;
   int c;
   while ((c = getc(file)) != EOF && !isspace(c)) {
      CheckNotNul(file, what, c);
      // A longer token is cut: the rest is dropped with it.
      if (value.size() < kMaxDumpText) {
         value += static_cast<char>(c);
      }
   }
   if (value.empty()) {
      Fail(file, what, "expected a token, found end of file");
   }
   if (c != EOF) {
      ungetc(c, file);
   }
   SkipSpace(file);
   if (value == QOR_DUMP_EMPTY_STRING) {
      value.clear();
   }
   return value;
}

std::string QorDumpReadLine(FILE* file, const char* what)
{
   std::string value;
   size_t length = 0; // of the whole line, line end aside
   int c;
   while ((c = getc(file)) != EOF && c != '\n') {
      CheckNotNul(file, what, c);
      // A longer line is cut: the rest goes with it, so that the next record
      // starts on the next line.
      if (length++ < kMaxDumpText) {
         value += static_cast<char>(c);
      }
   }
   if (c == EOF && length == 0) {
      Fail(file, what, "expected a line, found end of file");
   }
   // A carriage return right before the line end goes with it.
   if (c == '\n' && length <= kMaxDumpText && !value.empty() && value.back() == '\r') {
      value.pop_back();
   }
   // Any other one (at the end of the file, where a longer line was cut, or
   // one more before a CR-LF) would be taken for part of the line end once
   // the value is written again: no writer writes such a value.
   if (!value.empty() && value.back() == '\r') {
      Fail(file, what, "the value ends in a carriage return");
   }
   if (value == QOR_DUMP_EMPTY_STRING) {
      value.clear();
   }
   return value;
}

void QorDumpReadTab(FILE* file, const char* what)
{
   MatchChar(file, what, '\t');
}

std::string QorDumpReadLabeledLine(FILE* file, const char* label)
{
   QorDumpReadLiteral(file, label);
   QorDumpReadTab(file, label);
   return QorDumpReadLine(file, label);
}

void QorDumpReadLineEnd(FILE* file, const char* what)
{
   int c = getc(file);
   if (c == '\r') {
      c = getc(file);
   }
   if (c != '\n') {
      if (c != EOF) {
         ungetc(c, file);
      }
      Fail(file, what, "expected the line end, found " + Describe(c));
   }
}

std::string QorDumpReadField(FILE* file, const char* what)
{
   std::string value;
   int c;
   while ((c = getc(file)) != EOF && c != '\t' && c != '\n') {
      CheckNotNul(file, what, c);
      // A longer field is cut: the rest is dropped with it.
      if (value.size() < kMaxDumpText) {
         value += static_cast<char>(c);
      }
   }
   if (c == EOF) {
      Fail(file, what, "expected a field, found end of file");
   }
   ungetc(c, file);
   // A carriage return right before the line end goes with it.
   if (c == '\n' && !value.empty() && value.back() == '\r') {
      value.pop_back();
   }
   if (value == QOR_DUMP_EMPTY_STRING) {
      value.clear();
   }
   return value;
}

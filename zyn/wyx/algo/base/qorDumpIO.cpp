// The checked record reader and writer of the dumps (see qorDumpIO.h), and
// the model's exception.
//
// The reader follows fscanf's matching rules so that every record reads
// exactly as its format says, but it reads conversions itself: each literal
// and each number is checked, an integer that does not fit its target is an
// error instead of a silent wrap, and the position of a failure is known.
#include "wyx/algo/base/qorDumpIO.h"

#include "wyx/algo/base/qorShortcutCheck.h"

#include "brakvel/exception.h"
#include "brakvel/log.h"

#include <cctype>
#include <charconv>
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

// Failures are rare: their messages are built apart from the paths that
// detect them (cold, never inlined), so that those paths stay small.
[[noreturn]] __attribute__((cold, noinline)) void Fail(FILE* file, const char* format, const std::string& what)
{
   throw QorException::AtFile(file, format, what);
}

[[noreturn]] __attribute__((cold, noinline)) void Fail(FILE* file, const char* format, const char* what)
{
   throw QorException::AtFile(file, format, what);
}

// True for the text written for an empty string.
bool IsEmptyStringText(const std::string& value)
{
   static const size_t kLength = strlen(QOR_DUMP_EMPTY_STRING);
   return value.size() == kLength && value == QOR_DUMP_EMPTY_STRING;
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

// The reader's character classes: those of the "C" locale, the only one the
// programs run in, tested inline rather than through the locale tables.
inline bool IsSpace(int c)
{
   return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool IsDigit(int c)
{
   return c >= '0' && c <= '9';
}

inline bool IsHexDigit(int c)
{
   return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

inline int ToLower(int c)
{
   return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// One character of the stream. A dump is read by one thread at a time, so
// the stream's lock is not taken for every character.
inline int Next(FILE* file)
{
   return getc_unlocked(file);
}

// The next character, left in the stream (taken with Next when wanted).
// With glibc it is looked up in the stream's buffer, which saves a
// read-and-push-back per token.
inline int Peek(FILE* file)
{
#ifdef __GLIBC__
   if (file->_IO_read_ptr < file->_IO_read_end) {
      return static_cast<unsigned char>(*file->_IO_read_ptr);
   }
#endif
   const int c = getc_unlocked(file);
   if (c != EOF) {
      ungetc(c, file);
   }
   return c;
}

// Takes the character that Peek has just answered (not EOF). With glibc
// that character is the one at the stream's read pointer (in its buffer or
// in the push-back area of ungetc), which is stepped over without testing
// the buffer's end again.
inline void Skip(FILE* file)
{
#ifdef __GLIBC__
   ++file->_IO_read_ptr;
#else
   getc_unlocked(file);
#endif
}

// What a run of skipped white space held, for the refusal of empty fields.
// (Kept as flags updated without branches: which white space comes next in
// a dump is not for a branch predictor to guess.)
struct Gap {
   bool lastTab = false;        // the last tab or line end skipped was a tab
   bool tabThenLineEnd = false; // a tab, later a line end
   bool formatTab = false;      // the format's white space had a tab
   bool formatLineEnd = false;  // the format's white space had a line end
};

// Skips white space; two tabs with only blanks between them are an empty
// field, which no writer writes (an empty string is "EMPTY_STRING").
inline void SkipSpace(FILE* file, Gap& gap, const char* what)
{
   int c;
   while (IsSpace(c = Peek(file))) {
      const bool tab = c == '\t';
      const bool lineEnd = c == '\n';
      if (tab & gap.lastTab) {
         Fail(file, what, "empty field: two tabs in a row");
      }
      gap.tabThenLineEnd |= lineEnd & gap.lastTab;
      gap.lastTab = tab | (gap.lastTab & !lineEnd);
      Skip(file);
   }
}

void SkipSpace(FILE* file, const char* what)
{
   Gap gap;
   SkipSpace(file, gap, what);
}

[[noreturn]] __attribute__((cold, noinline)) void FailMismatch(FILE* file, const char* format, unsigned char expected,
                                                              int found)
{
   Fail(file, format, "expected " + Describe(expected) + ", found " + Describe(found));
}

// Reads one character that must be `expected`; on a mismatch the character
// found stays in the input.
inline void MatchChar(FILE* file, const char* format, unsigned char expected)
{
   const int c = Peek(file);
   if (c != expected) {
      FailMismatch(file, format, expected, c);
   }
   Skip(file);
}

// `text`: the sign read, when there is no digit after it, or "".
[[noreturn]] __attribute__((cold, noinline)) void FailNoNumber(FILE* file, const char* format, const char* text,
                                                              int found)
{
   Fail(file, format,
        "expected a number, found " + (text[0] != '\0' ? "'" + std::string(text) + "'" : Describe(found)));
}

// `text`: the number as read.
[[noreturn]] __attribute__((cold, noinline)) void FailOutOfRange(FILE* file, const char* format, const char* text)
{
   Fail(file, format, std::string("number out of range: ") + text);
}

// A value read that its target's type does not hold.
template <class T>
[[noreturn]] __attribute__((cold, noinline)) void FailTargetRange(FILE* file, const char* format, T value)
{
   Fail(file, format, "number out of range: " + std::to_string(value));
}

// The digits of a magnitude that fits in 64 bits: at most 20 once leading
// zeros are dropped, and when 20, not above ULLONG_MAX's. Any 19 digits fit.
bool FitsIn64(const char* digits, size_t count)
{
   static const char kMax[] = "18446744073709551615";
   constexpr size_t kMaxDigits = sizeof kMax - 1;
   while (count > 0 && *digits == '0') {
      ++digits;
      --count;
   }
   return count < kMaxDigits || (count == kMaxDigits && memcmp(digits, kMax, kMaxDigits) <= 0);
}

// Reads a decimal integer (the white space before it already skipped), as
// fscanf's %d / %u do (an optional sign, then digits; for unsigned targets a
// minus sign negates as strtoull does, and the range checked is that of
// strtoll / strtoull). Raises when there is no number or it is out of range.
void ReadInteger(FILE* file, const char* format, bool isSigned, long long& sval, unsigned long long& uval)
{
   // The text read, for messages and the overflow test; as long as a number
   // may be.
   constexpr size_t kMaxNumberText = 48;
   // As many digits as always fit in 64 bits.
   constexpr size_t kDigitsThatFit = 19;
   char buf[kMaxNumberText];
   size_t len = 0;
   int c = Peek(file);
   bool negative = false;
   if (c == '+' || c == '-') {
      Skip(file);
      negative = c == '-';
      buf[len++] = static_cast<char>(c);
   }
   const size_t signLength = len;
   // Modulo 2^64: whether the digits overflow is decided once, from the
   // text, and only for a number longer than any that always fits.
   unsigned long long magnitude = 0;
   while (IsDigit(c = Peek(file))) {
      Skip(file);
      if (len + 1 >= sizeof buf) {
         // The digit goes with the failed number.
         Fail(file, format, "number too long");
      }
      buf[len++] = static_cast<char>(c);
      magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
   }
   buf[len] = '\0';
   const size_t digits = len - signLength;
   if (digits == 0) {
      FailNoNumber(file, format, buf, c);
   }
   const bool overflow = digits > kDigitsThatFit && !FitsIn64(buf + signLength, digits);
   if constexpr (QOR_CHECKING_BUILD) {
      errno = 0;
      strtoull(buf + signLength, nullptr, 10);
      QorCheckShortcut("integer overflow from the digits' count", overflow, errno == ERANGE);
   }
   if (isSigned) {
      // strtoll's range: down to -2^63, up to 2^63 - 1.
      const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + (negative ? 1 : 0);
      if (overflow || magnitude > limit) {
         FailOutOfRange(file, format, buf);
      }
      sval = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
   } else {
      if (overflow) {
         FailOutOfRange(file, format, buf);
      }
      uval = negative ? 0ULL - magnitude : magnitude;
   }
}

// Reads a floating value (the white space before it already skipped)
// exactly as fscanf's %lf does:
// the characters it takes are those glibc's scanf takes (a sign; "nan",
// "inf" or "infinity" in any case; decimal digits with one point and an
// exponent, or "0x" and hexadecimal digits with a binary exponent), and the
// value is strtod's of them, so that every value reads back bit for bit as
// it did through fscanf. Like fscanf, the conversion succeeds when strtod
// takes at least a part of the characters; those after that part are
// consumed all the same. False when nothing converts. Kept apart from the
// reader of records (not inlined): its buffers would weigh on every record.
__attribute__((noinline)) bool ReadFloat(FILE* file, double& value)
{
   // Longer texts than this are no value a writer writes; they are read on,
   // and converted, through a string.
   char small[64];
   std::string large;
   size_t len = 0;
   const auto add = [&](int ch) {
      if (len + 1 < sizeof small) {
         small[len] = static_cast<char>(ch);
      } else {
         if (large.empty()) {
            large.assign(small, len);
         }
         large += static_cast<char>(ch);
      }
      len++;
   };
   const auto convert = [&]() {
      const char* text = small;
      if (large.empty()) {
         small[len] = '\0';
      } else {
         text = large.c_str();
      }
      char* end = nullptr;
      const double d = strtod(text, &end);
      if (end == text) {
         return false;
      }
      value = d;
      return true;
   };
   // Takes the next character when it is `want` (in any case); else the
   // conversion fails with what was read consumed, as in fscanf.
   int c = Next(file);
   const auto expect = [&](int want) {
      c = Next(file);
      if (c == EOF || ToLower(c) != want) {
         return false;
      }
      add(c);
      return true;
   };
   if (c == EOF) {
      return false;
   }
   if (c == '-' || c == '+') {
      add(c);
      c = Next(file);
      if (c == EOF) {
         return false;
      }
   }
   if (ToLower(c) == 'n') {
      add(c);
      if (!expect('a') || !expect('n')) {
         return false;
      }
      return convert();
   }
   if (ToLower(c) == 'i') {
      add(c);
      if (!expect('n') || !expect('f')) {
         return false;
      }
      c = Next(file);
      if (c != EOF) {
         if (ToLower(c) == 'i') {
            add(c);
            if (!expect('n') || !expect('i') || !expect('t') || !expect('y')) {
               return false;
            }
         } else {
            ungetc(c, file);
         }
      }
      return convert();
   }
   bool hex = false;
   bool gotDigit = false;
   bool gotDot = false;
   bool gotExp = false;
   int expChar = 'e';
   int last = 0; // the last character added
   if (c == '0') {
      add(c);
      last = c;
      c = Next(file);
      if (c != EOF && ToLower(c) == 'x') {
         add(c);
         last = c;
         hex = true;
         expChar = 'p';
         c = Next(file);
      } else {
         gotDigit = true;
      }
   }
   while (c != EOF) {
      if (IsDigit(c) || (!gotExp && hex && IsHexDigit(c))) {
         add(c);
         gotDigit = true;
      } else if (gotExp && last == expChar && (c == '-' || c == '+')) {
         add(c);
      } else if (gotDigit && !gotExp && ToLower(c) == expChar) {
         c = expChar;
         add(c);
         gotExp = true;
         gotDot = true;
      } else if (c == '.' && !gotDot) {
         add(c);
         gotDot = true;
      } else {
         ungetc(c, file);
         break;
      }
      last = c;
      c = Next(file);
   }
   // "0x" with nothing after it is no number to fscanf, although strtod
   // would take its "0".
   if (hex && !gotDigit && !gotDot) {
      return false;
   }
   return convert();
}

template <class T>
void StoreSigned(FILE* file, const char* format, long long value, void* target)
{
   if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
       value > static_cast<long long>(std::numeric_limits<T>::max())) {
      FailTargetRange(file, format, value);
   }
   if (target != nullptr) {
      *static_cast<T*>(target) = static_cast<T>(value);
   }
}

template <class T>
void StoreUnsigned(FILE* file, const char* format, unsigned long long value, void* target)
{
   if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
      FailTargetRange(file, format, value);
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

// Skips the white space before a number: where the format separates the
// number from what comes before it by a tab and no line end, a tab and then
// a line end in the input leave the field empty ("Results\t\n").
inline void SkipNumberGap(FILE* file, const char* format, Gap& gap)
{
   SkipSpace(file, gap, format);
   if (gap.tabThenLineEnd & gap.formatTab & !gap.formatLineEnd) {
      Fail(file, format, "empty field: the line ends where a number is expected");
   }
}

// The range check of QorDumpReadFields: the fields of a call, the next one.
struct FieldChecks {
   const QorDumpField* fields = nullptr; // null: no checks
   size_t count = 0;
   size_t next = 0;

   // The field of the next stored conversion.
   const QorDumpField* Take(const char* format)
   {
      if (fields == nullptr) {
         return nullptr;
      }
      if (next >= count) {
         Panic("QorDumpReadFields: more conversions than fields in \"%s\"\n", format);
      }
      return &fields[next++];
   }
};

std::string RangeText(const QorDumpField& field)
{
   return std::to_string(field.min) + ".." + std::to_string(field.max);
}

[[noreturn]] __attribute__((cold, noinline)) void FailField(FILE* file, const char* format, const QorDumpField& field,
                                                           const std::string& value)
{
   Fail(file, format, std::string("field ") + field.name + ": value " + value + " outside " + RangeText(field));
}

// One comparison for a value: its distance above the minimum against the
// range's width, both as 64-bit unsigned numbers. An unsigned value above
// LLONG_MAX compares as the negative number of its bits: it lies within no
// range of non-negative values and within all of long long (QorDumpAny),
// and is refused apart from a range that also holds negative values but not
// all of them.
inline void CheckField(FILE* file, const char* format, const QorDumpField& field, bool isSigned, long long sval,
                       unsigned long long uval)
{
   const unsigned long long bits = isSigned ? static_cast<unsigned long long>(sval) : uval;
   const unsigned long long min = static_cast<unsigned long long>(field.min);
   const unsigned long long width = static_cast<unsigned long long>(field.max) - min;
   const bool inRange = bits - min <= width && (isSigned || bits <= static_cast<unsigned long long>(LLONG_MAX) ||
                                                width == ULLONG_MAX);
   if constexpr (QOR_CHECKING_BUILD) {
      const bool inRangeLongWay = isSigned ? sval >= field.min && sval <= field.max
                                           : (uval > static_cast<unsigned long long>(LLONG_MAX)
                                                 ? field.min == LLONG_MIN && field.max == LLONG_MAX
                                                 : static_cast<long long>(uval) >= field.min &&
                                                      static_cast<long long>(uval) <= field.max);
      QorCheckShortcut("range of a dump field in one comparison", inRange, inRangeLongWay);
   }
   if (!inRange) {
      FailField(file, format, field, isSigned ? std::to_string(sval) : std::to_string(uval));
   }
}

[[noreturn]] __attribute__((cold, noinline)) void FailRealField(FILE* file, const char* format,
                                                               const QorDumpField& field, double value, bool asFloat)
{
   const bool anyValue = field.min == LLONG_MIN && field.max == LLONG_MAX;
   char text[64];
   snprintf(text, sizeof text, "%g", value);
   Fail(file, format,
        std::string("field ") + field.name + ": value " + text + " outside " +
           (anyValue ? std::string(asFloat ? "the finite floats" : "the finite numbers") : RangeText(field)));
}

// `asFloat`: the value is stored in a float, which holds less than a double.
inline void CheckField(FILE* file, const char* format, const QorDumpField& field, double value, bool asFloat)
{
   const bool anyValue = field.min == LLONG_MIN && field.max == LLONG_MAX;
   if (!std::isfinite(value) || (asFloat && std::fabs(value) > std::numeric_limits<float>::max()) ||
       (!anyValue && (value < static_cast<double>(field.min) || value > static_cast<double>(field.max)))) {
      FailRealField(file, format, field, value, asFloat);
   }
}

// `fields`: those of QorDumpReadFields, or null for no checks. (Passed apart
// rather than as a FieldChecks: a small struct passed by value goes through
// memory, a stall per record.)
void ScanV(FILE* file, const char* format, const QorDumpField* fields, size_t fieldCount, va_list ap)
{
   FieldChecks checks{fields, fieldCount, 0};
   Gap gap;
   for (const char* p = format; *p != '\0'; ++p) {
      unsigned char fc = static_cast<unsigned char>(*p);
      if (IsSpace(fc)) {
         gap.formatTab |= fc == '\t';
         gap.formatLineEnd |= fc == '\n';
         SkipSpace(file, gap, format);
         continue;
      }
      if (fc != '%' || p[1] == '%') {
         if (fc == '%') {
            // "%%" matches one '%' after white space, as in fscanf.
            ++p;
            SkipSpace(file, gap, format);
         }
         MatchChar(file, format, fc);
         gap = Gap();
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
      while (IsDigit(static_cast<unsigned char>(*p))) {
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
         const QorDumpField* field = suppress ? nullptr : checks.Take(format);
         SkipNumberGap(file, format, gap);
         bool isSigned = conv == 'd';
         long long sval = 0;
         unsigned long long uval = 0;
         ReadInteger(file, format, isSigned, sval, uval);
         if (field != nullptr) {
            CheckField(file, format, *field, isSigned, sval, uval);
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
         const QorDumpField* field = suppress ? nullptr : checks.Take(format);
         SkipNumberGap(file, format, gap);
         double value = 0.0;
         if (!ReadFloat(file, value)) {
            int c = Next(file);
            if (c != EOF) {
               ungetc(c, file);
            }
            Fail(file, format, "expected a floating value, found " + Describe(c));
         }
         if (field != nullptr) {
            CheckField(file, format, *field, value, length == Length::None);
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
         SkipSpace(file, gap, format);
         size_t len = 0;
         int c;
         while (len < width && (c = Next(file)) != EOF) {
            if (IsSpace(c)) {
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
      gap = Gap();
   }
   if (checks.fields != nullptr && checks.next != checks.count) {
      Panic("QorDumpReadFields: fewer conversions than fields in \"%s\"\n", format);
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

void QorDumpWriteText(FILE* file, const char* label, const char* text, size_t length)
{
   if (std::fwrite(text, 1, length, file) != length || ferror(file)) {
      int err = errno;
      throw Located(file, false, label, std::string("write failed: ") + strerror(err));
   }
}

char* QorDumpWriteReal(char* out, double value, bool asFloat)
{
   char* end = Brakvel::WriteFixedReal(out, value, 6);
   if (!std::isfinite(value)) {
      return end;
   }
   double back = 0.0;
   const std::from_chars_result read = std::from_chars(out, end, back);
   const bool same = read.ec == std::errc() &&
                     (asFloat ? static_cast<float>(back) == static_cast<float>(value) : back == value);
   if (same) {
      return end;
   }
   // A float's value is a double too: its shortest double digits read back
   // to it through strtod exactly, with no second rounding to a float.
   return std::to_chars(out, out + kQorDumpRealRoom, value).ptr;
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
      ScanV(file, format, nullptr, 0, ap);
   } catch (...) {
      va_end(ap);
      throw;
   }
   va_end(ap);
}

void QorDumpReadFields(FILE* file, std::initializer_list<QorDumpField> fields, const char* format, ...)
{
   va_list ap;
   va_start(ap, format);
   try {
      ScanV(file, format, fields.begin(), fields.size(), ap);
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
      if (IsSpace(fc)) {
         SkipSpace(file, text);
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
   SkipSpace(file, what);
   std::string value;
   int c;
   while ((c = Next(file)) != EOF && !IsSpace(c)) {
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
   SkipSpace(file, what);
   if (IsEmptyStringText(value)) {
      value.clear();
   }
   return value;
}

std::string QorDumpReadLine(FILE* file, const char* what)
{
   std::string value;
   QorDumpReadLineInto(file, what, value);
   return value;
}

void QorDumpReadLineInto(FILE* file, const char* what, std::string& value)
{
   // The kept characters are gathered here and given to the value at once.
   char kept[kMaxDumpText];
   size_t length = 0; // of the whole line, line end aside
   int c;
   while ((c = Next(file)) != EOF && c != '\n') {
      CheckNotNul(file, what, c);
      // A longer line is cut: the rest goes with it, so that the next record
      // starts on the next line.
      if (length < kMaxDumpText) {
         kept[length] = static_cast<char>(c);
      }
      length++;
   }
   value.assign(kept, length < kMaxDumpText ? length : kMaxDumpText);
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
   if (IsEmptyStringText(value)) {
      value.clear();
   }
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
   int c = Next(file);
   if (c == '\r') {
      c = Next(file);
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
   while ((c = Next(file)) != EOF && c != '\t' && c != '\n') {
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
   if (IsEmptyStringText(value)) {
      value.clear();
   }
   return value;
}

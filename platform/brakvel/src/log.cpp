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
#include <memory>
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
// This is the general way; ShortestRealByConversion takes it only for the
// values where the shortest form may differ from the correctly rounded one.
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

// The decimal digits of 0 to 99, two characters each.
constexpr char kPairs[] =
   "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
   "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
   "8081828384858687888990919293949596979899";

// Writes the 8 decimal digits of value (below 10^8, with leading zeros)
// at out, in pairs from independent quotients.
void WriteEightDigits(uint32_t value, char* out)
{
   const uint32_t high = value / 10000;
   const uint32_t low = value % 10000;
   std::memcpy(out, kPairs + 2 * (high / 100), 2);
   std::memcpy(out + 2, kPairs + 2 * (high % 100), 2);
   std::memcpy(out + 4, kPairs + 2 * (low / 100), 2);
   std::memcpy(out + 6, kPairs + 2 * (low % 100), 2);
}

// Writes the 17 decimal digits of value (below 10^17, with leading zeros)
// at out.
void WriteSeventeenDigits(uint64_t value, char* out)
{
   const uint64_t high = value / 100000000;
   const uint32_t low = static_cast<uint32_t>(value % 100000000);
   out[0] = static_cast<char>('0' + high / 100000000);
   WriteEightDigits(static_cast<uint32_t>(high % 100000000), out + 1);
   WriteEightDigits(low, out + 9);
}

// 10^n for n from 0 to 19 (every power of ten in 64 bits).
constexpr uint64_t kPowersOfTen[] = {1ULL,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// The number of decimal digits of value, 1 for 0.
int DecimalDigits(uint64_t value)
{
   // floor(log10(2^bits)) + 1 digits or one fewer (one digit at least).
   const int bits = 64 - __builtin_clzll(value | 1);
   const int digits = (bits * 1233 >> 12) + 1;
   return digits - (static_cast<int>(value < kPowersOfTen[digits - 1]) & static_cast<int>(digits > 1));
}

// A real has at most 17 shortest digits; the layout copies them in pieces
// of fixed size (kDigitCopy bytes, from any of the first 17 places), which
// is quicker than copies of the exact length. The digits it reads are
// readable for kDigitRoom bytes.
constexpr size_t kDigitCopy = 24;
constexpr size_t kDigitRoom = 17 + kDigitCopy;

// Lays out a real's shortest digits as "%.*g" writes them at the precision
// the default text takes: plain from 1e-4 up to the precision's integer
// digits (the shortest digits have no trailing zeros to drop), else
// "d.ddde-05" as "%e" writes it (at least two exponent digits). digits holds
// count characters '0' to '9', the first not '0'; the value is
// d1.d2d3... × 10^exponent. The text takes at most 20 + kDigitCopy places
// of buf while it is written.
size_t LayOutShortest(bool negative, const char* digits, int count, int exponent, char (&buf)[64])
{
   const int precision = exponent >= count && exponent < 16 ? exponent + 1 : count;
   char* out = buf;
   if (negative) {
      *out++ = '-';
   }
   if (exponent < -4 || exponent >= precision) {
      *out++ = digits[0];
      if (count > 1) {
         *out++ = '.';
         std::memcpy(out, digits + 1, kDigitCopy);
         out += count - 1;
      }
      *out++ = 'e';
      *out++ = exponent < 0 ? '-' : '+';
      int magnitude = exponent < 0 ? -exponent : exponent;
      if (magnitude >= 100) {
         *out++ = static_cast<char>('0' + magnitude / 100);
         magnitude %= 100;
      }
      *out++ = static_cast<char>('0' + magnitude / 10);
      *out++ = static_cast<char>('0' + magnitude % 10);
      return static_cast<size_t>(out - buf);
   }
   if (exponent >= 0) {
      const int whole = exponent + 1;
      const int fromDigits = std::min(whole, count);
      std::memcpy(out, digits, kDigitCopy);
      out += fromDigits;
      for (int i = fromDigits; i < whole; ++i) {
         *out++ = '0';
      }
      if (count > whole) {
         *out++ = '.';
         std::memcpy(out, digits + whole, kDigitCopy);
         out += count - whole;
      }
   } else {
      *out++ = '0';
      *out++ = '.';
      for (int i = -1; i > exponent; --i) {
         *out++ = '0';
      }
      std::memcpy(out, digits, kDigitCopy);
      out += count;
   }
   return static_cast<size_t>(out - buf);
}

// The same text from one shortest conversion. The shortest round-trip
// digits are the closest to the value among the forms of their length
// that read back. Where the values that read back as d lie evenly around
// it (every d but a power of two: there the next value below is nearer
// than the next above), the correctly rounded form of that length lies
// nearer still and so reads back too; both break exact ties to even. The
// shortest digits are then "%.*e"'s at that precision.
size_t ShortestRealByConversion(double d, char (&buf)[64])
{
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
   char digits[kDigitRoom] = {};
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
   return LayOutShortest(negative, digits, count, exponent, buf);
}

__extension__ typedef unsigned __int128 Uint128;

// 5^k for k from 0 to 32.
struct PowersOfFive {
   Uint128 value[33];
   constexpr PowersOfFive() : value()
   {
      value[0] = 1;
      for (int k = 1; k < 33; ++k) {
         value[k] = value[k - 1] * 5;
      }
   }
};
constexpr PowersOfFive kPowersOfFive;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "texts of digits are built in words, first digit lowest");

// The 8 decimal digits of value (below 10^8, with leading zeros) as
// characters in one word, the first digit in the lowest byte: the halves,
// quarters and digits are split in lanes of one word at once.
uint64_t EightDigitsText(uint32_t value)
{
   const uint64_t halves = (value / 10000) | uint64_t{value % 10000} << 32;
   const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
   const uint64_t quarters = hundreds | (halves - 100 * hundreds) << 16;
   const uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000FULL;
   const uint64_t digits = tens | (quarters - 10 * tens) << 8;
   return digits + 0x3030303030303030ULL;
}

// Binary exponents (value in [2^e, 2^(e+1))) the exact way below takes:
// there the value's 17 leading decimal digits and its distance to the
// neighbouring forms fit in 128-bit integers.
constexpr int kExactLowestExponent = -44;
constexpr int kExactHighestExponent = 49;

// The shortest text of the value whose 17 leading decimal digits are whole,
// the first of them at decimalExponent: the rest of ShortestRealExact's
// way, with the value's part below the 17th digit (rest, in units of 2^-g
// of that digit) and the reach in an integer type wide enough for 2^(g+1)
// and 2 × 5^k.
template <class Wide>
size_t ShortestFromScaled(bool negative, uint64_t fraction, uint64_t mantissa, int decimalExponent, int k, int g,
                          uint64_t whole, Wide rest, char (&buf)[64])
{
   // The reach split into whole 17th-digit units and a part in units of
   // 2^-g: every comparison of a form with the reach is then one of small
   // integers and of parts that are the same for every form.
   const Wide unit = Wide{1} << g;
   const Wide above = 2 * static_cast<Wide>(kPowersOfFive.value[k]);
   const Wide below = fraction == 0 ? static_cast<Wide>(kPowersOfFive.value[k]) : above;
   const uint64_t aboveWhole = static_cast<uint64_t>(above >> g);
   const uint64_t belowWhole = static_cast<uint64_t>(below >> g);
   const Wide abovePart = above & (unit - 1);
   const Wide belowPart = below & (unit - 1);
   // A form rounded down lies dropped-digits units plus rest below the
   // value; one rounded up lies (step - dropped digits) units less rest
   // above it, that is one unit less and unit - rest more when rest is not 0.
   // The tests below take both sides with & and | instead of && and ||:
   // they go either way from one value to the next, and a mispredicted
   // branch costs more than the other side.
   const uint64_t restNonZero = rest != 0;
   const Wide restToUnit = (unit - rest) & (unit - 1);
   const uint64_t included = (mantissa & 1) == 0;
   const uint64_t downPartWithin = (rest < belowPart) | ((rest == belowPart) & included);
   const uint64_t upPartWithin = (restToUnit < abovePart) | ((restToUnit == abovePart) & included);
   // The correctly rounded form of the kept digits (whole / step, the
   // dropped digits whole % step, step >= 10), and whether it reads back.
   const auto roundedAt = [&](uint64_t kept, uint64_t droppedDigits, uint64_t step, uint64_t& digits) {
      const uint64_t twice = 2 * droppedDigits;
      const uint64_t up = (twice > step) | ((twice == step) & (restNonZero | (kept & 1)));
      digits = kept + up;
      const uint64_t upDistance = step - droppedDigits - restNonZero;
      const uint64_t upWithin = (upDistance < aboveWhole) | ((upDistance == aboveWhole) & upPartWithin);
      const uint64_t downWithin = (droppedDigits < belowWhole) | ((droppedDigits == belowWhole) & downPartWithin);
      return ((up & upWithin) | (~up & 1 & downWithin)) != 0;
   };
   // 17 digits always read back: the reach is more than half a unit of the
   // 17th digit. Rounded by rest alone, ties to even.
   const Wide twiceRest = 2 * rest;
   uint64_t best = whole + ((twiceRest > unit) | ((twiceRest == unit) & (whole & 1)));
   int bestJ = 0;
   if (fraction == 0) {
      // The reach is lopsided: the fewest digits that read back, counted
      // up from one.
      for (int j = 16; j >= 1; --j) {
         const uint64_t step = kPowersOfTen[j];
         uint64_t digits = 0;
         if (roundedAt(whole / step, whole % step, step, digits)) {
            best = digits;
            bestJ = j;
            break;
         }
      }
   } else {
      // Evenly around d, a form with more digits is at least as near as
      // one with fewer, so the forms that read back are those from 17
      // digits down to the fewest: drop digits one by one while the form
      // still reads back (the engine's values mostly need 16 or 17).
      uint64_t kept = whole;
      uint64_t droppedDigits = 0;
      uint64_t step = 1;
      uint64_t digits = 0;
      for (int j = 1; j <= 16; ++j) {
         droppedDigits += (kept % 10) * step;
         kept /= 10;
         step *= 10;
         if (!roundedAt(kept, droppedDigits, step, digits)) {
            break;
         }
         best = digits;
         bestJ = j;
      }
   }
   // A carry may have made the form one digit longer, "9.99" to "10.0";
   // other forms end in a non-zero digit (else one digit fewer would have
   // read back).
   int count = 17 - bestJ;
   int exponent = decimalExponent;
   if (best == kPowersOfTen[count]) {
      best = 1;
      count = 1;
      ++exponent;
   }
   while (count > 1 && best % 10 == 0) {
      best /= 10;
      --count;
   }
   // The digits with leading zeros to 17 places, then as many places as
   // the layout may read past them.
   char digitText[17 + kDigitRoom] = {};
   WriteSeventeenDigits(best, digitText);
   return LayOutShortest(negative, digitText + 17 - count, count, exponent, buf);
}

// The shortest text by exact integer arithmetic, for normal values with a
// binary exponent in [kExactLowestExponent, kExactHighestExponent] (the
// engine's ratios, goodnesses and amounts). With the value
// d = M × 2^(E-52) (M of 53 bits) and u = 2^(E-54), d is 4M units; the
// values that read back as d reach 2 units above it and 2 below (1 below
// for a power of two, whose next value below is nearer), the ends included
// when M is even (a tie reads back to the even mantissa). Scaled by 10^k
// and 2^g, with k chosen so that d × 10^k has 17 integer digits and
// g = 54 - E - k (positive in this range), everything is an integer:
// W = d × 10^k × 2^g = 4M × 5^k, a unit of the 17th digit is 2^g and the
// reach is 2 × 5^k (5^k below for a power of two). The digits are "%.*e"'s
// at the fewest digits whose correctly rounded form (exact ties to even,
// as printf) lies within the reach: what reads back as d.
size_t ShortestRealExact(double d, char (&buf)[64])
{
   uint64_t bits = 0;
   std::memcpy(&bits, &d, sizeof bits);
   const bool negative = (bits >> 63) != 0;
   const int binaryExponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
   const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
   const uint64_t mantissa = fraction | (uint64_t{1} << 52);
   // floor(E × log10(2)) for |E| < 1000; the decimal exponent of d is it
   // or one more.
   int decimalExponent = (binaryExponent * 1233) >> 12;
   int k = 16 - decimalExponent;
   Uint128 scaled = static_cast<Uint128>(mantissa << 2) * kPowersOfFive.value[k];
   int g = 54 - binaryExponent - k;
   uint64_t whole = static_cast<uint64_t>(scaled >> g);
   if (whole >= kPowersOfTen[17]) {
      ++decimalExponent;
      --k;
      scaled = static_cast<Uint128>(mantissa << 2) * kPowersOfFive.value[k];
      ++g;
      whole = static_cast<uint64_t>(scaled >> g);
   }
   return ShortestFromScaled<Uint128>(negative, fraction, mantissa, decimalExponent, k, g, whole,
                                      scaled & ((Uint128{1} << g) - 1), buf);
}

// Binary exponents the way below takes for a double that holds a float:
// there 5^k and twice it fit in 64 bits, and so do the value's part below
// the 17th digit and the reach.
constexpr int kFloatLowestExponent = -30;
constexpr int kFloatHighestExponent = 49;

// ShortestRealExact's text for a double that holds a float exactly (the
// lowest 29 bits of its fraction 0, the binary exponent in the range
// above): with m the float's 24-bit mantissa, d × 10^k = m × 5^k × 2^-s
// (s = 23 - E - k), so that 4M × 5^k = m × 5^k × 2^31 and the 17 leading
// digits and the part below them come from one product of 64-bit
// integers, and everything after it stays in 64 bits.
size_t ShortestRealOfFloat(uint64_t bits, char (&buf)[64])
{
   const bool negative = (bits >> 63) != 0;
   const int binaryExponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
   const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
   const uint64_t mantissa = fraction | (uint64_t{1} << 52);
   const uint64_t floatMantissa = mantissa >> 29;
   int decimalExponent = (binaryExponent * 1233) >> 12;
   int k = 16 - decimalExponent;
   int s = 23 - binaryExponent - k;
   const auto leading = [&](Uint128& product) {
      product = static_cast<Uint128>(floatMantissa) * static_cast<uint64_t>(kPowersOfFive.value[k]);
      return s >= 0 ? static_cast<uint64_t>(product >> s) : static_cast<uint64_t>(product) << -s;
   };
   Uint128 product = 0;
   uint64_t whole = leading(product);
   if (whole >= kPowersOfTen[17]) {
      ++decimalExponent;
      --k;
      ++s;
      whole = leading(product);
   }
   const uint64_t rest = s > 0 ? (static_cast<uint64_t>(product) & ((uint64_t{1} << s) - 1)) << 31 : 0;
   return ShortestFromScaled<uint64_t>(negative, fraction, mantissa, decimalExponent, k, s + 31, whole, rest, buf);
}

// The default text of a real: by integers where they hold the value
// exactly (the quick way), else by the library's shortest conversion.
size_t ShortestReal(double d, char (&buf)[64])
{
   if (!std::isfinite(d)) {
      return static_cast<size_t>(std::snprintf(buf, sizeof buf, "%g", d));
   }
   uint64_t bits = 0;
   std::memcpy(&bits, &d, sizeof bits);
   const int binaryExponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
   if (binaryExponent >= kFloatLowestExponent && binaryExponent <= kFloatHighestExponent &&
       (bits & ((uint64_t{1} << 29) - 1)) == 0) {
      return ShortestRealOfFloat(bits, buf);
   }
   if (binaryExponent >= kExactLowestExponent && binaryExponent <= kExactHighestExponent) {
      return ShortestRealExact(d, buf);
   }
   return ShortestRealByConversion(d, buf);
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

char* WriteReal(char* out, double value)
{
   static_assert(kRealRoom == 64, "the conversions write into 64 characters");
   return out + ShortestReal(value, *reinterpret_cast<char(*)[64]>(out));
}

char* WriteFixedReal(char* out, double value, int decimals)
{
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
      const uint64_t product = exact ? mantissa * kPowersOfTen[decimals] : 0;
      if (exact && exponent >= 0) {
         exact = exponent < __builtin_clzll(product);
         scaled = exact ? product << exponent : 0;
      } else if (exact && exponent > -64) {
         const int shift = -exponent;
         const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
         const uint64_t half = uint64_t{1} << (shift - 1);
         scaled = product >> shift;
         // Without a branch: the rounding goes either way from one value
         // to the next.
         scaled += static_cast<uint64_t>(rest > half) | (static_cast<uint64_t>(rest == half) & scaled & 1);
      }
      // Otherwise the value is below half a unit of the last place: 0.
   }
   if (!exact) {
      const int length = std::snprintf(out, kFixedRealRoom, "%.*f", decimals, value);
      return out + std::max(0, std::min(length, static_cast<int>(kFixedRealRoom) - 1));
   }
   if ((bits >> 63) != 0) {
      *out++ = '-';
   }
   // The digits of scaled (at most 19), at least one integer digit, the
   // point before the decimals: written in place from the last, without a
   // copy (a copy would read back what was just stored, piece by piece,
   // and wait for the stores).
   const int scaledDigits = DecimalDigits(scaled);
   if (scaled < kPowersOfTen[8] && decimals <= 7) {
      // Up to 8 digits, as characters in one word: the integer digits and
      // the decimals after them in one store, then the point and the
      // decimals again one place further.
      const uint64_t text = EightDigitsText(static_cast<uint32_t>(scaled));
      const int wholeDigits = std::max(scaledDigits - decimals, 1);
      const uint64_t whole = text >> (8 * (8 - decimals - wholeDigits));
      std::memcpy(out, &whole, 8);
      if (decimals == 0) {
         return out + wholeDigits;
      }
      const uint64_t fractionText = text >> (8 * (8 - decimals));
      out[wholeDigits] = '.';
      std::memcpy(out + wholeDigits + 1, &fractionText, 8);
      return out + wholeDigits + 1 + decimals;
   }
   const int digitCount = std::max(scaledDigits, decimals + 1);
   char* const end = out + digitCount + (decimals > 0 ? 1 : 0);
   char* p = end;
   int fractionDigits = decimals;
   for (; fractionDigits >= 2; fractionDigits -= 2) {
      p -= 2;
      std::memcpy(p, kPairs + 2 * (scaled % 100), 2);
      scaled /= 100;
   }
   if (fractionDigits == 1) {
      *--p = static_cast<char>('0' + scaled % 10);
      scaled /= 10;
   }
   if (decimals > 0) {
      *--p = '.';
   }
   for (; scaled >= 100; scaled /= 100) {
      p -= 2;
      std::memcpy(p, kPairs + 2 * (scaled % 100), 2);
   }
   if (scaled >= 10) {
      p -= 2;
      std::memcpy(p, kPairs + 2 * scaled, 2);
   } else {
      *--p = static_cast<char>('0' + scaled);
   }
   return end;
}

void AppendFixedReal(std::string& out, double value, int decimals)
{
   if (decimals >= 0 && decimals <= 9) {
      char buf[kFixedRealRoom];
      out.append(buf, WriteFixedReal(buf, value, decimals));
      return;
   }
   out += PrintFormatter::ToString(("%." + std::to_string(decimals) + "f").c_str(), value);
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

// Characters of finished lines, which callers may also write in place at
// the end (Reserve, then Commit): a buffer that only grows, without the
// filling of new room a string's resize does.
class LogText {
public:
   bool empty() const { return _size == 0; }
   size_t size() const { return _size; }
   const char* data() const { return _data.get(); }
   void clear() { _size = 0; }
   // Room for more characters at the end; returns where they go.
   char* Reserve(size_t more)
   {
      if (_capacity - _size < more) {
         const size_t capacity = std::max({2 * _capacity, _size + more, size_t{1} << 16});
         std::unique_ptr<char[]> data(new char[capacity]);
         if (_size > 0) {
            std::memcpy(data.get(), _data.get(), _size);
         }
         _data = std::move(data);
         _capacity = capacity;
      }
      return _data.get() + _size;
   }
   // Counts the characters written at the end, up to end.
   void Commit(const char* end) { _size = static_cast<size_t>(end - _data.get()); }
   void Append(const char* text, size_t length)
   {
      char* out = Reserve(length);
      std::memcpy(out, text, length);
      _size += length;
   }
   void Append(char c) { *Reserve(1) = c; ++_size; }

private:
   std::unique_ptr<char[]> _data;
   size_t _size = 0;
   size_t _capacity = 0;
};

// The lines a thread holds back while a LogBlockScope is open, and how many
// scopes are open on it; and where ReserveLines put the lines being written
// (the block's text, or the scratch text when no block holds them).
struct LogBlock {
   int depth = 0;
   LogText text;
   LogText scratch;
   bool reservedInBlock = false;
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
void WriteLogBlock(LogText& text)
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
      block.text.Append(text.data(), text.size());
      if (addEnd) {
         block.text.Append('\n');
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
   WriteLines(level, lines.data(), lines.size());
}

void Logger::WriteLines(int level, const char* lines, size_t length) const
{
   LogBlock& block = tLogBlock;
   if (block.depth > 0 && !gHaveSink.load(std::memory_order_acquire)) {
      block.text.Append(lines, length);
      if (length > 0 && lines[length - 1] != '\n') {
         block.text.Append('\n');
      }
      if (block.text.size() >= kLogBlockLimit) {
         WriteLogBlock(block.text);
      }
      return;
   }
   size_t start = 0;
   while (start < length) {
      const void* const lineEnd = std::memchr(lines + start, '\n', length - start);
      const size_t end = lineEnd != nullptr ? static_cast<size_t>(static_cast<const char*>(lineEnd) - lines) : length - 1;
      Write(level, std::string(lines + start, end + 1 - start));
      start = end + 1;
   }
}

char* Logger::ReserveLines(size_t room) const
{
   LogBlock& block = tLogBlock;
   block.reservedInBlock = block.depth > 0 && !gHaveSink.load(std::memory_order_acquire);
   if (block.reservedInBlock) {
      // One more place for a line end the lines may lack.
      return block.text.Reserve(room + 1);
   }
   block.scratch.clear();
   return block.scratch.Reserve(room);
}

void Logger::CommitLines(int level, const char* end) const
{
   LogBlock& block = tLogBlock;
   if (!block.reservedInBlock) {
      WriteLines(level, block.scratch.data(), static_cast<size_t>(end - block.scratch.data()));
      return;
   }
   const char* const start = block.text.data() + block.text.size();
   block.text.Commit(end);
   if (end != start && end[-1] != '\n') {
      block.text.Append('\n');
   }
   if (block.text.size() >= kLogBlockLimit) {
      WriteLogBlock(block.text);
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

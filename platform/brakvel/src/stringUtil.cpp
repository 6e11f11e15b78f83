// Text helpers: splitting into words and strict integer parsing.

#include "brakvel/stringUtil.h"

#include "brakvel/exception.h"

#include <cstdint>
#include <limits>

namespace Brakvel {
namespace StringUtil {

const std::string emptyString;

void Tokenize(const std::string& text, const std::string& delimiters, std::vector<std::string>& parts)
{
   parts.clear();
   size_t start = text.find_first_not_of(delimiters);
   while (start != std::string::npos) {
      const size_t end = text.find_first_of(delimiters, start);
      if (end == std::string::npos) {
         parts.emplace_back(text, start);
         break;
      }
      parts.emplace_back(text, start, end - start);
      start = text.find_first_not_of(delimiters, end);
   }
}

void Tokenize(const std::string& text, std::vector<std::string>& parts)
{
   Tokenize(text, " \t\r\n", parts);
}

int ParseInt(const std::string& text)
{
   size_t i = 0;
   bool negative = false;
   if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
   }
   if (i == text.size()) {
      throw Exception("Not an integer: '" + text + "'");
   }
   // Accumulate the magnitude in 64 bits and stop as soon as it leaves the
   // 32-bit range, so any number of digits is safe.
   const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int>::min())
                                  : std::numeric_limits<int>::max();
   int64_t magnitude = 0;
   bool tooLarge = false;
   for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') {
         throw Exception("Not an integer: '" + text + "'");
      }
      if (!tooLarge) {
         magnitude = magnitude * 10 + (c - '0');
         tooLarge = magnitude > limit;
      }
   }
   if (tooLarge) {
      throw Exception("Integer out of range: '" + text + "'");
   }
   return static_cast<int>(negative ? -magnitude : magnitude);
}

} // namespace StringUtil
} // namespace Brakvel

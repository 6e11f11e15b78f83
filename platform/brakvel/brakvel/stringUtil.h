// Text helpers: splitting into words and strict integer parsing.
#pragma once

#include <string>
#include <vector>

namespace Brakvel {
namespace StringUtil {

// The empty text, for references that need an object to point at.
extern const std::string emptyString;

// Replaces parts by the pieces of text between any of the delimiter
// characters; empty pieces (runs of delimiters, delimiters at either end) are
// left out.
void Tokenize(const std::string& text, const std::string& delimiters, std::vector<std::string>& parts);

// The same, split at blanks (space, tab, carriage return, line feed).
void Tokenize(const std::string& text, std::vector<std::string>& parts);

// The decimal integer that makes up the whole text: an optional sign and
// digits, nothing else (no blanks). Throws Brakvel::Exception for any other
// text and for a value outside the 32-bit signed range.
int ParseInt(const std::string& text);

} // namespace StringUtil
} // namespace Brakvel

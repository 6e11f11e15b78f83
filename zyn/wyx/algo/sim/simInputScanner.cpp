// scanf-style conversions over the simulator's input files.
#include "wyx/algo/sim/simInputScanner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {
bool IsSpace(char c)
{
   return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c)
{
   return c >= '0' && c <= '9';
}
} // namespace

bool QorSimScanner::ReadFile(const std::string& path, std::string& text)
{
   FILE* file = std::fopen(path.c_str(), "r");
   if (file == nullptr) {
      return false;
   }
   text.clear();
   char buffer[4096];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, n);
   }
   std::fclose(file);
   return true;
}

void QorSimScanner::SkipSpace()
{
   while (_pos < _text.size() && IsSpace(_text[_pos])) {
      _pos++;
   }
}

int QorSimScanner::LineAt(size_t pos) const
{
   const size_t end = std::min(pos, _text.size());
   if (end < _linePos) {
      _linePos = 0;
      _line = 1;
   }
   _line += static_cast<int>(std::count(_text.begin() + static_cast<std::ptrdiff_t>(_linePos),
                                        _text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
   _linePos = end;
   if constexpr (QOR_CHECKING_BUILD) {
      if (_linesChecked.Next(_text.size())) {
         QorCheckShortcut("line count from the position asked last", _line,
                          1 + static_cast<int>(std::count(_text.begin(),
                                                          _text.begin() + static_cast<std::ptrdiff_t>(end), '\n')));
      }
   }
   return _line;
}

bool QorSimScanner::AtEnd()
{
   SkipSpace();
   return _pos >= _text.size();
}

QorSimScanner::Result QorSimScanner::ReadWord(std::string& word, size_t maxLen)
{
   if (AtEnd()) {
      return kEnd;
   }
   size_t start = _pos;
   while (_pos < _text.size() && !IsSpace(_text[_pos])) {
      _pos++;
   }
   word.assign(_text, start, _pos - start);
   return word.size() > maxLen ? kTooLong : kOk;
}

QorSimScanner::Result QorSimScanner::ReadInt(int& value)
{
   if (AtEnd()) {
      return kEnd;
   }
   size_t p = _pos;
   bool negative = false;
   if (_text[p] == '+' || _text[p] == '-') {
      negative = _text[p] == '-';
      p++;
   }
   if (p >= _text.size() || !IsDigit(_text[p])) {
      return kMismatch;
   }
   long long v = 0;
   bool overflow = false;
   while (p < _text.size() && IsDigit(_text[p])) {
      if (!overflow) {
         v = v * 10 + (_text[p] - '0');
         overflow = v > static_cast<long long>(INT_MAX) + 1;
      }
      p++;
   }
   if (negative) {
      v = -v;
   }
   if (overflow || v > INT_MAX || v < INT_MIN) {
      return kMismatch;
   }
   _pos = p;
   value = static_cast<int>(v);
   return kOk;
}

QorSimScanner::Result QorSimScanner::ReadUnsigned(unsigned& value)
{
   if (AtEnd()) {
      return kEnd;
   }
   size_t p = _pos;
   bool negative = false;
   if (_text[p] == '+' || _text[p] == '-') {
      negative = _text[p] == '-';
      p++;
   }
   if (p >= _text.size() || !IsDigit(_text[p])) {
      return kMismatch;
   }
   unsigned long long v = 0;
   bool overflow = false;
   while (p < _text.size() && IsDigit(_text[p])) {
      if (!overflow) {
         v = v * 10 + static_cast<unsigned>(_text[p] - '0');
         overflow = v > UINT_MAX;
      }
      p++;
   }
   if (overflow) {
      return kMismatch;
   }
   _pos = p;
   value = negative ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
   return kOk;
}

QorSimScanner::Result QorSimScanner::ReadFloat(float& value)
{
   if (AtEnd()) {
      return kEnd;
   }
   const char* start = _text.c_str() + _pos;
   char* end = nullptr;
   errno = 0;
   float v = std::strtof(start, &end);
   if (end == start || errno == ERANGE) {
      return kMismatch;
   }
   _pos += static_cast<size_t>(end - start);
   value = v;
   return kOk;
}

QorSimScanner::Result QorSimScanner::MatchChar(char c)
{
   if (AtEnd()) {
      return kEnd;
   }
   if (_text[_pos] != c) {
      return kMismatch;
   }
   _pos++;
   return kOk;
}

bool QorSimScanner::TakeChar(char c)
{
   if (_pos < _text.size() && _text[_pos] == c) {
      _pos++;
      return true;
   }
   return false;
}

int QorSimScanFields(QorSimScanner& in, const char* pattern, std::vector<QorSimField>& fields)
{
   fields.clear();
   int converted = 0;
   for (const char* p = pattern; *p != '\0'; p++) {
      QorSimField field;
      field.kind = *p;
      QorSimScanner::Result r;
      switch (*p) {
      case 's':
         r = in.ReadWord(field.word, kSimMaxWordLen);
         break;
      case 'd':
         r = in.ReadInt(field.number);
         break;
      default:
         r = in.ReadFloat(field.real);
         break;
      }
      if (r == QorSimScanner::kEnd && converted == 0) {
         return -1;
      }
      if (r != QorSimScanner::kOk) {
         break;
      }
      fields.push_back(field);
      converted++;
   }
   return converted;
}

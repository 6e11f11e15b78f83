// scanf-style conversions over the simulator's input files.
#include "wyx/algo/sim/simInputScanner.h"

#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/simInputReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool IsSpace(char c)
{
   return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c)
{
   return c >= '0' && c <= '9';
}

// What a path that is not a regular file names instead.
const char* FileKind(mode_t mode)
{
   if (S_ISDIR(mode)) {
      return "a directory";
   }
   if (S_ISFIFO(mode)) {
      return "a FIFO";
   }
   if (S_ISCHR(mode)) {
      return "a character device";
   }
   if (S_ISBLK(mode)) {
      return "a block device";
   }
   if (S_ISSOCK(mode)) {
      return "a socket";
   }
   return "a file of another kind";
}
} // namespace

int QorSimOpenInput(const std::string& path, std::string& why)
{
   // Without O_NONBLOCK, opening a FIFO waits for a writer; the descriptor
   // is let go before anything is read from what is not a regular file.
   const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      why = std::strerror(errno);
      return -1;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      why = std::strerror(errno);
      close(fd);
      return -1;
   }
   if (!S_ISREG(st.st_mode)) {
      why = std::string("is ") + FileKind(st.st_mode) + ", not a regular file";
      close(fd);
      return -1;
   }
   // A regular file reads the same either way; the flag goes for clarity.
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   return fd;
}

QorSimInputFile::~QorSimInputFile()
{
   if (_file != nullptr) {
      std::fclose(_file);
   }
}

bool QorSimInputFile::Open(const std::string& path, std::string& why)
{
   const int fd = QorSimOpenInput(path, why);
   if (fd < 0) {
      return false;
   }
   _file = fdopen(fd, "r");
   if (_file == nullptr) {
      why = std::strerror(errno);
      close(fd);
      return false;
   }
   return true;
}

void QorSimInputFile::OpenOrStop(const std::string& path, const std::string& what)
{
   std::string why;
   if (!Open(path, why)) {
      CannotOpen(path, what, why);
   }
}

void QorSimInputFile::CannotOpen(const std::string& path, const std::string& what, const std::string& why)
{
   // What the path is, when it is something other than a regular file;
   // else why it did not open.
   if (why.rfind("is ", 0) == 0) {
      throw QorSimInputError(path + " " + why);
   }
   throw QorSimInputError("can't open " + (what.empty() ? std::string() : what + " ") + path + ": " + why);
}

bool QorSimInputFile::ReadLine(std::string& line, size_t maxLen, bool& cut)
{
   line.clear();
   cut = false;
   int c = getc_unlocked(_file);
   if (c == EOF) {
      return false;
   }
   for (; c != EOF && c != '\n'; c = getc_unlocked(_file)) {
      if (line.size() < maxLen) {
         line.push_back(static_cast<char>(c));
      } else {
         cut = true;
      }
   }
   return true;
}

std::string QorSimInputFile::ReadAll()
{
   std::string text;
   char buffer[4096];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, _file)) > 0) {
      text.append(buffer, n);
   }
   return text;
}

std::vector<std::string> QorSimReadLines(const std::string& path)
{
   QorSimInputFile file;
   file.OpenOrStop(path);
   std::vector<std::string> lines;
   std::string line;
   bool cut = false;
   while (file.ReadLine(line, kSimMaxLineLen, cut)) {
      if (cut) {
         const std::string why =
            "longer than " + std::to_string(kSimMaxLineLen) + " characters, the line is left out";
         QorSimInput::Dropped(path, static_cast<int>(lines.size()) + 1, why);
         QorSimScanner words(line);
         std::string first;
         if (words.ReadWord(first, kSimMaxWordLen) == QorSimScanner::kOk) {
            QorSimInput::NoteRefused(path, first, static_cast<int>(lines.size()) + 1, why);
         }
         line = "#";
      }
      lines.push_back(line);
   }
   return lines;
}

std::string QorSimScanner::ReadFile(const std::string& path)
{
   QorSimInputFile file;
   file.OpenOrStop(path);
   return file.ReadAll();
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

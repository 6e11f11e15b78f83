// scanf-style conversions over the simulator's input files.
#include "wyx/algo/sim/simInputScanner.h"

#include "wyx/algo/base/qorLog.h"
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
// The cast matters: std::isspace is undefined for a negative char, which a byte above 127 can be
// where char is signed. Line ends and carriage returns count as white space too, so word reading
// crosses lines unless a method looks for '\n' itself.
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

// How QorSimOpenInput's reason for a path that is not a regular file starts.
constexpr char kNotRegularPrefix[] = "is ";
// How much of a word a message shows before "...".
constexpr size_t kShownChars = 64;
} // namespace

// The text of `why` is the one link between the opener and this test: rfind with position 0
// matches just at the start. Rewording the opener's message without the prefix would make
// CannotOpen report it as "can't open" instead.
bool QorSimNotRegularFile(const std::string& why)
{
   return why.rfind(kNotRegularPrefix, 0) == 0;
}

// On success the caller owns the descriptor and `why` is left untouched; on failure nothing stays
// open.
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
   // The check is made on the open descriptor, not on the path, so the file judged is the one that
   // will be read. A directory gets this far, because opening one read-only succeeds.
   if (fstat(fd, &st) != 0) {
      // The reason is copied before close, which may change errno.
      why = std::strerror(errno);
      close(fd);
      return -1;
   }
   if (!S_ISREG(st.st_mode)) {
      why = kNotRegularPrefix + std::string(FileKind(st.st_mode)) + ", not a regular file";
      close(fd);
      return -1;
   }
   // O_NONBLOCK stays: reading a regular file never waits.
   return fd;
}

QorSimInputFile::~QorSimInputFile()
{
   if (_file != nullptr) {
      std::fclose(_file);
   }
}

// Meant for one call per object: _file is overwritten without closing an earlier stream.
bool QorSimInputFile::Open(const std::string& path, std::string& why)
{
   const int fd = QorSimOpenInput(path, why);
   if (fd < 0) {
      return false;
   }
   // From here the stream owns the descriptor, and the destructor's fclose closes both. If fdopen
   // fails, the ownership has not passed, so the descriptor is closed by hand below.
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

// `what` is used just for the system's reasons; for a path of the wrong kind, `why` already reads
// on from the path, as in "<path> is a FIFO, not a regular file".
void QorSimInputFile::CannotOpen(const std::string& path, const std::string& what, const std::string& why)
{
   // What the path is, when it is something other than a regular file;
   // else why it did not open.
   if (QorSimNotRegularFile(why)) {
      throw QorSimInputError(path + " " + why);
   }
   throw QorSimInputError("can't open " + (what.empty() ? std::string() : what + " ") + path + ": " + why);
}

// Needs a successful Open first, since _file is used unchecked. getc_unlocked takes no lock, so
// one object must not be read from two threads at once.
bool QorSimInputFile::ReadLine(std::string& line, size_t maxLen, bool& cut)
{
   line.clear();
   cut = false;
   int c = getc_unlocked(_file);
   // Only an end of file before the first character answers false. An empty line is true with "",
   // a last line without '\n' is still returned, and "a\n" gives one line, not two.
   if (c == EOF) {
      return false;
   }
   for (; c != EOF && c != '\n'; c = getc_unlocked(_file)) {
      if (line.size() < maxLen) {
         line.push_back(static_cast<char>(c));
      } else {
         // The loop goes on to the line end even though nothing more is kept; stopping here would
         // make the rest of the line come back as the next one.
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

// Entry i of the result is line i + 1 of the file. Each pass of the loop pushes exactly one entry,
// and the line numbers told here rest on that.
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
         // The kept start of the line is enough to find its first word. A first word over
         // kSimMaxWordLen is not noted, and neither is a line whose kept part is blank.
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

// Counts the line ends before `pos`, so a '\n' belongs to the line it ends. In "a\nb\nc",
// LineAt(2) is 2, and LineAt(4) then counts just the one '\n' between 2 and 4 and gives 3. The
// cached position and line change inside a const method, so concurrent calls on one scanner would
// race.
int QorSimScanner::LineAt(size_t pos) const
{
   const size_t end = std::min(pos, _text.size());
   // Going backwards drops the cache and counts from the start of the text; the answer is the
   // same, but the cost grows with `pos`.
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

// Not a pure question: it moves the reading past white space. The conversions below start with it
// or with SkipSpace, so after a mismatch the reading stands at the word that failed.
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
   // The word is stored whole even when it is too long; PeekWord and QorSimScanFields rely on that
   // to show its beginning.
   word.assign(_text, start, _pos - start);
   return word.size() > maxLen ? kTooLong : kOk;
}

QorSimScanner::Result QorSimScanner::ReadNumber(int64_t& value)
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
   // A sign without a digit after it is a mismatch. _pos has not moved yet, as `p` does the
   // reading, so the sign stays in the input.
   if (p >= _text.size() || !IsDigit(_text[p])) {
      return kMismatch;
   }
   // The magnitude saturates at 2^63, which the sign then maps to the
   // nearest 64-bit bound: a value that large is outside every range.
   constexpr uint64_t kCap = uint64_t{1} << 63;
   uint64_t v = 0;
   while (p < _text.size() && IsDigit(_text[p])) {
      const uint64_t digit = static_cast<uint64_t>(_text[p] - '0');
      // The test is made before multiplying, so v * 10 + digit never passes 2^63. With v =
      // 922337203685477580, a digit 8 gives exactly 2^63, while a 9 fails the test and is set to
      // the cap. Once at the cap, v stays there for further digits.
      v = v > (kCap - digit) / 10 ? kCap : v * 10 + digit;
      p++;
   }
   _pos = p;
   if (negative) {
      // The cap is handled apart because 2^63 does not fit in int64_t: casting and negating it
      // would not be a valid way to reach INT64_MIN.
      value = v == kCap ? INT64_MIN : -static_cast<int64_t>(v);
   } else {
      value = v == kCap ? INT64_MAX : static_cast<int64_t>(v);
   }
   return kOk;
}

QorSimScanner::Result QorSimScanner::ReadInt(int& value)
{
   // White space is skipped before `start` is taken, so that going back on a value out of range
   // lands on the number's first character.
   SkipSpace();
   const size_t start = _pos;
   int64_t wide = 0;
   const Result r = ReadNumber(wide);
   if (r != kOk) {
      return r;
   }
   if (wide < INT_MIN || wide > INT_MAX) {
      _pos = start;
      return kMismatch;
   }
   value = static_cast<int>(wide);
   return kOk;
}

// Used after a number was read: the argument r is evaluated before the call, so _pos already
// stands behind the digits. For "100x" it stands at 'x', and the reading returns to '1'. The
// caller's value may already have been written then, so it counts only with kOk.
QorSimScanner::Result QorSimScanner::WholeWord(size_t start, Result r)
{
   if (r == kOk && _pos < _text.size() && !IsSpace(_text[_pos])) {
      _pos = start;
      return kMismatch;
   }
   return r;
}

QorSimScanner::Result QorSimScanner::ReadNumberWord(int64_t& value)
{
   SkipSpace();
   const size_t start = _pos;
   return WholeWord(start, ReadNumber(value));
}

QorSimScanner::Result QorSimScanner::ReadIntWord(int& value)
{
   SkipSpace();
   const size_t start = _pos;
   return WholeWord(start, ReadInt(value));
}

// Works on its own position and leaves _pos alone. In "a b\nc", asking for 3 words ends at 5 with
// 3 found; asking for 4 also ends at 5 with 3 found, so callers must compare `found` to tell a
// full record from a short one.
size_t QorSimScanner::RecordEnd(size_t start, size_t words, size_t& found) const
{
   size_t last = std::min(start, _text.size());
   found = 0;
   while (found < words) {
      while (last < _text.size() && IsSpace(_text[last])) {
         last++;
      }
      if (last >= _text.size()) {
         break;
      }
      while (last < _text.size() && !IsSpace(_text[last])) {
         last++;
      }
      found++;
   }
   return last;
}

bool QorSimScanner::WrittenOverLines(size_t start, size_t words) const
{
   start = std::min(start, _text.size());
   size_t found = 0;
   const size_t last = RecordEnd(start, words, found);
   // Without a line end, find answers npos, which is never less than `last`, so a record on one
   // line is not taken for one over several.
   return found == words && _text.find('\n', start) < last && EndsALine(last);
}

bool QorSimScanner::WholeRecord(size_t start, size_t words) const
{
   size_t found = 0;
   const size_t last = RecordEnd(start, words, found);
   return found == words && EndsALine(last);
}

// Counts without moving the reading. A `start` in the middle of a word counts the rest of that
// word as one.
size_t QorSimScanner::WordsOnLine(size_t start) const
{
   start = std::min(start, _text.size());
   const size_t lineEnd = std::min(_text.find('\n', start), _text.size());
   size_t words = 0;
   for (size_t p = start; p < lineEnd;) {
      while (p < lineEnd && IsSpace(_text[p])) {
         p++;
      }
      if (p >= lineEnd) {
         break;
      }
      while (p < lineEnd && !IsSpace(_text[p])) {
         p++;
      }
      words++;
   }
   return words;
}

// Moves the reading past white space, so a caller that still needs the old position must save and
// restore it, as QorSimRecordStop does.
bool QorSimScanner::PastLine(size_t start)
{
   SkipSpace();
   return _text.find('\n', std::min(start, _text.size())) < std::min(_pos, _text.size());
}

void QorSimScanner::SkipWholeRecord(size_t start, size_t words)
{
   size_t found = 0;
   _pos = RecordEnd(start, words, found);
}

// Take 3-word records in "a b\nc d e". If all three words convert, the reading stands after "c" at
// 5, past the line end at 3, and the line goes on with "d": _pos goes back to 3, the answer tells
// that 'a b' is left out, and "c" starts the next record. If the reading stopped at "c" instead,
// trimming the white space brings it back to 3, and the answer is "".
std::string QorSimScanner::SkipRecord(size_t start, size_t words)
{
   start = std::min(start, _text.size());
   // A record written whole over several lines is one record, however far
   // into it the conversion stopped: it takes all its words.
   if (WrittenOverLines(start, words)) {
      size_t found = 0;
      const size_t last = RecordEnd(start, words, found);
      if (_pos <= last) {
         _pos = last;
         return std::string();
      }
   }
   // Where the record's last word read ends, or where the reading stopped
   // inside it ("12abc"); a word that did not convert at the start of a
   // later line was not the record's.
   size_t taken = std::min(_pos, _text.size());
   while (taken > start && IsSpace(_text[taken - 1])) {
      taken--;
   }
   // Completes a word the reading stopped inside: for "12abc" stopped after "12", the end moves
   // from 2 to 5, so "abc" cannot start the next record.
   size_t end = taken;
   while (end < _text.size() && !IsSpace(_text[end])) {
      end++;
   }
   const size_t lineEnd = std::min(_text.find('\n', start), _text.size());
   // The end of the record's last word, counted from its start.
   size_t last = start;
   for (size_t n = 0; n < words && last < _text.size(); n++) {
      while (last < _text.size() && IsSpace(_text[last])) {
         last++;
      }
      while (last < _text.size() && !IsSpace(_text[last])) {
         last++;
      }
   }
   if (end > lineEnd && !(last == end && EndsALine(end))) {
      // It took words of later lines: they are given back. (A record read
      // whole that ends with a line was written over several lines, as the
      // readers accept: its words are all its own.)
      const int first = LineAt(start);
      // Blank lines are passed over, so the line named in the message is the one that holds the
      // next word, not simply the following number.
      size_t following = lineEnd;
      while (following < _text.size() && IsSpace(_text[following])) {
         following++;
      }
      const std::string line = std::to_string(first);
      const std::string next = std::to_string(LineAt(following));
      const std::string left = SkipLine(start);
      return " (the record ran on into line " + next + ": only '" + left + "' of line " + line +
             " is left out, and line " + next + " starts the next record)";
   }
   // Takes the record's remaining words but not beyond its line, and never ends before the word
   // already reached. For 3 words in "a x c d", stopped at "x", _pos becomes 5, and "d" starts the
   // next record.
   _pos = std::max(end, std::min(last, lineEnd));
   return std::string();
}

bool QorSimScanner::EndsALine(size_t pos) const
{
   while (pos < _text.size() && _text[pos] != '\n' && IsSpace(_text[pos])) {
      pos++;
   }
   return pos >= _text.size() || _text[pos] == '\n';
}

int QorSimScanner::EndsInsideLaterLine(size_t start)
{
   start = std::min(start, _text.size());
   // The end of the record's last word.
   size_t end = std::min(_pos, _text.size());
   while (end > start && IsSpace(_text[end - 1])) {
      end--;
   }
   if (_text.find('\n', start) >= end) {
      return 0;
   }
   if (EndsALine(end)) {
      return 0;
   }
   // Counted from the record's own line, which the reader asked for last.
   return LineAt(start) + static_cast<int>(std::count(_text.begin() + static_cast<std::ptrdiff_t>(start),
                                                      _text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

std::string QorSimScanner::SkipLine(size_t start)
{
   start = std::min(start, _text.size());
   const size_t lineEnd = std::min(_text.find('\n', start), _text.size());
   size_t wordsEnd = lineEnd;
   while (wordsEnd > start && IsSpace(_text[wordsEnd - 1])) {
      wordsEnd--;
   }
   // The reading stops at the '\n', not after it; the next conversion skips it as white space.
   _pos = lineEnd;
   const std::string words = _text.substr(start, wordsEnd - start);
   return words.size() > kShownChars ? words.substr(0, kShownChars) + "..." : words;
}

void QorSimTellHashRecord(QorSimScanner& in, size_t start, const std::string& file, int line,
                          const std::string& record)
{
   // This call both fetches the words for the message and moves the reading to the end of the
   // line, so the next record starts on a later line.
   const std::string words = in.SkipLine(start);
   QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3 starts with '#', skipping", file, line, record);
   QorSimInput::Dropped(file, line,
                        record + " starts with '#', but " + file + " has no comments: '" + words + "' is left out");
}

// With 3 words wanted from "a b\nc d e" and a stop at "c", the first line holds 2 words, so field
// 2 (from 0) is named and an empty `found` makes QorSimStopRefusal say "field 3 ... is missing".
// The reading is put back in both cases, because SkipRecord depends on where the conversion
// stopped.
void QorSimRecordStop(QorSimScanner& in, size_t start, size_t words, int lastField, QorSimScanStop& stop)
{
   const size_t at = in.Position();
   // Tested before PastLine, which would also be true for a record spread over lines and would
   // wrongly call its field missing.
   if (in.WrittenOverLines(start, words)) {
      // The word at a later line's start is the record's own.
      if (stop.found.empty() && !in.AtEnd()) {
         stop.found = in.PeekWord();
      }
      in.SetPosition(at);
      return;
   }
   if (in.PastLine(start)) {
      // Its line ended before this field: what the next line holds is the
      // next record's.
      stop.field = std::min(static_cast<int>(in.WordsOnLine(start)), lastField);
      stop.found.clear();
      stop.tooLong = false;
      stop.kind = 's';
   }
   in.SetPosition(at);
}

std::string QorSimShortRecord(int line)
{
   return ": it ends inside line " + std::to_string(line) + ", where the next record starts: a word is missing from "
          "it, skipping";
}

// Looks back over the white space already skipped, so it is meant to be asked right after a failed
// conversion, while the reading stands at the word that failed.
bool QorSimScanner::AfterLineEnd() const
{
   for (size_t p = std::min(_pos, _text.size()); p > 0 && IsSpace(_text[p - 1]); p--) {
      if (_text[p - 1] == '\n') {
         return true;
      }
   }
   return false;
}

// ReadWord's result is ignored on purpose: a word over the limit still arrives whole and is cut to
// 64 characters here. The reading goes back to where it was, before any white space that was
// skipped.
std::string QorSimScanner::PeekWord()
{
   const size_t start = _pos;
   std::string word;
   ReadWord(word, kSimMaxWordLen);
   _pos = start;
   return word.size() > kShownChars ? word.substr(0, kShownChars) + "..." : word;
}

QorSimScanner::Result QorSimScanner::ReadFloat(float& value)
{
   if (AtEnd()) {
      return kEnd;
   }
   const char* start = _text.c_str() + _pos;
   char* end = nullptr;
   // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
   // otherwise refuse a good number.
   errno = 0;
   float v = std::strtof(start, &end);
   // A whole word: "0.82.0" is no real, nor two of them.
   if (end == start || errno == ERANGE || (*end != '\0' && !IsSpace(*end))) {
      return kMismatch;
   }
   _pos += static_cast<size_t>(end - start);
   value = v;
   return kOk;
}

// White space stays skipped even when the character does not match.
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

// Pattern "sdf" on "vm1 x 2" converts one field and answers 1, with stop field 1, kind 'd' and
// found "x". Characters of the pattern other than 's' and 'd' are read as reals. Callers compare
// the answer with the pattern's length to know whether all fields converted.
int QorSimScanFields(QorSimScanner& in, const char* pattern, std::vector<QorSimField>& fields, QorSimScanStop* stop)
{
   fields.clear();
   if (stop != nullptr) {
      *stop = QorSimScanStop();
   }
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
         r = in.ReadIntWord(field.number);
         break;
      default:
         r = in.ReadFloat(field.real);
         break;
      }
      // Only an end before the first field answers -1, and `stop` then keeps its defaults. An end
      // after some fields is a short record: it falls through and answers the count.
      if (r == QorSimScanner::kEnd && converted == 0) {
         return -1;
      }
      if (r != QorSimScanner::kOk) {
         if (stop != nullptr) {
            stop->field = converted;
            stop->kind = *p;
            stop->tooLong = r == QorSimScanner::kTooLong;
            // A word too long was consumed: what stood there is that word.
            // A word of the next line stood nowhere in the record.
            if (stop->tooLong) {
               stop->found = field.word.substr(0, kShownChars) + "...";
            } else if (!in.AfterLineEnd()) {
               stop->found = in.PeekWord();
            }
         }
         break;
      }
      fields.push_back(field);
      converted++;
   }
   return converted;
}

namespace {
// "<label> '<found>' is not a whole number from <min> to <max>".
std::string NotANumber(const std::string& label, const QorSimNumber& kind, const std::string& found)
{
   return label + " '" + found + "' is not " + (kind.unlimited ? "unlimited or " : "") + "a whole number from " +
          std::to_string(kind.min) + " to " + std::to_string(kind.max);
}
} // namespace

// `value` is changed only when the answer is true. Since ReadNumber skips leading white space, "
// 5" must be refused by the test of the first character; "5 " and "5x" fail because the reading
// ends at 1, before the word does.
bool QorSimReadNumberWord(const std::string& word, const QorSimNumber& kind, Brakvel::Optional<int64_t>& value)
{
   if (kind.unlimited && word == "unlimited") {
      value.reset();
      return true;
   }
   QorSimScanner in(word);
   int64_t number = 0;
   // The whole word: digits followed by anything else are no number.
   if (word.empty() || IsSpace(word[0]) || in.ReadNumber(number) != QorSimScanner::kOk ||
       in.Position() != word.size() || !kind.Holds(number)) {
      return false;
   }
   value = number;
   return true;
}

// The limits are clamped to the int range first, so the cast at the end cannot lose anything. The
// number is always set on success, because this kind does not allow "unlimited".
bool QorSimReadIntWord(const std::string& word, int64_t min, int64_t max, int& value)
{
   Brakvel::Optional<int64_t> number;
   if (!QorSimReadNumberWord(word, QorSimNumber{"", std::max<int64_t>(min, INT_MIN), std::min<int64_t>(max, INT_MAX)},
                             number)) {
      return false;
   }
   value = static_cast<int>(*number);
   return true;
}

namespace {
// Tables index from 0 and messages count from 1. An index past the table still gets a label, just
// without a name.
std::string FieldLabel(const QorSimFieldTable& table, size_t index)
{
   const std::string number = "field " + std::to_string(index + 1);
   return index < table.count ? number + " (" + table.fields[index].name + ")" : number;
}
} // namespace

std::string QorSimFieldNotANumber(const QorSimFieldTable& table, size_t index, const std::string& found)
{
   // A range with min above max marks a word field, which has no bounds worth printing, so the
   // message stays general.
   if (index >= table.count || table.fields[index].min > table.fields[index].max) {
      return FieldLabel(table, index) + " '" + found + "' does not convert";
   }
   return NotANumber(FieldLabel(table, index), table.fields[index], found);
}

// The order of the tests matters: an empty `found` means missing whatever the kind, and an
// overlong word is reported as such before the number message, whose bounds would not explain the
// refusal.
std::string QorSimStopRefusal(const QorSimFieldTable& table, const QorSimScanStop& stop)
{
   // A default stop has field -1, which would become a huge index once cast to size_t.
   const size_t index = static_cast<size_t>(std::max(stop.field, 0));
   const std::string label = FieldLabel(table, index);
   if (stop.found.empty()) {
      return label + " is missing";
   }
   if (stop.tooLong) {
      return label + " '" + stop.found + "' is longer than " + std::to_string(kSimMaxWordLen) + " characters";
   }
   if (stop.kind == 'f') {
      return label + " '" + stop.found + "' is not a real number";
   }
   return QorSimFieldNotANumber(table, index, stop.found);
}

// Meant for fields that already converted: QorSimScanFields checks form and int range, and this
// checks each number against its own table entry. Words and reals are passed over, as are fields
// beyond the shorter of the two lists.
std::string QorSimFieldsRefusal(const QorSimFieldTable& table, const std::vector<QorSimField>& fields)
{
   for (size_t i = 0; i < fields.size() && i < table.count; i++) {
      const QorSimNumber& kind = table.fields[i];
      if (fields[i].kind != 'd' || kind.min > kind.max) {
         continue;
      }
      if (!kind.Holds(fields[i].number)) {
         return QorSimFieldNotANumber(table, i, std::to_string(fields[i].number));
      }
   }
   return std::string();
}

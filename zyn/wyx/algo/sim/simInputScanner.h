// The reader of the simulator's text input files: the one way they are
// opened (regular files only) and read (whole, or line by line up to a
// limit), and scanf-style conversions (words, integers, reals, literal
// characters) over a line or a whole file, with every word limited in width,
// so that a malformed or over-long field is refused instead of overrunning a
// buffer or splitting into two fields.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Opens `path` for reading when it is a regular file after its links are
// followed, and answers the descriptor. The open does not wait (a FIFO
// without a writer would block it for ever), and a path that is not a
// regular file (a directory, a FIFO, a device such as /dev/zero, a socket)
// is closed again at once: -1 then, with `why` saying what was wrong ("is a
// FIFO, not a regular file", or the system's reason, such as "No such file
// or directory" or "Too many levels of symbolic links").
int QorSimOpenInput(const std::string& path, std::string& why);

// A simulator input file open for reading: every file the simulator reads
// (the line files, the record streams, the series of stats.d/) is opened
// through QorSimOpenInput.
class QorSimInputFile {
public:
   QorSimInputFile() = default;
   ~QorSimInputFile();
   QorSimInputFile(const QorSimInputFile&) = delete;
   QorSimInputFile& operator=(const QorSimInputFile&) = delete;

   // False when the file cannot be opened or is not a regular file; `why`
   // then says which (see QorSimOpenInput).
   bool Open(const std::string& path, std::string& why);
   // Opens `path` or stops the run (QorSimInputError) with CannotOpen.
   void OpenOrStop(const std::string& path, const std::string& what = std::string());
   // Stops the run for a file that did not open with `why`: "<path> is a
   // FIFO, not a regular file", or "can't open <what> <path>: <reason>"
   // (`what`, such as "hosts file", may be empty).
   [[noreturn]] static void CannotOpen(const std::string& path, const std::string& what, const std::string& why);

   // The next line without its end, at most `maxLen` characters of it: the
   // rest of a longer line is read past without being kept, so that no line
   // is ever held whole, and `cut` tells. False at the end of the file.
   bool ReadLine(std::string& line, size_t maxLen, bool& cut);
   // The rest of the file (a regular file, so it has an end).
   std::string ReadAll();

private:
   std::FILE* _file = nullptr;
};

class QorSimScanner {
public:
   enum Result {
      kOk = 0,
      kEnd,      // nothing but white space is left
      kMismatch, // the next characters do not convert
      kTooLong,  // a word longer than its limit
   };

   explicit QorSimScanner(std::string text) : _text(std::move(text)) {}

   // Reads a whole input file (QorSimInputFile::OpenOrStop: a file that is
   // missing or not a regular file stops the run).
   static std::string ReadFile(const std::string& path);

   void SkipSpace();
   bool AtEnd();
   // A word up to the next white space (leading white space skipped). A word
   // longer than maxLen is consumed whole and answered kTooLong.
   Result ReadWord(std::string& word, size_t maxLen);
   // A decimal integer with an optional sign, as %d reads it: the digits end
   // at the first other character, which stays in the input. A value outside
   // the int range is a mismatch.
   Result ReadInt(int& value);
   // As %u: an optional sign, digits; a negative value wraps as scanf's does.
   Result ReadUnsigned(unsigned& value);
   Result ReadFloat(float& value);
   // Skips white space, then consumes `c` when it comes next.
   Result MatchChar(char c);
   // Consumes `c` when it is the very next character (no white space skipped).
   bool TakeChar(char c);

   size_t Position() const { return _pos; }
   // The line (from 1) that the character at `pos` stands on. Counts on from
   // the position asked last when `pos` is not before it, so that asking for
   // each record of a file in turn reads the file once.
   int LineAt(size_t pos) const;
   void SetPosition(size_t pos) { _pos = pos; }

private:
   std::string _text;
   size_t _pos = 0;
   // The position LineAt was last asked for (kept within the text) and its
   // line.
   mutable size_t _linePos = 0;
   mutable int _line = 1;
};

// Longest word accepted in the line-based simulator files and stream files.
constexpr size_t kSimMaxWordLen = 255;
// Longest line of simhosts.txt, simvms.txt and simdatastores.txt: room for
// the most fields of a line (26) at the longest word each, and blanks.
constexpr size_t kSimMaxLineLen = 8191;

// The lines of a line-based simulator file (QorSimInputFile::OpenOrStop). A
// line longer than kSimMaxLineLen is told and left out (QorSimInput), and
// stands as an empty comment ("#") so that the lines after it keep their
// numbers; its first word is noted as refused for the readers of other files
// that name it.
std::vector<std::string> QorSimReadLines(const std::string& path);

// One conversion of a scanf-style pattern: 's' word, 'd' int, 'f' float.
struct QorSimField {
   char kind;
   std::string word;
   int number = 0;
   float real = 0.0f;
};

// Converts the fields of `pattern` in order and answers how many converted
// before the first that does not (-1 for input holding nothing). A word
// longer than kSimMaxWordLen ends the conversion like a mismatch.
int QorSimScanFields(QorSimScanner& in, const char* pattern, std::vector<QorSimField>& fields);

// The reader of the simulator's text input files: the one way they are
// opened (regular files only) and read (whole, or line by line up to a
// limit), and scanf-style conversions (words, integers, reals, literal
// characters) over a line or a whole file, with every word limited in width,
// so that a malformed or over-long field is refused instead of overrunning a
// buffer or splitting into two fields; and the one rule for a number field of
// those files: its range, and the message that refuses a value outside it.
#pragma once

#include "brakvel/optional.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include <cstddef>
#include <cstdint>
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
// Whether QorSimOpenInput's `why` says the path is not a regular file (as
// opposed to a reason the system gave).
bool QorSimNotRegularFile(const std::string& why);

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
   // at the first other character, which stays in the input. A value beyond
   // the 64-bit range becomes its nearest bound (a range check refuses it).
   Result ReadNumber(int64_t& value);
   // ReadNumber within the int range; a value outside it is a mismatch and
   // stays in the input (the reading stands at its first character).
   Result ReadInt(int& value);
   // Whether the white space just before the reading position holds a line
   // end: a record that stops converting there ran out of words with its
   // line (the word there is the next line's).
   bool AfterLineEnd() const;
   // The word at the reading position (up to the next white space, at most
   // 64 characters), without consuming it: what stood where a conversion
   // stopped. "" at the end of the text.
   std::string PeekWord();
   // A real number of strtof's forms ("1.5", "2e3") that is a whole word:
   // one followed by more ("1.5x", "0.82.0") is a mismatch, and the word
   // stays in the input whole.
   Result ReadFloat(float& value);
   // Skips white space, then consumes `c` when it comes next.
   Result MatchChar(char c);
   // Consumes `c` when it is the very next character (no white space skipped).
   bool TakeChar(char c);
   // ReadNumber and ReadInt of a whole word: digits followed by anything
   // else ("100x") are no number, and the word stays in the input whole.
   Result ReadNumberWord(int64_t& value);
   Result ReadIntWord(int& value);

   // Ends a record of `words` words that started at `start` and was refused
   // where the reading stands (within it, or at its end), so that the next
   // record starts where a fault costs the fewest records. Records are one
   // a line by custom: a refused record that ran on into a later line (a
   // stray word at the end of the line before, or a record short of a word)
   // ends with the line it started on, and the next line with a word starts
   // the next record; one refused within its line takes the rest of its
   // words up to the line's end, and always the word it stopped inside, and
   // one read whole that ends with a line (written over several lines)
   // takes its words. Answers "" for the latter two, else what the record
   // left out, for its refusal: " (the record ran on into line <n>: only
   // '<words>' of line <m> is left out, and line <n> starts the next
   // record)", <words> being the record's own words on the line it started
   // on.
   std::string SkipRecord(size_t start, size_t words);
   // Whether the `words` words from `start` are all there and the last of
   // them ends a line later than the first's: one record written whole over
   // several lines, whose words are all its own.
   bool WrittenOverLines(size_t start, size_t words) const;
   // Whether the `words` words from `start` are all there and the last of
   // them ends a line (the first's or a later one).
   bool WholeRecord(size_t start, size_t words) const;
   // Ends such a record after its last word.
   void SkipWholeRecord(size_t start, size_t words);
   // The words from `start` to the end of its line.
   size_t WordsOnLine(size_t start) const;
   // Whether the next word (white space skipped) stands on a later line
   // than `start`: a record that stopped converting there ran on past its
   // line.
   bool PastLine(size_t start);
   // Whether only blanks stand between `pos` and the end of its line.
   bool EndsALine(size_t pos) const;
   // The line that a record read whole from `start` up to the reading
   // position ran on into and ends inside of, with words after it there: a
   // record short of a word, which took the next record's first words. 0
   // when the record stays within its first line or ends with a line (a
   // record written over two lines).
   int EndsInsideLaterLine(size_t start);
   // Ends a record that started at `start` with the end of that line, and
   // answers the words it held from `start` on (at most 64 characters of
   // them, then "...").
   std::string SkipLine(size_t start);

   size_t Position() const { return _pos; }
   // The line (from 1) that the character at `pos` stands on. Counts on from
   // the position asked last when `pos` is not before it, so that asking for
   // each record of a file in turn reads the file once.
   int LineAt(size_t pos) const;
   void SetPosition(size_t pos) { _pos = pos; }

private:
   // `r` of a number read from `start`, unless the word goes on after the
   // number: then a mismatch, and the reading back at `start`.
   Result WholeWord(size_t start, Result r);
   // Where the `words` words from `start` end (the end of the text when
   // fewer are left), and how many were `found`.
   size_t RecordEnd(size_t start, size_t words, size_t& found) const;
   std::string _text;
   size_t _pos = 0;
   // The position LineAt was last asked for (kept within the text) and its
   // line.
   mutable size_t _linePos = 0;
   mutable int _line = 1;
   // Which of LineAt's answers the checking build counts again from the
   // text's start (a sample, as that reads up to the whole text).
   mutable QorCheckSample _linesChecked;
};

// A record of a word-stream file (simnets.txt, simdisks.txt) that starts at
// `start` with a word beginning with '#': those files have no comments, so
// it is told and left out with the rest of its line ("record <n> starts
// with '#', but <file> has no comments: '<words>' is left out"), whose
// words do not start the next record.
void QorSimTellHashRecord(QorSimScanner& in, size_t start, const std::string& file, int line,
                          const std::string& record);

struct QorSimScanStop;
// Makes `stop`, where a record of `words` words from `start` stopped
// converting (the reading standing there), name what the record lacks:
// a record written whole over several lines is one record, so the word
// that stood there is named even at the start of a later line; a record
// whose line ended before the field, and that ran on into the next line
// without being written whole over lines, lacks the first field its line
// does not hold ("field <n> is missing"), whatever the next line holds.
// Word i of the record is field i (from 0), up to `lastField`.
void QorSimRecordStop(QorSimScanner& in, size_t start, size_t words, int lastField, QorSimScanStop& stop);

// Why a record that EndsInsideLaterLine is refused: ": it ends inside line
// <line>, where the next record starts: a word is missing from it,
// skipping".
std::string QorSimShortRecord(int line);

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

// Where QorSimScanFields stopped before the end of its pattern: the field
// (from 0) that did not convert and the word that stood there ("" when the
// text or the record's line ended first).
struct QorSimScanStop {
   int field = -1;
   std::string found;
   bool tooLong = false; // a word longer than kSimMaxWordLen
   char kind = 's';      // the pattern's conversion of that field
};

// Converts the fields of `pattern` in order and answers how many converted
// before the first that does not (-1 for input holding nothing). A word
// longer than kSimMaxWordLen ends the conversion like a mismatch. `stop`,
// when given, tells where and on what the conversion stopped.
int QorSimScanFields(QorSimScanner& in, const char* pattern, std::vector<QorSimField>& fields,
                     QorSimScanStop* stop = nullptr);

// A field of an input file: its name in messages and, for a number, the
// values it may take. A number is read whole (ReadNumber, or a whole word)
// and then held to its field's range through the functions below, so that
// a value is refused the same way, with the same message ("field <n>
// (<name>) '<value>' is not a whole number from <min> to <max>"), in every
// file that names its fields here.
// The bounds of a field that holds any of the model's 32-bit values.
constexpr int64_t kQorSimIntMax = INT32_MAX;
constexpr int64_t kQorSimIntMin = INT32_MIN;

struct QorSimNumber {
   const char* name;
   int64_t min;
   int64_t max;
   // A limit field: the word "unlimited" is also a value (no limit).
   bool unlimited = false;

   bool Holds(int64_t value) const { return value >= min && value <= max; }
};

// Reads a whole word (an optional sign and decimal digits, nothing else) as
// a number of `kind`; a limit field takes "unlimited" as no limit (value
// unset). False when the word is no number of the range.
bool QorSimReadNumberWord(const std::string& word, const QorSimNumber& kind, Brakvel::Optional<int64_t>& value);
// The same for a number from `min` to `max` (within the int range) with no
// name of its own: the rules' and the options' whole numbers.
bool QorSimReadIntWord(const std::string& word, int64_t min, int64_t max, int& value);

// The fields of one line or record of a scanf-style pattern, named and
// ranged in pattern order; a word field has no range (min > max).
struct QorSimFieldTable {
   const QorSimNumber* fields;
   size_t count;
};
// "field <n> (<name>) '<found>' is not a whole number from <min> to <max>":
// the refusal of what stood in field `index` (from 0) of the table.
std::string QorSimFieldNotANumber(const QorSimFieldTable& table, size_t index, const std::string& found);
// Why a line that stopped converting at `stop` is refused: "field <n>
// (<name>) is missing" when the text ended, else "field <n> (<name>)
// '<found>' is not a whole number from <min> to <max>" (or is not a real
// number, for a real; or is too long, or does not convert, for a word).
std::string QorSimStopRefusal(const QorSimFieldTable& table, const QorSimScanStop& stop);
// Why a converted line is refused: the first number field whose value lies
// outside its range, "field <n> (<name>) '<value>' is not a whole number
// from <min> to <max>"; "" when all hold.
std::string QorSimFieldsRefusal(const QorSimFieldTable& table, const std::vector<QorSimField>& fields);

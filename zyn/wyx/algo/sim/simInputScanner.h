// The reader of the simulator's text input files: scanf-style conversions
// (words, integers, reals, literal characters) over a line or a whole file,
// with every word limited in width, so that a malformed or over-long field
// is refused instead of overrunning a buffer or splitting into two fields.
#pragma once

#include "wyx/algo/base/qorShortcutCheck.h"

#include <cstddef>
#include <string>
#include <vector>

class QorSimScanner {
public:
   enum Result {
      kOk = 0,
      kEnd,      // nothing but white space is left
      kMismatch, // the next characters do not convert
      kTooLong,  // a word longer than its limit
   };

   explicit QorSimScanner(std::string text) : _text(std::move(text)) {}

   // Reads a whole file; false when it cannot be opened (errno tells why).
   static bool ReadFile(const std::string& path, std::string& text);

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
   // Which of LineAt's answers the checking build counts again from the
   // text's start (a sample, as that reads up to the whole text).
   mutable QorCheckSample _linesChecked;
};

// Longest word accepted in the line-based simulator files and stream files.
constexpr size_t kSimMaxWordLen = 255;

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

// The record reader and writer that every class of the model uses for its
// dump records: printf-style writing and scanf-style reading of one record
// at a time, with every literal, every conversion and every count checked.
//
// Records are text lines with fixed labels and tab-separated fields (see
// ZynQorUtil for the token, line and managed-object-reference readers). A
// class transcribes its record's format directly:
//
//    void QorNode::Dump(FILE* file) const
//    {
//       QorDumpWrite(file, "QorNode\t%lu\n", parentId);
//       _qorAlloc.Dump(file);
//       QorObject::Dump(file);
//    }
//    void QorNode::Load(FILE* file)
//    {
//       QorDumpReadFields(file, {QorDumpAny("QorNode::_parentId")}, "QorNode\t%lu\n", &_parentId);
//       ...
//    }
//
// Counted collections:
//
//    QorDumpWrite(file, "QorVm::_disks\t%zu\n", _disks.size());
//    size_t n = QorDumpReadCount(file, "QorVm::_disks\t%d\n");
//    for (size_t i = 0; i < n; i++) { ...read one element... }
//
// Never reserve() or resize() a container by a count read from a file: the
// count is only bounded (QOR_DUMP_MAX_COUNT), and a truncated file is caught
// by the element reads, which raise at the end of the file.
//
// Every reader raises QorException (qorException.h) with the file name (when
// the stream was named with QorDumpFileName), the line number, the file
// offset, the format being read and what was found; the stream is then left
// where the mismatch was found and the caller abandons the record.
//
// String fields come in two kinds. A token ends at the first white space;
// its writer passes the value through QorDumpToken, which refuses a value
// holding white space, so that no dump is written that cannot be read back.
// A rest-of-line field takes everything after the one tab that follows its
// label (or the field before it) up to the line end, blanks included; its
// reader takes that tab with QorDumpReadTab (or QorDumpReadLabeledLine),
// never with a tab in a QorDumpRead format, which would skip the blanks that
// start the value and, for a value of blanks only, its line end too.
#pragma once

#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

// ------------------------------------------------------------- file names

// Names an open stream while it lives: the exceptions of the readers and
// writers on that stream begin with "<path>:<line>: " (e.g.
// "cluster/0000001234-proposeResActions.dump:57: dump record ..."). Streams
// without a name get "line <line>: ". Scopes on the same stream nest; the
// innermost name counts.
class QorDumpFileName {
public:
   QorDumpFileName(FILE* file, std::string path);
   ~QorDumpFileName();
   QorDumpFileName(const QorDumpFileName&) = delete;
   QorDumpFileName& operator=(const QorDumpFileName&) = delete;

private:
   FILE* _file;
   bool _hadName;
   std::string _previous;
};

// Where a read on the stream stands, for messages: "<path>:<line>" for a
// named stream, "line <line>" otherwise (lines counted from 1 up to the
// current offset; the position is kept), and just the path, or "", when the
// stream cannot be repositioned (a pipe).
std::string QorDumpWhere(FILE* file);

// Largest element count a reader accepts for one collection. Anything larger
// is taken as damage rather than data.
constexpr size_t QOR_DUMP_MAX_COUNT = 16777216;

// Text written for an empty string, and for a missing managed-object
// reference (see ZynQorUtil::MoRefText).
extern const char* const QOR_DUMP_EMPTY_STRING; // "EMPTY_STRING"
extern const char* const QOR_DUMP_NULL_MOREF;   // "NULL_MOREF"

// ---------------------------------------------------------------- writing

// fprintf of one record (or part of one). Raises QorException when the
// stream reports an error.
void QorDumpWrite(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes text already laid out as records (`length` bytes); `label` names the
// records in the exception raised when the stream reports an error.
void QorDumpWriteText(FILE* file, const char* label, const char* text, size_t length);

// Real fields. The engine reads the value a dump gives back, so a real is
// written so that its reader (strtod, then a float when the field is stored
// in one) gives back the value written: as "%f" writes it when its six
// decimals do, else in the shortest digits that give back the double (a
// float's value widened to a double, say 0.8f as 0.800000011920929). Values
// that "%f" writes exactly keep the text they always had.
constexpr size_t kQorDumpRealRoom = 340;
// Writes the field at out, which has room for kQorDumpRealRoom characters,
// and returns its end; `asFloat`: the field is stored in a float.
char* QorDumpWriteReal(char* out, double value, bool asFloat);

// The text of a real field for a "%s" of QorDumpWrite, by the type the field
// is stored in.
class QorDumpReal {
public:
   explicit QorDumpReal(double value) { *QorDumpWriteReal(_text, value, false) = '\0'; }
   explicit QorDumpReal(float value) { *QorDumpWriteReal(_text, value, true) = '\0'; }
   const char* c_str() const { return _text; }

private:
   char _text[kQorDumpRealRoom + 1];
};

// The text to write for a string field: the string, or "EMPTY_STRING" when it
// is empty. The pointer is valid as long as the string is unchanged.
const char* QorDumpStr(const std::string& value);

// QorDumpStr for a token field, which its reader takes up to the first white
// space: a value holding white space (a profile "gold plus", a reference
// "HostSystem:host 1") raises QorException naming `field` and the value, so
// that the dump is not written at all rather than written unreadable.
const char* QorDumpToken(const char* field, const std::string& value);

// ---------------------------------------------------------------- reading

// fscanf of one record (or part of one), with the same matching rules: a
// white-space character of the format skips any amount of white space in the
// input (also none, also line ends); any other character must be the next
// input character; a conversion skips leading white space and reads a
// number. Conversions: %d %u %ld %lu %lld %llu %zu %zd %hd %hu %hhd %hhu
// (decimal integers; a value outside the target's range is an error, not a
// wrap), %f %lf (floats), %Ns (a token of at most N characters into a char
// buffer of N + 1), %% and the suppressing form %*d etc.
// Unlike fscanf, a literal that does not match, a conversion that fails and
// the end of the file all raise QorException; the targets read before the
// failure keep their new values.
// Unlike fscanf too, a field is never empty: white space that holds two tabs
// with only blanks between them ("QorStat\t\t8000.000000") raises, wherever
// the reader skips white space, and so does a number that the format puts
// after a tab and no line end, found after a tab and a line end
// ("Results\t\n"): each would otherwise take the next field's value for the
// missing one.
void QorDumpRead(FILE* file, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// The values a numeric field of a record may hold, and its name for
// messages. A field read with QorDumpReadFields outside [min, max] raises
// QorException naming the file, the line, the field, the value and the
// range. Reals must be finite as well (and within a float's range when read
// into one, %f) and are compared as doubles; an unsigned value above
// LLONG_MAX lies within a range only when the range is all of long long
// (QorDumpAny). `min` is at most `max` (the checking build stops when it
// reads a field whose range is not).
struct QorDumpField {
   const char* name;
   long long min;
   long long max;
};

// Largest value of a field that the model holds in an int: sizes in MB,
// MHz, IOPS, counts. Sums of such fields are made in 64 bits and saturated
// where they are stored (QorSaturate).
constexpr long long QOR_DUMP_INT_MAX = 2147483647LL;

// Ranges shared by many records.
constexpr QorDumpField QorDumpNonNegative(const char* name)
{
   return {name, 0, QOR_DUMP_INT_MAX};
}
// A signed quantity held in an int (a time, a difference, -1 for "unset"):
// anything but the int's minimum, whose negation does not fit.
constexpr QorDumpField QorDumpSigned(const char* name)
{
   return {name, -QOR_DUMP_INT_MAX, QOR_DUMP_INT_MAX};
}
// An object id (the invalid id is the all-ones value), a flag the model only
// compares with 1 or 0, or another value that any bit pattern of its type
// holds.
constexpr QorDumpField QorDumpAny(const char* name)
{
   return {name, -9223372036854775807LL - 1, 9223372036854775807LL};
}
// A real: finite, of any size.
constexpr QorDumpField QorDumpFinite(const char* name)
{
   return {name, -9223372036854775807LL - 1, 9223372036854775807LL};
}

// QorDumpRead with one QorDumpField per conversion that stores a value (in
// order; "%*d" takes none): each value is checked as soon as it is read, so
// that the message names the line the field is on. A count of fields that
// differs from the format's is a fault of the caller (panic).
void QorDumpReadFields(FILE* file, std::initializer_list<QorDumpField> fields, const char* format, ...)
   __attribute__((format(scanf, 3, 4)));

// Matches `text` literally (no conversions: '%' is an ordinary character),
// with QorDumpRead's rule for white space. For labels built at run time.
void QorDumpReadLiteral(FILE* file, const char* text);

// Reads a record whose one conversion is an element count ("%d", "%u",
// "%zu" or "%lu", e.g. "QorVm::_disks\t%d\n") and answers the count; a
// negative count or one above `max` raises QorException.
size_t QorDumpReadCount(FILE* file, const char* format, size_t max = QOR_DUMP_MAX_COUNT);

// Reads a record whose one conversion is "%d" (or "%u") and answers the
// value, which must lie within [min, max] (enumerations read from a file:
// host states, share levels, switch kinds...), else QorException.
long long QorDumpReadRange(FILE* file, const char* format, long long min, long long max);

// QorDumpReadRange cast to an enumeration.
template <class E>
E QorDumpReadEnum(FILE* file, const char* format, E min, E max)
{
   return static_cast<E>(QorDumpReadRange(file, format, static_cast<long long>(min),
                                          static_cast<long long>(max)));
}

// Checks a value read as part of a longer record: raises QorException naming
// `what` and the file offset when it lies outside [min, max]; else answers it.
long long QorDumpCheckRange(FILE* file, const char* what, long long value, long long min,
                            long long max);

// Checks a real read as part of a record (a statistic, a model's
// coefficient): raises QorException naming `what` and the file offset when
// it is NaN or infinite, which no later conversion or comparison handles;
// else answers it.
double QorDumpCheckFinite(FILE* file, const char* what, double value);

// Reads a record whose one conversion is a flag ("%d" or "%u"), true when the
// value is exactly 1 (the dumps' usual rule for booleans).
bool QorDumpReadBool(FILE* file, const char* format);

// Token and rest-of-line reads of string fields of a record. They read as
// ZynQorUtil::ReadStringFromFile / ReadLineFromFile do ("EMPTY_STRING" gives
// "", at most 255 characters are kept, a trailing CR-LF or LF is removed)
// with these differences, which keep a record readable and its rewrite
// identical: a longer token or line is cut to 255 characters and its rest is
// dropped, and the line end of a line of exactly 255 characters goes with it
// (the plain readers leave both in the input, where the next label of the
// record would not match, so a dump with a 255-character name could not be
// read back); a NUL byte, and a line value that still ends in a carriage
// return once its line end is removed (no writer writes one: written again
// it would lose it), raise QorException; and so does the end of the file,
// naming `what`.
std::string QorDumpReadToken(FILE* file, const char* what);
std::string QorDumpReadLine(FILE* file, const char* what);
// QorDumpReadLine into `value`, whose storage is reused: for readers of many
// records.
void QorDumpReadLineInto(FILE* file, const char* what, std::string& value);

// Reads exactly one tab (the separator in front of a field), else raises
// QorException naming `what`.
void QorDumpReadTab(FILE* file, const char* what);
// Reads `label` (QorDumpReadLiteral's rules), exactly one tab, and answers
// the rest of the line (QorDumpReadLine): the record "label\tvalue\n" of a
// rest-of-line field.
std::string QorDumpReadLabeledLine(FILE* file, const char* label);
// Reads exactly one line end (LF, or CR LF), else raises: the end of a count
// record that is followed by rest-of-line fields.
void QorDumpReadLineEnd(FILE* file, const char* what);
// Answers the characters up to the next tab or line end, which stay in the
// input (at most 255 kept, the rest dropped; "EMPTY_STRING" gives ""): a
// field that a tab separates from the next one on its line. The end of the
// file raises QorException.
std::string QorDumpReadField(FILE* file, const char* what);

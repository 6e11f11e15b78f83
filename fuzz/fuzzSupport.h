// Shared pieces of the dump-reader fuzz targets: the fuzzer's entry, an
// input stream over its bytes, silenced logs, and the write -> read -> write
// check that every target runs on a record its reader accepted.
//
// A target reads the bytes with one reader entry point. The model's
// exception (QorException) is the expected answer to bad input and ends the
// run quietly; a crash, a sanitizer report, any other exception, a hang or
// an unbounded allocation is a finding. A record that was read is also
// written, read back and written again to the same text: a dump the model
// writes is a dump it can read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// What a target defines: one run on one input (a read-only stream over the
// bytes). A QorException leaving it ends the run quietly.
void QorFuzzOneInput(FILE* file);

namespace QorFuzz {

// Runs the writer on a memory stream and answers what it wrote.
std::string Write(const std::function<void(FILE*)>& writer);

// Reports a finding on standard error and aborts, so that the fuzzer keeps
// the input.
[[noreturn]] void Fail(const std::string& what, const std::string& detail);

// The checks after a successful read: what was read holds memory in
// proportion to the input (at most 4 KB per input byte beyond 32 MB), and
// the round trip. `write` writes the object that was read; `readAndWrite`
// reads the stream into a fresh object and writes that one. A writer that
// refuses the first object (QorException) ends the check; a written text
// that does not read back whole, or reads back into something that is
// written differently, is a finding.
void CheckRoundTrip(const char* what, const std::function<void(FILE*)>& write,
                    const std::function<void(FILE* in, FILE* out)>& readAndWrite);

// The hostile-value mutation of the targets' custom mutator: replaces one to
// three numeric fields of the text in `data` (a number standing after a tab,
// blank, colon, equals sign or line start, or a "nan"/"inf" word) with NaN,
// infinity, a real beyond float, an integer limit, -1 or 0. Answers the new
// size, or 0 when the text holds no numeric field or the result would exceed
// `maxSize`. The same seed gives the same mutation.
size_t MutateHostile(uint8_t* data, size_t size, size_t maxSize, unsigned seed);

// The record mutation of the targets' custom mutator: takes the text as
// records (lines) of fields (words between tabs and blanks), picks one
// field of one record and gives it another value, keeping every other byte:
// an integer or real limit, -1, 0, an empty value, the value with its sign
// turned or with digits appended, a tiny or huge real, a NaN or infinity
// text. Answers the new size, or 0 when the text has no field or the result
// would exceed `maxSize`. The same seed gives the same mutation.
size_t MutateRecordField(uint8_t* data, size_t size, size_t maxSize, unsigned seed);

// Cuts an input of sections (lines "@@<name>", as Sections reads them) to at
// most `maxSize` bytes: whole lines go from the end of its largest section's
// text, every other section stays whole; an input that still does not fit,
// or has no section, is cut after its last line end within `maxSize` (at
// `maxSize` when there is none). Answers the new size.
size_t CutToSize(uint8_t* data, size_t size, size_t maxSize);

// The largest input the custom mutator makes, for a target whose corpus
// holds inputs far larger than its seeds: libFuzzer takes its limit from
// the largest input of the corpus, so one big seed would let every mutant
// grow to its size. An input above the limit picked for mutation is first
// cut to it (CutToSize). A target sets it with a static object of this
// class; without one libFuzzer's own limit stands.
class MutantLimit {
public:
   explicit MutantLimit(size_t bytes);
};

} // namespace QorFuzz

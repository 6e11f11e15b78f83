// What the readers of the simulator's input files leave out: every line,
// record, host, VM, pool or rule that a reader skips or refuses is told on
// standard error with its file and line (besides the reader's own log line)
// and counted, so that qorlab can end a run that left input out with its
// failure status instead of a success. Also the check that a file held
// something.
#pragma once

#include <cstddef>
#include <string>

namespace QorSimInput {

// Tells "<file> line <line>: <what>" on standard error ("<file>: <what>"
// when line is 0 or less) and counts one dropped item.
void Dropped(const std::string& file, int line, const std::string& what);
// Tells it as Dropped does without counting it: input that is kept as it is
// but does not act in this run (a rule of a pass after the run's last).
void Told(const std::string& file, int line, const std::string& what);
// Logs "<file> line <line>: <what>" at `level` (a QorLevel) and tells and
// counts it as Dropped does: a reader's refusal of one line.
void LoggedAndDropped(int level, const std::string& file, int line, const std::string& what);
// The items dropped since the start of the process (or the last reset).
size_t DroppedCount();
// Forgets the count and every noted name (a new run in the same process).
void Reset();

// Notes why a reader refused the line of `name` in `file`, so that a later
// reader that needs the name can name the real cause.
void NoteRefused(const std::string& file, const std::string& name, int line, const std::string& why);
// "line <n> of <file> was refused: <why>", or "" when nothing was noted.
std::string Refusal(const std::string& file, const std::string& name);

// Notes the line of `file` that declared `name` first (later notes of the
// same name are ignored); DeclaredAt answers it, or 0 when none was noted.
void NoteDeclared(const std::string& file, const std::string& name, int line);
int DeclaredAt(const std::string& file, const std::string& name);

// Stops the run when a file that must hold content held none: "<path>
// holds no <what>".
void RequireContent(bool any, const std::string& path, const std::string& what);

} // namespace QorSimInput

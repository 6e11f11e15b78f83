// A dump file opened for reading by the dump tools: named for the readers'
// messages ("<path>:<line>: ..."), positioned where a section starts, and
// closed exactly once. A dump that was only read is never deleted, whatever
// happens: a failed close is logged and the file stays.
#pragma once

#include "wyx/algo/base/qorDumpIO.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class QorDumpReadFile {
public:
   // Opens the file for reading; File() is null (and Error() the system
   // error number, ErrorText() its text) when it cannot be opened.
   explicit QorDumpReadFile(std::string path);
   ~QorDumpReadFile();
   QorDumpReadFile(const QorDumpReadFile&) = delete;
   QorDumpReadFile& operator=(const QorDumpReadFile&) = delete;

   FILE* File() const { return _file; }
   int Error() const { return _error; }
   // The system's text of Error(): "No such file or directory".
   std::string ErrorText() const;
   const std::string& Path() const { return _path; }

   // Moves to the offset; false (with an error line) when that fails.
   bool Seek(int64_t pos);
   // The current offset (-1 when unknown).
   int64_t Tell() const;
   // Why the open file cannot be a dump, told from its start alone: it is
   // a directory, it cannot be read, it is empty, its first line is not a
   // version line, or it was written minimal (its configuration holds only
   // the VMs being powered on: no program reads such a dump back). Empty
   // when it starts as a dump does; the offset is back at the start either
   // way. A version that differs is the reconstruction's to report.
   std::string StartProblem();
   // Closes the file; a failed close is logged as a warning. Later calls do
   // nothing.
   void Close();

private:
   std::string _path;
   FILE* _file;
   int _error;
   std::unique_ptr<QorDumpFileName> _name;
};

// Why `path` cannot be a dump, before any record of it is read: it cannot
// be opened ("cannot be opened: <the system's text>") or StartProblem's
// answer. Empty when it starts as a dump does.
std::string QorDumpFileProblem(const std::string& path);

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
   // error number) when it cannot be opened.
   explicit QorDumpReadFile(std::string path);
   ~QorDumpReadFile();
   QorDumpReadFile(const QorDumpReadFile&) = delete;
   QorDumpReadFile& operator=(const QorDumpReadFile&) = delete;

   FILE* File() const { return _file; }
   int Error() const { return _error; }
   const std::string& Path() const { return _path; }

   // Moves to the offset; false (with an error line) when that fails.
   bool Seek(int64_t pos);
   // The current offset (-1 when unknown).
   int64_t Tell() const;
   // Closes the file; a failed close is logged as a warning. Later calls do
   // nothing.
   void Close();

private:
   std::string _path;
   FILE* _file;
   int _error;
   std::unique_ptr<QorDumpFileName> _name;
};

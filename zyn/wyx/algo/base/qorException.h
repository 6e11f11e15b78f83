// The model's own exception: raised by every dump reader and writer when a
// record does not read (or write) as expected. Dump writers and readers of the
// engine catch it and log it; other exceptions pass through them.
#pragma once

#include "brakvel/exception.h"

#include <cstdio>
#include <string>

class QorException : public Brakvel::Exception {
public:
   explicit QorException(std::string message) : Brakvel::Exception(std::move(message)) {}

   // An exception for a read failure on an open dump: the message names the
   // file and line (QorDumpWhere), the position in the file (ftell offset,
   // "?" when the stream has none), the record format or label being read,
   // and what went wrong, e.g.
   //    cluster/0000001234-proposeResActions.dump:57: dump record
   //    "QorNode\t%lu\n" at offset 120: expected 'Q', found 'X'
   static QorException AtFile(FILE* file, const char* label, const std::string& what);
};

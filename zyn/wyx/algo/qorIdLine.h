// The id-line record that the VM, host and datastore records share for their
// id sets: a header with the element count, each id as "%lu\t" on the same
// line, then a line end.
#pragma once

#include "qorDumpIO.h"
#include "qorTypes.h"

#include <cstdio>
#include <set>

// Writes `header` (whose one conversion is the count, e.g.
// "QorVm::_affineVMs\t%zu\t"), each id as "%lu\t", and a line end.
template <class Ids>
void QorDumpIdLine(FILE* file, const char* header, const Ids& ids)
{
   QorDumpWrite(file, header, ids.size());
   for (QorId id : ids) {
      QorDumpWrite(file, "%lu\t", id);
   }
   QorDumpWrite(file, "\n");
}

// Replaces `ids` by the ids of a line written by QorDumpIdLine; `header`
// reads the count (for instance with "%d" where the writer used "%zu").
inline void QorLoadIdLine(FILE* file, const char* header, std::set<QorId>& ids)
{
   const size_t count = QorDumpReadCount(file, header);
   ids.clear();
   for (size_t i = 0; i < count; i++) {
      QorId id = QOR_INVALID_ID;
      QorDumpRead(file, "%lu\t", &id);
      ids.insert(id);
   }
   QorDumpRead(file, "\n");
}

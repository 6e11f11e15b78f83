// The id-list records of the model: a header with the element count, then
// the ids on the same line. Two layouts exist in the dump format:
// - the id line of VMs, hosts and datastores: each id as "%lu\t", then a
//   line end;
// - the disk lists: each id as "\t%lu" and no line end at all, so that the
//   next label starts right after the last id (a quirk of the format).
#pragma once

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

// The id an element of an id list stands for: the id itself, or the id of a
// held model object (sets of objects are written as their ids).
inline QorId QorIdOf(QorId id)
{
   return id;
}
template <class T>
QorId QorIdOf(const Brakvel::Ref<T>& object)
{
   return object->GetId();
}

enum class QorIdListLayout {
   kIdThenTabWithLineEnd, // "%lu\t" per id, then "\n"
   kTabThenIdNoLineEnd,   // "\t%lu" per id, nothing after the last one
};

// Writes `header` (whose one conversion is the count, e.g.
// "QorVm::_affineVMs\t%zu\t") and the ids in the given layout.
template <class Ids>
void QorDumpIdList(FILE* file, const char* header, const Ids& ids, QorIdListLayout layout)
{
   const bool idLine = layout == QorIdListLayout::kIdThenTabWithLineEnd;
   QorDumpWrite(file, header, ids.size());
   for (const auto& element : ids) {
      QorDumpWrite(file, idLine ? "%lu\t" : "\t%lu", QorIdOf(element));
   }
   if (idLine) {
      QorDumpWrite(file, "\n");
   }
}

// Replaces `ids` by the ids of a list written by QorDumpIdList in the same
// layout; `header` reads the count (for instance with "%d" where the writer
// used "%zu").
inline void QorLoadIdList(FILE* file, const char* header, std::set<QorId>& ids, QorIdListLayout layout)
{
   const bool idLine = layout == QorIdListLayout::kIdThenTabWithLineEnd;
   const size_t count = QorDumpReadCount(file, header);
   // The field's name for messages: the header's label.
   const std::string field = std::string(header, std::strcspn(header, "\t")) + " id";
   ids.clear();
   for (size_t i = 0; i < count; i++) {
      QorId id = QOR_INVALID_ID;
      QorDumpReadFields(file, {QorDumpAny(field.c_str())}, idLine ? "%lu\t" : "\t%lu", &id);
      ids.insert(id);
   }
   if (idLine) {
      QorDumpRead(file, "\n");
   }
}

// The id line of VMs, hosts and datastores.
template <class Ids>
void QorDumpIdLine(FILE* file, const char* header, const Ids& ids)
{
   QorDumpIdList(file, header, ids, QorIdListLayout::kIdThenTabWithLineEnd);
}

inline void QorLoadIdLine(FILE* file, const char* header, std::set<QorId>& ids)
{
   QorLoadIdList(file, header, ids, QorIdListLayout::kIdThenTabWithLineEnd);
}

// Host sets (see qorHostSet.h): set algebra and the dump record.
#include "wyx/algo/qorHostSet.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/zynQorUtil.h"

#include <algorithm>
#include <iterator>

bool QorHostSet::Intersects(const QorHostSet& other) const
{
   return ZynQorUtil::FindAnyInSortedRange(_hostSet.begin(), _hostSet.end(), other._hostSet.begin(),
                                           other._hostSet.end()) != _hostSet.end();
}

bool QorHostSet::Includes(const QorHostSet& other) const
{
   return std::includes(_hostSet.begin(), _hostSet.end(), other._hostSet.begin(), other._hostSet.end());
}

void QorHostSet::AddIntersection(const QorHostSet& a, const QorHostSet& b)
{
   AddIntersection(a, b._hostSet);
}

void QorHostSet::AddIntersection(const QorHostSet& a, const IdSet& b)
{
   // Inserting never invalidates set iterators, and every id inserted is in
   // both a and b already, so a or b may be this set.
   std::set_intersection(a._hostSet.begin(), a._hostSet.end(), b.begin(), b.end(),
                         std::inserter(_hostSet, _hostSet.end()));
}

void QorHostSet::AddDifference(const QorHostSet& a, const QorHostSet& b)
{
   // Looked up one by one: b may be this set and grow meanwhile, but only by
   // ids already handled.
   for (QorId id : a._hostSet) {
      if (!b.HasHostId(id)) {
         _hostSet.insert(id);
      }
   }
}

void QorHostSet::Dump(FILE* file) const
{
   QorDumpWrite(file, "%zu\t", _hostSet.size());
   for (QorId id : _hostSet) {
      QorDumpWrite(file, "%lu\t", id);
   }
   QorDumpWrite(file, "\n");
}

void QorHostSet::Dump(FILE* file, const char* label) const
{
   QorDumpWrite(file, "%s\t", label);
   Dump(file);
}

void QorHostSet::Load(FILE* file)
{
   size_t count = QorDumpReadCount(file, "%zu\t");
   for (size_t i = 0; i < count; i++) {
      QorId id = QOR_INVALID_ID;
      QorDumpRead(file, "%lu\t", &id);
      // Written in ascending order: the end is the place, and the hint
      // saves the search.
      _hostSet.insert(_hostSet.end(), id);
   }
   QorDumpRead(file, "\n");
}

void QorHostSet::Load(FILE* file, const char* label)
{
   QorDumpReadLiteral(file, label);
   QorDumpReadLiteral(file, "\t");
   Load(file);
}

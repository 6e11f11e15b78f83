// Host sets (see qorHostSet.h): set algebra and the dump record.
#include "wyx/algo/qorHostSet.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/zynQorUtil.h"

#include <iterator>

namespace {

// Scratch vector for the results that are merged into a set, kept between
// calls so that the set algebra and the reader allocate only the set's own
// storage.
QorHostSet::IdVector& HostSetScratch()
{
   thread_local QorHostSet::IdVector scratch;
   scratch.clear();
   return scratch;
}

} // namespace

bool QorHostSet::RemoveHostId(QorId id)
{
   const auto it = std::lower_bound(_hostSet.begin(), _hostSet.end(), id);
   if (it == _hostSet.end() || *it != id) {
      return false;
   }
   _hostSet.erase(it);
   return true;
}

void QorHostSet::Merge(const IdVector& ids)
{
   if (ids.empty()) {
      return;
   }
   if (_hostSet.empty()) {
      _hostSet.assign(ids.begin(), ids.end());
      return;
   }
   if (_hostSet.back() < ids.front()) {
      _hostSet.insert(_hostSet.end(), ids.begin(), ids.end());
      return;
   }
   IdVector merged;
   merged.reserve(_hostSet.size() + ids.size());
   std::set_union(_hostSet.begin(), _hostSet.end(), ids.begin(), ids.end(), std::back_inserter(merged));
   _hostSet.swap(merged);
}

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
   // The result is formed apart first: a or b may be this set.
   IdVector& both = HostSetScratch();
   std::set_intersection(a._hostSet.begin(), a._hostSet.end(), b._hostSet.begin(), b._hostSet.end(),
                         std::back_inserter(both));
   Merge(both);
}

void QorHostSet::AddIntersection(const QorHostSet& a, const IdSet& b)
{
   IdVector& both = HostSetScratch();
   std::set_intersection(a._hostSet.begin(), a._hostSet.end(), b.begin(), b.end(), std::back_inserter(both));
   Merge(both);
}

void QorHostSet::AddDifference(const QorHostSet& a, const QorHostSet& b)
{
   IdVector& onlyA = HostSetScratch();
   std::set_difference(a._hostSet.begin(), a._hostSet.end(), b._hostSet.begin(), b._hostSet.end(),
                       std::back_inserter(onlyA));
   Merge(onlyA);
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
   const size_t count = QorDumpReadCount(file, "%zu\t");
   // Read apart and merged once: the set allocates its storage once, and ids
   // out of order or repeated (which no writer writes) still give a set.
   IdVector& ids = HostSetScratch();
   bool ascending = true;
   for (size_t i = 0; i < count; i++) {
      QorId id = QOR_INVALID_ID;
      QorDumpReadFields(file, {QorDumpAny("QorHostSet host id")}, "%lu\t", &id);
      if (!ids.empty() && !(ids.back() < id)) {
         ascending = false;
      }
      ids.push_back(id);
   }
   QorDumpRead(file, "\n");
   if (!ascending) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
   }
   Merge(ids);
}

void QorHostSet::Load(FILE* file, const char* label)
{
   QorDumpReadLiteral(file, label);
   QorDumpReadLiteral(file, "\t");
   Load(file);
}

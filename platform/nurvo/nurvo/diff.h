// Comparison of values and the lists of property paths where two values
// differ. The generated data-object classes compare their nested values,
// references and arrays through these functions.
#pragma once

#include "nurvo/any.h"

#include <vector>

namespace Nurvo {

// Paths below the compared objects: where a value came, went, or changed.
struct PropertyDiffSet {
   std::vector<PropertyPath> added;
   std::vector<PropertyPath> deleted;
   std::vector<PropertyPath> modified;

   bool IsEmpty() const { return added.empty() && deleted.empty() && modified.empty(); }
};

// Appends `ppath` followed by `leaf` (".basename") to the modified paths.
void AddModifiedPpath(PropertyDiffSet& diffSet, const String& ppath, const char* leaf);
void AddModifiedPpath(PropertyDiffSet& diffSet, const String& path);

// Compares two values held by one property. `bits` are the property's array
// flag (F_ARRAY, 1) and optional flag (F_OPTIONAL, 2).
// - Two nulls are equal; for an array, null and empty are the same value.
// - Values of two different classes differ.
// - A value that is set here and unset (null, or an empty array) in `b`
//   matches when `looseMatch` is true and the property is optional; unset
//   here and set in `b` never matches.
// - Otherwise the values decide: `a->_IsEqual(b, looseMatch)` (arrays compare
//   their lengths and then their elements in order, data objects their
//   properties).
bool AreEqualAnysInt(const Any* a, const Any* b, int bits, bool looseMatch);

// Equality of two single required values, without loose matching.
bool AreEqualAnys(const Any* a, const Any* b);
template <class T, class U>
bool AreEqualAnys(const Brakvel::Ref<T>& a, const Brakvel::Ref<U>& b)
{
   return AreEqualAnys(static_cast<const Any*>(a.GetPtr()), static_cast<const Any*>(b.GetPtr()));
}

// Records where `b` differs from `a` below `ppath` + `leaf`: nothing when they
// are equal (as AreEqualAnysInt without loose matching finds); the
// differences inside when both are data objects of the same class; the path
// itself as modified otherwise (a value set on one side only, a change of
// class, a changed boxed value or array).
void DiffAnyPropertiesInt(const Any* a, const Any* b, const String& ppath, const char* leaf, int bits,
                          PropertyDiffSet& diffSet);

} // namespace Nurvo

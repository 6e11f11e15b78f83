// Comparison of values and the lists of paths where they differ.

#include "nurvo/diff.h"

#include "nurvo/array.h"
#include "nurvo/dataObject.h"
#include "nurvo/typeInfo.h"

#include <typeinfo>

namespace Nurvo {
namespace {

// Null, or an empty array where the property is an array.
bool IsUnset(const Any* value, bool isArray)
{
   if (value == nullptr) {
      return true;
   }
   if (isArray) {
      // Something that is not an array under the array flag counts as set.
      auto* array = dynamic_cast<const ArrayBase*>(value);
      return array != nullptr && array->IsEmpty();
   }
   return false;
}

} // namespace

void AddModifiedPpath(PropertyDiffSet& diffSet, const String& ppath, const char* leaf)
{
   PropertyPath path(ppath);
   if (leaf != nullptr) {
      path += leaf;
   }
   diffSet.modified.push_back(std::move(path));
}

void AddModifiedPpath(PropertyDiffSet& diffSet, const String& path)
{
   diffSet.modified.emplace_back(path);
}

// Settles the unset cases first, so both pointers are non-null when typeid reads them. With
// F_ARRAY, null and an empty array are equal.
bool AreEqualAnysInt(const Any* a, const Any* b, int bits, bool looseMatch)
{
   bool isArray = (bits & F_ARRAY) != 0;
   bool isOptional = (bits & F_OPTIONAL) != 0;
   bool aUnset = IsUnset(a, isArray);
   bool bUnset = IsUnset(b, isArray);
   if (aUnset || bUnset) {
      if (aUnset && bUnset) {
         return true;
      }
      // Loose matching is one-sided: only what is unset in `b` matches.
      return bUnset && looseMatch && isOptional;
   }
   if (typeid(*a) != typeid(*b)) {
      return false;
   }
   return a->_IsEqual(b, looseMatch);
}

bool AreEqualAnys(const Any* a, const Any* b)
{
   // Without flags, null and an empty array differ.
   return AreEqualAnysInt(a, b, 0, false);
}

// Reports a difference as precisely as it can: two data objects of one class are compared property
// by property under the extended path, while arrays, other values, differing classes and a null on
// one side give the whole path. The leaf is appended as it stands, so it must bring its separator:
// "a" and ".b" give "a.b".
void DiffAnyPropertiesInt(const Any* a, const Any* b, const String& ppath, const char* leaf, int bits,
                          PropertyDiffSet& diffSet)
{
   if (AreEqualAnysInt(a, b, bits, false)) {
      return;
   }
   std::string path = ppath;
   if (leaf != nullptr) {
      path += leaf;
   }
   bool sameClass = a != nullptr && b != nullptr && typeid(*a) == typeid(*b);
   if (sameClass && (bits & F_ARRAY) == 0 && dynamic_cast<const DataObject*>(a) != nullptr) {
      a->_DiffProperties(b, path, diffSet);
      return;
   }
   AddModifiedPpath(diffSet, path);
}

} // namespace Nurvo

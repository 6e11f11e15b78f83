// The root of every value of the object model: boxed primitives, arrays,
// managed-object references and data objects are all counted Anys that can
// name their type, copy themselves deeply, compare, list their differences
// and account for their memory. Also the object model's string kinds and its
// date.
#pragma once

#include "brakvel/object.h"
#include "brakvel/system.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Nurvo {

class Type;
struct PropertyDiffSet;

using String = std::string;
using DateTime = Brakvel::System::DateTime;
using Binary = std::vector<unsigned char>;

// Strings that name a type, a method, or a property below an object
// ("spec.basename"). Each is a string of its own class, so that a boxed one
// keeps its meaning.
class TypeName : public std::string {
public:
   using std::string::string;
   TypeName() = default;
   TypeName(const std::string& s) : std::string(s) {}
   TypeName(std::string&& s) : std::string(std::move(s)) {}
};

class MethodName : public std::string {
public:
   using std::string::string;
   MethodName() = default;
   MethodName(const std::string& s) : std::string(s) {}
   MethodName(std::string&& s) : std::string(std::move(s)) {}
};

class PropertyPath : public std::string {
public:
   using std::string::string;
   PropertyPath() = default;
   PropertyPath(const std::string& s) : std::string(s) {}
   PropertyPath(std::string&& s) : std::string(std::move(s)) {}

   // Orders paths segment by segment (segments are separated by '.'), so that
   // a path comes right before the paths below it: "a.b" < "a.b.c" < "a.b-c".
   // Negative, 0 (the same path) or positive.
   static int Compare(const std::string& a, const std::string& b);
};

// Maps a number of bytes asked of the allocator to the number of bytes such
// an allocation takes.
using SizeFn = size_t (*)(size_t);

class Any : public Brakvel::ObjectImpl {
public:
   // The registered type of the value; null while the type's library has not
   // been initialised.
   virtual Type* _GetType() const = 0;
   // The memory the value takes, its own allocation and everything it owns.
   virtual size_t _GetSize(SizeFn func) const = 0;
   // A new deep copy with count 0; the caller takes the first reference.
   virtual Any* _Clone() const = 0;
   // Whether `obj` holds the same value. With `looseMatch`, what is unset in
   // `obj` matches whatever this value holds (and not the other way round).
   virtual bool _IsEqual(const Any* obj, bool looseMatch) const = 0;
   // Appends to `diffSet` the paths below `ppath` where `obj` differs. By
   // default a value that differs is one modified path.
   virtual void _DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const;

protected:
   Any() = default;
   Any(const Any&) = default;
   Any& operator=(const Any&) = default;
};

} // namespace Nurvo

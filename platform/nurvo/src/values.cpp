// Text of plain values, property paths, the shared boolean boxes, and what
// every array and value shares.

#include "nurvo/any.h"
#include "nurvo/array.h"
#include "nurvo/diff.h"
#include "nurvo/faults.h"
#include "nurvo/moRef.h"
#include "nurvo/primitive.h"

#include <cinttypes>
#include <cstdio>

namespace Nurvo {

// Orders paths segment by segment, so that a path sorts next to its children. Plain text order
// would put "a-b" before "a.b", as "-" is below "."; here the segment "a" is compared with "a-b"
// and "a.b" comes first. Returns -1, 0 or 1.
int PropertyPath::Compare(const std::string& a, const std::string& b)
{
   size_t i = 0;
   size_t j = 0;
   for (;;) {
      size_t endA = a.find('.', i);
      size_t endB = b.find('.', j);
      if (endA == std::string::npos) {
         endA = a.size();
      }
      if (endB == std::string::npos) {
         endB = b.size();
      }
      int segment = a.compare(i, endA - i, b, j, endB - j);
      if (segment != 0) {
         return segment < 0 ? -1 : 1;
      }
      bool moreA = endA < a.size();
      bool moreB = endB < b.size();
      // With equal segments so far, the path that ends first is the smaller: "a" against "a.b"
      // gives -1. A trailing dot counts as one more, empty segment.
      if (!moreA || !moreB) {
         return moreA == moreB ? 0 : (moreA ? 1 : -1);
      }
      i = endA + 1;
      j = endB + 1;
   }
}

// Treats the value as a whole: any difference is reported as a single change at ppath, without
// paths for its parts.
void Any::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   if (!_IsEqual(obj, false)) {
      AddModifiedPpath(diffSet, ppath);
   }
}

namespace Detail {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; line breaks and other control
// characters go out as they are.
void AppendQuoted(std::string& out, const std::string& value)
{
   out += '"';
   for (char c : value) {
      if (c == '"' || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   out += '"';
}

void AppendValueText(std::string& out, bool value)
{
   out += value ? "true" : "false";
}

void AppendValueText(std::string& out, int64_t value)
{
   out += std::to_string(value);
}

void AppendValueText(std::string& out, double value)
{
   char text[32];
   // 17 significant digits are enough to read the same double back, at the price of text such as
   // 0.10000000000000001 for 0.1. The longest result, about 24 characters, fits the buffer.
   std::snprintf(text, sizeof(text), "%.17g", value);
   out += text;
}

void AppendValueText(std::string& out, const std::string& value)
{
   AppendQuoted(out, value);
}

void AppendValueText(std::string& out, const DateTime& value)
{
   out += std::to_string(value.GetUtcTime());
}

// Shows the size and not the content: three bytes give "<3 bytes>".
void AppendValueText(std::string& out, const Binary& value)
{
   out += '<';
   out += std::to_string(value.size());
   out += " bytes>";
}

void ThrowIndexOutOfRange(size_t index, size_t length)
{
   Fault::ThrowInvalidArgument("index " + std::to_string(index) + " of an array of " + std::to_string(length));
}

} // namespace Detail

DataArrayBase::DataArrayBase(size_t length) : _items(length) {}

DataArrayBase::~DataArrayBase() = default;

// Replaces an existing item and never grows the array; an index equal to the length already
// throws.
void DataArrayBase::SetItem(size_t index, Brakvel::Ref<Any> value)
{
   if (index >= _items.size()) {
      Detail::ThrowIndexOutOfRange(index, _items.size());
   }
   _items[index] = std::move(value);
}

void DataArrayBase::AppendItem(Brakvel::Ref<Any> value)
{
   _items.push_back(std::move(value));
}

// Adds up what func returns for the object, the item buffer and the items. The buffer counts by
// capacity, since that is what is allocated, and an item held twice is counted twice.
size_t DataArrayBase::ItemsSize(SizeFn func, size_t classSize) const
{
   size_t size = func(classSize);
   if (_items.capacity() > 0) {
      size += func(_items.capacity() * sizeof(Brakvel::Ref<Any>));
   }
   for (const auto& item : _items) {
      if (item) {
         size += item->_GetSize(func);
      }
   }
   return size;
}

// A deep copy that appends to what copy already holds; null items stay null, so positions are
// kept.
void DataArrayBase::CloneItemsInto(DataArrayBase& copy) const
{
   copy._items.reserve(copy._items.size() + _items.size());
   for (const auto& item : _items) {
      copy._items.push_back(item ? Brakvel::Ref<Any>(item->_Clone()) : Brakvel::Ref<Any>());
   }
}

bool DataArrayBase::ItemsEqual(const DataArrayBase& other, bool looseMatch) const
{
   if (other._items.size() != _items.size()) {
      return false;
   }
   for (size_t i = 0; i < _items.size(); ++i) {
      if (!AreEqualAnysInt(_items[i].GetPtr(), other._items[i].GetPtr(), 0, looseMatch)) {
         return false;
      }
   }
   return true;
}

namespace Detail {

ArrayFieldBase::~ArrayFieldBase()
{
   if (ArrayBase* p = _ptr.Exchange(nullptr)) {
      p->DecRef();
   }
}

// The clone is made and counted before the old array is released, so copying a field onto itself
// works. A null source empties the field.
void ArrayFieldBase::CopyFrom(const ArrayFieldBase& from)
{
   ArrayBase* array = from._ptr.Load();
   ArrayBase* copy = nullptr;
   if (array != nullptr) {
      copy = static_cast<ArrayBase*>(array->_Clone());
      copy->IncRef();
   }
   if (ArrayBase* old = _ptr.Exchange(copy)) {
      old->DecRef();
   }
}

// Lets threads race to fill an empty field. The loser drops its count on its own array and returns
// the winner's, which the failed swap has written into expected.
ArrayBase* ArrayFieldBase::InstallFresh(ArrayBase* fresh)
{
   fresh->IncRef();
   ArrayBase* expected = nullptr;
   if (!_ptr.CompareAndSwap(expected, fresh)) {
      fresh->DecRef();
      return expected;
   }
   return fresh;
}

// On success the field takes over a count on desired that the caller must already have added, and
// gives up its count on expected. On failure no count changes.
bool ArrayFieldBase::CompareAndSwapBase(ArrayBase* expected, ArrayBase* desired)
{
   if (!_ptr.CompareAndSwap(expected, desired)) {
      return false;
   }
   if (expected != nullptr) {
      expected->DecRef();
   }
   return true;
}

} // namespace Detail

// An empty array gives "[]", and a null item shows as null.
std::string DataArrayBase::ToString() const
{
   std::string out = "[";
   for (size_t i = 0; i < GetLength(); ++i) {
      if (i > 0) {
         out += ", ";
      }
      const Any* item = GetAnyAt(i);
      out += item != nullptr ? item->ToString() : "null";
   }
   out += ']';
   return out;
}

namespace {

// A box that no reference ever frees: it starts with a count of its own.
Primitive<bool>* MakeSharedBox(bool value)
{
   auto* box = new Primitive<bool>(value);
   box->IncRef();
   return box;
}

} // namespace

Primitive<bool>* const PrimitiveFactory<bool>::sTrue = MakeSharedBox(true);
Primitive<bool>* const PrimitiveFactory<bool>::sFalse = MakeSharedBox(false);

// Hands out one of two shared boxes and allocates nothing, so equal values are the same object.
Brakvel::Ref<Primitive<bool>> PrimitiveFactory<bool>::Create(bool value)
{
   return Brakvel::Ref<Primitive<bool>>(value ? sTrue : sFalse);
}

// Gives the root managed object type for a reference, whichever object it points to.
Type* TypeOf<MoRef>::Get()
{
   return GetManagedObjectRootType();
}

} // namespace Nurvo

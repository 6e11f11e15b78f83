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
      if (!moreA || !moreB) {
         return moreA == moreB ? 0 : (moreA ? 1 : -1);
      }
      i = endA + 1;
      j = endB + 1;
   }
}

void Any::_DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const
{
   if (!_IsEqual(obj, false)) {
      AddModifiedPpath(diffSet, ppath);
   }
}

namespace Detail {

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

Brakvel::Ref<Primitive<bool>> PrimitiveFactory<bool>::Create(bool value)
{
   return Brakvel::Ref<Primitive<bool>>(value ? sTrue : sFalse);
}

Type* TypeOf<MoRef>::Get()
{
   return GetManagedObjectRootType();
}

} // namespace Nurvo

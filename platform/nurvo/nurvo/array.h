// Arrays of the object model: Array<T> of plain values (strings, numbers,
// dates, enumerations), DataArray<T> of counted objects (data objects,
// managed-object references, boxed values), and ArrayField, the atomically
// replaced member through which a data object holds an array property.
#pragma once

#include "brakvel/atomicPtr.h"
#include "brakvel/typeMismatch.h"
#include "nurvo/diff.h"
#include "nurvo/primitive.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Nurvo {

namespace Detail {

[[noreturn]] void ThrowIndexOutOfRange(size_t index, size_t length);

// The type of arrays of T, or null while T's type is not registered.
template <class T>
Type* ArrayTypeOf()
{
   Type* element = TypeOf<T>::Get();
   return element != nullptr ? element->GetArrayType() : nullptr;
}

// A reference that takes over a count its holder already owns.
template <class T>
Brakvel::Ref<T> AdoptRef(T* p)
{
   Brakvel::Ref<T> ref(p);
   if (p != nullptr) {
      p->DecRef();
   }
   return ref;
}

} // namespace Detail

// What every array answers without knowing its element class.
class ArrayBase : public Any {
public:
   virtual size_t GetLength() const = 0;
   bool IsEmpty() const { return GetLength() == 0; }
};

template <class T>
class Array : public ArrayBase {
public:
   Array() = default;
   explicit Array(size_t length) : _items(length) {}

   size_t GetLength() const override { return _items.size(); }
   size_t size() const { return _items.size(); }
   // Positions outside the array raise an exception naming the index.
   const T& GetAt(size_t index) const
   {
      if (index >= _items.size()) {
         Detail::ThrowIndexOutOfRange(index, _items.size());
      }
      return _items[index];
   }
   void SetAt(size_t index, T value)
   {
      if (index >= _items.size()) {
         Detail::ThrowIndexOutOfRange(index, _items.size());
      }
      _items[index] = std::move(value);
   }
   void Append(T value) { _items.push_back(std::move(value)); }
   const std::vector<T>& GetItems() const { return _items; }
   std::vector<T>& GetItems() { return _items; }

   Type* _GetType() const override { return Detail::ArrayTypeOf<T>(); }
   size_t _GetSize(SizeFn func) const override
   {
      size_t size = func(sizeof(Array));
      if (_items.capacity() > 0) {
         size += func(_items.capacity() * sizeof(T));
      }
      for (const T& item : _items) {
         size += Detail::OwnedSize(item, func);
      }
      return size;
   }
   Array* _Clone() const override { return new Array(*this); }
   bool _IsEqual(const Any* obj, bool) const override
   {
      auto* other = dynamic_cast<const Array*>(obj);
      if (other == nullptr || other->_items.size() != _items.size()) {
         return false;
      }
      for (size_t i = 0; i < _items.size(); ++i) {
         if (!Detail::AreEqualValues(_items[i], other->_items[i])) {
            return false;
         }
      }
      return true;
   }
   std::string ToString() const override
   {
      std::string out = "[";
      for (size_t i = 0; i < _items.size(); ++i) {
         if (i > 0) {
            out += ", ";
         }
         if constexpr (std::is_base_of_v<std::string, T>) {
            Detail::AppendValueText(out, static_cast<const std::string&>(_items[i]));
         } else {
            Detail::AppendValueText(out, _items[i]);
         }
      }
      out += ']';
      return out;
   }

private:
   Array(const Array&) = default;

   std::vector<T> _items;
};

// An array of counted objects, seen without its element class. It holds the
// elements and does all the work that does not depend on their class
// (bounds checks, growth, copies, comparison, size), once for every element
// class; DataArray<T> adds only the narrowing to T and the types.
class DataArrayBase : public ArrayBase {
public:
   size_t GetLength() const override { return _items.size(); }
   size_t size() const { return _items.size(); }
   // The element at `index` (null allowed).
   Any* GetAnyAt(size_t index) const
   {
      if (index >= _items.size()) {
         Detail::ThrowIndexOutOfRange(index, _items.size());
      }
      return _items[index].GetPtr();
   }
   // Narrow `value` to the element class (null allowed; the type mismatch
   // for another class, before anything changes).
   void SetAnyAt(size_t index, Any* value) { SetItem(index, Brakvel::Ref<Any>(NarrowElement(value))); }
   void AppendAny(Any* value) { AppendItem(Brakvel::Ref<Any>(NarrowElement(value))); }
   // The registered type of the elements; null while it is not registered.
   virtual Type* GetElementType() const = 0;
   std::string ToString() const override;

protected:
   DataArrayBase() = default;
   explicit DataArrayBase(size_t length);
   ~DataArrayBase() override;

   // `value` as an element: the object itself when it is of the element
   // class (null stays null), else the type mismatch.
   virtual Any* NarrowElement(Any* value) const = 0;

   // `value` holds an object of the element class (or null).
   void SetItem(size_t index, Brakvel::Ref<Any> value);
   void AppendItem(Brakvel::Ref<Any> value);
   // The size of an array object of `classSize` bytes with these elements.
   size_t ItemsSize(SizeFn func, size_t classSize) const;
   // Deep copies of the elements (null stays null) appended to `copy`.
   void CloneItemsInto(DataArrayBase& copy) const;
   // The elements compared one by one with another array's.
   bool ItemsEqual(const DataArrayBase& other, bool looseMatch) const;

   std::vector<Brakvel::Ref<Any>> _items;
};

// An array of counted objects of class T (a data object, a managed-object
// reference, a boxed value or Any itself).
template <class T>
class DataArray : public DataArrayBase {
public:
   DataArray() = default;
   explicit DataArray(size_t length) : DataArrayBase(length) {}

   T* GetAt(size_t index) const { return static_cast<T*>(GetAnyAt(index)); }
   void SetAt(size_t index, Brakvel::Ref<T> value) { SetItem(index, Brakvel::Ref<Any>(std::move(value))); }
   void Append(Brakvel::Ref<T> value) { AppendItem(Brakvel::Ref<Any>(std::move(value))); }

   Type* GetElementType() const override { return TypeOf<T>::Get(); }

   Type* _GetType() const override { return Detail::ArrayTypeOf<T>(); }
   size_t _GetSize(SizeFn func) const override { return ItemsSize(func, sizeof(DataArray)); }
   // Deep: every element is cloned (null stays null).
   DataArray* _Clone() const override
   {
      std::unique_ptr<DataArray> copy(new DataArray());
      CloneItemsInto(*copy);
      return copy.release();
   }
   bool _IsEqual(const Any* obj, bool looseMatch) const override
   {
      auto* other = dynamic_cast<const DataArray*>(obj);
      return other != nullptr && ItemsEqual(*other, looseMatch);
   }

protected:
   Any* NarrowElement(Any* value) const override { return Brakvel::NarrowToType<T>(value); }
};

namespace Detail {

// The part of ArrayField that does not depend on the array class: the
// atomically replaced pointer and the work on it, once for all array classes.
class ArrayFieldBase {
public:
   ArrayFieldBase(const ArrayFieldBase&) = delete;
   ArrayFieldBase& operator=(const ArrayFieldBase&) = delete;

   // The installed array, or null.
   ArrayBase* LoadBase() const { return _ptr.Load(); }
   // The installed array when it holds elements; null when there is none or
   // it is empty.
   ArrayBase* PeekBase() const
   {
      ArrayBase* p = _ptr.Load();
      return p != nullptr && p->GetLength() > 0 ? p : nullptr;
   }
   bool IsSet() const { return PeekBase() != nullptr; }
   // Installs a deep copy of `from`'s array, or none when it has none, and
   // releases the array this field held.
   void CopyFrom(const ArrayFieldBase& from);

protected:
   ArrayFieldBase() = default;
   ~ArrayFieldBase();

   // Installs `fresh` (count 0) unless an array is installed already; of
   // threads that race here, one installs its array and the others free
   // theirs. The installed array.
   ArrayBase* InstallFresh(ArrayBase* fresh);
   // Installs `desired` (whose count the field takes over) when `expected`
   // is installed, releasing `expected`. False, with nothing changed, when
   // another array is installed.
   bool CompareAndSwapBase(ArrayBase* expected, ArrayBase* desired);

   Brakvel::AtomicPtr<ArrayBase> _ptr;
};

} // namespace Detail

// An array member of a data object: an atomically replaced pointer that
// holds one count of the installed array. A null pointer and an empty array
// both mean that the property is unset.
//
// Loads, installs, exchanges and the lazy creation are atomic, so threads
// that race to create the array all end with the one installed, and every
// replaced array is released once. Reading an array while another thread
// replaces it is the caller's to serialise, as for every other member.
template <class A>
class ArrayField : public Detail::ArrayFieldBase {
public:
   ArrayField() = default;

   // The installed array, or null.
   A* Load() const { return static_cast<A*>(LoadBase()); }
   // The installed array when it holds elements; null when there is none or
   // it is empty.
   A* Peek() const { return static_cast<A*>(PeekBase()); }

   // The installed array; when there is none, a new empty one is installed
   // first. Of threads that race here, one installs its array and the others
   // release theirs and return the winner's.
   A* GetOrCreate()
   {
      if (ArrayBase* p = _ptr.Load()) {
         return static_cast<A*>(p);
      }
      return static_cast<A*>(InstallFresh(new A()));
   }

   // Installs `array` (null allowed) and hands back the one it replaced.
   Brakvel::Ref<A> Exchange(Brakvel::Ref<A> array)
   {
      return Detail::AdoptRef(static_cast<A*>(_ptr.Exchange(array.Release())));
   }
   // Installs `desired` when `expected` is installed; then the field holds
   // the count that `desired` held and `desired` is empty. False, with both
   // unchanged, when another array is installed.
   bool CompareAndSwap(A* expected, Brakvel::Ref<A>& desired)
   {
      if (!CompareAndSwapBase(expected, desired.GetPtr())) {
         return false;
      }
      desired.Release();
      return true;
   }
   // Exchanges the installed array with the caller's reference: both counts
   // move, none changes.
   void Swap(Brakvel::Ref<A>& other)
   {
      A* mine = static_cast<A*>(_ptr.Exchange(other.Release()));
      other = Detail::AdoptRef(mine);
   }
};

} // namespace Nurvo

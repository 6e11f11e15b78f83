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

// An array of counted objects, seen without its element class.
class DataArrayBase : public ArrayBase {
public:
   // The element at `index` (null allowed).
   virtual Any* GetAnyAt(size_t index) const = 0;
   // Narrow `value` to the element class (null allowed; the type mismatch
   // for another class, before anything changes).
   virtual void SetAnyAt(size_t index, Any* value) = 0;
   virtual void AppendAny(Any* value) = 0;
   // The registered type of the elements; null while it is not registered.
   virtual Type* GetElementType() const = 0;
   std::string ToString() const override;
};

template <class T>
class DataArray : public DataArrayBase {
public:
   DataArray() = default;
   explicit DataArray(size_t length) : _items(length) {}

   size_t GetLength() const override { return _items.size(); }
   size_t size() const { return _items.size(); }
   T* GetAt(size_t index) const
   {
      if (index >= _items.size()) {
         Detail::ThrowIndexOutOfRange(index, _items.size());
      }
      return _items[index].GetPtr();
   }
   void SetAt(size_t index, Brakvel::Ref<T> value)
   {
      if (index >= _items.size()) {
         Detail::ThrowIndexOutOfRange(index, _items.size());
      }
      _items[index] = std::move(value);
   }
   void Append(Brakvel::Ref<T> value) { _items.push_back(std::move(value)); }
   const std::vector<Brakvel::Ref<T>>& GetItems() const { return _items; }
   std::vector<Brakvel::Ref<T>>& GetItems() { return _items; }

   Any* GetAnyAt(size_t index) const override { return GetAt(index); }
   void SetAnyAt(size_t index, Any* value) override { SetAt(index, Brakvel::Ref<T>(Brakvel::NarrowToType<T>(value))); }
   void AppendAny(Any* value) override { Append(Brakvel::Ref<T>(Brakvel::NarrowToType<T>(value))); }
   Type* GetElementType() const override { return TypeOf<T>::Get(); }

   Type* _GetType() const override { return Detail::ArrayTypeOf<T>(); }
   size_t _GetSize(SizeFn func) const override
   {
      size_t size = func(sizeof(DataArray));
      if (_items.capacity() > 0) {
         size += func(_items.capacity() * sizeof(Brakvel::Ref<T>));
      }
      for (const auto& item : _items) {
         if (item) {
            size += item->_GetSize(func);
         }
      }
      return size;
   }
   // Deep: every element is cloned (null stays null).
   DataArray* _Clone() const override
   {
      std::unique_ptr<DataArray> copy(new DataArray());
      copy->_items.reserve(_items.size());
      for (const auto& item : _items) {
         copy->_items.push_back(item ? Brakvel::Ref<T>(static_cast<T*>(item->_Clone())) : Brakvel::Ref<T>());
      }
      return copy.release();
   }
   bool _IsEqual(const Any* obj, bool looseMatch) const override
   {
      auto* other = dynamic_cast<const DataArray*>(obj);
      if (other == nullptr || other->_items.size() != _items.size()) {
         return false;
      }
      for (size_t i = 0; i < _items.size(); ++i) {
         if (!AreEqualAnysInt(_items[i].GetPtr(), other->_items[i].GetPtr(), 0, looseMatch)) {
            return false;
         }
      }
      return true;
   }

private:
   std::vector<Brakvel::Ref<T>> _items;
};

// An array member of a data object: an atomically replaced pointer that
// holds one count of the installed array. A null pointer and an empty array
// both mean that the property is unset.
//
// Loads, installs, exchanges and the lazy creation are atomic, so threads
// that race to create the array all end with the one installed, and every
// replaced array is released once. Reading an array while another thread
// replaces it is the caller's to serialise, as for every other member.
template <class A>
class ArrayField {
public:
   ArrayField() = default;
   ArrayField(const ArrayField&) = delete;
   ArrayField& operator=(const ArrayField&) = delete;
   ~ArrayField()
   {
      if (A* p = _ptr.Exchange(nullptr)) {
         p->DecRef();
      }
   }

   // The installed array, or null.
   A* Load() const { return _ptr.Load(); }
   // The installed array when it holds elements; null when there is none or
   // it is empty.
   A* Peek() const
   {
      A* p = _ptr.Load();
      return p != nullptr && p->GetLength() > 0 ? p : nullptr;
   }
   bool IsSet() const { return Peek() != nullptr; }

   // The installed array; when there is none, a new empty one is installed
   // first. Of threads that race here, one installs its array and the others
   // release theirs and return the winner's.
   A* GetOrCreate()
   {
      if (A* p = _ptr.Load()) {
         return p;
      }
      A* fresh = new A();
      fresh->IncRef();
      A* expected = nullptr;
      if (!_ptr.CompareAndSwap(expected, fresh)) {
         fresh->DecRef();
         return expected;
      }
      return fresh;
   }

   // Installs `array` (null allowed) and hands back the one it replaced.
   Brakvel::Ref<A> Exchange(Brakvel::Ref<A> array) { return Detail::AdoptRef(_ptr.Exchange(array.Release())); }
   // Installs `desired` when `expected` is installed; then the field holds
   // the count that `desired` held and `desired` is empty. False, with both
   // unchanged, when another array is installed.
   bool CompareAndSwap(A* expected, Brakvel::Ref<A>& desired)
   {
      A* newArray = desired.GetPtr();
      if (!_ptr.CompareAndSwap(expected, newArray)) {
         return false;
      }
      desired.Release();
      if (expected != nullptr) {
         expected->DecRef();
      }
      return true;
   }
   // Exchanges the installed array with the caller's reference: both counts
   // move, none changes.
   void Swap(Brakvel::Ref<A>& other)
   {
      A* mine = _ptr.Exchange(other.Release());
      other = Detail::AdoptRef(mine);
   }

private:
   Brakvel::AtomicPtr<A> _ptr;
};

} // namespace Nurvo

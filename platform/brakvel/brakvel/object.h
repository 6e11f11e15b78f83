// Counted objects and counted references: the base of every shared object of
// the model and the engine. Counts change atomically; the last release
// destroys the object.
#pragma once

#include "brakvel/functor.h"
#include "brakvel/optional.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace Brakvel {

template <class T>
using Atomic = std::atomic<T>;

// Interface of counted objects. Every counted class derives from it virtually,
// so that classes combining several counted interfaces share one count.
class Object {
public:
   virtual void IncRef() const = 0;
   virtual void DecRef() const = 0;
   virtual std::string ToString() const = 0;
   virtual int GetRefCount() const = 0;
   virtual ~Object() = default;

protected:
   // Called when the count goes from 0 to 1, and when it drops back to 0.
   virtual void FirstIncRef() const {}
   virtual void FinalDecRef() const = 0;
};

// The one implementation of the count. A new object has count 0; the first
// Ref to it takes ownership.
class ObjectImpl : public virtual Object {
public:
   ObjectImpl() = default;
   // A copy is a new object with its own count.
   ObjectImpl(const ObjectImpl&) : Object() {}
   ObjectImpl& operator=(const ObjectImpl&) { return *this; }

   void IncRef() const override
   {
      if (_refCount.fetch_add(1, std::memory_order_relaxed) == 0) {
         FirstIncRef();
      }
   }
   void DecRef() const override
   {
      if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         FinalDecRef();
      }
   }
   std::string ToString() const override;
   int GetRefCount() const override { return _refCount.load(std::memory_order_relaxed); }

protected:
   void FinalDecRef() const override { delete this; }

private:
   mutable std::atomic<int> _refCount{0};
};

// A counted reference: holds one count of its object, or nothing.
template <class T>
class Ref {
public:
   using element_type = T;

   Ref() noexcept = default;
   Ref(std::nullptr_t) noexcept {}
   // Explicit, so that a raw pointer never silently takes (or frees) an
   // object that something else owns; see RefToThis for `this`.
   explicit Ref(T* p) : _p(p) { Acquire(); }
   Ref(const Ref& other) : _p(other._p) { Acquire(); }
   Ref(Ref&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
   template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
   Ref(const Ref<U>& other) : _p(other.GetPtr()) { Acquire(); }
   template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
   Ref(Ref<U>&& other) noexcept : _p(other.Release()) {}
   ~Ref() { Drop(); }

   Ref& operator=(const Ref& other)
   {
      Ref(other).Swap(*this);
      return *this;
   }
   Ref& operator=(Ref&& other) noexcept
   {
      Ref(std::move(other)).Swap(*this);
      return *this;
   }
   Ref& operator=(std::nullptr_t)
   {
      Reset();
      return *this;
   }

   T* GetPtr() const noexcept { return _p; }
   T* operator->() const noexcept { return _p; }
   T& operator*() const noexcept { return *_p; }
   explicit operator bool() const noexcept { return _p != nullptr; }
   bool IsNull() const noexcept { return _p == nullptr; }

   void Reset()
   {
      Drop();
      _p = nullptr;
   }
   void Swap(Ref& other) noexcept { std::swap(_p, other._p); }

   // Gives up the held count without releasing it.
   T* Release() noexcept { return std::exchange(_p, nullptr); }

private:
   void Acquire() const
   {
      if (_p != nullptr) {
         _p->IncRef();
      }
   }
   void Drop() const
   {
      if (_p != nullptr) {
         _p->DecRef();
      }
   }

   T* _p = nullptr;
};

template <class T, class U>
bool operator==(const Ref<T>& a, const Ref<U>& b) { return a.GetPtr() == b.GetPtr(); }
template <class T, class U>
bool operator!=(const Ref<T>& a, const Ref<U>& b) { return a.GetPtr() != b.GetPtr(); }
template <class T>
bool operator==(const Ref<T>& a, std::nullptr_t) { return a.IsNull(); }
template <class T>
bool operator!=(const Ref<T>& a, std::nullptr_t) { return !a.IsNull(); }

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args)
{
   return Ref<T>(new T(std::forward<Args>(args)...));
}

// A counted reference to an object from inside one of its own members. The
// object must already be owned by a Ref: taking the first count here would
// free it when this reference goes, which for an object on the stack or a
// member of another object frees memory that was never allocated.
[[noreturn]] void PanicUncountedRefToThis(const char* typeName);

template <class T>
Ref<T> RefToThis(T* self)
{
   if (self == nullptr || self->GetRefCount() <= 0) {
      PanicUncountedRefToThis(typeid(T).name());
   }
   return Ref<T>(self);
}

// Narrowing with a type test: null when the object is not a T.
template <class T, class U>
Ref<T> Narrow(const Ref<U>& ref)
{
   return Ref<T>(dynamic_cast<T*>(ref.GetPtr()));
}
template <class T, class U>
T* Narrow(U* p)
{
   return dynamic_cast<T*>(p);
}

} // namespace Brakvel

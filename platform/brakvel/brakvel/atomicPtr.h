// A pointer that threads load, replace and compare-and-swap atomically. It
// owns nothing: whoever installs a pointer decides what a held pointer means
// (the object model's array fields keep one count of the installed object).
#pragma once

#include <atomic>

namespace Brakvel {

// Set on platforms whose atomic operations need an explicit load fence after
// a compare-and-swap or a count increment before the installed object is
// read. Off by default: the operations below are already acquire/release.
extern std::atomic<bool> AtomicUseFence;

inline void AtomicLoadFenceIfNeeded()
{
   // The thread sanitizer does not model fences (g++ refuses them there); it
   // checks the acquire/release operations themselves.
#if !defined(__SANITIZE_THREAD__)
   if (AtomicUseFence.load(std::memory_order_relaxed)) {
      std::atomic_thread_fence(std::memory_order_acquire);
   }
#endif
}

template <class T>
class AtomicPtr {
public:
   AtomicPtr() noexcept = default;
   explicit AtomicPtr(T* p) noexcept : _p(p) {}
   AtomicPtr(const AtomicPtr&) = delete;
   AtomicPtr& operator=(const AtomicPtr&) = delete;

   T* Load() const noexcept { return _p.load(std::memory_order_acquire); }
   void Store(T* p) noexcept { _p.store(p, std::memory_order_release); }
   // Installs `p` and returns the pointer it replaced.
   T* Exchange(T* p) noexcept
   {
      T* old = _p.exchange(p, std::memory_order_acq_rel);
      AtomicLoadFenceIfNeeded();
      return old;
   }
   // Installs `desired` when the pointer is `expected`. On failure `expected`
   // receives the pointer that is installed.
   bool CompareAndSwap(T*& expected, T* desired) noexcept
   {
      bool swapped = _p.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                                std::memory_order_acquire);
      AtomicLoadFenceIfNeeded();
      return swapped;
   }

private:
   std::atomic<T*> _p{nullptr};
};

} // namespace Brakvel

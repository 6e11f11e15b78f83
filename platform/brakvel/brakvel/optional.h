// A value that may be absent. Unlike std::optional the value is always
// stored: clearing the set flag keeps the last value (the object model's
// reflection reads it back), and an optional bool is one byte (0 false,
// 1 true, 255 unset; set while the byte is below 128).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace Brakvel {

template <class T>
class Optional;

namespace Detail {

template <class U>
struct IsBrakvelOptional : std::false_type {};
template <class U>
struct IsBrakvelOptional<Optional<U>> : std::true_type {};

// A plain value that may initialise an Optional<T>.
template <class T, class U>
using EnableValueOf = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !IsBrakvelOptional<std::decay_t<U>>::value &&
                                       !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
                                       !std::is_same_v<std::decay_t<U>, std::in_place_t>>;

// A plain value that an Optional may be compared with.
template <class U>
using EnableComparedValue =
   std::enable_if_t<!IsBrakvelOptional<U>::value && !std::is_same_v<U, std::nullopt_t>>;

} // namespace Detail

template <class T>
class Optional {
public:
   using value_type = T;

   // Unset, holding a value-initialised T (0 for numbers, empty strings).
   Optional() : _value(), _set(false) {}
   Optional(std::nullopt_t) : Optional() {}
   template <class U = T, class = Detail::EnableValueOf<T, U>,
             std::enable_if_t<std::is_convertible_v<U&&, T>, int> = 0>
   Optional(U&& value) : _value(std::forward<U>(value)), _set(true)
   {
   }
   template <class U = T, class = Detail::EnableValueOf<T, U>,
             std::enable_if_t<!std::is_convertible_v<U&&, T>, int> = 0>
   explicit Optional(U&& value) : _value(std::forward<U>(value)), _set(true)
   {
   }
   template <class... Args>
   explicit Optional(std::in_place_t, Args&&... args) : _value(std::forward<Args>(args)...), _set(true)
   {
   }

   Optional& operator=(std::nullopt_t)
   {
      reset();
      return *this;
   }
   template <class U = T, class = Detail::EnableValueOf<T, U>>
   Optional& operator=(U&& value)
   {
      _value = std::forward<U>(value);
      _set = true;
      return *this;
   }

   // The std::optional interface.
   bool has_value() const noexcept { return _set; }
   explicit operator bool() const noexcept { return _set; }
   const T& operator*() const& noexcept { return _value; }
   T& operator*() & noexcept { return _value; }
   T&& operator*() && noexcept { return std::move(_value); }
   const T* operator->() const noexcept { return &_value; }
   T* operator->() noexcept { return &_value; }
   const T& value() const&
   {
      if (!_set) {
         throw std::bad_optional_access();
      }
      return _value;
   }
   T& value() &
   {
      if (!_set) {
         throw std::bad_optional_access();
      }
      return _value;
   }
   template <class U>
   T value_or(U&& fallback) const&
   {
      return _set ? _value : static_cast<T>(std::forward<U>(fallback));
   }
   // Clears the set flag; the value stays as it was.
   void reset() noexcept { _set = false; }
   template <class... Args>
   T& emplace(Args&&... args)
   {
      _value = T(std::forward<Args>(args)...);
      _set = true;
      return _value;
   }
   void swap(Optional& other) noexcept(std::is_nothrow_swappable_v<T>)
   {
      using std::swap;
      swap(_value, other._value);
      swap(_set, other._set);
   }

   // The object model's view: the stored value whether set or not.
   bool IsSet() const noexcept { return _set; }
   const T& GetValue() const noexcept { return _value; }
   T& GetValue() noexcept { return _value; }
   void SetValue(T value)
   {
      _value = std::move(value);
      _set = true;
   }
   void Unset() noexcept { _set = false; }
   // Value and set flag exchanged.
   void Swap(Optional& other) noexcept(std::is_nothrow_swappable_v<T>) { swap(other); }

private:
   T _value;
   bool _set;
};

// One byte: 0 false, 1 true, 255 unset. Every test of the flag reads the
// sign of the byte (set when below 128), so a byte written by a peer or a
// reflection Set is read the same way.
template <>
class Optional<bool> {
public:
   using value_type = bool;
   static constexpr uint8_t kUnset = 255;

   Optional() noexcept = default;
   Optional(std::nullopt_t) noexcept {}
   Optional(bool value) noexcept : _byte(value ? 1 : 0) {}

   Optional& operator=(std::nullopt_t) noexcept
   {
      reset();
      return *this;
   }
   Optional& operator=(bool value) noexcept
   {
      _byte = value ? 1 : 0;
      return *this;
   }

   bool has_value() const noexcept { return _byte < 128; }
   explicit operator bool() const noexcept { return has_value(); }
   bool operator*() const noexcept { return _byte != 0; }
   bool value() const
   {
      if (!has_value()) {
         throw std::bad_optional_access();
      }
      return _byte != 0;
   }
   bool value_or(bool fallback) const noexcept { return has_value() ? _byte != 0 : fallback; }
   void reset() noexcept { _byte = kUnset; }
   bool emplace(bool value = false) noexcept
   {
      _byte = value ? 1 : 0;
      return value;
   }
   void swap(Optional& other) noexcept { std::swap(_byte, other._byte); }

   bool IsSet() const noexcept { return has_value(); }
   bool GetValue() const noexcept { return _byte != 0 && has_value(); }
   void SetValue(bool value) noexcept { _byte = value ? 1 : 0; }
   void Unset() noexcept { reset(); }
   void Swap(Optional& other) noexcept { swap(other); }
   // The raw byte, for the reflection accessors (which copy and exchange it
   // as it is, 255 included).
   uint8_t GetByte() const noexcept { return _byte; }
   void SetByte(uint8_t byte) noexcept { _byte = byte; }
   const uint8_t* GetBytePtr() const noexcept { return &_byte; }
   uint8_t* GetBytePtr() noexcept { return &_byte; }

private:
   uint8_t _byte = kUnset;
};

static_assert(sizeof(Optional<bool>) == 1, "an optional bool is one byte");

template <class T>
void swap(Optional<T>& a, Optional<T>& b) noexcept(noexcept(a.swap(b)))
{
   a.swap(b);
}

// Comparisons as std::optional's: unset equals unset and orders before any
// value; set values compare by value.
template <class T, class U>
bool operator==(const Optional<T>& a, const Optional<U>& b)
{
   return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
}
template <class T, class U>
bool operator!=(const Optional<T>& a, const Optional<U>& b)
{
   return !(a == b);
}
template <class T, class U>
bool operator<(const Optional<T>& a, const Optional<U>& b)
{
   return b.has_value() && (!a.has_value() || *a < *b);
}
template <class T, class U>
bool operator>(const Optional<T>& a, const Optional<U>& b)
{
   return b < a;
}
template <class T, class U>
bool operator<=(const Optional<T>& a, const Optional<U>& b)
{
   return !(b < a);
}
template <class T, class U>
bool operator>=(const Optional<T>& a, const Optional<U>& b)
{
   return !(a < b);
}

template <class T>
bool operator==(const Optional<T>& a, std::nullopt_t) noexcept
{
   return !a.has_value();
}
template <class T>
bool operator==(std::nullopt_t, const Optional<T>& a) noexcept
{
   return !a.has_value();
}
template <class T>
bool operator!=(const Optional<T>& a, std::nullopt_t) noexcept
{
   return a.has_value();
}
template <class T>
bool operator!=(std::nullopt_t, const Optional<T>& a) noexcept
{
   return a.has_value();
}

template <class T, class U, class = Detail::EnableComparedValue<U>>
bool operator==(const Optional<T>& a, const U& value)
{
   return a.has_value() && *a == value;
}
template <class T, class U, class = Detail::EnableComparedValue<U>>
bool operator==(const U& value, const Optional<T>& a)
{
   return a.has_value() && value == *a;
}
template <class T, class U, class = Detail::EnableComparedValue<U>>
bool operator!=(const Optional<T>& a, const U& value)
{
   return !(a == value);
}
template <class T, class U, class = Detail::EnableComparedValue<U>>
bool operator!=(const U& value, const Optional<T>& a)
{
   return !(value == a);
}

} // namespace Brakvel

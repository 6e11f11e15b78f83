// The exception for a value of the wrong class, and narrowing that raises it.
#pragma once

#include "brakvel/exception.h"
#include "brakvel/object.h"

#include <string>
#include <typeinfo>

namespace Brakvel {

// Names the class that was expected and the one that was found.
class TypeMismatchException : public Exception {
public:
   TypeMismatchException(std::string expected, std::string actual);
   const std::string& GetExpected() const { return _expected; }
   const std::string& GetActual() const { return _actual; }

private:
   std::string _expected;
   std::string _actual;
};

// The readable (demangled) name of a class.
std::string GetClassName(const std::type_info& type);

[[noreturn]] void ThrowTypeMismatchException(const std::type_info& expected, const std::type_info& actual);
// For a value that is missing altogether where one of `expected` was due.
[[noreturn]] void ThrowTypeMismatchException(const std::type_info& expected);
// For types known by name only (the object model's registered types).
[[noreturn]] void ThrowTypeMismatchException(const std::string& expected, const std::string& actual);

// Narrowing with three outcomes: null gives null, an object of class T or
// derived from it gives itself, any other object raises the type mismatch.
template <class T, class U>
T* NarrowToType(U* p)
{
   if (p == nullptr) {
      return nullptr;
   }
   T* narrowed = dynamic_cast<T*>(p);
   if (narrowed == nullptr) {
      ThrowTypeMismatchException(typeid(T), typeid(*p));
   }
   return narrowed;
}

template <class T, class U>
Ref<T> NarrowToType(const Ref<U>& ref)
{
   return Ref<T>(NarrowToType<T>(ref.GetPtr()));
}

} // namespace Brakvel

// The type-mismatch exception and its messages.

#include "brakvel/typeMismatch.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Brakvel {

// Turns a pair of types, or a type and a missing value, into an exception that carries both names,
// made readable where possible. The base class is initialised first, so the message is built
// before the two strings are moved into the members.
TypeMismatchException::TypeMismatchException(std::string expected, std::string actual)
   : Exception("Type mismatch: expected " + expected + ", got " + actual),
     _expected(std::move(expected)),
     _actual(std::move(actual))
{
}

std::string GetClassName(const std::type_info& type)
{
   int status = 0;
   // The demangler allocates its result with malloc, so the pointer must release it with free, not
   // delete.
   std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
   return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void ThrowTypeMismatchException(const std::type_info& expected, const std::type_info& actual)
{
   throw TypeMismatchException(GetClassName(expected), GetClassName(actual));
}

void ThrowTypeMismatchException(const std::type_info& expected)
{
   throw TypeMismatchException(GetClassName(expected), "no value");
}

void ThrowTypeMismatchException(const std::string& expected, const std::string& actual)
{
   throw TypeMismatchException(expected, actual);
}

} // namespace Brakvel

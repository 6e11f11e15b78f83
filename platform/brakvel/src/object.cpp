// Default text of a counted object, and the panic of a counted reference
// taken to an object that nothing counts.

#include "brakvel/object.h"

#include "brakvel/exception.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace Brakvel {

std::string ObjectImpl::ToString() const
{
   return typeid(*this).name();
}

void PanicUncountedRefToThis(const char* typeName)
{
   // The readable class name when the run-time library can give it.
   int status = 0;
   char* readable = abi::__cxa_demangle(typeName, nullptr, nullptr, &status);
   Panic("RefToThis on a %s that no reference owns: the object is not counted (on the stack, a member, or "
         "already being destroyed)\n",
         status == 0 && readable != nullptr ? readable : typeName);
}

} // namespace Brakvel

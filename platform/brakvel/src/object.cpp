// Default text of a counted object.

#include "brakvel/object.h"

#include "brakvel/exception.h"

#include <cstdio>
#include <typeinfo>

namespace Brakvel {

std::string ObjectImpl::ToString() const
{
   return typeid(*this).name();
}

void PanicUncountedRefToThis(const char* typeName)
{
   Panic("RefToThis on an object that no reference owns (%s)\n", typeName);
}

} // namespace Brakvel

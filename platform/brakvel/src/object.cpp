// Default text of a counted object.

#include "brakvel/object.h"

#include <cstdio>
#include <typeinfo>

namespace Brakvel {

std::string ObjectImpl::ToString() const
{
   return typeid(*this).name();
}

} // namespace Brakvel

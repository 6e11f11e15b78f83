// Path helpers of the base library.

#include "misc/util.h"

bool Util_IsAbsolutePath(const char* path)
{
   return path != nullptr && path[0] == '/';
}

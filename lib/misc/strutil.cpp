// Text-to-number conversion of the base library.

#include "misc/strutil.h"

#include <cerrno>
#include <cstdlib>

bool StrUtil_StrToInt(int32_t* out, const char* text)
{
   // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject good text.
   errno = 0;
   char* end = nullptr;
   const long value = std::strtol(text, &end, 0);
   *out = static_cast<int32_t>(static_cast<uint32_t>(value));
   // "12x" fails here, yet 12 is already stored.
   return end != text && *end == '\0' && errno != ERANGE &&
          value >= static_cast<long>(INT32_MIN) && value <= static_cast<long>(UINT32_MAX);
}

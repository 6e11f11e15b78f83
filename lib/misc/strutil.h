// Text-to-number conversion of the base library.
#pragma once

#include <cstdint>

// Converts the text with strtol in base 0 (decimal, 0 octal, 0x hexadecimal).
// Stores the value truncated to 32 bits in every case; true only when some
// characters were converted, the whole text was consumed, nothing overflowed
// and the value fits the signed or the unsigned 32-bit range (values from
// 2^31 to 2^32 - 1 are stored wrapped as negative numbers).
bool StrUtil_StrToInt(int32_t* out, const char* text);

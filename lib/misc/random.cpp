// Pseudo-random generators of the base library.

#include "misc/random.h"

uint32_t Random_Fast(uint64_t* state)
{
   const uint64_t old = *state;
   const uint64_t inc = reinterpret_cast<uintptr_t>(state) | 1u;
   *state = old * 6364136223846793005ULL + inc;
   const uint32_t xorShifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
   const uint32_t rot = static_cast<uint32_t>(old >> 59);
   return (xorShifted >> rot) | (xorShifted << ((32 - rot) & 31));
}

int32_t Random_Simple(int32_t seed)
{
   // 33614 = 2 * 16807: with the doubled product split at bit 32, the low
   // word shifted right once plus the high word is the product modulo
   // 2^31 - 1, up to one final fold.
   const int64_t x = static_cast<int64_t>(seed) * 33614;
   const uint32_t s = (static_cast<uint32_t>(x) >> 1) + static_cast<uint32_t>(x >> 32);
   if (static_cast<int32_t>(s) > 0) {
      return static_cast<int32_t>(s);
   }
   return static_cast<int32_t>((s & 0x7fffffffU) + 1);
}

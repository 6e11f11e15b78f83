// Two small pseudo-random generators driven by a state word the caller owns.
#pragma once

#include <cstdint>

// One step of the 32-bit PCG generator (XSH RR output). The increment is the
// address of the state word with its lowest bit set, so two state words with
// the same value give different streams.
uint32_t Random_Fast(uint64_t* state);

// The next value of the Park-Miller minimal-standard generator,
// seed * 16807 mod (2^31 - 1), computed without division. Never 0.
int32_t Random_Simple(int32_t seed);

// Bit counts for the descriptor distances, the hottest loop of matching.
//
// Where the target has a population count instruction (aarch64's cnt, or an
// x86 build that enables popcnt) the builtin is used. Elsewhere the builtin
// becomes a call into the compiler's runtime library for every count, which
// cost more than the rest of the distance loop together, so a branch-free
// SWAR count is inlined instead. Both give the exact count for every input.
#pragma once

#include <bit>
#include <cstring>

#include "common/wq_types.h"

#if defined(__aarch64__) || defined(__POPCNT__) || !defined(__GNUC__)
#define MATCH_BIT_COUNT_BUILTIN 1
#else
#define MATCH_BIT_COUNT_BUILTIN 0
#endif

// The number of set bits of v (0..64).
inline u32 BitCount64(u64 v) {
#if MATCH_BIT_COUNT_BUILTIN
    return static_cast<u32>(std::popcount(v));
#else
    v -= (v >> 1) & 0x5555555555555555ull;
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<u32>((v * 0x0101010101010101ull) >> 56);
#endif
}

// Two adjacent 32-bit descriptor words as one 64-bit word, so that their
// distance is one count: BitCount64(Words64(a0, a1) ^ Words64(b0, b1)) is
// the distance of a0 to b0 plus that of a1 to b1.
inline u64 Words64(u32 first, u32 second) { return static_cast<u64>(first) | static_cast<u64>(second) << 32; }

// out[k] = distance of {first[k], second[k]} to {x, y} (0..64) for k < n,
// where n is a multiple of 4: the caller pads its word arrays. Without a
// popcount instruction four lanes are counted at once with the SWAR steps
// (vector extensions: SSE2 on x86_64, which every x86_64 has).
inline void PairDistances4(const u32* first, const u32* second, u32 x, u32 y, u32* out, i32 n) {
#if MATCH_BIT_COUNT_BUILTIN
    const u64 xy = Words64(x, y);
    for (i32 k = 0; k < n; ++k) out[k] = BitCount64(Words64(first[k], second[k]) ^ xy);
#else
    typedef u32 Lanes __attribute__((vector_size(16)));
    for (i32 k = 0; k < n; k += 4) {
        Lanes a, b;
        std::memcpy(&a, first + k, sizeof a);
        std::memcpy(&b, second + k, sizeof b);
        a ^= x;
        b ^= y;
        a -= (a >> 1) & 0x55555555u;
        b -= (b >> 1) & 0x55555555u;
        a = (a & 0x33333333u) + ((a >> 2) & 0x33333333u);
        b = (b & 0x33333333u) + ((b >> 2) & 0x33333333u);
        Lanes v = a + b;  // nibbles up to 8
        v = (v & 0x0F0F0F0Fu) + ((v >> 4) & 0x0F0F0F0Fu);  // bytes up to 16
        v += v >> 8;
        v += v >> 16;
        v &= 0xFFu;
        std::memcpy(out + k, &v, sizeof v);
    }
#endif
}

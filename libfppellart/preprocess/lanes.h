// Eight 16-bit lanes at a time for the elementwise passes of the image
// stages (minima and maxima of whole lines), written with the compiler's vector extensions so that the same
// source becomes SSE2 on x86-64 and NEON on aarch64 at the build's
// optimisation level. Every operation is exact integer arithmetic: a lane
// gives what the scalar form gives. Callers finish the last n % 8 elements
// with the scalar form.
#pragma once

#include <cstring>

#include "common/wq_types.h"

namespace preproc::lanes {

constexpr u32 kLanes = 8;

typedef u8 U8x16 __attribute__((vector_size(16)));
typedef u16 U16x8 __attribute__((vector_size(16)));
typedef i32 I32x4 __attribute__((vector_size(16)));
typedef u32 U32x4 __attribute__((vector_size(16)));

inline U16x8 Load(const u16* p) {
    U16x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(u16* p, U16x8 v) { std::memcpy(p, &v, sizeof v); }

inline U8x16 Load16(const u8* p) {
    U8x16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store16(u8* p, U8x16 v) { std::memcpy(p, &v, sizeof v); }

inline U8x16 MinBytes(U8x16 a, U8x16 b) {
    const U8x16 less = reinterpret_cast<U8x16>(a < b);
    return (a & less) | (b & ~less);
}

inline U8x16 MaxBytes(U8x16 a, U8x16 b) {
    const U8x16 more = reinterpret_cast<U8x16>(a > b);
    return (a & more) | (b & ~more);
}

inline U8x16 Splat16(u8 b) { return U8x16{b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}; }

inline I32x4 Load4(const i32* p) {
    I32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline i32 Sum(I32x4 v) { return v[0] + v[1] + v[2] + v[3]; }

inline U16x8 Min(U16x8 a, U16x8 b) {
    const U16x8 less = reinterpret_cast<U16x8>(a < b);
    return (a & less) | (b & ~less);
}

inline U16x8 Max(U16x8 a, U16x8 b) {
    const U16x8 more = reinterpret_cast<U16x8>(a > b);
    return (a & more) | (b & ~more);
}

// out[i] = min(a[i], b[i]) and max, for i < n (out may be a or b).
inline void MinMaxLines(const u16* aMin, const u16* bMin, u16* outMin, const u16* aMax, const u16* bMax,
                        u16* outMax, u32 n) {
    u32 i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Store(outMin + i, Min(Load(aMin + i), Load(bMin + i)));
        Store(outMax + i, Max(Load(aMax + i), Load(bMax + i)));
    }
    for (; i < n; ++i) {
        outMin[i] = aMin[i] < bMin[i] ? aMin[i] : bMin[i];
        outMax[i] = aMax[i] > bMax[i] ? aMax[i] : bMax[i];
    }
}

}  // namespace preproc::lanes

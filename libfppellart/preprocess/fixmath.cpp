// Fixed-point mathematics: shift-and-add exponentials and powers of two,
// bit-by-bit square roots and CORDIC angles, sines and square roots.
// The tables are constants (rounded to nearest from the rule beside each);
// the toolkit tests recompute them.
#include "preprocess/fixmath.h"

#include <array>
#include <bit>

extern "C" {

const u32 FixExpSteps[4] = {363408, 181704, 90852, 45426};
const u32 FixExpFractions[16] = {26573, 14624, 7719, 3973, 2017, 1016, 510, 256, 128, 64, 32, 16, 8, 4, 2, 1};
const u32 FixPow2Fractions[16] = {38336, 21098, 11136, 5732, 2909, 1466, 736, 369, 184, 92, 46, 23, 12, 6, 3, 1};
const s32 FixAtanTable[13] = {3217, 1899, 1003, 509, 256, 128, 64, 32, 16, 8, 4, 2, 1};
const s32 FixCordicGains[13] = {46341, 41449, 40211, 39901, 39823, 39803, 39799,
                                39797, 39797, 39797, 39797, 39797, 39797};

}  // extern "C"

namespace {

constexpr int kExpShifts[4] = {8, 4, 2, 1};
// Steps of the hyperbolic CORDIC: 1..13 with 4 and 13 run twice, as it
// needs to converge.
constexpr int kHyperbolicSteps[15] = {1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13};

constexpr int kCordicSteps = 13;
constexpr int kCordicFastSteps = 4;
constexpr s64 kCordicFastGain = 39898;

// Shared by the exact and the fast arctangent. The steps are unrolled (their
// shifts and table entries become constants) and turn by the sign of y
// through a mask instead of a branch (an even bet that mispredicts):
// m = 0 adds, m = -1 subtracts, as (v ^ m) - m = -v.
template <int kSteps>
s16 Atan2Steps(s32* y, s32* x, s64 fullGain) {
    s64 yv = *y;
    s64 xv = *x;
    if (yv == 0) {
        *x = static_cast<s32>(xv < 0 ? (-xv > 0x7FFFFFFF ? 0x7FFFFFFF : -xv) : xv);
        return static_cast<s16>(xv <= 0 ? FIX_PI : 0);
    }
    if (xv == 0) {
        *x = static_cast<s32>(yv < 0 ? (-yv > 0x7FFFFFFF ? 0x7FFFFFFF : -yv) : yv);
        return static_cast<s16>(yv < 0 ? -FIX_HALF_PI : FIX_HALF_PI);
    }
    // Vectoring in 64 bits: no input can overflow it.
    s64 cx = xv < 0 ? -xv : xv;
    s64 cy = yv < 0 ? -yv : yv;
    s32 a = 0;
    s64 gain = fullGain;
#pragma GCC unroll 13
    for (int i = 0; i < kSteps; ++i) {
        const s64 dx = cy >> i;
        const s64 dy = cx >> i;
        const s64 m = (cy - 1) >> 63;  // 0 while y >= 1, else -1
        a += static_cast<s32>((FixAtanTable[i] ^ m) - m);
        cx += (dx ^ m) - m;
        cy -= (dy ^ m) - m;
        if (cy == 0) {
            gain = FixCordicGains[i];
            break;
        }
    }
    if (xv <= 0) {
        a = yv <= 0 ? a - FIX_PI : FIX_PI - a;
    } else if (yv < 0) {
        a = -a;
    }
    s64 magnitude = (cx * gain + 32768) >> 16;
    *x = static_cast<s32>(magnitude > 0x7FFFFFFF ? 0x7FFFFFFF : magnitude);
    return static_cast<s16>(a);
}

}  // namespace

extern "C" {

u32 FixedExp(u32 x) {
    u32 y = 65536;
    for (int s = 0; s < 4; ++s) {
        // The first step (ln 256) starts from 1.0; its table value is
        // compared like the others.
        if (FixExpSteps[s] < x) {
            x -= FixExpSteps[s];
            y <<= kExpShifts[s];
        }
    }
    for (int k = 1; k <= 16; ++k) {
        if (FixExpFractions[k - 1] < x) {
            x -= FixExpFractions[k - 1];
            y += y >> k;
        }
    }
    return y;
}

u32 FixedExpNegInv(s32 x) {
    u32 magnitude = x < 0 ? 0u - static_cast<u32>(x) : static_cast<u32>(x);
    if (magnitude > 726816u) return 0;
    u32 e = FixedExp(magnitude);
    return e == 0 ? 0 : static_cast<u32>((static_cast<u64>(1) << 32) / e);
}

// floor(sqrt(v)) bit by bit, for building the table below.
constexpr u32 RootFloor(u32 v) {
    u32 r = 0;
    for (int b = 15; b >= 0; --b) {
        const u32 candidate = r | (1u << b);
        if (static_cast<u64>(candidate) * candidate <= v) r = candidate;
    }
    return r;
}

// Roots of the leading bits: entry t (256..1023) is 1 + floor(256 sqrt(t + 1)),
// so that (entry << (e / 2)) >> 12 is at least sqrt(x) for an x whose leading
// ten bits, taken from bit e + 1 down (e even), are t.
constexpr auto kRootSeeds = [] {
    std::array<u16, 1024> t{};
    for (u32 i = 256; i < 1024; ++i) t[i] = static_cast<u16>(1 + RootFloor(65536 * (i + 1)));
    return t;
}();

// floor(sqrt(x)) of the classic bit-by-bit method, reached in fewer steps:
// an estimate r0 >= 1 from the table, one integer Newton step
// r1 = floor((r0 + floor(x / r0)) / 2), which is never below floor(sqrt(x))
// whatever r0 is (r0 + x / r0 >= 2 sqrt(x), and the floors lose less than 1
// from the integer sum), then down to the first r with r^2 <= x, which is
// floor(sqrt(x)) itself. From the table's estimate the Newton step lands at
// most 1 above it (checked over every u32), so one conditional step down
// always reaches it.
u32 ISqrt32(u32 x) {
    // 0 is worked as 1 and its root cleared at the end: no branch on values
    // that are often small.
    const u32 zero = x == 0;
    const u32 v = x + zero;
    const int e = (31 - std::countl_zero(v)) & ~1;  // v in [2^e, 2^(e + 2))
    const u64 leading = (static_cast<u64>(v) << 8) >> e;  // its top ten bits, 256..1023
    const u32 estimate = (static_cast<u32>(kRootSeeds[leading]) << (e / 2)) >> 12;  // >= 1
    u64 root = (estimate + v / estimate) / 2;
    root -= root * root > v;
    return static_cast<u32>(root) & (zero - 1);
}

u32 ISqrt64(u64 x) {
    if (x < 2) return static_cast<u32>(x);
    u64 remainder = x;
    u64 root = 0;
    for (int b = (63 - std::countl_zero(x)) / 2; b >= 0; --b) {
        // (2r + 2^b) 2^b = (r + 2^b)^2 - r^2 < 2^64 since r + 2^b <= 2^32.
        const u64 trial = (2 * root + (static_cast<u64>(1) << b)) << b;
        const u64 take = 0 - static_cast<u64>(trial <= remainder);
        remainder -= trial & take;
        root += (static_cast<u64>(1) << b) & take;
    }
    return static_cast<u32>(root);
}

s16 Atan2Cordic(s32* y, s32* x) {
    if (y == nullptr || x == nullptr) return 0;
    return Atan2Steps<kCordicSteps>(y, x, FixCordicGains[kCordicSteps - 1]);
}

s16 Atan2CordicFast(s32* y, s32* x) {
    if (y == nullptr || x == nullptr) return 0;
    return Atan2Steps<kCordicFastSteps>(y, x, kCordicFastGain);
}

void SinCosCordic(s32 angle, s32* sine, s32* cosine) {
    // Fold into 0..pi/2, remembering the signs: sin is odd, cos even;
    // sin(2pi - t) = -sin t; cos(pi - t) = -cos t.
    u32 magnitude = angle < 0 ? 0u - static_cast<u32>(angle) : static_cast<u32>(angle);
    s32 t = static_cast<s32>(magnitude % FIX_TWO_PI);
    s32 sinSign = angle < 0 ? -1 : 1;
    s32 cosSign = 1;
    if (t > FIX_PI) {
        t = FIX_TWO_PI - t;
        sinSign = -sinSign;
    }
    if (t > FIX_HALF_PI) {
        t = FIX_PI - t;
        cosSign = -1;
    }
    s64 s;
    s64 c;
    if (t == 0) {
        s = 0;
        c = FIX_ONE_Q14;
    } else if (t == FIX_HALF_PI) {
        s = FIX_ONE_Q14;
        c = 0;
    } else {
        s64 xv = FIX_ONE_Q14;
        s64 yv = 0;
        s32 z = 0;
        for (int i = 0; i < kCordicSteps; ++i) {
            s64 dx = yv >> i;
            s64 dy = xv >> i;
            if (z <= t) {
                xv -= dx;
                yv += dy;
                z += FixAtanTable[i];
            } else {
                xv += dx;
                yv -= dy;
                z -= FixAtanTable[i];
            }
        }
        const s64 gain = FixCordicGains[kCordicSteps - 1];
        s = (yv * gain + 32768) >> 16;
        c = (xv * gain + 32768) >> 16;
    }
    if (sine != nullptr) *sine = static_cast<s32>(s * sinSign);
    if (cosine != nullptr) *cosine = static_cast<s32>(c * cosSign);
}

u32 FixedPow2(s32 x) {
    u32 magnitude = x < 0 ? 0u - static_cast<u32>(x) : static_cast<u32>(x);
    u32 whole = magnitude >> 16;
    u32 fraction = magnitude & 0xFFFFu;
    // 64 bits: large exponents run out of range instead of wrapping.
    if (whole > 47) return x > 0 ? 0xFFFFFFFFu : 0;
    u64 y = static_cast<u64>(65536) << whole;
    for (int k = 1; k <= 16; ++k) {
        if (FixPow2Fractions[k - 1] <= fraction) {
            fraction -= FixPow2Fractions[k - 1];
            y += y >> k;
        }
    }
    if (x > 0) return y > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(y);
    return static_cast<u32>((static_cast<u64>(1) << 32) / y);
}

s64 DivSafe64(s64 a, s64 b) {
    if (b == 0) return 0x7FFFFFFF;
    if (b == -1) return static_cast<s64>(0 - static_cast<u64>(a));
    return a / b;
}

s64 AlgSqrtCordic(s64 x) {
    if (x <= 0) return 0;
    // Bring x into 0.5..2.0 by powers of 4, where hyperbolic vectoring of
    // (x + 1, x - 1) converges; undo it on the root with shifts of one bit.
    int shift = 0;
    u64 v = static_cast<u64>(x);
    while (v >= 131072) {
        v >>= 2;
        ++shift;
    }
    while (v < 32768) {
        v <<= 2;
        --shift;
    }
    s64 cx = static_cast<s64>(v) + 65536;
    s64 cy = static_cast<s64>(v) - 65536;
    for (int i : kHyperbolicSteps) {
        s64 dx = cy >> i;
        s64 dy = cx >> i;
        if (cy >= 0) {
            cx -= dx;
            cy -= dy;
        } else {
            cx += dx;
            cy += dy;
        }
    }
    s64 root = (cx * 39567) >> 16;
    return shift >= 0 ? root << shift : root >> -shift;
}

}  // extern "C"

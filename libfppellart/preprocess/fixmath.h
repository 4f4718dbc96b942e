// Fixed-point mathematics of preprocessing and matching (no floating point).
//
// Formats: Q16 = value x 65536; Q14 = value x 16384 (sine, cosine);
// angle unit = 1/4096 radian (pi = 12868, pi/2 = 6434, 2pi = 25736).
// Every routine is exact integer arithmetic: the same inputs give the same
// bits on every machine. Each declaration states its input range and how it
// rounds; the largest errors against the exact functions are pinned by the
// toolkit tests.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FIX_ONE_Q16 65536
#define FIX_ONE_Q14 16384
#define FIX_PI 12868
#define FIX_HALF_PI 6434
#define FIX_TWO_PI 25736
#define FIX_QUARTER_PI 3217

// Tables of the routines (rounded to nearest from the rule given).
extern const u32 FixExpSteps[4];        // ln 256 (as 2 ln 16), ln 16, ln 4, ln 2 in Q16
extern const u32 FixExpFractions[16];   // ln(1 + 2^-k) in Q16, k = 1..16
extern const u32 FixPow2Fractions[16];  // log2(1 + 2^-k) in Q16, k = 1..16
extern const s32 FixAtanTable[13];      // atan(2^-i) in angle units, i = 0..12
extern const s32 FixCordicGains[13];    // prod 1/sqrt(1 + 2^-2i) over n steps, Q16, n = 1..13

// e^x, x Q16 in 0..726816 (up to ln 65536; beyond, the result is wrong),
// Q16 result; shift-and-add with truncated terms: relative error below
// 1.1e-4 (largest for small x, below 2e-5 for x above 3.0).
u32 FixedExp(u32 x);

// e^-|x| in Q16 for any x: 2^32 / FixedExp(|x|) truncated, 0 for
// |x| > 726816; within 7 units of e^-|x| x 65536.
u32 FixedExpNegInv(s32 x);

// floor(sqrt(x)) for every u32 (exact).
u32 ISqrt32(u32 x);
// floor(sqrt(x)) for every u64 (exact; the root fits a u32).
u32 ISqrt64(u64 x);

// Angle of (x, y) in angle units for any i32 inputs (13 CORDIC vectoring
// steps on |x|, |y|, in 64 bits so nothing overflows): -pi..pi, a vector on
// the negative x axis and (0, 0) give pi. The integer shifts lose precision
// on short vectors: angle error within 3 units for |(x, y)| >= 2^14, 30 below,
// 450 below 2^9, 700 below 16 (where it can pass +-pi by up to 66 units).
// Writes the magnitude, (x_n x gain + 32768) >> 16 capped at 0x7FFFFFFF, to
// *x: within 7 units below 2^18, relative 1.5e-5 above. *y is unchanged.
s16 Atan2Cordic(s32* y, s32* x);

// The same with 4 steps and the gain 39898: angle within 620 units (700
// below 16; it can pass +-pi by up to 194 units), magnitude within 10 units
// or 0.9 %.
s16 Atan2CordicFast(s32* y, s32* x);

// sin and cos of any angle (angle units) in Q14: folded into 0..pi/2 by
// 2pi = 25736 and pi = 12868, 13 CORDIC rotation steps, (v x 39797 + 32768)
// >> 16; within 12 units (the integer arctangent table alone accounts for 7);
// 0, +-pi/2 and pi are exact.
void SinCosCordic(s32 angle, s32* sine, s32* cosine);

// 2^x, x Q16 below 16.0 (1048576), Q16 result: shift-and-add with truncated
// terms, relative error below 9e-5. Negative x gives 2^32 / 2^|x| truncated,
// within 5 units. Results above the u32 range saturate at 0xFFFFFFFF.
u32 FixedPow2(s32 x);

// a / b rounded toward zero; 0x7FFFFFFF when b is 0; -a (wrapping) when b is
// -1.
s64 DivSafe64(s64 a, s64 b);

// sqrt(x) in Q16 of x Q16 (0 for x <= 0): x scaled by powers of 4 into
// 0.5..2.0, hyperbolic CORDIC on (x + 1, x - 1) (steps 1..13, 4 and 13
// twice), times 39567 >> 16 (truncating), scaled back by shifts; within 2
// units plus 1.5e-4 relative.
s64 AlgSqrtCordic(s64 x);

#ifdef __cplusplus
}
#endif

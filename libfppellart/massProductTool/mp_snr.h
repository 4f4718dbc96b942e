// The frame arithmetic of the signal-to-noise test (frames of u16 pixels
// against the first blank frame, the reference).
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 while at most three pixels of a blank frame lie outside -128 .. 127 of
// the reference; 0 (" -->failed") once a fourth does.
u32 _checkNoiseAbnormal(const u16* reference, const u16* frame, u32 pixels);
// Noise plane byte: (reference - frame + 127) mod 256.
void MpNoisePlane(const u16* reference, const u16* frame, u32 pixels, u8* plane);
// Finger plane byte: NOT(|frame - reference| >> 4) mod 256.
void MpFingerPlane(const u16* reference, const u16* frame, u32 pixels, u8* plane);

#ifdef __cplusplus
}
#endif

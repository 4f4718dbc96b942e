// Helpers of the algorithm adapter that preprocessing and matching call back
// into (C linkage: both sides are bound by these names).
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies count bytes one at a time, first byte first. Does nothing when either
// pointer is NULL, count is 0, or the two ranges overlap (equal addresses
// included): callers copy only between separate buffers.
void AlgMemCopy(void* destination, const void* source, u32 count);

// Sets count bytes to value; does nothing for a NULL destination or count 0.
void AlgMemFill(void* destination, u8 value, u32 count);

#ifdef __cplusplus
}
#endif

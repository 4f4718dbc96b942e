// Small helpers: pointer checks, byte swaps, string tail comparison.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when all count (at most 16) pointers that follow are non-NULL; logs the
// position of the first NULL one.
u32 CheckPointers(u32 count, ...);
void SwapBytes16(u16* words, u32 count);
s32 StrCmpTail(const char* a, const char* b);
s32 StrCaseCmpTail(const char* a, const char* b);

#ifdef __cplusplus
}
#endif

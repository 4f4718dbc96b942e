// The byte and string routines that the algorithm core uses in place of the
// C library's (C linkage: preprocessing and matching call them by these
// names). Each accepts NULL as stated and never reads past a terminator it
// has reached. As with the C library's, the strings of one call must not
// overlap unless they are the same string.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies src with its terminator into dst; returns dst. NULL when either is
// NULL; dst unchanged when both are the same.
char* AlgStrCopy(char* dst, const char* src);

// Copies src up to and including its terminator, at most n + 1 bytes
// (indices 0..n): dst must hold n + 1 bytes, and the copy is not terminated
// when src is longer. Returns dst; NULL when either is NULL or n is 0; dst
// unchanged when both are the same.
char* AlgStrCopyN(char* dst, const char* src, u32 n);

// Characters before the terminator; 0 for NULL.
u32 AlgStrLen(const char* s);

// Compares at most n characters: at the first difference a's character minus
// b's, both read unsigned; 0 when equal up to a terminator or n characters
// (also for n 0). NULL reads as the empty string.
i32 AlgStrCompareN(const char* a, const char* b, u32 n);

// Appends src with its terminator at dst's terminator; returns dst. NULL
// when either is NULL; dst unchanged when both are the same.
char* AlgStrConcat(char* dst, const char* src);

#ifdef __cplusplus
}
#endif

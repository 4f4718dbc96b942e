// Fixed-width integer names and small macros shared by every file of the
// sensor library.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// Marks the entry points that the library exports (everything else is built
// with hidden visibility).
#define FP_EXPORT __attribute__((visibility("default")))

// Wait time-out meaning "no limit".
#define WQ_INFINITE 0xFFFFFFFFu

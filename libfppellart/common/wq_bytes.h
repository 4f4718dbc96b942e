// Byte order of the link and of the chips' registers, written once.
//
// Multi-byte fields of MCU frames, chip command payloads and register lists
// are little-endian. Chip registers are 16-bit words that a register read
// delivers high byte first; register writes carry their data little-endian.
// The chip ID is register 0 read as two such words (4 wire bytes), the
// low word first.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline u16 WqLe16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }

static inline u32 WqLe32(const u8* p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static inline void WqPutLe16(u8* p, u16 v) {
    p[0] = (u8)(v & 0xFFu);
    p[1] = (u8)(v >> 8);
}

static inline void WqPutLe32(u8* p, u32 v) {
    WqPutLe16(p, (u16)(v & 0xFFFFu));
    WqPutLe16(p + 2, (u16)(v >> 16));
}

// One register word as a register read delivers it (high byte first).
static inline u16 WqRegWordFromWire(const u8* p) { return (u16)((p[0] << 8) | p[1]); }

// The chip ID from the 4 bytes of a read of register 0, as they came over
// the wire. The loader's read and the chip's own read both use it, so the
// ID the loader selected the chip by is the one a later recheck reads.
static inline u32 ChipIdFromWire(const u8 wire[4]) {
    return (u32)WqRegWordFromWire(wire) | ((u32)WqRegWordFromWire(wire + 2) << 16);
}

#ifdef __cplusplus
}
#endif

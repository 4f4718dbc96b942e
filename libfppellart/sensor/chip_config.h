// Chip register lists (ChipConfig) and their patching.
//
// A list is 256 bytes (SorvelG: 224), all values little-endian:
//   byte 0        a chip-specific value, sent unchanged
//   bytes 1..16   eight section descriptors: section k at bytes 2k+1
//                 (offset of its first entry) and 2k+2 (its length)
//   from byte 17  the sections' entries {u16 register, u16 value}, packed
//                 (so they sit at odd offsets and are read byte-wise)
//   last u16      the checksum: 0xA5A5 + the sum of all words of the list
//                 (the checksum included) is 0 modulo 65536.
// Sections: 0 common registers, 2 finger detect, 3 NAV, 4 image; the others
// are sent unchanged. A section that runs to the end of the list never
// covers the checksum word: entries are only read up to it. Every patch
// takes the list's size and keeps the checksum valid inside the list.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_CONFIG_SIZE 256u
#define CHIP_CONFIG_SIZE_SORVEL_G 224u
#define CHIP_CONFIG_SECTIONS 8u
#define CHIP_CONFIG_ENTRIES_START 17u
#define CHIP_CONFIG_ENTRY_SIZE 4u
#define CHIP_CONFIG_CHECKSUM_SEED 0xA5A5u

#define CHIP_CONFIG_SECTION_COMMON 0u
#define CHIP_CONFIG_SECTION_FDT 2u
#define CHIP_CONFIG_SECTION_NAV 3u
#define CHIP_CONFIG_SECTION_IMAGE 4u

// (0 - (0xA5A5 + the sum of the first count little-endian words)) mod
// 65536; 0x5A5B for count 0.
u16 ChipConfigChecksum(const u8* words, u16 count);
// Writes the checksum of the first size/2 - 1 words into the last word.
// size is 224 or 256; 1, or 0 for a bad argument.
u32 ChipConfigWriteChecksum(u8* list, u32 size);
// 1 when the list's checksum word makes the sum rule hold.
u32 ChipConfigChecksumValid(const u8* list, u32 size);

// Section k's bytes [start, end) as its descriptor gives them; 1, or 0 for a
// bad argument.
u32 ChipConfigSection(const u8* list, u32 size, u32 section, u8* start, u16* end);

// Walks the entries from byte start while an entry ends at or before byte
// end (and before the checksum word). At the first entry of the register
// it keeps the old value (when oldValue is given), writes the new one and
// refreshes the checksum: 1. A NULL list, register 0, a bad size or no such
// entry: 0 and no change.
u32 ChipConfigSetReg(u8* list, u32 size, u8 start, u16 end, u16 reg, u16 value, u16* oldValue);
// The same walk; the value of the first entry of the register: 1, else 0.
u32 ChipConfigGetReg(const u8* list, u32 size, u8 start, u16 end, u16 reg, u16* value);
// SorvelG's setter for its 224-byte list (other sizes are refused).
u32 _SorvelGModifyConfigReg(u8* list, u32 size, u8 start, u16 end, u16 reg, u16 value);

// Section patches: one register of one section. Each logs its message on
// failure and returns 0; 1 when patched.
u32 _SorvelFSerModifyImageTcode(u8* list, u32 size, u16 value, u16* oldValue);  // section 4, 0x005C
u32 _SorvelFSerModifyFdtTcode(u8* list, u32 size, u16 value, u16* oldValue);    // section 2, 0x005C
u32 _SorvelFSerModifyFdtDelta(u8* list, u32 size, u16 value, u16* oldValue);    // section 2, 0x0082
u32 _SorvelFSerModifyFdtDac(u8* list, u32 size, u16 value, u16* oldValue);      // section 2, 0x0220
u32 _SorvelFSerModifyNavTcode(u8* list, u32 size, u16 value, u16* oldValue);    // section 3, 0x005C
u32 _SorvelFSerModifyNavDac(u8* list, u32 size, u16 value, u16* oldValue);      // section 3, 0x0220
u32 _SorvelHuHvModifyFdtOffset(u8* list, u32 size, u16 value, u16* oldValue);   // section 2, 0x0056
// Section 2's register 0x0056 with its low byte replaced by offset.
u32 _SorvelFSerModifyFdtOffset(u8* list, u32 size, u8 offset, u16* oldValue);
// Section 0's register 0x00CA (the finger-detect area count).
u32 _SorvelFSerGetFdtAreaNum(const u8* list, u32 size, u16* out);

// A working copy of a default list with its checksum written; the caller
// frees it with gfree. NULL for a bad argument or without memory.
u8* ChipConfigCopy(const u8* defaultList, u32 size);

#ifdef __cplusplus
}
#endif

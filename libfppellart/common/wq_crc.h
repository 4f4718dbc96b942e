// CRC routines (all MSB first, no reflection): CRC-32/MPEG-2, CRC-16/GSM
// and an 8-bit CRC with polynomial 0x07 and final XOR 0xFF.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 Crc32Calc(const u8* data, u32 length);
// Carries on a CRC-32/MPEG-2 from a running value (Crc32Calc starts it at
// 0xFFFFFFFF).
u32 Crc32Continue(u32 crc, const u8* data, u32 length);
u32 Crc32CalcU16(const u16* words, u32 count);
u16 Crc16Calc(const u8* data, u16 length);
u8 Crc8Calc(const u8* data, u8 length);
// 1 when the last 4 bytes of the sample hold the CRC-32/MPEG-2 of the rest
// (two big-endian halves, low half first).
u32 CheckSampleCrc(const u8* sample, u16 length);

#ifdef __cplusplus
}
#endif

// OTP records of the F series: the checks of each layout and what the chip
// modules decode from them (image tcode and finger-detect difference,
// finger-detect offset, DAC codes).
//
// Every CRC-8 here is polynomial 0x07, initial value 0, final XOR 0xFF, over
// the listed bytes in the listed order.
//
// 32 bytes, SorvelF, SorvelFn, SorvelL:
//   0-19 calibration data (SorvelFn: byte 17 the finger-detect offset,
//        written after the check byte was computed, so checked as 0)
//   22 tcode code, 23 its complement; 26-28 extension bytes of the newer
//   layouts (28 = 0xC0 marks the 23-byte CRC); 30 check byte over 0-19, 29,
//   31 (and the extension bytes in the newer layouts). Blank: bytes 8-17 and
//   30 all zero.
// 32 bytes, SorvelG: CP group 0-7, 18, 19, 29 summing to 0 mod 256; byte 30
//   the CRC-8 of 0-16, 18, 19, 28, 29, 31; tcode code 22, complement 23,
//   copy 25; DAC code 31, complement 27, copy 26.
// 64 bytes, SorvelH: cp group (0-10, 36-39) CRC in 60, ft group (11-21, 28,
//   50-59, 62) in 61, mt group (22-27, 29-35, 40-49) in 63; MT DAC codes
//   46-49 with their CRC in 22, FT DAC codes 50-53 with theirs in 62; tcode
//   code 42, complement 43, copy 45; finger-detect offset 27.
// 64 bytes, DunmereHS: cp (0-10, 36-39) in 60, ft (11-19, 28, 50-53, 56-59,
//   62) in 61, mt (20-27, 29-35, 40-49, 54, 55) in 63; DAC codes and offset
//   as SorvelH; tcode code 42 and its copy 45.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OTP_SIZE_32 32u
#define OTP_SIZE_64 64u

// The finger-detect offset bytes.
#define OTP_FDT_OFFSET_SORVEL_FN 17u
#define OTP_FDT_OFFSET_64 27u

// Defaults when the OTP carries no usable tcode code.
#define OTP_DEFAULT_FDT_DIFF 21u
#define OTP_DEFAULT_TCODE 128u

// What FpGetOtpDetails reports (20 bytes): the F series fills the first
// two words; the HV modules fill more.
typedef struct OtpDetails {
    u16 fdtDiff;
    u16 tcode;
    u16 dacHigh[4];
    u16 otpDacH[4];
} OtpDetails;

// CRC-8 of the bytes at the count indices of otp.
u8 OtpCrc8(const u8* otp, const u8* indices, u32 count);

// Tcode and difference of a tcode code b (integer arithmetic):
//   tcode = ((b >> 4) + 1) * 16   (DunmereHS: (b & 0xF0) + 0x50)
//   diff  = (((b & 0x0F) + 2) * 100 * 256 / tcode) / 48
void OtpTcodeFromCode(u8 code, u16* tcode, u16* diff);
void OtpTcodeFromCodeDunmere(u8 code, u16* tcode, u16* diff);

// The 32-byte check (the FpCheckOtp of SorvelF and SorvelL): blank record,
// byte sum, 22-byte CRC (older layouts, whose bytes 26-28 are then cleared),
// else the 23- or 25-byte CRC of the newer layouts. size must be 32. 1 or 0.
u32 SorvelFSerCheckSensorOtp(u8* otp, u32 size);
// The CRC check of SorvelH's 64-byte record: mt, ft, cp groups in this
// order. 1 or 0.
u32 SorvelHUCheckSensorOTP(const u8* otp, u32 size);

// Tcode and difference from byte 22 of a 32-byte record (valid when
// non-zero and byte 23 is its complement). 1 when decoded.
u32 _SorvelFSerGetTcodeAndDiffFromOtp(const u8* otp, u32 size, u16* tcode, u16* diff);
// The offset vote on the byte at index: with A, B, C the 2-bit fields at
// bits 0, 2, 4, the offset is A when A = C or B = ~A, else C when B = ~C;
// else 0 and failure.
u32 _SorvelFSerGetFdtOffsetFromOtp(const u8* otp, u32 size, u8 index, u8* offset);

// SorvelG: the check (CP sum, FT CRC, tcode and DAC codes with their
// backups), the tcode code and the DAC code. The code getters return 1 when
// a code passed one of its checks (the DAC getter still gives byte 31
// otherwise).
u32 SorvelGCheckOtp(const u8* otp, u32 size);
u32 SorvelGGetTcodeCode(const u8* otp, u32 size, u8* code);
u32 SorvelGGetDacCode(const u8* otp, u32 size, u8* code);

// SorvelH: the tcode code (42/43/45); the DAC choice of its check, into
// dac and defaultDac of the context (see fp_otp.cpp).
u32 SorvelHGetTcodeCode(const u8* otp, u32 size, u8* code);
u32 SorvelHChooseDac(FingerPrintContext* ctx, const u8* otp, u32 size);

// DunmereHS: the check (cp, ft, mt CRCs), the tcode code (42 = 45) and the
// DAC codes (GetDacFromOtp), into dac and defaultDac of the context.
u32 DunmereHSCheckOtp(const u8* otp, u32 size);
u32 DunmereHSGetTcodeCode(const u8* otp, u32 size, u8* code);
u32 DunmereHSGetDacFromOtp(FingerPrintContext* ctx, const u8* otp, u32 size);

#ifdef __cplusplus
}
#endif

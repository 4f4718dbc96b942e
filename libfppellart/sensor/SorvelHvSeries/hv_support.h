// What the two HV-series chip modules (SorvelFnHv, chip type 9; SorvelHuHv,
// chip type 13) share: their OTP records and checks, their finger-detect
// base form, the chip commands that carry DAC values in their header
// (finger detect, capture, manual base), and the base comparisons of the HV
// capture logic.
//
// OTP records (b[n] is byte n):
//   SorvelFnHv, 32 bytes: b[17] bits 1-5 the difference code k, bit 0 the
//     ninth bit of dac_h, bit 6 the ninth bit of dac_l; b[22] dac_h, b[31]
//     dac_l; b[23] tcode - 1; b[25] the CRC-8 of bytes 0-24, 26-31.
//   SorvelHuHv, 64 bytes: b[23] as b[17] above (bit 7: the capture
//     register flag); b[17]/b[22]/b[31] and b[23]/b[26]/b[33] the two
//     sources of DAC 0; b[27] tcode / 2; b[32] the finger-detect tcode;
//     b[40] the ninth bits of DACs 1-3 (bits 0-5) and the finger-detect
//     offset (bits 6-7); b[41-43] dac_l 1-3, b[44-46] dac_h 1-3; b[30] the
//     CRC-8 of bytes 0-29, 31-63.
// CRC-8: polynomial 0x07, initial value 0, final XOR 0xFF.
//
// In the context, dacHigh holds the DAC values decoded from the dac_l bytes
// (finger detect, manual base, FpGetDacByPurpose of SorvelFnHv) and otpDacH
// the dac_h values (the capture DAC that the dynamic adjustment moves).
//
// Finger-detect base form: one u16 per area, a level v stored in both
// bytes.
//
// Images: a capture's reply is the parsed 16-bit image of the chip (the
// dispatcher turns the packed sample into it), exactly cols x rows x 2
// bytes.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"
#include "sensor/fp_otp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HV_OTP_SIZE_FN 32u
#define HV_OTP_SIZE_HU 64u

// DAC values of a SorvelFnHv OTP without its own.
#define HV_DEFAULT_DAC_H 151u
#define HV_DEFAULT_DAC_L 208u

// The OTP delta values without a difference code.
#define HV_DEFAULT_DELTA_DOWN 13u
#define HV_DEFAULT_DELTA_UP 11u
#define HV_IMAGE_DELTA 200u
#define HV_DEFAULT_DELTA_NAV 40u

// The chip's capture register and its values around a capture.
#define HV_REG_CAPTURE 0x022Cu
#define HV_CAPTURE_REG_ADJUST 0x0305u  // with the dynamic adjustment and the OTP's capture flag
#define HV_CAPTURE_REG_ON 0x030Au
#define HV_CAPTURE_REG_OFF 0x020Au

// Flag byte of the capture command.
#define HV_CAPTURE_FLAG 0x01u
#define HV_CAPTURE_FLAG_TX_OFF 0x80u
#define HV_CAPTURE_FLAG_EXTRA 0x40u

// Kind bytes of the HV finger-detect and manual-base frames (bit 7 of the
// manual kind: Tx disabled).
#define HV_FDT_KIND_DOWN 0x8Cu
#define HV_FDT_KIND_UP 0x8Eu
#define HV_MANUAL_KIND_TX_ON 0x0Du
#define HV_MANUAL_KIND_TX_OFF 0x8Du

#define HV_MAX_DACS 4u

// The request of FpGetImageHv.
struct HvCaptureRecord {
    u32 txOn;              // 1 Tx on, 0 off
    u32 regSelect;         // 1 sends regByte[0], 0 regByte[1]
    u32 dynamicDacAdjust;  // 1 steps the dynamic DAC adjustment on the image
    u32 extraFlag;         // sets bit 6 of the flag byte
    u8 regByte[2];         // filled by the capture: type 9 0x06, 0x10; type 13 0x03, 0x01
    u16 dacCount;          // filled by the capture: type 9 1, type 13 4
    u16* dacs;             // the DAC values to send (the adjustment writes the new ones here)
    const void* base;      // u16 image base of the adjustment (image bytes)
};

// ---- OTP decoding (outputs zeroed first; 1, or 0 for a short record or a
// NULL output, "invalid param") ----------------------------------------------
// SorvelFnHv: tcode = b23 + 1 (0 for 0); with k = (b17 & 0x3E) >> 1 and
// t = (k + 5) * 50, diff = t / 48 and fifth = ((t >> 4) * 2) / 10 (0 for
// k = 0); DAC 0 from b17, b22, b31 or the defaults 151/208 (only the first
// value of each array is set).
u32 _SorvelHvSerGetTcodeAndDiffFromOtp(const u8* otp, u32 length, u16* tcode, u16* diff, u16 dacH[4], u16 dacL[4],
                                       u16* fifth);
// SorvelHuHv: tcode = b27 * 2; diff = touchDiff = ((k + 1) * 16) / 48 with
// k from b23; fdtTcode = b32; the four DACs (0 where the OTP has none);
// also sets the context's captureRegFlag (bit 7 of b23).
u32 _SorvelHvSerHuGetTcodeAndDiffFromOtp(FingerPrintContext* ctx, const u8* otp, u32 length, u16* tcode, u16* diff,
                                         u16 dacH[4], u16 dacL[4], u16* touchDiff, u16* fdtTcode);
// The four deltas: k from b17 (SorvelFnHv) or b23 (SorvelHuHv); down =
// ((k + 5) * 50) / 48 and nav = (k + 5) * 4, or down = ((k + 1) * 16) / 48
// and nav = ((k + 1) * 128) / 100; up = down - 2 (not below 0), image =
// 200. Without k: 13, 11, 200, 40.
u32 _SorvelHvSerGetDeltaValFromOtp(const u8* otp, u32 length, u16* down, u16* up, u16* image, u16* nav);
u32 _SorvelHvSerHuGetDeltaValFromOtp(const u8* otp, u32 length, u16* down, u16* up, u16* image, u16* nav);
// The finger-detect offset: the top two bits of byte index of a 64-byte
// record.
u32 _SorvelHvSerHuGetFdtOffsetFromOtp(const u8* otp, u32 length, u8 index, u8* out);
// FpGetOtpDetails of SorvelFnHv: fdtDiff, tcode, dacHigh[4], otpDacH[4] of
// the context.
u32 SorvelHvSerGetOtpDetails(FingerPrintContext* ctx, OtpDetails* out);

// ---- OTP checks: 1 when the record has its size and its CRC-8 holds --------
u32 CheckSensorOtpHV(const u8* otp, u32 size);
u32 CheckSensorOtpHuHv(const u8* otp, u32 size);

// ---- finger-detect bases (size must be fdtBaseSize) -------------------------
// Slot 21: every sample s of the reading becomes (s >> 1) * 257 (16 bits).
u32 SorvelHvSerCalcFdtDownBase(FingerPrintContext* ctx, const u8* base, u32 size, u8* out);
// Slot 20: every sample s becomes v = fdtDiff + (s >> 1) as (v | v << 8),
// then every area whose touchMask bit is clear d = fdtDiff - 2 as (d | d <<
// 8). fdtDiff must be set ("Fdt diff not set").
u32 SorvelHvSerCalcFdtUpBase(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out);
// Slot 19: the HV chips have no delta register: 0, nothing written.
u32 SorvelHvSerGetFdtDelta(FingerPrintContext* ctx, u16* delta);
// In place on bytes / 2 samples: (s >> 1) * 257, s >> 1, s >> 8.
void SorvelHvSerExpandBase(u16* base, u32 bytes);
void SorvelHvSerHalveBase(u16* base, u32 bytes);
void SorvelHvSerBaseHighByte(u16* base, u32 bytes);

// ---- chip commands ------------------------------------------------------------
// Finger-detect mode 1 (down, command 0x32) or 2 (up, 0x34): kind byte
// (0x8C, 0x8E), has-base flag, the four DAC values (little-endian), then
// the base and the byte last; without a base the 10-byte head alone.
// Acknowledgement only.
u32 _HvMcuSwitchToFdtMode(IoHub* hub, u32 mode, u8 last, const u16 dacs[4], const u8* base, u32 size,
                          u32 ackTimeoutMs);
// Slots 22 and 23 of SorvelHuHv: the frame twice with the context's
// dacHigh, last 0 then last 1. A base must have fdtBaseSize bytes.
u32 HuHvSwitchToFdtDown(FingerPrintContext* ctx, const u8* base, u32 baseSize);
u32 HuHvSwitchToFdtUp(FingerPrintContext* ctx, const u8* base, u32 baseSize);
// Slot 13: register 0x022C to 0x030A (0x0305 with the adjustment and the
// capture flag), the capture (command 0x20: flag byte, register byte, the
// DAC values) into out (at least the image size; the image fills exactly
// the image size), the dynamic adjustment when asked, register 0x022C back
// to 0x020A (also after a failed capture). Fills the record's regByte and
// dacCount by chip type; the chips of other types are refused.
u32 SorvelHvSerMcuGetImage(FingerPrintContext* ctx, HvCaptureRecord* record, u8* out, u32 outSize);
// Slot 30: the test tools' capture with Tx on, no adjustment; frameKind 1
// or 2 the open-short capture (first register byte, DACs of purpose 1),
// else the flat-field one (second register byte, DACs of purpose 2); param
// is handed on as the record's base.
u32 SorvelHvSerMcuGetImageForMP(FingerPrintContext* ctx, s32 frameKind, u8* param, u8* buffer, u32 size);
// Slot 16: a reading of the areas (command 0x36) with kind 0x0D (Tx on,
// convertedSize 1) or 0x8D (Tx off, convertedSize 0), then 1, then for
// chip type 13 the four dacHigh values, the base (baseSize 0 or
// fdtBaseSize) and a last byte (sent with 0, acknowledged, then with 1 for
// the reading), for the others the base alone. The reading goes to raw
// (when given: rawSize at least fdtBaseSize); no converted base is filled.
u32 SorvelHvSerMcuGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                                   u16* converted, u32 convertedSize);

// ---- base comparisons ---------------------------------------------------------
// 1 when |(a[i] >> 1) - (b[i] >> 1)| <= threshold for every i below count
// (a count below 1 gives 1).
u32 SorvelHvBaseIsSimilar(const u16* a, const u16* b, s32 count, u16 threshold);
// 1 when the mean |image - base| over rows 2 .. rows-3 and columns 2 ..
// cols-3 (integer division) is below threshold. Without such an interior
// (rows or cols below 5) the result is 1 exactly when threshold is not 0.
// Images are rows x cols u16, row-major.
u32 is_img_base_valid(u8 rows, u8 cols, const u16* image, const u16* base, u16 threshold);

#ifdef __cplusplus
}
#endif

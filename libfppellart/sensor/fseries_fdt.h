// F-series finger-detect bases and capture: the FpInterf operations the F
// modules share around the chip's own finger detection.
//
// An FDT base is fdtBaseSize bytes: one little-endian u16 sample per sense
// area. In the form sent to the chip each sample carries the base level in
// its high byte and 0x80 in its low byte; the chip reports a touch when an
// area moves away from that level by the programmed delta (register 0x0082,
// high byte). The touch mask has bit i set when area i reported a touch.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"
#include "sensor/fp_otp.h"

#ifdef __cplusplus
extern "C" {
#endif

// The base calculations of both series, each in its own sample form
// (form: the sample of a level). The down base takes every reading s as
// form(s >> 1); the up base takes the touched areas as form(fdtDiff +
// (s >> 1)), the others as form(fdtDiff - 2), and needs the context's
// fdtDiff ("Fdt diff not set"). size must be fdtBaseSize ("base size not
// match %d <=> %d"); out may be base.
typedef u16 (*FdtLevelForm)(u32 level);
u32 FdtCalcDownBase(FingerPrintContext* ctx, const u8* base, u32 size, u8* out, FdtLevelForm form);
u32 FdtCalcUpBase(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out, FdtLevelForm form);
// Slot 21: out = base with every sample s as ((s >> 1) mod 256) << 8 | 0x80.
// size must be fdtBaseSize ("base size not match %d <=> %d").
u32 SorvelFSerCalcFdtDownBase(FingerPrintContext* ctx, const u8* base, u32 size, u8* out);
// Slot 20: with d the context's fdtDiff (must be set: "Fdt diff not set"),
// every sample s becomes ((s >> 1) + d) mod 256 << 8 | 0x80, then every
// sample whose mask bit is clear (d - 2) mod 256 << 8 | 0x80.
u32 SorvelFSerCalcFdtUpBase(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out);
// Slot 19: idle mode, then register 0x0082 through the context's own read;
// out is the second of the two bytes as that read delivers them (the high
// byte of the register after the byte-swapping read).
u32 SorvelFSerGetFdtDelta(FingerPrintContext* ctx, u16* delta);
// Slot 11: fdtDiff and tcode of the context (both must be set).
u32 SorvelFSerGetOtpDetails(FingerPrintContext* ctx, OtpDetails* out);
// The bytes of one image of the context's chip when buffer (size bytes) can
// take one; 0 otherwise, logged as "invalid param" or "buffer too small"
// (with the size when sizeInMessage).
u32 FSeriesImageBytes(FingerPrintContext* ctx, const u8* buffer, u32 size, u32 sizeInMessage);
// Slot 12: a capture into buffer (at least the image size); the reply must
// be exactly the image (cols x rows x 2 bytes). SorvelH (chip type 10)
// sends its four DACs with the command.
u32 SorvelFSerMcuGetImage(FingerPrintContext* ctx, u8* buffer, u32 size);
// Slot 30: the context's own FpGetImage on (buffer, size).
u32 SorvelFSerMcuGetImageForMP(FingerPrintContext* ctx, s32 frameKind, u8* param, u8* buffer, u32 size);

// The manual-base command of a module: sends the base (when given) and
// receives the areas' readings into reply (*replySize bytes, exactly).
typedef u32 (*FdtManualSender)(FingerPrintContext* ctx, const u8* base, u32 baseSize, u8* reply, u32* replySize);
// How a base sample goes to the chip with the manual command.
typedef enum FdtManualBaseForm {
    FDT_MANUAL_LOW_80 = 0,      // high byte kept, low byte 0x80
    FDT_MANUAL_HIGH_TWICE = 1,  // high byte in both bytes (SorvelG)
} FdtManualBaseForm;
// A manual reading: baseSize 0 or fdtBaseSize (25 or more: "not
// supported"); raw and converted (when given) must hold fdtBaseSize bytes.
// The reading goes to raw as it came and to converted as a down base; both
// are written only after a good reply.
u32 FSeriesGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize, u16* converted,
                            u32 convertedSize, FdtManualBaseForm form, FdtManualSender send);
// Slot 16 of SorvelF, SorvelFn, SorvelL and DunmereHS (the shared command),
// and of SorvelG.
u32 SorvelFSerMcuGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                                  u16* converted, u32 convertedSize);
u32 SorvelGMcuGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                               u16* converted, u32 convertedSize);

#ifdef __cplusplus
}
#endif

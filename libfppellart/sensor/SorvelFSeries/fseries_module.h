// What the F-series chip modules share: the detector set-up block, the
// register list built from the OTP, and the NAV base cut from a full image.
// Each module describes itself once (FSeriesModule) and its FpInterf slots
// call these with that description.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_log.h"
#include "common/wq_types.h"
#include "sensor/fdt_touch.h"
#include "sensor/fp_series.h"
#include "sensor/fseries_fdt.h"

// The NAV window a module cuts from a full image: rows x cols pixels, window
// row i being image row rowStart + i * rowStep of width pixels, from column
// colStart.
struct NavWindow {
    u16 width;
    s32 rows;
    s32 cols;
    u32 rowStart;
    s32 colStart;
    u32 rowStep;
};

struct FSeriesModule {
    const ChipConfigDefault* config;  // the default register list
    FdtInitParam fdtParam;            // the detector's set-up block
    NavWindow nav;
};

// The F-series table with the operations the six F modules share in slots
// 11, 12, 16, 19, 20, 21 and 30; each module sets its own slots (6, 9, 10,
// 17 and its variants) on top.
constexpr FpInterf FSeriesModuleInterf() {
    FpInterf t = FSeriesInterf();
    t.FpGetOtpDetails = SorvelFSerGetOtpDetails;
    t.FpGetImage = SorvelFSerMcuGetImage;
    t.FpGetFdtManualBase = SorvelFSerMcuGetFdtManualBase;
    t.FpGetFdtDelta = SorvelFSerGetFdtDelta;
    t.FpCalcFdtUpBase = SorvelFSerCalcFdtUpBase;
    t.FpCalcFdtDownBase = SorvelFSerCalcFdtDownBase;
    t.FpGetImageForMP = SorvelFSerMcuGetImageForMP;
    return t;
}

// Tcode and finger-detect difference from a module's OTP: 1 when decoded.
using TcodeDecoder = u32 (*)(const u8* otp, u32 size, u16* tcode, u16* diff);
// A module's own patches of the working list (their failures are logged
// and the list still goes out).
using ConfigPatcher = void (*)(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8* list, u32 listSize);

// FpGetFdtInitParam: the module's block with its area count replaced by
// register 0x00CA of section 0 of its default list, when that is set.
u32 FSeriesGetFdtInitParam(const FSeriesModule& module, FingerPrintContext* ctx, FdtInitParam* out);

// FpGetChipConfig: the tcode and difference decoded into the context (or
// the defaults 128 and 21), a working copy of the default list with its
// checksum, the image tcode and finger-detect delta patched when decoded,
// then the module's own patches. The caller frees the list (gfree).
u32 FSeriesGetChipConfig(const FSeriesModule& module, FingerPrintContext* ctx, const u8* otp, u32 otpSize,
                         u8** list, u32* listSize, TcodeDecoder decode, ConfigPatcher patch);
// Sets the context's tcode and difference: the decoded pair, or the
// defaults (logged). True when decoded.
bool FSeriesSetTcode(FingerPrintContext* ctx, bool decoded, u16 tcode, u16 diff);

// The offset vote on the OTP byte at index; when it gives a non-zero
// offset, the low byte of register 0x0056 of the finger-detect section
// becomes offset + add.
void FSeriesPatchFdtOffset(const u8* otp, u32 otpSize, u8 index, u8 add, u8* list, u32 listSize);

// FpGetNavBase: a full image through the context's own FpGetImage, and the
// module's window of it (through the adapter layer) into buffer, which must
// hold the window ("buffer too small: %d").
u32 FSeriesGetNavBase(const FSeriesModule& module, FingerPrintContext* ctx, u8* buffer, u32 size);

// The module's own FpCheckOtp of the 32-byte layout (SorvelF, SorvelL).
u32 FSeriesCheckOtp32(FingerPrintContext* ctx, u8* otp, u32 size);

// The slots each module fills from its description: FpGetChipConfig (its
// tcode decoding and own patches), FpGetFdtInitParam, FpGetNavBase, and
// FpCheckOtp as the 32-byte check; Interf() is the shared F-series table
// with them. A module sets its other variants on top.
template <const FSeriesModule& M, TcodeDecoder Decode, ConfigPatcher Patch>
struct FSeriesSlots {
    static u32 GetChipConfig(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list, u32* listSize) {
        return FSeriesGetChipConfig(M, ctx, otp, otpSize, list, listSize, Decode, Patch);
    }
    static u32 GetFdtInitParam(FingerPrintContext* ctx, FdtInitParam* out) {
        return FSeriesGetFdtInitParam(M, ctx, out);
    }
    static u32 GetNavBase(FingerPrintContext* ctx, u8* buffer, u32 size) {
        return FSeriesGetNavBase(M, ctx, buffer, size);
    }
    static constexpr FpInterf Interf() {
        FpInterf t = FSeriesModuleInterf();
        t.FpGetChipConfig = GetChipConfig;
        t.FpCheckOtp = FSeriesCheckOtp32;
        t.FpGetFdtInitParam = GetFdtInitParam;
        t.FpGetNavBase = GetNavBase;
        return t;
    }
};

// An FpCheckOtp slot around a check of the record alone.
template <u32 (*Check)(const u8* otp, u32 size)>
u32 FSeriesCheckOtpWith(FingerPrintContext* ctx, u8* otp, u32 size) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return Check(otp, size);
}

// The DAC step of a tcode: dividend / tcode, 0 when tcode is 0.
u16 FSeriesDacStep(u32 dividend, u16 tcode);
// The purposes of FpSetRegDac applied to one value; false for an unknown
// purpose ("invalid param: 0%d").
bool FSeriesDacByPurpose(u32 purpose, u16 given, u16 calibrated, u16 step, u16* out);

// ---- the modules' own operations -----------------------------------------
extern "C" {

// SorvelH's finger-detect command: a 10-byte header (kind, has-base flag,
// dac[0..3] of the context, little-endian) and the base. Mode 2 up, 3 manual
// (the readings into reply, exactly *replySize bytes), any other down.
u32 HUFpMcuSwitchToFdtMode(FingerPrintContext* ctx, u32 mode, const u8* base, u32 baseSize, u8* reply,
                           u32* replySize);
// SorvelH's FpSetRegDac: sets the context's DACs that its next capture or
// finger-detect command carries; writes nothing to the chip.
u32 HuSetDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);
// SorvelG's FpSetRegDac: DAC 0 (register 0x0220) by the purpose, step
// 16 * (5120 / tcode).
u32 SorvelGSetRegDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);
// DunmereHS's FpSetRegDac: DAC index 0 to 3 or all four (4), step
// 3840 / tcode; DAC 0 is written as code * 16 + 8.
u32 DunmereHSSetRegDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);
// DunmereHS's capture (slot 12).
u32 DunmereHSGetImage(FingerPrintContext* ctx, u8* buffer, u32 size);

}  // extern "C"

// What the two HV-series chip modules share: their interface table, the
// register list built from the OTP, and the OTP check slot. Each module
// (sorvel_fn_hv.cpp, sorvel_hu_hv.cpp) sets its own slots on top.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fp_series.h"

// Decodes a module's OTP into the context: 1, or 0 for a record it cannot
// read.
using HvOtpDecoder = u32 (*)(FingerPrintContext* ctx, const u8* otp, u32 otpSize);
// Patches the working list from the decoded context (failures are logged
// and the list still goes out).
using HvConfigPatcher = void (*)(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8* list, u32 listSize);

// FpGetChipConfig: the OTP decoded into the context, then a working copy of
// the default list with its checksum, patched. The caller frees the list
// (gfree).
u32 HvGetChipConfig(const ChipConfigDefault& config, FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list,
                    u32* listSize, HvOtpDecoder decode, HvConfigPatcher patch);
// FpCheckOtp around a check of the record alone.
u32 HvCheckOtp(FingerPrintContext* ctx, const u8* otp, u32 size, u32 (*check)(const u8* otp, u32 size));

extern "C" {

// Slot 17: the HV chips have no NAV base: 0.
u32 SorvelHvSerGetNavBase(FingerPrintContext* ctx, u8* buffer, u32 size);
// Slot 29 of SorvelFnHv: dacHigh[0] into out[0], whatever the purpose.
u32 SorvelHVGetDacByPurpose(FingerPrintContext* ctx, u32 purpose, u16* out);

// SorvelHuHv's DAC slots. Its DACs live in its commands only: nothing here
// is sent to the chip.
// Slot 29: purpose 0 otpDacH, 1 dac, 2 dacHigh into out[0..3]; another
// purpose writes nothing. 1.
u32 HuHvGetDacByPurpose(FingerPrintContext* ctx, u32 purpose, u16* out);
// Slot 28 (dacIndex 4 only): purpose 0 nothing, 1 dac = dacHigh + 26, 2
// dac = dacHigh - 26, 3 dac = dacHigh.
u32 HuHvSetDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);
// Slot 27 (dacIndex 4 only): dac = dacHigh, also into out[0..3].
u32 HuHvGetDac(FingerPrintContext* ctx, u32 dacIndex, u16* out);
// Slot 11: fdtDiff, tcode, dacHigh[4], then otpDacH0 and zeros.
u32 SorvelHuGetOtpDetails(FingerPrintContext* ctx, OtpDetails* out);

}  // extern "C"

// The HV-series table: the chip commands and common routines, and the HV
// operations the two modules share; each module sets its list, OTP check
// and DAC slots (and SorvelHuHv its finger-detect switches) on top.
constexpr FpInterf HvSeriesInterf() {
    FpInterf t = FSeriesInterf();
    t.FpGetOtpDetails = SorvelHvSerGetOtpDetails;
    t.FpGetImage = FpGetImageStub;  // it captures through slot 13
    t.FpGetImageHv = SorvelHvSerMcuGetImage;
    t.FpGetFdtManualBase = SorvelHvSerMcuGetFdtManualBase;
    t.FpGetNavBase = SorvelHvSerGetNavBase;
    t.FpGetFdtDelta = SorvelHvSerGetFdtDelta;
    t.FpCalcFdtUpBase = SorvelHvSerCalcFdtUpBase;
    t.FpCalcFdtDownBase = SorvelHvSerCalcFdtDownBase;
    t.FpGetImageForMP = SorvelHvSerMcuGetImageForMP;
    return t;
}

// SorvelFnHv: VYX4201, HV series (never chosen by the lookup: SorvelFn has its chip ID first).
#include <string.h>

#include "common/wq_log.h"
#include "sensor/SorvelHvSeries/hv_module.h"
#include "sensor/chip_config.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_series.h"
#include "sensor/image_sample.h"

namespace {

// Supplies the constant tables through which the rest of the library drives this chip: default
// register list, identity, operations and parser. A configuration request passes through
// HvGetChipConfig, which is given Decode to turn the OTP into context fields and Patch to write
// those fields over the defaults. Patch reads only what Decode stored, so it depends on Decode
// having run. The remaining operations come from the shared HV table, apart from the three
// replaced in MakeInterf.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 64,
    {
        chipcfg::Named(17, 108, 0x0100, 0x0154,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 7},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x2031},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x4859}),
        chipcfg::Plain(125, 40, 0x0140, 0x0265),
        chipcfg::Named(165, 40, 0x0180, 0x0376,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2008},
                       chipcfg::Reg{FP_REG_DAC0, 0x0978}),
        chipcfg::Named(205, 28, 0x01C0, 0x0487,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_DAC0, 0x0978}),
        chipcfg::Named(233, 16, 0x0200, 0x0598, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(249, 0, 0x0240, 0x06A9),
        chipcfg::Plain(249, 0, 0x0280, 0x07BA),
        chipcfg::Plain(249, 0, 0x02C0, 0x08CB),
    }};
// A list that fails Valid stops the build here. In the entries above, the first number plus the
// second gives the next entry's first number (17 + 108 = 125, 125 + 40 = 165), so a changed length
// shifts every later entry.
static_assert(chipcfg::Valid(kConfigDesc), "SorvelFnHv register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_COMMON, ctx, interruptCode, eventBits);
}

// Its 32-byte OTP: tcode and difference, the DACs (dac_h into otpDacH,
// dac_l into dacHigh), the fifth value into touchDiff, and the deltas.
u32 Decode(FingerPrintContext* ctx, const u8* otp, u32 otpSize) {
    u16 tcode = 0, diff = 0, fifth = 0;
    u16 dacH[HV_MAX_DACS], dacL[HV_MAX_DACS];
    // The decoded values go through locals, while the deltas are written straight into the
    // context. The || skips the delta step when the first call fails.
    if (_SorvelHvSerGetTcodeAndDiffFromOtp(otp, otpSize, &tcode, &diff, dacH, dacL, &fifth) == 0 ||
        _SorvelHvSerGetDeltaValFromOtp(otp, otpSize, &ctx->fdtDeltaDown, &ctx->fdtDeltaUp, &ctx->imageDelta,
                                       &ctx->navDelta) == 0) {
        return 0;
    }
    ctx->tcode = tcode;
    ctx->fdtDiff = diff;
    ctx->touchDiff = fifth;
    memcpy(ctx->otpDacH, dacH, sizeof(ctx->otpDacH));
    // Copies all four entries, though only the first carries a value for this chip;
    // GetDacByPurpose later returns that one.
    memcpy(ctx->dacHigh, dacL, sizeof(ctx->dacHigh));
    return 1;
}

void Patch(FingerPrintContext* ctx, const u8*, u32, u8* list, u32 size) {
    // A tcode of 0 means the OTP has none, so the list keeps its default. Otherwise image, NAV and
    // finger detect all get the same value.
    if (ctx->tcode != 0) {
        _SorvelFSerModifyImageTcode(list, size, ctx->tcode, nullptr);
        _SorvelFSerModifyNavTcode(list, size, ctx->tcode, nullptr);
        _SorvelFSerModifyFdtTcode(list, size, ctx->tcode, nullptr);
    }
    if (ctx->fdtDeltaDown != 0) {
        // The delta goes into the high byte above a fixed low byte of 0x80: 13 gives 13 * 256 +
        // 128 = 0x0D80.
        _SorvelFSerModifyFdtDelta(list, size, static_cast<u16>(ctx->fdtDeltaDown * 256u + 0x80u), nullptr);
    }
    // Only an OTP with its own DACs moves the finger-detect and NAV DACs.
    if (ctx->dacHigh[0] != HV_DEFAULT_DAC_L && ctx->otpDacH[0] != HV_DEFAULT_DAC_H) {
        // Both DACs must differ from their defaults; one default value is enough to skip both
        // writes. A dac_l of 200 gives 200 * 16 + 8 = 3208 = 0x0C88.
        const u16 dac = static_cast<u16>(ctx->dacHigh[0] * 16u + 8u);
        _SorvelFSerModifyFdtDac(list, size, dac, nullptr);
        _SorvelFSerModifyNavDac(list, size, dac, nullptr);
    }
}

u32 GetChipConfig(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list, u32* listSize) {
    return HvGetChipConfig(g_sorvelFnHvConfig, ctx, otp, otpSize, list, listSize, Decode, Patch);
}

u32 CheckOtp(FingerPrintContext* ctx, u8* otp, u32 size) { return HvCheckOtp(ctx, otp, size, CheckSensorOtpHV); }

// Copies the series table and then replaces entries, so an operation not named here follows any
// change to HvSeriesInterf.
constexpr FpInterf MakeInterf() {
    // Its DAC registers are read and written with the common routines (the
    // write with its own step).
    FpInterf t = HvSeriesInterf();
    t.FpGetChipConfig = GetChipConfig;
    t.FpCheckOtp = CheckOtp;
    t.FpGetDacByPurpose = SorvelHVGetDacByPurpose;
    return t;
}

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_FN_HV, 2, 2, "VYX4201", 0x220C, 108, 88, 108, 24, 24, 32};
constexpr FpInterf kInterf = MakeInterf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

const FingerPrint g_sorvelFnHv = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

// Points at kConfig instead of copying it; kConfig has static storage, so the pointer stays valid.
const ChipConfigDefault g_sorvelFnHvConfig = {kConfig.data(), static_cast<u32>(kConfig.size())};

u32 SorvelHVGetDacByPurpose(FingerPrintContext* ctx, u32 purpose, u16* out) {
    (void)purpose;
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Writes one value whatever the purpose; further entries of the caller's array stay untouched.
    out[0] = ctx->dacHigh[0];
    return 1;
}

}  // extern "C"

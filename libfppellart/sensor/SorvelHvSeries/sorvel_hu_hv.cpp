// SorvelHuHv: VYX4202, HV series (never chosen by the lookup: SorvelH has its chip ID first).
#include <string.h>

#include "common/wq_log.h"
#include "sensor/SorvelHvSeries/hv_module.h"
#include "sensor/chip_config.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_mcu.h"
#include "sensor/fp_series.h"
#include "sensor/image_sample.h"

namespace {

// Supplies the tables for the four-DAC HV chip and the DAC operations that differ from the series.
// Decode fills the context from the OTP and Patch writes the tcodes, delta and offset into the
// register list. The DAC functions then work on three context arrays: dacHigh is the decoded
// reference, dac the working set derived from it, and otpDacH the capture values. The context is
// larger than the common one, so it has to come from this module's CreateContext.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 112,
    {
        chipcfg::Named(17, 96, 0x0100, 0x0165,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 8},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x2132},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x4A5B}),
        chipcfg::Plain(113, 44, 0x0140, 0x0276),
        chipcfg::Named(157, 44, 0x0180, 0x0387,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x1406}),
        chipcfg::Named(201, 28, 0x01C0, 0x0498, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(229, 24, 0x0200, 0x05A9, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(253, 0, 0x0240, 0x06BA),
        chipcfg::Plain(253, 0, 0x0280, 0x07CB),
        chipcfg::Plain(253, 3, 0x02C0, 0x08DC),
    }};
static_assert(chipcfg::Valid(kConfigDesc), "SorvelHuHv register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

// Its context carries one more field behind the common ones.
struct HuHvContext {
    // Must stay the first member: Hu casts a pointer to the common context into a pointer to the
    // whole structure.
    FingerPrintContext common;
    // Keeps the first dac_h value as decoded, because the dynamic adjustment moves ctx->otpDacH
    // during captures.
    u16 otpDacH0;
    u8 reserved[6];
};
// A change in the size of FingerPrintContext also stops the build here.
static_assert(sizeof(HuHvContext) == 176, "SorvelHuHv context layout");

FingerPrintContext* CreateContext(FingerPrintCreateParam* param) {
    WQ_ENTER();
    // Asks for the full HuHvContext size; with the common size alone, the write to otpDacH0 in
    // Decode would land past the end of the allocation. The result is returned as it comes, null
    // included.
    FingerPrintContext* ctx = _FpCreateContext(sizeof(HuHvContext), param);
    WQ_EXIT();
    return ctx;
}

// Valid only for a context made by CreateContext above.
HuHvContext* Hu(FingerPrintContext* ctx) { return reinterpret_cast<HuHvContext*>(ctx); }

// The DAC step of its raise and lower purposes.
constexpr u16 kDacStep = 26;
// The OTP byte whose top two bits hold the finger-detect offset, and the
// register value the offset is added to.
constexpr u8 kOffsetByte = 40;
// Equals the FP_REG_FDT_OFFSET default in kConfigDesc; change both together, or an OTP offset
// would be added to a different base than the list holds.
constexpr u16 kOffsetBase = 0x1406;

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_SORVEL_H, ctx, interruptCode, eventBits);
}

// Its 64-byte OTP: tcode, difference and touch difference, finger-detect
// tcode, capture flag, the four DACs (dac_h into otpDacH, dac_l into
// dacHigh), and the deltas.
u32 Decode(FingerPrintContext* ctx, const u8* otp, u32 otpSize) {
    u16 tcode = 0, diff = 0, touchDiff = 0, fdtTcode = 0;
    u16 dacH[HV_MAX_DACS], dacL[HV_MAX_DACS];
    // This call also gets the context, since it sets captureRegFlag there directly; the other
    // results wait in locals until both steps have succeeded.
    if (_SorvelHvSerHuGetTcodeAndDiffFromOtp(ctx, otp, otpSize, &tcode, &diff, dacH, dacL, &touchDiff, &fdtTcode) ==
            0 ||
        _SorvelHvSerHuGetDeltaValFromOtp(otp, otpSize, &ctx->fdtDeltaDown, &ctx->fdtDeltaUp, &ctx->imageDelta,
                                         &ctx->navDelta) == 0) {
        return 0;
    }
    ctx->tcode = tcode;
    ctx->fdtDiff = diff;
    ctx->touchDiff = touchDiff;
    ctx->fdtTcode = fdtTcode;
    memcpy(ctx->otpDacH, dacH, sizeof(ctx->otpDacH));
    memcpy(ctx->dacHigh, dacL, sizeof(ctx->dacHigh));
    // Saved here, before any capture can move otpDacH[0]; SorvelHuGetOtpDetails reports this copy.
    Hu(ctx)->otpDacH0 = dacH[0];
    return 1;
}

void Patch(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8* list, u32 size) {
    if (ctx->tcode != 0) _SorvelFSerModifyImageTcode(list, size, ctx->tcode, nullptr);
    // Finger detect has its own tcode on this chip, so it is patched independently of the image
    // tcode; either may be 0 and keep its default.
    if (ctx->fdtTcode != 0) _SorvelFSerModifyFdtTcode(list, size, ctx->fdtTcode, nullptr);
    if (ctx->fdtDeltaDown != 0) {
        _SorvelFSerModifyFdtDelta(list, size, static_cast<u16>(ctx->fdtDeltaDown * 256u + 0x80u), nullptr);
    }
    u8 offset = 0;
    // The offset is two bits wide, 0 to 3. It is read from the OTP here because Decode does not
    // store it, and 0 needs no write as the list already holds the base value.
    if (_SorvelHvSerHuGetFdtOffsetFromOtp(otp, otpSize, kOffsetByte, &offset) != 0 && offset != 0) {
        // An offset of 2 gives 0x1406 + 2 = 0x1408.
        _SorvelHuHvModifyFdtOffset(list, size, static_cast<u16>(offset + kOffsetBase), nullptr);
    }
}

u32 GetChipConfig(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list, u32* listSize) {
    return HvGetChipConfig(g_sorvelHuHvConfig, ctx, otp, otpSize, list, listSize, Decode, Patch);
}

u32 CheckOtp(FingerPrintContext* ctx, u8* otp, u32 size) { return HvCheckOtp(ctx, otp, size, CheckSensorOtpHuHv); }

constexpr FpInterf MakeInterf() {
    // Starts from the series table; the entries below are the ones that need four DACs, the larger
    // context or this chip's OTP layout.
    FpInterf t = HvSeriesInterf();
    t.FpGetChipConfig = GetChipConfig;
    t.FpCheckOtp = CheckOtp;
    t.FpGetOtpDetails = SorvelHuGetOtpDetails;
    t.FpSwitchToFdtDown = HuHvSwitchToFdtDown;
    t.FpSwitchToFdtUp = HuHvSwitchToFdtUp;
    t.FpGetRegDac = HuHvGetDac;
    t.FpSetRegDac = HuHvSetDac;
    t.FpGetDacByPurpose = HuHvGetDacByPurpose;
    return t;
}

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_HU_HV, 2, 2, "VYX4202", 0x220F, 80, 64, 25, 64, 16, 64};
constexpr FpInterf kInterf = MakeInterf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

// Uses the module's own CreateContext, which the cast in Hu relies on.
const FingerPrint g_sorvelHuHv = {CreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

const ChipConfigDefault g_sorvelHuHvConfig = {kConfig.data(), static_cast<u32>(kConfig.size())};

u32 HuHvGetDacByPurpose(FingerPrintContext* ctx, u32 purpose, u16* out) {
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    WQ_LOGT("Purpose: %d", static_cast<int>(purpose));
    // Purpose 0 selects the capture values, 1 the working set, 2 the decoded reference. With
    // another purpose nothing is copied and out keeps its contents, yet the result is still 1. Out
    // needs room for four values.
    const u16* from = purpose == 0 ? ctx->otpDacH : purpose == 1 ? ctx->dac : purpose == 2 ? ctx->dacHigh : nullptr;
    if (from != nullptr) memcpy(out, from, HV_MAX_DACS * sizeof(u16));
    return 1;
}

u32 HuHvSetDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request) {
    // The four DACs are handled only as a set, so an index for a single DAC is refused.
    if (ctx == nullptr || request == nullptr || dacIndex != DAC_INDEX_ALL) {
        WQ_INVALID_PARAM();
        return 0;
    }
    for (u32 i = 0; i < HV_MAX_DACS; ++i) {
        switch (request->purpose) {
            case DAC_PURPOSE_SET:
                break;
            case DAC_PURPOSE_RAISE:
                // Computed from dacHigh, not from the current dac, so repeated raises do not add
                // up: a reference of 200 gives 226 each time. Only the context changes here; no
                // command is sent.
                ctx->dac[i] = static_cast<u16>(ctx->dacHigh[i] + kDacStep);
                break;
            case DAC_PURPOSE_LOWER:
                ctx->dac[i] = static_cast<u16>(ctx->dacHigh[i] - kDacStep);
                break;
            case DAC_PURPOSE_RESTORE:
                ctx->dac[i] = ctx->dacHigh[i];
                break;
            default:
                WQ_LOGE("invalid param: 0%d", static_cast<int>(request->purpose));
                // The purpose is the same for every DAC, so an unknown one returns in the first
                // pass, before any entry has changed.
                return 0;
        }
    }
    return 1;
}

u32 HuHvGetDac(FingerPrintContext* ctx, u32 dacIndex, u16* out) {
    if (ctx == nullptr || out == nullptr || dacIndex != DAC_INDEX_ALL) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Reading first resets the working set to the reference, which ends an earlier raise or lower:
    // after a raise from 200 to 226, the caller gets 200.
    memcpy(ctx->dac, ctx->dacHigh, sizeof(ctx->dac));
    memcpy(out, ctx->dac, sizeof(ctx->dac));
    WQ_LOGT("current dac value: 0x%x 0x%x 0x%x 0x%x", ctx->dac[0], ctx->dac[1], ctx->dac[2], ctx->dac[3]);
    return 1;
}

u32 SorvelHuGetOtpDetails(FingerPrintContext* ctx, OtpDetails* out) {
    if (SorvelHvSerGetOtpDetails(ctx, out) == 0) return 0;
    // Must follow the shared call, which fills otpDacH from the context. The array is cleared and
    // only entry 0 set again, from the saved value, so entries 1 to 3 are reported as 0.
    memset(out->otpDacH, 0, sizeof(out->otpDacH));
    out->otpDacH[0] = Hu(ctx)->otpDacH0;
    return 1;
}

}  // extern "C"

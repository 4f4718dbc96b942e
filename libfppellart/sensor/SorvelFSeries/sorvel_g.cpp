// SorvelG: VYX4103 (224-byte register list, columns packed in lines of 84 bytes).
#include <string.h>

#include "common/wq_log.h"
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

// Adapts the shared F-series flow to a chip with a shorter register list and a single DAC.
// Building the list decodes the tcode, then Patch writes tcode, delta and DAC into it and records
// the DAC in the context as the calibrated value. SorvelGSetRegDac later works from that stored
// value and from ctx->tcode, so the list must be built before DAC changes are asked for. Unlike
// the list patches, a DAC change is written straight to the chip.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE_SORVEL_G, 48,
    {
        chipcfg::Named(17, 100, 0x0100, 0x0231,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 6},
                       chipcfg::Reg{FP_REG_DAC0, 0x0808},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x1D2E},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x4253}),
        chipcfg::Plain(117, 0, 0x0140, 0x0342),
        chipcfg::Named(117, 44, 0x0180, 0x0453,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2008}),
        chipcfg::Named(161, 28, 0x01C0, 0x0564, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(189, 24, 0x0200, 0x0675, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(213, 0, 0x0240, 0x0786),
        chipcfg::Plain(213, 0, 0x0280, 0x0897),
        chipcfg::Plain(213, 0, 0x02C0, 0x09A8),
    }};
// Sections of length 0 still take a place in the list, and they share their first number with the
// next section. Removing one would move the later sections up.
static_assert(chipcfg::Valid(kConfigDesc), "SorvelG register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE_SORVEL_G>(kConfigDesc);

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_COMMON, ctx, interruptCode, eventBits);
}

constexpr ChipConfigDefault kDefault = {kConfig.data(), static_cast<u32>(kConfig.size())};
// The NAV window takes 54 rows of 16 pixels, using each third image row from 0 to 159, so its
// buffer needs 1728 bytes.
constexpr FSeriesModule kModule = {&kDefault, {6, 0, 256, 54, 176, 128, 56, 4, 16, 0}, {54, 54, 16, 0, 0, 3}};

// The step of a DAC change is this over the tcode.
constexpr u32 kDacStepDividend = 5120;

// Turns a code from the record into the tcode and difference. On failure neither output is
// written, and the 0 makes FSeriesSetTcode store the defaults.
u32 DecodeTcode(const u8* otp, u32 size, u16* tcode, u16* diff) {
    u8 code = 0;
    if (SorvelGGetTcodeCode(otp, size, &code) == 0) return 0;
    OtpTcodeFromCode(code, tcode, diff);
    return 1;
}

// One register of one section of the 224-byte list.
void PatchReg(u8* list, u32 size, u32 section, u16 reg, u16 value, const char* failure) {
    u8 start = 0;
    u16 end = 0;
    // The bounds are looked up first, and the short circuit keeps the write from running with
    // bounds that were not found. A failure is only logged, so the other patches still go in.
    if (ChipConfigSection(list, size, section, &start, &end) == 0 ||
        _SorvelGModifyConfigReg(list, size, start, end, reg, value) == 0) {
        WQ_LOGE("%s", failure);
    }
}

// The tcode and delta go in whether decoded or the defaults, then the DAC
// (with its backup bytes).
void Patch(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8* list, u32 size) {
    WQ_LOGI("OTP tcode %d, fdt delta %d", ctx->tcode, ctx->fdtDiff);
    // With the defaults of 128 and 21 these two writes put in 0x0080 and 0x1580, the values the
    // default list already holds.
    PatchReg(list, size, CHIP_CONFIG_SECTION_IMAGE, FP_REG_TCODE, ctx->tcode, "set image tcode failed");
    PatchReg(list, size, CHIP_CONFIG_SECTION_FDT, FP_REG_FDT_DELTA,
             static_cast<u16>(((ctx->fdtDiff & 0xFFu) << 8) | 0x80u), "set fdt Delta failed");
    u8 dacCode = 0;
    SorvelGGetDacCode(otp, otpSize, &dacCode);
    // A code of 0x80 gives 128 * 16 + 8 = 2056, or 0x0808, the same as the default list's DAC. The
    // largest code, 255, gives 4088, so the cast loses nothing.
    ctx->dac[0] = static_cast<u16>(dacCode * 16u + 8u);
    WQ_LOGI("OTP dac 0x%x", ctx->dac[0]);
    if (ctx->dac[0] != 0) {
        // Makes this the calibrated value that SorvelGSetRegDac raises, lowers and restores from.
        memcpy(ctx->defaultDac, ctx->dac, sizeof(ctx->defaultDac));
        PatchReg(list, size, CHIP_CONFIG_SECTION_COMMON, FP_REG_DAC0, ctx->dac[0], "set dac failed");
    }
}

using Slots = FSeriesSlots<kModule, DecodeTcode, Patch>;

}  // namespace

extern "C" {

u32 SorvelGSetRegDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request) {
    (void)dacIndex;  // SorvelG has one DAC register
    if (ctx == nullptr || request == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The tcode comes from the context, so it is the decoded or default one of the last list
    // build. At 128 the step is 40, which the call below scales to 640.
    const u16 step = FSeriesDacStep(kDacStepDividend, ctx->tcode);
    WQ_LOGT("dac delta: 0x%x, imageTcode: 0x%x", step, ctx->tcode);
    u16 value = 0;
    // The value is worked out before the chip is touched, so an unknown purpose leaves its mode
    // and register as they were.
    if (!FSeriesDacByPurpose(request->purpose, request->values[0], ctx->defaultDac[0], static_cast<u16>(step * 16u),
                             &value)) {
        return 0;
    }
    // The register is written only once the switch to idle has succeeded.
    if (FpContextSwitchToIdle(ctx) == 0) return 0;
    WQ_LOGD("default dac[0] value: 0x%x, new dac value: 0x%x", ctx->defaultDac[0], value);
    // Only the chip register changes: ctx->defaultDac stays as the base for the next request.
    return FpContextWriteWord(ctx, FP_REG_DAC0, value);
}

}  // extern "C"

namespace {

// Starts from the shared table and replaces slots afterwards; the order matters for FpCheckOtp,
// which Slots::Interf() has already set to the 32-byte check.
constexpr FpInterf MakeInterf() {
    FpInterf t = Slots::Interf();
    t.FpReadReg = SorvelGMcuReadRegister;  // the reply as it arrives
    t.FpCheckOtp = FSeriesCheckOtpWith<SorvelGCheckOtp>;
    t.FpGetImageSampleSize = FpGetLayoutSampleSize;
    t.FpConvertImageSample = FpConvertImageSampleStub;  // no plain conversion for its layout
    t.FpGetFdtManualBase = SorvelGMcuGetFdtManualBase;
    t.FpSetRegDac = SorvelGSetRegDac;
    return t;
}

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_G, 1, 1, "VYX4103", 0x2208, 176, 54, 16, 54, 20, 32};
constexpr FpInterf kInterf = MakeInterf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

const FingerPrint g_sorvelG = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

const ChipConfigDefault g_sorvelGConfig = kDefault;

}  // extern "C"

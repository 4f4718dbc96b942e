// DunmereHS: VYX4301 RV3 (its NAV frame is a full image).
#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "iohub/io_request.h"
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

// Describes one sensor chip to the generic driver: a register list built at compile time, and the
// function tables through which the driver calls. The OTP supplies the tcode, the DAC codes and
// the finger-detect offset; the DACs are kept in the context, while the offset is patched into the
// list. A download sends the list and then writes the DACs from the context, so the OTP must have
// been read before. Image capture and the NAV base share one image command.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 112,
    {
        chipcfg::Named(17, 96, 0x0100, 0x0143,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 4},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x1F30},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x4657}),
        chipcfg::Plain(113, 44, 0x0140, 0x0254),
        chipcfg::Named(157, 44, 0x0180, 0x0365,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2008}),
        chipcfg::Named(201, 28, 0x01C0, 0x0476, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(229, 24, 0x0200, 0x0587, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(253, 0, 0x0240, 0x0698),
        chipcfg::Plain(253, 0, 0x0280, 0x07A9),
        chipcfg::Plain(253, 3, 0x02C0, 0x08BA),
    }};
// In each row the first two numbers add up to the first number of the next row: 17 + 96 = 113, 113
// + 44 = 157, and so on up to 253 + 3 = 256. A list that Valid rejects stops the build.
static_assert(chipcfg::Valid(kConfigDesc), "DunmereHS register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

// Fixes the interrupt map, so that the function fits the parser table.
u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_COMMON, ctx, interruptCode, eventBits);
}

// Holds only a pointer and a size, so kConfig must outlive it; as a namespace constant it does.
constexpr ChipConfigDefault kDefault = {kConfig.data(), static_cast<u32>(kConfig.size())};
// Its NAV frame is a full image: no window is cut.
constexpr FSeriesModule kModule = {&kDefault, {5, 0, 128, 64, 80, 128, 8, 4, 64, 0}, {80, 64, 80, 0, 0, 1}};

// The finger-detect offset of byte 27 goes into register 0x0056 as offset + 8.
constexpr u8 kOffsetBase = 8;
// The step of a DAC change is this over the tcode.
constexpr u32 kDacStepDividend = 3840;
// Two command bytes and four 16-bit DAC words: 2 + 4 * 2 = 10.
constexpr u32 kParamBlock = 10;

// Returns 0 and leaves both outputs untouched when the OTP yields no code.
u32 DecodeTcode(const u8* otp, u32 size, u16* tcode, u16* diff) {
    u8 code = 0;
    if (DunmereHSGetTcodeCode(otp, size, &code) == 0) return 0;
    OtpTcodeFromCodeDunmere(code, tcode, diff);
    WQ_LOGI("tcode: 0x%x, diff: 0x%x", *tcode, *diff);
    return 1;
}

// The DACs go to the context (restored after every download); the offset
// into the list.
void Patch(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8* list, u32 listSize) {
    DunmereHSGetDacFromOtp(ctx, otp, otpSize);
    FSeriesPatchFdtOffset(otp, otpSize, OTP_FDT_OFFSET_64, kOffsetBase, list, listSize);
}

using Slots = FSeriesSlots<kModule, DecodeTcode, Patch>;

// DAC 0 has a register of its own; the others lie two apart, so index 1 is at base + 2 and index 3
// at base + 6.
u16 DacRegister(u32 index) { return static_cast<u16>(index == 0 ? FP_REG_DAC0 : FP_REG_DAC_BASE + 2u * index); }

}  // namespace

extern "C" {

u32 DunmereHSSetRegDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request) {
    if (ctx == nullptr || request == nullptr || dacIndex > DAC_INDEX_ALL) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // A tcode of 0x80 gives a step of 3840 / 128 = 30.
    const u16 step = FSeriesDacStep(kDacStepDividend, ctx->tcode);
    u16 values[4];
    // All four values are worked out before the chip is touched, even if only one DAC is wanted,
    // so a refused request writes nothing.
    for (u32 i = 0; i < 4; ++i) {
        if (!FSeriesDacByPurpose(request->purpose, request->values[i], ctx->defaultDac[i], step, &values[i])) {
            return 0;
        }
    }
    // The chip must be idle before the first register write.
    if (FpContextSwitchToIdle(ctx) == 0) return 0;
    for (u32 i = 0; i < 4; ++i) {
        if (dacIndex != DAC_INDEX_ALL && dacIndex != i) continue;
        // DAC 0 takes its code as code * 16 + 8.
        const u16 value = i == 0 ? static_cast<u16>(values[0] * 16u + 8u) : values[i];
        // A failed write ends the loop, and DACs written before it keep their new values.
        if (FpContextWriteWord(ctx, DacRegister(i), value) == 0) return 0;
    }
    return 1;
}

u32 DunmereHSGetImage(FingerPrintContext* ctx, u8* buffer, u32 size) {
    const u32 imageSize = FSeriesImageBytes(ctx, buffer, size, 0);
    if (imageSize == 0) return 0;
    // The block with the DACs is built and logged; the chip takes only its
    // first two bytes.
    u8 param[kParamBlock] = {0x01, 0x00};
    // The same form as in DunmereHSSetRegDac: code 100 becomes 1608.
    WqPutLe16(param + 2, static_cast<u16>(ctx->defaultDac[0] * 16u + 8u));
    // The words for DACs 1 to 3 start at bytes 4, 6 and 8 and fill the block to its end.
    for (u32 i = 1; i < 4; ++i) WqPutLe16(param + 2 + 2 * i, ctx->defaultDac[i]);
    WQ_LOG_HEX(LOG_LEVEL_DUMP, "param", param, sizeof(param));
    // With a length of 2 the DAC words stay behind, so a changed DAC takes effect only through
    // DunmereHSSetRegDac.
    if (_FpMcuSendCmd(GetIoHub(ctx), FP_CMD_IMAGE, param, 2, buffer, imageSize, GetAckTimeout(ctx),
                      GetDataInTimeout(ctx)) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

}  // extern "C"

namespace {

// The list, then the DACs as calibrated.
u32 DownloadChipConfig(FingerPrintContext* ctx, const u8* list, u32 listSize) {
    // The list goes first, and the DACs are written only once it has arrived.
    if (FpMcuDownloadChipConfig(ctx, list, listSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    // The zeros are mere fill; the calibrated codes are in ctx->defaultDac, where Patch had them
    // stored.
    DacRequest restore = {DAC_PURPOSE_RESTORE, {0, 0, 0, 0}, 0};
    if (DunmereHSSetRegDac(ctx, DAC_INDEX_ALL, &restore) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

// The whole image is the NAV base.
u32 GetNavBase(FingerPrintContext* ctx, u8* buffer, u32 size) {
    WQ_ENTER();
    const u32 imageSize = FSeriesImageBytes(ctx, buffer, size, 1);
    if (imageSize == 0) return 0;
    // Called through the table, so the NAV base follows whatever image function is installed
    // there, and with the computed image size rather than the caller's buffer size.
    if (ctx->fingerPrint->Interf->FpGetImage(ctx, buffer, imageSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_EXIT();
    return 1;
}

// Starts from the shared slots and replaces those that differ for this chip; the assignments must
// come after the copy, or it would overwrite them.
constexpr FpInterf MakeInterf() {
    FpInterf t = Slots::Interf();
    t.FpDownloadChipConfig = DownloadChipConfig;
    t.FpCheckOtp = FSeriesCheckOtpWith<DunmereHSCheckOtp>;
    t.FpGetImage = DunmereHSGetImage;
    t.FpGetImageSampleSize = FpGetLayoutSampleSize;
    t.FpGetNavBase = GetNavBase;
    t.FpGetNavSampleSize = FpGetLayoutSampleSize;
    t.FpSetRegDac = DunmereHSSetRegDac;
    return t;
}

const FingerPrintInfo kInfo = {CHIP_TYPE_DUNMERE_HS, 1, 1, "VYX4301 RV3", 0x2504, 80, 64, 80, 64, 12, 64};
constexpr FpInterf kInterf = MakeInterf();
const FpParser kParser = {FpParseImage, FpParseNav, ParseInt};

}  // namespace

extern "C" {

// Keeps the addresses of the three tables above, which therefore need static storage.
const FingerPrint g_dunmereHS = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

// Copies the pointer and size, not the bytes: both refer to the same kConfig array.
const ChipConfigDefault g_dunmereHSConfig = kDefault;

}  // extern "C"

// SorvelFn: VYX4102.
#include "common/wq_log.h"
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

// Runs on the shared F-series operations and adds handling for one OTP byte, the finger-detect
// offset. CheckOtp hides that byte while the record is checked and puts it back, and PatchOffset
// later reads it to adjust the register list. The rest is constant data that FSeriesSlots turns
// into the function table, with the OTP slot then replaced.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 96,
    {
        chipcfg::Named(17, 96, 0x0100, 0x0312,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 7},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x1B2C},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x3E4F}),
        chipcfg::Plain(113, 36, 0x0140, 0x0423),
        chipcfg::Named(149, 44, 0x0180, 0x0534,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2008}),
        chipcfg::Named(193, 20, 0x01C0, 0x0645, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(213, 16, 0x0200, 0x0756, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(229, 0, 0x0240, 0x0867),
        chipcfg::Plain(229, 20, 0x0280, 0x0978),
        chipcfg::Plain(249, 3, 0x02C0, 0x0A89),
    }};
static_assert(chipcfg::Valid(kConfigDesc), "SorvelFn register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_COMMON, ctx, interruptCode, eventBits);
}

constexpr ChipConfigDefault kDefault = {kConfig.data(), static_cast<u32>(kConfig.size())};
// The NAV window takes 24 rows of 108 pixels from image rows 9, 12 and so on up to 78, so its
// buffer needs 5184 bytes.
constexpr FSeriesModule kModule = {&kDefault, {7, 0, 256, 88, 108, 128, 9, 3, 24, 0}, {108, 24, 108, 9, 0, 3}};

// The finger-detect offset of byte 17 goes into register 0x0056 as offset + 8.
constexpr u8 kOffsetBase = 8;

// Byte 17 was programmed after the record's check byte: it is checked as 0
// and given back whatever the check says.
u32 CheckOtp(FingerPrintContext* ctx, u8* otp, u32 size) {
    // The byte is read and written in place, so size must be greater than its index; a record
    // ending just before it is refused.
    if (ctx == nullptr || otp == nullptr || size <= OTP_FDT_OFFSET_SORVEL_FN) {
        WQ_LOGE("invalid param, otp size: %d", static_cast<int>(size));
        return 0;
    }
    const u8 offset = otp[OTP_FDT_OFFSET_SORVEL_FN];
    // This changes the caller's own buffer, which must be writable and must not be read elsewhere
    // until the byte is restored.
    otp[OTP_FDT_OFFSET_SORVEL_FN] = 0;
    const u32 ok = FSeriesCheckOtp32(ctx, otp, size);
    // Must run before any return. If the byte stayed 0, the same buffer passed on to GetChipConfig
    // would have lost the offset that PatchOffset looks for.
    otp[OTP_FDT_OFFSET_SORVEL_FN] = offset;
    return ok;
}

// An offset of 3 gives a low byte of 11. With no offset the register keeps the list's 0x2008,
// whose low byte already equals kOffsetBase.
void PatchOffset(FingerPrintContext*, const u8* otp, u32 otpSize, u8* list, u32 listSize) {
    FSeriesPatchFdtOffset(otp, otpSize, OTP_FDT_OFFSET_SORVEL_FN, kOffsetBase, list, listSize);
}

using Slots = FSeriesSlots<kModule, _SorvelFSerGetTcodeAndDiffFromOtp, PatchOffset>;

constexpr FpInterf MakeInterf() {
    FpInterf t = Slots::Interf();
    // Has to follow Slots::Interf(), which fills this slot with the plain 32-byte check.
    t.FpCheckOtp = CheckOtp;
    return t;
}

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_FN, 1, 1, "VYX4102", 0x220C, 108, 88, 108, 24, 24, 32};
constexpr FpInterf kInterf = MakeInterf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

const FingerPrint g_sorvelFn = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

const ChipConfigDefault g_sorvelFnConfig = kDefault;

}  // extern "C"

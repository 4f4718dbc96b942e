// SorvelF: VYX4101, the reference member of the F series.
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

// Describes one chip by constants alone: the register list is built at compile time, joined with
// the detector block and NAV window in kModule, and turned by FSeriesSlots into the function
// table. It has no OTP or DAC code of its own, so the shared 32-byte check and the shared patches
// serve it. The exported device object ties the tables to the parser and the default IO.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 0,
    {
        chipcfg::Named(17, 84, 0x0100, 0x0321,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 7},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2008},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x1A2B},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x3C4D}),
        chipcfg::Named(101, 36, 0x0140, 0x0456, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(137, 36, 0x0180, 0x0567,
                       chipcfg::Reg{FP_REG_TCODE, 0x0100},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580}),
        chipcfg::Named(173, 28, 0x01C0, 0x0678, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(201, 28, 0x0200, 0x0789, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(229, 4, 0x0240, 0x089A),
        chipcfg::Plain(233, 4, 0x0280, 0x09AB),
        chipcfg::Plain(237, 19, 0x02C0, 0x0ABC),
    }};
// Each section's first number plus its second is the first number of the next, as in 17 + 84 =
// 101. Resizing one section means moving those after it.
static_assert(chipcfg::Valid(kConfigDesc), "SorvelF register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_SORVEL_F, ctx, interruptCode, eventBits);
}

constexpr ChipConfigDefault kDefault = {kConfig.data(), static_cast<u32>(kConfig.size())};
// The NAV window takes 14 rows of 108 pixels from image rows 12, 16 and so on up to 64, which
// needs a 3024-byte buffer.
constexpr FSeriesModule kModule = {&kDefault, {7, 0, 256, 88, 108, 128, 12, 4, 14, 0}, {108, 14, 108, 12, 0, 4}};

using Slots = FSeriesSlots<kModule, _SorvelFSerGetTcodeAndDiffFromOtp, nullptr>;

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_F, 1, 1, "VYX4101", 0x2202, 108, 88, 108, 14, 24, 32};
constexpr FpInterf kInterf = Slots::Interf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

const FingerPrint g_sorvelF = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

// Copies only the pointer and the size, so this and kModule refer to the same bytes of kConfig.
const ChipConfigDefault g_sorvelFConfig = kDefault;

}  // extern "C"

// SorvelL: VYX4105 (its frames have no known layout).
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

// The first two numbers of the entries chain: 17 + 108 = 125, 125 + 36 = 161 and so on up to 229,
// where the three entries of length 0 sit. A changed length therefore shifts the entries after it.
// FP_REG_TCODE stands in three entries with the same default, so a new default has to go into all
// three.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 24,
    {
        chipcfg::Named(17, 108, 0x0100, 0x0132,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 7},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x1E2F},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x4455}),
        chipcfg::Plain(125, 36, 0x0140, 0x0243),
        chipcfg::Named(161, 36, 0x0180, 0x0354,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2008}),
        chipcfg::Named(197, 16, 0x01C0, 0x0465, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(213, 16, 0x0200, 0x0576, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(229, 0, 0x0240, 0x0687),
        chipcfg::Plain(229, 0, 0x0280, 0x0798),
        chipcfg::Plain(229, 0, 0x02C0, 0x08A9),
    }};
// Evaluated at compile time: a description that Valid rejects stops the build.
static_assert(chipcfg::Valid(kConfigDesc), "SorvelL register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    // The parser slot has no argument for a map, so this wrapper binds the common one.
    return FpParseIntWithMap(FP_INT_MAP_COMMON, ctx, interruptCode, eventBits);
}

// Points into kConfig instead of holding the bytes, so kConfig needs static storage.
constexpr ChipConfigDefault kDefault = {kConfig.data(), static_cast<u32>(kConfig.size())};
constexpr FSeriesModule kModule = {&kDefault, {7, 0, 256, 112, 132, 128, 10, 4, 24, 0}, {132, 24, 132, 10, 0, 4}};

using Slots = FSeriesSlots<kModule, _SorvelFSerGetTcodeAndDiffFromOtp, nullptr>;

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_L, 1, 1, "VYX4105", 0x2205, 132, 112, 132, 24, 24, 32};
constexpr FpInterf kInterf = Slots::Interf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

// A const object at namespace scope has internal linkage unless an earlier declaration says
// extern; the extern "C" braces alone do not change that.
const FingerPrint g_sorvelL = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

const ChipConfigDefault g_sorvelLConfig = kDefault;

}  // extern "C"

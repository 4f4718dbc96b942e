// What the chip modules share: their context operations, the F-series
// interface table that each module starts from, and each module's default
// register list.
#pragma once

#include "IoStub/io_stub.h"
#include "common/fp_interf.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"

#ifdef __cplusplus
extern "C" {
#endif

// CreateContext and FreeContext of the modules with the common context.
FingerPrintContext* FpModuleCreateContext(FingerPrintCreateParam* param);
void FpModuleFreeContext(FingerPrintContext* ctx);

// A module's default register list (the checksum word is not set).
typedef struct ChipConfigDefault {
    const u8* list;
    u32 size;
} ChipConfigDefault;

extern const ChipConfigDefault g_sorvelFConfig;
extern const ChipConfigDefault g_sorvelFnConfig;
extern const ChipConfigDefault g_sorvelHConfig;
extern const ChipConfigDefault g_sorvelGConfig;
extern const ChipConfigDefault g_sorvelLConfig;
extern const ChipConfigDefault g_sorvelFnHvConfig;
extern const ChipConfigDefault g_sorvelHuHvConfig;
extern const ChipConfigDefault g_dunmereHSConfig;

#ifdef __cplusplus
}

// The F-series interface: the chip commands and common routines in their
// slots; the slots that each module fills with its own operation start as
// the "not implemented" defaults.
constexpr FpInterf FSeriesInterf() {
    return FpInterf{
        InterruptIsrStub,          // 0
        FpExecCmdStub,             // 1
        FpMcuReadRegister,         // 2
        FpMcuWriteRegister,        // 3
        FpMcuResetFingerPrint,     // 4
        SorvelGetChipId,           // 5
        FpGetChipConfigStub,       // 6 module's own
        FpMcuDownloadChipConfig,   // 7
        FpMcuGetOtp,               // 8
        FpCheckOtpStub,            // 9 module's own
        FpGetFdtInitParamStub,     // 10 module's own
        FpGetOtpDetailsStub,       // 11
        FpGetImageStub,            // 12
        FpGetImageHvStub,          // 13 HV series only
        FpGetImageSampleSize,      // 14
        FpConvertImageSample,      // 15
        FpGetFdtManualBaseStub,    // 16
        FpGetNavBaseStub,          // 17 module's own
        FpGetNavSampleSizeStub,    // 18
        FpGetFdtDeltaStub,         // 19
        FpCalcFdtUpBaseStub,       // 20
        FpCalcFdtDownBaseStub,     // 21
        FpMcuSwitchToFdtDown,      // 22
        FpMcuSwitchToFdtUp,        // 23
        FpMcuSwitchToFFMode,       // 24
        FpMcuSwitchToIdleMode,     // 25
        FpMcuSwitchToSleepMode,    // 26
        SorvelGetRegDac,           // 27
        SorvelSetRegDac,           // 28
        FpGetDacByPurposeStub,     // 29 HV series only
        FpGetImageForMP,           // 30
    };
}
#endif

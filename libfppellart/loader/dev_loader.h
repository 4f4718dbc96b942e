// The device loader: brings one sensor device up when a session starts (MCU
// context, wake-up, self check, firmware and key stages, chip reset, chip ID,
// chip descriptor and context, capture logic) and reports each stage to the
// caller's notify callback; Unload tears the device down again.
#pragma once

#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Event numbers the loader reports.
#define DEV_LOADER_EVENT_MCU_FAILED 3319u
#define DEV_LOADER_EVENT_FP_FAILED 3320u
#define DEV_LOADER_RESULT_FAILED (-10)
// The keyboard's USB product runs the firmware stage before the key stage.
#define DEV_LOADER_PRODUCT_KEYBOARD 0x5111u
#define DEV_LOADER_RESET_PAUSE_MS 10u

// What is loaded: one record per library while a device is up.
typedef struct DevLoaderContext {
    const McuModule* mcuModule;
    McuContext* mcuContext;
    const McuInterf* mcuInterf;
    const FingerPrint* fingerPrint;
    FingerPrintContext* fpContext;
    const FpInterf* fpInterf;
    const LogicOps* logicOps;
    LogicContext* logicContext;
    const LogicInterf* logicInterf;
    FpConfig* config;
} DevLoaderContext;

// The loader over the MCU (the one the library uses) and the SPI loader,
// which nothing selects.
extern const DevLoader McuDevLoader;
extern const DevLoader SpiDevLoader;

// The loader's record while a device is loaded, else NULL.
const DevLoaderContext* DevLoaderCurrent(void);

#ifdef __cplusplus
}
#endif

// The library's device configuration: feature switches and the device
// objects in force.
#include "common/fp_context.h"
#include "mcu/mcu_stm32.h"
#include "mcufw/mcu_fw_images.h"

extern "C" {

DeviceConfig g_deviceConfig = {
    1,                 // usbReader
    0,                 // resetOnTlsFail
    1,                 // secureLink
    1,                 // reserved0
    1,                 // pov
    0,                 // reserved1
    1,                 // pwrBtnShield
    0,                 // brokenCheck
    0,                 // shieldPolarity
    {0, 0},            // reserved2
    0,                 // povTimer
    {0, 0, 0, 0},      // reserved3
    &g_stmMcuModule,   // mcuModule
    nullptr,           // fingerPrint
    &g_mcuFirmwareQn,  // mcuFirmware
    nullptr,           // tlsEvent
};

}  // extern "C"

// MCU commands that the MCU layer sends itself, the MCU operations built on
// them, and the firmware version text split into its fields.
#pragma once

#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// MCU opcodes.
#define MCU_CMD_NOP 0x00u
#define MCU_CMD_IMAGE 0x20u
#define MCU_CMD_IMAGE_ALT 0x22u
#define MCU_CMD_SLEEP 0x60u
#define MCU_CMD_REG_READ 0x82u
#define MCU_CMD_EC_GPIO 0x94u
#define MCU_CMD_DEVICE_INFO 0x98u
#define MCU_CMD_DRV_STATE 0x96u
#define MCU_CMD_DRV_STATE_KEYBOARD 0x97u
#define MCU_CMD_RESET 0xA2u
#define MCU_CMD_ERASE_APP 0xA4u
#define MCU_CMD_VERSION 0xA8u
#define MCU_CMD_LOW_POWER 0xACu
#define MCU_CMD_MCU_STATE 0xAEu
#define MCU_CMD_POV_IMAGE 0xD2u

// Kinds of the reset command.
#define MCU_RESET_MCU 0x3202u
#define MCU_RESET_SENSOR 0x1405u
#define MCU_RESET_BOTH 0x3203u

// Device information reply: a status byte (1: valid) and 12 information
// bytes.
#define MCU_DEVICE_INFO_SIZE 13u

#define MCU_REENUM_WAIT_MS 10000u
#define MCU_VERSION_FIELD_SIZE 32u

typedef struct FirmwareVersion {
    char text[128];
    char chip[MCU_VERSION_FIELD_SIZE];
    char platform[MCU_VERSION_FIELD_SIZE];
    char mode[MCU_VERSION_FIELD_SIZE];
    char number[MCU_VERSION_FIELD_SIZE];
} FirmwareVersion;

// Splits "chip_platform_mode_number"; 1 done, 0 refused (fewer than three
// '_', a field longer than 31 characters).
u32 ExtractFirmwareVersion(const char* text, FirmwareVersion* out);

// Sends one command on the context's hub: the reply (if any) goes to
// reply/replySize (in: buffer size, out: reply length).
u32 McuSendCommand(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize, u32 ackMs,
                   u32 dataMs);
// Reads the version text (command 0xA8) into a buffer that is always
// terminated, with the given time-outs.
u32 McuReadVersion(McuContext* ctx, char* buffer, u32 size, u32 ackMs, u32 dataMs);

// McuInterf operations shared by the drivers.
u32 McuSendNop(McuContext* ctx);
u32 McuResetFingerPrint(McuContext* ctx);
u32 McuResetFpAndMcu(McuContext* ctx);
u32 McuGetChipId(McuContext* ctx, u32* chipId);
u32 McuGetFirmwareVersion(McuContext* ctx, char* buffer, u32 size);
u32 McuGetEcGpioStatus(McuContext* ctx, u8* status);
u32 McuEraseApp(McuContext* ctx, u8 argument);
// Reads the device information (command 0x98 with two zero bytes) with the
// context's time-outs into reply (*size: capacity in, reply length out).
u32 McuGetDeviceInfo(McuContext* ctx, u8* reply, u32* size);

// The STM32 driver's operations.
u32 StmMcuSelfCheck(McuContext* ctx);
u32 StmMcuResetMcu(McuContext* ctx, u32 kind);
u32 StmMcuSetDrvState(McuContext* ctx, u8 state);
u32 StmMcuSetLowPowerDisable(McuContext* ctx, u8 value);
u32 StmMcuGetPovImage(McuContext* ctx, u8* buffer, u32* length);
u32 StmMcuRetrieveImage(McuContext* ctx, u8* buffer, u32* length);
u32 StmMcuSwitchToSleepMode(McuContext* ctx, McuFdtRecord* fdt);
u32 StmMcuHotplugEvent(McuContext* ctx, u8 kind, void* reader);
u32 StmMcuGetProductionR(McuContext* ctx, u8* out, u32 length);

#ifdef __cplusplus
}
#endif

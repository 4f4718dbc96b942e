// The first MCU driver (Olbrin), for the earlier MCU platform: its module
// descriptor and tables. The library does not select it; its firmware and
// key operations always fail, so a device cannot be loaded with it.
#pragma once

#include "common/mcu_interf.h"
#include "common/wq_types.h"
#include "mcu/mcu_context.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OLBRIN_CMD_DRV_STATE 0xC4u
#define OLBRIN_CMD_SSO 0xC8u
#define OLBRIN_CMD_POV_CFG 0xACu
#define OLBRIN_CMD_EC_CTRL 0xAEu
// A TLS frame whose type byte has this bit carries a plain prefix.
#define OLBRIN_TLS_PREFIX_FLAG 0x02u
#define OLBRIN_TLS_PREFIX_SIZE 9u
// The prefix's last bytes lead the message data.
#define OLBRIN_TLS_PREFIX_KEPT 5u
#define OLBRIN_TLS_FRAME_PAUSE_US 1000u

extern const McuModule g_olbrinMcuModule;
extern const McuIo g_olbrinMcuIo;
extern const McuParser g_olbrinMcuParser;
extern const McuInterf g_olbrinMcuInterf;
extern const McuTlsFormat g_olbrinTlsFormat;

McuContext* OlbrinMcuCreateContext(McuContextParam* param);

// Link frames.
u32 OlbrinMcuSendCmd(void* ctx, void* reader, u16 cmd, const u8* payload, u16 length, u32 withChecksum);
u32 OlbrinMcuWriteTls(void* ctx, void* reader, const u8* record, u32 length);
u32 OlbrinMcuWriteRaw(void* ctx, void* reader, const u8* data, u32 length);
u32 OlbrinMcuRecvPackage(McuContext* ctx, const u8* data, u32 length);

// Operations of its own.
u32 OlbrinMcuSelfCheck(McuContext* ctx);
u32 OlbrinMcuSendNop(McuContext* ctx);
u32 OlbrinMcuResetMcu(McuContext* ctx, u32 kind);
u32 OlbrinMcuGetPovImage(McuContext* ctx, u8* buffer, u32* length);
u32 OlbrinMcuRetrieveImage(McuContext* ctx, u8* buffer, u32* length);
u32 OlbrinMcuUpdateFirmware(McuContext* ctx, u32* out);
u32 OlbrinMcuProcessPsk(McuContext* ctx);
u32 OlbrinStartTls(McuContext* ctx);
u32 OlbrinStopTls(McuContext* ctx);
u32 OlbrinMcuSetDrvState(McuContext* ctx, u8 state);
u32 OlbrinMcuSetPovCfg(McuContext* ctx, const u8* data, u32 length);
u32 OlbrinMcuSetEcCtrl(McuContext* ctx, u8 a, u8 b);
u32 OlbrinMcuSwitchToSleepMode(McuContext* ctx, McuFdtRecord* fdt);
u32 OlbrinMcuWakeUp(McuContext* ctx);
u32 OlbrinMcuSetSso(McuContext* ctx, const u8* data, u32 length);

#ifdef __cplusplus
}
#endif

// MCU firmware update: compares the MCU's application version with the
// carried image, erases the application and restarts the MCU into its
// loader when it must be replaced, writes the image in 1008-byte frames,
// has the MCU check it by CRC and restarts the MCU into the new
// application.
//
// Every MCU command goes through an McuFwLink: the real one sends on the
// context's I/O hub; tests drive the same decisions with a scripted MCU.
#pragma once

#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_CMD_FW_FRAME 0xF0u
#define MCU_CMD_FW_CHECK 0xF4u
#define MCU_FW_FRAME_SIZE 1008u
#define MCU_FW_ERASE_ARG 200u
#define MCU_FW_RESET_PAUSE_MS 200u
#define MCU_FW_VERSION_TRIES 5u
#define MCU_FW_VERSION_TIMEOUT_MS 2000u
#define MCU_FW_VERSION_RETRY_MS 100u

// The MCU commands the firmware update and the key provisioning send.
typedef struct McuFwLink {
    // One command with its waits (0: not awaited). reply/replySize as
    // McuSendCommand: in the buffer size, out the reply length. 1 sent and
    // answered as asked, 0 failed.
    u32 (*SendCommand)(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize,
                       u32 ackMs, u32 dataMs);
    // The MCU reset (0xA2 0x3202) and the wait for the MCU to leave USB and
    // come back. 1 back, 0 not.
    u32 (*ResetAndWait)(McuContext* ctx);
} McuFwLink;

// The MCU reached through the context's I/O hub.
extern const McuFwLink g_mcuFwLink;

// The McuInterf operations (slots 16 and 15) and the frame writer.
u32 UpdateFirmware(McuContext* ctx, u32* out);
u32 UpdateApp(McuContext* ctx, u32* out);
u32 _WriteFw(McuContext* ctx, const u8* data, u32 size);

// The same over a given link.
u32 McuFwUpdateFirmware(McuContext* ctx, u32* out, const McuFwLink* link);
u32 McuFwUpdateApp(McuContext* ctx, u32* out, const McuFwLink* link);
u32 McuFwWriteFrames(McuContext* ctx, const u8* data, u32 size, const McuFwLink* link);

// Reads the MCU's version text (0xA8) into a terminated buffer of size
// bytes with the given waits. 1/0.
u32 McuFwReadVersion(McuContext* ctx, const McuFwLink* link, char* buffer, u32 size, u32 ackMs, u32 dataMs);

// Erases the application (only its acknowledgement awaited, one retry) and
// restarts the MCU into its loader: 1 when the MCU came back, 0 otherwise.
// The waits are the erase's own; the context's time-outs never change.
u32 McuFwEraseAndRestart(McuContext* ctx, const McuFwLink* link);

#ifdef __cplusplus
}
#endif

// The MCU commands of the MCU layer: self check, resets and the wait for
// the MCU to come back on USB, chip ID, firmware version, driver state,
// low-power switch, MCU state and POV image, sleep mode and hot-plug
// tracking.
#include "mcu/mcu_cmd.h"

#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "iohub/io_hub.h"
#include "mcu/mcu_context.h"

namespace {

// Used for both the acknowledgement and the data wait, but just for the first version read of a
// keyboard in StmMcuSelfCheck; the second read there goes back to the context's own timeouts.
constexpr u32 kKeyboardVersionTimeoutMs = 150;
// Reply sizes asked for by StmMcuGetPovImage. Its stack buffer has the keyboard size for both
// products, so this value must stay the larger of the two.
constexpr u32 kMcuStateSizeKeyboard = 22;
constexpr u32 kMcuStateSize = 10;
constexpr u32 kDrvStatePauseUs = 5000;

bool Keyboard(const McuContext* ctx) { return McuProductId(ctx) == MCU_PRODUCT_KEYBOARD; }

// The cast checks nothing: ctx must be the head of a StmMcuContext. The functions that read
// reenumEvent, hotplugState or productionR through it rely on that.
StmMcuContext* Stm(McuContext* ctx) { return reinterpret_cast<StmMcuContext*>(ctx); }

u32 Ack(McuContext* ctx) { return GetAckTimeout(ctx); }
u32 Data(McuContext* ctx) { return GetDataInTimeout(ctx); }

u32 SendReset(McuContext* ctx, u32 kind, u8* reply, u32* replySize, u32 ackMs, u32 dataMs) {
    // The kind travels low byte first: 0x0102 would go out as 02 01.
    const u8 payload[2] = {static_cast<u8>(kind & 0xFFu), static_cast<u8>((kind >> 8) & 0xFFu)};
    return McuSendCommand(ctx, MCU_CMD_RESET, payload, sizeof(payload), reply, replySize, ackMs, dataMs);
}

// Copies one '_'-separated field of at most 31 characters.
bool TakeField(const char* begin, const char* end, char* out) {
    const size_t n = static_cast<size_t>(end - begin);
    // The comparison keeps one byte free for the terminator written below. An empty field (n = 0)
    // passes and gives an empty string.
    if (n >= MCU_VERSION_FIELD_SIZE) return false;
    memcpy(out, begin, n);
    out[n] = '\0';
    return true;
}

}  // namespace

extern "C" {

// Cuts the text at its first three underscores into chip, platform, mode and number. Later
// underscores stay in the last field: "A_B_C_D_E" gives A, B, C and "D_E". With fewer than three
// the call fails and the four fields stay empty, though out->text keeps the copy.
u32 ExtractFirmwareVersion(const char* text, FirmwareVersion* out) {
    if (text == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    memset(out, 0, sizeof(*out));
    // Copies one byte less than the array holds, so the zero from the memset above terminates even
    // a text that is cut short. The parsing below works on this copy, not on the caller's string.
    strncpy(out->text, text, sizeof(out->text) - 1);
    const char* p = out->text;
    const char* cuts[3];
    for (int i = 0; i < 3; ++i) {
        cuts[i] = strchr(p, '_');
        if (cuts[i] == nullptr) {
            WQ_LOGE("bad format");
            return 0;
        }
        p = cuts[i] + 1;
    }
    const char* end = out->text + strlen(out->text);
    // Each cut points at the underscore itself, hence the + 1 for the start of the next field. One
    // field that is too long fails the whole parse, and everything is cleared so that no
    // half-filled version is left behind.
    if (!TakeField(out->text, cuts[0], out->chip) || !TakeField(cuts[0] + 1, cuts[1], out->platform) ||
        !TakeField(cuts[1] + 1, cuts[2], out->mode) || !TakeField(cuts[2] + 1, end, out->number)) {
        WQ_LOGE("bad format");
        memset(out, 0, sizeof(*out));
        return 0;
    }
    return 1;
}

// Common path of the commands here, apart from the POV image fetch: it takes the hub from the
// context and turns the hub's result into 0 or 1, logging a failure. Where a reply is wanted,
// callers put the buffer's capacity into *replySize first and find the received length there
// afterwards.
u32 McuSendCommand(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize, u32 ackMs,
                   u32 dataMs) {
    if (IoHubMcuSendCmd(GetIoHub(ctx), cmd, payload, length, reply, replySize, ackMs, dataMs) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

u32 McuReadVersion(McuContext* ctx, char* buffer, u32 size, u32 ackMs, u32 dataMs) {
    if (ctx == nullptr || buffer == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    memset(buffer, 0, size);
    const u8 payload[2] = {0, 0};
    // Goes in as the capacity and comes back as the received length, which places the terminator
    // below. With a 16-byte buffer, a 5-byte reply is ended at index 5, while a full 16-byte reply
    // loses its last byte to the terminator at index 15.
    u32 got = size;
    if (McuSendCommand(ctx, MCU_CMD_VERSION, payload, sizeof(payload), reinterpret_cast<u8*>(buffer), &got, ackMs,
                       dataMs) == 0) {
        return 0;
    }
    // The text from the MCU is not trusted to carry its terminator.
    buffer[got < size ? got : size - 1] = '\0';
    return 1;
}

u32 McuSendNop(McuContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[4] = {0, 0, 0, 0};
    return McuSendCommand(ctx, MCU_CMD_NOP, payload, sizeof(payload), nullptr, nullptr, 0, 0);
}

u32 McuResetFingerPrint(McuContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8 reply[4] = {0, 0, 0, 0};
    u32 got = sizeof(reply);
    if (SendReset(ctx, MCU_RESET_SENSOR, reply, &got, Ack(ctx), Data(ctx)) == 0) return 0;
    // Assembled least significant byte first: 01 02 00 00 is logged as 0x201. The value goes to
    // the log alone; the caller learns just whether the command succeeded.
    const u32 irq = static_cast<u32>(reply[0]) | (static_cast<u32>(reply[1]) << 8) | (static_cast<u32>(reply[2]) << 16) |
                    (static_cast<u32>(reply[3]) << 24);
    WQ_LOGT("irq status: 0x%x", irq);
    return 1;
}

u32 McuResetFpAndMcu(McuContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return SendReset(ctx, MCU_RESET_BOTH, nullptr, nullptr, 0, 0);
}

u32 McuGetChipId(McuContext* ctx, u32* chipId) {
    if (ctx == nullptr || chipId == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[5] = {0x00, 0x00, 0x00, 0x04, 0x00};  // address 0, 4 bytes
    u8 reply[4] = {0, 0, 0, 0};
    u32 got = sizeof(reply);
    if (McuSendCommand(ctx, MCU_CMD_REG_READ, payload, sizeof(payload), reply, &got, Ack(ctx), Data(ctx)) == 0) {
        return 0;
    }
    // A shorter reply would leave zero bytes in the array and yield a plausible but wrong ID, so
    // the length must be exactly 4. On failure *chipId is left untouched.
    if (got != sizeof(reply)) {
        WQ_LOGE("bad chip id length: %d", static_cast<int>(got));
        return 0;
    }
    if (Keyboard(ctx)) WQ_LOGI("the project is keyboard.");
    // Every reader of the chip ID turns the wire bytes into the ID the same
    // way, whatever the product.
    *chipId = ChipIdFromWire(reply);
    return 1;
}

u32 McuGetFirmwareVersion(McuContext* ctx, char* buffer, u32 size) {
    if (ctx == nullptr || buffer == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return McuReadVersion(ctx, buffer, size, Ack(ctx), Data(ctx));
}

u32 McuGetEcGpioStatus(McuContext* ctx, u8* status) {
    if (ctx == nullptr || status == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0, 0};
    u8 reply[2] = {0, 0};
    u32 got = sizeof(reply);
    if (McuSendCommand(ctx, MCU_CMD_EC_GPIO, payload, sizeof(payload), reply, &got, Ack(ctx), Data(ctx)) == 0) return 0;
    // A command can succeed with no data; without this test the initial zero would be reported as
    // a real status.
    if (got == 0) {
        WQ_LOGE("empty reply");
        return 0;
    }
    *status = reply[0];
    return 1;
}

u32 McuEraseApp(McuContext* ctx, u8 argument) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0x00, argument};
    u8 reply[2] = {0, 0};
    u32 got = sizeof(reply);
    return McuSendCommand(ctx, MCU_CMD_ERASE_APP, payload, sizeof(payload), reply, &got, Ack(ctx), Data(ctx));
}

u32 McuGetDeviceInfo(McuContext* ctx, u8* reply, u32* size) {
    if (ctx == nullptr || reply == nullptr || size == nullptr || *size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Clears the full capacity before sending, so *size must be the true size of the buffer on
    // entry.
    memset(reply, 0, *size);
    const u8 payload[2] = {0, 0};
    return McuSendCommand(ctx, MCU_CMD_DEVICE_INFO, payload, sizeof(payload), reply, size, Ack(ctx), Data(ctx));
}

// ---- STM32 driver ---------------------------------------------------------------

u32 StmMcuSelfCheck(McuContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Failures of this step and the next are logged but do not end the check; the outcome rests on
    // the version read and the platform field. Keyboards skip this command because
    // StmMcuSetLowPowerDisable uses it there for the S3 one key boot setting.
    if (!Keyboard(ctx) && StmMcuSetLowPowerDisable(ctx, 1) == 0) WQ_FAILED();
    if (StmMcuSetDrvState(ctx, 1) == 0) WQ_FAILED();
    u32 ackMs = Ack(ctx);
    u32 dataMs = Data(ctx);
    if (Keyboard(ctx)) {
        WQ_LOGT("keyboard: shorter timeout value.");
        ackMs = kKeyboardVersionTimeoutMs;
        dataMs = kKeyboardVersionTimeoutMs;
    }
    char text[MCU_VERSION_SIZE];
    if (McuReadVersion(ctx, text, sizeof(text), ackMs, dataMs) == 0) {
        WQ_FAILED();
        WQ_LOGW("get firmware version failed, reset mcu...");
        // Second and last attempt, with the context's timeouts. For a keyboard this replaces the
        // short 150 ms limits.
        if (McuReadVersion(ctx, text, sizeof(text), Ack(ctx), Data(ctx)) == 0) return 0;
    }
    WQ_LOGI("firmware version: %s", text);
    FirmwareVersion version;
    if (ExtractFirmwareVersion(text, &version) == 0) {
        WQ_FAILED();
        return 0;
    }
    // The platform is the second field of the version text, compared without regard to case:
    // "X_st411sec_Y_1" passes.
    if (strcasecmp(version.platform, "ST411SEC") != 0) {
        WQ_LOGE("platform not match");
        return 0;
    }
    return 1;
}

u32 StmMcuResetMcu(McuContext* ctx, u32 kind) {
    (void)kind;
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    StmMcuContext* stm = Stm(ctx);
    // Must come before the command is sent. A signal left from an earlier re-attach would
    // otherwise end the wait at once, and clearing after the send could wipe out the signal being
    // waited for.
    ResetEvent(stm->reenumEvent);
    // A reset that never reached the MCU brings nothing back: no point in
    // waiting for the device.
    if (SendReset(ctx, MCU_RESET_MCU, nullptr, nullptr, 0, 0) == 0) return 0;
    // StmMcuHotplugEvent sets reenumEvent after a detach followed by an attach, so it must be able
    // to run while this call waits. The stop event is passed along to the same wait.
    if (GlobalWait(ctx->stopEvent, stm->reenumEvent, MCU_REENUM_WAIT_MS) == 0) {
        WQ_LOGE("reset mcu and reenum failed");
        return 0;
    }
    WQ_LOGI("wait reenum done");
    return 1;
}

u32 StmMcuSetDrvState(McuContext* ctx, u8 state) {
    if (ctx == nullptr || ctx->config == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {state, 0x00};
    if (Keyboard(ctx)) {
        const u32 ok = McuSendCommand(ctx, MCU_CMD_DRV_STATE_KEYBOARD, payload, sizeof(payload), nullptr, nullptr, 0, 0);
        // The pause follows a failed send as well; the result is kept in ok and returned
        // afterwards.
        usleep(kDrvStatePauseUs);
        return ok;
    }
    return McuSendCommand(ctx, MCU_CMD_DRV_STATE, payload, sizeof(payload), nullptr, nullptr, Ack(ctx), 0);
}

u32 StmMcuSetLowPowerDisable(McuContext* ctx, u8 value) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {value, 0x00};
    if (Keyboard(ctx)) {
        WQ_LOGI("notify keyboard to enter one key boot when S3:%d.", value);
        return McuSendCommand(ctx, MCU_CMD_LOW_POWER, payload, sizeof(payload), nullptr, nullptr, 0, 0);
    }
    return McuSendCommand(ctx, MCU_CMD_LOW_POWER, payload, sizeof(payload), nullptr, nullptr, Ack(ctx), 0);
}

u32 StmMcuGetPovImage(McuContext* ctx, u8* buffer, u32* length) {
    if (ctx == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    memset(buffer, 0, *length);
    const bool keyboard = Keyboard(ctx);
    u8 state[kMcuStateSizeKeyboard];
    memset(state, 0, sizeof(state));
    u32 got = keyboard ? kMcuStateSizeKeyboard : kMcuStateSize;
    const u8 query = 0x55;
    if (McuSendCommand(ctx, MCU_CMD_MCU_STATE, &query, 1, state, &got, Ack(ctx), Data(ctx)) == 0) {
        WQ_LOGE("get mcu state failed");
        // Wipes whatever a failed query may have written, so the valid bit below reads 0 and the
        // call ends in the "no image" answer instead of an error.
        memset(state, 0, sizeof(state));
    }
    u32 valid;
    if (keyboard) {
        WQ_LOG_HEX(LOG_LEVEL_INFO2, "McuStateNew", state, kMcuStateSizeKeyboard);
        // The valid flag is bit 0 of byte 1 for a keyboard, but bit 0 of byte 0 for the other
        // products.
        valid = state[1] & 0x1u;
        WQ_LOGI("mcuStateNew.isPOVImageValid:%d.", valid);
    } else {
        WQ_LOG_HEX(LOG_LEVEL_INFO2, "McuState", state, kMcuStateSize);
        valid = state[0] & 0x1u;
        WQ_LOGI("mcuState.IsImageValid:%d.", valid);
    }
    if (valid == 0) {
        // "No image" counts as success: one byte 0xFF with length 1. Callers must check for it
        // before treating the buffer as an image.
        buffer[0] = 0xFF;
        *length = 1;
        return 1;
    }
    const u8 payload[2] = {0, 0};
    // Goes to the hub directly because this request also names MCU_CMD_IMAGE as a second command
    // code, for which McuSendCommand has no parameter.
    if (IoHubMcuSendCmd2(GetIoHub(ctx), MCU_CMD_POV_IMAGE, payload, sizeof(payload), buffer, length, Ack(ctx),
                         Data(ctx), MCU_CMD_IMAGE) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

u32 StmMcuRetrieveImage(McuContext* ctx, u8* buffer, u32* length) {
    if (ctx == nullptr || buffer == nullptr || length == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // *length is the capacity on entry and must match the buffer, since that many bytes are
    // cleared.
    memset(buffer, 0, *length);
    const u8 payload[2] = {0x01, 0x00};
    const u16 cmd = Keyboard(ctx) ? MCU_CMD_IMAGE : MCU_CMD_IMAGE_ALT;
    return McuSendCommand(ctx, cmd, payload, sizeof(payload), buffer, length, Ack(ctx), Data(ctx));
}

u32 StmMcuSwitchToSleepMode(McuContext* ctx, McuFdtRecord* fdt) {
    if (ctx == nullptr || fdt == nullptr || fdt->base == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The sleep command is the chip's: the same two bytes and the same
    // acknowledgement whoever sends it.
    const u8 payload[2] = {0x01, 0x00};
    return McuSendCommand(ctx, MCU_CMD_SLEEP, payload, sizeof(payload), nullptr, nullptr, Ack(ctx), 0);
}

// Small state machine that recognises a detach (kind 0) followed by an attach (kind 1) and then
// wakes StmMcuResetMcu. The kinds 0, 0, 1 take hotplugState through 1, 1 and 2, which sets the
// event and returns the state to 0. An attach with no detach before it is ignored, so it cannot
// end a wait.
u32 StmMcuHotplugEvent(McuContext* ctx, u8 kind, void* reader) {
    if (ctx == nullptr || reader == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    StmMcuContext* stm = Stm(ctx);
    if (kind == 0) {
        // A repeated detach leaves the state at 1, so a single attach still completes the pair.
        if (stm->hotplugState == 0) stm->hotplugState = 1;
    } else if (kind == 1 && stm->hotplugState != 0) {
        ++stm->hotplugState;
        if (stm->hotplugState >= 2) {
            WQ_LOGT("deatch->attch ok");
            SetEvent(stm->reenumEvent);
            stm->hotplugState = 0;
        }
    }
    return 1;
}

u32 StmMcuGetProductionR(McuContext* ctx, u8* out, u32 length) {
    if (ctx == nullptr || out == nullptr || length != MCU_PRODUCTION_R_SIZE) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Served from the copy held in the context; no command is sent to the MCU. The length test
    // above demands the exact size, so the copy always fills the caller's stated length.
    memcpy(out, Stm(ctx)->productionR, MCU_PRODUCTION_R_SIZE);
    return 1;
}

}  // extern "C"

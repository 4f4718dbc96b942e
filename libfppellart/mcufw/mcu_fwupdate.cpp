// MCU firmware update over the MCU link: version comparison, erase and
// restart into the loader, the application written in frames, the MCU's
// CRC check and the restart into the new application.
#include "mcufw/mcu_fwupdate.h"

#include <string.h>
#include <unistd.h>

#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "iohub/io_request.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcufw/mcu_fw_images.h"

namespace {

constexpr u32 kFrameHeader = 8;  // u32 offset, u32 length
constexpr u32 kFrameReplySize = 64;

// Writes little-endian whatever the host's byte order: 1008 (0x3F0) becomes F0 03 00 00.
void PutLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v & 0xFFu);
    p[1] = static_cast<u8>((v >> 8) & 0xFFu);
    p[2] = static_cast<u8>((v >> 16) & 0xFFu);
    p[3] = static_cast<u8>((v >> 24) & 0xFFu);
}

u32 GetLe32(const u8* p) {
    // Each byte is widened before its shift; a top byte of 0x80 or more would otherwise be shifted
    // into the sign bit of an int.
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// Matches at the start only, so "IAP" does not match "TESTIAP" and that mode needs a test of its
// own.
bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void SleepMs(u32 ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

u32 RealSend(McuContext* ctx, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize, u32 ackMs,
             u32 dataMs) {
    return McuSendCommand(ctx, cmd, payload, length, reply, replySize, ackMs, dataMs);
}

u32 RealResetAndWait(McuContext* ctx) { return StmMcuResetMcu(ctx, MCU_RESET_MCU); }

// The image chosen by the configured product, split into its parts.
const McuFwImage* ImageFor(McuContext* ctx) { return McuFwImageForProduct(McuProductId(ctx)); }

// Reads the version again after the restart into the loader, with a longer
// reply wait for these reads only (the context's time-outs stay: other
// commands may run meanwhile).
u32 ReadVersionAfterRestart(McuContext* ctx, const McuFwLink* link, FirmwareVersion* cur) {
    char text[MCU_VERSION_SIZE];
    // A failed read is followed by a pause, while a text that arrives but does not parse is asked
    // for again at once. If all 5 reads use up their data wait, this takes about 5 * (2000 + 100)
    // ms plus the acknowledgement waits.
    for (u32 i = 0; i < MCU_FW_VERSION_TRIES; ++i) {
        if (McuFwReadVersion(ctx, link, text, sizeof(text), GetAckTimeout(ctx), MCU_FW_VERSION_TIMEOUT_MS) == 0) {
            WQ_FAILED();
            SleepMs(MCU_FW_VERSION_RETRY_MS);
            continue;
        }
        if (ExtractFirmwareVersion(text, cur) == 0) {
            WQ_FAILED();
            continue;
        }
        WQ_LOGI("cur firmware version: %s", cur->text);
        return 1;
    }
    WQ_LOGE("get firmware version failed");
    return 0;
}

}  // namespace

extern "C" {

constinit const McuFwLink g_mcuFwLink = {RealSend, RealResetAndWait};

// The result is never null; each product ID other than the keyboard's gets the builtin image.
const McuFwImage* McuFwImageForProduct(u16 productId) {
    return productId == MCU_PRODUCT_KEYBOARD ? &g_mcuFwImageKeyboard : &g_mcuFwImageBuiltin;
}

u32 McuFwImageSplit(const McuFwImage* image, char* text, u32 textSize, const u8** app, u32* appSize) {
    if (image == nullptr || image->data == nullptr || image->size == 0) return 0;
    const u32 n = image->data[0];
    // The version length is one byte, so 1 + n is at most 256 and cannot overflow. With n = 10, a
    // size of 11 passes and gives an empty application.
    if (1u + n > image->size) return 0;
    if (text != nullptr && textSize > 0) {
        // Zeroing first supplies the terminator, as the copy stops one byte before the end. A
        // textSize of 1 gives an empty string.
        memset(text, 0, textSize);
        memcpy(text, image->data + 1, n < textSize - 1 ? n : textSize - 1);
    }
    // Points into the image itself; nothing is copied and the caller frees nothing.
    if (app != nullptr) *app = image->data + 1 + n;
    if (appSize != nullptr) *appSize = image->size - 1 - n;
    return 1;
}

u32 McuFwReadVersion(McuContext* ctx, const McuFwLink* link, char* buffer, u32 size, u32 ackMs, u32 dataMs) {
    if (ctx == nullptr || link == nullptr || buffer == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    memset(buffer, 0, size);
    const u8 payload[2] = {0, 0};
    // Holds the buffer size on the way in and the reply length on the way out.
    u32 got = size;
    if (link->SendCommand(ctx, MCU_CMD_VERSION, payload, sizeof(payload), reinterpret_cast<u8*>(buffer), &got, ackMs,
                          dataMs) == 0) {
        return 0;
    }
    // The MCU's text is not trusted to carry its terminator.
    buffer[got < size ? got : size - 1] = '\0';
    return 1;
}

u32 McuFwEraseAndRestart(McuContext* ctx, const McuFwLink* link) {
    // Only the acknowledgement is awaited: the MCU answers the erase late.
    const u8 payload[2] = {0x00, static_cast<u8>(MCU_FW_ERASE_ARG)};
    u32 ok = 0;
    // Stops at the first success, so the command is sent a second time only after a failure. The
    // reply size is set anew for each attempt because the call overwrites it.
    for (int attempt = 0; attempt < 2 && ok == 0; ++attempt) {
        u8 reply[2] = {0, 0};
        u32 got = sizeof(reply);
        ok = link->SendCommand(ctx, MCU_CMD_ERASE_APP, payload, sizeof(payload), reply, &got, GetAckTimeout(ctx), 0);
        if (ok == 0) WQ_FAILED();
    }
    if (ok == 0) {
        WQ_LOGE("erase app failed");
        return 0;
    }
    WQ_LOGI("erase APP done");
    // Leaves the MCU time between acknowledging the erase and being reset.
    SleepMs(MCU_FW_RESET_PAUSE_MS);
    WQ_LOGI("reset mcu...");
    return link->ResetAndWait(ctx);
}

// Cuts the data into frames that each carry their own offset and length, and waits for the answer
// to one before sending the next. The first failure ends the write with no resume, so a new call
// starts again at offset 0.
u32 McuFwWriteFrames(McuContext* ctx, const u8* data, u32 size, const McuFwLink* link) {
    if (ctx == nullptr || link == nullptr || (data == nullptr && size != 0)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Rounds up without adding to size, which could overflow: 2016 bytes give 2 frames, 2017 give
    // 3 with 1 byte in the last. Size 0 gives no frames and returns 1.
    const u32 frames = size / MCU_FW_FRAME_SIZE + (size % MCU_FW_FRAME_SIZE != 0 ? 1u : 0u);
    WQ_LOGT("update firmware frame num:%d", static_cast<int>(frames));
    u8 frame[kFrameHeader + MCU_FW_FRAME_SIZE];
    for (u32 i = 0; i < frames; ++i) {
        const u32 offset = i * MCU_FW_FRAME_SIZE;
        // The last frame may be short. It is sent at its real length and not padded, and since i
        // is below frames, size - offset cannot wrap.
        const u32 length = size - offset < MCU_FW_FRAME_SIZE ? size - offset : MCU_FW_FRAME_SIZE;
        WQ_LOGT("per_frame_len:%d frame num:%d", static_cast<int>(length), static_cast<int>(i));
        PutLe32(frame, offset);
        PutLe32(frame + 4, length);
        memcpy(frame + kFrameHeader, data + offset, length);
        u8 reply[kFrameReplySize];
        u32 got = sizeof(reply);
        if (link->SendCommand(ctx, MCU_CMD_FW_FRAME, frame, kFrameHeader + length, reply, &got, GetAckTimeout(ctx),
                              GetDataInTimeout(ctx)) == 0) {
            WQ_FAILED();
            return 0;
        }
    }
    return 1;
}

// Writes the application, has it checked and only then restarts the MCU, so a rejected image is
// not started from here. It does not look at the MCU's mode: the caller must have it in the loader
// first, as McuFwUpdateFirmware does.
u32 McuFwUpdateApp(McuContext* ctx, u32* out, const McuFwLink* link) {
    if (ctx == nullptr || out == nullptr || link == nullptr || ctx->config == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *out = 0;
    const u8* app = nullptr;
    u32 appSize = 0;
    if (McuFwImageSplit(ImageFor(ctx), nullptr, 0, &app, &appSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    if (McuFwWriteFrames(ctx, app, appSize, link) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGI("check firmware...");
    u8 check[12];
    // The request is three little-endian words: start offset, length and CRC. The CRC is
    // calculated over the same bytes that were just sent, not taken from the image's appCrc field.
    PutLe32(check, 0);
    PutLe32(check + 4, appSize);
    PutLe32(check + 8, Crc32Calc(app, appSize));
    u8 reply[4] = {0, 0, 0, 0};
    u32 got = sizeof(reply);
    if (link->SendCommand(ctx, MCU_CMD_FW_CHECK, check, sizeof(check), reply, &got, GetAckTimeout(ctx),
                          GetDataInTimeout(ctx)) == 0) {
        WQ_FAILED();
        return 0;
    }
    // A reply too short to hold the verdict is no acceptance.
    if (got < sizeof(reply) || GetLe32(reply) == 0) {
        WQ_LOGE("check firmware failed");
        return 0;
    }
    WQ_LOGT("check firmware suc");
    WQ_LOGI("update app suc, reset mcu...");
    // The update counts as done only when the MCU has come back from this restart.
    return link->ResetAndWait(ctx);
}

u32 McuFwUpdateFirmware(McuContext* ctx, u32* out, const McuFwLink* link) {
    if (ctx == nullptr || out == nullptr || link == nullptr || ctx->config == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *out = 0;
    const McuFwImage* image = ImageFor(ctx);
    if (ctx->forceFirmwareUpdate != 0) WQ_LOGI("forceFirmwareUpdate set to TRUE");

    char text[MCU_VERSION_SIZE];
    FirmwareVersion cur;
    // Without a readable current version there is no mode to decide by, so nothing is erased or
    // written.
    if (McuFwReadVersion(ctx, link, text, sizeof(text), GetAckTimeout(ctx), GetDataInTimeout(ctx)) == 0 ||
        ExtractFirmwareVersion(text, &cur) == 0) {
        WQ_FAILED();
        return 0;
    }
    char newText[MCU_VERSION_SIZE];
    FirmwareVersion next;
    // The carried image is split and its version parsed before the erase, so an unusable image
    // leaves the running application in place.
    if (McuFwImageSplit(image, newText, sizeof(newText), nullptr, nullptr) == 0 ||
        ExtractFirmwareVersion(newText, &next) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGI("cur firmware version: %s", cur.text);
    WQ_LOGI("new app version: %s", next.text);

    if (StartsWith(cur.mode, "APP")) {
        // Compares for equality, not for order: any different number leads to an update, even when
        // the carried one is lower.
        if (ctx->forceFirmwareUpdate == 0 && strcmp(cur.number, next.number) == 0) {
            WQ_LOGT("current firmware APP version is up to date, no need to update");
            return 1;
        }
        WQ_LOGI("erase APP...");
        if (McuFwEraseAndRestart(ctx, link) == 0) return 0;
        // Overwrites cur, so the mode test below sees what the MCU reports after the restart and
        // not the old APP text.
        if (ReadVersionAfterRestart(ctx, link, &cur) == 0) return 0;
    }
    // Reached both after the erase above and directly, when the MCU was already in its loader. In
    // the direct case the version numbers are not compared.
    if (StartsWith(cur.mode, "IAP") || StartsWith(cur.mode, "TESTIAP")) {
        // Saved before the write, because the MCU restarts into the application afterwards and
        // this text would no longer be the current one.
        memcpy(ctx->iapVersion, cur.text, sizeof(ctx->iapVersion));
        WQ_LOGI("update APP...");
        u32 flag = 0;
        if (McuFwUpdateApp(ctx, &flag, link) == 0) {
            WQ_FAILED();
            return 0;
        }
        WQ_LOGI("update APP done");
        return 1;
    }
    // Any other mode gets no write and returns 1.
    return 1;
}

// The entry points from here on run the same steps over the real link.
u32 UpdateFirmware(McuContext* ctx, u32* out) { return McuFwUpdateFirmware(ctx, out, &g_mcuFwLink); }

u32 UpdateApp(McuContext* ctx, u32* out) { return McuFwUpdateApp(ctx, out, &g_mcuFwLink); }

u32 _WriteFw(McuContext* ctx, const u8* data, u32 size) { return McuFwWriteFrames(ctx, data, size, &g_mcuFwLink); }

}  // extern "C"

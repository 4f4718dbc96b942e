// Link frames of the first MCU driver: the writers (sent only while the
// library reaches the MCU over the USB reader) and the reader, which knows
// TLS frames with a plain prefix and checks every message's sum except the
// image group's.
#include <string.h>
#include <unistd.h>

#include "common/fp_context.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_frame.h"
#include "mcu1/mcu_olbrin.h"
#include "mcutls/mcu_tls.h"
#include "tls/tls_link.h"

namespace {

// SumOk compares this with the high nibble of the command, so commands 0x20 to 0x2F form the
// group.
constexpr u32 kImageGroup = 0x2;

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// The reader's common failure exit. It drops the bytes gathered so far but keeps the CurDataIn
// object for BeginMessage to reuse, and returns 0 so that a caller can return its result directly.
// CurDataIn may be null here, for example after a failed allocation.
u32 Refuse(McuContext* ctx) {
    WQ_FAILED();
    if (ctx->CurDataIn != nullptr) DataInClear(ctx->CurDataIn);
    WQ_FAILED();
    return 0;
}

// Makes CurDataIn ready for a new message of total bytes. An earlier message that never completed
// is discarded, since its object is cleared and set up again under the new command.
bool BeginMessage(McuContext* ctx, u16 cmd, u32 total) {
    if (ctx->CurDataIn == nullptr) {
        ctx->CurDataIn = DataInMalloc();
        if (ctx->CurDataIn == nullptr) return false;
    } else {
        DataInClear(ctx->CurDataIn);
    }
    return DataInInit(ctx->CurDataIn, cmd, total, nullptr, 0) != 0;
}

// Every message but the image group's carries a good sum.
bool SumOk(u16 cmd, u32 total, const u8* data) {
    if ((cmd >> 4) == kImageGroup) return true;
    // The sum takes in the command's low byte, both length bytes and all data bytes, and only its
    // low 8 bits count. With cmd 0xA8, total 3 and data 1, 2, x it is 0xA8 + 3 + 0 + 1 + 2 + x,
    // which is 0xAE + x.
    u32 sum = (cmd & 0xFFu) + (total & 0xFFu) + ((total >> 8) & 0xFFu);
    for (u32 i = 0; i < total; ++i) sum += data[i];
    return (sum & 0xFFu) == MCU_MESSAGE_SUM;
}

// A TLS frame of this platform: with bit 1 of its type byte set, a 9-byte
// plain prefix precedes the record. The message command is frame byte 5,
// as received; the prefix's last five bytes lead the message data.
u32 OlbrinLocate(const u8* frame, u32 length, u32* offset, u32* recordLength, McuTlsFrameInfo* info) {
    const bool prefixed = (frame[0] & OLBRIN_TLS_PREFIX_FLAG) != 0;
    const u32 frameLen = Le16(frame + 1);
    // The frame must both declare and hold the whole prefix. A declared length of 8 would wrap the
    // subtraction of 9 below; 9 is accepted and leaves an empty record.
    if (prefixed && (frameLen < OLBRIN_TLS_PREFIX_SIZE || length < MCU_TLS_HEADER_SIZE + OLBRIN_TLS_PREFIX_SIZE)) {
        WQ_LOGE("bad package, bufferSize: %d", static_cast<int>(length));
        return 0;
    }
    info->cmd = frame[5];
    info->prefixed = prefixed ? 1 : 0;
    if (prefixed) {
        // Skips the first 4 of the 9 prefix bytes. The kept ones lie outside the record and are
        // not decrypted, so they travel in info until OlbrinMessage puts them back.
        memcpy(info->prefixTail, frame + MCU_TLS_HEADER_SIZE + OLBRIN_TLS_PREFIX_SIZE - OLBRIN_TLS_PREFIX_KEPT,
               OLBRIN_TLS_PREFIX_KEPT);
    }
    *offset = MCU_TLS_HEADER_SIZE + (prefixed ? OLBRIN_TLS_PREFIX_SIZE : 0);
    *recordLength = frameLen - (prefixed ? OLBRIN_TLS_PREFIX_SIZE : 0);
    return 1;
}

// The message: the frame's command, the prefix's last bytes when there is
// a prefix, then the decrypted bytes.
DataIn* OlbrinMessage(const u8* plain, u32 length, const McuTlsFrameInfo* info) {
    const u32 kept = info->prefixed != 0 ? OLBRIN_TLS_PREFIX_KEPT : 0;
    const u32 total = length + kept;
    WQ_LOGV("tls decrypted (%d bytes), cmd: 0x%x, len: %d", static_cast<int>(length), info->cmd,
            static_cast<int>(total));
    DataIn* message = DataInMalloc();
    // The order of the writes is the byte order of the message, and the first failing step skips
    // the others. With a prefix, 100 decrypted bytes make a message of 105.
    if (message == nullptr || DataInInit(message, info->cmd, total, nullptr, 0) == 0 ||
        (kept != 0 && DataInWrite(message, info->prefixTail, kept) == 0) || DataInWrite(message, plain, length) == 0) {
        if (message != nullptr) DataInFree(message);
        return nullptr;
    }
    return message;
}

// Takes over msg: it is either freed here or passed on for parsing, so a caller must not touch it
// afterwards.
u32 OlbrinComplete(McuContext* ctx, DataIn* msg) {
    // An empty or partial message is dropped but still returns 1; only a bad sum is reported as a
    // failure.
    if (msg->total == 0 || msg->received < msg->total) {
        WQ_LOGI("total: %d, recved: %d", static_cast<int>(msg->total), static_cast<int>(msg->received));
        McuFreeMessage(msg);
        return 1;
    }
    WQ_LOGT("recv completed, cmd: 0x%x, len: %d", msg->cmd, static_cast<int>(msg->total));
    if (!SumOk(msg->cmd, msg->total, msg->buffer)) {
        WQ_LOGE("check sum failed");
        McuFreeMessage(msg);
        return 0;
    }
    WQ_LOGD("checksum ok");
    McuScheduleParse(ctx, msg);
    return 1;
}

}  // namespace

extern "C" {

u32 OlbrinMcuWriteRaw(void* context, void* reader, const u8* data, u32 length) {
    McuContext* ctx = static_cast<McuContext*>(context);
    if (data == nullptr && length != 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return McuWriteRaw(ctx, reader, data, length);
}

u32 OlbrinMcuSendCmd(void* context, void* reader, u16 cmd, const u8* payload, u16 length, u32 withChecksum) {
    if (g_deviceConfig.usbReader == 0) {
        WQ_LOGE("not supported");
        return 0;
    }
    return McuSendCmd(context, reader, cmd, payload, length, withChecksum);
}

u32 OlbrinMcuWriteTls(void* context, void* reader, const u8* record, u32 length) {
    if (g_deviceConfig.usbReader == 0) {
        WQ_LOGE("not supported");
        return 0;
    }
    const u32 ok = McuWriteTls(context, reader, record, length);
    // The pause also follows a failed write, so the result is saved before it.
    usleep(OLBRIN_TLS_FRAME_PAUSE_US);
    return ok;
}

u32 OlbrinMcuRecvPackage(McuContext* ctx, const u8* data, u32 length) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8 type = 0;
    u16 frameLen = 0;
    const u32 head = McuCheckPackageHead(ctx, data, length, &type, &frameLen);
    // An empty package is no error. Anything else the head check does not clear for parsing
    // returns 0 and leaves CurDataIn as it was.
    if (head != MCU_PACKAGE_PARSE) return head == MCU_PACKAGE_EMPTY ? 1 : 0;
    WQ_LOGD("pack flags: 0x%x, payload len: %d", type, frameLen);

    // Only the high nibble selects the kind of frame, so flag bits such as the prefix flag do not
    // disturb the choice.
    const u32 frameType = static_cast<u32>(type) >> 4;
    if (frameType == (MCU_FRAME_TLS >> 4)) {
        if (ctx->CurDataIn != nullptr) DataInClear(ctx->CurDataIn);
        return McuTlsTakeFrame(ctx, data, length) != 0 ? 1 : Refuse(ctx);
    }
    if (frameType != (MCU_FRAME_CMD >> 4)) {
        WQ_LOGE("pack type(%d) not supported", static_cast<int>(frameType));
        return Refuse(ctx);
    }
    // The lowest bit is not part of the command here: 0xA9 is handled as 0xA8.
    const u16 cmd = static_cast<u16>(data[4] & 0xFEu);
    const u32 total = Le16(data + 5);
    const u32 avail = length - MCU_CMD_HEADER_SIZE;
    if (!BeginMessage(ctx, cmd, total) ||
        DataInWrite(ctx->CurDataIn, data + MCU_CMD_HEADER_SIZE, avail < total ? avail : total) == 0) {
        return Refuse(ctx);
    }
    DataIn* msg = ctx->CurDataIn;
    // A partial message stays in CurDataIn and counts as taken. The next frame that gets this far
    // clears it.
    if (msg->received < msg->total) {
        WQ_LOGI("total: %d, recved: %d", static_cast<int>(msg->total), static_cast<int>(msg->received));
        return 1;
    }
    // Detached first because OlbrinComplete disposes of msg; otherwise Refuse would clear an
    // object that is already freed.
    ctx->CurDataIn = nullptr;
    return OlbrinComplete(ctx, msg) != 0 ? 1 : Refuse(ctx);
}

constinit const McuTlsFormat g_olbrinTlsFormat = {vyx_tls_read, OlbrinLocate, OlbrinMessage, OlbrinComplete};

}  // extern "C"

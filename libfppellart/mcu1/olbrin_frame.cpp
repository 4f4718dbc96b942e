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

// The TLS engine of the secure channel. Referenced weakly: a read that
// needs it fails cleanly when the library is built without it.
extern "C" {
__attribute__((weak)) s32 tlslib_get_state(void);
__attribute__((weak)) s32 vyx_tls_read(u8* buffer, u16 capacity, u32* state);
}

namespace {

constexpr s32 kTlsHandshakeDoneState = 16;
constexpr u32 kImageGroup = 0x2;

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

u32 Refuse(McuContext* ctx) {
    WQ_FAILED();
    if (ctx->CurDataIn != nullptr) DataInClear(ctx->CurDataIn);
    WQ_FAILED();
    return 0;
}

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
    u32 sum = (cmd & 0xFFu) + (total & 0xFFu) + ((total >> 8) & 0xFFu);
    for (u32 i = 0; i < total; ++i) sum += data[i];
    return (sum & 0xFFu) == MCU_MESSAGE_SUM;
}

// A TLS frame. During the handshake its record only wakes the handshake
// (*dispatch false); afterwards the decrypted record becomes the message.
u32 TakeTlsFrame(McuContext* ctx, const u8* data, u32 length, bool* dispatch) {
    *dispatch = false;
    if (__atomic_load_n(&ctx->tlsInited, __ATOMIC_ACQUIRE) == 0 || ctx->ringBuffer == nullptr) {
        WQ_LOGE("tls not inited");
        return 0;
    }
    const bool prefixed = (data[0] & OLBRIN_TLS_PREFIX_FLAG) != 0;
    const u32 frameLen = Le16(data + 1);
    if (frameLen + MCU_TLS_HEADER_SIZE > length) {
        WQ_LOGE("sub-package is not supported");
        return 0;
    }
    if (prefixed && frameLen < OLBRIN_TLS_PREFIX_SIZE) {
        WQ_LOGE("bad package, bufferSize: %d", static_cast<int>(length));
        return 0;
    }
    const u8* record = data + MCU_TLS_HEADER_SIZE + (prefixed ? OLBRIN_TLS_PREFIX_SIZE : 0);
    const u32 recordLen = frameLen - (prefixed ? OLBRIN_TLS_PREFIX_SIZE : 0);
    if (RingBufPut(ctx->ringBuffer, record, recordLen) != recordLen) {
        WQ_LOGE("ring buffer full, record dropped");
        return 0;
    }
    const s32 state = tlslib_get_state != nullptr ? tlslib_get_state() : 0;
    WQ_LOGT("tls_state = 0x%x", static_cast<u32>(state));
    if (state < kTlsHandshakeDoneState) {
        WQ_LOGI("tls handshake package");
        SetEvent(ctx->TlsHandshakeEvent);
        return 1;
    }
    u32 capacity = recordLen * 2;
    if (capacity > 0xFFFFu) capacity = 0xFFFFu;
    if (capacity == 0) capacity = 1;
    u8* plain = static_cast<u8*>(galloc0(capacity));
    if (plain == nullptr) return 0;
    u32 engineState = 0;
    const s32 got = vyx_tls_read != nullptr ? vyx_tls_read(plain, static_cast<u16>(capacity), &engineState) : -1;
    if (got <= 0) {
        WQ_LOGE("vyx_tls_read failed, error: 0x%x", static_cast<u32>(got));
        gfree(plain);
        _McuStartTlsAsync(ctx);
        return 0;
    }
    const u32 plainLen = static_cast<u32>(got) < capacity ? static_cast<u32>(got) : capacity;
    const u16 cmd = static_cast<u16>(data[5] & 0xFEu);
    const u32 kept = prefixed ? OLBRIN_TLS_PREFIX_KEPT : 0;
    const u32 total = plainLen + kept;
    WQ_LOGV("tls decrypted (%d bytes), cmd: 0x%x, len: %d", static_cast<int>(plainLen), cmd, static_cast<int>(total));
    u32 ok = 0;
    if (BeginMessage(ctx, cmd, total)) {
        const u8* prefixTail = data + MCU_TLS_HEADER_SIZE + OLBRIN_TLS_PREFIX_SIZE - OLBRIN_TLS_PREFIX_KEPT;
        ok = (kept == 0 || DataInWrite(ctx->CurDataIn, prefixTail, kept) != 0) &&
                     DataInWrite(ctx->CurDataIn, plain, plainLen) != 0
                 ? 1
                 : 0;
    }
    gfree(plain);
    *dispatch = ok != 0;
    return ok;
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
    if (head != MCU_PACKAGE_PARSE) return head == MCU_PACKAGE_EMPTY ? 1 : 0;
    WQ_LOGD("pack flags: 0x%x, payload len: %d", type, frameLen);

    const u32 frameType = static_cast<u32>(type) >> 4;
    if (frameType == (MCU_FRAME_CMD >> 4)) {
        const u16 cmd = static_cast<u16>(data[4] & 0xFEu);
        const u32 total = Le16(data + 5);
        const u32 avail = length - MCU_CMD_HEADER_SIZE;
        if (!BeginMessage(ctx, cmd, total) ||
            DataInWrite(ctx->CurDataIn, data + MCU_CMD_HEADER_SIZE, avail < total ? avail : total) == 0) {
            return Refuse(ctx);
        }
    } else if (frameType == (MCU_FRAME_TLS >> 4)) {
        bool dispatch = false;
        if (TakeTlsFrame(ctx, data, length, &dispatch) == 0) return Refuse(ctx);
        if (!dispatch) {
            if (ctx->CurDataIn != nullptr) DataInClear(ctx->CurDataIn);
            return 1;
        }
    } else {
        WQ_LOGE("pack type(%d) not supported", static_cast<int>(frameType));
        return Refuse(ctx);
    }

    DataIn* msg = ctx->CurDataIn;
    if (msg->total != 0 && msg->received >= msg->total) {
        WQ_LOGT("recv completed, cmd: 0x%x, len: %d", msg->cmd, static_cast<int>(msg->total));
        if (!SumOk(msg->cmd, msg->total, msg->buffer)) {
            WQ_LOGE("check sum failed");
            return Refuse(ctx);
        }
        WQ_LOGD("checksum ok");
        ctx->CurDataIn = nullptr;
        McuScheduleParse(ctx, msg);
        return 1;
    }
    WQ_LOGI("total: %d, recved: %d", static_cast<int>(msg->total), static_cast<int>(msg->received));
    return 1;
}

}  // extern "C"

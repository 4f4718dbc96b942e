// TLS over the MCU link: transport callbacks, start, stop.
#include "mcutls/mcu_tls.h"

#include <unistd.h>

#include "common/fp_context.h"
#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "common/wq_ringbuf.h"
#include "iohub/io_hub.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "tls/tls_link.h"

namespace {

constexpr u32 kNotStartedEvent = 3329;
constexpr u32 kSendPauseUs = 3000;
constexpr u32 kStartPauseUs = 10000;
constexpr s32 kInProgress = -0x400401;
constexpr s32 kNoData = -0x60000C;

u32 Load(const u32* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void Store(u32* flag, u32 value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// Ends the engine when it was set up.
void EndEngine(McuContext* ctx) {
    if (Load(&ctx->tlsInited) != 0) {
        tlslib_exit();
        Store(&ctx->tlsInited, 0);
        Store(&ctx->tlsConnected, 0);
    }
}

// A fresh, empty ring buffer and a clear handshake event. Both live as long
// as the context: the frame reader on the USB reader thread puts records
// into them at any time, so they are emptied and cleared here, never freed.
bool PrepareTransport(McuContext* ctx) {
    if (ctx->TlsHandshakeEvent == nullptr) {
        ctx->TlsHandshakeEvent = CreateEvent(nullptr, 1, 0);
        if (ctx->TlsHandshakeEvent == nullptr) return false;
    } else {
        ResetEvent(ctx->TlsHandshakeEvent);
    }
    if (ctx->ringBuffer == nullptr) {
        ctx->ringStorage = static_cast<u8*>(galloc0(MCU_TLS_RING_SIZE));
        if (ctx->ringStorage == nullptr) return false;
        ctx->ringBuffer = RingBufCreate(ctx->ringStorage, MCU_TLS_RING_SIZE);
        if (ctx->ringBuffer == nullptr) {
            gfree(ctx->ringStorage);
            ctx->ringStorage = nullptr;
            return false;
        }
    } else {
        RingBufLock(ctx->ringBuffer);
        RingBufReset(ctx->ringBuffer);
        RingBufUnlock(ctx->ringBuffer);
    }
    return true;
}

u32 SendTwoZeros(McuContext* ctx, u16 cmd) {
    const u8 payload[2] = {0, 0};
    return McuSendCommand(ctx, cmd, payload, sizeof(payload), nullptr, nullptr, ctx->io.ackTimeoutMs, 0);
}

// Steps of the start up to the handshake; the hub's lock is held.
// 1 when the handshake succeeded.
u32 Connect(McuContext* ctx) {
    if (!PrepareTransport(ctx)) {
        WQ_LOGE("no TLS transport buffers");
        return 0;
    }
    EndEngine(ctx);
    const s32 ret = tlslib_server_init(MCU_TLS_LOG_LEVEL, ctx);
    if (ret != 0) {
        WQ_LOGE("tlslib_server_init failed. ret = 0x%x", static_cast<u32>(ret));
        return 0;
    }
    Store(&ctx->tlsInited, 1);
    if (SendTwoZeros(ctx, MCU_CMD_TLS_CONNECT) == 0) {
        WQ_FAILED();
        WQ_LOGW("[%d] TLS handshake not started yet in %dms.", static_cast<int>(kNotStartedEvent),
                static_cast<int>(ctx->io.ackTimeoutMs * 2));
        return 0;
    }
    for (int step = 0; step < MCU_TLS_HANDSHAKE_STEPS; ++step) {
        u32 state = 0;
        const s32 r = tlslib_handshake(&state);
        if (r == 0) {
            WQ_LOGI("tls handshake success");
            Store(&ctx->tlsConnected, 1);
            return 1;
        }
        if (r != kInProgress && r != kNoData) {
            WQ_LOGE("tls handshake failed, err: 0x%x", static_cast<u32>(r));
            return 0;
        }
        WQ_LOGT("tls handshake in progress...");
    }
    return 0;
}

u32 Start(McuContext* ctx, bool unlock) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    IoHub* hub = McuGetIoHub(ctx);
    IoHubEnterLock(hub);
    u32 ok = Connect(ctx);
    if (unlock) {
        // The MCU is unlocked whatever became of the handshake.
        if (SendTwoZeros(ctx, MCU_CMD_TLS_UNLOCK) == 0) {
            WQ_FAILED();
            ok = 0;
        }
        usleep(kStartPauseUs);
    }
    IoHubLeaveLock(hub);
    WQ_EXIT();
    return ok;
}

}  // namespace

extern "C" {

u32 StmMcuStartTls(McuContext* ctx) { return Start(ctx, true); }

u32 McuStartTls(McuContext* ctx) { return Start(ctx, false); }

u32 McuStopTls(McuContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    EndEngine(ctx);
    // The event and the ring buffer stay with the context (the frame reader
    // may still be delivering into them); they are cleared and emptied.
    if (ctx->TlsHandshakeEvent != nullptr) ResetEvent(ctx->TlsHandshakeEvent);
    if (ctx->ringBuffer != nullptr) {
        RingBufLock(ctx->ringBuffer);
        RingBufReset(ctx->ringBuffer);
        RingBufUnlock(ctx->ringBuffer);
    }
    if (g_deviceConfig.tlsEvent != nullptr) ResetEvent(g_deviceConfig.tlsEvent);
    WQ_EXIT();
    return 1;
}

s32 RecvTlsPackage(McuContext* ctx, u8* buffer, u32 length) {
    if (ctx == nullptr || (length != 0 && buffer == nullptr)) {
        WQ_INVALID_PARAM();
        return -1;
    }
    if (length == 0) return 0;
    if (Load(&ctx->tlsConnected) == 0 && ctx->TlsHandshakeEvent != nullptr) {
        WQ_LOGV("wait tls connect data.");
        GlobalWait(ctx->stopEvent, ctx->TlsHandshakeEvent, MCU_TLS_RECV_WAIT_MS);
    }
    if (ctx->ringBuffer == nullptr || ctx->TlsHandshakeEvent == nullptr) return 0;  // never started
    // Taking and the reset of the event happen under the ring's lock; the
    // frame reader puts a record under it and signals afterwards, so no
    // record's signal is lost.
    RingBufLock(ctx->ringBuffer);
    const u32 got = RingBufGetUnlocked(ctx->ringBuffer, buffer, length);
    const u32 left = RingBufLenUnlocked(ctx->ringBuffer);
    WQ_LOGV("bytes to read: %d, bytes read: %d, bytes left: %d", static_cast<int>(length), static_cast<int>(got),
            static_cast<int>(left));
    if (left == 0) {
        WQ_LOGV("ring_buffer is 0,need reset TlsHandshakeEvent");
        ResetEvent(ctx->TlsHandshakeEvent);
    }
    RingBufUnlock(ctx->ringBuffer);
    return static_cast<s32>(got);
}

s32 SendTlsPackage(McuContext* ctx, const u8* buffer, u32 length) {
    if (ctx == nullptr || (length != 0 && buffer == nullptr)) {
        WQ_INVALID_PARAM();
        return -1;
    }
    if (length == 0) return 0;
    WQ_LOGV("bytes to write: %d", static_cast<int>(length));
    if (IoHubWriteTls(McuGetIoHub(ctx), buffer, length, 0, 0) == 0) {
        WQ_FAILED();
        return 0;
    }
    usleep(kSendPauseUs);
    return static_cast<s32>(length);
}

}  // extern "C"

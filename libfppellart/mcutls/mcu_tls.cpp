// TLS over the MCU link: transport callbacks, reading received TLS frames,
// start, stop.
#include "mcutls/mcu_tls.h"

#include <string.h>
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

// Ends the engine when it was set up. tlsReadLock held.
void EndEngine(McuContext* ctx) {
    if (Load(&ctx->tlsInited) != 0) {
        tlslib_exit();
        Store(&ctx->tlsInited, 0);
        Store(&ctx->tlsConnected, 0);
    }
}

// Empties the ring buffer and forgets its frames. tlsReadLock held.
void EmptyRing(McuContext* ctx) {
    if (ctx->ringBuffer != nullptr) {
        RingBufLock(ctx->ringBuffer);
        RingBufReset(ctx->ringBuffer);
        RingBufUnlock(ctx->ringBuffer);
    }
    memset(&ctx->tlsFrames, 0, sizeof(ctx->tlsFrames));
}

// A fresh, empty ring buffer and a clear handshake event. Both live as long
// as the context: the frame reader on the USB reader thread puts records
// into them at any time, so they are emptied and cleared here, never freed.
// tlsReadLock held.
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
    }
    EmptyRing(ctx);
    return true;
}

// ---- reading received records (tlsReadLock held) ---------------------------

// Notes a frame whose record went into the ring buffer; a full queue gives
// up its oldest frame.
void PushFrame(McuContext* ctx, u32 bytes, const McuTlsFrameInfo& info) {
    McuTlsFrameQueue& q = ctx->tlsFrames;
    if (q.count == MCU_TLS_FRAME_QUEUE) {
        q.head = (q.head + 1) % MCU_TLS_FRAME_QUEUE;
        --q.count;
    }
    const u32 slot = (q.head + q.count) % MCU_TLS_FRAME_QUEUE;
    q.info[slot] = info;
    q.bytes[slot] = bytes;
    ++q.count;
}

// The ring buffer holds the last ringBytes bytes that frames brought: the
// frames before them are gone (read, or taken by the handshake). The frame
// of the next record to read is then the first one left.
McuTlsFrameInfo FrameOfNextRecord(McuContext* ctx, u32 ringBytes) {
    McuTlsFrameQueue& q = ctx->tlsFrames;
    u64 total = 0;
    for (u32 i = 0; i < q.count; ++i) total += q.bytes[(q.head + i) % MCU_TLS_FRAME_QUEUE];
    while (q.count > 0 && total - q.bytes[q.head] >= ringBytes) {
        total -= q.bytes[q.head];
        q.head = (q.head + 1) % MCU_TLS_FRAME_QUEUE;
        --q.count;
    }
    McuTlsFrameInfo info;
    memset(&info, 0, sizeof(info));
    if (q.count == 0) return info;
    if (total > ringBytes) q.bytes[q.head] -= static_cast<u32>(total - ringBytes);
    return q.info[q.head];
}

// Decrypts every record the ring buffer and the engine hold, one message
// each, in order; a record that makes no message is dropped. A failed
// decryption drops the rest and starts TLS anew on the pool. 0 when a
// record was dropped.
u32 ReadRecords(McuContext* ctx) {
    const McuTlsFormat* format = ctx->tlsFormat;
    u32 ok = 1;
    for (;;) {
        const u32 inRing = RingBufLen(ctx->ringBuffer);
        const u32 held = tlslib_pending();
        if (inRing == 0 && held == 0) break;
        const McuTlsFrameInfo info = FrameOfNextRecord(ctx, inRing);
        // The plaintext is never longer than its record (at most 16 KiB).
        u32 capacity = inRing > held ? inRing : held;
        if (capacity > 0xFFFFu) capacity = 0xFFFFu;
        u8* plain = static_cast<u8*>(galloc0(capacity));
        if (plain == nullptr) return 0;
        u32 state = 0;
        const s32 got = format->Read(plain, static_cast<u16>(capacity), &state);
        WQ_LOGT("tls_state = 0x%x", state);
        if (got <= 0) {
            WQ_LOGE("vyx_tls_read failed, error: 0x%x", static_cast<u32>(got));
            gfree(plain);
            TlsPendingDiscard();
            _McuStartTlsAsync(ctx);
            return 0;
        }
        const u32 plainLength = static_cast<u32>(got) < capacity ? static_cast<u32>(got) : capacity;
        DataIn* message = format->Message(plain, plainLength, &info);
        gfree(plain);
        if (message == nullptr) {
            TlsPendingDiscard();
            ok = 0;
        } else {
            if (message->total != 0) TlsPendingTie(message->buffer, message->total);
            if (format->Complete(ctx, message) == 0) ok = 0;
        }
        // A read that took nothing would take nothing again.
        if (RingBufLen(ctx->ringBuffer) == inRing && tlslib_pending() == held) break;
    }
    return ok;
}

u32 TakeFrame(McuContext* ctx, const u8* frame, u32 length) {
    if (Load(&ctx->tlsInited) == 0 || ctx->ringBuffer == nullptr) {
        WQ_LOGE("tls not inited");
        return 0;
    }
    u32 offset = 0;
    u32 recordLength = 0;
    McuTlsFrameInfo info;
    memset(&info, 0, sizeof(info));
    if (ctx->tlsFormat->Locate(frame, length, &offset, &recordLength, &info) == 0) return 0;
    if (offset > length || recordLength > length - offset) {
        WQ_LOGE("sub-package is not supported");
        return 0;
    }
    if (RingBufPut(ctx->ringBuffer, frame + offset, recordLength) != recordLength) {
        // A record that does not fit whole would corrupt the session's
        // byte stream.
        WQ_LOGE("ring buffer full, record dropped");
        return 0;
    }
    PushFrame(ctx, recordLength, info);
    if (Load(&ctx->tlsConnected) == 0) {
        WQ_LOGI("tls handshake package");
        SetEvent(ctx->TlsHandshakeEvent);
        return 1;
    }
    return ReadRecords(ctx);
}

u32 SendTwoZeros(McuContext* ctx, u16 cmd) {
    const u8 payload[2] = {0, 0};
    return McuSendCommand(ctx, cmd, payload, sizeof(payload), nullptr, nullptr, ctx->io.ackTimeoutMs, 0);
}

// A fresh engine on an empty transport. 1 set up.
u32 SetUpEngine(McuContext* ctx) {
    pthread_mutex_lock(&ctx->tlsReadLock);
    u32 ok = 0;
    if (!PrepareTransport(ctx)) {
        WQ_LOGE("no TLS transport buffers");
    } else {
        EndEngine(ctx);
        const s32 ret = tlslib_server_init(MCU_TLS_LOG_LEVEL, ctx);
        if (ret != 0) {
            WQ_LOGE("tlslib_server_init failed. ret = 0x%x", static_cast<u32>(ret));
        } else {
            Store(&ctx->tlsInited, 1);
            ok = 1;
        }
    }
    pthread_mutex_unlock(&ctx->tlsReadLock);
    return ok;
}

// The handshake is over: records that came while it ended (the MCU may
// send one right after its side is done) are read now.
void Connected(McuContext* ctx) {
    pthread_mutex_lock(&ctx->tlsReadLock);
    Store(&ctx->tlsConnected, 1);
    ReadRecords(ctx);
    pthread_mutex_unlock(&ctx->tlsReadLock);
}

// Steps of the start up to the handshake; the hub's lock is held.
// 1 when the handshake succeeded.
u32 Connect(McuContext* ctx) {
    if (SetUpEngine(ctx) == 0) return 0;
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
            Connected(ctx);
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
    pthread_mutex_lock(&ctx->tlsReadLock);
    EndEngine(ctx);
    // The event and the ring buffer stay with the context (the frame reader
    // may still be delivering into them); they are cleared and emptied.
    if (ctx->TlsHandshakeEvent != nullptr) ResetEvent(ctx->TlsHandshakeEvent);
    EmptyRing(ctx);
    pthread_mutex_unlock(&ctx->tlsReadLock);
    if (g_deviceConfig.tlsEvent != nullptr) ResetEvent(g_deviceConfig.tlsEvent);
    WQ_EXIT();
    return 1;
}

u32 McuTlsTakeFrame(McuContext* ctx, const u8* frame, u32 length) {
    if (ctx == nullptr || frame == nullptr || ctx->tlsFormat == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    pthread_mutex_lock(&ctx->tlsReadLock);
    const u32 ok = TakeFrame(ctx, frame, length);
    pthread_mutex_unlock(&ctx->tlsReadLock);
    return ok;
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

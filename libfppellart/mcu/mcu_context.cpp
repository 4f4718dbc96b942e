// The MCU context common to both drivers: creation with its I/O hub and
// thread pool, stop and free, the event table and chip descriptor, the
// I/O target, and the small operations every driver shares.
#include "mcu/mcu_context.h"

#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_hub.h"
#include "usbdev/usb_session.h"

extern "C" {

McuContext* McuCommonCreateContext(const McuContextParam* param, u32 contextSize, const McuIo* io,
                                   const McuTlsFormat* tlsFormat) {
    WQ_ENTER();
    if (contextSize < sizeof(McuContext) || param == nullptr || param->config == nullptr || io == nullptr ||
        tlsFormat == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    McuContext* ctx = static_cast<McuContext*>(galloc0(contextSize));
    if (ctx == nullptr) return nullptr;
    ctx->io.tag = DEV_IO_PARAM_TAG;
    pthread_mutex_init(&ctx->tableLock, nullptr);
    pthread_mutex_init(&ctx->taskLock, nullptr);
    pthread_mutex_init(&ctx->tlsReadLock, nullptr);
    ctx->tlsFormat = tlsFormat;
    ctx->io.hub = IoHubCreate(param->ioTarget);
    if (ctx->io.hub == nullptr || IoHubSetIo(ctx->io.hub, io, sizeof(McuIo), ctx) == 0) {
        WQ_FAILED();
        McuCommonFreeContext(ctx);
        return nullptr;
    }
    ctx->io.ackTimeoutMs = DEV_IO_ACK_TIMEOUT_MS;
    ctx->io.dataInTimeoutMs = DEV_IO_DATAIN_TIMEOUT_MS;
    ctx->stopEvent = CreateEvent(nullptr, 1, 0);
    ctx->module = param->module;
    ctx->word0 = param->word0;
    ctx->word1 = param->word1;
    ctx->config = param->config;
    ctx->threadPool = ThreadPoolCreate(MCU_POOL_MAX_THREADS, MCU_POOL_IDLE_MS);
    if (ctx->stopEvent == nullptr || ctx->threadPool == nullptr || UsbSessionAddTarget(ctx) == 0) {
        WQ_FAILED();
        McuCommonFreeContext(ctx);
        return nullptr;
    }
    WQ_EXIT();
    return ctx;
}

void McuCommonStopContext(McuContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // No read of the USB reader enters the context from here on, and the
    // ones inside it have left.
    UsbSessionRemoveTarget(ctx);
    IoHubStop(ctx->io.hub);
    SetEvent(ctx->stopEvent);
    ThreadPoolStop(ctx->threadPool, MCU_STOP_POOL_WAIT_MS);
    WQ_EXIT();
}

void McuCommonFreeContext(McuContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    UsbSessionRemoveTarget(ctx);
    // The pool first: once it is gone no parse task runs, and the messages
    // it abandoned can be freed.
    if (ctx->threadPool != nullptr) ThreadPoolFree(ctx->threadPool);
    ctx->threadPool = nullptr;
    McuFreeParseTasks(ctx);
    if (ctx->CurDataIn != nullptr) DataInFree(ctx->CurDataIn);
    ctx->CurDataIn = nullptr;
    if (ctx->ringBuffer != nullptr) RingBufFree(ctx->ringBuffer);
    gfree(ctx->ringStorage);
    if (ctx->TlsHandshakeEvent != nullptr) CloseEvent(ctx->TlsHandshakeEvent);
    ctx->config = nullptr;
    if (ctx->io.hub != nullptr) IoHubFree(ctx->io.hub);
    if (ctx->stopEvent != nullptr) CloseEvent(ctx->stopEvent);
    pthread_mutex_destroy(&ctx->tableLock);
    pthread_mutex_destroy(&ctx->taskLock);
    pthread_mutex_destroy(&ctx->tlsReadLock);
    gfree(ctx);
    WQ_EXIT();
}

u32 McuSetEventCallbacks(McuContext* ctx, const IoEvtTable* table, void* user) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    pthread_mutex_lock(&ctx->tableLock);
    if (table == nullptr) {
        memset(&ctx->ioEvtTable, 0, sizeof(ctx->ioEvtTable));
    } else {
        ctx->ioEvtTable = *table;
        ctx->ioEvtTable.user = user;
    }
    pthread_mutex_unlock(&ctx->tableLock);
    return 1;
}

u32 McuSetFp(McuContext* ctx, const FingerPrint* fingerPrint, FingerPrintContext* fpContext) {
    if (ctx == nullptr || fingerPrint == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    pthread_mutex_lock(&ctx->tableLock);
    ctx->fingerPrint = fingerPrint;
    ctx->fpInfo = fingerPrint->Info;
    ctx->fpInterf = fingerPrint->Interf;
    ctx->fpParser = fingerPrint->Parser;
    ctx->fpContext = fpContext;
    pthread_mutex_unlock(&ctx->tableLock);
    return 1;
}

void McuSnapshotTables(McuContext* ctx, McuTables* out) {
    pthread_mutex_lock(&ctx->tableLock);
    out->events = ctx->ioEvtTable;
    out->fpInfo = ctx->fpInfo;
    out->fpInterf = ctx->fpInterf;
    out->fpParser = ctx->fpParser;
    out->fpContext = ctx->fpContext;
    pthread_mutex_unlock(&ctx->tableLock);
}

IoHub* McuGetIoHub(McuContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    return ctx->io.hub;
}

u16 McuProductId(const McuContext* ctx) { return ctx->config != nullptr ? ctx->config->usbProductId : 0; }

u32 McuInterruptIsr(McuContext* ctx) {
    (void)ctx;
    return 0;
}

u32 McuGetCapacites(McuContext* ctx, u64* out) {
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Read as two u32: TLS supported 1, TLS connected 0.
    *out = 1;
    return 1;
}

u32 McuWakeUp(McuContext* ctx) {
    (void)ctx;
    return 1;
}

u32 McuSetMcuIoTarget(McuContext* ctx, void* reader) {
    if (ctx == nullptr) {
        WQ_LOGW("invalid parameter.");
        return 0;
    }
    // NULL detaches a reader that is about to be freed: the hub lets go of
    // it (waiting for a request that still uses it) and later commands fail.
    return IoHubSetIoTarget(ctx->io.hub, reader);
}

}  // extern "C"

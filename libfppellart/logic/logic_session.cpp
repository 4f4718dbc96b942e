/*
 * Carries a session through start and stop as separate steps over one LogicContext. A start step
 * that fails is logged, and of these steps just the sensor check turns its failure into a 0 for
 * the caller; TLS and download failures let the start go on. The steps are linked by firstStartup:
 * the sensor check sets it, LogicStartTls fetches a key while it is 0, and LogicStartDownload
 * works once it is nonzero, so the order of the calls decides what runs. The other half serves
 * running handlers: it routes finger-detect events, passes on finger up and takes over event
 * bases.
 */
#include "logic/logic_session.h"

#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/logic_events.h"
#include "sensor/fp_impl.h"

// A size of 0 allocates nothing, so a null get() means either an empty request or a failed
// allocation.
LogicBuffer::LogicBuffer(u32 size) : p_(static_cast<u8*>(size != 0 ? galloc0(size) : nullptr)) {}

LogicBuffer::~LogicBuffer() { gfree(p_); }

extern "C" {

// The monotonic clock is not moved by changes of the wall clock, so differences between two
// readings are true durations.
struct timespec LogicNow(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Splits one 64-bit word: the low half is supportTls, the high half connected. 0x0000000100000001
// gives 1 and 1, 0x0000000000000001 gives TLS supported without a session. ctx->mcuInterf must not
// be null; the callers here test it first.
void LogicCapacities(LogicContext* ctx, u32* supportTls, u32* connected) {
    u64 caps = 0;
    if (ctx->mcuInterf->GetCapacites == nullptr || ctx->mcuInterf->GetCapacites(ctx->mcuContext, &caps) == 0) {
        WQ_FAILED();
        // A failed call may have left something in caps; clearing it makes both results 0.
        caps = 0;
    }
    *supportTls = static_cast<u32>(caps & 0xFFFFFFFFu);
    *connected = static_cast<u32>(caps >> 32);
}

u32 LogicStartCheckSensor(LogicContext* ctx, StartInfo* info, u32 reportFailure) {
    // A context already checked returns before firstStartup is touched, so a later start keeps the
    // caller's value.
    if (ctx->sensorChecked != 0) return 1;
    WQ_LOGI("check sensor...");
    if (LogicCheckSensor(ctx) == 0) {
        WQ_FAILED();
        if (reportFailure != 0) {
            WQ_LOGW("[%d] Init FP failed.", static_cast<int>(LOGIC_EVENT_INIT_FP_FAILED));
            LogReportEvent(5, "[%d] Init FP failed.", static_cast<int>(LOGIC_EVENT_INIT_FP_FAILED));
        }
        // The event marks the end of the attempt, not its success: waiters wake, but started is
        // not set on this path.
        SetEvent(ctx->startEvent);
        return 0;
    }
    ctx->sensorChecked = 1;
    if (info->firstStartup == 0) info->firstStartup = 1;
    return 1;
}

void LogicStartTls(LogicContext* ctx, const StartInfo* info, u32 fetchPsk, u32 reportFailure) {
    if (g_deviceConfig.secureLink == 0 || ctx->mcuInterf == nullptr) return;
    u32 supportTls = 0;
    u32 connected = 0;
    LogicCapacities(ctx, &supportTls, &connected);
    // A session that already stands is left alone.
    if (supportTls == 0 || connected != 0) return;
    if (info->firstStartup == 0) {
        WQ_LOGW("fetch psk, TvqLost:%d McuLostPower:%d TlsConnected:%d", 0, 0, 0);
        // A failed key fetch is logged and does not stop the handshake below from being tried.
        if (fetchPsk != 0 &&
            (ctx->mcuInterf->ProcessPsk == nullptr || ctx->mcuInterf->ProcessPsk(ctx->mcuContext) == 0)) {
            WQ_FAILED();
        }
    }
    // LogicStartTlsRetry calls StartTls without testing the pointer, so it has to be tested here.
    if (ctx->mcuInterf->StartTls == nullptr) {
        WQ_FAILED();
        return;
    }
    WQ_LOGI("start tls...");
    (void)LogicStartTlsRetry(ctx->mcuInterf, ctx->mcuContext, reportFailure);
}

u32 LogicStartTlsRetry(const McuInterf* mcu, McuContext* mcuContext, u32 reportFailure) {
    if (mcu->StartTls(mcuContext) != 0) return 1;
    WQ_LOGI("retry start tls...");
    if (mcu->StartTls(mcuContext) != 0) return 1;
    if (reportFailure != 0) {
        WQ_LOGE("[%d] TLS handshake failed.", static_cast<int>(LOGIC_EVENT_TLS_FAILED));
        LogReportEvent(1, "[%d] TLS handshake failed.", static_cast<int>(LOGIC_EVENT_TLS_FAILED));
    }
    return 0;
}

void LogicStartDownload(LogicContext* ctx, const StartInfo* info) {
    if (info->firstStartup == 0) return;
    WQ_LOGI("download chip config...");
    if (LogicDownloadChipConfig(ctx) == 0) WQ_FAILED();
    // The condition itself makes the call: SetDrvState gets 1 here, and a null pointer counts as a
    // failure like a result of 0.
    if (g_deviceConfig.pov != 0 && ctx->mcuInterf != nullptr &&
        (ctx->mcuInterf->SetDrvState == nullptr || ctx->mcuInterf->SetDrvState(ctx->mcuContext, 1) == 0)) {
        WQ_FAILED();
    }
}

u32 LogicStartFinish(LogicContext* ctx) {
    if (__atomic_load_n(&ctx->requestPending, __ATOMIC_ACQUIRE) == 0) {
        WQ_LOGI("switch to sleep mode");
        if (ctx->fpInterf->FpSwitchToSleepMode(ctx->fpContext) == 0) WQ_FAILED();
    } else {
        (void)LogicArmForRequest(ctx, 0);
    }
    // started is stored before the event is set, so a thread woken by startEvent already finds it
    // at 1.
    __atomic_store_n(&ctx->started, 1u, __ATOMIC_RELEASE);
    SetEvent(ctx->startEvent);
    WQ_LOGI("exit");
    return 1;
}

// The order matters: stopEvent goes first so that long handlers begin to end, and the wait comes
// last, or it would sit out a handler that was never told to stop.
void LogicStopBegin(LogicContext* ctx) {
    SetEvent(ctx->stopEvent);
    __atomic_store_n(&ctx->started, 0u, __ATOMIC_RELEASE);
    ResetEvent(ctx->startEvent);
    // Nothing of the logic runs past this point: a handler in progress ends
    // (the long ones watch stopEvent), queued events are dropped.
    LogicQueueWaitIdle(ctx);
}

void LogicStopTls(LogicContext* ctx) {
    if (g_deviceConfig.secureLink == 0 || ctx->mcuInterf == nullptr) return;
    u32 supportTls = 0;
    u32 connected = 0;
    LogicCapacities(ctx, &supportTls, &connected);
    // Unlike the start, connected is not looked at: StopTls is called whenever TLS is supported.
    if (supportTls == 0) return;
    WQ_LOGI("stop tls...");
    if (ctx->mcuInterf->StopTls == nullptr || ctx->mcuInterf->StopTls(ctx->mcuContext) == 0) WQ_FAILED();
}

void LogicDispatchFdt(LogicContext* ctx, const McuFdtRecord* event, const LogicFdtHandlers* handlers) {
    // The low byte holds the finger flags, the next byte the reset flag. 0x0200 gives flags 0 and
    // flags2 0x02, so it reaches the reset branch; with a finger flag also set, the finger handler
    // would take the event instead.
    const u32 flags = event->eventBits & 0xFFu;
    const u32 flags2 = (event->eventBits >> 8) & 0xFFu;
    if ((flags & FP_EVT_FINGER_DOWN) != 0) {
        handlers->down(ctx, event);
    } else if ((flags & FP_EVT_FINGER_UP) != 0) {
        handlers->up(ctx, event);
    } else if ((flags & FP_EVT_MANUAL_BASE) != 0) {
        handlers->manual(ctx, event);
    } else if ((flags & FP_EVT_REVERSAL) != 0) {
        handlers->reverse(ctx, event);
    } else if ((flags2 & 0x02u) != 0) {
        // When the reset fails, the arming for finger down is skipped.
        if (ctx->fpInterf->FpResetFingerPrint(ctx->fpContext, nullptr) == 0 || LogicSwitchToFdtDown(ctx) == 0) {
            WQ_FAILED();
        }
    } else {
        WQ_LOGT("fdt event 0x%x ignored", event->eventBits);
    }
}

void LogicNotifyFingerUp(LogicContext* ctx) {
    if (ctx->fingerUpNotify != 0 && ctx->fingerUpCallback != nullptr) {
        // Cleared before the call, so each request is answered once and a new request made inside
        // the callback survives.
        ctx->fingerUpNotify = 0;
        ctx->fingerUpCallback(nullptr);
    }
}

void LogicTakeEventBase(LogicContext* ctx, u8* to, const McuFdtRecord* event) {
    if (event->base == nullptr || event->baseSize != LogicFdtBaseSize(ctx)) {
        WQ_LOGE("event base size not match %d <=> %d", static_cast<int>(event->baseSize),
                static_cast<int>(LogicFdtBaseSize(ctx)));
        return;
    }
    // The sizes are equal here, so the destination needs room for LogicFdtBaseSize bytes.
    memcpy(to, event->base, event->baseSize);
}

}  // extern "C"

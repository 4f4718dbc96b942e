// The logic context: series lookup, creation with its buffers and
// modules, release, and the LogicInterf slots both series share.
#include "logic/logic_context.h"

#include <string.h>
#include <time.h>

#include "POV/pov_module.h"
#include "PwrBtnShield/pwrbtn_shield.h"
#include "algorithm/AlgModuleUnify.h"
#include "brokencheck/broken_check.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/logic_events.h"
#include "logic/logic_fseries.h"
#include "logic/logic_hvseries.h"
#include "sensor/fp_impl.h"

// The HV-series module: not part of this library yet (its chips are never
// selected by the chip list); bound when it is.

namespace {

// Some of these may be null, after an allocation that stopped early or for a frame the chip lacks.
void FreeBuffers(LogicContext* ctx) {
    gfree(ctx->otp);
    gfree(ctx->savedFdtBase);
    gfree(ctx->fdtDownBase);
    gfree(ctx->fdtUpBase);
    gfree(ctx->navBase);
    gfree(ctx->imageBase);
    gfree(ctx->calibrationData);
    gfree(ctx->image8.data);
    gfree(ctx->rawImage.data);
    gfree(ctx->captureSample);
    ctx->otp = ctx->savedFdtBase = ctx->fdtDownBase = ctx->fdtUpBase = nullptr;
    ctx->navBase = ctx->imageBase = ctx->calibrationData = nullptr;
    ctx->image8.data = ctx->rawImage.data = nullptr;
    ctx->captureSample = nullptr;
}

// Closes what creation made, whatever it got to.
void FreeContextMemory(LogicContext* ctx) {
    // Also serves a half-built context, hence the test on each event and on the queue. No thread
    // may hold or wait for the mutex by now, as it is destroyed here along with the context.
    FreeBuffers(ctx);
    if (ctx->events != nullptr) LogicQueueFree(ctx->events);
    if (ctx->stopEvent != nullptr) CloseEvent(ctx->stopEvent);
    if (ctx->startEvent != nullptr) CloseEvent(ctx->startEvent);
    if (ctx->captureDoneEvent != nullptr) CloseEvent(ctx->captureDoneEvent);
    pthread_mutex_destroy(&ctx->mutex);
    pthread_mutexattr_destroy(&ctx->mutexAttr);
    gfree(ctx);
}

// Zeroed buffers of the chip's sizes: false when one cannot be had.
bool AllocateBuffers(LogicContext* ctx) {
    // Frees nothing when it fails: the buffers obtained so far stay in the context, and the caller
    // releases them through FreeContextMemory.
    const FingerPrintInfo* info = ctx->fpInfo;
    auto get = [](u32 size, u8** out) {
        *out = nullptr;
        // A zero size counts as success with a null pointer, so users of such a buffer must expect
        // null.
        if (size == 0) return true;  // a chip without that frame
        *out = static_cast<u8*>(galloc0(size));
        return *out != nullptr;
    };
    u8* image8 = nullptr;
    u8* raw = nullptr;
    // The chain stops at the first failure. Pointers it did not reach are still null, from the
    // zeroed context or from the initialisers above.
    bool ok = get(info->otpSize, &ctx->otp) && get(info->fdtBaseSize, &ctx->savedFdtBase) &&
              get(info->fdtBaseSize, &ctx->fdtDownBase) && get(info->fdtBaseSize, &ctx->fdtUpBase) &&
              get(ctx->navBytes, &ctx->navBase) && get(ctx->imageBytes, &ctx->imageBase) &&
              get(ctx->image8Bytes, &image8) && get(ctx->imageBytes, &raw);
    // Stored even when the chain failed, because FreeBuffers finds these two buffers only through
    // the context.
    ctx->image8.data = image8;
    ctx->rawImage.data = raw;
    if (ok) {
        ctx->captureSample = static_cast<CaptureSample*>(galloc0(sizeof(CaptureSample)));
        ok = ctx->captureSample != nullptr;
    }
    if (ok) {
        ctx->captureSample->capacity = LOGIC_CAPTURE_SAMPLE_SIZE;
        ctx->captureSample->dataCapacity = LOGIC_CAPTURE_DATA_CAPACITY;
    }
    return ok;
}

// The raw frame and 8-bit image records, and the algorithm's model.
void InitPpp(LogicContext* ctx) {
    // Both records describe the same rows and columns at two depths, 16-bit raw and 8-bit, and
    // each must match the buffer AllocateBuffers made for it.
    const FingerPrintInfo* info = ctx->fpInfo;
    ctx->rawImage.width = info->imageCols;
    ctx->rawImage.height = info->imageRows;
    ctx->rawImage.format = ALG_FORMAT_RAW16;
    ctx->rawImage.byteCount = ctx->imageBytes;
    ctx->rawImage.frameCount = 1;
    ctx->image8.width = info->imageCols;
    ctx->image8.height = info->imageRows;
    ctx->image8.format = ALG_FORMAT_U8;
    ctx->image8.byteCount = ctx->image8Bytes;
    ctx->image8.frameCount = 1;
    (void)PppParamInit(info->chipType);
}

// Points the three module tables and initialises the ones in force. The
// pointers are library-wide: the last context created decides.
void LoadFunctionModules(LogicContext* ctx) {
    // Each module is either a working table or a no-op one, so later code calls through the table
    // without testing the switches. With the library's configuration, POV and the power button
    // shield work and the broken check is a no-op.
    const bool secure = g_deviceConfig.secureLink != 0;
    // The working POV and shield modules need the secure link, since _LogicCreateContext fills in
    // the MCU pointers they are given only when it is on.
    if (secure && g_deviceConfig.pov != 0) {
        WQ_LOGI("pov enabled");
        PovSelect(&g_povWorking);
    } else {
        PovSelect(&g_povNoop);
    }
    PovInitBlock pov;
    memset(&pov, 0, sizeof(pov));
    pov.mcuInterf = ctx->mcuInterf;
    pov.mcuContext = ctx->mcuContext;
    pov.fpInterf = ctx->fpInterf;
    pov.fpContext = ctx->fpContext;
    pov.loaderWord0 = ctx->loaderWord0;
    pov.imageBytes = ctx->imageBytes;
    PovOpsInForce()->Init(&pov);

    if (secure && g_deviceConfig.pwrBtnShield != 0) {
        WQ_LOGI("pwrbtn shiled module enable");
        PwrBtnShieldSelect(&g_pwrBtnShieldWorking);
    } else {
        PwrBtnShieldSelect(&g_pwrBtnShieldNoop);
    }
    PwrBtnShieldOpsInForce()->Init(ctx->mcuInterf, ctx->mcuContext);

    // Independent of the secure link: this module is given only chip objects, no MCU ones.
    if (g_deviceConfig.brokenCheck != 0) {
        WQ_LOGI("broken check enable");
        BrokenCheckSelect(&g_brokenCheckWorking);
    } else {
        BrokenCheckSelect(&g_brokenCheckNoop);
    }
    BrokenCheckParam broken;
    memset(&broken, 0, sizeof(broken));
    broken.fpInfo = ctx->fpInfo;
    broken.fpInterf = ctx->fpInterf;
    broken.fpContext = ctx->fpContext;
    broken.imageBytes = ctx->imageBytes;
    BrokenCheckOpsInForce()->Init(&broken);
}

// Acts on the tables in force, so it must run before another context selects its own, and while
// the objects given to Init still exist.
void FreeFunctionModules() {
    PovOpsInForce()->Uninit();
    PwrBtnShieldOpsInForce()->Uninit();
    BrokenCheckOpsInForce()->Uninit();
}

}  // namespace

extern "C" {

// An unknown series gives null, which makes the loader give up the load.
const LogicOps* GetLogic(u32 series) {
    if (series == LOGIC_SERIES_F) return &g_sorvelFSeriesLogic;
    if (series == LOGIC_SERIES_HV) return &g_sorvelHvSeriesLogic;
    WQ_LOGE("unknown sensor series: %d", static_cast<int>(series));
    return nullptr;
}

// Creates the part common to both series. The size is that of the series' own, larger context,
// which begins with a LogicContext; a size no larger than the common part is refused.
LogicContext* _LogicCreateContext(u32 size, LogicContextParam* param) {
    WQ_ENTER();
    if (param == nullptr || size <= sizeof(LogicContext) || param->fingerPrint == nullptr ||
        param->fingerPrint->Info == nullptr || param->fpContext == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    auto* ctx = static_cast<LogicContext*>(galloc0(size));
    if (ctx == nullptr) return nullptr;
    pthread_mutexattr_init(&ctx->mutexAttr);
    // Recursive because locked functions call each other: AlgPreprocessInit holds the mutex while
    // LogicStoreCalidata takes it again.
    pthread_mutexattr_settype(&ctx->mutexAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&ctx->mutex, &ctx->mutexAttr);
    // The results of these creations are tested together further down, once the context can be
    // released as a whole.
    ctx->stopEvent = CreateEvent(nullptr, 1, 0);
    ctx->startEvent = CreateEvent(nullptr, 1, 0);
    ctx->captureDoneEvent = CreateEvent(nullptr, 1, 0);
    ctx->events = LogicQueueCreate();
    ctx->loaderWord0 = param->loaderWord0;
    ctx->loaderWord1 = param->loaderWord1;
    ctx->logicOps = param->logicOps;
    ctx->requestPending = 0;
    // Without the secure link the MCU pointers keep the null from the zeroed allocation, even if
    // the loader supplied an MCU.
    if (g_deviceConfig.secureLink != 0) {
        ctx->mcuModule = param->mcuModule;
        ctx->mcuContext = param->mcuContext;
        ctx->mcuInterf = param->mcuModule != nullptr ? param->mcuModule->Interf : nullptr;
    }
    ctx->fingerPrint = param->fingerPrint;
    ctx->fpContext = param->fpContext;
    ctx->fpInterf = param->fingerPrint->Interf;
    ctx->fpInfo = param->fingerPrint->Info;
    ctx->fpParser = param->fingerPrint->Parser;
    // The sizes depend on fpInfo and must be set before AllocateBuffers reads them.
    ctx->imageBytes = FpGetImageSize(ctx->fpInfo);
    ctx->navBytes = FpGetNavImageSize(ctx->fpInfo);
    // One byte per pixel instead of two: a raw frame of 20480 bytes gives an 8-bit image of 10240.
    ctx->image8Bytes = ctx->imageBytes / 2;
    if (ctx->stopEvent == nullptr || ctx->startEvent == nullptr || ctx->captureDoneEvent == nullptr ||
        ctx->events == nullptr || ctx->fpInterf == nullptr || !AllocateBuffers(ctx)) {
        // A context without its buffers would fail on the first event.
        WQ_LOGE("logic context incomplete");
        FreeContextMemory(ctx);
        return nullptr;
    }
    InitPpp(ctx);
    // The function modules are not loaded yet, so this failure only has to release memory. Keeping
    // LoadFunctionModules as the last step means no error path needs FreeFunctionModules.
    if (InitTEEParam(ctx->fpInfo) != TVQ_OK) {
        WQ_FAILED();
        FreeContextMemory(ctx);
        return nullptr;
    }
    LoadFunctionModules(ctx);
    WQ_EXIT();
    return ctx;
}

void LogicFreeContext(LogicContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // The queue closes while the context is still whole. The modules are shut down before the
    // memory goes because their Init was given the context's MCU and chip objects, which the
    // loader frees only after this call.
    LogicQueueClose(ctx);
    (void)PreprocessorExit();
    FreeFunctionModules();
    FreeContextMemory(ctx);
    if (ReleaseTEEParam() != TVQ_OK) WQ_FAILED();
    WQ_EXIT();
}

void LogicStopContext(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // Only signals; it neither waits nor frees. LogicStopping reports the signal, and the loader
    // calls LogicFreeContext later, once the MCU has stopped too.
    SetEvent(ctx->stopEvent);
}

u32 LogicIsStarted(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 started = __atomic_load_n(&ctx->started, __ATOMIC_ACQUIRE);
    if (started == 0) WQ_LOGT("device not started");
    return started;
}

// Returns at once when the device has started, otherwise blocks for up to ms milliseconds. The
// wait's own result is ignored: the flag read afterwards decides, so a timeout gives 0 unless the
// device started meanwhile.
u32 LogicWaitForStartEvent(LogicContext* ctx, u32 ms) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (__atomic_load_n(&ctx->started, __ATOMIC_ACQUIRE) != 0) return 1;
    WQ_LOGT("wait...");
    (void)WaitForSingleObject(ctx->startEvent, ms);
    const u32 started = __atomic_load_n(&ctx->started, __ATOMIC_ACQUIRE);
    WQ_LOGT("wait return, is started: %d", static_cast<int>(started));
    return started;
}

u32 LogicEvtScreenOnOff(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return 1;
}

// Hands out the context's own buffers, not copies: they are valid until the context is freed, must
// not be freed by the caller, and are null where the chip's size is 0. The array needs room for
// four pointers.
u32 LogicQueryData(LogicContext* ctx, void* out[4]) {
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    out[0] = ctx->otp;
    out[1] = ctx->imageBase;
    out[2] = ctx->fdtDownBase;
    out[3] = ctx->fdtUpBase;
    return 1;
}

// The user pointer must be the logic context. The image goes to the pending request through the
// series' own SubmitPendingRequest.
u32 LogicSubmitPovCb(void* user, ImageRef* ref) {
    auto* ctx = static_cast<LogicContext*>(user);
    if (ctx == nullptr || ref == nullptr || ctx->logicOps == nullptr || ctx->logicOps->Ops == nullptr ||
        ctx->logicOps->Ops->SubmitPendingRequest == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Runs inside the request's filing (ReqOnCaptureData), which holds the
    // logic mutex and then the POV mutex: the mutex is taken again only by
    // the completion, on this thread.
    ref->isPov = 1;
    const u32 r = ctx->logicOps->Ops->SubmitPendingRequest(ctx, ref);
    if (r == 0) WQ_FAILED();
    // Set whatever the submission returned, so the next LogicArmAfterDown or LogicArmForRequest
    // arms FDT up, not down.
    ctx->waitingFingerUp = 1;
    return r;
}

u32 _LogicSaveImageToFile(LogicContext* ctx, const char* name, const void* data, u32 size) {
    (void)size;
    if (ctx == nullptr || name == nullptr || data == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Images of the sensor may show a finger: none is written.
    return 1;
}

// Needs at least 29 bytes of OTP. Bytes 0x12, 0x34, 0x56 at offsets 26 to 28 give 0x563412. A
// result of 0 stands for an OTP that is missing or too short, but three zero bytes give it too.
u32 LogicSensorIdentity(const u8* otp, u32 otpSize) {
    constexpr u32 kIdentityOffset = 26;  // three OTP bytes, little-endian
    if (otp == nullptr || otpSize < kIdentityOffset + 3) return 0;
    return static_cast<u32>(otp[kIdentityOffset]) | (static_cast<u32>(otp[kIdentityOffset + 1]) << 8) |
           (static_cast<u32>(otp[kIdentityOffset + 2]) << 16);
}

u32 LogicFdtBaseSize(const LogicContext* ctx) { return ctx->fpInfo->fdtBaseSize; }

// Sends the current down base with the switch, so a changed base takes effect only when FDT down
// is armed again. A chip without the operation gives 0. The context must not be null.
u32 LogicSwitchToFdtDown(LogicContext* ctx) {
    if (ctx->fpInterf->FpSwitchToFdtDown == nullptr) return 0;
    return ctx->fpInterf->FpSwitchToFdtDown(ctx->fpContext, ctx->fdtDownBase, LogicFdtBaseSize(ctx));
}

u32 LogicSwitchToFdtUp(LogicContext* ctx) {
    if (ctx->fpInterf->FpSwitchToFdtUp == nullptr) return 0;
    return ctx->fpInterf->FpSwitchToFdtUp(ctx->fpContext, ctx->fdtUpBase, LogicFdtBaseSize(ctx));
}

u32 LogicArmFdtDown(LogicContext* ctx) {
    WQ_LOGI("switch to fdt down");
    const u32 r = LogicSwitchToFdtDown(ctx);
    if (r == 0) WQ_FAILED();
    return r;
}

u32 LogicArmFdtUp(LogicContext* ctx) {
    WQ_LOGI("switch to fdt up");
    const u32 r = LogicSwitchToFdtUp(ctx);
    if (r == 0) WQ_FAILED();
    return r;
}

// Leaves the chip armed for the event that must come next: up while a finger has yet to lift,
// otherwise down. A failure is only logged.
void LogicArmAfterDown(LogicContext* ctx) {
    if (ctx->waitingFingerUp != 0) {
        (void)LogicArmFdtUp(ctx);
    } else {
        (void)LogicArmFdtDown(ctx);
    }
}

u32 LogicArmForRequest(LogicContext* ctx, u32 waitTls) {
    // FDT down is not armed until the image base is valid and no lift is awaited. This path skips
    // the TLS wait, whatever waitTls says.
    if (ctx->waitingFingerUp != 0 || ctx->isImageBaseValid == 0) return LogicArmFdtUp(ctx);
    if (waitTls != 0) {
        WQ_LOGT("Wait For Tls Handshake over!");
        // The wait is bounded and its result ignored: after LOGIC_TLS_WAIT_MS the chip is armed
        // even if the event never came. With no event configured there is no wait.
        if (g_deviceConfig.tlsEvent != nullptr) (void)WaitForSingleObject(g_deviceConfig.tlsEvent, LOGIC_TLS_WAIT_MS);
    }
    return LogicArmFdtDown(ctx);
}

// A timeout of 0 makes this a poll that does not block, fit for calling between the steps of
// longer work.
u32 LogicStopping(LogicContext* ctx) { return WaitForSingleObject(ctx->stopEvent, 0) == WAIT_OBJECT_0 ? 1u : 0u; }

u32 LogicElapsedMs(const struct timespec* start, const struct timespec* end) {
    // The nanosecond part may be negative and then borrows from the seconds: from 10.9 s to 12.1 s
    // is 2000 - 800 = 1200 ms. An end before the start gives 0 instead of wrapping to a huge
    // unsigned value.
    const i64 ms = (static_cast<i64>(end->tv_sec) - start->tv_sec) * 1000 + (end->tv_nsec - start->tv_nsec) / 1000000;
    return ms > 0 ? static_cast<u32>(ms) : 0u;
}

void LogicSetEnterS3(LogicContext* ctx, u32 value) {
    // The release store makes what the caller wrote beforehand visible to a thread that reads the
    // flag with acquire. A null context is ignored silently.
    if (ctx != nullptr) __atomic_store_n(&ctx->enterS3, value, __ATOMIC_RELEASE);
}

void LogicSetLossRecord(LogicContext* ctx, u16* record) {
    // Only the pointer is kept, so the record must outlive its use by the context; passing null
    // removes it.
    if (ctx != nullptr) __atomic_store_n(&ctx->configLossRecord, record, __ATOMIC_RELEASE);
}

}  // extern "C"

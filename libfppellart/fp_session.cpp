// Sessions: the full start and stop, the lighter pair around system sleep,
// the sleep preparation, USB suspend and resume, the scan cancel and the
// version text.
//
// Tear-down order (a stop, and a start that fails half-way): the session
// event first (the reader's listener drops what still arrives), then the
// USB reader's thread stops, so no read reaches the MCU any more; then the
// loader unloads the device (the logic and the MCU's pool stop before their
// contexts go); then the context forgets the device's objects, and only
// then is USB released. A failed start does all of this before FpExit, so
// nothing still running points into the freed context.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "PwrBtnShield/pwrbtn_shield.h"
#include "POV/pov_module.h"
#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "engine/engine_adapter.h"
#include "fp_api.h"
#include "fp_lib_context.h"
#include "loader/dev_loader.h"
#include "logic/logic_context.h"
#include "logic/logic_session.h"
#include "storage/storage_adapter.h"
#include "usbdev/usb_reader.h"
#include "usbdev/usb_session.h"

namespace {

// These numbers appear only in the log and report texts; callers get the FP_ERR_ codes.
constexpr u32 kEventInitFailed = 1348;
constexpr u32 kEventNotDone = 3312;
// Neither the loader's logic nor Start may fail silently: these are the
// codes of a start whose logic is missing or does not start.
constexpr s32 kNoLogic = FP_ERR_LOADER;
// The same value as kNoLogic, so only the log tells a missing logic from one that did not start.
constexpr s32 kLogicStartFailed = FP_ERR_LOADER;

// Lives on FpStartSession's stack and is filled through the loader's callback. The result is read
// as soon as Load returns, so the reports have to arrive during that call, and the pointer must
// not be used afterwards.
struct NotifyRecord {
    FpContext* context;
    DevLoaderNotifyInfo info;
};

// Clears pointers only and frees nothing, so the tear-down calls it after the loader's Unload. The
// event is reset as well, so that waiters block until a later load sets a new logic context.
void ForgetDevice(FpContext* ctx) {
    __atomic_store_n(&ctx->logicContext, nullptr, __ATOMIC_RELEASE);
    ctx->logicOps = nullptr;
    ctx->logicInterf = nullptr;
    __atomic_store_n(&ctx->mcuContext, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->mcuInterf, nullptr, __ATOMIC_RELEASE);
    ctx->mcuModule = nullptr;
    ctx->fingerPrint = nullptr;
    ctx->fpInterf = nullptr;
    ctx->fpContext = nullptr;
    ctx->mcuLoaded = 0;
    ResetEvent(ctx->logicReadyEvent);
}

void StopReader(FpContext* ctx) {
    if (ctx->usbReader != nullptr) UsbReader_stop(static_cast<UsbReaderHandle*>(ctx->usbReader));
}

// Undoes a start that got as far as `loaded` (the loader ran) and prepared
// USB when `usb`: see the top of this file.
void TearDownStart(FpContext* ctx, bool loaded) {
    SetEvent(ctx->sessionEvent);
    StopReader(ctx);
    // The results are dropped on purpose: the caller of a failed start should get the code of the
    // step that failed, not that of the clean-up.
    if (ctx->engine != nullptr) (void)EAadapter_unload_templates(ctx->engine);
    if (ctx->storage != nullptr) (void)SAadapter_unload_tmpls(ctx->storage);
    // FpStartSession passes false when USB preparation failed, as the loader has not run then.
    // FpS3StartSession passes true, since its device stayed loaded through the sleep.
    if (loaded) g_fpDevLoader->Unload();
    ForgetDevice(ctx);
    if (ctx->usbReader != nullptr) (void)usbdevice_release(ctx);
}

// A failed start: log, report, and (but for -6) the library goes.
s32 FailStart(s32 code) {
    // Both callers release g_fpLibMutex before coming here, and neither touches its context
    // afterwards, because FpExit may have ended it.
    WQ_LOGW("[%d] Init not done successfully.", static_cast<int>(kEventNotDone));
    LogReportEvent(3, "[%d] Init not done successfully.", static_cast<int>(kEventNotDone));
    if (code != FP_ERR_BUSY) FpExit();
    return code;
}

// Cuts the path at its last separator of either kind: "/data/fp/base.bin" gives "/data/fp". A name
// without a separator gives an empty string. A path longer than the buffer is truncated first, and
// the cut is then made in what remains.
void DataDirOf(const char* baseFile, char* out, size_t size) {
    snprintf(out, size, "%s", baseFile);
    char* slash = strrchr(out, '/');
    char* back = strrchr(out, '\\');
    // With both kinds present the later one wins: in "a\b/c" the slash comes last, and the result
    // is "a\b".
    if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
    if (slash != nullptr) {
        slash[0] = '\0';
    } else {
        out[0] = '\0';
    }
}

// The loader can report more than once while it works. Each good report replaces the whole set of
// device pointers in the context, and a failed one clears them all.
void DevLoaderNotifyCb(DevLoaderNotifyInfo* delivery, void* user) {
    WQ_ENTER();
    NotifyRecord* note = static_cast<NotifyRecord*>(user);
    if (delivery == nullptr || note == nullptr || note->context == nullptr) {
        WQ_LOGE("invalid param");
        return;
    }
    // Saved before the result is tested, because FpStartSession learns of a failed load only from
    // this copy.
    note->info = *delivery;
    FpContext* ctx = note->context;
    if (delivery->result != 0) {
        ForgetDevice(ctx);
        return;
    }
    // The early reports carry only the MCU (then the chip): nothing absent
    // is dereferenced.
    ctx->logicOps = delivery->logicOps;
    ctx->logicInterf = delivery->logicOps != nullptr ? delivery->logicOps->Ops : nullptr;
    __atomic_store_n(&ctx->logicContext, delivery->logicContext, __ATOMIC_RELEASE);
    // Set after the pointer has been stored, so a thread woken by the event finds the logic
    // context in place.
    if (delivery->logicContext != nullptr) SetEvent(ctx->logicReadyEvent);
    ctx->mcuModule = delivery->mcuModule;
    __atomic_store_n(&ctx->mcuContext, delivery->mcuContext, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->mcuInterf, delivery->mcuModule != nullptr ? delivery->mcuModule->Interf : nullptr,
                     __ATOMIC_RELEASE);
    // Only ever set here; FpStartSession clears it before the load, and ForgetDevice after a
    // failure or an unload.
    if (delivery->mcuModule != nullptr) ctx->mcuLoaded = 1;
    ctx->fingerPrint = delivery->fingerPrint;
    ctx->fpContext = delivery->fpContext;
    ctx->fpInterf = delivery->fingerPrint != nullptr ? delivery->fingerPrint->Interf : nullptr;
    WQ_EXIT();
}

// The 24-byte algorithm start record from the chip's description.
void StartRecord(const FpContext* ctx, u8 record[24]) {
    memset(record, 0, 24);
    const LogicContext* logic = ctx->logicContext;
    // The logic's own chip description comes first, and the loaded chip module's is the fallback.
    // With neither, the record stays all zero.
    const FingerPrintInfo* info = logic != nullptr && logic->fpInfo != nullptr ? logic->fpInfo
                                  : ctx->fingerPrint != nullptr                ? ctx->fingerPrint->Info
                                                                               : nullptr;
    if (info == nullptr) return;
    // Only the low eight bits of the chip type fit in the record.
    record[4] = static_cast<u8>(info->chipType);
    record[5] = info->imageRows;
    record[6] = info->imageCols;
}

// FpEnterStopS3 raises the flag, and the start and stop functions lower it through here. A missing
// logic context is accepted because there is then no flag to lower.
void ClearEnterS3(FpContext* ctx) {
    WQ_LOGT("clear enter S3 flag.");
    if (ctx->logicContext != nullptr) LogicSetEnterS3(ctx->logicContext, 0);
}

// The USB release's result; nothing to release (the reader switch off) is
// no failure.
s32 ReleaseUsb(FpContext* ctx) { return ctx->usbReader != nullptr ? usbdevice_release(ctx) : FP_OK; }

// The start both stops share: the library mutex, the short read time-out
// and the checks. The context with the mutex held, or NULL with *r the
// refusal (the mutex free, the state unchanged).
FpContext* BeginStop(s32* r) {
    pthread_mutex_lock(&g_fpLibMutex);
    UsbReader_setReadTimeout(2);
    // Read under the mutex, so the checks and the stop that follows work on the same context.
    FpContext* ctx = g_fpContext;
    *r = FP_OK;
    if (ctx == nullptr || ctx->config == nullptr) {
        *r = FP_ERR_INVALID_PARAM;
    } else if (ctx->state == FP_STATE_SESSION_STOPPED) {
        *r = FP_ERR_WRONG_STATE;
    } else if (ctx->logicContext == nullptr) {
        // Refused as busy rather than as a bad parameter: the context is valid, but its logic has
        // not been loaded.
        WQ_LOGW("logic layer not ready");
        *r = FP_ERR_BUSY;
    }
    if (*r == FP_OK) return ctx;
    pthread_mutex_unlock(&g_fpLibMutex);
    return nullptr;
}

}  // namespace

extern "C" {

// Each stage runs only while r is still FP_OK, so the first failure skips the rest and all
// failures meet in one tear-down. The order matters: USB feeds the loader, the loader supplies the
// logic, and storage and engine are set up once the logic runs.
FP_EXPORT i32 FpStartSession(void) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr || ctx->config == nullptr) return FP_ERR_INVALID_PARAM;
    pthread_mutex_lock(&g_fpLibMutex);
    // The context was fetched before the mutex was held, and another thread may have ended or
    // replaced it in the meantime.
    if (ctx != g_fpContext) {
        pthread_mutex_unlock(&g_fpLibMutex);
        return FP_ERR_INVALID_PARAM;
    }
    // Enrolling, identifying, cancelled and identify-done all lie inside a running session; a
    // cancel ends the scan, not the session.
    if (ctx->state == FP_STATE_SESSION_STARTED || ctx->state == FP_STATE_ENROLLING ||
        ctx->state == FP_STATE_IDENTIFYING || ctx->state == FP_STATE_CANCELLED ||
        ctx->state == FP_STATE_SYNC_IDENTIFY_DONE) {
        // A second reader and pool over the same device would fight over it.
        pthread_mutex_unlock(&g_fpLibMutex);
        WQ_LOGW("session started already");
        return FP_ERR_WRONG_STATE;
    }
    ctx->errorCounters[0] = 0;
    ctx->errorCounters[2] = 0;
    // Takes back the short time-out of 2 that a stop or a suspend has set.
    UsbReader_setReadTimeout(0);
    s32 r = FP_OK;
    bool loaded = false;
    if (g_deviceConfig.usbReader != 0 && (r = usbdevice_prepare(ctx)) != 0) {
        WQ_FAILED();
    }
    if (r == FP_OK) {
        // Stops and failed starts leave this event set, and while it is set the reader's listener
        // drops what arrives. It must be reset before the loader talks to the device.
        ResetEvent(ctx->sessionEvent);
        DevLoaderParam param;
        memset(&param, 0, sizeof(param));
        param.ioTarget = ctx->usbReader;
        DataDirOf(ctx->config->baseFile, param.dataDir, sizeof(param.dataDir));
        param.config = ctx->config;
        // Only a warning: the start goes on without the directory.
        if (CreateDirRecursive(param.dataDir) == 0) WQ_LOGW("create cache path failed.");
        ctx->mcuLoaded = 0;
        NotifyRecord note;
        memset(&note, 0, sizeof(note));
        note.context = ctx;
        g_fpDevLoader->Load(&param, DevLoaderNotifyCb, &note);
        // Set whatever the result, so a load that failed half-way is unloaded too.
        loaded = true;
        if (note.info.result != 0) {
            WQ_LOGE("device loader failed");
            WQ_LOGW("[%d] Init device failed.", static_cast<int>(kEventInitFailed));
            r = FP_ERR_LOADER;
        } else if (ctx->logicContext == nullptr || ctx->logicInterf == nullptr) {
            WQ_FAILED();
            r = kNoLogic;
        }
    }
    if (r == FP_OK) {
        LogicSetLossRecord(ctx->logicContext, ctx->errorCounters);
        // Start reports failure as 0, unlike the adapter calls below, where failure is negative.
        if (ctx->logicInterf->Start(ctx->logicContext, &ctx->startInfo) == 0) {
            WQ_FAILED();
            WQ_LOGW("[%d] Init device failed.", static_cast<int>(kEventInitFailed));
            r = kLogicStartFailed;
        }
    }
    if (r == FP_OK) {
        SetEvent(g_deviceConfig.tlsEvent);
        ClearEnterS3(ctx);
        if ((r = SAadapter_init(ctx->storage, ctx)) < 0) WQ_FAILED();
    }
    if (r == FP_OK) {
        // Built after the load because the chip's type and image size come from what the loader
        // delivered.
        u8 record[24];
        StartRecord(ctx, record);
        if ((r = EAadapter_init(ctx->engine, ctx, record)) < 0) WQ_FAILED();
    }
    // The tear-down runs with the mutex held, so no other start or stop can meet a half-removed
    // device. FailStart runs only after the mutex is free.
    if (r != FP_OK) {
        TearDownStart(ctx, loaded);
        pthread_mutex_unlock(&g_fpLibMutex);
        return FailStart(r);
    }
    ctx->state = FP_STATE_SESSION_STARTED;
    pthread_mutex_unlock(&g_fpLibMutex);
    WQ_EXIT();
    return r;
}

// Failures on the way are logged and the stop carries on, so the device is always unloaded once
// BeginStop has accepted. The return value is that of the USB release alone.
FP_EXPORT i32 FpStopSession(void) {
    WQ_ENTER();
    s32 r;
    FpContext* ctx = BeginStop(&r);
    if (ctx == nullptr) return r;
    // Stop is called only for a logic that is running; the unloading below is needed in either
    // case.
    if (ctx->logicInterf->LogicIsStarted(ctx->logicContext) != 0) {
        ctx->stopInfo.productId = ctx->config->usbProductId;
        ctx->logicInterf->Stop(ctx->logicContext, &ctx->stopInfo);
        ClearEnterS3(ctx);
    }
    if (EAadapter_unload_templates(ctx->engine) < 0) WQ_FAILED();
    if (SAadapter_unload_tmpls(ctx->storage) < 0) WQ_FAILED();
    // Follows the storage adapter's unload; pointer and count are cleared together so that nothing
    // walks a freed list.
    gfree(ctx->templateList);
    ctx->templateList = nullptr;
    ctx->templateCount = 0;
    SetEvent(ctx->sessionEvent);
    StopReader(ctx);
    g_fpDevLoader->Unload();
    ForgetDevice(ctx);
    r = ReleaseUsb(ctx);
    // Set even when the USB release failed, so a second stop is refused with FP_ERR_WRONG_STATE
    // instead of unloading twice.
    ctx->state = FP_STATE_SESSION_STOPPED;
    pthread_mutex_unlock(&g_fpLibMutex);
    WQ_EXIT();
    return r;
}

// Resumes on the logic and MCU contexts that FpS3StopSession left loaded: neither the loader nor
// the storage and engine set-up runs again. It attaches USB, renews the secure link and sends the
// chip its configuration.
FP_EXPORT i32 FpS3StartSession(void) {
    WQ_ENTER();
    // While this is set FpScanCancel refuses with FP_ERR_BUSY, so no cancel cuts into the restart.
    // Each way out has to clear it again.
    FpSetBusy(1);
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr || ctx->config == nullptr) {
        FpSetBusy(0);
        return FP_ERR_INVALID_PARAM;
    }
    pthread_mutex_lock(&g_fpLibMutex);
    ctx->errorCounters[0] = 0;
    ctx->errorCounters[2] = 0;
    UsbReader_setReadTimeout(0);
    s32 r = FP_OK;
    if (ctx->usbReader != nullptr) {
        // Still attached (no sleep stop came first): one reader only.
        WQ_LOGW("usb reader still attached");
    } else if (g_deviceConfig.usbReader != 0 && (r = usbdevice_prepare(ctx)) != 0) {
        WQ_FAILED();
    }
    if (r == FP_OK) {
        ResetEvent(ctx->sessionEvent);
        const McuInterf* mcu = ctx->mcuInterf;
        if (mcu != nullptr && mcu->SetMcuIoTarget != nullptr) {
            WQ_LOGI("pUsbReader: 0x%lx", reinterpret_cast<unsigned long>(ctx->usbReader));
            // The MCU layer outlived the sleep, but the reader may be a new one from
            // usbdevice_prepare, so it must be handed over before any command is sent.
            mcu->SetMcuIoTarget(ctx->mcuContext, ctx->usbReader);
        } else {
            WQ_LOGW("invalid parameter.");
        }
        // Without a logic context there is nothing to resume, and the call ends as a failed start.
        if (ctx->logicContext == nullptr) {
            WQ_FAILED();
            r = kNoLogic;
        }
    }
    if (r == FP_OK) {
        LogicSetLossRecord(ctx->logicContext, ctx->errorCounters);
        const McuInterf* mcu = ctx->mcuInterf;
        if (g_deviceConfig.secureLink != 0 && mcu != nullptr) {
            u32 caps[2] = {0, 0};
            u64 word = 0;
            // The answer is one 64-bit word copied into two 32-bit halves: the first tells whether
            // TLS is supported, the second whether it is connected. If the function is missing,
            // the word stays 0 and the TLS steps are skipped.
            if (mcu->GetCapacites == nullptr || mcu->GetCapacites(ctx->mcuContext, &word) == 0) WQ_FAILED();
            memcpy(caps, &word, sizeof(caps));
            WQ_LOGV("SupportTls:%d, IsMcuLostPower:%d, IsTlsConnected:%d", static_cast<int>(caps[0]), 0,
                    static_cast<int>(caps[1]));
            if (caps[0] != 0) {
                // The link from before the sleep is closed before a new one is started.
                if (mcu->StopTls(ctx->mcuContext) == 0) WQ_FAILED();
                WQ_LOGI("start tls...");
                (void)LogicStartTlsRetry(mcu, ctx->mcuContext, 1);
            }
            WQ_LOGI("download chip config...");
            // Follows the TLS attempt, so the configuration goes out after the link has been
            // renewed. A failure here is only logged, and the session still counts as started.
            if (LogicDownloadChipConfig(ctx->logicContext) == 0) WQ_FAILED();
            if (g_deviceConfig.pov != 0 && mcu->SetDrvState(ctx->mcuContext, 1) == 0) WQ_FAILED();
            SetEvent(g_deviceConfig.tlsEvent);
            ClearEnterS3(ctx);
        }
        PovOpsInForce()->OnDeviceStart(&ctx->startInfo);
        ctx->state = FP_STATE_SESSION_STARTED;
    }
    if (r != FP_OK) {
        TearDownStart(ctx, true);
        pthread_mutex_unlock(&g_fpLibMutex);
        // The busy mark is held until FailStart has finished, which keeps a cancel out of the
        // tear-down as well.
        r = FailStart(r);
        FpSetBusy(0);
        return r;
    }
    pthread_mutex_unlock(&g_fpLibMutex);
    FpSetBusy(0);
    WQ_EXIT();
    return r;
}

// Gives up only USB. Logic, loader and templates stay in memory, which is what lets
// FpS3StartSession skip the full start.
FP_EXPORT i32 FpS3StopSession(void) {
    WQ_ENTER();
    s32 r;
    FpContext* ctx = BeginStop(&r);
    if (ctx == nullptr) return r;
    if (ctx->logicInterf->LogicIsStarted(ctx->logicContext) != 0) ClearEnterS3(ctx);
    // Set before the release, so data that still arrives is dropped and not handled during the
    // detach.
    SetEvent(ctx->sessionEvent);
    r = ReleaseUsb(ctx);
    ctx->state = FP_STATE_SESSION_STOPPED;
    pthread_mutex_unlock(&g_fpLibMutex);
    WQ_EXIT();
    return r;
}

// A non-zero kind prepares for sleep and 0 undoes it. Putting the sensor to sleep may fail with a
// warning, but a refusal by the MCU fails the call.
FP_EXPORT i32 FpEnterStopS3(u32 kind) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    if (ctx->logicContext == nullptr) {
        WQ_LOGE("logic_context is NULL.");
        return FP_ERR_INVALID_PARAM;
    }
    WQ_LOGI("%s S3.", kind != 0 ? "enter" : "stop");
    // Raised for both kinds; the flag is lowered later by a start or stop through ClearEnterS3.
    LogicSetEnterS3(ctx->logicContext, 1);
    if (ctx->config->usbProductId == DEV_LOADER_PRODUCT_KEYBOARD) {
        UsbReader_setReadTimeout(2);
        WQ_LOGT("set usb reader timeout value for keyboard here.");
        if (ctx->fpInterf == nullptr || ctx->fpInterf->FpSwitchToSleepMode(ctx->fpContext) == 0) {
            WQ_LOGW("set sensor sleep failed.");
        }
    }
    const McuInterf* mcu = ctx->mcuInterf;
    if (mcu == nullptr || mcu->SetLowPowerDisable(ctx->mcuContext, static_cast<u8>(kind)) == 0) {
        WQ_LOGE("enter or stop S3 failed.");
        return FP_ERR_WRONG_STATE;
    }
    return FP_OK;
}

FP_EXPORT i32 FpUsbSuspend(void) {
    WQ_LOGT("Enter.");
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) {
        WQ_LOGE("invalid parameter.");
        return FP_ERR_INVALID_PARAM;
    }
    LogicContext* logic = ctx->logicContext;
    if (logic == nullptr) return FP_ERR_INVALID_PARAM;
    UsbReader_setReadTimeout(2);
    // The sensor is told to sleep while USB still carries commands; after the suspend below it
    // could not be reached. A failure does not stop the suspend.
    if (logic->fpInterf == nullptr || logic->fpInterf->FpSwitchToSleepMode(logic->fpContext) == 0) {
        WQ_LOGW("set sensor sleep failed.");
    }
    const s32 r = usbdevice_suspend(ctx);
    if (r < 0) WQ_LOGE("suspend failed");
    // Waits four milliseconds before returning, whether or not the suspend worked.
    usleep(4000);
    WQ_LOGT("Exit.");
    return r;
}

// Restores the normal read time-out before the device is resumed. The sensor gets no wake command
// here.
FP_EXPORT i32 FpUsbResume(void) {
    WQ_LOGT("Enter.");
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) {
        WQ_LOGE("invalid parameter.");
        return FP_ERR_INVALID_PARAM;
    }
    if (ctx->logicContext == nullptr) return FP_ERR_INVALID_PARAM;
    UsbReader_setReadTimeout(0);
    const s32 r = usbdevice_resume(ctx);
    if (r < 0) WQ_LOGE("resume failed");
    WQ_LOGT("Exit.");
    return r;
}

// Works only on an enrolment or identification in progress. Any other state returns
// FP_ERR_WRONG_STATE with nothing changed, which libwqfp_reinit_state relies on to recognise an
// idle library.
FP_EXPORT i32 FpScanCancel(void) {
    WQ_ENTER();
    if (FpIsBusy() != 0) {
        WQ_LOGE("busy cant cancel");
        return FP_ERR_BUSY;
    }
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    LogicContext* logic = ctx->logicContext;
    s32 r;
    if (ctx->state == FP_STATE_ENROLLING) {
        // The logic's mutex keeps a completion from merging into the
        // enrolment while it is discarded.
        if (logic != nullptr) pthread_mutex_lock(&logic->mutex);
        if (EAadapter_discard_enroll(ctx->engine) < 0) WQ_LOGE("discard enroll failed");
        // Released before the capture is cancelled, so the mutex covers only the discard.
        if (logic != nullptr) pthread_mutex_unlock(&logic->mutex);
    } else if (ctx->state != FP_STATE_IDENTIFYING) {
        return FP_ERR_WRONG_STATE;
    }
    r = EAadapter_cancel_capture(ctx->engine);
    if (r < 0) WQ_LOGE("cancel capture failed");
    PwrBtnShieldReleaseAfterCancel();
    // Set even when the cancel failed, so the scan counts as ended while the caller still gets the
    // error.
    ctx->state = FP_STATE_CANCELLED;
    // Platform type 1 suspends USB after each cancel, and a failure there replaces the cancel's
    // own result.
    if (ctx->config->platform_type == 1) {
        const s32 s = usbdevice_suspend(ctx);
        if (s < 0) {
            WQ_LOGE("suspend failed");
            r = s;
        }
    }
    WQ_EXIT();
    return r;
}

FP_EXPORT i32 FpGetVersion(char* out) {
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr || ctx->config == nullptr || out == nullptr) {
        WQ_LOGE("invalid param");
        return FP_ERR_INVALID_PARAM;
    }
    // Exactly ten bytes are copied whatever the text's length, so out must have room for ten.
    memcpy(out, FpVersionText(ctx->config), 10);
    return FP_OK;
}

}  // extern "C"

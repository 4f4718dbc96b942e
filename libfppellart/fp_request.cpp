// Enrolment and identification: the asynchronous entry points file one
// capture request each and return; the capture logic calls the matching
// capture-done callback on an MCU pool thread (its mutex held) once a
// preprocessed sample is there, and the callback reports one FpRequestMsg
// to the caller's request callback, or a record on the host-message pipe
// when the configuration's platform type is 1. A request completes exactly
// once: by a capture (one report) or by a cancel (no report).
#include <string.h>

#include "common/host_msg.h"
#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "engine/engine_adapter.h"
#include "fp_api_internal.h"
#include "fp_api.h"
#include "fp_lib_context.h"
#include "logic/logic_context.h"
#include "storage/storage_adapter.h"
#include "usbdev/usb_reader.h"
#include "usbdev/usb_session.h"

namespace {

constexpr i32 kEnrolRejected = 101;

void Report(FpContext* ctx, u8 type, i32 result, u32 progressOrIndex, u32 captureMs, u32 identifyMs) {
    WQ_LOGT("platform_type:%d.", static_cast<int>(ctx->config->platform_type));
    if (ctx->config->platform_type == 1) {
        u8 data[16] = {};
        WqPutLe32(data, static_cast<u32>(result));
        WqPutLe32(data + 4, progressOrIndex);
        if (type == EA_REQUEST_ENROL) {
            (void)chrome_sendmsg(HOST_MSG_ENROLL_RESULT, data, 8);
        } else {
            WqPutLe32(data + 8, captureMs);
            WqPutLe32(data + 12, identifyMs);
            (void)chrome_sendmsg(HOST_MSG_IDENTIFY_RESULT, data, 16);
        }
        WQ_EXIT();
        return;
    }
    FpRequestMsg msg;
    memset(&msg, 0, sizeof(msg));
    msg.requestType = type;
    msg.result = result;
    msg.enrollingProgress = progressOrIndex;
    if (type == EA_REQUEST_IDENTIFY) {
        WQ_LOGI("RequestIdentifyResult:%d.", static_cast<int>(result));
        if (result == EA_RESULT_MATCH || result == kIdentifyUpdated) {
            memcpy(msg.accountInfo, ctx->account, sizeof(msg.accountInfo));
            msg.accountInfo[sizeof(msg.accountInfo) - 1] = '\0';
        }
    }
    FpRequestCallback cb = __atomic_load_n(&ctx->requestCallback, __ATOMIC_ACQUIRE);
    if (cb != nullptr) {
        WQ_LOGI("call the request_callback.");
        cb(&msg);
    } else {
        WQ_LOGW("the request_callback is NULL.");
    }
    WQ_EXIT();
}

// The entry points' common first steps: the callback (required unless the
// results go to the pipe) and the USB resume after a cancel.
s32 TakeCallback(FpContext* ctx, FpRequestCallback callback) {
    if (ctx->config->platform_type == 0) {
        if (callback == nullptr) {
            WQ_LOGW("callback is NULL.");
            return FP_ERR_INVALID_PARAM;
        }
        __atomic_store_n(&ctx->requestCallback, callback, __ATOMIC_RELEASE);
    }
    return FP_OK;
}

}  // namespace

// A suspended reader has let go of the device: no command of the capture
// request would reach it. The daemon suspends USB when each worker ends
// and does not always resume it before the next request (an identification
// on an open session), and a cancel may have suspended it, so every request
// wakes the link first (a reader that is not suspended stays as it is).
void FpApiWakeUsb(FpContext* ctx) {
    if (ctx->usbReader == nullptr) return;
    UsbReader_setReadTimeout(0);
    if (usbdevice_resume(ctx) < 0) WQ_LOGE("resume failed");
}

namespace {

// The context when a session's logic is there (else NULL, logged).
FpContext* ContextWithLogic() {
    FpContext* ctx = FpCurrentContext();
    if (ctx != nullptr && ctx->logicContext == nullptr) {
        WQ_LOGE("logic_context is NULL.");
        return nullptr;
    }
    return ctx;
}

// Files the asynchronous identification: USB awake, state 5, the request.
s32 FileIdentify(FpContext* ctx) {
    FpApiWakeUsb(ctx);
    ctx->state = FP_STATE_IDENTIFYING;
    const s32 r = EAadapter_capture_data(ctx->engine, EA_REQUEST_IDENTIFY, FpIdentifyCaptureDone, 1);
    if (r < 0) {
        WQ_LOGW("EAadapter_capture_data failed with error code:%d", static_cast<int>(r));
        return r;
    }
    WQ_EXIT();
    return FP_OK;
}

}  // namespace

// ---- the callbacks ----------------------------------------------------------

void FpEnrollCaptureDone(void*) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return;
    void* engine = ctx->engine;
    i32 r = 0;
    u32 p = 0;
    s32 step = EAadapter_accept_sample(engine, EA_REQUEST_ENROL, &r);
    if (step < 0) {
        WQ_LOGE("capture data failed");
    } else if ((step = EAadapter_update_enroll(engine, &r, &p)) >= 0) {
        if (p == 100) {
            u32 duplicate = 0;
            step = EAadapter_check_duplicate(engine, &duplicate);
            if (step < 0) {
                WQ_LOGE("check duplicate failed");
            } else if (duplicate != 0) {
                if (EAadapter_discard_enroll(engine) < 0) WQ_LOGE("discard enroll failed");
                Report(ctx, EA_REQUEST_ENROL, kEnrolDuplicate, p, 0, 0);
                return;
            } else {
                u64 size = FP_TEMPLATE_NODE_MAX;
                memcpy(ctx->templateBuffer, &size, sizeof(size));
                step = EAadapter_commit_enroll(engine, ctx->templateBuffer + FP_TEMPLATE_NODE_OFFSET, &size);
                if (step == FP_OK) {
                    memcpy(ctx->templateBuffer, &size, sizeof(size));
                    Report(ctx, EA_REQUEST_ENROL, kEnrolDone, p, 0, 0);
                    return;
                }
                // Never a stale or empty node taken as the committed one.
                memset(ctx->templateBuffer, 0, sizeof(u64));
                WQ_LOGE("commit enroll failed");
                r = 0;
            }
        } else {
            if (r < 107 || r > 110) r = kEnrolMerged;
            Report(ctx, EA_REQUEST_ENROL, r, p, 0, 0);
            return;
        }
    }
    // A failed step.
    if (r == EA_RESULT_REFUSED || step == FP_ERR_SAMPLE_REJECTED) r = kEnrolRejected;
    Report(ctx, EA_REQUEST_ENROL, r, p, 0, 0);
}

void FpIdentifyCaptureDone(void*) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return;
    void* engine = ctx->engine;
    i32 r = 0;
    i32 matchIndex = 0;
    u32 captureMs = 0;
    u32 identifyMs = 0;
    s32 step = EAadapter_accept_sample(engine, EA_REQUEST_IDENTIFY, &r);
    if (step < 0) {
        WQ_LOGE("capture data failed");
    } else {
        step = FpApiIdentifyTaken(ctx, &r, &matchIndex);
        WQ_LOGI("ret:%d, result:%d.", static_cast<int>(step), static_cast<int>(r));
        if (step < 0) {
            WQ_LOGE("identify failed");
        } else {
            if (step == 0 && r == EA_RESULT_MATCH) {
                // Only a real match may have taught its template.
                u32 updated = 0;
                step = EAadapter_check_template_study(engine, &updated, ctx->templateBuffer, FP_TEMPLATE_BUFFER_SIZE);
                WQ_LOGI("ret:%d, updated:%d.", static_cast<int>(step), static_cast<int>(updated));
                if (step < 0) {
                    WQ_LOGE("check update failed");
                } else if (updated != 0) {
                    r = kIdentifyUpdated;
                    (void)SAadapter_update_template(ctx->storage, ctx->templateBuffer);
                }
            }
            if (step >= 0) (void)EAadapter_get_metrics(engine, &captureMs, &identifyMs);
        }
    }
    Report(ctx, EA_REQUEST_IDENTIFY, r, static_cast<u32>(matchIndex), captureMs, identifyMs);
}

void FpFingerUpDone(void*) {
    WQ_ENTER();
    const u8 one = 1;
    (void)chrome_sendmsg(HOST_MSG_FINGER_UP, &one, 1);
    WQ_EXIT();
}

// ---- the entry points -------------------------------------------------------------

extern "C" {

FP_EXPORT i32 FpAsyncEnrollFinger(FpRequestCallback callback) {
    WQ_ENTER();
    FpContext* ctx = ContextWithLogic();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    s32 r = TakeCallback(ctx, callback);
    if (r != FP_OK) return r;
    FpApiWakeUsb(ctx);
    ctx->state = FP_STATE_ENROLLING;
    if ((r = EAadapter_create_enroll(ctx->engine)) < 0) return r;
    if ((r = EAadapter_capture_data(ctx->engine, EA_REQUEST_ENROL, FpEnrollCaptureDone, 1)) < 0) return r;
    WQ_EXIT();
    return FP_OK;
}

FP_EXPORT i32 FpAsyncIdentifyFingerWithoutTmpls(FpRequestCallback callback, const char* account) {
    WQ_ENTER();
    FpContext* ctx = account != nullptr ? ContextWithLogic() : nullptr;
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    if (ctx->state == FP_STATE_IDENTIFYING) (void)FpScanCancel();
    const s32 r = TakeCallback(ctx, callback);
    if (r != FP_OK) return r;
    memset(ctx->account, 0, sizeof(ctx->account));
    ctx->checkAccount = 1;
    // Bounded: the caller's name may be shorter than the field.
    memcpy(ctx->account, account, strnlen(account, sizeof(ctx->account) - 1));
    FpApiDropCallerList();
    return FileIdentify(ctx);
}

FP_EXPORT i32 FpAsyncIdentifyFingerWithoutAccountinfo(FpRequestCallback callback) {
    WQ_ENTER();
    FpContext* ctx = ContextWithLogic();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    ctx->checkAccount = 0;
    WQ_LOGI("not check account info.");
    const s32 r = TakeCallback(ctx, callback);
    if (r != FP_OK) return r;
    memset(ctx->account, 0, sizeof(ctx->account));
    FpApiDropCallerList();
    return FileIdentify(ctx);
}

}  // extern "C"

/*
 * Takes a capture request from filing to a finished sample in the context. Filing raises
 * requestPending, arming readies the chip or lets a POV image answer, and completion lowers the
 * flag, fills captureSample, then signals the event and the callback. LogicPreprocess leaves its
 * images and scores in the context, and ConvertFormat copies them into the sample record, so
 * preprocessing has to come first. Identification retries pass through the same two steps but
 * leave the pending flag and the event alone. The logic mutex guards this shared state, except
 * that cancelling relies on the atomic flag alone.
 */
#include "logic/logic_request.h"

#include <string.h>

#include "POV/pov_module.h"
#include "PwrBtnShield/pwrbtn_shield.h"
#include "algorithm/AlgModuleUnify.h"
#include "algorithm/EngineTvq.h"
#include "brokencheck/broken_check.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "preprocess/preproc_records.h"
#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

// Capacities, the data area cleared (the request type byte stays), the
// record filled.
void FillSample(LogicContext* ctx) {
    CaptureSample* s = ctx->captureSample;
    s->capacity = LOGIC_CAPTURE_SAMPLE_SIZE;
    s->dataCapacity = LOGIC_CAPTURE_DATA_CAPACITY;
    memset(reinterpret_cast<u8*>(s) + 24, 0, LOGIC_CAPTURE_DATA_CAPACITY);
    ConvertFormat(ctx, &s->record);
}

}  // namespace

extern "C" {

u32 LogicFileRequest(LogicContext* ctx, u8 requestType, LogicCallback callback) {
    if (ctx == nullptr || ctx->captureSample == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    ctx->captureSample->requestType = requestType;
    ctx->captureDoneCallback = callback;
    ctx->captureMs = 0;
    ctx->preprocessMs = 0;
    // The reset comes before the flag is raised. LogicCancelRequest takes no lock, so a cancel
    // that found the flag set could otherwise have its SetEvent wiped here, leaving a waiter
    // blocked.
    ResetEvent(ctx->captureDoneEvent);
    // Stored last with release order: whoever takes the flag with acquire order also sees the
    // request type and callback written above.
    __atomic_store_n(&ctx->requestPending, 1u, __ATOMIC_RELEASE);
    return 1;
}

u32 LogicCancelRequest(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 was = __atomic_exchange_n(&ctx->requestPending, 0u, __ATOMIC_ACQ_REL);
    // Set even when was is 0, so a waiter wakes whether or not a request was left to cancel.
    SetEvent(ctx->captureDoneEvent);
    return was;
}

u32 LogicRequestFingerUp(LogicContext* ctx, LogicCallback callback) {
    if (ctx == nullptr || callback == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    ctx->fingerUpCallback = callback;
    ctx->fingerUpNotify = 1;
    return 1;
}

u32 ReqOnCaptureData(FpContext* fp) {
    WQ_ENTER();
    if (fp == nullptr || fp->logicInterf == nullptr || fp->logicContext == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicContext* ctx = fp->logicContext;
    LogicLock lock(ctx);
    // This early return leaves requestPending as it was; a filed request is not withdrawn here.
    if (ctx->sensorChecked == 0) {
        WQ_LOGI("set pending request, but device is not inited");
        return 0;
    }
    const PwrBtnShieldOps* shield = PwrBtnShieldOpsInForce();
    shield->SetFlag(0);
    // The shield is enabled and the chip armed only when no POV image was accepted.
    if (PovOpsInForce()->SubmitPovImage(LogicSubmitPovCb, ctx) != 0) {
        WQ_LOGI("request processed.");
        return 1;
    }
    shield->Enable(1, 0, 1);
    const u32 r = LogicArmForRequest(ctx, 1);
    WQ_EXIT();
    return r;
}

u32 _LogicCompletePendingRequest(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The mutex must be recursive: a callback run below still holds it and may enter
    // ReqOnRetrieveImage, which locks again.
    LogicLock lock(ctx);
    u32 pending = 1;
    // Only a change from 1 to 0 passes. The flag drops before the sample is filled, so a cancel
    // arriving from here on gets 0 and the callback still runs.
    if (!__atomic_compare_exchange_n(&ctx->requestPending, &pending, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        WQ_LOGW("no pending request");
        return 0;
    }
    WQ_LOGI("CompleteCaptureRequest enter");
    // A missing sample skips only the filling; the event and callback still follow, so the
    // requester is not left waiting.
    if (ctx->captureSample == nullptr) {
        WQ_LOGE("inalid param");
    } else {
        FillSample(ctx);
    }
    WQ_LOGI("CompleteCaptureRequest exit");
    SetEvent(ctx->captureDoneEvent);
    if (ctx->captureDoneCallback != nullptr) ctx->captureDoneCallback(nullptr);
    return 1;
}

void ConvertFormat(LogicContext* ctx, AlgSampleRecord* record) {
    if (ctx == nullptr || record == nullptr) {
        WQ_LOGE("inalid param");
        return;
    }
    memcpy(record->tag, ALG_SAMPLE_TAG, sizeof(record->tag));
    record->width = ctx->image8.width;
    record->height = ctx->image8.height;
    record->zero1 = ctx->image8.reserved;
    record->format = ctx->image8.format;
    record->passThrough = ctx->image8.extra;
    // The images bit is set in advance and taken back below if a copy fails. Bits already in the
    // record are kept.
    u8 flags = static_cast<u8>(record->flags | ALG_SAMPLE_STUDY | ALG_SAMPLE_IMAGES);
    if (ctx->isPreprocessed != 0) flags |= ALG_SAMPLE_PREPROCESSED;
    if (ctx->isPovImage != 0) flags |= ALG_SAMPLE_POV;
    record->flags = flags;
    record->quality = ctx->quality;
    record->coverage = ctx->coverage;
    record->imageSize = ctx->image8.byteCount;
    record->rawSize = ctx->rawImage.byteCount;
    record->frameCount = 1;
    record->sensorId = ctx->image8.sensorId;
    record->nextEnrolAllowed =
        g_deviceConfig.brokenCheck != 0 ? static_cast<u8>(BrokenCheckOpsInForce()->IsNextEnrollEnabled()) : 1u;
    record->touchFlag = ctx->lastTouchFlag;
    // A frame that failed preprocessing skips the image8 copy but still delivers its raw data and
    // base. A failed image8 copy leaves out everything after it.
    do {
        // Each area takes its image only when the image fits it.
        if (ctx->isPreprocessed != 0 &&
            (ctx->image8Bytes > sizeof(record->image) ||
             TvqCopyData(ctx->image8.data, ctx->image8Bytes, record->image, sizeof(record->image)) != TVQ_OK)) {
            record->flags = static_cast<u8>(record->flags & ~ALG_SAMPLE_IMAGES);
            break;
        }
        memcpy(record->condition, ctx->condition, sizeof(record->condition));
        memcpy(record->aux, ctx->preprocessAux, sizeof(record->aux));
        // The raw frame fills the first half and the base follows directly: with raw = 10000 the
        // base starts at 10000 and 20000 bytes are needed. The 64-bit product keeps a huge raw
        // from wrapping to a small number that would pass the check.
        const u32 raw = ctx->imageBytes;
        if (2ull * raw > sizeof(record->rawAndBase) ||
            TvqCopyData(ctx->rawImage.data, raw, record->rawAndBase, raw) != TVQ_OK ||
            TvqCopyData(ctx->imageBase, raw, record->rawAndBase + raw, raw) != TVQ_OK) {
            record->flags = static_cast<u8>(record->flags & ~ALG_SAMPLE_IMAGES);
            break;
        }
    } while (false);
    WQ_LOGT("exit");
}

// The frame must hold at least imageBytes readable bytes; the length is not checked here.
u32 LogicPreprocess(LogicContext* ctx, const u8* frame) {
    const u32 id = LogicSensorIdentity(ctx->otp, ctx->fpInfo->otpSize);
    ctx->rawImage.sensorId = id;
    ctx->image8.sensorId = id;
    memcpy(ctx->rawImage.data, frame, ctx->imageBytes);
    const u8 flag = static_cast<u8>(WqLe32(ctx->preprocessAux + LOGIC_AUX_FLAG_OFFSET));
    // Zeroed so that a preprocessor failure that writes no scores yields quality and coverage 0.
    QualityCoverage qc{0, 0};
    const u32 r = PreProcessorUnify(&ctx->rawImage, &ctx->preprocessWord, nullptr, ctx->condition, ctx->image8.data,
                                    ctx->image8Bytes, &qc, 0, flag);
    if (r != 0) {
        WQ_LOGE("preprocessor failed, error: 0x%x", r);
        // ConvertFormat reads this flag, which is how a failure reaches the sample even if the
        // caller ignores the result.
        ctx->isPreprocessed = 0;
    } else {
        ctx->isPreprocessed = 1;
    }
    ctx->quality = static_cast<u8>(qc.quality);
    ctx->coverage = static_cast<u8>(qc.coverage);
    return r;
}

i32 ReqOnRetrieveImage(FpContext* fp, u32 fromPov, u32 index) {
    if (fp == nullptr || fp->logicContext == nullptr) {
        WQ_INVALID_PARAM();
        return LOGIC_RETRIEVE_INVALID;
    }
    LogicContext* ctx = fp->logicContext;
    LogicLock lock(ctx);
    u8* buffer = static_cast<u8*>(galloc(ctx->imageBytes));
    if (buffer == nullptr) return LOGIC_RETRIEVE_READ_FAILED;
    // Passed by address to the MCU read, which may change it; a frame of another length is
    // rejected below.
    u32 size = ctx->imageBytes;
    bool filled = false;
    if (fromPov == 0) {
        const McuInterf* mcu = ctx->mcuInterf;
        filled = mcu != nullptr && mcu->RetrieveImage != nullptr && mcu->RetrieveImage(ctx->mcuContext, buffer, &size) != 0 &&
                 size == ctx->imageBytes;
    } else {
        filled = PovOpsInForce()->OnRetrievePovImage(buffer, size, index) == POV_RETRIEVE_OK;
    }
    if (!filled) {
        // Nothing to preprocess: the engine skips this try.
        WQ_LOGE("retrieve image %d failed", static_cast<int>(index));
        gfree(buffer);
        // Returns before the context or sample is touched, so both keep the previous frame's
        // results.
        return LOGIC_RETRIEVE_READ_FAILED;
    }
    (void)LogicPreprocess(ctx, buffer);
    // Must precede FillSample, which turns it into the record's POV flag.
    ctx->isPovImage = fromPov != 0 ? 1u : 0u;
    WQ_LOGT("quality = %d, coverage = %d", ctx->quality, ctx->coverage);
    i32 result = LOGIC_RETRIEVE_INVALID;
    if (ctx->captureSample == nullptr) {
        WQ_INVALID_PARAM();
    } else {
        FillSample(ctx);
        const u32 r = AlgFormatImageInterface(&ctx->captureSample->record);
        if (r != 0) WQ_LOGE("AlgFormatImageInterface failed with error code:0x%x.", r);
        result = static_cast<i32>(r);
    }
    gfree(buffer);
    return result;
}

i32 ReqOnUpdateCaliData(FpContext* fp, i32 updated) {
    if (fp == nullptr || fp->logicContext == nullptr) {
        WQ_INVALID_PARAM();
        return -2;
    }
    if (updated == 0) return 0;
    LogicContext* ctx = fp->logicContext;
    LogicLock lock(ctx);
    // Stored first so the file save that follows includes it. The result returned is that of this
    // step alone.
    const i32 r = static_cast<i32>(LogicStoreCalidata(ctx));
    (void)_LogicSaveBaseToFile(ctx);
    return r;
}

}  // extern "C"

// PreProcessorUnify is handed ctx->condition without a size, so a mismatch has to stop the build.
static_assert(LOGIC_CONDITION_RECORD_SIZE == IMAGE_CONDITION_RECORD_SIZE, "the context holds the whole condition record");

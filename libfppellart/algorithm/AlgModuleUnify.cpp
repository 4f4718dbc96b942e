/*
 * Checks and copies what the capture logic passes in, runs one preprocessing routine on it and
 * hands back that routine's result or an adapter code. No state is kept here between calls: the
 * model, the calibration base and the calibration data live behind the routines called. The
 * buffers allocated here are freed before the call returns, so the preprocessing may not hold on
 * to them.
 */
#include "algorithm/AlgModuleUnify.h"

#include <string.h>

#include "algorithm/alg_calls.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

constexpr u32 kVersionSize = 64;

bool IsWarning(u32 r) { return r == PREPROC_LEVEL_NINE || r == PREPROC_BAND_CALIBRATED || r == PREPROC_RESIDUAL; }

}  // namespace

extern "C" {

u32 PppParamInit(u32 sensorType) {
    WQ_ENTER();
    char version[kVersionSize] = {};
    getAlgVersion(version);
    version[kVersionSize - 1] = '\0';
    WQ_LOGI("algorithm version:%s", version);
    WQ_LOGT("sensor type = %d", sensorType);
    const u32 r = selectModel(sensorType);
    WQ_EXIT();
    return r;
}

u32 PreprocessorInit(const CalibrationFrame* frame) {
    WQ_ENTER();
    // The pixel count is formed in 64 bits so that a large width and height can't wrap to a small
    // product and pass the limit.
    if (frame == nullptr || frame->pixels == nullptr || frame->width == 0 || frame->height == 0 ||
        static_cast<u64>(frame->width) * frame->height > ALG_MAX_PIXELS) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    const u32 bytes = frame->width * frame->height * 2;
    CalibrationFrame copy = *frame;
    // The struct copy still points at the caller's pixels; this gives it a buffer of its own.
    copy.pixels = static_cast<u16*>(galloc(bytes));
    if (copy.pixels == nullptr) {
        WQ_LOGE("malloc error!");
        return ALG_RC_NO_MEMORY;
    }
    memcpy(copy.pixels, frame->pixels, bytes);
    const u32 r = preprocInit(&copy);
    gfree(copy.pixels);
    WQ_EXIT();
    return r;
}

u32 PreprocessorExit(void) {
    WQ_ENTER();
    preprocExit();
    WQ_EXIT();
    return 0;
}

u32 PreprocessInitCalidata(void) {
    WQ_ENTER();
    preprocInitCalidata();
    WQ_EXIT();
    return 0;
}

u32 PreprocessLoadCalidata(const u8* buffer, u32 length) {
    WQ_ENTER();
    const u32 r = preprocLoadCalidata(buffer, length);
    WQ_EXIT();
    return r;
}

u32 PreprocessGetCalidataLen(u32* length) {
    WQ_ENTER();
    if (length == nullptr) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    *length = preprocGetCalidataLen();
    WQ_EXIT();
    return 0;
}

u32 PreprocessSaveCalidata(u8* buffer, u32 length) {
    // The routine gets the address of the local parameter, so a length it writes there doesn't
    // reach the caller.
    WQ_ENTER();
    const u32 r = preprocSaveCalidata(buffer, &length);
    if (r != ALG_API_OK) WQ_LOGE("saving the calibration data failed: %u", r);
    WQ_EXIT();
    return r;
}

u32 PreProcessorUnify(const AlgImage* raw, u32* calibration, void* base, u8* condition, u8* out, u32 outLength,
                      QualityCoverage* qc, u8 aux, u8 flag) {
    WQ_ENTER();
    // The output image has one byte for each two raw bytes: 20000 raw bytes give 10000, and a
    // larger outLength would read past the image.
    if (raw == nullptr || raw->data == nullptr || raw->byteCount == 0 || out == nullptr || qc == nullptr ||
        outLength > raw->byteCount / 2) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    AlgImage rawCopy = *raw;
    rawCopy.data = static_cast<u8*>(galloc(raw->byteCount));
    AlgImage image{};
    image.byteCount = raw->byteCount / 2;
    // At least one byte is asked for, so that a null pointer means lack of memory and not an empty
    // image.
    image.data = static_cast<u8*>(galloc0(image.byteCount != 0 ? image.byteCount : 1));
    u32 result = ALG_RC_OK;
    if (rawCopy.data == nullptr || image.data == nullptr) {
        WQ_LOGE("malloc error!");
        result = ALG_RC_NO_MEMORY;
    } else {
        memcpy(rawCopy.data, raw->data, raw->byteCount);
        image.width = raw->width;
        image.height = raw->height;
        image.format = ALG_FORMAT_U8;
        image.frameCount = raw->frameCount;
        image.sensorId = raw->sensorId;
        // The condition record goes before the base here, the reverse of this function's own
        // parameter order.
        const u32 r = AlgCallPreprocess(&rawCopy, calibration, condition, base, &image, qc, aux, flag);
        WQ_LOGT("quality = %u, coverage = %u", qc->quality, qc->coverage);
        if (r != ALG_API_OK && IsWarning(r)) {
            WQ_LOGW("preprocessor warning, ret = 0x%x", r);
        } else if (r != ALG_API_OK) {
            WQ_LOGE("preprocessor error, ret = 0x%x", r);
            result = ALG_RC_ALGORITHM_ERROR;
        }
        // A warning leaves result at ALG_RC_OK and so delivers the image; after an error out is
        // left unchanged.
        if (result == ALG_RC_OK) memcpy(out, image.data, outLength);
    }
    gfree(rawCopy.data);
    gfree(image.data);
    WQ_EXIT();
    return result;
}

}  // extern "C"

// The calibration base file, the sensor (OTP) check, the register-list
// download and the preprocessor's set-up from the image base.
#include <string.h>

#include "algorithm/AlgModuleUnify.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/logic_context.h"

namespace {

// Copies a record of the file into a buffer of the chip's size; the record
// has that size (the file passed BaseDataCheck).
void CopyRecord(u8* to, const BaseDataEntry& from, u32 size) {
    // A missing target, a missing record or a zero size leaves the target untouched, so callers
    // need no special case for a chip without a navigation frame.
    if (to != nullptr && from.buffer != nullptr && size != 0) memcpy(to, from.buffer, size);
}

}  // namespace

extern "C" {

// On 1 the caller owns the record buffers in out and must hand them to FreeBaseData; on 0 it has
// nothing to free. The function takes no lock itself: LogicCheckSensor and AlgPreprocessInit both
// call it with the logic mutex held.
u32 _LogicLoadBaseFromFile(LogicContext* ctx, BaseData* out) {
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    memset(out, 0, sizeof(*out));
    if (ReadBaseFromFile(out) == 0) {
        WQ_LOGW("no available base file");
        (void)DeleteBaseFile();
        return 0;
    }
    // The file is measured against this context, so ctx->otp must be filled before the call.
    // LogicCheckSensor does that by reading the chip's OTP first.
    BaseDataExpect expect;
    expect.otp = ctx->otp;
    expect.otpSize = ctx->fpInfo->otpSize;
    expect.fdtBaseSize = ctx->fpInfo->fdtBaseSize;
    expect.navBytes = ctx->navBytes;
    expect.imageBytes = ctx->imageBytes;
    // Another sensor's file, or one with a record of another size, is not
    // used (its records would be read past their ends) and goes.
    if (BaseDataCheck(out, &expect) != BASE_DATA_OK) {
        FreeBaseData(out);
        (void)DeleteBaseFile();
        return 0;
    }
    WQ_LOG_HEX(LOG_LEVEL_TRACE, "fdt base from file", out->fdtBase.buffer, out->fdtBase.size);
    return 1;
}

// Requires a successful LogicCheckSensor, since isOtpValid is set nowhere else here and a file
// with an unchecked OTP must not be written.
u32 _LogicSaveBaseToFile(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (ctx->isOtpValid == 0) {
        WQ_LOGE("otp is not valid");
        return 0;
    }
    // The old file goes first, and if it cannot be removed nothing is written. A save that fails
    // after this point therefore leaves the old bases gone.
    if (DeleteBaseFile() == 0) {
        WQ_FAILED();
        return 0;
    }
    // These records only borrow the context's buffers. Passing data to FreeBaseData would release
    // memory the context still uses.
    BaseData data;
    memset(&data, 0, sizeof(data));
    data.otp = {ctx->otp, ctx->fpInfo->otpSize};
    data.fdtBase = {ctx->savedFdtBase, ctx->fpInfo->fdtBaseSize};
    data.navBase = {ctx->navBase, ctx->navBytes};
    data.imageBase = {ctx->imageBase, ctx->imageBytes};
    data.caliData = {ctx->calibrationData, ctx->calibrationSize};
    if (SaveBaseToFile(&data) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

// Copies, so the caller may free the file's records straight afterwards. The single FDT record
// seeds both the down and the up base. The caller holds the logic mutex.
void LogicApplyFileBases(LogicContext* ctx, const BaseData* file) {
    const u32 n = ctx->fpInfo->fdtBaseSize;
    CopyRecord(ctx->fdtDownBase, file->fdtBase, n);
    CopyRecord(ctx->fdtUpBase, file->fdtBase, n);
    CopyRecord(ctx->navBase, file->navBase, ctx->navBytes);
    CopyRecord(ctx->imageBase, file->imageBase, ctx->imageBytes);
}

u32 LogicCheckSensor(LogicContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr || ctx->fpInterf == nullptr || ctx->fpContext == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    const FingerPrintInfo* info = ctx->fpInfo;
    // The chip's OTP has to be read before the file is loaded, because the load compares the file
    // with ctx->otp.
    if (ctx->fpInterf->FpGetOtp == nullptr || ctx->fpInterf->FpGetOtp(ctx->fpContext, ctx->otp, info->otpSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    BaseData file;
    const u32 fromFile = _LogicLoadBaseFromFile(ctx, &file);
    if (fromFile != 0) {
        WQ_LOGI("using file otp");
        CopyRecord(ctx->otp, file.otp, info->otpSize);
        WQ_LOG_HEX(LOG_LEVEL_DUMP, "otp(updated)", ctx->otp, info->otpSize);
    } else {
        WQ_LOGI("using otp from chip");
    }
    // Checks whichever OTP is now in the context, the file's or the chip's. The file's bases wait
    // for this result, so a rejected OTP leaves the context's bases unchanged.
    if (ctx->fpInterf->FpCheckOtp == nullptr || ctx->fpInterf->FpCheckOtp(ctx->fpContext, ctx->otp, info->otpSize) == 0) {
        WQ_LOGE("check otp failed");
        if (fromFile != 0) FreeBaseData(&file);
        return 0;
    }
    WQ_LOGI("check otp ok");
    if (fromFile != 0) {
        WQ_LOGI("use base from file");
        LogicApplyFileBases(ctx, &file);
        FreeBaseData(&file);
    }
    // Opens the gate that LogicDownloadChipConfig and _LogicSaveBaseToFile test.
    ctx->isOtpValid = 1;
    WQ_EXIT();
    return 1;
}

// Builds the chip's register list from the checked OTP and sends it, so LogicCheckSensor must have
// succeeded before.
u32 LogicDownloadChipConfig(LogicContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr || ctx->fpInterf == nullptr || ctx->fpContext == nullptr) {
        WQ_LOGE("invalid parameter.");
        return 0;
    }
    LogicLock lock(ctx);
    if (ctx->isOtpValid == 0) {
        WQ_LOGE("otp is not valid");
        return 0;
    }
    u8* config = nullptr;
    u32 configSize = 0;
    if (ctx->fpInterf->FpGetChipConfig == nullptr ||
        ctx->fpInterf->FpGetChipConfig(ctx->fpContext, ctx->otp, ctx->fpInfo->otpSize, &config, &configSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    // A chip without a download operation counts as a failed download rather than returning early,
    // so the list from FpGetChipConfig is released on the same path.
    const u32 r = ctx->fpInterf->FpDownloadChipConfig != nullptr
                      ? ctx->fpInterf->FpDownloadChipConfig(ctx->fpContext, config, configSize)
                      : 0;
    if (r == 0) WQ_FAILED();
    gfree(config);
    WQ_LOGI("exit");
    return r;
}

void AlgPreprocessInit(LogicContext* ctx, u32 loadFromFile) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    LogicLock lock(ctx);
    BaseData file;
    memset(&file, 0, sizeof(file));
    // With loadFromFile at 0, neither the file's calibration data nor the defaults are loaded.
    // Otherwise the defaults step in when the file is unusable or its data is refused;
    // PreprocessLoadCalidata returns 0 for success.
    const u32 fromFile = loadFromFile != 0 ? _LogicLoadBaseFromFile(ctx, &file) : 0;
    if (loadFromFile != 0 &&
        (fromFile == 0 || PreprocessLoadCalidata(file.caliData.buffer, file.caliData.size) != 0)) {
        WQ_LOGT("use default calidata");
        (void)PreprocessInitCalidata();
    }
    CalibrationFrame frame;
    // The byte buffer is viewed as 16-bit pixels and stays owned by the context.
    frame.pixels = reinterpret_cast<u16*>(ctx->imageBase);
    frame.height = ctx->fpInfo->imageRows;
    frame.width = ctx->fpInfo->imageCols;
    const u32 r = PreprocessorInit(&frame);
    // Here 0 means success, unlike the 1 of the Logic functions. The calibration data must be
    // stored before the save, which takes it from the context. LogicStoreCalidata locks the mutex
    // again on this thread, which works because it is recursive.
    if (r == 0) {
        WQ_LOGI("Save Kr to file");
        (void)LogicStoreCalidata(ctx);
        (void)_LogicSaveBaseToFile(ctx);
    } else {
        WQ_LOGE("preprocess failed, ret: 0x%x", r);
    }
    if (fromFile != 0) FreeBaseData(&file);
}

// Returns 0 on success, otherwise an algorithm code. The old data is dropped first, so after a
// failure the context holds a null pointer and size 0, never stale data.
u32 LogicStoreCalidata(LogicContext* ctx) {
    LogicLock lock(ctx);
    gfree(ctx->calibrationData);
    ctx->calibrationData = nullptr;
    ctx->calibrationSize = 0;
    u32 length = 0;
    (void)PreprocessGetCalidataLen(&length);
    // A length of 0 takes the same path as a failed allocation and ends as ALG_RC_NO_MEMORY.
    u8* data = length != 0 ? static_cast<u8*>(galloc0(length)) : nullptr;
    const u32 r = data != nullptr ? PreprocessSaveCalidata(data, length) : ALG_RC_NO_MEMORY;
    if (r == 0) {
        // Ownership passes to the context; the next store or FreeBuffers releases it.
        ctx->calibrationData = data;
        ctx->calibrationSize = length;
    } else {
        // Calibration data that could not be written is not stored.
        WQ_LOGE("calibration data not saved");
        gfree(data);
    }
    return r;
}

}  // extern "C"

// What the HV-series chip modules share.
#include "sensor/SorvelHvSeries/hv_module.h"

#include "common/wq_log.h"
#include "sensor/chip_config.h"

u32 HvGetChipConfig(const ChipConfigDefault& config, FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list,
                    u32* listSize, HvOtpDecoder decode, HvConfigPatcher patch) {
    WQ_ENTER();
    if (ctx == nullptr || otp == nullptr || otpSize == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (list == nullptr || listSize == nullptr) {
        WQ_LOGE("out buffer is NULL");
        return 0;
    }
    // Decoding comes first: the patcher works from the context it fills, and a failure here leaves
    // no list to free.
    if (decode(ctx, otp, otpSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    u8* work = ChipConfigCopy(config.list, config.size);
    if (work == nullptr) {
        WQ_FAILED();
        return 0;
    }
    // The patcher returns nothing, so it cannot fail the call. The out parameters are written only
    // after this point; on an error return they keep the caller's values.
    patch(ctx, otp, otpSize, work, config.size);
    *list = work;
    *listSize = config.size;
    WQ_EXIT();
    return 1;
}

u32 HvCheckOtp(FingerPrintContext* ctx, const u8* otp, u32 size, u32 (*check)(const u8* otp, u32 size)) {
    (void)ctx;
    WQ_ENTER();
    if (otp == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The check sees the record alone, without the context, and its result is reduced to 0 or 1.
    if (check(otp, size) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_EXIT();
    return 1;
}

extern "C" {

u32 SorvelHvSerGetNavBase(FingerPrintContext* ctx, u8* buffer, u32 size) {
    (void)ctx;
    (void)buffer;
    (void)size;
    // Returns 0 without touching the buffer, so a caller must not read a base from it.
    return 0;
}

}  // extern "C"

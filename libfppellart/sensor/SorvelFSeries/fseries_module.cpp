// What the F-series chip modules share.
#include "sensor/SorvelFSeries/fseries_module.h"

#include <string.h>

#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "sensor/chip_config.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_otp.h"

namespace {

// Runs, for every module of the family, the operations that differ only by a module's description:
// the detector block, the register list and the NAV window, plus the OTP check and the DAC
// arithmetic. The FSeriesModule passed in is only read; what is learned about the device goes into
// the context. Building the register list is the step that stores tcode and fdtDiff there, so DAC
// steps taken from ctx->tcode need it to have run. Functions returning u32 give 1 on success and 0
// on failure.
const FpInterf* InterfOf(const FingerPrintContext* ctx) {
    return ctx != nullptr && ctx->fingerPrint != nullptr ? ctx->fingerPrint->Interf : nullptr;
}

}  // namespace

u32 FSeriesGetFdtInitParam(const FSeriesModule& module, FingerPrintContext* ctx, FdtInitParam* out) {
    WQ_ENTER();
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *out = module.fdtParam;
    // Starts at 0, so a failed lookup and a register holding 0 both leave the module's own count
    // in place. Only the low byte is taken: 0x0107 would give 7.
    u16 areas = 0;
    if (_SorvelFSerGetFdtAreaNum(module.config->list, module.config->size, &areas) != 0 && areas != 0) {
        out->areaCount = static_cast<u8>(areas & 0xFFu);
    }
    WQ_EXIT();
    return 1;
}

// Stores a pair either way. When decoded is false the arguments are dropped, so a caller may pass
// whatever its decoder left in them.
bool FSeriesSetTcode(FingerPrintContext* ctx, bool decoded, u16 tcode, u16 diff) {
    if (!decoded) {
        tcode = OTP_DEFAULT_TCODE;
        diff = OTP_DEFAULT_FDT_DIFF;
        WQ_LOGW("use default tcode and diff, 0x%x, 0x%x", tcode, diff);
    }
    ctx->tcode = tcode;
    ctx->fdtDiff = diff;
    return decoded;
}

u32 FSeriesGetChipConfig(const FSeriesModule& module, FingerPrintContext* ctx, const u8* otp, u32 otpSize,
                         u8** list, u32* listSize, TcodeDecoder decode, ConfigPatcher patch) {
    WQ_ENTER();
    if (ctx == nullptr || otp == nullptr || otpSize == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (list == nullptr || listSize == nullptr) {
        WQ_LOGE("out buffer is NULL");
        return 0;
    }
    u16 tcode = 0, diff = 0;
    const bool found = decode(otp, otpSize, &tcode, &diff) != 0;
    // The context is set before the list is patched because a module's patch may read ctx->tcode
    // and ctx->fdtDiff. It stays changed even when the copy below fails.
    const bool decoded = FSeriesSetTcode(ctx, found, tcode, diff);
    const u32 size = module.config->size;
    u8* work = ChipConfigCopy(module.config->list, size);
    if (work == nullptr) {
        WQ_FAILED();
        return 0;
    }
    // The list keeps its own tcode and delta unless the OTP gave them.
    if (decoded) {
        _SorvelFSerModifyImageTcode(work, size, ctx->tcode, nullptr);
        // The difference fills the high byte over a fixed 0x80: 21 (0x15) gives 0x1580. Higher
        // bits are dropped, so 0x123 gives 0x2380.
        _SorvelFSerModifyFdtDelta(work, size, static_cast<u16>(((ctx->fdtDiff & 0xFFu) << 8) | 0x80u), nullptr);
    }
    // Runs last, so a module's value wins where both write the same register. Nothing returns
    // between here and the hand-over, so the copy is not leaked and the outputs are written only
    // on success.
    if (patch != nullptr) patch(ctx, otp, otpSize, work, size);
    *list = work;
    *listSize = size;
    WQ_EXIT();
    return 1;
}

void FSeriesPatchFdtOffset(const u8* otp, u32 otpSize, u8 index, u8 add, u8* list, u32 listSize) {
    u8 offset = 0;
    if (_SorvelFSerGetFdtOffsetFromOtp(otp, otpSize, index, &offset) == 0) {
        WQ_LOGW("get fdt offset faild");
        return;
    }
    WQ_LOGI("get fdt offset: %d", offset);
    // An offset of 0 leaves the default list's value alone. Otherwise the sum is cut to eight
    // bits, for example 3 + 8 = 11.
    if (offset != 0) _SorvelFSerModifyFdtOffset(list, listSize, static_cast<u8>(offset + add), nullptr);
}

u32 FSeriesGetNavBase(const FSeriesModule& module, FingerPrintContext* ctx, u8* buffer, u32 size) {
    WQ_ENTER();
    const FpInterf* f = InterfOf(ctx);
    // A non-null f already proves ctx and ctx->fingerPrint, so its test must stay ahead of the
    // Info access.
    if (f == nullptr || ctx->fingerPrint->Info == nullptr || buffer == nullptr || f->FpGetImage == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const NavWindow& w = module.nav;
    // Two bytes a pixel: 14 rows of 108 columns need 3024 bytes. Testing before the capture spares
    // a sensor access that could not be delivered.
    if (size < static_cast<u32>(w.rows) * static_cast<u32>(w.cols) * 2u) {
        WQ_LOGE("buffer too small: %d", static_cast<int>(size));
        return 0;
    }
    const u32 imageBytes = FpGetImageSize(ctx->fingerPrint->Info);
    u8* image = static_cast<u8*>(galloc0(imageBytes));
    u32 ok = 0;
    // Failures from here on fall through to gfree instead of returning, so the full image is
    // released on each path.
    if (image == nullptr || f->FpGetImage(ctx, image, imageBytes) == 0) {
        WQ_FAILED();
    } else if (TvqFpParseNav(image, imageBytes, w.width, buffer, size, w.rows, w.cols, w.rowStart, w.colStart,
                             w.rowStep) != TVQ_OK) {
        WQ_FAILED();
    } else {
        ok = 1;
    }
    gfree(image);
    WQ_EXIT();
    return ok;
}

u32 FSeriesCheckOtp32(FingerPrintContext* ctx, u8* otp, u32 size) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (SorvelFSerCheckSensorOtp(otp, size) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_EXIT();
    return 1;
}

// Rounds down: 5120 over a tcode of 128 gives 40. A step of 0 makes raise and lower both return
// the calibrated value.
u16 FSeriesDacStep(u32 dividend, u16 tcode) { return static_cast<u16>(tcode != 0 ? dividend / tcode : 0u); }

// Raise and lower start from the calibrated value, not the last one set, so repeating a purpose
// does not add up: 2056 raised by 640 is 2696 each time. An unknown purpose leaves out untouched.
bool FSeriesDacByPurpose(u32 purpose, u16 given, u16 calibrated, u16 step, u16* out) {
    switch (purpose) {
        case DAC_PURPOSE_SET:
            *out = given;
            return true;
        case DAC_PURPOSE_RAISE:
            *out = static_cast<u16>(calibrated + step);
            return true;
        case DAC_PURPOSE_LOWER:
            *out = static_cast<u16>(calibrated - step);
            return true;
        case DAC_PURPOSE_RESTORE:
            *out = calibrated;
            return true;
        default:
            WQ_LOGE("invalid param: 0%d", static_cast<int>(purpose));
            return false;
    }
}

// The adapter layer's finger-detect part.
#include "common/tvq/FdtModuleUnify.h"

#include <string.h>

#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

// The decision on private copies: the caller's buffers may change while it
// runs (a capture landing in them).
u32 Touched(const u16* base, const u16* frame, u32 size, bool nav) {
    WQ_ENTER();
    if (base == nullptr || frame == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    // size counts bytes, while the detectors below are given samples, hence size / 2 in the calls.
    u16* baseCopy = static_cast<u16*>(galloc(size));
    u16* frameCopy = static_cast<u16*>(galloc(size));
    // Stays the result unless both allocations succeed.
    u32 ret = TVQ_ERR_NO_MEMORY;
    if (baseCopy != nullptr && frameCopy != nullptr) {
        memcpy(baseCopy, base, size);
        memcpy(frameCopy, frame, size);
        ret = nav ? NavIsTouchedByFinger(baseCopy, frameCopy, size / 2) : ImageIsTouchedByFinger(baseCopy, frameCopy, size / 2);
        // An undecided detector becomes an error code here, so callers do not see
        // TOUCH_NOT_DECIDED itself.
        if (ret == TOUCH_NOT_DECIDED) ret = TVQ_ERR_INVALID_PARAM;
    }
    // Reached on failure as well, so one copy is released even when the other could not be
    // allocated.
    gfree(baseCopy);
    gfree(frameCopy);
    WQ_EXIT();
    return ret;
}

}  // namespace

extern "C" {

u32 FdtInitUnify(const FdtInitParam* param, u16 diff, u16 tcode) {
    WQ_ENTER();
    WQ_LOGT("Diff = %x, Tcode = %x", diff, tcode);
    // FdtInit reports failure as 0, whereas TVQ_OK is 0 for this layer, so the result is
    // translated and not passed on.
    if (FdtInit(param, diff, tcode) == 0) {
        WQ_FAILED();
        return TVQ_ERR_INVALID_PARAM;
    }
    WQ_EXIT();
    return TVQ_OK;
}

u32 FdtUpdateBaseUnify(u8* mayUpdate, const u32* imageResult, const u32* navResult) {
    WQ_ENTER();
    if (mayUpdate == nullptr || imageResult == nullptr || navResult == nullptr) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    // The answer is left in *mayUpdate; the return value says only that the arguments were
    // present.
    FDT_UpdateBaseStatus(mayUpdate, *imageResult, *navResult);
    WQ_EXIT();
    return TVQ_OK;
}

u32 ImageisTouchedByFingerUnify(const u16* base, const u16* image, u32 size) {
    return Touched(base, image, size, false);
}

u32 NavisTouchedByFingerUnify(const u16* base, const u16* frame, u32 size) { return Touched(base, frame, size, true); }

}  // extern "C"

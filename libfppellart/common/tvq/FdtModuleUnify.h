// The adapter layer's finger-detect part: the touch detector's set-up, its
// decisions on copies of the caller's frames, and the base-status update.
#pragma once

#include "common/wq_types.h"
#include "sensor/fdt_touch.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logs "Diff = %x, Tcode = %x" and configures the detector: TVQ_OK, or
// TVQ_ERR_INVALID_PARAM for a missing block or a geometry the detector
// does not know.
u32 FdtInitUnify(const FdtInitParam* param, u16 diff, u16 tcode);
// The two detector results into the base-status machine; *mayUpdate says
// whether the bases may be renewed. TVQ_OK.
u32 FdtUpdateBaseUnify(u8* mayUpdate, const u32* imageResult, const u32* navResult);
// The decision on an image (NAV frame) against its base, both size bytes:
// a TOUCH_ value, TVQ_ERR_NO_MEMORY, or TVQ_ERR_INVALID_PARAM for a missing
// frame, an unconfigured detector or frames smaller than it reads.
u32 ImageisTouchedByFingerUnify(const u16* base, const u16* image, u32 size);
u32 NavisTouchedByFingerUnify(const u16* base, const u16* frame, u32 size);

#ifdef __cplusplus
}
#endif

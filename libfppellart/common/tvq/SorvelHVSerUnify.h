// The adapter layer's HV-series part: the image-base test of the HV capture
// logic, the set-up and the step of the dynamic DAC adjustment, and the HV
// broken-pixel count. Each works on private copies of the caller's frames.
#pragma once

#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// HVDacDynamicAdjustInitUnify for a chip without the adjustment.
#define TVQ_ERR_SENSOR_NOT_SUPPORTED 0xFF000002u

// Whether the image base is valid (is_img_base_valid on copies): 1 or 0;
// TVQ_ERR_INVALID_PARAM for a missing image or one of fewer than
// rows x cols x 2 bytes (imageBytes), TVQ_ERR_NO_MEMORY.
u32 HvIsImageBaseVaild(u8 rows, u8 cols, const u16* image, const u16* base, u32 imageBytes, u16 threshold);

// Sets the dynamic DAC adjustment up in mode 1 for the chip of TeeParam
// (InitTEEParam) with its image geometry, the calibrated dac_h and the
// tcode: chip type 9 as adjust chip 24, type 13 as 29. TVQ_OK, or
// TVQ_ERR_SENSOR_NOT_SUPPORTED ("sensor not support!") for other chips.
u32 HVDacDynamicAdjustInitUnify(u16 dacH, u16 tcode);

// One adjustment step on copies of a finger frame and its image base
// (rows x cols u16 each, length bytes at least that): from the record's
// current dac_h; *out is the value the step hands back (mode 1 the new one,
// mode 2 the previous one; the record holds the new one). reserved is not
// read. TVQ_OK, TVQ_ERR_INVALID_PARAM, TVQ_ERR_NO_MEMORY.
u32 HVDacDynamicAdjustUnify(const u16* frame, const u16* base, u32 length, u16 rows, u16 cols, u16* out,
                            void* reserved, u16 defaultDacH);

// The HV broken-pixel count between two frames of rows x cols u16 samples
// (at most 65535), over the window without margin pixels on each side.
// The reference is the mean difference of the pixels that differ by 801 to
// 1199; a pixel whose difference lies more than threshold below or above it
// is broken. Without any such pixel every pixel of the window counts.
typedef struct HvBrokenCountParam {
    u16 margin;
    u16 rows;
    u16 cols;
    u16 threshold;
    u32 count;  // out
} HvBrokenCountParam;
// TVQ_OK with the count in param->count; TVQ_ERR_INVALID_PARAM (NULL, an
// empty window or too many samples), TVQ_ERR_NO_MEMORY.
u32 SorvelHVSerGetBrokenPixelNum(HvBrokenCountParam* param, const u16* frameA, const u16* frameB);

#ifdef __cplusplus
}
#endif

// The adapter layer's HV-series part.
#include "common/tvq/SorvelHVSerUnify.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "sensor/SorvelHvSeries/hv_dac_adjust.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/image_sample.h"

namespace {

// Private copies of two frames of bytes each, freed with the object.
struct FramePair {
    // Either allocation may fail on its own, so ok() must be checked before the frames are used.
    explicit FramePair(const void* a, const void* b, u32 bytes)
        : first(static_cast<u16*>(galloc(bytes))), second(static_cast<u16*>(galloc(bytes))) {
        if (first != nullptr) memcpy(first, a, bytes);
        if (second != nullptr) memcpy(second, b, bytes);
    }
    ~FramePair() {
        gfree(first);
        gfree(second);
    }
    // A copied object would hold the same two pointers, and both destructors would free them.
    FramePair(const FramePair&) = delete;
    FramePair& operator=(const FramePair&) = delete;
    bool ok() const { return first != nullptr && second != nullptr; }
    u16* first;
    u16* second;
};

}  // namespace

extern "C" {

u32 HvIsImageBaseVaild(u8 rows, u8 cols, const u16* image, const u16* base, u32 imageBytes, u16 threshold) {
    WQ_ENTER();
    // Two bytes per sample: 80 rows of 64 columns need 10240 bytes.
    const u32 bytes = static_cast<u32>(rows) * cols * 2u;
    if (image == nullptr || base == nullptr || imageBytes < bytes) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    FramePair copy(image, base, bytes != 0 ? bytes : 1u);
    if (!copy.ok()) return TVQ_ERR_NO_MEMORY;
    const u32 ret = is_img_base_valid(rows, cols, copy.first, copy.second, threshold);
    WQ_EXIT();
    return ret;
}

u32 HVDacDynamicAdjustInitUnify(u16 dacH, u16 tcode) {
    WQ_ENTER();
    FingerPrintInfo info;
    // Takes a snapshot of the current chip's record, so InitTEEParam has to have run for the type
    // and geometry to mean anything.
    TvqGetChipInfo(&info);
    u32 kind = 0;
    if (info.chipType == CHIP_TYPE_SORVEL_HU_HV) {
        kind = DAC_ADJUST_CHIP_HU_HV;
    } else if (info.chipType == CHIP_TYPE_SORVEL_FN_HV) {
        kind = DAC_ADJUST_CHIP_FN_HV;
    } else {
        WQ_LOGT("sensor not support!");
        return TVQ_ERR_SENSOR_NOT_SUPPORTED;
    }
    const DacDynamicAdjustInit init = {kind, info.imageRows, info.imageCols, tcode, dacH, DAC_ADJUST_MODE_TX_POSITIVE};
    HVDacDynamicAdjustArgInit(&init);
    WQ_EXIT();
    return TVQ_OK;
}

u32 HVDacDynamicAdjustUnify(const u16* frame, const u16* base, u32 length, u16 rows, u16 cols, u16* out,
                            void* reserved, u16 defaultDacH) {
    (void)reserved;
    WQ_ENTER();
    const u32 bytes = static_cast<u32>(rows) * cols * 2u;
    if (frame == nullptr || base == nullptr || out == nullptr || bytes == 0 || length < bytes) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    FramePair copy(frame, base, bytes);
    if (!copy.ok()) return TVQ_ERR_NO_MEMORY;
    DacDynamicAdjustArg arg;
    // The starting value comes from the adjustment record and not from the caller, so
    // HVDacDynamicAdjustInitUnify must come before the first step.
    HVDacDynamicGetAdjustArg(&arg);
    s16 dac = arg.dac_data_h_dynamic;
    // dac goes in as the current value and comes back as the one to report.
    HVDefaultDacDynamicAdjust(copy.first, copy.second, rows, cols, &dac, defaultDacH);
    *out = static_cast<u16>(dac);
    WQ_EXIT();
    return TVQ_OK;
}

u32 SorvelHVSerGetBrokenPixelNum(HvBrokenCountParam* param, const u16* frameA, const u16* frameB) {
    WQ_ENTER();
    if (param == nullptr || frameA == nullptr || frameB == nullptr) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    // Cleared ahead of the remaining checks, so an error after this point leaves a count of 0.
    param->count = 0;
    const u32 rows = param->rows, cols = param->cols, margin = param->margin;
    // Two 16-bit factors cannot wrap a 32-bit product, so the limit test below sees the true
    // number. That test also needs a row and a column left between the margins: with margin 2, 4
    // rows are refused, while 5 rows leave row 2.
    const u32 samples = rows * cols;
    // The window must hold a pixel, and every sample an index of 16 bits.
    if (samples == 0 || samples > 0xFFFFu || 2u * margin >= rows || 2u * margin >= cols) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    FramePair copy(frameA, frameB, samples * 2u);
    if (!copy.ok()) return TVQ_ERR_NO_MEMORY;
    // The subtraction is signed and its sign is dropped, so the order of the two frames does not
    // matter.
    auto diff = [&](u32 r, u32 c) {
        const u32 i = r * cols + c;
        return static_cast<u32>(abs(static_cast<int>(copy.first[i]) - static_cast<int>(copy.second[i])));
    };
    u64 sum = 0;
    u32 pixels = 0;
    for (u32 r = margin; r < rows - margin; ++r) {
        for (u32 c = margin; c < cols - margin; ++c) {
            const u32 d = diff(r, c);
            // Only these pixels shape the reference, which keeps dead or wildly deviating ones
            // from pulling the mean. Differences of exactly 800 or 1200 stay out.
            if (d >= 801 && d <= 1199) {
                sum += d;
                ++pixels;
            }
        }
    }
    WQ_LOGT("In [800, 1200], pixel count = %d", static_cast<int>(pixels));
    if (pixels == 0) {
        // With no reference pixel there is no mean to divide out, so the whole window counts as
        // broken: 10 x 8 with margin 1 gives 8 x 6 = 48.
        param->count = (rows - 2u * margin) * (cols - 2u * margin);
        WQ_EXIT();
        return TVQ_OK;
    }
    // The division rounds down, so differences of 900 and 1001 give 950. The mean lies between 801
    // and 1199 and fits 16 bits.
    const s32 mean = static_cast<u16>(sum / pixels);
    // The band stays inside the sample range (it does not wrap round).
    const s32 down = std::max<s32>(0, mean - param->threshold);
    // A difference cannot exceed 0xFFFF, so a clamped upper bound rejects nothing.
    const s32 up = std::min<s32>(0xFFFF, mean + param->threshold);
    WQ_LOGT("thresholdDown = %d, thresholdUp = %d", static_cast<int>(down), static_cast<int>(up));
    u32 count = 0;
    // The second pass judges every pixel of the window, including those left out of the mean. With
    // mean 1000 and threshold 300 the band is 700 to 1300, both ends good: 750 passes, 699 is
    // broken.
    for (u32 r = margin; r < rows - margin; ++r) {
        for (u32 c = margin; c < cols - margin; ++c) {
            const s32 d = static_cast<s32>(diff(r, c));
            if (d < down || d > up) ++count;
        }
    }
    param->count = count;
    WQ_LOGT("The broken pixel num is : %d", static_cast<int>(count));
    WQ_EXIT();
    return TVQ_OK;
}

}  // extern "C"

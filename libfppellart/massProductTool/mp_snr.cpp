// Test 8 of the mass-production test: temporal noise of 30 frames without a
// finger against the ridge/valley signal of 30 frames with a finger held on
// the sensor. The module passes when 16 x signal / noise exceeds 30.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "fp_lib_context.h"
#include "logic/logic_context.h"
#include "massProductTool/mp_finger.h"
#include "massProductTool/mp_snr.h"
#include "massProductTool/mp_test.h"
#include "massProductTool/tool_owned.h"

namespace {

constexpr u32 kFrames = 30;
constexpr u32 kChipTypeMixedSource = 12;  // every third frame captured, the others retrieved
// Three outlying pixels are tolerated; the fourth ends the check.
constexpr u32 kAbnormalLimit = 3;
// Share of the shorter side that is cut off at each of the four edges.
constexpr float kCropRatio = 0.2f;
constexpr float kSnrScale = 16.0f;
constexpr float kSnrPass = 30.0f;
// Share of the cropped pixels that is passed over at each end of the histogram.
constexpr float kThresholdShare = 0.1f;
// Below this the noise is no measurement (a stuck source, say).
constexpr float kNoiseFloor = 1e-3f;
// The per-pixel sums are 16-bit: 257 planes of 255 still fit.
constexpr u32 kMaxPlanes = 0xFFFFu / 0xFFu;

// Frame f of the test: cleared, then read from the chip or the MCU.
u32 ReadFrame(LogicContext* logic, u32 f, u8* buffer, u32 size) {
    // If a read fills just part of the buffer, the rest is zero and not left over from the frame
    // before.
    memset(buffer, 0, size);
    // On this chip type frames 0, 3, 6 and so on come from the chip, 10 of the 30; the other 20
    // come from the MCU.
    if (logic->fpInfo->chipType == kChipTypeMixedSource && f % 3 != 0) {
        u32 length = size;
        return logic->mcuInterf->RetrieveImage(logic->mcuContext, buffer, &length);
    }
    return logic->fpInterf->FpGetImage(logic->fpContext, buffer, size);
}

}  // namespace

extern "C" {

u32 _checkNoiseAbnormal(const u16* reference, const u16* frame, u32 pixels) {
    u32 count = 0;
    for (u32 i = 0; i < pixels; ++i) {
        const s32 d = static_cast<s32>(frame[i]) - static_cast<s32>(reference[i]);
        // This range is what MpNoisePlane can hold in a byte. With a reference of 1000, values
        // from 872 to 1127 pass and 1128 is counted.
        if (d < -128 || d > 127) {
            if (++count > kAbnormalLimit) {
                WQ_FAILED();
                return 0;
            }
        }
    }
    return 1;
}

void MpNoisePlane(const u16* reference, const u16* frame, u32 pixels, u8* plane) {
    for (u32 i = 0; i < pixels; ++i) {
        // The offset of 127 maps the accepted differences onto a whole byte: a frame 127 above the
        // reference gives 0, an equal one 127, one 128 below 255. The few outliers that
        // _checkNoiseAbnormal lets through wrap around.
        plane[i] = static_cast<u8>((static_cast<s32>(reference[i]) - static_cast<s32>(frame[i]) + 127) & 0xFF);
    }
}

// The size of the change, inverted: an untouched pixel gives 255, a change of 800 gives 50 after
// the shift and so 205. Changes up to 4095 keep this order, that one giving 0.
void MpFingerPlane(const u16* reference, const u16* frame, u32 pixels, u8* plane) {
    for (u32 i = 0; i < pixels; ++i) {
        s32 d = static_cast<s32>(frame[i]) - static_cast<s32>(reference[i]);
        if (d < 0) d = -d;
        plane[i] = static_cast<u8>(~(d >> 4) & 0xFF);
    }
}

// Noise is each pixel's standard deviation over the frames, averaged over the crop; signal is the
// spread between the dark and bright ends of the averaged finger image. Returns signal / noise, or
// 0 on an error. When the arguments are refused or memory runs out, *signal and *noise are not
// written.
float testSNR2(const u8* noisePlanes, const u8* fingerPlanes, u16 col, u16 row, u16 num, u16* signal, float* noise,
               float cropRatio) {
    WQ_LOGT("entry: col %d, row %d, num %d", col, row, num);
    if (noisePlanes == nullptr || fingerPlanes == nullptr || signal == nullptr || noise == nullptr) {
        WQ_LOGE("null pointer error");
        return 0.0f;
    }
    // A crop of half the shorter side or more leaves no pixels; the sums
    // and counts are 16-bit.
    if (col == 0 || row == 0 || num == 0 || !(cropRatio >= 0.0f && cropRatio < 0.5f) || num > kMaxPlanes ||
        static_cast<u32>(col) * row > 0xFFFFu) {
        // A cropRatio that is not a number lands here too, because the range test is written as a
        // negation.
        WQ_LOGE("wrong data error");
        return 0.0f;
    }
    // 80 x 64 with a ratio of 0.2 gives 12.8, cut to 12; the crop is then 56 x 40, or 2240 pixels.
    const u16 len = static_cast<u16>(static_cast<u32>(static_cast<float>(col < row ? col : row) * cropRatio));
    const u32 colC = static_cast<u32>(col) - 2u * len;
    const u32 rowC = static_cast<u32>(row) - 2u * len;
    const u32 pixC = colC * rowC;
    const u32 pixels = static_cast<u32>(col) * row;
    WQ_LOGT("croped_circle_len %d, ncol_croped %d, nrow_croped %d, frame_pixel_croped %d, frame_pixel_original %d",
            len, static_cast<int>(colC), static_cast<int>(rowC), static_cast<int>(pixC), static_cast<int>(pixels));

    // The loops below add onto the sums, the deviations and the histogram, so these buffers have
    // to start at zero.
    ToolOwned<u16> meanNoise = ToolAlloc<u16>(pixels);
    ToolOwned<float> deviation = ToolAlloc<float>(pixels);
    ToolOwned<float> croppedDeviation = ToolAlloc<float>(pixC);
    ToolOwned<u16> meanFinger = ToolAlloc<u16>(pixels);
    ToolOwned<u16> croppedFinger = ToolAlloc<u16>(pixC);
    ToolOwned<u16> histogram = ToolAlloc<u16>(256);
    if (!meanNoise || !deviation || !croppedDeviation || !meanFinger || !croppedFinger || !histogram) {
        WQ_LOGE("fail to allocate buffer");
        return 0.0f;
    }
    for (u32 f = 0; f < num; ++f) {
        // The planes lie back to back, one byte per pixel, so frame f starts at f x pixels.
        const u8* n = noisePlanes + static_cast<u64>(f) * pixels;
        const u8* g = fingerPlanes + static_cast<u64>(f) * pixels;
        for (u32 i = 0; i < pixels; ++i) {
            meanNoise.get()[i] = static_cast<u16>(meanNoise.get()[i] + n[i]);
            meanFinger.get()[i] = static_cast<u16>(meanFinger.get()[i] + g[i]);
        }
    }
    for (u32 i = 0; i < pixels; ++i) {
        // Whole-number division: a sum of 3820 over 30 frames gives 127.
        meanNoise.get()[i] = static_cast<u16>(meanNoise.get()[i] / num);
        meanFinger.get()[i] = static_cast<u16>(meanFinger.get()[i] / num);
    }
    // A second pass, as the deviations need the finished means. The offset of 127 in the noise
    // planes cancels out here: values alternating between 126 and 128 have mean 127 and deviation
    // 1.
    for (u32 f = 0; f < num; ++f) {
        const u8* n = noisePlanes + static_cast<u64>(f) * pixels;
        for (u32 i = 0; i < pixels; ++i) {
            const s32 d = static_cast<s32>(n[i]) - static_cast<s32>(meanNoise.get()[i]);
            deviation.get()[i] += static_cast<float>(d * d);
        }
    }
    for (u32 i = 0; i < pixels; ++i) deviation.get()[i] = sqrtf(deviation.get()[i] / static_cast<float>(num));

    u32 k = 0;
    // Walks the inner rectangle row by row and packs it without gaps, so k ends at pixC. Adding
    // len on the left side avoids an unsigned subtraction.
    for (u32 r = len; r + len < row; ++r) {
        for (u32 c = len; c + len < col; ++c) {
            croppedDeviation.get()[k] = deviation.get()[r * col + c];
            croppedFinger.get()[k] = meanFinger.get()[r * col + c];
            ++k;
        }
    }
    WQ_LOGT("number of croped pixels %d", static_cast<int>(k));

    float sum = 0.0f;
    for (u32 i = 0; i < pixC; ++i) sum += croppedDeviation.get()[i];
    const float measured = sum / static_cast<float>(pixC);
    *noise = measured;
    WQ_LOGT("frame_pixel_croped=%d,frame_pixel_croped=%u", static_cast<int>(pixC), pixC);

    for (u32 i = 0; i < pixC; ++i) {
        const u16 mean = croppedFinger.get()[i];
        // A mean of bytes cannot exceed 255; the test keeps the histogram index in range whatever
        // happens above.
        if (mean > 255) {
            WQ_LOGT("temp %d", mean);
            continue;
        }
        histogram.get()[mean] = static_cast<u16>(histogram.get()[mean] + 1);
    }
    // For 2240 pixels this is 224, so low and high are the bins where the count from each end
    // first passes 224. A few extreme pixels thus do not decide the signal.
    const float threshold = static_cast<float>(pixC) * kThresholdShare;
    // Running counts in 32 bits: a crop of more than 32767 pixels stays
    // positive.
    s32 low = 0;
    s32 running = 0;
    // Ends with a bin found, since the full count, pixC, is above the threshold.
    for (s32 b = 0; b < 256; ++b) {
        running += histogram.get()[b];
        if (static_cast<float>(running) > threshold) {
            low = b;
            break;
        }
    }
    s32 high = 0;
    // The same count from the bright end. When one bin holds nearly all pixels, both searches stop
    // there and the signal is 0.
    running = histogram.get()[255];
    if (static_cast<float>(running) > threshold) {
        high = 255;
    } else {
        for (s32 b = 254; b >= 0; --b) {
            running += histogram.get()[b];
            if (static_cast<float>(running) > threshold) {
                high = b;
                break;
            }
        }
    }
    const u16 span = static_cast<u16>(high > low ? high - low : low - high);
    *signal = span;
    WQ_LOGT("signal high %d, signal low %d, final signal value %d", high, low, span);
    // Signal and noise are already written at this point, so the caller can still report them
    // beside a ratio of 0.
    if (!(measured > kNoiseFloor)) {
        // Frames that do not vary at all are a stuck source, not a quiet
        // sensor: no ratio.
        WQ_LOGE("noise %f is no measurement", static_cast<double>(measured));
        return 0.0f;
    }
    return static_cast<float>(span) / measured;
}

// The verdict is in result->status, not in the return value: a time-out while waiting for the
// finger returns nonzero with the status still at fail.
u32 doSignalNoiseRatioMptest(MpTestParam* param, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = TestToolLogic();
    if (param == nullptr || result == nullptr || logic == nullptr || logic->fpInfo == nullptr ||
        logic->fpInterf == nullptr || logic->mcuInterf == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Set first, so that each early return below leaves a fail; just the comparison at the end
    // changes it to a pass.
    result->status = MP_STATUS_FAIL;
    const u32 cols = logic->fpInfo->imageCols;
    const u32 rows = logic->fpInfo->imageRows;
    const u32 pixels = cols * rows;
    const u32 size = pixels * 2u;
    ToolOwned<u8> frame = ToolAlloc<u8>(size);
    ToolOwned<u8> reference = ToolAlloc<u8>(size);
    ToolOwned<u8> noisePlanes = ToolAlloc<u8>(static_cast<u64>(kFrames) * pixels);
    if (!frame || !reference || !noisePlanes) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u16* ref = reinterpret_cast<const u16*>(reference.get());
    const u16* cur = reinterpret_cast<const u16*>(frame.get());
    memset(reference.get(), 0, size);
    // This one frame is the reference for both the noise and the finger planes, so no finger may
    // be on the sensor yet.
    if (logic->fpInterf->FpGetImage(logic->fpContext, reference.get(), size) == 0) {
        WQ_FAILED();
        return 0;
    }
    for (u32 f = 0; f < kFrames; ++f) {
        if (ReadFrame(logic, f, frame.get(), size) == 0) continue;
        // Checked before the plane is made: a change too large for noise, such as a finger already
        // there, ends the test before the user is asked to touch.
        if (_checkNoiseAbnormal(ref, cur, pixels) == 0) {
            WQ_FAILED();
            return 0;
        }
        MpNoisePlane(ref, cur, pixels, noisePlanes.get() + static_cast<u64>(f) * pixels);
    }
    TestFingerSlot slot{};
    // Armed after the finger-free frames and before the chip is switched to finger detection, so
    // the first touch already finds the test event in place. From here on each return has to
    // release the slot.
    if (TestFingerArm(logic, 0, &slot) == 0) {
        WQ_INVALID_PARAM();
        return 1;
    }
    u32 ret = LogicSwitchToFdtDown(logic);
    if (ret == 0) {
        WQ_FAILED();
        TestFingerRelease(&slot);
        return 0;
    }
    printf("Please touch sensor all the time for SNR......\n");
    // Without the flush the prompt could stay in the output buffer while the test already waits
    // for the touch.
    fflush(stdout);
    ToolOwned<u8> fingerPlanes = ToolAlloc<u8>(static_cast<u64>(kFrames) * pixels);
    if (!fingerPlanes) {
        WQ_INVALID_PARAM();
        TestFingerRelease(&slot);
        return ret;
    }
    // snrTimeout is in seconds. The wait also ends without a finger when the logic stops.
    if (TestFingerWait(&slot, param->snrTimeout) == 0) {
        TestFingerRelease(&slot);
        return ret;
    }
    for (u32 f = 0; f < kFrames; ++f) {
        if (ReadFrame(logic, f, frame.get(), size) == 0) {
            ret = 1;
            continue;
        }
        MpFingerPlane(ref, cur, pixels, fingerPlanes.get() + static_cast<u64>(f) * pixels);
    }
    u16 signal = 0;
    float noise = 0.0f;
    // Reads both sets of planes in full, which is why the finger frames are taken first.
    const float ratio = testSNR2(noisePlanes.get(), fingerPlanes.get(), static_cast<u16>(cols),
                                 static_cast<u16>(rows), kFrames, &signal, &noise, kCropRatio);
    const float snr = kSnrScale * ratio;
    // The ratio has to exceed 1.875. Signal 120 with noise 1.5 gives 80 and an snr of 1280, a
    // pass; signal 3 with noise 2 gives 24, a fail, and exactly 30 fails as well.
    if (snr > kSnrPass) {
        result->status = MP_STATUS_PASS;
        ret = 1;
    }
    // The figures are stored for a fail too, so the report can show how far off the module was.
    result->u.snr.snr = snr;
    result->u.snr.signal = signal;
    result->u.snr.noise = noise;
    WQ_LOGT("snr=%f, signal=%d, noise=%f", static_cast<double>(snr), signal, static_cast<double>(noise));
    // Held until now so that a finger-down handler did no capture of its own while the finger
    // frames were read.
    TestFingerRelease(&slot);
    WQ_EXIT();
    return ret;
}

}  // extern "C"

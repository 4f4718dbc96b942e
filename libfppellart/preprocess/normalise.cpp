// From the calibrated 16-bit plane to the 8-bit finger image: local contrast
// normalisation between a sliding upper and lower envelope (ridges dark,
// valleys light, 255 off the finger), the row- or column-levelled
// alternative, a percentile stretch, and the measures that compare images
// (stripes across rows or columns, correlation, mean edge difference).
//
// Planes are row-major in FrameParams order (cols, rows). The mask is the
// working finger mask (non-zero = finger). Work planes are had once per call;
// when memory runs out a stage writes its neutral output (255, or 5000 for a
// levelled plane) rather than stale pixels.
#include <cstring>
#include <vector>

#include "preprocess/filters.h"
#include "preprocess/lanes.h"
#include "preprocess/fixmath.h"
#include "preprocess/preprocess_api.h"
#include "preprocess/stage_util.h"

namespace {

namespace lanes = preproc::lanes;
using preproc::PlaneView;
using preproc::TryAssign;
using preproc::TypeIn;

constexpr u16 kLevelled = 5000;  // neutral value of a levelled line

// Types whose work plane is the masked local-mean fill, smoothed.
bool FilledInput(u32 type) { return TypeIn(type, {1, 4, 8, 11, 12, 13, 16, 17, 18, 22, 24, 25, 26}); }

// Normalises W between its envelopes into out (mask 0 -> 255). widen: the
// upper envelope takes the minimum, the lower the maximum over the pixel and
// its diagonal neighbours. floor: a range below it is low contrast. record
// may be NULL.
void EnvelopeNormalise(const u16* w, const u8* mask, u32 rows, u32 cols, bool widen, i32 floor,
                       LowContrastRecord* record, u8* out) {
    const u64 pixels = static_cast<u64>(rows) * cols;
    preproc::Scratch<u16> planes(4 * pixels);
    if (!planes) {
        std::memset(out, 255, pixels);
        return;
    }
    u16* lower = planes.data();
    u16* upper = lower + pixels;
    u16* vMin = upper + pixels;
    u16* vMax = vMin + pixels;
    SlidingMinMax16(w, rows, cols, lower, upper);
    SlidingMinMaxVertical16(w, rows, cols, vMin, vMax);
    lanes::MinMaxLines(lower, vMin, lower, upper, vMax, upper, static_cast<u32>(pixels));
    if (widen) {
        // vMin / vMax take the widened envelopes: the upper envelope's
        // minimum and the lower one's maximum over the pixel and its diagonal
        // neighbours. Inner rows take the four diagonals line against line;
        // the border pixels those that exist.
        auto borderPixel = [&](u32 y, u32 x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            u16 hi = upper[i];
            u16 lo = lower[i];
            for (i32 dy = -1; dy <= 1; dy += 2) {
                for (i32 dx = -1; dx <= 1; dx += 2) {
                    const i64 yy = static_cast<i64>(y) + dy;
                    const i64 xx = static_cast<i64>(x) + dx;
                    if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
                    const u64 j = static_cast<u64>(yy) * cols + static_cast<u64>(xx);
                    hi = upper[j] < hi ? upper[j] : hi;
                    lo = lower[j] > lo ? lower[j] : lo;
                }
            }
            vMax[i] = hi;
            vMin[i] = lo;
        };
        for (u32 y = 0; y < rows; ++y) {
            if (y == 0 || y + 1 >= rows || cols < 3) {
                for (u32 x = 0; x < cols; ++x) borderPixel(y, x);
                continue;
            }
            const u64 row = static_cast<u64>(y) * cols;
            const u32 inner = cols - 2;
            u16* hi = vMax + row + 1;
            u16* lo = vMin + row + 1;
            // hi = min(up-left, up-right), then the pixel, down-left, down-right.
            lanes::MinMaxLines(upper + row - cols, upper + row - cols + 2, hi, lower + row - cols,
                               lower + row - cols + 2, lo, inner);
            lanes::MinMaxLines(hi, upper + row + 1, hi, lo, lower + row + 1, lo, inner);
            lanes::MinMaxLines(hi, upper + row + cols, hi, lo, lower + row + cols, lo, inner);
            lanes::MinMaxLines(hi, upper + row + cols + 2, hi, lo, lower + row + cols + 2, lo, inner);
            borderPixel(y, 0);
            borderPixel(y, cols - 1);
        }
        upper = vMax;
        lower = vMin;
    }
    if (record != nullptr) {
        record->flag = 0;
        record->lowCount = 0;
        std::memset(record->lowMap, 0, sizeof record->lowMap);
        std::memset(record->rangeHistogram, 0, sizeof record->rangeHistogram);
        record->topLevel = 100;
        record->lowLevel = 100;
        record->pixelCount = static_cast<u32>(pixels);
    }
    // v = num x 255 / r (num = W - lower', r = upper' - lower'), the image
    // 255 - v for 0 <= v < 255, 0 above, 255 below: with r > 0 the same as
    // num clamped into 0..r first, so that v lies in 0..255 and takes eight
    // steps of shift-and-subtract division, four pixels at a time. r = 0
    // gives 0. (The widened envelopes of neighbouring pixels share a sample,
    // so r < 0 does not occur; it is still handled as the plain division.)
    u32 lowCount = 0;
    u64 i = 0;
    {
        using lanes::I32x4;
        const I32x4 zero = {0, 0, 0, 0};
        const I32x4 one = {1, 1, 1, 1};
        for (; i + 4 <= pixels; i += 4) {
            I32x4 up;
            I32x4 lo;
            I32x4 value;
            for (u32 k = 0; k < 4; ++k) {
                up[k] = upper[i + k];
                lo[k] = lower[i + k];
                value[k] = w[i + k];
            }
            const I32x4 r = up - lo;
            const I32x4 divisor = r > zero ? r : one;
            I32x4 num = value - lo;
            num = num > zero ? num : zero;
            num = num > divisor ? divisor : num;
            I32x4 rest = num * 255;  // below 2^24
            I32x4 v = zero;
            for (i32 bit = 7; bit >= 0; --bit) {
                const I32x4 step = divisor << bit;
                const I32x4 fits = rest >= step;
                rest -= step & fits;
                v |= (one << bit) & fits;
            }
            for (u32 k = 0; k < 4; ++k) {
                u8 pixel = static_cast<u8>(255 - v[k]);
                if (r[k] <= 0) {
                    const i32 numk = static_cast<i32>(w[i + k]) - lower[i + k];
                    const i32 q = r[k] == 0 ? 255 : numk * 255 / r[k];
                    pixel = static_cast<u8>(q < 0 ? 255 : 255 - (q < 255 ? q : 255));
                }
                const bool inside = mask[i + k] != 0;
                out[i + k] = inside ? pixel : 255;
                const bool low = inside && (r[k] < floor || r[k] == 0);
                lowCount += low ? 1 : 0;
                if (record != nullptr) record->lowMap[i + k] = low ? 255 : 0;
            }
        }
    }
    for (; i < pixels; ++i) {
        const i32 r = static_cast<i32>(upper[i]) - lower[i];
        const i32 num = static_cast<i32>(w[i]) - lower[i];
        const u32 divisor = r > 0 ? static_cast<u32>(r) : 1u;
        const u32 clamped = num <= 0 ? 0u : (static_cast<u32>(num) > divisor ? divisor : static_cast<u32>(num));
        u8 v = static_cast<u8>(255 - clamped * 255u / divisor);
        if (r <= 0) {
            const i32 q = r == 0 ? 255 : num * 255 / r;
            v = static_cast<u8>(q < 0 ? 255 : 255 - (q < 255 ? q : 255));
        }
        const bool inside = mask[i] != 0;
        out[i] = inside ? v : 255;
        const bool low = inside && (r < floor || r == 0);
        lowCount += low ? 1 : 0;
        if (record != nullptr) record->lowMap[i] = low ? 255 : 0;
    }
    if (record == nullptr) return;
    record->lowCount = lowCount;
    if (lowCount > pixels / 5) {
        // Mostly low contrast: the ranges over the finger go to the
        // low-contrast check.
        record->flag = 1;
        for (u64 i = 0; i < pixels; ++i) {
            if (mask[i] == 0) continue;
            const i32 r = static_cast<i32>(upper[i]) - lower[i];
            const u32 bin = r <= 0 ? 0u : (r >= 199 ? 199u : static_cast<u32>(r));
            record->rangeHistogram[bin] += 1;
        }
    }
}

// Adds (neutral - line mean) to every pixel of each line; masked: the mean
// over mask pixels, non-mask pixels neutral, a line without mask pixels
// entirely neutral. A result negative as a 16-bit signed value becomes 0.
void LevelLines(const u16* source, i16* output, const u8* mask, u32 rows, u32 cols, bool columns) {
    if (source == nullptr || output == nullptr) return;
    const u32 lines = columns ? cols : rows;
    const u32 along = columns ? rows : cols;
    const u64 lineStep = columns ? 1 : cols;
    const u64 pixelStep = columns ? cols : 1;
    for (u32 l = 0; l < lines; ++l) {
        const u64 start = l * lineStep;
        u64 sum = 0;
        u32 count = 0;
        for (u32 k = 0; k < along; ++k) {
            const u64 i = start + k * pixelStep;
            if (mask != nullptr && mask[i] == 0) continue;
            sum += source[i];
            ++count;
        }
        const i64 mean = count != 0 ? static_cast<i64>(sum / count) : kLevelled;
        for (u32 k = 0; k < along; ++k) {
            const u64 i = start + k * pixelStep;
            if (mask != nullptr && mask[i] == 0) {
                output[i] = static_cast<i16>(kLevelled);
                continue;
            }
            const i16 v = static_cast<i16>(source[i] + kLevelled - mean);
            output[i] = v < 0 ? 0 : v;
        }
    }
}

}  // namespace

extern "C" {

void PrepareNormInput(const u16* source, u16* work, const FrameParams* p, const FingerMaskRecord* fingers) {
    if (source == nullptr || work == nullptr || !preproc::FrameFits(p) || fingers == nullptr) return;
    const u32 pixels = p->pixels;
    if (FilledInput(p->type)) {
        std::memset(work, 0, pixels * 2);
        FillMaskedPixels(source, work, fingers->mask, p->rows, p->cols);
        Smooth3x3Binomial16(work, p->rows, p->cols);
    } else {
        std::memcpy(work, source, pixels * 2);
    }
    if (p->flagC == 0) {
        ImageBuffer view = PlaneView(work, p->cols, p->rows, 2);
        FilterSeparable(&view, &view, PackU32Pair(3, 3), TypeIn(p->type, {1, 4, 8, 11}) ? 9 : 10, 0, 0);
    }
}

void NormaliseImage(const u16* source, u8* output, const FrameParams* p, const FingerMaskRecord* fingers,
                    LowContrastRecord* record) {
    if (source == nullptr || output == nullptr || !preproc::FrameFits(p) || fingers == nullptr) return;
    preproc::Scratch<u16> work(p->pixels);
    if (!work) {
        std::memset(output, 255, p->pixels);
        return;
    }
    PrepareNormInput(source, work.data(), p, fingers);
    const i32 floor = TypeIn(p->type, {11, 12, 13, 16, 17, 18, 22, 25}) ? 150 : 50;
    EnvelopeNormalise(work.data(), fingers->mask, p->rows, p->cols, true, floor, record, output);
}

void NormalisePlain(const u16* source, const FingerMaskRecord* fingers, u8* output, u32 type) {
    if (source == nullptr || fingers == nullptr || output == nullptr) return;
    const u64 pixels = static_cast<u64>(fingers->rows) * fingers->cols;
    if (pixels == 0 || pixels > ALG_MAX_PIXELS) return;
    EnvelopeNormalise(source, fingers->mask, fingers->rows, fingers->cols, type == 11, 0, nullptr, output);
}

void PercentileStretch(const u16* source, u8* output, const FingerMaskRecord* fingers, const FrameParams* p) {
    if (source == nullptr || output == nullptr || !preproc::FrameFits(p) || fingers == nullptr) return;
    const u32 pixels = p->pixels;
    constexpr u32 kBins = 5000;
    preproc::Scratch<u16> work(pixels);
    std::vector<u32> histogram;
    if (!work || !TryAssign<u32>(histogram, kBins)) {
        std::memset(output, 255, pixels);
        return;
    }
    PrepareNormInput(source, work.data(), p, fingers);
    const u8* mask = fingers->mask;
    u64 n = 0;
    for (u32 i = 0; i < pixels; ++i) {
        if (mask[i] == 0) continue;
        const u32 bin = work[i] / 4;
        histogram[bin < kBins ? bin : kBins - 1] += 1;
        ++n;
    }
    i64 lo = -4;
    u64 running = 0;
    for (u32 b = 0; b < kBins; ++b) {
        running += histogram[b];
        if (running * 100 >= 5 * n) {
            lo = 4 * static_cast<i64>(b);
            break;
        }
    }
    i64 hi = 0;
    running = 0;
    for (u32 b = kBins; b-- > 0;) {
        running += histogram[b];
        if (running * 100 >= 15 * n) {
            hi = 4 * static_cast<i64>(b);
            break;
        }
    }
    if (TypeIn(p->type, {11, 12, 13, 16, 17, 18, 22, 25})) {
        if (hi - lo < 200) hi = lo + 200;
    } else if (hi - lo <= 99) {
        hi = lo + 100;
    }
    // clamp((W - lo) x 255 / (hi - lo), 0, 255): W clamped into lo..hi
    // first gives the same. The divisor d = hi - lo is the frame's: N / d for
    // N = clamped x 255 <= 255 d is (N x (2^40 / d + 1)) >> 40 exactly, as
    // N x d < 2^40 (d is at most 20000).
    const u32 span = static_cast<u32>(hi - lo);
    const u64 reciprocal = (static_cast<u64>(1) << 40) / span + 1;
    for (u32 i = 0; i < pixels; ++i) {
        const i64 d = static_cast<i64>(work[i]) - lo;
        const u32 clamped = d <= 0 ? 0u : (d >= span ? span : static_cast<u32>(d));
        const u32 v = static_cast<u32>((static_cast<u64>(clamped) * 255u * reciprocal) >> 40);
        output[i] = static_cast<u8>(mask[i] != 0 ? 255 - v : 255);
    }
}

void AlternativeImage(const u16* source, u8* output, const FrameParams* p, const FingerMaskRecord* fingers,
                      u32 columns) {
    if (source == nullptr || output == nullptr || !preproc::FrameFits(p) || fingers == nullptr) return;
    preproc::Scratch<i16> levelled(p->pixels);
    if (!levelled) {
        std::memset(output, 255, p->pixels);
        return;
    }
    const bool plain = fingers->coveragePercent > 95;
    const u8* mask = plain ? nullptr : fingers->mask;
    LevelLines(source, levelled.data(), mask, p->rows, p->cols, columns != 0);
    // Levelled values are never negative: the plane reads the same as u16.
    NormaliseImage(reinterpret_cast<const u16*>(levelled.data()), output, p, fingers, nullptr);
}

void NormaliseRows(const u16* source, i16* output, u32 rows, u32 cols) {
    LevelLines(source, output, nullptr, rows, cols, false);
}

void NormaliseRowsMasked(const u16* source, i16* output, const u8* mask, u32 rows, u32 cols) {
    if (mask == nullptr) return;
    LevelLines(source, output, mask, rows, cols, false);
}

void NormaliseColumns(const u16* source, i16* output, u32 rows, u32 cols) {
    LevelLines(source, output, nullptr, rows, cols, true);
}

void NormaliseColumnsMasked(const u16* source, i16* output, const u8* mask, u32 rows, u32 cols) {
    if (mask == nullptr) return;
    LevelLines(source, output, mask, rows, cols, true);
}

u32 StripeMeasure(const u8* image, u32 cols, u32 rows, const u8* mask, u32 columns) {
    if (image == nullptr || mask == nullptr) return 0;
    const u32 lines = columns != 0 ? cols : rows;
    const u32 along = columns != 0 ? rows : cols;
    if (lines == 0 || along == 0) return 0;
    // Per line: the sum of its mask pixels and their count, in one pass in
    // memory order.
    preproc::Scratch<u32> perLine(2 * static_cast<size_t>(lines));
    if (!perLine) return 0;
    u32* lineSum = perLine.data();
    u32* lineCount = lineSum + lines;
    std::memset(lineSum, 0, 2 * static_cast<size_t>(lines) * sizeof(u32));
    for (u32 y = 0; y < rows; ++y) {
        const u8* v = image + static_cast<u64>(y) * cols;
        const u8* m = mask + static_cast<u64>(y) * cols;
        if (columns != 0) {
            for (u32 x = 0; x < cols; ++x) {
                const u32 in = m[x] != 0 ? 1u : 0u;
                lineSum[x] += v[x] & (0u - in);
                lineCount[x] += in;
            }
        } else {
            u32 sum = 0;
            u32 count = 0;
            for (u32 x = 0; x < cols; ++x) {
                const u32 in = m[x] != 0 ? 1u : 0u;
                sum += v[x] & (0u - in);
                count += in;
            }
            lineSum[y] = sum;
            lineCount[y] = count;
        }
    }
    u64 maskSum = 0;
    u64 maskCount = 0;
    i64 first = -1;
    i64 last = -1;
    for (u32 l = 0; l < lines; ++l) {
        maskSum += lineSum[l];
        maskCount += lineCount[l];
        if (lineCount[l] == 0) continue;
        if (first < 0) first = l;
        last = l;
    }
    if (maskCount == 0 || last <= first) return 0;
    const u64 g = maskSum / (maskCount + 1);
    // Line means x 256, non-mask pixels counted at the mean level g.
    u64 variation = 0;
    i64 previous = 0;
    for (i64 l = first; l <= last; ++l) {
        const u64 sum = lineSum[l] + g * (along - lineCount[l]);
        const i64 mean = static_cast<i64>(sum * 256 / along);
        if (l > first) variation += static_cast<u64>(mean > previous ? mean - previous : previous - mean);
        previous = mean;
    }
    return static_cast<u32>(((lines - 1) * variation / static_cast<u64>(last - first)) >> 8);
}

i64 ImageCorrelation(const u8* a, const u8* b, const u8* mask, u32 rows, u32 cols) {
    if (a == nullptr || b == nullptr || mask == nullptr) return 0;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels == 0 || pixels > ALG_MAX_PIXELS) return 0;
    // Both images AND-ed with the mask, 122 added off it. With at most
    // 19600 pixels every sum below fits 32 bits (19600 x 255^2 < 2^31).
    preproc::Scratch<u8> planes(2 * pixels);
    if (!planes) return 0;
    u8* pa = planes.data();
    u8* pb = pa + pixels;
    u32 sumA = 0;
    u32 sumB = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const u8 off = mask[i] == 0 ? 122 : 0;
        pa[i] = static_cast<u8>((a[i] & mask[i]) + off);
        pb[i] = static_cast<u8>((b[i] & mask[i]) + off);
        sumA += pa[i];
        sumB += pb[i];
    }
    const i32 meanA = static_cast<i32>(sumA / pixels);
    const i32 meanB = static_cast<i32>(sumB / pixels);
    i32 cross = 0;
    u32 squaresA = 0;
    u32 squaresB = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const i32 da = pa[i] - meanA;
        const i32 db = pb[i] - meanB;
        cross += da * db;
        squaresA += static_cast<u32>(da * da);
        squaresB += static_cast<u32>(db * db);
    }
    const u64 root = ISqrt64(static_cast<u64>(squaresA) * squaresB);
    return root == 0 ? 0 : 256 * static_cast<i64>(cross) / static_cast<i64>(root);
}

u32 EdgeDifference(const u8* a, const u8* b, const u8* map, const FrameParams* p) {
    if (a == nullptr || b == nullptr || map == nullptr || !preproc::FrameFits(p)) return 0;
    u32 margin = 0;
    if (TypeIn(p->type, {1, 7, 8, 23})) {
        margin = 4;
    } else if (p->type == 0 || p->type == 20) {
        margin = 8;
    }
    if (p->rows <= 2 * margin || p->cols <= 2 * margin) return 0;
    u64 sum = 0;
    u64 count = 0;
    for (u32 y = margin; y < p->rows - margin; ++y) {
        const u64 row = static_cast<u64>(y) * p->cols;
        u32 rowSum = 0;
        u32 rowCount = 0;
        for (u32 x = margin; x < p->cols - margin; ++x) {
            const u32 in = map[row + x] != 0 ? 1u : 0u;
            const i32 d = static_cast<i32>(a[row + x]) - b[row + x];
            rowSum += static_cast<u32>(d < 0 ? -d : d) & (0u - in);
            rowCount += in;
        }
        sum += rowSum;
        count += rowCount;
    }
    return static_cast<u32>(count == 0 ? sum : (sum + count / 2) / count);
}

}  // extern "C"

// Raw-frame calibration: the base frame, and per frame the correction of a
// raw 12-bit frame for the base (offset) and the per-pixel gain, while the
// gain is learned from frames that a finger covers fully.
//
// The gain has three parts:
//   - gainPlane (in the calibration data): the running mean of the learned
//     frames, each normalised to the target mean T1; calState counts them;
//   - gainMap: gainPlane over its own mean (Q13), applied once more than T2
//     frames were learned (8192 everywhere before);
//   - detailGain / detailGainRaw: the local sensitivity of each pixel against
//     its smoothed surroundings, averaged over up to 30 frames, for frames
//     with and without gainMap applied.
// A frame is corrected as F x 8192 / G with G the product of the parts in
// force. Frames that look like the reference frame (a finger held still) are
// learned only a few times in a row, so that one touch cannot dominate.
//
// Every work plane is sized for the largest model (140 x 140) and the frame's
// size is checked against it; products that can pass 32 bits are formed in 64
// bits and narrowed explicitly where the plane is 16-bit.
#include <initializer_list>
#include <new>
#include <vector>

#include "algorithm/alg_glue.h"
#include "preprocess/filters.h"
#include "preprocess/fixmath.h"
#include "preprocess/preprocess_api.h"

namespace {

constexpr u16 kUnity = 8192;  // Q13 1.0
constexpr u32 kMaxCalState = 400;
constexpr u32 kMaxDetailCount = 30;
constexpr u32 kSmoothUntil = 200;  // gainMap is smoothed while calState is at most this

bool TypeIn(u32 type, std::initializer_list<u32> types) {
    for (u32 t : types) {
        if (t == type) return true;
    }
    return false;
}

// Types whose frame and base are tripled (and offset) before the difference.
bool ScaledType(u32 type) { return TypeIn(type, {1, 4, 5, 8, 11, 12, 13, 16, 17, 18, 22, 25}); }
bool OffsetType(u32 type) { return ScaledType(type) && type != 5; }
// Types with the short repeat guard and without the smoothing of gainMap.
bool ListedType(u32 type) { return TypeIn(type, {1, 4, 8, 12, 13, 16, 17, 18, 22, 25}); }

u16 Q13Product(u32 a, u32 b) { return static_cast<u16>((static_cast<u64>(a) * b + 4096) >> 13); }

u16 Saturate16(u64 v) { return static_cast<u16>(v > 0xFFFF ? 0xFFFF : v); }

void Fill16(u16* plane, u16 value, u32 count) {
    for (u32 i = 0; i < count; ++i) plane[i] = value;
}

u32 RoundedMean(const u16* plane, u32 count) {
    u64 sum = 0;
    for (u32 i = 0; i < count; ++i) sum += plane[i];
    return static_cast<u32>((sum + count / 2) / count);
}

// gainMap = gainPlane over its mean m (> 0), Q13.
void GainMapFromPlane(const u16* gainPlane, u32 m, u16* gainMap, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        gainMap[i] = static_cast<u16>((static_cast<u32>(gainPlane[i]) * kUnity + m / 2) / m);
    }
}

// A frame the calibration can take: a size of 1 .. 140 x 140 pixels.
bool FrameSizeFits(const FrameParams* p) {
    return p != nullptr && p->pixels != 0 && p->pixels <= ALG_MAX_PIXELS &&
           static_cast<u64>(p->rows) * p->cols == p->pixels;
}

ImageBuffer PlaneView(u16* plane, u32 rows, u32 cols) {
    ImageBuffer view{};
    view.width = cols;
    view.height = rows;
    view.stride = static_cast<s32>(cols * 2);
    view.byteSize = rows * cols * 2;
    view.elementSize = 2;
    view.data = reinterpret_cast<u8*>(plane);
    return view;
}

void Reset(PreprocState* state, u32 pixels) {
    RawCalibrationState& c = g_rawCalibration;
    Fill16(c.gainMap, kUnity, pixels);
    Fill16(c.detailGain, kUnity, pixels);
    Fill16(c.detailGainRaw, kUnity, pixels);
    AlgMemFill(state->gainPlane, 0, pixels * 2);
    c.detailCount = 0;
    c.started = 1;
}

// Thresholds of the sensor, set on the first frame of the process.
void SetThresholds(const FrameParams* p) {
    RawCalibrationState& c = g_rawCalibration;
    if (p->flagC != 0) {
        c.targetMean = 2000;
        c.stateThreshold = p->type == 24 && p->extra == 1 ? 3 : 30;
        c.acceptBand = 1600;
    } else if (p->type == 4 || p->type == 11) {
        c.targetMean = 10800;
        c.stateThreshold = 3;
        c.acceptBand = 7560;
    } else {
        c.targetMean = 8000;
        c.stateThreshold = 3;
        c.acceptBand = 6400;
    }
}

// Brings the gains in line with calState before the frame is corrected.
void PrepareGains(PreprocState* state, const FrameParams* p) {
    RawCalibrationState& c = g_rawCalibration;
    const u32 pixels = p->pixels;
    if (c.started == 0) {
        SetThresholds(p);
        Fill16(c.gainMap, kUnity, pixels);
        Fill16(c.detailGain, kUnity, pixels);
        Fill16(c.detailGainRaw, kUnity, pixels);
        if (state->calState == 0) {
            Reset(state, pixels);
        } else if (state->calState <= c.stateThreshold) {
            c.started = 1;
        } else {
            // Learned gain from the calibration data: in force from the first frame.
            const u32 m = RoundedMean(state->gainPlane, pixels);
            if (m > 0) {
                GainMapFromPlane(state->gainPlane, m, c.gainMap, pixels);
                c.started = 1;
            } else {
                state->calState = 0;
                c.started += 1;
            }
        }
        return;
    }
    if (state->calState == 0) {
        Reset(state, pixels);
    } else if (state->calState <= c.stateThreshold) {
        Fill16(c.gainMap, kUnity, pixels);
    }
}

// Learns the frame's normalised values W into gainPlane and follows with
// gainMap once enough frames were learned.
void LearnFlatField(PreprocState* state, const u32* w, const FrameParams* p) {
    RawCalibrationState& c = g_rawCalibration;
    const u32 pixels = p->pixels;
    const u32 calState = state->calState;
    const u64 n = static_cast<u64>(calState) + 1;
    const bool wideBand = TypeIn(p->type, {13, 16, 22}) && calState < 30;
    for (u32 i = 0; i < pixels; ++i) {
        const i64 d = static_cast<i64>(w[i]) - c.targetMean;
        const i64 ad = d < 0 ? -d : d;
        if (ad < static_cast<i64>(c.acceptBand) || (wideBand && ad <= 8191)) {
            // A taken pixel lies within 8191 of T1: the sum fits 32 bits.
            state->gainPlane[i] = static_cast<u16>(
                (w[i] + static_cast<u32>(n / 2) + static_cast<u32>(state->gainPlane[i]) * calState) / static_cast<u32>(n));
        }
    }
    state->calState = calState + 1 < kMaxCalState ? calState + 1 : kMaxCalState;
    const u32 m = RoundedMean(state->gainPlane, pixels);
    if (state->calState > c.stateThreshold && m > 0) {
        GainMapFromPlane(state->gainPlane, m, c.gainMap, pixels);
        if (state->calState <= kSmoothUntil && !ListedType(p->type)) {
            // A Gaussian that narrows as more frames are learned.
            ImageBuffer view = PlaneView(c.gainMap, p->rows, p->cols);
            const u32 sigma = 3276800 / state->calState;
            FilterSeparable(&view, &view, PackU32Pair(5, 5), -1, sigma, sigma);
        }
    }
}

u16 Median3(u16 a, u16 b, u16 c) {
    if (a > b) {
        const u16 t = a;
        a = b;
        b = t;
    }
    // a <= b
    if (c <= a) return a;
    if (c >= b) return b;
    return c;
}

// Learning step of a frame: outliers of the gain ratio repaired in G (and F
// for types 4 and 11), then, unless the frame repeats the reference too
// often, one accumulation of both detail planes. W receives the normalised
// frame; false when the frame was not accumulated.
bool LearnFrame(u16* f, u16* g, u32* detailCount, RawFrameWorkRecord* work, const FrameParams* p, u32* w,
                ImageBuffer* r, ImageBuffer* q, u8* outlier) {
    RawCalibrationState& c = g_rawCalibration;
    const u32 pixels = p->pixels;
    const u32 rows = p->rows;
    const u32 cols = p->cols;
    const u32 type = p->type;
    auto* ratio = reinterpret_cast<u16*>(r->data);
    for (u32 i = 0; i < pixels; ++i) {
        const u32 scaled = static_cast<u32>(f[i]) * kUnity;
        ratio[i] = static_cast<u16>(g[i] != 0 ? (scaled + g[i] / 2) / g[i] : scaled);
    }
    Median3x3_16(r, q);
    const auto* median = reinterpret_cast<const u16*>(q->data);

    const bool wideLimit = TypeIn(type, {12, 13, 16, 17, 18, 22, 25});
    i32 limit = 600;
    if (wideLimit) {
        limit = 1800;
    } else if (type == 24 || type == 26) {
        limit = 800;
    }
    for (u32 i = 0; i < pixels; ++i) {
        const i32 d = static_cast<i32>(ratio[i]) - median[i];
        outlier[i] = ratio[i] != 0 && median[i] != 0 && (d < 0 ? -d : d) > limit ? 1 : 0;
    }
    const bool windowRepair = type == 4 || type == 11;
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const u32 i = y * cols + x;
            if (outlier[i] == 0) continue;
            // At most 65535 x 65535 + 32767: 32 bits hold it.
            const u32 gainRatio = (static_cast<u32>(g[i]) * ratio[i] + median[i] / 2u) / median[i];
            if (!windowRepair) {
                g[i] = wideLimit ? static_cast<u16>(gainRatio > 32767 ? 32767 : gainRatio) : static_cast<u16>(gainRatio);
                continue;
            }
            // Mean of the pixels that are not outliers in rows y - 1 .. y + 1,
            // columns x - 1 .. x; their values never change here, so the scan
            // order does not matter.
            u64 sumG = 0;
            u64 sumF = 0;
            u32 count = 0;
            for (u32 yy = y == 0 ? 0 : y - 1; yy <= y + 1 && yy < rows; ++yy) {
                for (u32 xx = x == 0 ? 0 : x - 1; xx <= x; ++xx) {
                    const u32 j = yy * cols + xx;
                    if (outlier[j] != 0) continue;
                    sumG += g[j];
                    sumF += f[j];
                    ++count;
                }
            }
            if (count == 0) {
                g[i] = static_cast<u16>(gainRatio > 32767 ? 32767 : gainRatio);
            } else {
                g[i] = static_cast<u16>(sumG / count);
                f[i] = static_cast<u16>(sumF / count);
            }
        }
    }

    // Repeat guard against the reference (every second pixel of every second row).
    const bool listed = ListedType(type);
    const u32 repeatLimit = listed ? 3 : 10;
    const u64 deviationLimit = listed ? 29 : 14;
    const u32 halfRows = rows / 2;
    const u32 halfCols = cols / 2;
    auto takeReference = [&] {
        for (u32 y = 0; y < halfRows; ++y) {
            for (u32 x = 0; x < halfCols; ++x) work->refHalf[y * halfCols + x] = f[2 * y * cols + 2 * x];
        }
        c.repeatCount = 0;
    };
    bool accumulate = true;
    if (*detailCount == 0) {
        takeReference();
    } else {
        u64 sum = 0;
        for (u32 y = 0; y < halfRows; ++y) {
            for (u32 x = 0; x < halfCols; ++x) {
                const i32 d = static_cast<i32>(work->refHalf[y * halfCols + x]) - f[2 * y * cols + 2 * x];
                sum += static_cast<u64>(d < 0 ? -d : d);
            }
        }
        const u64 grid = static_cast<u64>(halfRows) * halfCols;
        const u64 deviation = grid != 0 ? sum / grid : 0;
        if (deviation > deviationLimit) {
            takeReference();
        } else {
            c.repeatCount += 1;
            accumulate = c.repeatCount <= repeatLimit;
        }
    }
    if (!accumulate) return false;

    u32 rawCount = *detailCount;
    FlatFieldCorrect(f, q, g, detailCount, work->gainMap, rows, cols, work->detailGain, w);
    FlatFieldCorrect(f, q, g, &rawCount, nullptr, rows, cols, work->detailGainRaw, nullptr);
    return true;
}

// Window sums of the 11 x 11 neighbourhood (clipped at the edges) from two
// inclusive integral images.
enum class WindowMode { kMaskedMean, kWindowMean, kMaskedSum };

void MaskedWindowFill(const u16* image, u16* out, const u8* mask, u32 rows, u32 cols, WindowMode mode) {
    if (image == nullptr || out == nullptr || mask == nullptr || rows == 0 || cols == 0) return;
    constexpr u32 kRadius = 5;
    constexpr u16 kLevel = 3000;
    const u32 stride = cols + 1;
    std::vector<u32> sums;
    std::vector<u32> counts;
    try {
        sums.assign(static_cast<size_t>(rows + 1) * stride, 0);
        counts.assign(static_cast<size_t>(rows + 1) * stride, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (u32 y = 0; y < rows; ++y) {
        u32 rowSum = 0;
        u32 rowCount = 0;
        for (u32 x = 0; x < cols; ++x) {
            const u32 i = y * cols + x;
            const bool masked = mask[i] != 0;
            if (masked || mode != WindowMode::kMaskedMean) rowSum += image[i];
            if (masked) ++rowCount;
            sums[(y + 1) * stride + x + 1] = sums[y * stride + x + 1] + rowSum;
            counts[(y + 1) * stride + x + 1] = counts[y * stride + x + 1] + rowCount;
        }
    }
    auto box = [stride](const std::vector<u32>& s, u32 y0, u32 x0, u32 y1, u32 x1) {
        return s[(y1 + 1) * stride + x1 + 1] - s[y0 * stride + x1 + 1] - s[(y1 + 1) * stride + x0] + s[y0 * stride + x0];
    };
    for (u32 y = 0; y < rows; ++y) {
        const u32 y0 = y > kRadius ? y - kRadius : 0;
        const u32 y1 = y + kRadius < rows ? y + kRadius : rows - 1;
        for (u32 x = 0; x < cols; ++x) {
            const u32 i = y * cols + x;
            if (mask[i] == 0) {
                out[i] = kLevel;
                continue;
            }
            const u32 x0 = x > kRadius ? x - kRadius : 0;
            const u32 x1 = x + kRadius < cols ? x + kRadius : cols - 1;
            const u32 sum = box(sums, y0, x0, y1, x1);
            // The pixel itself is masked, so the masked count is at least 1.
            const u32 divisor = mode == WindowMode::kWindowMean ? (y1 - y0 + 1) * (x1 - x0 + 1) : box(counts, y0, x0, y1, x1);
            // At most 121 pixels of 65535: the rounded mean in 32 bits.
            const i64 m = (sum + divisor / 2) / divisor;
            const i64 v = static_cast<i64>(image[i]) + kLevel - m;
            if (mode == WindowMode::kMaskedSum) {
                out[i] = static_cast<u16>(v);
            } else {
                out[i] = static_cast<u16>(v < 0 ? 0 : v);
            }
        }
    }
}

}  // namespace

extern "C" {

u32 PreprocessBuildBase(const u16* frame, PreprocState* state, u32 /*flagA*/, u32 /*flagB*/, u32* targetLevel,
                        u32 rows, u32 cols, u32 type) {
    if (frame == nullptr || state == nullptr) return 0;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels == 0 || pixels > ALG_MAX_PIXELS) return 0;
    u64 sum = 0;
    for (u64 i = 0; i < pixels; ++i) sum += frame[i];
    const u32 level = static_cast<u32>((sum + pixels / 2) / pixels);
    // The level is kept with the calibration state; the caller may ask for
    // it as well.
    g_rawCalibration.targetLevel = level;
    if (targetLevel != nullptr) *targetLevel = level;

    if (type == 62 || type == 63) {
        // A frame with structure across its rows (a finger, a stripe) is no base.
        u32 unevenRows = 0;
        for (u32 y = 0; y < rows; ++y) {
            const u16* row = frame + static_cast<u64>(y) * cols;
            u64 rowSum = 0;
            for (u32 x = 0; x < cols; ++x) rowSum += row[x];
            const i64 mean = static_cast<i64>((rowSum + cols / 2) / cols);
            u64 squares = 0;
            for (u32 x = 0; x < cols; ++x) {
                const i64 d = row[x] - mean;
                squares += static_cast<u64>(d * d);
            }
            const u64 variance = (squares + cols / 2) / cols;
            if (ISqrt32(static_cast<u32>(variance > 0xFFFFFFFFu ? 0xFFFFFFFFu : variance)) >= 51) ++unevenRows;
        }
        if (unevenRows > 4) return 0;
    }

    u32 offset = 0;
    if (type == 1 || type == 8) {
        offset = 4095;
    } else if (TypeIn(type, {12, 13, 16, 17, 18, 22, 25})) {
        offset = 7095;
    }
    for (u64 i = 0; i < pixels; ++i) state->basePlane[i] = static_cast<u16>(frame[i] + offset);
    return 1;
}

u32 PreprocessRawFrame(const u16* frame, const u16* baseCopy, PreprocState* state, u32 /*targetLevel*/,
                       RawFrameWorkRecord* work, u16** outputs, const FrameParams* p,
                       const FingerMaskRecord* fingers) {
    if (frame == nullptr || baseCopy == nullptr || state == nullptr || !FrameSizeFits(p)) return 0;
    RawCalibrationState& c = g_rawCalibration;
    const u32 pixels = p->pixels;
    std::vector<u16> f;
    std::vector<u16> g;
    std::vector<u16> k;
    try {
        f.assign(ALG_MAX_PIXELS, 0);
        g.assign(ALG_MAX_PIXELS, 0);
        k.assign(ALG_MAX_PIXELS, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    RawFrameWorkRecord local{};
    if (work == nullptr) work = &local;
    work->workGain = g.data();
    work->detailGain = c.detailGain;
    work->gainMap = c.gainMap;
    work->baseCopy = c.baseCopy;
    work->refHalf = c.refHalf;
    work->settleFlag = &c.settleFlag;
    work->unrefinedGain = k.data();
    work->detailGainRaw = c.detailGainRaw;
    work->detailCount = &c.detailCount;

    AlgMemCopy(f.data(), frame, pixels * 2);
    const bool scaled = ScaledType(p->type);
    if (scaled) {
        for (u32 i = 0; i < pixels; ++i) {
            f[i] = static_cast<u16>(3 * f[i]);
            c.baseCopy[i] = static_cast<u16>(3 * state->basePlane[i]);
        }
    } else {
        AlgMemCopy(c.baseCopy, baseCopy, pixels * 2);
    }

    PrepareGains(state, p);

    u16* targetOverGain = outputs != nullptr ? outputs[1] : nullptr;
    if (targetOverGain != nullptr) {
        const u32 target = c.targetMean * kUnity;
        for (u32 i = 0; i < pixels; ++i) {
            const u16 gm = c.gainMap[i];
            targetOverGain[i] = static_cast<u16>(gm != 0 ? (target + gm / 2) / gm : target);
        }
    }

    PreprocessRawPipeline(f.data(), state, frame, &c.detailCount, work, p, fingers);

    // The correction. Pixels that have no learned gain yet pass unchanged.
    u16* unrefined = outputs != nullptr ? outputs[0] : nullptr;
    const u32 shift = scaled ? 14 : 13;
    for (u32 i = 0; i < pixels; ++i) {
        if (state->gainPlane[i] == 0) {
            state->calibratedPlane[i] = f[i];
            if (unrefined != nullptr) unrefined[i] = f[i];
            continue;
        }
        const u32 v = static_cast<u32>(f[i]) << shift;  // below 2^30
        state->calibratedPlane[i] = Saturate16(g[i] != 0 ? (v + g[i] / 2u) / g[i] : v);
        if (unrefined != nullptr) unrefined[i] = Saturate16(k[i] != 0 ? (v + k[i] / 2u) / k[i] : v);
    }
    // The frame's own planes go with the call.
    work->workGain = nullptr;
    work->unrefinedGain = nullptr;
    return 1;
}

void PreprocessRawPipeline(u16* working, PreprocState* state, const u16* /*input*/, u32* detailCount,
                           RawFrameWorkRecord* work, const FrameParams* p, const FingerMaskRecord* fingers) {
    if (working == nullptr || state == nullptr || detailCount == nullptr || work == nullptr ||
        work->workGain == nullptr || work->unrefinedGain == nullptr || !FrameSizeFits(p)) {
        return;
    }
    RawCalibrationState& c = g_rawCalibration;
    const u32 pixels = p->pixels;
    const u32 type = p->type;
    u16* f = working;
    u16* g = work->workGain;
    u16* k = work->unrefinedGain;
    const u16* base = work->baseCopy;

    // 1. Background removed: the finger's signal, positive where it presses.
    if (OffsetType(type)) {
        for (u32 i = 0; i < pixels; ++i) {
            const i32 d = static_cast<i32>(base[i]) - f[i] - 3 * 4095;
            f[i] = static_cast<u16>(d < 0 ? 0 : d);
        }
    } else {
        for (u32 i = 0; i < pixels; ++i) {
            const i16 d = static_cast<i16>(base[i] - f[i]);
            f[i] = d < 0 ? 0 : static_cast<u16>(d);
        }
    }
    Fill16(g, kUnity, pixels);

    // 2. Learn only from frames a finger covers almost fully, never in mode 2.
    bool learn = false;
    if (p->mode != 2) {
        if (OffsetType(type)) {
            learn = fingers != nullptr &&
                    static_cast<u64>(fingers->fingerCount) * 10 > static_cast<u64>(pixels) * (type == 12 ? 9 : 8);
        } else {
            const u32 level = p->rows == 60 ? 4200 : 100;
            u32 count = 0;
            for (u32 i = 0; i < pixels; ++i) count += f[i] > level ? 1 : 0;
            learn = count > pixels * 205 / 256;
        }
    }

    // 3, 4. Settling of the detail planes and whether they are applied.
    const u32 n = *detailCount;
    if (n == 0 && state->calState > 5) *work->settleFlag = 1;
    if (n >= 15) *work->settleFlag = 0;
    const bool combine = (n > 4 || state->calState <= c.stateThreshold) && (p->word != 2 || p->flagC == 0);

    // 5. Learning step.
    std::vector<u32> w;
    bool learned = false;
    if (learn) {
        ImageBuffer* r = ImageBufferCreate(p->cols, p->rows, 2);
        ImageBuffer* q = ImageBufferCreate(p->cols, p->rows, 2);
        std::vector<u8> outlier;
        try {
            w.assign(ALG_MAX_PIXELS, 0);
            outlier.assign(ALG_MAX_PIXELS, 0);
        } catch (const std::bad_alloc&) {
            w.clear();
        }
        if (r != nullptr && q != nullptr && !w.empty()) {
            learned = LearnFrame(f, g, detailCount, work, p, w.data(), r, q, outlier.data());
        }
        ImageBufferFree(&r);
        ImageBufferFree(&q);
    }

    // 6. The gains of this frame: K without gainMap (unrefined), G with it.
    // Types 11 and 12 (no model) take their own rule here, which is not built.
    const u16* gainMap = work->gainMap;
    if (TypeIn(type, {4, 5, 13, 16, 22}) || !combine) {
        for (u32 i = 0; i < pixels; ++i) {
            k[i] = g[i];
            g[i] = Q13Product(g[i], gainMap[i]);
        }
    } else {
        for (u32 i = 0; i < pixels; ++i) {
            k[i] = Q13Product(g[i], work->detailGainRaw[i]);
            g[i] = Q13Product(Q13Product(g[i], gainMap[i]), work->detailGain[i]);
        }
    }

    // 7. The flat field learns the frame.
    if (learned) LearnFlatField(state, w.data(), p);
}

void FlatFieldCorrect(const u16* frame, ImageBuffer* smoothed, u16* workGain, u32* counter, const u16* gain,
                      u32 rows, u32 cols, u16* detail, u32* normalised) {
    if (frame == nullptr || smoothed == nullptr || smoothed->data == nullptr || workGain == nullptr ||
        counter == nullptr || detail == nullptr) {
        return;
    }
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels == 0 || pixels > ALG_MAX_PIXELS || smoothed->byteSize < pixels * 2) return;
    const u32 targetMean = g_rawCalibration.targetMean;
    std::vector<u32> own;
    ImageBuffer* t = ImageBufferCreate(cols, rows, 2);
    if (t == nullptr) return;
    if (normalised == nullptr) {
        try {
            own.assign(ALG_MAX_PIXELS, 0);
        } catch (const std::bad_alloc&) {
            ImageBufferFree(&t);
            return;
        }
        normalised = own.data();
    }
    u32* w = normalised;
    auto* tp = reinterpret_cast<u16*>(t->data);

    // 1, 2. The frame over the work gain (W), and over the work gain times
    // the given gain (T).
    u64 sum = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const u32 scaled = static_cast<u32>(frame[i]) * kUnity;
        w[i] = workGain[i] != 0 ? (workGain[i] / 2u + scaled) / workGain[i] : scaled;
        sum += w[i];
        if (gain == nullptr) {
            tp[i] = static_cast<u16>(w[i]);
        } else {
            const u32 g = static_cast<u32>(workGain[i]) * gain[i] + 4096;  // at most 65535^2 + 4096
            tp[i] = static_cast<u16>(g < kUnity ? scaled : ((g >> 14) + scaled) / (g >> 13));
        }
    }

    // 3. Scale of W to the target mean; T smoothed.
    u64 mean = (sum + pixels / 2) / pixels;
    if (mean == 0) mean = targetMean;
    const u64 s = (static_cast<u64>(targetMean) * kUnity + mean / 2) / mean;
    FilterSeparable(t, smoothed, PackU32Pair(5, 5), 9, 0, 0);
    const auto* k = reinterpret_cast<const u16*>(smoothed->data);

    // 4, 5. W normalised; each pixel's ratio to its surroundings, when it is
    // close to 1, joins the running mean of the detail plane.
    const u64 n = *counter;
    for (u64 i = 0; i < pixels; ++i) {
        w[i] = static_cast<u32>((static_cast<u64>(w[i]) * s + 4096) >> 13);
        const u16 r = k[i] != 0 ? static_cast<u16>((k[i] / 2u + static_cast<u32>(tp[i]) * kUnity) / k[i]) : kUnity;
        if (r > 7864 && r < 8520) {
            const u32 n32 = static_cast<u32>(n);  // at most 30
            detail[i] = static_cast<u16>(((n32 + 1) / 2 + detail[i] * n32 + r) / (n32 + 1));
        }
    }
    *counter = n + 1 < kMaxDetailCount ? static_cast<u32>(n + 1) : kMaxDetailCount;
    ImageBufferFree(&t);
}

void Median5Row16(const i16* in, u16* out, u32 n) {
    if (in == nullptr || out == nullptr) return;
    for (u32 i = 0; i < n; ++i) {
        if (i < 2 || i + 2 >= n) {
            out[i] = static_cast<u16>(in[i]);
            continue;
        }
        i16 v[5] = {in[i - 2], in[i - 1], in[i], in[i + 1], in[i + 2]};
        // Third smallest of five: a partial selection sort.
        for (u32 a = 0; a < 3; ++a) {
            for (u32 b = a + 1; b < 5; ++b) {
                if (v[b] < v[a]) {
                    const i16 t = v[a];
                    v[a] = v[b];
                    v[b] = t;
                }
            }
        }
        out[i] = static_cast<u16>(v[2]);
    }
}

void Median3x3_16(const ImageBuffer* in, ImageBuffer* out) {
    if (in == nullptr || out == nullptr || in->data == nullptr || out->data == nullptr || in->elementSize != 2 ||
        out->elementSize != 2) {
        return;
    }
    const u32 w = in->width;
    const u32 h = in->height;
    const u64 pixels = static_cast<u64>(w) * h;
    if (in->byteSize < pixels * 2 || out->byteSize < pixels * 2) return;
    std::vector<u16> copy;
    const auto* src = reinterpret_cast<const u16*>(in->data);
    if (in->data == out->data) {
        try {
            copy.assign(src, src + pixels);
        } catch (const std::bad_alloc&) {
            return;
        }
        src = copy.data();
    }
    out->width = w;
    out->height = h;
    out->stride = static_cast<s32>(w * 2);
    out->byteSize = static_cast<u32>(pixels * 2);
    auto* dst = reinterpret_cast<u16*>(out->data);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const u64 i = static_cast<u64>(y) * w + x;
            if (y == 0 || x == 0 || y + 1 == h || x + 1 == w) {
                dst[i] = src[i];
                continue;
            }
            const u16 above = Median3(src[i - w - 1], src[i - w], src[i - w + 1]);
            const u16 at = Median3(src[i - 1], src[i], src[i + 1]);
            const u16 below = Median3(src[i + w - 1], src[i + w], src[i + w + 1]);
            dst[i] = Median3(above, at, below);
        }
    }
}

void Smooth3x3Binomial16(u16* image, u32 rows, u32 cols) {
    if (image == nullptr || rows < 3 || cols < 3) return;
    std::vector<u16> copy;
    try {
        copy.assign(image, image + static_cast<u64>(rows) * cols);
    } catch (const std::bad_alloc&) {
        return;
    }
    const u16* c = copy.data();
    for (u32 y = 1; y + 1 < rows; ++y) {
        for (u32 x = 1; x + 1 < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            const u32 sum = c[i - cols - 1] + 2u * c[i - cols] + c[i - cols + 1] + 2u * c[i - 1] + 4u * c[i] +
                            2u * c[i + 1] + c[i + cols - 1] + 2u * c[i + cols] + c[i + cols + 1];
            image[i] = static_cast<u16>((sum + 8) / 16);
        }
    }
}

void FillMaskedPixels(const u16* image, u16* out, const u8* mask, u32 rows, u32 cols) {
    MaskedWindowFill(image, out, mask, rows, cols, WindowMode::kMaskedMean);
}

void LocalMeanSubtract(const u16* image, const u8* mask, u16* out, u32 rows, u32 cols) {
    MaskedWindowFill(image, out, mask, rows, cols, WindowMode::kWindowMean);
}

void MaskedBoxMean(const u16* image, u16* out, const u8* mask, u32 rows, u32 cols) {
    MaskedWindowFill(image, out, mask, rows, cols, WindowMode::kMaskedSum);
}

}  // extern "C"

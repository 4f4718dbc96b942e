// Checks on the finished 8-bit image of a frame: is it a residual (latent)
// image, the trace a finger left on the sensor, rather than a finger? Is its
// contrast too low to use? And, for type 24, does the gain learned from the
// frame stay?
//
// A residual image is faint: the pipeline's filtered normalisation still
// draws ridges from it, while a plain normalisation of the same frame shows
// mostly noise. The mean difference between the two over the textured area
// is the verdict; the share of the frame that looks like a finger decides
// how strongly it is reported.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "preprocess/lanes.h"
#include "preprocess/preprocess_api.h"
#include "preprocess/stage_util.h"

namespace {

using preproc::PlaneView;
using preproc::TryAssign;
using preproc::TypeIn;

constexpr u32 kNotComputed = 200;  // a score the check did not need

// Types whose residual scores compare with the envelope normalisation (or
// the alternative image) instead of the plain one.
bool EnvelopeCompared(u32 type) { return TypeIn(type, {4, 13, 17, 22, 25}); }

// The plane levelled along rows or columns as the stages choose: the masked
// form unless the finger covers almost all of the frame.
void Level(const u16* source, i16* out, const FingerMaskRecord* fingers, const FrameParams* p, u32 columns) {
    const bool masked = fingers->coveragePercent < 96;
    if (columns != 0) {
        if (masked) {
            NormaliseColumnsMasked(source, out, fingers->mask, p->rows, p->cols);
        } else {
            NormaliseColumns(source, out, p->rows, p->cols);
        }
    } else if (masked) {
        NormaliseRowsMasked(source, out, fingers->mask, p->rows, p->cols);
    } else {
        NormaliseRows(source, out, p->rows, p->cols);
    }
}

struct Limits {
    u32 lim;
    u32 low;
    u32 lim2;
};

Limits ResidualLimits(const FrameParams* p) {
    const u32 type = p->type;
    const u32 w = p->word;
    if (TypeIn(type, {0, 2, 62})) return {50, 0, 60};
    if (TypeIn(type, {6, 7, 9, 10, 23, 24, 26})) return {56, 0, 60};
    if (type == 4) return {70, 55, 80};
    if (type == 11) return {w == 1 ? 55u : 65u, 50, 85};
    if (type == 12) return {w == 1 && p->extra == 2 ? 65u : 75u, 55, 80};
    if (type == 13 || type == 22) return {75, 55, 75};
    if (TypeIn(type, {17, 18, 25})) return {55, 50, 75};
    if (type == 20) return {70, 0, 60};
    return {70, 55, 75};
}

// The calibration of the frame once more with the learned gain out of force
// (calState 5: gainMap flat while the state threshold is above it). It
// learns nothing and leaves every learned plane as it was: only
// calibratedPlane and the two auxiliary outputs are new.
void RecalibrateWithoutLearnedGain(const ResidualCheckInput* in) {
    std::unique_ptr<RawCalibrationState> saved(new (std::nothrow) RawCalibrationState(g_rawCalibration));
    if (saved == nullptr) return;
    FrameParams p = *in->params;
    p.mode = 2;  // no learning
    PreprocState* state = in->state;
    const u32 calState = state->calState;
    state->calState = 5;
    u16* outputs[2] = {in->out1, in->out2};
    PreprocessRawFrame(in->workFrame, in->baseCopy, state, in->targetLevel, in->work, outputs, &p, in->first);
    state->calState = calState;
    g_rawCalibration = *saved;
}

// Sum of |a[i] - b[i]| over a line, sixteen bytes at a time (a lane's
// partial sums stay below 2^16 for lines of up to 4096 bytes).
u32 AbsoluteDifferences(const u8* a, const u8* b, u32 n) {
    using preproc::lanes::Load16;
    using preproc::lanes::U16x8;
    using preproc::lanes::U8x16;
    typedef u8 U8x8 __attribute__((vector_size(8)));
    U16x8 partial = {};
    u32 x = 0;
    for (; x + 16 <= n && x < 4096; x += 16) {
        const U8x16 va = Load16(a + x);
        const U8x16 vb = Load16(b + x);
        const U8x16 larger = reinterpret_cast<U8x16>(va > vb);
        const U8x16 d = ((va - vb) & larger) | ((vb - va) & ~larger);
        U8x8 low;
        U8x8 high;
        std::memcpy(&low, &d, sizeof low);
        std::memcpy(&high, reinterpret_cast<const u8*>(&d) + 8, sizeof high);
        partial += __builtin_convertvector(low, U16x8) + __builtin_convertvector(high, U16x8);
    }
    u32 sum = 0;
    for (u32 k = 0; k < 8; ++k) sum += partial[k];
    for (; x < n; ++x) sum += static_cast<u32>(a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]);
    return sum;
}

}  // namespace

extern "C" {

u32 ResidualScore(const u16* source, const FingerMaskRecord* fingers, u16 modeWord, u32* flag, const FrameParams* p,
                  u8* map, u32 columns, u8* copy) {
    if (source == nullptr) return ALG_ERR_NO_IMAGE;
    if (flag != nullptr) *flag = 0;
    if (fingers == nullptr || !preproc::FrameFits(p)) return 0;
    const u32 pixels = p->pixels;
    std::vector<u8> planes;
    std::vector<i16> levelled;
    if (!TryAssign<u8>(planes, 3 * static_cast<size_t>(pixels))) return 0;
    u8* a = planes.data();
    u8* b = a + pixels;
    u8* z = b + pixels;

    const u16* stretched = source;
    if (modeWord != 0) {
        if (!TryAssign<i16>(levelled, pixels)) return 0;
        Level(source, levelled.data(), fingers, p, columns);
        stretched = reinterpret_cast<const u16*>(levelled.data());
    }
    PercentileStretch(stretched, b, fingers, p);
    ImageBuffer bView = PlaneView(b, p->cols, p->rows, 1);
    ImageBuffer zView = PlaneView(z, p->cols, p->rows, 1);
    TexturedAreaRatio(&bView, &zView, 1, TypeIn(p->type, {17, 18, 25}) ? 100 : 80, 255);

    u64 f = 0;
    u64 e = 0;
    for (u32 i = 0; i < pixels; ++i) {
        if (fingers->mask[i] == 0) continue;
        ++f;
        if (z[i] == 0) ++e;
    }
    const bool strict = (p->type == 12 && p->extra == 2) || TypeIn(p->type, {17, 18, 25});
    u32 scoreFlag = 0;
    if (e * 100 > f * (strict ? 20 : 30)) {
        // Much of the finger shows no texture: is there a faint pattern in it?
        for (u32 i = 0; i < pixels; ++i) a[i] = fingers->mask[i] != 0 && z[i] == 0 ? 255 : 0;
        ImageBuffer aView = PlaneView(a, p->cols, p->rows, 1);
        if (ImageQualitySimple(&bView, &aView, preproc::ConfigLowWord(p, 1)) < (strict ? 25u : 15u)) {
            if (map != nullptr) std::memcpy(map, a, pixels);
            scoreFlag = 1;
        }
    }
    if (flag != nullptr) *flag = scoreFlag;
    if (copy != nullptr) std::memcpy(copy, b, pixels);
    return static_cast<u32>((scoreFlag != 0 ? e : f) * 100 / pixels);
}

u32 ResidualImageCheck(const ResidualCheckInput* in, u32* level) {
    if (level != nullptr) *level = 0;
    if (in == nullptr || in->output == nullptr || in->output->data == nullptr || in->state == nullptr ||
        in->working == nullptr || in->texturedMask == nullptr || in->out1 == nullptr || in->out2 == nullptr ||
        !preproc::FrameFits(in->params) || in->output->byteSize < in->params->pixels) {
        return ALG_OK;
    }
    const FrameParams* p = in->params;
    PreprocState* state = in->state;
    const u32 type = p->type;
    const u32 pixels = p->pixels;
    const u32 w = p->word;
    const u32 c0 = in->entryCalState;
    const u32 columns = preproc::ColumnsFlag(type);
    const u32 mode = state->modeWord;
    u8* output = in->output->data;

    std::vector<u8> planes;
    std::vector<i16> levelled;
    if (!TryAssign<u8>(planes, 2 * static_cast<size_t>(pixels))) return ALG_OK;
    u8* scoreMap = planes.data();
    u8* x = scoreMap + pixels;

    // 1. The share of the frame that looks like a finger (or, with the flag,
    // like a textureless smudge), and the map the tag carries.
    const u16* source = TypeIn(type, {4, 11, 12, 22}) ? state->calibratedPlane : in->out1;
    u32 scoreFlag = 0;
    const u32 r = ResidualScore(source, in->working, static_cast<u16>(mode), &scoreFlag, p, scoreMap, columns, nullptr);
    const u8* map = scoreFlag != 0 ? scoreMap : in->texturedMask;

    // 2, 3. Limits.
    Limits limits = ResidualLimits(p);
    if (type != 11 && p->flagC != 0 && c0 < 100 && w == 1) {
        limits.lim -= TypeIn(type, {6, 7, 9, 10, 23, 24, 26}) ? 10 : 15;
        if (type == 24 && p->extra == 1) limits.lim = 64;
    }

    // 4, 5. The image against a plain normalisation of the frame corrected
    // without the refined gain.
    u32 a = kNotComputed;
    u32 b = kNotComputed;
    if (type == 11 || mode == 1) {
        if (EnvelopeCompared(type)) {
            AlternativeImage(in->out1, x, p, in->working, columns);
        } else {
            if (!TryAssign<i16>(levelled, pixels)) return ALG_OK;
            Level(in->out1, levelled.data(), in->working, p, columns);
            NormalisePlain(reinterpret_cast<const u16*>(levelled.data()), in->working, x, type);
        }
        a = EdgeDifference(output, x, map, p);
    }
    if (type == 11 || mode == 0) {
        if (EnvelopeCompared(type)) {
            NormaliseImage(in->out1, x, p, in->working, nullptr);
        } else {
            NormalisePlain(in->out1, in->working, x, type);
        }
        b = EdgeDifference(output, x, map, p);
    }

    // 6, 7. The verdict.
    const u32 s = a < b ? a : b;
    bool verdict = s > limits.lim;
    if (!verdict && TypeIn(type, {11, 12, 13, 16, 17, 18, 22}) && s > limits.low) {
        NormalisePlain(in->out2, in->working, x, type);
        verdict = EdgeDifference(output, x, map, p) < limits.lim2;
    }
    if ((type == 4 || (type == 12 && p->extra == 2)) && scoreFlag == 1 && w == 1) verdict = true;

    // 8. How strongly it is reported.
    u32 residualLevel = 0;
    u32 status = ALG_OK;
    if (verdict) {
        const bool low = c0 < 100;
        bool levelRule = false;
        if (low && r > 90) {
            RecalibrateWithoutLearnedGain(in);
            levelRule = true;
        } else if (r > 40) {
            levelRule = true;
        } else {
            residualLevel = 4;
        }
        if (levelRule) {
            residualLevel = p->flagC != 0 ? 2 : 4;
            if (TypeIn(type, {4, 11, 13, 16, 17, 18, 22, 25})) residualLevel = low && s >= 86 ? 3 : 2;
            status = PREPROC_RESIDUAL;
        }
        std::memcpy(state->imagePlane, output, pixels);
        std::memcpy(state->imagePlaneAlt, output, pixels);
    }

    // 9. The tag.
    WriteImageTag(output, map, p->rows, p->cols, residualLevel, scoreFlag);
    if (level != nullptr) *level = residualLevel;
    return status;
}

u32 LowContrastCheck(LowContrastRecord* record, const FrameParams* p, const u32* conditionWord,
                     const PreprocState* state) {
    if (record == nullptr || p == nullptr) return 0;
    const u32* histogram = record->rangeHistogram;
    u64 total = 0;
    for (u32 b = 0; b < LOW_CONTRAST_BINS; ++b) total += histogram[b];
    u32 p30 = LOW_CONTRAST_BINS - 1;
    u64 running = 0;
    for (u32 b = 0; b < LOW_CONTRAST_BINS; ++b) {
        running += histogram[b];
        if (running * 100 > total * 30) {
            p30 = b;
            break;
        }
    }
    u32 p90 = 0;
    running = 0;
    for (u32 b = LOW_CONTRAST_BINS; b-- > 0;) {
        running += histogram[b];
        if (running > total / 10) {
            p90 = b;
            break;
        }
    }
    record->topLevel = p90;
    record->lowLevel = p30;
    const u32 w = conditionWord != nullptr ? *conditionWord : 0;
    u32 floor = 20;
    if (p->type == 24 && p->extra == 1 && w == 1) floor = state != nullptr && state->calState > 99 ? 20 : 9;
    if (p30 < floor || (p30 * 3 < p90 && p30 <= 39)) return 1;
    if (histogram[LOW_CONTRAST_BINS - 1] > record->pixelCount / 4 && p30 < 60) return 1;
    return 0;
}

u32 PreprocessRefreshBase(ImageBuffer* output, u32 currentCalState, PreprocState* state, u16* gainSnapshot,
                          u32 entryCalState) {
    if (output == nullptr || output->data == nullptr || state == nullptr || gainSnapshot == nullptr) {
        return ALG_ERR_NULL;
    }
    const u32 rows = output->height;
    const u32 cols = output->width;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels > ALG_MAX_PIXELS || output->byteSize < pixels) return ALG_ERR_NULL;
    BaseRefreshState& refresh = g_baseRefresh;
    std::memcpy(refresh.currentImage, output->data, pixels);
    if (currentCalState > 1 && rows >= 12 && cols >= 12) {
        // The smallest mean difference to the previous image under shifts of
        // up to two pixels, over the frame less a border of five.
        const u32 windowRows = rows - 10;
        const u32 windowCols = cols - 10;
        u64 best = ~0ull;
        for (i32 dy = -2; dy <= 2; ++dy) {
            for (i32 dx = -2; dx <= 2; ++dx) {
                u64 sum = 0;
                for (u32 y = 5; y < 5 + windowRows; ++y) {
                    const u8* cur = refresh.currentImage + static_cast<u64>(y) * cols + 5;
                    const u8* prev = refresh.previousImage + static_cast<u64>(static_cast<i64>(y) + dy) * cols +
                                     static_cast<u64>(5 + dx);
                    sum += AbsoluteDifferences(cur, prev, windowCols);
                }
                if (sum < best) best = sum;
            }
        }
        const u32 count = static_cast<u32>(pixels);
        if (best / (static_cast<u64>(windowRows) * windowCols) > 49) {
            // Another touch: what the frame taught the gain stays.
            std::memcpy(gainSnapshot, state->gainPlane, count * 2);
        } else {
            // The finger did not move: the frame repeats the last one and
            // must not teach the gain twice.
            std::memcpy(state->gainPlane, gainSnapshot, count * 2);
            state->calState = entryCalState;
        }
    }
    std::memcpy(refresh.previousImage, refresh.currentImage, pixels);
    return ALG_OK;
}

}  // extern "C"

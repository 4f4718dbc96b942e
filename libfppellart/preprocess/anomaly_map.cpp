// Anomaly map of the gated sensor types: for every calibrated frame, which
// parts of the finger image cannot be trusted (per-pixel classes, verdict
// words for the pipeline's condition level), and across frames and restarts a
// per-pixel estimate of the sensor's relative sensitivity built from finger
// touches, whose persistent weak spots are class 3 in every frame.
//
// The persistent state is g_anomalyMap (and the mask history of feature
// extraction, g_maskHistory, which rides along). It is read back from the
// AnomalyRecord of the PreprocState once, on the first call of the process,
// and written into it at the end of every call, so every later save of the
// calibration data carries it. The blob loader range-checks the record; the
// restore checks again, as it reads the state's record directly: a counter
// or per-pixel field out of range falls back to 0, so no division by
// touchFrames + 1 can meet 0 and no history count exceeds 3.
#include <string.h>

#include "algorithm/alg_glue.h"
#include "preprocess/anomaly_work.h"
#include "preprocess/preprocess_api.h"

namespace {

using anomaly::CountSet;
using anomaly::Plane;

constexpr u32 kMaxTouchFrames = 50;
constexpr u32 kMaxBrightFrames = 5;
constexpr u32 kMaxBrightCount = 5;
constexpr u32 kMaxCoverCount = 50;
constexpr u32 kMaxHistoryClass = 2;  // mask-history classes: 0, 1, 2

bool Gated(u32 type) {
    switch (type) {
        case 4: case 7: case 11: case 12: case 16: case 17: case 18: case 23: case 24: case 25: case 26:
            return true;
        default:
            return false;
    }
}

enum class Family { kDarkArea, kDrop, kExtreme };

Family FamilyOf(u32 type) {
    if (type == 7 || type == 23) return Family::kDarkArea;
    if (type == 4 || type == 11 || type == 12 || type == 16) return Family::kDrop;
    return Family::kExtreme;
}

// The 32 parameter words of a gated type (word n at index n - 1).
AnomalyParams ParamsOf(u32 type) {
    // t4; t7 differs in group 3 only.
    AnomalyParams p = {{800, 768, 384, 20, 350, 400, 0,                       // group 1, step loss
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                     // extreme words 8-18
                        240, 640, 448, 20, 150, 300,                         // group 2
                        400, 512,                                            // bump floor, factor
                        600, 768, 384, 0, 200, 300}};                        // group 3
    const AnomalyParams extreme = {{800, 100, 384, 20, 300, 400, 0,
                                    9150, 5250, 600, 400, 400, 300, 150, 40, 60, 120, 60,
                                    250, 512, 384, 20, 200, 300,
                                    600, 640,
                                    1600, 768, 384, 0, 700, 800}};
    auto strongGroup3 = [](AnomalyParams* q) {
        const i32 g3[6] = {1600, 768, 384, 0, 700, 800};
        for (u32 k = 0; k < 6; ++k) q->w[AP_GROUP3 + k] = g3[k];
    };
    switch (type) {
        case 4:
            break;
        case 11:
            p.w[0] = 550;
            p.w[AP_GROUP2] = 400;
            p.w[AP_GROUP2 + 1] = 384;
            p.w[AP_GROUP2 + 2] = 256;
            break;
        case 7: case 12: case 23:
            strongGroup3(&p);
            break;
        case 16:
            strongGroup3(&p);
            p.w[0] = 1600;
            p.w[5] = 800;
            p.w[AP_STEP_LOSS] = 1;
            p.w[AP_BUMP_FLOOR] = 600;
            p.w[AP_BUMP_FACTOR] = 640;
            break;
        case 17: case 25: {
            p = extreme;
            const i32 words8to18[11] = {8850, 5250, 800, 300, 300, 180, 90, 40, 40, 160, 60};
            for (u32 k = 0; k < 11; ++k) p.w[AP_EXTREME_UPPER + k] = words8to18[k];
            break;
        }
        default:  // 18, 24, 26
            p = extreme;
            break;
    }
    return p;
}

i16 SaturateI16(i64 v) { return static_cast<i16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

void PutU16(u8* at, u16 v) {
    at[0] = static_cast<u8>(v);
    at[1] = static_cast<u8>(v >> 8);
}

u16 GetU16(const u8* at) { return static_cast<u16>(at[0] | at[1] << 8); }

// Reads the persistent state back from the record when it carries the
// marker and the current version; anything else leaves the state as it is.
void RestoreRecord(const AnomalyRecord& r, u32 rows, u32 cols) {
    if (memcmp(r.marker, kAnomalyRecordMarker, sizeof r.marker) != 0 || r.version != ANOMALY_RECORD_VERSION) return;
    AnomalyMapState& s = g_anomalyMap;
    const u64 pixels = static_cast<u64>(rows) * cols;
    g_maskHistory.historyCount = r.historyCount <= MASK_HISTORY_MAPS ? r.historyCount : 0;
    s.brightFrames = r.brightFrames <= kMaxBrightFrames ? r.brightFrames : 0;
    s.touchFrames = r.touchFrames <= kMaxTouchFrames ? r.touchFrames : 0;
    for (u64 i = 0; i < pixels; ++i) {
        const u16 w = GetU16(r.data + 2 * i);
        for (u32 m = 0; m < MASK_HISTORY_MAPS; ++m) {
            const u32 cls = (w >> ANOMALY_PACK_HISTORY_SHIFT(m)) & 3u;
            g_maskHistory.map[m][i] = static_cast<u8>(cls <= kMaxHistoryClass ? cls : 0);
        }
        const u32 bright = (w >> ANOMALY_PACK_BRIGHT_SHIFT) & ANOMALY_PACK_BRIGHT_MASK;
        const u32 cover = (w >> ANOMALY_PACK_COVER_SHIFT) & ANOMALY_PACK_COVER_MASK;
        s.brightCount[i] = static_cast<u8>(bright <= kMaxBrightCount ? bright : 0);
        s.coverCount[i] = static_cast<u8>(cover <= kMaxCoverCount ? cover : 0);
    }
    // Sensitivity from the half-size image, bilinear in Q8 steps of a half.
    const u8* half = r.data + 2 * pixels;
    const i64 halfRows = rows / 2;
    const i64 halfCols = cols / 2;
    auto sample = [&](i64 y, i64 x) { return static_cast<i16>(GetU16(half + 2 * (y * halfCols + x))); };
    const i16 fallback = s.sensitivity[0];
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const i64 hy = y / 2;
            const i64 hx = x / 2;
            const i64 fy = 128 * (y % 2);
            const i64 fx = 128 * (x % 2);
            i64 value;
            if (hy + 1 < halfRows && hx + 1 < halfCols) {
                value = ((256 - fx) * (256 - fy) * sample(hy, hx) + (256 - fx) * fy * sample(hy + 1, hx) +
                         fx * (256 - fy) * sample(hy, hx + 1) + fx * fy * sample(hy + 1, hx + 1) + 32768) >>
                        16;
            } else {
                i64 sum = 0;
                i64 n = 0;
                for (i64 dy = 0; dy < 2; ++dy) {
                    for (i64 dx = 0; dx < 2; ++dx) {
                        if (hy + dy < halfRows && hx + dx < halfCols) {
                            sum += sample(hy + dy, hx + dx);
                            ++n;
                        }
                    }
                }
                value = n == 0 ? fallback : sum / n;
            }
            s.sensitivity[static_cast<u64>(y) * cols + x] = static_cast<i16>(value);
        }
    }
}

void SaveRecord(AnomalyRecord* r, u32 rows, u32 cols) {
    const AnomalyMapState& s = g_anomalyMap;
    const u64 pixels = static_cast<u64>(rows) * cols;
    AlgMemCopy(r->marker, kAnomalyRecordMarker, sizeof r->marker);
    r->version = ANOMALY_RECORD_VERSION;
    r->historyCount = g_maskHistory.historyCount;
    r->brightFrames = s.brightFrames;
    r->touchFrames = s.touchFrames;
    for (u64 i = 0; i < pixels; ++i) {
        u32 w = 0;
        for (u32 m = 0; m < MASK_HISTORY_MAPS; ++m) w |= (g_maskHistory.map[m][i] & 3u) << ANOMALY_PACK_HISTORY_SHIFT(m);
        w |= (s.brightCount[i] & ANOMALY_PACK_BRIGHT_MASK) << ANOMALY_PACK_BRIGHT_SHIFT;
        w |= (s.coverCount[i] & ANOMALY_PACK_COVER_MASK) << ANOMALY_PACK_COVER_SHIFT;
        PutU16(r->data + 2 * i, static_cast<u16>(w));
    }
    u8* half = r->data + 2 * pixels;
    const u32 halfRows = rows / 2;
    const u32 halfCols = cols / 2;
    for (u32 y = 0; y < halfRows; ++y) {
        for (u32 x = 0; x < halfCols; ++x) {
            const u64 i = static_cast<u64>(2 * y) * cols + 2 * x;
            const i32 sum = s.sensitivity[i] + s.sensitivity[i + 1] + s.sensitivity[i + cols] + s.sensitivity[i + cols + 1];
            PutU16(half + 2 * (static_cast<u64>(y) * halfCols + x), static_cast<u16>(static_cast<i16>(sum / 4)));
        }
    }
}

// Learns the sensitivity estimate from a finger frame (step skipped in mode 2).
void UpdateSensitivity(const i16* d, const PreprocState* state, const FingerMaskRecord* fingers, u64 pixels) {
    AnomalyMapState& s = g_anomalyMap;
    if (s.touchFrames == 0 && state->calState >= 2) {
        // Start from the learned flat field.
        for (u64 i = 0; i < pixels; ++i) s.sensitivity[i] = SaturateI16(state->gainPlane[i]);
        s.touchFrames = state->calState < 21 ? state->calState : 21;
        AlgMemFill(s.coverCount, static_cast<u8>(s.touchFrames), static_cast<u32>(pixels));
        return;
    }
    Plane<i16> e(pixels);
    if (!e.ok()) return;
    i64 sumE = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const i16 v = static_cast<i16>(3 * (d[i] - 4095));
        e[i] = v < 0 ? 0 : v;
        sumE += e[i];
    }
    if (state->calState <= 1) {
        s.coverThreshold = ANOMALY_INITIAL_COVER_THRESHOLD;
        s.touchFrames = 0;
    }
    if (static_cast<u64>(fingers->fingerCount) * 100 > pixels * s.coverThreshold) {
        const u64 n = s.touchFrames;
        s.meanCoverage = static_cast<u32>((static_cast<u64>(fingers->fingerCount) * 100 / pixels + n * s.meanCoverage) / (n + 1));
        if (s.meanCoverage <= 80) {
            s.coverThreshold = s.coverThreshold + 5 < 85 ? s.coverThreshold + 5 : 85;
        } else {
            s.coverThreshold = ANOMALY_INITIAL_COVER_THRESHOLD;
        }
        const i64 m = sumE / static_cast<i64>(pixels);
        if (m > 0) {
            // E x 8192 < 2^28 and n <= 50: the sums fit 32 bits.
            const i32 mean = static_cast<i32>(m);
            const i32 weight = static_cast<i32>(n);
            for (u64 i = 0; i < pixels; ++i) {
                const i32 relative = e[i] * 8192 / mean;
                s.sensitivity[i] = SaturateI16((relative + s.sensitivity[i] * weight) / (weight + 1));
            }
        }
        ++s.touchFrames;
        for (u64 i = 0; i < pixels; ++i) {
            if (fingers->mask[i] != 0) {
                if (s.coverCount[i] < kMaxCoverCount) ++s.coverCount[i];
            } else if (s.coverCount[i] > 0) {
                --s.coverCount[i];
            }
        }
    }
    if (s.touchFrames > kMaxTouchFrames) s.touchFrames = kMaxTouchFrames;
}

// Persistent weak spots (class 3) and raised bumps of the sensitivity
// estimate, over the well-covered region pixels at least 3 from the border.
void WeakSpots(const u8* region, const AnomalyParams& params, u32 rows, u32 cols, AnomalyResult* result) {
    const AnomalyMapState& s = g_anomalyMap;
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<u8> q(pixels);
    Plane<u16> drops(pixels);
    Plane<i16> directions(pixels);
    Plane<i16> sums(pixels);
    Plane<u8> marks(pixels);
    if (!q.ok() || !drops.ok() || !directions.ok() || !sums.ok() || !marks.ok()) return;
    for (u32 y = 3; y + 3 < rows; ++y) {
        for (u32 x = 3; x + 3 < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            q[i] = (region[i] != 0 && static_cast<u64>(s.coverCount[i]) * 100 >= static_cast<u64>(s.touchFrames) * 50) ? 1 : 0;
        }
    }
    u32 level = 32767;
    u32 bimodal = 0;
    BackgroundLevelAndModes(q.get(), static_cast<u32>(pixels), &level, &bimodal);
    result->bimodal = bimodal;
    DescentDirections(s.sensitivity, q.get(), rows, cols, drops.get(), directions.get());
    DropAccumulate(s.sensitivity, drops.get(), directions.get(), q.get(), rows, cols, static_cast<i32>(level),
                   static_cast<i32>(level), sums.get(), 0);
    u32 n = 0;
    ThresholdAndGrow(sums.get(), &params.w[AP_GROUP3], rows, cols, marks.get(), &n);
    ClassFill(result->classes, marks.get(), static_cast<u32>(pixels), ANOMALY_CLASS_UNUSABLE, 0, 0);
    RiseAccumulate(s.sensitivity, drops.get(), directions.get(), q.get(), rows, cols, 65535, sums.get());
    ThresholdAboveMean(sums.get(), params.w[AP_BUMP_FLOOR], params.w[AP_BUMP_FACTOR], rows, cols, marks.get());
    const u32 raised = CountSet(marks.get(), pixels);
    result->bumpLevel = raised > 600 ? 2 : (raised > 300 ? 1 : 0);
}

// Dark bands every 12 rows in both the sensitivity estimate and the frame:
// stageLevel 9 and state 6. A row takes part with its means when more than
// rows / 2 of its pixels (columns 1 .. cols - 2) lie in the region; other
// rows take no part in the means, the deviations or the band flags.
void BandTest(const i16* d, const u8* region, u32 rows, u32 cols, AnomalyResult* result) {
    const AnomalyMapState& s = g_anomalyMap;
    constexpr u32 kMaxRows = SCW_SIZE_MASK + 1;
    i64 a[kMaxRows];
    i64 sv[kMaxRows];
    bool valid[kMaxRows];
    if (rows > kMaxRows || cols < 3) return;
    i64 nValid = 0;
    i64 sumA = 0;
    i64 sumS = 0;
    for (u32 y = 0; y < rows; ++y) {
        i64 n = 0;
        i64 da = 0;
        i64 ds = 0;
        for (u32 x = 1; x + 1 < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if (region[i] == 0) continue;
            ++n;
            da += d[i];
            ds += s.sensitivity[i];
        }
        valid[y] = n > rows / 2;
        a[y] = valid[y] ? da / n : 0;
        sv[y] = valid[y] ? ds / n : 0;
        if (valid[y]) {
            ++nValid;
            sumA += a[y];
            sumS += sv[y];
        }
    }
    if (nValid == 0) return;
    const i64 ms = sumS / nValid;
    const i64 ma = sumA / nValid;
    i64 devS = 0;
    i64 devA = 0;
    for (u32 y = 0; y < rows; ++y) {
        if (!valid[y]) continue;
        if (sv[y] > 0) devS += ms > sv[y] ? ms - sv[y] : sv[y] - ms;
        if (a[y] > 0) devA += ma > a[y] ? ma - a[y] : a[y] - ma;
    }
    if (devS <= 8999) return;
    u32 both = 0;
    u32 sensitivityOnly = 0;
    for (u32 r = 0; r + 12 < rows; ++r) {
        if (!valid[r] || !valid[r + 6] || !valid[r + 12]) continue;
        const bool fs = sv[r] > sv[r + 6] + 409 && sv[r + 12] > sv[r + 6] + 409;
        const bool fa = a[r] > a[r + 6] + result->bandThreshold && a[r + 12] > a[r + 6] + result->bandThreshold;
        sensitivityOnly += fs;
        both += fs && fa;
    }
    if (both >= 2 || (sensitivityOnly >= 4 && devA > 7500)) {
        result->stageLevel = 9;
        result->state = 6;
    }
}

// Saturated pixels enclosed by the region, and holes in it.
void EnclosedSaturation(const u16* frame, const u8* region, u32 rows, u32 cols, AnomalyResult* result) {
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<u8> left(pixels);
    Plane<u8> right(pixels);
    Plane<u8> up(pixels);
    Plane<u8> down(pixels);
    if (!left.ok() || !right.ok() || !up.ok() || !down.ok()) return;
    DirectionalRuns(left.get(), right.get(), up.get(), down.get(), region, rows, cols);
    u64 allSides = 0;
    u64 twoSides = 0;
    for (u64 i = 0; i < pixels; ++i) {
        const bool rowWise = left[i] > 5 && right[i] > 5;
        const bool columnWise = up[i] > 5 && down[i] > 5;
        const bool saturated = static_cast<i16>(frame[i]) > 3800;
        if (rowWise && columnWise && saturated) ++allSides;
        if ((rowWise || columnWise) && saturated) ++twoSides;
        if (rowWise && columnWise && region[i] == 0) ++twoSides;
    }
    const u64 fingers = result->fingerCount;
    result->saturation = fingers < 10 * allSides ? 2 : (fingers < 10 * (twoSides + allSides) ? 1 : 0);
}

}  // namespace

extern "C" {

void AnomalyMapGate(const u16* frame, const i16* base, PreprocState* state, const FingerMaskRecord* fingers,
                    SensorConfigWord config, u8* conditionRecord, AnomalyResult* result) {
    if (Gated(ScwType(config))) AnomalyMapBuild(frame, base, state, fingers, config, conditionRecord, result);
}

u32 AnomalyMapBuild(const u16* frame, const i16* base, PreprocState* state, const FingerMaskRecord* fingers,
                    SensorConfigWord config, u8* conditionRecord, AnomalyResult* result) {
    const u32 rows = ScwRows(config);
    const u32 cols = ScwCols(config);
    const u32 type = ScwType(config);
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (frame == nullptr || base == nullptr || state == nullptr || fingers == nullptr || result == nullptr ||
        result->classes == nullptr)
        return 0;
    // The record holds at most ANOMALY_RECORD_MAX_PIXELS; the gated models are well below.
    if (pixels == 0 || pixels > ANOMALY_RECORD_MAX_PIXELS || fingers->rows != rows || fingers->cols != cols) return 0;
    AnomalyMapState& s = g_anomalyMap;

    // 1-3: parameters, the restore of the first call, cleared classes.
    const AnomalyParams params = ParamsOf(type);
    Plane<u8> region(pixels);
    Plane<i16> d(pixels);
    if (!region.ok() || !d.ok()) return 0;
    if (s.loaded == 0) RestoreRecord(state->anomaly, rows, cols);
    AlgMemFill(result->classes, 0, static_cast<u32>(pixels));

    // 4: the region mask (types 7 and 23: built by the dark-area stage).
    const Family family = FamilyOf(type);
    if (family != Family::kDarkArea) MaskTrimLines(fingers->mask, region.get(), cols, rows, type == 12 ? 8 : 6);

    // 5: difference image against the base.
    i32 bias = 0;
    if (base[0] < 4096) {
        if (type == 4 || type == 11 || type == 24 || type == 26 || type == 7 || type == 23) bias = 7095;
        if (type == 12) bias = 3000;
    }
    for (u64 i = 0; i < pixels; ++i) {
        const i32 v = static_cast<i32>(base[i]) - frame[i] + bias;
        d[i] = static_cast<i16>(v > 0 ? v : 0);
    }

    // 6: the sensitivity estimate learns from finger frames outside mode 2.
    if (result->mode != 2) UpdateSensitivity(d.get(), state, fingers, pixels);

    // 7: per-frame classification.
    switch (family) {
        case Family::kDarkArea:
            AnomalyStage(d.get(), fingers, s.stageFlag, conditionRecord, result, region.get());
            s.stageFlag = result->stageLevel > 0 ? 1 : 0;
            break;
        case Family::kDrop:
            AnomalyDropAnalysis(d.get(), region.get(), rows, cols, &params, conditionRecord, result);
            break;
        case Family::kExtreme:
            AnomalyExtremeAnalysis(d.get(), region.get(), rows, cols, &params, result);
            break;
    }

    // 8: persistent weak spots once enough touches were averaged.
    if (s.touchFrames > 20) WeakSpots(region.get(), params, rows, cols, result);

    // 9: dead pixels away from the border.
    for (u32 y = 3; y + 3 < rows; ++y) {
        for (u32 x = 3; x + 3 < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if (frame[i] <= 49) result->classes[i] = ANOMALY_CLASS_UNUSABLE;
        }
    }

    // 10-11: dark bands across rows, enclosed saturation.
    if ((type == 7 || type == 23) && s.touchFrames > 20) BandTest(d.get(), region.get(), rows, cols, result);
    EnclosedSaturation(frame, region.get(), rows, cols, result);

    // 12: the state goes into the record.
    SaveRecord(&state->anomaly, rows, cols);
    s.loaded = 1;
    return 0;
}

}  // extern "C"

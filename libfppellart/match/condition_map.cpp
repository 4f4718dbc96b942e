// The condition step of feature extraction: when an image comes with its
// condition record, the ridge image is split into dark regions and bright
// textured regions, the largest of each are kept, and regions that persist
// over the last three good frames (the mask history) and this one mark the
// image as partly unreliable, for example a residue that stays in place
// while the finger moves. The outcome is a raised condition level B in the
// tag word, the feature set's condition map with its six-byte header, and an
// updated history.
//
// Variant A (types 7, 10, 23-26) looks at the persistent regions themselves;
// variant B (every other type) mostly follows the record's state. Both keep
// their level up for a while after trouble (hysteresis counters), and both
// remember a frame in the history only when its coverage is 75 or more.
//
// Class values: 0 none, 1 dark region, 2 bright textured region. The history
// and its companion values (g_maskHistory, g_conditionStep) persist across
// calls; the history travels in the calibration data.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/sensor_types.h"
#include "preprocess/filters.h"

namespace {

constexpr u8 kRegion = 255;
constexpr u32 kLabelLimit = 70;      // labels of one class image
constexpr u32 kPersistLimit = 30;    // labels of the persistent pixels
constexpr u32 kGoodCoverage = 75;    // a frame at least this covered enters the history

// Codes of the eight neighbours (1 below-left, 2 below, 4 below-right, 8 left,
// 16 right, 32 above-left, 64 above, 128 above-right) whose centre gap fills.
constexpr u8 kGapFillCodes[] = {
    2,   3,   6,   7,   8,   9,   11,  12,  13,  15,  16,  17,  20,  21,  22,  23,  31,  34,  35,  38,
    39,  40,  41,  43,  44,  45,  47,  48,  49,  52,  53,  54,  55,  63,  64,  65,  68,  69,  96,  97,
    100, 101, 104, 105, 107, 108, 109, 111, 130, 131, 134, 135, 136, 137, 139, 140, 141, 143, 144, 145,
    148, 149, 150, 151, 159, 162, 163, 166, 167, 168, 169, 171, 172, 173, 175, 176, 177, 180, 181, 182,
    183, 192, 193, 196, 197, 208, 209, 212, 213, 214, 215, 224, 225, 228, 229, 232, 233, 235, 236, 237,
    240, 241, 244, 245, 246, 248, 249, 252};

struct GapFillTable {
    u8 fills[256] = {};
    constexpr GapFillTable() {
        for (u8 code : kGapFillCodes) fills[code] = 1;
    }
};
constexpr GapFillTable kGapFill;

i32 Max(i32 a, i32 b) { return a > b ? a : b; }

bool ByteImage(const ImageBuffer* image) {
    return image != nullptr && image->data != nullptr && image->elementSize == 1 &&
           static_cast<u64>(image->width) * image->height <= image->byteSize;
}

// Keeps, of the labelled components, those whose index TopValues picked
// (label 0, the background, never counts).
void MarkPicked(const u32* indices, u32 picks, u8* keep) {
    for (u32 i = 0; i < picks; ++i) {
        if (indices[i] != 0) keep[indices[i]] = 1;
    }
}

bool Kept(const u8* keep, u32 limit, u32 label) { return label != LABEL_UNVISITED && label <= limit + 1 && keep[label] != 0; }

// Fills single-pixel gaps of the bright map along rows and then along
// columns, until a round changes nothing.
void FillGaps(u8* bright, u32 rows, u32 cols) {
    if (rows < 3 || cols < 3) return;
    auto code = [&](u32 r, u32 c) {
        const u8* up = bright + (r - 1) * cols + c;
        const u8* mid = bright + r * cols + c;
        const u8* down = bright + (r + 1) * cols + c;
        return down[-1] * 1u + down[0] * 2u + down[1] * 4u + mid[-1] * 8u + mid[1] * 16u + up[-1] * 32u + up[0] * 64u +
               up[1] * 128u;
    };
    bool changed = true;
    while (changed) {
        changed = false;
        for (u32 r = 1; r + 1 < rows; ++r) {
            for (u32 c = 1; c + 1 < cols; ++c) {
                u8* p = bright + r * cols + c;
                if (*p != 0 || (p[-1] != 1 && p[1] != 1) || kGapFill.fills[code(r, c)] == 0) continue;
                *p = 1;
                changed = true;
                ++c;  // the next pixel of the row is not looked at
            }
        }
        for (u32 c = 1; c + 1 < cols; ++c) {
            for (u32 r = 1; r + 1 < rows; ++r) {
                u8* p = bright + r * cols + c;
                if (*p != 0 || (p[-static_cast<i64>(cols)] != 1 && p[cols] != 1) || kGapFill.fills[code(r, c)] == 0)
                    continue;
                *p = 1;
                changed = true;
                ++r;
            }
        }
    }
}

// O = 1 where more than 4 of the 25 pixels around (clipped) are set, from a
// 16-bit integral image; left as it is when that cannot be had.
void SmoothMarks(u8* marks, u32 rows, u32 cols) {
    const u32 stride = cols + 1;
    auto* integral = static_cast<u16*>(ApiMalloc((rows + 1) * stride * 2));
    if (integral == nullptr) return;
    AlgMemFill(integral, 0, (rows + 1) * stride * 2);
    for (u32 r = 0; r < rows; ++r) {
        u16 rowSum = 0;
        for (u32 c = 0; c < cols; ++c) {
            rowSum = static_cast<u16>(rowSum + (marks[r * cols + c] != 0 ? 1 : 0));
            integral[(r + 1) * stride + c + 1] = static_cast<u16>(integral[r * stride + c + 1] + rowSum);
        }
    }
    for (u32 r = 0; r < rows; ++r) {
        const u32 r0 = r < 2 ? 0 : r - 2;
        const u32 r1 = r + 3 < rows ? r + 3 : rows;
        for (u32 c = 0; c < cols; ++c) {
            const u32 c0 = c < 2 ? 0 : c - 2;
            const u32 c1 = c + 3 < cols ? c + 3 : cols;
            const u16 sum = static_cast<u16>(integral[r1 * stride + c1] - integral[r0 * stride + c1] -
                                             integral[r1 * stride + c0] + integral[r0 * stride + c0]);
            marks[r * cols + c] = sum > 4 ? 1 : 0;
        }
    }
    ApiFree(integral);
}

// Copies a rows x cols byte plane of the given row stride into the map at
// its resolution (every second pixel of every second row at half size).
void CopyToMap(u8* map, const u8* source, u32 stride, u32 rows, u32 cols, u32 halfRes) {
    const u32 step = halfRes != 0 ? 2 : 1;
    const u32 outRows = rows / step;
    const u32 outCols = cols / step;
    for (u32 r = 0; r < outRows; ++r) {
        for (u32 c = 0; c < outCols; ++c) map[r * outCols + c] = source[r * step * stride + c * step];
    }
}

// A frame enters the history when its coverage is 75 or more; a frame of
// count 2 only when the last other frame's coverage was below 75.
void RememberGoodFrame(const u8* classes, u32 pixels, i32 coverage, u32 count, i32 lastCoverage) {
    if (coverage < static_cast<i32>(kGoodCoverage) || (count == 2 && lastCoverage >= static_cast<i32>(kGoodCoverage)))
        return;
    MaskHistory& h = g_maskHistory;
    if (h.historyCount >= MASK_HISTORY_MAPS) {
        AlgMemCopy(h.map[0], h.map[1], pixels);
        AlgMemCopy(h.map[1], h.map[2], pixels);
        AlgMemCopy(h.map[2], classes, pixels);
    } else {
        AlgMemCopy(h.map[h.historyCount], classes, pixels);
    }
    h.historyCount = h.historyCount + 1 < MASK_HISTORY_MAPS ? h.historyCount + 1 : MASK_HISTORY_MAPS;
}

// Level hysteresis of a variant. A frame of count 2 keeps at least the last
// level written; any other frame moves the variant's counter, up (to 5)
// while any of the level, the state and the record's counter is 2 or more,
// down while all are below 2. While the counter stays above 2 the level
// keeps at least the variant's floor (not remembered as the last level).
i32 HoldLevel(i32 level, u32 count, i32 state, i32 recordCounter, i32* counter, i32 floor) {
    ConditionStepState& st = g_conditionStep;
    if (count == 2) {
        level = Max(level, st.levelMax);
    } else if (*counter < 5 && (level >= 2 || state >= 2 || recordCounter >= 2)) {
        ++*counter;
    } else if (*counter > 0 && level < 2 && state < 2 && recordCounter < 2) {
        --*counter;
    }
    st.levelMax = level;
    return *counter > 2 ? Max(level, floor) : level;
}

struct Planes {
    u8* classes;  // C: the class map of this frame (history entry)
    u8* out;      // O: the persistent regions found
    u8* work;     // W: one class image at a time
    u8* bright;   // Bm (variant A)
};

// One frame of the step: the inputs, the work planes and the record's
// header words as the rules read them.
struct StepFrame {
    const ConditionStepInput* in;
    Planes p;
    u32 rows, cols, n;
    i32 state;       // condition state
    u32 count;       // the record's mode word: 2 for a repeated frame
    i32 counter;     // the record's bimodal counter
    i64 percentage;  // finger coverage of the record, %
    i32 coverage;    // image coverage, %
};

// Steps common to both variants: the two class images cleaned up, C and O.
void ClassRegions(const StepFrame& f) {
    const Planes& p = f.p;
    const u8* ridge = f.in->ridge->data;
    const u8* mask = f.in->mask->data;
    const u32 history = g_maskHistory.historyCount;
    AlgMemFill(p.classes, 0, f.n);
    AlgMemFill(p.out, 0, f.n);
    for (u32 i = 0; i < f.n; ++i) p.work[i] = ridge[i] < 128 ? kRegion : 0;
    MaskRegionCleanup(p.work, f.rows, f.cols, 1, p.out, history);
    for (u32 i = 0; i < f.n; ++i) {
        if (p.work[i] == kRegion) p.classes[i] = 1;
    }
    for (u32 i = 0; i < f.n; ++i) p.work[i] = ridge[i] >= 128 && mask[i] != 0 ? kRegion : 0;
    MaskRegionCleanup(p.work, f.rows, f.cols, 2, p.out, history);
    for (u32 i = 0; i < f.n; ++i) {
        if (p.work[i] == kRegion) p.classes[i] = 2;
    }
}

// Variant A: the level, the history entry, the map (types 7 and 23 only)
// and the header words.
void VariantA(const StepFrame& f, u8* map, u32* tagWord, u32* header) {
    ConditionStepState& st = g_conditionStep;
    const Planes& p = f.p;
    if (f.count != 2) st.lastCoverageA = f.coverage;

    const u8* ridge = f.in->ridge->data;
    for (u32 i = 0; i < f.n; ++i) p.bright[i] = ridge[i] >= 128 ? 1 : 0;
    FillGaps(p.bright, f.rows, f.cols);
    i64 n1 = 0;
    i64 n2 = 0;
    i64 dark = 0;
    for (u32 i = 0; i < f.n; ++i) {
        n1 += p.out[i] == 1 ? 1 : 0;
        n2 += p.out[i] == 2 ? 1 : 0;
        dark += p.bright[i] == 0 && ridge[i] < 30 ? 1 : 0;
    }

    const i32 levelB = static_cast<i32>(f.in->levelB);
    const i64 percentage = f.percentage;
    i32 s;
    i32 level;
    u32 flag;
    if (n1 < 301 && n2 < 301 && n1 + n2 < 401) {
        flag = 0;
        level = levelB;
        s = dark * 100 <= percentage * 256 ? Max(f.state, 2) : f.state;
    } else {
        flag = 1;
        level = Max(levelB, 4);
        if (percentage * 256 < dark * 100 && dark * 100 > percentage * 300) {
            s = Max(f.state + 1, 3);
        } else if (percentage * 256 < dark * 100) {
            s = 5;
        } else {
            s = 6;
        }
    }

    level = HoldLevel(level, f.count, s, f.counter, &st.counterA, 2);
    TagEncode(tagWord, f.in->levelA, static_cast<u32>(level));
    RememberGoodFrame(p.classes, f.n, f.coverage, f.count, st.lastCoverageA);

    if (map != nullptr && flag == 1 && (f.in->type == 7 || f.in->type == 23)) {
        for (u32 i = 0; i < f.n; ++i) p.out[i] = p.out[i] != 0 ? 1 : 0;
        SmoothMarks(p.out, f.rows, f.cols);
        CopyToMap(map, p.out, f.cols, f.rows, f.cols, f.in->halfRes);
    }
    const u32 words[ICR_HEADER_WORDS] = {static_cast<u32>(s), f.count, static_cast<u32>(f.counter), f.in->levelB + 4,
                                         0, flag};
    AlgMemCopy(header, words, sizeof words);
}

// Variant B: the same from the record's state and the persistent regions.
void VariantB(const StepFrame& f, u8* map, u32* tagWord, u32* header) {
    ConditionStepState& st = g_conditionStep;
    const Planes& p = f.p;
    if (f.count != 2) st.lastCoverageB = f.coverage;

    // Persistent dark regions become class 2 (counted as N1), bright ones
    // stay 2 (N2), everything else becomes 1.
    u32 n1 = 0;
    u32 n2 = 0;
    for (u32 i = 0; i < f.n; ++i) {
        if (p.out[i] == 1) {
            p.out[i] = 2;
            ++n1;
        } else if (p.out[i] == 2) {
            ++n2;
        } else {
            p.out[i] = 1;
        }
    }

    const i32 state = f.state;
    i32 s = state;
    if (state == 3 || (n1 > 600 && state > 1)) {
        s = 5;
    } else if (n1 > 600 && state == 1) {
        s = 4;
    } else if (state == 0 && (n1 > 600 || n2 > 600)) {
        s = 3;
    } else if (state == 0 && (n1 > 300 || n2 > 300)) {
        s = 2;
    }
    i32 level = Max(static_cast<i32>(f.in->levelB), s);
    if (level < 2 && f.counter > 0) ++level;

    level = HoldLevel(level, f.count, s, f.counter, &st.counterB, 1);
    TagEncode(tagWord, f.in->levelA, static_cast<u32>(level));
    RememberGoodFrame(p.classes, f.n, f.coverage, f.count, st.lastCoverageB);

    if (map != nullptr && s == 5) {
        // The record's own marks; its rows are as wide as the image it came with.
        const u32 stride = f.in->imageWidth != 0 ? f.in->imageWidth : f.cols;
        if (f.in->record != nullptr && stride >= f.cols &&
            static_cast<u64>(f.rows - 1) * stride + f.cols <= IMAGE_CONDITION_RECORD_SIZE)
            CopyToMap(map, f.in->record, stride, f.rows, f.cols, f.in->halfRes);
    } else if (map != nullptr && (s == 3 || s == 4)) {
        CopyToMap(map, p.out, f.cols, f.rows, f.cols, f.in->halfRes);
    }
    const u32 words[ICR_HEADER_WORDS] = {static_cast<u32>(s), f.count, static_cast<u32>(f.counter), 0, 0, 0};
    AlgMemCopy(header, words, sizeof words);
}

}  // namespace

extern "C" {

void MaskRegionCleanup(u8* image, u32 rows, u32 cols, u32 classValue, u8* classOut, u32 historyCount) {
    if (image == nullptr || classOut == nullptr) return;
    const u32 n = rows * cols;
    if (n == 0 || n > ALG_MAX_PIXELS) return;
    auto* labels = static_cast<u32*>(ApiMalloc(n * 4));
    if (labels == nullptr) {
        AlgMemFill(image, 0, n);  // nothing can be kept
        return;
    }
    u32 floor = n > 5999 ? 500 : 350;
    i32 picks = 3;
    u32 historyFloor = 350;
    if (rows < 50) {
        floor = 200;
        picks = 5;
        historyFloor = 200;
    }

    // The largest regions of the class image, above the area floor.
    u32 areas[kLabelLimit + 2] = {};
    u8 keep[kLabelLimit + 2] = {};
    u32 indices[5] = {};
    const s32 found = LabelComponentsStats(image, rows, cols, labels, areas, PackU32Pair(4, 0), PackU32Pair(0, kLabelLimit));
    if (found > 0) {
        TopValues(areas, found, indices, picks, static_cast<s32>(floor));
        MarkPicked(indices, static_cast<u32>(picks), keep);
    }
    for (u32 i = 0; i < n; ++i) image[i] = Kept(keep, kLabelLimit, labels[i]) ? kRegion : 0;

    // Regions that stayed in place over the three remembered frames.
    if (historyCount == MASK_HISTORY_MAPS) {
        const MaskHistory& h = g_maskHistory;
        auto* persistent = static_cast<u8*>(ApiMalloc(n));
        if (persistent != nullptr) {
            for (u32 i = 0; i < n; ++i) {
                persistent[i] = image[i] == kRegion && h.map[0][i] == classValue && h.map[1][i] == classValue &&
                                h.map[2][i] == classValue;
            }
            u32 persistAreas[kPersistLimit + 2] = {};
            u8 persistKeep[kPersistLimit + 2] = {};
            u32 persistIndices[3] = {};
            const s32 regions = LabelComponentsStats(persistent, rows, cols, labels, persistAreas, PackU32Pair(4, 0),
                                                     PackU32Pair(0, kPersistLimit));
            if (regions > 0) {
                TopValues(persistAreas, regions, persistIndices, 3, static_cast<s32>(historyFloor));
                MarkPicked(persistIndices, 3, persistKeep);
            }
            for (u32 i = 0; i < n; ++i) {
                if (classOut[i] == 0 && Kept(persistKeep, kPersistLimit, labels[i])) classOut[i] = static_cast<u8>(classValue);
            }
            ApiFree(persistent);
        }
    }
    ApiFree(labels);
}

void FeatureConditionStep(const ConditionStepInput* in, FeatureSet* set, u32* tagWord) {
    if (in == nullptr || set == nullptr || tagWord == nullptr || !ByteImage(in->ridge) || !ByteImage(in->mask)) return;
    const u32 rows = in->ridge->height;
    const u32 cols = in->ridge->width;
    const u32 n = rows * cols;
    if (in->mask->width != cols || in->mask->height != rows || n == 0 || n > ALG_MAX_PIXELS) return;

    // The map is made once per set, at the largest image size, and kept.
    if (set->conditionMap == nullptr) {
        set->conditionMap = static_cast<u8*>(ApiMalloc(ALG_MAX_PIXELS));
        if (set->conditionMap != nullptr) AlgMemFill(set->conditionMap, 0, ALG_MAX_PIXELS);
    }
    // Work planes, sized from the image: C, O, W and the bright map.
    auto* block = static_cast<u8*>(ApiMalloc(4 * n));
    if (block == nullptr) return;
    StepFrame f{};
    f.in = in;
    f.p = {block, block + n, block + 2 * n, block + 3 * n};
    f.rows = rows;
    f.cols = cols;
    f.n = n;
    f.state = static_cast<i32>(in->header[ICR_STATE]);
    f.count = in->header[ICR_MODE];
    f.counter = static_cast<i32>(in->header[ICR_BIMODAL]);
    f.percentage = in->header[ICR_COVERAGE];
    f.coverage = static_cast<i32>(in->coverage);
    ClassRegions(f);
    u32 header[ICR_HEADER_WORDS];
    if (TypeIn(in->type, {7, 10, 23, 24, 25, 26})) {
        VariantA(f, set->conditionMap, tagWord, header);
    } else {
        VariantB(f, set->conditionMap, tagWord, header);
    }
    // The header goes over the map's first six bytes.
    if (set->conditionMap != nullptr) TagWordsToBytes(header, set->conditionMap);
    ApiFree(block);
}

}  // extern "C"

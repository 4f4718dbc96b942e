// Dark-area stage of sensor types 7 and 23: inside a shrunken finger region
// it looks for dark blobs and dark spots in the difference image D and for
// unusual contrast, and proposes a condition level (0, 5, 6 or 8) in
// stageLevel. It also sets state from the histogram verdict, raises the band
// test's threshold, and builds the region mask the rest of the anomaly map
// uses. Its per-pixel marks are working data: the class bytes are cleared
// before it returns.
//
// Envelopes: H and L are the larger of the row-wise and column-wise sliding
// maxima of D and the smaller of the minima; X = max(0, H - L) is the local
// contrast.
#include "preprocess/preprocess_api.h"
#include "preprocess/anomaly_work.h"
#include "preprocess/filters.h"

namespace {

using anomaly::CountSet;
using anomaly::Plane;

// Indexed by the severity 0..3 that AnomalyStage works out.
constexpr u32 kStageLevels[4] = {0, 5, 6, 8};

// The window rows and columns margin .. size - margin (inclusive) in which
// the blob and spot marks are taken.
bool InMarkWindow(u32 y, u32 x, const StageParams* p) {
    // The upper bounds are inclusive, one row and column more than InInner: with 100 rows and
    // margin 8 this accepts rows 8..92, InInner 8..91. If rows is below margin the subtraction
    // wraps, but y >= margin has already failed for any row of the image.
    return y >= p->margin && x >= p->margin && y <= p->rows - p->margin && x <= p->cols - p->margin;
}

bool InInner(u32 y, u32 x, u32 rows, u32 cols, u32 margin) {
    // The margin is added to the position instead of subtracted from the size, so an image smaller
    // than the margin yields no inner pixel rather than a wrapped bound.
    return y >= margin && x >= margin && y + margin < rows && x + margin < cols;
}

// Marks value at every region pixel that take(i, row, column) accepts and
// that lies in the mark window; other marks are cleared. Returns the count.
template <typename Take>
u32 MarkTaken(const StageParams& p, const u8* region, u8* marks, u8 value, Take take) {
    u32 m = 0;
    for (u32 y = 0; y < p.rows; ++y) {
        for (u32 c = 0; c < p.cols; ++c) {
            const u64 i = static_cast<u64>(y) * p.cols + c;
            marks[i] = 0;
            // take receives just the linear index; the window test works on row and column
            // separately.
            if (region[i] != 0 && take(i) && InMarkWindow(y, c, &p)) {
                marks[i] = value;
                ++m;
            }
        }
    }
    return m;
}

// Two rounds of dilation then erosion of marks (0/255 afterwards).
void CloseTwice(u8* marks, u8* work, u32 rows, u32 cols) {
    // Each round ends with the erosion writing back to marks, so the result is there and work is
    // left as scratch.
    for (int round = 0; round < 2; ++round) {
        MaskDilate4(marks, work, rows, cols);
        MaskErode4(work, marks, rows, cols);
    }
}

// Recounts as it clears. Both mark routines call it after RegionGrow4, because growth works on D
// and the marks without being given the region.
u32 DropOutsideRegion(u8* marks, const u8* region, u64 pixels) {
    u32 n = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (region[i] == 0) marks[i] = 0;
        n += marks[i] != 0;
    }
    return n;
}

}  // namespace

extern "C" {

// Counts the 8-connected components of the pixels equal to value. A null plane, a failed
// allocation or a failed labelling also gives 0, so callers must treat 0 as "unknown or none" and
// must not divide by it.
u32 LabelCount(const u8* plane, u32 rows, u32 cols, u8 value) {
    if (plane == nullptr) return 0;
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<u8> equal(pixels);
    Plane<u32> labels(pixels);
    if (!equal.ok() || !labels.ok()) return 0;
    for (u64 i = 0; i < pixels; ++i) equal[i] = plane[i] == value ? 1 : 0;
    const s32 n = LabelComponents(equal.get(), rows, cols, labels.get(), 8);
    return n < 0 ? 0 : static_cast<u32>(n);
}

void FillHoles(const FingerMaskRecord* fingers, u8* left, u8* right, u8* up, u8* down, u8* out) {
    if (fingers == nullptr || left == nullptr || right == nullptr || up == nullptr || down == nullptr ||
        out == nullptr)
        return;
    const u32 rows = fingers->rows;
    const u32 cols = fingers->cols;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) out[i] = fingers->mask[i] != 0 ? 255 : 0;
    // The second round sees the pixels set by the first, so a hole that was only partly closed can
    // be closed further.
    for (int round = 0; round < 2; ++round) {
        // DirectionalRuns is fed 0/1 values: the shift turns 255 into 1 and leaves 0.
        for (u64 i = 0; i < pixels; ++i) out[i] = static_cast<u8>(out[i] >> 7);
        DirectionalRuns(left, right, up, down, out, rows, cols);
        for (u64 i = 0; i < pixels; ++i) {
            // Both opposite directions must reach 6; a long run on one side alone does not fill a
            // pixel.
            const bool enclosed = (left[i] > 5 && right[i] > 5) || (up[i] >= 6 && down[i] >= 6);
            out[i] = (out[i] != 0 || enclosed) ? 255 : 0;
        }
    }
}

// Splits the contrast histogram of the inner region pixels in two and stores split bin, score and
// a two-peak flag in params. A split of 0 switches off the tests of the form "contrast below
// split" in DarkBlobs, DarkSpots and AnomalyStage, since contrast is unsigned.
void ContrastSplit(const u16* x, u32 rows, u32 cols, u32 margin, const u8* region, StageParams* params, u32 type) {
    if (x == nullptr || region == nullptr || params == nullptr) return;
    u32 h[500] = {};
    for (u32 y = margin; y + margin < rows; ++y) {
        for (u32 c = margin; c + margin < cols; ++c) {
            const u64 i = static_cast<u64>(y) * cols + c;
            if (region[i] == 0) continue;
            const u32 v = x[i];
            // Each pixel votes for three neighbouring bins, which smooths the histogram. Clamping
            // b to 1..498 keeps both neighbours inside the array: contrast 0 votes for bins 0, 1,
            // 2 and contrast 700 for 497, 498, 499.
            const u32 b = v <= 497 ? (v > 1 ? v : 1) : 498;
            ++h[b - 1];
            ++h[b];
            ++h[b + 1];
        }
    }
    u64 total = 0;
    for (u32 b : h) total += b;
    u32 f = 0;
    u32 s = 0;
    const u32 k = OtsuSplitChecked(h, 500, static_cast<u32>(total), &f, &s, 0);
    u32 peak = 0;  // largest bin below k
    for (u32 b = 1; b < k; ++b) {
        if (h[b] > h[peak]) peak = b;
    }
    u32 split = k;
    u32 score = s;
    u32 flag = 0;
    if (k < 180 && s > 4000 && f != 0) {
        u32 right = k + 1 < 500 ? k + 1 : 499;
        // The search stops at 495 because contrasts of 498 and more pile up in bins 497..499 and
        // would pass for a second peak.
        for (u32 b = k + 1; b <= 495; ++b) {
            if (h[b] > h[right]) right = b;
        }
        const u64 hk = h[k];
        const u64 hl = h[peak];
        const u64 hr = h[right];
        // Two peaks count when they lie over 60 bins apart, the right one exceeds two thirds of
        // the left and the valley at k is deep enough. With left 300, right 250 and valley 150,
        // 550 > 450 sets the flag; a valley of 190 needs more than 570 and does not.
        if (right > peak + 60 && hr > hk && hk < hl && 3 * hr > 2 * hl) flag = hr + hl > 3 * hk ? 1 : 0;
    }
    // A weak left peak together with more than a tenth of all votes in the three topmost bins
    // means that clamped values shaped the split, so it is discarded.
    if (peak > 100 && h[peak] <= 99 && h[peak] < 2 * static_cast<u64>(h[k]) &&
        total < 10 * (static_cast<u64>(h[497]) + h[498] + h[499])) {
        split = score = flag = 0;
    }
    if ((k >= 301 && s <= 9999) || f == 0) {
        split = score = flag = 0;
    } else {
        u64 below = 0;
        for (u32 b = 0; b < k; ++b) below += h[b];
        // More than a quarter of the votes lie below the split.
        const bool heavy = 4 * below > total;
        if (heavy && k >= 151 && h[peak] > 6 * static_cast<u64>(h[k])) flag = 0;
        if (heavy && k > 200 && s <= 14999) {
            flag = 0;
            // Type 10 keeps its split and score here and loses just the flag.
            if (type != 10) split = score = 0;
        }
    }
    params->contrastSplit = split;
    params->contrastScore = score;
    params->contrastFlag = flag;
}

// Marks seeds where D is high, grows them over D and returns the pixel count inside the region, or
// 0 when the shape of the result speaks against blobs. On a 0 return marks may still be set;
// AnomalyStage reads them only for counts above 100.
u32 DarkBlobs(const StageParams* params, const i16* d, const u16* h, const u16* l, const u16* x, const u8* region,
              u8* marks) {
    if (params == nullptr || d == nullptr || h == nullptr || l == nullptr || x == nullptr || region == nullptr ||
        marks == nullptr)
        return 0;
    const StageParams& p = *params;
    const u64 pixels = static_cast<u64>(p.rows) * p.cols;
    const i64 mD = p.meanD;
    const i64 mH = p.meanHigh;
    const i64 mX = p.meanContrast;
    const i64 highScore = p.highScore;
    // A split above 200 is used in full only when its score is at least 10000.
    const i64 cap = (p.contrastScore <= 9999 && p.contrastSplit > 200) ? 200 : p.contrastSplit;
    const bool strong = (highScore > 1500 && p.contrastScore > 7500) ||
                        (static_cast<i64>(p.contrastScore) + highScore + p.lowScore > 5000 && p.contrastScore >= 1801);
    const u32 m = MarkTaken(p, region, marks, 255, [&](u64 i) {
        const i64 di = d[i];
        const i64 xi = x[i];
        const bool wide = 2 * xi > 3 * mX && highScore > 3500;
        bool take = false;
        if (di > static_cast<i64>(p.highLevel)) {
            if (p.highFlag == 0) {
                take = xi > mX || wide;
            } else if (p.highFlag == 1) {
                take = xi < static_cast<i64>(p.smallContrastLimit) || wide;
            } else {
                take = wide;
            }
        }
        // The limits come closer to the mean of H as the extra evidence gets stronger. With mD
        // 1000 and mH 1200 they are 1600 (contrast above its mean), 1400 (above twice its mean),
        // 1300 (highScore above 4500) and 1200 (strong, with contrast below cap).
        return take || (di > 3 * mH - 2 * mD && xi > mX) || (di > 2 * mH - mD && xi > 2 * mX) ||
               (di > mH + (mH - mD) / 2 && highScore > 4500) || (di > mH && strong && xi < cap);
    });
    // RegionGrow4 takes cols before rows, unlike the mask helpers. Twenty seeds or fewer are not
    // grown.
    if (m > 20) RegionGrow4(d, static_cast<i32>(mH), marks, p.cols, p.rows, 1);
    const u32 kept = DropOutsideRegion(marks, region, pixels);
    // Fewer than 100 seeds that grow past 1000 pixels have spread into the background rather than
    // filled a blob.
    if (m <= 99 && kept > 1000) return 0;
    if (kept <= 100) return kept;
    Plane<u8> work(pixels);
    if (!work.ok()) return kept;
    CloseTwice(marks, work.get(), p.rows, p.cols);
    const u32 blobs = LabelCount(marks, p.rows, p.cols, 255);
    // The blobs must average at least 50 pixels, using the count from before closing: 600 pixels
    // in 12 blobs pass, in 13 they give 0. The zero test also guards the division.
    return (blobs == 0 || kept / blobs > 49) ? kept : 0;
}

// The counterpart of DarkBlobs for low values of D: marks become 0 or 128, and the return value is
// the count before any closing, so the plane can hold a different number of marks.
u32 DarkSpots(const StageParams* params, const i16* d, const u16* l, const u16* x, const u8* region, u8* marks) {
    if (params == nullptr || d == nullptr || l == nullptr || x == nullptr || region == nullptr || marks == nullptr)
        return 0;
    const StageParams& p = *params;
    const u64 pixels = static_cast<u64>(p.rows) * p.cols;
    const i64 mD = p.meanD;
    const i64 mL = p.meanLow;
    const i64 highScore = p.highScore;
    const i64 lowScore = p.lowScore;
    bool useSplit = true;
    if (highScore <= 4000 && !((highScore > 1000 && p.sensorType != 20 && lowScore > 2000) ||
                               (highScore > 2000 && p.sensorType != 20 && lowScore > 1500))) {
        useSplit = highScore >= 2001 && p.stageFlag != 0;
    }
    const i64 cap = p.contrastSplit < 200 ? p.contrastSplit : 200;
    // With mD 1000 and mL 800, e is 700 and the outright limit below is 500. Values from 500 to
    // 699 need support from low contrast or from the low envelope.
    const i64 e = mL - (mD - mL) / 2;
    const bool contrasted = highScore > 4500 || (p.contrastScore > 10000 && highScore > 2000);
    u32 m = MarkTaken(p, region, marks, 128, [&](u64 i) {
        const i64 di = d[i];
        const bool dark = di < e;
        return di < mL - 3 * (mD - mL) / 2 || (dark && contrasted && x[i] < cap) ||
               (useSplit && dark && l[i] < static_cast<i64>(p.lowLevel));
    });
    if (m > 100) {
        RegionGrow4(d, static_cast<i32>(mL), marks, p.cols, p.rows, 0);
        m = DropOutsideRegion(marks, region, pixels);
        if (m >= 451 && useSplit) {
            Plane<u8> work(pixels);
            if (work.ok()) {
                CloseTwice(marks, work.get(), p.rows, p.cols);
                const u32 spots = LabelCount(marks, p.rows, p.cols, 255);
                // Spots averaging under 100 pixels are scattered noise: the marks are wiped so
                // that a later count of the plane agrees with the returned 0.
                if (spots > 0 && m / spots <= 99) {
                    for (u64 i = 0; i < pixels; ++i) marks[i] = 0;
                    return 0;
                }
            }
        }
    }
    // Closing leaves 255 in the plane, so the marks are brought back to 128.
    for (u64 i = 0; i < pixels; ++i) {
        if (marks[i] != 0) marks[i] = 128;
    }
    return m;
}

// Runs the stage in order: region, histogram verdict and band threshold, envelopes and means,
// level splits, then the marks that choose the level. Every early return leaves stageLevel as the
// caller set it; when no inner pixel exists, region, state and bandThreshold have already been
// updated.
void AnomalyStage(const i16* d, const FingerMaskRecord* fingers, u32 stageFlag, const u8* conditionRecord,
                  AnomalyResult* result, u8* region) {
    if (d == nullptr || fingers == nullptr || result == nullptr || region == nullptr) return;
    const u32 rows = fingers->rows;
    const u32 cols = fingers->cols;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels == 0 || pixels > ALG_MAX_PIXELS) return;
    // The stage's marks are working data in planes of its own; the class bytes
    // leave it clear on every path.
    if (result->classes != nullptr) {
        for (u64 i = 0; i < pixels; ++i) result->classes[i] = 0;
    }
    StageParams sp = {};
    sp.sensorType = result->sensorType;
    sp.cols = cols;
    sp.rows = rows;
    sp.margin = sp.sensorType == 20 ? 10 : 8;
    sp.smallContrastLimit = sp.sensorType == 20 ? 30 : 50;
    sp.stageFlag = stageFlag;

    Plane<u8> planeA(pixels);
    Plane<u8> planeB(pixels);
    Plane<u8> planeC(pixels);
    Plane<u8> planeD(pixels);
    Plane<u8> ownRegion(pixels);
    Plane<u16> v(pixels);
    Plane<u16> drops(pixels);
    Plane<i16> rises(pixels);
    Plane<u16> high(pixels);
    Plane<u16> low(pixels);
    Plane<u16> contrast(pixels);
    Plane<u16> lowV(pixels);
    Plane<u16> highV(pixels);
    if (!planeA.ok() || !planeB.ok() || !planeC.ok() || !planeD.ok() || !ownRegion.ok() || !v.ok() || !drops.ok() ||
        !rises.ok() || !high.ok() || !low.ok() || !contrast.ok() || !lowV.ok() || !highV.ok())
        return;

    // 2: the region, holes filled and shrunk by seven erosions unless the finger covers everything.
    u8* work = ownRegion.get();
    if (fingers->coveragePercent == 100) {
        for (u64 i = 0; i < pixels; ++i) work[i] = fingers->mask[i];
    } else {
        FillHoles(fingers, planeA.get(), planeB.get(), planeC.get(), planeD.get(), work);
        u8* from = work;
        u8* to = planeA.get();
        for (int pass = 0; pass < 7; ++pass) {
            MaskErode4(from, to, rows, cols);
            u8* t = from;
            from = to;
            to = t;
        }
        // Seven swaps are an odd number, so the last erosion ends in planeA and has to be copied
        // back.
        if (from != work) {
            for (u64 i = 0; i < pixels; ++i) work[i] = from[i];
        }
    }
    for (u64 i = 0; i < pixels; ++i) region[i] = work[i];

    // 3-5: verdict of the filtered image and the band threshold.
    anomaly::FilterPlane(reinterpret_cast<const u16*>(d), v.get(), rows, cols, 10);
    const i16* vImage = reinterpret_cast<const i16*>(v.get());
    LevelRecord levels = {};
    const u32 bounds[4] = {9850, 5250, 350, 350};
    u32 verdict[2] = {0, 0};
    HistogramLevels(sp.sensorType, vImage, work, static_cast<u32>(pixels), bounds, &levels, conditionRecord, verdict);
    result->state = verdict[0];
    const u32 meanStep = ExtremeDifferences(vImage, work, rows, cols, drops.get(), planeA.get(), rises.get(),
                                            planeB.get());
    const i64 raised = 2 * static_cast<i64>(meanStep);
    // The threshold is only ever raised, to twice the mean step.
    if (raised > result->bandThreshold) result->bandThreshold = static_cast<i32>(raised);

    // 6-7: envelopes, and the means over the inner region.
    const u16* d16 = reinterpret_cast<const u16*>(d);
    SlidingMinMax16(d16, rows, cols, low.get(), high.get());
    SlidingMinMaxVertical16(d16, rows, cols, lowV.get(), highV.get());
    for (u64 i = 0; i < pixels; ++i) {
        // Merging row and column windows gives a cross-shaped neighbourhood. If the row spans
        // 300..900 and the column 250..700, high is 900, low 250 and contrast 650.
        if (highV[i] > high[i]) high[i] = highV[i];
        if (lowV[i] < low[i]) low[i] = lowV[i];
        contrast[i] = high[i] > low[i] ? static_cast<u16>(high[i] - low[i]) : 0;
    }
    u64 k = 0;
    u64 sumD = 0;
    u64 sumL = 0;
    u64 sumH = 0;
    u64 sumX = 0;
    for (u32 y = 0; y < rows; ++y) {
        for (u32 c = 0; c < cols; ++c) {
            const u64 i = static_cast<u64>(y) * cols + c;
            if (!InInner(y, c, rows, cols, sp.margin) || work[i] == 0) continue;
            ++k;
            // Negative differences count as 0, since adding them to an unsigned sum would wrap it.
            sumD += static_cast<u64>(d[i] > 0 ? d[i] : 0);
            sumL += low[i];
            sumH += high[i];
            sumX += contrast[i];
        }
    }
    if (k == 0) return;
    sp.innerCount = static_cast<u32>(k);
    sp.meanD = static_cast<u32>(sumD / k);
    sp.meanLow = static_cast<u32>(sumL / k);
    sp.meanHigh = static_cast<u32>(sumH / k);
    sp.meanContrast = static_cast<u32>(sumX / k);

    // 8-9: levels of the envelopes and the contrast split.
    sp.highLevel = 20000;
    InnerLevelSplit(high.get(), work, rows, cols, sp.margin, &sp.highLevel, &sp.highFlag, &sp.highScore, 1);
    sp.lowLevel = 20000;
    InnerLevelSplit(low.get(), work, rows, cols, sp.margin, &sp.lowLevel, &sp.lowFlag, &sp.lowScore, 0);
    ContrastSplit(contrast.get(), rows, cols, sp.margin, work, &sp, sp.sensorType);
    // Must follow ContrastSplit, which writes the score. With 0, type 20 cannot meet the strong
    // test of DarkBlobs, nor the rule below that compares marked area and contrast score.
    if (sp.sensorType == 20) sp.contrastScore = 0;

    // 10-12: level index from dark blobs, dark spots, empty pixels and contrast.
    u8* blobs = planeA.get();
    u8* spots = planeB.get();
    u32 index = 0;
    const u32 a = DarkBlobs(&sp, d, high.get(), low.get(), contrast.get(), work, blobs);
    if (a > 100) {
        // 700 blob pixels give index 2, hence level 6; more than 1000 give index 3, level 8.
        index = a > 1000 ? 3 : (a > 500 ? 2 : 1);
        const u32 b = DarkSpots(&sp, d, low.get(), contrast.get(), work, spots);
        if (b > 450) {
            const u64 marked = static_cast<u64>(CountSet(blobs, pixels)) + CountSet(spots, pixels);
            if (CountSet(spots, pixels) > 2000) index = 3;
            // Blobs and spots together must exceed a third of the image, a pixel marked in both
            // counting twice: 2500 + 1600 marks suffice for 12000 pixels, as 3 x 4100 is 12300.
            if (pixels < 3 * marked && sp.contrastScore > (sp.highScore <= 3000 ? 7000u : 3000u)) index = 3;
        }
    } else {
        const u32 b = DarkSpots(&sp, d, low.get(), contrast.get(), work, spots);
        if (b > 450) {
            index = b >= 2001 ? 2 : 1;
        } else if (sp.lowScore > 4000) {
            // Without enough spots, region pixels where D is exactly 0 decide: 250 of them give
            // index 2.
            u32 z = 0;
            for (u64 i = 0; i < pixels; ++i) z += work[i] != 0 && d[i] == 0;
            index = z > 400 ? 3 : (z > 200 ? 2 : (z > 50 ? 1 : 0));
        }
        // The last resort, tried when nothing else raised the index: over 450 inner pixels on the
        // low side of a two-peaked contrast histogram give level 6.
        if (index == 0 && sp.highScore > 1000 && sp.contrastFlag != 0) {
            u32 flat = 0;
            for (u32 y = 0; y < rows; ++y) {
                for (u32 c = 0; c < cols; ++c) {
                    const u64 i = static_cast<u64>(y) * cols + c;
                    flat += InInner(y, c, rows, cols, sp.margin) && work[i] != 0 && contrast[i] < sp.contrastSplit;
                }
            }
            if (flat > 450) index = 2;
        }
    }

    result->stageLevel = kStageLevels[index];
}

}  // extern "C"

// The preprocessing pipeline: one raw 12-bit frame in, the calibrated,
// normalised and tagged 8-bit image out, with its quality, coverage and
// condition record.
//
// Order per frame: sanitise (clamp, repair border lines, band check); build
// the base while there is none; find the finger; correct base and gain;
// normalise; pick the row/column-levelled alternative when the image shows
// stripes; check for a residual image; judge the condition (anomaly map and
// class counts); score quality and coverage; check the contrast; and for
// type 24 decide whether the gain learned from the frame stays.
//
// Buffers: every per-frame plane is had once per call and freed before the
// call returns (no allocation per pixel); the caller's output image keeps its
// buffer between frames. State carried between frames: g_preprocPipeline
// (carried condition level and state, gain snapshot), g_baseRefresh and the
// calibration's own state.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "preprocess/preprocess_api.h"
#include "preprocess/stage_util.h"

namespace {

using preproc::BorderGroup;
using preproc::PlaneView;
using preproc::TryAssign;
using preproc::TypeIn;

// Top of the 12-bit range. PreprocessSanitiseFrame clamps larger readings to this value, so after
// the clamp an equality test is enough to find a saturated pixel.
constexpr u16 kSaturated = 4095;

// Meant for clamped data: a raw reading of 5000 would not count as dead here, but it does once it
// has been clamped to 4095.
bool Dead(u16 v) { return v == 0 || v == kSaturated; }

// Band and calibrated share of the types 11..25.
struct BandRule {
    // Both bounds are exclusive: with 100 and 3800, a pixel of 100 is outside and 101 is inside.
    u16 lower;
    u16 upper;
    // Percentage of interior pixels that must be exceeded, used for calibrated frames;
    // FrameBandCheck asks 85 of an uncalibrated frame whatever the type.
    u32 share;
};
// Indexed by type - 11, so the order is fixed: entry 0 belongs to type 11, entry 13 (50, 4050, 50)
// to type 24 and entry 14 to type 25.
constexpr BandRule kBandRules[15] = {
    {100, 3800, 15}, {100, 3800, 15}, {100, 3800, 20}, {50, 4050, 96}, {50, 4050, 96},
    {100, 3800, 20}, {100, 3800, 25}, {100, 3800, 25}, {50, 4050, 96}, {50, 4050, 96},
    {50, 4050, 96},  {100, 3800, 20}, {50, 4050, 96},  {50, 4050, 50}, {100, 3800, 25},
};

// In every row the columns 2, 4, .. up to h - 1 and h + 1, h + 3, .. up to
// cols - 2 (h = cols / 2) take the mean of their two neighbours.
void InterpolateAlternateColumns(u16* plane, u32 rows, u32 cols) {
    // The work is done in place because no loop reads a column that either loop writes. With cols
    // = 16, h is 8: columns 2, 4, 6 and then 9, 11, 13 are replaced, from the untouched columns 1,
    // 3, 5, 7 and 8, 10, 12, 14.
    const u32 h = cols / 2;
    for (u32 y = 0; y < rows; ++y) {
        u16* row = plane + static_cast<u64>(y) * cols;
        for (u32 c = 2; c + 1 <= h && c + 1 < cols; c += 2) row[c] = static_cast<u16>((row[c - 1] + row[c + 1]) >> 1);
        for (u32 c = h + 1; c + 2 <= cols; c += 2) row[c] = static_cast<u16>((row[c - 1] + row[c + 1]) >> 1);
    }
}

// The two rows must differ, since memcpy does not allow overlap. The length is cols * 2 because a
// pixel is a two-byte u16.
void CopyRow(u16* frame, u32 cols, u32 to, u32 from) {
    std::memcpy(frame + static_cast<u64>(to) * cols, frame + static_cast<u64>(from) * cols, cols * 2);
}

// Spread limit of the block-mean finger mask: max(A, B x 70 %) for types
// 4..25, 490 for the others.
u32 SpreadLimit(u32 type) {
    // Both tables are indexed by type - 4 and need 22 entries each, for types 4 to 25. The range
    // test below must stay ahead of the lookups.
    constexpr u16 kA[22] = {900, 200, 200, 200, 200, 200, 200, 900, 500, 900, 200,
                            200, 900, 900, 900, 200, 200, 200, 200, 200, 200, 900};
    constexpr u16 kB[22] = {2500, 700, 700, 700, 700, 700, 700, 2500, 2300, 1700, 700,
                            700, 1700, 1730, 1700, 700, 700, 700, 800, 700, 700, 1730};
    if (type < 4 || type > 25) return 490;
    const u32 a = kA[type - 4];
    // Type 4 gives 2500 * 70 / 100 = 1750 against 900, so the limit is 1750; type 5 gives 490
    // against 200. With the present values the scaled B wins in every entry.
    const u32 b = kB[type - 4] * 70u / 100u;
    return a > b ? a : b;
}

// The records come uninitialised from the heap, and the mask builders return early in several
// cases without writing. Clearing first makes such a return mean an empty mask, no coverage and
// threshold 0.
void ClearFingers(FingerMaskRecord* rec, const FrameParams* p) {
    std::memset(rec, 0, sizeof *rec);
    rec->rows = p->rows;
    rec->cols = p->cols;
}

// Rounds down, so 999 of 1000 pixels give 99. The caller must ensure that pixels is not zero; the
// u64 count keeps the product from overflowing.
i16 Percent(u64 count, u64 pixels) { return static_cast<i16>(count * 100 / pixels); }

// Everything the pipeline has per frame, had in one go.
struct FrameWork {
    // Taken by PreprocessImage itself before Take is called, because a frame that can only become
    // a base needs no other plane.
    std::vector<u16> frame;    // sanitised raw frame
    std::vector<u16> base;     // copy of the base plane
    // Two planes in one block: the first half is out1, the second half out2, hence twice the pixel
    // count in Take.
    std::vector<u16> aux;      // the calibration's two auxiliary outputs
    std::vector<u8> textured;  // textured mask of the normalised image
    std::vector<u16> means;    // its textured-area means, and the image they were formed from
    // Copy of the image behind the means. PreprocessImage compares it with the final output to
    // learn whether the means still apply.
    std::vector<u8> measured;
    std::vector<u8> classes;   // class map of the anomaly map
    std::unique_ptr<FingerMaskRecord> first;
    std::unique_ptr<FingerMaskRecord> filled;  // border group: the working copy
    std::unique_ptr<LowContrastRecord> lowContrast;

    // Stops at the first plane that cannot be had. Whatever was already taken is owned by the
    // members and goes with the FrameWork, so the caller needs no cleanup. The optional parts,
    // classes and filled, count as failures only when they were asked for.
    bool Take(u32 pixels, bool borderGroup, bool conditionRecord) {
        if (!TryAssign<u16>(base, pixels) || !TryAssign<u16>(aux, 2 * static_cast<size_t>(pixels)) ||
            !TryAssign<u8>(textured, pixels) || !TryAssign<u16>(means, pixels) || !TryAssign<u8>(measured, pixels) ||
            (conditionRecord && !TryAssign<u8>(classes, ALG_MAX_PIXELS))) {
            return false;
        }
        first.reset(new (std::nothrow) FingerMaskRecord);
        if (borderGroup) filled.reset(new (std::nothrow) FingerMaskRecord);
        lowContrast.reset(new (std::nothrow) LowContrastRecord);
        return first != nullptr && (!borderGroup || filled != nullptr) && lowContrast != nullptr;
    }
};

// The output image: cols x rows bytes, cleared. A buffer the handle brings
// is kept when it is large enough.
bool PrepareOutput(ImageBuffer** output, const FrameParams* p) {
    // A buffer that is too small is given back through the handle's address; the create below
    // depends on the handle being null afterwards.
    if (*output != nullptr && (*output)->byteSize < p->pixels) ImageBufferFree(output);
    if (*output == nullptr) *output = ImageBufferCreate(p->cols, p->rows, 1);
    if (*output == nullptr) return false;
    // A kept buffer may still describe a frame of another size, so its header is rewritten even
    // when nothing was allocated.
    ImageBufferSetHeader(*output, p->cols, p->rows, 1);
    std::memset((*output)->data, 0, p->pixels);
    return true;
}

// Whether the row- or column-levelled image replaces the normalised one: it
// does when the normalised image shows stripes (s) and the alternative fewer
// (s2), the more readily the stronger the stripes.
bool TakeAlternative(PreprocState* state, const FrameParams* p, const FingerMaskRecord* working, const u8* selection,
                     u32 stripe, u32 modelParam, u32* stripeAlt) {
    const u32 type = p->type;
    const u32 columns = preproc::ColumnsFlag(type);
    // lo and hi split the stripe measure into ranges with their own rules, further down. In every
    // pair hi is twice lo, which makes the limits below join without a jump.
    i64 lo = 2000;
    i64 hi = 4000;
    if (type == 62) {
        lo = 1600;
        hi = 3200;
    } else if (TypeIn(type, {6, 7, 9, 10, 23})) {
        lo = 3100;
        hi = 6200;
    } else if (type == 24 || type == 26) {
        lo = 2500;
        hi = 5000;
    } else if (TypeIn(type, {8, 12, 13, 16, 17, 18, 22, 25})) {
        lo = 1800;
        hi = 3600;
    }
    // Fills imagePlaneAlt whether or not the alternative wins. The correlation and the second
    // stripe measure below read that plane, so this call must come first.
    AlternativeImage(state->calibratedPlane, state->imagePlaneAlt, p, working, columns);
    const i64 q = ImageCorrelation(state->imagePlane, state->imagePlaneAlt, selection, p->rows, p->cols);
    const i64 s2 = StripeMeasure(state->imagePlaneAlt, p->cols, p->rows, selection, columns);
    *stripeAlt = static_cast<u32>(s2);
    if (TypeIn(type, {24, 25, 26}) && !(type == 24 && p->extra == 1)) {
        // The image with more ridge flanks stays.
        ImageBuffer mask = PlaneView(working->mask, p->cols, p->rows, 1);
        ImageBuffer image = PlaneView(state->imagePlane, p->cols, p->rows, 1);
        ImageBuffer alt = PlaneView(state->imagePlaneAlt, p->cols, p->rows, 1);
        u32 ratio = 0;
        u32 ratioAlt = 0;
        LocalPatternRatio(&image, &mask, &ratio);
        LocalPatternRatio(&alt, &mask, &ratioAlt);
        // On a tie the normalised image stays. This veto comes before the stripe rules, so even
        // the strongest stripes cannot force the alternative on these types.
        if (ratio >= ratioAlt) return false;
    }
    const i64 s = stripe;
    const i64 P = modelParam;
    const bool pairType = type == 24 || type == 26;
    // Weak stripes: the alternative must be clearly better, below about 80 % of the model
    // parameter (205 / 256), and must also differ enough from the normalised image, with a
    // correlation of at most 234.
    if (s < lo) return s2 < P * 205 / 256 && q <= 234;
    if (s < hi) {
        // The limit climbs from 205 / 256 of P at lo to 384 / 256, or 1.5 P, at hi. With lo =
        // 2000, hi = 4000, P = 1000 and s = 3000 it is (89500 + 205000) / 256 = 1150.
        const i64 t = ((s - lo) * 179 * P / (hi - lo) + 205 * P) / 256;
        // Types 24 and 26 get a looser limit, up to a third above t, provided the two images
        // correlate below 220.
        return s2 < t || (pairType && s2 * 75 < t * 100 && q < 220);
    }
    if (s < lo + hi) {
        // Goes on from 1.5 P at hi to 3.5 P at lo + hi, twice as steep a factor as the stripes
        // grow. With lo = 2000, hi = 4000, P = 1000 and s = 5000 the limit is 1000 + 1500 = 2500.
        const i64 t = 2 * P * (s - hi) / (hi - lo) + 3 * P / 2;
        return s2 < t || (pairType && s2 * 80 < t * 100 && q < 200);
    }
    // From lo + hi upwards the stripes are so strong that the alternative is taken whatever its
    // own stripe measure.
    return true;
}

}  // namespace

extern "C" {

// Returns 1 when enough of the interior lies inside the type's band, else 0. Null input and frames
// under 5 x 5 also give 0, so a caller cannot tell them from a failed band; the size test keeps
// the interior from being empty.
u32 FrameBandCheck(const FrameParams* p, const u16* frame, u32 calibrated) {
    if (p == nullptr || frame == nullptr || p->rows < 5 || p->cols < 5) return 0;
    u32 lower = 50;
    u32 upper = 4050;
    u32 share = calibrated != 0 ? 96 : 85;
    if (p->type >= 11 && p->type <= 25) {
        const BandRule& rule = kBandRules[p->type - 11];
        lower = rule.lower;
        upper = rule.upper;
        share = calibrated != 0 ? rule.share : 85;
    }
    u64 inside = 0;
    // The two outermost lines on each side are left out, so the border repair done later in
    // PreprocessSanitiseFrame cannot be what decides the check.
    for (u32 y = 2; y + 2 < p->rows; ++y) {
        const u16* row = frame + static_cast<u64>(y) * p->cols;
        for (u32 x = 2; x + 2 < p->cols; ++x) inside += row[x] > lower && row[x] < upper ? 1 : 0;
    }
    const u64 interior = static_cast<u64>(p->rows - 4) * (p->cols - 4);
    // Multiplied out to avoid rounding, and strict: with share 96 and 10000 interior pixels, 9600
    // inside fails and 9601 passes.
    return inside * 100 > share * interior ? 1u : 0u;
}

// Works in place and stops at the band check on failure, which leaves the frame clamped but its
// borders unrepaired. PreprocessImage passes its own copy, so the caller's raw frame is untouched.
u32 PreprocessSanitiseFrame(const FrameParams* p, u16* frame, u32 borderGroup, u32 calibrated) {
    if (p == nullptr || frame == nullptr || !preproc::FrameFits(p)) return ALG_API_BAD_ARGUMENT;
    const u32 rows = p->rows;
    const u32 cols = p->cols;
    const u32 type = p->type;
    for (u32 i = 0; i < p->pixels; ++i) {
        // The clamp must come before the inversion below: 4095 - 5000 would wrap round to a large
        // u16 value.
        if (frame[i] > kSaturated) frame[i] = kSaturated;
        // Types 16 and 18 are turned over, so a reading of 1000 becomes 3095. All later stages,
        // including the base built from such a frame, see the inverted values.
        if (type == 16 || type == 18) frame[i] = static_cast<u16>(kSaturated - frame[i]);
    }
    if ((borderGroup != 0 || type == 24) && FrameBandCheck(p, frame, calibrated) == 0) {
        return calibrated != 0 ? PREPROC_BAND_CALIBRATED : PREPROC_BAND_UNCALIBRATED;
    }
    // The outermost lines of the sensor read unreliably: they repeat their
    // inner neighbours (stuck pixels of the next line are repaired first).
    if (rows >= 4 && cols >= 4) {
        if (borderGroup != 0) {
            // Rows go before columns, so the corners come out right: row 0 first repeats row 1,
            // then its first pixel repeats its second, which is the value at row 1, column 1.
            CopyRow(frame, cols, 0, 1);
            CopyRow(frame, cols, rows - 1, rows - 2);
            if (type != 25) {
                for (u32 y = 0; y < rows; ++y) {
                    u16* row = frame + static_cast<u64>(y) * cols;
                    row[0] = row[1];
                    row[cols - 1] = row[cols - 2];
                }
            }
        } else if (type == 62 || type == 63) {
            // One known stuck pixel in the middle of the sensor.
            const u32 m = (rows - 1) * cols / 2;
            // With i = m - 1 these two tests keep i - cols and i + cols inside the frame. For 120
            // rows of 160 columns m is 9520 and i is 9519, which is row 59, column 79.
            if (m >= cols + 1 && m - 1 + cols < p->pixels) {
                const u32 i = m - 1;
                frame[i] = static_cast<u16>(
                    (static_cast<u32>(frame[i - 1]) + frame[i + 1] + frame[i - cols] + frame[i + cols]) / 4);
            }
        } else {
            // The second and second-last rows must be repaired before they are copied outwards, or
            // a stuck pixel would be doubled onto the border. The first and last columns are
            // skipped here.
            if (type != 23) {
                u16* second = frame + cols;
                u16* third = frame + 2 * static_cast<u64>(cols);
                u16* secondLast = frame + static_cast<u64>(rows - 2) * cols;
                u16* thirdLast = frame + static_cast<u64>(rows - 3) * cols;
                for (u32 x = 1; x + 1 < cols; ++x) {
                    if (Dead(second[x])) second[x] = third[x];
                    if (Dead(secondLast[x])) secondLast[x] = thirdLast[x];
                }
            }
            CopyRow(frame, cols, 0, 1);
            CopyRow(frame, cols, rows - 1, rows - 2);
            // Runs over all rows, including the outer ones just copied, which also settles the
            // corners. Types 24 and 26 keep their side columns as they were read.
            if (type != 24 && type != 26) {
                for (u32 y = 0; y < rows; ++y) {
                    u16* row = frame + static_cast<u64>(y) * cols;
                    if (Dead(row[1])) row[1] = row[2];
                    if (Dead(row[cols - 2])) row[cols - 2] = row[cols - 3];
                    row[0] = row[1];
                    row[cols - 1] = row[cols - 2];
                }
            }
        }
    }
    // PreprocessImage applies the same interpolation to its copy of the base, so frame and base
    // stay comparable pixel by pixel. An uncalibrated frame is left alone, as the stored base is
    // interpolated anew for each frame.
    if (p->word == 2 && calibrated != 0) InterpolateAlternateColumns(frame, rows, cols);
    return ALG_OK;
}

// The threshold is in and out: when no pixel qualifies, some paths leave the caller's value
// standing. The share is the percentage of pixels above the base level; it is filled in on the
// flagA path and stays 0 on the others.
void FingerThreshold(const u16* frame, const u16* base, const FrameParams* p, i32* threshold, u32* share) {
    if (frame == nullptr || base == nullptr || threshold == nullptr || !preproc::FrameFits(p)) return;
    if (share != nullptr) *share = 0;
    const u32 pixels = p->pixels;
    const u32 type = p->type;
    if (type == 4 || type == 11) {
        // Signal plus the full range: the finger lies in the lower group.
        u64 sumLow = 0;
        u64 countLow = 0;
        u64 sumHigh = 0;
        u64 countHigh = 0;
        for (u32 i = 0; i < pixels; ++i) {
            // The offset of 4096 keeps the difference positive for 12-bit input. Values are split
            // at 3801, the place where the frame is 295 above the base.
            const i64 v = static_cast<i64>(base[i]) + 4096 - frame[i];
            if (v < 3801) {
                sumLow += static_cast<u64>(v < 0 ? 0 : v);
                ++countLow;
            } else {
                sumHigh += static_cast<u64>(v);
                ++countHigh;
            }
        }
        // Without an upper group there is no mean to measure from, so the incoming threshold is
        // kept. An empty lower group counts as mean 0 instead.
        if (countHigh == 0) return;
        // The threshold sits below 3800 by a quarter of the gap between the means: with 4100 and
        // 3000 it is 3800 - 275 = 3525.
        const i64 meanHigh = static_cast<i64>(sumHigh / countHigh);
        const i64 meanLow = countLow != 0 ? static_cast<i64>(sumLow / countLow) : 0;
        *threshold = static_cast<i32>(3800 - (meanHigh - meanLow) / 4);
        return;
    }
    // With flagA set a finger lowers the reading, so the signal is base minus frame; the path
    // after this block takes the opposite sign.
    if (p->flagA != 0) {
        i32 level = 50;
        if (type == 62 || type == 63) {
            level = p->flagC != 0 ? 300 : 700;
        } else if (TypeIn(type, {9, 10, 24, 26})) {
            level = 120;
        }
        u64 n = 0;
        u64 sum = 0;
        for (u32 i = 0; i < pixels; ++i) {
            const i32 d = static_cast<i32>(base[i]) - frame[i];
            if (d > level) {
                ++n;
                sum += static_cast<u64>(d);
            }
        }
        if (share != nullptr) *share = static_cast<u32>(n * 100 / pixels);
        // Also guards the division below. With no pixel above it, the level itself becomes the
        // threshold.
        if (n == 0) {
            *threshold = level;
            return;
        }
        // The threshold is a fraction of the mean signal: a mean of 1000 gives 200, or 460 for
        // types 62 and 63 without flagC. On a large finger area it may fall below the level used
        // to pick the pixels, as with level 120 and mean 400, which give 80.
        const u64 mean = sum / n;
        i64 t = (type == 62 || type == 63) && p->flagC == 0 ? static_cast<i64>(mean * 23 / 50)
                                                              : static_cast<i64>(mean / 5);
        // A small finger area is judged against the base level at least.
        if (n <= 10ull * p->cols && t < level) t = level;
        *threshold = static_cast<i32>(t);
        return;
    }
    u64 n = 0;
    u64 sum = 0;
    for (u32 i = 0; i < pixels; ++i) {
        const i32 d = static_cast<i32>(frame[i]) - base[i];
        if (d > 50) {
            ++n;
            sum += static_cast<u64>(d);
        }
    }
    // If no pixel rises more than 50 above the base, the caller's threshold stays; the test also
    // prevents a division by zero.
    if (n != 0) *threshold = static_cast<i32>(sum / n / 5);
}

// Builds the mask pixel by pixel from a single threshold, without looking at neighbours. Set
// pixels are 255 here but 1 in FingerMaskBlocks, so readers should test for non-zero, as
// FingerMaskFill does.
void FingerMaskDiff(const u16* frame, const u16* base, const FrameParams* p, FingerMaskRecord* rec) {
    if (frame == nullptr || base == nullptr || rec == nullptr || !preproc::FrameFits(p)) return;
    const u32 pixels = p->pixels;
    // Starts from the record's own threshold because FingerThreshold may leave it unchanged; after
    // ClearFingers that means 0.
    i32 t = rec->threshold;
    u32 share = 0;
    FingerThreshold(frame, base, p, &t, &share);
    rec->threshold = static_cast<i16>(t);
    const bool scaledRule = TypeIn(p->type, {1, 4, 5, 8});
    // The end of the range that counts as saturated depends on the direction of the signal: 4095
    // with flagA, 0 without. A pixel at that value stays out of the mask even if it passes the
    // threshold.
    const u16 saturated = p->flagA != 0 ? kSaturated : 0;
    u32 misses = 0;
    for (u32 i = 0; i < pixels; ++i) {
        const i32 d = static_cast<i32>(base[i]) - frame[i];
        bool pass = p->flagA != 0 ? d >= t : -d >= t;
        if (scaledRule) pass = d >= t && t != 0 && !(pixels < 10 * share && frame[i] > base[i]);
        const bool sat = frame[i] == saturated;
        rec->mask[i] = pass && !sat ? 255 : 0;
        // A pixel is missed once, whether it fails, is saturated, or both.
        misses += pass && !sat ? 0 : 1;
    }
    rec->fingerCount = pixels - misses;
    rec->coveragePercent = Percent(rec->fingerCount, pixels);
}

// Finds a level between the lowest and highest block mean, splits the pixels at it, and sets the
// final threshold from the means of the two groups. Each early return leaves the record as the
// caller gave it, so the caller must clear it first.
void FingerMaskBlocks(const u16* frame, const u16* base, const FrameParams* p, FingerMaskRecord* rec) {
    if (frame == nullptr || base == nullptr || rec == nullptr || !preproc::FrameFits(p)) return;
    const u32 rows = p->rows;
    const u32 cols = p->cols;
    const u32 pixels = p->pixels;
    const u32 type = p->type;
    const u32 blockH = TypeIn(type, {4, 13, 16, 17, 18, 22, 25}) ? 16 : 15;
    const u32 blockW = 16;
    const i64 spread = SpreadLimit(type);
    const bool brightOnly = TypeIn(type, {12, 16, 17, 18, 25});

    std::vector<u16> d;
    if (!TryAssign<u16>(d, pixels)) return;
    for (u32 i = 0; i < pixels; ++i) {
        const i32 v = type == 4 ? static_cast<i32>(base[i]) + 4095 - frame[i] : static_cast<i32>(base[i]) - frame[i];
        d[i] = static_cast<u16>(v);
    }

    // Block means: their spread tells a finger from an empty sensor.
    i64 blockMax = 0;
    i64 blockMin = 0;
    bool anyBlock = false;
    for (u32 by = 0; by < rows; by += blockH) {
        for (u32 bx = 0; bx < cols; bx += blockW) {
            u64 sum = 0;
            u64 count = 0;
            for (u32 y = by; y < by + blockH && y < rows; ++y) {
                for (u32 x = bx; x < bx + blockW && x < cols; ++x) {
                    const u64 i = static_cast<u64>(y) * cols + x;
                    // Dark pixels are left out of the block means for these types, so a block may
                    // have no pixel at all; its mean is then 0 and takes part in the minimum.
                    if (brightOnly && frame[i] <= 499) continue;
                    sum += d[i];
                    ++count;
                }
            }
            const i64 mean = static_cast<i64>(sum / (count != 0 ? count : 1));
            // The first block sets both extremes, so the zeros they start with do not distort the
            // spread.
            if (!anyBlock || mean > blockMax) blockMax = mean;
            if (!anyBlock || mean < blockMin) blockMin = mean;
            anyBlock = true;
        }
    }
    auto columnMean = [&](u32 x) {
        u64 sum = 0;
        for (u32 y = 0; y < rows; ++y) sum += d[static_cast<u64>(y) * cols + x];
        return static_cast<i64>(sum / rows);
    };
    auto rowMean = [&](u32 y) {
        u64 sum = 0;
        for (u32 x = 0; x < cols; ++x) sum += d[static_cast<u64>(y) * cols + x];
        return static_cast<i64>(sum / cols);
    };

    // Stripe guard: alternating line levels mean a disturbed frame, no finger.
    const u32 q = rows / 4;
    // The first 24 rows are skipped, so the guard needs at least 28 rows; the condition also keeps
    // q - 6 from being zero. With 120 rows q is 30, and rows 24, 28, .. 116 are compared with rows
    // 27, 31, .. 119.
    if (q > 6) {
        i64 sumA = 0;
        i64 sumB = 0;
        for (u32 k = 6; k < q; ++k) {
            sumA += rowMean(4 * k);
            sumB += rowMean(4 * k + 3);
        }
        const i64 meanA = sumA / (q - 6);
        const i64 meanB = sumB / (q - 6);
        if (meanA - meanB > 400 || meanB - meanA > 400) return;
    }

    const i64 M = blockMax;
    const i64 m = blockMin;
    i64 level;
    if (M - m > spread) {
        // Both forms give the midpoint and differ just in rounding: for m = 1000 and M = 2001 the
        // first would give 1501, the second 1500.
        level = m < 4095 && 4095 < M ? M - (M - m) * 50 / 100 : m + (M - m) * 50 / 100;
        const i64 first = columnMean(0);
        const i64 last = columnMean(cols - 1);
        // An edge column may pull the level down but not up. Its mean must lie below the midpoint
        // and more than 150 above the lowest block mean, and for types 1 and 15 also more than 50
        // above the opposite edge.
        if (type == 1 || type == 15) {
            if (first - last > 50 && first < level && first > m + 150) {
                level = first;
            } else if (last - first > 50 && last < level && last > m + 150) {
                level = last;
            }
        } else if (type == 8 || type == 12) {
            const i64 larger = first > last ? first : last;
            if (larger < level && larger > m + 150 && (type != 12 || M - m < 1501)) level = larger;
        }
    } else {
        // A flat frame has no useful midpoint. Border-group types go 250 below the lowest block
        // mean, so that an evenly covered sensor counts as finger: m = 1200 gives 950.
        level = BorderGroup(type) ? m - 250 : 4150;
    }

    u64 sumAbove = 0;
    u64 countAbove = 0;
    u64 sumBelow = 0;
    u64 countBelow = 0;
    for (u32 i = 0; i < pixels; ++i) {
        if (d[i] > level) {
            sumAbove += d[i];
            ++countAbove;
        } else {
            sumBelow += d[i];
            ++countBelow;
        }
    }
    if (countAbove == 0) return;
    const i64 mh = static_cast<i64>(sumAbove / countAbove);
    // With nothing below the level, mh - ml becomes -600. For a frame of 150 pixels or more the
    // threshold is then level + 150, so the level of 950 above becomes 1100, still under the
    // lowest block mean of 1200.
    const i64 ml = countBelow != 0 ? static_cast<i64>(sumBelow / countBelow) : mh + 600;
    // A large upper group lowers the threshold, any other raises it. With level 1000, mh = 1800
    // and ml = 600, it is 1000 - 300 = 700 in the first case and 1000 + 240 = 1240 in the second.
    i64 threshold = static_cast<i64>(countAbove) - static_cast<i64>(countBelow) > 149 ? level - (mh - ml) / 4
                                                                                       : level + (mh - ml) / 5;
    const bool bandLimited = TypeIn(type, {11, 12, 13, 16, 17, 18, 22, 25});
    // Captures the threshold by reference and rewrites the whole mask and count, so it can be run
    // again after the threshold has changed.
    auto build = [&]() {
        u32 count = 0;
        for (u32 i = 0; i < pixels; ++i) {
            const bool set = d[i] > threshold && (!bandLimited || frame[i] < 3800);
            rec->mask[i] = set ? 1 : 0;
            count += set ? 1 : 0;
        }
        rec->fingerCount = count;
    };
    build();
    if (brightOnly) {
        u64 under = 0;
        for (u32 i = 0; i < pixels; ++i) under += d[i] <= threshold && frame[i] < 3800 ? 1 : 0;
        // If more than 30 % of the pixels miss the threshold although their reading is under 3800,
        // the threshold is judged too strict and drops to just above the lowest block mean.
        if (under * 100 > static_cast<u64>(pixels) * 30) {
            threshold = m + 150;
            build();
        }
    }
    rec->threshold = static_cast<i16>(threshold);
    rec->coveragePercent = Percent(rec->fingerCount, pixels);
}

// Closes gaps between finger pixels along rows and columns, then removes pixels whose reading is
// out of band. The source stays as it was, since PreprocessImage still needs the unfilled mask.
void FingerMaskFill(const FingerMaskRecord* source, FingerMaskRecord* copy, const u16* frame, const FrameParams* p) {
    if (source == nullptr || copy == nullptr || frame == nullptr || !preproc::FrameFits(p)) return;
    const u32 rows = p->rows;
    const u32 cols = p->cols;
    const u32 pixels = p->pixels;
    *copy = *source;
    u8* mask = copy->mask;
    // Nearest finger row below each pixel (rows not yet scanned, so the
    // source's); the rows above and the pixels to the left count with what
    // the scan filled.
    constexpr i32 kNone = -1;
    std::vector<i16> below;
    std::vector<i16> above;
    std::vector<i16> right;
    if (!TryAssign<i16>(below, pixels, static_cast<i16>(kNone)) ||
        !TryAssign<i16>(above, cols, static_cast<i16>(kNone)) || !TryAssign<i16>(right, cols, static_cast<i16>(kNone))) {
        // The copy was made before these planes were taken, so on a lack of memory it still holds
        // the source's mask, just without filling or band limit.
        return;
    }
    for (u32 x = 0; x < cols; ++x) {
        i16 next = kNone;
        for (u32 y = rows; y-- > 0;) {
            // Stored before next is updated, so a finger pixel records the one below it and not
            // itself.
            below[static_cast<u64>(y) * cols + x] = next;
            if (source->mask[static_cast<u64>(y) * cols + x] != 0) next = static_cast<i16>(y);
        }
    }
    for (u32 y = 0; y < rows; ++y) {
        u8* row = mask + static_cast<u64>(y) * cols;
        i16 next = kNone;
        for (u32 x = cols; x-- > 0;) {
            right[x] = next;
            if (row[x] != 0) next = static_cast<i16>(x);
        }
        i32 left = kNone;
        for (u32 x = 0; x < cols; ++x) {
            if (row[x] == 0) {
                const i32 r = right[x];
                const i32 up = above[x];
                const i32 down = below[static_cast<u64>(y) * cols + x];
                // A gap counts as enclosed when the nearest finger pixel on both sides lies at
                // least two columns inside the frame. With finger pixels at columns 5 and 9,
                // columns 6 to 8 are filled; with the left one at column 1, the row alone fills
                // nothing.
                const bool acrossRow = left >= 2 && r != kNone && r <= static_cast<i32>(cols) - 3;
                const bool acrossColumn = up >= 2 && down != kNone && down <= static_cast<i32>(rows) - 3;
                if (acrossRow || acrossColumn) row[x] = 1;
            }
            // Filled pixels count from here on like original ones, so a fill can lead to further
            // fills to the right and below.
            if (row[x] != 0) {
                left = static_cast<i32>(x);
                above[x] = static_cast<i16>(y);
            }
        }
    }
    const bool narrow = TypeIn(p->type, {12, 13, 16, 17, 18, 22, 25});
    const u16 lower = narrow ? 100 : 50;
    const u16 upper = narrow ? 3800 : 4050;
    u32 count = 0;
    for (u32 i = 0; i < pixels; ++i) {
        // Applies to original and filled pixels alike, so the result can have fewer finger pixels
        // than the source. Count and coverage must therefore be formed after this step.
        if (!(frame[i] > lower && frame[i] < upper)) mask[i] = 0;
        count += mask[i] != 0 ? 1 : 0;
    }
    copy->fingerCount = count;
    copy->coveragePercent = Percent(count, pixels);
}

// Turns the class map into a condition level from 0 to 8. A null map counts as no anomalies and
// gives level 0. The map is changed on the way, so a second call on it would miss the strong and
// weak pixels.
void ConditionClassCounts(u32 type, u32 pixels, u32 fingerCount, u8* classes, u32* level, u32* mapFlag, u32* c3) {
    u64 n1 = 0;
    u64 n2 = 0;
    u64 n3 = 0;
    if (classes != nullptr) {
        for (u32 i = 0; i < pixels; ++i) {
            if (classes[i] == ANOMALY_CLASS_UNUSABLE) {
                ++n3;
            } else if (classes[i] == ANOMALY_CLASS_STRONG || classes[i] == ANOMALY_CLASS_WEAK) {
                n2 += classes[i] == ANOMALY_CLASS_STRONG ? 1 : 0;
                n1 += classes[i] == ANOMALY_CLASS_WEAK ? 1 : 0;
                classes[i] = 0;  // only the unusable pixels go into the tag's map
            }
        }
    }
    const u64 f = fingerCount;
    const bool pair = type == 24 || type == 26;
    u32 l = 0;
    u32 flag = 0;
    // The first rule that fits wins, so the order is part of the result. For a finger of 10000
    // pixels of an ordinary type, 1501 unusable pixels give level 8, 1500 give 7, and 200 with few
    // others give 6. With an empty finger a single unusable pixel gives 8.
    if (n3 * 100 > f * (pair ? 20 : 15)) {
        l = 8;
        flag = 1;
    } else if (n3 > (pair ? 770u : 300u)) {
        l = 7;
        flag = 1;
    } else if ((n1 + n2 + n3) * 100 > f * 25) {
        l = 7;
        flag = n3 > 150 ? 1 : 0;
    } else if (n3 > 150) {
        l = 6;
        flag = 1;
    } else if (n2 > 600 || n1 + n3 > 500) {
        // Levels reached by strong and weak pixels leave the flag at 0, as their classes have been
        // cleared from the map.
        l = 6;
    } else if (n2 > 300 || n1 + n3 > 300 || n1 + n2 + n3 > 300) {
        l = 5;
    }
    if (level != nullptr) *level = l;
    if (mapFlag != nullptr) *mapFlag = flag;
    if (c3 != nullptr) *c3 = static_cast<u32>(n3);
}

// Raises the level from the class counts by the other findings in the result, and may change the
// result's state and bimodal count. The order matters: the carried values are merged last, so the
// record holds the merged level and state.
u32 ConditionRules(const FrameParams* p, AnomalyResult* result, u8* record, u32* mapFlag) {
    if (mapFlag != nullptr) *mapFlag = 0;
    if (p == nullptr || result == nullptr || !preproc::FrameFits(p)) return 0;
    PipelineState& carried = g_preprocPipeline;
    const u32 type = p->type;
    const u64 f = result->fingerCount;
    u32 level = 0;
    u32 flag = 0;
    u32 c3 = 0;
    ConditionClassCounts(type, p->pixels, result->fingerCount, result->classes, &level, &flag, &c3);
    // Level 9 needs over 30 % unusable pixels, or over 10 % when the state is 2. With a finger of
    // 8000 and 900 unusable pixels (11 %), the state decides.
    if (static_cast<u64>(c3) * 100 > f * 30 || (result->state == 2 && static_cast<u64>(c3) * 100 > f * 10)) level = 9;
    if (type == 7 || type == 23) level = level > result->stageLevel ? level : result->stageLevel;
    const bool bimodalState = result->state == 2;
    if (result->saturation == 2) {
        // A floor, not an assignment: a level of 9 found above survives.
        if (level < 8) level = 8;
        result->bimodal += 1;
    } else {
        if ((result->saturation == 1 || result->bimodal >= 1) && level < 6) level = 6;
        if (bimodalState) result->bimodal += 1;
    }
    // Bumps count just when nothing else raised the level, which is why this comes after the other
    // rules.
    if (level == 0 && result->bumpLevel > 0) level = 5;
    // The count was raised above, so a frame in state 2 that arrives with bimodal 1 reaches 2 and
    // moves to state 3 here.
    if (bimodalState && result->bimodal >= 2) result->state = 3;
    if (TypeIn(type, {7, 23, 24, 25, 26})) {
        // These types carry the condition across frames; mode 2 (a frame
        // that must not teach) reads the carried values without moving them.
        if (p->mode == 2) {
            // Takes the worse of the carried and the present value, so such a frame can look worse
            // than it is by itself, but not better.
            if (carried.carriedLevel > level) level = carried.carriedLevel;
            if (carried.carriedState > result->state) result->state = carried.carriedState;
        } else {
            // Overwrites even with a better value, so one good frame ends a carried condition.
            carried.carriedLevel = level;
            carried.carriedState = result->state;
        }
    }
    if (record != nullptr) {
        record[ICR_STATE] = static_cast<u8>(result->state);
        record[ICR_MODE] = static_cast<u8>(p->mode);
        record[ICR_BIMODAL] = static_cast<u8>(result->bimodal);
        record[ICR_LEVEL] = static_cast<u8>(level);
        record[ICR_COVERAGE] = static_cast<u8>((f * 100 + 50) / p->pixels);
    }
    if (mapFlag != nullptr) *mapFlag = flag;
    return level;
}

// Runs the stages on one frame and returns ALG_OK, an error, or a PREPROC_ code for the findings.
// Quality and coverage are set to 0 at the start and get their values at the very end, so any
// early return leaves them 0.
u32 PreprocessImage(ImageBuffer** output, u16* raw, u32 byteCount, PreprocState* state, SensorConfigWord config,
                    u32* calibrated, u32 modelParam, i32* quality, u32* coverage, u32* conditionWord,
                    u8* conditionRecord, PreprocStatistics* statistics) {
    if (quality != nullptr) *quality = 0;
    if (coverage != nullptr) *coverage = 0;
    if (output == nullptr || raw == nullptr || state == nullptr || calibrated == nullptr) return ALG_ERR_NULL;
    FrameParams p{};
    FrameParamsFromWord(config, state->modeWord, conditionWord != nullptr ? *conditionWord : 0, &p);
    if (!preproc::FrameFits(&p) || byteCount != p.pixels * 2) return ALG_API_BAD_ARGUMENT;
    const u32 pixels = p.pixels;
    const u32 type = p.type;
    const bool borderGroup = BorderGroup(type);

    // 1. The frame's own copy; the gain as it was when the frame came.
    FrameWork fw;
    if (!TryAssign<u16>(fw.frame, pixels)) return ALG_ERR_NO_MEMORY;
    // Calibration state and gain must be saved before PreprocessRawFrame works on the state; the
    // residual check and the type 24 step at the end need the values from before this frame.
    const u32 entryCalState = state->calState;
    std::memcpy(g_preprocPipeline.gainSnapshot, state->gainPlane, pixels * 2);
    std::memcpy(fw.frame.data(), raw, pixels * 2);
    // Cleared up front, so a call that ends early leaves no image of the previous frame in the
    // state.
    std::memset(state->imagePlane, 0, sizeof state->imagePlane);
    std::memset(state->imagePlaneAlt, 0, sizeof state->imagePlaneAlt);

    // 2, 3. Sanitised; without a base the frame can only become one.
    u16* frame = fw.frame.data();
    const u32 sanitised = PreprocessSanitiseFrame(&p, frame, borderGroup ? 1 : 0, *calibrated == 1 ? 1 : 0);
    if (sanitised != ALG_OK) return sanitised;
    // This path returns ALG_OK without touching the output image, whether or not the frame was
    // accepted as base; the caller must look at calibrated to tell.
    if (*calibrated != 1) {
        if (PreprocessBuildBase(frame, state, p.flagA, p.flagB, &g_rawCalibration.targetLevel, p.rows, p.cols, type) ==
            1) {
            *calibrated = 1;
        }
        return ALG_OK;
    }

    // 4. Records and planes of the frame, the output image, the base copy.
    if (!fw.Take(pixels, borderGroup, conditionRecord != nullptr) || !PrepareOutput(output, &p)) {
        return ALG_ERR_NO_MEMORY;
    }
    ImageBuffer* out = *output;
    u16* base = fw.base.data();
    // Worked on as a copy, because the interpolation below must not reach the base kept in the
    // state.
    std::memcpy(base, state->basePlane, pixels * 2);
    if (p.word == 2) InterpolateAlternateColumns(base, p.rows, p.cols);

    // 5. The finger.
    FingerMaskRecord* first = fw.first.get();
    // Has to come before either mask builder: both may return without writing, and FingerMaskDiff
    // also reads the threshold.
    ClearFingers(first, &p);
    FingerMaskRecord* working = first;
    if (borderGroup) {
        FingerMaskBlocks(frame, base, &p, first);
        // From here on first is the mask as found and working the filled one. The base and gain
        // correction gets the unfilled mask, the normalisation the filled one. For other types
        // both names mean the same record.
        working = fw.filled.get();
        FingerMaskFill(first, working, frame, &p);
    } else {
        FingerMaskDiff(frame, base, &p, first);
    }

    // 6, 7. Base and gain corrected, then normalised.
    RawFrameWorkRecord work{};
    u16* out1 = fw.aux.data();
    u16* out2 = out1 + pixels;
    u16* outputs[2] = {out1, out2};
    if (PreprocessRawFrame(frame, base, state, g_rawCalibration.targetLevel, &work, outputs, &p, first) != 1) {
        return ALG_ERR_NO_MEMORY;
    }
    NormaliseImage(state->calibratedPlane, state->imagePlane, &p, working, fw.lowContrast.get());

    // 8, 9. Where the image shows ridges; stripes across the finger.
    u8* textured = fw.textured.data();
    ImageBuffer imageView = PlaneView(state->imagePlane, p.cols, p.rows, 1);
    // TexturedAreaRatio at threshold 100, its means kept for the quality
    // measurement of the same image.
    const bool measured = preproc::TexturedMeans(&imageView, fw.means.data());
    // If the means could not be formed, TexturedAreaRatio does the same job on its own, and the
    // quality step later is given no means.
    if (measured) {
        preproc::TexturedShare(fw.means.data(), pixels, 100, textured, 255);
        std::memcpy(fw.measured.data(), state->imagePlane, pixels);
    } else {
        ImageBuffer texturedView = PlaneView(textured, p.cols, p.rows, 1);
        TexturedAreaRatio(&imageView, &texturedView, 1, 100, 255);
    }
    // Decides which pixels the stripe measures and the correlation look at: the finger mask with
    // flagC, otherwise the textured area.
    const u8* selection = p.flagC != 0 ? working->mask : textured;
    const u32 columns = preproc::ColumnsFlag(type);
    const u32 stripe = StripeMeasure(state->imagePlane, p.cols, p.rows, selection, columns);
    std::memcpy(out->data, state->imagePlane, pixels);
    // Reset no earlier than here, because FrameParamsFromWord read the previous frame's value at
    // the start of the call.
    state->modeWord = 0;

    // 10. The levelled alternative.
    u32 stripeAlt = 0;
    if (TakeAlternative(state, &p, working, selection, stripe, modelParam, &stripeAlt)) {
        std::memcpy(out->data, state->imagePlaneAlt, pixels);
        state->modeWord = 1;
    }

    // 11. Residual image.
    ResidualCheckInput residual{};
    // The record borrows everything it points to; the planes belong to fw and are gone once this
    // call returns.
    residual.output = out;
    residual.state = state;
    residual.params = &p;
    residual.working = working;
    residual.first = first;
    residual.texturedMask = textured;
    residual.workFrame = frame;
    residual.baseCopy = base;
    residual.targetLevel = g_rawCalibration.targetLevel;
    residual.work = &work;
    residual.out1 = out1;
    residual.out2 = out2;
    residual.entryCalState = entryCalState;
    u32 residualLevel = 0;
    u32 status = ResidualImageCheck(&residual, &residualLevel);

    // 12. Condition of the frame.
    bool levelNine = false;
    if (conditionRecord != nullptr) {
        std::memset(conditionRecord, 0, IMAGE_CONDITION_RECORD_SIZE);
        u8* classes = fw.classes.data();
        AnomalyResult anomaly{};
        anomaly.mode = p.mode;
        anomaly.sensorType = type;
        anomaly.fingerCount = working->fingerCount;
        anomaly.stageLevel = 0;
        anomaly.bandThreshold = 150;
        anomaly.classes = classes;
        // The base plane's values stay below 32768: read as i16 unchanged.
        AnomalyMapGate(frame, reinterpret_cast<const i16*>(base), state, working, config, conditionRecord, &anomaly);
        u32 mapFlag = 0;
        const u32 level = ConditionRules(&p, &anomaly, conditionRecord, &mapFlag);
        levelNine = level == 9;
        // The tag is written into the output pixels, so it must follow the residual check and
        // precede the comparison below. The types that carry their condition across frames get no
        // tag here.
        if (!TypeIn(type, {7, 23, 24, 25, 26})) WriteImageTag(out->data, classes, p.rows, p.cols, level, mapFlag);
    }

    // 13, 14. Quality and coverage; low contrast.
    i32 q = 0;
    u32 cv = 0;
    // The output may by now be the alternative or carry a tag. The saved means are reused just
    // when it is byte for byte the image they were formed from; otherwise quality is measured
    // afresh.
    const bool sameImage = measured && std::memcmp(out->data, fw.measured.data(), pixels) == 0;
    preproc::QualityCoverage(out, config, &q, &cv, sameImage ? fw.means.data() : nullptr);
    LowContrastRecord* lowContrast = fw.lowContrast.get();
    // The conditions are tested from left to right, so LowContrastCheck runs only for a poor
    // image, with quality under 35, that has no residual level and was flagged during
    // normalisation.
    if (p.flagC != 0 && type != 20 && q < 35 && residualLevel == 0 && lowContrast->flag != 0 &&
        LowContrastCheck(lowContrast, &p, conditionWord, state) == 1) {
        status = PREPROC_RESIDUAL;
        WriteImageTag(out->data, nullptr, p.rows, p.cols, 1, 0);
    }

    // 15, 16.
    if (levelNine) status = PREPROC_LEVEL_NINE;
    // Coverage too small to judge: the score is dropped, whatever was measured.
    if (cv < 6) q = 0;

    // 17, 18. The image kept with the state; for type 24 the gain learned
    // from a frame that repeats the last one is taken back.
    std::memcpy(state->modeWord == 1 ? state->imagePlaneAlt : state->imagePlane, out->data, pixels);
    // Must be last among the steps that use the state: it gets the finished output along with the
    // gain and calibration state saved on entry.
    if (type == 24) PreprocessRefreshBase(out, state->calState, state, g_preprocPipeline.gainSnapshot, entryCalState);

    if (statistics != nullptr) {
        // Filled in only when the call runs to the end; after an early return the caller's
        // statistics hold their old content.
        statistics->stripe = stripe;
        statistics->stripeAlt = stripeAlt;
        statistics->residualLevel = residualLevel;
        statistics->resultBits = (state->modeWord == 1 ? PREPROC_STAT_ALTERNATIVE : 0u) |
                                 (status == PREPROC_RESIDUAL ? PREPROC_STAT_RESIDUAL : 0u);
    }
    if (quality != nullptr) *quality = q;
    if (coverage != nullptr) *coverage = cv;
    return status;
}

}  // extern "C"

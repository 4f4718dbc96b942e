// The HV chips' dynamic DAC adjustment.
#include "sensor/SorvelHvSeries/hv_dac_adjust.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/tvq/SorvelHVSerUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_log.h"
#include "sensor/fp_impl.h"
#include "sensor/image_sample.h"

namespace {

// Pixels at or above this level count as saturated in mode 1.
constexpr s32 kSaturated = 3800;
// The largest distance one step covers.
constexpr s32 kMaxRange = 300;
// Rows and columns past the last multiple of 8 belong to no block: with 132 columns there are 16
// blocks across and 4 columns stay out of the grouping.
constexpr u32 kBlock = 8;
// Differences of extremes are divided by this with truncation, so blocks less than 32 levels apart
// count as equal.
constexpr s32 kBlockUnit = 32;

// The helpers in this namespace read and write the record without locking; they rely on the
// exported functions to hold this lock.
std::recursive_mutex g_lock;
using Guard = std::lock_guard<std::recursive_mutex>;

// Zero before the first set-up: dac_adjust_type then matches neither mode, so
// HVDefaultDacDynamicAdjust steps nothing.
DacDynamicAdjustArg g_arg;
// Mode 1's run counters: successive press means above the upper line
// (high) or below the lower one (low), and whether a sequence runs.
u16 g_posLowRun;
// While set, mode 1 also steps on press means between the two lines, until one lies in the target
// band.
u16 g_posAdjusting;
// Like the low counter it stops at 3, so it cannot overflow.
u16 g_posHighRun;

// trunc(x / divisor); 0 without a divisor.
s32 Units(s32 x) {
    // Written as a negation so that a NaN divisor also ends here.
    if (!(g_arg.divisor > 0.0f)) return 0;
    // With tcode 128 and factor 0.283 the divisor is 36.224, so a distance of 300 gives 8.28 and
    // thus 8 DAC units.
    return static_cast<s32>(static_cast<float>(x) / g_arg.divisor);
}

// Holds at the top value: a wrap to 0 would drop a long run below its limit.
u16 Incremented(u16 run) { return run == 0xFFFFu ? run : static_cast<u16>(run + 1u); }

// std::clamp requires min_dac <= max_dac. The set-up keeps to this for a nine-bit dacH, as min_dac
// is then at most 510 and below max_dac.
s32 Clamp(s32 dac) { return std::clamp<s32>(dac, g_arg.min_dac, g_arg.max_dac); }

// ---- mode 1 -----------------------------------------------------------------------------------------

// The press mean of mode 1 and whether the frame is fit to judge by (a
// frame of nearly all signal whose pixels were mostly left out is not).
// Saturated pixels are left out when they stand out of the base by less
// than the cut between the frame's two difference groups, or when the frame
// lies above its base in many places.
bool PositivePressMean(const u16* frame, const u16* base, u16 rows, u16 cols, s32* pressMean) {
    const u32 n = static_cast<u32>(rows) * cols;
    // HVDefaultDacDynamicAdjust turns away fewer than 3 rows or columns, so the subtractions
    // cannot go below 1 and the divisions by interior are defined.
    const u32 interior = static_cast<u32>(rows - 2) * static_cast<u32>(cols - 2);
    s64 lowSum = 0, highSum = 0;
    u32 low = 0, high = 0, neg = 0;
    for (u32 i = 0; i < n; ++i) {
        // Base minus frame: positive where the pixel lies below its base.
        const s32 d = static_cast<s32>(base[i]) - static_cast<s32>(frame[i]);
        if (d <= kSaturated) {
            ++low;
            lowSum += d;
        } else {
            ++high;
            highSum += d;
        }
        if (frame[i] > base[i]) ++neg;
    }
    s64 cut = 0;
    // With group means of 3900 and 300 the cut is 3800 - 3600 / 4 = 2900. Without a pixel in the
    // high group it stays 0, which the test below reads as "leave out every pixel above 3800".
    if (high != 0) {
        const s64 meanHigh = highSum / high;
        const s64 meanLow = low != 0 ? lowSum / low : 0;
        cut = kSaturated - (meanHigh - meanLow) / 4;
    }
    // True when more than a tenth of the pixels exceed their base; the product is 64-bit so that
    // it cannot overflow.
    const bool manyAbove = static_cast<u64>(n) < 10ull * neg;
    u32 nonZero = 0, taken = 0;
    u64 sum = 0;
    // The outermost rows and columns are skipped for the mean, although they counted for the
    // difference groups and for neg.
    for (u32 r = 1; r + 1 < rows; ++r) {
        for (u32 c = 1; c + 1 < cols; ++c) {
            const u32 i = r * cols + c;
            const s32 f = frame[i];
            const s32 d = static_cast<s32>(base[i]) - f;
            if (f != 0) ++nonZero;
            const bool leftOut = f > kSaturated && ((d < cut || cut == 0) || (manyAbove && f > base[i]));
            if (!leftOut) {
                sum += static_cast<u64>(f);
                ++taken;
            }
        }
    }
    *pressMean = taken != 0 ? static_cast<s32>(sum / taken) : 0;
    const double ratio = static_cast<double>(nonZero) / interior;
    const double takenFraction = static_cast<double>(taken) / interior;
    // Over 95% non-zero pixels with at most 40% of them taken makes the frame unfit. Both
    // fractions are relative to the interior, not to the whole frame.
    return !(ratio > 0.95 && takenFraction <= 0.4);
}

// One unit of movement for a distance: trunc(min(x, 300) / divisor), at
// least 1.
s32 PositiveStep(s32 x) {
    if (x > kMaxRange) {
        WQ_LOGT("temp_middle = 300");
        x = kMaxRange;
    }
    // The minimum of 1 keeps a sequence moving when the distance is less than one unit or there is
    // no divisor.
    return std::max<s32>(1, Units(x));
}

// Expects pm above upper_target_line. For pm 3100 the distance 400 is cut to 300, which at divisor
// 36.224 adds 8, and the sum is held at max_dac.
s32 Raised(s32 dac, s32 pm) { return std::min<s32>(dac + PositiveStep(pm - g_arg.upper_target_line), g_arg.max_dac); }

s32 Lowered(s32 dac, s32 pm) {
    const s32 step = PositiveStep(g_arg.lower_target_line - pm);
    // Lands on min_dac when a full step would pass it: from 150 with min_dac 148 and step 5 the
    // result is 148.
    return dac < g_arg.min_dac + step ? g_arg.min_dac : dac - step;
}

// Counts runs outside the lines and steps from the caller's DAC value, not from the record's. The
// first two press means beyond a line only count; the third starts the sequence and takes the
// first step.
void PositiveAdjust(const u16* frame, const u16* base, u16 rows, u16 cols, s16* dacInOut, u16 defaultDacH) {
    // Only the stored default changes here; min_dac and max_dac stay as the set-up derived them.
    g_arg.hv_dac_data_h_otp = defaultDacH;
    s32 pm = 0;
    const bool judge = PositivePressMean(frame, base, rows, cols, &pm);
    // Stored before the fitness check, so the record shows the mean even when the frame causes no
    // step. The counters and *dacInOut are then left alone.
    g_arg.press_mean = static_cast<s16>(pm);
    if (!judge) return;
    s32 dac = static_cast<u16>(*dacInOut) & 0x1FF;
    if (pm > g_arg.lineA) {
        // A low run of 3 is kept until the high run reaches 3 as well, and only the running
        // sequence stops. A shorter low run is broken and starts again at 0.
        if (g_posLowRun > 2) {
            g_posAdjusting = 0;
        } else {
            g_posLowRun = 0;
        }
        // Stays at 3 while the press means remain above the line, so each further one raises
        // again.
        if (g_posHighRun < 3) ++g_posHighRun;
        if (g_posHighRun >= 3) {
            g_posLowRun = 0;
            g_posAdjusting = 1;
            dac = Raised(dac, pm);
        }
    } else if (pm < g_arg.lineB) {
        // The mirror of the branch above: a finished high run outlasts the first two low press
        // means.
        if (g_posHighRun > 2) {
            g_posAdjusting = 0;
        } else {
            g_posHighRun = 0;
        }
        if (g_posLowRun < 3) ++g_posLowRun;
        if (g_posLowRun >= 3) {
            g_posHighRun = 0;
            g_posAdjusting = 1;
            dac = Lowered(dac, pm);
        }
    } else if (g_posAdjusting != 0) {
        // Being back inside the outer lines is not enough to stop: 2900 is below 3000 but above
        // 2700, so dac_h is still raised.
        if (pm > g_arg.upper_target_line) {
            dac = Raised(dac, pm);
        } else if (pm < g_arg.lower_target_line) {
            dac = Lowered(dac, pm);
        } else {
            // Back in the band: the sequence ends.
            g_posLowRun = g_posHighRun = g_posAdjusting = 0;
        }
    } else {
        // Only unfinished runs are broken. A run left at 3 remains, so the next press mean beyond
        // its line steps at once.
        if (g_posLowRun < 3) g_posLowRun = 0;
        if (g_posHighRun < 3) g_posHighRun = 0;
    }
    *dacInOut = static_cast<s16>(dac & 0x1FF);
    // The record gets the same value, because SorvelHvSerDynamicAdjustDac takes the result from
    // there.
    g_arg.dac_data_h_dynamic = *dacInOut;
}

// ---- mode 2 -----------------------------------------------------------------------------------------

// The press mean of the record's image: the mean of the bright pixels of
// the larger of two block groups, the blocks grouped by how far their
// extremes lie from the others'.
u32 ReversePressMean() {
    const u16* frame = g_arg.image;
    const u32 rows = g_arg.rows, cols = g_arg.cols;
    // Returning 1 makes ReverseAdjust skip the step; press_mean keeps its earlier value.
    if (frame == nullptr || rows == 0 || cols == 0) return 1;
    const u32 blockRows = rows / kBlock, blockCols = cols / kBlock;
    const u32 blocks = blockRows * blockCols;
    // The minimum starts above and the maximum at the bottom of the 12-bit range, so the first
    // pixel of a block replaces both.
    std::vector<s32> lo(blocks, 10000), hi(blocks, 0);
    for (u32 bi = 0; bi < blockRows; ++bi) {
        for (u32 bj = 0; bj < blockCols; ++bj) {
            const u32 b = bi * blockCols + bj;
            // The frame's outer rows and columns are kept out of the extremes, although the group
            // sums further down do include them.
            const u32 r0 = std::max(1u, kBlock * bi), r1 = std::min(rows - 1, kBlock * bi + kBlock);
            const u32 c0 = std::max(1u, kBlock * bj), c1 = std::min(cols - 1, kBlock * bj + kBlock);
            for (u32 r = r0; r < r1; ++r) {
                for (u32 c = c0; c < c1; ++c) {
                    const s32 v = frame[r * cols + c];
                    lo[b] = std::min(lo[b], v);
                    hi[b] = std::max(hi[b], v);
                }
            }
        }
    }
    u64 total = 0, count = 0;
    // Zero pixels are left out, as they would pull the mean down and let more pixels pass as
    // bright.
    for (u32 i = 0; i < rows * cols; ++i) {
        if (frame[i] != 0) {
            total += frame[i];
            ++count;
        }
    }
    const u64 mean = count != 0 ? total / count : 0;
    std::vector<s64> score(blocks, 0);
    // A block's score is its squared distance to the other blocks, summed over both extremes.
    // Maxima 320 levels apart give 10 units and add 100; the block itself adds 0. Blocks unlike
    // the rest score highest. The work grows with the square of the block count.
    for (u32 b = 0; b < blocks; ++b) {
        for (u32 k = 0; k < blocks; ++k) {
            const s64 dh = (hi[k] - hi[b]) / kBlockUnit;
            const s64 dl = (lo[k] - lo[b]) / kBlockUnit;
            score[b] += dh * dh + dl * dl;
        }
    }
    s64 mid = 0;
    if (blocks != 0) {
        const auto [mn, mx] = std::minmax_element(score.begin(), score.end());
        // Halfway between the lowest and highest score. When all scores are equal, each block
        // falls into group A.
        mid = (*mn + *mx) / 2;
    }
    u64 sumA = 0, countA = 0, sumB = 0, countB = 0;
    for (u32 bi = 0; bi < blockRows; ++bi) {
        for (u32 bj = 0; bj < blockCols; ++bj) {
            const bool groupA = score[bi * blockCols + bj] <= mid;
            for (u32 r = kBlock * bi; r < kBlock * bi + kBlock; ++r) {
                for (u32 c = kBlock * bj; c < kBlock * bj + kBlock; ++c) {
                    const u16 v = frame[r * cols + c];
                    // Strictly above the mean: in a uniform frame no pixel passes and both groups
                    // stay empty.
                    if (v <= mean) continue;
                    (groupA ? sumA : sumB) += v;
                    ++(groupA ? countA : countB);
                }
            }
        }
    }
    u64 pm = 0;
    // Equal counts go to group B. The tests also rule out a division by zero, and pm stays 0 when
    // both groups are empty.
    if (countA > countB) {
        pm = sumA / countA;
    } else if (countB != 0) {
        pm = sumB / countB;
    }
    g_arg.press_mean = static_cast<s16>(static_cast<u16>(pm));
    // A mean above 4095 does not fit a 12-bit level and stops the step, though press_mean has been
    // written by then.
    return (pm & 0xFFFFu) > 4095u ? 1u : 0u;
}

// Here lineA is the low line and lineB the high one, the reverse of mode 1. A press mean between
// them clears both runs but leaves start_adjust, so a started sequence goes on until OneStep finds
// its target reached.
void Judge() {
    const s32 pm = g_arg.press_mean;
    g_arg.lowRun = pm < g_arg.lineA ? Incremented(g_arg.lowRun) : 0;
    g_arg.highRun = pm > g_arg.lineB ? Incremented(g_arg.highRun) : 0;
    if (g_arg.highRun >= g_arg.highRunLimit) {
        g_arg.start_adjust = DAC_ADJUST_LOWER;
    } else if (g_arg.lowRun >= g_arg.lowRunLimit) {
        g_arg.start_adjust = DAC_ADJUST_UPPER;
    }
    WQ_LOGT("start_adjust = 0x%x, press_mean = 0x%x.", g_arg.start_adjust, static_cast<u32>(pm));
    WQ_LOGT("lower_target_line = 0x%x, upper_target_line = 0x%x.", g_arg.lower_target_line, g_arg.upper_target_line);
}

void OneStep() {
    Judge();
    const s32 pm = g_arg.press_mean;
    s32 d = 0;
    // LOWER means that the level has to come down, which takes a higher dac_h. The target is the
    // near edge of the band, 3000, so a press mean of 3400 gives a distance of 400.
    if (g_arg.start_adjust == DAC_ADJUST_LOWER) {
        d = pm - g_arg.lower_target_line;
        if (d <= 0) {
            WQ_LOGT("start_adjust = LOWER_ADJUST");
            // Without this the finished run would still be at its limit and the next Judge could
            // start the sequence again.
            g_arg.highRun = 0;
            g_arg.start_adjust = DAC_ADJUST_NONE;
            return;
        }
    } else if (g_arg.start_adjust == DAC_ADJUST_UPPER) {
        d = g_arg.upper_target_line - pm;
        if (d <= 0) {
            WQ_LOGT("start_adjust = UPPER_ADJUST");
            g_arg.lowRun = 0;
            g_arg.start_adjust = DAC_ADJUST_NONE;
            return;
        }
    } else {
        return;
    }
    s32 range = d;
    // Integer division puts the cut at 303, not 301: 302 / 3 is 100 and passes whole, while 303 /
    // 3 is 101 and becomes 300.
    if (d / 3 > 100) {
        range = kMaxRange;
        WQ_LOGT("AdjustRange == 300");
    } else {
        WQ_LOGT("AdjustRange = AdjustMaxRange");
    }
    // Unlike mode 1 there is no minimum step: a distance of 30 at divisor 36.224 gives 0 and dac_h
    // stays put.
    const s32 adc = Units(range);
    WQ_LOGT("AdcRange = 0x%x.", static_cast<u32>(adc));
    s32 dac = g_arg.dac_data_h_dynamic;
    if (g_arg.start_adjust == DAC_ADJUST_UPPER) {
        dac -= adc;
        WQ_LOGT("UPPER_ADJUST, pDacDynamicAdjustArg->dac_data_h_dynamic = 0x%x.", static_cast<u32>(dac));
    } else {
        dac += adc;
        WQ_LOGT("LOWER_ADJUST, pDacDynamicAdjustArg->dac_data_h_dynamic = 0x%x.", static_cast<u32>(dac));
    }
    g_arg.dac_data_h_dynamic = static_cast<s16>(Clamp(dac));
    WQ_LOGT("Last----pDacDynamicAdjustArg->dac_data_h_dynamic = 0x%x.",
            static_cast<u32>(static_cast<u16>(g_arg.dac_data_h_dynamic)));
}

// Covers mode 2 only; the mode 1 counters are separate and are cleared by the set-up.
void ResetRuns() {
    g_arg.lowRun = g_arg.highRun = 0;
    g_arg.start_adjust = DAC_ADJUST_NONE;
}

void ReverseAdjust(u16* frame, s16* dacOut) {
    // Taken before anything moves, since mode 2 hands back the value the frame was captured with,
    // as the record knows it.
    const s16 before = g_arg.dac_data_h_dynamic;
    g_arg.image = frame;
    if (ReversePressMean() == 0) {
        WQ_LOGT("start to adjust dac");
        const s32 pm = g_arg.press_mean;
        if (pm > g_arg.saturationLow && pm < g_arg.saturationHigh) {
            WQ_LOGT("call  HVDacAdjustNotSaturation");
            OneStep();
        } else {
            WQ_LOGT("call  HVDacAdjustSaturation");
            // Within this branch a mean above saturationLow is at least 3600, so dac_h goes
            // straight back to the calibrated value.
            if (pm > g_arg.saturationLow) {
                g_arg.dac_data_h_dynamic = static_cast<s16>(g_arg.hv_dac_data_h_otp);
                ResetRuns();
            } else {
                // A very low level first jumps to a fixed distance below the calibrated value:
                // with 151 and divisor 36.224 that is 151 - 16 = 135. Once dac_h is there or
                // lower, the ordinary step takes over.
                const s32 floor = std::max<s32>(0, g_arg.hv_dac_data_h_otp - Units(g_arg.saturationRange));
                if (g_arg.dac_data_h_dynamic > floor) {
                    g_arg.dac_data_h_dynamic = static_cast<s16>(floor);
                    ResetRuns();
                } else {
                    OneStep();
                }
            }
        }
        WQ_LOGT("press_mean=%d dac_data_h_dynamic = 0x%x,  max_dac = 0x%x min_dac = 0x%x.", pm,
                static_cast<u32>(static_cast<u16>(g_arg.dac_data_h_dynamic)), static_cast<u32>(g_arg.max_dac),
                static_cast<u32>(g_arg.min_dac));
    }
    // The frame is the caller's: the record keeps no pointer to it.
    g_arg.image = nullptr;
    *dacOut = before;
}

}  // namespace

extern "C" {

void HVDacDynamicAdjustArgInit(const DacDynamicAdjustInit* init) {
    if (init == nullptr || init->rows == 0 || init->cols == 0 || init->tcode == 0) {
        WQ_LOGT("params err");
        return;
    }
    Guard g(g_lock);
    DacDynamicAdjustArg& a = g_arg;
    a.chip_type = init->chip_type;
    a.dac_adjust_type = init->dac_adjust_type;
    a.rows = init->rows;
    a.cols = init->cols;
    a.hv_tcode_data_otp = init->tcode;
    a.hv_dac_data_h_otp = init->dacH;
    // The divisor turns image levels into DAC units. A tcode of 128 gives 36.224 with the first
    // factor and 41.728 with the second.
    switch (init->chip_type) {
        case 22:
        case 24:
        case 25:
        case 26:
        case 27:
        case 30:
        case 34:
            a.divisor = static_cast<float>(init->tcode * 0.283);
            break;
        case 28:
        case 29:
            a.divisor = static_cast<float>(init->tcode * 0.326);
            break;
        default:
            break;  // keeps the previous divisor
    }
    if (!(a.divisor > 0.0f)) WQ_LOGW("no divisor for chip type %d: dac_h stays within one step", init->chip_type);
    a.dac_data_h_dynamic = static_cast<s16>(init->dacH);
    WQ_LOGI("hv_tcode_data_otp = 0x%x, hv_dac_data_h_otp = 0x%x, dac_data_h_dynamic = 0x%x", a.hv_tcode_data_otp,
            a.hv_dac_data_h_otp, static_cast<u32>(static_cast<u16>(a.dac_data_h_dynamic)));
    // Another type leaves the lines and ranges of the previous set-up in place, and the bounds
    // below are then derived from those.
    if (init->dac_adjust_type == DAC_ADJUST_MODE_TX_POSITIVE) {
        a.lineA = 3000;
        a.lineB = 800;
        a.upper_target_line = 2700;
        a.lower_target_line = 1100;
        a.reserved = 1900;
        a.minRange = 300;
        a.maxRange = 800;
    } else if (init->dac_adjust_type == DAC_ADJUST_MODE_TX_REVERSE) {
        a.lineA = 1000;
        a.lineB = 3300;
        a.upper_target_line = 1300;
        a.lower_target_line = 3000;
        a.minRange = 1600;
        a.maxRange = 100;
    }
    a.saturationLow = 400;
    a.saturationHigh = 3600;
    a.saturationRange = 600;
    a.coverage = 0.0f;
    const s32 dacH = init->dacH;
    // Needs the divisor and minRange set above. In mode 1 with dacH 151 and divisor 36.224 the
    // bounds become 150 - 8 = 142 and 22 + 151 + 1 = 174.
    a.min_dac = static_cast<s16>(std::max<s32>(0, (dacH - 1) - Units(a.minRange)));
    WQ_LOGI("g_dynamic_dac_adjust_arg.min_dac = 0x%x.", static_cast<u32>(a.min_dac));
    a.lowRunLimit = a.highRunLimit = 3;
    a.max_dac = static_cast<s16>(std::min<s32>(DAC_ADJUST_MAX_DAC, Units(a.maxRange) + dacH + 1));
    a.press_mean = 0;
    a.image = nullptr;
    ResetRuns();
    g_posLowRun = g_posAdjusting = g_posHighRun = 0;
    WQ_LOGI("dacAdjust_version_00.00.06");
}

void HVDacDynamicGetAdjustArg(DacDynamicAdjustArg* out) {
    if (out == nullptr) {
        WQ_LOGT("params err");
        return;
    }
    // Copying under the lock keeps a concurrent step from leaving a half-updated copy.
    Guard g(g_lock);
    *out = g_arg;
}

void HVDefaultDacDynamicAdjust(u16* frame, const u16* base, u16 rows, u16 cols, s16* dac, u16 defaultDacH) {
    // Three rows and columns are the least that leave an interior pixel for the mode 1 mean.
    if (frame == nullptr || base == nullptr || dac == nullptr || rows < 3 || cols < 3) {
        WQ_LOGT("params err");
        return;
    }
    Guard g(g_lock);
    WQ_LOGT("dac_adjust_type = 0x%x, chip_type = %d, start_adjust = 0x%x", g_arg.dac_adjust_type,
            static_cast<int>(g_arg.chip_type), g_arg.start_adjust);
    if (g_arg.dac_adjust_type == DAC_ADJUST_MODE_TX_POSITIVE) {
        PositiveAdjust(frame, base, rows, cols, dac, defaultDacH);
    } else if (g_arg.dac_adjust_type == DAC_ADJUST_MODE_TX_REVERSE) {
        // The press mean reads the record's geometry: it must be the frame's.
        g_arg.rows = rows;
        g_arg.cols = cols;
        ReverseAdjust(frame, dac);
    }
    WQ_LOGT("press_mean = %d min_dac = 0x%x hv_dac_data_h_otp = 0x%x max_dac = 0x%x cur_dac = 0x%x",
            static_cast<int>(g_arg.press_mean), static_cast<u32>(g_arg.min_dac), g_arg.hv_dac_data_h_otp,
            static_cast<u32>(g_arg.max_dac), static_cast<u32>(static_cast<u16>(g_arg.dac_data_h_dynamic)));
}

void DacAdjustOneStep(void) {
    Guard g(g_lock);
    OneStep();
}

void JudgeAdjustTarget(void) {
    Guard g(g_lock);
    Judge();
}

u32 HVDacAdjustCalcPressMean(void) {
    Guard g(g_lock);
    return ReversePressMean();
}

u16 dynamic_dac_adjust_find_min_dac(const u16 dacs[4]) {
    if (dacs == nullptr) return 0;
    const u16 m = *std::min_element(dacs, dacs + 4);
    WQ_LOGT("min_dac_h=0x%04x", m);
    return m;
}

void dynamic_dac_adjust_set_dacH(u16 newDacH, u16 dacs[4]) {
    if (dacs == nullptr) return;
    // Must be read before the loop, which overwrites the values it is taken from.
    const u16 m = dynamic_dac_adjust_find_min_dac(dacs);
    for (u32 i = 0; i < 4; ++i) {
        // One common offset keeps the differences between the four: 150, 155, 160, 152 with new
        // value 160 become 160, 165, 170, 162. Moving down cannot go below 0, as no value is
        // smaller than m.
        if (newDacH >= m) {
            dacs[i] = static_cast<u16>((dacs[i] + (newDacH - m)) & 0x1FFu);
        } else {
            dacs[i] = static_cast<u16>(dacs[i] - (m - newDacH));
        }
    }
    WQ_LOGV("current dac value: 0x%x 0x%x 0x%x 0x%x", dacs[0], dacs[1], dacs[2], dacs[3]);
}

u32 SorvelHvSerDynamicAdjustDac(FingerPrintContext* ctx, const u8* frame, const void* base, u16* dacs, u32 bytes) {
    const FingerPrintInfo* info = ctx != nullptr && ctx->fingerPrint != nullptr ? ctx->fingerPrint->Info : nullptr;
    if (info == nullptr || frame == nullptr || base == nullptr || dacs == nullptr || bytes < FpGetImageSize(info)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u16 stepped = 0;
    if (HVDacDynamicAdjustUnify(reinterpret_cast<const u16*>(frame), static_cast<const u16*>(base),
                                FpGetImageSize(info), info->imageRows, info->imageCols, &stepped, nullptr,
                                DAC_ADJUST_DEFAULT_DAC_H) != TVQ_OK) {
        WQ_FAILED();
        return 0;
    }
    // The new value is the record's (mode 2 hands back the previous one).
    DacDynamicAdjustArg arg;
    HVDacDynamicGetAdjustArg(&arg);
    const u16 dacH = static_cast<u16>(arg.dac_data_h_dynamic);
    WQ_LOGT("calibrated dac_h:0x%x default_dac_h:0x%x", dacH, DAC_ADJUST_DEFAULT_DAC_H);
    // For this chip the record follows the smallest of the four DACs, and the others move along
    // with it.
    if (info->chipType == CHIP_TYPE_SORVEL_HU_HV) {
        dynamic_dac_adjust_set_dacH(dacH, dacs);
    } else {
        dacs[0] = dacH;
    }
    return 1;
}

}  // extern "C"

// Per-frame anomaly classification of the gated sensor types: the pixel
// routines (descent directions, accumulation along them, thresholds with
// region growing, mask trimming, window counts), the drop analysis (types 4,
// 11, 12, 16), the extreme analysis (types 17, 18, 24, 25, 26) and the
// bright-area marking that both share.
//
// Classes go to the AnomalyResult's class bytes: 3 unusable, 2 and 1
// suspicious, 0 normal. No step lowers a class 3 set earlier in the frame.
//
// Neighbours are numbered in one order everywhere: left, right, up, down,
// up-left, down-left, up-right, down-right. A direction plane holds that
// number, or a negative value (-1, or 255 read as signed) for none.
#include "preprocess/preprocess_api.h"
#include "preprocess/anomaly_work.h"
#include "preprocess/filters.h"

namespace {

using anomaly::CountSet;
using anomaly::Plane;

// Both tables are indexed by the same direction number, so their entries must stay paired. The
// order also settles ties: LargestSteps keeps the first of several equal steps.
constexpr i32 kStepX[8] = {-1, 1, 0, 0, -1, -1, 1, 1};
constexpr i32 kStepY[8] = {0, 0, -1, 1, -1, 1, -1, 1};
// These are direction numbers into the step tables, not offsets. The order sets how RegionGrow4
// pushes its neighbours, but not which pixels end up marked.
constexpr i32 kFour[4] = {2, 0, 1, 3};  // up, left, right, down

// Does no bounds check, so the caller must know that the neighbour exists. With 100 columns, pixel
// 250 and direction 6 (up-right) give 250 - 100 + 1 = 151.
i64 Neighbour(i64 i, i32 direction, u32 cols) { return i + kStepY[direction] * static_cast<i64>(cols) + kStepX[direction]; }

// True when all eight neighbours lie inside the image. Adding 1 to the coordinate, rather than
// subtracting it from the size, keeps the unsigned test right for a size of 0.
bool Inner(u32 y, u32 x, u32 rows, u32 cols) { return y >= 1 && x >= 1 && y + 1 < rows && x + 1 < cols; }

i32 Max32(i32 a, i32 b) { return a > b ? a : b; }
i32 Min32(i32 a, i32 b) { return a < b ? a : b; }

// Rounded mean of the values in [1, limit); 0 when there is none.
i64 MeanBelow(const i16* image, u64 pixels, i32 limit) {
    i64 sum = 0;
    i64 n = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (image[i] >= 1 && image[i] < limit) {
            sum += image[i];
            ++n;
        }
    }
    // Adding n / 2 rounds to nearest: 10 and 11 give (21 + 1) / 2 = 11. Each counted value is at
    // least 1, so a result of 0 can only mean that nothing was counted.
    return n == 0 ? 0 : (sum + n / 2) / n;
}

// Largest positive step from each masked pixel to a masked neighbour, in
// either sense: toward a lower value (drop, direction out) and toward a higher
// one (rise), over every pixel of the image, row by row. Unmasked pixels and
// pixels without such a step get 0 and -1.
template <typename Visit>
void LargestSteps(const i16* image, const u8* mask, u32 rows, u32 cols, Visit visit) {
    // Flat index offsets for this width, worked out once. They are valid only for a neighbour
    // known to lie inside the image, which is why border pixels get the coordinate test below.
    i64 offset[8];
    for (i32 d = 0; d < 8; ++d) offset[d] = kStepY[d] * static_cast<i64>(cols) + kStepX[d];
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            i32 drop = 0;
            i32 dropDirection = -1;
            i32 rise = 0;
            i32 riseDirection = -1;
            if (mask[i] != 0) {
                const bool inner = Inner(y, x, rows, cols);
                const i32 here = image[i];
                for (i32 d = 0; d < 8; ++d) {
                    // An inner pixel has all its neighbours, so only the border pays for the
                    // coordinate test. Without it, a left step from column 0 would land at the end
                    // of the row above.
                    if (!inner) {
                        const i64 ny = static_cast<i64>(y) + kStepY[d];
                        const i64 nx = static_cast<i64>(x) + kStepX[d];
                        if (ny < 0 || nx < 0 || ny >= rows || nx >= cols) continue;
                    }
                    const u64 q = static_cast<u64>(static_cast<i64>(i) + offset[d]);
                    if (mask[q] == 0) continue;
                    const i32 diff = here - image[q];
                    // The strict comparison starts from 0, so equal neighbours give no direction
                    // and the first of equal drops wins. A pixel of 500 with 480 on both left and
                    // right gets drop 20 and direction 0.
                    if (diff > drop) {
                        drop = diff;
                        dropDirection = d;
                    }
                    if (-diff > rise) {
                        rise = -diff;
                        riseDirection = d;
                    }
                }
            }
            visit(i, drop, dropDirection, rise, riseDirection);
        }
    }
}

// Sum of steps along a direction chain from pixel i, at most limit values,
// starting with the pixel's own and ending after a pixel without direction.
template <typename Step, typename Direction>
i64 ChainSum(const Step* steps, const Direction* directions, u64 i, u32 cols, u32 limit) {
    i64 sum = 0;
    i64 at = static_cast<i64>(i);
    for (u32 k = 0; k < limit; ++k) {
        // The value is added before the direction is tested, so the last pixel of a chain still
        // counts: steps 30, 20 and 0 give 50. The walk trusts the directions to stay inside the
        // image, as those written by LargestSteps do.
        sum += steps[at];
        const i32 d = static_cast<i32>(directions[at]);
        // Accepts both encodings of "none": -1 from a signed plane and 255 from an unsigned one.
        if (d < 0 || d > 7) break;
        at = Neighbour(at, d, cols);
    }
    return sum;
}

// Passing the value as its own limit in mode 1 makes this a raise: lower classes move up to value,
// while equal or higher ones stay.
void SetClassWhere(u8* classes, const u8* marks, u64 pixels, u8 value) {
    ClassFill(classes, marks, static_cast<u32>(pixels), value, 1, value);
}

// Thresholds of the extreme classifications from the accumulation levels Y
// and the parameter words; repeated adds the repeat offset.
struct ExtremeThresholds {
    // Centre of the accumulation levels, from which the other two are measured. It is not itself
    // the threshold called middle.
    i32 mid;
    i32 high;
    // The lower of the two working thresholds: sums above it, but not above high, are graded less
    // severely. It also bounds from below the level down to which seeds may grow.
    i32 middle;
};

ExtremeThresholds ExtremeThresholdsOf(const ExtremeRecord* y, const AnomalyParams* params, bool repeated) {
    const i32* w = params->w;
    const i32 mid = (y->w[XR_MEDIAN] + y->w[XR_BAND_MEAN]) / 2;
    const i32 spread = y->w[XR_LEVEL_80] - mid;
    const i32 rep = repeated ? w[AP_REPEAT_OFFSET] : 0;
    // Half the spread, but 50 for any spread under 100, so a narrow distribution still leaves a
    // gap above mid. With mid 50 and an 80 level of 250 the spread is 200, and middle starts from
    // 50 + 100 = 150 before its two limits apply.
    const i32 h = spread < 100 ? 50 : spread / 2;
    ExtremeThresholds t;
    t.mid = mid;
    // w[1] is a percentage of the distance from mid to the 90 level. With mid 50, that level at
    // 350 and w[1] at 120, the result is 300 * 120 / 100 + 50 = 410, plus the repeat offset if
    // set, and no less than the floor. The product is taken in 64 bits before the division.
    t.high = Max32(w[AP_EXTREME_FLOOR],
                   static_cast<i32>(rep + static_cast<i64>(y->w[XR_LEVEL_90] - mid) * w[1] / 100 + mid));
    // The upper limit is applied first and the lower one last, so w[4] - 50 wins if the two
    // conflict.
    t.middle = Max32(Min32(mid + h, w[0] - 50), w[4] - 50);
    return t;
}

// With 51 or more class-3 pixels counted, the seeds grow over U and every
// grown pixel becomes class 3.
void GrowExtremeSeeds(const u16* u, const ExtremeThresholds& t, const AnomalyParams* params, u32 counted, u8* classes,
                      u8* seeds, u32 rows, u32 cols) {
    // Below this count the seeds stay as the classifier left them, and its per-pixel classes stand
    // alone.
    if (counted < 51) return;
    // Growth may go below the high threshold by the grow offset, but never below middle. The grown
    // marks replace the seeds in the caller's plane.
    RegionGrow8(reinterpret_cast<const i16*>(u), Max32(t.middle, t.high - params->w[AP_GROW_OFFSET]), seeds, cols, rows);
    SetClassWhere(classes, seeds, static_cast<u64>(rows) * cols, ANOMALY_CLASS_UNUSABLE);
}

// Marks the region pixels 1 (above split) or 2 in the condition record.
void MarkTwoPopulations(u8* record, const i16* v, const u8* region, u64 pixels, i32 split) {
    for (u64 i = 0; i < pixels; ++i) {
        // A value equal to split goes to population 2. Pixels outside the region are not written,
        // so the caller clears the record first.
        if (region[i] != 0) record[i] = v[i] > split ? 1 : 2;
    }
}

}  // namespace

extern "C" {

u32 DescentDirections(const i16* image, const u8* mask, u32 rows, u32 cols, u16* drop, i16* direction) {
    if (image == nullptr || mask == nullptr || drop == nullptr || direction == nullptr) return ALG_ERR_NULL;
    // Keeps only the downhill half of the search. The drop and direction planes must be used
    // together, since each drop is the difference to the neighbour its direction names.
    LargestSteps(image, mask, rows, cols, [=](u64 i, i32 d, i32 dd, i32, i32) {
        drop[i] = static_cast<u16>(d);
        direction[i] = static_cast<i16>(dd);
    });
    return ALG_OK;
}

u32 ExtremeDifferences(const i16* image, const u8* mask, u32 rows, u32 cols, u16* drop, u8* dropDirection,
                       i16* rise, u8* riseDirection) {
    if (image == nullptr || mask == nullptr || drop == nullptr || dropDirection == nullptr || rise == nullptr ||
        riseDirection == nullptr)
        return ALG_ERR_NULL;
    i64 sum = 0;
    // Starting at 1 keeps the division valid when no pixel has a step, and pulls the mean slightly
    // down: steps of 10 and 20 give (30 + 1) / 3 = 10.
    i64 n = 1;
    LargestSteps(image, mask, rows, cols, [&](u64 i, i32 d, i32 dd, i32 r, i32 rd) {
        drop[i] = static_cast<u16>(d);
        dropDirection[i] = static_cast<u8>(dd < 0 ? 255 : dd);
        rise[i] = static_cast<i16>(r);
        riseDirection[i] = static_cast<u8>(rd < 0 ? 255 : rd);
        // A pixel on a slope can have both a drop and a rise, and then enters the mean twice.
        if (d > 0) {
            sum += d;
            ++n;
        }
        if (r > 0) {
            sum += r;
            ++n;
        }
    });
    return static_cast<u32>((sum + n / 2) / n);
}

void DropAccumulate(const i16* image, const u16* drops, const i16* directions, const u8* mask, u32 rows, u32 cols,
                    i32 stopLevel, i32 startLevel, i16* out, u32 stepLoss) {
    if (image == nullptr || drops == nullptr || directions == nullptr || mask == nullptr || out == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) {
        out[i] = 0;
        // startLevel decides which pixels may begin a walk, while stopLevel below decides where a
        // walk ends, so the two can be tuned apart.
        if (mask[i] == 0 || image[i] <= startLevel) continue;
        i64 sum = 0;
        i64 at = static_cast<i64>(i);
        for (u32 step = 0; step < 4; ++step) {
            const i32 d = directions[at];
            // Tested on the pixel being left, so a walk may still end on a pixel below stopLevel,
            // but goes no further from there.
            if (d < 0 || d > 7 || image[at] < stopLevel) break;
            const i64 next = Neighbour(at, d, cols);
            // With stepLoss 1 a step landing more than 50 below stopLevel is refused and its drop
            // not counted. For 900, 700, 620, 540 and stopLevel 600 the sum is 200 + 80 = 280,
            // because 540 is below 550. With stepLoss 0 the last 80 is added too, giving 360.
            if (stepLoss == 1 && image[next] < stopLevel - 50) break;
            sum += drops[at];
            at = next;
        }
        out[i] = static_cast<i16>(sum);
    }
}

void RiseAccumulate(const i16* image, const u16* drops, const i16* directions, const u8* mask, u32 rows, u32 cols,
                    i32 limit, i16* out) {
    if (image == nullptr || drops == nullptr || directions == nullptr || mask == nullptr || out == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) {
        // Follows the same downhill directions as DropAccumulate, but starts from pixels below
        // limit and has no stop level. The chain ends after four values or at a pixel without a
        // direction.
        out[i] = (mask[i] != 0 && image[i] < limit) ? static_cast<i16>(ChainSum(drops, directions, i, cols, 4)) : 0;
    }
}

void ExtremeAccumulate(const i16* image, const u16* steps, const i16* secondary, const i8* directions, const u8* mask,
                       u32 rows, u32 cols, i32 level, i32 secondaryThreshold, u32 mode, u16* out) {
    if (image == nullptr || steps == nullptr || secondary == nullptr || directions == nullptr || mask == nullptr ||
        out == nullptr)
        return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) {
        out[i] = 0;
        if (mask[i] == 0) continue;
        // Mode 0 looks for pixels darker than level, any other mode for brighter ones. The caller
        // must pair the mode with matching steps: rises for mode 0, drops for mode 1.
        const bool beyond = mode == 0 ? image[i] < level : image[i] > level;
        // A pixel that is not beyond the level still qualifies if its secondary value exceeds the
        // threshold, so strong steps inside the normal range are summed as well.
        if (!beyond && secondary[i] <= secondaryThreshold) continue;
        const i64 sum = ChainSum(steps, directions, i, cols, 6);
        // Six steps can exceed 16 bits, so the sum saturates instead of wrapping round to a small
        // value.
        out[i] = static_cast<u16>(sum > 65535 ? 65535 : sum);
    }
}

void RegionGrow8(const i16* image, i32 threshold, u8* mark, u32 cols, u32 rows) {
    if (image == nullptr || mark == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    // Marks are 0 or 1 while the region grows and become 0 or 255 at the end, so callers may pass
    // any nonzero value as a seed.
    for (u64 i = 0; i < pixels; ++i) mark[i] = mark[i] != 0 ? 1 : 0;
    Plane<u32> queue(pixels);
    // Without memory for the queue nothing grows, but the seeds still come out as 255.
    if (queue.ok()) {
        u64 tail = 0;
        // Border seeds keep their mark but are not queued, since the neighbour step has no bounds
        // check.
        for (u32 y = 1; y + 1 < rows; ++y) {
            for (u32 x = 1; x + 1 < cols; ++x) {
                const u64 i = static_cast<u64>(y) * cols + x;
                if (mark[i] != 0) queue[tail++] = static_cast<u32>(i);
            }
        }
        for (u64 head = 0; head < tail; ++head) {
            const u64 at = queue[head];
            for (i32 d = 0; d < 8; ++d) {
                const u64 q = static_cast<u64>(Neighbour(static_cast<i64>(at), d, cols));
                // Only new pixels are compared with the threshold, so a seed below it stays
                // marked. Marking before queueing means a pixel enters the queue at most once,
                // which is why a queue of one slot per pixel is enough.
                if (mark[q] != 0 || image[q] < threshold) continue;
                mark[q] = 1;
                const u32 qy = static_cast<u32>(q / cols);
                // A border pixel can be reached and marked, but growth does not continue from it.
                if (Inner(qy, static_cast<u32>(q - static_cast<u64>(qy) * cols), rows, cols))
                    queue[tail++] = static_cast<u32>(q);
            }
        }
    }
    for (u64 i = 0; i < pixels; ++i) mark[i] = mark[i] != 0 ? 255 : 0;
}

void RegionGrow4(const i16* image, i32 threshold, u8* mark, u32 cols, u32 rows, u32 mode) {
    if (image == nullptr || mark == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<u32> stack(pixels);
    u64 top = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (mark[i] == 0) continue;
        mark[i] = 255;
        // Every marked pixel is pushed, including those near the edge, which are dropped when
        // popped. If the stack could not be allocated, top stays 0 and the growth loop is skipped.
        if (stack.ok()) stack[top++] = static_cast<u32>(i);
    }
    while (top > 0) {
        const u64 at = stack[--top];
        const u32 y = static_cast<u32>(at / cols);
        const u32 x = static_cast<u32>(at - static_cast<u64>(y) * cols);
        // Growth does not start from the outer ten rows and columns: with 100 rows only rows 10 to
        // 89 spread. A pixel in row 9 can still be marked from row 10.
        if (y < 10 || x < 10 || y + 10 >= rows || x + 10 >= cols) continue;
        for (i32 d : kFour) {
            const u64 q = static_cast<u64>(Neighbour(static_cast<i64>(at), d, cols));
            if (mark[q] != 0) continue;
            // Mode 1 takes pixels at or above the threshold, any other mode those strictly below
            // it.
            const bool take = mode == 1 ? image[q] >= threshold : image[q] < threshold;
            if (!take) continue;
            mark[q] = 255;
            stack[top++] = static_cast<u32>(q);
        }
    }
}

void GrowOutsideUphill(const i16* image, const u8* region, u8* mark, u32 cols, u32 rows) {
    if (image == nullptr || region == nullptr || mark == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<u32> queue(pixels);
    u64 tail = 0;
    for (u32 y = 1; y + 1 < rows; ++y) {
        for (u32 x = 1; x + 1 < cols; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if (mark[i] == 0) continue;
            // 1 means marked but enclosed by the region, 2 means touching the outside. Only the 2s
            // start the growth, as an enclosed pixel has no outside neighbour to spread to.
            mark[i] = 1;
            for (i32 d = 0; d < 8; ++d) {
                if (region[Neighbour(static_cast<i64>(i), d, cols)] == 0) {
                    mark[i] = 2;
                    break;
                }
            }
            if (mark[i] == 2 && queue.ok()) queue[tail++] = static_cast<u32>(i);
        }
    }
    for (u64 head = 0; head < tail; ++head) {
        const u64 at = queue[head];
        for (i32 d = 0; d < 8; ++d) {
            const u64 q = static_cast<u64>(Neighbour(static_cast<i64>(at), d, cols));
            // Growth stays outside the region and moves only to equal or higher values, so it
            // climbs a slope and crosses flat stretches but stops where the image falls. Each
            // pixel is compared with the one it was reached from, not with the original seed.
            if (mark[q] != 0 || region[q] != 0 || image[q] < image[at]) continue;
            mark[q] = 1;
            const u32 qy = static_cast<u32>(q / cols);
            if (Inner(qy, static_cast<u32>(q - static_cast<u64>(qy) * cols), rows, cols))
                queue[tail++] = static_cast<u32>(q);
        }
    }
    for (u64 i = 0; i < pixels; ++i) mark[i] = mark[i] != 0 ? 255 : 0;
}

void ThresholdAndGrow(const i16* image, const i32* words, u32 rows, u32 cols, u8* mark, u32* count) {
    if (image == nullptr || words == nullptr || mark == nullptr || count == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    for (u64 i = 0; i < pixels; ++i) mark[i] = 0;
    *count = 0;
    const i32 cap = words[5];
    const i64 m = MeanBelow(image, pixels, cap);
    // No value in [1, cap) means there is no background level to scale from, so the mark plane
    // stays clear and the count 0.
    if (m == 0) return;
    i64 t = words[0];
    i64 grow = cap;
    if (m <= cap) {
        // The factors are in 1/256. With m 40, words[0] 300 and words[1] 1024, low is 160 and five
        // is 200, so the mark threshold is 200. With words[2] 512 and words[4] 120, high is 80 and
        // the growth threshold becomes 120.
        const i64 low = (m * words[1]) >> 8;
        const i64 five = 5 * m < words[0] ? 5 * m : words[0];
        t = low > five ? low : five;
        const i64 high = (m * words[2]) >> 8;
        grow = words[4] > m ? words[4] : m;
        grow = high > grow ? high : grow;
    }
    u32 n = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (image[i] >= t) {
            mark[i] = 255;
            ++n;
        }
    }
    // Small groups are neither grown nor removed. After growth the marks are counted again, so the
    // reported count includes the added pixels.
    if (n > 50) {
        RegionGrow8(image, static_cast<i32>(grow), mark, cols, rows);
        n = CountSet(mark, pixels);
    }
    *count = n;
}

void ThresholdAboveMean(const i16* image, i32 floor, i32 factor, u32 rows, u32 cols, u8* mark) {
    if (image == nullptr || mark == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    // floor has two roles: values at or above it are kept out of the mean, and the threshold
    // cannot fall below it. With a mean of 40, a factor of 768 and a floor of 100, the threshold
    // is 40 * 3 = 120.
    const i64 m = MeanBelow(image, pixels, floor);
    const i64 scaled = (m * factor) >> 8;
    const i64 t = scaled > floor ? scaled : floor;
    for (u64 i = 0; i < pixels; ++i) mark[i] = image[i] > t ? 255 : 0;
}

void MaskTrimLines(const u8* in, u8* out, u32 cols, u32 rows, u32 depth) {
    if (in == nullptr || out == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    // The passes read in and clear in out, so the four directions do not affect one another. This
    // needs two separate planes: in place, each pass would trim what the previous one had left.
    for (u64 i = 0; i < pixels; ++i) out[i] = in[i];
    // Clears the first depth set pixels of the input met along one line.
    auto trim = [&](u64 start, i64 step, u32 length) {
        u32 seen = 0;
        for (u32 k = 0; k < length && seen < depth; ++k) {
            const u64 i = static_cast<u64>(static_cast<i64>(start) + step * static_cast<i64>(k));
            // Depth counts set pixels, not distance, so gaps are skipped. For the row 0 1 1 1 0 1
            // and depth 1, the pass from the left clears the second pixel and the pass from the
            // right the last one.
            if (in[i] == 0) continue;
            out[i] = 0;
            ++seen;
        }
    };
    for (u32 y = 0; y < rows && cols > 0; ++y) {
        trim(static_cast<u64>(y) * cols, 1, cols);
        trim(static_cast<u64>(y) * cols + cols - 1, -1, cols);
    }
    for (u32 x = 0; x < cols && rows > 0; ++x) {
        trim(x, cols, rows);
        trim(static_cast<u64>(rows - 1) * cols + x, -static_cast<i64>(cols), rows);
    }
}

u32 ZeroCountBox(const u8* mask, u16* counts, u32 cols, u32 rows, u32 radius, u32* total) {
    if (mask == nullptr || counts == nullptr) return ALG_ERR_NULL;
    const u64 stride = static_cast<u64>(cols) + 1;
    // One extra row and column stand for the empty sums above and left of the image. They are not
    // written here, so the box sums depend on the plane starting out as zeros.
    Plane<u32> integral(stride * (static_cast<u64>(rows) + 1));
    if (!integral.ok()) return ALG_ERR_NO_MEMORY;
    for (u32 y = 0; y < rows; ++y) {
        u32 rowSum = 0;
        for (u32 x = 0; x < cols; ++x) {
            rowSum += mask[static_cast<u64>(y) * cols + x] == 0;
            // Each entry holds the zeros in the rectangle above and left of it: the running sum of
            // this row plus the entry one row up.
            integral[(y + 1) * stride + x + 1] = integral[y * stride + x + 1] + rowSum;
        }
    }
    const i64 r = radius;
    for (i64 y = 0; y < rows; ++y) {
        const i64 y0 = y - r < 0 ? 0 : y - r;
        // The window is half-open and clipped at the edges, so counts near a border come from
        // fewer pixels. Radius 5 covers 11 x 11 = 121 pixels inside the image, but 6 x 6 = 36 in a
        // corner.
        const i64 y1 = y + r + 1 > rows ? rows : y + r + 1;
        for (i64 x = 0; x < cols; ++x) {
            const i64 x0 = x - r < 0 ? 0 : x - r;
            const i64 x1 = x + r + 1 > cols ? cols : x + r + 1;
            // The rectangle above and the one to the left are subtracted, and their overlap,
            // removed twice, is added back.
            const u32 n = integral[y1 * stride + x1] - integral[y1 * stride + x0] - integral[y0 * stride + x1] +
                          integral[y0 * stride + x0];
            counts[y * cols + x] = static_cast<u16>(n);
        }
    }
    if (total != nullptr) *total = integral[rows * stride + cols];
    return ALG_OK;
}

void ClassFill(u8* classes, const u8* mask, u32 pixels, u8 value, u32 mode, u8 limit) {
    if (classes == nullptr || mask == nullptr) return;
    for (u32 i = 0; i < pixels; ++i) {
        // In mode 1 only classes below limit are overwritten, which is how callers protect class
        // 3. Any other mode overwrites wherever the mask is set.
        if (mask[i] != 0 && (mode != 1 || classes[i] < limit)) classes[i] = value;
    }
}

void MaxImage(const i16* a, const i16* b, u16* out, u32 pixels) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    for (u32 i = 0; i < pixels; ++i) out[i] = static_cast<u16>(a[i] > b[i] ? a[i] : b[i]);
}

i32 ExtremeClamp(const AnomalyParams* params, const ExtremeRecord* record) {
    if (params == nullptr || record == nullptr) return 0;
    const i64 mid = (static_cast<i64>(record->w[XR_MEDIAN]) + record->w[XR_BAND_MEAN]) / 2;
    // The weight is a percentage, so e is in hundredths and 3000 stands for a step of 30, the
    // smallest allowed. With mid 50, an 80 level of 150 and weight 60, e is 6000, the step 60 and
    // the clamp 110.
    const i64 e = (record->w[XR_LEVEL_80] - mid) * params->w[AP_SPREAD_WEIGHT];
    const i64 step = e < 3000 ? 30 : e / 100;
    i64 clamp = mid + step;
    // The low bound is applied before the high one, so the high bound decides if they conflict.
    clamp = clamp > params->w[AP_CLAMP_LOW] ? clamp : params->w[AP_CLAMP_LOW];
    return static_cast<i32>(clamp < params->w[AP_CLAMP_HIGH] ? clamp : params->w[AP_CLAMP_HIGH]);
}

void BrightAreaMark(const i16* image, AnomalyResult* result, u32 rows, u32 cols) {
    if (image == nullptr || result == nullptr || result->classes == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    i64 sum = 0;
    i64 positive = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (image[i] > 0) {
            sum += image[i];
            ++positive;
        }
    }
    if (positive == 0) return;  // nothing bright to go by
    AnomalyMapState& s = g_anomalyMap;
    const i32 coverage = static_cast<i32>(static_cast<u64>(result->fingerCount) * 100 / pixels);
    // Kept across frames: a mode 2 call leaves it alone and reads below the coverage of the last
    // call in another mode.
    if (result->mode != 2) s.lastCoverage = coverage;
    const u32 type = result->sensorType;
    const i64 m = (sum + positive / 2) / positive;
    // The bar is the mean of the positive values, raised for some types: a mean of 100 gives 120
    // for types 12, 17 and 25, and 150 for types 24 and 26.
    i64 t = m;
    if (type == 12 || type == 17 || type == 25) t = 6 * m / 5;
    if (type == 24 || type == 26) t = 3 * m / 2;
    // The three steps amount to the smaller of brightFrames and 2. With no history any bright
    // pixel qualifies; after one recorded frame it needs a count of 1, and from then on 2.
    u32 level = s.brightFrames;
    if (level >= 3) --level;
    if (level > 2) level = 2;
    Plane<u8> marks(pixels);
    Plane<u32> labels(pixels);
    if (!marks.ok() || !labels.ok()) return;
    // Must come before the history update below, so that this frame is judged against earlier
    // frames and does not confirm itself.
    for (u64 i = 0; i < pixels; ++i) marks[i] = (image[i] > t && s.brightCount[i] >= level) ? 1 : 0;
    // History is learned only from frames with at least 75 percent coverage, and in mode 2 only if
    // the last stored coverage was below 75.
    if (!(coverage < 75 || (result->mode == 2 && s.lastCoverage >= 75))) {
        for (u64 i = 0; i < pixels; ++i) {
            if (image[i] > t) {
                // The count moves by one per learned frame and stays within 0 to 5, so a long
                // bright spell is forgotten after at most five learned frames without it.
                if (s.brightCount[i] < 5) ++s.brightCount[i];
            } else if (s.brightCount[i] > 0) {
                --s.brightCount[i];
            }
        }
        if (s.brightFrames < 5) ++s.brightFrames;
    }
    // The three largest bright areas above 75 pixels; areas[0] (background) is 0.
    constexpr u32 kLabelLimit = 70;
    u32 areas[kLabelLimit + 2] = {};
    const s32 found = LabelComponentsStats(marks.get(), rows, cols, labels.get(), areas, PackU32Pair(4, 0),
                                           PackU32Pair(0, kLabelLimit));
    if (found <= 0) return;
    // Slots that TopValues leaves at 0 match nothing, because label 0 is skipped in the loop
    // below.
    u32 picked[3] = {0, 0, 0};
    TopValues(areas, found, picked, 3, 75);
    const u8 value = (type == 24 || type == 26) ? ANOMALY_CLASS_UNUSABLE : ANOMALY_CLASS_WEAK;
    for (u64 i = 0; i < pixels; ++i) {
        const u32 label = labels[i];
        // Only pixels still normal are changed, so this step neither raises nor lowers a class
        // given earlier.
        if (label == 0 || label == LABEL_UNVISITED || result->classes[i] != 0) continue;
        if (label == picked[0] || label == picked[1] || label == picked[2]) result->classes[i] = value;
    }
}

void BrightAreas(const i16* v, const u8* region, u32 cols, u32 rows, i32 tb, AnomalyResult* result) {
    if (v == nullptr || region == nullptr || result == nullptr) return;
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<u8> marks(pixels);
    Plane<u32> labels(pixels);
    if (!marks.ok() || !labels.ok()) return;
    u64 n = 0;
    for (u64 i = 0; i < pixels; ++i) {
        marks[i] = (region[i] != 0 && v[i] > tb) ? 1 : 0;
        n += marks[i];
    }
    // Too few bright pixels to judge, so the state set by the caller stands.
    if (n < 5) return;
    constexpr u32 kLabelLimit = 25;
    u32 areas[kLabelLimit + 2] = {};
    const s32 found = LabelComponentsStats(marks.get(), rows, cols, labels.get(), areas, PackU32Pair(4, 0),
                                           PackU32Pair(0, kLabelLimit));
    u64 largest = 0;
    u32 notSingle = 0;
    for (s32 l = 1; l <= found; ++l) {
        largest = areas[l] > largest ? areas[l] : largest;
        // Single-pixel areas are treated as noise and do not count towards the limit of four.
        notSingle += areas[l] != 1;
    }
    const bool many = notSingle > 4;
    // Whole-number test of the largest area's share of the bright pixels. With 1000 of them, 800
    // or more gives state 4 and 600 to 799 state 3. Below 600 it gives state 3 only if that area
    // covers at least 15 percent of the image. With more than four larger areas the state is left
    // alone.
    if (10 * largest < 6 * n) {
        if (largest * 100 >= pixels * 15 && !many) result->state = 3;
    } else if (!many) {
        result->state = 10 * largest >= 8 * n ? 4 : 3;
    }
}

void ClassifyUpperExtremes(const u16* u, const i16* v, const u8* region, const LevelRecord* o, const ExtremeRecord* y,
                           const AnomalyParams* params, u8* classes, u8* seeds, u32* count, u32 rows, u32 cols) {
    if (u == nullptr || v == nullptr || region == nullptr || o == nullptr || y == nullptr || params == nullptr ||
        classes == nullptr || seeds == nullptr || count == nullptr)
        return;
    const i32* w = params->w;
    const u64 pixels = static_cast<u64>(rows) * cols;
    // Side flag 2 means the lower side dominates, so here the high threshold is raised by the
    // repeat offset. ClassifyLowerExtremes does the same for flag 1.
    const ExtremeThresholds t = ExtremeThresholdsOf(y, params, o->sideFlag == 2);
    const i32 tHigh = t.high;
    const i32 tMid = t.middle;
    const i32 tLow = Max32(Min32(tMid, t.mid), w[4] - 50);
    const i32 bright = Max32(o->upperLevel + w[AP_UPPER_OFFSET], o->upperQuantile[3]);
    u32 counted = 0;
    for (u64 i = 0; i < pixels; ++i) {
        seeds[i] = 0;
        if (region[i] == 0) continue;
        const i32 ui = u[i];
        // Either an extreme filtered value or a large accumulated step is enough on its own. These
        // pixels are the only seeds for the growth at the end.
        if (v[i] > w[AP_EXTREME_UPPER] || ui > tHigh) {
            classes[i] = ANOMALY_CLASS_UNUSABLE;
            seeds[i] = 255;
            ++counted;
        } else if (ui > tMid) {
            // Between the two thresholds brightness decides: up to bright the pixel is class 2,
            // beyond it class 3. The latter counts towards the 51 needed for growth but is not a
            // seed.
            if (v[i] <= bright) {
                if (classes[i] < ANOMALY_CLASS_STRONG) classes[i] = ANOMALY_CLASS_STRONG;
            } else {
                classes[i] = ANOMALY_CLASS_UNUSABLE;
                ++counted;
            }
        } else if (ui > tLow && classes[i] < ANOMALY_CLASS_WEAK) {
            classes[i] = ANOMALY_CLASS_WEAK;
        }
    }
    GrowExtremeSeeds(u, t, params, counted, classes, seeds, rows, cols);
    *count = counted;
}

void ClassifyLowerExtremes(const u16* u, const i16* v, const u8* region, const LevelRecord* o, const ExtremeRecord* y,
                           const AnomalyParams* params, u8* classes, u8* seeds, u32* count, u32 rows, u32 cols) {
    if (u == nullptr || v == nullptr || region == nullptr || o == nullptr || y == nullptr || params == nullptr ||
        classes == nullptr || seeds == nullptr || count == nullptr)
        return;
    const i32* w = params->w;
    const u64 pixels = static_cast<u64>(rows) * cols;
    const ExtremeThresholds t = ExtremeThresholdsOf(y, params, o->sideFlag == 1);
    const i32 tHigh = t.high;
    const i32 tMid = t.middle;
    const i32 mid = t.mid;
    // Keeps the weak band at least 50 above mid. With mid 50, a tMid of 90 is also used as tLow
    // and no sum can be weak; a tMid of 150 gives a tLow of 100 or w[4] - 50, whichever is larger.
    const i32 tLow = tMid <= mid + 49 ? tMid : Max32(mid + 50, w[4] - 50);
    u32 counted = 0;
    for (u64 i = 0; i < pixels; ++i) {
        seeds[i] = 0;
        if (region[i] == 0) continue;
        const i32 ui = u[i];
        if (v[i] < w[AP_EXTREME_LOWER] || ui > tHigh) {
            classes[i] = ANOMALY_CLASS_UNUSABLE;
            seeds[i] = 255;
            ++counted;
        } else if (classes[i] == ANOMALY_CLASS_NORMAL) {
            if (ui > tMid) {
                classes[i] = ANOMALY_CLASS_STRONG;
            } else if (ui > tLow) {
                classes[i] = ANOMALY_CLASS_WEAK;
            }
        }
    }
    GrowExtremeSeeds(u, t, params, counted, classes, seeds, rows, cols);
    *count = counted;
}

void AnomalyDropAnalysis(const i16* d, const u8* region, u32 rows, u32 cols, const AnomalyParams* params,
                         u8* conditionRecord, AnomalyResult* result) {
    if (d == nullptr || region == nullptr || params == nullptr || result == nullptr || result->classes == nullptr)
        return;
    const i32* w = params->w;
    const u64 pixels = static_cast<u64>(rows) * cols;
    u8* classes = result->classes;
    Plane<i16> v(pixels);
    Plane<u16> drops(pixels);
    Plane<i16> directions(pixels);
    Plane<i16> sums(pixels);
    Plane<i16> work(pixels);
    Plane<u8> marks(pixels);
    Plane<u8> more(pixels);
    if (!v.ok() || !drops.ok() || !directions.ok() || !sums.ok() || !work.ok() || !marks.ok() || !more.ok()) return;
    auto* v16 = reinterpret_cast<u16*>(v.get());

    // 1-3: the filtered image, its levels and verdict, and the drop sums.
    anomaly::FilterPlane(reinterpret_cast<const u16*>(d), v16, rows, cols, 10);
    // If HistogramModes leaves these values unchanged, only pixels above 8192 can start a drop
    // sum.
    u32 levelA = 8192;
    u32 levelB = 8192;
    u32 verdict[2] = {0, 0};
    HistogramModes(v.get(), result->sensorType, region, static_cast<u32>(pixels), &levelA, &levelB, verdict);
    // Taken from the filtered image, which the accumulation also reads, so drops, directions and
    // levels all describe the same values.
    DescentDirections(v.get(), region, rows, cols, drops.get(), directions.get());
    DropAccumulate(v.get(), drops.get(), directions.get(), region, rows, cols, static_cast<i32>(levelA),
                   static_cast<i32>(levelB), sums.get(), static_cast<u32>(w[AP_STEP_LOSS]));

    // 4-6: steep drops, joined by the sharp peaks next to them, grown uphill outside the region.
    u32 n = 0;
    ThresholdAndGrow(sums.get(), &w[AP_GROUP1], rows, cols, marks.get(), &n);
    if (n > 49) {
        auto* v2 = reinterpret_cast<u16*>(work.get());
        anomaly::FilterPlane(v16, v2, rows, cols, 2);
        Plane<i16> peaks(pixels);
        if (peaks.ok()) {
            for (u32 y = 1; y + 1 < rows; ++y) {
                for (u32 x = 1; x + 1 < cols; ++x) {
                    const u64 i = static_cast<u64>(y) * cols + x;
                    if (region[i] == 0 || sums[i] <= 99) continue;
                    const i32 top = static_cast<i32>(v2[i]) - w[AP_PEAK_MARGIN];
                    bool peak = true;
                    // A peak must exceed all eight neighbours by more than the margin. The loop
                    // ends at the first neighbour that fails.
                    for (i32 k = 0; k < 8 && peak; ++k) peak = top > v2[Neighbour(static_cast<i64>(i), k, cols)];
                    peaks[i] = peak ? 1 : 0;
                }
            }
            // The peak plane serves as the image with threshold 1, so the marks spread only to
            // adjoining peaks. Pixels not tested above must therefore hold 0.
            RegionGrow8(peaks.get(), 1, marks.get(), cols, rows);
            n = CountSet(marks.get(), pixels);
        }
    }
    GrowOutsideUphill(v.get(), region, marks.get(), cols, rows);
    SetClassWhere(classes, marks.get(), pixels, ANOMALY_CLASS_UNUSABLE);
    // Counted after the uphill growth, so c3 can exceed n. The next steps use both: n selects the
    // branch, c3 enters the test for quiet stretches.
    const u32 c3 = CountSet(marks.get(), pixels);

    // 7-8: with few marks a second, weaker group; with many, the quiet stretches too.
    bool quietTest;
    if (n < 301) {
        u32 n2 = 0;
        ThresholdAndGrow(sums.get(), &w[AP_GROUP2], rows, cols, more.get(), &n2);
        GrowOutsideUphill(v.get(), region, more.get(), cols, rows);
        u32 c1 = 0;
        for (u64 i = 0; i < pixels; ++i) {
            if (more[i] != 0 && classes[i] < ANOMALY_CLASS_UNUSABLE) {
                classes[i] = ANOMALY_CLASS_WEAK;
                ++c1;
            }
        }
        quietTest = c3 + c1 >= 151;
    } else {
        quietTest = c3 >= 151;
    }
    if (quietTest) {
        // Inverted on purpose: ZeroCountBox counts zeros, so the small sums from 1 to 49 are
        // written as 0 and everything else as 255.
        for (u64 i = 0; i < pixels; ++i) more[i] = (sums[i] >= 1 && sums[i] <= 49) ? 0 : 255;
        Plane<u16> counts(pixels);
        if (counts.ok() && ZeroCountBox(more.get(), counts.get(), cols, rows, 5, nullptr) == ALG_OK) {
            u32 crowded = 0;
            // 60 is about half of the 121 pixels in a full window. More than 250 such pixels are
            // needed before any is marked weak, so small quiet patches have no effect.
            for (u64 i = 0; i < pixels; ++i) crowded += counts[i] >= 60;
            if (crowded > 250) {
                for (u64 i = 0; i < pixels; ++i) {
                    if (counts[i] >= 60 && classes[i] < ANOMALY_CLASS_UNUSABLE) classes[i] = ANOMALY_CLASS_WEAK;
                }
            }
        }
    }

    // 9-10: raised bumps.
    RiseAccumulate(v.get(), drops.get(), directions.get(), region, rows, cols, static_cast<i32>(levelA), work.get());
    ThresholdAboveMean(work.get(), w[AP_BUMP_FLOOR], w[AP_BUMP_FACTOR], rows, cols, marks.get());
    // The limit of class 3 lets this raise normal and weak pixels to 2 but leaves unusable ones
    // alone.
    ClassFill(classes, marks.get(), static_cast<u32>(pixels), ANOMALY_CLASS_STRONG, 1, ANOMALY_CLASS_UNUSABLE);

    // 11: verdict, and the two populations in the condition record.
    const i16* dropPlane = reinterpret_cast<const i16*>(drops.get());
    // Without a record there is nowhere to store the populations, so only the bright areas are
    // marked and the state is not touched.
    if (conditionRecord == nullptr) {
        BrightAreaMark(dropPlane, result, rows, cols);
        return;
    }
    for (u64 i = 0; i < pixels; ++i) conditionRecord[i] = 0;
    if (verdict[0] == 2) {
        MarkTwoPopulations(conditionRecord, v.get(), region, pixels, static_cast<i32>(verdict[1]));
        result->state = 2;
        BrightAreaMark(dropPlane, result, rows, cols);
        return;
    }
    result->state = verdict[0];
    // Must run before the count below, so that the classes it sets are included in the share of
    // anomalous pixels.
    BrightAreaMark(dropPlane, result, rows, cols);
    i64 k = 0;
    i64 s = 0;
    for (u64 i = 0; i < pixels; ++i) {
        if (classes[i] != 0) {
            ++k;
            s += v[i];
        }
    }
    // More than 30 percent of fingerCount: with 10000, at least 3001 classed pixels. Passing the
    // test implies k is at least 1, so the division is valid. The split is the rounded mean
    // filtered value of the classed pixels.
    if (k * 100 > static_cast<i64>(result->fingerCount) * 30) {
        MarkTwoPopulations(conditionRecord, v.get(), region, pixels, static_cast<i32>((s + k / 2) / k));
        result->state = 2;
    }
}

void AnomalyExtremeAnalysis(const i16* d, const u8* region, u32 rows, u32 cols, const AnomalyParams* params,
                            AnomalyResult* result) {
    if (d == nullptr || region == nullptr || params == nullptr || result == nullptr || result->classes == nullptr)
        return;
    const i32* w = params->w;
    const u64 pixels = static_cast<u64>(rows) * cols;
    Plane<i16> v(pixels);
    Plane<u16> drops(pixels);
    Plane<u8> dropDirections(pixels);
    Plane<i16> rises(pixels);
    Plane<u8> riseDirections(pixels);
    Plane<u16> ms(pixels);
    Plane<u16> acc(pixels);
    Plane<u8> seeds(pixels);
    if (!v.ok() || !drops.ok() || !dropDirections.ok() || !rises.ok() || !riseDirections.ok() || !ms.ok() ||
        !acc.ok() || !seeds.ok())
        return;

    // 1-4: filtered image, its tail levels and verdict, the steps of each pixel.
    anomaly::FilterPlane(reinterpret_cast<const u16*>(d), reinterpret_cast<u16*>(v.get()), rows, cols, 10);
    LevelRecord o = {};
    const u32 bounds[4] = {static_cast<u32>(w[AP_EXTREME_UPPER]), static_cast<u32>(w[AP_EXTREME_LOWER]),
                           static_cast<u32>(w[AP_UPPER_SPAN]), static_cast<u32>(w[AP_LOWER_SPAN])};
    u32 verdict[2] = {0, 0};
    HistogramLevels(result->sensorType, v.get(), region, static_cast<u32>(pixels), bounds, &o, nullptr, verdict);
    result->state = verdict[0];
    ExtremeDifferences(v.get(), region, rows, cols, drops.get(), dropDirections.get(), rises.get(),
                       riseDirections.get());
    // A side takes part only if both its level and its index were found. The record starts zeroed,
    // so fields left unset read as absent.
    const bool upper = o.upperLevel > 0 && o.upperIndex > 0;
    const bool lower = o.lowerLevel > 0 && o.lowerIndex > 0;

    // 5: the smoothed step image and its clamp.
    MaxImage(reinterpret_cast<const i16*>(drops.get()), rises.get(), ms.get(), static_cast<u32>(pixels));
    // Filtered in place. From here on ms holds smoothed steps, while drops and rises keep the
    // exact ones needed to follow the chains.
    anomaly::FilterPlane(ms.get(), ms.get(), rows, cols, 6);
    const i16* msImage = reinterpret_cast<const i16*>(ms.get());
    ExtremeRecord x;
    ExtremeLevels(msImage, region, static_cast<u32>(pixels), 32767, 1, 0, &x);
    const i32 clamp = ExtremeClamp(params, &x);

    // 6-9: side analyses when the spread of the steps is real.
    const i32 x5 = x.w[XR_MEDIAN];
    const i32 x7 = x.w[XR_LEVEL_90];
    const i32 x8 = x.w[XR_LEVEL_80];
    // Flat means the steps lack either spread or height, and then both side analyses are skipped.
    // A median of 20 with an 80 level of 80 and a 90 level of 110 is flat by the last clause; 95
    // and 110 would pass.
    const bool flat =
        x7 - x5 < 40 || (x8 - x5 < 30 && x7 - x5 <= 49) || x7 <= 99 || (x8 < 90 && x7 <= 119);
    if ((upper || lower) && !flat) {
        if (upper && !lower) {
            o.sideFlag = 1;
        } else if (lower && !upper) {
            o.sideFlag = 2;
        } else {
            // With both sides present, the one whose tail lies further from the middle band
            // dominates. If the distances differ by at most 100, the second pair of tail means
            // decides, needing a lead of more than 80, else the flag is 0. With du 300, dl 250,
            // du2 200 and dl2 300 the flag is 2.
            const i32 du = o.upperTailMean[0] - o.midBandMean;
            const i32 dl = o.midBandMean - o.lowerTailMean[0];
            if ((dl > du ? dl - du : du - dl) <= 100) {
                const i32 du2 = o.upperTailMean[1] - o.midBandMean;
                const i32 dl2 = o.midBandMean - o.lowerTailMean[1];
                o.sideFlag = dl2 - du2 > 80 ? 2 : (du2 - dl2 > 80 ? 1 : 0);
            } else {
                o.sideFlag = dl <= du ? 1 : 2;
            }
        }
        ExtremeRecord y;
        u32 count = 0;
        // The upper pass runs first and the lower one adds to its classes. Both reuse acc, y and
        // seeds, so each pass must finish with them before the next begins.
        if (upper) {
            ExtremeAccumulate(v.get(), drops.get(), msImage, reinterpret_cast<const i8*>(dropDirections.get()), region,
                              rows, cols, o.upperLevel, clamp, 1, acc.get());
            ExtremeLevels(reinterpret_cast<const i16*>(acc.get()), region, static_cast<u32>(pixels), 32767, 2, 1, &y);
            ClassifyUpperExtremes(acc.get(), v.get(), region, &o, &y, params, result->classes, seeds.get(), &count,
                                  rows, cols);
        }
        if (lower) {
            // The lower side mirrors the upper: rises instead of drops, the lower level, and mode
            // 0 to start from dark pixels.
            ExtremeAccumulate(v.get(), reinterpret_cast<const u16*>(rises.get()), msImage,
                              reinterpret_cast<const i8*>(riseDirections.get()), region, rows, cols, o.lowerLevel,
                              clamp, 0, acc.get());
            ExtremeLevels(reinterpret_cast<const i16*>(acc.get()), region, static_cast<u32>(pixels), 32767, 2, 1, &y);
            ClassifyLowerExtremes(acc.get(), v.get(), region, &o, &y, params, result->classes, seeds.get(), &count,
                                  rows, cols);
        }
    }

    // 10-11: bright areas.
    const i32 tb = result->state == 2 ? static_cast<i32>(verdict[1]) : o.upperTailMean[4];
    if (result->sensorType == 24 || result->sensorType == 26) BrightAreas(v.get(), region, cols, rows, tb, result);
    // Works on the smoothed steps, not on image brightness, and runs even when the steps were
    // flat, so the history in g_anomalyMap can still advance.
    BrightAreaMark(msImage, result, rows, cols);
}

}  // extern "C"

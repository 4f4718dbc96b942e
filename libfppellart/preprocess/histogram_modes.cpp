// Histogram mode analysis of the anomaly map: Otsu splits, percentile
// trimming, quantiles and the search for a second population beside the main
// one. Every routine works on a signed 16-bit image and a byte mask
// (non-zero = inside), in integers, on stack arrays only.
//
// Interpolated histograms: a value v of [lo, lo + range] lands at position
// p = (v - lo) x (bins - 1); bin p / range takes range - r and the next bin
// r (r = p mod range), so every sample adds exactly range. The level of bin b
// is (range x b + bins / 2) / (bins - 1) + lo.
#include "preprocess/preprocess_api.h"

namespace {

// Sizes the stack arrays of PeakCurves, SmoothPeakCurves, OtsuCore and SplitOfCurves. OtsuCore
// returns 0 for a larger n, but SmoothPeakCurves relies on its callers, so a longer histogram
// needs this raised first.
constexpr u32 kMaxBins = 804;  // the largest histogram any caller passes

i64 Min64(i64 a, i64 b) { return a < b ? a : b; }
i64 Max64(i64 a, i64 b) { return a > b ? a : b; }

// The value must lie in [lo, lo + range] and range must be at least 1. With lo 0, range 10 and 256
// bins, the value 3 has position 3 x 255 = 765, so bin 76 and rest 5: bins 76 and 77 get 5 each.
void AddInterpolated(u32* histogram, u32 bins, i64 value, i64 lo, i64 range) {
    // (value - lo) x (bins - 1) <= 65535 x 803 and range < 65536: 32-bit division.
    const u32 position = static_cast<u32>(value - lo) * (bins - 1);
    const u32 bin = position / static_cast<u32>(range);
    const u32 rest = position - bin * static_cast<u32>(range);
    histogram[bin] += static_cast<u32>(range) - rest;
    // At value = lo + range the bin is the last one and rest is 0, so the test drops nothing and
    // keeps the write inside the array.
    if (bin + 1 < bins) histogram[bin + 1] += rest;
}

// Turns a bin back into an image level; bins / 2 rounds to nearest. Bin 0 gives lo and the last
// bin gives lo + range. With range 1000, lo 200 and 256 bins, bin 128 gives 128128 / 255 = 502,
// plus 200 = 702.
i32 BinLevel(i64 bin, i64 range, i64 lo, u32 bins) {
    return static_cast<i32>((range * bin + bins / 2) / (bins - 1) + lo);
}

// Weighted mean bin of bins first..last (inclusive): sum(h x i) / (sum h + 1).
i64 MeanBin(const u32* histogram, i64 first, i64 last) {
    i64 weighted = 0;
    i64 mass = 0;
    for (i64 i = first; i <= last; ++i) {
        weighted += static_cast<i64>(histogram[i]) * i;
        mass += histogram[i];
    }
    // The + 1 lets an empty span (last below first) return bin 0 instead of dividing by zero. It
    // also pulls small masses down slightly: a mass of 10 all in bin 5 gives 50 / 11 = 4.
    return weighted / (mass + 1);
}

// The interpolated 256-bin histogram of the masked pixels between their
// minimum and maximum.
struct FullHistogram {
    u32 bins[256];
    u32 count;  // masked pixels
    i32 minimum;
    i32 range;
    // Equals count x range, because every sample adds exactly range.
    i64 total;
    u32 modeBin;  // first bin of the maximum
};

void BuildFullHistogram(const i16* image, const u8* mask, u32 pixels, FullHistogram* h) {
    // All fields are reset first, so the two early returns leave zero bins. DegenerateLevel then
    // tells the cases apart by count.
    for (u32& b : h->bins) b = 0;
    h->count = 0;
    h->minimum = 0;
    h->range = 0;
    h->total = 0;
    h->modeBin = 0;
    i32 lo = 32767;
    i32 hi = -32768;
    for (u32 i = 0; i < pixels; ++i) {
        if (mask[i] == 0) continue;
        ++h->count;
        lo = image[i] < lo ? image[i] : lo;
        hi = image[i] > hi ? image[i] : hi;
    }
    if (h->count == 0) return;
    h->minimum = lo;
    h->range = hi - lo;
    // A single grey level has no width to spread over the bins, and AddInterpolated would divide
    // by zero.
    if (h->range == 0) return;
    for (u32 i = 0; i < pixels; ++i) {
        if (mask[i] != 0) AddInterpolated(h->bins, 256, image[i], lo, h->range);
    }
    for (u32 b = 0; b < 256; ++b) {
        h->total += h->bins[b];
        if (h->bins[b] > h->bins[h->modeBin]) h->modeBin = b;
    }
}

// First bin whose cumulative sum reaches percent of the total, or -1.
i64 FirstBinReaching(const u32* histogram, u32 bins, i64 total, i64 percent) {
    i64 sum = 0;
    for (u32 b = 0; b < bins; ++b) {
        sum += histogram[b];
        // Multiplying both sides avoids a rounded threshold: with total 1000 and percent 35 the
        // first bin whose sum is 350 or more is returned. A total of 0 gives bin 0.
        if (sum * 100 >= total * percent) return b;
    }
    return -1;
}

// The smoothed curves of the peak analysis: A = histogram >> shift, then two
// passes of a 21-bin window over bins 10 .. n - 11 (B = (sum + 10) / 21, K =
// the second pass's window sum); B copies A outside the span in each pass and
// is held at B(10) and B(n - 11) beyond it afterwards; K is 0 outside.
struct PeakCurves {
    i64 b[kMaxBins];
    i64 k[kMaxBins];
    u32 n;
    u32 peak;   // P: first bin of the largest K
    i64 kMax;
};

// The shift scales the counts down, so callers that compare K with a histogram sum must shift that
// sum by the same amount. Below 21 bins no window fits: K stays 0, and so do peak and kMax.
void SmoothPeakCurves(const u32* histogram, u32 n, u32 shift, PeakCurves* c) {
    i64 a[kMaxBins];
    i64 once[kMaxBins];
    c->n = n;
    for (u32 i = 0; i < n; ++i) {
        a[i] = histogram[i] >> shift;
        once[i] = a[i];
        c->b[i] = a[i];
        c->k[i] = 0;
    }
    for (u32 i = 10; i + 11 <= n; ++i) {
        i64 sum = 0;
        for (u32 j = i - 10; j <= i + 10; ++j) sum += a[j];
        once[i] = (sum + 10) / 21;
    }
    for (u32 i = 10; i + 11 <= n; ++i) {
        i64 sum = 0;
        for (u32 j = i - 10; j <= i + 10; ++j) sum += once[j];
        c->b[i] = (sum + 10) / 21;
        c->k[i] = sum;
    }
    // FindSecondPeak compares a bin with those 10 to either side. Because B is flat beyond the
    // span, bin 10 sees its own value at bin 0, so a curve that merely rises towards the edge
    // fails there unless drop is 0.
    for (u32 i = 0; i < 10 && i < n; ++i) c->b[i] = c->b[10 < n ? 10 : n - 1];
    for (u32 i = n > 11 ? n - 10 : n; i < n; ++i) c->b[i] = c->b[n - 11];
    c->peak = 0;
    for (u32 i = 1; i < n; ++i) {
        if (c->k[i] > c->k[c->peak]) c->peak = i;
    }
    c->kMax = c->k[c->peak];
}

// Rules of the second-peak search of one caller.
struct SecondPeakRule {
    // Callers with a trimmed range derive it as a constant divided by that range, which makes the
    // excluded zone a fixed width in image levels rather than in bins.
    i64 exclusion;      // bins around P that are skipped; < 0: none
    bool dropFromBoth;  // drop = max(B(b) / 20, B(P) / 100), else B(P) / 150
    // Smallest K(b), as a percentage of kMax.
    i64 share;
    // The lowest K between b and P may be at most this percentage of K(b).
    i64 valley;
    // The same lowest K may also be at most this percentage of kMax. With share 30, valley 65,
    // depth 60 and kMax 1000, a candidate of K 500 passes the share test and needs a valley of 325
    // or less.
    i64 depth;
};

// The first bin b that stands as a second population beside P, or -1.
i64 FindSecondPeak(const PeakCurves& c, const SecondPeakRule& rule) {
    const i64 n = c.n;
    const i64 p = c.peak;
    i64 b = 10;
    while (b + 11 <= n) {
        if (rule.exclusion >= 0 && (b > p ? b - p : p - b) <= rule.exclusion) {
            ++b;
            continue;
        }
        bool localMax = true;
        for (i64 j = b - 10; j <= b + 10 && localMax; ++j) localMax = c.b[j] <= c.b[b];
        if (!localMax) {
            ++b;
            continue;
        }
        const i64 drop = rule.dropFromBoth ? Max64(c.b[b] / 20, c.b[p] / 100) : c.b[p] / 150;
        if (c.b[b - 10] <= c.b[b] - drop && c.b[b + 10] <= c.b[b] - drop && c.k[b] * 100 >= rule.share * c.kMax) {
            // Starting from kMax means that b = P, whose loop is empty, keeps v = kMax. It then
            // fails any valley below 100, so P is not reported as its own second peak even without
            // an exclusion zone.
            i64 v = c.kMax;
            for (i64 i = Min64(b, p); i < Max64(b, p); ++i) v = Min64(v, c.k[i]);
            if (v * 100 <= c.k[b] * rule.valley && v * 100 <= rule.depth * c.kMax) return b;
        }
        // The next 10 bins are no higher than b and have b in their windows, so they could at best
        // tie with it. The scan jumps past them.
        b += 11;
    }
    return -1;
}

// Otsu's split with each bin normalised to Q16 of divisor: the first k with
// the largest ((w0 w1) >> 16) x ((mu0 - mu1)^2 >> 16); n - 1 when no k has a
// positive score, 0 when n < 2 or every normalised bin is 0.
u32 OtsuCore(const u32* histogram, u32 n, u64 divisor, i64* bestScore) {
    *bestScore = 0;
    // The score is already 0 here, so each early return leaves a defined one. The divisor test
    // covers an all-zero histogram passed in by OtsuSplit.
    if (histogram == nullptr || n < 2 || n > kMaxBins || divisor == 0) return 0;
    i64 p[kMaxBins];
    i64 weight = 0;
    i64 moment = 0;
    for (u32 i = 0; i < n; ++i) {
        // The shift is done in 64 bits because a u32 count times 65536 can overflow. Truncation
        // can leave the weights summing to less than 65536, so w1 is later taken from the actual
        // sum.
        p[i] = static_cast<i64>((static_cast<u64>(histogram[i]) << 16) / divisor);
        weight += p[i];
        moment += p[i] * i;
    }
    if (weight == 0) return 0;
    u32 best = n - 1;
    i64 w0 = 0;
    i64 m0 = 0;
    for (u32 k = 0; k + 1 < n; ++k) {
        w0 += p[k];
        m0 += p[k] * k;
        // One side has no weight yet or no weight left, and its mean would divide by zero.
        if (w0 <= 0 || w0 >= weight) continue;
        const i64 w1 = weight - w0;
        const i64 mu0 = (m0 << 16) / w0;
        const i64 mu1 = ((moment - m0) << 16) / w1;
        const i64 d = mu0 - mu1;
        // Each product is shifted before the next multiplication to stay within 64 bits. Two equal
        // masses at bins 100 and 200 give 16384 x (10000 x 65536); every k from 100 to 199 scores
        // the same, and the strict comparison keeps 100.
        const i64 score = ((w0 * w1) >> 16) * ((d * d) >> 16);
        if (score > *bestScore) {
            *bestScore = score;
            best = k;
        }
    }
    return best;
}

// The common start of the 256-bin mode analyses: the full histogram, its
// trimmed copy and the trimmed copy's smoothed curves. False when there is
// no masked pixel or no spread (full tells which).
bool FullTrimmedCurves(const i16* image, const u8* mask, u32 pixels, u32 shift, FullHistogram* full,
                       PercentileRecord* record, PeakCurves* curves) {
    // On false only full has been filled; record and curves hold nothing usable.
    BuildFullHistogram(image, mask, pixels, full);
    if (full->count == 0 || full->range == 0) return false;
    u32 trimmed[256];
    HistogramPercentiles(image, full->bins, mask, static_cast<u32>(full->total), full->range, full->minimum, pixels,
                         trimmed, record);
    // The curves' bins span record->lo and record->range, not full's minimum and range. Turning a
    // curve bin into a level with the wrong pair gives a wrong level.
    SmoothPeakCurves(trimmed, 256, shift, curves);
    return true;
}

// The level of "no masked pixel" (32767) or of "no spread" (the value).
u32 DegenerateLevel(const FullHistogram& full) {
    return full.count == 0 ? 32767u : static_cast<u32>(full.minimum);
}

// Splits the smoothed B rather than the raw counts, so single noisy bins weigh less. The result is
// a bin on the curves' own scale.
u32 SplitOfCurves(const PeakCurves& c) {
    u32 b[kMaxBins];
    for (u32 i = 0; i < c.n; ++i) b[i] = static_cast<u32>(c.b[i] < 0 ? 0 : c.b[i]);
    return OtsuSplit(b, c.n);
}

}  // namespace

extern "C" {

u32 OtsuSplit(const u32* histogram, u32 n) {
    if (histogram == nullptr || n < 2) return 0;
    u64 total = 0;
    for (u32 i = 0; i < n; ++i) total += histogram[i];
    i64 score;
    return OtsuCore(histogram, n, total, &score);
}

// Finds the bins where the source reaches 0.5 % and 99.5 % of total, converts them to levels, and
// builds a new histogram of the pixels strictly between these. source256 must have been built with
// the same lo and range.
void HistogramPercentiles(const i16* image, const u32* source256, const u8* mask, u32 total, i32 range, i32 lo,
                          u32 pixels, u32* out256, PercentileRecord* record) {
    if (out256 == nullptr || record == nullptr) return;
    // The outputs are cleared before the inputs are checked, so a null input still leaves an empty
    // histogram and a filled record.
    for (u32 b = 0; b < 256; ++b) out256[b] = 0;
    record->sum = 0;
    record->maxBin = 0;
    record->range = 0;
    record->lo = static_cast<i16>(lo);
    record->pixelCount = static_cast<i32>(pixels);
    if (image == nullptr || source256 == nullptr || mask == nullptr) return;
    i64 low = -1;
    i64 high = -1;
    i64 sum = 0;
    for (u32 b = 0; b < 256; ++b) {
        sum += source256[b];
        if (low < 0 && sum >= total / 200) low = b;
        // The product with 995 can pass 32 bits. For total 20000 the limits are sums of 100 and
        // 19900.
        if (high < 0 && sum >= static_cast<i64>(static_cast<u64>(total) * 995 / 1000)) high = b;
    }
    if (low < 0) low = 0;
    if (high < 0) high = 255;
    const i64 newLo = static_cast<i64>(range) * low / 255 + lo;
    const i64 newHi = static_cast<i64>(range) * high / 255 + lo;
    const i64 newRange = newHi - newLo;
    record->lo = static_cast<i16>(newLo);
    record->range = static_cast<i16>(newRange);
    // lo and range are already stored but out256 and sum stay 0. Callers must test record->range
    // before dividing by it.
    if (newRange < 1) return;
    for (u32 i = 0; i < pixels; ++i) {
        // Pixels on the trimmed ends are left out as well, and the open interval keeps each value
        // within what AddInterpolated accepts.
        if (mask[i] != 0 && image[i] > newLo && image[i] < newHi) AddInterpolated(out256, 256, image[i], newLo, newRange);
    }
    for (u32 b = 0; b < 256; ++b) {
        record->sum += out256[b];
        if (out256[b] > out256[record->maxBin]) record->maxBin = static_cast<i32>(b);
    }
}

// The first pass sorts the masked pixels into above, below and in range and finds the extremes;
// the second spreads the in-range ones over the bins. Quantiles are bin numbers, which the caller
// turns into levels with QS_RANGE and QS_MINIMUM.
u32 HistogramQuantiles(const i16* image, const u8* mask, u32 pixels, u32 bins, u32 k, i32 upper, i32 lower,
                       u32* histogram, i32* quantiles, u32* stats) {
    // Interpolated positions are 32-bit: at most 65536 bins.
    if (image == nullptr || mask == nullptr || histogram == nullptr || quantiles == nullptr || stats == nullptr ||
        bins < 2 || bins > 65536)
        return ALG_ERR_NULL;
    for (u32 b = 0; b < bins; ++b) histogram[b] = 0;
    for (u32 j = 0; j < k; ++j) quantiles[j] = 0;
    for (u32 s = 0; s < 6; ++s) stats[s] = 0;
    i32 lo = 32767;
    i32 hi = -32768;
    for (u32 i = 0; i < pixels; ++i) {
        if (mask[i] == 0) continue;
        ++stats[QS_INSIDE_MASK];
        const i32 v = image[i];
        if (v > upper) {
            ++stats[QS_ABOVE];
        } else if (v < lower) {
            ++stats[QS_BELOW];
        } else {
            ++stats[QS_IN_RANGE];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    const u32 inRange = stats[QS_IN_RANGE];
    const i64 range = inRange == 0 ? 0 : static_cast<i64>(hi) - lo;
    // No pixel in range, or only one level: histogram and quantiles stay 0, while the counts and a
    // minimum of at most 5000 are still reported.
    if (range < 1) {
        stats[QS_RANGE] = 0;
        stats[QS_MINIMUM] = static_cast<u32>(inRange == 0 || lo > 5000 ? 5000 : lo);
        return ALG_ERR_ELEMENT_SIZE;
    }
    stats[QS_RANGE] = static_cast<u32>(range);
    stats[QS_MINIMUM] = static_cast<u32>(lo);
    for (u32 i = 0; i < pixels; ++i) {
        // Must use the same limits as the first pass, or a value outside [lo, hi] would index
        // beyond the histogram.
        if (mask[i] != 0 && image[i] >= lower && image[i] <= upper) AddInterpolated(histogram, bins, image[i], lo, range);
    }
    // The spacing of the quantiles in whole percent, held to 1..100: k = 20 gives 5, k = 10 gives
    // 10.
    i64 step = k == 0 ? 100 : 100 / k;
    step = step < 1 ? 1 : (step > 100 ? 100 : step);
    const u32 wanted = k < 20 ? k : 20;
    u32 filled = 0;
    i64 sum = 0;
    for (u32 b = 0; b + 1 < bins && filled < wanted; ++b) {
        sum += histogram[b];
        // inRange x range is the whole mass of the histogram. With 1000 pixels, range 400 and step
        // 5 the first target is 20000 and the second 40000.
        const i64 target = static_cast<i64>(inRange) * range * step * (filled + 1) / 100;
        // Each bin settles at most one quantile, normally the bin before the one that reaches the
        // target. If bin 50 alone lifts the sum from 0 to 30 %, the 5, 10 and 15 % quantiles
        // become 49, 49 and 50. The largest possible result is bins - 2.
        if (sum >= target) {
            quantiles[filled++] = b > 0 ? static_cast<i32>(b - 1) : 0;
        } else if (sum + histogram[b + 1] >= target) {
            quantiles[filled++] = static_cast<i32>(b);
        }
    }
    // Entries that were not reached, including those past the 20th, are still 0. Raising them to
    // their predecessor makes the list non-decreasing.
    for (u32 j = 1; j < k; ++j) {
        if (quantiles[j] < quantiles[j - 1]) quantiles[j] = quantiles[j - 1];
    }
    return ALG_OK;
}

u32 BackgroundLevelAndModes(const u8* mask, u32 pixels, u32* level, u32* bimodal) {
    if (mask == nullptr || level == nullptr) return ALG_ERR_NULL;
    if (bimodal != nullptr) *bimodal = 0;
    // Reads the shared anomaly map instead of a parameter, so it must hold the current image, laid
    // out like mask, before the call.
    const i16* image = g_anomalyMap.sensitivity;
    if (pixels > ALG_MAX_PIXELS) pixels = ALG_MAX_PIXELS;
    FullHistogram full;
    PercentileRecord record;
    PeakCurves curves;
    if (!FullTrimmedCurves(image, mask, pixels, 5, &full, &record, &curves)) {
        *level = DegenerateLevel(full);
        return ALG_ERR_ELEMENT_SIZE;
    }
    i64 at35 = FirstBinReaching(full.bins, 256, full.total, 35);
    i64 atHalf = FirstBinReaching(full.bins, 256, full.total, 50);
    i64 l = BinLevel(at35 < 0 ? full.modeBin : at35, full.range, full.minimum, 256);
    const i64 median = BinLevel(atHalf < 0 ? full.modeBin : atHalf, full.range, full.minimum, 256);
    // The 35 % level stands unless the median is far above it: 1000 with a median of 1400 stays
    // 1000, with a median of 1600 it becomes 1600.
    if (median - l > 500) l = median;
    *level = static_cast<u32>(Min64(l, 9000));

    // The level is final by now; from here on the returns only leave bimodal at 0. The range test
    // also protects the division below.
    if (record.maxBin < 10 || record.maxBin > 251 || record.range <= 0) return ALG_OK;
    // A main peak whose window holds over 35 % of the trimmed mass leaves no room for a second
    // population. The sum is shifted by 5 to match the shift given to FullTrimmedCurves.
    if (curves.kMax * 100 > (record.sum >> 5) * 35) return ALG_OK;
    // 128000 / range bins are about 500 image levels on each side of P: a range of 2000 gives 64
    // bins of 7.8 levels.
    const SecondPeakRule rule = {128000 / record.range, true, 25, 85, 60};
    if (FindSecondPeak(curves, rule) >= 0 && bimodal != nullptr) *bimodal = 1;
    return ALG_OK;
}

u32 HistogramModes(const i16* image, u32 type, const u8* mask, u32 pixels, u32* levelA, u32* levelB,
                   u32* verdict) {
    if (image == nullptr || mask == nullptr || levelA == nullptr || levelB == nullptr || verdict == nullptr)
        return ALG_ERR_NULL;
    verdict[0] = 0;
    verdict[1] = 0;
    FullHistogram full;
    PercentileRecord record;
    PeakCurves c;
    if (!FullTrimmedCurves(image, mask, pixels, 4, &full, &record, &c)) {
        *levelA = *levelB = DegenerateLevel(full);
        return ALG_ERR_ELEMENT_SIZE;
    }
    const i64 g = record.range;
    const i64 p = c.peak;

    // Width of the main peak against the trimmed range.
    i64 right = p;
    while (right < 246 && c.b[right] >= c.b[p] / 5) ++right;
    i64 left = p;
    while (left > 10 && c.b[left] >= c.b[p] / 5) --left;
    // K is 0 below bin 10, so p <= 9 happens only when K is 0 everywhere. The flat curve then
    // counts as the full span, 246 - 10.
    const i64 width = (right >= 246 && p <= 9) ? 236 : right - left;
    u32 v = 0;
    // The narrower the trimmed range, the more of it the peak must fill: over 180 bins above 1200,
    // over 200 from 1001, over 230 from 801.
    if ((width > 180 && g > 1200) || (width > 200 && g > 1000 && g <= 1200) || (width > 230 && g > 800 && g <= 1000))
        v = 1;

    // Two-sided: a peak well right of the middle and one well left of it.
    const i64 bar = 2 * c.b[128] + 1;
    i64 rightPeak = 128;
    i64 best = bar;
    for (i64 i = 129; i <= 245; ++i) {
        if (c.b[i] > best) best = c.b[rightPeak = i];
    }
    i64 leftPeak = 128;
    best = bar;
    for (i64 i = 127; i >= 10; --i) {
        if (c.b[i] > best) best = c.b[leftPeak = i];
    }
    if (g >= 1001 && rightPeak - leftPeak > 210 && c.k[leftPeak] * 100 > (record.sum >> 4) * 10) {
        // K left as a percentage of K right; the added 1 avoids a zero divisor. The limits 31 and
        // 332 accept either side being up to roughly three times the other: 500 against 999 gives
        // 50100 / 1000 = 50.
        const i64 ratio = (c.k[leftPeak] * 100 + 100) / (c.k[rightPeak] + 1);
        if (ratio >= 31 && ratio <= 332) v = 1;
    }
    verdict[0] = v;
    // This return leaves levelA and levelB unwritten, so a caller with type 16 must look at
    // verdict[0] before using them.
    if (type == 16 && v == 0) return ALG_OK;

    // Levels from the untrimmed histogram, capped at the mode's level.
    const i64 cap = Min64(BinLevel(full.modeBin, full.range, full.minimum, 256), 8192);
    const i64 at35 = FirstBinReaching(full.bins, 256, full.total, 35);
    const i64 atHalf = FirstBinReaching(full.bins, 256, full.total, 50);
    const i64 a = at35 < 0 ? full.minimum : BinLevel(at35, full.range, full.minimum, 256);
    const i64 b = atHalf < 0 ? full.minimum : BinLevel(atHalf, full.range, full.minimum, 256);
    *levelA = static_cast<u32>(Min64(a, cap));
    *levelB = static_cast<u32>(Min64(b, cap));

    if (g >= 1 && record.maxBin >= 10) {
        // 51200 / g bins are about 200 image levels. Type 16 asks for a larger second peak, 40 %
        // of kMax instead of 30 %.
        const SecondPeakRule rule = {51200 / g, false, type == 16 ? 40 : 30, 85, 60};
        if (FindSecondPeak(c, rule) >= 0) {
            // A second population overrides a verdict of 1. The split is a bin of the trimmed
            // curves, hence g and record.lo here and not the full histogram's scale.
            verdict[0] = 2;
            verdict[1] = static_cast<u32>(BinLevel(SplitOfCurves(c), g, record.lo, 256));
        }
    }
    return ALG_OK;
}

// params holds the upper limit, the lower limit, the upper span and the lower span, in that order.
// The return value is ALG_OK on every path, so it does not tell whether levels were found.
u32 HistogramLevels(u32 type, const i16* image, const u8* mask, u32 pixels, const u32* params, LevelRecord* record,
                    const u8* /*conditionRecord*/, u32* verdict) {
    if (image == nullptr || mask == nullptr || params == nullptr || record == nullptr || verdict == nullptr)
        return ALG_OK;
    verdict[0] = 0;
    verdict[1] = 0;
    u32 h[400];
    i32 q[20];
    u32 stats[6];
    const u32 result = HistogramQuantiles(image, mask, pixels, 400, 20, static_cast<i32>(params[0]),
                                          static_cast<i32>(params[1]), h, q, stats);
    record->range = static_cast<i32>(stats[QS_RANGE]);
    record->minimum = static_cast<i32>(stats[QS_MINIMUM]);
    // With no spread, only range (0), minimum and the zeroed verdict are set; the other fields of
    // the record keep their old contents.
    if (result != ALG_OK) return ALG_OK;
    const i64 range = record->range;
    const i64 lo = record->minimum;
    auto level = [range, lo](i64 bin) { return BinLevel(bin, range, lo, 400); };

    PeakCurves c;
    SmoothPeakCurves(h, 400, 4, &c);

    // Two-sided: peaks on both sides of bin 200 far apart and of like mass.
    i64 rightPeak = 200;
    for (i64 i = 201; i <= 389; ++i) {
        if (c.b[i] > c.b[rightPeak]) rightPeak = i;
    }
    i64 leftPeak = 200;
    for (i64 i = 199; i >= 10; --i) {
        if (c.b[i] > c.b[leftPeak]) leftPeak = i;
    }
    u32 v = 0;
    if (rightPeak - leftPeak > 160) {
        const i64 ratio = (c.k[leftPeak] * 100 + 100) / (c.k[rightPeak] + 1);
        if (ratio >= 31 && ratio <= 332) v = 1;
    }
    verdict[0] = v;
    // On all-zero curves every test in FindSecondPeak holds with equality and it would report bin
    // 10.
    if (c.kMax > 0) {
        const bool deep = type == 7 || type == 23 || type == 24 || type == 26;
        // No exclusion zone here: P itself is rejected by the valley test. The deep types need the
        // valley to sink to 40 % of kMax instead of 60 %.
        const SecondPeakRule rule = {-1, false, 30, 65, deep ? 40 : 60};
        if (FindSecondPeak(c, rule) >= 0) {
            verdict[0] = 2;
            verdict[1] = static_cast<u32>(level(SplitOfCurves(c)));
        }
    }

    // Quantile levels and tail means (q[j] is the bin at (j + 1) x 5 %).
    for (u32 k = 0; k < 5; ++k) {
        record->lowerQuantile[k] = level(q[k]);
        record->upperQuantile[k] = level(q[18 - k]);
        // If q[k] is 0 the span is empty and the mean becomes the minimum. The upper span below
        // has at least one bin, because quantiles end at 398.
        record->lowerTailMean[k] = level(MeanBin(h, 0, q[k] - 1));
        record->upperTailMean[k] = level(MeanBin(h, q[18 - k] + 1, 399));
    }
    record->median = level(q[9]);
    // The mean between the 35 % and 65 % bins; averaged with the median it gives the centre from
    // which both tails are measured.
    record->midBandMean = level(MeanBin(h, q[6], q[12] - 1));
    const i64 mid = (static_cast<i64>(record->median) + record->midBandMean) / 2;

    const i64 lowerSpan = static_cast<i32>(params[3]);
    i64 d[5];
    for (u32 k = 0; k < 5; ++k) d[k] = mid - record->lowerTailMean[k];
    u32 k = 0;
    while (k < 5 && d[k] >= lowerSpan) ++k;
    const i32* lq = record->lowerQuantile;
    record->lowerIndex = static_cast<i32>(k);
    if (k == 0) {
        record->lowerLevel = -1;
    } else if (k < 5) {
        // Interpolates between the two quantiles where the distance crosses lowerSpan. With
        // quantiles 1000 and 1100, distances 300 and 199 and span 250, it gives 1000 + 100 x 50 /
        // 102 = 1049.
        record->lowerLevel =
            static_cast<i32>(lq[k - 1] + (static_cast<i64>(lq[k]) - lq[k - 1]) * (d[k - 1] - lowerSpan) / (d[k - 1] - d[k] + 1));
    } else {
        // Even the innermost tail is far enough out, so the level moves from its quantile towards
        // the centre, but no nearer than lowerSpan. Centre 2000, quantile 1500, distance 399 and
        // span 200 give 1500 + 500 x 199 / 400 = 1748.
        record->lowerLevel = static_cast<i32>(
            Min64(mid - lowerSpan, lq[4] + (mid - lq[4]) * (d[4] - lowerSpan) / (d[4] + 1)));
    }

    const i64 upperSpan = static_cast<i32>(params[2]);
    i64 e[5];
    for (u32 j = 0; j < 5; ++j) e[j] = record->upperTailMean[j] - mid;
    k = 0;
    while (k < 5 && e[k] >= upperSpan) ++k;
    const i32* uq = record->upperQuantile;
    record->upperIndex = static_cast<i32>(k);
    if (k == 0) {
        record->upperLevel = -1;
    } else if (k < 5) {
        // Mirrors the lower side, starting from the inner quantile: 3000 and 3100 with distances
        // 199 and 300 and span 250 give 3000 + 100 x 51 / 102 = 3050.
        record->upperLevel =
            static_cast<i32>(uq[k] + (static_cast<i64>(uq[k - 1]) - uq[k]) * (upperSpan - e[k]) / (e[k - 1] - e[k] + 1));
    } else {
        record->upperLevel =
            static_cast<i32>(Max64(mid + upperSpan, mid + upperSpan * (uq[4] - mid) / (uq[4] - mid + 1)));
    }
    return ALG_OK;
}

u32 ExtremeLevels(const i16* image, const u8* mask, u32 pixels, i32 upper, i32 lower, u32 mode,
                  ExtremeRecord* record) {
    if (record == nullptr) return ALG_ERR_NULL;
    for (i32& w : record->w) w = 0;
    u32 h[400];
    i32 q[10];
    u32 stats[6];
    const u32 result = HistogramQuantiles(image, mask, pixels, 400, 10, upper, lower, h, q, stats);
    if (result == ALG_ERR_NULL) return result;
    // The counts are stored even when there is no spread; the level fields then stay 0.
    for (u32 s = 0; s < 6; ++s) record->w[XR_STATS + s] = static_cast<i32>(stats[s]);
    if (result != ALG_OK) return result;
    const i64 range = stats[QS_RANGE];
    const i64 lo = static_cast<i32>(stats[QS_MINIMUM]);
    auto level = [range, lo](i64 bin) { return BinLevel(bin, range, lo, 400); };
    // q[j] is the bin at (j + 1) x 10 %.
    record->w[XR_MEDIAN] = level(q[4]);
    record->w[XR_BAND_MEAN] = level(MeanBin(h, q[2], q[6] - 1));
    record->w[XR_LEVEL_90] = level(q[8]);
    record->w[XR_LEVEL_80] = level(q[7]);
    record->w[XR_LEVEL_20] = level(q[1]);
    record->w[XR_LEVEL_30] = level(q[2]);
    // In other modes the four tail means keep the 0 set at the start.
    if (mode == 1) {
        record->w[XR_MEAN_ABOVE_90] = level(MeanBin(h, q[8] + 1, 399));
        record->w[XR_MEAN_ABOVE_80] = level(MeanBin(h, q[7] + 1, 399));
        record->w[XR_MEAN_BELOW_10] = level(MeanBin(h, 0, q[0] - 1));
        record->w[XR_MEAN_BELOW_20] = level(MeanBin(h, 0, q[1] - 1));
    }
    return ALG_OK;
}

u32 OtsuSplitChecked(const u32* histogram, u32 n, u32 total, u32* flag, u32* score, u32 mode) {
    i64 best;
    // The + 1, added in 64 bits, keeps the divisor from being 0 or wrapping. The mass tests below
    // use the real sum of the histogram instead of total.
    const u32 k = OtsuCore(histogram, n, static_cast<u64>(total) + 1, &best);
    // The upper half of the score is the between-class variance in squared bins: equal masses 100
    // bins apart give about 0.25 x 10000 = 2500.
    if (score != nullptr) *score = static_cast<u32>(static_cast<u64>(best) >> 32);
    if (histogram == nullptr || n < 2) {
        if (flag != nullptr) *flag = 0;
        return k;
    }
    u64 upperMass = 0;
    u64 all = 0;
    for (u32 i = 0; i < n; ++i) {
        all += histogram[i];
        if (i >= k) upperMass += histogram[i];
    }
    // Set when the bins from k upwards hold more than a third of the mass: 301 of 900 sets it, 300
    // does not.
    u32 f = all < 3 * upperMass ? 1 : 0;
    u32 split = k;
    // In mode 1 an upper part of more than two thirds is not accepted as a split, and the result
    // moves to the last bin. The flag stays 1.
    if (mode == 1 && 2 * all < 3 * upperMass) {
        split = n - 1;
    } else if (k < n - 1) {
        // The largest bins left of the split (k down to 5) and right of it (k .. n - 6).
        i64 leftPeak = k;
        for (i64 i = k; i >= 5; --i) {
            if (histogram[i] > histogram[leftPeak]) leftPeak = i;
        }
        i64 rightPeak = k;
        for (i64 i = k; i + 6 <= n; ++i) {
            if (histogram[i] > histogram[rightPeak]) rightPeak = i;
        }
        const u64 atK = histogram[k];
        const u64 left = histogram[leftPeak];
        const u64 right = histogram[rightPeak];
        // The right bin must be the taller one and lie at 181 or higher, with the split bin below
        // two thirds of it and below the left bin.
        const bool secondPopulation = right > left && rightPeak >= 181 && 3 * atK < 2 * right && atK < left;
        // With left 300, right 400 at bin 200, 140 in the split bin and 250 of 1000 above, 280 <
        // 300 and 1000 < 1250 make a valley. The second population also holds, so the flag becomes
        // 1 although 250 is under a third.
        const bool valleyLeft = (2 * atK < left && all < 5 * upperMass) ||
                                (leftPeak < 80 && 3 * atK < 2 * left && all < 2 * upperMass);
        if (valleyLeft) {
            f = secondPopulation ? 1 : 0;  // only a second population sets it here
        } else if (secondPopulation) {
            f = 1;
        } else if (mode == 1) {
            split = n - 1;
        }
    }
    if (flag != nullptr) *flag = f;
    return split;
}

u32 InnerLevelSplit(const u16* image, const u8* mask, u32 rows, u32 cols, u32 margin, u32* level, u32* flag,
                    u32* score, u32 mode) {
    if (image == nullptr || mask == nullptr || level == nullptr) return ALG_ERR_NULL;
    // The margin leaves no inner area. As on the other error returns, level is set but flag and
    // score are not written.
    if (rows <= 2 * margin || cols <= 2 * margin) {
        *level = 1;
        return ALG_ERR_ELEMENT_SIZE;
    }
    const u32 r0 = margin;
    const u32 r1 = rows - margin;
    const u32 c0 = margin;
    const u32 c1 = cols - margin;
    i64 lo = 65535;
    i64 hi = 0;
    i64 count = 0;
    for (u32 y = r0; y < r1; ++y) {
        for (u32 x = c0; x < c1; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if (mask[i] == 0) continue;
            ++count;
            lo = image[i] < lo ? image[i] : lo;
            hi = image[i] > hi ? image[i] : hi;
        }
    }
    // One above the only value present, or 1 when nothing is masked.
    if (count == 0 || hi <= lo) {
        *level = static_cast<u32>((count == 0 ? 0 : hi) + 1);
        return ALG_ERR_ELEMENT_SIZE;
    }
    const i64 range = hi - lo;
    u32 plain[256] = {};
    for (u32 y = r0; y < r1; ++y) {
        for (u32 x = c0; x < c1; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if (mask[i] != 0) ++plain[static_cast<u32>(image[i] - lo) * 255 / static_cast<u32>(range)];
        }
    }
    // The 1 % and 99 % levels.
    i64 lowBin = 0;
    i64 sum = 0;
    // The share must be exceeded, not just reached: of 1000 pixels it takes 11. The scan from the
    // top below works the same way.
    for (i64 b = 0; b < 256; ++b) {
        sum += plain[b];
        if (sum * 100 > count) {
            lowBin = b;
            break;
        }
    }
    i64 highBin = 255;
    sum = 0;
    for (i64 b = 255; b >= 0; --b) {
        sum += plain[b];
        if (sum * 100 > count) {
            highBin = b;
            break;
        }
    }
    const i64 low = BinLevel(lowBin, range, lo, 256);
    const i64 high = BinLevel(highBin, range, lo, 256);
    if (high <= low) {
        *level = static_cast<u32>(high + 1);
        return ALG_ERR_ELEMENT_SIZE;
    }
    u32 band[256] = {};
    for (u32 y = r0; y < r1; ++y) {
        for (u32 x = c0; x < c1; ++x) {
            const u64 i = static_cast<u64>(y) * cols + x;
            if (mask[i] == 0) continue;
            // Signed arithmetic, because pixels below the 1 % level give negative bins. Outliers
            // on both sides are counted in the end bins, not dropped.
            const i32 b = (static_cast<i32>(image[i]) - static_cast<i32>(low)) * 255 / static_cast<i32>(high - low);
            // Ten units per pixel survive the division by 9 below: a lone pixel leaves 10 / 9 = 1
            // in each bin of the window, where a count of 1 would vanish.
            band[b < 0 ? 0 : (b > 255 ? 255 : b)] += 10;
        }
    }
    u32 smooth[256];
    u64 total = 0;
    for (i64 b = 0; b < 256; ++b) {
        u64 s = 0;
        // Beyond the ends the edge bin is repeated, so bin 0 enters its own window five times.
        for (i64 j = b - 4; j <= b + 4; ++j) s += band[j < 0 ? 0 : (j > 255 ? 255 : j)];
        smooth[b] = static_cast<u32>(s / 9);
        total += smooth[b];
    }
    u32 f = 0;
    u32 s = 0;
    const u32 split = OtsuSplitChecked(smooth, 256, static_cast<u32>(total), &f, &s, mode);
    *level = static_cast<u32>(low + (static_cast<i64>(split) * (high - low) + 128) / 255);
    if (flag != nullptr) *flag = f;
    if (score != nullptr) *score = s;
    return ALG_OK;
}

}  // extern "C"

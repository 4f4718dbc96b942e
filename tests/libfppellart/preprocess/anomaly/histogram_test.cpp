// Histogram mode analysis against independent references: Otsu's split
// against an exhaustive double-precision search of the between-class
// variance, percentiles and quantiles against sorted samples, and the mode
// analyses on populations whose shape is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "anomaly_test_util.h"

namespace {

// Between-class variance of the split after bin k, in double precision, of
// the histogram normalised as the definition states: each bin truncated to
// Q16 of the total.
double BetweenClass(const std::vector<u32>& counts, u32 k) {
    double sum = 0;
    for (u32 c : counts) sum += c;
    std::vector<double> h(counts.size());
    // Flooring drops a fraction of each bin, so the bins can add up to less than 65536: counts 1
    // and 2 become 21845 and 43690, total 65535. The class weights below therefore divide by
    // total. The counts must not all be zero, or this line divides by zero.
    for (size_t i = 0; i < h.size(); ++i) h[i] = std::floor(counts[i] * 65536.0 / sum);
    double total = 0;
    double moment = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        total += h[i];
        moment += h[i] * static_cast<double>(i);
    }
    double w0 = 0;
    double m0 = 0;
    for (u32 i = 0; i <= k; ++i) {
        w0 += h[i];
        m0 += h[i] * i;
    }
    const double w1 = total - w0;
    // A split that leaves one class empty scores 0; without this test the class means below would
    // divide by zero.
    if (w0 == 0 || w1 == 0) return 0;
    // d is the distance between the two class means, in bins. Counts 1, 0, 1 split after bin 0
    // give means 0 and 2 and weights of one half each, so the result is 0.5 * 0.5 * 4 = 1.
    const double d = m0 / w0 - (moment - m0) / w1;
    return (w0 / total) * (w1 / total) * d * d;
}

// The clamp keeps each draw within i16, so the cast cannot wrap; it drops the fraction. The
// generator comes by reference and advances with each call, so reordering the calls in a test
// changes its data.
std::vector<i16> Gaussian(std::mt19937& rng, size_t n, double mean, double sigma) {
    std::normal_distribution<double> g(mean, sigma);
    std::vector<i16> v(n);
    for (auto& x : v) x = static_cast<i16>(std::clamp(g(rng), 0.0, 32767.0));
    return v;
}

// The interpolated histogram as its definition states it, written out
// independently of the product's helper.
std::vector<u32> Interpolated(const std::vector<i16>& v, const std::vector<u8>& mask, u32 bins, i32 lo, i32 range) {
    std::vector<u32> h(bins, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        // Values equal to either end count as inside. For any value that passes this line, range
        // must be above 0, because it is the divisor below.
        if (mask[i] == 0 || v[i] < lo || v[i] > lo + range) continue;
        // p is the position in units of 1/range of a bin, and each value adds range in total to
        // two neighbouring bins. With 256 bins, range 1000 and v[i] - lo = 10, p is 2550: bin 2
        // gets 450 and bin 3 gets 550.
        const long long p = static_cast<long long>(v[i] - lo) * (bins - 1);
        const long long b = p / range;
        const long long r = p % range;
        h[b] += static_cast<u32>(range - r);
        // Only the value lo + range lands in the last bin, and it has r = 0 there, so the guard
        // prevents a write past the end without losing weight.
        if (b + 1 < bins) h[b + 1] += static_cast<u32>(r);
    }
    return h;
}

// Turns a bin index back into a value, adding bins / 2 before the division to round it. Bin 200 of
// 400 over range 5000 from 3500 gives 1000200 / 399 = 2506, plus 3500 is 6006.
i32 LevelOf(i64 bin, i64 range, i64 lo, u32 bins) { return static_cast<i32>((range * bin + bins / 2) / (bins - 1) + lo); }

// The value at fraction q of the sorted samples.
i32 OrderStatistic(std::vector<i16> v, double q) {
    // v is a copy, so sorting leaves the caller's pixel order alone; it must not be empty. The
    // index truncates: fraction 0.5 of 6000 samples reads index 3000. The min keeps q = 1 on the
    // last element.
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(q * static_cast<double>(v.size()));
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

// The fixed seed repeats the same histograms on each run. The lengths start at 2, the shortest
// that can leave a bin on both sides of a split.
TEST(OtsuSplit, ReachesTheBestBetweenClassVarianceOfAnExhaustiveSearch) {
    std::mt19937 rng(7);
    for (u32 n : {2u, 3u, 17u, 256u, 400u, 500u, 804u}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<u32> h(n);
            // Mixtures of two or three bumps over a low floor.
            std::uniform_int_distribution<u32> floor(0, 20);
            for (auto& x : h) x = floor(rng);
            std::uniform_int_distribution<u32> centre(0, n - 1);
            std::uniform_int_distribution<u32> height(100, 5000);
            // Even trials get two bumps and odd ones three. Centres may coincide or lie at an
            // edge, where the bump is cut off.
            for (int bump = 0; bump < 2 + trial % 2; ++bump) {
                const i64 c = centre(rng);
                const u32 top = height(rng);
                for (i64 i = 0; i < n; ++i) {
                    const i64 d = i - c;
                    // Each bump is a parabola reaching 19 bins to either side: with top 1000, a
                    // bin 10 away gains 1000 * 300 / 400 = 750.
                    if (d * d < 400) h[i] += static_cast<u32>(top * (400 - d * d) / 400);
                }
            }
            const u32 k = OtsuSplit(h.data(), n);
            // This has to stop the test, since BetweenClass reads h up to and including k.
            ASSERT_LT(k, n);
            // The variance reached is compared, not the bin, because different bins can tie, as
            // they do across a run of empty bins. The search leaves out the last bin: a split
            // after it has an empty upper class and scores 0.
            double best = 0;
            for (u32 j = 0; j + 1 < n; ++j) best = std::max(best, BetweenClass(h, j));
            // Only the score's own truncations (>> 16 of two products) differ.
            EXPECT_GE(BetweenClass(h, k), best * 0.999) << "n " << n << " trial " << trial;
        }
    }
}

// The results without a split differ: 0 when there is nothing to divide (no counts, a single bin
// or a null pointer), but the last index, 255, when one bin holds all the weight.
TEST(OtsuSplit, DegenerateHistograms) {
    std::vector<u32> h(256, 0);
    EXPECT_EQ(OtsuSplit(h.data(), 256), 0u);  // empty
    h[100] = 5000;
    EXPECT_EQ(OtsuSplit(h.data(), 256), 255u);  // all weight in one bin: no split
    EXPECT_EQ(OtsuSplit(h.data(), 1), 0u);
    EXPECT_EQ(OtsuSplit(nullptr, 256), 0u);
    h[200] = 3000;
    // With weight only in bins 100 and 200, each split from 100 to 199 separates the groups with
    // the same variance, so the whole of that range is accepted.
    const u32 k = OtsuSplit(h.data(), 256);
    EXPECT_GE(k, 100u);
    EXPECT_LT(k, 200u);
}

TEST(OtsuSplitChecked, SplitsTwoPopulationsAndFlagsTheSecond) {
    std::vector<u32> h(256, 0);
    for (int i = 0; i < 256; ++i) {
        // The populations are parabolas over bins 41 to 79 and 181 to 219, with empty bins between
        // them and peaks of 400 and 800.
        const int a = i - 60;
        const int b = i - 200;
        if (a * a < 400) h[i] += 400 - a * a;
        if (b * b < 400) h[i] += 2 * (400 - b * b);  // the right population is the larger
    }
    u64 total = 0;
    for (u32 x : h) total += x;
    // Starting from 7 shows that the call writes the flag: the 1 expected below cannot be left
    // over.
    u32 flag = 7;
    u32 score = 0;
    const u32 k = OtsuSplitChecked(h.data(), 256, static_cast<u32>(total - 1), &flag, &score, 0);
    EXPECT_EQ(k, OtsuSplit(h.data(), 256));  // total - 1 + 1 normalises like OtsuSplit
    EXPECT_GT(k, 60u);
    EXPECT_LT(k, 200u);
    EXPECT_EQ(flag, 1u);
    EXPECT_GT(score, 0u);

    // Mode 1 gives up the split when two thirds of the mass lie at or above it.
    std::vector<u32> heavy(256, 0);
    // 1000 of the 1100 counts, about 91 %, lie in the upper bin. Mode 0 still splits this
    // histogram below, so the 255 comes from the mode and not from the lack of a split.
    heavy[50] = 100;
    heavy[150] = 1000;
    flag = 0;
    EXPECT_EQ(OtsuSplitChecked(heavy.data(), 256, 1100, &flag, &score, 1), 255u);
    EXPECT_EQ(flag, 1u);
    EXPECT_LT(OtsuSplitChecked(heavy.data(), 256, 1100, &flag, &score, 0), 255u);
}

TEST(HistogramPercentiles, TrimsAtTheHalfPercentTailsOfTheSortedValues) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const u32 n = 4000;
        // Sigma grows from 150 to 910 over the trials, which varies the range and with it the
        // width of a bin.
        auto v = Gaussian(rng, n, 7000, 150 + 40 * trial);
        std::vector<u8> mask(n, 1);
        // Masked pixels keep their values in v, so ignoring the mask would take in 4000 pixels
        // instead of 3428.
        for (u32 i = 0; i < n; i += 7) mask[i] = 0;
        i32 lo = 32767;
        i32 hi = 0;
        std::vector<i16> inside;
        for (u32 i = 0; i < n; ++i) {
            if (mask[i] == 0) continue;
            lo = std::min<i32>(lo, v[i]);
            hi = std::max<i32>(hi, v[i]);
            inside.push_back(v[i]);
        }
        const i32 range = hi - lo;
        auto source = Interpolated(v, mask, 256, lo, range);
        u64 total = 0;
        for (u32 x : source) total += x;
        // The fill of 7 exposes a bin the call leaves unwritten, since it would upset the exact
        // sum checked below.
        std::vector<u32> out(256, 7);
        PercentileRecord rec;
        HistogramPercentiles(v.data(), source.data(), mask.data(), static_cast<u32>(total), range, lo, n, out.data(),
                             &rec);
        // 256 bins span 255 steps. The tolerance is two steps and one level: a range of 1020 has
        // steps of 4 and allows a difference of 9.
        const double bin = range / 255.0;
        EXPECT_NEAR(rec.lo, OrderStatistic(inside, 0.005), 2 * bin + 1) << trial;
        EXPECT_NEAR(rec.lo + rec.range, OrderStatistic(inside, 0.995), 2 * bin + 1) << trial;
        // Every pixel strictly inside the trimmed range adds exactly that range.
        u64 strictly = 0;
        for (i16 x : inside) strictly += x > rec.lo && x < rec.lo + rec.range;
        u64 sum = 0;
        u32 maxBin = 0;
        for (u32 b = 0; b < 256; ++b) {
            sum += out[b];
            // The strict comparison keeps the lowest bin among equal maxima, and rec.maxBin is
            // expected to follow the same tie rule.
            if (out[b] > out[maxBin]) maxBin = b;
        }
        // Interpolation divides a pixel between two bins as range - r and r, so its share of the
        // sum does not depend on where it falls.
        EXPECT_EQ(sum, strictly * static_cast<u64>(rec.range));
        EXPECT_EQ(rec.sum, static_cast<i64>(sum));
        EXPECT_EQ(rec.maxBin, static_cast<i32>(maxBin));
        // All pixels passed in are counted here, masked ones included: 4000, not 3428.
        EXPECT_EQ(rec.pixelCount, static_cast<i32>(n));
    }
}

TEST(HistogramQuantiles, QuantilesFollowTheSortedValuesAndNeverDecrease) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        const u32 n = 3000;
        // The draws reach 500 beyond each of the bounds below, so the counts above, below and in
        // range are all exercised.
        std::uniform_int_distribution<int> u(3000, 9000);
        std::vector<i16> v(n);
        for (auto& x : v) x = static_cast<i16>(u(rng));
        std::vector<u8> mask(n);
        for (u32 i = 0; i < n; ++i) mask[i] = (i % 5) != 0;
        const i32 upper = 8500;
        const i32 lower = 3500;
        std::vector<u32> h(400);
        std::vector<i32> q(20);
        u32 stats[6];
        ASSERT_EQ(HistogramQuantiles(v.data(), mask.data(), n, 400, 20, upper, lower, h.data(), q.data(), stats), 0u);
        std::vector<i16> in;
        u32 above = 0;
        u32 below = 0;
        u32 inside = 0;
        for (u32 i = 0; i < n; ++i) {
            if (mask[i] == 0) continue;
            ++inside;
            // Both comparisons are strict, so a value of exactly 3500 or 8500 belongs to the
            // range.
            if (v[i] > upper) {
                ++above;
            } else if (v[i] < lower) {
                ++below;
            } else {
                in.push_back(v[i]);
            }
        }
        EXPECT_EQ(stats[QS_ABOVE], above);
        EXPECT_EQ(stats[QS_BELOW], below);
        EXPECT_EQ(stats[QS_INSIDE_MASK], inside);
        EXPECT_EQ(stats[QS_IN_RANGE], in.size());
        const i32 lo = *std::min_element(in.begin(), in.end());
        const i32 range = *std::max_element(in.begin(), in.end()) - lo;
        EXPECT_EQ(stats[QS_MINIMUM], static_cast<u32>(lo));
        EXPECT_EQ(stats[QS_RANGE], static_cast<u32>(range));
        const double bin = range / 399.0;
        // Entry j stands for the fraction 0.05 * (j + 1), so the 19 compared run from 5 % to 95 %.
        // The entries are bin indices, not values, hence LevelOf before the comparison.
        for (u32 j = 0; j < 19; ++j) {
            if (j > 0) {
                EXPECT_GE(q[j], q[j - 1]);
            }
            EXPECT_NEAR(LevelOf(q[j], range, lo, 400), OrderStatistic(in, 0.05 * (j + 1)), 3 * bin + 1)
                << "trial " << trial << " quantile " << j;
        }
    }
}

TEST(HistogramQuantiles, FewSamplesAndEmptyRanges) {
    std::vector<i16> v = {100, 200, 300};
    std::vector<u8> mask(3, 1);
    std::vector<u32> h(400);
    // With -5 as the start value, q[0] at or above 0 together with the rising order shows that all
    // 20 entries were replaced.
    std::vector<i32> q(20, -5);
    u32 stats[6];
    ASSERT_EQ(HistogramQuantiles(v.data(), mask.data(), 3, 400, 20, 1000, 0, h.data(), q.data(), stats), 0u);
    for (u32 j = 1; j < 20; ++j) EXPECT_GE(q[j], q[j - 1]);
    EXPECT_GE(q[0], 0);

    // Nothing within the bounds: no range, minimum 5000.
    EXPECT_EQ(HistogramQuantiles(v.data(), mask.data(), 3, 400, 20, 50, 0, h.data(), q.data(), stats),
              ALG_ERR_ELEMENT_SIZE);
    // The stats are filled in although the call returns an error. The bounds are 0 to 50, so 100,
    // 200 and 300 all count as above.
    EXPECT_EQ(stats[QS_RANGE], 0u);
    EXPECT_EQ(stats[QS_MINIMUM], 5000u);
    EXPECT_EQ(stats[QS_ABOVE], 3u);
    // One value within them: no range, that value as the minimum (capped at 5000).
    EXPECT_EQ(HistogramQuantiles(v.data(), mask.data(), 3, 400, 20, 250, 150, h.data(), q.data(), stats),
              ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(stats[QS_MINIMUM], 200u);
}

TEST(HistogramModes, LevelsVerdictAndDegenerateMasks) {
    std::mt19937 rng(11);
    const u32 n = 6000;
    std::vector<u8> mask(n, 1);
    u32 a = 0;
    u32 b = 0;
    u32 verdict[2];

    std::vector<i16> flat(n, 1234);
    EXPECT_EQ(HistogramModes(flat.data(), 4, mask.data(), n, &a, &b, verdict), ALG_ERR_ELEMENT_SIZE);
    // A population without spread is an error, yet both levels are still delivered as its one
    // value.
    EXPECT_EQ(a, 1234u);
    EXPECT_EQ(b, 1234u);
    std::vector<u8> none(n, 0);
    EXPECT_EQ(HistogramModes(flat.data(), 4, none.data(), n, &a, &b, verdict), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(a, 32767u);
    EXPECT_EQ(b, 32767u);
    EXPECT_EQ(HistogramModes(flat.data(), 4, nullptr, n, &a, &b, verdict), ALG_ERR_NULL);

    // One population with its mode above the median (a long lower tail): no
    // second mode; the levels are the 35 % and 50 % points.
    std::exponential_distribution<double> tail(1.0 / 300);
    std::vector<i16> skewed(n);
    // Values thin out below 8000 at a mean distance of 300, which puts the 35 % point near 8000 +
    // 300 * ln 0.35 = 7685 and the median near 7792.
    for (auto& x : skewed) x = static_cast<i16>(std::max(0.0, 8000 - tail(rng)));
    ASSERT_EQ(HistogramModes(skewed.data(), 4, mask.data(), n, &a, &b, verdict), 0u);
    EXPECT_NE(verdict[0], 2u);
    EXPECT_NEAR(static_cast<double>(a), OrderStatistic(skewed, 0.35), 25);
    EXPECT_NEAR(static_cast<double>(b), OrderStatistic(skewed, 0.50), 25);
    // Its mirror image has its mode below both points: both levels are capped there.
    for (auto& x : skewed) x = static_cast<i16>(16000 - x);
    ASSERT_EQ(HistogramModes(skewed.data(), 4, mask.data(), n, &a, &b, verdict), 0u);
    EXPECT_EQ(a, b);
    EXPECT_LT(static_cast<double>(a), OrderStatistic(skewed, 0.35));
    EXPECT_NEAR(static_cast<double>(a), 8000, 80);

    // Two populations: verdict 2 with the split between them.
    auto two = Gaussian(rng, n, 6000, 120);
    auto upper = Gaussian(rng, n / 2, 7600, 120);
    // This overwrites the first half, leaving 3000 pixels around 7600 and 3000 around 6000.
    std::copy(upper.begin(), upper.end(), two.begin());
    ASSERT_EQ(HistogramModes(two.data(), 4, mask.data(), n, &a, &b, verdict), 0u);
    EXPECT_EQ(verdict[0], 2u);
    // The limits lie 2.5 sigma inside the two means: 6000 + 300 and 7600 - 300.
    EXPECT_GT(verdict[1], 6300u);
    EXPECT_LT(verdict[1], 7300u);
}

TEST(HistogramLevels, TailLevelsAndTheSecondPopulation) {
    std::mt19937 rng(13);
    const u32 n = 8000;
    std::vector<u8> mask(n, 1);
    const u32 params[4] = {9850, 5250, 350, 350};

    // A narrow population with a small far group above it: the upper side
    // has a level between them, the lower side none.
    auto v = Gaussian(rng, n, 7000, 80);
    // The far group is 800 pixels with values 8200 to 8249, over a thousand levels above the mean
    // of the rest.
    for (u32 i = 0; i < n / 10; ++i) v[i] = static_cast<i16>(8200 + (i % 50));
    LevelRecord o = {};
    u32 verdict[2];
    HistogramLevels(7, v.data(), mask.data(), n, params, &o, nullptr, verdict);
    EXPECT_GT(o.upperIndex, 0);
    EXPECT_GT(o.upperLevel, 7200);
    EXPECT_LT(o.upperLevel, 8250);
    // Index 0 with level -1 is the result for a side where no level was found.
    EXPECT_EQ(o.lowerIndex, 0);
    EXPECT_EQ(o.lowerLevel, -1);
    // With a tenth of the pixels moved to the top, the overall median is about the 56 % point of
    // the narrow population, slightly above 7000.
    EXPECT_NEAR(o.median, 7000 + 20, 60);
    EXPECT_LE(o.lowerQuantile[0], o.lowerQuantile[4]);
    EXPECT_GE(o.upperQuantile[0], o.upperQuantile[4]);

    // Two populations of like size: verdict 2, split between.
    auto w = Gaussian(rng, n, 6500, 100);
    auto up = Gaussian(rng, n / 2, 8000, 100);
    std::copy(up.begin(), up.end(), w.begin());
    // Clearing the record before the next call keeps values of the previous population out of the
    // checks.
    o = {};
    HistogramLevels(7, w.data(), mask.data(), n, params, &o, nullptr, verdict);
    EXPECT_EQ(verdict[0], 2u);
    EXPECT_GT(static_cast<i32>(verdict[1]), 6800);
    EXPECT_LT(static_cast<i32>(verdict[1]), 7700);

    // A flat histogram has no second peak.
    std::vector<i16> even(n);
    // Each of the 2000 values from 6000 to 7999 occurs exactly four times.
    for (u32 i = 0; i < n; ++i) even[i] = static_cast<i16>(6000 + i % 2000);
    o = {};
    HistogramLevels(7, even.data(), mask.data(), n, params, &o, nullptr, verdict);
    EXPECT_NE(verdict[0], 2u);

    // No masked pixel: no spread, verdict 0.
    std::vector<u8> none(n, 0);
    o = {};
    HistogramLevels(7, v.data(), none.data(), n, params, &o, nullptr, verdict);
    EXPECT_EQ(verdict[0], 0u);
    EXPECT_EQ(o.range, 0);
}

TEST(ExtremeLevels, NamedWordsOfAUniformPopulation) {
    const u32 n = 10000;
    std::vector<i16> v(n);
    // Each value from 1 to 1000 occurs ten times, so the level at 90 % is near 900. The mean above
    // it is that of 901 to 1000, 950.5, and the mean of the lowest tenth is 50.5.
    for (u32 i = 0; i < n; ++i) v[i] = static_cast<i16>(i % 1000 + 1);
    std::vector<u8> mask(n, 1);
    ExtremeRecord x;
    ASSERT_EQ(ExtremeLevels(v.data(), mask.data(), n, 32767, 1, 1, &x), 0u);
    EXPECT_NEAR(x.w[XR_MEDIAN], 500, 10);
    EXPECT_NEAR(x.w[XR_BAND_MEAN], 500, 10);
    EXPECT_NEAR(x.w[XR_LEVEL_90], 900, 10);
    EXPECT_NEAR(x.w[XR_LEVEL_80], 800, 10);
    EXPECT_NEAR(x.w[XR_LEVEL_20], 200, 10);
    EXPECT_NEAR(x.w[XR_LEVEL_30], 300, 10);
    EXPECT_NEAR(x.w[XR_MEAN_ABOVE_90], 950, 10);
    EXPECT_NEAR(x.w[XR_MEAN_ABOVE_80], 900, 10);
    EXPECT_NEAR(x.w[XR_MEAN_BELOW_10], 50, 10);
    EXPECT_NEAR(x.w[XR_MEAN_BELOW_20], 100, 10);
    EXPECT_EQ(x.w[XR_STATS + static_cast<int>(QS_RANGE)], 999);
    EXPECT_EQ(x.w[XR_STATS + static_cast<int>(QS_IN_RANGE)], static_cast<i32>(n));
    ASSERT_EQ(ExtremeLevels(v.data(), mask.data(), n, 32767, 1, 0, &x), 0u);
    // x still holds the tail means of the mode 1 call, so a 0 here shows that mode 0 clears them.
    EXPECT_EQ(x.w[XR_MEAN_ABOVE_90], 0);  // tail means only in mode 1
    EXPECT_EQ(x.w[XR_MEAN_BELOW_20], 0);
}

TEST(BackgroundLevelAndModes, LevelOfTheSensitivityAndItsBimodality) {
    PreprocStateReset();
    std::mt19937 rng(17);
    const u32 n = 9000;
    std::vector<u8> mask(n, 1);
    u32 level = 0;
    u32 bimodal = 9;
    // The levels are read from this global plane and not from an argument, so the test has to fill
    // it before each analysis.
    i16* s = g_anomalyMap.sensitivity;

    std::fill(s, s + n, 8192);
    EXPECT_EQ(BackgroundLevelAndModes(mask.data(), n, &level, &bimodal), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(level, 8192u);
    std::vector<u8> none(n, 0);
    EXPECT_EQ(BackgroundLevelAndModes(none.data(), n, &level, &bimodal), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(level, 32767u);
    EXPECT_EQ(BackgroundLevelAndModes(nullptr, n, &level, &bimodal), ALG_ERR_NULL);

    auto one = Gaussian(rng, n, 8192, 150);
    std::copy(one.begin(), one.end(), s);
    ASSERT_EQ(BackgroundLevelAndModes(mask.data(), n, &level, &bimodal), 0u);
    EXPECT_EQ(bimodal, 0u);
    EXPECT_NEAR(static_cast<double>(level), OrderStatistic(one, 0.35), 20);

    // A second population of a third of the pixels well below: bimodal.
    auto low = Gaussian(rng, n / 3, 6800, 120);
    // Only the first 3000 pixels are replaced; the other 6000 stay around 8192.
    std::copy(low.begin(), low.end(), s);
    ASSERT_EQ(BackgroundLevelAndModes(mask.data(), n, &level, &bimodal), 0u);
    EXPECT_EQ(bimodal, 1u);

    // Levels above 9000 are capped.
    auto high = Gaussian(rng, n, 12000, 150);
    std::copy(high.begin(), high.end(), s);
    ASSERT_EQ(BackgroundLevelAndModes(mask.data(), n, &level, &bimodal), 0u);
    EXPECT_EQ(level, 9000u);
}

TEST(InnerLevelSplit, SplitsTwoLevelsAndReportsDegenerateAreas) {
    const u32 rows = 40;
    const u32 cols = 60;
    // The left half holds 1000 to 1049 and the right half 3000 to 3049, so a level above 1050 and
    // below 3000 separates them.
    std::vector<u16> image(rows * cols);
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < cols; ++x) image[y * cols + x] = static_cast<u16>((x < 30 ? 1000 : 3000) + (y * 7 + x * 3) % 50);
    std::vector<u8> mask(rows * cols, 1);
    u32 level = 20000;
    u32 flag = 0;
    u32 score = 0;
    ASSERT_EQ(InnerLevelSplit(image.data(), mask.data(), rows, cols, 8, &level, &flag, &score, 0), 0u);
    EXPECT_GT(level, 1050u);
    EXPECT_LT(level, 3000u);
    EXPECT_GT(score, 0u);

    EXPECT_EQ(InnerLevelSplit(image.data(), mask.data(), 16, cols, 8, &level, &flag, &score, 0), ALG_ERR_ELEMENT_SIZE);
    // The error return still writes the level, replacing the one found by the call before.
    EXPECT_EQ(level, 1u);
    std::vector<u16> same(rows * cols, 500);
    EXPECT_EQ(InnerLevelSplit(same.data(), mask.data(), rows, cols, 8, &level, &flag, &score, 0), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(level, 501u);
}

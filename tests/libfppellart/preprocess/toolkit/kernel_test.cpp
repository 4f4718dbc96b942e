// The kernel table (and the rule behind its last bank), Gaussian kernels and
// separable filtering against naive reference loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "preprocess/filters.h"
#include "toolkit_test_util.h"

using namespace toolkit_test;

namespace {

// Checks the kernel table, the Gaussian kernel maker and FilterSeparable against slow
// recomputations. Table kernels are read through Entry, which drops the leading tap count and
// turns an unknown id into an empty vector; GaussianByRule rebuilds the scale-space bank from the
// sigmas of BankSigmas. Tap lists of either origin go to ReferenceFilter, whose output must equal
// that of FilterSeparable pixel for pixel. Taps of a KernelRecord have to be read or copied before
// GaussKernelRelease, which clears the pointer.
std::vector<s32> Entry(s32 id) {
    const s32* e = KernelTableEntry(id);
    if (e == nullptr) return {};
    return std::vector<s32>(e + 1, e + 1 + e[0]);
}

// The rule of the scale-space bank: 2 ceil(3 sigma) + 1 taps sampling
// exp(-p^2 / (2 sigma^2)) at whole p, scaled to sum 65536, rounded to
// nearest, the centre tap taking what the rounding leaves over.
std::vector<s32> GaussianByRule(double sigma) {
    const int half = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> w;
    // Unary minus binds first, so -p * p is minus p squared, as the exponent needs.
    for (int p = -half; p <= half; ++p) w.push_back(std::exp(-p * p / (2 * sigma * sigma)));
    const double total = std::accumulate(w.begin(), w.end(), 0.0);
    std::vector<s32> taps;
    for (double v : w) taps.push_back(static_cast<s32>(std::lround(v / total * 65536)));
    // The sum already includes the centre tap, so adding the difference makes the total exactly
    // 65536 and keeps flat images flat.
    taps[half] += 65536 - std::accumulate(taps.begin(), taps.end(), 0);
    return taps;
}

// Sigma of each entry of the bank, to four decimals: 300 is level 0
// (sigma 1), 301 level 1 (2^(1/4)), 302-308 the increments between the
// levels sigma = 2^(l / 4) from 1 to 2 up to 7 to 8.
std::vector<double> BankSigmas() {
    auto level = [](int l) { return std::exp2(l / 4.0); };
    std::vector<double> s = {level(0), level(1)};
    // Variances of successive Gaussian blurs add, so the increment is the root of the difference
    // of squares. For l = 4 it goes from sigma 2 to 2.3784: sqrt(5.6569 - 4) = 1.2872, the sigma
    // of kernel 305.
    for (int l = 1; l <= 7; ++l) s.push_back(std::sqrt(level(l + 1) * level(l + 1) - level(l) * level(l)));
    for (double& v : s) v = std::round(v * 10000) / 10000;
    return s;
}

TEST(KernelTable, RuleReproducesTheKnownScaleKernels) {
    const std::vector<double> sigmas = BankSigmas();
    const double expected[9] = {1.0, 1.1892, 0.7654, 0.9102, 1.0824, 1.2872, 1.5307, 1.8204, 2.1648};
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(sigmas[i], expected[i]) << i;
    // 300-303 are given; the rule must give them exactly.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(GaussianByRule(sigmas[i]), Entry(300 + i)) << "kernel " << 300 + i;
    // The unrounded sigma of 301 (2^(1/4) = 1.189207...) does not reproduce
    // it: the four decimals are part of the rule.
    EXPECT_NE(GaussianByRule(std::exp2(0.25)), Entry(301));
}

TEST(KernelTable, GeneratedScaleKernelsFollowTheRule) {
    const std::vector<double> sigmas = BankSigmas();
    // The counts follow from 2 ceil(3 sigma) + 1: sigma 1.0824 gives ceil(3.2472) = 4 and 9 taps,
    // sigma 2.1648 gives ceil(6.4944) = 7 and 15 taps.
    const size_t taps[5] = {9, 9, 11, 13, 15};
    for (int i = 4; i < 9; ++i) {
        std::vector<s32> byRule = GaussianByRule(sigmas[i]);
        EXPECT_EQ(byRule.size(), taps[i - 4]);
        EXPECT_EQ(byRule, Entry(300 + i)) << "kernel " << 300 + i;
        std::printf("kernel %d (sigma %.4f):", 300 + i, sigmas[i]);
        for (s32 c : byRule) std::printf(" %d", c);
        std::printf("\n");
    }
}

TEST(KernelTable, EveryEntryIsASymmetricKernel) {
    std::vector<s32> ids;
    for (s32 id = 0; id <= 10; ++id) ids.push_back(id);
    for (s32 id = 100; id <= 105; ++id) ids.push_back(id);
    for (s32 id = 200; id <= 208; ++id) ids.push_back(id);
    for (s32 id = 300; id <= 308; ++id) ids.push_back(id);
    for (s32 id : ids) {
        const s32* e = KernelTableEntry(id);
        // An assertion, not an expectation, as the next lines read through the pointer.
        ASSERT_NE(e, nullptr) << id;
        const s32 n = e[0];
        EXPECT_TRUE(n % 2 == 1 && n >= 3 && n <= 15) << id;
        s32 sum = 0;
        for (s32 j = 0; j < n; ++j) {
            // Taps sit at e[1] to e[n], so the mirror of tap j is at e[n - j]: with n = 5, e[1]
            // pairs with e[5] and e[3] with itself.
            EXPECT_EQ(e[1 + j], e[n - j]) << id;
            EXPECT_GT(e[1 + j], 0) << id;
            sum += e[1 + j];
        }
        // Words past the last tap must be zero.
        for (s32 j = n + 1; j < KERNEL_WORDS; ++j) EXPECT_EQ(e[j], 0) << id;
        if (id == 6 || id == 8) {
            // One unit short of 65536, so these two do not keep a flat image: level 1 gives 65535
            // >> 16 = 0. FlatImagesStayFlat leaves them out for that reason.
            EXPECT_EQ(sum, 65535) << id;
        } else if (id < 200 || id >= 300) {
            EXPECT_EQ(sum, 65536) << id;
        } else {
            EXPECT_NEAR(sum, 65536, 2) << id;  // this bank is stored as given, not renormalised
        }
    }
    for (s32 id : {-1, 11, 99, 106, 199, 209, 299, 309, 100000}) EXPECT_EQ(KernelTableEntry(id), nullptr) << id;
}

TEST(GaussKernel, MatchesSampledGaussian) {
    double worst = 0;
    for (u32 n = 1; n <= 15; ++n) {
        // Sigma is in 16.16 fixed point: from about 0.1 to 5.0 in steps of about 0.05.
        for (s32 sigma = 6554; sigma <= 5 * 65536; sigma += 3277) {
            KernelRecord k = GaussKernelMake(ALG_TYPE_U16C1, n, sigma);
            ASSERT_EQ(k.length, n);
            EXPECT_EQ(k.one, 1u);
            EXPECT_EQ(k.typeCode, ALG_TYPE_U16C1);
            const double s = sigma / 65536.0;
            // For an even length the centre is the left one of the two middle taps: n = 4 gives
            // tap 1. ReferenceFilter places its anchor by the same formula.
            const int half = static_cast<int>((n - 1) / 2);
            double total = 0;
            for (int j = 0; j < static_cast<int>(n); ++j) total += std::exp(-(j - half) * (j - half) / (2 * s * s));
            for (int j = 0; j < static_cast<int>(n); ++j) {
                double exact = std::exp(-(j - half) * (j - half) / (2 * s * s)) / total * 65536;
                // The difference is taken against the unrounded coefficient, so the worst value
                // includes the rounding to whole units.
                worst = std::max(worst, std::fabs(k.coefficients[j] - exact));
            }
            GaussKernelRelease(&k);
            EXPECT_EQ(k.coefficients, nullptr);
        }
    }
    std::printf("[ max error ] GaussKernelMake coefficient (Q16 units) %.3f\n", worst);
    EXPECT_LE(worst, 2.0);

    KernelRecord delta = GaussKernelMake(ALG_TYPE_U16C1, 4, 0);  // even length: centre at tap 1
    EXPECT_EQ(std::vector<s32>(delta.coefficients, delta.coefficients + 4), (std::vector<s32>{0, 65536, 0, 0}));
    GaussKernelRelease(&delta);
    KernelRecord huge = GaussKernelMake(ALG_TYPE_U16C1, 5, INT32_MIN);  // flat: a box
    // 65536 / 5 = 13107.2 is cut to 13107 in each tap; the missing unit is not given to the
    // centre, so the sum is 65535.
    EXPECT_EQ(std::vector<s32>(huge.coefficients, huge.coefficients + 5), std::vector<s32>(5, 13107));
    GaussKernelRelease(&huge);
    // Length zero yields a record without coefficients, so there is nothing to release.
    KernelRecord none = GaussKernelMake(ALG_TYPE_U16C1, 0, 65536);
    EXPECT_EQ(none.length, 0u);
    EXPECT_EQ(none.coefficients, nullptr);
}

// FilterSeparable written out as two plain loops.
std::vector<u16> ReferenceFilter(const std::vector<u16>& in, long w, long h, const std::vector<s32>& rowTaps,
                                 const std::vector<s32>& colTaps) {
    // One pass along rows or columns. It writes to a new vector, so a pixel already filtered is
    // never read again as input.
    auto pass = [](const std::vector<u16>& src, long w, long h, const std::vector<s32>& taps, bool rows) {
        std::vector<u16> out(src.size());
        const long anchor = (static_cast<long>(taps.size()) - 1) / 2;
        for (long y = 0; y < h; ++y) {
            for (long x = 0; x < w; ++x) {
                // A 64-bit sum is needed: a full-scale pixel under taps summing to 65536 gives
                // 65535 * 65536, which does not fit a signed 32-bit value.
                long long sum = 0;
                for (size_t j = 0; j < taps.size(); ++j) {
                    long off = static_cast<long>(j) - anchor;
                    long sx = rows ? Reflect(x + off, w) : x;
                    long sy = rows ? y : Reflect(y + off, h);
                    sum += static_cast<long long>(src[sy * w + sx]) * taps[j];
                }
                // The shift drops the fraction instead of rounding, and the clamp keeps the result
                // within u16.
                out[y * w + x] = static_cast<u16>(std::min(65535LL, std::max(0LL, sum >> 16)));
            }
        }
        return out;
    };
    // Rows come first, and their result is cut to 16 bits before the columns are filtered.
    // Swapping the passes could change low bits, and the tests compare exactly.
    return pass(pass(in, w, h, rowTaps, true), w, h, colTaps, false);
}

struct Size {
    u32 w, h;
};
// Sides of 1 to 3 pixels are shorter than the 7 pixels a 15-tap kernel reaches from its centre, so
// the border rule has to cope with offsets larger than the image.
const Size kSizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 17}, {13, 7}, {140, 140}, {200, 3}, {64, 80}};

TEST(FilterSeparable, TableKernelsMatchReference) {
    std::mt19937 rng(11);
    for (const Size& s : kSizes) {
        for (s32 id : {0, 2, 5, 6, 7, 8, 9, 10, 105, 201, 208, 300, 304, 308}) {
            std::vector<u16> in = RandomPlane(rng, s.w * s.h);
            Buffer src = Make16(s.w, s.h, in);
            Buffer dst = Make16(s.w, s.h, {});
            // With a table id the tap count comes from the table and not from the window: kernel
            // 308 has 15 taps although the window says 5 x 5. The in-place call below passes
            // another window and must give the same pixels.
            FilterSeparable(src.get(), dst.get(), PackU32Pair(5, 5), id, 0, 0);
            EXPECT_EQ(Pixels16(dst.get()), ReferenceFilter(in, s.w, s.h, Entry(id), Entry(id)))
                << id << " " << s.w << "x" << s.h;
            EXPECT_EQ(Pixels16(src.get()), in);
            // In place gives the same.
            FilterSeparable(src.get(), src.get(), ~u64{0}, id, 0, 0);
            EXPECT_EQ(Pixels16(src.get()), Pixels16(dst.get())) << id;
            EXPECT_EQ(src->elementSize, 2u);
            EXPECT_EQ(dst->elementSize, 2u);
        }
    }
}

TEST(FilterSeparable, GaussianWindowsMatchReference) {
    std::mt19937 rng(12);
    struct Case {
        u32 ww, wh, sigma, sigma2;
    };
    // The cases cover different sigmas per axis, an even width, and single-tap rows or columns,
    // where the sigma is 0. The last one is 163840, which is 2.5 in 16.16 fixed point.
    for (const Case& c : {Case{5, 5, 65536, 65536}, Case{5, 5, 16384, 16384}, Case{3, 7, 45000, 120000},
                          Case{4, 1, 65536, 0}, Case{1, 5, 0, 98304}, Case{15, 15, 3276800 / 20, 3276800 / 20}}) {
        for (const Size& s : kSizes) {
            std::vector<u16> in = RandomPlane(rng, s.w * s.h);
            Buffer src = Make16(s.w, s.h, in);
            Buffer dst = Make16(s.w, s.h, {});
            // Id -1 selects Gaussian taps built from the window and sigmas: width and first sigma
            // for the rows, height and second sigma for the columns.
            FilterSeparable(src.get(), dst.get(), PackU32Pair(c.ww, c.wh), -1, c.sigma, c.sigma2);
            KernelRecord rk = GaussKernelMake(ALG_TYPE_U16C1, c.ww, static_cast<s32>(c.sigma));
            KernelRecord ck = GaussKernelMake(ALG_TYPE_U16C1, c.wh, static_cast<s32>(c.sigma2));
            // Copied here because the release below ends the life of the coefficients.
            std::vector<s32> rt(rk.coefficients, rk.coefficients + rk.length);
            std::vector<s32> ct(ck.coefficients, ck.coefficients + ck.length);
            GaussKernelRelease(&rk);
            GaussKernelRelease(&ck);
            EXPECT_EQ(Pixels16(dst.get()), ReferenceFilter(in, s.w, s.h, rt, ct)) << c.ww << "x" << c.wh;
        }
    }
}

TEST(FilterSeparable, FlatImagesStayFlat) {
    // Kernels summing to 65536 keep any constant exactly, at every border.
    for (s32 id : {0, 3, 5, 100, 104, 300, 305, 308}) {
        // The top level is the strictest: 65535 * 65536 >> 16 is 65535 again, while a tap sum one
        // lower would give 65534.
        for (u16 level : {u16{0}, u16{1}, u16{255 << 8}, u16{65535}}) {
            Buffer src = Make16(17, 5, std::vector<u16>(17 * 5, level));
            Buffer dst = Make16(17, 5, {});
            FilterSeparable(src.get(), dst.get(), PackU32Pair(3, 3), id, 0, 0);
            EXPECT_EQ(Pixels16(dst.get()), std::vector<u16>(17 * 5, level)) << id;
        }
    }
}

TEST(FilterSeparable, CopiesRefusalsAndShapes) {
    std::mt19937 rng(13);
    std::vector<u16> in = RandomPlane(rng, 6 * 4);
    Buffer src = Make16(6, 4, in);
    // 1 x 1 window, and a Gaussian without a window: plain copies.
    for (u64 window : {PackU32Pair(1, 1), PackU32Pair(0, 5), ~u64{0}}) {
        // Filled with 7s so that a copy can be told from a call that did nothing.
        Buffer dst = Make16(6, 4, std::vector<u16>(24, 7));
        // The 1 x 1 window comes with a valid table id, so the window decides here and the kernel
        // is not applied.
        FilterSeparable(src.get(), dst.get(), window, window == PackU32Pair(1, 1) ? 7 : -1, 65536, 65536);
        EXPECT_EQ(Pixels16(dst.get()), in);
    }
    // Unknown kernel id, wrong element size, missing images: untouched.
    Buffer dst = Make16(6, 4, std::vector<u16>(24, 7));
    // 11 and 309 are each one past the end of a bank of ids.
    FilterSeparable(src.get(), dst.get(), PackU32Pair(5, 5), 11, 0, 0);
    FilterSeparable(src.get(), dst.get(), PackU32Pair(5, 5), 309, 0, 0);
    FilterSeparable(nullptr, dst.get(), PackU32Pair(5, 5), 7, 0, 0);
    FilterSeparable(src.get(), nullptr, PackU32Pair(5, 5), 7, 0, 0);
    EXPECT_EQ(Pixels16(dst.get()), std::vector<u16>(24, 7));
    // It holds 48 bytes, as many as the 6 x 4 source of two-byte pixels, so the element size and
    // not the room is what rules it out.
    Buffer bytes(ImageBufferCreate(48, 1, 1));
    FilterSeparable(src.get(), bytes.get(), PackU32Pair(5, 5), 7, 0, 0);
    EXPECT_EQ(bytes->width, 48u);

    // A destination of another shape takes the source's header when its
    // block is large enough; a too small one is left alone.
    Buffer big = Make16(10, 10, {});
    FilterSeparable(src.get(), big.get(), PackU32Pair(5, 5), 7, 0, 0);
    EXPECT_EQ(big->width, 6u);
    EXPECT_EQ(big->height, 4u);
    // 6 * 4 * 2 = 48: the size now describes the image and no longer the 200 bytes asked for at
    // first.
    EXPECT_EQ(big->byteSize, 48u);
    EXPECT_EQ(Pixels16(big.get()), ReferenceFilter(in, 6, 4, Entry(7), Entry(7)));
    // 2 * 2 * 2 = 8 bytes, too few for the 48 of the source, so both header and pixels must
    // survive.
    Buffer small = Make16(2, 2, {1, 2, 3, 4});
    FilterSeparable(src.get(), small.get(), PackU32Pair(5, 5), 7, 0, 0);
    EXPECT_EQ(small->width, 2u);
    EXPECT_EQ(Pixels16(small.get()), (std::vector<u16>{1, 2, 3, 4}));
}

}  // namespace

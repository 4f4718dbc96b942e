// HV-series finger-detect bases and base comparisons, the adapter layer's
// image-base test and the HV broken-pixel count (no device). Expected values
// come from the forms' definitions: a level v stored in both bytes of a
// sample; the down base of a reading s is (s >> 1) * 257.
#include <gtest/gtest.h>

#include <vector>

#include "common/tvq/SorvelHVSerUnify.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fp_impl.h"

namespace {

using fseriestest::Bytes;
using fseriestest::LeWords;
using fseriestest::Words;

u16 BothBytes(u32 v) { return static_cast<u16>((v | (v << 8)) & 0xFFFF); }

TEST(HvFdtBases, DownAndUpFormsOfTheReadings) {
    LogCapture log;
    fseriestest::Context c(&g_sorvelHuHv);  // 8 areas
    const std::vector<u16> readings = {0x0100, 0x0123, 0x01FE, 0x0000, 0x0200, 0x03FF, 0xFFFF, 0x0108};
    const Bytes samples = LeWords(readings);
    Bytes out(16, 0xEE);
    ASSERT_EQ(c.F().FpCalcFdtDownBase(c.ctx, samples.data(), 16, out.data()), 1u);
    EXPECT_EQ(Words(out.data(), 16),
              (std::vector<u16>{0x8080, 0x9191, 0xFFFF, 0x0000, 0x0100, 0x00FF, 0x7EFF, 0x8484}));

    EXPECT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 0xFF, samples.data(), 16, out.data()), 0u);
    EXPECT_TRUE(log.Contains("Fdt diff not set"));
    c.ctx->fdtDiff = 14;
    // A touch mask of 0: every area fdtDiff - 2 in both bytes.
    ASSERT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 0, samples.data(), 16, out.data()), 1u);
    EXPECT_EQ(Words(out.data(), 16), std::vector<u16>(8, 0x0C0C));
    // Touched areas 0, 1, 4, 7: fdtDiff + (s >> 1) in both bytes, kept to 16 bits.
    ASSERT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 0x0093, samples.data(), 16, out.data()), 1u);
    const std::vector<u16> up = Words(out.data(), 16);
    for (size_t i = 0; i < 8; ++i) {
        const bool touched = ((0x93 >> i) & 1) != 0;
        EXPECT_EQ(up[i], touched ? BothBytes(14 + (readings[i] >> 1)) : 0x0C0C) << i;
    }
    EXPECT_EQ(up[0], 0x8E8E);
    EXPECT_EQ(up[4], 0x0F0E);  // v = 0x10E
    // In place, and sizes other than the chip's.
    Bytes same = samples;
    ASSERT_EQ(c.F().FpCalcFdtDownBase(c.ctx, same.data(), 16, same.data()), 1u);
    EXPECT_EQ(fseriestest::Le16(same.data()), 0x8080);
    EXPECT_EQ(c.F().FpCalcFdtDownBase(c.ctx, samples.data(), 12, out.data()), 0u);
    EXPECT_TRUE(log.Contains("base size not match 12 <=> 16"));
    EXPECT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 1, samples.data(), 24, out.data()), 0u);
    EXPECT_EQ(c.F().FpCalcFdtUpBase(c.ctx, 1, nullptr, 16, out.data()), 0u);
}

TEST(HvFdtBases, SampleHelpers) {
    std::vector<u16> b = {0x0123, 0x03FF, 0x1234, 0xFFFF};
    std::vector<u16> e = b;
    SorvelHvSerExpandBase(e.data(), 8);
    EXPECT_EQ(e, (std::vector<u16>{0x9191, 0x00FF, 0x231A, 0x7EFF}));  // (s >> 1) * 257 mod 65536
    std::vector<u16> h = b;
    SorvelHvSerHalveBase(h.data(), 8);
    EXPECT_EQ(h, (std::vector<u16>{0x0091, 0x01FF, 0x091A, 0x7FFF}));
    std::vector<u16> hb = b;
    SorvelHvSerBaseHighByte(hb.data(), 7);  // 3 samples
    EXPECT_EQ(hb, (std::vector<u16>{0x01, 0x03, 0x12, 0xFFFF}));
}

TEST(HvBaseCompare, SimilarWhenEveryHalvedSampleIsWithinTheThreshold) {
    const std::vector<u16> a = {100, 200, 301, 0x8000};
    struct Case {
        std::vector<u16> b;
        s32 count;
        u16 threshold;
        u32 similar;
    };
    const Case cases[] = {
        {{104, 190, 300, 0x8000}, 4, 5, 1},  // halved differences 2, 5, 0, 0
        {{104, 190, 300, 0x8000}, 4, 4, 0},
        {{104, 190, 300, 0x7000}, 3, 5, 1},  // only the first three
        {{104, 190, 300, 0x7000}, 4, 5, 0},
        {{101, 201, 300, 0x8001}, 4, 0, 1},  // the low bit is halved away
        {{0, 0, 0, 0}, 0, 0, 1},
        {{0, 0, 0, 0}, -3, 0, 1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(SorvelHvBaseIsSimilar(a.data(), k.b.data(), k.count, k.threshold), k.similar)
            << k.count << "/" << k.threshold;
    }
}

// 6 x 8 images whose interior (rows 2-3, columns 2-5) differs by `inner`
// and whose outer rings differ wildly.
std::vector<u16> Pair(u16 inner, std::vector<u16>* base) {
    const int rows = 6, cols = 8;
    base->assign(rows * cols, 1000);
    std::vector<u16> image(rows * cols, 1000);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool interior = r >= 2 && r <= 3 && c >= 2 && c <= 5;
            image[static_cast<size_t>(r * cols + c)] = static_cast<u16>(interior ? 1000 + inner : 4000);
        }
    }
    return image;
}

TEST(HvBaseCompare, ImageBaseIsValidWhenTheInteriorMeanDifferenceIsBelowTheThreshold) {
    std::vector<u16> base;
    struct Case {
        u8 rows, cols;
        u16 inner, threshold;
        u32 valid;
    };
    const Case cases[] = {
        {6, 8, 10, 11, 1}, {6, 8, 10, 10, 0}, {6, 8, 0, 1, 1}, {6, 8, 0, 0, 0},  // a threshold of 0 is never met
        {4, 8, 500, 1, 1}, {4, 8, 0, 0, 0},                                     // no interior: the threshold decides
        {6, 4, 500, 1, 1}, {6, 4, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.rows) << "x" << int(k.cols) << " " << k.inner << "/" << k.threshold);
        const std::vector<u16> image = Pair(k.inner, &base);
        EXPECT_EQ(is_img_base_valid(k.rows, k.cols, image.data(), base.data(), k.threshold), k.valid);
        // The adapter layer's copy gives the same answer.
        EXPECT_EQ(HvIsImageBaseVaild(k.rows, k.cols, image.data(), base.data(), 96, k.threshold), k.valid);
    }
    // Mean of |image - base| with both signs: 20 and 0 average to 10.
    std::vector<u16> image = Pair(0, &base);
    image[2 * 8 + 2] = 1020;
    image[2 * 8 + 3] = 980;
    image[3 * 8 + 4] = 1020;
    image[3 * 8 + 5] = 980;
    EXPECT_EQ(is_img_base_valid(6, 8, image.data(), base.data(), 11), 1u);  // 80 / 8 = 10
    EXPECT_EQ(is_img_base_valid(6, 8, image.data(), base.data(), 10), 0u);
    LogCapture log;
    EXPECT_EQ(HvIsImageBaseVaild(6, 8, image.data(), base.data(), 95, 11), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(HvIsImageBaseVaild(6, 8, nullptr, base.data(), 96, 11), TVQ_ERR_INVALID_PARAM);
}

// ---- the HV broken-pixel count ---------------------------------------------------------------------

TEST(HvBrokenPixels, CountAgainstTheMeanOfTheMidBandDifferences) {
    LogCapture log;
    const u16 rows = 10, cols = 12, margin = 1;  // window 8 x 10
    const std::vector<u16> a(rows * cols, 500);
    auto frameB = [&](auto diffAt) {
        std::vector<u16> b(rows * cols);
        for (u16 r = 0; r < rows; ++r) {
            for (u16 c = 0; c < cols; ++c) b[r * cols + c] = static_cast<u16>(500 + diffAt(r, c));
        }
        return b;
    };
    auto inWindow = [&](u16 r, u16 c) { return r >= margin && r < rows - margin && c >= margin && c < cols - margin; };
    struct Case {
        const char* name;
        std::vector<u16> b;
        u16 threshold;
        u32 count;
    };
    const Case cases[] = {
        // Identical frames: no reference mean, the whole window counts.
        {"identical", a, 50, 80},
        // Every window pixel 1000 apart: all at the mean.
        {"all in band", frameB([&](u16 r, u16 c) { return inWindow(r, c) ? 1000 : 3000; }), 50, 0},
        // 4 pixels of the window unchanged (difference 0, outside the band),
        // the rest 1000: the mean is 1000 and the 4 lie below 1000 - 100.
        {"four stuck", frameB([&](u16 r, u16 c) { return inWindow(r, c) && !(r == 2 && c < 5) ? 1000 : 0; }), 100, 4},
        // 1100 and 900 around a mean of 1000: beyond 1000 +- 50 both count,
        // within 1000 +- 100 neither.
        {"spread, narrow", frameB([&](u16 r, u16 c) { return (r + c) % 2 ? 1100 : 900; }), 50, 80},
        {"spread, wide", frameB([&](u16 r, u16 c) { return (r + c) % 2 ? 1100 : 900; }), 100, 0},
        // A threshold above the mean: the band's lower edge stays at 0,
        // so the unchanged pixels are not counted below it.
        {"threshold above the mean", frameB([&](u16 r, u16 c) { return inWindow(r, c) && !(r == 2 && c < 5) ? 1000 : 0; }),
         2000, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HvBrokenCountParam p{margin, rows, cols, k.threshold, 0xEEEE};
        ASSERT_EQ(SorvelHVSerGetBrokenPixelNum(&p, a.data(), k.b.data()), TVQ_OK);
        EXPECT_EQ(p.count, k.count);
    }
    EXPECT_TRUE(log.Contains("In [800, 1200], pixel count = 0"));
    EXPECT_TRUE(log.Contains("thresholdDown = 900, thresholdUp = 1100"));
    // An empty window and frames beyond 16-bit indices are refused.
    HvBrokenCountParam p{5, rows, cols, 50, 7};
    EXPECT_EQ(SorvelHVSerGetBrokenPixelNum(&p, a.data(), a.data()), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(p.count, 0u);
    const std::vector<u16> big(256 * 256, 0);
    HvBrokenCountParam large{0, 256, 256, 50, 0};
    EXPECT_EQ(SorvelHVSerGetBrokenPixelNum(&large, big.data(), big.data()), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(SorvelHVSerGetBrokenPixelNum(nullptr, a.data(), a.data()), TVQ_ERR_INVALID_PARAM);
}

}  // namespace

// Normalisation into the 8-bit image, row and column levelling, the measures
// that compare images, the residual score, the low-contrast check and the
// type-24 gain refresh, on small planes whose answers are known.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "preprocess/preprocess_api.h"

namespace {

using pipeline_test::FingersOf;
using pipeline_test::ParamsOf;

// Vertical ridges of period 8 over a level, in calibrated units.
std::vector<u16> Ridges(const FrameParams& p, u16 level, u16 depth) {
    std::vector<u16> plane(p.pixels);
    for (u32 y = 0; y < p.rows; ++y) {
        // With level 2000 and depth 600, columns 0 to 3 hold 2600, columns 4 to 7 hold 2000, and
        // column 8 starts over at 2600. Every row is the same, so the plane has no variation of
        // its own from row to row.
        for (u32 x = 0; x < p.cols; ++x) plane[y * p.cols + x] = static_cast<u16>(level + (x % 8 < 4 ? depth : 0));
    }
    return plane;
}

// The tests below write to g_preprocApi.state, which outlives a single test. Resetting it on both
// sides keeps the tests independent of their order and leaves nothing behind for other suites.
class Normalise : public testing::Test {
  protected:
    void SetUp() override { PreprocStateReset(); }
    void TearDown() override { PreprocStateReset(); }
};

TEST_F(Normalise, RidgesDarkValleysLightOffTheFingerWhite) {
    for (u32 type : {0u, 24u, 1u}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const FrameParams p = ParamsOf(type, 40, 48, type != 1);
        auto fingers = FingersOf(p, 255);
        for (u32 y = 0; y < p.rows; ++y) {
            // Columns 40 to 47 are taken off the finger although the plane has ridges there too,
            // so white in that strip can only come from the mask.
            for (u32 x = 40; x < p.cols; ++x) fingers->mask[y * p.cols + x] = 0;
        }
        const std::vector<u16> plane = Ridges(p, 2000, 600);
        // The start value 7 is neither black nor white: a pixel that is never written fails the
        // check for 255 instead of passing by chance.
        std::vector<u8> out(p.pixels, 7);
        auto record = std::make_unique<LowContrastRecord>();
        NormaliseImage(plane.data(), out.data(), &p, fingers.get(), record.get());
        u64 ridge = 0;
        u64 valley = 0;
        for (u32 y = 8; y < 32; ++y) {
            // The window from 8 to 31 spans three whole ridge periods, so ridge and valley sums
            // cover equally many pixels and can be compared without dividing. It also stays 8
            // pixels clear of the top and left edges and of the mask's edge at column 40.
            for (u32 x = 8; x < 32; ++x) (x % 8 < 4 ? ridge : valley) += out[y * p.cols + x];
            for (u32 x = 40; x < p.cols; ++x) EXPECT_EQ(out[y * p.cols + x], 255);
        }
        // The mean ridge must be below a quarter of the mean valley: if the valleys average 240,
        // the ridges must average less than 60.
        EXPECT_LT(ridge * 4, valley);  // 12 x 24 pixels each
        EXPECT_EQ(record->flag, 0u);
        // The count covers the whole plane, 40 x 48 = 1920, and not just the 1600 pixels on the
        // finger.
        EXPECT_EQ(record->pixelCount, p.pixels);
    }
}

TEST_F(Normalise, EmptyMaskAndFlatPlanes) {
    const FrameParams p = ParamsOf(0, 30, 30);
    const std::vector<u16> ridges = Ridges(p, 2000, 600);
    std::vector<u8> out(p.pixels, 7);
    auto none = FingersOf(p, 0);
    NormaliseImage(ridges.data(), out.data(), &p, none.get(), nullptr);
    EXPECT_EQ(out, std::vector<u8>(p.pixels, 255));
    // With no finger pixel there is no level to compare, and the measure must come back as 0.
    EXPECT_EQ(StripeMeasure(out.data(), p.cols, p.rows, none->mask, 0), 0u);

    // Equal envelopes: 0, and every finger pixel is low contrast; with more
    // than a fifth of them so, the ranges go to the histogram (bin 0).
    auto all = FingersOf(p, 255);
    const std::vector<u16> flat(p.pixels, 1234);
    auto record = std::make_unique<LowContrastRecord>();
    NormaliseImage(flat.data(), out.data(), &p, all.get(), record.get());
    // The buffer still holds 255 from the call with the empty mask, so the zeros prove that this
    // call wrote every pixel. A finger without contrast comes out black, while no finger at all
    // comes out white.
    EXPECT_EQ(out, std::vector<u8>(p.pixels, 0));
    EXPECT_EQ(record->lowCount, p.pixels);
    EXPECT_EQ(record->flag, 1u);
    EXPECT_EQ(record->rangeHistogram[0], p.pixels);
    EXPECT_EQ(record->lowMap[17], 255);
    EXPECT_EQ(record->topLevel, 100u);
}

TEST_F(Normalise, LevellingRemovesLineOffsets) {
    constexpr u32 kRows = 6;
    constexpr u32 kCols = 5;
    std::vector<u16> source(kRows * kCols);
    for (u32 y = 0; y < kRows; ++y) {
        // Each row carries an offset of 1000 per row over a ramp of 10 per column; levelling the
        // rows must remove the first and keep the second.
        for (u32 x = 0; x < kCols; ++x) source[y * kCols + x] = static_cast<u16>(1000 * y + 10 * x);
    }
    std::vector<i16> out(source.size());
    NormaliseRows(source.data(), out.data(), kRows, kCols);
    for (u32 y = 0; y < kRows; ++y) {
        // The mean of row y is 1000 y + 20. Taking it away and adding 5000 leaves 4980, 4990,
        // 5000, 5010, 5020 in every row.
        for (u32 x = 0; x < kCols; ++x) EXPECT_EQ(out[y * kCols + x], 5000 - 20 + 10 * static_cast<i16>(x));
    }
    NormaliseColumns(source.data(), out.data(), kRows, kCols);
    // Column 0 holds 0, 1000 up to 5000 with mean 2500, so its first pixel lands at 0 - 2500 +
    // 5000 = 2500.
    EXPECT_EQ(out[0], 5000 - 2500);

    // Masked: the mean of the mask pixels; others, and a line without any,
    // stay at 5000 (nothing is divided by zero).
    std::vector<u8> mask(source.size(), 0);
    mask[0 * kCols + 1] = 255;
    mask[0 * kCols + 3] = 255;
    NormaliseRowsMasked(source.data(), out.data(), mask.data(), kRows, kCols);
    // The two mask pixels of row 0 are 10 and 30 with mean 20, so they land 10 below and 10 above
    // 5000.
    EXPECT_EQ(out[1], 5000 - 10);
    EXPECT_EQ(out[3], 5000 + 10);
    EXPECT_EQ(out[0], 5000);
    for (u32 i = kCols; i < source.size(); ++i) EXPECT_EQ(out[i], 5000);
    NormaliseColumnsMasked(source.data(), out.data(), mask.data(), kRows, kCols);
    // Column 1 has a single mask pixel, which is its own mean and therefore lands exactly on 5000.
    // The next two checks take a pixel off the mask in that column and one in a column without
    // mask pixels.
    EXPECT_EQ(out[1], 5000);
    EXPECT_EQ(out[kCols + 1], 5000);
    EXPECT_EQ(out[kCols + 2], 5000);

    // A level that is negative as a 16-bit value becomes 0.
    const std::vector<u16> wide = {0, 20000};
    std::vector<i16> levelled(2);
    // The mean is 10000: the first pixel would be 0 - 10000 + 5000 = -5000 and is held at 0, the
    // second is 20000 - 10000 + 5000 = 15000.
    NormaliseRows(wide.data(), levelled.data(), 1, 2);
    EXPECT_EQ(levelled[0], 0);
    EXPECT_EQ(levelled[1], 15000);
}

TEST_F(Normalise, AlternativeImageRemovesStripesAcrossRows) {
    const FrameParams p = ParamsOf(0, 40, 48);
    auto fingers = FingersOf(p, 255);
    std::vector<u16> plane = Ridges(p, 2000, 600);
    for (u32 y = 0; y < p.rows; ++y) {
        // Five rows of every ten are raised by 500, nearly the ridge depth of 600, so the stripes
        // compete with the ridges. The highest sum, 3100, is far inside 16 bits.
        for (u32 x = 0; x < p.cols; ++x) plane[y * p.cols + x] = static_cast<u16>(plane[y * p.cols + x] + (y % 10 < 5 ? 500 : 0));
    }
    std::vector<u8> image(p.pixels);
    std::vector<u8> alternative(p.pixels);
    NormaliseImage(plane.data(), image.data(), &p, fingers.get(), nullptr);
    AlternativeImage(plane.data(), alternative.data(), &p, fingers.get(), 0);
    const u32 before = StripeMeasure(image.data(), p.cols, p.rows, fingers->mask, 0);
    const u32 after = StripeMeasure(alternative.data(), p.cols, p.rows, fingers->mask, 0);
    // The comparison is strict, so it fails when both measures are 0: the plain image has to show
    // the stripes for their removal to count.
    EXPECT_GT(before, 2 * after);
    const i64 q = ImageCorrelation(image.data(), alternative.data(), fingers->mask, p.rows, p.cols);
    // 256 is what an image scores against itself. A value strictly between 0 and 256 means the
    // ridges still agree while the images are not the same.
    EXPECT_LT(q, 256);
    EXPECT_GT(q, 0);
}

TEST_F(Normalise, StripeMeasureCorrelationAndEdgeDifference) {
    constexpr u32 kRows = 20;
    constexpr u32 kCols = 30;
    std::vector<u8> rows(kRows * kCols);
    for (u32 i = 0; i < rows.size(); ++i) rows[i] = (i / kCols) % 2 == 0 ? 0 : 200;
    std::vector<u8> mask(rows.size(), 255);
    // Alternate rows 200 apart: (rows - 1) x 200 along rows, none along columns.
    EXPECT_EQ(StripeMeasure(rows.data(), kCols, kRows, mask.data(), 0), (kRows - 1) * 200);
    EXPECT_EQ(StripeMeasure(rows.data(), kCols, kRows, mask.data(), 1), 0u);
    // Off the mask a pixel counts at the mask's mean level.
    for (u32 x = 0; x < kCols; ++x) mask[x] = 0;
    // The factors 18 and 256 cancel, so the expected value is again 19 x 200 = 3800, as with the
    // full mask. The product before the division is 17510400 and fits in 32 bits.
    EXPECT_EQ(StripeMeasure(rows.data(), kCols, kRows, mask.data(), 0),
              ((kRows - 1) * 200 * 256 * (kRows - 2) / (kRows - 2)) >> 8);

    std::fill(mask.begin(), mask.end(), 255);
    std::vector<u8> inverted(rows.size());
    for (u32 i = 0; i < rows.size(); ++i) inverted[i] = static_cast<u8>(255 - rows[i]);
    EXPECT_EQ(ImageCorrelation(rows.data(), rows.data(), mask.data(), kRows, kCols), 256);
    // 255 - v is a straight line with negative slope, so the correlation is exactly minus one, in
    // units of 1/256.
    EXPECT_EQ(ImageCorrelation(rows.data(), inverted.data(), mask.data(), kRows, kCols), -256);
    const std::vector<u8> flat(rows.size(), 9);
    // A flat image has no variance to divide by; the result must be 0, whatever the other image
    // holds.
    EXPECT_EQ(ImageCorrelation(flat.data(), rows.data(), mask.data(), kRows, kCols), 0);

    // Mean |a - b| over the map inside the type's margin, half up.
    const FrameParams p0 = ParamsOf(0, kRows, kCols);
    const FrameParams p2 = ParamsOf(2, kRows, kCols);
    std::vector<u8> a(rows.size(), 100);
    std::vector<u8> b(rows.size(), 100);
    std::vector<u8> map(rows.size(), 0);
    // No pixel is marked in the map yet, so the mean has nothing to divide by and must be 0.
    EXPECT_EQ(EdgeDifference(a.data(), b.data(), map.data(), &p2), 0u);
    b[5 * kCols + 5] = 103;
    // This pixel stays equal in both images but is marked in the map, so it adds nothing to the
    // sum and one to the divisor.
    b[5 * kCols + 6] = 100;
    map[5 * kCols + 5] = 1;
    map[5 * kCols + 6] = 1;
    EXPECT_EQ(EdgeDifference(a.data(), b.data(), map.data(), &p2), 2u);  // 3 / 2 rounds up
    EXPECT_EQ(EdgeDifference(a.data(), b.data(), map.data(), &p0), 0u);  // inside type 0's margin of 8
}

TEST_F(Normalise, PercentileStretchClipsFivePercentBelowAndFifteenAbove) {
    const FrameParams p = ParamsOf(0, 10, 10);
    auto fingers = FingersOf(p, 255);
    std::vector<u16> plane(p.pixels);
    for (u32 i = 0; i < p.pixels; ++i) plane[i] = static_cast<u16>(4000 + 40 * i);  // bins 1000 + 10 i
    std::vector<u8> out(p.pixels);
    PercentileStretch(plane.data(), out.data(), fingers.get(), &p);
    // lo = 4 x bin of the 5th pixel (index 4), hi = 4 x bin of the 15th from the top (index 85).
    const i64 lo = 4000 + 40 * 4;
    const i64 hi = 4000 + 40 * 85;
    for (u32 i = 0; i < p.pixels; ++i) {
        // Signed 64-bit arithmetic is needed because pixels below lo give negative values. Pixel 0
        // gives -160 x 255 / 3240 = -12, is held at 0 and comes out as 255; pixel 50 gives 1840 x
        // 255 / 3240 = 144 and comes out as 111.
        i64 v = (static_cast<i64>(plane[i]) - lo) * 255 / (hi - lo);
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        EXPECT_EQ(out[i], 255 - v) << i;
    }
    auto none = FingersOf(p, 0);
    PercentileStretch(plane.data(), out.data(), none.get(), &p);
    EXPECT_EQ(out, std::vector<u8>(p.pixels, 255));
}

TEST_F(Normalise, ResidualScoreWantsASource) {
    const FrameParams p = ParamsOf(0, 10, 10);
    auto fingers = FingersOf(p, 255);
    u32 flag = 7;
    EXPECT_EQ(ResidualScore(nullptr, fingers.get(), 0, &flag, &p, nullptr, 0, nullptr), ALG_ERR_NO_IMAGE);
    // Ridges everywhere: all finger, all textured.
    const FrameParams q = ParamsOf(0, 40, 40);
    auto all = FingersOf(q, 255);
    const std::vector<u16> ridges = Ridges(q, 2000, 600);
    std::vector<u8> map(q.pixels, 0);
    EXPECT_EQ(ResidualScore(ridges.data(), all.get(), 0, &flag, &q, map.data(), 0, nullptr), 100u);
    EXPECT_EQ(flag, 0u);
}

TEST_F(Normalise, LowContrastCheckByPercentiles) {
    struct Case {
        const char* what;
        std::vector<std::pair<u32, u32>> bins;  // bin, count
        u32 type, extra, word, calState;
        u32 result, p30, p90;
    };
    // Except in the empty case the counts add up to 100, so they read as percentages. With 80
    // pixels in bin 30 and 20 in bin 120, the 30th pixel lies in bin 30 and the 90th in bin 120.
    // The two type-24 cases differ only in calState, which alone turns the result from 0 to 1.
    const Case cases[] = {
        {"ranges all low", {{10, 100}}, 0, 0, 0, 0, 1, 10, 10},
        {"ranges all fine", {{60, 100}}, 0, 0, 0, 0, 0, 60, 60},
        {"narrow body, wide top", {{30, 80}, {120, 20}}, 0, 0, 0, 0, 1, 30, 120},
        {"narrow body, top not wide enough", {{30, 80}, {80, 20}}, 0, 0, 0, 0, 0, 30, 80},
        {"saturated ranges", {{199, 30}, {50, 70}}, 0, 0, 0, 0, 1, 50, 199},
        {"type 24, word 1, few frames learned", {{15, 100}}, 24, 1, 1, 50, 0, 15, 15},
        {"type 24, word 1, learned", {{15, 100}}, 24, 1, 1, 100, 1, 15, 15},
        {"empty", {}, 0, 0, 0, 0, 0, 199, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto record = std::make_unique<LowContrastRecord>();
        record->pixelCount = 100;
        for (auto [bin, count] : c.bins) record->rangeHistogram[bin] = count;
        SelectedModel m{1, 0, 4, 800, 64, 80, c.type, 1, c.extra, 0};
        FrameParams p{};
        // Type and extra reach the check through the packed configuration word, while word goes
        // both into the parameters and straight to the check.
        FrameParamsFromWord(ScwFromModel(&m, 1), 0, c.word, &p);
        PreprocState& state = g_preprocApi.state;
        state.calState = c.calState;
        EXPECT_EQ(LowContrastCheck(record.get(), &p, &c.word, &state), c.result);
        EXPECT_EQ(record->lowLevel, c.p30);
        EXPECT_EQ(record->topLevel, c.p90);
    }
}

// Type 24 takes back the gain learned from a frame that repeats the last one
// (the finger did not move), over the frame less a border of five.
TEST_F(Normalise, RefreshBaseTakesBackTheGainOfARepeatedFrame) {
    PreprocState& state = g_preprocApi.state;
    // Less a border of five, 64 x 80 leaves 54 x 70 pixels to compare and 16 x 16 leaves only 6 x
    // 6.
    for (u32 rows : {64u, 16u}) {
        SCOPED_TRACE("rows " + std::to_string(rows));
        const u32 cols = rows == 64 ? 80 : 16;
        const u32 pixels = rows * cols;
        // The second size must also begin with an empty previous image, or its first frame would
        // be compared with one from the first size.
        BaseRefreshStateReset();
        std::mt19937 rng(rows);
        std::vector<u8> pixelsA(pixels);
        for (u8& v : pixelsA) v = static_cast<u8>(rng());
        ImageBuffer image = {cols, rows, static_cast<s32>(cols), pixels, 1, pixelsA.data()};
        // The snapshot stands for the gain before the frame and the plane for the gain after it;
        // 100 and 200 tell which one was kept.
        std::vector<u16> snapshot(ALG_MAX_PIXELS, 100);
        std::fill(state.gainPlane, state.gainPlane + pixels, 200);

        // First frame: the previous image is empty, so the frame differs.
        state.calState = 12;
        EXPECT_EQ(PreprocessRefreshBase(&image, 12, &state, snapshot.data(), 11), ALG_OK);
        EXPECT_EQ(state.calState, 12u);
        EXPECT_EQ(snapshot[0], 200);  // the learned gain stays

        // The same image shifted by two pixels: a repeat.
        std::vector<u8> shifted(pixels);
        for (u32 y = 0; y < rows; ++y) {
            // The shift wraps round, so only the last two columns take pixels from the row's
            // start. They lie in the border of five and do not disturb the comparison.
            for (u32 x = 0; x < cols; ++x) shifted[y * cols + x] = pixelsA[y * cols + (x + 2) % cols];
        }
        ImageBuffer repeat = {cols, rows, static_cast<s32>(cols), pixels, 1, shifted.data()};
        // The first call wrote the learned gain into the snapshot, so the older gain has to be set
        // again before it can be taken back.
        std::fill(snapshot.begin(), snapshot.end(), 100);
        state.calState = 13;
        EXPECT_EQ(PreprocessRefreshBase(&repeat, 13, &state, snapshot.data(), 12), ALG_OK);
        EXPECT_EQ(state.calState, 12u);
        EXPECT_EQ(state.gainPlane[0], 100);
        EXPECT_EQ(state.gainPlane[pixels - 1], 100);
        // The repeat also replaces the stored previous image, so the next frame is compared with
        // the latest one.
        EXPECT_EQ(g_baseRefresh.previousImage[3], shifted[3]);

        // With at most one frame learned nothing is decided.
        std::fill(state.gainPlane, state.gainPlane + pixels, 300);
        state.calState = 1;
        // The image equals the stored one, so it would pass for a repeat; only the low frame count
        // keeps the gain at 300.
        EXPECT_EQ(PreprocessRefreshBase(&repeat, 1, &state, snapshot.data(), 0), ALG_OK);
        EXPECT_EQ(state.calState, 1u);
        EXPECT_EQ(state.gainPlane[0], 300);
    }
    std::vector<u16> snapshot(ALG_MAX_PIXELS);
    EXPECT_EQ(PreprocessRefreshBase(nullptr, 5, &state, snapshot.data(), 4), ALG_ERR_NULL);
}

}  // namespace

// The pipeline's own stages on small hand-made frames: the sanitiser and its
// band check, the finger masks (threshold by difference, block means, hole
// filling) and the condition rules after the anomaly map.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "preprocess/preprocess_api.h"

namespace {

using pipeline_test::FingersOf;
using pipeline_test::ParamsOf;

class PipelineStages : public testing::Test {
  protected:
    void SetUp() override { PreprocStateReset(); }
    void TearDown() override { PreprocStateReset(); }
};

TEST_F(PipelineStages, SanitiserRepairsTheBorderLinesByGroup) {
    // Each pixel holds its index: the copies show where every line came from.
    constexpr u32 kRows = 8;
    constexpr u32 kCols = 10;
    auto frameOf = [] {
        std::vector<u16> f(kRows * kCols);
        for (u32 i = 0; i < f.size(); ++i) f[i] = static_cast<u16>(1000 + i);
        return f;
    };
    auto at = [](const std::vector<u16>& f, u32 y, u32 x) { return f[y * kCols + x]; };
    auto original = [](u32 y, u32 x) { return static_cast<u16>(1000 + y * kCols + x); };

    // Plain types: stuck pixels of rows 1 and rows - 2 take the next row;
    // the outer rows and columns repeat their neighbours.
    FrameParams p = ParamsOf(0, kRows, kCols);
    std::vector<u16> f = frameOf();
    f[1 * kCols + 4] = 4095;
    f[(kRows - 2) * kCols + 5] = 0;
    f[3 * kCols + 1] = 0;
    f[3 * kCols + kCols - 2] = 4095;
    ASSERT_EQ(PreprocessSanitiseFrame(&p, f.data(), 0, 1), ALG_OK);
    EXPECT_EQ(at(f, 1, 4), original(2, 4));
    EXPECT_EQ(at(f, kRows - 2, 5), original(kRows - 3, 5));
    EXPECT_EQ(at(f, 0, 4), original(2, 4));
    EXPECT_EQ(at(f, kRows - 1, 5), original(kRows - 3, 5));
    EXPECT_EQ(at(f, 3, 1), original(3, 2));
    EXPECT_EQ(at(f, 3, 0), original(3, 2));
    EXPECT_EQ(at(f, 3, kCols - 2), original(3, kCols - 3));
    EXPECT_EQ(at(f, 3, kCols - 1), original(3, kCols - 3));
    EXPECT_EQ(at(f, 4, 4), original(4, 4));

    // Type 24 stops after the rows: its columns stay.
    p = ParamsOf(24, kRows, kCols);
    f = frameOf();
    f[3 * kCols + 1] = 0;
    ASSERT_EQ(PreprocessSanitiseFrame(&p, f.data(), 0, 1), ALG_OK);
    EXPECT_EQ(at(f, 0, 3), original(1, 3));
    EXPECT_EQ(at(f, 3, 1), 0u);
    EXPECT_EQ(at(f, 3, 0), original(3, 0));

    // Border group (type 1): plain copies of the next line, no stuck-pixel repair.
    p = ParamsOf(1, kRows, kCols, 0);
    f = frameOf();
    f[1 * kCols + 4] = 4095;
    ASSERT_EQ(PreprocessSanitiseFrame(&p, f.data(), 1, 1), ALG_OK);
    EXPECT_EQ(at(f, 0, 4), 4095u);
    EXPECT_EQ(at(f, 1, 4), 4095u);
    EXPECT_EQ(at(f, 0, 3), original(1, 3));
    EXPECT_EQ(at(f, 4, 0), original(4, 1));
    EXPECT_EQ(at(f, 4, kCols - 1), original(4, kCols - 2));

    // Types 62 and 63: one pixel in the middle takes its neighbours' mean.
    p = ParamsOf(62, kRows, kCols, 0);
    f = frameOf();
    const u32 m = (kRows - 1) * kCols / 2 - 1;
    f[m] = 4095;
    ASSERT_EQ(PreprocessSanitiseFrame(&p, f.data(), 0, 1), ALG_OK);
    EXPECT_EQ(f[m], (f[m - 1] + f[m + 1] + f[m - kCols] + f[m + kCols]) / 4);
    EXPECT_EQ(at(f, 0, 0), original(0, 0));
}

TEST_F(PipelineStages, SanitiserClampsAndInterpolatesAlternateColumnsWithWordTwo) {
    constexpr u32 kRows = 6;
    constexpr u32 kCols = 12;
    FrameParams p = ParamsOf(24, kRows, kCols, 1, 2);
    std::vector<u16> f(kRows * kCols);
    for (u32 i = 0; i < f.size(); ++i) f[i] = static_cast<u16>(100 * (i % kCols) + 1000 + (i % kCols == 4 ? 7 : 0));
    f[2 * kCols + 11] = 5000;
    std::vector<u16> uncalibrated = f;
    // Without a base: clamped, and no column interpolated.
    ASSERT_EQ(PreprocessSanitiseFrame(&p, uncalibrated.data(), 0, 0), ALG_OK);
    EXPECT_EQ(uncalibrated[2 * kCols + 11], 4095u);
    EXPECT_EQ(uncalibrated[2 * kCols + 4], 1407u);

    ASSERT_EQ(PreprocessSanitiseFrame(&p, f.data(), 0, 1), ALG_OK);
    EXPECT_EQ(f[2 * kCols + 11], 4095u);
    // h = 6: columns 2, 4 and 7, 9 take the mean of their neighbours.
    for (u32 x : {2u, 4u, 7u, 9u}) EXPECT_EQ(f[2 * kCols + x], 100 * x + 1000) << "column " << x;
    EXPECT_EQ(f[2 * kCols + 3], 1300u);
}

TEST_F(PipelineStages, BandCheckSharesAndBands) {
    struct Case {
        u32 type;
        u32 calibrated;
        u16 value;  // of the pixels outside the counted share
        u32 percentInside;
        u32 pass;
    };
    // 100 interior pixels (14 x 14 frame): the share is exact.
    const Case cases[] = {
        {0, 1, 10, 96, 0},   {0, 1, 10, 97, 1},   {0, 0, 10, 85, 0},   {0, 0, 10, 86, 1},
        {24, 1, 10, 50, 0},  {24, 1, 10, 51, 1},  {24, 0, 10, 85, 0},  {24, 0, 10, 86, 1},
        {17, 1, 10, 25, 0},  {17, 1, 10, 26, 1},  {1, 1, 4050, 96, 0}, {1, 1, 4049, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " calibrated " + std::to_string(c.calibrated) + " inside " +
                     std::to_string(c.percentInside));
        FrameParams p = ParamsOf(c.type, 14, 14);
        std::vector<u16> f(196, 2000);
        u32 n = 0;
        for (u32 y = 2; y < 12; ++y) {
            for (u32 x = 2; x < 12; ++x) {
                if (n++ >= c.percentInside) f[y * 14 + x] = c.value;
            }
        }
        EXPECT_EQ(FrameBandCheck(&p, f.data(), c.calibrated), c.pass);
    }
    FrameParams tiny = ParamsOf(24, 4, 14);
    std::vector<u16> f(56, 2000);
    EXPECT_EQ(FrameBandCheck(&tiny, f.data(), 1), 0u);
}

TEST_F(PipelineStages, FingerMaskDiffCountsEveryPixelOnce) {
    // 88 x 108: far more pixels than 16-bit coverage arithmetic can take.
    FrameParams p = ParamsOf(0, 88, 108);
    std::vector<u16> base(p.pixels, 2600);
    std::vector<u16> frame(p.pixels, 1900);  // a finger everywhere
    auto rec = FingersOf(p);
    FingerMaskDiff(frame.data(), base.data(), &p, rec.get());
    EXPECT_EQ(rec->fingerCount, p.pixels);
    EXPECT_EQ(rec->coveragePercent, 100);
    EXPECT_EQ(rec->threshold, 140);  // mean 700 / 5

    // Saturated pixels that also fail count once each: the count reaches 0
    // and never wraps.
    std::fill(frame.begin(), frame.end(), 4095);
    rec = FingersOf(p);
    FingerMaskDiff(frame.data(), base.data(), &p, rec.get());
    EXPECT_EQ(rec->fingerCount, 0u);
    EXPECT_EQ(rec->coveragePercent, 0);

    // Half finger, half saturated; a saturated pixel that passes is no finger.
    std::fill(frame.begin(), frame.end(), 1900);
    for (u32 i = 0; i < p.pixels / 2; ++i) frame[i] = 4095;
    base[0] = 6000;  // pixel 0 passes, but is saturated
    rec = FingersOf(p);
    FingerMaskDiff(frame.data(), base.data(), &p, rec.get());
    EXPECT_EQ(rec->fingerCount, p.pixels / 2);
    EXPECT_EQ(rec->coveragePercent, 50);
    EXPECT_EQ(rec->mask[0], 0);
    EXPECT_EQ(rec->mask[p.pixels - 1], 255);
}

TEST_F(PipelineStages, FingerThresholdByType) {
    FrameParams p = ParamsOf(0, 10, 10);
    std::vector<u16> base(100, 3000);
    std::vector<u16> frame(100, 3000);
    i32 t = -7;
    u32 share = 99;
    FingerThreshold(frame.data(), base.data(), &p, &t, &share);
    EXPECT_EQ(t, 50);  // no finger: the base level
    EXPECT_EQ(share, 0u);
    // A small finger (n <= 10 x cols) is held to the base level at least.
    for (u32 i = 0; i < 20; ++i) frame[i] = 2800;  // d = 200
    FingerThreshold(frame.data(), base.data(), &p, &t, &share);
    EXPECT_EQ(t, 50);
    EXPECT_EQ(share, 20u);
    // Types 10 and 24: level 120; a large finger takes mean / 5.
    p = ParamsOf(24, 10, 10);
    for (u32 i = 0; i < 100; ++i) frame[i] = static_cast<u16>(i < 50 ? 2000 : 2500);  // d 1000 and 500
    FingerThreshold(frame.data(), base.data(), &p, &t, &share);
    EXPECT_EQ(t, 150);
    EXPECT_EQ(share, 100u);
    // Types 62 and 63 without flagC: mean x 23 / 50, level 700.
    p = ParamsOf(62, 10, 10, 0);
    FingerThreshold(frame.data(), base.data(), &p, &t, &share);
    EXPECT_EQ(t, 700);  // n = 50 <= 10 x cols: raised to the level
    EXPECT_EQ(share, 50u);
}

TEST_F(PipelineStages, FingerMaskBlocksFindsTheFingerOrNone) {
    // Type 1: base = frame + 4095, so d = 4095 + signal.
    FrameParams p = ParamsOf(1, 60, 128, 0);
    std::vector<u16> raw(p.pixels, 2600);
    std::vector<u16> base(p.pixels);
    for (u32 i = 0; i < p.pixels; ++i) base[i] = static_cast<u16>(raw[i] + 4095);
    std::vector<u16> frame = raw;
    for (u32 y = 0; y < p.rows; ++y) {
        for (u32 x = 0; x < 64; ++x) frame[y * p.cols + x] = static_cast<u16>(2600 - 800);
    }
    auto rec = FingersOf(p);
    FingerMaskBlocks(frame.data(), base.data(), &p, rec.get());
    EXPECT_EQ(rec->fingerCount, p.rows * 64);
    EXPECT_EQ(rec->coveragePercent, 50);
    EXPECT_EQ(rec->mask[5 * p.cols + 10], 1);
    EXPECT_EQ(rec->mask[5 * p.cols + 100], 0);

    // Too little spread between blocks: all of the sensor counts as finger.
    for (u32 i = 0; i < p.pixels; ++i) frame[i] = static_cast<u16>(raw[i] - (i % p.cols < 64 ? 300 : 0));
    rec = FingersOf(p);
    FingerMaskBlocks(frame.data(), base.data(), &p, rec.get());
    EXPECT_EQ(rec->fingerCount, p.pixels);

    // Rows 4k and 4k + 3 far apart: a striped frame, no finger at all.
    for (u32 y = 0; y < p.rows; ++y) {
        for (u32 x = 0; x < p.cols; ++x) frame[y * p.cols + x] = static_cast<u16>(y % 4 == 3 ? 1500 : 2600);
    }
    rec = FingersOf(p);
    FingerMaskBlocks(frame.data(), base.data(), &p, rec.get());
    EXPECT_EQ(rec->fingerCount, 0u);
    EXPECT_EQ(rec->coveragePercent, 0);
}

TEST_F(PipelineStages, FingerMaskFillClosesHolesAndClearsOutOfBandPixels) {
    FrameParams p = ParamsOf(1, 12, 12, 0);
    auto source = FingersOf(p);
    // A ring of finger pixels (rows and columns 3..8) around a hole, and a
    // pixel outside it with finger on one side only.
    for (u32 y = 3; y <= 8; ++y) {
        for (u32 x = 3; x <= 8; ++x) {
            if (y == 3 || y == 8 || x == 3 || x == 8) source->mask[y * 12 + x] = 1;
        }
    }
    source->fingerCount = 20;
    std::vector<u16> frame(144, 2000);
    frame[0] = 4050;  // outside the band: cleared whatever the mask says
    source->mask[0] = 1;
    auto filled = FingersOf(p);
    FingerMaskFill(source.get(), filled.get(), frame.data(), &p);
    for (u32 y = 3; y <= 8; ++y) {
        for (u32 x = 3; x <= 8; ++x) EXPECT_EQ(filled->mask[y * 12 + x], 1) << y << "," << x;
    }
    EXPECT_EQ(filled->mask[5 * 12 + 1], 0);  // finger to its right only
    EXPECT_EQ(filled->mask[0], 0);
    EXPECT_EQ(filled->fingerCount, 36u);
    EXPECT_EQ(filled->coveragePercent, 36 * 100 / 144);

    // The nearest finger pixel must lie inside columns (rows) 2 .. n - 3.
    auto edge = FingersOf(p);
    edge->mask[6 * 12 + 1] = 1;
    edge->mask[6 * 12 + 8] = 1;
    FingerMaskFill(edge.get(), filled.get(), frame.data(), &p);
    EXPECT_EQ(filled->mask[6 * 12 + 5], 0);
    edge->mask[6 * 12 + 2] = 1;
    FingerMaskFill(edge.get(), filled.get(), frame.data(), &p);
    EXPECT_EQ(filled->mask[6 * 12 + 5], 1);
}

TEST_F(PipelineStages, ConditionClassCountsTable) {
    struct Case {
        u32 type;
        u32 f;
        u32 c1, c2, c3;
        u32 level, mapFlag;
    };
    const Case cases[] = {
        {0, 10000, 0, 0, 1501, 8, 1},   {0, 10000, 0, 0, 1500, 7, 1},   {24, 10000, 0, 0, 1500, 7, 1},
        {24, 10000, 0, 0, 2001, 8, 1},  {24, 10000, 0, 0, 770, 6, 1},   {0, 10000, 0, 0, 301, 7, 1},
        {0, 1000, 200, 0, 51, 7, 0},    {0, 1200, 0, 150, 160, 7, 1},   {0, 10000, 0, 0, 151, 6, 1},
        {0, 10000, 0, 601, 0, 6, 0},    {0, 10000, 250, 0, 251, 6, 1},  {0, 10000, 400, 0, 101, 6, 0},
        {0, 10000, 0, 301, 0, 5, 0},    {0, 10000, 301, 0, 0, 5, 0},    {0, 10000, 100, 101, 100, 5, 0},
        {0, 10000, 100, 100, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " F " + std::to_string(c.f) + " c1 " + std::to_string(c.c1) +
                     " c2 " + std::to_string(c.c2) + " c3 " + std::to_string(c.c3));
        std::vector<u8> classes(ALG_MAX_PIXELS, 0);
        u32 i = 0;
        for (u32 k = 0; k < c.c1; ++k) classes[i++] = 1;
        for (u32 k = 0; k < c.c2; ++k) classes[i++] = 2;
        for (u32 k = 0; k < c.c3; ++k) classes[i++] = 3;
        u32 level = 99;
        u32 mapFlag = 99;
        u32 c3 = 0;
        ConditionClassCounts(c.type, ALG_MAX_PIXELS, c.f, classes.data(), &level, &mapFlag, &c3);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(mapFlag, c.mapFlag);
        EXPECT_EQ(c3, c.c3);
        // Only the unusable pixels stay in the map.
        u32 left = 0;
        for (u8 v : classes) left += v != 0 ? (v == 3 ? 1 : 1000) : 0;
        EXPECT_EQ(left, c.c3);
    }
}

TEST_F(PipelineStages, ConditionRulesLevelNineStateAndCarriedLevel) {
    FrameParams p = ParamsOf(0, 100, 100);
    std::vector<u8> classes(ALG_MAX_PIXELS, 0);
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 0);
    auto result = [&](u32 fingerCount, u32 c3) {
        std::fill(classes.begin(), classes.end(), 0);
        for (u32 i = 0; i < c3; ++i) classes[i] = 3;
        AnomalyResult r{};
        r.fingerCount = fingerCount;
        r.classes = classes.data();
        r.mode = p.mode;
        return r;
    };
    u32 mapFlag = 0;
    // More than 30 % of the finger unusable: level 9.
    AnomalyResult r = result(10000, 3001);
    EXPECT_EQ(ConditionRules(&p, &r, record.data(), &mapFlag), 9u);
    EXPECT_EQ(record[ICR_LEVEL], 9u);
    EXPECT_EQ(mapFlag, 1u);
    r = result(10000, 3000);
    EXPECT_EQ(ConditionRules(&p, &r, record.data(), &mapFlag), 8u);
    // A bimodal frame (state 2) tightens the limit to 10 % and counts up.
    r = result(10000, 1001);
    r.state = 2;
    r.bimodal = 1;
    EXPECT_EQ(ConditionRules(&p, &r, record.data(), &mapFlag), 9u);
    EXPECT_EQ(record[ICR_STATE], 3u);  // bimodal reached 2
    EXPECT_EQ(record[ICR_BIMODAL], 2u);
    // Saturation 2: at least level 8; 1: at least 6; a bump alone: 5.
    r = result(10000, 0);
    r.saturation = 2;
    EXPECT_EQ(ConditionRules(&p, &r, record.data(), &mapFlag), 8u);
    EXPECT_EQ(record[ICR_BIMODAL], 1u);
    r = result(10000, 0);
    r.saturation = 1;
    EXPECT_EQ(ConditionRules(&p, &r, record.data(), &mapFlag), 6u);
    r = result(10000, 0);
    r.bumpLevel = 1;
    EXPECT_EQ(ConditionRules(&p, &r, record.data(), &mapFlag), 5u);
    EXPECT_EQ(record[ICR_COVERAGE], (10000 * 100 + 50) / 10000);

    // Type 7: the dark-area stage's level counts; the level and state carry
    // over to frames in mode 2, which do not move them.
    FrameParams t7 = ParamsOf(7, 100, 100);
    r = result(10000, 0);
    r.stageLevel = 6;
    r.state = 6;
    EXPECT_EQ(ConditionRules(&t7, &r, record.data(), &mapFlag), 6u);
    FrameParams t7mode2 = ParamsOf(7, 100, 100, 1, 0, 2);
    r = result(10000, 0);
    EXPECT_EQ(ConditionRules(&t7mode2, &r, record.data(), &mapFlag), 6u);
    EXPECT_EQ(record[ICR_STATE], 6u);
    EXPECT_EQ(record[ICR_MODE], 2u);
    r = result(10000, 0);
    EXPECT_EQ(ConditionRules(&t7, &r, record.data(), &mapFlag), 0u);
    EXPECT_EQ(g_preprocPipeline.carriedLevel, 0u);
}

}  // namespace

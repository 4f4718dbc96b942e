// Quality and coverage scoring on 8-bit images: the synthetic generator's
// ideal images (ridges dark, 255 off the finger) and hand-made ones.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "preprocess/preprocess_api.h"
#include "synth_finger.h"

namespace {

ImageBuffer View(std::vector<u8>& pixels, u32 rows, u32 cols) {
    return {cols, rows, static_cast<s32>(cols), rows * cols, 1, pixels.data()};
}

using pipeline_test::ConfigOf;

struct Scored {
    i32 quality = -1;
    u32 coverage = 999;
    u32 status = 0;
};

Scored Score(std::vector<u8> image, SensorConfigWord config) {
    ImageBuffer view = View(image, ScwRows(config), ScwCols(config));
    Scored s;
    s.status = ImageQualityCoverage(&view, config, &s.quality, &s.coverage);
    return s;
}

std::vector<u8> Render(u32 rows, u32 cols, int finger, double share, double noise8 = 4) {
    synthfinger::Generator gen(21, {static_cast<int>(rows), static_cast<int>(cols)});
    synthfinger::TouchOptions o;
    o.contactShare = share;
    o.noise8 = noise8;
    o.pressure = 0.5;
    return synthfinger::Render8(gen.MakeTouch(finger, 0, o));
}

// A patch of a smooth grey smudge (128 with weak noise) over the image.
void Smudge(std::vector<u8>& image, u32 cols, u32 top, u32 left, u32 height, u32 width) {
    std::mt19937 rng(5);
    std::normal_distribution<double> n(0, 6);
    for (u32 y = top; y < top + height; ++y) {
        for (u32 x = left; x < left + width; ++x) image[y * cols + x] = static_cast<u8>(128 + n(rng));
    }
}

// The reached types, each with the scoring family it takes.
struct Sensor {
    u32 type;
    u32 rows;
    u32 cols;
    u32 flagC;
};
const Sensor kSensors[] = {{0, 88, 108, 1}, {0, 88, 108, 0}, {2, 112, 132, 1}, {7, 54, 176, 1},
                           {10, 64, 80, 1}, {24, 64, 80, 1}, {1, 60, 128, 0}};

TEST(Quality, CoverageFollowsTheContactAndQualityTheClarity) {
    for (const Sensor& s : kSensors) {
        SCOPED_TRACE("type " + std::to_string(s.type) + " flagC " + std::to_string(s.flagC));
        const SensorConfigWord config = ConfigOf(s.type, s.rows, s.cols, s.flagC);
        for (double share : {0.3, 0.6, 0.9}) {
            const Scored clean = Score(Render(s.rows, s.cols, 1, share), config);
            EXPECT_NEAR(static_cast<double>(clean.coverage), 100 * share, 10) << "share " << share;
            const Scored noisy = Score(Render(s.rows, s.cols, 1, share, 70), config);
            EXPECT_GT(clean.quality, noisy.quality) << "share " << share;
        }
        const Scored blank = Score(std::vector<u8>(s.rows * s.cols, 255), config);
        EXPECT_EQ(blank.quality, 0);
        EXPECT_EQ(blank.coverage, 0u);
    }
}

// The mask clearing drops the blocks of low coherence; a smooth smudge in a
// clean finger takes away coverage (it has no texture) and quality.
TEST(Quality, SmudgeInsideACleanFingerLowersCoverageAndQuality) {
    for (const Sensor& s : kSensors) {
        SCOPED_TRACE("type " + std::to_string(s.type) + " flagC " + std::to_string(s.flagC));
        const SensorConfigWord config = ConfigOf(s.type, s.rows, s.cols, s.flagC);
        std::vector<u8> image = Render(s.rows, s.cols, 2, 1.0);
        const Scored clean = Score(image, config);
        // A quarter of the image: its texture is gone.
        Smudge(image, s.cols, s.rows / 4, s.cols / 4, s.rows / 2, s.cols / 2);
        const Scored smudged = Score(image, config);
        EXPECT_LT(smudged.coverage + 12, clean.coverage);
        EXPECT_LT(smudged.quality, clean.quality);
    }
}

TEST(Quality, ClearingKeepsTheCoherentBlocksOnly) {
    constexpr u32 kRows = 88;
    constexpr u32 kCols = 108;
    std::vector<u8> image = Render(kRows, kCols, 2, 1.0);
    Smudge(image, kCols, 20, 30, 48, 48);
    ImageBuffer view = View(image, kRows, kCols);
    std::vector<u8> mask(kRows * kCols, 255);
    ImageBuffer maskView = View(mask, kRows, kCols);
    const u32 fixedValue = BlockCoherenceQuality(&view, &maskView, 1, 1, 0);
    EXPECT_GT(fixedValue, 0u);
    // The blocks whose squares reach the middle of the smudge lie wholly in it.
    u32 keptInSmudge = 0;
    for (u32 y = 40; y < 48; ++y) {
        for (u32 x = 50; x < 58; ++x) keptInSmudge += mask[y * kCols + x] != 0 ? 1 : 0;
    }
    EXPECT_EQ(keptInSmudge, 0u);
    u32 kept = 0;
    for (u8 v : mask) {
        EXPECT_TRUE(v == 0 || v == 255);
        kept += v != 0 ? 1 : 0;
    }
    // The clean half of the blocks keeps its squares: much of the finger stays.
    EXPECT_GT(kept, kRows * kCols / 3);
    // Without the clearing the mask is left alone.
    std::vector<u8> untouched(kRows * kCols, 255);
    ImageBuffer untouchedView = View(untouched, kRows, kCols);
    EXPECT_EQ(BlockCoherenceQuality(&view, &untouchedView, 0, 1, 0), fixedValue);
    EXPECT_EQ(untouched, std::vector<u8>(kRows * kCols, 255));
}

// One block (25 x 25, type 0) counts when at least half its window is mask.
TEST(Quality, BlockNeedsHalfItsWindowInTheMask) {
    constexpr u32 kSide = 25;
    std::vector<u8> image(kSide * kSide);
    for (u32 y = 0; y < kSide; ++y) {
        for (u32 x = 0; x < kSide; ++x) image[y * kSide + x] = static_cast<u8>(x % 8 < 4 ? 40 : 220);
    }
    ImageBuffer view = View(image, kSide, kSide);
    for (u32 inside : {311u, 312u}) {
        // Rows 12..24 (325 pixels, the centre among them) less the end of the last row.
        std::vector<u8> mask(kSide * kSide, 0);
        for (u32 i = 12 * kSide; i < 12 * kSide + inside; ++i) mask[i] = 255;
        ImageBuffer maskView = View(mask, kSide, kSide);
        const u32 value = BlockCoherenceQuality(&view, &maskView, 0, 1, 0);
        if (inside == 311) {
            EXPECT_EQ(value, 0u);
        } else {
            EXPECT_GE(value, 95u);  // straight stripes: fully coherent
        }
    }
}

TEST(Quality, SaturationMaskAndItsShare) {
    constexpr u32 kRows = 9;
    constexpr u32 kCols = 11;
    std::vector<u8> image(kRows * kCols, 100);
    std::vector<u8> mask(kRows * kCols, 7);
    ImageBuffer view = View(image, kRows, kCols);
    ImageBuffer maskView = View(mask, kRows, kCols);
    EXPECT_EQ(ForegroundMaskFromSaturation(&view, &maskView), 65536u);
    EXPECT_EQ(mask, std::vector<u8>(kRows * kCols, 255));

    // Saturated everywhere but one pixel: the mask is that pixel's plus
    // shape of reach two.
    std::fill(image.begin(), image.end(), 255);
    image[4 * kCols + 5] = 0;
    EXPECT_EQ(ForegroundMaskFromSaturation(&view, &maskView), 65536u / (kRows * kCols));
    for (u32 y = 0; y < kRows; ++y) {
        for (u32 x = 0; x < kCols; ++x) {
            const int dy = static_cast<int>(y) - 4;
            const int dx = static_cast<int>(x) - 5;
            const bool plus = (dy == 0 && dx >= -2 && dx <= 2) || (dx == 0 && dy >= -2 && dy <= 2);
            EXPECT_EQ(mask[y * kCols + x], plus ? 255 : 0) << y << "," << x;
        }
    }
}

TEST(Quality, DilateAndErodeAgainstAReference) {
    constexpr u32 kRows = 13;
    constexpr u32 kCols = 17;
    std::mt19937 rng(3);
    std::vector<u8> source(kRows * kCols);
    for (u8& v : source) v = rng() % 3 == 0 ? static_cast<u8>(1 + rng() % 200) : 0;
    std::vector<u8> dilated(source.size());
    std::vector<u8> eroded(source.size());
    MaskDilate4(source.data(), dilated.data(), kRows, kCols);
    MaskErode4(source.data(), eroded.data(), kRows, kCols);
    for (int y = 0; y < static_cast<int>(kRows); ++y) {
        for (int x = 0; x < static_cast<int>(kCols); ++x) {
            bool any = false;
            bool all = true;
            for (int k = -2; k <= 2; ++k) {
                for (auto [yy, xx] : {std::pair{y + k, x}, std::pair{y, x + k}}) {
                    if (yy < 0 || xx < 0 || yy >= static_cast<int>(kRows) || xx >= static_cast<int>(kCols)) continue;
                    const bool set = source[yy * kCols + xx] != 0;
                    any = any || set;
                    all = all && set;
                }
            }
            EXPECT_EQ(dilated[y * kCols + x], any ? 255 : 0);
            EXPECT_EQ(eroded[y * kCols + x], all ? 255 : 0);
        }
    }
}

TEST(Quality, PatternClassesOfTheNeighbourRing) {
    // Centre 100; neighbours in ring order from the upper left, clockwise.
    auto classOf = [](const u8 ring[8]) {
        static constexpr int kDy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
        static constexpr int kDx[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
        std::vector<u8> image(9, 100);
        for (int k = 0; k < 8; ++k) image[(1 + kDy[k]) * 3 + 1 + kDx[k]] = ring[k];
        std::vector<u8> mask(9, 255);
        ImageBuffer view = View(image, 3, 3);
        ImageBuffer maskView = View(mask, 3, 3);
        std::vector<u8> classes(9, 77);
        PatternClassify(&view, &maskView, classes.data());
        EXPECT_EQ(classes[0], 9);  // the border is never classified
        return classes[4];
    };
    const u8 edge[8] = {105, 105, 105, 105, 100, 100, 100, 100};
    EXPECT_EQ(classOf(edge), 4);
    const u8 barely[8] = {104, 104, 104, 104, 100, 100, 100, 100};  // brighter by 4 is not brighter
    EXPECT_EQ(classOf(barely), 0);
    const u8 wrapped[8] = {200, 0, 0, 0, 0, 0, 200, 200};  // one run across the ring's start
    EXPECT_EQ(classOf(wrapped), 3);
    const u8 split[8] = {200, 0, 200, 0, 0, 0, 0, 0};  // two runs
    EXPECT_EQ(classOf(split), 9);

    const u32 histogram[10] = {1, 0, 0, 0, 3, 0, 0, 0, 0, 50};
    EXPECT_EQ(PatternRatioFromHistogram(histogram, 10), 75u);
    const u32 none[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(PatternRatioFromHistogram(none, 10), 0u);
}

TEST(Quality, RefusesImagesThatAreNotEightBit) {
    std::vector<u8> pixels(64 * 80 * 2, 0);
    ImageBuffer wide = {80, 64, 160, 64 * 80 * 2, 2, pixels.data()};
    for (u32 type : {24u, 0u}) {
        i32 quality = 5;
        u32 coverage = 5;
        EXPECT_EQ(ImageQualityCoverage(&wide, ConfigOf(type, 64, 80), &quality, &coverage), ALG_ERR_ELEMENT_SIZE);
        if (type == 24) {  // type A clears its outputs, type B leaves them
            EXPECT_EQ(quality, 0);
            EXPECT_EQ(coverage, 0u);
        } else {
            EXPECT_EQ(quality, 5);
        }
    }
}

TEST(Quality, CoverageScaleAndWeight) {
    struct Case {
        i32 value, coverage, scaled, weighted;
    };
    const Case cases[] = {{40, 5, 40, 0}, {40, 6, 100, 0}, {20, 25, 80, 5}, {60, 40, 93, 38},
                          {60, 49, 62, 57}, {60, 50, 60, 60}, {0, 20, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(CoverageScale(c.value, c.coverage), c.scaled) << c.value << " at " << c.coverage;
        EXPECT_EQ(CoverageWeight(c.value, c.coverage), c.weighted) << c.value << " at " << c.coverage;
    }
}

}  // namespace

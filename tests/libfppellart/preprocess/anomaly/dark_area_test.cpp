// The dark-area stage of type 7: its region, its proposed levels on frames
// with dark blobs of known size, and what it leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "anomaly_test_util.h"
#include "preprocess/filters.h"

using namespace anomaly_test;

namespace {

constexpr int kType = 7;

// Holds the result fields that Run copies out, because its MapCall is destroyed when Run returns.
struct StageRun {
    u32 level;
    u32 state;
    i32 bandThreshold;
};

// Difference image as the anomaly map forms it for type 7 (base below 4096).
std::vector<i16> DifferenceOf(const std::vector<i16>& base, const std::vector<uint16_t>& raw) {
    std::vector<i16> d(raw.size());
    // Equal base and raw give 7095, and a raw value 1200 lower gives 8295, so a stronger signal
    // reads higher here. With a base below 4096 the largest result is 4095 + 7095 = 11190, which
    // fits i16; the clamp stops a raw far above its base from going negative.
    for (size_t i = 0; i < raw.size(); ++i) d[i] = static_cast<i16>(std::max(0, base[i] - raw[i] + 7095));
    return d;
}

// gtest builds a new fixture object for each test, so each test gets its own bench_, while the Run
// calls inside one test share it.
class DarkAreaStage : public ::testing::Test {
protected:
    u32 rows() const { return bench_.rows(); }
    u32 cols() const { return bench_.cols(); }

    // Runs the stage on touch f with a disc of radius r whose raw values fall
    // by 1200 counts (a much stronger finger signal: dark in the image).
    StageRun Run(int f, double radius, std::vector<u8>* classes = nullptr) {
        auto t = bench_.Touch(f);
        auto raw = bench_.Raw(t);
        // The centre moves with the frame: 20 columns left of the middle for f = 0, the middle for
        // f = 1, 20 to the right for f = 2, then again from the left.
        const double cx = cols() / 2.0 + 20 * ((f % 3) - 1);
        const double cy = rows() / 2.0;
        for (u32 i = 0; i < raw.size(); ++i) {
            // The comparison is inclusive, so radius 0 can still lower the single pixel lying
            // exactly on the centre. The clamp matters because the result is unsigned: 900 - 1200
            // would otherwise wrap to 65236.
            if (std::hypot(double(i % cols()) - cx, double(i / cols()) - cy) <= radius)
                raw[i] = static_cast<uint16_t>(std::max(0, raw[i] - 1200));
        }
        auto mask = MaskOfTouch(t);
        MapCall call(kType, mask->fingerCount);
        // Start from a non-zero class, so that zeros found afterwards were written by the stage
        // and not left from the setup.
        std::fill(call.classes.begin(), call.classes.end(), 3);
        std::vector<u8> region(raw.size());
        auto d = DifferenceOf(bench_.base(), raw);
        AnomalyStage(d.data(), mask.get(), 0, nullptr, &call.result, region.data());
        if (classes != nullptr) *classes = call.classes;
        return {call.result.stageLevel, call.result.state, call.result.bandThreshold};
    }

    MapBench bench_{kType};
};

}  // namespace

TEST_F(DarkAreaStage, ProposesItsLevelFromTheSizeOfDarkBlobs) {
    struct Case {
        double radius;
        u32 level;
    };
    // The discs cover roughly 113, 314 and 616 pixels. Radius 6 and 10 share level 5, so the step
    // to level 6 lies between radius 10 and 14.
    for (const Case c : {Case{0, 0}, Case{6, 5}, Case{10, 5}, Case{14, 6}}) {
        for (int f = 0; f < 6; ++f) {
            std::vector<u8> classes;
            const StageRun r = Run(f, c.radius, &classes);
            EXPECT_EQ(r.level, c.level) << "radius " << c.radius << " frame " << f;
            EXPECT_GE(r.bandThreshold, 150);
            // Its marks are working data: the class bytes leave the stage clear.
            for (u32 i = 0; i < rows() * cols(); ++i) ASSERT_EQ(classes[i], 0);
        }
    }
}

TEST_F(DarkAreaStage, RegionFromTheFingerMask) {
    const u32 rows = this->rows();
    const u32 cols = this->cols();
    const u32 n = rows * cols;
    auto d = DifferenceOf(bench_.base(), bench_.Raw(bench_.Touch(0)));
    // A mask with a hole and a boundary well inside the image.
    FingerMaskRecord mask{};
    mask.rows = rows;
    mask.cols = cols;
    for (u32 y = 2; y < rows - 2; ++y)
        for (u32 x = 20; x < cols - 20; ++x) mask.mask[y * cols + x] = 255;
    for (u32 y = 20; y < 24; ++y)
        for (u32 x = 80; x < 84; ++x) mask.mask[y * cols + x] = 0;
    // Counted after the hole is cut, so fingerCount agrees with the bytes set in the mask.
    for (u8 m : mask.mask) mask.fingerCount += m != 0;
    std::vector<u8> region(n);

    // Coverage exactly 100: the mask as it is.
    mask.coveragePercent = 100;
    MapCall call(kType, mask.fingerCount);
    AnomalyStage(d.data(), &mask, 0, nullptr, &call.result, region.data());
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(region[i], mask.mask[i]) << i;

    // Below 100: holes filled, then seven erosions of two pixels each.
    mask.coveragePercent = 99;
    // The same region buffer is reused and still holds the whole mask, so pixels expected to be
    // clear below must be overwritten by this run.
    AnomalyStage(d.data(), &mask, 0, nullptr, &call.result, region.data());
    EXPECT_NE(region[21 * cols + 81], 0);  // the hole
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            // Seven erosions of two pixels take 14 from each side: rows start at 2 + 14 = 16 and
            // columns at 20 + 14 = 34. An unfilled hole would have widened with each erosion and
            // failed here as well.
            const bool inside = y >= 16 && y < rows - 16 && x >= 34 && x < cols - 34;
            ASSERT_EQ(region[y * cols + x] != 0, inside) << y << " " << x;
        }
    }
}

TEST_F(DarkAreaStage, NoInnerRegionEndsWithLevelZeroAndTheVerdictKept) {
    const u32 rows = this->rows();
    const u32 cols = this->cols();
    auto d = DifferenceOf(bench_.base(), bench_.Raw(bench_.Touch(1)));
    FingerMaskRecord mask{};
    mask.rows = rows;
    mask.cols = cols;
    mask.coveragePercent = 100;
    for (u32 y = 0; y < 8; ++y)  // only the border band of the margin
        for (u32 x = 0; x < cols; ++x) mask.mask[y * cols + x] = 255;
    mask.fingerCount = 8 * cols;
    MapCall call(kType, mask.fingerCount);
    call.result.bandThreshold = 5000;  // raised only, never lowered
    std::vector<u8> region(rows * cols);
    AnomalyStage(d.data(), &mask, 1, nullptr, &call.result, region.data());
    EXPECT_EQ(call.result.stageLevel, 0u);
    EXPECT_EQ(call.result.bandThreshold, 5000);

    // The verdict is that of the level histogram of the filtered difference over the region.
    std::vector<u16> v(rows * cols);
    ImageBuffer source;
    ImageBuffer dest;
    ImageBufferSetHeader(&source, cols, rows, 2);
    ImageBufferSetHeader(&dest, cols, rows, 2);
    // The buffers point straight into d and v, so the filter's output lands in v, where
    // HistogramLevels reads it.
    source.data = reinterpret_cast<u8*>(d.data());
    dest.data = reinterpret_cast<u8*>(v.data());
    FilterSeparable(&source, &dest, PackU32Pair(3, 3), 10, 0, 0);
    LevelRecord o = {};
    const u32 bounds[4] = {9850, 5250, 350, 350};
    u32 verdict[2] = {9, 9};
    // The mask can stand in for the stage's region because coverage is 100, where the region
    // equals the mask.
    HistogramLevels(kType, reinterpret_cast<i16*>(v.data()), mask.mask, rows * cols, bounds, &o, nullptr, verdict);
    EXPECT_EQ(call.result.state, verdict[0]);
}

TEST(FillHoles, FillsEnclosedPixelsOfTheMask) {
    FingerMaskRecord mask{};
    mask.rows = 30;
    mask.cols = 40;
    // A block of rows 5 to 24 and columns 5 to 34, with a hole of 6 by 10 pixels that touches no
    // edge of it.
    for (u32 y = 5; y < 25; ++y)
        for (u32 x = 5; x < 35; ++x) mask.mask[y * 40 + x] = (y >= 12 && y < 18 && x >= 15 && x < 25) ? 0 : 255;
    std::vector<u8> l(1200), r(1200), u(1200), d(1200), out(1200);
    FillHoles(&mask, l.data(), r.data(), u.data(), d.data(), out.data());
    // Background outside the block must stay 0; filling applies to enclosed pixels alone.
    for (u32 y = 0; y < 30; ++y)
        for (u32 x = 0; x < 40; ++x) ASSERT_EQ(out[y * 40 + x], (y >= 5 && y < 25 && x >= 5 && x < 35) ? 255 : 0);
}

TEST(LabelCount, CountsEightConnectedComponentsOfAValue) {
    std::vector<u8> plane(10 * 10, 0);
    // With ten columns, index 11 is row 1, column 1 and index 22 is row 2, column 2, so they touch
    // only at a corner. Four-way labelling would count three components of 255 instead of two.
    plane[11] = 255;
    plane[22] = 255;  // diagonal to 11: same component
    plane[55] = 255;
    plane[57] = 128;  // another value
    EXPECT_EQ(LabelCount(plane.data(), 10, 10, 255), 2u);
    EXPECT_EQ(LabelCount(plane.data(), 10, 10, 128), 1u);
    EXPECT_EQ(LabelCount(plane.data(), 10, 10, 7), 0u);
}

TEST(MaskDilateErode, CrossOfRadiusTwoInsideTheImage) {
    std::mt19937 rng(12);
    // Sizes of 1, 3 and 4 are shorter than the five-pixel span of the cross, so its arms are cut
    // at both ends there.
    for (u32 rows : {1u, 3u, 17u}) {
        for (u32 cols : {1u, 4u, 29u}) {
            std::vector<u8> source(rows * cols);
            // Set pixels take values from 1 to 255, which checks that any non-zero byte counts as
            // set.
            for (auto& v : source) v = rng() % 4 == 0 ? 0 : static_cast<u8>(1 + rng() % 255);
            std::vector<u8> dilated(rows * cols), eroded(rows * cols);
            MaskDilate4(source.data(), dilated.data(), rows, cols);
            MaskErode4(source.data(), eroded.data(), rows, cols);
            for (int y = 0; y < static_cast<int>(rows); ++y) {
                for (int x = 0; x < static_cast<int>(cols); ++x) {
                    bool any = false, all = true;
                    for (int d = -2; d <= 2; ++d) {
                        for (const auto& [yy, xx] : {std::pair{y + d, x}, std::pair{y, x + d}}) {
                            // Neighbours outside the image are skipped rather than read as clear,
                            // so a set border pixel survives erosion if its neighbours inside are
                            // set. In a 1x1 image a set pixel stays 255 under both operations.
                            if (yy < 0 || xx < 0 || yy >= static_cast<int>(rows) || xx >= static_cast<int>(cols)) continue;
                            any = any || source[yy * cols + xx] != 0;
                            all = all && source[yy * cols + xx] != 0;
                        }
                    }
                    ASSERT_EQ(dilated[y * cols + x], any ? 255 : 0) << rows << "x" << cols << " " << y << " " << x;
                    ASSERT_EQ(eroded[y * cols + x], all ? 255 : 0) << rows << "x" << cols << " " << y << " " << x;
                }
            }
        }
    }
}

// The steps of the raw-frame calibration that have a stated result: base
// building (level, offsets by type, the row test of types 62 and 63), the
// correction's outputs and saturation, the work record, frames of sizes the
// planes cannot take, and the helper filters against brute-force references
// written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "calibration_test_util.h"

namespace {

using calibration_test::Rig;

// Compares the steps of the raw-frame calibration with results worked out independently in the
// tests. The first group follows the order the code needs: a reset, a base built from a frame,
// then frames corrected against that base, with the results read from g_preprocApi.state and
// g_rawCalibration. The second group runs the filters on random images and recomputes each pixel
// from its window by brute force. Both global records outlive a call, so the fixture resets the
// state around each test, and a test that needs a clean plane between its cases resets again.
class CalibrationSteps : public ::testing::Test {
protected:
    void SetUp() override { PreprocStateReset(); }
    void TearDown() override { PreprocStateReset(); }
};

// Both limits are included, and hi must fit 16 bits. The generator is taken by reference, so later
// draws in a test continue its sequence and do not repeat it.
std::vector<u16> Random16(std::mt19937& rng, size_t n, u32 lo, u32 hi) {
    std::uniform_int_distribution<u32> d(lo, hi);
    std::vector<u16> v(n);
    for (u16& x : v) x = static_cast<u16>(d(rng));
    return v;
}

TEST_F(CalibrationSteps, BaseIsTheFrameWithTheOffsetOfItsType) {
    struct Case {
        u32 type;
        u32 offset;
    };
    // The types fall into three groups by offset: 0, 4095 and 7095. The largest sum, 4095 + 7095 =
    // 11190, stays well inside 16 bits.
    const Case cases[] = {{0, 0}, {2, 0}, {7, 0}, {24, 0}, {4, 0}, {1, 4095}, {8, 4095}, {12, 7095}, {25, 7095}};
    std::mt19937 rng(5);
    const u32 rows = 12;
    const u32 cols = 20;
    std::vector<u16> frame = Random16(rng, rows * cols, 0, 4095);
    u64 sum = 0;
    for (u16 v : frame) sum += v;
    // The mean of the 240 pixels, rounded to nearest by adding half the count: a sum of 480119
    // gives 2000, and 480120 gives 2001.
    const u32 level = static_cast<u32>((sum + 120) / 240);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        PreprocState& s = g_preprocApi.state;
        u32 target = 0;
        ASSERT_EQ(PreprocessBuildBase(frame.data(), &s, 1, 0, &target, rows, cols, c.type), 1u);
        // The level is that of the frame itself: the offset of the type goes into the base plane
        // and not into the target, so all the cases share one level.
        EXPECT_EQ(target, level);
        EXPECT_EQ(g_rawCalibration.targetLevel, level);
        for (u32 i = 0; i < rows * cols; ++i) ASSERT_EQ(s.basePlane[i], frame[i] + c.offset) << i;
    }
}

TEST_F(CalibrationSteps, TypesSixtyTwoAndSixtyThreeRefuseUnevenRows) {
    // Rows alternating mean +- d have a deviation of exactly d.
    struct Case {
        u32 type;
        u32 rows;  // uneven rows
        u32 deviation;
        u32 accepted;
    };
    // Together the cases fix both limits: a base is refused when more than four rows deviate by
    // more than 50. Five rows of 51 fail, while four rows of 51 or nine rows of 50 pass. Type 0
    // has no such test and takes even 20 rows of 200.
    const Case cases[] = {
        {62, 5, 51, 0}, {62, 4, 51, 1}, {62, 5, 50, 1}, {63, 5, 51, 0}, {63, 9, 50, 1}, {0, 20, 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.rows << " rows of " << c.deviation);
        // Without this reset an accepted case would leave its base behind, and the check that a
        // refusal writes nothing to the plane would read that old value.
        PreprocStateReset();
        const u32 rows = 30;
        const u32 cols = 40;
        std::vector<u16> frame(rows * cols, 2000);
        for (u32 y = 0; y < c.rows; ++y) {
            // With d = 51 a row alternates 1949 and 2051. The 40 columns hold as many of one as of
            // the other, so the row mean, and with it the level of the frame, stays exactly 2000.
            // Rows start at 3, which leaves basePlane[0] outside the pattern.
            for (u32 x = 0; x < cols; ++x) frame[(3 + y) * cols + x] = static_cast<u16>(x % 2 ? 2000 + c.deviation : 2000 - c.deviation);
        }
        u32 target = 0;
        EXPECT_EQ(PreprocessBuildBase(frame.data(), &g_preprocApi.state, 1, 0, &target, rows, cols, c.type), c.accepted);
        EXPECT_EQ(target, 2000u);  // the level is written either way
        EXPECT_EQ(g_preprocApi.state.basePlane[0], c.accepted ? 2000u : 0u);
    }
}

TEST_F(CalibrationSteps, BaseOfNoPixelsOrTooManyIsRefused) {
    // The spare 200 values give the oversized case real pixels: 141 x 140 is 19740, which is 140
    // more than 140 x 140.
    std::vector<u16> frame(ALG_MAX_PIXELS + 200, 1000);
    u32 target = 77;
    EXPECT_EQ(PreprocessBuildBase(frame.data(), &g_preprocApi.state, 1, 0, &target, 0, 10, 0), 0u);
    EXPECT_EQ(PreprocessBuildBase(frame.data(), &g_preprocApi.state, 1, 0, &target, 141, 140, 0), 0u);
    EXPECT_EQ(PreprocessBuildBase(nullptr, &g_preprocApi.state, 1, 0, &target, 10, 10, 0), 0u);
    // These refusals leave the target alone, whereas a frame refused for uneven rows still gets
    // its level written.
    EXPECT_EQ(target, 77u);
    EXPECT_EQ(g_preprocApi.state.basePlane[0], 0u);
}

TEST_F(CalibrationSteps, OutputsAndSaturation) {
    Rig rig(0);
    ASSERT_EQ(rig.BuildBase(), 1u);
    // Must come before the values set by hand below, because this first call starts the
    // calibration and learns from its frame, which would overwrite them.
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(0, 900)), 1u);  // starts the calibration, learns once
    // A learned state as calibration data would bring it, then a frame in
    // mode 2 (nothing learned) against a gain map with a few extreme pixels.
    rig.state().calState = 100;
    // A gain of 8192 stands for one. The map runs from 8192 to 8792 in steps of 100, so the
    // expected second output runs from 2000 down to (2000 x 8192 + 4396) / 8792 = 1864.
    for (u32 i = 0; i < rig.pixels; ++i) {
        rig.state().gainPlane[i] = 2000;
        g_rawCalibration.gainMap[i] = static_cast<u16>(8192 + (i % 7) * 100);
    }
    const u32 tiny = 10 * rig.cols + 10;
    const u32 zero = 10 * rig.cols + 11;
    const u32 unlearned = 10 * rig.cols + 12;
    g_rawCalibration.gainMap[tiny] = 100;  // F x 8192 / 100 is far above 65535
    g_rawCalibration.gainMap[zero] = 0;
    rig.state().gainPlane[unlearned] = 0;
    // A fill value the results should not match, so that a pixel the call leaves out is noticed.
    std::vector<u16> out1(rig.pixels, 0xAAAA);
    std::vector<u16> out2(rig.pixels, 0xAAAA);
    const std::vector<u16> frame = rig.FlatFrame(1, 1000);
    ASSERT_EQ(rig.Calibrate(frame, 2, out1.data(), out2.data()), 1u);
    EXPECT_EQ(rig.state().calState, 100u);

    for (u32 i = 0; i < rig.pixels; ++i) {
        // The two extreme gains show the 16-bit wrap: a gain of 100 gives 163840, which leaves
        // 32768, and a gain of 0 skips the division, so 2000 x 8192 = 250 x 65536 leaves 0.
        const u32 gm = g_rawCalibration.gainMap[i];
        // Output 2 is the target over the gain in 16 bits (the tiny gain wraps).
        const u16 expected2 = static_cast<u16>(gm != 0 ? (2000u * 8192 + gm / 2) / gm : 2000u * 8192);
        // Checked ahead of the branch for the unlearned pixel, because the second output follows
        // the gain map there too, even though the gain plane is 0.
        ASSERT_EQ(out2[i], expected2) << i;
        // Signed, because a frame pixel brighter than the base gives a negative difference, which
        // counts as no signal and becomes 0.
        const int d = static_cast<int>(rig.state().basePlane[i]) - frame[i];
        const u64 f = static_cast<u64>(d < 0 ? 0 : d);
        // A pixel with 0 in the gain plane has nothing learned to correct it with: the plain
        // difference goes to the calibrated plane and to the first output alike.
        if (i == unlearned) {
            EXPECT_EQ(rig.state().calibratedPlane[i], f);
            EXPECT_EQ(out1[i], f);
            continue;
        }
        // calState above T2 with fewer than five detail frames: the detail
        // planes are not applied, G = 8192 x gainMap and K = 8192.
        const u64 g = (8192ull * gm + 4096) >> 13;
        // Shifting by 13 bits multiplies by 8192, so a gain of 8192 returns f unchanged. With f =
        // 1000 and a gain of 8792 the result is (8192000 + 4396) / 8792 = 932.
        const u64 shifted = f << 13;
        u64 calibrated = g != 0 ? (shifted + g / 2) / g : shifted;
        // Unlike the second output, this plane saturates. With a gain of 0 the shifted value is
        // not divided at all, so any f of 8 or more already reaches the limit.
        if (calibrated > 65535) calibrated = 65535;
        ASSERT_EQ(rig.state().calibratedPlane[i], calibrated) << i;
        ASSERT_EQ(out1[i], std::min<u64>(f, 65535)) << i;
    }
    // States the two saturated values outright, since the loop alone would also pass if its own
    // formula never reached the limit for them.
    EXPECT_EQ(rig.state().calibratedPlane[tiny], 65535u);
    EXPECT_EQ(rig.state().calibratedPlane[zero], 65535u);
}

TEST_F(CalibrationSteps, WorkRecordPointsAtTheCalibrationState) {
    Rig rig(0);
    ASSERT_EQ(rig.BuildBase(), 1u);
    RawFrameWorkRecord& w = rig.work;
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(0, 900)), 1u);
    // The record holds addresses inside g_rawCalibration and not copies, so what it shows changes
    // with that record.
    EXPECT_EQ(w.detailGain, g_rawCalibration.detailGain);
    EXPECT_EQ(w.gainMap, g_rawCalibration.gainMap);
    EXPECT_EQ(w.baseCopy, g_rawCalibration.baseCopy);
    EXPECT_EQ(w.refHalf, g_rawCalibration.refHalf);
    EXPECT_EQ(w.settleFlag, &g_rawCalibration.settleFlag);
    EXPECT_EQ(w.detailGainRaw, g_rawCalibration.detailGainRaw);
    EXPECT_EQ(w.detailCount, &g_rawCalibration.detailCount);
    // The frame's own planes are gone with the call.
    EXPECT_EQ(w.workGain, nullptr);
    EXPECT_EQ(w.unrefinedGain, nullptr);
    // The reference grid is every second pixel of every second row of the
    // learned frame (base minus frame).
    EXPECT_EQ(g_rawCalibration.refHalf[1 * (rig.cols / 2) + 3],
              rig.state().basePlane[2 * rig.cols + 6] - rig.FlatFrame(0, 900)[2 * rig.cols + 6]);
}

TEST_F(CalibrationSteps, FramesThePlanesCannotTakeAreRefused) {
    Rig rig(0);
    ASSERT_EQ(rig.BuildBase(), 1u);
    const std::vector<u16> frame(ALG_MAX_PIXELS * 2, 1000);
    // A copy of the complete global state, model included; each refused frame must leave all of it
    // as it was, byte for byte.
    const PreprocApiState before = g_preprocApi;
    struct Case {
        const char* what;
        u32 rows, cols, pixels;
    };
    const Case cases[] = {
        {"no pixels", 0, 108, 0},
        {"above 140 x 140", 141, 140, 141 * 140},
        {"pixels not rows x cols", 88, 108, 88 * 108 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from the rig's valid parameters and replacing just the three sizes leaves the
        // size as the one reason for a refusal. The last case is off by a single pixel, 9505
        // against 88 x 108 = 9504.
        FrameParams p = rig.Params();
        p.rows = c.rows;
        p.cols = c.cols;
        p.pixels = c.pixels;
        RawFrameWorkRecord work{};
        EXPECT_EQ(PreprocessRawFrame(frame.data(), frame.data(), &rig.state(), 0, &work, nullptr, &p, nullptr), 0u);
        EXPECT_EQ(std::memcmp(&before, &g_preprocApi, sizeof before), 0);
        // The base exists but no frame has been calibrated, so the flag must still be 0: a refused
        // frame may not begin the calibration.
        EXPECT_EQ(g_rawCalibration.started, 0u);
    }
}

// --- helper filters against brute-force references ---

TEST_F(CalibrationSteps, Median5Row) {
    std::mt19937 rng(1);
    // Lengths 0, 1 and 4 have no pixel with two neighbours on both sides, so everything is copied.
    // Length 5 is the shortest with a median, at i = 2 alone.
    for (u32 n : {0u, 1u, 4u, 5u, 6u, 176u}) {
        SCOPED_TRACE(n);
        std::vector<i16> in(n);
        for (i16& v : in) v = static_cast<i16>(static_cast<int>(rng() % 8000) - 4000);
        std::vector<u16> out(n, 0xDEAD);
        Median5Row16(in.data(), out.data(), n);
        for (u32 i = 0; i < n; ++i) {
            // Written as i + 2 >= n because n - 2 would wrap around for an unsigned n below 2.
            if (i < 2 || i + 2 >= n) {
                EXPECT_EQ(out[i], static_cast<u16>(in[i])) << i;
                continue;
            }
            std::vector<i16> w(in.begin() + i - 2, in.begin() + i + 3);
            std::sort(w.begin(), w.end());
            // The values are ordered as signed numbers and then stored with their bits unchanged,
            // so a median of -1 reads as 65535 in the output.
            EXPECT_EQ(out[i], static_cast<u16>(w[2])) << i;
        }
    }
}

// Checks a 3 x 3 filter's output: border pixels copied, every inner pixel
// as the reference gives it.
template <typename Inner>
void ExpectThreeByThree(const std::vector<u16>& in, const u16* out, u32 rows, u32 cols, Inner inner) {
    // The reference is called with an index whose eight neighbours all exist, so it needs no
    // border checks. An ASSERT that fails here leaves this helper but not the test that called it.
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const u32 i = y * cols + x;
            if (y == 0 || x == 0 || y + 1 == rows || x + 1 == cols) {
                ASSERT_EQ(out[i], in[i]) << y << "," << x;
            } else {
                ASSERT_EQ(out[i], inner(i)) << y << "," << x;
            }
        }
    }
}

TEST_F(CalibrationSteps, Median3x3) {
    std::mt19937 rng(2);
    const u32 rows = 13;
    const u32 cols = 17;
    const std::vector<u16> in = Random16(rng, rows * cols, 0, 65535);
    ImageBuffer* a = ImageBufferCreate(cols, rows, 2);
    ImageBuffer* b = ImageBufferCreate(cols, rows, 2);
    std::memcpy(a->data, in.data(), in.size() * 2);
    Median3x3_16(a, b);
    // The larger of the smaller pair value and the capped larger one is the middle: for 5, 9, 7 it
    // is max(5, min(9, 7)) = 7.
    auto med3 = [](u16 x, u16 y, u16 z) { return std::max(std::min(x, y), std::min(std::max(x, y), z)); };
    ExpectThreeByThree(in, reinterpret_cast<const u16*>(b->data), rows, cols, [&](u32 i) {
        u16 m[3];
        for (int r = -1; r <= 1; ++r) {
            // The cast keeps r * cols signed; added to the unsigned i, a negative step wraps round
            // to the index one row up.
            const u32 j = i + r * static_cast<int>(cols);
            m[r + 1] = med3(in[j - 1], in[j], in[j + 1]);
        }
        // A median of the three row medians, which can differ from the median of all nine: the
        // rows 1 1 9, 1 1 9 and 9 9 9 give 1 here, while the middle of the nine values is 9.
        return med3(m[0], m[1], m[2]);
    });
    // In place gives the same.
    Median3x3_16(a, a);
    EXPECT_EQ(std::memcmp(a->data, b->data, in.size() * 2), 0);
    ImageBufferFree(&a);
    ImageBufferFree(&b);
}

TEST_F(CalibrationSteps, Binomial3x3) {
    std::mt19937 rng(3);
    const u32 rows = 9;
    const u32 cols = 11;
    const std::vector<u16> in = Random16(rng, rows * cols, 0, 65535);
    // The filter overwrites its input, so it works on a copy and the reference reads the untouched
    // original.
    std::vector<u16> out = in;
    Smooth3x3Binomial16(out.data(), rows, cols);
    const int k[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    ExpectThreeByThree(in, out.data(), rows, cols, [&](u32 i) {
        u64 s = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) s += static_cast<u64>(k[dy + 1][dx + 1]) * in[i + dy * static_cast<int>(cols) + dx];
        }
        // The weights add up to 16, and the 8 rounds to nearest. Nine pixels of 65535 give 65535
        // again, so the result always fits 16 bits.
        return static_cast<u16>((s + 8) / 16);
    });
}

TEST_F(CalibrationSteps, MaskedWindowFills) {
    std::mt19937 rng(4);
    const u32 rows = 23;
    const u32 cols = 31;
    const std::vector<u16> image = Random16(rng, rows * cols, 0, 4095);
    std::vector<u8> mask(rows * cols);
    for (u8& m : mask) m = rng() % 3 != 0 ? 1 : 0;
    std::vector<u16> zeroed = image;  // the masked mean's caller zeroes unmasked pixels
    for (u32 i = 0; i < rows * cols; ++i) {
        if (mask[i] == 0) zeroed[i] = 0;
    }
    std::vector<u16> fill(rows * cols);
    std::vector<u16> local(rows * cols);
    std::vector<u16> box(rows * cols);
    FillMaskedPixels(image.data(), fill.data(), mask.data(), rows, cols);
    // The mask is the second argument here and the third in the other two calls.
    LocalMeanSubtract(image.data(), mask.data(), local.data(), rows, cols);
    MaskedBoxMean(zeroed.data(), box.data(), mask.data(), rows, cols);
    for (int y = 0; y < static_cast<int>(rows); ++y) {
        for (int x = 0; x < static_cast<int>(cols); ++x) {
            const u32 i = y * cols + x;
            if (mask[i] == 0) {
                ASSERT_EQ(fill[i], 3000);
                ASSERT_EQ(local[i], 3000);
                ASSERT_EQ(box[i], 3000);
                continue;
            }
            i64 maskedSum = 0, maskedCount = 0, allSum = 0, allCount = 0, zeroedSum = 0;
            // The window reaches five pixels each way and is cut at the image edge: 121 pixels
            // inside, 36 in a corner. The divisor shrinks with it.
            for (int yy = std::max(0, y - 5); yy <= std::min<int>(rows - 1, y + 5); ++yy) {
                for (int xx = std::max(0, x - 5); xx <= std::min<int>(cols - 1, x + 5); ++xx) {
                    const u32 j = yy * cols + xx;
                    allSum += image[j];
                    ++allCount;
                    zeroedSum += zeroed[j];
                    if (mask[j] != 0) {
                        maskedSum += image[j];
                        ++maskedCount;
                    }
                }
            }
            // The count cannot be 0, because the centre pixel is in its own window and unmasked
            // centres were skipped above.
            const i64 m1 = (maskedSum + maskedCount / 2) / maskedCount;
            const i64 m2 = (allSum + allCount / 2) / allCount;
            // Sums every pixel of the window but divides by the masked count. The result is the
            // masked mean solely because unmasked pixels were zeroed beforehand.
            const i64 m3 = (zeroedSum + maskedCount / 2) / maskedCount;
            ASSERT_EQ(fill[i], std::max<i64>(0, image[i] + 3000 - m1)) << y << "," << x;
            ASSERT_EQ(local[i], std::max<i64>(0, image[i] + 3000 - m2)) << y << "," << x;
            ASSERT_EQ(box[i], static_cast<u16>(zeroed[i] + 3000 - m3)) << y << "," << x;
        }
    }
}

TEST_F(CalibrationSteps, FillClampsAtZero) {
    // A dark pixel in a bright masked area goes below 0 before the clamp.
    const u32 rows = 11;
    const u32 cols = 11;
    std::vector<u16> image(rows * cols, 4000);
    // Index 60 is row 5, column 5, the centre of the 11 x 11 image, so its window covers all 121
    // pixels.
    image[60] = 0;
    std::vector<u8> mask(rows * cols, 1);
    std::vector<u16> out(rows * cols);
    FillMaskedPixels(image.data(), out.data(), mask.data(), rows, cols);
    EXPECT_EQ(out[60], 0u);
    MaskedBoxMean(image.data(), out.data(), mask.data(), rows, cols);
    // The mean is 480060 / 121 = 3967, and 3000 - 3967 = -967 is stored as 64569. The image can be
    // passed as it is because no pixel is unmasked.
    EXPECT_EQ(out[60], static_cast<u16>(3000 - (4000 * 120 + 60) / 121));  // wraps, not clamped
}

TEST_F(CalibrationSteps, VersionText) { EXPECT_STREQ(PreprocVersionString(), "Preprocess_v_1.01.01"); }

}  // namespace

// Broken pixels from two frames: stuck pixels among responding ones are
// counted exactly, borders within the type's margin never are, and the line
// sensors' run test finds still pixels inside the stimulated area.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "anomaly_test_util.h"

using anomaly_test::ConfigWord;

namespace {

// A base frame and a flat-stimulus frame of a synthetic sensor of the type:
// every pixel changes by several hundred counts between the two.
struct FramePair {
    u32 rows = 0;
    u32 cols = 0;
    std::vector<u16> a;
    std::vector<u16> b;
};

FramePair StimulatedPair(int type, u64 seed) {
    synthfinger::Size size = anomaly_test::TypeSize(type);
    synthfinger::SensorOptions so;
    so.size = size;
    so.seed = seed;
    synthfinger::Sensor sensor(so);
    synthfinger::TouchOptions to;
    to.flat = true;
    to.amplitude = 900;
    synthfinger::Generator gen(seed, size, to);
    FramePair p;
    p.rows = static_cast<u32>(size.rows);
    p.cols = static_cast<u32>(size.cols);
    auto base = sensor.BaseFrame(0);
    auto raw = sensor.RawFrame(gen.MakeTouch(0, 0));
    p.a.assign(base.begin(), base.end());
    p.b.assign(raw.begin(), raw.end());
    return p;
}

struct MarginCase {
    int type;
    u32 margin;
};

}  // namespace

class LocalPathMargin : public ::testing::TestWithParam<MarginCase> {};

TEST_P(LocalPathMargin, CountsExactlyTheStuckInteriorPixels) {
    const MarginCase c = GetParam();
    FramePair p = StimulatedPair(c.type, 21);
    const u32 rows = p.rows;
    const u32 cols = p.cols;
    std::mt19937 rng(static_cast<u32>(c.type) + 1);
    std::set<u32> stuck;
    std::uniform_int_distribution<u32> ry(c.margin, rows - c.margin - 1);
    std::uniform_int_distribution<u32> rx(c.margin, cols - c.margin - 1);
    while (stuck.size() < 37) stuck.insert(ry(rng) * cols + rx(rng));
    for (u32 i : stuck) p.b[i] = p.a[i];
    // Stuck pixels inside the border margin are never judged.
    for (u32 y = 0; y < c.margin; ++y) {
        p.b[y * cols + 5] = p.a[y * cols + 5];
        p.b[(rows - 1 - y) * cols + 7] = p.a[(rows - 1 - y) * cols + 7];
    }
    for (u32 x = 0; x < c.margin; ++x) {
        p.b[9 * cols + x] = p.a[9 * cols + x];
        p.b[11 * cols + cols - 1 - x] = p.a[11 * cols + cols - 1 - x];
    }
    // A pixel the caller excludes is not judged either.
    const u32 excluded = *stuck.begin();
    std::vector<u8> mask(rows * cols, 0);
    mask[excluded] = 1;

    u32 count = 999;
    ASSERT_EQ(CountBrokenPixels(p.a.data(), p.b.data(), mask.data(), &count, ConfigWord(c.type, rows, cols)), 0u);
    EXPECT_EQ(count, stuck.size() - 1);
    for (u32 i = 0; i < rows * cols; ++i) {
        const bool broken = stuck.count(i) != 0 && i != excluded;
        EXPECT_EQ(mask[i], broken ? 0 : 1) << "pixel " << i;
    }

    // Identical frames: every interior pixel is still; the border within the margin never counts.
    std::fill(mask.begin(), mask.end(), 0);
    ASSERT_EQ(CountBrokenPixels(p.a.data(), p.a.data(), mask.data(), &count, ConfigWord(c.type, rows, cols)), 0u);
    EXPECT_EQ(count, (rows - 2 * c.margin) * (cols - 2 * c.margin));
}

INSTANTIATE_TEST_SUITE_P(Types, LocalPathMargin,
                         ::testing::Values(MarginCase{0, 1}, MarginCase{1, 2}, MarginCase{2, 1}, MarginCase{4, 2},
                                           MarginCase{7, 1}, MarginCase{8, 2}, MarginCase{10, 1}, MarginCase{24, 1}),
                         [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(CountBrokenPixels, ThresholdIsATwentiethOfTheClearChangeAtLeastFive) {
    const u32 rows = 20;
    const u32 cols = 30;
    std::vector<u16> a(rows * cols, 1000);
    std::vector<u16> b(rows * cols, 2000);
    b[5 * cols + 5] = 1048;       // changed by 48: still
    b[6 * cols + 6] = 1049;       // changed by 49: responds
    b[7 * cols + 7] = 1000 - 60;  // a fall counts by its size
    // Threshold: the 598 changes above 50 sum to 597 x 1000 + 60; / (20 x 598) = 49.
    std::vector<u8> mask(rows * cols, 0);
    u32 count = 0;
    ASSERT_EQ(CountBrokenPixels(a.data(), b.data(), mask.data(), &count, ConfigWord(0, rows, cols)), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(mask[5 * cols + 5], 0);
    EXPECT_EQ(mask[6 * cols + 6], 1);
    EXPECT_EQ(mask[7 * cols + 7], 1);

    // No clear change anywhere: the threshold is 5.
    std::vector<u16> c(rows * cols, 1004);
    c[3 * cols + 3] = 1005;
    std::fill(mask.begin(), mask.end(), 0);
    ASSERT_EQ(CountBrokenPixels(a.data(), c.data(), mask.data(), &count, ConfigWord(0, rows, cols)), 0u);
    EXPECT_EQ(count, (rows - 2) * (cols - 2) - 1);
    EXPECT_EQ(mask[3 * cols + 3], 1);
}

TEST(CountBrokenPixels, ArgumentsAndEmptyFrames) {
    std::vector<u16> a(100, 0);
    std::vector<u8> mask(100, 5);
    u32 count = 77;
    EXPECT_EQ(CountBrokenPixels(nullptr, a.data(), mask.data(), &count, ConfigWord(0, 10, 10)), ALG_ERR_NULL);
    EXPECT_EQ(CountBrokenPixels(a.data(), a.data(), nullptr, &count, ConfigWord(0, 10, 10)), ALG_ERR_NULL);
    EXPECT_EQ(CountBrokenPixels(a.data(), a.data(), mask.data(), nullptr, ConfigWord(0, 10, 10)), ALG_ERR_NULL);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(mask[0], 5);
    EXPECT_EQ(CountBrokenPixels(a.data(), a.data(), mask.data(), &count, ConfigWord(0, 0, 10)), 0u);
    EXPECT_EQ(count, 0u);
    // A mask that excludes everything: nothing counted, every byte 1.
    ASSERT_EQ(CountBrokenPixels(a.data(), a.data(), mask.data(), &count, ConfigWord(0, 10, 10)), 0u);
    EXPECT_EQ(count, 0u);
    for (u8 m : mask) EXPECT_EQ(m, 1);
}

TEST(CountBrokenPixels, LineSensorsFindStillPixelsInsideTheStimulatedArea) {
    for (int type : {62, 63}) {
        synthfinger::Size size = anomaly_test::TypeSize(type);
        const u32 rows = static_cast<u32>(size.rows);
        const u32 cols = static_cast<u32>(size.cols);
        std::vector<u16> a(rows * cols, 1500);
        std::vector<u16> b(rows * cols, 1500);
        std::vector<u8> mask(rows * cols, 9);  // the line path ignores what is handed in
        u32 count = 99;
        // Identical frames: nothing responds, nothing is broken, every byte good.
        ASSERT_EQ(CountBrokenPixels(a.data(), b.data(), mask.data(), &count, ConfigWord(type, rows, cols)), 0u);
        EXPECT_EQ(count, 0u);
        for (u8 m : mask) ASSERT_EQ(m, 1);

        // Columns 10..29 and 40..59 respond; 30..39 stay still between them;
        // columns 0..9 lie outside the stimulated area (no response to their left).
        for (u32 y = 0; y < rows; ++y) {
            for (u32 x = 10; x < 60; ++x) {
                if (x < 30 || x >= 40) b[y * cols + x] = 2600;
            }
        }
        ASSERT_EQ(CountBrokenPixels(a.data(), b.data(), mask.data(), &count, ConfigWord(type, rows, cols)), 0u);
        EXPECT_EQ(count, rows * 10);
        for (u32 y = 0; y < rows; ++y) {
            for (u32 x = 0; x < cols; ++x) {
                const bool between = x >= 30 && x < 40;
                ASSERT_EQ(mask[y * cols + x], between ? 0 : 1) << type << " " << y << " " << x;
            }
        }
    }
}

TEST(DirectionalRuns, CountsSetPixelsStrictlyOnEachSide) {
    const u32 rows = 17;
    const u32 cols = 23;
    std::mt19937 rng(9);
    std::vector<u8> flags(rows * cols);
    for (auto& f : flags) f = (rng() % 3 == 0) ? static_cast<u8>(1 + rng() % 200) : 0;
    std::vector<u8> l(rows * cols, 99), r(rows * cols, 99), u(rows * cols, 99), d(rows * cols, 99);
    DirectionalRuns(l.data(), r.data(), u.data(), d.data(), flags.data(), rows, cols);
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            u32 nl = 0, nr = 0, nu = 0, nd = 0;
            for (u32 k = 0; k < x; ++k) nl += flags[y * cols + k] != 0;
            for (u32 k = x + 1; k < cols; ++k) nr += flags[y * cols + k] != 0;
            for (u32 k = 0; k < y; ++k) nu += flags[k * cols + x] != 0;
            for (u32 k = y + 1; k < rows; ++k) nd += flags[k * cols + x] != 0;
            const u32 i = y * cols + x;
            ASSERT_EQ(l[i], nl);
            ASSERT_EQ(r[i], nr);
            ASSERT_EQ(u[i], nu);
            ASSERT_EQ(d[i], nd);
        }
    }
}

TEST(CountBrokenPixels, ThroughTheApiWithTheSelectedModel) {
    PreprocStateReset();
    ASSERT_EQ(selectModel(12), ALG_API_OK);  // type 24, 64 x 80
    FramePair p = StimulatedPair(24, 3);
    p.b[30 * p.cols + 40] = p.a[30 * p.cols + 40];
    p.b[0 * p.cols + 40] = p.a[0 * p.cols + 40];  // border: not judged
    auto image = [&](std::vector<u16>& pixels) {
        AlgImage a{};
        a.data = reinterpret_cast<u8*>(pixels.data());
        a.width = static_cast<u16>(p.cols);
        a.height = static_cast<u16>(p.rows);
        a.format = ALG_FORMAT_RAW16;
        a.byteCount = p.rows * p.cols * 2;
        a.frameCount = 1;
        return a;
    };
    AlgImage a = image(p.a);
    AlgImage b = image(p.b);
    std::vector<u8> mask(p.rows * p.cols, 0);
    u32 count = 0;
    ASSERT_EQ(getBrokenPixelNum(&a, &b, &count, mask.data()), ALG_API_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(mask[30 * p.cols + 40], 0);
    PreprocStateReset();
}

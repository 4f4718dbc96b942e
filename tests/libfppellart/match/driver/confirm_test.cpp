// Probe point confirmation: the box sums of the padded integral images
// against brute force (the area always the number of pixels summed), and
// the marks of a probe against a touch of the same finger under the
// ground-truth transform, under a wrong one and off the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "driver_fixture.h"

namespace driver_test {
namespace {

// (h + 1) x (w + 1) prefix sums, built here independently.
std::vector<u16> Integral(const std::vector<u8>& plane, int w, int h) {
    std::vector<u16> out(static_cast<size_t>((w + 1) * (h + 1)), 0);
    for (int r = 1; r <= h; ++r)
        for (int c = 1; c <= w; ++c)
            out[static_cast<size_t>(r * (w + 1) + c)] =
                static_cast<u16>(plane[static_cast<size_t>((r - 1) * w + c - 1)] + out[static_cast<size_t>((r - 1) * (w + 1) + c)] +
                                 out[static_cast<size_t>(r * (w + 1) + c - 1)] - out[static_cast<size_t>((r - 1) * (w + 1) + c - 1)]);
    return out;
}

TEST(IntegralBoxSum, SumsTheClippedElevenByElevenBoxAndCountsItsPixels) {
    const int w = 23, h = 17;
    std::mt19937 rng(9);
    std::vector<u8> plane(static_cast<size_t>(w * h));
    for (u8& v : plane) v = static_cast<u8>(rng() % 2);
    std::vector<u8> ones(plane.size(), 1);
    const auto integral = Integral(plane, w, h);
    const auto full = Integral(ones, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            u32 expected = 0, pixels = 0;
            for (int r = std::max(y - 5, 0); r <= std::min(y + 5, h - 1); ++r)
                for (int c = std::max(x - 5, 0); c <= std::min(x + 5, w - 1); ++c) {
                    expected += plane[static_cast<size_t>(r * w + c)];
                    ++pixels;
                }
            u32 area = 0;
            ASSERT_EQ(IntegralBoxSum(integral.data(), x, y, h, w, &area), expected) << x << "," << y;
            ASSERT_EQ(area, pixels);
            ASSERT_EQ(IntegralBoxSum(full.data(), x, y, h, w, &area), area) << "area and sum agree";
        }
    }
    u32 area = 9;
    EXPECT_EQ(IntegralBoxSum(integral.data(), -1, 3, h, w, &area), 0u);
    EXPECT_EQ(area, 0u);
    EXPECT_EQ(IntegralBoxSum(integral.data(), 3, h, h, w, &area), 0u);
    EXPECT_EQ(area, 0u);
}

int Marked(const std::vector<u32>& marks) {
    int n = 0;
    for (u32 m : marks) n += m != 0;
    return n;
}

// A turned and shifted pair of touches: under the true transform many
// probe points are confirmed, under a transform 12 pixels off far fewer,
// and with the probe carried off the stored frame none.
TEST(MaskOverlapCheck, ConfirmsPointsUnderTheTrueTransformOfATurnedAndShiftedPair) {
    for (u32 type : {0u, 10u}) {
        Fingers fingers(type, 77 + type);
        Template tpl = fingers.Empty(4);
        ASSERT_TRUE(tpl);
        sf::TouchOptions a = fingers.generator.defaults(), b = a;
        a.rotationDeg = -6;
        a.shift = sf::Point{-3, 2};
        b.rotationDeg = 7;
        b.shift = sf::Point{4, -3};
        const sf::Touch ta = fingers.generator.MakeTouch(0, 1, a);
        const sf::Touch tb = fingers.generator.MakeTouch(0, 2, b);
        auto stored = fingers.Extract(ta, tpl.get(), 0, 90);
        auto probe = fingers.Extract(tb, tpl.get(), 1, 90);
        ASSERT_TRUE(stored && probe);
        ASSERT_GT(probe->pointCount, 10);
        // Probe working coordinates to stored working coordinates.
        const TransformQ8 truth = fingers.Truth(tb, ta);
        MatchStats st{};
        st.verifyScore2 = 230;
        st.agreeSecond = 230;
        auto run = [&](const TransformQ8& t) {
            std::vector<u32> marks(static_cast<size_t>(probe->pointCount), 0);
            const MaskOverlapContext context{type, 1, tpl->halfRes, 0, &t, &st};
            MaskOverlapCheck(stored.get(), probe.get(), &context, marks.data());
            return marks;
        };
        const int right = Marked(run(truth));
        TransformQ8 off = truth;
        off.tx += 12 * 256;
        off.ty -= 5 * 256;
        const int wrong = Marked(run(off));
        TransformQ8 away = truth;
        away.tx += 400 * 256;
        const int outside = Marked(run(away));
        std::printf("type %u: %d points, %d confirmed under the truth, %d under a shifted map\n", type,
                    probe->pointCount, right, wrong);
        EXPECT_GT(right * 10, probe->pointCount * 3) << type;
        EXPECT_GT(right, 2 * wrong) << type;
        EXPECT_EQ(outside, 0) << type;
    }
}

}  // namespace
}  // namespace driver_test

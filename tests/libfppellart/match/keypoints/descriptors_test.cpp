// Descriptor bit builders against an independent Walsh-Hadamard reference,
// the median profile bits, the texture screening, and the descriptor of a
// point against itself and against a shifted copy of its image.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "touch_keypoints.h"

namespace {

using namespace touch_keypoints;

// The Sylvester matrix of order 128, entry (i, j) = (-1)^popcount(i & j).
int Sylvester(u32 i, u32 j) { return (std::popcount(i & j) & 1) != 0 ? -1 : 1; }

std::vector<i16> Table() {
    std::vector<i16> h(HADAMARD_ORDER * HADAMARD_ORDER);
    for (u32 i = 0; i < HADAMARD_ORDER; ++i)
        for (u32 j = 0; j < HADAMARD_ORDER; ++j) h[i * HADAMARD_ORDER + j] = static_cast<i16>(Sylvester(i, j));
    return h;
}

bool BitOf(const u32* words, u32 i) { return ((words[i / 32] >> (i % 32)) & 1) != 0; }

TEST(DescriptorProjectBits, SignsOfTheWalshHadamardCoefficients) {
    const std::vector<i16> h = Table();
    std::mt19937 rng(1);
    for (int round = 0; round < 50; ++round) {
        i16 s[128];
        for (i16& v : s) v = static_cast<i16>(rng() % 200);  // small: no 16-bit wrap
        FeaturePoint p{};
        p.profileBitsReversed = 0xFFFFFFFF;
        DescriptorProjectBits(&p, s, h.data());
        for (u32 i = 0; i < 128; ++i) {
            long c = 0;
            for (u32 j = 0; j < 128; ++j) c += s[j] * Sylvester(i, j);
            ASSERT_EQ(BitOf(p.bits, i), c > 0) << "coefficient " << i;
        }
        EXPECT_EQ(p.profileBitsReversed, 0u);
    }
    // The 32-value projections are 16-bit: 32 x 2048 wraps to 0, so a
    // constant vector of 2048 sets no bit (its first coefficient would be
    // positive without the wrap).
    i16 s[128];
    for (i16& v : s) v = 2048;
    FeaturePoint p{};
    DescriptorProjectBits(&p, s, h.data());
    for (u32 w : p.bits) EXPECT_EQ(w, 0u);
}

TEST(DescriptorSignBits, SignsOfTheOrder32Transform) {
    const std::vector<i16> h = Table();
    std::mt19937 rng(2);
    for (int round = 0; round < 50; ++round) {
        i16 s[32];
        for (i16& v : s) v = static_cast<i16>(rng() % 3000);
        FeaturePoint p{};
        p.mirror[5] = 9;
        DescriptorSignBits(&p, s, h.data());
        for (u32 i = 0; i < 32; ++i) {
            long c = 0;
            for (u32 j = 0; j < 32; ++j) c += s[j] * Sylvester(i, j);
            ASSERT_EQ(((p.innerBits >> i) & 1) != 0, c > 0) << i;
        }
        EXPECT_EQ(p.mirror[5], 0);
    }
}

TEST(PointDescriptor, ZeroVectorSetsNoBitAndAnyInnerValueSetsBitZero) {
    const std::vector<i16> h = Table();
    const u32 zero[128] = {};
    const DescriptorParams main = {0, 0, 32, 4, 0}, inner = {1, 0, 32, 1, 0};
    FeaturePoint p{};
    PointDescriptor(&p, h.data(), zero, 128, &main);
    PointDescriptor(&p, h.data(), zero, 32, &inner);
    for (u32 w : p.bits) EXPECT_EQ(w, 0u);
    EXPECT_EQ(p.profileBits, 0u);
    EXPECT_EQ(p.innerBits, 0u);
    EXPECT_EQ(p.innerProfileBits, 0u);
    std::mt19937 rng(3);
    for (int round = 0; round < 100; ++round) {
        u32 v[32] = {};
        v[rng() % 32] = 1 + rng() % 100000;
        if (round % 2) v[rng() % 32] = rng() % 5000;
        PointDescriptor(&p, h.data(), v, 32, &inner);
        EXPECT_EQ(p.innerBits & 1u, 1u) << round;
    }
}

TEST(DescriptorProfileBits, ComparesSamplesWithTheMedian) {
    // 32 values 0..31 in a shuffled order: the median (rank 15) is 15.
    i16 s[128];
    std::mt19937 rng(4);
    std::vector<i16> values(32);
    for (int i = 0; i < 32; ++i) values[i] = static_cast<i16>(i - 7);  // signed: median 8
    std::shuffle(values.begin(), values.end(), rng);
    for (int i = 0; i < 32; ++i) s[i] = values[i];
    u32 word = 0;
    DescriptorProfileBits(&word, s, 32, 32, 1);
    for (int i = 0; i < 32; ++i) EXPECT_EQ((word >> i) & 1, values[i] > 8 ? 1u : 0u) << i;
    // Stride 4 over 128 values samples 1, 5, ..., 125; bits are OR-ed in.
    for (int i = 0; i < 128; ++i) s[i] = static_cast<i16>(i % 4 == 1 ? 1000 + i : -i);
    u32 words[2] = {0x80000000u, 0};
    DescriptorProfileBits(words, s, 128, 32, 4);
    // Median of 128 values (rank 63): the 32 large ones sit at the top, so
    // every sample lies above it.
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0u);
    // Too few values for count x stride: nothing.
    u32 untouched = 0x12;
    DescriptorProfileBits(&untouched, s, 100, 32, 4);
    EXPECT_EQ(untouched, 0x12u);
}

TEST(DescriptorTextureCheck, FlatCellsAndTheBorderRule) {
    // All cells equal and flat: every cell is flat.
    std::vector<u32> flat(128, 5000);
    EXPECT_EQ(DescriptorTextureCheck(flat.data(), 128, 0, 0), 1u);
    // Busy cells (alternating values) everywhere: not low-texture.
    std::vector<u32> busy(128);
    for (int i = 0; i < 128; ++i) busy[i] = i % 2 ? 80000 : 0;
    EXPECT_EQ(DescriptorTextureCheck(busy.data(), 128, 0, 0), 0u);
    // Six weak flat cells among busy strong ones: low-texture in the middle
    // of the image, but near the border the weak cells do not count.
    std::vector<u32> mixed = busy;
    for (int c = 0; c < 6; ++c)
        for (int b = 0; b < 8; ++b) mixed[c * 8 + b] = 100;
    EXPECT_EQ(DescriptorTextureCheck(mixed.data(), 128, 0, 0), 1u);
    EXPECT_EQ(DescriptorTextureCheck(mixed.data(), 128, 1, 0), 0u);
}

// A random gradient field (angle and magnitude images).
struct Field {
    u32 width, height;
    Buffer angle, magnitude;
    Field(u32 w, u32 h) : width(w), height(h), angle(ImageBufferCreate(w, h, 2)), magnitude(ImageBufferCreate(w, h, 4)) {}
    i16* a() { return reinterpret_cast<i16*>(angle->data); }
    u32* m() { return reinterpret_cast<u32*>(magnitude->data); }
};

FeaturePoint Describe(Field& f, i32 column, i32 row, i16 angle, const KeypointParams& p, const std::vector<i16>& h) {
    FeaturePoint point{};
    point.x = static_cast<u16>(column * 256);
    point.y = static_cast<u16>(row * 256);
    point.angle = angle;
    KeypointDescriptors(&point, column, row, p.descriptorScale, f.angle.get(), f.magnitude.get(), h.data(), &p);
    return point;
}

bool SameDescriptor(const FeaturePoint& a, const FeaturePoint& b) {
    return std::memcmp(a.bits, b.bits, 16) == 0 && a.profileBits == b.profileBits && a.innerBits == b.innerBits &&
           a.innerProfileBits == b.innerProfileBits && a.flag == b.flag;
}

TEST(KeypointDescriptors, SamePointShiftedFieldAndQuarterTurnGiveTheSameBits) {
    const std::vector<i16> h = Table();
    const u32 w = 70, ht = 60;
    Field f(w, ht), shifted(w, ht), turned(ht, w);
    std::mt19937 rng(5);
    for (u32 i = 0; i < w * ht; ++i) {
        f.a()[i] = static_cast<i16>(static_cast<int>(rng() % 25737) - 12868);
        f.m()[i] = rng() % 0x40000;
    }
    // Shifted by (5, 3); turned by 90 degrees, (x, y) -> (ht - 1 - y, x),
    // which turns every gradient by +pi/2.
    for (u32 y = 0; y < ht; ++y)
        for (u32 x = 0; x < w; ++x) {
            const u32 from = y * w + x;
            if (x + 5 < w && y + 3 < ht) {
                shifted.a()[(y + 3) * w + x + 5] = f.a()[from];
                shifted.m()[(y + 3) * w + x + 5] = f.m()[from];
            }
            int a = f.a()[from] + 6434;
            if (a > 12868) a -= 25736;
            turned.a()[x * ht + (ht - 1 - y)] = static_cast<i16>(a);
            turned.m()[x * ht + (ht - 1 - y)] = f.m()[from];
        }
    for (u32 type : {0u, 10u}) {
        KeypointParams p;
        KeypointParamsInit(&p, type, 150, 90, 90);
        for (i16 angle : {0, 1024, 5120, 9984, 12800}) {
            const FeaturePoint a = Describe(f, 30, 28, angle, p, h);
            EXPECT_TRUE(SameDescriptor(a, Describe(f, 30, 28, angle, p, h))) << angle;
            EXPECT_TRUE(SameDescriptor(a, Describe(shifted, 35, 31, angle, p, h))) << angle;
            EXPECT_NE(a.bits[0] | a.bits[1] | a.bits[2] | a.bits[3], 0u);
        }
        // The turned field described at the turned point, with the angle
        // turned by -pi/2: exact from pi/2 to 0 (their sines and cosines are
        // exact and non-negative, so the cell steps agree to the bit).
        const FeaturePoint a = Describe(f, 30, 28, 6434, p, h);
        const FeaturePoint b = Describe(turned, ht - 1 - 28, 30, 0, p, h);
        EXPECT_TRUE(SameDescriptor(a, b));
        // The opposite turn gives another descriptor.
        const FeaturePoint c = Describe(turned, ht - 1 - 28, 30, 12868, p, h);
        EXPECT_FALSE(SameDescriptor(a, c));
    }
}

}  // namespace

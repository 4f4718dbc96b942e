// Overlap verification: the warp into B's box, the four counts and the
// disagreement area on constructed images, the morphology against a direct
// reference (the largest image included), the halved translations of half
// resolution, and the scores of synthetic touches: a touch against itself,
// against another touch of its finger under the ground truth and under
// transforms off by 8 pixels or 15 degrees, against another finger, and
// moved off the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "extract_support.h"

namespace {

using namespace extract_support;

constexpr double kPi = 3.14159265358979323846;

TransformQ8 Q8(const sf::Q8Transform& t) { return TransformQ8{t.m11, t.m12, t.tx, t.m21, t.m22, t.ty}; }

TransformQ8 Shift(i32 dx, i32 dy) { return TransformQ8{256, 0, dx * 256, 0, 256, dy * 256}; }

// t followed by a rotation of deg about the origin.
TransformQ8 Rotated(const TransformQ8& t, double deg) {
    const double c = std::cos(deg * kPi / 180), s = std::sin(deg * kPi / 180);
    auto r = [](double v) { return static_cast<i32>(std::lround(v)); };
    return TransformQ8{r(c * t.m11 - s * t.m21), r(c * t.m12 - s * t.m22), r(c * t.tx - s * t.ty),
                       r(s * t.m11 + c * t.m21), r(s * t.m12 + c * t.m22), r(s * t.tx + c * t.ty)};
}

Buffer Bytes(u32 width, u32 height, const std::vector<u8>& values) {
    Buffer b(ImageBufferCreate(width, height, 1));
    std::copy(values.begin(), values.end(), b->data);
    return b;
}

TEST(WarpMasksToBox, ClipsTheBoxToBsFrameAndShiftsTheTransformIntoIt) {
    const u32 w = 20, h = 10;
    std::vector<u8> a(w * h), m(w * h);
    for (u32 i = 0; i < w * h; ++i) {
        a[i] = static_cast<u8>(i % 2);
        m[i] = static_cast<u8>((i / 3) % 2);
    }
    Buffer image = Bytes(w, h, a), mask = Bytes(w, h, m);
    struct Case {
        i32 dx, dy;
        u32 result;
        i32 x0, y0;
        u32 boxWidth, boxHeight;
    };
    const Case cases[] = {
        {5, 3, 1, 5, 3, 20, 10},     // inside B's 30 x 16 frame
        {-5, -3, 1, 0, 0, 15, 7},    // over the top left corner
        {25, 12, 1, 25, 12, 5, 4},   // over the bottom right corner
        {30, 0, 0, 0, 0, 0, 0},      // right of the frame
        {0, -10, 0, 0, 0, 0, 0},     // above it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        const TransformQ8 t = Shift(c.dx, c.dy);
        TransformQ8 inBox{};
        OverlapBox box{};
        box.width = 30;
        box.height = 16;
        box.endColumn = static_cast<i32>(w);
        box.transformOut = &inBox;
        ImageBuffer* warped = nullptr;
        ImageBuffer* warpedMask = nullptr;
        ASSERT_EQ(WarpMasksToBox(image.get(), mask.get(), &t, &warped, &warpedMask, &box), c.result);
        if (c.result == 0) {
            EXPECT_EQ(warped, nullptr);
            continue;
        }
        Buffer ownWarped(warped), ownMask(warpedMask);
        EXPECT_EQ(box.x0, c.x0);
        EXPECT_EQ(box.y0, c.y0);
        ASSERT_EQ(warped->width, c.boxWidth);
        ASSERT_EQ(warped->height, c.boxHeight);
        EXPECT_EQ(inBox.tx, (c.dx - c.x0) * 256);
        EXPECT_EQ(inBox.ty, (c.dy - c.y0) * 256);
        // A whole-pixel shift moves the pixels exactly (but for A's last
        // column and row, which the warp averages with their inside
        // neighbours); the box holds 255 where A does not land.
        for (u32 y = 0; y < c.boxHeight; ++y) {
            for (u32 x = 0; x < c.boxWidth; ++x) {
                const i32 ax = static_cast<i32>(x) + c.x0 - c.dx, ay = static_cast<i32>(y) + c.y0 - c.dy;
                const bool inA = ax >= 0 && ay >= 0 && ax < static_cast<i32>(w) && ay < static_cast<i32>(h);
                if (inA && (ax == static_cast<i32>(w) - 1 || ay == static_cast<i32>(h) - 1)) continue;
                EXPECT_EQ(warped->data[y * c.boxWidth + x], inA ? a[ay * w + ax] : 255) << x << "," << y;
                EXPECT_EQ(warpedMask->data[y * c.boxWidth + x], inA ? m[ay * w + ax] : 255) << x << "," << y;
            }
        }
    }
}

TEST(BinaryMapAgreement, CountsTheFourCombinationsInsideBothMasks) {
    // B: 6 x 5; the box (4 x 3) sits at column 3, row 1 and reaches one
    // column past B's right edge.
    const std::vector<u8> b = {
        9, 9, 9, 9, 9, 9,  //
        9, 0, 1, 0, 1, 9,  //
        9, 1, 1, 0, 0, 0,  //
        9, 0, 0, 1, 1, 1,  //
        9, 9, 9, 9, 9, 9,
    };
    std::vector<u8> bMask(30, 1);
    bMask[2 * 6 + 3] = 0;  // B's (3, 2)
    const std::vector<u8> warped = {
        0, 0, 1, 1,    //
        1, 1, 255, 1,  // 255: outside A
        1, 1, 1, 0,
    };
    std::vector<u8> warpedMask(12, 1);
    warpedMask[2 * 4 + 0] = 0;  // the box's (0, 2)
    u32 counts[4] = {7, 7, 7, 7};
    u32 total = 99, area = 99;
    BinaryMapAgreement(6, 5, b.data(), 4, 3, warped.data(), bMask.data(), warpedMask.data(), 1, 3, counts, &total,
                       &area);
    // Box row 0: (p 0, q 0) (1, 0) [B 9]; row 1: [B's mask] (0, 1) [q 255];
    // row 2: [A's mask] (1, 1) (1, 1); column 3 lies beyond B.
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(counts[3], 2u);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(area, 0u);  // no 2 x 2 block disagrees
}

TEST(BinaryMapAgreement, TheAreaIsWhatSurvivesAnOpening) {
    const u32 w = 12, h = 10;
    std::vector<u8> b(w * h, 0), warped(w * h, 0), ones(w * h, 1);
    for (u32 y = 3; y < 5; ++y) {
        for (u32 x = 4; x < 6; ++x) warped[y * w + x] = 1;  // a 2 x 2 block of disagreement
    }
    b[1 * w + 9] = 1;  // single pixels
    b[8 * w + 2] = 1;
    u32 counts[4], total, area;
    BinaryMapAgreement(w, h, b.data(), w, h, warped.data(), ones.data(), ones.data(), 0, 0, counts, &total, &area);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(counts[2], 4u);
    EXPECT_EQ(area, 4u);
}

// Direct erosion and dilation: window rows and columns (-size)/2 ..
// size/2 - 1 around a pixel, outside the image 0.
std::vector<u8> Morph(const std::vector<u8>& in, u32 rows, u32 cols, u32 size, bool dilate) {
    std::vector<u8> out(in.size());
    const int lo = -static_cast<int>(size) / 2, hi = static_cast<int>(size / 2) - 1;
    for (int r = 0; r < static_cast<int>(rows); ++r) {
        for (int c = 0; c < static_cast<int>(cols); ++c) {
            bool any = in[r * cols + c] == 255, all = any;
            for (int dy = lo; dy <= hi; ++dy) {
                for (int dx = lo; dx <= hi; ++dx) {
                    const int y = r + dy, x = c + dx;
                    const bool on = y >= 0 && x >= 0 && y < static_cast<int>(rows) && x < static_cast<int>(cols) &&
                                    in[y * cols + x] == 255;
                    any = any || on;
                    all = all && on;
                }
            }
            out[r * cols + c] = (dilate ? any : all) ? 255 : 0;
        }
    }
    return out;
}

TEST(SquareMorphology, ErodesAndDilatesLikeTheDirectRule) {
    std::mt19937 rng(4);
    struct Case {
        u32 rows, cols, size, iterations;
    };
    // 140 x 140 with a window of 2 needs 142 x 142 padded bytes, more than
    // the 19600 pixels of the largest image.
    const Case cases[] = {{140, 140, 2, 1}, {17, 23, 2, 2}, {9, 31, 3, 1}, {12, 12, 4, 3}, {1, 5, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " size " + std::to_string(c.size));
        std::vector<u8> image(c.rows * c.cols);
        for (auto& v : image) v = rng() % 3 != 0 ? 255 : 0;
        for (bool dilate : {false, true}) {
            std::vector<u8> expected = image;
            for (u32 i = 0; i < c.iterations; ++i) expected = Morph(expected, c.rows, c.cols, c.size, dilate);
            std::vector<u8> out(image.size(), 7);
            if (dilate) {
                MaskDilateSquare(image.data(), out.data(), c.size, c.iterations, c.rows, c.cols);
            } else {
                MaskErodeSquare(image.data(), out.data(), c.size, c.iterations, c.rows, c.cols);
            }
            EXPECT_EQ(out, expected) << (dilate ? "dilate" : "erode");
            // In place, as the disagreement area uses it.
            std::vector<u8> inPlace = image;
            MorphologyDispatch(inPlace.data(), inPlace.data(), dilate ? 1 : 0, c.size, c.iterations, c.rows, c.cols);
            EXPECT_EQ(inPlace, expected);
        }
    }
}

// A set of 64 x 48 pixels at half resolution whose block mask holds the
// blocks of the given half-resolution columns (2 x 2 pixel blocks).
FeatureSet MaskOnlySet(u32 firstBlockColumn, u32 endBlockColumn) {
    FeatureSet s{};
    s.width = 64;
    s.height = 48;
    std::fill(s.blockMask, s.blockMask + FEATURE_SET_BLOCK_MASK_BYTES, 0xFF);
    for (u32 by = 0; by < 12; ++by) {
        for (u32 bx = 0; bx < 16; ++bx) {
            const u32 bit = by * 16 + bx;
            if (bx < firstBlockColumn || bx >= endBlockColumn) s.blockMask[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
        }
    }
    return s;
}

TEST(MaskOverlapUnderTransform, HalvesTranslationsRoundingTowardZeroAfterAddingOne) {
    // A covers half-resolution columns 0..15, B columns 10..31.
    const FeatureSet a = MaskOnlySet(0, 8), b = MaskOnlySet(5, 16);
    struct Case {
        i32 tx;
        u32 columns;  // of A's columns that land on B
    };
    // 255 halves to 128 (half a pixel, rounded up to one); -257 to -128
    // (rounded back to none); -515 to -257 (one pixel left).
    const Case cases[] = {{0, 6}, {255, 7}, {-257, 6}, {-515, 5}, {2 * 256, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tx);
        const TransformQ8 t{256, 0, c.tx, 0, 256, 0};
        u32 fraction = 0, count = 0;
        MaskOverlapUnderTransform(&a, &b, &t, 1, &fraction, &count);
        const u32 hits = c.columns * 24;
        EXPECT_EQ(count, hits * 4);
        EXPECT_EQ(fraction, (hits * 256 + 384) / 768);
    }
}

class TouchVerifyTest : public ::testing::Test {
protected:
    void SetUp() override { KeypointScratchReset(); }

    static sf::TouchOptions CloseTouches() {
        sf::TouchOptions o;
        o.maxRotationDeg = 12;
        o.maxShift = 10;
        return o;
    }

    static i32 Verify(const FeatureSet* a, const FeatureSet* b, const TransformQ8& t, i32* zero = nullptr,
                      i32* score2 = nullptr) {
        const OverlapVerifyParams params{1, 0, 1};
        i32 z = 0, s2 = 0, overlap = 0;
        u32 area = 0;
        const i32 r = OverlapVerify(a, b, &t, &params, nullptr, &s2, &z, &overlap, 10, &area, nullptr);
        if (zero != nullptr) *zero = z;
        if (score2 != nullptr) *score2 = s2;
        return r;
    }
};

TEST_F(TouchVerifyTest, ScoresTrueOverlapsHighAndWrongOnesLow) {
    // The verify threshold of the matcher is 207.
    for (u32 type : {2u, 7u, 10u}) {
        TouchSets touches(type, 31, CloseTouches());
        for (int finger = 0; finger < 3; ++finger) {
            SCOPED_TRACE("type " + std::to_string(type) + " finger " + std::to_string(finger));
            const sf::Touch a = touches.generator.MakeTouch(finger, 0);
            const sf::Touch b = touches.generator.MakeTouch(finger, 1);
            const sf::Touch other = touches.generator.MakeTouch(finger + 1, 0);
            SetPtr sa = touches.Set(a, 1), sb = touches.Set(b, 1), so = touches.Set(other, 1);
            ASSERT_TRUE(sa && sb && so);
            const TransformQ8 truth = Q8(sf::TransformBetween(a, b));

            i32 zero = 0, score2 = 0;
            EXPECT_GE(Verify(sa.get(), sa.get(), kTransformIdentity, &zero, &score2), 240);
            EXPECT_GE(zero, 250);  // no pixel disagrees
            EXPECT_GE(score2, 240);
            EXPECT_GE(Verify(sa.get(), sb.get(), truth, &zero), 220);
            EXPECT_GE(zero, 200);

            TransformQ8 off = truth;
            off.tx += 8 * 256;
            EXPECT_LT(Verify(sa.get(), sb.get(), off), 200);
            EXPECT_LT(Verify(sa.get(), sb.get(), Rotated(truth, 15)), 200);
            EXPECT_LT(Verify(sa.get(), so.get(), kTransformIdentity), 200);
            EXPECT_EQ(Verify(sa.get(), sb.get(), Shift(300, 0)), 0);
            EXPECT_EQ(Verify(sa.get(), sb.get(), Shift(0, -200)), 0);
        }
    }
}

TEST_F(TouchVerifyTest, NoCommonMaskIsUndecided) {
    TouchSets touches(2, 32);
    SetPtr a = touches.Set(touches.generator.MakeTouch(0, 0), 1);
    SetPtr b = touches.Set(touches.generator.MakeTouch(0, 1), 1);
    std::fill(b->blockMask, b->blockMask + FEATURE_SET_BLOCK_MASK_BYTES, 0);
    i32 score1 = 0, score2 = 7;
    const OverlapVerifyParams params{1, 0, 0};
    EXPECT_EQ(OverlapVerify(a.get(), b.get(), &kTransformIdentity, &params, &score1, &score2, nullptr, nullptr, 0,
                            nullptr, nullptr),
              128);
    EXPECT_EQ(score1, 128);
    EXPECT_EQ(score2, 128);
}

TEST_F(TouchVerifyTest, WithoutRidgeImagesTheBrightImagesDecide) {
    TouchSets touches(10, 33, CloseTouches());
    const sf::Touch a = touches.generator.MakeTouch(0, 0), b = touches.generator.MakeTouch(0, 1);
    SetPtr sa = touches.Set(a, 1), sb = touches.Set(b, 1);
    const TransformQ8 truth = Q8(sf::TransformBetween(a, b));
    const OverlapVerifyParams params{1, 0, 1};
    i32 s1 = 0, s2 = 0;
    const i32 both = OverlapVerify(sa.get(), sb.get(), &truth, &params, &s1, &s2, nullptr, nullptr, 10, nullptr, nullptr);
    EXPECT_EQ(both, std::max(s1, s2));  // the second score wins with a good zero agreement
    ImageBuffer* ridge = sb->ridgeBits;
    sb->ridgeBits = nullptr;
    i32 t1 = 0, t2 = 7;
    EXPECT_EQ(OverlapVerify(sa.get(), sb.get(), &truth, &params, &t1, &t2, nullptr, nullptr, 10, nullptr, nullptr), s1);
    EXPECT_EQ(t1, s1);
    EXPECT_EQ(t2, 0);
    sb->ridgeBits = ridge;
}

TEST_F(TouchVerifyTest, TheClassRecordComparesTheClassesWhereTheyStayAndWhereTheyMove) {
    TouchSets touches(2, 34);
    SetPtr a = touches.Set(touches.generator.MakeTouch(0, 0), 1);
    const u32 w = a->ridgeBits->width, h = a->ridgeBits->height;
    std::vector<u8> classes(ALG_MAX_PIXELS, 0);
    for (u32 y = 20; y < 36; ++y) {
        for (u32 x = 20; x < 40; ++x) classes[y * w + x] = 2;
    }
    Buffer mask(BlockMaskExpand(a->blockMask, 1, a->height, a->width));
    u32 inMask = 0, classInMask = 0;
    for (u32 i = 0; i < w * h; ++i) {
        inMask += mask->data[i] != 0 ? 1 : 0;
        classInMask += mask->data[i] != 0 && classes[i] != 0 ? 1 : 0;
    }
    ASSERT_GT(classInMask, 100u);
    const OverlapVerifyParams params{1, 0, 1};
    OverlapClassRecord record{1, {9, 9, 9}, classes.data()};
    OverlapVerify(a.get(), a.get(), &kTransformIdentity, &params, nullptr, nullptr, nullptr, nullptr, 10, nullptr,
                  &record);
    EXPECT_EQ(record.counts[0], inMask - classInMask);
    EXPECT_EQ(record.counts[1], 0u);
    EXPECT_EQ(record.counts[2], classInMask);
    // Moved by 6 half-resolution pixels, the classes no longer stay put.
    const TransformQ8 moved = Shift(12, 0);
    OverlapVerify(a.get(), a.get(), &moved, &params, nullptr, nullptr, nullptr, nullptr, 10, nullptr, &record);
    EXPECT_GT(record.counts[1], 100u);
    EXPECT_LT(record.counts[2], classInMask);
    // Switched off, the record is left alone.
    OverlapClassRecord off{0, {9, 9, 9}, classes.data()};
    OverlapVerify(a.get(), a.get(), &kTransformIdentity, &params, nullptr, nullptr, nullptr, nullptr, 10, nullptr, &off);
    EXPECT_EQ(off.counts[0], 9u);
}

TEST_F(TouchVerifyTest, AgreementStatisticsOfTheImagesAbove55) {
    TouchSets touches(2, 35, CloseTouches());
    const sf::Touch a = touches.generator.MakeTouch(0, 0), b = touches.generator.MakeTouch(0, 1);
    const sf::Touch other = touches.generator.MakeTouch(1, 0);
    SetPtr sa = touches.Set(a, 1), sb = touches.Set(b, 1), so = touches.Set(other, 1);
    MatchStats self{}, truth{}, wrong{};
    // Against itself only the warp's averaged last column and row differ.
    ASSERT_EQ(OverlapStatistics(sa.get(), sa.get(), &kTransformIdentity, 1, 0, &self), 1u);
    EXPECT_GE(self.agreeAll, 254);
    EXPECT_GE(self.agreeFirst, 254);
    EXPECT_GE(self.agreeSecond, 254);
    const TransformQ8 t = Q8(sf::TransformBetween(a, b));
    ASSERT_EQ(OverlapStatistics(sa.get(), sb.get(), &t, 1, 0, &truth), 1u);
    ASSERT_EQ(OverlapStatistics(sa.get(), so.get(), &kTransformIdentity, 1, 0, &wrong), 1u);
    EXPECT_GT(truth.agreeAll, wrong.agreeAll + 20);
    EXPECT_GT(truth.agreeSecond, wrong.agreeSecond + 20);
    const TransformQ8 away = Shift(0, 300);
    MatchStats none{};
    EXPECT_EQ(OverlapStatistics(sa.get(), sb.get(), &away, 1, 0, &none), 0u);
}

}  // namespace

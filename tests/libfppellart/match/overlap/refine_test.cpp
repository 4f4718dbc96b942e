// Transform refinement and coverage spans: the index maps and the pairs they
// give, the least-squares similarity recovered from noisy pairs, the refine
// step on synthetic touches with its two roles (an asymmetric transform
// carries the moving set into the fixed one), scale, rotation and skew
// against double references, the edge ranges and row spans against brute
// force, the clearing of spans, and the near-point statistics on
// constructed sets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "extract_support.h"

namespace {

using namespace extract_support;

constexpr double kPi = 3.14159265358979323846;

struct Similarity {
    double scale, deg, tx, ty;  // pixels
    sf::Point operator()(sf::Point p) const {
        const double c = scale * std::cos(deg * kPi / 180), s = scale * std::sin(deg * kPi / 180);
        return {c * p.x - s * p.y + tx, s * p.x + c * p.y + ty};
    }
    TransformQ8 Q8() const {
        const double c = scale * std::cos(deg * kPi / 180), s = scale * std::sin(deg * kPi / 180);
        auto r = [](double v) { return static_cast<i32>(std::lround(v)); };
        return TransformQ8{r(256 * c), r(-256 * s), r(256 * tx), r(256 * s), r(256 * c), r(256 * ty)};
    }
};

sf::Point Apply(const TransformQ8& t, sf::Point p) {
    return {(t.m11 * p.x + t.m12 * p.y) / 256 + t.tx / 256.0, (t.m21 * p.x + t.m22 * p.y) / 256 + t.ty / 256.0};
}

// Largest distance between two transforms' images of the frame's corners
// and centre, pixels.
double Distance(const TransformQ8& a, const TransformQ8& b, double width, double height) {
    double worst = 0;
    for (sf::Point p : {sf::Point{0, 0}, sf::Point{width, 0}, sf::Point{0, height}, sf::Point{width, height},
                        sf::Point{width / 2, height / 2}}) {
        const sf::Point u = Apply(a, p), v = Apply(b, p);
        worst = std::max(worst, std::hypot(u.x - v.x, u.y - v.y));
    }
    return worst;
}

FeaturePoint PointAt(double x, double y, u16 polarity) {
    FeaturePoint p{};
    p.kind = polarity;
    p.x = static_cast<u16>(std::lround(x * 16)) * 16;
    p.y = static_cast<u16>(std::lround(y * 16)) * 16;
    return p;
}

TEST(PointIndexMap, LaterPointsOverwriteEarlierOnesInsideTheMap) {
    Buffer map(ImageBufferCreate(20, 12, 2));
    const std::vector<FeaturePoint> points = {PointAt(3, 3, 0), PointAt(4.6, 4, 0), PointAt(0, 11, 0)};
    PointIndexMap(map.get(), points.data(), 3, 1);
    const auto* m = reinterpret_cast<const u16*>(map->data);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 20; ++x) {
            u16 expected = 65535;
            const int centres[3][2] = {{3, 3}, {5, 4}, {0, 11}};  // rounded positions
            for (int i = 0; i < 3; ++i) {
                if (std::abs(x - centres[i][0]) <= 1 && std::abs(y - centres[i][1]) <= 1) expected = static_cast<u16>(i);
            }
            EXPECT_EQ(m[y * 20 + x], expected) << x << "," << y;
        }
    }
}

TEST(PointsThroughTransform, PairsThePointsThatTheInverseCarriesOntoTheMap) {
    Buffer map(ImageBufferCreate(20, 12, 2));
    const std::vector<FeaturePoint> moving = {PointAt(3, 3, 0), PointAt(10, 6, 0)};
    PointIndexMap(map.get(), moving.data(), 2, 1);
    // Moving to fixed: 5 right, 2 down.
    const TransformQ8 t{256, 0, 5 * 256, 0, 256, 2 * 256};
    const std::vector<FeaturePoint> fixed = {PointAt(15, 8, 0), PointAt(2, 2, 0), PointAt(8.4, 5.4, 0),
                                             PointAt(30, 5, 0), PointAt(11, 11, 0)};
    PointPair pairs[5];
    i32 inside = -1, count = -1;
    PointsThroughTransform(fixed.data(), &t, 5, 20, 12, reinterpret_cast<const u16*>(map->data), pairs, &inside,
                           &count);
    EXPECT_EQ(inside, 3);  // (2, 2) and (30, 5) land outside the map, (11, 11) lands on nothing
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pairs[0].stored, 1);
    EXPECT_EQ(pairs[0].probe, 0);
    EXPECT_EQ(pairs[1].stored, 0);
    EXPECT_EQ(pairs[1].probe, 2);
}

// A moving set of points and a fixed set holding their images under a
// similarity with noise, both with the dark points in front.
struct PairedSets {
    std::vector<FeaturePoint> movingPoints, fixedPoints;
    FeatureSet moving{}, fixed{};
    Buffer darkMap, brightMap;

    PairedSets(const Similarity& truth, double noise, int n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> px(20, 84), py(16, 70), jitter(-noise, noise);
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < n / 2; ++i) {
                const sf::Point q{px(rng), py(rng)};
                const sf::Point p = truth(q);
                movingPoints.push_back(PointAt(q.x, q.y, static_cast<u16>(pass)));
                fixedPoints.push_back(PointAt(p.x + jitter(rng), p.y + jitter(rng), static_cast<u16>(pass)));
            }
        }
        Fill(moving, movingPoints, n / 2);
        Fill(fixed, fixedPoints, n / 2);
        darkMap.reset(ImageBufferCreate(104, 88, 2));
        brightMap.reset(ImageBufferCreate(104, 88, 2));
        PointIndexMap(darkMap.get(), movingPoints.data(), n / 2, 2);
        PointIndexMap(brightMap.get(), movingPoints.data() + n / 2, n - n / 2, 2);
    }

    static void Fill(FeatureSet& s, std::vector<FeaturePoint>& points, int dark) {
        s.width = 104;
        s.height = 88;
        s.points = points.data();
        s.pointCount = static_cast<i32>(points.size());
        s.darkCount = static_cast<u32>(dark);
    }
};

TEST(FitSimilarityTransform, RecoversRotationScaleAndShiftFromNoisyPairsWithinAPixel) {
    const Similarity cases[] = {
        {1.04, 8, 6.3, -4.7},
        {0.95, -12, -3.2, 9.5},
        {1.0, 25, 18.0, -14.0},
    };
    for (const Similarity& truth : cases) {
        SCOPED_TRACE(truth.deg);
        PairedSets sets(truth, 0.7, 60, 11);
        // The estimate to refine: 1.5 degrees and 1.3 pixels off.
        const Similarity start{truth.scale, truth.deg + 1.5, truth.tx + 1.3, truth.ty - 0.4};
        const TransformQ8 in = start.Q8();
        ASSERT_GT(Distance(in, truth.Q8(), 104, 88), 2.0);
        TransformQ8 out{};
        FitSimilarityTransform(&sets.fixed, &sets.moving, &in, &out, sets.darkMap.get(), sets.brightMap.get());
        EXPECT_LT(Distance(out, truth.Q8(), 104, 88), 1.0);
        EXPECT_EQ(out.m11, out.m22);
        EXPECT_EQ(out.m12, -out.m21);
    }
}

TEST(FitSimilarityTransform, KeepsTheEstimateWithoutThreeSpreadPairs) {
    const Similarity truth{1.0, 5, 2, 3};
    const TransformQ8 in = truth.Q8();
    // Two pairs.
    PairedSets two(truth, 0, 2, 3);
    TransformQ8 out{};
    FitSimilarityTransform(&two.fixed, &two.moving, &in, &out, two.darkMap.get(), two.brightMap.get());
    EXPECT_EQ(std::memcmp(&out, &in, sizeof out), 0);
    // Four fixed points on one moving point: no spread to fit a rotation to.
    PairedSets one(truth, 0, 2, 3);
    one.movingPoints.resize(1);
    one.moving.pointCount = 1;
    one.moving.darkCount = 1;
    PointIndexMap(one.darkMap.get(), one.movingPoints.data(), 1, 2);
    PointIndexMap(one.brightMap.get(), nullptr, 0, 2);
    const sf::Point p = truth({one.movingPoints[0].x / 256.0, one.movingPoints[0].y / 256.0});
    one.fixedPoints = {PointAt(p.x, p.y, 0), PointAt(p.x + 0.5, p.y, 0), PointAt(p.x, p.y + 0.5, 0),
                       PointAt(p.x - 0.5, p.y - 0.5, 0)};
    PairedSets::Fill(one.fixed, one.fixedPoints, 4);
    FitSimilarityTransform(&one.fixed, &one.moving, &in, &out, one.darkMap.get(), one.brightMap.get());
    EXPECT_EQ(std::memcmp(&out, &in, sizeof out), 0);
}

TransformQ8 Q8(const sf::Q8Transform& t) { return TransformQ8{t.m11, t.m12, t.tx, t.m21, t.m22, t.ty}; }

// t followed by a rotation of deg about (cx, cy) and a shift (pixels).
TransformQ8 Perturbed(const TransformQ8& t, double deg, double dx, double dy, double cx, double cy) {
    const double c = std::cos(deg * kPi / 180), s = std::sin(deg * kPi / 180);
    const double m11 = t.m11 / 256.0, m12 = t.m12 / 256.0, tx = t.tx / 256.0;
    const double m21 = t.m21 / 256.0, m22 = t.m22 / 256.0, ty = t.ty / 256.0;
    auto r = [](double v) { return static_cast<i32>(std::lround(256 * v)); };
    return TransformQ8{r(c * m11 - s * m21), r(c * m12 - s * m22), r(c * (tx - cx) - s * (ty - cy) + cx + dx),
                       r(s * m11 + c * m21), r(s * m12 + c * m22), r(s * (tx - cx) + c * (ty - cy) + cy + dy)};
}

class RefineTouchTest : public ::testing::Test {
protected:
    void SetUp() override { KeypointScratchReset(); }
    void TearDown() override {
        ImageBufferFree(&context.darkMap);
        ImageBufferFree(&context.brightMap);
    }

    RefineContext context{};
};

TEST_F(RefineTouchTest, RefitsTheMovingSetOntoTheFixedOneAndTakesTheBetterVerification) {
    sf::TouchOptions options;
    options.maxRotationDeg = 15;
    options.maxShift = 10;
    options.elastic = 0.3;  // the ground truth leaves the elastic part out
    TouchSets touches(2, 41, options);
    const sf::Touch a = touches.generator.MakeTouch(0, 0), b = touches.generator.MakeTouch(0, 1);
    SetPtr probe = touches.Set(a, 1), slot = touches.Set(b, 0);
    // The probe moves onto the slot: the ground truth from a to b, here with
    // a rotation and a shift that are not their own inverse.
    const TransformQ8 truth = Q8(sf::TransformBetween(a, b));
    ASSERT_GT(std::abs(truth.m12), 10);
    // The estimate to refine: 1 degree about the centre and a pixel along
    // each axis off. One refit pairs each slot point with the probe point
    // its index map holds within 2 pixels, so it moves most of the way.
    const TransformQ8 start = Perturbed(truth, 1.0, 1.0, -1.0, 66, 56);
    const double before = Distance(start, truth, 132, 112);
    ASSERT_GT(before, 2.5);

    context.moving = probe.get();
    context.transform = start;
    context.verify = OverlapVerifyParams{1, 0, 1};
    context.support = 10;
    context.radius = 2;
    context.areaScale = 256 * 132 * 112 / 9504;
    MatchStats stats{};
    stats.verifyScore = 128;
    stats.matchedPairs = 12;
    TransformQ8 out = kTransformIdentity;
    RefineAndVerify(slot.get(), &context, &out, &stats, 2);
    EXPECT_LT(Distance(out, truth, 132, 112), 2.0);
    EXPECT_LT(Distance(out, truth, 132, 112), 0.7 * before);
    EXPECT_GE(stats.verifyScore, 215);
    // The second score is the verification's second score, as everywhere.
    i32 score2 = 0, zero = 0, overlap = 0;
    EXPECT_EQ(OverlapVerify(probe.get(), slot.get(), &out, &context.verify, nullptr, &score2, &zero, &overlap, 10,
                            nullptr, nullptr),
              stats.verifyScore);
    EXPECT_EQ(stats.verifyScore2, score2);
    EXPECT_EQ(stats.overlapArea, context.areaScale * overlap >> 8);
    EXPECT_GT(stats.nearStats[NS_INSIDE], 20);
    EXPECT_EQ(stats.nearPercent, stats.nearStats[NS_NEAR_PERCENT]);
    EXPECT_GE(stats.nearPercent, 40);
    EXPECT_EQ(stats.pairPercent, 12 * 100 / stats.nearStats[NS_INSIDE]);

    // The maps of the moving set are kept for the next fixed set.
    ImageBuffer* darkMap = context.darkMap;
    ASSERT_NE(darkMap, nullptr);
    const MatchStats kept = stats;
    TransformQ8 again = kTransformIdentity;
    RefineAndVerify(slot.get(), &context, &again, &stats, 2);
    EXPECT_EQ(context.darkMap, darkMap);
    // Refitting from the same start verifies no better: nothing changes.
    EXPECT_EQ(std::memcmp(&stats, &kept, sizeof stats), 0);
    EXPECT_EQ(std::memcmp(&again, &kTransformIdentity, sizeof again), 0);
}

TEST_F(RefineTouchTest, TheRolesAreNotInterchangeable) {
    sf::TouchOptions options;
    options.maxRotationDeg = 15;
    options.maxShift = 10;
    TouchSets touches(2, 42, options);
    const sf::Touch a = touches.generator.MakeTouch(1, 0), b = touches.generator.MakeTouch(1, 1);
    SetPtr sa = touches.Set(a, 1), sb = touches.Set(b, 1);
    const TransformQ8 aToB = Q8(sf::TransformBetween(a, b));
    ASSERT_GT(Distance(aToB, kTransformIdentity, 132, 112), 6.0);
    context.transform = aToB;
    context.verify = OverlapVerifyParams{1, 0, 1};
    context.support = 10;
    context.radius = 2;
    context.areaScale = 256;
    // b moving onto a under a's transform to b: the pairs do not line up.
    context.moving = sb.get();
    MatchStats wrong{};
    wrong.verifyScore = 128;
    TransformQ8 out = kTransformIdentity;
    RefineAndVerify(sa.get(), &context, &out, &wrong, 2);
    EXPECT_LT(wrong.verifyScore, 200);
    // a moving onto b: verified.
    ImageBufferFree(&context.darkMap);
    ImageBufferFree(&context.brightMap);
    context.moving = sa.get();
    MatchStats right{};
    right.verifyScore = 128;
    RefineAndVerify(sb.get(), &context, &out, &right, 2);
    EXPECT_GE(right.verifyScore, 215);
    EXPECT_LT(Distance(out, aToB, 132, 112), 2.0);
}

TEST(TransformToScaleAngle, ScaleRotationAndSkewOfTheColumns) {
    struct Case {
        const char* name;
        TransformQ8 t;
        u32 scale, degrees, skew;
    };
    auto rot = [](double deg, double scale) { return Similarity{scale, deg, 0, 0}.Q8(); };
    const Case cases[] = {
        {"identity", kTransformIdentity, 256, 0, 0},
        {"90 degrees", rot(90, 1), 256, 90, 0},
        {"180 degrees", rot(180, 1), 256, 0, 0},
        {"30 degrees, 1.1", rot(30, 1.1), 281, 30, 0},
        {"120 degrees", rot(120, 1), 256, 60, 0},
        {"-30 degrees", rot(-30, 1), 256, 30, 0},
        {"shear", TransformQ8{256, 64, 0, 0, 256, 0}, 259, 0, 15895},
        {"first column zero", TransformQ8{0, 0, 0, 0, 256, 0}, 128, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 out[3] = {7, 7, 7};
        TransformToScaleAngle(&c.t, out);
        EXPECT_NEAR(out[0], c.scale, 1);
        EXPECT_NEAR(out[1], c.degrees, 1);
        EXPECT_NEAR(out[2], c.skew, 2);
    }
    // A degenerate map (the three-pair solver's sentinel words): a huge
    // scale and the skew of parallel columns, without overflow.
    const TransformQ8 huge{0x1FFFFFFF, 0x1FFFFFFF, 0, 0x1FFFFFFF, 0x1FFFFFFF, 0};
    u32 out[3] = {};
    TransformToScaleAngle(&huge, out);
    EXPECT_GT(out[0], 700000000u);
    EXPECT_EQ(out[1], 45u);
    EXPECT_NEAR(out[2], 65536, 2);
}

TEST(VectorAngleDegrees, AngleOfTheFirstColumn) {
    for (int deg : {0, 45, 90, 180, 270, 300}) {
        const TransformQ8 t = Similarity{1, static_cast<double>(deg), 0, 0}.Q8();
        u32 out = 999;
        EXPECT_EQ(VectorAngleDegrees(&t, &out), 0u);
        EXPECT_NEAR(out, deg, 1) << deg;
    }
    u32 out = 0;
    EXPECT_EQ(VectorAngleDegrees(nullptr, &out), ALG_ERR_NULL);
}

TEST(EdgeColumnRange, IsTheRangeOfIndicesThatLandInside) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<i32> start(-40000, 60000), step(-700, 700), n(1, 140), count(1, 140);
    for (int k = 0; k < 3000; ++k) {
        const i32 s = start(rng), st = k % 50 == 0 ? 0 : step(rng), nn = n(rng), c = count(rng);
        const long long limit = (nn - 1) * 256LL;
        i32 lo = 0, hi = 0;
        EdgeColumnRange(s, st, nn, c, &lo, &hi);
        // Clipped to the columns, as the row spans use it.
        long long first = c, last = -1;
        for (long long i = 0; i < c; ++i) {
            const long long v = s + static_cast<long long>(st) * i;
            if (v >= 0 && v <= limit) {
                first = std::min(first, i);
                last = std::max(last, i);
            }
        }
        const long long clo = std::max<long long>(lo, 0), chi = std::min<long long>(hi, c - 1);
        if (first > last) {
            EXPECT_GT(clo, chi) << s << " " << st << " " << nn << " " << c;
        } else {
            EXPECT_EQ(clo, first) << s << " " << st << " " << nn << " " << c;
            EXPECT_EQ(chi, last) << s << " " << st << " " << nn << " " << c;
        }
    }
    i32 lo = 0, hi = 0;
    EdgeColumnRange(-1, 0, 10, 20, &lo, &hi);
    EXPECT_EQ(lo, 0x0FFFFFFF);
    EXPECT_EQ(hi, -268435455);
    EdgeColumnRange(2304, 0, 10, 20, &lo, &hi);  // exactly the last source column
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 19);
}

// The row spans, pixel by pixel: an output pixel (j, i) is inside when its
// source position lies in the source.
TEST(QuadRowSpans, SpansArePixelExactAndRowsWithoutOneAreEmpty) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> deg(-40, 40), scale(0.8, 1.2), shift(-60, 60);
    const u32 rows = 44, cols = 52, srcH = 40, srcW = 56;
    for (int k = 0; k < 200; ++k) {
        const TransformQ8 t = Similarity{scale(rng), deg(rng), shift(rng), shift(rng)}.Q8();
        RowSpans spans;
        std::memset(&spans, 0x55, sizeof spans);  // whatever the record held before
        const u32 inside = QuadRowSpans(rows, cols, srcH, srcW, &t, &spans);
        u32 expectedInside = 0;
        i32 first = static_cast<i32>(rows), last = 0;
        for (u32 i = 0; i < rows; ++i) {
            i32 lo = static_cast<i32>(cols), hi = -1;
            for (u32 j = 0; j < cols; ++j) {
                const long long x = 1LL * t.m11 * j + 1LL * t.m12 * i + t.tx;
                const long long y = 1LL * t.m21 * j + 1LL * t.m22 * i + t.ty;
                if (x < 0 || y < 0 || x > (srcW - 1) * 256LL || y > (srcH - 1) * 256LL) continue;
                lo = std::min(lo, static_cast<i32>(j));
                hi = std::max(hi, static_cast<i32>(j));
                ++expectedInside;
            }
            if (lo <= hi) {
                first = std::min(first, static_cast<i32>(i));
                last = std::max(last, static_cast<i32>(i));
                EXPECT_EQ(spans.lo[i], lo) << k << " row " << i;
                EXPECT_EQ(spans.hi[i], hi) << k << " row " << i;
            } else {
                EXPECT_GT(spans.lo[i], spans.hi[i]) << k << " row " << i;
            }
        }
        EXPECT_EQ(inside, expectedInside) << k;
        EXPECT_EQ(spans.firstRow, first);
        EXPECT_EQ(spans.lastRow, last);
    }
}

TEST(QuadRowSpans, IdentityCoversTheRectangleAndAMapOffTheSourceNothing) {
    RowSpans spans;
    EXPECT_EQ(QuadRowSpans(30, 40, 30, 40, &kTransformIdentity, &spans), 1200u);
    EXPECT_EQ(spans.firstRow, 0);
    EXPECT_EQ(spans.lastRow, 29);
    for (int r = 0; r < 30; ++r) {
        EXPECT_EQ(spans.lo[r], 0);
        EXPECT_EQ(spans.hi[r], 39);
    }
    const TransformQ8 away{256, 0, 100 * 256, 0, 256, 0};
    EXPECT_EQ(QuadRowSpans(30, 40, 30, 40, &away, &spans), 0u);
    EXPECT_EQ(spans.firstRow, 30);
    EXPECT_EQ(spans.lastRow, 0);
    Buffer bits(ImageBufferCreate(5, 30, 1));
    std::memset(bits->data, 0xFF, 150);
    ClearBitsInsideSpans(bits.get(), &spans);
    EXPECT_TRUE(std::all_of(bits->data, bits->data + 150, [](u8 v) { return v == 0xFF; }));
    // Rows beyond the 256 a record holds are not measured.
    EXPECT_EQ(QuadRowSpans(300, 2, 300, 2, &kTransformIdentity, &spans), 512u);
    EXPECT_EQ(spans.lastRow, 255);
}

TEST(ClearBitsInsideSpans, ClearsExactlyTheSpannedBits) {
    const u32 rows = 44, cols = 52, stride = (cols + 7) / 8;
    const TransformQ8 t = Similarity{1.05, 20, -10, 6}.Q8();
    RowSpans spans;
    QuadRowSpans(rows, cols, 40, 56, &t, &spans);
    Buffer bits(ImageBufferCreate(stride, rows, 1));
    std::memset(bits->data, 0xFF, stride * rows);
    ClearBitsInsideSpans(bits.get(), &spans);
    for (u32 i = 0; i < rows; ++i) {
        for (u32 j = 0; j < stride * 8; ++j) {
            const bool spanned = static_cast<i32>(i) >= spans.firstRow && static_cast<i32>(i) <= spans.lastRow &&
                                 static_cast<i32>(j) >= spans.lo[i] && static_cast<i32>(j) <= spans.hi[i];
            EXPECT_EQ((bits->data[i * stride + j / 8] >> (j % 8)) & 1, spanned ? 0 : 1) << i << "," << j;
        }
    }
}

FeaturePoint Inner(FeaturePoint p, u32 inner, u32 profile, u32 mirror0 = ~0u, u32 mirror1 = ~0u) {
    p.innerBits = inner;
    p.innerProfileBits = profile;
    std::memcpy(p.mirror, &mirror0, 4);
    std::memcpy(p.mirror + 4, &mirror1, 4);
    return p;
}

TEST(PairsUnderTransform, CountsProbePointsInsideAndNearAStoredPointOfTheirPolarity) {
    // Stored set 60 x 50; the probe is carried one pixel right into it.
    std::vector<FeaturePoint> stored = {
        Inner(PointAt(20, 20, 0), 0x0, 0x0),         // 0
        Inner(PointAt(20, 20, 1), 0xF, 0x0),         // 1 bright at the same place
        Inner(PointAt(40, 30, 0), 0x0, 0x0),         // 2 and 3: equally near (41, 30)
        Inner(PointAt(42, 30, 0), 0xFFFFFFFF, 0x0),  // 3
        Inner(PointAt(10, 40, 0), 0xFF, 0xFF),       // 4
    };
    std::vector<FeaturePoint> probe = {
        Inner(PointAt(19, 20, 0), 0x1, 0x0),           // near 0: distance 1
        Inner(PointAt(19.5, 20, 1), 0x0, 0x0),         // near 1 (bright), 0.5 px: distance 4
        Inner(PointAt(40, 30, 0), 0x0, 0x0),           // tie between 2 and 3: the first, distance 0
        Inner(PointAt(29, 30, 0), 0x0, 0x0),           // inside, nothing near
        Inner(PointAt(4, 10, 0), 0x0, 0x0),            // lands on column 5: outside
        Inner(PointAt(5, 10, 0), 0x0, 0x0),            // column 6: inside
        Inner(PointAt(52, 10, 0), 0x0, 0x0),           // column 53 = 60 - 7: outside
        Inner(PointAt(9, 42, 0), 0x0, 0x0),            // 2 pixels below 4: not near
        Inner(PointAt(9, 41.9375, 0), 0x0, 0x0, 0xFF, 0xFF),  // 1.94 pixels below 4: near, mirror distance 0
    };
    FeatureSet s{}, p{};
    s.width = 60;
    s.height = 50;
    s.points = stored.data();
    s.pointCount = static_cast<i32>(stored.size());
    p.points = probe.data();
    p.pointCount = static_cast<i32>(probe.size());
    const TransformQ8 t{256, 0, 256, 0, 256, 0};
    i32 block[NS_WORDS];
    std::fill(block, block + NS_WORDS, 99);
    PairsUnderTransform(&s, &p, &t, 5, block, nullptr, 0);
    EXPECT_EQ(block[NS_INSIDE], 7);
    EXPECT_EQ(block[NS_NEAR], 4);
    EXPECT_EQ(block[NS_MEAN_HAMMING], (1 + 4 + 0 + 0) / 4);
    EXPECT_EQ(block[NS_NEAR_PERCENT], 4 * 100 / 7);
    EXPECT_EQ(block[NS_PAIR_PERCENT], 5 * 100 / 7);
    for (int i = NS_SMALL_MATCHES; i < NS_WORDS; ++i) EXPECT_EQ(block[i], 0);
}

}  // namespace

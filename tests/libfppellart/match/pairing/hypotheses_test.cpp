// Transform hypotheses from point pairs: planted transforms with 30 %
// outliers are recovered with exactly their inliers, a planted scale of 1.3
// is never kept, the checks of TripletMatchB (sides, angles, similarity) at
// their bounds, and the least-squares refit against a double-precision
// solution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "pairing_fixture.h"

namespace pairing_test {
namespace {

constexpr double kPiUnits = 12868;  // pi in angle units

struct Planted {
    std::vector<Point32> a, b;
    std::vector<i32> anglesA, anglesB;
    std::vector<u8> inlier;
    int inliers = 0;
};

// n pairs of which `outliers` are wrong: a random in a 64 x 80 frame on the
// 1/16-pixel grid, b = T(a) rounded to Q8 (plus noise of the given sigma,
// pixels), the wrong ones placed at least 12 pixels from T(a). Angles: b's =
// a's + the rotation (angle units, modulo pi), within `angleNoise`.
Planted Plant(const TransformQ8& t, int n, int outliers, std::mt19937& rng, double noise = 0, int angleNoise = 60) {
    std::uniform_real_distribution<double> ux(4, 60), uy(4, 76), wide(-20, 90);
    std::normal_distribution<double> gauss(0, noise > 0 ? noise : 1);
    std::uniform_int_distribution<int> angle(-12868, 12867), jitter(-angleNoise, angleNoise);
    const int rotation = static_cast<int>(std::lround(std::atan2(t.m21, t.m11) / std::numbers::pi * kPiUnits));
    Planted p;
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    p.inlier.assign(static_cast<size_t>(n), 1);
    for (int k = 0; k < outliers; ++k) p.inlier[static_cast<size_t>(order[static_cast<size_t>(k)])] = 0;
    for (int m = 0; m < n; ++m) {
        const Point32 a{Q8(ux(rng)), Q8(uy(rng))};
        const auto [mx, my] = MapQ8(t, a.x, a.y);
        Point32 b{};
        if (p.inlier[static_cast<size_t>(m)]) {
            const double ex = noise > 0 ? std::clamp(gauss(rng), -1.0, 1.0) : 0;
            const double ey = noise > 0 ? std::clamp(gauss(rng), -1.0, 1.0) : 0;
            b = Point32{static_cast<i32>(std::lround(mx + 256 * ex)), static_cast<i32>(std::lround(my + 256 * ey))};
            ++p.inliers;
        } else {
            do {
                b = Point32{static_cast<i32>(std::lround(256 * wide(rng))),
                            static_cast<i32>(std::lround(256 * wide(rng)))};
            } while (std::hypot(b.x - mx, b.y - my) < 12 * 256);
        }
        const i32 angleA = angle(rng);
        i32 angleB = p.inlier[static_cast<size_t>(m)] ? angleA + rotation + jitter(rng) : angle(rng);
        while (angleB >= 12868) angleB -= 25736;
        while (angleB < -12868) angleB += 25736;
        p.a.push_back(a);
        p.b.push_back(b);
        p.anglesA.push_back(angleA);
        p.anglesB.push_back(angleB);
    }
    return p;
}

struct Result {
    int inliers = 0;
    TransformQ8 t{};
    std::vector<u8> flags;
    i32 score = 0;
};

Result RunA(const Planted& p) {
    Result r;
    r.flags.assign(PAIR_LIST_MAX, 9);
    const int n = static_cast<int>(p.a.size());
    r.inliers = TripletMatchA(p.a.data(), p.b.data(), n, &r.t, r.flags.data(), &r.score);
    r.flags.resize(static_cast<size_t>(n));
    return r;
}

Result RunB(const Planted& p, i32 minInliers = 2, u32 axial = 1) {
    Result r;
    r.flags.assign(PAIR_LIST_MAX, 9);
    const int n = static_cast<int>(p.a.size());
    r.inliers = TripletMatchB(p.a.data(), p.b.data(), p.anglesB.data(), p.anglesA.data(), n, &r.t, r.flags.data(),
                              &r.score, minInliers, axial);
    r.flags.resize(static_cast<size_t>(n));
    return r;
}

constexpr TransformQ8 kZero = {0, 0, 0, 0, 0, 0};

bool Same(const TransformQ8& x, const TransformQ8& y) {
    return x.m11 == y.m11 && x.m12 == y.m12 && x.tx == y.tx && x.m21 == y.m21 && x.m22 == y.m22 && x.ty == y.ty;
}

// Random similarities: any turn, shifts of up to 12 pixels, scale within
// the given band.
TransformQ8 RandomSimilarity(std::mt19937& rng, double scaleLo, double scaleHi) {
    std::uniform_real_distribution<double> turn(-30, 30), shift(-12, 12), scale(scaleLo, scaleHi);
    return Similarity(turn(rng), scale(rng), shift(rng), shift(rng));
}

// The hypothesis is the exact map of one triplet in Q8 words, so away from
// its three points it can miss the planted map by a pixel or two (the
// inliers lie within 2.5 pixels of it); the refit over the inliers, as the
// slot estimator runs it, brings it to a fraction of a pixel.
struct Recovery {
    double hypothesis = 0;  // largest distance to the planted map at the inliers, pixels
    double refit = 0;
    void KeepWorst(const Recovery& r) {
        hypothesis = std::max(hypothesis, r.hypothesis);
        refit = std::max(refit, r.refit);
    }
};

double InlierDistance(const Planted& p, const TransformQ8& x, const TransformQ8& y) {
    double worst = 0;
    for (size_t k = 0; k < p.a.size(); ++k) {
        if (!p.inlier[k]) continue;
        const auto [ax, ay] = MapQ8(x, p.a[k].x, p.a[k].y);
        const auto [bx, by] = MapQ8(y, p.a[k].x, p.a[k].y);
        worst = std::max(worst, std::hypot(ax - bx, ay - by) / 256);
    }
    return worst;
}

Recovery Check(const Planted& p, Result r, const TransformQ8& t, int round) {
    Recovery out;
    EXPECT_EQ(r.inliers, p.inliers) << "round " << round;
    EXPECT_EQ(r.flags, p.inlier) << "round " << round;
    out.hypothesis = InlierDistance(p, r.t, t);
    RefitTransformLeastSquares(p.a.data(), p.b.data(), r.flags.data(), static_cast<i32>(p.a.size()), r.score, &r.t);
    out.refit = InlierDistance(p, r.t, t);
    return out;
}

TEST(TripletMatchA, RecoversPlantedTransformsWithThirtyPercentOutliers) {
    std::mt19937 rng(101);
    Recovery worst;
    for (int round = 0; round < 40; ++round) {
        // Enrolment's search has no similarity check: mild shear as well
        // (principal scales stay inside 0.80 .. 1.25).
        TransformQ8 t = RandomSimilarity(rng, 0.88, 1.12);
        if (round % 4 == 3) t.m12 += 30;
        ASSERT_EQ(TransformScaleInRange(&t, 401, 163), 1u);
        const Planted p = Plant(t, 30, 9, rng);
        worst.KeepWorst(Check(p, RunA(p), t, round));
    }
    std::printf(
        "TripletMatchA, 40 planted maps, 30 %% outliers: all inliers found; error at the inliers at most "
        "%.2f px, %.2f px refitted\n",
        worst.hypothesis, worst.refit);
    EXPECT_LT(worst.hypothesis, 3.0);
    EXPECT_LT(worst.refit, 0.5);
}

TEST(TripletMatchB, RecoversPlantedTransformsWithThirtyPercentOutliers) {
    std::mt19937 rng(202);
    for (const double noise : {0.0, 0.5}) {
        Recovery worst;
        for (int round = 0; round < 40; ++round) {
            // Near-rigid: side lengths within 5 : 6 in square.
            const TransformQ8 t = RandomSimilarity(rng, 0.96, 1.04);
            const Planted p = Plant(t, 30, 9, rng, noise);
            worst.KeepWorst(Check(p, RunB(p), t, round));
        }
        std::printf(
            "TripletMatchB, 40 planted maps, 30 %% outliers, point noise %.1f px: all inliers found; "
            "error at the inliers at most %.2f px, %.2f px refitted\n",
            noise, worst.hypothesis, worst.refit);
        EXPECT_LT(worst.hypothesis, noise > 0 ? 5.0 : 3.0);
        EXPECT_LT(worst.refit, noise > 0 ? 1.0 : 0.5);
    }
}

TEST(TripletMatch, APlantedScaleOfOnePointThreeIsNeverKept) {
    std::mt19937 rng(303);
    for (int round = 0; round < 20; ++round) {
        std::uniform_real_distribution<double> turn(-30, 30);
        const TransformQ8 t = Similarity(turn(rng), 1.3, 3, -2);
        // Every pair follows the scale: nothing is kept.
        const Planted clean = Plant(t, 20, 0, rng);
        for (const Result& r : {RunA(clean), RunB(clean)}) {
            EXPECT_EQ(r.inliers, 0);
            EXPECT_TRUE(Same(r.t, kZero));
            EXPECT_EQ(r.score, 1638400);
            EXPECT_EQ(r.flags, std::vector<u8>(20, 0));
        }
        // With outliers: whatever is kept is not the planted map.
        const Planted mixed = Plant(t, 30, 9, rng);
        for (const Result& r : {RunA(mixed), RunB(mixed)}) {
            EXPECT_LT(r.inliers, 10);
            if (r.inliers > 0) {
                EXPECT_EQ(TransformScaleInRange(&r.t, 401, 163), 1u);
            }
        }
    }
}

TEST(TripletMatch, FewerThanThreePairsGiveNoHypothesis) {
    std::mt19937 rng(4);
    const Planted p = Plant(Similarity(5, 1, 2, 2), 3, 0, rng);
    for (int n : {0, 1, 2}) {
        Result r;
        r.t = kTransformIdentity;
        u8 flags[PAIR_LIST_MAX];
        EXPECT_EQ(TripletMatchA(p.a.data(), p.b.data(), n, &r.t, flags, &r.score), 0);
        EXPECT_TRUE(Same(r.t, kZero));
        r.t = kTransformIdentity;
        EXPECT_EQ(
            TripletMatchB(p.a.data(), p.b.data(), p.anglesB.data(), p.anglesA.data(), n, &r.t, flags, &r.score, 2, 1),
            0);
        EXPECT_TRUE(Same(r.t, kZero));
        EXPECT_EQ(r.score, 1638400);
    }
    // Three exact pairs: one hypothesis, three inliers, both searches.
    EXPECT_EQ(RunA(p).inliers, 3);
    EXPECT_EQ(RunB(p).inliers, 3);
    // Collinear points: the degenerate map has no inlier at all, and no
    // score is formed for it.
    Planted line = p;
    for (int m = 0; m < 3; ++m) {
        line.a[static_cast<size_t>(m)] = Point32{Q8(10 + 9 * m), Q8(20 + 6 * m)};
        line.b[static_cast<size_t>(m)] = Point32{Q8(12 + 9 * m), Q8(21 + 6 * m)};
    }
    for (const Result& r : {RunA(line), RunB(line)}) {
        EXPECT_EQ(r.inliers, 0);
        EXPECT_TRUE(Same(r.t, kZero));
        EXPECT_EQ(r.score, 1638400);
    }
}

// Three pairs of a triangle with sides (i, j) along x of `side` pixels, the
// b side moved by 4 pixels; angles differences d0, d1, d2.
Planted Triangle(double side, i32 d0 = 0, i32 d1 = 0, i32 d2 = 0) {
    Planted p;
    const double xs[3] = {20, 20 + side, 22}, ys[3] = {30, 30, 44};
    const i32 diffs[3] = {d0, d1, d2};
    for (int m = 0; m < 3; ++m) {
        p.a.push_back(Point32{Q8(xs[m]), Q8(ys[m])});
        p.b.push_back(Point32{Q8(xs[m] + 4), Q8(ys[m] - 1)});
        p.anglesA.push_back(100);
        p.anglesB.push_back(100 + diffs[m]);
        p.inlier.push_back(1);
    }
    p.inliers = 3;
    return p;
}

TEST(TripletMatchB, ShortSidesFormNoHypothesis) {
    // (dx^2 >> 2) + (dy^2 >> 2) must reach 0x30000: 3.5 pixels does, 3.4375
    // does not.
    EXPECT_EQ(RunB(Triangle(3.5)).inliers, 3);
    EXPECT_EQ(RunB(Triangle(3.4375)).inliers, 0);
    EXPECT_EQ(RunA(Triangle(3.4375)).inliers, 3);  // enrolment's search has no side check
}

TEST(TripletMatchB, AnglesAgreeWithinTheToleranceOfTheirMean) {
    struct Case {
        i32 d0, d1, d2;
        u32 axial;
        bool formed;
    } cases[] = {
        // Mean 1536 / 3 = 512: the third differs by 1024 (axial tolerance).
        {0, 0, 1536, 1, true},
        {0, 0, 1537, 1, false},
        {0, 0, 3072, 0, true},  // 2048 without axial
        {0, 0, 3073, 0, false},
        // Around half a turn of the axial period: 6400, -6400 and 6434
        // disagree as they stand and agree once shifted by 6434.
        {6400, -6400, 6434, 1, true},
        {6400, -6400, 6434, 0, false},
        // Without axial, the wrap is at pi: 12800 and -12800 (= 12936).
        {12800, -12800, 12860, 0, false},
        {-500, 400, 300, 1, true},
    };
    for (const Case& c : cases) {
        const Result r = RunB(Triangle(6, c.d0, c.d1, c.d2), 2, c.axial);
        EXPECT_EQ(r.inliers, c.formed ? 3 : 0) << c.d0 << " " << c.d1 << " " << c.d2 << " axial " << c.axial;
    }
}

TEST(TripletMatchB, OnlyNearSimilaritiesAreKept) {
    // A shear of 0.23 (b = 60) is refused by TripletMatchB (|b + d| > 49)
    // and recovered by TripletMatchA; 0.16 (b = 40) by both. Sides of the
    // sheared triangle stay within 5 : 6.
    std::mt19937 rng(5);
    for (const auto& [shear, keptByB] : {std::pair{60, false}, std::pair{40, true}}) {
        TransformQ8 t = Similarity(0, 1, 3, 3);
        t.m12 = shear;
        Planted p;
        const double pts[4][2] = {{20, 20}, {40, 22}, {24, 24}, {42, 26}};
        for (const auto& q : pts) {
            const Point32 a{Q8(q[0]), Q8(q[1])};
            const auto [mx, my] = MapQ8(t, a.x, a.y);
            p.a.push_back(a);
            p.b.push_back(Point32{static_cast<i32>(std::lround(mx)), static_cast<i32>(std::lround(my))});
            p.anglesA.push_back(0);
            p.anglesB.push_back(0);
        }
        EXPECT_EQ(RunB(p).inliers, keptByB ? 4 : 0) << shear;
        EXPECT_EQ(RunA(p).inliers, 4) << shear;
    }
}

TEST(TripletMatchB, TheMinimumInlierCountIsHeld) {
    std::mt19937 rng(8);
    const Planted p = Plant(Similarity(10, 1, 2, -1), 12, 6, rng);
    EXPECT_EQ(RunB(p, 6).inliers, 6);
    const Result r = RunB(p, 7);
    EXPECT_EQ(r.inliers, 0);
    EXPECT_TRUE(Same(r.t, kZero));
}

// ---------------------------------------------------------------------------
// RefitTransformLeastSquares.

// The least-squares affine map over the flagged pairs, in double: the words
// of X = (m11 x + m12 y) / 256 + tx and the same for Y.
std::array<double, 6> ReferenceFit(const Planted& p, const std::vector<u8>& flags) {
    double m[3][3] = {}, rx[3] = {}, ry[3] = {};
    for (size_t k = 0; k < p.a.size(); ++k) {
        if (!flags[k]) continue;
        const double r[3] = {p.a[k].x / 256.0, p.a[k].y / 256.0, 1};
        for (int u = 0; u < 3; ++u) {
            for (int v = 0; v < 3; ++v) m[u][v] += r[u] * r[v];
            rx[u] += r[u] * p.b[k].x;
            ry[u] += r[u] * p.b[k].y;
        }
    }
    auto solve = [&](const double* rhs) {
        // Cramer's rule.
        auto det = [](double a[3][3]) {
            return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                   a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                   a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        };
        const double d = det(m);
        std::array<double, 3> u{};
        for (int k = 0; k < 3; ++k) {
            double c[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) c[i][j] = j == k ? rhs[i] : m[i][j];
            u[static_cast<size_t>(k)] = det(c) / d;
        }
        return u;
    };
    const auto x = solve(rx), y = solve(ry);
    return {x[0], x[1], x[2], y[0], y[1], y[2]};
}

TEST(RefitTransformLeastSquares, MatchesTheDoublePrecisionFitOfTheInliers) {
    std::mt19937 rng(404);
    for (int round = 0; round < 30; ++round) {
        const TransformQ8 t = RandomSimilarity(rng, 0.97, 1.03);
        const Planted p = Plant(t, 25, 5, rng, 0.6);
        Result r = RunB(p);
        ASSERT_GE(r.inliers, 18) << round;
        const TransformQ8 hypothesis = r.t;
        const auto reference = ReferenceFit(p, r.flags);
        RefitTransformLeastSquares(p.a.data(), p.b.data(), r.flags.data(), 25, r.score, &r.t);
        if (Same(r.t, hypothesis)) continue;  // the hypothesis was already the better fit
        const i32 words[6] = {r.t.m11, r.t.m12, r.t.tx, r.t.m21, r.t.m22, r.t.ty};
        for (int k = 0; k < 6; ++k) {
            const double tolerance = (k == 2 || k == 5) ? 2.0 : 1.0;
            EXPECT_NEAR(words[k], reference[static_cast<size_t>(k)], tolerance) << "round " << round << " word " << k;
        }
    }
}

TEST(RefitTransformLeastSquares, AdoptsOnlyABetterFitAndTakesItsInliers) {
    std::mt19937 rng(7);
    const TransformQ8 t = Similarity(12, 1, 4, -3);
    const Planted p = Plant(t, 20, 0, rng, 0.4);
    // Ten of the twenty flagged; the start is off by a pixel.
    std::vector<u8> flags(20, 0);
    for (int k = 0; k < 10; ++k) flags[static_cast<size_t>(k)] = 1;
    TransformQ8 start = t;
    start.tx += 256;
    TransformQ8 out = start;
    std::vector<u8> adopted = flags;
    RefitTransformLeastSquares(p.a.data(), p.b.data(), adopted.data(), 20, 409600, &out);
    EXPECT_FALSE(Same(out, start));
    EXPECT_EQ(adopted, std::vector<u8>(20, 1));
    EXPECT_LT(FrameDistance(out, t, 64, 80), 1.0);
    // Against a score no fit reaches, nothing changes.
    out = start;
    std::vector<u8> kept = flags;
    RefitTransformLeastSquares(p.a.data(), p.b.data(), kept.data(), 20, 0, &out);
    EXPECT_TRUE(Same(out, start));
    EXPECT_EQ(kept, flags);
}

TEST(RefitTransformLeastSquares, FewerThanThreeOrCollinearFlaggedPairsChangeNothing) {
    std::mt19937 rng(9);
    const TransformQ8 t = Similarity(-7, 1, 1, 2);
    Planted p = Plant(t, 10, 0, rng, 0.5);
    for (const std::vector<u8>& flags : {std::vector<u8>(10, 0), std::vector<u8>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        TransformQ8 out = kTransformIdentity;
        std::vector<u8> f = flags;
        RefitTransformLeastSquares(p.a.data(), p.b.data(), f.data(), 10, 409600, &out);
        EXPECT_TRUE(Same(out, kTransformIdentity));
        EXPECT_EQ(f, flags);
    }
    // All points on one row: the system is singular.
    for (size_t k = 0; k < p.a.size(); ++k) {
        p.a[k].y = Q8(30);
        const auto [mx, my] = MapQ8(t, p.a[k].x, p.a[k].y);
        p.b[k] = Point32{static_cast<i32>(std::lround(mx)), static_cast<i32>(std::lround(my))};
    }
    std::vector<u8> all(10, 1);
    TransformQ8 out = kTransformIdentity;
    RefitTransformLeastSquares(p.a.data(), p.b.data(), all.data(), 10, 409600, &out);
    EXPECT_TRUE(Same(out, kTransformIdentity));
}

}  // namespace
}  // namespace pairing_test

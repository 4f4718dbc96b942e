// Fixed-point mathematics against double-precision references over the
// whole input ranges: exhaustive where the range allows, else every
// boundary plus dense sweeps. Each check prints the largest error it saw and
// fails when it exceeds the bound promised at the declaration.
#include "preprocess/fixmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kUnitsPerRadian = 4096.0;

// The largest error seen, printed with the input that gave it.
class Worst {
public:
    explicit Worst(std::string what) : what_(std::move(what)) {}
    Worst(Worst&&) = default;
    ~Worst() { std::printf("[ max error ] %-50s %.6g (at %s)\n", what_.c_str(), worst_, at_.c_str()); }
    void Add(double error, const std::string& input) {
        if (std::fabs(error) > std::fabs(worst_)) {
            worst_ = error;
            at_ = input;
        }
    }
    double Get() const { return std::fabs(worst_); }

private:
    std::string what_;
    double worst_ = 0;
    std::string at_ = "-";
};

std::string Str(double v) { return std::to_string(static_cast<long long>(v)); }
std::string Pair(double a, double b) { return Str(a) + ", " + Str(b); }

// Angle difference folded into -pi..pi (in units).
double AngleDiff(double a, double b) {
    double d = a - b;
    const double full = 2 * M_PI * kUnitsPerRadian;
    while (d > full / 2) d -= full;
    while (d < -full / 2) d += full;
    return d;
}

TEST(FixedMathTables, EveryEntryFollowsItsRule) {
    // ln 256 is kept as twice ln 16 (363408; rounding ln 256 itself gives
    // 363409), so the four steps stay exact powers of two of each other.
    EXPECT_EQ(FixExpSteps[0], 2 * FixExpSteps[1]);
    EXPECT_EQ(FixExpSteps[1], static_cast<u32>(std::lround(std::log(16.0) * 65536)));
    EXPECT_EQ(FixExpSteps[2], static_cast<u32>(std::lround(std::log(4.0) * 65536)));
    EXPECT_EQ(FixExpSteps[3], static_cast<u32>(std::lround(std::log(2.0) * 65536)));
    for (int k = 1; k <= 16; ++k) {
        EXPECT_EQ(FixExpFractions[k - 1], static_cast<u32>(std::lround(std::log1p(std::ldexp(1.0, -k)) * 65536))) << k;
        EXPECT_EQ(FixPow2Fractions[k - 1], static_cast<u32>(std::lround(std::log2(1 + std::ldexp(1.0, -k)) * 65536)))
            << k;
    }
    double gain = 1;
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(FixAtanTable[i], std::lround(std::atan(std::ldexp(1.0, -i)) * kUnitsPerRadian)) << i;
        gain /= std::sqrt(1 + std::ldexp(1.0, -2 * i));
        EXPECT_EQ(FixCordicGains[i], std::lround(gain * 65536)) << i;
    }
}

TEST(FixedMathEdges, ListedValues) {
    EXPECT_EQ(FixedExp(0), 65536u);
    // A step needs the remainder strictly above its table value.
    EXPECT_EQ(FixedExp(45427), 131072u);
    EXPECT_LT(FixedExp(45426), 131072u);
    EXPECT_EQ(FixedExpNegInv(726817), 0u);
    EXPECT_EQ(FixedExpNegInv(-726817), 0u);
    EXPECT_EQ(FixedExpNegInv(726816), 1u);
    EXPECT_EQ(FixedExpNegInv(65536), 24110u);
    EXPECT_EQ(FixedExpNegInv(-65536), 24110u);
    EXPECT_EQ(FixedExpNegInv(0), 65536u);
    EXPECT_EQ(FixedExpNegInv(INT32_MIN), 0u);
    EXPECT_EQ(ISqrt32(0), 0u);
    EXPECT_EQ(ISqrt32(1), 1u);
    EXPECT_EQ(ISqrt32(15), 3u);
    EXPECT_EQ(ISqrt32(0xFFFFFFFFu), 65535u);
    EXPECT_EQ(ISqrt64(1ull << 40), 1u << 20);
    EXPECT_EQ(ISqrt64(~0ull), 0xFFFFFFFFu);

    s32 y = 0, x = -5;
    EXPECT_EQ(Atan2Cordic(&y, &x), 12868);
    EXPECT_EQ(x, 5);
    y = 1;
    x = 0;
    EXPECT_EQ(Atan2Cordic(&y, &x), 6434);
    EXPECT_EQ(x, 1);
    y = -7;
    x = 0;
    EXPECT_EQ(Atan2Cordic(&y, &x), -6434);
    EXPECT_EQ(x, 7);
    y = 0;
    x = 0;
    EXPECT_EQ(Atan2Cordic(&y, &x), 12868);
    EXPECT_EQ(x, 0);
    y = 0;
    x = INT32_MIN;  // |x| does not fit: capped
    EXPECT_EQ(Atan2Cordic(&y, &x), 12868);
    EXPECT_EQ(x, INT32_MAX);

    struct SinCosCase {
        s32 angle, sine, cosine;
    };
    for (const SinCosCase& c : std::vector<SinCosCase>{{0, 0, 16384},
                                                       {6434, 16384, 0},
                                                       {-6434, -16384, 0},
                                                       {12868, 0, -16384},
                                                       {-12868, 0, -16384},
                                                       {25736, 0, 16384},
                                                       {6434 + 25736 * 3, 16384, 0},
                                                       {-6434 - 25736 * 5, -16384, 0}}) {
        s32 s = 99, co = 99;
        SinCosCordic(c.angle, &s, &co);
        EXPECT_EQ(s, c.sine) << c.angle;
        EXPECT_EQ(co, c.cosine) << c.angle;
    }

    EXPECT_EQ(FixedPow2(0), 65536u);
    EXPECT_EQ(FixedPow2(65536), 131072u);
    EXPECT_EQ(FixedPow2(-65536), 32768u);
    EXPECT_EQ(FixedPow2(15 * 65536), 65536u << 15);
    EXPECT_EQ(FixedPow2(-16 * 65536), 1u);
    EXPECT_EQ(FixedPow2(-17 * 65536), 0u);
    EXPECT_EQ(FixedPow2(INT32_MIN), 0u);
    EXPECT_EQ(FixedPow2(16 * 65536), 0xFFFFFFFFu);  // 2^16 is out of range: saturates
    EXPECT_EQ(FixedPow2(INT32_MAX), 0xFFFFFFFFu);

    EXPECT_EQ(DivSafe64(7, 2), 3);
    EXPECT_EQ(DivSafe64(-7, 2), -3);
    EXPECT_EQ(DivSafe64(7, -2), -3);
    EXPECT_EQ(DivSafe64(5, 0), 0x7FFFFFFF);
    EXPECT_EQ(DivSafe64(5, -1), -5);
    EXPECT_EQ(DivSafe64(INT64_MIN, -1), INT64_MIN);  // wraps, no trap

    EXPECT_EQ(AlgSqrtCordic(0), 0);
    EXPECT_EQ(AlgSqrtCordic(-5), 0);
}

TEST(FixedMathAccuracy, ExpOverItsWholeRange) {
    Worst units("FixedExp (Q16 units)");
    Worst relative("FixedExp (relative)");
    for (u32 x = 0; x <= 726816; ++x) {
        double exact = std::exp(x / 65536.0) * 65536.0;
        double got = FixedExp(x);
        units.Add(got - exact, Str(x));
        relative.Add((got - exact) / exact, Str(x));
    }
    EXPECT_LE(relative.Get(), 1.1e-4);
}

TEST(FixedMathAccuracy, ExpNegInvOverItsWholeRange) {
    Worst units("FixedExpNegInv (Q16 units)");
    for (s32 x = -800000; x <= 800000; ++x) {
        double exact = std::fabs(x) > 726816 ? 0 : std::exp(-std::fabs(x) / 65536.0) * 65536.0;
        units.Add(FixedExpNegInv(x) - exact, Str(x));
    }
    EXPECT_LE(units.Get(), 7.0);
}

TEST(FixedMathAccuracy, SquareRootsAreExactFloors) {
    // Every place where the floor changes, over the whole u32 range.
    for (u64 r = 0; r <= 65535; ++r) {
        ASSERT_EQ(ISqrt32(static_cast<u32>(r * r)), r);
        if (r > 0) {
            ASSERT_EQ(ISqrt32(static_cast<u32>(r * r - 1)), r - 1);
        }
        ASSERT_EQ(ISqrt32(static_cast<u32>((r + 1) * (r + 1) - 1)), r);
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000000; ++i) {
        u32 x = static_cast<u32>(rng());
        u64 r = ISqrt32(x);
        ASSERT_TRUE(r * r <= x && (r + 1) * (r + 1) > x) << x;
        u64 x64 = rng() >> (rng() % 64);
        u64 r64 = ISqrt64(x64);
        ASSERT_LE(r64 * r64, x64);
        ASSERT_TRUE(r64 == 0xFFFFFFFFull || (r64 + 1) * (r64 + 1) > x64) << x64;
        u64 root = static_cast<u32>(rng());
        ASSERT_EQ(ISqrt64(root * root), root);
        if (root > 0) {
            ASSERT_EQ(ISqrt64(root * root - 1), root - 1);
        }
    }
}

// Bounds of one magnitude class of vectors: |(x, y)| below `below`.
struct Atan2Bounds {
    double below;
    double angleUnits;    // angle error
    double magnitudeAbs;  // magnitude error in units ...
    double magnitudeRel;  // ... or relative, whichever is larger
};

// Atan2Cordic or its fast form over three sweeps: every vector of a small
// box (where shifts lose the most), circles of radii 2^k .. 2^(k + 1) for
// every k up to 2^31, and the corners of the i32 range. Errors are kept per
// magnitude class, as the shifts of small vectors lose precision.
void SweepAtan2(s16 (*atan2)(s32*, s32*), const char* name, s32 rangeSlack, const std::vector<Atan2Bounds>& classes) {
    std::vector<Worst> angles;
    std::vector<Worst> magnitudes;
    std::vector<std::string> labels;
    angles.reserve(classes.size());
    magnitudes.reserve(classes.size());
    for (const Atan2Bounds& c : classes) {
        labels.push_back(std::string(name) + " |v| < " + Str(c.below));
    }
    for (size_t i = 0; i < classes.size(); ++i) {
        angles.emplace_back((labels[i] + " angle (units)").c_str());
        magnitudes.emplace_back((labels[i] + " magnitude (excess)").c_str());
    }
    auto check = [&](s64 yy, s64 xx) {
        s32 y = static_cast<s32>(yy), x = static_cast<s32>(xx);
        s32 a = atan2(&y, &x);
        // The vectoring can end a little past its target and carry the
        // angle past pi; never further than the slack.
        ASSERT_TRUE(a >= -12868 - rangeSlack && a <= 12868 + rangeSlack) << Pair(yy, xx);
        double exactMag = std::hypot(static_cast<double>(yy), static_cast<double>(xx));
        size_t c = 0;
        while (c + 1 < classes.size() && exactMag >= classes[c].below) ++c;
        double exactAngle = (yy == 0 && xx == 0) ? 12868 : std::atan2(static_cast<double>(yy), xx) * kUnitsPerRadian;
        angles[c].Add(AngleDiff(a, exactAngle), Pair(yy, xx));
        // Error beyond what the class allows, as a fraction of that allowance
        // (the magnitude is capped at the i32 maximum).
        double err = std::fabs(x - std::min(exactMag, 2147483647.0));
        double allowed = std::max(classes[c].magnitudeAbs, classes[c].magnitudeRel * exactMag);
        magnitudes[c].Add(err / allowed, Pair(yy, xx));
    };
    for (s64 yy = -256; yy <= 256; ++yy)
        for (s64 xx = -256; xx <= 256; ++xx) check(yy, xx);
    std::mt19937_64 rng(3);
    for (int k = 8; k <= 30; ++k) {
        for (int a = 0; a < 25736; ++a) {
            double r = std::ldexp(1.0 + (rng() % 1000000) / 1e6, k);
            double t = a / kUnitsPerRadian;
            check(std::llround(r * std::sin(t)), std::llround(r * std::cos(t)));
        }
    }
    for (s64 yy : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX})
        for (s64 xx : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX}) check(yy, xx);
    for (size_t i = 0; i < classes.size(); ++i) {
        EXPECT_LE(angles[i].Get(), classes[i].angleUnits) << labels[i];
        EXPECT_LE(magnitudes[i].Get(), 1.0) << labels[i];
    }
}

TEST(FixedMathAccuracy, Atan2OverTheWholeRange) {
    SweepAtan2(Atan2Cordic, "Atan2Cordic", 66,
               {{16, 700, 7, 0}, {512, 450, 7, 0}, {16384, 30, 7, 0}, {262144, 3, 7, 0}, {1e10, 3, 0, 1.5e-5}});
}

TEST(FixedMathAccuracy, Atan2FastOverTheWholeRange) {
    SweepAtan2(Atan2CordicFast, "Atan2CordicFast", 194, {{16, 700, 7, 0}, {1e10, 620, 10, 0.009}});
}

TEST(FixedMathAccuracy, SinCosOverEveryAngle) {
    Worst sine("SinCosCordic sine (Q14 units)");
    Worst cosine("SinCosCordic cosine (Q14 units)");
    auto check = [&](s64 angle) {
        s32 s, c;
        SinCosCordic(static_cast<s32>(angle), &s, &c);
        // The routine folds by 2pi = 25736 units; so does the reference.
        double t = static_cast<double>(angle % 25736) / kUnitsPerRadian;
        sine.Add(s - std::sin(t) * 16384, Str(angle));
        cosine.Add(c - std::cos(t) * 16384, Str(angle));
    };
    for (s64 angle = -2 * 25736; angle <= 2 * 25736; ++angle) check(angle);
    for (s64 angle : {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1}) check(angle);
    EXPECT_LE(sine.Get(), 12.0);
    EXPECT_LE(cosine.Get(), 12.0);
}

TEST(FixedMathAccuracy, Pow2OverItsWholeRange) {
    Worst relative("FixedPow2 (relative, x >= 0)");
    Worst units("FixedPow2 (Q16 units, x < 0)");
    for (s64 x = -16 * 65536 - 100; x < 16 * 65536; ++x) {
        double exact = std::exp2(x / 65536.0) * 65536.0;
        double got = FixedPow2(static_cast<s32>(x));
        if (x >= 0) {
            relative.Add((got - exact) / exact, Str(x));
        } else {
            units.Add(got - exact, Str(x));
        }
    }
    EXPECT_LE(relative.Get(), 9e-5);
    EXPECT_LE(units.Get(), 5.0);
}

TEST(FixedMathAccuracy, CordicSquareRoot) {
    Worst relative("AlgSqrtCordic (relative beyond 2 units)");
    auto check = [&](s64 x) {
        double exact = std::sqrt(x / 65536.0) * 65536.0;
        double err = AlgSqrtCordic(x) - exact;
        double excess = std::fabs(err) - 2;
        relative.Add(excess > 0 ? excess / exact : 0, Str(x));
    };
    for (s64 x = 1; x <= (1 << 20); ++x) check(x);
    for (int k = 0; k < 62 * 64; ++k) check(std::llround(std::exp2(k / 64.0)));
    check(INT64_MAX);
    EXPECT_LE(relative.Get(), 1.5e-4);
}

}  // namespace

// Q8 transforms against double-precision references. Every geometric case
// uses asymmetric transforms (rotation, shift and a mild, unequal scale), so
// that a transposed matrix, a swapped composition order or an inverted
// direction shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "match/match_api.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Real {
    double a, b, c, d, e, f;  // x' = a x + b y + c (pixels)
};

// A similarity or affine map: rotation by deg, scales sx, sy along the
// axes, a shear, then a shift in pixels.
Real MakeReal(double deg, double sx, double sy, double shear, double tx, double ty) {
    const double t = deg * kPi / 180;
    const double c = std::cos(t), s = std::sin(t);
    // R * [[sx, shear], [0, sy]]
    return {c * sx, c * shear - s * sy, tx, s * sx, s * shear + c * sy, ty};
}

TransformQ8 ToQ8(const Real& r) {
    auto q = [](double v) { return static_cast<i32>(std::lround(v * 256)); };
    return {q(r.a), q(r.b), q(r.c), q(r.d), q(r.e), q(r.f)};
}

// The exact map of a Q8 transform on Q8 coordinates (no rounding).
void ApplyExact(const TransformQ8& t, double x, double y, double* ox, double* oy) {
    *ox = (t.m11 * x + t.m12 * y) / 256 + t.tx;
    *oy = (t.m21 * x + t.m22 * y) / 256 + t.ty;
}

Real RandomAsymmetric(std::mt19937& rng) {
    std::uniform_real_distribution<double> deg(-40, 40), scale(0.88, 1.12), shear(-0.08, 0.08), shift(-40, 40);
    double r = deg(rng);
    if (std::fabs(r) < 3) r += r < 0 ? -5 : 5;
    double sx = scale(rng), sy = scale(rng);
    if (std::fabs(sx - sy) < 0.02) sy += 0.04;
    return MakeReal(r, sx, sy, shear(rng), shift(rng), shift(rng));
}

std::vector<i32> Words(const TransformQ8& t) { return {t.m11, t.m12, t.tx, t.m21, t.m22, t.ty}; }

TEST(AffineFrom3Pairs, RecoversPlantedTransformsFromWholePixelPairs) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coord(0, 140);
    int checked = 0;
    while (checked < 300) {
        const TransformQ8 planted = ToQ8(RandomAsymmetric(rng));
        Point32 source[3], target[3];
        for (int i = 0; i < 3; ++i) {
            source[i] = {coord(rng) * 256, coord(rng) * 256};
            // Whole-pixel sources map to exact Q8 targets.
            target[i] = {(planted.m11 * source[i].x + planted.m12 * source[i].y) / 256 + planted.tx,
                         (planted.m21 * source[i].x + planted.m22 * source[i].y) / 256 + planted.ty};
        }
        const long area = static_cast<long>(source[1].x - source[0].x) * (source[2].y - source[0].y) -
                          static_cast<long>(source[2].x - source[0].x) * (source[1].y - source[0].y);
        if (std::labs(area) < 400L * 65536) continue;  // well-spread triangles only
        TransformQ8 found;
        AffineFrom3Pairs(&found, source, target);
        const auto want = Words(planted), got = Words(found);
        for (int w = 0; w < 6; ++w) ASSERT_LE(std::abs(want[w] - got[w]), 1) << "word " << w << " case " << checked;
        ++checked;
    }
}

TEST(AffineFrom3Pairs, SubPixelPairsGiveTheLinearPartWithinOneUnit) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> coord(0, 140 * 16);
    int checked = 0;
    while (checked < 300) {
        const TransformQ8 planted = ToQ8(RandomAsymmetric(rng));
        Point32 source[3], target[3];
        double exact[3][2];
        for (int i = 0; i < 3; ++i) {
            source[i] = {coord(rng) * 16, coord(rng) * 16};  // 1/16 pixel, as keypoints are
            ApplyExact(planted, source[i].x, source[i].y, &exact[i][0], &exact[i][1]);
            target[i] = {static_cast<i32>(std::lround(exact[i][0])), static_cast<i32>(std::lround(exact[i][1]))};
        }
        const double area = static_cast<double>(source[1].x - source[0].x) * (source[2].y - source[0].y) -
                            static_cast<double>(source[2].x - source[0].x) * (source[1].y - source[0].y);
        if (std::fabs(area) < 2500.0 * 65536) continue;
        TransformQ8 found;
        AffineFrom3Pairs(&found, source, target);
        EXPECT_LE(std::abs(found.m11 - planted.m11), 1);
        EXPECT_LE(std::abs(found.m12 - planted.m12), 1);
        EXPECT_LE(std::abs(found.m21 - planted.m21), 1);
        EXPECT_LE(std::abs(found.m22 - planted.m22), 1);
        // The pairs themselves map back to within a fraction of a pixel.
        // The pairs map back close to their targets. The shifts are solved
        // with the Q10 coefficients and the map keeps Q8 ones, so the error
        // grows with the coordinates: below one unit per 256 of them (one
        // pixel at 256 pixels from the origin), plus the shift's truncation.
        double reach = 0;
        for (int i = 0; i < 3; ++i) reach = std::max(reach, double(std::abs(source[i].x) + std::abs(source[i].y)));
        const double bound = 2 * reach / 256 + 2;
        for (int i = 0; i < 3; ++i) {
            double x, y;
            ApplyExact(found, source[i].x, source[i].y, &x, &y);
            EXPECT_LE(std::fabs(x - exact[i][0]), bound) << "pair " << i;
            EXPECT_LE(std::fabs(y - exact[i][1]), bound) << "pair " << i;
        }
        ++checked;
    }
}

TEST(AffineFrom3Pairs, CollinearPointsGiveTheSentinelThatNoScaleTestAccepts) {
    const Point32 cases[][3] = {
        {{0, 0}, {256 * 10, 256 * 5}, {256 * 30, 256 * 15}},   // on one line
        {{256 * 7, 256 * 3}, {256 * 7, 256 * 40}, {256 * 7, 256 * 90}},  // vertical line
        {{2560, 2560}, {2560, 2560}, {256 * 50, 256 * 9}},    // two points coincide
    };
    const Point32 target[3] = {{100, 200}, {3000, 900}, {9000, 4000}};
    for (const auto& source : cases) {
        TransformQ8 t;
        AffineFrom3Pairs(&t, source, target);
        EXPECT_EQ(t.m11, 0x1FFFFFFF);
        EXPECT_EQ(t.m12, 0x1FFFFFFF);
        EXPECT_EQ(t.m21, 0x1FFFFFFF);
        EXPECT_EQ(t.m22, 0x1FFFFFFF);
        // The translations follow from the Q10 sentinel 0x7FFFFFFF, 64-bit
        // products truncated to 32 bits.
        const int64_t s10 = 0x7FFFFFFF;
        const int64_t q0x = int64_t{target[0].x} * 1024, q2y = int64_t{target[2].y} * 1024;
        EXPECT_EQ(t.tx, static_cast<i32>((q0x - s10 * source[0].x - s10 * source[0].y) >> 10));
        EXPECT_EQ(t.ty, static_cast<i32>((q2y - s10 * source[2].x - s10 * source[2].y) >> 10));
        EXPECT_EQ(TransformScaleInRange(&t, 401, 163), 0u);
    }
}

TEST(TransformCompose, RawAppliesTheSecondArgumentFirst) {
    std::mt19937 rng(21);
    for (int n = 0; n < 200; ++n) {
        const TransformQ8 slotToBase = ToQ8(RandomAsymmetric(rng));
        const TransformQ8 probeToSlot = ToQ8(RandomAsymmetric(rng));
        TransformQ8 probeToBase;
        TransformComposeRaw(&slotToBase, &probeToSlot, &probeToBase);
        // A probe point carried to the slot, then to the base.
        const double px = 30 * 256 + n * 37, py = 50 * 256 - n * 11;
        double sx, sy, bx, by, cx, cy, wx, wy;
        ApplyExact(probeToSlot, px, py, &sx, &sy);
        ApplyExact(slotToBase, sx, sy, &bx, &by);
        ApplyExact(probeToBase, px, py, &cx, &cy);
        // Each product word is truncated: up to one unit per coordinate / 256.
        const double bound = (std::fabs(px) + std::fabs(py)) / 256 + 4;
        EXPECT_NEAR(cx, bx, bound) << n;
        EXPECT_NEAR(cy, by, bound) << n;
        // The other order lands elsewhere (the transforms do not commute).
        ApplyExact(slotToBase, px, py, &wx, &wy);
        ApplyExact(probeToSlot, wx, wy, &wx, &wy);
        EXPECT_GT(std::hypot(cx - wx, cy - wy), 256) << n;
    }
}

TEST(TransformCompose, OrthonormalisedResultIsTheNearestRotation) {
    std::mt19937 rng(22);
    for (int n = 0; n < 200; ++n) {
        const Real ra = RandomAsymmetric(rng), rb = RandomAsymmetric(rng);
        const TransformQ8 a = ToQ8(ra), b = ToQ8(rb);
        TransformQ8 raw, rotation;
        TransformComposeRaw(&a, &b, &raw);
        TransformCompose(&a, &b, &rotation);
        EXPECT_EQ(rotation.tx, raw.tx);
        EXPECT_EQ(rotation.ty, raw.ty);
        EXPECT_EQ(rotation.m11, rotation.m22);
        EXPECT_EQ(rotation.m12, -rotation.m21);
        EXPECT_NEAR(std::hypot(rotation.m11, rotation.m21), 256, 2.5);
        // The angle of the rotation part of the product (polar decomposition
        // of a 2 x 2 matrix: atan2(d - b, a + e)).
        const double angle = std::atan2(double(raw.m21 - raw.m12), double(raw.m11 + raw.m22));
        EXPECT_NEAR(std::atan2(double(rotation.m21), double(rotation.m11)), angle, 0.01) << n;
    }
}

TEST(TransformOrthonormalise, EdgeCasesAndDirection) {
    TransformQ8 zero = {0, 0, 5, 0, 0, 7};
    TransformOrthonormalise(&zero);
    EXPECT_EQ(Words(zero), (std::vector<i32>{256, 0, 5, 0, 256, 7}));
    // A rotation by +20 degrees with unequal scales keeps its angle; the
    // sine sits in m21 (positive) and m12 (negative).
    TransformQ8 t = ToQ8(MakeReal(20, 1.1, 0.9, 0, 3, -4));
    TransformOrthonormalise(&t);
    EXPECT_NEAR(t.m11, 256 * std::cos(20 * kPi / 180), 2);
    EXPECT_NEAR(t.m21, 256 * std::sin(20 * kPi / 180), 2);
    EXPECT_EQ(t.m12, -t.m21);
    EXPECT_EQ(t.tx, 3 * 256);
    EXPECT_EQ(t.ty, -4 * 256);
}

TEST(TransformInvert, RoundTripsAndSingularCopies) {
    std::mt19937 rng(31);
    for (int n = 0; n < 300; ++n) {
        const TransformQ8 probeToSlot = ToQ8(RandomAsymmetric(rng));
        TransformQ8 slotToProbe, back, identity;
        TransformInvert(&probeToSlot, &slotToProbe);
        TransformInvert(&slotToProbe, &back);
        // Within two units on the linear words and half a pixel on the shifts.
        for (int w = 0; w < 6; ++w) {
            const int tolerance = (w == 2 || w == 5) ? 128 : 2;
            EXPECT_LE(std::abs(Words(back)[w] - Words(probeToSlot)[w]), tolerance) << "word " << w;
        }
        TransformComposeRaw(&slotToProbe, &probeToSlot, &identity);
        EXPECT_LE(std::abs(identity.m11 - 256), 2);
        EXPECT_LE(std::abs(identity.m12), 2);
        EXPECT_LE(std::abs(identity.m21), 2);
        EXPECT_LE(std::abs(identity.m22 - 256), 2);
        EXPECT_LE(std::abs(identity.tx), 128);
        EXPECT_LE(std::abs(identity.ty), 128);
        // Points go there and back within a pixel.
        const Point32 p = {12 + n % 90, 80 - n % 70};
        Point32 q, r;
        TransformPoint(&p, &q, &probeToSlot);
        TransformPoint(&q, &r, &slotToProbe);
        EXPECT_LE(std::abs(r.x - p.x), 1);
        EXPECT_LE(std::abs(r.y - p.y), 1);
    }
    const TransformQ8 singular = {256, 512, 40, 128, 256, -7};  // rows proportional
    TransformQ8 out = {1, 2, 3, 4, 5, 6};
    TransformInvert(&singular, &out);
    EXPECT_EQ(Words(out), Words(singular));
    // A NULL output or input does nothing.
    TransformInvert(&singular, nullptr);
    TransformCompose(&singular, nullptr, &out);
    EXPECT_EQ(Words(out), Words(singular));
}

TEST(TransformPoint, RoundsWholePixelsAndWrapsIn32Bits) {
    std::mt19937 rng(41);
    for (int n = 0; n < 500; ++n) {
        const TransformQ8 t = ToQ8(RandomAsymmetric(rng));
        const Point32 p = {static_cast<i32>(rng() % 140), static_cast<i32>(rng() % 140)};
        Point32 q;
        TransformPoint(&p, &q, &t);
        double x, y;
        ApplyExact(t, p.x * 256.0, p.y * 256.0, &x, &y);
        EXPECT_EQ(q.x, static_cast<i32>(std::floor((x + 128) / 256))) << n;
        EXPECT_EQ(q.y, static_cast<i32>(std::floor((y + 128) / 256))) << n;
    }
    // The degenerate sentinel maps through 32-bit wrapping products.
    const TransformQ8 s = {0x1FFFFFFF, 0x1FFFFFFF, 1000, 0x1FFFFFFF, 0x1FFFFFFF, -1000};
    const Point32 p = {37, 91};
    Point32 q;
    TransformPoint(&p, &q, &s);
    const uint32_t wx = 37u * 0x1FFFFFFFu + 91u * 0x1FFFFFFFu + 1000u + 128u;
    const uint32_t wy = 37u * 0x1FFFFFFFu + 91u * 0x1FFFFFFFu - 1000u + 128u;
    EXPECT_EQ(q.x, static_cast<int32_t>(wx) >> 8);
    EXPECT_EQ(q.y, static_cast<int32_t>(wy) >> 8);
}

TEST(TransformScaleInRange, BoundsAtTheirEdges) {
    struct Case {
        TransformQ8 t;
        u32 want;
    };
    const Case cases[] = {
        {{205, 0, 0, 0, 205, 0}, 1},     // scale^2 just above 163 / 256
        {{204, 0, 0, 0, 204, 0}, 0},     // just below
        {{320, 0, 0, 0, 320, 0}, 1},     // scale^2 just below 401 / 256
        {{321, 0, 0, 0, 321, 0}, 0},     // just above
        {{333, 0, 0, 0, 333, 0}, 0},     // identity scaled by 1.3
        {{300, 0, 9, 0, 210, -4}, 1},    // unequal scales, both inside
        {{320, 0, 0, 0, 204, 0}, 0},     // one axis just outside
        {{256, 0, 0, 0, -256, 0}, 1},    // a reflection has unit scales
        {{0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TransformScaleInRange(&c.t, 401, 163), c.want) << c.t.m11 << " " << c.t.m22;
    for (int deg = -180; deg < 180; deg += 7) {
        const TransformQ8 r = ToQ8(MakeReal(deg, 1, 1, 0, 11, -3));
        EXPECT_EQ(TransformScaleInRange(&r, 401, 163), 1u) << deg;
    }
}

TEST(TransformScaleInRange, AgreesWithThePrincipalScales) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> deg(-180, 180), scale(0.7, 1.4), shear(-0.3, 0.3);
    int compared = 0;
    for (int n = 0; n < 4000; ++n) {
        const TransformQ8 t = ToQ8(MakeReal(deg(rng), scale(rng), scale(rng), shear(rng), 0, 0));
        // Singular values of the linear part, squared, in units of 1/65536.
        const double a = t.m11, b = t.m12, d = t.m21, e = t.m22;
        const double s = a * a + b * b + d * d + e * e, det = a * e - b * d;
        const double root = std::sqrt(std::max(0.0, s * s - 4 * det * det));
        const double lo = (s - root) / 2, hi = (s + root) / 2;
        // lo / 256 < scale^2 < hi / 256, scale^2 = eigenvalue / 65536
        const double low = 163 * 256.0, high = 401 * 256.0;
        if (std::fabs(lo - low) < 64 || std::fabs(hi - high) < 64) continue;  // too close to call in doubles
        const u32 want = lo > low && hi < high ? 1 : 0;
        EXPECT_EQ(TransformScaleInRange(&t, 401, 163), want) << a << " " << b << " " << d << " " << e;
        ++compared;
    }
    EXPECT_GT(compared, 3500);
}

// A linear ramp, which bilinear interpolation reproduces exactly.
std::vector<u8> Ramp(int width, int height) {
    std::vector<u8> image(width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image[y * width + x] = static_cast<u8>(x + 2 * y);
    return image;
}

std::vector<u8> RandomImage(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<u8> image(width * height);
    for (auto& v : image) v = static_cast<u8>(rng());
    return image;
}

TEST(WarpImageBilinear, IdentityAndIntegerShiftsReproducePixels) {
    const int w = 60, h = 50;
    const std::vector<u8> source = RandomImage(w, h, 5);
    struct Shift {
        int dx, dy;
    };
    for (const Shift s : {Shift{0, 0}, Shift{3, -2}, Shift{-5, 4}, Shift{7, 0}, Shift{0, -9}}) {
        const TransformQ8 t = {256, 0, s.dx * 256, 0, 256, s.dy * 256};
        std::vector<u8> dest(w * h, 0);
        dest[0] = 77;  // the fill value
        WarpImageBilinear(source.data(), dest.data(), &t, h, w, h, w, 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int sx = x - s.dx, sy = y - s.dy;
                const u8 got = dest[y * w + x];
                if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
                    if (sx < -1 || sy < -1) {
                        EXPECT_EQ(got, 77) << x << "," << y;
                    }
                } else if (sx + 1 < w && sy + 1 < h) {
                    ASSERT_EQ(got, source[sy * w + sx]) << "shift " << s.dx << "," << s.dy << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(WarpImageBilinear, AtTheMarginTakesTheMeanOfTheNeighboursInside) {
    // Margin 0, identity: the last column has no right neighbour, so its
    // pixels are the mean of themselves and the pixel below.
    const int w = 8, h = 6;
    const std::vector<u8> source = RandomImage(w, h, 6);
    const TransformQ8 identity = kTransformIdentity;
    std::vector<u8> dest(w * h, 0);
    WarpImageBilinear(source.data(), dest.data(), &identity, h, w, h, w, 0);
    for (int y = 0; y + 1 < h; ++y) {
        EXPECT_EQ(dest[y * w + w - 1], (source[y * w + w - 1] + source[(y + 1) * w + w - 1]) / 2) << y;
    }
    EXPECT_EQ(dest[(h - 1) * w + w - 1], source[(h - 1) * w + w - 1]);
    // A margin of 2 keeps the sampled pixels two away from the source border:
    // a destination pixel over the source border takes the fill.
    std::vector<u8> inner(w * h, 0);
    inner[0] = 9;
    WarpImageBilinear(source.data(), inner.data(), &identity, h, w, h, w, 2);
    EXPECT_EQ(inner[0 * w + 3], 9);  // row 0 lies in the margin
    EXPECT_EQ(inner[1 * w + 3], (source[2 * w + 3] + source[2 * w + 4]) / 2);  // row 1: only row 2 inside
    EXPECT_EQ(inner[2 * w + 3], source[2 * w + 3]);
}

TEST(WarpImageBilinear, FollowsAsymmetricTransformsOnARamp) {
    const int w = 64, h = 48;
    const std::vector<u8> source = Ramp(w, h);
    std::mt19937 rng(51);
    for (int n = 0; n < 40; ++n) {
        // Source-to-destination maps that keep most of the ramp in view.
        Real r = RandomAsymmetric(rng);
        r.c = r.c / 4;
        r.f = r.f / 4;
        const TransformQ8 sourceToDest = ToQ8(r);
        std::vector<u8> dest(w * h, 0);
        dest[0] = 0;
        WarpImageBilinear(source.data(), dest.data(), &sourceToDest, h, w, h, w, 0);
        // The exact inverse of the Q8 transform, in pixels.
        const double a = sourceToDest.m11 / 256.0, b = sourceToDest.m12 / 256.0, d = sourceToDest.m21 / 256.0,
                     e = sourceToDest.m22 / 256.0, c = sourceToDest.tx / 256.0, f = sourceToDest.ty / 256.0;
        const double det = a * e - b * d;
        int inside = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double sx = (e * (x - c) - b * (y - f)) / det, sy = (-d * (x - c) + a * (y - f)) / det;
                if (sx < 0.05 || sy < 0.05 || sx > w - 1.05 || sy > h - 1.05) continue;
                ++inside;
                EXPECT_NEAR(dest[y * w + x], sx + 2 * sy, 1.6) << n << " at " << x << "," << y;
            }
        }
        EXPECT_GT(inside, w * h / 4);
    }
}

TEST(WarpRowSpans, SpansOfShiftedAndEmptyRows) {
    // Source 20 wide, 10 high; destination 30 x 14; the source moved right
    // by 4 and down by 2.
    const TransformQ8 t = {256, 0, 4 * 256, 0, 256, 2 * 256};
    std::vector<i16> start(14), end(14);
    WarpRowSpans(start.data(), end.data(), &t, 10, 20, 14, 30);
    for (int r = 0; r < 14; ++r) {
        if (r < 2 || r >= 12) {
            EXPECT_EQ(start[r], 30) << r;
            EXPECT_EQ(end[r], 29) << r;
        } else {
            EXPECT_EQ(start[r], 4) << r;
            EXPECT_EQ(end[r], 23) << r;
        }
    }
}

TEST(DescriptorCorrelation, SquaredNormalisedCorrelationInQ8) {
    std::mt19937 rng(61);
    std::vector<u8> p(64), q(64), zero(64, 0), twice(64);
    for (int i = 0; i < 64; ++i) {
        p[i] = static_cast<u8>(rng() % 120);
        q[i] = static_cast<u8>(rng());
        twice[i] = static_cast<u8>(2 * p[i]);
    }
    EXPECT_EQ(DescriptorCorrelation(p.data(), p.data(), 64), 256u);
    EXPECT_EQ(DescriptorCorrelation(p.data(), twice.data(), 64), 256u);
    EXPECT_EQ(DescriptorCorrelation(p.data(), zero.data(), 64), 0u);
    EXPECT_EQ(DescriptorCorrelation(p.data(), q.data(), 0), 0u);
    double sxx = 0, sxy = 0, syy = 0;
    for (int i = 0; i < 64; ++i) sxx += p[i] * p[i], sxy += p[i] * q[i], syy += q[i] * q[i];
    EXPECT_EQ(DescriptorCorrelation(p.data(), q.data(), 64), static_cast<u32>(std::floor(sxy * sxy * 256 / (sxx * syy))));
}

}  // namespace

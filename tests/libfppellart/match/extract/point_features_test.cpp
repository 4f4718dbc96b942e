// The per-point measures of feature extraction against references written
// from their definitions (brute-force window sums instead of integral
// images), the ridge image on stripes of known direction, the neighbour
// weights and the packed statistics word on hand-computed cases, and the
// removal of points near the tag map's holes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "extract_support.h"
#include "preprocess/filters.h"

namespace {

using namespace extract_support;

constexpr double kPi = 3.14159265358979323846;

// Stripes whose ridges run at ridgeDeg from the row direction, turning
// towards the next row (rows downwards), with the given period.
Buffer Stripes(u32 width, u32 height, double ridgeDeg, double period, double amplitude = 100) {
    // The third argument is the pixel size in bytes: 1 here, and 4 for the gradient buffers that
    // are read as 32-bit words further down.
    Buffer b(ImageBufferCreate(width, height, 1));
    const double a = ridgeDeg * kPi / 180;
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // The distance across the ridges, counted in periods. At 0 degrees it is y / period,
            // so a row has one grey value; at 90 degrees it is -x / period, so a column has.
            const double t = (-std::sin(a) * x + std::cos(a) * y) / period;
            // The default amplitude gives greys from 28 to 228. An amplitude above 127 would leave
            // the byte range and wrap in the cast.
            b->data[y * width + x] = static_cast<u8>(std::lround(128 + amplitude * std::cos(2 * kPi * t)));
        }
    }
    return b;
}

// Both images must have the same size, since the width of a indexes both. A border that leaves no
// pixel makes the result 0 / 0, a NaN, which fails the comparisons made with it.
double MeanAbsDifference(const ImageBuffer* a, const ImageBuffer* b, u32 border) {
    double sum = 0;
    int n = 0;
    // Written as a sum because height - border would wrap around in unsigned arithmetic for a
    // border larger than the image.
    for (u32 y = border; y + border < a->height; ++y) {
        for (u32 x = border; x + border < a->width; ++x) {
            sum += std::abs(a->data[y * a->width + x] - b->data[y * a->width + x]);
            ++n;
        }
    }
    return sum / n;
}

// Smoothing along the ridges leaves clean stripes of every direction as they
// are; smoothing across them would flatten them.
TEST(RidgeEnhance, SmoothsAlongTheRidgesOfEveryDirection) {
    // The loop stops before 180 because the cosine is even: stripes at 180 degrees are the same
    // image as at 0.
    for (int deg = 0; deg < 180; deg += 15) {
        SCOPED_TRACE(deg);
        Buffer image = Stripes(64, 64, deg, 8);
        Buffer out(RidgeEnhance(image.get()));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->width, 64u);
        EXPECT_EQ(out->height, 64u);
        // The 8 pixel border keeps edge effects of the filter out of the mean, which is then taken
        // over 48 x 48 pixels.
        EXPECT_LT(MeanAbsDifference(out.get(), image.get(), 8), 2.0);
    }
}

TEST(RidgeEnhance, RemovesNoiseAlongTheRidges) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 12);
    // Amplitude 80 keeps the greys within 48 to 208, about four standard deviations of the noise
    // from either end, so the clamp below rarely distorts the noise.
    Buffer clean = Stripes(80, 64, 30, 9, 80);
    Buffer noisy(ImageBufferCreate(80, 64, 1));
    for (u32 i = 0; i < 80 * 64; ++i) {
        noisy->data[i] = static_cast<u8>(std::clamp<long>(std::lround(clean->data[i] + noise(rng)), 0, 255));
    }
    Buffer out(RidgeEnhance(noisy.get()));
    ASSERT_NE(out, nullptr);
    // The bound is relative to the input error. Gaussian noise of deviation 12 has a mean absolute
    // value of about 9.6, so the filtered image must come within about 5.7 grey levels of the
    // clean one.
    EXPECT_LT(MeanAbsDifference(out.get(), clean.get(), 8), 0.6 * MeanAbsDifference(noisy.get(), clean.get(), 8));
}

TEST(RidgeEnhance, RefusesWhatIsNoByteImage) {
    EXPECT_EQ(RidgeEnhance(nullptr), nullptr);
    Buffer wide(ImageBufferCreate(8, 8, 2));
    EXPECT_EQ(RidgeEnhance(wide.get()), nullptr);
}

// Coherence of the windows around points, recomputed from the gradients by
// plain sums over each window.
std::vector<u8> CoherenceReference(const std::vector<FeaturePoint>& points, const ImageBuffer* image,
                                   const ImageBuffer* mask) {
    // Signed sizes, so that px - 16 can go below zero and be clipped instead of wrapping.
    const long w = image->width, h = image->height;
    Buffer dx(ImageBufferCreate(w, h, 4)), dy(ImageBufferCreate(w, h, 4)), g2(ImageBufferCreate(w, h, 4));
    ImageGradients(image, mask, dx.get(), dy.get(), g2.get());
    const auto* gx = reinterpret_cast<const i32*>(dx->data);
    const auto* gy = reinterpret_cast<const i32*>(dy->data);
    const auto* mag = reinterpret_cast<const u32*>(g2->data);
    std::vector<u8> out;
    for (const FeaturePoint& p : points) {
        // Point coordinates are in 1/256 pixel; the shift drops the fraction and does not round.
        const long px = p.x >> 8, py = p.y >> 8;
        // A 33 x 33 window, clipped to leave out the outermost pixel on each side of the image. A
        // point at x = 0 gets columns 1 to 16; one at x = 32 in a 64 wide image gets 16 to 48.
        const long x1 = std::max(1L, px - 16), x2 = std::min(px + 16, w - 2);
        const long y1 = std::max(1L, py - 16), y2 = std::min(py + 16, h - 2);
        long long n = 0, hh = 0, vv = 0, hv = 0;
        for (long y = y1; y <= y2; ++y) {
            for (long x = x1; x <= x2; ++x) {
                const long i = y * w + x;
                // Masked and nearly flat pixels add nothing to the sums, yet they still count in
                // the window area below, so they lower the share of usable pixels.
                if (mask->data[i] == 0 || mag[i] <= 24) continue;
                ++n;
                hh += 1LL * gx[i] * gx[i];
                vv += 1LL * gy[i] * gy[i];
                hv += 1LL * gx[i] * gy[i];
            }
        }
        const long long area = (x2 - x1 + 1) * (y2 - y1 + 1);
        // At least half of the clipped window must be usable. Of the 1089 pixels of a full window,
        // 544 give 0 and 545 are enough. The test for n == 0 also guards the divisions below.
        if (n == 0 || 2 * n < area) {
            out.push_back(0);
            continue;
        }
        // Half of n is added before a division that truncates towards zero, so negative cross
        // terms do not round to nearest: -7 over 4 pixels gives (-7 + 2) / 4 = -1. The results are
        // compared exactly, so this detail matters.
        const long long shh = (hh + n / 2) / n, svv = (vv + n / 2) / n, shv = (hv + n / 2) / n;
        const long long t = (shh + svv) / 2;
        // The determinant over the squared half trace, in 1/65536. With means 400, 0 and 0 it is 0
        // and the score is 100; with 400, 400 and 0 it is 65535 and the score is 0. Adding 1
        // avoids a division by zero.
        const long long q = std::max(0LL, (shh * svv - shv * shv) * 65536 / (t * t + 1));
        // Truncation in t can push q above 65536: means 3, 4 and 0 give t = 3 and a ratio of 12 /
        // 10. The clamp turns this into 0 instead of a negative number that would wrap in the
        // byte.
        out.push_back(static_cast<u8>((std::max(0LL, 65536 - q) * 100) >> 16));
    }
    return out;
}

TEST(PointLocalFeatures, MatchesWindowSumsOverTheMask) {
    TouchSets touches(0, 3);
    const sf::Touch touch = touches.generator.MakeTouch(0, 0);
    Buffer image = touches.Image(touch);
    const u32 w = image->width, h = image->height;
    Buffer mask(ImageBufferCreate(w, h, 1));
    std::mt19937 rng(8);
    for (u32 y = 0; y < h; ++y) {
        // Valid pixels lie right of column 20 and above row 70, with about one in nine knocked out
        // at random so that the windows have ragged counts.
        for (u32 x = 0; x < w; ++x) mask->data[y * w + x] = (x > 20 && y < 70 && rng() % 9 != 0) ? 1 : 0;
    }
    // Points everywhere, the edges included, and on both sides of the mask.
    std::vector<FeaturePoint> points;
    // Rows 16 and 17 surround the place where the window starts to be clipped at the top; 69 is
    // the last row with valid mask pixels.
    for (u32 y : {0u, 1u, 16u, 17u, 40u, 69u, 86u, 87u}) {
        for (u32 x : {0u, 5u, 20u, 21u, 37u, 60u, 106u, 107u}) {
            FeaturePoint p{};
            p.x = static_cast<u16>(x * 256 + 96);
            // The fraction 200 / 256 is above one half, so code that rounded the coordinate
            // instead of truncating it would use a window one row lower.
            p.y = static_cast<u16>(y * 256 + 200);
            points.push_back(p);
        }
    }
    std::vector<u8> out(points.size(), 77);
    PointLocalFeatures(points.data(), static_cast<i32>(points.size()), image.get(), mask.get(), out.data());
    EXPECT_EQ(out, CoherenceReference(points, image.get(), mask.get()));
}

TEST(PointLocalFeatures, OrientedTextureScoresHighAndIsotropicTextureLow) {
    Buffer mask(ImageBufferCreate(64, 64, 1));
    std::fill(mask->data, mask->data + 64 * 64, 1);
    FeaturePoint centre{};
    // At pixel 32 the whole 33 x 33 window fits into the image, so clipping plays no part in the
    // scores.
    centre.x = 32 * 256;
    centre.y = 32 * 256;
    u8 out = 0;
    for (int deg : {0, 40, 90, 125}) {
        Buffer stripes = Stripes(64, 64, deg, 8);
        PointLocalFeatures(&centre, 1, stripes.get(), mask.get(), &out);
        EXPECT_GE(out, 95) << deg;
    }
    // Rings around the centre: every orientation equally.
    Buffer rings(ImageBufferCreate(64, 64, 1));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            rings->data[y * 64 + x] = static_cast<u8>(128 + 100 * std::cos(std::hypot(x - 32, y - 32) * 2 * kPi / 8));
        }
    }
    PointLocalFeatures(&centre, 1, rings.get(), mask.get(), &out);
    EXPECT_LT(out, 30);
}

TEST(BoxDensity, MatchesClippedWindowMeans) {
    std::mt19937 rng(12);
    // Radius 2 has full 5 x 5 windows in the interior; radius 15 spans 31 rows, more than the map
    // has, so its windows are clipped at every point.
    for (u32 radius : {2u, 15u}) {
        const u32 rows = 30, cols = 41;
        std::vector<i8> map(rows * cols);
        // The remainder is made signed before 5 is subtracted; the generator's unsigned type would
        // wrap. Values run from -5 to 5.
        for (auto& v : map) v = static_cast<i8>(static_cast<int>(rng() % 11) - 5);
        std::vector<u8> out(rows * cols);
        u32 percents[3] = {};
        BoxDensity(map.data(), rows, cols, radius, out.data(), percents);
        u32 counts[3] = {};  // 0, 255, 128
        for (long y = 0; y < rows; ++y) {
            for (long x = 0; x < cols; ++x) {
                long sum = 0, n = 0;
                for (long yy = std::max(0L, y - (long)radius); yy <= std::min<long>(rows - 1, y + radius); ++yy) {
                    for (long xx = std::max(0L, x - (long)radius); xx <= std::min<long>(cols - 1, x + radius); ++xx) {
                        sum += map[yy * cols + xx];
                        ++n;
                    }
                }
                // For 25 cells a sum of -100 gives -88 / 25 = -3 and so 128, although the exact
                // mean is -4; only from -112 on does it give -4 and so 0. On the positive side a
                // sum of 38 reaches 2 and gives 255, and 37 does not.
                const long mean = (sum + n / 2) / n;  // as C division does it
                const u8 expected = mean >= 2 ? 255 : (mean < -3 ? 0 : 128);
                ASSERT_EQ(out[y * cols + x], expected) << radius << " " << y << " " << x;
                ++counts[expected == 0 ? 0 : (expected == 255 ? 1 : 2)];
            }
        }
        // Each share is rounded down on its own, so the three need not add up to 100.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(percents[k], counts[k] * 100 / (rows * cols));
    }
}

// A centre point and neighbours at the given offsets (pixels).
FeatureSet RingSet(std::vector<FeaturePoint>& points, const std::vector<std::pair<int, int>>& offsets, u8 coherence) {
    points.clear();
    FeaturePoint centre{};
    // Pixel 40 leaves room for offsets of -16 without the 16-bit coordinates wrapping. Neighbours
    // inherit the same fraction, so distances are whole pixels.
    centre.x = 40 * 256 + 17;
    centre.y = 40 * 256 + 200;
    points.push_back(centre);
    for (auto [dx, dy] : offsets) {
        FeaturePoint p = centre;
        p.x = static_cast<u16>(p.x + dx * 256);
        p.y = static_cast<u16>(p.y + dy * 256);
        points.push_back(p);
    }
    FeatureSet set{};
    // Taken only after the last push_back, which may move the storage. The set borrows the vector,
    // so the caller must keep it alive and unresized while using the set.
    set.points = points.data();
    set.pointCount = static_cast<i32>(points.size());
    set.densityClass = 1;
    std::fill(set.coherence, set.coherence + FEATURE_SET_MAX_POINTS, coherence);
    return set;
}

TEST(PointQualityMap, WeighsNeighboursByTheirDistance) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> offsets;
        u8 coherence;
        u8 centreWeight;
    };
    const Case cases[] = {
        {"4 at d2 1 (39 each)", {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, 50, 19},
        {"4 at d2 1, coherent (58 each)", {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, 51, 29},
        {"8 at d2 20 (39 each)", {{4, 2}, {-4, 2}, {4, -2}, {-4, -2}, {2, 4}, {-2, 4}, {2, -4}, {-2, -4}}, 0, 39},
        {"8 at d2 25 (38 each)", {{5, 0}, {-5, 0}, {0, 5}, {0, -5}, {3, 4}, {-3, 4}, {3, -4}, {-3, -4}}, 0, 38},
        {"8 at d2 242 (2 each) and 4 at d2 244 (1 each)",
         {{11, 11}, {-11, 11}, {11, -11}, {-11, -11}, {10, 12}, {-10, 12}, {12, 10}, {-12, 10}, {11, 11}, {-11, 11},
          {11, -11}, {-11, -11}},
         0, 2},
        {"at 16 pixels or on the point itself: not neighbours", {{16, 0}, {0, -16}, {0, 0}}, 99, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FeaturePoint> points;
        FeatureSet set = RingSet(points, c.offsets, c.coherence);
        std::vector<u8> in(points.size(), 80);
        std::vector<u8> out(points.size(), 0);
        PointQualityMap(&set, in.data(), out.data());
        // The expected weight is the sum of the single weights in the case name divided by 8,
        // rounded down: 4 * 39 = 156 gives 19, 4 * 58 = 232 gives 29, and 8 * 2 + 4 * 1 = 20 gives
        // 2.
        EXPECT_EQ(points[0].neighbourWeight, c.centreWeight);
        const u32 neighbours = c.centreWeight == 0 ? 0 : static_cast<u32>(c.offsets.size());
        // Neighbours enter with weight 100, while the point itself adds 1 to the divisor and
        // nothing to the sum. Four neighbours of value 80 give 32000 / 401 = 79; without
        // neighbours the result is 0.
        EXPECT_EQ(out[0], 80 * neighbours * 100 / (1 + 100 * neighbours));
    }
}

TEST(PointQualityMap, CapsTheWeightAndClearsItInASparseSet) {
    std::vector<std::pair<int, int>> crowd;
    for (int i = 0; i < 30; ++i) crowd.push_back({1, 0});
    std::vector<FeaturePoint> points;
    FeatureSet set = RingSet(points, crowd, 90);
    std::vector<u8> in(points.size()), out(points.size());
    PointQualityMap(&set, in.data(), out.data());
    // Thirty coherent neighbours of 58 each would give 1740 / 8 = 217, hence the cap.
    EXPECT_EQ(points[0].neighbourWeight, 100);
    set.densityClass = 0;
    // With class 0 the weights from the first call must be cleared, and the value arrays may be
    // null.
    PointQualityMap(&set, nullptr, nullptr);
    for (const FeaturePoint& p : points) EXPECT_EQ(p.neighbourWeight, 0);
}

TEST(FeatureQualityWords, PacksTheStatistics) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, i32>> words;  // index, value; the rest 0
        // Bit 0 is set when no frame mean is carried, bit 15 by the mark in word 9. The field from
        // bit 1 holds word 17 less the mean of the positive values: 20 - (10 + 20) / 2 = 5. It is
        // 1 where that mean exceeds the level. The top half holds the frame mean less word 10, as
        // in 70 - 5 = 65, but only for a high mean: 50 is carried, 45 is not.
        u32 expected;
    };
    const Case cases[] = {
        {"nothing recorded", {}, 1},
        {"no values, negative level", {{17, -1}}, 3},
        {"no values, level 5", {{17, 5}}, 11},
        {"marked, low mean, level above", {{9, 43520}, {0, 2}, {1, 40}, {2, 50}, {17, 3}}, 32768 + 1 + 6},
        {"marked, mean 60 carried high", {{9, 43520}, {0, 1}, {1, 60}, {17, 3}}, (60u << 16) + 32768 + 6},
        {"marked, low mean, level below", {{9, 43520}, {0, 1}, {1, 20}, {11, 1}, {12, 9}, {17, 3}}, 32768 + 3},
        {"marked, high mean, level below", {{9, 43520}, {0, 1}, {1, 70}, {10, 5}, {11, 1}, {12, 9}, {17, 3}},
         (65u << 16) + 32768 + 2},
        {"values, positive ones averaged", {{11, 2}, {12, 10}, {13, 20}, {17, 20}}, 1 + 2 * 5},
        {"values, negative ones left out", {{11, 2}, {12, 10}, {13, -5}, {17, 4}}, 3},
        {"at most five frame values", {{9, 43520}, {0, 9}, {1, 50}, {2, 50}, {3, 50}, {4, 50}, {5, 50}, {6, 0}, {17, 1}},
         (50u << 16) + 32768 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 s[18] = {};
        // Negative values are stored as their two's complement bit pattern, since the array is
        // unsigned.
        for (auto [i, v] : c.words) s[i] = static_cast<u32>(v);
        EXPECT_EQ(FeatureQualityWords(s), c.expected);
    }
    // Null gives 0, which differs from the 1 that an all-zero array gives.
    EXPECT_EQ(FeatureQualityWords(nullptr), 0u);
}

// A whole-pixel point; x and y must stay below 256 to fit the 16-bit coordinates.
FeaturePoint At(u32 x, u32 y) {
    FeaturePoint p{};
    p.x = static_cast<u16>(x * 256);
    p.y = static_cast<u16>(y * 256);
    return p;
}

// Tag map 40 x 30 with an 8 x 8 hole at columns 10..17, rows 10..17 and a
// single marked pixel at (32, 25).
std::vector<u8> HoleMap() {
    // Zero is the mark. The hole's 64 pixels and the single one make 65, above the minimum of
    // fifty without which nothing is dropped or cleared.
    std::vector<u8> map(40 * 30, 1);
    for (u32 y = 10; y < 18; ++y) {
        for (u32 x = 10; x < 18; ++x) map[y * 40 + x] = 0;
    }
    map[25 * 40 + 32] = 0;
    return map;
}

TEST(PointsDropNearHoles, DropsPointsNearHolesAndMovesTheLastPointWithItsCoherence) {
    const std::vector<u8> map = HoleMap();
    // In the hole; 2 pixels off it; 3 off it; next to the single mark (one
    // marked pixel in its window is not a hole); far away.
    std::vector<FeaturePoint> points = {At(13, 13), At(19, 12), At(20, 12), At(31, 25), At(3, 28)};
    u8 coherence[5] = {10, 11, 12, 13, 14};
    i32 count = 5;
    std::vector<u8> mask(40 * 30, 1);
    // Radius 2 means a 5 x 5 window. Around (19,12) it covers columns 17 to 21 and touches the
    // hole's last column; around (20,12) it starts at column 18 and misses it.
    PointsDropNearHoles(points.data(), map.data(), mask.data(), &count, 40, 40, 30, 2, 0, coherence);
    ASSERT_EQ(count, 3);
    // (13,13) took the last point (3,28), which stays; then (19,12) went and
    // (31,25) took its place.
    EXPECT_EQ(points[0].x, 3 * 256);
    EXPECT_EQ(coherence[0], 14);
    EXPECT_EQ(points[1].x, 31 * 256);
    EXPECT_EQ(coherence[1], 13);
    EXPECT_EQ(points[2].x, 20 * 256);
    EXPECT_EQ(coherence[2], 12);
    EXPECT_EQ(points[3].x, 0);  // vacated records are zeroed
    EXPECT_EQ(coherence[3], 0);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), 0);  // no clearing asked
}

TEST(PointsDropNearHoles, ClearsTheMaskAroundHolesWithoutReadingPastTheMapRows) {
    const std::vector<u8> map = HoleMap();
    // A mask two columns wider than the map (a widened working image).
    const u32 maskWidth = 42;
    std::vector<u8> mask(maskWidth * 30, 1);
    std::vector<FeaturePoint> points = {At(3, 3)};
    i32 count = 1;
    // Map width and mask width are passed separately; stepping through the map by 42 would shift
    // its rows against the mask. The coherence array is optional.
    PointsDropNearHoles(points.data(), map.data(), mask.data(), &count, 40, maskWidth, 30, 5, 1, nullptr);
    EXPECT_EQ(count, 1);
    for (u32 y = 0; y < 30; ++y) {
        for (u32 x = 0; x < maskWidth; ++x) {
            // Cleared: every pixel whose 11 x 11 window meets a marked pixel.
            const bool nearHole = x >= 5 && x <= 22 && y >= 5 && y <= 22;
            // Column 32 and row 25 widened by 5, cut off at the last row, 29. A single marked
            // pixel is enough to clear the mask, though it does not drop a point.
            const bool nearMark = x >= 27 && x <= 37 && y >= 20 && y <= 29;
            const bool cleared = x < 40 && (nearHole || nearMark);
            EXPECT_EQ(mask[y * maskWidth + x], cleared ? 0 : 1) << x << "," << y;
        }
    }
}

TEST(PointsDropNearHoles, NeedsFiftyMarkedPixels) {
    std::vector<u8> map(40 * 30, 1);
    // These fill row 0 and the first nine columns of row 1, so both points below lie among marked
    // pixels and only the total count protects them.
    for (u32 i = 0; i < 49; ++i) map[i] = 0;  // 49 marked pixels on the top rows
    std::vector<FeaturePoint> points = {At(5, 0), At(5, 1)};
    i32 count = 2;
    std::vector<u8> mask(40 * 30, 1);
    PointsDropNearHoles(points.data(), map.data(), mask.data(), &count, 40, 40, 30, 2, 1, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), 0);
    // The fiftieth mark is at column 20 of row 1, outside the windows of both points (columns 3 to
    // 7). Only the total changes, and both points now go.
    map[60] = 0;
    PointsDropNearHoles(points.data(), map.data(), mask.data(), &count, 40, 40, 30, 2, 1, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace

// Keypoint detection: the weight table and the sort against references, the
// orientation histogram on constructed gradient fields, and the detector on
// constructed images (flat, tiny, blobs, shifted and rotated copies).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "touch_keypoints.h"

namespace {

using namespace touch_keypoints;

constexpr double kPi = 3.14159265358979323846;

Buffer Image8(u32 width, u32 height, const std::vector<u8>& pixels) {
    Buffer b(ImageBufferCreate(width, height, 1));
    std::memcpy(b->data, pixels.data(), pixels.size());
    return b;
}

// KeypointDetect with the image as both ridge and smoothed image.
std::vector<FeaturePoint> DetectOn(const ImageBuffer* image, const KeypointParams& p) {
    std::vector<FeaturePoint> points(p.maxPoints + 1);
    i32 count = -1;
    KeypointDetect(image, image, points.data(), &count, &p);
    points.resize(count < 0 ? 0 : count);
    return points;
}

KeypointParams Params(u32 type, u32 maxPoints) {
    KeypointParams p;
    KeypointParamsInit(&p, type, maxPoints, 90, 90);
    return p;
}

int Hamming(const FeaturePoint& a, const FeaturePoint& b) {
    int d = 0;
    for (int i = 0; i < 4; ++i) d += std::popcount(a.bits[i] ^ b.bits[i]);
    return d;
}

// Distance of two angles modulo pi (angle units).
int AxialDifference(int a, int b) {
    int d = (a - b) % 12868;
    if (d < 0) d += 12868;
    return std::min(d, 12868 - d);
}

TEST(GaussWeightTable, Is512TimesExpMinusXAndSymmetric) {
    for (u32 k : {322u, 1500u, 10113u, 40000u}) {
        const u32 n = 33;
        std::vector<u32> table(n * n);
        GaussWeightTable(table.data(), n, k);
        for (u32 i = 0; i < n; ++i) {
            for (u32 j = 0; j < n; ++j) {
                const u32 x = (i * i + j * j) * k;
                const u32 w = table[i * n + j];
                ASSERT_EQ(w, table[j * n + i]);
                if (x >= 454262) {
                    ASSERT_EQ(w, 0u) << i << "," << j;
                } else {
                    // The truncated series of e^X loses a little above X = 3.
                    const double want = 512 * std::exp(-x / 65536.0);
                    ASSERT_NEAR(w, want, 1.5 + want * 0.01) << "k " << k << " at " << i << "," << j;
                }
            }
        }
        EXPECT_EQ(table[0], 512u);
    }
}

TEST(SortPairsByKey, AscendingScoreThenIndex) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        std::vector<ScoreIndex> pairs(1 + rng() % 300);
        for (size_t i = 0; i < pairs.size(); ++i) {
            pairs[i] = {-static_cast<i32>(rng() % 40) * 1000, static_cast<i32>(rng() % 1000)};
        }
        std::vector<ScoreIndex> want = pairs;
        std::sort(want.begin(), want.end(), [](const ScoreIndex& a, const ScoreIndex& b) {
            return a.score != b.score ? a.score < b.score : a.index < b.index;
        });
        SortPairsByKey(pairs.data(), static_cast<u32>(pairs.size()));
        for (size_t i = 0; i < pairs.size(); ++i) {
            ASSERT_EQ(pairs[i].score, want[i].score);
            ASSERT_EQ(pairs[i].index, want[i].index);
        }
    }
}

// A gradient field of one angle and magnitude everywhere.
struct Field {
    u32 width, height;
    std::vector<i16> angle;
    std::vector<u32> magnitude;
};

Field UniformField(u32 width, u32 height, i16 angle, u32 magnitude) {
    return {width, height, std::vector<i16>(width * height, angle), std::vector<u32>(width * height, magnitude)};
}

TEST(OrientationHistogram, PeakOfAUniformFieldAndAxialSymmetry) {
    for (int degrees = -180; degrees <= 180; degrees += 15) {
        const i16 a = static_cast<i16>(std::lround(degrees * 12868.0 / 180));
        const Field f = UniformField(40, 40, a, 1000);
        u32 bins[36], peak = 99;
        const u32 maximum = OrientationHistogram(20, 20, 2 * 65536, f.angle.data(), 40, 40, f.magnitude.data(), bins,
                                                 &peak, 1);
        u32 bin = static_cast<u32>(((12868 - a) * 36 + 12868) / 25736) % 36;
        EXPECT_EQ(peak, bin % 18 + 18) << degrees;
        EXPECT_EQ(bins[bin], maximum) << degrees;
        for (u32 b = 0; b < 18; ++b) EXPECT_EQ(bins[b], bins[b + 18]) << degrees;
        // Not axial: one peak, its opposite bin empty.
        const u32 plain = OrientationHistogram(20, 20, 2 * 65536, f.angle.data(), 40, 40, f.magnitude.data(), bins,
                                               &peak, 0);
        EXPECT_EQ(peak, bin) << degrees;
        EXPECT_EQ(bins[(bin + 18) % 36], 0u) << degrees;
        EXPECT_EQ(plain, maximum) << degrees;
    }
    // A huge sigma keeps its window at 32 pixels and inside the image.
    const Field f = UniformField(30, 30, 0, 50);
    u32 bins[36], peak = 0;
    EXPECT_GT(OrientationHistogram(2, 28, 100 * 65536, f.angle.data(), 30, 30, f.magnitude.data(), bins, &peak, 1), 0u);
}

TEST(KeypointOrientation, AngleIsPiMinusTheGradientModuloPi) {
    // Candidates are appended to the scratch list; a uniform field at angle
    // a gives pi - a, folded into 0 .. pi.
    KeypointScratchReset();
    for (int degrees = -170; degrees <= 170; degrees += 20) {
        const i16 a = static_cast<i16>(std::lround(degrees * 12868.0 / 180));
        Field f = UniformField(40, 40, a, 4000);
        Buffer angle(ImageBufferCreate(40, 40, 2)), magnitude(ImageBufferCreate(40, 40, 4));
        std::memcpy(angle->data, f.angle.data(), f.angle.size() * 2);
        std::memcpy(magnitude->data, f.magnitude.data(), f.magnitude.size() * 4);
        std::vector<u8> pixels(40 * 40, 128);
        const KeypointSample sample = {20, 21, 0, -777, 20 * 256 + 40, 21 * 256 + 7, 2 * 65536};
        u32 count = 3;
        KeypointOrientation(&pixels[21 * 40 + 20], &sample, &count, magnitude.get(), angle.get(), 600, 0);
        ASSERT_EQ(count, 4u);
        const FeaturePoint& c = g_keypointScratch.candidates[3];
        int want = std::lround((180 - degrees) * 12868.0 / 180) % 12868;
        if (want < 0) want += 12868;
        EXPECT_LT(AxialDifference(c.angle, want), 360) << degrees << " gave " << c.angle;  // half a bin
        EXPECT_GE(c.angle, 0);
        EXPECT_LT(c.angle, 12868);
        EXPECT_EQ(c.kind, 1);  // 5 x 128 = 640: bright
        EXPECT_EQ(c.x, sample.x);
        EXPECT_EQ(c.score, -777);
        EXPECT_EQ(g_keypointScratch.order[3].index, 3);
        EXPECT_EQ(g_keypointScratch.geometry[3].secondary, 0);
        // A full list takes nothing more.
        u32 full = 600;
        KeypointOrientation(&pixels[21 * 40 + 20], &sample, &full, magnitude.get(), angle.get(), 600, 0);
        EXPECT_EQ(full, 600u);
    }
}

TEST(KeypointDetect, FlatTinyAndInvalidImagesGiveNoPoints) {
    const KeypointParams p = Params(0, 150);
    Buffer flat = Image8(60, 50, std::vector<u8>(60 * 50, 140));
    EXPECT_TRUE(DetectOn(flat.get(), p).empty());
    // 12 rows: no row lies 6 inside both edges.
    std::vector<u8> stripes(80 * 12);
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i % 80) / 4 % 2 ? 30 : 220;
    Buffer tiny = Image8(80, 12, stripes);
    EXPECT_TRUE(DetectOn(tiny.get(), p).empty());
    // Mismatched images, an oversized image and NULL arguments.
    Buffer other = Image8(60, 49, std::vector<u8>(60 * 49, 140));
    std::vector<FeaturePoint> points(150);
    i32 count = 5;
    KeypointDetect(flat.get(), other.get(), points.data(), &count, &p);
    EXPECT_EQ(count, 0);
    Buffer huge = Image8(150, 140, std::vector<u8>(150 * 140, 9));
    count = 5;
    KeypointDetect(huge.get(), huge.get(), points.data(), &count, &p);
    EXPECT_EQ(count, 0);
    count = 5;
    KeypointDetect(nullptr, flat.get(), points.data(), &count, &p);
    EXPECT_EQ(count, 0);
    KeypointDetect(flat.get(), flat.get(), points.data(), nullptr, &p);
}

// A Gaussian blob of the given depth (negative: dark) on a flat background.
std::vector<u8> Blob(u32 width, u32 height, double cx, double cy, double sigma, int background, int depth) {
    std::vector<u8> pixels(width * height);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            pixels[y * width + x] = static_cast<u8>(std::lround(background + depth * std::exp(-d2 / (2 * sigma * sigma))));
        }
    return pixels;
}

TEST(KeypointDetect, FindsABlobAtItsCentreWithItsPolarity) {
    struct Case {
        u32 type;
        int background, depth;
        u16 kind;
    };
    for (const Case c : {Case{0, 200, -120, 0}, Case{0, 50, 150, 1}, Case{10, 200, -120, 0}, Case{7, 40, 170, 1}}) {
        const double cx = 30.3, cy = 25.6;
        Buffer image = Image8(64, 54, Blob(64, 54, cx, cy, 2.5, c.background, c.depth));
        const std::vector<FeaturePoint> points = DetectOn(image.get(), Params(c.type, 50));
        ASSERT_FALSE(points.empty()) << c.type;
        const FeaturePoint* nearest = nullptr;
        double best = 1e9;
        for (const FeaturePoint& p : points) {
            const double d = std::hypot(p.x / 256.0 - cx, p.y / 256.0 - cy);
            if (d < best) best = d, nearest = &p;
        }
        EXPECT_LT(best, 0.75) << "type " << c.type;
        EXPECT_EQ(nearest->kind, c.kind) << "type " << c.type;
    }
}

// A 140 x 140 synthetic touch, smoothed as extraction does.
Working LargeTouch(uint64_t seed) {
    const sf::Size size{140, 140};
    sf::Generator generator(seed, size);
    return MakeWorking(sf::Render8(generator.MakeTouch(0, 0)), size, 2);
}

Buffer Crop(const ImageBuffer* image, u32 x0, u32 y0, u32 width, u32 height) {
    Buffer out(ImageBufferCreate(width, height, 1));
    for (u32 y = 0; y < height; ++y) std::memcpy(out->data + y * width, image->data + (y0 + y) * image->width + x0, width);
    return out;
}

TEST(KeypointDetect, ShiftedContentGivesTheSamePointsShifted) {
    // Two windows of one image; every filter, window and descriptor of a
    // point 36 pixels inside both sees the same pixels.
    const Working touch = LargeTouch(21);
    const u32 side = 120, dx = 13, dy = 7;
    Buffer a = Crop(touch.smoothed.get(), 0, 0, side, side), b = Crop(touch.smoothed.get(), dx, dy, side, side);
    KeypointParams p = Params(2, 600);
    p.maxCandidates = 600;
    const std::vector<FeaturePoint> pa = DetectOn(a.get(), p), pb = DetectOn(b.get(), p);
    ASSERT_LT(pa.size(), 600u);  // every candidate kept, none cut by the capacity
    std::map<std::pair<int, int>, const FeaturePoint*> byPosition;
    for (const FeaturePoint& q : pb) byPosition[{q.x, q.y}] = &q;
    int compared = 0;
    for (const FeaturePoint& q : pa) {
        const double x = q.x / 256.0, y = q.y / 256.0;
        if (x < 36 + dx || y < 36 + dy || x > side - 37 || y > side - 37) continue;
        const auto it = byPosition.find({q.x - dx * 256, q.y - dy * 256});
        ASSERT_NE(it, byPosition.end()) << "point at " << x << "," << y;
        const FeaturePoint& r = *it->second;
        EXPECT_EQ(r.angle, q.angle);
        EXPECT_EQ(r.kind, q.kind);
        EXPECT_EQ(r.score, q.score);
        EXPECT_EQ(r.flag, q.flag);
        EXPECT_EQ(std::memcmp(r.bits, q.bits, 16), 0);
        EXPECT_EQ(r.profileBits, q.profileBits);
        EXPECT_EQ(r.innerBits, q.innerBits);
        EXPECT_EQ(r.innerProfileBits, q.innerProfileBits);
        ++compared;
    }
    EXPECT_GT(compared, 10);
}

TEST(KeypointDetect, QuarterTurnMovesPointsAndTurnsAnglesByHalfPi) {
    // Rotating the image by 90 degrees (x, y) -> (H - 1 - y, x) turns every
    // gradient by +pi/2, so a stored angle (pi minus the gradient, modulo pi)
    // moves by -pi/2. Descriptors agree where that turn does not wrap
    // through 0 (a wrap turns the descriptor frame by pi).
    for (const SensorCase& s : kReached) {
        sf::Size size;
        sf::SensorTypeSize(static_cast<int>(s.type), &size);
        sf::Generator generator(5, size);
        const Working w = MakeWorking(sf::Render8(generator.MakeTouch(1, 0)), size, s.type);
        const u32 width = w.smoothed->width, height = w.smoothed->height;
        Buffer turned(ImageBufferCreate(height, width, 1));
        for (u32 y = 0; y < height; ++y)
            for (u32 x = 0; x < width; ++x) turned->data[x * height + (height - 1 - y)] = w.smoothed->data[y * width + x];
        KeypointParams p = ParamsFor(s);
        p.maxPoints = 600;
        const std::vector<FeaturePoint> pa = DetectOn(w.smoothed.get(), p), pb = DetectOn(turned.get(), p);
        int found = 0, checked = 0, described = 0, close = 0;
        for (const FeaturePoint& q : pa) {
            const double x = q.x / 256.0, y = q.y / 256.0;
            if (x < 8 || y < 8 || x > width - 9 || y > height - 9) continue;
            ++checked;
            const double tx = height - 1 - y, ty = x;
            for (const FeaturePoint& r : pb) {
                if (std::hypot(r.x / 256.0 - tx, r.y / 256.0 - ty) > 0.2) continue;
                ++found;
                const int expected = (q.angle + 12868 - 6434) % 12868;
                EXPECT_LT(AxialDifference(r.angle, expected), 400) << s.name << " " << q.angle << " -> " << r.angle;
                if (q.angle > 6434 + 600 && q.angle < 12868 - 600) {
                    ++described;
                    close += Hamming(q, r) <= 12 ? 1 : 0;
                }
                break;
            }
        }
        EXPECT_GE(found, checked * 9 / 10) << s.name;
        EXPECT_GE(close, described * 8 / 10) << s.name << ": " << close << " of " << described;
    }
}

TEST(KeypointDetect, OutputRulesAndDeterminism) {
    sf::Generator generator(9, {112, 132});
    const Working w = MakeWorking(sf::Render8(generator.MakeTouch(2, 0)), {112, 132}, 2);
    const Working other = MakeWorking(sf::Render8(generator.MakeTouch(3, 0)), {112, 132}, 2);
    KeypointParams all = Params(2, 450);
    const std::vector<FeaturePoint> everything = DetectOn(w.smoothed.get(), all);
    ASSERT_GT(everything.size(), 110u);
    ASSERT_LT(everything.size(), 450u);
    for (const FeaturePoint& p : everything) {
        EXPECT_EQ(p.x % 16, 0);
        EXPECT_EQ(p.y % 16, 0);
        EXPECT_GE(p.angle, 0);
        EXPECT_LT(p.angle, 12868);
        EXPECT_EQ(p.angle % 256, 0);
        EXPECT_LT(p.score, 0);
        EXPECT_EQ(p.kind & ~1u, 0u);
        const u32 zone = p.y < 5120 ? 1 : (p.y >= 112 * 256 - 5120 ? 2 : 0);
        EXPECT_EQ(p.zone, zone);
        EXPECT_TRUE(p.flag == 0 || p.flag == 2);
        EXPECT_EQ(p.profileBitsReversed, 0u);
        EXPECT_EQ(p.neighbourWeight, 0);
    }
    // Fewer points than found: the strongest, in ascending score (ties by
    // scan order), the same as the strongest of the full list.
    KeypointParams few = Params(2, 100);
    const std::vector<FeaturePoint> strongest = DetectOn(w.smoothed.get(), few);
    ASSERT_EQ(strongest.size(), 100u);
    std::vector<i32> scores;
    for (const FeaturePoint& p : everything) scores.push_back(p.score);
    std::stable_sort(scores.begin(), scores.end());
    for (size_t i = 0; i < strongest.size(); ++i) {
        EXPECT_EQ(strongest[i].score, scores[i]) << i;
        if (i > 0) {
            EXPECT_LE(strongest[i - 1].score, strongest[i].score);
        }
    }
    // The same bytes again, also after another image and a state reset.
    const std::vector<FeaturePoint> again = DetectOn(w.smoothed.get(), few);
    (void)DetectOn(other.smoothed.get(), all);
    const std::vector<FeaturePoint> later = DetectOn(w.smoothed.get(), few);
    KeypointScratchReset();
    const std::vector<FeaturePoint> reset = DetectOn(w.smoothed.get(), few);
    for (const auto* run : {&again, &later, &reset}) {
        ASSERT_EQ(run->size(), strongest.size());
        EXPECT_EQ(std::memcmp(run->data(), strongest.data(), strongest.size() * sizeof(FeaturePoint)), 0);
    }
}

TEST(KeypointDetect, WideImagesAddFallbackSamplesOnFreePixels) {
    // 64 x 176 (types 4 and 6): with few refined candidates, unrefined
    // samples (whole-pixel positions) fill up to 120, each on a pixel no
    // candidate took before.
    sf::TouchOptions faint;
    faint.contrast = 0.35;
    sf::Generator generator(4, {64, 176}, faint);
    int fallback = 0;
    for (int finger = 0; finger < 3; ++finger) {
        const Working w = MakeWorking(sf::Render8(generator.MakeTouch(finger, 0)), {64, 176}, 6);
        KeypointParams p = Params(6, 600);
        p.retry = 0;
        const std::vector<FeaturePoint> points = DetectOn(w.smoothed.get(), p);
        // All candidates are kept, in candidate order: the geometry list
        // holds the pixel each of them took.
        std::set<std::pair<int, int>> pixels;
        for (size_t i = 0; i < points.size(); ++i) {
            const CandidateGeometry& g = g_keypointScratch.geometry[i];
            ASSERT_TRUE(pixels.insert({g.column, g.row}).second) << finger << " candidate " << i;
            const bool whole = points[i].x == g.column * 256 && points[i].y == g.row * 256;
            fallback += whole ? 1 : 0;
        }
    }
    EXPECT_GT(fallback, 0);
}

}  // namespace

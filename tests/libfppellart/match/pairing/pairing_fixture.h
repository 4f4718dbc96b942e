// Hand-made feature sets for the pairing tests: points placed in whole
// pixels with chosen or random descriptors, the set holding them, and the
// pair lists read back as (stored, probe) tuples.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "match/match_api.h"

namespace pairing_test {

// A set that owns its points; set() points into them.
struct OwnedSet {
    std::vector<FeaturePoint> points;
    FeatureSet fs{};
    OwnedSet(u32 width = 64, u32 height = 80) {
        fs.width = width;
        fs.height = height;
    }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
    // Dark points first (as extraction leaves them); sets darkCount.
    FeatureSet* set() {
        std::stable_partition(points.begin(), points.end(),
                              [](const FeaturePoint& p) { return (p.kind & FEATURE_POINT_POLARITY_MASK) == 0; });
        fs.points = points.data();
        fs.pointCount = static_cast<i32>(points.size());
        fs.darkCount = 0;
        for (const FeaturePoint& p : points) fs.darkCount += (p.kind & FEATURE_POINT_POLARITY_MASK) == 0;
        return &fs;
    }
};

// Q8 coordinates of a position in pixels, on the 1/16-pixel grid of the
// detector.
inline u16 Q8(double pixels) { return static_cast<u16>(std::lround(pixels * 16) * 16); }

inline FeaturePoint Point(double x, double y, bool bright, i16 angle = 0) {
    FeaturePoint p{};
    p.kind = bright ? FEATURE_POINT_BRIGHT : 0;
    p.x = Q8(x);
    p.y = Q8(y);
    p.angle = angle;
    return p;
}

// Every descriptor word random (identification form: the mirror words too).
inline void RandomDescriptor(FeaturePoint* p, std::mt19937& rng) {
    for (u32& w : p->bits) w = rng();
    p->profileBits = rng();
    p->profileBitsReversed = rng();
    p->innerBits = rng();
    p->innerProfileBits = rng();
    for (u8& b : p->mirror) b = static_cast<u8>(rng());
}

// Flips `count` distinct bits of the 128 main bits.
inline void FlipMainBits(FeaturePoint* p, int count, std::mt19937& rng) {
    std::set<int> done;
    while (static_cast<int>(done.size()) < count) {
        const int bit = static_cast<int>(rng() % 128);
        if (!done.insert(bit).second) continue;
        p->bits[bit / 32] ^= 1u << (bit % 32);
    }
}

using PairSet = std::set<std::pair<int, int>>;

// The non-empty entries of a pair list of n entries; every entry behind the
// first empty one must be empty too.
inline PairSet Pairs(const PointPair* list, int n, int* count = nullptr) {
    PairSet s;
    bool ended = false;
    int c = 0;
    for (int k = 0; k < n; ++k) {
        if (list[k].stored < 0) {
            ended = true;
            if (list[k].probe != -1) s.insert({-100, -100});  // malformed
            continue;
        }
        if (ended) s.insert({-200, -200});  // a pair behind an empty entry
        s.insert({list[k].stored, list[k].probe});
        ++c;
    }
    if (count != nullptr) *count = c;
    return s;
}

inline std::vector<PointPair> EmptyList(size_t n = PAIR_LIST_MAX) { return std::vector<PointPair>(n, PointPair{7, 7}); }

// Pairing parameters of the identification builders (MatchParams order).
inline PairParams Params(i32 ratioDenominator = 38) { return PairParams{23, 47, 40, ratioDenominator, -1, 16}; }

// Map of one point under t, Q8 in and out, exact.
inline std::pair<double, double> MapQ8(const TransformQ8& t, double x, double y) {
    return {(t.m11 * x + t.m12 * y) / 256.0 + t.tx, (t.m21 * x + t.m22 * y) / 256.0 + t.ty};
}

// A similarity (rotation by deg, scale, shift in pixels) about no centre, Q8.
inline TransformQ8 Similarity(double deg, double scale, double dx, double dy) {
    const double c = std::cos(deg * std::numbers::pi / 180) * scale, s = std::sin(deg * std::numbers::pi / 180) * scale;
    return TransformQ8{static_cast<i32>(std::lround(256 * c)),  static_cast<i32>(std::lround(-256 * s)),
                       static_cast<i32>(std::lround(256 * dx)), static_cast<i32>(std::lround(256 * s)),
                       static_cast<i32>(std::lround(256 * c)),  static_cast<i32>(std::lround(256 * dy))};
}

// Largest distance, pixels, between the images of a W x H frame's corners
// and centre under two transforms.
inline double FrameDistance(const TransformQ8& a, const TransformQ8& b, double w, double h) {
    const std::array<std::pair<double, double>, 5> probes = {
        std::pair{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}, {w / 2, h / 2}};
    double worst = 0;
    for (const auto& [x, y] : probes) {
        const auto [ax, ay] = MapQ8(a, x * 256, y * 256);
        const auto [bx, by] = MapQ8(b, x * 256, y * 256);
        worst = std::max(worst, std::hypot(ax - bx, ay - by) / 256);
    }
    return worst;
}

// Rotation of a Q8 transform's first column, degrees.
inline double RotationDeg(const TransformQ8& t) { return std::atan2(t.m21, t.m11) * 180 / std::numbers::pi; }

}  // namespace pairing_test

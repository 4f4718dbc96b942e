// Pairing on keypoints of synthetic touches, against the generator's ground
// truth. Two touches of one finger (each turned by up to 15 degrees and
// shifted by up to 8 pixels, so up to 30 degrees apart): the stored one in
// enrolment form, the probe in identification form, both with their dark
// points in front. Two roads:
//  - identification: PairByDescriptorsB with the type's pairing parameters,
//    TripletMatchB on the pairs (axial angles, as the slot estimator calls
//    it) and the refit of its inliers;
//  - enrolment: PairByDescriptorsA and TripletMatchA, both touches in
//    enrolment form.
// A transform counts as recovered when it maps the central part of the
// probe frame within 4 pixels of the ground truth. Touches of two different
// fingers give the impostor side. The rates, errors and inlier counts are
// printed (ctest -V shows them).
#include <gtest/gtest.h>

#include <cstdio>

#include "pairing_fixture.h"
#include "touch_keypoints.h"

namespace pairing_test {
namespace {

using namespace touch_keypoints;

constexpr int kFingers = 12;

struct Sample {
    sf::Touch touch;
    Working working;
    std::vector<FeaturePoint> points;
    FeatureSet set{};
};

// Keypoints of a touch in the form extraction gives them: descriptor bytes
// in memory order (with the identification words when probe), dark points
// first.
std::unique_ptr<Sample> MakeSample(sf::Generator& generator, const SensorCase& s, int finger, int touch, bool probe) {
    auto out = std::make_unique<Sample>();
    sf::TouchOptions options = generator.defaults();
    out->touch = generator.MakeTouch(finger, touch, options);
    out->working = MakeWorking(sf::Render8(out->touch), generator.size(), s.type);
    out->points = Detect(out->working, ParamsFor(s));
    for (FeaturePoint& p : out->points) PointsUnpackFields(&p, probe ? 1 : 0);
    FeatureSet& f = out->set;
    f.width = out->working.smoothed->width;
    f.height = out->working.smoothed->height;
    f.points = out->points.data();
    f.pointCount = static_cast<i32>(out->points.size());
    PointsPartitionByType(&f);
    return out;
}

// Ground truth from the probe's working coordinates to the stored one's, Q8.
TransformQ8 Truth(const Sample& probe, const Sample& stored) {
    const sf::Affine touchMap = sf::AffineBetween(probe.touch, stored.touch);
    const sf::Affine toTouch{1, 0, static_cast<double>(probe.working.columnOffset), 0, 1, 0};
    const sf::Affine toWorking{1, 0, -static_cast<double>(stored.working.columnOffset), 0, 1, 0};
    const sf::Affine m = sf::Compose(toWorking, sf::Compose(touchMap, toTouch));
    return TransformQ8{static_cast<i32>(std::lround(256 * m.a)), static_cast<i32>(std::lround(256 * m.b)),
                       static_cast<i32>(std::lround(256 * m.c)), static_cast<i32>(std::lround(256 * m.d)),
                       static_cast<i32>(std::lround(256 * m.e)), static_cast<i32>(std::lround(256 * m.f))};
}

// The largest distance, pixels, between t and the ground truth at the
// probe frame's centre and half way from it to each corner.
double CentralError(const TransformQ8& t, const TransformQ8& truth, const FeatureSet& probe) {
    const double w = probe.width * 256.0, h = probe.height * 256.0;
    const double at[5][2] = {
        {w / 2, h / 2}, {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    double worst = 0;
    for (const auto& p : at) {
        const auto [ax, ay] = MapQ8(t, p[0], p[1]);
        const auto [bx, by] = MapQ8(truth, p[0], p[1]);
        worst = std::max(worst, std::hypot(ax - bx, ay - by) / 256);
    }
    return worst;
}

struct Outcome {
    int pairs = 0;
    int inliers = 0;
    TransformQ8 t{};
};

// Points of the first n listed pairs: probe side first (the searches map
// the probe onto the stored set).
void PairPoints(const FeatureSet& stored, const FeatureSet& probe, const std::vector<PointPair>& list, int n,
                std::vector<Point32>* a, std::vector<Point32>* b, std::vector<i32>* anglesA,
                std::vector<i32>* anglesB) {
    for (int k = 0; k < n; ++k) {
        const PointPair& p = list[static_cast<size_t>(k)];
        if (p.stored < 0) continue;
        const FeaturePoint& s = stored.points[p.stored];
        const FeaturePoint& q = probe.points[p.probe];
        a->push_back(Point32{q.x, q.y});
        b->push_back(Point32{s.x, s.y});
        anglesA->push_back(q.angle);
        anglesB->push_back(s.angle);
    }
}

Outcome Identify(const SensorCase& s, const FeatureSet& stored, const FeatureSet& probe) {
    MatchParams mp;
    MatchParamsInit(&mp, s.type, stored.width, stored.height);
    const PairParams params = PairParamsOf(&mp);
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE), mirror(distances.size());
    std::vector<PointPair> list = EmptyList();
    Outcome o;
    o.pairs =
        PairByDescriptorsB(&stored, &probe, nullptr, list.data(), &params, s.type, distances.data(), mirror.data());
    std::vector<Point32> a, b;
    std::vector<i32> anglesA, anglesB;
    PairPoints(stored, probe, list, o.pairs, &a, &b, &anglesA, &anglesB);
    u8 flags[PAIR_LIST_MAX];
    i32 score = 0;
    const i32 n = static_cast<i32>(a.size());
    o.inliers = TripletMatchB(a.data(), b.data(), anglesB.data(), anglesA.data(), n, &o.t, flags, &score, 2, 1);
    if (o.inliers >= 4 && score >= 16385) RefitTransformLeastSquares(a.data(), b.data(), flags, n, score, &o.t);
    return o;
}

Outcome Enrol(const FeatureSet& stored, const FeatureSet& probe) {
    std::vector<PointPair> list = EmptyList();
    Outcome o;
    o.pairs = PairByDescriptorsA(&stored, &probe, list.data());
    std::vector<Point32> a, b;
    std::vector<i32> anglesA, anglesB;
    PairPoints(stored, probe, list, o.pairs, &a, &b, &anglesA, &anglesB);
    u8 flags[PAIR_LIST_MAX];
    i32 score = 0;
    o.inliers = TripletMatchA(a.data(), b.data(), static_cast<i32>(a.size()), &o.t, flags, &score);
    return o;
}

int Quantile(std::vector<int> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Keypoints are found to about a pixel, and each touch carries its own
// elastic distortion of up to a pixel: a right alignment lands within a few
// pixels, a wrong one far off.
constexpr double kRecoveredPixels = 4;

struct Tally {
    std::vector<double> errors;  // genuine
    std::vector<int> genuineInliers, impostorInliers;
    int Recovered() const {
        return static_cast<int>(
            std::count_if(errors.begin(), errors.end(), [](double e) { return e <= kRecoveredPixels; }));
    }
};

class TouchPairing : public ::testing::TestWithParam<SensorCase> {};

TEST_P(TouchPairing, GenuineTouchesRecoverTheGroundTruth) {
    const SensorCase s = GetParam();
    sf::Size size;
    ASSERT_TRUE(sf::SensorTypeSize(static_cast<int>(s.type), &size));
    sf::TouchOptions options;
    options.maxShift = 8;
    options.maxRotationDeg = 15;
    sf::Generator generator(23, size, options);
    Tally identify, enrol;
    for (int finger = 0; finger < kFingers; ++finger) {
        const int otherFinger = (finger + 1) % kFingers;
        const auto stored = MakeSample(generator, s, finger, 0, false);
        const auto probe = MakeSample(generator, s, finger, 1, true);
        const auto sample = MakeSample(generator, s, finger, 1, false);
        const auto otherProbe = MakeSample(generator, s, otherFinger, 1, true);
        const auto otherSample = MakeSample(generator, s, otherFinger, 1, false);
        const TransformQ8 truth = Truth(*probe, *stored);
        const Outcome gi = Identify(s, stored->set, probe->set), ge = Enrol(stored->set, sample->set);
        identify.errors.push_back(gi.inliers > 0 ? CentralError(gi.t, truth, probe->set) : 1e9);
        enrol.errors.push_back(ge.inliers > 0 ? CentralError(ge.t, truth, probe->set) : 1e9);
        identify.genuineInliers.push_back(gi.inliers);
        enrol.genuineInliers.push_back(ge.inliers);
        identify.impostorInliers.push_back(Identify(s, stored->set, otherProbe->set).inliers);
        enrol.impostorInliers.push_back(Enrol(stored->set, otherSample->set).inliers);
    }
    for (const bool byIdentify : {true, false}) {
        const Tally& t = byIdentify ? identify : enrol;
        std::printf(
            "%-11s %-8s recovered %2d / %d (error median %.1f px, p90 %.1f px); inliers median %2d genuine, "
            "%2d impostor (at most %2d)\n",
            s.name, byIdentify ? "identify" : "enrol", t.Recovered(), kFingers, Quantile(t.errors, 0.5),
            Quantile(t.errors, 0.9), Quantile(t.genuineInliers, 0.5), Quantile(t.impostorInliers, 0.5),
            Quantile(t.impostorInliers, 1.0));
    }
    // Identification refits its hypothesis; enrolment keeps the exact map of
    // its first triplet with more than 20 inliers, which can miss by a few
    // pixels more.
    EXPECT_GE(identify.Recovered() * 10, kFingers * 8) << s.name;
    EXPECT_GE(enrol.Recovered() * 10, kFingers * 7) << s.name;
    // Another finger's touch lines up only a handful of pairs.
    for (const Tally* t : {&identify, &enrol}) {
        EXPECT_GE(Quantile(t->genuineInliers, 0.5), 20) << s.name;
        EXPECT_LE(Quantile(t->impostorInliers, 1.0), 8) << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Reached, TouchPairing, ::testing::ValuesIn(kReached),
                         [](const ::testing::TestParamInfo<SensorCase>& info) {
                             return "t" + std::to_string(info.param.type);
                         });

}  // namespace
}  // namespace pairing_test

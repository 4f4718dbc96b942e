// Keypoints of two touches of one finger, one turned by 0 to 30 degrees
// against the other, with the generator's ground truth:
//  - repeatability: the share of touch A's points (in the area both touches
//    show in firm contact) whose mapped position has a point of touch B
//    within 2 pixels;
//  - orientation: a stored angle is pi minus the local gradient angle, so
//    when the finger turns by theta (the ground truth's rotation, image axes)
//    the angle of the corresponding point moves by -theta, modulo pi;
//  - descriptors: the Hamming distance of corresponding points against that
//    of random pairs.
// The tables are printed (ctest -V shows them).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <vector>

#include "touch_keypoints.h"

namespace {

using namespace touch_keypoints;

constexpr double kPi = 3.14159265358979323846;
constexpr int kFingers = 6;
constexpr double kTurns[] = {0, 10, 20, 30};

struct TurnResult {
    Repeatability total;
    std::vector<int> angleErrors;  // angle units, modulo pi
    std::vector<int> corresponding, random;  // Hamming distances of bits (128)
    std::vector<int> innerCorresponding, innerRandom;  // of innerBits (32)
};

int Hamming128(const FeaturePoint& a, const FeaturePoint& b) {
    int d = 0;
    for (int i = 0; i < 4; ++i) d += std::popcount(a.bits[i] ^ b.bits[i]);
    return d;
}

int AxialError(double difference) {
    double d = std::fmod(difference, 12868.0);
    if (d < 0) d += 12868;
    return static_cast<int>(std::lround(std::min(d, 12868 - d)));
}

// Touch 0 of each finger upright, touch 1 turned by the given angle; both
// shifted by up to 8 pixels, with the generator's pressure, contact,
// elastic distortion and noise.
TurnResult RunTurn(const SensorCase& s, double turn) {
    sf::Size size;
    sf::SensorTypeSize(static_cast<int>(s.type), &size);
    sf::TouchOptions options;
    options.maxShift = 8;
    sf::Generator generator(7, size, options);
    std::mt19937 rng(static_cast<unsigned>(turn) + 11);
    TurnResult r;
    const KeypointParams params = ParamsFor(s);
    for (int finger = 0; finger < kFingers; ++finger) {
        sf::TouchOptions upright = options, turned = options;
        upright.rotationDeg = 0;
        turned.rotationDeg = turn;
        const sf::Touch ta = generator.MakeTouch(finger, 0, upright), tb = generator.MakeTouch(finger, 1, turned);
        const Working wa = MakeWorking(sf::Render8(ta), size, s.type), wb = MakeWorking(sf::Render8(tb), size, s.type);
        const std::vector<FeaturePoint> pa = Detect(wa, params), pb = Detect(wb, params);
        const Repeatability rep = Repeat(pa, wa, ta, pb, wb, tb);
        r.total.common += rep.common;
        r.total.repeated += rep.repeated;
        const sf::Affine aToB = sf::AffineBetween(ta, tb);
        const double theta = std::atan2(aToB.d, aToB.a) * 12868 / kPi;
        for (const Correspondence& c : rep.pairs) {
            r.angleErrors.push_back(AxialError(pb[c.b].angle - pa[c.a].angle + theta));
            const FeaturePoint& other = pb[rng() % pb.size()];
            r.corresponding.push_back(Hamming128(pa[c.a], pb[c.b]));
            r.random.push_back(Hamming128(pa[c.a], other));
            r.innerCorresponding.push_back(std::popcount(pa[c.a].innerBits ^ pb[c.b].innerBits));
            r.innerRandom.push_back(std::popcount(pa[c.a].innerBits ^ other.innerBits));
        }
    }
    return r;
}

int Quantile(std::vector<int> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

class SyntheticTouches : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SyntheticTouches, RepeatabilityOrientationAndDescriptorDistances) {
    const SensorCase s = GetParam();
    const bool fine = s.type == 7 || s.type == 10 || s.type == 24;
    std::vector<int> corresponding, random, innerCorresponding, innerRandom;
    for (double turn : kTurns) {
        const TurnResult r = RunTurn(s, turn);
        std::printf("%-11s turn %2.0f: repeatability %4d / %4d = %3.0f %%, angle error median %4d p90 %4d units\n", s.name,
                    turn, r.total.repeated, r.total.common, 100 * r.total.share(), Quantile(r.angleErrors, 0.5),
                    Quantile(r.angleErrors, 0.9));
        ASSERT_GT(r.total.common, 150);
        // The fine family (types 7, 10, 24) keeps half of its points over
        // every turn. The base family's (types 0, 2) elongated ridge extrema
        // come and go with their edge test (ratio 40) as the grid turns
        // under them: half upright, about 35-50 % at 10-30 degrees.
        const double floor = fine || turn == 0 ? 0.5 : 0.3;
        EXPECT_GE(r.total.share(), floor) << s.name << " turned " << turn;
        // Orientation follows the turn: within 4 degrees (286 units) for
        // most points, 10 degrees (715) for nine in ten.
        EXPECT_LT(Quantile(r.angleErrors, 0.5), 286) << s.name << " turned " << turn;
        EXPECT_LT(Quantile(r.angleErrors, 0.9), 715) << s.name << " turned " << turn;
        corresponding.insert(corresponding.end(), r.corresponding.begin(), r.corresponding.end());
        random.insert(random.end(), r.random.begin(), r.random.end());
        innerCorresponding.insert(innerCorresponding.end(), r.innerCorresponding.begin(), r.innerCorresponding.end());
        innerRandom.insert(innerRandom.end(), r.innerRandom.begin(), r.innerRandom.end());
    }
    std::printf("%-11s bits (of 128), quantiles 10/25/50/75/90: corresponding %d %d %d %d %d, random %d %d %d %d %d (n = %zu)\n",
                s.name, Quantile(corresponding, 0.1), Quantile(corresponding, 0.25), Quantile(corresponding, 0.5),
                Quantile(corresponding, 0.75), Quantile(corresponding, 0.9), Quantile(random, 0.1),
                Quantile(random, 0.25), Quantile(random, 0.5), Quantile(random, 0.75), Quantile(random, 0.9),
                corresponding.size());
    std::printf("%-11s inner bits (of 32), quantiles 25/50/75: corresponding %d %d %d, random %d %d %d\n", s.name,
                Quantile(innerCorresponding, 0.25), Quantile(innerCorresponding, 0.5), Quantile(innerCorresponding, 0.75),
                Quantile(innerRandom, 0.25), Quantile(innerRandom, 0.5), Quantile(innerRandom, 0.75));
    // Corresponding points are clearly closer: three quarters of them closer
    // than three quarters of the random pairs, the median at most half.
    EXPECT_LT(Quantile(corresponding, 0.75), Quantile(random, 0.25)) << s.name;
    EXPECT_LE(2 * Quantile(corresponding, 0.5), Quantile(random, 0.5)) << s.name;
    EXPECT_LT(Quantile(innerCorresponding, 0.75), Quantile(innerRandom, 0.25)) << s.name;
}

INSTANTIATE_TEST_SUITE_P(ReachedSizes, SyntheticTouches, ::testing::ValuesIn(kReached),
                         [](const ::testing::TestParamInfo<SensorCase>& info) {
                             return "t" + std::to_string(info.param.type);
                         });

}  // namespace

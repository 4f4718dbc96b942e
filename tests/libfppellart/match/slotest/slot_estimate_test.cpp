// Slot transform estimation on hand-made sets: the probe is a turned and
// shifted copy of a stored set's points (angles turned with it), so the
// consensus must give back the planted probe-to-stored map; the bounds of
// the consensus; the count cap of the guided estimate; the transform
// towards the base slot; and the verification dispatcher measuring the
// frame overlap itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "match/match_api.h"
#include "pairing_fixture.h"

namespace {

using pairing_test::OwnedSet;

constexpr double kPiUnits = 12868;

struct Planted {
    double degrees;
    double dx, dy;  // pixels
};

TransformQ8 Similarity(const Planted& p) {
    const double r = p.degrees * std::numbers::pi / 180;
    return TransformQ8{static_cast<i32>(std::lround(256 * std::cos(r))), static_cast<i32>(std::lround(-256 * std::sin(r))),
                       static_cast<i32>(std::lround(256 * p.dx)), static_cast<i32>(std::lround(256 * std::sin(r))),
                       static_cast<i32>(std::lround(256 * std::cos(r))), static_cast<i32>(std::lround(256 * p.dy))};
}

// A template whose slot 0 is the given set.
struct OneSlot {
    AlgTemplate tpl{};
    explicit OneSlot(FeatureSet* stored) {
        tpl.capacity = 1;
        tpl.setCount = 1;
        tpl.sensorType = 0;
        tpl.slots[0] = stored;
    }
};

// Stored points spread over 100 x 100 pixels; the probe point i is stored
// point i carried back through the planted probe-to-stored map, its angle
// turned back by the rotation (orientations modulo pi).
void Plant(const Planted& p, int n, std::mt19937& rng, OwnedSet& stored, OwnedSet& probe) {
    std::uniform_int_distribution<int> pos(10, 110), ang(-12000, 12000);
    const double r = p.degrees * std::numbers::pi / 180;
    const int turn = static_cast<int>(std::lround(p.degrees / 180 * kPiUnits));
    for (int i = 0; i < n; ++i) {
        FeaturePoint s{};
        s.kind = FEATURE_POINT_BRIGHT;
        const double sx = pos(rng), sy = pos(rng);
        s.x = static_cast<u16>(sx * 256);
        s.y = static_cast<u16>(sy * 256);
        s.angle = static_cast<i16>(ang(rng));
        // Inverse similarity: rotate (s - d) by -r.
        const double ux = sx - p.dx, uy = sy - p.dy;
        const double px = std::cos(r) * ux + std::sin(r) * uy;
        const double py = -std::sin(r) * ux + std::cos(r) * uy;
        FeaturePoint q = s;
        q.x = static_cast<u16>(std::lround(px * 256 + 80 * 256));
        q.y = static_cast<u16>(std::lround(py * 256 + 80 * 256));
        int a = s.angle - turn;
        while (a < -12868) a += 12868;
        while (a > 12868) a -= 12868;
        q.angle = static_cast<i16>(a);
        stored.points.push_back(s);
        probe.points.push_back(q);
    }
}

double MaxError(const TransformQ8& t, const TransformQ8& truth) {
    double worst = 0;
    for (double x : {40.0, 120.0, 200.0}) {
        for (double y : {40.0, 120.0, 200.0}) {
            auto map = [&](const TransformQ8& m) {
                return std::pair{(m.m11 * x + m.m12 * y) / 256 + m.tx / 256.0, (m.m21 * x + m.m22 * y) / 256 + m.ty / 256.0};
            };
            const auto [ax, ay] = map(t);
            const auto [bx, by] = map(truth);
            worst = std::max(worst, std::hypot(ax - bx, ay - by));
        }
    }
    return worst;
}

std::vector<PointPair> Identity(int n, int size = PAIR_LIST_MAX) {
    std::vector<PointPair> pairs(static_cast<size_t>(size), PointPair{-1, -1});
    for (int i = 0; i < n; ++i) pairs[static_cast<size_t>(i)] = PointPair{i, i};
    return pairs;
}

TEST(PairConsensus, RecoversTurnedAndShiftedCopiesWithEveryPair) {
    // Turns of up to 30 degrees both ways: the orientation check keeps a
    // pair whose angles turned with the points, whatever the turn.
    std::mt19937 rng(7);
    for (const Planted& p : {Planted{0, 3, -4}, Planted{12, -6, 2}, Planted{-20, 5, 5}, Planted{30, -2, 7},
                             Planted{-30, 8, -3}}) {
        OwnedSet stored(140, 140), probe(140, 140);
        Plant(p, 20, rng, stored, probe);
        OneSlot one(stored.set());
        // The probe's points were placed 80 pixels off: the truth carries
        // them back first.
        TransformQ8 truth = Similarity(p);
        TransformQ8 back{256, 0, -80 * 256, 0, 256, -80 * 256};
        TransformQ8 expected;
        TransformComposeRaw(&truth, &back, &expected);
        auto pairs = Identity(20, 31);
        TransformQ8 t{};
        const i32 c = PairConsensus(&one.tpl, probe.set(), 0, 31, 2, 2, pairs.data(), &t);
        EXPECT_EQ(c, 20) << "turn " << p.degrees;
        // Within a pixel and a half up to 200 pixels out (the points span 100).
        EXPECT_LT(MaxError(t, expected), 1.5) << "turn " << p.degrees;
    }
}

TEST(PairConsensus, PointsWhoseAnglesDoNotTurnWithThemAreDropped) {
    std::mt19937 rng(11);
    OwnedSet stored(140, 140), probe(140, 140);
    Plant(Planted{25, 0, 0}, 20, rng, stored, probe);
    // Six probe points keep their stored angle: 25 degrees off the turn.
    for (int i = 0; i < 6; ++i) probe.points[static_cast<size_t>(i)].angle = stored.points[static_cast<size_t>(i)].angle;
    OneSlot one(stored.set());
    auto pairs = Identity(20, 31);
    TransformQ8 t{};
    EXPECT_EQ(PairConsensus(&one.tpl, probe.set(), 0, 31, 2, 2, pairs.data(), &t), 14);
}

TEST(PairConsensus, MoreThanMinPairsUsablePairsAreNeeded) {
    std::mt19937 rng(3);
    OwnedSet stored(140, 140), probe(140, 140);
    Plant(Planted{10, 2, 1}, 3, rng, stored, probe);
    OneSlot one(stored.set());
    TransformQ8 t{};
    auto two = Identity(2, 31);
    EXPECT_EQ(PairConsensus(&one.tpl, probe.set(), 0, 31, 2, 2, two.data(), &t), 0);
    auto three = Identity(3, 31);
    EXPECT_EQ(PairConsensus(&one.tpl, probe.set(), 0, 31, 2, 2, three.data(), &t), 3);
    // Empty entries between them do not count.
    auto gaps = Identity(0, 31);
    gaps[4] = PointPair{0, 0};
    gaps[9] = PointPair{1, 1};
    EXPECT_EQ(PairConsensus(&one.tpl, probe.set(), 0, 31, 2, 2, gaps.data(), &t), 0);
}

TEST(PairConsensus, ASlotAtTheCapacityAddressesTheRing) {
    std::mt19937 rng(5);
    OwnedSet stored(140, 140), probe(140, 140);
    Plant(Planted{-8, 1, 1}, 10, rng, stored, probe);
    AlgTemplate tpl{};
    tpl.capacity = 4;
    tpl.ring.entries[2] = stored.set();
    auto pairs = Identity(10, 31);
    TransformQ8 t{};
    EXPECT_EQ(PairConsensus(&tpl, probe.set(), 6, 31, 2, 2, pairs.data(), &t), 10);
    EXPECT_EQ(PairConsensus(&tpl, probe.set(), 5, 31, 2, 2, pairs.data(), &t), 0);  // empty ring entry
}

TEST(SlotTransformGuided, AGoodNearShareAddsOnePairUpToTheBestPairCount) {
    OwnedSet stored;
    stored.points.push_back(FeaturePoint{});
    OneSlot one(stored.set());
    OwnedSet probe;
    probe.points.push_back(FeaturePoint{});
    MatchParams params;
    MatchParamsInit(&params, 0, 108, 88);
    const OverlapVerifyParams verify{1, 0, 1};
    std::vector<u8> d(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE), m(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    struct Case {
        i32 pairs, nearPercent, meanHamming, expected;
    };
    for (const Case& c : {Case{30, 31, 9, 31}, Case{31, 31, 9, 31}, Case{30, 30, 9, 30}, Case{30, 31, 10, 30},
                          Case{40, 50, 0, 31}}) {
        MatchStats st{};
        st.consistentPairs = st.matchedPairs = c.pairs;
        st.nearPercent = c.nearPercent;
        st.nearStats[NS_MEAN_HAMMING] = c.meanHamming;
        TransformQ8 t = kTransformIdentity;
        SlotTransformGuided(&one.tpl, probe.set(), d.data(), m.data(), &params, &verify, 0, &t, &st);
        EXPECT_EQ(st.consistentPairs, c.expected) << c.pairs << " " << c.nearPercent << " " << c.meanHamming;
        EXPECT_EQ(st.matchedPairs, c.expected);
    }
}

TEST(TransformToBase, ComposesWithTheRelationOnEitherSide) {
    FeatureSet s0{}, s1{}, s2{};
    s1.relationBase = 1;  // relation (0, 1) at 1
    s2.relationBase = 2;  // (0, 2) at 2, (1, 2) at 3
    FeatureSet* slots[3] = {&s0, &s1, &s2};
    SlotRelation relations[4] = {};
    // Slot 2's coordinates into slot 1's frame: a shift of (5, -3) pixels.
    relations[3] = SlotRelation{1, {256, 0, 5 * 256, 0, 256, -3 * 256}};
    const TransformQ8 t = {256, 0, 2 * 256, 0, 256, 4 * 256};  // probe to slot
    TransformQ8 out;
    TransformToBase(slots, relations, &t, 1, 1, &out);
    EXPECT_EQ(std::memcmp(&out, &t, sizeof t), 0);
    // Probe to slot 2, base 1: slot 2 to 1 after probe to 2.
    TransformToBase(slots, relations, &t, 2, 1, &out);
    EXPECT_EQ(out.tx, 7 * 256);
    EXPECT_EQ(out.ty, 1 * 256);
    // Probe to slot 1, base 2: the inverse of (1, 2) after it.
    TransformToBase(slots, relations, &t, 1, 2, &out);
    EXPECT_EQ(out.tx, -3 * 256);
    EXPECT_EQ(out.ty, 7 * 256);
}

TEST(MatchVerifySlot, TheIdentityIsRejectedOnceTheOverlapTestRunsAndCountedOnce) {
    OwnedSet probe(108, 88);
    probe.fs.quality = 90;
    probe.fs.coverage = 70;
    for (int i = 0; i < 60; ++i) probe.points.push_back(FeaturePoint{});
    MatchStats st{};
    st.consistentPairs = 20;
    st.matchedPairs = 20;
    st.verifyScore = 250;
    st.verifyScore2 = 250;
    st.agreeSecond = 250;
    st.nearPercent = 80;
    // Level 4 always reaches the overlap test of the large types; the
    // identity covers the whole frame.
    for (u32 type : {0u, 2u, 6u}) {
        u32 suspicious = 3, update = 1;
        const ConditionLevels levels{4, 0};
        EXPECT_EQ(MatchVerifySlot(probe.set(), &st, type, &kTransformIdentity, &levels, 4, &suspicious, &update), 1u)
            << "type " << type;
        EXPECT_EQ(suspicious, 4u);
    }
    // Level 0 with good scores: no overlap test on the large types.
    u32 suspicious = 0, update = 1;
    const ConditionLevels calm{0, 0};
    EXPECT_EQ(MatchVerifySlot(probe.set(), &st, 0, &kTransformIdentity, &calm, 0, &suspicious, &update), 0u);
    EXPECT_EQ(suspicious, 0u);
    // A frame shifted by half its width survives the overlap test.
    const TransformQ8 half = {256, 0, 54 * 256, 0, 256, 0};
    const ConditionLevels four{4, 0};
    EXPECT_EQ(MatchVerifySlot(probe.set(), &st, 0, &half, &four, 4, &suspicious, &update), 0u);
    // The small types measure the larger overlap of the transform and its
    // inverse: middling scores on a frame that lies where the stored one
    // lies are rejected, half a frame away they are not.
    MatchStats middling{};
    middling.consistentPairs = middling.matchedPairs = 20;
    middling.verifyScore = 230;
    middling.verifyScore2 = 200;
    middling.agreeSecond = 200;
    middling.probeQuality = 60;
    middling.pairPercent = 40;
    for (u32 type : {7u, 10u, 24u}) {
        u32 count = 0, flag = 1;
        EXPECT_EQ(MatchVerifySlot(probe.set(), &middling, type, &kTransformIdentity, &calm, 0, &count, &flag), 1u)
            << "type " << type;
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(MatchVerifySlot(probe.set(), &middling, type, &half, &calm, 0, &count, &flag), 0u) << type;
        EXPECT_EQ(count, 1u);
    }
}

}  // namespace

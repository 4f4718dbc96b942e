// Characterisation of identification: the driver's outcomes (code, score,
// matched slot, pairs, transforms, every slot entry, the probe as left
// behind) for genuine and impostor probes of synthetic fingers, and the
// outputs of the descriptor distance rows, the Hamming count and the
// triplet fit on fixed random inputs, pinned as CRC-32s. The driver tests
// say what identification should decide; these pins say that it still
// decides exactly what it decided, so that the hot loops can be made faster
// without changing a single result. A changed pin is a changed result:
// update it only with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "toolkit_test_util.h"

namespace driver_test {
namespace {

struct Digest : toolkit_test::Digest {
    void Transform(const TransformQ8& t) {
        for (i32 v : {t.m11, t.m12, t.tx, t.m21, t.m22, t.ty}) Value(v);
    }
    void Result(const MatchResult& r) {
        for (const MatchSlotEntry& e : r.slots) {
            Value(e.reserved);
            Transform(e.transform);
            Value(e.score);
        }
        for (u32 v : {r.count, r.baseSeen}) Value(v);
        Value(r.matchedSlot);
        Value(r.bestPairs);
        Transform(r.bestTransform);
        Value(r.bestBasePairs);
        Transform(r.baseTransform);
        for (u32 v : {r.matchFlag, r.updateFlag, r.compatible, r.levelWord}) Value(v);
    }
    // A point's fields, without the record's tail padding.
    void Points(const FeaturePoint* points, i32 count) {
        Value(count);
        for (i32 i = 0; i < count; ++i) Bytes(&points[i], offsetof(FeaturePoint, neighbourWeight) + 1);
    }
};

void ExpectPin(const std::string& name, u32 actual, u32 expected) {
    EXPECT_EQ(actual, expected) << name << ": 0x" << std::hex << actual;
}

// Every probe of every finger against every template, in one fixed order
// (the condition counter carries from call to call, so the order is part of
// what is pinned), once with the level word and study level the product
// passes and once with refinement and study.
u32 DriverDigest(u32 type, u64 seed, u32 levelWord, u32 studyLevel, int* matched) {
    Fingers fingers(type, seed);
    constexpr int kFingers = 4, kSlots = 12;
    std::vector<Template> templates;
    for (int f = 0; f < kFingers; ++f) {
        templates.push_back(fingers.Enrolled(f, 0, kSlots, 50));
        EXPECT_TRUE(templates.back());
        if (!templates.back()) return 0;
    }
    MatchStateReset();
    Digest d;
    for (int f = 0; f < kFingers; ++f) {
        for (int t = kSlots; t < kSlots + 3; ++t) {
            for (int g = 0; g < kFingers; ++g) {
                Set probe = fingers.Probe(templates[0].get(), f, t);
                EXPECT_TRUE(probe);
                if (!probe) return 0;
                i32 score = -1;
                MatchResult result{};
                MatchOut out{};
                const u32 code = MatchTemplate(&score, probe.get(), templates[static_cast<size_t>(g)].get(), levelWord,
                                               studyLevel, &result, &out);
                d.Value(code);
                d.Value(score);
                d.Result(result);
                d.Transform(out.transform);
                d.Value(out.area);
                d.Points(probe->points, probe->pointCount);
                *matched += score > 0;
            }
        }
    }
    return d.crc;
}

TEST(DriverPins, IdentificationOutcomesOnSyntheticTouches) {
    struct Case {
        const char* name;
        u32 type;
        u64 seed;
        u32 levelWord, studyLevel;
        u32 pin;
    };
    const Case cases[] = {
        {"type 0, as configured", 0, 2027, 1, 0, 0xc74050c7},
        {"type 0, refined, study", 0, 2027, 0, 1, 0x8b945f6d},
        {"type 10, as configured", 10, 77, 1, 0, 0x49e4a156},
    };
    for (const Case& c : cases) {
        int matched = 0;
        const u32 crc = DriverDigest(c.type, c.seed, c.levelWord, c.studyLevel, &matched);
        // Some probes match and most do not: both paths are pinned.
        EXPECT_GT(matched, 0) << c.name;
        std::printf("%s: %d of 48 probes matched\n", c.name, matched);
        EXPECT_LT(matched, 40) << c.name;
        ExpectPin(c.name, crc, c.pin);
    }
}

struct Random {
    std::mt19937 rng;
    explicit Random(u32 seed) : rng(seed) {}
    u32 Next() { return static_cast<u32>(rng()); }
    // Words near a base word: a few bits flipped, so that distances spread
    // over the limits instead of sitting at half the bits.
    u32 Near(u32 base) {
        u32 w = base;
        for (u32 k = Next() % 12; k > 0; --k) w ^= 1u << (Next() % 32);
        return w;
    }
};

std::vector<FeaturePoint> RandomPoints(Random& r, const u32 (&base)[8], i32 count) {
    std::vector<FeaturePoint> points(static_cast<size_t>(count));
    for (FeaturePoint& p : points) {
        p = FeaturePoint{};
        for (int k = 0; k < 4; ++k) p.bits[k] = r.Near(base[k]);
        p.profileBits = r.Near(base[4]);
        p.profileBitsReversed = r.Near(base[5]);
        p.innerBits = r.Near(base[6]);
        p.innerProfileBits = r.Near(base[7]);
        for (u8& m : p.mirror) m = static_cast<u8>(r.Next());
    }
    return points;
}

// Pair lists with a planted near-rigid map, a third of them outliers, and
// point angles that agree within a few degrees (axial and full-circle), so
// that hypotheses are formed, tested and kept.
TEST(DriverPins, TripletFitOnRandomPairLists) {
    Random r(0x7a1);
    Digest d;
    int kept = 0;
    for (u32 round = 0; round < 300; ++round) {
        const i32 n = 3 + static_cast<i32>(r.Next() % (PAIR_LIST_MAX - 2));
        const double turn = static_cast<double>(r.Next() % 4000) / 10000.0 - 0.2;
        const double scale = 0.9 + static_cast<double>(r.Next() % 2000) / 10000.0;
        const double c = scale * std::cos(turn), sn = scale * std::sin(turn);
        const i32 shiftX = static_cast<i32>(r.Next() % 8000) - 4000, shiftY = static_cast<i32>(r.Next() % 8000) - 4000;
        const i32 turnAngle = static_cast<i32>(turn * 12868 / 3.14159265358979);
        std::vector<Point32> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        std::vector<i32> anglesA(static_cast<size_t>(n)), anglesB(static_cast<size_t>(n));
        for (i32 m = 0; m < n; ++m) {
            const size_t u = static_cast<size_t>(m);
            a[u] = Point32{static_cast<i32>(r.Next() % 22528), static_cast<i32>(r.Next() % 27648)};
            const bool outlier = r.Next() % 3 == 0;
            if (outlier) {
                b[u] = Point32{static_cast<i32>(r.Next() % 22528), static_cast<i32>(r.Next() % 27648)};
            } else {
                b[u] = Point32{static_cast<i32>(c * a[u].x - sn * a[u].y) + shiftX + static_cast<i32>(r.Next() % 400) - 200,
                               static_cast<i32>(sn * a[u].x + c * a[u].y) + shiftY + static_cast<i32>(r.Next() % 400) - 200};
            }
            anglesA[u] = static_cast<i32>(r.Next() % 25736) - 12868;
            anglesB[u] = anglesA[u] + turnAngle + static_cast<i32>(r.Next() % 1200) - 600 + (r.Next() % 4 == 0 ? 12868 : 0);
        }
        for (const u32 axial : {0u, 1u}) {
            TransformQ8 t{1, 2, 3, 4, 5, 6};
            u8 flags[PAIR_LIST_MAX];
            std::memset(flags, 0xA5, sizeof flags);
            i32 score = -7;
            const i32 minInliers = 3 + static_cast<i32>(round % 4);
            const i32 inliers = TripletMatchB(a.data(), b.data(), anglesB.data(), anglesA.data(), n, &t, flags, &score,
                                              minInliers, axial);
            kept += inliers > 0;
            d.Value(inliers);
            d.Value(score);
            d.Transform(t);
            d.Bytes(flags, sizeof flags);
        }
    }
    // Most lists give a hypothesis; the small ones and some planted angles
    // that fail the angle test do not.
    std::printf("triplet fit: %d of 600 lists kept a hypothesis\n", kept);
    EXPECT_GT(kept, 300);
    EXPECT_LT(kept, 600);
    ExpectPin("triplet fit", d.crc, 0x2132937bu);
}

TEST(DriverPins, DistanceRowsAndHammingOnRandomInputs) {
    Random r(0x5eed);
    u32 base[8];
    for (u32& b : base) b = r.Next();
    const i32 n = static_cast<i32>(DISTANCE_MAP_SIDE);
    const std::vector<FeaturePoint> stored = RandomPoints(r, base, n);
    const std::vector<FeaturePoint> probe = RandomPoints(r, base, n);

    {
        Digest d;
        for (u32 k = 0; k < 2000; ++k) {
            u32 p[4], q[4];
            for (u32 i = 0; i < 4; ++i) {
                p[i] = r.Next();
                q[i] = (k & 1) ? ~p[i] : r.Near(p[i]);
            }
            d.Value(DescriptorHamming(p, q, 1 + k % 4));
        }
        d.Value(DescriptorHamming(nullptr, base, 4));
        ExpectPin("hamming", d.crc, 0x2dfc318du);
    }

    {
        // Blocks and limits from "everything passes" to "most is cut at the
        // first stage", over maps that start filled.
        struct Limits {
            i32 first, twoStage, inner;
        };
        Digest d;
        for (const Limits l : {Limits{64, 200, 64}, Limits{20, 60, 20}, Limits{12, 40, 10}, Limits{6, 30, 8}}) {
            for (const auto& range : {std::vector<i32>{0, n, 0, n}, std::vector<i32>{10, 70, 40, 170}}) {
                PairDistanceBlock block{};
                block.width = 88;
                block.height = 108;
                block.storedFirst = range[0];
                block.storedEnd = range[1];
                block.probeFirst = range[2];
                block.probeEnd = range[3];
                block.firstLimit = l.first;
                block.twoStageLimit = l.twoStage;
                block.innerLimit = l.inner;
                std::vector<BestTwo> table(DISTANCE_MAP_SIDE, BestTwo{{DISTANCE_NONE, DISTANCE_NONE}, {-1, -1}});
                std::vector<u8> distance(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xEE);
                std::vector<u8> mirror(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xEE);
                PairDistanceRows(stored.data(), probe.data(), &block, table.data(), distance.data(), mirror.data());
                d.Vector(distance);
                d.Vector(mirror);
                for (const BestTwo& b : table)
                    for (i32 v : {b.distance[0], b.distance[1], b.index[0], b.index[1]}) d.Value(v);
            }
        }
        ExpectPin("distance rows", d.crc, 0xc7a1dfacu);
    }
}

}  // namespace
}  // namespace driver_test

// The pair builders: descriptor distances, the ratio test at its boundary,
// the spatial thinning, the three-stage distances with their mirrored form,
// the polarity split, the gates of the builders under a transform, and the
// refusal of sets the maps cannot take.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "pairing_fixture.h"

namespace pairing_test {
namespace {

TEST(DescriptorHamming, CountsTheDifferingBitsOfEveryWord) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        u32 p[6], q[6];
        int expected = 0;
        for (int w = 0; w < 6; ++w) {
            p[w] = rng();
            q[w] = rng() & rng();
            expected += std::popcount(p[w] ^ q[w]);
        }
        EXPECT_EQ(DescriptorHamming(p, q, 6), static_cast<u32>(expected));
    }
    const u32 ones[2] = {0xFFFFFFFFu, 0xFFFFFFFFu}, zeros[2] = {0, 0};
    EXPECT_EQ(DescriptorHamming(ones, zeros, 2), 64u);
    EXPECT_EQ(DescriptorHamming(ones, zeros, 0), 0u);
}

// ---------------------------------------------------------------------------
// SelectBestPairs. Columns are points of a probe set; each row of the table
// names its best column.

struct Row {
    i32 d1, j1, d2;
};

std::vector<BestTwo> Table(const std::vector<Row>& rows) {
    std::vector<BestTwo> t;
    for (const Row& r : rows) t.push_back(BestTwo{{r.d1, r.d2}, {r.j1, r.j1 >= 0 ? 99 : -1}});
    return t;
}

std::vector<PointPair> Select(const std::vector<FeaturePoint>& columns, const std::vector<Row>& rows, int n,
                              PairParams params = Params()) {
    const std::vector<BestTwo> table = Table(rows);
    std::vector<PointPair> out(static_cast<size_t>(n), PointPair{7, 7});
    SelectBestPairs(columns.data(), table.data(), static_cast<i32>(rows.size()), n, &params, out.data());
    return out;
}

std::vector<std::pair<int, int>> AsVector(const std::vector<PointPair>& list) {
    std::vector<std::pair<int, int>> v;
    for (const PointPair& p : list) v.push_back({p.stored, p.probe});
    return v;
}

TEST(SelectBestPairs, RatioTestAtItsBoundary) {
    // Kept exactly when numerator x d1 < denominator x d2.
    struct Case {
        i32 d1, d2, denominator;
        bool kept;
    } cases[] = {
        {18, 19, 38, true},   // 720 < 722
        {19, 20, 38, false},  // 760 = 760
        {20, 21, 38, false},  // 800 > 798
        {0, 1, 38, true},
        {0, 0, 38, false},                // two equal best columns: no pair
        {182, DISTANCE_NONE, 38, true},   // no second: 7280 < 7296
        {183, DISTANCE_NONE, 38, false},  // 7320
        {15, 19, 32, true},               // 600 < 608
        {16, 20, 32, false},              // 640 = 640
        {35, 39, 36, true},               // 1400 < 1404
        {36, 40, 36, false},              // 1440 = 1440
    };
    const std::vector<FeaturePoint> columns = {Point(10, 10, false)};
    for (const Case& c : cases) {
        const auto out = Select(columns, {{c.d1, 0, c.d2}}, 2, Params(c.denominator));
        const std::vector<std::pair<int, int>> expected = c.kept ? std::vector<std::pair<int, int>>{{0, 0}, {-1, -1}}
                                                                 : std::vector<std::pair<int, int>>{{-1, -1}, {-1, -1}};
        EXPECT_EQ(AsVector(out), expected) << "d1 " << c.d1 << " d2 " << c.d2 << " 40 : " << c.denominator;
    }
    // A row without a best column is skipped whatever its distances.
    EXPECT_EQ(AsVector(Select(columns, {{1, -1, 100}}, 1)), (std::vector<std::pair<int, int>>{{-1, -1}}));
}

TEST(SelectBestPairs, OnePairPerColumnPositionTheSmallerDistanceWins) {
    // Columns 0 and 1 lie 0.9 pixel apart, 2 exactly one pixel from 0.
    const std::vector<FeaturePoint> columns = {Point(10, 10, false), Point(10.9, 10, false), Point(11, 10, false),
                                               Point(40, 40, false)};
    using V = std::vector<std::pair<int, int>>;
    // The later, closer row replaces the earlier one in its place.
    EXPECT_EQ(AsVector(Select(columns, {{10, 0, 99}, {5, 3, 99}, {8, 1, 99}}, 3)), (V{{2, 1}, {1, 3}, {-1, -1}}));
    // The later, farther row is dropped; so is one with the same distance.
    EXPECT_EQ(AsVector(Select(columns, {{8, 0, 99}, {10, 1, 99}}, 2)), (V{{0, 0}, {-1, -1}}));
    EXPECT_EQ(AsVector(Select(columns, {{8, 0, 99}, {8, 1, 99}}, 2)), (V{{0, 0}, {-1, -1}}));
    // One pixel apart is not close.
    EXPECT_EQ(AsVector(Select(columns, {{8, 0, 99}, {10, 2, 99}}, 2)), (V{{0, 0}, {1, 2}}));
}

TEST(SelectBestPairs, ARowCloseToTwoKeptPairsReplacesTheFirstAndRemovesTheOther) {
    // Columns 0 and 2 are 1.5 pixels apart, column 4 lies between them.
    const std::vector<FeaturePoint> columns = {Point(10, 10, false), Point(30, 30, false), Point(11.5, 10, false),
                                               Point(50, 20, false), Point(10.75, 10, false)};
    using V = std::vector<std::pair<int, int>>;
    // Row 4 replaces row 0 in place; row 2 goes and the last entry (row 3)
    // takes its place.
    EXPECT_EQ(AsVector(Select(columns, {{10, 0, 99}, {3, 1, 99}, {12, 2, 99}, {4, 3, 99}, {5, 4, 99}}, 5)),
              (V{{4, 4}, {1, 1}, {3, 3}, {-1, -1}, {-1, -1}}));
    // When the removed pair is the last one the list just ends there.
    EXPECT_EQ(AsVector(Select(columns, {{10, 0, 99}, {3, 1, 99}, {12, 2, 99}, {5, 4, 99}}, 3)),
              (V{{3, 4}, {1, 1}, {-1, -1}}));
    // A close pair with a smaller distance seen first drops the row, even
    // when a later close pair has a larger one.
    EXPECT_EQ(AsVector(Select(columns, {{4, 0, 99}, {12, 2, 99}, {5, 4, 99}}, 3)), (V{{0, 0}, {1, 2}, {-1, -1}}));
}

TEST(SelectBestPairs, AFullListTakesASmallerDistanceInThePlaceOfTheLargest) {
    std::vector<FeaturePoint> columns;
    for (int k = 0; k < 6; ++k) columns.push_back(Point(8 + 9 * k, 20, false));
    using V = std::vector<std::pair<int, int>>;
    EXPECT_EQ(AsVector(Select(columns, {{9, 0, 99}, {7, 1, 99}, {8, 2, 99}, {3, 3, 99}, {10, 4, 99}}, 3)),
              (V{{3, 3}, {1, 1}, {2, 2}}));
    // Ties for the largest: the first goes.
    EXPECT_EQ(AsVector(Select(columns, {{9, 0, 99}, {7, 1, 99}, {9, 2, 99}, {3, 3, 99}}, 3)),
              (V{{3, 3}, {1, 1}, {2, 2}}));
}

TEST(PairSelectTop, RowsAreProbePointsAndPairsComeOutStoredFirst) {
    const std::vector<FeaturePoint> stored = {Point(10, 10, false), Point(40, 40, false)};
    // Probe 0 and 2 both pick stored 0: the smaller distance stays.
    const std::vector<BestTwo> table = Table({{6, 0, 99}, {4, 1, 99}, {5, 0, 99}});
    const PairParams params = Params();
    std::vector<PointPair> out(31, PointPair{7, 7});
    PairSelectTop(stored.data(), table.data(), 3, &params, out.data());
    int count = 0;
    EXPECT_EQ(Pairs(out.data(), 31, &count), (PairSet{{0, 2}, {1, 1}}));
    EXPECT_EQ(count, 2);
}

// ---------------------------------------------------------------------------
// PairDistanceRows.

// Makes q differ from p in exactly `count` bits of words [first, first + n).
void Differ(const u32* p, u32* q, int first, int n, int count) {
    for (int w = first; w < first + n; ++w) q[w] = p[w];
    for (int b = 0; b < count; ++b) q[first + b / 32] ^= 1u << (b % 32);
}

struct Distances {
    int h1, h2, profile, inner, reversed, mirror0;
};

// A stored and a probe point at those distances: h1 on bits 0-1, h2 on bits
// 2-3; profileBits/innerBits of the probe differ by profile/inner from the
// stored ones, its profileBitsReversed and first mirror word by reversed /
// mirror0.
std::pair<FeaturePoint, FeaturePoint> PointsAt(const Distances& d) {
    std::mt19937 rng(static_cast<unsigned>(d.h1 * 1000 + d.h2));
    FeaturePoint s = Point(20, 20, false), p = Point(20, 20, false);
    RandomDescriptor(&s, rng);
    RandomDescriptor(&p, rng);
    Differ(s.bits, p.bits, 0, 2, d.h1);
    Differ(s.bits, p.bits, 2, 2, d.h2);
    p.profileBits = s.profileBits ^ static_cast<u32>((1ull << d.profile) - 1);
    p.innerBits = s.innerBits ^ static_cast<u32>((1ull << d.inner) - 1);
    p.profileBitsReversed = s.profileBits ^ static_cast<u32>((1ull << d.reversed) - 1);
    const u32 m0 = s.innerBits ^ static_cast<u32>((1ull << d.mirror0) - 1);
    std::memcpy(p.mirror, &m0, 4);
    return {s, p};
}

TEST(PairDistanceRows, ThreeStagesDirectAndMirrored) {
    struct Case {
        Distances d;
        int distance;  // 255: no entry
        int mirrorFlag;
    } cases[] = {
        // Direct only (mirrored 64 - 10 + 5 = 59 > 47): 3 + 4 + 5 + 10.
        {{5, 10, 3, 4, 0, 0}, 22, 1},
        // Mirrored only (direct 65 > 47): 3 + 1 + (64 - 60 + 5).
        {{5, 60, 9, 9, 3, 1}, 13, 0},
        // Both: direct 2 + 0 + 32 = 34, mirrored 1 + 1 + 32 = 34; equal
        // totals count as mirrored.
        {{0, 32, 2, 0, 1, 1}, 34, 0},
        {{0, 32, 1, 0, 1, 1}, 33, 1},
        // First stage at its limit and beyond.
        {{23, 24, 0, 0, 9, 9}, 47, 1},
        {{24, 0, 0, 0, 0, 0}, 255, 0},
        // Second stage beyond the limit both ways (30 + 20 = 50, 64 - 20 +
        // 30 = 74).
        {{20, 30, 0, 0, 0, 0}, 255, 0},
    };
    for (const Case& c : cases) {
        const auto [s, p] = PointsAt(c.d);
        std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xFF), mirror(distances.size(), 0);
        BestTwo table{{DISTANCE_NONE, DISTANCE_NONE}, {-1, -1}};
        PairDistanceBlock block{64, 80, 0, 1, 0, 1, 23, 47, 16};
        PairDistanceRows(&s, &p, &block, &table, distances.data(), mirror.data());
        EXPECT_EQ(distances[0], c.distance) << "h1 " << c.d.h1 << " h2 " << c.d.h2;
        EXPECT_EQ(mirror[0], c.mirrorFlag) << "h1 " << c.d.h1 << " h2 " << c.d.h2;
        EXPECT_EQ(table.distance[0], c.distance == 255 ? DISTANCE_NONE : c.distance);
        EXPECT_EQ(table.index[0], c.distance == 255 ? -1 : 0);
    }
}

TEST(PairDistanceRows, KeepsTheBestTwoPerRowTheFirstOnTies) {
    std::mt19937 rng(2);
    FeaturePoint s = Point(20, 20, false);
    RandomDescriptor(&s, rng);
    // Probe points that differ from s only in bits 0-1, by h1 bits: their
    // distance is h1 (direct; mirrored is 64 + h1).
    const int h1[4] = {9, 4, 4, 8};
    FeaturePoint probe[4];
    for (int k = 0; k < 4; ++k) {
        probe[k] = s;
        Differ(s.bits, probe[k].bits, 0, 2, h1[k]);
    }
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xFF), mirror(distances.size(), 0);
    BestTwo table{{DISTANCE_NONE, DISTANCE_NONE}, {-1, -1}};
    PairDistanceBlock block{64, 80, 0, 1, 0, 4, 23, 47, 16};
    PairDistanceRows(&s, probe, &block, &table, distances.data(), mirror.data());
    EXPECT_EQ(table.distance[0], 4);
    EXPECT_EQ(table.index[0], 1);
    EXPECT_EQ(table.distance[1], 4);
    EXPECT_EQ(table.index[1], 2);
    EXPECT_EQ(std::vector<int>(distances.begin(), distances.begin() + 4), (std::vector<int>{9, 4, 4, 8}));
}

TEST(PairDistanceRows, RangesBeyondTheMapsWriteNothing) {
    std::vector<FeaturePoint> points(181);
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xFF), mirror(distances.size(), 0);
    std::vector<BestTwo> table(181, BestTwo{{DISTANCE_NONE, DISTANCE_NONE}, {-1, -1}});
    PairDistanceBlock block{64, 80, 0, 181, 0, 1, 23, 47, 16};
    PairDistanceRows(points.data(), points.data(), &block, table.data(), distances.data(), mirror.data());
    block = PairDistanceBlock{64, 80, 0, 1, 0, 181, 23, 47, 16};
    PairDistanceRows(points.data(), points.data(), &block, table.data(), distances.data(), mirror.data());
    for (u8 d : distances) ASSERT_EQ(d, 0xFF);
    EXPECT_EQ(table[0].index[0], -1);
}

// ---------------------------------------------------------------------------
// Polarity and the builders.

// A stored set of 24 points (12 dark, 12 bright) with random descriptors,
// and a probe holding each of them under the identity with the other
// polarity (the same descriptor), plus, when `twins`, each of them again
// with its own polarity 1.25 pixels away and 3 main bits flipped.
struct MirrorPolarity {
    OwnedSet stored, probe;
    explicit MirrorPolarity(bool twins) {
        std::mt19937 rng(17);
        for (int k = 0; k < 24; ++k) {
            FeaturePoint s = Point(10 + (k % 6) * 9, 10 + (k / 6) * 14, k % 2 == 1);
            s.zone = k < 6 ? 1 : (k >= 18 ? 2 : 0);
            RandomDescriptor(&s, rng);
            stored.points.push_back(s);
            FeaturePoint opposite = s;
            opposite.kind ^= FEATURE_POINT_BRIGHT;
            probe.points.push_back(opposite);
            if (twins) {
                FeaturePoint same = s;
                same.x = static_cast<u16>(same.x + 320);
                FlipMainBits(&same, 3, rng);
                probe.points.push_back(same);
            }
        }
        stored.set();
        probe.set();
    }
};

bool Dark(const FeatureSet* s, int i) { return (s->points[i].kind & FEATURE_POINT_POLARITY_MASK) == 0; }

// Runs every identification builder; returns all pairs they made.
std::vector<std::pair<int, int>> AllIdentificationPairs(FeatureSet* stored, FeatureSet* probe) {
    const PairParams params = Params();
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE), mirror(distances.size());
    std::vector<std::pair<int, int>> all;
    // Type 0 lists hold 31 pairs.
    auto take = [&](const std::vector<PointPair>& list) {
        for (const auto& pair : Pairs(list.data(), 31)) all.push_back(pair);
    };
    std::vector<PointPair> a = EmptyList(), b = EmptyList(), c = EmptyList(), d = EmptyList(), e = EmptyList(),
                           f = EmptyList();
    PairByDescriptorsB(stored, probe, nullptr, a.data(), &params, 0, distances.data(), mirror.data());
    take(a);
    PairByDistanceMap(stored, probe, b.data(), &params, distances.data());
    take(b);
    PairByTransformA(stored, probe, c.data(), &kTransformIdentity, &params, 0, distances.data());
    take(c);
    PairByTransformC(stored, probe, d.data(), &kTransformIdentity, &params, 0);
    take(d);
    PairByZones(stored, probe, e.data(), f.data(), &params, 0, distances.data(), mirror.data());
    take(e);
    take(f);
    return all;
}

TEST(Pairing, DarkAndBrightPointsNeverPair) {
    // The exact copies of the other polarity never pair.
    {
        MirrorPolarity m(false);
        FeatureSet* stored = m.stored.set();
        FeatureSet* probe = m.probe.set();
        for (const auto& [i, j] : AllIdentificationPairs(stored, probe)) {
            EXPECT_EQ(Dark(stored, i), Dark(probe, j)) << i << " " << j;
            EXPECT_FALSE(stored->points[i].x == probe->points[j].x && stored->points[i].y == probe->points[j].y);
        }
    }
    // With a near copy of its own polarity beside each, those pair instead.
    MirrorPolarity m(true);
    FeatureSet* stored = m.stored.set();
    FeatureSet* probe = m.probe.set();
    const auto all = AllIdentificationPairs(stored, probe);
    int twins = 0;
    for (const auto& [i, j] : all) {
        EXPECT_EQ(Dark(stored, i), Dark(probe, j)) << i << " " << j;
        twins += stored->points[i].y == probe->points[j].y && stored->points[i].x + 320 == probe->points[j].x;
    }
    EXPECT_GT(twins, 60);
}

TEST(PairByDescriptorsB, StartsBothMapsEmpty) {
    // Entries left from another slot would read as candidates later.
    MirrorPolarity m(true);
    FeatureSet* stored = m.stored.set();
    FeatureSet* probe = m.probe.set();
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0), mirror(distances.size(), 1);
    const PairParams params = Params();
    std::vector<PointPair> list = EmptyList();
    PairByDescriptorsB(stored, probe, nullptr, list.data(), &params, 0, distances.data(), mirror.data());
    for (u32 i = 0; i < DISTANCE_MAP_SIDE; ++i) {
        for (u32 j = 0; j < DISTANCE_MAP_SIDE; ++j) {
            const size_t cell = static_cast<size_t>(i) * DISTANCE_MAP_SIDE + j;
            const bool compared = static_cast<i32>(i) < stored->pointCount && static_cast<i32>(j) < probe->pointCount &&
                                  Dark(stored, static_cast<int>(i)) == Dark(probe, static_cast<int>(j));
            if (!compared) {
                ASSERT_EQ(distances[cell], 0xFF) << i << ", " << j;
                ASSERT_EQ(mirror[cell], 0) << i << ", " << j;
            }
        }
    }
}

TEST(PairByDescriptorsA, EnrolmentComparesEveryPointWithEveryPoint) {
    // Enrolment pairing has no polarity split: the exact copies of the other
    // polarity pair (31 at most).
    MirrorPolarity m(false);
    std::vector<PointPair> pairs = EmptyList(31);
    FeatureSet* stored = m.stored.set();
    FeatureSet* probe = m.probe.set();
    EXPECT_EQ(PairByDescriptorsA(stored, probe, pairs.data()), 24);
    for (const PointPair& p : pairs) {
        if (p.stored < 0) continue;
        EXPECT_EQ(stored->points[p.stored].x, probe->points[p.probe].x);
        EXPECT_EQ(stored->points[p.stored].y, probe->points[p.probe].y);
    }
}

TEST(PairByDescriptorsA, KeepsAtMost31PairsWithTheSmallestDistances) {
    std::mt19937 rng(5);
    OwnedSet stored, probe;
    for (int k = 0; k < 40; ++k) {
        FeaturePoint s = Point(6 + (k % 8) * 7, 6 + (k / 8) * 14, false);
        RandomDescriptor(&s, rng);
        s.profileBitsReversed = 0;  // enrolment form
        stored.points.push_back(s);
        FeaturePoint p = s;
        FlipMainBits(&p, k / 4, rng);  // rising distances
        probe.points.push_back(p);
    }
    std::vector<PointPair> pairs = EmptyList(31);
    EXPECT_EQ(PairByDescriptorsA(stored.set(), probe.set(), pairs.data()), 31);
    for (const PointPair& p : pairs) {
        EXPECT_EQ(p.stored, p.probe);
        EXPECT_LT(p.stored / 4, 8);  // the 31 smallest distances are k < 32
    }
}

TEST(Pairing, SetsTheMapsCannotTakeAreRefused) {
    std::mt19937 rng(9);
    OwnedSet big, small;
    for (int k = 0; k < 181; ++k) {
        FeaturePoint p = Point(5 + k % 50, 5 + k / 50 * 10, false);
        RandomDescriptor(&p, rng);
        big.points.push_back(p);
    }
    small.points.assign(big.points.begin(), big.points.begin() + 20);
    FeatureSet* b = big.set();
    FeatureSet* s = small.set();
    const PairParams params = Params();
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0x55), mirror(distances.size(), 0x55);
    for (const auto& [stored, probe] : {std::pair{b, s}, std::pair{s, b}}) {
        std::vector<PointPair> list = EmptyList();
        EXPECT_EQ(PairByDescriptorsB(stored, probe, nullptr, list.data(), &params, 0, distances.data(), mirror.data()),
                  0);
        EXPECT_TRUE(Pairs(list.data(), 31).empty());
        EXPECT_EQ(PairByDescriptorsA(stored, probe, list.data()), 0);
        EXPECT_EQ(PairByTransformA(stored, probe, list.data(), &kTransformIdentity, &params, 0, distances.data()), 0);
        EXPECT_EQ(PairByTransformC(stored, probe, list.data(), &kTransformIdentity, &params, 0), 0);
        EXPECT_EQ(PairByDistanceMap(stored, probe, list.data(), &params, distances.data()), 0);
    }
    for (u8 v : distances) ASSERT_EQ(v, 0x55);
    // A dark count above the point count.
    s->darkCount = 21;
    std::vector<PointPair> list = EmptyList();
    EXPECT_EQ(PairByDescriptorsB(s, s, nullptr, list.data(), &params, 0, distances.data(), mirror.data()), 0);
    s->darkCount = 20;
    EXPECT_EQ(PairByDescriptorsB(s, s, nullptr, list.data(), &params, 0, distances.data(), mirror.data()), 20);
    // Types 9 and 18 (their descriptor layout is not built) pair nothing.
    EXPECT_EQ(PairByDescriptorsB(s, s, nullptr, list.data(), &params, 9, distances.data(), mirror.data()), 0);
    EXPECT_EQ(PairByDescriptorsB(s, s, nullptr, list.data(), &params, 18, distances.data(), mirror.data()), 0);
}

TEST(PairByDescriptorsB, KeepsFortyTwoPairsForTheTypesThatAskForThem) {
    std::mt19937 rng(21);
    OwnedSet set;
    for (int k = 0; k < 60; ++k) {
        FeaturePoint p = Point(5 + (k % 10) * 5.5, 5 + (k / 10) * 12, k % 3 == 0);
        RandomDescriptor(&p, rng);
        set.points.push_back(p);
    }
    FeatureSet* s = set.set();
    const PairParams params = Params();
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE), mirror(distances.size());
    for (u32 type : {0u, 2u, 7u, 10u, 12u, 13u, 16u, 22u, 24u}) {
        std::vector<PointPair> list = EmptyList();
        const int expected = (type == 12 || type == 13 || type == 16 || type == 22) ? 42 : 31;
        EXPECT_EQ(PairByDescriptorsB(s, s, nullptr, list.data(), &params, type, distances.data(), mirror.data()),
                  expected)
            << "type " << type;
        for (int k = 0; k < expected; ++k) EXPECT_EQ(list[k].stored, list[k].probe);
    }
}

// ---------------------------------------------------------------------------
// Builders under a transform. One stored point at a chosen place, probe
// points around it; T moves probe points 2 pixels right and 3 down.

const TransformQ8 kShift = {256, 0, 512, 0, 256, 768};

struct UnderTransform {
    OwnedSet stored{64, 80}, probe{64, 80};
    std::vector<u8> distances = std::vector<u8>(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xFF);
    std::mt19937 rng{4};
    void Stored(double x, double y) {
        FeaturePoint s = Point(x, y, false);
        RandomDescriptor(&s, rng);
        stored.points = {s};
    }
    // A probe point whose image under kShift lies at (x, y), with a map
    // distance and inner words `inner` bits away from the stored point's.
    void Probe(double x, double y, int mapDistance, int inner = 0) {
        FeaturePoint p = Point(x - 2, y - 3, false);
        RandomDescriptor(&p, rng);
        const FeaturePoint& s = stored.points[0];
        p.innerBits = s.innerBits ^ static_cast<u32>((1ull << std::min(inner, 32)) - 1);
        p.innerProfileBits = s.innerProfileBits ^ static_cast<u32>(inner > 32 ? (1ull << (inner - 32)) - 1 : 0);
        std::memset(p.mirror, 0xA5, sizeof p.mirror);
        distances[probe.points.size()] = static_cast<u8>(mapDistance);
        probe.points.push_back(p);
    }
    PairSet RunA() {
        std::vector<PointPair> list = EmptyList();
        const PairParams params = Params();
        PairByTransformA(stored.set(), probe.set(), list.data(), &kShift, &params, 0, distances.data());
        return Pairs(list.data(), 31);
    }
    PairSet RunC() {
        std::vector<PointPair> list = EmptyList();
        const PairParams params = Params();
        PairByTransformC(stored.set(), probe.set(), list.data(), &kShift, &params, 0);
        return Pairs(list.data(), 31);
    }
};

TEST(PairByTransformA, CandidatesLieNearTheStoredPointUnderTheTransform) {
    // Stored point at (30, 40); probe candidates 21 pixels away on an axis
    // compete, 21.1 not; a map entry of 255 never does.
    struct Case {
        double x, y;
        int map;
        bool pairs;
    } cases[] = {
        {30, 40, 10, true},
        {51, 40, 10, true},
        {30, 19, 10, true},
        {51.0625, 40, 10, false},
        {30, 61.0625, 10, false},
        {30, 40, 255, false},
        {30, 40, 182, true},
        // Within 21 on both axes (a square, not a disc).
        {50, 60, 10, true},
    };
    for (const Case& c : cases) {
        UnderTransform u;
        u.Stored(30, 40);
        u.Probe(c.x, c.y, c.map);
        EXPECT_EQ(u.RunA(), (c.pairs ? PairSet{{0, 0}} : PairSet{})) << c.x << ", " << c.y << " map " << c.map;
    }
}

TEST(PairByTransformA, BordersOfBothFrames) {
    // The stored point must lie strictly 5 pixels inside the 64 x 80 probe
    // frame when mapped back (x - 2, y - 3, rounded): 7.5 maps to 5.5 -> 6,
    // 7 to 5; 60.4375 to 58, 60.5 to 59.
    struct Stored {
        double x, y;
        bool considered;
    } stored[] = {{8, 20, true},       {7.5, 20, true},   {7, 20, false},      {30, 8, false},   {30, 8.5, true},
                  {60.4375, 40, true}, {60.5, 40, false}, {30, 77.4375, true}, {30, 77.5, false}};
    for (const Stored& s : stored) {
        UnderTransform u;
        u.Stored(s.x, s.y);
        u.Probe(std::min(std::max(s.x, 10.0), 55.0), std::min(std::max(s.y, 10.0), 70.0), 10);
        EXPECT_EQ(u.RunA(), (s.considered ? PairSet{{0, 0}} : PairSet{})) << s.x << ", " << s.y;
    }
    // The probe point's image, rounded, at least 6 inside the left and top
    // of the stored frame and below width - 4, height - 4.
    struct ProbeCase {
        double x, y;
        bool pairs;
    } probes[] = {{6, 30, true},       {5.5, 30, true},   {5.4375, 30, false}, {30, 5.4375, false},
                  {59.4375, 30, true}, {59.5, 30, false}, {30, 75.4375, true}, {30, 75.5, false}};
    for (const ProbeCase& p : probes) {
        UnderTransform u;
        u.Stored(std::min(std::max(p.x, 20.0), 45.0), std::min(std::max(p.y, 20.0), 60.0));
        u.Probe(p.x, p.y, 10);
        EXPECT_EQ(u.RunA(), (p.pairs ? PairSet{{0, 0}} : PairSet{})) << p.x << ", " << p.y;
    }
}

TEST(PairByTransformA, TheMapDistancesCompeteWithTheRatioTest) {
    UnderTransform u;
    u.Stored(30, 40);
    u.Probe(31, 40, 20);
    u.Probe(35, 40, 19);  // best, and 40 x 19 = 760 = 38 x 20: no pair
    EXPECT_EQ(u.RunA(), PairSet{});
    UnderTransform v;
    v.Stored(30, 40);
    v.Probe(31, 40, 20);
    v.Probe(35, 40, 18);
    EXPECT_EQ(v.RunA(), (PairSet{{0, 1}}));
}

TEST(PairByTransformC, InnerDistanceUpToTheLimitWithoutTheMap) {
    for (int inner : {0, 15, 16, 17, 40}) {
        UnderTransform u;
        u.Stored(30, 40);
        u.Probe(30, 40, 255, inner);
        EXPECT_EQ(u.RunC(), (inner <= 16 ? PairSet{{0, 0}} : PairSet{})) << inner;
    }
    // The mirror words count when they are nearer.
    UnderTransform u;
    u.Stored(30, 40);
    u.Probe(30, 40, 255, 40);
    const FeaturePoint& s = u.stored.points[0];
    FeaturePoint& p = u.probe.points[0];
    const u32 words[2] = {s.innerBits ^ 0xFFu, s.innerProfileBits ^ 0x1u};  // 9 bits
    std::memcpy(p.mirror, words, 8);
    EXPECT_EQ(u.RunC(), (PairSet{{0, 0}}));
}

TEST(PairByZones, PairsStayInsideTheirBand) {
    std::mt19937 rng(8);
    OwnedSet stored, probe;
    for (int k = 0; k < 12; ++k) {
        FeaturePoint s = Point(8 + k * 4, k < 4 ? 8 : (k < 8 ? 40 : 72), k % 2 == 0);
        s.zone = k < 4 ? 1 : (k < 8 ? 0 : 2);
        RandomDescriptor(&s, rng);
        stored.points.push_back(s);
        FeaturePoint p = s;  // inner words equal, mirror words far
        std::memset(p.mirror, 0x5A, sizeof p.mirror);
        p.bits[0] ^= 1;
        probe.points.push_back(p);
    }
    // One probe point of the top band carries a stored point of the bottom
    // band's descriptor.
    probe.points[1].innerBits = stored.points[9].innerBits;
    probe.points[1].innerProfileBits = stored.points[9].innerProfileBits;
    FeatureSet* s = stored.set();
    FeatureSet* p = probe.set();
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0), mirror(distances.size(), 1);
    const PairParams params = Params();
    std::vector<PointPair> top = EmptyList(), bottom = EmptyList();
    PairByZones(s, p, top.data(), bottom.data(), &params, 0, distances.data(), mirror.data());
    auto zoneOf = [](const FeatureSet* f, int i) { return f->points[i].zone; };
    int count = 0;
    for (const auto& [i, j] : Pairs(top.data(), 31, &count)) {
        EXPECT_EQ(zoneOf(s, i), 1u);
        EXPECT_EQ(zoneOf(p, j), 1u);
        EXPECT_EQ(s->points[i].x, p->points[j].x);
    }
    EXPECT_EQ(count, 3);  // the fourth top point carries a bottom descriptor
    for (const auto& [i, j] : Pairs(bottom.data(), 31, &count)) {
        EXPECT_EQ(zoneOf(s, i), 2u);
        EXPECT_EQ(zoneOf(p, j), 2u);
        EXPECT_EQ(s->points[i].x, p->points[j].x);
    }
    EXPECT_EQ(count, 4);
    // Where the mirror map says mirrored, the mirror words are compared.
    std::fill(mirror.begin(), mirror.end(), 0);
    PairByZones(s, p, top.data(), bottom.data(), &params, 0, distances.data(), mirror.data());
    EXPECT_TRUE(Pairs(top.data(), 31).empty());
    EXPECT_TRUE(Pairs(bottom.data(), 31).empty());
}

TEST(PairByDistanceMap, PairsByProbeColumnWithinEachPolarityBlock) {
    OwnedSet stored, probe;
    for (int k = 0; k < 4; ++k) {
        stored.points.push_back(Point(10 + 10 * k, 20, k >= 2));
        probe.points.push_back(Point(10 + 10 * k, 20, k >= 2));
    }
    FeatureSet* s = stored.set();
    FeatureSet* p = probe.set();
    std::vector<u8> distances(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE, 0xFF);
    auto at = [&](int i, int j) -> u8& { return distances[static_cast<size_t>(i) * DISTANCE_MAP_SIDE + j]; };
    at(0, 0) = 10;
    at(1, 0) = 30;
    at(1, 1) = 12;
    at(0, 1) = 20;
    at(2, 3) = 5;
    at(3, 3) = 9;
    at(3, 2) = 191;
    at(0, 3) = 1;  // across the blocks: never read
    const PairParams params = Params();
    std::vector<PointPair> list = EmptyList(31);
    // Probe 3 takes stored 2 (5 against 9: 200 < 342); probe 2's only entry
    // 191 passes the test against no second (7640 >= 7296: no).
    EXPECT_EQ(PairByDistanceMap(s, p, list.data(), &params, distances.data()), 3);
    EXPECT_EQ(Pairs(list.data(), 31), (PairSet{{0, 0}, {1, 1}, {2, 3}}));
}

}  // namespace
}  // namespace pairing_test

// Keypoint records: the descriptor bytes between stored and in-memory order
// (expected bytes worked out by hand from the nibble rule), the keypoint
// parameter block and the per-type match parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "match/match_api.h"

namespace {

// Hand-filled records go through the match library's pack, unpack and init functions, and the
// resulting fields are compared with literal values. The descriptor tests share kStored and
// kMemory, the same 16 bytes in the two orders, and check unpack against pack in both directions.
// The init tests first fill the struct with a non-zero pattern, so a checked field that the init
// function forgets to set fails its comparison.
std::vector<u8> BitsBytes(const FeaturePoint& p) {
    std::vector<u8> v(16);
    std::memcpy(v.data(), p.bits, 16);
    return v;
}

// The remaining fields start at zero, so a test sets just those whose handling it checks.
FeaturePoint WithBits(const std::vector<u8>& bytes) {
    FeaturePoint p{};
    std::memcpy(p.bits, bytes.data(), 16);
    return p;
}

// With the first two stored bytes 0x01 and 0x23, lo is 0x21 and hi is 0x03. The pattern starts
// with 0, so memory byte 0 is 0x21 and byte 8 is 0x03. The next pair, 0x45 and 0x67, falls on a 1
// and swaps places: byte 1 is hi 0x47 and byte 9 is lo 0x65.
const std::vector<u8> kStored = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
// Pairs (a, b) of stored bytes mixed into lo = b's high nibble and a's low
// one, hi = a's high nibble and b's low one; byte i takes lo where the
// pattern 0 1 1 0 1 0 0 1 holds 0, byte 8 + i the other.
const std::vector<u8> kMemory = {0x21, 0x47, 0x8B, 0xED, 0x12, 0x74, 0xB8, 0xDE,
                                 0x03, 0x65, 0xA9, 0xCF, 0x30, 0x56, 0x9A, 0xFC};

TEST(PointsUnpackFields, ShufflesStoredBytesIntoMemoryOrder) {
    FeaturePoint p = WithBits(kStored);
    p.profileBits = 0x12345678;
    // Stale content that mode 0 must overwrite with zero, not leave in place.
    p.profileBitsReversed = 0xDEADBEEF;
    PointsUnpackFields(&p, 0);
    EXPECT_EQ(BitsBytes(p), kMemory);
    EXPECT_EQ(p.profileBits, 0x12345678u);
    EXPECT_EQ(p.profileBitsReversed, 0u);
    // Packing is the exact inverse of the shuffle, so the record returns to its stored bytes
    // without a second copy being kept.
    PointsPackFields(&p);
    EXPECT_EQ(BitsBytes(p), kStored);
    EXPECT_EQ(p.profileBitsReversed, 0u);
}

TEST(PointsUnpackFields, IdentificationAddsTheReversedAndMirroredForms) {
    FeaturePoint p = WithBits(kStored);
    p.profileBits = 0x12345678;
    p.innerBits = 0x44332211;
    p.innerProfileBits = 0x88776655;
    PointsUnpackFields(&p, 1);
    EXPECT_EQ(BitsBytes(p), kMemory);
    // The 32 bits of profileBits in opposite order, bit 0 becoming bit 31. It is not a byte swap,
    // which would give 0x78563412.
    EXPECT_EQ(p.profileBitsReversed, 0x1E6A2C48u);
    // B0 to B3 are the bytes of innerBits from the lowest up, P0 to P3 those of innerProfileBits.
    // The middle two B bytes are inverted: 0x22 becomes 0xDD and 0x33 becomes 0xCC. The P bytes
    // run from the highest down.
    const u8 mirror[8] = {0x11, 0xDD, 0xCC, 0x44, 0x88, 0x77, 0x66, 0x55};  // B0 ~B1 ~B2 B3 P3 P2 P1 P0
    EXPECT_EQ(std::memcmp(p.mirror, mirror, 8), 0);
    // Mode 0 leaves the mirror as the descriptor builder left it.
    FeaturePoint q = WithBits(kStored);
    q.mirror[3] = 7;
    PointsUnpackFields(&q, 0);
    EXPECT_EQ(q.mirror[3], 7);
}

// The opposite direction to the first test: the random words count as memory order, so pack runs
// first. Together the two tests require each function to undo the other.
TEST(PointsUnpackFields, UnpackAfterPackRestoresRandomBits) {
    std::mt19937 rng(3);
    for (int n = 0; n < 1000; ++n) {
        FeaturePoint p{};
        for (u32& w : p.bits) w = static_cast<u32>(rng());
        const FeaturePoint before = p;
        PointsPackFields(&p);
        PointsUnpackFields(&p, 0);
        ASSERT_EQ(std::memcmp(p.bits, before.bits, 16), 0) << n;
    }
}

TEST(KeypointParamsInit, TypeTable) {
    struct Row {
        u32 type, candidates, retry, scale, mainCount, mainStride;
    };
    // Types 9 and 18 take 64 samples at stride 2 where the others take 32 at stride 4, so count
    // times stride stays 128. The candidate limit is 300 except for type 2 (450) and type 3 (600).
    const Row rows[] = {
        {0, 300, 0, 110078, 32, 4},  {2, 450, 0, 110078, 32, 4},  {3, 600, 0, 110078, 32, 4},
        {6, 300, 1, 110078, 32, 4},  {7, 300, 1, 98862, 32, 4},   {10, 300, 1, 98862, 32, 4},
        {24, 300, 1, 98862, 32, 4},  {62, 300, 0, 110078, 32, 4}, {63, 300, 0, 110078, 32, 4},
        {12, 300, 1, 110078, 32, 4}, {9, 300, 0, 110078, 64, 2},  {18, 300, 0, 110078, 64, 2},
    };
    for (const Row& r : rows) {
        KeypointParams p;
        std::memset(&p, 0xA5, sizeof p);
        // The last three arguments are the point limit, quality and coverage. Their distinct
        // values show up any mix-up between the fields they land in.
        KeypointParamsInit(&p, r.type, 150, 77, 88);
        EXPECT_EQ(p.type, r.type);
        EXPECT_EQ(p.maxPoints, 150u);
        EXPECT_EQ(p.maxCandidates, r.candidates) << r.type;
        EXPECT_EQ(p.edgeRatio, 40u);
        EXPECT_EQ(p.retry, r.retry) << r.type;
        EXPECT_EQ(p.descriptorScale, r.scale) << r.type;
        EXPECT_EQ(p.mainProfile.count, r.mainCount);
        EXPECT_EQ(p.mainProfile.stride, r.mainStride);
        EXPECT_EQ(p.mainProfile.unused, 0u);
        EXPECT_EQ(p.innerProfile.count, 32u);
        EXPECT_EQ(p.innerProfile.stride, 1u);
        EXPECT_EQ(p.innerProfile.unused, 0u);
        EXPECT_EQ(p.carried, 120u);
        EXPECT_EQ(p.quality, 77u);
        EXPECT_EQ(p.coverage, 88u);
    }
}

TEST(MatchParamsInit, TypeTableAndAreaScale) {
    struct Row {
        u32 type, cols, rows;
        i32 a, b, c, areaScale;
        u32 groupA, groupB;
    };
    // areaScale is the frame area relative to 9504 pixels in 1/256 units, rounded down: 80 x 64
    // gives 256 x 5120 / 9504 = 137.9, stored as 137, and 176 x 54 is exactly 256. The two groups
    // are independent flags: type 13 is in both, type 9 in neither.
    const Row rows[] = {
        {0, 104, 88, 23, 47, -1, 246, 0, 0},    // 256 x 9152 / 9504
        {2, 132, 112, 23, 47, -1, 398, 0, 0},
        {7, 176, 54, 23, 47, -1, 256, 1, 0},
        {10, 80, 64, 23, 47, -1, 137, 1, 0},
        {24, 80, 64, 23, 47, -1, 137, 1, 0},
        {63, 120, 68, 23, 47, -1, 219, 1, 0},
        {13, 80, 64, 23, 47, -1, 137, 1, 1},
        {12, 80, 64, 23, 47, -1, 137, 0, 1},
        {9, 80, 64, 22, 45, 120, 137, 0, 0},
        {18, 80, 64, 22, 45, 100, 137, 0, 1},
    };
    for (const Row& r : rows) {
        MatchParams p;
        std::memset(&p, 0xA5, sizeof p);
        MatchParamsInit(&p, r.type, r.cols, r.rows);
        EXPECT_EQ(p.thresholdOffset, 0);
        EXPECT_EQ(p.thresholdOffset2, 0);
        EXPECT_EQ(p.minFallbackPairs, 5);
        EXPECT_EQ(p.reservedThreshold, 218);
        EXPECT_EQ(p.studyAddFlag, 0u);
        EXPECT_EQ(p.studyRingFlag, 0u);
        EXPECT_EQ(p.pairParamA, r.a) << r.type;
        EXPECT_EQ(p.pairParamB, r.b) << r.type;
        EXPECT_EQ(p.ratioNumerator, 40);
        EXPECT_EQ(p.ratioDenominator, 38);
        EXPECT_EQ(p.pairParamC, r.c) << r.type;
        EXPECT_EQ(p.pairParamD, 16);
        EXPECT_EQ(p.areaScale, r.areaScale) << r.type;
        EXPECT_EQ(p.matchAllSlots, 1u);
        EXPECT_EQ(p.sensorType, r.type);
        EXPECT_EQ(p.typeGroupA, r.groupA) << r.type;
        EXPECT_EQ(p.typeGroupB, r.groupB) << r.type;
        EXPECT_EQ(p.probeTag, 0u);
        EXPECT_EQ(p.identifyMode, 0u);
        EXPECT_EQ(p.levelWord, 0u);
        // The pairing limits are read out of the match parameters, so firstLimit has to follow the
        // type's pairParamA (23 or 22), while innerLimit is 16 for each row.
        const PairParams pair = PairParamsOf(&p);
        EXPECT_EQ(pair.firstLimit, r.a);
        EXPECT_EQ(pair.innerLimit, 16);
    }
}

TEST(MatchResultInit, NoMatchAndIdentityTransforms) {
    MatchResult r;
    std::memset(&r, 0x5A, sizeof r);
    MatchResultInit(&r);
    EXPECT_EQ(r.matchedSlot, -1);
    EXPECT_EQ(r.bestPairs, 0);
    EXPECT_EQ(r.bestBasePairs, 0);
    EXPECT_EQ(r.matchFlag, 0u);
    EXPECT_EQ(r.updateFlag, 0u);
    EXPECT_EQ(r.baseSeen, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.levelWord, 0u);
    // Compared as raw bytes, so all the fields of the transform must equal the identity, not just
    // the diagonal.
    EXPECT_EQ(std::memcmp(&r.bestTransform, &kTransformIdentity, sizeof(TransformQ8)), 0);
    EXPECT_EQ(std::memcmp(&r.baseTransform, &kTransformIdentity, sizeof(TransformQ8)), 0);
    for (const MatchSlotEntry& s : r.slots) {
        EXPECT_EQ(s.score, 0);
        // The slot entries start with a zero m11, unlike the two result transforms above, which
        // start as the identity. Code that reads an entry must not take an unfilled one for an
        // identity map.
        EXPECT_EQ(s.transform.m11, 0);
    }
}

}  // namespace

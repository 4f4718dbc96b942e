// Feature extraction on synthetic touches of every reached sensor type, in
// both modes: the invariants of the extracted set (sizes, point ranges and
// rounding, the dark points in front, points on the texture mask, the fields
// each mode fills, the bitmaps and masks and their agreement), determinism
// and the refill of a used set, the point limits, and the steps that a
// condition record or an image tag with a map switch on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "extract_support.h"

namespace {

using namespace extract_support;

struct Reached {
    u32 type;
    u32 width;   // working image
    u32 height;
    bool pointsOnMask;  // points off the texture mask are removed
};

const Reached kReached[] = {
    {0, 104, 88, true}, {2, 132, 112, false}, {7, 176, 54, true}, {10, 80, 64, true}, {24, 80, 64, true},
};

class ExtractTest : public ::testing::Test {
protected:
    // The modules extraction keeps state in (the template object model's
    // reset of the matching API is not needed here).
    void SetUp() override {
        ConditionStepStateReset();
        KeypointScratchReset();
        MaskHistoryReset();
    }
};

u32 Reversed(u32 v) {
    u32 r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
}

u32 Polarity(const FeaturePoint& p) { return p.kind & FEATURE_POINT_POLARITY_MASK; }

std::vector<u8> Bytes(const ImageBuffer* image) {
    return image == nullptr ? std::vector<u8>() : std::vector<u8>(image->data, image->data + image->byteSize);
}

// Everything extraction writes, compared field by field.
void ExpectSameSet(const FeatureSet& a, const FeatureSet& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    ASSERT_EQ(a.pointCount, b.pointCount);
    EXPECT_EQ(a.darkCount, b.darkCount);
    EXPECT_EQ(std::memcmp(a.points, b.points, sizeof(FeaturePoint) * a.pointCount), 0);
    EXPECT_EQ(std::memcmp(a.coherence, b.coherence, sizeof a.coherence), 0);
    EXPECT_EQ(std::memcmp(a.blockMask, b.blockMask, sizeof a.blockMask), 0);
    EXPECT_EQ(Bytes(a.brightBits), Bytes(b.brightBits));
    EXPECT_EQ(Bytes(a.ridgeBits), Bytes(b.ridgeBits));
    EXPECT_EQ(Bytes(a.brightBits55), Bytes(b.brightBits55));
    EXPECT_EQ(Bytes(a.maskImage), Bytes(b.maskImage));
    EXPECT_EQ(Bytes(a.maskBits), Bytes(b.maskBits));
    const u32 n = a.width * a.height;
    EXPECT_EQ(std::memcmp(a.maskCopy, b.maskCopy, n), 0);
    EXPECT_EQ(std::memcmp(a.densityMap, b.densityMap, n), 0);
    EXPECT_EQ(std::memcmp(a.imageCopy, b.imageCopy, n), 0);
    EXPECT_EQ(a.tagWord, b.tagWord);
    EXPECT_EQ(a.denseArea, b.denseArea);
    EXPECT_EQ(a.densityClass, b.densityClass);
    EXPECT_EQ(a.cleanCount, b.cleanCount);
    EXPECT_EQ(a.quality, b.quality);
    EXPECT_EQ(a.coverage, b.coverage);
}

// The invariants of a set extracted from an untagged image without a
// condition record.
void ExpectValidSet(const FeatureSet& s, const AlgTemplate& tpl, const Reached& r, u32 mode, u32 maxPoints) {
    ASSERT_EQ(s.width, r.width);
    ASSERT_EQ(s.height, r.height);
    EXPECT_GT(s.pointCount, 20);
    EXPECT_LE(s.pointCount, static_cast<i32>(maxPoints));
    ASSERT_LE(s.darkCount, static_cast<u32>(s.pointCount));
    const u8 zeros[8] = {};
    for (i32 i = 0; i < s.pointCount; ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        const FeaturePoint& p = s.points[i];
        EXPECT_LT(p.x, s.width * 256);
        EXPECT_LT(p.y, s.height * 256);
        EXPECT_EQ(p.x % 16, 0);
        EXPECT_EQ(p.y % 16, 0);
        EXPECT_GE(p.angle, 0);
        EXPECT_LE(p.angle, 12800);
        EXPECT_EQ(p.angle % 256, 0);
        EXPECT_EQ(p.kind >> 2, 0);
        EXPECT_LE(Polarity(p), 1u);
        EXPECT_EQ(Polarity(p) == 0, static_cast<u32>(i) < s.darkCount);
        EXPECT_TRUE(p.flag == -1 || p.flag == 0 || p.flag == 2 || p.flag == 3) << int(p.flag);
        const u32 zone = p.y < 5120 ? 1 : (p.y >= s.height * 256 - 5120 ? 2 : 0);
        EXPECT_EQ(p.zone, zone);
        EXPECT_LE(p.neighbourWeight, 100);
        EXPECT_LE(s.coherence[i], 100);
        if (s.densityClass == 0) {
            EXPECT_EQ(p.neighbourWeight, 0);
        }
        if (r.pointsOnMask) {
            const u32 x = (p.x + 128u) >> 8, y = (p.y + 128u) >> 8;
            if (x < s.width && y < s.height) {
                EXPECT_NE(s.maskCopy[y * s.width + x], 0);
            }
        }
        // Identification adds the reversed profile and the mirrored inner
        // bytes; enrolment leaves them zero.
        u8 inner[4], profile[4];
        std::memcpy(inner, &p.innerBits, 4);
        std::memcpy(profile, &p.innerProfileBits, 4);
        const u8 mirror[8] = {inner[0], static_cast<u8>(~inner[1]), static_cast<u8>(~inner[2]), inner[3],
                              profile[3], profile[2], profile[1], profile[0]};
        EXPECT_EQ(p.profileBitsReversed, mode == 0 ? 0u : Reversed(p.profileBits));
        EXPECT_EQ(std::memcmp(p.mirror, mode == 0 ? zeros : mirror, 8), 0);
        // Stored order and back.
        FeaturePoint q = p;
        PointsPackFields(&q);
        PointsUnpackFields(&q, mode);
        EXPECT_EQ(std::memcmp(&q, &p, sizeof q), 0);
    }
    for (i32 i = s.pointCount; i < static_cast<i32>(FEATURE_SET_MAX_POINTS); ++i) EXPECT_EQ(s.coherence[i], 0);

    // Images at half resolution, masks consistent with each other.
    const u32 hw = s.width / 2, hh = s.height / 2;
    for (const ImageBuffer* bits : {s.brightBits, s.ridgeBits, s.brightBits55}) {
        ASSERT_NE(bits, nullptr);
        EXPECT_EQ(bits->elementSize, IMAGE_BUFFER_ONE_BIT);
        EXPECT_EQ(bits->width, hw);
        EXPECT_EQ(bits->height, hh);
    }
    ASSERT_NE(s.maskImage, nullptr);
    EXPECT_EQ(s.maskImage->width, hw);
    ASSERT_NE(s.maskBits, nullptr);
    EXPECT_EQ(s.maskBits->width, (tpl.cols / 2 + 7) / 8);
    EXPECT_EQ(s.maskBits->height, tpl.rows / 2);
    Buffer mask(ImageBufferCreate(s.width, s.height, 1));
    std::memcpy(mask->data, s.maskCopy, s.width * s.height);
    u8 block[FEATURE_SET_BLOCK_MASK_BYTES];
    BlockMaskBitmap(mask.get(), block);
    EXPECT_EQ(std::memcmp(block, s.blockMask, sizeof block), 0);
    EXPECT_TRUE(std::all_of(s.maskCopy, s.maskCopy + s.width * s.height, [](u8 v) { return v <= 1; }));
    ASSERT_NE(s.densityMap, nullptr);
    ASSERT_NE(s.imageCopy, nullptr);

    EXPECT_EQ(s.conditionMap, nullptr);
    EXPECT_EQ(s.tagWord, 0u);
    EXPECT_EQ(s.qualityWord, 0u);
    EXPECT_EQ(s.quality, 90u);
    EXPECT_EQ(s.coverage, 90u);
    EXPECT_EQ(s.active + s.relationBase + s.state + s.slot + s.updates + s.matchCount + s.matchAux, 0u);
}

TEST_F(ExtractTest, SetsOfEveryReachedTypeHoldTheirInvariantsInBothModes) {
    for (const Reached& r : kReached) {
        TouchSets touches(r.type, 21);
        for (int touch = 0; touch < 2; ++touch) {
            const sf::Touch t = touches.generator.MakeTouch(touch, 0);
            Buffer image = touches.Image(t);
            for (u32 mode : {0u, 1u}) {
                SCOPED_TRACE("type " + std::to_string(r.type) + " touch " + std::to_string(touch) + " mode " +
                             std::to_string(mode));
                SetPtr set = Extract(image.get(), touches.tpl.get(), mode);
                ASSERT_NE(set, nullptr);
                // Type 7 takes 120 points plus its share of the 30 above by coverage.
                const u32 maxPoints = r.type == 7 ? 120 + 30 * 90 / 100 : touches.tpl->maxEnrolPoints;
                ExpectValidSet(*set, *touches.tpl, r, mode, maxPoints);
                if (r.type == 0) {
                    // The central 104 of the 108 columns.
                    for (u32 y = 0; y < 88; ++y) {
                        ASSERT_EQ(std::memcmp(set->imageCopy + y * 104, image->data + y * 108 + 2, 104), 0);
                    }
                }
            }
        }
    }
}

TEST_F(ExtractTest, IsDeterministicAndARefilledSetEqualsANewOne) {
    for (const Reached& r : kReached) {
        SCOPED_TRACE(r.type);
        TouchSets touches(r.type, 22);
        Buffer first = touches.Image(touches.generator.MakeTouch(0, 0));
        Buffer second = touches.Image(touches.generator.MakeTouch(1, 3));
        SetPtr fresh = Extract(second.get(), touches.tpl.get(), 1);
        ASSERT_NE(fresh, nullptr);
        SetPtr again = Extract(second.get(), touches.tpl.get(), 1);
        ASSERT_NE(again, nullptr);
        ExpectSameSet(*fresh, *again);

        // A cell used for another image, as if that one had been dense with
        // suspect points and kept by the template: the refill depends on the
        // new image alone, and the template's fields stay.
        FeatureSet* cell = nullptr;
        ASSERT_EQ(ExtractFeatures(&cell, first.get(), 90, 90, 1, touches.tpl.get(), nullptr, nullptr), 0u);
        SetPtr owner(cell);
        cell->densityClass = 2;
        cell->denseArea = 80;
        cell->cleanCount = 3;
        cell->uniqueArea = 1234;
        cell->overlaps = 5;
        cell->matchCount = 9;
        ASSERT_EQ(ExtractFeatures(&cell, second.get(), 90, 90, 1, touches.tpl.get(), nullptr, nullptr), 0u);
        ASSERT_EQ(cell, owner.get());
        ExpectSameSet(*owner, *fresh);
        EXPECT_EQ(owner->uniqueArea, 1234u);
        EXPECT_EQ(owner->overlaps, 5u);
        EXPECT_EQ(owner->matchCount, 0u);
    }
}

TEST_F(ExtractTest, PointLimitsFollowTheModeAndTheCoverage) {
    TouchSets touches(0, 23);
    Buffer image = touches.Image(touches.generator.MakeTouch(0, 0));
    touches.tpl->maxEnrolPoints = 90;
    touches.tpl->maxProbePoints = 40;
    SetPtr enrol = Extract(image.get(), touches.tpl.get(), 0);
    SetPtr probe = Extract(image.get(), touches.tpl.get(), 1);
    ASSERT_NE(enrol, nullptr);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(enrol->pointCount, 90);
    EXPECT_EQ(probe->pointCount, 40);

    // Types 12, 13, 16, 22 cut the limit by coverage, to 1 below a product
    // of 200 (not 0).
    auto t12 = MakeTemplate(12, 88, 108);
    SetPtr one = Extract(image.get(), t12.get(), 0, 90, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->pointCount, 1);
    EXPECT_EQ(one->width, 104u);
    SetPtr few = Extract(image.get(), t12.get(), 0, 90, 20);
    ASSERT_NE(few, nullptr);
    EXPECT_EQ(few->pointCount, 30);

    // Type 7: 120 plus the coverage share of the rest.
    TouchSets t7(7, 23);
    Buffer image7 = t7.Image(t7.generator.MakeTouch(0, 0));
    SetPtr half = Extract(image7.get(), t7.tpl.get(), 0, 90, 50);
    ASSERT_NE(half, nullptr);
    EXPECT_LE(half->pointCount, 135);
}

TEST_F(ExtractTest, RefusesWhatItCannotExtract) {
    auto tpl = TemplateFor(0);
    FeatureSet* cell = nullptr;
    Buffer wide(ImageBufferCreate(108, 88, 2));
    EXPECT_NE(ExtractFeatures(&cell, wide.get(), 90, 90, 0, tpl.get(), nullptr, nullptr), 0u);
    Buffer huge(ImageBufferCreate(200, 100, 1));
    std::memset(huge->data, 128, 200 * 100);
    EXPECT_NE(ExtractFeatures(&cell, huge.get(), 90, 90, 0, tpl.get(), nullptr, nullptr), 0u);
    EXPECT_NE(ExtractFeatures(nullptr, huge.get(), 90, 90, 0, tpl.get(), nullptr, nullptr), 0u);
    EXPECT_NE(ExtractFeatures(&cell, nullptr, 90, 90, 0, tpl.get(), nullptr, nullptr), 0u);
    EXPECT_NE(ExtractFeatures(&cell, huge.get(), 90, 90, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(cell, nullptr);
}

TEST_F(ExtractTest, ALargestImageExtracts) {
    // 140 x 140 pixels, every per-pixel buffer at its largest.
    sf::Size size{140, 140};
    sf::Generator generator(24, size);
    const sf::Touch t = generator.MakeTouch(0, 0);
    Buffer image = Image8(sf::Render8(t), 140, 140);
    auto tpl = MakeTemplate(62, 140, 140);
    SetPtr set = Extract(image.get(), tpl.get(), 1);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->width, 140u);
    EXPECT_GT(set->pointCount, 20);
}

TEST_F(ExtractTest, ATypeWithoutRidgeImageKeepsFullResolutionBitmapsAndNoRidgeBits) {
    TouchSets touches(4, 28);  // 64 x 176, ridge flag 0, full resolution
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 0);
    SetPtr set = Extract(touches.Image(touches.generator.MakeTouch(0, 0)).get(), touches.tpl.get(), 1, 90, 90,
                         record.data());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->ridgeBits, nullptr);
    EXPECT_EQ(set->conditionMap, nullptr);  // the condition step reads the ridge image: skipped
    ASSERT_NE(set->brightBits, nullptr);
    EXPECT_EQ(set->brightBits->width, 176u);
    EXPECT_EQ(set->brightBits->height, 64u);
    EXPECT_GT(set->pointCount, 20);
}

TEST_F(ExtractTest, AWidenedImageReadsItsTagMapOnlyInsideTheMap) {
    // Type 63: 118 columns widened to 120; a map hole reaching the last column.
    sf::Size size;
    sf::SensorTypeSize(63, &size);
    sf::Generator generator(29, size);
    Buffer image = Image8(sf::Render8(generator.MakeTouch(0, 0)), 118, 68);
    std::vector<u8> map(118 * 68, 0);
    for (u32 y = 20; y < 40; ++y) {
        for (u32 x = 100; x < 118; ++x) map[y * 118 + x] = 1;
    }
    WriteImageTag(image->data, map.data(), 68, 118, 8, 1);
    auto tpl = MakeTemplate(63, 68, 118);
    SetPtr set = Extract(image.get(), tpl.get(), 1);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->width, 120u);
    for (u32 y = 20; y < 40; ++y) {
        EXPECT_EQ(set->maskCopy[y * 120 + 110], 0);
        EXPECT_EQ(set->maskCopy[y * 120 + 117], 0);
    }
}

TEST_F(ExtractTest, AConditionRecordMarksLowCoherencePointsSuspect) {
    TouchSets touches(0, 25);
    Buffer image = touches.Image(touches.generator.MakeTouch(0, 0));
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 0);
    record[ICR_STATE] = 3;
    record[ICR_COVERAGE] = 90;
    SetPtr set = Extract(image.get(), touches.tpl.get(), 1, 90, 90, record.data());
    ASSERT_NE(set, nullptr);
    ASSERT_NE(set->conditionMap, nullptr);
    int lowCoherence = 0;
    for (i32 i = 0; i < set->pointCount; ++i) {
        if (set->coherence[i] >= 30) continue;
        ++lowCoherence;
        EXPECT_TRUE(set->points[i].flag == 2 || set->points[i].flag == -1) << i;
    }
    EXPECT_GT(lowCoherence, 0);
    // Counted before the points off the mask went (and, in a set of medium
    // density, before suspect points in good company were cleared).
    i32 clean = 0;
    for (i32 i = 0; i < set->pointCount; ++i) clean += set->points[i].flag < 1 ? 1 : 0;
    if (set->densityClass != 1) {
        EXPECT_GE(set->cleanCount, static_cast<u32>(clean));
    }
}

// Faint touches (the contrast of a dry finger) with condition state 3: many
// points suspect. Where suspect points dominate (255 in the density map) a
// clean point is marked 3, where clean ones do (0) a suspect point -1; in a
// set of medium density suspect points with coherent, well supported
// neighbourhoods are cleared again, and the neighbour weights are set.
TEST_F(ExtractTest, DenseSuspectAreasReclassifyPointsAndWeighTheirNeighbours) {
    struct Case {
        double contrast;
        uint64_t seed;
        int finger;
        i32 densityClass;
    };
    const Case cases[] = {{0.6, 51, 1, 1}, {0.6, 52, 2, 1}, {0.4, 50, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        sf::TouchOptions options;
        options.contrast = c.contrast;
        TouchSets touches(0, c.seed, options);
        std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 0);
        record[ICR_STATE] = 3;
        SetPtr set = Extract(touches.Image(touches.generator.MakeTouch(c.finger, 0)).get(), touches.tpl.get(), 1, 90,
                             90, record.data());
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->densityClass, c.densityClass);
        EXPECT_GE(set->denseArea, 10u);
        EXPECT_EQ(set->denseArea < 65, c.densityClass == 1);
        u32 dense = 0;
        for (u32 i = 0; i < set->width * set->height; ++i) {
            const u8 v = set->densityMap[i];
            ASSERT_TRUE(v == 0 || v == 128 || v == 255);
            dense += v == 255 ? 1 : 0;
        }
        EXPECT_EQ(set->denseArea, dense * 100 / (set->width * set->height));
        int weighted = 0;
        for (i32 i = 0; i < set->pointCount; ++i) {
            const FeaturePoint& p = set->points[i];
            const u8 d = set->densityMap[(p.y >> 8) * set->width + (p.x >> 8)];
            // Suspect points are marked 2 first; the density map moves clean
            // ones to 3 (255) and suspect ones to -1 (0); only a set of medium
            // density clears flags to 0 afterwards.
            const bool cleared = c.densityClass == 1 && p.flag == 0;
            const i8 expected = d == 255 ? (p.flag == 2 ? 2 : 3) : (d == 0 ? (p.flag == 0 ? 0 : -1) : (p.flag == 0 ? 0 : 2));
            EXPECT_TRUE(cleared || p.flag == expected) << i << " flag " << int(p.flag) << " map " << int(d);
            weighted += p.neighbourWeight > 0 ? 1 : 0;
        }
        EXPECT_GT(weighted, set->pointCount / 2);
    }
}

// The tag word goes into the set as read; with a condition record the
// condition step writes it again from the levels' weights (level A 1 has
// weight 2), which its readers expect.
TEST_F(ExtractTest, TheConditionStepWritesTheTagWordFromTheLevelWeights) {
    TouchSets touches(0, 27);
    Buffer image = touches.Image(touches.generator.MakeTouch(0, 0));
    WriteImageTag(image->data, nullptr, 88, 108, 1, 0);
    SetPtr plain = Extract(image.get(), touches.tpl.get(), 1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->tagWord, 1u);
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 0);
    record[ICR_COVERAGE] = 90;
    SetPtr conditioned = Extract(image.get(), touches.tpl.get(), 1, 90, 90, record.data());
    ASSERT_NE(conditioned, nullptr);
    u32 weightA = 0;
    TagSplit(conditioned->tagWord, &weightA, nullptr);
    EXPECT_EQ(weightA, TagLevelLookup(1));
    EXPECT_EQ(weightA, 2u);
}

TEST_F(ExtractTest, TheTagMapsHolesTakeTheirPointsAndMaskArea) {
    TouchSets touches(0, 26);
    const sf::Touch t = touches.generator.MakeTouch(0, 0);
    Buffer plain = touches.Image(t);
    SetPtr before = Extract(plain.get(), touches.tpl.get(), 1);
    ASSERT_NE(before, nullptr);

    // A marked 16 x 16 hole at columns 40..55, rows 30..45 and level 7 (its
    // weight is 4, above 3: radius 5 and the mask cleared).
    Buffer tagged = touches.Image(t);
    std::vector<u8> map(108 * 88, 0);
    for (u32 y = 30; y < 46; ++y) {
        for (u32 x = 40; x < 56; ++x) map[y * 108 + x] = 1;
    }
    WriteImageTag(tagged->data, map.data(), 88, 108, 7, 1);
    SetPtr set = Extract(tagged.get(), touches.tpl.get(), 1);
    ASSERT_NE(set, nullptr);
    u32 word = 0;
    TagEncode(&word, 0, 3);
    EXPECT_EQ(set->tagWord, word);
    // The tag map is read in working-image columns without an offset.
    for (u32 y = 25; y <= 50; ++y) {
        for (u32 x = 35; x <= 60; ++x) EXPECT_EQ(set->maskCopy[y * 104 + x], 0) << x << "," << y;
    }
    int nearHole = 0;
    for (i32 i = 0; i < before->pointCount; ++i) {
        const u32 x = (before->points[i].x + 128u) >> 8, y = (before->points[i].y + 128u) >> 8;
        nearHole += x >= 34 && x <= 61 && y >= 24 && y <= 51 ? 1 : 0;
    }
    EXPECT_GT(nearHole, 0);
    for (i32 i = 0; i < set->pointCount; ++i) {
        const u32 x = (set->points[i].x + 128u) >> 8, y = (set->points[i].y + 128u) >> 8;
        EXPECT_FALSE(x >= 36 && x <= 59 && y >= 26 && y <= 49) << x << "," << y;
    }
}

}  // namespace

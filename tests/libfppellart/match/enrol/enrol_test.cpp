// Enrolment merge on synthetic touches with known ground truth: the first
// sample's result word, relations to the base against the truth, the
// uncovered percentages against the real overlap, a touch of another finger,
// a full template, a sample without points, the quality check of types 1 and
// 8, and the copy of a sample into a slot.
#include <gtest/gtest.h>

#include <cstdio>

#include "enrol_support.h"

namespace {

using namespace enrol_support;

class Enrol : public ::testing::Test {
protected:
    void SetUp() override { MatchStateReset(); }
    void TearDown() override { MatchStateReset(); }
};

sf::TouchOptions Gentle() {
    sf::TouchOptions o;
    o.maxRotationDeg = 12;
    o.maxShift = 12;
    o.contactShare = 0.95;
    return o;
}

TEST_F(Enrol, FirstSampleThenRelatedTouchesFollowTheTruth) {
    Touches touches(0, 0x5eed01, Gentle());
    Template t = Create(0);
    ASSERT_NE(t, nullptr);
    const double width = t->cols, height = t->rows;
    std::vector<sf::Touch> made;
    int related = 0, checked = 0;
    double worst = 0, worstAngle = 0;
    for (int k = 0; k < 8; ++k) {
        made.push_back(touches.Touch(3, k));
        Set s = touches.Extract(made.back(), t.get(), 0);
        ASSERT_NE(s, nullptr);
        u32 word = 0;
        ASSERT_EQ(EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr), ALG_OK);
        EXPECT_EQ(t->setCount, static_cast<u32>(k + 1));
        if (k == 0) {
            EXPECT_EQ(word, MERGE_RESULT_UNRELATED);
            EXPECT_EQ(t->relationCount, 1u);
            EXPECT_EQ(t->baseSlot, -1);
            continue;
        }
        EXPECT_EQ(t->relationCount, 1u + static_cast<u32>(k * (k + 1) / 2));
        // The part not covered by the newest earlier slot, against the truth.
        const TransformQ8& toPrev = t->relations[t->slots[k]->relationBase + k - 1].transform;
        const i32 prevFlag = t->relations[t->slots[k]->relationBase + k - 1].flag;
        if (prevFlag >= 6) {
            const double uncovered = 100.0 - TrueOverlapPercent(touches.Truth(made[k], made[k - 1]), width, height);
            EXPECT_NEAR(static_cast<double>(word >> 24), uncovered, 8.0) << "touch " << k;
            (void)toPrev;
        } else {
            EXPECT_EQ(word >> 24, 100u) << "touch " << k;
        }
        EXPECT_LE(word & 0xFF, 100u);
    }
    // A group formed, and every slot in it sits on the base as the truth has it.
    ASSERT_TRUE(t->baseValid);
    const u32 base = static_cast<u32>(t->baseSlot);
    for (u32 k = 0; k < t->setCount; ++k) {
        if (k == base || t->slots[k]->active == 0) continue;
        ++related;
        const TransformQ8 truth = touches.Truth(made[k], made[base]);
        const TransformQ8 got = SlotToBase(t.get(), k);
        const double e = CentralError(got, truth, width, height);
        const double a = AngleError(got, truth);
        worst = std::max(worst, e);
        worstAngle = std::max(worstAngle, a);
        EXPECT_LE(e, 2.0) << "slot " << k;
        EXPECT_LE(a, 3.0) << "slot " << k;
        ++checked;
    }
    std::printf("related to the base: %d of %u; worst error %.2f px, %.2f deg\n", related, t->setCount - 1, worst,
                worstAngle);
    EXPECT_GE(related, 5);
    // The order lists every slot.
    for (u32 k = 0; k < 50; ++k) EXPECT_EQ(t->order[k], k < t->setCount ? static_cast<i32>(k) : -1);
}

TEST_F(Enrol, TheUncoveredShareTracksTheOverlap) {
    // Two touches of one pose, then one shifted by about half the frame:
    // the first pair overlaps almost whole, the second about half.
    sf::TouchOptions o = Gentle();
    o.rotationDeg = 0;
    o.elastic = 0.3;
    Touches touches(0, 0x5eed02, o);
    Template t = Create(0);
    sf::TouchOptions same = o;
    same.shift = sf::Point{0, 0};
    sf::TouchOptions moved = o;
    moved.shift = sf::Point{26, 0};
    const sf::Touch a = touches.generator.MakeTouch(1, 0, same);
    const sf::Touch b = touches.generator.MakeTouch(1, 1, same);
    const sf::Touch c = touches.generator.MakeTouch(1, 2, moved);
    u32 words[3] = {};
    const sf::Touch* all[3] = {&a, &b, &c};
    for (int k = 0; k < 3; ++k) {
        Set s = touches.Extract(*all[k], t.get(), 0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(EnrolAddFeatureSet(&words[k], s.get(), t.get(), nullptr), ALG_OK);
    }
    const double w = t->cols, h = t->rows;
    EXPECT_LE(words[1] >> 24, 10u);
    EXPECT_LE(words[1] & 0xFF, 10u);
    const double uncoveredC = 100.0 - TrueOverlapPercent(touches.Truth(c, b), w, h);
    EXPECT_NEAR(static_cast<double>(words[2] >> 24), uncoveredC, 8.0);
    // Against the whole template (a and b, which coincide) the same part.
    EXPECT_NEAR(static_cast<double>(words[2] & 0xFF), uncoveredC, 12.0);
    std::printf("uncovered: %u/%u then %u/%u (truth %.1f)\n", words[1] >> 24, words[1] & 0xFF, words[2] >> 24,
                words[2] & 0xFF, uncoveredC);
}

TEST_F(Enrol, AnotherFingerIsNotRelated) {
    Touches touches(0, 0x5eed03, Gentle());
    Template t = Create(0);
    for (int k = 0; k < 3; ++k) {
        Set s = touches.Extract(touches.Touch(4, k), t.get(), 0);
        u32 word = 0;
        ASSERT_EQ(EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr), ALG_OK);
    }
    for (int finger = 5; finger < 9; ++finger) {
        Set other = touches.Extract(touches.Touch(finger, 0), t.get(), 0);
        u32 word = 0;
        ASSERT_EQ(EnrolAddFeatureSet(&word, other.get(), t.get(), nullptr), ALG_OK);
        const u32 s = t->setCount - 1;
        for (u32 j = 0; j < 3; ++j) EXPECT_LT(t->relations[t->slots[s]->relationBase + j].flag, 0) << finger;
        EXPECT_EQ(t->slots[s]->active, 0u);
        AlgTemplateRemoveLast(t.get());
    }
}

TEST_F(Enrol, AFullTemplateRefusesASampleAndStaysUnchanged) {
    Touches touches(0, 0x5eed04, Gentle());
    Template t = Create(0, 3);
    ASSERT_EQ(t->capacity, 3u);
    for (int k = 0; k < 3; ++k) {
        Set s = touches.Extract(touches.Touch(2, k), t.get(), 0);
        u32 word = 0;
        ASSERT_EQ(EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr), ALG_OK);
    }
    std::vector<u8> before(sizeof(AlgTemplate));
    std::memcpy(before.data(), t.get(), sizeof(AlgTemplate));
    Set extra = touches.Extract(touches.Touch(2, 3), t.get(), 0);
    u32 word = 77;
    EXPECT_EQ(EnrolAddFeatureSet(&word, extra.get(), t.get(), nullptr), ALG_ERR_TEMPLATE_FULL);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(std::memcmp(before.data(), t.get(), sizeof(AlgTemplate)), 0);

    // A sample without points leaves the template as it is too.
    Template u = Create(0, 3);
    extra->pointCount = 0;
    EXPECT_EQ(EnrolAddFeatureSet(&word, extra.get(), u.get(), nullptr), ALG_ERR_NO_POINTS);
    EXPECT_EQ(u->setCount, 0u);
    EXPECT_EQ(u->relationCount, 0u);
}

TEST_F(Enrol, QualityWordCheckOfTypesOneAndEight) {
    // v = (w >> 1) & 0x7FFF (+ w >> 16 when w is even) must lie strictly
    // inside (400, 4096), or (400, 2500) when bit 15 is set.
    struct Case {
        u32 type;
        u32 word;
        bool passes;
    };
    const Case cases[] = {
        {1, 0, true},                 // no word: no check
        {1, 1001, true},              // v = 500
        {1, 801, false},              // v = 400: not strictly inside
        {1, 8191, true},              // v = 4095
        {1, 8193, false},             // v = 4096
        {1, 32768 + 4001, true},      // w = 4001, v = 2000
        {1, 32768 + 5001, false},     // v = 2500
        {8, 32768, false},            // w = 0
        {8, 0x10000 + 1000, true},    // even: v = 500 + 1
        {0, 5, true},                 // other types are not checked
    };
    Touches touches(1, 0x5eed05);
    for (const Case& c : cases) {
        Template t = Create(c.type == 0 ? 0 : c.type, 4);
        ASSERT_NE(t, nullptr);
        Set s = touches.Extract(touches.Touch(0, 0), t.get(), 0);
        if (s == nullptr || s->pointCount == 0) {
            // Types without points in this image size still show the refusal.
            s = touches.Extract(touches.Touch(0, 1), t.get(), 0);
        }
        ASSERT_NE(s, nullptr);
        s->qualityWord = c.word;
        u32 word = 0;
        const u32 r = EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr);
        if (c.passes) {
            EXPECT_NE(r, ALG_ERR_NO_IMAGE) << c.type << " " << c.word;
        } else {
            EXPECT_EQ(r, ALG_ERR_NO_IMAGE) << c.type << " " << c.word;
            EXPECT_EQ(t->setCount, 0u);
        }
    }
}

TEST_F(Enrol, SlotCopyTakesTheSampleAndCutsItsPoints) {
    Touches touches(0, 0x5eed06);
    Template t = Create(0, 4);
    Set s = touches.Extract(touches.Touch(0, 0), t.get(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_GT(s->pointCount, 10);
    s->qualityWord = 1003;  // odd, above 1001: kept
    FeatureSet* slot = t->slots[0];
    SlotCopyFeatureSet(s.get(), slot, 10);
    EXPECT_EQ(slot->pointCount, 10);
    EXPECT_LE(slot->darkCount, 10u);
    EXPECT_EQ(std::memcmp(slot->points, s->points, 10 * sizeof(FeaturePoint)), 0);
    EXPECT_EQ(slot->qualityWord, 1003u);
    EXPECT_EQ(std::memcmp(slot->brightBits->data, s->brightBits->data, s->brightBits->byteSize), 0);
    EXPECT_EQ(slot->maskImage, nullptr);
    s->qualityWord = 1002;  // even: not kept
    SlotCopyFeatureSet(s.get(), slot, 200);
    EXPECT_EQ(slot->qualityWord, 0u);
    EXPECT_EQ(slot->pointCount, s->pointCount);
    EXPECT_EQ(slot->darkCount, s->darkCount);
    // A sample without a ridge image leaves the slot without one.
    ImageBufferFree(&s->ridgeBits);
    SlotCopyFeatureSet(s.get(), slot, 200);
    EXPECT_EQ(slot->ridgeBits, nullptr);
}

}  // namespace

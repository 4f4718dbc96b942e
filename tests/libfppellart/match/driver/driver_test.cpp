// The template match driver: genuine and impostor probes of synthetic
// fingers, the parameter set-up from the level word, the refusals, the slot
// order sorts and the condition counter kept across calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "driver_fixture.h"

namespace driver_test {
namespace {

class Driver : public ::testing::Test {
protected:
    void SetUp() override { MatchStateReset(); }
};

struct Outcome {
    u32 code = 0;
    i32 score = 0;
    MatchResult result{};
};

Outcome Match(FeatureSet* probe, AlgTemplate* tpl, u32 levelWord = 0, u32 studyLevel = 0) {
    Outcome o;
    o.code = MatchTemplate(&o.score, probe, tpl, levelWord, studyLevel, &o.result, nullptr);
    return o;
}

// Genuine probes of each finger against its own template, impostor probes
// against every other finger's; both rates are printed.
TEST_F(Driver, GenuineProbesMatchTheirFingerAndImpostorsDoNot) {
    for (u32 type : {0u, 10u}) {
        Fingers fingers(type, 4242 + type);
        constexpr int kFingers = 4;
        std::vector<Template> templates;
        for (int f = 0; f < kFingers; ++f) {
            templates.push_back(fingers.Enrolled(f, 0, 8));
            ASSERT_TRUE(templates.back());
            ASSERT_EQ(templates.back()->setCount, 8u);
        }
        int genuine = 0, genuineMatched = 0, impostor = 0, impostorMatched = 0;
        for (int f = 0; f < kFingers; ++f) {
            for (int t = 8; t < 12; ++t) {
                auto probe = fingers.Probe(templates[0].get(), f, t);
                ASSERT_TRUE(probe);
                for (int g = 0; g < kFingers; ++g) {
                    Outcome o = Match(probe.get(), templates[static_cast<size_t>(g)].get());
                    ASSERT_EQ(o.code, 0u);
                    const bool matched = o.score > 0;
                    if (matched) {
                        EXPECT_LE(o.score, 100);
                        EXPECT_EQ(o.result.matchFlag, 1u);
                    }
                    if (g == f) {
                        ++genuine;
                        genuineMatched += matched;
                        if (o.result.matchFlag != 0 && o.result.matchedSlot >= 0) {
                            EXPECT_LT(o.result.matchedSlot, 8);
                        }
                    } else {
                        ++impostor;
                        impostorMatched += matched;
                    }
                }
            }
        }
        std::printf("type %u: genuine %d/%d matched, impostor %d/%d matched\n", type, genuineMatched, genuine,
                    impostorMatched, impostor);
        EXPECT_GE(genuineMatched * 2, genuine) << "type " << type;
        EXPECT_EQ(impostorMatched, 0) << "type " << type;
    }
}

TEST_F(Driver, LevelWordsSetTheThresholdOffsetOrAreRefused) {
    Fingers fingers(0, 1);
    Template tpl = fingers.Empty(10);
    ASSERT_TRUE(tpl);
    struct Row {
        u32 word;
        u32 code;
        i32 offset;
    };
    for (const Row& r : {Row{0x000, 0, 0}, Row{0x001, 0, 2}, Row{0x002, 0, 4}, Row{0x100, 0, -2}, Row{0x200, 0, -4},
                         Row{0x003, ALG_ERR_ELEMENT_SIZE, 0}, Row{0x300, ALG_ERR_ELEMENT_SIZE, 0},
                         Row{0x102, ALG_ERR_ELEMENT_SIZE, 0}, Row{0x101, ALG_ERR_ELEMENT_SIZE, 0}}) {
        MatchParams p;
        std::memset(&p, 0x5A, sizeof p);
        EXPECT_EQ(MatchSetupParams(tpl.get(), &p, r.word, 1), r.code) << std::hex << r.word;
        EXPECT_EQ(p.thresholdOffset, r.offset) << std::hex << r.word;
        EXPECT_EQ(p.thresholdOffset2, 0);
        if (r.code == 0) {
            EXPECT_EQ(p.studyAddFlag, 1u);
            EXPECT_EQ(p.matchAllSlots, 1u);
            EXPECT_EQ(p.levelWord, r.word);
        } else {
            EXPECT_EQ(p.studyAddFlag, 0x5A5A5A5Au) << "nothing else is written";
        }
    }
}

TEST_F(Driver, RefusalsLeaveTheScoreAsTheyFoundIt) {
    Fingers fingers(0, 2);
    Template tpl = fingers.Enrolled(0, 0, 3);
    ASSERT_TRUE(tpl);
    auto probe = fingers.Probe(tpl.get(), 0, 5);
    ASSERT_TRUE(probe);
    // A bad level word: nothing matched, the score word untouched.
    i32 io = 77;
    MatchResult result;
    EXPECT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0x102, 0, &result, nullptr), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(io, 77);
    // Types a template can have but the matcher does not take.
    for (u32 type : {1u, 4u, 8u}) {
        Fingers other(type, 3);
        Template t = other.Enrolled(0, 0, 2);
        ASSERT_TRUE(t);
        auto p = other.Probe(t.get(), 0, 3);
        ASSERT_TRUE(p);
        io = 77;
        EXPECT_EQ(MatchTemplate(&io, p.get(), t.get(), 0, 0, &result, nullptr), ALG_ERR_ELEMENT_SIZE) << type;
        EXPECT_EQ(io, 77);
    }
}

TEST_F(Driver, CoverageBelowTwentyOrNoPointsOrNoSetsGiveNoPointsWithAZeroScore) {
    Fingers fingers(0, 4);
    Template tpl = fingers.Enrolled(0, 0, 3);
    auto probe = fingers.Probe(tpl.get(), 0, 1);
    ASSERT_TRUE(probe);
    MatchResult result;
    i32 io = 55;
    probe->coverage = 19;
    EXPECT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), ALG_ERR_NO_POINTS);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(result.matchFlag, 0u);
    EXPECT_EQ(result.matchedSlot, -1);
    probe->coverage = 20;
    io = 55;
    EXPECT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), 0u);
    // A point list beyond the pair maps is refused, not read.
    const i32 saved = probe->pointCount;
    probe->pointCount = 181;
    EXPECT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), ALG_ERR_NO_POINTS);
    probe->pointCount = 0;
    EXPECT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), ALG_ERR_NO_POINTS);
    probe->pointCount = saved;
    Template empty = fingers.Empty(5);
    EXPECT_EQ(MatchTemplate(&io, probe.get(), empty.get(), 0, 0, &result, nullptr), ALG_ERR_NO_POINTS);
}

TEST_F(Driver, ExcludedSlotsReturnToStateZeroAndAMatchCountsOnItsSlot) {
    Fingers fingers(0, 5);
    Template tpl = fingers.Enrolled(1, 0, 6);
    ASSERT_TRUE(tpl);
    tpl->slots[2]->state = 5;
    auto probe = fingers.Probe(tpl.get(), 1, 7);
    Outcome o = Match(probe.get(), tpl.get());
    EXPECT_EQ(tpl->slots[2]->state, 0u);
    EXPECT_EQ(o.result.levelWord, 0u);
    if (o.result.matchFlag == 1 && o.result.matchedSlot >= 0) {
        EXPECT_GE(tpl->slots[o.result.matchedSlot]->matchCount, 1u);
        // The study flag is 0: the first matched slot wins and the loop ends.
        EXPECT_EQ(o.result.updateFlag, 0u);
    }
}

// The orders the two sorts give, on the active flag and the match counts.
TEST(TemplateSortSlots, BaseGroupFirstThenByMatchCountAndSlot) {
    AlgTemplate tpl{};
    FeatureSet sets[5]{};
    const u32 active[5] = {0, 1, 0, 1, 1};
    const u32 counts[5] = {3, 2, 3, 2, 7};
    for (u32 i = 0; i < 5; ++i) {
        sets[i].active = active[i];
        sets[i].matchCount = counts[i];
        sets[i].slot = i;
        tpl.slots[i] = &sets[i];
        tpl.order[i] = static_cast<i32>(i);
    }
    tpl.setCount = 5;
    TemplateSortSlotsA(&tpl);
    const i32 a[5] = {1, 3, 4, 0, 2};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(tpl.order[i], a[i]) << i;
    TemplateSortSlotsB(&tpl);
    const i32 b[5] = {4, 3, 1, 2, 0};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(tpl.order[i], b[i]) << i;
}

// A probe whose condition header says "degraded" (state 2) raises the
// counter by one per call up to 10; a header with count 2 leaves it; clean
// probes bring it down again; a state of 3 or more adds two.
TEST_F(Driver, TheConditionCounterFollowsTheProbesCondition) {
    Fingers fingers(0, 6);
    Template tpl = fingers.Enrolled(0, 0, 2);
    auto probe = fingers.Probe(tpl.get(), 0, 4);
    ASSERT_TRUE(probe);
    std::vector<u8> map(ALG_MAX_PIXELS, 0);
    u8* saved = probe->conditionMap;
    probe->conditionMap = map.data();
    auto header = [&](u32 state, u32 count) {
        const u32 words[ICR_HEADER_WORDS] = {state, count, 0, 0, 0, 0};
        TagWordsToBytes(words, map.data());
    };
    header(2, 0);
    for (int i = 1; i <= 12; ++i) {
        Match(probe.get(), tpl.get());
        EXPECT_EQ(g_matchDriver.conditionCounter, i <= 10 ? i : 10) << i;
    }
    header(2, 2);
    Match(probe.get(), tpl.get());
    EXPECT_EQ(g_matchDriver.conditionCounter, 10);
    header(0, 0);
    Match(probe.get(), tpl.get());
    EXPECT_EQ(g_matchDriver.conditionCounter, 9);
    // A badly degraded probe (state 3) adds two, up to 11.
    header(3, 0);
    Match(probe.get(), tpl.get());
    EXPECT_EQ(g_matchDriver.conditionCounter, 11);
    probe->conditionMap = saved;
}

TEST(FeatureSetCompatible, QualityWordsAgainstTheTemplate) {
    AlgTemplate tpl{};
    FeatureSet probe{};
    // Bit 0 clear: the two halves' sum against 401.
    probe.qualityWord = (200u << 16) | (100u << 1);
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 0u);
    probe.qualityWord = (300u << 16) | (200u << 1);
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 3u);
    // Bit 0 set without template sets: low gives 0, else 3 below the limit.
    probe.qualityWord = (300u << 1) | 1;
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 0u);
    probe.qualityWord = (1000u << 1) | 1;
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 3u);
    probe.qualityWord = (5000u << 1) | 1;
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 2u);
    // With more than half the sets carrying values: near their mean.
    FeatureSet s[3]{};
    for (u32 i = 0; i < 3; ++i) {
        s[i].qualityWord = (3000u << 1) | 1;
        tpl.slots[i] = &s[i];
    }
    tpl.setCount = 3;
    probe.qualityWord = (3300u << 1) | 1;
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 3u);
    probe.qualityWord = (3500u << 1) | 1;
    EXPECT_EQ(FeatureSetCompatible(&probe, &tpl), 2u);
}

}  // namespace
}  // namespace driver_test

// The small-sensor template update on synthetic touches of type 10: a probe
// becomes a new slot while there is room, with its relations taken from the
// match result; a full template never gives up a slot that has more than
// twice the probe's points to a redundant-slot replacement; without a
// matched slot, or without leave to replace, nothing changes.
#include <gtest/gtest.h>

#include "enrol_support.h"

namespace {

using namespace enrol_support;

class SmallUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        MatchStateReset();
        sf::TouchOptions o;
        o.maxRotationDeg = 10;
        o.maxShift = 6;
        touches = std::make_unique<Touches>(10, 0x5a11, o);
    }
    void TearDown() override { MatchStateReset(); }

    // A template of `capacity` slots with `slots` touches of finger 0.
    Template Enrolled(u32 capacity, int slots) {
        Template t = Create(10, capacity);
        for (int k = 0; k < slots; ++k) {
            made.push_back(touches->Touch(0, k));
            Set s = touches->Extract(made.back(), t.get(), 0);
            u32 word = 0;
            EXPECT_EQ(EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr), ALG_OK);
        }
        return t;
    }

    // The match result of a probe touch against the template's slots, as
    // the truth has it: every slot matched with 20 pairs.
    MatchResult ResultFor(const sf::Touch& probe, const AlgTemplate* t) {
        MatchResult r;
        MatchResultInit(&r);
        for (u32 k = 0; k < t->setCount; ++k) {
            r.slots[k].score = 20;
            r.slots[k].transform = touches->Truth(probe, made[k]);
        }
        r.matchedSlot = 0;
        r.matchFlag = 1;
        r.updateFlag = 1;
        return r;
    }

    std::unique_ptr<Touches> touches;
    std::vector<sf::Touch> made;
};

TEST_F(SmallUpdate, AProbeBecomesANewSlotWhileThereIsRoom) {
    Template t = Enrolled(4, 3);
    const sf::Touch probeTouch = touches->Touch(0, 10);
    Set probe = touches->Extract(probeTouch, t.get(), 1);
    ASSERT_NE(probe, nullptr);
    MatchResult r = ResultFor(probeTouch, t.get());
    u32 status = 0;
    const u32 relationsBefore = t->relationCount;
    EXPECT_EQ(StudyUpdateSmallSensor(t.get(), probe.get(), &r, &status, 1), 3);
    EXPECT_EQ(status, STUDY_ADDED);
    EXPECT_EQ(t->setCount, 4u);
    EXPECT_EQ(t->relationCount, relationsBefore + 3);
    EXPECT_EQ(t->studyAddCount, 1u);
    EXPECT_EQ(t->order[3], 3);
    EXPECT_EQ(t->slots[3]->state, 1u);
    EXPECT_EQ(t->slots[3]->pointCount, probe->pointCount);
    // Its relations are the match result's.
    for (u32 j = 0; j < 3; ++j) {
        const SlotRelation& rel = t->relations[t->slots[3]->relationBase + j];
        EXPECT_GT(rel.flag, 0) << j;
        EXPECT_LE(CentralError(rel.transform, touches->Truth(probeTouch, made[j]), t->cols, t->rows), 1.0) << j;
    }
}

TEST_F(SmallUpdate, SlotsWithTwiceTheProbesPointsAreNeverReplacedAsRedundant) {
    Template t = Enrolled(3, 3);
    for (int k = 10; k < 16; ++k) {
        const sf::Touch probeTouch = touches->Touch(0, k);
        Set probe = touches->Extract(probeTouch, t.get(), 1);
        ASSERT_NE(probe, nullptr);
        // Fewer than half the points of every slot.
        i32 fewest = 1000;
        for (u32 s = 0; s < t->setCount; ++s) fewest = std::min(fewest, t->slots[s]->pointCount);
        probe->pointCount = std::min(probe->pointCount, (fewest - 1) / 2);
        if (probe->darkCount > static_cast<u32>(probe->pointCount)) probe->darkCount = probe->pointCount;
        probe->quality = 90;
        probe->coverage = 95;
        MatchResult r = ResultFor(probeTouch, t.get());
        u32 status = 0;
        StudyUpdateSmallSensor(t.get(), probe.get(), &r, &status, 1);
        EXPECT_NE(status, STUDY_REPLACED_REDUNDANT) << k;
    }
}

TEST_F(SmallUpdate, NothingChangesWithoutAMatchedSlotOrLeaveToReplace) {
    Template t = Enrolled(3, 3);
    const sf::Touch probeTouch = touches->Touch(0, 12);
    Set probe = touches->Extract(probeTouch, t.get(), 1);
    MatchResult r = ResultFor(probeTouch, t.get());
    r.matchedSlot = -1;
    u32 status = 77;
    std::vector<u8> before(sizeof(AlgTemplate));
    std::memcpy(before.data(), t.get(), sizeof(AlgTemplate));
    EXPECT_EQ(StudyUpdateSmallSensor(t.get(), probe.get(), &r, &status, 1), -1);
    EXPECT_EQ(status, 77u);
    EXPECT_EQ(std::memcmp(before.data(), t.get(), sizeof(AlgTemplate)), 0);
    // Full, and flag B clear (or a poor probe): no slot changes.
    r.matchedSlot = 0;
    std::vector<FeaturePoint> points(t->slots[1]->points, t->slots[1]->points + t->slots[1]->pointCount);
    EXPECT_EQ(StudyUpdateSmallSensor(t.get(), probe.get(), &r, &status, 0), -1);
    probe->quality = 15;
    EXPECT_EQ(StudyUpdateSmallSensor(t.get(), probe.get(), &r, &status, 1), -1);
    EXPECT_EQ(t->setCount, 3u);
    EXPECT_EQ(t->studyCount, 0u);
    EXPECT_EQ(std::memcmp(points.data(), t->slots[1]->points, points.size() * sizeof(FeaturePoint)), 0);
}

}  // namespace

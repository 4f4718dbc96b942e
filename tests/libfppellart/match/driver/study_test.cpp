// The template update after identification, the candidate ring and the
// learning guard, on templates of synthetic touches and hand-made records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_fixture.h"

namespace driver_test {
namespace {

class Study : public ::testing::Test {
protected:
    void SetUp() override { MatchStateReset(); }
};

MatchResult Matched(i32 slot, const TransformQ8& best) {
    MatchResult r;
    MatchResultInit(&r);
    r.matchedSlot = slot;
    r.matchFlag = 1;
    r.updateFlag = 1;
    r.bestTransform = best;
    return r;
}

TEST(StudyLevelFlags, ZeroLearnsNothingTwoLearnsWithoutTheRing) {
    const u32 expected[5][2] = {{0, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 1}};
    for (u32 level = 0; level < 5; ++level) {
        u32 a = 9, b = 9;
        StudyLevelFlags(level, &a, &b);
        EXPECT_EQ(a, expected[level][0]) << level;
        EXPECT_EQ(b, expected[level][1]) << level;
    }
}

// The probe becomes a new slot; without a base group the group starts on
// the matched slot, and the new slot is related to it by the probe-to-slot
// transform that the match found.
TEST_F(Study, AProbeIsAddedWhileThereIsRoomAndRelatedToTheMatchedSlot) {
    Fingers fingers(0, 21);
    Template tpl = fingers.Enrolled(0, 0, 3, 10);
    ASSERT_TRUE(tpl);
    auto probe = fingers.Probe(tpl.get(), 0, 6);
    ASSERT_TRUE(probe);
    const TransformQ8 best = {254, -20, 5 * 256, 20, 254, -3 * 256};
    MatchResult result = Matched(1, best);
    u32 status[2] = {9, 9};
    EXPECT_EQ(StudyUpdateTemplate(tpl.get(), probe.get(), &result, status, 1), 0u);
    EXPECT_EQ(status[0], STUDY_ADDED);
    EXPECT_EQ(status[1], 3u);
    EXPECT_EQ(tpl->setCount, 4u);
    EXPECT_EQ(tpl->studyAddCount, 1u);
    EXPECT_EQ(tpl->baseSlot, 1);
    EXPECT_EQ(tpl->baseValid, 1u);
    EXPECT_EQ(tpl->slots[1]->active, 1u);
    EXPECT_EQ(tpl->slots[3]->active, 1u);
    EXPECT_EQ(tpl->slots[3]->state, 1u);
    EXPECT_EQ(tpl->slots[3]->pointCount, probe->pointCount);
    const SlotRelation& r = tpl->relations[tpl->slots[3]->relationBase + 1];
    EXPECT_GE(r.flag, 0);
    EXPECT_EQ(std::memcmp(&r.transform, &best, sizeof best), 0);
}

TEST_F(Study, StudyLevelZeroAndWeakProbesChangeNothing) {
    Fingers fingers(0, 22);
    Template tpl = fingers.Enrolled(0, 0, 3, 10);
    auto probe = fingers.Probe(tpl.get(), 0, 6);
    ASSERT_TRUE(tpl && probe);
    MatchResult result = Matched(0, kTransformIdentity);
    u32 status[2] = {9, 9};
    StudyUpdateTemplate(tpl.get(), probe.get(), &result, status, 0);
    EXPECT_EQ(status[0], STUDY_NOTHING);
    EXPECT_EQ(static_cast<i32>(status[1]), -1);
    EXPECT_EQ(tpl->setCount, 3u);
    // Quality 15: neither added nor put into the ring.
    probe->quality = 15;
    StudyUpdateTemplate(tpl.get(), probe.get(), &result, status, 1);
    EXPECT_EQ(status[0], STUDY_NOTHING);
    EXPECT_EQ(tpl->setCount, 3u);
    for (u32 j = 0; j < TEMPLATE_RING_SIZE; ++j) EXPECT_EQ(tpl->ring.ages[j], -1);
}

TEST_F(Study, AFullTemplateKeepsAGoodMatchedSlotAgainstAWeakProbe) {
    // t11: f = 3; slot quality 70 against probe 21: 3 x 70 >= 210.
    AlgTemplate* raw = nullptr;
    ASSERT_EQ(AlgTemplateCreate(&raw, 2, Config(11, 88, 108)), ALG_OK);
    Template tpl(raw);
    Fingers fingers(0, 23);
    auto probe = fingers.Probe(tpl.get(), 0, 2);
    ASSERT_TRUE(probe);
    for (u32 s = 0; s < 2; ++s) {
        SlotCopyPoints(probe.get(), tpl->slots[s], tpl->maxEnrolPoints, 0);
        tpl->slots[s]->quality = 70;
        tpl->slots[s]->coverage = 80;
        tpl->slots[s]->slot = s;
        tpl->order[s] = static_cast<i32>(s);
    }
    tpl->setCount = 2;
    ASSERT_EQ(tpl->capacity, 2u);
    MatchResult result = Matched(0, kTransformIdentity);
    probe->coverage = 90;
    probe->quality = 21;
    u32 status = 0;
    EXPECT_EQ(StudyUpdateWithProbe(tpl.get(), probe.get(), &result, &status, 1), -1);
    EXPECT_EQ(status, 0u);
    // 22 passes that test; the matched slot (no unique area, no base) is
    // overwritten.
    probe->quality = 22;
    EXPECT_EQ(StudyUpdateWithProbe(tpl.get(), probe.get(), &result, &status, 1), 0);
    EXPECT_EQ(status, STUDY_REPLACED);
    EXPECT_EQ(tpl->slots[0]->quality, 22u);
    EXPECT_EQ(tpl->slots[0]->slot, 1u);  // the replaced slot is numbered last
    EXPECT_EQ(tpl->slots[1]->slot, 0u);
    EXPECT_EQ(tpl->studyCount, 1u);
}

TEST_F(Study, TheRingFillsOldestFirstAndRenumbersWhenFull) {
    Fingers fingers(0, 24);
    Template tpl = fingers.Enrolled(0, 0, 2, 10);
    auto probe = fingers.Probe(tpl.get(), 0, 5);
    ASSERT_TRUE(tpl && probe);
    CandidateRing& ring = tpl->ring;
    EXPECT_EQ(StudyCandidateRingPut(probe.get(), tpl.get(), ring.entries, ring.ages, 20), 0);
    EXPECT_EQ(ring.ages[0], 0);
    EXPECT_EQ(ring.entries[0]->pointCount, probe->pointCount);
    EXPECT_EQ(static_cast<i32>(ring.entries[0]->state), -1);
    // The same probe again is a duplicate of the newest candidate.
    EXPECT_EQ(StudyCandidateRingPut(probe.get(), tpl.get(), ring.entries, ring.ages, 20), -1);
    // A full ring (ages 0..19 with 0 at entry 7): the age-0 entry is taken,
    // the others move down to 0..18, the new one is 19. The newest entry
    // holds nothing to compare with.
    for (u32 j = 0; j < 20; ++j) ring.ages[j] = static_cast<i32>((j + 13) % 20);
    ring.entries[6]->pointCount = 0;  // the newest (age 19)
    ImageBufferFree(&ring.entries[6]->brightBits);
    ImageBufferFree(&ring.entries[6]->ridgeBits);
    EXPECT_EQ(StudyCandidateRingPut(probe.get(), tpl.get(), ring.entries, ring.ages, 20), 7);
    EXPECT_EQ(ring.ages[7], 19);
    std::vector<int> seen(20, 0);
    for (u32 j = 0; j < 20; ++j) seen[static_cast<size_t>(ring.ages[j])] += 1;
    for (int a = 0; a < 20; ++a) EXPECT_EQ(seen[static_cast<size_t>(a)], 1) << a;
}

TEST_F(Study, RematchWithAnEmptyRingOrABadLevelWord) {
    Fingers fingers(0, 25);
    Template tpl = fingers.Enrolled(0, 0, 2, 10);
    ASSERT_TRUE(tpl);
    u32 status = 9;
    EXPECT_EQ(StudyRematchCandidates(tpl.get(), 1, 0, nullptr, &status), 0u);
    EXPECT_EQ(status, 0u);
    status = 9;
    EXPECT_EQ(StudyRematchCandidates(tpl.get(), 1, 0x3, nullptr, &status), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(status, 0u);
}

// ---------------------------------------------------------------------------
// Learning guard on hand-made records.

struct GuardRig {
    AlgTemplate tpl{};
    FeatureSet slot{};
    FeatureSet probe{};
    std::vector<FeaturePoint> points;
    std::vector<u8> density;
    MatchResult result{};
    MatchStats best{};
    std::vector<u32> votes;
    i32 io = 50;
    MatchGuardInput in{};

    GuardRig(u32 type, u32 width, u32 height, int n) {
        tpl.sensorType = type;
        tpl.setCount = 1;
        tpl.capacity = 5;
        tpl.slots[0] = &slot;
        slot.width = probe.width = width;
        slot.height = probe.height = height;
        points.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            FeaturePoint& p = points[static_cast<size_t>(i)];
            p.kind = i < 4 ? 0 : FEATURE_POINT_BRIGHT;
            p.x = static_cast<u16>((5 + (i % 9) * 8) * 256);
            p.y = static_cast<u16>((5 + (i / 9) * 6) * 256);
            probe.coherence[i] = static_cast<u8>(i);
        }
        probe.points = points.data();
        probe.pointCount = n;
        probe.darkCount = 4;
        density.assign(width * height, 0);
        probe.densityMap = density.data();
        probe.densityClass = 1;
        MatchResultInit(&result);
        result.matchedSlot = 0;
        result.matchFlag = 1;
        result.updateFlag = 1;
        votes.assign(FEATURE_SET_MAX_POINTS, 0);
        in.probe = &probe;
        in.tpl = &tpl;
        in.result = &result;
        in.bestStats = &best;
        in.votes = votes.data();
        in.io = &io;
    }
};

TEST(MatchLearningGuard, UnconfirmedPointsGoAndTheirCoherenceGoesWithThem) {
    GuardRig rig(0, 108, 88, 10);
    for (int i = 0; i < 10; i += 2) rig.votes[static_cast<size_t>(i)] = 3;
    const std::vector<FeaturePoint> before = rig.points;
    MatchLearningGuard(&rig.in);
    ASSERT_EQ(rig.probe.pointCount, 5);
    EXPECT_EQ(rig.probe.darkCount, 2u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(rig.probe.coherence[k], 2 * k) << k;
        EXPECT_EQ(rig.probe.points[k].x, before[static_cast<size_t>(2 * k)].x);
        EXPECT_EQ(rig.probe.points[k].y, before[static_cast<size_t>(2 * k)].y);
    }
    EXPECT_EQ(rig.result.updateFlag, 1u);
    EXPECT_EQ(rig.io, 50);
}

TEST(MatchLearningGuard, WithoutADensityMapOrAMatchedSlotNothingChanges) {
    GuardRig rig(0, 108, 88, 10);
    rig.probe.densityMap = nullptr;
    MatchLearningGuard(&rig.in);
    EXPECT_EQ(rig.probe.pointCount, 10);
    EXPECT_EQ(rig.result.updateFlag, 1u);
    GuardRig noSlot(0, 108, 88, 10);
    noSlot.result.matchedSlot = -1;
    MatchLearningGuard(&noSlot.in);
    EXPECT_EQ(noSlot.probe.pointCount, 10);
}

// Type 10 without a base: 99 points of which 54 are confirmed (R = 45), a
// dense probe (D 100) of a worse condition (CL 6) far below the template's
// quality (M 40) with weak scores loses the match itself.
TEST(MatchLearningGuard, ADenseSmearedType10ProbeLosesItsMatch) {
    GuardRig rig(10, 80, 64, 99);
    for (int i = 0; i < 54; ++i) rig.votes[static_cast<size_t>(i)] = 1;
    for (int i = 0; i < 99; ++i) rig.probe.coherence[i] = 0;
    for (int i = 0; i < 99; ++i) {
        rig.points[static_cast<size_t>(i)].x = static_cast<u16>((2 + (i % 11) * 7) * 256);
        rig.points[static_cast<size_t>(i)].y = static_cast<u16>((2 + (i / 11) * 6) * 256);
    }
    rig.probe.denseArea = 100;
    rig.in.conditionLevel = 6;
    rig.in.meanQualityDiff = -40;
    rig.best.overlapArea = 200;
    rig.best.verifyScore2 = 200;
    rig.best.consistentPairs = 8;
    MatchLearningGuard(&rig.in);
    EXPECT_EQ(rig.probe.pointCount, 54);
    EXPECT_EQ(rig.io, 0);
    EXPECT_EQ(rig.result.matchFlag, 0u);
    EXPECT_EQ(rig.result.updateFlag, 0u);
    // With M 38 the match stays (the update permission goes).
    GuardRig kept(10, 80, 64, 99);
    for (int i = 0; i < 54; ++i) kept.votes[static_cast<size_t>(i)] = 1;
    for (int i = 0; i < 99; ++i) kept.probe.coherence[i] = 0;
    for (int i = 0; i < 99; ++i) {
        kept.points[static_cast<size_t>(i)].x = static_cast<u16>((2 + (i % 11) * 7) * 256);
        kept.points[static_cast<size_t>(i)].y = static_cast<u16>((2 + (i / 11) * 6) * 256);
    }
    kept.probe.denseArea = 100;
    kept.in.conditionLevel = 6;
    kept.in.meanQualityDiff = 38;
    kept.best = rig.best;
    MatchLearningGuard(&kept.in);
    EXPECT_EQ(kept.io, 50);
    EXPECT_EQ(kept.result.matchFlag, 1u);
}

TEST(MatchStudyHooks, TheControlWordMergesNothingWhenItsSlotBoundIsNotAboveTheSetCount) {
    GuardRig rig(10, 80, 64, 10);
    rig.in.controlWord = -10000000;  // valid, a = 0
    rig.tpl.ring.closed = 1;         // no ring insert
    MatchStudyHooks(&rig.in);
    EXPECT_EQ(rig.tpl.controlCountB, 1u);
    EXPECT_EQ(rig.tpl.controlCountA, 1u);
    rig.in.controlWord = 0;  // not a control word
    MatchStudyHooks(&rig.in);
    EXPECT_EQ(rig.tpl.controlCountB, 2u);
    EXPECT_EQ(rig.tpl.controlCountA, 1u);
}

}  // namespace
}  // namespace driver_test

namespace driver_test {
namespace {

std::vector<u8> Blob(const AlgTemplate* tpl) {
    std::vector<u8> bytes(TemplateBlobSize(tpl));
    u32 length = 0;
    TemplateBlobWrite(nullptr, bytes.data(), &length, tpl);
    return bytes;
}

// A matched template learns through the study update when the study level
// allows it (status 1-5, a changed blob), and stays as it was with study
// level 0 (the match gives no update permission then; the slots stay).
TEST_F(Study, MatchedTemplatesLearnOnlyWithAStudyLevel) {
    for (u32 type : {0u, 10u}) {
        Fingers fingers(type, 31 + type);
        for (u32 level : {0u, 1u}) {
            Template tpl = fingers.Enrolled(0, 0, 6, 12);
            ASSERT_TRUE(tpl);
            const std::vector<u8> before = Blob(tpl.get());
            int learned = 0, matched = 0;
            for (int t = 6; t < 12; ++t) {
                auto probe = fingers.Probe(tpl.get(), 0, t);
                ASSERT_TRUE(probe);
                i32 io = 0;
                MatchResult result;
                ASSERT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, level, &result, nullptr), 0u);
                if (io <= 0) continue;
                ++matched;
                u32 status[2] = {9, 9};
                StudyUpdateTemplate(tpl.get(), probe.get(), &result, status, level);
                EXPECT_LE(status[0], STUDY_REMATCHED);
                if (level == 0) {
                    EXPECT_EQ(result.updateFlag, 0u);
                    EXPECT_EQ(status[0], STUDY_NOTHING);
                }
                if (status[0] >= STUDY_ADDED) ++learned;
            }
            std::printf("type %u, study level %u: %d matched, %d learned, %u slots\n", type, level, matched, learned,
                        tpl->setCount);
            EXPECT_GT(matched, 3);
            if (level == 0) {
                // Matching itself counts matches and reorders; the slots
                // stay.
                EXPECT_EQ(learned, 0);
                EXPECT_EQ(tpl->setCount, 6u);
                EXPECT_EQ(tpl->studyCount + tpl->studyAddCount, 0u);
            } else {
                EXPECT_GT(learned, 0) << "type " << type;
                EXPECT_NE(Blob(tpl.get()), before);
            }
        }
    }
}

// With the ring closed, a probe that no slot takes but a ring candidate of
// its own finger does ends with the ring score.
TEST_F(Study, AProbeMatchingAClosedRingsCandidateScoresTenThousand) {
    Fingers fingers(0, 41);
    Template tpl = fingers.Enrolled(0, 0, 3, 10);
    ASSERT_TRUE(tpl);
    auto candidate = fingers.Probe(tpl.get(), 1, 0);
    auto probe = fingers.Probe(tpl.get(), 1, 1);
    ASSERT_TRUE(candidate && probe);
    // Closed from the start, so that no probe joins the ring on its own.
    tpl->ring.closed = 1;
    for (u32 j = 0; j < TEMPLATE_RING_SIZE; ++j) tpl->ring.ages[j] = -1;
    i32 io = 0;
    MatchResult result;
    ASSERT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), 0u);
    ASSERT_LE(io, 0) << "another finger's template";
    StudyCopyProbe(tpl.get(), candidate.get(), tpl->ring.entries[4]);
    tpl->ring.ages[4] = 0;
    ASSERT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), 0u);
    EXPECT_EQ(io, 10000);
    EXPECT_EQ(result.matchFlag, 0u) << "no slot matched";
    tpl->ring.ages[4] = -1;
    ASSERT_EQ(MatchTemplate(&io, probe.get(), tpl.get(), 0, 0, &result, nullptr), 0u);
    EXPECT_LE(io, 0) << "an entry of age -1 is empty";
}

}  // namespace
}  // namespace driver_test

// The algorithm adapter against the stand-in of the algorithm core, where a
// test needs results the real core gives only by chance: the tips shown for
// each chip's row at high overlap, merge failures and the lost enrolment,
// the argument order of identification, templates that do not unpack, the
// study node of a matching identification, and the release of everything
// the adapter took from the core.
#include <gtest/gtest.h>

#include <string>

#include "adapter_fixture.h"
#include "fake_alg.h"
#include "common/wq_mem.h"
#include "log_capture.h"

namespace {

using namespace adaptertest;

// Drives the adapter on a scripted core: a test queues results through fakealg::script(), runs the
// adapter, then reads what the core was asked through fakealg::seen(). Both are reached through
// free functions, so they are shared state that has to be reset between tests. A test starts with
// chip type 0 and the default configuration; one that needs other settings calls StartAdapter
// again.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the start, so that the adapter starts against a core without
        // results left from an earlier test.
        fakealg::Reset();
        config_ = DefaultFpConfig();
        ASSERT_EQ(StartAdapter(0, &config_), ALG_RC_OK);
    }
    void TearDown() override {
        // The adapter has to stop before the counters are read, because until then its context may
        // still hold an open enrolment or unpacked templates, as some tests leave them.
        StopAdapter();
        EXPECT_EQ(fakealg::seen().liveTemplates, 0) << "templates left unfreed";
        EXPECT_EQ(fakealg::seen().liveEnrolments, 0) << "enrolments left unfreed";
    }

    // Merges samples at the given overlap until the enrolment is ready (or
    // `limit`); the tip shown for each sample (0: none).
    std::vector<u32> TipsUntilReady(u32 preOverlay, u32 overlay, u32 limit = 40) {
        // The length of the returned list is part of the result: it is the number of samples the
        // enrolment took, tipped ones included. The checks are EXPECT because the fatal ASSERT
        // forms only compile in functions that return void.
        std::vector<u32> tips;
        EXPECT_EQ(Alg().Enrollstart(), ALG_RC_OK);
        for (u32 t = 1; t <= limit; ++t) {
            // One pair is queued for each merge, immediately before the step that uses it, so the
            // queue does not run ahead of the samples.
            fakealg::script().overlays.push_back({preOverlay, overlay});
            u32 tip = 0;
            u32 status = 0;
            const u32 merge = EnrolStep(*MakeSample(kFingerA, t), &tip, &status);
            EXPECT_TRUE(merge == ALG_RC_OK || merge == ALG_RC_TIP) << std::hex << merge;
            tips.push_back(merge == ALG_RC_TIP ? tip : 0);
            // The break follows the push, so the sample that completes the enrolment is in the
            // list as well.
            if (status == ALG_RC_OK) break;
        }
        // The enrolment is closed without a commit, so a caller can run several rounds on one
        // adapter.
        Alg().EnrollFinish();
        return tips;
    }

    // A changed field is followed by a new StartAdapter in the tests here, which brings the change
    // into effect.
    FpConfig config_;
};

// ---- tips ------------------------------------------------------------------------------

struct TipCase {
    // Used only as the trace label; the chip's tip row is selected by chipType.
    const char* chip;
    u32 chipType;
    u8 maxTip;  // of the library configuration
    std::vector<u32> tips;  // per sample until the enrolment is ready
};

TEST_F(Scripted, TipsPerSensorTypeAtHighOverlap) {
    // Without tips 14 samples complete the enrolment. A tipped sample does not count towards them,
    // so the row with six tips is 14 + 6 = 20 entries long.
    const std::vector<u32> none(14, 0);
    // With 20 tips allowed: four codes in turn, two at a time, then again
    // from the first; none once the 12th untipped sample is reached.
    std::vector<u32> twenty = {0, 0, 0, 0};
    // Each code adds two tipped samples and one untipped. With the 4 leading zeros, the 8 codes
    // reach untipped sample 4 + 8 = 12, where tips end. The two closing zeros make 14 untipped and
    // 16 tipped samples, 30 in all, so the limit of 20 tips is not what stops them.
    for (u32 code : {107u, 108u, 109u, 110u, 107u, 108u, 109u, 110u}) twenty.insert(twenty.end(), {code, code, 0});
    twenty.insert(twenty.end(), {0, 0});
    const std::vector<TipCase> cases = {
        {"VYX4101", 0, 6, none},
        {"VYX4102", 11, 6, none},
        {"VYX4104", 10, 6, none},
        // Six tips in turn from the 7th untipped sample on, at most two in a
        // row, none right after 107 or 109; the next code after an untipped
        // sample.
        {"VYX4103", 2, 6, {0, 0, 0, 0, 0, 0, 110, 110, 0, 107, 0, 108, 108, 0, 109, 0, 0, 0, 0, 0}},
        {"VYX4301", 12, 6, {0, 0, 0, 0, 107, 107, 0, 108, 108, 0, 109, 109, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"VYX4301, 20 tips", 12, 20, twenty},
    };
    for (const TipCase& c : cases) {
        SCOPED_TRACE(c.chip);
        config_.maxTip = c.maxTip;
        // Starting again replaces the context, so the turn of the tips and their count begin anew
        // for each row.
        ASSERT_EQ(StartAdapter(c.chipType, &config_), ALG_RC_OK);
        EXPECT_EQ(TipsUntilReady(90, 90), c.tips);
    }
}

TEST_F(Scripted, EitherOverlapAboveItsLimitMakesATipCandidate) {
    ASSERT_EQ(StartAdapter(2, &config_), ALG_RC_OK);  // limits 30 and 20
    const std::vector<u32> tips = {0, 0, 0, 0, 0, 0, 110, 110, 0, 107, 0, 108, 108, 0, 109, 0, 0, 0, 0, 0};
    // The first argument is the pre-overlap, with the limit 20, and the second the overlap, with
    // the limit 30. Here 21 exceeds its limit while the other value is 0; the next line does the
    // reverse with 31. Both give the same row, so one value above its limit is enough.
    EXPECT_EQ(TipsUntilReady(21, 0), tips);
    EXPECT_EQ(TipsUntilReady(0, 31), tips);
    EXPECT_EQ(TipsUntilReady(20, 30), std::vector<u32>(14, 0)) << "equal is not above";
}

// ---- merging ------------------------------------------------------------------------------

TEST_F(Scripted, MergeFailures) {
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    auto sample = MakeSample(kFingerA, 1);
    // The sample is formatted once and stays in the context, so the merges below all work on it,
    // even after failures. MergeFeature is called directly to control the progress values passed
    // in.
    ASSERT_EQ(Alg().FormatImage(sample.get()), ALG_RC_OK);
    u8 progress = 0;
    u8 needed = 20;
    u32 tip = 0;

    // Feature extraction failed: the enrolment stays.
    fakealg::script().addResults = {0x80000001u};
    // The queued result is used up by this one merge; the later merges need their own entry to
    // fail.
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_ALGORITHM_ERROR);
    EXPECT_EQ(fakealg::seen().liveEnrolments, 1);

    // The merge failed: the enrolment context is gone.
    fakealg::script().addResults = {131};
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_MERGE_FAILED);
    EXPECT_EQ(fakealg::seen().liveEnrolments, 0);
    // With the enrolment context gone there is no progress to report, and the query fails instead
    // of returning the old numbers.
    EXPECT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_ALGORITHM_ERROR);

    // The next merge starts again, carrying over up to two samples.
    progress = 10;
    // The merge reads these values as input: 20 - 18 = 2 samples were merged before the loss. They
    // are carried over and the new sample makes 3, so 17 are needed and the progress is 3 * 100 /
    // 20 = 15.
    needed = 18;  // 2 of 20 merged
    ASSERT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_OK);
    ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
    EXPECT_EQ(needed, 17);
    EXPECT_EQ(progress, 3 * 100 / 20);

    fakealg::script().addResults = {131};
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_MERGE_FAILED);
    needed = 17;  // 3 merged: not carried over
    // A return of 1 says that the earlier samples were dropped. A fresh enrolment is open
    // afterwards, but this sample is not counted in it: all 20 are still needed.
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), 1u);
    ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
    EXPECT_EQ(needed, 20);
    EXPECT_EQ(Alg().EnrollFinish(), ALG_RC_OK);
}

TEST_F(Scripted, MergeWithoutAFormattedSampleMergesNothing) {
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    // Clearing the context drops the formatted sample but keeps the enrolment open, as the
    // successful EnrollFinish further down shows.
    ASSERT_EQ(Alg().ClearContext(), ALG_RC_OK);
    u8 progress = 0;
    u8 needed = 20;
    u32 tip = 0;
    LogCapture log;
    // A missing sample is logged and reported as success with the count unchanged, whereas a
    // missing enrolment is an error. A caller therefore cannot take ALG_RC_OK alone as proof that
    // a sample was merged.
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_OK);
    EXPECT_TRUE(log.Contains("not image"));
    ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
    EXPECT_EQ(needed, 20);
    EXPECT_EQ(Alg().EnrollFinish(), ALG_RC_OK);
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_NOT_READY) << "no enrolment open";
}

TEST_F(Scripted, SampleLimitNeverExceedsTheSlotsTheCoreGives) {
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    u8 progress = 0;
    u8 needed = 0;
    ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
    // The limit is the samples required plus the tips allowed, 14 + 6 = 20, as long as the core
    // offers that many slots.
    EXPECT_EQ(needed, 14 + 6);
    fakealg::script().enrolSlots = 15;
    // This start comes while the first enrolment is still open. It takes its place, and the old
    // one has to be freed, which TearDown counts. With 15 slots the limit drops from 20 to 15.
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
    EXPECT_EQ(needed, 15);
    fakealg::script().enrolInitFails = true;
    // A failed start does not fall back to the previous enrolment: that one is gone too, so there
    // is nothing left to finish.
    EXPECT_EQ(Alg().Enrollstart(), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().EnrollFinish(), ALG_RC_NOT_READY) << "no enrolment open";
}

TEST_F(Scripted, CommitAveragesTheMergedSamples) {
    config_.enrolSamples = 3;
    // The adapter is started again so that the enrolment is ready after three samples.
    ASSERT_EQ(StartAdapter(0, &config_), ALG_RC_OK);
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    const u8 quality[] = {60, 80, 100};
    const u8 coverage[] = {70, 75, 95};
    const u32 overlay[] = {10, 20, 60};
    u32 status = 0;
    for (u32 i = 0; i < 3; ++i) {
        // The pre-overlap is half the overlap, so the two averages differ and a mix-up of the two
        // fields would show. Chip type 0 shows no tips even at high overlap, so all three samples
        // count.
        fakealg::script().overlays.push_back({overlay[i] / 2, overlay[i]});
        u32 tip = 0;
        EnrolStep(*MakeSample(kFingerA, i, quality[i], coverage[i]), &tip, &status);
    }
    ASSERT_EQ(status, ALG_RC_OK);
    u32 stats[ALG_COMMIT_STATS] = {};
    const Bytes node = Commit(1, stats);
    EXPECT_EQ(stats[ALG_COMMIT_STAT_RESULT], 0u);
    // The averages are over the three samples: quality (60 + 80 + 100) / 3 = 80, coverage (70 + 75
    // + 95) / 3 = 80, overlap (10 + 20 + 60) / 3 = 30 and pre-overlap (5 + 10 + 30) / 3 = 15.
    EXPECT_EQ(stats[ALG_COMMIT_STAT_QUALITY], 80u);
    EXPECT_EQ(stats[ALG_COMMIT_STAT_COVERAGE], 80u);
    EXPECT_EQ(stats[ALG_COMMIT_STAT_OVERLAY], 30u);
    EXPECT_EQ(stats[ALG_COMMIT_STAT_PREOVERLAY], 15u);
    EXPECT_EQ(stats[ALG_COMMIT_STAT_SAMPLES], 3u);
    EXPECT_EQ(stats[ALG_COMMIT_STAT_SIZE], fakealg::kPackedSize + TEMPLATE_NODE_HEADER_SIZE);
    EXPECT_EQ(node.size(), fakealg::kPackedSize + TEMPLATE_NODE_HEADER_SIZE);
}

// ---- samples ------------------------------------------------------------------------------

TEST_F(Scripted, InconsistentSamplesAreRefused) {
    struct Case {
        const char* name;
        u16 width;
        u16 height;
        u32 imageSize;
        u32 rawSize;
    };
    // Each row breaks one rule and keeps the others. 108 x 88 is 9504, so 9505 is one too many; 0
    // x 0 agrees with its size 0 and must be refused for being empty; 200 x 160 agrees with 32000
    // and fails only on the area.
    const Case cases[] = {
        {"size not width x height", 108, 88, 9505, 19008},
        {"no pixels", 0, 0, 0, 0},
        {"larger than its area", 200, 160, 32000, 19008},
        {"raw frame larger than half its area", 108, 88, 9504, 30202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = MakeSample(kFingerA, 1);
        s->width = c.width;
        s->height = c.height;
        s->imageSize = c.imageSize;
        s->rawSize = c.rawSize;
        EXPECT_EQ(Alg().FormatImage(s.get()), ALG_RC_NOT_READY);
    }
    EXPECT_EQ(Alg().FormatImage(nullptr), ALG_RC_NOT_READY);
}

// The level word is the study flag, the study level the liveness flag.
TEST_F(Scripted, IdentificationTakesTheSamplesFlagsInTheirOrder) {
    // Identification needs at least one template to reach the core, where the arguments are
    // recorded.
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    struct Case {
        u8 flags;
        u32 levelWord;
        u32 studyLevel;
    };
    for (const Case& c : {Case{ALG_SAMPLE_STUDY, 1, 0}, Case{ALG_SAMPLE_LIVENESS, 0, 1},
                          Case{ALG_SAMPLE_STUDY | ALG_SAMPLE_LIVENESS, 1, 1}, Case{0, 0, 0}}) {
        auto probe = MakeSample(kFingerA, 2);
        // The image and preprocessing flags stay set in all four cases, so only the two flags
        // under test vary. Each one must arrive as the word 1 or 0, not as its bit value.
        probe->flags = static_cast<u8>(ALG_SAMPLE_IMAGES | ALG_SAMPLE_PREPROCESSED | c.flags);
        Identify({a}, *probe);
        EXPECT_EQ(fakealg::seen().levelWord, c.levelWord) << int(c.flags);
        EXPECT_EQ(fakealg::seen().studyLevel, c.studyLevel) << int(c.flags);
    }
}

// ---- identification ------------------------------------------------------------------------

TEST_F(Scripted, TemplatesThatDoNotUnpackAreSkipped) {
    // The template that fails is the middle one, so that skipping it shifts the position of the
    // one after it.
    const std::vector<Bytes> nodes = {EnrolAndCommit(kFingerA, 1), EnrolAndCommit(kFingerB, 2),
                                      EnrolAndCommit(kFingerC, 3)};
    struct Case {
        u32 unpackCode;
        u32 code;
    };
    for (const Case& c : {Case{TEMPLATE_BLOB_TOO_NEW, ALG_RC_OTHER_ALGORITHM}, Case{TEMPLATE_BLOB_OLDER, ALG_RC_OTHER_ALGORITHM},
                          Case{ALG_API_NO_MEMORY, ALG_RC_NO_MATCH}}) {
        SCOPED_TRACE(c.unpackCode);
        // The code is scripted by finger, so the templates of the other two fingers still unpack.
        fakealg::script().unpackCode[kFingerB] = c.unpackCode;
        IdentifyOutcome out = Identify(nodes, *MakeSample(kFingerC, 4));
        // There is one code for each template handed over. The failure of the second is reported
        // at once and does not end the sequence; the last call carries the result of the matching.
        EXPECT_EQ(out.codes, (std::vector<u32>{ALG_RC_OK, c.code, ALG_RC_OK}));
        // The core gets a list of two, in which the match is at position 1. The adapter has to
        // translate that back to position 2 of the caller's list.
        EXPECT_EQ(fakealg::seen().identifyFingers, (std::vector<u32>{kFingerA, kFingerC}));
        EXPECT_EQ(out.matched, 1u);
        EXPECT_EQ(out.index, 2u) << "the index in the caller's list";
        EXPECT_EQ(fakealg::seen().liveTemplates, 0) << "every unpacked template freed";
    }
}

TEST_F(Scripted, FailedMatchingIsNoMatch) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    struct Case {
        u32 code;
        i32 result;  // in the statistics
    };
    for (const Case& c : {Case{ALG_API_FAILED, -131}, Case{ALG_ERR_NO_IMAGE, static_cast<i32>(0x80000001u)}}) {
        SCOPED_TRACE(c.code);
        fakealg::script().identifyCode = c.code;
        IdentifyOutcome out = Identify({a}, *MakeSample(kFingerA, 2));
        // With a single template the first call is also the last, so the failed matching shows in
        // its code. The cause is left only in the statistics.
        EXPECT_EQ(out.codes, std::vector<u32>{ALG_RC_NO_MATCH});
        EXPECT_EQ(out.matched, 0u);
        // The statistic is cast to a signed value because the expected results are negative.
        EXPECT_EQ(static_cast<i32>(out.stats[ALG_IDENTIFY_STAT_RESULT]), c.result);
        EXPECT_EQ(fakealg::seen().liveTemplates, 0);
    }
}

TEST_F(Scripted, IdentificationOutOfSequenceIsRefused) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    // The sample is destroyed at the end of this statement, so the identification calls below
    // cannot rely on its memory.
    ASSERT_EQ(Alg().FormatImage(MakeSample(kFingerA, 2).get()), ALG_RC_OK);
    u32 matched = 0;
    u32 index = 0;
    const u32 n = static_cast<u32>(a.size());
    // The two numbers after the match result are the template's position and the total. A total of
    // 0 is refused, and so is position 2 of 2, since positions run from 0 to the total less one.
    EXPECT_EQ(Alg().IdentifyFeatureSet(a.data(), n, &matched, 0, 0, &index, nullptr), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().IdentifyFeatureSet(a.data(), n, &matched, 2, 2, &index, nullptr), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().IdentifyFeatureSet(a.data(), n, &matched, 0, 3, &index, nullptr), ALG_RC_OK);
    // The sequence was opened with a total of 3, so a second call that claims 2 does not belong to
    // it. The refusal also ends the sequence, and going on means starting again at position 0.
    EXPECT_EQ(Alg().IdentifyFeatureSet(a.data(), n, &matched, 1, 2, &index, nullptr), ALG_RC_NOT_READY);
    EXPECT_EQ(fakealg::seen().liveTemplates, 0) << "the interrupted identification's templates freed";
    EXPECT_EQ(Alg().IdentifyFeatureSet(a.data(), n, &matched, 0, 3, &index, nullptr), ALG_RC_OK);
    // The next identification frees the abandoned one's slots.
    IdentifyOutcome out = Identify({a}, *MakeSample(kFingerA, 2));
    EXPECT_EQ(out.matched, 1u);
    EXPECT_EQ(fakealg::seen().liveTemplates, 0);
}

// ---- template study -------------------------------------------------------------------------

TEST_F(Scripted, StudyNodeOfAMatchThatLearnt) {
    Bytes a = EnrolAndCommit(kFingerA, 0x20);
    const char account[] = "alice";
    // The copy includes the terminating zero. The text makes the stored head distinguishable from
    // a newly built one when the study node is compared with it.
    memcpy(a.data() + 64, account, sizeof(account));  // the account is outside the CRC
    const Bytes b = EnrolAndCommit(kFingerB, 0x60);

    struct Case {
        u32 status;
        u32 afterStudyCalls;
        bool ready;
    };
    for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{2, 1, true}, Case{5, 1, true}}) {
        SCOPED_TRACE(c.status);
        // The reset sets the call counters back for each row. The enrolled nodes are plain bytes
        // held by the test and stay usable.
        fakealg::Reset();
        fakealg::script().studyStatus = c.status;
        IdentifyOutcome out = Identify({b, a}, *MakeSample(kFingerA, 8));
        // The matching template is second in the list, so the study node has to be built from the
        // node that matched and not from the first one.
        ASSERT_EQ(out.matched, 1u);
        EXPECT_EQ(out.stats[ALG_IDENTIFY_STAT_STUDY], c.status);
        EXPECT_EQ(fakealg::seen().afterStudyCalls, c.afterStudyCalls);
        // The start value is neither 0 nor 1, which proves that the call writes the flag in both
        // cases.
        u8 needs = 0xEE;
        const u32 size = Alg().GetTemplateSize(ALG_KIND_STUDY, &needs);
        EXPECT_EQ(needs, c.ready ? 1 : 0);
        if (!c.ready) {
            EXPECT_EQ(size, 0u);
            continue;
        }
        ASSERT_EQ(size, a.size());
        Bytes node(size);
        // Only an enrolment's own template is committed as an enrolment.
        u8 record[ALG_COMMIT_RECORD_SIZE] = {};
        // This refusal must leave the study node pending, or the study commit that follows would
        // find nothing.
        EXPECT_EQ(Alg().CommitTemplate(node.data(), size, ALG_KIND_ENROL, record, sizeof(record), nullptr), 1u);
        ASSERT_EQ(Alg().CommitTemplate(node.data(), size, ALG_KIND_STUDY, nullptr, 0, nullptr), ALG_RC_OK);
        EXPECT_EQ(TemplateNodeCheck(node.data(), size, 1), ALG_RC_OK);
        // The comparison starts at byte 16 because the bytes before it include the CRC at offset
        // 8, which changes with the payload. The payload begins at byte 392.
        EXPECT_TRUE(std::equal(a.begin() + 16, a.begin() + 392, node.begin() + 16))
            << "identity, UUID, account and version of the stored node";
        EXPECT_NE(Bytes(a.begin() + 392, a.end()), Bytes(node.begin() + 392, node.end())) << "the learnt payload";
        // Consumed by the commit.
        EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
        EXPECT_EQ(needs, 0);
        EXPECT_EQ(Alg().CommitTemplate(node.data(), size, ALG_KIND_STUDY, nullptr, 0, nullptr), 1u);
    }
}

// A study node never outlives its identification: the next one, even
// without a match, an enrolment start and a clear of the context (the
// caller refused the match) forget it.
TEST_F(Scripted, StudyNodeOfAnEarlierIdentificationIsForgotten) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    // The script keeps this status for the whole test, so each matching identification below
    // leaves a study node to be forgotten.
    fakealg::script().studyStatus = 2;
    u8 needs = 0;

    ASSERT_EQ(Identify({a}, *MakeSample(kFingerA, 2)).matched, 1u);
    ASSERT_NE(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
    // The probe is another finger, so no new study node replaces the old one; the size of 0
    // afterwards can only come from forgetting it.
    ASSERT_EQ(Identify({a}, *MakeSample(kFingerB, 3)).matched, 0u);
    EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
    EXPECT_EQ(needs, 0);

    ASSERT_EQ(Identify({a}, *MakeSample(kFingerA, 4)).matched, 1u);
    ASSERT_NE(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
    // The enrolment was opened only for its effect on the study node and is dropped before the
    // next identification.
    Alg().DiscardEnroll();

    ASSERT_EQ(Identify({a}, *MakeSample(kFingerA, 4)).matched, 1u);
    ASSERT_NE(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
    ASSERT_EQ(Alg().ClearContext(), ALG_RC_OK);
    EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);

    // A study commit of the wrong size consumes the node as well.
    ASSERT_EQ(Identify({a}, *MakeSample(kFingerA, 5)).matched, 1u);
    const u32 size = Alg().GetTemplateSize(ALG_KIND_STUDY, &needs);
    Bytes node(size + 8);
    // A wrong size gives ALG_RC_NOT_READY, while a commit with nothing pending returns 1. The
    // caller has no second try with the right size, unlike after a commit of the wrong kind.
    EXPECT_EQ(Alg().CommitTemplate(node.data(), size + 8, ALG_KIND_STUDY, nullptr, 0, nullptr), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_STUDY, &needs), 0u);
}

// ---- nodes and the rest ---------------------------------------------------------------------

TEST_F(Scripted, NodesAroundAPayload) {
    const u8 payload[] = {1, 2, 3, 4, 5};
    u8* node = nullptr;
    u32 size = 0;
    // The flag asks to keep the head of an old node, but there is none, so a new head is made. The
    // returned node belongs to the caller, who copies it here and releases it with gfree.
    ASSERT_EQ(Alg().Convert2TemplateNode(payload, sizeof(payload), nullptr, 1, &node, &size), ALG_RC_OK);
    ASSERT_EQ(size, sizeof(payload) + TEMPLATE_NODE_HEADER_SIZE);
    Bytes fresh(node, node + size);
    gfree(node);
    EXPECT_EQ(TemplateNodeCheck(fresh.data(), size, 1), ALG_RC_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh.data() + 324)), fakealg::kVersion);

    // With an old node and the flag its head stays; the flag 0 makes a new one.
    Bytes old = fresh;
    old[40] = 0x99;  // a UUID byte
    const u8 bigger[] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Only the identifying part of the old head is kept. The payload grows from 5 to 8 bytes, and
    // the node passes its check with the new size, so length and CRC are made anew.
    ASSERT_EQ(Alg().Convert2TemplateNode(bigger, sizeof(bigger), old.data(), 1, &node, &size), ALG_RC_OK);
    Bytes kept(node, node + size);
    gfree(node);
    EXPECT_EQ(kept[40], 0x99);
    EXPECT_EQ(TemplateNodeCheck(kept.data(), size, 1), ALG_RC_OK);
    ASSERT_EQ(Alg().Convert2TemplateNode(bigger, sizeof(bigger), old.data(), 0, &node, &size), ALG_RC_OK);
    // Read before the release, since this node is not copied first. A new head has zero here,
    // where the old node had the marked byte.
    EXPECT_EQ(node[40], 0);
    gfree(node);

    // No payload: CRC 0, and the node is still well formed.
    ASSERT_EQ(Alg().Convert2TemplateNode(nullptr, 0, nullptr, 0, &node, &size), ALG_RC_OK);
    Bytes empty(node, node + size);
    gfree(node);
    EXPECT_EQ(size, TEMPLATE_NODE_HEADER_SIZE);
    EXPECT_EQ(LoadLe32(empty, 8), 0u);
    EXPECT_EQ(TemplateNodeCheck(empty.data(), size, 1), ALG_RC_OK);

    // The payload alone has the maximum node size, so the header would push it over. The length
    // must be refused before any copying, as the array holds only 5 bytes.
    EXPECT_EQ(Alg().Convert2TemplateNode(payload, FP_TEMPLATE_NODE_MAX, nullptr, 0, &node, &size), ALG_RC_NOT_READY);
    // A null payload is accepted only with the length 0, as above.
    EXPECT_EQ(Alg().Convert2TemplateNode(nullptr, 4, nullptr, 0, &node, &size), ALG_RC_NOT_READY);
}

TEST_F(Scripted, SelfInspectionFindsItsOwnSample) {
    auto sample = MakeSample(kFingerB, 1);
    EXPECT_EQ(Alg().SelfInspection(sample.get()), ALG_RC_OK);
    // The inspection works with an enrolment of its own and must release it before it returns.
    EXPECT_EQ(fakealg::seen().liveEnrolments, 0);
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    EXPECT_EQ(Alg().SelfInspection(sample.get()), ALG_RC_NOT_READY) << "an open enrolment is left alone";
    // The finish succeeds, so the refused inspection left the enrolment open.
    EXPECT_EQ(Alg().EnrollFinish(), ALG_RC_OK);
}

TEST_F(Scripted, ContextLifecycle) {
    ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    // A later session start replaces the context and its enrolment, keeping
    // the preprocessing state.
    ASSERT_EQ(StartAdapter(0, &config_), ALG_RC_OK);
    // The adapter was not stopped in between, so the start itself has to release the old context's
    // enrolment.
    EXPECT_EQ(fakealg::seen().liveEnrolments, 0);
    EXPECT_EQ(fakealg::seen().preprocExitCalls, 0u);
    EXPECT_EQ(Alg().MergeFeature(&g_progress, &g_needed, nullptr), ALG_RC_NOT_READY) << "no enrolment open";
    // Freeing the context explicitly is what ends the preprocessing; the restart above left the
    // exit count at 0.
    EXPECT_EQ(g_algorithm->FreeContext(), ALG_RC_OK);
    EXPECT_EQ(fakealg::seen().preprocExitCalls, 1u);
    // This shows that a start works after a full release, and gives TearDown a running adapter to
    // stop.
    ASSERT_EQ(StartAdapter(0, &config_), ALG_RC_OK);
}

TEST_F(Scripted, ContextBuffers) {
    u8* record = nullptr;
    u8* work = nullptr;
    auto sample = MakeSample(kFingerA, 1);
    ASSERT_EQ(Alg().FormatImage(sample.get()), ALG_RC_OK);
    // The return value is the size of the work buffer. Without the liveness flag there is none:
    // size 0 and a null pointer, while the condition record is available all the same.
    EXPECT_EQ(AlgGetContextBuffers(&record, &work), 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(memcmp(record, sample->condition, ALG_SAMPLE_CONDITION_BYTES), 0);
    EXPECT_EQ(work, nullptr);
    sample->flags |= ALG_SAMPLE_LIVENESS;
    // The sample has to be formatted again, because setting the flag on it does not change the
    // context until FormatImage has taken it in.
    ASSERT_EQ(Alg().FormatImage(sample.get()), ALG_RC_OK);
    EXPECT_EQ(AlgGetContextBuffers(&record, &work), 19800u);
    EXPECT_NE(work, nullptr);
}

}  // namespace

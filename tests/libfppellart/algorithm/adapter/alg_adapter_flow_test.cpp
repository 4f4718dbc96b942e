// The algorithm adapter from enrolment to identification, through whatever
// algorithm core is linked (see sample_source.h): an enrolment completes
// after its sample count, the committed node has the container's layout
// (checked byte by byte against an independent CRC), identification finds
// the enrolled finger among others and skips bad nodes wherever they stand,
// the duplicate check finds a second enrolment of the same finger, and the
// node acceptance rules hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "adapter_fixture.h"
#include "log_capture.h"
#include "match/match_api.h"

namespace {

using namespace adaptertest;

class AdapterFlow : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = DefaultFpConfig();
        ASSERT_EQ(StartAdapter(kSampleChipType, &config_), ALG_RC_OK);
    }
    void TearDown() override { StopAdapter(); }

    FpConfig config_;
};

// The enrolment is ready after the sample count of untipped samples; the
// core's progress counts against the sample limit (the count plus the most
// tips), so it reaches 100 % only when no tips are allowed.
TEST_F(AdapterFlow, EnrolmentCompletesAfterItsSampleCount) {
    struct Case {
        u8 samples;
        u8 maxTip;
        u8 needed;    // samples-needed value at the end: the limit minus the samples
        u8 progress;  // at the end: samples * 100 / limit
    };
    for (const Case c : {Case{14, 6, 6, 70}, Case{9, 6, 6, 60}, Case{12, 0, 0, 100}}) {
        SCOPED_TRACE(testing::Message() << int(c.samples) << " samples, " << int(c.maxTip) << " tips");
        config_.enrolSamples = c.samples;
        config_.maxTip = c.maxTip;
        ASSERT_EQ(StartAdapter(kSampleChipType, &config_), ALG_RC_OK);
        ASSERT_EQ(Alg().Enrollstart(), ALG_RC_OK);
        u8 lastProgress = 0;
        for (u32 t = 1; t <= c.samples; ++t) {
            auto sample = MakeSample(kFingerA, t);
            u32 tip = 0;
            u32 status = 0;
            ASSERT_EQ(EnrolStep(*sample, &tip, &status), ALG_RC_OK) << "sample " << t;
            EXPECT_EQ(status, t < c.samples ? ALG_RC_MORE_SAMPLES : ALG_RC_OK) << "sample " << t;
            u8 progress = 0;
            u8 needed = 0;
            ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
            EXPECT_GT(progress, lastProgress) << "sample " << t;
            EXPECT_EQ(needed, c.samples + c.maxTip - t) << "sample " << t;
            lastProgress = progress;
        }
        u8 progress = 0;
        u8 needed = 0;
        ASSERT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_OK);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(progress, c.progress);
        u32 stats[ALG_COMMIT_STATS] = {};
        const Bytes node = Commit(1, stats);
        EXPECT_EQ(stats[ALG_COMMIT_STAT_SAMPLES], c.samples);
        EXPECT_EQ(stats[ALG_COMMIT_STAT_QUALITY], 80u);
        EXPECT_EQ(stats[ALG_COMMIT_STAT_COVERAGE], 90u);
        EXPECT_EQ(stats[ALG_COMMIT_STAT_SIZE], node.size());
    }
}

TEST_F(AdapterFlow, CommittedNodeHasTheContainerLayout) {
    ASSERT_NE(Enrol(kFingerA), 0u);
    const u32 size = Alg().GetTemplateSize(ALG_KIND_ENROL, nullptr);
    ASSERT_GT(size, TEMPLATE_NODE_HEADER_SIZE);
    const Bytes node = Commit(0x40);
    ASSERT_EQ(node.size(), size);
    const u32 payload = size - TEMPLATE_NODE_HEADER_SIZE;

    EXPECT_EQ(std::string(node.begin(), node.begin() + 4), "VAVA");
    EXPECT_EQ(LoadLe32(node, 4), size);
    EXPECT_EQ(LoadLe32(node, 12), payload);
    EXPECT_EQ(LoadLe32(node, 8), Crc32Mpeg2(node.data() + 392, payload));
    for (u32 i = 16; i < 32; ++i) EXPECT_EQ(node[i], 0) << "identity byte " << i;
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(node[32 + i], static_cast<u8>(0x40 + i)) << "UUID byte " << i;
    for (u32 i = 64; i < 324; ++i) ASSERT_EQ(node[i], 0) << "account byte " << i;
    char version[64] = {};
    ASSERT_EQ(getAlgVersion(version), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(node.data() + 324), version);
    for (u32 i = 388; i < 392; ++i) EXPECT_EQ(node[i], 0);
    for (u32 i = size - 4; i < size; ++i) EXPECT_EQ(node[i], 0) << "tail byte " << i;
    EXPECT_EQ(TemplateNodeCheck(node.data(), size, 1), ALG_RC_OK);
}

TEST_F(AdapterFlow, CommitNeedsTheNodesExactSize) {
    ASSERT_NE(Enrol(kFingerA), 0u);
    const u32 size = Alg().GetTemplateSize(ALG_KIND_ENROL, nullptr);
    Bytes out(size + 1, 0xEE);
    u8 record[ALG_COMMIT_RECORD_SIZE] = {};
    EXPECT_EQ(Alg().CommitTemplate(out.data(), size + 1, ALG_KIND_ENROL, record, sizeof(record), nullptr),
              ALG_RC_NOT_READY);
    EXPECT_EQ(out, Bytes(size + 1, 0xEE));
    // The node is gone with the failed commit: nothing is left to copy.
    EXPECT_EQ(Alg().CommitTemplate(out.data(), size, ALG_KIND_ENROL, record, sizeof(record), nullptr), 1u);
    EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_ENROL, nullptr), 0u);
}

TEST_F(AdapterFlow, IdentifiesTheEnrolledFingerAmongOthers) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    const Bytes b = EnrolAndCommit(kFingerB, 2);

    IdentifyOutcome hit = Identify({b, a}, *MakeSample(kFingerA, 77));
    EXPECT_EQ(hit.codes, (std::vector<u32>{ALG_RC_OK, ALG_RC_OK}));
    EXPECT_EQ(hit.matched, 1u);
    EXPECT_EQ(hit.index, 1u);
    EXPECT_EQ(hit.stats[ALG_IDENTIFY_STAT_RESULT], 1u);
    EXPECT_GT(static_cast<i32>(hit.stats[ALG_IDENTIFY_STAT_SCORE]), 0);

    IdentifyOutcome miss = Identify({b, a}, *MakeSample(kFingerC, 77));
    EXPECT_EQ(miss.codes, (std::vector<u32>{ALG_RC_OK, ALG_RC_NO_MATCH}));
    EXPECT_EQ(miss.matched, 0u);
    EXPECT_EQ(miss.index, 0xFFFFFFFFu);
}

// A matching touch that the template learns from leaves a study node: the
// stored node's head (UUID, account name) around the updated template,
// whole and checksummed, which identifies the finger as before and no other
// (the template that matched second in the list is the one repacked). The
// core lets a template learn at study level 1, which the adapter takes
// from the sample's liveness flag.
TEST_F(AdapterFlow, LearntTemplateKeepsItsNodeAndStillMatches) {
    const Bytes first = EnrolAndCommit(kFingerB, 0x61);
    Bytes stored = EnrolAndCommit(kFingerA, 0x21);
    const char account[] = "someone";
    memcpy(stored.data() + 64, account, sizeof(account));  // outside the CRC, as the store writes it

    Bytes learnt;
    for (u32 touch = 50; touch < 70 && learnt.empty(); ++touch) {
        auto probe = MakeSample(kFingerA, touch);
        probe->flags |= ALG_SAMPLE_LIVENESS;
        IdentifyOutcome out = Identify({first, stored}, *probe);
        if (out.matched == 0) continue;
        ASSERT_EQ(out.index, 1u) << "touch " << touch;
        u8 needs = 0;
        const u32 size = Alg().GetTemplateSize(ALG_KIND_STUDY, &needs);
        if (out.stats[ALG_IDENTIFY_STAT_STUDY] == 0) {
            EXPECT_EQ(size, 0u) << "touch " << touch;
            EXPECT_EQ(needs, 0) << "touch " << touch;
            continue;
        }
        ASSERT_EQ(needs, 1) << "touch " << touch;
        ASSERT_GT(size, TEMPLATE_NODE_HEADER_SIZE);
        learnt.assign(size, 0);
        ASSERT_EQ(Alg().CommitTemplate(learnt.data(), size, ALG_KIND_STUDY, nullptr, 0, nullptr), ALG_RC_OK);
    }
    ASSERT_FALSE(learnt.empty()) << "no touch taught the template anything";

    EXPECT_EQ(TemplateNodeCheck(learnt.data(), static_cast<u32>(learnt.size()), 1), ALG_RC_OK);
    EXPECT_EQ(LoadLe32(learnt, 4), learnt.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 4, learnt.begin()));
    EXPECT_TRUE(std::equal(stored.begin() + 16, stored.begin() + 392, learnt.begin() + 16))
        << "identity, UUID, account or version changed";
    EXPECT_NE(Bytes(learnt.begin() + 392, learnt.end()), Bytes(stored.begin() + 392, stored.end()));

    IdentifyOutcome again = Identify({learnt}, *MakeSample(kFingerA, 90));
    EXPECT_EQ(again.codes, std::vector<u32>{ALG_RC_OK});
    EXPECT_EQ(again.matched, 1u);
    IdentifyOutcome stranger = Identify({learnt}, *MakeSample(kFingerC, 90));
    EXPECT_EQ(stranger.codes, std::vector<u32>{ALG_RC_NO_MATCH});
    EXPECT_EQ(stranger.matched, 0u);
}

TEST_F(AdapterFlow, SecondEnrolmentOfTheSameFingerIsADuplicate) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);

    ASSERT_NE(Enrol(kFingerA), 0u);
    EXPECT_EQ(Alg().CheckForDuplicate(a.data(), static_cast<u32>(a.size())), ALG_RC_DUPLICATE);
    ASSERT_EQ(Alg().DiscardEnroll(), ALG_RC_OK);

    ASSERT_NE(Enrol(kFingerB), 0u);
    EXPECT_EQ(Alg().CheckForDuplicate(a.data(), static_cast<u32>(a.size())), ALG_RC_NOT_DUPLICATE);
    ASSERT_EQ(Alg().DiscardEnroll(), ALG_RC_OK);
    // Without a finished enrolment there is nothing to compare.
    EXPECT_EQ(Alg().CheckForDuplicate(a.data(), static_cast<u32>(a.size())), ALG_RC_NOT_READY);
}

TEST_F(AdapterFlow, FlippedPayloadByteIsRefused) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    Bytes flipped = a;
    flipped[TEMPLATE_NODE_PAYLOAD_OFFSET + 20] ^= 0x01;

    IdentifyOutcome out = Identify({flipped}, *MakeSample(kFingerA, 5));
    EXPECT_EQ(out.codes, (std::vector<u32>{ALG_RC_BAD_CRC}));
    EXPECT_EQ(out.matched, 0u);

    ASSERT_NE(Enrol(kFingerA), 0u);
    EXPECT_EQ(Alg().CheckForDuplicate(flipped.data(), static_cast<u32>(flipped.size())), ALG_RC_BAD_CHECKSUM);
    EXPECT_EQ(Alg().CheckForDuplicate(a.data(), static_cast<u32>(a.size())), ALG_RC_DUPLICATE);
    Alg().DiscardEnroll();
}

// A node is taken only when its length, its total size field and its
// payload size + 396 agree; the sizes are checked before the CRC.
TEST_F(AdapterFlow, NodeAcceptanceRules) {
    const Bytes good = EnrolAndCommit(kFingerA, 1);
    const u32 total = static_cast<u32>(good.size());
    struct Case {
        const char* name;
        Bytes node;
        u32 check;      // TemplateNodeCheck with the CRC
        u32 identify;   // IdentifyFeatureSet, one node
        u32 duplicate;  // CheckForDuplicate against an enrolment of the same finger
    };
    auto mutate = [&](auto&& change) {
        Bytes b = good;
        change(b);
        return b;
    };
    std::vector<Case> cases = {
        {"intact", good, ALG_RC_OK, ALG_RC_OK, ALG_RC_DUPLICATE},
        {"magic", mutate([](Bytes& b) { b[3] = 'B'; }), ALG_RC_BAD_NODE, ALG_RC_BAD_NODE, ALG_RC_NOT_READY},
        {"one byte short", mutate([](Bytes& b) { b.pop_back(); }), ALG_RC_BAD_NODE, ALG_RC_BAD_NODE,
         ALG_RC_NOT_READY},
        {"one byte more", mutate([](Bytes& b) { b.push_back(0); }), ALG_RC_BAD_NODE, ALG_RC_BAD_NODE,
         ALG_RC_NOT_READY},
        {"total field", mutate([&](Bytes& b) { StoreLe32(b, 4, total + 1); }), ALG_RC_BAD_NODE, ALG_RC_BAD_NODE,
         ALG_RC_NOT_READY},
        {"payload field", mutate([&](Bytes& b) { StoreLe32(b, 12, total - 397); }), ALG_RC_BAD_NODE,
         ALG_RC_BAD_NODE, ALG_RC_NOT_READY},
        {"sizes agree, beyond the buffer",
         mutate([&](Bytes& b) {
             StoreLe32(b, 4, total + 4);
             StoreLe32(b, 12, total + 4 - 396);
         }),
         ALG_RC_BAD_NODE, ALG_RC_BAD_NODE, ALG_RC_NOT_READY},
        {"head only", Bytes(good.begin(), good.begin() + 300), ALG_RC_BAD_NODE, ALG_RC_BAD_NODE, ALG_RC_NOT_READY},
        {"sizes agree, CRC wrong",
         mutate([&](Bytes& b) {
             b.insert(b.end() - 4, {1, 2, 3, 4});
             StoreLe32(b, 4, total + 4);
             StoreLe32(b, 12, total + 4 - 396);
         }),
         ALG_RC_BAD_CRC, ALG_RC_BAD_CRC, ALG_RC_BAD_CHECKSUM},
    };
    ASSERT_NE(Enrol(kFingerA), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 n = static_cast<u32>(c.node.size());
        EXPECT_EQ(TemplateNodeCheck(c.node.data(), n, 1), c.check);
        EXPECT_EQ(Alg().CheckForDuplicate(c.node.data(), n), c.duplicate);
    }
    Alg().DiscardEnroll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdentifyOutcome out = Identify({c.node}, *MakeSample(kFingerA, 9));
        EXPECT_EQ(out.codes, std::vector<u32>{c.identify});
        EXPECT_EQ(out.matched, c.identify == ALG_RC_OK ? 1u : 0u);
    }
}

TEST_F(AdapterFlow, NodeOfAnotherAlgorithmIdentityIsRefused) {
    Bytes a = EnrolAndCommit(kFingerA, 1);
    a[16] = 0x01;  // the identity is outside the CRC
    IdentifyOutcome out = Identify({a}, *MakeSample(kFingerA, 5));
    EXPECT_EQ(out.codes, std::vector<u32>{ALG_RC_OTHER_ALGORITHM});
    EXPECT_EQ(out.matched, 0u);
}

// A bad node is skipped wherever it stands; the good ones are matched and
// the match's index is the node's place in the list.
TEST_F(AdapterFlow, BadNodesAreSkippedAnywhereInTheList) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    const Bytes b = EnrolAndCommit(kFingerB, 2);
    Bytes bad = a;
    bad[0] = 'X';
    struct Case {
        const char* name;
        std::vector<Bytes> nodes;
        std::vector<u32> codes;
        u32 matched;
        u32 index;
    };
    const std::vector<Case> cases = {
        {"bad first", {bad, a}, {ALG_RC_BAD_NODE, ALG_RC_OK}, 1, 1},
        {"bad last", {a, bad}, {ALG_RC_OK, ALG_RC_OK}, 1, 0},
        {"bad between", {b, bad, a}, {ALG_RC_OK, ALG_RC_BAD_NODE, ALG_RC_OK}, 1, 2},
        {"bad last, no match", {b, bad}, {ALG_RC_OK, ALG_RC_NO_MATCH}, 0, 0xFFFFFFFFu},
        {"only bad", {bad, bad}, {ALG_RC_BAD_NODE, ALG_RC_BAD_NODE}, 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdentifyOutcome out = Identify(c.nodes, *MakeSample(kFingerA, 31));
        EXPECT_EQ(out.codes, c.codes);
        EXPECT_EQ(out.matched, c.matched);
        EXPECT_EQ(out.index, c.index);
    }
}

TEST_F(AdapterFlow, ProbeBelowTheMinimumsSaysWhy) {
    const Bytes a = EnrolAndCommit(kFingerA, 1);
    struct Case {
        u8 quality;
        u8 coverage;
        u32 code;
    };
    // The thresholds: coverage 65, quality 25; coverage is named first.
    for (const Case& c : {Case{80, 64, ALG_RC_NO_MATCH_COVERAGE}, Case{24, 90, ALG_RC_NO_MATCH_QUALITY},
                          Case{10, 10, ALG_RC_NO_MATCH_COVERAGE}, Case{25, 65, ALG_RC_NO_MATCH}}) {
        SCOPED_TRACE(testing::Message() << "quality " << int(c.quality) << " coverage " << int(c.coverage));
        IdentifyOutcome out = Identify({a}, *MakeSample(kFingerC, 3, c.quality, c.coverage));
        EXPECT_EQ(out.codes, std::vector<u32>{c.code});
    }
}

TEST_F(AdapterFlow, OperationsNeedAContext) {
    StopAdapter();
    LogCapture log;
    u8 progress = 0;
    u8 needed = 0;
    u32 tip = 0;
    u8 node[TEMPLATE_NODE_HEADER_SIZE] = {};
    u32 matched = 0;
    u32 index = 0;
    EXPECT_EQ(Alg().Enrollstart(), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().MergeFeature(&progress, &needed, &tip), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().FormatImage(MakeSample(kFingerA, 1).get()), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().updateEnrollstatus(), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().CheckForDuplicate(node, sizeof(node)), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().CommitTemplate(node, sizeof(node), ALG_KIND_ENROL, node, sizeof(node), nullptr),
              ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().IdentifyFeatureSet(node, sizeof(node), &matched, 0, 1, &index, nullptr), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().GetTemplateSize(ALG_KIND_ENROL, nullptr), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().QueryProgress(&progress, &needed), ALG_RC_NOT_READY);
    EXPECT_EQ(Alg().EnrollFinish(), ALG_RC_NOT_READY);
    EXPECT_EQ(g_algorithm->FreeContext(), ALG_RC_NOT_READY);
    EXPECT_TRUE(log.Contains("gContext is NULL"));
    ASSERT_EQ(StartAdapter(kSampleChipType, &config_), ALG_RC_OK);
}

}  // namespace

// The engine adapter over a real F-series logic context (scripted chip and
// MCU) and a scripted algorithm table in place of the algorithm adapter:
// sample thresholds, the merge and status codes, commit, identification
// with its tries and account check, capture filing, refusal and cancel, and
// identification against a template list the storage rebuilds meanwhile.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algorithm/alg_adapter.h"
#include "algorithm/template_node.h"
#include "common/wq_event.h"
#include "common/wq_mem.h"
#include "engine/engine_adapter.h"
#include "log_capture.h"
#include "logic/logic_request.h"
#include "logic_test_chip.h"
#include "storage/storage_adapter.h"

namespace {

using namespace std::chrono_literals;
using logictest::Bytes;

// ---- the scripted algorithm ----------------------------------------------------
struct Alg {
    std::deque<u32> merges;       // MergeFeature codes in turn (then 0)
    u32 tip = 108;                // the tip word of ALG_RC_TIP
    std::deque<u32> statuses;     // updateEnrollstatus in turn (then ALG_RC_MORE_SAMPLES)
    u8 progress = 40;             // QueryProgress
    u32 templateSize = 500;       // GetTemplateSize(ENROL)
    u32 commit = ALG_RC_OK;       // CommitTemplate(ENROL)
    u32 studySize = 0;            // GetTemplateSize(STUDY)
    u32 duplicateAt = 0xFFFFFFFF; // CheckForDuplicate: the index that is a duplicate
    // IdentifyFeatureSet: the code per index (default ALG_RC_NO_MATCH at the
    // last index, 0 elsewhere) and the index that matches, if any.
    std::vector<u32> identifyCodes;
    u32 matchAt = 0xFFFFFFFF;
    std::chrono::milliseconds identifyDelay{0};
    // Seen.
    int formats = 0;
    int identifyCalls = 0;
    int clears = 0;
    int finishes = 0;
    u32 duplicateChecks = 0;
    u8 lastFirstNodeByte = 0;
    std::vector<u8> lastUuid;
};
Alg* g_alg = nullptr;

u32 CreateContext(const AlgConfig*, u32, u64) { return ALG_RC_OK; }
u32 FreeContext() { return ALG_RC_OK; }
u32 Enrollstart() { return ALG_RC_OK; }
u32 EnrollFinish() {
    ++g_alg->finishes;
    return ALG_RC_OK;
}
u32 MergeFeature(u8*, u8*, u32* tip) {
    u32 code = 0;
    if (!g_alg->merges.empty()) {
        code = g_alg->merges.front();
        g_alg->merges.pop_front();
    }
    if (code == ALG_RC_TIP && tip != nullptr) *tip = g_alg->tip;
    return code;
}
u32 FormatImage(const AlgSampleRecord*) {
    ++g_alg->formats;
    return ALG_RC_OK;
}
u32 UpdateStatus() {
    if (g_alg->statuses.empty()) return ALG_RC_MORE_SAMPLES;
    const u32 s = g_alg->statuses.front();
    g_alg->statuses.pop_front();
    return s;
}
u32 CheckDuplicate(const u8*, u32) {
    return g_alg->duplicateChecks++ == g_alg->duplicateAt ? ALG_RC_DUPLICATE : ALG_RC_NOT_DUPLICATE;
}
u32 Commit(u8* out, u32 size, u8 kind, const u8* record, u64, u32*) {
    if (kind == ALG_KIND_ENROL) {
        if (g_alg->commit != ALG_RC_OK) return g_alg->commit;
        memset(out, 0xC5, size);
        g_alg->lastUuid.assign(record + ALG_COMMIT_UUID_OFFSET, record + ALG_COMMIT_UUID_OFFSET + 32);
        return ALG_RC_OK;
    }
    memset(out, 0x5D, size);
    return ALG_RC_OK;
}
u32 Identify(const u8* node, u32, u32* matched, u32 index, u32 count, u32* matchedIndex, u32*) {
    ++g_alg->identifyCalls;
    if (node != nullptr) g_alg->lastFirstNodeByte = node[TEMPLATE_NODE_PAYLOAD_OFFSET];
    std::this_thread::sleep_for(g_alg->identifyDelay);
    if (index < g_alg->identifyCodes.size() && g_alg->identifyCodes[index] != 0) return g_alg->identifyCodes[index];
    if (index + 1 < count) return ALG_RC_OK;
    if (g_alg->matchAt < count) {
        *matched = 1;
        *matchedIndex = g_alg->matchAt;
        return ALG_RC_OK;
    }
    return ALG_RC_NO_MATCH;
}
u32 ClearContext() {
    ++g_alg->clears;
    return ALG_RC_OK;
}
u32 TemplateSize(u8 kind, u8* needsUpdate) {
    if (kind == ALG_KIND_STUDY) {
        if (needsUpdate != nullptr) *needsUpdate = g_alg->studySize != 0 ? 1 : 0;
        return g_alg->studySize;
    }
    return g_alg->templateSize;
}
u32 Progress(u8* progress, u8*) {
    *progress = g_alg->progress;
    return ALG_RC_OK;
}

const AlgInterf kInterf = {Enrollstart, EnrollFinish, EnrollFinish, MergeFeature, FormatImage, UpdateStatus,
                           CheckDuplicate, Commit, Identify, ClearContext, TemplateSize, Progress, nullptr, nullptr};
const AlgOps kOps = {CreateContext, FreeContext, &kInterf};

// ---- templates as the storage holds them -------------------------------------------
TemplateEntry* NewEntry(const char* account, u8 payloadByte) {
    const u32 size = TEMPLATE_NODE_HEADER_SIZE + 16;
    auto* e = static_cast<TemplateEntry*>(galloc0(SA_ENTRY_HEADER_SIZE + size));
    e->size = size;
    u8* node = TemplateEntryNode(e);
    memcpy(node, "VAVA", 4);
    snprintf(reinterpret_cast<char*>(node + 64), 260, "%s", account);
    memset(node + TEMPLATE_NODE_PAYLOAD_OFFSET, payloadByte, 16);
    snprintf(e->account, sizeof(e->account), "%s", account);
    return e;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        logictest::Reset();
        g_alg = &alg_;
        saved_ = g_algorithm;
        g_algorithm = &kOps;
        ASSERT_NE(lc_.ctx, nullptr);
        config_.identifyTries = 3;
        config_.enrolSamples = 14;
        lc_.fp.config = &config_;
        // The storage adapter's record: its lock guards the lists.
        ASSERT_EQ(SAadapter_create(&lc_.fp.storage), 0);
        ASSERT_EQ(EAadapter_create(&lc_.fp.engine), 0);
        u8 start[24] = {};
        start[4] = 11;  // a chip type with a configuration row
        start[5] = 88;
        start[6] = 108;
        ASSERT_EQ(EAadapter_init(lc_.fp.engine, &lc_.fp, start), 0);
        ea_ = *static_cast<EngineAdapter**>(lc_.fp.engine);
        AlgoConfigGetInstance()->GetAlgConfig(&algConfig_);
        lc_.ctx->sensorChecked = 1;
        lc_.ctx->isImageBaseValid = 1;
    }
    void TearDown() override {
        EAadapter_free(&lc_.fp.engine);
        FreeList();
        SAadapter_free(&lc_.fp.storage);
        g_algorithm = saved_;
        g_alg = nullptr;
    }

    // A completed capture with these readings.
    void Sample(bool preprocessed, u8 quality, u8 coverage) {
        AlgSampleRecord& r = lc_.ctx->captureSample->record;
        r.flags = preprocessed ? ALG_SAMPLE_PREPROCESSED : 0;
        r.quality = quality;
        r.coverage = coverage;
    }
    void SetList(std::vector<TemplateEntry*> entries) {
        FreeList();
        auto** list = static_cast<TemplateEntry**>(galloc0(sizeof(TemplateEntry*) * entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) list[i] = entries[i];
        lc_.fp.templateList = list;
        lc_.fp.templateCount = static_cast<u32>(entries.size());
        EAadapter_load_templates(lc_.fp.engine, list, lc_.fp.templateCount);
    }
    void FreeList() {
        for (u32 i = 0; lc_.fp.templateList != nullptr && i < lc_.fp.templateCount; ++i) gfree(lc_.fp.templateList[i]);
        gfree(lc_.fp.templateList);
        lc_.fp.templateList = nullptr;
        lc_.fp.templateCount = 0;
    }
    StorageAdapter* Storage() { return *static_cast<StorageAdapter**>(lc_.fp.storage); }

    LogCapture log_;
    Alg alg_;
    const AlgOps* saved_ = nullptr;
    logictest::Context lc_;
    FpConfig config_{};
    EngineAdapter* ea_ = nullptr;
    AlgConfig algConfig_{};
};

// Thresholds of an enrolment sample: equal values pass, one below fails;
// an identification sample meets no threshold; a sample that was not
// preprocessed is never formatted.
TEST_F(EngineTest, SampleThresholds) {
    const u32 q = algConfig_.settings.minImageQuality;
    const u32 c = algConfig_.settings.minImageCoverage;
    ASSERT_GT(q, 0u);
    ASSERT_GT(c, 0u);
    struct Case {
        u8 type;
        bool preprocessed;
        u32 quality, coverage;
        s32 ret;
        i32 result;
        int formats;
    };
    const Case cases[] = {
        {4, true, q, c, 0, -1, 1},
        {4, true, q, c - 1, -13, 101, 1},
        {4, true, q - 1, c, -13, 105, 1},
        {4, true, q - 1, c - 1, -13, 101, 1},  // coverage is judged first
        {2, true, 0, 0, 0, -1, 1},
        {4, false, 100, 100, -13, 105, 0},
        {2, false, 100, 100, -13, 105, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.type) << k.preprocessed << " q" << k.quality << " c" << k.coverage);
        alg_.formats = 0;
        Sample(k.preprocessed, static_cast<u8>(k.quality), static_cast<u8>(k.coverage));
        i32 result = -1;
        EXPECT_EQ(EAadapter_accept_sample(lc_.fp.engine, k.type, &result), k.ret);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(alg_.formats, k.formats);
    }
}

// The merge's and the status's codes as results; complete only when the
// algorithm serialised the template.
TEST_F(EngineTest, MergeAndStatusCodes) {
    struct Case {
        u32 merge, status;
        s32 ret;
        i32 result;
        u32 progress;
    };
    const Case cases[] = {
        {ALG_RC_OK, ALG_RC_MORE_SAMPLES, 0, 104, 40},
        {ALG_RC_TIP, ALG_RC_MORE_SAMPLES, 0, 108, 40},
        {ALG_RC_OK, ALG_RC_OK, 0, 0, 100},
        {ALG_RC_TIP, ALG_RC_OK, 0, 0, 100},       // a finished template beats a tip
        {ALG_RC_OK, 0xFF000001u, -13, -14, 40},
        {ALG_RC_OK, 1, -15, -1, 40},              // no template came of it
        {ALG_RC_OK, ALG_RC_NOT_READY, -15, -1, 40},
        {ALG_RC_MERGE_FAILED, 0, -13, -14, 40},
        {ALG_RC_ALGORITHM_ERROR, 0, -13, -14, 40},
        {ALG_RC_NOT_READY, 0, -99, -1, 40},
    };
    ASSERT_EQ(EAadapter_create_enroll(lc_.fp.engine), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.merge << " " << k.status);
        alg_.merges = {k.merge};
        alg_.statuses = {k.status};
        i32 result = -1;
        u32 progress = 0;
        EXPECT_EQ(EAadapter_update_enroll(lc_.fp.engine, &result, &progress), k.ret);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(progress, k.progress);
    }
    // The algorithm saying 100 without a serialised template is not complete.
    alg_.progress = 100;
    alg_.merges = {ALG_RC_OK};
    alg_.statuses = {ALG_RC_MORE_SAMPLES};
    i32 result = 0;
    u32 progress = 0;
    EXPECT_EQ(EAadapter_update_enroll(lc_.fp.engine, &result, &progress), 0);
    EXPECT_EQ(result, 104);
    EXPECT_LT(progress, 100u);
    // No enrolment open.
    ASSERT_EQ(EAadapter_discard_enroll(lc_.fp.engine), 0);
    EXPECT_EQ(EAadapter_update_enroll(lc_.fp.engine, &result, &progress), -6);
    EXPECT_EQ(EAadapter_discard_enroll(lc_.fp.engine), -15);
}

// A commit succeeds only when the algorithm committed: a failing commit
// gives no node; a node that does not fit is refused; the UUID is the
// clock's.
TEST_F(EngineTest, Commit) {
    std::vector<u8> node(1000, 0);
    u64 size = node.size();
    EXPECT_EQ(EAadapter_commit_enroll(lc_.fp.engine, node.data(), &size), -15);  // no enrolment

    ASSERT_EQ(EAadapter_create_enroll(lc_.fp.engine), 0);
    alg_.commit = 1;
    EXPECT_EQ(EAadapter_commit_enroll(lc_.fp.engine, node.data(), &size), -10);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(node[0], 0);
    EXPECT_EQ(ea_->enrolling, 0u);

    ASSERT_EQ(EAadapter_create_enroll(lc_.fp.engine), 0);
    alg_.commit = ALG_RC_OK;
    size = 499;
    EXPECT_EQ(EAadapter_commit_enroll(lc_.fp.engine, node.data(), &size), -16);
    EXPECT_EQ(ea_->enrolling, 1u);  // still open: a bigger buffer may take it
    size = node.size();
    EXPECT_EQ(EAadapter_commit_enroll(lc_.fp.engine, node.data(), &size), 0);
    EXPECT_EQ(size, 500u);
    EXPECT_EQ(node[0], 0xC5);
    EXPECT_EQ(node[499], 0xC5);
    EXPECT_EQ(node[500], 0);
    EXPECT_EQ(ea_->enrolling, 0u);
    ASSERT_EQ(alg_.lastUuid.size(), 32u);
    EXPECT_EQ(std::vector<u8>(alg_.lastUuid.begin() + 16, alg_.lastUuid.end()), std::vector<u8>(16, 0));
    EXPECT_TRUE(log_.Contains("[4508] Commit Enrollment: return 0x0"));
}

// The UUID: the nanosecond count big-endian, a random word, sixteen zeros;
// its first eight bytes grow with the clock.
TEST_F(EngineTest, UuidLayout) {
    u8 a[32], b[32];
    EAadapter_make_uuid(1, 2, a);
    const u8 expect[8] = {0, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x02};
    EXPECT_EQ(memcmp(a, expect, 8), 0);
    EAadapter_make_uuid(1, 3, b);
    EXPECT_LT(memcmp(a, b, 8), 0);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(a[i], 0) << i;
}

// Three tries without a match fetch two more images; bad nodes, low
// quality and coverage; a match; the account check both ways.
TEST_F(EngineTest, IdentifyOutcomes) {
    SetList({NewEntry("alice", 1), NewEntry("bob", 2), NewEntry("carol", 3)});
    Sample(true, 80, 80);
    i32 result = -1, index = 5;

    // A try whose image could not be fetched ends without a verdict of its
    // own (0); the result stays the first try's.
    logictest::S().retrieveOk = false;
    EXPECT_EQ(EAadapter_identify_loaded(lc_.fp.engine, &result, &index), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(logictest::S().retrieves, 2);
    EXPECT_EQ(alg_.identifyCalls, 3);  // the retrievals failed: only the first try compared
    EXPECT_TRUE(log_.Contains("TriedCount:3"));
    EXPECT_TRUE(log_.Contains("ReqOnRetrieveImage failed"));

    struct Case {
        std::vector<u32> codes;
        u32 matchAt;
        u8 checkAccount;
        const char* account;
        s32 ret;
        i32 result;
        i32 index;
    };
    const Case cases[] = {
        {{}, 1, 0, "", 0, 2, 1},
        {{ALG_RC_BAD_CRC}, 2, 0, "", 0, 2, 2},  // a bad node does not stop the others
        {{}, 1, 1, "bob", 0, 2, 1},
        {{}, 1, 1, "alice", 1, 1, -1},
        {{0, 0, ALG_RC_NO_MATCH_COVERAGE}, 0xFFFFFFFF, 0, "", -13, 101, -1},
        {{0, 0, ALG_RC_NO_MATCH_QUALITY}, 0xFFFFFFFF, 0, "", -13, 100, -1},
        {{0, 0, ALG_RC_OTHER_ALGORITHM}, 0xFFFFFFFF, 0, "", 1, 1, -1},
    };
    logictest::S().retrieveOk = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.matchAt << " " << k.account);
        alg_.identifyCodes = k.codes;
        alg_.matchAt = k.matchAt;
        alg_.clears = 0;
        lc_.fp.checkAccount = k.checkAccount;
        memset(lc_.fp.account, 0, sizeof(lc_.fp.account));
        snprintf(lc_.fp.account, sizeof(lc_.fp.account), "%s", k.account);
        Sample(true, 80, 80);
        EXPECT_EQ(EAadapter_identify_loaded(lc_.fp.engine, &result, &index), k.ret);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(index, k.index);
        if (k.result == 2 && k.checkAccount == 0) {
            EXPECT_STREQ(lc_.fp.account, k.matchAt == 1 ? "bob" : "carol");
        }
        // Whatever the algorithm left to learn from a refused match is gone.
        if (k.result != 2) {
            EXPECT_GE(alg_.clears, 1);
        }
    }
    if (::testing::Test::HasFailure()) return;
    EXPECT_TRUE(log_.Contains("account info not match."));

    // During an enrolment nothing is identified.
    ASSERT_EQ(EAadapter_create_enroll(lc_.fp.engine), 0);
    EXPECT_EQ(EAadapter_identify_loaded(lc_.fp.engine, &result, &index), -6);
}

TEST_F(EngineTest, IdentifyWithoutTemplates) {
    Sample(true, 80, 80);
    i32 result = -1, index = 5;
    EXPECT_EQ(EAadapter_identify_loaded(lc_.fp.engine, &result, &index), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(alg_.identifyCalls, 0);
}

// The duplicate check walks the loaded list; the study copies an updated
// template only when it fits.
TEST_F(EngineTest, DuplicateAndStudy) {
    SetList({NewEntry("a", 1), NewEntry("b", 2)});
    u32 duplicate = 7;
    EXPECT_EQ(EAadapter_check_duplicate(lc_.fp.engine, &duplicate), -15);
    ASSERT_EQ(EAadapter_create_enroll(lc_.fp.engine), 0);
    EXPECT_EQ(EAadapter_check_duplicate(lc_.fp.engine, &duplicate), 0);
    EXPECT_EQ(duplicate, 0u);
    alg_.duplicateChecks = 0;
    alg_.duplicateAt = 1;
    EXPECT_EQ(EAadapter_check_duplicate(lc_.fp.engine, &duplicate), 0);
    EXPECT_EQ(duplicate, 1u);

    std::vector<u8> buffer(FP_TEMPLATE_BUFFER_SIZE, 0);
    u32 updated = 9;
    EXPECT_EQ(EAadapter_check_template_study(lc_.fp.engine, &updated, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(updated, 0u);
    alg_.studySize = 600;
    EXPECT_EQ(EAadapter_check_template_study(lc_.fp.engine, &updated, buffer.data(), 560 + 599), -16);
    EXPECT_EQ(updated, 0u);
    EXPECT_EQ(buffer[560], 0);
    EXPECT_EQ(EAadapter_check_template_study(lc_.fp.engine, &updated, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(updated, 1u);
    u64 size;
    memcpy(&size, buffer.data(), sizeof(size));
    EXPECT_EQ(size, 600u);
    EXPECT_EQ(buffer[560], 0x5D);
    EXPECT_EQ(buffer[560 + 600], 0);
}

// A refused request is no longer pending; a cancel wakes a synchronous
// capture with -10 and leaves nothing sticky: the next capture works.
TEST_F(EngineTest, CaptureRefusedCancelledThenWorks) {
    LogicContext* c = lc_.ctx;
    c->sensorChecked = 0;
    EXPECT_EQ(EAadapter_capture_data(lc_.fp.engine, 4, nullptr, 0), -10);
    EXPECT_EQ(c->requestPending, 0u);
    EXPECT_EQ(EAadapter_capture_data(lc_.fp.engine, 4, nullptr, 1), -2);  // asynchronous needs a callback
    c->sensorChecked = 1;

    std::atomic<s32> got{1};
    std::thread waiter([&] { got = EAadapter_capture_data(lc_.fp.engine, 4, nullptr, 0); });
    for (int i = 0; i < 500 && __atomic_load_n(&c->requestPending, __ATOMIC_ACQUIRE) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(__atomic_load_n(&c->requestPending, __ATOMIC_ACQUIRE), 1u);
    EXPECT_EQ(EAadapter_cancel_capture(lc_.fp.engine), 0);
    waiter.join();
    EXPECT_EQ(got.load(), -10);
    EXPECT_EQ(c->requestPending, 0u);

    got = 1;
    std::thread second([&] { got = EAadapter_capture_data(lc_.fp.engine, 2, nullptr, 0); });
    for (int i = 0; i < 500 && __atomic_load_n(&c->requestPending, __ATOMIC_ACQUIRE) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    c->isPreprocessed = 1;
    EXPECT_EQ(_LogicCompletePendingRequest(c), 1u);
    second.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(c->captureSample->requestType, 2);
}

// An identification on a pool thread walks the loaded list while an API
// thread rebuilds it (as a store, delete or reload does, under the storage
// lock): the walk never sees a freed entry.
TEST_F(EngineTest, IdentifyWhileTheStorageRebuildsItsList) {
    SetList({NewEntry("a", 1), NewEntry("b", 2), NewEntry("c", 3)});
    Sample(true, 80, 80);
    alg_.identifyDelay = 2ms;
    config_.identifyTries = 1;
    std::atomic<bool> stop{false};
    std::thread rebuild([&] {
        u8 next = 10;
        while (!stop) {
            pthread_mutex_lock(&Storage()->lock);
            SetList({NewEntry("a", next), NewEntry("b", next), NewEntry("c", next)});
            pthread_mutex_unlock(&Storage()->lock);
            ++next;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 30; ++i) {
        i32 result = 0, index = 0;
        (void)EAadapter_identify_loaded(lc_.fp.engine, &result, &index);
    }
    stop = true;
    rebuild.join();
    EXPECT_GE(alg_.identifyCalls, 90);
}

}  // namespace

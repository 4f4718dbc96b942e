// The adapter's lock: a cancel discards the enrolment on an API thread while
// capture completions merge samples into it on another; identifications run
// on a third. Nothing may be freed under a running operation (the sanitizer
// builds see it if it is).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter_fixture.h"
#include "fake_alg.h"

namespace {

using namespace adaptertest;

TEST(AdapterConcurrency, DiscardAgainstMergeAndIdentify) {
    fakealg::Reset();
    FpConfig config = DefaultFpConfig();
    ASSERT_EQ(StartAdapter(0, &config), ALG_RC_OK);
    const Bytes a = EnrolAndCommit(1, 1);
    std::atomic<bool> stop{false};
    constexpr int kRounds = 3000;

    std::thread merger([&] {
        auto sample = MakeSample(1, 1);
        u8 progress = 0;
        u8 needed = 20;
        u32 tip = 0;
        while (!stop.load()) {
            Alg().FormatImage(sample.get());
            Alg().MergeFeature(&progress, &needed, &tip);
            Alg().updateEnrollstatus();
            Alg().QueryProgress(&progress, &needed);
            const u32 size = Alg().GetTemplateSize(ALG_KIND_ENROL, nullptr);
            if (size != 0) {
                u8 record[ALG_COMMIT_RECORD_SIZE] = {};
                Bytes out(size);
                Alg().CommitTemplate(out.data(), size, ALG_KIND_ENROL, record, sizeof(record), nullptr);
            }
        }
    });
    std::thread identifier([&] {
        auto probe = MakeSample(1, 2);
        while (!stop.load()) {
            Alg().FormatImage(probe.get());
            u32 matched = 0;
            u32 index = 0;
            Alg().IdentifyFeatureSet(a.data(), static_cast<u32>(a.size()), &matched, 0, 1, &index, nullptr);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        Alg().Enrollstart();
        std::this_thread::yield();
        Alg().DiscardEnroll();
    }
    stop = true;
    merger.join();
    identifier.join();
    StopAdapter();
    EXPECT_EQ(fakealg::seen().liveTemplates, 0);
    EXPECT_EQ(fakealg::seen().liveEnrolments, 0);
}

}  // namespace

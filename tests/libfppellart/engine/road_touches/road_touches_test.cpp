// The simulated sensor of the whole-road test (the VYX4102 model with the
// scene's synthetic fingers, seed 7) seen from the algorithm side: every
// frame preprocessed against the empty sensor's base, enrolled and
// identified through the algorithm adapter on the real matching core, as the
// engine adapter drives it.
//
// A real finger never lands twice on exactly the same spot. A pattern that
// stays in place over the last good frames is what a residue on the sensor
// looks like, and the extraction marks it (condition level B), after which
// no slot verifies: enrolling and identifying one unchanging placement over
// and over gives no match. The simulated finger therefore lands anew on
// every press.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "adapter_fixture.h"
#include "algorithm/AlgModuleUnify.h"
#include "chip_model.h"
#include "chip_scene.h"

namespace {

using namespace adaptertest;

constexpr u32 kRoadChipLookup = 0x220C;  // the chip the road's bridge carries
constexpr u32 kRoadChipType = 11;        // its algorithm configuration row
constexpr u64 kRoadSceneSeed = 7;
constexpr int kFinger = 1;
constexpr int kOtherFinger = 5;

class RoadTouches : public ::testing::Test {
protected:
    RoadTouches() : model_(*chipsim::FindModel(kRoadChipLookup)), scene_(model_, kRoadSceneSeed) {
        scene_.SetTouchSpread(15, 10);  // as road_runner places its fingers
    }

    void SetUp() override {
        ASSERT_EQ(model_.cols, 108);
        ASSERT_EQ(model_.rows, 88);
        config_ = DefaultFpConfig();
        ASSERT_EQ(StartAdapter(kRoadChipType, &config_), ALG_RC_OK);
        chipsim::Frame base = scene_.Empty(0);
        CalibrationFrame frame{base.data(), model_.rows, model_.cols};
        ASSERT_EQ(PreprocessorInit(&frame), ALG_RC_OK);
    }
    void TearDown() override { StopAdapter(); }

    // Press `press` of a finger: the frame of the given touch (placement)
    // with the chip's capture count as its noise.
    std::unique_ptr<AlgSampleRecord> Press(int finger, int touch, u64 capture) {
        chipsim::Finger f;
        f.finger = finger;
        f.touch = touch;
        chipsim::Frame raw = scene_.Touch(f, capture);
        const u32 pixels = static_cast<u32>(model_.cols) * model_.rows;
        AlgImage in{};
        in.data = reinterpret_cast<u8*>(raw.data());
        in.width = model_.cols;
        in.height = model_.rows;
        in.format = ALG_FORMAT_RAW16;
        in.byteCount = pixels * 2;
        in.frameCount = 1;
        ImageConditionRecord condition{};
        QualityCoverage qc{};
        auto s = SampleHead(model_.cols, model_.rows, 0, 0);
        EXPECT_EQ(PreProcessorUnify(&in, &word_, nullptr, condition.bytes, s->image, pixels, &qc, 0, 0), ALG_RC_OK);
        s->quality = static_cast<u8>(qc.quality);
        s->coverage = static_cast<u8>(qc.coverage);
        memcpy(s->rawAndBase, raw.data(), in.byteCount);
        memcpy(s->condition, condition.bytes, sizeof(s->condition));
        return s;
    }

    // Enrols presses of `finger`, the n-th landing as touch touchOf(n),
    // until the template is ready; the committed node (empty when it never
    // got ready).
    template <typename TouchOf>
    Bytes Enrol(int finger, TouchOf touchOf) {
        EXPECT_EQ(Alg().Enrollstart(), ALG_RC_OK);
        for (int n = 0; n < 40; ++n) {
            auto sample = Press(finger, touchOf(n), capture_++);
            u32 tip = 0;
            u32 status = 0;
            const u32 merge = EnrolStep(*sample, &tip, &status);
            EXPECT_TRUE(merge == ALG_RC_OK || merge == ALG_RC_TIP) << "press " << n << std::hex << " 0x" << merge;
            if (status == ALG_RC_OK) return Commit(0x21);
        }
        Alg().DiscardEnroll();
        return {};
    }

    chipsim::Model model_;
    chipsim::Scene scene_;
    FpConfig config_;
    u32 word_ = 0;  // the logic's preprocessing word, kept over the session
    u64 capture_ = 1;
};

TEST_F(RoadTouches, AFingerThatLandsAnewEachPressIsIdentified) {
    const Bytes node = Enrol(kFinger, [](int n) { return n; });
    ASSERT_FALSE(node.empty());
    int matched = 0;
    for (int touch = 100; touch < 110; ++touch) {
        IdentifyOutcome own = Identify({node}, *Press(kFinger, touch, capture_++));
        if (own.matched != 0) {
            ++matched;
            EXPECT_GT(static_cast<i32>(own.stats[ALG_IDENTIFY_STAT_SCORE]), 0) << "touch " << touch;
        }
        IdentifyOutcome other = Identify({node}, *Press(kOtherFinger, touch, capture_++));
        EXPECT_EQ(other.matched, 0u) << "touch " << touch;
    }
    // The service takes up to three captures per identification: most
    // single captures must match.
    EXPECT_GE(matched, 8);
}

TEST_F(RoadTouches, OnePlacementOverAndOverLooksLikeAResidue) {
    const Bytes node = Enrol(kFinger, [](int) { return 0; });
    ASSERT_FALSE(node.empty());
    for (int n = 0; n < 3; ++n) {
        IdentifyOutcome same = Identify({node}, *Press(kFinger, 0, capture_++));
        EXPECT_EQ(same.matched, 0u) << "press " << n;
    }
}

}  // namespace

// The whole way of a touch through the algorithm side as the capture logic
// and the engine take it: the raw frames of a simulated sensor, the base
// built from its empty frame and every frame preprocessed by the adapter's
// wrappers (condition record, quality and coverage from the real
// preprocessing), then enrolment, the duplicate check and identification
// through the algorithm adapter on the real matching core.
#include <gtest/gtest.h>
#include <string.h>

#include "adapter_fixture.h"
#include "algorithm/AlgModuleUnify.h"
#include "synth_finger.h"

namespace {

using namespace adaptertest;
namespace sf = synthfinger;

class RawFrames : public ::testing::Test {
protected:
    RawFrames()
        : size_(SizeOfType0()), sensor_(SensorOptionsFor(size_)), touches_(0x7a3, size_, TouchOptionsForEnrolment()) {}

    void SetUp() override {
        config_ = DefaultFpConfig();
        ASSERT_EQ(StartAdapter(kSampleChipType, &config_), ALG_RC_OK);
        std::vector<u16> base = sensor_.BaseFrame(0);
        CalibrationFrame frame{base.data(), static_cast<u32>(size_.rows), static_cast<u32>(size_.cols)};
        ASSERT_EQ(PreprocessorInit(&frame), ALG_RC_OK);
    }
    void TearDown() override { StopAdapter(); }

    static sf::Size SizeOfType0() {
        sf::Size s;
        sf::SensorTypeSize(0, &s);
        return s;
    }
    static sf::SensorOptions SensorOptionsFor(sf::Size size) {
        sf::SensorOptions o;
        o.size = size;
        o.seed = 29;
        return o;
    }
    static sf::TouchOptions TouchOptionsForEnrolment() {
        sf::TouchOptions o;
        o.maxRotationDeg = 15;
        o.maxShift = 10;
        return o;
    }

    // The sample of one touch as the capture logic fills it from the
    // preprocessing's outputs; *preprocess gets the wrapper's result.
    std::unique_ptr<AlgSampleRecord> Capture(u32 finger, u32 touch, u32* preprocess) {
        return Preprocess(sensor_.RawFrame(touches_.MakeTouch(static_cast<int>(finger), static_cast<int>(touch))),
                          preprocess);
    }

    std::unique_ptr<AlgSampleRecord> Preprocess(std::vector<u16> raw, u32* preprocess) {
        const u32 pixels = static_cast<u32>(size_.pixels());
        AlgImage in{};
        in.data = reinterpret_cast<u8*>(raw.data());
        in.width = static_cast<u16>(size_.cols);
        in.height = static_cast<u16>(size_.rows);
        in.format = ALG_FORMAT_RAW16;
        in.byteCount = pixels * 2;
        in.frameCount = 1;
        ImageConditionRecord condition{};
        QualityCoverage qc{};
        u32 word = 0;
        auto s = SampleHead(in.width, in.height, 0, 0);
        *preprocess = PreProcessorUnify(&in, &word, nullptr, condition.bytes, s->image, pixels, &qc, 0, 0);
        if (*preprocess != ALG_RC_OK) s->flags &= static_cast<u8>(~ALG_SAMPLE_PREPROCESSED);
        s->quality = static_cast<u8>(qc.quality);
        s->coverage = static_cast<u8>(qc.coverage);
        memcpy(s->rawAndBase, raw.data(), in.byteCount);
        memcpy(s->condition, condition.bytes, sizeof(s->condition));
        return s;
    }

    // Enrols touches 1.. of a finger until the template is ready; the
    // samples taken (0: never ready).
    u32 EnrolFromFrames(u32 finger) {
        EXPECT_EQ(Alg().Enrollstart(), ALG_RC_OK);
        for (u32 t = 1; t <= 40; ++t) {
            u32 pre = 0;
            auto sample = Capture(finger, t, &pre);
            EXPECT_EQ(pre, ALG_RC_OK) << "touch " << t;
            u32 tip = 0;
            u32 status = 0;
            const u32 merge = EnrolStep(*sample, &tip, &status);
            EXPECT_TRUE(merge == ALG_RC_OK || merge == ALG_RC_TIP) << "touch " << t << std::hex << " 0x" << merge;
            if (status == ALG_RC_OK) return t;
        }
        return 0;
    }

    sf::Size size_;
    sf::Sensor sensor_;
    sf::Generator touches_;
    FpConfig config_;
};

TEST_F(RawFrames, EnrolIdentifyAndFindTheDuplicate) {
    ASSERT_EQ(EnrolFromFrames(kFingerA), 14u);
    const Bytes a = Commit(0x11);
    ASSERT_EQ(EnrolFromFrames(kFingerB), 14u);
    const Bytes b = Commit(0x51);

    for (u32 touch : {60u, 61u, 62u}) {
        SCOPED_TRACE(testing::Message() << "touch " << touch);
        u32 pre = 0;
        auto probe = Capture(kFingerA, touch, &pre);
        ASSERT_EQ(pre, ALG_RC_OK);
        EXPECT_GE(probe->quality, 25);
        EXPECT_GE(probe->coverage, 65);
        IdentifyOutcome hit = Identify({b, a}, *probe);
        EXPECT_EQ(hit.codes, (std::vector<u32>{ALG_RC_OK, ALG_RC_OK}));
        EXPECT_EQ(hit.matched, 1u);
        EXPECT_EQ(hit.index, 1u);

        probe = Capture(kFingerC, touch, &pre);
        ASSERT_EQ(pre, ALG_RC_OK);
        IdentifyOutcome miss = Identify({b, a}, *probe);
        EXPECT_EQ(miss.codes, (std::vector<u32>{ALG_RC_OK, ALG_RC_NO_MATCH}));
        EXPECT_EQ(miss.matched, 0u);
    }

    // The empty sensor: the preprocessing's coverage says why nothing matched.
    u32 pre = 0;
    auto empty = Preprocess(sensor_.BaseFrame(7), &pre);
    ASSERT_EQ(pre, ALG_RC_OK);
    EXPECT_LT(empty->coverage, 65);
    IdentifyOutcome none = Identify({b, a}, *empty);
    EXPECT_EQ(none.codes, (std::vector<u32>{ALG_RC_OK, ALG_RC_NO_MATCH_COVERAGE}));
    EXPECT_EQ(none.matched, 0u);

    ASSERT_NE(EnrolFromFrames(kFingerA), 0u);
    EXPECT_EQ(Alg().CheckForDuplicate(a.data(), static_cast<u32>(a.size())), ALG_RC_DUPLICATE);
    EXPECT_EQ(Alg().CheckForDuplicate(b.data(), static_cast<u32>(b.size())), ALG_RC_NOT_DUPLICATE);
    Alg().DiscardEnroll();
}

}  // namespace

// The pipeline end to end on synthetic frames: a base frame through
// preprocInit, then finger frames through preprocessor, for every sensor
// model a chip reaches (types 0, 2, 7, 10, 24; type 0 with and without flagC)
// and one selectable type of the border group (type 1). What is judged is
// the behaviour: ridges where the finger was, coverage that follows the
// contact, quality that follows the clarity of the ridges, the status codes
// and what mode 2 must leave alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline_test_util.h"

namespace {

using pipeline_test::Frame;
using pipeline_test::Rig;
using pipeline_test::RidgeCorrelation;

// Models 0, 3, 2, 9, 10, 12 (the chips' types) and 4 (type 1).
const u32 kModels[] = {0, 3, 2, 9, 10, 12, 4};

std::string ModelName(const testing::TestParamInfo<u32>& info) { return "model" + std::to_string(info.param); }

synthfinger::TouchOptions Touch(double share, double amplitude = 900) {
    synthfinger::TouchOptions o;
    o.contactShare = share;
    o.amplitude = amplitude;
    return o;
}

class PipelineByModel : public testing::TestWithParam<u32> {};

TEST_P(PipelineByModel, RidgesAndCoverageFollowTheFinger) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    const double shares[] = {0.35, 0.5, 0.65, 0.8, 0.95};
    for (int k = 0; k < 5; ++k) {
        const synthfinger::Touch t = rig.Touch(k, k, Touch(shares[k]));
        SCOPED_TRACE("contact share " + std::to_string(t.contactShare));
        const Frame f = rig.Run(t);
        EXPECT_EQ(f.status, ALG_API_OK);
        EXPECT_GT(RidgeCorrelation(f.image, t), 0.8);
        EXPECT_NEAR(static_cast<double>(f.coverage), 100 * t.contactShare, 10);
        // Small sensors weigh quality down by coverage below 50 %.
        if (t.contactShare >= 0.5) {
            EXPECT_GT(f.quality, 40u);
        }
    }
}

TEST_P(PipelineByModel, CleanRidgesScoreHigherThanNoisyOnes) {
    Rig clean(GetParam());
    Rig noisy(GetParam());
    ASSERT_EQ(clean.Init(), ALG_API_OK);
    ASSERT_EQ(noisy.Init(), ALG_API_OK);
    synthfinger::TouchOptions o = Touch(0.8);
    o.pressure = 0.5;
    const Frame a = clean.Run(clean.Touch(3, 9, o));
    o.rawNoise = 120;
    const synthfinger::Touch t = noisy.Touch(3, 9, o);
    const Frame b = noisy.Run(t);
    EXPECT_GT(a.quality, b.quality + 5);
    // The noisy image still shows the finger where it was.
    EXPECT_GT(RidgeCorrelation(b.image, t), 0.8);
}

TEST_P(PipelineByModel, CoverageBelowSixGivesQualityZero) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    // A firm touch: the block rule of the border group sees a faint one as
    // the whole sensor.
    const Frame f = rig.Run(rig.Touch(2, 7, Touch(0.04, 2000)));
    EXPECT_LT(f.coverage, 6u);
    EXPECT_EQ(f.quality, 0u);
}

// The flat field can learn the imprint of a finger (one held still while the
// gain learns). A later touch without ridges of its own then shows that
// imprint: a residual image, which the pipeline reports as 30001 with a
// residual level in the tag. A real finger over the same field is no
// residual image.
void LearnImprint(Rig& rig, u32 calState) {
    synthfinger::TouchOptions o = Touch(1.0);
    o.pressure = 0.5;
    const synthfinger::Touch ghost = rig.Touch(5, 0, o);
    double mean = 0;
    for (float r : ghost.ridge) mean += r;
    mean /= static_cast<double>(ghost.ridge.size());
    const double t1 = g_preprocApi.model.flagC != 0 ? 2000 : 8000;
    for (u32 i = 0; i < rig.pixels; ++i) {
        rig.state().gainPlane[i] = static_cast<u16>(t1 * (1 + 0.3 * (ghost.ridge[i] - mean)));
    }
    rig.state().calState = calState;
}

synthfinger::TouchOptions Flat() {
    synthfinger::TouchOptions o = Touch(1.0);
    o.flat = true;
    return o;
}

TEST_P(PipelineByModel, ResidualImageOfTheLearnedFieldIsReported) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    LearnImprint(rig, 200);
    const Frame f = rig.Run(rig.Touch(1, 0, Flat()));
    EXPECT_EQ(f.status, PREPROC_RESIDUAL);
    // Residual level 2 (sensors with flagC) reads back from field A of the
    // tag; level 4 (the others) is written as field A's empty code.
    u32 tag = 0xFFFF;
    ReadImageTag(f.image.data(), nullptr, rig.rows, rig.cols, &tag);
    EXPECT_EQ(tag, g_preprocApi.model.flagC != 0 ? 2u : 0u);
    bool marker = true;
    for (u32 x = 0; x + IMAGE_TAG_MARKER_BACK <= rig.cols; ++x) marker = marker && (f.image[x] & 1u) == (x & 1u);
    EXPECT_TRUE(marker);

    const Frame real = rig.Run(rig.Touch(1, 1, Touch(1.0)));
    EXPECT_EQ(real.status, ALG_API_OK);
}

// The residual check's second calibration (few frames learned, the finger
// covering almost everything) must not learn and must leave the learned gain
// as it was, though at calState 5 the calibration itself would flatten it.
// What mode 2 freezes: the calibration's learned planes and counters, the
// carried condition, and the anomaly map's sensitivity estimate and coverage
// memory (its bright-area counters and the mask history go on in mode 2).
struct Learned {
    u32 calState;
    std::vector<u16> gainPlane, basePlane, gainMap, detailGain, detailGainRaw, refHalf;
    u32 detailCount, repeatCount, settleFlag, carriedLevel, carriedState;
    std::vector<i16> sensitivity;
    std::vector<u8> coverCount;
    u32 touchFrames, coverThreshold, meanCoverage;
    i32 lastCoverage;

    static Learned Take(const Rig& rig) {
        const RawCalibrationState& c = g_rawCalibration;
        const PreprocState& s = rig.state();
        const AnomalyMapState& a = g_anomalyMap;
        return {s.calState,
                {s.gainPlane, s.gainPlane + rig.pixels},
                {s.basePlane, s.basePlane + rig.pixels},
                {c.gainMap, c.gainMap + rig.pixels},
                {c.detailGain, c.detailGain + rig.pixels},
                {c.detailGainRaw, c.detailGainRaw + rig.pixels},
                {c.refHalf, c.refHalf + RAW_CAL_HALF_PIXELS},
                c.detailCount,
                c.repeatCount,
                c.settleFlag,
                g_preprocPipeline.carriedLevel,
                g_preprocPipeline.carriedState,
                {a.sensitivity, a.sensitivity + rig.pixels},
                {a.coverCount, a.coverCount + rig.pixels},
                a.touchFrames,
                a.coverThreshold,
                a.meanCoverage,
                a.lastCoverage};
    }
    bool operator==(const Learned&) const = default;
};

TEST_P(PipelineByModel, ResidualCheckKeepsTheLearnedGain) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    LearnImprint(rig, 50);
    // Mode 2: nothing may change, the residual check's calibration included.
    rig.Run(rig.Touch(1, 0, Touch(1.0)), 1);  // brings gainMap in line with the field
    const Learned before = Learned::Take(rig);
    const Frame f = rig.Run(rig.Touch(1, 0, Flat()), 1);
    EXPECT_EQ(f.status, PREPROC_RESIDUAL);
    EXPECT_TRUE(Learned::Take(rig) == before);

    // Mode 0: the frame is learned, and the learned gain stays in force (a
    // finger in between, so that type 24 does not see a repeated frame).
    rig.Run(rig.Touch(1, 0, Touch(1.0)), 1);
    const Frame g = rig.Run(rig.Touch(1, 2, Flat()));
    EXPECT_EQ(g.status, PREPROC_RESIDUAL);
    EXPECT_EQ(rig.state().calState, 51u);
    u32 flat = 0;
    for (u32 i = 0; i < rig.pixels; ++i) flat += g_rawCalibration.gainMap[i] == 8192 ? 1 : 0;
    EXPECT_LT(flat, rig.pixels / 10);
}

TEST_P(PipelineByModel, ModeTwoLeavesEveryLearnedStateUnchanged) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    for (int k = 0; k < 3; ++k) rig.Run(rig.Touch(k, k, Touch(1.0)));
    const u32 learned = rig.state().calState;
    const Learned before = Learned::Take(rig);
    for (int k = 3; k < 7; ++k) {
        const Frame f = rig.Run(rig.Touch(k, k, Touch(1.0)), 1);
        EXPECT_EQ(f.record[ICR_MODE], 2u);
    }
    EXPECT_TRUE(Learned::Take(rig) == before);
    // The same frames outside mode 2 are learned.
    for (int k = 3; k < 7; ++k) rig.Run(rig.Touch(k, k, Touch(1.0)));
    EXPECT_GT(rig.state().calState, learned);
}

TEST_P(PipelineByModel, PixelsAbove4095AreTakenAs4095) {
    Rig a(GetParam());
    ASSERT_EQ(a.Init(), ALG_API_OK);
    std::vector<u16> frame = a.sensor->RawFrame(a.Touch(0, 0, Touch(0.7)));
    std::vector<u16> over = frame;
    for (u32 i = 0; i < a.pixels; i += 97) {
        frame[i] = 4095;
        over[i] = static_cast<u16>(5000 + i);
    }
    const Frame f = a.Run(frame);
    Rig b(GetParam());
    ASSERT_EQ(b.Init(), ALG_API_OK);
    const Frame g = b.Run(over);
    EXPECT_EQ(f.status, g.status);
    EXPECT_EQ(f.quality, g.quality);
    EXPECT_EQ(f.coverage, g.coverage);
    EXPECT_EQ(f.image, g.image);
    EXPECT_EQ(f.record, g.record);
}

TEST_P(PipelineByModel, ConditionRecordIsClearedAndCarriesItsHeader) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    const synthfinger::Touch t = rig.Touch(4, 1, Touch(0.6));
    const Frame f = rig.Run(t, 1);  // the record's buffer was filled with 0xA5
    ASSERT_EQ(f.record.size(), IMAGE_CONDITION_RECORD_SIZE);
    EXPECT_EQ(f.record[ICR_MODE], 2u);
    EXPECT_EQ(f.record[ICR_LEVEL], 0u);  // a clean frame
    EXPECT_NEAR(f.record[ICR_COVERAGE], 100 * t.contactShare, 10);
    size_t dirty = 0;
    for (size_t i = ICR_COVERAGE + 1; i < f.record.size(); ++i) dirty += f.record[i] != 0 ? 1 : 0;
    EXPECT_EQ(dirty, 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, PipelineByModel, testing::ValuesIn(kModels), ModelName);

// A frame whose unusable (class 3) pixels exceed 30 % of the finger: dead
// pixels (0) over a third of the sensor of a gated type. The anomaly map
// marks them class 3 (when the gate passes frames through, nothing marks
// them and the test has nothing to judge).
bool GateMarksDeadPixels(Rig& rig, const std::vector<u16>& frame) {
    FrameParams p{};
    FrameParamsFromWord(PreprocConfigWord(), 0, 0, &p);
    auto fingers = std::make_unique<FingerMaskRecord>();
    fingers->rows = p.rows;
    fingers->cols = p.cols;
    FingerMaskDiff(frame.data(), rig.state().basePlane, &p, fingers.get());
    std::vector<u8> classes(ALG_MAX_PIXELS, 0);
    AnomalyResult r{};
    r.mode = 2;
    r.sensorType = p.type;
    r.fingerCount = fingers->fingerCount;
    r.bandThreshold = 150;
    r.classes = classes.data();
    std::vector<u16> base(rig.state().basePlane, rig.state().basePlane + rig.pixels);
    const std::vector<u8> anomalyBefore(reinterpret_cast<const u8*>(&rig.state().anomaly),
                                        reinterpret_cast<const u8*>(&rig.state().anomaly) + sizeof(AnomalyRecord));
    AnomalyMapGate(frame.data(), reinterpret_cast<const i16*>(base.data()), &rig.state(), fingers.get(),
                   PreprocConfigWord(), nullptr, &r);
    std::memcpy(&rig.state().anomaly, anomalyBefore.data(), anomalyBefore.size());
    u32 c3 = 0;
    for (u32 i = 0; i < rig.pixels; ++i) c3 += classes[i] == ANOMALY_CLASS_UNUSABLE ? 1 : 0;
    AnomalyMapStateReset();
    return c3 > 0;
}

TEST(PipelineCondition, UnusableThirdOfTheFingerGivesLevelNine) {
    for (u32 model : {2u, 12u}) {
        SCOPED_TRACE("model " + std::to_string(model));
        Rig rig(model);
        ASSERT_EQ(rig.Init(), ALG_API_OK);
        std::vector<u16> frame = rig.sensor->RawFrame(rig.Touch(0, 0, Touch(1.0)));
        // Dead columns: inside the band check's share, a third of the finger.
        for (u32 y = 0; y < rig.rows; ++y) {
            for (u32 x = rig.cols / 3; x < 2 * rig.cols / 3; ++x) frame[y * rig.cols + x] = 0;
        }
        if (!GateMarksDeadPixels(rig, frame)) {
            GTEST_SKIP() << "the gate marks no class-3 pixels: no anomaly map to judge";
        }
        const Frame f = rig.Run(frame);
        EXPECT_EQ(f.status, PREPROC_LEVEL_NINE);
        EXPECT_EQ(f.record[ICR_LEVEL], 9u);
    }
}

// Type 24 checks the band of every frame: more than half of the interior
// must lie strictly inside 50..4050 once calibrated (85 % for the base).
TEST(PipelineBand, TypeTwentyFourAtItsBoundary) {
    Rig rig(12);
    ASSERT_EQ(rig.Init(), ALG_API_OK);
    const u32 interior = (rig.rows - 4) * (rig.cols - 4);
    auto frameWith = [&](u32 inside) {
        std::vector<u16> frame = rig.sensor->RawFrame(rig.Touch(0, 0, Touch(0.6)));
        u32 n = 0;
        for (u32 y = 2; y + 2 < rig.rows; ++y) {
            for (u32 x = 2; x + 2 < rig.cols; ++x) {
                if (n++ >= inside) frame[y * rig.cols + x] = 4050;  // the bound itself is outside
            }
        }
        return frame;
    };
    const u32 calState = rig.state().calState;
    const std::vector<u16> calibrated(rig.state().calibratedPlane, rig.state().calibratedPlane + rig.pixels);
    Frame f = rig.Run(frameWith(interior / 2));
    EXPECT_EQ(f.status, PREPROC_BAND_CALIBRATED);
    EXPECT_EQ(f.quality, 0u);
    EXPECT_EQ(f.coverage, 0u);
    // Nothing was made: the caller's buffers and the calibration are as they were.
    EXPECT_EQ(f.image, std::vector<u8>(rig.pixels, 0));
    EXPECT_EQ(f.record, std::vector<u8>(IMAGE_CONDITION_RECORD_SIZE, 0xA5));
    EXPECT_EQ(rig.state().calState, calState);
    EXPECT_TRUE(std::equal(calibrated.begin(), calibrated.end(), rig.state().calibratedPlane));

    f = rig.Run(frameWith(interior / 2 + 1));
    EXPECT_NE(f.status, PREPROC_BAND_CALIBRATED);

    // The base frame needs 85 %.
    std::vector<u16> base = rig.sensor->BaseFrame(1);
    for (u32 i = 0, n = 0; i < rig.pixels; ++i) {
        const u32 y = i / rig.cols;
        const u32 x = i % rig.cols;
        if (y >= 2 && y + 2 < rig.rows && x >= 2 && x + 2 < rig.cols && n++ < interior * 16 / 100) base[i] = 20;
    }
    CalibrationFrame cf{base.data(), rig.rows, rig.cols};
    EXPECT_EQ(preprocInit(&cf), PREPROC_BAND_UNCALIBRATED);
}

}  // namespace

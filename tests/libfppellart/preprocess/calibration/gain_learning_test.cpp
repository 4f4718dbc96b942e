// Gain learning on synthetic raw frames of a sensor with a known per-pixel
// gain g: a flat stimulus that covers the whole sensor, each frame at
// another amplitude (so that it is not a repeat of the last). After more than
// T2 learned frames gainMap must follow 8192 x g / mean(g) and the corrected
// frame must be flat; mode 2 must learn nothing yet correct; repeats of one
// frame are learned only as often as the repeat guard allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "calibration_test_util.h"
#include "preprocess/filters.h"

namespace {

using calibration_test::Rig;

double Amplitude(int frame) { return 700 + 100 * (frame % 5); }

synthfinger::SensorOptions SteepGain() {
    synthfinger::SensorOptions o;
    o.gainSpread = 0.25;
    return o;
}

// Mean and largest relative error of gainMap against 8192 x g / mean(g).
void GainMapError(const Rig& rig, double* meanError, double* maxError) {
    const std::vector<float>& g = rig.sensor->gain();
    double mean = 0;
    for (u32 i = 0; i < rig.pixels; ++i) mean += g[i];
    mean /= rig.pixels;
    double sum = 0;
    double worst = 0;
    for (u32 i = 0; i < rig.pixels; ++i) {
        const double e = std::fabs(g_rawCalibration.gainMap[i] / (8192.0 * g[i] / mean) - 1);
        sum += e;
        worst = std::max(worst, e);
    }
    *meanError = sum / rig.pixels;
    *maxError = worst;
}

// The state that learning changes, to compare before and after a frame.
struct Learned {
    u32 calState;
    std::vector<u16> gainPlane, gainMap, detailGain, detailGainRaw;
    u32 detailCount;

    static Learned Take(const Rig& rig) {
        const RawCalibrationState& c = g_rawCalibration;
        const PreprocState& s = rig.state();
        return {s.calState,
                {s.gainPlane, s.gainPlane + rig.pixels},
                {c.gainMap, c.gainMap + rig.pixels},
                {c.detailGain, c.detailGain + rig.pixels},
                {c.detailGainRaw, c.detailGainRaw + rig.pixels},
                c.detailCount};
    }
    bool operator==(const Learned&) const = default;
};

TEST(GainLearning, ConvergesToTheSensorsGain) {
    Rig rig(0, SteepGain());  // type 0: T1 2000, T2 30
    ASSERT_EQ(rig.BuildBase(), 1u);
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(0, Amplitude(0))), 1u);
    const double before = rig.CalibratedSpread();
    EXPECT_GT(before, 0.03);  // the sensor's gain shows in the frame

    double meanError = 0;
    double maxError = 0;
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(rig.Calibrate(rig.FlatFrame(i, Amplitude(i))), 1u);
    // At T2 learned frames the learned gain is not yet applied.
    EXPECT_EQ(rig.state().calState, 31u);
    for (int i = 31; i < 45; ++i) ASSERT_EQ(rig.Calibrate(rig.FlatFrame(i, Amplitude(i))), 1u);
    EXPECT_EQ(rig.state().calState, 45u);
    GainMapError(rig, &meanError, &maxError);
    EXPECT_LT(meanError, 0.01);
    EXPECT_LT(maxError, 0.05);
    const double after = rig.CalibratedSpread();
    EXPECT_LT(after, before / 3) << "before " << before << " after " << after;

    // The learned plane is the flat field in units of T1.
    double mean = 0;
    for (u32 i = 0; i < rig.pixels; ++i) mean += rig.state().gainPlane[i];
    EXPECT_NEAR(mean / rig.pixels, 2000, 20);
}

TEST(GainLearning, DetailPlanesTakeOutAFinePattern) {
    // A +-2 % checkerboard of pixel sensitivity on top of the smooth gain:
    // too fine for the smoothed gain map, so only the detail planes can take
    // it out of the corrected frame (and of output 1).
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    const std::vector<u16> base = rig.sensor->BaseFrame(0);
    auto checkered = [&](int i) {
        std::vector<u16> f = rig.FlatFrame(i, Amplitude(i));
        for (u32 y = 0; y < rig.rows; ++y) {
            for (u32 x = 0; x < rig.cols; ++x) {
                const u32 k = y * rig.cols + x;
                const double signal = (static_cast<double>(base[k]) - f[k]) * ((x + y) % 2 ? 1.02 : 0.98);
                f[k] = static_cast<u16>(std::lround(base[k] - signal));
            }
        }
        return f;
    };
    // Ratio of the mean of the "+" pixels to the mean of the "-" pixels.
    auto checker = [&](const u16* plane) {
        double odd = 0, even = 0;
        for (u32 y = 2; y + 2 < rig.rows; ++y) {
            for (u32 x = 2; x + 2 < rig.cols; ++x) ((x + y) % 2 ? odd : even) += plane[y * rig.cols + x];
        }
        return odd / even;
    };
    std::vector<u16> out1(rig.pixels);
    ASSERT_EQ(rig.Calibrate(checkered(0), 2), 1u);  // nothing learned yet
    EXPECT_GT(checker(rig.state().calibratedPlane), 1.035);
    for (int i = 1; i < 45; ++i) ASSERT_EQ(rig.Calibrate(checkered(i), 0, out1.data()), 1u);
    EXPECT_NEAR(checker(rig.state().calibratedPlane), 1.0, 0.005);
    EXPECT_NEAR(checker(out1.data()), 1.0, 0.005);
}

TEST(GainLearning, TheLearnedGainIsNotAppliedUntilMoreThanT2Frames) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.Calibrate(rig.FlatFrame(i, Amplitude(i))), 1u);
    ASSERT_EQ(rig.state().calState, 30u);
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(30, Amplitude(30))), 1u);  // calState 30 on entry: 8192 applied
    EXPECT_GT(rig.CalibratedSpread(), 0.03);
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(31, Amplitude(31))), 1u);  // calState 31: the learned gain
    EXPECT_LT(rig.CalibratedSpread(), 0.02);
}

TEST(GainLearning, ModeTwoLearnsNothingButStillCorrects) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(rig.Calibrate(rig.FlatFrame(i, Amplitude(i))), 1u);
    const Learned before = Learned::Take(rig);
    const u32 repeats = g_rawCalibration.repeatCount;
    for (int i = 40; i < 45; ++i) {
        ASSERT_EQ(rig.Calibrate(rig.FlatFrame(i, Amplitude(i)), 2), 1u);
        EXPECT_TRUE(Learned::Take(rig) == before) << "frame " << i;
        EXPECT_EQ(g_rawCalibration.repeatCount, repeats);
        EXPECT_LT(rig.CalibratedSpread(), 0.02);
    }
}

TEST(GainLearning, ModeTwoFromTheStartLeavesThePlaneEmpty) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    const std::vector<u16> frame = rig.FlatFrame(0, 900);
    ASSERT_EQ(rig.Calibrate(frame, 2), 1u);
    EXPECT_EQ(rig.state().calState, 0u);
    // No learned gain anywhere: the frame passes as base minus frame.
    for (u32 i = 0; i < rig.pixels; ++i) {
        ASSERT_EQ(rig.state().gainPlane[i], 0u);
        const int d = static_cast<int>(rig.state().basePlane[i]) - frame[i];
        ASSERT_EQ(rig.state().calibratedPlane[i], d < 0 ? 0 : d) << i;
    }
}

TEST(GainLearning, RepeatsOfOneFrameAreLearnedOnlyAsOftenAsTheGuardAllows) {
    struct Case {
        const char* what;
        u32 model;
        u32 learned;  // the reference frame and its repeats
    };
    const Case cases[] = {
        {"type 0: ten repeats", 0, 11},
        {"type 8: three repeats", 5, 4},
        {"type 1: three repeats", 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.model, SteepGain());
        ASSERT_EQ(rig.BuildBase(), 1u);
        const std::vector<u16> frame = rig.FlatFrame(0, 900);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(rig.Calibrate(frame), 1u);
        EXPECT_EQ(rig.state().calState, c.learned);
        // A frame that differs from the reference is learned again.
        ASSERT_EQ(rig.Calibrate(rig.FlatFrame(1, 1200)), 1u);
        EXPECT_EQ(rig.state().calState, c.learned + 1);
    }
}

TEST(GainLearning, FramesWithoutAFullFingerAreNotLearned) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    // A flat touch on 60 % of the sensor.
    synthfinger::TouchOptions t = rig.generator->defaults();
    t.contactShare = 0.6;
    t.amplitude = 900;
    ASSERT_EQ(rig.Calibrate(rig.sensor->RawFrame(rig.generator->MakeTouch(0, 1, t))), 1u);
    EXPECT_EQ(rig.state().calState, 0u);
    // Offset types go by the finger mask instead of the frame.
    Rig scaled(5, SteepGain());
    ASSERT_EQ(scaled.BuildBase(), 1u);
    scaled.fingers->fingerCount = scaled.pixels * 8 / 10;  // exactly 80 %: not more
    ASSERT_EQ(scaled.Calibrate(scaled.FlatFrame(0, 900)), 1u);
    EXPECT_EQ(scaled.state().calState, 0u);
    scaled.fingers->fingerCount += 1;
    ASSERT_EQ(scaled.Calibrate(scaled.FlatFrame(1, 1000)), 1u);
    EXPECT_EQ(scaled.state().calState, 1u);
}

TEST(GainLearning, LoadedGainAboveT2IsAppliedFromTheFirstFrame) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    // A learned plane as the calibration data would bring it: 2000 x g / mean(g).
    const std::vector<float>& g = rig.sensor->gain();
    double mean = 0;
    for (u32 i = 0; i < rig.pixels; ++i) mean += g[i];
    mean /= rig.pixels;
    for (u32 i = 0; i < rig.pixels; ++i) rig.state().gainPlane[i] = static_cast<u16>(std::lround(2000 * g[i] / mean));
    rig.state().calState = 31;
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(0, 900), 2), 1u);
    double meanError = 0;
    double maxError = 0;
    GainMapError(rig, &meanError, &maxError);
    EXPECT_LT(maxError, 0.002);
    EXPECT_LT(rig.CalibratedSpread(), 0.02);
}

TEST(GainLearning, ZeroCalStateResetsTheLearnedPlaneEveryFrame) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    ASSERT_EQ(rig.Calibrate(rig.FlatFrame(0, 900)), 1u);
    ASSERT_EQ(rig.state().calState, 1u);
    rig.state().calState = 0;
    g_rawCalibration.gainMap[3] = 5000;
    g_rawCalibration.detailGain[4] = 5000;
    const std::vector<u16> frame = rig.sensor->BaseFrame(1);  // no finger: nothing to learn
    ASSERT_EQ(rig.Calibrate(frame), 1u);
    EXPECT_EQ(g_rawCalibration.detailCount, 0u);
    for (u32 i = 0; i < rig.pixels; ++i) {
        ASSERT_EQ(rig.state().gainPlane[i], 0u);
        ASSERT_EQ(g_rawCalibration.gainMap[i], 8192u);
        ASSERT_EQ(g_rawCalibration.detailGain[i], 8192u);
        const int d = static_cast<int>(rig.state().basePlane[i]) - frame[i];
        ASSERT_EQ(rig.state().calibratedPlane[i], d < 0 ? 0 : d) << i;
    }
}

TEST(GainLearning, PixelsFarFromTheTargetStayOutOfTheFlatField) {
    Rig rig(0, SteepGain());
    ASSERT_EQ(rig.BuildBase(), 1u);
    // A 5 x 5 patch responds 2.2 times as strongly as the rest: too wide for
    // the median repair, so its normalised value lies near 2.2 x T1, beyond
    // T1 + T3.
    std::vector<u16> frame = rig.FlatFrame(0, 900);
    for (u32 y = 38; y <= 42; ++y) {
        for (u32 x = 48; x <= 52; ++x) {
            const u32 i = y * rig.cols + x;
            const int signal = static_cast<int>(rig.state().basePlane[i]) - frame[i];
            frame[i] = static_cast<u16>(rig.state().basePlane[i] - signal * 22 / 10);
        }
    }
    ASSERT_EQ(rig.Calibrate(frame), 1u);
    ASSERT_EQ(rig.state().calState, 1u);
    EXPECT_EQ(rig.state().gainPlane[40 * rig.cols + 50], 0u);
    EXPECT_NE(rig.state().gainPlane[20 * rig.cols + 20], 0u);
}

TEST(GainLearning, ThresholdsFollowTheModel) {
    struct Case {
        u32 model;
        u32 t1, t2, t3;
    };
    const Case cases[] = {
        {0, 2000, 30, 1600},   // flagC, type 0
        {10, 2000, 30, 1600},  // flagC, type 10
        {12, 2000, 3, 1600},   // type 24 with the extra field
        {6, 10800, 3, 7560},   // type 4
        {5, 8000, 3, 6400},    // type 8
        {9, 8000, 3, 6400},    // type 0 without flagC
        {8, 8000, 3, 6400},    // type 62
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Rig rig(c.model);
        ASSERT_EQ(rig.BuildBase(), 1u);
        ASSERT_EQ(rig.Calibrate(rig.sensor->BaseFrame(1)), 1u);
        EXPECT_EQ(g_rawCalibration.targetMean, c.t1);
        EXPECT_EQ(g_rawCalibration.stateThreshold, c.t2);
        EXPECT_EQ(g_rawCalibration.acceptBand, c.t3);
        // Set once per process: a later frame keeps them.
        g_rawCalibration.targetMean = 1234;
        ASSERT_EQ(rig.Calibrate(rig.sensor->BaseFrame(2)), 1u);
        EXPECT_EQ(g_rawCalibration.targetMean, 1234u);
    }
}

// The calibrated frames of a fixed sequence, pinned once stable: a change is
// deliberate and updates this value in the same commit.
TEST(GainLearning, CharacterisationOfAFixedSequence) {
    Rig rig(0, SteepGain(), 11);
    ASSERT_EQ(rig.BuildBase(), 1u);
    u32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < 36; ++i) {
        ASSERT_EQ(rig.Calibrate(rig.FlatFrame(i, Amplitude(i))), 1u);
        crc = Crc32Update(crc, reinterpret_cast<const u8*>(rig.state().calibratedPlane), static_cast<s32>(rig.pixels * 2));
    }
    // A finger touch after learning.
    synthfinger::Generator fingers(11, {static_cast<int>(rig.rows), static_cast<int>(rig.cols)});
    ASSERT_EQ(rig.Calibrate(rig.sensor->RawFrame(fingers.MakeTouch(1, 0))), 1u);
    crc = Crc32Update(crc, reinterpret_cast<const u8*>(rig.state().calibratedPlane), static_cast<s32>(rig.pixels * 2));
    crc = Crc32Update(crc, reinterpret_cast<const u8*>(rig.state().gainPlane), static_cast<s32>(rig.pixels * 2));
    EXPECT_EQ(crc, 0x4233B508u) << std::hex << crc;
}

}  // namespace

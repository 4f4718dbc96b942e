// The HV dynamic DAC adjustment: its set-up and bounds, the run rules of
// both modes, the press means, closed loops in which the image level
// follows the DAC (a higher dac_h gives a lower level), and the adapter
// layer's and the chip's steps (no device). Bounds and steps are worked out
// by hand from divisor = tcode x 0.283 (adjust chip 24) or x 0.326 (29).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/tvq/SorvelHVSerUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "sensor/SorvelHvSeries/hv_dac_adjust.h"
#include "sensor/fp_impl.h"

namespace {

using Frame = std::vector<u16>;

DacDynamicAdjustArg Arg() {
    DacDynamicAdjustArg a;
    HVDacDynamicGetAdjustArg(&a);
    return a;
}

void Init(u32 chip, u16 rows, u16 cols, u16 tcode, u16 dacH, u32 mode) {
    const DacDynamicAdjustInit init{chip, rows, cols, tcode, dacH, mode};
    HVDacDynamicAdjustArgInit(&init);
}

// Mode 1 frames: a uniform level against a base of 0 (its press mean is the
// level while the level is at most 3800).
constexpr u16 kSide = 12;
Frame Uniform(int level, u16 rows = kSide, u16 cols = kSide) {
    return Frame(static_cast<size_t>(rows) * cols, static_cast<u16>(level));
}
const Frame kZeroBase(kSide * kSide, 0);

// Mode 2 frames: a checkerboard of level - 50 and level + 50 (its press
// mean, the mean of the pixels above the frame's mean, is level + 50).
constexpr u16 kSide2 = 16;
Frame Checker(int level) {
    Frame f(kSide2 * kSide2);
    for (int r = 0; r < kSide2; ++r) {
        for (int c = 0; c < kSide2; ++c) f[static_cast<size_t>(r * kSide2 + c)] = static_cast<u16>(level + ((r + c) % 2 ? 50 : -50));
    }
    return f;
}

// One mode 1 step on a frame: the value handed back.
s16 Step1(const Frame& frame, const Frame& base = kZeroBase, u16 side = kSide) {
    s16 dac = Arg().dac_data_h_dynamic;
    Frame f = frame;
    HVDefaultDacDynamicAdjust(f.data(), base.data(), side, side, &dac, 151);
    return dac;
}
// One mode 2 step with press mean pm: the value handed back.
s16 Step2(int pm) {
    s16 dac = Arg().dac_data_h_dynamic;
    Frame f = Checker(pm - 50);
    const Frame base(f.size(), 0);
    HVDefaultDacDynamicAdjust(f.data(), base.data(), kSide2, kSide2, &dac, 151);
    return dac;
}

TEST(HvDacAdjust, SetUpGivesTheBoundsAroundTheCalibratedDac) {
    struct Case {
        const char* name;
        u32 chip, mode;
        u16 tcode, dacH;
        s16 min, max;
        u16 lineA, lineB, upper, lower, minRange, maxRange;
        float divisor;
    };
    const Case cases[] = {
        // 300 / 36.507 = 8.2, 800 / 36.507 = 21.9
        {"chip 24, mode 1", 24, 1, 129, 418, 409, 440, 3000, 800, 2700, 1100, 300, 800, static_cast<float>(129 * 0.283)},
        // 1600 / 46.944 = 34.1, 100 / 46.944 = 2.1
        {"chip 29, mode 2", 29, 2, 144, 336, 301, 339, 1000, 3300, 1300, 3000, 1600, 100, static_cast<float>(144 * 0.326)},
        {"max_dac stops at 511", 24, 1, 129, 500, 491, 511, 3000, 800, 2700, 1100, 300, 800, static_cast<float>(129 * 0.283)},
        {"min_dac stops at 0", 29, 2, 144, 20, 0, 23, 1000, 3300, 1300, 3000, 1600, 100, static_cast<float>(144 * 0.326)},
        {"chip 22 as 24", 22, 1, 100, 200, 189, 229, 3000, 800, 2700, 1100, 300, 800, static_cast<float>(100 * 0.283)},
        {"chip 28 as 29", 28, 1, 100, 200, 190, 225, 3000, 800, 2700, 1100, 300, 800, static_cast<float>(100 * 0.326)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Init(k.chip, 88, 108, k.tcode, k.dacH, k.mode);
        const DacDynamicAdjustArg a = Arg();
        EXPECT_EQ(a.chip_type, k.chip);
        EXPECT_EQ(a.dac_adjust_type, k.mode);
        EXPECT_EQ(a.rows, 88);
        EXPECT_EQ(a.cols, 108);
        EXPECT_EQ(a.hv_tcode_data_otp, k.tcode);
        EXPECT_EQ(a.hv_dac_data_h_otp, k.dacH);
        EXPECT_EQ(a.dac_data_h_dynamic, static_cast<s16>(k.dacH));
        EXPECT_FLOAT_EQ(a.divisor, k.divisor);
        EXPECT_EQ(a.min_dac, k.min);
        EXPECT_EQ(a.max_dac, k.max);
        EXPECT_EQ(a.lineA, k.lineA);
        EXPECT_EQ(a.lineB, k.lineB);
        EXPECT_EQ(a.upper_target_line, k.upper);
        EXPECT_EQ(a.lower_target_line, k.lower);
        EXPECT_EQ(a.minRange, k.minRange);
        EXPECT_EQ(a.maxRange, k.maxRange);
        EXPECT_EQ(a.saturationLow, 400);
        EXPECT_EQ(a.saturationHigh, 3600);
        EXPECT_EQ(a.saturationRange, 600);
        EXPECT_EQ(a.lowRunLimit, 3);
        EXPECT_EQ(a.highRunLimit, 3);
        EXPECT_EQ(a.start_adjust, 0u);
        EXPECT_EQ(a.press_mean, 0);
    }
    // A missing tcode (or geometry) changes nothing.
    LogCapture log;
    Init(24, 88, 108, 0, 300, 1);
    Init(24, 0, 108, 129, 300, 1);
    HVDacDynamicAdjustArgInit(nullptr);
    EXPECT_TRUE(log.Contains("params err"));
    EXPECT_EQ(Arg().dac_data_h_dynamic, 200);
    // A chip code of neither group keeps the divisor it had.
    Init(99, 88, 108, 50, 300, 1);
    EXPECT_FLOAT_EQ(Arg().divisor, static_cast<float>(100 * 0.326));
    EXPECT_TRUE(log.Contains("dacAdjust_version_00.00.06"));
}

TEST(HvDacAdjust, ModeOneMovesAfterThreeCapturesBeyondTheSameLine) {
    Init(24, kSide, kSide, 129, 418, 1);  // step(300) = 8, bounds [409, 440]
    EXPECT_EQ(Step1(Uniform(3400)), 418);
    EXPECT_EQ(Step1(Uniform(3400)), 418);
    EXPECT_EQ(Step1(Uniform(3400)), 426);  // the third: + trunc(min(700, 300) / 36.5)
    EXPECT_EQ(Arg().dac_data_h_dynamic, 426);
    EXPECT_EQ(Arg().press_mean, 3400);
    EXPECT_EQ(Step1(Uniform(3400)), 434);  // and each one after it
    EXPECT_EQ(Step1(Uniform(2800)), 436);  // inside the lines, the sequence goes on: + trunc(100 / 36.5)
    EXPECT_EQ(Step1(Uniform(2000)), 436);  // in the band: the sequence ends
    EXPECT_EQ(Step1(Uniform(2800)), 436);  // no sequence: nothing moves

    // A capture in the band between breaks the run.
    Init(24, kSide, kSide, 129, 418, 1);
    for (int pm : {3400, 3400, 2000, 3400, 3400}) EXPECT_EQ(Step1(Uniform(pm)), 418) << pm;
    EXPECT_EQ(Step1(Uniform(3400)), 426);

    // The low side: trunc(min(1100 - 500, 300) / 36.5) down.
    Init(24, kSide, kSide, 129, 418, 1);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Step1(Uniform(500)), 418);
    EXPECT_EQ(Step1(Uniform(500)), 410);
    EXPECT_EQ(Step1(Uniform(900)), 409);  // lowered by trunc(200 / 36.5) = 5, held at min_dac
    EXPECT_EQ(Step1(Uniform(1000)), 409);

    // A fresh set-up starts the runs again.
    Init(24, kSide, kSide, 129, 418, 1);
    Step1(Uniform(3400));
    Step1(Uniform(3400));
    Init(24, kSide, kSide, 129, 418, 1);
    EXPECT_EQ(Step1(Uniform(3400)), 418);
}

TEST(HvDacAdjust, ModeOneJudgesOnlyFramesItCanRead) {
    // Interior columns 1-10 of 12: saturated (4000) where the predicate holds, 500 elsewhere.
    auto frame = [](auto saturated) {
        Frame f(kSide * kSide);
        for (int r = 0; r < kSide; ++r) {
            for (int c = 0; c < kSide; ++c) f[static_cast<size_t>(r * kSide + c)] = saturated(c) ? 4000 : 500;
        }
        return f;
    };
    // 7 of 10 interior columns saturated: too little left to judge by.
    Init(24, kSide, kSide, 129, 418, 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Step1(frame([](int c) { return c % 10 < 7; })), 418);
    EXPECT_EQ(Arg().press_mean, 500);
    // Half of them: judged (press mean 500), lowered on the third.
    Init(24, kSide, kSide, 129, 418, 1);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Step1(frame([](int c) { return c % 2 == 0; })), 418);
    EXPECT_EQ(Step1(frame([](int c) { return c % 2 == 0; })), 410);

    // Bright pixels that stand far enough out of a high base stay in the
    // mean, those too close to it do not: base 8000, interior 3900 but 7000
    // in column 5, outer ring 0. The cut is 3800 - (5380 - 1000) / 4 = 2705:
    // the difference 4100 lies above it, 1000 below.
    Frame ringed(kSide * kSide, 0);
    for (int r = 1; r < kSide - 1; ++r) {
        for (int c = 1; c < kSide - 1; ++c) ringed[static_cast<size_t>(r * kSide + c)] = c == 5 ? 7000 : 3900;
    }
    Init(24, kSide, kSide, 129, 418, 1);
    const Frame high(kSide * kSide, 8000);
    for (int i = 0; i < 2; ++i) Step1(ringed, high);
    EXPECT_EQ(Arg().press_mean, 3900);
    EXPECT_EQ(Step1(ringed, high), 426);
    // Against a base of 0 they are all left out: nothing to judge by.
    Init(24, kSide, kSide, 129, 418, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Step1(ringed), 418);
    EXPECT_EQ(Arg().press_mean, 0);
}

TEST(HvDacAdjust, ModeTwoStepsTowardsTheBandAndHandsBackThePreviousValue) {
    LogCapture log;
    Init(29, kSide2, kSide2, 144, 336, 2);  // bounds [301, 339], floor 336 - trunc(600 / 46.9) = 324
    EXPECT_EQ(Step2(700), 336);
    EXPECT_EQ(Step2(700), 336);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 336);
    EXPECT_EQ(Step2(700), 336);  // the previous value...
    EXPECT_EQ(Arg().dac_data_h_dynamic, 330);  // ...the record moved: - trunc(300 / 46.9)
    EXPECT_EQ(Arg().start_adjust, DAC_ADJUST_UPPER);
    EXPECT_EQ(Arg().press_mean, 700);
    EXPECT_EQ(Step2(1060), 330);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 325);  // - trunc(240 / 46.9): the sequence goes on
    Step2(1360);                               // the band: it ends
    EXPECT_EQ(Arg().dac_data_h_dynamic, 325);
    EXPECT_EQ(Arg().start_adjust, DAC_ADJUST_NONE);
    EXPECT_TRUE(log.Contains("start_adjust = UPPER_ADJUST"));

    // Saturated high: back to the calibrated value; low: down to the floor once.
    Step2(3700);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 336);
    Step2(300);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 324);
    Step2(300);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 324);
    EXPECT_TRUE(log.Contains("call  HVDacAdjustSaturation"));
    // A press mean above 4095: nothing moves.
    const u16 before = static_cast<u16>(Arg().dac_data_h_dynamic);
    for (int i = 0; i < 4; ++i) Step2(5000);
    EXPECT_EQ(Arg().dac_data_h_dynamic, before);
    EXPECT_EQ(Arg().press_mean, 5000);

    // Above the upper line three times: raised, then the band ends it.
    Init(29, kSide2, kSide2, 144, 310, 2);
    for (int i = 0; i < 3; ++i) Step2(3400);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 313);  // + trunc(300 / 46.9), held at max_dac (310 + 2 + 1)
    EXPECT_EQ(Arg().start_adjust, DAC_ADJUST_LOWER);
    Step2(2900);
    EXPECT_EQ(Arg().start_adjust, DAC_ADJUST_NONE);
}

TEST(HvDacAdjust, ModeTwoPressMeanOfTheBrighterBlockGroup) {
    // 16 x 16: four 8 x 8 blocks, each a pattern around its own level.
    auto frame = [](std::function<u16(int block, int r, int c)> pixel) {
        Frame f(kSide2 * kSide2);
        for (int r = 0; r < kSide2; ++r) {
            for (int c = 0; c < kSide2; ++c) f[static_cast<size_t>(r * kSide2 + c)] = pixel((r / 8) * 2 + c / 8, r, c);
        }
        return f;
    };
    auto checker = [](int level, int r, int c) { return static_cast<u16>(level + ((r + c) % 2 ? 100 : -100)); };
    struct Case {
        const char* name;
        Frame f;
        s16 pressMean;
    };
    const Case cases[] = {
        // One bright block stands apart (the other group has no pixel above
        // the frame's mean of 1500): its pixels' mean.
        {"one bright block", frame([&](int b, int r, int c) { return checker(b == 0 ? 3000 : 1000, r, c); }), 3000},
        // Blocks 1 and 2 (2100 on three pixels of four, 1700 on the fourth)
        // group together and hold more pixels above the mean of 2000 than
        // blocks 0 and 3.
        {"the larger group",
         frame([&](int b, int r, int c) {
             if (b == 0) return checker(3000, r, c);
             if (b == 3) return checker(1000, r, c);
             return static_cast<u16>((r + c) % 4 != 0 ? 2100 : 1700);
         }),
         2100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Init(29, kSide2, kSide2, 144, 336, 2);
        Frame f = k.f;
        const Frame base(f.size(), 0);
        s16 dac = 336;
        HVDefaultDacDynamicAdjust(f.data(), base.data(), kSide2, kSide2, &dac, 151);
        EXPECT_EQ(Arg().press_mean, k.pressMean);
        EXPECT_EQ(Arg().image, nullptr);  // the record keeps no frame
    }
}

TEST(HvDacAdjust, AStepBelowOneUnitMovesOneInModeOneAndNothingInModeTwo) {
    Init(24, kSide, kSide, 2000, 300, 1);  // divisor 566: bounds [299, 302]
    EXPECT_EQ(Arg().max_dac, 302);           // 300 + trunc(800 / 566) + 1
    for (int i = 0; i < 2; ++i) Step1(Uniform(3400));
    EXPECT_EQ(Step1(Uniform(3400)), 301);
    EXPECT_EQ(Step1(Uniform(3400)), 302);
    EXPECT_EQ(Step1(Uniform(3400)), 302);
    Init(29, kSide2, kSide2, 2000, 300, 2);
    for (int i = 0; i < 5; ++i) Step2(700);
    EXPECT_EQ(Arg().dac_data_h_dynamic, 300);
}

// A closed loop: the image level follows dac_h. The DAC never leaves its
// bounds, moves only towards the band and settles in it when the band can
// be reached, at the bound nearest to it when not.
struct Loop {
    u32 chip, mode;
    u16 tcode, dacH;
    std::function<int(int dac)> plant;
};

std::vector<int> RunLoop(const Loop& l, int captures) {
    if (l.mode == 1) {
        Init(l.chip, kSide, kSide, l.tcode, l.dacH, 1);
    } else {
        Init(l.chip, kSide2, kSide2, l.tcode, l.dacH, 2);
    }
    std::vector<int> dacs;
    for (int i = 0; i < captures; ++i) {
        const int pm = std::clamp(l.plant(Arg().dac_data_h_dynamic), 0, 3800);
        if (l.mode == 1) {
            Step1(Uniform(pm));
        } else {
            Step2(pm);
        }
        dacs.push_back(Arg().dac_data_h_dynamic);
    }
    return dacs;
}

TEST(HvDacAdjust, ClosedLoopsReachTheBandWithinTheBounds) {
    struct Case {
        const char* name;
        Loop loop;
        int settle;        // the final dac_h
        int lo, hi;        // the band of the final press mean (or -1: at a bound)
    };
    const Case cases[] = {
        {"mode 1 from too bright", {24, 1, 129, 418, [](int d) { return 3300 - 40 * (d - 418); }}, 433, 1100, 2700},
        {"mode 1 from too dark", {24, 1, 129, 418, [](int d) { return 700 + 60 * (418 - d); }}, 410, 1100, 2700},
        {"mode 1 never bright enough", {24, 1, 129, 418, [](int) { return 300; }}, 409, -1, -1},
        {"mode 1 never dark enough", {24, 1, 129, 418, [](int) { return 3500; }}, 440, -1, -1},
        {"mode 2 from too dark", {29, 2, 144, 336, [](int d) { return 700 + 60 * (336 - d); }}, 325, 1300, 3000},
        {"mode 2 from too bright", {29, 2, 144, 310, [](int d) { return 3450 - 200 * (d - 310); }}, 313, 1300, 3000},
        {"mode 2 never bright enough", {29, 2, 144, 336, [](int) { return 700; }}, 301, -1, -1},
        {"mode 2 never dark enough", {29, 2, 144, 336, [](int) { return 3400; }}, 339, -1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<int> dacs = RunLoop(k.loop, 40);
        const DacDynamicAdjustArg a = Arg();
        const int start = k.loop.dacH;
        const bool up = dacs.back() > start;
        int previous = start;
        for (int d : dacs) {
            ASSERT_GE(d, a.min_dac);
            ASSERT_LE(d, a.max_dac);
            if (up) {
                EXPECT_GE(d, previous);
            } else {
                EXPECT_LE(d, previous);
            }
            previous = d;
        }
        EXPECT_EQ(dacs.back(), k.settle);
        if (k.lo >= 0) {
            const int pm = k.loop.plant(dacs.back());
            EXPECT_GE(pm, k.lo);
            EXPECT_LE(pm, k.hi);
        } else {
            EXPECT_TRUE(dacs.back() == a.min_dac || dacs.back() == a.max_dac);
        }
    }
}

TEST(HvDacAdjust, FourDacsMoveTogether) {
    u16 dacs[4] = {0x150, 0x160, 0x148, 0x180};
    EXPECT_EQ(dynamic_dac_adjust_find_min_dac(dacs), 0x148);
    dynamic_dac_adjust_set_dacH(0x158, dacs);
    EXPECT_EQ(std::vector<u16>(dacs, dacs + 4), (std::vector<u16>{0x160, 0x170, 0x158, 0x190}));
    dynamic_dac_adjust_set_dacH(0x140, dacs);
    EXPECT_EQ(std::vector<u16>(dacs, dacs + 4), (std::vector<u16>{0x148, 0x158, 0x140, 0x178}));
    u16 top[4] = {0x1F0, 0x1F8, 0x1F4, 0x1FF};
    dynamic_dac_adjust_set_dacH(0x1F8, top);  // raised values keep 9 bits
    EXPECT_EQ(std::vector<u16>(top, top + 4), (std::vector<u16>{0x1F8, 0x000, 0x1FC, 0x007}));
}

// ---- the adapter layer and the chip's step --------------------------------------------------------

TEST(HvDacAdjust, AdapterSetsUpForTheCurrentChipAndStepsOnCopies) {
    LogCapture log;
    ASSERT_EQ(InitTEEParam(g_dunmereHS.Info), TVQ_OK);
    EXPECT_EQ(HVDacDynamicAdjustInitUnify(300, 129), TVQ_ERR_SENSOR_NOT_SUPPORTED);
    EXPECT_TRUE(log.Contains("sensor not support!"));

    ASSERT_EQ(InitTEEParam(g_sorvelFnHv.Info), TVQ_OK);
    ASSERT_EQ(HVDacDynamicAdjustInitUnify(418, 129), TVQ_OK);
    DacDynamicAdjustArg a = Arg();
    EXPECT_EQ(a.chip_type, DAC_ADJUST_CHIP_FN_HV);
    EXPECT_EQ(a.dac_adjust_type, DAC_ADJUST_MODE_TX_POSITIVE);
    EXPECT_EQ(a.rows, 88);
    EXPECT_EQ(a.cols, 108);
    EXPECT_EQ(a.hv_tcode_data_otp, 129);
    EXPECT_EQ(a.dac_data_h_dynamic, 418);
    const Frame bright = Uniform(3400, 88, 108);
    const Frame base(bright.size(), 0);
    const u32 bytes = static_cast<u32>(bright.size() * 2);
    u16 out = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(HVDacDynamicAdjustUnify(bright.data(), base.data(), bytes, 88, 108, &out, nullptr, 151), TVQ_OK);
    }
    EXPECT_EQ(out, 426);
    EXPECT_EQ(HVDacDynamicAdjustUnify(bright.data(), base.data(), bytes - 2, 88, 108, &out, nullptr, 151),
              TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(HVDacDynamicAdjustUnify(bright.data(), nullptr, bytes, 88, 108, &out, nullptr, 151),
              TVQ_ERR_INVALID_PARAM);

    // The chip's step: SorvelFnHv's one DAC takes the new value, SorvelHuHv's
    // four move together.
    fseriestest::Context fn(&g_sorvelFnHv);
    ASSERT_EQ(HVDacDynamicAdjustInitUnify(418, 129), TVQ_OK);
    u16 one[4] = {418, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SorvelHvSerDynamicAdjustDac(fn.ctx, reinterpret_cast<const u8*>(bright.data()), base.data(), one,
                                              bytes),
                  1u);
    }
    EXPECT_EQ(one[0], 426);
    EXPECT_TRUE(log.Contains("calibrated dac_h:0x1aa default_dac_h:0x97"));
    EXPECT_EQ(SorvelHvSerDynamicAdjustDac(fn.ctx, reinterpret_cast<const u8*>(bright.data()), base.data(), one,
                                          bytes - 1),
              0u);
    EXPECT_EQ(SorvelHvSerDynamicAdjustDac(fn.ctx, reinterpret_cast<const u8*>(bright.data()), nullptr, one, bytes), 0u);

    ASSERT_EQ(InitTEEParam(g_sorvelHuHv.Info), TVQ_OK);
    ASSERT_EQ(HVDacDynamicAdjustInitUnify(0x150, 0x90), TVQ_OK);  // divisor 46.9: step(300) = 6, max 354
    EXPECT_EQ(Arg().chip_type, DAC_ADJUST_CHIP_HU_HV);
    EXPECT_EQ(Arg().max_dac, 354);
    fseriestest::Context hu(&g_sorvelHuHv);
    const Frame huBright = Uniform(3400, 64, 80);
    const Frame huBase(huBright.size(), 0);
    u16 four[4] = {0x150, 0x160, 0x170, 0x180};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SorvelHvSerDynamicAdjustDac(hu.ctx, reinterpret_cast<const u8*>(huBright.data()), huBase.data(), four,
                                              static_cast<u32>(huBright.size() * 2)),
                  1u);
    }
    EXPECT_EQ(std::vector<u16>(four, four + 4), (std::vector<u16>{0x156, 0x166, 0x176, 0x186}));
    ReleaseTEEParam();
}

}  // namespace

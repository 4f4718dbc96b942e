// The touch decision on realistic frames (a synthetic sensor with synthetic
// fingers, chip_scene.h), the detector's set-up per geometry, the
// base-status machine, and decisions running on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chip_scene.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "sensor/fdt_touch.h"
#include "sensor/fp_impl.h"

namespace {

using chipsim::Frame;
using chipsim::Scene;

FdtInitParam ParamOf(const FingerPrint* fp) {
    fseriestest::Context c(fp);
    FdtInitParam p;
    memset(&p, 0xEE, sizeof(p));
    EXPECT_EQ(c.F().FpGetFdtInitParam(c.ctx, &p), 1u);
    return p;
}

// SorvelF's geometry (88 x 108, area count 7) with tcode 128 and difference
// 16: both thresholds 128 * 16 * 16 / 256 = 128.
class TouchDecision : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FdtInit(&param_, 16, 128), 1u); }
    u32 Image(const Frame& base, const Frame& frame) {
        return ImageIsTouchedByFinger(base.data(), frame.data(), static_cast<u32>(frame.size()));
    }
    FdtInitParam param_ = ParamOf(&g_sorvelF);
    Scene scene_{108, 88, 1800, 7};
    const Frame base_ = scene_.Empty(0);
};

Frame Filled(u16 value) { return Frame(108 * 88, value); }

// Rows [first, first + count) of a frame changed by by.
Frame Band(Frame f, int first, int count, int by) {
    for (int r = first; r < first + count; ++r) {
        for (int c = 0; c < 108; ++c) {
            u16& v = f[static_cast<size_t>(r * 108 + c)];
            v = static_cast<u16>(std::clamp(static_cast<int>(v) + by, 0, 4095));
        }
    }
    return f;
}

TEST_F(TouchDecision, ScenesOfTheEmptySensorAFingerAndTheirLookAlikes) {
    FdtConfigInfo info;
    ASSERT_EQ(FdtGetConfig(&info), 1u);
    ASSERT_EQ(info.imageThreshold, 128u);
    ASSERT_EQ(info.areaCount, 7);

    // Hot pixels away from every 8 x 8 block (rows 8-15, 40-47, 72-79).
    auto hot = [](int count) {
        std::vector<int> px;
        for (int i = 0; i < count; ++i) px.push_back(20 * 108 + 1 + i);
        return px;
    };
    struct Case {
        const char* name;
        Frame base;
        Frame frame;
        u32 expected;
    };
    Scene warm(108, 88, 1800, 7);
    warm.SetDrift(128);  // a uniform rise between 0.6 and 1.4 times the threshold
    Scene hot80(108, 88, 1800, 7), hot50(108, 88, 1800, 7);
    hot80.SetHotPixels(hot(80), 400);
    hot50.SetHotPixels(hot(50), 400);
    Scene dark(108, 88, 60, 7);  // a base below the threshold

    const Case cases[] = {
        {"the same frame again", base_, base_, TOUCH_VOID},
        {"the next empty frame", base_, scene_.Empty(1), TOUCH_VOID},
        {"a finger", base_, scene_.Touch({0, 0, 1.0}, 1), TOUCH_FINGER},
        {"another finger, part of the sensor", base_, scene_.Touch({3, 2, 0.7}, 2), TOUCH_FINGER},
        {"a light finger", base_, scene_.Touch({5, 1, 0.85}, 3), TOUCH_FINGER},
        {"the sensor warmed up", base_, warm.Empty(1), TOUCH_TEMPERATURE},
        {"a dark base", dark.Empty(0), scene_.Empty(1), TOUCH_BAD},
        {"a finger in the base", scene_.Touch({1, 0, 0.9}, 0), scene_.Empty(1), TOUCH_BAD},
        {"a band outside the blocks", base_, Band(scene_.Empty(1), 20, 12, -300), TOUCH_FOREIGN},
        {"a band over a fifth of the sensor", base_, Band(scene_.Empty(1), 16, 24, -300), TOUCH_VOID},
        {"a few far pixels", base_, hot80.Empty(1), TOUCH_BAD},
        {"fewer far pixels", base_, hot50.Empty(1), TOUCH_VOID},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Image(k.base, k.frame), k.expected);
    }
}

// Frames at the ends of the range: the sums and squares stay in range (the
// library traps signed overflow) and the saturation rules decide.
TEST_F(TouchDecision, ExtremeFramesDecideWithoutOverflow) {
    Frame checker(108 * 88);
    for (size_t i = 0; i < checker.size(); ++i) checker[i] = ((i / 108 + i % 108) % 2) != 0 ? 4095 : 0;
    struct Case {
        const char* name;
        Frame base;
        Frame frame;
        u32 expected;
    };
    const Case cases[] = {
        {"all 0", base_, Filled(0), TOUCH_FINGER},
        {"all 4095", base_, Filled(4095), TOUCH_FINGER},
        {"base all 0", Filled(0), base_, TOUCH_BAD},
        {"base all 4095", Filled(4095), Filled(0), TOUCH_BAD},
        {"base all 4095, an empty frame", Filled(4095), base_, TOUCH_BAD},
        {"checkerboard", base_, checker, TOUCH_FINGER},
        {"checkerboard base", checker, Filled(4095), TOUCH_FINGER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Image(k.base, k.frame), k.expected);
    }
    // 16-bit values beyond the 12-bit range are still summed exactly.
    EXPECT_NE(Image(Filled(0), Filled(0xFFFF)), TOUCH_NOT_DECIDED);
    EXPECT_NE(ImageIsTouchedByFinger(Filled(0xFFFF).data(), Filled(0).data(), 108 * 88), TOUCH_NOT_DECIDED);
}

TEST_F(TouchDecision, NavFramesAreJudgedInTheirOwnBlocks) {
    // The NAV frame of SorvelF: 14 rows (of the image: 12, 16, ..., 64) of 108.
    auto nav = [](const Frame& image) {
        Frame n;
        for (int r = 0; r < 14; ++r) n.insert(n.end(), image.begin() + (12 + 4 * r) * 108, image.begin() + (13 + 4 * r) * 108);
        return n;
    };
    Scene warm(108, 88, 1800, 7);
    warm.SetDrift(128);
    const Frame base = nav(base_);
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), base.data(), 14 * 108), TOUCH_VOID);
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), nav(scene_.Empty(1)).data(), 14 * 108), TOUCH_VOID);
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), nav(scene_.Touch({2, 0, 1.0}, 1)).data(), 14 * 108), TOUCH_FINGER);
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), nav(warm.Empty(1)).data(), 14 * 108), TOUCH_TEMPERATURE);
    // NAV mode has no dark-pixel rule: a band is no foreign object there.
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), nav(Band(scene_.Empty(1), 20, 12, -300)).data(), 14 * 108),
              TOUCH_VOID);
    // Frames smaller than what the mode reads are not judged.
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), base.data(), 14 * 108 - 1), TOUCH_NOT_DECIDED);
    EXPECT_EQ(Image(base, base), TOUCH_NOT_DECIDED);
}

TEST(TouchSetup, ThresholdsAndGeometries) {
    struct Case {
        const FingerPrint* fp;
        u16 diff, tcode;
        u32 image, nav;  // thresholds
        u32 navPixels;
        u16 navStride;
        u8 areas;
    };
    const Case cases[] = {
        {&g_sorvelF, 0, 0, 168, 168, 14 * 108, 108, 7},  // 128 * 21 * 16 / 256
        {&g_sorvelFn, 16, 128, 128, 128, 24 * 108, 108, 7},
        {&g_sorvelG, 0x115, 160, 210, 168, 16 * 54, 54, 6},  // difference taken mod 256: 0x15
        {&g_sorvelL, 16, 128, 128, 128, 24 * 132, 132, 7},
        // 64 x 80: NAV rows of the frame's own 80 pixels.
        {&g_sorvelH, 16, 128, 256, 256, 12 * 80, 80, 4},
        {&g_dunmereHS, 11, 192, 264, 176, 64 * 80, 80, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fp->Info->name);
        LogCapture log;
        const FdtInitParam p = ParamOf(k.fp);
        ASSERT_EQ(FdtInit(&p, k.diff, k.tcode), 1u) << log.Text();
        FdtConfigInfo info;
        ASSERT_EQ(FdtGetConfig(&info), 1u);
        EXPECT_EQ(info.imageThreshold, k.image);
        EXPECT_EQ(info.navThreshold, k.nav);
        EXPECT_EQ(info.imagePixels, static_cast<u32>(k.fp->Info->imageCols) * k.fp->Info->imageRows);
        EXPECT_EQ(info.navPixels, k.navPixels);
        EXPECT_EQ(info.navStride, k.navStride);
        EXPECT_EQ(info.areaCount, k.areas);
        // The NAV frames the modules cut hold what the detector reads.
        EXPECT_LE(info.navPixels, static_cast<u32>(k.fp->Info->navCols) * k.fp->Info->navRows);
    }
    // An unknown geometry leaves the detector unconfigured.
    LogCapture log;
    FdtInitParam odd = ParamOf(&g_sorvelF);
    odd.rows = 100;
    EXPECT_EQ(FdtInit(&odd, 16, 128), 0u);
    FdtConfigInfo info;
    EXPECT_EQ(FdtGetConfig(&info), 0u);
    const Frame f(100 * 108, 1000);
    EXPECT_EQ(ImageIsTouchedByFinger(f.data(), f.data(), 100 * 108), TOUCH_NOT_DECIDED);
    // So does a NAV row count whose blocks do not fit.
    FdtInitParam shortNav = ParamOf(&g_sorvelF);
    shortNav.navRows = 1;
    EXPECT_EQ(FdtInit(&shortNav, 16, 128), 0u);
    EXPECT_EQ(FdtInit(nullptr, 16, 128), 0u);
}

// SorvelH's NAV frame is 80 pixels wide: a finger on the right of its last
// rows is where the detector looks.
TEST(TouchSetup, SorvelHNavRowsAreEightyPixelsWide) {
    FdtInitParam p = ParamOf(&g_sorvelH);
    ASSERT_EQ(FdtInit(&p, 16, 128), 1u);
    Scene scene(80, 12, 1600, 3);
    const Frame base = scene.Empty(0);
    Frame frame = scene.Empty(1);
    for (int r = 10; r < 12; ++r) {
        for (int c = 44; c < 52; ++c) frame[static_cast<size_t>(r * 80 + c)] -= 600;
    }
    EXPECT_EQ(NavIsTouchedByFinger(base.data(), frame.data(), 960), TOUCH_FINGER);
    // An area count of 1 makes any frame a finger (no block needs to agree).
    p.areaCount = 1;
    ASSERT_EQ(FdtInit(&p, 16, 128), 1u);
    const Frame image = Scene(80, 64, 1600, 3).Empty(0);
    EXPECT_EQ(ImageIsTouchedByFinger(image.data(), image.data(), 80 * 64), TOUCH_FINGER);
}

// ---- base status ---------------------------------------------------------------------------------

TEST(BaseStatus, TransitionsAndWhenBasesMayBeRenewed) {
    struct Step {
        u32 image, nav;
        u8 mayUpdate;
        const char* log;  // "gPreRet: <old>...curRet: <decided>"
    };
    // Every sequence starts from "finger" (a finger result forces it).
    const std::vector<std::vector<Step>> sequences = {
        {{2, 2, 0, "finger...curRet: void"}, {2, 2, 1, "void...curRet: void"}, {2, 2, 1, "void...curRet: void"}},
        {{0, 2, 0, "finger...curRet: temperature"}, {2, 2, 1, "temperature...curRet: void"}},
        {{2, 3, 0, "finger...curRet: bad"}, {2, 2, 1, "bad...curRet: void"}},
        {{4, 2, 0, "finger...curRet: foreign"}, {2, 2, 0, "foreign...curRet: void"}, {2, 2, 1, "void...curRet: void"}},
        {{3, 4, 0, "finger...curRet: foreign"}, {0, 3, 0, "foreign...curRet: bad"}, {1, 0, 0, "bad...curRet: finger"}},
        {{2, 7, 0, "finger...curRet: finger"}, {2, 2, 0, "finger...curRet: void"}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        SCOPED_TRACE(s);
        u8 may = 9;
        FDT_UpdateBaseStatus(&may, 1, 1);
        EXPECT_EQ(may, 0);
        for (const Step& step : sequences[s]) {
            LogCapture log;
            may = 9;
            FDT_UpdateBaseStatus(&may, step.image, step.nav);
            EXPECT_EQ(may, step.mayUpdate) << step.image << "," << step.nav;
            EXPECT_TRUE(log.Contains(std::string("gPreRet: ") + step.log)) << log.Text();
            EXPECT_EQ(log.Contains("unknown baseRet"), step.nav > 4);
        }
    }
    EXPECT_STREQ(FdtBaseStatusToString(0), "temperature");
    EXPECT_STREQ(FdtBaseStatusToString(4), "foreign");
    EXPECT_STREQ(FdtBaseStatusToString(5), "unknown");
}

// The timer thread and the event threads decide, re-initialise and update
// the status at once: every decision still sees one whole configuration.
TEST(TouchConcurrency, DecisionsSetUpAndStatusUpdatesDoNotOverlap) {
    const FdtInitParam f = ParamOf(&g_sorvelF);
    ASSERT_EQ(FdtInit(&f, 16, 128), 1u);
    Scene scene(108, 88, 1800, 7);
    const Frame base = scene.Empty(0), empty = scene.Empty(1), finger = scene.Touch({0, 0, 1.0}, 1);
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                if (ImageIsTouchedByFinger(base.data(), empty.data(), 108 * 88) != TOUCH_VOID) ++wrong;
                if (ImageIsTouchedByFinger(base.data(), finger.data(), 108 * 88) != TOUCH_FINGER) ++wrong;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            if (FdtInit(&f, 16, 128) != 1) ++wrong;
        }
    });
    threads.emplace_back([&] {
        u8 may = 0;
        while (!stop) FDT_UpdateBaseStatus(&may, 2, 2);
    });
    for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)].join();
    stop = true;
    threads[3].join();
    threads[4].join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace

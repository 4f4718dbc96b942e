// The adapter layer's finger-detect wrappers: the detector's set-up, its
// decisions on copies of the caller's frames with their sizes checked, the
// base-status update; and the F-series broken-pixel count's arguments and
// results.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "chip_scene.h"
#include "common/tvq/FdtModuleUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "log_capture.h"
#include "preprocess/preprocess_api.h"
#include "sensor/fp_impl.h"

// The counter may not be linked in yet.
#pragma weak getBrokenPixelNum

namespace {

using chipsim::Frame;

FdtInitParam SorvelFParam() {
    FingerPrintCreateParam p{&g_sorvelF, nullptr, nullptr};
    FingerPrintContext* ctx = g_sorvelF.CreateContext(&p);
    FdtInitParam param;
    EXPECT_EQ(g_sorvelF.Interf->FpGetFdtInitParam(ctx, &param), 1u);
    g_sorvelF.FreeContext(ctx);
    return param;
}

TEST(TvqFdt, SetUpDecisionsAndStatusThroughTheAdapter) {
    LogCapture log;
    const FdtInitParam param = SorvelFParam();
    ASSERT_EQ(FdtInitUnify(&param, 0x10, 0x80), TVQ_OK);
    EXPECT_TRUE(log.Contains("Diff = 10, Tcode = 80"));

    chipsim::Scene scene(108, 88, 1800, 11);
    const Frame base = scene.Empty(0);
    const Frame finger = scene.Touch({4, 0, 1.0}, 1);
    const Frame empty = scene.Empty(1);
    const u32 bytes = 108 * 88 * 2;
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), finger.data(), bytes), TOUCH_FINGER);
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), empty.data(), bytes), TOUCH_VOID);
    // The base comes first: the same frames the other way round are a bad base.
    EXPECT_EQ(ImageisTouchedByFingerUnify(finger.data(), empty.data(), bytes), TOUCH_BAD);
    // Sizes: smaller than the detector reads is refused, more is fine.
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), empty.data(), bytes - 2), TVQ_ERR_INVALID_PARAM);
    Frame longer = empty;
    longer.resize(longer.size() + 50, 0);
    Frame longerBase = base;
    longerBase.resize(longerBase.size() + 50, 0);
    EXPECT_EQ(ImageisTouchedByFingerUnify(longerBase.data(), longer.data(), bytes + 100), TOUCH_VOID);
    EXPECT_EQ(ImageisTouchedByFingerUnify(nullptr, empty.data(), bytes), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), empty.data(), 0), TVQ_ERR_INVALID_PARAM);

    // NAV frames of 14 rows of 108.
    const std::vector<u16> navBase(base.begin() + 30 * 108, base.begin() + 44 * 108);
    std::vector<u16> nav(finger.begin() + 30 * 108, finger.begin() + 44 * 108);
    EXPECT_EQ(NavisTouchedByFingerUnify(navBase.data(), navBase.data(), 14 * 108 * 2), TOUCH_VOID);
    EXPECT_EQ(NavisTouchedByFingerUnify(navBase.data(), nav.data(), 14 * 108 * 2), TOUCH_FINGER);
    EXPECT_EQ(NavisTouchedByFingerUnify(navBase.data(), nav.data(), 14 * 108 * 2 - 2), TVQ_ERR_INVALID_PARAM);

    u8 may = 9;
    const u32 finger1 = TOUCH_FINGER, void2 = TOUCH_VOID;
    ASSERT_EQ(FdtUpdateBaseUnify(&may, &finger1, &void2), TVQ_OK);
    EXPECT_EQ(may, 0);
    ASSERT_EQ(FdtUpdateBaseUnify(&may, &void2, &void2), TVQ_OK);
    ASSERT_EQ(FdtUpdateBaseUnify(&may, &void2, &void2), TVQ_OK);
    EXPECT_EQ(may, 1);
    EXPECT_EQ(FdtUpdateBaseUnify(&may, nullptr, &void2), TVQ_ERR_INVALID_PARAM);

    // A geometry the detector does not know: the set-up fails and nothing is judged.
    FdtInitParam odd = param;
    odd.rows = 90;
    EXPECT_EQ(FdtInitUnify(&odd, 0x10, 0x80), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), empty.data(), bytes), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(FdtInitUnify(nullptr, 0x10, 0x80), TVQ_ERR_INVALID_PARAM);
}

TEST(TvqBrokenPixels, ArgumentsAndTheCountersResult) {
    LogCapture log;
    chipsim::Scene scene(108, 88, 1800, 5);
    const Frame a = scene.Empty(0);
    scene.SetDrift(300);
    const Frame b = scene.Empty(1);
    FSerBrokenCountParam p{108, 88, 0, 0x110, 0, 108 * 88 * 2, 1, 0, 0xEEEE};
    EXPECT_EQ(SorvelFSerGetBrokenPixelNum(nullptr, a.data(), b.data()), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(SorvelFSerGetBrokenPixelNum(&p, nullptr, b.data()), TVQ_ERR_INVALID_PARAM);
    FSerBrokenCountParam wrong = p;
    wrong.frameBytes -= 2;
    EXPECT_EQ(SorvelFSerGetBrokenPixelNum(&wrong, a.data(), b.data()), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(wrong.count, 0xEEEEu);

    const Frame keptA = a, keptB = b;
    const u32 result = SorvelFSerGetBrokenPixelNum(&p, a.data(), b.data());
    EXPECT_EQ(a, keptA);
    EXPECT_EQ(b, keptB);
    if (getBrokenPixelNum == nullptr) {
        // Without the counter the count fails and the block keeps its value.
        EXPECT_EQ(result, TVQ_ERR_ALGORITHM);
        EXPECT_TRUE(log.Contains("Algorithm error, error code : 0x"));
        EXPECT_EQ(p.count, 0xEEEEu);
        return;
    }
    // The counter works on the selected sensor model (SorvelF: type 0).
    EXPECT_EQ(result, TVQ_ERR_ALGORITHM);
    ASSERT_EQ(selectModel(0), 0u);
    const u32 counted = SorvelFSerGetBrokenPixelNum(&p, a.data(), b.data());
    // A frame that is not raw 16-bit is the counter's refusal.
    FSerBrokenCountParam notRaw = p;
    notRaw.format = 0x108;
    EXPECT_EQ(SorvelFSerGetBrokenPixelNum(&notRaw, a.data(), b.data()), TVQ_ERR_ALGORITHM);
    EXPECT_TRUE(log.Contains("Algorithm error, error code : 0x81"));
    ASSERT_EQ(counted, TVQ_OK) << log.Text();
    EXPECT_NE(p.count, 0xEEEEu);
    EXPECT_TRUE(log.Contains("The broken pixel num is : " + std::to_string(p.count)));
}

}  // namespace

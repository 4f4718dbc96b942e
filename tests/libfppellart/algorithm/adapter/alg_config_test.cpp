// The algorithm configuration per chip: the chip's type goes through the
// preprocessing model table to a sensor type code, and every code the chips
// reach has its row, except that of VYX4105 (chip type 3), which is refused
// with a log line naming it; the library configuration's overrides.
#include <gtest/gtest.h>

#include <array>

#include "adapter_fixture.h"
#include "log_capture.h"
#include "preprocess/preprocess_api.h"

namespace {

using namespace adaptertest;

struct Expected {
    const char* chip;
    u32 chipType;
    u32 typeCode;
    u32 maxTmp;
    u64 generalSamples;
    u32 maxOverlay;
    u32 maxPreoverlay;
    u32 maxTip;
    u32 tipStart;
    u32 tipEnd;
    u32 tipStep;
    std::array<u32, 12> tips;
};

constexpr std::array<u32, 12> kFour = {107, 108, 109, 110, 107, 108, 109, 110, 107, 108, 109, 110};
constexpr std::array<u32, 12> kSix = {110, 107, 108, 109, 110, 108, 110, 107, 108, 109, 110, 108};

// The chips the loader can pick (the F series) and their rows, unchanged by
// a library configuration.
const Expected kRows[] = {
    {"VYX4101", 0, 0, 40, 12, 100, 100, 0, 0, 0, 0, kFour},
    {"VYX4102", 11, 0, 40, 12, 100, 100, 0, 0, 0, 0, kFour},
    {"VYX4104", 10, 10, 40, 12, 100, 100, 0, 0, 0, 0, kFour},
    {"VYX4103", 2, 7, 40, 14, 30, 20, 6, 7, 12, 2, kSix},
    {"VYX4301", 12, 24, 50, 12, 30, 20, 8, 5, 12, 2, kFour},
};

AlgConfig ConfigFor(u32 chipType, const FpConfig* config, u32* found) {
    AlgStartParams start{};
    start.sensortype = static_cast<u8>(chipType);
    start.sensorrow = 88;
    start.sensorcol = 108;
    AlgoConfig* ac = AlgoConfigGetInstance();
    *found = ac->CreateAlgConfig(&start, 1, config);
    AlgConfig out;
    memset(&out, 0xEE, sizeof(out));
    EXPECT_EQ(ac->GetAlgConfig(&out), 1u);
    return out;
}

class AlgConfigTest : public ::testing::Test {
protected:
    void SetUp() override { PreprocStateReset(); }
    void TearDown() override { PreprocStateReset(); }
};

TEST_F(AlgConfigTest, EveryReachedSensorTypeHasItsRow) {
    for (const Expected& e : kRows) {
        SCOPED_TRACE(e.chip);
        u32 found = 0;
        const AlgConfig c = ConfigFor(e.chipType, nullptr, &found);
        EXPECT_EQ(found, 1u);
        EXPECT_EQ(g_preprocApi.model.typeCode, e.typeCode) << "the chip's type is the model index";
        EXPECT_EQ(c.start.sensortype, e.chipType);
        EXPECT_EQ(c.start.sensorrow, 88);
        EXPECT_EQ(c.start.sensorcol, 108);
        const AlgSettings& s = c.settings;
        EXPECT_EQ(s.isEnableliveness, 0u);
        EXPECT_EQ(s.isEnableStudy, 1u);
        EXPECT_EQ(s.MaxTmp, e.maxTmp);
        EXPECT_EQ(s.GeneralSamples, e.generalSamples);
        EXPECT_EQ(s.Center, 4u);
        EXPECT_EQ(s.TopEdge, 8u);
        EXPECT_EQ(s.BottomEdge, 0u);
        EXPECT_EQ(s.LeftEdge, 0u);
        EXPECT_EQ(s.RightEdge, 0u);
        EXPECT_EQ(s.minImageQuality, 25u);
        EXPECT_EQ(s.minImageCoverage, 65u);
        EXPECT_EQ(s.maxOverlayRatio, e.maxOverlay);
        EXPECT_EQ(s.maxPreoverlayRatio, e.maxPreoverlay);
        EXPECT_EQ(s.maxTip, e.maxTip);
        EXPECT_EQ(s.tipStart, e.tipStart);
        EXPECT_EQ(s.tipEnd, e.tipEnd);
        EXPECT_EQ(s.tipStep, e.tipStep);
        for (u32 i = 0; i < 12; ++i) EXPECT_EQ(s.tipCodes[i], e.tips[i]) << "tip " << i;
        EXPECT_EQ(g_algorithm->CreateContext(&c, sizeof(c), 0), ALG_RC_OK);
        EXPECT_EQ(g_algorithm->FreeContext(), ALG_RC_OK);
    }
}

TEST_F(AlgConfigTest, TheLibraryConfigurationOverridesOverlayAndTips) {
    FpConfig config = DefaultFpConfig();  // overlay 30, pre-overlay 20, 6 tips
    u32 found = 0;
    AlgConfig c = ConfigFor(0, &config, &found);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(c.settings.maxOverlayRatio, 30u);
    EXPECT_EQ(c.settings.maxPreoverlayRatio, 20u);
    EXPECT_EQ(c.settings.maxTip, 6u);

    // Zero overlay values keep the row's; the tip count is always taken.
    config.maxOverlayRatio = 0;
    config.maxPreoverlayRatio = 0;
    config.maxTip = 0;
    c = ConfigFor(12, &config, &found);
    EXPECT_EQ(c.settings.maxOverlayRatio, 30u);
    EXPECT_EQ(c.settings.maxPreoverlayRatio, 20u);
    EXPECT_EQ(c.settings.maxTip, 0u);
    EXPECT_EQ(c.settings.MaxTmp, 50u);
}

// VYX4105 selects the model of sensor type 2, for which no settings exist:
// the session start is refused instead of running with zero thresholds.
TEST_F(AlgConfigTest, ChipWithoutAConfigurationIsRefused) {
    LogCapture log;
    const FpConfig config = DefaultFpConfig();
    u32 found = 1;
    ConfigFor(0, &config, &found);  // a configuration in force before
    const AlgConfig c = ConfigFor(3, &config, &found);
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(log.Contains("no algorithm configuration for chip type 3 (sensor type 2): sensor not supported"))
        << log.Text();
    EXPECT_EQ(c.start.sensortype, 3u);
    EXPECT_EQ(c.settings.GeneralSamples, 0u) << "nothing of the earlier chip's row stays";
    EXPECT_EQ(c.settings.minImageCoverage, 0u);

    log.Clear();
    EXPECT_EQ(g_algorithm->CreateContext(&c, sizeof(c), 0), ALG_RC_NOT_READY);
    EXPECT_TRUE(log.Contains("no algorithm configuration for chip type 3")) << log.Text();
    EXPECT_EQ(g_algorithm->Interf->Enrollstart(), ALG_RC_NOT_READY);
}

TEST_F(AlgConfigTest, ChipTypesOutsideTheModelsAreRefused) {
    LogCapture log;
    u32 found = 1;
    ConfigFor(13, nullptr, &found);  // the HV chip: no model
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(log.Contains("no algorithm configuration for chip type 13 (sensor type -1)")) << log.Text();

    AlgStartParams start{};
    start.sensortype = 14;
    EXPECT_EQ(AlgoConfigGetInstance()->CreateAlgConfig(&start, 1, nullptr), 0u);
    EXPECT_TRUE(log.Contains("invalid sensor type"));
    EXPECT_EQ(AlgoConfigGetInstance()->CreateAlgConfig(nullptr, 1, nullptr), 0u);
    EXPECT_EQ(AlgoConfigGetInstance()->GetAlgConfig(nullptr), 0u);
}

TEST_F(AlgConfigTest, ContextNeedsAWholeConfiguration) {
    u32 found = 0;
    const AlgConfig c = ConfigFor(0, nullptr, &found);
    EXPECT_EQ(g_algorithm->CreateContext(nullptr, sizeof(c), 0), ALG_RC_NOT_READY);
    EXPECT_EQ(g_algorithm->CreateContext(&c, 0, 0), ALG_RC_NOT_READY);
    EXPECT_EQ(g_algorithm->CreateContext(&c, sizeof(c) - 1, 0), ALG_RC_NOT_READY);
    EXPECT_EQ(g_algorithm->FreeContext(), ALG_RC_NOT_READY);
}

}  // namespace

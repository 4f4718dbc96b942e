// The power-button shield over a scripted MCU interface: one MCU call per
// isolation however many requests ask for it, the values each polarity
// sends, the whole delay, and the no-op table.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "PwrBtnShield/pwrbtn_shield.h"
#include "common/fp_context.h"
#include "log_capture.h"

namespace {

struct EcCall {
    u8 value;
    u8 mode;
};
std::vector<EcCall> g_calls;

u32 SetEcCtrl(McuContext*, u8 value, u8 mode) {
    g_calls.push_back({value, mode});
    return 1;
}

McuInterf MakeMcu() {
    McuInterf m{};
    m.SetEcCtrl = SetEcCtrl;
    return m;
}
const McuInterf kMcu = MakeMcu();
McuContext* const kMcuContext = reinterpret_cast<McuContext*>(0x1000);

class ShieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        savedPolarity_ = g_deviceConfig.shieldPolarity;
        ops_.Init(&kMcu, kMcuContext);
    }
    void TearDown() override {
        ops_.Uninit();
        g_deviceConfig.shieldPolarity = savedPolarity_;
    }
    LogCapture log_;
    const PwrBtnShieldOps& ops_ = g_pwrBtnShieldWorking;
    u32 savedPolarity_ = 0;
};

// Capture requests in a row isolate once; after Disable the next one does
// again.
TEST_F(ShieldTest, TwoEnablesGiveOneMcuCall) {
    ops_.Enable(1, 0, 1);
    ops_.Enable(1, 0, 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].value, 1);
    EXPECT_EQ(g_calls[0].mode, 1);
    EXPECT_TRUE(log_.Contains("PwrBtnShiled has enable."));
    ops_.Disable(0, 0, 1);
    ASSERT_EQ(g_calls.size(), 2u);
    ops_.Enable(1, 0, 1);
    EXPECT_EQ(g_calls.size(), 3u);
    // ResetEnable forgets the isolation without a call; the next Enable calls.
    ops_.ResetEnable();
    ops_.Enable(1, 0, 1);
    EXPECT_EQ(g_calls.size(), 4u);
    // Without runNow nothing is sent, but the isolation counts as on.
    ops_.Disable(0, 0, 0);
    ops_.Enable(1, 0, 0);
    ops_.Enable(1, 0, 1);
    EXPECT_EQ(g_calls.size(), 4u);
}

// What each polarity sends for on and off, and what the state reads after.
TEST_F(ShieldTest, PolarityTable) {
    struct Case {
        u32 polarity;
        bool on;
        u8 sent;
        u8 state;
    };
    const Case cases[] = {{0, true, 1, 0}, {0, false, 0, 1}, {1, true, 0, 1}, {1, false, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.polarity << c.on);
        g_deviceConfig.shieldPolarity = c.polarity;
        g_calls.clear();
        ops_.ResetEnable();
        if (c.on) {
            ops_.Enable(1, 0, 1);
        } else {
            ops_.Disable(0, 0, 1);
        }
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].value, c.sent);
        EXPECT_EQ(ops_.GetState(), c.state);
    }
}

// The delay is waited in full (not cut to whole seconds).
TEST_F(ShieldTest, WaitsTheWholeDelay) {
    const auto start = std::chrono::steady_clock::now();
    ops_.Enable(1, 1200, 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1200));
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(ShieldTest, FlagAndStateBeforeInitAndAfterUninit) {
    ops_.SetFlag(1);
    EXPECT_EQ(ops_.GetFlag(), 1u);
    EXPECT_EQ(ops_.GetState(), 1u);  // released at creation
    ops_.Uninit();
    EXPECT_EQ(ops_.GetFlag(), 0u);
    EXPECT_EQ(ops_.GetState(), 0u);
    ops_.Enable(1, 0, 1);
    EXPECT_TRUE(log_.Contains("module not inited"));
    EXPECT_TRUE(g_calls.empty());
    ops_.Init(nullptr, kMcuContext);  // refused
    ops_.Enable(1, 0, 1);
    EXPECT_TRUE(g_calls.empty());
    ops_.Init(&kMcu, kMcuContext);
}

TEST(ShieldNoopTest, AnswersNothing) {
    g_calls.clear();
    const PwrBtnShieldOps& ops = g_pwrBtnShieldNoop;
    ops.Init(&kMcu, kMcuContext);
    ops.SetFlag(1);
    ops.Enable(1, 0, 1);
    ops.Disable(0, 0, 1);
    EXPECT_EQ(ops.GetFlag(), 0u);
    EXPECT_EQ(ops.GetState(), 0u);
    EXPECT_TRUE(g_calls.empty());
    ops.Uninit();
}

}  // namespace

// The mass-production test on a started device over the real link (see
// tools_usb_rig.h): the simulated VYX4103 (chip 0x2208, 176 x 54) behind
// the simulated MCU; frames from a synthetic sensor, or frames the test
// queues. Each test's verdict and result; the recovery and the retries
// when a test reaches no verdict.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#ifndef FP_TOOLS_REAL_CORE
#include "fake_alg.h"
#endif
#include "fp_lib_context.h"
#include "massProductTool/mp_test.h"
#include "mcu/mcu_context.h"
#include "tools_usb_rig.h"

namespace {

using namespace std::chrono_literals;
using toolstest::WaitUntil;

constexpr u32 kChip = 0x2208;

class MpUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
#ifndef FP_TOOLS_REAL_CORE
        fakealg::Reset();
#endif
        ASSERT_TRUE(rig_.Open(kChip, &why)) << why;
        ASSERT_EQ(rig_.ctx->fpInfo->chipId, kChip);
    }
    void TearDown() override {
        // No test leaves its event behind.
        if (rig_.ctx != nullptr) {
            EXPECT_EQ(rig_.ctx->testEvent, nullptr);
        }
        rig_.Close();
    }
    u32 Run(u32 id, u32 timeout = 5) {
        param_ = MpTestParam{id, timeout, timeout};
        result_ = MpTestResult{};
        return libwqfp_mptest(&param_, &result_);
    }
    int Recoveries() { return rig_.counts.resetMcu.load(); }

    toolstest::UsbRig rig_;
    MpTestParam param_{};
    MpTestResult result_{};
};

#ifndef FP_TOOLS_REAL_CORE
// Test 1: the forced update runs with the flag set and the flag is put
// back afterwards (left set, every later device load would rewrite the
// MCU's application); the boot loader's version is the result.
TEST_F(MpUsbTest, IapVersionRestoresTheForceFlag) {
    McuContext* mcu = rig_.link.ctx;
    ASSERT_EQ(mcu->forceFirmwareUpdate, 0u);
    EXPECT_EQ(Run(1), 1u);
    EXPECT_EQ(result_.status, 1u);
    EXPECT_STREQ(result_.iapVersion, "IAP_V1.2.3");
    EXPECT_EQ(rig_.counts.updateFirmware.load(), 1);
    EXPECT_EQ(rig_.counts.forceFlagSeen.load(), 1u);
    EXPECT_EQ(mcu->forceFirmwareUpdate, 0u);
    EXPECT_EQ(Recoveries(), 0);
}

// Tests 2, 3 and 5 pass on a sound device; test 4 reads the chip's ID.
TEST_F(MpUsbTest, VersionOtpSpiAndReset) {
    rig_.sim->SetVersion("APP_V2.0.1");
    EXPECT_EQ(Run(2), 1u);
    EXPECT_EQ(result_.status, 1u);
    EXPECT_STREQ(result_.appVersion, "APP_V2.0.1");

    EXPECT_EQ(Run(3), 1u);
    EXPECT_EQ(result_.status, 1u);

    EXPECT_EQ(Run(4), 1u);
    EXPECT_EQ(result_.status, 1u);
    EXPECT_EQ(result_.u.spi.expectChipid, kChip);
    EXPECT_EQ(result_.u.spi.chipid, kChip);
    EXPECT_TRUE(rig_.log.Contains("expectChipid=0x2208, chipid=0x2208"));

    EXPECT_EQ(Run(5), 1u);
    EXPECT_EQ(result_.status, 1u);
    EXPECT_EQ(result_.u.reset.expectIrqStatus, 0x400u);
    EXPECT_EQ(result_.u.reset.irqStatus, 0x400u);
    EXPECT_EQ(Recoveries(), 0);
}

// A chip that answers another ID: a verdict of fail, not a device failure
// (no recovery, a non-zero result).
TEST_F(MpUsbTest, WrongChipIdFailsTheSpiTest) {
    rig_.chip->FailChipIdReads(1);
    EXPECT_NE(Run(4), 0u);
    EXPECT_EQ(result_.status, 2u);
    EXPECT_EQ(result_.u.spi.expectChipid, kChip);
    EXPECT_NE(result_.u.spi.chipid, kChip);
    EXPECT_EQ(Recoveries(), 0);
}

// A test without a verdict (the version read fails once): the device is
// recovered in order (MCU reset, sensor check, driver state, TLS, register
// list) and the second attempt passes.
TEST_F(MpUsbTest, NoVerdictThenSuccessOnTheSecondAttempt) {
    const int downloads = rig_.chip->ConfigDownloads();
    rig_.failVersionReads = 1;
    EXPECT_EQ(Run(2), 1u) << rig_.log.Text();
    EXPECT_EQ(result_.status, 1u);
    EXPECT_EQ(rig_.counts.versionReads.load(), 2) << rig_.log.Text();
    EXPECT_EQ(rig_.counts.resetMcu.load(), 1);
    // The logic answers the MCU's restart on its own too (driver state and
    // TLS again): at least the recovery's.
    EXPECT_GE(rig_.counts.setDrvState.load(), 1);
    EXPECT_GE(rig_.counts.startTls.load(), 1);
    EXPECT_GE(rig_.chip->ConfigDownloads(), downloads + 1);
    EXPECT_EQ(rig_.log.Text().find("attempt 2 reached no verdict"), std::string::npos);
    EXPECT_EQ(rig_.sim->McuResets(), 1);
    // The device works after the recovery.
    EXPECT_EQ(Run(4), 1u);
    EXPECT_EQ(result_.status, 1u);
}

// No verdict three times (an unknown test): three recoveries, then 0.
TEST_F(MpUsbTest, UnknownTestRecoversThreeTimes) {
    EXPECT_EQ(Run(9), 0u);
    EXPECT_EQ(rig_.counts.resetMcu.load(), 3);
    EXPECT_GE(rig_.counts.startTls.load(), 3);
    EXPECT_GE(rig_.counts.setDrvState.load(), 3);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(rig_.log.Contains("test 9 attempt " + std::to_string(attempt) + " reached no verdict"));
    }
}

TEST_F(MpUsbTest, MissingArgumentsRunNothing) {
    MpTestResult result{};
    MpTestParam param{2, 1, 1};
    EXPECT_EQ(libwqfp_mptest(nullptr, &result), 0u);
    EXPECT_EQ(libwqfp_mptest(&param, nullptr), 0u);
    g_fpContextTools = nullptr;
    EXPECT_EQ(libwqfp_mptest(&param, &result), 0u);
    g_fpContextTools = &rig_.fpc;
    EXPECT_EQ(rig_.counts.versionReads.load(), 0);
    EXPECT_EQ(Recoveries(), 0);
}

// Test 6: frame A at the default DAC, frame B one step above it. 24 weak
// pixels (A - B below 320) pass, 25 fail; pixels that read higher after the
// step are not weak. The default DAC is back afterwards.
TEST_F(MpUsbTest, OpenShortCountsWeakPixels) {
    const u32 cols = 176, rows = 54;
    const u16 dac = rig_.chip->Reg(0x0220);
    for (u32 weak : {24u, 25u}) {
        SCOPED_TRACE(weak);
        chipsim::Frame a(cols * rows, 2000), b(cols * rows, 1500);
        u32 placed = 0;
        for (u32 r = 1; r + 1 < rows && placed < weak; r += 5) {
            for (u32 c = 1; c + 1 < cols && placed < weak; c += 7, ++placed) b[r * cols + c] = 1800;
        }
        b[2 * cols + 100] = 2100;  // reads higher: never weak
        b[0] = 2000;               // border: not measured
        rig_.QueueFrame(a);
        rig_.QueueFrame(b);
        const u32 r = Run(6);
        EXPECT_EQ(rig_.QueuedFrames(), 0u);
        EXPECT_NE(r, 0u);
        EXPECT_EQ(result_.status, weak <= 24 ? 1u : 2u);
        EXPECT_EQ(result_.u.openShort.expectThreshold, 25);
        EXPECT_EQ(result_.u.openShort.threshold, weak);
        const s64 inner = static_cast<s64>(cols - 2) * (rows - 2);
        const s64 sum = static_cast<s64>(weak) * 200 + (inner - weak - 1) * 500 - 100;
        EXPECT_EQ(result_.u.openShort.agvDiff, static_cast<u32>(sum / inner));
        EXPECT_EQ(rig_.chip->Reg(0x0220), dac);
        EXPECT_EQ(Recoveries(), 0);
    }
    // Between the two frames the DAC went one step above the calibrated
    // value (16 x (5120 / tcode) for this chip), then back to it.
    const u16 calibrated = rig_.chipCtx->defaultDac[0];
    const u16 raised = static_cast<u16>(calibrated + 16u * (5120u / rig_.chipCtx->tcode));
    std::vector<u16> dacWrites;
    for (const auto& command : rig_.chip->Log()) {
        const auto& p = command.payload;
        if (command.code == chipsim::kCmdRegWrite && p.size() == 5 && (p[1] | (p[2] << 8)) == 0x0220) {
            dacWrites.push_back(static_cast<u16>(p[3] | (p[4] << 8)));
        }
    }
    ASSERT_GE(dacWrites.size(), 4u);
    EXPECT_EQ(std::vector<u16>(dacWrites.end() - 4, dacWrites.end()),
              (std::vector<u16>{raised, calibrated, raised, calibrated}));
    EXPECT_EQ(dac, calibrated);
}

#endif

// Test 7 with the operator's finger: captured, preprocessed (quality and
// coverage of the preprocessing), enrolled and identified against itself.
TEST_F(MpUsbTest, PerformanceWithAFinger) {
#ifndef FP_TOOLS_REAL_CORE
    fakealg::script().preprocessQuality = 66;
    fakealg::script().preprocessCoverage = 77;
#endif
    const u64 captures = rig_.chip->Captures();
    rig_.StartOperator(2);
    EXPECT_EQ(Run(7, 10), 1u) << rig_.log.Text();
    rig_.StopOperator();
    EXPECT_EQ(result_.status, 1u) << rig_.log.Text();
    EXPECT_EQ(result_.u.performance.performanceCode, 0x410F);
    EXPECT_LT(result_.u.performance.elapsedMs, 10000u);
    // One capture (a slow link can make the hub send it again).
    EXPECT_GE(rig_.chip->Captures(), captures + 1);
    EXPECT_TRUE(rig_.log.Contains("mpTest or farfrrTest is ongoing..."));
    EXPECT_EQ(Recoveries(), 0);
#ifndef FP_TOOLS_REAL_CORE
    EXPECT_EQ(result_.u.performance.quality, 66);
    EXPECT_EQ(result_.u.performance.coverage, 77);
    EXPECT_TRUE(rig_.log.Contains("result=0, score=100, quality=66, coverage=77"));
    EXPECT_EQ(fakealg::seen().liveEnrolments, 0);
#else
    // The real pipeline's measures of a finger covering the sensor.
    EXPECT_GT(result_.u.performance.quality, 0);
    EXPECT_GT(result_.u.performance.coverage, 50);
    const std::string expected = "quality=" + std::to_string(result_.u.performance.quality) +
                                 ", coverage=" + std::to_string(result_.u.performance.coverage);
    EXPECT_TRUE(rig_.log.Contains(expected)) << rig_.log.Text();
#endif
}

// A time-out whose milliseconds do not fit 32 bits (4294968 s would wrap to
// 704 ms) still waits: the finger that comes after 1.5 s is measured.
TEST_F(MpUsbTest, PerformanceTimeoutBeyond32BitMilliseconds) {
    std::thread late([&] {
        std::this_thread::sleep_for(1500ms);
        rig_.StartOperator(2);
    });
    const u32 r = Run(7, 4294968);
    late.join();
    rig_.StopOperator();
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(result_.status, 1u);
    EXPECT_FALSE(rig_.log.Contains("wait down timeout"));
}

// Test 7 without a finger: the wait times out, a failed verdict with the
// performance code set, no recovery.
TEST_F(MpUsbTest, PerformanceWithoutAFingerTimesOut) {
    EXPECT_NE(Run(7, 1), 0u);
    EXPECT_EQ(result_.status, 2u);
    EXPECT_EQ(result_.u.performance.performanceCode, 0x410F);
    EXPECT_TRUE(rig_.log.Contains("wait down timeout"));
    EXPECT_EQ(Recoveries(), 0);
}

#ifndef FP_TOOLS_REAL_CORE
// Test 8 with the operator's finger held on the sensor: a noisy blank
// sensor and a finger's ridges pass.
TEST_F(MpUsbTest, SignalToNoiseWithAFinger) {
    rig_.StartOperator(3);
    EXPECT_EQ(Run(8, 10), 1u) << rig_.log.Text();
    rig_.StopOperator();
    EXPECT_EQ(result_.status, 1u) << "snr " << result_.u.snr.snr;
    EXPECT_GT(result_.u.snr.snr, 30.0f);
    EXPECT_GT(result_.u.snr.noise, 0.0f);
    EXPECT_GT(result_.u.snr.signal, 0);
    EXPECT_NEAR(result_.u.snr.snr, 16.0f * result_.u.snr.signal / result_.u.snr.noise, 0.01f);
    EXPECT_EQ(Recoveries(), 0);
}

// A sensor whose frames do not vary at all (a stuck source) has no noise
// to measure: the test fails, however strong the signal.
TEST_F(MpUsbTest, SignalToNoiseOfAStuckSourceFails) {
    rig_.scene->SetNoise(0);
    rig_.StartOperator(3);
    EXPECT_NE(Run(8, 10), 0u);
    rig_.StopOperator();
    EXPECT_EQ(result_.status, 2u);
    EXPECT_EQ(result_.u.snr.snr, 0.0f);
    EXPECT_EQ(Recoveries(), 0);
}

// Noisy blank frames (more than three pixels far off the reference) are a
// device failure: recovered and tried again.
TEST_F(MpUsbTest, SignalToNoiseRefusesAbnormalBlankFrames) {
    chipsim::Frame reference(176 * 54, 1900);
    chipsim::Frame noisy = reference;
    for (int i = 0; i < 4; ++i) noisy[100 + i] = 2200;
    rig_.QueueFrame(reference);
    rig_.QueueFrame(noisy);
    param_ = MpTestParam{8, 1, 1};
    // The later attempts see the scene's frames and time out waiting for a
    // finger: a verdict.
    EXPECT_NE(libwqfp_mptest(&param_, &result_), 0u);
    EXPECT_TRUE(rig_.log.Contains("_checkNoiseAbnormal")) << rig_.log.Text();
    EXPECT_EQ(Recoveries(), 1);
    EXPECT_EQ(result_.status, 2u);
}

#endif

}  // namespace

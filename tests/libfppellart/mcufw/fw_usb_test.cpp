// The firmware update over the real USB path against the simulated MCU:
// current firmware is left alone; outdated firmware is replaced, with the
// MCU leaving and rejoining the bus twice and reporting its new version
// afterwards; lost frames are sent again and a failed image check is made
// good by the next update.
#include <gtest/gtest.h>

#include "fw_usb_fixture.h"
#include "mcufw/mcu_fwupdate.h"

namespace {

using mcufwsim::FwModel;
using namespace std::chrono_literals;

class FwUsbTest : public mcufwsim::FwUsbFixture {};

constexpr char kCurrent[] = "VYX_ST411SEC_APP_12335";

TEST_F(FwUsbTest, CurrentFirmwareStays) {
  Start(kCurrent);
  u32 out = 0;
  EXPECT_EQ(UpdateFirmware(ctx_, &out), 1u);
  EXPECT_EQ(sim_->CountReceived(0xA4), 0u);
  EXPECT_EQ(sim_->CountReceived(0xF0), 0u);
  EXPECT_EQ(sim_->McuResets(), 0);
  EXPECT_TRUE(log_.Contains("current firmware APP version is up to date, no need to update"));
}

TEST_F(FwUsbTest, OutdatedFirmwareIsReplaced) {
  Start("VYX_ST411SEC_APP_12001");
  EXPECT_EQ(ReadVersion(), "VYX_ST411SEC_APP_12001");
  u32 out = 0;
  ASSERT_EQ(UpdateFirmware(ctx_, &out), 1u);
  EXPECT_EQ(sim_->McuResets(), 2);
  EXPECT_EQ(fw_->Restarts(), 2);
  EXPECT_EQ(fw_->Erases(), 1);
  EXPECT_TRUE(log_.Contains("deatch->attch ok"));
  EXPECT_TRUE(log_.Contains("cur firmware version: VYX_ST411SEC_IAP_10003"));
  EXPECT_TRUE(log_.Contains("update APP done"));

  const auto frames = fw_->Frames();
  ASSERT_EQ(frames.size(), 130u);
  EXPECT_EQ(frames.back().offset, 129u * 1008u);
  EXPECT_EQ(frames.back().length, 130375u - 129u * 1008u);
  ASSERT_EQ(fw_->CheckRequests().size(), 1u);
  EXPECT_EQ(fw_->CheckRequests()[0].second, g_mcuFwImageKeyboard.appCrc);
  EXPECT_EQ(sim_->BadFrames(), 0);

  // The MCU is back on the bus with the new application.
  EXPECT_EQ(ReadVersion(), kCurrent);
  EXPECT_EQ(UpdateFirmware(ctx_, &out), 1u);
  EXPECT_EQ(fw_->Erases(), 1) << "nothing more to do";
}

// A frame the MCU discards (its checksum failed there) goes out again when
// the link's wait for it runs out, and the update completes.
TEST_F(FwUsbTest, DiscardedFrameIsSentAgain) {
  Start("VYX_ST411SEC_APP_12001");
  fw_->LoseFrame(129);
  u32 out = 0;
  EXPECT_EQ(UpdateFirmware(ctx_, &out), 1u);
  EXPECT_EQ(fw_->LostFrames(), 1);
  ASSERT_EQ(fw_->Frames().size(), 130u);
  EXPECT_EQ(fw_->Frames().back().offset, 129u * 1008u);
  EXPECT_EQ(fw_->Checks(), 1);
  EXPECT_EQ(ReadVersion(), kCurrent);
}

// A frame the MCU stores wrongly fails its image check: the MCU stays in
// its loader, and the next update writes the whole image again.
TEST_F(FwUsbTest, FailedImageCheckIsMadeGoodByTheNextUpdate) {
  Start("VYX_ST411SEC_APP_12001");
  fw_->CorruptFrame(42);
  u32 out = 0;
  EXPECT_EQ(UpdateFirmware(ctx_, &out), 0u);
  EXPECT_TRUE(log_.Contains("check firmware failed"));
  EXPECT_EQ(fw_->CurrentMode(), FwModel::Mode::Loader);
  EXPECT_EQ(sim_->McuResets(), 1);
  EXPECT_EQ(ReadVersion(), "VYX_ST411SEC_IAP_10003");

  EXPECT_EQ(UpdateFirmware(ctx_, &out), 1u);
  EXPECT_EQ(fw_->Erases(), 1);
  EXPECT_EQ(fw_->Checks(), 2);
  EXPECT_EQ(fw_->Frames().size(), 260u);
  EXPECT_EQ(ReadVersion(), kCurrent);
  EXPECT_EQ(ctx_->io.dataInTimeoutMs, 1500u);
  EXPECT_EQ(sim_->BadFrames(), 0);
}

}  // namespace

// MCU reset over I2C against the preloaded platform shim standing in for
// "/dev/i2c-3" and the module loading commands. This program links only the
// shared framework library: the reset closes the session through the
// library's own copy of the daemon's session handling, whose state must be
// ready on first use in a process that never ran the daemon's start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_log.h"
#include "log_capture.h"
#include "mcu_reset.h"
#include "platform_record.h"

using namespace logcapture;

namespace {

std::string Transfer(const char *lastByte)
{
    return std::string("ioctl i2c request=0x707 nmsgs=1 addr=0x38 flags=0x0 len=4 buf=044001") + lastByte;
}

// ResetMCU on a thread of its own, so that a reset that never returns fails
// the test instead of hanging it: -1000 when it has not returned in time.
int ResetWithin(std::chrono::seconds limit)
{
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([done] { done->set_value(ResetMCU()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "ResetMCU did not return";
        std::fflush(nullptr);
        std::_Exit(1);  // the reset thread still blocks: nothing else can run
    }
    return result.get();
}

class McuResetTest : public platform::ShimTest {};

TEST_F(McuResetTest, ClosesTheSessionThenWritesTwoOneTwo)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ResetWithin(std::chrono::seconds(10)), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;

    std::vector<std::string> expected;
    for (const char *value : {"02", "01", "02"}) {
        expected.push_back("access /dev/i2c-3 -> present");
        expected.push_back("open /dev/i2c-3 -> ok");
        expected.push_back(Transfer(value));
        expected.push_back("close /dev/i2c-3");
    }
    EXPECT_EQ(shim_->Lines(), expected);
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));

    // The session close ran (nothing was open) before the writes.
    std::string log = ReadLog();
    EXPECT_TRUE(Logged(log, "INFO1", "mcu_reset.cpp", "Hard reset MCU!\n")) << log;
    EXPECT_TRUE(Logged(log, "INFO1", "daemon_session.cpp", "Session Status: 0 !\n")) << log;
    EXPECT_LT(log.find("Hard reset MCU!"), log.find("Session Status: 0 !")) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    // A second reset in the same process works the same way.
    EXPECT_EQ(ResetWithin(std::chrono::seconds(10)), 0);
}

TEST_F(McuResetTest, MissingNodeLoadsAndUnloadsTheModule)
{
    platform::ShimSession::Set("FP_SHIM_I2C_NODE", "absent");
    platform::ShimSession::Set("FP_SHIM_SYSTEM_STATUS", "256");
    EXPECT_EQ(ResetWithin(std::chrono::seconds(10)), -1);
    EXPECT_EQ(shim_->Lines(), (std::vector<std::string>{"access /dev/i2c-3 -> missing", "system modprobe i2c-dev",
                                                        "open /dev/i2c-3 -> missing",
                                                        "system modprobe -r i2c-dev"}));
    std::string log = ReadLog();
    EXPECT_EQ(CountOf(log, "system result = 256\n"), 2u) << log;
    EXPECT_NE(log.find("ERROR mcu_reset.cpp("), std::string::npos) << log;
    EXPECT_NE(log.find("I2cWrite Init failed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("i2c Write failed!\n"), std::string::npos) << log;
}

TEST_F(McuResetTest, NodeCreatedByTheModuleLoad)
{
    platform::ShimSession::Set("FP_SHIM_I2C_NODE", "on-modprobe");
    EXPECT_EQ(I2cWrite(0x5a), 0);
    EXPECT_EQ(I2cWrite(0x01), 0);
    EXPECT_EQ(shim_->Lines(), (std::vector<std::string>{
                                  "access /dev/i2c-3 -> missing", "system modprobe i2c-dev", "open /dev/i2c-3 -> ok",
                                  Transfer("5a"), "close /dev/i2c-3",
                                  // loaded now: no second load
                                  "access /dev/i2c-3 -> present", "open /dev/i2c-3 -> ok", Transfer("01"),
                                  "close /dev/i2c-3"}));
    EXPECT_EQ(CountOf(ReadLog(), "system result = 0\n"), 1u);
}

TEST_F(McuResetTest, RefusedTransferFailsTheReset)
{
    platform::ShimSession::Set("FP_SHIM_I2C_XFER", "refuse");
    EXPECT_EQ(ResetWithin(std::chrono::seconds(10)), -1);
    EXPECT_EQ(shim_->Lines(), (std::vector<std::string>{"access /dev/i2c-3 -> present",
                                                        "open /dev/i2c-3 -> ok", Transfer("02"),
                                                        "close /dev/i2c-3"}));
    std::string log = ReadLog();
    EXPECT_EQ(CountOf(log, "i2c transfer failed ret = -1!\n"), 1u) << log;
    EXPECT_NE(log.find("i2c Write failed!\n"), std::string::npos) << log;
}

}  // namespace

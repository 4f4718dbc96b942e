// MCU reset over I2C against the preloaded platform shim standing in for
// "/dev/i2c-3" and the module loading commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hal_log.h"
#include "log_capture.h"
#include "mcu_reset.h"
#include "platform_record.h"

using namespace logcapture;

namespace {

// The daemon's session handling as the reset sees it: each call is added to
// the shim's record so that its order against the I2C calls shows.
std::vector<int> g_sessionCalls;

}  // namespace

extern "C" int SessionInit(int flag)
{
    g_sessionCalls.push_back(flag);
    if (const char *record = std::getenv("FP_SHIM_RECORD")) {
        std::ofstream(record, std::ios::app) << "SessionInit " << flag << "\n";
    }
    return 0;
}

namespace {

std::string Transfer(const char *lastByte)
{
    return std::string("ioctl i2c request=0x707 nmsgs=1 addr=0x38 flags=0x0 len=4 buf=044001") + lastByte;
}

class McuResetTest : public platform::ShimTest {
protected:
    void SetUp() override
    {
        platform::ShimTest::SetUp();
        g_sessionCalls.clear();
    }
};

TEST_F(McuResetTest, ClosesTheSessionThenWritesTwoOneTwo)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ResetMCU(), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(g_sessionCalls, std::vector<int>{0});
    std::vector<std::string> expected{"SessionInit 0"};
    for (const char *value : {"02", "01", "02"}) {
        expected.push_back("access /dev/i2c-3 -> present");
        expected.push_back("open /dev/i2c-3 -> ok");
        expected.push_back(Transfer(value));
        expected.push_back("close /dev/i2c-3");
    }
    EXPECT_EQ(shim_->Lines(), expected);
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));

    std::string log = ReadLog();
    EXPECT_NE(log.find("INFO1 mcu_reset.cpp("), std::string::npos) << log;
    EXPECT_NE(log.find("Hard reset MCU!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(McuResetTest, MissingNodeLoadsAndUnloadsTheModule)
{
    platform::ShimSession::Set("FP_SHIM_I2C_NODE", "absent");
    platform::ShimSession::Set("FP_SHIM_SYSTEM_STATUS", "256");
    EXPECT_EQ(ResetMCU(), -1);
    EXPECT_EQ(g_sessionCalls, std::vector<int>{0});
    EXPECT_EQ(shim_->Lines(), (std::vector<std::string>{"SessionInit 0", "access /dev/i2c-3 -> missing", "system modprobe i2c-dev",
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
    EXPECT_EQ(ResetMCU(), -1);
    EXPECT_EQ(shim_->Lines(), (std::vector<std::string>{"SessionInit 0", "access /dev/i2c-3 -> present",
                                                        "open /dev/i2c-3 -> ok", Transfer("02"),
                                                        "close /dev/i2c-3"}));
    std::string log = ReadLog();
    EXPECT_EQ(CountOf(log, "i2c transfer failed ret = -1!\n"), 1u) << log;
    EXPECT_NE(log.find("i2c Write failed!\n"), std::string::npos) << log;
}

}  // namespace

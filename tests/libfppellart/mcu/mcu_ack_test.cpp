// Acknowledgements against the simulated MCU with injected faults: an
// acknowledgement names the command it acknowledges, so a late one of an
// abandoned command never completes the next command, and a command whose
// acknowledgement comes at once is never made to wait for an earlier one
// that was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log_capture.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"

namespace {

using mcusim::Fault;
using mcusim::Response;
using mcutest::InProcessLink;
using namespace std::chrono_literals;

// Low-power switch then driver state (the self check's order), and the TLS
// connection request then the unlock (the TLS start's order): all four are
// acknowledged without a reply.
struct Pair {
    const char* name;
    u8 first;
    u8 second;
};

// Every attempt of the hub (three with retry) goes unacknowledged.
Fault AcksLost(u8 cmd) {
    Fault f;
    f.cmd = cmd;
    f.times = 3;
    f.dropAck = true;
    return f;
}

class McuAckTest : public ::testing::TestWithParam<Pair> {
protected:
    void SetUp() override {
        for (u8 cmd : {u8{0xD0}, u8{0xD4}}) {
            link_.sim->SetHandler(cmd, [](const mcusim::Command&) {
                Response r;
                r.ack = true;
                return r;
            });
        }
    }
    u32 Send(u8 cmd) {
        const u8 payload[2] = {0x01, 0x00};
        return McuSendCommand(link_.ctx, cmd, payload, sizeof(payload), nullptr, nullptr, link_.ctx->io.ackTimeoutMs, 0);
    }

    LogCapture log_{LOG_LEVEL_WARN};
    InProcessLink link_{0x5110};
};

TEST_P(McuAckTest, LostAcknowledgementThenAPromptOne) {
    const Pair p = GetParam();
    link_.sim->InjectFault(AcksLost(p.first));
    EXPECT_EQ(Send(p.first), 0u);
    EXPECT_EQ(link_.sim->CountReceived(p.first), 3u);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(p.second), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_EQ(link_.sim->CountReceived(p.second), 1u);
}

TEST_P(McuAckTest, LateAcknowledgementDoesNotCompleteTheNextCommand) {
    const Pair p = GetParam();
    // The first attempt's acknowledgement comes long after its time-out; the
    // retry's comes at once.
    Fault late;
    late.cmd = p.first;
    late.ackDelayMs = 450;
    link_.sim->InjectFault(late);
    EXPECT_EQ(Send(p.first), 1u);
    EXPECT_EQ(link_.sim->CountReceived(p.first), 2u);

    // The MCU never acknowledges the next command; the late acknowledgement
    // arrives while it waits and must not stand in for its own.
    link_.sim->InjectFault(AcksLost(p.second));
    EXPECT_EQ(Send(p.second), 0u);
    EXPECT_EQ(link_.sim->CountReceived(p.second), 3u);
    EXPECT_TRUE(log_.Contains("while cmd 0x" + std::string(p.second == 0x96 ? "96" : "d4") + " is pending, ignore"));
}

INSTANTIATE_TEST_SUITE_P(Commands, McuAckTest,
                         ::testing::Values(Pair{"LowPowerThenDriverState", 0xAC, 0x96},
                                           Pair{"ConnectThenUnlock", 0xD0, 0xD4}),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

}  // namespace

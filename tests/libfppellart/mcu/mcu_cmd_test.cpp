// The MCU commands against the simulated MCU, linked in process: the bytes
// each operation puts on the link for both products, what the MCU answers,
// the self check, the POV image, the reset and its wait for the MCU to come
// back, and the link's faults (lost, late or corrupted answers, messages
// slipped in before a reply).
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <thread>

#include "iohub/io_hub.h"
#include "log_capture.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "mcu_test_support.h"

namespace {

using mcusim::Command;
using mcusim::Fault;
using mcutest::Bytes;
using mcutest::InProcessLink;
using namespace std::chrono_literals;

// The two product IDs the suite runs with. The ID decides which codes a link uses, such as 0x97 or
// 0x96 for the driver state and 0x20 or 0x22 for the image.
constexpr u16 kKeyboard = 0x5111;
constexpr u16 kBuiltIn = 0x5125;

// Gives an empty Command when nothing has arrived yet, so a command that was never sent shows up
// as a failed comparison and not as back() on an empty vector. It returns whatever arrived last,
// so a caller has to be sure its own command is already in.
Command Last(InProcessLink& link) {
    std::vector<Command> r = link.sim->Received();
    return r.empty() ? Command{} : r.back();
}

// Keeps the order of arrival, so comparing the result with a list catches a missing, an extra and
// a misplaced command alike.
std::vector<u8> Codes(InProcessLink& link) {
    std::vector<u8> out;
    for (const Command& c : link.sim->Received()) out.push_back(c.code);
    return out;
}

class McuCmdTest : public ::testing::TestWithParam<u16> {
protected:
    bool Keyboard() const { return GetParam() == kKeyboard; }
};

// One link carries all operations in turn, so the simulator's counts and states add up from step
// to step. Inserting or moving a step can change the counts expected further down.
TEST_P(McuCmdTest, EachOperationSendsItsCommand) {
    InProcessLink link(GetParam());
    ASSERT_NE(link.ctx, nullptr);
    const McuInterf& mcu = link.Mcu();
    McuContext* ctx = link.ctx;

    EXPECT_EQ(mcu.SendNop(ctx), 1u);
    // The wait comes before Last, because a result of 1 is not taken as proof that the simulator
    // has already recorded the command.
    ASSERT_TRUE(link.sim->WaitReceived(0x00, 1, 2s));
    EXPECT_EQ(Last(link).payload, (Bytes{0, 0, 0, 0}));

    link.sim->SetIrqStatus(0x12345678);
    EXPECT_EQ(mcu.ResetFingerPrint(ctx), 1u);
    EXPECT_EQ(Last(link).payload, (Bytes{0x05, 0x14}));
    EXPECT_EQ(link.sim->SensorResets(), 1);

    u32 chipId = 0;
    EXPECT_EQ(mcu.GetChipId(ctx, &chipId), 1u);
    EXPECT_EQ(Last(link).code, 0x82);
    EXPECT_EQ(Last(link).payload, (Bytes{0x00, 0x00, 0x00, 0x04, 0x00}));
    // The same chip ID whatever the product: its upper 24 bits pick the chip.
    EXPECT_EQ(chipId, 0x00220C01u);

    char version[128];
    EXPECT_EQ(mcu.GetFirmwareVersion(ctx, version, sizeof(version)), 1u);
    EXPECT_EQ(Last(link).code, 0xA8);
    EXPECT_EQ(Last(link).payload, (Bytes{0, 0}));
    EXPECT_STREQ(version, "VYX_ST411SEC_APP_12335");

    link.sim->SetGpioStatus(0x5A);
    u8 gpio = 0;
    EXPECT_EQ(mcu.GetEcGpioStatus(ctx, &gpio), 1u);
    EXPECT_EQ(Last(link).code, 0x94);
    EXPECT_EQ(gpio, 0x5A);

    EXPECT_EQ(mcu.EraseApp(ctx, 200), 1u);
    EXPECT_EQ(Last(link).code, 0xA4);
    EXPECT_EQ(Last(link).payload, (Bytes{0x00, 200}));

    EXPECT_EQ(mcu.SetDrvState(ctx, 2), 1u);
    // The same operation goes out under a different code for each product, while the payload has
    // the same form: the state in the first byte, then zero.
    ASSERT_TRUE(link.sim->WaitReceived(Keyboard() ? 0x97 : 0x96, 1, 2s));
    EXPECT_EQ(Last(link).payload, (Bytes{0x02, 0x00}));
    EXPECT_EQ(link.sim->DrvState(), 2);

    EXPECT_EQ(mcu.SetLowPowerDisable(ctx, 1), 1u);
    ASSERT_TRUE(link.sim->WaitReceived(0xAC, 1, 2s));
    EXPECT_EQ(Last(link).payload, (Bytes{0x01, 0x00}));
    EXPECT_EQ(link.sim->LowPowerDisable(), 1);

    // Of these eight bytes the first five are skipped, which leaves 0x10, 0x20 and 0x30. With the
    // checksum behind them the size comes to 4.
    link.sim->SetImage(Bytes{0x00, 1, 2, 3, 4, 0x10, 0x20, 0x30});
    Bytes image(64, 0xEE);
    // The size goes in as the capacity of the buffer, here 64, and comes back as the number of
    // bytes delivered.
    u32 size = static_cast<u32>(image.size());
    EXPECT_EQ(mcu.RetrieveImage(ctx, image.data(), &size), 1u);
    EXPECT_EQ(Last(link).code, Keyboard() ? 0x20 : 0x22);
    EXPECT_EQ(Last(link).payload, (Bytes{0x01, 0x00}));
    // The chip parser's output: the frame from offset 5, checksum included.
    ASSERT_EQ(size, 4u);
    // Compares the three image bytes only; the fourth is the checksum, whose value is not pinned
    // here.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), (Bytes{0x10, 0x20, 0x30}));

    McuFdtRecord fdt;
    // Zeroing leaves the record with a null base and a size of 0, which the first sleep request
    // must refuse.
    memset(&fdt, 0, sizeof(fdt));
    EXPECT_EQ(mcu.SwitchToSleepMode(ctx, &fdt), 0u);  // no base
    u8 base[mcutest::kFdtBaseSize] = {};
    fdt.base = base;
    fdt.baseSize = sizeof(base);
    EXPECT_EQ(mcu.SwitchToSleepMode(ctx, &fdt), 1u);
    EXPECT_EQ(Last(link).code, 0x60);
    EXPECT_EQ(Last(link).payload, (Bytes{0x01, 0x00}));
    EXPECT_TRUE(link.sim->Sleeping());
    // The next command wakes the MCU.
    EXPECT_EQ(mcu.GetEcGpioStatus(ctx, &gpio), 1u);
    EXPECT_FALSE(link.sim->Sleeping());
    EXPECT_EQ(link.sim->Wakeups(), 1);

    EXPECT_EQ(mcu.ResetFpAndMcu(ctx), 1u);
    // Waits for the second 0xA2, as the count covers the whole life of the link and the sensor
    // reset near the top already used that code. Waiting for one would be met at once by the
    // earlier command.
    ASSERT_TRUE(link.sim->WaitReceived(0xA2, 2, 2s));
    EXPECT_EQ(Last(link).payload, (Bytes{0x03, 0x32}));
    EXPECT_EQ(link.sim->BadFrames(), 0);
}

TEST_P(McuCmdTest, SelfCheckAcceptsOnlyTheStPlatform) {
    // The accepted versions show that the platform is matched without regard to case and that IAP
    // passes as well as APP. The third has the right form but another platform; the fourth names
    // the platform but lacks the parts after it.
    struct Case {
        const char* version;
        u32 result;
        const char* log;
    } cases[] = {
        {"VYX_ST411SEC_APP_12335", 1, "firmware version: VYX_ST411SEC_APP_12335"},
        {"VYX4301_st411sec_IAP_1", 1, "firmware version: VYX4301_st411sec_IAP_1"},
        {"VYX4102_QN540SEC_APP_10009", 0, "platform not match"},
        {"VYX_ST411SEC", 0, "bad format"},
    };
    for (const Case& c : cases) {
        LogCapture log;  // before the link: its threads log through it
        InProcessLink link(GetParam());
        link.sim->SetVersion(c.version);
        EXPECT_EQ(link.Mcu().SelfCheck(link.ctx), c.result) << c.version;
        EXPECT_TRUE(log.Contains(c.log)) << c.version;
        // Comparing the two booleans also checks that the line is absent for the built-in sensor.
        EXPECT_EQ(log.Contains("keyboard: shorter timeout value."), Keyboard());
        // The built-in sensor's MCU gets the low-power switch first.
        const std::vector<u8> expected =
            Keyboard() ? std::vector<u8>{0x97, 0xA8} : std::vector<u8>{0xAC, 0x96, 0xA8};
        // The sequence is the same for rejected versions: the driver state is set before the
        // version is read, so it is 1 even when the check fails, and a version that was read but
        // refused is not asked for again.
        EXPECT_EQ(Codes(link), expected) << c.version;
        EXPECT_EQ(link.sim->DrvState(), 1);
    }
}

TEST_P(McuCmdTest, SelfCheckReadsTheVersionOnceMore) {
    LogCapture log;
    InProcessLink link(GetParam());
    // The hub tries each read three times; the first read's three attempts
    // go unanswered.
    Fault f;
    f.cmd = 0xA8;
    // Three lost replies use up all attempts of the first read. With fewer, the hub's own retry
    // would succeed and the second read would never be reached.
    f.times = 3;
    f.dropReply = true;
    link.sim->InjectFault(f);
    EXPECT_EQ(link.Mcu().SelfCheck(link.ctx), 1u);
    EXPECT_TRUE(log.Contains("get firmware version failed, reset mcu..."));
    // At least the three lost attempts and the good one (the hub may also
    // retry a reply it takes for a late answer of the lost ones).
    EXPECT_GE(link.sim->CountReceived(0xA8), 4u);
}

TEST_P(McuCmdTest, VersionTextIsAlwaysTerminated) {
    InProcessLink link(GetParam());
    char version[128];
    // The buffer is filled with Z beforehand, so a terminator found in it must have been written
    // by the call.
    memset(version, 'Z', sizeof(version));
    // The 128 characters fill the buffer exactly, so the last one has to give way to the
    // terminator and 127 remain.
    link.sim->SetVersion(std::string(128, 'A'));
    ASSERT_EQ(link.Mcu().GetFirmwareVersion(link.ctx, version, sizeof(version)), 1u);
    EXPECT_EQ(strlen(version), 127u);
    // A shorter buffer: the text is cut inside it, never beyond.
    char small[16];
    memset(small, 'Z', sizeof(small));
    link.sim->SetVersion("VYX_ST411");
    ASSERT_EQ(link.Mcu().GetFirmwareVersion(link.ctx, small, sizeof(small)), 1u);
    EXPECT_STREQ(small, "VYX_ST411");
    // A reply longer than the buffer fails and leaves it empty.
    link.sim->SetVersion(std::string(200, 'B'));
    EXPECT_EQ(link.Mcu().GetFirmwareVersion(link.ctx, version, sizeof(version)), 0u);
    EXPECT_STREQ(version, "");
}

TEST_P(McuCmdTest, PovImageOnlyWhenTheMcuHasOne) {
    LogCapture log;
    InProcessLink link(GetParam());
    Bytes buffer(64, 0x11);
    u32 size = static_cast<u32>(buffer.size());
    // Having no image still counts as success. The caller can tell by the answer: one byte of
    // 0xFF, and no 0xD2 command on the link.
    ASSERT_EQ(link.Mcu().GetPovImage(link.ctx, buffer.data(), &size), 1u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0x00);  // cleared
    EXPECT_EQ(link.sim->CountReceived(0xD2), 0u);
    EXPECT_EQ(Last(link).payload, (Bytes{0x55}));
    EXPECT_TRUE(log.Contains(Keyboard() ? "mcuStateNew.isPOVImageValid:0." : "mcuState.IsImageValid:0."));
    EXPECT_TRUE(log.Contains(Keyboard() ? "McuStateNew[0x16]" : "McuState[0xa]"));

    // Seven bytes less the five skipped leave 0x41 and 0x42, and the checksum makes the size 3.
    link.sim->SetPovImage(true, Bytes{0x00, 9, 9, 9, 9, 0x41, 0x42});
    // The capacity has to be set again, since the first call left 1 in the variable.
    size = static_cast<u32>(buffer.size());
    ASSERT_EQ(link.Mcu().GetPovImage(link.ctx, buffer.data(), &size), 1u);
    EXPECT_EQ(link.sim->CountReceived(0xD2), 1u);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(buffer[0], 0x41);
    EXPECT_EQ(buffer[1], 0x42);
}

TEST_P(McuCmdTest, ResetWaitsForTheMcuToComeBack) {
    LogCapture log;
    InProcessLink link(GetParam());
    // Only the address of this variable matters: it stands for the reader that reports the event,
    // which must not be null.
    int reader = 0;
    McuContext* ctx = link.ctx;
    const McuInterf* mcu = &link.Mcu();
    // The MCU's departure and arrival reach the context as the USB reader
    // reports them.
    link.sim->SetUsbHooks([=, &reader] { mcu->HotplugEvent(ctx, 0, &reader); },
                          [=, &reader] { mcu->HotplugEvent(ctx, 1, &reader); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mcu->ResetMcu(ctx, 0), 1u);
    // The lower bound shows that the call waited for the restart and did not return as soon as the
    // command was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(Last(link).payload, (Bytes{0x02, 0x32}));
    EXPECT_EQ(link.sim->McuResets(), 1);
    EXPECT_TRUE(log.Contains("deatch->attch ok"));
    EXPECT_TRUE(log.Contains("wait reenum done"));
    // The MCU answers again after its restart.
    char version[128];
    EXPECT_EQ(mcu->GetFirmwareVersion(ctx, version, sizeof(version)), 1u);
}

TEST_P(McuCmdTest, ResetEndsWhenTheContextStops) {
    InProcessLink link(GetParam());
    // No USB hooks are set here, so no arrival is ever reported and the reset stays in its wait
    // until the context stops. It runs on its own thread so that this one can stop the context.
    auto reset = std::async(std::launch::async, [&] { return link.Mcu().ResetMcu(link.ctx, 0); });
    ASSERT_TRUE(link.sim->WaitReceived(0xA2, 1, 2s));
    // Gives the reset time to get from sending its command into the wait that the stop has to
    // break.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    g_stmMcuModule.StopContext(link.ctx);
    ASSERT_EQ(reset.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reset.get(), 0u);
    // Well below the nearly ten seconds that an undisturbed wait lasts, so a reset that merely
    // timed out would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(McuHotplugTest, OnlyADepartureFollowedByAnArrivalCounts) {
    InProcessLink link(kKeyboard);
    // The context handed out is the STM one seen through its general type; the cast gives access
    // to the hotplug state and the event.
    StmMcuContext* stm = reinterpret_cast<StmMcuContext*>(link.ctx);
    const McuInterf& mcu = link.Mcu();
    int reader = 0;
    EXPECT_EQ(mcu.HotplugEvent(link.ctx, 1, nullptr), 0u);
    // Clears the event first, so that a signal found later can only come from the calls below.
    ResetEvent(stm->reenumEvent);
    // The result 1 means that the report was accepted, not that the MCU is back; only the event
    // tells that.
    EXPECT_EQ(mcu.HotplugEvent(link.ctx, 1, &reader), 1u);  // arrival alone
    EXPECT_EQ(WaitForSingleObject(stm->reenumEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(mcu.HotplugEvent(link.ctx, 0, &reader), 1u);
    EXPECT_EQ(stm->hotplugState, 1);
    EXPECT_EQ(mcu.HotplugEvent(link.ctx, 0, &reader), 1u);  // a second departure changes nothing
    EXPECT_EQ(WaitForSingleObject(stm->reenumEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(mcu.HotplugEvent(link.ctx, 1, &reader), 1u);
    EXPECT_EQ(WaitForSingleObject(stm->reenumEvent, 0), WAIT_OBJECT_0);
    // The state returns to 0, so the next arrival needs a new departure before it counts.
    EXPECT_EQ(stm->hotplugState, 0);
}

TEST(McuResetTest, McuThatNeverComesBackFailsTheReset) {
    LogCapture log;
    InProcessLink link(kKeyboard);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.Mcu().ResetMcu(link.ctx, 0), 0u);
    // Without USB hooks the wait runs to its full length, so this test takes about ten seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9900ms);
    EXPECT_TRUE(log.Contains("reset mcu and reenum failed"));
}

// ---- faults on the link ------------------------------------------------------------

TEST_P(McuCmdTest, LinkFaultsAndTheirOutcome) {
    struct Case {
        const char* name;
        Fault fault;
        u32 result;
        size_t sends;  // how often the command went out
    };
    // Builds a fault for the version read and lets each case change only what it needs. Unless a
    // case sets times, the fault hits one attempt, so the retry goes through.
    auto fault = [](auto set) {
        Fault f;
        f.cmd = 0xA8;
        set(f);
        return f;
    };
    // A reply in time completes the command even when its acknowledgement is lost, corrupted or
    // late, so it goes out once. A fault in the reply costs a further send, and after three failed
    // attempts the command fails.
    const Case cases[] = {
        {"acknowledgement lost, reply in time", fault([](Fault& f) { f.dropAck = true; }), 1, 1},
        {"acknowledgement corrupted, reply in time", fault([](Fault& f) { f.corruptAck = true; }), 1, 1},
        {"acknowledgement late", fault([](Fault& f) { f.ackDelayMs = 400; }), 1, 1},
        {"reply lost once", fault([](Fault& f) { f.dropReply = true; }), 1, 2},
        {"reply corrupted once", fault([](Fault& f) { f.corruptReply = true; }), 1, 2},
        {"reply too late once", fault([](Fault& f) { f.replyDelayMs = 1700; }), 1, 2},
        {"reply lost three times", fault([](Fault& f) {
             f.dropReply = true;
             f.times = 3;
         }),
         0, 3},
    };
    for (const Case& c : cases) {
        InProcessLink link(GetParam());
        link.sim->InjectFault(c.fault);
        char version[128];
        EXPECT_EQ(link.Mcu().GetFirmwareVersion(link.ctx, version, sizeof(version)), c.result) << c.name;
        EXPECT_EQ(link.sim->CountReceived(0xA8), c.sends) << c.name;
        if (c.result != 0) {
            EXPECT_STREQ(version, "VYX_ST411SEC_APP_12335") << c.name;
        }
        // Lets delayed answers, up to 1700 ms here, run out before the link is torn down at the
        // end of the pass.
        link.sim->WaitIdle(3s);
    }
}

TEST_P(McuCmdTest, MessagesSlippedInBeforeTheReply) {
    InProcessLink link(GetParam());
    mcutest::Chip().intBits = 0x80;
    Fault f;
    f.cmd = 0xA8;
    Bytes fdt = {0x01, 0x00, 0x03, 0x00};
    // Fills the base with 0, 1, 2 and so on behind the four leading bytes.
    for (u32 i = 0; i < mcutest::kFdtBaseSize; ++i) fdt.push_back(static_cast<u8>(i));
    f.beforeReply.push_back(mcusim::wire::CmdFrame(0x32, fdt));              // a finger event
    f.beforeReply.push_back(mcusim::wire::CmdFrame(0xC2, {0x00}));           // a re-arm notice
    // This frame names the pending command 0xA8, yet the command must still end with its own
    // reply.
    f.beforeReply.push_back(mcusim::wire::CmdFrame(0xB0, {0xA8, 0x02}));     // a power-loss report
    link.sim->InjectFault(f);
    char version[128];
    EXPECT_EQ(link.Mcu().GetFirmwareVersion(link.ctx, version, sizeof(version)), 1u);
    EXPECT_STREQ(version, "VYX_ST411SEC_APP_12335");
    // Each message must also reach its own handler and not just be skipped. The waits allow for
    // delivery after the command has returned.
    EXPECT_TRUE(link.events.WaitFor("fdt", 1, 2s));
    EXPECT_TRUE(link.events.WaitFor("notice", 1, 2s));
    EXPECT_TRUE(link.events.WaitFor("power", 1, 2s));
}

INSTANTIATE_TEST_SUITE_P(Products, McuCmdTest, ::testing::Values(kKeyboard, kBuiltIn),
                         [](const ::testing::TestParamInfo<u16>& info) {
                             return info.param == kKeyboard ? std::string("Keyboard") : std::string("BuiltIn");
                         });

}  // namespace

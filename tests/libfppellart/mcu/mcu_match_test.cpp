// Which request a message of the MCU answers, over the product's USB reader
// and the simulated MCU with its fault switches: a lost, corrupt or late
// reply, a message of the MCU's own in the middle of a command, an
// acknowledgement that names no command, a reply that comes before its
// acknowledgement. Every call must get its own answer or fail, never take
// another call's, and one fault must not spoil the calls after it.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <thread>

#include "iohub/io_hub.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"

namespace {

using mcusim::Fault;
using mcutest::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr u8 kRegRead = 0x82;
// ThreadSanitizer makes the simulated MCU several times slower; the time-outs
// and the delays it is told to add grow alike, so that every case keeps the
// order of events it is written for.
#if defined(__SANITIZE_THREAD__)
constexpr u32 kSlow = 4;
#else
constexpr u32 kSlow = 1;
#endif
constexpr u32 Ms(u32 ms) { return ms * kSlow; }
constexpr u32 kAckMs = Ms(200);
constexpr u32 kDataMs = Ms(400);

// What one call gave.
struct Call {
    u32 ok = 0;
    Bytes data;
    size_t writes = 0;  // commands of the opcode the MCU received for it
    long ms = 0;
};

class McuMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The built-in sensor's MCU acknowledges its driver state (0x96).
        sim_ = std::make_shared<mcusim::McuSim>(0x5110);
        ASSERT_TRUE(link_.Open(sim_));
        hub_ = link_.ctx->io.hub;
        for (u16 addr : {0x10, 0x20, 0x30, 0x40, 0x50}) sim_->SetRegister(addr, static_cast<u16>(0xA000 | addr));
    }
    void TearDown() override { link_.Close(); }

    // A two-byte register read: the MCU answers with the register's value,
    // high byte first, so a reply that reaches the wrong call shows.
    Call Read(u16 addr) {
        const u8 payload[5] = {0x00, static_cast<u8>(addr & 0xFF), static_cast<u8>(addr >> 8), 0x02, 0x00};
        return Send(kRegRead, payload, sizeof(payload), kAckMs, kDataMs);
    }
    static Bytes Value(u16 addr) { return Bytes{0xA0, static_cast<u8>(addr)}; }

    Call Send(u8 cmd, const u8* payload, u32 length, u32 ackMs, u32 dataMs) {
        Call c;
        const size_t before = sim_->CountReceived(cmd);
        u8 buffer[16];
        memset(buffer, 0xEE, sizeof(buffer));
        u32 size = sizeof(buffer);
        const auto t0 = Clock::now();
        c.ok = IoHubMcuSendCmd(hub_, cmd, payload, length, dataMs != 0 ? buffer : nullptr,
                               dataMs != 0 ? &size : nullptr, ackMs, dataMs);
        c.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        if (c.ok != 0 && dataMs != 0) c.data.assign(buffer, buffer + std::min<u32>(size, sizeof(buffer)));
        c.writes = sim_->CountReceived(cmd) - before;
        return c;
    }
    Call DriverState(u32 ackMs = kAckMs) {
        const u8 payload[2] = {0x01, 0x00};
        return Send(0x96, payload, sizeof(payload), ackMs, 0);
    }

    static Fault On(u8 cmd) {
        Fault f;
        f.cmd = cmd;
        return f;
    }

    // Before the link: the reader and the pool log through it.
    LogCapture log_{LOG_LEVEL_WARN};
    mcutest::UsbLink link_;
    std::shared_ptr<mcusim::McuSim> sim_;
    IoHub* hub_ = nullptr;
};

// A reply that never comes costs its own call one more write; the calls
// after it each take one write and get their own registers.
TEST_F(McuMatchTest, LostOrCorruptReplyCostsOneRetryNotTheCallsAfterIt) {
    for (const char* fault : {"lost", "corrupt"}) {
        SCOPED_TRACE(fault);
        Fault f = On(kRegRead);
        (strcmp(fault, "lost") == 0 ? f.dropReply : f.corruptReply) = true;
        sim_->InjectFault(f);
        Call first = Read(0x10);
        EXPECT_EQ(first.ok, 1u);
        EXPECT_EQ(first.data, Value(0x10));
        EXPECT_EQ(first.writes, 2u);
        for (u16 addr : {0x20, 0x30, 0x40, 0x20}) {
            Call c = Read(addr);
            EXPECT_EQ(c.ok, 1u) << addr;
            EXPECT_EQ(c.data, Value(addr)) << addr;
            EXPECT_EQ(c.writes, 1u) << addr;
            EXPECT_LT(c.ms, static_cast<long>(kDataMs)) << addr;
        }
        ASSERT_TRUE(sim_->WaitIdle(kSlow * 2s));
    }
}

// Without retries (the first MCU driver's hub) the call whose reply was
// lost fails; the next call's answer may be taken for the lost one's, so
// it asks once more; every call after that is normal again.
TEST_F(McuMatchTest, LostReplyWithoutRetriesFailsOnlyItsOwnCall) {
    IoHubEnableRetry(hub_, 0);
    Fault f = On(kRegRead);
    f.dropReply = true;
    sim_->InjectFault(f);
    Call lost = Read(0x10);
    EXPECT_EQ(lost.ok, 0u);
    EXPECT_EQ(lost.writes, 1u);
    Call next = Read(0x20);
    EXPECT_EQ(next.ok, 1u);
    EXPECT_EQ(next.data, Value(0x20));
    EXPECT_LE(next.writes, 2u);
    for (u16 addr : {0x30, 0x40, 0x50}) {
        Call c = Read(addr);
        EXPECT_EQ(c.ok, 1u) << addr;
        EXPECT_EQ(c.data, Value(addr)) << addr;
        EXPECT_EQ(c.writes, 1u) << addr;
    }
}

// A reply that comes after its call gave up goes to nobody: the next call
// of the same command, whose own reply the MCU sends after the late one,
// gets its own register.
TEST_F(McuMatchTest, LateReplyReachesNoOtherCall) {
    IoHubEnableRetry(hub_, 0);
    Fault late = On(kRegRead);
    late.replyDelayMs = kDataMs + Ms(150);
    sim_->InjectFault(late);
    Fault behind = On(kRegRead);
    behind.replyDelayMs = Ms(300);  // the MCU answers in order
    sim_->InjectFault(behind);
    EXPECT_EQ(Read(0x10).ok, 0u);
    Call next = Read(0x20);
    EXPECT_EQ(next.ok, 1u);
    EXPECT_EQ(next.data, Value(0x20));
    EXPECT_EQ(next.writes, 1u);
    ASSERT_TRUE(sim_->WaitIdle(kSlow * 2s));
    Call after = Read(0x30);
    EXPECT_EQ(after.ok, 1u);
    EXPECT_EQ(after.data, Value(0x30));
}

// The MCU's TLS connection request and an image arrive while a register
// read waits: both reach the event table, the read keeps waiting for its
// own reply, and the next read gets its own.
TEST_F(McuMatchTest, MessagesOfTheMcusOwnDoNotEndTheCommand) {
    Fault slow = On(kRegRead);
    slow.replyDelayMs = Ms(150);
    sim_->InjectFault(slow);
    Fault behind = On(kRegRead);
    behind.replyDelayMs = Ms(300);
    sim_->InjectFault(behind);
    auto first = std::async(std::launch::async, [this] { return Read(0x10); });
    ASSERT_TRUE(sim_->WaitReceived(kRegRead, 1, kSlow * 2s));
    sim_->SendMessage(0xD0, {0x00, 0x00});
    sim_->SendMessage(0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22});
    Call a = first.get();
    Call b = Read(0x20);
    EXPECT_EQ(a.ok, 1u);
    EXPECT_EQ(a.data, Value(0x10));
    EXPECT_EQ(a.writes, 1u);
    EXPECT_EQ(b.ok, 1u);
    EXPECT_EQ(b.data, Value(0x20));
    EXPECT_TRUE(link_.events.WaitFor("tls", 1, kSlow * 2s));
    EXPECT_TRUE(link_.events.WaitFor("image", 1, kSlow * 2s));
}

// An acknowledgement with only its flags byte acknowledges the command in
// flight, and its power-loss flag is read from that byte.
TEST_F(McuMatchTest, AcknowledgementWithoutItsCommandByte) {
    Fault f = On(0x96);
    f.ackWithoutCmd = true;
    f.times = 2;
    sim_->InjectFault(f);
    for (int i = 0; i < 2; ++i) {
        Call c = DriverState();
        EXPECT_EQ(c.ok, 1u);
        EXPECT_EQ(c.writes, 1u);
        EXPECT_LT(c.ms, static_cast<long>(kAckMs));
    }
    EXPECT_TRUE(link_.events.Events().empty());
    f.times = 1;
    f.powerLost = true;
    sim_->InjectFault(f);
    EXPECT_EQ(DriverState().ok, 1u);
    ASSERT_TRUE(link_.events.WaitFor("power", 1, kSlow * 2s));
    EXPECT_EQ(link_.events.Events().size(), 1u);
}

// The MCU replies first and acknowledges afterwards, after the
// acknowledgement time-out and without naming the command: the reply
// completes its call at once, and the late acknowledgement does not stand
// in for the next command's, which the MCU never gives.
TEST_F(McuMatchTest, ReplyBeforeItsAcknowledgement) {
    Fault f = On(kRegRead);
    f.replyBeforeAck = true;
    f.ackWithoutCmd = true;
    f.ackDelayMs = kAckMs + Ms(50);
    sim_->InjectFault(f);
    Call read = Read(0x10);
    EXPECT_EQ(read.ok, 1u);
    EXPECT_EQ(read.data, Value(0x10));
    EXPECT_LT(read.ms, static_cast<long>(kAckMs));

    Fault silent = On(0x96);
    silent.dropAck = true;
    silent.times = 3;
    sim_->InjectFault(silent);
    Call unacked = DriverState();
    EXPECT_EQ(unacked.ok, 0u);
    EXPECT_EQ(unacked.writes, 3u);
    Call acked = DriverState();
    EXPECT_EQ(acked.ok, 1u);
    EXPECT_EQ(acked.writes, 1u);
}

}  // namespace

// The MCU link over the real USB path: the product's USB reader and session
// glue on a umockdev testbed, the simulated sensor bridge serving usbdevfs,
// and the simulated MCU behind it. Commands go out as 64-byte bulk packets,
// the MCU's messages come back through the reader thread, and an MCU reset
// makes the device leave and rejoin the bus.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "iohub/io_hub.h"
#include "log_capture.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_frame.h"
#include "mcu/mcu_stm32.h"
#include "mcu_test_support.h"
#include "usb_sim.h"
#include "usbdev/usb_reader.h"
#include "usbdev/usb_session.h"

namespace {

using mcusim::Fault;
using mcutest::Bytes;
using namespace std::chrono_literals;

class McuUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(link_.Open());
        sim_ = link_.sim;
        ctx_ = link_.ctx;
        mcutest::Chip().intBits = 0x80;
    }
    void TearDown() override { link_.Close(); }

    const McuInterf& Mcu() { return link_.Mcu(); }

    bool ReadVersion(std::string* out = nullptr) {
        char v[128];
        if (Mcu().GetFirmwareVersion(ctx_, v, sizeof(v)) == 0) return false;
        if (out != nullptr) *out = v;
        return true;
    }

    // Before the link: the reader and the pool log through it.
    LogCapture log_;
    mcutest::UsbLink link_;
    std::shared_ptr<mcusim::McuSim> sim_;
    McuContext* ctx_ = nullptr;
    mcutest::EventLog& events_ = link_.events;
    std::unique_ptr<usbsim::UsbSim>& bridge_ = link_.bridge;
};

TEST_F(McuUsbTest, FramesGoOutAsZeroFilledPackets) {
    // A 192-byte payload makes a 200-byte frame: four packets, the last
    // with 56 zero bytes. (No answer: 0x90 has no handler here.)
    Bytes payload(192);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i + 1);
    ASSERT_EQ(IoHubMcuSendCmd(ctx_->io.hub, 0x90, payload.data(), 192, nullptr, nullptr, 0, 0), 1u);
    ASSERT_TRUE(sim_->WaitReceived(0x90, 1, 2s));
    const std::vector<Bytes> packets = sim_->OutPackets();
    ASSERT_EQ(packets.size(), 4u);
    Bytes joined;
    for (const Bytes& p : packets) {
        EXPECT_EQ(p.size(), 64u);
        joined.insert(joined.end(), p.begin(), p.end());
    }
    const Bytes frame = mcusim::wire::CmdFrame(0x90, payload);
    ASSERT_EQ(frame.size(), 200u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), joined.begin()));
    EXPECT_EQ(Bytes(joined.begin() + 200, joined.end()), Bytes(56, 0));
    EXPECT_EQ(sim_->Received().back().payload, payload);
}

TEST_F(McuUsbTest, TlsRecordsGoOutAsTlsFrames) {
    std::mutex m;
    std::vector<Bytes> records;
    sim_->SetTlsHandler([&](const Bytes& r) {
        std::lock_guard<std::mutex> lock(m);
        records.push_back(r);
    });
    Bytes record(150);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<u8>(0xFF - i);
    ASSERT_EQ(IoHubWriteTls(ctx_->io.hub, record.data(), 150, 0, 0), 1u);
    ASSERT_EQ(IoHubWriteTls(ctx_->io.hub, record.data(), 5, 0, 0), 1u);
    ASSERT_TRUE(sim_->WaitIdle(2s));
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (records.size() == 2) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], record);
    EXPECT_EQ(records[1], Bytes(record.begin(), record.begin() + 5));
    // 154 + 9 bytes: three packets and one.
    EXPECT_EQ(sim_->OutPackets().size(), 4u);
    EXPECT_EQ(sim_->BadFrames(), 0);
}

TEST_F(McuUsbTest, CommandsAndRepliesOverUsb) {
    LogCapture& log = log_;
    log.Clear();
    EXPECT_EQ(Mcu().SendNop(ctx_), 1u);
    EXPECT_EQ(Mcu().SelfCheck(ctx_), 1u);
    EXPECT_EQ(sim_->DrvState(), 1);
    std::string version;
    ASSERT_TRUE(ReadVersion(&version));
    EXPECT_EQ(version, "VYX_ST411SEC_APP_12335");
    u32 chipId = 0;
    EXPECT_EQ(Mcu().GetChipId(ctx_, &chipId), 1u);
    EXPECT_EQ(chipId >> 8, 0x220Cu);
    EXPECT_EQ(Mcu().ResetFingerPrint(ctx_), 1u);
    EXPECT_EQ(Mcu().SetLowPowerDisable(ctx_, 1), 1u);
    ASSERT_TRUE(sim_->WaitReceived(0xAC, 1, 2s));
    EXPECT_EQ(sim_->LowPowerDisable(), 1);

    // Image and POV image (the keyboard's 0xD2 answer is read as an image).
    sim_->SetImage(Bytes{0x00, 0, 0, 0, 0, 7, 8, 9});
    Bytes image(64);
    u32 size = 64;
    EXPECT_EQ(Mcu().RetrieveImage(ctx_, image.data(), &size), 1u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(image[0], 7);
    sim_->SetPovImage(true, Bytes{0xAA, 0, 0, 0, 0, 0x61, 0x62});
    size = 64;
    EXPECT_EQ(Mcu().GetPovImage(ctx_, image.data(), &size), 1u);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(image[0], 0x61);
    ASSERT_TRUE(events_.WaitFor("image", 2, 2s));
    EXPECT_EQ(events_.Events().back().bits, 1u);  // boot image
    EXPECT_EQ(sim_->BadFrames(), 0);
}

TEST_F(McuUsbTest, SleepAndWakeByFinger) {
    McuFdtRecord fdt;
    memset(&fdt, 0, sizeof(fdt));
    u8 base[mcutest::kFdtBaseSize] = {};
    fdt.base = base;
    fdt.baseSize = sizeof(base);
    EXPECT_EQ(Mcu().SwitchToSleepMode(ctx_, &fdt), 1u);
    EXPECT_TRUE(sim_->Sleeping());
    // A finger wakes the MCU, and its message reaches the event table.
    sim_->SendFingerEvent(0x32, 0x0001, 0x00FF, Bytes(mcutest::kFdtBaseSize, 0x40));
    ASSERT_TRUE(events_.WaitFor("fdt", 1, 2s));
    EXPECT_FALSE(sim_->Sleeping());
    const mcutest::Event e = events_.Events().back();
    EXPECT_EQ(e.bits, 0x88u);
    EXPECT_EQ(e.value, 0x00FFu);
    EXPECT_EQ(e.data, Bytes(mcutest::kFdtBaseSize, 0x41));
    // Back to sleep, and a command wakes it.
    EXPECT_EQ(Mcu().SwitchToSleepMode(ctx_, &fdt), 1u);
    EXPECT_TRUE(ReadVersion());
    EXPECT_FALSE(sim_->Sleeping());
    EXPECT_EQ(sim_->Wakeups(), 2);
}

TEST_F(McuUsbTest, ResetReenumeratesTheDevice) {
    LogCapture& log = log_;
    log.Clear();
    const uint64_t claimsBefore = bridge_->Stats().claims.load();
    EXPECT_EQ(Mcu().ResetMcu(ctx_, 0), 1u);
    EXPECT_EQ(sim_->McuResets(), 1);
    EXPECT_TRUE(log.Contains("deatch->attch ok"));
    EXPECT_TRUE(log.Contains("wait reenum done"));
    // The reader opened the device again after its arrival.
    EXPECT_GT(bridge_->Stats().claims.load(), claimsBefore);
    std::string version;
    EXPECT_TRUE(ReadVersion(&version));
    EXPECT_EQ(version, "VYX_ST411SEC_APP_12335");
    // And a second reset works the same way.
    EXPECT_EQ(Mcu().ResetMcu(ctx_, 0), 1u);
    EXPECT_TRUE(ReadVersion());
}

TEST_F(McuUsbTest, DisconnectFailsCommandsUntilTheDeviceReturns) {
    LogCapture& log = log_;
    log.Clear();
    sim_->Disconnect();
    ASSERT_TRUE(sim_->WaitIdle(2s));
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) {
        failed = !ReadVersion();
        if (!failed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(failed);
    bridge_->Replug();
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        back = ReadVersion();
        if (!back) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(back);
}

TEST_F(McuUsbTest, LostReplyIsRetriedOverUsb) {
    Fault f;
    f.cmd = 0xA8;
    f.corruptReply = true;
    sim_->InjectFault(f);
    EXPECT_TRUE(ReadVersion());
    EXPECT_EQ(sim_->CountReceived(0xA8), 2u);
}

// The reader thread assembles and dispatches finger events while another
// thread runs commands: every command gets its own reply, every event is
// raised once.
TEST_F(McuUsbTest, EventsStreamWhileCommandsRun) {
    constexpr int kEvents = 40;
    constexpr int kCommands = 40;
    std::atomic<int> ok{0};
    std::thread commands([&] {
        for (int i = 0; i < kCommands; ++i) ok += ReadVersion() ? 1 : 0;
    });
    for (int i = 0; i < kEvents; ++i) {
        sim_->SendFingerEvent(0x32, 0x0001, static_cast<u16>(i), Bytes(mcutest::kFdtBaseSize, static_cast<u8>(i)));
        std::this_thread::sleep_for(2ms);
    }
    commands.join();
    EXPECT_EQ(ok.load(), kCommands);
    EXPECT_TRUE(events_.WaitFor("fdt", kEvents, 5s));
    EXPECT_EQ(events_.Events().size(), static_cast<size_t>(kEvents));
}

// Releasing the USB reader while the MCU context stays (as the sleep entry
// does) detaches it from the context's hub first: the next command fails as
// "plug out" instead of writing through the freed reader, and a new reader
// given to the context works.
TEST_F(McuUsbTest, ReleasedReaderIsDetachedFromTheHub) {
    ASSERT_TRUE(ReadVersion());
    ASSERT_EQ(usbdevice_release(&link_.fp), 0);
    EXPECT_EQ(IoHubGetIoTarget(ctx_->io.hub), nullptr);
    log_.Clear();
    const size_t before = sim_->CountReceived(0xA8);
    EXPECT_FALSE(ReadVersion());
    EXPECT_TRUE(log_.Contains("the device has been plug out."));
    EXPECT_EQ(sim_->CountReceived(0xA8), before);

    ASSERT_EQ(usbdevice_prepare(&link_.fp), 0);
    ASSERT_EQ(Mcu().SetMcuIoTarget(ctx_, link_.fp.usbReader), 1u);
    EXPECT_TRUE(ReadVersion());
}

}  // namespace

// The first MCU driver over the real USB path: the product's USB reader and
// session glue on a umockdev testbed, the simulated bridge, and the
// simulated MCU set up as the earlier platform. Frames are checked byte for
// byte as they leave the host.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>

#include "common/fp_context.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu1/mcu_olbrin.h"
#include "mcu_sim_drv1.h"
#include "mcu_test_support.h"
#include "olbrin_link.h"
#include "usb_sim.h"
#include "usbdev/usb_session.h"

namespace {

using mcutest::Bytes;
using namespace std::chrono_literals;

const Bytes kPovImage = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30};

class OlbrinUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_shared<mcusim::McuSim>(0x5111);
        mcusim::drv1::Configure(*sim_, kPovImage);
        bridge_ = std::make_unique<usbsim::UsbSim>(testbed_, sim_);
        sim_->SetUsbHooks([this] { bridge_->Unplug(); }, [this] { bridge_->Replug(); });
        ctx_ = olbrintest::Open(fp_, config_, events_);
        ASSERT_NE(ctx_, nullptr);
        // The simulated MCU answers from a thread of this process; under a
        // sanitizer and a loaded machine its acknowledgement can take longer
        // than the hardware's 200 ms. No case here waits for a timeout.
        ctx_->io.ackTimeoutMs = 2000;
    }

    void TearDown() override {
        g_deviceConfig.usbReader = 1;
        olbrintest::Close(fp_, ctx_, false);
        sim_->WaitIdle(3s);
        bridge_.reset();
    }

    const McuInterf& Mcu() { return *g_olbrinMcuModule.Interf; }

    // The first packet of the last frame the host wrote.
    Bytes LastPacketHead(size_t n) {
        const std::vector<Bytes> packets = sim_->OutPackets();
        if (packets.empty()) return {};
        const Bytes& p = packets.back();
        EXPECT_EQ(p.size(), 64u);
        EXPECT_EQ(Bytes(p.begin() + static_cast<long>(n), p.end()), Bytes(64 - n, 0));
        return Bytes(p.begin(), p.begin() + static_cast<long>(n));
    }

    // The log outlives the reader and pool threads, which log until joined.
    LogCapture log_;
    usbtb::UsbTestbed testbed_;
    std::shared_ptr<mcusim::McuSim> sim_;
    std::unique_ptr<usbsim::UsbSim> bridge_;
    FpConfig config_;
    FpContext fp_{};
    McuContext* ctx_ = nullptr;
    mcutest::EventLog events_;
};

TEST_F(OlbrinUsbTest, CommandFramesGoldenBytes) {
    struct Case {
        const char* name;
        u32 (*send)(McuContext*);
        u8 opcode;
        Bytes frame;
    };
    const Case cases[] = {
        {"no-op", [](McuContext* c) { return g_olbrinMcuInterf.SendNop(c); }, 0x00,
         {0xA0, 0x08, 0x00, 0xA8, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5}},
        {"driver state", [](McuContext* c) { return g_olbrinMcuInterf.SetDrvState(c, 1); }, 0xC4,
         {0xA0, 0x06, 0x00, 0xA6, 0xC4, 0x03, 0x00, 0x01, 0x00, 0xE2}},
        {"EC control", [](McuContext* c) { return g_olbrinMcuInterf.SetEcCtrl(c, 1, 2); }, 0xAE,
         {0xA0, 0x07, 0x00, 0xA7, 0xAE, 0x04, 0x00, 0x01, 0x02, 0x01, 0xF4}},
        {"SSO", [](McuContext* c) {
             const u8 sso[3] = {0x10, 0x20, 0x30};
             return g_olbrinMcuInterf.SetSso(c, sso, 3);
         },
         0xC8, {0xA0, 0x07, 0x00, 0xA7, 0xC8, 0x04, 0x00, 0x10, 0x20, 0x30, 0x7E}},
        {"POV settings", [](McuContext* c) {
             const u8 cfg[2] = {0x05, 0x06};
             return g_olbrinMcuInterf.SetPovCfg(c, cfg, 2);
         },
         0xAC, {0xA0, 0x06, 0x00, 0xA6, 0xAC, 0x03, 0x00, 0x05, 0x06, 0xF0}},
        {"MCU reset", [](McuContext* c) { return g_olbrinMcuInterf.ResetMcu(c, 0); }, 0xA2,
         {0xA0, 0x06, 0x00, 0xA6, 0xA2, 0x03, 0x00, 0x02, 0x32, 0xD1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sim_->CountReceived(c.opcode);
        EXPECT_EQ(c.send(ctx_), 1u);
        ASSERT_TRUE(sim_->WaitReceived(c.opcode, before + 1, 2s));
        EXPECT_EQ(LastPacketHead(c.frame.size()), c.frame);
    }
    EXPECT_EQ(sim_->BadFrames(), 0);
}

TEST_F(OlbrinUsbTest, TlsFrameGoldenBytesAndNoWritesWithoutTheUsbReader) {
    const u8 record[3] = {0x17, 0x03, 0x03};
    const size_t packets = sim_->OutPackets().size();
    ASSERT_EQ(g_olbrinMcuIo.WriteTls(ctx_, fp_.usbReader, record, sizeof(record)), 1u);
    ASSERT_EQ(sim_->OutPackets().size(), packets + 1);
    EXPECT_EQ(LastPacketHead(7), (Bytes{0xB0, 0x03, 0x00, 0xB3, 0x17, 0x03, 0x03}));

    g_deviceConfig.usbReader = 0;
    EXPECT_EQ(g_olbrinMcuIo.WriteTls(ctx_, fp_.usbReader, record, sizeof(record)), 0u);
    const u8 payload[2] = {1, 0};
    EXPECT_EQ(g_olbrinMcuIo.SendCmd(ctx_, fp_.usbReader, 0xC4, payload, 2, 1), 0u);
    EXPECT_EQ(sim_->OutPackets().size(), packets + 1);
}

TEST_F(OlbrinUsbTest, SelfCheckAcceptsOnlyTheQn540Platforms) {
    struct Case {
        std::string version;
        u32 result;
        const char* log;
    };
    const Case cases[] = {
        {"VYX4102_QN540SEC_APP_10009", 1, "firmware version: VYX4102_QN540SEC_APP_10009"},
        {"VYX4102_qn540_APP_10009", 1, "firmware version: VYX4102_qn540_APP_10009"},
        {"VYX_ST411SEC_APP_12335", 0, "platform not match"},
        {"VYX4102_QN540SECX_APP_1", 0, "platform not match"},
        {"VYX4102_QN540SEC", 0, "bad format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        LogCapture& log = log_;
        log.Clear();
        sim_->SetVersion(c.version);
        EXPECT_EQ(Mcu().SelfCheck(ctx_), c.result);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
}

TEST_F(OlbrinUsbTest, WakeUpSendsAnAcknowledgedNoOpOnlyOverTheUsbReader) {
    const size_t before = sim_->CountReceived(0x00);
    EXPECT_EQ(Mcu().WakeUp(ctx_), 1u);
    EXPECT_EQ(sim_->CountReceived(0x00), before + 1);

    // Without the USB reader nothing is written and the wake-up fails.
    g_deviceConfig.usbReader = 0;
    const size_t packets = sim_->OutPackets().size();
    EXPECT_EQ(Mcu().WakeUp(ctx_), 0u);
    EXPECT_EQ(Mcu().SetDrvState(ctx_, 1), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim_->OutPackets().size(), packets);
}

TEST_F(OlbrinUsbTest, ResetKindsChipIdAndPovImage) {
    // Only kind 0 sends the reset; the MCU's return is not waited for.
    const size_t packets = sim_->OutPackets().size();
    EXPECT_EQ(Mcu().ResetMcu(ctx_, 1), 1u);
    EXPECT_EQ(sim_->OutPackets().size(), packets);

    sim_->SetChipId(0x00250401);
    u32 chipId = 0;
    ASSERT_EQ(Mcu().GetChipId(ctx_, &chipId), 1u);
    EXPECT_EQ(chipId, 0x00250401u);

    // The POV image comes as an image message without an MCU state query.
    u8 buffer[64];
    u32 length = sizeof(buffer);
    ASSERT_EQ(Mcu().GetPovImage(ctx_, buffer, &length), 1u);
    EXPECT_EQ(sim_->CountReceived(0xAE), 0u);
    EXPECT_EQ(sim_->CountReceived(0xD2), 1u);
    EXPECT_TRUE(events_.WaitFor("image", 1, 2s));

    u8 image[4];
    u32 imageLength = sizeof(image);
    EXPECT_EQ(Mcu().RetrieveImage(ctx_, image, &imageLength), 1u);
    EXPECT_EQ(sim_->CountReceived(0x20) + sim_->CountReceived(0x22), 0u);
}

TEST_F(OlbrinUsbTest, FirmwareAndKeyStagesAlwaysFail) {
    u32 flag = 7;
    EXPECT_EQ(Mcu().UpdateFirmware(ctx_, &flag), 0u);
    EXPECT_EQ(Mcu().ProcessPsk(ctx_), 0u);
    EXPECT_EQ(Mcu().UpdateApp(ctx_, &flag), 0u);
    EXPECT_EQ(Mcu().SetLowPowerDisable, nullptr);
    EXPECT_EQ(Mcu().GetProductionR, nullptr);
    EXPECT_EQ(Mcu().SetMcuIoTarget, nullptr);
    EXPECT_NE(g_olbrinMcuModule.Parser->ParseTlsPov, nullptr);
}

}  // namespace

// The first MCU driver's TLS over the real USB path with real mbed TLS: the
// common start (no unlock) against the simulated MCU's TLS client, with the
// earlier platform's bridge putting the plain prefix before every record.
// Runs in the isolation runner (the link's default key comes from the
// installed key settings).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "common/fp_context.h"
#include "common/wq_mem.h"
#include "key_settings_env.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu1/mcu_olbrin.h"
#include "mcu_sim_drv1.h"
#include "mcu_test_support.h"
#include "olbrin_link.h"
#include "mcu_tls_sim.h"
#include "mcutls/mcu_tls.h"
#include "tls/tls_link.h"
#include "usb_sim.h"
#include "usbdev/usb_session.h"

namespace {

using mcutest::Bytes;
using namespace std::chrono_literals;

class OlbrinTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        TlsLinkKeyReset();
        TlsPendingDrop();
        sim_ = std::make_shared<mcusimtls::TlsMcuSim>(0x5111);
        mcusim::drv1::Configure(*sim_, {});
        bridgeModel_ = std::make_shared<mcusim::drv1::PrefixingBridge>(sim_);
        bridge_ = std::make_unique<usbsim::UsbSim>(testbed_, bridgeModel_);
        sim_->SetUsbHooks([this] { bridge_->Unplug(); }, [this] { bridge_->Replug(); });
        ctx_ = olbrintest::Open(fp_, config_, events_);
        ASSERT_NE(ctx_, nullptr);
    }

    void TearDown() override {
        olbrintest::Close(fp_, ctx_, true);
        if (sim_ != nullptr) sim_->WaitIdle(3s);
        bridge_.reset();
        TlsPendingDrop();
        TlsLinkKeyReset();
    }

    LogCapture log_;
    usbtb::UsbTestbed testbed_;
    std::shared_ptr<mcusimtls::TlsMcuSim> sim_;
    std::shared_ptr<mcusim::drv1::PrefixingBridge> bridgeModel_;
    std::unique_ptr<usbsim::UsbSim> bridge_;
    FpConfig config_;
    FpContext fp_{};
    McuContext* ctx_ = nullptr;
    mcutest::EventLog events_;
};

TEST_F(OlbrinTlsTest, PrefixedRecordsCarryTheHandshakeAndTheImage) {
    // Command 0x20 at frame byte 5, a boot image (0xAA) as the first kept
    // byte.
    const Bytes prefix = {0x00, 0x20, 0x00, 0x00, 0xAA, 0x01, 0x02, 0x03, 0x04};
    bridgeModel_->SetPrefix(prefix);
    ASSERT_EQ(g_olbrinMcuInterf.StartTls(ctx_), 1u) << log_.Text();
    EXPECT_EQ(sim_->WaitHandshake(1s), 0);
    EXPECT_EQ(sim_->Connects(), 1);
    EXPECT_EQ(sim_->Unlocks(), 0);  // the common start sends no unlock
    EXPECT_GT(bridgeModel_->PrefixedFrames(), 0u);
    EXPECT_EQ(__atomic_load_n(&ctx_->tlsConnected, __ATOMIC_ACQUIRE), 1u);

    Bytes plain(300);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i * 13 + 1);
    ASSERT_EQ(sim_->SendRecord(plain), 0);
    ASSERT_TRUE(events_.WaitFor("image", 1, 3s)) << log_.Text();
    const mcutest::Event e = events_.Events().front();
    EXPECT_EQ(e.bits, 1u);
    // The image parser gets what follows the five kept prefix bytes: the
    // decrypted record.
    EXPECT_EQ(e.data, plain);

    EXPECT_EQ(g_olbrinMcuInterf.StopTls(ctx_), 1u);
    EXPECT_EQ(__atomic_load_n(&ctx_->tlsInited, __ATOMIC_ACQUIRE), 0u);
}

// Records that the engine reads later than their frame came (one sent the
// moment the MCU's handshake is over, two in one frame) keep what their own
// frame said: its command byte, as received, and its prefix.
TEST_F(OlbrinTlsTest, LaterRecordsKeepTheirFramesCommandAndPrefix) {
    const Bytes prefix = {0x00, 0x21, 0x00, 0x00, 0xAA, 0x01, 0x02, 0x03, 0x04};
    bridgeModel_->SetPrefix(prefix);
    Bytes image(400);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7 + 3);
    sim_->SetImageAfterHandshake(image);
    ASSERT_EQ(g_olbrinMcuInterf.StartTls(ctx_), 1u) << log_.Text();
    ASSERT_TRUE(events_.WaitFor("image", 1, 3s)) << log_.Text();
    sim_->SetImageAfterHandshake({});
    const Bytes secondPrefix = {0x00, 0x23, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    bridgeModel_->SetPrefix(secondPrefix);
    ASSERT_EQ(sim_->SendImagesInOneFrame({image, image}), 0);
    ASSERT_TRUE(events_.WaitFor("image", 3, 3s)) << log_.Text();
    const std::vector<mcutest::Event> events = events_.Events();
    // The parser gets the decrypted record: the image message's plaintext,
    // the image at its end before the checksum byte.
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].bits, i == 0 ? 1u : 0u);
        ASSERT_EQ(events[i].data.size(), 8 + image.size() + 1);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), events[i].data.begin() + 8));
    }
    EXPECT_TRUE(log_.Contains("recv completed, cmd: 0x21"));
    EXPECT_TRUE(log_.Contains("recv completed, cmd: 0x23"));
}

}  // namespace

// The chip drivers over the real link: the product's USB reader on a
// umockdev testbed, the simulated bridge, MCU with its TLS end and the
// simulated chip behind it; TLS started by the product. For every chip a
// sensor can report: the chip ID read and the descriptor chosen, a capture
// inside TLS that gives the chip's frame bit-exact, and a plain image frame
// during TLS that is refused. Runs in the isolation runner (the key
// settings are installed at their fixed path).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "chip_sim.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "key_settings_env.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "mcutls/mcu_tls.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "tls/tls_link.h"

namespace {

using namespace std::chrono_literals;

class ChipUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        TlsLinkKeyReset();
        TlsPendingDrop();
        sim_ = std::make_shared<mcusimtls::TlsMcuSim>(0x5111);
        ASSERT_TRUE(link_.Open(sim_));
        // The handshake has the product's window (ten reads of 50 ms), which
        // the simulated MCU can miss when a sanitizer slows it on a loaded
        // machine; the product's session start then tries once more, as here.
        const u32 started = StmMcuStartTls(link_.ctx) == 1 || StmMcuStartTls(link_.ctx) == 1;
        ASSERT_EQ(started, 1u) << log_.Text();
        ASSERT_EQ(tlslib_get_state(), 16);
    }
    void TearDown() override {
        // Reads are turned away before the TLS session ends and the link goes.
        __atomic_store_n(&link_.fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
        if (link_.ctx != nullptr) McuStopTls(link_.ctx);
        link_.Close();
        for (Chip& c : chips_) c.fp->FreeContext(c.ctx);
        ReleaseTEEParam();
        TlsPendingDrop();
        TlsLinkKeyReset();
    }

    struct Chip {
        const FingerPrint* fp;
        FingerPrintContext* ctx;
    };

    // Mounts the simulated chip, reads its ID as the loader does, and opens
    // the chosen descriptor's context on the link's hub.
    Chip Mount(u32 lookupId) {
        chip_ = std::make_unique<chipsim::ChipSim>(*sim_, lookupId);
        chip_->SetTlsSender(chipsim::MakeTlsSender(*sim_));
        u32 id = 0;
        EXPECT_EQ(link_.Mcu().GetChipId(link_.ctx, &id), 1u);
        Chip c{GetFingerPrintPtr(id >> 8), nullptr};
        if (c.fp == nullptr) return c;
        FingerPrintCreateParam p{c.fp, McuGetIoHub(link_.ctx), nullptr};
        c.ctx = c.fp->CreateContext(&p);
        EXPECT_EQ(McuSetFp(link_.ctx, c.fp, c.ctx), 1u);
        chips_.push_back(c);
        return c;
    }

    // The log outlives the reader and pool threads.
    LogCapture log_;
    mcutest::UsbLink link_;
    std::shared_ptr<mcusimtls::TlsMcuSim> sim_;
    std::unique_ptr<chipsim::ChipSim> chip_;
    std::vector<Chip> chips_;  // freed after the link
};

TEST_F(ChipUsbTest, EveryChipIsFoundAndItsCaptureArrivesInsideTls) {
    for (const chipsim::Model& m : chipsim::Models()) {
        SCOPED_TRACE(m.name);
        const Chip c = Mount(m.chipId >> 8);
        ASSERT_NE(c.fp, nullptr);
        EXPECT_STREQ(c.fp->Info->name, m.name.c_str());
        EXPECT_EQ(c.fp->Info->chipId, m.chipId >> 8);
        // The chip's own ID read agrees with the loader's.
        u8 bytes[4] = {};
        ASSERT_EQ(c.fp->Interf->GetChipId(c.ctx, bytes), 1u);
        u32 id = 0;
        memcpy(&id, bytes, 4);
        EXPECT_EQ(id, m.chipId);
        if (m.chipType == 3) continue;  // no layout, and its frame does not fit one record

        ASSERT_EQ(InitTEEParam(c.fp->Info), TVQ_OK);
        chip_->PlaceFinger({static_cast<int>(m.chipType % 10), 1, 0.9});
        const size_t bytesOfImage = FpGetImageSize(c.fp->Info);
        std::vector<u16> image(bytesOfImage / 2, 0);
        ASSERT_EQ(_FpMcuGetImage(McuGetIoHub(link_.ctx), reinterpret_cast<u8*>(image.data()),
                                 static_cast<u32>(bytesOfImage), GetAckTimeout(c.ctx), GetDataInTimeout(c.ctx)),
                  1u)
            << log_.Text();
        const chipsim::Frame frame = chip_->LastFrame();
        EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));
        // The decrypted copy was the one parsed, and it is gone.
        EXPECT_TRUE(log_.Contains("tls decrypted"));
        EXPECT_FALSE(log_.Contains("refused"));
        EXPECT_EQ(TlsPendingTie(reinterpret_cast<const u8*>(&image), 1), 0u);  // no copy left over
        chip_->LiftFinger();
    }
}

TEST_F(ChipUsbTest, APlainImageFrameDuringTlsIsRefused) {
    const Chip c = Mount(0x220C);
    ASSERT_NE(c.ctx, nullptr);
    ASSERT_EQ(InitTEEParam(c.fp->Info), TVQ_OK);
    chip_->PlaceFinger({3, 0, 1.0});
    chip_->SetPlainImages(true);
    std::vector<u8> image(108 * 88 * 2, 0x5A);
    EXPECT_EQ(_FpMcuGetImage(McuGetIoHub(link_.ctx), image.data(), static_cast<u32>(image.size()), 200, 300), 0u);
    EXPECT_GE(chip_->Captures(), 1u);
    EXPECT_TRUE(log_.Contains("plain image frame while the TLS link is up, refused"));
    EXPECT_EQ(image, std::vector<u8>(image.size(), 0x5A));

    // The same chip inside TLS again: taken.
    chip_->SetPlainImages(false);
    EXPECT_EQ(_FpMcuGetImage(McuGetIoHub(link_.ctx), image.data(), static_cast<u32>(image.size()), 200, 1500), 1u);
    const chipsim::Frame frame = chip_->LastFrame();
    EXPECT_EQ(memcmp(image.data(), frame.data(), image.size()), 0);
}

}  // namespace

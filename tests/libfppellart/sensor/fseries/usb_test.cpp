// A finger coming and going over the real link: the product's USB reader on
// a umockdev testbed, the simulated bridge and MCU with its TLS end, the
// simulated chip with realistic frames behind it, TLS started by the
// product. Each F-series module is configured from its chip's OTP, armed
// with the down base of a manual reading, and then walked through what the
// capture logic does: the finger-down report with the up base computed from
// the touched areas, a capture inside TLS judged a finger against the image
// base, the up base armed, the finger-up report, an empty capture judged
// void, the down base armed again. Runs in the isolation runner (the key
// settings are installed at their fixed path).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "chip_scene.h"
#include "chip_sim.h"
#include "common/tvq/FdtModuleUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "fseries_test_util.h"
#include "key_settings_env.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "mcutls/mcu_tls.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_otp.h"
#include "tls/tls_link.h"

namespace {

using fseriestest::Bytes;
using namespace std::chrono_literals;

class FSeriesUsbTest : public ::testing::Test {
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
        __atomic_store_n(&link_.fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
        if (link_.ctx != nullptr) McuStopTls(link_.ctx);
        link_.Close();
        for (auto& c : chips_) c.first->FreeContext(c.second);
        ReleaseTEEParam();
        TlsPendingDrop();
        TlsLinkKeyReset();
    }
    FingerPrintContext* Mount(u32 lookupId) {
        chip_ = std::make_unique<chipsim::ChipSim>(*sim_, lookupId);
        chip_->SetTlsSender(chipsim::MakeTlsSender(*sim_));
        scene_ = std::make_unique<chipsim::Scene>(chip_->model(), lookupId);
        chip_->SetFrameSource(scene_->Source());
        fp_ = GetFingerPrintPtr(lookupId);
        if (fp_ == nullptr) return nullptr;
        FingerPrintCreateParam p{fp_, McuGetIoHub(link_.ctx), nullptr};
        FingerPrintContext* ctx = fp_->CreateContext(&p);
        EXPECT_EQ(McuSetFp(link_.ctx, fp_, ctx), 1u);
        chips_.emplace_back(fp_, ctx);
        return ctx;
    }
    size_t FdtEvents() {
        size_t n = 0;
        for (const mcutest::Event& e : link_.events.Events()) n += e.kind == "fdt" ? 1 : 0;
        return n;
    }

    LogCapture log_;
    mcutest::UsbLink link_;
    std::shared_ptr<mcusimtls::TlsMcuSim> sim_;
    std::unique_ptr<chipsim::ChipSim> chip_;
    std::unique_ptr<chipsim::Scene> scene_;
    const FingerPrint* fp_ = nullptr;
    std::vector<std::pair<const FingerPrint*, FingerPrintContext*>> chips_;  // freed after the link
};

TEST_F(FSeriesUsbTest, FingerDownAndUpAsTheCaptureLogicSeesThem) {
    for (u32 id : {0x220Cu, 0x2202u, 0x220Fu, 0x2208u, 0x2504u}) {
        SCOPED_TRACE(id);
        FingerPrintContext* ctx = Mount(id);
        ASSERT_NE(ctx, nullptr);
        const FpInterf& f = *fp_->Interf;
        const FingerPrintInfo& info = *fp_->Info;
        ASSERT_EQ(InitTEEParam(&info), TVQ_OK);

        // Session start: OTP, check, list, detector.
        std::vector<u8> otp(info.otpSize);
        ASSERT_EQ(f.FpGetOtp(ctx, otp.data(), info.otpSize), 1u);
        ASSERT_EQ(f.FpCheckOtp(ctx, otp.data(), info.otpSize), 1u) << log_.Text();
        u8* list = nullptr;
        u32 listSize = 0;
        ASSERT_EQ(f.FpGetChipConfig(ctx, otp.data(), info.otpSize, &list, &listSize), 1u);
        ASSERT_EQ(f.FpDownloadChipConfig(ctx, list, listSize), 1u);
        gfree(list);
        FdtInitParam param;
        OtpDetails details;
        ASSERT_EQ(f.FpGetFdtInitParam(ctx, &param), 1u);
        ASSERT_EQ(f.FpGetOtpDetails(ctx, &details), 1u);
        ASSERT_EQ(FdtInitUnify(&param, details.fdtDiff, details.tcode), TVQ_OK);

        // Bases of the empty sensor: a manual reading and an image (inside TLS).
        chip_->SetBaseCheck(true);
        const u32 baseSize = info.fdtBaseSize;
        const u32 imageBytes = FpGetImageSize(&info);
        Bytes down(baseSize);
        const size_t manual = FdtEvents();
        ASSERT_EQ(f.FpGetFdtManualBase(ctx, nullptr, 0, nullptr, 0, reinterpret_cast<u16*>(down.data()), baseSize), 1u);
        ASSERT_TRUE(link_.events.WaitFor("fdt", manual + 1, 3s));  // the reading's manual report
        std::vector<u16> imageBase(imageBytes / 2);
        ASSERT_EQ(f.FpGetImage(ctx, reinterpret_cast<u8*>(imageBase.data()), imageBytes), 1u) << log_.Text();

        // Armed for a finger: it comes.
        const size_t before = FdtEvents();
        ASSERT_EQ(f.FpSwitchToFdtDown(ctx, down.data(), baseSize), 1u);
        chip_->PlaceFinger({static_cast<int>(id % 5), 0, 0.9});
        ASSERT_TRUE(link_.events.WaitFor("fdt", before + 1, 3s));
        const mcutest::Event downEvent = link_.events.Events().back();
        ASSERT_EQ(downEvent.bits & 0x08u, 0x08u);
        const u16 mask = chip_->TouchMask();
        EXPECT_EQ(downEvent.value, mask);
        const std::vector<u16> touched = chip_->AreaSamples();
        ASSERT_EQ(downEvent.data.size(), baseSize);
        for (size_t i = 0; i < touched.size(); ++i) {
            EXPECT_EQ(fseriestest::Le16(&downEvent.data[2 * i]),
                      fseriestest::UpSample(touched[i], ((mask >> i) & 1u) != 0, ctx->fdtDiff))
                << i;
        }

        // The capture is a finger.
        std::vector<u16> image(imageBytes / 2);
        ASSERT_EQ(f.FpGetImage(ctx, reinterpret_cast<u8*>(image.data()), imageBytes), 1u);
        EXPECT_EQ(ImageisTouchedByFingerUnify(imageBase.data(), image.data(), imageBytes), TOUCH_FINGER);

        // Armed for the finger leaving, with the up base of the report.
        ASSERT_EQ(f.FpSwitchToFdtUp(ctx, downEvent.data.data(), baseSize), 1u);
        chip_->LiftFinger();
        ASSERT_TRUE(link_.events.WaitFor("fdt", before + 2, 3s));
        const mcutest::Event upEvent = link_.events.Events().back();
        ASSERT_EQ(upEvent.bits & 0x10u, 0x10u);
        EXPECT_EQ(upEvent.data, down);
        ASSERT_EQ(f.FpGetImage(ctx, reinterpret_cast<u8*>(image.data()), imageBytes), 1u);
        EXPECT_EQ(ImageisTouchedByFingerUnify(imageBase.data(), image.data(), imageBytes), TOUCH_VOID);

        // Armed for the next finger with the down base of that report.
        ASSERT_EQ(f.FpSwitchToFdtDown(ctx, upEvent.data.data(), baseSize), 1u);
        EXPECT_TRUE(chip_->Armed());
        EXPECT_EQ(FdtEvents(), before + 2);
        EXPECT_EQ(chip_->BadCommands(), 0);
        EXPECT_FALSE(log_.Contains("refused"));
        ReleaseTEEParam();
    }
}

}  // namespace

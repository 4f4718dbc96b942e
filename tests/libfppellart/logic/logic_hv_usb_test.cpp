// The HV-series capture logic over the real link: the product's USB reader
// on a umockdev testbed, the simulated MCU with its TLS end, the simulated
// SorvelFnHv chip (its captures with the transmitter off show no finger,
// nor do its readings). The logic is built the way the device loader
// builds it for an HV chip. Runs in the isolation runner (the key settings
// are installed at their fixed path).
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algorithm/AlgModuleUnify.h"
#include "chip_hv.h"
#include "chip_sim.h"
#include "common/wq_bytes.h"
#include "fake_alg.h"
#include "logic_usb_rig.h"
#include "key_settings_env.h"
#include "log_capture.h"
#include "logic/logic_events.h"
#include "logic/logic_hvseries.h"
#include "logic/logic_request.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/base_file.h"
#include "sensor/fp_impl.h"
#include "tls/tls_link.h"

// The preprocessing of the n-th frame after the test arms it reports the
// n-th quality; the scripted stand-in does the rest.
namespace {
std::mutex g_qualityMutex;
std::vector<u32> g_qualities;
}  // namespace
extern "C" u32 __real_PreProcessorUnify(const AlgImage* raw, u32* calibration, void* base, u8* condition, u8* out,
                                        u32 outLength, QualityCoverage* qc, u8 aux, u8 flag);
extern "C" u32 __wrap_PreProcessorUnify(const AlgImage* raw, u32* calibration, void* base, u8* condition, u8* out,
                                        u32 outLength, QualityCoverage* qc, u8 aux, u8 flag) {
    const u32 r = __real_PreProcessorUnify(raw, calibration, base, condition, out, outLength, qc, aux, flag);
    std::lock_guard<std::mutex> l(g_qualityMutex);
    if (!g_qualities.empty()) {
        qc->quality = g_qualities.front();
        g_qualities.erase(g_qualities.begin());
    }
    return r;
}

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_done{0};
void CaptureDone(void*) { ++g_done; }

class LogicHvUsbTest : public ::testing::Test, public logictest::UsbRig {
protected:
    void SetUp() override {
        fakealg::Reset();
        g_done = 0;
        ASSERT_TRUE(Open());
        fp_ = &g_sorvelFnHv;
        hv_ = std::make_unique<chipsim::HvChipSim>(*sim_, fp_->Info->chipId);
        hv_->chip().SetTlsSender(chipsim::MakeTlsSender(*sim_));
        // Every rendered frame is kept by its capture index.
        auto frames = frames_;
        hv_->SetFrameSource([frames](const chipsim::FrameRequest& r) {
            chipsim::Frame f = chipsim::BuiltinFrame(r);
            std::lock_guard<std::mutex> l(frames->mutex);
            frames->byIndex.resize(std::max<size_t>(frames->byIndex.size(), r.index + 1));
            frames->byIndex[r.index] = f;
            return f;
        });
        FingerPrintCreateParam p{fp_, McuGetIoHub(link_.ctx), nullptr};
        chipCtx_ = fp_->CreateContext(&p);
        ASSERT_NE(chipCtx_, nullptr);
        ASSERT_EQ(McuSetFp(link_.ctx, fp_, chipCtx_), 1u);
        const LogicOps* ops = GetLogic(fp_->Info->series);
        ASSERT_EQ(ops, &g_sorvelHvSeriesLogic);
        LogicContextParam param{};
        param.logicOps = ops;
        param.mcuModule = &g_stmMcuModule;
        param.mcuContext = link_.ctx;
        param.fingerPrint = fp_;
        param.fpContext = chipCtx_;
        ctx_ = ops->CreateContext(&param);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(McuSetEventCallbacks(link_.ctx, ops->Events, ctx_), 1u);
        fpc_.logicOps = ops;
        fpc_.logicInterf = ops->Ops;
        fpc_.logicContext = ctx_;
    }

    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(g_qualityMutex);
            g_qualities.clear();
        }
        if (ctx_ != nullptr) {
            if (LogicIsStarted(ctx_) != 0) {
                StopInfo info{0, 0x5111};
                (void)SorvelHvStop(ctx_, &info);
            }
            g_sorvelHvSeriesLogic.StopContext(ctx_);
        }
        StopMcu();
        if (ctx_ != nullptr) g_sorvelHvSeriesLogic.FreeContext(ctx_);
        link_.Close();
        if (chipCtx_ != nullptr) fp_->FreeContext(chipCtx_);
        Close();
    }

    void Start() {
        StartInfo info{0, 0, 0};
        ASSERT_EQ(SorvelHvStart(ctx_, &info), 1u) << log_.Text();
        ASSERT_EQ(LogicIsStarted(ctx_), 1u);
    }
    bool WaitLog(const std::string& text, int n) { return UsbRig::WaitLog(text, n, 20s); }
    void Settle() { UsbRig::Settle(ctx_); }
    void FileRequest() {
        ASSERT_EQ(LogicFileRequest(ctx_, 4, CaptureDone), 1u);
        ASSERT_EQ(ReqOnCaptureData(&fpc_), 1u);
    }
    u32 Field(const u32& f) { return UsbRig::Field(ctx_, f); }
    chipsim::Frame FrameOf(size_t index) {
        std::lock_guard<std::mutex> l(frames_->mutex);
        return index < frames_->byIndex.size() ? frames_->byIndex[index] : chipsim::Frame{};
    }
    // The finger lands; its down is handled (two captures, the request
    // completed) and finger up is armed.
    void Finger() {
        const int downs = Count("HandleFdtDown end");
        hv_->PlaceFinger({1, 0, 0.9});
        ASSERT_TRUE(WaitLog("HandleFdtDown end", downs + 1)) << log_.Text();
        Settle();
    }

    struct Frames {
        std::mutex mutex;
        std::vector<chipsim::Frame> byIndex;
    };

    std::unique_ptr<chipsim::HvChipSim> hv_;
    std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
    const FingerPrint* fp_ = nullptr;
    FingerPrintContext* chipCtx_ = nullptr;
    LogicContext* ctx_ = nullptr;
    FpContext fpc_{};
};

// Start takes valid bases from the empty sensor (readings and images with
// the transmitter on and off agree); a finger down for a request is
// captured twice, the better frame completes the request once, finger up
// is armed; the finger leaves and finger down is armed again.
TEST_F(LogicHvUsbTest, TwoFramesTheBetterCompletesTheRequest) {
    Start();
    EXPECT_EQ(Field(ctx_->isBaseValid), 1u) << log_.Text();
    EXPECT_EQ(Field(ctx_->isImageBaseValid), 1u);
    std::vector<chipsim::HvCapture> caps = hv_->Captures();
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_TRUE(caps[0].txOn);
    EXPECT_FALSE(caps[1].txOn);
    EXPECT_EQ(hv_->chip().Reg(HV_REG_CAPTURE), HV_CAPTURE_REG_OFF);

    FileRequest();
    EXPECT_EQ(hv_->CurrentMode(), chipsim::Mode::FdtDown);
    const size_t before = hv_->Captures().size();
    const u64 readings = hv_->ManualReadings();
    {
        std::lock_guard<std::mutex> l(g_qualityMutex);
        g_qualities = {50, 80};
    }
    Finger();
    EXPECT_EQ(g_done.load(), 1) << log_.Text();
    // A manual reading (with the transmitter off it shows no finger, so the
    // finger is real), then two captures of the finger.
    EXPECT_EQ(hv_->ManualReadings(), readings + 1);
    caps = hv_->Captures();
    ASSERT_GE(caps.size(), before + 2);  // a capture the hub sent again brings another
    for (size_t i = before; i < caps.size(); ++i) {
        EXPECT_TRUE(caps[i].txOn);
        EXPECT_TRUE(caps[i].extra);
        EXPECT_EQ(caps[i].reg, hv_->model().regOn);
        EXPECT_EQ(caps[i].captureReg, HV_CAPTURE_REG_ON);
    }
    {
        LogicLock lock(ctx_);
        EXPECT_EQ(ctx_->requestPending, 0u);
        EXPECT_EQ(ctx_->waitingFingerUp, 1u);
        const AlgSampleRecord& r = ctx_->captureSample->record;
        EXPECT_EQ(r.quality, 80);
        EXPECT_EQ(r.flags, 0x4A);
        // The raw frame is the second capture's, as 16-bit little-endian
        // pixels; the image base behind it.
        const u64 index = hv_->chip().Captures() - 1;
        const chipsim::Frame frame = FrameOf(index);
        ASSERT_EQ(frame.size() * 2, static_cast<size_t>(ctx_->imageBytes));
        bool same = true;
        for (size_t i = 0; i < frame.size() && same; ++i) same = WqLe16(r.rawAndBase + 2 * i) == frame[i];
        EXPECT_TRUE(same);
        EXPECT_EQ(memcmp(r.rawAndBase + ctx_->imageBytes, ctx_->imageBase, ctx_->imageBytes), 0);
    }
    EXPECT_EQ(hv_->CurrentMode(), chipsim::Mode::FdtUp);

    const int ups = Count("HandleFdtUp end");
    hv_->LiftFinger();
    ASSERT_TRUE(WaitLog("HandleFdtUp end", ups + 1)) << log_.Text();
    Settle();
    EXPECT_EQ(hv_->CurrentMode(), chipsim::Mode::FdtDown);
    EXPECT_EQ(Field(ctx_->waitingFingerUp), 0u);
    EXPECT_EQ(g_done.load(), 1);
    EXPECT_EQ(hv_->BadCommands(), 0);
}

// A finger on the sensor at start: the readings with the transmitter on
// and off differ, so the bases are not valid and a request arms finger up;
// when the finger leaves the bases are read again, now valid, finger down
// is armed, and the next finger completes the request.
TEST_F(LogicHvUsbTest, AFingerAtStartDefersTheBases) {
    hv_->PlaceFinger({2, 0, 0.9});
    Start();
    EXPECT_EQ(Field(ctx_->isBaseValid), 0u) << log_.Text();
    EXPECT_EQ(Field(ctx_->isImageBaseValid), 0u);
    FileRequest();
    const int ups = Count("HandleFdtUp end");
    hv_->LiftFinger();
    // Armed for finger up with the finger on: the chip reports its leaving.
    ASSERT_TRUE(WaitLog("HandleFdtUp end", ups + 1)) << log_.Text();
    Settle();
    EXPECT_EQ(Field(ctx_->isBaseValid), 1u) << log_.Text();
    EXPECT_EQ(Field(ctx_->isImageBaseValid), 1u);
    EXPECT_EQ(hv_->CurrentMode(), chipsim::Mode::FdtDown);
    EXPECT_EQ(g_done.load(), 0);
    Finger();
    EXPECT_EQ(g_done.load(), 1) << log_.Text();
    EXPECT_EQ(Field(ctx_->requestPending), 0u);
    EXPECT_EQ(hv_->BadCommands(), 0);
}

}  // namespace

// The F-series capture logic over the real link: the product's USB reader on
// a umockdev testbed, the simulated MCU with its TLS end, the simulated
// VYX4102 chip with realistic frames, TLS started by the logic's Start. The
// MCU's events reach the logic through the table the device loader
// installs. Finger-detect events come from the chip (a finger placed or
// lifted while it is armed) or are sent by the test as the chip would send
// them (a down, an up, a reverse, a chip reset report), so that sequences
// can be scripted; the captures show a finger when the scene has one or the
// test asks for one. Runs in the isolation runner (the key settings are
// installed at their fixed path).
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "POV/pov_module.h"
#include "algorithm/alg_adapter.h"
#include "chip_scene.h"
#include "chip_sim.h"
#include "common/wq_bytes.h"
#include "fake_alg.h"
#include "key_settings_env.h"
#include "log_capture.h"
#include "logic_test_chip.h"
#include "logic_usb_rig.h"
#include "logic/logic_events.h"
#include "logic/logic_fseries.h"
#include "logic/logic_request.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "mcutls/mcu_tls.h"
#include "sensor/base_file.h"
#include "sensor/fp_impl.h"
#include "tls/tls_link.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;

constexpr u32 kChip = 0x220C;  // VYX4102, 108 x 88
// Interrupt codes of its reports (the descriptor's table).
constexpr u16 kCodeDown = 2;
constexpr u16 kCodeUp = 512;
constexpr u16 kCodeReverse = 128;
constexpr u16 kCodeReset = 1024;

using logictest::Nth;

// The handlers' banners in log order: D down start, d down end, U up
// start, u up end.
std::string Banners(const std::string& log) {
    std::string seq;
    const std::pair<const char*, char> marks[] = {{"HandleFdtDown start", 'D'},
                                                  {"HandleFdtDown end", 'd'},
                                                  {"HandleFdtUp start", 'U'},
                                                  {"HandleFdtUp end", 'u'}};
    size_t at = 0;
    for (;;) {
        size_t best = std::string::npos;
        char mark = 0;
        for (const auto& m : marks) {
            const size_t p = log.find(m.first, at);
            if (p < best) {
                best = p;
                mark = m.second;
            }
        }
        if (best == std::string::npos) return seq;
        seq += mark;
        at = best + 1;
    }
}

struct Callbacks {
    std::atomic<int> done{0};
    std::atomic<int> sleepMs{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
};
Callbacks* g_cb = nullptr;

void CaptureDone(void*) {
    g_cb->inside = true;
    ++g_cb->done;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_cb->sleepMs.load()));
    g_cb->finished = true;
}

class LogicUsbTest : public ::testing::Test, public logictest::UsbRig {
protected:
    void SetUp() override {
        fakealg::Reset();
        g_cb = &callbacks_;
        ASSERT_TRUE(Open());
        chip_ = std::make_unique<chipsim::ChipSim>(*sim_, kChip);
        chip_->SetTlsSender(chipsim::MakeTlsSender(*sim_));
        scene_ = std::make_unique<chipsim::Scene>(chip_->model(), 7);
        // Captures show the scene, or a finger when the test asks for one
        // (the finger-detect areas stay as the scene has them).
        auto source = scene_->Source();
        auto forced = forceFinger_;
        chip_->SetFrameSource([source, forced](const chipsim::FrameRequest& r) {
            chipsim::FrameRequest q = r;
            if (forced->load()) {
                q.fingerPresent = true;
                q.finger = {1, 0, 0.9};
            }
            return source(q);
        });
        chip_->SetBaseCheck(true);
        fp_ = GetFingerPrintPtr(kChip);
        ASSERT_NE(fp_, nullptr);
        FingerPrintCreateParam p{fp_, McuGetIoHub(link_.ctx), nullptr};
        chipCtx_ = fp_->CreateContext(&p);
        ASSERT_NE(chipCtx_, nullptr);
        ASSERT_EQ(McuSetFp(link_.ctx, fp_, chipCtx_), 1u);
        // As the device loader does.
        LogicContextParam param{};
        param.logicOps = &g_sorvelFSeriesLogic;
        param.mcuModule = &g_stmMcuModule;
        param.mcuContext = link_.ctx;
        param.fingerPrint = fp_;
        param.fpContext = chipCtx_;
        ctx_ = g_sorvelFSeriesLogic.CreateContext(&param);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(McuSetEventCallbacks(link_.ctx, g_sorvelFSeriesLogic.Events, ctx_), 1u);
        fpc_.logicOps = &g_sorvelFSeriesLogic;
        fpc_.logicInterf = g_sorvelFSeriesLogic.Ops;
        fpc_.logicContext = ctx_;
    }

    // The unload's order: the logic stops, the MCU's pool ends (no event
    // reaches the logic any more), the logic goes, then the link.
    void TearDown() override {
        if (ctx_ != nullptr) {
            if (LogicIsStarted(ctx_) != 0) {
                StopInfo info{0, 0x5111};
                (void)SorvelFStop(ctx_, &info);
            }
            g_sorvelFSeriesLogic.StopContext(ctx_);
        }
        StopMcu();
        if (ctx_ != nullptr) g_sorvelFSeriesLogic.FreeContext(ctx_);
        link_.Close();
        if (chipCtx_ != nullptr) fp_->FreeContext(chipCtx_);
        Close();
    }

    void Start() {
        StartInfo info{0, 0, 0};
        ASSERT_EQ(SorvelFStart(ctx_, &info), 1u) << log_.Text();
        ASSERT_EQ(LogicIsStarted(ctx_), 1u);
    }
    void Settle() { UsbRig::Settle(ctx_); }
    void Report(u16 code) { chip_->Interrupt(code == kCodeUp ? chipsim::kCmdFdtUp : chipsim::kCmdFdtDown, code); }
    // The first finger up after a start without a base file validates the
    // image base of the empty sensor.
    void ValidateImageBase() {
        Settle();
        const int ups = Count("HandleFdtUp end");
        Report(kCodeUp);
        ASSERT_TRUE(WaitLog("HandleFdtUp end", ups + 1));
        Settle();
        LogicLock lock(ctx_);
        ASSERT_EQ(ctx_->isImageBaseValid, 1u) << log_.Text();
    }
    void FileRequest(u8 type = 4) {
        ASSERT_EQ(LogicFileRequest(ctx_, type, CaptureDone), 1u);
        ASSERT_EQ(ReqOnCaptureData(&fpc_), 1u);
    }
    u32 Field(const u32& f) { return UsbRig::Field(ctx_, f); }
    LogicTimer* Timer() { return reinterpret_cast<SorvelFLogicContext*>(ctx_)->tempDriftTimer; }

    Callbacks callbacks_;
    std::unique_ptr<chipsim::ChipSim> chip_;
    std::unique_ptr<chipsim::Scene> scene_;
    std::shared_ptr<std::atomic<bool>> forceFinger_ = std::make_shared<std::atomic<bool>>(false);
    const FingerPrint* fp_ = nullptr;
    FingerPrintContext* chipCtx_ = nullptr;
    LogicContext* ctx_ = nullptr;
    FpContext fpc_{};
};

// Start: sensor check, TLS, register list, bases of the empty sensor; no
// request, so the sensor sleeps. A finger down with no request arms finger
// up and the drift timer, further downs are skipped, the finger up re-arms
// finger down and stops the timer.
TEST_F(LogicUsbTest, FingerDownWithoutARequest) {
    Start();
    EXPECT_TRUE(sim_->Connected());
    EXPECT_EQ(chip_->ConfigDownloads(), 1);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::Sleep);
    EXPECT_EQ(Field(ctx_->isImageBaseValid), 0u);  // no base file: the first finger up decides

    Settle();
    const u64 captures = chip_->Captures();
    Report(kCodeDown);
    ASSERT_TRUE(WaitLog("HandleFdtDown end", 1));
    Settle();
    EXPECT_TRUE(log_.Contains("no pending request, skip"));
    EXPECT_EQ(Field(ctx_->waitingFingerUp), 1u);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtUp);
    EXPECT_TRUE(chip_->Armed());
    EXPECT_EQ(LogicTimerIsArmed(Timer()), 1u);
    {
        // Armed with the up base the report's samples gave.
        LogicLock lock(ctx_);
        const std::vector<u16> armed = chip_->ArmedBase();
        ASSERT_EQ(armed.size() * 2, static_cast<size_t>(fp_->Info->fdtBaseSize));
        for (size_t i = 0; i < armed.size(); ++i) EXPECT_EQ(armed[i], WqLe16(ctx_->fdtUpBase + 2 * i));
    }

    Report(kCodeDown);
    ASSERT_TRUE(WaitLog("HandleFdtDown end", 2));
    Settle();
    EXPECT_TRUE(log_.Contains("waiting fdt up, skip"));
    EXPECT_EQ(chip_->Captures(), captures);  // skipped downs capture nothing

    Report(kCodeUp);
    ASSERT_TRUE(WaitLog("HandleFdtUp end", 1));
    Settle();
    EXPECT_EQ(Field(ctx_->waitingFingerUp), 0u);
    EXPECT_EQ(LogicTimerIsArmed(Timer()), 0u);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtDown);
    EXPECT_EQ(Field(ctx_->isImageBaseValid), 1u);
}

// A request, then a real finger: the chip reports it, the logic captures
// it, completes the request once with the preprocessed sample and arms
// finger up; the finger leaves, the chip reports that, finger down is armed
// again and nothing more is completed.
TEST_F(LogicUsbTest, FingerDownCompletesTheRequestOnce) {
    Start();
    ValidateImageBase();
    fakealg::script().preprocessQuality = 66;
    fakealg::script().preprocessCoverage = 88;
    FileRequest(4);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtDown);
    const u64 captures = chip_->Captures();

    const int downs = Count("HandleFdtDown end");
    chip_->PlaceFinger({1, 0, 0.9});
    ASSERT_TRUE(WaitLog("HandleFdtDown end", downs + 1));
    Settle();
    EXPECT_EQ(callbacks_.done.load(), 1) << log_.Text();
    EXPECT_GT(chip_->Captures(), captures);
    EXPECT_EQ(WaitForSingleObject(ctx_->captureDoneEvent, 0), WAIT_OBJECT_0);
    {
        LogicLock lock(ctx_);
        EXPECT_EQ(ctx_->requestPending, 0u);
        EXPECT_EQ(ctx_->waitingFingerUp, 1u);
        const u8* s = reinterpret_cast<const u8*>(ctx_->captureSample);
        EXPECT_EQ(s[8], 4);
        EXPECT_EQ(s[88], 0x4A);  // images, study, preprocessed
        EXPECT_EQ(s[88 + 32], 66);
        EXPECT_EQ(s[88 + 33], 88);
        EXPECT_EQ(WqLe16(s + 88 + 110276), chip_->TouchMask());
        // The raw frame is one of the chip's captures of the finger (a
        // capture the hub sent again brings the next one), as 16-bit
        // little-endian pixels.
        bool found = false;
        for (u64 index = captures; index < chip_->Captures() && !found; ++index) {
            chipsim::FrameRequest r;
            r.model = &chip_->model();
            r.fingerPresent = true;
            r.finger = {1, 0, 0.9};
            r.index = index;
            const chipsim::Frame frame = scene_->Render(r);
            ASSERT_EQ(frame.size() * 2, static_cast<size_t>(ctx_->imageBytes));
            found = true;
            for (size_t i = 0; i < frame.size() && found; ++i) found = WqLe16(s + 88 + 40 + 2 * i) == frame[i];
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(memcmp(s + 88 + 40 + ctx_->imageBytes, ctx_->imageBase, ctx_->imageBytes), 0);
        EXPECT_EQ(s[88 + 60440], fakealg::kPreprocessedPixel);
    }
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtUp);
    EXPECT_TRUE(chip_->Armed());

    const int ups = Count("HandleFdtUp end");
    chip_->LiftFinger();
    ASSERT_TRUE(WaitLog("HandleFdtUp end", ups + 1));
    Settle();
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtDown);
    EXPECT_EQ(Field(ctx_->waitingFingerUp), 0u);
    EXPECT_EQ(callbacks_.done.load(), 1);
    EXPECT_EQ(chip_->BadCommands(), 0);
}

// Down, up and down in quick succession while the first down's capture
// completes its request: handled one after the other, in that order.
TEST_F(LogicUsbTest, EventsAreHandledInOrderOneAtATime) {
    Start();
    ValidateImageBase();
    callbacks_.sleepMs = 300;
    FileRequest(2);
    forceFinger_->store(true);
    log_.Clear();
    Report(kCodeDown);
    ASSERT_TRUE(WaitUntil([&] { return callbacks_.inside.load(); })) << log_.Text();
    Report(kCodeUp);
    std::this_thread::sleep_for(30ms);
    Report(kCodeDown);
    ASSERT_TRUE(WaitLog("HandleFdtDown end", 2));
    Settle();
    const std::string log = log_.Text();
    EXPECT_EQ(Banners(log), "DdUuDd");
    EXPECT_EQ(callbacks_.done.load(), 1);
    // The last down had no request: the logic waits for the finger to leave.
    EXPECT_EQ(Field(ctx_->waitingFingerUp), 1u);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtUp);
    EXPECT_EQ(LogicTimerIsArmed(Timer()), 1u);
}

// The drift timer fires while a finger down's handler runs (its request's
// callback is slow): the timer's work waits for the handler and runs after
// it.
TEST_F(LogicUsbTest, DriftTimerWaitsForARunningCapture) {
    Start();
    ValidateImageBase();
    const int downs = Count("HandleFdtDown end");
    Report(kCodeDown);  // no request: the timer is armed (5 s, then 3 s)
    ASSERT_TRUE(WaitLog("HandleFdtDown end", downs + 1));
    const auto armedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(LogicTimerIsArmed(Timer()), 1u);
    Report(kCodeReverse);  // finger down armed again; the timer keeps running
    ASSERT_TRUE(WaitUntil([&] { return Field(ctx_->waitingFingerUp) == 0; }));
    Settle();
    callbacks_.sleepMs = 2500;
    FileRequest(4);
    forceFinger_->store(true);
    std::this_thread::sleep_until(armedAt + 3s);
    log_.Clear();
    Report(kCodeDown);
    ASSERT_TRUE(WaitLog("HandleFdtDown end", 1));
    const u64 runs = LogicTimerRuns(Timer());
    (void)WaitUntil([&] { return LogicTimerRuns(Timer()) != runs; });
    ASSERT_TRUE(log_.Contains("temperature drift check")) << log_.Text();
    const std::string log = log_.Text();
    const size_t downStart = Nth(log, "HandleFdtDown start", 0);
    const size_t expired = Nth(log, "temperature drift timer expired", 0);
    const size_t downEnd = Nth(log, "HandleFdtDown end", 0);
    const size_t check = Nth(log, "temperature drift check", 0);
    EXPECT_LT(downStart, expired);
    EXPECT_LT(expired, downEnd);
    EXPECT_LT(downEnd, check);
    EXPECT_EQ(callbacks_.done.load(), 1);
}

// Stop while a handler runs: it waits for the handler; while the sensor's
// recovery runs, Stop ends the recovery.
TEST_F(LogicUsbTest, StopDuringAHandler) {
    Start();
    ValidateImageBase();
    callbacks_.sleepMs = 500;
    FileRequest(4);
    forceFinger_->store(true);
    Report(kCodeDown);
    ASSERT_TRUE(WaitUntil([&] { return callbacks_.inside.load(); })) << log_.Text();
    StopInfo info{0, 0x5111};
    EXPECT_EQ(SorvelFStop(ctx_, &info), 1u);
    EXPECT_TRUE(callbacks_.finished.load());
    EXPECT_EQ(LogicIsStarted(ctx_), 0u);
    EXPECT_EQ(LogicTimerIsArmed(Timer()), 0u);
    // Events while stopped are dropped.
    const u64 dropped = LogicQueueDropped(ctx_);
    Report(kCodeUp);
    EXPECT_TRUE(WaitUntil([&] { return LogicQueueDropped(ctx_) == dropped + 1; }));

    // Started again, the sensor does not come back after a discharge; Stop
    // ends the recovery before it resets the MCU.
    Start();
    chip_->FailChipIdReads(1000);
    const int resets = sim_->SensorResets();
    chip_->Notice(kCodeReset);
    ASSERT_TRUE(WaitUntil([&] { return sim_->SensorResets() > resets; }));
    EXPECT_EQ(SorvelFStop(ctx_, &info), 1u);
    EXPECT_TRUE(log_.Contains("module exit"));
    EXPECT_EQ(sim_->McuResets(), 0);
}

// Recovery after a discharge and the chip's own reset report.
TEST_F(LogicUsbTest, SensorRecovery) {
    Start();
    // The chip reports a reset: it is reset again and armed for finger down.
    Settle();
    int resets = sim_->SensorResets();
    Report(kCodeReset);
    ASSERT_TRUE(WaitUntil([&] { return chip_->CurrentMode() == chipsim::Mode::FdtDown; }));
    Settle();
    EXPECT_EQ(sim_->SensorResets(), resets + 1);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtDown);

    // A discharge notice: the chip's ID matches on the third try; the
    // register list goes down again and finger down is armed.
    resets = sim_->SensorResets();
    const int downloads = chip_->ConfigDownloads();
    chip_->FailChipIdReads(2);
    chip_->Notice(kCodeReset);
    ASSERT_TRUE(WaitUntil([&] { return chip_->ConfigDownloads() == downloads + 1; }));
    Settle();
    EXPECT_EQ(sim_->SensorResets(), resets + 3);
    EXPECT_EQ(chip_->ConfigDownloads(), downloads + 1);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::FdtDown);
    EXPECT_EQ(sim_->McuResets(), 0);
    EXPECT_EQ(Nth(log_.Text(), "chipId not match", 2), std::string::npos);
    EXPECT_NE(Nth(log_.Text(), "chipId not match", 1), std::string::npos);

    // Ten tries without the right chip: the MCU is reset.
    chip_->FailChipIdReads(1000);
    chip_->Notice(kCodeReset);
    ASSERT_TRUE(WaitUntil([&] { return sim_->McuResets() == 1; }, 30s));
    Settle();
    EXPECT_NE(Nth(log_.Text(), "chipId not match", 11), std::string::npos);
}

// POV images of the MCU: fetched at start (a full image whose first byte is
// 0xFF is an image), the first completes the next request at once without
// arming the chip, a retry takes the second; then none is left.
FpContext* g_fpc = nullptr;
std::atomic<i32> g_retrieved{99};
void RetryInside(void*) {
    ++g_cb->done;
    g_retrieved = ReqOnRetrieveImage(g_fpc, 1, 1);
}

TEST_F(LogicUsbTest, PovImageCompletesARequestWithoutArmingTheChip) {
    logictest::FormatRecorder formatted;
    g_fpc = &fpc_;

    // The MCU holds an image whose first byte is 0xFF (pixel 0 is 0xFFF).
    chipsim::Frame frame(static_cast<size_t>(fp_->Info->imageCols) * fp_->Info->imageRows);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u16>((i * 37 + 5) & 0xFFF);
    frame[0] = 0x0FFF;
    Bytes image(frame.size() * 2);
    for (size_t i = 0; i < frame.size(); ++i) WqPutLe16(&image[2 * i], frame[i]);
    ASSERT_EQ(image[0], 0xFF);
    sim_->SetPovImage(true);
    chip_->ServePovImage(frame);
    Start();
    EXPECT_EQ(PovImageCount(), 3u) << log_.Text();
    EXPECT_TRUE(log_.Contains("pov image required for sign-in"));

    const size_t armings = chip_->Count(chipsim::kCmdFdtDown) + chip_->Count(chipsim::kCmdFdtUp);
    ASSERT_EQ(LogicFileRequest(ctx_, 2, RetryInside), 1u);
    EXPECT_EQ(ReqOnCaptureData(&fpc_), 1u);
    EXPECT_TRUE(log_.Contains("request processed."));
    EXPECT_EQ(callbacks_.done.load(), 1);
    EXPECT_EQ(g_retrieved.load(), 0);
    EXPECT_EQ(chip_->Count(chipsim::kCmdFdtDown) + chip_->Count(chipsim::kCmdFdtUp), armings);
    EXPECT_EQ(PovImageCount(), 0u);
    EXPECT_EQ(Field(ctx_->waitingFingerUp), 1u);
    const std::vector<Bytes> samples = formatted.Samples();
    ASSERT_EQ(samples.size(), 1u);  // the retry's sample
    const AlgSampleRecord* r = reinterpret_cast<const AlgSampleRecord*>(samples[0].data());
    EXPECT_EQ(r->flags & 0x04, 0x04);
    EXPECT_EQ(memcmp(r->rawAndBase, image.data(), image.size()), 0);
    // The request's own sample (from image 0) was the POV's too; the capture
    // sample now holds the retry's.
    EXPECT_EQ(ctx_->captureSample->record.flags & 0x04, 0x04);

    // No image left: the next request arms the chip.
    ASSERT_EQ(LogicFileRequest(ctx_, 2, CaptureDone), 1u);
    EXPECT_EQ(ReqOnCaptureData(&fpc_), 1u);
    EXPECT_EQ(chip_->Count(chipsim::kCmdFdtDown) + chip_->Count(chipsim::kCmdFdtUp), armings + 1);
}

// No base file and readings that never settle (the areas are noisy): the
// bases are measured a bounded number of times, then the start goes on with
// the bases it has.
TEST_F(LogicUsbTest, UnstableReadingsEndTheBaseUpdate) {
    chip_->SetAreaNoise(400);
    Start();
    EXPECT_TRUE(log_.Contains("new base invalid 10 times, keeping the current bases")) << log_.Text();
    EXPECT_GE(chip_->ManualReadings(), 20u);
    EXPECT_LE(chip_->ManualReadings(), 30u);
    EXPECT_EQ(chip_->CurrentMode(), chipsim::Mode::Sleep);
}

}  // namespace

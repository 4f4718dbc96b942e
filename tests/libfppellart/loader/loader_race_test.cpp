// The USB reader keeps delivering the MCU's messages while the device is
// loaded and torn down again: failed loads (the MCU context is freed before
// the final report clears the session's pointers) and session stops (the
// context is freed while a read that passed the stop check may still be in
// it). The simulated MCU streams notices the whole time; under
// AddressSanitizer a read that enters a freed context ends the test.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/fp_context.h"
#include "common/wq_event.h"
#include "loader/dev_loader.h"
#include "log_capture.h"
#include "mcu/mcu_stm32.h"
#include "mcu_sim.h"
#include "mcu_test_support.h"
#include "usb_sim.h"
#include "usb_testbed.h"
#include "usbdev/usb_session.h"

// Every load here fails before the capture logic is looked up: the loader's
// reference to it needs a definition, not the logic.
extern "C" const LogicOps* GetLogic(u32) { return nullptr; }

namespace {

using namespace std::chrono_literals;

constexpr u16 kProduct = 0x5111;
constexpr int kRounds = 100;
constexpr int kStopRounds = 1000;

// The session's copy of what the loader delivers, written the way the
// reader thread reads it.
void Publish(FpContext& fp, const McuModule* module, McuContext* ctx) {
    __atomic_store_n(&fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fp.mcuModule, module, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fp.mcuInterf, module != nullptr ? module->Interf : nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fp.mcuContext, ctx, __ATOMIC_SEQ_CST);
    if (module != nullptr) __atomic_store_n(&fp.mcuLoaded, 1, __ATOMIC_SEQ_CST);
}

struct Session {
    FpContext fp{};
    std::atomic<int> failures{0};
    std::atomic<int> reports{0};
};

void Notify(DevLoaderNotifyInfo* info, void* user) {
    auto* s = static_cast<Session*>(user);
    ++s->reports;
    if (info->result != 0) {
        ++s->failures;
        Publish(s->fp, nullptr, nullptr);
        return;
    }
    Publish(s->fp, info->mcuModule, info->mcuContext);
}

class LoaderRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_shared<mcusim::McuSim>(kProduct);
        bridge_ = std::make_unique<usbsim::UsbSim>(testbed_, sim_);
        sim_->SetUsbHooks([this] { bridge_->Unplug(); }, [this] { bridge_->Replug(); });
        config_ = mcutest::MakeConfig(kProduct);
        session_.fp.config = &config_;
        session_.fp.sessionEvent = CreateEvent(nullptr, 1, 0);
        ASSERT_EQ(usbdevice_prepare(&session_.fp), 0);
        memset(&param_, 0, sizeof(param_));
        param_.ioTarget = session_.fp.usbReader;
        param_.module = &g_stmMcuModule;
        param_.config = &config_;
        streamer_ = std::thread([this] {
            // Re-arm notices as fast as the reader takes them, or with a gap
            // that lets the commands of a load through.
            while (!stop_.load()) {
                sim_->SendMessage(0xC2, {0x00});
                sim_->WaitIdle(100ms);
                std::this_thread::sleep_for(std::chrono::microseconds(gapUs_.load()));
            }
        });
    }

    void TearDown() override {
        stop_ = true;
        if (streamer_.joinable()) streamer_.join();
        SetEvent(session_.fp.sessionEvent);
        if (DevLoaderCurrent() != nullptr) McuDevLoader.Unload();
        if (session_.fp.usbReader != nullptr) usbdevice_release(&session_.fp);
        CloseEvent(session_.fp.sessionEvent);
        sim_->WaitIdle(5s);
        bridge_.reset();
    }

    LogCapture log_{LOG_LEVEL_WARN};
    usbtb::UsbTestbed testbed_;
    std::shared_ptr<mcusim::McuSim> sim_;
    std::unique_ptr<usbsim::UsbSim> bridge_;
    FpConfig config_{};
    Session session_;
    McuContextParam param_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> gapUs_{3000};
    std::thread streamer_;
};

// Every load fails its self check (another platform), so the loader frees
// the MCU context it has already reported before the failure report takes
// it back from the session.
TEST_F(LoaderRaceTest, FailedLoadsWhileTheMcuStreams) {
    sim_->SetVersion("VYX_OTHERCHIP_APP_12335");
    DevLoaderParam param;
    memset(&param, 0, sizeof(param));
    param.ioTarget = session_.fp.usbReader;
    param.config = &config_;
    for (int i = 0; i < kRounds; ++i) {
        McuDevLoader.Load(&param, Notify, &session_);
        ASSERT_EQ(DevLoaderCurrent(), nullptr);
    }
    EXPECT_EQ(session_.failures.load(), kRounds);
    // The reads did reach the loaded contexts (the default notice handler).
    EXPECT_TRUE(log_.Contains("IoEvtNoticeStub"));
}

// The session stop's order: reads are turned away, then the device goes.
// A read that passed the check before the stop is still inside the context.
TEST_F(LoaderRaceTest, SessionStopsWhileTheMcuStreams) {
    gapUs_ = 0;
    for (int i = 0; i < kStopRounds; ++i) {
        ResetEvent(session_.fp.sessionEvent);
        McuContext* ctx = g_stmMcuModule.CreateContext(&param_);
        ASSERT_NE(ctx, nullptr);
        Publish(session_.fp, &g_stmMcuModule, ctx);
        std::this_thread::sleep_for(std::chrono::microseconds((i * 397) % 3000));
        SetEvent(session_.fp.sessionEvent);
        g_stmMcuModule.StopContext(ctx);
        g_stmMcuModule.FreeContext(ctx);
    }
    EXPECT_TRUE(log_.Contains("receive exit"));
}

}  // namespace

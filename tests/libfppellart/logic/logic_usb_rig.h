// What the capture logic's USB tests share: the product's USB reader on a
// umockdev testbed with the simulated MCU and its TLS end, the key settings
// at their fixed path, a private base file, and waits on the logic's log
// and event queue. A test's fixture adds its chip and builds the logic
// (Open, then its own set-up); at its end the fixture stops the MCU
// (StopMcu), frees its logic, closes the link, frees its chip, then Close
// undoes the rest.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "key_settings_env.h"
#include "log_capture.h"
#include "logic/logic_events.h"
#include "mcu/mcu_stm32.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "sensor/base_file.h"
#include "tls/tls_link.h"

namespace logictest {

// Index of the n-th (from 0) place holding text in the log, or npos.
inline size_t Nth(const std::string& log, const std::string& text, int n) {
    size_t at = 0;
    for (int i = 0;; ++i) {
        at = log.find(text, at);
        if (at == std::string::npos || i == n) return at;
        at += text.size();
    }
}

class UsbRig {
public:
    // The rig up to an open link; false (with the reason) when it cannot be.
    ::testing::AssertionResult Open() {
        if (!mcufwsim::InstallKeySettings()) {
            return ::testing::AssertionFailure() << "run inside tests/support/isolate.sh with the key settings";
        }
        TlsLinkKeyReset();
        TlsPendingDrop();
        saved_ = g_deviceConfig;
        char tmpl[] = "/tmp/fp-logic-usb.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return ::testing::AssertionFailure() << "no temporary folder";
        dir_ = tmpl;
        if (SetBaseFilePath((dir_ + "/pellart.dat").c_str()) != 1u) return ::testing::AssertionFailure() << "base file";
        sim_ = std::make_shared<mcusimtls::TlsMcuSim>(0x5111);
        if (!link_.Open(sim_)) return ::testing::AssertionFailure() << "link";
        return ::testing::AssertionSuccess();
    }
    // The MCU's pool ends first (no event reaches the logic any more).
    void StopMcu() {
        if (link_.ctx != nullptr) g_stmMcuModule.StopContext(link_.ctx);
    }
    void Close() {
        TlsPendingDrop();
        TlsLinkKeyReset();
        g_deviceConfig = saved_;
        (void)DeleteBaseFile();
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    template <typename F>
    static bool WaitUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    int Count(const std::string& text) const {
        const std::string log = log_.Text();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // Waits for the n-th line holding text (counted from 1).
    bool WaitLog(const std::string& text, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return WaitUntil([&] { return Nth(log_.Text(), text, n - 1) != std::string::npos; }, timeout);
    }
    // Until the logic has handled what came (handlers send commands whose
    // replies bring events of their own, manual readings for one).
    static void Settle(LogicContext* ctx) {
        u64 seen = LogicQueueHandled(ctx);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            LogicQueueWaitIdle(ctx);
            const u64 now = LogicQueueHandled(ctx);
            if (now == seen) return;
            seen = now;
        }
    }
    // A field of the context, read under the logic mutex.
    static u32 Field(LogicContext* ctx, const u32& f) {
        LogicLock lock(ctx);
        return f;
    }

    LogCapture log_;
    DeviceConfig saved_{};
    std::string dir_;
    mcutest::UsbLink link_;
    std::shared_ptr<mcusimtls::TlsMcuSim> sim_;
};

}  // namespace logictest

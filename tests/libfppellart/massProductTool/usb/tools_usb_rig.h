// A started device for the production tools' tests: the product's USB
// reader on a umockdev testbed, the simulated MCU with its TLS end, a
// simulated chip with realistic frames, the F-series capture logic started
// as the library starts it, and the library context the tools reach
// (g_fpContextTools). The MCU operations the tools call go through a table that
// counts them and can fail them on request (the device misbehaving); all
// else is the product's. An operator can be simulated: a thread that puts
// a finger on the sensor whenever the chip waits for one and lifts it when
// the chip waits for it to leave.
//
// Runs only inside the isolation runner (the key settings at their path).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chip_scene.h"
#include "chip_sim.h"
#include "common/fp_context.h"
#include "logic/logic_context.h"
#include "logic_usb_rig.h"

namespace toolstest {

class UsbRig {
public:
    UsbRig() = default;
    ~UsbRig();
    UsbRig(const UsbRig&) = delete;
    UsbRig& operator=(const UsbRig&) = delete;

    // Brings the device up with the chip of that ID and starts the logic;
    // false (with the reason in why) when something failed.
    bool Open(u32 chipId, std::string* why);
    void Close();

    // ---- the scene ----
    // Frames the chip delivers next, before the scene's own (one per capture).
    void QueueFrame(const chipsim::Frame& frame);
    size_t QueuedFrames();
    // The operator: places finger (of the synthetic generator) whenever the
    // chip is armed for finger down, lifts it whenever it is armed for
    // finger up. The finger can be changed while it runs.
    void StartOperator(int finger);
    void SetOperatorFinger(int finger);
    void StopOperator();
    int Touches() const { return touches_.load(); }

    // ---- MCU operations through the counting table ----
    struct Counts {
        std::atomic<int> resetMcu{0};
        std::atomic<int> setDrvState{0};
        std::atomic<int> startTls{0};
        std::atomic<int> updateFirmware{0};
        std::atomic<int> versionReads{0};
        std::atomic<u32> forceFlagSeen{0};  // forceFirmwareUpdate while UpdateFirmware ran
    };
    Counts counts;
    // The next n version reads fail (as a link that does not answer).
    std::atomic<int> failVersionReads{0};
    // What the scripted forced update leaves as the boot loader's version.
    std::string iapVersion = "IAP_V1.2.3";
    std::atomic<bool> updateFails{false};

private:
    // The link, key settings, base file and log of the capture logic's USB
    // tests.
    logictest::UsbRig base_;

public:
    LogCapture& log = base_.log_;
    mcutest::UsbLink& link = base_.link_;
    std::shared_ptr<mcusimtls::TlsMcuSim>& sim = base_.sim_;
    std::unique_ptr<chipsim::ChipSim> chip;
    std::unique_ptr<chipsim::Scene> scene;
    const FingerPrint* fp = nullptr;
    FingerPrintContext* chipCtx = nullptr;
    LogicContext* ctx = nullptr;
    FpContext fpc{};
    McuInterf mcu{};

private:
    std::mutex mutex_;
    std::deque<chipsim::Frame> queue_;
    std::thread operator_;
    std::atomic<bool> operatorRun_{false};
    std::atomic<int> finger_{1};
    std::atomic<int> touches_{0};
    bool opened_ = false;
};

// Waits until done() holds or the time is up.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return logictest::UsbRig::WaitUntil(done, timeout);
}

}  // namespace toolstest

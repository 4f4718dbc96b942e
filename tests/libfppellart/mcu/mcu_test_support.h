// Helpers of the MCU link tests: a test chip descriptor whose parsers are
// scripted, an event recorder for the MCU's event table, and two links
// between an STM32 MCU context and the simulated MCU: in process (frames go
// straight to the simulator, its messages straight to the frame reader) and
// over USB (the product's USB reader on a umockdev testbed).
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fp_context.h"
#include "mcu/mcu_context.h"
#include "mcu_sim.h"
#include "usb_sim.h"

namespace mcutest {

using Bytes = std::vector<uint8_t>;

// ---- test chip --------------------------------------------------------------
constexpr u32 kFdtBaseSize = 8;

struct ChipScript {
    std::atomic<u32> intBits{0x80};      // what FpParseInt reports
    std::atomic<bool> refuseInt{false};
    std::atomic<int> upBaseCalls{0};
    std::atomic<int> downBaseCalls{0};
    std::atomic<int> imageParses{0};
    // Decrypted copies the image parser found tied to its message: equal to
    // its input, or not.
    std::atomic<int> tiedCopies{0};
    std::atomic<int> wrongCopies{0};
};
ChipScript& Chip();
const FingerPrint* TestChipDescriptor();

// ---- events -------------------------------------------------------------------
struct Event {
    std::string kind;  // "fdt", "notice", "image", "tls", "power"
    u32 bits = 0;      // fdt event bits / notice flags
    u32 value = 0;     // fdt touch flag / notice value
    u32 status = 0;    // notice interrupt status / ack power lost
    Bytes data;        // fdt base / image data
};

class EventLog {
public:
    static const IoEvtTable kTable;
    std::vector<Event> Events();
    bool WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds timeout);
    void Add(Event e);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

FpConfig MakeConfig(u16 productId);

// ---- in-process link ------------------------------------------------------------
// An STM32 MCU context wired to the simulated MCU without USB: the hub's
// frame writer hands the 64-byte packets to the simulator, and a pump
// thread (playing the USB reader) feeds its messages to the frame reader.
class InProcessLink {
public:
    explicit InProcessLink(u16 productId = 0x5111);
    ~InProcessLink();
    InProcessLink(const InProcessLink&) = delete;
    InProcessLink& operator=(const InProcessLink&) = delete;

    const McuInterf& Mcu() const;
    McuContext* ctx = nullptr;
    std::shared_ptr<mcusim::McuSim> sim;
    EventLog events;

private:
    static u32 SendCmd(void* ctx, void* target, u16 cmd, const u8* out, u16 outLen, u32 withChecksum);
    void Pump();
    FpConfig config_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool wake_ = false;
    bool quit_ = false;
    std::thread pump_;
};

// ---- link over USB ------------------------------------------------------------------
// An STM32 MCU context on the product's USB reader and session glue, with
// the simulated MCU behind the simulated sensor bridge of a umockdev
// testbed; an MCU reset makes the bridge leave and rejoin the bus. Create
// the test's LogCapture before Open and end it after Close: the reader and
// the pool log through it.
class UsbLink {
public:
    UsbLink();
    ~UsbLink();
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    // Brings the link up with this MCU (default: a fresh McuSim of the
    // keyboard); dataDir names the directory of the key cache. beforeReplug
    // runs when the MCU comes back after a reset, before the bridge rejoins.
    bool Open(std::shared_ptr<mcusim::McuSim> mcu = nullptr, const std::string& dataDir = "",
              std::function<void()> beforeReplug = nullptr);
    void Close();

    const McuInterf& Mcu() const;
    McuContext* ctx = nullptr;
    std::shared_ptr<mcusim::McuSim> sim;
    std::unique_ptr<usbsim::UsbSim> bridge;
    FpConfig config;
    FpContext fp{};
    EventLog events;

private:
    std::unique_ptr<usbtb::UsbTestbed> testbed_;
};

}  // namespace mcutest

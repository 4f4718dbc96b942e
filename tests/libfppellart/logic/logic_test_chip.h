// A scripted chip and MCU for the capture logic's in-process tests: a chip
// descriptor of a small sensor whose operations record what they were asked
// and answer what the test scripted, an MCU interface likewise, and a
// logic context built over them the way the device loader builds one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "algorithm/alg_adapter.h"
#include "common/fp_context.h"
#include "logic/logic_context.h"

namespace logictest {

using Bytes = std::vector<u8>;

// The test sensor: 8 x 6 pixels, 4 finger-detect areas, 32 OTP bytes.
constexpr u8 kCols = 8;
constexpr u8 kRows = 6;
constexpr u32 kImageBytes = kCols * kRows * 2;
constexpr u32 kFdtBaseSize = 8;
constexpr u32 kOtpSize = 32;
constexpr u32 kChipId = 0x7788;

// What the scripted chip and MCU did and will answer. Reset() before each test.
struct Script {
    std::mutex mutex;
    std::vector<std::string> calls;  // in order: "down", "up", "sleep", "image", "manual", ...
    Bytes otp = Bytes(kOtpSize, 0x11);
    bool otpCheckOk = true;
    bool imageOk = true;
    Bytes image = Bytes(kImageBytes, 0x20);  // what a capture delivers
    Bytes manual = Bytes(kFdtBaseSize, 0x40);  // a manual reading
    u16 lastUpFlag = 0;      // the touch flag FpCalcFdtUpBase got
    Bytes lastUpInput;       // and the reading it got
    bool retrieveOk = true;  // McuInterf RetrieveImage
    Bytes retrieved = Bytes(kImageBytes, 0x33);
    int retrieves = 0;
    // The HV series: captures deliver these frames in turn (then image);
    // what each capture and manual reading was asked.
    std::vector<Bytes> hvFrames;
    Bytes manualTxOff;  // a reading with the transmitter off (empty: manual)
    struct HvCapture {
        u32 txOn, regSelect, adjust, extra;
        const u16* dacs;
        const void* base;
    };
    std::vector<HvCapture> hvCaptures;
    std::vector<u32> manualTx;  // the Tx flag of each manual reading

    void Note(const std::string& s) {
        std::lock_guard<std::mutex> l(mutex);
        calls.push_back(s);
    }
    size_t Count(const std::string& s) {
        std::lock_guard<std::mutex> l(mutex);
        size_t n = 0;
        for (const std::string& c : calls) n += c == s ? 1 : 0;
        return n;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(mutex);
        return calls;
    }
};
Script& S();
void Reset();

const FingerPrint* TestChip();
const McuModule* TestMcu();

// A logic context of a series (the F series by default) over the scripted
// chip (NULL when the creation failed); freed by the destructor. The chip
// context carries the limits an HV OTP would give.
class Context {
public:
    explicit Context(const LogicOps* series = nullptr);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    LogicContext* ctx = nullptr;
    FingerPrintContext* chip = nullptr;
    FpContext fp{};  // the library context the request side is handed
    const LogicOps* ops = nullptr;
};

// Chip-context limits of the scripted chip as an HV chip.
constexpr u16 kHvFdtDelta = 10;
constexpr u16 kHvSimilarity = 8;
constexpr u16 kHvImageDelta = 200;

// While it lives the algorithm adapter's table is one whose FormatImage
// keeps a copy of every sample it is handed (and accepts it).
class FormatRecorder {
public:
    FormatRecorder();
    ~FormatRecorder();
    FormatRecorder(const FormatRecorder&) = delete;
    FormatRecorder& operator=(const FormatRecorder&) = delete;
    std::vector<Bytes> Samples();

private:
    AlgInterf interf_{};
    AlgOps ops_{};
    const AlgOps* saved_ = nullptr;
};

}  // namespace logictest

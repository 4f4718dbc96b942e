// An MCU context without a device for the targets that feed the MCU
// drivers' readers: either driver's context on an I/O hub whose writes go
// to the target's own McuIo table, a chip descriptor whose parsers hand on
// what the dispatcher gives them (so that every byte range it passes is
// read and seen by AddressSanitizer) or a real chip, and an event table
// that reads every record it is handed. The target's thread plays the USB
// reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/fp_context.h"
#include "mcu/mcu_context.h"

namespace fpfuzz {

constexpr uint16_t kKeyboard = 0x5111;
constexpr uint16_t kBuiltIn = 0x4301;

// The checking chip: image and NAV messages are handed on as they came
// (behind the five bytes the dispatcher skips), an interrupt code reports
// its own low 11 bits as event bits (0xFFFF is refused), the finger-detect
// bases are the samples read and copied. Its finger-detect base size.
const FingerPrint* CheckingChip();
constexpr uint32_t kCheckingFdtBaseSize = 8;

class McuLink {
public:
    // olbrin: the first driver, else the STM32 one; chip: the descriptor
    // the context dispatches to (NULL: the checking chip); io and target:
    // what the hub's writes call.
    McuLink(bool olbrin, uint16_t product, const FingerPrint* chip, const McuIo& io, void* target);
    ~McuLink();
    McuLink(const McuLink&) = delete;
    McuLink& operator=(const McuLink&) = delete;

    McuContext* ctx() const { return ctx_; }
    IoHub* hub() const { return ctx_->io.hub; }
    bool Olbrin() const { return olbrin_; }
    const McuInterf& Mcu() const { return *module_->Interf; }
    // One read of the USB reader, into the driver's reader.
    uint32_t Read(const uint8_t* bytes, size_t size);
    // Waits until every message handed to the pool has been dispatched.
    void Drain();
    // Stops the context (its hub and pool); the destructor does it too.
    void Stop();

    // Called with the data of every image event (on the pool's threads).
    std::function<void(const uint8_t* data, uint32_t size)> onImage;

private:
    bool olbrin_;
    bool stopped_ = false;
    const McuModule* module_;
    FpConfig config_{};
    FingerPrintContext* chipContext_ = nullptr;
    const FingerPrint* chip_ = nullptr;
    McuContext* ctx_ = nullptr;
};

}  // namespace fpfuzz

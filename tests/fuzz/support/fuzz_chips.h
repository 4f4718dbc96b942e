// The chips of the sensor library for targets that read chip data: a
// descriptor picked by an input byte, and a chip context without a link.
#pragma once

#include <cstdint>

#include "fuzz_support.h"
#include "sensor/fp_impl.h"

namespace fpfuzz {

inline const FingerPrint* ChipOf(uint8_t byte) { return FingerPrintList[byte % FP_CHIP_LIST_SIZE]; }

// A context of the descriptor on a hub of its own whose target is never
// reached (no input here makes the chip code talk to the chip).
class ChipContext {
public:
    explicit ChipContext(const FingerPrint* fp) : fp_(fp) {
        static int target;
        FingerPrintCreateParam param{fp, nullptr, &target};
        ctx_ = fp->CreateContext(&param);
        if (ctx_ == nullptr) Die("no chip context for", fp->Info->name);
    }
    ~ChipContext() { fp_->FreeContext(ctx_); }
    ChipContext(const ChipContext&) = delete;
    ChipContext& operator=(const ChipContext&) = delete;

    FingerPrintContext* get() const { return ctx_; }
    const FpInterf& F() const { return *fp_->Interf; }
    const FingerPrintInfo& Info() const { return *fp_->Info; }

private:
    const FingerPrint* fp_;
    FingerPrintContext* ctx_ = nullptr;
};

}  // namespace fpfuzz

// A storage session of the template-file target and its seeds: the
// template root in the scratch folder with one account directory, a
// library context for one product, and an MCU that gives a fixed
// production value (the keyboard's template key comes from it).
#pragma once

#include <cstring>
#include <string>

#include "common/fp_context.h"
#include "common/mcu_interf.h"
#include "fuzz_support.h"
#include "mcu/mcu_context.h"
#include "storage/storage_adapter.h"

namespace templatefuzz {

constexpr uint16_t kKeyboard = 0x5111;
constexpr uint16_t kBuiltIn = 0x5125;
// The head byte of an input: bit 0 keyboard.
constexpr uint8_t kKeyboardBit = 1;
constexpr const char* kAccount = "account";

inline u32 ProductionR(McuContext*, u8* out, u32 length) {
    for (u32 i = 0; i < length; ++i) out[i] = static_cast<u8>(0xA0 + i);
    return 1;
}

class Session {
public:
    Session(uint16_t product, const std::string& root) : root_(root) {
        mcu_.GetProductionR = ProductionR;
        config_.usbVendorId = 0x27C6;
        config_.usbProductId = product;
        snprintf(config_.templateRoot, sizeof(config_.templateRoot), "%s", root.c_str());
        ctx_.config = &config_;
        ctx_.mcuInterf = &mcu_;
        ctx_.mcuContext = &mcuContext_;
        ctx_.engine = &engine_;
        if (SAadapter_create(&handle_) != SA_OK || SAadapter_init(handle_, &ctx_) != SA_OK)
            fpfuzz::Die("storage session did not start in", root);
        ctx_.storage = handle_;
    }
    ~Session() {
        SAadapter_unload_tmpls(handle_);
        SAadapter_free(&handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void* Handle() const { return handle_; }
    FpContext& Context() { return ctx_; }
    std::string AccountDir() const { return root_ + "/" + kAccount; }

private:
    std::string root_;
    McuInterf mcu_{};
    McuContext mcuContext_{};
    FpConfig config_{};
    FpContext ctx_{};
    char engine_ = 0;
    void* handle_ = nullptr;
};

}  // namespace templatefuzz

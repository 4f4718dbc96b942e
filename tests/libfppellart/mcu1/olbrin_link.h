// The first MCU driver's context on the product's USB reader (already on a
// simulated bridge), wired the way a loaded session routes reads to it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include "common/fp_context.h"
#include "mcu1/mcu_olbrin.h"
#include "mcu_test_support.h"
#include "usbdev/usb_session.h"

namespace olbrintest {

// Opens the reader and the context; NULL on failure (with a test failure).
inline McuContext* Open(FpContext& fp, FpConfig& config, mcutest::EventLog& events) {
    config = mcutest::MakeConfig(0x5111);
    fp.config = &config;
    EXPECT_EQ(usbdevice_prepare(&fp), 0);
    if (fp.usbReader == nullptr) return nullptr;
    McuContextParam param;
    memset(&param, 0, sizeof(param));
    param.ioTarget = fp.usbReader;
    param.module = &g_olbrinMcuModule;
    param.config = &config;
    McuContext* ctx = g_olbrinMcuModule.CreateContext(&param);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) return nullptr;
    g_olbrinMcuModule.SetEventCallbacks(ctx, &mcutest::EventLog::kTable, &events);
    g_olbrinMcuModule.SetFp(ctx, mcutest::TestChipDescriptor(), nullptr);
    fp.mcuModule = &g_olbrinMcuModule;
    fp.mcuInterf = g_olbrinMcuModule.Interf;
    fp.mcuContext = ctx;
    __atomic_store_n(&fp.mcuLoaded, 1, __ATOMIC_SEQ_CST);
    return ctx;
}

// Turns reads away, stops the context, releases USB, frees the context.
inline void Close(FpContext& fp, McuContext*& ctx, bool stopTls) {
    __atomic_store_n(&fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
    if (ctx != nullptr) {
        if (stopTls) g_olbrinMcuInterf.StopTls(ctx);
        g_olbrinMcuModule.StopContext(ctx);
    }
    if (fp.usbReader != nullptr) usbdevice_release(&fp);
    if (ctx != nullptr) g_olbrinMcuModule.FreeContext(ctx);
    ctx = nullptr;
}

}  // namespace olbrintest

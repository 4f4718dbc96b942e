// An STM32 MCU context on the product's USB reader, connected through the
// simulated sensor bridge on a umockdev testbed to the simulated MCU with
// its TLS client.
#pragma once

#include <string.h>

#include <chrono>
#include <memory>

#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "mcutls/mcu_tls.h"
#include "usb_sim.h"
#include "usbdev/usb_session.h"

namespace tlstest {

struct LinkRig {
  usbtb::UsbTestbed testbed;
  std::shared_ptr<mcusimtls::TlsMcuSim> sim;
  std::unique_ptr<usbsim::UsbSim> bridge;
  FpConfig config{};
  FpContext fp{};
  McuContext* ctx = nullptr;
  mcutest::EventLog events;

  // true when the reader and the MCU context are up.
  bool Open() {
    sim = std::make_shared<mcusimtls::TlsMcuSim>(0x5111);
    bridge = std::make_unique<usbsim::UsbSim>(testbed, sim);
    sim->SetUsbHooks([this] { bridge->Unplug(); }, [this] { bridge->Replug(); });
    config = mcutest::MakeConfig(0x5111);
    fp.config = &config;
    if (usbdevice_prepare(&fp) != 0) return false;
    McuContextParam param;
    memset(&param, 0, sizeof(param));
    param.ioTarget = fp.usbReader;
    param.module = &g_stmMcuModule;
    param.config = &config;
    ctx = g_stmMcuModule.CreateContext(&param);
    if (ctx == nullptr) return false;
    g_stmMcuModule.SetEventCallbacks(ctx, &mcutest::EventLog::kTable, &events);
    g_stmMcuModule.SetFp(ctx, mcutest::TestChipDescriptor(), nullptr);
    fp.mcuModule = &g_stmMcuModule;
    fp.mcuInterf = g_stmMcuModule.Interf;
    fp.mcuContext = ctx;
    __atomic_store_n(&fp.mcuLoaded, 1, __ATOMIC_SEQ_CST);
    return true;
  }

  void Close() {
    __atomic_store_n(&fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
    if (ctx != nullptr) {
      McuStopTls(ctx);
      g_stmMcuModule.StopContext(ctx);
    }
    if (fp.usbReader != nullptr) usbdevice_release(&fp);
    if (ctx != nullptr) g_stmMcuModule.FreeContext(ctx);
    ctx = nullptr;
    if (sim != nullptr) sim->WaitIdle(std::chrono::seconds(3));
    bridge.reset();
  }
};

}  // namespace tlstest

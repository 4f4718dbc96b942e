// An STM32 MCU context on the product's USB reader, connected through the
// simulated sensor bridge on a umockdev testbed to the simulated MCU with
// its TLS client: the MCU tests' USB link with the TLS simulator, ending the
// TLS session before the link goes.
#pragma once

#include <memory>

#include "mcu/mcu_context.h"
#include "mcu_test_support.h"
#include "mcu_tls_sim.h"
#include "mcutls/mcu_tls.h"

namespace tlstest {

struct LinkRig {
  mcutest::UsbLink link;
  std::shared_ptr<mcusimtls::TlsMcuSim> sim;
  McuContext* ctx = nullptr;
  mcutest::EventLog& events = link.events;

  // true when the reader and the MCU context are up.
  bool Open() {
    sim = std::make_shared<mcusimtls::TlsMcuSim>(0x5111);
    const bool up = link.Open(sim);
    ctx = link.ctx;
    return up;
  }

  // Reads are turned away before the TLS session ends.
  void Close() {
    __atomic_store_n(&link.fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
    if (link.ctx != nullptr) McuStopTls(link.ctx);
    link.Close();
    ctx = nullptr;
  }
};

}  // namespace tlstest

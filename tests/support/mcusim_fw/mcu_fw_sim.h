// The firmware and key-store behaviour of the simulated MCU on the USB
// bridge: version (0xA8), erase (0xA4), firmware frames (0xF0) and check
// (0xF4), production read (0xE4) and write (0xE0), answered from a
// firmware model and a key store. The restart after an MCU reset reaches
// the model through Restarted(), which the test calls from the bridge's
// re-plug hook (the MCU comes back running what it restarted into).
#pragma once

#include "fw_model.h"
#include "key_store.h"
#include "mcu_sim.h"

namespace mcufwsim {

class McuFwSim {
 public:
  McuFwSim(mcusim::McuSim& sim, FwModel& fw, KeyStore& keys);
  void Restarted() { fw_.Restart(); }

 private:
  FwModel& fw_;
  KeyStore& keys_;
};

}  // namespace mcufwsim

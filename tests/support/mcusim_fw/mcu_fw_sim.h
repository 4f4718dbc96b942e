// The firmware and key-store behaviour of the simulated MCU on the USB
// bridge: version (0xA8), erase (0xA4), firmware frames (0xF0) and check
// (0xF4), production read (0xE4) and write (0xE0), answered from a
// firmware model and a key store. The restart after an MCU reset reaches
// the model through Restarted(), which the test calls from the bridge's
// re-plug hook (the MCU comes back running what it restarted into).
#pragma once

#include <functional>
#include <mutex>

#include "fw_model.h"
#include "key_store.h"
#include "mcu_sim.h"

namespace mcufwsim {

class McuFwSim {
 public:
  using KeyListener = std::function<void(const Bytes& psk)>;

  McuFwSim(mcusim::McuSim& sim, FwModel& fw, KeyStore& keys);
  void Restarted() { fw_.Restart(); }
  // The MCU's TLS end: told the key the MCU holds now (if any) and again
  // after every key the MCU accepts, so that its next connection uses it.
  // Called outside the simulator's lock.
  void SetKeyListener(KeyListener listener);

 private:
  void NotifyKey();

  FwModel& fw_;
  KeyStore& keys_;
  std::mutex listenerMutex_;
  KeyListener listener_;
};

}  // namespace mcufwsim

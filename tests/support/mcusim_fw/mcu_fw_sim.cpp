/*
 * Registers one handler per opcode on the simulator, each passing the payload to the firmware
 * model or the key store and wrapping the result as a reply. An accepted key write also tells the
 * listener the new key. The simulator's handlers keep references, so the model and the store must
 * outlive their use.
 */
#include "mcu_fw_sim.h"

namespace mcufwsim {

namespace {

mcusim::Response Reply(uint8_t code, Bytes data) { return mcusim::Response{true, code, std::move(data), nullptr}; }

}  // namespace

McuFwSim::McuFwSim(mcusim::McuSim& sim, FwModel& fw, KeyStore& keys) : fw_(fw), keys_(keys) {
  sim.SetHandler(0xA8, [this](const mcusim::Command&) { return Reply(0xA8, fw_.OnVersion()); });
  sim.SetHandler(0xA4, [this](const mcusim::Command& c) { return Reply(0xA4, fw_.OnErase(c.payload)); });
  sim.SetHandler(0xF0, [this](const mcusim::Command& c) {
    Bytes reply;
    if (!fw_.OnFrame(c.payload, &reply)) return mcusim::Response{};
    return Reply(0xF0, reply);
  });
  sim.SetHandler(0xF4, [this](const mcusim::Command& c) { return Reply(0xF4, fw_.OnCheck(c.payload)); });
  sim.SetHandler(0xE4, [this](const mcusim::Command& c) { return Reply(0xE4, keys_.OnRead(c.payload)); });
  sim.SetHandler(0xE0, [this](const mcusim::Command& c) {
    mcusim::Response r = Reply(0xE0, keys_.OnWrite(c.payload));
    // Only the accepting status 0x00 schedules the notice; a refused write leaves the listener
    // alone.
    if (r.reply == Bytes{0x00}) r.after = [this] { NotifyKey(); };
    return r;
  });
}

void McuFwSim::SetKeyListener(KeyListener listener) {
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = std::move(listener);
  }
  // Hands over a key stored before the listener came. The lock above is released first because
  // NotifyKey takes it again.
  NotifyKey();
}

void McuFwSim::NotifyKey() {
  const Bytes psk = keys_.Psk();
  std::lock_guard<std::mutex> lock(listenerMutex_);
  // The listener runs with listenerMutex_ held, so it must not call SetKeyListener.
  if (listener_ && !psk.empty()) listener_(psk);
}

}  // namespace mcufwsim

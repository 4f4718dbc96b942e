/*
 * Sets up a simulated MCU by swapping its version text and a few opcode handlers, and puts a
 * bridge in front that rewrites its outgoing TLS frames. Host packets pass straight through to the
 * MCU. In the other direction, the MCU's wake callback drains its queue, and each item is pushed
 * on as an error, unchanged, or rebuilt with the prefix.
 */
#include "mcu_sim_drv1.h"

#include <stdexcept>

namespace mcusim::drv1 {

void Configure(McuSim& sim, const Bytes& povImage) {
  sim.SetVersion(kVersion);
  auto ack = [](const Command&) { return Response{true, std::nullopt, {}, nullptr}; };
  sim.SetHandler(0x00, ack);
  sim.SetHandler(0xC4, [](const Command& c) {
    // A payload of any other size gets a default Response, which neither acknowledges nor replies.
    return c.payload.size() == 2 ? Response{true, std::nullopt, {}, nullptr} : Response{};
  });
  sim.SetHandler(0xC8, ack);
  sim.SetHandler(0xAC, ack);
  sim.SetHandler(0xAE, [](const Command& c) {
    return c.payload.size() == 3 && c.payload[0] == c.payload[2] ? Response{true, std::nullopt, {}, nullptr}
                                                                  : Response{};
  });
  sim.SetHandler(0xD2, [povImage](const Command&) { return Response{true, uint8_t{0x20}, povImage, nullptr}; });
}

// The header's length counts prefix and record: a 100-byte record gives 109, sent as 6D 00, in a
// 113-byte frame.
Bytes PrefixedTlsFrame(const Bytes& prefix, const Bytes& record) {
  if (prefix.size() != kPrefixSize) throw std::invalid_argument("prefix is 9 bytes");
  const size_t length = prefix.size() + record.size();
  Bytes f;
  f.push_back(kPrefixedTlsFrame);
  f.push_back(static_cast<uint8_t>(length & 0xFF));
  f.push_back(static_cast<uint8_t>((length >> 8) & 0xFF));
  f.push_back(wire::HeaderSum(kPrefixedTlsFrame, static_cast<uint16_t>(length)));
  f.insert(f.end(), prefix.begin(), prefix.end());
  f.insert(f.end(), record.begin(), record.end());
  return f;
}

PrefixingBridge::PrefixingBridge(std::shared_ptr<usbsim::DeviceModel> mcu) : mcu_(std::move(mcu)) {
  mcu_->SetWake([this] { Forward(); });
}

// The callback captures this and the MCU is shared, so it may outlive the bridge.
PrefixingBridge::~PrefixingBridge() { mcu_->SetWake(nullptr); }

int PrefixingBridge::OnBulkOut(const Bytes& bytes) { return mcu_->OnBulkOut(bytes); }

void PrefixingBridge::SetPrefix(std::optional<Bytes> prefix) {
  if (prefix && prefix->size() != kPrefixSize) throw std::invalid_argument("prefix is 9 bytes");
  std::lock_guard<std::mutex> lock(mutex_);
  prefix_ = std::move(prefix);
}

size_t PrefixingBridge::PrefixedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return prefixed_;
}

// Takes what the MCU queued for the host, in order.
void PrefixingBridge::Forward() {
  // Held across pop and push: otherwise two threads could each pop an item and push them in
  // swapped order.
  std::lock_guard<std::mutex> order(forward_);
  usbsim::InItem item;
  while (mcu_->PopIn(&item)) {
    if (item.status != 0) {
      PushInError(item.status);
      continue;
    }
    Bytes out = std::move(item.bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The old 4-byte header is dropped because the type and length both change.
      if (prefix_ && out.size() >= 4 && out[0] == wire::kTlsFrame) {
        out = PrefixedTlsFrame(*prefix_, Bytes(out.begin() + 4, out.end()));
        ++prefixed_;
      }
    }
    PushIn(std::move(out));
  }
}

}  // namespace mcusim::drv1

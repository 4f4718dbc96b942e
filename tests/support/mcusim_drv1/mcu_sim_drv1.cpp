#include "mcu_sim_drv1.h"

#include <stdexcept>

namespace mcusim::drv1 {

void Configure(McuSim& sim, const Bytes& povImage) {
  sim.SetVersion(kVersion);
  auto ack = [](const Command&) { return Response{true, std::nullopt, {}, nullptr}; };
  sim.SetHandler(0x00, ack);
  sim.SetHandler(0xC4, [](const Command& c) {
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

}  // namespace mcusim::drv1

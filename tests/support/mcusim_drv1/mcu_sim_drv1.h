// A setting of the simulated MCU: the earlier MCU platform that the first
// MCU driver speaks to. Its version names the QN540SEC platform, it
// acknowledges the no-op, takes the driver state (0xC4), the SSO bytes
// (0xC8), the POV settings (0xAC) and the EC control bytes (0xAE), answers
// the POV request (0xD2) with an image message (0x20), and sends TLS frames
// that may carry a plain prefix (type 0xB2).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcu_sim.h"

namespace mcusim::drv1 {

inline constexpr char kVersion[] = "VYX4102_QN540SEC_APP_10009";
inline constexpr uint8_t kPrefixedTlsFrame = 0xB2;
inline constexpr size_t kPrefixSize = 9;

// Turns sim into the earlier platform; povImage is the payload of the
// image message that answers the POV request.
void Configure(McuSim& sim, const Bytes& povImage);

// A TLS frame with the 9-byte plain prefix before the record.
Bytes PrefixedTlsFrame(const Bytes& prefix, const Bytes& record);

// The bridge of the earlier platform in front of a simulated MCU: what the
// host writes goes on to the MCU; every TLS frame the MCU sends leaves with
// the plain prefix while one is set (command frames pass unchanged).
class PrefixingBridge : public usbsim::DeviceModel {
 public:
  explicit PrefixingBridge(std::shared_ptr<usbsim::DeviceModel> mcu);
  ~PrefixingBridge() override;
  int OnBulkOut(const Bytes& bytes) override;
  void SetPrefix(std::optional<Bytes> prefix);
  size_t PrefixedFrames();

 private:
  void Forward();
  std::shared_ptr<usbsim::DeviceModel> mcu_;
  std::mutex forward_;  // one forwarder at a time keeps the MCU's order
  std::mutex mutex_;
  std::optional<Bytes> prefix_;
  size_t prefixed_ = 0;
};

}  // namespace mcusim::drv1

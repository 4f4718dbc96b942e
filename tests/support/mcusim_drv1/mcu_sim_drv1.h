// A setting of the simulated MCU: the earlier MCU platform that the first
// MCU driver speaks to. Its version names the QN540SEC platform, it
// acknowledges the no-op, takes the driver state (0xC4), the SSO bytes
// (0xC8), the POV settings (0xAC) and the EC control bytes (0xAE), answers
// the POV request (0xD2) with an image message (0x20), and sends TLS frames
// that may carry a plain prefix (type 0xB2).
#pragma once

#include <cstdint>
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

}  // namespace mcusim::drv1

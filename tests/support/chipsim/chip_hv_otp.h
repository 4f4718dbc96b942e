// OTP records of the simulated HV-series chips, built from the record
// layouts alone (none of the product's code). b[n] is byte n; CRC-8 as in
// chip_otp.h (polynomial 0x07, initial value 0, final XOR 0xFF).
//
// SorvelFnHv, 32 bytes: b17 = k << 1 | dac_h bit 8 | dac_l bit 8 << 6, b22
//   the low byte of dac_h, b31 of dac_l, b23 = tcode - 1, b25 the CRC-8 of
//   bytes 0-24 and 26-31.
// SorvelHuHv, 64 bytes: DAC 0 in both of its sources (b17 / b22 / b31 and
//   b23 / b26 / b33, the ninth bits in bit 0 (dac_h) and bit 6 (dac_l) of
//   b17 and b23); b23 also k << 1 and the capture flag in bit 7; b27 =
//   tcode / 2; b32 the finger-detect tcode; b40 the ninth bits of dac_l 1-3
//   (bits 0-2) and dac_h 1-3 (bits 3-5) and the finger-detect offset (bits
//   6-7); b41-43 the low bytes of dac_l 1-3, b44-46 of dac_h 1-3; b30 the
//   CRC-8 of bytes 0-29 and 31-63.
// The other bytes carry calibration data of their own.
#pragma once

#include <cstdint>
#include <vector>

namespace chipsim {

using Bytes = std::vector<uint8_t>;

struct FnHvOtp {
  uint8_t k = 9;           // difference code (1-31; 0: none)
  uint16_t tcode = 0x81;   // 2-256 (0: none)
  uint16_t dacH = 0x1A2;   // 9 bits; low byte non-zero
  uint16_t dacL = 0x0C4;   // 9 bits; low byte non-zero
};
Bytes OtpSorvelFnHv(const FnHvOtp& fields);

struct HuHvOtp {
  uint8_t k = 20;
  bool captureFlag = true;
  uint16_t tcode = 0x90;   // even
  uint8_t fdtTcode = 0x70;
  uint16_t dacH[4] = {0x150, 0x160, 0x170, 0x180};  // low bytes non-zero
  uint16_t dacL[4] = {0x0D0, 0x1D1, 0x0D2, 0x1D3};
  uint8_t fdtOffset = 2;   // 0-3
};
Bytes OtpSorvelHuHv(const HuHvOtp& fields);

}  // namespace chipsim

/*
 * Builds HV OTP records by filling the array with a fixed pattern, overwriting the known fields
 * and computing the CRC-8 last, because it covers every other byte.
 */
#include "chip_hv_otp.h"

#include <cstddef>

#include "chip_otp.h"

namespace chipsim {

namespace {

Bytes Filled(size_t size) {
  Bytes otp(size);
  for (size_t i = 0; i < size; ++i) otp[i] = static_cast<uint8_t>(i * 37 + 5);
  return otp;
}

uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t Bit8(uint16_t v, int at) { return static_cast<uint8_t>(((v >> 8) & 1) << at); }

}  // namespace

Bytes OtpSorvelFnHv(const FnHvOtp& f) {
  Bytes o = Filled(32);
  o[17] = static_cast<uint8_t>((f.k << 1) | Bit8(f.dacH, 0) | Bit8(f.dacL, 6));
  o[22] = Low(f.dacH);
  o[31] = Low(f.dacL);
  // Stored as tcode - 1 so that 256 fits as 0xFF; 0 and 1 both store 0.
  o[23] = static_cast<uint8_t>(f.tcode != 0 ? f.tcode - 1 : 0);
  o[25] = Crc8Except(o, 25);
  return o;
}

Bytes OtpSorvelHuHv(const HuHvOtp& f) {
  Bytes o = Filled(64);
  const uint8_t ninth = static_cast<uint8_t>(Bit8(f.dacH[0], 0) | Bit8(f.dacL[0], 6));
  o[17] = ninth;
  o[22] = Low(f.dacH[0]);
  o[31] = Low(f.dacL[0]);
  // With the defaults: 0x01 (dacH[0] bit 8) | 20 << 1 | 0x80 = 0xA9. A k above 31 would run into
  // bit 6, the ninth bit of dacL[0].
  o[23] = static_cast<uint8_t>(ninth | (f.k << 1) | (f.captureFlag ? 0x80 : 0));
  o[26] = Low(f.dacH[0]);
  o[33] = Low(f.dacL[0]);
  o[27] = static_cast<uint8_t>(f.tcode / 2);
  o[32] = f.fdtTcode;
  uint8_t b40 = static_cast<uint8_t>((f.fdtOffset & 3) << 6);
  for (int i = 1; i < 4; ++i) {
    // The defaults give 0x80 | 0x05 | 0x38 = 0xBD.
    b40 = static_cast<uint8_t>(b40 | Bit8(f.dacL[i], i - 1) | Bit8(f.dacH[i], i + 2));
    o[static_cast<size_t>(40 + i)] = Low(f.dacL[i]);
    o[static_cast<size_t>(43 + i)] = Low(f.dacH[i]);
  }
  o[40] = b40;
  o[30] = Crc8Except(o, 30);
  return o;
}

}  // namespace chipsim

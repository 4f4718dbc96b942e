/*
 * Builds OTP records that pass, or deliberately fail, the checks of each chip. Every builder
 * starts from a fixed filler pattern, sets the fields, then computes the check bytes in dependency
 * order, since some of them are covered by later ones. DefaultOtp picks the builder by chip ID,
 * and BrokenOtp spoils one check byte of its result. Nothing is random, so a record is the same on
 * every run.
 */
#include "chip_otp.h"

#include <cstddef>

namespace chipsim {

namespace {

Bytes Filled(size_t size) {
  Bytes otp(size);
  for (size_t i = 0; i < size; ++i) otp[i] = static_cast<uint8_t>(i * 29 + 11);
  return otp;
}

// CRC-8 over a list built from ranges.
uint8_t Crc8Of(const Bytes& otp, const std::vector<int>& bytes) {
  uint8_t crc = 0;
  for (int i : bytes) {
    crc ^= otp[static_cast<size_t>(i)];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return static_cast<uint8_t>(crc ^ 0xFF);
}

// Collects byte indices for a CRC in the order added, with both ends of a range included. The
// order matters, as the CRC depends on it.
struct Group {
  std::vector<int> bytes;
  Group& Add(int from, int to) {
    for (int i = from; i <= to; ++i) bytes.push_back(i);
    return *this;
  }
  Group& Add(int one) {
    bytes.push_back(one);
    return *this;
  }
};

// Covers the same 22 bytes as Crc22, keeping the low eight bits of the sum.
uint8_t Sum32(const Bytes& o) {
  uint32_t sum = o[29] + o[31];
  for (int i = 0; i < 20; ++i) sum += o[static_cast<size_t>(i)];
  return static_cast<uint8_t>(sum);
}

uint8_t Crc22(const Bytes& o) { return Crc8Of(o, Group().Add(0, 19).Add(29).Add(31).bytes); }
uint8_t Crc23(const Bytes& o) { return Crc8Of(o, Group().Add(0, 19).Add(28).Add(29).Add(31).bytes); }
uint8_t Crc25(const Bytes& o) { return Crc8Of(o, Group().Add(0, 19).Add(26, 29).Add(31).bytes); }

// What the 64-byte records share: the tcode code 0x72 in 42 and its copy in
// 45, the offset byte, the DAC codes with their CRC-8s (22 and 62) and the
// cp group's CRC-8 in 60.
Bytes Otp64(const uint8_t mt[4], const uint8_t ft[4]) {
  Bytes o = Filled(64);
  o[42] = 0x72;
  o[45] = 0x72;
  o[27] = 0x15;
  for (int i = 0; i < 4; ++i) {
    o[static_cast<size_t>(46 + i)] = mt[i];
    o[static_cast<size_t>(50 + i)] = ft[i];
  }
  // Bytes 22 and 62 are themselves inside the groups the callers check in 61 and 63, so they must
  // be final before those are computed.
  o[22] = Crc8Of(o, Group().Add(46, 49).bytes);
  o[62] = Crc8Of(o, Group().Add(50, 53).bytes);
  o[60] = Crc8Of(o, Group().Add(0, 10).Add(36, 39).bytes);
  return o;
}

const uint8_t kMt[4] = {0x64, 0x10, 0x20, 0x30};
const uint8_t kFt[4] = {0x64, 0x10, 0x20, 0x30};

}  // namespace

uint8_t Crc8(const Bytes& otp, std::initializer_list<int> bytes) { return Crc8Of(otp, std::vector<int>(bytes)); }

uint8_t Crc8Except(const Bytes& otp, int skip) {
  std::vector<int> bytes;
  for (int i = 0; i < static_cast<int>(otp.size()); ++i) {
    if (i != skip) bytes.push_back(i);
  }
  return Crc8Of(otp, bytes);
}

Bytes Otp32(Otp32Path path, uint8_t fdtOffsetByte) {
  Bytes o = Filled(32);
  o[17] = fdtOffsetByte;
  o[22] = 0x72;
  o[23] = 0x8D;
  // Returns before any check is computed; the zeroed range includes byte 17, so the offset byte
  // passed in is dropped.
  if (path == Otp32Path::Blank) {
    for (int i = 8; i <= 17; ++i) o[static_cast<size_t>(i)] = 0;
    o[30] = 0;
    return o;
  }
  if (path == Otp32Path::Crc23) o[28] = 0xC0;
  if (path == Otp32Path::Crc25) o[28] = 0x3C;
  // Each record must pass on its own path only: byte 31 is moved until the
  // earlier paths' check values differ from this one's.
  for (int tries = 0; tries < 256; ++tries, ++o[31]) {
    const uint8_t sum = Sum32(o), c22 = Crc22(o), c23 = Crc23(o), c25 = Crc25(o);
    switch (path) {
      case Otp32Path::ByteSum:
        o[30] = sum;
        return o;
      case Otp32Path::Crc22:
        if (c22 == sum) continue;
        o[30] = c22;
        return o;
      case Otp32Path::Crc23:
        if (c23 == sum || c23 == c22) continue;
        o[30] = c23;
        return o;
      default:
        // c23 is not compared, because byte 28 holds 0x3C here and not the 0xC0 of that path.
        if (c25 == sum || c25 == c22) continue;
        o[30] = c25;
        return o;
    }
  }
  return o;
}

Bytes OtpSorvelFn(Otp32Path path, uint8_t fdtOffsetByte) {
  // Byte 17 lies within every check's range, so the check byte matches only when byte 17 is read
  // as 0.
  Bytes o = Otp32(path, 0);
  o[17] = fdtOffsetByte;
  return o;
}

Bytes OtpSorvelG(uint8_t tcodeCode, uint8_t dacCode) {
  Bytes o = Filled(32);
  o[22] = tcodeCode;
  o[23] = static_cast<uint8_t>(~tcodeCode);
  o[25] = tcodeCode;
  o[31] = dacCode;
  o[27] = static_cast<uint8_t>(~dacCode);
  o[26] = dacCode;
  uint32_t cp = o[18] + o[19];
  for (int i = 0; i < 8; ++i) cp += o[static_cast<size_t>(i)];
  // Makes the group sum to 0 modulo 256. The filler bytes add up to 971 = 0x3CB, so byte 29
  // becomes 0x35. It must precede byte 30, whose CRC covers it.
  o[29] = static_cast<uint8_t>(0u - cp);
  o[30] = Crc8Of(o, Group().Add(0, 16).Add(18).Add(19).Add(28).Add(29).Add(31).bytes);
  return o;
}

Bytes OtpSorvelH(const uint8_t mt[4], const uint8_t ft[4]) {
  Bytes o = Otp64(mt, ft);
  // Must come before byte 63, whose range 40-49 includes it.
  o[43] = 0x8D;
  o[61] = Crc8Of(o, Group().Add(11, 21).Add(28).Add(50, 59).Add(62).bytes);
  o[63] = Crc8Of(o, Group().Add(22, 27).Add(29, 35).Add(40, 49).bytes);
  return o;
}

Bytes OtpDunmereHS(const uint8_t mt[4], const uint8_t ft[4]) {
  Bytes o = Otp64(mt, ft);
  o[61] = Crc8Of(o, Group().Add(11, 19).Add(28).Add(50, 53).Add(56, 59).Add(62).bytes);
  o[63] = Crc8Of(o, Group().Add(20, 27).Add(29, 35).Add(40, 49).Add(54).Add(55).bytes);
  return o;
}

Bytes DefaultOtp(uint32_t lookupId, uint32_t size) {
  switch (lookupId) {
    case 0x2208:
      return OtpSorvelG();
    case 0x220F:
      return OtpSorvelH(kMt, kFt);
    case 0x2504:
      return OtpDunmereHS(kMt, kFt);
    case 0x220C:
      return OtpSorvelFn(Otp32Path::ByteSum);
    default:
      // Sizes other than 32 get the bare filler, with no check bytes computed.
      return size == 32 ? Otp32(Otp32Path::ByteSum) : Filled(size);
  }
}

Bytes BrokenOtp(uint32_t lookupId, uint32_t size) {
  Bytes o = DefaultOtp(lookupId, size);
  if (size == 64) {
    // No other check covers byte 63, so the other groups still pass.
    o[63] ^= 0x5A;  // the mt group's check
  } else if (lookupId == 0x2208) {
    o[30] ^= 0x5A;  // the FT check
  } else {
    // A check byte that matches none of the 32-byte paths (SorvelFn's are
    // taken with its offset byte as 0).
    Bytes checked = o;
    if (lookupId == 0x220C) checked[17] = 0;
    // Byte 30 is outside all four checks, so changing it does not move them. They rule out at most
    // four values, so a fifth try at the latest succeeds; v wrapping to 0 would end the loop.
    for (uint8_t v = 1; v != 0; ++v) {
      const uint8_t b = static_cast<uint8_t>(o[30] ^ v);
      if (b != Sum32(checked) && b != Crc22(checked) && b != Crc23(checked) && b != Crc25(checked)) {
        o[30] = b;
        break;
      }
    }
  }
  return o;
}

}  // namespace chipsim

// OTP records of the simulated chips, built from the record layouts alone:
// one record per acceptance path of each chip's check, and broken ones.
// CRC-8 here is polynomial 0x07, initial value 0, final XOR 0xFF, over the
// listed bytes in the listed order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace chipsim {

using Bytes = std::vector<uint8_t>;

uint8_t Crc8(const Bytes& otp, std::initializer_list<int> bytes);
// The CRC-8 of every byte of the record but the one at skip, in order.
uint8_t Crc8Except(const Bytes& otp, int skip);

// 32-byte records of SorvelF, SorvelFn and SorvelL, by the path their
// check accepts them on: a blank record (bytes 8-17 and 30 zero), the byte
// sum of bytes 0-19, 29, 31 in byte 30, the CRC-8 of those 22 bytes, the
// CRC-8 of 23 bytes (0-19, 28 = 0xC0, 29, 31), the CRC-8 of 25 bytes (0-19,
// 26-29, 31). All carry the tcode code 0x72 (byte 22) with its complement
// (byte 23) except the blank one.
enum class Otp32Path { Blank, ByteSum, Crc22, Crc23, Crc25 };
Bytes Otp32(Otp32Path path, uint8_t fdtOffsetByte = 0x15);
// SorvelFn's record: its offset byte 17 was programmed after the check
// byte, which was computed with byte 17 = 0.
Bytes OtpSorvelFn(Otp32Path path, uint8_t fdtOffsetByte = 0x15);

// SorvelG: CP group (bytes 0-7, 18, 19, 29) summing to 0, byte 30 the CRC-8
// of bytes 0-16, 18, 19, 28, 29, 31; tcode code in 22, its complement in
// 23, a copy in 25; DAC code in 31, its complement in 27, a copy in 26.
Bytes OtpSorvelG(uint8_t tcodeCode = 0x72, uint8_t dacCode = 0x64);

// SorvelH (64 bytes): cp group CRC-8 in 60, ft group in 61, mt group in
// 63; MT DAC codes 46-49 with their CRC-8 in 22, FT DAC codes 50-53 with
// theirs in 62; tcode code in 42, complement in 43, copy in 45; the
// finger-detect offset byte in 27.
Bytes OtpSorvelH(const uint8_t mt[4], const uint8_t ft[4]);

// DunmereHS (64 bytes): CRC-8 of bytes 0-10, 36-39 in 60; of 11-19, 28,
// 50-53, 56-59, 62 in 61; of 20-27, 29-35, 40-49, 54, 55 in 63; MT DAC
// codes 46-49 (CRC-8 in 22), FT codes 50-53 (CRC-8 in 62); tcode code in
// 42 and its copy in 45; offset byte in 27.
Bytes OtpDunmereHS(const uint8_t mt[4], const uint8_t ft[4]);

// A valid record for the chip of this descriptor ID (its first path).
Bytes DefaultOtp(uint32_t lookupId, uint32_t size);
// The same record with its check byte broken.
Bytes BrokenOtp(uint32_t lookupId, uint32_t size);

}  // namespace chipsim

// The key records of the MCU link as the MCU and its factory make them:
// the host record (key sealed under the key material of R, then R and two
// zero bytes), the key sealed for the MCU and its digest. The host record is
// sealed with plain mbed TLS; the key material and the MCU's form come from
// the security layer, so a test needs the key settings installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace mcufwsim {

constexpr uint32_t kTypeHostRecord = 0xBB010002u;
constexpr uint32_t kTypeMcuForm = 0xBB010003u;
constexpr uint32_t kTypeMcuHash = 0xBB020003u;

// The root key material of R (the product's root-key routine).
Bytes KeyMaterial(const Bytes& r);
// Host record of a 32-byte key under the 18-byte R, sealed with plain mbed
// TLS GCM (not the product's sealing code), and its opening.
Bytes HostRecord(const Bytes& key, const Bytes& r);
bool OpenHostRecord(const Bytes& record, Bytes* key);
// The key sealed for the MCU: the sealed-record form on the keyboard
// (product 0x5111), the white-box form elsewhere.
Bytes McuForm(const Bytes& key, bool keyboard);
// Opens an MCU form; false when it does not open.
bool OpenMcuForm(const Bytes& form, bool keyboard, Bytes* key);
Bytes Sha256(const Bytes& data);
// Bytes of a fixed pattern, for keys and R values that tests can tell apart.
Bytes Pattern(size_t n, uint8_t seed);
std::string Hex(const Bytes& data);

// The production write record: host record and MCU form with their types
// and lengths, zero-filled to a multiple of 4 on the keyboard.
Bytes WriteRecord(const Bytes& hostRecord, const Bytes& mcuForm, bool keyboard);
// Parses a production write record; false when it is malformed.
bool ParseWriteRecord(const Bytes& record, Bytes* hostRecord, Bytes* mcuForm);

}  // namespace mcufwsim

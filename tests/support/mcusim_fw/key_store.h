// The MCU's key store: the host record (0xBB010002), the key sealed for the
// MCU (0xBB010003) and the digest of that form (0xBB020003), with the
// production read (0xE4) and write (0xE0) answers. The key the MCU uses
// for TLS is the one its form opens to. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "key_records.h"

namespace mcufwsim {

class KeyStore {
 public:
  explicit KeyStore(bool keyboard) : keyboard_(keyboard) {}

  // A key as the factory would have provisioned it.
  void Provision(const Bytes& key, const Bytes& r);
  // Raw contents (either may be empty: not present).
  void SetRecords(const Bytes& hostRecord, const Bytes& mcuForm);
  void Clear();

  // Reply payloads: status byte, 8-byte header (type, length), data.
  Bytes OnRead(const Bytes& payload);
  // Reply payload: the status byte.
  Bytes OnWrite(const Bytes& payload);

  bool HasKey();
  // The key the MCU uses for TLS (empty without a usable form).
  Bytes Psk();
  Bytes HostRecordBytes();
  Bytes McuFormBytes();
  int Writes();
  int Reads(uint32_t type);

 private:
  const bool keyboard_;
  std::mutex mutex_;
  Bytes host_;
  Bytes form_;
  int writes_ = 0;
  std::map<uint32_t, int> reads_;
};

}  // namespace mcufwsim

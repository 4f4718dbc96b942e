/*
 * Keeps the two key records under one mutex and answers production reads and writes from them. The
 * digest is computed from the MCU form at each read, so it cannot fall out of step with it. A
 * write replaces both records together or neither.
 */
#include "key_store.h"

namespace mcufwsim {

void KeyStore::Provision(const Bytes& key, const Bytes& r) { SetRecords(HostRecord(key, r), McuForm(key, keyboard_)); }

void KeyStore::SetRecords(const Bytes& hostRecord, const Bytes& mcuForm) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = hostRecord;
  form_ = mcuForm;
}

void KeyStore::Clear() { SetRecords({}, {}); }

Bytes KeyStore::OnRead(const Bytes& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes data;
  bool found = false;
  if (payload.size() == 8) {
    const uint32_t type = Le32(payload.data());
    // Counted before the lookup, so a read of an absent record counts too. Its answer is status
    // 0x01, the type echoed and length 0.
    ++reads_[type];
    if (type == kTypeHostRecord && !host_.empty()) {
      data = host_;
      found = true;
    } else if (type == kTypeMcuHash && !form_.empty()) {
      data = Sha256(form_);
      found = true;
    }
  }
  Bytes reply{static_cast<uint8_t>(found ? 0x00 : 0x01)};
  PutLe32(&reply, payload.size() >= 4 ? Le32(payload.data()) : 0);
  PutLe32(&reply, static_cast<uint32_t>(data.size()));
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

Bytes KeyStore::OnWrite(const Bytes& payload) {
  Bytes host;
  Bytes form;
  // Both entries must be present and non-empty; a refused write changes nothing and is not
  // counted.
  if (!ParseWriteRecord(payload, &host, &form) || host.empty() || form.empty()) return {0x01};
  std::lock_guard<std::mutex> lock(mutex_);
  ++writes_;
  host_ = host;
  form_ = form;
  return {0x00};
}

bool KeyStore::HasKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !form_.empty();
}

Bytes KeyStore::Psk() {
  // Works on a copy, since McuFormBytes takes the mutex itself and the opening then runs without
  // it.
  Bytes form = McuFormBytes();
  Bytes key;
  if (form.empty() || !OpenMcuForm(form, keyboard_, &key)) return {};
  return key;
}

Bytes KeyStore::HostRecordBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}

Bytes KeyStore::McuFormBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return form_;
}

int KeyStore::Writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

int KeyStore::Reads(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = reads_.find(type);
  // Looks up with find, so that asking about a type adds no entry.
  return it == reads_.end() ? 0 : it->second;
}

}  // namespace mcufwsim

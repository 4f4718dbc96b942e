#include "key_records.h"

#include <mbedtls/sha256.h>

#include <cstdio>

#include "security/jvr_blob.h"
#include "security/sec_crypto.h"
#include "security/sec_keys.h"

namespace mcufwsim {

Bytes HostRecord(const Bytes& key, const Bytes& r) {
  Bytes rCopy = r;
  uint8_t material[64];
  uint32_t materialLength = sizeof(material);
  if (r.size() != 18 || GenerateEntropy(material, &materialLength, rCopy.data(), 18) != 0) return {};
  Bytes sealed(key.size() + 16);
  uint32_t sealedLength = static_cast<uint32_t>(sealed.size());
  if (SecAes256GcmNopad(0, material, material + 32, key.data(), static_cast<uint32_t>(key.size()), sealed.data(),
                        &sealedLength) != 0) {
    return {};
  }
  sealed.resize(sealedLength);
  sealed.insert(sealed.end(), r.begin(), r.end());
  sealed.push_back(0);
  sealed.push_back(0);
  return sealed;
}

Bytes McuForm(const Bytes& key, bool keyboard) {
  Bytes out(key.size() + 128);
  uint32_t length = static_cast<uint32_t>(out.size());
  int32_t ret;
  if (keyboard) {
    JvrSealLock();
    JvrInit(nullptr, 1);
    ret = JvrEnc(key.data(), static_cast<uint32_t>(key.size()), out.data(), &length, JVR_TYPE_GCM);
    JvrSealUnlock();
  } else {
    ret = SecWhiteEncrypt(key.data(), static_cast<uint32_t>(key.size()), out.data(), &length);
  }
  if (ret != 0) return {};
  out.resize(length);
  return out;
}

bool OpenMcuForm(const Bytes& form, bool keyboard, Bytes* key) {
  Bytes out(form.size() + 16);
  uint32_t length = static_cast<uint32_t>(out.size());
  int32_t ret;
  if (keyboard) {
    JvrSealLock();
    JvrInit(nullptr, 1);
    ret = JvrDec(form.data(), static_cast<uint32_t>(form.size()), out.data(), &length);
    JvrSealUnlock();
  } else {
    ret = SecWhiteDecrypt(form.data(), static_cast<uint32_t>(form.size()), out.data(), &length);
  }
  if (ret != 0) return false;
  out.resize(length);
  *key = out;
  return true;
}

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
  return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
  return b;
}

std::string Hex(const Bytes& data) {
  std::string s;
  char buf[4];
  for (uint8_t v : data) {
    snprintf(buf, sizeof(buf), "%02x", v);
    s += buf;
  }
  return s;
}

Bytes WriteRecord(const Bytes& hostRecord, const Bytes& mcuForm, bool keyboard) {
  Bytes b;
  PutLe32(&b, kTypeHostRecord);
  PutLe32(&b, static_cast<uint32_t>(hostRecord.size()));
  b.insert(b.end(), hostRecord.begin(), hostRecord.end());
  PutLe32(&b, kTypeMcuForm);
  PutLe32(&b, static_cast<uint32_t>(mcuForm.size()));
  b.insert(b.end(), mcuForm.begin(), mcuForm.end());
  if (keyboard) {
    while (b.size() % 4 != 0) b.push_back(0);
  }
  return b;
}

bool ParseWriteRecord(const Bytes& record, Bytes* hostRecord, Bytes* mcuForm) {
  size_t off = 0;
  auto take = [&](uint32_t type, Bytes* out) {
    if (record.size() - off < 8 || Le32(&record[off]) != type) return false;
    const uint32_t n = Le32(&record[off + 4]);
    off += 8;
    if (record.size() - off < n) return false;
    out->assign(record.begin() + static_cast<long>(off), record.begin() + static_cast<long>(off + n));
    off += n;
    return true;
  };
  if (!take(kTypeHostRecord, hostRecord) || !take(kTypeMcuForm, mcuForm)) return false;
  // Only padding may follow.
  for (; off < record.size(); ++off) {
    if (record[off] != 0) return false;
  }
  return true;
}

}  // namespace mcufwsim

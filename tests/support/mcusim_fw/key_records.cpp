/*
 * Seals a key into the two forms carried on the MCU link, opens them again, and packs both into
 * one typed write record or splits them out of it. The host record uses one GCM routine for both
 * directions, keyed from R; R sits unsealed behind the ciphertext, so opening needs only the
 * record and the installed settings. The MCU form comes from the security layer by one of two
 * paths, and it must be opened with the same keyboard flag it was made with. Builders report
 * failure as an empty result, openers as false.
 */
#include "key_records.h"

#include <mbedtls/gcm.h>
#include <mbedtls/sha256.h>

#include <cstdio>

#include "security/jvr_blob.h"
#include "security/sec_crypto.h"
#include "security/sec_key_settings.h"
#include "security/sec_keys.h"

namespace mcufwsim {

// An R that is not 18 bytes long, or a failed derivation, gives an empty result, which Gcm treats
// as failure. The routine works on a copy, so the caller's R stays as it was.
Bytes KeyMaterial(const Bytes& r) {
  Bytes rCopy = r;
  Bytes material(64);
  uint32_t materialLength = static_cast<uint32_t>(material.size());
  if (r.size() != 18 || GenerateEntropy(material.data(), &materialLength, rCopy.data(), 18) != 0) return {};
  return material;
}

namespace {

// AES-256-GCM with plain mbed TLS, as the MCU's factory would seal: the
// nonce is the key material's first 16 bytes, the key its bytes 32 to 63,
// the additional data the installed constant. Open checks and strips the tag.
bool Gcm(bool seal, const Bytes& r, const Bytes& in, Bytes* out) {
  const Bytes material = KeyMaterial(r);
  const SecKeySettings* s = SecKeySettingsGet();
  // Opening needs at least the 16 tag bytes; with less, the subtraction below would wrap around.
  if (material.empty() || s == nullptr || (!seal && in.size() < 16)) return false;
  const size_t textLength = seal ? in.size() : in.size() - 16;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  Bytes text(textLength);
  uint8_t tag[16];
  int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, material.data() + 32, 256);
  if (ret == 0 && seal) {
    ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, textLength, material.data(), 16, s->gcmAdditionalData,
                                    sizeof(s->gcmAdditionalData), in.data(), text.data(), sizeof(tag), tag);
  } else if (ret == 0) {
    // The tag is read from behind the ciphertext: of 48 bytes in, 32 are text and the tag starts
    // at offset 32. A wrong tag makes the call fail, and out is then left alone.
    ret = mbedtls_gcm_auth_decrypt(&gcm, textLength, material.data(), 16, s->gcmAdditionalData,
                                   sizeof(s->gcmAdditionalData), in.data() + textLength, 16, in.data(), text.data());
  }
  // Freed before the result is looked at, so failure releases the context too.
  mbedtls_gcm_free(&gcm);
  if (ret != 0) return false;
  if (seal) text.insert(text.end(), tag, tag + sizeof(tag));
  *out = text;
  return true;
}

}  // namespace

// A 32-byte key gives 68 bytes: 32 of ciphertext, 16 of tag, 18 of R and 2 zeros.
Bytes HostRecord(const Bytes& key, const Bytes& r) {
  Bytes sealed;
  if (!Gcm(true, r, key, &sealed)) return {};
  sealed.insert(sealed.end(), r.begin(), r.end());
  sealed.push_back(0);
  sealed.push_back(0);
  return sealed;
}

bool OpenHostRecord(const Bytes& record, Bytes* key) {
  if (record.size() < 20) return false;
  // Counted from the end, so the key length need not be known: in a 68-byte record R is bytes 48
  // to 65 and the sealed part bytes 0 to 47.
  const Bytes r(record.end() - 20, record.end() - 2);
  return Gcm(false, r, Bytes(record.begin(), record.end() - 20), key);
}

Bytes McuForm(const Bytes& key, bool keyboard) {
  Bytes out(key.size() + 128);
  // Goes in as the room available and comes back as the length used, to which the buffer is then
  // cut.
  uint32_t length = static_cast<uint32_t>(out.size());
  int32_t ret;
  if (keyboard) {
    // The lock spans both the init and the sealing, so no other holder of it can come between
    // them.
    JvrSealLock();
    JvrInit(nullptr, 1);
    ret = JvrEncDerivedIv(key.data(), static_cast<uint32_t>(key.size()), out.data(), &length, JVR_TYPE_GCM);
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
  // The last argument 0 selects SHA-256; 1 would give SHA-224.
  mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
  return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The sum wraps at 256: with seed 1, byte 0 is 1, byte 1 is 38, and byte 8 is 1 + 296 + 1 = 298,
  // stored as 42.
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
  // The fill is counted in neither length field: entries of 68 and 49 bytes make 8 + 68 + 8 + 49 =
  // 133, filled to 136.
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
    // Compares with what is left instead of adding n to off, so a huge length cannot overflow the
    // check.
    if (record.size() - off < n) return false;
    out->assign(record.begin() + static_cast<long>(off), record.begin() + static_cast<long>(off + n));
    off += n;
    return true;
  };
  // The order is fixed, host record first. When the second entry is malformed, hostRecord has
  // already been filled, so callers should use the outputs only on true.
  if (!take(kTypeHostRecord, hostRecord) || !take(kTypeMcuForm, mcuForm)) return false;
  // Only padding may follow.
  for (; off < record.size(); ++off) {
    if (record[off] != 0) return false;
  }
  return true;
}

}  // namespace mcufwsim

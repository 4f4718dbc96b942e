// Sealed records: sealing, opening, module state and the handle family.
#include "security/jvr_blob.h"

#include "security/jvr_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"
#include "security/sec_keys.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Seals data into authenticated records and opens them again. A record is a MAC, a type, a length
// and an IV, followed by the encrypted payload. Sealing fills in the header, derives keys from a
// key selection, encrypts, and computes the MAC last; opening derives the same keys, checks the
// MAC before decrypting, and hands out plaintext only after every check has passed. The key
// selection is either the module state, guarded by this lock, or a caller's handle, which needs no
// lock. The lock is recursive so that a thread holding it through JvrSealLock can still call the
// functions that take it.
std::recursive_mutex g_sealLock;
// The key selection used by the calls without a handle. JvrInit changes it, so records sealed
// before such a change open only once the same selection is set again.
JvrHandle g_state = {1, {0, 0, 0, 0, 0, 0}, 0};

// Byte offsets in a record: 32 bytes of MAC, 2 of type, 4 of length, then 16 of IV. The numbers
// are packed, so they are read and written byte by byte, little-endian. Changing an offset makes
// existing records unreadable.
constexpr uint32_t kMacOffset = 0;
constexpr uint32_t kTypeOffset = 32;
constexpr uint32_t kLengthOffset = 34;
constexpr uint32_t kIvOffset = 38;
constexpr uint32_t kHeaderAuthLength = 6;  // type and length
// A CBC record encrypts with the first 16 bytes; the MAC key is the last 32.
constexpr uint32_t kDerivedSize = 48;

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Applies the JvrInit table to a key selection.
int32_t ApplyInit(JvrHandle& st, const uint8_t* diversifier, int32_t length) {
    if (diversifier != nullptr) {
        if (length < 1 || length > 6) return SEC_ERR_INVALID_PARAM;
        // Clearing first pads a short diversifier with zeros, so no bytes of an earlier, longer
        // one remain in the key selection. The variant is left as it was.
        memset(st.diversifier, 0, sizeof(st.diversifier));
        memcpy(st.diversifier, diversifier, static_cast<size_t>(length));
        st.diversifierMode = 1;
        return SEC_OK;
    }
    // Without a diversifier, length itself selects variant 1 or 2. Zero is refused before the
    // state is touched; other values are refused only after the diversifier and its mode have been
    // reset.
    if (length == 0) return SEC_ERR_INVALID_PARAM;
    memset(st.diversifier, 0, sizeof(st.diversifier));
    st.diversifierMode = 0;
    if (length == 1 || length == 2) {
        st.variant = static_cast<uint8_t>(length);
        return SEC_OK;
    }
    return SEC_ERR_INVALID_PARAM;
}

// IV of a seal: SHA-256 of type and length as in the header, the first
// length / 4 plaintext bytes and sixteen times 03 00 00 00; first 16 bytes.
void DeriveIv(const uint8_t header[6], const uint8_t* plain, uint32_t length, uint8_t iv[16]) {
    static const uint8_t kTail[4] = {3, 0, 0, 0};
    JvrSha256Ctx sha;
    JvrSha256Start(&sha);
    JvrSha256Update(&sha, header, kHeaderAuthLength);
    // The division rounds down: 10 plaintext bytes contribute 2, and fewer than 4 contribute none.
    // Opening repeats this computation, so sealing and opening must agree on it exactly.
    JvrSha256Update(&sha, plain, length / 4);
    for (int i = 0; i < 16; i++) JvrSha256Update(&sha, kTail, 4);
    uint8_t d[32];
    JvrSha256Final(&sha, d);
    memcpy(iv, d, 16);
    JvrWipe(d, sizeof(d));
    JvrSha256Zero(&sha);
}

// Counter-mode derivation with HMAC-SHA-256: 48 bytes from the two halves.
int32_t DeriveKeys(const JvrHandle& st, const SecKeySettings& s, uint8_t derived[kDerivedSize]) {
    uint8_t key[32];
    int32_t ret = st.diversifierMode ? JvrBuildKey1DivH(&st, key) : JvrBuildKey1VarH(&st, key);
    // The second half is built only if the first succeeded, and both come from the same kind of
    // selection, by diversifier or by variant.
    if (ret == SEC_OK) ret = st.diversifierMode ? JvrBuildKey2DivH(&st, key + 16) : JvrBuildKey2VarH(&st, key + 16);
    if (ret == SEC_OK) {
        JvrHmacSha256Ctx* ctx = static_cast<JvrHmacSha256Ctx*>(calloc(1, sizeof(JvrHmacSha256Ctx)));
        if (ctx == nullptr) {
            ret = SEC_ERR_NO_MEMORY;
        } else {
            ret = JvrHmacSha256Init(ctx, key, sizeof(key));
            static const uint8_t kBits[4] = {0, 0, 0x01, 0x80};  // 384 bits
            uint8_t t[32];
            // Each pass hashes counter, label, context and output size in bits. The first gives 32
            // bytes and the second 16 of its 32, together the 48 wanted. Changing any input or its
            // order changes all keys, and existing records then fail their MAC check.
            for (uint8_t i = 1; i <= 2 && ret == SEC_OK; i++) {
                // The first pass starts from the state Init left; the second must restart the HMAC
                // because Final has ended the previous one.
                if (i > 1) JvrHmacSha256Restart(ctx);
                const uint8_t counter[4] = {0, 0, 0, i};
                JvrSha256Update(&ctx->sha, counter, 4);
                JvrSha256Update(&ctx->sha, s.sealKdfLabel, sizeof(s.sealKdfLabel));
                JvrSha256Update(&ctx->sha, s.sealKdfContext, sizeof(s.sealKdfContext));
                JvrSha256Update(&ctx->sha, kBits, 4);
                ret = JvrHmacSha256Final(ctx, t);
                memcpy(derived + 32 * (i - 1), t, i == 1 ? 32 : 16);
            }
            JvrWipe(t, sizeof(t));
            JvrWipe(ctx, sizeof(*ctx));
            free(ctx);
        }
    }
    JvrWipe(key, sizeof(key));
    return ret;
}

// Authenticates type, length and payload, skipping the IV between them. The first 32 bytes of the
// record are not read, so mac may point there, as it does in Seal.
int32_t Mac(const uint8_t macKey[32], const uint8_t* record, uint32_t payloadLength, uint8_t mac[32]) {
    JvrHmacSha256Ctx* ctx = static_cast<JvrHmacSha256Ctx*>(calloc(1, sizeof(JvrHmacSha256Ctx)));
    if (ctx == nullptr) return SEC_ERR_NO_MEMORY;
    int32_t ret = JvrHmacSha256Init(ctx, macKey, 32);
    if (ret == SEC_OK) {
        JvrSha256Update(&ctx->sha, record + kTypeOffset, kHeaderAuthLength);
        JvrSha256Update(&ctx->sha, record + JVR_HEADER_SIZE, payloadLength);
        ret = JvrHmacSha256Final(ctx, mac);
    }
    JvrWipe(ctx, sizeof(*ctx));
    free(ctx);
    return ret;
}

// Encrypts with PKCS#7 padding. out needs room for length rounded down to a multiple of 16, plus
// 16.
int32_t CbcSeal(const uint8_t key[16], const uint8_t iv[16], const uint8_t* plain, uint32_t length, uint8_t* out,
                uint32_t* payloadLength) {
    JvrAesCtx* aes = JvrAesCtxAlloc();
    if (aes == nullptr) return SEC_ERR_NO_MEMORY;
    int32_t ret = JvrAesSetKeyEnc(aes, key, 128);
    if (ret == SEC_OK) {
        uint8_t chain[16];
        memcpy(chain, iv, 16);
        // For length 20, whole is 16 and rest is 4, so the last block gets 12 bytes of value 12
        // and the payload is 32 bytes. For length 16, rest is 0 and a full block of sixteens is
        // added, so there is always padding to remove.
        uint32_t whole = length / 16 * 16;
        JvrAesCbcEncrypt(aes, whole, chain, plain, out);
        uint8_t last[16];
        uint32_t rest = length - whole;
        memcpy(last, plain + whole, rest);
        memset(last + rest, static_cast<int>(16 - rest), 16 - rest);
        // chain now holds the last ciphertext block of the first call, or still the IV if there
        // was no whole block, so the two calls form one CBC message.
        JvrAesCbcEncrypt(aes, 16, chain, last, out + whole);
        JvrWipe(last, sizeof(last));
        *payloadLength = whole + 16;
    }
    JvrAesCtxFree(aes);
    return ret;
}

// How a seal takes its IV: derived from the plaintext (a CBC record, whose
// opening checks it; the MCU's key copy, whose digest the MCU compares), or
// fresh (every other GCM record: a derived IV repeats for two versions of
// the same data and would reuse the GCM nonce).
enum class Iv { Derived, Fresh };

// Seals under a key selection; the caller has checked the arguments.
int32_t Seal(const JvrHandle& st, const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* outLength,
             uint16_t type, Iv ivKind) {
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    // On entry *outLength is the capacity, and all of it is cleared, so out must really be that
    // large. plain is read only after this and must not overlap out.
    const uint32_t capacity = *outLength;
    memset(out, 0, capacity);
    // Type and length go in first because both the IV derivation and the MAC read them from the
    // header.
    PutLe16(out + kTypeOffset, type);
    PutLe32(out + kLengthOffset, length);
    int32_t ret = SEC_OK;
    if (ivKind == Iv::Fresh) {
        // A short read counts as a failure too; a partly filled IV is never used.
        if (getrandom(out + kIvOffset, 16, 0) != 16) ret = SEC_ERR_DATA_LENGTH;
    } else {
        DeriveIv(out + kTypeOffset, plain, length, out + kIvOffset);
    }
    uint8_t derived[kDerivedSize];
    if (ret == SEC_OK) ret = DeriveKeys(st, *s, derived);
    uint32_t payload = 0;
    if (ret == SEC_OK) {
        // Every type other than JVR_TYPE_CBC is sealed with GCM.
        if (type == JVR_TYPE_CBC)
            ret = CbcSeal(derived, out + kIvOffset, plain, length, out + JVR_HEADER_SIZE, &payload);
        else
            ret = JvrAes256GcmSeal(derived, 256, out + kIvOffset, plain, length, out + JVR_HEADER_SIZE, &payload);
    }
    // The MAC comes last because it covers the finished ciphertext.
    if (ret == SEC_OK) ret = Mac(derived + 16, out, payload, out + kMacOffset);
    JvrWipe(derived, sizeof(derived));
    if (ret != SEC_OK) {
        // A failed seal leaves no partial record behind, and *outLength keeps its value.
        JvrWipe(out, capacity);
        return ret;
    }
    *outLength = JVR_HEADER_SIZE + payload;
    return SEC_OK;
}

// The caller must have checked that recordLength covers the header, or the payload length would
// wrap below zero. *outLength is the capacity on entry and the plaintext length on success.
int32_t Open(const JvrHandle& st, const uint8_t* record, uint32_t recordLength, uint8_t* out, uint32_t* outLength) {
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    // Plaintext is decrypted into this buffer and copied to out only after all checks, so a caller
    // never gets data from a refused record.
    uint8_t* work = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(recordLength) + 32));
    if (work == nullptr) return SEC_ERR_NO_MEMORY;
    const uint32_t capacity = *outLength;
    // After this, a failure leaves out filled with zeros. The record is read later, so it must not
    // overlap out.
    memset(out, 0, capacity);
    const uint16_t type = GetLe16(record + kTypeOffset);
    const uint32_t payload = recordLength - JVR_HEADER_SIZE;
    uint8_t derived[kDerivedSize] = {};
    uint32_t plainLength = 0;
    int32_t ret = SEC_OK;
    if (type != JVR_TYPE_CBC && type != JVR_TYPE_GCM) ret = SEC_ERR_DATA_FORMAT;
    if (ret == SEC_OK) ret = DeriveKeys(st, *s, derived);
    if (ret == SEC_OK) {
        uint8_t mac[32];
        // Checked before decryption, so a record with an altered payload, or one sealed under
        // another key selection, is refused here and its padding is never looked at.
        ret = Mac(derived + 16, record, payload, mac);
        if (ret == SEC_OK && JvrMemDiff(mac, record + kMacOffset, 32)) ret = SEC_ERR_SEAL_MAC;
    }
    if (ret == SEC_OK) {
        if (type == JVR_TYPE_GCM) {
            // A GCM payload ends in a 16-byte tag, so anything shorter cannot be one.
            ret = payload < 16 ? SEC_ERR_INVALID_PARAM
                               : JvrAes256GcmOpen(derived, 256, record + kIvOffset, record + JVR_HEADER_SIZE, payload,
                                                  work, &plainLength);
        } else {
            ret = JvrAes128CbcPkcs7Decrypt(derived, record + kIvOffset, record + JVR_HEADER_SIZE, payload, work,
                                           &plainLength);
        }
    }
    // The length field is authenticated: a record whose field disagrees with
    // its content is malformed.
    if (ret == SEC_OK && plainLength != GetLe32(record + kLengthOffset)) ret = SEC_ERR_INVALID_PARAM;
    // The MAC does not cover the IV. A CBC record's IV follows from its
    // plaintext, so recompute it and refuse a record whose IV was changed.
    if (ret == SEC_OK && type == JVR_TYPE_CBC) {
        uint8_t iv[16];
        DeriveIv(record + kTypeOffset, work, plainLength, iv);
        if (JvrMemDiff(iv, record + kIvOffset, 16)) ret = SEC_ERR_SEAL_MAC;
    }
    // The size is checked last, so this error means the record itself was accepted. *outLength is
    // not updated with the size needed.
    if (ret == SEC_OK && plainLength > capacity) ret = SEC_ERR_OUTPUT_TOO_SMALL;
    if (ret == SEC_OK) {
        memcpy(out, work, plainLength);
        *outLength = plainLength;
    }
    JvrWipe(derived, sizeof(derived));
    JvrWipe(work, static_cast<size_t>(recordLength) + 32);
    free(work);
    return ret;
}

// Empty plaintext is refused. The upper limit keeps length + JVR_SEAL_OVERHEAD from wrapping,
// which the capacity checks of the callers rely on.
bool SealArgsOk(const uint8_t* plain, uint32_t length, const uint8_t* out, const uint32_t* outLength) {
    return plain != nullptr && length != 0 && out != nullptr && outLength != nullptr &&
           length <= UINT32_MAX - JVR_SEAL_OVERHEAD;
}

bool OpenArgsOk(const uint8_t* record, uint32_t recordLength, const uint8_t* out, const uint32_t* outLength) {
    return record != nullptr && recordLength >= JVR_HEADER_SIZE && out != nullptr && outLength != nullptr;
}

}  // namespace

extern "C" {

void JvrSealLock(void) { g_sealLock.lock(); }
void JvrSealUnlock(void) { g_sealLock.unlock(); }

// Returns a copy taken under the lock, so the caller has a consistent selection even if JvrInit
// runs afterwards.
JvrHandle JvrCurrentState(void) {
    std::lock_guard<std::recursive_mutex> lock(g_sealLock);
    return g_state;
}

int32_t JvrInit(const uint8_t* diversifier, int32_t length) {
    std::lock_guard<std::recursive_mutex> lock(g_sealLock);
    return ApplyInit(g_state, diversifier, length);
}

// The capacity the sealing calls demand for this length, or 0 if the sum would overflow. The size
// actually written comes back through *outLength.
uint32_t JvrGetSealedSize(uint32_t length) {
    return length <= UINT32_MAX - JVR_SEAL_OVERHEAD ? length + JVR_SEAL_OVERHEAD : 0;
}

int32_t JvrEnc(const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* outLength, uint16_t type) {
    if (!SealArgsOk(plain, length, out, outLength)) return SEC_ERR_INVALID_PARAM;
    if (*outLength < length + JVR_SEAL_OVERHEAD) return SEC_ERR_OUTPUT_TOO_SMALL;
    // Held for the whole seal, so JvrInit on another thread cannot change the selection between
    // building the two key halves.
    std::lock_guard<std::recursive_mutex> lock(g_sealLock);
    return Seal(g_state, plain, length, out, outLength, type, type == JVR_TYPE_CBC ? Iv::Derived : Iv::Fresh);
}

// Like JvrEnc, but with a derived IV for every type: the same plaintext and type under the same
// keys give the same record each time.
int32_t JvrEncDerivedIv(const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* outLength, uint16_t type) {
    if (!SealArgsOk(plain, length, out, outLength)) return SEC_ERR_INVALID_PARAM;
    if (*outLength < length + JVR_SEAL_OVERHEAD) return SEC_ERR_OUTPUT_TOO_SMALL;
    std::lock_guard<std::recursive_mutex> lock(g_sealLock);
    return Seal(g_state, plain, length, out, outLength, type, Iv::Derived);
}

int32_t JvrDec(const uint8_t* record, uint32_t recordLength, uint8_t* out, uint32_t* outLength) {
    if (!OpenArgsOk(record, recordLength, out, outLength)) return SEC_ERR_INVALID_PARAM;
    std::lock_guard<std::recursive_mutex> lock(g_sealLock);
    return Open(g_state, record, recordLength, out, outLength);
}

uint32_t JvrGetBlockSize(void) { return 16; }

// The selection follows the rules of JvrInit but stays private to the handle. *handle is set only
// on success, and the caller releases it with JvrFreeHandle.
int32_t JvrCreateHandle(JvrHandle** handle, const uint8_t* diversifier, int32_t length) {
    if (handle == nullptr) return SEC_ERR_INVALID_PARAM;
    JvrHandle* h = static_cast<JvrHandle*>(calloc(1, sizeof(JvrHandle)));
    if (h == nullptr) return SEC_ERR_NO_MEMORY;
    int32_t ret = ApplyInit(*h, diversifier, length);
    if (ret != SEC_OK) {
        free(h);
        return ret;
    }
    *handle = h;
    return SEC_OK;
}

// Always seals as GCM with a fresh IV. No lock is taken because g_state is not involved; the
// handle must stay alive and unchanged during the call.
int32_t JvrEncWithHandle(const JvrHandle* handle, const uint8_t* plain, uint32_t length, uint8_t* out,
                         uint32_t* outLength) {
    if (handle == nullptr || !SealArgsOk(plain, length, out, outLength)) return SEC_ERR_INVALID_PARAM;
    if (*outLength < length + JVR_SEAL_OVERHEAD) return SEC_ERR_OUTPUT_TOO_SMALL;
    return Seal(*handle, plain, length, out, outLength, JVR_TYPE_GCM, Iv::Fresh);
}

int32_t JvrDecWithHandle(const JvrHandle* handle, const uint8_t* record, uint32_t recordLength, uint8_t* out,
                         uint32_t* outLength) {
    if (handle == nullptr || !OpenArgsOk(record, recordLength, out, outLength)) return SEC_ERR_INVALID_PARAM;
    return Open(*handle, record, recordLength, out, outLength);
}

// Wipes the selection before freeing it and clears the caller's pointer, so a second call with the
// same variable returns an error instead of freeing twice.
int32_t JvrFreeHandle(JvrHandle** handle) {
    if (handle == nullptr || *handle == nullptr) return SEC_ERR_INVALID_PARAM;
    JvrWipe(*handle, sizeof(JvrHandle));
    free(*handle);
    *handle = nullptr;
    return SEC_OK;
}

// Writes the ciphertext and then a 16-byte tag, so out needs length + 16 bytes. keySize is
// ignored; the key is always 256 bits. The additional data comes from the key settings and must be
// the same when opening, or the tag will not match.
int32_t JvrAes256GcmSeal(const uint8_t key[32], uint32_t keySize, const uint8_t iv[16], const uint8_t* in,
                         uint32_t length, uint8_t* out, uint32_t* outLength) {
    (void)keySize;
    if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr || outLength == nullptr)
        return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    JvrGcmCtx* ctx = JvrGcmCtxAlloc();
    if (ctx == nullptr) return SEC_ERR_NO_MEMORY;
    int32_t ret = JvrGcmSetKey(ctx, key, 256);
    if (ret == SEC_OK)
        ret = JvrGcmStarts(ctx, iv, 16, s->gcmAdditionalData, sizeof(s->gcmAdditionalData), JVR_GCM_ENCRYPT);
    if (ret == SEC_OK) ret = JvrGcmUpdate(ctx, length, in, out);
    if (ret == SEC_OK) ret = JvrGcmFinish(ctx, out + length, 16);
    if (ret == SEC_OK) *outLength = length + 16;
    JvrGcmCtxFree(ctx);
    return ret;
}

int32_t JvrAes256GcmOpen(const uint8_t key[32], uint32_t keySize, const uint8_t iv[16], const uint8_t* in,
                         uint32_t length, uint8_t* out, uint32_t* outLength) {
    (void)keySize;
    if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr || outLength == nullptr || length < 16)
        return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    *outLength = 0;
    JvrGcmCtx* ctx = JvrGcmCtxAlloc();
    if (ctx == nullptr) return SEC_ERR_NO_MEMORY;
    // The input is ciphertext followed by the tag; an input of exactly 16 bytes is a tag over
    // empty text.
    const uint32_t textLength = length - 16;
    uint8_t tag[16];
    int32_t ret = JvrGcmSetKey(ctx, key, 256);
    if (ret == SEC_OK)
        ret = JvrGcmStarts(ctx, iv, 16, s->gcmAdditionalData, sizeof(s->gcmAdditionalData), JVR_GCM_DECRYPT);
    if (ret == SEC_OK) ret = JvrGcmUpdate(ctx, textLength, in, out);
    if (ret == SEC_OK) ret = JvrGcmFinish(ctx, tag, 16);
    // The tag can be compared only after all text has been processed, so by now out already holds
    // plaintext.
    if (ret == SEC_OK && JvrMemDiff(tag, in + textLength, 16)) {
        JvrWipe(out, textLength);  // no unauthenticated plaintext is left behind
        ret = SEC_ERR_GCM_TAG;
    }
    if (ret == SEC_OK) *outLength = textLength;
    JvrGcmCtxFree(ctx);
    return ret;
}

}  // extern "C"

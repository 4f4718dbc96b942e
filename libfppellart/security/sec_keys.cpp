// Key builders and root key material.
#include "security/sec_keys.h"

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "security/jvr_crypto.h"
#include "security/sec_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace {

// Derives keys on demand, so that no finished key has to be stored. A 16-byte key starts from a
// seed that is spread by bit rotations into 24 working bytes; BuildKey cuts these into eight
// groups of three and turns each group into two key bytes. The same recipe runs on either of two
// step sets, OwnSteps for the four key halves and LibSteps for the white key. GenerateEntropy is a
// separate path that mixes a device value with PBKDF2 output into 64 bytes. Both paths need the
// process settings and stop with an error when these are absent.
const uint8_t kPbkdf2Salt[16] = {0x7e, 0x21, 0xc0, 0x9a, 0x4b, 0xd3, 0x5f, 0x6a,
                                 0x18, 0xe2, 0x90, 0x7c, 0x3a, 0xb4, 0xd1, 0x65};
// Salt and count feed the second half of the root key, so changing either gives a different root
// key for the same device value.
constexpr uint32_t kPbkdf2Iterations = 12000;

// The operand is widened to int, and the cast drops what the left shift moves past bit 7:
// Rotr8(0x01, 1) is 0x80.
inline uint8_t Rotr8(uint8_t b, unsigned n) { return static_cast<uint8_t>((b >> n) | (b << (8 - n))); }
inline uint8_t Rotl8(uint8_t b, unsigned n) { return static_cast<uint8_t>((b << n) | (b >> (8 - n))); }

// Working array of a 6-byte seed: rotated right by 1, 3, 5 and 7 bits.
void WorkFromWord(const uint8_t seed[6], uint8_t w[24]) {
    // Each rotation fills six bytes, so a seed byte comes back every six places: seed[0] = 0x01
    // gives w[0] = 0x80, w[6] = 0x20, w[12] = 0x08 and w[18] = 0x02.
    const unsigned rot[4] = {1, 3, 5, 7};
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 6; i++) w[6 * k + i] = Rotr8(seed[i], rot[k]);
}

// Working array of a 12-byte seed: rotated right by 1 bit, then left by 3.
void WorkFromPair(const uint8_t fixed[6], const uint8_t div[6], uint8_t w[24]) {
    uint8_t seed[12];
    memcpy(seed, fixed, 6);
    memcpy(seed + 6, div, 6);
    // A byte 0x81 becomes 0xC0 in the first half and 0x0C in the second. The diversifier lands in
    // w[6..11] and w[18..23], which are groups 2, 3, 6 and 7 of BuildKey.
    for (int i = 0; i < 12; i++) {
        w[i] = Rotr8(seed[i], 1);
        w[12 + i] = Rotl8(seed[i], 3);
    }
    JvrWipe(seed, sizeof(seed));
}

// Row 0 of the table is a placeholder, so that a step number indexes it directly. The bit count
// also sets how much of the 32-byte key field is read.
struct AesStep {
    uint32_t bits;
    bool decrypt;
};
// Steps 1..4: output bytes 2..9 from working bytes 3..14.
constexpr AesStep kAesSteps[5] = {{0, false}, {128, true}, {128, false}, {256, true}, {192, false}};

// The steps with the sealing module's own primitives.
struct OwnSteps {
    static int32_t Sha(const uint8_t in[3], uint8_t out[2]) {
        uint8_t d[32];
        JvrSha256(in, 3, d);
        memcpy(out, d, 2);
        JvrWipe(d, sizeof(d));
        return SEC_OK;
    }
    static int32_t Aes(const SecBuilderInputs& in, const uint8_t three[3], uint8_t out[2], uint32_t step) {
        const AesStep& s = kAesSteps[step];
        JvrAesCtx* ctx = JvrAesCtxAlloc();
        if (ctx == nullptr) return SEC_ERR_NO_MEMORY;
        uint8_t block[16];
        memcpy(block, three, 3);
        // Three input bytes and 13 filler bytes make exactly one AES block.
        memcpy(block + 3, in.filler, 13);
        int32_t ret = s.decrypt ? JvrAesSetKeyDec(ctx, in.aesKey, s.bits) : JvrAesSetKeyEnc(ctx, in.aesKey, s.bits);
        if (ret == SEC_OK) {
            // One CBC block under a zero IV is the plain block operation.
            if (s.decrypt)
                JvrAesDecryptBlock(ctx, block, block);
            else
                JvrAesEncryptBlock(ctx, block, block);
            // Only a successful step writes out; the wipe and the free below run on both paths.
            memcpy(out, block, 2);
        }
        JvrWipe(block, sizeof(block));
        JvrAesCtxFree(ctx);
        return ret;
    }
    static int32_t Hmac(const SecBuilderInputs& in, const uint8_t three[3], uint8_t out[2]) {
        uint8_t mac[32];
        int32_t ret = JvrHmacSha256(in.hmacKey, 16, three, 3, mac);
        memcpy(out, mac, 2);
        JvrWipe(mac, sizeof(mac));
        return ret;
    }
};

// The same steps through mbed TLS (the white-box key of the cipher layer).
struct LibSteps {
    static int32_t Sha(const uint8_t in[3], uint8_t out[2]) {
        uint8_t d[32];
        int ret = mbedtls_sha256_ret(in, 3, d, 0);
        memcpy(out, d, 2);
        JvrWipe(d, sizeof(d));
        return ret;
    }
    static int32_t Aes(const SecBuilderInputs& in, const uint8_t three[3], uint8_t out[2], uint32_t step) {
        const AesStep& s = kAesSteps[step];
        // The context lives on the heap and is released in two stages: mbedtls_aes_free clears the
        // key schedule first, then gfree returns the memory.
        mbedtls_aes_context* ctx = static_cast<mbedtls_aes_context*>(galloc0(sizeof(mbedtls_aes_context)));
        if (ctx == nullptr) return SEC_ERR_NO_MEMORY;
        mbedtls_aes_init(ctx);
        uint8_t block[16];
        memcpy(block, three, 3);
        memcpy(block + 3, in.filler, 13);
        int ret = s.decrypt ? mbedtls_aes_setkey_dec(ctx, in.aesKey, s.bits)
                            : mbedtls_aes_setkey_enc(ctx, in.aesKey, s.bits);
        if (ret == 0)
            ret = mbedtls_aes_crypt_ecb(ctx, s.decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT, block, block);
        if (ret == 0) memcpy(out, block, 2);
        JvrWipe(block, sizeof(block));
        mbedtls_aes_free(ctx);
        gfree(ctx);
        // An mbed TLS error is passed on as its own code, which SecGetErrorText can put into
        // words.
        return ret;
    }
    static int32_t Hmac(const SecBuilderInputs& in, const uint8_t three[3], uint8_t out[2]) {
        uint8_t mac[32];
        int ret = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), in.hmacKey, 16, three, 3, mac);
        memcpy(out, mac, 2);
        JvrWipe(mac, sizeof(mac));
        return ret;
    }
};

// Group g reads w[3g..3g+2] and writes key[2g..2g+1]; AES step 3, for example, reads w[9..11] and
// writes key[6..7]. Order and offsets define the key, so moving a step changes the result.
template <typename Steps>
int32_t BuildKey(const SecBuilderInputs& in, const uint8_t w[24], uint8_t out[16]) {
    uint8_t key[16];
    int32_t ret = Steps::Sha(w + 0, key + 0);
    for (uint32_t step = 1; step <= 4 && ret == SEC_OK; step++) ret = Steps::Aes(in, w + 3 * step, key + 2 * step, step);
    if (ret == SEC_OK) ret = Steps::Hmac(in, w + 15, key + 10);
    if (ret == SEC_OK) {
        // The two high bytes of the checksum are kept: 0x12345678 gives 0x12 and 0x34.
        uint32_t crc = JvrCrc32(w + 18, 3);
        key[12] = static_cast<uint8_t>(crc >> 24);
        key[13] = static_cast<uint8_t>(crc >> 16);
        ret = Steps::Sha(w + 21, key + 14);
    }
    // The key is assembled locally, so a failed step leaves out untouched.
    if (ret == SEC_OK) memcpy(out, key, 16);
    JvrWipe(key, sizeof(key));
    return ret;
}

enum class Half { Key1Div, Key2Div, Key1Var, Key2Var };

// The two Div halves mix in the diversifier of the state, Key1Var looks only at its variant, and
// Key2Var uses nothing from it.
int32_t BuildHalf(const JvrHandle& state, Half half, uint8_t out[16]) {
    if (out == nullptr) return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    uint8_t w[24];
    const SecBuilderInputs* in = nullptr;
    // Each enumerator must set both in and w, because BuildKey uses them unconditionally
    // afterwards.
    switch (half) {
        case Half::Key1Div:
            in = &s->key1Div;
            WorkFromPair(in->seed, state.diversifier, w);
            break;
        case Half::Key2Div:
            in = &s->key2Div;
            WorkFromPair(in->seed, state.diversifier, w);
            break;
        case Half::Key1Var:
            in = &s->key1Var;
            // A variant other than 2 takes the default seed; filler and keys still come from
            // key1Var.
            WorkFromWord(state.variant == 2 ? s->key1VarSeedVariant2 : s->key1VarSeedDefault, w);
            break;
        case Half::Key2Var:
            in = &s->key2Var;
            WorkFromWord(in->seed, w);
            break;
    }
    int32_t ret = BuildKey<OwnSteps>(*in, w, out);
    JvrWipe(w, sizeof(w));
    return ret;
}

}  // namespace

extern "C" {

// This step needs no settings, unlike the AES step below.
int32_t SecKeyShaStep(const uint8_t in[3], uint8_t out[2]) {
    if (in == nullptr || out == nullptr) return SEC_ERR_INVALID_PARAM;
    return LibSteps::Sha(in, out);
}

int32_t SecKeyAesStep(const uint8_t in[3], uint8_t out[2], uint32_t step) {
    // Step 0 is refused because its table row is only the placeholder.
    if (in == nullptr || out == nullptr || step < 1 || step > 4) return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    return LibSteps::Aes(s->white, in, out, step);
}

int32_t SecBuildWhiteKey(uint8_t out[16]) {
    if (out == nullptr) return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    uint8_t w[24];
    WorkFromWord(s->white.seed, w);
    int32_t ret = BuildKey<LibSteps>(s->white, w, out);
    JvrWipe(w, sizeof(w));
    return ret;
}

// The returned copy lives until BuildHalf is done, so the reference stays valid throughout.
int32_t JvrBuildKey1Div(uint8_t out[16]) { return BuildHalf(JvrCurrentState(), Half::Key1Div, out); }
int32_t JvrBuildKey2Div(uint8_t out[16]) { return BuildHalf(JvrCurrentState(), Half::Key2Div, out); }
int32_t JvrBuildKey1Var(uint8_t out[16]) { return BuildHalf(JvrCurrentState(), Half::Key1Var, out); }
int32_t JvrBuildKey2Var(uint8_t out[16]) { return BuildHalf(JvrCurrentState(), Half::Key2Var, out); }

int32_t JvrBuildKey1DivH(const JvrHandle* h, uint8_t out[16]) {
    // The handle is tested before it is dereferenced for the reference parameter.
    return h ? BuildHalf(*h, Half::Key1Div, out) : SEC_ERR_INVALID_PARAM;
}
int32_t JvrBuildKey2DivH(const JvrHandle* h, uint8_t out[16]) {
    return h ? BuildHalf(*h, Half::Key2Div, out) : SEC_ERR_INVALID_PARAM;
}
int32_t JvrBuildKey1VarH(const JvrHandle* h, uint8_t out[16]) {
    return h ? BuildHalf(*h, Half::Key1Var, out) : SEC_ERR_INVALID_PARAM;
}
int32_t JvrBuildKey2VarH(const JvrHandle* h, uint8_t out[16]) {
    return h ? BuildHalf(*h, Half::Key2Var, out) : SEC_ERR_INVALID_PARAM;
}

// Success is 1 here, not SEC_OK. A length of 0 succeeds without writing, and *length is never
// changed.
uint32_t ReadRandom(uint8_t* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return 0;
    // The kernel's generator (the source behind /dev/random) writes straight
    // into the caller's buffer: no stdio buffer keeps a copy of a new key
    // in memory that is freed later.
    uint32_t got = 0;
    while (got < *length) {
        // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
        // received.
        const ssize_t n = getrandom(buffer + got, *length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes count as failure too, otherwise the loop could spin forever.
        if (n <= 0) {
            WQ_LOGW("getrandom failed, errno: %d", errno);
            JvrWipe(buffer, got);
            return 0;
        }
        got += static_cast<uint32_t>(n);
    }
    return 1;
}

int32_t GenerateEntropy(uint8_t* out, uint32_t* outLength, uint8_t* input, int32_t inputLength) {
    if (out == nullptr || outLength == nullptr || *outLength < SEC_ROOT_KEY_SIZE || input == nullptr ||
        inputLength != static_cast<int32_t>(SEC_DEVICE_VALUE_SIZE)) {
        WQ_LOGW("wrong input.");
        return SEC_ERR_INVALID_PARAM;
    }
    // Settings are fetched before input can be modified, so a failure here leaves the device value
    // as it was.
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) {
        WQ_LOGW("key settings unavailable, no root key.");
        return SEC_ERR_KEY_SETTINGS;
    }
    // The OR of all bytes is zero only if each byte is zero.
    uint8_t any = 0;
    for (int i = 0; i < inputLength; i++) any |= input[i];
    if (any == 0) {
        // Random bytes go through a local buffer, so a failed read leaves input unchanged. After
        // success the caller must keep the new value, since the root key can be derived again only
        // from it.
        uint8_t fresh[SEC_DEVICE_VALUE_SIZE];
        uint32_t n = sizeof(fresh);
        if (!ReadRandom(fresh, &n)) {
            WQ_LOGW("read random failed.");
            return SEC_ERR_DATA_LENGTH;
        }
        memcpy(input, fresh, sizeof(fresh));
        JvrWipe(fresh, sizeof(fresh));
    }
    WQ_LOGI("generate rootkey");
    uint8_t k[32];
    uint8_t h[64];
    uint8_t hmacInput[64];
    uint8_t m[32];
    int32_t ret = SecPbkdf2(s->pbkdf2Password, sizeof(s->pbkdf2Password), kPbkdf2Salt, sizeof(kPbkdf2Salt),
                            kPbkdf2Iterations, sizeof(k), k);
    if (ret != SEC_OK) {
        WQ_LOGW("SecPbkdf2 failed with 0x%x", static_cast<unsigned>(ret));
    } else if ((ret = SecSha512(input, SEC_DEVICE_VALUE_SIZE, h)) != SEC_OK) {
        WQ_LOGW("hash failed with 0x%x", static_cast<unsigned>(ret));
    } else {
        // The HMAC input is the first half of the SHA-512 hash followed by the PBKDF2 key.
        memcpy(hmacInput, h, 32);
        memcpy(hmacInput + 32, k, 32);
        ret = SecHmacSha256(s->rootHmacKey, sizeof(s->rootHmacKey), hmacInput, sizeof(hmacInput), m);
        if (ret != SEC_OK) {
            WQ_LOGW("SecHmacSha256 failed with 0x%x", static_cast<unsigned>(ret));
        } else {
            // The result is the second hash half, then the HMAC; it is written only when all three
            // computations succeeded.
            memcpy(out, h + 32, 32);
            memcpy(out + 32, m, 32);
            *outLength = SEC_ROOT_KEY_SIZE;
        }
    }
    JvrWipe(k, sizeof(k));
    JvrWipe(h, sizeof(h));
    JvrWipe(hmacInput, sizeof(hmacInput));
    JvrWipe(m, sizeof(m));
    return ret;
}

}  // extern "C"

// Cipher and digest wrappers, the white-box and authenticated CBC envelopes,
// and the root key material, under the installed key settings.
#include "sec_test_env.h"
#include "sec_test_ref.h"
#include "sec_test_util.h"
#include "security/jvr_crypto.h"
#include "security/sec_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_keys.h"

#include <gtest/gtest.h>
#include <mbedtls/cipher.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/sha512.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace sectest;

namespace {

// The variable exists for its initialiser: registering here runs during static initialisation,
// before the tests start, so the environment's SetUp comes before the first test. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new KeyFileEnv);

// The fallback to a zeroed static object keeps the reference valid when the settings are null.
// Test bodies don't run on that fallback, because the fixture's SetUp has already failed by then.
const SecKeySettings& Settings() {
    const SecKeySettings* s = SecKeySettingsGet();
    static SecKeySettings empty{};
    return s ? *s : empty;
}

// When from equals the size the range is empty and the result is true. A larger from would form an
// iterator past the end, so callers must keep it within the buffer.
bool AllEqual(const Bytes& b, size_t from, uint8_t v) {
    return std::all_of(b.begin() + static_cast<long>(from), b.end(), [v](uint8_t x) { return x == v; });
}

// One-shot CBC through mbedTLS, used as the independent reference for the wrappers. The order
// matters: setup selects the cipher that the later calls depend on and picks PKCS7 by itself, so a
// run without padding must set its mode afterwards. mbedTLS counts the key length in bits, hence
// the factor 8.
Bytes Mbed(mbedtls_cipher_type_t type, mbedtls_operation_t op, mbedtls_cipher_padding_t pad, const Bytes& key,
           const Bytes& iv, const Bytes& in) {
    mbedtls_cipher_context_t c;
    mbedtls_cipher_init(&c);
    mbedtls_cipher_setup(&c, mbedtls_cipher_info_from_type(type));
    mbedtls_cipher_set_padding_mode(&c, pad);
    mbedtls_cipher_setkey(&c, key.data(), static_cast<int>(key.size() * 8), op);
    // PKCS7 adds between 1 and 16 bytes, so one spare block is enough for each input length; n
    // then gives the real size.
    Bytes out(in.size() + 16);
    size_t n = 0;
    mbedtls_cipher_crypt(&c, iv.data(), iv.size(), in.data(), in.size(), out.data(), &n);
    mbedtls_cipher_free(&c);
    out.resize(n);
    return out;
}

// The bytes run 1, 14, 27 up to 17 * 13 + 1 = 222, so none wraps and none is zero. That matters
// for GenerateEntropy, which replaces an all-zero input with random bytes. Each call returns a
// fresh equal copy, which lets a test check that its input was not changed.
Bytes Seq18() {
    Bytes b(18);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
}

// A fatal assertion in SetUp keeps the test body from running, so the tests can use the settings
// without checking the pointer again.
class SecCrypto : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(SecKeySettingsGet(), nullptr) << "key settings not loaded"; }
};

using Wrapper = std::function<int32_t(const uint8_t*, uint32_t, uint8_t*, uint32_t*)>;

// Calls a wrapper with an output of the given capacity followed by guard
// bytes; checks that nothing lands past the capacity and that a failure
// leaves the output and its length alone.
int32_t CallChecked(const Wrapper& f, const Bytes& in, uint32_t capacity, Bytes* out) {
    // The buffer is really 32 bytes longer than the capacity the wrapper is told about, so a small
    // overrun lands in the 0xA5 guard and is reported instead of corrupting the heap.
    Bytes buf(capacity + 32, 0xA5);
    // The length is passed both ways: it goes in as the capacity and comes back as the number of
    // bytes written.
    uint32_t n = capacity;
    static const uint8_t empty = 0;  // an empty input still has an address
    int32_t ret = f(in.empty() ? &empty : in.data(), static_cast<uint32_t>(in.size()), buf.data(), &n);
    EXPECT_TRUE(AllEqual(buf, capacity, 0xA5)) << "written past the capacity";
    if (ret != SEC_OK) {
        EXPECT_EQ(n, capacity);
        EXPECT_TRUE(AllEqual(buf, 0, 0xA5)) << "output touched by a failed call";
    } else {
        EXPECT_LE(n, capacity);
        // Cutting to n drops the guard and the unused capacity, so callers can compare the result
        // directly. After a failure the buffer keeps its full size and pattern.
        buf.resize(n);
    }
    if (out) *out = buf;
    return ret;
}

}  // namespace

// Known answers for fixed inputs, then the refused arguments. The 64-byte PBKDF2 output needs two
// SHA-256 blocks, so it also covers the step from the first block counter to the second.
TEST_F(SecCrypto, DigestsHmacPbkdf2) {
    uint8_t d[64];
    Bytes abc = Str("abc");
    ASSERT_EQ(SecSha256(abc.data(), 3, d), SEC_OK);
    EXPECT_EQ(ToHex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(SecSha512(abc.data(), 3, d), SEC_OK);
    EXPECT_EQ(ToHex(d, 64),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    Bytes key = Str("Jefe"), msg = Str("what do ya want for nothing?");
    ASSERT_EQ(SecHmacSha256(key.data(), key.size(), msg.data(), msg.size(), d), SEC_OK);
    EXPECT_EQ(ToHex(d, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    Bytes pw = Str("passwd"), salt = Str("salt");
    uint8_t dk[64];
    ASSERT_EQ(SecPbkdf2(pw.data(), pw.size(), salt.data(), salt.size(), 1, 64, dk), SEC_OK);
    EXPECT_EQ(ToHex(dk, 64),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");

    // The calls run while the array is being initialised, and the loop below only compares the
    // stored codes. Zero lengths are refused here, whereas the GCM, unpadded CBC and white-box
    // wrappers accept an empty input. In the last case the length is 2^32 while dk holds 64 bytes,
    // so the refusal has to come before anything is written.
    struct Case {
        const char* name;
        int32_t ret;
    } cases[] = {
        {"sha256 length 0", SecSha256(abc.data(), 0, d)},
        {"sha256 no input", SecSha256(nullptr, 3, d)},
        {"sha256 no output", SecSha256(abc.data(), 3, nullptr)},
        {"sha512 length 0", SecSha512(abc.data(), 0, d)},
        {"hmac key length 0", SecHmacSha256(key.data(), 0, msg.data(), msg.size(), d)},
        {"hmac data length 0", SecHmacSha256(key.data(), 4, msg.data(), 0, d)},
        {"hmac no key", SecHmacSha256(nullptr, 4, msg.data(), msg.size(), d)},
        {"pbkdf2 no password", SecPbkdf2(nullptr, 6, salt.data(), 4, 1, 32, dk)},
        {"pbkdf2 salt length 0", SecPbkdf2(pw.data(), 6, salt.data(), 0, 1, 32, dk)},
        {"pbkdf2 key length 0", SecPbkdf2(pw.data(), 6, salt.data(), 4, 1, 0, dk)},
        {"pbkdf2 key length over 32 bits", SecPbkdf2(pw.data(), 6, salt.data(), 4, 1, 1ull << 32, dk)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ret, SEC_ERR_INVALID_PARAM) << c.name;
}

// Sealed data is the ciphertext followed by a 16-byte tag, and the first argument of the wrapper
// selects sealing with 0 and opening with 1. Two implementations must produce identical bytes, and
// each must open what the wrapper sealed. The fixed generator seed makes a failing run repeatable.
TEST_F(SecCrypto, GcmAgreesWithOwnSealAndRefusesForgeries) {
    std::mt19937 rng(7);
    Bytes key = Random(rng, 32), iv = Random(rng, 16);
    for (size_t len : {0, 1, 16, 32, 100}) {
        SCOPED_TRACE(len);
        Bytes plain = Random(rng, len);
        // CallChecked substitutes an address for an empty input by itself, but the direct
        // JvrAes256GcmSeal call below passes plain.data(), which may be null for a vector without
        // storage.
        plain.reserve(1);  // an address for the empty input too
        auto enc = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
            return SecAes256GcmNopad(0, iv.data(), key.data(), in, n, out, outLen);
        };
        auto dec = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
            return SecAes256GcmNopad(1, iv.data(), key.data(), in, n, out, outLen);
        };
        Bytes sealed;
        // The capacity is exactly the size needed, so a wrapper that asked for spare room would
        // fail here.
        ASSERT_EQ(CallChecked(enc, plain, static_cast<uint32_t>(len + 16), &sealed), SEC_OK);
        EXPECT_EQ(sealed.size(), len + 16);
        // The sealing module's own GCM with the same fixed additional data.
        Bytes own(len + 16);
        uint32_t ownLen = 0;
        ASSERT_EQ(JvrAes256GcmSeal(key.data(), 256, iv.data(), plain.data(), static_cast<uint32_t>(len), own.data(),
                                   &ownLen),
                  SEC_OK);
        EXPECT_EQ(ToHex(own), ToHex(sealed));
        Bytes opened;
        ASSERT_EQ(CallChecked(dec, sealed, static_cast<uint32_t>(len), &opened), SEC_OK);
        EXPECT_EQ(opened, plain);
        uint32_t ownOpenLen = 0;
        // The extra byte gives the empty plaintext a real output address. This function is passed
        // no capacity, so the caller has to size the buffer.
        Bytes ownOpened(len + 1);
        ASSERT_EQ(JvrAes256GcmOpen(key.data(), 256, iv.data(), sealed.data(), static_cast<uint32_t>(sealed.size()),
                                   ownOpened.data(), &ownOpenLen),
                  SEC_OK);
        EXPECT_EQ(ownOpenLen, len);

        Bytes forged = sealed;
        // The offset from the end is at most 15, so the changed byte lies in the 16-byte tag for
        // each length. With len 100 the record has 116 bytes and index 116 - 1 - 4 = 111 is hit,
        // while the tag starts at 100.
        forged[forged.size() - 1 - (len % 16)] ^= 0x80;
        // The capacity is larger than the plaintext, so the error can only concern the tag and not
        // the output size.
        EXPECT_EQ(CallChecked(dec, forged, static_cast<uint32_t>(len + 16), nullptr), MBEDTLS_ERR_CIPHER_AUTH_FAILED);
        // The two functions treat a forgery differently: the wrapper must leave the output as it
        // was, while JvrAes256GcmOpen must leave zeros where the plaintext would go. The 0xA5 fill
        // makes that clearing visible.
        Bytes wiped(len + 1, 0xA5);
        EXPECT_EQ(JvrAes256GcmOpen(key.data(), 256, iv.data(), forged.data(), static_cast<uint32_t>(forged.size()),
                                   wiped.data(), &ownOpenLen),
                  SEC_ERR_GCM_TAG);
        EXPECT_TRUE(std::all_of(wiped.begin(), wiped.begin() + static_cast<long>(len), [](uint8_t b) { return b == 0; }));
        // For an empty plaintext len - 1 would wrap to a huge capacity, so the size checks need at
        // least one byte.
        if (len > 0) {
            EXPECT_EQ(CallChecked(enc, plain, static_cast<uint32_t>(len + 15), nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
            EXPECT_EQ(CallChecked(dec, sealed, static_cast<uint32_t>(len - 1), nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
        }
    }
    // An input of 15 bytes is shorter than the tag alone and is refused as a bad argument, not as
    // a failed authentication.
    EXPECT_EQ(CallChecked(
                  [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) {
                      return SecAes256GcmNopad(1, iv.data(), key.data(), in, n, out, o);
                  },
                  Bytes(15), 64, nullptr),
              SEC_ERR_INVALID_PARAM);
    uint32_t n = 64;
    uint8_t out[64];
    EXPECT_EQ(SecAes256GcmNopad(0, nullptr, key.data(), out, 16, out, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecAes256GcmNopad(0, iv.data(), nullptr, out, 16, out, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecAes256GcmNopad(0, iv.data(), key.data(), out, 16, out, nullptr), SEC_ERR_INVALID_PARAM);
}

TEST_F(SecCrypto, CbcWrappersAgainstMbedTls) {
    std::mt19937 rng(11);
    const Bytes iv = Random(rng, 16);
    // One row per wrapper. The three functions share a signature, so the same loop drives them;
    // pad decides both the reference call and the expected ciphertext length.
    struct Case {
        const char* name;
        size_t keyLen;
        mbedtls_cipher_type_t type;
        mbedtls_cipher_padding_t pad;
        int32_t (*fn)(int32_t, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    } cases[] = {
        {"AES-256-CBC", 32, MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_PADDING_NONE, SecAes256CbcNopad},
        {"AES-128-CBC", 16, MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_PADDING_NONE, SecAes128CbcNopad},
        {"AES-256-CBC-PKCS7", 32, MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_PADDING_PKCS7, SecAes256CbcPKCS7pad},
    };
    for (const auto& c : cases) {
        for (size_t len : {16, 48, 20, 0}) {
            const bool padded = c.pad == MBEDTLS_PADDING_PKCS7;
            // Without padding only whole blocks are valid, so length 20 runs for the PKCS7 row
            // alone. Length 0 stays in for each row and gives an empty ciphertext when there is no
            // padding.
            if (!padded && len % 16 != 0) continue;
            SCOPED_TRACE(testing::Message() << c.name << " len " << len);
            Bytes key = Random(rng, c.keyLen), plain = Random(rng, len);
            auto enc = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) {
                return c.fn(0, iv.data(), key.data(), in, n, out, o);
            };
            auto dec = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) {
                return c.fn(1, iv.data(), key.data(), in, n, out, o);
            };
            // PKCS7 adds a full block even when the input already ends on a boundary: 16 becomes
            // 32, 20 becomes 32 and 0 becomes 16.
            const uint32_t cipherLen = static_cast<uint32_t>(padded ? (len / 16 + 1) * 16 : len);
            Bytes ct;
            ASSERT_EQ(CallChecked(enc, plain, cipherLen, &ct), SEC_OK);
            EXPECT_EQ(ToHex(ct), ToHex(Mbed(c.type, MBEDTLS_ENCRYPT, c.pad, key, iv, plain)));
            Bytes back;
            // The capacity is the plaintext length, not the ciphertext length. For 20 bytes the
            // cipher yields 32 including padding, and the 12 padding bytes must not reach the
            // caller's buffer.
            ASSERT_EQ(CallChecked(dec, ct, static_cast<uint32_t>(len), &back), SEC_OK);
            EXPECT_EQ(back, plain);
            // The two conditions differ because an empty input with PKCS7 still has 16 bytes of
            // ciphertext, while len - 1 would wrap for it.
            if (cipherLen > 0) {
                EXPECT_EQ(CallChecked(enc, plain, cipherLen - 1, nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
            }
            if (len > 0) {
                EXPECT_EQ(CallChecked(dec, ct, static_cast<uint32_t>(len - 1), nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
            }
        }
    }
    // Whole blocks only without padding: the library's code passes through.
    Bytes key(32, 1);
    auto enc = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) {
        return SecAes256CbcNopad(0, iv.data(), key.data(), in, n, out, o);
    };
    EXPECT_EQ(CallChecked(enc, Bytes(20), 64, nullptr), MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED);
}

// The envelope is the IV, the ciphertext and a 32-byte HMAC over both. The 64-byte key is split:
// the first half encrypts and the second half authenticates. The IV is the first 16 bytes of the
// plaintext's SHA-256, so equal plaintexts under one key give equal envelopes and the test can
// rebuild the whole output.
TEST_F(SecCrypto, AuthenticatedCbcEnvelope) {
    std::mt19937 rng(12);
    Bytes key = Random(rng, 64);
    auto enc = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) {
        return SecAes256CbcPKCS7padEncrypt(key.data(), in, n, out, o);
    };
    auto dec = [&](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) {
        return SecAes256CbcPKCS7padDecrypt(key.data(), in, n, out, o);
    };
    for (size_t len : {1, 16, 20}) {
        SCOPED_TRACE(len);
        Bytes plain = Random(rng, len);
        // IV, padded ciphertext and MAC: 1 byte gives 16 + 16 + 32 = 64, while 16 and 20 bytes
        // both give 16 + 32 + 32 = 80.
        const uint32_t size = static_cast<uint32_t>(16 + (len / 16 + 1) * 16 + 32);
        Bytes env;
        ASSERT_EQ(CallChecked(enc, plain, size, &env), SEC_OK);
        ASSERT_EQ(env.size(), size);
        Bytes iv = RefSha256(plain);
        iv.resize(16);
        EXPECT_EQ(ToHex(Bytes(env.begin(), env.begin() + 16)), ToHex(iv));
        Bytes ct = Mbed(MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_ENCRYPT, MBEDTLS_PADDING_PKCS7,
                        Bytes(key.begin(), key.begin() + 32), iv, plain);
        Bytes expect = iv;
        expect.insert(expect.end(), ct.begin(), ct.end());
        Bytes mac = RefHmac(Bytes(key.begin() + 32, key.end()), expect);
        expect.insert(expect.end(), mac.begin(), mac.end());
        EXPECT_EQ(ToHex(env), ToHex(expect));
        Bytes back;
        ASSERT_EQ(CallChecked(dec, env, static_cast<uint32_t>(len), &back), SEC_OK);
        EXPECT_EQ(back, plain);
        EXPECT_EQ(CallChecked(enc, plain, size - 1, nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
        // The three positions fall in the IV, the ciphertext and the MAC. Each change gives the
        // same code as a bad argument, so a caller can't tell the two apart by the result.
        for (size_t at : {size_t{0}, size_t{17}, env.size() - 1}) {
            Bytes bad = env;
            bad[at] ^= 4;
            EXPECT_EQ(CallChecked(dec, bad, 64, nullptr), SEC_ERR_INVALID_PARAM) << at;
        }
    }
    // 47 bytes is one less than the IV and the MAC take together, so no ciphertext could be
    // present.
    EXPECT_EQ(CallChecked(dec, Bytes(47), 64, nullptr), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(CallChecked(enc, Bytes(), 64, nullptr), SEC_ERR_INVALID_PARAM);  // no digest of empty data
}

TEST_F(SecCrypto, WhiteBoxEnvelope) {
    const SecKeySettings& s = Settings();
    const Bytes whiteKey = RefBuild(s.white, RefWorkFromWord(s.white.seed));
    // Rebuilds the envelope from the settings alone. The IV depends only on the plaintext length
    // and the label, the key digest on that IV and the white key, and the ciphertext and MAC on
    // that digest. There is no random part, so the output can be compared byte for byte.
    auto reference = [&](const Bytes& plain) {
        uint32_t n = static_cast<uint32_t>(plain.size());
        // The length enters the hash as four little-endian bytes, ahead of the label.
        Bytes m = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                   static_cast<uint8_t>(n >> 24)};
        m.insert(m.end(), s.whiteIvLabel, s.whiteIvLabel + sizeof(s.whiteIvLabel));
        Bytes iv = RefSha256(m);
        iv.resize(16);
        // The low four bits of the last IV byte carry the length modulo 16: for 33 bytes they hold
        // 1, for 15 bytes 15.
        iv[15] = static_cast<uint8_t>((iv[15] & 0xF0) | (n & 0x0F));
        Bytes dm = iv;
        // The 16-byte IV and 48 zeros fill exactly one 64-byte SHA-256 block, so the white key
        // begins the second block.
        dm.insert(dm.end(), 48, 0);
        dm.insert(dm.end(), whiteKey.begin(), whiteKey.end());
        Bytes d = RefSha256(dm);
        Bytes ct = Mbed(MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_ENCRYPT, MBEDTLS_PADDING_PKCS7, Bytes(d.begin(), d.begin() + 16),
                        iv, plain);
        Bytes env = iv;
        env.insert(env.end(), ct.begin(), ct.end());
        // The MAC is keyed with the full digest, whose first 16 bytes are also the AES key, and
        // covers the ciphertext only. The IV is still bound to it, because a different IV gives a
        // different digest and so a different MAC key.
        Bytes mac = RefHmac(d, ct);
        env.insert(env.end(), mac.begin(), mac.end());
        return env;
    };
    auto enc = [](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) { return SecWhiteEncrypt(in, n, out, o); };
    auto dec = [](const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* o) { return SecWhiteDecrypt(in, n, out, o); };
    std::mt19937 rng(13);
    for (size_t len : {0, 1, 15, 16, 32, 33}) {
        SCOPED_TRACE(len);
        Bytes plain = Random(rng, len);
        // This equals 16 for the IV, (len / 16 + 1) * 16 for the padded ciphertext and 32 for the
        // MAC: 15 gives 64, 16 gives 80 and 33 gives 96.
        const uint32_t size = static_cast<uint32_t>(len / 16 * 16 + 64);
        Bytes env;
        ASSERT_EQ(CallChecked(enc, plain, size, &env), SEC_OK);
        EXPECT_EQ(env.size(), size);
        EXPECT_EQ(ToHex(env), ToHex(reference(plain)));
        EXPECT_EQ(CallChecked(enc, plain, size - 1, nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
        Bytes back;
        ASSERT_EQ(CallChecked(dec, env, static_cast<uint32_t>(len), &back), SEC_OK);
        EXPECT_EQ(back, plain);
        if (len > 0) {
            EXPECT_EQ(CallChecked(dec, env, static_cast<uint32_t>(len - 1), nullptr), SEC_ERR_OUTPUT_TOO_SMALL);
        }
        // Index 3 lies in the IV, 20 in the ciphertext and the last one in the MAC. The first is
        // caught only through the key derived from the IV.
        for (size_t at : {size_t{3}, size_t{20}, env.size() - 5}) {
            Bytes bad = env;
            bad[at] ^= 1;
            EXPECT_EQ(CallChecked(dec, bad, 100, nullptr), SEC_ERR_AES_HMAC) << at;
        }
    }
    // Same length, different data: same IV (and key).
    Bytes a, b;
    ASSERT_EQ(CallChecked(enc, Bytes(20, 1), 96, &a), SEC_OK);
    ASSERT_EQ(CallChecked(enc, Bytes(20, 2), 96, &b), SEC_OK);
    EXPECT_EQ(ToHex(Bytes(a.begin(), a.begin() + 16)), ToHex(Bytes(b.begin(), b.begin() + 16)));
    // The length checks have separate codes: 47 is below the 48 bytes of IV and MAC, while 50
    // leaves 2 bytes of ciphertext, which is not a whole block.
    EXPECT_EQ(CallChecked(dec, Bytes(47), 64, nullptr), SEC_ERR_DATA_LENGTH);
    EXPECT_EQ(CallChecked(dec, Bytes(50), 64, nullptr), SEC_ERR_AES_NOT_BLOCKS);
    uint32_t n = 64;
    uint8_t out[64];
    // An empty plaintext is valid, but its pointer must not be null even when the length is 0.
    EXPECT_EQ(SecWhiteEncrypt(nullptr, 0, out, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecWhiteEncrypt(out, 0, nullptr, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecWhiteDecrypt(out, 64, out, nullptr), SEC_ERR_INVALID_PARAM);
}

// The expected value is an HMAC over the digest of nonce, 4-byte separator and hashed identity,
// not over those bytes themselves. Hashing the identity first gives it a fixed 32 bytes, whatever
// its length.
TEST_F(SecCrypto, IdentityBoundHmac) {
    const SecKeySettings& s = Settings();
    Bytes key = Str("link key"), nonce = Str("nonce-0123"), id = Str("Sojkiq_gcwvqyal");
    uint8_t out[32];
    ASSERT_EQ(SecHmacEngineV4(key.data(), key.size(), nonce.data(), nonce.size(), id.data(), id.size(), out), SEC_OK);
    Bytes m = nonce;
    m.insert(m.end(), s.hmacV4Separator, s.hmacV4Separator + 4);
    Bytes idd = RefSha256(id);
    m.insert(m.end(), idd.begin(), idd.end());
    EXPECT_EQ(ToHex(out, 32), ToHex(RefHmac(key, RefSha256(m))));
    EXPECT_EQ(SecHmacEngineV4(nullptr, 1, nonce.data(), 1, id.data(), 1, out), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecHmacEngineV4(key.data(), key.size(), nonce.data(), 1, id.data(), 0, out), SEC_ERR_INVALID_PARAM);
}

TEST_F(SecCrypto, RootKeyMaterialRecomputedWithMbedTls) {
    const SecKeySettings& s = Settings();
    // Recomputes the 64 bytes independently. SHA-512 of the input is split: its second half
    // becomes the first 32 output bytes, and its first half, followed by the PBKDF2 result, goes
    // through HMAC to give the last 32.
    auto expected = [&](const Bytes& input) {
        const Bytes salt = Hex("7e21c09a4bd35f6a18e2907c3ab4d165");
        uint8_t k[32];
        mbedtls_md_context_t md;
        mbedtls_md_init(&md);
        // The final 1 makes mbedTLS allocate HMAC state in the context, which the PBKDF2 call
        // needs.
        mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
        mbedtls_pkcs5_pbkdf2_hmac(&md, s.pbkdf2Password, 32, salt.data(), salt.size(), 12000, 32, k);
        mbedtls_md_free(&md);
        uint8_t h[64];
        // The final 0 selects SHA-512; a 1 would select SHA-384.
        mbedtls_sha512_ret(input.data(), input.size(), h, 0);
        Bytes hm(h, h + 32);
        hm.insert(hm.end(), k, k + 32);
        Bytes m = RefHmac(Bytes(s.rootHmacKey, s.rootHmacKey + 16), hm);
        Bytes out(h + 32, h + 64);
        out.insert(out.end(), m.begin(), m.end());
        return out;
    };
    LogCapture log;
    Bytes input = Seq18();
    // The 16 bytes beyond the 64 produced act as a guard, and n must drop from 80 to 64.
    Bytes out(80, 0xA5);
    uint32_t n = 80;
    ASSERT_EQ(GenerateEntropy(out.data(), &n, input.data(), 18), SEC_OK);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 64)), ToHex(expected(input)));
    EXPECT_TRUE(AllEqual(out, 64, 0xA5));
    EXPECT_NE(log.Text().find("generate rootkey"), std::string::npos);

    // All zeros: replaced by random bytes in the caller's buffer; the value
    // returned reproduces the material.
    Bytes z1(18, 0), z2(18, 0);
    Bytes o1(64), o2(64), o3(64);
    uint32_t n1 = 64, n2 = 64, n3 = 64;
    ASSERT_EQ(GenerateEntropy(o1.data(), &n1, z1.data(), 18), SEC_OK);
    ASSERT_EQ(GenerateEntropy(o2.data(), &n2, z2.data(), 18), SEC_OK);
    EXPECT_NE(z1, Bytes(18, 0));
    EXPECT_NE(z1, z2);
    EXPECT_NE(o1, o2);
    // z1 now holds the random bytes from the first call, so it is no longer all zero and must be
    // used unchanged. The copy lets the test check both that the input stays as it was and that
    // the same material comes out.
    Bytes again = z1;
    ASSERT_EQ(GenerateEntropy(o3.data(), &n3, again.data(), 18), SEC_OK);
    EXPECT_EQ(again, z1);
    EXPECT_EQ(o3, o1);
    EXPECT_EQ(ToHex(o1), ToHex(expected(z1)));
}

TEST_F(SecCrypto, RootKeyMaterialArguments) {
    LogCapture log;
    Bytes input = Seq18();
    uint8_t out[64];
    // Each row breaks one argument and keeps the rest valid. The length variable lives inside the
    // loop, so the row stores only whether its address is passed.
    struct Case {
        const char* name;
        uint8_t* out;
        bool outLen;
        uint32_t capacity;
        uint8_t* input;
        int32_t inputLen;
    } cases[] = {
        {"out length 63", out, true, 63, input.data(), 18}, {"input length 17", out, true, 64, input.data(), 17},
        {"input length 19", out, true, 64, input.data(), 19}, {"no out", nullptr, true, 64, input.data(), 18},
        {"no out length", out, false, 64, input.data(), 18}, {"no input", out, true, 64, nullptr, 18},
    };
    for (const auto& c : cases) {
        // Refilled for each row, so bytes written by one call can't hide or cause a failure in the
        // next.
        memset(out, 0xA5, sizeof(out));
        uint32_t n = c.capacity;
        EXPECT_EQ(GenerateEntropy(c.out, c.outLen ? &n : nullptr, c.input, c.inputLen), SEC_ERR_INVALID_PARAM) << c.name;
        EXPECT_EQ(n, c.capacity) << c.name;
        EXPECT_EQ(ToHex(out, 64), ToHex(Bytes(64, 0xA5))) << c.name;
    }
    EXPECT_NE(log.Text().find("wrong input."), std::string::npos);
    // A refused call must not alter the caller's input, which GenerateEntropy otherwise may
    // overwrite.
    EXPECT_EQ(input, Seq18());

    uint32_t len = 16;
    uint8_t random[16] = {};
    // ReadRandom reports success as 1 and failure as 0, so its result must not be compared with
    // SEC_OK like the other calls here.
    EXPECT_EQ(ReadRandom(nullptr, &len), 0u);
    EXPECT_EQ(ReadRandom(random, nullptr), 0u);
    EXPECT_EQ(ReadRandom(random, &len), 1u);
    EXPECT_NE(ToHex(random, 16), ToHex(Bytes(16, 0)));
}

// The exported steps of the white-box key builder give the key's byte pairs.
TEST_F(SecCrypto, WhiteKeySteps) {
    const SecKeySettings& s = Settings();
    Bytes w = RefWorkFromWord(s.white.seed);
    Bytes key = RefBuild(s.white, w);
    uint8_t two[2];
    // The first byte pair comes from the SHA step and the next four from the AES step. Work bytes
    // advance by 3 per step and key bytes by 2, so step 4 starts at w[12] and gives key[8] and
    // key[9].
    ASSERT_EQ(SecKeyShaStep(&w[0], two), SEC_OK);
    EXPECT_EQ(ToHex(two, 2), ToHex(&key[0], 2));
    for (uint32_t step = 1; step <= 4; step++) {
        ASSERT_EQ(SecKeyAesStep(&w[3 * step], two, step), SEC_OK);
        EXPECT_EQ(ToHex(two, 2), ToHex(&key[2 * step], 2)) << step;
    }
    // The AES step accepts 1 to 4. Step 0 belongs to the SHA function, so both neighbours of the
    // range are refused.
    EXPECT_EQ(SecKeyAesStep(&w[0], two, 0), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecKeyAesStep(&w[0], two, 5), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecKeyShaStep(nullptr, two), SEC_ERR_INVALID_PARAM);
}

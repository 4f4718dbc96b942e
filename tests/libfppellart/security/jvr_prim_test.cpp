// The sealing module's own AES, CBC, GCM, SHA-256 and HMAC: published
// vectors, edge cases, and a seeded differential run against mbed TLS.
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"
#include "sec_test_util.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <memory>
#include <random>

using namespace sectest;

namespace {

// Tests the AES, CBC, GCM, SHA-256, HMAC and CRC primitives without the record format around them.
// The helpers AesEcb, Cbc and Gcm allocate a new context per call, set the key, run one operation
// and let the smart pointer free the context, so nothing carries over between calls. Fixed vectors
// come first, then error codes and edge cases, and at the end random inputs are run through the
// same helpers and through mbed TLS. GCM needs its calls in the order key, starts, update, finish.
struct AesDeleter {
    void operator()(JvrAesCtx* c) const { JvrAesCtxFree(c); }
};
// unique_ptr runs this when it goes out of scope, so the context is released even if an ASSERT
// leaves the test early.
struct GcmDeleter {
    void operator()(JvrGcmCtx* c) const { JvrGcmCtxFree(c); }
};
using AesPtr = std::unique_ptr<JvrAesCtx, AesDeleter>;
using GcmPtr = std::unique_ptr<JvrGcmCtx, GcmDeleter>;

// Handles a single 16-byte block. The key size in bytes selects the AES variant, for example 24
// bytes give 192 bits.
Bytes AesEcb(const Bytes& key, const Bytes& in, bool decrypt) {
    AesPtr ctx(JvrAesCtxAlloc());
    uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    // Encryption and decryption use different key schedules, so the setup call has to match the
    // direction of the block call below.
    EXPECT_EQ(decrypt ? JvrAesSetKeyDec(ctx.get(), key.data(), bits) : JvrAesSetKeyEnc(ctx.get(), key.data(), bits),
              SEC_OK);
    Bytes out(16);
    if (decrypt)
        JvrAesDecryptBlock(ctx.get(), in.data(), out.data());
    else
        JvrAesEncryptBlock(ctx.get(), in.data(), out.data());
    return out;
}

// The IV is taken by value because the CBC calls write the next chaining value into it; the
// caller's IV stays usable for the reverse run. No padding is added, so the input has to be whole
// blocks.
Bytes Cbc(const Bytes& key, Bytes iv, const Bytes& in, bool decrypt) {
    AesPtr ctx(JvrAesCtxAlloc());
    uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    if (decrypt)
        JvrAesSetKeyDec(ctx.get(), key.data(), bits);
    else
        JvrAesSetKeyEnc(ctx.get(), key.data(), bits);
    Bytes out(in.size());
    uint32_t n = static_cast<uint32_t>(in.size());
    if (decrypt)
        JvrAesCbcDecrypt(ctx.get(), n, iv.data(), in.data(), out.data());
    else
        JvrAesCbcEncrypt(ctx.get(), n, iv.data(), in.data(), out.data());
    return out;
}

// Returns ciphertext || tag.
Bytes Gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in, bool decrypt, Bytes* tagOut = nullptr,
          size_t tagLen = 16) {
    // Only the processed text is returned; the tag goes out through tagOut. When decrypting, the
    // tag is computed but not compared, so the caller has to check it against the expected one.
    GcmPtr ctx(JvrGcmCtxAlloc());
    EXPECT_EQ(JvrGcmSetKey(ctx.get(), key.data(), static_cast<uint32_t>(key.size() * 8)), SEC_OK);
    EXPECT_EQ(JvrGcmStarts(ctx.get(), iv.data(), static_cast<uint32_t>(iv.size()), aad.data(),
                           static_cast<uint32_t>(aad.size()), decrypt ? JVR_GCM_DECRYPT : JVR_GCM_ENCRYPT),
              SEC_OK);
    Bytes out(in.size());
    EXPECT_EQ(JvrGcmUpdate(ctx.get(), static_cast<uint32_t>(in.size()), in.data(), out.data()), SEC_OK);
    // The tag length is free between 4 and 16 bytes; other values make Finish fail here.
    Bytes tag(tagLen);
    EXPECT_EQ(JvrGcmFinish(ctx.get(), tag.data(), static_cast<int32_t>(tagLen)), SEC_OK);
    if (tagOut) *tagOut = tag;
    return out;
}

}  // namespace

// The same plaintext runs under keys of 128, 192 and 256 bits, and each ciphertext is decrypted
// again, which tests both key schedules at each size.
TEST(JvrAesVectors, Fips197AppendixC) {
    const Bytes pt = Hex("00112233445566778899aabbccddeeff");
    struct Case {
        const char* key;
        const char* ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ToHex(AesEcb(Hex(c.key), pt, false)), c.ct);
        EXPECT_EQ(ToHex(AesEcb(Hex(c.key), Hex(c.ct), true)), ToHex(pt));
    }
}

TEST(JvrAesVectors, Sp800_38aCbc) {
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    // Four blocks are used so that chaining counts: from the second block on, the result depends
    // on the ciphertext block before it.
    const Bytes pt = Hex(
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        const char* key;
        const char* ct;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ToHex(Cbc(Hex(c.key), iv, pt, false)), c.ct);
        EXPECT_EQ(ToHex(Cbc(Hex(c.key), iv, Hex(c.ct), true)), ToHex(pt));
    }
    // The IV ends as the last ciphertext block, and decryption works in place.
    AesPtr ctx(JvrAesCtxAlloc());
    Bytes key = Hex(cases[0].key);
    ASSERT_EQ(JvrAesSetKeyDec(ctx.get(), key.data(), 128), SEC_OK);
    Bytes buf = Hex(cases[0].ct);
    // Decrypting in place works only if each ciphertext block is kept before it is overwritten,
    // since it is the chaining value of the next block. The IV copy ends as the last 16 bytes of
    // the ciphertext, so a further call could continue the chain.
    Bytes ivc = iv;
    JvrAesCbcDecrypt(ctx.get(), 64, ivc.data(), buf.data(), buf.data());
    EXPECT_EQ(buf, pt);
    EXPECT_EQ(ToHex(ivc), "3ff1caa1681fac09120eca307586e1a7");
}

TEST(JvrAesVectors, KeyLengthRefused) {
    AesPtr ctx(JvrAesCtxAlloc());
    uint8_t key[32] = {};
    // 127 and 129 are the neighbours of a valid size, 64 and 512 are whole bytes but no AES key
    // length. Both setup functions have to refuse them.
    for (uint32_t bits : {0u, 64u, 127u, 129u, 512u}) {
        EXPECT_EQ(JvrAesSetKeyEnc(ctx.get(), key, bits), SEC_ERR_INVALID_PARAM) << bits;
        EXPECT_EQ(JvrAesSetKeyDec(ctx.get(), key, bits), SEC_ERR_INVALID_PARAM) << bits;
    }
}

TEST(JvrGcmVectors, Sp800_38d) {
    const Bytes p = Hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    // 60 bytes are three full blocks and 12 bytes more, so the last block is partial and only part
    // of its key stream is used.
    const Bytes p60(p.begin(), p.begin() + 60);
    const Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // A 60-byte IV takes another path than a 12-byte one: GCM hashes it into the first counter
    // block, whereas 12 bytes are used directly with a counter of 1 appended.
    const Bytes iv60 = Hex(
        "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
        "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b");
    const Bytes k128 = Hex("feffe9928665731c6d6a8f9467308308");
    const Bytes k256 = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes iv12 = Hex("cafebabefacedbaddecaf888");
    struct Case {
        const char* name;
        Bytes key, iv, aad, pt;
        const char* ct;
        const char* tag;
    } cases[] = {
        {"tc1", Bytes(16), Bytes(12), {}, {}, "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {"tc2", Bytes(16), Bytes(12), {}, Bytes(16), "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"tc3", k128, iv12, {}, p,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"tc4", k128, iv12, aad, p60,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"tc6", k128, iv60, aad, p60,
         "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca7"
         "01e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5",
         "619cc5aefffe0bfa462af43c1699d050"},
        {"tc13", Bytes(32), Bytes(12), {}, {}, "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"tc14", Bytes(32), Bytes(12), {}, Bytes(16), "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"tc16", k256, iv12, aad, p60,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
        {"tc18", k256, iv60, aad, p60,
         "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf4"
         "0fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f",
         "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes tag;
        EXPECT_EQ(ToHex(Gcm(c.key, c.iv, c.aad, c.pt, false, &tag)), c.ct);
        EXPECT_EQ(ToHex(tag), c.tag);
        // Decryption has to arrive at the same tag, because GCM hashes the ciphertext in both
        // directions. The call overwrites tag, so the comparison below is a new one.
        Bytes back = Gcm(c.key, c.iv, c.aad, Hex(c.ct), true, &tag);
        EXPECT_EQ(back, c.pt);
        EXPECT_EQ(ToHex(tag), c.tag);
    }
}

TEST(JvrGcmEdges, TagLengthAndEmptyMessage) {
    GcmPtr ctx(JvrGcmCtxAlloc());
    Bytes key(32, 0x42), iv(16, 0x24);
    ASSERT_EQ(JvrGcmSetKey(ctx.get(), key.data(), 256), SEC_OK);
    ASSERT_EQ(JvrGcmStarts(ctx.get(), iv.data(), 16, nullptr, 0, JVR_GCM_ENCRYPT), SEC_OK);
    uint8_t tag[17] = {};
    // 3 and 17 lie just outside the allowed 4 to 16. The refused calls must not disturb the
    // context, since the Finish below still relies on the Starts above.
    EXPECT_EQ(JvrGcmFinish(ctx.get(), tag, 3), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrGcmFinish(ctx.get(), tag, 17), SEC_ERR_INVALID_PARAM);
    // An empty IV is refused, and the earlier start has to remain in force.
    EXPECT_EQ(JvrGcmStarts(ctx.get(), iv.data(), 0, nullptr, 0, JVR_GCM_ENCRYPT), SEC_ERR_INVALID_PARAM);
    // Nothing absorbed: the tag is the encrypted initial counter block alone.
    ASSERT_EQ(JvrGcmFinish(ctx.get(), tag, 16), SEC_OK);
    // Without associated data or text the hash part is zero, and XOR with zero leaves the
    // encrypted counter block as the tag.
    EXPECT_EQ(0, memcmp(tag, ctx->baseEctr, 16));
    uint8_t t4[4];
    // A second Finish on the same context has to work, and a short tag is the front part of the
    // full one.
    ASSERT_EQ(JvrGcmFinish(ctx.get(), t4, 4), SEC_OK);
    EXPECT_EQ(0, memcmp(t4, ctx->baseEctr, 4));
}

TEST(JvrGcmEdges, OverlapAndLimit) {
    GcmPtr ctx(JvrGcmCtxAlloc());
    Bytes key(16, 1), iv(12, 2);
    ASSERT_EQ(JvrGcmSetKey(ctx.get(), key.data(), 128), SEC_OK);
    ASSERT_EQ(JvrGcmStarts(ctx.get(), iv.data(), 12, nullptr, 0, JVR_GCM_ENCRYPT), SEC_OK);
    uint8_t buf[64] = {};
    // Output 16 bytes after the input would overwrite the second input block before it is read.
    // With the output in front, as in the next call, only input that was already consumed is
    // overwritten.
    EXPECT_EQ(JvrGcmUpdate(ctx.get(), 32, buf, buf + 16), SEC_ERR_INVALID_PARAM);  // out behind in, overlapping
    EXPECT_EQ(JvrGcmUpdate(ctx.get(), 32, buf + 16, buf), SEC_OK);                // out ahead of in is fine
    EXPECT_EQ(JvrGcmUpdate(ctx.get(), 16, buf, buf), SEC_OK);                     // in place
    // The limit of 0xFFFFFFFE0 bytes, 2^36 - 32, is too much to process in a test, so the counter
    // is set directly to 16 below it. One more block then fits exactly, and a single further byte
    // has to fail.
    ctx->textLen = 0xFFFFFFFE0ull - 16;
    EXPECT_EQ(JvrGcmUpdate(ctx.get(), 16, buf, buf), SEC_OK);
    EXPECT_EQ(JvrGcmUpdate(ctx.get(), 1, buf, buf), SEC_ERR_INVALID_PARAM);
}

// The lengths exercise the padding. An empty message is padding alone, 56 bytes leave no room for
// the length field in the first block and force a second, and 1,000,000 bytes are exactly 15,625
// blocks.
TEST(JvrShaVectors, Fips180_4) {
    struct Case {
        Bytes msg;
        const char* digest;
    } cases[] = {
        {Str(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        uint8_t d[32];
        JvrSha256(c.msg.data(), static_cast<uint32_t>(c.msg.size()), d);
        EXPECT_EQ(ToHex(d, 32), c.digest) << c.msg.size();
    }
}

TEST(JvrShaVectors, Rfc4231Hmac) {
    Bytes k4;
    // Builds the 25-byte key 1, 2, ... 25 of the last case.
    for (int i = 1; i <= 25; i++) k4.push_back(static_cast<uint8_t>(i));
    struct Case {
        Bytes key, data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), Str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Str("Jefe"), Str("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {k4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    };
    for (const auto& c : cases) {
        uint8_t mac[32];
        ASSERT_EQ(JvrHmacSha256(c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                                static_cast<uint32_t>(c.data.size()), mac),
                  SEC_OK);
        EXPECT_EQ(ToHex(mac, 32), c.mac);
    }
    // Restart under the same key gives the same MAC again.
    JvrHmacSha256Ctx ctx;
    ASSERT_EQ(JvrHmacSha256Init(&ctx, cases[1].key.data(), 4), SEC_OK);
    for (int round = 0; round < 2; round++) {
        // The message goes straight into the inner SHA-256 context; Init has already fed it the
        // key block.
        JvrSha256Update(&ctx.sha, cases[1].data.data(), static_cast<uint32_t>(cases[1].data.size()));
        uint8_t mac[32];
        ASSERT_EQ(JvrHmacSha256Final(&ctx, mac), SEC_OK);
        EXPECT_EQ(ToHex(mac, 32), cases[1].mac);
        // Restart returns the context to the state after Init without needing the key again.
        // Without it, the second round would not start from a fresh inner hash.
        ASSERT_EQ(JvrHmacSha256Restart(&ctx), SEC_OK);
    }
    EXPECT_EQ(JvrHmacSha256Init(nullptr, k4.data(), 4), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrHmacSha256Final(nullptr, nullptr), SEC_ERR_INVALID_PARAM);
    // HMAC in general hashes a key longer than its 64-byte block first. This one refuses it, so 64
    // bytes is the longest key a caller may pass.
    Bytes longKey(65, 1);
    EXPECT_EQ(JvrHmacSha256Init(&ctx, longKey.data(), 65), SEC_ERR_INVALID_PARAM);
}

TEST(JvrCbcPkcs7, PaddingTable) {
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv(16, 0x5a);
    // Encrypts the block exactly as written and adds no padding, so a table row can hold padding
    // that a normal seal would not produce.
    auto seal = [&](Bytes lastBlockPlain) { return Cbc(key, iv, lastBlockPlain, false); };
    struct Case {
        const char* name;
        Bytes lastBlock;
        int32_t ret;
        uint32_t len;
    } cases[] = {
        {"full padding block", Bytes(16, 0x10), SEC_OK, 0},
        {"one pad byte", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}, SEC_OK, 15},
        {"fifteen pad bytes", Bytes{0x77, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15}, SEC_OK, 1},
        {"ends in zero", Bytes(16, 0x00), SEC_ERR_BAD_PADDING, 0},
        {"ends in 0x11", Bytes(16, 0x11), SEC_ERR_BAD_PADDING, 0},
        {"one wrong pad byte", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 4, 4}, SEC_ERR_BAD_PADDING, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ct = seal(c.lastBlock);
        Bytes out(16, 0xEE);
        // The odd start value shows whether a refused call writes the length; with 0 such a write
        // could go unnoticed.
        uint32_t outLen = 12345;
        // The count has to lie in 1 to 16 and all counted bytes have to equal it. 0x11 is 17 and
        // fails although the whole block agrees, and 4, 3, 4, 4 fails because one of the last four
        // bytes is not 4.
        EXPECT_EQ(JvrAes128CbcPkcs7Decrypt(key.data(), iv.data(), ct.data(), 16, out.data(), &outLen), c.ret);
        if (c.ret == SEC_OK) EXPECT_EQ(outLen, c.len);
        else EXPECT_EQ(outLen, 12345u);
    }
    uint8_t buf[32] = {};
    uint32_t n = 0;
    // A padded message has at least one block, so length 0 is refused as well as 17, which is not
    // a multiple of 16. buf holds 32 bytes, so size is not the reason.
    EXPECT_EQ(JvrAes128CbcPkcs7Decrypt(key.data(), iv.data(), buf, 0, buf, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrAes128CbcPkcs7Decrypt(key.data(), iv.data(), buf, 17, buf, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrAes128CbcPkcs7Decrypt(key.data(), iv.data(), nullptr, 16, buf, &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrAes128CbcPkcs7Decrypt(key.data(), iv.data(), buf, 16, nullptr, &n), SEC_ERR_INVALID_PARAM);
}

TEST(JvrCrc, Mpeg2CheckValue) {
    // CRC-32/MPEG-2 check value over "123456789".
    const Bytes s = Str("123456789");
    // This variant does not reflect bits and does not invert the result, so it gives another value
    // than the common CRC-32 for the same nine characters.
    EXPECT_EQ(JvrCrc32(s.data(), 9), 0x0376E6E7u);
}

// Random inputs, fixed seed: the own primitives must agree with mbed TLS.
TEST(JvrDifferential, AgreesWithMbedTls) {
    // The mt19937 sequence is fixed by the C++ standard, so a failing iteration can be repeated
    // from its number. An added or removed draw shifts all inputs after it.
    std::mt19937 rng(20261217);
    const mbedtls_md_info_t* sha = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    for (int iter = 0; iter < 300; iter++) {
        SCOPED_TRACE(iter);
        // rng() % 3 gives 0, 1 or 2, hence 128, 192 or 256 bits.
        const uint32_t bits = 128 + 64 * (rng() % 3);
        Bytes key = Random(rng, bits / 8);
        // Block cipher and CBC both ways.
        Bytes data = Random(rng, 16 * (1 + rng() % 8));
        Bytes iv = Random(rng, 16);
        mbedtls_aes_context ref;
        mbedtls_aes_init(&ref);
        mbedtls_aes_setkey_enc(&ref, key.data(), bits);
        Bytes expect(data.size());
        // mbed TLS advances the IV too, so each direction starts from its own copy of iv.
        Bytes ivr = iv;
        mbedtls_aes_crypt_cbc(&ref, MBEDTLS_AES_ENCRYPT, data.size(), ivr.data(), data.data(), expect.data());
        EXPECT_EQ(Cbc(key, iv, data, false), expect);
        // The random data now serves as ciphertext. That is valid because raw CBC has no padding
        // to check, and any whole number of blocks decrypts to something.
        mbedtls_aes_setkey_dec(&ref, key.data(), bits);
        ivr = iv;
        Bytes expectDec(data.size());
        mbedtls_aes_crypt_cbc(&ref, MBEDTLS_AES_DECRYPT, data.size(), ivr.data(), data.data(), expectDec.data());
        EXPECT_EQ(Cbc(key, iv, data, true), expectDec);
        mbedtls_aes_free(&ref);

        // GCM with 12-byte, 16-byte and odd IV lengths, partial blocks.
        const size_t ivLens[] = {12, 16, 1 + rng() % 40};
        Bytes giv = Random(rng, ivLens[rng() % 3]);
        Bytes aad = Random(rng, rng() % 40);
        Bytes msg = Random(rng, rng() % 200);
        // Gives 4 to 16, exactly the tag lengths that Finish accepts.
        size_t tagLen = 4 + rng() % 13;
        mbedtls_gcm_context g;
        mbedtls_gcm_init(&g);
        mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key.data(), bits);
        Bytes rct(msg.size()), rtag(tagLen);
        ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, msg.size(), giv.data(), giv.size(), aad.data(),
                                            aad.size(), msg.data(), rct.data(), tagLen, rtag.data()),
                  0);
        mbedtls_gcm_free(&g);
        Bytes tag;
        EXPECT_EQ(Gcm(key, giv, aad, msg, false, &tag, tagLen), rct);
        EXPECT_EQ(tag, rtag);
        // Opening the reference ciphertext has to return the message and compute the same tag
        // again.
        EXPECT_EQ(Gcm(key, giv, aad, rct, true, &tag, tagLen), msg);
        EXPECT_EQ(tag, rtag);

        // SHA-256 fed in random pieces, HMAC with keys of 1..64 bytes.
        Bytes text = Random(rng, rng() % 300);
        JvrSha256Ctx sctx;
        JvrSha256Start(&sctx);
        for (size_t off = 0; off < text.size();) {
            // A piece may be 0 bytes long, which tests an empty update; the loop then makes no
            // progress in that turn and draws again. The minimum keeps the last piece inside the
            // text.
            size_t n = std::min<size_t>(text.size() - off, rng() % 100);
            JvrSha256Update(&sctx, text.data() + off, static_cast<uint32_t>(n));
            off += n;
        }
        uint8_t d[32], rd[32];
        JvrSha256Final(&sctx, d);
        mbedtls_sha256_ret(text.data(), text.size(), rd, 0);
        EXPECT_EQ(ToHex(d, 32), ToHex(rd, 32));
        // Stays within 1 to 64 bytes, since a longer key is refused and there would be no MAC to
        // compare.
        Bytes hkey = Random(rng, 1 + rng() % 64);
        JvrHmacSha256(hkey.data(), static_cast<uint32_t>(hkey.size()), text.data(), static_cast<uint32_t>(text.size()),
                      d);
        mbedtls_md_hmac(sha, hkey.data(), hkey.size(), text.data(), text.size(), rd);
        EXPECT_EQ(ToHex(d, 32), ToHex(rd, 32));
    }
}

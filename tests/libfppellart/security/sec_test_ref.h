// Independent reference of the key builders, the record key derivation and
// the sealed record, written directly with mbed TLS from the description of
// the formats. The product code uses its own primitives for these.
#pragma once

#include "sec_test_util.h"
#include "security/sec_key_settings.h"

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstring>

namespace sectest {

// Builds a sealed record with mbed TLS alone, as a second implementation to compare with. A seed
// is spread to 24 bytes by RefWorkFromWord or RefWorkFromPair, RefBuild turns these into a 16-byte
// half, and RefHalves joins two halves. RefDerive expands them to 48 bytes, from which RefSeal
// takes the cipher key and the MAC key. RefIv computes an IV separately, because RefSeal takes the
// IV as an argument. None of the steps keeps state.
inline Bytes RefSha256(const Bytes& m) {
    Bytes d(32);
    mbedtls_sha256_ret(m.data(), m.size(), d.data(), 0);
    return d;
}

inline Bytes RefHmac(const Bytes& key, const Bytes& m) {
    Bytes d(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), m.data(), m.size(),
                    d.data());
    return d;
}

// Works from the highest bit down, starts with all ones and does not invert the result, so it
// differs from the common reflected CRC-32. Empty input gives 0xFFFFFFFF.
inline uint32_t RefCrc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= static_cast<uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
}

// Goes over the six bytes four times, rotating each right by 1, 3, 5 and 7 bits, which gives 24
// bytes. A seed byte of 0x81 becomes 0xC0 in the first round and 0x30 in the second.
inline Bytes RefWorkFromWord(const uint8_t seed[6]) {
    Bytes w;
    for (int r : {1, 3, 5, 7})
        for (int i = 0; i < 6; i++) w.push_back(static_cast<uint8_t>((seed[i] >> r) | (seed[i] << (8 - r))));
    return w;
}

// Joins both parts to 12 bytes and writes them twice, rotated right by 1 and then left by 3, again
// 24 bytes. 0x81 gives 0xC0 and 0x0C.
inline Bytes RefWorkFromPair(const uint8_t fixed[6], const uint8_t div[6]) {
    uint8_t seed[12];
    memcpy(seed, fixed, 6);
    memcpy(seed + 6, div, 6);
    Bytes w;
    for (int i = 0; i < 12; i++) w.push_back(static_cast<uint8_t>((seed[i] >> 1) | (seed[i] << 7)));
    for (int i = 0; i < 12; i++) w.push_back(static_cast<uint8_t>((seed[i] << 3) | (seed[i] >> 5)));
    return w;
}

// Uses the 24 bytes of w in eight groups of three, and each group yields two output bytes, 16 in
// all. The groups go in order to SHA-256, four AES steps, HMAC, CRC and SHA-256 again.
inline Bytes RefBuild(const SecBuilderInputs& in, const Bytes& w) {
    Bytes out;
    auto two = [&](const Bytes& d) { out.insert(out.end(), d.begin(), d.begin() + 2); };
    two(RefSha256(Bytes(w.begin(), w.begin() + 3)));
    // The shorter keys are the first bytes of the same aesKey, which must therefore hold 32 bytes
    // for the 256-bit step.
    const struct {
        unsigned bits;
        bool decrypt;
    } steps[4] = {{128, true}, {128, false}, {256, true}, {192, false}};
    for (int k = 0; k < 4; k++) {
        uint8_t block[16];
        // Groups 1 to 4, that is bytes 3 to 14 of w; 13 filler bytes complete the block.
        memcpy(block, &w[3 + 3 * k], 3);
        memcpy(block + 3, in.filler, 13);
        // Cleared in each pass, because the CBC call writes the next IV back into it. With a zero
        // IV and one block, CBC equals the bare block operation.
        uint8_t iv[16] = {};
        uint8_t res[16];
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        if (steps[k].decrypt)
            mbedtls_aes_setkey_dec(&aes, in.aesKey, steps[k].bits);
        else
            mbedtls_aes_setkey_enc(&aes, in.aesKey, steps[k].bits);
        mbedtls_aes_crypt_cbc(&aes, steps[k].decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT, 16, iv, block, res);
        mbedtls_aes_free(&aes);
        out.push_back(res[0]);
        out.push_back(res[1]);
    }
    two(RefHmac(Bytes(in.hmacKey, in.hmacKey + 16), Bytes(w.begin() + 15, w.begin() + 18)));
    uint32_t crc = RefCrc32(&w[18], 3);
    // Only the two high bytes of the CRC are used, the highest first.
    out.push_back(static_cast<uint8_t>(crc >> 24));
    out.push_back(static_cast<uint8_t>(crc >> 16));
    two(RefSha256(Bytes(w.begin() + 21, w.begin() + 24)));
    return out;
}

// Both key halves for a diversifier (6 bytes) or, when div is empty, a variant.
inline Bytes RefHalves(const SecKeySettings& s, const Bytes& div, int variant) {
    Bytes k1, k2;
    if (!div.empty()) {
        // RefWorkFromPair reads six bytes, so a diversifier that is not empty must be at least
        // that long.
        k1 = RefBuild(s.key1Div, RefWorkFromPair(s.key1Div.seed, div.data()));
        k2 = RefBuild(s.key2Div, RefWorkFromPair(s.key2Div.seed, div.data()));
    } else {
        // The variant changes the first half only; the second has a single seed.
        k1 = RefBuild(s.key1Var, RefWorkFromWord(variant == 2 ? s.key1VarSeedVariant2 : s.key1VarSeedDefault));
        k2 = RefBuild(s.key2Var, RefWorkFromWord(s.key2Var.seed));
    }
    k1.insert(k1.end(), k2.begin(), k2.end());
    return k1;
}

// Runs HMAC over a counter, the label, the context and the output length in bits: 0x180 is 384
// bits or 48 bytes. The first round gives 32 bytes and the second is cut to 16.
inline Bytes RefDerive(const SecKeySettings& s, const Bytes& halves) {
    Bytes out;
    for (uint8_t i = 1; i <= 2; i++) {
        Bytes m = {0, 0, 0, i};
        m.insert(m.end(), s.sealKdfLabel, s.sealKdfLabel + sizeof(s.sealKdfLabel));
        m.insert(m.end(), s.sealKdfContext, s.sealKdfContext + sizeof(s.sealKdfContext));
        m.insert(m.end(), {0, 0, 1, 0x80});
        Bytes t = RefHmac(halves, m);
        out.insert(out.end(), t.begin(), t.begin() + (i == 1 ? 32 : 16));
    }
    return out;
}

// Hashes the type, the length, the first quarter of the data and a fixed tail, and keeps 16 bytes.
// The quarter is rounded down: 10 bytes of data contribute 2. Equal input gives an equal IV, so a
// test can predict it.
inline Bytes RefIv(uint16_t type, const Bytes& plain) {
    uint32_t n = static_cast<uint32_t>(plain.size());
    Bytes m = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(n),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    m.insert(m.end(), plain.begin(), plain.begin() + n / 4);
    for (int i = 0; i < 16; i++) m.insert(m.end(), {3, 0, 0, 0});
    Bytes d = RefSha256(m);
    return Bytes(d.begin(), d.begin() + 16);
}

// The whole record for a given IV.
inline Bytes RefSeal(const SecKeySettings& s, const Bytes& halves, uint16_t type, const Bytes& plain, const Bytes& iv) {
    Bytes k = RefDerive(s, halves);
    uint32_t n = static_cast<uint32_t>(plain.size());
    // Record layout: MAC at 0 to 31, type at 32, length at 34, both low byte first, IV at 38 to
    // 53, payload from 54.
    Bytes rec(54, 0);
    rec[32] = static_cast<uint8_t>(type);
    rec[33] = static_cast<uint8_t>(type >> 8);
    for (int i = 0; i < 4; i++) rec[34 + i] = static_cast<uint8_t>(n >> (8 * i));
    memcpy(&rec[38], iv.data(), 16);
    Bytes payload;
    if (type == 0xFF01) {
        Bytes padded = plain;
        // Padding is always added: 20 bytes get 12 bytes of value 12, and 16 bytes get a whole
        // block of 16.
        size_t pad = 16 - plain.size() % 16;
        padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
        payload.resize(padded.size());
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, k.data(), 128);
        // The CBC call overwrites its IV, and the caller's is const, so it works on a copy.
        Bytes ivc = iv;
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded.size(), ivc.data(), padded.data(), payload.data());
        mbedtls_aes_free(&aes);
    } else {
        payload.resize(plain.size() + 16);
        mbedtls_gcm_context g;
        mbedtls_gcm_init(&g);
        mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, k.data(), 256);
        mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), 16, s.gcmAdditionalData, 16,
                                  plain.data(), payload.data(), 16, payload.data() + plain.size());
        mbedtls_gcm_free(&g);
    }
    rec.insert(rec.end(), payload.begin(), payload.end());
    // The MAC covers type and length and then the payload; the IV between them is left out.
    Bytes macIn(rec.begin() + 32, rec.begin() + 38);
    macIn.insert(macIn.end(), payload.begin(), payload.end());
    // Both types take bytes 16 to 47 of the derived key here; the cipher key starts at byte 0,
    // with 16 bytes for CBC and 32 for GCM.
    Bytes mac = RefHmac(Bytes(k.begin() + 16, k.end()), macIn);
    memcpy(rec.data(), mac.data(), 32);
    return rec;
}

}  // namespace sectest

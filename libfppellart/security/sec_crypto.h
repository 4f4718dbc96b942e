// One-shot cipher and digest wrappers over mbed TLS. Every wrapper checks
// its arguments, logs failures through the security log and returns 0 or a
// negative code (mbed TLS codes pass through).
//
// Output capacity: every wrapper with an out length takes it in/out: the
// capacity of out on entry, the bytes written on success. An output that
// would not fit is refused with -0x100006 and nothing is written.
#pragma once

#include <cstdint>

extern "C" {

int32_t SecSha256(const uint8_t* in, uint64_t length, uint8_t out[32]);
int32_t SecSha512(const uint8_t* in, uint64_t length, uint8_t out[64]);
int32_t SecHmacSha256(const uint8_t* key, uint64_t keyLength, const uint8_t* in, uint64_t length, uint8_t out[32]);
int32_t SecPbkdf2(const uint8_t* password, uint64_t passwordLength, const uint8_t* salt, uint64_t saltLength,
                  uint32_t iterations, uint64_t keyLength, uint8_t* out);

// decrypt: 0 encrypt, any other value decrypt. GCM uses the fixed additional
// data of the sealing module; encryption appends the 16-byte tag, decryption
// checks and removes it (on a mismatch nothing is written).
int32_t SecAes256GcmNopad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[32], const uint8_t* in,
                          uint32_t length, uint8_t* out, uint32_t* outLength);
int32_t SecAes256CbcNopad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[32], const uint8_t* in,
                          uint32_t length, uint8_t* out, uint32_t* outLength);
int32_t SecAes128CbcNopad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[16], const uint8_t* in,
                          uint32_t length, uint8_t* out, uint32_t* outLength);
int32_t SecAes256CbcPKCS7pad(int32_t decrypt, const uint8_t iv[16], const uint8_t key[32], const uint8_t* in,
                             uint32_t length, uint8_t* out, uint32_t* outLength);

// Authenticated CBC envelope: IV (SHA-256 of the plaintext) || AES-256-CBC
// with PKCS#7 under key[0..31] || HMAC-SHA-256 under key[32..63] of all before.
int32_t SecAes256CbcPKCS7padEncrypt(const uint8_t key[64], const uint8_t* in, uint32_t length, uint8_t* out,
                                    uint32_t* outLength);
int32_t SecAes256CbcPKCS7padDecrypt(const uint8_t key[64], const uint8_t* in, uint32_t length, uint8_t* out,
                                    uint32_t* outLength);

// White-box envelope: IV || AES-128-CBC with PKCS#7 || HMAC-SHA-256 of the
// ciphertext, under a key built at run time; deterministic.
int32_t SecWhiteEncrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);
int32_t SecWhiteDecrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);

// HMAC-SHA-256 under key of SHA-256(nonce || separator || SHA-256(identity)).
int32_t SecHmacEngineV4(const uint8_t* key, uint64_t keyLength, const uint8_t* nonce, uint64_t nonceLength,
                        const uint8_t* identity, uint64_t identityLength, uint8_t out[32]);

}  // extern "C"

// Keys that are never stored: the root key material derived from a device
// value, and the key builders of the white-box envelope and of the sealed
// records. Builders return 0, -0x100005 (no working context) or -0x100009
// (no key settings).
#pragma once

#include "security/jvr_blob.h"

#include <cstdint>

enum : uint32_t { SEC_ROOT_KEY_SIZE = 64, SEC_DEVICE_VALUE_SIZE = 18 };

extern "C" {

// 64 bytes of root key material from an 18-byte device value: SHA-512 of the
// value (second half), then HMAC-SHA-256 under the root HMAC key of the
// first half and a PBKDF2 key. An all-zero value is first replaced in place
// by random bytes. *outLength must be at least 64; it is set to 64.
int32_t GenerateEntropy(uint8_t* out, uint32_t* outLength, uint8_t* input, int32_t inputLength);

// Fills buffer with *length bytes from the kernel's random generator (the
// source of "/dev/random"), written straight into the buffer: 1 on
// success, 0 on failure.
uint32_t ReadRandom(uint8_t* buffer, uint32_t* length);

// Key of the white-box envelope.
int32_t SecBuildWhiteKey(uint8_t out[16]);
// Steps of SecBuildWhiteKey: SHA-256 of three bytes, and the AES steps
// 1 (AES-128 decryption), 2 (AES-128 encryption), 3 (AES-256 decryption),
// 4 (AES-192 encryption) of a block made of the three bytes and the filler.
// The first two output bytes of each.
int32_t SecKeyShaStep(const uint8_t in[3], uint8_t out[2]);
int32_t SecKeyAesStep(const uint8_t in[3], uint8_t out[2], uint32_t step);

// Key halves of the sealed records, from the module state (caller holds the
// sealing lock) or from a handle.
int32_t JvrBuildKey1Div(uint8_t out[16]);
int32_t JvrBuildKey2Div(uint8_t out[16]);
int32_t JvrBuildKey1Var(uint8_t out[16]);
int32_t JvrBuildKey2Var(uint8_t out[16]);
int32_t JvrBuildKey1DivH(const JvrHandle* handle, uint8_t out[16]);
int32_t JvrBuildKey2DivH(const JvrHandle* handle, uint8_t out[16]);
int32_t JvrBuildKey1VarH(const JvrHandle* handle, uint8_t out[16]);
int32_t JvrBuildKey2VarH(const JvrHandle* handle, uint8_t out[16]);

// The module state's key selection (a copy, taken under the sealing lock).
JvrHandle JvrCurrentState(void);

}  // extern "C"

// Own AES (128/192/256), CBC, GCM, SHA-256 and HMAC-SHA-256 of the sealing
// module. Independent of the TLS library so that sealed files do not depend
// on its build configuration.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct JvrAesCtx {
    uint32_t roundKeys[68];
    uint32_t rounds;      // 10, 12 or 14
    uint32_t* rk;         // first round key (points into roundKeys)
};

struct JvrSha256Ctx {
    uint8_t block[64];
    uint32_t state[8];
    uint32_t countLow;    // processed bytes, low word
    uint32_t countHigh;   // carry of the low word
};

struct JvrHmacSha256Ctx {
    JvrSha256Ctx sha;
    uint8_t innerPad[64];
    uint8_t outerPad[64];
};

struct JvrGcmCtx {
    JvrAesCtx aes;
    uint32_t mode;        // 1 encrypt, 2 decrypt
    uint64_t hLow[16];    // multiples of H, low halves
    uint64_t hHigh[16];   // multiples of H, high halves
    uint64_t h8Low[256];  // byte-wide table built from the two above:
    uint64_t h8High[256]; // one lookup per byte of the multiplication
    uint64_t textLen;
    uint64_t addLen;
    uint8_t baseEctr[16]; // encrypted initial counter block
    uint8_t counter[16];
    uint8_t ghash[16];
};

enum : uint32_t { JVR_GCM_ENCRYPT = 1, JVR_GCM_DECRYPT = 2 };

// AES
JvrAesCtx* JvrAesCtxAlloc(void);
void JvrAesCtxFree(JvrAesCtx* ctx);  // wipes, then frees
int32_t JvrAesSetKeyEnc(JvrAesCtx* ctx, const uint8_t* key, uint32_t keyBits);
int32_t JvrAesSetKeyDec(JvrAesCtx* ctx, const uint8_t* key, uint32_t keyBits);
void JvrAesEncryptBlock(const JvrAesCtx* ctx, const uint8_t in[16], uint8_t out[16]);
void JvrAesDecryptBlock(const JvrAesCtx* ctx, const uint8_t in[16], uint8_t out[16]);
int32_t JvrAesCbcEncrypt(const JvrAesCtx* ctx, uint32_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out);
int32_t JvrAesCbcDecrypt(const JvrAesCtx* ctx, uint32_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out);
int32_t JvrAes128CbcPkcs7Decrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, uint32_t length,
                                 uint8_t* out, uint32_t* outLength);

// SHA-256 and HMAC-SHA-256
void JvrSha256Start(JvrSha256Ctx* ctx);
void JvrSha256Update(JvrSha256Ctx* ctx, const uint8_t* data, uint32_t length);
void JvrSha256Final(JvrSha256Ctx* ctx, uint8_t digest[32]);
void JvrSha256Zero(JvrSha256Ctx* ctx);
void JvrSha256Transform(JvrSha256Ctx* ctx, const uint8_t block[64]);
void JvrSha256(const uint8_t* data, uint32_t length, uint8_t digest[32]);

int32_t JvrHmacSha256Init(JvrHmacSha256Ctx* ctx, const uint8_t* key, uint32_t keyLength);
int32_t JvrHmacSha256Final(JvrHmacSha256Ctx* ctx, uint8_t mac[32]);
int32_t JvrHmacSha256Restart(JvrHmacSha256Ctx* ctx);
int32_t JvrHmacSha256(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length, uint8_t mac[32]);

// GCM
JvrGcmCtx* JvrGcmCtxAlloc(void);
void JvrGcmCtxFree(JvrGcmCtx* ctx);  // wipes, then frees
void JvrGcmZero(JvrGcmCtx* ctx);
int32_t JvrGcmSetKey(JvrGcmCtx* ctx, const uint8_t* key, uint32_t keyBits);
int32_t JvrGcmStarts(JvrGcmCtx* ctx, const uint8_t* iv, uint32_t ivLength, const uint8_t* add, uint32_t addLength,
                     uint32_t mode);
int32_t JvrGcmUpdate(JvrGcmCtx* ctx, uint32_t length, const uint8_t* in, uint8_t* out);
int32_t JvrGcmFinish(JvrGcmCtx* ctx, uint8_t* tag, int32_t tagLength);
void JvrGcmMult(const JvrGcmCtx* ctx, const uint8_t x[16], uint8_t out[16]);

// One-shot AES-256-GCM with the module's fixed additional data and a 16-byte
// IV. Seal writes length + 16 bytes. Open takes ciphertext || tag and writes
// length - 16 bytes; on a tag mismatch the output is wiped.
int32_t JvrAes256GcmSeal(const uint8_t key[32], uint32_t keySize, const uint8_t iv[16], const uint8_t* in,
                         uint32_t length, uint8_t* out, uint32_t* outLength);
int32_t JvrAes256GcmOpen(const uint8_t key[32], uint32_t keySize, const uint8_t iv[16], const uint8_t* in,
                         uint32_t length, uint8_t* out, uint32_t* outLength);

// Constant-time comparison: 0 when equal.
int JvrMemDiff(const void* a, const void* b, size_t n);
// Wipe that the compiler may not drop.
void JvrWipe(void* p, size_t n);
// CRC-32, MSB first, register preset to all ones, no final inversion.
uint32_t JvrCrc32(const uint8_t* data, uint32_t length);

}  // extern "C"

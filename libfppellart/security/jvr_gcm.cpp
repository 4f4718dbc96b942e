// GCM of the sealing module: 4-bit table multiplication in GF(2^128).
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reduction of each 4-bit value shifted out of the field element.
constexpr uint16_t kLast4[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0, 0x48c0, 0x54e0,
                                 0xe100, 0xfd20, 0xd940, 0xc560, 0x9180, 0x8da0, 0xa9c0, 0xb5e0};

// Reduction of a whole byte shifted out: two 4-bit steps combined.
struct Last8Table {
    uint64_t t[256];
    constexpr Last8Table() : t() {
        // The low nibble leaves the element first, so its reduction is moved right by four more
        // bits when the high nibble follows: shift 44 instead of 48. For r = 0x01 the entry is
        // 0x1c20 << 44, for r = 0x10 it is 0x1c20 << 48.
        for (int r = 0; r < 256; r++)
            t[r] = (static_cast<uint64_t>(kLast4[r & 0xf]) << 44) ^ (static_cast<uint64_t>(kLast4[r >> 4]) << 48);
    }
};
constexpr Last8Table kLast8;

// Multiplies a field element by x^4 (a shift by one nibble in GCM's bit order).
inline void Shift4(uint64_t& hi, uint64_t& lo) {
    // Read before lo is overwritten, since these four bits fall off the end and are folded back in
    // at the top of hi.
    uint8_t rem = static_cast<uint8_t>(lo & 0xf);
    lo = (hi << 60) | (lo >> 4);
    hi = (hi >> 4) ^ (static_cast<uint64_t>(kLast4[rem]) << 48);
}

inline uint64_t LoadBe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    uint64_t x0, x1, y0, y1;
    memcpy(&x0, a, 8);
    memcpy(&x1, a + 8, 8);
    memcpy(&y0, b, 8);
    memcpy(&y1, b + 8, 8);
    x0 ^= y0;
    x1 ^= y1;
    memcpy(dst, &x0, 8);
    memcpy(dst + 8, &x1, 8);
}

// Counts in the last four bytes only, big-endian and modulo 2^32; the first twelve never change. A
// tail of 00 00 00 FF becomes 00 00 01 00.
inline void IncrementCounter(uint8_t counter[16]) {
    for (int i = 16; i > 12; i--)
        if (++counter[i - 1] != 0) break;
}

// Absorbs data into a GHASH state in 16-byte pieces, the last one zero-padded.
void GhashAbsorb(const JvrGcmCtx* ctx, uint8_t state[16], const uint8_t* p, uint32_t left) {
    while (left > 0) {
        uint32_t n = left < 16 ? left : 16;
        // A short last piece leaves the remaining state bytes untouched, which equals XOR with
        // zero padding. 20 bytes take two multiplications, the second after only 4 bytes were
        // mixed in.
        for (uint32_t i = 0; i < n; i++) state[i] ^= p[i];
        JvrGcmMult(ctx, state, state);
        p += n;
        left -= n;
    }
}

}  // namespace

extern "C" {

JvrGcmCtx* JvrGcmCtxAlloc(void) { return static_cast<JvrGcmCtx*>(calloc(1, sizeof(JvrGcmCtx))); }

void JvrGcmZero(JvrGcmCtx* ctx) {
    if (ctx != nullptr) JvrWipe(ctx, sizeof(*ctx));
}

void JvrGcmCtxFree(JvrGcmCtx* ctx) {
    if (ctx == nullptr) return;
    JvrGcmZero(ctx);
    free(ctx);
}

// Must succeed before JvrGcmStarts, which uses both the AES key schedule and the tables built
// here. The field key H is the encryption of an all-zero block.
int32_t JvrGcmSetKey(JvrGcmCtx* ctx, const uint8_t* key, uint32_t keyBits) {
    if (ctx == nullptr) return SEC_ERR_INVALID_PARAM;
    int32_t ret = JvrAesSetKeyEnc(&ctx->aes, key, keyBits);
    if (ret != SEC_OK) return ret;
    uint8_t h[16] = {};
    JvrAesEncryptBlock(&ctx->aes, h, h);
    uint64_t vh = LoadBe64(h);
    uint64_t vl = LoadBe64(h + 8);
    JvrWipe(h, sizeof(h));
    // In GCM's bit order the top bit of a nibble is the lowest power of x, so entry 8 is H itself,
    // and entries 4, 2 and 1 are H times x, x^2 and x^3.
    ctx->hLow[8] = vl;
    ctx->hHigh[8] = vh;
    ctx->hLow[0] = 0;
    ctx->hHigh[0] = 0;
    for (int i = 4; i > 0; i >>= 1) {
        // Multiplying by x is a right shift; a bit that drops off the end comes back as 0xe1 in
        // the top byte.
        uint32_t t = static_cast<uint32_t>(vl & 1) * 0xe1000000u;
        vl = (vh << 63) | (vl >> 1);
        vh = (vh >> 1) ^ (static_cast<uint64_t>(t) << 32);
        ctx->hLow[i] = vl;
        ctx->hHigh[i] = vh;
    }
    // The other entries are sums of the power-of-two ones, and addition is XOR: entry 3 = 2 ^ 1,
    // entry 13 = 8 ^ 5. Lower entries must therefore be filled first.
    for (int i = 2; i <= 8; i *= 2) {
        uint64_t bh = ctx->hHigh[i];
        uint64_t bl = ctx->hLow[i];
        for (int j = 1; j < i; j++) {
            ctx->hHigh[i + j] = bh ^ ctx->hHigh[j];
            ctx->hLow[i + j] = bl ^ ctx->hLow[j];
        }
    }
    // Byte b = (high nibble, low nibble): the low nibble's multiple moves one
    // nibble on before the high nibble's is added, as the 4-bit method does.
    for (int b = 0; b < 256; b++) {
        uint64_t hi = ctx->hHigh[b & 0xf];
        uint64_t lo = ctx->hLow[b & 0xf];
        Shift4(hi, lo);
        ctx->h8High[b] = hi ^ ctx->hHigh[b >> 4];
        ctx->h8Low[b] = lo ^ ctx->hLow[b >> 4];
    }
    return SEC_OK;
}

// Horner's scheme from byte 15 down to byte 0: shift the sum by one byte, reduce what fell out,
// add the table multiple of the next byte. out is written only after the last read of x, so both
// may be the same buffer, as the callers here use it.
void JvrGcmMult(const JvrGcmCtx* ctx, const uint8_t x[16], uint8_t out[16]) {
    uint64_t zh = ctx->h8High[x[15]];
    uint64_t zl = ctx->h8Low[x[15]];
    for (int i = 14; i >= 0; i--) {
        uint8_t rem = static_cast<uint8_t>(zl);
        zl = (zh << 56) | (zl >> 8);
        zh = (zh >> 8) ^ kLast8.t[rem] ^ ctx->h8High[x[i]];
        zl ^= ctx->h8Low[x[i]];
    }
    StoreBe64(out, zh);
    StoreBe64(out + 8, zl);
}

int32_t JvrGcmStarts(JvrGcmCtx* ctx, const uint8_t* iv, uint32_t ivLength, const uint8_t* add, uint32_t addLength,
                     uint32_t mode) {
    if (ctx == nullptr || iv == nullptr || ivLength == 0 || (addLength != 0 && add == nullptr))
        return SEC_ERR_INVALID_PARAM;
    ctx->mode = mode;
    memset(ctx->counter, 0, 16);
    memset(ctx->ghash, 0, 16);
    ctx->textLen = 0;
    ctx->addLen = 0;
    // A 12-byte IV is used directly with a block number of 1. Any other length is hashed together
    // with its bit count, 128 for a 16-byte IV, and for that the counter has to start as zero.
    if (ivLength == 12) {
        memcpy(ctx->counter, iv, 12);
        ctx->counter[15] = 1;
    } else {
        GhashAbsorb(ctx, ctx->counter, iv, ivLength);
        uint8_t lenBlock[16] = {};
        StoreBe64(lenBlock + 8, static_cast<uint64_t>(ivLength) * 8);
        Xor16(ctx->counter, ctx->counter, lenBlock);
        JvrGcmMult(ctx, ctx->counter, ctx->counter);
    }
    // JvrGcmUpdate increments the counter before each use, so this first keystream block is left
    // for the tag alone.
    JvrAesEncryptBlock(&ctx->aes, ctx->counter, ctx->baseEctr);
    ctx->addLen = addLength;
    GhashAbsorb(ctx, ctx->ghash, add, addLength);
    return SEC_OK;
}

int32_t JvrGcmUpdate(JvrGcmCtx* ctx, uint32_t length, const uint8_t* in, uint8_t* out) {
    if (ctx == nullptr || (length != 0 && (in == nullptr || out == nullptr))) return SEC_ERR_INVALID_PARAM;
    // An output starting inside the input would overwrite bytes not yet read. Working in place
    // (out == in) passes.
    if (out > in && static_cast<uintptr_t>(length) > static_cast<uintptr_t>(out - in)) return SEC_ERR_INVALID_PARAM;
    // The limit is 2^36 - 32 bytes, or 2^32 - 2 blocks; beyond it the 32-bit counter would come
    // round to values already used. The first test catches wraparound of the sum itself.
    if (ctx->textLen + length < ctx->textLen || ctx->textLen + length > 0xFFFFFFFE0ull) return SEC_ERR_INVALID_PARAM;
    ctx->textLen += length;
    const bool decrypt = ctx->mode == JVR_GCM_DECRYPT;
    uint8_t ectr[16];
    while (length >= 16) {
        IncrementCounter(ctx->counter);
        JvrAesEncryptBlock(&ctx->aes, ctx->counter, ectr);
        // The hash always covers ciphertext: the input when decrypting, the output when
        // encrypting. Decryption has to hash first because an in-place call overwrites in on the
        // next line.
        if (decrypt) Xor16(ctx->ghash, ctx->ghash, in);
        Xor16(out, ectr, in);
        if (!decrypt) Xor16(ctx->ghash, ctx->ghash, out);
        JvrGcmMult(ctx, ctx->ghash, ctx->ghash);
        in += 16;
        out += 16;
        length -= 16;
    }
    // The rest of this keystream block is discarded and the hash block is closed, so a length that
    // is not a multiple of 16 is only possible in the last call of a message.
    if (length > 0) {
        IncrementCounter(ctx->counter);
        JvrAesEncryptBlock(&ctx->aes, ctx->counter, ectr);
        for (uint32_t i = 0; i < length; i++) {
            uint8_t c = in[i];
            if (decrypt) ctx->ghash[i] ^= c;
            out[i] = static_cast<uint8_t>(ectr[i] ^ c);
            if (!decrypt) ctx->ghash[i] ^= out[i];
        }
        JvrGcmMult(ctx, ctx->ghash, ctx->ghash);
    }
    JvrWipe(ectr, sizeof(ectr));
    return SEC_OK;
}

// Only produces the tag; comparing it is up to the caller. The hash state is changed, so the next
// message or a second tag needs JvrGcmStarts first.
int32_t JvrGcmFinish(JvrGcmCtx* ctx, uint8_t* tag, int32_t tagLength) {
    if (ctx == nullptr || tag == nullptr || tagLength < 4 || tagLength > 16) return SEC_ERR_INVALID_PARAM;
    memcpy(tag, ctx->baseEctr, static_cast<size_t>(tagLength));
    // With neither text nor additional data the hash is zero, and the tag is just the encrypted
    // initial counter block.
    if (ctx->textLen != 0 || ctx->addLen != 0) {
        uint8_t lenBlock[16];
        // Lengths enter the hash in bits, additional data first.
        StoreBe64(lenBlock, ctx->addLen * 8);
        StoreBe64(lenBlock + 8, ctx->textLen * 8);
        Xor16(ctx->ghash, ctx->ghash, lenBlock);
        JvrGcmMult(ctx, ctx->ghash, ctx->ghash);
        for (int32_t i = 0; i < tagLength; i++) tag[i] ^= ctx->ghash[i];
    }
    return SEC_OK;
}

}  // extern "C"

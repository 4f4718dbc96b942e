// Table-driven AES (128/192/256) and CBC mode of the sealing module.
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Encrypts and decrypts with AES in 16-byte blocks and chains the blocks in CBC mode. The lookup
// tables are computed once, when a key is first set, and only read afterwards, so a context must
// be keyed before a block goes through it. Each key setter lays out the round keys in the order
// its direction needs and the block functions walk them front to back, so a keyed context serves
// one direction only. Bytes are packed into words little-endian on every host. The wipe and
// compare helpers also serve the sealing code.
struct AesTables {
    uint8_t fsb[256];
    uint8_t rsb[256];
    // ft[t][b] is the MixColumns product of S-box output fsb[b] for a byte in row t, so one lookup
    // per byte does SubBytes and MixColumns together. rt is the counterpart for decryption, built
    // on rsb.
    uint32_t ft[4][256];
    uint32_t rt[4][256];
    // Ten constants are enough: AES-128 uses all ten, AES-192 eight and AES-256 seven.
    uint32_t rcon[10];
};

// Written only by BuildTables under g_tabOnce; the block functions read it without a lock or a
// check of their own.
AesTables g_tab;
std::once_flag g_tabOnce;

inline uint32_t Rotl8(uint32_t x) { return (x << 8) | (x >> 24); }
inline uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

// Computes every table from arithmetic in GF(2^8). The order matters: the S-boxes need pow and
// log, and the round tables need the S-boxes.
void BuildTables() {
    uint8_t pow[256];
    uint8_t log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 256; i++) {
        pow[i] = x;
        log[x] = static_cast<uint8_t>(i);
        // Multiplies by 3, whose powers run through all 255 nonzero field elements. At i = 255 the
        // cycle is back at 1, so log[1] ends as 255 and the inverse of 1 below is pow[0] = 1.
        x = static_cast<uint8_t>(x ^ Xtime(x));
    }
    x = 1;
    for (int i = 0; i < 10; i++) {
        g_tab.rcon[i] = x;
        x = Xtime(x);
    }
    // Zero has no inverse and no logarithm, so its S-box entry is set by hand and the loop starts
    // at 1.
    g_tab.fsb[0] = 0x63;
    g_tab.rsb[0x63] = 0;
    for (int i = 1; i < 256; i++) {
        uint8_t inv = pow[255 - log[i]];
        uint8_t s = inv;
        uint8_t y = inv;
        // The affine step: the inverse XORed with its four left rotations, then with 0x63. For i =
        // 1 the inverse is 1, the XOR of 01, 02, 04, 08 and 10 is 1F, and the entry becomes 7C.
        for (int k = 0; k < 4; k++) {
            y = static_cast<uint8_t>((y << 1) | (y >> 7));
            s ^= y;
        }
        s ^= 0x63;
        g_tab.fsb[i] = s;
        g_tab.rsb[s] = static_cast<uint8_t>(i);
    }
    auto mul = [&](uint8_t a, uint8_t b) -> uint32_t {
        // A product is a sum of logarithms modulo 255. Zero must be caught first because log[0] is
        // only a filler.
        return (a && b) ? pow[(log[a] + log[b]) % 255] : 0;
    };
    for (int i = 0; i < 256; i++) {
        uint8_t f = g_tab.fsb[i];
        uint8_t f2 = Xtime(f);
        uint8_t f3 = static_cast<uint8_t>(f2 ^ f);
        // Column 2, 1, 1, 3 times f, lowest byte first. For i = 0, f is 63, f2 is C6 and f3 is A5,
        // which gives A56363C6; the tables for the other rows are the same word rotated by one
        // byte each.
        uint32_t w = static_cast<uint32_t>(f2) ^ (static_cast<uint32_t>(f) << 8) ^ (static_cast<uint32_t>(f) << 16) ^
                     (static_cast<uint32_t>(f3) << 24);
        for (int t = 0; t < 4; t++) {
            g_tab.ft[t][i] = w;
            w = Rotl8(w);
        }
        uint8_t r = g_tab.rsb[i];
        w = mul(0x0E, r) ^ (mul(0x09, r) << 8) ^ (mul(0x0D, r) << 16) ^ (mul(0x0B, r) << 24);
        for (int t = 0; t < 4; t++) {
            g_tab.rt[t][i] = w;
            w = Rotl8(w);
        }
    }
}

inline void EnsureTables() { std::call_once(g_tabOnce, BuildTables); }

inline uint32_t LoadLe(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
#else
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
#endif
}
inline void StoreLe(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, 4);
#else
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
#endif
}

// Puts each byte of a key schedule word through the S-box. The tables must already exist, which
// JvrAesSetKeyEnc sees to.
inline uint32_t SubWord(uint32_t w) {
    const uint8_t* s = g_tab.fsb;
    return static_cast<uint32_t>(s[w & 0xFF]) | (static_cast<uint32_t>(s[(w >> 8) & 0xFF]) << 8) |
           (static_cast<uint32_t>(s[(w >> 16) & 0xFF]) << 16) | (static_cast<uint32_t>(s[(w >> 24) & 0xFF]) << 24);
}

}  // namespace

extern "C" {

// The volatile pointer keeps the compiler from dropping the writes as dead stores just before a
// buffer is freed or goes out of scope.
void JvrWipe(void* p, size_t n) {
    if (p == nullptr) return;
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// Returns 1 if the buffers differ and 0 if they match or n is 0. It collects the differences of
// all bytes instead of stopping at the first, so the time does not tell where they differ.
int JvrMemDiff(const void* a, const void* b, size_t n) {
    const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
    const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
    uint8_t d = 0;
    for (size_t i = 0; i < n; i++) d |= static_cast<uint8_t>(x[i] ^ y[i]);
    return d != 0;
}

JvrAesCtx* JvrAesCtxAlloc(void) { return static_cast<JvrAesCtx*>(calloc(1, sizeof(JvrAesCtx))); }

void JvrAesCtxFree(JvrAesCtx* ctx) {
    if (ctx == nullptr) return;
    JvrWipe(ctx, sizeof(*ctx));
    free(ctx);
}

// Expands the key into 4 * (rounds + 1) words: 44, 52 or 60. An unsupported keyBits is refused
// before any round key is written.
int32_t JvrAesSetKeyEnc(JvrAesCtx* ctx, const uint8_t* key, uint32_t keyBits) {
    EnsureTables();
    if (ctx == nullptr || key == nullptr) return SEC_ERR_INVALID_PARAM;
    switch (keyBits) {
        case 128: ctx->rounds = 10; break;
        case 192: ctx->rounds = 12; break;
        case 256: ctx->rounds = 14; break;
        default: return SEC_ERR_INVALID_PARAM;
    }
    // rk points into the context itself, so a context copied by plain assignment would still refer
    // to the round keys of the original.
    ctx->rk = ctx->roundKeys;
    uint32_t* rk = ctx->rk;
    const uint32_t nk = keyBits / 32;
    for (uint32_t i = 0; i < nk; i++) rk[i] = LoadLe(key + 4 * i);
    switch (ctx->rounds) {
        case 10:
            for (int i = 0; i < 10; i++, rk += 4) {
                // With little-endian words the standard's RotWord is a rotation right by 8 bits,
                // and the round constant goes into the low byte.
                rk[4] = rk[0] ^ g_tab.rcon[i] ^ SubWord((rk[3] >> 8) | (rk[3] << 24));
                rk[5] = rk[1] ^ rk[4];
                rk[6] = rk[2] ^ rk[5];
                rk[7] = rk[3] ^ rk[6];
            }
            break;
        case 12:
            for (int i = 0; i < 8; i++, rk += 6) {
                rk[6] = rk[0] ^ g_tab.rcon[i] ^ SubWord((rk[5] >> 8) | (rk[5] << 24));
                rk[7] = rk[1] ^ rk[6];
                rk[8] = rk[2] ^ rk[7];
                rk[9] = rk[3] ^ rk[8];
                if (i == 7) break;  // 52 words are enough
                rk[10] = rk[4] ^ rk[9];
                rk[11] = rk[5] ^ rk[10];
            }
            break;
        default:
            for (int i = 0; i < 7; i++, rk += 8) {
                rk[8] = rk[0] ^ g_tab.rcon[i] ^ SubWord((rk[7] >> 8) | (rk[7] << 24));
                rk[9] = rk[1] ^ rk[8];
                rk[10] = rk[2] ^ rk[9];
                rk[11] = rk[3] ^ rk[10];
                if (i == 6) break;  // 60 words are enough
                // Only 256-bit keys have this extra substitution in the middle of a group, without
                // rotation or round constant.
                rk[12] = rk[4] ^ SubWord(rk[11]);
                rk[13] = rk[5] ^ rk[12];
                rk[14] = rk[6] ^ rk[13];
                rk[15] = rk[7] ^ rk[14];
            }
            break;
    }
    return SEC_OK;
}

// Builds the schedule for the equivalent inverse cipher: the encryption round keys in reverse
// order, with InvMixColumns applied to all but the first and last. The encryption schedule is made
// in a temporary context, which is wiped on release; on failure ctx keeps what it had.
int32_t JvrAesSetKeyDec(JvrAesCtx* ctx, const uint8_t* key, uint32_t keyBits) {
    if (ctx == nullptr || key == nullptr) return SEC_ERR_INVALID_PARAM;
    JvrAesCtx* enc = JvrAesCtxAlloc();
    if (enc == nullptr) return SEC_ERR_NO_MEMORY;
    int32_t ret = JvrAesSetKeyEnc(enc, key, keyBits);
    if (ret == SEC_OK) {
        ctx->rounds = enc->rounds;
        ctx->rk = ctx->roundKeys;
        uint32_t* rk = ctx->rk;
        const uint32_t* sk = enc->rk + enc->rounds * 4;
        for (int j = 0; j < 4; j++) *rk++ = sk[j];
        for (uint32_t i = enc->rounds - 1; i > 0; i--) {
            sk -= 4;
            // rt applies the inverse S-box before its multiplication, so looking up fsb of the
            // byte first cancels that and leaves InvMixColumns alone.
            for (int j = 0; j < 4; j++) {
                uint32_t w = sk[j];
                *rk++ = g_tab.rt[0][g_tab.fsb[w & 0xFF]] ^ g_tab.rt[1][g_tab.fsb[(w >> 8) & 0xFF]] ^
                        g_tab.rt[2][g_tab.fsb[(w >> 16) & 0xFF]] ^ g_tab.rt[3][g_tab.fsb[(w >> 24) & 0xFF]];
            }
        }
        sk -= 4;
        for (int j = 0; j < 4; j++) *rk++ = sk[j];
    }
    JvrAesCtxFree(enc);
    return ret;
}

// One full round from Y to X, taking four words from rk in order. The X and Y variables must be
// distinct, since each line still reads all the old Y values; the callers swap the two sets
// instead of copying.
#define JVR_FROUND(X0, X1, X2, X3, Y0, Y1, Y2, Y3)                                                          \
    do {                                                                                                     \
        X0 = *rk++ ^ ft0[Y0 & 0xFF] ^ ft1[(Y1 >> 8) & 0xFF] ^ ft2[(Y2 >> 16) & 0xFF] ^ ft3[(Y3 >> 24) & 0xFF]; \
        X1 = *rk++ ^ ft0[Y1 & 0xFF] ^ ft1[(Y2 >> 8) & 0xFF] ^ ft2[(Y3 >> 16) & 0xFF] ^ ft3[(Y0 >> 24) & 0xFF]; \
        X2 = *rk++ ^ ft0[Y2 & 0xFF] ^ ft1[(Y3 >> 8) & 0xFF] ^ ft2[(Y0 >> 16) & 0xFF] ^ ft3[(Y1 >> 24) & 0xFF]; \
        X3 = *rk++ ^ ft0[Y3 & 0xFF] ^ ft1[(Y0 >> 8) & 0xFF] ^ ft2[(Y1 >> 16) & 0xFF] ^ ft3[(Y2 >> 24) & 0xFF]; \
    } while (0)

// As JVR_FROUND, but the rows shift the other way, so the Y indexes run backwards.
#define JVR_RROUND(X0, X1, X2, X3, Y0, Y1, Y2, Y3)                                                          \
    do {                                                                                                     \
        X0 = *rk++ ^ rt0[Y0 & 0xFF] ^ rt1[(Y3 >> 8) & 0xFF] ^ rt2[(Y2 >> 16) & 0xFF] ^ rt3[(Y1 >> 24) & 0xFF]; \
        X1 = *rk++ ^ rt0[Y1 & 0xFF] ^ rt1[(Y0 >> 8) & 0xFF] ^ rt2[(Y3 >> 16) & 0xFF] ^ rt3[(Y2 >> 24) & 0xFF]; \
        X2 = *rk++ ^ rt0[Y2 & 0xFF] ^ rt1[(Y1 >> 8) & 0xFF] ^ rt2[(Y0 >> 16) & 0xFF] ^ rt3[(Y3 >> 24) & 0xFF]; \
        X3 = *rk++ ^ rt0[Y3 & 0xFF] ^ rt1[(Y2 >> 8) & 0xFF] ^ rt2[(Y1 >> 16) & 0xFF] ^ rt3[(Y0 >> 24) & 0xFF]; \
    } while (0)

void JvrAesEncryptBlock(const JvrAesCtx* ctx, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = ctx->rk;
    const uint32_t* ft0 = g_tab.ft[0];
    const uint32_t* ft1 = g_tab.ft[1];
    const uint32_t* ft2 = g_tab.ft[2];
    const uint32_t* ft3 = g_tab.ft[3];
    const uint8_t* fsb = g_tab.fsb;
    uint32_t x0 = LoadLe(in) ^ *rk++;
    uint32_t x1 = LoadLe(in + 4) ^ *rk++;
    uint32_t x2 = LoadLe(in + 8) ^ *rk++;
    uint32_t x3 = LoadLe(in + 12) ^ *rk++;
    uint32_t y0, y1, y2, y3;
    // Two rounds per pass. For 10 rounds the loop runs 4 times, making 8; the single round after
    // it is the ninth and last() the tenth.
    for (uint32_t i = (ctx->rounds >> 1) - 1; i > 0; i--) {
        JVR_FROUND(y0, y1, y2, y3, x0, x1, x2, x3);
        JVR_FROUND(x0, x1, x2, x3, y0, y1, y2, y3);
    }
    JVR_FROUND(y0, y1, y2, y3, x0, x1, x2, x3);
    // The final round has no MixColumns, so it uses the plain S-box instead of ft.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return *rk++ ^ static_cast<uint32_t>(fsb[a & 0xFF]) ^ (static_cast<uint32_t>(fsb[(b >> 8) & 0xFF]) << 8) ^
               (static_cast<uint32_t>(fsb[(c >> 16) & 0xFF]) << 16) ^
               (static_cast<uint32_t>(fsb[(d >> 24) & 0xFF]) << 24);
    };
    x0 = last(y0, y1, y2, y3);
    x1 = last(y1, y2, y3, y0);
    x2 = last(y2, y3, y0, y1);
    x3 = last(y3, y0, y1, y2);
    // Output is stored only after all input was read, so in and out may be the same block.
    StoreLe(out, x0);
    StoreLe(out + 4, x1);
    StoreLe(out + 8, x2);
    StoreLe(out + 12, x3);
}

void JvrAesDecryptBlock(const JvrAesCtx* ctx, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = ctx->rk;
    const uint32_t* rt0 = g_tab.rt[0];
    const uint32_t* rt1 = g_tab.rt[1];
    const uint32_t* rt2 = g_tab.rt[2];
    const uint32_t* rt3 = g_tab.rt[3];
    const uint8_t* rsb = g_tab.rsb;
    uint32_t x0 = LoadLe(in) ^ *rk++;
    uint32_t x1 = LoadLe(in + 4) ^ *rk++;
    uint32_t x2 = LoadLe(in + 8) ^ *rk++;
    uint32_t x3 = LoadLe(in + 12) ^ *rk++;
    uint32_t y0, y1, y2, y3;
    for (uint32_t i = (ctx->rounds >> 1) - 1; i > 0; i--) {
        JVR_RROUND(y0, y1, y2, y3, x0, x1, x2, x3);
        JVR_RROUND(x0, x1, x2, x3, y0, y1, y2, y3);
    }
    JVR_RROUND(y0, y1, y2, y3, x0, x1, x2, x3);
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return *rk++ ^ static_cast<uint32_t>(rsb[a & 0xFF]) ^ (static_cast<uint32_t>(rsb[(b >> 8) & 0xFF]) << 8) ^
               (static_cast<uint32_t>(rsb[(c >> 16) & 0xFF]) << 16) ^
               (static_cast<uint32_t>(rsb[(d >> 24) & 0xFF]) << 24);
    };
    x0 = last(y0, y3, y2, y1);
    x1 = last(y1, y0, y3, y2);
    x2 = last(y2, y1, y0, y3);
    x3 = last(y3, y2, y1, y0);
    StoreLe(out, x0);
    StoreLe(out + 4, x1);
    StoreLe(out + 8, x2);
    StoreLe(out + 12, x3);
}

// Leaves the last ciphertext block in iv, so a message can be continued in a further call, as
// CbcSeal does for its padded block. Bytes beyond the last whole block are not processed; padding
// is the caller's task.
int32_t JvrAesCbcEncrypt(const JvrAesCtx* ctx, uint32_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
    uint8_t block[16];
    for (uint32_t off = 0; off + 16 <= length; off += 16) {
        for (int i = 0; i < 16; i++) block[i] = static_cast<uint8_t>(in[off + i] ^ iv[i]);
        JvrAesEncryptBlock(ctx, block, out + off);
        memcpy(iv, out + off, 16);
    }
    JvrWipe(block, sizeof(block));  // it held plaintext
    return SEC_OK;
}

int32_t JvrAesCbcDecrypt(const JvrAesCtx* ctx, uint32_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
    uint8_t cipher[16];
    uint8_t plain[16];
    for (uint32_t off = 0; off + 16 <= length; off += 16) {
        memcpy(cipher, in + off, 16);  // in and out may be the same buffer
        JvrAesDecryptBlock(ctx, cipher, plain);
        for (int i = 0; i < 16; i++) out[off + i] = static_cast<uint8_t>(plain[i] ^ iv[i]);
        // The saved ciphertext, not in, becomes the next chaining value, because an in-place call
        // has just overwritten in.
        memcpy(iv, cipher, 16);
    }
    JvrWipe(plain, sizeof(plain));
    return SEC_OK;
}

// length must be a nonzero multiple of 16, and out needs room for all of it, since the padding is
// decrypted there too. *outLength is set only on success.
int32_t JvrAes128CbcPkcs7Decrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, uint32_t length,
                                 uint8_t* out, uint32_t* outLength) {
    if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr || outLength == nullptr || length == 0 ||
        length % 16 != 0)
        return SEC_ERR_INVALID_PARAM;
    JvrAesCtx* ctx = JvrAesCtxAlloc();
    if (ctx == nullptr) return SEC_ERR_NO_MEMORY;
    int32_t ret = JvrAesSetKeyDec(ctx, key, 128);
    if (ret == SEC_OK) {
        uint8_t ivCopy[16];
        // The CBC routine advances its IV, and the caller's is const.
        memcpy(ivCopy, iv, 16);
        JvrAesCbcDecrypt(ctx, length, ivCopy, in, out);
        const uint8_t* last = out + length - 16;
        uint8_t p = last[15];
        // Checks every byte of the last block so that the time does not
        // depend on where the padding goes wrong.
        uint32_t bad = static_cast<uint32_t>(p == 0) | static_cast<uint32_t>(p > 16);
        for (uint32_t i = 0; i < 16; i++) {
            // True for the last p bytes. With p = 4 that is i = 12 to 15, each of which must equal
            // 4; with p = 16 the whole block is padding.
            uint32_t inPad = static_cast<uint32_t>(16 - i <= p);
            bad |= inPad & static_cast<uint32_t>(last[i] != p);
        }
        if (bad) {
            ret = SEC_ERR_BAD_PADDING;
        } else {
            *outLength = length - p;
        }
    }
    JvrAesCtxFree(ctx);
    return ret;
}

}  // extern "C"

// SHA-256, HMAC-SHA-256 and CRC-32 of the sealing module.
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"

#include <cstring>

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t LoadBe(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void StoreBe(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct CrcTable {
    uint32_t t[256];
    constexpr CrcTable() : t() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            // Runs one byte through eight shifts in advance. For i = 1 the set bit reaches the top
            // after seven shifts and the eighth yields 0x04C11DB7.
            for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

}  // namespace

extern "C" {

// The block buffer needs no clearing, because a zero count means that none of its bytes are
// pending.
void JvrSha256Start(JvrSha256Ctx* ctx) {
    memcpy(ctx->state, kInit, sizeof(kInit));
    ctx->countLow = 0;
    ctx->countHigh = 0;
}

void JvrSha256Zero(JvrSha256Ctx* ctx) {
    if (ctx != nullptr) JvrWipe(ctx, sizeof(*ctx));
}

void JvrSha256Transform(JvrSha256Ctx* ctx, const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = LoadBe(block + 4 * i);
    // Expands the 16 message words to 64, each new word depending on those 2, 7, 15 and 16 places
    // back.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
        uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the working variables to the previous state, rather than replacing it, chains the
    // blocks and makes the step hard to invert.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void JvrSha256Update(JvrSha256Ctx* ctx, const uint8_t* data, uint32_t length) {
    if (ctx == nullptr || length == 0) return;
    // The pending byte count is not stored separately; it is the total modulo 64 and must be taken
    // before the total grows.
    uint32_t fill = ctx->countLow & 63;
    ctx->countLow += length;
    // A sum smaller than the addend means the low word wrapped.
    if (ctx->countLow < length) ctx->countHigh++;
    // Completes a partly filled block first. With 10 bytes pending and 100 new ones, 54 complete
    // the block and 46 stay buffered. If the new bytes do not fill it, they are only appended
    // below.
    if (fill != 0 && length >= 64 - fill) {
        memcpy(ctx->block + fill, data, 64 - fill);
        JvrSha256Transform(ctx, ctx->block);
        data += 64 - fill;
        length -= 64 - fill;
        fill = 0;
    }
    while (length >= 64) {
        JvrSha256Transform(ctx, data);
        data += 64;
        length -= 64;
    }
    if (length > 0) memcpy(ctx->block + fill, data, length);
}

// Leaves padding in the buffer and the count unchanged, so the context needs JvrSha256Start before
// it hashes anything else.
void JvrSha256Final(JvrSha256Ctx* ctx, uint8_t digest[32]) {
    uint32_t used = ctx->countLow & 63;
    // The padding holds the length in bits; the top three bits of the low byte count move into the
    // high word.
    uint32_t high = (ctx->countHigh << 3) | (ctx->countLow >> 29);
    uint32_t low = ctx->countLow << 3;
    ctx->block[used++] = 0x80;
    // The last 8 bytes of a block are reserved for the length. 55 pending bytes plus the 0x80
    // marker just fit; with 56 the marker's block is zero-filled and processed, and the length
    // goes into an additional one.
    if (used > 56) {
        memset(ctx->block + used, 0, 64 - used);
        JvrSha256Transform(ctx, ctx->block);
        used = 0;
    }
    memset(ctx->block + used, 0, 56 - used);
    StoreBe(ctx->block + 56, high);
    StoreBe(ctx->block + 60, low);
    JvrSha256Transform(ctx, ctx->block);
    for (int i = 0; i < 8; i++) StoreBe(digest + 4 * i, ctx->state[i]);
}

void JvrSha256(const uint8_t* data, uint32_t length, uint8_t digest[32]) {
    JvrSha256Ctx ctx;
    JvrSha256Start(&ctx);
    JvrSha256Update(&ctx, data, length);
    JvrSha256Final(&ctx, digest);
    JvrSha256Zero(&ctx);
}

// Accepts keys of 1 to 64 bytes; longer ones are refused, not hashed down first. Pad bytes beyond
// the key keep 0x36 and 0x5C, which equals a zero-padded key. Message data is then passed to
// JvrSha256Update on ctx->sha.
int32_t JvrHmacSha256Init(JvrHmacSha256Ctx* ctx, const uint8_t* key, uint32_t keyLength) {
    if (ctx == nullptr || key == nullptr || keyLength == 0 || keyLength > 64) return SEC_ERR_INVALID_PARAM;
    memset(ctx->innerPad, 0x36, 64);
    memset(ctx->outerPad, 0x5C, 64);
    for (uint32_t i = 0; i < keyLength; i++) {
        ctx->innerPad[i] ^= key[i];
        ctx->outerPad[i] ^= key[i];
    }
    JvrSha256Start(&ctx->sha);
    JvrSha256Update(&ctx->sha, ctx->innerPad, 64);
    return SEC_OK;
}

int32_t JvrHmacSha256Final(JvrHmacSha256Ctx* ctx, uint8_t mac[32]) {
    if (ctx == nullptr || mac == nullptr) return SEC_ERR_INVALID_PARAM;
    uint8_t inner[32];
    JvrSha256Final(&ctx->sha, inner);
    // The same hash context serves the outer pass, which is possible because the inner digest has
    // already been saved.
    JvrSha256Start(&ctx->sha);
    JvrSha256Update(&ctx->sha, ctx->outerPad, 64);
    JvrSha256Update(&ctx->sha, inner, 32);
    JvrSha256Final(&ctx->sha, mac);
    // Wipes the hash state but keeps both pads, so JvrHmacSha256Restart can begin another message
    // under the same key.
    JvrSha256Zero(&ctx->sha);
    JvrWipe(inner, sizeof(inner));
    return SEC_OK;
}

// Needs the pads from an earlier successful JvrHmacSha256Init and saves passing the key again.
int32_t JvrHmacSha256Restart(JvrHmacSha256Ctx* ctx) {
    if (ctx == nullptr) return SEC_ERR_INVALID_PARAM;
    JvrSha256Start(&ctx->sha);
    JvrSha256Update(&ctx->sha, ctx->innerPad, 64);
    return SEC_OK;
}

int32_t JvrHmacSha256(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length, uint8_t mac[32]) {
    JvrHmacSha256Ctx ctx;
    int32_t ret = JvrHmacSha256Init(&ctx, key, keyLength);
    if (ret == SEC_OK) {
        JvrSha256Update(&ctx.sha, data, length);
        ret = JvrHmacSha256Final(&ctx, mac);
    }
    // Runs on failure as well, since the pads reveal the key. If the key is refused, mac is not
    // written.
    JvrWipe(&ctx, sizeof(ctx));
    return ret;
}

uint32_t JvrCrc32(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    // The top register byte XORed with the data byte selects the combined effect of eight bit
    // steps. Empty input returns the preset 0xFFFFFFFF.
    for (uint32_t i = 0; i < length; i++) crc = (crc << 8) ^ kCrc.t[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

}  // extern "C"

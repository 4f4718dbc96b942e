// Small helpers of the toolkit tests: owned ImageBuffers, random planes and
// the mirrored edge index that every filter reference uses.
#pragma once

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "preprocess/alg_image.h"
#include "preprocess/filters.h"

namespace toolkit_test {

struct BufferDeleter {
    void operator()(ImageBuffer* b) const {
        ImageBuffer* h = b;
        ImageBufferFree(&h);
    }
};
using Buffer = std::unique_ptr<ImageBuffer, BufferDeleter>;

inline Buffer Make16(u32 width, u32 height, const std::vector<u16>& pixels) {
    Buffer b(ImageBufferCreate(width, height, 2));
    if (!pixels.empty()) std::memcpy(b->data, pixels.data(), pixels.size() * 2);
    return b;
}

inline std::vector<u16> Pixels16(const ImageBuffer* b) {
    std::vector<u16> out(static_cast<size_t>(b->width) * b->height);
    std::memcpy(out.data(), b->data, out.size() * 2);
    return out;
}

inline std::vector<u16> RandomPlane(std::mt19937& rng, size_t count, u32 maxValue = 0xFFFF) {
    std::vector<u16> v(count);
    std::uniform_int_distribution<u32> d(0, maxValue);
    for (auto& x : v) x = static_cast<u16>(d(rng));
    return v;
}

// Edge index of the reference loops, written as the explicit bounce: -1
// reads 1, n reads n - 2, and farther offsets keep bouncing between the ends.
inline long Reflect(long i, long n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
    }
    return i;
}

// A running CRC-32 of everything a characterisation case produced.
struct Digest {
    u32 crc = 0xFFFFFFFFu;
    void Bytes(const void* p, size_t n) { crc = Crc32Update(crc, static_cast<const u8*>(p), static_cast<s32>(n)); }
    template <typename T>
    void Value(T v) {
        Bytes(&v, sizeof v);
    }
    template <typename T>
    void Vector(const std::vector<T>& v) {
        Bytes(v.data(), v.size() * sizeof(T));
    }
};

}  // namespace toolkit_test

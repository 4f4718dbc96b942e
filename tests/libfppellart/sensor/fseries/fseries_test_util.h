// Helpers of the F-series tests, written from the formats alone (none of the
// product's code): register lists read entry by entry, the base forms, and
// chip contexts without a link.
#pragma once

#include <memory>
#include <vector>

#include "common/fp_interf.h"

namespace fseriestest {

using Bytes = std::vector<u8>;

inline u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

inline Bytes LeWords(const std::vector<u16>& words) {
    Bytes b;
    for (u16 w : words) {
        b.push_back(static_cast<u8>(w & 0xFF));
        b.push_back(static_cast<u8>(w >> 8));
    }
    return b;
}

inline std::vector<u16> Words(const u8* bytes, size_t size) {
    std::vector<u16> w;
    for (size_t i = 0; i + 1 < size; i += 2) w.push_back(Le16(bytes + i));
    return w;
}

// The value of the first entry of reg in section k of a list (the section
// descriptor at bytes 2k+1, 2k+2; entries {u16 register, u16 value}); -1
// when the section has none.
inline int RegIn(const u8* list, u32 size, int k, u16 reg) {
    const u32 start = list[2 * k + 1];
    const u32 end = start + list[2 * k + 2];
    for (u32 at = start; at + 4 <= end && at + 4 <= size - 2; at += 4) {
        if (Le16(list + at) == reg) return Le16(list + at + 2);
    }
    return -1;
}

// 0xA5A5 plus every little-endian word of the list is 0 mod 65536.
inline bool ChecksumHolds(const u8* list, u32 size) {
    u32 sum = 0xA5A5;
    for (u32 i = 0; i < size; i += 2) sum += Le16(list + i);
    return (sum & 0xFFFF) == 0;
}

// The base forms, from their definitions: a down base sample is the
// reading's level (reading >> 1, 8 bits) in the high byte and 0x80 in the
// low one; an up base sample is the level plus the delta for a touched
// area, the delta minus 2 for an untouched one.
inline u16 DownSample(u16 reading) { return static_cast<u16>((((reading >> 1) & 0xFF) << 8) | 0x80); }
inline u16 UpSample(u16 reading, bool touched, u16 delta) {
    const u32 level = touched ? (reading >> 1) + delta : delta - 2u;
    return static_cast<u16>(((level & 0xFF) << 8) | 0x80);
}

// A chip context of the descriptor without a link.
struct Context {
    explicit Context(const FingerPrint* fp) : fp(fp) {
        FingerPrintCreateParam p{fp, nullptr, nullptr};
        ctx = fp->CreateContext(&p);
    }
    ~Context() {
        if (ctx != nullptr) fp->FreeContext(ctx);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    const FpInterf& F() const { return *fp->Interf; }
    const FingerPrint* fp;
    FingerPrintContext* ctx = nullptr;
};

}  // namespace fseriestest

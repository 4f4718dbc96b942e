/*
 * Walks strings byte by byte, with NULL tested before the first access. The copying routines rely
 * on the caller for the size of dst, and AlgStrConcat is built from AlgStrLen and AlgStrCopy.
 */
#include "algorithm/alg_strings.h"

extern "C" {

char* AlgStrCopy(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    if (dst == src) return dst;
    u32 i = 0;
    while ((dst[i] = src[i]) != '\0') ++i;
    return dst;
}

char* AlgStrCopyN(char* dst, const char* src, u32 n) {
    if (dst == nullptr || src == nullptr || n == 0) return nullptr;
    if (dst == src) return dst;
    // The bound is inclusive: n = 3 with src "abcdef" writes a, b, c and d and no terminator.
    for (u32 i = 0; i <= n; ++i) {
        dst[i] = src[i];
        if (src[i] == '\0') break;
    }
    return dst;
}

u32 AlgStrLen(const char* s) {
    if (s == nullptr) return 0;
    u32 n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

i32 AlgStrCompareN(const char* a, const char* b, u32 n) {
    // With n at least 1, NULL against "a" gives 0 - 97 = -97.
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (u32 i = 0; i < n; ++i) {
        const u8 ca = static_cast<u8>(a[i]);
        const u8 cb = static_cast<u8>(b[i]);
        if (ca != cb) return static_cast<i32>(ca) - static_cast<i32>(cb);
        if (ca == '\0') break;
    }
    return 0;
}

char* AlgStrConcat(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    if (dst == src) return dst;
    AlgStrCopy(dst + AlgStrLen(dst), src);
    return dst;
}

}  // extern "C"

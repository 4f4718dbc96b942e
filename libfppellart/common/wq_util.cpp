// Pointer checks, byte swaps and string tail comparison.
#include "common/wq_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "common/wq_log.h"

namespace {

// Points both strings at their tails of equal length.
void Tails(const char** a, const char** b) {
    // The longer string is advanced by the length difference, so at most one pointer moves: for
    // "abcde" and "xde", a moves by 2 and "cde" is compared with "xde".
    size_t la = strlen(*a);
    size_t lb = strlen(*b);
    if (la > lb) *a += la - lb;
    if (lb > la) *b += lb - la;
}

}  // namespace

extern "C" {

// The list is read as const void*, so the caller must pass exactly count pointers.
u32 CheckPointers(u32 count, ...) {
    if (count > 16) {
        WQ_LOGE("count(%d) > 16", static_cast<int>(count));
        return 0;
    }
    const void* pointers[16] = {};
    va_list args;
    va_start(args, count);
    for (u32 i = 0; i < count; ++i) pointers[i] = va_arg(args, const void*);
    va_end(args);
    for (u32 i = 0; i < count; ++i) {
        if (pointers[i] != nullptr) continue;
        char list[16 * 24 + 1];
        size_t used = 0;
        list[0] = '\0';
        // snprintf returns the length it wanted to write, so used can pass the end of list; the
        // loop test then stops before sizeof(list) - used wraps.
        for (u32 k = 0; k < count && used < sizeof(list); ++k) {
            int n = snprintf(list + used, sizeof(list) - used, "0x%p ", pointers[k]);
            if (n < 0) break;
            used += static_cast<size_t>(n);
        }
        WQ_LOGE("invalid param, pos: %d, param list: %s", static_cast<int>(i + 1), list);
        return 0;
    }
    return 1;
}

void SwapBytes16(u16* words, u32 count) {
    if (words == nullptr) return;
    // For example 0x1234 becomes 0x3412; the cast drops the bits that the left shift pushes above
    // 16.
    for (u32 i = 0; i < count; ++i) words[i] = static_cast<u16>((words[i] >> 8) | (words[i] << 8));
}

s32 StrCmpTail(const char* a, const char* b) {
    // Two NULLs are equal and a NULL sorts before a string, so strlen never sees one.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    Tails(&a, &b);
    return strcmp(a, b);
}

s32 StrCaseCmpTail(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    Tails(&a, &b);
    return strcasecmp(a, b);
}

}  // extern "C"

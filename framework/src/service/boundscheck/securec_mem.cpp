// Bounds-checked memory fill.
#include <stdint.h>
#include <string.h>

#include "securec.h"

namespace {

// Refuses destination sizes of 0 and above the family's limit.
inline bool SizeRefused(size_t destMax)
{
    return destMax == 0 || destMax > SECUREC_STRING_MAX_LEN;
}

// The failure rules shared by every fill variant, once the fast path has
// not been taken.
int MemsetError(void *dest, size_t destMax, int c)
{
    if (SizeRefused(destMax)) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    // count is above destMax: fill the whole buffer and report it.
    memset(dest, c, destMax);
    return SECUREC_ERANGE_AND_RESET;
}

// Fill of up to 32 bytes with unrolled stores: 8-byte stores when the
// destination is aligned (the last one may overlap the previous), byte
// stores otherwise. Writes exactly the same bytes as memset.
inline void SmallFill(void *dest, int c, size_t count)
{
    unsigned char *p = static_cast<unsigned char *>(dest);
    const unsigned char v = static_cast<unsigned char>(c);
    if (count >= 8 && (reinterpret_cast<uintptr_t>(p) & 7U) == 0) {
        const uint64_t word = 0x0101010101010101ULL * v;
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            memcpy(p + i, &word, 8);
        }
        if (i < count) {
            memcpy(p + count - 8, &word, 8);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        p[i] = v;
    }
}

inline void OptFill(void *dest, int c, size_t count)
{
    if (count <= 32) {
        SmallFill(dest, c, count);
    } else {
        memset(dest, c, count);
    }
}

}  // namespace

extern "C" int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (dest != nullptr && destMax <= SECUREC_STRING_MAX_LEN && count <= destMax) {
        if (count != 0) {
            memset(dest, c, count);
        }
        return EOK;
    }
    return MemsetError(dest, destMax, c);
}

extern "C" int memset_sOptAsm(void *dest, size_t destMax, int c, size_t count)
{
    if (dest != nullptr && destMax <= SECUREC_STRING_MAX_LEN && count <= destMax) {
        OptFill(dest, c, count);
        return EOK;
    }
    return MemsetError(dest, destMax, c);
}

// The tuned variant: same contract. Destination sizes above the family's
// limit are refused here too (no caller may hand a size that large).
extern "C" int memset_sOptTc(void *dest, size_t destMax, int c, size_t count)
{
    if (dest != nullptr && destMax <= SECUREC_STRING_MAX_LEN && count <= destMax) {
        OptFill(dest, c, count);
        return EOK;
    }
    return MemsetError(dest, destMax, c);
}

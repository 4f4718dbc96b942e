// Bounds-checked string copy and append.
#include <string.h>

#include "securec.h"

namespace {

inline bool SizeRefused(size_t destMax)
{
    return destMax == 0 || destMax > SECUREC_STRING_MAX_LEN;
}

// True when the byte ranges [a, a + aLen] and [b, b + bLen] share a byte.
inline bool RangesMeet(const char *a, size_t aLen, const char *b, size_t bLen)
{
    return (a <= b && b <= a + aLen) || (b < a && a <= b + bLen);
}

// The argument checks that copy and append share: returns true and sets
// *err when the call must stop here.
inline bool ArgumentsRefused(char *strDest, size_t destMax, const char *strSrc, int *err)
{
    if (SizeRefused(destMax)) {
        *err = SECUREC_ERANGE;
        return true;
    }
    if (strDest == nullptr) {
        *err = SECUREC_EINVAL;
        return true;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        *err = SECUREC_EINVAL_AND_RESET;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int strcpy_error(char *strDest, size_t destMax, const char *strSrc)
{
    int err = EOK;
    if (ArgumentsRefused(strDest, destMax, strSrc, &err)) {
        return err;
    }
    if (strSrc[0] == '\0') {
        // Only reached when source and destination are one buffer.
        return EOK;
    }
    if (strnlen(strSrc, destMax) >= destMax) {
        strDest[0] = '\0';
        return SECUREC_ERANGE_AND_RESET;
    }
    // Source and destination are the same string and it fits.
    return EOK;
}

extern "C" int strcpy_s(char *strDest, size_t destMax, const char *strSrc)
{
    if (!SizeRefused(destMax) && strDest != nullptr && strSrc != nullptr && strDest != strSrc) {
        const size_t srcLen = strnlen(strSrc, destMax);
        if (srcLen < destMax) {
            if (RangesMeet(strDest, srcLen, strSrc, srcLen)) {
                strDest[0] = '\0';
                return SECUREC_EOVERLAP_AND_RESET;
            }
            memcpy(strDest, strSrc, srcLen + 1);
            return EOK;
        }
    }
    return strcpy_error(strDest, destMax, strSrc);
}

extern "C" int strcat_s(char *strDest, size_t destMax, const char *strSrc)
{
    int err = EOK;
    if (ArgumentsRefused(strDest, destMax, strSrc, &err)) {
        return err;
    }
    const size_t destLen = strnlen(strDest, destMax);
    const size_t room = destMax - destLen;
    // Never read the source further than what could still be appended.
    const size_t srcLen = strnlen(strSrc, room);

    const bool overlap = (strDest < strSrc && strSrc <= strDest + destLen + srcLen) ||
                         (strSrc < strDest && strDest <= strSrc + srcLen);
    if (overlap) {
        strDest[0] = '\0';
        if (strSrc >= strDest + destLen && destLen == destMax) {
            return SECUREC_EINVAL_AND_RESET;
        }
        return SECUREC_EOVERLAP_AND_RESET;
    }
    if (destLen + srcLen < destMax && strDest != strSrc) {
        memcpy(strDest + destLen, strSrc, srcLen + 1);
        return EOK;
    }
    strDest[0] = '\0';
    return destLen == destMax ? SECUREC_EINVAL_AND_RESET : SECUREC_ERANGE_AND_RESET;
}

// Bounds-checked memory, string and formatting routines of the daemon and
// the framework library. Every string and memory write in those two goes
// through these.
#ifndef CVN_SECUREC_H
#define CVN_SECUREC_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error codes shared by the family.
#define EOK 0
#define SECUREC_EINVAL 22                    // destination null, untouched
#define SECUREC_ERANGE 34                    // size 0 or too large, untouched
#define SECUREC_EINVAL_AND_RESET 150         // source null or dest unterminated; dest[0] = 0
#define SECUREC_ERANGE_AND_RESET 162         // result does not fit; dest[0] = 0 (or filled)
#define SECUREC_EOVERLAP_AND_RESET 182       // overlap; dest[0] = 0
#define SECUREC_STRING_MAX_LEN 0x7fffffffUL  // largest accepted destination size

int memset_s(void *dest, size_t destMax, int c, size_t count);
int memset_sOptAsm(void *dest, size_t destMax, int c, size_t count);
int memset_sOptTc(void *dest, size_t destMax, int c, size_t count);
int strcpy_s(char *strDest, size_t destMax, const char *strSrc);
int strcpy_error(char *strDest, size_t destMax, const char *strSrc);
int strcat_s(char *strDest, size_t destMax, const char *strSrc);

// Formatting: the number of characters written, or -1 with the destination
// emptied on a format error or a too-small buffer.
int sprintf_s(char *strDest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif

// The security layer's own small log: lines go to one callback that the TLS
// layer installs, filtered by a threshold; and the texts of result codes.
#pragma once

#include "security/sec_errors.h"

#include <cstdint>

extern "C" {

typedef void (*SecLogCallback)(uint32_t level, const char* file, const char* func, uint32_t line, const char* text);

enum : uint32_t {
    SEC_LOG_FAILURE = 4,  // lines beginning "[FAILED]"
    SEC_LOG_TRACE = 8,    // entry and exit traces
    SEC_LOG_DETAIL = 9,   // detailed lines of the TLS library
};

// Text of a result code: a constant text, or the TLS library's text for any
// other code, in a buffer of the calling thread that the thread's next call
// overwrites.
const char* SecGetErrorText(int32_t code);

void SecLogSetup(uint32_t threshold, SecLogCallback callback);
void SecLogPrint(uint32_t level, const char* file, const char* func, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Debug callback of the TLS library (mbedtls_ssl_conf_dbg).
void SecTlsDebugHook(void* context, int level, const char* file, int line, const char* text);
void SecLogDump(uint32_t level, const char* file, const char* func, uint32_t line, const char* title,
                const uint8_t* data, uint32_t length);
void SecLogForward(uint32_t level, const char* file, const char* func, uint32_t line, const char* text);

}  // extern "C"

#define SEC_LOG(level, fmt, ...) \
    SecLogPrint((level), __FILE__, __func__, static_cast<uint32_t>(__LINE__), fmt __VA_OPT__(, ) __VA_ARGS__)
#define SEC_LOGE(fmt, ...) SEC_LOG(SEC_LOG_FAILURE, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SEC_LOGT(fmt, ...) SEC_LOG(SEC_LOG_TRACE, fmt __VA_OPT__(, ) __VA_ARGS__)

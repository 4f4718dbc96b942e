// Security log and error texts.
#include "security/sec_log.h"

#include <mbedtls/error.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Sends log lines that pass a threshold to one installed callback, and turns result codes into
// text. Printing, forwarding, dumping and the TLS debug hook all end in SecLogPrint, which checks
// the level, formats on the stack and hands the line to Deliver. Threshold and callback are shared
// atomics set by SecLogSetup; until a callback is installed, lines are dropped. Lower levels are
// more urgent, and the initial threshold of 4 admits failures but not traces.
std::atomic<uint32_t> g_threshold{4};
std::atomic<SecLogCallback> g_callback{nullptr};

struct ErrorText {
    int32_t code;
    const char* text;
};

// Searched from the top, so the first row with a matching code wins; a code without a row goes to
// mbed TLS for its text.
constexpr ErrorText kTexts[] = {
    {SEC_OK, "Running well for now"},
    {SEC_ERR_INVALID_PARAM, "Input invalid Parameters"},
    {SEC_ERR_DATA_LENGTH, "Data length error"},
    {SEC_ERR_DATA_TYPE, "Data type wrong"},
    {SEC_ERR_DATA_FORMAT, "Data format error"},
    {SEC_ERR_NO_MEMORY, "Alloc memory failed"},
    {SEC_ERR_OUTPUT_TOO_SMALL, "Output buffer too small"},
    {SEC_ERR_CONTEXT_USER, "Driver device context user is 0"},
    {SEC_ERR_KEY_SETTINGS, "Key settings unavailable"},
    {SEC_ERR_WINBIO, "WinBIO communication failed"},
    {SEC_ERR_MCU_DATA_TYPE, "MCU data type wrong"},
    {SEC_ERR_MCU_DATA_FORMAT, "MCU data format wrong"},
    {SEC_ERR_MCU_READ, "Read from MCU failed"},
    {SEC_ERR_MCU_WRITE, "Write to MCU failed."},
    {SEC_ERR_MCU_RESET, "Reset MCU failed"},
    {SEC_ERR_MCU_WAKEUP, "Wakeup MCU failed"},
    {SEC_ERR_SENSOR_ID, "Read SensorID failed."},
    {SEC_ERR_SENSOR_RESET, "Reset Sensor failed"},
    {SEC_ERR_OTP_READ, "Read OTP data failed from MCU"},
    {SEC_ERR_AES_ENCRYPT, "AES encryption failed."},
    {SEC_ERR_AES_DECRYPT, "AES decryption failed."},
    {SEC_ERR_AES_NO_CIPHER, "AES get cipher info structure failed."},
    {SEC_ERR_AES_HMAC, "AES decryption HMAC check failed."},
    {SEC_ERR_TLS_IN_PROGRESS, "[YTLS] Not error, Driver now is still in handshaking progress"},
    {SEC_ERR_TLS_VERIFY, "Verify peer's identity or certification failed"},
    {SEC_ERR_READ_ME, "Read Intel ME Failed"},
    {SEC_ERR_READ_CACHE, "Read Cache Failed"},
    {SEC_ERR_READ_ME2, "Read Intel ME Failed"},
    {SEC_ERR_TLS_ROLE, "[YTLS] Wrong role(neither server or client)"},
    {SEC_ERR_TLS_STATE, "[YTLS] Handshake state wrong"},
    {SEC_ERR_TLS_IDENTITY, "[YTLS] HMAC Identity check error"},
    {SEC_ERR_TLS_NOT_OVER, "[YTLS] Handshaking is not over, in progressing"},
};

constexpr size_t kLineBuffer = 2048;
// At most 2045 characters of a line survive; the rest is cut off.
constexpr size_t kLineLimit = 2046;  // bytes written, terminating zero included
constexpr uint32_t kDumpLimit = 4096;

// Checked before formatting, so a suppressed line costs only two loads. Level 0 passes every
// threshold.
bool Enabled(uint32_t level) {
    return level <= g_threshold.load(std::memory_order_relaxed) &&
           g_callback.load(std::memory_order_acquire) != nullptr;
}

void Deliver(uint32_t level, const char* file, const char* func, uint32_t line, const char* text) {
    // The pointer is loaded once into cb, so the null test and the call see the same callback even
    // if SecLogSetup runs in between.
    SecLogCallback cb = g_callback.load(std::memory_order_acquire);
    // The text may lie in the stack buffer of SecLogPrint, so a callback that keeps it must copy
    // it.
    if (cb != nullptr) cb(level, file ? file : "", func ? func : "", line, text);
}

}  // namespace

extern "C" {

const char* SecGetErrorText(int32_t code) {
    for (const auto& e : kTexts)
        if (e.code == code) return e.text;
    // One buffer per thread keeps threads from overwriting each other's text.
    static thread_local char buffer[1024];
    memset(buffer, 0, sizeof(buffer));
    mbedtls_strerror(code, buffer, sizeof(buffer));
    return buffer;
}

void SecLogSetup(uint32_t threshold, SecLogCallback callback) {
    g_threshold.store(threshold, std::memory_order_relaxed);
    // The release store pairs with the acquire loads, so a thread that sees the callback also sees
    // what was written before it was installed. A null callback switches the log off.
    g_callback.store(callback, std::memory_order_release);
}

void SecLogPrint(uint32_t level, const char* file, const char* func, uint32_t line, const char* format, ...) {
    if (!Enabled(level)) return;
    char text[kLineBuffer] = {};
    // A null format still delivers a line, with empty text.
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, kLineLimit, format, ap);
        va_end(ap);
    }
    Deliver(level, file, func, line, text);
}

void SecLogForward(uint32_t level, const char* file, const char* func, uint32_t line, const char* text) {
    // Passing the text as an argument keeps a percent sign in it from being read as a format.
    SecLogPrint(level, file, func, line, "%s", text ? text : "");
}

void SecTlsDebugHook(void* context, int level, const char* file, int line, const char* text) {
    (void)context;
    uint32_t mapped;
    // Level 0 becomes 0 and passes every threshold, 1 and 2 become 8 and 9, and other levels are
    // dropped.
    switch (level) {
        case 0: mapped = 0; break;
        case 1: mapped = SEC_LOG_TRACE; break;
        case 2: mapped = SEC_LOG_DETAIL; break;
        default: return;
    }
    // The hook receives no function name, so the file name fills both places.
    SecLogPrint(mapped, file, file, static_cast<uint32_t>(line), "%s", text ? text : "");
}

void SecLogDump(uint32_t level, const char* file, const char* func, uint32_t line, const char* title,
                const uint8_t* data, uint32_t length) {
    if (data == nullptr || !Enabled(level)) return;
    SecLogPrint(level, file, func, line, "dumping '%s' (%u bytes)", title ? title : "", length);
    // The title line has already reported the full length; the dump itself stops after 4096 bytes,
    // or 256 rows.
    if (length > kDumpLimit) length = kDumpLimit;
    for (uint32_t off = 0; off < length; off += 16) {
        // A full row takes 6 + 48 + 2 + 16 = 72 characters, so it fits and pos stays inside the
        // buffer.
        char text[128];
        char ascii[17] = {};
        size_t pos = static_cast<size_t>(snprintf(text, sizeof(text), "%04x: ", off));
        // With 20 bytes, the second row holds 4.
        uint32_t n = length - off < 16 ? length - off : 16;
        for (uint32_t i = 0; i < 16; i++) {
            if (i < n) {
                uint8_t b = data[off + i];
                pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, " %02x", b));
                ascii[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
            } else {
                // Three blanks replace a missing byte, which keeps the character column aligned in
                // a short last row.
                pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, "   "));
            }
        }
        snprintf(text + pos, sizeof(text) - pos, "  %s", ascii);
        SecLogPrint(level, file, func, line, "%s", text);
    }
}

}  // extern "C"

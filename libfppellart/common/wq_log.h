// The sensor library's logger: one call (LogPrint) on the library-wide
// handle g_logHandle, level filtering, file output with rotation, hex dumps
// and the numbered event reports.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Severities (a line is written when its level is at most the handle's).
enum LogSeverity {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_FATAL = 1,    // allocation failures
    LOG_LEVEL_ALERT = 2,
    LOG_LEVEL_CRITICAL = 3,
    LOG_LEVEL_ERROR = 4,    // "invalid param", " -->failed"
    LOG_LEVEL_WARN = 5,
    LOG_LEVEL_NOTICE = 6,
    LOG_LEVEL_INFO = 7,     // notable steps
    LOG_LEVEL_INFO2 = 8,    // "enter"/"exit" and ordinary traces
    LOG_LEVEL_TRACE = 9,    // detailed traces
    LOG_LEVEL_DUMP = 10,    // hex dumps
};

// Output flags of a handle.
#define LOG_FLAG_FILE 0x1u          // file output, the file kept open
#define LOG_FLAG_STDOUT 0x2u        // standard output
#define LOG_FLAG_NONE 0x4u          // no output
#define LOG_FLAG_FILE_CLOSE 0x10u   // file output, closed after each write
#define LOG_FLAG_NO_PREFIX 0x1000u  // the line is only the message
#define LOG_FLAG_DIRECT 0x2000u     // write every line at once (no buffer)
#define LOG_FLAG_BAK_TIME 0x4000u   // backups named with day, hour, minute

#define LOG_LINE_BUFFER_SIZE 0x200000u
#define LOG_NAME_MAX 128
#define LOG_PATH_MAX 260

typedef struct LogHandle LogHandle;

// Record handed to the event-report callback.
typedef struct LogEventRecord {
    u32 kind;
    char text[260];
} LogEventRecord;

typedef void (*LogEventCallback)(const LogEventRecord* record);

// The library-wide handle; a built-in silent handle until FpInit installs
// the library's own. Install a handle with LogSetGlobal; LogDestroy of the
// handle in force puts the built-in one back and waits for the threads
// still logging through it.
extern LogHandle* g_logHandle;

void LogPrint(LogHandle* handle, u32 level, const char* file, const char* func, u32 line, u32 reserved,
              const char* format, ...) __attribute__((format(printf, 7, 8)));
// LogPrint on the library-wide handle, which stays valid for the call.
void LogPrintGlobal(u32 level, const char* file, const char* func, u32 line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogString(u32 level, const char* file, const char* func, u32 line, const char* text);
// The library-wide handle's level.
u32 LogGlobalLevel(void);
// Installs handle (NULL: the built-in one) as the library-wide handle and
// returns the one it replaces, which the caller may then destroy.
LogHandle* LogSetGlobal(LogHandle* handle);

LogHandle* LogCreate(const char* name, u32 level, const char* path, u32 flags);
void LogDestroy(LogHandle* handle);
void LogFlush(LogHandle* handle);
void LogFlushGlobal(void);
// The built-in handle that g_logHandle points to before FpInit.
LogHandle* LogDefaultHandle(void);

void LogSetMaxSizeMB(u32 mb);
u32 LogGetMaxSizeMB(void);
void LogSetEventCallback(LogEventCallback callback);
void LogReportEvent(u32 kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

char* HexDumpToString(const u8* data, u32 length, u32 bytesPerLine);
void HexDumpFree(char* text);

// Accessors (no caller inside the library).
u32 LogTryLock(LogHandle* handle);
void LogUnlock(LogHandle* handle);
u32 LogGetLevel(const LogHandle* handle);
void LogSetLevel(LogHandle* handle, u32 level);
u32 LogGetFlags(const LogHandle* handle);
const char* LogGetPath(const LogHandle* handle);
u32 LogSetOutput(LogHandle* handle, u32 flags, const char* path);
void LogSetBusy(LogHandle* handle);
void LogClearBusy(LogHandle* handle);
void LogSetMark(LogHandle* handle);
void LogClearMark(LogHandle* handle);

#ifdef __cplusplus
}
#endif

// Logging on the library-wide handle with the caller's file, function and
// line.
#define WQ_LOG(level, fmt, ...) \
    LogPrintGlobal((u32)(level), __FILE__, __func__, (u32)__LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGF(fmt, ...) WQ_LOG(LOG_LEVEL_FATAL, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGE(fmt, ...) WQ_LOG(LOG_LEVEL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGW(fmt, ...) WQ_LOG(LOG_LEVEL_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGI(fmt, ...) WQ_LOG(LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGT(fmt, ...) WQ_LOG(LOG_LEVEL_INFO2, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGV(fmt, ...) WQ_LOG(LOG_LEVEL_TRACE, fmt __VA_OPT__(, ) __VA_ARGS__)
#define WQ_LOGD(fmt, ...) WQ_LOG(LOG_LEVEL_DUMP, fmt __VA_OPT__(, ) __VA_ARGS__)

// The fixed texts every function of the library logs.
#define WQ_ENTER() WQ_LOGT("enter")
#define WQ_EXIT() WQ_LOGT("exit")
#define WQ_INVALID_PARAM() WQ_LOGE("invalid param")
#define WQ_FAILED() WQ_LOGE(" -->failed")

// Dumps a buffer at the dump level as "<name>[0x<len>]:\r\n<hex>".
#define WQ_LOG_HEX(level, name, data, len)                                          \
    do {                                                                            \
        if (LogGlobalLevel() >= (u32)(level)) {                                     \
            char* wq_hex_ = HexDumpToString((const u8*)(data), (u32)(len), 16);     \
            WQ_LOG(level, "%s[0x%x]:\r\n%s", (name), (u32)(len), wq_hex_ ? wq_hex_ : ""); \
            HexDumpFree(wq_hex_);                                                    \
        }                                                                           \
    } while (0)

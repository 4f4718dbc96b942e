// Service log of the daemon and the framework: "/var/log/pellart/cvn_log.txt",
// configured by "/var/log/pellart/wq_fp_config.ini".
#ifndef CVN_HAL_LOG_H
#define CVN_HAL_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum HalLogLevel { LOG_LEVEL_ERROR = 1, LOG_LEVEL_WARN = 2, LOG_LEVEL_INFO1 = 3, LOG_LEVEL_INFO2 = 4 };

int HalLogInit(void);
int HalLogUninit(void);
void GetLogConfig(void);
void HalLogClearCache(void);
int HalLogWrite(void);

// One whole log call under the process-wide log lock: level test, prefix
// "LEVEL file(line): " with the base name of file, the formatted message,
// then HalLogWrite. A line that does not fit is dropped.
void HalLogPrint(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

// The form every log site uses. Message texts carry their own newline.
#define LOG_ERROR(...) HalLogPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) HalLogPrint(LOG_LEVEL_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO1(...) HalLogPrint(LOG_LEVEL_INFO1, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO2(...) HalLogPrint(LOG_LEVEL_INFO2, __FILE__, __LINE__, __VA_ARGS__)

#endif

// Service log of the daemon and the framework library.
//
// Every log call formats its line into the two shared buffers g_logCache and
// g_strBuff (exported by the daemon) and appends it to
// "/var/log/pellart/cvn_log.txt"; the whole call, from clearing the buffers
// to closing the file, runs under one process-wide lock so that lines of
// different threads never mix. The settings (on/off, level, rotation size)
// are single words read and written atomically: the daemon re-reads the
// configuration file on its main thread while other threads log.
#include "hal_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "daemon_globals.h"
#include "securec.h"

namespace {

constexpr const char *kLogDir = "/var/log/pellart";
constexpr const char *kLogFile = "/var/log/pellart/cvn_log.txt";
constexpr const char *kLogBackup = "/var/log/pellart/cvn_log_bak.txt";
constexpr const char *kConfigFile = "/var/log/pellart/wq_fp_config.ini";

constexpr int kDefaultLevel = 2;
constexpr int kDefaultSize = 10;
constexpr size_t kPieceSize = 256;
constexpr size_t kConfigLineSize = 1024;

// Serialises whole log calls; there is one instance in the process because
// only the framework library carries this file.
std::mutex g_logLock;

int LoadSetting(int &setting)
{
    return std::atomic_ref<int>(setting).load(std::memory_order_relaxed);
}

void StoreSetting(int &setting, int value)
{
    std::atomic_ref<int>(setting).store(value, std::memory_order_relaxed);
}

const char *BaseName(const char *path)
{
    if (path == nullptr) {
        return "";
    }
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *LevelPrefixFormat(int level)
{
    switch (level) {
        case LOG_LEVEL_ERROR:
            return "ERROR %s(%d): ";
        case LOG_LEVEL_WARN:
            return "WARN %s(%d): ";
        case LOG_LEVEL_INFO1:
            return "INFO1 %s(%d): ";
        case LOG_LEVEL_INFO2:
            return "INFO2 %s(%d): ";
        default:
            return nullptr;
    }
}

// Opens the log for appending, creating the directory and the file when
// missing. Returns the descriptor or -1.
int OpenLogFile()
{
    if (access(kLogFile, F_OK) != 0) {
        struct stat st {};
        if (stat(kLogDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (mkdir(kLogDir, 0600) != 0 && errno != EEXIST) {
                return -1;
            }
        }
        return open(kLogFile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    return open(kLogFile, O_WRONLY | O_APPEND | O_CLOEXEC);
}

// "[PID=..][tid=..][Y-M-D h:m:ss.mmm]:" built from three pieces.
bool BuildLinePrefix(char *prefix, size_t prefixSize)
{
    char piece[kPieceSize];
    if (memset_s(prefix, prefixSize, 0, prefixSize) != EOK) {
        return false;
    }

    if (sprintf_s(piece, sizeof(piece), "[PID=%d]", static_cast<int>(getpid())) < 0 ||
        strcat_s(prefix, prefixSize, piece) != EOK) {
        return false;
    }
    if (sprintf_s(piece, sizeof(piece), "[tid=%ld][", static_cast<long>(syscall(SYS_gettid))) < 0 ||
        strcat_s(prefix, prefixSize, piece) != EOK) {
        return false;
    }

    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) {
        return false;
    }
    struct tm local {};
    time_t seconds = tv.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    if (sprintf_s(piece, sizeof(piece), "%ld-%d-%d %d:%d:%2d.%3ld]:", static_cast<long>(local.tm_year + 1900),
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000)) < 0 ||
        strcat_s(prefix, prefixSize, piece) != EOK) {
        return false;
    }
    return prefix[0] != '\0';
}

bool WriteAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Removes the line end: a trailing "\n", then a trailing "\r".
void TrimLineEnd(char *text)
{
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n') {
        text[--len] = '\0';
    }
    if (len > 0 && text[len - 1] == '\r') {
        text[--len] = '\0';
    }
}

// Decimal value with leading blanks allowed and trailing text ignored;
// anything outside [low, high] gives fallback.
int ParseRanged(const char *value, long low, long high, int fallback)
{
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(value, &end, 10);
    if (end == value || errno != 0 || parsed < low || parsed > high) {
        return fallback;
    }
    return static_cast<int>(parsed);
}

void ApplyConfigLine(char *line)
{
    char *eq = std::strchr(line, '=');
    if (eq == nullptr) {
        return;  // blank lines, comments and other text carry no setting
    }
    *eq = '\0';
    const char *key = line;
    char *value = eq + 1;
    TrimLineEnd(value);

    if (std::strcmp(key, "LogStatus") == 0) {
        StoreSetting(g_logStatus, std::strcmp(value, "ON") == 0 ? 1 : 0);
    } else if (std::strcmp(key, "LogLevel") == 0) {
        StoreSetting(g_logLevel, ParseRanged(value, LOG_LEVEL_ERROR, LOG_LEVEL_INFO2, kDefaultLevel));
    } else if (std::strcmp(key, "LogSize") == 0) {
        StoreSetting(g_logSize, ParseRanged(value, 1, 20, kDefaultSize));
    }
    // Unknown keys are ignored.
}

}  // namespace

extern "C" {

int HalLogInit(void)
{
    openlog("Mylog", LOG_CONS | LOG_PID, LOG_LOCAL2);
    StoreSetting(g_logStatus, 1);
    StoreSetting(g_logLevel, kDefaultLevel);
    StoreSetting(g_logSize, kDefaultSize);
    GetLogConfig();
    return 0;
}

int HalLogUninit(void)
{
    closelog();
    return 0;
}

void GetLogConfig(void)
{
    FILE *fp = std::fopen(kConfigFile, "re");
    if (fp == nullptr) {
        return;
    }
    char line[kConfigLineSize];
    while (std::fgets(line, sizeof(line), fp) != nullptr) {
        ApplyConfigLine(line);
    }
    if (std::fclose(fp) != 0) {
        LOG_ERROR("fclose is NULL!\n");
    }
}

void HalLogClearCache(void)
{
    if (memset_s(g_logCache, sizeof(g_logCache), 0, sizeof(g_logCache)) == EOK) {
        (void)memset_s(g_strBuff, sizeof(g_strBuff), 0, sizeof(g_strBuff));
    }
}

int HalLogWrite(void)
{
    if (LoadSetting(g_logStatus) == 0) {
        return -1;
    }
    int fd = OpenLogFile();
    if (fd < 0) {
        return -1;
    }

    char prefix[CVN_LOG_BUFFER_SIZE];
    if (!BuildLinePrefix(prefix, sizeof(prefix))) {
        close(fd);
        return -1;
    }
    // The prefix goes out without its final ':' so the level word follows the
    // closing bracket of the time directly.
    // Both parts go out in one write, so that lines of other processes that
    // append to the same file (a second daemon, a test tool) never land
    // between a line's prefix and its message.
    char line[2 * CVN_LOG_BUFFER_SIZE];
    size_t prefixLen = std::strlen(prefix);
    if (strcpy_s(line, sizeof(line), prefix) != EOK) {
        close(fd);
        return -1;
    }
    line[prefixLen - 1] = '\0';
    if (strcat_s(line, sizeof(line), g_logCache) != EOK) {
        close(fd);
        return -1;
    }
    // Every entry ends with exactly one newline: some messages carry none of
    // their own (or more than one), and the next entry must start a line.
    size_t lineLen = std::strlen(line);
    while (lineLen > 0 && line[lineLen - 1] == '\n') {
        line[--lineLen] = '\0';
    }
    if (strcat_s(line, sizeof(line), "\n") != EOK || !WriteAll(fd, line, std::strlen(line))) {
        close(fd);
        return -1;
    }
    (void)fsync(fd);
    close(fd);

    struct stat st {};
    if (stat(kLogFile, &st) != 0) {
        return -1;
    }
    long long limit = static_cast<long long>(LoadSetting(g_logSize)) * 1048576LL;
    if (static_cast<long long>(st.st_size) > limit) {
        (void)rename(kLogFile, kLogBackup);
    }
    return 0;
}

void HalLogPrint(int level, const char *file, int line, const char *format, ...)
{
    if (LoadSetting(g_logLevel) < level) {
        return;
    }
    const char *prefixFormat = LevelPrefixFormat(level);
    if (prefixFormat == nullptr || format == nullptr) {
        return;
    }

    std::lock_guard<std::mutex> guard(g_logLock);
    HalLogClearCache();
    if (sprintf_s(g_logCache, sizeof(g_logCache), prefixFormat, BaseName(file), line) < 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    int formatted = vsprintf_s(g_strBuff, sizeof(g_strBuff), format, args);
    va_end(args);
    if (formatted < 0) {
        return;
    }
    if (strcat_s(g_logCache, sizeof(g_logCache), g_strBuff) != EOK) {
        return;
    }
    (void)HalLogWrite();
}

}  // extern "C"

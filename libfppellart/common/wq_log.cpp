// The sensor library's logger.
#include "common/wq_log.h"
#include "common/wq_time.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/wq_mem.h"

// A log call is filtered by level and output flags, formatted into one complete line, and sent to
// stdout, to the handle's file or to both. File lines are collected in the handle's buffer unless
// direct output is set, and FileWrite rotates a full file before it writes. The handle's lock
// guards its buffer and file. Calls through the library-wide handle also count themselves as
// users, so that LogDestroy can wait for them; a caller that passes its own handle to LogPrint
// must keep it alive itself.
struct LogHandle {
    // Non-zero while the handle is claimed, by a line being written or through LogTryLock or
    // LogSetBusy.
    u32 busy;
    char name[LOG_NAME_MAX];
    u32 level;
    u32 flags;
    pthread_cond_t destroyCond;
    // NULL while closed; the next FileWrite opens it.
    FILE* file;
    char path[LOG_PATH_MAX];
    pthread_mutex_t lock;
    // Pending lines as raw bytes without a terminator; used says how many of them are valid. NULL
    // makes each line go straight to the file.
    u8* lineBuffer;
    u32 capacity;
    u32 used;
    pthread_cond_t bufferedCond;
    pthread_cond_t writtenCond;
    u32 mark;
    u32 users;  // threads logging through it as the library-wide handle (g_globalLock)
};

namespace {

// Initialised statically, so logging works before any LogCreate. It is not on the heap, which is
// why LogDestroy leaves it alone.
LogHandle g_builtinHandle = {
    0, "VYX", 9, LOG_FLAG_NONE, PTHREAD_COND_INITIALIZER, nullptr, "", PTHREAD_MUTEX_INITIALIZER,
    nullptr, 0, 0, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0,
};

// The library-wide handle is taken under this lock with a count of its
// users; it is destroyed only once no thread logs through it any more.
pthread_mutex_t g_globalLock = PTHREAD_MUTEX_INITIALIZER;
// Shared by all handles, so a woken LogDestroy has to check the count of its own handle again.
pthread_cond_t g_globalIdle = PTHREAD_COND_INITIALIZER;

// In units of 1,000,000 bytes, so 5 means 5,000,000. Atomic because writers on different handles
// hold different locks.
std::atomic<u32> g_rotateMB{5};
std::atomic<LogEventCallback> g_eventCallback{nullptr};

// Indexed by level, so the order matters: level 4 prints as "error". BuildLine prints an empty
// name for a level beyond the end.
const char* const kLevelNames[] = {"",     "fatal", "alert", "critical", "error", "warn",
                                   "notice", "info", "info2", "trace",    "dump"};

// Either flag sends lines to the file. LOG_FLAG_FILE keeps it open between writes; with
// LOG_FLAG_FILE_CLOSE alone, FileWrite closes it each time.
bool HasFileOutput(u32 flags) { return (flags & (LOG_FLAG_FILE | LOG_FLAG_FILE_CLOSE)) != 0; }

const char* BaseName(const char* file) {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        // Accepts both separators, so "a/b\c.cpp" gives "c.cpp". A name without a separator is
        // returned whole.
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// vsnprintf into an allocation of exactly the needed size.
char* FormatAlloc(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the real
    // formatting.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) return nullptr;
    if (vsnprintf(text, static_cast<size_t>(n) + 1, format, args) < 0) {
        free(text);
        return nullptr;
    }
    return text;
}

// Builds the complete line (prefix, message, line end). NULL when it cannot
// be built.
char* BuildLine(const LogHandle* h, u32 level, const char* file, const char* func, u32 line, const char* msg) {
    size_t msgLen = strlen(msg);
    // A message that ends in a newline keeps it, others get "\r\n". The length test keeps an empty
    // message from reading in front of the string.
    const char* ending = (msgLen > 0 && msg[msgLen - 1] == '\n') ? "" : "\r\n";
    // An overlong prefix, such as one with a very long function name, is cut to this size. The
    // message is added later and keeps its full length.
    char prefix[512];
    prefix[0] = '\0';
    if ((h->flags & LOG_FLAG_NO_PREFIX) == 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tmv;
        time_t secs = tv.tv_sec;
        // localtime_r fills a local struct, which matters because lines are built without holding
        // the handle's lock.
        localtime_r(&secs, &tmv);
        snprintf(prefix, sizeof(prefix),
                 "[pid:%6d][tid:%6d][%.2d-%.2d %.2d:%.2d:%.2d.%.3d][%5s][%16s][%-24s:%.4d] >> ",
                 static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                 level < sizeof(kLevelNames) / sizeof(kLevelNames[0]) ? kLevelNames[level] : "", BaseName(file),
                 func, static_cast<int>(line));
    }
    size_t total = strlen(prefix) + msgLen + strlen(ending) + 1;
    char* out = static_cast<char*>(malloc(total));
    if (out == nullptr) return nullptr;
    snprintf(out, total, "%s%s%s", prefix, msg, ending);
    return out;
}

// Opens the log file for appending; a new file is readable by its owner only.
FILE* OpenLogFile(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    // Without a stream nothing else would own the descriptor, so it is closed here.
    if (f == nullptr) close(fd);
    return f;
}

// Moves a full log file to its backup name. Called with the handle lock held.
void RotateIfNeeded(LogHandle* h) {
    if (h->path[0] == '\0') return;
    struct stat st;
    // A file that does not exist yet has nothing to rotate.
    if (stat(h->path, &st) != 0) return;
    // Computed in 64 bits: a setting of 5000 gives 5,000,000,000, which 32 bits cannot hold. A
    // setting of 0 rotates before each write to an existing file.
    u64 limit = static_cast<u64>(g_rotateMB.load()) * 1000000u;
    if (static_cast<u64>(st.st_size) < limit) return;
    // Closing writes out what the stream still holds, so the copy is complete. A stream left open
    // would also go on writing to the removed file.
    if (h->file != nullptr) {
        fclose(h->file);
        h->file = nullptr;
    }
    // The whole path with ".bak" (and the time): a path cut short could
    // name another file. The buffer holds the longest path and suffix.
    char backup[LOG_PATH_MAX + 16];
    if ((h->flags & LOG_FLAG_BAK_TIME) != 0) {
        time_t now = time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        // Day, hour and minute: the 7th at 09:05 gives ".bak070905". A second rotation in the same
        // minute has the same name and replaces the first.
        snprintf(backup, sizeof(backup), "%s.bak%02d%02d%02d", h->path, tmv.tm_mday % 100, tmv.tm_hour % 100,
                 tmv.tm_min % 100);
    } else {
        snprintf(backup, sizeof(backup), "%s.bak", h->path);
    }
    // The previous backup is read-only; it is replaced, not overwritten.
    unlink(backup);
    if (CopyFile(h->path, backup) < 0) {
        // Keep the log rather than lose it; the next write tries again.
        return;
    }
    // Reached only after a successful copy. The next FileWrite then creates a new, empty log.
    remove(h->path);
    chmod(backup, 0400);
}

// Writes data to the handle's file. Called with the handle lock held.
void FileWrite(LogHandle* h, const void* data, size_t length, bool flush) {
    // Comes first because a rotation may close the file, and the test below then opens the new
    // one.
    RotateIfNeeded(h);
    if (h->file == nullptr) {
        h->file = OpenLogFile(h->path);
        if (h->file == nullptr) return;
    }
    fseek(h->file, 0, SEEK_END);
    bool ok = length == 0 || fwrite(data, 1, length, h->file) == length;
    if (ok && flush) ok = fflush(h->file) == 0;
    // After a failed write the file is closed too, so the next line starts with a freshly opened
    // one.
    if (!ok || (h->flags & LOG_FLAG_FILE) == 0) {
        fclose(h->file);
        h->file = nullptr;
    }
}

// Call with the handle lock held. The buffer counts as empty afterwards even if the write failed,
// so an unwritable file does not block later lines.
void WriteBuffered(LogHandle* h, bool flush) {
    if (h->used > 0) {
        FileWrite(h, h->lineBuffer, h->used, flush);
        h->used = 0;
    } else if (flush && h->file != nullptr) {
        // An earlier write without a flush may have left data in the stream although the buffer is
        // empty.
        fflush(h->file);
    }
}

// A path the handle cannot hold whole is refused rather than cut to another.
bool PathFits(const char* path) { return path == nullptr || strnlen(path, LOG_PATH_MAX) < LOG_PATH_MAX; }

void WriteLineToFile(LogHandle* h, const char* line) {
    size_t length = strlen(line);
    pthread_mutex_lock(&h->lock);
    // While the handle is claimed through LogTryLock or LogSetBusy, lines for the file are
    // dropped, not queued. A copy for stdout has already been printed by then.
    if (h->busy != 0) {
        pthread_mutex_unlock(&h->lock);
        return;
    }
    h->busy = 1;
    if ((h->flags & LOG_FLAG_DIRECT) != 0 || h->lineBuffer == nullptr) {
        FileWrite(h, line, length, true);
        // The sum is taken in 64 bits so that it cannot wrap.
        pthread_cond_broadcast(&h->writtenCond);
    } else if (static_cast<u64>(h->used) + length > h->capacity) {
        // Older lines go out first to keep the order. With 100 bytes free, a line of 101 bytes
        // empties the buffer and is then written directly, so a line larger than the whole buffer
        // works as well. The flush is left to the second write.
        WriteBuffered(h, false);
        FileWrite(h, line, length, true);
        pthread_cond_broadcast(&h->writtenCond);
    } else {
        memcpy(h->lineBuffer + h->used, line, length);
        // The line stays in memory until the buffer fills up or LogFlush, LogSetOutput or
        // LogDestroy writes it out.
        h->used += static_cast<u32>(length);
        pthread_cond_broadcast(&h->bufferedCond);
    }
    h->busy = 0;
    pthread_mutex_unlock(&h->lock);
}


void LogLine(LogHandle* handle, u32 level, const char* file, const char* func, u32 line, const char* format,
             va_list args) {
    // A higher number means more detail: a handle at level 4 passes 0 to 4 and drops 5. Filtering
    // before the formatting keeps suppressed lines cheap.
    if (level > handle->level) return;
    // Read once, so stdout and file output are decided on the same flags even if LogSetOutput runs
    // meanwhile.
    u32 flags = handle->flags;
    if ((flags & LOG_FLAG_STDOUT) == 0 && !HasFileOutput(flags)) return;
    if (file == nullptr) file = "";
    if (func == nullptr) func = "";
    if (format == nullptr) format = "";
    char* msg = FormatAlloc(format, args);
    if (msg == nullptr) return;
    char* text = BuildLine(handle, level, file, func, line, msg);
    free(msg);
    if (text == nullptr) return;
    if ((flags & LOG_FLAG_STDOUT) != 0) {
        fputs(text, stdout);
        fflush(stdout);
    }
    if (HasFileOutput(flags)) WriteLineToFile(handle, text);
    free(text);
}

}  // namespace

extern "C" {

// Read and replaced under g_globalLock; going around AcquireGlobal would miss the user count.
LogHandle* g_logHandle = &g_builtinHandle;

}  // extern "C"

namespace {

// The library-wide handle, held until Release: a destroy waits for it.
LogHandle* AcquireGlobal() {
    pthread_mutex_lock(&g_globalLock);
    LogHandle* h = g_logHandle;
    // Counted under the same lock that guards the pointer. Otherwise LogDestroy could free the
    // handle between the read and the count.
    if (h != nullptr) ++h->users;
    pthread_mutex_unlock(&g_globalLock);
    return h;
}

void ReleaseGlobal(LogHandle* h) {
    if (h == nullptr) return;
    pthread_mutex_lock(&g_globalLock);
    // The last user wakes LogDestroy, which may be waiting for the count to reach zero.
    if (--h->users == 0) pthread_cond_broadcast(&g_globalIdle);
    pthread_mutex_unlock(&g_globalLock);
}

}  // namespace

extern "C" {

LogHandle* LogDefaultHandle(void) { return &g_builtinHandle; }

void LogPrint(LogHandle* handle, u32 level, const char* file, const char* func, u32 line, u32 reserved,
              const char* format, ...) {
    (void)reserved;
    if (handle == nullptr) return;
    va_list args;
    va_start(args, format);
    LogLine(handle, level, file, func, line, format, args);
    va_end(args);
}

void LogPrintGlobal(u32 level, const char* file, const char* func, u32 line, const char* format, ...) {
    LogHandle* h = AcquireGlobal();
    if (h == nullptr) return;
    va_list args;
    va_start(args, format);
    LogLine(h, level, file, func, line, format, args);
    va_end(args);
    ReleaseGlobal(h);
}

u32 LogGlobalLevel(void) {
    LogHandle* h = AcquireGlobal();
    const u32 level = h != nullptr ? h->level : 0;
    ReleaseGlobal(h);
    return level;
}

// Returns the handle that was in force and does not destroy it, so the caller may restore it or
// pass it to LogDestroy. NULL selects the built-in handle.
LogHandle* LogSetGlobal(LogHandle* handle) {
    pthread_mutex_lock(&g_globalLock);
    LogHandle* old = g_logHandle;
    g_logHandle = handle != nullptr ? handle : &g_builtinHandle;
    pthread_mutex_unlock(&g_globalLock);
    return old;
}

void LogString(u32 level, const char* file, const char* func, u32 line, const char* text) {
    // The text is passed as an argument, so percent signs in it are printed and not read as a
    // format.
    LogPrintGlobal(level, file, func, line, "%s", text != nullptr ? text : "");
}

LogHandle* LogCreate(const char* name, u32 level, const char* path, u32 flags) {
    bool fileOut = HasFileOutput(flags);
    // File output without a path is refused before anything is allocated.
    if (fileOut && (path == nullptr || path[0] == '\0')) return nullptr;
    if (!PathFits(path)) return nullptr;
    // Zeroed memory leaves the file closed, the buffer empty and the user count at 0.
    LogHandle* h = static_cast<LogHandle*>(calloc(1, sizeof(LogHandle)));
    if (h == nullptr) return nullptr;
    snprintf(h->name, sizeof(h->name), "%s", name != nullptr ? name : "");
    h->level = level > LOG_LEVEL_DUMP ? static_cast<u32>(LOG_LEVEL_DUMP) : level;
    h->flags = flags;
    if (path != nullptr) snprintf(h->path, sizeof(h->path), "%s", path);
    if (fileOut) {
        CreateParentDir(h->path);
        // Only a handle with file output gets a buffer here; LogSetOutput adds one if file output
        // is switched on later.
        h->lineBuffer = static_cast<u8*>(malloc(LOG_LINE_BUFFER_SIZE));
        if (h->lineBuffer == nullptr) {
            free(h);
            return nullptr;
        }
        h->capacity = LOG_LINE_BUFFER_SIZE;
    }
    pthread_mutex_init(&h->lock, nullptr);
    wq::InitMonotonicCond(&h->destroyCond);
    wq::InitMonotonicCond(&h->bufferedCond);
    wq::InitMonotonicCond(&h->writtenCond);
    return h;
}

void LogFlush(LogHandle* handle) {
    if (handle == nullptr) return;
    pthread_mutex_lock(&handle->lock);
    // Hands the data to the operating system; it does not force it onto the disk.
    if (HasFileOutput(handle->flags) && handle->lineBuffer != nullptr) WriteBuffered(handle, true);
    pthread_mutex_unlock(&handle->lock);
}

void LogFlushGlobal(void) {
    LogHandle* h = AcquireGlobal();
    LogFlush(h);
    ReleaseGlobal(h);
}

void LogDestroy(LogHandle* handle) {
    if (handle == nullptr || handle == &g_builtinHandle) return;
    // The handle in force is replaced by the built-in one, and the threads
    // still logging through it finish their lines first.
    pthread_mutex_lock(&g_globalLock);
    // The handle is replaced before the wait, so no new thread can take it and the count can only
    // fall.
    if (g_logHandle == handle) g_logHandle = &g_builtinHandle;
    while (handle->users > 0) pthread_cond_wait(&g_globalIdle, &g_globalLock);
    pthread_mutex_unlock(&g_globalLock);
    // Runs after the last user has left, so that their final lines are written too. LogFlush takes
    // the lock itself and therefore comes before the lock below.
    LogFlush(handle);
    pthread_mutex_lock(&handle->lock);
    pthread_cond_broadcast(&handle->destroyCond);
    if (handle->file != nullptr) {
        fclose(handle->file);
        handle->file = nullptr;
    }
    pthread_mutex_unlock(&handle->lock);
    pthread_cond_destroy(&handle->destroyCond);
    pthread_cond_destroy(&handle->bufferedCond);
    pthread_cond_destroy(&handle->writtenCond);
    pthread_mutex_destroy(&handle->lock);
    free(handle->lineBuffer);
    free(handle);
}

// Applies to all handles, from their next write to a file.
void LogSetMaxSizeMB(u32 mb) { g_rotateMB.store(mb); }
u32 LogGetMaxSizeMB(void) { return g_rotateMB.load(); }
void LogSetEventCallback(LogEventCallback callback) { g_eventCallback.store(callback); }

void LogReportEvent(u32 kind, const char* format, ...) {
    // Loaded once, so a callback removed by another thread after the test cannot turn the call
    // below into a NULL call.
    LogEventCallback callback = g_eventCallback.load();
    if (callback == nullptr || format == nullptr) return;
    va_list args;
    va_start(args, format);
    char* text = FormatAlloc(format, args);
    va_end(args);
    if (text == nullptr) return;
    LogEventRecord record;
    memset(&record, 0, sizeof(record));
    record.kind = kind;
    // Text that is too long is cut. The record was zeroed and its last byte is not written, so it
    // stays terminated.
    strncpy(record.text, text, sizeof(record.text) - 1);
    // The record lives on this stack frame, so a callback that wants to keep it has to copy it.
    callback(&record);
    free(text);
}

char* HexDumpToString(const u8* data, u32 length, u32 bytesPerLine) {
    // Even the empty result is allocated, so HexDumpFree fits whatever is returned.
    if (data == nullptr || length == 0) return static_cast<char*>(calloc(1, 1));
    size_t perLine = bytesPerLine == 0 ? 16 : bytesPerLine;
    // Rounded up: 20 bytes at 16 per line make 2 lines.
    size_t lines = (length + perLine - 1) / perLine;
    // An upper bound for one line: five characters per byte, the gaps between groups of eight, and
    // two more. At 16 bytes per line that is 80 + 2 + 2 = 84, so two lines get 169 bytes with the
    // terminator.
    size_t lineCap = perLine * 5 + (perLine + 7) / 8 + 2;
    size_t cap = lines * lineCap + 1;
    char* out = static_cast<char*>(malloc(cap));
    if (out == nullptr) return nullptr;
    size_t pos = 0;
    for (size_t l = 0; l < lines; ++l) {
        size_t start = l * perLine;
        size_t count = length - start < perLine ? length - start : perLine;
        for (size_t i = 0; i < perLine; ++i) {
            size_t position = i + 1;
            if (i < count) {
                pos += static_cast<size_t>(snprintf(out + pos, cap - pos, "%02X ", data[start + i]));
                if (position % 8 == 0 && position != perLine) out[pos++] = ' ';
            } else {
                // A missing byte takes three blanks, the width of two hex digits and their space.
                memcpy(out + pos, "   ", 3);
                pos += 3;
                if (position % 8 == 0) out[pos++] = ' ';
            }
        }
        out[pos++] = ' ';
        for (size_t i = 0; i < count; ++i) {
            u8 c = data[start + i];
            out[pos++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        // Newlines stand between lines only, so the result does not end with one.
        if (l + 1 < lines) out[pos++] = '\n';
    }
    out[pos] = '\0';
    return out;
}

void HexDumpFree(char* text) {
    if (text != nullptr) free(text);
}

// Claims the handle through its busy mark and does not keep the mutex. It returns 0 at once if the
// mark is already set; after a 1 the caller must call LogUnlock, or file lines keep being dropped.
u32 LogTryLock(LogHandle* handle) {
    if (handle == nullptr) return 0;
    pthread_mutex_lock(&handle->lock);
    u32 ok = handle->busy == 0 ? 1 : 0;
    if (ok) handle->busy = 1;
    pthread_mutex_unlock(&handle->lock);
    return ok;
}

void LogUnlock(LogHandle* handle) {
    if (handle == nullptr) return;
    pthread_mutex_lock(&handle->lock);
    // There is no owner check, so only the thread that made the claim should call this.
    handle->busy = 0;
    pthread_mutex_unlock(&handle->lock);
}

u32 LogGetLevel(const LogHandle* handle) { return handle != nullptr ? handle->level : 0; }

void LogSetLevel(LogHandle* handle, u32 level) {
    if (handle != nullptr) handle->level = level > LOG_LEVEL_DUMP ? static_cast<u32>(LOG_LEVEL_DUMP) : level;
}

u32 LogGetFlags(const LogHandle* handle) { return handle != nullptr ? handle->flags : 0; }
// Points into the handle: LogSetOutput can change the text, and LogDestroy ends its life.
const char* LogGetPath(const LogHandle* handle) { return handle != nullptr ? handle->path : nullptr; }

u32 LogSetOutput(LogHandle* handle, u32 flags, const char* path) {
    if (handle == nullptr || handle == &g_builtinHandle) return 0;
    pthread_mutex_lock(&handle->lock);
    // The checks come before any change, so a refused call leaves the old output in force.
    if ((HasFileOutput(flags) && (path == nullptr || path[0] == '\0')) || !PathFits(path)) {
        pthread_mutex_unlock(&handle->lock);
        return 0;
    }
    if (HasFileOutput(flags) && handle->lineBuffer == nullptr) {
        handle->lineBuffer = static_cast<u8*>(malloc(LOG_LINE_BUFFER_SIZE));
        if (handle->lineBuffer == nullptr) {
            pthread_mutex_unlock(&handle->lock);
            return 0;
        }
        handle->capacity = LOG_LINE_BUFFER_SIZE;
    }
    // Pending lines still go to the old file, so this must come before the path changes.
    if (HasFileOutput(handle->flags)) WriteBuffered(handle, true);
    // With the file closed, the next write opens the one at the new path.
    if (handle->file != nullptr) {
        fclose(handle->file);
        handle->file = nullptr;
    }
    handle->flags = flags;
    if (path != nullptr) snprintf(handle->path, sizeof(handle->path), "%s", path);
    pthread_mutex_unlock(&handle->lock);
    return 1;
}

namespace {
// The member pointer selects the field, so busy and mark share one locked setter.
void SetFlagLocked(LogHandle* handle, u32 LogHandle::*field, u32 value) {
    if (handle == nullptr) return;
    pthread_mutex_lock(&handle->lock);
    handle->*field = value;
    pthread_mutex_unlock(&handle->lock);
}
}  // namespace

// Unlike LogTryLock, sets the mark without checking whether someone else has claimed the handle.
void LogSetBusy(LogHandle* handle) { SetFlagLocked(handle, &LogHandle::busy, 1); }
void LogClearBusy(LogHandle* handle) { SetFlagLocked(handle, &LogHandle::busy, 0); }
void LogSetMark(LogHandle* handle) { SetFlagLocked(handle, &LogHandle::mark, 1); }
void LogClearMark(LogHandle* handle) { SetFlagLocked(handle, &LogHandle::mark, 0); }

}  // extern "C"

// The file system side of the template storage: listing without links,
// reading a template file through its descriptor, writing a file so that a
// crash leaves the old or the new one, the root directory and the checks on
// a caller's path.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "storage/storage_internal.h"

void (*g_saWriteStepHook)(u32 step) = nullptr;

namespace {

constexpr u32 kTempAttempts = 100;

bool IsTempName(const char* name) { return strncmp(name, SA_TEMP_PREFIX, sizeof(SA_TEMP_PREFIX) - 1) == 0; }

bool IsDotName(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The entry's type without following a link: from the directory entry, or
// from the file system when the entry does not say.
unsigned EntryType(int dirfd, const struct dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return DT_UNKNOWN;
}

int CompareNames(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void Step(u32 step) {
    if (g_saWriteStepHook != nullptr) g_saWriteStepHook(step);
}

// Moves the finished file onto its name: over the old file, or only onto a
// free name (a file system without the no-replace rename takes a hard link,
// which fails on an existing name just the same).
bool Publish(int dirfd, const char* temp, const char* name, u32 replace) {
    if (replace != 0) return renameat(dirfd, temp, dirfd, name) == 0;
    if (renameat2(dirfd, temp, dirfd, name, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (linkat(dirfd, temp, dirfd, name, 0) != 0) return false;
    (void)unlinkat(dirfd, temp, 0);
    return true;
}

}  // namespace

extern "C" {

int SaOpenDirAt(int dirfd, const char* name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

s32 SaListDir(int dirfd, u32 files, SaNameList* out) {
    out->names = nullptr;
    out->count = 0;
    // The stream takes over its own copy of the descriptor.
    const int fd = dup(dirfd);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) close(fd);
        WQ_LOGE("errno:%d, error:%s.", errno, strerror(errno));
        return SA_ERR_OPEN_DIR;
    }
    rewinddir(dir);
    const unsigned wanted = files != 0 ? DT_REG : DT_DIR;
    u32 capacity = 0;
    s32 result = SA_OK;
    for (;;) {
        errno = 0;
        const struct dirent* e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                WQ_LOGE("readdir_r failed with error:%d.", errno);
                result = SA_ERR_READ_DIR;
            }
            break;
        }
        if (IsDotName(e->d_name) || IsTempName(e->d_name)) continue;
        if (strlen(e->d_name) >= SA_PATH_SIZE || EntryType(dirfd, e) != wanted) continue;
        if (out->count == capacity) {
            const u32 grown = capacity == 0 ? 16 : capacity * 2;
            void* p = grealloc(out->names, static_cast<size_t>(grown) * SA_PATH_SIZE);
            if (p == nullptr) {
                result = SA_ERR_NO_MEMORY;
                break;
            }
            out->names = static_cast<char(*)[SA_PATH_SIZE]>(p);
            capacity = grown;
        }
        snprintf(out->names[out->count], SA_PATH_SIZE, "%s", e->d_name);
        ++out->count;
    }
    closedir(dir);
    if (result != SA_OK) {
        SaFreeNames(out);
        return result;
    }
    // Which entries are taken never depends on the directory's order.
    if (out->count > 1) qsort(out->names, out->count, SA_PATH_SIZE, CompareNames);
    return SA_OK;
}

void SaFreeNames(SaNameList* list) {
    gfree(list->names);
    list->names = nullptr;
    list->count = 0;
}

void SaRemoveStaleTemps(int dirfd) {
    const int fd = dup(dirfd);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    rewinddir(dir);
    while (const struct dirent* e = readdir(dir)) {
        if (!IsTempName(e->d_name) || EntryType(dirfd, e) == DT_DIR) continue;
        if (unlinkat(dirfd, e->d_name, 0) == 0) WQ_LOGI("removed unfinished file %s.", e->d_name);
    }
    closedir(dir);
}

enum SaReadResult SaReadTemplateFile(int dirfd, const char* name, u8** data, u32* size) {
    *data = nullptr;
    *size = 0;
    // Never through a link; a FIFO at the name cannot block the load.
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return SA_READ_NO_SIZE;
    }
    (void)fchmod(fd, S_IRUSR);
    const u64 length = static_cast<u64>(st.st_size);
    *size = length > SA_MAX_FILE_SIZE ? SA_MAX_FILE_SIZE + 1 : static_cast<u32>(length);
    if (length < SA_MIN_FILE_SIZE || length > SA_MAX_FILE_SIZE) {
        close(fd);
        return SA_READ_WRONG_SIZE;
    }
    u8* buffer = static_cast<u8*>(galloc(static_cast<size_t>(length)));
    if (buffer == nullptr) {
        close(fd);
        return SA_READ_NO_MEMORY;
    }
    const bool ok = ReadExactly(fd, buffer, length) != 0;
    close(fd);
    if (!ok) {
        gfree(buffer);
        return SA_READ_FAILED;
    }
    *data = buffer;
    return SA_READ_OK;
}

s32 SaWriteFileAtomic(int dirfd, const char* name, const u8* data, u32 size, u32 replace) {
    static u32 s_counter = 0;
    char temp[64];
    int fd = -1;
    for (u32 attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        const u32 n = __atomic_fetch_add(&s_counter, 1u, __ATOMIC_RELAXED);
        snprintf(temp, sizeof(temp), SA_TEMP_PREFIX "%d-%u", static_cast<int>(getpid()), n);
        fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        WQ_LOGW("create file failed with error:%d.", errno);
        return SA_ERR_WRITE;
    }
    bool ok = WriteExactly(fd, data, size) != 0;
    if (ok) Step(SA_STEP_WRITTEN);
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) Step(SA_STEP_SYNCED);
    if (!ok || !Publish(dirfd, temp, name, replace)) {
        WQ_LOGW("write %s failed with error:%d.", name, errno);
        (void)unlinkat(dirfd, temp, 0);
        return SA_ERR_WRITE;
    }
    Step(SA_STEP_RENAMED);
    // The name now holds the new file; a failed sync of the directory only
    // leaves the rename less durable.
    if (fsync(dirfd) != 0) WQ_LOGW("sync of the directory failed with error:%d.", errno);
    return SA_OK;
}

s32 SaCreateRoot(const char* root) {
    char path[SA_PATH_SIZE];
    const int n = snprintf(path, sizeof(path), "%s", root);
    bool ok = root[0] == '/' && n > 0 && n < static_cast<int>(sizeof(path));
    // Each parent in turn, then the root itself readable by its owner only.
    for (char* p = path + 1; ok && *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        ok = mkdir(path, 0775) == 0 || errno == EEXIST;
        *p = '/';
    }
    ok = ok && (mkdir(path, 0700) == 0 || errno == EEXIST);
    const int fd = ok ? open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    struct stat st;
    ok = fd >= 0 && fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0);
    if (fd >= 0) close(fd);
    if (!ok) {
        WQ_LOGE("create store template root path failed.");
        return SA_ERR_ROOT;
    }
    return SA_OK;
}

s32 SaSplitPath(const char* path, char dir[SA_PATH_SIZE], char name[SA_PATH_SIZE]) {
    const size_t length = strnlen(path, SA_PATH_SIZE);
    const char* slash = strrchr(path, '/');
    if (length >= SA_PATH_SIZE || slash == nullptr || slash[1] == '\0') return SA_ERR_PARAM;
    const size_t dirLength = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(dir, path, dirLength);
    dir[dirLength] = '\0';
    snprintf(name, SA_PATH_SIZE, "%s", slash + 1);
    return SA_OK;
}

s32 SaSplitNewFilePath(const StorageAdapter* sa, const char* path, char dirName[SA_PATH_SIZE],
                       char fileName[SA_PATH_SIZE]) {
    if (path[0] != '/' || strnlen(path, SA_PATH_SIZE) >= SA_PATH_SIZE) return SA_ERR_PARAM;
    // No ".." anywhere, whatever it would resolve to.
    for (const char* c = path; *c != '\0';) {
        const char* end = strchrnul(c, '/');
        if (end - c == 2 && c[0] == '.' && c[1] == '.') return SA_ERR_PARAM;
        c = *end == '/' ? end + 1 : end;
    }
    char dir[SA_PATH_SIZE];
    if (SaSplitPath(path, dir, fileName) != SA_OK || IsDotName(fileName) || IsTempName(fileName)) {
        return SA_ERR_PARAM;
    }
    // The directory, links resolved, must be an account directory: directly
    // under the root.
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return SA_ERR_PARAM;
    const size_t rootLength = strlen(sa->canonicalRoot);
    const char* account = resolved + rootLength + (rootLength == 1 ? 0 : 1);
    if (rootLength == 0 || strncmp(resolved, sa->canonicalRoot, rootLength) != 0 ||
        (rootLength > 1 && resolved[rootLength] != '/') || *account == '\0' || strchr(account, '/') != nullptr ||
        strlen(account) >= SA_PATH_SIZE) {
        return SA_ERR_PARAM;
    }
    snprintf(dirName, SA_PATH_SIZE, "%s", account);
    return SA_OK;
}

}  // extern "C"

// The calibration base file.
#include "sensor/base_file.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/nlvfs.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

constexpr mode_t kFileMode = S_IRUSR;  // 0400
constexpr u32 kOtpIdentityBytes = 16;

// Guards g_path alone. Path copies the string out under it, so file work never holds the lock, and
// a path set meanwhile affects only later calls.
std::mutex g_pathLock;
char g_path[BASE_FILE_PATH_MAX + 1] = "";

// The five records in file order.
struct Record {
    const char* name;
    // A pointer to member lets one table drive reading, saving and freeing; a new record needs a
    // BaseData field and a row in kRecords, not another loop.
    BaseDataEntry BaseData::*entry;
};
constexpr Record kRecords[] = {
    {"Otp", &BaseData::otp},
    {"FdtBase", &BaseData::fdtBase},
    {"NavBase", &BaseData::navBase},
    {"ImageBase", &BaseData::imageBase},
    {"CaliData", &BaseData::caliData},
};

// A copy of the path; false when none is set.
bool Path(char out[BASE_FILE_PATH_MAX + 1]) {
    std::lock_guard<std::mutex> guard(g_pathLock);
    memcpy(out, g_path, sizeof(g_path));
    if (out[0] == '\0') {
        WQ_LOGE("base file path not set");
        return false;
    }
    return true;
}

// Makes a renamed file durable: syncs the folder that holds it.
void SyncFolder(const char* path) {
    // dirname may modify its argument, so it gets a copy and the caller's path stays whole. The
    // copy takes 128 bytes, so path must point to an array of that size, not to a shorter string.
    char copy[BASE_FILE_PATH_MAX + 1];
    memcpy(copy, path, sizeof(copy));
    const int dir = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    (void)fsync(dir);
    close(dir);
}

// A missing file (ENOENT) counts as removed, so deleting twice succeeds both times.
u32 Remove(const char* path) {
    if (unlink(path) != 0 && errno != ENOENT) {
        WQ_LOGE("remove failed, errno: %d", errno);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

u32 SetBaseFilePath(const char* path) {
    if (path == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // 127 characters plus the terminator fill g_path exactly. A longer path is refused before the
    // copy, and the earlier one stays in force.
    const size_t length = strlen(path);
    if (length > BASE_FILE_PATH_MAX) {
        WQ_LOGE("size not match");
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_pathLock);
    memcpy(g_path, path, length + 1);
    return 1;
}

void FreeBaseData(BaseData* data) {
    if (data == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    for (const Record& r : kRecords) {
        gfree((data->*r.entry).buffer);
        (data->*r.entry).buffer = nullptr;
        (data->*r.entry).size = 0;
    }
}

u32 ReadBaseFromFile(BaseData* data) {
    if (data == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Clears the struct before anything can fail, so each early return hands back empty entries
    // and FreeBaseData below never meets stray pointers. Buffers the caller still holds in it are
    // not freed here and would leak.
    memset(data, 0, sizeof(*data));
    char path[BASE_FILE_PATH_MAX + 1];
    if (!Path(path)) return 0;
    // No link is followed and a FIFO at the name cannot block the read.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The type is checked on the open descriptor, so the file tested is the file read even if the
    // name is replaced in between. A folder or device is reported like a missing file.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        WQ_LOGW("file not exists(%s)", path);
        WQ_FAILED();
        return 0;
    }
    (void)fchmod(fd, kFileMode);
    NlvFsHandle* store = NlvFsOpenFd(fd);
    if (store == nullptr) {
        WQ_FAILED();
        return 0;
    }
    u32 ok = 1;
    // A first pass takes all five sizes, so a file with a missing or empty record is turned down
    // before a buffer is allocated.
    for (const Record& r : kRecords) {
        u32 size = 0;
        if (NlvFsGetSize(store, r.name, &size) == 0 || size == 0) {
            WQ_LOGE(" -->failed (%s size)", r.name);
            ok = 0;
            break;
        }
        (data->*r.entry).size = size;
    }
    for (u32 i = 0; ok != 0 && i < sizeof(kRecords) / sizeof(kRecords[0]); ++i) {
        BaseDataEntry& e = data->*kRecords[i].entry;
        e.buffer = static_cast<u8*>(galloc0(e.size));
        u32 got = 0;
        // A short read is a failure too: got must equal the size from the first pass. Clearing ok
        // also ends the loop through its condition.
        if (e.buffer == nullptr || NlvFsRead(store, kRecords[i].name, e.buffer, e.size, &got) == 0 || got != e.size) {
            WQ_LOGE(" -->failed (%s read)", kRecords[i].name);
            ok = 0;
        }
    }
    NlvFsClose(store);
    if (ok == 0) FreeBaseData(data);
    return ok;
}

u32 SaveBaseToFile(const BaseData* data) {
    if (data == nullptr || data->otp.buffer == nullptr || data->fdtBase.buffer == nullptr ||
        data->navBase.buffer == nullptr || data->imageBase.buffer == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    char path[BASE_FILE_PATH_MAX + 1];
    if (!Path(path)) return 0;
    // A new file next to the old one, created exclusively (so never through
    // a link), renamed over the name once it is complete.
    char temp[BASE_FILE_PATH_MAX + 8];
    // The suffix keeps the new file in the target's folder, and so on one file system, as rename
    // needs. 127 characters, 7 for the suffix and the terminator make 135, the size of temp, so
    // the template is not cut.
    snprintf(temp, sizeof(temp), "%s.XXXXXX", path);
    const int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        WQ_LOGE("open file failed(%s), errno: %d", temp, errno);
        WQ_FAILED();
        return 0;
    }
    // The store is closed before the sync, so a second descriptor of the same open file is kept
    // for fsync and fchmod.
    const int syncFd = dup(fd);
    NlvFsHandle* store = NlvFsOpenFd(fd);
    if (store == nullptr || syncFd < 0) {
        if (store != nullptr) NlvFsClose(store);
        if (syncFd >= 0) close(syncFd);
        unlink(temp);
        WQ_FAILED();
        return 0;
    }
    u32 ok = 1;
    for (const Record& r : kRecords) {
        const BaseDataEntry& e = data->*r.entry;
        if (e.buffer == nullptr) continue;  // only CaliData may be absent
        if (NlvFsAdd(store, r.name, e.buffer, e.size) == 0) {
            WQ_LOGE(" -->failed (%s)", r.name);
            ok = 0;
            break;
        }
    }
    NlvFsClose(store);  // flushed by every append
    // The data must be on disk before the rename, or a crash could leave the name on an incomplete
    // file. Setting the mode on the temporary file means the final name appears with 0400 already
    // in place.
    if (fsync(syncFd) != 0 || fchmod(syncFd, kFileMode) != 0) ok = 0;
    close(syncFd);
    if (ok != 0 && rename(temp, path) == 0) {
        SyncFolder(path);
        return 1;
    }
    WQ_FAILED();
    unlink(temp);
    // An older file must not stand in for the bases that were to replace it.
    Remove(path);
    return 0;
}

u32 DeleteBaseFile(void) {
    char path[BASE_FILE_PATH_MAX + 1];
    if (!Path(path)) return 0;
    return Remove(path);
}

u32 BaseDataCheck(const BaseData* data, const BaseDataExpect* expect) {
    if (data == nullptr || expect == nullptr || expect->otp == nullptr) {
        WQ_INVALID_PARAM();
        return BASE_DATA_INVALID;
    }
    // Equal sizes of at least 16 keep memcmp inside both buffers. Bytes from 16 on are not
    // compared, so OTPs that differ only there still match.
    if (data->otp.buffer == nullptr || data->otp.size != expect->otpSize || expect->otpSize < kOtpIdentityBytes ||
        memcmp(data->otp.buffer, expect->otp, kOtpIdentityBytes) != 0) {
        WQ_LOGW("sensor not match");
        return BASE_DATA_FOREIGN;
    }
    if (data->imageBase.buffer == nullptr || data->imageBase.size != expect->imageBytes) {
        WQ_LOGW("size of ImageBase not match");
        return BASE_DATA_IMAGE_SIZE;
    }
    if (data->fdtBase.buffer == nullptr || data->fdtBase.size != expect->fdtBaseSize) {
        WQ_LOGW("size of FdtBase not match %d <=> %d", static_cast<int>(data->fdtBase.size),
                static_cast<int>(expect->fdtBaseSize));
        return BASE_DATA_FDT_SIZE;
    }
    if (data->navBase.buffer == nullptr || data->navBase.size != expect->navBytes) {
        WQ_LOGW("size of NavBase not match %d <=> %d", static_cast<int>(data->navBase.size),
                static_cast<int>(expect->navBytes));
        return BASE_DATA_NAV_SIZE;
    }
    return BASE_DATA_OK;
}

}  // extern "C"

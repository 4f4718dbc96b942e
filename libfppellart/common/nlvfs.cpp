// Named-record file store.
#include "common/nlvfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

// Keeps named byte blobs in one append-only file: a four-byte magic, then records back to back,
// each a 72-byte header followed by its data. Both open calls end in Adopt, which checks or writes
// the magic and wraps the stream in a handle that owns it until NlvFsClose. NlvFsAdd appends at
// the end; NlvFsRead walks the headers from the front and stops at the first matching name, so the
// earliest of several equal names wins. NlvFsGetSize is the same walk without a buffer. The handle
// has no lock or index, and calls on it share one file position.
struct NlvFsHandle {
    FILE* file;
};

namespace {

const u8 kMagic[4] = {'N', 'L', 'V', 'F'};

// The low byte goes first whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
void PutLe32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u32 GetLe32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// Leaves the stream at its end, so a caller that wants to read must seek again.
bool FileLength(FILE* f, u64* length) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t pos = ftello(f);
    if (pos < 0) return false;
    *length = static_cast<u64>(pos);
    return true;
}

// A name is at most 63 characters: a longer one would be cut to another.
bool NameFits(const char* name) { return strnlen(name, NLVFS_NAME_SIZE) < NLVFS_NAME_SIZE; }

NlvFsHandle* Fail(FILE* f) {
    fclose(f);
    return nullptr;
}

// Checks the magic of an open store (writing it into an empty file) and
// wraps the stream; closes it on failure.
NlvFsHandle* Adopt(FILE* f) {
    u64 length = 0;
    if (!FileLength(f, &length)) {
        WQ_LOGE("fseek failed, errno: %d", errno);
        return Fail(f);
    }
    if (length == 0) {
        // A read-only stream on an empty file fails at this write, so such a store does not open.
        if (fwrite(kMagic, sizeof(kMagic), 1, f) != 1 || fflush(f) != 0) {
            WQ_LOGE("write file failed, errno: %d", errno);
            return Fail(f);
        }
    } else if (length < sizeof(kMagic)) {
        WQ_LOGE("bad file");
        return Fail(f);
    } else {
        u8 magic[4];
        // FileLength has moved the position to the end, hence the seek back before the magic is
        // read.
        if (fseeko(f, 0, SEEK_SET) != 0 || fread(magic, sizeof(magic), 1, f) != 1) {
            WQ_LOGE("read file failed, errno: %d", errno);
            return Fail(f);
        }
        if (memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
            WQ_LOGE("bad file, magic mismatch");
            return Fail(f);
        }
    }
    NlvFsHandle* handle = static_cast<NlvFsHandle*>(galloc0(sizeof(NlvFsHandle)));
    if (handle == nullptr) return Fail(f);
    handle->file = f;
    return handle;
}

}  // namespace

extern "C" {

NlvFsHandle* NlvFsOpen(const char* path, u32 create) {
    if (path == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    // Append mode creates a missing file, so with create at 0 the test has to come before fopen.
    if (create == 0 && IsFileReadable(path) == 0) {
        WQ_LOGW("file not exists(%s)", path);
        return nullptr;
    }
    FILE* f = fopen(path, "a+b");
    if (f == nullptr) {
        WQ_LOGE("open file failed(%s), errno: %d", path, errno);
        return nullptr;
    }
    return Adopt(f);
}

NlvFsHandle* NlvFsOpenFd(int fd) {
    if (fd < 0) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    // The mode must agree with the descriptor's own access mode, or fdopen fails.
    FILE* f = flags < 0 ? nullptr : fdopen(fd, (flags & O_ACCMODE) == O_RDONLY ? "rb" : "a+b");
    if (f == nullptr) {
        WQ_LOGE("open file failed(fd %d), errno: %d", fd, errno);
        // No stream owns the descriptor yet, so it is closed directly; once fdopen succeeds,
        // fclose does that.
        close(fd);
        return nullptr;
    }
    return Adopt(f);
}

u32 NlvFsAdd(NlvFsHandle* handle, const char* name, const void* data, u32 size) {
    if (handle == nullptr || name == nullptr || data == nullptr || size == 0 || !NameFits(name)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (handle->file == nullptr) {
        WQ_LOGE("FileHandle is NULL");
        return 0;
    }
    u8 header[NLVFS_HEADER_SIZE];
    memset(header, 0, sizeof(header));
    // The zeroed header supplies the terminator and the padding up to byte 63; the size follows at
    // 64 and the CRC at 68.
    strncpy(reinterpret_cast<char*>(header), name, NLVFS_NAME_SIZE - 1);
    PutLe32(header + 64, size);
    PutLe32(header + 68, Crc32Calc(static_cast<const u8*>(data), size));
    u64 before = 0;
    // This length is the point to cut back to if the append fails. The seek inside also lets the
    // stream switch from reading to writing.
    bool haveLength = FileLength(handle->file, &before);
    if (fwrite(header, sizeof(header), 1, handle->file) != 1 || fwrite(data, size, 1, handle->file) != 1 ||
        fflush(handle->file) != 0) {
        WQ_LOGE("write file failed, errno: %d", errno);
        // Drop the partial record so that later records stay reachable.
        clearerr(handle->file);
        // With the old length unknown, before is still 0 and truncating to it would empty the
        // whole store.
        if (haveLength && ftruncate(fileno(handle->file), static_cast<off_t>(before)) != 0) {
            WQ_LOGE("write file failed, errno: %d", errno);
        }
        return 0;
    }
    return 1;
}

u32 NlvFsRead(NlvFsHandle* handle, const char* name, void* buffer, u32 bufferSize, u32* size) {
    if (handle == nullptr || name == nullptr || (buffer == nullptr && size == nullptr) || !NameFits(name)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    FILE* f = handle->file;
    if (f == nullptr) {
        WQ_LOGE("FileHandle is NULL");
        return 0;
    }
    u64 length = 0;
    if (!FileLength(f, &length) || fseeko(f, sizeof(kMagic), SEEK_SET) != 0) {
        WQ_LOGE("fseek failed, errno: %d", errno);
        return 0;
    }
    u32 recordSize = 0;
    for (;;) {
        u8 header[NLVFS_HEADER_SIZE];
        // Running out of records ends the walk here too, so an unknown name also returns 0.
        if (fread(header, sizeof(header), 1, f) != 1) {
            WQ_LOGE("read file failed, errno: %d", errno);
            return 0;
        }
        recordSize = GetLe32(header + 64);
        off_t pos = ftello(f);
        // The sum is taken in 64 bits so that a huge size cannot wrap past the test. In a 100-byte
        // file the first header ends at 76, so at most 24 data bytes are accepted.
        if (pos < 0 || static_cast<u64>(pos) + recordSize > length) {
            WQ_LOGE("bad data");
            return 0;
        }
        // The extra byte ends a stored name that fills all 64 bytes.
        char recordName[NLVFS_NAME_SIZE + 1];
        memcpy(recordName, header, NLVFS_NAME_SIZE);
        recordName[NLVFS_NAME_SIZE] = '\0';
        if (strcasecmp(recordName, name) == 0) {
            u32 crc = GetLe32(header + 68);
            // Set before the buffer is judged, so a caller whose buffer is too small still learns
            // the size needed.
            if (size != nullptr) *size = recordSize;
            if (buffer == nullptr) return 1;
            if (bufferSize < recordSize) {
                WQ_LOGE("buffer too small");
                return 0;
            }
            if (recordSize > 0 && fread(buffer, recordSize, 1, f) != 1) {
                WQ_LOGE("read file failed, errno: %d", errno);
                return 0;
            }
            if (Crc32Calc(static_cast<const u8*>(buffer), recordSize) != crc) {
                WQ_LOGE("Crc check failed");
                // Data that fails its CRC is wiped, so the caller is not left holding it.
                memset(buffer, 0, recordSize);
                return 0;
            }
            return 1;
        }
        if (fseeko(f, static_cast<off_t>(recordSize), SEEK_CUR) != 0) {
            WQ_LOGE("fseek failed, errno: %d", errno);
            return 0;
        }
    }
}

u32 NlvFsGetSize(NlvFsHandle* handle, const char* name, u32* size) {
    return NlvFsRead(handle, name, nullptr, 0, size);
}

void NlvFsClose(NlvFsHandle* handle) {
    if (handle == nullptr) return;
    if (handle->file != nullptr) fclose(handle->file);
    gfree(handle);
}

}  // extern "C"

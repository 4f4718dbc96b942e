// Allocation wrappers and file helpers.
#include "common/wq_mem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/wq_log.h"

extern "C" {

// Wraps the C allocator so that a failed request leaves a log line, and builds file reads, file
// writes, path helpers and a bitmap writer on top of it. ReadFromFile2A chains GetFileSize,
// galloc0 and ReadFromFileA, and hands its buffer to the caller. Both save functions go through
// WriteWithMode and differ only in the open mode; SaveAsBitmap builds the whole image in memory
// and passes it to SaveToFile. No state is kept between calls.
void* galloc(size_t size) {
    void* p = malloc(size);
    if (p == nullptr) WQ_LOGF("malloc failed, size: %d, errno: %d", static_cast<int>(size), errno);
    return p;
}

void* galloc0(size_t size) {
    void* p = calloc(1, size);
    if (p == nullptr) WQ_LOGF("calloc failed, size: %d, errno: %d", static_cast<int>(size), errno);
    return p;
}

// When realloc fails, the old block stays allocated and still belongs to the caller, so keep the
// old pointer until the result has been checked.
void* grealloc(void* ptr, size_t size) {
    void* p = realloc(ptr, size);
    if (p == nullptr) WQ_LOGF("realloc failed, size: %d, errno: %d", static_cast<int>(size), errno);
    return p;
}

void gfree(void* ptr) { free(ptr); }

// Seeks to the end and takes the position as the size. *size receives the full 64-bit value and
// sizeHigh, if given, repeats its upper half: 5 GiB (0x140000000) gives sizeHigh 1. On an open or
// seek failure *size is 0 and *sizeHigh is left untouched.
u32 GetFileSize(const char* path, u64* size, u64* sizeHigh) {
    if (path == nullptr || size == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *size = 0;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return 0;
    u32 ok = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        off_t pos = ftello(f);
        if (pos >= 0) {
            *size = static_cast<u64>(pos);
            if (sizeHigh != nullptr) *sizeHigh = static_cast<u64>(pos) >> 32;
            ok = 1;
        }
    }
    fclose(f);
    return ok;
}

u32 IsFileReadable(const char* path) {
    if (path == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return access(path, R_OK) == 0 ? 1 : 0;
}

static u32 WriteWithMode(const char* path, const void* buffer, u64 size, const char* mode) {
    if (path == nullptr || buffer == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    FILE* f = fopen(path, mode);
    if (f == nullptr) {
        WQ_LOGE("open file failed(%s), errno: %d", path, errno);
        return 0;
    }
    // The data goes out as one item, so the result is 1 or a failure. Size 0 skips the call
    // because fwrite would then return 0 and look like an error; the file is still created.
    if (size > 0 && fwrite(buffer, static_cast<size_t>(size), 1, f) != 1) {
        WQ_LOGE("write file failed, errno: %d", errno);
        fclose(f);
        return 0;
    }
    // The order matters: fflush moves the stdio buffer to the kernel, and only then can fsync push
    // those bytes to storage.
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
        WQ_LOGE("write file failed, errno: %d", errno);
        fclose(f);
        return 0;
    }
    fclose(f);
    return 1;
}

u32 SaveToFile(const char* path, const void* buffer, u64 size) { return WriteWithMode(path, buffer, size, "a+b"); }

u32 SaveToFileA2(const char* path, const void* buffer, u64 size) { return WriteWithMode(path, buffer, size, "wb"); }

u32 ReadFromFileA(const char* path, void* buffer, u64 size) {
    if (path == nullptr || buffer == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        WQ_LOGE("open file failed(%s), errno: %d", path, errno);
        return 0;
    }
    size_t got = fread(buffer, 1, static_cast<size_t>(size), f);
    fclose(f);
    // A file shorter than size is a failure, though the buffer may already hold the bytes that
    // were read.
    if (got != size) {
        WQ_LOGE("read file failed, errno: %d", errno);
        return 0;
    }
    return 1;
}

// An empty file counts as a failure, and *size is written only on success. Release the result with
// gfree.
u8* ReadFromFile2A(const char* path, u64* size) {
    if (path == nullptr || size == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    u64 fileSize = 0;
    if (GetFileSize(path, &fileSize, nullptr) == 0 || fileSize == 0) {
        WQ_FAILED();
        return nullptr;
    }
    u8* buffer = static_cast<u8*>(galloc0(static_cast<size_t>(fileSize)));
    if (buffer == nullptr) {
        WQ_FAILED();
        return nullptr;
    }
    if (ReadFromFileA(path, buffer, fileSize) == 0) {
        WQ_FAILED();
        gfree(buffer);
        return nullptr;
    }
    *size = fileSize;
    return buffer;
}

u32 ReadExactly(int fd, void* buffer, u64 length) {
    u8* out = static_cast<u8*>(buffer);
    u64 done = 0;
    while (done < length) {
        // read may return fewer bytes than asked, so each pass continues at out + done with what
        // remains.
        const ssize_t n = read(fd, out + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file before length was reached; bytes already consumed from the
        // descriptor are not put back.
        if (n <= 0) return 0;
        done += static_cast<u64>(n);
    }
    return 1;
}

u32 WriteExactly(int fd, const void* buffer, u64 length) {
    const u8* in = static_cast<const u8*>(buffer);
    u64 done = 0;
    while (done < length) {
        // A partial write continues where it stopped: if 60 of 100 bytes are accepted, the next
        // call offers 40 from offset 60.
        const ssize_t n = write(fd, in + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<u64>(n);
    }
    return 1;
}

// Only dots after the last separator count, so "/a.b/c" gives null and "/a/x.tar.gz" gives ".gz".
// The result includes the dot and points into path, so it lives no longer than path does.
const char* GetFileExtension(const char* path) {
    if (path == nullptr) return nullptr;
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return strrchr(base, '.');
}

// Creates one level only and reports nothing: for "/data/a/b.bin" it makes "/data/a", which needs
// "/data" to exist. Relative paths are ignored.
void CreateParentDir(const char* path) {
    if (path == nullptr || path[0] != '/') return;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) return;
    char dir[4096];
    size_t n = static_cast<size_t>(slash - path);
    if (n >= sizeof(dir)) return;
    memcpy(dir, path, n);
    dir[n] = '\0';
    mkdir(dir, 0775);
}

u32 CreateDirRecursive(const char* path) {
    if (path == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    char copy[260];
    // A longer path is refused: cut short, it would name another directory.
    if (strlen(path) >= sizeof(copy)) {
        WQ_LOGE("path too long: %d", static_cast<int>(strlen(path)));
        return 0;
    }
    snprintf(copy, sizeof(copy), "%s", path);
    char built[264] = "";
    size_t len = 0;
    char* save = nullptr;
    // strtok_r overwrites separators, hence the private copy, and it skips empty parts: "/a//b/"
    // creates "/a", then "/a/b".
    for (char* part = strtok_r(copy, "/", &save); part != nullptr; part = strtok_r(nullptr, "/", &save)) {
        int n = snprintf(built + len, sizeof(built) - len, "/%s", part);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(built) - len) return 0;
        len += static_cast<size_t>(n);
        // EEXIST lets existing levels pass, but it is also raised for a plain file, so the stat
        // below confirms that the final path is a directory.
        if (mkdir(built, 0775) != 0 && errno != EEXIST) return 0;
    }
    struct stat st;
    return (len > 0 && stat(built, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

s64 CopyFile(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) return -1;
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (out < 0) {
        close(in);
        return -1;
    }
    struct stat st;
    s64 copied = 0;
    if (fstat(in, &st) == 0) {
        off_t offset = 0;
        while (offset < st.st_size) {
            // sendfile advances offset itself, so offset is both the loop's progress and the
            // result. If it stops early, the count returned is below the source size.
            ssize_t n = sendfile(out, in, &offset, static_cast<size_t>(st.st_size - offset));
            if (n <= 0) break;
        }
        copied = static_cast<s64>(offset);
    }
    close(in);
    close(out);
    return copied;
}

u32 SaveAsBitmap(const char* path, s32 width, s32 height, u16 bitsPerPixel, const u8* pixels, u32 size) {
    if (path == nullptr || pixels == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // 14 bytes of file header plus 40 of info header make 54; 8-bit images add a palette of 256 *
    // 4 = 1024 bytes, giving 1078.
    const u32 headerSize = bitsPerPixel == 8 ? 1078u : 54u;
    u64 total = static_cast<u64>(headerSize) + size;
    u8* bmp = static_cast<u8*>(galloc0(static_cast<size_t>(total)));
    if (bmp == nullptr) return 0;
    // Bitmap fields are little-endian, so bytes are stored one by one whatever the host order:
    // 1078 (0x436) becomes 36 04 00 00.
    auto put32 = [bmp](u32 off, u32 v) {
        for (u32 i = 0; i < 4; ++i) bmp[off + i] = static_cast<u8>(v >> (8 * i));
    };
    auto put16 = [bmp](u32 off, u16 v) {
        bmp[off] = static_cast<u8>(v);
        bmp[off + 1] = static_cast<u8>(v >> 8);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<u32>(total));
    put32(10, headerSize);
    put32(14, 40);
    put32(18, static_cast<u32>(width));
    put32(22, static_cast<u32>(height));
    put16(26, 1);
    put16(28, bitsPerPixel);
    // Grey palette: index i maps to equal blue, green and red. The fourth byte of each entry stays
    // 0 from galloc0.
    if (bitsPerPixel == 8) {
        for (u32 i = 0; i < 256; ++i) {
            bmp[54 + i * 4] = static_cast<u8>(i);
            bmp[54 + i * 4 + 1] = static_cast<u8>(i);
            bmp[54 + i * 4 + 2] = static_cast<u8>(i);
        }
    }
    // Pixels are copied unchanged, so the caller supplies rows already padded to four bytes and
    // ordered to suit the sign of height.
    memcpy(bmp + headerSize, pixels, size);
    u32 ok = SaveToFile(path, bmp, total);
    if (ok == 0) WQ_FAILED();
    gfree(bmp);
    return ok;
}

}  // extern "C"

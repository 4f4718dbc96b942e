// Allocation wrappers (failures logged with size and errno) and file
// helpers (errors logged with errno; writes flushed and synced).
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void* galloc(size_t size);
void* galloc0(size_t size);  // zeroed
void* grealloc(void* ptr, size_t size);
void gfree(void* ptr);

// Results 1 success, 0 failure unless said otherwise.
u32 GetFileSize(const char* path, u64* size, u64* sizeHigh);
u32 IsFileReadable(const char* path);
u32 SaveToFile(const char* path, const void* buffer, u64 size);    // append
u32 SaveToFileA2(const char* path, const void* buffer, u64 size);  // truncate first
u32 ReadFromFileA(const char* path, void* buffer, u64 size);       // exactly size bytes
u8* ReadFromFile2A(const char* path, u64* size);                   // whole file, caller frees
// Exactly `length` bytes from or to an open descriptor, interrupted calls
// resumed; 0 on an error or an early end of file.
u32 ReadExactly(int fd, void* buffer, u64 length);
u32 WriteExactly(int fd, const void* buffer, u64 length);
const char* GetFileExtension(const char* path);
void CreateParentDir(const char* path);
u32 CreateDirRecursive(const char* path);
s64 CopyFile(const char* source, const char* destination);  // bytes copied or -1
u32 SaveAsBitmap(const char* path, s32 width, s32 height, u16 bitsPerPixel, const u8* pixels, u32 size);

#ifdef __cplusplus
}
#endif

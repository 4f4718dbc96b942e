// Named-record file store: "NLVF" magic, then records of a 64-byte name,
// u32 size, u32 CRC-32/MPEG-2 and the data, in append order.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NLVFS_NAME_SIZE 64
#define NLVFS_HEADER_SIZE 72

typedef struct NlvFsHandle NlvFsHandle;

NlvFsHandle* NlvFsOpen(const char* path, u32 create);
// The store on a descriptor the caller opened (and so chose how: without
// following links, say). The descriptor is taken over: NlvFsClose or a
// failure closes it. Opened read-only it is only read; opened for writing
// an empty file gets the magic and records are appended.
NlvFsHandle* NlvFsOpenFd(int fd);
u32 NlvFsAdd(NlvFsHandle* handle, const char* name, const void* data, u32 size);
u32 NlvFsRead(NlvFsHandle* handle, const char* name, void* buffer, u32 bufferSize, u32* size);
u32 NlvFsGetSize(NlvFsHandle* handle, const char* name, u32* size);
void NlvFsClose(NlvFsHandle* handle);

#ifdef __cplusplus
}
#endif

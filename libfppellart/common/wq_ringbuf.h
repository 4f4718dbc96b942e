// Byte ring buffer over a caller's power-of-two buffer.
#pragma once

#include <pthread.h>

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RingBuffer {
    u8* buffer;  // the caller's, not owned
    u32 size;    // a power of two
    u32 in;      // bytes ever written (wrapping)
    u32 out;     // bytes ever read (wrapping)
    pthread_mutex_t lock;  // recursive
    pthread_mutexattr_t lockAttr;
} RingBuffer;

RingBuffer* RingBufCreate(u8* buffer, u32 size);
void RingBufFree(RingBuffer* rb);
u32 RingBufPut(RingBuffer* rb, const u8* data, u32 length);
u32 RingBufGet(RingBuffer* rb, u8* out, u32 length);
u32 RingBufLen(RingBuffer* rb);
u32 RingBufFreeSpace(RingBuffer* rb);
u32 RingBufPutUnlocked(RingBuffer* rb, const u8* data, u32 length);
u32 RingBufGetUnlocked(RingBuffer* rb, u8* out, u32 length);
u32 RingBufLenUnlocked(RingBuffer* rb);
void RingBufReset(RingBuffer* rb);
void RingBufLock(RingBuffer* rb);
void RingBufUnlock(RingBuffer* rb);

#ifdef __cplusplus
}
#endif

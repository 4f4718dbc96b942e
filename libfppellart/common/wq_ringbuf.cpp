// Byte ring buffer; the counters wrap freely, positions are masked.
#include "common/wq_ringbuf.h"

#include <string.h>

#include "common/wq_mem.h"

namespace {

// Moves bytes through a caller-supplied buffer using two running counters, in for bytes written
// and out for bytes read. Their unsigned difference is the fill level, even after a counter
// overflows, so full and empty stay distinct without a spare byte. The plain put, get and length
// calls take the lock around the Unlocked variants, which rely on the caller for exclusion.
u32 MinU32(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

extern "C" {

RingBuffer* RingBufCreate(u8* buffer, u32 size) {
    // Size must be a power of two, since positions are found by masking with size - 1.
    if (buffer == nullptr || size == 0 || (size & (size - 1)) != 0) return nullptr;
    RingBuffer* rb = static_cast<RingBuffer*>(galloc0(sizeof(RingBuffer)));
    if (rb == nullptr) return nullptr;
    rb->buffer = buffer;
    rb->size = size;
    pthread_mutexattr_init(&rb->lockAttr);
    // Recursive, so a thread holding RingBufLock can still call the locking functions.
    pthread_mutexattr_settype(&rb->lockAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&rb->lock, &rb->lockAttr);
    return rb;
}

// The data buffer stays with the caller; only the control block is freed.
void RingBufFree(RingBuffer* rb) {
    if (rb == nullptr) return;
    pthread_mutex_destroy(&rb->lock);
    pthread_mutexattr_destroy(&rb->lockAttr);
    gfree(rb);
}

u32 RingBufPutUnlocked(RingBuffer* rb, const u8* data, u32 length) {
    if (rb == nullptr || data == nullptr || length == 0) return 0;
    // Stores only what fits and returns that count, 0 when full. With size 16, in 14 and out 10,
    // putting 6 bytes writes 2 at position 14 and 4 at the start.
    u32 n = MinU32(length, rb->size - (rb->in - rb->out));
    u32 pos = rb->in & (rb->size - 1);
    u32 first = MinU32(n, rb->size - pos);
    memcpy(rb->buffer + pos, data, first);
    memcpy(rb->buffer, data + first, n - first);
    rb->in += n;
    return n;
}

u32 RingBufGetUnlocked(RingBuffer* rb, u8* out, u32 length) {
    if (rb == nullptr || length == 0) return 0;
    u32 n = MinU32(length, rb->in - rb->out);
    // A null out discards the bytes instead of copying them.
    if (out != nullptr) {
        u32 pos = rb->out & (rb->size - 1);
        u32 first = MinU32(n, rb->size - pos);
        memcpy(out, rb->buffer + pos, first);
        memcpy(out + first, rb->buffer, n - first);
    }
    rb->out += n;
    // Once drained, both counters restart at 0, so the next put begins at the buffer's start.
    if (rb->in == rb->out) {
        rb->in = 0;
        rb->out = 0;
    }
    return n;
}

u32 RingBufLenUnlocked(RingBuffer* rb) { return rb != nullptr ? rb->in - rb->out : 0; }

void RingBufReset(RingBuffer* rb) {
    if (rb == nullptr) return;
    rb->in = 0;
    rb->out = 0;
}

void RingBufLock(RingBuffer* rb) {
    if (rb != nullptr) pthread_mutex_lock(&rb->lock);
}

void RingBufUnlock(RingBuffer* rb) {
    if (rb != nullptr) pthread_mutex_unlock(&rb->lock);
}

u32 RingBufPut(RingBuffer* rb, const u8* data, u32 length) {
    if (rb == nullptr) return 0;
    RingBufLock(rb);
    u32 n = RingBufPutUnlocked(rb, data, length);
    RingBufUnlock(rb);
    return n;
}

u32 RingBufGet(RingBuffer* rb, u8* out, u32 length) {
    if (rb == nullptr) return 0;
    RingBufLock(rb);
    u32 n = RingBufGetUnlocked(rb, out, length);
    RingBufUnlock(rb);
    return n;
}

u32 RingBufLen(RingBuffer* rb) {
    if (rb == nullptr) return 0;
    RingBufLock(rb);
    u32 n = RingBufLenUnlocked(rb);
    RingBufUnlock(rb);
    return n;
}

u32 RingBufFreeSpace(RingBuffer* rb) {
    if (rb == nullptr) return 0;
    RingBufLock(rb);
    u32 n = rb->size - RingBufLenUnlocked(rb);
    RingBufUnlock(rb);
    return n;
}

}  // extern "C"

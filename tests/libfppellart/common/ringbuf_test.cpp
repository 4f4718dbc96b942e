// Ring buffer: sizes, wrap-around, counter wrap and a producer/consumer pair.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/wq_ringbuf.h"

namespace {

// Tests a ring buffer that works in storage supplied by the caller, whose size must be a power of
// two. Put and Get move as many bytes as fit or are present and return that number, so a caller
// has to go on from the result and not from what it asked for. The fill level is the difference
// between the counters in and out, which may pass the end of 32 bits and return to 0 once a Get
// empties the buffer. The last test runs one producer thread against one consumer.
TEST(RingBuffer, SizeMustBeAPowerOfTwo) {
    static u8 storage[262144];
    EXPECT_EQ(RingBufCreate(storage, 3), nullptr);
    EXPECT_EQ(RingBufCreate(storage, 0), nullptr);
    EXPECT_EQ(RingBufCreate(storage, 6), nullptr);
    EXPECT_EQ(RingBufCreate(nullptr, 8), nullptr);
    RingBuffer* rb = RingBufCreate(storage, 262144);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(RingBufLen(rb), 0u);
    EXPECT_EQ(RingBufFreeSpace(rb), 262144u);
    RingBufFree(rb);
    RingBufFree(nullptr);
    EXPECT_EQ(RingBufLen(nullptr), 0u);
    EXPECT_EQ(RingBufPut(nullptr, storage, 1), 0u);
}

// Each step: put `put` bytes (counting on), then get `get` bytes.
struct Step {
    u32 put;
    u32 expectPut;
    u32 get;
    u32 expectGet;
};

TEST(RingBuffer, WrapAroundTable) {
    u8 storage[8];
    RingBuffer* rb = RingBufCreate(storage, 8);
    const Step steps[] = {
        {5, 5, 0, 0},   // 5 stored
        {10, 3, 0, 0},  // only 3 fit
        {0, 0, 6, 6},   // 2 left, out at 6
        {5, 5, 0, 0},   // wraps: positions 0..2 used again
        {0, 0, 8, 7},   // everything across the wrap; counters back to 0
        {8, 8, 8, 8},
        {1, 1, 0, 0},
    };
    u8 next = 0;    // next byte value to put
    u8 expect = 0;  // next byte value expected out
    for (const Step& s : steps) {
        std::vector<u8> in(s.put);
        for (u8& b : in) b = next++;
        u32 put = RingBufPut(rb, in.data(), s.put);
        EXPECT_EQ(put, s.expectPut);
        // If 10 were offered and 3 stored, this steps back by 7, so the next put goes on with the
        // first byte that was left out.
        next = static_cast<u8>(next - (s.put - put));  // bytes that did not fit are not in
        // The extra byte keeps the pointer from being null when get is 0; RingBufGet takes a null
        // pointer as an order to discard.
        std::vector<u8> out(s.get + 1);
        u32 got = RingBufGet(rb, out.data(), s.get);
        EXPECT_EQ(got, s.expectGet);
        for (u32 i = 0; i < got; ++i) EXPECT_EQ(out[i], expect++);
        // In the fifth step in is 13 and out is 6; taking the 7 bytes empties the buffer and sets
        // both back to 0.
        if (got > 0 && RingBufLen(rb) == 0) {
            EXPECT_EQ(rb->in, 0u);
            EXPECT_EQ(rb->out, 0u);
        }
    }
    EXPECT_EQ(RingBufLen(rb), 1u);
    RingBufFree(rb);
}

TEST(RingBuffer, GetWithoutBufferDiscards) {
    u8 storage[16];
    RingBuffer* rb = RingBufCreate(storage, 16);
    const u8 data[6] = {1, 2, 3, 4, 5, 6};
    RingBufPut(rb, data, 6);
    // A null target drops the four oldest bytes, so the next get starts with the value 5.
    EXPECT_EQ(RingBufGet(rb, nullptr, 4), 4u);
    u8 out[2];
    // Asking for 10 does not overrun the two-byte array, because only two bytes are left to copy.
    EXPECT_EQ(RingBufGet(rb, out, 10), 2u);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(RingBufPut(rb, data, 0), 0u);
    EXPECT_EQ(RingBufPut(rb, nullptr, 3), 0u);
    RingBufFree(rb);
}

TEST(RingBuffer, CountersMayWrapPast32Bits) {
    u8 storage[8];
    RingBuffer* rb = RingBufCreate(storage, 8);
    // Equal counters mean an empty buffer, here 3 steps before the 32-bit wrap. After six bytes in
    // is 3, and the unsigned difference 3 - 0xFFFFFFFD is still 6.
    rb->in = rb->out = 0xFFFFFFFDu;
    const u8 data[6] = {10, 11, 12, 13, 14, 15};
    EXPECT_EQ(RingBufPut(rb, data, 6), 6u);  // in wraps to 3
    EXPECT_EQ(RingBufLen(rb), 6u);
    EXPECT_EQ(RingBufFreeSpace(rb), 2u);
    u8 out[6] = {};
    EXPECT_EQ(RingBufGet(rb, out, 4), 4u);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[3], 13);
    EXPECT_EQ(RingBufGet(rb, out, 4), 2u);
    // The second get wrote 14 and 15 over the start of the array.
    EXPECT_EQ(out[1], 15);
    RingBufReset(rb);
    EXPECT_EQ(RingBufLenUnlocked(rb), 0u);
    RingBufFree(rb);
}

TEST(RingBuffer, ProducerAndConsumerThreads) {
    static u8 storage[64];
    RingBuffer* rb = RingBufCreate(storage, 64);
    const u32 total = 1 << 20;
    std::thread producer([rb] {
        u32 sent = 0;
        // Chunks of 37 bytes in and up to 29 out do not divide 64, so copies begin at changing
        // positions and often run across the end of the storage.
        u8 chunk[37];
        while (sent < total) {
            u32 n = total - sent < sizeof(chunk) ? total - sent : static_cast<u32>(sizeof(chunk));
            // The value depends on the position in the stream and repeats only after 256 bytes, so
            // a lost or doubled byte shows up at the consumer.
            for (u32 i = 0; i < n; ++i) chunk[i] = static_cast<u8>((sent + i) * 13);
            u32 put = RingBufPut(rb, chunk, n);
            // Only the stored part counts; the next round builds its chunk again from the new
            // position.
            sent += put;
            if (put == 0) std::this_thread::yield();
        }
    });
    u32 received = 0;
    // Mismatches are gathered in a flag and checked after the join: leaving the test early with
    // the producer still joinable would end the process.
    bool ok = true;
    u8 buf[29];
    while (received < total) {
        u32 got = RingBufGet(rb, buf, sizeof(buf));
        for (u32 i = 0; i < got; ++i) ok = ok && buf[i] == static_cast<u8>((received + i) * 13);
        received += got;
        if (got == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(RingBufLen(rb), 0u);
    RingBufFree(rb);
}

}  // namespace

// Image buffers, bit-depth converters, the memory wrappers and the adapter's
// byte copy and fill.
#include "preprocess/alg_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "algorithm/alg_glue.h"
#include "toolkit_test_util.h"

using namespace toolkit_test;

namespace {

// Element size 8 stands for one bit per pixel: the rows run on without padding, so 10 x 3 needs 30
// bits and gets 4 bytes, and the stride is -1 because a row need not fill whole bytes. For the
// other sizes the stride is width times element size, as in 108 * 2 = 216, and 216 * 88 = 19008
// bytes. A width of 0 still yields a buffer, with a header and no pixels.
TEST(ImageBuffer, CreateLaysOutHeaderAndPixels) {
    struct Case {
        u32 w, h, es;
        s32 stride;
        u32 bytes;
    };
    for (const Case& c : {Case{10, 3, 8, -1, 4}, Case{108, 88, 2, 216, 19008}, Case{140, 140, 1, 140, 19600},
                          Case{7, 5, 4, 28, 140}, Case{8, 1, 8, -1, 1}, Case{0, 9, 2, 0, 0}}) {
        Buffer b(ImageBufferCreate(c.w, c.h, c.es));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->width, c.w);
        EXPECT_EQ(b->height, c.h);
        EXPECT_EQ(b->elementSize, c.es);
        EXPECT_EQ(b->stride, c.stride);
        EXPECT_EQ(b->byteSize, c.bytes);
        EXPECT_EQ(b->data, reinterpret_cast<u8*>(b.get() + 1));  // one block, pixels behind the header
        std::memset(b->data, 0xA5, c.bytes);                     // the whole pixel area is ours
    }
    // A size that does not fit a u32 byte count gives no buffer.
    EXPECT_EQ(ImageBufferCreate(0x10000, 0x10000, 2), nullptr);
}

// Free takes the address of the handle so that it can null it. A second call through the same
// handle then reports ALG_ERR_NULL instead of releasing the block twice, and a missing handle
// address gives the same code.
TEST(ImageBuffer, FreeClearsTheHandleOnce) {
    ImageBuffer* b = ImageBufferCreate(4, 4, 1);
    EXPECT_EQ(ImageBufferFree(&b), ALG_OK);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(ImageBufferFree(&b), ALG_ERR_NULL);
    EXPECT_EQ(ImageBufferFree(nullptr), ALG_ERR_NULL);
}

TEST(ImageBuffer, CopyKeepsALargeBlockAndReplacesASmallOne) {
    Buffer src = Make16(6, 5, std::vector<u16>(30, 0x1234));
    // Larger destination: same block, header and bytes taken over.
    ImageBuffer* big = ImageBufferCreate(20, 20, 1);
    // The source needs 6 * 5 * 2 = 60 bytes and the destination has 400, so the pointer must
    // survive the copy. The saved address is what tells reuse from replacement.
    ImageBuffer* before = big;
    ImageBufferCopy(src.get(), &big);
    EXPECT_EQ(big, before);
    EXPECT_EQ(big->width, 6u);
    EXPECT_EQ(big->height, 5u);
    EXPECT_EQ(big->stride, 12);
    EXPECT_EQ(big->elementSize, 2u);
    // byteSize falls from 400 to 60 with the copied header, so it tells the bytes in use and no
    // longer the room in the block.
    EXPECT_EQ(big->byteSize, 60u);
    EXPECT_EQ(std::memcmp(big->data, src->data, 60), 0);
    ImageBufferFree(&big);
    // Smaller destination: a new block of the source's shape.
    ImageBuffer* small = ImageBufferCreate(2, 2, 1);
    // Four bytes cannot hold 60, so the handle is pointed at another block. A copy of the old
    // pointer taken before this call must not be used after it.
    ImageBufferCopy(src.get(), &small);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->byteSize, 60u);
    EXPECT_EQ(small->data, reinterpret_cast<u8*>(small + 1));
    EXPECT_EQ(std::memcmp(small->data, src->data, 60), 0);
    // Copying a buffer onto itself changes nothing.
    ImageBufferCopy(small, &small);
    EXPECT_EQ(std::memcmp(small->data, src->data, 60), 0);
    ImageBufferFree(&small);
    // Missing pieces: nothing happens.
    ImageBuffer* empty = nullptr;
    // Copy does not allocate for an empty handle, unlike ImageBufferAssign, which creates the
    // buffer.
    ImageBufferCopy(src.get(), &empty);
    EXPECT_EQ(empty, nullptr);
    ImageBufferCopy(src.get(), nullptr);
    ImageBuffer* keep = ImageBufferCreate(1, 1, 1);
    ImageBufferCopy(nullptr, &keep);
    EXPECT_EQ(keep->width, 1u);
    ImageBufferFree(&keep);
}

TEST(ImageBuffer, SetHeaderAndAssign) {
    ImageBuffer header{};
    // The header lives on the stack and has no pixels: only the sizes are derived, 12 * 4 = 48 for
    // a row and 48 * 3 = 144 in all.
    ImageBufferSetHeader(&header, 12, 3, 4);
    EXPECT_EQ(header.stride, 48);
    EXPECT_EQ(header.byteSize, 144u);
    ImageBufferSetHeader(nullptr, 1, 1, 1);

    std::vector<u8> bytes(6 * 4);
    std::iota(bytes.begin(), bytes.end(), 1);
    ImageBuffer* b = nullptr;
    EXPECT_EQ(ImageBufferAssign(nullptr, bytes.data(), 6, 4), ALG_ERR_NULL);
    EXPECT_EQ(ImageBufferAssign(&b, nullptr, 6, 4), ALG_ERR_NULL);
    ASSERT_EQ(ImageBufferAssign(&b, bytes.data(), 6, 4), ALG_OK);  // empty handle: a new 8-bit buffer
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->elementSize, 1u);
    EXPECT_EQ(b->byteSize, 24u);
    EXPECT_EQ(std::vector<u8>(b->data, b->data + 24), bytes);
    // A buffer too small for the bytes is replaced, not overrun.
    std::vector<u8> more(10 * 10, 9);
    ASSERT_EQ(ImageBufferAssign(&b, more.data(), 10, 10), ALG_OK);
    // Only a lower bound is checked, since the contract is room for the 100 bytes, while the
    // buffer held 24 before.
    EXPECT_GE(b->byteSize, 100u);
    EXPECT_EQ(std::vector<u8>(b->data, b->data + 100), more);
    ImageBufferFree(&b);
}

TEST(ImageBuffer, BitDepthConverters) {
    Buffer wide = Make16(3, 1, {0x0FFF, 0xFF00, 0x00FF});
    Buffer narrow(ImageBufferCreate(3, 1, 1));
    // Narrowing keeps the high byte and does not round: 0x0FFF becomes 0x0F and 0x00FF becomes 0.
    ImageU16ToU8(wide.get(), narrow.get());
    EXPECT_EQ(std::vector<u8>(narrow->data, narrow->data + 3), (std::vector<u8>{0x0F, 0xFF, 0x00}));
    narrow->data[0] = 0xFF;
    // Widening puts the byte in the high half and leaves the low half 0, so a trip through 8 bits
    // loses the low byte: 0x00FF comes back as 0. The first byte was changed beforehand to prove
    // that the wide buffer is really rewritten.
    ImageU8ToU16(narrow.get(), wide.get());
    EXPECT_EQ(Pixels16(wide.get()), (std::vector<u16>{0xFF00, 0xFF00, 0x0000}));
    // The count comes from the 8-bit buffer but never passes the other one.
    Buffer shortWide = Make16(2, 1, {0x1100, 0x2200});
    Buffer longNarrow(ImageBufferCreate(5, 1, 1));
    std::memset(longNarrow->data, 0x77, 5);
    // Two wide pixels against five narrow ones: two are converted and the 0x77 fill must survive
    // in the other three.
    ImageU16ToU8(shortWide.get(), longNarrow.get());
    EXPECT_EQ(std::vector<u8>(longNarrow->data, longNarrow->data + 5), (std::vector<u8>{0x11, 0x22, 0x77, 0x77, 0x77}));
    ImageU8ToU16(longNarrow.get(), shortWide.get());
    EXPECT_EQ(Pixels16(shortWide.get()), (std::vector<u16>{0x1100, 0x2200}));
    // These calls return nothing to check; passing means that a NULL on either side does not
    // crash.
    ImageU8ToU16(nullptr, shortWide.get());
    ImageU16ToU8(shortWide.get(), nullptr);
}

TEST(ApiWrappers, ForwardToTheCLibrary) {
    void* p = ApiMalloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ApiMemset(p, 0x5A, 16), p);
    u8 copy[16];
    EXPECT_EQ(ApiMemcpy(copy, p, 16), copy);
    EXPECT_EQ(ApiMemcmp(copy, p, 16), 0);
    // 0 is below the 0x5A in the other block, so the comparison must turn negative, which also
    // fixes the order of the operands.
    copy[3] = 0;
    EXPECT_LT(ApiMemcmp(copy, p, 16), 0);
    EXPECT_EQ(ApiMemcmp(nullptr, nullptr, 0), 0);
    ApiFree(p);
    // Each allocator is paired with its own release function.
    ApiFreeAlt(ApiMallocAlt(8));
    AlgNop1();
    AlgNop2();
}

TEST(AlgMemCopy, CopiesSeparateRangesOnly) {
    std::vector<u8> buf(32);
    std::iota(buf.begin(), buf.end(), 0);
    std::vector<u8> out(8, 0xEE);
    AlgMemCopy(out.data(), buf.data(), 8);
    EXPECT_EQ(out, std::vector<u8>(buf.begin(), buf.begin() + 8));
    // Overlap in either direction, equal addresses, NULL or 0 bytes: nothing.
    const std::vector<u8> before = buf;
    AlgMemCopy(buf.data() + 4, buf.data(), 8);
    AlgMemCopy(buf.data(), buf.data() + 4, 8);
    AlgMemCopy(buf.data(), buf.data(), 8);
    AlgMemCopy(nullptr, buf.data(), 8);
    AlgMemCopy(buf.data(), nullptr, 8);
    AlgMemCopy(buf.data() + 8, buf.data(), 0);
    // One comparison covers the six refused calls. The bytes are all different, so a shifted copy
    // would show; the copy onto itself could not change them in any case.
    EXPECT_EQ(buf, before);
    // Adjacent ranges do not overlap.
    AlgMemCopy(buf.data() + 8, buf.data(), 8);
    EXPECT_EQ(std::vector<u8>(buf.begin() + 8, buf.begin() + 16), std::vector<u8>(buf.begin(), buf.begin() + 8));

    AlgMemFill(out.data(), 0x3C, 5);
    // out still holds 0 to 7 from the first copy, so the untouched tail 5, 6, 7 shows that the
    // fill stops after 5 bytes.
    EXPECT_EQ(out, (std::vector<u8>{0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 5, 6, 7}));
    AlgMemFill(out.data(), 0, 0);
    AlgMemFill(nullptr, 0, 4);
    EXPECT_EQ(out[0], 0x3C);
}

}  // namespace

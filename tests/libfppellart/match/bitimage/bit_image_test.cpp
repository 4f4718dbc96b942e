// One-bit images and block masks. Expected packings are written out bit by
// bit here, not through the packing routines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "match/match_api.h"
#include "toolkit_test_util.h"

namespace {

using toolkit_test::Buffer;

// Copies pixels.size() bytes in one block, so the vector must not hold more than width * height
// values, and rows lie back to back with no padding. A shorter vector would leave the tail as
// ImageBufferCreate left it.
Buffer Bytes(u32 width, u32 height, const std::vector<u8>& pixels) {
    Buffer b(ImageBufferCreate(width, height, 1));
    std::memcpy(b->data, pixels.data(), pixels.size());
    return b;
}

// The fixed seed makes the pixels repeatable: the C++ standard fixes the sequence of mt19937, and
// taking the remainder directly avoids the distribution classes, whose results differ between
// libraries. The default modulo of 256 spans the whole byte range.
std::vector<u8> Random(size_t n, unsigned seed, int modulo = 256) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& x : v) x = static_cast<u8>(rng() % modulo);
    return v;
}

// Pixel i of a contiguous one-bit image.
int Bit(const ImageBuffer* b, u32 i) { return (b->data[i / 8] >> (i % 8)) & 1; }

// C(g) is the number of masked pixels at or below level g, and the result is the level whose C(g)
// comes closest to the target. With the ramp, C(79) = 80 and C(19) = 20 hit their targets exactly.
// Polarity 1 and -1 share the 20 % target.
TEST(HistogramPercentileThreshold, NearestLevelToTheTargetCount) {
    std::vector<u8> ramp(100), all(100, 1);
    for (int i = 0; i < 100; ++i) ramp[i] = static_cast<u8>(i);
    // N = 100: targets 80 (polarity 0) and 20; C(g) = g + 1.
    EXPECT_EQ(HistogramPercentileThreshold(100, ramp.data(), all.data(), 0), 79u);
    EXPECT_EQ(HistogramPercentileThreshold(100, ramp.data(), all.data(), 1), 19u);
    EXPECT_EQ(HistogramPercentileThreshold(100, ramp.data(), all.data(), -1), 19u);
    // Two populations, 10 at 0 and 10 at 200: the 80 % target (16) lies
    // nearer 200 than the level below it; the 20 % target (4) is nearer 0,
    // where the count already exceeds it.
    std::vector<u8> two(20, 0);
    // C(g) is 10 for levels 0 to 199 and 20 from 200 on. Target 16 is 6 away from the first and 4
    // away from the second, so 200 wins. Target 4 is 6 away from all of 0 to 199, and the answer 0
    // shows that the lowest of equally near levels is taken.
    for (int i = 10; i < 20; ++i) two[i] = 200;
    std::vector<u8> all20(20, 1);
    EXPECT_EQ(HistogramPercentileThreshold(20, two.data(), all20.data(), 0), 200u);
    EXPECT_EQ(HistogramPercentileThreshold(20, two.data(), all20.data(), 1), 0u);
    // Only masked pixels count; an empty mask gives 1.
    std::vector<u8> half(100, 0);
    // With 50 masked pixels the targets scale to the masked count, not to the 100 passed in: 80 %
    // of 50 is 40, and C(g) = g - 49 reaches 40 at level 89.
    for (int i = 50; i < 100; ++i) half[i] = 1;  // values 50..99: target 40 -> level 89
    EXPECT_EQ(HistogramPercentileThreshold(100, ramp.data(), half.data(), 0), 89u);
    std::vector<u8> none(100, 0);
    EXPECT_EQ(HistogramPercentileThreshold(100, ramp.data(), none.data(), 0), 1u);
}

// With the histogram flag 0 the thresholds are fixed: above 200 for polarity 0, above 55 for 1,
// below 55 for -1. The pixels sit on both sides of each limit. 200 itself stays off for polarity
// 0, and 55 (pixel 7) stays off for both other polarities, so each comparison is strict.
TEST(BinarizeToBits, PacksRasterOrderFirstPixelInBitZero) {
    // 5 x 3 = 15 pixels: two bytes, the second holding 7.
    const std::vector<u8> pixels = {201, 0, 200, 255, 10, 60, 56, 55, 54, 250, 0, 0, 0, 0, 201};
    Buffer image = Bytes(5, 3, pixels);
    ImageBuffer* out = nullptr;
    ASSERT_EQ(BinarizeToBits(image.get(), nullptr, &out, 0, 0), ALG_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->elementSize, IMAGE_BUFFER_ONE_BIT);
    EXPECT_EQ(out->stride, -1);
    EXPECT_EQ(out->width, 5u);
    EXPECT_EQ(out->height, 3u);
    // Above 200: pixels 0, 3, 9, 14.
    EXPECT_EQ(out->data[0], 0x09);
    // Pixel 9 is bit 1 and pixel 14 is bit 6 of the second byte: 0x02 + 0x40. Rows of 5 run on
    // without padding, and bit 7, past the 15 pixels, stays clear.
    EXPECT_EQ(out->data[1], 0x42);
    // Above 55 (polarity 1), into the same buffer.
    ASSERT_EQ(BinarizeToBits(image.get(), nullptr, &out, 0, 1), ALG_OK);
    EXPECT_EQ(out->data[0], 0x6D);  // 0, 2, 3, 5, 6
    EXPECT_EQ(out->data[1], 0x42);  // 9, 14
    // Below 55 (negative polarity).
    ASSERT_EQ(BinarizeToBits(image.get(), nullptr, &out, 0, -1), ALG_OK);
    EXPECT_EQ(out->data[0], 0x12);  // 1, 4
    EXPECT_EQ(out->data[1], 0x3D);  // 8, 10, 11, 12, 13
    ImageBufferFree(&out);
    EXPECT_EQ(BinarizeToBits(nullptr, nullptr, &out, 0, 0), ALG_ERR_NULL);
}

// The mask picks which pixels enter the histogram but does not clear bits: the loop expects
// pixels[i] > t at masked and unmasked positions alike.
TEST(BinarizeToBits, HistogramThresholdOverTheMask) {
    const u32 w = 40, h = 30;
    const std::vector<u8> pixels = Random(w * h, 3);
    std::vector<u8> maskPixels(w * h, 0);
    for (u32 i = 0; i < w * h; i += 3) maskPixels[i] = 1;
    Buffer image = Bytes(w, h, pixels), mask = Bytes(w, h, maskPixels);
    ImageBuffer* out = nullptr;
    ASSERT_EQ(BinarizeToBits(image.get(), mask.get(), &out, 1, 0), ALG_OK);
    const u32 t = HistogramPercentileThreshold(w * h, pixels.data(), maskPixels.data(), 0);
    u32 on = 0;
    for (u32 i = 0; i < w * h; ++i) {
        ASSERT_EQ(Bit(out, i), pixels[i] > t ? 1 : 0) << i;
        on += Bit(out, i);
    }
    // About a fifth of the pixels lie above the 80th percentile.
    EXPECT_NEAR(on, w * h / 5, w * h / 20);
    ImageBufferFree(&out);
}

// The first argument selects the size: 0 keeps it, 1 halves it. At full size both bright and ridge
// bits use the 80 % level under the mask. At half size the bright bits use the fixed limit 200,
// while the ridge bits still use a percentile. The limit 55 holds at both sizes.
TEST(MakeBitmapsFull, FullAndHalfResolution) {
    const u32 w = 24, h = 18;
    const std::vector<u8> f = Random(w * h, 4), r = Random(w * h, 5);
    std::vector<u8> m(w * h, 1);
    for (u32 i = 0; i < w * h; i += 4) m[i] = 0;
    Buffer smoothed = Bytes(w, h, f), ridge = Bytes(w, h, r), mask = Bytes(w, h, m);

    FeatureSet full{};
    ASSERT_EQ(MakeBitmapsFull(0, smoothed.get(), ridge.get(), mask.get(), &full), ALG_OK);
    const u32 tf = HistogramPercentileThreshold(w * h, f.data(), m.data(), 0);
    const u32 tr = HistogramPercentileThreshold(w * h, r.data(), m.data(), 0);
    for (u32 i = 0; i < w * h; ++i) {
        ASSERT_EQ(Bit(full.brightBits, i), f[i] > tf ? 1 : 0);
        ASSERT_EQ(Bit(full.ridgeBits, i), r[i] > tr ? 1 : 0);
        ASSERT_EQ(Bit(full.brightBits55, i), f[i] > 55 ? 1 : 0);
        ASSERT_EQ(full.maskImage->data[i], m[i]);
    }

    FeatureSet half{};
    ASSERT_EQ(MakeBitmapsFull(1, smoothed.get(), ridge.get(), mask.get(), &half), ALG_OK);
    ASSERT_EQ(half.brightBits->width, w / 2);
    ASSERT_EQ(half.brightBits->height, h / 2);
    ASSERT_EQ(half.maskImage->width, w / 2);
    std::vector<u8> f2, r2, m2;
    for (u32 y = 0; y < h / 2; ++y)
        for (u32 x = 0; x < w / 2; ++x) {
            // Halving keeps the pixel at (2x, 2y) and drops the other three, without averaging.
            // Smoothed, ridge and mask pixels must be picked at the same positions, or the mask
            // would no longer fit the images.
            f2.push_back(f[2 * y * w + 2 * x]);
            r2.push_back(r[2 * y * w + 2 * x]);
            m2.push_back(m[2 * y * w + 2 * x]);
        }
    // The ridge level is taken afresh from the 108 reduced pixels and their reduced mask. The
    // full-size level tr can differ, as it counts other pixels.
    const u32 tr2 = HistogramPercentileThreshold(static_cast<u32>(r2.size()), r2.data(), m2.data(), 0);
    for (u32 i = 0; i < f2.size(); ++i) {
        ASSERT_EQ(Bit(half.brightBits, i), f2[i] > 200 ? 1 : 0);
        ASSERT_EQ(Bit(half.brightBits55, i), f2[i] > 55 ? 1 : 0);
        ASSERT_EQ(Bit(half.ridgeBits, i), r2[i] > tr2 ? 1 : 0);
        ASSERT_EQ(half.maskImage->data[i], m2[i]);
    }
    // Without a ridge image: no ridge bits at half size; at full size the
    // ones there stay.
    ASSERT_EQ(MakeBitmapsFull(1, smoothed.get(), nullptr, mask.get(), &half), ALG_OK);
    EXPECT_EQ(half.ridgeBits, nullptr);
    ImageBuffer* kept = full.ridgeBits;
    ASSERT_EQ(MakeBitmapsFull(0, smoothed.get(), nullptr, mask.get(), &full), ALG_OK);
    // Compares the pointer, not the content: the call must leave the existing buffer in place,
    // neither freed nor replaced.
    EXPECT_EQ(full.ridgeBits, kept);
    // A mask of another size is refused.
    Buffer small = Bytes(w - 1, h, std::vector<u8>((w - 1) * h, 1));
    // A size mismatch gives the same code as a null argument, so a caller can't tell the two apart
    // by the result.
    EXPECT_EQ(MakeBitmapsFull(0, smoothed.get(), nullptr, small.get(), &full), ALG_ERR_NULL);
    // Both sets live on the stack and the test frees their images itself. half.ridgeBits is null
    // by now, hence the check before each call.
    for (FeatureSet* s : {&full, &half}) {
        for (ImageBuffer** b : {&s->brightBits, &s->ridgeBits, &s->brightBits55, &s->maskImage}) {
            if (*b != nullptr) ImageBufferFree(b);
        }
    }
}

// The second argument chooses the direction: 1 goes up to the next multiple of 8 (118 to 120), 0
// goes down (108 to 104). A width that is a multiple already, such as 104, keeps its pixels
// unchanged.
TEST(PadWidthTo8, CropsToTheCentreOrWidensWithEdgePixels) {
    const u32 h = 3;
    const std::vector<u8> p118 = Random(118 * h, 6), p108 = Random(108 * h, 7), p104 = Random(104 * h, 8);
    Buffer i118 = Bytes(118, h, p118), i108 = Bytes(108, h, p108), i104 = Bytes(104, h, p104);
    Buffer wide(PadWidthTo8(i118.get(), 1));
    ASSERT_EQ(wide->width, 120u);
    Buffer cropped(PadWidthTo8(i108.get(), 0));
    ASSERT_EQ(cropped->width, 104u);
    Buffer same(PadWidthTo8(i104.get(), 0));
    ASSERT_EQ(same->width, 104u);
    for (u32 y = 0; y < h; ++y) {
        const u8* row = wide->data + y * 120;
        // The two added columns are split, one to each side, and repeat the edge pixel of their
        // own row. Source column x therefore lands at x + 1.
        EXPECT_EQ(row[0], p118[y * 118]);
        EXPECT_EQ(row[119], p118[y * 118 + 117]);
        for (u32 x = 0; x < 118; ++x) ASSERT_EQ(row[x + 1], p118[y * 118 + x]);
        for (u32 x = 0; x < 104; ++x) {
            // Going from 108 to 104 drops four columns, two on each side, so output column x is
            // source column x + 2.
            ASSERT_EQ(cropped->data[y * 104 + x], p108[y * 108 + x + 2]);
            ASSERT_EQ(same->data[y * 104 + x], p104[y * 104 + x]);
        }
    }
}

TEST(ImageDupBorderRows, RepeatsTheFirstAndLastRow) {
    const std::vector<u8> p = Random(7 * 4, 9);
    Buffer image = Bytes(7, 4, p);
    Buffer out(ImageDupBorderRows(image.get()));
    ASSERT_EQ(out->height, 6u);
    // Source row for each output row: the first and last appear twice, the ones between move down
    // by one.
    const int from[6] = {0, 0, 1, 2, 3, 3};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) ASSERT_EQ(out->data[y * 7 + x], p[from[y] * 7 + x]);
}

TEST(BitPacking, ContiguousAndRowPacked) {
    const std::vector<u8> in = {1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1};
    // Filled with ones so that stale bits show: the unused upper five bits of out[1] must be
    // cleared by the call, while out[2] must keep its value.
    u8 out[3] = {0xFF, 0xFF, 0xFF};
    PackBitArray(in.data(), out, 11);
    // Set pixels 0, 3, 4 and 6 give 1 + 8 + 16 + 64 = 0x59. Pixels 9 and 10 are bits 1 and 2 of
    // the next byte, 0x06.
    EXPECT_EQ(out[0], 0x59);
    EXPECT_EQ(out[1], 0x06);  // the partial byte is cleared first
    EXPECT_EQ(out[2], 0xFF);  // nothing beyond it is touched

    // Rows of 11 pixels take two bytes each.
    std::vector<u8> rows(22, 0);
    for (int i = 0; i < 11; ++i) rows[i] = in[i], rows[11 + i] = in[10 - i];
    Buffer bytes = Bytes(11, 2, rows);
    ImageBuffer* packed = nullptr;
    PackBytesToBits(bytes.get(), &packed);
    ASSERT_NE(packed, nullptr);
    // Here width counts bytes, 11 pixels rounded up to 2, and each row starts on a new byte.
    // BinarizeToBits differs: it keeps the width in pixels and lets rows run on.
    EXPECT_EQ(packed->width, 2u);
    EXPECT_EQ(packed->height, 2u);
    EXPECT_EQ(packed->elementSize, 1u);
    EXPECT_EQ(packed->data[0], 0x59);
    EXPECT_EQ(packed->data[1], 0x06);
    EXPECT_EQ(packed->data[2], 0xD3);  // the row reversed: 1 1 0 0 1 0 1 1 | 0 0 1
    EXPECT_EQ(packed->data[3], 0x04);
    ImageBufferFree(&packed);

    // Unpacking inverts the contiguous packing.
    const std::vector<u8> pixels = Random(13 * 7, 10);
    Buffer image = Bytes(13, 7, pixels);
    ImageBuffer* bits = nullptr;
    ASSERT_EQ(BinarizeToBits(image.get(), nullptr, &bits, 0, 0), ALG_OK);
    Buffer back(UnpackBitsToBytes(bits));
    // 13 x 7 is 91 pixels, so rows start in the middle of bytes and the last byte has 5 spare
    // bits. The two counts below agree only if those spare bits add nothing to BitmapPopcount.
    for (u32 i = 0; i < 13 * 7; ++i) ASSERT_EQ(back->data[i], pixels[i] > 200 ? 1 : 0);
    EXPECT_EQ(NonZeroCount(back.get()), BitmapPopcount(bits));
    ImageBufferFree(&bits);
}

TEST(BlockMask, HalfTheBlockDecidesAndTheTailReads0xFF) {
    // 10 x 6: blocks 3 x 2, the right column 2 wide, the bottom row 2 high.
    std::vector<u8> m(60, 0);
    auto set = [&](int x, int y) { m[y * 10 + x] = 1; };
    for (int i = 0; i < 8; ++i) set(i % 4, i / 4 + (i >= 4 ? 1 : 0));   // block (0,0): 8 of 16 -> on
    for (int i = 0; i < 7; ++i) set(4 + i % 4, i / 4 * 2);              // block (1,0): 7 -> off
    set(8, 0), set(9, 1);                                              // block (2,0), 2 wide: 8 pixels
    set(8, 2), set(9, 3), set(8, 1), set(9, 0);                         // now 6 of 8 -> on
    set(0, 4), set(1, 4), set(2, 5), set(3, 5);                         // block (0,1): 4 of 8 -> on
    set(4, 4), set(5, 5), set(6, 4);                                    // block (1,1): 3 of 8 -> off
    set(8, 4), set(9, 5);                                               // corner (2,1): 2 of 4 -> on
    Buffer mask = Bytes(10, 6, m);
    u8 block[FEATURE_SET_BLOCK_MASK_BYTES];
    // Cleared first, so that the 0xFF bytes checked below can come from BlockMaskBitmap alone.
    std::memset(block, 0, sizeof block);
    BlockMaskBitmap(mask.get(), block);
    // Bits: (0,0)=1 (1,0)=0 (2,0)=1 (0,1)=1 (1,1)=0 (2,1)=1.
    EXPECT_EQ(block[0], 0x2D);
    for (u32 i = 1; i < FEATURE_SET_BLOCK_MASK_BYTES; ++i) ASSERT_EQ(block[i], 0xFF) << i;

    // 176 x 64 pixels: 44 x 16 blocks, 88 bytes, the rest 0xFF.
    Buffer wide = Bytes(176, 64, std::vector<u8>(176 * 64, 1));
    BlockMaskBitmap(wide.get(), block);
    for (u32 i = 0; i < FEATURE_SET_BLOCK_MASK_BYTES; ++i) ASSERT_EQ(block[i], 0xFF) << i;
    // With a full mask the bits and the 0xFF tail look the same. The empty mask shows where the
    // tail begins: 44 * 16 = 704 bits end at byte 88.
    Buffer empty = Bytes(176, 64, std::vector<u8>(176 * 64, 0));
    BlockMaskBitmap(empty.get(), block);
    for (u32 i = 0; i < 88; ++i) ASSERT_EQ(block[i], 0) << i;
    for (u32 i = 88; i < FEATURE_SET_BLOCK_MASK_BYTES; ++i) ASSERT_EQ(block[i], 0xFF) << i;
}

TEST(BlockMask, ExpandsToPixelsAtFullAndHalfResolution) {
    // A mask made of whole 4 x 4 blocks comes back unchanged at full size
    // and as 2 x 2 per block at half size.
    const u32 cols = 104, rows = 88, bw = 26, bh = 22;
    std::mt19937 rng(12);
    std::vector<u8> blocks(bw * bh);
    for (auto& b : blocks) b = static_cast<u8>(rng() & 1);
    std::vector<u8> m(cols * rows);
    // Each pixel takes the value of its 4 x 4 block, so a block holds 16 or 0 set pixels and the
    // half rule can't change it.
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < cols; ++x) m[y * cols + x] = blocks[(y / 4) * bw + x / 4];
    Buffer mask = Bytes(cols, rows, m);
    u8 block[FEATURE_SET_BLOCK_MASK_BYTES];
    BlockMaskBitmap(mask.get(), block);
    // Blocks are packed without padding between block rows: with 26 blocks a row, the second row
    // begins at bit 26, which is bit 2 of byte 3.
    for (u32 b = 0; b < bw * bh; ++b) ASSERT_EQ((block[b / 8] >> (b % 8)) & 1, blocks[b]) << b;
    Buffer full(BlockMaskExpand(block, 0, rows, cols));
    ASSERT_EQ(full->width, cols);
    ASSERT_EQ(full->height, rows);
    for (u32 i = 0; i < cols * rows; ++i) ASSERT_EQ(full->data[i], m[i]) << i;
    // Rows and columns are still the full-size ones, rows first. The flag 1 makes the call halve
    // them, to 44 rows of 52.
    Buffer half(BlockMaskExpand(block, 1, rows, cols));
    ASSERT_EQ(half->width, cols / 2);
    ASSERT_EQ(half->height, rows / 2);
    for (u32 y = 0; y < rows / 2; ++y)
        for (u32 x = 0; x < cols / 2; ++x) ASSERT_EQ(half->data[y * (cols / 2) + x], blocks[(y / 2) * bw + x / 2]);
}

TEST(MaskedHistogramEqualise, StretchesTheMaskedHistogram) {
    // Four levels, equally often under the mask: cumulative shares 1/4 ..
    // 4/4 map to 63, 127, 191, 255 (scale (65280 + 2) / 4 = 16320).
    std::vector<u8> p = {10, 20, 30, 40, 10, 20, 30, 40, 0, 99};
    std::vector<u8> m = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    Buffer image = Bytes(10, 1, p), mask = Bytes(10, 1, m);
    Buffer out(ImageBufferCreate(10, 1, 1));
    MaskedHistogramEqualise(image.get(), out.get(), mask.get());
    // The table is built from masked pixels but applied to all: the unmasked 10 to 40 map like
    // their masked twins. 0 lies below every masked level, so its share is 0, while 99 lies above
    // them and gets 255. The fractions are cut off: 16320 / 256 = 63.75 gives 63.
    const u8 want[10] = {63, 127, 191, 255, 63, 127, 191, 255, 0, 255};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out->data[i], want[i]) << i;
}

}  // namespace

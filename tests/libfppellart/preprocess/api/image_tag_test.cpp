// The image tag in bit 0 of an 8-bit image: the exact bits of a write
// (written out here from the layout, not from the code), round trips of every
// level with and without a map, maps that add up, and images that cannot or
// do not carry a tag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "preprocess/preprocess_api.h"

namespace {

// A random 8-bit image whose pixel 0 has bit 0 set: it carries no tag (pixel
// 0 belongs to the marker at every width that has one).
std::vector<u8> Untagged(u32 rows, u32 cols, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> image(static_cast<size_t>(rows) * cols);
    for (u8& v : image) v = static_cast<u8>(rng());
    image[0] |= 1;
    return image;
}

std::vector<u8> RandomMap(u32 rows, u32 cols, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> map(static_cast<size_t>(rows) * cols);
    for (u8& v : map) v = rng() % 4 == 0 ? static_cast<u8>(1 + rng() % 3) : 0;
    return map;
}

struct Read {
    u32 result;
    u32 word;
    std::vector<u8> map;
};

Read ReadTag(const std::vector<u8>& image, u32 rows, u32 cols) {
    Read r{0, 0xDEADBEEFu, {}};
    u8* map = nullptr;
    r.result = ReadImageTag(image.data(), &map, rows, cols, &r.word);
    if (map != nullptr) {
        r.map.assign(map, map + image.size());
        ApiFree(map);
    }
    return r;
}

TEST(ImageTag, LevelSevenAt108ColumnsSetsTheseBits) {
    const u32 rows = 88;
    const u32 cols = 108;
    // Row 0 bit by bit: marker 0..99 alternating from 0, level field A
    // (100, 101) cleared, map flag (102) 0, field B (103..105) = 1, 1, 0,
    // 106 and 107 cleared.
    std::vector<u8> bits(cols, 0);
    for (u32 i = 0; i <= 99; ++i) bits[i] = i % 2;
    bits[103] = 1;
    bits[104] = 1;
    // Every pixel of row 0 starts with the opposite bit, so that each bit
    // the writer must set or clear shows.
    std::vector<u8> image = Untagged(rows, cols, 1);
    for (u32 i = 0; i < cols; ++i) image[i] = static_cast<u8>((image[i] & 0xFE) | (bits[i] ^ 1));
    const std::vector<u8> before = image;
    WriteImageTag(image.data(), nullptr, rows, cols, 7, 0);

    for (u32 i = 0; i < cols; ++i) {
        EXPECT_EQ(image[i] & 1, bits[i]) << "pixel " << i;
        EXPECT_EQ(image[i] & 0xFE, before[i] & 0xFE) << "pixel " << i;  // only bit 0 changes
    }
    for (size_t i = cols; i < image.size(); ++i) ASSERT_EQ(image[i], before[i]) << i;

    const Read r = ReadTag(image, rows, cols);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.word, 768u);  // 3 << 8
}

TEST(ImageTag, EveryLevelRoundTripsWithAndWithoutAMap) {
    struct Size {
        u32 rows, cols;
    };
    for (Size size : {Size{88, 108}, Size{54, 176}, Size{64, 80}, Size{3, 9}}) {
        for (u32 level = 1; level <= 9; ++level) {
            for (u32 withMap = 0; withMap <= 1; ++withMap) {
                SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols << " level " << level << " map "
                                                << withMap);
                std::vector<u8> image = Untagged(size.rows, size.cols, level * 2 + withMap);
                const std::vector<u8> map = RandomMap(size.rows, size.cols, level);
                WriteImageTag(image.data(), withMap ? map.data() : nullptr, size.rows, size.cols, level, withMap);
                const Read r = ReadTag(image, size.rows, size.cols);
                EXPECT_EQ(r.result, withMap);
                u32 levelA = 99;
                u32 levelB = 99;
                TagSplit(r.word, &levelA, &levelB);
                // Level 4 reads back as no field-A level.
                EXPECT_EQ(levelA, level <= 3 ? level : 0u);
                EXPECT_EQ(levelB, level >= 5 ? level : 0u);
                if (!withMap) continue;
                ASSERT_EQ(r.map.size(), map.size());
                for (u32 i = 0; i < size.cols; ++i) ASSERT_EQ(r.map[i], 1) << i;
                for (size_t i = size.cols; i < map.size(); ++i) ASSERT_EQ(r.map[i], map[i] == 0 ? 1 : 0) << i;
            }
        }
    }
}

TEST(ImageTag, LevelsOfBothFieldsAndOtherLevels) {
    const u32 rows = 20;
    const u32 cols = 40;
    std::vector<u8> image = Untagged(rows, cols, 9);
    WriteImageTag(image.data(), nullptr, rows, cols, 2, 0);
    WriteImageTag(image.data(), nullptr, rows, cols, 8, 0);  // field A untouched
    EXPECT_EQ(ReadTag(image, rows, cols).word, 2u + (4u << 8));
    WriteImageTag(image.data(), nullptr, rows, cols, 0, 0);  // level 0 writes nothing
    EXPECT_EQ(ReadTag(image, rows, cols).word, 2u + (4u << 8));
    WriteImageTag(image.data(), nullptr, rows, cols, 10, 0);  // any other level clears both
    EXPECT_EQ(ReadTag(image, rows, cols).word, 0u);
    EXPECT_EQ(ReadTag(image, rows, cols).result, 0u);
}

TEST(ImageTag, SecondMapAddsToTheFirst) {
    const u32 rows = 30;
    const u32 cols = 50;
    std::vector<u8> image = Untagged(rows, cols, 4);
    const std::vector<u8> a = RandomMap(rows, cols, 11);
    const std::vector<u8> b = RandomMap(rows, cols, 12);
    WriteImageTag(image.data(), a.data(), rows, cols, 6, 1);
    WriteImageTag(image.data(), b.data(), rows, cols, 6, 1);
    const Read r = ReadTag(image, rows, cols);
    ASSERT_EQ(r.result, 1u);
    for (size_t i = cols; i < image.size(); ++i) {
        ASSERT_EQ(r.map[i], a[i] == 0 && b[i] == 0 ? 1 : 0) << i;
    }
}

TEST(ImageTag, ImagesThatCarryNoTag) {
    // Pixel 1 with bit 0 clear: no marker, so no tag, and the word is untouched.
    std::vector<u8> image = Untagged(10, 20, 5);
    image[0] &= 0xFE;
    image[1] &= 0xFE;
    Read r = ReadTag(image, 10, 20);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.word, 0xDEADBEEFu);
    WriteImageTag(image.data(), nullptr, 10, 20, 5, 0);
    image[1] &= 0xFE;
    EXPECT_EQ(ReadTag(image, 10, 20).word, 0xDEADBEEFu);

    // Eight columns or fewer: never written, never read.
    for (u32 cols : {1u, 8u}) {
        SCOPED_TRACE(cols);
        std::vector<u8> small(4 * cols);
        for (u32 i = 0; i < small.size(); ++i) small[i] = static_cast<u8>(i & 1);  // looks like a marker
        const std::vector<u8> before = small;
        const std::vector<u8> map(small.size(), 1);
        WriteImageTag(small.data(), map.data(), 4, cols, 7, 1);
        EXPECT_EQ(small, before);
        r = ReadTag(small, 4, cols);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.word, 0xDEADBEEFu);
    }
}

TEST(ImageTag, MarkerAlreadyPresentIsKept) {
    const u32 rows = 5;
    const u32 cols = 16;
    std::vector<u8> image = Untagged(rows, cols, 8);
    WriteImageTag(image.data(), nullptr, rows, cols, 1, 0);
    // Bits the writer set earlier in the unused pixels survive a later write
    // into a tagged image; only the level changes.
    image[cols - 1] |= 1;
    WriteImageTag(image.data(), nullptr, rows, cols, 3, 0);
    EXPECT_EQ(image[cols - 1] & 1, 1);
    EXPECT_EQ(ReadTag(image, rows, cols).word, 3u);
}

TEST(ImageTag, LevelWeightsAndWords) {
    const u32 weights[11] = {0, 2, 2, 3, 0, 1, 2, 4, 5, 5, 0};
    for (u32 level = 0; level <= 10; ++level) EXPECT_EQ(TagLevelLookup(level), weights[level]) << level;
    EXPECT_EQ(TagLevelLookup(0xFFFFFFFFu), 0u);

    u32 word = 0;
    TagEncode(&word, 3, 5);
    EXPECT_EQ(word, 3u + (5u << 8));
    u32 a = 0;
    u32 b = 0;
    TagSplit(word, &a, &b);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 9u);
    TagDecodeLevels(word, &a, &b);
    EXPECT_EQ(a, 3u);  // weight of level 3
    EXPECT_EQ(b, 5u);  // weight of level 9
    TagSplit(2u, &a, &b);
    EXPECT_EQ(b, 0u);  // no field-B code: no level

    const u8 bytes[6] = {3, 2, 1, 9, 250, 7};
    u32 words[6] = {};
    TagBytesToWords(bytes, words);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(words[i], bytes[i]);
    words[4] = 0x1FF;
    u8 back[6] = {};
    TagWordsToBytes(words, back);
    EXPECT_EQ(back[4], 0xFF);
    EXPECT_EQ(back[5], 7);
}

}  // namespace

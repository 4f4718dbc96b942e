// The image tag: a message in bit 0 of the pixels of an 8-bit image, so that
// it travels with the image wherever the image goes.
//
// Row 0 is the header (positions counted back from its end):
//   0 .. cols - 9   marker, bit 0 = index & 1 (0 at even, 1 at odd pixels)
//   cols - 8, - 7   field A: levels 1-4
//   cols - 6        map flag
//   cols - 5 .. - 3 field B: levels 5-9, code level - 4 as b0 + 2 b1 + 4 b2
//   cols - 2, - 1   not used
// From pixel cols on, bit 0 is the map: 1 = usable, 0 = marked.
//
// An image of 8 columns or fewer has no room for a marker: it never carries a
// tag (the writer leaves it alone, the reader finds none).
#include "preprocess/preprocess_api.h"

namespace {

constexpr u32 kLevelCount = 9;
constexpr u32 kTagLevelTable[kLevelCount] = {2, 2, 3, 0, 1, 2, 4, 5, 5};

// Field A bits (pixels cols - 8, cols - 7) of levels 1..4.
constexpr u8 kFieldA[4][2] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};

u32 Bit(const u8* image, u64 index) { return image[index] & 1u; }

void SetBit(u8* image, u64 index, u32 bit) { image[index] = static_cast<u8>((image[index] & 0xFEu) | (bit & 1u)); }

bool CanCarryTag(const u8* image, u32 rows, u32 cols) {
    return image != nullptr && rows > 0 && cols >= IMAGE_TAG_MIN_COLS;
}

bool MarkerPresent(const u8* image, u32 cols) {
    for (u32 i = 0; i + IMAGE_TAG_MARKER_BACK <= cols; ++i) {
        if (Bit(image, i) != (i & 1u)) return false;
    }
    return true;
}

// Field-A level read back: 1 for bits 1,0; 2 for 1,1; 3 for 0,1; 0 for 0,0.
u32 ReadLevelA(const u8* image, u32 cols) {
    const u32 first = Bit(image, cols - IMAGE_TAG_LEVEL_A_BACK);
    const u32 second = Bit(image, cols - IMAGE_TAG_LEVEL_A_BACK + 1);
    if (first == 1) return second == 1 ? 2u : 1u;
    return second == 1 ? 3u : 0u;
}

u32 ReadCodeB(const u8* image, u32 cols) {
    const u32 at = cols - IMAGE_TAG_LEVEL_B_BACK;
    return Bit(image, at) + 2 * Bit(image, at + 1) + 4 * Bit(image, at + 2);
}

}  // namespace

extern "C" {

void WriteImageTag(u8* image, const u8* map, u32 rows, u32 cols, u32 level, u32 mapFlag) {
    if (level == 0 || !CanCarryTag(image, rows, cols)) return;
    if (!MarkerPresent(image, cols)) {
        for (u32 i = cols - 8; i < cols; ++i) SetBit(image, i, 0);
        for (u32 i = 0; i + IMAGE_TAG_MARKER_BACK <= cols; ++i) SetBit(image, i, i & 1u);
    }
    const u32 fieldA = cols - IMAGE_TAG_LEVEL_A_BACK;
    const u32 fieldB = cols - IMAGE_TAG_LEVEL_B_BACK;
    if (level >= 1 && level <= 4) {
        SetBit(image, fieldA, kFieldA[level - 1][0]);
        SetBit(image, fieldA + 1, kFieldA[level - 1][1]);
    } else if (level >= 5 && level <= kLevelCount) {
        const u32 code = level - 4;
        for (u32 b = 0; b < 3; ++b) SetBit(image, fieldB + b, (code >> b) & 1u);
    } else {
        SetBit(image, fieldA, 0);
        SetBit(image, fieldA + 1, 0);
        for (u32 b = 0; b < 3; ++b) SetBit(image, fieldB + b, 0);
    }
    if (mapFlag == 0 || map == nullptr) return;
    const u32 flagAt = cols - IMAGE_TAG_MAP_FLAG_BACK;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (Bit(image, flagAt) == 0) {
        SetBit(image, flagAt, 1);
        for (u64 i = cols; i < pixels; ++i) SetBit(image, i, map[i] == 0 ? 1u : 0u);
    } else {
        // A map is there already: the areas of both maps add up.
        for (u64 i = cols; i < pixels; ++i) {
            if (map[i] != 0) SetBit(image, i, 0);
        }
    }
}

u32 ReadImageTag(const u8* image, u8** map, u32 rows, u32 cols, u32* tagWord) {
    if (!CanCarryTag(image, rows, cols) || !MarkerPresent(image, cols)) return 0;
    if (tagWord != nullptr) TagEncode(tagWord, ReadLevelA(image, cols), ReadCodeB(image, cols));
    if (Bit(image, cols - IMAGE_TAG_MAP_FLAG_BACK) == 0 || map == nullptr) return 0;
    const u64 pixels = static_cast<u64>(rows) * cols;
    if (pixels > 0xFFFFFFFFu) return 0;
    auto* out = static_cast<u8*>(ApiMalloc(static_cast<u32>(pixels)));
    if (out == nullptr) return 0;
    for (u64 i = 0; i < pixels; ++i) out[i] = i < cols ? 1u : static_cast<u8>(Bit(image, i));
    *map = out;
    return 1;
}

u32 TagLevelLookup(u32 level) { return level >= 1 && level <= kLevelCount ? kTagLevelTable[level - 1] : 0; }

void TagSplit(u32 tagWord, u32* levelA, u32* levelB) {
    const u32 code = (tagWord >> IMAGE_TAG_LEVEL_B_SHIFT) & IMAGE_TAG_LEVEL_B_MASK;
    if (levelA != nullptr) *levelA = tagWord & IMAGE_TAG_LEVEL_A_MASK;
    if (levelB != nullptr) *levelB = code != 0 ? code + 4 : 0;
}

void TagDecodeLevels(u32 tagWord, u32* weightA, u32* weightB) {
    u32 levelA = 0;
    u32 levelB = 0;
    TagSplit(tagWord, &levelA, &levelB);
    if (weightA != nullptr) *weightA = TagLevelLookup(levelA);
    if (weightB != nullptr) *weightB = TagLevelLookup(levelB);
}

void TagEncode(u32* word, u32 levelA, u32 levelB) {
    if (word != nullptr) *word = levelA + (levelB << IMAGE_TAG_LEVEL_B_SHIFT);
}

void TagBytesToWords(const u8* bytes, u32* words) {
    if (bytes == nullptr || words == nullptr) return;
    for (u32 i = 0; i < ICR_HEADER_WORDS; ++i) words[i] = bytes[i];
}

void TagWordsToBytes(const u32* words, u8* bytes) {
    if (bytes == nullptr || words == nullptr) return;
    for (u32 i = 0; i < ICR_HEADER_WORDS; ++i) bytes[i] = static_cast<u8>(words[i]);
}

}  // extern "C"

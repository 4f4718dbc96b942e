// Image samples: unpacking of the packed 12-bit pixels and the
// restructuring per chip layout.
#include "sensor/image_sample.h"

#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

// Bytes of the pixels of a frame packed without gaps.
u32 PackedBytes(u32 pixels) { return pixels * 3u / 2u; }

// One 6-byte group: four pixels.
inline void UnpackGroup(const u8* b, u16 s[4]) {
    // The high nibble of b0 belongs to the second pixel: b0 = 0x21, b1 = 0x34 and b3 = 0x56 give
    // s0 = 0x134 and s1 = 0x562.
    s[0] = static_cast<u16>((b[0] & 0x0Fu) * 256u + b[1]);
    s[1] = static_cast<u16>(b[3] * 16u + (b[0] >> 4));
    // The second pair mirrors the first around b5, so the bytes are not consumed in sequence and a
    // group can't be decoded until its six bytes are there.
    s[2] = static_cast<u16>((b[5] & 0x0Fu) * 256u + b[2]);
    s[3] = static_cast<u16>(b[4] * 16u + (b[5] >> 4));
}

// One 4-byte short group: two pixels (b2 is not used).
inline void UnpackShortGroup(const u8* b, u16 s[2]) {
    s[0] = static_cast<u16>((b[0] & 0x0Fu) * 256u + b[1]);
    s[1] = static_cast<u16>(b[3] * 16u + (b[0] >> 4));
}

// SorvelG: each of the imageCols lines holds one column of imageRows pixels
// packed in 6-byte groups, the last two pixels in a short group; the image
// is the transpose.
u32 RestructSorvelG(const FingerPrintInfo* info, u16* image, const u8* packed, u32 byteCount) {
    const u32 cols = info->imageCols;
    const u32 rows = info->imageRows;
    const u32 used = rows * 3u / 2u + 1u;  // 13 groups and a short one for 54 rows
    // Rows must leave a remainder of two after the four-pixel groups, because the short group
    // supplies exactly two. For 54 rows used is 81 + 1 = 82, which fits the 84-byte line.
    if (rows % 4u != 2u || byteCount != cols * SORVEL_G_LINE_BYTES || used > SORVEL_G_LINE_BYTES) {
        WQ_INVALID_PARAM();
        return IMAGE_RESTRUCT_INVALID_PARAM;
    }
    // Both work buffers are obtained before the image is written, so running out of memory leaves
    // it unchanged.
    u8* gathered = static_cast<u8*>(galloc(static_cast<size_t>(cols) * used));
    u16* columns = static_cast<u16*>(galloc(static_cast<size_t>(cols) * rows * sizeof(u16)));
    if (gathered == nullptr || columns == nullptr) {
        gfree(gathered);
        gfree(columns);
        return IMAGE_RESTRUCT_NO_MEMORY;
    }
    // Drops the unused tail of each line, two bytes for 54 rows, so p can run through the columns
    // without skipping.
    for (u32 c = 0; c < cols; ++c) memcpy(gathered + c * used, packed + c * SORVEL_G_LINE_BYTES, used);
    const u8* p = gathered;
    u32 k = 0;
    while (k < cols * rows) {
        // With 54 rows, k = 52 is where 13 full groups end. The short group brings k to 54 and p
        // forward by 4, to the first byte of the next column.
        if (k % rows == rows - 2u) {
            UnpackShortGroup(p, &columns[k]);
            p += 4;
            k += 2;
        } else {
            UnpackGroup(p, &columns[k]);
            p += 6;
            k += 4;
        }
    }
    for (u32 r = 0; r < rows; ++r) {
        // Swaps the two indexes: with 176 columns, pixel 2 of column 1 moves from columns[56] to
        // image[353].
        for (u32 c = 0; c < cols; ++c) image[r * cols + c] = columns[c * rows + r];
    }
    gfree(gathered);
    gfree(columns);
    return IMAGE_RESTRUCT_OK;
}

// DunmereHS: the first 96 bytes of every 132-byte line form the column
// layout; the rest of each line is dropped.
u32 RestructDunmereHS(u16* image, const u8* packed, u32 byteCount) {
    if (byteCount != IMAGE_COLUMN_LAYOUT_COLS * DUNMERE_HS_LINE_BYTES) {
        WQ_INVALID_PARAM();
        return IMAGE_RESTRUCT_INVALID_PARAM;
    }
    // 80 lines of 96 bytes make 7680, exactly the most that ImageUnpackA accepts, so nothing is
    // cut.
    const u32 size = IMAGE_COLUMN_LAYOUT_COLS * DUNMERE_HS_LINE_USED;
    u8* frame = static_cast<u8*>(galloc(size));
    if (frame == nullptr) return IMAGE_RESTRUCT_NO_MEMORY;
    for (u32 line = 0; line < IMAGE_COLUMN_LAYOUT_COLS; ++line) {
        memcpy(frame + line * DUNMERE_HS_LINE_USED, packed + line * DUNMERE_HS_LINE_BYTES, DUNMERE_HS_LINE_USED);
    }
    ImageUnpackA(frame, image, size);
    gfree(frame);
    return IMAGE_RESTRUCT_OK;
}

// ImageUnpackA writes with a fixed 64 by 80 geometry. An image with other dimensions would be
// filled wrongly or overrun, so callers test this first.
bool ColumnLayoutGeometry(const FingerPrintInfo* info) {
    return info->imageCols == IMAGE_COLUMN_LAYOUT_COLS && info->imageRows == IMAGE_COLUMN_LAYOUT_ROWS;
}

}  // namespace

extern "C" {

u32 ImageSampleSizeOf(const FingerPrintInfo* info) {
    if (info == nullptr) return 0;
    // For 176 columns this is 176 * 84 + 4 = 14788. The padding of each line is counted because it
    // is part of the delivered frame.
    if (info->chipType == CHIP_TYPE_SORVEL_G) return info->imageCols * SORVEL_G_LINE_BYTES + IMAGE_SAMPLE_CRC_SIZE;
    if (info->chipType == CHIP_TYPE_DUNMERE_HS) return DUNMERE_HS_SAMPLE_SIZE;
    return PackedBytes(static_cast<u32>(info->imageCols) * info->imageRows) + IMAGE_SAMPLE_CRC_SIZE;
}

u32 ImageLayoutSupported(const FingerPrintInfo* info) {
    if (info == nullptr) return 0;
    // These cases mirror the switch in ImageRestructInterface; a chip added to one needs adding to
    // the other.
    switch (info->chipType) {
        case CHIP_TYPE_SORVEL_F:
        case CHIP_TYPE_SORVEL_FN_HV:
        case CHIP_TYPE_SORVEL_FN:
        case CHIP_TYPE_SORVEL_G:
            return 1;
        case CHIP_TYPE_SORVEL_H:
        case CHIP_TYPE_SORVEL_HU_HV:
        case CHIP_TYPE_DUNMERE_HS:
            return ColumnLayoutGeometry(info) ? 1 : 0;
        default:
            return 0;
    }
}

void ImageUnpack12Bit(const u8* packed, u16* out, u32 byteCount) {
    if (packed == nullptr || out == nullptr) return;
    // Stops before an incomplete group, so up to five trailing bytes are ignored.
    for (u32 i = 0; i + 6 <= byteCount; i += 6, out += 4) UnpackGroup(packed + i, out);
}

void ImageUnpackA(const u8* packed, u16* out, u32 byteCount) {
    if (packed == nullptr || out == nullptr) return;
    const u32 limit = PackedBytes(IMAGE_COLUMN_LAYOUT_COLS * IMAGE_COLUMN_LAYOUT_ROWS);
    // Clamping keeps k below 5120, the pixel count of the fixed layout, so the writes stay within
    // that image.
    if (byteCount > limit) byteCount = limit;
    u32 k = 0;
    for (u32 i = 0; i + 6 <= byteCount; i += 6) {
        u16 s[4];
        UnpackGroup(packed + i, s);
        for (u16 v : s) {
            // Pixel 65 is the second of column 1, so it lands at 1 * 80 + 1 = 81.
            out[(k % IMAGE_COLUMN_LAYOUT_ROWS) * IMAGE_COLUMN_LAYOUT_COLS + k / IMAGE_COLUMN_LAYOUT_ROWS] = v;
            ++k;
        }
    }
}

u32 ImageRestructInterface(const FingerPrintInfo* info, u16* image, const u8* packed, u32 byteCount) {
    WQ_ENTER();
    if (info == nullptr || image == nullptr || packed == nullptr) return IMAGE_RESTRUCT_INVALID_PARAM;
    u32 ret = IMAGE_RESTRUCT_OK;
    const u32 plain = PackedBytes(static_cast<u32>(info->imageCols) * info->imageRows);
    switch (info->chipType) {
        case CHIP_TYPE_SORVEL_F:
        case CHIP_TYPE_SORVEL_FN_HV:
        case CHIP_TYPE_SORVEL_FN:
            // The size must also be whole groups, otherwise ImageUnpack12Bit would skip the tail
            // and leave the last pixels unset.
            if (byteCount != plain || plain % 6u != 0) {
                WQ_INVALID_PARAM();
                ret = IMAGE_RESTRUCT_INVALID_PARAM;
                break;
            }
            ImageUnpack12Bit(packed, image, byteCount);
            break;
        case CHIP_TYPE_SORVEL_G:
            ret = RestructSorvelG(info, image, packed, byteCount);
            break;
        case CHIP_TYPE_SORVEL_H:
        case CHIP_TYPE_SORVEL_HU_HV:
            if (!ColumnLayoutGeometry(info) || byteCount != plain) {
                WQ_INVALID_PARAM();
                ret = IMAGE_RESTRUCT_INVALID_PARAM;
                break;
            }
            ImageUnpackA(packed, image, byteCount);
            break;
        case CHIP_TYPE_DUNMERE_HS:
            // The geometry is checked here because RestructDunmereHS gets no chip description; it
            // checks the byte count itself.
            if (!ColumnLayoutGeometry(info)) {
                WQ_INVALID_PARAM();
                ret = IMAGE_RESTRUCT_INVALID_PARAM;
                break;
            }
            ret = RestructDunmereHS(image, packed, byteCount);
            break;
        default:
            // No layout is known for these chips: a frame of theirs cannot
            // be turned into an image, and saying so keeps a caller from
            // taking whatever the image held for a capture.
            WQ_LOGE("not implemented");
            ret = IMAGE_RESTRUCT_NOT_IMPLEMENTED;
            break;
    }
    WQ_EXIT();
    return ret;
}

void NavImageRestruct(const u16* image, u16 imageWidth, u16* nav, i32 rows, i32 cols, u32 rowStart, i32 colStart,
                      u32 rowStep) {
    // Rejecting counts below 1 matters for the casts below, where a negative value would turn into
    // a huge size.
    if (image == nullptr || nav == nullptr || rows < 1 || cols < 1) return;
    for (i32 i = 0; i < rows; ++i) {
        // With rowStart 4, rowStep 2, width 80 and colStart 5, window row 3 starts at (4 + 3 * 2)
        // * 80 + 5 = 805. The size_t casts keep the product from wrapping at 32 bits where size_t
        // is wider.
        const u16* src = image + (static_cast<size_t>(rowStart) + static_cast<size_t>(i) * rowStep) * imageWidth +
                         static_cast<size_t>(colStart);
        memcpy(nav + static_cast<size_t>(i) * static_cast<size_t>(cols), src, static_cast<size_t>(cols) * sizeof(u16));
    }
}

}  // extern "C"

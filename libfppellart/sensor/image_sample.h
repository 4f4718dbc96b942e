// Image samples: the packed 12-bit frames the MCU delivers, their sizes per
// chip, and the restructuring of each chip's scan order into a row-major
// image; the NAV window cut.
//
// A sample is the packed pixels followed by the CRC-32/MPEG-2 of them,
// stored as bits 15-8, 7-0, 31-24, 23-16. Every 6 bytes b0..b5 hold four
// 12-bit pixels:
//   s0 = (b0 & 0x0F) * 256 + b1    s1 = b3 * 16 + (b0 >> 4)
//   s2 = (b5 & 0x0F) * 256 + b2    s3 = b4 * 16 + (b5 >> 4)
// and a short group of 4 bytes (SorvelG only) holds s0 and s1 (b2 unused).
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_SAMPLE_CRC_SIZE 4u
#define IMAGE_PIXEL_MAX 4095u

// Chip types (FingerPrintInfo chipType) by layout.
#define CHIP_TYPE_SORVEL_F 0u
#define CHIP_TYPE_SORVEL_G 2u
#define CHIP_TYPE_SORVEL_L 3u
#define CHIP_TYPE_SORVEL_FN_HV 9u
#define CHIP_TYPE_SORVEL_H 10u
#define CHIP_TYPE_SORVEL_FN 11u
#define CHIP_TYPE_DUNMERE_HS 12u
#define CHIP_TYPE_SORVEL_HU_HV 13u

// SorvelG: 176 lines (one per column) of 84 bytes, 82 of them used.
#define SORVEL_G_LINE_BYTES 84u
#define SORVEL_G_SAMPLE_SIZE 14788u
// DunmereHS: 80 lines of 132 bytes, the first 96 (64 pixels) used.
#define DUNMERE_HS_LINE_BYTES 132u
#define DUNMERE_HS_LINE_USED 96u
#define DUNMERE_HS_SAMPLE_SIZE 10564u
// The column layout of SorvelH, SorvelHuHv and DunmereHS: 80 columns of 64.
#define IMAGE_COLUMN_LAYOUT_ROWS 64u
#define IMAGE_COLUMN_LAYOUT_COLS 80u

// ImageRestructInterface results.
#define IMAGE_RESTRUCT_OK 0u
#define IMAGE_RESTRUCT_INVALID_PARAM 0xFFEFFFFFu  // NULL argument or a byte count that is not the layout's
#define IMAGE_RESTRUCT_NO_MEMORY 0xFFEFFFFBu
#define IMAGE_RESTRUCT_NOT_IMPLEMENTED 0xFFEFFFFEu  // no layout known for the chip type

// Bytes of a packed frame with its CRC as the chip delivers it: the
// layout's own size for SorvelG and DunmereHS, else cols x rows x 3 / 2 + 4.
u32 ImageSampleSizeOf(const FingerPrintInfo* info);
// 1 when frames of this chip can be restructured.
u32 ImageLayoutSupported(const FingerPrintInfo* info);

// Unpacks byteCount bytes (whole 6-byte groups) into consecutive pixels.
void ImageUnpack12Bit(const u8* packed, u16* out, u32 byteCount);
// The same, pixel k to out[(k mod 64) * 80 + k / 64]: the packed frame
// holds columns of 64 pixels, the result is row-major and 80 wide.
// byteCount is at most 7680.
void ImageUnpackA(const u8* packed, u16* out, u32 byteCount);
// Restructures a packed frame (without its CRC) into the row-major image of
// imageCols x imageRows pixels by the chip type. byteCount must be the
// layout's packed size. Returns an IMAGE_RESTRUCT_ code; on failure the
// image is left as it was.
u32 ImageRestructInterface(const FingerPrintInfo* info, u16* image, const u8* packed, u32 byteCount);
// Copies a window of rows x cols pixels into nav, row after row: window row
// i is image row rowStart + i * rowStep (of imageWidth pixels), from column
// colStart. Nothing is copied for a NULL pointer or rows below 1; the
// caller keeps the window inside the image.
void NavImageRestruct(const u16* image, u16 imageWidth, u16* nav, i32 rows, i32 cols, u32 rowStart, i32 colStart,
                      u32 rowStep);

#ifdef __cplusplus
}
#endif

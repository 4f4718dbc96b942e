// Image toolkit shared by preprocessing and matching: the numbered kernel
// table and separable filtering, box means and integral sums, sliding
// minimum and maximum, the ridge-orientation map, connected-component
// labelling, a top-k pick, an unsigned sort and the checksums.
//
// All integer: 16-bit images are ImageBuffers of element size 2 holding
// unsigned pixels unless a routine says otherwise; sizes are rows x columns,
// row-major. Nothing here logs or locks; the only state is the running value
// of Crc32MsbUpdate (g_toolkitChecksums, at the end).
#pragma once

#include "common/wq_types.h"
#include "preprocess/alg_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// Packed matrix type of a 16-bit single-channel image (depth code 2 in bits
// 0-2, channels - 1 in bits 3-11, marker bits above).
#define ALG_TYPE_U16C1 0x42FF0002u

// Kernel table: symmetric 1-D kernels, Q16 coefficients summing to 65536
// (65535 for the box kernels 6 and 8). Ids 0-10, 100-105, 200-208, 300-308.
// Each entry is 16 words: the tap count, then the coefficients.
#define KERNEL_WORDS 16
// The entry of a kernel id, or NULL for an id the table does not hold.
const s32* KernelTableEntry(s32 id);

// A kernel made at run time: u32 1, tap count, packed type, coefficients
// (heap, released with GaussKernelRelease).
typedef struct KernelRecord {
    u32 one;
    u32 length;
    u32 typeCode;
    s32* coefficients;
} KernelRecord;

// Sampled Gaussian of length taps centred on tap (length - 1) / 2 (one more
// tap right of centre for an even length); sigma Q16 of any sign, 0 gives a
// delta. Weights FixedExpNegInv(p^2 x (2^48 / (2 sigma^2))), then each
// rescaled to (w x 65536 + total / 2) / total, rounded to nearest: within 2
// units of the normalised sampled Gaussian (the sum may differ from 65536 by
// up to length / 2). Length 0 or no memory: no coefficients (length 0).
KernelRecord GaussKernelMake(u32 typeCode, u32 length, s32 sigma);
void GaussKernelRelease(KernelRecord* kernel);

// PackU32Pair(low, high) = low | high << 32.
u64 PackU32Pair(u32 low, u32 high);
// Does nothing (kept for callers that assert).
void AssertStub(s32 condition);

// Separable filter of a 16-bit image, along every row, then along every
// column of the result; dest may be source. window = PackU32Pair(width,
// height), halves read as signed. Kernel id >= 0: the table kernel (the
// window only matters as 1 x 1); id < 0: Gaussians of window width and sigma
// along rows, window height and sigma2 along columns (Q16). A 1 x 1 window,
// or a window with a half <= 0 and a negative id, copies the source. Each
// output = (sum of sample x coefficient) >> 16, floored, at most 65535; the
// image is mirrored at its edges without repeating the edge pixel (a
// one-pixel line repeats its pixel). When the destination's size differs it
// takes the source's header first, provided its block is large enough.
// Nothing happens for images of another element size, a too small
// destination or an id the table does not hold.
void FilterSeparable(const ImageBuffer* source, ImageBuffer* dest, u64 window, s32 kernelId, u32 sigma, u32 sigma2);

// Mean over the (2hx + 1) x (2hy + 1) window around each pixel, hx, hy = the
// half sizes capped at 15; pixels read as signed 16-bit, mirrored at the
// edges as above; output = (window sum x floor(65536 / area)) >> 16, floored
// (so never above the exact mean), stored as 16 bits. dest may be source and
// takes the source's header like FilterSeparable. 0, ALG_ERR_NULL,
// ALG_ERR_ELEMENT_SIZE (element size not 2, or dest too small),
// ALG_ERR_NO_MEMORY.
u32 BoxMean16(const ImageBuffer* source, ImageBuffer* dest, u32 halfWidth, u32 halfHeight);

// Sum over columns x0..x1 and rows y0..y1 from an inclusive integral image
// of height x width (I[y][x] = sum of rows 0..y, columns 0..x), modulo 2^32.
// A rectangle starting at row 0 or column 0 is summed from row 1 or column
// 1. 0 when x0 < 0, y0 < 0, x1 >= width, y1 >= height or integral is NULL,
// and for the inverted rectangles that would read outside the image (x1 or
// y1 negative, x0 > width or y0 > height).
u32 BoxSumIntegral(const u32* integral, s32 x0, s32 y0, s32 x1, s32 y1, s32 height, s32 width);

// Minimum and maximum over samples p - 6 .. p + 5 of each row (SlidingMinMax16)
// or column (SlidingMinMaxVertical16), clipped to the line; the last five
// positions of a line use p - 5 .. the end. Unsigned samples; the outputs
// are separate from the plane. 0, ALG_ERR_NULL or ALG_ERR_NO_MEMORY (no work
// line).
u32 SlidingMinMax16(const u16* plane, u32 rows, u32 cols, u16* minimum, u16* maximum);
u32 SlidingMinMaxVertical16(const u16* plane, u32 rows, u32 cols, u16* minimum, u16* maximum);

// Ridge orientation per pixel, 0..179: the doubled-angle Sobel structure
// tensor summed over rows y - 6 .. y + 6 and columns x - 6 .. x + 6 (both
// limited to 1 .. size - 1), its angle by Atan2Cordic, mapped as
// d = (angle x 7334) >> 20 (floored degrees), 180 - (d - 135 when >= 1, else
// d + 45). Flat areas give 45. 0, ALG_ERR_NULL or ALG_ERR_NO_MEMORY.
u32 LocalRidgeMap(const u8* image, u8* orientation, u32 cols, u32 rows);

// Label value of a pixel labelling never reached.
#define LABEL_UNVISITED 0xFFFFFFFFu

// Connected components of the non-zero pixels (connectivity 4 or 8),
// numbered from 1 in scan order of their first pixel; background pixels 0.
// Labelling stops after component 71 and returns 71; pixels it did not reach
// keep LABEL_UNVISITED. Returns the number of components, or -1 for a bad
// connectivity, a NULL pointer or no memory.
s32 LabelComponents(const u8* image, u32 rows, u32 cols, u32* labels, s32 connectivity);

// As LabelComponents inside columns left .. cols - left - 1 and rows
// top .. rows - top - 1 (pixels outside stay LABEL_UNVISITED), with
// connectivityLeft = PackU32Pair(connectivity, left) and topLimit =
// PackU32Pair(top, label limit). areas[L] receives the pixel count of
// component L (areas[0] = 0); labelling stops after the first component
// whose label exceeds the limit and returns that label, so areas needs
// limit + 2 entries.
s32 LabelComponentsStats(const u8* image, u32 rows, u32 cols, u32* labels, u32* areas, u64 connectivityLeft,
                         u64 topLimit);

// Labels the pixels above 200 with 8-connectivity; the count as above.
s32 LabelBrightAreas(const u8* image, u32 rows, u32 cols, u32* labels);

// k (1..10, else nothing) picks: each the first index 0..last with the
// largest value strictly above floor (signed comparison), written to
// indices[i] (left unchanged when none). A picked index above 0 is left out
// of later picks; index 0 is not. values is unchanged at the end.
void TopValues(u32* values, s32 last, u32* indices, s32 k, s32 floor);

// Ascending in place: quicksort with the first element as pivot (Hoare
// partition; the smaller part recursed, so the stack stays logarithmic).
void QuickSortU32(u32* values, u32 count);

// Checksums, exact. A count <= 0 or NULL bytes leave the value as it is.
// Reflected CRC-32, polynomial 0xEDB88320, the caller's start value, no final
// complement (start 0xFFFFFFFF: CRC-32/JAMCRC).
u32 Crc32Update(u32 initial, const u8* bytes, s32 count);
// The MSB-first CRC-32 table (polynomial 0x04C11DB7) is a compile-time
// constant; kept for callers that initialise it first.
void Crc32MsbTableInit(void);
// CRC-32/MPEG-2 over everything fed so far (a running value that starts at
// 0xFFFFFFFF); the running value is returned.
u32 Crc32MsbUpdate(const u8* bytes, u16 count);
// The same over 16-bit words, high byte first.
u32 Crc32MsbUpdate16(const u16* words, u16 count);
// Reflected CRC-16, polynomial 0xA001 (start 0: CRC-16/ARC; 0xFFFF:
// CRC-16/MODBUS).
u16 Crc16ArcUpdate(u16 initial, const u8* bytes, s32 count);
// CRC-16/GSM (polynomial 0x1021, start 0, result complemented; 0xFFFF for 0
// bytes).
u16 Crc16GsmTable(const u8* bytes, u16 count);
// Sum of the bytes modulo 2^16.
u16 Sum16(const u8* bytes, u32 count);

#ifdef __cplusplus
}

// The toolkit's only process-wide state: the running value of Crc32MsbUpdate
// (0xFFFFFFFF at load). Tests restart it with ChecksumStateReset.
struct ToolkitChecksumState {
    u32 msbCrc;
};
constinit inline ToolkitChecksumState g_toolkitChecksums = {0xFFFFFFFFu};
inline void ChecksumStateReset(void) { g_toolkitChecksums.msbCrc = 0xFFFFFFFFu; }
#endif

// Image records of the algorithm side: the image that crosses the adapter
// boundary (AlgImage), the quality/coverage pair, the algorithm's own owned
// pixel buffer (ImageBuffer) and the toolkit's status codes.
//
// Conventions of every preprocessing and matching source: see README.md in
// this folder.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Toolkit status codes (u32).
#define ALG_OK 0u
#define ALG_ERR_NO_IMAGE 0x80000001u      // required input image missing
#define ALG_ERR_NULL 0x80000002u          // null pointer or empty handle
#define ALG_ERR_ELEMENT_SIZE 0x80000003u  // wrong element size, or no usable pixels
#define ALG_ERR_NO_MEMORY 0x80000004u     // out of memory

// Largest image of any sensor model: 140 x 140 pixels.
#define ALG_MAX_SIDE 140u
#define ALG_MAX_PIXELS 19600u

// Pixel formats of AlgImage.
#define ALG_FORMAT_RAW16 0x110u  // 16-bit pixels holding 12-bit values
#define ALG_FORMAT_U8 0x108u     // 8-bit image

// The image handed between the adapter and the algorithm. The caller owns it
// and its pixels.
typedef struct AlgImage {
    u8* data;         // row-major pixels
    u16 width;        // columns (read as signed 16-bit)
    u16 height;       // rows
    u16 reserved;
    u16 format;       // ALG_FORMAT_*
    u32 extra;        // passed through
    u32 byteCount;    // bytes at data
    u16 frameCount;   // frames (1)
    u32 sensorId;     // 24-bit sensor identity
    void* rawCopy;    // the adapter's own copy of the raw frame, not read
    u8 quality;       // 0..100, written by the algorithm
    u8 coverage;      // 0..100, written by the algorithm
} AlgImage;

// Result of a quality measurement: coverage first.
typedef struct QualityCoverage {
    u32 coverage;  // 0..100
    u32 quality;   // 0..100
} QualityCoverage;

// The algorithm's own image: one heap block, header then pixels.
typedef struct ImageBuffer {
    u32 width;
    u32 height;
    s32 stride;       // width * elementSize; -1 for a one-bit image
    u32 byteSize;     // bytes of pixel data
    u32 elementSize;  // 1, 2 or 4; 8 means one bit per pixel
    u8* data;         // the pixels, inside the same block behind the header
} ImageBuffer;

#define IMAGE_BUFFER_ONE_BIT 8u

// New buffer (pixels not cleared), or NULL when memory runs out.
ImageBuffer* ImageBufferCreate(u32 width, u32 height, u32 elementSize);
// Frees *handle and clears it; ALG_ERR_NULL for a null or empty handle.
u32 ImageBufferFree(ImageBuffer** handle);
// Copies source into *handle, replacing the block when it is too small.
void ImageBufferCopy(const ImageBuffer* source, ImageBuffer** handle);
void ImageBufferSetHeader(ImageBuffer* header, u32 width, u32 height, u32 elementSize);
u32 ImageBufferAssign(ImageBuffer** handle, const u8* bytes, u32 width, u32 height);

// Bit-depth converters; the pixel count comes from the 8-bit buffer.
void ImageU16ToU8(const ImageBuffer* source16, ImageBuffer* dest8);
void ImageU8ToU16(const ImageBuffer* source8, ImageBuffer* dest16);

// Memory wrappers of the algorithm interface (plain forwards).
void* ApiMalloc(u32 size);
void* ApiMallocAlt(u32 size);
void ApiFree(void* p);
void ApiFreeAlt(void* p);
s32 ApiMemcmp(const void* a, const void* b, u32 size);
void* ApiMemcpy(void* dest, const void* src, u32 size);
void* ApiMemset(void* dest, s32 value, u32 size);
void AlgNop1(void);
void AlgNop2(void);

#ifdef __cplusplus
}
#endif

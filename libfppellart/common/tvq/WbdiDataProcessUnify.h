// The adapter layer's geometry and image part: the current chip's geometry
// with the layer's image and NAV buffers (TeeParam), the parse of a packed
// frame into the chip's image, the NAV window cut, and a bounded copy.
//
// TeeParam is process-wide and serves one capture at a time; its lock is
// held inside each operation, so a parse on the MCU's pool thread and a NAV
// cut or a re-initialisation on the capture logic's thread never overlap.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVQ_OK 0u
#define TVQ_ERR_INVALID_PARAM 0xFF6FFFFEu
#define TVQ_ERR_NO_MEMORY 0xFF6FFFFDu
#define TVQ_ERR_NO_ROOM 0xFF6FFFFCu      // TvqCopyData: the data does not fit
#define TVQ_ERR_CRC 0xFF6FFFFBu
#define TVQ_ERR_REFUSED 0xFF6FFFFAu      // an image frame that must not be taken (below)
#define TVQ_ERR_ALGORITHM 0xFF6FFFF9u    // the algorithm's routine failed
#define TVQ_ERR_PARAM_NULL 0xFFEFFFFFu   // InitTEEParam without a chip record

typedef struct TeeParam {
    FingerPrintInfo info;  // the current chip
    u32 imageBytes;        // imageCols x imageRows x 2
    u32 navBytes;          // navCols x navRows x 2
    u8* imageBuffer;       // image of the last TvqFpParseImage
    u8* navBuffer;
    u8* spareBuffer;
} TeeParam;

// Takes the chip's geometry and (re)allocates the three buffers for it.
// TVQ_OK, TVQ_ERR_PARAM_NULL for NULL, TVQ_ERR_NO_MEMORY.
u32 InitTEEParam(const FingerPrintInfo* info);
// Frees the buffers and forgets the chip; TVQ_OK.
u32 ReleaseTEEParam(void);
// A copy of the current chip's record (zeroed before InitTEEParam).
void TvqGetChipInfo(FingerPrintInfo* out);

// Turns the packed frame of one image message into the chip's image and
// copies outLength bytes of it to out.
//
// Where the frame comes from: while the TLS link to the MCU is up, images
// travel only inside TLS records, and the frame is the decrypted copy the
// link's reader kept of the message being parsed; that copy must have the
// message's length. Without a TLS session the frame is the message's own
// sample. A plain frame while TLS is up, or a copy of another length, is
// refused (TVQ_ERR_REFUSED); the copy is consumed in every case.
//
// The frame must be the chip's sample size (TeeParam's chip) with its
// CRC-32/MPEG-2 (TVQ_ERR_CRC), and outLength at most the image size.
// Returns TVQ_OK, a TVQ_ERR_ code or the restructuring's error code.
u32 TvqFpParseImage(const u8* sample, u32 length, u32 outLength, u8* out);

// Cuts the window of rows x cols pixels (window row i = image row
// rowStart + i * rowStep of width pixels, from column colStart) out of the
// image of the last TvqFpParseImage into the NAV buffer and copies the NAV
// bytes to out. The frame is not read. The window must lie inside the image
// and fit the NAV frame, and outSize must hold the NAV bytes.
u32 TvqFpParseNav(const u8* frame, u32 frameSize, u16 width, u8* out, u32 outSize, i32 rows, i32 cols, u32 rowStart,
                  i32 colStart, u32 rowStep);

// The F-series count block of the broken-pixel check: the two raw frames'
// image record, and the count the algorithm leaves.
typedef struct FSerBrokenCountParam {
    u16 cols;
    u16 rows;
    u16 reserved;
    u16 format;      // 0x110: raw 16-bit frames
    u8 extra;
    u32 frameBytes;  // cols x rows x 2
    u16 frameCount;  // 1
    u32 chipType;
    u32 count;       // broken pixels (out)
} FSerBrokenCountParam;

// Counts the broken pixels between two raw frames of the block's geometry
// with the algorithm's counter, on copies of the frames and a fresh zeroed
// mask (one byte per pixel); the count goes to param->count. TVQ_OK,
// TVQ_ERR_INVALID_PARAM (NULL, or frameBytes not the block's geometry),
// TVQ_ERR_NO_MEMORY or TVQ_ERR_ALGORITHM.
u32 SorvelFSerGetBrokenPixelNum(FSerBrokenCountParam* param, const u16* frameA, const u16* frameB);

// Copies length bytes when they fit in room (the destination's size):
// TVQ_OK; TVQ_ERR_NO_ROOM without copying; TVQ_ERR_INVALID_PARAM for NULL.
u32 TvqCopyData(const u8* source, u32 length, u8* destination, u32 room);

#ifdef __cplusplus
}
#endif

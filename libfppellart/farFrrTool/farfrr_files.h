// The FAR/FRR tool's files below the process's working directory: one
// sealed record per captured frame, one sealed template per finger, a grey
// BMP and a CSV table of every frame, and the result log.
//
// Frame record (plain form, little-endian; n = width x height <= 19600):
//   0   8  zero (the writer's pixel reference never reaches the file)
//   8  40  the 8-bit image's descriptor fields, each at its offset:
//          width u16, height u16, reserved u16, format u16, extra u32,
//          byteCount u32 (= n), frameCount u16, 0 u16, sensorId u32,
//          rawCopy 8 zero bytes, quality u8, coverage u8, 6 zero bytes
//   48  n  8-bit pixels
//   .. 2n  raw frame, u16 pixels
//   .. 19608 + 28  condition record and side block (template frames only)
//   last 4  CRC-32/MPEG-2 of every byte before it
// Template record: the packed template followed by its CRC-32.
// Both are stored sealed (AES-128-CBC record type) under the tool's fixed
// diversifier. The sealing key selection is process-wide and the daemon's
// template storage uses it too: every seal and open selects the tool's key
// right before it, under the sealing lock.
#pragma once

#include <stdarg.h>
#include <time.h>

#include "match/match_api.h"
#include "preprocess/alg_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FARFRR_TEMPLATE_ROOT "farfrrData/template"
#define FARFRR_SAMPLE_ROOT "farfrrData/sample"
#define FARFRR_RESULT_LOG "farfrr_result.log"
// Every path the tool builds fits this buffer (199 characters at most).
#define FARFRR_PATH_SIZE 200u
#define FARFRR_FRAME_HEADER_SIZE 48u
#define FARFRR_SIDE_BLOCK_SIZE 28u
#define FARFRR_CONDITION_SIZE 19608u
#define FARFRR_CRC_SIZE 4u
#define FARFRR_MAX_PIXELS 19600u
#define FARFRR_LOG_LINE_SIZE 512u
#define FARFRR_BMP_HEADER_SIZE 1078u

// Plain size of a frame record of n pixels: 3n + 52 for a sample, 3n + 19688
// for a template frame (with condition record and side block).
u32 FarFrrFramePlainSize(u32 pixels, u32 withCondition);

// The frame record in plain form into out (FarFrrFramePlainSize bytes); 1, or
// 0 for missing pixels or a size out of range. conditionRecord and sideBlock
// are both given (template frame) or both NULL (sample frame); a NULL
// sideBlock with a condition record writes a zero block.
u32 FarFrrBuildFrameRecord(const AlgImage* image, const u16* rawPixels, const u8* conditionRecord,
                           const u8* sideBlock, u8* out, u32 outSize);
// Reads a plain frame record (CRC already checked): the descriptor fields into
// image (its data pointer is not touched), and pointers into the record for
// the pixels, raw pixels, condition record and side block. 1, or 0 when the
// length is not the one of a record of its width x height of the asked form.
u32 FarFrrParseFrameRecord(const u8* plain, u32 length, u32 withCondition, AlgImage* image, const u8** pixels,
                           const u8** rawPixels, const u8** conditionRecord, const u8** sideBlock);

// 1 when the last 4 bytes hold the CRC-32 of the bytes before them.
u32 _checkCrc32(const u8* buffer, u32 size);

// Selects the tool's key (the default diversifier) for sealing and opening;
// the caller holds the sealing lock. 0, or the failing step's error code.
s32 FarFrrSelectToolKey(void);
// Seals plain with the tool's key and writes it to path (replacing it). 1 or 0.
u32 FarFrrSealToFile(const char* path, const u8* plain, u32 length);
// Opens the sealed file at path and checks its CRC: a new buffer (gfree) with
// the plain bytes, CRC included, and its length. 1 or 0 (nothing out).
u32 FarFrrOpenFile(const char* path, u8** plain, u32* length);

// A frame file. conditionRecord and sideBlock: both or neither (see above).
u32 writeOneFrameToFile(const char* path, const AlgImage* image, const AlgImage* raw, const u8* conditionRecord,
                        const u8* sideBlock);
// Reads a frame file into image (a new pixel buffer of byteCount bytes, gfree)
// and raw (a new buffer of 2 x byteCount bytes, gfree); conditionRecord
// (19608 bytes) and sideBlock (28 bytes) are filled when given, and then the
// file must be a template frame. 1, or 0 with nothing allocated.
u32 readOneFrameToFile(const char* path, AlgImage* image, u16** raw, u8* conditionRecord, u8* sideBlock);

// The handle's packed template as a template file. 1 or 0.
u32 writeWholeTemplateToFile(const char* path, TemplateHandle handle);
// A template file: a new buffer (gfree) with the packed template and its
// size; on failure *blob is left as it was.
u32 readWholeTemplateToFile(const char* path, u8** blob, u32* size);

// BMP of an 8-bit image: the whole file's bytes into out (the file size is
// FarFrrBmpSize); 1, or 0 for a zero size or a small buffer.
u32 FarFrrBmpSize(u32 width, u32 height);
u32 FarFrrBuildBmp(const u8* pixels, u32 width, u32 height, u8* out, u32 outSize);
u8 dumpImageToBmpFile(const char* path, const u8* pixels, u32 width, u32 height);
// CSV of a raw frame: "%d," per value, a newline after each row.
u32 dumpImageToCsvFile(const char* path, const u16* pixels, u8 rows, u8 columns);

// The result log's prefix "[MM-DD hh:mm:ss:mmm] " of a local time.
void FarFrrLogPrefix(char* out, u32 size, const struct tm* local, u32 milliseconds);
// One result-log line of the prefix and the text, ended by CR LF (the text is
// cut so that the line fits 512 bytes with its CR LF).
u32 FarFrrLogLine(char* out, u32 size, const struct tm* local, u32 milliseconds, const char* format, va_list args);
void appendFarFrrLog(const char* format, va_list args);
void printFarFrrLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Creates every missing directory of path (mode 0755): 0 when the path is a
// directory afterwards, else the failed mkdir's result (non-zero).
u32 createMultiLevelDirectory(const char* path);
// Removes the files of a directory; stops at the first that cannot be removed.
void deleteAllFile(const char* directory);

// snprintf into a path buffer of FARFRR_PATH_SIZE bytes: 1, or 0 (logged,
// out empty) when the path would not fit.
u32 FarFrrPath(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 1 when the file's own final extension is "dat" ("x.dat", not "x.dat.bak"
// nor a '.' in a directory name).
u32 FarFrrIsDataFile(const char* name);

#ifdef __cplusplus
}
#endif

// The FAR/FRR tool's data files, dumps, result log and directory helpers.
#include "farFrrTool/farfrr_files.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "massProductTool/tool_owned.h"

#include "common/wq_bytes.h"
#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "security/jvr_blob.h"
#include "security/sec_key_settings.h"

namespace {

// Packs captured frames and templates into records that end in a CRC, seals them to disk and loads
// them back; it also writes images, tables, log lines and directories. On the way out a builder
// lays down the bytes and the CRC, then FarFrrSealToFile encrypts and saves. On the way in
// FarFrrOpenFile decrypts and checks the CRC before a parser reads a field. Builder and parser
// both size a record with FarFrrFramePlainSize, which keeps the two layouts in step. The selected
// sealing key is shared state, so selection and use happen in one hold of the sealing lock.
constexpr u32 kBmpInfoSize = 40;
constexpr u32 kBmpFileHeaderSize = 14;
// 14 + 40 = 54; the 256 four-byte palette entries that follow end at 1078, which is
// FARFRR_BMP_HEADER_SIZE.
constexpr u32 kBmpPaletteOffset = kBmpFileHeaderSize + kBmpInfoSize;
// The process umask can still clear bits of this mode when a directory is made.
constexpr mode_t kDirMode = 0755;
// Room kept behind the text of a log line for its CR LF and terminator.
constexpr u32 kLogTextLimit = FARFRR_LOG_LINE_SIZE - 3;

// Width x height of a descriptor when it is a frame the files can hold.
u32 PixelsOf(u32 width, u32 height) {
    // Multiplied in 64 bits, because a wrapped u32 product could look small enough: 2147483649 x 2
    // would wrap to 2.
    const u64 n = static_cast<u64>(width) * height;
    // Zero covers both an empty frame and one that is too large, so callers test one value. 140 x
    // 140 = 19600 just passes, 140 x 141 = 19740 gives 0.
    return n == 0 || n > FARFRR_MAX_PIXELS ? 0u : static_cast<u32>(n);
}

}  // namespace

extern "C" {

// Three bytes per pixel are one 8-bit value plus one u16 raw value. For 19600 pixels a sample
// takes 48 + 58800 + 4 = 58852 bytes and a template frame 78488. The callers pass a count already
// bounded by PixelsOf, which keeps the sum far from wrapping.
u32 FarFrrFramePlainSize(u32 pixels, u32 withCondition) {
    u32 size = FARFRR_FRAME_HEADER_SIZE + 3u * pixels + FARFRR_CRC_SIZE;
    if (withCondition != 0) size += FARFRR_CONDITION_SIZE + FARFRR_SIDE_BLOCK_SIZE;
    return size;
}

// Writes each descriptor field at a fixed offset instead of copying the struct, so the record does
// not depend on padding, pointer width or byte order. A side block given without a condition
// record is ignored.
u32 FarFrrBuildFrameRecord(const AlgImage* image, const u16* rawPixels, const u8* conditionRecord,
                           const u8* sideBlock, u8* out, u32 outSize) {
    if (image == nullptr || image->data == nullptr || rawPixels == nullptr || out == nullptr) return 0;
    const u32 n = PixelsOf(image->width, image->height);
    const u32 withCondition = conditionRecord != nullptr ? 1u : 0u;
    // The size must match exactly, not just suffice: the CRC goes where the data ends, and the
    // reader expects that to be the last 4 bytes.
    if (n == 0 || image->byteCount != n || outSize != FarFrrFramePlainSize(n, withCondition)) return 0;
    // Clears the gaps that no line below fills (26..27, 32..39 and 42..47). They are covered by
    // the CRC and stored, so they must not hold leftover heap bytes.
    memset(out, 0, outSize);
    // Bytes 0..7 would be the writer's pixel address: zero in the file.
    WqPutLe16(out + 8, image->width);
    WqPutLe16(out + 10, image->height);
    WqPutLe16(out + 12, image->reserved);
    WqPutLe16(out + 14, image->format);
    WqPutLe32(out + 16, image->extra);
    WqPutLe32(out + 20, image->byteCount);
    WqPutLe16(out + 24, image->frameCount);
    WqPutLe32(out + 28, image->sensorId);
    out[40] = image->quality;
    out[41] = image->coverage;
    u8* p = out + FARFRR_FRAME_HEADER_SIZE;
    memcpy(p, image->data, n);
    p += n;
    // Stored value by value because p lies 48 + n bytes into the record, an odd offset when n is
    // odd, and the file order is little-endian.
    for (u32 i = 0; i < n; ++i) WqPutLe16(p + 2 * i, rawPixels[i]);
    p += 2u * n;
    if (withCondition != 0) {
        memcpy(p, conditionRecord, FARFRR_CONDITION_SIZE);
        p += FARFRR_CONDITION_SIZE;
        // Without a side block the zeros from the memset stay, while p still moves on so that the
        // record keeps its template size.
        if (sideBlock != nullptr) memcpy(p, sideBlock, FARFRR_SIDE_BLOCK_SIZE);
        p += FARFRR_SIDE_BLOCK_SIZE;
    }
    // After the size check above this equals outSize - 4, so the CRC covers the header and all the
    // data and fills the last 4 bytes.
    const u32 body = static_cast<u32>(p - out);
    WqPutLe32(p, Crc32Calc(out, body));
    return 1;
}

// The returned pointers lead into plain and are good only while that buffer lives; nothing is
// copied except the descriptor fields.
u32 FarFrrParseFrameRecord(const u8* plain, u32 length, u32 withCondition, AlgImage* image, const u8** pixels,
                           const u8** rawPixels, const u8** conditionRecord, const u8** sideBlock) {
    // The minimum length must hold before the header fields are read, the highest of them at
    // offset 41.
    if (plain == nullptr || image == nullptr || length < FARFRR_FRAME_HEADER_SIZE + FARFRR_CRC_SIZE) return 0;
    const u16 width = WqLe16(plain + 8);
    const u16 height = WqLe16(plain + 10);
    const u32 n = PixelsOf(width, height);
    // An exact length both keeps the pointers below inside the buffer and tells the two forms
    // apart: 100 x 100 is 30052 bytes as a sample and 49688 as a template frame, so asking for the
    // wrong form fails.
    if (n == 0 || WqLe32(plain + 20) != n || length != FarFrrFramePlainSize(n, withCondition)) {
        WQ_LOGE("frame record refused: %u x %u, byteCount %u, length %u", width, height, WqLe32(plain + 20), length);
        return 0;
    }
    image->width = width;
    image->height = height;
    image->reserved = WqLe16(plain + 12);
    image->format = WqLe16(plain + 14);
    image->extra = WqLe32(plain + 16);
    image->byteCount = n;
    image->frameCount = WqLe16(plain + 24);
    image->sensorId = WqLe32(plain + 28);
    // A pointer from another run means nothing here, so the field is set to null instead of being
    // read from the record.
    image->rawCopy = nullptr;
    image->quality = plain[40];
    image->coverage = plain[41];
    const u8* p = plain + FARFRR_FRAME_HEADER_SIZE;
    if (pixels != nullptr) *pixels = p;
    if (rawPixels != nullptr) *rawPixels = p + n;
    // 3n skips the n image bytes and the 2n raw bytes. In a sample record the output becomes null,
    // which the caller must test before copying.
    if (conditionRecord != nullptr) *conditionRecord = withCondition != 0 ? p + 3u * n : nullptr;
    if (sideBlock != nullptr) *sideBlock = withCondition != 0 ? p + 3u * n + FARFRR_CONDITION_SIZE : nullptr;
    return 1;
}

s32 FarFrrSelectToolKey(void) {
    u8 diversifier[6];
    s32 r = SecGetDefaultDiversifier(diversifier);
    // Skipped when the fetch failed, so an unfilled diversifier never selects a key.
    if (r == 0) r = JvrInit(diversifier, sizeof(diversifier));
    return r;
}

u32 _checkCrc32(const u8* buffer, u32 size) {
    // Fewer than 4 bytes would make the subtraction below wrap. Exactly 4 is allowed and compares
    // the stored value with the CRC of no data.
    if (buffer == nullptr || size <= FARFRR_CRC_SIZE - 1) {
        WQ_LOGE("invalid param, buffer = %p, size = %d", static_cast<const void*>(buffer), static_cast<int>(size));
        return 0;
    }
    const u32 stored = WqLe32(buffer + size - FARFRR_CRC_SIZE);
    const u32 computed = Crc32Calc(buffer, size - FARFRR_CRC_SIZE);
    if (stored != computed) {
        WQ_LOGE("crc faile, crc32 = 0x%x, calCRC32 = 0x%x", stored, computed);
        return 0;
    }
    return 1;
}

// The plain bytes must already end in their CRC: none is added here, and FarFrrOpenFile refuses a
// file without one.
u32 FarFrrSealToFile(const char* path, const u8* plain, u32 length) {
    const u32 sealedSize = JvrGetSealedSize(length);
    // A sealed size of 0 leaves the pointer null, so an unsealable length ends in the same
    // parameter error as a failed allocation.
    ToolOwned<> sealed = sealedSize != 0 ? ToolAlloc(sealedSize) : nullptr;
    if (path == nullptr || plain == nullptr || sealed == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Passed in as the room available; the save below uses the value JvrEnc leaves here, not the
    // allocated size.
    u32 outSize = sealedSize;
    JvrSealLock();
    s32 r = FarFrrSelectToolKey();
    if (r == 0) r = JvrEnc(plain, length, sealed.get(), &outSize, JVR_TYPE_CBC);
    // Reached whether or not the steps before it failed, so the lock is not left held. The file is
    // written after it, keeping disk time out of the locked stretch.
    JvrSealUnlock();
    if (r != 0) {
        WQ_LOGW("JvrEnc failed with error code = 0x%x.", static_cast<u32>(r));
        return 0;
    }
    if (SaveToFileA2(path, sealed.get(), outSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

// Both outputs are set only after decryption and the CRC check have passed, so a failure leaves
// the caller's variables unchanged.
u32 FarFrrOpenFile(const char* path, u8** plain, u32* length) {
    if (path == nullptr || plain == nullptr || length == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u64 sealSize = 0;
    if (GetFileSize(path, &sealSize, nullptr) == 0) {
        WQ_FAILED();
        return 0;
    }
    // A sealed record is never larger than the largest plain record + 70.
    if (sealSize < FARFRR_CRC_SIZE || sealSize > 0x7FFFFFFFu) {
        // A size beyond the int range is logged as -1, since the format prints an int.
        WQ_LOGE("%s sealSize = %d", path, static_cast<int>(sealSize > 0x7FFFFFFFu ? -1 : static_cast<s64>(sealSize)));
        return 0;
    }
    ToolOwned<> sealed = ToolAlloc(sealSize);
    // The plain form is smaller than the sealed one, so a buffer of the sealed size has room for
    // it.
    ToolOwned<> out = ToolAlloc(sealSize);
    if (sealed == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (ReadFromFileA(path, sealed.get(), sealSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGT("%s, sealsize = %d", path, static_cast<int>(sealSize));
    u32 outSize = static_cast<u32>(sealSize);
    JvrSealLock();
    s32 r = FarFrrSelectToolKey();
    if (r == 0) r = JvrDec(sealed.get(), static_cast<u32>(sealSize), out.get(), &outSize);
    JvrSealUnlock();
    if (r != 0) {
        WQ_LOGW("JvrDec failed with error code = 0x%x.", static_cast<u32>(r));
        return 0;
    }
    // Catches damage that decryption itself did not report. It also refuses results under 4 bytes,
    // which lets readWholeTemplateToFile subtract the CRC size without wrapping.
    if (_checkCrc32(out.get(), outSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    *plain = out.release();
    *length = outSize;
    return 1;
}

u32 writeOneFrameToFile(const char* path, const AlgImage* image, const AlgImage* raw, const u8* conditionRecord,
                        const u8* sideBlock) {
    if (path == nullptr || image == nullptr || raw == nullptr || image->data == nullptr || raw->data == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 n = PixelsOf(image->width, image->height);
    // The raw buffer may be larger than 2n bytes; only the first 2n are stored. With n at most
    // 19600 the product cannot overflow.
    if (n == 0 || image->byteCount != n || raw->byteCount < 2u * n) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 size = FarFrrFramePlainSize(n, conditionRecord != nullptr ? 1u : 0u);
    ToolOwned<> plain = ToolAlloc(size);
    ToolOwned<> rawPixels = ToolAlloc(2u * n);
    if (plain == nullptr || rawPixels == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The raw frame is read as the u16 pixels it holds, wherever it lies.
    memcpy(rawPixels.get(), raw->data, 2u * n);
    if (FarFrrBuildFrameRecord(image, reinterpret_cast<const u16*>(rawPixels.get()), conditionRecord, sideBlock,
                               plain.get(), size) == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The size already counts the CRC that the builder put at the end.
    return FarFrrSealToFile(path, plain.get(), size);
}

// Loads a frame file, despite its name. Passing conditionRecord is what asks for the template
// form; sideBlock alone does not. Whatever image->data pointed to is overwritten and not freed, so
// it must not own a buffer on entry.
u32 readOneFrameToFile(const char* path, AlgImage* image, u16** raw, u8* conditionRecord, u8* sideBlock) {
    if (path == nullptr || image == nullptr || raw == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8* opened = nullptr;
    u32 length = 0;
    if (FarFrrOpenFile(path, &opened, &length) == 0) return 0;
    // Takes over the opened buffer, so every return below frees it.
    ToolOwned<> plain(opened);
    const u32 withCondition = conditionRecord != nullptr ? 1u : 0u;
    AlgImage read{};
    const u8* pixels = nullptr;
    const u8* rawBytes = nullptr;
    const u8* condition = nullptr;
    const u8* side = nullptr;
    if (FarFrrParseFrameRecord(plain.get(), length, withCondition, &read, &pixels, &rawBytes, &condition, &side) ==
        0) {
        WQ_FAILED();
        return 0;
    }
    // The parsed pointers lead into plain, which is freed on return, so pixels and raw values need
    // buffers of their own.
    ToolOwned<> data = ToolAlloc(read.byteCount);
    ToolOwned<> rawOut = ToolAlloc(2u * read.byteCount);
    if (data == nullptr || rawOut == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    memcpy(data.get(), pixels, read.byteCount);
    u16* words = reinterpret_cast<u16*>(rawOut.get());
    for (u32 i = 0; i < read.byteCount; ++i) words[i] = WqLe16(rawBytes + 2 * i);
    // condition is not null here: the parser succeeded with withCondition set to 1.
    if (conditionRecord != nullptr) memcpy(conditionRecord, condition, FARFRR_CONDITION_SIZE);
    // Only a template frame carries a side block: a sample frame gives zeros.
    if (sideBlock != nullptr) {
        if (side != nullptr) {
            memcpy(sideBlock, side, FARFRR_SIDE_BLOCK_SIZE);
        } else {
            memset(sideBlock, 0, FARFRR_SIDE_BLOCK_SIZE);
        }
    }
    // Nothing after this can fail, so ownership passes to the caller only now and an earlier
    // return leaves image and raw as they were.
    read.data = data.release();
    *image = read;
    *raw = reinterpret_cast<u16*>(rawOut.release());
    return 1;
}

u32 writeWholeTemplateToFile(const char* path, TemplateHandle handle) {
    WQ_ENTER();
    if (path == nullptr || handle == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 size = templateGetPackedSize(handle);
    // An empty template gives null, and the upper bound keeps size + 4 within 0x7FFFFFFF. The 4
    // extra bytes take the CRC.
    ToolOwned<> plain = size != 0 && size <= 0x7FFFFFFFu - FARFRR_CRC_SIZE ? ToolAlloc(static_cast<u64>(size) + 4u) : nullptr;
    if (plain == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 packed = templatePack(handle, plain.get());
    // templatePack reports success as 0, the reverse of this tool's own file functions.
    if (packed != 0) {
        WQ_LOGE("templatePack failed, error: 0x%x", packed);
        return 0;
    }
    // Must follow the packing, since it covers the packed bytes, and must precede the sealing,
    // which encrypts data and CRC together.
    WqPutLe32(plain.get() + size, Crc32Calc(plain.get(), size));
    const u32 ok = FarFrrSealToFile(path, plain.get(), size + FARFRR_CRC_SIZE);
    WQ_EXIT();
    return ok;
}

u32 readWholeTemplateToFile(const char* path, u8** blob, u32* size) {
    if (path == nullptr || blob == nullptr || size == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8* opened = nullptr;
    u32 length = 0;
    // On success length is at least 4, as the CRC check demands, so the subtraction below cannot
    // wrap. The CRC bytes stay in the buffer behind the reported size.
    if (FarFrrOpenFile(path, &opened, &length) == 0) return 0;
    // The plain bytes with the CRC's 4 cut off are the template.
    *size = length - FARFRR_CRC_SIZE;
    *blob = opened;
    return 1;
}

u32 FarFrrBmpSize(u32 width, u32 height) {
    // BMP rows are padded to a multiple of 4 bytes. A 101 x 100 image has a stride of 104 and a
    // file of 10400 + 1078 = 11478 bytes.
    const u64 stride = (static_cast<u64>(width) + 3u) & ~static_cast<u64>(3);
    const u64 size = stride * height + FARFRR_BMP_HEADER_SIZE;
    // Even the largest u32 sides fit the 64-bit sum, so the comparison is exact. A zero width or
    // height still gives 1078, which is why callers test for zero themselves.
    return size > 0x7FFFFFFFu ? 0u : static_cast<u32>(size);
}

u32 FarFrrBuildBmp(const u8* pixels, u32 width, u32 height, u8* out, u32 outSize) {
    const u32 fileSize = FarFrrBmpSize(width, height);
    if (pixels == nullptr || out == nullptr || width == 0 || height == 0 || fileSize == 0 || outSize < fileSize) {
        return 0;
    }
    // Cannot wrap in u32, because a non-zero fileSize already bounds the stride.
    const u32 stride = (width + 3u) & ~3u;
    memset(out, 0, fileSize);
    out[0] = 'B';
    out[1] = 'M';
    WqPutLe32(out + 2, fileSize);
    WqPutLe32(out + 10, FARFRR_BMP_HEADER_SIZE);
    WqPutLe32(out + 14, kBmpInfoSize);
    WqPutLe32(out + 18, width);
    WqPutLe32(out + 22, height);  // positive: rows bottom-up
    WqPutLe16(out + 26, 1);
    // With one plane, 8 bits per pixel and the compression and colour-count fields left zero,
    // readers take uncompressed data with a full 256-entry palette.
    WqPutLe16(out + 28, 8);
    WqPutLe32(out + 34, stride * height);
    for (u32 i = 0; i < 256; ++i) {
        u8* entry = out + kBmpPaletteOffset + 4 * i;
        // Entry i is the grey of level i, so pixel values serve directly as palette indexes; the
        // fourth byte stays zero.
        entry[0] = entry[1] = entry[2] = static_cast<u8>(i);
    }
    u8* row = out + FARFRR_BMP_HEADER_SIZE;
    // The source is top-down and the file bottom-up, so the last source row goes first: a height
    // of 3 copies rows 2, 1, 0. Testing before decrementing lets the unsigned counter stop at
    // zero. Padding bytes keep the memset's zeros.
    for (u32 r = height; r-- > 0; row += stride) memcpy(row, pixels + static_cast<u64>(r) * width, width);
    return 1;
}

u8 dumpImageToBmpFile(const char* path, const u8* pixels, u32 width, u32 height) {
    WQ_ENTER();
    const u32 size = FarFrrBmpSize(width, height);
    if (path == nullptr || pixels == nullptr || width == 0 || height == 0 || size == 0) {
        WQ_LOGE("invalid parameter");
        return 0;
    }
    ToolOwned<> bytes = ToolAlloc(size);
    if (bytes == nullptr || FarFrrBuildBmp(pixels, width, height, bytes.get(), size) == 0) {
        WQ_LOGE("invalid parameter");
        return 0;
    }
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        WQ_LOGE("fopen error");
        return 0;
    }
    const bool ok = fwrite(bytes.get(), 1, size, f) == size;
    // Closing flushes buffered data and can be the first to report a full disk, so its result
    // counts too. It is called even after a short write, which releases the stream.
    const bool closed = fclose(f) == 0;
    if (!ok || !closed) {
        WQ_LOGE("fwrite error");
        return 0;
    }
    WQ_EXIT();
    return 1;
}

u32 dumpImageToCsvFile(const char* path, const u16* pixels, u8 rows, u8 columns) {
    if (path == nullptr || pixels == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        WQ_LOGE("fopen %s error", path);
        return 0;
    }
    bool ok = true;
    for (u32 r = 0; r < rows && ok; ++r) {
        // Each row ends with a comma: the values 5 and 7 give "5,7," and a newline. The first
        // failed write stops both loops.
        for (u32 c = 0; c < columns && ok; ++c) ok = fprintf(f, "%d,", pixels[r * columns + c]) > 0;
        if (ok) ok = fputc('\n', f) != EOF;
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        WQ_LOGE("fwrite error");
        return 0;
    }
    return 1;
}

void FarFrrLogPrefix(char* out, u32 size, const struct tm* local, u32 milliseconds) {
    if (out == nullptr || size == 0 || local == nullptr) return;
    // tm_mon counts from 0, hence the + 1. 5 March 09:07:02 and 4 ms gives "[03-05 09:07:02:004]
    // ".
    snprintf(out, size, "[%02d-%02d %02d:%02d:%02d:%03d] ", local->tm_mon + 1, local->tm_mday, local->tm_hour,
             local->tm_min, local->tm_sec, static_cast<int>(milliseconds % 1000u));
}

// Returns the line's length without its terminator, or 0 when nothing usable was built. args is
// consumed, so the caller must not read it again.
u32 FarFrrLogLine(char* out, u32 size, const struct tm* local, u32 milliseconds, const char* format, va_list args) {
    if (out == nullptr || size < FARFRR_LOG_LINE_SIZE || local == nullptr || format == nullptr) return 0;
    FarFrrLogPrefix(out, kLogTextLimit + 1, local, milliseconds);
    u32 used = static_cast<u32>(strlen(out));
    const int n = vsnprintf(out + used, kLogTextLimit + 1 - used, format, args);
    // n is the length the full text would have had, possibly more than was stored, so only its
    // sign is used and the stored length is measured again below.
    if (n < 0) return 0;
    // A longer text is cut: the entry stays one line with its CR LF.
    used = static_cast<u32>(strlen(out));
    // used is at most 509 here, so CR, LF and the terminator land at 509, 510 and 511 at the
    // latest, the end of a 512-byte buffer.
    out[used++] = '\r';
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

void appendFarFrrLog(const char* format, va_list args) {
    struct timeval now{};
    gettimeofday(&now, nullptr);
    struct tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char line[FARFRR_LOG_LINE_SIZE];
    const u32 length = FarFrrLogLine(line, sizeof(line), &local, static_cast<u32>(now.tv_usec / 1000), format, args);
    if (length == 0) return;
    // Opened and closed for each line, so an entry is handed to the system before the call
    // returns.
    FILE* f = fopen(FARFRR_RESULT_LOG, "ab+");
    if (f == nullptr) {
        printf("open %s failed\n", FARFRR_RESULT_LOG);
        return;
    }
    if (fwrite(line, 1, length, f) != length) printf("fwrite error\n");
    fclose(f);
}

void printFarFrrLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendFarFrrLog(format, args);
    va_end(args);
}

u32 createMultiLevelDirectory(const char* path) {
    WQ_ENTER();
    if (path == nullptr || path[0] == '\0' || strlen(path) >= FARFRR_PATH_SIZE) {
        WQ_INVALID_PARAM();
        return static_cast<u32>(-1);
    }
    char copy[FARFRR_PATH_SIZE];
    snprintf(copy, sizeof(copy), "%s", path);
    s32 result = 0;
    const size_t length = strlen(copy);
    // Starts at 1 so that a leading slash does not yield an empty name, and includes the
    // terminator so that the last part is handled too. "a/b" checks "a", then "a/b".
    for (size_t i = 1; i <= length; ++i) {
        if (copy[i] != '/' && copy[i] != '\0') continue;
        const char saved = copy[i];
        copy[i] = '\0';
        struct stat st{};
        if (stat(copy, &st) != 0) {
            // A failure does not end the loop; the check after it decides the outcome.
            result = mkdir(copy, kDirMode);
            WQ_LOGT("ret=%d, str=%s", result, copy);
        }
        copy[i] = saved;
    }
    // The path must be a directory now (not a file of that name).
    struct stat st{};
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        WQ_LOGE("%s is not a directory", path);
        result = result != 0 ? result : -1;
    } else {
        // Discards an earlier mkdir failure, such as when another process made the directory
        // between stat and mkdir: what counts is that it exists.
        result = 0;
    }
    WQ_EXIT();
    return static_cast<u32>(result);
}

void deleteAllFile(const char* directory) {
    WQ_ENTER();
    DIR* dir = directory != nullptr ? opendir(directory) : nullptr;
    if (dir == nullptr) {
        WQ_INVALID_PARAM();
        WQ_EXIT();
        return;
    }
    while (const struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char path[FARFRR_PATH_SIZE * 2];
        snprintf(path, sizeof(path), "%s/%s", directory, entry->d_name);
        // unlink does not remove a subdirectory, so meeting one ends the loop, and entries that
        // readdir would have given later stay in place.
        if (unlink(path) != 0) {
            WQ_LOGE("remove %s failed, errno: %d", path, errno);
            break;
        }
        WQ_LOGT("unlink the file: %s", path);
    }
    closedir(dir);
    WQ_EXIT();
}

u32 FarFrrPath(char* out, const char* format, ...) {
    if (out == nullptr || format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out, FARFRR_PATH_SIZE, format, args);
    va_end(args);
    // vsnprintf returns the length it needed: 199 fits with its terminator, 200 does not. A cut
    // path could name a different file, so the buffer is emptied.
    if (n < 0 || static_cast<u32>(n) >= FARFRR_PATH_SIZE) {
        WQ_LOGE("path too long");
        out[0] = '\0';
        return 0;
    }
    return 1;
}

u32 FarFrrIsDataFile(const char* name) {
    if (name == nullptr) return 0;
    const char* base = strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    // The last dot counts, and the comparison is case-sensitive: "1_a_03.dat" passes, "1_a_03.DAT"
    // does not.
    const char* dot = strrchr(base, '.');
    // A name that is only an extension (".dat") has no first piece.
    return dot != nullptr && dot != base && strcmp(dot + 1, "dat") == 0 ? 1u : 0u;
}

}  // extern "C"

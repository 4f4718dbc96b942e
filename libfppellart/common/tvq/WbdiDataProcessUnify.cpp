// The adapter layer's geometry and image part (TeeParam, image and NAV
// parsing, bounded copy).
#include "common/tvq/WbdiDataProcessUnify.h"

#include <string.h>

#include <mutex>

#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "preprocess/preprocess_api.h"
#include "sensor/image_sample.h"
#include "tls/tls_link.h"

// The counter belongs to the preprocessing side, which is linked into the
// library but may be absent from a partial build: referenced weakly, a
// missing counter is a failed count rather than an unresolved symbol.
#pragma weak getBrokenPixelNum

namespace {

// The TLS engine's state once the handshake is over: from then on the MCU
// sends images only inside records.
constexpr s32 kTlsSessionUpState = 16;

// Guards g_tee. The mutex is not recursive, so a function holding it must not call another that
// takes it, such as TvqGetChipInfo.
std::mutex g_lock;
TeeParam g_tee;
using Guard = std::lock_guard<std::mutex>;

// The caller holds g_lock. Clearing the pointers prevents a second free and tells InitTEEParam
// which buffers to allocate; the recorded sizes are left alone.
void FreeBuffers() {
    gfree(g_tee.imageBuffer);
    gfree(g_tee.navBuffer);
    gfree(g_tee.spareBuffer);
    g_tee.imageBuffer = nullptr;
    g_tee.navBuffer = nullptr;
    g_tee.spareBuffer = nullptr;
}

// State 16 and anything beyond it count as up.
bool TlsSessionUp() { return tlslib_get_state() >= kTlsSessionUpState; }

// The frame to parse: the decrypted copy of this message while TLS is up,
// the message's own sample otherwise; NULL when neither may be taken.
const u8* ChooseFrame(const u8* sample, u32 length, const u8* copy, u32 copyLength) {
    // A decrypted copy takes precedence without a look at the link's state. One of the wrong
    // length is refused, with no fallback to the plain sample.
    if (copy != nullptr) {
        if (copyLength != length) {
            WQ_LOGE("decrypted image length %d does not match the message (%d)", static_cast<int>(copyLength),
                    static_cast<int>(length));
            return nullptr;
        }
        return copy;
    }
    if (TlsSessionUp()) {
        WQ_LOGE("plain image frame while the TLS link is up, refused");
        return nullptr;
    }
    return sample;
}

}  // namespace

extern "C" {

u32 InitTEEParam(const FingerPrintInfo* info) {
    WQ_ENTER();
    if (info == nullptr) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_PARAM_NULL;
    }
    Guard guard(g_lock);
    const u32 imageBytes = static_cast<u32>(info->imageCols) * info->imageRows * 2u;
    const u32 navBytes = static_cast<u32>(info->navCols) * info->navRows * 2u;
    // Buffers of another chip's sizes are not reused.
    if (g_tee.imageBytes != imageBytes || g_tee.navBytes != navBytes) FreeBuffers();
    // The record is replaced even when the sizes match. The buffers are then kept with their
    // contents, so the last image survives a repeated call.
    g_tee.info = *info;
    g_tee.imageBytes = imageBytes;
    g_tee.navBytes = navBytes;
    if (g_tee.imageBuffer == nullptr) g_tee.imageBuffer = static_cast<u8*>(galloc0(imageBytes));
    if (g_tee.navBuffer == nullptr) g_tee.navBuffer = static_cast<u8*>(galloc0(navBytes));
    if (g_tee.spareBuffer == nullptr) g_tee.spareBuffer = static_cast<u8*>(galloc0(imageBytes));
    // All three buffers or none: one failed allocation frees the others and forgets the chip,
    // after which the parse calls refuse to run for want of an image buffer.
    if (g_tee.imageBuffer == nullptr || g_tee.navBuffer == nullptr || g_tee.spareBuffer == nullptr) {
        FreeBuffers();
        memset(&g_tee, 0, sizeof(g_tee));
        return TVQ_ERR_NO_MEMORY;
    }
    WQ_EXIT();
    return TVQ_OK;
}

u32 ReleaseTEEParam(void) {
    WQ_ENTER();
    Guard guard(g_lock);
    FreeBuffers();
    // Clears the sizes and the chip record too, so TvqGetChipInfo hands out zeros from here on.
    memset(&g_tee, 0, sizeof(g_tee));
    WQ_EXIT();
    return TVQ_OK;
}

void TvqGetChipInfo(FingerPrintInfo* out) {
    if (out == nullptr) return;
    // The copy is made under the lock, so a concurrent InitTEEParam cannot leave the caller a
    // half-replaced record.
    Guard g(g_lock);
    *out = g_tee.info;
}

u32 TvqFpParseImage(const u8* sample, u32 length, u32 outLength, u8* out) {
    WQ_ENTER();
    // The decrypted copy tied to this message (the one sample points into)
    // is taken now and goes whatever becomes of the parse.
    u32 copyLength = 0;
    // The copy belongs to this function from here on, which is why the branches below set ret and
    // do not return: each path has to reach the gfree.
    u8* copy = TlsPendingTake(sample, &copyLength);
    u32 ret = TVQ_OK;
    {
        Guard guard(g_lock);
        const u8* raw = nullptr;
        if (sample == nullptr || out == nullptr) {
            WQ_INVALID_PARAM();
            ret = TVQ_ERR_INVALID_PARAM;
        } else if ((raw = ChooseFrame(sample, length, copy, copyLength)) == nullptr) {
            ret = TVQ_ERR_REFUSED;
        } else if (g_tee.imageBuffer == nullptr || length != ImageSampleSizeOf(&g_tee.info) || length > 0xFFFFu ||
                   outLength > g_tee.imageBytes) {
            // Lengths above 0xFFFF are refused because the CRC check takes 16 bits; 65540 would be
            // narrowed to 4 there.
            WQ_LOGE("invalid param, sample: %d, out: %d", static_cast<int>(length), static_cast<int>(outLength));
            ret = TVQ_ERR_INVALID_PARAM;
        } else {
            WQ_LOGV("imageRawSize: %d", static_cast<int>(length - IMAGE_SAMPLE_CRC_SIZE));
            if (CheckSampleCrc(raw, static_cast<u16>(length)) == 0) {
                WQ_LOGE("crc check failed");
                ret = TVQ_ERR_CRC;
            } else {
                // The image is built in the shared buffer and not in out, because TvqFpParseNav
                // later cuts its window from there. The trailing CRC bytes are left out of the
                // length.
                ret = ImageRestructInterface(&g_tee.info, reinterpret_cast<u16*>(g_tee.imageBuffer), raw,
                                             length - IMAGE_SAMPLE_CRC_SIZE);
                // out is written only after a successful restructuring, and an outLength below the
                // image size yields just the first part of the image.
                if (ret == IMAGE_RESTRUCT_OK) memcpy(out, g_tee.imageBuffer, outLength);
            }
        }
    }
    gfree(copy);
    if (ret != TVQ_OK) {
        WQ_FAILED();
        return ret;
    }
    WQ_EXIT();
    return TVQ_OK;
}

u32 TvqFpParseNav(const u8* frame, u32 frameSize, u16 width, u8* out, u32 outSize, i32 rows, i32 cols, u32 rowStart,
                  i32 colStart, u32 rowStep) {
    (void)frame;
    (void)frameSize;
    WQ_ENTER();
    Guard guard(g_lock);
    // The signed arguments must be ruled out as negative before the casts below, which would turn
    // them into huge values.
    if (out == nullptr || g_tee.imageBuffer == nullptr || rows < 1 || cols < 1 || colStart < 0 || width == 0) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    // The window, counted in pixels of the image buffer.
    const u64 pixels = g_tee.imageBytes / 2u;
    // Index of the last image row the window touches; end is then one past its last pixel. With
    // rowStart 10, 4 rows, rowStep 3, width 64, colStart 2 and 8 columns, lastRow is 19 and end is
    // 19 * 64 + 2 + 8 = 1226.
    const u64 lastRow = static_cast<u64>(rowStart) + static_cast<u64>(rows - 1) * rowStep;
    const u64 end = lastRow * width + static_cast<u64>(colStart) + static_cast<u64>(cols);
    const u64 windowBytes = static_cast<u64>(rows) * static_cast<u64>(cols) * 2u;
    // The column test is needed beside the end test: 8 columns from column 60 of a 64-pixel row
    // would run into the next row yet could still end inside the image. outSize is held against
    // the full NAV frame because all of it is copied, even for a smaller window.
    if (static_cast<u64>(colStart) + static_cast<u64>(cols) > width || end > pixels || windowBytes > g_tee.navBytes ||
        outSize < g_tee.navBytes) {
        WQ_LOGE("invalid param, window %dx%d at %d,%d step %d, width %d", static_cast<int>(rows),
                static_cast<int>(cols), static_cast<int>(rowStart), static_cast<int>(colStart),
                static_cast<int>(rowStep), static_cast<int>(width));
        return TVQ_ERR_INVALID_PARAM;
    }
    // Bytes that a smaller window does not fill read as zero and not as remains of the previous
    // cut.
    memset(g_tee.navBuffer, 0, g_tee.navBytes);
    // The lock is held from the checks to the final copy, so a parse on another thread cannot
    // replace the image midway.
    NavImageRestruct(reinterpret_cast<const u16*>(g_tee.imageBuffer), width, reinterpret_cast<u16*>(g_tee.navBuffer),
                     rows, cols, rowStart, colStart, rowStep);
    memcpy(out, g_tee.navBuffer, g_tee.navBytes);
    WQ_EXIT();
    return TVQ_OK;
}

u32 SorvelFSerGetBrokenPixelNum(FSerBrokenCountParam* param, const u16* frameA, const u16* frameB) {
    WQ_ENTER();
    if (param == nullptr || frameA == nullptr || frameB == nullptr || param->frameBytes == 0 ||
        param->frameBytes != static_cast<u32>(param->cols) * param->rows * 2u) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    const u32 bytes = param->frameBytes;
    u8* copyA = static_cast<u8*>(galloc(bytes));
    u8* copyB = static_cast<u8*>(galloc(bytes));
    // Half the byte count gives one mask byte for each 16-bit pixel.
    u8* mask = static_cast<u8*>(galloc0(bytes / 2u));
    u32 ret = TVQ_ERR_NO_MEMORY;
    if (copyA != nullptr && copyB != nullptr && mask != nullptr) {
        memcpy(copyA, frameA, bytes);
        memcpy(copyB, frameB, bytes);
        AlgImage a;
        memset(&a, 0, sizeof(a));
        a.width = param->cols;
        a.height = param->rows;
        a.reserved = param->reserved;
        a.format = param->format;
        a.extra = param->extra;
        a.byteCount = bytes;
        a.frameCount = param->frameCount;
        // Copied while data is still unset, so the two records share their geometry and differ
        // only in the frame they point to.
        AlgImage b = a;
        a.data = copyA;
        b.data = copyB;
        u32 count = 0;
        // A weak function that nothing defines has a null address, so it is tested before the
        // call.
        const u32 result = getBrokenPixelNum != nullptr ? getBrokenPixelNum(&a, &b, &count, mask) : ALG_ERR_NULL;
        if (result == 0) {
            // Written only on success; after an error param->count keeps what the caller had in
            // it.
            param->count = count;
            WQ_LOGT("The broken pixel num is : %d", static_cast<int>(count));
            ret = TVQ_OK;
        } else {
            WQ_LOGE("Algorithm error, error code : 0x%x", result);
            ret = TVQ_ERR_ALGORITHM;
        }
    }
    // Success and failure meet here, so whichever buffers were obtained are released.
    gfree(copyA);
    gfree(copyB);
    gfree(mask);
    WQ_EXIT();
    return ret;
}

u32 TvqCopyData(const u8* source, u32 length, u8* destination, u32 room) {
    WQ_ENTER();
    if (source == nullptr || destination == nullptr) {
        WQ_INVALID_PARAM();
        return TVQ_ERR_INVALID_PARAM;
    }
    // A length equal to room fits. On refusal the destination is left untouched; nothing is copied
    // in part.
    if (length > room) {
        WQ_LOGE("data does not fit: %d > %d", static_cast<int>(length), static_cast<int>(room));
        return TVQ_ERR_NO_ROOM;
    }
    // memcpy requires that the two regions do not overlap.
    memcpy(destination, source, length);
    WQ_EXIT();
    return TVQ_OK;
}

}  // extern "C"

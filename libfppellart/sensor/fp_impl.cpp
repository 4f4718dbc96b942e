// The chip descriptor list and the generic chip operations.
#include "sensor/fp_impl.h"

#include <string.h>

#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_hub.h"
#include "sensor/fp_series.h"
#include "sensor/image_sample.h"

namespace {

// A descriptor is usable only with its operations and tables.
bool CheckFields(const FingerPrint* fp) {
    // The chain stops at the first absent entry, so a descriptor lacking several is logged for one
    // only. Info is not tested here because GetFingerPrintPtr has already read it to compare the
    // chip ID.
    const char* missing = nullptr;
    if (fp->CreateContext == nullptr) {
        missing = "FingerPrintCreateContext is NULL";
    } else if (fp->FreeContext == nullptr) {
        missing = "FingerPrintFreeContext is NULL";
    } else if (fp->SetEventCallbacks == nullptr) {
        missing = "FingerPrintSetEventCallbacks is NULL";
    } else if (fp->Interf == nullptr) {
        missing = "FingerPrintFpInterf is NULL";
    } else if (fp->Parser == nullptr) {
        missing = "FingerPrintParser is NULL";
    } else if (fp->Io == nullptr) {
        missing = "FingerPrintIo is NULL";
    }
    if (missing == nullptr) return true;
    WQ_LOGE("%s", missing);
    WQ_FAILED();
    return false;
}

// Needs a non-null ctx; callers test that first. The result is null when the context has no
// descriptor or the descriptor has no Info.
const FingerPrintInfo* InfoOf(const FingerPrintContext* ctx) {
    return ctx->fingerPrint != nullptr ? ctx->fingerPrint->Info : nullptr;
}

// The expected packed size from the context's own slot 14 or 18.
bool ExpectedSize(FingerPrintContext* ctx, bool nav, u32* size) {
    // The size comes through the descriptor's interface rather than a fixed formula, so chips with
    // a frame layout of their own are measured by their own routine.
    const FpInterf* f = ctx->fingerPrint != nullptr ? ctx->fingerPrint->Interf : nullptr;
    const auto get = f == nullptr ? nullptr : (nav ? f->FpGetNavSampleSize : f->FpGetImageSampleSize);
    if (get == nullptr || get(ctx, size) == 0) {
        WQ_FAILED();
        return false;
    }
    return true;
}

// The parse shared by images and NAV frames: the packed frame into a 16-bit
// frame of outSize bytes allocated into *data.
u32 Parse(FingerPrintContext* ctx, const u8* raw, u32 rawSize, bool nav, u8** data, u32* size) {
    u32 expected = 0;
    if (!ExpectedSize(ctx, nav, &expected)) return 0;
    // The size must match exactly. A short or long frame is refused before anything is allocated.
    if (rawSize != expected) {
        WQ_LOGE(nav ? "bad data, false navSampleSize: 0x%x" : "bad data, false imageSampleSize: 0x%x", rawSize);
        return 0;
    }
    const FingerPrintInfo* info = InfoOf(ctx);
    // A null info or a zero dimension gives outSize 0, which skips the allocation and ends in the
    // same failure branch as an exhausted heap.
    const u32 outSize = nav ? FpGetNavImageSize(info) : FpGetImageSize(info);
    u8* buffer = outSize != 0 ? static_cast<u8*>(galloc(outSize)) : nullptr;
    if (buffer == nullptr) {
        WQ_LOGE("malloc memory error!");
        return 0;
    }
    // On failure the buffer is freed here and the outputs stay untouched, so the null and zero set
    // by FpParseImage or FpParseNav are what the caller sees.
    if (TvqFpParseImage(raw, rawSize, outSize, buffer) != TVQ_OK) {
        WQ_FAILED();
        gfree(buffer);
        return 0;
    }
    *data = buffer;
    *size = outSize;
    // From here the caller owns the buffer.
    return 1;
}

// The columns are indexed directly by the FpIntMap value, so their order must follow that enum.
struct IntRow {
    u32 code;
    u32 bits[3];  // FP_INT_MAP_SORVEL_F, FP_INT_MAP_COMMON, FP_INT_MAP_SORVEL_H
};

// Codes are compared whole, not as masks, which is why 130 has a row beside 128 and 2. Rows with
// zero bits matter too: without them, codes 0, 32 and 64 would fall through to the chip-reset
// default.
constexpr IntRow kIntTable[] = {
    {0, {0, 0, 0}},
    {1, {0x01, 0x01, 0x01}},
    {2, {0x80, 0x08, 0x08}},
    {4, {0x02, 0x02, 0x02}},
    {8, {0x04, 0x04, 0x04}},
    {16, {0x100, 0x100, 0x100}},
    {32, {0, 0, 0}},
    {64, {0, 0, 0}},
    {128, {0x40, 0x40, 0x40}},
    {130, {0x40, 0x40, 0x40}},
    {256, {0x200, 0x20, 0x20}},
    {512, {0x200, 0x10, 0x10}},
    {1024, {0x200, 0x200, 0x400}},
};

}  // namespace

extern "C" {

// The closing nullptr ends the loop in GetFingerPrintPtr. Order matters if two descriptors share a
// chip ID, since the first one wins.
const FingerPrint* const FingerPrintList[FP_CHIP_LIST_SIZE + 1] = {
    &g_sorvelF, &g_sorvelFn, &g_sorvelH, &g_sorvelG, &g_sorvelL, &g_sorvelFnHv, &g_sorvelHuHv, &g_dunmereHS, nullptr,
};

const FingerPrint* GetFingerPrintPtr(u32 chipId) {
    for (const FingerPrint* const* p = FingerPrintList; *p != nullptr; ++p) {
        const FingerPrint* fp = *p;
        // A descriptor without Info is skipped, while the first ID match ends the search even when
        // CheckFields rejects it; no later entry is tried.
        if (fp->Info == nullptr || fp->Info->chipId != chipId) continue;
        return CheckFields(fp) ? fp : nullptr;
    }
    return nullptr;
}

// The zero fill gives unset fields their defaults: no callbacks, no hub and ownsHub 0.
FingerPrintContext* _FpCreateContext(u32 size, const FingerPrintCreateParam* param) {
    if (size < FP_CHIP_CONTEXT_SIZE || param == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    auto* ctx = static_cast<FingerPrintContext*>(galloc0(size));
    if (ctx == nullptr) return nullptr;
    ctx->io.tag = DEV_IO_PARAM_TAG;
    ctx->io.ackTimeoutMs = DEV_IO_ACK_TIMEOUT_MS;
    ctx->io.dataInTimeoutMs = DEV_IO_DATAIN_TIMEOUT_MS;
    ctx->fingerPrint = param->fingerPrint;
    // A given hub takes precedence over ioTarget and stays the caller's. With neither, the context
    // is still created, but without a hub.
    if (param->hub != nullptr) {
        ctx->io.hub = param->hub;
    } else if (param->ioTarget != nullptr) {
        ctx->io.hub = IoHubCreate(param->ioTarget);
        if (ctx->io.hub == nullptr) {
            WQ_FAILED();
            gfree(ctx);
            return nullptr;
        }
        // Set only once the hub exists, because FpFreeContext uses this flag to decide whether to
        // free it.
        ctx->ownsHub = 1;
    }
    return ctx;
}

void FpFreeContext(FingerPrintContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // The hub must go before the memset, which erases both the pointer and the ownership flag.
    if (ctx->ownsHub != 0 && ctx->io.hub != nullptr) IoHubFree(ctx->io.hub);
    memset(ctx, 0, sizeof(*ctx));
    gfree(ctx);
}

u32 FpSetEventCallbacks(FingerPrintContext* ctx, const IoEvtTable* table, void* userData) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (table == nullptr) {
        memset(&ctx->events, 0, sizeof(ctx->events));
        ctx->eventUserData = nullptr;
        return 1;
    }
    ctx->events = *table;
    // The reserved and user entries of the caller's table are not kept. The user pointer comes
    // from userData and is stored both in the table copy and in the context.
    ctx->events.reserved = nullptr;
    ctx->events.user = userData;
    ctx->eventUserData = userData;
    return 1;
}

FingerPrintContext* FpModuleCreateContext(FingerPrintCreateParam* param) {
    WQ_ENTER();
    FingerPrintContext* ctx = _FpCreateContext(FP_CHIP_CONTEXT_SIZE, param);
    WQ_EXIT();
    return ctx;
}

void FpModuleFreeContext(FingerPrintContext* ctx) {
    WQ_ENTER();
    FpFreeContext(ctx);
    WQ_EXIT();
}

IoHub* FpGetIoHub(FingerPrintContext* ctx) { return GetIoHub(ctx); }

u32 FpGetImageSize(const FingerPrintInfo* info) {
    // Two bytes per pixel: 64 columns by 80 rows give 10240 bytes. A null info gives 0, which
    // Parse treats as a failure.
    return info != nullptr ? static_cast<u32>(info->imageCols) * info->imageRows * 2u : 0u;
}

u32 FpGetNavImageSize(const FingerPrintInfo* info) {
    return info != nullptr ? static_cast<u32>(info->navCols) * info->navRows * 2u : 0u;
}

// Two 12-bit pixels take three bytes, and the CRC follows them: 64 x 80 pixels give 7680 + 4 =
// 7684 bytes.
u32 FpGetImageSampleSize(FingerPrintContext* ctx, u32* size) {
    const FingerPrintInfo* info = ctx != nullptr ? InfoOf(ctx) : nullptr;
    if (info == nullptr || size == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *size = static_cast<u32>(info->imageCols) * info->imageRows * 3u / 2u + IMAGE_SAMPLE_CRC_SIZE;
    return 1;
}

u32 FpGetLayoutSampleSize(FingerPrintContext* ctx, u32* size) {
    const FingerPrintInfo* info = ctx != nullptr ? InfoOf(ctx) : nullptr;
    if (info == nullptr || size == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *size = ImageSampleSizeOf(info);
    return 1;
}

// Unlike FpParseImage, this writes into the caller's buffer and checks the CRC itself. imageSize
// is in bytes, not pixels.
u32 FpConvertImageSample(FingerPrintContext* ctx, const u8* sample, u32 sampleSize, u16* image, u32 imageSize) {
    WQ_ENTER();
    if (ctx == nullptr || sample == nullptr || image == nullptr || InfoOf(ctx) == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u32 expected = 0;
    if (!ExpectedSize(ctx, false, &expected)) return 0;
    if (sampleSize != expected) {
        WQ_LOGE("bad data, false imageSampleSize: 0x%x", sampleSize);
        return 0;
    }
    const FingerPrintInfo* info = InfoOf(ctx);
    // Both the packed bytes and the pixels they give must fit the image.
    const u32 pixels = (sampleSize - IMAGE_SAMPLE_CRC_SIZE) / 6u * 4u;
    // Six packed bytes give four pixels: a sample of 7684 bytes holds 7680 / 6 * 4 = 5120 pixels,
    // so 10240 bytes are needed.
    if (FpGetImageSize(info) > imageSize || pixels * 2u > imageSize) {
        WQ_LOGE("buffer too small");
        return 0;
    }
    // CheckSampleCrc takes a 16-bit length, so a larger size is refused before the cast could
    // truncate it.
    if (sampleSize > 0xFFFFu || CheckSampleCrc(sample, static_cast<u16>(sampleSize)) == 0) {
        WQ_LOGE("crc check failed");
        return 0;
    }
    // The CRC at the end is not pixel data and is left out of the unpacking.
    ImageUnpack12Bit(sample, image, sampleSize - IMAGE_SAMPLE_CRC_SIZE);
    WQ_EXIT();
    return 1;
}

u32 FpParseImage(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuImageRecord* record) {
    if (ctx == nullptr || raw == nullptr || rawSize == 0 || record == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Cleared before Parse, which writes the record only on success. An old buffer in the record
    // is not freed here.
    record->data = nullptr;
    record->size = 0;
    return Parse(ctx, raw, rawSize, false, &record->data, &record->size);
}

u32 FpParseNav(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuDataRecord* record) {
    if (ctx == nullptr || raw == nullptr || rawSize == 0 || record == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    record->data = nullptr;
    record->length = 0;
    return Parse(ctx, raw, rawSize, true, &record->data, &record->length);
}

u32 FpParseIntWithMap(FpIntMap map, FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    if (ctx == nullptr || eventBits == nullptr || static_cast<u32>(map) > FP_INT_MAP_SORVEL_H) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *eventBits = FP_EVT_CHIP_RESET;
    // An unlisted code leaves the reset bit in place: code 3 gives 0x200, while code 2 gives 0x80
    // in the first column and 0x08 in the other two.
    for (const IntRow& row : kIntTable) {
        if (row.code == interruptCode) {
            *eventBits = row.bits[map];
            break;
        }
    }
    return 1;
}

}  // extern "C"

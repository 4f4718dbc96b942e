// F-series finger-detect bases and capture.
#include "sensor/fseries_fdt.h"

#include <string.h>

#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_request.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/image_sample.h"

namespace {

// Turns finger-detect readings into the samples sent back to the chip, and fetches readings and
// images from it. Base calculations pass through BaseArgs, copy the readings to the output and
// rewrite them there through a caller's form function, so the same loops serve other sample
// formats. The up calculation depends on fdtDiff being set in the context beforehand. A manual
// reading is received in a local buffer and copied out after the sender succeeds. Functions return
// 1 or a byte count on success and 0 on failure.
constexpr u32 kMaxManualBase = 24;  // bytes; larger bases are not supported

// Walks the context to its chip description and gives null when a link is missing, so callers test
// one pointer instead of three.
const FingerPrintInfo* InfoOf(const FingerPrintContext* ctx) {
    return ctx != nullptr && ctx->fingerPrint != nullptr ? ctx->fingerPrint->Info : nullptr;
}
const FpInterf* InterfOf(const FingerPrintContext* ctx) {
    return ctx != nullptr && ctx->fingerPrint != nullptr ? ctx->fingerPrint->Interf : nullptr;
}

// Keeps the low eight bits of the level, so larger values wrap: 0x123 becomes 0x2380.
u16 Level(u32 level) { return static_cast<u16>(((level & 0xFFu) << 8) | 0x80u); }

// The down form of a reading, in place.
void ToDownBase(u8* bytes, u32 size) {
    // Halving comes before the wrap in Level: a reading of 0x0150 becomes 0xA8 and is stored as
    // 0xA880. The bound i + 1 < size keeps the two-byte access inside the buffer.
    for (u32 i = 0; i + 1 < size; i += 2) WqPutLe16(bytes + i, Level(WqLe16(bytes + i) >> 1));
}

// Gives the shared MCU command the FdtManualSender signature, taking the hub and both timeouts
// from the context.
u32 SharedManualSender(FingerPrintContext* ctx, const u8* base, u32 baseSize, u8* reply, u32* replySize) {
    return _FpMcuSwitchToFdtMode(GetIoHub(ctx), FP_FDT_MODE_MANUAL, base, baseSize, reply, replySize,
                                 GetAckTimeout(ctx), GetDataInTimeout(ctx));
}

// The argument checks of both base calculations.
bool BaseArgs(FingerPrintContext* ctx, const u8* base, u32 size, const u8* out) {
    const FingerPrintInfo* info = InfoOf(ctx);
    if (info == nullptr || base == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return false;
    }
    // Both calculations write size bytes to out, so the exact match here is what bounds their
    // writes. An odd size would leave half a sample.
    if (size != info->fdtBaseSize || size % 2 != 0) {
        WQ_LOGE("base size not match %d <=> %d", static_cast<int>(size), static_cast<int>(info->fdtBaseSize));
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

u32 FdtCalcDownBase(FingerPrintContext* ctx, const u8* base, u32 size, u8* out, FdtLevelForm form) {
    if (!BaseArgs(ctx, base, size, out) || form == nullptr) return 0;
    // memmove rather than memcpy because out may be the same buffer as base. The loop then reads
    // and writes out alone.
    memmove(out, base, size);
    for (u32 i = 0; i + 1 < size; i += 2) WqPutLe16(out + i, form(WqLe16(out + i) >> 1));
    return 1;
}

u32 FdtCalcUpBase(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out, FdtLevelForm form) {
    if (!BaseArgs(ctx, base, size, out) || form == nullptr) return 0;
    // Zero stands for a difference that has not been set, and the check runs before out is
    // touched.
    if (ctx->fdtDiff == 0) {
        WQ_LOGE("Fdt diff not set");
        return 0;
    }
    const u32 d = ctx->fdtDiff;
    memmove(out, base, size);
    for (u32 i = 0; i < size / 2; ++i) {
        u8* at = out + 2 * i;
        // The mask has 16 bits, so areas from 16 on count as untouched and the shift stays in
        // range.
        const bool touched = i < 16 && ((touchMask >> i) & 1u) != 0;
        // With d = 0x20, a touched reading of 0x0100 gives 0x80 + 0x20 = 0xA0, stored by Level as
        // 0xA080. An untouched area gives 0x1E80 whatever its reading was.
        WqPutLe16(at, touched ? form((WqLe16(at) >> 1) + d) : form(d - 2u));
    }
    return 1;
}

u32 SorvelFSerCalcFdtDownBase(FingerPrintContext* ctx, const u8* base, u32 size, u8* out) {
    return FdtCalcDownBase(ctx, base, size, out, Level);
}

u32 SorvelFSerCalcFdtUpBase(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out) {
    return FdtCalcUpBase(ctx, touchMask, base, size, out, Level);
}

u32 SorvelFSerGetFdtDelta(FingerPrintContext* ctx, u16* delta) {
    const FpInterf* f = InterfOf(ctx);
    if (f == nullptr || delta == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The register is read after the switch to idle succeeds; on either failure delta keeps its
    // old value.
    if (FpContextSwitchToIdle(ctx) == 0) return 0;
    u8 bytes[2] = {0, 0};
    if (f->FpReadReg == nullptr || f->FpReadReg(ctx, FP_REG_FDT_DELTA, bytes, sizeof(bytes)) == 0) {
        WQ_FAILED();
        return 0;
    }
    *delta = bytes[1];
    return 1;
}

u32 SorvelFSerGetOtpDetails(FingerPrintContext* ctx, OtpDetails* out) {
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Cleared before the context values are tested, so a "value not set" failure leaves zeros in
    // out rather than stale details.
    memset(out, 0, sizeof(*out));
    if (ctx->fdtDiff == 0 || ctx->tcode == 0) {
        WQ_LOGE("value not set");
        return 0;
    }
    out->fdtDiff = ctx->fdtDiff;
    out->tcode = ctx->tcode;
    return 1;
}

u32 FSeriesImageBytes(FingerPrintContext* ctx, const u8* buffer, u32 size, u32 sizeInMessage) {
    const FingerPrintInfo* info = InfoOf(ctx);
    if (info == nullptr || buffer == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 imageSize = FpGetImageSize(info);
    if (size < imageSize) {
        // The flag changes the log text alone; the result is 0 either way.
        if (sizeInMessage != 0) {
            WQ_LOGE("buffer too small: %d", static_cast<int>(size));
        } else {
            WQ_LOGE("buffer too small");
        }
        return 0;
    }
    return imageSize;
}

u32 SorvelFSerMcuGetImage(FingerPrintContext* ctx, u8* buffer, u32 size) {
    // The reply is the parsed image, which must arrive whole.
    const u32 imageSize = FSeriesImageBytes(ctx, buffer, size, 0);
    // A nonzero size also proves that the context and its Info exist, which the chipType access
    // below relies on.
    if (imageSize == 0) return 0;
    u8 payload[10] = {0x01, 0x00};
    u32 length = 2;
    if (InfoOf(ctx)->chipType == CHIP_TYPE_SORVEL_H) {
        for (u32 i = 0; i < 4; ++i) {
            // The four values follow the two fixed bytes as little-endian pairs at offsets 2, 4, 6
            // and 8, filling the ten-byte payload.
            WqPutLe16(payload + 2 + 2 * i, ctx->dac[i]);
            WQ_LOGD("image set dac[%d]: 0x%x", static_cast<int>(i), ctx->dac[i]);
        }
        length = sizeof(payload);
    }
    if (_FpMcuSendCmd(GetIoHub(ctx), FP_CMD_IMAGE, payload, length, buffer, imageSize, GetAckTimeout(ctx),
                      GetDataInTimeout(ctx)) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

u32 SorvelFSerMcuGetImageForMP(FingerPrintContext* ctx, s32 frameKind, u8* param, u8* buffer, u32 size) {
    (void)frameKind;
    (void)param;
    const FpInterf* f = InterfOf(ctx);
    if (f == nullptr || f->FpGetImage == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Calls through the interface table, so the module's own capture runs; buffer and size go to
    // it unchecked.
    return f->FpGetImage(ctx, buffer, size);
}

u32 FSeriesGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize, u16* converted,
                            u32 convertedSize, FdtManualBaseForm form, FdtManualSender send) {
    const FingerPrintInfo* info = InfoOf(ctx);
    if (info == nullptr || send == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 fdtSize = info->fdtBaseSize;
    if (baseSize > kMaxManualBase) {
        WQ_LOGE("not supported");
        return 0;
    }
    // A baseSize of 0 is valid and means a reading without a base, in which case base may be null.
    if ((baseSize != 0 && baseSize != fdtSize) || (baseSize != 0 && base == nullptr)) {
        WQ_LOGE("invalid param, baseSize: %d", static_cast<int>(baseSize));
        return 0;
    }
    // The limit on fdtSize also protects the two local arrays, which hold kMaxManualBase bytes.
    if ((raw != nullptr && rawSize < fdtSize) || (converted != nullptr && convertedSize < fdtSize) ||
        fdtSize > kMaxManualBase) {
        WQ_LOGE("buffer too small");
        return 0;
    }
    u8 sent[kMaxManualBase];
    const u8* bytes = reinterpret_cast<const u8*>(base);
    for (u32 i = 0; i + 1 < baseSize; i += 2) {
        const u16 high = static_cast<u16>(WqLe16(bytes + i) & 0xFF00u);
        // A sample of 0x2A13 goes out as 0x2A80 in the low-80 form and as 0x2A2A in the high-twice
        // form.
        WqPutLe16(sent + i, static_cast<u16>(high | (form == FDT_MANUAL_HIGH_TWICE ? high >> 8 : 0x80u)));
    }
    u8 reply[kMaxManualBase];
    u32 replySize = fdtSize;
    if (send(ctx, baseSize != 0 ? sent : nullptr, baseSize, reply, &replySize) == 0) {
        WQ_FAILED();
        return 0;
    }
    if (raw != nullptr) memcpy(raw, reply, fdtSize);
    if (converted != nullptr) {
        u8* out = reinterpret_cast<u8*>(converted);
        // The conversion works on the copy in converted, so raw still receives the reading
        // unchanged.
        memcpy(out, reply, fdtSize);
        ToDownBase(out, fdtSize);
    }
    return 1;
}

u32 SorvelFSerMcuGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                                  u16* converted, u32 convertedSize) {
    return FSeriesGetFdtManualBase(ctx, base, baseSize, raw, rawSize, converted, convertedSize, FDT_MANUAL_LOW_80,
                                   SharedManualSender);
}

u32 SorvelGMcuGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                               u16* converted, u32 convertedSize) {
    return FSeriesGetFdtManualBase(ctx, base, baseSize, raw, rawSize, converted, convertedSize,
                                   FDT_MANUAL_HIGH_TWICE, SharedManualSender);
}

}  // extern "C"

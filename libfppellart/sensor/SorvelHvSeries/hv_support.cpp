// What the HV-series chip modules share.
#include "sensor/SorvelHvSeries/hv_support.h"

#include <stdlib.h>
#include <string.h>

#include "common/wq_bytes.h"
#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_request.h"
#include "sensor/SorvelHvSeries/hv_dac_adjust.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/fseries_fdt.h"
#include "sensor/image_sample.h"

namespace {

// The largest finger-detect base of the series (SorvelFnHv: 12 areas).
constexpr u32 kMaxBase = 24;
// Head of a finger-detect or manual frame with DACs: kind, flag, 4 DACs.
constexpr u32 kDacHead = 2u + 2u * HV_MAX_DACS;

// Covers a missing context and a missing module; the result can also be null when the module has
// no Info, so callers test it.
const FingerPrintInfo* InfoOf(const FingerPrintContext* ctx) {
    return ctx != nullptr && ctx->fingerPrint != nullptr ? ctx->fingerPrint->Info : nullptr;
}
const FpInterf* InterfOf(const FingerPrintContext* ctx) {
    return ctx != nullptr && ctx->fingerPrint != nullptr ? ctx->fingerPrint->Interf : nullptr;
}

// The two forms of a level in a base sample: in both bytes (or-ed, up
// bases) and times 257 (down bases and expanded readings), kept to 16 bits.
u16 Both(u32 v) { return static_cast<u16>((v | (v << 8)) & 0xFFFFu); }
// Equals Both for levels below 256: 0x12 gives 0x1212 either way. From the ninth bit on they
// differ: 0x101 gives 0x0201 here and 0x0101 there, so the two are not interchangeable.
u16 Times257(u32 v) { return static_cast<u16>((v * 257u) & 0xFFFFu); }
// Drops the lowest bit before spreading the level: 0x24 becomes 0x12 and then 0x1212.
u16 Expanded(u16 s) { return Times257(s >> 1u); }
// Builds a nine-bit DAC value from a low byte and one bit of a shared byte: bits 0x40, bit 6 and
// low 0x20 give 0x120.
u16 Ninth(u8 bits, u32 bit, u8 low) { return static_cast<u16>((((bits >> bit) & 1u) << 8) | low); }
// Bits 1 to 5 of the byte, so 0 to 31; 0x16 gives 11. The other bits of the same byte carry ninth
// DAC bits and, on one chip, the capture flag.
u16 DifferenceCode(u8 b) { return static_cast<u16>((b & 0x3Eu) >> 1); }

bool OutputsGiven(const void* a, const void* b, const void* c, const void* d) {
    return a != nullptr && b != nullptr && c != nullptr && d != nullptr;
}

// The CRC-8 of the record without its check byte at skip.
u8 CrcWithout(const u8* otp, u32 size, u32 skip) {
    // Has no bounds check of its own: it relies on CheckOtp having matched the size against one of
    // the two known record lengths.
    u8 bytes[HV_OTP_SIZE_HU];
    u32 n = 0;
    for (u32 i = 0; i < size; ++i) {
        if (i != skip) bytes[n++] = otp[i];
    }
    return Crc8Calc(bytes, static_cast<u8>(n));
}

u32 CheckOtp(const u8* otp, u32 size, u32 expected, u32 checkByte) {
    // The length must match exactly, while the decoders accept longer records.
    if (otp == nullptr || size != expected) {
        WQ_LOGE("invalid param, otp size: %d", static_cast<int>(size));
        return 0;
    }
    if (CrcWithout(otp, size, checkByte) != otp[checkByte]) {
        WQ_LOGE("check otp failed");
        return 0;
    }
    WQ_LOGT("check otp suc");
    return 1;
}

// Sends the command twice, with last byte 0 and then 1, and gives up at the first failure. Without
// a base the frame has no last byte, so both commands are the same.
u32 SwitchTwice(FingerPrintContext* ctx, u32 mode, const u8* base, u32 baseSize) {
    const FingerPrintInfo* info = InfoOf(ctx);
    // A base is optional, but one that is given must have exactly the chip's size.
    if (info == nullptr || (base != nullptr && baseSize != 0 && baseSize != info->fdtBaseSize)) {
        WQ_LOGE("invalid param, baseSize: %d", static_cast<int>(baseSize));
        return 0;
    }
    for (u8 last = 0; last <= 1; ++last) {
        if (_HvMcuSwitchToFdtMode(GetIoHub(ctx), mode, last, ctx->dacHigh, base, baseSize, GetAckTimeout(ctx)) == 0) {
            WQ_FAILED();
            return 0;
        }
    }
    return 1;
}

// Register byte and DAC count of the chip's capture; false for a chip
// without the HV capture.
bool CaptureShape(u32 chipType, HvCaptureRecord* record) {
    // The two register bytes are alternatives: the capture sends the first when regSelect is set
    // and the second otherwise.
    if (chipType == CHIP_TYPE_SORVEL_FN_HV) {
        record->regByte[0] = 0x06;
        record->regByte[1] = 0x10;
        record->dacCount = 1;
        return true;
    }
    if (chipType == CHIP_TYPE_SORVEL_HU_HV) {
        record->regByte[0] = 0x03;
        record->regByte[1] = 0x01;
        record->dacCount = HV_MAX_DACS;
        return true;
    }
    return false;
}

u32 DeltaValues(const u8* otp, u32 length, u32 minLength, u32 byte, bool hu, u16* down, u16* up, u16* image,
                u16* nav) {
    // The outputs are checked first because they are cleared next; a record that is too short then
    // leaves zeros, not old values.
    if (!OutputsGiven(down, up, image, nav)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *down = *up = *image = *nav = 0;
    if (otp == nullptr || length < minLength) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // For code 11 the SorvelFnHv formulas give down 800 / 48 = 16, up 14 and nav 64; those of the
    // SorvelHuHv give down 192 / 48 = 4, up 2 and nav 15. Code 0 selects the fixed defaults.
    const u32 k = DifferenceCode(otp[byte]);
    if (k == 0) {
        *down = HV_DEFAULT_DELTA_DOWN;
        *up = HV_DEFAULT_DELTA_UP;
        *nav = HV_DEFAULT_DELTA_NAV;
    } else {
        *down = static_cast<u16>(hu ? ((k + 1u) * 16u) / 48u : ((k + 5u) * 50u) / 48u);
        *nav = static_cast<u16>(hu ? ((k + 1u) * 128u) / 100u : (k + 5u) * 4u);
        // Small codes of the SorvelHuHv give a down delta below 2: the up
        // delta stays at 0 rather than wrapping round.
        *up = static_cast<u16>(*down >= 2 ? *down - 2u : 0u);
    }
    *image = HV_IMAGE_DELTA;
    WQ_LOGI("[otp info]delta down: 0x%x, delta up: 0x%x, delta img: 0x%x, delta nav: 0x%x", *down, *up, *image, *nav);
    return 1;
}

}  // namespace

extern "C" {

// ---- OTP decoding ---------------------------------------------------------------------------------

u32 _SorvelHvSerGetTcodeAndDiffFromOtp(const u8* otp, u32 length, u16* tcode, u16* diff, u16 dacH[4], u16 dacL[4],
                                       u16* fifth) {
    if (!OutputsGiven(tcode, diff, dacH, dacL) || fifth == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *tcode = *diff = *fifth = 0;
    memset(dacH, 0, HV_MAX_DACS * sizeof(u16));
    memset(dacL, 0, HV_MAX_DACS * sizeof(u16));
    if (otp == nullptr || length < HV_OTP_SIZE_FN) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *tcode = otp[23] != 0 ? static_cast<u16>(otp[23] + 1u) : 0;
    // With code 11, t is 800: diff becomes 16 and fifth (50 * 2) / 10 = 10. With code 0 both stay
    // 0.
    const u32 k = DifferenceCode(otp[17]);
    if (k != 0) {
        const u32 t = (k + 5u) * 50u;
        *diff = static_cast<u16>(t / 48u);
        *fifth = static_cast<u16>(((t >> 4) * 2u) / 10u);
    }
    // The defaults stand unless the three source bytes are all non-zero; a single zero byte
    // rejects both DACs, not just its own.
    dacH[0] = HV_DEFAULT_DAC_H;
    dacL[0] = HV_DEFAULT_DAC_L;
    if (otp[17] != 0 && otp[22] != 0 && otp[31] != 0) {
        // Byte 17 is shared: bit 0 is the ninth bit of dacH, bit 6 that of dacL, and the bits
        // between hold the difference code.
        dacH[0] = Ninth(otp[17], 0, otp[22]);
        dacL[0] = Ninth(otp[17], 6, otp[31]);
    }
    WQ_LOGI("tcode: 0x%x, diff: 0x%x, dac_l: 0x%x, dac_h: 0x%x", *tcode, *diff, dacL[0], dacH[0]);
    return 1;
}

u32 _SorvelHvSerHuGetTcodeAndDiffFromOtp(FingerPrintContext* ctx, const u8* otp, u32 length, u16* tcode, u16* diff,
                                         u16 dacH[4], u16 dacL[4], u16* touchDiff, u16* fdtTcode) {
    if (ctx == nullptr || !OutputsGiven(tcode, diff, dacH, dacL) || touchDiff == nullptr || fdtTcode == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *tcode = *diff = *touchDiff = *fdtTcode = 0;
    memset(dacH, 0, HV_MAX_DACS * sizeof(u16));
    memset(dacL, 0, HV_MAX_DACS * sizeof(u16));
    if (otp == nullptr || length < HV_OTP_SIZE_HU) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8* b = otp;
    *tcode = static_cast<u16>(b[27] * 2u);
    const u32 k = DifferenceCode(b[23]);
    // A zero code leaves both differences at 0; the defaults in DeltaValues are not applied here.
    if (k != 0) *diff = *touchDiff = static_cast<u16>(((k + 1u) * 16u) / 48u);
    // A side effect on the context beside the outputs: SorvelHvSerMcuGetImage reads this flag to
    // choose the capture register value.
    ctx->captureRegFlag = (b[23] & 0x80u) != 0 ? 1u : 0u;
    *fdtTcode = b[32];
    // DAC 0: the second source, where present, overrides the first.
    if (b[17] != 0 && b[22] != 0 && b[31] != 0) {
        // There is no default as in the SorvelFnHv decoder: when neither source is complete, DAC 0
        // stays 0.
        dacH[0] = Ninth(b[17], 0, b[22]);
        dacL[0] = Ninth(b[17], 6, b[31]);
    }
    if (b[23] != 0 && b[26] != 0 && b[33] != 0) {
        dacH[0] = Ninth(b[23], 0, b[26]);
        dacL[0] = Ninth(b[23], 6, b[33]);
    }
    // DACs 1 to 3: the ninth bits in b[40], each pair only with both bytes.
    if (b[40] != 0) {
        // For i = 1 the bytes are 41 and 44 with bits 0 and 3 of byte 40, for i = 3 bytes 43 and
        // 46 with bits 2 and 5. A DAC with a missing byte stays 0.
        for (u32 i = 1; i < HV_MAX_DACS; ++i) {
            const u8 low = b[40 + i];
            const u8 high = b[43 + i];
            if (low != 0 && high != 0) {
                dacL[i] = Ninth(b[40], i - 1u, low);
                dacH[i] = Ninth(b[40], i + 2u, high);
            }
        }
    }
    WQ_LOGI("[otp info]tcode: 0x%x, diff: 0x%x, touch_diff: 0x%x,  fdt_tcode: 0x%x", *tcode, *diff, *touchDiff,
            *fdtTcode);
    WQ_LOGI("[otp info]DACH: 0x%x : 0x%x : 0x%x : 0x%x", dacH[0], dacH[1], dacH[2], dacH[3]);
    WQ_LOGI("[otp info]DACL: 0x%x : 0x%x : 0x%x : 0x%x", dacL[0], dacL[1], dacL[2], dacL[3]);
    return 1;
}

u32 _SorvelHvSerGetDeltaValFromOtp(const u8* otp, u32 length, u16* down, u16* up, u16* image, u16* nav) {
    // Byte 17 is the one the tcode decoder reads, and for a non-zero code the down delta equals
    // its diff.
    return DeltaValues(otp, length, HV_OTP_SIZE_FN, 17, false, down, up, image, nav);
}

u32 _SorvelHvSerHuGetDeltaValFromOtp(const u8* otp, u32 length, u16* down, u16* up, u16* image, u16* nav) {
    return DeltaValues(otp, length, HV_OTP_SIZE_HU, 23, true, down, up, image, nav);
}

u32 _SorvelHvSerHuGetFdtOffsetFromOtp(const u8* otp, u32 length, u8 index, u8* out) {
    // Yields the top two bits of the chosen byte, 0 to 3. The index is checked against the
    // record's real length, so it may lie beyond the known layout of a longer record.
    if (otp == nullptr || out == nullptr || length < HV_OTP_SIZE_HU || index >= length) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *out = static_cast<u8>(otp[index] >> 6);
    WQ_LOGI("fdt offset: %d", *out);
    return 1;
}

u32 SorvelHvSerGetOtpDetails(FingerPrintContext* ctx, OtpDetails* out) {
    if (ctx == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Fields that are not filled below read as 0.
    memset(out, 0, sizeof(*out));
    out->fdtDiff = ctx->fdtDiff;
    out->tcode = ctx->tcode;
    memcpy(out->dacHigh, ctx->dacHigh, sizeof(out->dacHigh));
    memcpy(out->otpDacH, ctx->otpDacH, sizeof(out->otpDacH));
    return 1;
}

// ---- OTP checks -----------------------------------------------------------------------------------

u32 CheckSensorOtpHV(const u8* otp, u32 size) { return CheckOtp(otp, size, HV_OTP_SIZE_FN, 25); }

// The check byte sits at 30 here and at 25 in the SorvelFnHv record; CrcWithout leaves it out of
// the sum.
u32 CheckSensorOtpHuHv(const u8* otp, u32 size) { return CheckOtp(otp, size, HV_OTP_SIZE_HU, 30); }

// ---- finger-detect bases --------------------------------------------------------------------------

u32 SorvelHvSerCalcFdtDownBase(FingerPrintContext* ctx, const u8* base, u32 size, u8* out) {
    return FdtCalcDownBase(ctx, base, size, out, Times257);
}

u32 SorvelHvSerCalcFdtUpBase(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out) {
    return FdtCalcUpBase(ctx, touchMask, base, size, out, Both);
}

u32 SorvelHvSerGetFdtDelta(FingerPrintContext* ctx, u16* delta) {
    (void)ctx;
    (void)delta;
    // Reports failure and leaves *delta unwritten.
    return 0;
}

// Works in place and must run once per reading: a second pass would shift and spread values that
// are already expanded. An odd last byte is ignored.
void SorvelHvSerExpandBase(u16* base, u32 bytes) {
    if (base == nullptr) return;
    for (u32 i = 0; i < bytes / 2; ++i) base[i] = Expanded(base[i]);
}

void SorvelHvSerHalveBase(u16* base, u32 bytes) {
    if (base == nullptr) return;
    for (u32 i = 0; i < bytes / 2; ++i) base[i] = static_cast<u16>(base[i] >> 1);
}

// Recovers the level from an expanded sample, 0x1212 to 0x12, as long as the level is below 256.
void SorvelHvSerBaseHighByte(u16* base, u32 bytes) {
    if (base == nullptr) return;
    for (u32 i = 0; i < bytes / 2; ++i) base[i] = static_cast<u16>(base[i] >> 8);
}

// ---- chip commands --------------------------------------------------------------------------------

u32 _HvMcuSwitchToFdtMode(IoHub* hub, u32 mode, u8 last, const u16 dacs[4], const u8* base, u32 size,
                          u32 ackTimeoutMs) {
    // A pointer without a size, or a size without a pointer, counts as no base.
    const bool hasBase = base != nullptr && size != 0;
    if (hub == nullptr || dacs == nullptr || (mode != FP_FDT_MODE_DOWN && mode != FP_FDT_MODE_UP) ||
        (hasBase && size > kMaxBase)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    WQ_LOG_HEX(LOG_LEVEL_DUMP, FpFdtModeName(mode), hasBase ? base : reinterpret_cast<const u8*>(""),
               hasBase ? size : 0u);
    // Room for the head of 10 bytes, the largest base of 24 and the last byte; the size check
    // above keeps the copy within it.
    u8 frame[kDacHead + kMaxBase + 1];
    frame[0] = mode == FP_FDT_MODE_DOWN ? HV_FDT_KIND_DOWN : HV_FDT_KIND_UP;
    frame[1] = hasBase ? 1 : 0;
    for (u32 i = 0; i < HV_MAX_DACS; ++i) WqPutLe16(frame + 2 + 2 * i, dacs[i]);
    // Without a base the frame ends after the DACs and the flag byte is 0.
    u32 length = kDacHead;
    if (hasBase) {
        memcpy(frame + kDacHead, base, size);
        frame[kDacHead + size] = last;
        length = kDacHead + size + 1;
    }
    // The mode sits one bit up in the command: mode 1 gives 0x32 and mode 2 gives 0x34.
    const u16 cmd = static_cast<u16>(0x30u | (mode * 2u));
    if (_FpMcuSendCmd(hub, cmd, frame, length, nullptr, 0, ackTimeoutMs, 0) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

u32 HuHvSwitchToFdtDown(FingerPrintContext* ctx, const u8* base, u32 baseSize) {
    return SwitchTwice(ctx, FP_FDT_MODE_DOWN, base, baseSize);
}

u32 HuHvSwitchToFdtUp(FingerPrintContext* ctx, const u8* base, u32 baseSize) {
    return SwitchTwice(ctx, FP_FDT_MODE_UP, base, baseSize);
}

u32 SorvelHvSerMcuGetImage(FingerPrintContext* ctx, HvCaptureRecord* record, u8* out, u32 outSize) {
    WQ_ENTER();
    const FingerPrintInfo* info = InfoOf(ctx);
    if (info == nullptr || record == nullptr || out == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    IoHub* hub = GetIoHub(ctx);
    if (hub == nullptr) {
        WQ_LOGE("GetIoHub return NULL");
        return 0;
    }
    const u32 imageSize = FSeriesImageBytes(ctx, out, outSize, 0);
    if (imageSize == 0) return 0;
    // CaptureShape overwrites the caller's regByte and dacCount, so values set there beforehand
    // have no effect. The DAC array must hold as many entries as the chip takes.
    if (!CaptureShape(info->chipType, record) || record->dacCount > HV_MAX_DACS || record->dacs == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The adjusting register value needs both the request and the flag from the OTP. The DAC step
    // after the capture depends on the request alone.
    const bool adjust = record->dynamicDacAdjust != 0 && ctx->captureRegFlag != 0;
    if (FpContextWriteWord(ctx, HV_REG_CAPTURE, adjust ? HV_CAPTURE_REG_ADJUST : HV_CAPTURE_REG_ON) == 0) return 0;

    u8 payload[2 + 2 * HV_MAX_DACS];
    payload[0] = static_cast<u8>(HV_CAPTURE_FLAG | (record->txOn == 0 ? HV_CAPTURE_FLAG_TX_OFF : 0u) |
                                 (record->extraFlag != 0 ? HV_CAPTURE_FLAG_EXTRA : 0u));
    payload[1] = record->regSelect != 0 ? record->regByte[0] : record->regByte[1];
    for (u32 i = 0; i < record->dacCount; ++i) {
        WqPutLe16(payload + 2 + 2 * i, record->dacs[i]);
        WQ_LOGT("image set dac[%d]: 0x%x", static_cast<int>(i), record->dacs[i]);
    }
    // Flag and register byte plus two bytes per DAC: 4 bytes for one DAC, 10 for four.
    const u32 length = (record->dacCount + 1u) * 2u;
    if (_FpMcuSendCmd(hub, FP_CMD_IMAGE, payload, length, out, imageSize, GetAckTimeout(ctx),
                      GetDataInTimeout(ctx)) == 0) {
        WQ_FAILED();
        // The capture setting must not outlive the capture.
        FpContextWriteWord(ctx, HV_REG_CAPTURE, HV_CAPTURE_REG_OFF);
        return 0;
    }
    // Writes the new DACs into the caller's array for the next capture. A failed step is only
    // logged, since the image itself has already arrived.
    if (record->dynamicDacAdjust != 0 &&
        SorvelHvSerDynamicAdjustDac(ctx, out, record->base, record->dacs, imageSize) == 0) {
        WQ_FAILED();
    }
    // The result is that of switching the capture setting off: if this write fails the call
    // returns 0 although the image is in the buffer.
    const u32 ok = FpContextWriteWord(ctx, HV_REG_CAPTURE, HV_CAPTURE_REG_OFF);
    WQ_EXIT();
    return ok;
}

u32 SorvelHvSerMcuGetImageForMP(FingerPrintContext* ctx, s32 frameKind, u8* param, u8* buffer, u32 size) {
    const FpInterf* f = InterfOf(ctx);
    if (f == nullptr || f->FpGetDacByPurpose == nullptr || f->FpGetImageHv == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const bool openShort = frameKind == 1 || frameKind == 2;
    WQ_LOGT("%s", openShort ? "openshort get image" : "flatend get image");
    // Zeroed because a getter may fill just the first entry.
    u16 dacs[HV_MAX_DACS] = {0, 0, 0, 0};
    if (f->FpGetDacByPurpose(ctx, openShort ? 1u : 2u, dacs) == 0) {
        WQ_FAILED();
        return 0;
    }
    HvCaptureRecord record;
    // Clears dynamicDacAdjust too, so these captures do not move the DACs.
    memset(&record, 0, sizeof(record));
    record.txOn = 1;
    record.regSelect = openShort ? 1u : 0u;
    record.dacs = dacs;
    // SorvelHvSerMcuGetImage reads the base only for a DAC step, which is off here.
    record.base = param;
    return f->FpGetImageHv(ctx, &record, buffer, size);
}

u32 SorvelHvSerMcuGetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                                   u16* converted, u32 convertedSize) {
    (void)converted;
    WQ_ENTER();
    const FingerPrintInfo* info = InfoOf(ctx);
    if (info == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 fdtSize = info->fdtBaseSize;
    // With the next check this leaves two valid sizes: 0, or exactly the chip's base size.
    if (baseSize > fdtSize) {
        WQ_LOGE("not supported");
        return 0;
    }
    if ((baseSize != 0 && baseSize != fdtSize) || (baseSize != 0 && base == nullptr)) {
        WQ_LOGE("invalid param, baseSize: %d", static_cast<int>(baseSize));
        return 0;
    }
    // A reading is fdtBaseSize bytes: a given raw buffer must take it whole.
    if ((rawSize != 0 || raw != nullptr) && rawSize < fdtSize) {
        WQ_LOGE("buffer too small");
        return 0;
    }
    // This size is not a buffer length but a switch: 1 selects the frame kind with TX on, 0 the
    // one with TX off.
    if (convertedSize >= 2) {
        WQ_LOGE("invalid param, OutBufferSize2: %d", static_cast<int>(convertedSize));
        return 0;
    }
    // The frame and reply arrays below are fixed for at most 24 base bytes.
    if (fdtSize == 0 || fdtSize > kMaxBase) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const bool dacs = info->chipType == CHIP_TYPE_SORVEL_HU_HV;
    u8 frame[kDacHead + kMaxBase + 1];
    u32 at = 0;
    frame[at++] = convertedSize == 1 ? HV_MANUAL_KIND_TX_ON : HV_MANUAL_KIND_TX_OFF;
    frame[at++] = 1;
    if (dacs) {
        for (u32 i = 0; i < HV_MAX_DACS; ++i, at += 2) WqPutLe16(frame + at, ctx->dacHigh[i]);
    }
    // Skipped for size 0, where base may be null and memcpy must not be given it.
    if (baseSize != 0) memcpy(frame + at, base, baseSize);
    at += baseSize;
    // The reading lands here first, so the caller's raw buffer changes only after the command has
    // succeeded.
    u8 reply[kMaxBase];
    IoHub* hub = GetIoHub(ctx);
    u32 ok;
    if (dacs) {
        // The chip takes the frame in two parts: the first is only
        // acknowledged, the second (last byte 1) brings the reading.
        frame[at] = 0;
        ok = _FpMcuSendCmd(hub, FP_CMD_FDT_MANUAL, frame, at + 1, nullptr, 0, GetAckTimeout(ctx), 0);
        if (ok != 0) {
            frame[at] = 1;
            ok = _FpMcuSendCmd(hub, FP_CMD_FDT_MANUAL, frame, at + 1, reply, fdtSize, GetAckTimeout(ctx),
                               GetDataInTimeout(ctx));
        }
    } else {
        // This chip gets a single frame without DACs, and without the last byte: the length is at,
        // not at + 1.
        ok = _FpMcuSendCmd(hub, FP_CMD_FDT_MANUAL, frame, at, reply, fdtSize, GetAckTimeout(ctx),
                           GetDataInTimeout(ctx));
    }
    if (ok == 0) {
        WQ_FAILED();
        return 0;
    }
    if (raw != nullptr) memcpy(raw, reply, fdtSize);
    WQ_EXIT();
    return 1;
}

// ---- base comparisons -----------------------------------------------------------------------------

u32 SorvelHvBaseIsSimilar(const u16* a, const u16* b, s32 count, u16 threshold) {
    // Nothing to compare counts as similar, even with null pointers.
    if (count < 1) return 1;
    if (a == nullptr || b == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    for (s32 i = 0; i < count; ++i) {
        // The lowest bit is dropped on both sides, so 0x24 and 0x25 are equal. A difference equal
        // to the threshold still passes.
        if (abs(static_cast<int>(a[i] >> 1) - static_cast<int>(b[i] >> 1)) > threshold) return 0;
    }
    return 1;
}

u32 is_img_base_valid(u8 rows, u8 cols, const u16* image, const u16* base, u16 threshold) {
    // Without an interior there is nothing to compare: the threshold alone
    // decides (a zero threshold is never met).
    if (rows < 5 || cols < 5) return threshold != 0 ? 1u : 0u;
    if (image == nullptr || base == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u64 sum = 0;
    // Leaves out a border of two pixels on each side. The size check above guarantees at least one
    // pixel inside.
    for (u32 r = 2; r + 2 < rows; ++r) {
        for (u32 c = 2; c + 2 < cols; ++c) {
            const u32 i = r * cols + c;
            sum += static_cast<u64>(abs(static_cast<int>(image[i]) - static_cast<int>(base[i])));
        }
    }
    // The divisor is exactly the number of pixels summed: 64 by 80 gives 60 * 76 = 4560. The mean
    // is truncated, so 9.9 counts as 9.
    const u32 avg = static_cast<u32>(sum / (static_cast<u64>(rows - 4u) * (cols - 4u)));
    // Strictly below: a mean equal to the threshold is not valid.
    const u32 ret = avg < threshold ? 1u : 0u;
    WQ_LOGV("exit, ret= %d, avg = %d, image_th = %d", static_cast<int>(ret), static_cast<int>(avg),
            static_cast<int>(threshold));
    return ret;
}

}  // extern "C"

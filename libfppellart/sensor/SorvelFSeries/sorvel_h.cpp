// SorvelH: VYX4104 RV2 (four DACs carried in its capture and finger-detect commands).
#include <string.h>

#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_request.h"
#include "sensor/SorvelFSeries/fseries_module.h"
#include "sensor/chip_config_gen.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

// Drives a chip whose four DACs are sent inside commands instead of being written to a register.
// CheckOtp chooses the DACs from the record, HuSetDac changes the context's copy, and
// HUFpMcuSwitchToFdtMode packs that copy into each finger-detect command. A DAC change therefore
// has to come before the command meant to carry it. Three thin wrappers fit the one command
// builder to the down, up and manual uses, and the register list still comes from the shared code.
constexpr chipcfg::List kConfigDesc = {
    CHIP_CONFIG_SIZE, 88,
    {
        chipcfg::Named(17, 96, 0x0100, 0x0213,
                       chipcfg::Reg{FP_REG_FDT_AREA_NUM, 4},
                       chipcfg::Reg{FP_REG_SCRAMBLER_CTL, 0x0000},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_A, 0x1C2D},
                       chipcfg::Reg{FP_REG_SCRAMBLER_SEED_B, 0x4051}),
        chipcfg::Plain(113, 44, 0x0140, 0x0324),
        chipcfg::Named(157, 44, 0x0180, 0x0435,
                       chipcfg::Reg{FP_REG_TCODE, 0x0080},
                       chipcfg::Reg{FP_REG_FDT_DELTA, 0x1580},
                       chipcfg::Reg{FP_REG_FDT_OFFSET, 0x2004}),
        chipcfg::Named(201, 28, 0x01C0, 0x0546, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Named(229, 24, 0x0200, 0x0657, chipcfg::Reg{FP_REG_TCODE, 0x0080}),
        chipcfg::Plain(253, 0, 0x0240, 0x0768),
        chipcfg::Plain(253, 0, 0x0280, 0x0879),
        chipcfg::Plain(253, 3, 0x02C0, 0x098A),
    }};
static_assert(chipcfg::Valid(kConfigDesc), "SorvelH register list");
constexpr auto kConfig = chipcfg::Build<CHIP_CONFIG_SIZE>(kConfigDesc);

u32 ParseInt(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits) {
    return FpParseIntWithMap(FP_INT_MAP_SORVEL_H, ctx, interruptCode, eventBits);
}

constexpr ChipConfigDefault kDefault = {kConfig.data(), static_cast<u32>(kConfig.size())};
// The NAV window takes 12 rows of 80 pixels from image rows 8, 12 and so on up to 52, so its
// buffer needs 1920 bytes.
constexpr FSeriesModule kModule = {&kDefault, {1, 0, 128, 64, 80, 128, 8, 4, 12, 0}, {80, 12, 80, 8, 0, 4}};

// The finger-detect offset of byte 27 goes into register 0x0056 as offset + 4.
constexpr u8 kOffsetBase = 4;
// The step of a DAC change is this over the tcode, unless the request gives one.
constexpr u32 kDacStepDividend = 4608;
// Finger-detect commands carry a 10-byte header: kind, has-base flag, the
// four DACs.
constexpr u32 kFdtHeader = 10;

// The 64-byte check, then the DACs from the OTP (a record without usable
// DAC codes still passes).
u32 CheckOtp(FingerPrintContext* ctx, u8* otp, u32 size) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (SorvelHUCheckSensorOTP(otp, size) == 0) {
        WQ_FAILED();
        return 0;
    }
    // Runs only after the record has passed, so DACs are not taken from a record that failed its
    // check.
    SorvelHChooseDac(ctx, otp, size);
    return 1;
}

u32 DecodeTcode(const u8* otp, u32 size, u16* tcode, u16* diff) {
    u8 code = 0;
    if (SorvelHGetTcodeCode(otp, size, &code) == 0) {
        WQ_LOGW("no tcode and diff");
        return 0;
    }
    // Reached only with a valid code. The mask that follows keeps the difference to eight bits,
    // the width the delta register has room for.
    OtpTcodeFromCode(code, tcode, diff);
    *diff &= 0xFFu;
    WQ_LOGI("_diff:0x%x, _tcode:0x%x", *diff, *tcode);
    return 1;
}

// An offset of 3 gives a low byte of 7. With no offset the register keeps the list's 0x2004, whose
// low byte already equals kOffsetBase.
void PatchOffset(FingerPrintContext*, const u8* otp, u32 otpSize, u8* list, u32 listSize) {
    FSeriesPatchFdtOffset(otp, otpSize, OTP_FDT_OFFSET_64, kOffsetBase, list, listSize);
}

using Slots = FSeriesSlots<kModule, DecodeTcode, PatchOffset>;

}  // namespace

extern "C" {

u32 HUFpMcuSwitchToFdtMode(FingerPrintContext* ctx, u32 mode, const u8* base, u32 baseSize, u8* reply,
                           u32* replySize) {
    // A null base is accepted only with size 0, which sends the header alone. The limit keeps the
    // whole payload within 16 bits: 0xFF00 + 10 is 65290. Manual mode also needs room for its
    // readings.
    if (ctx == nullptr || (base == nullptr && baseSize != 0) || baseSize > 0xFF00u ||
        (mode == FP_FDT_MODE_MANUAL && (reply == nullptr || replySize == nullptr || *replySize == 0))) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Folding other modes into down here means the log name, the kind byte and the command below
    // all agree.
    if (mode != FP_FDT_MODE_UP && mode != FP_FDT_MODE_MANUAL) mode = FP_FDT_MODE_DOWN;
    WQ_LOG_HEX(LOG_LEVEL_DUMP, FpFdtModeName(mode), base != nullptr ? base : reinterpret_cast<const u8*>(""), baseSize);
    const u32 length = kFdtHeader + baseSize;
    // Each byte is filled below: two flag bytes, eight DAC bytes, then the base from byte 10. The
    // block therefore need not arrive zeroed. A 16-byte base makes a payload of 26.
    u8* payload = static_cast<u8*>(galloc(length));
    if (payload == nullptr) return 0;
    payload[0] = mode == FP_FDT_MODE_UP ? FP_FDT_KIND_UP : mode == FP_FDT_MODE_MANUAL ? FP_FDT_KIND_MANUAL
                                                                                       : FP_FDT_KIND_DOWN;
    payload[1] = baseSize != 0 ? 1 : 0;
    // The DACs take bytes 2 to 9, low byte first, so a dac[0] of 0x0128 is sent as 0x28, 0x01.
    for (u32 i = 0; i < 4; ++i) WqPutLe16(payload + 2 + 2 * i, ctx->dac[i]);
    if (baseSize != 0) memcpy(payload + kFdtHeader, base, baseSize);
    u32 ok;
    if (mode == FP_FDT_MODE_MANUAL) {
        // Manual mode is the one that waits for data, so it passes the reply buffer and a data
        // timeout. Up and down pass no buffer and a timeout of 0.
        ok = _FpMcuSendCmd(GetIoHub(ctx), FP_CMD_FDT_MANUAL, payload, length, reply, *replySize, GetAckTimeout(ctx),
                           GetDataInTimeout(ctx));
    } else {
        const u16 cmd = mode == FP_FDT_MODE_UP ? FP_CMD_FDT_UP : FP_CMD_FDT_DOWN;
        ok = _FpMcuSendCmd(GetIoHub(ctx), cmd, payload, length, nullptr, 0, GetAckTimeout(ctx), 0);
    }
    // Both branches meet here before the result is examined, so the payload is freed whether or
    // not the command succeeded.
    gfree(payload);
    if (ok == 0) WQ_FAILED();
    return ok;
}

// SorvelH's DACs live in the commands: only the context's values change.
u32 HuSetDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request) {
    if (ctx == nullptr || request == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (dacIndex != DAC_INDEX_ALL) {
        WQ_LOGW("DacIndex: %d not support otherwise INDEX_ALL!", static_cast<int>(dacIndex));
    }
    // A step in the request wins over the computed one. Without it, a tcode of 128 gives 4608 /
    // 128 = 36.
    const u16 step = request->step != 0 ? request->step : FSeriesDacStep(kDacStepDividend, ctx->tcode);
    // New values are gathered here first, so an unknown purpose returns with none of the context's
    // DACs changed.
    u16 values[4];
    for (u32 i = 0; i < 4; ++i) {
        // DAC 0 moves sixteen times as far as the others: a step of 36 becomes 576 for it and
        // stays 36 for DACs 1 to 3.
        const u16 s = static_cast<u16>(i == 0 ? step * 16u : step);
        if (!FSeriesDacByPurpose(request->purpose, ctx->dac[i], ctx->defaultDac[i], s, &values[i])) return 0;
    }
    for (u32 i = 0; i < 4; ++i) {
        WQ_LOGD("default dac[%d] value: 0x%x, new dac value: 0x%x", static_cast<int>(i), ctx->defaultDac[i],
                values[i]);
        // defaultDac is left alone, so a later raise, lower or restore still starts from the
        // calibrated values.
        ctx->dac[i] = values[i];
    }
    return 1;
}

}  // extern "C"

namespace {

// Down and up bring back no readings, so the reply arguments can be null; the command builder
// requires them only in manual mode.
u32 SwitchToFdtDown(FingerPrintContext* ctx, const u8* base, u32 baseSize) {
    return HUFpMcuSwitchToFdtMode(ctx, FP_FDT_MODE_DOWN, base, baseSize, nullptr, nullptr);
}

u32 SwitchToFdtUp(FingerPrintContext* ctx, const u8* base, u32 baseSize) {
    return HUFpMcuSwitchToFdtMode(ctx, FP_FDT_MODE_UP, base, baseSize, nullptr, nullptr);
}

// Has the signature FSeriesGetFdtManualBase takes for its sender, which lets the shared
// manual-base code use this chip's command with the DACs in it.
u32 ManualSender(FingerPrintContext* ctx, const u8* base, u32 baseSize, u8* reply, u32* replySize) {
    return HUFpMcuSwitchToFdtMode(ctx, FP_FDT_MODE_MANUAL, base, baseSize, reply, replySize);
}

u32 GetFdtManualBase(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize, u16* converted,
                     u32 convertedSize) {
    return FSeriesGetFdtManualBase(ctx, base, baseSize, raw, rawSize, converted, convertedSize, FDT_MANUAL_LOW_80,
                                   ManualSender);
}

// The replacements must come after Slots::Interf(), or its 32-byte check would overwrite the
// 64-byte one set here.
constexpr FpInterf MakeInterf() {
    FpInterf t = Slots::Interf();
    t.FpCheckOtp = CheckOtp;
    t.FpGetFdtManualBase = GetFdtManualBase;
    t.FpSwitchToFdtDown = SwitchToFdtDown;  // the DACs travel in the command
    t.FpSwitchToFdtUp = SwitchToFdtUp;
    t.FpSetRegDac = HuSetDac;
    return t;
}

const FingerPrintInfo kInfo = {CHIP_TYPE_SORVEL_H, 1, 1, "VYX4104 RV2", 0x220F, 80, 64, 80, 12, 12, 64};
constexpr FpInterf kInterf = MakeInterf();
const FpParser kParser = {FpParseImage, FpParseNavStub, ParseInt};

}  // namespace

extern "C" {

const FingerPrint g_sorvelH = {FpModuleCreateContext, FpModuleFreeContext, FpSetEventCallbacks, FpGetIoHub,
                                &kInfo, &kInterf, &kParser, &g_defaultFpIo};

const ChipConfigDefault g_sorvelHConfig = kDefault;

}  // extern "C"

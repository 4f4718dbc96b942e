// Chip commands over the MCU and the common chip routines.
#include "sensor/fp_mcu.h"

#include <string.h>

#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_hub.h"
#include "iohub/io_request.h"

namespace {

// Payloads are a few header bytes and at most a register list or a base.
constexpr u32 kMaxPayload = 0xFFF0u;

// Needs a non-null ctx. The result can be null, so callers test it before using a slot.
const FpInterf* Interf(const FingerPrintContext* ctx) {
    return ctx->fingerPrint != nullptr ? ctx->fingerPrint->Interf : nullptr;
}

u32 Ack(FingerPrintContext* ctx) { return GetAckTimeout(ctx); }
u32 Data(FingerPrintContext* ctx) { return GetDataInTimeout(ctx); }

// Sends one command; with a reply buffer the reply must be exactly
// replySize bytes.
u32 Send(IoHub* hub, u16 cmd, const u8* payload, u32 length, u8* reply, u32 replySize, u32 ackMs, u32 dataMs) {
    // Starts as the buffer size and is compared with replySize after the call, so a reply of
    // another length fails even if the command itself succeeded.
    u32 got = replySize;
    if (IoHubMcuSendCmd(hub, cmd, payload, length, reply, reply != nullptr ? &got : nullptr, ackMs, dataMs) == 0) {
        WQ_FAILED();
        return 0;
    }
    if (reply != nullptr && got != replySize) {
        WQ_LOGE("bad reply length of cmd 0x%x: %d, expected %d", cmd, static_cast<int>(got), static_cast<int>(replySize));
        return 0;
    }
    return 1;
}

// Sends a two-byte header (first byte, then the has-data flag) followed by
// the data, when a non-empty buffer is given.
u32 SendWithFlag(IoHub* hub, u16 cmd, u8 first, const u8* data, u32 size, u8* reply, u32 replySize, u32 ackMs,
                 u32 dataMs) {
    // A null pointer or a size of 0 both mean no data; then only the two header bytes go out, with
    // the flag at 0.
    const bool has = data != nullptr && size != 0;
    if (has && size > kMaxPayload) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The limit checked above keeps this sum small. A base of 20 bytes makes a payload of 22.
    const u32 length = 2u + (has ? size : 0u);
    u8* payload = static_cast<u8*>(galloc(length));
    if (payload == nullptr) return 0;
    payload[0] = first;
    payload[1] = has ? 1 : 0;
    if (has) memcpy(payload + 2, data, size);
    // The result is held so that the payload is freed on success and failure alike.
    const u32 ok = Send(hub, cmd, payload, length, reply, replySize, ackMs, dataMs);
    gfree(payload);
    return ok;
}

// The register read command; the reply as it arrives.
u32 ReadRegisterRaw(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length) {
    // The length travels in a two-byte field, so anything above 0xFFFF is refused rather than
    // truncated.
    if (ctx == nullptr || buffer == nullptr || length == 0 || length > 0xFFFFu) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // A zero byte, then address and length, both low byte first: address 0x0220 with length 2 is
    // sent as 00 20 02 02 00.
    u8 payload[5] = {0x00, 0, 0, 0, 0};
    WqPutLe16(payload + 1, address);
    WqPutLe16(payload + 3, static_cast<u16>(length));
    return Send(GetIoHub(ctx), FP_CMD_REG_READ, payload, sizeof(payload), buffer, length, Ack(ctx), Data(ctx));
}

// One DAC register through the context's own read, in host order.
u32 ReadDac(FingerPrintContext* ctx, u16 reg, u16* value) {
    // Using the context's own FpReadReg leaves byte order to the chip's read routine, so the two
    // bytes can be copied straight into a u16.
    const FpInterf* f = Interf(ctx);
    u8 bytes[2] = {0, 0};
    if (f == nullptr || f->FpReadReg == nullptr || f->FpReadReg(ctx, reg, bytes, sizeof(bytes)) == 0) {
        WQ_FAILED();
        return 0;
    }
    memcpy(value, bytes, sizeof(*value));
    return 1;
}

// DAC 0 has an address of its own; the others lie two apart from the base, so index 1 is at base +
// 2 and index 3 at base + 6.
u16 DacRegister(u32 index) { return static_cast<u16>(index == 0 ? FP_REG_DAC0 : FP_REG_DAC_BASE + 2u * index); }

}  // namespace

extern "C" {

// Calls the idle routine of the context's own interface, not FpMcuSwitchToIdleMode directly, so a
// chip can supply a different one. A null context, interface or slot counts as failure.
u32 FpContextSwitchToIdle(FingerPrintContext* ctx) {
    const FpInterf* f = ctx != nullptr ? Interf(ctx) : nullptr;
    if (f == nullptr || f->FpSwitchToIdleMode == nullptr || f->FpSwitchToIdleMode(ctx) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

u32 FpContextWriteWord(FingerPrintContext* ctx, u16 reg, u16 value) {
    const FpInterf* f = ctx != nullptr ? Interf(ctx) : nullptr;
    u8 bytes[2];
    // The value is handed to FpWriteReg low byte first, whatever the host order.
    WqPutLe16(bytes, value);
    if (f == nullptr || f->FpWriteReg == nullptr || f->FpWriteReg(ctx, reg, bytes, sizeof(bytes)) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

// Gives the label for the dump in _FpMcuSwitchToFdtMode. Any value other than down and up gets the
// manual text.
const char* FpFdtModeName(u32 mode) {
    switch (mode) {
        case FP_FDT_MODE_DOWN:
            return "switch to fdt down";
        case FP_FDT_MODE_UP:
            return "switch to fdt up";
        default:
            return "switch to fdt manual";
    }
}

u32 FpMcuReadRegister(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length) {
    if (ReadRegisterRaw(ctx, address, buffer, length) == 0) return 0;
    // Each word arrives high byte first.
    for (u32 i = 0; i + 1 < length; i += 2) {
        // Swaps in place: 12 34 becomes 34 12, which a little-endian host reads as 0x1234. With an
        // odd length the last byte has no partner and stays as it came.
        const u8 high = buffer[i];
        buffer[i] = buffer[i + 1];
        buffer[i + 1] = high;
    }
    return 1;
}

// Keeps the reply in wire order, without the word swap that FpMcuReadRegister applies.
u32 SorvelGMcuReadRegister(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length) {
    return ReadRegisterRaw(ctx, address, buffer, length);
}

u32 FpMcuWriteRegister(FingerPrintContext* ctx, u16 address, const u8* data, u32 length) {
    if (ctx == nullptr || data == nullptr || length == 0 || length > kMaxPayload) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8* payload = static_cast<u8*>(galloc(3u + length));
    if (payload == nullptr) return 0;
    // A zero byte and the address, low byte first, precede the data. The data goes out in the
    // caller's order; unlike the read, nothing is swapped here.
    payload[0] = 0x00;
    WqPutLe16(payload + 1, address);
    memcpy(payload + 3, data, length);
    // No reply buffer is passed, so the result rests on the command call alone and the data
    // timeout is 0.
    const u32 ok = Send(GetIoHub(ctx), FP_CMD_REG_WRITE, payload, 3u + length, nullptr, 0, Ack(ctx), 0);
    gfree(payload);
    return ok;
}

u32 FpMcuResetFingerPrint(FingerPrintContext* ctx, u32* irqStatus) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0x05, 0x14};
    u8 reply[FP_IRQ_STATUS_SIZE] = {0, 0, 0, 0};
    if (Send(GetIoHub(ctx), FP_CMD_RESET, payload, sizeof(payload), reply, sizeof(reply), Ack(ctx), Data(ctx)) == 0) {
        return 0;
    }
    // The four reply bytes are read as a little-endian word. The caller may pass null when it
    // needs only the success of the reset.
    const u32 status = WqLe32(reply);
    WQ_LOGT("irq status: 0x%x", status);
    if (irqStatus != nullptr) *irqStatus = status;
    return 1;
}

u32 FpMcuDownloadChipConfig(FingerPrintContext* ctx, const u8* list, u32 listSize) {
    if (ctx == nullptr || list == nullptr || listSize == 0 || listSize > kMaxPayload) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8 reply[FP_CONFIG_REPLY_SIZE] = {0, 0};
    if (Send(GetIoHub(ctx), FP_CMD_DOWNLOAD_CONFIG, list, listSize, reply, sizeof(reply), Ack(ctx), Data(ctx)) == 0) {
        return 0;
    }
    // A reply of the right length is not enough: its first byte must be 1 for the configuration to
    // count as accepted. The second byte is not examined.
    if (reply[0] != 0x01) {
        WQ_LOGE("ack: 0x%x", reply[0]);
        return 0;
    }
    return 1;
}

// size must be the exact length the chip returns, because Send refuses a reply of any other
// length.
u32 FpMcuGetOtp(FingerPrintContext* ctx, u8* buffer, u32 size) {
    if (ctx == nullptr || buffer == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0x00, 0x00};
    return Send(GetIoHub(ctx), FP_CMD_READ_OTP, payload, sizeof(payload), buffer, size, Ack(ctx), Data(ctx));
}

u32 FpMcuSwitchToFdtDown(FingerPrintContext* ctx, const u8* base, u32 baseSize) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // A null or empty base is allowed; the command then carries only its header with the has-data
    // flag at 0. No reply is requested.
    return _FpMcuSwitchToFdtMode(GetIoHub(ctx), FP_FDT_MODE_DOWN, base, baseSize, nullptr, nullptr, Ack(ctx), 0);
}

u32 FpMcuSwitchToFdtUp(FingerPrintContext* ctx, const u8* base, u32 baseSize) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return _FpMcuSwitchToFdtMode(GetIoHub(ctx), FP_FDT_MODE_UP, base, baseSize, nullptr, nullptr, Ack(ctx), 0);
}

u32 FpMcuSwitchToFFMode(FingerPrintContext* ctx, const u8* data, u32 size) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The same framing as the FDT commands, with 0 as the first byte. Without data just the header
    // is sent.
    return SendWithFlag(GetIoHub(ctx), FP_CMD_FF_MODE, 0x00, data, size, nullptr, 0, Ack(ctx), 0);
}

u32 FpMcuSwitchToIdleMode(FingerPrintContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0x14, 0x00};
    return Send(GetIoHub(ctx), FP_CMD_IDLE, payload, sizeof(payload), nullptr, 0, Ack(ctx), 0);
}

u32 FpMcuSwitchToSleepMode(FingerPrintContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0x01, 0x00};
    return Send(GetIoHub(ctx), FP_CMD_SLEEP, payload, sizeof(payload), nullptr, 0, Ack(ctx), 0);
}

// The checked entry to Send, which tests none of its arguments itself. A null payload is accepted
// only with length 0, and a reply buffer must come with a non-zero size.
u32 _FpMcuSendCmd(IoHub* hub, u16 cmd, const u8* payload, u32 length, u8* reply, u32 replySize, u32 ackTimeoutMs,
                  u32 dataInTimeoutMs) {
    if (hub == nullptr || (payload == nullptr && length != 0) || length > kMaxPayload ||
        (reply != nullptr && replySize == 0)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return Send(hub, cmd, payload, length, reply, replySize, ackTimeoutMs, dataInTimeoutMs);
}

// Works on a hub alone, without a context, so the caller supplies both timeouts. size must equal
// the whole packed image, since a partial reply fails.
u32 _FpMcuGetImage(IoHub* hub, u8* buffer, u32 size, u32 ackTimeoutMs, u32 dataInTimeoutMs) {
    if (hub == nullptr || buffer == nullptr || size == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 payload[2] = {0x01, 0x00};
    return Send(hub, FP_CMD_IMAGE, payload, sizeof(payload), buffer, size, ackTimeoutMs, dataInTimeoutMs);
}

// Only the manual mode returns data; for down and up, reply, replySize and dataInTimeoutMs are
// ignored. A base above the payload limit is refused later, in SendWithFlag.
u32 _FpMcuSwitchToFdtMode(IoHub* hub, u32 mode, const u8* base, u32 baseSize, u8* reply, u32* replySize,
                          u32 ackTimeoutMs, u32 dataInTimeoutMs) {
    if (hub == nullptr || mode < FP_FDT_MODE_DOWN || mode > FP_FDT_MODE_MANUAL ||
        (mode == FP_FDT_MODE_MANUAL && (reply == nullptr || replySize == nullptr || *replySize == 0))) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // A null base is dumped with length 0 and a non-null pointer, whatever baseSize says.
    WQ_LOG_HEX(LOG_LEVEL_DUMP, FpFdtModeName(mode), base != nullptr ? base : reinterpret_cast<const u8*>(""),
               base != nullptr ? baseSize : 0u);
    u32 ok;
    if (mode == FP_FDT_MODE_MANUAL) {
        // replySize is only read: it states the exact length expected and is not updated with the
        // received one.
        ok = SendWithFlag(hub, FP_CMD_FDT_MANUAL, FP_FDT_KIND_MANUAL, base, baseSize, reply, *replySize, ackTimeoutMs,
                          dataInTimeoutMs);
    } else {
        // The command code follows from the mode value: 1 gives 0x32 and 2 gives 0x34. Changing
        // the mode constants would therefore change the commands sent.
        const u16 cmd = static_cast<u16>(0x30u + 2u * mode);
        const u8 kind = mode == FP_FDT_MODE_DOWN ? FP_FDT_KIND_DOWN : FP_FDT_KIND_UP;
        ok = SendWithFlag(hub, cmd, kind, base, baseSize, nullptr, 0, ackTimeoutMs, 0);
    }
    if (ok == 0) WQ_FAILED();
    return ok;
}

u32 SorvelGetChipId(FingerPrintContext* ctx, u8 chipId[4]) {
    if (ctx == nullptr || chipId == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The wire bytes go through the one routine the loader uses too, so the
    // ID read here is the one the chip was selected by.
    u8 wire[FP_CHIP_ID_SIZE];
    // Must be the raw read, because ChipIdFromWire expects wire order; the swapped bytes of
    // FpMcuReadRegister would give another ID.
    if (ReadRegisterRaw(ctx, FP_REG_CHIP_ID, wire, sizeof(wire)) == 0) return 0;
    const u32 id = ChipIdFromWire(wire);
    // The four output bytes hold the ID as a u32 in host order, not in wire order.
    memcpy(chipId, &id, sizeof(id));
    return 1;
}

// An index below DAC_INDEX_ALL reads one DAC into out[0]; DAC_INDEX_ALL reads four, so out must
// then have room for four values. Values read are also kept in ctx->dac.
u32 SorvelGetRegDac(FingerPrintContext* ctx, u32 index, u16* out) {
    if (ctx == nullptr || out == nullptr || index > DAC_INDEX_ALL) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The chip is put into idle mode first, and no DAC is read if that fails. The earlier mode is
    // not restored here.
    if (FpContextSwitchToIdle(ctx) == 0) return 0;
    if (index < DAC_INDEX_ALL) {
        u16 value = 0;
        if (ReadDac(ctx, DacRegister(index), &value) == 0) return 0;
        out[0] = value;
        ctx->dac[index] = value;
        WQ_LOGT("current dac[%d] value: 0x%x", static_cast<int>(index), value);
        return 1;
    }
    // The values are collected locally first, so a failure on a later DAC leaves both out and
    // ctx->dac as they were instead of mixing old and new values.
    u16 values[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < 4; ++i) {
        if (ReadDac(ctx, DacRegister(i), &values[i]) == 0) return 0;
    }
    for (u32 i = 0; i < 4; ++i) {
        out[i] = values[i];
        ctx->dac[i] = values[i];
    }
    WQ_LOGT("current dac value: 0x%x 0x%x 0x%x 0x%x", values[0], values[1], values[2], values[3]);
    return 1;
}

// Works out four values from the request, keeps their upper 12 bits in ctx->dacHigh and writes the
// first to the chip. The request itself is not modified.
u32 SorvelSetRegDac(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request) {
    if (ctx == nullptr || request == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (dacIndex != 0) {
        // Only DAC 0 is written here; another DAC's value must not land in it.
        WQ_LOGW("DacIndex: %d not support otherwise INDEX_DAC0!", static_cast<int>(dacIndex));
        return 0;
    }
    if (FpContextSwitchToIdle(ctx) == 0) return 0;
    const FingerPrintInfo* info = ctx->fingerPrint != nullptr ? ctx->fingerPrint->Info : nullptr;
    // Stays 0 when the chip type is not 9 and tcode is 0, which also avoids a division by zero.
    // Raise and lower then leave the values unchanged.
    u16 step = 0;
    // Tested before tcode, so this chip type uses its fixed step whatever tcode holds.
    if (info != nullptr && info->chipType == 9u) {
        step = DAC_STEP_FN_HV;
    } else if (ctx->tcode != 0) {
        // Integer division: a larger tcode gives a smaller step, and the remainder is dropped.
        step = static_cast<u16>(DAC_STEP_DIVIDEND / ctx->tcode);
    }
    WQ_LOGT("dac delta: 0x%x, imageTcode: 0x%x", step, ctx->tcode);
    // All values are 16-bit and wrap.
    const u16 delta = static_cast<u16>((step % 4096u) * 16u);
    u16 values[4];
    switch (request->purpose) {
        case DAC_PURPOSE_SET:
            memcpy(values, request->values, sizeof(values));
            break;
        case DAC_PURPOSE_RAISE:
            // The cast keeps the low 16 bits: 0xFFF0 + 0x120 gives 0x0110.
            for (u32 i = 0; i < 4; ++i) values[i] = static_cast<u16>(request->values[i] + delta);
            break;
        case DAC_PURPOSE_LOWER:
            // Going below zero wraps in the same way: 0x0100 - 0x120 gives 0xFFE0.
            for (u32 i = 0; i < 4; ++i) values[i] = static_cast<u16>(request->values[i] - delta);
            break;
        case DAC_PURPOSE_RESTORE:
            // The calibration values kept for the restore.
            if (ctx->defaultDac[0] == 0) {
                // A zero in the first default marks the whole set as absent, so nothing is written
                // to the chip.
                WQ_LOGE("no default dac");
                return 0;
            }
            memcpy(values, ctx->defaultDac, sizeof(values));
            break;
        default:
            WQ_LOGE("invalid param: 0%d", static_cast<int>(request->purpose));
            return 0;
    }
    // Drops the low four bits: 0x1230 is kept as 0x123. This is done for all four values, although
    // only DAC 0 goes to the chip below.
    for (u32 i = 0; i < 4; ++i) ctx->dacHigh[i] = static_cast<u16>(values[i] >> 4);
    if (FpContextWriteWord(ctx, FP_REG_DAC0, values[0]) == 0) return 0;
    for (u32 i = 0; i < 4; ++i) {
        // ctx->dac is not changed by this routine, so the log sets the value held before the
        // write, such as one kept by SorvelGetRegDac, beside the new one.
        WQ_LOGD("default dac[%d] value: 0x%x, new dac value: 0x%x", static_cast<int>(i), ctx->dac[i], values[i]);
    }
    return 1;
}

}  // extern "C"

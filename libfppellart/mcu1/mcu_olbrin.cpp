// The first MCU driver (Olbrin): the common context with nothing added, its
// self check against the QN540 platforms, its commands, and its module,
// I/O, parser and operation tables.
#include "mcu1/mcu_olbrin.h"

#include <string.h>
#include <strings.h>

#include "IoStub/io_stub.h"
#include "common/fp_context.h"
#include "common/wq_log.h"
#include "iohub/io_hub.h"
#include "iohub/io_request.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcutls/mcu_tls.h"

namespace {

// Ack and Data shorten the two waits that commands take side by side: first for the
// acknowledgement, then for the reply.
u32 Ack(McuContext* ctx) { return GetAckTimeout(ctx); }
u32 Data(McuContext* ctx) { return GetDataInTimeout(ctx); }

// A command whose acknowledgement is awaited and that has no reply.
u32 SendAcked(McuContext* ctx, u16 cmd, const u8* payload, u32 length) {
    // A null payload is accepted only with length 0. OlbrinMcuSetPovCfg and OlbrinMcuSetSso pass
    // their caller's pointer straight on and rely on this check, as the other senders do for a
    // null context.
    if (ctx == nullptr || (payload == nullptr && length != 0)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // No reply buffer, no reply length and a reply timeout of 0: only the acknowledgement timeout
    // is given.
    return McuSendCommand(ctx, cmd, payload, length, nullptr, nullptr, Ack(ctx), 0);
}

// Compares the whole name without regard to case: "qn540sec" matches, "QN5401" does not. There is
// no prefix match, so each variant has to be listed.
bool PlatformMatches(const char* platform) {
    return strcasecmp(platform, "QN540") == 0 || strcasecmp(platform, "QN540SEC") == 0;
}

IoHub* GetHub(McuContext* ctx) { return McuGetIoHub(ctx); }

}  // namespace

extern "C" {

// The plain context size is enough, as this driver adds no fields. For the same reason its module
// table can use the common free and stop functions directly.
McuContext* OlbrinMcuCreateContext(McuContextParam* param) {
    return McuCommonCreateContext(param, sizeof(McuContext), &g_olbrinMcuIo, &g_olbrinTlsFormat);
}

// Succeeds only if the version can be read, can be split into fields, and names a matching
// platform; each failure returns 0.
u32 OlbrinMcuSelfCheck(McuContext* ctx) {
    WQ_ENTER();
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    char version[MCU_VERSION_SIZE];
    // One failed read is tolerated and repeated with the same buffer and timeouts; a second
    // failure ends the check.
    if (McuReadVersion(ctx, version, sizeof(version), Ack(ctx), Data(ctx)) == 0) {
        WQ_FAILED();
        WQ_LOGW("get firmware version failed, reset mcu...");
        if (McuReadVersion(ctx, version, sizeof(version), Ack(ctx), Data(ctx)) == 0) {
            WQ_FAILED();
            return 0;
        }
    }
    WQ_LOGI("firmware version: %s", version);
    FirmwareVersion fields;
    // fields is not initialised, so platform may be read only after this has succeeded.
    if (ExtractFirmwareVersion(version, &fields) == 0) {
        WQ_FAILED();
        return 0;
    }
    if (!PlatformMatches(fields.platform)) {
        WQ_LOGE("platform not match");
        return 0;
    }
    WQ_EXIT();
    return 1;
}

u32 OlbrinMcuSendNop(McuContext* ctx) {
    const u8 payload[4] = {0, 0, 0, 0};
    return SendAcked(ctx, MCU_CMD_NOP, payload, sizeof(payload));
}

u32 OlbrinMcuResetMcu(McuContext* ctx, u32 kind) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Only the plain MCU reset is sent; the MCU's return to USB is not
    // awaited.
    if (kind != 0) return 1;
    // The 16-bit reset code is sent low byte first.
    const u8 payload[2] = {static_cast<u8>(MCU_RESET_MCU & 0xFFu), static_cast<u8>(MCU_RESET_MCU >> 8)};
    // Both timeouts are 0, unlike in SendAcked, which passes the acknowledgement timeout.
    return McuSendCommand(ctx, MCU_CMD_RESET, payload, sizeof(payload), nullptr, nullptr, 0, 0);
}

// On entry *length must hold the size of buffer, since that many bytes are cleared; 0 is refused.
u32 OlbrinMcuGetPovImage(McuContext* ctx, u8* buffer, u32* length) {
    if (ctx == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Cleared before the command goes out, so old contents cannot be mistaken for image data after
    // a failure.
    memset(buffer, 0, *length);
    const u8 payload[2] = {0, 0};
    // Passes both timeouts and a reply buffer, and names a second command, MCU_CMD_IMAGE, beside
    // the one being sent.
    if (IoHubMcuSendCmd2(GetIoHub(ctx), MCU_CMD_POV_IMAGE, payload, sizeof(payload), buffer, length, Ack(ctx),
                         Data(ctx), MCU_CMD_IMAGE) == 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

// Reports success while leaving buffer and *length as they were, so a 1 from here does not mean an
// image was delivered.
u32 OlbrinMcuRetrieveImage(McuContext* ctx, u8* buffer, u32* length) {
    (void)ctx;
    (void)buffer;
    (void)length;
    return 1;
}

// The earlier platform has no firmware update or key provisioning here.
u32 OlbrinMcuUpdateFirmware(McuContext* ctx, u32* out) {
    (void)ctx;
    (void)out;
    return 0;
}

u32 OlbrinMcuProcessPsk(McuContext* ctx) {
    (void)ctx;
    return 0;
}

u32 OlbrinStartTls(McuContext* ctx) { return McuStartTls(ctx); }

u32 OlbrinStopTls(McuContext* ctx) { return McuStopTls(ctx); }

u32 OlbrinMcuSetDrvState(McuContext* ctx, u8 state) {
    const u8 payload[2] = {state, 0};
    return SendAcked(ctx, OLBRIN_CMD_DRV_STATE, payload, sizeof(payload));
}

u32 OlbrinMcuSetPovCfg(McuContext* ctx, const u8* data, u32 length) {
    return SendAcked(ctx, OLBRIN_CMD_POV_CFG, data, length);
}

u32 OlbrinMcuSetEcCtrl(McuContext* ctx, u8 a, u8 b) {
    // The first value is sent again as the third byte: a = 1 and b = 2 give 01 02 01.
    const u8 payload[3] = {a, b, a};
    return SendAcked(ctx, OLBRIN_CMD_EC_CTRL, payload, sizeof(payload));
}

// Returns 0 only for a null context. A missing or failing chip function is logged and the result
// is still 1, so callers cannot learn from it whether the sensor went to sleep.
u32 OlbrinMcuSwitchToSleepMode(McuContext* ctx, McuFdtRecord* fdt) {
    (void)fdt;
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    McuTables tables;
    McuSnapshotTables(ctx, &tables);
    // The order matters: the table and the slot are tested before the call, and the first failing
    // test stops the rest.
    if (tables.fpInterf == nullptr || tables.fpInterf->FpSwitchToSleepMode == nullptr ||
        tables.fpInterf->FpSwitchToSleepMode(tables.fpContext) == 0) {
        WQ_FAILED();
    }
    return 1;
}

// Without usbReader nothing is sent and the result is 0. Otherwise a NOP goes out, and its failure
// is logged but does not change the result of 1.
u32 OlbrinMcuWakeUp(McuContext* ctx) {
    if (g_deviceConfig.usbReader == 0) return 0;
    if (OlbrinMcuSendNop(ctx) == 0) WQ_FAILED();
    return 1;
}

u32 OlbrinMcuSetSso(McuContext* ctx, const u8* data, u32 length) {
    return SendAcked(ctx, OLBRIN_CMD_SSO, data, length);
}

// Only the raw read is a stub here; unlike the STM32 table, the raw write slot has a function of
// this driver.
constinit const McuIo g_olbrinMcuIo = {
    IoReadRawStub,
    OlbrinMcuWriteRaw,
    OlbrinMcuSendCmd,
    OlbrinMcuWriteTls,
};

// The common parsers, the POV parser among them (listed here: a table made
// by copying another at start-up would depend on the order of start-up).
constinit const McuParser g_olbrinMcuParser = {
    McuParseFdt,  McuParseMsg,    McuParseRegRw,   McuParseData, McuParseData,
    McuParseData, McuParseNotice, McuParseTlsConn, McuParseData, McuParseData,
};

// Numbered by slot position, in the field order of McuInterf. The last three slots are null, so
// code working with any driver must test them before calling, where the STM32 table has functions.
constinit const McuInterf g_olbrinMcuInterf = {
    OlbrinMcuRecvPackage,        // 0
    McuInterruptIsr,             // 1
    OlbrinMcuSelfCheck,          // 2
    McuGetCapacites,             // 3
    OlbrinMcuSendNop,            // 4
    OlbrinMcuResetMcu,           // 5
    McuResetFingerPrint,         // 6
    McuResetFpAndMcu,            // 7
    McuGetChipId,                // 8
    McuGetFirmwareVersion,       // 9
    OlbrinMcuGetPovImage,        // 10
    OlbrinMcuRetrieveImage,      // 11
    McuGetEcGpioStatus,          // 12
    McuEraseApp,                 // 13
    McuUpdateIapStub,            // 14
    McuUpdateAppStub,            // 15
    OlbrinMcuUpdateFirmware,     // 16
    OlbrinMcuProcessPsk,         // 17
    OlbrinStartTls,              // 18
    OlbrinStopTls,               // 19
    McuGetTlsStatusStub,         // 20
    OlbrinMcuSetDrvState,        // 21
    OlbrinMcuSetPovCfg,          // 22
    OlbrinMcuSetEcCtrl,          // 23
    OlbrinMcuSwitchToSleepMode,  // 24
    OlbrinMcuWakeUp,             // 25
    OlbrinMcuSetSso,             // 26
    McuPovImageCheckStub,        // 27
    McuHotplugEventStub,         // 28
    nullptr,                     // 29
    nullptr,                     // 30
    nullptr,                     // 31
};

// Parser and operations are reached through this one descriptor, so a table replaced here changes
// the driver as a whole.
constinit const McuModule g_olbrinMcuModule = {
    OlbrinMcuCreateContext, McuCommonFreeContext, McuCommonStopContext, McuSetEventCallbacks, McuSetFp,
    GetHub,                 &g_olbrinMcuIo,       &g_olbrinMcuParser,   &g_olbrinMcuInterf,
};

}  // extern "C"

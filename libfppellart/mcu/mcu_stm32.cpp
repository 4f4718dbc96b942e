// The STM32 MCU driver: its context (the common one with the re-enumeration
// event, hot-plug state, key cache path and production value), and its
// module, I/O, parser and operation tables.
#include "mcu/mcu_stm32.h"

#include <stdio.h>
#include <string.h>

#include "IoStub/io_stub.h"
#include "common/wq_log.h"
#include "iohub/io_hub.h"
#include "mcu/mcu_cmd.h"
#include "mcu/mcu_context.h"
#include "mcufw/mcu_fwupdate.h"
#include "mcupsk/mcu_psk.h"
#include "mcutls/mcu_tls.h"

namespace {

u32 RecvPackage(McuContext* ctx, const u8* data, u32 length) { return StmMcuRecvPackage(ctx, data, length); }

IoHub* GetHub(McuContext* ctx) { return McuGetIoHub(ctx); }

}  // namespace

extern "C" {

// The larger size makes the common creator allocate room for the STM32 fields behind the common
// ones, which is what allows the cast below. Returns null on failure.
McuContext* StmMcuCreateContext(McuContextParam* param) {
    McuContext* ctx = McuCommonCreateContext(param, sizeof(StmMcuContext), &g_stmMcuIo, &g_stmTlsFormat);
    if (ctx == nullptr) return nullptr;
    StmMcuContext* stm = reinterpret_cast<StmMcuContext*>(ctx);
    IoHubEnableRetry(ctx->io.hub, 1);
    stm->reenumEvent = CreateEvent(nullptr, 1, 1);
    if (stm->reenumEvent == nullptr) {
        // The common free suffices here, since the event is the only resource added and it was not
        // created.
        McuCommonFreeContext(ctx);
        return nullptr;
    }
    stm->hotplugState = 0;
    // A data directory too long for the path leaves no cache file rather
    // than a truncated path naming another file.
    char dir[sizeof(param->dataDir)];
    snprintf(dir, sizeof(dir), "%s", param->dataDir);
    // sizeof("/cache.dat") is 11, counting the terminator, so the test covers the whole string. If
    // pskCacheFile held 64 bytes, a directory of 53 characters would just fit and one of 54 would
    // not.
    if (strlen(dir) + sizeof("/cache.dat") <= sizeof(stm->pskCacheFile)) {
        memcpy(stm->pskCacheFile, dir, strlen(dir));
        // Copies the terminator together with the name.
        memcpy(stm->pskCacheFile + strlen(dir), "/cache.dat", sizeof("/cache.dat"));
    } else {
        // Not fatal: the context is still returned, only without a path written to pskCacheFile.
        WQ_LOGE("data dir too long for the key cache");
    }
    return ctx;
}

void StmMcuFreeContext(McuContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    StmMcuContext* stm = reinterpret_cast<StmMcuContext*>(ctx);
    // The event handle lives inside the context, so it has to be closed before the common free
    // gives the memory back.
    if (stm->reenumEvent != nullptr) CloseEvent(stm->reenumEvent);
    stm->reenumEvent = nullptr;
    McuCommonFreeContext(ctx);
}

void StmMcuStopContext(McuContext* ctx) { McuCommonStopContext(ctx); }

// The two raw slots hold stubs; commands and TLS records go through the last two.
constinit const McuIo g_stmMcuIo = {
    IoReadRawStub,
    IoWriteRawStub,
    McuSendCmd,
    McuWriteTls,
};

// The common parsers without the POV parser.
constinit const McuParser g_stmMcuParser = {
    McuParseFdt,  McuParseMsg,    McuParseRegRw,   McuParseData, McuParseData,
    McuParseData, McuParseNotice, McuParseTlsConn, McuParseData, nullptr,
};

// The numbers are the slot positions and must follow the field order of McuInterf. An entry
// inserted or dropped in the middle shifts all later ones.
constinit const McuInterf g_stmMcuInterf = {
    RecvPackage,                 // 0
    McuInterruptIsr,             // 1
    StmMcuSelfCheck,             // 2
    McuGetCapacites,             // 3
    McuSendNop,                  // 4
    StmMcuResetMcu,              // 5
    McuResetFingerPrint,         // 6
    McuResetFpAndMcu,            // 7
    McuGetChipId,                // 8
    McuGetFirmwareVersion,       // 9
    StmMcuGetPovImage,           // 10
    StmMcuRetrieveImage,         // 11
    McuGetEcGpioStatus,          // 12
    McuEraseApp,                 // 13
    McuUpdateIapStub,            // 14
    UpdateApp,                   // 15
    UpdateFirmware,              // 16
    StmMcuProcessPsk,            // 17
    StmMcuStartTls,              // 18
    McuStopTls,                  // 19
    McuGetTlsStatusStub,         // 20
    StmMcuSetDrvState,           // 21
    McuSetPovCfgStub,            // 22
    McuSetEcCtrlStub,            // 23
    StmMcuSwitchToSleepMode,     // 24
    McuWakeUp,                   // 25
    McuSetSsoStub,               // 26
    McuPovImageCheckStub,        // 27
    StmMcuHotplugEvent,          // 28
    StmMcuSetLowPowerDisable,    // 29
    StmMcuGetProductionR,        // 30
    McuSetMcuIoTarget,           // 31
};

// Since Parser is set here, _McuParsePackage uses g_stmMcuParser and not the common table. A POV
// message (0xD2) therefore meets the null slot in ParseAndHand, is logged, and hands no data to
// its request.
constinit const McuModule g_stmMcuModule = {
    StmMcuCreateContext, StmMcuFreeContext, StmMcuStopContext, McuSetEventCallbacks, McuSetFp,
    GetHub,              &g_stmMcuIo,       &g_stmMcuParser,   &g_stmMcuInterf,
};

}  // extern "C"

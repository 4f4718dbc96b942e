// The MCU event handlers both series share: notice (with the recovery
// after an electrostatic discharge), image size check, TLS reconnect, MCU
// configuration loss, I/O failure. The queued ones run from the logic's
// serial queue with the logic mutex held (logic_events.h).
#include <string.h>

#include "common/wq_log.h"
#include "logic/logic_context.h"
#include "logic/logic_session.h"

namespace {

// Waits ms, or less when the logic stops meanwhile.
void Pause(LogicContext* ctx, u32 ms) { (void)WaitForSingleObject(ctx->stopEvent, ms); }

// The reset indication of an interrupt status: bits 0-1 of its second byte.
u32 ResetIndication(u32 status) { return (status >> 8) & 0x3u; }

enum class EsdTry { Recovered, Retry, Stop };

// One attempt of the recovery: reset the sensor and check that it is the
// chip it was.
EsdTry EsdAttempt(LogicContext* ctx, u32 eventReset) {
    if (LogicStopping(ctx) != 0) {
        WQ_LOGI("module exit");
        return EsdTry::Stop;
    }
    const FpInterf* f = ctx->fpInterf;
    u32 status = 0;
    if (f->FpResetFingerPrint == nullptr || f->FpResetFingerPrint(ctx->fpContext, &status) == 0) {
        WQ_FAILED();
        Pause(ctx, LOGIC_ESD_RETRY_MS);
        return EsdTry::Retry;
    }
    status >>= 8;
    WQ_LOGT("irq status: 0x%x", status);
    if (eventReset == 0) {
        u32 parsed = 0;
        if (ctx->fpParser == nullptr || ctx->fpParser->FpParseInt == nullptr ||
            ctx->fpParser->FpParseInt(ctx->fpContext, status, &parsed) == 0) {
            WQ_FAILED();
            return EsdTry::Retry;
        }
        if (ResetIndication(parsed) == 0) {
            WQ_LOGW("retry reset fp");
            Pause(ctx, LOGIC_ESD_RETRY_MS);
            return EsdTry::Retry;
        }
        if (f->FpResetFingerPrint(ctx->fpContext, nullptr) == 0) WQ_FAILED();
        Pause(ctx, LOGIC_ESD_RESET_PAUSE_MS);
    }
    u8 wire[4] = {0, 0, 0, 0};
    if (f->GetChipId == nullptr || f->GetChipId(ctx->fpContext, wire) == 0) {
        WQ_FAILED();
        Pause(ctx, LOGIC_ESD_RETRY_MS);
        return EsdTry::Retry;
    }
    u32 id = 0;
    memcpy(&id, wire, sizeof(id));
    id >>= 8;
    if (id == ctx->fpInfo->chipId) {
        (void)LogicDownloadChipConfig(ctx);
        if (LogicSwitchToFdtDown(ctx) == 0) WQ_LOGW("switch to fdt down failed");
        return EsdTry::Recovered;
    }
    WQ_LOGE("chipId not match: 0x%x <=> 0x%x", id, ctx->fpInfo->chipId);
    Pause(ctx, LOGIC_ESD_RETRY_MS);
    return EsdTry::Retry;
}

}  // namespace

extern "C" {

void LogicEvtNotice(LogicContext* ctx, const McuNoticeRecord* notice) {
    if (ctx == nullptr || notice == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    LogicLock lock(ctx);
    if ((notice->flags & 0x2u) != 0 && LogicSwitchToFdtDown(ctx) == 0) WQ_FAILED();
    if ((notice->flags & 0x1u) == 0) {
        WQ_LOGT("not esd, exit");
        return;
    }
    const u32 eventReset = ResetIndication(notice->intStatus);
    for (u32 attempt = 0; attempt < LOGIC_ESD_ATTEMPTS; ++attempt) {
        const EsdTry r = EsdAttempt(ctx, eventReset);
        if (r == EsdTry::Recovered || r == EsdTry::Stop) return;
    }
    // The sensor did not come back: the MCU is reset with it.
    if (ctx->mcuInterf == nullptr || ctx->mcuInterf->ResetMcu == nullptr ||
        ctx->mcuInterf->ResetMcu(ctx->mcuContext, 0) == 0) {
        WQ_FAILED();
    }
}

void LogicEvtImage(LogicContext* ctx, const McuImageRecord* image) {
    if (ctx == nullptr || image == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    if (image->size != ctx->imageBytes) {
        WQ_LOGE("imageSize not match %d <=> %d", static_cast<int>(image->size), static_cast<int>(ctx->imageBytes));
    }
}

void LogicEvtTlsConn(LogicContext* ctx, const u32* reconnect) {
    if (ctx == nullptr || reconnect == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    if (*reconnect == 0) return;
    LogicLock lock(ctx);
    if (ctx->mcuInterf == nullptr || ctx->mcuInterf->StartTls == nullptr) {
        WQ_LOGE("no secure link");
        return;
    }
    WQ_LOGI("tls reconnect...");
    (void)LogicStartTlsRetry(ctx->mcuInterf, ctx->mcuContext, 0);
    (void)LogicArmFdtDown(ctx);
}

void LogicEvtMcuPowerLost(LogicContext* ctx, const McuAckRecord* message) {
    if (ctx == nullptr || message == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    LogicLock lock(ctx);
    WQ_LOGI("mcu has no config, download chip config...");
    (void)LogicDownloadChipConfig(ctx);
    u16* record = __atomic_load_n(&ctx->configLossRecord, __ATOMIC_ACQUIRE);
    if (record != nullptr && record[2] < record[3]) {
        WQ_LOGW("[%d] Config data lost in MCU.", static_cast<int>(LOGIC_EVENT_CONFIG_LOST));
        ++record[2];
    }
}

void LogicEvtIoFailed(LogicContext* ctx, const void* event) {
    if (ctx == nullptr || event == nullptr) WQ_INVALID_PARAM();
}

}  // extern "C"

// The device loader over the MCU, and the SPI loader that nothing selects.
#include "loader/dev_loader.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "IoStub/io_stub.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "sensor/fp_impl.h"

// The capture logic module of a sensor series (the capture logic defines it).
extern "C" const LogicOps* GetLogic(u32 series);

namespace {

DevLoaderContext* g_loader = nullptr;

// Tears down whatever the loader context holds, in the order that keeps
// every object alive while something can still call into it: the logic and
// the MCU stop first (the MCU's pool threads are joined), then the logic
// goes, then the MCU context, and the chip context last.
void TearDown() {
    DevLoaderContext* l = g_loader;
    const bool logic = l->logicOps != nullptr && l->logicContext != nullptr;
    const bool mcu = l->mcuModule != nullptr && l->mcuContext != nullptr;
    if (logic && l->logicOps->StopContext != nullptr) l->logicOps->StopContext(l->logicContext);
    if (mcu && l->mcuModule->StopContext != nullptr) l->mcuModule->StopContext(l->mcuContext);
    if (logic && l->logicOps->FreeContext != nullptr) l->logicOps->FreeContext(l->logicContext);
    if (mcu && l->mcuModule->FreeContext != nullptr) l->mcuModule->FreeContext(l->mcuContext);
    if (l->fingerPrint != nullptr && l->fpContext != nullptr && l->fingerPrint->FreeContext != nullptr) {
        l->fingerPrint->FreeContext(l->fpContext);
    }
    memset(l, 0, sizeof(*l));
    gfree(l);
    g_loader = nullptr;
    // The chip descriptor is in force only while its device is loaded.
    g_deviceConfig.fingerPrint = nullptr;
}

void McuUnload() {
    WQ_ENTER();
    if (g_loader == nullptr) {
        WQ_LOGW("device not loaded yet");
        return;
    }
    TearDown();
    WQ_EXIT();
}

// Each report carries only what the stages so far have delivered.
enum class Stage { Mcu, Chip, Done };

void Report(DevLoaderNotify notify, void* user, Stage stage) {
    DevLoaderNotifyInfo info;
    memset(&info, 0, sizeof(info));
    const DevLoaderContext* l = g_loader;
    info.mcuModule = l->mcuModule;
    info.mcuContext = l->mcuContext;
    if (stage != Stage::Mcu) {
        info.fingerPrint = l->fingerPrint;
        info.fpContext = l->fpContext;
    }
    if (stage == Stage::Done) {
        info.logicOps = l->logicOps;
        info.logicContext = l->logicContext;
        info.done = 1;
        info.result = 0;
    }
    notify(&info, user);
}

void ReportFailure(DevLoaderNotify notify, void* user) {
    DevLoaderNotifyInfo info;
    memset(&info, 0, sizeof(info));
    info.done = 1;
    info.result = DEV_LOADER_RESULT_FAILED;
    notify(&info, user);
}

enum class Failure { Plain, Mcu, Chip };

enum class McuStep { Firmware, Psk };

bool RunMcuStep(const McuInterf* mcu, McuContext* ctx, McuStep step) {
    if (step == McuStep::Firmware) {
        WQ_LOGI("update firmware...");
        u32 flag = 0;
        if (mcu->UpdateFirmware == nullptr || mcu->UpdateFirmware(ctx, &flag) == 0) {
            WQ_FAILED();
            return false;
        }
        return true;
    }
    WQ_LOGI("psk process...");
    if (mcu->ProcessPsk == nullptr || mcu->ProcessPsk(ctx) == 0) {
        WQ_FAILED();
        return false;
    }
    return true;
}

// Brings the device up; the failure kind tells which event the exit reports.
bool LoadSteps(DevLoaderParam* param, DevLoaderNotify notify, void* user, Failure* failure) {
    *failure = Failure::Plain;
    DevLoaderContext* l = g_loader;

    // MCU context.
    g_deviceConfig.fingerPrint = nullptr;
    const McuModule* module = g_deviceConfig.mcuModule;
    if (module == nullptr || module->CreateContext == nullptr || module->Interf == nullptr) {
        WQ_FAILED();
        return false;
    }
    McuContextParam mcuParam;
    memset(&mcuParam, 0, sizeof(mcuParam));
    mcuParam.word0 = param->word0;
    mcuParam.ioTarget = param->ioTarget;
    mcuParam.word1 = param->word1;
    mcuParam.module = module;
    // The start record's directory need not be terminated: at most 259
    // characters are taken.
    snprintf(mcuParam.dataDir, sizeof(mcuParam.dataDir), "%.259s", param->dataDir);
    mcuParam.config = param->config;
    McuContext* mcuContext = module->CreateContext(&mcuParam);
    if (mcuContext == nullptr) {
        WQ_FAILED();
        return false;
    }
    l->mcuModule = module;
    l->mcuContext = mcuContext;
    l->mcuInterf = module->Interf;
    // Messages that arrive before the chip is known reach the default stubs.
    if (module->SetEventCallbacks != nullptr) module->SetEventCallbacks(mcuContext, &g_defaultIoEvtTable, nullptr);
    if (module->SetFp != nullptr) module->SetFp(mcuContext, &g_defaultFingerPrint, nullptr);
    Report(notify, user, Stage::Mcu);

    const McuInterf* mcu = l->mcuInterf;
    if (mcu->WakeUp == nullptr || mcu->WakeUp(mcuContext) == 0) WQ_LOGW("WakeUp failed");
    if (mcu->SelfCheck == nullptr || mcu->SelfCheck(mcuContext) == 0) {
        WQ_FAILED();
        *failure = Failure::Mcu;
        return false;
    }
    const bool firmwareFirst = param->config->usbProductId == DEV_LOADER_PRODUCT_KEYBOARD;
    const McuStep first = firmwareFirst ? McuStep::Firmware : McuStep::Psk;
    const McuStep second = firmwareFirst ? McuStep::Psk : McuStep::Firmware;
    if (!RunMcuStep(mcu, mcuContext, first) || !RunMcuStep(mcu, mcuContext, second)) {
        *failure = Failure::Mcu;
        return false;
    }
    if (mcu->ResetFingerPrint == nullptr || mcu->ResetFingerPrint(mcuContext) == 0) {
        WQ_LOGW("reset fingerprint failed");
    }
    usleep(DEV_LOADER_RESET_PAUSE_MS * 1000);

    // Chip.
    u32 chipId = 0;
    if (mcu->GetChipId == nullptr || mcu->GetChipId(mcuContext, &chipId) == 0) {
        WQ_LOGE("get chipid failed");
        *failure = Failure::Chip;
        return false;
    }
    const FingerPrint* fingerPrint = GetFingerPrintPtr(chipId >> 8);
    if (fingerPrint == nullptr) {
        WQ_LOGE("finger print module not found, chipid: 0x%x", chipId);
        *failure = Failure::Chip;
        return false;
    }
    if (fingerPrint->Info == nullptr || fingerPrint->CreateContext == nullptr) {
        WQ_INVALID_PARAM();
        *failure = Failure::Chip;
        return false;
    }
    WQ_LOGI("chipid: 0x%x, name: %s", chipId, fingerPrint->Info->name);
    g_deviceConfig.fingerPrint = fingerPrint;

    FingerPrintCreateParam fpParam;
    memset(&fpParam, 0, sizeof(fpParam));
    fpParam.fingerPrint = fingerPrint;
    fpParam.hub = module->GetIoHub != nullptr ? module->GetIoHub(mcuContext) : nullptr;
    FingerPrintContext* fpContext = fingerPrint->CreateContext(&fpParam);
    l->fingerPrint = fingerPrint;
    l->fpInterf = fingerPrint->Interf;
    if (fpContext == nullptr) {
        // Every chip operation needs its context; a device without one
        // cannot capture, so it is not loaded.
        WQ_LOGE("create fingerprint context failed");
        *failure = Failure::Chip;
        return false;
    }
    l->fpContext = fpContext;
    if (module->SetFp != nullptr && module->SetFp(mcuContext, fingerPrint, fpContext) == 0) WQ_FAILED();
    Report(notify, user, Stage::Chip);

    // Capture logic.
    const LogicOps* logicOps = GetLogic(fingerPrint->Info->logicSeries);
    if (logicOps == nullptr || logicOps->CreateContext == nullptr) {
        WQ_FAILED();
        return false;
    }
    LogicContextParam logicParam;
    memset(&logicParam, 0, sizeof(logicParam));
    logicParam.loaderWord0 = param->word0;
    logicParam.loaderWord1 = param->word1;
    logicParam.logicOps = logicOps;
    logicParam.mcuModule = module;
    logicParam.mcuContext = mcuContext;
    logicParam.fingerPrint = fingerPrint;
    logicParam.fpContext = fpContext;
    LogicContext* logicContext = logicOps->CreateContext(&logicParam);
    if (logicContext == nullptr) {
        WQ_FAILED();
        return false;
    }
    l->logicOps = logicOps;
    l->logicContext = logicContext;
    l->logicInterf = logicOps->Ops;
    if (module->SetEventCallbacks != nullptr) module->SetEventCallbacks(mcuContext, logicOps->Events, logicContext);
    Report(notify, user, Stage::Done);
    return true;
}

void McuLoad(DevLoaderParam* param, DevLoaderNotify notify, void* user) {
    WQ_ENTER();
    if (param == nullptr || notify == nullptr || param->config == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // A device still loaded from an earlier start would otherwise be lost
    // with its threads running: it goes before the new one comes.
    if (g_loader != nullptr) {
        WQ_LOGW("device still loaded, unload it first");
        TearDown();
    }
    Failure failure = Failure::Plain;
    bool ok = false;
    if (param->ioTarget == nullptr) {
        WQ_INVALID_PARAM();
    } else {
        g_loader = static_cast<DevLoaderContext*>(galloc0(sizeof(DevLoaderContext)));
    }
    if (g_loader == nullptr) {
        WQ_FAILED();
    } else {
        g_loader->config = param->config;
        ok = LoadSteps(param, notify, user, &failure);
    }
    if (!ok) {
        if (failure == Failure::Mcu) {
            WQ_LOGW("[%d] Init MCU failed.", static_cast<int>(DEV_LOADER_EVENT_MCU_FAILED));
            LogReportEvent(4, "[%d] Init MCU failed.", static_cast<int>(DEV_LOADER_EVENT_MCU_FAILED));
        } else if (failure == Failure::Chip) {
            LogReportEvent(5, "[%d] Init FP failed.", static_cast<int>(DEV_LOADER_EVENT_FP_FAILED));
        }
        McuUnload();
        ReportFailure(notify, user);
    }
    WQ_EXIT();
}

// The SPI loader: no device behind it.
void SpiLoad(DevLoaderParam* param, DevLoaderNotify notify, void* user) {
    WQ_ENTER();
    if (param == nullptr || notify == nullptr || param->config == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    if (g_loader == nullptr) g_loader = static_cast<DevLoaderContext*>(galloc0(sizeof(DevLoaderContext)));
    if (g_loader == nullptr) {
        WQ_FAILED();
        ReportFailure(notify, user);
        return;
    }
    g_loader->config = param->config;
    DevLoaderNotifyInfo info;
    memset(&info, 0, sizeof(info));
    info.done = 1;
    notify(&info, user);
    WQ_EXIT();
}

void SpiUnload() {
    if (g_loader == nullptr) {
        WQ_LOGW("device not loaded yet");
        return;
    }
    TearDown();
}

}  // namespace

extern "C" {

const DevLoader McuDevLoader = {McuLoad, McuUnload};
const DevLoader SpiDevLoader = {SpiLoad, SpiUnload};

const DevLoaderContext* DevLoaderCurrent(void) { return g_loader; }

}  // extern "C"

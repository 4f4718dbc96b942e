// FpInit and FpExit: the library context, its configuration (defaults and
// the library's reading of the log configuration file), the logger, the
// engine and storage adapters.
//
// FpInit builds everything on a private pointer and publishes the context
// only at the end, so no entry point ever sees half a context; a failure
// frees all it made. FpExit frees all FpInit made and clears the device
// configuration's pointer to the TLS event it closes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/host_msg.h"
#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "engine/engine_adapter.h"
#include "fp_api.h"
#include "fp_lib_context.h"
#include "loader/dev_loader.h"
#include "sensor/base_file.h"
#include "storage/storage_adapter.h"

namespace {

constexpr char kConfigFile[] = "/var/log/pellart/wq_fp_config.ini";
constexpr char kLogDir[] = "/var/log/pellart";
constexpr char kBaseFile[] = "/var/log/pellart/pellart.dat";
// fgets gets a buffer one byte larger than this, so one read takes at most 260 characters and the
// rest of a longer line comes back as the next piece.
constexpr u32 kLineMax = 260;
constexpr u32 kDefaultLogSizeMb = 10;

// Logger installed by the last FpInit that got that far. Written only under g_fpLibMutex; FpExit
// takes it from here to destroy it.
LogHandle* g_libLog = nullptr;

// The log level of 10 does not survive FpInit: with skipIniFile at 0, FpInit puts it to 5 before
// it reads the configuration file.
void Defaults(FpConfig* c, const char* templateRoot) {
    c->logLevel = 10;
    c->logFlags = 0x6001;
    snprintf(c->logDir, sizeof(c->logDir), "%s", kLogDir);
    c->enrolSamples = 14;
    c->minQuality = 25;
    c->minCoverage = 65;
    c->maxOverlayRatio = 30;
    c->maxPreoverlayRatio = 20;
    c->identifyTries = 3;
    c->maxTip = 6;
    c->usbVendorId = 0x27C6;
    c->usbProductId = DEV_LOADER_PRODUCT_KEYBOARD;
    c->usbInterface = 0;
    c->usbEndpointIn = 0x81;
    c->usbEndpointOut = 0x01;
    c->hostPipeFd = -1;
    c->platform_type = 0;
    snprintf(c->baseFile, sizeof(c->baseFile), "%s", kBaseFile);
    // Bounded: the caller's text may be shorter than the field.
    snprintf(c->templateRoot, sizeof(c->templateRoot), "%.*s", static_cast<int>(FP_NAME_SIZE - 1), templateRoot);
    c->skipIniFile = 0;
    c->eventCallback = nullptr;
}

// Frees what FpInit made so far (the events, the buffers, the adapters).
void FreeContext(FpContext* ctx) {
    // Also serves a context that is only partly built: adapters not yet created are still NULL and
    // are skipped. The context itself goes last because its fields are read up to then.
    if (ctx == nullptr) return;
    if (ctx->engine != nullptr) EAadapter_free(&ctx->engine);
    if (ctx->storage != nullptr) SAadapter_free(&ctx->storage);
    CloseEvent(ctx->logicReadyEvent);
    CloseEvent(ctx->sessionEvent);
    // This event hangs on the global device configuration, which outlives the context, so the
    // pointer is cleared to keep a closed event from being used or closed again.
    if (g_deviceConfig.tlsEvent != nullptr) {
        CloseEvent(g_deviceConfig.tlsEvent);
        g_deviceConfig.tlsEvent = nullptr;
    }
    gfree(ctx->config);
    gfree(ctx->templateBuffer);
    gfree(ctx->templateList);
    gfree(ctx);
}

// Makes the log file exist with mode 0600 (never through a link).
void ProtectLogFile(const char* path) {
    // The mode given to open counts only when the file is created; the fchmod afterwards covers a
    // file that was already there. Without O_TRUNC earlier log text is kept. A failure is ignored
    // and logging goes on.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)fchmod(fd, 0600);
    close(fd);
}

}  // namespace

// LogStatus and LogLevel change config, while LogSize goes straight to the logger. Once a line has
// switched logging off the level stays 0, whichever of the two keys comes first, and no later line
// turns it on again.
void FpReadConfigFile(FpConfig* config, const char* path) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return;
    static const char* const kKeys[] = {"LogStatus", "LogLevel", "LogSize"};
    bool off = false;
    char line[kLineMax + 1];
    while (fgets(line, sizeof(line), f) != nullptr) {
        char* save = nullptr;
        char* key = strtok_r(line, "=", &save);
        char* value = key != nullptr ? strtok_r(nullptr, "=", &save) : nullptr;
        // Lines without '=' or with nothing after it end here. strtok_r never returns an empty
        // token, so key has at least one character and the length minus one below cannot wrap.
        if (key == nullptr || value == nullptr) continue;
        // A key matches a keyword on its length minus one characters.
        const size_t n = strlen(key) - 1;
        int which = -1;
        for (int k = 0; k < 3 && which < 0; ++k) {
            // Dropping the last character lets a key with one trailing blank match: "LogLevel =3"
            // gives a 9-character key, so 8 characters are compared. Plain "LogLevel" is compared
            // on 7.
            if (strncmp(key, kKeys[k], n) == 0) which = k;
        }
        if (which == 0) {
            if (strncmp(value, "OFF", 3) == 0 || strncmp(value, "Off", 3) == 0 || strncmp(value, "off", 3) == 0) {
                config->logLevel = 0;
                off = true;
            }
        } else if (which == 1) {
            const long v = strtol(value, nullptr, 10);
            if (off) {
                config->logLevel = 0;
            } else {
                // The file's scale is mapped to the logger's: "LogLevel=3" gives 7. Any other
                // number, such as 2, and text that strtol reads as 0 give 5. The newline still at
                // the end of value does no harm, as strtol stops there.
                switch (v) {
                    case 1: config->logLevel = 4; break;
                    case 3: config->logLevel = 7; break;
                    case 4: config->logLevel = 8; break;
                    case 5: config->logLevel = 9; break;
                    default: config->logLevel = 5; break;
                }
            }
        } else if (which == 2) {
            const long v = strtol(value, nullptr, 10);
            // Sizes from 1 to 20 are taken as they are; 0, 50 or plain text fall back to 10.
            LogSetMaxSizeMB(v >= 1 && v <= 20 ? static_cast<u32>(v) : kDefaultLogSizeMb);
        }
    }
    fclose(f);
}

extern "C" {

FP_EXPORT i32 FpInit(const char* templateRoot) {
    if (templateRoot == nullptr) return FP_ERR_INVALID_PARAM;
    // Held through the whole build, so a second caller waits, then finds the published context and
    // returns FP_OK with its own templateRoot unused.
    pthread_mutex_lock(&g_fpLibMutex);
    if (g_fpContext != nullptr) {
        pthread_mutex_unlock(&g_fpLibMutex);
        return FP_OK;
    }
    FpContext* ctx = static_cast<FpContext*>(galloc0(sizeof(FpContext)));
    if (ctx == nullptr) {
        pthread_mutex_unlock(&g_fpLibMutex);
        return FP_ERR_NO_MEMORY;
    }
    ctx->errorCounters[1] = 10;
    ctx->errorCounters[3] = 1;
    ctx->config = static_cast<FpConfig*>(galloc0(sizeof(FpConfig)));
    ctx->templateBuffer = static_cast<u8*>(galloc0(FP_TEMPLATE_BUFFER_SIZE));
    ctx->logicReadyEvent = CreateEvent(nullptr, 1, 0);
    ctx->sessionEvent = CreateEvent(nullptr, 1, 0);
    g_deviceConfig.tlsEvent = CreateEvent(nullptr, 1, 0);
    if (ctx->config == nullptr || ctx->templateBuffer == nullptr || ctx->logicReadyEvent == nullptr ||
        ctx->sessionEvent == nullptr || g_deviceConfig.tlsEvent == nullptr) {
        FreeContext(ctx);
        pthread_mutex_unlock(&g_fpLibMutex);
        return FP_ERR_NO_MEMORY;
    }
    FpConfig* cfg = ctx->config;
    Defaults(cfg, templateRoot);
    if (cfg->skipIniFile == 0) {
        // Level and size are set before the file is read, so a missing file or key leaves 5 and 10
        // MB. The directory must exist before LogCreate opens a log in it.
        cfg->logLevel = 5;
        LogSetMaxSizeMB(kDefaultLogSizeMb);
        (void)CreateDirRecursive(cfg->logDir);
        FpReadConfigFile(cfg, kConfigFile);
    }
    LogSetEventCallback(cfg->eventCallback);
    // Keeps the tries within 1 to 3: 0 becomes 1 and 7 becomes 3.
    if (cfg->identifyTries == 0) cfg->identifyTries = 1;
    if (cfg->identifyTries > 3) cfg->identifyTries = 3;

    char logPath[FP_NAME_SIZE];
    snprintf(logPath, sizeof(logPath), "%.200s/%s", cfg->logDir, "drv.log");
    LogHandle* log = LogCreate("pellart", cfg->logLevel, logPath, cfg->logFlags);
    if (log == nullptr) {
        WQ_LOGE("create log module failed");
        FreeContext(ctx);
        pthread_mutex_unlock(&g_fpLibMutex);
        return FP_ERR_INVALID_PARAM;
    }
    ProtectLogFile(logPath);
    // The new logger is installed before the old one is destroyed, so no message goes to a dead
    // handle. The default handle is left alone.
    LogHandle* previous = LogSetGlobal(log);
    if (previous != nullptr && previous != LogDefaultHandle()) LogDestroy(previous);
    g_libLog = log;
    WQ_LOGT("driver:logpath=%s, log level:%d, log size:%d\n", logPath, static_cast<int>(cfg->logLevel),
            static_cast<int>(LogGetMaxSizeMB()));

    chrome_setfd(cfg->hostPipeFd);
    (void)SetBaseFilePath(cfg->baseFile);
    g_deviceConfig.usbReader = 1;
    g_deviceConfig.resetOnTlsFail = 0;
    g_deviceConfig.secureLink = 1;
    g_fpDevLoader = &McuDevLoader;

    // Storage is created only once the engine exists, and r keeps the first error. After a failure
    // here the new logger stays installed; the next FpInit receives it as previous and destroys
    // it.
    s32 r = EAadapter_create(&ctx->engine);
    if (r < 0) {
        WQ_FAILED();
    } else if ((r = SAadapter_create(&ctx->storage)) < 0) {
        WQ_FAILED();
    }
    if (r < 0) {
        FreeContext(ctx);
        pthread_mutex_unlock(&g_fpLibMutex);
        return r;
    }
    ctx->state = FP_STATE_INITIALISED;
    g_fpContextTools = ctx;
    // The release store pairs with the acquire load in FpCurrentContext: whoever sees the pointer
    // also sees the state and every field written before it.
    __atomic_store_n(&g_fpContext, ctx, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_fpLibMutex);
    WQ_EXIT();
    return r;
}

FP_EXPORT void FpExit(void) {
    // Quick way out without the lock. The test is repeated under the mutex because two callers can
    // both pass this one, and the second must then find NULL.
    if (__atomic_load_n(&g_fpContext, __ATOMIC_ACQUIRE) == nullptr) return;
    WQ_ENTER();
    pthread_mutex_lock(&g_fpLibMutex);
    FpContext* ctx = g_fpContext;
    if (ctx == nullptr) {
        pthread_mutex_unlock(&g_fpLibMutex);
        return;
    }
    ctx->state = FP_STATE_EXITING;
    // Unpublished before anything is freed, so new requests get NULL. A request that fetched the
    // pointer earlier still holds it, which is why the session has to be stopped first.
    __atomic_store_n(&g_fpContext, nullptr, __ATOMIC_RELEASE);
    g_fpContextTools = nullptr;
    FreeContext(ctx);
    WQ_EXIT();
    // The logger goes last, since the teardown above still writes to it.
    LogHandle* log = g_libLog;
    g_libLog = nullptr;
    if (log != nullptr) LogDestroy(log);
    pthread_mutex_unlock(&g_fpLibMutex);
}

}  // extern "C"

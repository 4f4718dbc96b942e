#include "usbdev/usb_session.h"

#include <pthread.h>

#include "common/wq_log.h"
#include "usbdev/usb_reader.h"

namespace {

// The MCU contexts that reads may enter, with the number of reads inside
// each. A context being removed takes no new reads.
constexpr u32 kMaxTargets = 16;
struct Target {
    void* context;
    u32 readers;
    u32 closing;
};
pthread_mutex_t g_targetLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_targetIdle = PTHREAD_COND_INITIALIZER;
Target g_targets[kMaxTargets];

Target* FindTarget(void* context) {
    for (Target& t : g_targets) {
        if (t.context == context) return &t;
    }
    return nullptr;
}

// 1 when the context is live: the read may use it until LeaveTarget.
bool EnterTarget(void* context) {
    pthread_mutex_lock(&g_targetLock);
    Target* t = FindTarget(context);
    const bool ok = t != nullptr && t->closing == 0;
    if (ok) ++t->readers;
    pthread_mutex_unlock(&g_targetLock);
    return ok;
}

void LeaveTarget(void* context) {
    pthread_mutex_lock(&g_targetLock);
    Target* t = FindTarget(context);
    if (t != nullptr && t->readers > 0 && --t->readers == 0) pthread_cond_broadcast(&g_targetIdle);
    pthread_mutex_unlock(&g_targetLock);
}
UsbErrorCounter* ErrorCounterOf(FpContext* ctx) {
    // The context keeps {count, max} of the USB read errors in its first
    // two counters.
    static_assert(sizeof(UsbErrorCounter) == 2 * sizeof(u16), "counter layout");
    return reinterpret_cast<UsbErrorCounter*>(&ctx->errorCounters[0]);
}
}  // namespace

s32 usbdevice_prepare(FpContext* context) {
    if (context == nullptr || context->config == nullptr) return -2;
    const FpConfig* cfg = context->config;
    UsbReaderHandle* handle = nullptr;
    s32 r = UsbReader_malloc(&handle);
    if (r != 0) {
        WQ_LOGE("failed to malloc usb reader");
        context->usbReader = nullptr;
        return r;
    }
    r = UsbReader_init(handle, cfg->usbVendorId, cfg->usbProductId, cfg->usbInterface, cfg->usbEndpointIn,
                       cfg->usbEndpointOut, ErrorCounterOf(context));
    if (r != 0) {
        WQ_LOGE("failed to init usb reader");
    } else {
        r = UsbReader_setListener(handle, EvtReadComplete, context);
        if (r != 0) {
            WQ_LOGE("failed to register lister");
        } else {
            context->usbReader = handle;
            r = UsbReader_start(handle);
            if (r != 0) WQ_LOGE("failed to start usb reader");
        }
    }
    if (r != 0) {
        UsbReader_stop(handle);
        UsbReader_free(handle);
        context->usbReader = nullptr;
    }
    return r;
}

namespace {

// The MCU context may outlive the reader (sleep keeps it): its hub lets go
// of the reader before the reader is freed, so that no command writes
// through it afterwards.
void DetachFromMcu(FpContext* ctx) {
    McuContext* mcu = __atomic_load_n(&ctx->mcuContext, __ATOMIC_ACQUIRE);
    const McuInterf* interf = __atomic_load_n(&ctx->mcuInterf, __ATOMIC_ACQUIRE);
    if (mcu == nullptr || interf == nullptr || interf->SetMcuIoTarget == nullptr || !EnterTarget(mcu)) return;
    if (interf->SetMcuIoTarget(mcu, nullptr) == 0) WQ_FAILED();
    LeaveTarget(mcu);
}

}  // namespace

s32 usbdevice_release(FpContext* context) {
    if (context == nullptr || context->usbReader == nullptr) return -2;
    DetachFromMcu(context);
    UsbReaderHandle* handle = static_cast<UsbReaderHandle*>(context->usbReader);
    UsbReader_stop(handle);
    UsbReader_free(handle);
    context->usbReader = nullptr;
    return 0;
}

s32 usbdevice_suspend(FpContext* context) {
    if (context == nullptr || context->usbReader == nullptr) return -2;
    return UsbReader_suspend(static_cast<UsbReaderHandle*>(context->usbReader));
}

s32 usbdevice_resume(FpContext* context) {
    if (context == nullptr || context->usbReader == nullptr) return -2;
    return UsbReader_resume(static_cast<UsbReaderHandle*>(context->usbReader));
}

void EvtReadComplete(u8 type, u8* data, u32 length, void* context) {
    FpContext* ctx = static_cast<FpContext*>(context);
    if (ctx == nullptr) {
        WQ_FAILED();
        return;
    }
    if (__atomic_load_n(&ctx->mcuLoaded, __ATOMIC_SEQ_CST) == 0) {
        WQ_LOGW("mcu context has not inited.");
        return;
    }
    if (length == 0) {
        WQ_FAILED();
        return;
    }
    McuContext* mcu = __atomic_load_n(&ctx->mcuContext, __ATOMIC_ACQUIRE);
    const McuInterf* interf = __atomic_load_n(&ctx->mcuInterf, __ATOMIC_ACQUIRE);
    // The context stays alive while the read is inside it: the device's
    // unload (a session stop or a failed load, before the session has
    // forgotten the context) waits for the read to leave.
    if (mcu == nullptr || ctx->usbReader == nullptr || interf == nullptr || !EnterTarget(mcu)) {
        WQ_LOGW("device not ready");
        return;
    }
    UsbReaderHandle* reader = static_cast<UsbReaderHandle*>(ctx->usbReader);
    if (ctx->sessionEvent != nullptr && WaitForSingleObject(ctx->sessionEvent, 0) == WAIT_OBJECT_0) {
        WQ_LOGW("receive exit");
    } else if (UsbReader_isRunning(reader) == 0) {
        WQ_LOGW("usbreader is not working");
    } else if (type == USB_READER_EVT_DATA) {
        if (interf->RecvPackage == nullptr || interf->RecvPackage(mcu, data, length) == 0) WQ_FAILED();
    } else if (type == USB_READER_EVT_HOTPLUG && length == 1) {
        if (interf->HotplugEvent == nullptr || interf->HotplugEvent(mcu, data[0], reader) == 0) WQ_FAILED();
    }
    LeaveTarget(mcu);
}

u32 UsbSessionAddTarget(void* mcuContext) {
    if (mcuContext == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    pthread_mutex_lock(&g_targetLock);
    Target* t = FindTarget(mcuContext);
    if (t == nullptr) t = FindTarget(nullptr);
    if (t != nullptr) {
        t->context = mcuContext;
        t->readers = 0;
        t->closing = 0;
    }
    pthread_mutex_unlock(&g_targetLock);
    if (t == nullptr) WQ_LOGE("too many MCU contexts");
    return t != nullptr ? 1 : 0;
}

void UsbSessionRemoveTarget(void* mcuContext) {
    if (mcuContext == nullptr) return;
    pthread_mutex_lock(&g_targetLock);
    Target* t = FindTarget(mcuContext);
    if (t != nullptr && t->closing == 0) {
        t->closing = 1;
        while (t->readers > 0) pthread_cond_wait(&g_targetIdle, &g_targetLock);
        t->context = nullptr;
        t->closing = 0;
    }
    pthread_mutex_unlock(&g_targetLock);
}

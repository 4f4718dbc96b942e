#include "usbdev/usb_session.h"

#include "common/wq_log.h"
#include "usbdev/usb_reader.h"

namespace {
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

s32 usbdevice_release(FpContext* context) {
    if (context == nullptr || context->usbReader == nullptr) return -2;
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
    if (ctx->mcuContext == nullptr || ctx->usbReader == nullptr || ctx->mcuInterf == nullptr) {
        WQ_LOGW("device not ready");
        return;
    }
    if (ctx->sessionEvent != nullptr && WaitForSingleObject(ctx->sessionEvent, 0) == WAIT_OBJECT_0) {
        WQ_LOGW("receive exit");
        return;
    }
    UsbReaderHandle* reader = static_cast<UsbReaderHandle*>(ctx->usbReader);
    if (UsbReader_isRunning(reader) == 0) {
        WQ_LOGW("usbreader is not working");
        return;
    }
    if (type == USB_READER_EVT_DATA) {
        if (ctx->mcuInterf->RecvPackage == nullptr || ctx->mcuInterf->RecvPackage(ctx->mcuContext, data, length) == 0)
            WQ_FAILED();
    } else if (type == USB_READER_EVT_HOTPLUG && length == 1) {
        if (ctx->mcuInterf->HotplugEvent == nullptr ||
            ctx->mcuInterf->HotplugEvent(ctx->mcuContext, data[0], reader) == 0)
            WQ_FAILED();
    }
}

// The device record: libusb context, opening, claiming and hot-plug.
#include <string.h>

#include "common/wq_log.h"
#include "usbdev/usb_reader.h"

namespace {

bool SameDevice(libusb_device* a, libusb_device* b) {
    // A null pointer matches nothing, not even another null, so an unset record is never taken for
    // a known device.
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;
    // Two different libusb objects still count as one device when bus and address agree: bus 1
    // address 5 equals bus 1 address 5, but not bus 1 address 6.
    return libusb_get_bus_number(a) == libusb_get_bus_number(b) &&
           libusb_get_device_address(a) == libusb_get_device_address(b);
}

// libusb calls these while it handles events. They only queue a notice:
// opening and closing the device happen on the reader thread after event
// handling has returned (never while a transfer on the handle is pending
// or a writer holds it). Returning 0 keeps the registration: the device
// stays watched whatever happens to one arrival.
void Enqueue(UsbDevice* device, u32 arrived, libusb_device* dev) {
    UsbReader* reader = device->owner;
    if (reader == nullptr) return;
    pthread_mutex_lock(&reader->noticeLock);
    if (reader->noticeCount < USB_READER_HOTPLUG_QUEUE) {
        reader->notices[reader->noticeCount].arrived = arrived;
        // The extra reference keeps the device object alive after the libusb callback returns; it
        // belongs to the queued notice and has to be dropped once that notice is handled.
        reader->notices[reader->noticeCount].device = libusb_ref_device(dev);
        reader->noticeCount++;
    } else {
        // With the queue full the event is only counted, and no reference is taken for it.
        reader->noticesDropped++;
    }
    pthread_mutex_unlock(&reader->noticeLock);
}

int LIBUSB_CALL OnArrival(libusb_context*, libusb_device* dev, libusb_hotplug_event, void* user) {
    Enqueue(static_cast<UsbDevice*>(user), 1, dev);
    return 0;
}

int LIBUSB_CALL OnDeparture(libusb_context*, libusb_device* dev, libusb_hotplug_event, void* user) {
    Enqueue(static_cast<UsbDevice*>(user), 0, dev);
    return 0;
}

// Gives back the reference that hotplug_callback took. Clearing the pointer makes the next arrival
// go through the open path again.
void ForgetDevice(UsbDevice* device) {
    if (device->device != nullptr) libusb_unref_device(device->device);
    device->device = nullptr;
}

}  // namespace

// Frees the interface from a kernel driver if one holds it, then claims it. Returns 0 or a
// negative libusb code. A platform that cannot report or detach kernel drivers goes straight to
// the claim.
int usb_claim(libusb_device_handle* handle, int interface) {
    int r = libusb_kernel_driver_active(handle, interface);
    if (r == 1) {
        WQ_LOGI("a kernel driver is active,should be detach");
        r = libusb_detach_kernel_driver(handle, interface);
        if (r < 0) {
            WQ_LOGE("detach kernel driver error: %s", libusb_error_name(r));
            return r;
        }
    } else if (r < 0 && r != LIBUSB_ERROR_NOT_SUPPORTED) {
        WQ_LOGE("detach kernel driver error: %s", libusb_error_name(r));
        return r;
    }
    r = libusb_claim_interface(handle, interface);
    if (r < 0) WQ_LOGE("could not claim interface: %s", libusb_error_name(r));
    return r;
}

// Registers both callbacks or neither: when the second registration fails the first is withdrawn,
// so callbacksRegistered is 1 only while both callback handles are valid, which usbdevice_deinit
// relies on.
int usb_hotplug_init(UsbDevice* device) {
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
        WQ_LOGE("Hotplug capabilites are not supported on this platform");
        return -1;
    }
    // Without the enumerate flag, devices already plugged in cause no arrival event;
    // usbdevice_init therefore opens the device itself.
    int r = libusb_hotplug_register_callback(device->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                             LIBUSB_HOTPLUG_NO_FLAGS, device->vendorId, device->productId,
                                             LIBUSB_HOTPLUG_MATCH_ANY, OnArrival, device, &device->arrivalCallback);
    if (r != LIBUSB_SUCCESS) {
        WQ_LOGE("Error registering callback 0");
        return r;
    }
    r = libusb_hotplug_register_callback(device->context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                         device->vendorId, device->productId, LIBUSB_HOTPLUG_MATCH_ANY, OnDeparture,
                                         device, &device->leftCallback);
    if (r != LIBUSB_SUCCESS) {
        WQ_LOGE("Error registering callback 1");
        libusb_hotplug_deregister_callback(device->context, device->arrivalCallback);
        return r;
    }
    device->callbacksRegistered = 1;
    return 0;
}

int usbdevice_start(UsbDevice* device) {
    if (device == nullptr || device->context == nullptr) {
        WQ_INVALID_PARAM();
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    libusb_device_handle* handle = nullptr;
    // A remembered device is reopened exactly; otherwise libusb picks the first one with the
    // vendor and product ids.
    if (device->device != nullptr) {
        WQ_LOGI("open by device.");
        int r = libusb_open(device->device, &handle);
        if (r < 0) {
            WQ_LOGE("libusb_open return:%d", r);
            return r;
        }
    } else {
        WQ_LOGI("open with pid vid.");
        handle = libusb_open_device_with_vid_pid(device->context, device->vendorId, device->productId);
        if (handle == nullptr) {
            WQ_LOGE("device no found");
            return LIBUSB_ERROR_NO_DEVICE;
        }
    }
    // Stored before the claims, so that after a failed claim usbdevice_stop can still close the
    // handle.
    device->handle = handle;
    int r = usb_claim(handle, device->interface);
    if (r < 0) WQ_LOGE("usb_claim return:%d", r);
    // The result depends on interface 1 alone; a failed claim of the configured interface is only
    // logged.
    r = usb_claim(handle, 1);
    if (r < 0) {
        WQ_LOGE("usb_claim return:%d", r);
        return r;
    }
    return 0;
}

// Closes the handle even when a release fails, and returns the result of releasing interface 1.
// The remembered device is kept, so a later start can reopen it.
int usbdevice_stop(UsbDevice* device) {
    if (device == nullptr || device->handle == nullptr) {
        WQ_LOGW("usb handle is NULL.");
        return -1;
    }
    int r = libusb_release_interface(device->handle, device->interface);
    if (r < 0) WQ_LOGE("libusb_release_interface failed:%d.", r);
    r = libusb_release_interface(device->handle, 1);
    if (r < 0) WQ_LOGE("libusb_release_interface failed:%d.", r);
    WQ_LOGI("close usb handle.");
    libusb_close(device->handle);
    device->handle = nullptr;
    return r;
}

int usbdevice_init(UsbDevice* device) {
    if (device == nullptr) {
        WQ_INVALID_PARAM();
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    int r = libusb_init(&device->context);
    if (r < 0) {
        WQ_LOGE("__libusb_init return:%d", r);
        device->context = nullptr;
        return r;
    }
    r = usb_hotplug_init(device);
    // Failed hot-plug registration does not stop the start. If no device is present, the start's
    // error is returned while the context and any callbacks stay in place for a later arrival.
    if (r < 0) WQ_LOGE("usb_hotplug_init return:%d", r);
    return usbdevice_start(device);
}

// Order matters: callbacks go first so that none can run on this record, then the handle and the
// device reference, and the context they depend on last. A second call finds no context and
// returns.
void usbdevice_deinit(UsbDevice* device) {
    if (device == nullptr || device->context == nullptr) return;
    if (device->callbacksRegistered != 0) {
        libusb_hotplug_deregister_callback(device->context, device->arrivalCallback);
        libusb_hotplug_deregister_callback(device->context, device->leftCallback);
        device->callbacksRegistered = 0;
    }
    if (device->handle != nullptr) usbdevice_stop(device);
    ForgetDevice(device);
    libusb_exit(device->context);
    device->context = nullptr;
}

int hotplug_callback(UsbDevice* device, libusb_device* arrived) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(arrived, &desc) < 0) {
        WQ_LOGE("Error getting device descriptor");
        return 0;
    }
    WQ_LOGI("Device attached: %04x:%04x", desc.idVendor, desc.idProduct);
    // While a device is remembered nothing is reopened: the same device only triggers onAttach, a
    // different one is ignored.
    if (device->device != nullptr) {
        if (SameDevice(device->device, arrived)) {
            WQ_LOGW("the same usb device.");
            if (device->onAttach != nullptr) device->onAttach(device);
        } else {
            WQ_LOGI("different usb device.");
        }
        return 0;
    }
    // A handle opened by ids at start-up, or left by a failed claim, is closed before the device
    // is opened anew.
    if (device->handle != nullptr) usbdevice_stop(device);
    WQ_LOGI("start usb device.");
    int r = usbdevice_start(device);
    if (r < 0) {
        WQ_LOGE("usbdevice_start failed:%d", r);
        return r;
    }
    libusb_device* opened = libusb_get_device(device->handle);
    if (opened == nullptr) {
        WQ_FAILED();
        return -1;
    }
    // libusb_get_device adds no reference, so one is taken here to let the pointer outlive the
    // handle.
    device->device = libusb_ref_device(opened);
    // Opening by ids may pick another unit with the same ids, so onAttach runs only if the opened
    // device is the one that arrived.
    if (SameDevice(opened, arrived) && device->onAttach != nullptr) device->onAttach(device);
    return 0;
}

int hotplug_callback_detach(UsbDevice* device, libusb_device* left) {
    WQ_LOGI("Device detached");
    // With no device remembered, the departure cannot be compared and is treated as that of the
    // open one.
    if (device->device != nullptr && !SameDevice(device->device, left)) {
        WQ_LOGI("different device plugout.");
        return 0;
    }
    // Runs before the handle is closed, so the callback still sees the record with its handle and
    // device.
    if (device->onDetach != nullptr) device->onDetach(device);
    usbdevice_stop(device);
    ForgetDevice(device);
    return 0;
}

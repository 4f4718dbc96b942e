// Start-up threads of the daemon and the USB hot-plug watcher of the sensor
// bridge. Log texts call the device the fingerprint keyboard.
#include <errno.h>
#include <time.h>

#include "daemon_session.h"
#include "daemon_session_internal.h"
#include "fp_driver.h"
#include "fw_upgrade.h"
#include "hal_log.h"

namespace {

// Pause after each round of event handling in IsDevicePlug, so a further event may wait about half
// a second.
constexpr int kWatchPauseMs = 500;

}  // namespace

extern "C" {

// Has the thread entry signature; the upgrade result is only logged, so a failure does not reach
// whoever joins the thread.
void *FirmwareUpgrade(void *unused)
{
    (void)unused;
    int result = StartFwUpgrade();
    LOG_INFO1("fw upgrade is done! ret = %d\n", result);
    return nullptr;
}

// Opens the session at start-up and announces the device state as a pair of signals whose last one
// is the true state: number 1 sends FALSE then TRUE, number 0 sends TRUE then FALSE, and other
// numbers send nothing. The signals go out on g_signalConn, so that must be set by then or they
// are only logged as errors.
void *InitFPDevice(void *unused)
{
    (void)unused;
    LOG_INFO1("Daemon init!\n");
    SetPellartDeviceNumber(0);
    int result = SessionInit(1);
    if (result != 0) {
        LOG_ERROR(" InitFPDevice SessionInit failed !ret = %d\n", result);
    }
    CommonUsbSuspend();
    int number = GetPellartDeviceNumber();
    if (number == 1) {
        LOG_INFO2("InitFPDevice plug out\n");
        DeviceHotPlugSignalSend(FALSE);
        LOG_INFO2("InitFPDevice plug in\n");
        DeviceHotPlugSignalSend(TRUE);
        LOG_INFO1("FP Device number = %d\n", 1);
    } else if (number == 0) {
        LOG_INFO2("InitFPDevice plug in\n");
        DeviceHotPlugSignalSend(TRUE);
        LOG_INFO2("InitFPDevice plug out\n");
        DeviceHotPlugSignalSend(FALSE);
        LOG_INFO1("FP Device number = %d\n", 0);
    }
    return nullptr;
}

// Acts only when the device number is 1 after the arrival; an arrival that leaves it at 2 is
// ignored.
void HotPlugCbIn(int deviceNumber, libusb_device *device)
{
    if (deviceNumber != 1) {
        LOG_INFO2("Other fingerprint keyboard insertion Plug IN!\n");
        return;
    }
    LOG_INFO2("USB Keybord Plug IN!\n");
    libusb_device_handle *handle = nullptr;
    // If the device cannot be opened, no session is started and no signal is sent.
    if (device == nullptr || libusb_open(device, &handle) != 0) {
        LOG_ERROR("Could not open USB device\n");
        return;
    }
    // Opening was only a check that the device is usable.
    libusb_close(handle);
    // A failure here is only logged; the arrival is still announced below.
    int result = SessionInit(1);
    if (result != 0) {
        LOG_ERROR("HotPlugCbOut SessionInit failed!result = %d\n", result);
    }
    CommonUsbSuspend();
    // The suspend just made is undone only while the identify flag is 0.
    if (FpDevGetFlagWhetherIdentify() == 0) {
        LOG_INFO2("USB Keybord Plug in start CommonUsbResume!\n");
        CommonUsbResume();
    }
    DeviceHotPlugSignalSend(TRUE);
    LOG_INFO2("USB Keybord Plug in DeviceHotPlugSignalSend send success!\n");
}

// Counterpart of HotPlugCbIn, acting only when no device is left. Clients hear of the removal
// first, then a waiting worker is woken, and the session is closed last.
void HotPlugCbOut(int deviceNumber)
{
    if (deviceNumber != 0) {
        LOG_INFO2("Other fingerprint keyboard insertion Plug OUT!\n");
        return;
    }
    LOG_INFO2("USB Keybord Plug OUT!\n");
    DeviceHotPlugSignalSend(FALSE);
    CommonUsbResume();
    // Read before the wake-up: the woken enrolment ends at once, without a
    // final signal of its own.
    bool enrolling = gThreadStatus.load() == WORKER_ENROLL;
    int progress = g_progress.load();
    // A worker waiting for a capture result wakes with the stopped result.
    SessionWakeWorker();
    if (enrolling) {
        // An enrolment at progress 7 ends for its clients with EnrollStatus(7, 2).
        EnrollSignalSend(progress, 2);
    }
    // SessionInit(0) leaves the session closed under the session lock.
    int result = SessionInit(0);
    if (result != 0) {
        LOG_ERROR("HotPlugCbOut SessionInit failed!result = %d\n", result);
    }
}

// Runs inside libusb_handle_events on the IsDevicePlug thread. Both handlers return to this
// function even when they give up early, so the semaphore taken here is released on each path.
// Returning 0 keeps the callback registered; 1 would make libusb remove it.
int HotPlugCb(libusb_context *context, libusb_device *device, libusb_hotplug_event event, void *userData)
{
    (void)context;
    (void)userData;
    SessionMutexInit();  // the semaphores are ready (once per copy)
    SessionSemTake(&g_flagPlugStatus);
    LOG_INFO2("start HotPlugCb!\n");
    CommonIsSupportFingerprint();
    int number = GetPellartDeviceNumber();
    LOG_INFO2("The number of keyboards that existed last time. number = %d\n", number);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        HotPlugCbIn(number, device);
    } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
        HotPlugCbOut(number);
    } else {
        LOG_ERROR("Unhandled event %d\n", static_cast<int>(event));
    }
    sem_post(&g_flagPlugStatus);
    return 0;
}

// Thread body that returns only when set-up fails. The argument is the D-Bus connection for the
// signals.
void *IsDevicePlug(void *connection)
{
    if (connection == nullptr) {
        LOG_ERROR("connection is NULL!\n");
        return nullptr;
    }
    // Stored before the callback is registered, so a hot-plug event finds a connection to signal
    // on. The store is atomic because senders load it from other threads.
    __atomic_store_n(&g_signalConn, static_cast<DBusConnection *>(connection), __ATOMIC_SEQ_CST);
    int result = libusb_init(nullptr);
    if (result != 0) {
        LOG_ERROR("libusb init failed! ret = %d\n", result);
        return nullptr;
    }
    libusb_hotplug_callback_handle handle;
    // Without the enumerate flag, devices already plugged in cause no arrival event; InitFPDevice
    // is what announces those.
    result = libusb_hotplug_register_callback(
        nullptr,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, FP_USB_VENDOR_ID, FP_USB_PRODUCT_ID, LIBUSB_HOTPLUG_MATCH_ANY, HotPlugCb, nullptr,
        &handle);
    if (result != LIBUSB_SUCCESS) {
        LOG_ERROR("Error creating a hotplug callback\n");
        libusb_exit(nullptr);
        return nullptr;
    }
    for (;;) {
        // HotPlugCb is called from here, so a slow handler also delays the events after it.
        libusb_handle_events(nullptr);
        SessionSleepMs(kWatchPauseMs);
    }
    return nullptr;
}

}  // extern "C"

// The sensor bridge on USB: the device record (libusb context, open handle,
// claimed interfaces, hot-plug callbacks), the reader (a worker thread that
// reads the bulk IN endpoint and hands every transfer to a listener, bulk
// OUT writes of at most 64 bytes, error counting, port reset, suspend and
// resume) and the session glue that routes reads to the MCU driver.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include "common/wq_event.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reader results.
#define USB_READER_OK 0
#define USB_READER_ERR_PARAM (-1048577)   // bad argument, reader missing or device unplugged
#define USB_READER_ERR_SHORT (-1048578)   // a write moved fewer bytes than asked
#define USB_READER_ERR_WRITE (-2097156)   // a bulk write failed
#define USB_READER_ERR_NOMEM (-2)

#define USB_READER_BUFFER_SIZE 32768u
#define USB_READER_MAX_PACKET 64

// Listener kinds.
#define USB_READER_EVT_DATA 0
#define USB_READER_EVT_HOTPLUG 1

typedef struct UsbReader UsbReader;
typedef struct UsbDevice UsbDevice;

typedef void (*UsbDeviceCallback)(UsbDevice* device);
typedef void (*UsbReaderListener)(u8 type, u8* data, u32 length, void* context);

typedef struct UsbErrorCounter {
    u16 count;  // consecutive failed reads
    u16 max;    // how many of them are logged
} UsbErrorCounter;

struct UsbDevice {
    UsbReader* owner;
    libusb_context* context;
    libusb_device_handle* handle;  // NULL while closed
    libusb_hotplug_callback_handle arrivalCallback;
    libusb_hotplug_callback_handle leftCallback;
    u16 vendorId;
    u16 productId;
    u8 interface;
    u8 inEndpoint;
    u8 outEndpoint;
    UsbDeviceCallback onAttach;
    UsbDeviceCallback onDetach;
    libusb_device* device;  // the device that was opened (a reference is held)
    u32 callbacksRegistered;
};

// Hot-plug notices taken by the libusb callbacks and acted on by the worker
// once event handling has returned.
#define USB_READER_HOTPLUG_QUEUE 16
typedef struct UsbHotplugNotice {
    u32 arrived;  // 1 arrival, 0 departure
    libusb_device* device;  // referenced
} UsbHotplugNotice;

struct UsbReader {
    UsbReaderListener listener;
    void* listenerContext;
    UsbDevice device;
    pthread_t worker;
    pthread_attr_t threadAttr;
    pthread_mutex_t lock;  // recursive
    EventHandle* resumeEvent;
    u64 lastIoTime;     // atomic
    u32 running;        // atomic
    u32 stop;           // atomic
    i32 suspendState;   // atomic: -1 never suspended, 1 suspend requested, 0 resumed
    UsbErrorCounter* errorCounter;
    // Worker-side state.
    pthread_mutex_t noticeLock;
    UsbHotplugNotice notices[USB_READER_HOTPLUG_QUEUE];
    u32 noticeCount;
    u32 noticesDropped;
    u32 joinable;  // a worker was started and not yet joined (under lock)
};

typedef struct UsbReaderHandle {
    UsbReader* reader;
} UsbReaderHandle;

// USB device.
int usb_claim(libusb_device_handle* handle, int interface);
int usb_hotplug_init(UsbDevice* device);
int usbdevice_start(UsbDevice* device);
int usbdevice_stop(UsbDevice* device);
int usbdevice_init(UsbDevice* device);
void usbdevice_deinit(UsbDevice* device);
// Hot-plug handling of one notice (runs on the reader thread).
int hotplug_callback(UsbDevice* device, libusb_device* arrived);
int hotplug_callback_detach(UsbDevice* device, libusb_device* left);

// Reader.
s32 UsbReader_malloc(UsbReaderHandle** handle);
s32 UsbReader_init(UsbReaderHandle* handle, u16 vendorId, u16 productId, u8 interface, u8 inEndpoint, u8 outEndpoint,
                   UsbErrorCounter* errors);
s32 UsbReader_setListener(UsbReaderHandle* handle, UsbReaderListener listener, void* context);
s32 UsbReader_start(UsbReaderHandle* handle);
s32 UsbReader_stop(UsbReaderHandle* handle);
u32 UsbReader_isRunning(UsbReaderHandle* handle);
s32 UsbReader_free(UsbReaderHandle* handle);
void UsbReader_setReadTimeout(u32 ms);
u32 UsbReader_getReadTimeout(void);
s32 UsbReader_sendData(UsbReaderHandle* handle, const u8* data, s32 length);
s32 UsbReader_suspend(UsbReaderHandle* handle);
s32 UsbReader_resume(UsbReaderHandle* handle);
void UsbReader_hotplugin_callback(UsbDevice* device);
void UsbReader_hotplugout_callback(UsbDevice* device);

#ifdef __cplusplus
}
#endif

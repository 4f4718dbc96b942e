// The reader: worker thread, writes, suspend and resume.
#include <string.h>
#include <time.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "common/wq_time.h"
#include "usbdev/usb_reader.h"

namespace {

// Library-wide bulk IN read time-out in ms; 0 means none.
u32 g_readTimeoutMs = 0;

// A read that the worker cancelled itself (stop, suspend or hot-plug
// pending): no error.
constexpr int kReadInterrupted = 1;
// Event handling slice: how quickly the worker notices a stop or suspend
// that did not interrupt libusb (it is also woken at once).
constexpr int kSliceUs = 100000;
// Upper limit of one wait without a usable device. It is tested between slices of 100 ms, so a
// wait makes about twenty passes and may overrun by one slice.
constexpr u64 kHandleEventsMs = 2000;
// UsbReader_sendData keeps the reader lock during the transfer, so this also bounds how long a
// write makes suspend, resume or the worker wait for that lock.
constexpr unsigned kWriteTimeoutMs = 1000;

// Gives null both for a null handle and for a handle without a reader, so callers need only one
// test.
UsbReader* ReaderOf(UsbReaderHandle* handle) { return handle != nullptr ? handle->reader : nullptr; }

u32 Load(const u32* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void Store(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
i32 LoadState(const i32* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void StoreState(i32* p, i32 v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

bool NoticesPending(UsbReader* rd) {
    pthread_mutex_lock(&rd->noticeLock);
    const bool pending = rd->noticeCount != 0;
    pthread_mutex_unlock(&rd->noticeLock);
    return pending;
}

// The worker leaves a read or an event wait early for these.
bool WorkerWanted(UsbReader* rd) {
    // Only state 1 asks for a suspend; -1 (never suspended) and 0 (resumed) both let the worker go
    // on.
    return Load(&rd->stop) != 0 || LoadState(&rd->suspendState) == 1 || NoticesPending(rd);
}

void WakeWorker(UsbReader* rd) {
    if (rd->device.context != nullptr) libusb_interrupt_event_handler(rd->device.context);
}

// Handles queued notices one by one, oldest first, until the queue is empty. Runs on the worker
// outside libusb's event handling.
void ProcessNotices(UsbReader* rd) {
    for (;;) {
        UsbHotplugNotice n;
        pthread_mutex_lock(&rd->noticeLock);
        if (rd->noticesDropped != 0) {
            WQ_LOGW("hotplug notices dropped: %d", rd->noticesDropped);
            rd->noticesDropped = 0;
        }
        if (rd->noticeCount == 0) {
            pthread_mutex_unlock(&rd->noticeLock);
            return;
        }
        // The notice is copied out so that noticeLock is free again before the reader lock is
        // taken and the hot-plug code runs; new notices can be queued meanwhile.
        n = rd->notices[0];
        rd->noticeCount--;
        // The count is already lowered, so it equals the number of entries left to move: with
        // three queued, entries 1 and 2 move to 0 and 1.
        memmove(&rd->notices[0], &rd->notices[1], rd->noticeCount * sizeof(UsbHotplugNotice));
        pthread_mutex_unlock(&rd->noticeLock);
        pthread_mutex_lock(&rd->lock);
        if (n.arrived != 0) {
            hotplug_callback(&rd->device, n.device);
        } else {
            hotplug_callback_detach(&rd->device, n.device);
        }
        pthread_mutex_unlock(&rd->lock);
        // The queue entry owned a device reference. It is given back only after handling, so the
        // pointer stays valid throughout the hot-plug call.
        libusb_unref_device(n.device);
    }
}

// Lets libusb handle events (hot-plug among them) for up to kHandleEventsMs.
int HandleEvents(UsbReader* rd) {
    if (rd->device.context == nullptr) {
        // Started without a device context: nothing to wait for but a stop.
        struct timespec ts = {0, kSliceUs * 1000};
        nanosleep(&ts, nullptr);
        return LIBUSB_ERROR_NOT_FOUND;
    }
    const u64 until = wq::MonotonicMs() + kHandleEventsMs;
    int r = 0;
    // Returns 0 without touching libusb when a stop, suspend or notice is already waiting; the
    // worker's next pass then deals with it.
    while (!WorkerWanted(rd) && wq::MonotonicMs() < until) {
        timeval tv{0, kSliceUs};
        r = libusb_handle_events_timeout_completed(rd->device.context, &tv, nullptr);
        if (r < 0) break;
    }
    return r;
}

// Runs inside libusb's event handling and only raises the flag; ReadOnce takes the outcome from
// the transfer itself. The flag lives on ReadOnce's stack, so that function must not return while
// a transfer is in flight.
void LIBUSB_CALL OnReadDone(libusb_transfer* transfer) {
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_SEQ_CST);
}

// Turns the transfer status into the worker's convention: 0 for data, a negative libusb code for
// failures, and the positive kReadInterrupted for a cancelled read, which therefore escapes the
// worker's r < 0 branch.
int TransferResult(const libusb_transfer* t) {
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return kReadInterrupted;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_ERROR:
        default:
            return LIBUSB_ERROR_IO;
    }
}

// One bulk IN read with the library-wide time-out. Unlike a blocking
// transfer it ends early, without error, when the reader is stopped or
// suspended or a hot-plug notice waits, so that stopping never waits on a
// read without time-out.
int ReadOnce(UsbReader* rd, libusb_device_handle* handle, u8* buffer, int* got) {
    *got = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return LIBUSB_ERROR_NO_MEM;
    int completed = 0;
    // The time-out is sampled here for each read, so UsbReader_setReadTimeout affects the next
    // read and not the one in flight.
    libusb_fill_bulk_transfer(t, handle, rd->device.inEndpoint, buffer, static_cast<int>(USB_READER_BUFFER_SIZE),
                              OnReadDone, &completed, __atomic_load_n(&g_readTimeoutMs, __ATOMIC_SEQ_CST));
    int r = libusb_submit_transfer(t);
    // A transfer that was not submitted gets no callback, so waiting for the flag would never end;
    // free it and return at once.
    if (r < 0) {
        libusb_free_transfer(t);
        return r;
    }
    bool cancelled = false;
    // Cancelling is asynchronous: libusb owns the buffer, the flag and the transfer until the
    // callback has run, so the loop goes on after the cancel request. If the data wins that race,
    // the status is COMPLETED and the read counts as a normal one.
    while (__atomic_load_n(&completed, __ATOMIC_SEQ_CST) == 0) {
        timeval tv{0, kSliceUs};
        libusb_handle_events_timeout_completed(rd->device.context, &tv, &completed);
        if (!cancelled && __atomic_load_n(&completed, __ATOMIC_SEQ_CST) == 0 && WorkerWanted(rd)) {
            libusb_cancel_transfer(t);
            cancelled = true;
        }
    }
    r = TransferResult(t);
    if (r == 0) *got = t->actual_length;
    libusb_free_transfer(t);
    return r;
}

// Each pass checks stop and suspend, handles notices, then either waits for events or does one
// read and hands the data to the listener. The argument is the handle given to UsbReader_start,
// which must stay valid until the thread is joined.
void* Worker(void* argument) {
    UsbReader* rd = ReaderOf(static_cast<UsbReaderHandle*>(argument));
    WQ_LOGT("usb transceiver thread start");
    u8* buffer = static_cast<u8*>(galloc(USB_READER_BUFFER_SIZE));
    if (buffer == nullptr) WQ_LOGE("alloc memory failed!");
    // Result of the last step. Only LIBUSB_ERROR_NO_DEVICE changes the next pass: it sends the
    // worker to event handling instead of another read on a handle whose device is gone.
    int previous = 0;
    while (buffer != nullptr && Load(&rd->stop) == 0) {
        // The suspend request is taken under the reader lock, as resume
        // clears it, so that a resume is never lost between the two. A stop
        // is looked at under the same lock: stop raises its flag under it and
        // signals the event after it, so a stop that came before the event
        // is cleared here would otherwise leave the worker waiting for good.
        pthread_mutex_lock(&rd->lock);
        if (Load(&rd->stop) != 0) {
            pthread_mutex_unlock(&rd->lock);
            break;
        }
        if (LoadState(&rd->suspendState) == 1) {
            WQ_LOGT("suspend device");
            // Clears a signal left by an earlier resume. A new resume needs the lock held here, so
            // its signal can only come after this reset.
            ResetEvent(rd->resumeEvent);
            if (rd->device.handle != nullptr) usbdevice_stop(&rd->device);
            // Released before the wait, because both resume and stop need this lock before they
            // signal the event.
            pthread_mutex_unlock(&rd->lock);
            if (WaitForSingleObject(rd->resumeEvent, WQ_INFINITE) != WAIT_OBJECT_0) {
                WQ_LOGE("wait resume error");
                break;
            }
            WQ_LOGT("resume from suspend");
            // Stop signals the same event, so go back to the top, where the stop flag is looked at
            // again before anything else.
            continue;
        }
        pthread_mutex_unlock(&rd->lock);

        // Comes before the handle is fetched, since handling an arrival or departure may change
        // it.
        ProcessNotices(rd);

        pthread_mutex_lock(&rd->lock);
        // Only the pointer is fetched under the lock. The read runs without it, so writes and
        // suspend requests get through during a long read.
        libusb_device_handle* handle = rd->device.handle;
        pthread_mutex_unlock(&rd->lock);
        if (handle == nullptr || previous == LIBUSB_ERROR_NO_DEVICE) {
            int r = HandleEvents(rd);
            if (r < 0) WQ_LOGW("handle events timeout error");
            previous = r;
            continue;
        }

        memset(buffer, 0, USB_READER_BUFFER_SIZE);
        int got = 0;
        int r = ReadOnce(rd, handle, buffer, &got);
        previous = r;
        // A time-out or interruption is neither a failure nor a success: the error count is
        // neither raised nor cleared.
        if (r == kReadInterrupted || r == LIBUSB_ERROR_TIMEOUT) {
            previous = 0;
            continue;
        }
        if (r < 0) {
            // Set by UsbReader_init and used here without a null test, so the counter must outlive
            // the worker.
            UsbErrorCounter* errors = rd->errorCounter;
            const u16 count = static_cast<u16>(__atomic_add_fetch(&errors->count, 1, __ATOMIC_SEQ_CST));
            // Limits the log for a run of failures: with max 3, failures 1 to 3 are logged and the
            // fourth is not, until a good read sets the count back to 0.
            if (count <= __atomic_load_n(&errors->max, __ATOMIC_SEQ_CST))
                WQ_LOGE("USB transfer error: %s, num:%d", libusb_error_name(r), count);
            if (r == LIBUSB_ERROR_IO) {
                WQ_LOGI("reset usb device port.");
                pthread_mutex_lock(&rd->lock);
                int rr = rd->device.handle != nullptr ? libusb_reset_device(rd->device.handle) : LIBUSB_ERROR_NO_DEVICE;
                pthread_mutex_unlock(&rd->lock);
                if (rr < 0) WQ_LOGE("USB device reset error: %s", libusb_error_name(rr));
                // The reset's outcome replaces the read error, so a device found missing during
                // the reset leads to event handling on the next pass.
                previous = rr;
            }
            continue;
        }
        __atomic_store_n(&rd->errorCounter->count, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&rd->lastIoTime, wq::MonotonicMs(), __ATOMIC_SEQ_CST);
        // Data that arrives after a stop request is dropped. The buffer is cleared and reused by
        // the next read, so the listener must finish with it or copy it before returning. The
        // reader lock is not held here.
        if (Load(&rd->stop) == 0 && rd->listener != nullptr)
            rd->listener(USB_READER_EVT_DATA, buffer, static_cast<u32>(got), rd->listenerContext);
    }
    Store(&rd->stop, 0);
    // After this the worker takes no lock, which lets UsbReader_start join an ended worker while
    // holding the reader lock.
    Store(&rd->running, 0);
    gfree(buffer);
    WQ_LOGT("usb transceiver thread exit");
    return nullptr;
}

}  // namespace

// Tells the listener of an arrival with a one-byte payload of 1, valid only during the call, and
// clears the error count so that failures before the arrival do not use up the log limit.
void UsbReader_hotplugin_callback(UsbDevice* device) {
    WQ_LOGT("usb->hotplug in");
    UsbReader* rd = device->owner;
    u8 arrived = 1;
    if (rd->listener != nullptr) rd->listener(USB_READER_EVT_HOTPLUG, &arrived, 1, rd->listenerContext);
    if (rd->errorCounter != nullptr) __atomic_store_n(&rd->errorCounter->count, 0, __ATOMIC_SEQ_CST);
}

// Counterpart for a departure: the payload is 0 and the error count is left as it is.
void UsbReader_hotplugout_callback(UsbDevice* device) {
    WQ_LOGT("usb->hotplug out");
    UsbReader* rd = device->owner;
    u8 left = 0;
    if (rd->listener != nullptr) rd->listener(USB_READER_EVT_HOTPLUG, &left, 1, rd->listenerContext);
}

s32 UsbReader_malloc(UsbReaderHandle** handle) {
    if (handle == nullptr) return USB_READER_ERR_PARAM;
    *handle = nullptr;
    UsbReaderHandle* h = static_cast<UsbReaderHandle*>(galloc0(sizeof(UsbReaderHandle)));
    UsbReader* rd = static_cast<UsbReader*>(galloc0(sizeof(UsbReader)));
    if (h == nullptr || rd == nullptr) {
        gfree(h);
        gfree(rd);
        return USB_READER_ERR_NOMEM;
    }
    // Zeroed memory would mean "resumed", and a first UsbReader_resume would return early without
    // starting a closed device.
    rd->suspendState = -1;
    rd->resumeEvent = CreateEvent(nullptr, 1, 0);
    if (rd->resumeEvent == nullptr) WQ_LOGE("CreateEvent");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The worker holds this lock while hot-plug code runs; code reached from there can call
    // UsbReader_sendData, which locks again on the same thread.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&rd->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_mutex_init(&rd->noticeLock, nullptr);
    pthread_attr_init(&rd->threadAttr);
    pthread_attr_setdetachstate(&rd->threadAttr, PTHREAD_CREATE_JOINABLE);
    rd->device.owner = rd;
    h->reader = rd;
    *handle = h;
    return USB_READER_OK;
}

s32 UsbReader_init(UsbReaderHandle* handle, u16 vendorId, u16 productId, u8 interface, u8 inEndpoint, u8 outEndpoint,
                   UsbErrorCounter* errors) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr || errors == nullptr) return USB_READER_ERR_PARAM;
    pthread_mutex_lock(&rd->lock);
    UsbDevice* dev = &rd->device;
    dev->owner = rd;
    dev->vendorId = vendorId;
    dev->productId = productId;
    dev->interface = interface;
    // Bit 7 of a USB endpoint address marks the IN direction, so 0x01 and 0x81 both become 0x81.
    dev->inEndpoint = static_cast<u8>(inEndpoint | 0x80);
    dev->outEndpoint = outEndpoint;
    dev->onAttach = UsbReader_hotplugin_callback;
    dev->onDetach = UsbReader_hotplugout_callback;
    rd->errorCounter = errors;
    s32 r = usbdevice_init(dev);
    if (r < 0) {
        WQ_FAILED();
    } else {
        // Success also requires an open handle: without one the result is -1. Neither failure
        // undoes the settings above; the caller still has to free the reader, as usbdevice_prepare
        // does.
        libusb_device* opened = dev->handle != nullptr ? libusb_get_device(dev->handle) : nullptr;
        if (opened == nullptr) {
            WQ_FAILED();
            r = -1;
        } else {
            // Swaps the held reference to the device just opened. If both are the same device, the
            // open handle's own reference keeps it alive between the two calls.
            if (dev->device != nullptr) libusb_unref_device(dev->device);
            dev->device = libusb_ref_device(opened);
        }
    }
    pthread_mutex_unlock(&rd->lock);
    return r;
}

s32 UsbReader_setListener(UsbReaderHandle* handle, UsbReaderListener listener, void* context) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) return USB_READER_ERR_PARAM;
    pthread_mutex_lock(&rd->lock);
    rd->listener = listener;
    rd->listenerContext = context;
    pthread_mutex_unlock(&rd->lock);
    return USB_READER_OK;
}

// Does nothing and returns OK while a worker is running.
s32 UsbReader_start(UsbReaderHandle* handle) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) return USB_READER_ERR_PARAM;
    pthread_mutex_lock(&rd->lock);
    s32 r = USB_READER_OK;
    if (rd->joinable != 0 && Load(&rd->running) == 0) {
        // The previous worker ended by itself (no buffer, failed wait):
        // collect it before starting anew.
        pthread_join(rd->worker, nullptr);
        rd->joinable = 0;
    }
    if (rd->joinable == 0) {
        // Both flags are set before the thread exists: a leftover stop would end the new worker at
        // once, and the listener may ask UsbReader_isRunning as soon as the first data arrives.
        Store(&rd->stop, 0);
        Store(&rd->running, 1);
        if (pthread_create(&rd->worker, &rd->threadAttr, Worker, handle) != 0) {
            Store(&rd->running, 0);
            WQ_LOGE("create usb reader thread failed");
            r = -1;
        } else {
            rd->joinable = 1;
        }
    }
    pthread_mutex_unlock(&rd->lock);
    return r;
}

// Blocks until the worker has ended, including a listener call in progress, so it must be called
// from a thread other than the worker. Without a worker to join it returns OK at once.
s32 UsbReader_stop(UsbReaderHandle* handle) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) return USB_READER_ERR_PARAM;
    pthread_mutex_lock(&rd->lock);
    if (rd->joinable == 0) {
        pthread_mutex_unlock(&rd->lock);
        return USB_READER_OK;
    }
    // Taken down under the lock, so of two concurrent stops only one joins the thread.
    rd->joinable = 0;
    pthread_t worker = rd->worker;
    Store(&rd->stop, 1);
    pthread_mutex_unlock(&rd->lock);
    // The event frees a worker that waits in suspend and the interrupt ends a wait in libusb. The
    // join below runs without the lock, because the worker may need it on its way out.
    if (rd->resumeEvent != nullptr) SetEvent(rd->resumeEvent);
    WakeWorker(rd);
    pthread_join(worker, nullptr);
    return USB_READER_OK;
}

u32 UsbReader_isRunning(UsbReaderHandle* handle) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) return 0;
    return Load(&rd->running) != 0 ? 1 : 0;
}

s32 UsbReader_free(UsbReaderHandle* handle) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) {
        gfree(handle);
        return USB_READER_ERR_PARAM;
    }
    // The worker must be gone before the device, the locks and the event it uses are torn down.
    UsbReader_stop(handle);
    pthread_mutex_lock(&rd->lock);
    // Notices hold device references of the context: drop them first.
    pthread_mutex_lock(&rd->noticeLock);
    for (u32 i = 0; i < rd->noticeCount; ++i) libusb_unref_device(rd->notices[i].device);
    rd->noticeCount = 0;
    pthread_mutex_unlock(&rd->noticeLock);
    usbdevice_deinit(&rd->device);
    pthread_mutex_unlock(&rd->lock);
    pthread_attr_destroy(&rd->threadAttr);
    pthread_mutex_destroy(&rd->lock);
    pthread_mutex_destroy(&rd->noticeLock);
    if (rd->resumeEvent != nullptr) CloseEvent(rd->resumeEvent);
    gfree(rd);
    gfree(handle);
    return USB_READER_OK;
}

void UsbReader_setReadTimeout(u32 ms) { __atomic_store_n(&g_readTimeoutMs, ms, __ATOMIC_SEQ_CST); }

u32 UsbReader_getReadTimeout(void) { return __atomic_load_n(&g_readTimeoutMs, __ATOMIC_SEQ_CST); }

s32 UsbReader_sendData(UsbReaderHandle* handle, const u8* data, s32 length) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr || data == nullptr || length < 1 || length > USB_READER_MAX_PACKET) return USB_READER_ERR_PARAM;
    // Held for the whole transfer, so the worker cannot close the device for a suspend in the
    // middle of a write.
    pthread_mutex_lock(&rd->lock);
    if (rd->device.handle == nullptr) {
        pthread_mutex_unlock(&rd->lock);
        WQ_LOGW("the device has been plug out.");
        return USB_READER_ERR_PARAM;
    }
    int moved = 0;
    int r = libusb_bulk_transfer(rd->device.handle, rd->device.outEndpoint, const_cast<u8*>(data), length, &moved,
                                 kWriteTimeoutMs);
    s32 result = USB_READER_OK;
    if (r < 0) {
        WQ_LOGE("send package failed! error=%d", r);
        result = USB_READER_ERR_WRITE;
    } else if (moved != length) {
        WQ_LOGE("size not equal!");
        result = USB_READER_ERR_SHORT;
    } else {
        // Only a complete write counts as activity; the worker updates the same time stamp after
        // good reads.
        __atomic_store_n(&rd->lastIoTime, wq::MonotonicMs(), __ATOMIC_SEQ_CST);
    }
    pthread_mutex_unlock(&rd->lock);
    return result;
}

// Only records the request and wakes the worker, which stops the device itself; the device may
// still be open when this returns. A result of 1 means that no worker is running.
s32 UsbReader_suspend(UsbReaderHandle* handle) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) return USB_READER_ERR_PARAM;
    if (Load(&rd->running) == 0) {
        WQ_LOGE("usbreader not running");
        return 1;
    }
    pthread_mutex_lock(&rd->lock);
    if (LoadState(&rd->suspendState) == 1) {
        pthread_mutex_unlock(&rd->lock);
        WQ_LOGW("usbreader already suspend");
        return 0;
    }
    StoreState(&rd->suspendState, 1);
    pthread_mutex_unlock(&rd->lock);
    WakeWorker(rd);
    return 0;
}

s32 UsbReader_resume(UsbReaderHandle* handle) {
    UsbReader* rd = ReaderOf(handle);
    if (rd == nullptr) return USB_READER_ERR_PARAM;
    if (Load(&rd->running) == 0) {
        WQ_LOGE("usbreader not running");
        return 1;
    }
    pthread_mutex_lock(&rd->lock);
    if (LoadState(&rd->suspendState) == 0) {
        pthread_mutex_unlock(&rd->lock);
        WQ_LOGW("usbreader already resume");
        return 0;
    }
    s32 r = 0;
    // The handle is still open when the worker has not yet acted on the suspend request; setting
    // the state to 0 below then simply withdraws it.
    if (rd->device.handle != nullptr) {
        WQ_LOGT("no need resume device");
    } else {
        WQ_LOGT("resume device");
        // The device is started on the caller's thread, before the worker is let go, so the worker
        // finds the new handle on its next pass.
        r = usbdevice_start(&rd->device);
        if (r < 0) WQ_LOGE("usbdevice start failed");
    }
    // Must be 0 before the woken worker gets the lock, or it would suspend again. This happens
    // after a failed start too: the worker still resumes, and with no handle it waits for hot-plug
    // events.
    StoreState(&rd->suspendState, 0);
    if (rd->resumeEvent != nullptr) SetEvent(rd->resumeEvent);
    pthread_mutex_unlock(&rd->lock);
    return r;
}

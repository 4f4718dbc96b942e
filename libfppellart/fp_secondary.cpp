// The secondary exports (libwqfp_*): synchronous enrolment and
// identification, the committed template and the template list, a cancel
// that tolerates an idle library, a finger-up notification, the quick logic
// restart and a USB scan for two further sensor products. Nothing in the
// system calls them; they keep their own behaviour where it differs from
// the asynchronous path (every rejected synchronous enrolment sample ends
// the enrolment; quality and preprocessing rejections report 105).
//
// Lists handed in by a caller are copied (entry by entry, each checked) with
// the explicit count the caller gives: the library never keeps a pointer
// into a caller's memory, and the context's own list stays the storage
// adapter's.
#include <libusb.h>
#include <pthread.h>
#include <string.h>

#include "algorithm/template_node.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "engine/engine_adapter.h"
#include "fp_api_internal.h"
#include "fp_api.h"
#include "fp_lib_context.h"
#include "logic/logic_context.h"
#include "storage/storage_adapter.h"
#include "usbdev/usb_session.h"

namespace {

// The size fits the result layout of libwqfp_discover_device: a two-byte head, then two bytes per
// product id. With the cap of 255 finds the last id sits at offset 510 and ends exactly at 512.
constexpr u32 kScanSize = 512;
constexpr u16 kVendor = 0x27C6;
constexpr u16 kProductA = 0x5750;
constexpr u16 kProductB = 0x538D;

// The caller's list for the next asynchronous identification.
pthread_mutex_t g_callerLock = PTHREAD_MUTEX_INITIALIZER;
// Owned here and guarded by g_callerLock. NULL means that no list is waiting, and
// FpApiIdentifyTaken then matches against the loaded templates instead.
TemplateEntry** g_callerList = nullptr;
// Must change together with g_callerList, since FpApiFreeList needs the count the copy was made
// with.
u32 g_callerCount = 0;

// Callers return this result in place of the error that led here, so after a rejected sample the
// return value tells only how the discard went.
s32 Discard(FpContext* ctx) {
    const s32 r = EAadapter_discard_enroll(ctx->engine);
    if (r < 0) WQ_LOGE("discard enroll failed");
    return r;
}

}  // namespace

// Makes a deep copy that the receiver releases with FpApiFreeList and the same count. NULL entries
// stay NULL slots, so a match index found in the copy is also valid in the caller's list. A NULL
// list gives an array of NULL slots, not an error; a NULL return means failure, with the reason in
// *error.
TemplateEntry** FpApiCopyList(TemplateEntry* const* list, u32 count, s32* error) {
    *error = FP_OK;
    if (count == 0) count = 1;  // an empty list is one NULL slot: nothing to match
    // The array must start zeroed: when a later entry fails, FpApiFreeList walks all slots, and
    // those not yet filled have to read as NULL rather than as stray pointers.
    TemplateEntry** copy = static_cast<TemplateEntry**>(galloc0(sizeof(TemplateEntry*) * count));
    if (copy == nullptr) {
        *error = FP_ERR_NO_MEMORY;
        return nullptr;
    }
    for (u32 i = 0; list != nullptr && i < count; ++i) {
        const TemplateEntry* e = list[i];
        if (e == nullptr) continue;
        // This bound comes before the size is used, because it decides both the allocation and how
        // many bytes are read from the caller's entry.
        if (e->size < TEMPLATE_NODE_HEADER_SIZE || e->size > FP_TEMPLATE_NODE_MAX) {
            WQ_LOGE("template %d has a bad size", static_cast<int>(i));
            FpApiFreeList(copy, count);
            *error = FP_ERR_INVALID_PARAM;
            return nullptr;
        }
        const size_t bytes = SA_ENTRY_HEADER_SIZE + static_cast<size_t>(e->size);
        copy[i] = static_cast<TemplateEntry*>(galloc(bytes));
        if (copy[i] == nullptr) {
            FpApiFreeList(copy, count);
            *error = FP_ERR_NO_MEMORY;
            return nullptr;
        }
        memcpy(copy[i], e, bytes);
    }
    return copy;
}

// A count of 0 is raised to 1 just as in FpApiCopyList, so the single slot of such a copy is
// released too.
void FpApiFreeList(TemplateEntry** list, u32 count) {
    if (list == nullptr) return;
    if (count == 0) count = 1;
    for (u32 i = 0; i < count; ++i) gfree(list[i]);
    gfree(list);
}

// The copy is made before the lock is taken. A bad list or a lack of memory therefore leaves the
// list already waiting untouched, and the lock is held only for the swap, which frees the list it
// replaces.
s32 FpApiTakeCallerList(TemplateEntry* const* list, u32 count) {
    s32 error = FP_OK;
    TemplateEntry** copy = FpApiCopyList(list, count, &error);
    if (copy == nullptr) return error;
    pthread_mutex_lock(&g_callerLock);
    FpApiFreeList(g_callerList, g_callerCount);
    g_callerList = copy;
    g_callerCount = count;
    pthread_mutex_unlock(&g_callerLock);
    return FP_OK;
}

// For a capture that could not be started: without this its list would still be waiting and would
// be used by a later identification.
void FpApiDropCallerList(void) {
    pthread_mutex_lock(&g_callerLock);
    FpApiFreeList(g_callerList, g_callerCount);
    g_callerList = nullptr;
    g_callerCount = 0;
    pthread_mutex_unlock(&g_callerLock);
}

// The list is detached under the lock and matched after it is released, so a slow match does not
// block FpApiTakeCallerList. Detaching also means that one list serves one identification only,
// and that this function alone must free it.
s32 FpApiIdentifyTaken(FpContext* ctx, i32* result, i32* matchIndex) {
    pthread_mutex_lock(&g_callerLock);
    TemplateEntry** list = g_callerList;
    const u32 count = g_callerCount;
    g_callerList = nullptr;
    g_callerCount = 0;
    pthread_mutex_unlock(&g_callerLock);
    if (list == nullptr) return EAadapter_identify_loaded(ctx->engine, result, matchIndex);
    const s32 r = EAadapter_identify_featureset(ctx->engine, list, count, result, matchIndex);
    FpApiFreeList(list, count);
    return r;
}

extern "C" {

// Takes one sample per call. Below 100 percent it returns kEnrolMerged and leaves the enrolment
// open; at 100 it checks for a duplicate, commits and hands out the template. Several failures
// after the capture come back as FP_OK with the outcome in *result, so a caller must look at both.
FP_EXPORT i32 libwqfp_enroll_finger(u32* progress, u8** tmpl, i32* result) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    if (progress == nullptr || tmpl == nullptr || result == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    *tmpl = nullptr;
    FpApiWakeUsb(ctx);
    // Set before the capture, since FpScanCancel discards an enrolment only when it finds this
    // state.
    ctx->state = FP_STATE_ENROLLING;
    s32 r = EAadapter_create_enroll(ctx->engine);
    if (r < 0) return r;
    // No completion callback is passed here, and the sample is accepted straight after the call,
    // unlike in libwqfp_async_identify_finger.
    if ((r = EAadapter_capture_data(ctx->engine, EA_REQUEST_ENROL, nullptr, 0)) < 0) return r;
    if (EAadapter_accept_sample(ctx->engine, EA_REQUEST_ENROL, result) < 0) {
        WQ_LOGE("capture data failed");
        return Discard(ctx);
    }
    if (EAadapter_update_enroll(ctx->engine, result, progress) < 0) return Discard(ctx);
    if (*progress < 100) {
        *result = kEnrolMerged;
        WQ_EXIT();
        return FP_OK;
    }
    // Checked before the commit, so a finger already enrolled ends in a discard and no second
    // template is made.
    u32 duplicate = 0;
    if (EAadapter_check_duplicate(ctx->engine, &duplicate) < 0) {
        WQ_LOGE("check duplicate failed");
        return Discard(ctx);
    }
    if (duplicate != 0) {
        *result = kEnrolDuplicate;
        return Discard(ctx);
    }
    // The size goes into the commit as the room available and is then used as the template's real
    // length.
    u64 size = FP_TEMPLATE_NODE_MAX;
    memcpy(ctx->templateBuffer, &size, sizeof(size));
    if (EAadapter_commit_enroll(ctx->engine, ctx->templateBuffer + FP_TEMPLATE_NODE_OFFSET, &size) != FP_OK) {
        WQ_LOGE("commit enroll failed");
        // Clears the maximum written above; left there, libwqfp_get_template would take it for the
        // length of a finished template.
        memset(ctx->templateBuffer, 0, sizeof(u64));
        *result = 2;
        (void)Discard(ctx);  // the commit ended it already: only logged
        return FP_OK;
    }
    // The block is an eight-byte length followed by the node, so a 1000-byte node takes 1008
    // bytes. It passes to the caller, and the library keeps no pointer to it.
    u8* out = static_cast<u8*>(galloc(sizeof(u64) + size));
    if (out == nullptr) {
        *result = 2;
        memset(ctx->templateBuffer, 0, FP_TEMPLATE_BUFFER_SIZE);
        return FP_OK;
    }
    memcpy(out, &size, sizeof(size));
    memcpy(out + sizeof(size), ctx->templateBuffer + FP_TEMPLATE_NODE_OFFSET, size);
    // The template leaves only through *tmpl: after this wipe libwqfp_get_template finds a length
    // of 0.
    memset(ctx->templateBuffer, 0, FP_TEMPLATE_BUFFER_SIZE);
    *tmpl = out;
    *result = kEnrolDone;
    WQ_EXIT();
    return FP_OK;
}

// The caller's buffer must hold FP_TEMPLATE_BUFFER_SIZE bytes, because that is the size handed on
// when a matched template may be updated.
FP_EXPORT i32 libwqfp_identify_finger(TemplateEntry* const* list, u32 count, u32* updated, u8* buffer,
                                      i32* matchIndex, i32* result) {
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr || list == nullptr || updated == nullptr || buffer == nullptr || matchIndex == nullptr ||
        result == nullptr) {
        return FP_ERR_INVALID_PARAM;
    }
    *updated = 0;
    *result = 0;
    FpApiWakeUsb(ctx);
    ctx->state = FP_STATE_IDENTIFYING;
    s32 r = EAadapter_capture_data(ctx->engine, EA_REQUEST_IDENTIFY, nullptr, 0);
    if (r < 0) return r;
    r = EAadapter_accept_sample(ctx->engine, EA_REQUEST_IDENTIFY, result);
    // The list is copied only once the sample has been accepted, so a rejected sample costs no
    // allocation.
    if (r >= 0) {
        s32 error = FP_OK;
        TemplateEntry** copy = FpApiCopyList(list, count, &error);
        if (copy == nullptr) {
            r = error;
        } else {
            r = EAadapter_identify_featureset(ctx->engine, copy, count, result, matchIndex);
            FpApiFreeList(copy, count);
        }
        // Only a match can refresh a template. When it does, kIdentifyUpdated replaces the plain
        // match in *result, and *updated is non-zero.
        if (r == 0 && *result == EA_RESULT_MATCH) {
            r = EAadapter_check_template_study(ctx->engine, updated, buffer, FP_TEMPLATE_BUFFER_SIZE);
            if (*updated != 0) *result = kIdentifyUpdated;
        }
    }
    ctx->state = FP_STATE_SYNC_IDENTIFY_DONE;
    return r;
}

FP_EXPORT i32 libwqfp_async_identify_finger(TemplateEntry* const* list, u32 count, FpRequestCallback callback) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    if (list == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    // A running identification is cancelled first, so that its capture does not compete with the
    // new one.
    if (ctx->state == FP_STATE_IDENTIFYING) (void)FpScanCancel();
    // The callback is required and stored only on platform type 0; on other types the argument is
    // ignored.
    if (ctx->config->platform_type == 0) {
        if (callback == nullptr) return FP_ERR_INVALID_PARAM;
        __atomic_store_n(&ctx->requestCallback, callback, __ATOMIC_RELEASE);
    }
    FpApiWakeUsb(ctx);
    // The list and the state are in place before the capture starts, because its completion may
    // run before this function returns.
    s32 r = FpApiTakeCallerList(list, count);
    if (r < 0) return r;
    ctx->state = FP_STATE_IDENTIFYING;
    r = EAadapter_capture_data(ctx->engine, EA_REQUEST_IDENTIFY, FpIdentifyCaptureDone, 1);
    if (r < 0) {
        FpApiDropCallerList();
        return r;
    }
    WQ_EXIT();
    return FP_OK;
}

// Reading is one-shot: a successful copy wipes the buffer. With a *length that is too small
// nothing is lost. For example, 100 offered for a 1000-byte template gives FP_ERR_BUFFER_TOO_SMALL
// and sets *length to 1000, and the caller can try again. Since that test comes before the one on
// out, the size can be asked for with a NULL out.
FP_EXPORT i32 libwqfp_get_template(u8* out, i32* length) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    if (length == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    u64 size;
    memcpy(&size, ctx->templateBuffer, sizeof(size));
    if (size > FP_TEMPLATE_NODE_MAX) size = 0;  // never more than the buffer holds
    if (*length < 0 || size > static_cast<u64>(*length)) {
        WQ_LOGE("overflow, actual_length:%ld", static_cast<long>(size));
        *length = static_cast<i32>(size);
        return FP_ERR_BUFFER_TOO_SMALL;
    }
    if (out == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    *length = static_cast<i32>(size);
    memcpy(out, ctx->templateBuffer + FP_TEMPLATE_NODE_OFFSET, size);
    memset(ctx->templateBuffer, 0, FP_TEMPLATE_BUFFER_SIZE);
    WQ_EXIT();
    return FP_OK;
}

// Either pointer may be NULL when only the other answer is wanted, but not both.
FP_EXPORT i32 libwqfp_get_templates_list(u8** headers, u32* count) {
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr || (headers == nullptr && count == nullptr)) return FP_ERR_INVALID_PARAM;
    return SAadapter_get_tmpls_info_list(ctx->storage, headers, count);
}

FP_EXPORT i32 libwqfp_reinit_state(void) {
    if (FpCurrentContext() == nullptr) return FP_ERR_INVALID_PARAM;
    const s32 r = FpScanCancel();
    // Only the idle case becomes success; other refusals, such as FP_ERR_BUSY, reach the caller.
    if (r == FP_ERR_WRONG_STATE) {
        WQ_LOGI("not in enroll or identify.");
        return FP_OK;
    }
    return r;
}

FP_EXPORT i32 libwqfp_async_wait_fingerup(void) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    const s32 r = EAadapter_request_fingerup(ctx->engine, FpFingerUpDone);
    WQ_EXIT();
    return r;
}

// Past the context check the return value is Start's own, where 0 means failure, and not an FP_
// code. Modes other than 1 also return 0 and change nothing.
FP_EXPORT i32 libwqfp_change_mode(u32 mode) {
    WQ_ENTER();
    FpContext* ctx = FpCurrentContext();
    if (ctx == nullptr) return FP_ERR_INVALID_PARAM;
    WQ_LOGV("mode:%d", static_cast<int>(mode));
    if (mode != 1) return 0;
    if (ctx->logicInterf == nullptr || ctx->logicContext == nullptr) {
        WQ_FAILED();
        return 0;
    }
    ctx->startInfo.firstStartup = 0;
    ctx->startInfo.reserved = 0;
    ctx->startInfo.mode = 1;
    const u32 r = ctx->logicInterf->Start(ctx->logicContext, &ctx->startInfo);
    // The quick restart is for this call only: a later session starts fully.
    ctx->startInfo.mode = 0;
    if (r == 0) WQ_FAILED();
    WQ_EXIT();
    return static_cast<i32>(r);
}

// On success *out is a block the caller owns, or NULL when no listed product is attached, so FP_OK
// alone does not mean that a device was found. Byte 0 holds the count, and the ids start at offset
// 2 in host byte order.
FP_EXPORT i32 libwqfp_discover_device(u8** out) {
    if (out == nullptr) return FP_ERR_INVALID_PARAM;
    *out = nullptr;
    libusb_context* usb = nullptr;
    if (libusb_init(&usb) != 0) return FP_ERR_LIBUSB_INIT;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &devices);
    if (n < 0) {
        libusb_exit(usb);
        return FP_ERR_USB_LIST;
    }
    u8* buffer = static_cast<u8*>(galloc0(kScanSize));
    if (buffer == nullptr) {
        libusb_free_device_list(devices, 1);
        libusb_exit(usb);
        return FP_ERR_NO_MEMORY;
    }
    u32 found = 0;
    // The limit of 255 keeps the count within its single byte and the ids within kScanSize.
    for (ssize_t i = 0; i < n && found < 255; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(devices[i], &d) != 0) break;
        if (d.idVendor == kVendor && (d.idProduct == kProductA || d.idProduct == kProductB)) {
            ++found;
            // The counter was raised first, so the first id lands at offset 2, the second at 4 and
            // the third at 6.
            memcpy(buffer + 2 * found, &d.idProduct, sizeof(u16));
        }
    }
    if (found != 0) {
        buffer[0] = static_cast<u8>(found);
        *out = buffer;
    } else {
        gfree(buffer);
    }
    // The list is freed, and its device references dropped, before the libusb context it came from
    // is closed.
    libusb_free_device_list(devices, 1);
    libusb_exit(usb);
    return FP_OK;
}

}  // extern "C"

// The production tests' finger hand-over and capture descriptors.
#include "massProductTool/mp_finger.h"

#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "fp_lib_context.h"

extern "C" {

LogicContext* TestToolLogic(void) {
    return g_fpContextTools != nullptr ? g_fpContextTools->logicContext : nullptr;
}

// On failure the slot is left all null, which TestFingerRelease takes as never armed.
u32 TestFingerArm(LogicContext* logic, u32 withBuffer, TestFingerSlot* slot) {
    if (logic == nullptr || slot == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *slot = TestFingerSlot{logic, nullptr, nullptr};
    slot->event = CreateEvent(nullptr, 1, 0);
    const u32 size = LogicFdtBaseSize(logic);
    // A base size of 0 leaves the buffer null, which counts as a failure below when a buffer was
    // asked for.
    if (withBuffer != 0) slot->buffer = size != 0 ? static_cast<u8*>(galloc0(size)) : nullptr;
    if (slot->event == nullptr || (withBuffer != 0 && slot->buffer == nullptr)) {
        WQ_INVALID_PARAM();
        if (slot->event != nullptr) CloseEvent(slot->event);
        gfree(slot->buffer);
        *slot = TestFingerSlot{nullptr, nullptr, nullptr};
        return 0;
    }
    LogicLock lock(logic);
    // The buffer is stored before the event, and TestFingerRelease clears them the other way
    // round, so whoever finds the event set also finds its buffer.
    __atomic_store_n(&logic->testFrame, slot->buffer, __ATOMIC_RELEASE);
    __atomic_store_n(&logic->testEvent, slot->event, __ATOMIC_RELEASE);
    return 1;
}

void TestFingerRelease(TestFingerSlot* slot) {
    if (slot == nullptr || slot->logic == nullptr) return;
    {
        // A finger-down handler runs with this lock held: after it no
        // handler reaches the event or the buffer.
        LogicLock lock(slot->logic);
        __atomic_store_n(&slot->logic->testEvent, static_cast<EventHandle*>(nullptr), __ATOMIC_RELEASE);
        __atomic_store_n(&slot->logic->testFrame, static_cast<u8*>(nullptr), __ATOMIC_RELEASE);
    }
    if (slot->event != nullptr) CloseEvent(slot->event);
    gfree(slot->buffer);
    *slot = TestFingerSlot{nullptr, nullptr, nullptr};
}

u32 TestFingerWait(TestFingerSlot* slot, u32 seconds) {
    if (slot == nullptr || slot->event == nullptr) return 0;
    // Seconds in milliseconds in 64 bits; a finite wait stays finite.
    u64 ms = static_cast<u64>(seconds) * 1000u;
    // 10 s becomes 10000 ms. 5000000 s would be 5000000000 ms, more than 32 bits hold, and is cut
    // to 0xFFFFFFFE, one below the value that means no time-out.
    if (seconds == 0xFFFFFFFFu) {
        ms = 0xFFFFFFFFu;
    } else if (ms >= 0xFFFFFFFFu) {
        ms = 0xFFFFFFFEu;
    }
    // A logic that stops (session stop, the device gone) ends the wait too:
    // no finger-down can come any more.
    EventHandle* stop = slot->logic->stopEvent;
    // With a stop event both are waited for at once; without one, the finger event alone. A stop
    // ends as 0, just like a time-out.
    const u32 down = stop != nullptr ? GlobalWait(stop, slot->event, static_cast<u32>(ms))
                                     : (WaitForSingleObject(slot->event, static_cast<u32>(ms)) == WAIT_OBJECT_0 ? 1u : 0u);
    if (down == 0) {
        WQ_LOGE("wait down timeout");
        return 0;
    }
    WQ_LOGT("wait down successful");
    // The event is manual reset: without this the next wait would return at once for the same
    // finger.
    ResetEvent(slot->event);
    return 1;
}

// The old contents of both descriptors are overwritten, not freed, so they must not own buffers on
// entry.
u32 initImageDescs(AlgImage* raw, AlgImage* image, const FingerPrintInfo* info, const u8* otp) {
    if (raw == nullptr || image == nullptr || info == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // With 80 columns and 64 rows this is 5120 pixels: raw has a byte count of 10240, image one of
    // 5120.
    const u32 pixels = static_cast<u32>(info->imageCols) * info->imageRows;
    const u32 identity = LogicSensorIdentity(otp, info->otpSize);
    *raw = AlgImage{};
    raw->format = ALG_FORMAT_RAW16;
    raw->width = info->imageCols;
    raw->height = info->imageRows;
    raw->byteCount = pixels * 2u;
    raw->frameCount = 1;
    raw->sensorId = identity;
    *image = AlgImage{};
    image->format = ALG_FORMAT_U8;
    image->width = info->imageCols;
    image->height = info->imageRows;
    image->byteCount = pixels;
    image->frameCount = 1;
    image->sensorId = identity;
    // An empty sensor size ends here, with the descriptors filled in but no buffers allocated.
    if (pixels == 0) return 0;
    raw->data = static_cast<u8*>(galloc0(pixels * 2u));
    // Allocated at twice the descriptor's byteCount, as large as the raw buffer.
    image->data = static_cast<u8*>(galloc0(pixels * 2u));
    if (raw->data == nullptr || image->data == nullptr) {
        // One of the two may have been allocated; this frees it and leaves both pointers null.
        FreeImageDescs(raw, image);
        return 0;
    }
    return 1;
}

// Either argument may be null. The pointers are cleared, so a second call does not free the same
// buffer again.
void FreeImageDescs(AlgImage* raw, AlgImage* image) {
    if (raw != nullptr) {
        gfree(raw->data);
        raw->data = nullptr;
    }
    if (image != nullptr) {
        gfree(image->data);
        image->data = nullptr;
    }
}

}  // extern "C"

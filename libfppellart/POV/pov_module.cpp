/*
 * Keeps up to POV_MAX_IMAGES images fetched from the MCU or handed in by a caller, until they are
 * submitted, retrieved, cleared or expired. Init builds the state and places it in g_module; the
 * operations then work on it under the module's lock. Callers reach them through the table in
 * force, which is the no-op one until PovSelect changes it. An image handed in through
 * OnRecvPovImage starts the validity timer if there is one, and its expiry clears the images on a
 * thread of its own.
 */
#include "POV/pov_module.h"

#include <signal.h>
#include <string.h>
#include <time.h>


#include "common/fp_context.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/module_state.h"

namespace {

struct PovContext {
    PovInitBlock block;
    // The validity timer: only with the POV-timer switch on. Its expiry
    // clears the images through the module (it holds no pointer of its own).
    timer_t validTimer;
    // Tells whether validTimer holds a created timer; timer_t has no portable invalid value that
    // could say so.
    u32 hasTimer;
    u8* images[POV_MAX_IMAGES];  // image bytes each, or NULL
};

void FreeImages(PovContext* s) {
    for (u8*& image : s->images) {
        gfree(image);
        image = nullptr;
    }
}

// Frees the images before the block that holds their pointers, and deletes the timer only if it
// was created.
void ReleaseState(PovContext* s) {
    FreeImages(s);
    if (s->hasTimer != 0) timer_delete(s->validTimer);
    gfree(s);
}

ModuleState<PovContext> g_module(ReleaseState);
constinit OpsInForce<PovOps> g_inForce(&g_povNoop);

using Lock = ModuleState<PovContext>::Lock;
// The state; with the lock held.
PovContext* State() { return g_module.get(); }

// Also runs from OnGetPovImage and SubmitPovImage while they hold the lock, so the module mutex
// has to allow locking again by the same thread. The null test covers an expiry that fires after
// the state is gone.
void ClearImages() {
    WQ_ENTER();
    Lock lock(g_module.mutex());
    if (State() != nullptr) FreeImages(State());
    WQ_EXIT();
}

// Call with the lock held. The interval stays zero, so the timer fires once, and 0 ms disarms it.
// For 1500 ms it sets 1 s and 500 * 1000000 = 500000000 ns; the split keeps the nanoseconds below
// one second, as timer_settime requires.
void ArmValidTimer(u32 ms) {
    if (State() == nullptr || State()->hasTimer == 0) return;
    struct itimerspec spec;
    memset(&spec, 0, sizeof(spec));
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000u);
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    if (timer_settime(State()->validTimer, 0, &spec, nullptr) != 0) WQ_LOGE("fail to timer_settime");
}

void EvtImageValidTimer(union sigval) { ClearImages(); }

void Init(const PovInitBlock* block) {
    WQ_ENTER();
    if (block == nullptr || block->mcuContext == nullptr || block->fpContext == nullptr || block->mcuInterf == nullptr ||
        block->imageBytes == 0) {
        WQ_INVALID_PARAM();
        return;
    }
    auto* s = static_cast<PovContext*>(galloc0(sizeof(PovContext)));
    if (s == nullptr) return;
    // Copies the block but not what it points to, so the MCU context and interface must outlive
    // the state.
    s->block = *block;
    if (g_deviceConfig.povTimer != 0) {
        struct sigevent ev;
        memset(&ev, 0, sizeof(ev));
        ev.sigev_notify = SIGEV_THREAD;
        ev.sigev_notify_function = EvtImageValidTimer;
        if (timer_create(CLOCK_REALTIME, &ev, &s->validTimer) == 0) {
            // Without a timer the state is still installed; ArmValidTimer then returns at once and
            // images do not expire.
            s->hasTimer = 1;
        } else {
            WQ_LOGE("ImageValidTimerCreate");
            WQ_FAILED();
        }
    }
    g_module.Replace(s);
    WQ_EXIT();
}

void Uninit() {
    if (g_module.Clear()) WQ_EXIT();
}

void OnGetPovImage() {
    WQ_ENTER();
    // Held across the MCU requests below, so a timer expiry or another operation waits until the
    // fetch ends.
    Lock lock(g_module.mutex());
    if (State() == nullptr) {
        WQ_LOGE("module not inited");
        return;
    }
    if (State()->images[0] != nullptr) {
        WQ_LOGT("Pov Image already get,do not get again!");
        return;
    }
    // Slot 0 can be empty while a later slot is filled, for instance after index 0 alone was
    // retrieved. Clearing first keeps the loop from overwriting such a pointer and leaking its
    // image.
    ClearImages();
    const PovInitBlock& b = State()->block;
    u32 kept = 0;
    while (kept < POV_MAX_IMAGES) {
        u8* buffer = static_cast<u8*>(galloc(b.imageBytes));
        if (buffer == nullptr) break;
        // Each reply gets the whole room: a status reply before does not
        // shrink the next one.
        u32 size = b.imageBytes;
        if (b.mcuInterf->GetPovImage == nullptr || b.mcuInterf->GetPovImage(b.mcuContext, buffer, &size) == 0) {
            WQ_FAILED();
            gfree(buffer);
            break;
        }
        if (size == 1 && buffer[0] == POV_NO_IMAGE) {
            WQ_LOGI("pov image has not exist");
            gfree(buffer);
            break;
        }
        if (size == 1 && buffer[0] == POV_TLS_NOT_READY) {
            // A status, not an image: nothing more can come now.
            WQ_LOGW("tls status on mcu is not ready");
            gfree(buffer);
            break;
        }
        if (size != b.imageBytes) {
            // A part of an image is no image to identify with.
            WQ_LOGE("pov image size not match %d <=> %d", static_cast<int>(size), static_cast<int>(b.imageBytes));
            gfree(buffer);
            break;
        }
        WQ_LOGI("get pov image");
        WQ_LOGI("pov image required for sign-in");
        // The buffer now belongs to the state. Slots fill from 0 without gaps, and a failure on a
        // later round keeps the images already stored.
        State()->images[kept++] = buffer;
    }
    if (kept == 0) ClearImages();
    WQ_EXIT();
}

void OnDeviceStart(StartInfo* info) {
    if (info == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    {
        Lock lock(g_module.mutex());
        if (State() == nullptr) {
            WQ_LOGE("module not inited");
            return;
        }
    }
    // Called after the block above has released its lock; the function takes the lock and tests
    // the state again.
    OnGetPovImage();
}

u32 SubmitPovImage(PovSubmitCallback callback, void* user) {
    u32 result = 0;
    {
        Lock lock(g_module.mutex());
        if (State() == nullptr) {
            WQ_LOGE("module not inited");
            return 0;
        }
        if (State()->images[0] == nullptr || callback == nullptr) return 0;
        WQ_LOGI("pov image ready");
        ImageRef ref;
        ref.image = State()->images[0];
        ref.frameCount = 1;
        ref.isPov = 0;
        // The callback gets the module's own buffer, not a copy, and runs with the lock held. On
        // success the buffer is freed right after it returns, so the callback must not keep the
        // pointer.
        if (callback(user, &ref) == 0) {
            WQ_LOGW("submit pov image failed");
        } else {
            ClearImages();
            result = 1;
        }
        if (State() != nullptr && State()->hasTimer != 0) ArmValidTimer(0);
    }
    return result;
}

i32 OnRetrievePovImage(u8* buffer, u32 size, u32 index) {
    if (buffer == nullptr || index >= POV_MAX_IMAGES) {
        WQ_INVALID_PARAM();
        return POV_RETRIEVE_INVALID;
    }
    WQ_LOGT("Index:%d.", static_cast<int>(index));
    Lock lock(g_module.mutex());
    if (State() == nullptr || State()->images[index] == nullptr) {
        WQ_LOGW("no pov image at index %d", static_cast<int>(index));
        return POV_RETRIEVE_EMPTY;
    }
    // A smaller buffer gets only the leading bytes: with 100 bytes of room and a 400-byte image, n
    // is 100. The slot is emptied either way, so a second call for the same index returns
    // POV_RETRIEVE_EMPTY.
    const u32 n = size < State()->block.imageBytes ? size : State()->block.imageBytes;
    memcpy(buffer, State()->images[index], n);
    gfree(State()->images[index]);
    State()->images[index] = nullptr;
    return POV_RETRIEVE_OK;
}

void OnRecvPovImage(const u8* image) {
    Lock lock(g_module.mutex());
    if (image == nullptr || State() == nullptr) return;
    // The copy is made before the old image is freed, so a failed allocation leaves the old one in
    // place. The caller keeps its own buffer, which must hold at least imageBytes bytes.
    u8* copy = static_cast<u8*>(galloc(State()->block.imageBytes));
    if (copy == nullptr) return;
    memcpy(copy, image, State()->block.imageBytes);
    gfree(State()->images[0]);
    State()->images[0] = copy;
    ArmValidTimer(POV_VALIDITY_MS);
}

void Nothing() {}
u32 ReservedOne() { return 1; }

void NoopInit(const PovInitBlock*) {}
void NoopStart(StartInfo*) {}
void NoopRecv(const u8*) {}
u32 NoopSubmit(PovSubmitCallback, void*) { return 0; }
u32 NoopZero() { return 0; }
i32 NoopRetrieve(u8*, u32, u32) { return POV_RETRIEVE_EMPTY; }

}  // namespace

extern "C" {

// Entries go by position in PovOps, and those without parameters and result share one type, so a
// swapped pair would still compile.
const PovOps g_povWorking = {Init,    Uninit,      OnDeviceStart, Nothing,       OnRecvPovImage,     SubmitPovImage,
                             Nothing, ReservedOne, Nothing,       OnGetPovImage, OnRetrievePovImage, ClearImages};
const PovOps g_povNoop = {NoopInit, Nothing,  NoopStart, Nothing, NoopRecv,     NoopSubmit,
                          Nothing,  NoopZero, Nothing,   Nothing, NoopRetrieve, Nothing};

const PovOps* PovOpsInForce(void) { return g_inForce.get(); }

void PovSelect(const PovOps* ops) { g_inForce.Select(ops); }

void PovClearImage(void) { PovOpsInForce()->PovClearImage(); }

// Reads the state directly and not through the table in force, so it counts held images even while
// the no-op table is selected.
u32 PovImageCount(void) {
    Lock lock(g_module.mutex());
    u32 n = 0;
    if (State() != nullptr) {
        for (const u8* image : State()->images) n += image != nullptr ? 1u : 0u;
    }
    return n;
}

}  // extern "C"

/*
 * Runs the F series capture logic: it judges frames against stored readings of the empty sensor,
 * called bases, and completes capture requests from those that show a finger. FDT records pass
 * through the serial queue to SorvelFHandleFdt, which dispatches them to the handlers for down,
 * up, manual and reverse reports. These share the bases, the validity flags and waitingFingerUp in
 * the context, under the logic mutex. A timer repeats the judgement after a finger down that led
 * to no capture. Start measures or reloads the bases; Stop ends the handlers and the timer before
 * it takes the mutex.
 */
#include "logic/logic_fseries.h"

#include <string.h>
#include <time.h>

#include "POV/pov_module.h"
#include "PwrBtnShield/pwrbtn_shield.h"
#include "algorithm/AlgModuleUnify.h"
#include "brokencheck/broken_check.h"
#include "common/tvq/FdtModuleUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "loader/dev_loader.h"
#include "logic/logic_events.h"
#include "logic/logic_request.h"
#include "logic/logic_session.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

constexpr u32 kChipTypeNoUpBase1 = CHIP_TYPE_SORVEL_G;     // these chips keep the up base of the report
constexpr u32 kChipTypeNoUpBase2 = CHIP_TYPE_DUNMERE_HS;   // (and this one judges its NAV frame as an image)
constexpr u32 kChipTypeNoDacRead = CHIP_TYPE_SORVEL_H;

// Valid only for a context allocated at the F series' full size, as SorvelFCreateContext does; a
// plain LogicContext would be read past its end.
SorvelFLogicContext* F(LogicContext* ctx) { return reinterpret_cast<SorvelFLogicContext*>(ctx); }

const u16* Words(const u8* p) { return reinterpret_cast<const u16*>(p); }

// size counts bytes although both buffers are passed as 16-bit words. The base comes first, the
// new frame second.
u32 Decide(const u8* base, const u8* frame, u32 size) {
    return ImageisTouchedByFingerUnify(Words(base), Words(frame), size);
}

const char* Text(u32 decision) { return FdtBaseStatusToString(decision); }

void Dump(LogicContext* ctx, const char* name, const void* data, u32 size) {
    (void)_LogicSaveImageToFile(ctx, name, data, size);
}

void ArmDown(LogicContext* ctx) { (void)LogicArmFdtDown(ctx); }

void ArmUp(LogicContext* ctx) { (void)LogicArmFdtUp(ctx); }

void StartTempDriftTimer(LogicContext* ctx) {
    LogicTimerArm(F(ctx)->tempDriftTimer, FLOGIC_DRIFT_FIRST_MS, FLOGIC_DRIFT_INTERVAL_MS);
}

void StopTempDriftTimer(LogicContext* ctx) { LogicTimerDisarm(F(ctx)->tempDriftTimer); }

bool SecureLink() { return g_deviceConfig.secureLink != 0; }

// Finger down is armed even when the update failed, so the sensor goes on reporting with whatever
// bases the context then holds.
void HandleTempDrift(LogicContext* ctx) {
    WQ_LOGI("update all base...");
    if (SorvelFUpdateAllBase(ctx) == 0) WQ_FAILED();
    ArmDown(ctx);
}

// One expiry of the drift timer: a capture judged against the image base.
void EvtTempDriftTimer(void* argument, u64 generation) {
    LogicContext* ctx = static_cast<LogicContext*>(argument);
    WQ_LOGT("temperature drift timer expired");
    // The expiry does not come through the event queue, so it takes the mutex itself to keep apart
    // from the handlers and from Start.
    LogicLock lock(ctx);
    // Disarmed (finger up, Stop) or re-armed while this expiry waited.
    if (LogicTimerStillArmed(F(ctx)->tempDriftTimer, generation) == 0 || LogicStopping(ctx) != 0) return;
    WQ_LOGI("temperature drift check");
    LogicBuffer image(ctx->imageBytes);
    if (image.get() == nullptr || ctx->fpInterf->FpGetImage(ctx->fpContext, image.get(), ctx->imageBytes) == 0) {
        WQ_FAILED();
        return;
    }
    const u32 r = Decide(ctx->imageBase, image.get(), ctx->imageBytes);
    WQ_LOGI("Image_isTouchedByFinger: %s", Text(r));
    // A finger still present leaves the sensor armed for its leaving. Drift means the stored bases
    // no longer match the empty sensor, so they are measured anew. The remaining known verdicts
    // only arm finger down again.
    switch (r) {
        case TOUCH_FINGER:
            ArmUp(ctx);
            break;
        case TOUCH_TEMPERATURE:
            WQ_LOGI("detected temperature drift");
            HandleTempDrift(ctx);
            break;
        case TOUCH_VOID:
        case TOUCH_BAD:
        case TOUCH_FOREIGN:
            ArmDown(ctx);
            break;
        default:
            WQ_LOGE("unknown fdt ret value: %d", static_cast<int>(r));
            break;
    }
}

// 1 when some sample of two readings differs by more than delta.
bool Unstable(const u8* a, const u8* b, u32 size, u16 delta) {
    // Differences are taken as int so that they cannot wrap, and the limit itself still passes:
    // with delta 10, 500 against 510 is stable and 500 against 511 is not. An odd last byte is
    // ignored, and size 0 counts as stable.
    for (u32 i = 0; i + 1 < size; i += 2) {
        const int d = static_cast<int>(WqLe16(a + i)) - static_cast<int>(WqLe16(b + i));
        if ((d < 0 ? -d : d) > delta) return true;
    }
    return false;
}

// Image and NAV bases anew from an empty sensor, after a bad-base decision
// or while the bases are not valid (at finger up).
void UpdateImageBase(LogicContext* ctx) {
    // The image and the NAV frame are judged separately, and each replaces its base only when it
    // shows neither a finger nor a foreign object. A failed image capture returns before any base
    // or flag is changed.
    LogicBuffer image(ctx->imageBytes);
    LogicBuffer nav(ctx->navBytes);
    if (image.get() == nullptr || ctx->fpInterf->FpGetImage(ctx->fpContext, image.get(), ctx->imageBytes) == 0) {
        WQ_FAILED();
        return;
    }
    u32 imageRet = Decide(ctx->imageBase, image.get(), ctx->imageBytes);
    WQ_LOGT("imageRet: %s", Text(imageRet));
    if (imageRet == TOUCH_FINGER || imageRet == TOUCH_FOREIGN) {
        WQ_LOGW("invalid image base(%s)", Text(imageRet));
        Dump(ctx, "invalid_image_base(finger)", image.get(), ctx->imageBytes);
    } else {
        WQ_LOGI("update image base");
        memcpy(ctx->imageBase, image.get(), ctx->imageBytes);
        Dump(ctx, "cur_image_base", image.get(), ctx->imageBytes);
        // A bad verdict has replaced the base above too, but it does not validate it:
        // isImageBaseValid keeps its value, and while that is 0 HandleFdtDown takes no capture.
        // The preprocessor is set up again because its image base has changed.
        if (imageRet == TOUCH_TEMPERATURE || imageRet == TOUCH_VOID) {
            WQ_LOGI("set IsImageBaseValid: TRUE");
            ctx->isImageBaseValid = 1;
            AlgPreprocessInit(ctx, 0);
        }
    }
    // Without a NAV frame the two verdicts cannot be combined. isBaseValid then stays 0, so the
    // next finger up tries again, and nothing is saved to the file.
    if (ctx->fpInterf->FpGetNavBase == nullptr || nav.get() == nullptr ||
        ctx->fpInterf->FpGetNavBase(ctx->fpContext, nav.get(), ctx->navBytes) == 0) {
        WQ_FAILED();
        return;
    }
    u32 navRet = NavisTouchedByFingerUnify(Words(ctx->navBase), nav.words(), ctx->navBytes);
    WQ_LOGT("navRet: %s", Text(navRet));
    if (navRet == TOUCH_FINGER || navRet == TOUCH_FOREIGN) {
        WQ_LOGW("invalid nav base(%s)", Text(navRet));
    } else {
        WQ_LOGI("update nav base");
        memcpy(ctx->navBase, nav.get(), ctx->navBytes);
    }
    // isBaseValid is decided from both verdicts together, unlike isImageBaseValid, which depends
    // on the image alone.
    u8 valid = 0;
    (void)FdtUpdateBaseUnify(&valid, &imageRet, &navRet);
    ctx->isBaseValid = valid;
    WQ_LOGI("isBaseValid = %d, isImageBaseValid = %d", static_cast<int>(ctx->isBaseValid),
            static_cast<int>(ctx->isImageBaseValid));
    if (imageRet != TOUCH_FINGER && navRet != TOUCH_FINGER) {
        WQ_LOGI("save base to file");
        (void)_LogicSaveBaseToFile(ctx);
    }
}

// The report's base becomes the finger-up base first, because the skip path below arms finger up
// with it. An image is captured only when no finger up is awaited, a request is pending and the
// image base is valid. Otherwise the logic waits for the finger to leave.
void HandleFdtDown(LogicContext* ctx, const McuFdtRecord* event) {
    WQ_LOGI("##############################HandleFdtDown start##############################");
    const struct timespec start = LogicNow();
    WQ_LOGV("Start time: %ld:%ld", static_cast<long>(start.tv_sec), start.tv_nsec);
    BrokenCheckOpsInForce()->OnDownOccur();
    WQ_LOGI("update fdt up base");
    LogicTakeEventBase(ctx, ctx->fdtUpBase, event);

    // A production test waits for this finger: it gets the samples, the
    // logic does nothing else with it.
    EventHandle* test = __atomic_load_n(&ctx->testEvent, __ATOMIC_ACQUIRE);
    if (test != nullptr) {
        // The flag and the samples are written before the event is set, so the waiting test finds
        // them complete when it wakes. testFrame must have room for the chip's whole FDT base.
        ctx->testTouchFlag = event->touchFlag;
        u8* frame = __atomic_load_n(&ctx->testFrame, __ATOMIC_ACQUIRE);
        if (frame != nullptr && event->fdtData != nullptr) memcpy(frame, event->fdtData, LogicFdtBaseSize(ctx));
        SetEvent(test);
        WQ_LOGT("mpTest or farfrrTest is ongoing...");
        WQ_LOGI("##############################HandleFdtDown end##############################");
        return;
    }

    bool skip = true;
    if (ctx->waitingFingerUp != 0) {
        WQ_LOGT("waiting fdt up, skip");
    } else if (__atomic_load_n(&ctx->requestPending, __ATOMIC_ACQUIRE) == 0) {
        WQ_LOGT("no pending request, skip");
        // Further finger downs are skipped until a finger-up or reverse report clears this. A
        // request filed while the finger still rests is then armed for finger up, not captured
        // from this touch.
        ctx->waitingFingerUp = 1;
    } else if (ctx->isImageBaseValid == 0) {
        // Decide would have no usable reference, so the request stays pending and the sensor waits
        // for the finger to leave.
        WQ_LOGT("image base not valid, wait fdt up");
        ctx->waitingFingerUp = 1;
    } else {
        skip = false;
    }
    if (skip) {
        // Disarming first restarts the wait from this finger down and makes an expiry still
        // waiting for the mutex stale. The timer is armed on this path only: no image is judged
        // here, so a report caused by drift and not by a finger would otherwise go unnoticed.
        StopTempDriftTimer(ctx);
        StartTempDriftTimer(ctx);
        ArmUp(ctx);
        WQ_LOGI("##############################HandleFdtDown end##############################");
        return;
    }

    LogicBuffer image(ctx->imageBytes);
    ctx->captureMs = 0;
    const struct timespec c0 = LogicNow();
    // A failed buffer allocation is treated like a failed capture.
    const u32 captured =
        image.get() != nullptr ? ctx->fpInterf->FpGetImage(ctx->fpContext, image.get(), ctx->imageBytes) : 0u;
    const struct timespec c1 = LogicNow();
    ctx->captureMs = LogicElapsedMs(&c0, &c1);
    WQ_LOGI("Capture time: %d", static_cast<int>(ctx->captureMs));
    if (captured == 0) {
        // The request stays pending; the next finger down tries again.
        WQ_FAILED();
    } else {
        const u32 r = Decide(ctx->imageBase, image.get(), ctx->imageBytes);
        WQ_LOGI("Image_isTouchedByFinger: %s", Text(r));
        ctx->lastTouchFlag = event->touchFlag;
        switch (r) {
            case TOUCH_TEMPERATURE:
                WQ_LOGI("detected temperature drift");
                HandleTempDrift(ctx);
                break;
            case TOUCH_FINGER: {
                // Both zeros leave isPov at 0, so the sample is marked as a live capture. The
                // reference points into the local buffer, which is why the request is completed
                // here, before the buffer goes out of scope.
                ImageRef ref{image.get(), 0, 0};
                (void)SorvelFSubmitPendingRequest(ctx, &ref);
                // Set whatever the submit returned. LogicArmAfterDown then arms for finger up, so
                // one touch does not complete a second request.
                ctx->waitingFingerUp = 1;
                const u32 type = ctx->fpInfo->chipType;
                if (type != kChipTypeNoUpBase1 && type != kChipTypeNoUpBase2) {
                    WQ_LOGT("update fdt up base...");
                    // Done after the request is completed, so the extra chip reading does not
                    // delay the caller's image. A report without samples is refused there and only
                    // logged here.
                    if (SorvelFUpdateFdtUpBase(ctx, reinterpret_cast<u16*>(event->fdtData), event->touchFlag) == 0) {
                        WQ_LOGE("update fdt up base failed");
                    }
                }
                break;
            }
            // The request stays pending and no finger up is awaited, so LogicArmAfterDown arms for
            // the next finger down, which tries again.
            case TOUCH_VOID:
            case TOUCH_FOREIGN:
                WQ_LOGI("image is invalid");
                Dump(ctx, "void_image", image.get(), ctx->imageBytes);
                Dump(ctx, "image_base", ctx->imageBase, ctx->imageBytes);
                break;
            case TOUCH_BAD:
                WQ_LOGI("image base is invalid");
                Dump(ctx, "image", image.get(), ctx->imageBytes);
                Dump(ctx, "bad_image_base", ctx->imageBase, ctx->imageBytes);
                // Clearing this makes the next HandleFdtUp call UpdateImageBase. Setting
                // waitingFingerUp makes sure the sensor is armed for that finger up.
                ctx->isBaseValid = 0;
                ctx->waitingFingerUp = 1;
                break;
            default:
                WQ_LOGE("unknown fdt ret value: %d", static_cast<int>(r));
                break;
        }
        const struct timespec end = LogicNow();
        WQ_LOGV("End time : %ld:%ld", static_cast<long>(end.tv_sec), end.tv_nsec);
        ctx->lastDownMs = LogicElapsedMs(&start, &end);
        WQ_LOGI("Elapsed time :%ld ms", static_cast<long>(ctx->lastDownMs));
    }
    // Reached after a failed capture as well; without it the sensor would stay unarmed and the
    // pending request would get no further finger down.
    LogicArmAfterDown(ctx);
    WQ_LOGI("##############################HandleFdtDown end##############################");
}

void HandleFdtUp(LogicContext* ctx, const McuFdtRecord* event) {
    WQ_LOGI("##############################HandleFdtUp start##############################");
    // The finger has left, so no drift check is due. An expiry already waiting for the mutex finds
    // its generation stale and returns.
    StopTempDriftTimer(ctx);
    // Read before the base update, which may set the preprocessing up again, so the broken check
    // gets the word as it stood when the finger left.
    const u32 word = ctx->preprocessWord;
    WQ_LOGI("update fdt down base");
    LogicTakeEventBase(ctx, ctx->fdtDownBase, event);
    if (ctx->isBaseValid == 0) {
        WQ_LOGI("update image base");
        UpdateImageBase(ctx);
    }
    // Runs only with valid bases, after the update above had its chance to restore them. Until the
    // boot check is done, a finger up fetches the broken image and runs that check; later ones use
    // CheckOnFdtUp. Failures do not stop the finger-up handling.
    if (ctx->isBaseValid != 0 && g_deviceConfig.brokenCheck != 0) {
        const BrokenCheckOps* broken = BrokenCheckOpsInForce();
        if (broken->IsBootChecked() != 0) {
            WQ_LOGT("broken check in fdt up");
            if (broken->CheckOnFdtUp(word) == 0) WQ_LOGW("broken check error, but can't affect the normal flow.");
        } else {
            WQ_LOGT("broken check init in fdt up");
            if (ctx->fpInfo->chipType != kChipTypeNoDacRead && ctx->fpInterf->FpGetRegDac != nullptr) {
                u16 value = 0;
                (void)ctx->fpInterf->FpGetRegDac(ctx->fpContext, 0, &value);
            }
            if (broken->GetBrokenImage() != 0) broken->CheckOnBoot();
        }
        broken->OnUpOccur();
    }
    // Cleared before the notification below: a callback that files its next request at once would
    // otherwise be armed for finger up, although the finger has already gone.
    ctx->waitingFingerUp = 0;
    // When arming fails the finger-up notification is left out too.
    if (LogicSwitchToFdtDown(ctx) == 0) {
        WQ_FAILED();
        return;
    }
    LogicNotifyFingerUp(ctx);
    WQ_LOGI("##############################HandleFdtUp end##############################");
}

// Takes the down base and arms finger down as HandleFdtUp does, but renews no image or NAV base,
// runs no broken check and sends no finger-up notification.
void HandleFdtReverse(LogicContext* ctx, const McuFdtRecord* event) {
    WQ_LOGI("update fdt down base");
    LogicTakeEventBase(ctx, ctx->fdtDownBase, event);
    ctx->waitingFingerUp = 0;
    if (LogicSwitchToFdtDown(ctx) == 0) WQ_FAILED();
}

// A manual reading's report: its touch flag joins the next finger-up base.
void TakeManualTouch(LogicContext* ctx, const McuFdtRecord* event) { F(ctx)->manualTouchFlag = event->touchFlag; }

// Filled by position, so the order must match the fields of LogicFdtHandlers: down, up, manual,
// reverse.
const LogicFdtHandlers kFdtHandlers = {HandleFdtDown, HandleFdtUp, TakeManualTouch, HandleFdtReverse};

void EvtFdtQueued(void* user, void* record) {
    LogicQueuePost(static_cast<LogicContext*>(user), LOGIC_EVENT_FDT, record, [](LogicContext* c, const void* r) {
        SorvelFHandleFdt(c, static_cast<const McuFdtRecord*>(r));
    });
}

// The bases of an empty sensor from the file, applied before they are
// measured.
void TakeFileBases(LogicContext* ctx, const BaseData& file) {
    WQ_LOGT("use fdt up down & fdt down base from file");
    WQ_LOGT("FdtBaseSize:%d, ImageBaseSize:%d, NavBaseSize:%d. FileImgBaseSize:%d, FileNavBaseSize:%d.",
            static_cast<int>(LogicFdtBaseSize(ctx)), static_cast<int>(ctx->imageBytes),
            static_cast<int>(ctx->navBytes), static_cast<int>(file.imageBase.size),
            static_cast<int>(file.navBase.size));
    // Copies the chip's FDT size without looking at the file's own. That holds because a
    // successful _LogicLoadBaseFromFile means the record has this chip's sizes.
    memcpy(ctx->savedFdtBase, file.fdtBase.buffer, LogicFdtBaseSize(ctx));
    LogicApplyFileBases(ctx, &file);
    AlgPreprocessInit(ctx, 1);
}

// The new image and NAV frames judged against the stored bases.
void JudgeAgainstFile(LogicContext* ctx, u8* image, u8* nav) {
    // TakeFileBases has already put the file's image into imageBase, so this compares the new
    // frame with the stored one. If a finger was on the sensor during the update, the stored base
    // simply stays in use. Unlike in UpdateImageBase, a bad verdict also validates the new base.
    u32 imageRet = Decide(ctx->imageBase, image, ctx->imageBytes);
    WQ_LOGI("imageRet: %s", Text(imageRet));
    if (imageRet == TOUCH_FINGER || imageRet == TOUCH_FOREIGN) {
        WQ_LOGW("invalid image base(%s)", Text(imageRet));
        Dump(ctx, "invalid_image_base(finger)", image, ctx->imageBytes);
    } else {
        WQ_LOGI("update image base, set IsImageBaseValid: TRUE");
        ctx->isImageBaseValid = 1;
        memcpy(ctx->imageBase, image, ctx->imageBytes);
        Dump(ctx, "cur_image_base", image, ctx->imageBytes);
        AlgPreprocessInit(ctx, 1);
    }
    u32 navRet = ctx->fpInfo->chipType == kChipTypeNoUpBase2
                     ? Decide(ctx->navBase, nav, ctx->navBytes)
                     : NavisTouchedByFingerUnify(Words(ctx->navBase), Words(nav), ctx->navBytes);
    WQ_LOGI("navRet: %s", Text(navRet));
    if (navRet == TOUCH_FINGER || navRet == TOUCH_FOREIGN) {
        WQ_LOGW("invalid nav base(%s)", Text(navRet));
    } else {
        WQ_LOGI("update nav base");
        // nav may be null when the chip has no NAV frame, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (ctx->navBytes != 0) memcpy(ctx->navBase, nav, ctx->navBytes);
    }
    u8 valid = 0;
    (void)FdtUpdateBaseUnify(&valid, &imageRet, &navRet);
    ctx->isBaseValid = valid;
}

// The caller treats these differently: an unstable reading may be retried or covered by the file's
// bases, while a failed chip call or a stop ends the update.
enum class Reading { Stable, Unstable, Failed, Stopped };

// Two manual readings with a NAV frame between them, then the image and a
// third reading (with its converted base): stable when each reading stays
// within the chip's delta of the one before.
Reading ReadBases(LogicContext* ctx, u8* first, u8* second, u8* third, u16* converted, u8* nav, u8* image) {
    const FpInterf* f = ctx->fpInterf;
    const u32 n = LogicFdtBaseSize(ctx);
    u16* down = reinterpret_cast<u16*>(ctx->fdtDownBase);
    // Stop can set its event while this thread holds the logic mutex. Looking here and again
    // before the image capture lets a long update end early instead of keeping Stop waiting.
    if (LogicStopping(ctx) != 0) return Reading::Stopped;
    WQ_LOGT("get fdt base0 ...");
    if (f->FpGetFdtManualBase(ctx->fpContext, down, n, first, n, nullptr, 0) == 0) return Reading::Failed;
    WQ_LOGT("get nav base...");
    // Chips without a NAV frame skip this step; for the others a missing FpGetNavBase counts as a
    // failure.
    if (ctx->navBytes != 0 && (f->FpGetNavBase == nullptr || f->FpGetNavBase(ctx->fpContext, nav, ctx->navBytes) == 0)) {
        return Reading::Failed;
    }
    WQ_LOGT("get fdt base1 ...");
    if (f->FpGetFdtManualBase(ctx->fpContext, down, n, second, n, nullptr, 0) == 0) return Reading::Failed;
    WQ_LOGT("get fdt Delta ...");
    u16 delta = 0;
    if (f->FpGetFdtDelta == nullptr || f->FpGetFdtDelta(ctx->fpContext, &delta) == 0) return Reading::Failed;
    WQ_LOGI("fdt delta: 0x%x", delta);
    // Tested before the image is taken, so a sensor that is already unsettled costs no image
    // capture.
    if (Unstable(first, second, n, delta)) return Reading::Unstable;
    if (LogicStopping(ctx) != 0) return Reading::Stopped;
    WQ_LOGT("get image Base ...");
    if (f->FpGetImage(ctx->fpContext, image, ctx->imageBytes) == 0) return Reading::Failed;
    WQ_LOGT("get fdt base2 ...");
    if (f->FpGetFdtManualBase(ctx->fpContext, down, n, third, n, converted, n) == 0) return Reading::Failed;
    // The second and third readings lie on either side of the image, so a finger that arrived
    // during the capture shows as a difference. The first and third are not compared: with delta
    // 10, samples of 500, 508 and 516 pass as stable although the ends differ by 16.
    return Unstable(second, third, n, delta) ? Reading::Unstable : Reading::Stable;
}

}  // namespace

extern "C" {

void SorvelFHandleFdt(LogicContext* ctx, const McuFdtRecord* event) {
    if (ctx == nullptr || event == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // For events from the queue the drainer holds this mutex already; it is recursive, so locking
    // again works, and a direct caller is covered as well.
    LogicLock lock(ctx);
    LogicDispatchFdt(ctx, event, &kFdtHandlers);
}

u32 SorvelFSubmitPendingRequest(LogicContext* ctx, ImageRef* ref) {
    if (ctx == nullptr || ref == nullptr || ref->image == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    // Checked with the mutex held, under which requests are also filed and completed, so the
    // request cannot disappear between this test and the completion below.
    if (__atomic_load_n(&ctx->requestPending, __ATOMIC_ACQUIRE) == 0) {
        WQ_LOGT("no pending request");
        return 0;
    }
    ctx->preprocessMs = 0;
    const struct timespec t0 = LogicNow();
    (void)LogicPreprocess(ctx, ref->image);
    const struct timespec t1 = LogicNow();
    ctx->preprocessMs = LogicElapsedMs(&t0, &t1);
    WQ_LOGI("Preprocess time: %d", static_cast<int>(ctx->preprocessMs));
    // Set before the completion, because the capture-done callback runs inside it and may look at
    // the result.
    ctx->isPovImage = ref->isPov;
    WQ_LOGT("quality = %d, coverage = %d", ctx->quality, ctx->coverage);
    return _LogicCompletePendingRequest(ctx);
}

// Builds a new finger-up base from a fresh manual reading and the finger-down samples. All work is
// done in scratch buffers, so a failed chip call leaves the old base in place. fdtData must hold
// as many bytes as the chip's FDT base.
u32 SorvelFUpdateFdtUpBase(LogicContext* ctx, u16* fdtData, u16 touchFlag) {
    if (ctx == nullptr || fdtData == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    const u32 n = LogicFdtBaseSize(ctx);
    LogicBuffer reading(n);
    LogicBuffer out(n);
    if (reading.get() == nullptr || out.get() == nullptr ||
        ctx->fpInterf->FpGetFdtManualBase(ctx->fpContext, reinterpret_cast<u16*>(ctx->fdtDownBase), n, reading.get(),
                                          n, nullptr, 0) == 0) {
        WQ_FAILED();
        return 0;
    }
    // A bit set in either report counts as touched: 0x0003 and 0x0004 give 0x0007.
    const u16 flag = static_cast<u16>(F(ctx)->manualTouchFlag | touchFlag);
    const u8* touch = reinterpret_cast<const u8*>(fdtData);
    for (u32 i = 0; i + 1 < n; i += 2) {
        const u16 r = WqLe16(reading.get() + i);
        const u16 t = WqLe16(touch + i);
        // Keeps the lower of the two values for each sample: a report of 300 against a reading of
        // 320 gives 300, a report of 340 leaves 320.
        if (t < r) WqPutLe16(reading.get() + i, t);
    }
    if (ctx->fpInterf->FpCalcFdtUpBase(ctx->fpContext, flag, reading.get(), n, out.get()) == 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGI("update fdt up base");
    WQ_LOG_HEX(LOG_LEVEL_TRACE, "current fdt up base", out.get(), n);
    memcpy(ctx->fdtUpBase, out.get(), n);
    memcpy(ctx->savedFdtBase, out.get(), n);
    return 1;
}

// Returns 1 when new bases were measured, or when the readings were unstable but a base file could
// stand in. Returns 0 on a stop, a failed allocation, a failed chip call or too many unstable
// readings without a file.
u32 SorvelFUpdateAllBase(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    WQ_LOGI("##############################UpdateAllBase start##############################");
    const u32 n = LogicFdtBaseSize(ctx);
    // All buffers are obtained before any base is touched, so running out of memory leaves the
    // context as it was.
    LogicBuffer first(n), second(n), third(n), converted(n), nav(ctx->navBytes), image(ctx->imageBytes);
    if (first.get() == nullptr || second.get() == nullptr || third.get() == nullptr || converted.get() == nullptr ||
        (ctx->navBytes != 0 && nav.get() == nullptr) || image.get() == nullptr) {
        WQ_FAILED();
        return 0;
    }
    // Holds buffers only when the load succeeds; every way out after that has to free them, the
    // early returns in the loop included.
    BaseData file;
    const u32 fromFile = _LogicLoadBaseFromFile(ctx, &file);
    if (fromFile != 0) TakeFileBases(ctx, file);

    u32 unstable = 0;
    // Only unstable readings without a file are repeated. Were the limit 3, the first and second
    // would be retried and the third would give up. With a file, the first unstable reading ends
    // the loop with the file's bases in use.
    for (;;) {
        const Reading r = ReadBases(ctx, first.get(), second.get(), third.get(), converted.words(), nav.get(),
                                    image.get());
        if (r == Reading::Stable) break;
        if (r == Reading::Stopped) {
            WQ_LOGI("module exit");
        } else if (r == Reading::Failed) {
            WQ_FAILED();
        } else if (fromFile != 0) {
            WQ_LOGW("new base invalid, using existing base");
            FreeBaseData(&file);
            return 1;
        } else if (++unstable < FLOGIC_MAX_UNSTABLE_READINGS) {
            WQ_LOGW("new base invalid, retry...");
            continue;
        } else {
            // A finger resting on the sensor, or a sensor that will not
            // settle: the bases it has stay, the next finger up renews them.
            WQ_LOGE("new base invalid %d times, keeping the current bases", static_cast<int>(unstable));
        }
        if (fromFile != 0) FreeBaseData(&file);
        return 0;
    }
    WQ_LOGI("update fdt base ok");
    WQ_LOG_HEX(LOG_LEVEL_TRACE, "current fdt up base & fdt down base", converted.get(), n);
    // One converted reading of the settled sensor serves as the saved, the down and the up base
    // alike; later reports move the down and up bases apart.
    memcpy(ctx->savedFdtBase, converted.get(), n);
    memcpy(ctx->fdtDownBase, converted.get(), n);
    memcpy(ctx->fdtUpBase, converted.get(), n);
    if (fromFile != 0) {
        JudgeAgainstFile(ctx, image.get(), nav.get());
    } else {
        WQ_LOGI("no existing base, update directly");
        // With no stored frame there is nothing to judge the new one against, so it is taken
        // unseen. If isBaseValid is 0, the next finger up compares a fresh frame with this one.
        memcpy(ctx->imageBase, image.get(), ctx->imageBytes);
        if (ctx->navBytes != 0) memcpy(ctx->navBase, nav.get(), ctx->navBytes);
        Dump(ctx, "cur_image_base(directly_update)", image.get(), ctx->imageBytes);
        // A finger may have been on the sensor: the first finger up decides.
        ctx->isImageBaseValid = 0;
        AlgPreprocessInit(ctx, 0);
    }
    WQ_LOGI("isBaseValid = %d, isImageBaseValid = %d", static_cast<int>(ctx->isBaseValid),
            static_cast<int>(ctx->isImageBaseValid));
    (void)_LogicSaveBaseToFile(ctx);
    if (fromFile != 0) FreeBaseData(&file);
    WQ_LOGI("##############################UpdateAllBase end##############################");
    return 1;
}

u32 SorvelFStart(LogicContext* ctx, StartInfo* info) {
    WQ_LOGI("enter");
    if (ctx == nullptr || info == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The whole start holds the mutex: events that come meanwhile wait in
    // the queue and see the bases the start leaves.
    LogicLock lock(ctx);
    // Has to come first: while the event is set, posted events are dropped and ReadBases gives up
    // as stopped before its first reading.
    ResetEvent(ctx->stopEvent);
    if (LogicStartCheckSensor(ctx, info, 1) == 0) return 0;
    // Mode 1 goes from the sensor check straight to LogicStartFinish, without TLS, the register
    // download or any work on the bases.
    if (info->mode != 1) {
        const FpInterf* f = ctx->fpInterf;
        LogicStartTls(ctx, info, 0, 1);
        LogicStartDownload(ctx, info);
        FdtInitParam param;
        OtpDetails details;
        memset(&param, 0, sizeof(param));
        memset(&details, 0, sizeof(details));
        // The order matters: the first two calls fill param and details, which FdtInitUnify then
        // reads. The first failure skips the rest of the chain, but the start goes on after
        // logging it.
        if (f->FpGetFdtInitParam(ctx->fpContext, &param) == 0 || f->FpGetOtpDetails(ctx->fpContext, &details) == 0 ||
            FdtInitUnify(&param, details.fdtDiff, details.tcode) != TVQ_OK || InitTEEParam(ctx->fpInfo) != TVQ_OK ||
            PppParamInit(ctx->fpInfo->chipType) != 0) {
            WQ_FAILED();
        }
        PovOpsInForce()->OnDeviceStart(info);
        // A restart whose bases are still valid keeps them and only sets up the preprocessor,
        // which saves the sensor readings. A failed update is logged and does not fail the start.
        if (info->firstStartup != 0 || ctx->isBaseValid == 0) {
            WQ_LOGI("update all base...");
            if (SorvelFUpdateAllBase(ctx) == 0) WQ_FAILED();
        } else {
            WQ_LOGI("algorithm preprocess init");
            AlgPreprocessInit(ctx, 1);
        }
    }
    return LogicStartFinish(ctx);
}

u32 SorvelFStop(LogicContext* ctx, StopInfo* info) {
    WQ_LOGI("enter");
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The waiting is done before the mutex is taken. A running handler or drift check needs that
    // mutex to finish, so waiting for it with the mutex held would never end.
    LogicStopBegin(ctx);
    StopTempDriftTimer(ctx);
    LogicTimerWaitIdle(F(ctx)->tempDriftTimer);

    LogicLock lock(ctx);
    // Without a checked sensor there is no session to end and no chip to put to sleep, and the
    // stop still counts as successful.
    if (ctx->sensorChecked == 0) {
        WQ_LOGW("device not inited");
        return 1;
    }
    LogicStopTls(ctx);
    if (SecureLink() && g_deviceConfig.usbReader != 0) {
        const u16 product = info != nullptr ? info->productId : 0;
        // The keyboard's sensor was put to sleep already when the system
        // goes to sleep.
        if (!(product == DEV_LOADER_PRODUCT_KEYBOARD && __atomic_load_n(&ctx->enterS3, __ATOMIC_ACQUIRE) != 0)) {
            WQ_LOGT("switch to sleep mode");
            if (ctx->fpInterf->FpSwitchToSleepMode(ctx->fpContext) == 0) WQ_FAILED();
        }
    }
    WQ_LOGI("exit");
    return 1;
}

// Handles state 1 only and returns 0 for the others. The logic mutex is not taken here, so the
// pending flag is read atomically; when it is set, Disable is told to keep finger detection on
// during sleep.
u32 SorvelFEnterIdleS0(LogicContext* ctx, u32* state) {
    if (ctx == nullptr || state == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (*state != 1) return 0;
    if (SecureLink() && g_deviceConfig.usbReader != 0) {
        const u32 keep = __atomic_load_n(&ctx->requestPending, __ATOMIC_ACQUIRE) != 0 ? 1u : 0u;
        WQ_LOGV("keep_fdt_insleep:%d", static_cast<int>(keep));
        PwrBtnShieldOpsInForce()->Disable(keep, 0, 1);
    }
    return 1;
}

LogicContext* SorvelFCreateContext(LogicContextParam* param) {
    if (param == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    // The F series' full size is passed so that the fields F() reaches lie inside the allocation.
    LogicContext* ctx = _LogicCreateContext(sizeof(SorvelFLogicContext), param);
    if (ctx == nullptr) {
        WQ_FAILED();
        return nullptr;
    }
    F(ctx)->tempDriftTimer = LogicTimerCreate(EvtTempDriftTimer, ctx);
    if (F(ctx)->tempDriftTimer == nullptr) {
        WQ_FAILED();
        // The shared release is enough here, since there is no timer to free yet.
        LogicFreeContext(ctx);
        return nullptr;
    }
    return ctx;
}

void SorvelFFreeContext(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // No handler may arm the timer once it is gone: the queue closes first.
    LogicQueueClose(ctx);
    // Freed before the context, because an expiry uses the context and its mutex.
    LogicTimerFree(F(ctx)->tempDriftTimer);
    F(ctx)->tempDriftTimer = nullptr;
    LogicFreeContext(ctx);
}

void SorvelFStopContext(LogicContext* ctx) { LogicStopContext(ctx); }

}  // extern "C"

namespace {

const LogicInterf kInterf = {
    SorvelFStart,         SorvelFStop,           LogicIsStarted,     LogicWaitForStartEvent, SorvelFSubmitPendingRequest,
    LogicEvtScreenOnOff,  LogicQueryData,        SorvelFEnterIdleS0, SorvelFUpdateFdtUpBase,
};

// Filled by position, in the order of the IoEvtTable slots; the last two have no handler in this
// series.
const IoEvtTable kEvents = {
    EvtFdtQueued,           LogicEvtNoticeQueued, LogicEvtImageDirect, LogicEvtTlsConnQueued, LogicEvtMcuPowerLostQueued,
    LogicEvtIoFailedDirect, nullptr,              nullptr,
};

}  // namespace

// The shared logic reaches this series through this object alone, since both tables it points to
// are local to the file.
extern "C" const LogicOps g_sorvelFSeriesLogic = {SorvelFCreateContext, SorvelFFreeContext, SorvelFStopContext,
                                                  &kInterf, &kEvents};

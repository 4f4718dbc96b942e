/*
 * Turns finger-detect events into captures and keeps the reference bases that tell a finger from
 * drift. EvtFdtQueued posts an event to the queue, SorvelHvHandleFdt dispatches it under the logic
 * mutex, and a finger down that passes its checks captures two frames, of which
 * SorvelHvSubmitPendingRequest keeps the better one for the waiting request. Finger up and reverse
 * events compare the samples with lastDownBase and call SorvelHvUpdateAllBase when they have moved
 * too far. The handlers share isBaseValid, waitingFingerUp and downBaseFlag in the context, so the
 * order in which these are cleared, tested and set matters throughout.
 */
#include "logic/logic_hvseries.h"

#include <string.h>

#include <initializer_list>

#include "IoStub/io_stub.h"
#include "PwrBtnShield/pwrbtn_shield.h"
#include "algorithm/AlgModuleUnify.h"
#include "brokencheck/broken_check.h"
#include "common/tvq/SorvelHVSerUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/logic_events.h"
#include "logic/logic_fseries.h"
#include "logic/logic_request.h"
#include "logic/logic_session.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_otp.h"
#include "sensor/image_sample.h"

namespace {

constexpr u32 kChipTypeHuHv = CHIP_TYPE_SORVEL_HU_HV;  // its manual readings need the Tx flag set

// The cast holds because SorvelHvCreateContext allocates the larger struct; the common
// LogicContext has to stay at its very start.
SorvelHvLogicContext* Hv(LogicContext* ctx) { return reinterpret_cast<SorvelHvLogicContext*>(ctx); }

u32 BaseSize(const LogicContext* ctx) { return LogicFdtBaseSize(ctx); }
// A base holds one 16-bit word per area, so a base of 24 bytes gives 12 areas. The helpers that
// change a base take its size in bytes, the comparisons take this area count.
u8 Areas(const LogicContext* ctx) { return static_cast<u8>(BaseSize(ctx) / 2); }

// The chip's limits (from its OTP): areas that moved by more than the FDT
// delta show a finger or a drifted base; two readings whose halved samples
// stay within the similarity threshold read the same surface; an image
// whose mean difference from another stays below the image threshold shows
// the same (empty) sensor.
u16 FdtDelta(const LogicContext* ctx) { return ctx->fpContext->fdtDeltaDown; }
u16 SimilarityThreshold(const LogicContext* ctx) { return ctx->fpContext->fdtDeltaUp; }
u16 ImageThreshold(const LogicContext* ctx) { return ctx->fpContext->imageDelta; }

bool Similar(const LogicContext* ctx, const u8* a, const u8* b) {
    return SorvelHvBaseIsSimilar(reinterpret_cast<const u16*>(a), reinterpret_cast<const u16*>(b), Areas(ctx),
                                 SimilarityThreshold(ctx)) != 0;
}

// A manual reading of the areas against prevDownBase, with the transmitter
// on (txOn 1) or off.
bool ManualReading(LogicContext* ctx, u8* out, u32 txOn) {
    const u32 n = BaseSize(ctx);
    return ctx->fpInterf->FpGetFdtManualBase(ctx->fpContext, reinterpret_cast<u16*>(Hv(ctx)->prevDownBase), n, out, n,
                                             nullptr, txOn) != 0;
}

// A capture of the empty sensor (no adjustment, the calibrated DACs) or of
// a finger (the adjustment steps the capture DACs against the image base).
bool CaptureBase(LogicContext* ctx, u8* out, u32 txOn) {
    HvCaptureRecord record{};
    record.txOn = txOn;
    record.regSelect = 1;
    record.dacs = ctx->fpContext->dacHigh;
    return ctx->fpInterf->FpGetImageHv(ctx->fpContext, &record, out, ctx->imageBytes) != 0;
}

bool CaptureFinger(LogicContext* ctx, u8* out) {
    HvCaptureRecord record{};
    record.txOn = 1;
    record.regSelect = 1;
    record.dynamicDacAdjust = 1;
    record.extraFlag = 1;
    record.dacs = ctx->fpContext->otpDacH;
    record.base = ctx->imageBase;
    return ctx->fpInterf->FpGetImageHv(ctx->fpContext, &record, out, ctx->imageBytes) != 0;
}

// The event's raw samples into a buffer of the chip's base size: at most
// what the event carries (the queue's copy has the event's base size).
void TakeSamples(LogicContext* ctx, u8* to, const McuFdtRecord* event) {
    // Without samples the buffer keeps what it held when the caller allocated it.
    if (event->fdtData == nullptr) return;
    // The smaller size wins: with a 24-byte base and an event of 20 bytes, 20 are copied and the
    // last two words stay untouched.
    const u32 n = event->baseSize < BaseSize(ctx) ? event->baseSize : BaseSize(ctx);
    memcpy(to, event->fdtData, n);
}

// Drops the long-term reference. While downBaseFlag is 1 the handlers do not compare against
// lastDownBase; the next reverse event that passes its first area check stores its halved samples
// there and clears the flag. Call it after SorvelHvUpdateAllBase, which writes its own reading
// into lastDownBase.
void RenewLastDownBase(LogicContext* ctx) {
    memset(Hv(ctx)->lastDownBase, 0, BaseSize(ctx));
    Hv(ctx)->downBaseFlag = 1;
    WQ_LOGT("clear downbaseflag");
}

// The bases rebuilt after an area check said they moved; with valid bases
// lastDownBase is taken anew.
void RebuildAfterAreaCheck(LogicContext* ctx) {
    // SorvelHvUpdateAllBase sets this flag but does not clear it, and returns 1 even when its
    // readings disagree. Clearing it first makes the test afterwards show whether this rebuild
    // succeeded.
    ctx->isBaseValid = 0;
    (void)SorvelHvUpdateAllBase(ctx);
    if (ctx->isBaseValid != 0) RenewLastDownBase(ctx);
}

// Sorts a finger down through a series of gates: already waiting for the finger to leave, no
// request, no image base, then a manual reading that separates drift from a real finger. Only the
// last branch captures. The mutex is already held by SorvelHvHandleFdt.
void HandleFdtDown(LogicContext* ctx, const McuFdtRecord* event) {
    WQ_LOGI("##############################HandleFdtDown start##############################");
    const struct timespec start = LogicNow();
    BrokenCheckOpsInForce()->OnDownOccur();
    const u32 n = BaseSize(ctx);
    LogicBuffer samples(n);
    LogicBuffer reading(n);
    if (samples.get() == nullptr || reading.get() == nullptr) {
        WQ_FAILED();
        return;
    }
    TakeSamples(ctx, samples.get(), event);
    LogicTakeEventBase(ctx, ctx->fdtUpBase, event);

    // Stays set from a handled finger down until a finger up or a reverse event clears it, so one
    // touch is not captured twice.
    if (ctx->waitingFingerUp != 0) {
        WQ_LOGT("waiting fdt up, skip");
    } else if (__atomic_load_n(&ctx->requestPending, __ATOMIC_ACQUIRE) == 0) {
        // Unlike the F series: the chip is armed for the next finger down.
        WQ_LOGT("no pending request, skip");
    } else if (ctx->isImageBaseValid == 0) {
        WQ_LOGT("image base not valid, wait fdt up");
        // A finger capture is adjusted against imageBase, so without a valid one nothing is
        // captured. Setting the flag also skips further finger downs until the finger has left.
        ctx->waitingFingerUp = 1;
    } else if (!ManualReading(ctx, reading.get(), ctx->fpInfo->chipType == kChipTypeHuHv ? 1u : 0u)) {
        WQ_FAILED();
        WQ_LOGI("##############################HandleFdtDown end##############################");
        return;
    } else {
        const bool drifted = Similar(ctx, samples.get(), reading.get());
        WQ_LOGT("------->is_fdt_base_valid[%x]", drifted ? 1u : 0u);
        if (drifted) {
            // The reading shows what the event showed: no finger, the base
            // moved.
            ctx->isBaseValid = 0;
            (void)SorvelHvUpdateAllBase(ctx);
        } else {
            // Both frames lie back to back in one buffer, the second starting at imageBytes, which
            // is the layout SorvelHvSubmitPendingRequest expects. The && chain skips the second
            // capture when the allocation or the first capture fails, and one good frame alone is
            // not submitted. The buffer lives until the end of this block, so the submission has
            // to be finished with it by then.
            LogicBuffer frames(2 * ctx->imageBytes);
            ctx->captureMs = 0;
            const struct timespec c0 = LogicNow();
            const bool captured = frames.get() != nullptr && CaptureFinger(ctx, frames.get()) &&
                                  CaptureFinger(ctx, frames.get() + ctx->imageBytes);
            const struct timespec c1 = LogicNow();
            ctx->captureMs = LogicElapsedMs(&c0, &c1);
            WQ_LOGI("Capture time: %d", static_cast<int>(ctx->captureMs));
            if (!captured) {
                // The request stays pending; the next finger down tries again.
                WQ_FAILED();
            } else {
                ctx->lastTouchFlag = event->touchFlag;
                ImageRef ref{frames.get(), 2, 0};
                (void)SorvelHvSubmitPendingRequest(ctx, &ref);
                // Set whatever the submission returned: the finger is still on the sensor and has
                // to leave before another capture.
                ctx->waitingFingerUp = 1;
                const struct timespec end = LogicNow();
                // Covers the whole path from handler entry through submission, while captureMs
                // covers the two captures and preprocessMs the preprocessing.
                ctx->lastDownMs = LogicElapsedMs(&start, &end);
                WQ_LOGI("Elapsed time :%ld ms", static_cast<long>(ctx->lastDownMs));
            }
        }
    }
    // Placed after the branches so that waitingFingerUp has its final value for this event when
    // the chip is armed.
    LogicArmAfterDown(ctx);
    WQ_LOGI("##############################HandleFdtDown end##############################");
}

// Uses the samples taken as the finger leaves to judge the long-term reference, then puts the chip
// back into finger-down detection and reports the finger up. Base work comes before the switch,
// since a rebuild runs manual readings and captures on the chip.
void HandleFdtUp(LogicContext* ctx, const McuFdtRecord* event) {
    WQ_LOGI("##############################HandleFdtUp start##############################");
    const u32 n = BaseSize(ctx);
    LogicBuffer work(n);
    if (work.get() == nullptr) {
        WQ_FAILED();
        return;
    }
    LogicTakeEventBase(ctx, ctx->fdtDownBase, event);
    TakeSamples(ctx, work.get(), event);
    SorvelHvLogicContext* hv = Hv(ctx);
    WQ_LOGT("clear downbaseflag : %d", static_cast<int>(hv->downBaseFlag));
    // With the flag set lastDownBase holds no usable reference, so the area checks are left out
    // and only a base already marked invalid is rebuilt.
    if (hv->downBaseFlag != 0) {
        if (ctx->isBaseValid == 0) (void)SorvelHvUpdateAllBase(ctx);
    } else {
        // HandleFdtReverse saves lastDownBase from halved samples, so these must be halved as well
        // before the two are compared.
        SorvelHvSerHalveBase(work.words(), n);
        const u16* last = reinterpret_cast<const u16*>(hv->lastDownBase);
        // Three outcomes, with a delta of 30 and 8 areas: five areas off by 31 or more rebuild the
        // bases; all areas off by 9 or less mark the reference to be taken anew; anything between
        // keeps the reference, so further drift adds up against it.
        if (FdtAreaCheck(last, work.words(), Areas(ctx), FdtDelta(ctx)) != 0) {
            RebuildAfterAreaCheck(ctx);
        } else {
            if (FdtArea3Check(last, work.words(), Areas(ctx), FdtDelta(ctx)) != 0) RenewLastDownBase(ctx);
            if (ctx->isBaseValid == 0) (void)SorvelHvUpdateAllBase(ctx);
        }
    }
    const BrokenCheckOps* broken = BrokenCheckOpsInForce();
    (void)broken->CheckOnFdtUp(ctx->preprocessWord);
    broken->OnUpOccur();
    // Cleared before detection is switched back on, so that the next finger down is not skipped as
    // part of this touch.
    ctx->waitingFingerUp = 0;
    if (LogicSwitchToFdtDown(ctx) == 0) {
        WQ_FAILED();
        return;
    }
    // Sent only once the chip has accepted finger-down detection; a failed switch returns above
    // without the notice.
    LogicNotifyFingerUp(ctx);
    WQ_LOGI("##############################HandleFdtUp end##############################");
}

// The text must take five values in this order: index, sample, index, reference, difference. The
// smaller value is subtracted from the larger, so 0x14 against 0x18 prints 0x4 and not a huge
// unsigned number.
void DumpAgainst(const char* text, const u16* samples, const u16* reference, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        WQ_LOGV(text, static_cast<int>(i), samples[i], static_cast<int>(i), reference[i],
                static_cast<u32>(samples[i] > reference[i] ? samples[i] - reference[i] : reference[i] - samples[i]));
    }
}

// Handles a reverse event by checking its samples twice: against the previous down base for a
// sudden jump, and against lastDownBase for slow drift. Either one starts a rebuild. Unlike
// HandleFdtUp it sends no finger-up notice.
void HandleFdtReverse(LogicContext* ctx, const McuFdtRecord* event) {
    WQ_LOGT("enter");
    const u32 n = BaseSize(ctx);
    // A size mismatch is only logged, because the copies below are limited to the smaller of the
    // two sizes.
    if (event->baseSize != n) WQ_LOGE("invalid param, baseSize: %d", static_cast<int>(event->baseSize));
    SorvelHvLogicContext* hv = Hv(ctx);
    LogicBuffer work(n), expanded(n), previous(n);
    if (work.get() == nullptr || expanded.get() == nullptr || previous.get() == nullptr) {
        WQ_FAILED();
        return;
    }
    // Must come before the event's base overwrites fdtDownBase, or the old base would be lost and
    // the comparison below would use the new one. The saved copy also serves as the base of later
    // manual readings.
    memcpy(hv->prevDownBase, ctx->fdtDownBase, n);
    // With the chip's size, but never more than the event brought.
    if (event->base != nullptr) memcpy(ctx->fdtDownBase, event->base, event->baseSize < n ? event->baseSize : n);
    if (ctx->isBaseValid != 0) {
        TakeSamples(ctx, work.get(), event);
        // The helpers convert in place, so each form gets its own copy: work is halved for
        // comparing, expanded is kept as a fallback down base. It has to be copied before work is
        // halved.
        memcpy(expanded.get(), work.get(), n);
        SorvelHvSerHalveBase(work.words(), n);
        SorvelHvSerExpandBase(expanded.words(), n);
        memcpy(previous.get(), hv->prevDownBase, n);
        // Converted in the copy, since prevDownBase itself must stay in the form the manual
        // readings take.
        SorvelHvSerBaseHighByte(previous.words(), n);
        DumpAgainst("fdt_rawbase[%d]:0x%x fdt_downbase[%d]:0x%x diff[0x%x]", work.words(), previous.words(), Areas(ctx));
        const u16* last = reinterpret_cast<const u16*>(hv->lastDownBase);
        bool moved = false;
        if (FdtAreaCheck(previous.words(), work.words(), Areas(ctx), FdtDelta(ctx)) != 0) {
            moved = true;
        } else if (hv->downBaseFlag != 0) {
            // The first steady event after a renewal becomes the reference. There is nothing older
            // to compare it with, so the drift check starts with the next reverse event.
            hv->downBaseFlag = 0;
            memcpy(hv->lastDownBase, work.get(), n);
            for (u32 i = 0; i < Areas(ctx); ++i) WQ_LOGV("save fdt down base[%d] :0x%x", static_cast<int>(i), last[i]);
        } else {
            DumpAgainst("fdt_rawbase[%d]:0x%x last_downbase[%d]:0x%x diff[0x%x]", work.words(), last, Areas(ctx));
            // prevDownBase follows from event to event, so small steps pass the first check;
            // lastDownBase stands still and shows their sum. With a delta of 30, two steps of 20
            // each pass above, but the first is too large to renew the reference (20 is not below
            // 10) and after the second the distance is 40, which counts as moved.
            if (FdtAreaCheck(last, work.words(), Areas(ctx), FdtDelta(ctx)) != 0) {
                moved = true;
            } else if (FdtArea3Check(last, work.words(), Areas(ctx), FdtDelta(ctx)) != 0) {
                RenewLastDownBase(ctx);
            }
        }
        if (moved) {
            ctx->isBaseValid = 0;
            (void)SorvelHvUpdateAllBase(ctx);
            if (ctx->isBaseValid == 0) {
                // The rebuild may have put its own first reading into fdtDownBase without
                // confirming it; this event's expanded samples replace that.
                memcpy(ctx->fdtDownBase, expanded.get(), n);
            } else {
                RenewLastDownBase(ctx);
            }
        }
    }
    // Also catches a base that was invalid on entry, and gives a rebuild that has just failed a
    // second attempt within the same event.
    if (ctx->isBaseValid == 0) {
        (void)SorvelHvUpdateAllBase(ctx);
        if (ctx->isBaseValid != 0) RenewLastDownBase(ctx);
    }
    ctx->waitingFingerUp = 0;
    if (LogicSwitchToFdtDown(ctx) == 0) WQ_FAILED();
    WQ_LOGT("exit");
}

// A manual reading's report: its reply has been taken already.
void IgnoreManualReport(LogicContext*, const McuFdtRecord*) { WQ_LOGT("manual fdt report ignored"); }

// The order of the entries is that of LogicFdtHandlers: down, up, manual, reverse. Each runs from
// LogicDispatchFdt with the mutex held.
const LogicFdtHandlers kFdtHandlers = {HandleFdtDown, HandleFdtUp, IgnoreManualReport, HandleFdtReverse};

// Does no chip work itself: the record is queued, and the lambda only gives it back its type
// before the handler runs.
void EvtFdtQueued(void* user, void* record) {
    LogicQueuePost(static_cast<LogicContext*>(user), LOGIC_EVENT_FDT, record, [](LogicContext* c, const void* r) {
        SorvelHvHandleFdt(c, static_cast<const McuFdtRecord*>(r));
    });
}

// What preprocessing left for one frame.
struct FrameResult {
    // Points into a buffer owned by SorvelHvSubmitPendingRequest, so freeing the array of results
    // does not free the images.
    u8* image8;  // image8Bytes
    u8 condition[LOGIC_CONDITION_RECORD_SIZE];
    u8 aux[LOGIC_AUX_SIZE];
    u32 word;
    u32 preprocessed;
    u8 quality;
    u8 coverage;
};

// Preprocessing writes its output into the context, where the next frame would overwrite it; this
// saves one frame's share. Keep, Restore and FrameResult must cover the same fields, or the chosen
// frame would be completed with a value from the other one.
void Keep(const LogicContext* ctx, FrameResult* r) {
    memcpy(r->image8, ctx->image8.data, ctx->image8Bytes);
    memcpy(r->condition, ctx->condition, sizeof(r->condition));
    memcpy(r->aux, ctx->preprocessAux, sizeof(r->aux));
    r->word = ctx->preprocessWord;
    r->preprocessed = ctx->isPreprocessed;
    r->quality = ctx->quality;
    r->coverage = ctx->coverage;
}

void Restore(LogicContext* ctx, const FrameResult& r) {
    memcpy(ctx->image8.data, r.image8, ctx->image8Bytes);
    memcpy(ctx->condition, r.condition, sizeof(r.condition));
    memcpy(ctx->preprocessAux, r.aux, sizeof(r.aux));
    ctx->preprocessWord = r.word;
    ctx->isPreprocessed = r.preprocessed;
    ctx->quality = r.quality;
    ctx->coverage = r.coverage;
}

}  // namespace

extern "C" {

// Returns 1 when a strict majority of areas differs by more than delta: of 8 areas, 4 moved give 0
// and 5 give 1. A difference of exactly delta does not count. Missing or empty input reads as not
// moved, so it triggers no rebuild.
u32 FdtAreaCheck(const u16* reference, const u16* samples, u8 count, u16 delta) {
    if (reference == nullptr || samples == nullptr || count == 0) return 0;
    u32 moved = 0;
    for (u32 i = 0; i < count; ++i) {
        // Both sides are widened to int so that a sample below its reference gives a negative
        // difference instead of wrapping.
        const int d = static_cast<int>(samples[i]) - static_cast<int>(reference[i]);
        if ((d < 0 ? -d : d) > delta) ++moved;
    }
    WQ_LOGT("more than half area num: %d", static_cast<int>(moved));
    if (moved * 2 <= count) return 0;
    WQ_LOGT("more than half area : %d", static_cast<int>(moved));
    return 1;
}

// Returns 1 only when every area is closer than a third of delta, rounded down: with a delta of 32
// the limit is 10, so 9 passes and a single 10 gives 0. A delta below 3 makes the limit 0 and no
// area can pass. Missing or empty input gives 1, the opposite of FdtAreaCheck.
u32 FdtArea3Check(const u16* reference, const u16* samples, u8 count, u16 delta) {
    if (reference == nullptr || samples == nullptr || count == 0) return 1;
    const int third = delta / 3;
    for (u32 i = 0; i < count; ++i) {
        const int d = static_cast<int>(samples[i]) - static_cast<int>(reference[i]);
        if ((d < 0 ? -d : d) >= third) {
            WQ_LOGT("Exist a area >= fdt_delta/3 : (%x))", static_cast<u32>(third));
            return 0;
        }
    }
    return 1;
}

// Returns the index of the better frame. When the qualities lie closer than HVLOGIC_QUALITY_CLOSE
// the coverage decides, and equal coverage keeps frame 0: with equal quality, coverages 70 and 80
// give 1, 80 and 80 give 0. Otherwise the higher quality wins, whatever the coverage.
u32 SorvelHvSelectFrame(u8 quality0, u8 coverage0, u8 quality1, u8 coverage1) {
    const int diff = static_cast<int>(quality0) - static_cast<int>(quality1);
    if ((diff < 0 ? -diff : diff) < HVLOGIC_QUALITY_CLOSE) return coverage1 > coverage0 ? 1u : 0u;
    return quality0 <= quality1 ? 1u : 0u;
}

void SorvelHvHandleFdt(LogicContext* ctx, const McuFdtRecord* event) {
    if (ctx == nullptr || event == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // The handlers call functions that take this lock again on the same context, so the mutex has
    // to allow nested locking by one thread.
    LogicLock lock(ctx);
    LogicDispatchFdt(ctx, event, &kFdtHandlers);
}

// Preprocesses one or two frames, picks one and completes the waiting request with it. The image
// must hold frameCount frames of imageBytes each, one after the other. Returns 0 without touching
// the context's results when no request waits or memory runs out, else what the completion
// returns.
u32 SorvelHvSubmitPendingRequest(LogicContext* ctx, ImageRef* ref) {
    if (ctx == nullptr || ref == nullptr || ref->image == nullptr || ref->frameCount < 1 || ref->frameCount > 2) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    if (__atomic_load_n(&ctx->requestPending, __ATOMIC_ACQUIRE) == 0) {
        WQ_LOGT("no pending request");
        return 0;
    }
    // Room for two frames is taken even when one is submitted. The results are freed by hand on
    // each way out after this point; the image buffer is released by its own type.
    auto* results = static_cast<FrameResult*>(galloc0(2 * sizeof(FrameResult)));
    LogicBuffer images(2 * ctx->image8Bytes);
    if (results == nullptr || images.get() == nullptr) {
        gfree(results);
        WQ_FAILED();
        return 0;
    }
    results[0].image8 = images.get();
    results[1].image8 = images.get() + ctx->image8Bytes;
    // Each frame starts from the same auxiliary block.
    u8 aux[LOGIC_AUX_SIZE];
    memcpy(aux, ctx->preprocessAux, sizeof(aux));
    ctx->preprocessMs = 0;
    const struct timespec t0 = LogicNow();
    for (u32 i = 0; i < ref->frameCount; ++i) {
        memcpy(ctx->preprocessAux, aux, sizeof(aux));
        (void)LogicPreprocess(ctx, ref->image + i * ctx->imageBytes);
        Keep(ctx, &results[i]);
    }
    const struct timespec t1 = LogicNow();
    ctx->preprocessMs = LogicElapsedMs(&t0, &t1);
    WQ_LOGI("Preprocess time: %d", static_cast<int>(ctx->preprocessMs));
    u32 select = 0;
    WQ_LOGT("quality0 = %d, coverage0 = %d", results[0].quality, results[0].coverage);
    if (ref->frameCount == 2) {
        select = SorvelHvSelectFrame(results[0].quality, results[0].coverage, results[1].quality, results[1].coverage);
        WQ_LOGT("quality1 = %d, coverage1 = %d, select = %d", results[1].quality, results[1].coverage,
                static_cast<int>(select));
    }
    // The selected frame travels with its own preprocessing results.
    memcpy(ctx->rawImage.data, ref->image + select * ctx->imageBytes, ctx->imageBytes);
    // After the loop the context holds the results of the last frame, which are the wrong ones
    // when frame 0 was chosen. Has to run before the results are freed and before the request is
    // completed from the context.
    Restore(ctx, results[select]);
    gfree(results);
    ctx->isPovImage = ref->isPov;
    return _LogicCompletePendingRequest(ctx);
}

// Measures the sensor in a fixed order: areas and image with the transmitter on, areas and image
// with it off, then areas with it on again. Only when all comparisons agree are the image base and
// both validity flags set. Returns 0 on a null context, failed allocation, stop or failed chip
// call; readings that disagree still return 1, so callers look at isBaseValid.
u32 SorvelHvUpdateAllBase(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    WQ_LOGI("##############################UpdateAllBase start##############################");
    const u32 n = BaseSize(ctx);
    LogicBuffer first(n), second(n), third(n), image1(ctx->imageBytes), image2(ctx->imageBytes);
    if (first.get() == nullptr || second.get() == nullptr || third.get() == nullptr || image1.get() == nullptr ||
        image2.get() == nullptr) {
        WQ_FAILED();
        return 0;
    }
    // Tested here and again halfway, so that a stop waiting for the mutex need not sit through the
    // whole series of measurements.
    if (LogicStopping(ctx) != 0) {
        WQ_LOGI("module exit");
        return 0;
    }
    WQ_LOGT("get fdt base0 Tx enable");
    if (!ManualReading(ctx, first.get(), 1)) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGT("get image Base Tx enable");
    if (!CaptureBase(ctx, image1.get(), 1)) {
        WQ_FAILED();
        return 0;
    }
    (void)BrokenCheckOpsInForce()->GetBrokenImage();
    WQ_LOGT("get fdt base1 Tx disable");
    if (!ManualReading(ctx, second.get(), 0)) {
        WQ_FAILED();
        return 0;
    }
    // A finger shows with the transmitter on only: readings that agree with
    // it on and off, and images that do, are of an empty sensor.
    if (!Similar(ctx, first.get(), second.get())) {
        WQ_FAILED();
    } else {
        WQ_LOGI("first is_fdt_base_valid: [%d]", 1);
        if (LogicStopping(ctx) != 0) {
            WQ_LOGI("module exit");
            return 0;
        }
        WQ_LOGT("get image Base Tx disbale");
        if (!CaptureBase(ctx, image2.get(), 0)) {
            WQ_FAILED();
            return 0;
        }
        if (HvIsImageBaseVaild(ctx->fpInfo->imageRows, ctx->fpInfo->imageCols, image1.words(), image2.words(),
                               ctx->imageBytes, ImageThreshold(ctx)) != 1) {
            WQ_FAILED();
        } else {
            WQ_LOGI(" isImgBaseVaild: [%d]", 1);
            WQ_LOGT("get fdt base2 Tx enable");
            if (!ManualReading(ctx, third.get(), 1)) {
                WQ_FAILED();
                return 0;
            }
            // The third reading guards the time spent on the images: a finger that arrived after
            // the second reading shows up here with the transmitter on and keeps the image base
            // from being replaced.
            if (!Similar(ctx, second.get(), third.get())) {
                WQ_FAILED();
            } else {
                WQ_LOGI("second is_fdt_base_valid: [%d]", 1);
                // The image with the transmitter on is kept, since CaptureFinger also runs with it
                // on and is adjusted against this base.
                memcpy(ctx->imageBase, image1.get(), ctx->imageBytes);
                ctx->isBaseValid = 1;
                ctx->isImageBaseValid = 1;
            }
        }
    }
    // Reached after a failed comparison too, so the detection bases follow the newest reading even
    // when it is not confirmed; the early returns above leave them alone. The expansion works in
    // place and must wait until the comparisons with the first reading are done.
    SorvelHvSerExpandBase(first.words(), n);
    SorvelHvLogicContext* hv = Hv(ctx);
    for (u8* to : {ctx->fdtUpBase, ctx->fdtDownBase, ctx->savedFdtBase, hv->lastDownBase, hv->prevDownBase}) {
        memcpy(to, first.get(), n);
    }
    // The flag can still be 1 from before the call when the caller did not clear it, as on a first
    // startup with valid bases.
    if (ctx->isBaseValid != 0) {
        AlgPreprocessInit(ctx, 1);
        BrokenCheckOpsInForce()->CheckOnBoot();
    }
    WQ_LOGI("isBaseValid = %d, isImageBaseValid = %d", static_cast<int>(ctx->isBaseValid),
            static_cast<int>(ctx->isImageBaseValid));
    (void)_LogicSaveBaseToFile(ctx);
    WQ_LOGI("##############################UpdateAllBase end##############################");
    return 1;
}

// Prepares a session: sensor check, then TLS, download, algorithm parameters and bases, and last
// the common finish. Mode 1 goes from the sensor check straight to the finish.
u32 SorvelHvStart(LogicContext* ctx, StartInfo* info) {
    WQ_LOGI("enter");
    if (ctx == nullptr || info == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicLock lock(ctx);
    // Clears what an earlier stop left behind before the base update, which gives up when the
    // logic is stopping.
    ResetEvent(ctx->stopEvent);
    if (LogicStartCheckSensor(ctx, info, 0) == 0) return 0;
    if (info->mode != 1) {
        LogicStartTls(ctx, info, 1, 0);
        LogicStartDownload(ctx, info);
        OtpDetails details;
        memset(&details, 0, sizeof(details));
        // The adjustment starts from the calibrated capture DAC and tcode.
        if (ctx->fpInterf->FpGetOtpDetails(ctx->fpContext, &details) == 0 || InitTEEParam(ctx->fpInfo) != TVQ_OK ||
            HVDacDynamicAdjustInitUnify(details.otpDacH[0], details.tcode) != TVQ_OK ||
            PppParamInit(ctx->fpInfo->chipType) != 0) {
            // Logged only, and the start goes on. The || chain ends at the first failure, so the
            // initialisations after it are not run.
            WQ_FAILED();
        }
        // Bases still valid from an earlier session are reused, which saves the measurements; the
        // algorithm still has to be initialised, as a successful base update would have done.
        if (info->firstStartup == 0 && ctx->isBaseValid != 0) {
            WQ_LOGI("algorithm preprocess init");
            AlgPreprocessInit(ctx, 1);
        } else {
            WQ_LOGI("update all base...");
            // A failed update does not fail the start: finger-up and reverse events try again
            // while isBaseValid is 0.
            if (SorvelHvUpdateAllBase(ctx) == 0) WQ_FAILED();
        }
    }
    return LogicStartFinish(ctx);
}

u32 SorvelHvStop(LogicContext* ctx, StopInfo* info) {
    (void)info;
    WQ_LOGI("enter");
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Comes before the lock on purpose: a handler in the middle of a base update holds the mutex
    // and can notice the stop and let go. Taken the other way round, the stop would wait for the
    // update to end.
    LogicStopBegin(ctx);
    LogicLock lock(ctx);
    // A sensor that was never checked has no session to take down, which counts as success.
    if (ctx->sensorChecked == 0) {
        WQ_LOGW("device not inited");
        return 1;
    }
    PwrBtnShieldReleaseAfterCancel();
    LogicStopTls(ctx);
    WQ_LOGI("exit");
    return 1;
}

LogicContext* SorvelHvCreateContext(LogicContextParam* param) {
    if (param == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    LogicContext* ctx = _LogicCreateContext(sizeof(SorvelHvLogicContext), param);
    if (ctx == nullptr) {
        WQ_FAILED();
        return nullptr;
    }
    SorvelHvLogicContext* hv = Hv(ctx);
    // lastDownBase starts as zeros, which are no reference; the flag makes the first steady
    // reverse event fill it.
    hv->downBaseFlag = 1;
    hv->lastDownBase = static_cast<u8*>(galloc0(BaseSize(ctx)));
    hv->prevDownBase = static_cast<u8*>(galloc0(BaseSize(ctx)));
    // Tested after both pointers are assigned, so SorvelHvFreeContext can clean up when just one
    // allocation failed.
    if (hv->lastDownBase == nullptr || hv->prevDownBase == nullptr) {
        WQ_FAILED();
        SorvelHvFreeContext(ctx);
        return nullptr;
    }
    return ctx;
}

void SorvelHvFreeContext(LogicContext* ctx) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // No handler may use the extra bases once they are gone.
    LogicQueueClose(ctx);
    gfree(Hv(ctx)->lastDownBase);
    gfree(Hv(ctx)->prevDownBase);
    Hv(ctx)->lastDownBase = nullptr;
    Hv(ctx)->prevDownBase = nullptr;
    // Last, because the extra bases are reached through the context that this call frees.
    LogicFreeContext(ctx);
}

}  // extern "C"

namespace {

// Stopping the context and entering idle are the F series' (the stop
// event set; the power-button isolation released).
const LogicInterf kInterf = {
    SorvelHvStart,       SorvelHvStop,   LogicIsStarted,     LogicWaitForStartEvent, SorvelHvSubmitPendingRequest,
    LogicEvtScreenOnOff, LogicQueryData, SorvelFEnterIdleS0, UpdateFdtUpBaseStub,
};

// Only the finger-detect entry is this series' own; the others are the common handlers, and the
// last two events have none.
const IoEvtTable kEvents = {
    EvtFdtQueued,           LogicEvtNoticeQueued, LogicEvtImageDirect, LogicEvtTlsConnQueued, LogicEvtMcuPowerLostQueued,
    LogicEvtIoFailedDirect, nullptr,              nullptr,
};

}  // namespace

// Create and free belong together: SorvelHvFreeContext releases the two bases that
// SorvelHvCreateContext adds to the common context.
extern "C" const LogicOps g_sorvelHvSeriesLogic = {SorvelHvCreateContext, SorvelHvFreeContext, LogicStopContext,
                                                   &kInterf, &kEvents};

/*
 * Counts broken pixels by comparing two frames taken at different DAC settings, and decides from
 * the count and its history whether the current image may be studied and the next enrolment may go
 * ahead. Init builds the one state, GetBrokenImage fills its two frames, and GetPixelNum turns
 * them into a count. CheckOnBoot seeds the history from frames already captured, so GetBrokenImage
 * has to run before it; CheckOnFdtUp captures its own and updates average and permissions. The
 * state is reached under the module lock, and callers go through an operations table that is the
 * no-op one until BrokenCheckSelect changes it.
 */
#include "brokencheck/broken_check.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>


#include "common/tvq/SorvelHVSerUnify.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/logic_context.h"
#include "logic/module_state.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fp_mcu.h"
#include "sensor/image_sample.h"

namespace {

constexpr u32 kDacOffsetF = 2560;
constexpr u32 kDacOffsetHv9 = 3203;
constexpr u32 kDacOffsetHv13 = 3500;
constexpr u32 kStudyAverageSlack = 19;
constexpr u32 kStableRms = 4;
constexpr u32 kNearby = 4;
// Compared with a strict greater-than, so a cluster needs at least 10 entries.
constexpr u32 kClusterMin = 9;
constexpr u32 kStudyRms = 10;
constexpr u16 kHvThreshold = 200;

// Allocated zeroed by Init and held by g_module. fpInfo, fpInterf and fpContext are borrowed:
// ReleaseState does not free them, so they must outlive the state.
struct BrokenCheckContext {
    const FingerPrintInfo* fpInfo;
    const FpInterf* fpInterf;
    FingerPrintContext* fpContext;
    u32 imageBytes;
    FSerBrokenCountParam fCountParam;
    HvBrokenCountParam hvCountParam;
    u8 bootChecked;
    u16 maxBrokenForEnroll;
    u16 maxBrokenForStudy;
    u16 studyChecks;
    // Worked out again before each capture; while tcode is 0 the last value stays in use.
    u16 dacOffset;
    u8 nextEnrollEnabled;
    u8 currentStudyEnabled;
    // GetPixelNum reads both frames as u16 pixels. The u16 fields and the pair of u8 flags before
    // this put it at an even offset; a single byte added directly in front would misalign those
    // reads.
    u8 frameA[BROKEN_FRAME_BYTES];
    u8 frameB[BROKEN_FRAME_BYTES];
    // Newest count first; index 0 is the latest check.
    u16 history[BROKEN_HISTORY];
    u16 average;
    u16 brokenCount;
    EventHandle* fingerUpEvent;
    u16 border;
    u16 rows;
    u16 cols;
};

void ReleaseState(BrokenCheckContext* s) {
    if (s->fingerUpEvent != nullptr) CloseEvent(s->fingerUpEvent);
    gfree(s);
}

ModuleState<BrokenCheckContext> g_module(ReleaseState);
constinit OpsInForce<BrokenCheckOps> g_inForce(&g_brokenCheckNoop);

using Lock = ModuleState<BrokenCheckContext>::Lock;
// The state; with the lock held.
BrokenCheckContext* State() { return g_module.get(); }

u32 Series(const BrokenCheckContext* s) { return s->fpInfo != nullptr ? s->fpInfo->series : 0; }

// The offset shrinks as tcode grows, by integer division: a tcode of 8 gives 2560 / 8 = 320 for
// the F series, and 3203 / 8 = 400 or 3500 / 8 = 437 for the two HV chips. A tcode of 0 would
// divide by zero, so it returns the stored offset, as does a chip with no constant here.
u16 DacOffset(const BrokenCheckContext* s) {
    const u32 tcode = s->fpContext != nullptr ? s->fpContext->tcode : 0;
    if (tcode == 0) return s->dacOffset;
    if (Series(s) == LOGIC_SERIES_F) return static_cast<u16>(kDacOffsetF / tcode);
    if (Series(s) == LOGIC_SERIES_HV) {
        if (s->fpInfo->chipType == CHIP_TYPE_SORVEL_FN_HV) return static_cast<u16>(kDacOffsetHv9 / tcode);
        if (s->fpInfo->chipType == CHIP_TYPE_SORVEL_HU_HV) return static_cast<u16>(kDacOffsetHv13 / tcode);
    }
    return s->dacOffset;
}

void LogHistory(const BrokenCheckContext* s) {
    WQ_LOG_HEX(LOG_LEVEL_INFO2, "history broken num", s->history, sizeof(s->history));
}

void InitParam(BrokenCheckContext* s) {
    if (s->fpInfo == nullptr || s->fpContext == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    s->rows = s->fpInfo->imageRows;
    s->cols = s->fpInfo->imageCols;
    // Only the parameter block of the chip's own series is filled; the other stays zero.
    if (Series(s) == LOGIC_SERIES_F) {
        FSerBrokenCountParam& p = s->fCountParam;
        p.cols = s->cols;
        p.rows = s->rows;
        p.reserved = 0;
        p.format = 0x110;
        p.extra = 0;
        p.frameBytes = static_cast<u32>(s->cols) * s->rows * 2u;
        p.frameCount = 1;
        p.chipType = s->fpInfo->chipType;
        p.count = 0;
    } else if (Series(s) == LOGIC_SERIES_HV) {
        s->hvCountParam.margin = 1;
        s->hvCountParam.rows = s->rows;
        s->hvCountParam.cols = s->cols;
        s->hvCountParam.threshold = kHvThreshold;
    }
    s->dacOffset = DacOffset(s);
    WQ_LOGI("broken_check_version_v1.3.4");
}

void Init(const BrokenCheckParam* param) {
    WQ_ENTER();
    // imageBytes is bounded here because the captures later write that many bytes into the fixed
    // frames without another check. A refused call leaves the state already in place untouched.
    if (param == nullptr || param->fpContext == nullptr || param->fpInfo == nullptr ||
        param->imageBytes > BROKEN_FRAME_BYTES) {
        WQ_INVALID_PARAM();
        return;
    }
    auto* s = static_cast<BrokenCheckContext*>(galloc0(sizeof(BrokenCheckContext)));
    if (s == nullptr) return;
    s->fpInfo = param->fpInfo;
    s->fpInterf = param->fpInterf;
    s->fpContext = param->fpContext;
    s->imageBytes = param->imageBytes;
    s->maxBrokenForEnroll = BROKEN_MAX_FOR_ENROLL;
    s->maxBrokenForStudy = BROKEN_MAX_FOR_STUDY;
    // Enrolment is allowed until a check forbids it, whereas study stays off (zeroed) until a
    // check allows it.
    s->nextEnrollEnabled = 1;
    s->border = 1;
    s->fingerUpEvent = CreateEvent(nullptr, 0, 1);
    if (s->fingerUpEvent == nullptr) WQ_LOGE("CreateEvent CreateEvent error");
    InitParam(s);
    // Handed over only once it is filled in, so no operation can see a half-built state.
    g_module.Replace(s);
    WQ_EXIT();
}

void Uninit() { (void)g_module.Clear(); }

// An interface without FpSetRegDac counts as a failure (0).
u32 SetDac(BrokenCheckContext* s, u32 purpose, u16 value, u16 step) {
    DacRequest r;
    memset(&r, 0, sizeof(r));
    r.purpose = purpose;
    r.values[0] = value;
    r.step = step;
    return s->fpInterf->FpSetRegDac != nullptr ? s->fpInterf->FpSetRegDac(s->fpContext, 0, &r) : 0;
}

// HV series: both frames with Tx off, the second with every DAC lowered by
// the offset (a DAC below the offset is not sent wrapped).
u32 GetHvImages(BrokenCheckContext* s) {
    if (s->fpInterf->FpGetImageHv == nullptr) return 0;
    u16 dacs[HV_MAX_DACS];
    // A working copy: the lowering below must not change the context's own DACs.
    memcpy(dacs, s->fpContext->dacHigh, sizeof(dacs));
    HvCaptureRecord record;
    memset(&record, 0, sizeof(record));
    record.txOn = 0;
    record.regSelect = 1;
    record.dynamicDacAdjust = 0;
    record.dacs = dacs;
    if (s->fpInterf->FpGetImageHv(s->fpContext, &record, s->frameA, s->imageBytes) == 0) {
        WQ_FAILED();
        return 0;
    }
    // Every one of the HV_MAX_DACS entries has to pass: with an offset of 400 an entry of 1000
    // becomes 600, but a single entry of 300 ends the capture with 0.
    for (u16& d : dacs) {
        if (d < s->dacOffset) {
            WQ_LOGE("dac out of range: 0x%x - 0x%x", d, s->dacOffset);
            return 0;
        }
        d = static_cast<u16>(d - s->dacOffset);
    }
    record.dacs = dacs;
    return s->fpInterf->FpGetImageHv(s->fpContext, &record, s->frameB, s->imageBytes);
}

// CheckOnFdtUp calls this with the module lock already held, so the mutex has to let the same
// thread take it again.
u32 GetBrokenImage() {
    WQ_ENTER();
    Lock lock(g_module.mutex());
    BrokenCheckContext* s = State();
    if (s == nullptr || s->fpInterf == nullptr || s->fpContext == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    s->dacOffset = DacOffset(s);
    if (Series(s) == LOGIC_SERIES_HV) return GetHvImages(s);
    if (Series(s) != LOGIC_SERIES_F) return 0;
    const u16 dac = s->fpContext->dac[0];
    // The second frame's DAC, in full: a value beyond the register is not
    // sent (it would wrap to a low DAC and count the wrong pixels).
    const u32 raised = static_cast<u32>(dac) + 16u * s->dacOffset;
    // With an offset of 320 the DAC rises by 16 * 320 = 5120: 2048 becomes 7168, and anything
    // above 60415 is refused.
    if (raised > 0xFFFFu) {
        WQ_LOGE("dac out of range: 0x%x + 16 * 0x%x", dac, s->dacOffset);
        return 0;
    }
    if (SetDac(s, DAC_PURPOSE_SET, dac, 0) == 0 || s->fpInterf->FpGetImage == nullptr ||
        s->fpInterf->FpGetImage(s->fpContext, s->frameA, s->imageBytes) == 0) {
        WQ_FAILED();
        return 0;
    }
    const u32 purpose = s->fpInfo->chipType == CHIP_TYPE_SORVEL_H ? DAC_PURPOSE_RAISE : DAC_PURPOSE_SET;
    u32 ok = SetDac(s, purpose, static_cast<u16>(raised), s->dacOffset);
    if (ok != 0) ok = s->fpInterf->FpGetImage(s->fpContext, s->frameB, s->imageBytes);
    // Restored even when the second capture failed, or the sensor would stay at the raised DAC. A
    // failed restore is only logged and does not change the result.
    if (SetDac(s, DAC_PURPOSE_RESTORE, dac, s->dacOffset) == 0) WQ_LOGE("restore dac failed");
    if (ok == 0) WQ_FAILED();
    WQ_EXIT();
    return ok;
}

u32 GetPixelNum(BrokenCheckContext* s) {
    if (s == nullptr || s->fpInfo == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (Series(s) == LOGIC_SERIES_F) {
        if (SorvelFSerGetBrokenPixelNum(&s->fCountParam, reinterpret_cast<const u16*>(s->frameA),
                                        reinterpret_cast<const u16*>(s->frameB)) != TVQ_OK) {
            return 0;
        }
        // Held at 65535 rather than cut to 16 bits: 70000 would otherwise wrap to 4464 and could
        // pass as a plausible count.
        s->brokenCount = static_cast<u16>(s->fCountParam.count > 0xFFFFu ? 0xFFFFu : s->fCountParam.count);
    } else if (Series(s) == LOGIC_SERIES_HV) {
        if (SorvelHVSerGetBrokenPixelNum(&s->hvCountParam, reinterpret_cast<const u16*>(s->frameA),
                                         reinterpret_cast<const u16*>(s->frameB)) != TVQ_OK) {
            return 0;
        }
        s->brokenCount = static_cast<u16>(s->hvCountParam.count > 0xFFFFu ? 0xFFFFu : s->hvCountParam.count);
    }
    WQ_LOGT("Calculate broken pixel number is: %d", s->brokenCount);
    return 1;
}

// Mean and root-mean-square deviation of n values, each rounded half up.
void MeanSquare(const u16* values, u32 n, u16* mean, u16* rms) {
    double sum = 0;
    for (u32 i = 0; i < n; ++i) sum += values[i];
    const double m = floor(sum / n + 0.5);
    double sq = 0;
    // Deviations are taken from the rounded mean. For 10, 10, 10, 20 the mean 12.5 becomes 13, the
    // squares add up to 27 + 49 = 76, and sqrt(76 / 4) = 4.36 gives an rms of 4. n must not be 0.
    for (u32 i = 0; i < n; ++i) sq += (values[i] - m) * (values[i] - m);
    *mean = static_cast<u16>(m);
    *rms = static_cast<u16>(static_cast<u32>(floor(sqrt(sq / n) + 0.5)) & 0xFFFFu);
    WQ_LOGT("The mean square is: %d", *rms);
}

u16 Distance(u16 a, u16 b) { return a > b ? static_cast<u16>(a - b) : static_cast<u16>(b - a); }

// The largest cluster of close counts, when it is big enough and not far
// above the current average; else the current average.
u16 ClusterAverage(const BrokenCheckContext* s) {
    // Each entry in turn is the centre of a cluster made of all entries within kNearby of it,
    // itself included.
    u32 bestCount = 0;
    u32 bestSum = 0;
    for (u32 i = 0; i < BROKEN_HISTORY; ++i) {
        u32 count = 0;
        u32 sum = 0;
        for (u32 j = 0; j < BROKEN_HISTORY; ++j) {
            if (Distance(s->history[i], s->history[j]) <= kNearby) {
                ++count;
                sum += s->history[j];
            }
        }
        // Strictly greater, so of equally large clusters the one around the newest centre wins.
        if (count > bestCount) {
            bestCount = count;
            bestSum = sum;
        }
    }
    WQ_LOGT("cur avg is %d", s->average);
    u16 result = s->average;
    // The cluster can only pull the average down: its mean must lie at least maxBrokenForEnroll
    // below the current one.
    if (bestCount > kClusterMin && bestSum / bestCount + s->maxBrokenForEnroll <= s->average) {
        result = static_cast<u16>(bestSum / bestCount);
    }
    WQ_LOGT("The 30 items avg is: %d", result);
    return result;
}

// Tries the quickest evidence first: four equal newest counts, then eight steady ones, then the
// clusters. After a run of 5s a new count of 9 gives 9, 5, 5, 5, 5, 5, 5, 5, whose mean is 6 and
// rms 1, so the average becomes 6.
u16 NewAverage(const BrokenCheckContext* s) {
    const u16* h = s->history;
    if (h[0] == h[1] && h[1] == h[2] && h[2] == h[3]) {
        WQ_LOGT("The first 4 items is equal.");
        return h[0];
    }
    u16 mean = 0;
    u16 rms = 0;
    MeanSquare(h, 8, &mean, &rms);
    if (rms <= kStableRms) {
        WQ_LOGT("The first 8 items avg is: %d", mean);
        return mean;
    }
    return ClusterAverage(s);
}

void SetNextEnroll(BrokenCheckContext* s, bool enabled) {
    s->nextEnrollEnabled = enabled ? 1 : 0;
    WQ_LOGT("%s", enabled ? "enable next enroll." : "disable next enroll.");
}

void CheckOnBoot() {
    Lock lock(g_module.mutex());
    BrokenCheckContext* s = State();
    if (s == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    if (GetPixelNum(s) == 0) {
        WQ_LOGE("get pixel number error!");
        return;
    }
    // Filling every slot gives NewAverage a full history from the first finger up on, with no
    // empty entries to allow for.
    for (u16& h : s->history) h = s->brokenCount;
    LogHistory(s);
    s->average = s->brokenCount;
    s->bootChecked = 1;
}

// Returns whether the next enrolment is allowed. A preprocessWord of 0 decides both study and next
// enrolment, 1 decides next enrolment only; any other value still records the count but returns 0
// with both permissions as they were.
u32 CheckOnFdtUp(u32 preprocessWord) {
    Lock lock(g_module.mutex());
    BrokenCheckContext* s = State();
    if (s == nullptr || s->fpContext == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // A failed capture or count leaves history, average and permissions unchanged.
    if (GetBrokenImage() == 0 || GetPixelNum(s) == 0) return 0;

    const u32 limit = BrokenCheckLimit(s->rows, s->cols);
    if (s->brokenCount > limit) {
        // Not a count of broken pixels: the frames were not what the check
        // assumes. Nothing is learnt from it, and nothing is allowed on it.
        WQ_LOGW("implausible broken pixel count: %d, limit: %d", s->brokenCount, static_cast<int>(limit));
        s->currentStudyEnabled = 0;
        SetNextEnroll(s, false);
        return 0;
    }
    WQ_LOGT("calculate broken pixel num is less than max broken pixel number.");
    // The ranges overlap, hence memmove. The shift drops the oldest count and must come before
    // slot 0 is written, and both before NewAverage reads the history.
    memmove(&s->history[1], &s->history[0], sizeof(s->history[0]) * (BROKEN_HISTORY - 1));
    s->history[0] = s->brokenCount;
    LogHistory(s);
    s->average = NewAverage(s);

    if (preprocessWord == 0) {
        // Study needs a low count, a low average and the two close together: an average of 10 with
        // a count of 30 is 20 apart, over the slack of 19, and is refused.
        const bool study = s->brokenCount < s->maxBrokenForStudy &&
                           Distance(s->average, s->brokenCount) <= kStudyAverageSlack &&
                           s->average < s->maxBrokenForStudy;
        s->currentStudyEnabled = study ? 1 : 0;
        WQ_LOGT("%s", study ? "enable current study" : "disable current study");
        SetNextEnroll(s, s->brokenCount < s->maxBrokenForEnroll);
        return s->nextEnrollEnabled;
    }
    if (preprocessWord == 1) {
        ++s->studyChecks;
        // Looks at as many of the newest counts as there were checks of this kind since the last
        // restart, four at most; with one entry the rms is 0.
        const u32 n = s->studyChecks < 4 ? s->studyChecks : 4;
        u16 mean = 0;
        u16 rms = 0;
        MeanSquare(s->history, n, &mean, &rms);
        // Scatter can excuse a high count while the average is low: 40, 0, 0, 0 has mean 10 and
        // rms 17, over kStudyRms, so enrolment stays allowed even if 40 reaches the limit.
        // Steadily high counts get no such pass.
        SetNextEnroll(s, s->average < s->maxBrokenForEnroll &&
                             (s->brokenCount < s->maxBrokenForEnroll || rms > kStudyRms));
        return s->nextEnrollEnabled;
    }
    return 0;
}

void OnUpOccur() {
    Lock lock(g_module.mutex());
    if (State() != nullptr && State()->fingerUpEvent != nullptr) SetEvent(State()->fingerUpEvent);
}

void OnDownOccur() {
    Lock lock(g_module.mutex());
    if (State() == nullptr) return;
    // Permission to study does not carry over: each touch has to earn it through its own
    // CheckOnFdtUp.
    State()->currentStudyEnabled = 0;
    if (State()->fingerUpEvent != nullptr) ResetEvent(State()->fingerUpEvent);
}

void WaitFingerUp() {
    EventHandle* event = nullptr;
    {
        Lock lock(g_module.mutex());
        if (State() == nullptr) return;
        event = State()->fingerUpEvent;
    }
    // Waited for without the module lock: the finger up that ends the wait
    // takes it. (Nothing in the system calls this.)
    if (event != nullptr && WaitForSingleObject(event, BROKEN_FINGER_UP_WAIT_MS) != WAIT_OBJECT_0) {
        WQ_LOGE("finger not up, can't study.");
    }
    // The state is looked up afresh, since it may have been cleared or replaced during the
    // unlocked wait.
    Lock lock(g_module.mutex());
    if (State() == nullptr) return;
    // Leaves the event signalled, after a timeout too.
    if (State()->fingerUpEvent != nullptr) SetEvent(State()->fingerUpEvent);
    // Restarts the window over which CheckOnFdtUp measures scatter.
    State()->studyChecks = 0;
}

u32 IsBootChecked() {
    Lock lock(g_module.mutex());
    return State() != nullptr && State()->bootChecked == 1 ? 1u : 0u;
}

u32 IsCurrentStudyEnabled() {
    Lock lock(g_module.mutex());
    return State() != nullptr && State()->currentStudyEnabled == 1 ? 1u : 0u;
}

// Without a state this answers 0, unlike the no-op table, which answers 1.
u32 IsNextEnrollEnabled() {
    Lock lock(g_module.mutex());
    return State() != nullptr && State()->nextEnrollEnabled == 1 ? 1u : 0u;
}

void NoopInit(const BrokenCheckParam*) {}
void Nothing() {}
u32 NoopCheck(u32) { return 0; }
u32 Zero() { return 0; }
u32 One() { return 1; }

}  // namespace

extern "C" {

// The entries are positional, and several share a signature, so swapping two such as CheckOnBoot
// and WaitFingerUp would still compile.
const BrokenCheckOps g_brokenCheckWorking = {Init,         Uninit,        CheckOnBoot,          CheckOnFdtUp,
                                             GetBrokenImage, WaitFingerUp, OnDownOccur,         OnUpOccur,
                                             IsBootChecked, IsCurrentStudyEnabled, IsNextEnrollEnabled};
// Measures nothing and forbids nothing: study and next enrolment read as allowed, while the
// capture and the finger-up check return 0.
const BrokenCheckOps g_brokenCheckNoop = {NoopInit, Nothing, Nothing, NoopCheck, Zero, Nothing,
                                          Nothing,  Nothing, Zero,    One,       One};

const BrokenCheckOps* BrokenCheckOpsInForce(void) { return g_inForce.get(); }

void BrokenCheckSelect(const BrokenCheckOps* ops) { g_inForce.Select(ops); }

// Copied under one lock, so the values belong together; on 0, out is not written.
u32 BrokenCheckGetSnapshot(BrokenCheckSnapshot* out) {
    Lock lock(g_module.mutex());
    if (out == nullptr || State() == nullptr) return 0;
    memcpy(out->history, State()->history, sizeof(out->history));
    out->average = State()->average;
    out->brokenCount = State()->brokenCount;
    out->dacOffset = State()->dacOffset;
    out->studyChecks = State()->studyChecks;
    out->nextEnrollEnabled = State()->nextEnrollEnabled;
    out->currentStudyEnabled = State()->currentStudyEnabled;
    out->bootChecked = State()->bootChecked;
    return 1;
}

// About 90 percent (230 / 256) of the pixels inside a one-pixel border. For 54 x 176 that is 52 *
// 174 = 9048, times 230 and shifted by 8, giving 8129. Sizes below 2 return 0 because the unsigned
// subtraction would wrap.
u32 BrokenCheckLimit(u32 rows, u32 cols) {
    if (rows < 2 || cols < 2) return 0;
    return ((rows - 2u) * (cols - 2u) * 230u) >> 8;
}

}  // extern "C"

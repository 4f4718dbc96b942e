// The FAR/FRR tool's entry and its two capture modes.
//
// One capture: the chip is armed for finger up; the capture logic reports
// the finger leaving, arms finger down itself and, while the tool's test
// event is in its slot, hands the next touch to the tool instead of
// capturing (massProductTool/mp_finger.h). The tool then reads the frame,
// refreshes the finger-up base from the touch's data and preprocesses the
// frame. A capture that cannot be used (image read or preprocessing failed,
// or below the quality gate) is asked for again with the same index.
#include "farFrrTool/farfrr_tool.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "massProductTool/tool_owned.h"

#include "algorithm/alg_calls.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "fp_lib_context.h"
#include "logic/logic_context.h"
#include "massProductTool/mp_finger.h"
#include "security/jvr_blob.h"

// Captures a finger's frames, either enrolling them into a template or storing them as samples,
// and hands the other two modes to the FAR and FRR tests. Each capture mode prepares a CaptureRun
// with Begin, then loops over Capture and WriteFrame; the destructor releases what the run holds.
// Capture returns 1 for a usable frame, 0 to try again and -1 to stop. In template mode accepted
// frames also go to the enrolment, and their overlaps go to IsNeedShowTip. Its counters live in
// this global, which captureTemplate resets before its loop depends on the enrolled count.
FarFrrTipState g_farFrrTipState;

namespace {

// tipIndex wraps at this count and so stays within 0..3.
constexpr u32 kTipKinds = 4;
// The longest file name a finger gets: "%s/%d_%s_%s.dat" with "template".
constexpr char kTemplateWord[] = "template";

// Covers the pointers that Capture later follows without testing them again; single operations
// such as UpdateFdtUpBase can still be null.
bool DeviceReady(const LogicContext* logic) {
    return logic != nullptr && logic->fpInterf != nullptr && logic->fpInfo != nullptr && logic->logicOps != nullptr &&
           logic->logicOps->Ops != nullptr;
}

// What one capture mode holds while it runs; everything is released on
// every path by the destructor.
struct CaptureRun {
    LogicContext* logic = nullptr;
    TestFingerSlot slot{};
    // Filled by the preprocessing of the current frame, then used by both the template record and
    // the enrolment, so it must not change between them.
    ToolOwned<> condition;
    // raw and image get their buffers together in initImageDescs and are freed together; each
    // capture replaces both.
    AlgImage raw{};
    AlgImage image{};
    QualityCoverage qc{};
    // Stays null in sample mode, where nothing is enrolled.
    EnrolContext* enrol = nullptr;
    char dir[FARFRR_PATH_SIZE] = {};

    // Also runs when Begin failed halfway, so the members start in an empty state that can be
    // released.
    ~CaptureRun() {
        TestFingerRelease(&slot);
        FreeImageDescs(&raw, &image);
        if (enrol != nullptr) (void)enrolDestroy(enrol);
    }

    // Checks, the test slots, the condition record and the finger's
    // directory (created and emptied). False: the mode ends with 0.
    bool Begin(FarFrrParam* param, const char* root) {
        logic = TestToolLogic();
        if (param == nullptr || !DeviceReady(logic)) {
            WQ_INVALID_PARAM();
            return false;
        }
        // Must come before any path is built: the name becomes part of a directory that is emptied
        // below, and a slash in it would lead elsewhere.
        if (FarFrrFingerNameValid(param) == 0) {
            WQ_LOGE("invalid finger name");
            return false;
        }
        condition = ToolAlloc(FARFRR_CONDITION_SIZE);
        // The allocation is tested first, so the slot is not armed when there is no condition
        // buffer.
        if (condition == nullptr || TestFingerArm(logic, 1, &slot) == 0) {
            WQ_INVALID_PARAM();
            return false;
        }
        // Finger 3 named "index" in sample mode gets "farfrrData/sample/3_index".
        if (FarFrrPath(dir, "%s/%d_%s", root, static_cast<int>(param->fingerId), param->fingerName) == 0) return false;
        WQ_LOGT("create dir: %s", dir);
        if (createMultiLevelDirectory(dir) != 0) {
            WQ_LOGE("create dir fail");
            return false;
        }
        WQ_LOGT("delete all file of %s", dir);
        // Frames from an earlier run with the same id and name are lost here, even if this run
        // stores none.
        deleteAllFile(dir);
        return true;
    }

    // One capture into raw and image with quality and coverage set. 1 done,
    // 0 to be asked again, -1 when the mode must end (no buffers, or the
    // logic stopped and no finger can come).
    int Capture(const char* prompt, u32 index, bool edgeBanner) {
        if (LogicSwitchToFdtUp(logic) == 0) {
            WQ_LOGE("switch to fdt_up error");
        }
        if (edgeBanner) {
            printf("\n=========================== 请调整手指继续录入边缘指纹 ============================\n\n");
        }
        // prompt serves as the format string, so it must hold exactly one int conversion.
        printf(prompt, static_cast<int>(index));
        // The prompt has no guarantee of leaving stdout's buffer on its own, and the wait below
        // can block for a long time.
        fflush(stdout);
        if (TestFingerWait(&slot, 0xFFFFFFFFu) == 0 && LogicStopping(logic) != 0) {
            WQ_LOGE("capture logic stopped, capture ends");
            return -1;
        }
        // A retry can arrive with the previous buffers still held, since the failure returns below
        // and the quality gate do not free them.
        FreeImageDescs(&raw, &image);
        if (initImageDescs(&raw, &image, logic->fpInfo, logic->otp) == 0) {
            WQ_INVALID_PARAM();
            return -1;
        }
        // The algorithm keeps process-wide state; the capture logic calls
        // it with this lock held.
        LogicLock lock(logic);
        if (logic->fpInterf->FpGetImage(logic->fpContext, raw.data, raw.byteCount) == 0) {
            // Never stored as a blank frame.
            WQ_LOGE("get image failed");
            printf("\n============ bad capture, try to clean your finger and the sensor ============\n\n");
            return 0;
        }
        // Acquire order keeps the later reads of slot.buffer from moving ahead of this load.
        u16 touchFlag = __atomic_load_n(&logic->testTouchFlag, __ATOMIC_ACQUIRE);
        // A missing or failing update is only logged, because the frame has already been read and
        // can still be used.
        if (logic->logicOps->Ops->UpdateFdtUpBase == nullptr ||
            logic->logicOps->Ops->UpdateFdtUpBase(logic, reinterpret_cast<u16*>(slot.buffer), touchFlag) == 0) {
            WQ_LOGE("update upbase error");
        }
        // The buffer is reused for every capture, so it is cleared to keep the previous frame's
        // values out of this one.
        memset(condition.get(), 0, FARFRR_CONDITION_SIZE);
        u32 word = 1;
        qc = QualityCoverage{};
        const u32 pre = AlgCallPreprocess(&raw, &word, condition.get(), nullptr, &image, &qc, 0, 0);
        if (pre != 0) {
            WQ_LOGE("preprocessor failed, error: 0x%x", pre);
            printf("\n============ bad capture, try to clean your finger and the sensor ============\n\n");
            return 0;
        }
        // Copied into the descriptor because the quality gate and the frame record read both
        // values from there, not from qc.
        image.quality = static_cast<u8>(qc.quality);
        image.coverage = static_cast<u8>(qc.coverage);
        return 1;
    }

    // The frame files of index i: record, BMP and CSV. The record's result.
    u32 WriteFrame(const FarFrrParam* param, u32 index, bool templateFrame) {
        char path[FARFRR_PATH_SIZE];
        const int id = static_cast<int>(param->fingerId);
        const int i = static_cast<int>(index);
        u32 written = 0;
        // Index 7 of finger 3 "index" gives "3_index_07.dat". Each of the three files is tried on
        // its own, so a failed one does not hold back the others.
        if (FarFrrPath(path, "%s/%d_%s_%02d.dat", dir, id, param->fingerName, i)) {
            // A template record needs its side block, so zeros are passed; a sample passes null
            // for both parts.
            u8 side[FARFRR_SIDE_BLOCK_SIZE] = {};
            written = writeOneFrameToFile(path, &image, &raw, templateFrame ? condition.get() : nullptr,
                                          templateFrame ? side : nullptr);
        }
        if (FarFrrPath(path, "%s/%d_%s_%02d.bmp", dir, id, param->fingerName, i)) {
            (void)dumpImageToBmpFile(path, image.data, image.width, image.height);
        }
        if (FarFrrPath(path, "%s/%d_%s_%02d.csv", dir, id, param->fingerName, i)) {
            (void)dumpImageToCsvFile(path, reinterpret_cast<const u16*>(raw.data), static_cast<u8>(raw.height),
                                     static_cast<u8>(raw.width));
        }
        return written;
    }
};

}  // namespace

extern "C" {

u32 FarFrrFingerNameValid(const FarFrrParam* param) {
    if (param == nullptr) return 0;
    const char* name = param->fingerName;
    const size_t length = strnlen(name, sizeof(param->fingerName));
    // A length equal to the array size means there is no terminator. That test stands before the
    // strcmp calls, which would otherwise read past the array.
    if (length == 0 || length == sizeof(param->fingerName) || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps negative char values away from isalnum, whose behaviour is undefined for
        // them. Excluding the slash keeps the name a single path component.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isascii(c) || !(isalnum(c) || c == '-' || c == '_' || c == '.')) return 0;
    }
    // The longest path of the finger: its template file below its directory.
    char path[FARFRR_PATH_SIZE];
    const int id = static_cast<int>(param->fingerId);
    // The path is built only to learn whether it fits; its text is not used.
    return FarFrrPath(path, "%s/%d_%s/%d_%s_%s.dat", FARFRR_TEMPLATE_ROOT, id, name, id, name, kTemplateWord);
}

// Decides and also counts: every call moves the counters, so it must run once per frame added to
// the enrolment. A call counts the touch either as tipped or as enrolled.
u32 IsNeedShowTip(const FarFrrParam* param, u32 overlay, u32 preOverlay) {
    WQ_ENTER();
    FarFrrTipState& s = g_farFrrTipState;
    s.touched = static_cast<u8>(s.touched + 1);
    // The number, from 1, that this touch would have as an enrolled frame. With 2 enrolled it is
    // 3, which lies inside a window of tipStart 3 to tipEnd 8.
    const u32 next = static_cast<u32>(s.enrolled) + 1u;
    // Too much overlap of either kind leads to a tip only inside the window, while tips remain and
    // fewer than tipStep came in a row. With tipStep 2, a third overlapping touch in a row is
    // counted as enrolled.
    const bool tip = param->tipStart <= next && next <= param->tipEnd &&
                     (overlay > param->maxOverlay || preOverlay > param->maxPreOverlay) && s.tipped < param->maxTip &&
                     s.cont_tipped_num < param->tipStep;
    if (tip) {
        WQ_LOGT("need to show tip.");
        s.cont_tipped_num = static_cast<u8>(s.cont_tipped_num + 1);
        s.tipped = static_cast<u8>(s.tipped + 1);
        s.last_tipped_num = s.touched;
    } else {
        // True for the first untipped touch right after a tipped one: if touch 5 was tipped and
        // touch 6 is not, the index moves on, from 3 back to 0.
        if (s.last_tipped_num != 0 && static_cast<u32>(s.last_tipped_num) + 1u == s.touched) {
            s.tipIndex = static_cast<u8>((s.tipIndex + 1u) % kTipKinds);
        }
        s.enrolled = static_cast<u8>(s.enrolled + 1);
        // An enrolled touch ends the run of tips, so the next overlap may use the full tipStep
        // again.
        s.cont_tipped_num = 0;
    }
    WQ_LOGT("nOverlay %d:%d, nPreOverlay %d:%d, template + max_tip %d:%d, start:end %d:%d, tip step %d, tip index %d, "
            "touched:enrolled:tipped %d:%d:%d, last_tipped_num %d, cont_tipped_num %d",
            static_cast<int>(overlay), static_cast<int>(param->maxOverlay), static_cast<int>(preOverlay),
            static_cast<int>(param->maxPreOverlay), static_cast<int>(param->templateFrames),
            static_cast<int>(param->maxTip), static_cast<int>(param->tipStart), static_cast<int>(param->tipEnd),
            static_cast<int>(param->tipStep), s.tipIndex, s.touched, s.enrolled, s.tipped, s.last_tipped_num,
            s.cont_tipped_num);
    if (tip) printf("\n======================== 请调整手指触摸区域以录入更多指纹 =========================\n\n");
    WQ_EXIT();
    return tip ? 1u : 0u;
}

u32 captureTemplate(FarFrrParam* param) {
    WQ_ENTER();
    g_farFrrTipState = FarFrrTipState{};
    CaptureRun run;
    if (!run.Begin(param, FARFRR_TEMPLATE_ROOT)) return 0;
    u32 samples = FARFRR_ENROL_SAMPLES;
    run.enrol = AlgCallEnrolStart(&samples);
    if (run.enrol == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Every tipped touch uses up a capture without raising the enrolled count, so the budget is
    // widened by maxTip: 12 frames and 3 tips allow 15. The sum is taken in 64 bits so that it
    // cannot wrap.
    const u64 captures = static_cast<u64>(param->templateFrames) + param->maxTip;
    run.enrol->target = static_cast<u16>(captures);
    // i advances only after a successful add, so a failed attempt repeats its index. The loop ends
    // when enough touches are enrolled or the budget is spent.
    for (u64 i = 0; i < captures && g_farFrrTipState.enrolled < param->templateFrames;) {
        // tipStart counts from 1 and i from 0, so tipStart 5 shows the banner at i = 4, again on
        // each retry of that index. Zero turns it off.
        const bool banner = param->tipStart != 0 && i == static_cast<u64>(param->tipStart) - 1u;
        const int got = run.Capture("Please touch the sensor for template: %d\n", static_cast<u32>(i), banner);
        if (got < 0) return 0;
        if (got == 0) continue;
        // Both values must be strictly above their limits. A rejected frame is neither stored nor
        // enrolled.
        if (!(run.image.coverage > FARFRR_MIN_COVERAGE && run.image.quality > FARFRR_MIN_QUALITY)) {
            printf("bad capture, quality=%d, coverage=%d\n", run.image.quality, run.image.coverage);
            continue;
        }
        (void)run.WriteFrame(param, static_cast<u32>(i), true);
        // The frame's files are already written here. If the add fails, the next attempt has the
        // same index and replaces them.
        u32 added = 0;
        {
            // The braces limit the lock to the algorithm call, leaving file writing and printing
            // outside it.
            LogicLock lock(run.logic);
            added = AlgCallEnrolAddImage(run.enrol, &run.image, run.condition.get(), nullptr, run.raw.data, 0,
                                         &run.qc);
        }
        FreeImageDescs(&run.raw, &run.image);
        if (added != 0) {
            WQ_LOGE("enrolAddImage failed, error: 0x%x", added);
            printf("enrolAddImage failed, error: 0x%x\n", added);
            continue;
        }
        (void)IsNeedShowTip(param, run.enrol->overlay, run.enrol->preOverlay);
        ++i;
    }
    TemplateHandle handle = nullptr;
    // Asked for even when the budget ran out before templateFrames touches were enrolled. The call
    // returns 0 on success.
    const u32 got = enrolGetTemplate(run.enrol, &handle);
    if (got != 0 || handle == nullptr) {
        WQ_LOGE("enrolGetTemplate failed, error: 0x%x", got);
        printf("enrolGetTemplate failed, error: 0x%x\n", got);
        return 0;
    }
    char path[FARFRR_PATH_SIZE];
    const int id = static_cast<int>(param->fingerId);
    u32 written = 0;
    if (FarFrrPath(path, "%s/%d_%s_%s.dat", run.dir, id, param->fingerName, kTemplateWord)) {
        written = writeWholeTemplateToFile(path, handle);
    }
    if (written == 0) WQ_LOGE("write template file failed");
    WQ_EXIT();
    return written;
}

// Stores every frame that preprocesses without error; unlike template mode it applies no quality
// gate, so weak touches stay in the sample set.
u32 captureSample(FarFrrParam* param) {
    WQ_ENTER();
    CaptureRun run;
    if (!run.Begin(param, FARFRR_SAMPLE_ROOT)) return 0;
    // Only the low 8 bits count: 300 gives 44 captures, and 256 gives none and returns 1 at once.
    const u32 count = param->sampleFrames & 0xFFu;
    for (u32 i = 0; i < count;) {
        const int got = run.Capture("Please touch the sensor for sample: %d\n", i, false);
        if (got < 0) return 0;
        if (got == 0) continue;
        (void)run.WriteFrame(param, i, false);
        FreeImageDescs(&run.raw, &run.image);
        ++i;
    }
    WQ_EXIT();
    return 1;
}

u32 libwqfp_farfrrtest(FarFrrParam* param) {
    WQ_ENTER();
    u32 result = 0;
    if (g_fpContextTools == nullptr || param == nullptr) {
        WQ_INVALID_PARAM();
    } else {
        // Tries the key before any finger is asked for, so a key failure shows up at the start.
        // The choice is not relied on later: each seal and open selects the key again.
        JvrSealLock();
        const s32 r = FarFrrSelectToolKey();
        JvrSealUnlock();
        if (r != 0) {
            WQ_LOGW("JvrInit failed with error code:0x%x.", static_cast<u32>(r));
            return 0;
        }
        switch (param->mode) {
            case FARFRR_MODE_CAPTURE_TEMPLATE:
                result = captureTemplate(param);
                break;
            case FARFRR_MODE_CAPTURE_SAMPLE:
                result = captureSample(param);
                break;
            case FARFRR_MODE_FAR:
                result = startFarTest(param);
                break;
            case FARFRR_MODE_FRR:
                result = startFrrTest(param);
                break;
            default:
                WQ_LOGE("unknown mode %u", param->mode);
                break;
        }
    }
    // Runs after every mode whether it succeeded or not, and also after a null parameter.
    DeleteFingerInfo();
    WQ_EXIT();
    return result;
}

}  // extern "C"

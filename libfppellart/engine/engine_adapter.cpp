// The engine adapter (engine_adapter.h). The algorithm is reached through
// the Alg*Interface call-throughs; the capture logic through its request
// functions. The enrolment progress, the samples still needed and the two
// clock readings are single library-wide values: one enrolment or
// identification runs at a time.
#include "engine/engine_adapter.h"

#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "PwrBtnShield/pwrbtn_shield.h"
#include "algorithm/EngineTvq.h"
#include "algorithm/template_node.h"
#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/logic_context.h"
#include "logic/logic_request.h"
#include "storage/storage_adapter.h"

namespace {

constexpr u8 kInitialNeeded = 12;
constexpr u8 kSampleFlagPreprocessed = ALG_SAMPLE_PREPROCESSED;
constexpr u8 kSampleFlagPov = ALG_SAMPLE_POV;
// Identify reads the account straight out of a node's bytes at this offset, so it follows the
// layout of TemplateNode.
constexpr u32 kAccountOffset = offsetof(TemplateNode, account);
constexpr u32 kAccountSize = TEMPLATE_NODE_ACCOUNT_SIZE;

// The engine's copy of the algorithm configuration and the values it
// exchanges with the algorithm adapter on every merge.
AlgConfig g_algConfig;
// Both are passed by address to the algorithm's merge and progress calls, and are reset by
// EAadapter_init and when a new enrolment is opened.
u8 g_progress = 0;
u8 g_needed = kInitialNeeded;
// Set by EAadapter_accept_sample and read by Identify, so a sample has to be accepted first for
// the elapsed time to mean anything.
struct timespec g_sampleStart;
struct timespec g_identifyEnd;

// A handle points to a small cell which in turn points to the record, hence the double
// indirection. NULL comes back both for a NULL handle and for a cell that holds no record.
EngineAdapter* Record(void* handle) {
    return handle != nullptr ? *static_cast<EngineAdapter**>(handle) : nullptr;
}

// A non-NULL result proves that ea and its context are non-NULL too. Several entry points test
// only this result before they use ea.
LogicContext* Logic(const EngineAdapter* ea) {
    return ea != nullptr && ea->context != nullptr ? ea->context->logicContext : nullptr;
}

// Passes NULL along in the same way, so Sample(Logic(ea)) can be tested once at the end of the
// chain.
const AlgSampleRecord* Sample(LogicContext* logic) {
    return logic != nullptr && logic->captureSample != nullptr ? &logic->captureSample->record : nullptr;
}

// The storage adapter's lock, held while a list it owns is walked (see the
// top of engine_adapter.h). Without a storage adapter there is nothing to
// hold.
class TemplatesLock {
public:
    // ctx->storage is a handle of the same shape as the engine's: a pointer to a cell that holds
    // the adapter. The mutex is taken here and kept until the object goes out of scope, which
    // covers early returns.
    explicit TemplatesLock(const FpContext* ctx) {
        StorageAdapter* sa = ctx != nullptr && ctx->storage != nullptr ? *static_cast<StorageAdapter**>(ctx->storage)
                                                                        : nullptr;
        mutex_ = sa != nullptr ? &sa->lock : nullptr;
        if (mutex_ != nullptr) pthread_mutex_lock(mutex_);
    }
    ~TemplatesLock() {
        if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
    }
    // A copy would unlock the same mutex a second time when destroyed.
    TemplatesLock(const TemplatesLock&) = delete;
    TemplatesLock& operator=(const TemplatesLock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// Narrows the stored size to the 32 bits that the algorithm calls take.
u32 NodeLength(const TemplateEntry* e) { return static_cast<u32>(e->size); }

const u8* Node(TemplateEntry* e) { return TemplateEntryNode(e); }

// The walk of one identification over `list` (count entries); the caller
// holds the storage lock when the storage owns the list.
s32 Identify(EngineAdapter* ea, TemplateEntry** list, u32 count, i32* result, i32* matchIndex) {
    FpContext* ctx = ea->context;
    LogicContext* logic = Logic(ea);
    const AlgSampleRecord* sample = Sample(logic);
    *matchIndex = -1;
    *result = 0;
    // No list counts as no match and returns 1, even while an enrolment is open, because this test
    // comes before the state check.
    if (list == nullptr) return 1;
    // An identification is refused between EAadapter_create_enroll and the commit or discard that
    // closes the enrolment.
    if (ea->enrolling != 0) {
        WQ_LOGE("invalid device state");
        return FP_ERR_BUSY;
    }
    WQ_LOGV("num_template:%d", static_cast<int>(count));
    const u32 imageType = sample != nullptr && (sample->flags & kSampleFlagPov) != 0 ? 1u : 0u;
    WQ_LOGT("image type:%d.", static_cast<int>(imageType));

    // A missing configuration or a configured 0 still gives one try, so the sample already
    // captured is compared at least once.
    const u32 tries = ctx->config != nullptr && ctx->config->identifyTries != 0 ? ctx->config->identifyTries : 1;
    s32 ret = 0;
    u32 matched = 0;
    u32 matchedIndex = 0;
    u32 triesUsed = 0;
    u32 stats[ALG_IDENTIFY_STATS] = {};
    for (u32 t = 0; t < tries && matched == 0; ++t) {
        ++triesUsed;
        // The first try uses the sample at hand; later ones ask the capture logic for another
        // image of the same type, passing the try number. A failed retrieval uses up its try and
        // compares nothing.
        if (t > 0) {
            const i32 r = ReqOnRetrieveImage(ctx, imageType, t);
            if (r != 0) {
                WQ_LOGE("ReqOnRetrieveImage failed with error code:0x%x.", static_cast<u32>(r));
                ret = 0;
                continue;
            }
        }
        for (u32 i = 0; i < count; ++i) {
            TemplateEntry* e = list[i];
            // An empty slot is still passed on, as a NULL node of length 0, so that i and count
            // keep matching positions in the list.
            const u8* node = e != nullptr ? Node(e) : nullptr;
            const u32 length = e != nullptr ? NodeLength(e) : 0;
            WQ_LOGT("[%d]identify template:%ld", static_cast<int>(i), static_cast<long>(length));
            u32 found = 0;
            const u32 code =
                AlgIdentifyFeatureSetInterface(node, length, &found, i, count, &matchedIndex, stats);
            WQ_LOGT("[%d]identify feature result:%d, match = %d", static_cast<int>(i), static_cast<int>(code),
                    static_cast<int>(found));
            // Each listed code overwrites the *result left by the template before it, so without a
            // match the caller sees the last listed outcome. Codes not listed leave *result and
            // ret as they were.
            switch (code) {
                case ALG_RC_BAD_NODE:
                case ALG_RC_BAD_CRC:
                case ALG_RC_NO_MATCH:
                case ALG_RC_OTHER_ALGORITHM:
                    *result = EA_RESULT_NO_MATCH;
                    ret = 1;
                    break;
                case ALG_RC_NO_MATCH_COVERAGE:
                    *result = EA_RESULT_LOW_COVERAGE;
                    ret = FP_ERR_SAMPLE_REJECTED;
                    break;
                case ALG_RC_NO_MATCH_QUALITY:
                    *result = EA_RESULT_LOW_QUALITY;
                    ret = FP_ERR_SAMPLE_REJECTED;
                    break;
                default:
                    break;
            }
            // Tested after the switch, so that a match overrides whatever the code of the same
            // call has just put into *result and ret.
            if (found != 0) {
                matched = 1;
                *result = EA_RESULT_MATCH;
                ret = 0;
            }
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &g_identifyEnd);
    WQ_LOGV("End time : %ld:%ld", static_cast<long>(g_identifyEnd.tv_sec), static_cast<long>(g_identifyEnd.tv_nsec));
    // The span starts when the sample was accepted, so it includes every try and the retrieval of
    // further images, not just the comparisons.
    ea->identifyMs = LogicElapsedMs(&g_sampleStart, &g_identifyEnd);
    WQ_LOGI("Identify elapsed time :%ld ms", static_cast<long>(ea->identifyMs));

    // matchedIndex is filled in by the algorithm, not taken from i. The range is tested first, so
    // the list is not read past its end, and the account lookup below can rely on a non-NULL
    // entry.
    if (matched != 0 && (matchedIndex >= count || list[matchedIndex] == nullptr)) {
        // A match must name one of the templates handed over.
        WQ_LOGE("matched index %d out of the list", static_cast<int>(matchedIndex));
        matched = 0;
        *result = EA_RESULT_NO_MATCH;
        ret = 1;
    }
    if (matched != 0) {
        const char* account = reinterpret_cast<const char*>(Node(list[matchedIndex]) + kAccountOffset);
        // With checkAccount set, the matched template must belong to the account already in the
        // context, and a different one turns the match into a no-match. Without it, the context
        // takes over the account of the matched template. *matchIndex is set only when the match
        // stands; otherwise it keeps its initial -1.
        if (ctx->checkAccount != 0) {
            if (strncmp(account, ctx->account, kAccountSize) != 0) {
                WQ_LOGW("account info not match.");
                matched = 0;
                *result = EA_RESULT_NO_MATCH;
                ret = 1;
            } else {
                *matchIndex = static_cast<i32>(matchedIndex);
            }
        } else {
            memcpy(ctx->account, account, kAccountSize);
            // The copied field may fill its whole width without a terminator; the last byte is
            // given up so that ctx->account is a proper string.
            ctx->account[kAccountSize - 1] = '\0';
            *matchIndex = static_cast<i32>(matchedIndex);
        }
    }
    // After a match the context is left alone, because EAadapter_check_template_study may still
    // fetch an updated template from it.
    if (matched == 0) {
        // A study node of a refused or absent match must not be taken as
        // an update by a later identification.
        (void)AlgClearContextInterface();
    }

    // A match at index 2 is reported as 3 compared templates; without a match the whole list
    // counts, so 5 entries give 5.
    const u32 compared = matched != 0 ? matchedIndex + 1 : count;
    const char* kind = imageType != 0 ? "pov identify" : "general identify";
    const u32 captureMs = logic != nullptr ? logic->captureMs : 0;
    const u32 preprocessMs = logic != nullptr ? logic->preprocessMs : 0;
    WQ_LOGI("[%d] Identify Result:%s, CaptureTime:%dms, PreprocessTime:%dms, CompareTime:%dms, algo_ret:%d, "
            "score:%d, update_flag:%d, Quality:%d, Coverage:%d, recordCount:%d, CompareCount:%d, TriedCount:%d, %s",
            EA_EVENT_IDENTIFY, matched != 0 ? "Matched" : "Not-Matched", static_cast<int>(captureMs),
            static_cast<int>(preprocessMs), static_cast<int>(ea->identifyMs),
            static_cast<int>(stats[ALG_IDENTIFY_STAT_RESULT]), static_cast<int>(stats[ALG_IDENTIFY_STAT_SCORE]),
            static_cast<int>(stats[ALG_IDENTIFY_STAT_STUDY]), static_cast<int>(stats[ALG_IDENTIFY_STAT_QUALITY]),
            static_cast<int>(stats[ALG_IDENTIFY_STAT_COVERAGE]), static_cast<int>(count), static_cast<int>(compared),
            static_cast<int>(triesUsed), kind);
    LogReportEvent(7,
                   "[%d] Identify Result:%s, CaptureTime:%dms, PreprocessTime:%dms, CompareTime:%dms, algo_ret:%d, "
                   "score:%d, update_flag:%d, Quality:%d, Coverage:%d, recordCount:%d, CompareCount:%d, "
                   "TriedCount:%d, %s",
                   EA_EVENT_IDENTIFY, matched != 0 ? "Matched" : "Not-Matched", static_cast<int>(captureMs),
                   static_cast<int>(preprocessMs), static_cast<int>(ea->identifyMs),
                   static_cast<int>(stats[ALG_IDENTIFY_STAT_RESULT]), static_cast<int>(stats[ALG_IDENTIFY_STAT_SCORE]),
                   static_cast<int>(stats[ALG_IDENTIFY_STAT_STUDY]),
                   static_cast<int>(stats[ALG_IDENTIFY_STAT_QUALITY]),
                   static_cast<int>(stats[ALG_IDENTIFY_STAT_COVERAGE]), static_cast<int>(count),
                   static_cast<int>(compared), static_cast<int>(triesUsed), kind);
    WQ_LOGT("hr:%d", static_cast<int>(ret));
    return ret;
}

}  // namespace

extern "C" {

// Bytes 0 to 7 hold the time in nanoseconds, high byte first; bytes 8 to 15 hold a value from
// random(), low byte first; bytes 16 to 31 stay zero. For 1 second and 2 nanoseconds the time is
// 1000000002 = 0x3B9ACA02, so bytes 4 to 7 are 3B 9A CA 02.
void EAadapter_make_uuid(u64 seconds, u64 nanoseconds, u8 uuid[32]) {
    const u64 t = seconds * 1000000000ull + nanoseconds;
    memset(uuid, 0, 32);
    for (int i = 0; i < 8; ++i) uuid[i] = static_cast<u8>(t >> (56 - 8 * i));
    srandom(static_cast<unsigned>(t & 0xFFFFFFFFu));
    const u64 r = static_cast<u64>(random());
    for (int i = 0; i < 8; ++i) uuid[8 + i] = static_cast<u8>(r >> (8 * i));
}

s32 EAadapter_create(void** handle) {
    WQ_ENTER();
    if (handle == nullptr) return EA_HANDLE_NULL;
    EngineAdapter** cell = static_cast<EngineAdapter**>(galloc0(sizeof(EngineAdapter*)));
    EngineAdapter* ea = static_cast<EngineAdapter*>(galloc0(sizeof(EngineAdapter)));
    // Both allocations are checked together, and *handle is written only once both exist, so a
    // failed call leaves the caller's handle unchanged.
    if (cell == nullptr || ea == nullptr) {
        gfree(cell);
        gfree(ea);
        return FP_ERR_INVALID_PARAM;
    }
    *cell = ea;
    *handle = cell;
    WQ_EXIT();
    return FP_OK;
}

// Takes the address of the handle so that it can be cleared: a second call through the same
// variable then returns EA_HANDLE_NULL. The template list is borrowed and is not freed here.
s32 EAadapter_free(void** handle) {
    WQ_ENTER();
    if (handle == nullptr || *handle == nullptr) return EA_HANDLE_NULL;
    EngineAdapter** cell = static_cast<EngineAdapter**>(*handle);
    if (EngineAdapter* ea = *cell) {
        // An open enrolment is finished before the algorithm context it runs in is released.
        if (ea->enrolling != 0) (void)AlgEnrollFinishInterface();
        ea->enrolling = 0;
        (void)AlgFreeContextInterface();
        gfree(ea);
    }
    gfree(cell);
    *handle = nullptr;
    WQ_EXIT();
    return FP_OK;
}

// May be called again on the same handle: the algorithm configuration is built on the first
// successful pass only, while the counters, the algorithm context and the template list are set up
// on every call.
s32 EAadapter_init(void* handle, FpContext* context, const u8* startRecord) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || context == nullptr || startRecord == nullptr) {
        WQ_INVALID_PARAM();
        return FP_ERR_INVALID_PARAM;
    }
    ea->context = context;
    AlgStartParams start;
    // startRecord is a plain byte pointer with no promised alignment, so it is copied rather than
    // cast. It must supply at least sizeof(AlgStartParams) bytes.
    memcpy(&start, startRecord, sizeof(start));
    if (ea->inited == 0) {
        AlgoConfig* cfg = AlgoConfigGetInstance();
        if (cfg->CreateAlgConfig(&start, 1, context->config) == 0) {
            // Zero thresholds would accept anything: such a chip is refused.
            WQ_LOGE("chip type %d has no algorithm configuration; the device is not usable",
                    static_cast<int>(start.sensortype));
            return FP_ERR_LOADER;
        }
        (void)cfg->GetAlgConfig(&g_algConfig);
        ea->enrolling = 0;
        ea->sensorType = start.sensortype;
    }
    // Set before the algorithm context is created, so a call repeated after a failure there reuses
    // the configuration already held in g_algConfig.
    ea->inited = 1;
    ea->templatesLoaded = 0;
    ea->identifyMs = 0;
    const u8 samples = context->config != nullptr ? context->config->enrolSamples : 0;
    // Only the low byte is replaced by the configured sample count: 0x0214 with 10 samples becomes
    // 0x020A. This has to precede the creation of the context, which is given g_algConfig.
    g_algConfig.settings.GeneralSamples = (g_algConfig.settings.GeneralSamples & ~0xFFull) | samples;
    g_progress = 0;
    g_needed = kInitialNeeded;
    const u32 created = AlgCreateContextInterface(&g_algConfig, sizeof(g_algConfig), 0);
    if (created != ALG_RC_OK) {
        WQ_LOGE("create algorithm context failed: 0x%x", created);
        WQ_FAILED();
        return FP_ERR_LOADER;
    }
    s32 r;
    {
        // EAadapter_load_templates takes no lock itself. Holding it here keeps the list pointer
        // and its count a matching pair while both are read from the context.
        TemplatesLock lock(context);
        r = EAadapter_load_templates(handle, context->templateList, context->templateCount);
    }
    if (r < 0) WQ_FAILED();
    WQ_EXIT();
    return r;
}

s32 EAadapter_load_templates(void* handle, TemplateEntry** list, u32 count) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr) return FP_ERR_INVALID_PARAM;
    // A NULL list has the same effect as EAadapter_unload_templates and is not an error.
    if (list == nullptr) {
        ea->templates = nullptr;
        ea->templateCount = 0;
        ea->templatesLoaded = 0;
        return FP_OK;
    }
    // Only the pointer is kept. The list and its entries stay the property of the caller and must
    // outlive their use here, until they are unloaded or replaced.
    ea->templates = list;
    ea->templateCount = count;
    ea->templatesLoaded = 1;
    WQ_EXIT();
    return FP_OK;
}

s32 EAadapter_unload_templates(void* handle) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr) return FP_ERR_INVALID_PARAM;
    ea->templatesLoaded = 0;
    ea->templates = nullptr;
    ea->templateCount = 0;
    WQ_EXIT();
    return FP_OK;
}

// Files the request first and then starts the capture, so that a completion finds a request to
// complete. An asynchronous call returns once the capture has started; a synchronous one blocks
// until the capture is done or cancelled.
s32 EAadapter_capture_data(void* handle, u8 type, EngineCallback callback, u32 asynchronous) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    // An asynchronous caller has no other way to learn of the end of the capture, so it must
    // supply a callback. For a synchronous call a callback is ignored.
    if (handle == nullptr || (asynchronous != 0 && callback == nullptr)) {
        WQ_LOGW("invalid parameter.");
        return FP_ERR_INVALID_PARAM;
    }
    LogicContext* logic = Logic(ea);
    if (logic == nullptr) return FP_ERR_INVALID_PARAM;
    if (logic->captureSample == nullptr) {
        WQ_LOGW("the capture sample is NULL.");
        return FP_ERR_INVALID_PARAM;
    }
    // A cancel ends the request it was meant for, not the next one.
    __atomic_store_n(&ea->cancelled, 0u, __ATOMIC_RELEASE);
    (void)LogicFileRequest(logic, type, asynchronous != 0 ? callback : nullptr);
    // ReqOnCaptureData reports success as non-zero, the opposite of ReqOnRetrieveImage, which
    // Identify checks against 0.
    s32 r = ReqOnCaptureData(ea->context) != 0 ? FP_OK : FP_ERR_LOADER;
    if (r != FP_OK) {
        // Refused: nothing will complete it, so it is no longer pending.
        // (The event it sets has no waiter: the next filing resets it.)
        (void)LogicCancelRequest(logic);
    } else if (asynchronous == 0) {
        // The wait has no time limit. Completion and cancellation both wake it, so the cancelled
        // flag is read afterwards to tell them apart; the acquire load pairs with the release
        // store in EAadapter_cancel_capture.
        if (WaitForSingleObject(logic->captureDoneEvent, WQ_INFINITE) != 0) {
            WQ_LOGE("wait finger down timeout");
            r = FP_ERR_FINGER_TIMEOUT;
        } else if (__atomic_load_n(&ea->cancelled, __ATOMIC_ACQUIRE) != 0) {
            WQ_LOGE("cancel pending request");
            r = FP_ERR_LOADER;
        }
    }
    WQ_LOGV("hr: 0x%d", static_cast<int>(r));
    return r;
}

// Checks the current sample and hands it to the algorithm. It has to run before a merge or an
// identification of that sample. *result is written only when the sample is refused.
s32 EAadapter_accept_sample(void* handle, u8 type, i32* result) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    LogicContext* logic = Logic(ea);
    const AlgSampleRecord* sample = Sample(logic);
    if (sample == nullptr || result == nullptr) return FP_ERR_INVALID_PARAM;
    // Start of the time that Identify later reports as the comparison time.
    clock_gettime(CLOCK_MONOTONIC, &g_sampleStart);
    // A sample without this flag is refused at once and is not handed to the algorithm.
    if ((sample->flags & kSampleFlagPreprocessed) == 0) {
        WQ_LOGW("preprocess failed");
        *result = EA_RESULT_NOT_PREPROCESSED;
        return FP_ERR_SAMPLE_REJECTED;
    }
    s32 r = FP_OK;
    // The two thresholds apply to enrolment only; samples for other requests are judged later by
    // the algorithm's return codes. A sample refused here is still passed to
    // AlgFormatImageInterface below.
    if (type == EA_REQUEST_ENROL) {
        const u32 coverage = sample->coverage;
        const u32 quality = sample->quality;
        // Coverage is tested before quality, so a sample that fails both is reported for its
        // coverage. A value equal to the minimum passes: with a minimum of 60, 59 is refused and
        // 60 is accepted.
        if (coverage < g_algConfig.settings.minImageCoverage) {
            WQ_LOGT("now coverage : %d minImageCoverage: %d", static_cast<int>(coverage),
                    static_cast<int>(g_algConfig.settings.minImageCoverage));
            *result = EA_RESULT_LOW_COVERAGE;
            r = FP_ERR_SAMPLE_REJECTED;
        } else if (quality < g_algConfig.settings.minImageQuality) {
            WQ_LOGT("now quality: %d minImageQuality: %d", static_cast<int>(quality),
                    static_cast<int>(g_algConfig.settings.minImageQuality));
            *result = EA_RESULT_NOT_PREPROCESSED;
            r = FP_ERR_SAMPLE_REJECTED;
        }
    }
    (void)AlgFormatImageInterface(sample);
    WQ_LOGV("hr: 0x%d", static_cast<int>(r));
    return r;
}

s32 EAadapter_create_enroll(void* handle) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr) return FP_ERR_INVALID_PARAM;
    // Opening an enrolment twice is harmless to the caller: the running one goes on and its
    // progress is kept.
    if (ea->enrolling != 0) {
        WQ_LOGW("Enrollment in progress already");
        return FP_OK;
    }
    const u32 hr = AlgEnrollstartInterface();
    g_progress = 0;
    g_needed = kInitialNeeded;
    ea->enrolling = 1;
    WQ_LOGT("hr:%x", hr);
    return FP_OK;
}

// Adds the accepted sample to the open enrolment: merge it, ask whether a template is complete,
// then refresh the progress. Even when complete, the enrolment stays open until
// EAadapter_commit_enroll or EAadapter_discard_enroll closes it.
s32 EAadapter_update_enroll(void* handle, i32* result, u32* progress) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || result == nullptr) return FP_ERR_INVALID_PARAM;
    if (ea->enrolling == 0) {
        WQ_LOGE("invalid device state");
        return FP_ERR_BUSY;
    }
    u32 tip = 0;
    const u32 merge = AlgMergeFeatureInterface(&g_progress, &g_needed, &tip);
    // ALG_RC_TIP also means that the sample was merged; it merely brings a hint for the user in
    // tip. Any other code ends the call before the enrolment status is updated.
    if (merge != ALG_RC_OK && merge != ALG_RC_TIP) {
        WQ_FAILED();
        if (progress != nullptr) *progress = g_progress;
        // In the not-ready case *result is left unwritten, so the caller has to go by the return
        // value.
        if (merge == ALG_RC_NOT_READY || merge == 1) return EA_MERGE_NOT_READY;
        *result = EA_RESULT_REFUSED;
        return FP_ERR_SAMPLE_REJECTED;
    }
    const u32 status = AlgUpdateEnrollstatusInterface();
    s32 r = FP_OK;
    bool complete = false;
    // Only ALG_RC_OK completes the enrolment; needing more samples is a normal outcome that keeps
    // r at FP_OK.
    if (status == ALG_RC_OK) {
        complete = true;
    } else if (status == ALG_RC_MORE_SAMPLES) {
        *result = EA_ENROL_MORE_SAMPLES;
    } else if (status == 0xFF000001u) {
        WQ_FAILED();
        *result = EA_RESULT_REFUSED;
        r = FP_ERR_SAMPLE_REJECTED;
    } else {
        // No serialised template came of it: not a finished enrolment.
        WQ_LOGE("enroll status 0x%x", status);
        WQ_FAILED();
        r = FP_ERR_WRONG_STATE;
    }
    (void)AlgQueryProgressInterface(&g_progress, &g_needed);
    // The algorithm's own percentage is corrected so that 100 and a finished template go together:
    // if it reports 100 while more samples are needed, the caller sees 99.
    if (complete) {
        *result = 0;
        g_progress = 100;
    } else {
        // The tip replaces EA_ENROL_MORE_SAMPLES as the more specific answer, but must not hide an
        // error, hence the test of r.
        if (merge == ALG_RC_TIP && r == FP_OK) *result = static_cast<i32>(tip);
        // Only a serialised template makes 100.
        if (g_progress >= 100) g_progress = 99;
    }
    if (progress != nullptr) *progress = g_progress;
    WQ_LOGV("hr: %d", static_cast<int>(r));
    return r;
}

// Compares the enrolment in progress with the templates set by EAadapter_load_templates, not with
// the list in the context.
s32 EAadapter_check_duplicate(void* handle, u32* duplicate) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || duplicate == nullptr) return FP_ERR_INVALID_PARAM;
    if (ea->enrolling == 0) return FP_ERR_WRONG_STATE;
    *duplicate = 0;
    // Held until return, so that the storage cannot change the entries during the walk.
    TemplatesLock lock(ea->context);
    // With nothing to compare against, the answer is success with *duplicate at 0.
    if (ea->templatesLoaded == 0 || ea->templates == nullptr || ea->templateCount == 0 || ea->templates[0] == nullptr) {
        return FP_OK;
    }
    // The walk ends at the first empty slot, so the loaded entries have to be packed at the front
    // of the list.
    for (u32 i = 0; i < ea->templateCount && ea->templates[i] != nullptr; ++i) {
        TemplateEntry* e = ea->templates[i];
        const u32 code = AlgCheckForDuplicateInterface(Node(e), NodeLength(e));
        WQ_LOGI("CheckForDuplicate:0x%x", code);
        // Either code counts as a duplicate, and the first one settles the answer.
        if (code == 0xFF7FFFF7u || code == ALG_RC_DUPLICATE) {
            *duplicate = 1;
            break;
        }
    }
    WQ_EXIT();
    return FP_OK;
}

// On entry *size is the capacity of node, on success the length written. Both node and *size are
// left unchanged on failure.
s32 EAadapter_commit_enroll(void* handle, u8* node, u64* size) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || node == nullptr || size == nullptr || *size == 0) return FP_ERR_INVALID_PARAM;
    if (ea->enrolling == 0) return FP_ERR_WRONG_STATE;
    // The returns from here to the allocation keep the enrolment open, so a caller whose buffer is
    // too small can try again with a larger one or discard.
    const u32 templateSize = AlgGetTemplateSizeInterface(ALG_KIND_ENROL, nullptr);
    WQ_LOGT("TemplateBlobSize:%ld", static_cast<long>(templateSize));
    if (templateSize == 0) {
        WQ_LOGE("no finished enrolment to commit");
        return FP_ERR_LOADER;
    }
    if (templateSize > *size) return FP_ERR_BUFFER_TOO_SMALL;
    // The template is built in a buffer of its own, so a commit that fails halfway leaves nothing
    // in the caller's node.
    u8* buffer = static_cast<u8*>(galloc0(templateSize));
    if (buffer == nullptr) return FP_ERR_NO_MEMORY;

    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The record starts out zeroed; the only part filled in here is the identifier made from the
    // current time.
    u8 record[ALG_COMMIT_RECORD_SIZE] = {};
    EAadapter_make_uuid(static_cast<u64>(now.tv_sec), static_cast<u64>(now.tv_nsec),
                        record + ALG_COMMIT_UUID_OFFSET);
    u32 stats[ALG_COMMIT_STATS] = {};
    const u32 committed =
        AlgCommitTemplateInterface(buffer, templateSize, ALG_KIND_ENROL, record, sizeof(record), stats);
    s32 r = FP_OK;
    if (committed != ALG_RC_OK) {
        // Nothing was built: the caller must not take the buffer as a template.
        WQ_LOGE("commit template failed: 0x%x", committed);
        r = FP_ERR_LOADER;
    } else {
        (void)ReqOnUpdateCaliData(ea->context, 1);
        memcpy(node, buffer, templateSize);
        *size = templateSize;
    }
    (void)AlgEnrollFinishInterface();
    // Reached after a failed commit as well: once the commit has been tried, the enrolment is over
    // and another attempt needs a new EAadapter_create_enroll.
    ea->enrolling = 0;
    gfree(buffer);
    WQ_LOGI("[%d] Commit Enrollment: return 0x%x, coverage:%d, quality: %d, preoverlay: %d overlay: %d, "
            "TemplateSize:%d, DownCnt:%d",
            EA_EVENT_COMMIT, static_cast<u32>(r), static_cast<int>(stats[ALG_COMMIT_STAT_COVERAGE]),
            static_cast<int>(stats[ALG_COMMIT_STAT_QUALITY]), static_cast<int>(stats[ALG_COMMIT_STAT_PREOVERLAY]),
            static_cast<int>(stats[ALG_COMMIT_STAT_OVERLAY]), static_cast<int>(stats[ALG_COMMIT_STAT_SIZE]),
            static_cast<int>(stats[ALG_COMMIT_STAT_SAMPLES]));
    LogReportEvent(6,
                   "[%d] Commit Enrollment: return 0x%x, coverage:%d, quality: %d, preoverlay: %d overlay: %d, "
                   "TemplateSize:%d, DownCnt:%d",
                   EA_EVENT_COMMIT, static_cast<u32>(r), static_cast<int>(stats[ALG_COMMIT_STAT_COVERAGE]),
                   static_cast<int>(stats[ALG_COMMIT_STAT_QUALITY]),
                   static_cast<int>(stats[ALG_COMMIT_STAT_PREOVERLAY]),
                   static_cast<int>(stats[ALG_COMMIT_STAT_OVERLAY]), static_cast<int>(stats[ALG_COMMIT_STAT_SIZE]),
                   static_cast<int>(stats[ALG_COMMIT_STAT_SAMPLES]));
    return r;
}

s32 EAadapter_discard_enroll(void* handle) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr) return FP_ERR_INVALID_PARAM;
    // Unlike opening twice, discarding with no open enrolment is an error. The progress values are
    // left alone, as the next enrolment resets them.
    if (ea->enrolling == 0) return FP_ERR_WRONG_STATE;
    (void)AlgEnrollFinishInterface();
    ea->enrolling = 0;
    WQ_EXIT();
    return FP_OK;
}

s32 EAadapter_identify_loaded(void* handle, i32* result, i32* matchIndex) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || ea->context == nullptr || result == nullptr || matchIndex == nullptr) {
        return FP_ERR_INVALID_PARAM;
    }
    // Held for the whole identification, including the retrieval of further images, so storage
    // work that needs this lock waits until it ends.
    TemplatesLock lock(ea->context);
    return Identify(ea, ea->context->templateList, ea->context->templateCount, result, matchIndex);
}

// Works on a list supplied by the caller and takes no lock. If the storage adapter owns that list,
// the caller must already hold its lock.
s32 EAadapter_identify_featureset(void* handle, TemplateEntry** list, u32 count, i32* result, i32* matchIndex) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || ea->context == nullptr || result == nullptr || matchIndex == nullptr) {
        return FP_ERR_INVALID_PARAM;
    }
    if (list == nullptr) {
        *matchIndex = -1;
        return 1;
    }
    return Identify(ea, list, count, result, matchIndex);
}

// Meant to follow a successful identification, since Identify clears the algorithm context after
// any other outcome. *updated tells whether buffer was filled; FP_OK alone does not.
s32 EAadapter_check_template_study(void* handle, u32* updated, u8* buffer, u64 capacity) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    if (ea == nullptr || updated == nullptr || buffer == nullptr) return FP_ERR_INVALID_PARAM;
    *updated = 0;
    u8 needsUpdate = 0;
    const u32 size = AlgGetTemplateSizeInterface(ALG_KIND_STUDY, &needsUpdate);
    WQ_LOGT("templatesize:%d needupdate:%s", static_cast<int>(size), needsUpdate != 0 ? "Yes" : "No");
    if (size == 0 || needsUpdate == 0) return FP_OK;
    // The capacity is compared with the offset first, because the subtraction is unsigned and
    // would wrap to a huge value for a smaller buffer.
    if (capacity < FP_TEMPLATE_NODE_OFFSET || size > capacity - FP_TEMPLATE_NODE_OFFSET) {
        WQ_LOGE("updated template of %d bytes does not fit", static_cast<int>(size));
        (void)AlgClearContextInterface();
        return FP_ERR_BUFFER_TOO_SMALL;
    }
    u8* node = static_cast<u8*>(galloc(size));
    // An update is optional, so lack of memory is not an error: *updated stays 0 and the stored
    // template remains in use.
    if (node == nullptr) return FP_OK;
    if (AlgCommitTemplateInterface(node, size, ALG_KIND_STUDY, nullptr, 0, nullptr) == ALG_RC_OK) {
        (void)ReqOnUpdateCaliData(ea->context, 1);
        // The buffer begins with the size as 64 bits, and the node follows at
        // FP_TEMPLATE_NODE_OFFSET. Both are copied only after the commit succeeded; memcpy also
        // avoids any demand on the buffer's alignment.
        const u64 size64 = size;
        memcpy(buffer, &size64, sizeof(size64));
        memcpy(buffer + FP_TEMPLATE_NODE_OFFSET, node, size);
        *updated = 1;
    }
    gfree(node);
    WQ_EXIT();
    return FP_OK;
}

s32 EAadapter_cancel_capture(void* handle) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    LogicContext* logic = Logic(ea);
    if (logic == nullptr) return FP_ERR_INVALID_PARAM;
    // Stored before the waiter is woken. In the other order EAadapter_capture_data could wake,
    // still read 0 and take the cancelled capture for a completed one.
    __atomic_store_n(&ea->cancelled, 1u, __ATOMIC_RELEASE);
    (void)LogicCancelRequest(logic);  // clears the pending flag and wakes a waiter
    PwrBtnShieldOpsInForce()->SetFlag(1);
    WQ_EXIT();
    return FP_OK;
}

// The capture time is the logic's lastDownMs, not the captureMs that Identify logs. The
// identification time is that of the latest run, or 0 if there has been none since EAadapter_init.
s32 EAadapter_get_metrics(void* handle, u32* captureMs, u32* identifyMs) {
    EngineAdapter* ea = Record(handle);
    LogicContext* logic = Logic(ea);
    if (logic == nullptr || captureMs == nullptr || identifyMs == nullptr) return FP_ERR_INVALID_PARAM;
    *captureMs = logic->lastDownMs;
    *identifyMs = ea->identifyMs;
    return FP_OK;
}

// There is no synchronous form, so the callback is mandatory; the call files the request and
// returns without waiting for the finger to lift.
s32 EAadapter_request_fingerup(void* handle, EngineCallback callback) {
    WQ_ENTER();
    EngineAdapter* ea = Record(handle);
    LogicContext* logic = Logic(ea);
    if (logic == nullptr || callback == nullptr) return FP_ERR_INVALID_PARAM;
    (void)LogicRequestFingerUp(logic, callback);
    WQ_EXIT();
    return FP_OK;
}

}  // extern "C"

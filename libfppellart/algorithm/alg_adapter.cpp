// The algorithm adapter's context and operations (alg_adapter.h).
//
// One context per process. Every operation takes the adapter's lock and works
// on the context through the helpers below; the algorithm core is reached
// only through the AlgCall* call-throughs and the matching API.
//
// Ownership: the context owns its configuration copy, the formatted sample
// (an 8-bit AlgImage with its pixels and a copy of the raw frame), the
// enrolment context, the serialised enrolment template, the last built node
// (the study node of a matching identification) and, during one
// identification, the unpacked templates and node heads of its slots.
#include "algorithm/alg_adapter.h"

#include <string.h>

#include "algorithm/alg_calls.h"
#include "algorithm/alg_internal.h"
#include "algorithm/template_node.h"
#include "common/wq_crc.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

constexpr u32 kHeadSize = TEMPLATE_NODE_PAYLOAD_OFFSET;  // the node's head before its payload
constexpr u32 kWorkBufferSize = 19800;
constexpr u32 kVersionSize = 64;
// Keeps header and payload together within FP_TEMPLATE_NODE_MAX, and so keeps the sum in BuildNode
// from overflowing.
constexpr u32 kMaxPayload = FP_TEMPLATE_NODE_MAX - TEMPLATE_NODE_HEADER_SIZE;
constexpr u32 kMergeFailed = 131;  // enrolAddImage: the merge failed
// The shortest commit record that still holds the whole UUID.
constexpr u32 kUuidEnd = ALG_COMMIT_UUID_OFFSET + TEMPLATE_NODE_UUID_SIZE;

// The tip decision's state over one enrolment.
struct TipState {
    u8 lastTippedNum;  // touched count of the last tipped sample (0: none)
    u8 contTippedNum;  // tips in a row
    u8 tipIndex;       // tip code to show next
    // Index into tipCodes of the last tip shown; kept apart because tipIndex may have moved on
    // since.
    u8 lastTipIndex;
    u8 tipped;         // tips shown
    u8 touched;        // samples merged with a tip decision
    u8 enrolled;       // samples merged without a tip
    u8 reserved;
};

struct AlgContext {
    u8 initialised;
    // Stays 1 when a failed merge drops the enrolment context. MergeFeature recognises that pair,
    // enrolling set and enrolment null, and starts the enrolment again.
    u8 enrolling;
    AlgConfig* config;
    u32 configSize;
    u8 uuid[TEMPLATE_NODE_UUID_SIZE];  // of the enrolment being committed
    char version[kVersionSize];        // the algorithm's version text
    // Part of the size that GetTemplateSize reports and taken off again in CommitTemplate, so the
    // two must treat it alike.
    u16 headerAllowance;               // 0
    TipState tip;
    u32 sumCoverage;  // over the merged samples
    u32 sumQuality;
    u32 sumPreOverlay;
    u32 sumOverlay;
    u32 studyReady;  // the node is the study node of a matching identification
    EnrolContext* enrolment;
    AlgImage* sample;  // the formatted sample; its rawCopy is the raw frame's copy
    u8* serialised;    // the enrolment's serialised template
    u32 serialisedSize;
    u8* node;  // the last built node
    u32 nodeSize;
    u8 condition[IMAGE_CONDITION_RECORD_SIZE];  // of the formatted sample
    // kWorkBufferSize bytes, lent to the merge and, while liveness is on, handed out by
    // AlgGetContextBuffers.
    u8* work;
    u64 opaque;
    u32 sensorTypeCode;  // the model's sensor type code
    // One identification: a slot per stored node.
    TemplateHandle* unpacked;  // NULL where the node was bad
    u8* heads;                 // slotCount x TEMPLATE_NODE_HEADER_SIZE bytes
    u32 slotCount;
};

// Read and replaced with the adapter's lock held. A pointer taken from it is good just as long as
// that lock is kept, since another thread may replace or free the context afterwards.
AlgContext* g_context = nullptr;

using Lock = std::lock_guard<std::recursive_mutex>;

AlgContext* Ready() {
    if (g_context == nullptr) {
        WQ_LOGE("gContext is NULL");
        return nullptr;
    }
    if (g_context->initialised == 0) {
        WQ_LOGE("SUPERCLASS->IsLogicInit is NULL");
        return nullptr;
    }
    return g_context;
}

// An empty payload has checksum 0 by definition here. Building and checking a node both come
// through this function, so they agree on that case.
u32 PayloadCrc(const u8* payload, u32 size) { return size != 0 ? Crc32Calc(payload, size) : 0; }

// An algorithm code as a negative number: minus the code, or the code
// itself when it reads negative already (0x8000xxxx).
i32 NegativeCode(u32 code) {
    // Lets an error share one signed value with a match index, which is 0 or more. Code 129
    // becomes -129; 0x80000001 already reads as -2147483647 and is kept, because negating it would
    // make it positive.
    const i32 value = static_cast<i32>(code);
    return value < 0 ? value : -value;
}

// Copies the head out because a stored node is a plain byte buffer with no promised alignment. The
// caller must have checked the length first.
TemplateNode ReadHead(const u8* node) {
    TemplateNode head;
    memcpy(&head, node, sizeof(head));
    return head;
}

// ---- owned buffers ------------------------------------------------------------------

void DropSample(AlgContext* c) {
    if (c->sample == nullptr) return;
    gfree(c->sample->data);
    gfree(c->sample->rawCopy);
    gfree(c->sample);
    c->sample = nullptr;
}

void DropSerialised(AlgContext* c) {
    gfree(c->serialised);
    c->serialised = nullptr;
    c->serialisedSize = 0;
}

// studyReady describes the node, so it goes with it; left set, it would mark the next node built
// as a study result.
void DropNode(AlgContext* c) {
    gfree(c->node);
    c->node = nullptr;
    c->nodeSize = 0;
    c->studyReady = 0;
}

// Leaves enrolling as it is, so the caller decides whether the enrolment has ended or is to be
// restarted.
void DropEnrolment(AlgContext* c) {
    if (c->enrolment != nullptr) enrolDestroy(c->enrolment);
    c->enrolment = nullptr;
}

// Walks slotCount entries, which is why IdentifyFeatureSet sets the count once both arrays exist.
// The same call cleans up when just one of the two allocations succeeded.
void ReleaseSlots(AlgContext* c) {
    if (c->unpacked == nullptr && c->heads == nullptr) return;
    if (c->unpacked != nullptr) {
        for (u32 i = 0; i < c->slotCount; ++i) {
            if (c->unpacked[i] != nullptr) templateFree(c->unpacked[i]);
        }
        gfree(c->unpacked);
        c->unpacked = nullptr;
        WQ_LOGI("release unpack templates buffer.");
    }
    if (c->heads != nullptr) {
        gfree(c->heads);
        c->heads = nullptr;
        WQ_LOGI("release template nodes buffer.");
    }
    c->slotCount = 0;
}

// Also takes a half-built context, as CreateContext passes when memory runs out: galloc0 left the
// members not yet set null. It doesn't clear g_context, so the caller has to replace or null it.
void Destroy(AlgContext* c) {
    ReleaseSlots(c);
    DropEnrolment(c);
    DropNode(c);
    DropSerialised(c);
    DropSample(c);
    gfree(c->config);
    gfree(c->work);
    gfree(c);
}

// ---- nodes --------------------------------------------------------------------------------

u32 BuildNode(AlgContext* c, const u8* payload, u32 size, const u8* oldNode, u32 flag, u8** out, u32* outSize) {
    if (out == nullptr || outSize == nullptr || (payload == nullptr && size != 0)) return ALG_RC_NOT_READY;
    if (size > kMaxPayload) {
        WQ_LOGE("payload of %u bytes does not fit a template node", size);
        return ALG_RC_NOT_READY;
    }
    const u32 total = size + TEMPLATE_NODE_HEADER_SIZE;
    // Owned by the caller on success and freed with gfree. On failure out and outSize are left
    // unwritten.
    u8* node = static_cast<u8*>(galloc0(total));
    if (node == nullptr) return ALG_RC_NOT_READY;
    TemplateNode head{};
    // An old node counts only together with a non-zero flag; with flag 0 it is ignored and a new
    // head is made from the context's identity, UUID and version.
    if (oldNode == nullptr || flag == 0) {
        WQ_LOGT("Create new template node");
        memcpy(head.magic, TEMPLATE_NODE_MAGIC, TEMPLATE_NODE_MAGIC_SIZE);
        memcpy(head.identity, c->config->start.identity, TEMPLATE_NODE_IDENTITY_SIZE);
        memcpy(head.uuid, c->uuid, TEMPLATE_NODE_UUID_SIZE);
        memcpy(head.version, c->version, TEMPLATE_NODE_VERSION_SIZE);
    } else {
        // An updated template keeps the identity, UUID and version of the node it replaces. Just
        // the head is read, so MatchKept can pass a saved head without its payload.
        memcpy(&head, oldNode, kHeadSize);
    }
    // Written for old and new heads alike, since sizes and checksum must describe the new payload
    // or TemplateNodeCheck would refuse the node.
    head.totalSize = total;
    head.payloadSize = size;
    head.crc = PayloadCrc(payload, size);
    memcpy(node, &head, kHeadSize);
    if (size != 0) memcpy(node + kHeadSize, payload, size);
    *out = node;
    *outSize = total;
    return ALG_RC_OK;
}

// Checks a stored node and keeps its head and unpacked template in its slot.
u32 KeepNode(AlgContext* c, const u8* node, u32 length, u32 index) {
    // The index must be below slotCount. A refusal leaves this slot as it was, null in a fresh
    // identification, and MatchKept skips null slots, so one bad node doesn't spoil the others.
    const u32 r = TemplateNodeCheck(node, length, 1);
    if (r != ALG_RC_OK) {
        WQ_LOGW("template %u refused: 0x%x", index, r);
        return r;
    }
    const TemplateNode head = ReadHead(node);
    // Tested before unpacking, so a payload made under another identity isn't given to the
    // algorithm.
    if (memcmp(head.identity, c->config->start.identity, TEMPLATE_NODE_IDENTITY_SIZE) != 0) {
        WQ_LOGW("template %u was made for another algorithm identity", index);
        return ALG_RC_OTHER_ALGORITHM;
    }
    TemplateHandle handle = nullptr;
    const u32 u = templateUnpack(node + kHeadSize, static_cast<i32>(head.payloadSize), nullptr, &handle);
    if (u != ALG_API_OK) {
        WQ_LOGW("template %u does not unpack: 0x%x", index, u);
        return u == ALG_API_NO_MEMORY ? ALG_RC_NO_MATCH : ALG_RC_OTHER_ALGORITHM;
    }
    // The same index may be sent twice in one identification; the later node takes the slot and
    // the earlier template is freed.
    if (c->unpacked[index] != nullptr) templateFree(c->unpacked[index]);
    c->unpacked[index] = handle;
    // The head is kept for a possible study node, which inherits its identity, UUID and version.
    memcpy(c->heads + static_cast<size_t>(index) * TEMPLATE_NODE_HEADER_SIZE, node, TEMPLATE_NODE_HEADER_SIZE);
    return ALG_RC_OK;
}

// Matches the formatted sample against the kept templates (the last index
// of an identification). lastCode: the last node's own code.
u32 MatchKept(AlgContext* c, u32 lastCode, u32* matched, u32* matchedIndex, u32* statistics) {
    // The result entry starts at -1, so the caller finds no valid slot there when matching never
    // ran. The array is copied out at the end on failures too.
    u32 stats[ALG_IDENTIFY_STATS] = {static_cast<u32>(-1), 0, 0, 0, 0};
    TemplateHandle* handles = static_cast<TemplateHandle*>(galloc0(sizeof(TemplateHandle) * c->slotCount));
    u32* slotOf = static_cast<u32*>(galloc0(sizeof(u32) * c->slotCount));
    u32 n = 0;
    // When no slot holds a template, the code of the last node is what the identification returns.
    u32 code = lastCode;
    if (handles == nullptr || slotOf == nullptr) {
        code = ALG_RC_NO_MATCH;
        n = 0;
    } else {
        // The algorithm gets the usable templates without gaps, and slotOf leads back to the
        // stored index. With slots 0 and 2 good and 1 bad, handles holds two entries and slotOf is
        // {0, 2}, so a match at index 1 means slot 2.
        for (u32 i = 0; i < c->slotCount; ++i) {
            if (c->unpacked[i] == nullptr) continue;
            handles[n] = c->unpacked[i];
            slotOf[n++] = i;
        }
    }
    if (n != 0 && c->sample == nullptr) {
        WQ_LOGW("not image");
        code = ALG_RC_NOT_READY;
    } else if (n != 0) {
        const AlgSettings& s = c->config->settings;
        i32 index = -1;
        i32 score = 0;
        QualityCoverage qc{};
        const u32 r = AlgCallIdentifyImage(c->sample, c->condition, handles, n, &index, &score, &qc, s.isEnableStudy,
                                           static_cast<u8>(s.isEnableliveness));
        const i32 result = r == ALG_API_OK ? index : NegativeCode(r);
        WQ_LOGI("identifyImage result: %d, score: %d, quality: %u, coverage: %u", result, score, qc.quality,
                qc.coverage);
        stats[ALG_IDENTIFY_STAT_RESULT] = static_cast<u32>(result);
        stats[ALG_IDENTIFY_STAT_SCORE] = static_cast<u32>(score);
        stats[ALG_IDENTIFY_STAT_QUALITY] = qc.quality;
        stats[ALG_IDENTIFY_STAT_COVERAGE] = qc.coverage;
        // An index inside the range isn't enough: a score of 0 or less is also no match. The test
        // against n also guards the slotOf lookup below.
        if (result < 0 || result >= static_cast<i32>(n) || score <= 0) {
            // Coverage is judged before quality, so an image poor in both is reported as a
            // coverage problem. With minimums of 40 and 30, for example, coverage 35 and quality
            // 20 give ALG_RC_NO_MATCH_COVERAGE.
            if (qc.coverage < s.minImageCoverage) {
                code = ALG_RC_NO_MATCH_COVERAGE;
            } else if (qc.quality < s.minImageQuality) {
                code = ALG_RC_NO_MATCH_QUALITY;
            } else {
                code = ALG_RC_NO_MATCH;
            }
        } else {
            const u32 slot = slotOf[result];
            *matched = 1;
            *matchedIndex = slot;
            stats[ALG_IDENTIFY_STAT_RESULT] = slot;
            u32 status = 0;
            templateStudy(&status);
            // This must come before the template is packed. Status 0 leaves the stored template as
            // it is, 1 packs it directly, and 2 or more runs templateAfterStudy first.
            if (status > 1) templateAfterStudy(handles[result]);
            WQ_LOGT("templateStudy updatestatus:%u", status);
            stats[ALG_IDENTIFY_STAT_STUDY] = status;
            u8* payload = nullptr;
            u32 size = 0;
            if (status > 0 && AlgPackTemplate(handles[result], &payload, &size) != 0) {
                const u8* oldHead = c->heads + static_cast<size_t>(slot) * TEMPLATE_NODE_HEADER_SIZE;
                // A failure here doesn't undo the match: the identification still succeeds,
                // studyReady stays 0 and no study template is offered.
                if (BuildNode(c, payload, size, oldHead, 1, &c->node, &c->nodeSize) == ALG_RC_OK) {
                    c->studyReady = 1;
                    WQ_LOGT("templatesize:%u", c->nodeSize);
                }
                gfree(payload);
            }
            code = ALG_RC_OK;
        }
    }
    // Frees just the list of handles; the templates belong to the slots, and ReleaseSlots frees
    // them.
    gfree(handles);
    gfree(slotOf);
    if (statistics != nullptr) memcpy(statistics, stats, sizeof(stats));
    return code;
}

// ---- the tip decision --------------------------------------------------------------------------

u32 DecideTip(AlgContext* c, u32* tip) {
    TipState& t = c->tip;
    const AlgSettings& s = c->config->settings;
    const bool sixTips = c->sensorTypeCode == kSixTipSensorType;
    const i32 overlay = static_cast<i32>(c->enrolment->overlay);
    const i32 preOverlay = static_cast<i32>(c->enrolment->preOverlay);
    t.touched = static_cast<u8>(t.touched + 1);
    // The number this sample gets if it is accepted without a tip. Tipped samples don't raise
    // enrolled, so the tipStart to tipEnd window moves with accepted samples and not with touches.
    const u32 n = t.enrolled + 1u;
    // A tip needs the window, too much overlap by either measure, tips left in the enrolment's
    // total and a current run shorter than tipStep. With tipStep 2, a third overlapping sample in
    // a row is accepted without a tip.
    bool show = s.tipStart <= n && n <= s.tipEnd &&
                (overlay > static_cast<i32>(s.maxOverlayRatio) || preOverlay > static_cast<i32>(s.maxPreoverlayRatio)) &&
                t.tipped < s.maxTip && t.contTippedNum < s.tipStep;
    // With six tip codes, a run that has just shown code 107 or 109 isn't extended; the sample
    // counts as enrolled instead.
    if (show && sixTips && t.contTippedNum > 0) {
        const u32 last = s.tipCodes[t.lastTipIndex];
        if (last == 107 || last == 109) show = false;
    }
    u32 result = ALG_RC_OK;
    if (show) {
        WQ_LOGT("need to show tip.");
        *tip = s.tipCodes[t.tipIndex];
        // Remembers which touch was tipped. tipIndex stays put during a run, so repeated tips show
        // the same code.
        t.lastTippedNum = t.touched;
        t.contTippedNum = static_cast<u8>(t.contTippedNum + 1);
        t.lastTipIndex = t.tipIndex;
        t.tipped = static_cast<u8>(t.tipped + 1);
        result = ALG_RC_TIP;
    } else {
        // Moves to the next tip code once, on the first untipped sample after a tipped one. If
        // touch 5 was tipped, touch 6 advances the index; at touch 7 the test compares 5 with 6
        // and leaves it. The cast keeps the comparison right when the 8-bit count wraps from 255
        // to 0.
        if (t.lastTippedNum != 0 && t.lastTippedNum == static_cast<u8>(t.touched - 1)) {
            t.tipIndex = static_cast<u8>(t.tipIndex + 1);
            if (t.tipIndex >= (sixTips ? 6 : 4)) t.tipIndex = 0;
        }
        t.enrolled = static_cast<u8>(t.enrolled + 1);
        t.contTippedNum = 0;
    }
    WQ_LOGT("nOverlay %d:%u, nPreOverlay %d:%u, template + max_tip %u:%u, start:end %u:%u, tip step %u, tip index %u, "
            "touched:enrolled:tipped %u:%u:%u, last_tipped_num %u, cont_tipped_num %u",
            overlay, s.maxOverlayRatio, preOverlay, s.maxPreoverlayRatio, static_cast<u32>(c->enrolment->added),
            static_cast<u32>(c->enrolment->target), s.tipStart, s.tipEnd, s.tipStep, t.tipIndex, t.touched,
            t.enrolled, t.tipped, t.lastTippedNum, t.contTippedNum);
    return result;
}

// ---- operations (each takes the lock) ---------------------------------------------------------------

u32 CreateContext(const AlgConfig* config, u32 size, u64 opaque) {
    Lock guard(AlgAdapterLock());
    if (config == nullptr || size != sizeof(AlgConfig)) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    const u32 chipType = config->start.sensortype;
    u32 typeCode = 0;
    // An unsupported chip is refused before anything is allocated or replaced, so an existing
    // context stays in use.
    if (AlgConfigRowOfChip(chipType, &typeCode) == nullptr) {
        WQ_LOGE("no algorithm configuration for chip type %u (sensor type %d): sensor not supported", chipType,
                static_cast<i32>(typeCode));
        return ALG_RC_NOT_READY;
    }
    AlgContext* c = static_cast<AlgContext*>(galloc0(sizeof(AlgContext)));
    if (c != nullptr) {
        c->config = static_cast<AlgConfig*>(galloc(sizeof(AlgConfig)));
        c->work = static_cast<u8*>(galloc0(kWorkBufferSize));
    }
    // All allocations are settled before the old context is touched; a failure frees the new one
    // and leaves the old one working.
    if (c == nullptr || c->config == nullptr || c->work == nullptr) {
        WQ_LOGF("no memory for the algorithm context");
        if (c != nullptr) Destroy(c);
        return ALG_RC_NOT_READY;
    }
    // A later session start replaces the context; the preprocessing state
    // (already calibrated for the new session) stays.
    if (g_context != nullptr) Destroy(g_context);
    g_context = c;
    *c->config = *config;
    c->configSize = size;
    c->opaque = opaque;
    c->sensorTypeCode = typeCode;
    const AlgStartParams& p = config->start;
    const AlgSettings& s = config->settings;
    WQ_LOGT("sensortype = %d", p.sensortype);
    WQ_LOGT("sensorcol = %d", p.sensorcol);
    WQ_LOGT("sensorrow = %d", p.sensorrow);
    WQ_LOGT("isEnableliveness = %d", s.isEnableliveness);
    WQ_LOGT("isEnableStudy = %d", s.isEnableStudy);
    WQ_LOGT("MaxTmp = %d", s.MaxTmp);
    WQ_LOGT("GeneralSamples = %d", static_cast<u32>(s.GeneralSamples));
    WQ_LOGT("Center = %d", static_cast<u32>(s.Center));
    WQ_LOGT("TopEdge = %d", static_cast<u32>(s.TopEdge));
    WQ_LOGT("BottomEdge = %d", static_cast<u32>(s.BottomEdge));
    WQ_LOGT("LeftEdge = %d", static_cast<u32>(s.LeftEdge));
    WQ_LOGT("RightEdge = %d", static_cast<u32>(s.RightEdge));
    WQ_LOGT("minImageCoverage = %d", s.minImageCoverage);
    WQ_LOGT("minImageQuality = %d", s.minImageQuality);
    WQ_LOGT("maxOverlayRatio = %d", s.maxOverlayRatio);
    WQ_LOGT("maxPreoverlayRatio = %d", s.maxPreoverlayRatio);
    if (getAlgVersion(c->version) != ALG_API_OK) WQ_LOGW("no algorithm version text");
    c->version[kVersionSize - 1] = '\0';
    // Set last, after the configuration and the version text are in place, because Ready() refuses
    // a context without it.
    c->initialised = 1;
    WQ_LOGI("Alg version:%s", c->version);
    return ALG_RC_OK;
}

u32 FreeContext() {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    c->enrolling = 0;
    c->studyReady = 0;
    // Ending the adapter also clears the preprocessing state, unlike the replacement of a context
    // in CreateContext.
    preprocExit();
    Destroy(c);
    g_context = nullptr;
    return ALG_RC_OK;
}

u32 Enrollstart() {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    const AlgSettings& s = c->config->settings;
    // The formatted sample isn't dropped along with the rest: MergeFeature's restart and
    // SelfInspection call this with a sample already in place and merge it next.
    DropEnrolment(c);
    DropSerialised(c);
    DropNode(c);
    c->enrolling = 0;
    // Goes in as the number of slots wanted and is read back after the call as the number granted.
    u32 slots = s.MaxTmp;
    c->enrolment = AlgCallEnrolStart(&slots);
    if (c->enrolment == nullptr) {
        WQ_LOGE("enrolInit failed");
        return ALG_RC_NOT_READY;
    }
    // The sample limit; never more samples than the algorithm gave slots.
    u64 limit = s.GeneralSamples + s.maxTip;
    // With 12 general samples and 8 tips the limit is 20; if the algorithm gave 16 slots, it
    // becomes 16. The next line fits it to the 16-bit target.
    if (limit > slots) limit = slots;
    if (limit > 0xFFFF) limit = 0xFFFF;
    c->enrolment->target = static_cast<u16>(limit);
    c->enrolling = 1;
    // Tip state and sums restart together, also when MergeFeature reopens a lost enrolment, so the
    // averages at commit cover the samples since that restart.
    c->tip = TipState{};
    c->sumCoverage = c->sumQuality = c->sumPreOverlay = c->sumOverlay = 0;
    return ALG_RC_OK;
}

// Drops the serialised template and the built node as well, so an enrolment has to be committed
// before it is finished.
u32 EnrollFinish() {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (c->enrolling == 0) {
        WQ_LOGW("no enrolment open");
        return ALG_RC_NOT_READY;
    }
    DropEnrolment(c);
    DropSerialised(c);
    DropNode(c);
    c->enrolling = 0;
    return ALG_RC_OK;
}

u32 MergeFeature(u8* progress, u8* needed, u32* tip) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) {
        WQ_LOGE("not init");
        return ALG_RC_NOT_READY;
    }
    // progress and needed are read for the restart below and not written here; QueryProgress
    // supplies fresh values. tip may be null.
    if (c->enrolling == 0 || progress == nullptr || needed == nullptr) {
        WQ_LOGE("invalid state");
        return ALG_RC_NOT_READY;
    }
    if (c->enrolment == nullptr) {
        // The enrolment context was lost with a failed merge: start again,
        // carrying over what the engine still counts, unless that was more
        // than two samples.
        const u32 r = Enrollstart();
        if (r != ALG_RC_OK) return r;
        const i32 merged = static_cast<i32>(c->enrolment->target) - static_cast<i32>(*needed);
        // With a target of 16, needed 14 means 2 merged samples, whose count is carried over.
        // Needed 13 means 3: the call returns 1 without merging, and the new enrolment stays open
        // with its counts at zero.
        if (merged > 2) return 1;
        if (merged > 0) {
            c->enrolment->added = static_cast<u16>(merged);
            c->enrolment->progress = *progress;
        }
    }
    // A missing sample isn't an error here: the call reports success and leaves the counts and tip
    // alone.
    if (c->sample == nullptr) {
        WQ_LOGW("not image");
        return ALG_RC_OK;
    }
    QualityCoverage qc{};
    const u32 r = AlgCallEnrolAddImage(c->enrolment, c->sample, c->condition, c->work, c->sample->rawCopy,
                                       static_cast<u8>(c->config->settings.isEnableliveness), &qc);
    if (r != ALG_API_OK) {
        WQ_LOGE("enrolAddImage failed, error: 0x%x", r);
        // A sample that failed to merge ends the current run of tips, so the next overlapping
        // sample can be tipped again.
        c->tip.contTippedNum = 0;
        // This failure costs the enrolment context, and the next call starts over. After other
        // failures the context stays and a further sample can be merged into it.
        if (r == kMergeFailed) {
            DropEnrolment(c);
            return ALG_RC_MERGE_FAILED;
        }
        return ALG_RC_ALGORITHM_ERROR;
    }
    // Comes after the merge because it reads the overlap values from the enrolment context.
    // Without a tip pointer no decision is made, and the touched and enrolled counts stay still.
    const u32 result = tip != nullptr ? DecideTip(c, tip) : ALG_RC_OK;
    // Tipped samples are added too, which matches the division by touched in CommitTemplate.
    c->sumCoverage += qc.coverage;
    c->sumQuality += qc.quality;
    c->sumPreOverlay += c->enrolment->preOverlay;
    c->sumOverlay += c->enrolment->overlay;
    return result;
}

u32 FormatImage(const AlgSampleRecord* sample) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (sample == nullptr) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    const u32 width = sample->width;
    const u32 height = sample->height;
    const u32 imageSize = sample->imageSize;
    const u32 rawSize = sample->rawSize;
    // Checked before the old sample is dropped, so a refused record leaves the earlier sample
    // usable. The limits keep the two copies below inside the record's areas.
    if (imageSize == 0 || imageSize != width * height || imageSize > ALG_SAMPLE_IMAGE_AREA ||
        rawSize > ALG_SAMPLE_RAW_AREA / 2) {
        WQ_LOGE("sample of %u x %u pixels with %u image bytes and %u raw bytes refused", width, height, imageSize,
                rawSize);
        return ALG_RC_NOT_READY;
    }
    DropSample(c);
    AlgImage* image = static_cast<AlgImage*>(galloc0(sizeof(AlgImage)));
    u8* pixels = static_cast<u8*>(galloc(imageSize));
    // An empty raw frame still gets one byte, so that null here means lack of memory.
    u8* raw = static_cast<u8*>(galloc(rawSize != 0 ? rawSize : 1));
    if (image == nullptr || pixels == nullptr || raw == nullptr) {
        WQ_LOGF("no memory for the sample");
        gfree(image);
        gfree(pixels);
        gfree(raw);
        return ALG_RC_NOT_READY;
    }
    memcpy(pixels, sample->image, imageSize);
    memcpy(raw, sample->rawAndBase, rawSize);
    image->data = pixels;
    image->width = static_cast<u16>(width);
    image->height = static_cast<u16>(height);
    image->format = sample->format;
    image->extra = sample->passThrough;
    image->byteCount = imageSize;
    image->frameCount = sample->frameCount;
    image->sensorId = sample->sensorId;
    image->rawCopy = raw;
    image->quality = sample->quality;
    image->coverage = sample->coverage;
    c->sample = image;
    memcpy(c->condition, sample->condition, ALG_SAMPLE_CONDITION_BYTES);
    // The sample record supplies just the first part of the condition record; the rest is zeroed
    // so that nothing stays from an earlier sample.
    memset(c->condition + ALG_SAMPLE_CONDITION_BYTES, 0, sizeof(c->condition) - ALG_SAMPLE_CONDITION_BYTES);
    // The flags overwrite the session's settings and hold until the next sample. Merging, matching
    // and AlgGetContextBuffers read them from there.
    c->config->settings.isEnableliveness = (sample->flags & ALG_SAMPLE_LIVENESS) != 0 ? 1 : 0;
    c->config->settings.isEnableStudy = (sample->flags & ALG_SAMPLE_STUDY) != 0 ? 1 : 0;
    return ALG_RC_OK;
}

u32 updateEnrollstatus() {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (c->enrolling == 0 || c->enrolment == nullptr) {
        WQ_LOGE("invalid state");
        return ALG_RC_NOT_READY;
    }
    const EnrolContext* e = c->enrolment;
    const u64 general = c->config->settings.GeneralSamples;
    WQ_LOGT("Progress:%u NUsernum:%u, TotalNoTipCnt:%u, GeneralSamples:%u", e->progress, static_cast<u32>(e->added),
            static_cast<u32>(c->tip.enrolled), static_cast<u32>(general));
    // Either limit completes the enrolment. With 12 general samples and a target of 20, the 12th
    // sample accepted without a tip is enough even if 3 others were tipped, and a 20th added
    // sample is enough with fewer accepted ones.
    if (e->added < e->target && c->tip.enrolled < general) return ALG_RC_MORE_SAMPLES;
    WQ_LOGT("get the template, prepare to commit it.");
    TemplateHandle handle = nullptr;
    u8* blob = nullptr;
    u32 size = 0;
    if (enrolGetTemplate(c->enrolment, &handle) != ALG_API_OK || AlgPackTemplate(handle, &blob, &size) == 0) {
        WQ_FAILED();
        return 1;
    }
    // The earlier template is given up once a new one has been packed, so a failure above leaves
    // it in place.
    DropSerialised(c);
    c->serialised = blob;
    c->serialisedSize = size;
    return ALG_RC_OK;
}

u32 CheckForDuplicate(const u8* node, u32 length) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    // Needs the template that updateEnrollstatus serialised. The checksum is left out of this
    // check because the code below tests it itself, to log both values and return
    // ALG_RC_BAD_CHECKSUM.
    if (c->serialised == nullptr || TemplateNodeCheck(node, length, 0) != ALG_RC_OK) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    const TemplateNode head = ReadHead(node);
    const u32 crc = PayloadCrc(node + kHeadSize, head.payloadSize);
    if (crc != head.crc) {
        WQ_LOGT("template crc %x, calc crc %x", head.crc, crc);
        return ALG_RC_BAD_CHECKSUM;
    }
    TemplateHandle enrolling = nullptr;
    TemplateHandle stored = nullptr;
    if (templateUnpack(c->serialised, static_cast<i32>(c->serialisedSize), nullptr, &enrolling) != ALG_API_OK) {
        WQ_LOGE("the enrolment's template does not unpack");
        return ALG_RC_NOT_READY;
    }
    if (templateUnpack(node + kHeadSize, static_cast<i32>(head.payloadSize), nullptr, &stored) != ALG_API_OK) {
        WQ_LOGW("the stored template does not unpack");
        // From here on two unpacked templates are owned in turn, so this exit has to free the
        // first one.
        templateFree(enrolling);
        return ALG_RC_NOT_READY;
    }
    i32 slot = -1;
    const u32 r = templateCheckDuplicate(stored, enrolling, c->sample, &slot);
    if (r != ALG_API_OK) WQ_LOGW("templateCheckDuplicate failed: 0x%x", r);
    templateFree(stored);
    templateFree(enrolling);
    // A comparison that fails counts as no duplicate, so it doesn't block the enrolment.
    return r == ALG_API_OK && slot >= 0 ? ALG_RC_DUPLICATE : ALG_RC_NOT_DUPLICATE;
}

u32 CommitTemplate(u8* out, u32 size, u8 kind, const u8* record, u64 recordLength, u32* statistics) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (out == nullptr || (kind != ALG_KIND_ENROL && kind != ALG_KIND_STUDY)) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    if (kind == ALG_KIND_ENROL) {
        if (c->serialised == nullptr) return 1;
        if (record == nullptr || recordLength < kUuidEnd) {
            WQ_INVALID_PARAM();
            return ALG_RC_NOT_READY;
        }
        // Must precede BuildNode, which takes the UUID of a new head from the context.
        memcpy(c->uuid, record + ALG_COMMIT_UUID_OFFSET, TEMPLATE_NODE_UUID_SIZE);
        DropNode(c);
        const u32 built = BuildNode(c, c->serialised, c->serialisedSize, nullptr, 0, &c->node, &c->nodeSize);
        // Given up even when the build failed; another commit then needs updateEnrollstatus to
        // serialise the template again.
        DropSerialised(c);
        if (built != ALG_RC_OK) return 1;
        if (statistics != nullptr) {
            // The averages are whole numbers, rounded down: a coverage sum of 250 over 4 samples
            // gives 62. The zero test covers an enrolment merged without tip decisions.
            const u32 n = c->tip.touched;
            statistics[ALG_COMMIT_STAT_SIZE] = c->nodeSize;
            statistics[ALG_COMMIT_STAT_SAMPLES] = n;
            statistics[ALG_COMMIT_STAT_COVERAGE] = n != 0 ? c->sumCoverage / n : 0;
            statistics[ALG_COMMIT_STAT_QUALITY] = n != 0 ? c->sumQuality / n : 0;
            statistics[ALG_COMMIT_STAT_PREOVERLAY] = n != 0 ? c->sumPreOverlay / n : 0;
            statistics[ALG_COMMIT_STAT_OVERLAY] = n != 0 ? c->sumOverlay / n : 0;
        }
    } else if (c->studyReady == 0 || c->node == nullptr) {
        return 1;
    }
    u32 result = ALG_RC_OK;
    // The caller has to pass exactly the size that GetTemplateSize reported; a larger buffer is
    // refused as well.
    if (size - c->headerAllowance == c->nodeSize) {
        memcpy(out, c->node, c->nodeSize);
    } else {
        WQ_LOGE("templateBlobSize not equal");
        WQ_LOGT("gPrivate.templatenode size:%u templateBlobSize:%u", c->nodeSize, size);
        result = ALG_RC_NOT_READY;
    }
    // The node is dropped after a size mismatch too, so each built node gets one commit attempt.
    DropNode(c);
    if (statistics != nullptr) statistics[ALG_COMMIT_STAT_RESULT] = result;
    return result;
}

u32 IdentifyFeatureSet(const u8* node, u32 length, u32* matched, u32 index, u32 count, u32* matchedIndex,
                       u32* statistics) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    // One identification is a series of calls with the same count and index running from 0 to
    // count - 1. Index 0 opens it, each call stores its node, and the last one matches.
    if (matched == nullptr || matchedIndex == nullptr || count == 0 || index >= count) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    *matched = 0;
    if (index == 0) {
        // A new identification: what an earlier one left goes.
        ReleaseSlots(c);
        DropNode(c);
        c->unpacked = static_cast<TemplateHandle*>(galloc0(sizeof(TemplateHandle) * count));
        WQ_LOGI("malloc buffer to receive unpack templates.");
        c->heads = static_cast<u8*>(galloc0(static_cast<size_t>(TEMPLATE_NODE_HEADER_SIZE) * count));
        WQ_LOGI("malloc buffer to receive template nodes.");
        if (c->unpacked == nullptr || c->heads == nullptr) {
            ReleaseSlots(c);
            return ALG_RC_NO_MATCH;
        }
        // Set after both arrays exist, because ReleaseSlots trusts it when it walks the handles.
        c->slotCount = count;
    } else if (c->unpacked == nullptr) {
        return ALG_RC_NO_MATCH;  // the first index found no memory
    } else if (c->slotCount != count) {
        // A different count means another series has cut in. The slots are dropped, and the caller
        // has to begin again at index 0.
        WQ_LOGE("identification of %u templates interrupted by one of %u", c->slotCount, count);
        ReleaseSlots(c);
        return ALG_RC_NOT_READY;
    }
    const u32 code = KeepNode(c, node, length, index);
    WQ_LOGT("Index:%u, RecordCount:%u", index, count);
    // With a count of 3, indexes 0 and 1 return just the verdict on their own node; index 2 goes
    // on to match all three slots, even if its own node was refused.
    if (index + 1 < count) return code;
    const u32 result = MatchKept(c, code, matched, matchedIndex, statistics);
    // The slots go whatever the result. A study node lives on in the context for GetTemplateSize
    // and CommitTemplate.
    ReleaseSlots(c);
    return result;
}

// Ends one capture without touching an open enrolment: the sample and a pending study node go,
// while the enrolment context and its serialised template stay.
u32 ClearContext() {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    DropSample(c);
    if (c->studyReady != 0) DropNode(c);
    return ALG_RC_OK;
}

u32 GetTemplateSize(u8 kind, u8* needsUpdate) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (kind == ALG_KIND_ENROL) {
        const u32 size = c->serialised != nullptr
                             ? c->serialisedSize + TEMPLATE_NODE_HEADER_SIZE + c->headerAllowance
                             : 0;
        WQ_LOGT("Enroll PayloadSize:%u", c->serialisedSize);
        return size;
    }
    if (kind == ALG_KIND_STUDY) {
        // A study template is offered just after a match that produced a node; otherwise the size
        // is 0 and needsUpdate is cleared.
        const bool ready = c->studyReady != 0 && c->node != nullptr;
        if (needsUpdate != nullptr) *needsUpdate = ready ? 1 : 0;
        WQ_LOGT("Identify PayloadSize:%u", ready ? c->nodeSize - TEMPLATE_NODE_HEADER_SIZE : 0);
        return ready ? c->headerAllowance + c->nodeSize : 0;
    }
    return 0;
}

u32 QueryProgress(u8* progress, u8* needed) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (progress == nullptr || needed == nullptr) {
        WQ_INVALID_PARAM();
        return ALG_RC_NOT_READY;
    }
    const EnrolContext* e = c->enrolment;
    // The state after a lost enrolment context as well, until the next merge reopens it.
    if (e == nullptr) return ALG_RC_ALGORITHM_ERROR;
    *progress = static_cast<u8>(e->progress < 100 ? e->progress : 100);
    // Compared first so that an added count above the target gives 0 and not a wrapped value. The
    // result is then capped to a byte: 300 samples left are reported as 255.
    const u32 left = e->target > e->added ? e->target - e->added : 0;
    *needed = static_cast<u8>(left < 0xFF ? left : 0xFF);
    return ALG_RC_OK;
}

// Leaves the context's own node alone and passes ownership to the caller. A new head carries the
// UUID of the last enrolment commit, or zeros before the first.
u32 Convert2TemplateNode(const u8* payload, u32 size, const u8* oldNode, u32 flag, u8** node, u32* nodeSize) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    return BuildNode(c, payload, size, oldNode, flag, node, nodeSize);
}

// Enrols one sample, builds a node from it and compares the sample with that node. Success needs
// both the duplicate check and the identification to recognise it. It calls the other operations
// with the lock held, which works because the lock is recursive.
u32 SelfInspection(const AlgSampleRecord* sample) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr) return ALG_RC_NOT_READY;
    if (c->enrolling != 0) {
        WQ_LOGW("Enrollment in progress already");
        return ALG_RC_NOT_READY;
    }
    u32 r = FormatImage(sample);
    if (r == ALG_RC_OK) r = Enrollstart();
    if (r != ALG_RC_OK) return r;
    u8 progress = 0;
    u8 needed = 0;
    r = MergeFeature(&progress, &needed, nullptr);
    TemplateHandle handle = nullptr;
    // Packed straight into the context, because CheckForDuplicate reads the enrolment's template
    // there; Enrollstart has just emptied it.
    if (r == ALG_RC_OK &&
        (enrolGetTemplate(c->enrolment, &handle) != ALG_API_OK || AlgPackTemplate(handle, &c->serialised, &c->serialisedSize) == 0)) {
        r = ALG_RC_NOT_READY;
    }
    // Kept outside the context because IdentifyFeatureSet drops the context's node at index 0,
    // while this one is still its input.
    u8* node = nullptr;
    u32 nodeSize = 0;
    if (r == ALG_RC_OK) r = BuildNode(c, c->serialised, c->serialisedSize, nullptr, 0, &node, &nodeSize);
    if (r == ALG_RC_OK) {
        const u32 duplicate = CheckForDuplicate(node, nodeSize);
        u32 matched = 0;
        u32 matchedIndex = 0;
        const u32 identify = IdentifyFeatureSet(node, nodeSize, &matched, 0, 1, &matchedIndex, nullptr);
        WQ_LOGI("self inspection: duplicate check 0x%x, identification 0x%x, matched %u", duplicate, identify,
                matched);
        // Here a duplicate is the good outcome; r keeps ALG_RC_OK when the identification agrees.
        if (duplicate != ALG_RC_DUPLICATE) {
            r = duplicate;
        } else if (identify != ALG_RC_OK || matched == 0) {
            r = identify != ALG_RC_OK ? identify : ALG_RC_NO_MATCH;
        }
    }
    gfree(node);
    // Closes the trial enrolment and drops its template and any study node. The sample stays until
    // ClearContext or the next FormatImage.
    EnrollFinish();
    return r;
}

// Filled by position, so the order must follow the slots of AlgInterf. EnrollFinish stands twice:
// finishing and discarding an enrolment do the same work.
const AlgInterf kInterf = {
    Enrollstart,        EnrollFinish,       EnrollFinish,    MergeFeature, FormatImage,
    updateEnrollstatus, CheckForDuplicate,  CommitTemplate,  IdentifyFeatureSet,
    ClearContext,       GetTemplateSize,    QueryProgress,   Convert2TemplateNode,
    SelfInspection,
};

const AlgOps kOps = {CreateContext, FreeContext, &kInterf};

}  // namespace

// Built on first use, so it is ready even for a caller that runs during static initialisation. It
// is recursive because operations call one another.
std::recursive_mutex& AlgAdapterLock() {
    static std::recursive_mutex lock;
    return lock;
}

extern "C" {

const AlgOps* g_algorithm = &kOps;

// Returns the size of the work buffer, or 0 when there is none to use. With liveness off the
// condition record is still handed out but workBuffer isn't written. Both pointers stay the
// context's property and end with it.
u32 AlgGetContextBuffers(u8** conditionRecord, u8** workBuffer) {
    Lock guard(AlgAdapterLock());
    AlgContext* c = Ready();
    if (c == nullptr || conditionRecord == nullptr || workBuffer == nullptr) return 0;
    *conditionRecord = c->condition;
    if (c->config->settings.isEnableliveness == 0) return 0;
    *workBuffer = c->work;
    return kWorkBufferSize;
}

// Uses no context and takes no lock. The order matters: the length is checked before the head is
// read, and the sizes before the checksum, so the checksum can't run past the buffer.
u32 TemplateNodeCheck(const u8* node, u32 length, u32 checkCrc) {
    if (node == nullptr || length < TEMPLATE_NODE_HEADER_SIZE) return ALG_RC_BAD_NODE;
    const TemplateNode head = ReadHead(node);
    if (memcmp(head.magic, TEMPLATE_NODE_MAGIC, TEMPLATE_NODE_MAGIC_SIZE) != 0) return ALG_RC_BAD_NODE;
    // The sum is made in 64 bits, so a payload size near the 32-bit maximum can't wrap round to
    // match the total.
    if (head.totalSize != length ||
        static_cast<u64>(head.payloadSize) + TEMPLATE_NODE_HEADER_SIZE != head.totalSize) {
        return ALG_RC_BAD_NODE;
    }
    if (checkCrc != 0 && PayloadCrc(node + kHeadSize, head.payloadSize) != head.crc) return ALG_RC_BAD_CRC;
    return ALG_RC_OK;
}

}  // extern "C"

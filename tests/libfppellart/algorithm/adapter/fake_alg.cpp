/*
 * Stands in for the algorithm core with a small deterministic model, in which the first pixel of
 * an image is the finger it shows. Tests set the answers in the script before a call and read the
 * arguments and counts from the seen record afterwards. Enrolment builds a template from images,
 * packing and unpacking carry it through a blob, and identification compares fingers with an
 * image. A successful match is remembered for the study call that follows it. All of this state is
 * global, so each test has to begin with Reset, which keeps the counts of objects still alive.
 */
#include "fake_alg.h"

#include <string.h>

namespace fakealg {

namespace {

Script g_script;
Seen g_seen;

// The core's opaque template pointers really point to this type. A finger is just a number, so two
// templates match exactly when their numbers are equal.
struct FakeTemplate {
    u32 finger = 0;
    u32 samples = 0;
    u32 studies = 0;
};

// The sensor type code of each model index (the preprocessing's model table).
constexpr u32 kTypeOfModel[13] = {0, 6, 7, 2, 1, 8, 4, 63, 62, 0, 10, 0, 24};

// A handle is a pointer to a cell that holds the template pointer. Null at either level gives
// null, so callers need a single check.
FakeTemplate* Of(TemplateHandle handle) {
    return handle != nullptr && *handle != nullptr ? reinterpret_cast<FakeTemplate*>(*handle) : nullptr;
}

// Takes ownership of the template and allocates the cell; FreeHandle releases both and takes the
// count back.
TemplateHandle NewHandle(FakeTemplate* t) {
    auto* cell = new AlgTemplate*;
    *cell = reinterpret_cast<AlgTemplate*>(t);
    ++g_seen.liveTemplates;
    return cell;
}

void FreeHandle(TemplateHandle handle) {
    if (handle == nullptr) return;
    if (*handle != nullptr) {
        delete reinterpret_cast<FakeTemplate*>(*handle);
        --g_seen.liveTemplates;
    }
    delete handle;
}

// The copy through memcpy works at any blob address, aligned or not.
void PutU32(u8* p, u32 v) { memcpy(p, &v, 4); }
u32 GetU32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

bool UsableImage(const AlgImage* image) {
    return image != nullptr && image->data != nullptr && image->format == ALG_FORMAT_U8 && image->frameCount != 0;
}

// Borrowed from the matching handle and not owned: that handle must stay alive until templateStudy
// has used it.
FakeTemplate* g_lastMatched = nullptr;

}  // namespace

Script& script() { return g_script; }
Seen& seen() { return g_seen; }

void Reset() {
    g_script = Script{};
    // Live counts describe objects that still exist. Zeroing them would make them negative once an
    // object from before the reset is freed.
    const int templates = g_seen.liveTemplates;
    const int enrolments = g_seen.liveEnrolments;
    g_seen = Seen{};
    g_seen.liveTemplates = templates;
    g_seen.liveEnrolments = enrolments;
    g_lastMatched = nullptr;
    PreprocApiStateReset();
}

}  // namespace fakealg

using namespace fakealg;

extern "C" {

// ---- preprocessing ----------------------------------------------------------------

u32 selectModel(u32 index) {
    ++g_seen.selectModelCalls;
    g_seen.lastModel = index;
    // The call and the index are recorded before this check, so a test also sees refused
    // selections. The limit is the last index of the 13-entry table.
    if (index > 12) return ALG_API_BAD_ARGUMENT;
    g_preprocApi.model.flagA = 1;
    g_preprocApi.model.typeCode = kTypeOfModel[index];
    g_preprocApi.model.modelSelected = 1;
    return ALG_API_OK;
}

u32 preprocInit(CalibrationFrame* frame) {
    if (frame == nullptr) return ALG_API_BAD_ARGUMENT;
    g_seen.initFrame = *frame;
    // The pixels are copied because the caller may release its buffer after the call.
    g_seen.initPixels.assign(frame->pixels, frame->pixels + frame->width * frame->height);
    return g_script.initResult;
}

u32 preprocExit(void) {
    ++g_seen.preprocExitCalls;
    return ALG_API_OK;
}

u32 preprocessor(AlgImage* raw, u32* conditionWord, u8* conditionRecord, AlgImage* out, QualityCoverage* qc,
                 u8 unused, u8 flag) {
    g_seen.preprocessRaw = *raw;
    g_seen.preprocessRawBytes.assign(raw->data, raw->data + raw->byteCount);
    g_seen.preprocessOut = *out;
    g_seen.preprocessWord = conditionWord;
    g_seen.preprocessRecord = conditionRecord;
    g_seen.preprocessAux = unused;
    g_seen.preprocessFlag = flag;
    // The whole image is filled and the quality set even when the script asks for an error, so it
    // is up to the adapter to withhold the image.
    memset(out->data, kPreprocessedPixel, out->byteCount);
    qc->quality = g_script.preprocessQuality;
    qc->coverage = g_script.preprocessCoverage;
    return g_script.preprocessResult;
}

u32 preprocGetCalidataLen(void) { return CALIDATA_SIZE; }

u32 preprocSaveCalidata(u8* buffer, u32* length) {
    // The length is the buffer's capacity on entry and the written size on return.
    if (buffer == nullptr || length == nullptr || *length < CALIDATA_SIZE) return ALG_API_BAD_ARGUMENT;
    memset(buffer, 0xCA, CALIDATA_SIZE);
    *length = CALIDATA_SIZE;
    return ALG_API_OK;
}

u32 preprocLoadCalidata(const u8* /*buffer*/, u32 /*length*/) { return g_script.loadResult; }

u32 preprocInitCalidata(void) {
    ++g_seen.initCalidataCalls;
    return ALG_API_OK;
}

// ---- matching -------------------------------------------------------------------------

EnrolContext* enrolInit(u32* maxSamples) {
    if (maxSamples == nullptr || g_script.enrolInitFails) return nullptr;
    // A scripted slot count wins; otherwise the request is capped at 50, so 40 stays 40 and 60
    // becomes 50. The caller gets the result back through maxSamples.
    u32 slots = g_script.enrolSlots != 0 ? g_script.enrolSlots : (*maxSamples < 50 ? *maxSamples : 50);
    *maxSamples = slots;
    auto* e = new EnrolContext{};
    e->templateCell = new TemplateHandle(NewHandle(new FakeTemplate));
    // Eight accepted images complete an enrolment.
    e->target = 8;
    ++g_seen.liveEnrolments;
    return e;
}

u32 enrolAddImage(EnrolContext* context, AlgImage* image, const u8* /*conditionRecord*/, const void* /*rawPixels*/,
                  u8 /*unused*/, QualityCoverage* qc) {
    if (context == nullptr || !UsableImage(image) || qc == nullptr) return ALG_API_BAD_ARGUMENT;
    qc->quality = image->quality;
    qc->coverage = image->coverage;
    u32 r = 0;
    // Scripted results are used up one per call, and an empty list means success. A failing image
    // returns before the overlays are touched, so it takes no overlay entry, but its quality is
    // already reported.
    if (!g_script.addResults.empty()) {
        r = g_script.addResults.front();
        g_script.addResults.pop_front();
    }
    if (r != 0) return r;
    std::pair<u32, u32> overlay{0, 0};
    if (!g_script.overlays.empty()) {
        overlay = g_script.overlays.front();
        g_script.overlays.pop_front();
    }
    // Once the target is reached, further images succeed without changing the template or the
    // overlay values.
    if (context->added < context->target) {
        FakeTemplate* t = Of(*context->templateCell);
        t->finger = image->data[0];
        ++t->samples;
        ++context->added;
        context->preOverlay = overlay.first;
        context->overlay = overlay.second;
    }
    // Integer division rounds down: 1 of 8 images gives 12, 3 give 37 and 8 give 100.
    context->progress = context->target != 0 ? context->added * 100u / context->target : 0;
    if (context->progress > 100) context->progress = 100;
    return ALG_API_OK;
}

u32 enrolGetTemplate(EnrolContext* context, TemplateHandle* out) {
    // The handle handed out still belongs to the context and goes away with enrolDestroy, so it
    // must not be freed separately.
    if (context == nullptr || out == nullptr) return ALG_API_BAD_ARGUMENT;
    *out = *context->templateCell;
    return ALG_API_OK;
}

u32 enrolDestroy(EnrolContext* context) {
    if (context == nullptr) return ALG_API_BAD_ARGUMENT;
    // The handle is reached through the cell, and the cell through the context, so they are
    // released from the inside out.
    FreeHandle(*context->templateCell);
    delete context->templateCell;
    delete context;
    --g_seen.liveEnrolments;
    return ALG_API_OK;
}

u32 templateGetPackedSize(TemplateHandle handle) { return Of(handle) != nullptr ? kPackedSize : 0; }

u32 templatePack(TemplateHandle handle, u8* out) {
    const FakeTemplate* t = Of(handle);
    if (t == nullptr || out == nullptr) return ALG_API_BAD_ARGUMENT;
    memcpy(out, "FKT1", 4);
    PutU32(out + 4, t->finger);
    PutU32(out + 8, t->samples);
    PutU32(out + 12, t->studies);
    // The filler depends on the finger, so blobs of different fingers differ beyond the header
    // too: for finger 2, byte 16 is 2 * 7 + 16 = 30.
    for (u32 i = 16; i < kPackedSize; ++i) out[i] = static_cast<u8>(t->finger * 7 + i);
    return ALG_API_OK;
}

u32 templateUnpack(const u8* blob, i32 length, u32* /*requested*/, TemplateHandle* out) {
    if (blob == nullptr || out == nullptr || length == 0) return ALG_API_BAD_ARGUMENT;
    // A zero length was a bad argument above; any other wrong length or a wrong tag counts as a
    // corrupt blob.
    if (length != static_cast<i32>(kPackedSize) || memcmp(blob, "FKT1", 4) != 0) return TEMPLATE_BLOB_CORRUPT;
    const u32 finger = GetU32(blob + 4);
    // A forced code is tied to a finger, so a test can make one template out of several fail. It
    // returns before anything is allocated.
    auto forced = g_script.unpackCode.find(finger);
    if (forced != g_script.unpackCode.end() && forced->second != 0) return forced->second;
    auto* t = new FakeTemplate{finger, GetU32(blob + 8), GetU32(blob + 12)};
    *out = NewHandle(t);
    return ALG_API_OK;
}

void templateFree(TemplateHandle handle) { FreeHandle(handle); }

u32 getAlgVersion(char* out) {
    if (out == nullptr) return ALG_API_BAD_ARGUMENT;
    strcpy(out, kVersion);
    return ALG_API_OK;
}

u32 identifyImage(AlgImage* image, const u8* /*conditionRecord*/, TemplateHandle* handles, u32 count, i32* index,
                  i32* score, QualityCoverage* qc, u32 levelWord, u8 studyLevel) {
    // Cleared before any check, so a failed or unmatched identification leaves nothing for a later
    // study.
    g_lastMatched = nullptr;
    ++g_seen.identifyCalls;
    g_seen.identifyCount = count;
    g_seen.levelWord = levelWord;
    g_seen.studyLevel = studyLevel;
    g_seen.identifyFingers.clear();
    if (!UsableImage(image) || handles == nullptr || index == nullptr || score == nullptr || qc == nullptr ||
        count == 0) {
        return ALG_API_BAD_ARGUMENT;
    }
    *score = 0;
    *index = -1;
    qc->quality = image->quality;
    qc->coverage = image->coverage;
    if (g_script.identifyCode != 0) return g_script.identifyCode;
    // All handles are checked and recorded before matching starts, so an invalid one fails the
    // call even when it comes after the match.
    for (u32 i = 0; i < count; ++i) {
        FakeTemplate* t = Of(handles[i]);
        if (t == nullptr) return ALG_API_BAD_ARGUMENT;  // every handle must be valid
        g_seen.identifyFingers.push_back(t->finger);
    }
    for (u32 i = 0; i < count; ++i) {
        FakeTemplate* t = Of(handles[i]);
        // The first equal finger wins. Without one the call still succeeds, with index -1 and
        // score 0.
        if (t->finger == image->data[0]) {
            *score = 100;
            *index = static_cast<i32>(i);
            g_lastMatched = t;
            return ALG_API_OK;
        }
    }
    return ALG_API_OK;
}

u32 templateStudy(u32* status) {
    if (status == nullptr) return ALG_API_BAD_ARGUMENT;
    *status = 0;
    if (g_lastMatched != nullptr) {
        *status = g_script.studyStatus;
        if (*status > 0) ++g_lastMatched->studies;
    }
    // A match can be studied once; a second call reports status 0.
    g_lastMatched = nullptr;
    return ALG_API_OK;
}

u32 templateAfterStudy(TemplateHandle /*handle*/) {
    ++g_seen.afterStudyCalls;
    return ALG_API_OK;
}

u32 templateCheckDuplicate(TemplateHandle stored, TemplateHandle enrolling, void* /*unused*/, i32* slot) {
    const FakeTemplate* a = Of(stored);
    const FakeTemplate* b = Of(enrolling);
    if (a == nullptr || b == nullptr || slot == nullptr) return ALG_API_BAD_ARGUMENT;
    *slot = a->finger == b->finger ? 0 : -1;
    return ALG_API_OK;
}

}  // extern "C"

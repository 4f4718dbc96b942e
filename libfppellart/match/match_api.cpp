// The matching API: enrolment contexts, template handles and their blobs,
// identification of a probe image against templates, the study of the
// template that matched, the duplicate check and the version text.
//
// Handles: a TemplateHandle is a heap cell holding the template pointer; an
// enrolment context holds a heap cell holding its handle. The module keeps,
// from one identifyImage to the next templateStudy, the probe, the match
// result and the template that matched (g_matchApi).
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"

namespace {

constexpr u32 kMaxSamples = 50;
constexpr u16 kDefaultTarget = 8;

// The image's pixels in an 8-bit buffer of its own; NULL when the image is
// not one the matcher takes (the caller's buffer must hold width x height
// bytes) or memory runs out (*noMemory set).
ImageBuffer* CopyImage(const AlgImage* image, bool* noMemory) {
    *noMemory = false;
    const i32 width = static_cast<i16>(image->width);
    const i32 height = static_cast<i16>(image->height);
    if (width <= 0 || height <= 0) return nullptr;
    const u32 pixels = static_cast<u32>(width) * static_cast<u32>(height);
    if (pixels > ALG_MAX_PIXELS || image->byteCount < pixels) return nullptr;
    ImageBuffer* copy = ImageBufferCreate(static_cast<u32>(width), static_cast<u32>(height), 1);
    if (copy == nullptr) {
        *noMemory = true;
        return nullptr;
    }
    AlgMemCopy(copy->data, image->data, pixels);
    return copy;
}

bool ImageUsable(const AlgImage* image) {
    return image->data != nullptr && image->format == ALG_FORMAT_U8 && image->frameCount != 0;
}

AlgTemplate* TemplateOf(TemplateHandle handle) { return handle == nullptr ? nullptr : *handle; }

AlgTemplate* EnrolTemplate(const EnrolContext* context) {
    if (context == nullptr || context->templateCell == nullptr) return nullptr;
    return TemplateOf(*context->templateCell);
}

// Enrolment never aims at more samples than its template holds, so that it
// can finish.
void ClampTarget(EnrolContext* context, const AlgTemplate* tpl) {
    if (context->target > tpl->capacity) context->target = static_cast<u16>(tpl->capacity);
}

void SetProgress(EnrolContext* context) {
    if (context->target == 0) {
        context->progress = 0;
        return;
    }
    const u32 p = static_cast<u32>(context->added) * 100 / context->target;
    context->progress = p < 100 ? p : 100;
}

// A matcher refusal that concerns only the one template or the probe (no
// sets, a type the matcher does not take, a probe without points or
// coverage): no match, not a failure of the identification. (The level
// word, the one argument that would give the second code for every
// template, is checked before the first match.)
bool NoMatchRefusal(u32 code) { return code == ALG_ERR_NO_POINTS || code == ALG_ERR_ELEMENT_SIZE; }

// A copy of a slot to match as a probe; NULL when memory runs out.
FeatureSet* ProbeCopy(const FeatureSet* slot, u32 points) {
    auto* copy = static_cast<FeatureSet*>(ApiMalloc(sizeof(FeatureSet)));
    if (copy == nullptr) return nullptr;
    AlgMemFill(copy, 0, sizeof(FeatureSet));
    copy->points = static_cast<FeaturePoint*>(ApiMalloc(points * sizeof(FeaturePoint)));
    if (copy->points == nullptr) {
        FeatureSetRelease(&copy);
        return nullptr;
    }
    SlotCopyFeatureSet(slot, copy, points);
    const bool images = (slot->brightBits == nullptr || copy->brightBits != nullptr) &&
                        (slot->ridgeBits == nullptr || copy->ridgeBits != nullptr) &&
                        (slot->brightBits55 == nullptr || copy->brightBits55 != nullptr) &&
                        (slot->maskBits == nullptr || copy->maskBits != nullptr);
    if (!images) FeatureSetRelease(&copy);
    return copy;
}

}  // namespace

extern "C" {

EnrolContext* enrolCreate(u32* maxSamples) {
    if (maxSamples == nullptr) return nullptr;
    if (*maxSamples > kMaxSamples) *maxSamples = kMaxSamples;
    auto* context = static_cast<EnrolContext*>(ApiMalloc(sizeof(EnrolContext)));
    auto* cell = static_cast<TemplateHandle*>(ApiMalloc(sizeof(TemplateHandle)));
    auto* handle = static_cast<AlgTemplate**>(ApiMalloc(sizeof(AlgTemplate*)));
    if (context == nullptr || cell == nullptr || handle == nullptr) {
        ApiFree(context);
        ApiFree(cell);
        ApiFree(handle);
        return nullptr;
    }
    *handle = nullptr;
    if (AlgTemplateCreate(handle, *maxSamples, PreprocConfigWord()) != ALG_OK || *handle == nullptr) {
        ApiFree(context);
        ApiFree(cell);
        ApiFree(handle);
        return nullptr;
    }
    *maxSamples = (*handle)->capacity;
    *cell = handle;
    AlgMemFill(context, 0, sizeof(EnrolContext));
    context->templateCell = cell;
    context->target = kDefaultTarget;
    return context;
}

EnrolContext* enrolInit(u32* maxSamples) {
    if (g_preprocApi.model.modelSelected == 0) return nullptr;
    return enrolCreate(maxSamples);
}

EnrolContext* enrolInitDefault(void) {
    u32 samples = kMaxSamples;
    return enrolInit(&samples);
}

u32 enrolAddImage(EnrolContext* context, AlgImage* image, const u8* conditionRecord, const void* rawPixels,
                  u8 unused, QualityCoverage* qc) {
    (void)rawPixels;
    (void)unused;
    AlgTemplate* tpl = EnrolTemplate(context);
    if (tpl == nullptr || image == nullptr || qc == nullptr || !ImageUsable(image)) return ALG_API_BAD_ARGUMENT;
    bool noMemory = false;
    OwnedImage pixels(CopyImage(image, &noMemory));
    if (!pixels) return noMemory ? ALG_API_NO_MEMORY : ALG_API_BAD_ARGUMENT;
    qc->quality = image->quality;
    qc->coverage = image->coverage;
    ClampTarget(context, tpl);
    if (context->added < context->target) {
        FeatureSet* set = nullptr;
        if (ExtractFeaturesEntry(&set, pixels.get(), image->quality, image->coverage, 0, tpl, nullptr,
                                 conditionRecord) != ALG_OK) {
            return ALG_ERR_NO_IMAGE;
        }
        u32 word = 0;
        const u32 merged = EnrolAddFeatureSet(&word, set, tpl, nullptr);
        FeatureSetRelease(&set);
        if (merged != ALG_OK) return ALG_API_FAILED;
        context->added = static_cast<u16>(context->added + 1);
        context->preOverlay = 100 - (word >> 24);
        context->overlay = 100 - (word & 0xFF);
    }
    SetProgress(context);
    return ALG_API_OK;
}

u32 enrolRemoveLastImage(EnrolContext* context) {
    AlgTemplate* tpl = EnrolTemplate(context);
    if (tpl == nullptr) return ALG_API_BAD_ARGUMENT;
    AlgTemplateRemoveLast(tpl);
    if (context->added >= 1) {
        context->added = static_cast<u16>(context->added - 1);
        SetProgress(context);
    }
    return ALG_API_OK;
}

u32 enrolGetTemplate(EnrolContext* context, TemplateHandle* out) {
    if (context == nullptr || context->templateCell == nullptr || out == nullptr) return ALG_API_BAD_ARGUMENT;
    *out = *context->templateCell;
    return ALG_API_OK;
}

u32 enrolDestroy(EnrolContext* context) {
    if (context == nullptr) return ALG_API_BAD_ARGUMENT;
    if (context->templateCell != nullptr) {
        TemplateHandle handle = *context->templateCell;
        if (handle != nullptr) {
            if (*handle == g_matchApi.lastMatched) g_matchApi.lastMatched = nullptr;
            if (*handle != nullptr) AlgTemplateDestroy(handle);
            ApiFree(handle);
        }
        ApiFree(context->templateCell);
    }
    ApiFree(context);
    return ALG_API_OK;
}

u32 templateGetPackedSize(TemplateHandle handle) {
    const AlgTemplate* tpl = TemplateOf(handle);
    return tpl == nullptr ? 0 : TemplateBlobSize(tpl);
}

u32 templatePack(TemplateHandle handle, u8* out) {
    const AlgTemplate* tpl = TemplateOf(handle);
    if (tpl == nullptr || out == nullptr) return ALG_API_BAD_ARGUMENT;
    return TemplateBlobWrite(nullptr, out, nullptr, tpl) == ALG_OK ? ALG_API_OK : ALG_API_NOT_READY;
}

u32 templateUnpack(const u8* blob, i32 length, u32* requested, TemplateHandle* out) {
    if (blob == nullptr || out == nullptr || length <= 0) return ALG_API_BAD_ARGUMENT;
    auto* handle = static_cast<AlgTemplate**>(ApiMalloc(sizeof(AlgTemplate*)));
    if (handle == nullptr) return ALG_API_NO_MEMORY;
    *handle = nullptr;
    const u8* cursor = blob;
    u32 remaining = static_cast<u32>(length);
    const u32 result = TemplateBlobRead(&cursor, &remaining, handle, requested);
    if (result != 0) {
        // Another version of the same major digit is read whole but refused
        // all the same.
        if (*handle != nullptr) AlgTemplateDestroy(handle);
        ApiFree(handle);
        return result;
    }
    *out = handle;
    return ALG_API_OK;
}

void templateFree(TemplateHandle handle) {
    if (handle == nullptr || *handle == nullptr) return;
    // The study must never reach a freed template.
    if (*handle == g_matchApi.lastMatched) g_matchApi.lastMatched = nullptr;
    AlgTemplateDestroy(handle);
    ApiFree(handle);
}

u32 getAlgVersion(char* out) {
    if (out == nullptr) return ALG_API_BAD_ARGUMENT;
    AlgTemplate* tpl = nullptr;
    if (AlgTemplateCreate(&tpl, kMaxSamples, PreprocConfigWord()) != ALG_OK || tpl == nullptr) return ALG_API_NOT_READY;
    AlgMemCopy(out, AlgTemplateVersionString(tpl), sizeof ALG_VERSION_TEXT);
    AlgTemplateDestroy(&tpl);
    return ALG_API_OK;
}

u32 identifyImage(AlgImage* image, const u8* conditionRecord, TemplateHandle* handles, u32 count, i32* index,
                  i32* score, QualityCoverage* qc, u32 levelWord, u8 studyLevel) {
    g_matchApi.lastMatched = nullptr;
    if (image == nullptr || handles == nullptr || index == nullptr || score == nullptr || qc == nullptr)
        return ALG_API_BAD_ARGUMENT;
    *score = 0;
    *index = -1;
    if (!ImageUsable(image) || count == 0 || TemplateOf(handles[0]) == nullptr) return ALG_API_BAD_ARGUMENT;
    bool noMemory = false;
    OwnedImage pixels(CopyImage(image, &noMemory));
    if (!pixels) return noMemory ? ALG_API_NO_MEMORY : ALG_API_BAD_ARGUMENT;
    qc->quality = image->quality;
    qc->coverage = image->coverage;
    // A fresh probe cell, sized for the first template's limits.
    if (g_matchApi.probe != nullptr) FeatureSetRelease(&g_matchApi.probe);
    if (ExtractFeaturesEntry(&g_matchApi.probe, pixels.get(), image->quality, image->coverage, 1,
                             TemplateOf(handles[0]), nullptr, conditionRecord) != ALG_OK) {
        return ALG_ERR_NO_IMAGE;
    }
    MatchParams params;
    if (MatchSetupParams(TemplateOf(handles[0]), &params, levelWord, studyLevel) != ALG_OK) return ALG_API_FAILED;
    i32 word = 0;
    for (u32 i = 0; i < count; ++i) {
        AlgTemplate* tpl = TemplateOf(handles[i]);
        if (tpl == nullptr) return ALG_API_BAD_ARGUMENT;
        const u32 r = MatchTemplate(&word, g_matchApi.probe, tpl, levelWord, studyLevel, &g_matchApi.lastResult,
                                    nullptr);
        if (r != ALG_OK) {
            if (!NoMatchRefusal(r)) return ALG_API_FAILED;
            word = 0;
            continue;
        }
        if (word > 0) {
            *score = word;
            *index = static_cast<i32>(i);
            g_matchApi.lastMatched = tpl;
            return ALG_API_OK;
        }
    }
    *score = word;
    *index = -1;
    return ALG_API_OK;
}

u32 templateStudy(u32* status) {
    if (status == nullptr) return ALG_API_BAD_ARGUMENT;
    u32 result = ALG_API_OK;
    *status = 0;
    if (g_matchApi.lastMatched != nullptr && g_matchApi.probe != nullptr) {
        u32 pair[2] = {0, 0xFFFFFFFFu};
        result = StudyUpdateTemplate(g_matchApi.lastMatched, g_matchApi.probe, &g_matchApi.lastResult, pair, 1);
        *status = pair[0];
    }
    if (g_matchApi.probe != nullptr) FeatureSetRelease(&g_matchApi.probe);
    g_matchApi.lastMatched = nullptr;
    return result;
}

u32 templateAfterStudy(TemplateHandle handle) {
    (void)handle;
    return ALG_API_OK;
}

u32 templateCheckDuplicate(TemplateHandle stored, TemplateHandle enrolling, void* unused, i32* slot) {
    (void)unused;
    AlgTemplate* storedTpl = TemplateOf(stored);
    AlgTemplate* enrollingTpl = TemplateOf(enrolling);
    if (storedTpl == nullptr || enrollingTpl == nullptr || slot == nullptr) return ALG_API_BAD_ARGUMENT;
    *slot = -1;
    auto* result = static_cast<MatchResult*>(ApiMalloc(sizeof(MatchResult)));
    if (result == nullptr) return ALG_API_NO_MEMORY;
    // Identification reads the condition counter; the check leaves it as
    // it was.
    const MatchDriverState kept = g_matchDriver;
    const u32 points =
        enrollingTpl->maxEnrolPoints > storedTpl->maxProbePoints ? enrollingTpl->maxEnrolPoints : storedTpl->maxProbePoints;
    u32 code = ALG_API_OK;
    i32 word = 0;
    for (u32 k = 0; k < enrollingTpl->setCount && k < TEMPLATE_MAX_SLOTS; ++k) {
        FeatureSet* probe = ProbeCopy(enrollingTpl->slots[k], points < FEATURE_SET_MAX_POINTS ? points : FEATURE_SET_MAX_POINTS);
        if (probe == nullptr) {
            code = ALG_API_NO_MEMORY;
            break;
        }
        const u32 r = MatchTemplate(&word, probe, storedTpl, 0, 0, result, nullptr);
        FeatureSetRelease(&probe);
        if (r != ALG_OK) {
            word = 0;
            continue;
        }
        if (word > 0) {
            *slot = static_cast<i32>(k);
            break;
        }
    }
    g_matchDriver = kept;
    ApiFree(result);
    return code;
}

}  // extern "C"

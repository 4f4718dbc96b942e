/*
 * Gives the algorithm core C-linkage entry points: the Call functions forward straight to
 * preprocessing, enrolment and matching and hold no state of their own, while AlgPackTemplate adds
 * the buffer handling that packing a template needs.
 */
#include "algorithm/alg_calls.h"

#include "common/wq_mem.h"
#include "preprocess/preproc_records.h"

extern "C" {

u32 AlgCallPreprocess(AlgImage* raw, u32* conditionWord, u8* conditionRecord, void* /*unused*/, AlgImage* out,
                      QualityCoverage* qc, u8 aux, u8 flag) {
    return preprocessor(raw, conditionWord, conditionRecord, out, qc, aux, flag);
}

EnrolContext* AlgCallEnrolStart(u32* maxSamples) { return enrolInit(maxSamples); }

u32 AlgCallEnrolAddImage(EnrolContext* context, AlgImage* image, const u8* conditionRecord, void* /*unused*/,
                         const void* rawPixels, u8 flag, QualityCoverage* qc) {
    return enrolAddImage(context, image, conditionRecord, rawPixels, flag, qc);
}

u32 AlgCallIdentifyImage(AlgImage* image, const u8* conditionRecord, TemplateHandle* handles, u32 count, i32* index,
                         i32* score, QualityCoverage* qc, u32 levelWord, u8 studyLevel) {
    return identifyImage(image, conditionRecord, handles, count, index, score, qc, levelWord, studyLevel);
}

u32 AlgPackTemplate(TemplateHandle handle, u8** out, u32* size) {
    const u32 n = templateGetPackedSize(handle);
    u8* buffer = n != 0 ? static_cast<u8*>(galloc0(n)) : nullptr;
    // One exit covers three failures: a packed size of 0 (no allocation is tried), no memory, and
    // a failed pack, whose buffer must be freed here because the caller never learns of it.
    if (buffer == nullptr || templatePack(handle, buffer) != ALG_API_OK) {
        gfree(buffer);
        return 0;
    }
    *out = buffer;
    *size = n;
    return 1;
}

}  // extern "C"

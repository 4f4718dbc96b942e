// Call-throughs from the sensor library to the algorithm core, used by the
// algorithm adapter, the tvq adapters and the test tools: each passes its
// arguments to the core unchanged (the extra argument each has is not
// passed on) and returns the core's result.
#pragma once

#include "match/match_api.h"
#include "preprocess/alg_image.h"
#include "preprocess/preprocess_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// preprocessor(raw, conditionWord, conditionRecord, out, qc, unused, flag).
u32 AlgCallPreprocess(AlgImage* raw, u32* conditionWord, u8* conditionRecord, void* unused, AlgImage* out,
                      QualityCoverage* qc, u8 aux, u8 flag);

// enrolInit(maxSamples): a new enrolment context or NULL.
EnrolContext* AlgCallEnrolStart(u32* maxSamples);

// enrolAddImage(context, image, conditionRecord, rawPixels, flag, qc).
u32 AlgCallEnrolAddImage(EnrolContext* context, AlgImage* image, const u8* conditionRecord, void* unused,
                         const void* rawPixels, u8 flag, QualityCoverage* qc);

// identifyImage(image, conditionRecord, handles, count, index, score, qc,
// levelWord, studyLevel).
u32 AlgCallIdentifyImage(AlgImage* image, const u8* conditionRecord, TemplateHandle* handles, u32 count, i32* index,
                         i32* score, QualityCoverage* qc, u32 levelWord, u8 studyLevel);

// The packed form of a template in a new zeroed buffer (gfree) and its size:
// 1, or 0 with nothing allocated and out and size untouched.
u32 AlgPackTemplate(TemplateHandle handle, u8** out, u32* size);

#ifdef __cplusplus
}
#endif

// The capture logic's adapters to the preprocessing API: model selection,
// the calibration base and data, and the preprocessing of one raw frame.
// Each copies its inputs into buffers of its own, calls one routine of the
// preprocessing and logs "enter" and "exit".
//
// Results: the preprocessing's own where stated, else 0 or an ALG_RC_ code
// (algorithm/alg_adapter.h): ALG_RC_NOT_READY for a missing argument,
// ALG_RC_NO_MEMORY when a copy can't be had, ALG_RC_ALGORITHM_ERROR when the
// preprocessing failed.
#pragma once

#include "algorithm/alg_adapter.h"
#include "preprocess/alg_image.h"
#include "preprocess/preproc_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logs the algorithm's version and the sensor type, selects the sensor
// model for the chip type; selectModel's result.
u32 PppParamInit(u32 sensorType);

// Builds the calibration base from a copy of the frame (width x height
// 16-bit pixels); preprocInit's result.
u32 PreprocessorInit(const CalibrationFrame* frame);

// Clears the preprocessing state; 0.
u32 PreprocessorExit(void);

// Resets the calibration data to its defaults; 0.
u32 PreprocessInitCalidata(void);

// Restores the calibration data from a saved blob; preprocLoadCalidata's
// result (0, 128 mismatch, 129 short or NULL).
u32 PreprocessLoadCalidata(const u8* buffer, u32 length);

// The size of the calibration blob; 0.
u32 PreprocessGetCalidataLen(u32* length);

// Writes the calibration blob into buffer (length bytes); preprocSaveCalidata's
// result, so that a short buffer is never stored as calibration data.
u32 PreprocessSaveCalidata(u8* buffer, u32 length);

// Preprocesses a copy of the raw frame (format 0x110) into an 8-bit image of
// half its byte count and copies outLength bytes of it to out (at most that
// many). The results 50001, 10666 and 30001 are warnings: the image is good
// and 0 is returned. calibration: the preprocessing's condition word;
// condition: its condition record (IMAGE_CONDITION_RECORD_SIZE bytes); base
// is not used; aux and flag go to the preprocessing unchanged (flag 1 runs
// the frame in mode 2).
u32 PreProcessorUnify(const AlgImage* raw, u32* calibration, void* base, u8* condition, u8* out, u32 outLength,
                      QualityCoverage* qc, u8 aux, u8 flag);

#ifdef __cplusplus
}
#endif

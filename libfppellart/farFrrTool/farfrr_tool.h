// The FAR/FRR tool: collects fingerprint data on a working device and
// measures the matcher's false-accept and false-reject rates from it. One
// mode per call: 1 captures the enrolment frames and template of one finger,
// 2 captures verification samples of one finger, 3 and 4 evaluate every
// stored finger for false acceptance and false rejection. Results: 1
// success, 0 failure. The operator is guided on standard output.
#pragma once

#include "common/wq_types.h"
#include "farFrrTool/farfrr_files.h"
#include "preprocess/alg_image.h"

#ifdef __cplusplus
extern "C" {
#endif

enum FarFrrMode {
    FARFRR_MODE_CAPTURE_TEMPLATE = 1,
    FARFRR_MODE_CAPTURE_SAMPLE = 2,
    FARFRR_MODE_FAR = 3,
    FARFRR_MODE_FRR = 4,
};

#define FARFRR_NAME_SIZE FARFRR_PATH_SIZE
#define FARFRR_MAX_FINGERS 1024u
#define FARFRR_MAX_SAMPLES 100u
#define FARFRR_ENROL_SAMPLES 50u
#define FARFRR_MIN_COVERAGE 65u  // a template capture needs more than this
#define FARFRR_MIN_QUALITY 20u

typedef struct FarFrrParam {
    u32 templateSource;  // low byte 1: the evaluation reads each finger's template file; else rebuilds it
    u32 mode;            // FarFrrMode
    u32 templateFrames;  // accepted enrolment captures wanted (mode 1)
    u32 sampleFrames;    // samples to capture (mode 2), low byte only
    u32 fingerId;
    u32 maxOverlay;      // overlap with the template above which a tip is considered (percent)
    u32 maxPreOverlay;   // overlap with the previous sample above which a tip is considered
    u32 maxTip;          // most tips per finger, also the extra captures allowed
    u32 tipStart;        // first enrolment count at which tips may be given
    u32 tipEnd;          // last one
    u32 tipStep;         // most tips in a row
    // A name (letters, digits, '-', '_', '.'; not "." or ".."), part of the
    // finger's directory and file names; NUL-terminated.
    char fingerName[FARFRR_NAME_SIZE];
} FarFrrParam;

// The tip decision's counters (process-wide; cleared when mode 1 starts).
typedef struct FarFrrTipState {
    u8 last_tipped_num;  // touch count at the last tip
    u8 cont_tipped_num;  // tips in a row
    u8 tipIndex;         // 0..3
    u8 tipped;           // tips given
    u8 touched;          // captures enrolled
    u8 enrolled;         // captures counted toward templateFrames
} FarFrrTipState;

extern FarFrrTipState g_farFrrTipState;

// One loaded finger of the evaluation.
typedef struct FarFrrFingerRecord {
    char name[FARFRR_NAME_SIZE];  // its template directory's name
    u8* templateData;             // packed template, owned; NULL when none was obtained
    u32 templateSize;
    u32 sampleCount;              // 0..100
    AlgImage samples[FARFRR_MAX_SAMPLES];     // 8-bit images, each owning its pixels
    AlgImage rawSamples[FARFRR_MAX_SAMPLES];  // only data: the raw pixels, owned
    char sampleNames[FARFRR_MAX_SAMPLES][FARFRR_PATH_SIZE];
} FarFrrFingerRecord;

// -1 while no table is loaded, else the fingers loaded.
extern s32 gFingerNum;
// The loaded finger i (0 .. gFingerNum - 1), or NULL.
const FarFrrFingerRecord* FarFrrFinger(s32 index);

u32 libwqfp_farfrrtest(FarFrrParam* param);
u32 captureTemplate(FarFrrParam* param);
u32 captureSample(FarFrrParam* param);
// The tip decision after an enrolled capture: 1 when a tip is shown.
u32 IsNeedShowTip(const FarFrrParam* param, u32 overlay, u32 preOverlay);
void DeleteFingerInfo(void);

// 1 when name can be a finger's name (see FarFrrParam) and its longest path
// fits the path buffer.
u32 FarFrrFingerNameValid(const FarFrrParam* param);

// The evaluation.
u32 GetFingerInfo(FarFrrParam* param);
u32 startFarTest(FarFrrParam* param);
u32 startFrrTest(FarFrrParam* param);

#ifdef __cplusplus
}
#endif

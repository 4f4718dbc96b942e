// The broken-pixel check: counts the pixels that no longer respond (two
// calibration frames at different DAC settings, compared by the adapter
// layer's counter), keeps the last 30 counts and decides from them whether a
// new enrolment may start ("next enrol") and whether a matched template may
// learn ("current study").
//
// Two tables of one shape, the working one and a no-op one (boot not
// checked, study and next enrol allowed); the capture logic selects the one
// in force when it creates its context (the working one only with the
// broken-check switch of the device configuration, which is off).
//
// A count above the plausibility limit (about 90 % of the pixels inside a
// one-pixel border) is not a measurement: it is reported as implausible,
// kept out of the history and average, and disables the next enrolment and
// the study for now.
//
// The operations run on the capture logic's threads with its mutex held;
// the state is one library-wide record with a lock of its own that keeps an
// Uninit from freeing it under a caller.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BROKEN_HISTORY 30u
#define BROKEN_MAX_FOR_ENROLL 600u
#define BROKEN_MAX_FOR_STUDY 300u
#define BROKEN_FRAME_BYTES 30200u
#define BROKEN_FINGER_UP_WAIT_MS 1500u

typedef struct BrokenCheckParam {
    const FingerPrintInfo* fpInfo;
    const FpInterf* fpInterf;
    FingerPrintContext* fpContext;
    u32 imageBytes;
    u32 reserved;
} BrokenCheckParam;

typedef struct BrokenCheckOps {
    void (*Init)(const BrokenCheckParam* param);  // 0
    void (*Uninit)(void);                         // 1
    void (*CheckOnBoot)(void);                    // 2
    // The next-enrol flag after a count (preprocessWord 0 or 1), else 0.
    u32 (*CheckOnFdtUp)(u32 preprocessWord);      // 3
    // Captures the two calibration frames: non-zero on success.
    u32 (*GetBrokenImage)(void);                  // 4
    void (*WaitFingerUp)(void);                   // 5
    void (*OnDownOccur)(void);                    // 6
    void (*OnUpOccur)(void);                      // 7
    u32 (*IsBootChecked)(void);                   // 8
    u32 (*IsCurrentStudyEnabled)(void);           // 9
    u32 (*IsNextEnrollEnabled)(void);             // 10
} BrokenCheckOps;

extern const BrokenCheckOps g_brokenCheckWorking;
extern const BrokenCheckOps g_brokenCheckNoop;

const BrokenCheckOps* BrokenCheckOpsInForce(void);
void BrokenCheckSelect(const BrokenCheckOps* ops);

// What the module holds now (tests): history newest first, average, last
// count, DAC offset; 0 without a state.
typedef struct BrokenCheckSnapshot {
    u16 history[BROKEN_HISTORY];
    u16 average;
    u16 brokenCount;
    u16 dacOffset;
    u16 studyChecks;
    u8 nextEnrollEnabled;
    u8 currentStudyEnabled;
    u8 bootChecked;
} BrokenCheckSnapshot;
u32 BrokenCheckGetSnapshot(BrokenCheckSnapshot* out);

// The plausibility limit of a rows x cols sensor: ((rows - 2) x (cols - 2)
// x 230) >> 8 (8190 for 108 x 88, 4344 for 80 x 64).
u32 BrokenCheckLimit(u32 rows, u32 cols);

#ifdef __cplusplus
}
#endif

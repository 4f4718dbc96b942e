// The capture logic of the F series (series 1): finger-detect events turned
// into captures, the calibration bases kept current, the temperature-drift
// timer, and the sensor's start and stop for a session.
//
// Chip modes as the logic leaves them: after Start sleep (no request) or
// finger-down / finger-up detection (request pending); after a finger down
// finger-up detection when it waits for the finger to leave (a finger
// captured, a bad base, a skipped event), else finger-down detection; after
// finger up, reverse and chip reset finger-down detection.
//
// The drift timer runs only while the logic waits for a finger to leave
// after a skipped finger down (first after 5 s, then every 3 s); its work
// takes the logic mutex and does nothing when the timer was disarmed or
// re-armed while it waited for it.
#pragma once

#include "logic/logic_context.h"
#include "logic/logic_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLOGIC_DRIFT_FIRST_MS 5000u
#define FLOGIC_DRIFT_INTERVAL_MS 3000u
// Unstable readings UpdateAllBase takes without a base file before it gives
// up and keeps the bases it has.
#define FLOGIC_MAX_UNSTABLE_READINGS 10u

typedef struct SorvelFLogicContext {
    LogicContext common;
    LogicTimer* tempDriftTimer;
    u16 manualTouchFlag;
} SorvelFLogicContext;

extern const LogicOps g_sorvelFSeriesLogic;

// The F series' operations (also reached through the tables).
LogicContext* SorvelFCreateContext(LogicContextParam* param);
void SorvelFFreeContext(LogicContext* ctx);
void SorvelFStopContext(LogicContext* ctx);
u32 SorvelFStart(LogicContext* ctx, StartInfo* info);
u32 SorvelFStop(LogicContext* ctx, StopInfo* info);
u32 SorvelFSubmitPendingRequest(LogicContext* ctx, ImageRef* ref);
u32 SorvelFUpdateFdtUpBase(LogicContext* ctx, u16* fdtData, u16 touchFlag);
u32 SorvelFEnterIdleS0(LogicContext* ctx, u32* state);
// The finger-detect handler (the queue runs it with the mutex held).
void SorvelFHandleFdt(LogicContext* ctx, const McuFdtRecord* event);
// 1 when the bases were renewed or the stored ones kept; 0 when the logic
// stops, a chip call fails, or the readings stayed unstable.
u32 SorvelFUpdateAllBase(LogicContext* ctx);

#ifdef __cplusplus
}
#endif

// A periodic timer on one thread of its own (the temperature-drift timer).
//
// Armed, it runs its work first after firstMs and then every intervalMs,
// each time measured from the end of the previous work: expiries never pile
// up behind a slow one and never overlap. Every Arm and Disarm starts a new
// generation; the work gets the generation it was started for and asks
// LogicTimerStillArmed once it holds the lock it needs, so an expiry that
// waited for that lock while the timer was disarmed (or armed anew) does
// nothing. Disarm never waits (it may be called with the lock the work
// takes); LogicTimerWaitIdle and LogicTimerFree wait for running work and
// must not be called with that lock held.
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogicTimer LogicTimer;
typedef void (*LogicTimerWork)(void* argument, u64 generation);

// A disarmed timer with its thread; NULL when it cannot be made.
LogicTimer* LogicTimerCreate(LogicTimerWork work, void* argument);
// Ends the thread after the running work and frees the timer.
void LogicTimerFree(LogicTimer* timer);

void LogicTimerArm(LogicTimer* timer, u32 firstMs, u32 intervalMs);
void LogicTimerDisarm(LogicTimer* timer);
// 1 when the timer is armed in that generation.
u32 LogicTimerStillArmed(LogicTimer* timer, u64 generation);
// Waits until no work runs (returns at once on the timer's own thread).
void LogicTimerWaitIdle(LogicTimer* timer);

// Expiries that ran their work so far, and whether it is armed (tests).
u64 LogicTimerRuns(LogicTimer* timer);
u32 LogicTimerIsArmed(LogicTimer* timer);

#ifdef __cplusplus
}
#endif

// Stopping the daemon's worker: one sticky request per worker.
//
// A worker (one enrolment or identification, started by the daemon's worker
// slot) runs as one generation: FpWorkBegin starts it with no stop requested.
// Close, sleep entry and USB removal stop it the same way: FpWorkRequestStop
// marks the running generation stopped, also when the worker is between two
// steps and nothing is outstanding in the sensor library, and the mark stays
// until the next worker begins. Every place where the worker could go on
// looks at the mark:
//   - the enrol/identify bridge, before each start of an asynchronous
//     request: FpWorkMarkOutstanding checks the mark and records the request
//     as outstanding under one lock, so a stop either comes first (nothing
//     starts) or finds the request outstanding (and the wake-up that follows
//     it, CommonCallbackClose, reaches the wait);
//   - the screen check of the identification, between its checks: its pauses
//     (FpWorkPause) end at once when the stop comes;
//   - the worker itself, between its steps (FpWorkStopRequested).
// The stopper (the daemon's StopWorkingThread) then waits for the worker to
// end by itself. Only a worker that does not end is cancelled, in its wait
// for a capture result, as the last resort; the scan is cancelled again
// after such a cancellation, since the worker may have left a request behind.
#ifndef CVN_FP_WORK_STOP_H
#define CVN_FP_WORK_STOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new worker begins: no stop is requested for it. Returns its generation.
uint64_t FpWorkBegin(void);
// Stops the running worker (see above); wakes its pauses. The library wait,
// if one is outstanding, is woken by CommonCallbackClose.
void FpWorkRequestStop(void);
// 1 once the running worker has been asked to stop, else 0.
int FpWorkStopRequested(void);
// Records a library request as outstanding (*status = value) unless a stop
// has been requested; 1 when recorded, 0 when the worker is to stop instead.
int FpWorkMarkOutstanding(int *status, int value);
// Pauses ms milliseconds; ends early when a stop is requested. 1 when the
// worker is to stop, else 0.
int FpWorkPause(long ms);

#ifdef __cplusplus
}
#endif

#endif

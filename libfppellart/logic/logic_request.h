// Capture requests, shared by both sensor series: filing a request and
// arming the chip for it, completing it with a preprocessed frame (the
// capture sample the algorithm adapter reads), fetching another image for an
// identification retry, and saving the calibration data.
//
// A request's life (the engine adapter's side in brackets):
//   [LogicFileRequest: pending, request type, capture-done callback]
//   [ReqOnCaptureData]      arms the chip (or a POV image completes it at once)
//   finger down             the series logic captures and preprocesses, then
//   _LogicCompletePendingRequest: the sample is written, captureDoneEvent is
//                           set, the callback runs
//   or [LogicCancelRequest] the request ends without a callback.
// A request completes exactly once: completion and cancel both take the
// pending flag atomically, and only the one that took it acts.
//
// Threads and locks: filing, ReqOnCaptureData and completion hold the logic
// mutex; the capture-done callback runs on the thread that completed the
// request (the logic's event thread, or for a POV image the caller of
// ReqOnCaptureData) with the logic mutex held, so inside it the callback may
// call ReqOnRetrieveImage and ReqOnUpdateCaliData. LogicCancelRequest takes
// no lock (an API thread may cancel while a capture runs).
#pragma once

#include "logic/logic_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// ReqOnRetrieveImage results besides FormatImage's own.
#define LOGIC_RETRIEVE_INVALID (-2)
#define LOGIC_RETRIEVE_READ_FAILED (-1)  // no image came: the try is to be skipped

// Files a request: pending, the request type byte of the capture sample,
// the capture-done callback (NULL for a synchronous waiter on
// captureDoneEvent), capture and preprocessing times cleared,
// captureDoneEvent reset. 1, or 0 without a context or capture sample.
u32 LogicFileRequest(LogicContext* ctx, u8 requestType, LogicCallback callback);
// Ends a pending request without its callback and wakes a synchronous
// waiter; 1 when a request was pending (a completion already running keeps
// its callback), else 0.
u32 LogicCancelRequest(LogicContext* ctx);
// The callback called once (with NULL) at the next finger up.
u32 LogicRequestFingerUp(LogicContext* ctx, LogicCallback callback);

// Arms the chip for the filed request: 1 when armed or completed from a POV
// image, 0 otherwise (also before the sensor check succeeded).
u32 ReqOnCaptureData(FpContext* fp);
// Completes the pending request from the context's last preprocessing: 1,
// or 0 when none is pending.
u32 _LogicCompletePendingRequest(LogicContext* ctx);
// Fills a sample record from the context (sizes checked against the
// record's areas; a frame that does not fit clears the images flag).
void ConvertFormat(LogicContext* ctx, AlgSampleRecord* record);
// Another image for identification try `index`: from the MCU or (fromPov)
// the POV module, preprocessed into the capture sample and handed to the
// algorithm's FormatImage. 0, LOGIC_RETRIEVE_* or FormatImage's code.
i32 ReqOnRetrieveImage(FpContext* fp, u32 fromPov, u32 index);
// With updated non-zero: the preprocessor's calibration data into the
// context and the base file; the save's result. 0 when updated is 0, -2 for
// a missing context.
i32 ReqOnUpdateCaliData(FpContext* fp, i32 updated);

// Preprocesses one raw frame (image bytes) into the context's images,
// condition record, quality and coverage: PreProcessorUnify's result.
// Logic mutex held.
u32 LogicPreprocess(LogicContext* ctx, const u8* frame);

#ifdef __cplusplus
}
#endif

// What both production test tools share: the finger hand-over through the
// capture logic's test slots and the image descriptors of one capture.
//
// The finger hand-over
//   While the test event is in the logic context's slot, the capture
//   logic's finger-down handler (which runs with the logic mutex held) does
//   no capture: it stores the event's touch flag, copies the finger-detect
//   data into the test buffer when that slot is set, and signals the event.
//   The slots are set and cleared under the logic mutex, so once
//   TestFingerRelease has cleared them no handler can still reach the event
//   or the buffer, and only then are they closed and freed.
#pragma once

#include "common/fp_interf.h"
#include "common/wq_event.h"
#include "logic/logic_context.h"
#include "preprocess/alg_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// The started device's logic context, or NULL.
LogicContext* TestToolLogic(void);

typedef struct TestFingerSlot {
    LogicContext* logic;
    EventHandle* event;  // manual reset, not signalled at the start
    u8* buffer;          // fdtBaseSize bytes, or NULL
} TestFingerSlot;

// Creates the event (and the buffer when withBuffer) and puts them into the
// logic context's slots. 1, or 0 with nothing left behind.
u32 TestFingerArm(LogicContext* logic, u32 withBuffer, TestFingerSlot* slot);
// Clears the slots under the logic mutex, then closes the event and frees
// the buffer. Safe on a slot that was never armed.
void TestFingerRelease(TestFingerSlot* slot);
// Waits for a finger down for seconds (0xFFFFFFFF: without a time-out): 1
// when it came (the event is reset again), 0 on time-out or when the capture
// logic stops (its stop event is set).
u32 TestFingerWait(TestFingerSlot* slot, u32 seconds);

// The raw descriptor (format 0x110, columns x rows, byte count columns x rows
// x 2) and the 8-bit one (format 0x108, byte count columns x rows), each with
// a zeroed pixel buffer of the raw byte count and the sensor identity. 1, or
// 0 with both buffers NULL; free them with FreeImageDescs.
u32 initImageDescs(AlgImage* raw, AlgImage* image, const FingerPrintInfo* info, const u8* otp);
void FreeImageDescs(AlgImage* raw, AlgImage* image);

#ifdef __cplusplus
}
#endif

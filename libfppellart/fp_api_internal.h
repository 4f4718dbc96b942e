// What the API's files share besides the context: the capture-done
// callbacks and the identification over a list a caller handed in.
#pragma once

#include "common/fp_context.h"
#include "common/wq_types.h"

// Results the enrolment and identification entry points report besides the
// engine's own: a sample merged (more needed), the finger already enrolled,
// the enrolment done, a match whose template was updated.
constexpr i32 kEnrolMerged = 3;
constexpr i32 kEnrolDuplicate = 106;
constexpr i32 kEnrolDone = 1;
constexpr i32 kIdentifyUpdated = 104;

// The capture-done callbacks the asynchronous entry points file (run by the
// capture logic on an MCU pool thread with its mutex held), and the
// finger-up callback (host-message record 7).
void FpEnrollCaptureDone(void* arg);
void FpIdentifyCaptureDone(void* arg);
void FpFingerUpDone(void* arg);

// Wakes a suspended USB link before a capture request (the reader's read
// time-out back to none).
void FpApiWakeUsb(FpContext* ctx);

// A copy of a caller's template list for the next asynchronous
// identification (libwqfp_async_identify_finger): every entry is copied, so
// the caller may free its list at once; the context's own list is never
// replaced. 0, -2 for a bad entry, -11 without memory.
s32 FpApiTakeCallerList(TemplateEntry* const* list, u32 count);
// Drops the copy (an identification over the loaded templates follows).
void FpApiDropCallerList(void);
// Identifies over the caller's copy when there is one (and drops it), else
// over the loaded templates.
s32 FpApiIdentifyTaken(FpContext* ctx, i32* result, i32* matchIndex);

// A deep copy of count entries (each checked: a node of 396..307200 bytes);
// NULL slots stay NULL. Freed with FpApiFreeList.
TemplateEntry** FpApiCopyList(TemplateEntry* const* list, u32 count, s32* error);
void FpApiFreeList(TemplateEntry** list, u32 count);

// The engine adapter: between the API and the algorithm adapter. It files
// capture requests with the capture logic, judges each captured sample,
// drives an enrolment from start to commit, checks a finished enrolment for
// duplicates, identifies a sample against the loaded templates with retries
// and an optional account check, fetches a matched template the algorithm
// updated, and measures capture and identification times.
//
// Every operation returns 0 or a negative FpReturnCode (-2 for a missing
// handle or record). The handle is a heap cell holding the record pointer;
// the library context keeps it in its `engine` field.
//
// Templates: the list the engine matches against belongs to the storage
// adapter, which may drop and rebuild it from an API thread (a store, a
// delete, a reload) while a capture completion on an MCU pool thread
// identifies. Every walk over a list the storage owns (duplicate check,
// identification over the loaded templates) runs under the storage
// adapter's lock, which the storage takes for every change of its lists;
// the pointers are read inside that lock, never before it.
//
// Threads: the API threads create, init, load, cancel and ask for the finger
// up; the capture-done callbacks (MCU pool thread, capture logic's mutex
// held) accept, merge, check, commit, identify and fetch the study. One
// enrolment or identification at a time.
#pragma once

#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TemplateEntry TemplateEntry;

// Result returned by the handle operations for a NULL handle pointer.
#define EA_HANDLE_NULL ((s32)0xFFEFFFFF)
// The merge's own result when the algorithm is not ready.
#define EA_MERGE_NOT_READY (-99)
// `result` of update_enroll when the algorithm refused the sample.
#define EA_RESULT_REFUSED (-14)

// Request types of a capture.
#define EA_REQUEST_ENROL 4u
#define EA_REQUEST_IDENTIFY 2u

// Enrolment and identification results written into `result`.
#define EA_ENROL_MORE_SAMPLES 104
#define EA_RESULT_NO_MATCH 1
#define EA_RESULT_MATCH 2
#define EA_RESULT_LOW_QUALITY 100
#define EA_RESULT_LOW_COVERAGE 101
#define EA_RESULT_NOT_PREPROCESSED 105

// Event numbers of the commit and identification reports.
#define EA_EVENT_COMMIT 4508
#define EA_EVENT_IDENTIFY 4510

typedef void (*EngineCallback)(void* arg);

typedef struct EngineAdapter {
    FpContext* context;
    u8 sensorType;
    u32 inited;
    u32 enrolling;
    u32 templatesLoaded;
    u32 cancelled;
    TemplateEntry** templates;
    u32 templateCount;
    u32 identifyMs;
} EngineAdapter;

// Allocates the handle and a zeroed record. EA_HANDLE_NULL for NULL; -2 when
// memory runs out.
s32 EAadapter_create(void** handle);
// Ends an open enrolment, frees the algorithm context, the record and the
// handle, clears *handle. EA_HANDLE_NULL for NULL.
s32 EAadapter_free(void** handle);
// Builds the algorithm configuration (once) and the algorithm context from
// the 24-byte start record, and takes the context's template list. -10 for
// a chip whose sensor type has no configuration (logged).
s32 EAadapter_init(void* handle, FpContext* context, const u8* startRecord);

// Hands the engine the flat list of loaded templates that it matches
// against (the list stays the caller's; a NULL list only clears the
// engine's). Called by the storage adapter with its lock held.
s32 EAadapter_load_templates(void* handle, TemplateEntry** list, u32 count);
// Makes the engine forget the list it holds.
s32 EAadapter_unload_templates(void* handle);

// Files a capture request of `type`. Asynchronous: `callback` runs when the
// capture completes (0), -10 when the logic refused it. Synchronous: waits
// for the capture (no time-out): 0, -7 when the wait failed, -10 when it was
// cancelled or refused. A refused request is no longer pending.
s32 EAadapter_capture_data(void* handle, u8 type, EngineCallback callback, u32 asynchronous);
// Judges the captured sample (enrolment: coverage and quality against the
// algorithm configuration, equal passes; every type: preprocessing) and
// formats it for the algorithm. -13 with *result 101 or 105 on rejection.
s32 EAadapter_accept_sample(void* handle, u8 type, i32* result);
s32 EAadapter_create_enroll(void* handle);
// Merges the formatted sample: 0 with *result 0 (complete, *progress 100),
// 104 (more samples) or a tip code 107..110; -13 with *result -14 when the
// algorithm refused the sample; -99 when it is not ready; -6 with no
// enrolment open.
s32 EAadapter_update_enroll(void* handle, i32* result, u32* progress);
// *duplicate 1 when the finished enrolment matches a loaded template.
s32 EAadapter_check_duplicate(void* handle, u32* duplicate);
// Commits the enrolment as a TemplateNode into node (capacity *size, out:
// the node's size). 0 only when the algorithm committed it; -16 when it does
// not fit; -11 no memory; -10 when the algorithm failed (the enrolment is
// ended either way but for -16, -11).
s32 EAadapter_commit_enroll(void* handle, u8* node, u64* size);
s32 EAadapter_discard_enroll(void* handle);
// Identifies the formatted sample against the storage adapter's loaded
// templates (read under the storage lock; see the top of this file).
// 0 with *result 2 (match) or 0 (nothing compared); 1 not matched (*result 1);
// -13 with *result 100 or 101; -6 during an enrolment.
s32 EAadapter_identify_loaded(void* handle, i32* result, i32* matchIndex);
// The same against the caller's list of `count` entries.
s32 EAadapter_identify_featureset(void* handle, TemplateEntry** list, u32 count, i32* result, i32* matchIndex);
// After a match: fetches the template the algorithm updated into buffer (a
// TemplateEntry-shaped buffer of `capacity` bytes: size word, node from
// byte 560). *updated 1 when one was copied; -16 when it does not fit.
s32 EAadapter_check_template_study(void* handle, u32* updated, u8* buffer, u64 capacity);
// Cancels the pending request (a synchronous waiter wakes with -10).
s32 EAadapter_cancel_capture(void* handle);
s32 EAadapter_get_metrics(void* handle, u32* captureMs, u32* identifyMs);
s32 EAadapter_request_fingerup(void* handle, EngineCallback callback);

// The UUID of a new template made from a monotonic reading (seconds,
// nanoseconds): the 64-bit nanosecond count big-endian, one random() value
// seeded with its low 32 bits as a little-endian 64-bit word, 16 zero bytes.
void EAadapter_make_uuid(u64 seconds, u64 nanoseconds, u8 uuid[32]);

#ifdef __cplusplus
}
#endif

// The sensor library's exported interface: the 18 entry points the
// framework binds by name and the nine secondary exports. Every one keeps C
// linkage and its exact name; nothing else leaves the library.
//
// Results: FpReturnCode (common/fp_context.h) unless said otherwise.
#pragma once

#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- context -----------------------------------------------------------------
// Builds the library context (configuration defaults, the log configuration
// file, the logger, the engine and storage adapters). templateRoot: the root
// of the template directories (at most 259 characters are taken). 0 also
// when the library is initialised already (nothing changes then).
i32 FpInit(const char* templateRoot);
// Frees everything FpInit made. The caller stops the session first.
void FpExit(void);

// ---- sessions ---------------------------------------------------------------
// Full start: USB, the device loader, the capture logic's start, the
// templates, the algorithm. -15 on a started session. A failure other than
// -6 tears the session down and ends the library (FpInit again).
i32 FpStartSession(void);
// Stop: -15 when stopped already, -6 without a logic.
i32 FpStopSession(void);
// Around system sleep: the device and templates stay loaded; USB is
// released and re-attached, the TLS link and the register list renewed.
i32 FpS3StartSession(void);
i32 FpS3StopSession(void);
// kind 1 entering sleep, 0 shutdown.
i32 FpEnterStopS3(u32 kind);
i32 FpUsbSuspend(void);
i32 FpUsbResume(void);
// Cancels a pending enrolment or identification: -15 when none runs, -6
// during a resume after sleep.
i32 FpScanCancel(void);
// Copies the 10-byte version text (no terminator).
i32 FpGetVersion(char* out);

// ---- enrolment and identification ------------------------------------------
i32 FpAsyncEnrollFinger(FpRequestCallback callback);
// A match counts only when its template carries `account`.
i32 FpAsyncIdentifyFingerWithoutTmpls(FpRequestCallback callback, const char* account);
i32 FpAsyncIdentifyFingerWithoutAccountinfo(FpRequestCallback callback);

// ---- templates --------------------------------------------------------------
i32 FpStoreTemplate(const char* path, const char* account);
i32 FpRefreshTemplates(void);
i32 FpDelTemplates(const u8* const* uuids, u32* count);
i32 FpClearPovImage(void);

// ---- secondary exports ------------------------------------------------------
// One synchronous enrolment sample per call; on result 1 *tmpl is a new
// allocation {u64 node size, node} the caller frees.
i32 libwqfp_enroll_finger(u32* progress, u8** tmpl, i32* result);
// Synchronous identification over the caller's `count` entries (copied).
// buffer: FP_TEMPLATE_BUFFER_SIZE bytes, receives an updated template.
i32 libwqfp_identify_finger(TemplateEntry* const* list, u32 count, u32* updated, u8* buffer, i32* matchIndex,
                            i32* result);
// Asynchronous identification over a copy of the caller's `count` entries.
i32 libwqfp_async_identify_finger(TemplateEntry* const* list, u32 count, FpRequestCallback callback);
// The committed template: *length in: capacity, out: node size.
i32 libwqfp_get_template(u8* out, i32* length);
i32 libwqfp_get_templates_list(u8** headers, u32* count);
i32 libwqfp_reinit_state(void);
i32 libwqfp_async_wait_fingerup(void);
// Mode 1: quick restart of the logic (1 success, 0 failure); others: 0.
i32 libwqfp_change_mode(u32 mode);
// *out: NULL when none found, else a 512-byte allocation the caller frees.
i32 libwqfp_discover_device(u8** out);

#ifdef __cplusplus
}
#endif

// The library's one context: NULL while the library is not initialised.
// Built by FpInit and torn down by FpExit; every exported entry point works
// on it. FpInit publishes it only once it is fully built.
//
// The library mutex serialises FpInit, the session starts and stops and
// FpExit. The busy flag is set while a resume after sleep runs; a cancel
// refuses to run then.
#pragma once

#include <pthread.h>

#include "common/fp_context.h"

#ifdef __cplusplus
extern "C" {
#endif

extern FpContext* g_fpContext;
// The copy the production test tools read.
extern FpContext* g_fpContextTools;
extern pthread_mutex_t g_fpLibMutex;

// The loader in force (FpInit selects the MCU loader).
extern const DevLoader* g_fpDevLoader;

// The library's context as a request sees it (NULL before init and after
// exit).
static inline FpContext* FpCurrentContext(void) { return __atomic_load_n(&g_fpContext, __ATOMIC_ACQUIRE); }

// The busy flag, read and written atomically.
void FpSetBusy(u8 value);
u8 FpIsBusy(void);

// The library's version text for the configured product (10 bytes, no
// terminator).
const char* FpVersionText(const FpConfig* config);

// Reads the library's part of the log configuration file into config
// (level, rotation size). Lines longer than 260 bytes are read in pieces.
// Nothing changes when the file does not open.
void FpReadConfigFile(FpConfig* config, const char* path);

#ifdef __cplusplus
}
#endif

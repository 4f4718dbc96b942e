// Service layer: session open and close for the daemon, identification
// wrappers that log their outcome, the sleep entry and an identification
// bounded by a time-out.
#ifndef CVN_FP_SERVICE_H
#define CVN_FP_SERVICE_H

#include <semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICE_IDENTIFY_TIMEOUT_S 10

extern sem_t g_sem;                      // posted by the timed identification's thread
extern int g_fingerprintIdentifyResult;  // result of that thread's identification

int ServiceSessionOpen(void);
int ServiceSessionClose(void);
int ServiceIdentifyFpSyncWithoutAccountInfo(char *accountOut, int accountLen);
int ServiceIdentifyFpSyncWithoutTmpls(const char *userName, int userNameLen);
int ServiceEnterStopS3(int sleepKind);
// Identification against one account limited to 10 s. Not reentrant: one
// timed identification at a time.
int ServiceIdentifyFpWithTimeout(const char *userName, int userNameLen);

#ifdef __cplusplus
}
#endif

#endif

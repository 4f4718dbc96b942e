// Fingerprint hardware abstraction: the framework's upper face for the daemon
// and the service layer. Checks lengths and pointers and forwards to the
// Common* dispatchers; an identification against one account only counts once
// a screen is found on.
#ifndef CVN_FP_HAL_H
#define CVN_FP_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_ACCOUNT_LEN_MAX 260  // longest accepted account length
#define HAL_PATH_LEN_MAX 256     // longest accepted template path length

int HalFpInit(void);
int HalFpUninit(void);
int HalFpEnrollImg(const char *userKey, uint32_t *progress);
// accountOut must hold 260 bytes whatever accountLen says.
int HalFpIdentifyWithoutAccountInfo(char *accountOut, int accountLen);
int HalFpIdentifyWithoutTmpls(const char *userKey, int userKeyLen);
int HalFpStoreTemplate(const char *path, int pathLen, const char *accountInfo, int accountLen);
int HalFpClearPovImg(void);
int HalFpEnterStopS3(int sleepKind);
int HalFpStopScan(void);
int HalFpGetNum(void);
int HalFpGetListForUser(const char *userKey, void *pFpTemp, uint32_t count);

// Display connector tests on a DRM file: 1 when its first line begins with
// "connected" (respectively "enabled"), else 0.
int CheckStatus(const char *path);
int CheckEnabled(const char *path);

#ifdef __cplusplus
}
#endif

#endif

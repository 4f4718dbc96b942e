// Client-side calls to a fingerprint service peer on the system bus. The
// four Common*Fingerprint functions are exported by the framework library;
// the methods they call are served by a peer outside this system.
#ifndef CVN_CLIENT_CALLS_H
#define CVN_CLIENT_CALLS_H

#include <dbus/dbus.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLIENT_CALL_TIMEOUT_MS 300000
#define CLIENT_CALL_ATTEMPTS 3
#define CLIENT_ENROLL_STEPS 24
#define CLIENT_STRING_LEN_MAX 260

// One client call; allocated and freed by the caller.
typedef struct MethodCallInfo {
    char *firstArg;
    char *secondArg;
    char *method;
    int32_t outResult;  // first int32 of the reply
    int32_t timeoutMs;  // reply time-out
} MethodCallInfo;

extern DBusConnection *g_dbusConnection;  // set by CommonInitFingerprint

DBusConnection *ConnectDBus(const char *busName);
int GetMessageIter(DBusPendingCall *pending, MethodCallInfo *info);
int SendMethodCall(DBusConnection *connection, MethodCallInfo *info);

int CommonInitFingerprint(int *enrollNum);
int CommonEnrollFingerprint(int *progress);
int CommonSaveFingerprint(const char *filePath, int pathLen, const char *accountInfo, int accountLen);
int CommonStopFingerprint(void);

#ifdef __cplusplus
}
#endif

#endif

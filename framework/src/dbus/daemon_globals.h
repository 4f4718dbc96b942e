// Globals that the daemon defines and exports so that one instance exists in
// the process. The framework library carries the same definitions (this
// file's source is compiled into both); in the daemon process the framework's
// references bind to the daemon's copies.
#ifndef CVN_DAEMON_GLOBALS_H
#define CVN_DAEMON_GLOBALS_H

#include <dbus/dbus.h>
#include <semaphore.h>

#define CVN_LOG_BUFFER_SIZE 1024

#ifdef __cplusplus
extern "C" {
#endif

extern int g_logLevel;                        // highest level written (1 to 4)
extern int g_logStatus;                       // 1: lines are written
extern int g_logSize;                         // rotation size in MiB
extern char g_logCache[CVN_LOG_BUFFER_SIZE];  // line under construction
extern char g_strBuff[CVN_LOG_BUFFER_SIZE];   // formatted message part
extern sem_t g_sessionInitSem;                // serialises session open and close
extern sem_t g_flagPlugStatus;                // serialises hot-plug handling
extern int g_sleepFlag;                       // 1 while going to sleep or shutting down
extern char *g_userName;                      // account name carried by IdentifyNoAccount
extern DBusMessage *g_enrollMsg;              // Enroll call kept by the enrol worker
extern DBusMessageIter g_messageIter;         // exported iterator object

#ifdef __cplusplus
}
#endif

#endif

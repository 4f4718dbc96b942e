// Globals that the daemon defines and exports so that one instance exists in
// the process. The framework library carries the same definitions (this
// file's source is compiled into both); in the daemon process the framework's
// references bind to the daemon's copies.
//
// The daemon's D-Bus sources (this folder, less main.cpp) exist twice: in
// the daemon and in the framework library. What is shared and what is per
// copy:
//   - Shared through the daemon's exported globals (daemon_exports.list): the
//     eleven globals below. In the daemon process the framework's references
//     bind to the daemon's; in any other process the framework's own are used.
//   - Shared through the daemon's exported functions (the same list): the
//     framework's calls into the service functions (the MCU reset's
//     SessionInit) reach the daemon's copies, and so the daemon's state.
//   - Per copy: everything else, among it the session and worker status
//     (g_sessionStatus, gThreadStatus, g_progress, g_enrollInitFlag,
//     g_fingerError), the loop state of daemon_dbus.h, the worker slot, the
//     user-name lock and the name buffer behind g_userName, and the
//     once-flag that makes the session semaphores ready on first use. Each
//     copy makes its own state ready on first use (SessionMutexInit at the
//     daemon's start, the first session change elsewhere), so that a process
//     that links only the framework library can change the session too.
// State of the framework library proper (the device layer, the bridge, the
// worker stop request, the log lock) exists once: only the library has it.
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

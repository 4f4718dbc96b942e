// The daemon's bus side: loop state, reply and signal builders, the short
// method handlers and the worker slot. The sources are compiled into both the
// daemon and the framework library; in the daemon process the daemon's copies
// are the ones in force.
#ifndef CVN_DAEMON_DBUS_H
#define CVN_DAEMON_DBUS_H

#include <dbus/dbus.h>
#include <pthread.h>

#include "daemon_globals.h"

// Names on the bus.
#define CVN_DBUS_NAME "com.corvane.Fingerprint"
#define CVN_DBUS_INTERFACE "com.corvane.Fingerprint"
#define CVN_DBUS_PATH "/com/corvane/Fingerprint"
#define LOGIN1_NAME "org.freedesktop.login1"
#define LOGIN1_PATH "/org/freedesktop/login1"
#define LOGIN1_MANAGER_INTERFACE "org.freedesktop.login1.Manager"

#ifdef __cplusplus
extern "C" {
#endif

// Loop state. The ints are read and written as single atomic ints (use
// DaemonLoadInt / DaemonStoreInt below from threads other than the loop).
extern DBusConnection *g_daemonConn;  // system-bus connection of the loop
extern DBusConnection *g_signalConn;  // connection of the signal senders and MessageReturn
extern pthread_t g_statusTheard;      // joined short-method handler thread
extern pthread_t g_signalThread;      // joined StartSession / sleep handler thread
extern pthread_t g_workingThread;     // the one enrol or identify worker (detached)
extern int daemonFlag;                // 1 ends the loop after the message in hand
extern int g_closeFlag;               // 0: WorkingStatusThread serves GetStatus, 1: Close
extern int g_sleepKind;               // -1 initially; 1 after PrepareForSleep, 0 after PrepareForShutdown
extern dbus_bool_t g_sleepStatus;     // argument of the last sleep/shutdown announcement
extern int g_fd;                      // login manager delay-lock descriptor, -1 when none
extern int g_s3Status;                // -1 initially; 0 after sleep entry, 1 after the resume

static inline int DaemonLoadInt(const int *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void DaemonStoreInt(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
static inline dbus_bool_t DaemonLoadBool(const dbus_bool_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void DaemonStoreBool(dbus_bool_t *p, dbus_bool_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Replies and signals. Each builds its own message and iterator, sends it
// without asking for a serial, flushes and releases it; failures are logged.
void DaemonMessageReturn(DBusMessage *msg, DBusConnection *conn, dbus_int32_t value);
void MessageReturn(dbus_int32_t value, DBusMessage *msg);  // on g_signalConn
void DeviceHotPlugSignalSend(dbus_bool_t present);         // DeviceStatus(b)
void EnrollSignalSend(dbus_int32_t progress, dbus_int32_t result);  // EnrollStatus(i, i)
// IdentifyNoAccount(result, g_userName) while the session status is 2,
// IdentifyStatus(result) otherwise.
void IdentifySignalSend(dbus_int32_t result);
void SetFingerptintConn(DBusConnection *conn);

// Short method handlers; each takes the method call and replies itself.
void StartSessionThread(DBusMessage *msg);
void CorvaneFingerprintDeviceProperties(DBusMessage *msg);
void CorvanePovFingerprintImg(DBusMessage *msg);
void CorvaneSearchFingerprint(DBusMessage *msg);
void WorkingStatusThread(DBusMessage *msg);  // GetStatus / Close by g_closeFlag
void CorvaneRefreshFingerprint(DBusMessage *msg);

// Worker slot. The loop starts Enroll, Identify and IdentifyWithMultipleUser
// through DaemonStartWorker, one at a time (a call arriving while a worker
// runs is answered -1 and starts nothing, unless that worker has already
// answered its call: then the new call waits for it to return). Each start
// is a new worker generation with no stop requested (fp_work_stop.h), and
// the worker status (gThreadStatus) says what runs before the thread starts.
// The slot holds its own reference to the method call from the start until
// the worker has ended and drops it then: a worker must not unref the
// message it is given; the call of a worker cancelled in its wait is kept
// for DaemonAnswerCancelledCall. DaemonWorkerRunning is 1 from the start until
// the worker body has returned or was cancelled; it is the "is the worker
// still running" test.
// The slot keeps the thread joinable (g_workingThread) and reaps it itself, so
// a cancel request never reaches a thread that was already joined: use
// DaemonCancelWorker instead of pthread_cancel and DaemonDetachWorker instead
// of pthread_detach (a stuck worker that is given up).
typedef void (*DaemonWorkerFn)(DBusMessage *msg);
int DaemonStartWorker(DaemonWorkerFn worker, DBusMessage *msg);  // 0 started, -1 busy or failed
int DaemonWorkerRunning(void);
// Asks a worker that is still running to cancel: 0 sent, ESRCH when no
// worker runs (nothing is sent), another error number when the request failed.
int DaemonCancelWorker(void);
// Answers 0 to the call of a worker that was cancelled in its wait (once it
// has ended); nothing when there is none.
void DaemonAnswerCancelledCall(void);
// Gives up a worker that cannot be stopped: the slot forgets the thread.
void DaemonDetachWorker(void);

// Runs handler(msg) in *thread and joins it (the loop's short handlers and
// SignalHandle's StartSession / sleep steps). 0, or -1 when the thread could
// not be started.
int DaemonRunJoined(pthread_t *thread, void (*handler)(DBusMessage *msg), DBusMessage *msg);

#ifdef __cplusplus
}
#endif

#endif

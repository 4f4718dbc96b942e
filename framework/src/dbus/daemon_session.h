// Device sessions, the enrol and identify workers, sleep and shutdown
// handling with the login manager's delay lock, the USB hot-plug watcher and
// the start-up threads of the daemon.
//
// Everything here has C linkage: the framework library carries the same
// objects and calls SessionInit by name.
#ifndef CVN_DAEMON_SESSION_H
#define CVN_DAEMON_SESSION_H

#include <dbus/dbus.h>
#include <libusb.h>
#include <pthread.h>

#include <atomic>

#include "daemon_dbus.h"
#include "daemon_globals.h"

// Session status (g_sessionStatus).
#define SESSION_CLOSED 0
#define SESSION_OPEN 1
#define SESSION_OPEN_IDENTIFY_ALL 2   // open, last work: identification without account
#define SESSION_OPEN_IDENTIFY_USER 3  // open, last work: identification for one user

// Worker status (gThreadStatus).
#define WORKER_IDLE 0
#define WORKER_ENROLL 1
#define WORKER_IDENTIFY_ALL 2
#define WORKER_IDENTIFY_USER 3

#define SESSION_NAME_BUF_SIZE 260  // account and user names, terminator included
#define SESSION_PATH_BUF_SIZE 256  // template path, terminator included
#define SESSION_ENROLL_MAX_STEPS 31

// Sensor bridge on USB.
#define FP_USB_VENDOR_ID 0x27C6
#define FP_USB_PRODUCT_ID 0x5111

extern "C" {

// ---- session and worker state (defined in daemon_session.cpp) ----
extern std::atomic<int> g_sessionStatus;  // SESSION_*; changed only under g_sessionInitSem
extern std::atomic<int> gThreadStatus;    // WORKER_*
extern std::atomic<int> g_progress;       // enrolment progress 0..100
extern std::atomic<int> g_enrollInitFlag;
extern std::atomic<int> g_fingerError;    // always 0

// The sleep state (g_fd, g_s3Status, g_sleepKind, g_sleepStatus) is part of
// the loop state in daemon_dbus.h.

// ---- sessions ----
// Creates g_sessionInitSem and g_flagPlugStatus (count 1) and points
// g_userName at the name buffer, once per copy of this code (later calls do
// nothing). The daemon calls it before any thread starts; elsewhere the
// first session change or hot-plug event does.
void SessionMutexInit(void);
// flag 1: open the session if closed, else resume USB; flag 0: close it.
int SessionInit(int flag);
// The same around sleep with the S3 open and close.
int SessionS3Init(int flag);
// Records what the open session was last used for (SESSION_OPEN, ..._ALL,
// ..._USER), or that the library reported it could not be used
// (SESSION_CLOSED). Under g_sessionInitSem, and only from an open session: a
// session closed meanwhile (removal, sleep) stays closed. Returns the status
// now in force. The session status is changed nowhere else.
int SessionMarkWork(int status);

// ---- worker control ----
// Worker status; with close 1 also cancels the scan and ends a running
// enrolment with EnrollStatus(progress, 2). exitFlag is only checked for null.
int GetThreadStatus(int close, int sleepStatus, int *exitFlag);
// Stops a running worker (DaemonWorkerRunning): wakes it first, then
// cancellation as the last resort. 0 stopped or idle; -1 it could not be
// stopped (daemonFlag is then 1).
int StopWorkingThread(void);

// The steps after the bus loop: the event library is released, a worker
// that still runs is asked to cancel and, if it does not end, given up.
void DaemonExitCleanup(void);

// ---- workers, started through DaemonStartWorker ----
// Each replies to its method call before it returns (also when it is
// cancelled inside a wait for a capture result); the slot owns the message
// reference. Cancellation is disabled in the worker except inside the
// framework's waits for capture results.
void CorvaneEnrollFingerprint(DBusMessage *message);
void CorvaneIdentifyFingerprintWithoutTmpls(DBusMessage *message);
void CorvaneIdentifyFingerprintWithoutAccountInfo(DBusMessage *message);

// ---- steps of the workers ----
int CorvaneEnrollFingerprintInit(void);
int EnrollErrorHandle(int *result, int count);
int EnrollResultHandle(int *result);
int CorvaneSaveFingerprint(void);
int GetEnrollMethodItems(char *path, int pathSize, char *account, int accountSize);
int CorvaneIdentifyFingerprintInit(char *name, int size, DBusMessage *message);

// ---- sleep and shutdown ----
// Takes the "sleep" delay lock; returns its descriptor or -1.
int SetInhibit(DBusConnection *connection);
int InhibitReplyGetFd(DBusPendingCall *pending);
// Run in a joined thread by the signal step for each announcement, after
// g_sleepKind and g_sleepStatus are stored.
void SleepStatusHandle(void);
void SleepInHandle(void);
void SleepOutHandle(void);
// Detached thread started at each sleep entry; forces the resume when it
// has not been handled in time. Its argument carries the sleep entry's
// generation (only the thread of the latest entry may act).
void *S3StatusWatchThread(void *generation);
int CorvaneEnterStopS3Fingerprint(int kind);

// ---- start-up and hot-plug threads (started detached at start-up) ----
void *FirmwareUpgrade(void *unused);
void *InitFPDevice(void *unused);
void *IsDevicePlug(void *connection);  // DBusConnection *
int HotPlugCb(libusb_context *context, libusb_device *device, libusb_hotplug_event event, void *userData);
void HotPlugCbIn(int deviceNumber, libusb_device *device);
void HotPlugCbOut(int deviceNumber);

}  // extern "C"

#endif

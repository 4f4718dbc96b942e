// Helpers shared by the daemon's session, worker, sleep and hot-plug code.
#ifndef CVN_DAEMON_SESSION_INTERNAL_H
#define CVN_DAEMON_SESSION_INTERNAL_H

#include <dbus/dbus.h>
#include <semaphore.h>
#include <stddef.h>

// Sleeps ms milliseconds (interruptions resumed).
void SessionSleepMs(int ms);
// Takes a semaphore (interruptions retried).
void SessionSemTake(sem_t *sem);

// Asks a running worker to stop and wakes it from its wait for a capture
// result (a woken enrol step gives -3, a woken identification 1).
void SessionWakeWorker(void);
// Number of stop requests so far; a worker that sees it change has been
// asked to stop.
unsigned SessionStopRequests(void);

// Keeps the call of a worker cancelled in its wait (takes a reference) and
// answers it with 0 once the worker has ended.
void SessionKeepCancelledCall(DBusMessage *message);
void SessionAnswerCancelledCall(void);

// Template root of the operating system in use (the framework's choice by the
// marker files), without a trailing '/'; false when there is none.
bool SessionTemplateRoot(char *root, size_t size);

// Checks a client's template path and account for storing: the path,
// lexically normalised, must lie below root; the account must be a plain
// name. On success the normalised path replaces the one in path.
bool SessionCheckStorePath(const char *root, char *path, size_t pathSize, const char *account);

#endif

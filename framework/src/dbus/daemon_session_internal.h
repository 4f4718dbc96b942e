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

// The account name behind g_userName, written and read under one lock (a
// worker writes it while a resume announcement reads it).
void SessionSetUserName(const char *name);
void SessionCopyUserName(char *out, size_t size);

// Asks the running worker to stop (the sticky request of fp_work_stop.h) and
// wakes it from its wait for a capture result (a woken enrol step gives -3,
// a woken identification 1).
void SessionWakeWorker(void);

// Template root of the operating system in use (the framework's choice by the
// marker files, FpDevTemplateRoot); false when there is none.
bool SessionTemplateRoot(char *root, size_t size);

// A plain account name: not empty, no '/', not "." or "..". The library
// keeps an account's templates in root/<account>/, so any other name would
// reach another account's folder, the root itself or a folder outside it.
bool SessionPlainAccountName(const char *account);

// Checks a client's template path and account for storing: the path,
// lexically normalised, must be exactly root/<account>/<file>, with the
// account a plain name. On success the normalised path replaces the one in
// path.
bool SessionCheckStorePath(const char *root, char *path, size_t pathSize, const char *account);

#endif

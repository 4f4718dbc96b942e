// Sleep and shutdown: the login manager's "sleep" delay lock, the steps on
// the way down and back, and the watch thread that forces the resume when
// the announcement that the system is back never arrives.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "daemon_session.h"
#include "daemon_session_internal.h"
#include "fp_driver.h"
#include "fp_service.h"
#include "hal_log.h"

namespace {

constexpr int kWatchFirstWaitMs = 8000;
constexpr int kWatchChecks = 50;
constexpr int kWatchCheckMs = 100;

// Serialises the sleep transitions: sleep entry, the resume and a watch
// thread's forced resume never run at the same time.
std::mutex g_transitionLock;

// Generation of the latest sleep entry; a watch thread acts only while the
// entry that started it is still the latest.
std::atomic<uintptr_t> g_sleepGeneration{0};

// Stores a newly taken lock; a lock still held is released first so that
// the daemon never holds two. A failed request (-1) keeps a lock still held.
void StoreLockFd(int fd)
{
    if (fd < 0) {
        return;
    }
    int old = __atomic_exchange_n(&g_fd, fd, __ATOMIC_SEQ_CST);
    if (old >= 0 && old != fd) {
        close(old);
    }
}

void ReleaseLock()
{
    int old = __atomic_exchange_n(&g_fd, -1, __ATOMIC_SEQ_CST);
    if (old >= 0) {
        close(old);
    }
}

// The watch thread runs beside the bus loop, which pops every message from
// the daemon's connection and would take the lock's reply away from a
// blocking call there. The lock is taken over a short-lived connection of
// its own; the descriptor outlives it.
int TakeLockBesideTheLoop()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *own = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (own == nullptr) {
        LOG_ERROR("S3 watch: no own bus connection: %s\n", error.message != nullptr ? error.message : "");
        dbus_error_free(&error);
        return -1;
    }
    dbus_connection_set_exit_on_disconnect(own, FALSE);
    int fd = SetInhibit(own);
    dbus_connection_close(own);
    dbus_connection_unref(own);
    return fd;
}

bool ResumeHandled()
{
    return DaemonLoadBool(&g_sleepStatus) == 0 && DaemonLoadInt(&g_s3Status) == 1;
}

}  // namespace

extern "C" {

int InhibitReplyGetFd(DBusPendingCall *pending)
{
    if (pending == nullptr) {
        return -1;
    }
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (reply == nullptr) {
        LOG_ERROR("msg is NULL!\n");
        return -1;
    }
    int fd = -1;
    DBusMessageIter iter;
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN && dbus_message_iter_init(reply, &iter) &&
        dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_UNIX_FD) {
        dbus_message_iter_get_basic(&iter, &fd);
    }
    dbus_message_unref(reply);
    LOG_INFO1("fd = %d\n", fd);
    return fd;
}

int SetInhibit(DBusConnection *connection)
{
    LOG_INFO1("set inhibit start! \n");
    if (connection == nullptr) {
        return -1;
    }
    DBusMessage *call =
        dbus_message_new_method_call(LOGIN1_NAME, LOGIN1_PATH, LOGIN1_MANAGER_INTERFACE, "Inhibit");
    if (call == nullptr) {
        return -1;
    }
    static const char *const kArgs[] = {"sleep", "fingerprint device", "Prepare for S3", "delay"};
    DBusMessageIter iter;
    dbus_message_iter_init_append(call, &iter);
    for (size_t i = 0; i < sizeof(kArgs) / sizeof(kArgs[0]); ++i) {
        const char *arg = kArgs[i];
        if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &arg)) {
            if (i > 0) {
                LOG_ERROR("[Send Method Call] Appends second value failed! \n");
            }
            dbus_message_unref(call);
            return -1;
        }
    }
    DBusPendingCall *pending = nullptr;
    if (!dbus_connection_send_with_reply(connection, call, &pending, DBUS_TIMEOUT_USE_DEFAULT) ||
        pending == nullptr) {
        dbus_message_unref(call);
        LOG_ERROR("pending is NULL!\n");
        return -1;
    }
    dbus_connection_flush(connection);
    dbus_message_unref(call);
    dbus_pending_call_block(pending);
    int fd = InhibitReplyGetFd(pending);
    LOG_INFO1("ret = %d\n", fd);
    return fd;
}

int CorvaneEnterStopS3Fingerprint(int kind)
{
    int result = SessionInit(1);
    if (result == 0) {
        LOG_INFO1("enter S3/S5 success!\n");
        result = ServiceEnterStopS3(kind);
        if (result != 0) {
            LOG_ERROR("service enter stop S3 fail! ret = %d.\n", result);
        }
    } else {
        LOG_ERROR("start session failed! err : %d\n", result);
    }
    return result;
}

void SleepInHandle(void)
{
    DaemonStoreInt(&g_s3Status, 0);
    uintptr_t generation = g_sleepGeneration.fetch_add(1) + 1;
    pthread_t watch;
    if (pthread_create(&watch, nullptr, S3StatusWatchThread, reinterpret_cast<void *>(generation)) == 0) {
        pthread_detach(watch);
    }
    LOG_INFO1("enter S3/S5 success!\n");
    int result = CorvaneEnterStopS3Fingerprint(DaemonLoadInt(&g_sleepKind));
    if (result != 0) {
        LOG_INFO1("enter stop s3 fail! err: %d.\n", result);
    }
    int status = GetThreadStatus(1, DaemonLoadBool(&g_sleepStatus), &daemonFlag);
    if (status != 0) {
        StopWorkingThread();
    }
    SessionS3Init(0);
    // The login manager may proceed once the lock is gone.
    ReleaseLock();
}

void SleepOutHandle(void)
{
    LOG_INFO2("S3 out handle start!\n");
    StoreLockFd(SetInhibit(g_daemonConn));
    DaemonStoreInt(&g_s3Status, 1);
    SessionS3Init(1);
    IdentifySignalSend(110);
    LOG_INFO2("S3 out handle exit!\n");
}

void SleepStatusHandle(void)
{
    std::lock_guard<std::mutex> transition(g_transitionLock);
    LOG_INFO1("SleepStatusHandle IN!\n");
    GetThreadStatus(0, DaemonLoadBool(&g_sleepStatus), &daemonFlag);
    LOG_INFO2("Set sigValue is ok! g_sleepStatus = %d, S3 status = %d, g_fd = %d\n", DaemonLoadBool(&g_sleepStatus),
              DaemonLoadInt(&g_s3Status), DaemonLoadInt(&g_fd));
    if (DaemonLoadBool(&g_sleepStatus) == 1) {
        LOG_INFO1("S3/S5 in!\n");
        SleepInHandle();
        LOG_ERROR("close work thread finish!\n");
    } else if (DaemonLoadInt(&g_s3Status) != 1) {
        LOG_INFO1("S3/S5 out!\n");
        SleepOutHandle();
    }
    LOG_INFO1("S3/S5 handle end!\n");
}

void *S3StatusWatchThread(void *generation)
{
    const uintptr_t mine = reinterpret_cast<uintptr_t>(generation);
    LOG_INFO1("S3 Status is OK or not? wait 8s......\n");
    SessionSleepMs(kWatchFirstWaitMs);
    LOG_INFO1("watch S3 status! g_sleepStatus = %d, g_s3Status = %d.\n", DaemonLoadBool(&g_sleepStatus),
              DaemonLoadInt(&g_s3Status));
    for (int i = 0; i < kWatchChecks; ++i) {
        if (g_sleepGeneration.load() != mine) {
            return nullptr;  // a later sleep entry has its own watch
        }
        if (ResumeHandled()) {
            LOG_INFO1("S3 status is OK!\n");
            LOG_INFO1("S3 status check over!\n");
            return nullptr;
        }
        LOG_ERROR("S3 status is Wrong? wait 100ms again : %d\n", i);
        SessionSleepMs(kWatchCheckMs);
    }
    LOG_INFO1("S3 status check over!\n");

    std::lock_guard<std::mutex> transition(g_transitionLock);
    if (g_sleepGeneration.load() != mine || ResumeHandled()) {
        return nullptr;
    }
    int fd = TakeLockBesideTheLoop();
    StoreLockFd(fd);
    DaemonStoreInt(&g_s3Status, 1);
    LOG_ERROR("S3 status is wrong! S3/S5 out! fd = %d.\n", fd);
    DaemonStoreBool(&g_sleepStatus, 0);
    GetThreadStatus(0, 0, &daemonFlag);
    SessionInit(1);
    IdentifySignalSend(110);
    return nullptr;
}

}  // extern "C"

// fingerprint_daemon: claims "com.corvane.Fingerprint" on the system bus,
// starts the firmware-upgrade, hot-plug and device-initialisation threads,
// takes the login manager's sleep delay lock and serves one bus message per
// loop turn.
//
// Each turn of the loop first reads everything the bus has ready and takes
// every complete message into its queue, then serves one message: the login
// manager's signals (and the bus's own) before the method calls, so that a
// sleep or shutdown is acted on at once even behind a long queue of calls.
// The 200 ms wait is only for when nothing is ready.
#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "daemon_dbus.h"
#include "daemon_session.h"
#include "fp_driver.h"
#include "hal_log.h"
#include "kep_event.h"

namespace {

constexpr int kIdleWaitMs = 200;
// libdbus takes in a few KiB per read; a turn reads at most this many times
// (some MiB) before it serves what it has, so that a sender that never
// pauses cannot keep the loop from serving.
constexpr int kMaxReadsPerTurn = 4096;
constexpr const char *kBusName = "org.freedesktop.DBus";

DBusError g_error;

// Unique name of the current owner of org.freedesktop.login1 ("" when none).
// Only the loop thread reads and writes it.
std::string g_login1Owner;

void LogAndClearError(DBusError *err)
{
    if (dbus_error_is_set(err)) {
        LOG_WARN("[Corvane dbus daemon] Name error: %s\n", err->message);
        dbus_error_free(err);
    }
}

void StartDetached(void *(*body)(void *), void *arg)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, arg) == 0) {
        pthread_detach(thread);
    }
}

// Asks the bus who owns org.freedesktop.login1 now. Runs before the loop.
void QueryLogin1Owner(DBusConnection *conn)
{
    g_login1Owner.clear();
    DBusMessage *call = dbus_message_new_method_call(kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner");
    if (call == nullptr) {
        return;
    }
    const char *name = LOGIN1_NAME;
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        DBusError err;
        dbus_error_init(&err);
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, DBUS_TIMEOUT_USE_DEFAULT, &err);
        const char *owner = nullptr;
        if (reply != nullptr) {
            if (dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
                g_login1Owner = owner;
            }
            dbus_message_unref(reply);
        }
        dbus_error_free(&err);  // no owner yet: NameOwnerChanged tells us later
    }
    dbus_message_unref(call);
}

// Follows the owner of org.freedesktop.login1. Only the bus itself can send
// NameOwnerChanged from org.freedesktop.DBus.
void TrackLogin1Owner(DBusMessage *msg)
{
    const char *sender = dbus_message_get_sender(msg);
    if (sender == nullptr || std::strcmp(sender, kBusName) != 0) {
        return;
    }
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                              &newOwner, DBUS_TYPE_INVALID) &&
        std::strcmp(name, LOGIN1_NAME) == 0) {
        g_login1Owner = newOwner;
    }
}

// Unique name of the caller whose enrolment or identification runs, "" when
// none is watched. Only the loop thread reads and writes it.
std::string g_workerCaller;

std::string CallerRule(const std::string &name)
{
    return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
           "member='NameOwnerChanged',arg0='" + name + "'";
}

void UnwatchCaller(DBusConnection *conn)
{
    if (!g_workerCaller.empty()) {
        dbus_bus_remove_match(conn, CallerRule(g_workerCaller).c_str(), nullptr);  // no wait for the answer
        g_workerCaller.clear();
    }
}

// A worker whose caller has left the bus is stopped as Close would stop it:
// nobody waits for its result, and the daemon would stay busy.
void StopWorkOfLostCaller(DBusMessage *)
{
    LOG_INFO1("the caller of the working thread left the bus!\n");
    int status = GetThreadStatus(1, static_cast<int>(DaemonLoadBool(&g_sleepStatus)), &daemonFlag);
    if (status != 0 && StopWorkingThread() != 0) {
        LOG_ERROR("close thread failed!\n");
    }
}

// Follows the caller of a worker that has just started.
void WatchCaller(DBusConnection *conn, DBusMessage *call)
{
    UnwatchCaller(conn);
    const char *sender = dbus_message_get_sender(call);
    if (sender == nullptr || sender[0] != ':') {
        return;
    }
    g_workerCaller = sender;
    dbus_bus_add_match(conn, CallerRule(g_workerCaller).c_str(), nullptr);
    // A caller that left before the rule was in place sends no signal.
    DBusError err;
    dbus_error_init(&err);
    dbus_bool_t present = dbus_bus_name_has_owner(conn, sender, &err);
    bool known = !dbus_error_is_set(&err);
    dbus_error_free(&err);
    if (known && !present) {
        UnwatchCaller(conn);
        DaemonRunJoined(&g_statusTheard, StopWorkOfLostCaller, call);
    }
}

// NameOwnerChanged of the watched caller: it has left the bus.
void TrackWorkerCaller(DBusMessage *msg)
{
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    if (g_workerCaller.empty() ||
        !dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID) ||
        g_workerCaller != name || newOwner[0] != '\0') {
        return;
    }
    UnwatchCaller(g_daemonConn);
    if (DaemonWorkerRunning() != 0) {
        DaemonRunJoined(&g_statusTheard, StopWorkOfLostCaller, msg);
    }
}

bool FromLogin1(DBusMessage *msg)
{
    const char *sender = dbus_message_get_sender(msg);
    return sender != nullptr && !g_login1Owner.empty() && g_login1Owner == sender;
}

void RunSleepStatusHandle(DBusMessage *)
{
    SleepStatusHandle();
}

// PrepareForSleep (kind 1) or PrepareForShutdown (kind 0) from the login manager.
void HandleSleepSignal(DBusMessage *msg, int kind)
{
    DaemonStoreInt(&g_sleepKind, kind);
    dbus_bool_t goingDown = FALSE;
    if (!dbus_message_get_args(msg, &g_error, DBUS_TYPE_BOOLEAN, &goingDown, DBUS_TYPE_INVALID)) {
        LOG_ERROR("Wrong reply signature: %s", g_error.message != nullptr ? g_error.message : "");
        dbus_error_free(&g_error);
        return;
    }
    DaemonStoreBool(&g_sleepStatus, goingDown);
    LOG_INFO2("SignalHandleThread! g_sleepStatus = %d\n", static_cast<int>(goingDown));
    DaemonRunJoined(&g_signalThread, RunSleepStatusHandle, msg);
}

void RunGetStatus(DBusMessage *msg)
{
    WorkingStatusThread(msg);
}

struct MethodRow {
    const char *member;
    void (*handler)(DBusMessage *msg);
    int closeFlag;            // -1: not a GetStatus/Close row
    bool worker;              // runs in the worker slot
    const char *before;       // INFO1 line before the handler, or null
    const char *after;        // INFO1 line after the handler, or null
};

const MethodRow kMethods[] = {
    {"DeviceProperties", CorvaneFingerprintDeviceProperties, -1, false, nullptr, nullptr},
    {"ClearPovImage", CorvanePovFingerprintImg, -1, false, nullptr, nullptr},
    {"SearchDevice", CorvaneSearchFingerprint, -1, false, nullptr, "SearchDevice is done! \n"},
    {"GetStatus", RunGetStatus, 0, false, "Getstatus start! \n", "Getstatus is done! \n"},
    {"Close", RunGetStatus, 1, false, nullptr, "close is done! \n"},
    {"Reload", CorvaneRefreshFingerprint, -1, false, nullptr, "refresh is done! \n"},
    {"Enroll", CorvaneEnrollFingerprint, -1, true, nullptr, nullptr},
    {"IdentifyWithMultipleUser", CorvaneIdentifyFingerprintWithoutAccountInfo, -1, true, nullptr, nullptr},
    {"Identify", CorvaneIdentifyFingerprintWithoutTmpls, -1, true, nullptr, nullptr},
};

void Dispatch(DBusMessage *msg)
{
    for (const MethodRow &row : kMethods) {
        if (!dbus_message_is_method_call(msg, CVN_DBUS_INTERFACE, row.member)) {
            continue;
        }
        if (row.worker) {
            // One worker at a time: a second long call is refused while the
            // worker has not answered its call, and waits for one that has.
            if (DaemonStartWorker(row.handler, msg) != 0) {
                MessageReturn(-1, msg);
            } else {
                WatchCaller(g_daemonConn, msg);
            }
            return;
        }
        if (row.before != nullptr) {
            LOG_INFO1("%s", row.before);
        }
        if (row.closeFlag >= 0) {
            DaemonStoreInt(&g_closeFlag, row.closeFlag);
        }
        DaemonRunJoined(&g_statusTheard, row.handler, msg);
        if (row.after != nullptr) {
            LOG_INFO1("%s", row.after);
        }
        return;
    }
}

// Reads everything the bus has ready and moves every complete message into
// the loop's queue.
void ReadEverythingReady(DBusConnection *conn, std::deque<DBusMessage *> &queue)
{
    int fd = -1;
    (void)dbus_connection_get_unix_fd(conn, &fd);
    for (int reads = 0; reads < kMaxReadsPerTurn; ++reads) {
        dbus_connection_read_write(conn, 0);
        pollfd ready{fd, POLLIN, 0};
        if (fd < 0 || poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) {
            break;
        }
    }
    while (DBusMessage *msg = dbus_connection_pop_message(conn)) {
        queue.push_back(msg);
    }
}

// The next message to serve: the first signal (the login manager's sleep
// and shutdown announcements, the bus's name changes), else the first call.
DBusMessage *TakeNext(std::deque<DBusMessage *> &queue)
{
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (dbus_message_get_type(*it) == DBUS_MESSAGE_TYPE_SIGNAL) {
            DBusMessage *msg = *it;
            queue.erase(it);
            return msg;
        }
    }
    if (queue.empty()) {
        return nullptr;
    }
    DBusMessage *msg = queue.front();
    queue.pop_front();
    return msg;
}

// Waits up to 200 ms for the bus to have something; returns at once when it
// has (also when another thread's flush has read a message in meanwhile).
void WaitForBus(DBusConnection *conn)
{
    if (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS) {
        return;
    }
    int fd = -1;
    if (!dbus_connection_get_unix_fd(conn, &fd) || fd < 0) {
        usleep(kIdleWaitMs * 1000);
        return;
    }
    pollfd ready{fd, POLLIN, 0};
    (void)poll(&ready, 1, kIdleWaitMs);
}

}  // namespace

extern "C" {

DBusConnection *DaemonDbusInit(void)
{
    KepSoInit();
    // Replies and signals leave from several threads.
    dbus_threads_init_default();
    dbus_error_init(&g_error);
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SYSTEM, &g_error);
    if (conn == nullptr) {
        dbus_error_free(&g_error);
        return nullptr;
    }
    LogAndClearError(&g_error);
    // Never give the name away (no allow-replacement flag), so a second
    // daemon stays queued and exits.
    int reply = dbus_bus_request_name(conn, CVN_DBUS_NAME, DBUS_NAME_FLAG_REPLACE_EXISTING, &g_error);
    LogAndClearError(&g_error);
    if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_connection_unref(conn);
        return nullptr;
    }
    __atomic_store_n(&g_signalConn, conn, __ATOMIC_SEQ_CST);
    StartDetached(FirmwareUpgrade, nullptr);
    StartDetached(IsDevicePlug, conn);
    StartDetached(InitFPDevice, nullptr);
    return conn;
}

void SignalHandle(DBusMessage *msg)
{
    if (msg == nullptr) {
        LOG_ERROR("Method call msg is send  failed!\n");
        return;
    }
    GetLogConfig();
    if (dbus_message_is_signal(msg, kBusName, "NameOwnerChanged")) {
        if (dbus_message_has_sender(msg, kBusName)) {
            TrackLogin1Owner(msg);
            TrackWorkerCaller(msg);
        }
        return;
    }
    if (dbus_message_is_signal(msg, LOGIN1_MANAGER_INTERFACE, "PrepareForSleep")) {
        if (FromLogin1(msg)) {
            LOG_INFO1("get sleep signal!\n");
            HandleSleepSignal(msg, 1);
        }
        return;
    }
    if (dbus_message_is_signal(msg, LOGIN1_MANAGER_INTERFACE, "PrepareForShutdown")) {
        if (FromLogin1(msg)) {
            LOG_INFO1("get shoutdown signal!\n");
            HandleSleepSignal(msg, 0);
        }
        return;
    }
    if (dbus_message_is_method_call(msg, CVN_DBUS_INTERFACE, "StartSession")) {
        DaemonRunJoined(&g_signalThread, StartSessionThread, msg);
    }
}

}  // extern "C"

int main()
{
    int ret = HalLogInit();
    LOG_INFO1("daemon running! ret = %d.\n", ret);
    SessionMutexInit();

    g_daemonConn = DaemonDbusInit();
    if (g_daemonConn == nullptr) {
        return -1;
    }
    SetFingerptintConn(g_daemonConn);

    // The login manager's signals, and who owns its name, so that the
    // signals are acted on only when they come from it.
    dbus_bus_add_match(g_daemonConn,
                       "type='signal',sender='" LOGIN1_NAME "',interface='" LOGIN1_MANAGER_INTERFACE "'", &g_error);
    dbus_connection_flush(g_daemonConn);
    if (dbus_error_is_set(&g_error)) {
        LOG_ERROR("Match Error :%s !\n", g_error.message);
        dbus_error_free(&g_error);
    }
    dbus_bus_add_match(g_daemonConn,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='" LOGIN1_NAME "'",
                       &g_error);
    if (dbus_error_is_set(&g_error)) {
        LOG_ERROR("Match Error :%s !\n", g_error.message);
        dbus_error_free(&g_error);
    }
    QueryLogin1Owner(g_daemonConn);

    DaemonStoreInt(&g_fd, SetInhibit(g_daemonConn));

    std::deque<DBusMessage *> queue;
    for (;;) {
        ReadEverythingReady(g_daemonConn, queue);
        DBusMessage *msg = TakeNext(queue);
        if (msg == nullptr) {
            WaitForBus(g_daemonConn);
            continue;
        }
        SignalHandle(msg);
        Dispatch(msg);
        dbus_message_unref(msg);
        if (!g_workerCaller.empty() && DaemonWorkerRunning() == 0) {
            UnwatchCaller(g_daemonConn);
        }
        if (DaemonLoadInt(&daemonFlag) == 1) {
            break;
        }
    }
    for (DBusMessage *left : queue) {
        dbus_message_unref(left);
    }
    DaemonExitCleanup();
    dbus_error_free(&g_error);
    return 0;
}

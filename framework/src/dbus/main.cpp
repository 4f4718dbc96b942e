// fingerprint_daemon: claims "com.corvane.Fingerprint" on the system bus,
// starts the firmware-upgrade, hot-plug and device-initialisation threads,
// takes the login manager's sleep delay lock and serves one bus message per
// loop turn.
#include <dbus/dbus.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon_dbus.h"
#include "daemon_session.h"
#include "fp_driver.h"
#include "hal_log.h"
#include "kep_event.h"

namespace {

constexpr useconds_t kIdleSleepUs = 200000;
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
            // One worker at a time: a second long call is refused at once.
            if (DaemonStartWorker(row.handler, msg) != 0) {
                MessageReturn(-1, msg);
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
        TrackLogin1Owner(msg);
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

void DaemonExitCleanup(void)
{
    KepSoUninit();
    // Only a worker that still runs is asked to cancel; a thread that ended
    // or never started is left alone.
    int running = DaemonWorkerRunning();
    if (running != 0) {
        DaemonCancelWorker();
        running = DaemonWorkerRunning();
    }
    LOG_INFO1("g_workingThread kill or not! ret = %d\n", running != 0 ? 0 : ESRCH);
    if (running != 0) {
        CommonCallbackClose();
        DaemonDetachWorker();
        LOG_INFO1("close work success! \n");
    }
    // The short-method thread is always joined before the loop goes on.
    LOG_INFO1("g_statusTheard kill or not! ret = %d\n", ESRCH);
    dbus_error_free(&g_error);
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

    for (;;) {
        dbus_connection_read_write(g_daemonConn, 0);
        DBusMessage *msg = dbus_connection_pop_message(g_daemonConn);
        if (msg == nullptr) {
            usleep(kIdleSleepUs);
            continue;
        }
        SignalHandle(msg);
        Dispatch(msg);
        dbus_message_unref(msg);
        if (DaemonLoadInt(&daemonFlag) == 1) {
            break;
        }
    }
    DaemonExitCleanup();
    return 0;
}

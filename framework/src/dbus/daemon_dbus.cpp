// Replies, signals, the short method handlers and the worker slot of the
// daemon's D-Bus interface.
#include "daemon_dbus.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <new>

#include "daemon_session.h"
#include "daemon_session_internal.h"
#include "fp_driver.h"
#include "fp_hal.h"
#include "fp_work_stop.h"
#include "hal_log.h"

extern "C" {
DBusConnection *g_daemonConn = nullptr;
DBusConnection *g_signalConn = nullptr;
pthread_t g_statusTheard;
pthread_t g_signalThread;
pthread_t g_workingThread;
int daemonFlag = 0;
int g_closeFlag = 0;
int g_sleepKind = -1;
dbus_bool_t g_sleepStatus = 0;
int g_fd = -1;
int g_s3Status = -1;
}

namespace {

DBusConnection *SignalConn()
{
    return __atomic_load_n(&g_signalConn, __ATOMIC_SEQ_CST);
}

// Appends the arguments (type, pointer pairs ending in DBUS_TYPE_INVALID),
// sends the message without asking for a serial, flushes and releases it.
// Append and send failures are logged at failLevel.
void SendBuilt(DBusConnection *conn, DBusMessage *out, int failLevel, int firstType, ...)
{
    if (out == nullptr) {
        LOG_ERROR("[Message Return] Message NULL\n");
        return;
    }
    if (conn == nullptr) {
        LOG_ERROR("conn is NULL!\n");
        dbus_message_unref(out);
        return;
    }
    va_list ap;
    va_start(ap, firstType);
    dbus_bool_t appended = dbus_message_append_args_valist(out, firstType, ap);
    va_end(ap);
    if (!appended) {
        HalLogPrint(failLevel, __FILE__, __LINE__, "[Message Return] appends a value failed \n");
    } else if (!dbus_connection_send(conn, out, nullptr)) {
        HalLogPrint(failLevel, __FILE__, __LINE__,
                    "[Message Return] Adds a message to the outgoing message queue failed!\n");
    } else {
        dbus_connection_flush(conn);
    }
    dbus_message_unref(out);
}

DBusMessage *NewSignal(const char *member)
{
    return dbus_message_new_signal(CVN_DBUS_PATH, CVN_DBUS_INTERFACE, member);
}

void ReturnInt(DBusMessage *msg, DBusConnection *conn, dbus_int32_t value)
{
    if (conn == nullptr || msg == nullptr) {
        LOG_ERROR("conn or msg is NULL!\n");
        return;
    }
    SendBuilt(conn, dbus_message_new_method_return(msg), LOG_LEVEL_ERROR, DBUS_TYPE_INT32, &value,
              DBUS_TYPE_INVALID);
}

}  // namespace

extern "C" {

void DaemonMessageReturn(DBusMessage *msg, DBusConnection *conn, dbus_int32_t value)
{
    ReturnInt(msg, conn, value);
}

namespace {

// The call of the current worker, and whether it has been answered: a worker
// that has answered its call does nothing more than return, so a new long
// call arriving meanwhile waits for that instead of being refused (the
// caller that got the answer may well start its next work at once).
std::atomic<DBusMessage *> g_workerCall{nullptr};
std::atomic<bool> g_workerAnswered{false};

}  // namespace

void MessageReturn(dbus_int32_t value, DBusMessage *msg)
{
    // Marked before the answer leaves: its caller may call again at once.
    if (msg != nullptr && msg == g_workerCall.load()) {
        g_workerAnswered = true;
    }
    ReturnInt(msg, SignalConn(), value);
}

void SetFingerptintConn(DBusConnection *conn)
{
    if (conn == nullptr) {
        LOG_ERROR("connection is NULL!\n");
        return;
    }
    __atomic_store_n(&g_signalConn, conn, __ATOMIC_SEQ_CST);
    LOG_INFO1("Set DBus Connect!\n");
}

void DeviceHotPlugSignalSend(dbus_bool_t present)
{
    DBusConnection *conn = SignalConn();
    if (conn == nullptr) {
        LOG_ERROR("conn is NULL!\n");
        return;
    }
    dbus_bool_t value = present ? TRUE : FALSE;
    SendBuilt(conn, NewSignal("DeviceStatus"), LOG_LEVEL_ERROR, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
    LOG_INFO2("DeviceHotPlugSignalSend finish!\n");
}

void EnrollSignalSend(dbus_int32_t progress, dbus_int32_t result)
{
    DBusConnection *conn = SignalConn();
    if (conn == nullptr) {
        LOG_ERROR("conn is NULL!\n");
        return;
    }
    SendBuilt(conn, NewSignal("EnrollStatus"), LOG_LEVEL_ERROR, DBUS_TYPE_INT32, &progress, DBUS_TYPE_INT32,
              &result, DBUS_TYPE_INVALID);
}

void IdentifySignalSend(dbus_int32_t result)
{
    DBusConnection *conn = SignalConn();
    if (conn == nullptr) {
        LOG_ERROR("conn is NULL!\n");
        return;
    }
    if (g_sessionStatus.load() == SESSION_OPEN_IDENTIFY_ALL) {
        char copy[SESSION_NAME_BUF_SIZE];
        SessionCopyUserName(copy, sizeof(copy));
        const char *name = copy;
        SendBuilt(conn, NewSignal("IdentifyNoAccount"), LOG_LEVEL_ERROR, DBUS_TYPE_INT32, &result, DBUS_TYPE_STRING,
                  &name, DBUS_TYPE_INVALID);
    } else {
        SendBuilt(conn, NewSignal("IdentifyStatus"), LOG_LEVEL_ERROR, DBUS_TYPE_INT32, &result, DBUS_TYPE_INVALID);
    }
}

void StartSessionThread(DBusMessage *msg)
{
    LOG_INFO1("boot start session is done! \n");
    if (msg == nullptr) {
        LOG_ERROR("[Message Return] boot start session msg failed!\n");
        return;
    }
    int result = SessionInit(1);
    if (result != 0) {
        LOG_ERROR("session init failed! result = %d\n", result);
    }
    if (g_daemonConn != nullptr) {
        DaemonMessageReturn(msg, g_daemonConn, result);
    }
}

void CorvaneFingerprintDeviceProperties(DBusMessage *msg)
{
    if (msg == nullptr) {
        LOG_ERROR("message is null!");
        return;
    }
    dbus_int32_t driverType = 1;
    dbus_bool_t oneClickBoot = TRUE;
    LOG_ERROR("get Device properties : Drivertype = %d, OneClickBoot = %d\n", driverType, oneClickBoot);
    SendBuilt(SignalConn(), dbus_message_new_method_return(msg), LOG_LEVEL_INFO1, DBUS_TYPE_INT32, &driverType,
              DBUS_TYPE_BOOLEAN, &oneClickBoot, DBUS_TYPE_INVALID);
}

void CorvanePovFingerprintImg(DBusMessage *msg)
{
    if (msg == nullptr) {
        LOG_ERROR("message is null!");
        return;
    }
    int sleeping = DaemonLoadInt(&g_sleepFlag);
    LOG_INFO1("[Corvane Pov Fingerprint Img] Pov fingerprint image! g_sleepFlag = %d!\n", sleeping);
    if (sleeping != 0) {
        LOG_INFO1(" in S3 Pov Finger Image Skip !\n");
        MessageReturn(0, msg);
        return;
    }
    int result = SessionInit(1);
    if (result != 0) {
        LOG_ERROR(" Don't support fingerprint device !outResult = %d\n", result);
    } else {
        result = HalFpClearPovImg();
        if (result != 0) {
            LOG_ERROR(" ClearPov img failed ! outResult = %d\n", result);
            result = -1;
        }
    }
    LOG_INFO1("Clear Pov Image is done! result = %d\n", result);
    MessageReturn(result, msg);
}

void CorvaneSearchFingerprint(DBusMessage *msg)
{
    if (msg == nullptr) {
        LOG_ERROR("message is null!");
        return;
    }
    dbus_bool_t found = TRUE;
    if (CommonIsSupportFingerprint() != 0) {
        found = FALSE;
        LOG_ERROR(" Don't support fingerprint device \n");
    }
    SendBuilt(SignalConn(), dbus_message_new_method_return(msg), LOG_LEVEL_INFO1, DBUS_TYPE_BOOLEAN, &found,
              DBUS_TYPE_INVALID);
}

void WorkingStatusThread(DBusMessage *msg)
{
    if (msg == nullptr) {
        LOG_ERROR("[Message Return] Get Working status msg failed!\n");
        return;
    }
    int closing = DaemonLoadInt(&g_closeFlag);
    int status = GetThreadStatus(closing, static_cast<int>(DaemonLoadBool(&g_sleepStatus)), &daemonFlag);
    dbus_int32_t reply = 0;
    if (status != 0) {
        if (closing == 1) {
            if (StopWorkingThread() != 0) {
                LOG_ERROR("close thread failed!\n");
                reply = -1;
            }
        } else {
            reply = 1;
        }
    }
    DaemonMessageReturn(msg, g_daemonConn, reply);
}

void CorvaneRefreshFingerprint(DBusMessage *msg)
{
    if (msg == nullptr) {
        LOG_ERROR("message is null!");
        return;
    }
    DBusMessageIter iter;
    if (!dbus_message_has_signature(msg, "i") || !dbus_message_iter_init(msg, &iter)) {
        LOG_ERROR("[Corvane Refresh Fingerprint] filePath is no int\n");
        MessageReturn(-1, msg);
        return;
    }
    dbus_int32_t deleteType = 0;
    dbus_message_iter_get_basic(&iter, &deleteType);
    LOG_INFO1("[Corvane Refresh Fingerprint] deleteType = %d \n", deleteType);
    if (deleteType < 0) {
        LOG_ERROR("[Corvane Refresh Fingerprint] deleteType is incorrect!\n");
        MessageReturn(-1, msg);
        return;
    }
    int result = CommonDriverRefreshTemplate();
    if (result != -1) {
        if (deleteType == 0) {
            LOG_INFO2("[Delete Fingerprint] The last fingerprint template is deleted!\n ");
        } else {
            LOG_INFO2("[Delete Fingerprint] The fingerprint has been deleted successfully!\n ");
        }
    } else {
        LOG_INFO1("[Delete Fingerprint] Refreash Template failed! ret = %d \n", result);
    }
    MessageReturn(result, msg);
}

}  // extern "C"

// ---- worker slot and joined handler threads ----

namespace {

int g_workerRunning = 0;  // 1 from the start until the worker body has ended
int g_workerJoinable = 0;  // g_workingThread is a thread the slot has not reaped or given up

// The call of a worker cancelled in its wait (it could not answer it).
std::atomic<DBusMessage *> g_cancelledCall{nullptr};

struct ThreadJob {
    void (*fn)(DBusMessage *msg);
    DBusMessage *msg;
};

// Clears the running mark when the worker body returns or is unwound by a
// cancellation; drops the slot's message reference, or keeps it for
// DaemonAnswerCancelledCall when the body did not return.
struct WorkerEnd {
    DBusMessage *msg;
    bool returned = false;
    ~WorkerEnd()
    {
        if (returned) {
            dbus_message_unref(msg);
        } else {
            DBusMessage *old = g_cancelledCall.exchange(msg);
            if (old != nullptr) {
                dbus_message_unref(old);
            }
        }
        DaemonStoreInt(&g_workerRunning, 0);
    }
};

// What the worker function does, published before its thread starts so
// that GetStatus and Close see it running from the start.
int WorkerKind(DaemonWorkerFn worker)
{
    if (worker == CorvaneEnrollFingerprint) {
        return WORKER_ENROLL;
    }
    if (worker == CorvaneIdentifyFingerprintWithoutAccountInfo) {
        return WORKER_IDENTIFY_ALL;
    }
    if (worker == CorvaneIdentifyFingerprintWithoutTmpls) {
        return WORKER_IDENTIFY_USER;
    }
    return WORKER_IDLE;
}

void *WorkerMain(void *arg)
{
    ThreadJob job = *static_cast<ThreadJob *>(arg);
    delete static_cast<ThreadJob *>(arg);
    WorkerEnd end{job.msg};
    job.fn(job.msg);
    end.returned = true;
    return nullptr;
}

void *JoinedMain(void *arg)
{
    auto *job = static_cast<ThreadJob *>(arg);
    job->fn(job->msg);
    return nullptr;
}

// Joins a worker not yet reaped that has ended or has answered its call (it
// only returns now, so the join is short).
void ReapWorker()
{
    if (DaemonLoadInt(&g_workerJoinable) != 0 &&
        (DaemonLoadInt(&g_workerRunning) == 0 || g_workerAnswered.load())) {
        pthread_join(g_workingThread, nullptr);
        DaemonStoreInt(&g_workerJoinable, 0);
    }
}

}  // namespace

extern "C" {

int DaemonWorkerRunning(void)
{
    return DaemonLoadInt(&g_workerRunning);
}

int DaemonStartWorker(DaemonWorkerFn worker, DBusMessage *msg)
{
    if (worker == nullptr || msg == nullptr) {
        return -1;
    }
    // A worker still running is waited for only once it has answered its call.
    if (DaemonWorkerRunning() != 0 && (!g_workerAnswered.load() || DaemonLoadInt(&g_workerJoinable) == 0)) {
        return -1;
    }
    ReapWorker();
    auto *job = new (std::nothrow) ThreadJob{worker, msg};
    if (job == nullptr) {
        return -1;
    }
    dbus_message_ref(msg);
    g_workerAnswered = false;
    g_workerCall = msg;
    DaemonStoreInt(&g_workerRunning, 1);
    (void)FpWorkBegin();
    int kind = WorkerKind(worker);
    if (kind != WORKER_IDLE) {
        gThreadStatus = kind;
    }
    if (pthread_create(&g_workingThread, nullptr, WorkerMain, job) != 0) {
        gThreadStatus = WORKER_IDLE;
        DaemonStoreInt(&g_workerRunning, 0);
        dbus_message_unref(msg);
        delete job;
        return -1;
    }
    DaemonStoreInt(&g_workerJoinable, 1);
    return 0;
}

int DaemonCancelWorker(void)
{
    if (DaemonLoadInt(&g_workerJoinable) == 0 || DaemonWorkerRunning() == 0) {
        return ESRCH;
    }
    return pthread_cancel(g_workingThread);
}

void DaemonAnswerCancelledCall(void)
{
    DBusMessage *message = g_cancelledCall.exchange(nullptr);
    if (message != nullptr) {
        MessageReturn(0, message);
        dbus_message_unref(message);
    }
}

void DaemonDetachWorker(void)
{
    if (DaemonLoadInt(&g_workerJoinable) != 0) {
        pthread_detach(g_workingThread);
        DaemonStoreInt(&g_workerJoinable, 0);
    }
}

int DaemonRunJoined(pthread_t *thread, void (*handler)(DBusMessage *msg), DBusMessage *msg)
{
    if (thread == nullptr || handler == nullptr) {
        return -1;
    }
    ThreadJob job{handler, msg};
    if (pthread_create(thread, nullptr, JoinedMain, &job) != 0) {
        return -1;
    }
    pthread_join(*thread, nullptr);
    return 0;
}

}  // extern "C"

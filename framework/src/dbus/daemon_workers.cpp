// The enrol and identify workers behind Enroll, Identify and
// IdentifyWithMultipleUser. Each runs in the worker slot's thread, blocks in
// the framework until the sensor library reports, turns every result into a
// signal and answers its method call when the work has ended.
//
// A worker looks at its stop request (fp_work_stop.h) between its steps and
// ends by itself when asked. It runs with cancellation disabled; the
// framework enables it only inside its waits for capture results, where no
// lock is held. If the worker is cancelled there (the last resort of a stop),
// its call is answered by the thread that stopped it.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_session.h"
#include "daemon_session_internal.h"
#include "fp_driver.h"
#include "fp_hal.h"
#include "fp_service.h"
#include "fp_work_stop.h"
#include "hal_log.h"
#include "securec.h"

namespace {

const char kEnrollUserKey[] = "test";

// g_enrollMsg is an exported global: every access is atomic.
void SetEnrollMsg(DBusMessage *message)
{
    __atomic_store_n(&g_enrollMsg, message, __ATOMIC_SEQ_CST);
}

// Runs one worker body: the thread is cancellable only inside the
// framework's waits (the worker slot keeps the call of a worker cancelled
// there for its stopper to answer).
void RunWorker(DBusMessage *message, void (*body)(DBusMessage *message))
{
    if (message == nullptr) {
        LOG_ERROR("message is null!");
        return;
    }
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    body(message);
    gThreadStatus = WORKER_IDLE;
}

bool StopRequested()
{
    return FpWorkStopRequested() != 0;
}

// Lexical normal form of an absolute path: no empty, "." or ".." segments.
// False for a relative path or a ".." that climbs above "/".
bool NormalisePath(const char *in, std::string &out)
{
    if (in == nullptr || in[0] != '/') {
        return false;
    }
    std::vector<std::string> segments;
    const char *p = in;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char *start = p;
        while (*p != '\0' && *p != '/') {
            ++p;
        }
        std::string segment(start, static_cast<size_t>(p - start));
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (segments.empty()) {
                return false;
            }
            segments.pop_back();
            continue;
        }
        segments.push_back(std::move(segment));
    }
    out.clear();
    for (const std::string &segment : segments) {
        out += '/';
        out += segment;
    }
    return true;
}

}  // namespace

bool SessionTemplateRoot(char *root, size_t size)
{
    const char *chosen = FpDevTemplateRoot();
    return chosen != nullptr && strcpy_s(root, size, chosen) == EOK;
}

bool SessionPlainAccountName(const char *account)
{
    return account != nullptr && account[0] != '\0' && strchr(account, '/') == nullptr &&
           strcmp(account, ".") != 0 && strcmp(account, "..") != 0;
}

bool SessionCheckStorePath(const char *root, char *path, size_t pathSize, const char *account)
{
    if (root == nullptr || path == nullptr || !SessionPlainAccountName(account)) {
        return false;
    }
    std::string normalRoot;
    std::string normalPath;
    if (!NormalisePath(root, normalRoot) || !NormalisePath(path, normalPath)) {
        return false;
    }
    // Exactly root/<account>/<file>: the library loads every file of an
    // account's folder as that account's template, so a file in another
    // account's folder would let this finger unlock as that account, and a
    // deeper file would never be loaded again.
    const std::string folder = normalRoot + "/" + account + "/";
    if (normalPath.size() <= folder.size() || normalPath.compare(0, folder.size(), folder) != 0 ||
        normalPath.find('/', folder.size()) != std::string::npos) {
        return false;
    }
    return strcpy_s(path, pathSize, normalPath.c_str()) == EOK;
}

extern "C" {

// ---------------------------------------------------------------------------
// Enrolment.

int CorvaneEnrollFingerprintInit(void)
{
    char name[SESSION_NAME_BUF_SIZE];
    if (memset_s(name, sizeof(name), 0, sizeof(name)) != EOK) {
        return 2;
    }
    g_progress = 0;
    if (StopRequested()) {
        return FP_RESULT_WORKING_STOP;
    }
    int result = SessionInit(1);
    if (result != 0) {
        LOG_ERROR("[Corvane Init Fingerprint] Session open failed! result = %d \n", result);
        return 2;
    }
    SessionMarkWork(SESSION_OPEN);
    HalFpClearPovImg();
    if (StopRequested()) {
        return FP_RESULT_WORKING_STOP;
    }
    int found = ServiceIdentifyFpSyncWithoutAccountInfo(name, sizeof(name));
    if (StopRequested()) {
        // Stopped during the check: whoever stopped it has ended the enrolment.
        return FP_RESULT_WORKING_STOP;
    }
    if (found == 0) {
        LOG_ERROR("[Corvane Init Fingerprint] Enroll duplicate image result = %d \n", 0);
        return 4;
    }
    if (found == -2) {
        LOG_ERROR("[Corvane Init Fingerprint]open sesseion fail!\n");
        SessionMarkWork(SESSION_CLOSED);
        return 2;
    }
    EnrollSignalSend(3, 3);
    LOG_INFO1("enroll frist identify signal!\n");
    return 0;
}

int EnrollErrorHandle(int *result, int count)
{
    if (result == nullptr) {
        LOG_ERROR("[Corvane Enroll Fingerprint] result is NULL！\n");
        return -1;
    }
    if (count == SESSION_ENROLL_MAX_STEPS) {
        LOG_ERROR("enrollNum is MAX! please enroll retry!\n");
        CommonDriverStopScan();
        *result = 2;
        return -1;
    }
    // A step the library reports as failed (0) ends the enrolment like 2.
    if (*result == 0) {
        *result = 2;
    }
    if (*result == 106 || *result == 2 || *result == -1) {
        LOG_ERROR("[Corvane Enroll Fingerprint] enroll failed! error = %d\n", *result);
        CommonDriverStopScan();
        gThreadStatus = WORKER_IDLE;
        g_enrollInitFlag = 0;
        return -1;
    }
    if (*result == FP_RESULT_WORKING_STOP) {
        LOG_INFO1("stop enroll thread now !\n");
        return -1;
    }
    if (*result < 0) {
        LOG_INFO1("Finger device Error:%d !\n", *result);
        *result = 2;
        return -1;
    }
    return 0;
}

int EnrollResultHandle(int *result)
{
    if (result == nullptr) {
        LOG_ERROR("[Corvane Enroll Fingerprint] result is NULL!\n!");
        return -1;
    }
    int value = *result;
    if (value == 3) {
        LOG_ERROR("[Corvane Enroll Fingerprint]  g_progress = %d  result = %d \n", g_progress.load(), value);
        return 0;
    }
    if (value == 1) {
        LOG_ERROR("[Corvane Enroll Fingerprint] enroll complete!\n");
        if (CorvaneSaveFingerprint() != 0) {
            LOG_ERROR("[Corvane Enroll Fingerprint] save tempalte failed!\n");
            *result = 2;
            return 2;
        }
        return 1;
    }
    if (value >= 107 && value <= 110) {
        LOG_ERROR("[Corvane Enroll Fingerprint] please move finger ! result = %d\n!", value);
        *result = 107;
        return 0;
    }
    if (value >= 100 && value <= 105) {
        LOG_ERROR("[Corvane Enroll Fingerprint] enroll retry! result = %d\n", value);
        *result = 100;
        return 0;
    }
    return 0;
}

int GetEnrollMethodItems(char *path, int pathSize, char *account, int accountSize)
{
    DBusMessage *message = __atomic_load_n(&g_enrollMsg, __ATOMIC_SEQ_CST);
    if (path == nullptr || account == nullptr || pathSize <= 0 || accountSize <= 0 || message == nullptr) {
        return -1;
    }
    // Exactly two strings: a call with more arguments than the member takes
    // is a caller's mistake, not a template to store.
    if (!dbus_message_has_signature(message, "ss")) {
        LOG_ERROR("[Corvane Save Fingerprint] arguments are not two strings\n");
        return -1;
    }
    DBusMessageIter iter;
    const char *filePath = nullptr;
    const char *accountInfo = nullptr;
    if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        LOG_ERROR("[Corvane Save Fingerprint] filePath is no string\n");
        return -1;
    }
    dbus_message_iter_get_basic(&iter, &filePath);
    if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        LOG_ERROR("[Corvane Save Fingerprint] accountInfo is no string\n");
        return -1;
    }
    dbus_message_iter_get_basic(&iter, &accountInfo);
    if (sprintf_s(path, static_cast<size_t>(pathSize), "%s", filePath) < 0 ||
        sprintf_s(account, static_cast<size_t>(accountSize), "%s", accountInfo) < 0) {
        return -1;
    }
    // The daemon runs as root: a template is written only below the
    // template root, into a directory named after a plain account name.
    char root[SESSION_PATH_BUF_SIZE];
    if (!SessionTemplateRoot(root, sizeof(root)) ||
        !SessionCheckStorePath(root, path, static_cast<size_t>(pathSize), account)) {
        LOG_ERROR("[Corvane Save Fingerprint] filePath or accountInfo is not allowed\n");
        return -1;
    }
    return 0;
}

int CorvaneSaveFingerprint(void)
{
    g_enrollInitFlag = 0;
    char path[SESSION_PATH_BUF_SIZE];
    char account[SESSION_NAME_BUF_SIZE];
    if (memset_s(path, sizeof(path), 0, sizeof(path)) != EOK ||
        memset_s(account, sizeof(account), 0, sizeof(account)) != EOK) {
        return -1;
    }
    if (GetEnrollMethodItems(path, sizeof(path), account, sizeof(account)) != 0) {
        LOG_INFO1("get enroll method items fail!\n");
        return -1;
    }
    int result = HalFpStoreTemplate(path, static_cast<int>(strlen(path)), account, static_cast<int>(strlen(account)));
    if (result != 0) {
        LOG_ERROR("[Corvane Save Fingerprint] Store Template failed\n");
    }
    return result;
}

namespace {

void EnrollBody(DBusMessage *message)
{
    gThreadStatus = WORKER_ENROLL;
    SetEnrollMsg(message);
    int count = 0;
    int result = 0;
    for (;;) {
        if (StopRequested()) {
            result = FP_RESULT_WORKING_STOP;
            break;
        }
        if (g_enrollInitFlag.load() == 0) {
            g_enrollInitFlag = 1;
            result = CorvaneEnrollFingerprintInit();
            if (result == 4) {
                g_enrollInitFlag = 0;
                EnrollSignalSend(g_progress.load(), 4);
                continue;
            }
            if (result == 2 || result == FP_RESULT_WORKING_STOP) {
                break;
            }
        }
        uint32_t progress = static_cast<uint32_t>(g_progress.load());
        result = HalFpEnrollImg(kEnrollUserKey, &progress);
        if (result != FP_RESULT_WORKING_STOP) {
            g_progress = static_cast<int>(progress);  // a woken step carries no progress
        }
        if (StopRequested()) {
            // Whoever stopped the enrolment has sent its final signal.
            result = FP_RESULT_WORKING_STOP;
        }
        int handled = EnrollErrorHandle(&result, count);
        int outcome = EnrollResultHandle(&result);
        if (handled != 0 || outcome != 0) {
            break;
        }
        ++count;
        LOG_ERROR("[Corvane Enroll Fingerprint] enroll result: %d, enroll count: %d\n", result, count);
        EnrollSignalSend(g_progress.load(), result);
    }
    int suspended = CommonUsbSuspend();
    LOG_ERROR("CommonUsbSuspend: ret = %d!\n!", suspended);
    g_enrollInitFlag = 0;
    if (result != FP_RESULT_WORKING_STOP) {
        LOG_INFO1("Enroll end! outresult: %d, result: %d\n", g_progress.load(), result);
        EnrollSignalSend(g_progress.load(), result);
    }
    gThreadStatus = WORKER_IDLE;
    SetEnrollMsg(nullptr);
    MessageReturn(0, message);
}

}  // namespace

void CorvaneEnrollFingerprint(DBusMessage *message)
{
    RunWorker(message, EnrollBody);
}

// ---------------------------------------------------------------------------
// Identification against one account.

int CorvaneIdentifyFingerprintInit(char *name, int size, DBusMessage *message)
{
    if (name == nullptr || message == nullptr || size <= 0) {
        return -1;
    }
    if (memset_s(name, static_cast<size_t>(size), 0, static_cast<size_t>(size)) != EOK) {
        return -1;
    }
    int sleepFlag = DaemonLoadInt(&g_sleepFlag);
    LOG_INFO1("identify init! g_sleepFlag = %d \n", sleepFlag);
    if (sleepFlag != 0) {
        LOG_ERROR("in S3 ,identify Skip!\n ");
        return -1;
    }
    DBusError error;
    dbus_error_init(&error);
    const char *userName = nullptr;
    if (!dbus_message_has_signature(message, "s") ||
        !dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &userName, DBUS_TYPE_INVALID)) {
        LOG_ERROR("Wrong reply signature: %s", error.message != nullptr ? error.message : "");
        dbus_error_free(&error);
        return -1;
    }
    // The library identifies against the templates in root/<userName>/.
    if (!SessionPlainAccountName(userName)) {
        LOG_ERROR("identify: userName is not a plain account name\n");
        return -1;
    }
    gThreadStatus = WORKER_IDENTIFY_USER;
    if (strcpy_s(name, SESSION_NAME_BUF_SIZE < size ? SESSION_NAME_BUF_SIZE : static_cast<size_t>(size), userName) !=
        EOK) {
        return -1;
    }
    return 0;
}

namespace {

void IdentifyUserBody(DBusMessage *message)
{
    LOG_INFO1("[Corvane Fingerprint Without TMPLS] IDENTIFYING_WITHOUT_TMPLS start! g_fingerError = %d\n",
              g_fingerError.load());
    g_fingerError = 0;
    char name[SESSION_NAME_BUF_SIZE];
    if (CorvaneIdentifyFingerprintInit(name, sizeof(name), message) != 0) {
        LOG_ERROR("corvane identify init fail!\n");
        gThreadStatus = WORKER_IDLE;
        MessageReturn(-1, message);
    } else if (g_sessionStatus.load() == SESSION_CLOSED && SessionInit(1) != 0) {
        gThreadStatus = WORKER_IDLE;
        IdentifySignalSend(-2);
        MessageReturn(-1, message);
    } else {
        SessionMarkWork(SESSION_OPEN_IDENTIFY_USER);
        int result = HalFpIdentifyWithoutTmpls(name, static_cast<int>(strlen(name)));
        int suspended = CommonUsbSuspend();
        LOG_ERROR("CommonUsbSuspend: ret = %d!\n!", suspended);
        int signal = result;
        if (result == FP_IDENTIFY_RETRY) {
            LOG_ERROR("[Corvane Identify Fingerprint] Identify retry!\n");
        } else if (result == -1 || result == FP_IDENTIFY_NOT_MATCHED) {
            LOG_ERROR("[Corvane Identify Fingerprint] Identify failed! curResult = %d\n!", result);
            signal = FP_IDENTIFY_NOT_MATCHED;
        } else if (result == FP_IDENTIFY_MATCHED) {
            LOG_ERROR("identify successful!\n");
        } else {
            LOG_ERROR("identify error! err : %d\n", result);
            if (GetPellartDeviceNumber() == 1) {
                LOG_ERROR("start Plug out!\n");
                DeviceHotPlugSignalSend(FALSE);
                LOG_ERROR("start Plug in!\n");
                DeviceHotPlugSignalSend(TRUE);
            }
            // The client still learns that the identification did not match.
            signal = FP_IDENTIFY_NOT_MATCHED;
        }
        LOG_INFO1("send identify signal!\n");
        IdentifySignalSend(signal);
        gThreadStatus = WORKER_IDLE;
        MessageReturn(0, message);
    }
}

}  // namespace

void CorvaneIdentifyFingerprintWithoutTmpls(DBusMessage *message)
{
    RunWorker(message, IdentifyUserBody);
}

// ---------------------------------------------------------------------------
// Identification among all accounts.

namespace {

void IdentifyAllBody(DBusMessage *message)
{
    LOG_INFO1("[Corvane Fingerprint] IDENTIFYING_WITHOUT_ACCOUNTINFO start!\n");
    char name[SESSION_NAME_BUF_SIZE];
    if (memset_s(name, sizeof(name), 0, sizeof(name)) != EOK) {
        MessageReturn(-1, message);
    } else {
        gThreadStatus = WORKER_IDENTIFY_ALL;
        int result = SessionInit(1);
        if (result != 0) {
            LOG_ERROR("session init failed!\n");
            IdentifySignalSend(-2);
        } else {
            SessionMarkWork(SESSION_OPEN_IDENTIFY_ALL);
            result = HalFpIdentifyWithoutAccountInfo(name, sizeof(name));
            int suspended = CommonUsbSuspend();
            LOG_ERROR("CommonUsbSuspend: ret = %d!\n!", suspended);
            SessionSetUserName(name);
            if (result == FP_IDENTIFY_MATCHED) {
                LOG_ERROR("Identify without accountinfo successful!\n!");
                IdentifySignalSend(FP_IDENTIFY_MATCHED);
            } else if (result == FP_IDENTIFY_RETRY) {
                LOG_ERROR("[Corvane Identify Fingerprint] Identify retry!\n");
                IdentifySignalSend(FP_IDENTIFY_RETRY);
            } else if (result == -2) {
                SessionMarkWork(SESSION_CLOSED);
                IdentifySignalSend(FP_IDENTIFY_NOT_MATCHED);
            } else {
                LOG_ERROR("[Corvane Identify Fingerprint] Identify failed! result = %d\n!", result);
                IdentifySignalSend(FP_IDENTIFY_NOT_MATCHED);
            }
        }
        gThreadStatus = WORKER_IDLE;
        MessageReturn(0, message);
    }
}

}  // namespace

void CorvaneIdentifyFingerprintWithoutAccountInfo(DBusMessage *message)
{
    RunWorker(message, IdentifyAllBody);
}

}  // extern "C"

// Bridge between the sensor library's asynchronous enrol and identify calls
// and the daemon's blocking worker: start the request with our own callback,
// block on a semaphore, map the result and report the event.
//
// The callback record g_requestmsg is written by the library's callbacks (on
// a library thread) and by FpDevCallbackClose (on a daemon thread); the copy
// and the post form one critical section under g_recordLock, and the waiter
// reads the record under the same lock. A request is started only while the
// worker has not been asked to stop (fp_work_stop.h).
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "fp_cancel_point.h"
#include "fp_driver.h"
#include "fp_work_stop.h"
#include "hal_log.h"
#include "kep_event.h"
#include "securec.h"

extern "C" {
FpRequestMsg g_requestmsg = {};
sem_t g_enrollSem;
sem_t g_identifySem;
int g_workingStatus = 0;
int g_CancelStatusIsReady = 1;
int g_FlagWhetherInenticy = -1;
int g_identifyType = 0;
const char *g_accountInfo = nullptr;
}

namespace {

enum WorkingStatus { kIdle = 0, kEnrolling = 1, kIdentifying = 2 };
enum IdentifyType { kAmongAll = 0, kOneAccount = 1 };

constexpr int kStopScanWaitLimitS = 10;

std::mutex g_recordLock;

std::atomic_ref<int> WorkingStatus()
{
    return std::atomic_ref<int>(g_workingStatus);
}

std::atomic_ref<int> CancelReady()
{
    return std::atomic_ref<int>(g_CancelStatusIsReady);
}

std::atomic_ref<int> IdentifyFlag()
{
    return std::atomic_ref<int>(g_FlagWhetherInenticy);
}

std::atomic_ref<int> IdentifyTypeRef()
{
    return std::atomic_ref<int>(g_identifyType);
}

// Drops posts left over from an earlier request (a wake-up that raced a real
// callback, or a waiter cancelled in its wait), so that the next wait only
// returns for the request about to start.
void DrainSem(sem_t *sem)
{
    std::lock_guard<std::mutex> lock(g_recordLock);
    while (sem_trywait(sem) == 0) {
    }
}

FpRequestMsg ReadRecord()
{
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_requestmsg;
}

int32_t ReadRecordResult()
{
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_requestmsg.result;
}

void SendEvent(uint32_t eventId)
{
    if (KepEventSend(eventId) != 0) {
        LOG_INFO1("kep event send failed!!!");
    }
}

int IdentifyResultHandle()
{
    LOG_INFO1("IdentifyResultHandle start!\n");
    IdentifyFlag().store(-1);
    int32_t result = ReadRecordResult();
    if (result == 2 || result == 104) {
        SendEvent(KEP_EVENT_IDENTIFY_SUCCESS);
        LOG_INFO1("matched finger!\n");
        if (ReadRecordResult() == FP_RESULT_WORKING_STOP) {
            LOG_INFO1("requestIdentifyResult:WORKING_STOP_NOW!\n");
            return -1;
        }
        return FP_IDENTIFY_MATCHED;
    }
    if (result == 100 || result == 101) {
        LOG_INFO1("retry finger!\n");
        return FP_IDENTIFY_RETRY;
    }
    SendEvent(KEP_EVENT_IDENTIFY_FAILED);
    LOG_INFO1("not-matched finger!\n");
    return FP_IDENTIFY_NOT_MATCHED;
}

// Start the identification of the current type. False when it was refused
// before anything started (no account, or a name that does not fit); else
// the start call's code is in *ret.
bool StartIdentify(int *ret)
{
    if (IdentifyTypeRef().load() == kOneAccount) {
        const char *account = g_accountInfo;
        g_accountInfo = nullptr;
        if (account == nullptr) {
            LOG_ERROR("g_accountInfo is NULL\n");
            return false;
        }
        char name[FP_ACCOUNT_INFO_SIZE] = {};
        if (strnlen(account, FP_ACCOUNT_INFO_SIZE) >= FP_ACCOUNT_INFO_SIZE ||
            strcpy_s(name, sizeof(name), account) != EOK) {
            return false;
        }
        IdentifyFlag().store(0);
        *ret = FpLoadAsyncIdentifyFingerWithoutTmplsSo(FpDevIdentifyImgCallback, name);
        return true;
    }
    IdentifyFlag().store(0);
    *ret = FpLoadAsyncIdentifyFingerWithoutAccountinfoSo(FpDevIdentifyImgCallback);
    return true;
}

int FpDevIdentify()
{
    LOG_INFO1("fp call: identify!\n");
    DrainSem(&g_identifySem);
    if (!FpWorkMarkOutstanding(&g_workingStatus, kIdentifying)) {
        // The worker has been asked to stop: nothing starts, and the
        // identification ends as one that was stopped in its wait would.
        return FP_IDENTIFY_NOT_MATCHED;
    }
    CancelReady().store(0);

    int ret = -1;
    if (!StartIdentify(&ret)) {
        // Nothing started: let a pending scan cancel go on and keep a later
        // wake-up from posting a stale result.
        CancelReady().store(1);
        WorkingStatus().store(kIdle);
        return -1;
    }
    LOG_INFO1("send identify callback:type = %d, result = %d\n", IdentifyTypeRef().load(), ret);
    CancelReady().store(1);
    if (ret != 0) {
        IdentifyFlag().store(-1);
        WorkingStatus().store(kIdle);
        return ret;
    }

    fpcancel::SemWait(&g_identifySem);
    int mapped = IdentifyResultHandle();
    WorkingStatus().store(kIdle);
    return mapped;
}

}  // namespace

extern "C" {

int FpDevInitSemValue(void)
{
    if (sem_init(&g_enrollSem, 0, 0) != 0) {
        LOG_ERROR("enroll sem_init failed! result = %d\n", -1);
        return 0;
    }
    if (sem_init(&g_identifySem, 0, 0) != 0) {
        LOG_ERROR("identify sem_init failed! result = %d\n", -1);
    }
    return 0;
}

int FpDevEnrollImg(uint32_t *progress)
{
    LOG_INFO1("FP call: enroll!\n");
    if (progress == nullptr) {
        return -1;
    }
    DrainSem(&g_enrollSem);
    CancelReady().store(0);
    if (!FpWorkMarkOutstanding(&g_workingStatus, kEnrolling)) {
        // The worker has been asked to stop: the step ends as a woken one.
        CancelReady().store(1);
        *progress = 0;
        return FP_RESULT_WORKING_STOP;
    }

    int ret = FpLoadAsyncEnrollFingerSo(FpDevEnrollImgCallback);
    CancelReady().store(1);
    if (ret != 0) {
        WorkingStatus().store(kIdle);
        return ret;
    }

    fpcancel::SemWait(&g_enrollSem);
    FpRequestMsg record = ReadRecord();
    *progress = record.enrollingProgress;
    WorkingStatus().store(kIdle);
    LOG_INFO1("FP call: enroll out!\n");
    if (record.result == 2) {
        SendEvent(KEP_EVENT_ENROLL_FAILED);
        LOG_INFO1("enroll finger failed!\n");
    } else if (record.result == 1) {
        SendEvent(KEP_EVENT_ENROLL_SUCCESS);
    }
    return record.result;
}

int FpDevIdentifyWithoutAccountInfo(char *accountOut)
{
    LOG_INFO1("Identify without accountInfo start....\n");
    if (accountOut == nullptr) {
        LOG_ERROR("accountInfo == NULL !\n");
        return -1;
    }
    IdentifyTypeRef().store(kAmongAll);
    int ret = FpDevIdentify();
    // Only a match names an account: after a wake-up or a failed match the
    // record may still hold the name of an earlier match, which must not be
    // handed out as this identification's user.
    int copied;
    if (ret == 0) {
        std::lock_guard<std::mutex> lock(g_recordLock);
        copied = strcpy_s(accountOut, FP_ACCOUNT_INFO_SIZE, g_requestmsg.accountInfo);
    } else {
        copied = memset_s(accountOut, FP_ACCOUNT_INFO_SIZE, 0, 1);
    }
    if (copied != EOK) {
        return -1;
    }
    LOG_INFO1("identify without accountinfo: result = %d\n", ret);
    return ret;
}

int FpDevIdentifyWithoutTmpls(const char *account)
{
    LOG_INFO1("Identify without templates start....\n");
    if (account == nullptr) {
        LOG_ERROR("accountInfo is NULL");
        return -1;
    }
    g_accountInfo = account;
    IdentifyTypeRef().store(kOneAccount);
    int ret = FpDevIdentify();
    LOG_INFO1("identify without Tmpls: result = %d\n", ret);
    return ret;
}

void FpDevEnrollImgCallback(const FpRequestMsg *request)
{
    LOG_INFO1("FP Device EnrollImg CallBack Start!\n");
    if (request == nullptr) {
        LOG_ERROR("[Enroll Img Callback] request is NULL!\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_recordLock);
        g_requestmsg.requestType = request->requestType;
        g_requestmsg.result = request->result;
        g_requestmsg.enrollingProgress = request->enrollingProgress;
        LOG_INFO1("requestType = %u \n", static_cast<unsigned>(g_requestmsg.requestType));
        LOG_INFO1("requestEnrollResult = %d \n", g_requestmsg.result);
        LOG_INFO1("enrollingProgress = %u \n", g_requestmsg.enrollingProgress);
        sem_post(&g_enrollSem);
    }
    LOG_INFO1("FP Device EnrollImg CallBack End!\n");
}

void FpDevIdentifyImgCallback(const FpRequestMsg *request)
{
    LOG_INFO1("FP Device IdentifyImg CallBack Start!\n");
    if (request == nullptr) {
        LOG_ERROR("[Identify Img Callback] request is NULL!\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_recordLock);
        g_requestmsg.requestType = request->requestType;
        g_requestmsg.result = request->result;
        g_requestmsg.matchIndex = request->matchIndex;
        if (IdentifyTypeRef().load() == kAmongAll) {
            size_t length = strnlen(request->accountInfo, FP_ACCOUNT_INFO_SIZE);
            (void)memset_s(g_requestmsg.accountInfo, sizeof(g_requestmsg.accountInfo), 0,
                           sizeof(g_requestmsg.accountInfo));
            if (length < FP_ACCOUNT_INFO_SIZE) {
                (void)memcpy(g_requestmsg.accountInfo, request->accountInfo, length);
            } else {
                // A name without room for its terminator cannot be handed
                // on; the waiting identification still ends, as not matched.
                g_requestmsg.result = FP_IDENTIFY_NOT_MATCHED;
            }
        }
        LOG_INFO1("requestType = %u\n", static_cast<unsigned>(g_requestmsg.requestType));
        LOG_INFO1("requestIdentifyResult = %d\n", g_requestmsg.result);
        LOG_INFO1("matchIndex = %u\n", g_requestmsg.matchIndex);
        sem_post(&g_identifySem);
    }
    LOG_INFO1("FP Device IdentifyImg CallBack End!\n");
}

void FpDevCallbackClose(void)
{
    int status = WorkingStatus().load();
    LOG_INFO1("callclose work status: %d\n", status);
    if (status == kEnrolling) {
        std::lock_guard<std::mutex> lock(g_recordLock);
        g_requestmsg.result = FP_RESULT_WORKING_STOP;
        g_requestmsg.enrollingProgress = 0;
        LOG_INFO1("requestEnrollResult = %d \n", g_requestmsg.result);
        LOG_INFO1("enrollingProgress = %u \n", g_requestmsg.enrollingProgress);
        sem_post(&g_enrollSem);
    } else if (status == kIdentifying) {
        std::lock_guard<std::mutex> lock(g_recordLock);
        g_requestmsg.result = FP_RESULT_WORKING_STOP;
        g_requestmsg.matchIndex = 0;
        LOG_INFO1("requestIdentifyResult = %d\n", g_requestmsg.result);
        LOG_INFO1("matchIndex = %u\n", g_requestmsg.matchIndex);
        sem_post(&g_identifySem);
    } else {
        LOG_ERROR("callback close failed! g_workingStatus = %d\n", status);
    }
}

int FpDevStopScan(void)
{
    LOG_INFO1("stop fp scan Status! g_CancelStatusIsReady = %d\n", CancelReady().load());
    // Let a start call that is still running on another thread finish first,
    // so that the cancel does not overtake it; never wait for ever.
    for (int waited = 0; CancelReady().load() == 0 && waited < kStopScanWaitLimitS; ++waited) {
        sleep(1);
    }
    LOG_INFO1("stop fp scan!\n");
    IdentifyFlag().store(-1);
    int ret = FpLoadScanCancelSo();
    if (ret != 0) {
        LOG_INFO1("stop fp scan failed! result = %d\n", ret);
    }
    return ret;
}

int FpDevGetFlagWhetherIdentify(void)
{
    return IdentifyFlag().load();
}

}  // extern "C"

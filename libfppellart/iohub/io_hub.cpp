#include "iohub/io_hub.h"

#include <stdint.h>
#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "common/wq_time.h"

namespace {

// How long the hub waits for the dispatcher to copy a reply.
constexpr u32 kProcessTimeoutMs = 1500;

u32 Handle32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// A reply belongs to a request when it carries the command the request
// waits for, or the request's own command (the reader clears the lowest
// bit of received codes). The POV image request 0xD2 is answered by an
// image message 0x20.
bool ReplyMatches(u16 cmd, u32 expectCmd, u16 replyCmd) {
    if (expectCmd != 0 && replyCmd == expectCmd) return true;
    if ((replyCmd & 0xFFFEu) == (cmd & 0xFFFEu)) return true;
    if (cmd == 0xD2 && replyCmd == 0x20) return true;
    return false;
}

// Finger-detect (0x3x) and notice (0xCx) messages also come unasked: one
// that does not answer the request in flight is passed on as unsolicited.
bool MayArriveUnasked(u16 replyCmd) {
    const u32 group = static_cast<u32>(replyCmd) >> 4;
    return group == 0x3 || group == 0xC;
}

void ClearCurCmd(IoHub* hub) {
    pthread_mutex_lock(&hub->curCmdLock);
    hub->CurCmd = nullptr;
    pthread_mutex_unlock(&hub->curCmdLock);
}

// ---- replies owed to abandoned attempts ------------------------------------
// An attempt that gave up after its command went out may still draw its
// reply from the MCU. Such a late reply must not be taken by a later request
// of the same command (a register read of another address, say), so it is
// noted here for the time in which it could still come. A retry of the same
// call may take it: the MCU answers the same command the same way.
// Acknowledgements need no note: they name the command they acknowledge.

void ExpireLateLocked(IoHub* hub, u64 now) {
    for (IoHubLate& l : hub->late) {
        if (l.deadlineMs != 0 && l.deadlineMs <= now) l.deadlineMs = 0;
    }
}

// How long a late message is expected: an MCU that was slower than the
// phase's time-out may be as slow again.
u64 LateWindowMs(u32 timeoutMs) {
    const u64 w = 2ull * timeoutMs;
    return w < 100 ? 100 : w;
}

void AddLateLocked(IoHub* hub, const IoRequest* request, u32 timeoutMs) {
    const u64 now = wq::MonotonicMs();
    ExpireLateLocked(hub, now);
    IoHubLate* slot = &hub->late[0];
    for (IoHubLate& l : hub->late) {
        if (l.deadlineMs == 0) {
            slot = &l;
            break;
        }
        if (l.deadlineMs < slot->deadlineMs) slot = &l;
    }
    slot->cmd = request->cmd;
    slot->expectCmd = request->expectCmd;
    slot->callId = request->callId;
    slot->deadlineMs = now + LateWindowMs(timeoutMs);
}

// When a retry takes the late message of its own call's earlier attempt,
// the retry's own message is the one still to come: the note stays and
// waits for it as long as the retry would have.
void RefreshLateLocked(IoHub* hub, u16 replyCmd, const IoRequest* current, u32 timeoutMs) {
    for (IoHubLate& l : hub->late) {
        if (l.deadlineMs == 0 || l.callId != current->callId) continue;
        if (!ReplyMatches(l.cmd, l.expectCmd, replyCmd)) continue;
        l.deadlineMs = wq::MonotonicMs() + LateWindowMs(timeoutMs);
    }
}

// True when the message is owed to an abandoned attempt of another call;
// the note is used up.
bool TakeLateLocked(IoHub* hub, u16 replyCmd, const IoRequest* current) {
    ExpireLateLocked(hub, wq::MonotonicMs());
    IoHubLate* found = nullptr;
    for (IoHubLate& l : hub->late) {
        if (l.deadlineMs == 0) continue;
        if (!ReplyMatches(l.cmd, l.expectCmd, replyCmd)) continue;
        if (current != nullptr && current->callId == l.callId) continue;
        if (found == nullptr || l.deadlineMs < found->deadlineMs) found = &l;
    }
    if (found == nullptr) return false;
    found->deadlineMs = 0;
    return true;
}

// An acknowledgement that names its command acknowledges the request in
// flight only when that request sent the command: a late acknowledgement of
// an abandoned request of another command is ignored, and the current
// request's own acknowledgement is always taken. One without a command is
// given to the request in flight.
void NotifyAck(IoHub* hub, bool named, u16 ackedCmd) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    pthread_mutex_lock(&hub->curCmdLock);
    IoRequest* r = hub->CurCmd;
    if (r == nullptr) {
        WQ_LOGW("no pending cmd, ignore");
    } else if (named && (ackedCmd & 0xFFu) != (r->cmd & 0xFFu)) {
        WQ_LOGW("ack for cmd 0x%x while cmd 0x%x is pending, ignore", ackedCmd, r->cmd);
    } else if (r->ack == nullptr) {
        WQ_LOGV("no ack event");
    } else {
        WQ_LOGD("set ack event: 0x%x, for cmd 0x%x", Handle32(r->ack), r->cmd);
        SetEvent(r->ack);
    }
    pthread_mutex_unlock(&hub->curCmdLock);
}

// The issuer lets go of the request: nothing is copied into its buffer
// after this, whoever still holds a reference.
void DetachRequest(IoHub* hub, IoRequest* request) {
    pthread_mutex_lock(&hub->curCmdLock);
    request->detached = 1;
    request->in = nullptr;
    request->inLen = 0;
    pthread_mutex_unlock(&hub->curCmdLock);
}

u32 CallIo(IoHub* hub, IoRequest* r, u32* refused) {
    *refused = 0;
    void* ctx = hub->ioContext;
    void* target = hub->ioTarget;
    switch (r->type) {
        case IO_REQUEST_READ_RAW:
            WQ_LOGT("readRaw: bytesToRead: %d", r->inLen);
            if (hub->io[0] == nullptr) break;
            return reinterpret_cast<IoReadRawFn>(hub->io[0])(ctx, target, r->in, r->inLen, r->readRawArg);
        case IO_REQUEST_WRITE_RAW:
            WQ_LOGT("writeRaw: bytesToWrite: %d", r->outLen);
            if (hub->io[1] == nullptr) break;
            return reinterpret_cast<IoWriteRawFn>(hub->io[1])(ctx, target, r->out, r->outLen);
        case IO_REQUEST_READ_REG:
            WQ_LOGT("readReg: addr: 0x%x, bytesToRead: %d", r->regAddr, r->inLen);
            if (hub->io[2] == nullptr) break;
            return reinterpret_cast<IoHubReadRegFn>(hub->io[2])(ctx, target, r->regAddr, r->in, r->inLen);
        case IO_REQUEST_WRITE_REG:
            WQ_LOGT("writeReg: addr: 0x%x, bytesToWrite: %d", r->regAddr, r->outLen);
            if (hub->io[3] == nullptr) break;
            return reinterpret_cast<IoHubWriteRegFn>(hub->io[3])(ctx, target, r->regAddr, r->out, r->outLen);
        case IO_REQUEST_MCU_SEND_CMD:
            WQ_LOGT("sendCmd, cmd: 0x%x, outDataSize: 0x%x, recvBufSize: 0x%x", r->cmd, r->outLen, r->inLen);
            if (r->outLen > 0xFFFFu) {
                WQ_LOGE("invalid param, inBufferSize: 0x%x", r->outLen);
                *refused = 1;
                return 0;
            }
            if (hub->io[2] == nullptr) break;
            return reinterpret_cast<IoSendCmdFn>(hub->io[2])(ctx, target, r->cmd, r->out, static_cast<u16>(r->outLen),
                                                             1);
        case IO_REQUEST_WRITE_TLS:
            WQ_LOGT("writeTls: outDataSize: %d", r->outLen);
            if (hub->io[3] == nullptr) break;
            return reinterpret_cast<IoWriteTlsFn>(hub->io[3])(ctx, target, r->out, r->outLen);
        default:
            WQ_LOGE("unknown work type: %d", r->type);
            *refused = 1;
            return 0;
    }
    WQ_LOGE("no io operation for work type: %d", r->type);
    return 0;
}

// Runs one request. Non-zero when the execution completed; the request's
// status then tells the outcome.
u32 Exec(IoHub* hub, IoRequest* r) {
    WQ_LOGV("enter");
    pthread_mutex_lock(&hub->lock);
    if (GlobalWait(hub->exit, hub->writerEnabled, WQ_INFINITE) == 0) {
        WQ_LOGI("something wrong or module exit");
        pthread_mutex_unlock(&hub->lock);
        return 0;
    }
    SetEvent(hub->writerEnabled);
    pthread_mutex_lock(&hub->curCmdLock);
    hub->CurCmd = r;
    pthread_mutex_unlock(&hub->curCmdLock);

    u32 refused = 0;
    if (CallIo(hub, r, &refused) == 0) {
        WQ_LOGI("write failed, exit");
        ClearCurCmd(hub);
        pthread_mutex_unlock(&hub->lock);
        return 0;
    }

    bool ackTimedOut = false;
    if (r->ack != nullptr) {
        if (GlobalWait(hub->exit, r->ack, r->ackTimeoutMs) != 0) {
            const i32 st = IoRequestGetStatus(r);
            if (st == IO_STATUS_OK) {
                WQ_LOGT("get ack for cmd: 0x%x", r->cmd);
            } else if (st == IO_STATUS_TOO_LONG) {
                // The reply came (too long) before the issuer looked: the
                // execution completes so that the caller learns its length.
                WQ_LOGT("get ack for cmd: 0x%x", r->cmd);
            } else {
                WQ_LOGE("wait for ack failed, cmd: 0x%x, error: 0x%x", r->cmd, static_cast<u32>(st));
                ClearCurCmd(hub);
                pthread_mutex_unlock(&hub->lock);
                return 0;
            }
        } else {
            WQ_LOGE("wait ack timeout, cmd: 0x%x, handle: 0x%x", r->cmd, Handle32(r->ack));
            // Only a clean status becomes the time-out: a reply that already
            // failed (mismatch, too long) keeps its error.
            i32 expected = IO_STATUS_OK;
            ackTimedOut = __atomic_compare_exchange_n(&r->status, &expected, IO_STATUS_TIMEOUT, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        }
    }
    if (r->dataIn != nullptr) {
        // A missing acknowledgement is forgiven when the reply comes in
        // time: clear the time-out set above, and nothing else.
        if (ackTimedOut) {
            i32 expected = IO_STATUS_TIMEOUT;
            __atomic_compare_exchange_n(&r->status, &expected, IO_STATUS_OK, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
        }
        if (GlobalWait(hub->exit, r->dataIn, r->dataInTimeoutMs) == 0) {
            WQ_LOGE("wait incoming data timeout, cmd: 0x%x, handle: 0x%x", r->cmd, Handle32(r->dataIn));
            i32 expected = IO_STATUS_OK;
            __atomic_compare_exchange_n(&r->status, &expected, IO_STATUS_TIMEOUT, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
            if (WaitForSingleObject(hub->exit, 0) != WAIT_OBJECT_0) {
                pthread_mutex_lock(&hub->curCmdLock);
                AddLateLocked(hub, r, r->dataInTimeoutMs);
                pthread_mutex_unlock(&hub->curCmdLock);
            }
        } else {
            const i32 st = IoRequestGetStatus(r);
            if (st == IO_STATUS_OK) {
                WQ_LOGT("get data for cmd 0x%x", r->cmd);
            } else {
                WQ_LOGE("wait for in-data failed, cmd: 0x%x, error: 0x%x", r->cmd, static_cast<u32>(st));
            }
        }
    }

    WQ_LOGD("set IoHub->CurCmd to NULL");
    ClearCurCmd(hub);
    pthread_mutex_unlock(&hub->lock);

    i32 st = IoRequestGetStatus(r);
    // A reply that was too long has been handled already; it completes with
    // its status (the caller learns the reply's length).
    if (st != IO_STATUS_OK && st != IO_STATUS_TOO_LONG) {
        WQ_LOGE("recv failed, exit");
        return 0;
    }
    if (r->processed != nullptr) {
        if (GlobalWait(hub->exit, r->processed, kProcessTimeoutMs) == 0) {
            WQ_LOGE("process timeout, cmd: 0x%x, handle: 0x%x", r->cmd, Handle32(r->processed));
            IoRequestSetStatus(r, IO_STATUS_TIMEOUT);
            return 0;
        }
        st = IoRequestGetStatus(r);
        if (st == IO_STATUS_OK) {
            WQ_LOGT("process completed, cmd: 0x%x, outBufSize: %d, dataInSize: %d", r->cmd, r->inLen,
                    __atomic_load_n(&r->receivedLen, __ATOMIC_SEQ_CST));
        } else {
            WQ_LOGT("process failed, cmd: 0x%x, outBufSize: %d, dataInSize: %d, error: %d", r->cmd, r->inLen,
                    __atomic_load_n(&r->receivedLen, __ATOMIC_SEQ_CST), st);
        }
    }
    WQ_LOGV("exit");
    return 1;
}

void DropRequest(IoHub* hub, IoRequest* r) {
    DetachRequest(hub, r);
    pthread_mutex_lock(&hub->curCmdLock);
    IoRequestRelease(r);
    pthread_mutex_unlock(&hub->curCmdLock);
}

u64 NewCallId(IoHub* hub) {
    pthread_mutex_lock(&hub->curCmdLock);
    const u64 id = ++hub->nextCallId;
    pthread_mutex_unlock(&hub->curCmdLock);
    return id;
}

// A request without acknowledgement or reply phases.
u32 RunSimple(IoHub* hub, u32 type, u16 regAddr, u8* out, u32 outLen, u8* in, u32 inLen, u64 arg) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    IoRequest* r = IoRequestCreate(type, 0, regAddr, out, outLen, in, inLen, arg, 0, 0, 0);
    if (r == nullptr) return 0;
    r->callId = NewCallId(hub);
    const u32 done = Exec(hub, r);
    const u32 ok = done != 0 && IoRequestGetStatus(r) == IO_STATUS_OK ? 1 : 0;
    DropRequest(hub, r);
    return ok;
}

}  // namespace

IoHub* IoHubCreate(void* ioTarget) {
    WQ_ENTER();
    IoHub* hub = static_cast<IoHub*>(galloc0(sizeof(IoHub)));
    if (hub == nullptr) {
        WQ_LOGF("alloc failed");
        return nullptr;
    }
    hub->exit = CreateEvent(nullptr, 1, 0);
    hub->writerEnabled = CreateEvent(nullptr, 1, 1);
    if (hub->exit == nullptr || hub->writerEnabled == nullptr) {
        if (hub->exit != nullptr) CloseEvent(hub->exit);
        if (hub->writerEnabled != nullptr) CloseEvent(hub->writerEnabled);
        gfree(hub);
        WQ_FAILED();
        return nullptr;
    }
    pthread_mutexattr_init(&hub->lockAttr);
    pthread_mutexattr_settype(&hub->lockAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&hub->lock, &hub->lockAttr);
    pthread_mutex_init(&hub->curCmdLock, nullptr);
    hub->ioTarget = ioTarget;
    WQ_EXIT();
    return hub;
}

u32 IoHubSetIo(IoHub* hub, const void* ops, u32 size, void* context) {
    if (hub == nullptr || ops == nullptr || size != sizeof(hub->io)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    pthread_mutex_lock(&hub->lock);
    memcpy(hub->io, ops, sizeof(hub->io));
    hub->ioContext = context;
    pthread_mutex_unlock(&hub->lock);
    return 1;
}

u32 IoHubSetIoTarget(IoHub* hub, void* target) {
    if (hub == nullptr || target == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    WQ_LOGI("IoTarget: 0x%x", Handle32(target));
    pthread_mutex_lock(&hub->lock);
    hub->ioTarget = target;
    pthread_mutex_unlock(&hub->lock);
    return 1;
}

void* IoHubGetIoTarget(IoHub* hub) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    return hub->ioTarget;
}

void IoHubFree(IoHub* hub) {
    WQ_LOGI("enter");
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    SetEvent(hub->exit);
    pthread_mutex_destroy(&hub->lock);
    pthread_mutexattr_destroy(&hub->lockAttr);
    CloseEvent(hub->exit);
    CloseEvent(hub->writerEnabled);
    pthread_mutex_destroy(&hub->curCmdLock);
    gfree(hub);
    WQ_LOGI("exit");
}

void IoHubStop(IoHub* hub) {
    WQ_LOGI("enter");
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    SetEvent(hub->exit);
    WQ_LOGI("exit");
}

void IoHubEnterLock(IoHub* hub) {
    WQ_ENTER();
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    pthread_mutex_lock(&hub->lock);
    WQ_EXIT();
}

void IoHubLeaveLock(IoHub* hub) {
    WQ_ENTER();
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    pthread_mutex_unlock(&hub->lock);
    WQ_EXIT();
}

void IoHubEnableRetry(IoHub* hub, u32 on) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    __atomic_store_n(&hub->retry, on, __ATOMIC_SEQ_CST);
}

void IoHubDisableWriter(IoHub* hub, u32 disable) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    if (disable != 0) {
        ResetEvent(hub->writerEnabled);
    } else {
        SetEvent(hub->writerEnabled);
    }
}

u32 IoHubReadRaw(IoHub* hub, u8* buffer, u32 length, u64 arg) { return RunSimple(hub, IO_REQUEST_READ_RAW, 0, nullptr, 0, buffer, length, arg); }

u32 IoHubWriteRaw(IoHub* hub, const u8* data, u32 length) { return RunSimple(hub, IO_REQUEST_WRITE_RAW, 0, const_cast<u8*>(data), length, nullptr, 0, 0); }

u32 IoHubReadReg(IoHub* hub, u16 addr, u8* buffer, u32 length) { return RunSimple(hub, IO_REQUEST_READ_REG, addr, nullptr, 0, buffer, length, 0); }

u32 IoHubWriteReg(IoHub* hub, u16 addr, const u8* data, u32 length) { return RunSimple(hub, IO_REQUEST_WRITE_REG, addr, const_cast<u8*>(data), length, nullptr, 0, 0); }

u32 IoHubWriteTls(IoHub* hub, const u8* data, u32 length, u32 ackTimeoutMs, u32 dataInTimeoutMs) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    IoRequest* r = IoRequestCreate(IO_REQUEST_WRITE_TLS, 0, 0, const_cast<u8*>(data), length, nullptr, 0, 0,
                                   ackTimeoutMs, dataInTimeoutMs, 0);
    if (r == nullptr) return 0;
    r->callId = NewCallId(hub);
    const u32 done = Exec(hub, r);
    const u32 ok = done != 0 && IoRequestGetStatus(r) == IO_STATUS_OK ? 1 : 0;
    DropRequest(hub, r);
    return ok;
}

u32 IoHubMcuSendCmd2(IoHub* hub, u16 cmd, const u8* outData, u32 outDataSize, u8* recvBuf, u32* recvBufSize,
                     u32 ackTimeoutMs, u32 dataInTimeoutMs, u32 expectCmd) {
    WQ_LOGV("enter");
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 allowed = __atomic_load_n(&hub->retry, __ATOMIC_SEQ_CST) != 0 ? 3 : 1;
    const u64 callId = NewCallId(hub);
    u32 attempts = 0;
    for (;;) {
        IoRequest* r = IoRequestCreate(IO_REQUEST_MCU_SEND_CMD, cmd, 0, const_cast<u8*>(outData), outDataSize, recvBuf,
                                       recvBufSize != nullptr ? *recvBufSize : 0, 0, ackTimeoutMs, dataInTimeoutMs,
                                       expectCmd);
        if (r == nullptr) return 0;
        r->callId = callId;
        const u32 done = Exec(hub, r);
        if (done != 0 && recvBufSize != nullptr) *recvBufSize = __atomic_load_n(&r->receivedLen, __ATOMIC_SEQ_CST);
        const i32 st = IoRequestGetStatus(r);
        DropRequest(hub, r);
        if (done != 0 && st == IO_STATUS_OK) {
            WQ_LOGV("exit");
            return 1;
        }
        if (st != IO_STATUS_TIMEOUT) return 0;
        if (++attempts >= allowed) return 0;
        WQ_LOGI("retry...");
    }
}

u32 IoHubMcuSendCmd(IoHub* hub, u16 cmd, const u8* outData, u32 outDataSize, u8* recvBuf, u32* recvBufSize,
                    u32 ackTimeoutMs, u32 dataInTimeoutMs) {
    return IoHubMcuSendCmd2(hub, cmd, outData, outDataSize, recvBuf, recvBufSize, ackTimeoutMs, dataInTimeoutMs, cmd);
}

void IoHubNotifyAck(IoHub* hub) { NotifyAck(hub, false, 0); }

void IoHubNotifyAckCmd(IoHub* hub, u16 ackedCmd) { NotifyAck(hub, true, ackedCmd); }

void IoHubNotifyDataIn(IoHub* hub, u16 replyCmd, IoRequest** request) {
    if (request == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    IoHubNotifyDataIn2(hub, replyCmd, IO_STATUS_OK, request);
}

void IoHubNotifyDataIn2(IoHub* hub, u16 replyCmd, i32 status, IoRequest** request) {
    if (request != nullptr) *request = nullptr;
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    pthread_mutex_lock(&hub->curCmdLock);
    IoRequest* r = hub->CurCmd;
    if (TakeLateLocked(hub, replyCmd, r)) {
        pthread_mutex_unlock(&hub->curCmdLock);
        WQ_LOGW("late reply 0x%x of an abandoned request, ignore", replyCmd);
        return;
    }
    if (r == nullptr) {
        pthread_mutex_unlock(&hub->curCmdLock);
        WQ_LOGT("no pending cmd, ignore");
        return;
    }
    const bool accepted = ReplyMatches(r->cmd, r->expectCmd, replyCmd);
    if (!accepted && MayArriveUnasked(replyCmd)) {
        // Not this request's reply but a message of its own: the request
        // waits on, and the dispatcher handles the message as unsolicited.
        // (The request may be gone once the lock is left.)
        const u16 pending = r->cmd;
        pthread_mutex_unlock(&hub->curCmdLock);
        WQ_LOGT("unsolicited msg 0x%x while cmd 0x%x is pending", replyCmd, pending);
        return;
    }
    if (accepted) RefreshLateLocked(hub, replyCmd, r, r->dataInTimeoutMs);
    IoRequestAddRef(r);
    pthread_mutex_unlock(&hub->curCmdLock);

    if (accepted) {
        IoRequestSetStatus(r, status);
    } else {
        WQ_LOGE("cmd not match 0x%x <=> 0x%x", replyCmd, r->expectCmd);
        IoRequestSetStatus(r, IO_STATUS_MISMATCH);
    }
    if (r->dataIn != nullptr) {
        WQ_LOGD("set data event: 0x%x, for cmd 0x%x", Handle32(r->dataIn), r->cmd);
        SetEvent(r->dataIn);
    } else {
        WQ_LOGV("no dataIn event");
    }
    if (request != nullptr) {
        *request = r;
    } else {
        pthread_mutex_lock(&hub->curCmdLock);
        IoRequestRelease(r);
        pthread_mutex_unlock(&hub->curCmdLock);
    }
}

void IoHubNotifyDataProcessed(IoHub* hub, IoRequest* request, u16 replyCmd, const u8* data, u32 length) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    if (request == nullptr) {
        WQ_LOGT("no pending cmd(0x%x), ignore", replyCmd);
        return;
    }
    if (!ReplyMatches(request->cmd, request->expectCmd, replyCmd)) {
        WQ_LOGE("cmd not match 0x%x <=> 0x%x, ignore", replyCmd, request->cmd);
        IoRequestSetStatus(request, IO_STATUS_MISMATCH);
    } else {
        // The copy happens under curCmdLock so that an issuer that has
        // stopped waiting (and whose buffer may be gone) is never written to.
        pthread_mutex_lock(&hub->curCmdLock);
        if (request->detached != 0) {
            pthread_mutex_unlock(&hub->curCmdLock);
            WQ_LOGW("cmd 0x%x no longer waits, reply dropped", request->cmd);
            return;
        }
        __atomic_store_n(&request->receivedLen, length, __ATOMIC_SEQ_CST);
        if (request->inLen != 0) {
            if (request->inLen >= length) {
                if (length != 0 && data != nullptr) memcpy(request->in, data, length);
                IoRequestSetStatus(request, IO_STATUS_OK);
            } else {
                WQ_LOGE("buffer too small, 0x%x <=> 0x%x", request->inLen, length);
                IoRequestSetStatus(request, IO_STATUS_TOO_LONG);
            }
        }
        pthread_mutex_unlock(&hub->curCmdLock);
    }
    if (request->processed != nullptr) {
        WQ_LOGD("set dataProc event: 0x%x", Handle32(request->processed));
        SetEvent(request->processed);
    } else {
        WQ_LOGV("no notify event");
    }
}

// The I/O hub: one request at a time over the link to the MCU.
//
// How what the MCU sends is matched to requests
//
// State: the request in flight (CurCmd, from its write until it has its
// reply or gives up) and what the MCU still owes:
//  - a reply, for each attempt that gave up waiting for its reply after its
//    command went out: its command, the reply command it awaited, its call
//    (the retries of one call share it), the time it gave up;
//  - an acknowledgement, for each request whose reply came before it.
// Each lasts twice the time-out of the phase it belongs to (at least
// 100 ms): an MCU slower than the time-out may be as slow again, not slower.
//
// A message that is not an acknowledgement, of command c:
//  1. A reply owed for c takes the message first (the oldest one: the MCU
//     answers in order). If it belongs to the call in flight and that call's
//     request waits for c, the message answers the request (a retry
//     answered: the MCU answers one command the same way) and the call's
//     owed replies are forgotten. Otherwise the message is the earlier
//     attempt's late reply: it is no longer owed, and the message goes to
//     the dispatcher as unsolicited; a request in flight keeps waiting, and
//     if it then times out it is written once more even when its attempts
//     are used up (the message taken may have been its own answer after a
//     lost reply).
//  2. Else it answers the request in flight when that request waits for c
//     (its own command or the reply command it expects) and has no reply yet.
//  3. Else it is the MCU's own message: the dispatcher handles it as
//     unsolicited and the request in flight keeps waiting.
// An acknowledgement is first taken by an owed one that it can be (of the
// same command, or of any when it names none); else it acknowledges the
// request in flight, unless it names another command. A reply stands for
// its request's acknowledgement, which becomes owed if it has not come.
// A request takes one reply at most, and its verdict (success, time-out,
// reply too long) is set once and never changed.
#include "iohub/io_hub.h"

#include <stdint.h>
#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "common/wq_time.h"

namespace {

// How long the hub waits for the dispatcher to copy a reply.
constexpr u32 kProcessTimeoutMs = 1500;
constexpr u64 kMinExpectMs = 100;

u32 Handle32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// A reply belongs to a request when it carries the command the request
// waits for, or the request's own command (whatever the lowest bit). The
// POV image request 0xD2 is answered by an image message 0x20.
bool ReplyMatches(u16 cmd, u32 expectCmd, u16 replyCmd) {
    if (expectCmd != 0 && replyCmd == expectCmd) return true;
    if ((replyCmd & 0xFFFEu) == (cmd & 0xFFFEu)) return true;
    if (cmd == 0xD2 && replyCmd == 0x20) return true;
    return false;
}

void SetCurCmd(IoHub* hub, IoRequest* r) {
    pthread_mutex_lock(&hub->curCmdLock);
    hub->CurCmd = r;
    pthread_mutex_unlock(&hub->curCmdLock);
}

// The verdict is set once; later outcomes are ignored. curCmdLock held.
bool SettleLocked(IoRequest* r, i32 status) {
    if (r->settled != 0) return false;
    r->settled = 1;
    IoRequestSetStatus(r, status);
    return true;
}

void Settle(IoHub* hub, IoRequest* r, i32 status) {
    pthread_mutex_lock(&hub->curCmdLock);
    SettleLocked(r, status);
    pthread_mutex_unlock(&hub->curCmdLock);
}

// ---- expectations (curCmdLock held) -----------------------------------------

void ExpireLocked(IoHub* hub, u64 now) {
    for (IoHubExpectation& e : hub->expect) {
        if (e.untilMs != 0 && e.untilMs <= now) e.untilMs = 0;
    }
}

// Notes a message the MCU still owes for request r, for twice the phase's
// time-out (at least 100 ms).
void ExpectLocked(IoHub* hub, const IoRequest* r, u32 kind) {
    const u64 now = wq::MonotonicMs();
    ExpireLocked(hub, now);
    // A full table gives up its oldest expectation.
    IoHubExpectation* slot = &hub->expect[0];
    for (IoHubExpectation& e : hub->expect) {
        if (e.untilMs == 0) {
            slot = &e;
            break;
        }
        if (e.sinceMs < slot->sinceMs) slot = &e;
    }
    const u64 window = 2ull * (kind == IO_HUB_EXPECT_ACK ? r->ackTimeoutMs : r->dataInTimeoutMs);
    slot->kind = kind;
    slot->cmd = r->cmd;
    slot->expectCmd = r->expectCmd;
    slot->callId = r->callId;
    slot->sinceMs = now;
    slot->untilMs = now + (window < kMinExpectMs ? kMinExpectMs : window);
}

// The oldest owed reply that a message of replyCmd can be.
IoHubExpectation* OwedReplyLocked(IoHub* hub, u16 replyCmd) {
    ExpireLocked(hub, wq::MonotonicMs());
    IoHubExpectation* found = nullptr;
    for (IoHubExpectation& e : hub->expect) {
        if (e.untilMs == 0 || e.kind != IO_HUB_EXPECT_REPLY || !ReplyMatches(e.cmd, e.expectCmd, replyCmd)) continue;
        if (found == nullptr || e.sinceMs < found->sinceMs) found = &e;
    }
    return found;
}

// The oldest owed acknowledgement that an acknowledgement can be (of any
// command when it names none).
IoHubExpectation* OwedAckLocked(IoHub* hub, bool named, u16 ackedCmd) {
    ExpireLocked(hub, wq::MonotonicMs());
    IoHubExpectation* found = nullptr;
    for (IoHubExpectation& e : hub->expect) {
        if (e.untilMs == 0 || e.kind != IO_HUB_EXPECT_ACK) continue;
        if (named && (e.cmd & 0xFFu) != (ackedCmd & 0xFFu)) continue;
        if (found == nullptr || e.sinceMs < found->sinceMs) found = &e;
    }
    return found;
}

void ClearCallLocked(IoHub* hub, u64 callId) {
    for (IoHubExpectation& e : hub->expect) {
        if (e.kind == IO_HUB_EXPECT_REPLY && e.callId == callId) e.untilMs = 0;
    }
}

// The issuer stops waiting for the reply. False when the reply was taken
// meanwhile (the request is answered after all). An attempt whose command
// went out leaves an expectation, unless the hub is stopping.
bool GiveUp(IoHub* hub, IoRequest* r, bool expectReply) {
    pthread_mutex_lock(&hub->curCmdLock);
    const bool gaveUp = r->answered == 0;
    if (gaveUp) {
        r->gaveUp = 1;
        SettleLocked(r, IO_STATUS_TIMEOUT);
        if (expectReply) ExpectLocked(hub, r, IO_HUB_EXPECT_REPLY);
    }
    pthread_mutex_unlock(&hub->curCmdLock);
    return gaveUp;
}

// An acknowledgement the MCU still owes takes the message first; otherwise
// it acknowledges the request in flight, unless it names another command.
void NotifyAck(IoHub* hub, bool named, u16 ackedCmd) {
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    pthread_mutex_lock(&hub->curCmdLock);
    IoRequest* r = hub->CurCmd;
    IoHubExpectation* owed = OwedAckLocked(hub, named, ackedCmd);
    if (owed != nullptr) {
        WQ_LOGW("late ack of cmd 0x%x, ignore", owed->cmd);
        owed->untilMs = 0;
    } else if (r == nullptr) {
        WQ_LOGW("no pending cmd, ignore");
    } else if (named && (ackedCmd & 0xFFu) != (r->cmd & 0xFFu)) {
        WQ_LOGW("ack for cmd 0x%x while cmd 0x%x is pending, ignore", ackedCmd, r->cmd);
    } else if (r->ack == nullptr) {
        WQ_LOGV("no ack event");
    } else {
        WQ_LOGD("set ack event: 0x%x, for cmd 0x%x", Handle32(r->ack), r->cmd);
        r->acked = 1;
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

bool Exiting(IoHub* hub) { return WaitForSingleObject(hub->exit, 0) == WAIT_OBJECT_0; }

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
    if (hub->ioTarget == nullptr) {
        WQ_LOGW("the device has been plug out.");
        pthread_mutex_unlock(&hub->lock);
        return 0;
    }
    SetCurCmd(hub, r);

    u32 refused = 0;
    if (CallIo(hub, r, &refused) == 0) {
        WQ_LOGI("write failed, exit");
        SetCurCmd(hub, nullptr);
        pthread_mutex_unlock(&hub->lock);
        return 0;
    }

    if (r->ack != nullptr) {
        if (GlobalWait(hub->exit, r->ack, r->ackTimeoutMs) != 0) {
            WQ_LOGT("get ack for cmd: 0x%x", r->cmd);
        } else {
            WQ_LOGE("wait ack timeout, cmd: 0x%x, handle: 0x%x", r->cmd, Handle32(r->ack));
            // Without a reply phase the request ends here; with one, a reply
            // in time forgives the missing acknowledgement.
            if (r->dataIn == nullptr) GiveUp(hub, r, false);
        }
    }
    if (r->dataIn != nullptr) {
        if (GlobalWait(hub->exit, r->dataIn, r->dataInTimeoutMs) != 0 || !GiveUp(hub, r, !Exiting(hub))) {
            WQ_LOGT("get data for cmd 0x%x", r->cmd);
        } else {
            WQ_LOGE("wait incoming data timeout, cmd: 0x%x, handle: 0x%x", r->cmd, Handle32(r->dataIn));
        }
    }

    WQ_LOGD("set IoHub->CurCmd to NULL");
    SetCurCmd(hub, nullptr);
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
            Settle(hub, r, IO_STATUS_TIMEOUT);
            // A verdict the dispatcher set at the last moment stands.
            if (IoRequestGetStatus(r) == IO_STATUS_TIMEOUT) return 0;
        }
        st = IoRequestGetStatus(r);
        if (st == IO_STATUS_OK) {
            WQ_LOGT("process completed, cmd: 0x%x, outBufSize: %d, dataInSize: %d", r->cmd, r->inLen,
                    __atomic_load_n(&r->receivedLen, __ATOMIC_SEQ_CST));
        } else {
            WQ_LOGT("process failed, cmd: 0x%x, outBufSize: %d, dataInSize: %d, error: %d", r->cmd, r->inLen,
                    __atomic_load_n(&r->receivedLen, __ATOMIC_SEQ_CST), st);
        }
    } else {
        Settle(hub, r, IO_STATUS_OK);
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
    if (hub == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    WQ_LOGI("IoTarget: 0x%x", Handle32(target));
    // Under the hub lock: a request being written or waiting for its reply
    // finishes with the old target first.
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
    bool askedAgain = false;
    for (;;) {
        IoRequest* r = IoRequestCreate(IO_REQUEST_MCU_SEND_CMD, cmd, 0, const_cast<u8*>(outData), outDataSize, recvBuf,
                                       recvBufSize != nullptr ? *recvBufSize : 0, 0, ackTimeoutMs, dataInTimeoutMs,
                                       expectCmd);
        if (r == nullptr) return 0;
        r->callId = callId;
        const u32 done = Exec(hub, r);
        if (done != 0 && recvBufSize != nullptr) *recvBufSize = __atomic_load_n(&r->receivedLen, __ATOMIC_SEQ_CST);
        const i32 st = IoRequestGetStatus(r);
        pthread_mutex_lock(&hub->curCmdLock);
        const bool lateTaken = r->lateTaken != 0;
        pthread_mutex_unlock(&hub->curCmdLock);
        DropRequest(hub, r);
        if (done != 0 && st == IO_STATUS_OK) {
            WQ_LOGV("exit");
            return 1;
        }
        if (st != IO_STATUS_TIMEOUT) return 0;
        if (++attempts >= allowed) {
            // A reply of this command went to an earlier call's expectation
            // while this attempt waited: it may have been this call's own.
            // One more write settles it.
            if (!lateTaken || askedAgain || Exiting(hub)) return 0;
            askedAgain = true;
        }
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
    const bool waits = r != nullptr && r->dataIn != nullptr && r->answered == 0 && r->gaveUp == 0 &&
                       ReplyMatches(r->cmd, r->expectCmd, replyCmd);
    IoHubExpectation* e = OwedReplyLocked(hub, replyCmd);
    if (e != nullptr && !(waits && e->callId == r->callId)) {
        const u16 owner = e->cmd;
        e->untilMs = 0;
        if (waits) r->lateTaken = 1;
        pthread_mutex_unlock(&hub->curCmdLock);
        WQ_LOGW("late reply 0x%x of an abandoned cmd 0x%x", replyCmd, owner);
        return;
    }
    if (!waits) {
        const u16 pending = r != nullptr ? r->cmd : 0;
        pthread_mutex_unlock(&hub->curCmdLock);
        if (r == nullptr) {
            WQ_LOGT("no pending cmd, ignore");
        } else {
            WQ_LOGT("unsolicited msg 0x%x while cmd 0x%x is pending", replyCmd, pending);
        }
        return;
    }
    if (e != nullptr) ClearCallLocked(hub, r->callId);
    r->answered = 1;
    // The reply stands for the acknowledgement, which the MCU still owes.
    if (r->ack != nullptr && r->acked == 0) ExpectLocked(hub, r, IO_HUB_EXPECT_ACK);
    if (status != IO_STATUS_OK) SettleLocked(r, status);
    IoRequestAddRef(r);
    pthread_mutex_unlock(&hub->curCmdLock);

    if (r->ack != nullptr) SetEvent(r->ack);
    WQ_LOGD("set data event: 0x%x, for cmd 0x%x", Handle32(r->dataIn), r->cmd);
    SetEvent(r->dataIn);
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
    // The copy happens under curCmdLock so that an issuer that has stopped
    // waiting (and whose buffer may be gone) is never written to.
    pthread_mutex_lock(&hub->curCmdLock);
    if (!ReplyMatches(request->cmd, request->expectCmd, replyCmd)) {
        WQ_LOGE("cmd not match 0x%x <=> 0x%x, ignore", replyCmd, request->cmd);
        SettleLocked(request, IO_STATUS_MISMATCH);
    } else if (request->detached != 0) {
        pthread_mutex_unlock(&hub->curCmdLock);
        WQ_LOGW("cmd 0x%x no longer waits, reply dropped", request->cmd);
        return;
    } else if (request->settled != 0) {
        WQ_LOGW("cmd 0x%x has its verdict already, reply ignored", request->cmd);
    } else {
        __atomic_store_n(&request->receivedLen, length, __ATOMIC_SEQ_CST);
        if (request->inLen == 0) {
            SettleLocked(request, IO_STATUS_OK);
        } else if (request->inLen >= length) {
            if (length != 0 && data != nullptr) memcpy(request->in, data, length);
            SettleLocked(request, IO_STATUS_OK);
        } else {
            WQ_LOGE("buffer too small, 0x%x <=> 0x%x", request->inLen, length);
            SettleLocked(request, IO_STATUS_TOO_LONG);
        }
    }
    pthread_mutex_unlock(&hub->curCmdLock);
    if (request->processed != nullptr) {
        WQ_LOGD("set dataProc event: 0x%x", Handle32(request->processed));
        SetEvent(request->processed);
    } else {
        WQ_LOGV("no notify event");
    }
}

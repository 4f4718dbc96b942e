// The I/O hub: runs one request at a time over the link to the MCU, waits
// on the issuing thread for the acknowledgement, the reply and its
// processing, matches replies to the request in flight and retries
// requests that timed out.
#pragma once

#include <pthread.h>

#include "common/dev_io.h"
#include "common/mcu_interf.h"
#include "common/wq_event.h"
#include "common/wq_types.h"
#include "iohub/io_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// Register forms of slots 2 and 3 (the FpIo table layout).
typedef u32 (*IoHubReadRegFn)(void* ioContext, void* ioTarget, u16 regAddr, u8* in, u32 inLen);
typedef u32 (*IoHubWriteRegFn)(void* ioContext, void* ioTarget, u16 regAddr, const u8* out, u32 outLen);

// A message the MCU still owes (see the rule at the top of io_hub.cpp): the
// reply of an attempt that gave up waiting for it, or the acknowledgement of
// a request answered before it.
#define IO_HUB_EXPECTATIONS 8
#define IO_HUB_EXPECT_REPLY 0u
#define IO_HUB_EXPECT_ACK 1u
typedef struct IoHubExpectation {
    u32 kind;
    u16 cmd;
    u32 expectCmd;
    u64 callId;
    u64 sinceMs;   // monotonic time it became owed
    u64 untilMs;   // 0: slot free
} IoHubExpectation;

struct IoHub {
    EventHandle* exit;
    EventHandle* writerEnabled;
    void* ioTarget;  // NULL once detached: writes fail as "plug out"
    pthread_mutex_t lock;  // recursive
    pthread_mutexattr_t lockAttr;
    u32 retry;
    void* io[4];  // McuIo (ReadRaw, WriteRaw, SendCmd, WriteTls) or FpIo layout
    void* ioContext;
    IoRequest* CurCmd;
    pthread_mutex_t curCmdLock;
    // Guarded by curCmdLock.
    u64 nextCallId;
    IoHubExpectation expect[IO_HUB_EXPECTATIONS];
};

IoHub* IoHubCreate(void* ioTarget);
u32 IoHubSetIo(IoHub* hub, const void* ops, u32 size, void* context);
// Points the hub at a new I/O target; NULL detaches it (later writes fail
// as "plug out"). Taken under the hub lock, so no request is using the old
// target when this returns: a target may be freed once it is detached.
u32 IoHubSetIoTarget(IoHub* hub, void* target);
void* IoHubGetIoTarget(IoHub* hub);
void IoHubFree(IoHub* hub);
void IoHubStop(IoHub* hub);
void IoHubEnterLock(IoHub* hub);
void IoHubLeaveLock(IoHub* hub);
void IoHubEnableRetry(IoHub* hub, u32 on);
void IoHubDisableWriter(IoHub* hub, u32 disable);

u32 IoHubReadRaw(IoHub* hub, u8* buffer, u32 length, u64 arg);
u32 IoHubWriteRaw(IoHub* hub, const u8* data, u32 length);
u32 IoHubReadReg(IoHub* hub, u16 addr, u8* buffer, u32 length);
u32 IoHubWriteReg(IoHub* hub, u16 addr, const u8* data, u32 length);
u32 IoHubWriteTls(IoHub* hub, const u8* data, u32 length, u32 ackTimeoutMs, u32 dataInTimeoutMs);
u32 IoHubMcuSendCmd2(IoHub* hub, u16 cmd, const u8* outData, u32 outDataSize, u8* recvBuf, u32* recvBufSize,
                     u32 ackTimeoutMs, u32 dataInTimeoutMs, u32 expectCmd);
u32 IoHubMcuSendCmd(IoHub* hub, u16 cmd, const u8* outData, u32 outDataSize, u8* recvBuf, u32* recvBufSize,
                    u32 ackTimeoutMs, u32 dataInTimeoutMs);

// Called by the MCU message dispatcher; the matching rule is written at the
// top of io_hub.cpp. NotifyDataIn hands out the request that the message
// answers (with a reference), or NULL: the message is unsolicited.
void IoHubNotifyAck(IoHub* hub);
void IoHubNotifyAckCmd(IoHub* hub, u16 ackedCmd);
void IoHubNotifyDataIn(IoHub* hub, u16 replyCmd, IoRequest** request);
void IoHubNotifyDataIn2(IoHub* hub, u16 replyCmd, i32 status, IoRequest** request);
void IoHubNotifyDataProcessed(IoHub* hub, IoRequest* request, u16 replyCmd, const u8* data, u32 length);

#ifdef __cplusplus
}
#endif

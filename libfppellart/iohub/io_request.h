// I/O requests that the I/O hub runs, the buffer in which an MCU driver
// reassembles a reply spanning several USB packets, the accessors of the
// I/O head (DevIoParam) that MCU and chip contexts begin with, and the raw
// write that puts one packet on the USB link.
#pragma once

#include "common/dev_io.h"
#include "common/wq_event.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum IoRequestType {
    IO_REQUEST_READ_RAW = 0,
    IO_REQUEST_WRITE_RAW = 1,
    IO_REQUEST_READ_REG = 2,
    IO_REQUEST_WRITE_REG = 3,
    IO_REQUEST_MCU_SEND_CMD = 4,
    IO_REQUEST_WRITE_TLS = 5,
};

// Request status values.
#define IO_STATUS_OK 0
#define IO_STATUS_TIMEOUT (-5)
#define IO_STATUS_MISMATCH (-10)
#define IO_STATUS_TOO_LONG (-11)

struct IoRequest {
    i64 refCount;  // atomic; starts at 1
    u32 type;      // IoRequestType
    u16 cmd;
    u16 regAddr;
    u8* out;  // not owned
    u32 outLen;
    u8* in;  // not owned; detached (NULL) once the issuer has stopped waiting
    u32 inLen;
    u64 readRawArg;
    u32 ackTimeoutMs;
    EventHandle* ack;
    u32 dataInTimeoutMs;
    EventHandle* dataIn;
    EventHandle* processed;
    i32 status;  // read and written atomically (issuer and dispatcher)
    u32 receivedLen;
    u32 expectCmd;
    // Hub bookkeeping, under the hub's curCmdLock: the public call this
    // attempt belongs to (retries of one call share it); its acknowledgement
    // came; the reply taken (a request takes one); the verdict set (once,
    // never changed); the
    // attempt gave up; a reply of its command went to an earlier call's
    // expectation while it waited; the issuer has let go (nothing is copied
    // into the caller's buffer after that).
    u64 callId;
    u32 acked;
    u32 answered;
    u32 settled;
    u32 gaveUp;
    u32 lateTaken;
    u32 detached;
};

IoRequest* IoRequestCreate(u32 type, u16 cmd, u16 regAddr, u8* out, u32 outLen, u8* in, u32 inLen, u64 readRawArg,
                           u32 ackTimeoutMs, u32 dataInTimeoutMs, u32 expectCmd);
void IoRequestAddRef(IoRequest* request);
void IoRequestRelease(IoRequest* request);
void IoRequestDestroy(IoRequest* request);

i32 IoRequestGetStatus(const IoRequest* request);
void IoRequestSetStatus(IoRequest* request, i32 status);

// One MCU context's current reply.
typedef struct DataIn {
    u16 cmd;  // 0: not initialised
    u32 total;
    u32 received;
    u8* buffer;  // owned
    u32 capacity;
} DataIn;

DataIn* DataInMalloc(void);
u32 DataInInit(DataIn* data, u16 cmd, u32 total, const u8* firstChunk, u32 firstLength);
u32 DataInWrite(DataIn* data, const u8* chunk, u64 length);
void DataInClear(DataIn* data);
void DataInFree(DataIn* data);

DevIoParam* DynCast(void* param);
IoHub* GetIoHub(void* param);
u32 GetAckTimeout(void* param);
u32 GetDataInTimeout(void* param);

// Raw write of one packet through the USB reader handle: 1 sent, 0 failed.
u32 IoUsbWriteRaw(void* ignored, void* reader, const u8* data, u32 length);
u32 IoAlwaysTrue(void);
// The raw write of the device configuration (DeviceConfig): through the USB
// reader while its USB switch is on; otherwise reported as done without
// sending while its second switch is on (never, as the library configures
// itself); else "not supported" and 0.
u32 __WriteRaw(void* ignored, void* reader, const u8* data, u32 length);

#ifdef __cplusplus
}
#endif

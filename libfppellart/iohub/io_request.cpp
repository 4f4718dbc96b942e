/*
 * Builds and frees the reference-counted request that the hub runs, collects a reply that arrives
 * in pieces, reads settings out of a tagged I/O head and sends raw bytes over USB. A request
 * carries one event per phase it has; the hub waits on those events and the notifying side sets
 * them. Reassembly needs DataInInit before DataInWrite, and DataInClear readies the same object
 * for another message. Nothing here takes a lock: only the reference count and the status are
 * atomic, so other shared request fields rely on the hub's curCmdLock.
 */
#include "iohub/io_request.h"

#include <string.h>

#include "common/fp_context.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "usbdev/usb_reader.h"

IoRequest* IoRequestCreate(u32 type, u16 cmd, u16 regAddr, u8* out, u32 outLen, u8* in, u32 inLen, u64 readRawArg,
                           u32 ackTimeoutMs, u32 dataInTimeoutMs, u32 expectCmd) {
    IoRequest* request = static_cast<IoRequest*>(galloc0(sizeof(IoRequest)));
    if (request == nullptr) {
        WQ_LOGF("alloc failed");
        return nullptr;
    }
    request->refCount = 1;
    request->type = type;
    request->cmd = cmd;
    request->regAddr = regAddr;
    request->out = out;
    // A length without a buffer counts as zero, so a non-zero inLen implies a buffer to copy the
    // reply into.
    request->outLen = out != nullptr ? outLen : 0;
    request->in = in;
    request->inLen = in != nullptr ? inLen : 0;
    request->readRawArg = readRawArg;
    request->ackTimeoutMs = ackTimeoutMs;
    request->dataInTimeoutMs = dataInTimeoutMs;
    // Commands whose replies arrive under their own code (register access
    // 0x8x, notices 0xCx, the MCU state 0xAE) and the no-op wait for nothing
    // else.
    const u32 group = static_cast<u32>(cmd) >> 4;
    // The group is the whole code shifted, not one nibble: 0x82 gives 0x8 and is excluded, 0xD2
    // gives 0xD and keeps expectCmd. Where expectCmd stays 0, ReplyMatches falls back on the
    // request's own command.
    if (cmd != 0 && cmd != 0xAE && group != 0x8 && group != 0xC) request->expectCmd = expectCmd;
    // A zero time-out means the phase does not exist: no event is created and Exec skips that
    // wait.
    if (ackTimeoutMs != 0) {
        request->ack = CreateEvent(nullptr, 1, 0);
        if (request->ack == nullptr) {
            IoRequestDestroy(request);
            return nullptr;
        }
    }
    if (dataInTimeoutMs != 0) {
        request->dataIn = CreateEvent(nullptr, 1, 0);
        request->processed = CreateEvent(nullptr, 1, 0);
        if (request->dataIn == nullptr || request->processed == nullptr) {
            IoRequestDestroy(request);
            return nullptr;
        }
    }
    return request;
}

void IoRequestAddRef(IoRequest* request) {
    if (request == nullptr) return;
    // Sequentially consistent: a release increment followed by a full
    // barrier.
    __atomic_fetch_add(&request->refCount, 1, __ATOMIC_SEQ_CST);
}

void IoRequestRelease(IoRequest* request) {
    if (request == nullptr) return;
    // The fetch returns the count before the decrement, so 1 means this was the last reference.
    // Acquire-release ordering makes the other holders' writes visible before the memory is freed.
    if (__atomic_fetch_sub(&request->refCount, 1, __ATOMIC_ACQ_REL) == 1) IoRequestDestroy(request);
}

// Copes with a half-built request, which is how IoRequestCreate unwinds. The out and in buffers
// belong to the caller and are not freed.
void IoRequestDestroy(IoRequest* request) {
    if (request == nullptr) return;
    if (request->ack != nullptr) CloseEvent(request->ack);
    if (request->dataIn != nullptr) CloseEvent(request->dataIn);
    if (request->processed != nullptr) CloseEvent(request->processed);
    gfree(request);
}

// Atomic because Exec reads the status after letting go of curCmdLock, while the dispatcher may
// still be setting it.
i32 IoRequestGetStatus(const IoRequest* request) { return __atomic_load_n(&request->status, __ATOMIC_SEQ_CST); }

// Overwrites unconditionally; the set-once rule is kept by SettleLocked.
void IoRequestSetStatus(IoRequest* request, i32 status) { __atomic_store_n(&request->status, status, __ATOMIC_SEQ_CST); }

// ---- reply reassembly ----------------------------------------------------

DataIn* DataInMalloc(void) {
    DataIn* data = static_cast<DataIn*>(galloc0(sizeof(DataIn)));
    if (data == nullptr) WQ_LOGF("alloc failed");
    return data;
}

u32 DataInInit(DataIn* data, u16 cmd, u32 total, const u8* firstChunk, u32 firstLength) {
    if (data == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Not initialised until the buffer holds the announced length.
    data->cmd = 0;
    data->total = 0;
    data->received = 0;
    // The buffer only grows: after a 100-byte message, a 20-byte one reuses the 100 bytes.
    if (data->capacity < total) {
        u8* grown = static_cast<u8*>(data->buffer != nullptr ? grealloc(data->buffer, total) : galloc(total));
        if (grown == nullptr) {
            WQ_LOGE("alloc failed");
            return 0;
        }
        data->buffer = grown;
        data->capacity = total;
    }
    data->cmd = cmd;
    data->total = total;
    if (firstChunk != nullptr && firstLength != 0) {
        const u32 n = firstLength <= total ? firstLength : total;
        memcpy(data->buffer, firstChunk, n);
        data->received = n;
    }
    return 1;
}

// Appends a chunk, cutting what exceeds the announced length and still returning 1. With total 100
// and received 90, a 20-byte chunk adds 10 bytes.
u32 DataInWrite(DataIn* data, const u8* chunk, u64 length) {
    if (data == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (data->cmd == 0 || data->total == 0 || data->buffer == nullptr) {
        WQ_LOGE("not inited");
        return 0;
    }
    // The announced length and the buffer both bound the write.
    const u32 limit = data->total < data->capacity ? data->total : data->capacity;
    // The comparison keeps the unsigned subtraction from wrapping.
    u64 room = limit > data->received ? limit - data->received : 0;
    if (length > room) {
        WQ_LOGW("truncate package");
        length = room;
    }
    if (length != 0 && chunk != nullptr) {
        memcpy(data->buffer + data->received, chunk, static_cast<size_t>(length));
        data->received += static_cast<u32>(length);
    }
    return 1;
}

// Keeps the buffer and its capacity for reuse; writes are refused until the next DataInInit.
void DataInClear(DataIn* data) {
    if (data == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    WQ_LOGT("cmd: 0x%x, total: 0x%x, bytesRecved: 0x%x", data->cmd, data->total, data->received);
    data->cmd = 0;
    data->total = 0;
    data->received = 0;
}

void DataInFree(DataIn* data) {
    if (data == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    gfree(data->buffer);
    gfree(data);
}

// ---- I/O head ------------------------------------------------------------

DevIoParam* DynCast(void* param) {
    if (param == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    DevIoParam* io = static_cast<DevIoParam*>(param);
    // The tag is read through the pointer, so param must point to readable memory even when it is
    // not an I/O head.
    if (io->tag != DEV_IO_PARAM_TAG) {
        WQ_LOGE("bad ptr");
        return nullptr;
    }
    return io;
}

IoHub* GetIoHub(void* param) {
    DevIoParam* io = DynCast(param);
    if (io == nullptr) {
        WQ_FAILED();
        return nullptr;
    }
    return io->hub;
}

// Returns 0 for a bad head, which IoRequestCreate would take as no acknowledgement phase.
u32 GetAckTimeout(void* param) {
    DevIoParam* io = DynCast(param);
    if (io == nullptr) {
        WQ_FAILED();
        return 0;
    }
    return io->ackTimeoutMs;
}

u32 GetDataInTimeout(void* param) {
    DevIoParam* io = DynCast(param);
    if (io == nullptr) {
        WQ_FAILED();
        return 0;
    }
    return io->dataInTimeoutMs;
}

// ---- raw write -----------------------------------------------------------

u32 IoUsbWriteRaw(void* /*ignored*/, void* reader, const u8* data, u32 length) {
    if (reader == nullptr) return 0;
    // Turns the reader's zero-for-success into the non-zero-for-success that the hub's I/O calls
    // use.
    return UsbReader_sendData(static_cast<UsbReaderHandle*>(reader), data, static_cast<s32>(length)) == 0 ? 1 : 0;
}

u32 IoAlwaysTrue(void) { return 1; }

u32 __WriteRaw(void* ignored, void* reader, const u8* data, u32 length) {
    // The USB reader wins when both settings are on. With only resetOnTlsFail set, success is
    // reported and no bytes are sent.
    if (g_deviceConfig.usbReader != 0) return IoUsbWriteRaw(ignored, reader, data, length);
    if (g_deviceConfig.resetOnTlsFail != 0) return IoAlwaysTrue();
    WQ_LOGE("not supported");
    return 0;
}

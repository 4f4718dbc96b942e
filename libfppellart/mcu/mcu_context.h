// The MCU context shared by the MCU drivers, the operations common to both
// drivers (context life cycle, event table, chip descriptor, I/O target)
// and the internal entry points the link frames, the message dispatcher and
// the command helpers share.
#pragma once

#include <pthread.h>

#include "common/dev_io.h"
#include "common/fp_context.h"
#include "common/fp_interf.h"
#include "common/mcu_interf.h"
#include "common/wq_event.h"
#include "common/wq_ringbuf.h"
#include "common/wq_threadpool.h"
#include "common/wq_types.h"
#include "iohub/io_request.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_POOL_MAX_THREADS 5u
#define MCU_POOL_IDLE_MS 5000u
#define MCU_STOP_POOL_WAIT_MS 500u
#define MCU_VERSION_SIZE 128u
#define MCU_PRODUCT_KEYBOARD 0x5111u
#define MCU_PRODUCTION_R_SIZE 18u
#define MCU_TLS_RING_SIZE 262144u

typedef struct McuParseTask McuParseTask;

// What a TLS frame says about the messages of its records beyond the
// records themselves (the first driver: its command byte and plain prefix).
typedef struct McuTlsFrameInfo {
    u8 cmd;
    u8 prefixed;
    u8 prefixTail[5];
} McuTlsFrameInfo;

// How one MCU driver reads its TLS frames; the reading itself is shared
// (McuTlsTakeFrame).
typedef struct McuTlsFormat {
    // Decrypts the next record into buffer: vyx_tls_read or vyx_tls_read2.
    s32 (*Read)(u8* buffer, u16 capacity, u32* state);
    // Where a TLS frame's record lies, and what else the frame says; 0 refused.
    u32 (*Locate)(const u8* frame, u32 length, u32* offset, u32* recordLength, McuTlsFrameInfo* info);
    // The message one decrypted record makes (a new DataIn), or NULL.
    DataIn* (*Message)(const u8* plain, u32 length, const McuTlsFrameInfo* info);
    // Checks a whole message and hands it to the pool; 0 when refused (the
    // message is freed either way).
    u32 (*Complete)(McuContext* ctx, DataIn* message);
} McuTlsFormat;

// The frames whose records are still in the TLS ring buffer, oldest first:
// each frame's record bytes not yet taken and what the frame said.
#define MCU_TLS_FRAME_QUEUE 32u
typedef struct McuTlsFrameQueue {
    McuTlsFrameInfo info[MCU_TLS_FRAME_QUEUE];
    u32 bytes[MCU_TLS_FRAME_QUEUE];
    u32 head;
    u32 count;
} McuTlsFrameQueue;

// Common fields of every MCU context.
struct McuContext {
    DevIoParam io;  // tag, own hub, ack and data-in time-outs
    EventHandle* stopEvent;
    const McuModule* module;
    u64 word0;
    u64 word1;
    DataIn* CurDataIn;  // the message being assembled (USB reader thread only)
    ThreadPool* threadPool;
    IoEvtTable ioEvtTable;  // the seven callbacks and the user pointer
    const FingerPrint* fingerPrint;
    const FingerPrintInfo* fpInfo;
    const FpInterf* fpInterf;
    const FpParser* fpParser;
    FingerPrintContext* fpContext;
    u32 tlsInited;
    EventHandle* TlsHandshakeEvent;
    u32 tlsConnected;
    RingBuffer* ringBuffer;
    u8* ringStorage;
    u32 forceFirmwareUpdate;
    char iapVersion[MCU_VERSION_SIZE];
    FpConfig* config;
    // Guards the event table and the chip descriptor: they are replaced by
    // the loader while messages are parsed on pool threads.
    pthread_mutex_t tableLock;
    // Messages handed to the pool and not yet parsed; whatever the pool
    // abandons at its stop is freed with the context.
    pthread_mutex_t taskLock;
    McuParseTask* tasks;
    // TLS reading: the driver's frame format, and a lock that keeps the
    // frame reader's decryption, the TLS start's set-up and the stop apart
    // (it guards the engine's session and the frame queue).
    const McuTlsFormat* tlsFormat;
    pthread_mutex_t tlsReadLock;
    McuTlsFrameQueue tlsFrames;
};

// The STM32 driver's context: the common fields, then its additions.
typedef struct StmMcuContext {
    McuContext common;
    EventHandle* reenumEvent;  // set when the MCU has left USB and come back
    u8 hotplugState;           // 0 idle, 1 detached
    char pskCacheFile[260];
    u8 productionR[MCU_PRODUCTION_R_SIZE];
} StmMcuContext;

// What one message's dispatch sees of the context's tables.
typedef struct McuTables {
    IoEvtTable events;
    const FingerPrintInfo* fpInfo;
    const FpInterf* fpInterf;
    const FpParser* fpParser;
    FingerPrintContext* fpContext;
} McuTables;

// ---- context ----------------------------------------------------------------
McuContext* McuCommonCreateContext(const McuContextParam* param, u32 contextSize, const McuIo* io,
                                   const McuTlsFormat* tlsFormat);
void McuCommonFreeContext(McuContext* ctx);
void McuCommonStopContext(McuContext* ctx);
u32 McuSetEventCallbacks(McuContext* ctx, const IoEvtTable* table, void* user);
u32 McuSetFp(McuContext* ctx, const FingerPrint* fingerPrint, FingerPrintContext* fpContext);
IoHub* McuGetIoHub(McuContext* ctx);
void McuSnapshotTables(McuContext* ctx, McuTables* out);
u16 McuProductId(const McuContext* ctx);

// ---- McuInterf operations common to the drivers ---------------------------
u32 McuInterruptIsr(McuContext* ctx);
u32 McuGetCapacites(McuContext* ctx, u64* out);
u32 McuWakeUp(McuContext* ctx);
u32 McuSetMcuIoTarget(McuContext* ctx, void* reader);

// First checks of a package from the USB reader, shared by both MCU drivers:
// an empty package needs nothing (MCU_PACKAGE_EMPTY); a half-built message is
// cleared; a package no longer than a command header, or whose frame header
// has the wrong type bits or sum, is refused (MCU_PACKAGE_REFUSED, the
// message in progress cleared). Otherwise *type and *frameLen hold the header
// (MCU_PACKAGE_PARSE).
#define MCU_PACKAGE_REFUSED 0u
#define MCU_PACKAGE_PARSE 1u
#define MCU_PACKAGE_EMPTY 2u
u32 McuCheckPackageHead(McuContext* ctx, const u8* data, u32 length, u8* type, u16* frameLen);

// ---- link frames ------------------------------------------------------------
u32 McuWriteRaw(McuContext* ctx, void* reader, const u8* data, u32 length);
u32 McuSendCmd(void* ctx, void* reader, u16 cmd, const u8* payload, u16 length, u32 withChecksum);
u32 McuWriteTls(void* ctx, void* reader, const u8* record, u32 length);
u32 StmMcuRecvPackage(McuContext* ctx, const u8* data, u32 length);
extern const McuTlsFormat g_stmTlsFormat;
// Hands a complete message to the pool; the pool task parses and frees it.
void McuScheduleParse(McuContext* ctx, DataIn* message);
// Frees a message with the decrypted copy still tied to it.
void McuFreeMessage(DataIn* message);
// Runs the TLS start on the pool after a failed read.
void _McuStartTlsAsync(McuContext* ctx);
// Frees the messages the pool abandoned at its stop (no worker may run).
void McuFreeParseTasks(McuContext* ctx);

// ---- message dispatch -------------------------------------------------------
void _McuParsePackage(McuContext* ctx, DataIn* message);
extern const McuParser g_mcuCommonParser;
u32 McuParseFdt(McuContext* ctx, const McuMsgView* msg, McuFdtRecord* out);
u32 McuParseMsg(McuContext* ctx, const McuMsgView* msg, McuAckRecord* out);
u32 McuParseRegRw(McuContext* ctx, const McuMsgView* msg, McuRegRecord* out);
// ChipCfg, UpdateFW, Other, Production and TlsPov: the data without the
// checksum byte.
u32 McuParseData(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
u32 McuParseNotice(McuContext* ctx, const McuMsgView* msg, McuNoticeRecord* out);
u32 McuParseTlsConn(McuContext* ctx, const McuMsgView* msg, McuTlsConnRecord* out);

#ifdef __cplusplus
}
#endif

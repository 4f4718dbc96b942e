// MCU link frames: the writer (command and TLS frames cut into 64-byte USB
// packets) and the STM32 reader (checks each USB read, assembles the
// message, decrypts TLS records once the handshake is over, checks the
// message checksum and hands complete messages to the context's pool).
#include "mcu/mcu_frame.h"

#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "mcu/mcu_context.h"
#include "mcutls/mcu_tls.h"
#include "tls/tls_link.h"
#include "usbdev/usb_reader.h"

namespace {

// Logged with both header failures, wrong type bits and wrong header sum, so the two differ in the
// log by the error line before it.
constexpr u32 kHeaderErrorEvent = 3110;

// Low byte first: the bytes 0x34 0x12 give 0x1234.
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void PutLe16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v & 0xFFu);
    p[1] = static_cast<u8>((v >> 8) & 0xFFu);
}

// A refused read leaves no half message behind.
u32 Refuse(McuContext* ctx) {
    WQ_FAILED();
    // The object is cleared but kept in CurDataIn, so BeginMessage can reuse it for the next
    // command frame.
    if (ctx->CurDataIn != nullptr) DataInClear(ctx->CurDataIn);
    WQ_FAILED();
    return 0;
}

// Starts a fresh message in CurDataIn (clearing or creating it).
bool BeginMessage(McuContext* ctx) {
    if (ctx->CurDataIn == nullptr) {
        ctx->CurDataIn = DataInMalloc();
        return ctx->CurDataIn != nullptr;
    }
    DataInClear(ctx->CurDataIn);
    return true;
}

// The STM32 TLS frame: the record follows the 4-byte header.
u32 StmLocate(const u8* frame, u32 length, u32* offset, u32* recordLength, McuTlsFrameInfo* info) {
    (void)length;
    (void)info;
    *offset = MCU_TLS_HEADER_SIZE;
    *recordLength = Le16(frame + 1);
    return 1;
}

// The plaintext of a record: command, length L, then the message data (L - 1
// bytes, never more than was decrypted).
DataIn* StmMessage(const u8* plain, u32 length, const McuTlsFrameInfo* info) {
    (void)info;
    // The command byte and the two length bytes must be there; without this check, length - 3
    // below would wrap around.
    if (length < 3) {
        WQ_LOGE("bad package, bufferSize: %d", static_cast<int>(length));
        return nullptr;
    }
    const u8 cmd = plain[0];
    const u32 declared = Le16(plain + 1);
    WQ_LOGV("tls decrypted (%d bytes), cmd: 0x%x, len: %d", static_cast<int>(length), cmd, static_cast<int>(declared));
    // A declared length of 0 would make declared - 1 wrap to a huge total.
    if (declared == 0) {
        WQ_LOGE("bad package, bufferSize: %d", static_cast<int>(length));
        return nullptr;
    }
    const u32 total = declared - 1;
    DataIn* message = DataInMalloc();
    // Example: 10 decrypted bytes with a declared length of 6 give total 5 and avail 7, so 5 bytes
    // are copied. With 6 decrypted bytes avail is 3, the message stays short of its total, and
    // StmComplete drops it.
    const u32 avail = length - 3;
    if (message == nullptr || DataInInit(message, cmd, total, nullptr, 0) == 0 ||
        DataInWrite(message, plain + 3, avail < total ? avail : total) == 0) {
        if (message != nullptr) DataInFree(message);
        return nullptr;
    }
    return message;
}

// A whole message is checked and handed to the pool; an incomplete one
// waits for nothing (a message comes in one read) and is dropped.
u32 StmComplete(McuContext* ctx, DataIn* msg) {
    // A dropped short message still returns 1, so the caller does not treat the read as refused; a
    // bad checksum returns 0.
    if (msg->total == 0 || msg->received < msg->total) {
        WQ_LOGI("total: %d, recved: %d", static_cast<int>(msg->total), static_cast<int>(msg->received));
        McuFreeMessage(msg);
        return 1;
    }
    WQ_LOGT("recv completed, cmd: 0x%x, len: %d", msg->cmd, static_cast<int>(msg->total));
    if (McuMessageSumOk(msg->cmd, msg->total, msg->buffer) == 0) {
        WQ_LOGE("check sum failed");
        McuFreeMessage(msg);
        return 0;
    }
    WQ_LOGV("checksum ok");
    // On the keyboard product a POV image (0xD2) goes to the parser under the ordinary image
    // opcode 0x20.
    if (McuProductId(ctx) == MCU_PRODUCT_KEYBOARD && msg->cmd == 0xD2) msg->cmd = 0x20;
    // From here the message belongs to the pool task and may already be freed when the call
    // returns, so msg must not be touched again.
    McuScheduleParse(ctx, msg);
    return 1;
}

}  // namespace

extern "C" {

// Adds the type and both length bytes, modulo 256. Example: type 0xB0 with length 0x00FF gives
// 0x1AF, stored as 0xAF.
u8 McuHeaderSum(u8 type, u16 length) {
    return static_cast<u8>((type + (length & 0xFFu) + ((length >> 8) & 0xFFu)) & 0xFFu);
}

// The length that is summed counts the checksum byte itself, hence length + 1. Example: command
// 0xA8 with two zero bytes sums to 0xA8 + 3 = 0xAB, and the result is what brings that up to
// MCU_MESSAGE_SUM modulo 256. With length 0 the payload is not read and may be NULL.
u8 McuMessageChecksum(u8 cmd, const u8* payload, u32 length) {
    const u32 msgLen = length + 1;
    u32 sum = cmd + (msgLen & 0xFFu) + ((msgLen >> 8) & 0xFFu);
    for (u32 i = 0; i < length; ++i) sum += payload[i];
    return static_cast<u8>((MCU_MESSAGE_SUM - (sum & 0xFFu)) & 0xFFu);
}

u32 McuBuildCmdFrame(u8 cmd, const u8* payload, u32 length, u32 withChecksum, u8* out, u32 outSize) {
    // The payload limit is tested first, so length + 8 is computed from a bounded value.
    if (length > MCU_CMD_MAX_PAYLOAD || (length != 0 && payload == nullptr) || out == nullptr ||
        outSize < length + 8) {
        return 0;
    }
    // The frame length counts the command byte, two length bytes, the payload and the checksum;
    // the inner length at out + 5 counts just the payload and checksum. A 2-byte payload gives 6
    // and 3, in a frame of 10 bytes.
    const u32 frameLen = length + 4;
    out[0] = static_cast<u8>(MCU_FRAME_CMD);
    PutLe16(out + 1, frameLen);
    out[3] = McuHeaderSum(out[0], static_cast<u16>(frameLen));
    out[4] = cmd;
    PutLe16(out + 5, length + 1);
    if (length != 0) memcpy(out + MCU_CMD_HEADER_SIZE, payload, length);
    out[MCU_CMD_HEADER_SIZE + length] =
        withChecksum != 0 ? McuMessageChecksum(cmd, payload, length) : static_cast<u8>(MCU_NO_CHECKSUM);
    return length + 8;
}

u32 McuBuildTlsFrame(const u8* record, u32 length, u8* out, u32 outSize) {
    if (length > MCU_TLS_MAX_RECORD || (length != 0 && record == nullptr) || out == nullptr || outSize < length + 4) {
        return 0;
    }
    out[0] = static_cast<u8>(MCU_FRAME_TLS);
    PutLe16(out + 1, length);
    out[3] = McuHeaderSum(out[0], static_cast<u16>(length));
    if (length != 0) memcpy(out + MCU_TLS_HEADER_SIZE, record, length);
    return length + 4;
}

u32 McuMessageSumOk(u16 cmd, u32 total, const u8* data) {
    if (total == 0 || data == nullptr) return 0;
    // A last byte of MCU_NO_CHECKSUM, command 0xD2 and commands 0x20 to 0x2F are accepted without
    // summing the data.
    if (data[total - 1] == MCU_NO_CHECKSUM || cmd == 0xD2 || (cmd >> 4) == 0x2) return 1;
    // Here total already includes the checksum byte, matching the length + 1 used by
    // McuMessageChecksum, so adding every byte must land on MCU_MESSAGE_SUM.
    u32 sum = (cmd & 0xFFu) + (total & 0xFFu) + ((total >> 8) & 0xFFu);
    for (u32 i = 0; i < total; ++i) sum += data[i];
    return (sum & 0xFFu) == MCU_MESSAGE_SUM ? 1 : 0;
}

u32 McuWriteRaw(McuContext* ctx, void* reader, const u8* data, u32 length) {
    (void)ctx;
    u8 packet[MCU_PACKET_SIZE];
    for (u32 sent = 0; sent < length; sent += MCU_PACKET_SIZE) {
        const u32 piece = length - sent < MCU_PACKET_SIZE ? length - sent : MCU_PACKET_SIZE;
        // Every packet goes out at full size, so the tail of the last one is zero-filled. Example:
        // 150 bytes become packets of 64, 64 and 22 bytes, the last with 42 zeros.
        memset(packet, 0, sizeof(packet));
        memcpy(packet, data + sent, piece);
        // A failed write ends the loop, but the packets before it have already gone out; sent
        // counts their bytes.
        if (IoUsbWriteRaw(nullptr, reader, packet, MCU_PACKET_SIZE) == 0) {
            WQ_LOGE("bytes to send: %d, bytes send: %d", static_cast<int>(length), static_cast<int>(sent));
            return 0;
        }
    }
    return 1;
}

u32 McuSendCmd(void* context, void* reader, u16 cmd, const u8* payload, u16 length, u32 withChecksum) {
    McuContext* ctx = static_cast<McuContext*>(context);
    // Unlike McuBuildCmdFrame, this refuses a NULL payload even when length is 0, so a command
    // without data still needs a valid pointer.
    if (ctx == nullptr || payload == nullptr || length > MCU_CMD_MAX_PAYLOAD) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 frameSize = static_cast<u32>(length) + 8;
    u8* frame = static_cast<u8*>(galloc(frameSize));
    if (frame == nullptr) return 0;
    u32 ok = 0;
    if (McuBuildCmdFrame(static_cast<u8>(cmd & 0xFFu), payload, length, withChecksum, frame, frameSize) != 0) {
        ok = McuWriteRaw(ctx, reader, frame, frameSize);
    }
    gfree(frame);
    return ok;
}

u32 McuWriteTls(void* context, void* reader, const u8* record, u32 length) {
    McuContext* ctx = static_cast<McuContext*>(context);
    if (ctx == nullptr || reader == nullptr || record == nullptr || length > MCU_TLS_MAX_RECORD) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 frameSize = length + 4;
    u8* frame = static_cast<u8*>(galloc(frameSize));
    if (frame == nullptr) return 0;
    u32 ok = 0;
    if (McuBuildTlsFrame(record, length, frame, frameSize) != 0) ok = McuWriteRaw(ctx, reader, frame, frameSize);
    gfree(frame);
    return ok;
}

u32 McuCheckPackageHead(McuContext* ctx, const u8* data, u32 length, u8* type, u16* frameLen) {
    if (data == nullptr || length == 0) {
        WQ_LOGW("empty package");
        return MCU_PACKAGE_EMPTY;
    }
    // A read is not joined to an earlier unfinished message: the old bytes are dropped and this
    // package is checked as a new frame with its own header.
    if (ctx->CurDataIn != nullptr && ctx->CurDataIn->received != 0) {
        WQ_LOGW("sub-package is not supported, clear");
        DataInClear(ctx->CurDataIn);
    }
    if (length <= MCU_CMD_HEADER_SIZE) {
        WQ_LOGE("bad package, bufferSize: %d", static_cast<int>(length));
        return Refuse(ctx);
    }
    *type = data[0];
    *frameLen = Le16(data + 1);
    // The top three bits must be 101, which admits types 0xA0 to 0xBF. The low five bits are left
    // to the caller.
    if ((*type >> 5) != 0x5) {
        WQ_LOGE("!!!!bad package");
        WQ_LOGW("[%d] Incorrect spi header.", static_cast<int>(kHeaderErrorEvent));
        return Refuse(ctx);
    }
    if (McuHeaderSum(*type, *frameLen) != data[3]) {
        WQ_LOGE("bad package (check sum not match)");
        WQ_LOGW("[%d] Incorrect spi header.", static_cast<int>(kHeaderErrorEvent));
        return Refuse(ctx);
    }
    return MCU_PACKAGE_PARSE;
}

u32 StmMcuRecvPackage(McuContext* ctx, const u8* data, u32 length) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8 type = 0;
    u16 frameLen = 0;
    const u32 head = McuCheckPackageHead(ctx, data, length, &type, &frameLen);
    // An empty read counts as success, while a refused header returns 0 with the unfinished
    // message already cleared.
    if (head != MCU_PACKAGE_PARSE) return head == MCU_PACKAGE_EMPTY ? 1 : 0;
    WQ_LOGV("pack flags: 0x%x, payload len: %d", type, frameLen);

    const u32 frameType = static_cast<u32>(type) >> 4;
    if (frameType == (MCU_FRAME_TLS >> 4)) {
        // TLS messages are built by the format's Message function, not in CurDataIn, so a leftover
        // command message is cleared first.
        if (ctx->CurDataIn != nullptr) DataInClear(ctx->CurDataIn);
        return McuTlsTakeFrame(ctx, data, length) != 0 ? 1 : Refuse(ctx);
    }
    if (frameType != (MCU_FRAME_CMD >> 4)) {
        WQ_LOGE("pack type(%d) not supported", static_cast<int>(frameType));
        return Refuse(ctx);
    }
    if (!BeginMessage(ctx)) return Refuse(ctx);
    // The lowest opcode bit is dropped, so 0x97 arrives as 0x96, and the checksum is later
    // verified over the masked value.
    const u16 cmd = static_cast<u16>(data[4] & 0xFEu);
    const u32 total = Le16(data + 5);
    const u32 avail = length - MCU_CMD_HEADER_SIZE;
    // The message size comes from the inner length, and the copy is capped by it, which cuts off
    // packet padding. Example: a 64-byte read with total 3 has 57 bytes available and stores 3.
    if (DataInInit(ctx->CurDataIn, cmd, total, nullptr, 0) == 0 ||
        DataInWrite(ctx->CurDataIn, data + MCU_CMD_HEADER_SIZE, avail < total ? avail : total) == 0) {
        return Refuse(ctx);
    }
    DataIn* msg = ctx->CurDataIn;
    if (msg->received < msg->total) {
        WQ_LOGI("total: %d, recved: %d", static_cast<int>(msg->total), static_cast<int>(msg->received));
        return 1;
    }
    // Ownership moves to StmComplete, which frees the message or passes it to the pool. CurDataIn
    // is emptied first, so neither Refuse nor the next read can reach it.
    ctx->CurDataIn = nullptr;
    return StmComplete(ctx, msg) != 0 ? 1 : Refuse(ctx);
}

constinit const McuTlsFormat g_stmTlsFormat = {vyx_tls_read2, StmLocate, StmMessage, StmComplete};

}  // extern "C"

// ---- parse tasks ---------------------------------------------------------------

struct McuParseTask {
    McuContext* ctx;
    DataIn* message;
    // Both links, like the list head ctx->tasks, are changed under ctx->taskLock.
    McuParseTask* next;
    McuParseTask* prev;
};

namespace {

void UnlinkTask(McuContext* ctx, McuParseTask* task) {
    // A task without a predecessor is the list head, so the head moves on instead. The caller
    // holds taskLock.
    if (task->prev != nullptr) task->prev->next = task->next;
    else ctx->tasks = task->next;
    if (task->next != nullptr) task->next->prev = task->prev;
}

void ParseTask(void* argument) {
    McuParseTask* task = static_cast<McuParseTask*>(argument);
    McuContext* ctx = task->ctx;
    // Parsing runs without taskLock, so several pool threads can parse at the same time. The task
    // stays linked until parsing ends and is unlinked before it is freed.
    _McuParsePackage(ctx, task->message);
    pthread_mutex_lock(&ctx->taskLock);
    UnlinkTask(ctx, task);
    pthread_mutex_unlock(&ctx->taskLock);
    McuFreeMessage(task->message);
    gfree(task);
}

void StartTlsThread(void* argument) {
    McuContext* ctx = static_cast<McuContext*>(argument);
    if (McuStartTls(ctx) == 0) WQ_FAILED();
}

}  // namespace

extern "C" {

// Takes ownership of the message in every case; if no task can be allocated, the message is freed
// and lost without an error to the caller.
void McuScheduleParse(McuContext* ctx, DataIn* message) {
    McuParseTask* task = static_cast<McuParseTask*>(galloc0(sizeof(McuParseTask)));
    if (task == nullptr) {
        McuFreeMessage(message);
        return;
    }
    task->ctx = ctx;
    task->message = message;
    // The task is linked before it is scheduled, because a worker may run at once and ParseTask
    // unlinks it. Unlinking a task not yet in the list would overwrite the head.
    pthread_mutex_lock(&ctx->taskLock);
    task->next = ctx->tasks;
    if (ctx->tasks != nullptr) ctx->tasks->prev = task;
    ctx->tasks = task;
    pthread_mutex_unlock(&ctx->taskLock);
    ThreadPoolSchedule(ctx->threadPool, ParseTask, task);
}

// The caller gets no result; a failed start is just logged. The bare context is passed, so the
// pool must be gone before the context is freed.
void _McuStartTlsAsync(McuContext* ctx) { ThreadPoolSchedule(ctx->threadPool, StartTlsThread, ctx); }

// Frees the messages that the pool abandoned (called once no worker runs).
void McuFreeParseTasks(McuContext* ctx) {
    pthread_mutex_lock(&ctx->taskLock);
    McuParseTask* task = ctx->tasks;
    ctx->tasks = nullptr;
    pthread_mutex_unlock(&ctx->taskLock);
    // The detached list is walked without the lock, which relies on no worker still holding one of
    // these tasks. McuCommonFreeContext therefore frees the pool first.
    while (task != nullptr) {
        McuParseTask* next = task->next;
        McuFreeMessage(task->message);
        gfree(task);
        task = next;
    }
}

void McuFreeMessage(DataIn* message) {
    if (message == nullptr) return;
    // The decrypted copy is looked up by the buffer pointer, so it is released while the message
    // still holds that buffer.
    TlsPendingRelease(message->buffer);
    DataInFree(message);
}

}  // extern "C"

/*
 * Builds an MCU context for either driver on the caller's own I/O functions and feeds it bytes as
 * the USB reader would. Read passes a block to the driver's RecvPackage; parsed messages come back
 * through the chip's parsers and the event table, whose handlers read the buffers in the records.
 * The constructor sets up the hub's I/O and the callbacks before it attaches the chip, so Read
 * finds a complete link. Teardown stops the context before anything is freed.
 */
#include "fuzz_mcu.h"

#include <sched.h>

#include <cstring>
#include <vector>

#include "IoStub/io_stub.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "fuzz_support.h"
#include "iohub/io_hub.h"
#include "mcu/mcu_stm32.h"
#include "mcu1/mcu_olbrin.h"

namespace fpfuzz {

namespace {

// Reads every byte of a range the product handed over (AddressSanitizer
// sees a range that is not all there) and returns a copy.
u8* Copy(const u8* data, u32 size) {
    // One byte is requested for an empty range, so a null result can only mean that the allocation
    // failed.
    u8* out = static_cast<u8*>(galloc(size != 0 ? size : 1));
    if (out == nullptr) Die("no memory", "");
    if (size != 0) memcpy(out, data, size);
    return out;
}

// The record gets a buffer of its own from galloc, so it does not depend on the lifetime of the
// raw message.
u32 ParseImage(FingerPrintContext*, const u8* raw, u32 rawSize, McuImageRecord* record) {
    record->data = Copy(raw, rawSize);
    record->size = rawSize;
    return 1;
}

u32 ParseNav(FingerPrintContext*, const u8* raw, u32 rawSize, McuDataRecord* record) {
    record->data = Copy(raw, rawSize);
    record->length = rawSize;
    return 1;
}

u32 ParseInt(FingerPrintContext*, u32 code, u32* bits) {
    // A refused code returns 0 and leaves *bits unwritten. Otherwise 0x1234, for example, gives
    // 0x234.
    if (code == 0xFFFF) return 0;
    *bits = code & 0x7FFu;
    return 1;
}

u32 UpBase(FingerPrintContext*, u16, const u8* base, u32 size, u8* out) {
    // memmove keeps the copy right even when base and out overlap.
    memmove(out, base, size);
    return 1;
}

u32 DownBase(FingerPrintContext*, const u8* base, u32 size, u8* out) {
    memmove(out, base, size);
    return 1;
}

const FingerPrintInfo kInfo = {1, 1, 1, "checking chip", 0x220C, 64, 80, 8, 8, kCheckingFdtBaseSize, 32};

// Starts from the library's default table and replaces just the two base calculations, so other
// entries keep their default behaviour.
FpInterf MakeInterf() {
    FpInterf f = g_defaultFpInterf;
    f.FpCalcFdtUpBase = UpBase;
    f.FpCalcFdtDownBase = DownBase;
    return f;
}

const FpInterf kInterf = MakeInterf();
const FpParser kParser = {ParseImage, ParseNav, ParseInt};
const FingerPrint kChip = {FpCreateContextStub, FpFreeContextStub, FpSetEventCallbacksStub, GetIoHubStub,
                           &kInfo,              &kInterf,          &kParser,                &g_defaultFpIo};

// ---- events: every record read whole -----------------------------------------

volatile u32 g_sink;

void Touch(const u8* data, u32 size) {
    u32 sum = 0;
    for (u32 i = 0; i < size; ++i) sum += data[i];
    // The volatile store keeps the optimizer from dropping the sum, and with it the reads that
    // AddressSanitizer has to see.
    g_sink = sum;
}

void OnFdt(void*, void* record) {
    const McuFdtRecord* r = static_cast<const McuFdtRecord*>(record);
    if (r->fdtData != nullptr) Touch(r->fdtData, r->baseSize);
    if (r->base != nullptr) Touch(r->base, r->baseSize);
}

// user is the McuLink that the constructor registered with SetEventCallbacks. onImage is called
// even when the record's data is null, so a callback must cope with that.
void OnImage(void* user, void* record) {
    const McuImageRecord* r = static_cast<const McuImageRecord*>(record);
    if (r->data != nullptr) Touch(r->data, r->size);
    McuLink* link = static_cast<McuLink*>(user);
    if (link->onImage) link->onImage(r->data, r->size);
}

void OnOther(void*, void*) {}

const IoEvtTable kEvents = {OnFdt, OnOther, OnImage, OnOther, OnOther, nullptr, nullptr, nullptr};

}  // namespace

const FingerPrint* CheckingChip() { return &kChip; }

McuLink::McuLink(bool olbrin, uint16_t product, const FingerPrint* chip, const McuIo& io, void* target)
    : olbrin_(olbrin), module_(olbrin ? &g_olbrinMcuModule : &g_stmMcuModule) {
    config_.usbVendorId = 0x27C6;
    config_.usbProductId = product;
    McuContextParam param;
    // Fields not set below reach CreateContext as zero.
    memset(&param, 0, sizeof(param));
    param.ioTarget = target;
    param.module = module_;
    param.config = &config_;
    ctx_ = module_->CreateContext(&param);
    if (ctx_ == nullptr) Die("no MCU context", "");
    IoHubSetIo(ctx_->io.hub, &io, sizeof(McuIo), ctx_);
    module_->SetEventCallbacks(ctx_, &kEvents, this);
    // With the checking chip chipContext_ stays null, which the destructor uses to tell that there
    // is no chip context to free.
    chip_ = chip != nullptr ? chip : &kChip;
    if (chip != nullptr) {
        FingerPrintCreateParam p{chip, ctx_->io.hub, nullptr};
        chipContext_ = chip->CreateContext(&p);
        if (chipContext_ == nullptr || InitTEEParam(chip->Info) != TVQ_OK) Die("no chip context for", chip->Info->name);
    }
    module_->SetFp(ctx_, chip_, chipContext_);
}

McuLink::~McuLink() {
    Stop();
    module_->FreeContext(ctx_);
    if (chipContext_ != nullptr) chip_->FreeContext(chipContext_);
}

void McuLink::Stop() {
    // A target may call Stop itself; the flag then keeps the destructor from stopping the context
    // a second time.
    if (stopped_) return;
    stopped_ = true;
    module_->StopContext(ctx_);
}

uint32_t McuLink::Read(const uint8_t* bytes, size_t size) {
    // The USB reader hands over its own buffer; a read of the exact size
    // shows a reader that looks past it.
    std::vector<uint8_t> read(bytes, bytes + size);
    return module_->Interf->RecvPackage(ctx_, read.data(), static_cast<u32>(read.size()));
}

void McuLink::Drain() {
    for (;;) {
        // The task list is shared with the pool's threads, so it is read under its lock. The lock
        // is released before yielding, otherwise no worker could take tasks off the list. There is
        // no timeout: the loop lasts until the list is empty.
        pthread_mutex_lock(&ctx_->taskLock);
        const bool idle = ctx_->tasks == nullptr;
        pthread_mutex_unlock(&ctx_->taskLock);
        if (idle) return;
        sched_yield();
    }
}

}  // namespace fpfuzz

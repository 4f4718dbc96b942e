/*
 * Runs an STM32 MCU context against a simulated MCU, either inside the process or through the USB
 * reader, and records what the context reports. Both links register the same scripted chip and an
 * EventLog on a context made by g_stmMcuModule. In process, commands are framed and handed to the
 * simulator on the caller's thread, while a pump thread feeds the answers back. Teardown order
 * matters in both: the context is stopped first and freed only after the thread or reader that
 * feeds it is gone.
 */
#include "mcu_test_support.h"

#include <string.h>

#include "IoStub/io_stub.h"
#include "common/wq_mem.h"
#include "iohub/io_hub.h"
#include "mcu/mcu_frame.h"
#include "mcu/mcu_stm32.h"
#include "tls/tls_link.h"
#include "usbdev/usb_session.h"

namespace mcutest {

// ---- test chip ------------------------------------------------------------------

ChipScript& Chip() {
    // One script serves the whole process, so counters add up across tests and a setting stays
    // until someone changes it.
    static ChipScript script;
    return script;
}

namespace {

u32 ParseInt(FingerPrintContext*, u32, u32* bits) {
    // A refusal leaves *bits untouched.
    if (Chip().refuseInt.load()) return 0;
    *bits = Chip().intBits.load();
    return 1;
}

// The image is handed on as it came. A decrypted copy tied to the message
// must be the same bytes.
u32 ParseImage(FingerPrintContext*, const u8* raw, u32 rawSize, McuImageRecord* record) {
    ++Chip().imageParses;
    u32 copyLength = 0;
    u8* copy = TlsPendingTake(raw, &copyLength);
    if (copy != nullptr) {
        // The length is compared first because memcmp reads rawSize bytes from both buffers; a
        // 12-byte copy of a 16-byte image counts as wrong without being read past its end.
        ++(copyLength == rawSize && memcmp(copy, raw, rawSize) == 0 ? Chip().tiedCopies : Chip().wrongCopies);
        gfree(copy);
    }
    // The record gets a buffer of its own, so it does not depend on raw after the return.
    record->data = static_cast<u8*>(galloc(rawSize));
    if (record->data == nullptr) return 0;
    memcpy(record->data, raw, rawSize);
    record->size = rawSize;
    return 1;
}

// Up base: every sample + 1; down base: every sample - 1.
u32 UpBase(FingerPrintContext*, u16, const u8* base, u32 size, u8* out) {
    ++Chip().upBaseCalls;
    // The cast wraps at the byte limit: 0x40 becomes 0x41 and 0xFF becomes 0x00.
    for (u32 i = 0; i < size; ++i) out[i] = static_cast<u8>(base[i] + 1);
    return 1;
}

u32 DownBase(FingerPrintContext*, const u8* base, u32 size, u8* out) {
    ++Chip().downBaseCalls;
    for (u32 i = 0; i < size; ++i) out[i] = static_cast<u8>(base[i] - 1);
    return 1;
}

const FingerPrintInfo kInfo = {1, 1, 1, "test chip", 0x220C, 64, 80, 8, 8, kFdtBaseSize, 32};

FpInterf MakeInterf() {
    // Starting from a copy of the default table keeps every entry that is not replaced below.
    FpInterf f = g_defaultFpInterf;
    f.FpCalcFdtUpBase = UpBase;
    f.FpCalcFdtDownBase = DownBase;
    return f;
}

const FpInterf kInterf = MakeInterf();
const FpParser kParser = {ParseImage, FpParseNavStub, ParseInt};
const FingerPrint kChip = {FpCreateContextStub, FpFreeContextStub, FpSetEventCallbacksStub, GetIoHubStub,
                           &kInfo,              &kInterf,          &kParser,                &g_defaultFpIo};

// ---- events -------------------------------------------------------------------

EventLog* Log(void* user) { return static_cast<EventLog*>(user); }

void OnFdt(void* user, void* record) {
    const McuFdtRecord* r = static_cast<const McuFdtRecord*>(record);
    Event e{"fdt", r->eventBits, r->touchFlag, 0, {}};
    // The bytes are copied, so the event stays valid after the callback returns; a null base gives
    // empty data.
    if (r->base != nullptr) e.data.assign(r->base, r->base + r->baseSize);
    Log(user)->Add(e);
}

void OnNotice(void* user, void* record) {
    const McuNoticeRecord* r = static_cast<const McuNoticeRecord*>(record);
    Log(user)->Add(Event{"notice", r->flags, r->value, r->intStatus, {}});
}

void OnImage(void* user, void* record) {
    const McuImageRecord* r = static_cast<const McuImageRecord*>(record);
    Event e{"image", r->bootImage, 0, 0, {}};
    if (r->data != nullptr) e.data.assign(r->data, r->data + r->size);
    Log(user)->Add(e);
}

void OnTls(void* user, void* record) {
    Log(user)->Add(Event{"tls", static_cast<const McuTlsConnRecord*>(record)->connect, 0, 0, {}});
}

void OnPower(void* user, void* record) {
    const McuAckRecord* r = static_cast<const McuAckRecord*>(record);
    // Event has no acknowledgement fields, so ack travels in bits and ackCmd in value.
    Log(user)->Add(Event{"power", r->ack, r->ackCmd, r->powerLost, {}});
}

}  // namespace

const FingerPrint* TestChipDescriptor() { return &kChip; }

// The entries are positional, and the handlers cast user back to EventLog, so the table must be
// registered together with the address of an EventLog.
const IoEvtTable EventLog::kTable = {OnFdt, OnNotice, OnImage, OnTls, OnPower, nullptr, nullptr, nullptr};

void EventLog::Add(Event e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

std::vector<Event> EventLog::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Counts over the whole log, not from the moment of the call: with one "image" already logged, a
// count of 2 waits for one more. Extra events still satisfy it, and a timeout returns false.
bool EventLog::WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
        return n >= count;
    });
}

FpConfig MakeConfig(u16 productId) {
    FpConfig c;
    memset(&c, 0, sizeof(c));
    c.usbVendorId = 0x27C6;
    c.usbProductId = productId;
    c.usbInterface = 0;
    c.usbEndpointIn = 0x81;
    c.usbEndpointOut = 0x01;
    // Zero is a valid descriptor, so the cleared value would not mean "no pipe".
    c.hostPipeFd = -1;
    return c;
}

// ---- in-process link ------------------------------------------------------------

InProcessLink::InProcessLink(u16 productId) : config_(MakeConfig(productId)) {
    sim = std::make_shared<mcusim::McuSim>(productId);
    McuContextParam param;
    memset(&param, 0, sizeof(param));
    param.ioTarget = this;
    param.module = &g_stmMcuModule;
    param.config = &config_;
    ctx = g_stmMcuModule.CreateContext(&param);
    // Without a context no pump is started; the destructor copes with that through its null and
    // joinable checks.
    if (ctx == nullptr) return;
    static const McuIo kIo = {IoReadRawStub, IoWriteRawStub, SendCmd, IoWriteTlsStub};
    IoHubSetIo(ctx->io.hub, &kIo, sizeof(McuIo), ctx);
    g_stmMcuModule.SetEventCallbacks(ctx, &EventLog::kTable, &events);
    g_stmMcuModule.SetFp(ctx, &kChip, nullptr);
    sim->SetWake([this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_ = true;
        }
        cv_.notify_all();
    });
    // Started last, because the pump uses both ctx and sim.
    pump_ = std::thread([this] { Pump(); });
}

InProcessLink::~InProcessLink() {
    if (ctx != nullptr) g_stmMcuModule.StopContext(ctx);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    if (pump_.joinable()) pump_.join();
    // The handler captures this, while a test may still hold a share of the simulator.
    sim->SetWake(nullptr);
    if (ctx != nullptr) g_stmMcuModule.FreeContext(ctx);
    // Ends the simulator's thread, which may still be waking the pump.
    sim.reset();
}

const McuInterf& InProcessLink::Mcu() const { return *g_stmMcuModule.Interf; }

u32 InProcessLink::SendCmd(void* ctx, void* target, u16 cmd, const u8* out, u16 outLen, u32 withChecksum) {
    (void)ctx;
    InProcessLink* self = static_cast<InProcessLink*>(target);
    // Eight bytes are added to the payload, so 192 bytes need a 200-byte buffer. It starts zeroed
    // and is sent in full.
    Bytes frame(static_cast<size_t>(outLen) + 8);
    if (McuBuildCmdFrame(static_cast<u8>(cmd), out, outLen, withChecksum, frame.data(),
                         static_cast<u32>(frame.size())) == 0) {
        return 0;
    }
    for (const Bytes& p : mcusim::wire::Packets(frame)) self->sim->OnBulkOut(p);
    return 1;
}

void InProcessLink::Pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return wake_ || quit_; });
        if (quit_) return;
        // Cleared before draining: a message that arrives during the drain sets it again and earns
        // another round.
        wake_ = false;
        // The wake handler takes this mutex, so holding it while messages are processed would
        // block the simulator.
        lock.unlock();
        usbsim::InItem item;
        while (sim->PopIn(&item)) StmMcuRecvPackage(ctx, item.bytes.data(), static_cast<u32>(item.bytes.size()));
        lock.lock();
    }
}

// ---- link over USB ------------------------------------------------------------------

UsbLink::UsbLink() : testbed_(std::make_unique<usbtb::UsbTestbed>()) {}

UsbLink::~UsbLink() { Close(); }

const McuInterf& UsbLink::Mcu() const { return *g_stmMcuModule.Interf; }

bool UsbLink::Open(std::shared_ptr<mcusim::McuSim> mcu, const std::string& dataDir,
                   std::function<void()> beforeReplug) {
    sim = mcu != nullptr ? mcu : std::make_shared<mcusim::McuSim>(0x5111);
    bridge = std::make_unique<usbsim::UsbSim>(*testbed_, sim);
    // The hooks outlive this call, so beforeReplug is captured by value.
    sim->SetUsbHooks([this] { bridge->Unplug(); },
                     [this, beforeReplug] {
                         if (beforeReplug) beforeReplug();
                         bridge->Replug();
                     });
    config = MakeConfig(0x5111);
    fp.config = &config;
    // A failure from here on leaves the earlier parts in place for Close, which checks each
    // pointer before using it.
    if (usbdevice_prepare(&fp) != 0) return false;
    McuContextParam param;
    memset(&param, 0, sizeof(param));
    param.ioTarget = fp.usbReader;
    param.module = &g_stmMcuModule;
    param.config = &config;
    snprintf(param.dataDir, sizeof(param.dataDir), "%s", dataDir.c_str());
    ctx = g_stmMcuModule.CreateContext(&param);
    if (ctx == nullptr) return false;
    g_stmMcuModule.SetEventCallbacks(ctx, &EventLog::kTable, &events);
    g_stmMcuModule.SetFp(ctx, &kChip, nullptr);
    fp.mcuModule = &g_stmMcuModule;
    fp.mcuInterf = g_stmMcuModule.Interf;
    fp.mcuContext = ctx;
    // Published last, so a thread that atomically reads 1 also sees the module, interface and
    // context set above.
    __atomic_store_n(&fp.mcuLoaded, 1, __ATOMIC_SEQ_CST);
    return true;
}

void UsbLink::Close() {
    __atomic_store_n(&fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
    if (ctx != nullptr) g_stmMcuModule.StopContext(ctx);
    // Releasing the reader detaches it from the context's hub, so the context must still exist
    // here.
    if (fp.usbReader != nullptr) usbdevice_release(&fp);
    if (ctx != nullptr) g_stmMcuModule.FreeContext(ctx);
    // Close runs again from the destructor, and the null keeps the context from being stopped or
    // freed twice.
    ctx = nullptr;
    // The simulator's hooks use bridge, so pending work gets up to three seconds to finish before
    // it is destroyed.
    if (sim != nullptr) sim->WaitIdle(std::chrono::seconds(3));
    bridge.reset();
}

}  // namespace mcutest

// The frame reader and the message dispatch: what one USB read turns into
// (a message for the parse pool, a woken handshake, a refusal) and where
// each message kind ends up (the acknowledgement or reply of the request in
// flight, the event table). The test thread plays the USB reader.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <thread>

#include "IoStub/io_stub.h"
#include "common/wq_mem.h"
#include "common/wq_ringbuf.h"
#include "iohub/io_hub.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_frame.h"
#include "mcu/mcu_stm32.h"
#include "mcu_sim.h"
#include "mcu_test_support.h"

// A stand-in TLS engine for the reader's TLS path: a state number and the
// plaintext of the next read. The reader's calls are redirected here at link
// time (--wrap), so the real engine stays linked for the rest of the stack.
namespace {
std::atomic<s32> g_tlsState{0};
std::vector<u8> g_plain;
std::atomic<s32> g_readResult{0};
std::atomic<int> g_tlsStarts{0};
}  // namespace

extern "C" s32 __wrap_tlslib_get_state(void) { return g_tlsState.load(); }
std::atomic<McuContext*> g_readerCtx{nullptr};
// The engine takes the record from the ring buffer.
extern "C" s32 __wrap_vyx_tls_read2(u8* buffer, u16 capacity, u32* state) {
    *state = static_cast<u32>(g_tlsState.load());
    McuContext* ctx = g_readerCtx.load();
    if (ctx != nullptr) RingBufGet(ctx->ringBuffer, nullptr, RingBufLen(ctx->ringBuffer));
    if (g_readResult.load() <= 0) return g_readResult.load();
    const size_t n = std::min<size_t>(g_plain.size(), capacity);
    memcpy(buffer, g_plain.data(), n);
    return static_cast<s32>(n);
}
extern "C" u32 __wrap_McuStartTls(McuContext*) {
    ++g_tlsStarts;
    return 1;
}

namespace {

using mcusim::wire::CmdFrame;
using mcusim::wire::TlsFrame;
using mcutest::Bytes;
using mcutest::Chip;
using mcutest::Event;
using namespace std::chrono_literals;

// Commands written by the hub (the link itself is the test thread).
std::mutex g_writtenMutex;
std::vector<u16> g_written;
u32 RecordCmd(void*, void*, u16 cmd, const u8*, u16, u32) {
    std::lock_guard<std::mutex> lock(g_writtenMutex);
    g_written.push_back(cmd);
    return 1;
}
const McuIo kRecordIo = {IoReadRawStub, IoWriteRawStub, RecordCmd, IoWriteTlsStub};

class McuReaderTest : public ::testing::Test {
protected:
    void SetUp() override { Open(0x5111); }
    void TearDown() override { Close(); }

    void Open(u16 productId) {
        config_ = mcutest::MakeConfig(productId);
        McuContextParam param;
        memset(&param, 0, sizeof(param));
        param.ioTarget = &config_;
        param.module = &g_stmMcuModule;
        param.config = &config_;
        ctx_ = g_stmMcuModule.CreateContext(&param);
        ASSERT_NE(ctx_, nullptr);
        IoHubSetIo(ctx_->io.hub, &kRecordIo, sizeof(McuIo), ctx_);
        IoHubEnableRetry(ctx_->io.hub, 0);
        g_stmMcuModule.SetEventCallbacks(ctx_, &mcutest::EventLog::kTable, &events_);
        g_stmMcuModule.SetFp(ctx_, mcutest::TestChipDescriptor(), nullptr);
        Chip().intBits = 0x80;
        Chip().refuseInt = false;
        Chip().upBaseCalls = 0;
        Chip().downBaseCalls = 0;
        Chip().imageParses = 0;
    }
    void Close() {
        if (ctx_ == nullptr) return;
        g_stmMcuModule.StopContext(ctx_);
        g_stmMcuModule.FreeContext(ctx_);
        ctx_ = nullptr;
    }

    u32 Recv(const Bytes& read) { return StmMcuRecvPackage(ctx_, read.data(), static_cast<u32>(read.size())); }

    // Issues a command through the hub on another thread; its reply (if
    // any) lands in the returned buffer.
    struct Pending {
        std::future<u32> result;
        std::shared_ptr<Bytes> buffer;
        std::shared_ptr<u32> size;
    };
    Pending Issue(u16 cmd, u32 ackMs, u32 dataMs, u32 bufSize = 64) {
        Pending p;
        p.buffer = std::make_shared<Bytes>(bufSize, 0);
        p.size = std::make_shared<u32>(bufSize);
        const size_t before = WrittenCount();
        IoHub* hub = ctx_->io.hub;
        auto buffer = p.buffer;
        auto size = p.size;
        p.result = std::async(std::launch::async, [=] {
            const u8 payload[2] = {0, 0};
            return IoHubMcuSendCmd(hub, cmd, payload, 2, dataMs != 0 ? buffer->data() : nullptr,
                                   dataMs != 0 ? size.get() : nullptr, ackMs, dataMs);
        });
        // The command is in flight once it was written.
        for (int i = 0; i < 200 && WrittenCount() == before; ++i) std::this_thread::sleep_for(5ms);
        return p;
    }
    static size_t WrittenCount() {
        std::lock_guard<std::mutex> lock(g_writtenMutex);
        return g_written.size();
    }

    std::vector<Event> EventsOf(const std::string& kind) {
        std::vector<Event> out;
        for (const Event& e : events_.Events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // Before the context: the pool's threads log through it.
    LogCapture log_;
    FpConfig config_;
    McuContext* ctx_ = nullptr;
    mcutest::EventLog events_;
};

Bytes Samples() { return Bytes{10, 20, 30, 40, 50, 60, 70, 80}; }

// An FDT message: interrupt code, touch flag, samples.
Bytes FdtFrame(u8 cmd, u16 code, u16 touch, const Bytes& samples) {
    Bytes d;
    d.reserve(4 + samples.size());
    d.push_back(static_cast<u8>(code));
    d.push_back(static_cast<u8>(code >> 8));
    d.push_back(static_cast<u8>(touch));
    d.push_back(static_cast<u8>(touch >> 8));
    for (u8 b : samples) d.push_back(b);
    return CmdFrame(cmd, d);
}

// ---- reader: one USB read ----------------------------------------------------

TEST_F(McuReaderTest, ShortReadsAndBadHeadersAreRefused) {
    LogCapture& log = log_;
    log.Clear();
    EXPECT_EQ(StmMcuRecvPackage(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(Recv({}), 1u);
    EXPECT_TRUE(log.Contains("empty package"));

    const Bytes smallest = CmdFrame(0xA0, {});  // 8 bytes: no payload, checksum only
    ASSERT_EQ(smallest.size(), 8u);
    EXPECT_EQ(Recv(Bytes(smallest.begin(), smallest.begin() + 7)), 0u);
    EXPECT_TRUE(log.Contains("bad package, bufferSize: 7"));
    EXPECT_EQ(Recv(smallest), 1u);

    Bytes badType = CmdFrame(0xA8, {1, 2});
    badType[0] = 0xC0;
    EXPECT_EQ(Recv(badType), 0u);
    EXPECT_TRUE(log.Contains("!!!!bad package"));
    Bytes badSum = CmdFrame(0xA8, {1, 2});
    badSum[3] ^= 0x01;
    log.Clear();
    EXPECT_EQ(Recv(badSum), 0u);
    EXPECT_TRUE(log.Contains("bad package (check sum not match)"));
    EXPECT_TRUE(log.Contains("[3110] Incorrect spi header."));
}

TEST_F(McuReaderTest, MessageChecksumDecidesOverDispatch) {
    LogCapture& log = log_;
    log.Clear();
    // A reply with a wrong sum is refused and never reaches the request.
    Pending p = Issue(0xA8, 0, 300);
    Bytes bad = CmdFrame(0xA8, {'V', '1'});
    bad.back() ^= 0x10;
    EXPECT_EQ(Recv(bad), 0u);
    EXPECT_TRUE(log.Contains("check sum failed"));
    EXPECT_EQ(p.result.get(), 0u);

    // The no-sum marker passes unchecked. (Another command: the hub keeps
    // a late 0xA8 reply away from the next request for a while.)
    p = Issue(0xA4, 0, 1000);
    EXPECT_EQ(Recv(CmdFrame(0xA4, {'V', '1'}, false)), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(*p.size, 2u);
    EXPECT_EQ((*p.buffer)[0], 'V');

    // An image message with a wrong sum is still dispatched.
    Bytes image = CmdFrame(0x20, {0xAA, 0, 0, 0, 0, 5, 6, 7});
    image.back() ^= 0x33;
    EXPECT_EQ(Recv(image), 1u);
    ASSERT_TRUE(events_.WaitFor("image", 1, 2s));
    const Event e = EventsOf("image")[0];
    EXPECT_EQ(e.bits, 1u);  // boot image: first byte 0xAA
    // The chip parser gets the data from offset 5 (checksum byte included).
    EXPECT_EQ(e.data, (Bytes{5, 6, 7, image.back()}));
}

TEST_F(McuReaderTest, OddCommandCodesArriveEvenAndAcksCompleteTheRequest) {
    Pending p = Issue(0x96, 1000, 0);
    Bytes ack = CmdFrame(0xB1, {0x96, 0x00});
    // The sum is computed over the code the host sees (0xB0).
    ack.back() = McuMessageChecksum(0xB0, ack.data() + 7, 2);
    EXPECT_EQ(Recv(ack), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_TRUE(EventsOf("power").empty());
}

TEST_F(McuReaderTest, PowerLossIsRaisedAfterTheAcknowledgement) {
    Pending p = Issue(0x96, 1000, 0);
    EXPECT_EQ(Recv(CmdFrame(0xB0, {0x96, 0x02})), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    ASSERT_TRUE(events_.WaitFor("power", 1, 2s));
    const Event e = EventsOf("power")[0];
    EXPECT_EQ(e.value, 0x96u);
    EXPECT_EQ(e.status, 1u);
}

TEST_F(McuReaderTest, MessageSplitAcrossReadsIsDropped) {
    LogCapture& log = log_;
    log.Clear();
    Pending p = Issue(0xA8, 0, 400);
    const Bytes whole = CmdFrame(0xA8, Bytes(100, 'x'));
    EXPECT_EQ(Recv(Bytes(whole.begin(), whole.begin() + 64)), 1u);
    EXPECT_TRUE(log.Contains("total: 101, recved: 57"));
    EXPECT_EQ(Recv(Bytes(whole.begin() + 64, whole.end())), 0u);
    EXPECT_TRUE(log.Contains("sub-package is not supported, clear"));
    EXPECT_EQ(p.result.get(), 0u);
    // The next whole message goes through.
    p = Issue(0xA4, 0, 1000, 128);
    EXPECT_EQ(Recv(CmdFrame(0xA4, Bytes(100, 'x'))), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(*p.size, 100u);
}

TEST_F(McuReaderTest, ReadLongerThanTheMessageKeepsOnlyTheMessage) {
    Pending p = Issue(0xA8, 0, 1000);
    Bytes read = CmdFrame(0xA8, {'O', 'K'});
    read.resize(64, 0xEE);  // padding of the packet
    EXPECT_EQ(Recv(read), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(*p.size, 2u);
}

TEST_F(McuReaderTest, TlsFramesNeedTheSessionAndWakeTheHandshake) {
    LogCapture& log = log_;
    log.Clear();
    const Bytes record = {0x16, 0x03, 0x03, 0x00, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(Recv(TlsFrame(record)), 0u);
    EXPECT_TRUE(log.Contains("tls not inited"));

    ctx_->ringStorage = static_cast<u8*>(galloc0(MCU_TLS_RING_SIZE));
    ctx_->ringBuffer = RingBufCreate(ctx_->ringStorage, MCU_TLS_RING_SIZE);
    ctx_->TlsHandshakeEvent = CreateEvent(nullptr, 1, 0);
    ctx_->tlsInited = 1;

    // A record that does not fit in the read.
    Bytes cut = TlsFrame(record);
    cut.pop_back();
    EXPECT_EQ(Recv(cut), 0u);
    EXPECT_TRUE(log.Contains("sub-package is not supported"));

    // During the handshake the record goes to the ring buffer and wakes the
    // handshake; nothing is dispatched.
    g_tlsState = 5;
    g_readerCtx = ctx_;
    EXPECT_EQ(Recv(TlsFrame(record)), 1u);
    EXPECT_EQ(WaitForSingleObject(ctx_->TlsHandshakeEvent, 0), WAIT_OBJECT_0);
    Bytes got(32);
    EXPECT_EQ(RingBufGet(ctx_->ringBuffer, got.data(), 32), record.size());
    got.resize(record.size());
    EXPECT_EQ(got, record);

    // After it the plaintext becomes the message: code, length L, L - 1
    // data bytes.
    g_tlsState = 16;
    ctx_->tlsConnected = 1;
    Bytes plain = {0xA8, 0x03, 0x00, 'O', 'K'};
    plain.push_back(McuMessageChecksum(0xA8, plain.data() + 3, 2));
    plain[1] = 0x04;  // L = 4: two data bytes and the checksum
    g_plain = plain;
    g_readResult = 1;
    Pending p = Issue(0xA8, 0, 1000);
    EXPECT_EQ(Recv(TlsFrame(record)), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(*p.size, 2u);
    EXPECT_EQ((*p.buffer)[1], 'K');

    // A length of 0 would make the message length wrap: refused.
    g_plain = {0xA8, 0x00, 0x00, 1};
    EXPECT_EQ(Recv(TlsFrame(record)), 0u);

    // A failed read drops the record and restarts TLS on the pool.
    g_readResult = -1;
    const int starts = g_tlsStarts.load();
    EXPECT_EQ(Recv(TlsFrame(record)), 0u);
    EXPECT_TRUE(log.Contains("vyx_tls_read failed"));
    for (int i = 0; i < 200 && g_tlsStarts.load() == starts; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_tlsStarts.load(), starts + 1);
    g_tlsState = 0;
    g_readerCtx = nullptr;
}

TEST_F(McuReaderTest, KeyboardPovImageArrivesAsAnImage) {
    LogCapture& log = log_;
    log.Clear();
    Pending p = Issue(0xD2, 0, 1000);
    EXPECT_EQ(Recv(CmdFrame(0xD2, {0x00, 1, 2, 3, 4, 0x51, 0x52})), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(Chip().imageParses.load(), 1);
    ASSERT_TRUE(events_.WaitFor("image", 1, 2s));
    EXPECT_EQ(EventsOf("image")[0].bits, 0u);
    EXPECT_TRUE(log.Contains("image type: normal"));
}

// ---- dispatch: where each message kind ends up ---------------------------------

TEST_F(McuReaderTest, FingerEventsComputeTheirBases) {
    struct Case {
        const char* name;
        u8 cmd;
        u32 chipBits;
        u32 expectBits;
        bool upBase;      // finger down: the base for the coming finger-up
        bool readsTouch;  // finger down and manual report carry the touch flag
    } cases[] = {
        {"finger down", 0x32, 0x80, 0x88, true, true},
        {"finger down marked 0x40", 0x32, 0xC0, 0xC0, false, false},
        {"finger up", 0x34, 0x80, 0x90, false, false},
        {"manual report", 0x36, 0x00, 0x20, false, true},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        Chip().intBits = c.chipBits;
        const int up = Chip().upBaseCalls.load();
        const int down = Chip().downBaseCalls.load();
        EXPECT_EQ(Recv(FdtFrame(c.cmd, 0x1234, 0x0F0F, Samples())), 1u) << c.name;
        ASSERT_TRUE(events_.WaitFor("fdt", ++n, 2s)) << c.name;
        const Event e = EventsOf("fdt").back();
        EXPECT_EQ(e.bits, c.expectBits) << c.name;
        EXPECT_EQ(e.value, c.readsTouch ? 0x0F0Fu : 0u) << c.name;
        Bytes base = Samples();
        for (u8& b : base) b = static_cast<u8>(c.upBase ? b + 1 : b - 1);
        EXPECT_EQ(e.data, base) << c.name;
        EXPECT_EQ(Chip().upBaseCalls.load() - up, c.upBase ? 1 : 0) << c.name;
        EXPECT_EQ(Chip().downBaseCalls.load() - down, c.upBase ? 0 : 1) << c.name;
    }
}

TEST_F(McuReaderTest, ShortFingerEventIsRefusedWithoutEvent) {
    LogCapture& log = log_;
    log.Clear();
    Chip().intBits = 0x80;
    Bytes samples = Samples();
    samples.pop_back();  // total = 4 + 7 + 1 = 12 < 8 + 5
    EXPECT_EQ(Recv(FdtFrame(0x32, 0x1, 0x1, samples)), 1u);
    // A second, good event shows that the first was parsed (and refused).
    EXPECT_EQ(Recv(FdtFrame(0x32, 0x1, 0x1, Samples())), 1u);
    ASSERT_TRUE(events_.WaitFor("fdt", 1, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(EventsOf("fdt").size(), 1u);
    EXPECT_TRUE(log.Contains("bad data, bufSize: 12"));
}

TEST_F(McuReaderTest, FingerEventDuringACommandLeavesTheCommandWaiting) {
    Pending p = Issue(0xA8, 1000, 1000);
    EXPECT_EQ(Recv(FdtFrame(0x32, 0x1, 0x1, Samples())), 1u);
    ASSERT_TRUE(events_.WaitFor("fdt", 1, 2s));
    EXPECT_EQ(Recv(CmdFrame(0xB0, {0xA8, 0x00})), 1u);
    EXPECT_EQ(Recv(CmdFrame(0xA8, {'A', '_'})), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(*p.size, 2u);
}

TEST_F(McuReaderTest, NoticesAnswerRequestsOrRaiseEvents) {
    // Sub-code 5 answers the waiting request with one byte widened to 16 bits.
    Pending p = Issue(0xCA, 0, 1000);
    EXPECT_EQ(Recv(CmdFrame(0xCA, {0x7E})), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    ASSERT_EQ(*p.size, 2u);
    EXPECT_EQ((*p.buffer)[0], 0x7E);
    EXPECT_EQ((*p.buffer)[1], 0x00);
    ASSERT_TRUE(events_.WaitFor("notice", 1, 2s));

    // An interrupt report is unsolicited: it raises the event with the
    // chip's parsed status.
    Chip().intBits = 0x44;
    EXPECT_EQ(Recv(CmdFrame(0xC0, {0x21, 0x43})), 1u);
    ASSERT_TRUE(events_.WaitFor("notice", 2, 2s));
    const Event e = EventsOf("notice")[1];
    EXPECT_EQ(e.bits, 0x1u);
    EXPECT_EQ(e.value, 0x4321u);
    EXPECT_EQ(e.status, 0x44u);
}

TEST_F(McuReaderTest, RepliesReachTheirRequestsAndOtherMessagesLeaveThemWaiting) {
    LogCapture& log = log_;
    log.Clear();
    // Register read: the data without the checksum.
    Pending p = Issue(0x82, 1000, 1000);
    EXPECT_EQ(Recv(CmdFrame(0xB0, {0x82, 0x00})), 1u);
    EXPECT_EQ(Recv(CmdFrame(0x82, {0x0C, 0x01, 0x00, 0x22})), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ(Bytes(p.buffer->begin(), p.buffer->begin() + *p.size), (Bytes{0x0C, 0x01, 0x00, 0x22}));

    // A message of another command is the MCU's own: the request waits on
    // for its reply.
    p = Issue(0xA8, 0, 1000);
    EXPECT_EQ(Recv(CmdFrame(0xA4, {0x01, 0x00})), 1u);
    EXPECT_EQ(p.result.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(Recv(CmdFrame(0xA8, {'V', '1'})), 1u);
    EXPECT_EQ(p.result.get(), 1u);
    EXPECT_EQ((*p.buffer)[1], '1');

    // A message of an unknown group still lets go of the request.
    log.Clear();
    p = Issue(0x70, 0, 300);
    EXPECT_EQ(Recv(CmdFrame(0x70, {1})), 1u);
    EXPECT_EQ(p.result.get(), 0u);
    EXPECT_TRUE(log.Contains("unknow cmd: 0x70"));

    // The TLS connection request raises its event.
    EXPECT_EQ(Recv(CmdFrame(0xD0, {0})), 1u);
    ASSERT_TRUE(events_.WaitFor("tls", 1, 2s));
}

// A request's verdict is final: a reply too long for the buffer, then a
// second message of the command that the dispatcher refuses (a register
// reply without data; an image of five bytes or fewer), must not turn the
// request into a success with the long reply's length. The messages are
// dispatched while the request still waits for its acknowledgement.
TEST_F(McuReaderTest, TooLongVerdictStandsAgainstALaterRefusedReply) {
    struct Case {
        const char* name;
        u16 cmd;
        u16 replyCmd;
        Bytes tooLong;  // data bytes of the first reply
        Bytes refused;  // data bytes of the second, which the dispatcher drops
        u32 expectedLength;
    } cases[] = {
        {"register read", 0x82, 0x82, Bytes(8, 0x5A), {}, 8},
        {"POV image read", 0xD2, 0x20, {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pending p = Issue(c.cmd, 1000, 1000, 4);
        for (const Bytes& data : {c.tooLong, c.refused}) {
            Bytes message = data;
            message.push_back(McuMessageChecksum(static_cast<u8>(c.replyCmd), data.data(), static_cast<u32>(data.size())));
            DataIn* in = DataInMalloc();
            ASSERT_EQ(DataInInit(in, c.replyCmd, static_cast<u32>(message.size()), message.data(),
                                 static_cast<u32>(message.size())),
                      1u);
            _McuParsePackage(ctx_, in);
            DataInFree(in);
        }
        EXPECT_EQ(Recv(CmdFrame(0xB0, {static_cast<u8>(c.cmd), 0x00})), 1u);
        EXPECT_EQ(p.result.get(), 0u);
        EXPECT_EQ(*p.size, c.expectedLength);
        EXPECT_EQ(*p.buffer, Bytes(4, 0));
    }
}

bool WaitLog(const LogCapture& log, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
        if (log.Contains(text)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(McuReaderTest, MissingParsersAndEventsAreNamed) {
    LogCapture& log = log_;
    log.Clear();
    g_stmMcuModule.SetEventCallbacks(ctx_, nullptr, nullptr);
    EXPECT_EQ(Recv(CmdFrame(0xB0, {0x96, 0x02})), 1u);
    EXPECT_EQ(Recv(CmdFrame(0xD0, {0})), 1u);
    EXPECT_TRUE(WaitLog(log, "EvtMcuPowerLost callback func is NULL"));
    EXPECT_TRUE(WaitLog(log, "EvtTlsConn callback func is NULL"));
    // Off the keyboard 0xD2 stays a TLS-group message, and the STM32 table
    // has no POV parser.
    Close();
    Open(0x1234);
    EXPECT_EQ(Recv(CmdFrame(0xD2, {0})), 1u);
    EXPECT_TRUE(WaitLog(log, "ParseTlsPov callback func is NULL"));
}

TEST_F(McuReaderTest, StoppedContextAbandonsMessagesWithoutLeaks) {
    g_stmMcuModule.StopContext(ctx_);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Recv(FdtFrame(0x32, 0x1, 0x1, Samples())), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(EventsOf("fdt").empty());
    // Freeing the context frees what the pool never ran.
}

TEST_F(McuReaderTest, ChipRefusalLosesOnlyThatMessage) {
    Chip().refuseInt = true;
    EXPECT_EQ(Recv(FdtFrame(0x32, 0x1, 0x1, Samples())), 1u);
    std::this_thread::sleep_for(50ms);
    Chip().refuseInt = false;
    EXPECT_EQ(Recv(FdtFrame(0x32, 0x1, 0x1, Samples())), 1u);
    ASSERT_TRUE(events_.WaitFor("fdt", 1, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(EventsOf("fdt").size(), 1u);
}

}  // namespace

// The first MCU driver's frame reader fed directly (no USB): TLS frames with
// and without the plain prefix, with a scripted TLS engine standing in for
// the decryption, and the message checksum rules of this driver.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "common/fp_context.h"
#include "common/wq_mem.h"
#include "common/wq_ringbuf.h"
#include "log_capture.h"
#include "mcu/mcu_context.h"
#include "mcu1/mcu_olbrin.h"
#include "mcu_sim_drv1.h"
#include "mcu_test_support.h"

namespace {

using mcutest::Bytes;
using namespace std::chrono_literals;

// Scripted TLS engine: the handshake state, and a read that takes what the
// reader put into the ring and hands back the scripted plaintext. The
// reader's calls are redirected here at link time (--wrap); the real engine
// stays linked for the rest of the stack.
std::mutex g_tlsMutex;
s32 g_tlsState = 16;
s32 g_readResult = 0;  // 0: the plaintext's length
Bytes g_plain;
Bytes g_drained;
McuContext* g_ctx = nullptr;

}  // namespace

extern "C" s32 __wrap_tlslib_get_state(void) {
    std::lock_guard<std::mutex> lock(g_tlsMutex);
    return g_tlsState;
}

// A failed read asks for a fresh TLS start on the pool; the reader tests
// only check that it is asked for, not a handshake.
extern "C" u32 __wrap_McuStartTls(McuContext*) { return 0; }

extern "C" s32 __wrap_vyx_tls_read(u8* buffer, u16 capacity, u32* state) {
    std::lock_guard<std::mutex> lock(g_tlsMutex);
    *state = static_cast<u32>(g_tlsState);
    u8 tmp[4096];
    const u32 got = RingBufGet(g_ctx->ringBuffer, tmp, sizeof(tmp));
    g_drained.assign(tmp, tmp + got);
    if (g_readResult < 0) return g_readResult;
    const size_t n = std::min<size_t>(g_plain.size(), capacity);
    memcpy(buffer, g_plain.data(), n);
    return static_cast<s32>(n);
}

namespace {

class OlbrinReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = mcutest::MakeConfig(0x5111);
        McuContextParam param;
        memset(&param, 0, sizeof(param));
        param.ioTarget = &target_;
        param.module = &g_olbrinMcuModule;
        param.config = &config_;
        ctx_ = g_olbrinMcuModule.CreateContext(&param);
        ASSERT_NE(ctx_, nullptr);
        g_olbrinMcuModule.SetEventCallbacks(ctx_, &mcutest::EventLog::kTable, &events_);
        g_olbrinMcuModule.SetFp(ctx_, mcutest::TestChipDescriptor(), nullptr);
        mcutest::Chip().intBits = 0x00;
        // A TLS session as the start leaves it.
        ctx_->ringStorage = static_cast<u8*>(galloc0(4096));
        ctx_->ringBuffer = RingBufCreate(ctx_->ringStorage, 4096);
        ctx_->TlsHandshakeEvent = CreateEvent(nullptr, 1, 0);
        ctx_->tlsInited = 1;
        ctx_->tlsConnected = 1;
        std::lock_guard<std::mutex> lock(g_tlsMutex);
        g_ctx = ctx_;
        g_tlsState = 16;
        g_readResult = 0;
        g_plain.clear();
        g_drained.clear();
    }
    void TearDown() override {
        g_olbrinMcuModule.StopContext(ctx_);
        g_olbrinMcuModule.FreeContext(ctx_);
        g_ctx = nullptr;
    }
    u32 Feed(const Bytes& frame) { return g_olbrinMcuInterf.RecvPackage(ctx_, frame.data(), static_cast<u32>(frame.size())); }
    void Script(const Bytes& plain, s32 state = 16, s32 result = 0) {
        std::lock_guard<std::mutex> lock(g_tlsMutex);
        g_plain = plain;
        g_tlsState = state;
        g_readResult = result;
    }
    Bytes Drained() {
        std::lock_guard<std::mutex> lock(g_tlsMutex);
        return g_drained;
    }

    // The log outlives the context: its pool threads log until they are
    // joined.
    LogCapture log_;
    int target_ = 0;
    FpConfig config_;
    McuContext* ctx_ = nullptr;
    mcutest::EventLog events_;
};

TEST_F(OlbrinReaderTest, PrefixedTlsFrameLeadsTheMessageWithFivePlainBytes) {
    // Prefix: four bytes, then the five kept ones; 0xAA first marks a boot
    // image, the command (0x20) is frame byte 5.
    const Bytes prefix = {0x01, 0x20, 0x03, 0x04, 0xAA, 0x51, 0x52, 0x53, 0x54};
    const Bytes record = {0x17, 0x03, 0x03, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes plain = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
    Script(plain);
    const Bytes frame = mcusim::drv1::PrefixedTlsFrame(prefix, record);
    ASSERT_EQ(frame[0], 0xB2);
    ASSERT_EQ(Feed(frame), 1u);
    ASSERT_TRUE(events_.WaitFor("image", 1, 2s));
    // Only the record went to the engine.
    EXPECT_EQ(Drained(), record);
    const mcutest::Event e = events_.Events().front();
    EXPECT_EQ(e.bits, 1u);  // boot image: the first kept prefix byte
    // The image parser sees the message from its sixth byte on: the
    // decrypted bytes behind the five prefix bytes.
    EXPECT_EQ(e.data, plain);
}

TEST_F(OlbrinReaderTest, PlainTlsFrameIsTheDecryptedRecord) {
    const Bytes record = {0x17, 0x03, 0x03, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const Bytes plain = {0x00, 0x01, 0x02, 0x03, 0x04, 0x71, 0x72, 0x73};
    Script(plain);
    Bytes frame = mcusim::wire::TlsFrame(record);
    // The message command is frame byte 5 (inside the record here).
    frame[5] = 0x20;
    const Bytes fed = frame;
    ASSERT_EQ(Feed(fed), 1u);
    ASSERT_TRUE(events_.WaitFor("image", 1, 2s));
    Bytes expectRecord = record;
    expectRecord[1] = 0x20;
    EXPECT_EQ(Drained(), expectRecord);
    const mcutest::Event e = events_.Events().front();
    EXPECT_EQ(e.bits, 0u);
    EXPECT_EQ(e.data, Bytes(plain.begin() + 5, plain.end()));
}

TEST_F(OlbrinReaderTest, HandshakeRecordsOnlyWakeTheHandshake) {
    LogCapture& log = log_;
    Script({}, 5);
    ctx_->tlsConnected = 0;
    const Bytes prefix(9, 0x20);
    const Bytes record = {0x16, 0x03, 0x03, 0x00, 0x01, 0x01};
    ASSERT_EQ(Feed(mcusim::drv1::PrefixedTlsFrame(prefix, record)), 1u);
    EXPECT_EQ(WaitForSingleObject(ctx_->TlsHandshakeEvent, 0), static_cast<u32>(WAIT_OBJECT_0));
    Bytes inRing(RingBufLen(ctx_->ringBuffer));
    RingBufGet(ctx_->ringBuffer, inRing.data(), static_cast<u32>(inRing.size()));
    EXPECT_EQ(inRing, record);
    EXPECT_TRUE(log.Contains("tls handshake package"));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(events_.Events().empty());
}

TEST_F(OlbrinReaderTest, RefusedTlsFrames) {
    struct Case {
        const char* name;
        Bytes frame;
        s32 readResult;
        u32 tlsInited;
        const char* log;
    };
    Bytes shortPrefixed = mcusim::drv1::PrefixedTlsFrame(Bytes(9, 0), {});
    shortPrefixed[1] = 8;  // a prefixed frame shorter than its prefix
    shortPrefixed[3] = static_cast<u8>(0xB2 + 8);
    const Case cases[] = {
        {"failed decryption", mcusim::drv1::PrefixedTlsFrame(Bytes(9, 0x20), {1, 2, 3}), -0x7100, 1,
         "vyx_tls_read failed, error: 0xffff8f00"},
        {"no session", mcusim::drv1::PrefixedTlsFrame(Bytes(9, 0x20), {1, 2, 3}), 0, 0, "tls not inited"},
        {"record beyond the read", [] {
             Bytes f = mcusim::drv1::PrefixedTlsFrame(Bytes(9, 0x20), {1, 2, 3});
             f.pop_back();
             return f;
         }(),
         0, 1, "sub-package is not supported"},
        {"prefix longer than the frame", shortPrefixed, 0, 1, "bad package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture& log = log_;
        log.Clear();
        Script({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 16, c.readResult);
        ctx_->tlsInited = c.tlsInited;
        EXPECT_EQ(Feed(c.frame), 0u);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        RingBufReset(ctx_->ringBuffer);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(events_.Events().empty());
}

TEST_F(OlbrinReaderTest, EveryMessageButTheImageGroupsNeedsItsSum) {
    struct Case {
        const char* name;
        Bytes frame;
        u32 accepted;
        const char* log;
    };
    auto corrupt = [](Bytes f) {
        f.back() ^= 0x5A;
        return f;
    };
    const Case cases[] = {
        {"image with a wrong sum", corrupt(mcusim::wire::CmdFrame(0x20, {0, 1, 2, 3, 4, 5})), 1,
         "recv completed, cmd: 0x20"},
        {"POV reply with a wrong sum", corrupt(mcusim::wire::CmdFrame(0xD2, {1, 2, 3})), 0, "check sum failed"},
        {"POV reply with a good sum keeps its code", mcusim::wire::CmdFrame(0xD2, {1, 2, 3}), 1,
         "recv completed, cmd: 0xd2"},
        {"no-checksum marker is not honoured", mcusim::wire::CmdFrame(0xA0, {1, 2}, false), 0, "check sum failed"},
        {"notice with a good sum", mcusim::wire::CmdFrame(0xC2, {0x00}), 1, "checksum ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture& log = log_;
        log.Clear();
        EXPECT_EQ(Feed(c.frame), c.accepted);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    EXPECT_TRUE(events_.WaitFor("image", 1, 2s));
    EXPECT_TRUE(events_.WaitFor("notice", 1, 2s));
}

}  // namespace

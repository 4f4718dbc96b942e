// The adapter layer's image part: TeeParam, the image parse with its choice
// of frame (the decrypted copy while TLS is up, the message's own sample
// otherwise), the NAV cut and the bounded copy. The TLS link's state and
// its pending copy are scripted here (the adapter's calls are redirected at
// link time).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "chip_model.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "fw_model.h"
#include "log_capture.h"
#include "sensor/fp_impl.h"
#include "sensor/image_sample.h"

namespace {

struct TlsScript {
    s32 state = 0;
    u8* pending = nullptr;  // handed over (and then owned) by the adapter
    u32 pendingLength = 0;
    int takes = 0;
};
TlsScript g_tls;

}  // namespace

extern "C" s32 __wrap_tlslib_get_state(void) { return g_tls.state; }

extern "C" u8* __wrap_TlsPendingTake(const u8*, u32* length) {
    ++g_tls.takes;
    u8* p = g_tls.pending;
    if (length != nullptr) *length = p != nullptr ? g_tls.pendingLength : 0;
    g_tls.pending = nullptr;
    g_tls.pendingLength = 0;
    return p;
}

namespace {

using chipsim::Bytes;
using chipsim::Frame;

Frame TestFrame(int cols, int rows, int seed) { return chipsim::RampFrame(cols, rows, seed); }

Bytes Sample(const FingerPrintInfo* info, const Frame& frame) {
    return chipsim::PackSample(chipsim::LayoutModel(info->chipType, info->imageCols, info->imageRows), frame);
}

// Leaves a decrypted copy pending, as the link's reader does.
void SetPending(const Bytes& bytes) {
    g_tls.pending = static_cast<u8*>(galloc(bytes.size()));
    memcpy(g_tls.pending, bytes.data(), bytes.size());
    g_tls.pendingLength = static_cast<u32>(bytes.size());
}

class TvqImageTest : public ::testing::Test {
protected:
    void SetUp() override { g_tls = TlsScript{}; }
    void TearDown() override {
        gfree(g_tls.pending);
        g_tls = TlsScript{};
        ReleaseTEEParam();
    }
    LogCapture log_;
};

TEST_F(TvqImageTest, ParseRestructuresTheFrameOfTheChipInForce) {
    for (const FingerPrint* fp : {&g_sorvelF, &g_sorvelFn, &g_sorvelH, &g_sorvelG, &g_dunmereHS}) {
        SCOPED_TRACE(fp->Info->name);
        ASSERT_EQ(InitTEEParam(fp->Info), TVQ_OK);
        const Frame frame = TestFrame(fp->Info->imageCols, fp->Info->imageRows, 3);
        const Bytes sample = Sample(fp->Info, frame);
        std::vector<u16> out(frame.size(), 0);
        const u32 bytes = static_cast<u32>(out.size() * 2);
        ASSERT_EQ(TvqFpParseImage(sample.data(), static_cast<u32>(sample.size()), bytes,
                                  reinterpret_cast<u8*>(out.data())),
                  TVQ_OK);
        EXPECT_EQ(out, std::vector<u16>(frame.begin(), frame.end()));
        // A part of the image only, when asked for less.
        std::vector<u16> head(8, 0);
        ASSERT_EQ(TvqFpParseImage(sample.data(), static_cast<u32>(sample.size()), 16, reinterpret_cast<u8*>(head.data())),
                  TVQ_OK);
        EXPECT_EQ(head, std::vector<u16>(frame.begin(), frame.begin() + 8));
    }
}

TEST_F(TvqImageTest, CrcInPlainLittleEndianOrderFails) {
    ASSERT_EQ(InitTEEParam(g_sorvelF.Info), TVQ_OK);
    Bytes sample = Sample(g_sorvelF.Info, TestFrame(108, 88, 1));
    const size_t n = sample.size() - 4;
    const u32 crc = mcufwsim::Crc32Mpeg2(sample.data(), n);
    for (int i = 0; i < 4; ++i) sample[n + static_cast<size_t>(i)] = static_cast<u8>(crc >> (8 * i));
    std::vector<u8> out(108 * 88 * 2, 0xAB);
    EXPECT_EQ(TvqFpParseImage(sample.data(), static_cast<u32>(sample.size()), static_cast<u32>(out.size()), out.data()),
              TVQ_ERR_CRC);
    EXPECT_TRUE(log_.Contains("crc check failed"));
    EXPECT_EQ(out, std::vector<u8>(out.size(), 0xAB));
}

TEST_F(TvqImageTest, ParseRefusesWhatDoesNotFitTheChip) {
    std::vector<u8> out(108 * 88 * 2);
    const Bytes sample = Sample(g_sorvelF.Info, TestFrame(108, 88, 2));
    const u32 n = static_cast<u32>(sample.size());
    // No chip set yet.
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, static_cast<u32>(out.size()), out.data()), TVQ_ERR_INVALID_PARAM);
    ASSERT_EQ(InitTEEParam(g_sorvelF.Info), TVQ_OK);
    EXPECT_EQ(TvqFpParseImage(nullptr, n, 16, out.data()), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, 16, nullptr), TVQ_ERR_INVALID_PARAM);
    // Another chip's size, and more output than the image holds.
    EXPECT_EQ(TvqFpParseImage(sample.data(), n - 1, 16, out.data()), TVQ_ERR_INVALID_PARAM);
    std::vector<u8> big(out.size() + 2);
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, static_cast<u32>(big.size()), big.data()), TVQ_ERR_INVALID_PARAM);
    // A chip of another geometry takes over with buffers of its sizes.
    ASSERT_EQ(InitTEEParam(g_sorvelL.Info), TVQ_OK);
    const Bytes l = Sample(g_sorvelL.Info, TestFrame(132, 112, 2));
    std::vector<u8> lout(132 * 112 * 2, 0x33);
    EXPECT_EQ(TvqFpParseImage(l.data(), static_cast<u32>(l.size()), static_cast<u32>(lout.size()), lout.data()),
              IMAGE_RESTRUCT_NOT_IMPLEMENTED);
    EXPECT_EQ(lout, std::vector<u8>(lout.size(), 0x33));
    EXPECT_EQ(InitTEEParam(nullptr), TVQ_ERR_PARAM_NULL);
}

TEST_F(TvqImageTest, WhileTlsIsUpOnlyTheDecryptedCopyOfTheMessageIsTaken) {
    ASSERT_EQ(InitTEEParam(g_sorvelH.Info), TVQ_OK);
    const Frame frame = TestFrame(80, 64, 5);
    const Bytes sample = Sample(g_sorvelH.Info, frame);
    const u32 n = static_cast<u32>(sample.size());
    const Bytes garbage(n, 0x77);
    std::vector<u16> out(frame.size());
    u8* o = reinterpret_cast<u8*>(out.data());
    const u32 bytes = static_cast<u32>(out.size() * 2);

    // No session: the message's own sample.
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, bytes, o), TVQ_OK);
    EXPECT_EQ(out, std::vector<u16>(frame.begin(), frame.end()));

    // Session up, a copy of the message's length: the copy, whatever the
    // message's bytes.
    g_tls.state = 16;
    SetPending(sample);
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(TvqFpParseImage(garbage.data(), n, bytes, o), TVQ_OK);
    EXPECT_EQ(out, std::vector<u16>(frame.begin(), frame.end()));
    EXPECT_EQ(g_tls.pending, nullptr);

    // Session up, no copy: a plain frame, refused however good it is.
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, bytes, o), TVQ_ERR_REFUSED);
    EXPECT_TRUE(log_.Contains("plain image frame while the TLS link is up, refused"));

    // A copy of another length belongs to another message: refused, and
    // gone (the sanitizer build sees it freed).
    SetPending(Bytes(sample.begin(), sample.end() - 1));
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, bytes, o), TVQ_ERR_REFUSED);
    EXPECT_EQ(g_tls.pending, nullptr);

    // The copy goes whatever becomes of the parse: a bad CRC, bad
    // arguments.
    Bytes broken = sample;
    broken[10] ^= 1;
    SetPending(broken);
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, bytes, o), TVQ_ERR_CRC);
    EXPECT_EQ(g_tls.pending, nullptr);
    SetPending(sample);
    EXPECT_EQ(TvqFpParseImage(nullptr, n, bytes, o), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(g_tls.pending, nullptr);

    // During a handshake the session is not up yet: a plain frame goes.
    g_tls.state = 5;
    EXPECT_EQ(TvqFpParseImage(sample.data(), n, bytes, o), TVQ_OK);
}

TEST_F(TvqImageTest, NavCutFromTheLastImage) {
    ASSERT_EQ(InitTEEParam(g_sorvelF.Info), TVQ_OK);
    const Frame frame = TestFrame(108, 88, 8);
    const Bytes sample = Sample(g_sorvelF.Info, frame);
    std::vector<u8> image(108 * 88 * 2);
    ASSERT_EQ(TvqFpParseImage(sample.data(), static_cast<u32>(sample.size()), static_cast<u32>(image.size()),
                              image.data()),
              TVQ_OK);
    std::vector<u16> nav(108 * 14, 0);
    const u32 navBytes = static_cast<u32>(nav.size() * 2);
    ASSERT_EQ(TvqFpParseNav(nullptr, 0, 108, reinterpret_cast<u8*>(nav.data()), navBytes, 14, 108, 12, 0, 4), TVQ_OK);
    for (int i = 0; i < 14; ++i) {
        ASSERT_EQ(nav[static_cast<size_t>(i * 108)], frame[static_cast<size_t>((12 + 4 * i) * 108)]);
        ASSERT_EQ(nav[static_cast<size_t>(i * 108 + 107)], frame[static_cast<size_t>((12 + 4 * i) * 108 + 107)]);
    }
    // Windows that leave the image, overflow the NAV frame or the caller's
    // buffer are refused.
    u8* o = reinterpret_cast<u8*>(nav.data());
    EXPECT_EQ(TvqFpParseNav(nullptr, 0, 108, o, navBytes, 14, 108, 40, 0, 4), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(TvqFpParseNav(nullptr, 0, 108, o, navBytes, 14, 108, 12, 1, 4), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(TvqFpParseNav(nullptr, 0, 108, o, navBytes, 15, 108, 0, 0, 1), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(TvqFpParseNav(nullptr, 0, 108, o, navBytes - 2, 14, 108, 12, 0, 4), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(TvqFpParseNav(nullptr, 0, 108, nullptr, navBytes, 14, 108, 12, 0, 4), TVQ_ERR_INVALID_PARAM);
    // SorvelG's cut reads its image as lines of 54 pixels.
    ASSERT_EQ(InitTEEParam(g_sorvelG.Info), TVQ_OK);
    const Bytes g = Sample(g_sorvelG.Info, TestFrame(176, 54, 1));
    std::vector<u8> gimage(176 * 54 * 2);
    ASSERT_EQ(TvqFpParseImage(g.data(), static_cast<u32>(g.size()), static_cast<u32>(gimage.size()), gimage.data()),
              TVQ_OK);
    std::vector<u8> gnav(16 * 54 * 2);
    EXPECT_EQ(TvqFpParseNav(nullptr, 0, 54, gnav.data(), static_cast<u32>(gnav.size()), 54, 16, 0, 0, 3), TVQ_OK);
    EXPECT_EQ(memcmp(gnav.data(), gimage.data(), 32), 0);
}

TEST_F(TvqImageTest, CopyOnlyWhatFits) {
    const u8 src[4] = {1, 2, 3, 4};
    u8 dst[4] = {0, 0, 0, 0};
    EXPECT_EQ(TvqCopyData(src, 4, dst, 3), TVQ_ERR_NO_ROOM);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(TvqCopyData(src, 4, dst, 4), TVQ_OK);
    EXPECT_EQ(memcmp(src, dst, 4), 0);
    EXPECT_EQ(TvqCopyData(nullptr, 4, dst, 4), TVQ_ERR_INVALID_PARAM);
    EXPECT_EQ(TvqCopyData(src, 0, dst, 0), TVQ_OK);
}

}  // namespace

// HV-series OTP records: the decoders against records whose bytes are set
// here by the layout (expected values worked out by hand), the CRC-8
// checks of both layouts, and the register lists and DAC slots the two
// modules build from them (no device).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "IoStub/io_stub.h"
#include "chip_hv_otp.h"
#include "chip_otp.h"
#include "common/wq_mem.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "sensor/SorvelHvSeries/hv_module.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fp_impl.h"
#include "sensor/fdt_touch.h"
#include "sensor/fp_mcu.h"

namespace {

using fseriestest::Bytes;
using fseriestest::RegIn;

// A record of calibration bytes with the named bytes set.
Bytes Record(size_t size, std::initializer_list<std::pair<int, u8>> set) {
    Bytes o(size);
    // The filler rises by 3 from 0x11 and stays non-zero up to byte 63 (0x11 + 189 = 0xCE), so a
    // decoder that reads a byte outside its layout picks up a value the expected results do not
    // allow for.
    for (size_t i = 0; i < size; ++i) o[i] = static_cast<u8>(0x11 + i * 3);
    // Bytes the decoders read are 0 unless named.
    for (int i : {17, 22, 23, 26, 27, 31, 32, 33, 40, 41, 42, 43, 44, 45, 46}) {
        // Indexes from 32 up exist only in the 64-byte record, so the same list serves both sizes.
        if (static_cast<size_t>(i) < size) o[static_cast<size_t>(i)] = 0;
    }
    // The named bytes go in last and win over both the filler and the zeros. There is no bounds
    // check here: an index must be below size.
    for (const auto& [at, v] : set) o[static_cast<size_t>(at)] = v;
    return o;
}

// ---- SorvelFnHv's 32-byte record ----------------------------------------------------------------

TEST(HvOtpDecode, FnHvTcodeDiffAndDacs) {
    // One record with the values it must decode to. tcode is byte 23 plus 1, and 0 when that byte
    // is 0: 0x80 gives 0x81, and 0xFF gives 0x100, which needs more than eight bits. dacH and dacL
    // are the values of DAC 0, ninth bit included.
    struct Case {
        const char* name;
        Bytes otp;
        u16 tcode, diff, fifth, dacH, dacL;
    };
    // k = (b17 & 0x3E) >> 1; t = (k + 5) * 50; diff = t / 48; fifth = (t / 16 * 2) / 10.
    const Case cases[] = {
        {"no difference code: DAC defaults", Record(32, {{23, 0x80}, {22, 0x12}, {31, 0x34}}), 0x81, 0, 0, 151, 208},
        {"k 9 with both ninth bits", Record(32, {{17, 0x53}, {22, 0xA2}, {31, 0xC4}, {23, 0x80}}), 0x81, 14, 8, 0x1A2,
         0x1C4},
        {"k 9 without ninth bits", Record(32, {{17, 0x12}, {22, 0xA2}, {31, 0xC4}}), 0, 14, 8, 0x0A2, 0x0C4},
        {"dac_h byte 0: defaults", Record(32, {{17, 0x53}, {31, 0xC4}, {23, 0xFF}}), 0x100, 14, 8, 151, 208},
        {"dac_l byte 0: defaults", Record(32, {{17, 0x53}, {22, 0xA2}}), 0, 14, 8, 151, 208},
        {"k 31", Record(32, {{17, 0x3E}, {22, 1}, {31, 2}}), 0, 37, 22, 0x001, 0x002},
        {"k 1", Record(32, {{17, 0x02}, {22, 1}, {31, 2}}), 0, 6, 3, 0x001, 0x002},
    };
    // Worked for byte 17 = 0x53: 0x53 & 0x3E is 0x12, so k is 9 and t is 14 * 50 = 700. Then diff
    // is 700 / 48 = 14, and fifth is 700 / 16 = 43, doubled to 86, divided by 10 = 8. The
    // divisions truncate in that order; regrouping them can change the result.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The outputs start at values no case expects, so one the decoder leaves unwritten fails
        // the comparison.
        u16 tcode = 0xEEEE, diff = 0xEEEE, fifth = 0xEEEE;
        u16 dacH[4] = {9, 9, 9, 9}, dacL[4] = {9, 9, 9, 9};
        ASSERT_EQ(_SorvelHvSerGetTcodeAndDiffFromOtp(k.otp.data(), 32, &tcode, &diff, dacH, dacL, &fifth), 1u);
        EXPECT_EQ(tcode, k.tcode);
        EXPECT_EQ(diff, k.diff);
        EXPECT_EQ(fifth, k.fifth);
        EXPECT_EQ(dacH[0], k.dacH);
        EXPECT_EQ(dacL[0], k.dacL);
        // This record describes only DAC 0, yet the decoder must clear the other three entries of
        // both arrays. The OR is 0 only when both are 0.
        for (int i = 1; i < 4; ++i) EXPECT_EQ(dacH[i] | dacL[i], 0) << i;
    }
}

TEST(HvOtpDecode, HuHvTcodeDiffFlagAndFourDacs) {
    // This decoder needs a context because it stores the capture flag there and has no output
    // parameter for it.
    fseriestest::Context c(&g_sorvelHuHv);
    // Expected results for one 64-byte record. diff has to come out of two outputs, the difference
    // and the touch difference, and flag is read back from the context.
    struct Case {
        const char* name;
        Bytes otp;
        u16 tcode, diff, fdtTcode;
        u32 flag;
        u16 dacH[4], dacL[4];
    };
    // b23 = flag | ninth dac_l | k << 1 | ninth dac_h; diff = ((k + 1) * 16) / 48.
    const Case cases[] = {
        {"second source of DAC 0",
         Record(64, {{23, 0xE9}, {26, 0x50}, {33, 0xD0}, {27, 0x48}, {32, 0x70}}),
         0x90, 7, 0x70, 1, {0x150, 0, 0, 0}, {0x1D0, 0, 0, 0}},
        {"first source only",
         Record(64, {{17, 0x41}, {22, 0x11}, {31, 0x22}, {23, 0x28}}),
         0, 7, 0, 0, {0x111, 0, 0, 0}, {0x122, 0, 0, 0}},
        {"the second source overrides the first",
         Record(64, {{17, 0x41}, {22, 0x11}, {31, 0x22}, {23, 0x02}, {26, 0x33}, {33, 0x44}}),
         0, 0, 0, 0, {0x033, 0, 0, 0}, {0x044, 0, 0, 0}},
        {"neither source", Record(64, {{17, 0x41}, {22, 0x11}, {23, 0x02}, {26, 0x33}}), 0, 0, 0, 0, {0, 0, 0, 0},
         {0, 0, 0, 0}},
        // b40 = 0xEA: offset 3, dac_l ninth bits 0, 1, 0, dac_h ninth bits 1, 0, 1; DAC 3's dac_h byte is 0.
        {"DACs 1 to 3",
         Record(64, {{40, 0xEA}, {41, 0x31}, {42, 0x32}, {43, 0x33}, {44, 0x44}, {45, 0x45}}),
         0, 0, 0, 0, {0, 0x144, 0x045, 0}, {0, 0x031, 0x132, 0}},
        {"no ninth-bit byte: no DACs 1 to 3",
         Record(64, {{41, 0x31}, {42, 0x32}, {43, 0x33}, {44, 0x44}, {45, 0x45}, {46, 0x46}}),
         0, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    // Worked for byte 23 = 0xE9, binary 1110 1001: the flag is 1, the ninth dac_l bit 1, k is
    // 10100 = 20 and the ninth dac_h bit 1. So diff is 21 * 16 / 48 = 7, dac_h is 0x100 + 0x50 =
    // 0x150 and dac_l is 0x100 + 0xD0 = 0x1D0. A DAC counts only when both of its low bytes are
    // non-zero; otherwise both values stay 0.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // 7 is neither flag value, so the decoder has to store a clear flag as well as a set one.
        c.ctx->captureRegFlag = 7;
        u16 tcode, diff, touchDiff, fdtTcode;
        u16 dacH[4], dacL[4];
        ASSERT_EQ(_SorvelHvSerHuGetTcodeAndDiffFromOtp(c.ctx, k.otp.data(), 64, &tcode, &diff, dacH, dacL, &touchDiff,
                                                       &fdtTcode),
                  1u);
        EXPECT_EQ(tcode, k.tcode);
        EXPECT_EQ(diff, k.diff);
        EXPECT_EQ(touchDiff, k.diff);
        EXPECT_EQ(fdtTcode, k.fdtTcode);
        EXPECT_EQ(c.ctx->captureRegFlag, k.flag);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dacH[i], k.dacH[i]) << i;
            EXPECT_EQ(dacL[i], k.dacL[i]) << i;
        }
    }
}

// A k of 0 means no difference code, and the decoders then give fixed deltas (13, 11, 200, 40)
// instead of the formula's result. For FnHv the formula would give 5 * 50 / 48 = 5. The up delta
// is the down delta less 2, held at 0 when that would go below zero.
TEST(HvOtpDecode, DeltasAndOffset) {
    struct Case {
        const char* name;
        bool hu;
        u8 code;  // the difference byte (b17 or b23)
        u16 down, up, image, nav;
    };
    const Case cases[] = {
        {"FnHv k 9", false, 0x12, 14, 12, 200, 56},  // (14 * 50) / 48, (k + 5) * 4
        {"FnHv k 0", false, 0xC1, 13, 11, 200, 40},
        {"FnHv k 31", false, 0x3E, 37, 35, 200, 144},
        {"HuHv k 20", true, 0x28, 7, 5, 200, 26},  // (21 * 16) / 48, (21 * 128) / 100
        {"HuHv k 0", true, 0x81, 13, 11, 200, 40},
        // A down delta below 2 leaves the up delta at 0 (not 0xFFFE).
        {"HuHv k 1", true, 0x02, 0, 0, 200, 2},
        {"HuHv k 2", true, 0x04, 1, 0, 200, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each layout keeps its difference code in its own byte, and Record leaves the other
        // layout's byte at 0. A decoder reading the wrong one would see k 0 and return the fixed
        // deltas.
        const Bytes otp = Record(k.hu ? 64 : 32, {{k.hu ? 23 : 17, k.code}});
        u16 down, up, image, nav;
        const u32 ok = k.hu ? _SorvelHvSerHuGetDeltaValFromOtp(otp.data(), 64, &down, &up, &image, &nav)
                            : _SorvelHvSerGetDeltaValFromOtp(otp.data(), 32, &down, &up, &image, &nav);
        ASSERT_EQ(ok, 1u);
        EXPECT_EQ(down, k.down);
        EXPECT_EQ(up, k.up);
        EXPECT_EQ(image, k.image);
        EXPECT_EQ(nav, k.nav);
    }
    LogCapture log;
    // The offset is the top two bits of the chosen byte: 0xBF is binary 10 11 1111 and gives 2
    // although the six lower bits are all set, and 0x40 gives 1.
    const Bytes otp = Record(64, {{40, 0xBF}, {63, 0x40}});
    u8 offset = 9;
    ASSERT_EQ(_SorvelHvSerHuGetFdtOffsetFromOtp(otp.data(), 64, 40, &offset), 1u);
    EXPECT_EQ(offset, 2);
    EXPECT_TRUE(log.Contains("fdt offset: 2"));
    ASSERT_EQ(_SorvelHvSerHuGetFdtOffsetFromOtp(otp.data(), 64, 63, &offset), 1u);
    EXPECT_EQ(offset, 1);
    // Index 64 is one past the last byte. The next call has a good index but a record one byte
    // short, and is refused too.
    EXPECT_EQ(_SorvelHvSerHuGetFdtOffsetFromOtp(otp.data(), 64, 64, &offset), 0u);
    EXPECT_EQ(_SorvelHvSerHuGetFdtOffsetFromOtp(otp.data(), 63, 40, &offset), 0u);
}

TEST(HvOtpDecode, ShortRecordsAndMissingOutputsAreRefusedWithZeroedOutputs) {
    LogCapture log;
    fseriestest::Context c(&g_sorvelHuHv);
    // The buffer holds 64 bytes with plausible codes for both layouts, so the refusals below come
    // from the length or the null pointer passed, not from the contents.
    const Bytes otp = Record(64, {{17, 0x53}, {22, 0xA2}, {31, 0xC4}, {23, 0xE9}, {26, 1}, {33, 1}});
    u16 tcode = 9, diff = 9, fifth = 9, touch = 9, fdt = 9;
    u16 dacH[4] = {9, 9, 9, 9}, dacL[4] = {9, 9, 9, 9};
    EXPECT_EQ(_SorvelHvSerGetTcodeAndDiffFromOtp(otp.data(), 31, &tcode, &diff, dacH, dacL, &fifth), 0u);
    // The refused call must still overwrite the 9s set above, so a caller that ignores the result
    // sees zeros and no stale values. The OR checks several outputs at once.
    EXPECT_EQ(tcode | diff | fifth | dacH[0] | dacL[3], 0);
    EXPECT_EQ(_SorvelHvSerGetTcodeAndDiffFromOtp(otp.data(), 32, &tcode, &diff, dacH, nullptr, &fifth), 0u);
    EXPECT_EQ(_SorvelHvSerHuGetTcodeAndDiffFromOtp(c.ctx, otp.data(), 63, &tcode, &diff, dacH, dacL, &touch, &fdt), 0u);
    EXPECT_EQ(_SorvelHvSerHuGetTcodeAndDiffFromOtp(c.ctx, nullptr, 64, &tcode, &diff, dacH, dacL, &touch, &fdt), 0u);
    u16 down = 9, up = 9, image = 9, nav = 9;
    EXPECT_EQ(_SorvelHvSerGetDeltaValFromOtp(otp.data(), 16, &down, &up, &image, &nav), 0u);
    EXPECT_EQ(down | up | image | nav, 0);
    // Byte 23, which holds the difference code, lies within these 32 bytes. The decoder still
    // wants the full 64-byte record.
    EXPECT_EQ(_SorvelHvSerHuGetDeltaValFromOtp(otp.data(), 32, &down, &up, &image, &nav), 0u);
    EXPECT_TRUE(log.Contains("invalid param"));
}

// ---- the checks -----------------------------------------------------------------------------------

TEST(HvOtpCheck, CrcToByte25AndByte30) {
    LogCapture log;
    // What differs between the two checks: a valid record, the position of its check byte and the
    // function that verifies it. Both functions take the record and its length, so one loop can
    // drive them.
    struct Layout {
        const char* name;
        Bytes good;
        int checkByte;
        u32 (*check)(const u8*, u32);
    };
    const Layout layouts[] = {
        {"FnHv", chipsim::OtpSorvelFnHv({}), 25, CheckSensorOtpHV},
        {"HuHv", chipsim::OtpSorvelHuHv({}), 30, CheckSensorOtpHuHv},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const u32 size = static_cast<u32>(l.good.size());
        // The check byte is the CRC-8 of every other byte, in order.
        Bytes manual = l.good;
        std::vector<int> others;
        for (int i = 0; i < static_cast<int>(size); ++i) {
            if (i != l.checkByte) others.push_back(i);
        }
        // The CRC is worked out here bit by bit, apart from the code under test: polynomial 0x07,
        // start value 0, highest bit first, and the result inverted at the end.
        u8 crc = 0;
        for (int i : others) {
            crc ^= manual[static_cast<size_t>(i)];
            for (int b = 0; b < 8; ++b) crc = static_cast<u8>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        // An assertion, because the rest of the loop means nothing if the simulator's record does
        // not carry this CRC.
        ASSERT_EQ(static_cast<u8>(crc ^ 0xFF), l.good[static_cast<size_t>(l.checkByte)]);
        // The log still holds the previous layout's messages, which would satisfy the search for
        // the success text.
        log.Clear();
        EXPECT_EQ(l.check(l.good.data(), size), 1u);
        EXPECT_TRUE(log.Contains("check otp suc"));
        // Any changed byte, the check byte's neighbours and itself included, fails it.
        for (int at : {0, l.checkByte - 1, l.checkByte, l.checkByte + 1, static_cast<int>(size) - 1}) {
            Bytes bad = l.good;
            // One bit is flipped, and a CRC-8 detects any single-bit change, so the refusal does
            // not depend on the record's contents.
            bad[static_cast<size_t>(at)] ^= 0x10;
            EXPECT_EQ(l.check(bad.data(), size), 0u) << at;
        }
        EXPECT_TRUE(log.Contains("check otp failed"));
        EXPECT_EQ(l.check(l.good.data(), size - 1), 0u);
        EXPECT_TRUE(log.Contains("invalid param, otp size: " + std::to_string(size - 1)));
        EXPECT_EQ(l.check(nullptr, size), 0u);
    }
    // The modules' slot: "invalid param" for a missing record, " -->failed" for a bad one.
    fseriestest::Context fn(&g_sorvelFnHv);
    Bytes otp = chipsim::OtpSorvelFnHv({});
    EXPECT_EQ(fn.F().FpCheckOtp(fn.ctx, otp.data(), 32), 1u);
    otp[3] ^= 1;
    log.Clear();
    EXPECT_EQ(fn.F().FpCheckOtp(fn.ctx, otp.data(), 32), 0u);
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_EQ(fn.F().FpCheckOtp(fn.ctx, otp.data(), 0), 0u);
    fseriestest::Context hu(&g_sorvelHuHv);
    Bytes huOtp = chipsim::OtpSorvelHuHv({});
    EXPECT_EQ(hu.F().FpCheckOtp(hu.ctx, huOtp.data(), 64), 1u);
    EXPECT_EQ(hu.F().FpCheckOtp(hu.ctx, nullptr, 64), 0u);
}

// ---- the modules' register lists ------------------------------------------------------------------

struct BuiltList {
    Bytes list;
    bool ok = false;
};

// Builds a register list through the module's own slot. The call also stores the decoded values in
// the context, which is why the tests read c.ctx afterwards. The module allocates the buffer and
// the caller owns it, so it is copied before gfree releases it.
BuiltList Build(fseriestest::Context& c, const Bytes& otp) {
    u8* list = nullptr;
    u32 size = 0;
    BuiltList out;
    out.ok = c.F().FpGetChipConfig(c.ctx, otp.data(), static_cast<u32>(otp.size()), &list, &size) == 1u;
    if (list != nullptr) out.list.assign(list, list + size);
    gfree(list);
    return out;
}

TEST(HvModules, FnHvListFromItsOtp) {
    fseriestest::Context c(&g_sorvelFnHv);
    const Bytes defaults(g_sorvelFnHvConfig.list, g_sorvelFnHvConfig.list + 256);
    // k 9, tcode 0x81, its own DACs dac_h 0x1A2, dac_l 0x0C4.
    BuiltList b = Build(c, chipsim::OtpSorvelFnHv({}));
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(b.list.size(), 256u);
    EXPECT_TRUE(fseriestest::ChecksumHolds(b.list.data(), 256));
    EXPECT_EQ(b.list[0], 64);
    EXPECT_EQ(c.ctx->tcode, 0x81);
    EXPECT_EQ(c.ctx->fdtDiff, 14);
    EXPECT_EQ(c.ctx->touchDiff, 8);
    // The context's names do not match the record's: otpDacH takes dac_h, while dacHigh takes
    // dac_l.
    EXPECT_EQ(c.ctx->otpDacH[0], 0x1A2);
    EXPECT_EQ(c.ctx->dacHigh[0], 0x0C4);
    EXPECT_EQ(c.ctx->fdtDeltaDown, 14);
    EXPECT_EQ(c.ctx->fdtDeltaUp, 12);
    EXPECT_EQ(c.ctx->imageDelta, 200);
    EXPECT_EQ(c.ctx->navDelta, 56);
    for (int section : {2, 3, 4}) EXPECT_EQ(RegIn(b.list.data(), 256, section, 0x005C), 0x81) << section;
    // The difference goes in the high byte and 0x80 stays in the low one: 14 * 256 + 128 = 0x0E80.
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x0082), 14 * 256 + 0x80);
    // dac_l sits four bits up with 8 in the low four bits: 0xC4 becomes 0xC48. Sections 2 and 3
    // must carry the same value.
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x0220), 0xC4 * 16 + 8);
    EXPECT_EQ(RegIn(b.list.data(), 256, 3, 0x0220), 0xC4 * 16 + 8);
    // Nothing else changed.
    size_t changed = 0;
    for (size_t i = 1; i < 254; ++i) changed += b.list[i] != defaults[i] ? 1 : 0;
    // Six 16-bit registers are written: the tcode in three sections, 0x0082 once and 0x0220 twice.
    // That is at most 12 bytes, and fewer when a new byte equals the default. Byte 0 and the last
    // two bytes are left out of the count.
    EXPECT_LE(changed, 12u);

    // Without its own DACs (dac_l byte 0: the defaults 151 and 208) the DAC
    // registers keep the list's values; without a tcode the tcodes too.
    chipsim::FnHvOtp plain;
    // Only the ninth bit is set, so the low byte is 0. That byte alone decides that the record has
    // no DACs of its own.
    plain.dacL = 0x100;
    plain.tcode = 0;
    // The same context is used again, so this build must also replace the values the first one
    // stored there.
    b = Build(c, chipsim::OtpSorvelFnHv(plain));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(c.ctx->dacHigh[0], 208);
    EXPECT_EQ(c.ctx->otpDacH[0], 151);
    EXPECT_EQ(c.ctx->tcode, 0);
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x0220), RegIn(defaults.data(), 256, 2, 0x0220));
    EXPECT_EQ(RegIn(b.list.data(), 256, 3, 0x0220), RegIn(defaults.data(), 256, 3, 0x0220));
    EXPECT_EQ(RegIn(b.list.data(), 256, 4, 0x005C), RegIn(defaults.data(), 256, 4, 0x005C));
    EXPECT_TRUE(fseriestest::ChecksumHolds(b.list.data(), 256));
}

TEST(HvModules, HuHvListFromItsOtp) {
    fseriestest::Context c(&g_sorvelHuHv);
    const Bytes defaults(g_sorvelHuHvConfig.list, g_sorvelHuHvConfig.list + 256);
    BuiltList b = Build(c, chipsim::OtpSorvelHuHv({}));
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(fseriestest::ChecksumHolds(b.list.data(), 256));
    EXPECT_EQ(b.list[0], 112);
    EXPECT_EQ(c.ctx->tcode, 0x90);
    EXPECT_EQ(c.ctx->fdtDiff, 7);
    EXPECT_EQ(c.ctx->touchDiff, 7);
    EXPECT_EQ(c.ctx->fdtTcode, 0x70);
    EXPECT_EQ(c.ctx->captureRegFlag, 1u);
    const u16 dacH[4] = {0x150, 0x160, 0x170, 0x180};
    const u16 dacL[4] = {0x0D0, 0x1D1, 0x0D2, 0x1D3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.ctx->otpDacH[i], dacH[i]) << i;
        EXPECT_EQ(c.ctx->dacHigh[i], dacL[i]) << i;
    }
    // Unlike FnHv, which writes one tcode to sections 2, 3 and 4, this module puts the tcode in
    // section 4 and the finger-detect tcode in section 2, and leaves section 3 as in the default
    // list.
    EXPECT_EQ(RegIn(b.list.data(), 256, 4, 0x005C), 0x90);
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x005C), 0x70);
    EXPECT_EQ(RegIn(b.list.data(), 256, 3, 0x005C), RegIn(defaults.data(), 256, 3, 0x005C));
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x0082), 7 * 256 + 0x80);
    // The finger-detect offset is added to the register's value: 0x1406 + 2 = 0x1408.
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x0056), 0x1406 + 2);
    // The details: otpDacH0 in place of the four dac_h values.
    OtpDetails d;
    // The fill makes the zeros expected in otpDacH[1] to [3] prove that the call wrote them. The
    // context itself holds non-zero values there.
    memset(&d, 0xEE, sizeof(d));
    ASSERT_EQ(c.F().FpGetOtpDetails(c.ctx, &d), 1u);
    EXPECT_EQ(d.fdtDiff, 7);
    EXPECT_EQ(d.tcode, 0x90);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.dacHigh[i], dacL[i]) << i;
    EXPECT_EQ(d.otpDacH[0], 0x150);
    EXPECT_EQ(d.otpDacH[1] | d.otpDacH[2] | d.otpDacH[3], 0);

    // Offset bits clear: register 0x0056 as in the default list; no
    // finger-detect tcode: section 2's tcode kept.
    chipsim::HuHvOtp plain;
    plain.fdtOffset = 0;
    plain.fdtTcode = 0;
    plain.captureFlag = false;
    b = Build(c, chipsim::OtpSorvelHuHv(plain));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x0056), RegIn(defaults.data(), 256, 2, 0x0056));
    EXPECT_EQ(RegIn(b.list.data(), 256, 2, 0x005C), RegIn(defaults.data(), 256, 2, 0x005C));
    // The first build set this flag to 1 in the same context, so a clear bit in the record has to
    // reset it.
    EXPECT_EQ(c.ctx->captureRegFlag, 0u);
}

TEST(HvModules, ListArgumentsAndFnHvDetails) {
    LogCapture log;
    fseriestest::Context c(&g_sorvelFnHv);
    const Bytes otp = chipsim::OtpSorvelFnHv({});
    u8* list = nullptr;
    u32 size = 0;
    EXPECT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 32, nullptr, &size), 0u);
    EXPECT_TRUE(log.Contains("out buffer is NULL"));
    EXPECT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 0, &list, &size), 0u);
    EXPECT_EQ(c.F().FpGetChipConfig(nullptr, otp.data(), 32, &list, &size), 0u);
    EXPECT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 16, &list, &size), 0u);  // too short to decode
    // The refused calls that were given this pointer must leave it null, so a caller has nothing
    // to free after a refusal.
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 32, &list, &size), 1u);
    gfree(list);
    OtpDetails d;
    // The details come from what the successful FpGetChipConfig call above left in the context, so
    // that call has to come first.
    ASSERT_EQ(c.F().FpGetOtpDetails(c.ctx, &d), 1u);
    EXPECT_EQ(d.fdtDiff, 14);
    EXPECT_EQ(d.tcode, 0x81);
    EXPECT_EQ(d.dacHigh[0], 0x0C4);
    EXPECT_EQ(d.otpDacH[0], 0x1A2);
    EXPECT_EQ(c.F().FpGetOtpDetails(c.ctx, nullptr), 0u);
}

// ---- the modules' DAC slots and the slots they leave empty ---------------------------------------

TEST(HvModules, HuHvDacsLiveInTheContext) {
    LogCapture log;
    fseriestest::Context c(&g_sorvelHuHv);
    const u16 otpH[4] = {0x150, 0x160, 0x170, 0x180};
    const u16 high[4] = {100, 200, 300, 400};
    memcpy(c.ctx->otpDacH, otpH, sizeof(otpH));
    memcpy(c.ctx->dacHigh, high, sizeof(high));
    struct Case {
        u32 purpose;
        bool ok;
        u16 dac[4];
    };
    // Purpose 1 adds 26 to each dacHigh value, purpose 2 takes 26 away and purpose 3 uses it
    // unchanged. The cases share one context and their order matters: the refused purpose 9 must
    // leave the 126, 226, 326, 426 set just before it.
    const Case cases[] = {
        {1, true, {126, 226, 326, 426}}, {2, true, {74, 174, 274, 374}}, {0, true, {74, 174, 274, 374}},
        {3, true, {100, 200, 300, 400}}, {1, true, {126, 226, 326, 426}}, {9, false, {126, 226, 326, 426}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.purpose);
        // The request's own values 1 to 4 appear in no expected result: the DACs are worked out
        // from the context, not from the request.
        DacRequest r{k.purpose, {1, 2, 3, 4}, 0};
        EXPECT_EQ(c.F().FpSetRegDac(c.ctx, 4, &r), k.ok ? 1u : 0u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.ctx->dac[i], k.dac[i]) << i;
    }
    EXPECT_TRUE(log.Contains("invalid param: 09"));
    DacRequest r{1, {0, 0, 0, 0}, 0};
    EXPECT_EQ(c.F().FpSetRegDac(c.ctx, 0, &r), 0u);
    // Raise then lower is back at dacHigh.
    ASSERT_EQ(c.F().FpSetRegDac(c.ctx, 4, &r), 1u);
    r.purpose = 2;
    ASSERT_EQ(c.F().FpSetRegDac(c.ctx, 4, &r), 1u);
    // 100 - 26 = 74; a step down from the raised 126 would have given 100.
    EXPECT_EQ(c.ctx->dac[0], 74);  // each purpose works from dacHigh

    u16 out[4] = {0, 0, 0, 0};
    for (u32 purpose : {0u, 1u, 2u}) {
        ASSERT_EQ(c.F().FpGetDacByPurpose(c.ctx, purpose, out), 1u);
        // Purpose 0 reads otpDacH, 1 the current dac and 2 dacHigh. The three arrays differ at
        // this point, so a mixed-up source shows.
        const u16* expected = purpose == 0 ? otpH : purpose == 1 ? c.ctx->dac : high;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], expected[i]) << purpose << ":" << i;
    }
    u16 untouched[4] = {7, 7, 7, 7};
    // An unknown purpose still returns 1 and leaves the output alone, so a caller cannot tell from
    // the result that the values were filled in.
    ASSERT_EQ(c.F().FpGetDacByPurpose(c.ctx, 5, untouched), 1u);
    EXPECT_EQ(untouched[0], 7);
    EXPECT_TRUE(log.Contains("Purpose: 5"));

    u16 current[4] = {0, 0, 0, 0};
    // This call does more than read: it sets dac back to dacHigh, so the 74 left by the lowering
    // above becomes 100 again, and returns the same values.
    ASSERT_EQ(c.F().FpGetRegDac(c.ctx, 4, current), 1u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.ctx->dac[i], high[i]);
        EXPECT_EQ(current[i], high[i]);
    }
    EXPECT_TRUE(log.Contains("current dac value: 0x64 0xc8 0x12c 0x190"));
    EXPECT_EQ(c.F().FpGetRegDac(c.ctx, 0, current), 0u);
    EXPECT_EQ(c.F().FpGetRegDac(c.ctx, 4, nullptr), 0u);
}

TEST(HvModules, SlotsOfBothModules) {
    LogCapture log;
    for (const FingerPrint* fp : {&g_sorvelFnHv, &g_sorvelHuHv}) {
        SCOPED_TRACE(fp->Info->name);
        fseriestest::Context c(fp);
        const FpInterf& f = c.F();
        EXPECT_EQ(f.FpGetImage, FpGetImageStub);
        EXPECT_EQ(f.FpGetImageHv, SorvelHvSerMcuGetImage);
        EXPECT_EQ(f.FpGetFdtManualBase, SorvelHvSerMcuGetFdtManualBase);
        EXPECT_EQ(f.FpCalcFdtUpBase, SorvelHvSerCalcFdtUpBase);
        EXPECT_EQ(f.FpCalcFdtDownBase, SorvelHvSerCalcFdtDownBase);
        EXPECT_EQ(f.FpGetImageForMP, SorvelHvSerMcuGetImageForMP);
        log.Clear();
        FdtInitParam p;
        EXPECT_EQ(f.FpGetFdtInitParam(c.ctx, &p), 0u);
        EXPECT_TRUE(log.Contains("not implemented"));
        u8 nav[16];
        EXPECT_EQ(f.FpGetNavBase(c.ctx, nav, sizeof(nav)), 0u);
        u16 delta = 0xEEEE;
        EXPECT_EQ(f.FpGetFdtDelta(c.ctx, &delta), 0u);
        // The slot returns 0 and must not touch the caller's value.
        EXPECT_EQ(delta, 0xEEEE);
    }
    // FnHv takes its finger-detect switch and DAC slots from shared functions, while HuHv has
    // switch functions of its own. Swapping them would use the wrong sequence for the module.
    EXPECT_EQ(g_sorvelFnHv.Interf->FpSwitchToFdtDown, FpMcuSwitchToFdtDown);
    EXPECT_EQ(g_sorvelFnHv.Interf->FpSetRegDac, SorvelSetRegDac);
    EXPECT_EQ(g_sorvelFnHv.Interf->FpGetRegDac, SorvelGetRegDac);
    EXPECT_EQ(g_sorvelHuHv.Interf->FpSwitchToFdtDown, HuHvSwitchToFdtDown);
    EXPECT_EQ(g_sorvelHuHv.Interf->FpSwitchToFdtUp, HuHvSwitchToFdtUp);
    // SorvelFnHv's DAC by purpose: dacHigh[0] whatever the purpose.
    fseriestest::Context fn(&g_sorvelFnHv);
    fn.ctx->dacHigh[0] = 0xC4;
    for (u32 purpose : {0u, 1u, 2u, 7u}) {
        // A single u16 is enough for this module, which writes one value. HuHv's slot fills four,
        // so code that serves both needs room for four.
        u16 v = 0;
        ASSERT_EQ(fn.F().FpGetDacByPurpose(fn.ctx, purpose, &v), 1u);
        EXPECT_EQ(v, 0xC4);
    }
}

}  // namespace

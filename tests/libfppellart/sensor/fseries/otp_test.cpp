// OTP records of the F series: every acceptance path of every chip's check
// (records built from the layouts, chip_otp.h), each failing step with its
// message, the decoded tcode, difference, offset and DACs, and how the
// modules' register lists take them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_otp.h"
#include "common/wq_mem.h"
#include "fseries_test_util.h"
#include "log_capture.h"
#include "sensor/chip_config.h"
#include "sensor/fp_impl.h"
#include "sensor/fp_mcu.h"
#include "sensor/fp_otp.h"
#include "sensor/fp_series.h"

namespace {

using chipsim::Crc8;
using chipsim::Otp32Path;
using fseriestest::Bytes;
using fseriestest::Context;
using fseriestest::RegIn;

// A module's register list built from an OTP, with its context.
struct Built {
    // Ties one context to the list built for it. A test edits the raw record first, calls Run,
    // then reads the context and the list. The destructor releases the list.
    explicit Built(const FingerPrint* fp) : c(fp) {}
    ~Built() { gfree(list); }
    // The record is moved into otp_ first, so the pointer handed over stays good as long as this
    // object lives. Call it once per object: list and size are plain out parameters, and the
    // destructor releases just the list that is held at the end.
    u32 Run(Bytes otp) {
        otp_ = std::move(otp);
        return c.F().FpGetChipConfig(c.ctx, otp_.data(), static_cast<u32>(otp_.size()), &list, &size);
    }
    // Returns int rather than u16 so that -1, meaning the section has no such register, cannot be
    // mistaken for a 16-bit register value.
    int Reg(int section, u16 reg) const { return RegIn(list, size, section, reg); }
    Context c;
    u8* list = nullptr;
    u32 size = 0;
    Bytes otp_;
};

// ---- 32-byte records -------------------------------------------------------------------------

TEST(Otp32, EveryAcceptancePathPassesAndOnlyTheOlderLayoutsLoseTheirExtensionBytes) {
    // older marks the layouts for which a passing check must clear bytes 26 to 28 in the caller's
    // buffer. The two newer layouts must come back byte for byte as they went in.
    struct Case {
        Otp32Path path;
        bool older;
    };
    const Case cases[] = {{Otp32Path::Blank, true},
                          {Otp32Path::ByteSum, true},
                          {Otp32Path::Crc22, true},
                          {Otp32Path::Crc23, false},
                          {Otp32Path::Crc25, false}};
    for (const FingerPrint* fp : {&g_sorvelF, &g_sorvelL}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(fp->Info->name) + " path " + std::to_string(static_cast<int>(k.path)));
            // Made anew inside the loop, so a message from an earlier case cannot satisfy the
            // expectation for this one.
            LogCapture log;
            Context c(fp);
            Bytes otp = chipsim::Otp32(k.path);
            // The check edits the record in place, so the comparison needs a copy taken before the
            // call.
            const Bytes before = otp;
            ASSERT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 32), 1u) << log.Text();
            EXPECT_TRUE(log.Contains("check otp OK"));
            for (size_t i = 0; i < 32; ++i) {
                const bool extension = i >= 26 && i <= 28;
                // The condition groups as (extension && older) ? 0 : before[i]. Byte 27 of a Crc22
                // record must therefore read 0, while byte 27 of a Crc23 record and byte 25 of
                // either must be unchanged.
                EXPECT_EQ(otp[i], extension && k.older ? 0 : before[i]) << "byte " << i;
            }
        }
    }
}

TEST(Otp32, ARecordOnNoPathIsRefused) {
    LogCapture log;
    Context c(&g_sorvelF);
    Bytes otp = chipsim::BrokenOtp(0x2202, 32);
    const Bytes before = otp;
    EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 32), 0u);
    EXPECT_TRUE(log.Contains("check otp failed"));
    EXPECT_TRUE(log.Contains(" -->failed"));
    // Clearing the extension bytes belongs to acceptance. A refused record has to come back
    // untouched.
    EXPECT_EQ(otp, before);
    // Calls the shared check directly with a length one short of 32. The length alone is enough
    // for a refusal, with its own message.
    EXPECT_EQ(SorvelFSerCheckSensorOtp(otp.data(), 31), 0u);
    EXPECT_TRUE(log.Contains("invalid param, otp size: 31"));
}

TEST(Otp32, SorvelFnChecksItsOffsetByteAsZeroAndAlwaysGivesItBack) {
    LogCapture log;
    Context fn(&g_sorvelFn);
    // The CRC in this record holds for byte 17 taken as zero, while the byte itself carries 0x15.
    // The check therefore has to blank the byte for the calculation and put it back before it
    // returns.
    Bytes otp = chipsim::OtpSorvelFn(Otp32Path::Crc22, 0x15);
    ASSERT_EQ(fn.F().FpCheckOtp(fn.ctx, otp.data(), 32), 1u) << log.Text();
    EXPECT_EQ(otp[17], 0x15);
    // The same record fails where byte 17 counts.
    Bytes plain = chipsim::OtpSorvelFn(Otp32Path::Crc22, 0x15);
    // Uses a newly built record and not the one checked above, because a passing check on an older
    // layout such as Crc22 may already have cleared bytes 26 to 28.
    EXPECT_EQ(SorvelFSerCheckSensorOtp(plain.data(), 32), 0u);
    // A failing check gives the byte back too.
    Bytes broken = chipsim::BrokenOtp(0x220C, 32);
    // Makes sure the broken record really carries an offset byte. If it held 0 here, the
    // comparison after the call would not show that the byte was given back.
    ASSERT_EQ(broken[17], 0x15);
    EXPECT_EQ(fn.F().FpCheckOtp(fn.ctx, broken.data(), 32), 0u);
    EXPECT_EQ(broken[17], 0x15);
    // Blank with an offset byte is still blank.
    Bytes blank = chipsim::OtpSorvelFn(Otp32Path::Blank, 0x19);
    EXPECT_EQ(fn.F().FpCheckOtp(fn.ctx, blank.data(), 32), 1u);
    EXPECT_EQ(blank[17], 0x19);
}

// The high nibble h gives tcode = (h + 1) * 16, the low nibble l gives diff = ((l + 2) * 25600 /
// tcode) / 48, with integer division at both steps. For 0x95 that is 160, then 7 * 25600 / 160 =
// 1120, and 1120 / 48 = 23. For 0x0F it is 16, then 27200 / 48 = 566, which needs more than 8
// bits.
TEST(Otp32, TcodeAndDifferenceFromByte22) {
    struct Case {
        u8 code, complement;
        bool decoded;
        u16 tcode, diff;
    };
    // The last two rows separate the two conditions. 0x8C is one bit away from the complement of
    // 0x72, whereas 0xFF is the exact complement of 0x00 and still does not count, because the
    // code is zero.
    const Case cases[] = {
        {0x72, 0x8D, true, 128, 16},  // ((7 + 1) * 16, ((2 + 2) * 25600 / 128) / 48)
        {0x95, 0x6A, true, 160, 23},
        {0x0F, 0xF0, true, 16, 566},
        {0x72, 0x8C, false, 0, 0},  // not the complement
        {0x00, 0xFF, false, 0, 0},  // zero code
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        LogCapture log;
        Bytes otp = chipsim::Otp32(Otp32Path::ByteSum);
        // No check value is renewed after this edit. The decoder is called directly and goes by
        // the code and its complement, not by whether the whole record would pass the check.
        otp[22] = k.code;
        otp[23] = k.complement;
        u16 tcode = 0, diff = 0;
        EXPECT_EQ(_SorvelFSerGetTcodeAndDiffFromOtp(otp.data(), 32, &tcode, &diff), k.decoded ? 1u : 0u);
        if (k.decoded) {
            EXPECT_EQ(tcode, k.tcode);
            EXPECT_EQ(diff, k.diff);
        } else {
            EXPECT_TRUE(log.Contains("no tcode and diff"));
        }
    }
    u16 t = 0, d = 0;
    // Bytes 22 and 23 lie within 31 bytes, yet the decoder wants the full record length and
    // refuses.
    EXPECT_EQ(_SorvelFSerGetTcodeAndDiffFromOtp(chipsim::Otp32(Otp32Path::ByteSum).data(), 31, &t, &d), 0u);
}

// The byte holds three two-bit fields: A in bits 0 and 1, B in bits 2 and 3, C in bits 4 and 5.
// The offset is accepted when A equals C, or when B is the complement of A or of C, and then the
// value comes from the confirmed field. 0x24 is binary 10 01 00, so C = 2 and B = 1 = ~2 & 3,
// which gives offset 2.
TEST(Otp32, OffsetVote) {
    struct Case {
        u8 byte;
        bool found;
        u8 offset;
    };
    // In the first row A = 1 and C = 2 are complements of each other, but that pair carries no
    // vote. It would have to be equality between A and C, or a complement in B.
    const Case cases[] = {
        {0x2D, false, 0},  // A 1, B 3, C 2
        {0x19, true, 1},   // A 1, B 2, C 1: A = C
        {0x15, true, 1},   // A = B = C = 1
        {0x06, true, 2},   // A 2, B 1: B is A's complement
        {0x24, true, 2},   // A 0, B 1, C 2: B is C's complement
        {0x00, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.byte);
        LogCapture log;
        Bytes otp(32, 0);
        otp[17] = k.byte;
        // A start value that no two-bit offset can have. It shows that the output is written in
        // both outcomes, with 0 when the vote fails.
        u8 offset = 0xEE;
        EXPECT_EQ(_SorvelFSerGetFdtOffsetFromOtp(otp.data(), 32, 17, &offset), k.found ? 1u : 0u);
        EXPECT_EQ(offset, k.offset);
        EXPECT_EQ(log.Contains("no fdt offset otp value"), !k.found);
    }
}

TEST(Otp32, RegisterListsTakeTheDecodedValuesOrKeepTheirOwn) {
    for (const FingerPrint* fp : {&g_sorvelF, &g_sorvelFn, &g_sorvelL}) {
        SCOPED_TRACE(fp->Info->name);
        // The default configuration belonging to this module is the reference for the byte
        // comparison below.
        const ChipConfigDefault* def = fp == &g_sorvelF ? &g_sorvelFConfig : fp == &g_sorvelFn ? &g_sorvelFnConfig
                                                                                                : &g_sorvelLConfig;
        // Code 0x95: tcode 160, difference 23.
        {
            Built b(fp);
            // SorvelFn also patches an offset from byte 17. Offset 0 leaves its register as it
            // was, so the count of changed bytes below holds for all three modules.
            Bytes otp = fp == &g_sorvelFn ? chipsim::OtpSorvelFn(Otp32Path::ByteSum, 0x00)
                                          : chipsim::Otp32(Otp32Path::ByteSum);
            otp[22] = 0x95;
            otp[23] = 0x6A;
            // Building the list does not depend on a passing check: bytes 22 and 23 were just
            // changed, no check value was renewed, and the call must still succeed.
            ASSERT_EQ(b.Run(otp), 1u);
            ASSERT_EQ(b.size, 256u);
            EXPECT_EQ(b.c.ctx->tcode, 160);
            EXPECT_EQ(b.c.ctx->fdtDiff, 23);
            EXPECT_EQ(b.Reg(4, 0x005C), 160);
            // The difference goes into the high byte and 0x80 stays in the low byte: 23 * 256 +
            // 128 = 0x1780.
            EXPECT_EQ(b.Reg(2, 0x0082), 23 * 256 + 0x80);
            EXPECT_TRUE(fseriestest::ChecksumHolds(b.list, b.size));
            // Only those two entries and the checksum differ from the default.
            int diffs = 0;
            // Stops at 254 to leave out the last two bytes, which hold the checksum. Two patched
            // 16-bit values can change four bytes at most, and fewer where a new byte happens to
            // equal the default one.
            for (u32 i = 0; i < 254; ++i) diffs += b.list[i] != def->list[i] ? 1 : 0;
            EXPECT_LE(diffs, 4);
        }
        // No valid code: the defaults in the context, the list as it was.
        {
            LogCapture log;
            Built b(fp);
            Bytes otp = chipsim::Otp32(Otp32Path::ByteSum);
            // Byte 17 is zeroed so that SorvelFn finds offset 0 and leaves its list alone, as the
            // full comparison below requires.
            otp[17] = 0;
            otp[23] = 0x00;
            ASSERT_EQ(b.Run(otp), 1u);
            EXPECT_EQ(b.c.ctx->tcode, 128);
            EXPECT_EQ(b.c.ctx->fdtDiff, 21);
            // The message gives the defaults in hex: 0x80 is tcode 128 and 0x15 is difference 21.
            EXPECT_TRUE(log.Contains("use default tcode and diff, 0x80, 0x15"));
            // This comparison covers all 256 bytes, checksum included, so the reference is made
            // through ChipConfigCopy. The copy belongs to the test and is released after use.
            u8* copy = ChipConfigCopy(def->list, 256);
            EXPECT_EQ(Bytes(b.list, b.list + 256), Bytes(copy, copy + 256));
            gfree(copy);
        }
    }
}

TEST(Otp32, SorvelFnPutsTheOffsetIntoTheFingerDetectSection) {
    struct Case {
        u8 byte;
        int reg;
        const char* log;
    };
    // The byte goes through the same vote as above. 0x15 gives offset 1, so the low byte becomes 1
    // + 8 = 9, and 0x06 gives 2 + 8 = 0x0A. A failed vote and offset 0 both leave 0x2008, and the
    // log message is what tells them apart.
    const Case cases[] = {
        {0x15, 0x2009, "get fdt offset: 1"},  // 0x2008 with its low byte offset + 8
        {0x06, 0x200A, "get fdt offset: 2"},
        {0x00, 0x2008, "get fdt offset: 0"},  // offset 0: unchanged
        {0x2D, 0x2008, "get fdt offset faild"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.byte);
        LogCapture log;
        Built b(&g_sorvelFn);
        ASSERT_EQ(b.Run(chipsim::OtpSorvelFn(Otp32Path::ByteSum, k.byte)), 1u);
        EXPECT_EQ(b.Reg(2, 0x0056), k.reg);
        // On SorvelFn the register is absent from section 0. A patch aimed at that section would
        // find nothing to change.
        EXPECT_EQ(b.Reg(0, 0x0056), -1);
        EXPECT_TRUE(log.Contains(k.log));
    }
    // SorvelF keeps 0x0056 in section 0 only and patches no offset.
    Built f(&g_sorvelF);
    // The record carries 0x15 in the offset byte, a value that SorvelFn would turn into 0x2009, so
    // the unchanged register below shows that SorvelF ignores it.
    ASSERT_EQ(f.Run(chipsim::Otp32(Otp32Path::ByteSum, 0x15)), 1u);
    EXPECT_EQ(f.Reg(0, 0x0056), 0x2008);
}

TEST(Otp32, ChipConfigArguments) {
    LogCapture log;
    Context c(&g_sorvelF);
    Bytes otp = chipsim::Otp32(Otp32Path::ByteSum);
    u8* list = nullptr;
    u32 size = 0;
    EXPECT_EQ(c.F().FpGetChipConfig(c.ctx, nullptr, 32, &list, &size), 0u);
    EXPECT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 0, &list, &size), 0u);
    EXPECT_EQ(c.F().FpGetChipConfig(nullptr, otp.data(), 32, &list, &size), 0u);
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 32, nullptr, &size), 0u);
    EXPECT_TRUE(log.Contains("out buffer is NULL"));
    // None of the refused calls may have stored a list. Otherwise the successful call below would
    // overwrite the pointer and the earlier list would be lost.
    EXPECT_EQ(list, nullptr);
    // A record too short to decode gives the defaults.
    ASSERT_EQ(c.F().FpGetChipConfig(c.ctx, otp.data(), 16, &list, &size), 1u);
    EXPECT_EQ(c.ctx->tcode, 128);
    // The caller owns a list that was returned with success, and this test does not use Built to
    // release it.
    gfree(list);
}

// ---- SorvelG -----------------------------------------------------------------------------------

// Byte 30 after a change to a byte the FT CRC covers.
void RefreshG(Bytes* o) {
    (*o)[30] = Crc8(*o, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 28, 29, 31});
}

// Each edit starts from a valid record. The three tcode bytes are 22, the inverse of 23, and 25,
// and two that agree are enough: with byte 23 = 0x11 the code and its copy still match. The DAC
// bytes 31, 27 and 26 follow the same pattern. Byte 3 is also covered by the FT CRC, yet breaking
// it must produce the CP message.
TEST(OtpSorvelG, EachStepOfTheCheckWithItsMessage) {
    struct Case {
        const char* name;
        void (*edit)(Bytes*);
        u32 result;
        const char* log;
    };
    const Case cases[] = {
        {"valid", [](Bytes*) {}, 1, "Dac step1 pass: (aOTPData[0x1F] != 0) && (aOTPData[0x1F] == ~aOTPData[0x1B])"},
        {"cp", [](Bytes* o) { (*o)[3] ^= 0x01; }, 0, "otp CP checksum:0x"},
        {"ft", [](Bytes* o) { (*o)[30] ^= 0x01; }, 0, "calc ft CRC8:0x"},
        {"tcode",
         [](Bytes* o) {
             (*o)[22] = 0x72;
             (*o)[23] = 0x11;
             (*o)[25] = 0x73;
         },
         0, "Tcode Check All Fail, aOTPData[0x16]=0x72, ~aOTPData[0x17]=0xee, aOTPData[0x19]=0x73"},
        {"tcode step2",
         [](Bytes* o) {
             (*o)[23] = 0x11;
         },
         1, "Tcode step2 pass"},
        {"tcode step3",
         [](Bytes* o) {
             (*o)[22] = 0x00;
         },
         1, "Tcode step3 pass"},
        {"dac",
         [](Bytes* o) {
             (*o)[27] = 0x12;
             (*o)[26] = 0x34;
         },
         0, "Dac Check All Fail, aOTPData[0x1F]=0x64, ~aOTPData[0x1B]=0xed, aOTPData[0x1A]=0x34"},
        {"dac step3",
         [](Bytes* o) {
             (*o)[31] = 0x00;
             // Byte 31 is covered by the CRC in byte 30, so without this the record would fail at
             // the FT step and never show the DAC result. Bytes 22 to 27 are outside that CRC,
             // which is why the other tcode and DAC edits need no refresh.
             RefreshG(o);
         },
         1, "Dac step3 pass"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Context c(&g_sorvelG);
        Bytes otp = chipsim::OtpSorvelG(0x72, 0x64);
        k.edit(&otp);
        EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 32), k.result) << log.Text();
        EXPECT_TRUE(log.Contains(k.log)) << log.Text();
        EXPECT_EQ(log.Contains(" -->failed"), k.result == 0);
    }
    LogCapture log;
    Context c(&g_sorvelG);
    Bytes otp = chipsim::OtpSorvelG();
    // SorvelG takes 32-byte records, so the length used by SorvelH and DunmereHS is refused.
    EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 0u);
    EXPECT_TRUE(log.Contains("invalid param."));
}

// Here the values are decoded, not just checked. In the second row ~0x6A = 0x95 equals the copy,
// so tcode comes from byte 25. In the third, byte 31 disagrees but ~0x9B = 0x64 equals byte 26,
// giving 0x64 * 16 + 8 = 0x648. In the last nothing agrees: tcode and difference fall back to 128
// and 21, while the DAC is still calculated from byte 31, 0x20 * 16 + 8 = 0x208.
TEST(OtpSorvelG, TcodeAndDacWithTheirBackups) {
    struct Case {
        const char* name;
        u8 t22, t23, t25;    // tcode code, complement, copy
        u8 d31, d27, d26;    // DAC code, complement, copy
        u16 tcode, diff;     // in the context
        u16 dac0;            // code * 16 + 8
        const char* log;
    };
    const Case cases[] = {
        {"all agree", 0x72, 0x8D, 0x72, 0x64, 0x9B, 0x64, 128, 16, 0x648, "DAC step1: dacvalue_bak == dacvalue"},
        {"copy and complement of the copy", 0x00, 0x6A, 0x95, 0x64, 0x9B, 0x11, 160, 23, 0x648,
         "DAC step2: dacvalue_neg_bak == dacvalue"},
        {"tcode complement only", 0x72, 0x8D, 0x11, 0x20, 0x9B, 0x64, 128, 16, 0x648,
         "DAC step3: dacvalue_neg_bak == dacvalue_bak"},
        {"nothing agrees", 0x72, 0x11, 0x33, 0x20, 0x11, 0x33, 128, 21, 0x208,
         "Check OK but using default dac calulate method"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Built b(&g_sorvelG);
        Bytes otp = chipsim::OtpSorvelG();
        otp[22] = k.t22;
        otp[23] = k.t23;
        otp[25] = k.t25;
        otp[31] = k.d31;
        otp[27] = k.d27;
        otp[26] = k.d26;
        // The records are edited without renewing any check value. Building the list succeeds even
        // in the row where no pair agrees.
        ASSERT_EQ(b.Run(otp), 1u);
        ASSERT_EQ(b.size, 224u);
        EXPECT_EQ(b.c.ctx->tcode, k.tcode);
        EXPECT_EQ(b.c.ctx->fdtDiff, k.diff);
        // SorvelG patches even the defaults.
        EXPECT_EQ(b.Reg(4, 0x005C), k.tcode);
        EXPECT_EQ(b.Reg(2, 0x0082), k.diff * 256 + 0x80);
        // The same DAC value has to arrive in three places: the working value, the default value
        // and register 0x0220 of section 0.
        EXPECT_EQ(b.c.ctx->dac[0], k.dac0);
        EXPECT_EQ(b.c.ctx->defaultDac[0], k.dac0);
        EXPECT_EQ(b.Reg(0, 0x0220), k.dac0);
        EXPECT_TRUE(fseriestest::ChecksumHolds(b.list, 224));
        EXPECT_TRUE(log.Contains(k.log)) << log.Text();
        EXPECT_TRUE(log.Contains("OTP tcode " + std::to_string(k.tcode) + ", fdt delta " + std::to_string(k.diff)));
    }
}

// ---- SorvelH -----------------------------------------------------------------------------------

TEST(OtpSorvelH, TheCrcCheckNamesTheFirstBrokenGroup) {
    // byte is the position to damage. The first three rows hit the stored CRCs of the mt, ft and
    // cp groups, the other three hit a data byte inside the same groups.
    struct Case {
        int byte;
        const char* log;
    };
    const Case cases[] = {{63, "mt crc check is failed!"}, {61, "ft crc check is failed!"}, {60, "cp crc check is failed!"},
                          {40, "mt crc check is failed!"}, {11, "ft crc check is failed!"}, {36, "cp crc check is failed!"}};
    const u8 codes[4] = {0x64, 0x10, 0x20, 0x30};
    {
        LogCapture log;
        Context c(&g_sorvelH);
        Bytes otp = chipsim::OtpSorvelH(codes, codes);
        EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 1u);
        EXPECT_TRUE(log.Contains("Check otp OK"));
        EXPECT_TRUE(log.Contains("mt check CRC=" + std::to_string(otp[63])));
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.byte);
        LogCapture log;
        Context c(&g_sorvelH);
        Bytes otp = chipsim::OtpSorvelH(codes, codes);
        // Flips a single bit, a change that a CRC is certain to notice whether it falls in the
        // data or in the stored value.
        otp[static_cast<size_t>(k.byte)] ^= 0x40;
        EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 0u);
        EXPECT_TRUE(log.Contains(k.log)) << log.Text();
        EXPECT_TRUE(log.Contains("Check otp failed"));
        // A refused record must leave no DAC in the context, because SorvelH takes its DACs during
        // the check itself.
        EXPECT_EQ(c.ctx->dac[0], 0);
    }
    LogCapture log;
    Context c(&g_sorvelH);
    Bytes otp = chipsim::OtpSorvelH(codes, codes);
    EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 32), 0u);
    EXPECT_TRUE(log.Contains("invalid param, otp size: 32"));
}

// The DACs come from the codes whose checks pass.
TEST(OtpSorvelH, DacChoiceTakesTheCodesWhoseCheckPassed) {
    // The first code is scaled by 16 with 8 added, the other three are used as they are. In the
    // second row the pairs differ at index 3, so that value is replaced by the mean of the three
    // agreeing codes, (10 + 20 + 30) / 3 = 20, and the first becomes 10 * 16 + 8 = 0xA8.
    struct Case {
        const char* name;
        u8 mt[4];
        u8 ft[4];
        bool set;
        u16 dac[4];
    };
    const Case cases[] = {
        {"both valid and equal: FT", {0x64, 11, 21, 31}, {0x64, 11, 21, 31}, true, {0x648, 11, 21, 31}},
        {"one pair differs: its mean of the MT codes, FT", {10, 20, 30, 99}, {10, 20, 30, 40}, true, {0xA8, 20, 30, 20}},
        {"two pairs differ: none", {10, 20, 31, 99}, {10, 20, 30, 40}, false, {0, 0, 0, 0}},
        {"FT codes fail (a zero code): MT", {0x50, 12, 22, 32}, {0x64, 0, 21, 31}, true, {0x508, 12, 22, 32}},
        {"MT codes fail: FT", {0x50, 12, 0, 32}, {0x64, 11, 21, 31}, true, {0x648, 11, 21, 31}},
        {"both fail: none", {0x50, 0, 22, 32}, {0x64, 11, 0, 31}, false, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Context c(&g_sorvelH);
        Bytes otp = chipsim::OtpSorvelH(k.mt, k.ft);
        // The check passes even in the rows where no DAC can be chosen. The DAC choice does not
        // affect its result, so success alone does not mean that the DACs were set.
        ASSERT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 1u) << log.Text();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.ctx->dac[i], k.dac[i]) << i;
            EXPECT_EQ(c.ctx->defaultDac[i], k.dac[i]) << i;
        }
        EXPECT_EQ(log.Contains("get dac value suc!!!"), k.set);
    }
    // A broken DAC CRC inside a valid group: the other group's codes.
    LogCapture log;
    Context c(&g_sorvelH);
    const u8 mt[4] = {0x50, 12, 22, 32}, ft[4] = {0x64, 11, 21, 31};
    Bytes otp = chipsim::OtpSorvelH(mt, ft);
    otp[62] ^= 0x01;  // the FT codes' CRC, inside the ft group: refresh that group's CRC
    // The list includes byte 62, so the group CRC in byte 61 has to follow the change. Without it
    // the whole record would be refused before the choice between the two sets of codes.
    otp[61] = Crc8(otp, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 28, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 62});
    ASSERT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 1u) << log.Text();
    // 0x50 * 16 + 8, which is the MT code. The FT codes would have given 0x648.
    EXPECT_EQ(c.ctx->dac[0], 0x508);
    EXPECT_TRUE(log.Contains("FT OTP check, CRC8 check success"));
    EXPECT_FALSE(log.Contains("DAC FT CRC8 check success"));
}

TEST(OtpSorvelH, TcodeDifferenceAndOffset) {
    struct Case {
        const char* name;
        u8 b42, b43, b45;
        u16 tcode, diff;
    };
    // Any two of byte 42, the inverse of byte 43 and byte 45 settle the code. The fourth row
    // decodes to 566, of which SorvelH keeps 566 - 512 = 54, unlike the 32-byte decoder, which
    // returns all of it.
    const Case cases[] = {
        {"code and complement", 0x72, 0x8D, 0x00, 128, 16},
        {"copy and complement", 0x00, 0x8D, 0x72, 128, 16},
        {"copy equal to the code", 0x95, 0x00, 0x95, 160, 23},
        {"difference kept to 8 bits", 0x0F, 0xF0, 0x0F, 16, 566 & 0xFF},
        {"nothing agrees", 0x72, 0x11, 0x73, 128, 21},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Built b(&g_sorvelH);
        const u8 codes[4] = {0x64, 0x10, 0x20, 0x30};
        Bytes otp = chipsim::OtpSorvelH(codes, codes);
        otp[42] = k.b42;
        otp[43] = k.b43;
        otp[45] = k.b45;
        ASSERT_EQ(b.Run(otp), 1u);
        EXPECT_EQ(b.c.ctx->tcode, k.tcode);
        EXPECT_EQ(b.c.ctx->fdtDiff, k.diff);
        // The default difference 21 serves as the mark for a failed decode. This works because the
        // decoded rows give 16, 23 and 54. A new row that decodes to 21 would land in the wrong
        // branch.
        if (k.diff != 21) {
            EXPECT_EQ(b.Reg(4, 0x005C), k.tcode);
            EXPECT_EQ(b.Reg(2, 0x0082), ((k.diff & 0xFF) << 8) | 0x80);
        } else {
            EXPECT_TRUE(log.Contains("byteArray Tcode and threshold is wrong"));
            EXPECT_TRUE(log.Contains("no tcode and diff"));
        }
        // Byte 27 = 0x15: offset 1, plus 4 in the low byte of 0x0056.
        EXPECT_EQ(b.Reg(2, 0x0056), 0x2005);
        // The offset is patched in the failing row too, so the checksum has to be right whichever
        // of the patches were applied.
        EXPECT_TRUE(fseriestest::ChecksumHolds(b.list, b.size));
    }
}

// ---- DunmereHS ---------------------------------------------------------------------------------

TEST(OtpDunmereHS, TheCheckTakesCpFtMtInThisOrder) {
    const u8 codes[4] = {0x30, 0x10, 0x20, 0x40};
    struct Case {
        int byte;
        const char* log;
    };
    const Case cases[] = {{60, "cp crc check failed"}, {61, "ft crc check failed"}, {63, "mt crc check failed"},
                          {55, "mt crc check failed"}, {56, "ft crc check failed"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.byte);
        LogCapture log;
        Context c(&g_dunmereHS);
        Bytes otp = chipsim::OtpDunmereHS(codes, codes);
        // The intact record must pass first, so that the refusal after the flip can be put down to
        // that one bit.
        ASSERT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 1u);
        otp[static_cast<size_t>(k.byte)] ^= 0x08;
        EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 64), 0u);
        EXPECT_TRUE(log.Contains(k.log)) << log.Text();
    }
    LogCapture log;
    Context c(&g_dunmereHS);
    Bytes otp = chipsim::OtpDunmereHS(codes, codes);
    EXPECT_EQ(c.F().FpCheckOtp(c.ctx, otp.data(), 32), 0u);
    EXPECT_TRUE(log.Contains("otp size(32) != 64"));
}

// FT codes come first, then MT codes, and if both fail the two sets are compared. With one
// differing pair the mean of the other three fills the gap: (6 + 9 + 12) / 3 = 9. With two
// differing pairs the DACs stay 0. Unlike SorvelH, the first code is not scaled, so 0x30 stays
// 0x30.
TEST(OtpDunmereHS, DacCodesTcodeAndOffset) {
    struct Case {
        const char* name;
        u8 mt[4];
        u8 ft[4];
        bool breakFt, breakMt;
        bool set;
        u16 dac[4];
    };
    const Case cases[] = {
        {"FT valid", {1, 2, 3, 4}, {0x30, 0x10, 0x20, 0x40}, false, false, true, {0x30, 0x10, 0x20, 0x40}},
        {"FT broken: MT", {1, 2, 3, 4}, {0x30, 0x10, 0x20, 0x40}, true, false, true, {1, 2, 3, 4}},
        {"both broken, pairs agree", {5, 6, 7, 8}, {5, 6, 7, 8}, true, true, true, {5, 6, 7, 8}},
        {"both broken, one pair differs", {6, 9, 12, 99}, {6, 9, 12, 40}, true, true, true, {6, 9, 12, 9}},
        {"both broken, two pairs differ", {6, 9, 13, 99}, {6, 9, 12, 40}, true, true, false, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Built b(&g_dunmereHS);
        Bytes otp = chipsim::OtpDunmereHS(k.mt, k.ft);
        // Two bytes are damaged for each set so that its codes are no longer accepted. These
        // records go straight to Run, since the check would refuse them for the broken group CRC.
        if (k.breakFt) {
            otp[61] ^= 0x01;
            otp[62] ^= 0x01;
        }
        if (k.breakMt) {
            otp[63] ^= 0x01;
            otp[22] ^= 0x01;
        }
        ASSERT_EQ(b.Run(otp), 1u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(b.c.ctx->dac[i], k.dac[i]) << i;
            EXPECT_EQ(b.c.ctx->defaultDac[i], k.dac[i]) << i;
        }
        EXPECT_EQ(log.Contains("no dac"), !k.set);
        // Tcode code 0x72 in 42 and 45: (0x70 + 0x50), ((2 + 2) * 25600 / 192) / 48.
        EXPECT_EQ(b.c.ctx->tcode, 192);
        // 4 * 25600 / 192 is 533 in integer division, and 533 / 48 gives 11. The larger tcode
        // makes the difference smaller than the 16 that SorvelH gets from the same code.
        EXPECT_EQ(b.c.ctx->fdtDiff, 11);
        EXPECT_EQ(b.Reg(4, 0x005C), 192);
        EXPECT_EQ(b.Reg(2, 0x0082), 11 * 256 + 0x80);
        EXPECT_EQ(b.Reg(2, 0x0056), 0x2009);  // offset 1 + 8
    }
    // Tcode bytes both zero, or apart: the defaults.
    for (auto [b42, b45, text] : {std::tuple<u8, u8, const char*>{0, 0, " -->failed"}, {0x72, 0x73, "no tcode and diff"}}) {
        LogCapture log;
        Built b(&g_dunmereHS);
        const u8 codes[4] = {0x30, 0x10, 0x20, 0x40};
        Bytes otp = chipsim::OtpDunmereHS(codes, codes);
        // Two zero bytes agree with each other but are no valid code, and 0x72 against 0x73 is no
        // agreement. The two causes log different messages and end in the same defaults.
        otp[42] = b42;
        otp[45] = b45;
        ASSERT_EQ(b.Run(otp), 1u);
        EXPECT_EQ(b.c.ctx->tcode, 128);
        EXPECT_EQ(b.c.ctx->fdtDiff, 21);
        EXPECT_TRUE(log.Contains(text));
        EXPECT_TRUE(log.Contains("use default tcode and diff"));
    }
}

// ---- what every module reports -----------------------------------------------------------------

TEST(OtpDetails, OnlyOnceTheOtpWasDecoded) {
    for (const FingerPrint* fp : {&g_sorvelF, &g_sorvelFn, &g_sorvelH, &g_sorvelG, &g_sorvelL, &g_dunmereHS}) {
        SCOPED_TRACE(fp->Info->name);
        LogCapture log;
        Built b(fp);
        OtpDetails d;
        // Filled with a pattern that is not zero, so the zeros expected after the refused call
        // show that the function clears the structure even when it has nothing to report.
        memset(&d, 0xEE, sizeof(d));
        EXPECT_EQ(b.c.F().FpGetOtpDetails(b.c.ctx, &d), 0u);
        EXPECT_TRUE(log.Contains("value not set"));
        EXPECT_EQ(d.fdtDiff, 0);
        EXPECT_EQ(d.otpDacH[3], 0);
        // Building the register list is enough to make the details available. No separate call of
        // the check is needed first.
        ASSERT_EQ(b.Run(chipsim::DefaultOtp(fp->Info->chipId, fp->Info->otpSize)), 1u);
        ASSERT_EQ(b.c.F().FpGetOtpDetails(b.c.ctx, &d), 1u);
        EXPECT_EQ(d.fdtDiff, b.c.ctx->fdtDiff);
        EXPECT_EQ(d.tcode, b.c.ctx->tcode);
        EXPECT_EQ(d.dacHigh[0], 0);
    }
    // Stops the build if a field is added or the padding changes, so the size of this structure
    // cannot shift unnoticed.
    static_assert(sizeof(OtpDetails) == 20, "OtpDetails is 20 bytes");
}

}  // namespace

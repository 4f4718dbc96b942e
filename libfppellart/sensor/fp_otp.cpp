// OTP records of the F series: checks and decoding.
#include "sensor/fp_otp.h"

#include <string.h>

#include "common/wq_crc.h"
#include "common/wq_log.h"

namespace {

// The byte groups the CRCs cover, in the order they are taken.
constexpr u8 kOld22[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 29, 31};
// The 22 older bytes plus the marker byte 28. Byte 30 is in none of the 32-byte lists because it
// holds the result.
constexpr u8 kNew23[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 28, 29, 31};
constexpr u8 kNew25[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 26, 27, 28, 29, 31};
constexpr u8 kGFt[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 28, 29, 31};
// Summed rather than run through the CRC, so the order is free. Byte 29 is the one that brings the
// total to 0 mod 256.
constexpr u8 kGCp[] = {0, 1, 2, 3, 4, 5, 6, 7, 29, 18, 19};
constexpr u8 kCp64[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 36, 37, 38, 39};
// Takes in byte 62, the check byte of the FT DAC codes, so the group CRC protects that byte too.
// kHMt does the same with byte 22 for the MT codes.
constexpr u8 kHFt[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 28, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 62};
constexpr u8 kHMt[] = {22, 23, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
// Differs from kHFt only in bytes 20, 21, 54 and 55, which kDMt covers instead. The two layouts'
// lists are therefore not interchangeable, although their check bytes sit in the same places.
constexpr u8 kDFt[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 28, 50, 51, 52, 53, 56, 57, 58, 59, 62};
constexpr u8 kDMt[] = {20, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34,
                       35, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 54, 55};
constexpr u8 kMtDac[] = {46, 47, 48, 49};
constexpr u8 kFtDac[] = {50, 51, 52, 53};

// Check bytes of the 64-byte records.
constexpr u32 kCrcCp = 60;
constexpr u32 kCrcFt = 61;
constexpr u32 kCrcMt = 63;
constexpr u32 kCrcMtDac = 22;
constexpr u32 kCrcFtDac = 62;

// N is deduced from the table, so the count follows when a list is edited. A list must stay within
// the 64 bytes that OtpCrc8 can gather.
template <size_t N>
u8 Crc(const u8* otp, const u8 (&group)[N]) {
    return OtpCrc8(otp, group, static_cast<u32>(N));
}

// The cast is needed because ~ works on int: without it ~0x8A would be 0xFFFFFF75 and never equal
// a byte. With it the result is 0x75.
u8 Not(u8 v) { return static_cast<u8>(~v); }

// Codes c0..c3 as the four DACs: DAC 0 as c0 * 16 + 8, the others as they are.
void SetDacCodes(FingerPrintContext* ctx, const u8 codes[4]) {
    // Code 0x20 gives 32 * 16 + 8 = 520; the largest code, 255, gives 4088, so the result fits 16
    // bits.
    ctx->dac[0] = static_cast<u16>(codes[0] * 16u + 8u);
    for (u32 i = 1; i < 4; ++i) ctx->dac[i] = codes[i];
    // The copy keeps the calibration values apart from dac, for a later DAC_PURPOSE_RESTORE.
    memcpy(ctx->defaultDac, ctx->dac, sizeof(ctx->defaultDac));
    WQ_LOGI("default_dac=0x%x default_dac1=0x%x default_dac2=0x%x default_dac3=0x%x", ctx->defaultDac[0],
            ctx->defaultDac[1], ctx->defaultDac[2], ctx->defaultDac[3]);
}

// A single zero code disqualifies the whole group of four.
bool AllNonZero(const u8 codes[4]) { return codes[0] != 0 && codes[1] != 0 && codes[2] != 0 && codes[3] != 0; }

}  // namespace

extern "C" {

// Gathers the scattered bytes into one run, since Crc8Calc takes contiguous data. The indices are
// not checked against the record, so the caller must have verified its size first. The 0 returned
// for bad arguments is also a possible CRC value and does not signal an error by itself.
u8 OtpCrc8(const u8* otp, const u8* indices, u32 count) {
    u8 bytes[64];
    if (otp == nullptr || indices == nullptr || count > sizeof(bytes)) return 0;
    for (u32 i = 0; i < count; ++i) bytes[i] = otp[indices[i]];
    return Crc8Calc(bytes, static_cast<u8>(count));
}

// The high nibble selects the tcode in steps of 16, from 16 to 256, so the divisor is never 0.
// Code 0x75 gives tcode (7 + 1) * 16 = 128 and diff (7 * 25600 / 128) / 48 = 1400 / 48 = 29.
// Multiplying before dividing keeps the precision, and both divisions truncate.
void OtpTcodeFromCode(u8 code, u16* tcode, u16* diff) {
    const u32 t = ((code >> 4) + 1u) * 16u;
    *tcode = static_cast<u16>(t);
    *diff = static_cast<u16>((((code & 0x0Fu) + 2u) * 100u * 256u / t) / 48u);
}

// Only the tcode base differs, ranging from 80 to 320. Code 0x35 gives 0x30 + 0x50 = 128 and diff
// 29, where OtpTcodeFromCode would give 64 and 58, so a code must go to the function of its own
// layout.
void OtpTcodeFromCodeDunmere(u8 code, u16* tcode, u16* diff) {
    const u32 t = (code & 0xF0u) + 0x50u;
    *tcode = static_cast<u16>(t);
    *diff = static_cast<u16>((((code & 0x0Fu) + 2u) * 100u * 256u / t) / 48u);
}

// The record is tested against the older layouts first and the newer ones only if all of those
// fail. The buffer is modified when an older layout matches, so it must be writable, and later
// readers of bytes 26 to 28 then see zeros.
u32 SorvelFSerCheckSensorOtp(u8* otp, u32 size) {
    if (otp == nullptr || size != OTP_SIZE_32) {
        WQ_LOGE("invalid param, otp size: %d", static_cast<int>(size));
        return 0;
    }
    // The loop stops at the first non-zero byte, and a non-zero byte 30 skips it entirely.
    bool blank = otp[30] == 0;
    for (u32 i = 8; i <= 17 && blank; ++i) blank = otp[i] == 0;
    // Adds up the same 22 bytes as kOld22; only the low 8 bits are compared with byte 30.
    u32 sum = otp[29] + otp[31];
    for (u32 i = 0; i < 20; ++i) sum += otp[i];
    // The older layouts: blank, byte sum or the 22-byte CRC.
    const bool older = blank || static_cast<u8>(sum) == otp[30] || Crc(otp, kOld22) == otp[30];
    // None of the older tests covers bytes 26 to 28, so clearing them below leaves the outcome of
    // a repeated check unchanged.
    if (!older) {
        // With the marker 0xC0 in byte 28, bytes 26 and 27 stay outside the CRC; with any other
        // value they are part of it.
        const u8 crc = otp[28] == 0xC0 ? Crc(otp, kNew23) : Crc(otp, kNew25);
        if (crc != otp[30]) {
            WQ_LOGE("check otp failed");
            return 0;
        }
    } else {
        // Their extension bytes carry nothing.
        otp[26] = 0;
        otp[27] = 0;
        otp[28] = 0;
    }
    WQ_LOGI("check otp OK");
    return 1;
}

u32 SorvelHUCheckSensorOTP(const u8* otp, u32 size) {
    WQ_LOGT("entry");
    if (otp == nullptr || size != OTP_SIZE_64) {
        WQ_LOGE("invalid param, otp size: %d", static_cast<int>(size));
        return 0;
    }
    for (u32 i = 0; i < sizeof(kHMt); ++i) WQ_LOGV("temp_data[%d]=0x%x", static_cast<int>(i), otp[kHMt[i]]);
    // The groups are tested one after another and only the first mismatch is reported, so an mt
    // failure says nothing about ft or cp.
    const u8 mt = Crc(otp, kHMt);
    WQ_LOGV("mt check CRC=%d", mt);
    const char* failure = nullptr;
    if (mt != otp[kCrcMt]) {
        failure = "mt crc check is failed!";
    } else if (Crc(otp, kHFt) != otp[kCrcFt]) {
        failure = "ft crc check is failed!";
    } else if (Crc(otp, kCp64) != otp[kCrcCp]) {
        failure = "cp crc check is failed!";
    }
    if (failure != nullptr) {
        WQ_LOGE("%s", failure);
        WQ_LOGE("Check otp failed");
        return 0;
    }
    WQ_LOGI("Check otp OK");
    return 1;
}

u32 _SorvelFSerGetTcodeAndDiffFromOtp(const u8* otp, u32 size, u16* tcode, u16* diff) {
    if (otp == nullptr || size < OTP_SIZE_32 || tcode == nullptr || diff == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 code = otp[22];
    // A byte and its complement add up to 255, for example 0x75 + 0x8A = 117 + 138. The pair 0x00
    // and 0xFF would pass too, hence the separate test for zero. On failure tcode and diff are
    // left untouched, so the caller has to supply values.
    if (code == 0 || static_cast<u32>(otp[22]) + otp[23] != 255u) {
        WQ_LOGW("no tcode and diff");
        return 0;
    }
    OtpTcodeFromCode(code, tcode, diff);
    WQ_LOGI("tcode: 0x%x, diff: 0x%x", *tcode, *diff);
    return 1;
}

u32 _SorvelFSerGetFdtOffsetFromOtp(const u8* otp, u32 size, u8 index, u8* offset) {
    if (otp == nullptr || size < OTP_SIZE_32 || index >= size || offset == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The offset is stored three times: plain in a and c, inverted in b. Any one damaged field is
    // outvoted: 0x19 has a = 1, b = 2, c = 1 and gives 1; with a damaged to 3 (0x1B), c ^ b is
    // still 3 and c gives 1. Bits 6 and 7 are ignored.
    const u8 v = otp[index];
    const u8 a = v & 3u;
    const u8 b = (v >> 2) & 3u;
    const u8 c = (v >> 4) & 3u;
    if (a == c || (a ^ b) == 3u) {
        *offset = a;
        return 1;
    }
    if ((c ^ b) == 3u) {
        *offset = c;
        return 1;
    }
    // Here 0 is written along with the failure, whereas a byte of 0x00 yields offset 0 with
    // success because a equals c. Only the return value tells the two apart.
    WQ_LOGW("no fdt offset otp value");
    *offset = 0;
    return 0;
}

// ---- SorvelG --------------------------------------------------------------

u32 SorvelGCheckOtp(const u8* otp, u32 size) {
    // The stages run in order, CP sum, FT CRC, tcode, DAC, and the first failure ends the check.
    // The record itself is not changed, and the code that won a vote is not handed out; the
    // getters below repeat the vote.
    if (otp == nullptr || size != OTP_SIZE_32) {
        WQ_LOGE("invalid param.");
        WQ_FAILED();
        return 0;
    }
    u32 cp = 0;
    for (u8 i : kGCp) cp += otp[i];
    WQ_LOGT("otp CP checksum:0x%02x, calc CP checksum + otp CP checksum:0x%02x.", otp[29], cp & 0xFFu);
    // If the other ten bytes add up to 0x3F0, byte 29 must be 0x10 to make the low byte 0.
    if ((cp & 0xFFu) != 0) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGT("otp CP check pass");
    const u8 ft = Crc(otp, kGFt);
    WQ_LOGT("calc ft CRC8:0x%02x, otp ft CRC8:0x%02x.", ft, otp[30]);
    if (ft != otp[30]) {
        WQ_FAILED();
        return 0;
    }
    WQ_LOGT("otp FT check pass");
    // Bytes 22, 23 and 25 lie in neither the CP nor the FT group, so this vote is their only
    // check. Any two of the three copies agreeing on a non-zero code is enough.
    const u8 t = otp[22], tNeg = otp[23], tBak = otp[25];
    if (t != 0 && t == Not(tNeg)) {
        WQ_LOGT("Tcode step1 pass: (aOTPData[0x16] != 0) && (aOTPData[0x16] == ~aOTPData[0x17])");
    } else if (t != 0 && t == tBak) {
        WQ_LOGT("Tcode step2 pass: (aOTPData[0x16] != 0) && (aOTPData[0x16] == aOTPData[0x19])");
    } else if (tBak != 0 && tBak == Not(tNeg)) {
        WQ_LOGT("Tcode step3 pass: (aOTPData[0x19] != 0) && (aOTPData[0x19] == ~aOTPData[0x17])");
    } else {
        WQ_LOGE("Tcode Check All Fail, aOTPData[0x16]=0x%x, ~aOTPData[0x17]=0x%x, aOTPData[0x19]=0x%x", t, Not(tNeg),
                tBak);
        WQ_FAILED();
        return 0;
    }
    // The same two-out-of-three vote for the DAC code. Byte 31 is already covered by the FT CRC,
    // but its backups 26 and 27 are not.
    const u8 d = otp[31], dNeg = otp[27], dBak = otp[26];
    if (d != 0 && d == Not(dNeg)) {
        WQ_LOGT("Dac step1 pass: (aOTPData[0x1F] != 0) && (aOTPData[0x1F] == ~aOTPData[0x1B])");
    } else if (d != 0 && d == dBak) {
        WQ_LOGT("Dac step2 pass: (aOTPData[0x1F] != 0) && (aOTPData[0x1F] == aOTPData[0x1A])");
    } else if (dBak != 0 && dBak == Not(dNeg)) {
        WQ_LOGT("Dac step3 pass: (aOTPData[0x1A] != 0) && (aOTPData[0x1A] == ~aOTPData[0x1B])");
    } else {
        WQ_LOGE("Dac Check All Fail, aOTPData[0x1F]=0x%x, ~aOTPData[0x1B]=0x%x, aOTPData[0x1A]=0x%x", d, Not(dNeg),
                dBak);
        WQ_FAILED();
        return 0;
    }
    return 1;
}

// Accepts the same three pairings as SorvelGCheckOtp, only tried in another order, so it cannot
// fail on a record that passed that check. On failure code is not written.
u32 SorvelGGetTcodeCode(const u8* otp, u32 size, u8* code) {
    if (otp == nullptr || size < OTP_SIZE_32 || code == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 value = otp[22], neg = otp[23], bak = otp[25];
    if (value != 0 && value == bak) {
        WQ_LOGT("Tcode step1: tcodevalue == tcodevalue_bak");
        *code = value;
    } else if (value != 0 && value == Not(neg)) {
        WQ_LOGT("Tcode step2: tcodevalue == tcodevalue_neg_bak");
        *code = value;
    } else if (bak != 0 && bak == Not(neg)) {
        WQ_LOGT("Tcode step3: tcodevalue_bak == tcodevalue_neg_bak");
        *code = bak;
    } else {
        WQ_LOGW("no tcode and diff");
        return 0;
    }
    return 1;
}

// Unlike the tcode getter, this one writes code even when it returns 0. A caller must look at the
// return value to know whether byte 31 was confirmed by a backup.
u32 SorvelGGetDacCode(const u8* otp, u32 size, u8* code) {
    if (otp == nullptr || size < OTP_SIZE_32 || code == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u8 value = otp[31], neg = otp[27], bak = otp[26];
    if (bak != 0 && bak == value) {
        WQ_LOGT("DAC step1: dacvalue_bak == dacvalue");
        *code = value;
    } else if (value != 0 && value == Not(neg)) {
        WQ_LOGT("DAC step2: dacvalue_neg_bak == dacvalue");
        *code = value;
    } else if (bak != 0 && bak == Not(neg)) {
        WQ_LOGT("DAC step3: dacvalue_neg_bak == dacvalue_bak");
        *code = bak;
    } else {
        WQ_LOGW("Check OK but using default dac calulate method");
        *code = value;
        return 0;
    }
    return 1;
}

// ---- SorvelH --------------------------------------------------------------

u32 SorvelHGetTcodeCode(const u8* otp, u32 size, u8* code) {
    if (otp == nullptr || size < OTP_SIZE_64 || code == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The main code wins when its complement confirms it; otherwise the copy is taken if the
    // complement or the main code backs it. With 42 = 0x00, 43 = 0x8A and 45 = 0x75 the result is
    // 0x75.
    const u8 value = otp[42], neg = otp[43], bak = otp[45];
    if (value != 0 && value == Not(neg)) {
        *code = value;
    } else if (bak != 0 && (bak == Not(neg) || (value != 0 && bak == value))) {
        *code = bak;
    } else {
        WQ_LOGW("byteArray Tcode and threshold is wrong");
        return 0;
    }
    return 1;
}

// The DACs come from the group whose checks pass: the group CRC, four
// non-zero codes and the codes' own CRC. With both groups valid the FT codes
// are taken when they agree with the MT codes, or when one pair differs (that
// pair then gets the mean of the other three MT codes); more differences
// leave the DACs unset. With one valid group its codes are taken; with none,
// no DAC is set.
u32 SorvelHChooseDac(FingerPrintContext* ctx, const u8* otp, u32 size) {
    if (ctx == nullptr || otp == nullptr || size < OTP_SIZE_64) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Working copies, because a differing pair may be overwritten below while the record is const.
    u8 mt[4], ft[4];
    for (u32 i = 0; i < 4; ++i) {
        mt[i] = otp[kMtDac[i]];
        ft[i] = otp[kFtDac[i]];
    }
    // The FT test is split in two so that the log shows whether the group CRC or the DAC codes
    // failed.
    bool ftOk = Crc(otp, kHFt) == otp[kCrcFt];
    if (ftOk) WQ_LOGT("FT OTP check, CRC8 check success");
    ftOk = ftOk && AllNonZero(ft) && Crc(otp, kFtDac) == otp[kCrcFtDac];
    if (ftOk) WQ_LOGT("DAC FT CRC8 check success");
    const bool mtOk = Crc(otp, kHMt) == otp[kCrcMt] && AllNonZero(mt) && Crc(otp, kMtDac) == otp[kCrcMtDac];

    const u8* codes = nullptr;
    if (ftOk && mtOk) {
        // odd keeps the last differing index, so it is meaningful only when exactly one pair
        // differs, that is when equal is 3.
        u32 equal = 0;
        u32 odd = 0;
        for (u32 i = 0; i < 4; ++i) {
            if (mt[i] == ft[i]) {
                ++equal;
            } else {
                odd = i;
            }
        }
        if (equal == 4) {
            codes = ft;
        } else if (equal == 3) {
            u32 sum = 0;
            // With MT 40, 42, 90, 44 and FT 40, 42, 50, 44, odd is 2 and the new code is (40 + 42
            // + 44) / 3 = 42; neither 90 nor 50 is used. The mean of three bytes always fits a
            // byte.
            for (u32 i = 0; i < 4; ++i) sum += i == odd ? 0u : mt[i];
            mt[odd] = ft[odd] = static_cast<u8>(sum / 3u);
            codes = ft;
        }
    } else if (ftOk) {
        codes = ft;
    } else if (mtOk) {
        codes = mt;
    }
    // Reached with no codes either when neither group is valid or when two valid groups differ in
    // more than one pair. The context keeps its previous DAC values in both cases.
    if (codes == nullptr) {
        WQ_LOGW("no valid dac in otp");
        return 0;
    }
    SetDacCodes(ctx, codes);
    WQ_LOGI("get dac value suc!!!");
    return 1;
}

// ---- DunmereHS ------------------------------------------------------------

u32 DunmereHSCheckOtp(const u8* otp, u32 size) {
    if (otp == nullptr || size != OTP_SIZE_64) {
        WQ_LOGE("otp size(%d) != %d", static_cast<int>(size), static_cast<int>(OTP_SIZE_64));
        return 0;
    }
    if (Crc(otp, kCp64) != otp[kCrcCp]) {
        WQ_LOGE("cp crc check failed");
        return 0;
    }
    if (Crc(otp, kDFt) != otp[kCrcFt]) {
        WQ_LOGE("ft crc check failed");
        return 0;
    }
    if (Crc(otp, kDMt) != otp[kCrcMt]) {
        WQ_LOGE("mt crc check failed");
        return 0;
    }
    return 1;
}

u32 DunmereHSGetTcodeCode(const u8* otp, u32 size, u8* code) {
    if (otp == nullptr || size < OTP_SIZE_64 || code == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The complement byte is not consulted in this layout: the code counts only if both copies are
    // equal and non-zero. Two zero copies and two differing ones are logged differently but fail
    // alike.
    const u8 value = otp[42], bak = otp[45];
    if (value != 0 && value == bak) {
        *code = value;
        return 1;
    }
    if (value == 0 && bak == 0) {
        WQ_FAILED();
    } else {
        WQ_LOGW("no tcode and diff");
    }
    return 0;
}

u32 DunmereHSGetDacFromOtp(FingerPrintContext* ctx, const u8* otp, u32 size) {
    if (ctx == nullptr || otp == nullptr || size != OTP_SIZE_64) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u8 codes[4];
    const u8* from = nullptr;
    // Either CRC is enough to accept a set, the whole group's or the four codes' own, and FT is
    // preferred over MT. For a record that passed DunmereHSCheckOtp the first test always holds,
    // so the FT codes are used.
    if (Crc(otp, kDFt) == otp[kCrcFt] || Crc(otp, kFtDac) == otp[kCrcFtDac]) {
        from = kFtDac;
    } else if (Crc(otp, kDMt) == otp[kCrcMt] || Crc(otp, kMtDac) == otp[kCrcMtDac]) {
        from = kMtDac;
    }
    if (from != nullptr) {
        for (u32 i = 0; i < 4; ++i) codes[i] = otp[from[i]];
    } else {
        // No CRC vouches for either set here, so the two are compared with each other. sum
        // collects only the matching pairs, which makes it a sum of three codes when one pair
        // differs.
        u32 unequal = 0;
        u32 odd = 0;
        u32 sum = 0;
        for (u32 i = 0; i < 4; ++i) {
            codes[i] = otp[kMtDac[i]];
            if (otp[kMtDac[i]] != otp[kFtDac[i]]) {
                ++unequal;
                odd = i;
            } else {
                sum += otp[kMtDac[i]];
            }
        }
        if (unequal > 1) {
            WQ_LOGE("no dac");
            return 0;
        }
        // MT 30, 33, 80, 36 against FT 30, 33, 34, 36 gives 99 / 3 = 33 for DAC 2. With no
        // difference the MT codes stand as read.
        if (unequal == 1) codes[odd] = static_cast<u8>(sum / 3u);
    }
    // The codes go in unscaled, DAC 0 included: 0x20 stays 32 here, while SetDacCodes would make
    // it 520. That helper therefore cannot replace this loop.
    for (u32 i = 0; i < 4; ++i) {
        ctx->dac[i] = codes[i];
        WQ_LOGT("dac[%d]: 0x%x", static_cast<int>(i), ctx->dac[i]);
    }
    memcpy(ctx->defaultDac, ctx->dac, sizeof(ctx->defaultDac));
    return 1;
}

}  // extern "C"

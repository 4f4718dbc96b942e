// Sealed records under the installed key settings: sizes, round trips, the
// reference construction, tampering, capacities, key separation, the handle
// family and stored (golden) records.
#include "sec_test_env.h"
#include "sec_test_ref.h"
#include "sec_test_util.h"
#include "security/jvr_blob.h"
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"
#include "security/sec_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace sectest;


namespace {

// Checks the sealed record format by sealing with the module, opening again and comparing with
// records built by separate reference helpers. A record is a 32-byte MAC, a 2-byte type and a
// 4-byte plaintext length, both low byte first, then a 16-byte IV and, from byte 54, the payload.
// Key selection is module state set through JvrInit, so a test applies a KeySel before it seals or
// opens, and the fixture puts variant 1 back afterwards. The environment registered here is set up
// before the tests run, and googletest owns the object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new KeyFileEnv);

// A missing settings object is recorded with EXPECT, since ASSERT cannot be used in a function
// that returns a value. The static empty object keeps the returned reference valid in that case.
const SecKeySettings& Settings() {
    const SecKeySettings* s = SecKeySettingsGet();
    EXPECT_NE(s, nullptr);
    static SecKeySettings empty{};
    return s ? *s : empty;
}

// Deterministic filler: byte i is start + 7 * i modulo 256. As 7 is odd, the pattern repeats only
// after 256 bytes, so swapped or shifted blocks inside that span show up in a comparison.
Bytes Seq(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i * 7);
    return b;
}

// Key selection of one case: a diversifier, or none and a variant.
struct KeySel {
    // An empty div means that variant decides; with a div set, Apply does not pass variant on.
    Bytes div;
    int variant;
    // The second argument of JvrInit has two meanings: the variant number when the pointer is
    // null, the diversifier length otherwise. A failing ASSERT here returns from Apply only, so
    // the calling test records the failure and runs on.
    void Apply() const {
        if (div.empty())
            ASSERT_EQ(JvrInit(nullptr, variant), SEC_OK);
        else
            ASSERT_EQ(JvrInit(div.data(), static_cast<int32_t>(div.size())), SEC_OK);
    }
};

// A seal; derivedIv takes the entry of the MCU's key copy, whose IV follows
// from the plaintext.
Bytes Seal(const Bytes& plain, uint16_t type, int32_t* retOut = nullptr, bool derivedIv = false) {
    // The buffer has exactly the size the module asks for. n goes in as capacity and comes back as
    // the record length, which for CBC can be smaller: 20 bytes reserve 90 but give 54 + 32 = 86.
    Bytes out(JvrGetSealedSize(static_cast<uint32_t>(plain.size())), 0xA5);
    uint32_t n = static_cast<uint32_t>(out.size());
    int32_t ret = derivedIv ? JvrEncDerivedIv(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &n, type)
                            : JvrEnc(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &n, type);
    // A caller that passes retOut judges the result itself; without it, a failed seal fails the
    // test.
    if (retOut) {
        *retOut = ret;
    } else {
        EXPECT_EQ(ret, SEC_OK);
    }
    // A failed seal yields an empty record, so filler bytes are not mistaken for output.
    out.resize(ret == SEC_OK ? n : 0);
    return out;
}

// Opens a record into a buffer prefilled with 0xA5 and checks the failure contract on the way, so
// each negative case that goes through here tests it too. On failure, plain receives the whole
// buffer at full capacity, not an empty vector.
int32_t Open(const Bytes& rec, Bytes* plain, uint32_t capacity = 1 << 16) {
    Bytes out(capacity, 0xA5);
    uint32_t n = capacity;
    int32_t ret = JvrDec(rec.data(), static_cast<uint32_t>(rec.size()), out.data(), &n);
    if (ret == SEC_OK) {
        out.resize(n);
    } else {
        EXPECT_EQ(n, capacity) << "out length changed on failure";
        // Bytes that are still 0xA5 were not touched and zero bytes were wiped; another value
        // would be output left over from a decryption.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0 || b == 0xA5; }))
            << "plaintext left in the output after a failure";
    }
    if (plain) *plain = out;
    return ret;
}

// A record with the given fields, MAC'd under the keys of the halves.
Bytes RefRecord(const Bytes& halves, uint16_t type, uint32_t lengthField, const Bytes& iv, const Bytes& payload) {
    // The derived key is used in two parts: the first 16 bytes encrypt, the rest is the HMAC key.
    // This helper does not encrypt, so the caller supplies a finished payload and can pair it with
    // a false length under a valid MAC.
    Bytes k = RefDerive(Settings(), halves);
    Bytes rec(54, 0);
    rec[32] = static_cast<uint8_t>(type);
    rec[33] = static_cast<uint8_t>(type >> 8);
    for (int i = 0; i < 4; i++) rec[34 + i] = static_cast<uint8_t>(lengthField >> (8 * i));
    memcpy(&rec[38], iv.data(), 16);
    rec.insert(rec.end(), payload.begin(), payload.end());
    // The MAC covers type, length and payload but not the IV at bytes 38 to 53. Its input is
    // therefore joined from two separate ranges of the record.
    Bytes macIn(rec.begin() + 32, rec.begin() + 38);
    macIn.insert(macIn.end(), payload.begin(), payload.end());
    Bytes mac = RefHmac(Bytes(k.begin() + 16, k.end()), macIn);
    memcpy(rec.data(), mac.data(), 32);
    return rec;
}

const KeySel kVariant1{{}, 1};
const KeySel kVariant2{{}, 2};
// The two diversifiers differ in one bit of the last byte, so a key derivation that dropped that
// byte would let KeySeparation open a record under the wrong one. Their variant of 0 has no effect
// on JvrInit.
const KeySel kDivA{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0};
const KeySel kDivB{{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, 0};

class JvrBlob : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on without key
    // settings.
    void SetUp() override { ASSERT_NE(SecKeySettingsGet(), nullptr) << "key settings not loaded"; }
    // Key selection outlives a test, so it goes back to variant 1 and no test inherits the
    // diversifier of the one before.
    void TearDown() override { JvrInit(nullptr, 1); }
};

}  // namespace

// The sealed size is the plaintext plus 70: 54 bytes of header and up to 16 of tag or padding. For
// 0xFFFFFFFF that sum does not fit 32 bits, and the function reports 0 instead of a small wrapped
// number.
TEST_F(JvrBlob, SizesAndRoundTrips) {
    EXPECT_EQ(JvrGetSealedSize(16), 86u);
    EXPECT_EQ(JvrGetSealedSize(0), 70u);
    EXPECT_EQ(JvrGetSealedSize(0xFFFFFFFFu), 0u);
    for (const KeySel* sel : {&kVariant1, &kVariant2, &kDivA}) {
        sel->Apply();
        for (uint16_t type : {uint16_t{0xFF01}, uint16_t{0xFF02}}) {
            // The lengths sit on both sides of the block limits at 16 and 32. Zero is left out
            // because sealing refuses an empty plaintext.
            for (size_t len : {1, 3, 4, 15, 16, 17, 31, 32, 33, 255, 4096}) {
                SCOPED_TRACE(testing::Message() << "variant " << sel->variant << " div " << ToHex(sel->div)
                                                << " type " << std::hex << type << std::dec << " len " << len);
                Bytes plain = Seq(len, static_cast<uint8_t>(len));
                Bytes rec = Seal(plain, type);
                // CBC adds a full padding block when the data already ends on a block: 15 bytes
                // give 16, 16 give 32. GCM keeps the length and appends a 16-byte tag, so 17 bytes
                // give 33.
                size_t payload = type == 0xFF01 ? len / 16 * 16 + 16 : len + 16;
                EXPECT_EQ(rec.size(), 54 + payload);
                Bytes back;
                ASSERT_EQ(Open(rec, &back), SEC_OK);
                EXPECT_EQ(back, plain);
            }
        }
    }
}

// Every deterministic record equals the one built independently with mbed
// TLS. A GCM record has a fresh IV (a derived one would repeat for two
// versions of the same data and reuse the GCM nonce) and is otherwise the
// same construction; only the MCU's key copy keeps the derived IV.
TEST_F(JvrBlob, MatchesReferenceConstruction) {
    const SecKeySettings& s = Settings();
    for (const KeySel* sel : {&kVariant1, &kVariant2, &kDivA, &kDivB}) {
        sel->Apply();
        Bytes halves = RefHalves(s, sel->div, sel->variant);
        for (uint16_t type : {uint16_t{0xFF01}, uint16_t{0xFF02}}) {
            for (size_t len : {1, 16, 45}) {
                SCOPED_TRACE(testing::Message() << "div " << ToHex(sel->div) << " variant " << sel->variant
                                                << " type " << std::hex << type << " len " << std::dec << len);
                Bytes plain = Seq(len, 3);
                Bytes rec = Seal(plain, type);
                const bool freshIv = type == 0xFF02;
                // A fresh IV cannot be predicted, so it is read from the record and handed to the
                // reference, which then has to reproduce all other bytes. For CBC the IV is
                // computed from type and plaintext, which also tests the derivation.
                Bytes iv = freshIv ? Bytes(rec.begin() + 38, rec.begin() + 54) : RefIv(type, plain);
                EXPECT_EQ(ToHex(rec), ToHex(RefSeal(s, halves, type, plain, iv)));
                if (freshIv) {
                    Bytes again = Seal(plain, type);
                    EXPECT_NE(ToHex(Bytes(again.begin() + 38, again.begin() + 54)), ToHex(iv));
                } else {
                    EXPECT_EQ(Seal(plain, type), rec) << "deterministic form changed between two seals";
                }
                // The derived entry has to match the reference for both types. For CBC this is the
                // same record the plain entry gave above.
                const Bytes derived = Seal(plain, type, nullptr, true);
                EXPECT_EQ(ToHex(derived), ToHex(RefSeal(s, halves, type, plain, RefIv(type, plain))));
                EXPECT_EQ(Seal(plain, type, nullptr, true), derived);
            }
        }
    }
}

// The derived IV takes in only the first len / 4 plaintext bytes. With 40 bytes these are bytes 0
// to 9, so a change in byte 9 moves the IV and a change in byte 10 does not.
TEST_F(JvrBlob, DerivedIvCoversFirstQuarterOnly) {
    Bytes a = Seq(40, 1);
    Bytes b = a;
    b[10] ^= 0xFF;  // byte 10 is past the first 40 / 4 bytes
    Bytes c = a;
    c[9] ^= 0xFF;
    auto iv = [](const Bytes& rec) { return ToHex(Bytes(rec.begin() + 38, rec.begin() + 54)); };
    for (uint16_t type : {uint16_t{0xFF01}, uint16_t{0xFF02}}) {
        EXPECT_EQ(iv(Seal(a, type, nullptr, true)), iv(Seal(b, type, nullptr, true)));
        EXPECT_NE(iv(Seal(a, type, nullptr, true)), iv(Seal(c, type, nullptr, true)));
    }
    // One byte: the IV depends on type and length alone.
    EXPECT_EQ(iv(Seal(Bytes{0x00}, 0xFF01)), iv(Seal(Bytes{0xFF}, 0xFF01)));
}

// Sealing writes an unknown type into the header as given, low byte first, so 0x1234 is stored as
// 0x34, 0x12. Opening accepts no such type.
TEST_F(JvrBlob, OtherTypesSealAsGcmAndDoNotOpen) {
    Bytes rec = Seal(Seq(16), 0x1234);
    EXPECT_EQ(rec.size(), 86u);
    EXPECT_EQ(rec[32], 0x34);
    EXPECT_EQ(rec[33], 0x12);
    EXPECT_EQ(Open(rec, nullptr), SEC_ERR_DATA_FORMAT);
}

// Each case expects one exact error code, which pins the order of the checks. An unknown type is
// reported ahead of the MAC that no longer matches, and the MAC ahead of length, tag and padding.
// To reach those later checks, the "authentic" cases carry a correct MAC made by RefRecord.
TEST_F(JvrBlob, TamperTable) {
    const SecKeySettings& s = Settings();
    for (const KeySel* sel : {&kVariant1, &kDivA}) {
        sel->Apply();
        Bytes halves = RefHalves(s, sel->div, sel->variant);
        for (uint16_t type : {uint16_t{0xFF01}, uint16_t{0xFF02}}) {
            Bytes plain = Seq(37, 9);
            Bytes rec = Seal(plain, type);
            const bool gcm = type == 0xFF02;
            Bytes iv(rec.begin() + 38, rec.begin() + 54);
            Bytes payload(rec.begin() + 54, rec.end());
            // Under a valid MAC, the flipped last byte hits the GCM tag directly. In CBC it
            // scrambles the whole last decrypted block, which then almost surely lacks valid
            // padding.
            Bytes badTag = payload;
            badTag.back() ^= 1;
            // Two zero blocks are encrypted here without padding, so the decrypted text ends in 0,
            // outside the allowed 1 to 16. The raw mbed TLS call is needed because the module's
            // seal would add correct padding.
            Bytes badPadding(32);  // CBC plaintext whose last byte is 0
            {
                Bytes k = RefDerive(s, halves);
                mbedtls_aes_context aes;
                mbedtls_aes_init(&aes);
                mbedtls_aes_setkey_enc(&aes, k.data(), 128);
                // mbed TLS advances the IV it is given, so a copy goes in; iv itself is still
                // needed for the records below.
                Bytes ivc = iv, zeros(32, 0);
                mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 32, ivc.data(), zeros.data(), badPadding.data());
                mbedtls_aes_free(&aes);
            }
            // Offsets used below: 5 lies in the MAC, 34 is the low length byte (37 becomes 36), 40
            // lies in the IV and 60 in the payload.
            auto flip = [&](size_t at) {
                Bytes r = rec;
                r[at] ^= 0x01;
                return r;
            };
            auto retype = [&](uint16_t t) {
                Bytes r = rec;
                r[32] = static_cast<uint8_t>(t);
                r[33] = static_cast<uint8_t>(t >> 8);
                return r;
            };
            struct Case {
                const char* name;
                Bytes record;
                int32_t ret;
            } cases[] = {
                {"MAC byte", flip(5), SEC_ERR_SEAL_MAC},
                {"type swapped", retype(gcm ? 0xFF01 : 0xFF02), SEC_ERR_SEAL_MAC},
                {"unknown type", retype(0x0001), SEC_ERR_DATA_FORMAT},
                {"length field", flip(34), SEC_ERR_SEAL_MAC},
                {"IV byte", flip(40), gcm ? SEC_ERR_GCM_TAG : SEC_ERR_SEAL_MAC},
                {"payload byte", flip(60), SEC_ERR_SEAL_MAC},
                {"last byte", flip(rec.size() - 1), SEC_ERR_SEAL_MAC},
                {"truncated", Bytes(rec.begin(), rec.end() - 16), SEC_ERR_SEAL_MAC},
                {"header only", Bytes(rec.begin(), rec.begin() + 54), SEC_ERR_SEAL_MAC},
                {"shorter than header", Bytes(rec.begin(), rec.begin() + 53), SEC_ERR_INVALID_PARAM},
                {"authentic but wrong length field", RefRecord(halves, type, 36, iv, payload), SEC_ERR_INVALID_PARAM},
                {"authentic but bad tag", RefRecord(halves, type, 37, iv, badTag),
                 gcm ? SEC_ERR_GCM_TAG : SEC_ERR_BAD_PADDING},
                {"authentic but bad padding", RefRecord(halves, 0xFF01, 32, iv, badPadding), SEC_ERR_BAD_PADDING},
                {"authentic but short GCM payload", RefRecord(halves, 0xFF02, 0, iv, Bytes(15, 1)),
                 SEC_ERR_INVALID_PARAM},
                {"authentic but CBC payload not whole blocks", RefRecord(halves, 0xFF01, 0, iv, Bytes(20, 1)),
                 SEC_ERR_INVALID_PARAM},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << "type " << std::hex << type << ": " << c.name);
                EXPECT_EQ(Open(c.record, nullptr), c.ret);
            }
            // The untouched record still opens after all the refusals, so the errors came from the
            // changes and not from a wrong key selection.
            EXPECT_EQ(Open(rec, nullptr), SEC_OK);
        }
    }
}

TEST_F(JvrBlob, CapacityAndArguments) {
    Bytes plain = Seq(20);
    Bytes out(200, 0xA5);
    // A 20-byte plaintext needs 90 bytes, so 89 is one short. The refusal has to leave both n and
    // the buffer alone; the needed size is not reported through n.
    uint32_t n = 20 + 69;
    EXPECT_EQ(JvrEnc(plain.data(), 20, out.data(), &n, 0xFF02), SEC_ERR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(n, 89u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
    struct EncCase {
        const char* name;
        const uint8_t* plain;
        uint32_t len;
        uint8_t* out;
        uint32_t* outLen;
    } encCases[] = {
        {"no plain", nullptr, 20, out.data(), &n},
        {"zero length", plain.data(), 0, out.data(), &n},
        {"no out", plain.data(), 20, nullptr, &n},
        {"no out length", plain.data(), 20, out.data(), nullptr},
        {"length too large", plain.data(), 0xFFFFFFF0u, out.data(), &n},
    };
    for (const auto& c : encCases) {
        // n is shared by the cases and can be written by a call, so it is reset each time. In the
        // last case 0xFFFFFFF0 + 70 wraps to 54 in 32 bits, which would seem to fit into 200, so
        // the length has to be refused before the sum is trusted.
        n = 200;
        EXPECT_EQ(JvrEnc(c.plain, c.len, c.out, c.outLen, 0xFF01), SEC_ERR_INVALID_PARAM) << c.name;
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));

    for (uint16_t type : {uint16_t{0xFF01}, uint16_t{0xFF02}}) {
        Bytes rec = Seal(plain, type);
        // Capacity is measured against the real plaintext length. A CBC record of 20 bytes
        // decrypts to 32 with padding, yet a 20-byte buffer has to be enough and the 12 padding
        // bytes must not land in it.
        EXPECT_EQ(Open(rec, nullptr, 19), SEC_ERR_OUTPUT_TOO_SMALL);
        Bytes back;
        EXPECT_EQ(Open(rec, &back, 20), SEC_OK);
        EXPECT_EQ(back, plain);
        uint32_t m = 100;
        EXPECT_EQ(JvrDec(nullptr, 86, out.data(), &m), SEC_ERR_INVALID_PARAM);
        EXPECT_EQ(JvrDec(rec.data(), 0, out.data(), &m), SEC_ERR_INVALID_PARAM);
        EXPECT_EQ(JvrDec(rec.data(), static_cast<uint32_t>(rec.size()), nullptr, &m), SEC_ERR_INVALID_PARAM);
        EXPECT_EQ(JvrDec(rec.data(), static_cast<uint32_t>(rec.size()), out.data(), nullptr), SEC_ERR_INVALID_PARAM);
    }
}

// Each row gives the state before the call, the call and the state after it. A diversifier leaves
// the variant number as it was and pads short input with zeros, while a variant clears the
// diversifier. Refusals differ: a null pointer with 3 or -1 still drops the diversifier, but a
// null pointer with 0 or a given one with a bad length changes nothing.
TEST_F(JvrBlob, InitTable) {
    const uint8_t div[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        const uint8_t* div;
        int32_t len;
        int32_t ret;
        JvrHandle before;
        JvrHandle after;
    } cases[] = {
        {"six bytes", div, 6, SEC_OK, {2, {}, 0}, {2, {1, 2, 3, 4, 5, 6}, 1}},
        {"three bytes", div, 3, SEC_OK, {1, {9, 9, 9, 9, 9, 9}, 1}, {1, {1, 2, 3, 0, 0, 0}, 1}},
        {"variant 1", nullptr, 1, SEC_OK, {2, {1, 2, 3, 4, 5, 6}, 1}, {1, {}, 0}},
        {"variant 2", nullptr, 2, SEC_OK, {1, {}, 0}, {2, {}, 0}},
        {"absent, 3", nullptr, 3, SEC_ERR_INVALID_PARAM, {2, {1, 2, 3, 4, 5, 6}, 1}, {2, {}, 0}},
        {"absent, -1", nullptr, -1, SEC_ERR_INVALID_PARAM, {2, {1, 2, 3, 4, 5, 6}, 1}, {2, {}, 0}},
        {"absent, 0", nullptr, 0, SEC_ERR_INVALID_PARAM, {2, {1, 2, 3, 4, 5, 6}, 1}, {2, {1, 2, 3, 4, 5, 6}, 1}},
        {"given, 7", div, 7, SEC_ERR_INVALID_PARAM, {2, {1, 2, 3, 4, 5, 6}, 1}, {2, {1, 2, 3, 4, 5, 6}, 1}},
        {"given, 0", div, 0, SEC_ERR_INVALID_PARAM, {1, {}, 0}, {1, {}, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reach the "before" state through the public calls.
        ASSERT_EQ(JvrInit(nullptr, c.before.variant), SEC_OK);
        // The diversifier has to come second, because selecting a variant clears it.
        if (c.before.diversifierMode) {
            ASSERT_EQ(JvrInit(c.before.diversifier, 6), SEC_OK);
        }
        EXPECT_EQ(JvrInit(c.div, c.len), c.ret);
        JvrHandle st = JvrCurrentState();
        EXPECT_EQ(st.variant, c.after.variant);
        EXPECT_EQ(st.diversifierMode, c.after.diversifierMode);
        EXPECT_EQ(ToHex(st.diversifier, 6), ToHex(c.after.diversifier, 6));
    }
}

// A record sealed under one selection must not open under another. The expected code is the MAC
// error for both types, so a wrong key is noticed at the outer MAC and not first by tag or
// padding.
TEST_F(JvrBlob, KeySeparation) {
    const SecKeySettings& s = Settings();
    Bytes plain = Seq(50);
    struct Pair {
        const KeySel* seal;
        const KeySel* open;
    } pairs[] = {{&kVariant2, &kVariant1}, {&kVariant1, &kVariant2}, {&kDivA, &kDivB}, {&kDivA, &kVariant1},
                 {&kVariant1, &kDivA}};
    for (const auto& p : pairs) {
        for (uint16_t type : {uint16_t{0xFF01}, uint16_t{0xFF02}}) {
            p.seal->Apply();
            Bytes rec = Seal(plain, type);
            p.open->Apply();
            EXPECT_EQ(Open(rec, nullptr), SEC_ERR_SEAL_MAC);
        }
    }
    // A short diversifier acts as itself followed by zero bytes.
    const uint8_t shortDiv[3] = {0xAB, 0xCD, 0xEF};
    const uint8_t padded[6] = {0xAB, 0xCD, 0xEF, 0, 0, 0};
    ASSERT_EQ(JvrInit(shortDiv, 3), SEC_OK);
    Bytes rec = Seal(plain, 0xFF02);
    ASSERT_EQ(JvrInit(padded, 6), SEC_OK);
    EXPECT_EQ(Open(rec, nullptr), SEC_OK);

    // Builders: the reference halves, and the parts of the diversified halves
    // that the fixed seed alone decides.
    for (const Bytes& div : {kDivA.div, kDivB.div, Bytes{9, 8, 7, 6, 5, 4}}) {
        JvrHandle* h = nullptr;
        ASSERT_EQ(JvrCreateHandle(&h, div.data(), 6), SEC_OK);
        uint8_t k1[16], k2[16];
        ASSERT_EQ(JvrBuildKey1DivH(h, k1), SEC_OK);
        ASSERT_EQ(JvrBuildKey2DivH(h, k2), SEC_OK);
        // The reference returns both 16-byte halves in one vector, key 1 first, so the two builder
        // outputs are joined in that order.
        Bytes ref = RefHalves(s, div, 0);
        EXPECT_EQ(ToHex(k1, 16) + ToHex(k2, 16), ToHex(ref));
        JvrFreeHandle(&h);
    }
    // These checks read the reference halves, but both diversifiers were in the loop above, where
    // the module's builders had to give the same bytes.
    Bytes ra = RefHalves(s, kDivA.div, 0), rb = RefHalves(s, Bytes{9, 8, 7, 6, 5, 4}, 0);
    for (int half = 0; half < 2; half++) {
        for (int i = 0; i < 16; i++) {
            // In each half, bytes 0 to 3 and 8 to 11 do not depend on the diversifier, while 4 to
            // 7 and 12 to 15 do. For the second half that makes 16 to 19 and 24 to 27 the fixed
            // ones.
            bool fixedPart = i < 4 || (i >= 8 && i < 12);
            if (fixedPart) {
                EXPECT_EQ(ra[16 * half + i], rb[16 * half + i]) << half << ":" << i;
            }
        }
        EXPECT_NE(ToHex(&ra[16 * half + 4], 4), ToHex(&rb[16 * half + 4], 4));
        EXPECT_NE(ToHex(&ra[16 * half + 12], 4), ToHex(&rb[16 * half + 12], 4));
    }
    for (int variant : {1, 2}) {
        // The Var builders take no handle and read the module state, so the variant has to be
        // selected first.
        ASSERT_EQ(JvrInit(nullptr, variant), SEC_OK);
        uint8_t k1[16], k2[16];
        ASSERT_EQ(JvrBuildKey1Var(k1), SEC_OK);
        ASSERT_EQ(JvrBuildKey2Var(k2), SEC_OK);
        EXPECT_EQ(ToHex(k1, 16) + ToHex(k2, 16), ToHex(RefHalves(s, {}, variant)));
    }
    uint8_t white[16];
    ASSERT_EQ(SecBuildWhiteKey(white), SEC_OK);
    EXPECT_EQ(ToHex(white, 16), ToHex(RefBuild(s.white, RefWorkFromWord(s.white.seed))));
}

// A handle carries its own key selection, apart from the state that JvrInit sets. A refused create
// leaves the caller's pointer null, and a free sets it to null.
TEST_F(JvrBlob, HandleFamily) {
    EXPECT_EQ(JvrGetBlockSize(), 16u);
    JvrHandle* h = nullptr;
    EXPECT_EQ(JvrCreateHandle(nullptr, kDivA.div.data(), 6), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrCreateHandle(&h, kDivA.div.data(), 7), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(JvrCreateHandle(&h, nullptr, 3), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(JvrCreateHandle(&h, kDivA.div.data(), 6), SEC_OK);
    ASSERT_NE(h, nullptr);

    Bytes plain = Seq(33);
    Bytes rec(JvrGetSealedSize(33));
    uint32_t n = static_cast<uint32_t>(rec.size());
    ASSERT_EQ(JvrEncWithHandle(h, plain.data(), 33, rec.data(), &n), SEC_OK);
    EXPECT_EQ(n, 33u + 70u);
    // The handle call has no type argument; the header shows that it seals as 0xFF02, the GCM
    // form.
    EXPECT_EQ(rec[32], 0x02);
    EXPECT_EQ(rec[33], 0xFF);
    // The module state under the same diversifier opens it, and the other way round.
    kDivA.Apply();
    Bytes back;
    EXPECT_EQ(Open(rec, &back), SEC_OK);
    EXPECT_EQ(back, plain);
    Bytes rec2 = Seal(plain, 0xFF01);
    Bytes out(64);
    uint32_t m = 64;
    EXPECT_EQ(JvrDecWithHandle(h, rec2.data(), static_cast<uint32_t>(rec2.size()), out.data(), &m), SEC_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + m), plain);
    kVariant1.Apply();
    // The call before set m to 33, the plaintext length, so the capacity has to be restored.
    m = 64;
    EXPECT_EQ(JvrDecWithHandle(h, rec2.data(), static_cast<uint32_t>(rec2.size()), out.data(), &m), SEC_OK)
        << "the handle keeps its own key selection";
    EXPECT_EQ(JvrEncWithHandle(nullptr, plain.data(), 33, rec.data(), &n), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrDecWithHandle(nullptr, rec2.data(), 86, out.data(), &m), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrFreeHandle(&h), SEC_OK);
    EXPECT_EQ(h, nullptr);
    // The first free cleared h, so a second one sees a null pointer and returns an error instead
    // of freeing twice.
    EXPECT_EQ(JvrFreeHandle(&h), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(JvrFreeHandle(nullptr), SEC_ERR_INVALID_PARAM);
}

// Records sealed by this build under the installed settings. A later build
// must seal the deterministic forms byte for byte the same and open all of
// them; a failure here means stored templates and key copies no longer open.
TEST_F(JvrBlob, GoldenRecords) {
    uint8_t defaultDiv[6];
    ASSERT_EQ(SecGetDefaultDiversifier(defaultDiv), SEC_OK);
    const Bytes plain20 = Str("golden template 0001");
    const Bytes key32 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    struct Golden {
        const char* name;
        // The selection has to be the one the record was sealed under, otherwise opening ends at
        // the MAC.
        bool defaultDivSel;  // default diversifier, else variant 1
        uint16_t type;
        Bytes plain;
        bool deterministic;
        const char* record;
    } goldens[] = {
        {"template CBC, default diversifier", true, 0xFF01, plain20, true, 
         "403e04c3b2ae5c1096c94b2c60d15bf2e777d2aaafa338899ed61986e1edb2eb01ff14000000143833e28d40d18d05065d78"
         "82c139bd9ab1712afa1dbe51edad7709d92499fb19ea49d2e39a6c23ee0b6fc48e8889dd"},
        {"key copy GCM, variant 1", false, 0xFF02, key32, true, 
         "4651af020684a9ef0ab47c41bd368544757c7c70f76b202169af8a221b05b4da02ff20000000e7bc09962aedfb470fac3887"
         "de32465c2bc5ba9678d7edb55bdcde2b5b3b876d887cf3abf4160bf8b834c522ddee8d1915418ba47e1047564af0b99f437c"
         "55a7"},
        {"template GCM, default diversifier", true, 0xFF02, plain20, false, 
         "74d66ce90df347b68a60804d4d41dd65ac6b5a70a477d48f709d0b5fe90966ba02ff14000000b9542fa479d95752633a99f7"
         "3ed20eaa098e87a43725afd77675ce30696f445700211ec6ebf4b07ba567c70ade5f7202ce111251"},
    };
    for (const auto& g : goldens) {
        SCOPED_TRACE(g.name);
        if (g.defaultDivSel)
            ASSERT_EQ(JvrInit(defaultDiv, 6), SEC_OK);
        else
            ASSERT_EQ(JvrInit(nullptr, 1), SEC_OK);
        // A GCM template gets a fresh IV on each seal, so its stored bytes cannot be reproduced
        // and only opening is tested.
        if (g.deterministic) {
            // Templates (CBC) derive their IV; the key copy takes its entry.
            EXPECT_EQ(ToHex(Seal(g.plain, g.type, nullptr, g.type == 0xFF02)), g.record);
        }
        Bytes back;
        ASSERT_EQ(Open(Hex(g.record), &back), SEC_OK);
        EXPECT_EQ(back, g.plain);
    }
}

// The calibration blob: its bytes against the file format (offsets, CRCs and
// version written out here, not taken from the code), save/load/save
// identity, the refusals that restore nothing, and the fall-back of every
// field outside the checksummed planes that is out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "preprocess/preprocess_api.h"

namespace {

// Offsets of the file format.
constexpr u32 kSize = 140480;
// Each CRC field is 8 bytes wide although the CRC has 32 bits; the upper four bytes are zero and
// are checked on loading too.
constexpr u32 kGainCrc = 0;
constexpr u32 kBaseCrc = 8;
// Each plane field takes 39200 bytes (39216 - 16 and 78416 - 39216), room for 19600 pixels of 16
// bits. The 64 x 80 model fills only the first 10240 bytes of each.
constexpr u32 kGain = 16;
constexpr u32 kBase = 39216;
constexpr u32 kTableA = 78416;
constexpr u32 kTableB = 80464;
constexpr u32 kCalState = 99472;
constexpr u32 kAnomaly = 99480;
constexpr u32 kTail = 140440;
constexpr u32 kVersion = 140444;
const char kVersionText[] = "Preprocess_v_1.01.01";

// Reflected CRC-32 (0xEDB88320) from the start value 0xFFFFFFFF without the
// final complement, by table.
u32 Jamcrc(const u8* bytes, size_t count) {
    // The table is built once, on the first call. Each entry is the CRC step for one byte value,
    // low bit first, which is why the loop below indexes with the low byte of crc and shifts
    // right.
    static const std::array<u32, 256> table = [] {
        std::array<u32, 256> t{};
        for (u32 n = 0; n < 256; ++n) {
            u32 c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

u64 Le(const std::vector<u8>& b, u32 offset, u32 size) {
    u64 v = 0;
    // The first byte is the least significant: D4 C3 B2 A1 reads as 0xA1B2C3D4. The widening has
    // to come before the shift, which reaches 56 bits for an 8-byte field.
    for (u32 i = 0; i < size; ++i) v |= static_cast<u64>(b[offset + i]) << (8 * i);
    return v;
}

void PutLe(std::vector<u8>& b, u32 offset, u64 v, u32 size) {
    // Only the low size bytes of v are stored; higher bits are dropped.
    for (u32 i = 0; i < size; ++i) b[offset + i] = static_cast<u8>(v >> (8 * i));
}

class Calidata : public ::testing::Test {
protected:
    // These must match the model chosen in SetUp, since the tests derive plane sizes and CRC
    // lengths from them.
    static constexpr u32 kRows = 64;
    static constexpr u32 kCols = 80;
    static constexpr u32 kPixels = kRows * kCols;

    void SetUp() override {
        // The tests share the global g_preprocApi, so each starts from a reset state and leaves
        // one behind. The reset comes before the model selection.
        PreprocStateReset();
        ASSERT_EQ(selectModel(12), ALG_API_OK);  // 64 x 80, type 24
    }
    void TearDown() override { PreprocStateReset(); }

    // A state with a value in every field the blob carries.
    static void FillState() {
        PreprocState& s = g_preprocApi.state;
        // The planes are filled to their full capacity, past the 5120 pixels of the model, so the
        // zeros expected in the rest of the saved fields cannot come from the state.
        for (u32 i = 0; i < ALG_MAX_PIXELS; ++i) {
            s.gainPlane[i] = static_cast<u16>(7000 + (i * 37) % 2500);
            s.basePlane[i] = static_cast<u16>(1500 + (i * 101) % 2000);
        }
        s.calState = 123;
        s.tailWord = 0xA1B2C3D4u;
        for (u32 i = 0; i < PREPROC_CARRIED_TABLE_A_SIZE; ++i) g_preprocApi.carriedTableA[i] = static_cast<u8>(i * 5);
        for (u32 i = 0; i < PREPROC_CARRIED_TABLE_B_SIZE; ++i) g_preprocApi.carriedTableB[i] = static_cast<u8>(i * 11 + 3);
        AnomalyRecord& a = s.anomaly;
        // Loading drops a record whose marker or version is wrong, so both have to be set for the
        // counters and data to survive.
        std::memcpy(a.marker, kAnomalyRecordMarker, 8);
        a.version = ANOMALY_RECORD_VERSION;
        // These three counters are set to the largest values that a load accepts; one more falls
        // back to 0.
        a.historyCount = 3;
        a.brightFrames = 5;
        a.touchFrames = 50;
        // Each pixel packs three 2-bit history classes into bits 0 to 5, bright from bit 6 and
        // cover from bit 10. Pixel 7 has classes 1, 2, 0, bright 1 and cover 7: 1 + 8 + 64 + 7168
        // = 7241.
        for (u32 i = 0; i < kPixels; ++i) {
            // history classes 0..2, bright 0..5, cover 0..50
            const u16 word = static_cast<u16>((i % 3) | ((i + 1) % 3) << 2 | ((i + 2) % 3) << 4 | (i % 6) << 6 |
                                              (i % 51) << 10);
            std::memcpy(a.data + 2 * i, &word, 2);
        }
        // The bytes after the model's pixels get a pattern as well, so the comparisons show that
        // the record is carried whole.
        for (u32 i = 2 * kPixels; i < sizeof a.data; ++i) a.data[i] = static_cast<u8>(i);
    }

    static std::vector<u8> Save() {
        // The 0xEE fill makes a byte that the save skips stand out where zero is expected. The
        // length is passed in as the room available and comes back as the size written.
        std::vector<u8> blob(kSize, 0xEE);
        u32 length = kSize;
        EXPECT_EQ(preprocSaveCalidata(blob.data(), &length), ALG_API_OK);
        EXPECT_EQ(length, kSize);
        return blob;
    }

    // Reloads into a fresh state of the same model.
    static u32 LoadFresh(const std::vector<u8>& blob) {
        // The reset makes sure that values found afterwards come from the blob, and the model has
        // to be selected again before the load, which depends on its dimensions.
        PreprocStateReset();
        EXPECT_EQ(selectModel(12), ALG_API_OK);
        return preprocLoadCalidata(blob.data(), static_cast<u32>(blob.size()));
    }

    static u16 PackedWord(u32 pixel) {
        u16 w;
        std::memcpy(&w, g_preprocApi.state.anomaly.data + 2 * pixel, 2);
        return w;
    }
};

TEST_F(Calidata, LengthIsTheFormatSize) { EXPECT_EQ(preprocGetCalidataLen(), kSize); }

TEST_F(Calidata, SavedBytesFollowTheFormat) {
    FillState();
    const PreprocState& s = g_preprocApi.state;
    std::vector<u8> blob = Save();

    // The CRCs cover only the pixels of the model, 10240 bytes, not the whole plane field. Reading
    // them as 8 bytes also checks that the upper half is zero.
    const u32 planeBytes = kPixels * 2;
    EXPECT_EQ(Le(blob, kGainCrc, 8), Jamcrc(blob.data() + kGain, planeBytes));
    EXPECT_EQ(Le(blob, kBaseCrc, 8), Jamcrc(blob.data() + kBase, planeBytes));
    for (u32 i = 0; i < kPixels; ++i) {
        ASSERT_EQ(Le(blob, kGain + 2 * i, 2), s.gainPlane[i]) << i;
        ASSERT_EQ(Le(blob, kBase + 2 * i, 2), s.basePlane[i]) << i;
    }
    // The rest of each plane field is zero, as are the four bytes at the end.
    EXPECT_TRUE(std::all_of(blob.begin() + kGain + planeBytes, blob.begin() + kBase, [](u8 v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(blob.begin() + kBase + planeBytes, blob.begin() + kTableA, [](u8 v) { return v == 0; }));
    EXPECT_TRUE(std::equal(blob.begin() + kTableA, blob.begin() + kTableB, g_preprocApi.carriedTableA));
    EXPECT_TRUE(std::equal(blob.begin() + kTableB, blob.begin() + kCalState, g_preprocApi.carriedTableB));
    EXPECT_EQ(Le(blob, kCalState, 8), 123u);
    EXPECT_EQ(std::memcmp(blob.data() + kAnomaly, &s.anomaly, sizeof s.anomaly), 0);
    EXPECT_EQ(Le(blob, kTail, 4), 0xA1B2C3D4u);
    // The text is 20 characters long and is compared without its terminator.
    EXPECT_EQ(std::memcmp(blob.data() + kVersion, kVersionText, 20), 0);
    EXPECT_TRUE(std::all_of(blob.begin() + kVersion + 20, blob.end(), [](u8 v) { return v == 0; }));
}

TEST_F(Calidata, SaveWantsRoomForTheWholeBlob) {
    std::vector<u8> blob(200000, 0xEE);
    u32 length = kSize - 1;
    EXPECT_EQ(preprocSaveCalidata(blob.data(), &length), ALG_API_BAD_ARGUMENT);
    // A refused save leaves both the length and the buffer as they were; it does not report the
    // size needed.
    EXPECT_EQ(length, kSize - 1);
    EXPECT_TRUE(std::all_of(blob.begin(), blob.end(), [](u8 v) { return v == 0xEE; }));
    EXPECT_EQ(preprocSaveCalidata(nullptr, &length), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(preprocSaveCalidata(blob.data(), nullptr), ALG_API_BAD_ARGUMENT);

    // Spare room is accepted: the length shrinks to the size written and the bytes beyond it stay
    // untouched.
    length = 200000;
    ASSERT_EQ(preprocSaveCalidata(blob.data(), &length), ALG_API_OK);
    EXPECT_EQ(length, kSize);
    EXPECT_EQ(std::memcmp(blob.data() + kVersion, kVersionText, 20), 0);
    EXPECT_TRUE(std::all_of(blob.begin() + kSize, blob.end(), [](u8 v) { return v == 0xEE; }));
}

TEST_F(Calidata, SaveLoadSaveGivesTheSameBytes) {
    FillState();
    const std::vector<u8> first = Save();
    // LoadFresh resets the state before it loads, so this 1 must be gone afterwards and the load
    // must not set it again.
    g_preprocApi.model.calibrated = 1;
    ASSERT_EQ(LoadFresh(first), ALG_API_OK);
    EXPECT_EQ(g_preprocApi.model.calibrated, 0u);  // loading does not calibrate
    EXPECT_EQ(g_preprocApi.state.calState, 123u);
    EXPECT_EQ(g_preprocApi.state.tailWord, 0xA1B2C3D4u);
    const std::vector<u8> second = Save();
    EXPECT_EQ(first, second);
}

TEST_F(Calidata, DefaultsRoundTrip) {
    // Starting from a filled state shows that the initialisation overwrites the values instead of
    // finding them at their defaults.
    FillState();
    ASSERT_EQ(preprocInitCalidata(), ALG_API_OK);
    const PreprocState& s = g_preprocApi.state;
    for (u32 i = 0; i < kPixels; ++i) {
        ASSERT_EQ(s.gainPlane[i], 8192u);
        ASSERT_EQ(s.basePlane[i], 0u);
    }
    EXPECT_EQ(s.calState, 0u);
    EXPECT_EQ(s.tailWord, 0u);
    const u8* a = reinterpret_cast<const u8*>(&s.anomaly);
    // The default record has no marker, so loading drops it; the result is zeros again, which is
    // why the round trip still gives equal bytes.
    EXPECT_TRUE(std::all_of(a, a + sizeof s.anomaly, [](u8 v) { return v == 0; }));
    const std::vector<u8> first = Save();
    ASSERT_EQ(LoadFresh(first), ALG_API_OK);
    EXPECT_EQ(Save(), first);
}

TEST_F(Calidata, RefusedBlobsRestoreNothing) {
    FillState();
    const std::vector<u8> good = Save();
    struct Case {
        const char* what;
        u32 offset;  // byte flipped
        u32 result;
    };
    // The offsets pick the ends of what is checked: the first and last gain byte under the CRC,
    // the last character of the version, and a byte in the upper half of a CRC field, which shows
    // that all eight bytes are compared.
    const Case cases[] = {
        {"first gain pixel", kGain, ALG_API_NOT_READY},
        {"last gain pixel", kGain + kPixels * 2 - 1, ALG_API_NOT_READY},
        {"a base pixel", kBase + 1001, ALG_API_NOT_READY},
        {"gain CRC", kGainCrc + 2, ALG_API_NOT_READY},
        {"base CRC, upper half", kBaseCrc + 5, ALG_API_NOT_READY},
        {"version text", kVersion + 19, ALG_API_NOT_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> blob = good;
        // Flipping a single bit guarantees that the byte differs from the saved one.
        blob[c.offset] ^= 0x10;
        PreprocStateReset();
        ASSERT_EQ(selectModel(12), ALG_API_OK);
        // The snapshot is taken after the model selection and covers the whole API state, so a
        // partial restore before the refusal would show.
        const PreprocApiState before = g_preprocApi;
        EXPECT_EQ(preprocLoadCalidata(blob.data(), kSize), c.result);
        EXPECT_EQ(std::memcmp(&before, &g_preprocApi, sizeof before), 0);
    }
    PreprocStateReset();
    ASSERT_EQ(selectModel(12), ALG_API_OK);
    const PreprocApiState before = g_preprocApi;
    // The size has to match exactly: one byte less, one more and zero are all refused as bad
    // arguments.
    std::vector<u8> longer = good;
    longer.push_back(0);
    EXPECT_EQ(preprocLoadCalidata(nullptr, kSize), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(preprocLoadCalidata(good.data(), kSize - 1), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(preprocLoadCalidata(longer.data(), kSize + 1), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(preprocLoadCalidata(good.data(), 0), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(std::memcmp(&before, &g_preprocApi, sizeof before), 0);
}

TEST_F(Calidata, ABlobOfAnotherModelDoesNotLoad) {
    FillState();
    const std::vector<u8> blob = Save();  // 64 x 80
    PreprocStateReset();
    ASSERT_EQ(selectModel(0), ALG_API_OK);  // 88 x 108
    // The blob is equally long for both models, so its size cannot tell them apart. The saved CRCs
    // cover 10240 bytes, while 88 x 108 pixels take 19008.
    EXPECT_EQ(preprocLoadCalidata(blob.data(), kSize), ALG_API_NOT_READY);
}

TEST_F(Calidata, VersionTextMayBeFollowedByOtherBytes) {
    FillState();
    std::vector<u8> blob = Save();
    // These are the 12 bytes that follow the text; a save writes zeros there, but a load does not
    // insist on them.
    for (u32 i = kVersion + 20; i < kVersion + 32; ++i) blob[i] = 'x';
    EXPECT_EQ(LoadFresh(blob), ALG_API_OK);
}

TEST_F(Calidata, CountersOutOfRangeFallBackToTheirDefaults) {
    FillState();
    const std::vector<u8> good = Save();
    const u32 anomaly = kAnomaly;
    struct Case {
        const char* what;
        u32 offset;
        u64 value;
        u32 size;
        // Expected after the load.
        u32 calState, historyCount, brightFrames, touchFrames;
    };
    // Each row spoils one counter, which alone falls back to 0. calState is kept at 400 and
    // dropped at 401; 0x100000005 has a low word of 5, so it would pass if only 32 of its 64 bits
    // were tested.
    const Case cases[] = {
        {"calState at its limit", kCalState, 400, 8, 400, 3, 5, 50},
        {"calState above", kCalState, 401, 8, 0, 3, 5, 50},
        {"calState in the upper word", kCalState, 0x100000005ull, 8, 0, 3, 5, 50},
        {"calState huge", kCalState, 0xFFFFFFFFu, 8, 0, 3, 5, 50},
        {"historyCount above", anomaly + 12, 4, 4, 123, 0, 5, 50},
        {"brightFrames above", anomaly + 16, 6, 4, 123, 3, 0, 50},
        {"touchFrames above", anomaly + 20, 51, 4, 123, 3, 5, 0},
        {"touchFrames wrapped", anomaly + 20, 0xFFFFFFFFu, 4, 123, 3, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> blob = good;
        PutLe(blob, c.offset, c.value, c.size);
        ASSERT_EQ(LoadFresh(blob), ALG_API_OK);
        const PreprocState& s = g_preprocApi.state;
        EXPECT_EQ(s.calState, c.calState);
        EXPECT_EQ(s.anomaly.historyCount, c.historyCount);
        EXPECT_EQ(s.anomaly.brightFrames, c.brightFrames);
        EXPECT_EQ(s.anomaly.touchFrames, c.touchFrames);
        // Everything else came through.
        EXPECT_EQ(std::memcmp(s.anomaly.marker, kAnomalyRecordMarker, 8), 0);
        // The per-pixel data starts 24 bytes into the record, after the marker, the version and
        // the three counters.
        EXPECT_EQ(std::memcmp(s.anomaly.data, blob.data() + anomaly + 24, sizeof s.anomaly.data), 0);
        EXPECT_EQ(s.tailWord, 0xA1B2C3D4u);
        EXPECT_EQ(s.gainPlane[kPixels - 1], good[kGain + 2 * kPixels - 2] | good[kGain + 2 * kPixels - 1] << 8);
    }
}

TEST_F(Calidata, AnAnomalyRecordWithoutMarkerOrVersionIsDropped) {
    FillState();
    const std::vector<u8> good = Save();
    // These are the first and last bytes of the 8-byte marker and of the 4-byte version after it.
    // One flipped bit in any of them clears the whole record, though the load still succeeds.
    for (u32 offset : {kAnomaly + 0, kAnomaly + 7, kAnomaly + 8, kAnomaly + 11}) {
        SCOPED_TRACE(offset);
        std::vector<u8> blob = good;
        blob[offset] ^= 0x01;
        ASSERT_EQ(LoadFresh(blob), ALG_API_OK);
        const u8* a = reinterpret_cast<const u8*>(&g_preprocApi.state.anomaly);
        EXPECT_TRUE(std::all_of(a, a + sizeof(AnomalyRecord), [](u8 v) { return v == 0; }));
        EXPECT_EQ(g_preprocApi.state.calState, 123u);  // the rest is restored
    }
}

TEST_F(Calidata, PerPixelCountersOutOfRangeFallBackToZero) {
    FillState();
    std::vector<u8> blob = Save();
    // Pixel 0: cover 51; pixel 1: bright 6; pixel 2: a history class 3 in
    // map 1; pixel 3: everything at its limit (kept).
    const u16 words[4] = {static_cast<u16>(51u << 10 | 5u << 6 | 2u), static_cast<u16>(50u << 10 | 6u << 6 | 1u),
                          static_cast<u16>(7u << 10 | 3u << 2 | 2u << 4 | 1u), static_cast<u16>(50u << 10 | 5u << 6 | 2u << 4 | 2u << 2 | 2u)};
    // The bit fields can hold more than their limits (cover has 6 bits, up to 63), so such words
    // can be stored and have to be caught on loading.
    for (u32 i = 0; i < 4; ++i) PutLe(blob, kAnomaly + 24 + 2 * i, words[i], 2);
    ASSERT_EQ(LoadFresh(blob), ALG_API_OK);
    // Only the offending field is cleared and its neighbours keep their values: pixel 0 goes from
    // 52546 to 322 by losing cover 51 alone.
    EXPECT_EQ(PackedWord(0), static_cast<u16>(5u << 6 | 2u));
    EXPECT_EQ(PackedWord(1), static_cast<u16>(50u << 10 | 1u));
    EXPECT_EQ(PackedWord(2), static_cast<u16>(7u << 10 | 2u << 4 | 1u));
    EXPECT_EQ(PackedWord(3), words[3]);
}

}  // namespace

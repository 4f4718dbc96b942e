// The template blob: pack, read and pack again on enrolled synthetic
// templates; the size formula; the CRC and the header against bytes built
// here independently; the refusal rules and version rules on small blobs
// built by hand; the relations a blob keeps; point angles per record layout;
// and reading with a capacity cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/wq_bytes.h"
#include "enrol_support.h"

namespace {

using namespace enrol_support;
using Bytes = std::vector<u8>;

// Resets the match state on both sides of a test, so that a test neither starts from the state of
// the one before nor leaves its own behind.
class Blob : public ::testing::Test {
protected:
    void SetUp() override { MatchStateReset(); }
    void TearDown() override { MatchStateReset(); }
};

// Ties the three size sources together: TemplateBlobSize sets the buffer, the writer must end
// exactly at its end, and the payload length it reports must be smaller by the 10 header bytes.
// The writer gets no buffer size, so a size that came out too small would let it run past the
// vector.
Bytes Pack(const AlgTemplate* t) {
    Bytes out(TemplateBlobSize(t));
    u8* end = nullptr;
    u32 payload = 0;
    EXPECT_EQ(TemplateBlobWrite(&end, out.data(), &payload, t), ALG_OK);
    EXPECT_EQ(end, out.data() + out.size());
    EXPECT_EQ(payload + 10, out.size());
    return out;
}

// Checks the reader's contract at every call: on success and on an older format the whole input is
// consumed and a template comes back, otherwise the pointer stays null. The result then moves into
// `out`, which frees what it held before, so a test may reuse one Template. A null `requested`
// means no capacity cap.
u32 Read(const Bytes& blob, Template* out, const u32* requested = nullptr) {
    const u8* cursor = blob.data();
    u32 remaining = static_cast<u32>(blob.size());
    AlgTemplate* t = nullptr;
    const u32 r = TemplateBlobRead(&cursor, &remaining, &t, requested);
    if (r == 0 || r == TEMPLATE_BLOB_OLDER) {
        EXPECT_EQ(remaining, 0u);
        EXPECT_NE(t, nullptr);
    } else {
        EXPECT_EQ(t, nullptr);
    }
    out->reset(t);
    return r;
}

// Reflected CRC-32, bit by bit.
u32 Crc(const u8* p, size_t n) {
    u32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // mixed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Enrolls `count` touches of one finger into a new template of the type.
Template Enrolled(u32 type, int count, uint64_t seed = 0xb10b) {
    // Bounds how far the touches of one finger turn and shift against each other.
    sf::TouchOptions o;
    o.maxRotationDeg = 12;
    o.maxShift = 10;
    Touches touches(type, seed, o);
    Template t = Create(type);
    for (int k = 0; k < count; ++k) {
        // The template must exist before the touch is extracted, as Extract takes it as an
        // argument.
        Set s = touches.Extract(touches.Touch(0, k), t.get(), 0);
        u32 word = 0;
        EXPECT_EQ(EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr), ALG_OK);
    }
    return t;
}

// ---------------------------------------------------------------------------
// Hand-made blobs, encoded here from the layout (not with the writer).

struct Writer {
    Bytes b;
    // A tag byte and four bytes, lowest first: 5 bytes for each value.
    void Value(u8 tag, u32 v) {
        b.push_back(tag);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
    }
    // The length takes the place of the value, so an item of n bytes occupies n + 5.
    void Data(u8 tag, const Bytes& d) {
        Value(tag, static_cast<u32>(d.size()));
        b.insert(b.end(), d.begin(), d.end());
    }
    // A container is a data item whose bytes are items themselves. The inner writer must be
    // complete by now, because its length is written ahead of it.
    void Container(u8 tag, const Writer& inner) { Data(tag, inner.b); }
};

// The defaults describe an empty 64 x 80 template. The counts are plain numbers that nothing
// derives from the slots or relations added later, so a test must set them to match, or leave them
// wrong on purpose.
struct Fixed {
    u32 format = 3020015;
    u32 type = 10, rows = 64, cols = 80;
    u32 setCount = 0, capacity = 50, relationCount = 0;
    u32 maxEnrol = 120, maxProbe = 120;
    u32 halfRes = 1, ridge = 1;
};

Writer Header(const Fixed& f) {
    Writer w;
    // Only this word follows f.format. The version words after it are fixed, so VersionRules
    // varies this one alone.
    w.Value(0x81, f.format);
    w.Value(0x88, 3020015);
    w.Value(0x89, 3010912);
    w.Value(0x98, f.type);
    w.Value(0x9A, f.rows);
    w.Value(0x9B, f.cols);
    w.Value(0x91, f.setCount);
    w.Value(0x97, f.capacity);
    w.Value(0x92, f.relationCount);
    w.Value(0x9E, f.maxEnrol);
    w.Value(0x9F, f.maxProbe);
    w.Value(0x9C, f.halfRes);
    w.Value(0x9D, f.ridge);
    w.Value(0xFA, 1);
    w.Value(0xFB, 0);
    return w;
}

// By default there is no base: -1 is stored as 0xFFFFFFFF and the valid flag is 0.
Writer BaseContainer(i32 base = -1, u32 valid = 0) {
    Writer w;
    w.Value(0xF2, static_cast<u32>(base));
    w.Value(0xF3, 0xFFFFFFFFu);
    w.Value(0xF4, 0xFFFFFFFFu);
    w.Value(0xF5, valid);
    return w;
}

Writer InfoContainer(i32 firstOrder = -1) {
    Writer w;
    // 200 bytes hold 50 order entries of four bytes, one for each slot at the default capacity.
    // All ones reads as -1, an unused entry; firstOrder overwrites entry 0 alone.
    Bytes order(200, 0xFF);
    for (int i = 0; i < 4; ++i) order[i] = static_cast<u8>(static_cast<u32>(firstOrder) >> (8 * i));
    w.Data(0xA1, order);
    w.Value(0xA2, 0xFFFFFFFFu);
    Bytes text(64, 0);
    const char v[] = "Sorvel_v_3.02.00.15";
    // Leaves out the terminating zero of the literal; the rest of the 64 bytes is zero already.
    std::memcpy(text.data(), v, sizeof v - 1);
    w.Data(0xA3, text);
    w.Data(0xA4, Bytes(1024, 0));
    w.Value(0xA5, 0);
    w.Value(0xA6, 0);
    w.Value(0xA7, 0);
    w.Value(0xA8, 0);
    return w;
}

// A slot of a t10 template with `points` records of layout 1.
Writer Slot(u32 points, u32 pointItemBytes, u32 darkCount = 0) {
    Writer w;
    w.Data(0xCE, Bytes(40, 0xFF));  // ceil(16 x 20 / 8) bytes of the 64 x 80 block mask
    // The count and the record bytes come from separate arguments, so that a refusal case can make
    // them disagree. A sound slot has pointItemBytes = 32 * points.
    w.Value(0xB3, points);
    Bytes records(pointItemBytes, 0);
    for (u32 i = 0; i + 32 <= pointItemBytes; i += 32) {
        // The factor 1 + i / 32 % 60 runs from 1 to 60 and starts over, which keeps positions
        // bounded even for 181 records. The 3 in the low bits comes back as the angle 3 * 256.
        const u32 pos = ((16u * 16 * (1 + i / 32 % 60)) << 16) | ((16u * 16 * 20) << 4) | 3;
        for (int k = 0; k < 4; ++k) records[i + k] = static_cast<u8>(pos >> (8 * k));
    }
    w.Data(0xB4, records);
    const u32 values[10] = {0, 0, darkCount, 70, 90, 0, 0, 0, 0, 0};
    // The ten values take the tags 0xB5 to 0xBE in turn, so darkCount goes out under 0xB7.
    // Inserting a value would shift the tags of those after it.
    for (u32 i = 0; i < 10; ++i) w.Value(static_cast<u8>(0xB5 + i), values[i]);
    w.Value(0xC0, 0);
    return w;
}

// Eight values of 5 bytes make 40 bytes, the length at which the reader takes a relation. The
// index goes first, and AGroupTemplateKeepsOnlyItsRelationsToTheBase relies on the same order when
// it searches packed bytes. In the transform 256 stands for one: the identity read back there has
// m11 = 256.
Writer Relation(u32 index, i32 flag) {
    Writer w;
    w.Value(0xE3, index);
    w.Value(0xE1, static_cast<u32>(flag));
    const i32 t[6] = {256, 0, 512, 0, 256, -256};
    for (int i = 0; i < 6; ++i) w.Value(static_cast<u8>(0xE4 + i), static_cast<u32>(t[i]));
    return w;
}

// Ten header bytes come before the payload: 0x87 and the CRC in bytes 1 to 4, 0x86 and the length
// in bytes 6 to 9. The CRC covers the payload alone, so it must be taken once the payload is
// final.
Bytes Seal(const Writer& payload) {
    Bytes out(10, 0);
    out[0] = 0x87;
    out[5] = 0x86;
    const u32 n = static_cast<u32>(payload.b.size());
    for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<u8>(n >> (8 * i));
    const u32 crc = Crc(payload.b.data(), payload.b.size());
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<u8>(crc >> (8 * i));
    out.insert(out.end(), payload.b.begin(), payload.b.end());
    return out;
}

// Keeps the pieces apart until Build, so that a test can replace one and still get a correct
// length and CRC around it.
struct Parts {
    Fixed fixed;
    std::vector<Writer> slots;
    std::vector<Writer> relations;
    Writer base = BaseContainer();
    Writer info = InfoContainer();
};

// Order of the payload: fixed values, slots, relations, base, info. Slots carry no index here, so
// their position in the vector decides which slot they become.
Bytes Build(const Parts& p) {
    Writer w = Header(p.fixed);
    for (const Writer& s : p.slots) w.Container(0x95, s);
    for (const Writer& r : p.relations) w.Container(0x96, r);
    w.Container(0x93, p.base);
    w.Container(0x94, p.info);
    return Seal(w);
}

// One slot of 2 points and one relation: a blob the reader takes.
Parts Sound() {
    Parts p;
    p.fixed.setCount = 2;
    // Counts entry 0 as well: slot 0 takes one relation entry, and the pair of slots 0 and 1 is
    // entry 1, the one written below.
    p.fixed.relationCount = 2;
    p.slots.push_back(Slot(2, 64, 1));
    p.slots.push_back(Slot(2, 64, 1));
    p.relations.push_back(Relation(1, 9));
    // Order entries must be below the set count, so 0 is valid with two slots, while the refusal
    // cases use 2 and -2.
    p.info = InfoContainer(0);
    return p;
}

// ---------------------------------------------------------------------------

TEST_F(Blob, PackReadPackGivesTheSameBytes) {
    for (u32 type : {0u, 10u, 24u, 2u}) {
        Template t = Enrolled(type, 6);
        // A nonzero tagWord adds an item of its own to the slot, so this covers slots with and
        // without it in one blob.
        t->slots[1]->tagWord = 0x1234;  // one slot with, the others without
        const Bytes first = Pack(t.get());
        EXPECT_EQ(first.size(), TemplateBlobSize(t.get()));
        // Header and CRC as the layout gives them.
        EXPECT_EQ(first[0], 0x87);
        EXPECT_EQ(first[5], 0x86);
        EXPECT_EQ(WqLe32(&first[6]), first.size() - 10);
        EXPECT_EQ(WqLe32(&first[1]), Crc(first.data() + 10, first.size() - 10));
        EXPECT_EQ(first[10], 0x81);
        EXPECT_EQ(WqLe32(&first[11]), 3020015u);
        Template back;
        ASSERT_EQ(Read(first, &back), 0u) << type;
        const Bytes second = Pack(back.get());
        // Reading measures the unique areas, which enrolment leaves for the
        // full template: the first repack differs in those values only, and
        // from then on the bytes stay.
        ASSERT_EQ(first.size(), second.size());
        // Starts behind the header, because any changed unique area changes the CRC too.
        for (size_t i = 10; i < first.size(); ++i) {
            if (first[i] != second[i]) {
                // The value of a 0xBB item: its tag 1 to 4 bytes before.
                bool inUniqueArea = false;
                // Looks for the tag up to four bytes back, the reach of a four-byte value. The
                // index can't go below zero, as i starts at 10.
                for (size_t d = 1; d <= 4; ++d) inUniqueArea = inUniqueArea || first[i - d] == 0xBB;
                EXPECT_TRUE(inUniqueArea) << "type " << type << " byte " << i;
            }
        }
        Template again;
        ASSERT_EQ(Read(second, &again), 0u);
        // The second and third packing must agree in full, CRC included, since the unique areas
        // are measured by now.
        EXPECT_EQ(Pack(again.get()), second) << "type " << type;
        EXPECT_EQ(back->setCount, t->setCount);
        EXPECT_EQ(back->baseSlot, t->baseSlot);
        EXPECT_EQ(back->slots[1]->tagWord, 0x1234u);
        for (u32 k = 0; k < t->setCount; ++k) {
            const FeatureSet* a = t->slots[k];
            const FeatureSet* b = back->slots[k];
            ASSERT_EQ(a->pointCount, b->pointCount);
            for (i32 i = 0; i < a->pointCount; ++i) {
                EXPECT_EQ(a->points[i].x, b->points[i].x);
                EXPECT_EQ(a->points[i].y, b->points[i].y);
                EXPECT_EQ(a->points[i].angle, b->points[i].angle);
                EXPECT_EQ(std::memcmp(a->points[i].bits, b->points[i].bits, 16), 0);
                // Compares only the low two bits of kind; higher bits may differ after reading.
                EXPECT_EQ(a->points[i].kind & 3, b->points[i].kind & 3);
            }
            EXPECT_EQ(std::memcmp(a->maskBits->data, b->maskBits->data, a->maskBits->byteSize), 0);
        }
        std::printf("type %u: %u slots, blob %zu bytes\n", type, t->setCount, first.size());
    }
}

TEST_F(Blob, SizeFormulaWithAndWithoutOptionalParts) {
    Template t = Enrolled(10, 3);
    const u32 full = TemplateBlobSize(t.get());
    EXPECT_EQ(Pack(t.get()).size(), full);
    // Without the >55 image: the image block's 30 + byte size go.
    const u32 image = 30 + t->slots[2]->brightBits55->byteSize;
    ImageBufferFree(&t->slots[2]->brightBits55);
    // The 30 bytes are the container head (5), four values (20) and the head of the image data
    // (5).
    EXPECT_EQ(TemplateBlobSize(t.get()), full - image);
    EXPECT_EQ(Pack(t.get()).size(), full - image);
    t->slots[0]->tagWord = 5;
    // The 5 added here is the size of one item, tag and word, and has nothing to do with the value
    // 5 just stored.
    EXPECT_EQ(TemplateBlobSize(t.get()), full - image + 5);
    EXPECT_EQ(Pack(t.get()).size(), full - image + 5);
    EXPECT_EQ(TemplateBlobSize(nullptr), 0u);
    u8 buffer[16];
    EXPECT_EQ(TemplateBlobWrite(nullptr, buffer, nullptr, nullptr), ALG_ERR_NULL);
    EXPECT_EQ(TemplateBlobWrite(nullptr, nullptr, nullptr, t.get()), ALG_ERR_NULL);
}

TEST_F(Blob, AHandMadeBlobReads) {
    Template t;
    ASSERT_EQ(Read(Build(Sound()), &t), 0u);
    EXPECT_EQ(t->setCount, 2u);
    EXPECT_EQ(t->sensorType, 10u);
    EXPECT_EQ(t->relations[1].flag, 9);
    EXPECT_EQ(t->slots[0]->pointCount, 2);
    EXPECT_EQ(t->slots[0]->points[0].x, 16 * 16);
    EXPECT_EQ(t->slots[0]->points[0].angle, 3 * 256);
    EXPECT_EQ(t->slots[0]->darkCount, 1u);
    // The hand-made records carry no kind. It follows from the order: the first darkCount points
    // get 0 and the rest 1, so with darkCount 1 the two points differ.
    EXPECT_EQ(t->slots[0]->points[0].kind, 0);
    EXPECT_EQ(t->slots[0]->points[1].kind, 1);
    EXPECT_EQ(t->slots[0]->points[0].zone, 0u);  // y = 20 pixels: not the top band
    // No ridge or >55 image in the blob: none made up.
    EXPECT_EQ(t->slots[0]->ridgeBits, nullptr);
    EXPECT_EQ(t->slots[0]->brightBits55, nullptr);
    EXPECT_EQ(t->version, 3020015u);
    EXPECT_EQ(t->capacity, 50u);
}

// Each case starts from Sound(), which AHandMadeBlobReads shows to be readable, and changes one
// thing. Build then seals it with a matching length and CRC, so a refusal comes from the rule
// named in the case and not from the checksum.
TEST_F(Blob, RefusalRules) {
    struct Case {
        const char* what;
        void (*change)(Parts&);
    };
    const Case cases[] = {
        {"capacity above 50", [](Parts& p) { p.fixed.capacity = 51; }},
        {"set count above capacity",
         [](Parts& p) {
             // One less than the set count of 2 that Sound() gives.
             p.fixed.capacity = 1;
         }},
        {"point count above the stored limit", [](Parts& p) {
             p.fixed.maxEnrol = 1;
         }},
        {"point count above the system limit",
         [](Parts& p) {
             // Raised above 181, so that the stored limit lets the slot through and the system
             // limit has to refuse it. The records match the count for the same reason.
             p.fixed.maxEnrol = 200;
             p.slots[0] = Slot(181, 181 * 32);
         }},
        {"point records of another count", [](Parts& p) { p.slots[0] = Slot(2, 3 * 32); }},
        {"point count without records",
         [](Parts& p) {
             // Built by hand, as Slot() would also write the 0xB4 item.
             Writer w;
             w.Data(0xCE, Bytes(40, 0xFF));
             w.Value(0xB3, 2);
             p.slots[0] = w;
         }},
        {"relation index 1226", [](Parts& p) { p.relations[0] = Relation(1226, 3); }},
        {"relation count above 1226", [](Parts& p) { p.fixed.relationCount = 1227; }},
        {"order entry at the set count", [](Parts& p) { p.info = InfoContainer(2); }},
        {"order entry below -1", [](Parts& p) { p.info = InfoContainer(-2); }},
        {"base slot beyond the slots", [](Parts& p) { p.base = BaseContainer(5, 1); }},
        {"rows beyond the image buffers",
         [](Parts& p) {
             // The block masks stay at 40 bytes, sized for 64 x 80.
             p.fixed.rows = 200;
             p.fixed.cols = 200;
         }},
        {"no rows", [](Parts& p) { p.fixed.rows = 0; }},
        {"sensor type 64", [](Parts& p) { p.fixed.type = 64; }},
        {"relation container of another length",
         [](Parts& p) {
             Writer r = Relation(1, 9);
             // Repeats a tag with the same value, so that only the length changes, from 40 to 45
             // bytes.
             r.Value(0xE1, 9);
             p.relations[0] = r;
         }},
        {"block mask longer than its field", [](Parts& p) {
             Writer w;
             w.Data(0xCE, Bytes(201, 0xFF));
             p.slots[0] = w;
         }},
        {"image block of another size",
         [](Parts& p) {
             // 40 x 32 pixels at one bit each need 160 bytes, but the data item holds 100.
             Writer image;
             image.Value(0xC1, 40);
             image.Value(0xC2, 32);
             image.Value(0xC3, 5);
             image.Value(0xC4, 8);
             image.Data(0xC5, Bytes(100, 0));
             Writer s = Slot(2, 64, 1);
             Writer w;
             w.Container(0xB2, image);
             // The slot's own items follow the image and are sound.
             w.b.insert(w.b.end(), s.b.begin(), s.b.end());
             p.slots[0] = w;
         }},
        {"fewer slots than the set count", [](Parts& p) { p.slots.pop_back(); }},
    };
    for (const Case& c : cases) {
        Parts p = Sound();
        c.change(p);
        Template t;
        // The relation limit of 1226 follows from the capacity: 50 slots give 50 * 49 / 2 = 1225
        // pairs, plus entry 0. Index 1225 is therefore the last one, while a count of 1226 is
        // still allowed.
        EXPECT_EQ(Read(Build(p), &t), TEMPLATE_BLOB_CORRUPT) << c.what;
    }
    // A container longer than what is left.
    Bytes b = Build(Sound());
    Writer w = Header(Sound().fixed);
    // Value writes the same five bytes as the head of a container, so this announces 5000 bytes of
    // slot with nothing behind it.
    w.Value(0x95, 5000);
    Template t;
    EXPECT_EQ(Read(Seal(w), &t), TEMPLATE_BLOB_CORRUPT);
    // Truncated payload, wrong first byte, a changed payload byte.
    Bytes cut(b.begin(), b.end() - 1);
    EXPECT_EQ(Read(cut, &t), TEMPLATE_BLOB_CORRUPT);
    Bytes first = b;
    first[0] = 0x88;
    EXPECT_EQ(Read(first, &t), TEMPLATE_BLOB_CORRUPT);
    // Samples every 97th payload byte. A CRC-32 detects any single changed bit, wherever it falls.
    for (size_t i = 10; i < b.size(); i += 97) {
        Bytes changed = b;
        changed[i] ^= 0x10;
        EXPECT_EQ(Read(changed, &t), TEMPLATE_BLOB_CORRUPT) << i;
    }
}

// Formats come as seven digits or as five. Within major 3, anything below the current version
// (3020015, or 30200 in the short form) is read and marked older, and one step above is refused.
// Another major gives TEMPLATE_BLOB_TOO_NEW even when it is lower, as 2990000 and 29999 show.
TEST_F(Blob, VersionRules) {
    struct Case {
        u32 format;
        u32 result;
    };
    const Case cases[] = {
        {3020015, 0},           {30200, TEMPLATE_BLOB_OLDER},        {3010000, TEMPLATE_BLOB_OLDER},
        {30000, TEMPLATE_BLOB_OLDER}, {3020016, TEMPLATE_BLOB_TOO_NEW}, {30201, TEMPLATE_BLOB_TOO_NEW},
        {2990000, TEMPLATE_BLOB_TOO_NEW}, {29999, TEMPLATE_BLOB_TOO_NEW}, {4000000, TEMPLATE_BLOB_TOO_NEW},
    };
    for (const Case& c : cases) {
        Parts p = Sound();
        p.fixed.format = c.format;
        Template t;
        EXPECT_EQ(Read(Build(p), &t), c.result) << c.format;
        // The older result is a note and not a failure: the template is there and must be
        // complete.
        if (c.result == TEMPLATE_BLOB_OLDER) {
            // Read whole all the same.
            EXPECT_EQ(t->setCount, 2u);
            EXPECT_EQ(t->relations[1].flag, 9);
            EXPECT_EQ(t->slots[1]->pointCount, 2);
        }
    }
    EXPECT_EQ(TemplateVersionMajorOk(3999999), 1u);
    EXPECT_EQ(TemplateVersionMajorOk(2020015), 0u);
    EXPECT_EQ(AlgVersionNumber(), 3020015u);
}

TEST_F(Blob, AGroupTemplateKeepsOnlyItsRelationsToTheBase) {
    Template t = Create(0, 10);
    for (u32 k = 0; k < 3; ++k) {
        // Entry (j, k) with j < k lies at relationBase of slot k plus j. Slot 0 takes one entry
        // and slot k takes k, so the bases are 0, 1, 2 and the next free entry is 4, the
        // relationCount set below.
        t->slots[k]->relationBase = k == 0 ? 0 : (k == 1 ? 1 : 2);
        t->slots[k]->slot = k;
        t->slots[k]->width = t->cols;
        t->slots[k]->height = t->rows;
        t->slots[k]->active = 1;
    }
    t->setCount = 3;
    t->relationCount = 4;
    t->relations[1] = SlotRelation{9, {256, 0, 256, 0, 256, 0}};   // (0, 1)
    t->relations[2] = SlotRelation{8, {256, 0, 512, 0, 256, 0}};   // (0, 2)
    t->relations[3] = SlotRelation{7, {256, 0, 768, 0, 256, 0}};   // (1, 2)
    // With slot 0 as base, the pairs (0, 1) and (0, 2) are written and (1, 2) is left out.
    t->baseSlot = 0;
    t->baseValid = 1;
    const Bytes blob = Pack(t.get());
    u32 relationItems = 0;
    for (size_t i = 0; i + 5 < blob.size(); ++i) {
        // Finds relations in the raw bytes by container tag, length 40 and the index tag that
        // comes first. The loop bound keeps the four length bytes and that tag inside the blob.
        if (blob[i] == 0x96 && WqLe32(&blob[i + 1]) == 40 && blob[i + 5] == 0xE3) ++relationItems;
    }
    EXPECT_EQ(relationItems, 2u);
    Template back;
    ASSERT_EQ(Read(blob, &back), 0u);
    EXPECT_EQ(back->relations[1].flag, 9);
    EXPECT_EQ(back->relations[2].flag, 8);
    // A relation that was not stored reads back as flag -1 with the identity transform, not as
    // leftover values.
    EXPECT_EQ(back->relations[3].flag, -1);
    EXPECT_EQ(back->relations[3].transform.m11, 256);
    EXPECT_EQ(back->relations[3].transform.tx, 0);
}

TEST_F(Blob, NegativeAnglesPerRecordLayout) {
    // Layout 1 (type 0) stores angles modulo pi; layout 3 (type 8) keeps
    // the sign.
    for (u32 type : {0u, 8u}) {
        Template t = Create(type, 4);
        FeatureSet* s = t->slots[0];
        s->width = t->cols;
        s->height = t->rows;
        s->pointCount = 2;
        // The first point is dark and the second is not. The kinds must agree with this split,
        // since reading sets them by position.
        s->darkCount = 1;
        s->points[0].x = 16 * 40;
        s->points[0].y = 16 * 100;
        s->points[0].angle = -5 * 256;
        s->points[1].kind = 1;
        s->points[1].x = 16 * 30;
        s->points[1].y = 16 * 200;
        s->points[1].angle = 7 * 256;
        t->setCount = 1;
        t->relationCount = 1;
        Template back;
        ASSERT_EQ(Read(Pack(t.get()), &back), 0u);
        // 12868 is pi times 4096, rounded. Layout 1 turns -1280 into the equal direction 11588,
        // while layout 3 returns -1280. The positive angle 1792 is the same in both.
        const i16 expect = type == 0 ? static_cast<i16>(-5 * 256 + 12868) : static_cast<i16>(-5 * 256);
        EXPECT_EQ(back->slots[0]->points[0].angle, expect) << type;
        EXPECT_EQ(back->slots[0]->points[1].angle, 7 * 256) << type;
        EXPECT_EQ(back->slots[0]->points[0].x, 16 * 40);
        EXPECT_EQ(back->slots[0]->points[1].y, 16 * 200);
    }
}

TEST_F(Blob, ACapacityCapKeepsTheFirstSlotsAndMovesTheBase) {
    Template t = Create(0, 10);
    u32 relationCount = 0;
    for (u32 k = 0; k < 8; ++k) {
        FeatureSet* s = t->slots[k];
        s->relationBase = relationCount;
        // The bases become 0, 1, 2, 4, 7, 11, 16 and 22, and the total is 29. With five slots kept
        // the count must be 11, the base that slot 5 had.
        relationCount += k == 0 ? 1 : k;
        s->slot = k;
        s->width = t->cols;
        s->height = t->rows;
        // Slots 1, 3 and 6 are active. The cap of 5 cuts off slot 6, the base, and leaves 1 and 3
        // to choose from. Slot 4 is the last one kept, but it is inactive and must not be chosen.
        s->active = k == 1 || k == 3 || k == 6 ? 1 : 0;
    }
    t->setCount = 8;
    t->relationCount = relationCount;
    t->baseSlot = 6;
    t->baseValid = 1;
    // Returns a reference, so the assignments below write into the template. For slot 6 the base
    // is 16, which puts (1, 6) at 17 and (3, 6) at 19.
    auto rel = [&](u32 j, u32 k) -> SlotRelation& { return t->relations[t->slots[k]->relationBase + j]; };
    rel(1, 6) = SlotRelation{0, {256, 0, 10 * 256, 0, 256, 0}};  // 6 into 1
    rel(3, 6) = SlotRelation{0, {256, 0, 4 * 256, 0, 256, 0}};   // 6 into 3
    for (u32 k = 0; k < 8; ++k) t->order[k] = static_cast<i32>(7 - k);
    const Bytes blob = Pack(t.get());
    const u32 cap = 5;
    Template back;
    ASSERT_EQ(Read(blob, &back, &cap), 0u);
    EXPECT_EQ(back->setCount, 5u);
    EXPECT_EQ(back->capacity, 5u);
    EXPECT_EQ(back->relationCount, 11u);
    // The last kept active slot (3) is the base.
    EXPECT_EQ(back->baseSlot, 3);
    EXPECT_EQ(back->baseValid, 1u);
    // The stored order runs from 7 down to 0. Entries for the dropped slots 7, 6 and 5 go, the
    // rest close up in the same order, and the first free place reads -1.
    const i32 order[6] = {4, 3, 2, 1, 0, -1};
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(back->order[k], order[k]);
    for (u32 k = 0; k < 5; ++k) EXPECT_EQ(back->slots[k]->slot, k);
}

}  // namespace

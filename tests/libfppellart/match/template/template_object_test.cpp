// Template objects: the creation table for every type code, the fields a
// new template starts with, release and destruction (the sanitizer build
// checks that nothing leaks), removal of the newest slot with the base
// group, the point copy into a slot, the polarity partition, the ring
// count, the relation resets and the memory report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "match/match_api.h"

namespace {

// Packs the three numbers into one word by their SCW shifts. SCW_FLAG_A is set in every word made
// here, and no argument is masked, so each must fit its own field.
SensorConfigWord Config(u32 type, u32 rows, u32 cols) {
    return (type << SCW_TYPE_SHIFT) | (rows << SCW_ROWS_SHIFT) | (cols << SCW_COLS_SHIFT) | SCW_FLAG_A;
}

// Lets a test drop out at a failed ASSERT without leaking its template. The pointer comes by
// value, so the clearing done by AlgTemplateDestroy lands on this local copy and not on the
// unique_ptr.
struct TemplateDeleter {
    void operator()(AlgTemplate* t) const { AlgTemplateDestroy(&t); }
};
using Template = std::unique_ptr<AlgTemplate, TemplateDeleter>;

// The default of 80 samples lies above the largest set count in kTable, 50, so capacity is then
// set by the type alone. A function that returns a value cannot use ASSERT, so a failed creation
// is only recorded here and the caller has to test the pointer.
Template Create(u32 type, u32 rows, u32 cols, u32 samples = 80) {
    AlgTemplate* t = nullptr;
    EXPECT_EQ(AlgTemplateCreate(&t, samples, Config(type, rows, cols)), ALG_OK);
    return Template(t);
}

// ---------------------------------------------------------------------------
// Creation.

struct Row {
    // What goes into the configuration word. It can differ from what the template stores: type 20
    // is stored as 0, 108 columns become 104 for types 0, 12 and 20 but stay 108 for type 8, and
    // 42 rows become 44 for type 23.
    u32 type, rows, cols;  // as configured
    u32 storedType, storedRows, storedCols;
    // points is expected in both maxEnrolPoints and maxProbePoints, sets is the upper limit of the
    // capacity, and halfRes says whether the slot images have half the stored rows and columns.
    u32 ridge, points, sets, halfRes;
};

// The creation table, written out per type code.
const Row kTable[] = {
    {0, 88, 108, 0, 88, 104, 1, 150, 40, 1},   {12, 88, 108, 12, 88, 104, 1, 150, 40, 1},
    {20, 88, 108, 0, 88, 104, 1, 150, 40, 1},  {0, 88, 112, 0, 88, 112, 1, 150, 40, 1},
    {6, 64, 176, 6, 64, 176, 1, 150, 40, 1},   {7, 54, 176, 7, 54, 176, 1, 150, 40, 1},
    {13, 60, 60, 13, 60, 60, 1, 150, 40, 1},   {16, 60, 60, 16, 60, 60, 1, 150, 40, 1},
    {22, 60, 60, 22, 60, 60, 1, 150, 40, 1},   {62, 96, 96, 62, 96, 96, 1, 150, 40, 1},
    {2, 112, 132, 2, 112, 132, 1, 150, 30, 1}, {3, 60, 60, 3, 60, 60, 1, 150, 15, 1},
    {4, 64, 176, 4, 64, 176, 0, 150, 40, 0},   {9, 60, 60, 9, 60, 60, 1, 150, 45, 0},
    {10, 64, 80, 10, 64, 80, 1, 120, 50, 1},   {17, 64, 80, 17, 64, 80, 1, 120, 50, 1},
    {24, 64, 80, 24, 64, 80, 1, 120, 50, 1},   {25, 64, 80, 25, 64, 80, 1, 120, 50, 1},
    {26, 64, 80, 26, 64, 80, 1, 120, 50, 1},   {18, 60, 60, 18, 60, 60, 1, 120, 50, 0},
    {23, 42, 60, 23, 44, 60, 1, 120, 50, 1},   {23, 40, 60, 23, 40, 60, 1, 120, 50, 1},
    {11, 60, 60, 11, 60, 60, 1, 140, 50, 1},   {21, 60, 60, 21, 60, 60, 1, 140, 50, 1},
    {63, 68, 118, 63, 68, 120, 1, 140, 50, 1}, {1, 60, 128, 1, 60, 128, 0, 160, 50, 0},
    {5, 60, 60, 5, 60, 60, 0, 160, 50, 0},     {8, 88, 108, 8, 88, 108, 0, 160, 50, 0},
    {14, 60, 60, 14, 60, 60, 0, 160, 50, 0},   {15, 60, 60, 15, 60, 60, 0, 160, 50, 0},
    {19, 60, 60, 19, 60, 60, 0, 160, 50, 0},   {27, 60, 60, 27, 60, 60, 0, 160, 50, 0},
    {44, 60, 60, 44, 60, 60, 0, 160, 50, 0},   {61, 60, 60, 61, 60, 60, 0, 160, 50, 0},
};

// Checks a set that is allocated but not yet filled; slots and ring entries must look the same.
// The ASSERTs leave only this helper, so they guard the reads of the same set that follow them,
// while the calling loop goes on to the next one.
void ExpectSlotShape(const FeatureSet* s, u32 width, u32 height, bool bright55, const char* what) {
    ASSERT_NE(s, nullptr) << what;
    for (const ImageBuffer* bits : {s->brightBits, s->ridgeBits}) {
        ASSERT_NE(bits, nullptr) << what;
        EXPECT_EQ(bits->width, width) << what;
        EXPECT_EQ(bits->height, height) << what;
        EXPECT_EQ(bits->elementSize, IMAGE_BUFFER_ONE_BIT) << what;
        EXPECT_TRUE(std::all_of(bits->data, bits->data + bits->byteSize, [](u8 v) { return v == 0; })) << what;
    }
    // The third bit image is missing for some types, and then the pointer must be null rather than
    // point to an empty image.
    if (bright55) {
        ASSERT_NE(s->brightBits55, nullptr) << what;
        EXPECT_EQ(s->brightBits55->width, width) << what;
    } else {
        EXPECT_EQ(s->brightBits55, nullptr) << what;
    }
    ASSERT_NE(s->maskBits, nullptr) << what;
    // The mask has one-byte elements that each stand for eight pixels of a row, rounded up: a
    // width of 52 gives (52 + 7) / 8 = 7 columns. The rows are not packed, so the height stays as
    // it is.
    EXPECT_EQ(s->maskBits->width, (width + 7) / 8) << what;
    EXPECT_EQ(s->maskBits->height, height) << what;
    EXPECT_EQ(s->maskBits->elementSize, 1u) << what;
    EXPECT_NE(s->points, nullptr) << what;
    EXPECT_EQ(s->maskImage, nullptr) << what;
    EXPECT_EQ(s->conditionMap, nullptr) << what;
    EXPECT_EQ(s->maskCopy, nullptr) << what;
    EXPECT_EQ(s->densityMap, nullptr) << what;
    EXPECT_EQ(s->imageCopy, nullptr) << what;
    // The points array is already there, yet the count is 0. The width of the set stays 0 too,
    // although its images have their final size.
    EXPECT_EQ(s->pointCount, 0) << what;
    EXPECT_EQ(s->width, 0u) << what;
    EXPECT_EQ(s->state, 0u) << what;
}

TEST(AlgTemplateCreate, FollowsTheCreationTableForEveryTypeCode) {
    for (const Row& r : kTable) {
        const std::string what = "type " + std::to_string(r.type);
        // 80 exceeds every set count, so the table decides; 8 lies below the smallest one, 15, so
        // the request decides; 0 gives a template without a single slot.
        for (const u32 samples : {80u, 8u, 0u}) {
            const Template t = Create(r.type, r.rows, r.cols, samples);
            ASSERT_NE(t, nullptr) << what;
            EXPECT_EQ(t->sensorType, r.storedType) << what;
            EXPECT_EQ(t->rows, r.storedRows) << what;
            EXPECT_EQ(t->cols, r.storedCols) << what;
            EXPECT_EQ(t->ridge, r.ridge) << what;
            EXPECT_EQ(t->maxEnrolPoints, r.points) << what;
            EXPECT_EQ(t->maxProbePoints, r.points) << what;
            EXPECT_EQ(t->halfRes, r.halfRes) << what;
            EXPECT_EQ(t->capacity, std::min(samples, r.sets)) << what;
            // Follows the stored size, not the configured one: type 0 at 88 x 108 is stored as 88
            // x 104 and gets slot images 52 wide and 44 high.
            const u32 width = r.halfRes ? r.storedCols / 2 : r.storedCols;
            const u32 height = r.halfRes ? r.storedRows / 2 : r.storedRows;
            const bool bright55 = r.type != 9 && r.type != 18;
            for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) {
                if (k < t->capacity) {
                    ExpectSlotShape(t->slots[k], width, height, bright55, what.c_str());
                } else {
                    EXPECT_EQ(t->slots[k], nullptr) << what;
                }
            }
            // The ring does not depend on the sample count: even with capacity 0 each entry is
            // allocated in full. The age of -1 is what keeps an entry out of the count that
            // TemplateCountSlots makes.
            for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e) {
                ExpectSlotShape(t->ring.entries[e], width, height, bright55, what.c_str());
                EXPECT_EQ(t->ring.ages[e], -1);
            }
        }
    }
}

TEST(AlgTemplateCreate, ANewTemplateIsEmptyWithEveryRelationReset) {
    const Template t = Create(0, 88, 108);
    EXPECT_EQ(t->version, 3020015u);
    EXPECT_EQ(t->compatVersion, 3010912u);
    EXPECT_EQ(t->setCount, 0u);
    EXPECT_EQ(t->relationCount, 0u);
    // A reset relation is flag -1 with the identity transform, where 256 stands for 1.0. ASSERT
    // stops at the first bad entry instead of printing a failure for each one in the array.
    for (const SlotRelation& r : t->relations) {
        ASSERT_EQ(r.flag, -1);
        ASSERT_EQ(r.transform.m11, 256);
        ASSERT_EQ(r.transform.m12, 0);
        ASSERT_EQ(r.transform.tx, 0);
        ASSERT_EQ(r.transform.m21, 0);
        ASSERT_EQ(r.transform.m22, 256);
        ASSERT_EQ(r.transform.ty, 0);
    }
    EXPECT_EQ(t->reservedWord, 0u);
    EXPECT_EQ(t->baseSlot, -1);
    EXPECT_EQ(t->reservedA, -1);
    EXPECT_EQ(t->reservedB, -1);
    EXPECT_EQ(t->baseValid, 0u);
    EXPECT_EQ(t->reservedC, -1);
    for (i32 o : t->order) EXPECT_EQ(o, -1);
    // The version text, zero-filled behind; an empty note.
    const char text[] = "Sorvel_v_3.02.00.15";
    // sizeof includes the terminating zero, so the comparison covers the end of the string too,
    // and the check for zeros starts right behind it.
    EXPECT_EQ(std::memcmp(t->versionText, text, sizeof text), 0);
    EXPECT_TRUE(std::all_of(t->versionText + sizeof text, t->versionText + TEMPLATE_VERSION_TEXT_SIZE,
                            [](char c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(t->note, t->note + TEMPLATE_NOTE_SIZE, [](char c) { return c == 0; }));
    // Compares addresses, not characters: the accessor must hand out the template's own array, so
    // the pointer is good only as long as the template lives.
    EXPECT_EQ(AlgTemplateVersionString(t.get()), t->versionText);
    EXPECT_EQ(AlgTemplateNote(t.get()), t->note);
    EXPECT_EQ(AlgTemplateReservedWord(t.get()), 0u);
    EXPECT_EQ(t->reorderCount + t->studyCount + t->studyAddCount + t->coveredArea, 0u);
    EXPECT_EQ(t->controlCountA + t->controlCountB, 0u);
    EXPECT_EQ(t->ring.closed, 0u);
    EXPECT_EQ(t->ring.counter, 0u);
    EXPECT_EQ(AlgTemplateVersionString(nullptr), nullptr);
    EXPECT_EQ(AlgTemplateNote(nullptr), nullptr);
    EXPECT_EQ(AlgTemplateReservedWord(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Release and destruction.

// A set as extraction leaves it: every buffer it may own present.
FeatureSet* FullSet() {
    // The set and its plain buffers come from ApiMalloc, since the tests hand it to the library to
    // be released. The memset matters: pointCount and the other fields not set below have to read
    // as 0.
    auto* s = static_cast<FeatureSet*>(ApiMalloc(sizeof(FeatureSet)));
    std::memset(s, 0, sizeof *s);
    s->brightBits = ImageBufferCreate(52, 44, IMAGE_BUFFER_ONE_BIT);
    s->ridgeBits = ImageBufferCreate(52, 44, IMAGE_BUFFER_ONE_BIT);
    s->brightBits55 = ImageBufferCreate(52, 44, IMAGE_BUFFER_ONE_BIT);
    s->maskImage = ImageBufferCreate(52, 44, 1);
    // 7 bytes per row hold the 52 mask bits. The sizes are those of a half-resolution set stored
    // at 88 x 104, and the memory test at the end counts on them.
    s->maskBits = ImageBufferCreate(7, 44, 1);
    s->points = static_cast<FeaturePoint*>(ApiMalloc(150 * sizeof(FeaturePoint)));
    s->conditionMap = static_cast<u8*>(ApiMalloc(ALG_MAX_PIXELS));
    s->maskCopy = static_cast<u8*>(ApiMalloc(104 * 88));
    s->densityMap = static_cast<u8*>(ApiMalloc(104 * 88));
    s->imageCopy = static_cast<u8*>(ApiMalloc(104 * 88));
    return s;
}

TEST(FeatureSetRelease, FreesEveryBufferAndClearsTheHolder) {
    FeatureSet* s = FullSet();
    EXPECT_EQ(FeatureSetRelease(&s), ALG_OK);
    EXPECT_EQ(s, nullptr);
    // The first release set the holder to null, so a repeated call is refused with an error
    // instead of freeing the same memory twice.
    EXPECT_EQ(FeatureSetRelease(&s), ALG_ERR_NULL);
    EXPECT_EQ(FeatureSetRelease(nullptr), ALG_ERR_NULL);
    // A set with none of its buffers.
    auto* bare = static_cast<FeatureSet*>(ApiMalloc(sizeof(FeatureSet)));
    // Zeroing makes every buffer pointer null, so this release has only the record itself to free.
    std::memset(bare, 0, sizeof *bare);
    EXPECT_EQ(FeatureSetRelease(&bare), ALG_OK);
}

TEST(AlgTemplateDestroy, ReleasesSlotsAndRingAndClearsTheCell) {
    for (const Row& r : kTable) {
        AlgTemplate* t = nullptr;
        ASSERT_EQ(AlgTemplateCreate(&t, 80, Config(r.type, r.rows, r.cols)), ALG_OK);
        // Slots and ring entries that picked up more buffers on the way.
        FeatureSetRelease(&t->slots[0]);
        // The slot made at creation was released first; overwriting its pointer would have leaked
        // it. From here the template owns the new set.
        t->slots[0] = FullSet();
        FeatureSetRelease(&t->ring.entries[3]);
        t->ring.entries[3] = FullSet();
        // Leaves a null in the ring that the destruction has to pass over.
        FeatureSetRelease(&t->ring.entries[4]);  // an entry already given up
        EXPECT_EQ(AlgTemplateDestroy(&t), ALG_OK);
        EXPECT_EQ(t, nullptr);
    }
    AlgTemplate* none = nullptr;
    EXPECT_EQ(AlgTemplateDestroy(&none), ALG_ERR_NULL);
    EXPECT_EQ(AlgTemplateDestroy(nullptr), ALG_ERR_NULL);
    EXPECT_EQ(AlgTemplateCreate(nullptr, 8, Config(0, 88, 108)), ALG_ERR_NULL);
}

TEST(MatchStateReset, ReleasesTheKeptProbe) {
    // The kept probe belongs to the global match state, so the test hands its set over and does
    // not release it itself.
    g_matchApi.probe = FullSet();
    MatchStateReset();
    EXPECT_EQ(g_matchApi.probe, nullptr);
}

// ---------------------------------------------------------------------------
// Removal of the newest slot. Slots are filled with enrolment's bookkeeping:
// slot k's relations start at relationCount, which grows by k (1 for slot 0).

void AddSlot(AlgTemplate* t) {
    // Five slots get the relation bases 0, 1, 2, 4 and 7, and relationCount ends at 11.
    const u32 k = t->setCount;
    FeatureSet* s = t->slots[k];
    // Has to be read before relationCount grows, as the base is the first entry this slot takes.
    s->relationBase = t->relationCount;
    s->slot = k;
    // Slot 0 has no lower slot to relate to but still takes one entry, so entry 0 belongs to no
    // pair and the first real one, (0, 1), sits at 1.
    t->relationCount += k == 0 ? 1 : k;
    t->order[k] = static_cast<i32>(k);
    t->setCount = k + 1;
}

// Needs j < k, because a pair is kept with its higher slot: with the bases above, (1, 3) is entry
// 4 + 1 = 5. A larger j would run into the entries of the next slot.
SlotRelation& Relation(AlgTemplate* t, u32 j, u32 k) { return t->relations[t->slots[k]->relationBase + j]; }

// Relations of every pair j < k marked with flag 10 j + k and a transform
// of its own.
void RelateAll(AlgTemplate* t) {
    for (u32 k = 1; k < t->setCount; ++k) {
        for (u32 j = 0; j < k; ++j) {
            // With up to five slots each pair gets a flag of its own, such as 13 for (1, 3), and
            // none is negative, so none looks reset. All six transform words differ from the
            // identity, so a word left over by a partial reset shows up in IsReset.
            Relation(t, j, k) = SlotRelation{static_cast<i32>(10 * j + k), {250, 3, 100, -3, 250, 200}};
        }
    }
}

// Tests the same seven values that a new template starts with; a cleared flag over an old
// transform does not count as reset.
bool IsReset(const SlotRelation& r) {
    return r.flag == -1 && r.transform.m11 == 256 && r.transform.m12 == 0 && r.transform.tx == 0 &&
           r.transform.m21 == 0 && r.transform.m22 == 256 && r.transform.ty == 0;
}

TEST(AlgTemplateRemoveLast, ResetsTheNewestSlotsRelationsAndItsPlaceInTheOrder) {
    Template t = Create(0, 88, 108);
    for (int k = 0; k < 5; ++k) AddSlot(t.get());
    ASSERT_EQ(t->relationCount, 11u);  // 1 + 1 + 2 + 3 + 4
    RelateAll(t.get());
    t->baseSlot = 1;
    t->baseValid = 1;
    for (u32 k = 0; k < 5; ++k) t->slots[k]->active = 1;
    // A sorted order with the newest slot in the middle.
    const i32 order[5] = {2, 4, 0, 1, 3};
    std::copy(order, order + 5, t->order);
    // Taken before the removal, to show at the end that the slot keeps the very same allocation.
    FeatureSet* kept = t->slots[4];

    EXPECT_EQ(AlgTemplateRemoveLast(t.get()), ALG_OK);
    EXPECT_EQ(t->setCount, 4u);
    EXPECT_EQ(t->relationCount, 7u);
    // Entries 7 to 10 are the four relations slot 4 had with slots 0 to 3.
    for (u32 r = 7; r < 11; ++r) EXPECT_TRUE(IsReset(t->relations[r])) << r;
    for (u32 k = 1; k < 4; ++k)
        for (u32 j = 0; j < k; ++j) EXPECT_EQ(Relation(t.get(), j, k).flag, static_cast<i32>(10 * j + k));
    // The places behind the removed slot close up, so 2, 4, 0, 1, 3 becomes 2, 0, 1, 3. Six
    // entries are read to see that the place freed at the end is set to -1.
    EXPECT_EQ(std::vector<i32>(t->order, t->order + 6), (std::vector<i32>{2, 0, 1, 3, -1, -1}));
    // The base group stays: its base was not removed.
    EXPECT_EQ(t->baseSlot, 1);
    EXPECT_EQ(t->baseValid, 1u);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(t->slots[k]->active, 1u);
    // The slot stays allocated for the next sample.
    EXPECT_EQ(t->slots[4], kept);
}

TEST(AlgTemplateRemoveLast, RemovingTheBaseSlotDissolvesTheBaseGroup) {
    Template t = Create(10, 64, 80);
    for (int k = 0; k < 3; ++k) AddSlot(t.get());
    RelateAll(t.get());
    t->baseSlot = 2;
    t->baseValid = 1;
    for (u32 k = 0; k < 3; ++k) t->slots[k]->active = 1;
    EXPECT_EQ(AlgTemplateRemoveLast(t.get()), ALG_OK);
    EXPECT_EQ(t->baseSlot, -1);
    EXPECT_EQ(t->baseValid, 0u);
    // Slots 0 and 1 stay in the template but lose their active mark, since the group they belonged
    // to has lost its base.
    for (u32 k = 0; k < 2; ++k) EXPECT_EQ(t->slots[k]->active, 0u);
    // Down to nothing, then refused.
    EXPECT_EQ(AlgTemplateRemoveLast(t.get()), ALG_OK);
    EXPECT_EQ(AlgTemplateRemoveLast(t.get()), ALG_OK);
    EXPECT_EQ(t->setCount, 0u);
    EXPECT_EQ(t->relationCount, 0u);
    // Removing slot 0 also gives back the one entry it had taken, which brings relationCount from
    // 1 to 0.
    EXPECT_TRUE(IsReset(t->relations[0]));
    EXPECT_EQ(t->order[0], -1);
    // An empty template is refused with the element size error, while the null error is kept for a
    // missing template.
    EXPECT_EQ(AlgTemplateRemoveLast(t.get()), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(AlgTemplateRemoveLast(nullptr), ALG_ERR_NULL);
    // A slot filled again after the removal takes the same relation entries.
    AddSlot(t.get());
    AddSlot(t.get());
    // Entry 0 went to slot 0 again, so slot 1 starts at 1, as it did before the removals.
    EXPECT_EQ(t->slots[1]->relationBase, 1u);
    EXPECT_EQ(t->relationCount, 2u);
}

// ---------------------------------------------------------------------------
// Points.

FeaturePoint P(u16 kind, i32 score, u16 x) {
    // x serves as the point's identity, and y and innerBits are derived from it, so a point put
    // together from two others can be noticed. profileBitsReversed and mirror get non-zero values
    // so that clearing them is visible.
    FeaturePoint p{};
    p.kind = kind;
    p.score = score;
    p.x = x;
    p.y = static_cast<u16>(x + 1);
    p.zone = 2;
    p.profileBitsReversed = 0xABCD;
    p.innerBits = x * 7u;
    std::memset(p.mirror, 0x77, sizeof p.mirror);
    return p;
}

// Only the two low bits decide: kinds 0 and 4 are dark, 1 and 5 are bright.
bool Dark(const FeaturePoint& p) { return (p.kind & 3) == 0; }

TEST(SlotCopyPoints, BelowTheLimitKeepsTheStrongestLowerIndexFirstAndDarkInFront) {
    // A lower score is stronger. Dark and bright points are mixed on purpose, so the copy cannot
    // get its order from the source. The three scores that must drop out are -50, -20 and -10.
    std::vector<FeaturePoint> points = {P(1, -50, 16), P(0, -90, 32), P(1, -90, 48),  P(0, -10, 64),
                                        P(4, -70, 80), P(1, -90, 96), P(0, -20, 112), P(5, -60, 128)};
    FeatureSet source{};
    source.points = points.data();
    source.pointCount = 8;
    source.darkCount = 4;
    std::vector<FeaturePoint> room(8);
    FeatureSet dest{};
    dest.points = room.data();
    // The last argument asks for the two identification-only fields to be cleared; the next test
    // passes 0 and expects them kept.
    SlotCopyPoints(&source, &dest, 5, 1);
    // Scores in order: -90 (1), -90 (2), -90 (5), -70 (4), -60 (7).
    ASSERT_EQ(dest.pointCount, 5);
    std::vector<u16> xs;
    for (int i = 0; i < 5; ++i) xs.push_back(dest.points[i].x);
    // Sorted because the test fixes which points are kept and that the dark ones lead, but not the
    // order inside either group.
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<u16>{32, 48, 80, 96, 128}));
    EXPECT_EQ(dest.darkCount, 2u);  // kinds 0 and 4
    for (int i = 0; i < 5; ++i) {
        // The two dark points kept are those at x 32 and 80, so places 0 and 1 must be dark and
        // the other three bright.
        EXPECT_EQ(Dark(dest.points[i]), i < 2) << i;
        // Whole points, with the identification-only words cleared.
        EXPECT_EQ(dest.points[i].zone, 2u);
        EXPECT_EQ(dest.points[i].innerBits, dest.points[i].x * 7u);
        EXPECT_EQ(dest.points[i].profileBitsReversed, 0u);
        EXPECT_TRUE(std::all_of(dest.points[i].mirror, dest.points[i].mirror + 8, [](u8 b) { return b == 0; }));
    }
}

TEST(SlotCopyPoints, AtOrAboveTheLimitCopiesEveryPointAsItStands) {
    std::vector<FeaturePoint> points = {P(0, -5, 16), P(0, -9, 32), P(1, -1, 48)};
    FeatureSet source{};
    source.points = points.data();
    source.pointCount = 3;
    source.darkCount = 2;
    // Without a points array the copy makes one of the limit's size.
    FeatureSet dest{};
    // Three points at a limit of 3 are not yet too many, so nothing is selected. With 0 as the
    // last argument the copy must match the source byte for byte.
    SlotCopyPoints(&source, &dest, 3, 0);
    ASSERT_NE(dest.points, nullptr);
    EXPECT_EQ(dest.pointCount, 3);
    EXPECT_EQ(dest.darkCount, 2u);
    EXPECT_EQ(std::memcmp(dest.points, points.data(), 3 * sizeof(FeaturePoint)), 0);  // mode fields kept
    SlotCopyPoints(&source, &dest, 3, 1);
    EXPECT_EQ(dest.points[1].x, 32);
    EXPECT_EQ(dest.points[1].profileBitsReversed, 0u);
    // The array was allocated by the copy and dest lives on the stack, so the test has to free it.
    ApiFree(dest.points);
}

TEST(PointsPartitionByType, DarkPointsInFrontWithTheirCoherence) {
    std::mt19937 rng(6);
    for (int round = 0; round < 200; ++round) {
        // 0 to 29 points, so empty sets are among the rounds.
        const int n = static_cast<int>(rng() % 30);
        std::vector<FeaturePoint> points;
        FeatureSet set{};
        for (int i = 0; i < n; ++i) {
            // The index i is written three times, as score -i, as x = 16 i and as coherence 100 +
            // i, so each point can still be matched with its coherence byte after it has moved.
            // The largest value, 129, fits the byte.
            points.push_back(P(static_cast<u16>(rng() % 8), -i, static_cast<u16>(16 * i)));
            set.coherence[i] = static_cast<u8>(100 + i);
        }
        set.points = points.data();
        set.pointCount = n;
        // A stale count that no round can reach, so a darkCount left unwritten fails the check
        // even for an empty set.
        set.darkCount = 99;
        PointsPartitionByType(&set);
        // The partition works in place, so this counts the points after the move. The sorted x
        // values below then show that no point was lost or doubled.
        const int dark = static_cast<int>(std::count_if(points.begin(), points.end(), Dark));
        ASSERT_EQ(set.darkCount, static_cast<u32>(dark));
        std::vector<u16> seen;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(Dark(points[static_cast<size_t>(i)]), i < dark);
            // The coherence byte travelled with its point.
            EXPECT_EQ(set.coherence[i], 100 + points[static_cast<size_t>(i)].x / 16);
            seen.push_back(points[static_cast<size_t>(i)].x);
        }
        std::sort(seen.begin(), seen.end());
        for (int i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 16 * i);
    }
    // A single bright point, a single dark one, none.
    FeaturePoint one = P(1, 0, 0);
    FeatureSet set{};
    set.points = &one;
    set.pointCount = 1;
    PointsPartitionByType(&set);
    EXPECT_EQ(set.darkCount, 0u);
    one.kind = 0;
    PointsPartitionByType(&set);
    EXPECT_EQ(set.darkCount, 1u);
    set.pointCount = 0;
    PointsPartitionByType(&set);
    EXPECT_EQ(set.darkCount, 0u);
}

// ---------------------------------------------------------------------------
// The ring count.

TEST(TemplateCountSlots, CountsRingEntriesByTypeAndRingState) {
    for (const u32 type : {0u, 2u, 7u, 9u, 10u, 17u, 18u, 23u, 24u, 25u, 26u, 63u}) {
        const bool small =
            type == 7 || type == 9 || type == 10 || type == 17 || type == 18 || (type >= 23 && type <= 26);
        Template t = Create(type, 60, 60, 8);
        // Any age from 0 up counts, and 0 is the edge case. The three entries include both ends of
        // the ring; all others still have their initial -1.
        t->ring.ages[0] = 19;
        t->ring.ages[5] = 0;
        t->ring.ages[19] = 7;
        for (const u32 closed : {0u, 1u}) {
            t->ring.closed = closed;
            // Starting at 99 shows that both outputs are written, also where the expected count is
            // 0.
            u32 first = 99, second = 99;
            EXPECT_EQ(TemplateCountSlots(t.get(), &first, &second), ALG_OK);
            // An open ring reports its three entries in the first count for every type. A closed
            // one reports them in the second, and only for the small types; for type 0 or 63 both
            // counts are then 0.
            const u32 wantFirst = closed == 0 ? 3 : 0;
            const u32 wantSecond = closed == 1 && small ? 3 : 0;
            EXPECT_EQ(first, wantFirst) << "type " << type << " closed " << closed;
            EXPECT_EQ(second, wantSecond) << "type " << type << " closed " << closed;
        }
    }
    u32 a = 0, b = 0;
    EXPECT_EQ(TemplateCountSlots(nullptr, &a, &b), ALG_ERR_NULL);
}

// ---------------------------------------------------------------------------
// Relation resets that nothing in the system calls.

TEST(RelationsKeepBaseOnly, SlotsTiedToTheBaseKeepOnlyThatTie) {
    Template t = Create(0, 88, 108);
    for (int k = 0; k < 5; ++k) AddSlot(t.get());
    RelateAll(t.get());
    t->baseSlot = 2;
    t->baseValid = 1;
    // A negative flag is enough to break the tie. Slot 4 must then keep even (3, 4), although slot
    // 3 is tied to the base and loses its other relations.
    Relation(t.get(), 2, 4).flag = -1;  // slot 4 is not tied to the base
    EXPECT_EQ(RelationsKeepBaseOnly(t.get()), ALG_OK);
    // The smallest flag planted by RelateAll is 1, for (0, 1), so a value from 0 up means the
    // relation was left alone.
    auto valid = [&](u32 j, u32 k) { return Relation(t.get(), j, k).flag >= 0; };
    // Slot 1 (below, tied) loses (0, 1); slot 3 (above, tied) keeps only (2,
    // 3); slot 4 keeps all it had; (1, 2) and (0, 2) are the base's own.
    EXPECT_FALSE(valid(0, 1));
    EXPECT_TRUE(valid(0, 2));
    EXPECT_TRUE(valid(1, 2));
    EXPECT_FALSE(valid(0, 3));
    EXPECT_FALSE(valid(1, 3));
    EXPECT_TRUE(valid(2, 3));
    EXPECT_TRUE(valid(0, 4));
    EXPECT_TRUE(valid(1, 4));
    EXPECT_TRUE(valid(3, 4));
    // The transform has to go back to the identity as well, not just the flag to -1.
    EXPECT_TRUE(IsReset(Relation(t.get(), 0, 1)));
    EXPECT_EQ(RelationsKeepBaseOnly(nullptr), ALG_ERR_NULL);
    Template empty = Create(0, 88, 108);
    EXPECT_EQ(RelationsKeepBaseOnly(empty.get()), ALG_ERR_ELEMENT_SIZE);
}

TEST(RelationsClearNonBase, KeepsOnlyTheRelationsOfTheBase) {
    Template t = Create(0, 88, 108);
    for (int k = 0; k < 5; ++k) AddSlot(t.get());
    RelateAll(t.get());
    // Only the base slot is set; baseValid is still 0 from creation and the call must succeed all
    // the same.
    t->baseSlot = 2;
    EXPECT_EQ(RelationsClearNonBase(t.get()), ALG_OK);
    for (u32 k = 1; k < 5; ++k) {
        for (u32 j = 0; j < k; ++j) {
            // Of the ten pairs the four with slot 2 stay: (0, 2), (1, 2), (2, 3) and (2, 4).
            // Unlike RelationsKeepBaseOnly, this does not ask whether a slot is tied to the base.
            const bool base = j == 2 || k == 2;
            EXPECT_EQ(Relation(t.get(), j, k).flag >= 0, base) << j << ", " << k;
        }
    }
    t->baseSlot = -1;
    EXPECT_EQ(RelationsClearNonBase(t.get()), ALG_ERR_ELEMENT_SIZE);
    EXPECT_EQ(RelationsClearNonBase(nullptr), ALG_ERR_NULL);
}

// ---------------------------------------------------------------------------
// Memory.

// The report's formula: 36376 per template, 560 + 60 x points per set, and
// 32 + the byte size per image.
u32 ReportedBytes(u32 type, u32 rows, u32 cols, const Row& r) {
    // Takes the stored size. For type 0, w = 52 and h = 44 give 286 bytes per bit image, packed
    // without row padding, and 7 * 44 = 308 for the mask. A set then counts 560 + 9000 + 1294 =
    // 10854, and 60 sets plus 36376 make 687616.
    const u32 w = r.halfRes ? cols / 2 : cols, h = r.halfRes ? rows / 2 : rows;
    const u32 bits = (w * h + 7) / 8, mask = (w + 7) / 8 * h;
    const u32 images = (type == 9 || type == 18 ? 2 : 3) * (32 + bits) + 32 + mask;
    // 80 is the sample count that Create passes by default, and 20 is the number of ring entries,
    // which are counted like slots.
    return 36376 + (std::min(80u, r.sets) + 20) * (560 + 60 * r.points + images);
}

// What the heap holds: the template block, and per set its record, points
// and image blocks.
size_t HeapBytes(const AlgTemplate* t) {
    // Uses the structure sizes of the current build, whereas the report works with fixed
    // constants, so the two may differ. The result is only printed, never compared.
    size_t total = sizeof(AlgTemplate);
    auto set = [&](const FeatureSet* s) {
        if (s == nullptr) return;
        total += sizeof(FeatureSet) + t->maxEnrolPoints * sizeof(FeaturePoint);
        for (const ImageBuffer* b : {s->brightBits, s->ridgeBits, s->brightBits55, s->maskBits}) {
            if (b != nullptr) total += sizeof(ImageBuffer) + b->byteSize;
        }
    };
    for (u32 k = 0; k < t->capacity; ++k) set(t->slots[k]);
    for (const FeatureSet* e : t->ring.entries) set(e);
    return total;
}

TEST(AlgTemplateMemorySize, ReportsTheFootprintOfEachReachedType) {
    // The rows are picked by position, so a row added to kTable before one of them would silently
    // select another type.
    const Row* reached[] = {&kTable[0], &kTable[10], &kTable[5], &kTable[14], &kTable[16]};  // t0, t2, t7, t10, t24
    for (const Row* r : reached) {
        Template t = Create(r->type, r->rows, r->cols);
        u32 reported = 0;
        EXPECT_EQ(AlgTemplateMemorySize(t.get(), &reported), ALG_OK);
        EXPECT_EQ(reported, ReportedBytes(r->storedType, r->storedRows, r->storedCols, *r));
        std::printf("type %2u %3u x %3u: %2u slots + 20 ring entries of %3u points; report %u bytes, heap %zu bytes\n",
                    r->storedType, r->storedRows, r->storedCols, t->capacity, t->maxEnrolPoints, reported,
                    HeapBytes(t.get()));
    }
    u32 out = 7;
    EXPECT_EQ(AlgTemplateMemorySize(nullptr, &out), ALG_ERR_NULL);
    // On a null template the output is still written: the 7 must become 0.
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(FeatureSetMemorySize(nullptr, 150), 0u);
    FeatureSet* s = FullSet();
    // Five images count; the byte maps and points beyond the limit do not.
    EXPECT_EQ(FeatureSetMemorySize(s, 10), 560u + 600 + 3 * (32 + 286) + (32 + 52 * 44) + (32 + 7 * 44));
    FeatureSetRelease(&s);
}

}  // namespace

// Slot geometry on hand-built templates: relations read in both directions
// and through the probe node, groups and the base slot, derived relations
// along chains, the tree edges the blob keeps, re-anchoring on the base,
// unique areas and mask coverage.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "enrol_support.h"

namespace {

using enrol_support::Config;
using enrol_support::Template;

// A template of `slots` filled slots (relations all reset), every mask full.
Template WithSlots(u32 slots, u32 type = 0, u32 rows = 88, u32 cols = 108) {
    AlgTemplate* t = nullptr;
    EXPECT_EQ(AlgTemplateCreate(&t, 50, Config(type, rows, cols)), ALG_OK);
    u32 base = 0;
    for (u32 k = 0; k < slots; ++k) {
        FeatureSet* s = t->slots[k];
        s->relationBase = base;
        s->slot = k;
        s->width = t->cols;
        s->height = t->rows;
        std::memset(s->blockMask, 0xFF, sizeof s->blockMask);
        ImageBuffer* bytes = BlockMaskExpand(s->blockMask, t->halfRes, t->rows, t->cols);
        PackBytesToBits(bytes, &s->maskBits);
        ImageBufferFree(&bytes);
        base += k == 0 ? 1 : k;
    }
    t->setCount = slots;
    t->relationCount = base;
    return Template(t);
}

SlotRelation& Rel(AlgTemplate* t, u32 j, u32 k) { return t->relations[t->slots[k]->relationBase + j]; }

TransformQ8 Shift(i32 dx, i32 dy) { return TransformQ8{256, 0, dx * 256, 0, 256, dy * 256}; }

// A rotation by about 10 degrees with a shift.
constexpr TransformQ8 kTurn = {252, -44, 1280, 44, 252, -768};

void ExpectNear(const TransformQ8& a, const TransformQ8& b, i32 tolerance = 2) {
    const i32* x = &a.m11;
    const i32* y = &b.m11;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(x[i], y[i], i < 2 || i == 3 || i == 4 ? tolerance : 8 * tolerance) << i;
}

TransformQ8 After(const TransformQ8& a, const TransformQ8& b) {
    TransformQ8 out;
    TransformCompose(&a, &b, &out);
    return out;
}

TransformQ8 Inverse(const TransformQ8& t) {
    TransformQ8 out;
    TransformInvert(&t, &out);
    return out;
}

TEST(RelationGet, ReadsBothDirectionsAndTheProbeNode) {
    Template t = WithSlots(6);
    Rel(t.get(), 2, 5) = SlotRelation{9, kTurn};
    TransformQ8 out{};
    i32 flag = 0;
    // i = j, or a negative node: nothing done.
    const TransformQ8 before = {1, 2, 3, 4, 5, 6};
    out = before;
    flag = 77;
    EXPECT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, 3, 3, 0, &out, &flag), -1);
    EXPECT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, -1, 3, 0, &out, &flag), -1);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
    EXPECT_EQ(flag, 77);
    // 5 into 2 is the stored relation, 2 into 5 its inverse.
    ASSERT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, 2, 5, 0, &out, &flag), 1);
    EXPECT_EQ(flag, 9);
    EXPECT_EQ(std::memcmp(&out, &kTurn, sizeof out), 0);
    ASSERT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, 5, 2, 0, &out, &flag), 1);
    EXPECT_EQ(flag, 9);
    ExpectNear(out, Inverse(kTurn));
    // No relation: flag -1 and a zero transform.
    ASSERT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, 1, 4, 0, &out, &flag), 1);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(out.m11, 0);
    // Writing 2 into 5 stores the inverse at R(2, 5).
    TransformQ8 w = Shift(4, -3);
    i32 wf = 12;
    ASSERT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, 5, 2, 1, &w, &wf), 1);
    EXPECT_EQ(Rel(t.get(), 2, 5).flag, 12);
    ExpectNear(Rel(t.get(), 2, 5).transform, Shift(-4, 3));
    // The probe is node 6: n to i is list entry i, j to n its inverse.
    SlotRelation list[TEMPLATE_MAX_SLOTS];
    for (auto& r : list) r = SlotRelation{-1, kTransformIdentity};
    list[3] = SlotRelation{20, Shift(10, 0)};
    ASSERT_EQ(RelationGet(t->slots, t->relations, list, 6, 3, 6, 0, &out, &flag), 1);
    EXPECT_EQ(flag, 20);
    ExpectNear(out, Shift(10, 0));
    ASSERT_EQ(RelationGet(t->slots, t->relations, list, 6, 6, 3, 0, &out, &flag), 1);
    ExpectNear(out, Shift(-10, 0));
    // Without a list there is no node 6.
    EXPECT_EQ(RelationGet(t->slots, t->relations, nullptr, 6, 6, 3, 0, &out, &flag), -1);
    EXPECT_EQ(RelationGet(t->slots, t->relations, list, 6, 7, 3, 0, &out, &flag), -1);
}

TEST(SlotGroups, TheLargerGroupGivesTheBase) {
    // Group {0, 2} by a strong relation, group {1, 3, 4} by a chain 1-3-4;
    // slot 5 loose.
    Template t = WithSlots(6);
    Rel(t.get(), 0, 2) = SlotRelation{8, Shift(3, 0)};
    Rel(t.get(), 1, 3) = SlotRelation{7, Shift(0, 3)};
    Rel(t.get(), 3, 4) = SlotRelation{9, Shift(2, 2)};
    i32 group[TEMPLATE_MAX_SLOTS], parent[TEMPLATE_MAX_SLOTS];
    SlotGroupsBuild(t.get(), group, parent);
    EXPECT_EQ(group[0], 0);
    EXPECT_EQ(group[2], 0);
    EXPECT_EQ(parent[2], 0);
    EXPECT_EQ(group[1], 1);
    EXPECT_EQ(group[3], 1);
    EXPECT_EQ(group[4], 1);
    EXPECT_EQ(parent[4], 3);
    EXPECT_EQ(group[5], 5);
    EXPECT_EQ(parent[5], -1);

    ASSERT_EQ(SlotGroupsSelectBase(t.get()), 1u);
    EXPECT_EQ(t->baseSlot, 1);
    EXPECT_EQ(t->baseValid, 1u);
    const u32 active[6] = {0, 1, 0, 1, 1, 0};
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(t->slots[k]->active, active[k]) << k;

    // Weak relations (flag 0..2) join only the root directly.
    Rel(t.get(), 0, 5) = SlotRelation{1, Shift(1, 1)};
    SlotGroupsBuild(t.get(), group, parent);
    EXPECT_EQ(group[5], 0);
    EXPECT_EQ(parent[5], 0);
}

TEST(SlotGroups, LooseSlotsGiveNoBase) {
    Template t = WithSlots(4);
    t->baseSlot = 2;
    t->baseValid = 1;
    for (u32 k = 0; k < 4; ++k) t->slots[k]->active = 1;
    EXPECT_EQ(SlotGroupsSelectBase(t.get()), 0u);
    EXPECT_EQ(t->baseSlot, -1);
    EXPECT_EQ(t->baseValid, 0u);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(t->slots[k]->active, 0u);
}

TEST(SlotGroups, KeepFlagsHoldOnlyTheTreeEdges) {
    Template t = WithSlots(4);
    Rel(t.get(), 0, 1) = SlotRelation{8, Shift(3, 0)};
    Rel(t.get(), 1, 2) = SlotRelation{8, Shift(3, 0)};
    Rel(t.get(), 0, 2) = SlotRelation{8, Shift(6, 0)};  // closes a cycle
    Rel(t.get(), 2, 3) = SlotRelation{5, Shift(0, 4)};
    u8 keep[TEMPLATE_RELATIONS];
    TemplateRelationKeepFlags(t.get(), keep);
    i32 group[TEMPLATE_MAX_SLOTS], parent[TEMPLATE_MAX_SLOTS];
    SlotGroupsBuild(t.get(), group, parent);
    u32 kept = 0;
    for (u32 k = 1; k < 4; ++k) {
        for (u32 j = 0; j < k; ++j) {
            const bool edge = parent[k] == static_cast<i32>(j) || parent[j] == static_cast<i32>(k);
            EXPECT_EQ(keep[t->slots[k]->relationBase + j], edge ? 1 : 0) << j << "," << k;
            kept += edge ? 1 : 0;
        }
    }
    // Four slots in one tree: three edges.
    EXPECT_EQ(kept, 3u);
}

TEST(RelationChains, ADerivedRelationIsTheCompositionOfItsPath) {
    Template t = WithSlots(3);
    const TransformQ8 oneToZero = kTurn;
    const TransformQ8 twoToOne = Shift(6, -4);
    Rel(t.get(), 0, 1) = SlotRelation{9, oneToZero};
    Rel(t.get(), 1, 2) = SlotRelation{7, twoToOne};
    t->slots[0]->active = 1;
    EXPECT_EQ(RelationsCompleteChains(t.get(), nullptr), 1u);
    const SlotRelation& derived = Rel(t.get(), 0, 2);
    EXPECT_EQ(derived.flag, 2);
    ExpectNear(derived.transform, After(oneToZero, twoToOne));
    // The derived slot joins the active side.
    EXPECT_EQ(t->slots[2]->active, 1u);
    // A direct relation with a real inlier count stays.
    Template u = WithSlots(3);
    Rel(u.get(), 0, 1) = SlotRelation{9, oneToZero};
    Rel(u.get(), 1, 2) = SlotRelation{7, twoToOne};
    Rel(u.get(), 0, 2) = SlotRelation{11, Shift(1, 1)};
    EXPECT_EQ(RelationsCompleteChains(u.get(), nullptr), 0u);
    EXPECT_EQ(Rel(u.get(), 0, 2).flag, 11);
    ExpectNear(Rel(u.get(), 0, 2).transform, Shift(1, 1));
}

TEST(RelationChains, AFlagTwoRelationIsReplacedOnlyByAStrongerPath) {
    // 0-1 (9) and 1-3 (f) give a path of strength min(9, f) to slot 3, whose
    // direct relation was derived earlier (flag 2, strength 2 as walked).
    struct Case {
        i32 pathFlag;
        bool replaced;
    };
    for (const Case c : {Case{2, false}, Case{3, true}, Case{8, true}}) {
        Template t = WithSlots(4);
        Rel(t.get(), 0, 1) = SlotRelation{9, Shift(1, 0)};
        Rel(t.get(), 1, 3) = SlotRelation{c.pathFlag, Shift(0, 1)};
        Rel(t.get(), 0, 3) = SlotRelation{2, Shift(7, 7)};
        EXPECT_EQ(RelationsCompleteChains(t.get(), nullptr), c.replaced ? 1u : 0u) << c.pathFlag;
        EXPECT_EQ(Rel(t.get(), 0, 3).flag, 2);
        ExpectNear(Rel(t.get(), 0, 3).transform, c.replaced ? Shift(1, 1) : Shift(7, 7));
    }
    // A direct relation with a real inlier count is never replaced.
    Template t = WithSlots(4);
    Rel(t.get(), 0, 1) = SlotRelation{9, Shift(1, 0)};
    Rel(t.get(), 1, 3) = SlotRelation{20, Shift(0, 1)};
    Rel(t.get(), 0, 3) = SlotRelation{3, Shift(7, 7)};
    EXPECT_EQ(RelationsCompleteChains(t.get(), nullptr), 0u);
    ExpectNear(Rel(t.get(), 0, 3).transform, Shift(7, 7));
}

TEST(RelationsSetForSlot, AnchorsASlotOnTheBaseAndMovesTheBasesRelations) {
    Template t = WithSlots(4);
    t->baseSlot = 1;
    t->baseValid = 1;
    Rel(t.get(), 0, 3) = SlotRelation{9, Shift(1, 1)};
    Rel(t.get(), 2, 3) = SlotRelation{9, Shift(1, 1)};
    RelationsSetForSlot(t.get(), 3, &kTurn);
    EXPECT_EQ(Rel(t.get(), 0, 3).flag, -1);
    EXPECT_EQ(Rel(t.get(), 2, 3).flag, -1);
    EXPECT_EQ(Rel(t.get(), 1, 3).flag, 0);
    ExpectNear(Rel(t.get(), 1, 3).transform, kTurn);
    // Below the base: the inverse goes to R(0, 1).
    RelationsSetForSlot(t.get(), 0, &kTurn);
    EXPECT_EQ(Rel(t.get(), 0, 1).flag, 0);
    ExpectNear(Rel(t.get(), 0, 1).transform, Inverse(kTurn));
    // The base itself: its relations follow its new content.
    const TransformQ8 move = Shift(2, 0);
    const TransformQ8 r13 = Rel(t.get(), 1, 3).transform;
    const TransformQ8 r01 = Rel(t.get(), 0, 1).transform;
    RelationsSetForSlot(t.get(), 1, &move);
    ExpectNear(Rel(t.get(), 0, 1).transform, After(r01, move));
    ExpectNear(Rel(t.get(), 1, 3).transform, After(Inverse(move), r13));
}

TEST(UniqueAreas, SlotsCoveringEachOtherLeaveNothingUnique) {
    Template t = WithSlots(3);
    t->baseSlot = 0;
    t->baseValid = 1;
    for (u32 k = 0; k < 3; ++k) t->slots[k]->active = 1;
    Rel(t.get(), 0, 1) = SlotRelation{0, kTransformIdentity};
    // Slot 2 half off to the right of the base: its right half is its own.
    Rel(t.get(), 0, 2) = SlotRelation{0, Shift(52, 0)};
    ASSERT_EQ(StudyComputeUniqueAreas(t.get()), ALG_OK);
    EXPECT_EQ(t->slots[0]->uniqueArea, 0u);
    EXPECT_EQ(t->slots[1]->uniqueArea, 0u);
    const u32 width = t->cols / 2, height = t->rows / 2;
    EXPECT_NEAR(static_cast<double>(t->slots[2]->uniqueArea), width * height / 2.0, height * 2.0);
    // Slots 0 and 1 cover each other whole (and slot 2 half of each).
    EXPECT_EQ(t->slots[0]->overlaps, 2u);
    EXPECT_EQ(t->slots[2]->overlaps, 2u);
    // A probe placed like slot 2 and leaving out slot 2 has the same
    // unique part; placed on the base it has none.
    const TransformQ8 probeToBase = Shift(-52, 0);
    FeatureSet probe{};
    probe.maskBits = t->slots[2]->maskBits;
    EXPECT_NEAR(static_cast<double>(ProbeUniqueArea(t.get(), &probe, &probeToBase, 2)), width * height / 2.0,
                height * 2.0);
    EXPECT_EQ(ProbeUniqueArea(t.get(), &probe, &kTransformIdentity, -1), 0u);
    // The small-sensor types keep their areas as they are.
    t->sensorType = 10;
    t->slots[0]->uniqueArea = 1234;
    EXPECT_EQ(StudyRefreshUniqueAreas(t.get()), ALG_OK);
    EXPECT_EQ(t->slots[0]->uniqueArea, 1234u);
    EXPECT_EQ(StudyComputeUniqueAreas(nullptr), ALG_ERR_NULL);
}

TEST(MaskBitCount, CountsSetBitsWithAFloor) {
    ImageBuffer* m = ImageBufferCreate(4, 2, 1);
    std::memset(m->data, 0, m->byteSize);
    m->data[0] = 0xFF;
    m->data[5] = 0x0F;  // 12 bits: below the floor
    EXPECT_EQ(MaskBitCount(m), 0u);
    m->data[6] = 0xFF;  // 20
    EXPECT_EQ(MaskBitCount(m), 20u);
    ImageBufferFree(&m);
}

TEST(Coverage, TransformedRectAndQuads) {
    const u32 cols = 80, rows = 64;
    const Point32 corners[4] = {{0, 0}, {80, 0}, {80, 64}, {0, 64}};
    Point32 mapped[5];
    EXPECT_EQ(TransformedRectInside(corners, &kTransformIdentity, cols, rows, mapped), 1u);
    EXPECT_EQ(mapped[4].x, mapped[0].x);
    const TransformQ8 far = Shift(300, 0);
    EXPECT_EQ(TransformedRectInside(corners, &far, cols, rows, mapped), 0u);
    // Shifted so that no corner is inside but the rectangle still crosses.
    const TransformQ8 wide = {512, 0, -40 * 256, 0, 512, -32 * 256};
    EXPECT_EQ(TransformedRectInside(corners, &wide, cols, rows, mapped), 1u);

    Point32 quad[5] = {{0, 0}, {80, 0}, {80, 64}, {0, 64}, {0, 0}};
    Point32 edges[4];
    for (int k = 0; k < 4; ++k) edges[k] = Point32{quad[k + 1].x - quad[k].x, quad[k + 1].y - quad[k].y};
    EXPECT_EQ(PointInQuad(quad, edges, Point32{40, 30}), 1u);
    EXPECT_EQ(PointInQuad(quad, edges, Point32{90, 30}), 0u);
    EXPECT_EQ(PointInQuad(quad, edges, Point32{40, -3}), 0u);

    FeatureSet set{};
    // Empty mask: everything counts as covered.
    std::memset(set.blockMask, 0, sizeof set.blockMask);
    EXPECT_EQ(MaskCoveredPercent(&set, 1, cols, rows, nullptr, nullptr, nullptr, 0), 100u);
    // Full mask, no quads: nothing covered; a quad over the left half: about
    // half.
    std::memset(set.blockMask, 0xFF, sizeof set.blockMask);
    EXPECT_EQ(MaskCoveredPercent(&set, 1, cols, rows, nullptr, nullptr, nullptr, 0), 0u);
    Point32 half[2][5] = {{{100, 100}, {120, 100}, {120, 120}, {100, 120}, {100, 100}},
                          {{0, 0}, {40, 0}, {40, 64}, {0, 64}, {0, 0}}};
    Point32 halfEdges[2][4];
    for (int q = 0; q < 2; ++q) {
        for (int k = 0; k < 4; ++k) {
            halfEdges[q][k] = Point32{half[q][k + 1].x - half[q][k].x, half[q][k + 1].y - half[q][k].y};
        }
    }
    i32 index[2] = {0, 1};
    const u32 percent = MaskCoveredPercent(&set, 1, cols, rows, half, halfEdges, index, 2);
    EXPECT_NEAR(static_cast<double>(percent), 50.0, 6.0);
    // The quadrilateral that hit moved to the front.
    EXPECT_EQ(index[0], 1);
}

}  // namespace

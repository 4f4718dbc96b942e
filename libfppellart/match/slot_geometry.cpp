// Slot geometry: relations read and written in either direction (with an
// optional probe node behind the slots), re-anchoring a slot on the base,
// unique mask areas, transformed-rectangle tests and mask coverage, the
// connected groups of slots and the base slot, relation chains and the refit
// of relations from point pairs.
//
// Nodes: 0 .. setCount-1 are the slots; node setCount is a probe that is not
// a slot, whose relations sit in a list of 50 (entry k: probe to slot k).
// Relations are read as "j to i": the transform that carries node j's
// coordinates into node i's frame.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"
#include "match/slot_geometry.h"

namespace {

// Areas under this many set bits are reported as 0: 19 becomes 0, while 20 stays 20. Both mask
// counts, for the probe and for the slots, go through this floor.
constexpr u32 kMinArea = 20;
constexpr u32 kNodes = TEMPLATE_MAX_SLOTS + 1;

u32 AreaBelowFloor(u32 bits) { return bits < kMinArea ? 0 : bits; }

// The nodes of a template for the relation walks: the slots and, with a
// probe list, the probe as node setCount.
struct Graph {
    AlgTemplate* tpl;
    SlotRelation* probeList;
    u32 nodes;

    // Without a probe list the node count ends at the last slot, so a walk that loops over nodes
    // cannot step onto the probe and RelationGet is not asked for it.
    Graph(AlgTemplate* t, SlotRelation* list)
        : tpl(t), probeList(list), nodes(t->setCount + (list != nullptr ? 1u : 0u)) {}

    // Flag of the relation between a and b (-1 none).
    i32 Flag(u32 a, u32 b) const {
        TransformQ8 t;
        // RelationGet leaves the flag untouched when it refuses a pair, so this preset makes a
        // refused pair look the same as a missing relation.
        i32 flag = -1;
        RelationGet(tpl->slots, tpl->relations, probeList, tpl->setCount, static_cast<i32>(a), static_cast<i32>(b),
                    0, &t, &flag);
        return flag;
    }
    // b to a.
    TransformQ8 Get(u32 a, u32 b) const {
        // A refused or empty relation comes back as all zeros, not as the identity. Callers
        // therefore test Flag first, or rely on a walk that has already passed over the relation.
        TransformQ8 t{};
        i32 flag = -1;
        RelationGet(tpl->slots, tpl->relations, probeList, tpl->setCount, static_cast<i32>(a), static_cast<i32>(b),
                    0, &t, &flag);
        return t;
    }
    // t must carry b into a, the same direction that Get returns. RelationGet inverts it where the
    // entry is stored the other way round.
    void Set(u32 a, u32 b, const TransformQ8& t, i32 flag) const {
        TransformQ8 copy = t;
        RelationGet(tpl->slots, tpl->relations, probeList, tpl->setCount, static_cast<i32>(a), static_cast<i32>(b),
                    1, &copy, &flag);
    }
};

// The template's slot count and slots are usable by the walks.
bool SlotsUsable(const AlgTemplate* tpl) {
    // The count is checked against both limits before the loop, because the loop and the callers'
    // fixed arrays are indexed by it.
    if (tpl == nullptr || tpl->setCount > tpl->capacity || tpl->setCount > TEMPLATE_MAX_SLOTS) return false;
    for (u32 k = 0; k < tpl->setCount; ++k) {
        if (tpl->slots[k] == nullptr) return false;
    }
    return true;
}

// Clears from bits every pixel of a frame (at image size) that transform
// carries inside another frame of the same size; the number of such pixels.
u32 ClearCovered(ImageBuffer* bits, const TransformQ8& fullRes, u32 halfRes, u32 width, u32 height) {
    const TransformQ8 t = TransformAtImageSize(fullRes, halfRes);
    RowSpans spans;
    // The count covers every pixel of the frame that lands inside the other one, whether or not
    // its bit was still set. Overlap figures therefore do not depend on which slot was cleared
    // first.
    const u32 inside = QuadRowSpans(height, width, height, width, &t, &spans);
    if (bits != nullptr) ClearBitsInsideSpans(bits, &spans);
    return inside;
}

// Cross product of edge (from corner c) with the vector to p.
i64 Cross(Point32 c, Point32 e, Point32 p) {
    // The operands are widened before subtracting and multiplying, since transformed corners can
    // lie far outside the image and 32-bit products could overflow.
    return static_cast<i64>(e.x) * (static_cast<i64>(p.y) - c.y) - static_cast<i64>(e.y) * (static_cast<i64>(p.x) - c.x);
}

bool Inside(Point32 p, i32 cols, i32 rows) { return p.x >= 0 && p.x < cols && p.y >= 0 && p.y < rows; }

// A looser test than Inside, with a margin of 4 pixels beyond the size: for 100 columns x may run
// from -4 to 104, where Inside allows 0 to 99.
bool InBand(Point32 p, i32 cols, i32 rows) { return p.x >= -4 && p.x < cols + 5 && p.y >= -4 && p.y < rows + 5; }

// A last-in first-out stack of (node, the node it was reached from). A
// node is reached when it is taken from the stack the first time, so that
// a node pushed from the root can still be reached through another node
// first.
struct NodeStack {
    struct Entry {
        u32 node;
        u32 from;
    };
    // Large enough for the walks here: a node is expanded once and pushes each other node at most
    // once, so with the root there are at most kNodes * (kNodes - 1) + 1 pushes. Push drops
    // entries silently when full, so a walk that expands nodes repeatedly would lose branches.
    Entry items[kNodes * kNodes];
    u32 size = 0;
    void Push(u32 v, u32 from) {
        if (size < kNodes * kNodes) items[size++] = Entry{v, from};
    }
    bool Pop(Entry* e) {
        if (size == 0) return false;
        *e = items[--size];
        return true;
    }
};

}  // namespace

// Reads just the direct entry between j and the base and does not look at its flag. A slot linked
// to the base through other slots needs the entry that RelationsCompleteChains writes; an entry
// still at kRelationReset yields the identity, as does an index out of range. The caller must have
// checked that there is a base.
void BaseToSlotTransform(const AlgTemplate* tpl, u32 j, TransformQ8* out) {
    const u32 base = static_cast<u32>(tpl->baseSlot);
    *out = kTransformIdentity;
    if (j == base) return;
    if (j > base) {
        const u32 index = SlotRelationIndex(tpl, base, j);
        if (index < TEMPLATE_RELATIONS) *out = InverseOf(tpl->relations[index].transform);
    } else {
        const u32 index = SlotRelationIndex(tpl, j, base);
        if (index < TEMPLATE_RELATIONS) *out = tpl->relations[index].transform;
    }
}

extern "C" {

// Mode 0 reads and any other mode writes; transform and flag are outputs in the first case and
// inputs in the second. The transform carries j into i in both. The return value is 1 on success
// and -1 on refusal, and a refusal leaves the outputs unchanged.
i32 RelationGet(FeatureSet** slots, SlotRelation* relations, SlotRelation* probeList, u32 nodes, i32 i, i32 j,
                u32 mode, TransformQ8* transform, i32* flag) {
    if (i == j || i < 0 || j < 0 || slots == nullptr || relations == nullptr || transform == nullptr ||
        flag == nullptr)
        return -1;
    const i32 n = static_cast<i32>(nodes);
    if (i > n || j > n || n > static_cast<i32>(TEMPLATE_MAX_SLOTS)) return -1;
    // Index n is accepted as a node only when there is a list to hold the probe's relations.
    if ((i == n || j == n) && probeList == nullptr) return -1;
    // The stored entry, and whether the wanted direction is its inverse.
    SlotRelation* entry = nullptr;
    bool inverse = false;
    if (i == n) {
        entry = &probeList[j];  // probe to j; j to probe is its inverse
        inverse = true;
    } else if (j == n) {
        entry = &probeList[i];
    } else {
        const i32 lo = i < j ? i : j;
        const i32 hi = i < j ? j : i;
        if (slots[hi] == nullptr) return -1;
        // A pair of slots has one entry, kept in the higher slot's block and carrying the higher
        // slot into the lower. For i = 3 and j = 1 this is relationBase of slot 3 plus 1, holding
        // 3 to 1; the wanted 1 to 3 is its inverse.
        const u64 index = static_cast<u64>(slots[hi]->relationBase) + static_cast<u32>(lo);
        if (index >= TEMPLATE_RELATIONS) return -1;
        entry = &relations[index];  // hi to lo
        inverse = i > j;
    }
    // A read folds all negative flags into -1, so a refused probe entry (-2) can be told apart
    // only by looking at the list itself.
    if (mode == 0) {
        if (entry->flag < 0) {
            *flag = -1;
            *transform = TransformQ8{0, 0, 0, 0, 0, 0};
        } else {
            *flag = entry->flag;
            *transform = inverse ? InverseOf(entry->transform) : entry->transform;
        }
    } else {
        entry->flag = *flag;
        entry->transform = inverse ? InverseOf(*transform) : *transform;
    }
    return 1;
}

// Re-anchors a slot whose content was replaced. slotToBase carries the new content into the base
// frame or, when the slot is the base, into the base's former frame.
void RelationsSetForSlot(AlgTemplate* tpl, i32 slot, const TransformQ8* slotToBase) {
    if (!SlotsUsable(tpl) || slotToBase == nullptr || slot < 0 || static_cast<u32>(slot) >= tpl->setCount) return;
    const u32 i = static_cast<u32>(slot);
    const TransformQ8 a = *slotToBase;
    if (tpl->baseSlot == slot) {
        // The base's content changed: its relations follow it.
        const TransformQ8 inverseA = InverseOf(a);
        for (u32 j = 0; j < tpl->setCount; ++j) {
            if (j == i) continue;
            const u32 index = j < i ? SlotRelationIndex(tpl, j, i) : SlotRelationIndex(tpl, i, j);
            if (index >= TEMPLATE_RELATIONS || tpl->relations[index].flag < 0) continue;
            SlotRelation& r = tpl->relations[index];
            // An entry with j below the base carries the base into j, so the new content first
            // goes through a into the old frame and then on to j. An entry with j above carries j
            // into the old base frame, and the inverse of a then takes it into the new one. Flags
            // are kept and empty relations stay empty.
            r.transform = j < i ? ComposedAfter(r.transform, a) : ComposedAfter(inverseA, r.transform);
        }
        return;
    }
    // For any other slot all its relations are dropped, and just the one to the base is written
    // back, with flag 0. That flag lets SlotGroupsBuild attach the slot directly to a root but not
    // walk on through it. Without a base the slot ends up with no relation.
    for (u32 j = 0; j < tpl->setCount; ++j) {
        if (j == i) continue;
        const u32 index = j < i ? SlotRelationIndex(tpl, j, i) : SlotRelationIndex(tpl, i, j);
        if (index < TEMPLATE_RELATIONS) tpl->relations[index] = kRelationReset;
    }
    if (tpl->baseSlot < 0 || static_cast<u32>(tpl->baseSlot) >= tpl->setCount) return;
    const u32 base = static_cast<u32>(tpl->baseSlot);
    if (i > base) {
        const u32 index = SlotRelationIndex(tpl, base, i);
        if (index < TEMPLATE_RELATIONS) tpl->relations[index] = SlotRelation{0, a};
    } else {
        const u32 index = SlotRelationIndex(tpl, i, base);
        if (index < TEMPLATE_RELATIONS) tpl->relations[index] = SlotRelation{0, InverseOf(a)};
    }
}

u32 MaskBitCount(const ImageBuffer* mask) {
    return AreaBelowFloor(BitmapPopcount(mask));
}

// The part of the probe's mask that no considered slot covers. Slots that are inactive, in state 5
// or named by leaveOut take nothing away; a negative leaveOut excludes none. Without a base the
// whole mask counts. A missing mask or a failed copy gives 0, the same as full coverage.
u32 ProbeUniqueArea(AlgTemplate* tpl, const FeatureSet* probe, const TransformQ8* probeToBase, i32 leaveOut) {
    if (!SlotsUsable(tpl) || probe == nullptr || probeToBase == nullptr || probe->maskBits == nullptr) return 0;
    OwnedImage bits(ImageCopyOf(probe->maskBits));
    if (!bits) return 0;
    if (TemplateHasBase(tpl)) {
        const u32 width = SlotImageWidth(tpl);
        const u32 height = SlotImageHeight(tpl);
        for (u32 j = 0; j < tpl->setCount; ++j) {
            const FeatureSet* slot = tpl->slots[j];
            if (slot->active == 0 || static_cast<i32>(j) == leaveOut || slot->state == 5) continue;
            TransformQ8 baseToJ;
            BaseToSlotTransform(tpl, j, &baseToJ);
            // The probe is first carried into the base frame and from there into slot j, so the
            // cleared pixels are those of the probe that fall inside j.
            ClearCovered(bits.get(), ComposedAfter(baseToJ, *probeToBase), tpl->halfRes, width, height);
        }
    }
    return MaskBitCount(bits.get());
}

u32 StudyComputeUniqueAreas(AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NULL;
    if (!SlotsUsable(tpl)) return ALG_ERR_NULL;
    const u32 width = SlotImageWidth(tpl);
    const u32 height = SlotImageHeight(tpl);
    for (u32 k = 0; k < tpl->setCount; ++k) {
        FeatureSet* slot = tpl->slots[k];
        // A packed mask is built once and then stays with the slot, so later calls reuse it. If
        // the expansion fails the mask stays null and the slot keeps the default area below.
        if (slot->maskBits != nullptr) continue;
        OwnedImage expanded(BlockMaskExpand(slot->blockMask, tpl->halfRes, tpl->rows, tpl->cols));
        if (expanded) PackBytesToBits(expanded.get(), &slot->maskBits);
    }
    const bool base = TemplateHasBase(tpl);
    // Forty percent of the full-size area, scaled by 100 to stay in integers. For 100 by 100
    // pixels an overlap counts from 4001 pixels. The 64-bit constant keeps the product from
    // wrapping.
    const u64 bigOverlap = 40ull * tpl->rows * tpl->cols;
    for (u32 i = 0; i < tpl->setCount; ++i) {
        FeatureSet* slot = tpl->slots[i];
        // The default is the whole image. It remains for inactive slots, for a template without a
        // base, and when the mask or its copy is missing.
        slot->uniqueArea = width * height;
        slot->overlaps = 0;
        if (slot->active == 0 || !base || slot->maskBits == nullptr) continue;
        OwnedImage bits(ImageCopyOf(slot->maskBits));
        if (!bits) continue;
        TransformQ8 baseToI;
        BaseToSlotTransform(tpl, i, &baseToI);
        const TransformQ8 iToBase = InverseOf(baseToI);
        for (u32 j = 0; j < tpl->setCount; ++j) {
            if (j == i || tpl->slots[j]->active == 0) continue;
            TransformQ8 baseToJ;
            BaseToSlotTransform(tpl, j, &baseToJ);
            u64 inside = ClearCovered(bits.get(), ComposedAfter(baseToJ, iToBase), tpl->halfRes, width, height);
            // Half-size images have a quarter of the pixels, so the count is brought to full size
            // before it meets the threshold: 1001 becomes 4004.
            if (tpl->halfRes != 0) inside *= 4;
            if (inside * 100 > bigOverlap) ++slot->overlaps;
        }
        slot->uniqueArea = MaskBitCount(bits.get());
    }
    return ALG_OK;
}

u32 StudyRefreshUniqueAreas(AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NULL;
    if (SmallSensorUpdateType(tpl->sensorType)) return ALG_OK;
    return StudyComputeUniqueAreas(tpl);
}

u32 TransformedRectInside(const Point32* corners, const TransformQ8* transform, u32 cols, u32 rows, Point32* mapped) {
    if (corners == nullptr || transform == nullptr || mapped == nullptr) return 0;
    const i32 c = static_cast<i32>(cols);
    const i32 r = static_cast<i32>(rows);
    // All corners are mapped before any decision, and the first is repeated as the fifth so that a
    // caller can form four edges from neighbouring corners. The array is therefore filled even
    // when the answer is 0.
    for (u32 k = 0; k < 4; ++k) TransformPoint(&corners[k], &mapped[k], transform);
    mapped[4] = mapped[0];
    for (u32 k = 0; k < 4; ++k) {
        if (mapped[k].x > 5 && mapped[k].x < c - 5 && mapped[k].y > 5 && mapped[k].y < r - 5) return 1;
    }
    const Point32 centre = {c / 2, r / 2};
    Point32 mappedCentre;
    TransformPoint(&centre, &mappedCentre, transform);
    bool cornerInBand = false;
    for (u32 k = 0; k < 4; ++k) cornerInBand = cornerInBand || InBand(mapped[k], c, r);
    // Cheap rejection: when neither a corner nor the centre comes near the frame, the midlines are
    // not sampled and a rectangle that merely crosses the frame elsewhere is refused.
    if (!cornerInBand && !InBand(mappedCentre, c, r)) return 0;
    if (Inside(mappedCentre, c, r)) return 1;
    // The horizontal and then the vertical midline are sampled every 16 pixels, which finds a
    // rectangle that reaches into the frame while its centre lies outside.
    for (i32 x = 0; x < c; x += 16) {
        const Point32 p = {x, r / 2};
        Point32 q;
        TransformPoint(&p, &q, transform);
        if (Inside(q, c, r)) return 1;
    }
    for (i32 y = 0; y < r; y += 16) {
        const Point32 p = {c / 2, y};
        Point32 q;
        TransformPoint(&p, &q, transform);
        if (Inside(q, c, r)) return 1;
    }
    return 0;
}

u32 PointInQuad(const Point32* corners, const Point32* edges, Point32 point) {
    if (corners == nullptr || edges == nullptr) return 0;
    i64 cross[4];
    for (u32 k = 0; k < 4; ++k) cross[k] = Cross(corners[k], edges[k], point);
    const auto same = [](i64 a, i64 b) { return (a >= 0 && b >= 0) || (a <= 0 && b <= 0); };
    // Inside means lying between both pairs of opposite edges, so either winding works and border
    // points count. For the square (0,0), (10,0), (10,10), (0,10), point (5,5) gives 50 for all
    // four products. Point (5,12) gives 120 and -20 for the first pair and is outside.
    return same(cross[0], cross[2]) && same(cross[1], cross[3]) ? 1 : 0;
}

u32 MaskCoveredPercent(const FeatureSet* set, u32 halfRes, u32 cols, u32 rows, const Point32 (*corners)[5],
                       const Point32 (*edges)[4], i32* index, u32 count) {
    // With no mask to examine the answer is 100, so the caller sees the set as fully covered.
    if (set == nullptr) return 100;
    OwnedImage mask(BlockMaskExpand(set->blockMask, halfRes, rows, cols));
    if (!mask || mask->height < 2) return 100;
    // Samples on the mask's own grid; the quadrilaterals are in full-size
    // pixels.
    const u32 scale = halfRes != 0 ? 2 : 1;
    u32 samples = 0;
    u32 covered = 0;
    for (u32 y = 1; y < mask->height; y += 3) {
        for (u32 x = 1; x < mask->width; x += 3) {
            ++samples;
            // Pixels outside the mask count as covered, so an empty mask also gives 100.
            if (mask->data[static_cast<u64>(y) * mask->width + x] == 0) {
                ++covered;
                continue;
            }
            if (corners == nullptr || edges == nullptr || index == nullptr) continue;
            const Point32 p = {static_cast<i32>(x * scale), static_cast<i32>(y * scale)};
            // One hit settles a sample, so the order in index affects speed but not the result.
            // The caller's index array is reordered in the process.
            for (u32 q = 0; q < count; ++q) {
                const i32 node = index[q];
                if (PointInQuad(corners[node], edges[node], p) == 0) continue;
                ++covered;
                // The quadrilateral that hit first is tried first next time.
                for (u32 m = q; m > 0; --m) index[m] = index[m - 1];
                index[0] = node;
                break;
            }
        }
    }
    if (samples == 0) return 100;
    return covered * 100 / samples;
}

void SlotGroupsBuild(AlgTemplate* tpl, i32* group, i32* parent) {
    if (group == nullptr || parent == nullptr) return;
    for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) group[k] = parent[k] = -1;
    if (!SlotsUsable(tpl)) return;
    const Graph g(tpl, nullptr);
    const u32 n = tpl->setCount;
    NodeStack stack;
    for (u32 r = 0; r < n; ++r) {
        if (group[r] != -1) continue;
        // Roots are taken in ascending order and earlier slots already have a group, so a group is
        // named after its lowest member. The root's parent stays -1.
        group[r] = static_cast<i32>(r);
        stack.size = 0;
        stack.Push(r, r);
        NodeStack::Entry e;
        while (stack.Pop(&e)) {
            const u32 u = e.node;
            for (u32 v = n; v-- > 0;) {
                // Only flags above 2 extend a group, so relations composed with flag 2 do not. A
                // slot is marked when pushed, which gives it one parent and one visit.
                if (group[v] != -1 || v == u || g.Flag(u, v) <= 2) continue;
                group[v] = static_cast<i32>(r);
                parent[v] = static_cast<i32>(u);
                stack.Push(v, u);
            }
        }
        for (u32 v = 0; v < n; ++v) {
            // Slots still free may join through a weak direct relation to the root, flags 0 to 2.
            // They are not pushed, so their own neighbours do not follow them in.
            if (group[v] == -1 && v != r && g.Flag(r, v) >= 0) {
                group[v] = static_cast<i32>(r);
                parent[v] = static_cast<i32>(r);
            }
        }
    }
}

u32 SlotGroupsSelectBase(AlgTemplate* tpl) {
    if (!SlotsUsable(tpl)) return 0;
    tpl->baseSlot = -1;
    tpl->baseValid = 0;
    for (u32 k = 0; k < tpl->setCount; ++k) tpl->slots[k]->active = 0;
    i32 group[TEMPLATE_MAX_SLOTS];
    i32 parent[TEMPLATE_MAX_SLOTS];
    SlotGroupsBuild(tpl, group, parent);
    u32 members[TEMPLATE_MAX_SLOTS] = {};
    for (u32 k = 0; k < tpl->setCount; ++k) ++members[group[k]];
    i32 best = -1;
    for (u32 r = 0; r < tpl->setCount; ++r) {
        // The strict comparison gives a tie to the group with the lower root. That root becomes
        // the base.
        if (group[r] == static_cast<i32>(r) && (best < 0 || members[r] > members[best])) best = static_cast<i32>(r);
    }
    // A lone slot does not make a group: the template is then left without a base and with every
    // slot inactive.
    if (best < 0 || members[best] < 2) return 0;
    tpl->baseSlot = best;
    tpl->baseValid = 1;
    for (u32 k = 0; k < tpl->setCount; ++k) {
        if (group[k] == best) tpl->slots[k]->active = 1;
    }
    return 1;
}

void TemplateRelationKeepFlags(AlgTemplate* tpl, u8* keep) {
    if (tpl == nullptr || keep == nullptr) return;
    const u32 count = tpl->relationCount < TEMPLATE_RELATIONS ? tpl->relationCount : TEMPLATE_RELATIONS;
    for (u32 r = 0; r < count; ++r) keep[r] = 1;
    if (!SlotsUsable(tpl)) return;
    i32 group[TEMPLATE_MAX_SLOTS];
    i32 parent[TEMPLATE_MAX_SLOTS];
    SlotGroupsBuild(tpl, group, parent);
    // What stays are the edges of the group trees.
    for (u32 k = 1; k < tpl->setCount; ++k) {
        for (u32 j = 0; j < k; ++j) {
            const u32 index = SlotRelationIndex(tpl, j, k);
            if (index >= count) continue;
            // A relation is kept when one slot is the other's parent. A group of 5 slots thus
            // keeps 4 of its 10 relations.
            const bool edge = parent[k] == static_cast<i32>(j) || parent[j] == static_cast<i32>(k);
            if (!edge) keep[index] = 0;
        }
    }
}

u32 RelationsCompleteChains(AlgTemplate* tpl, SlotRelation* probeList) {
    if (!SlotsUsable(tpl)) return 0;
    const Graph g(tpl, probeList);
    const u32 n = tpl->setCount;
    i32 group[TEMPLATE_MAX_SLOTS];
    i32 parent[TEMPLATE_MAX_SLOTS];
    SlotGroupsBuild(tpl, group, parent);
    // Strength of each relation as this call has seen it.
    static_assert(kNodes * kNodes * sizeof(i32) < 16384, "strength table on the stack");
    i32 strength[kNodes][kNodes] = {};
    u32 result = 0;
    NodeStack stack;
    for (u32 r = 0; r < n; ++r) {
        // Walks start at group roots, because the base is chosen among them and needs a direct
        // relation to each member.
        if (group[r] != static_cast<i32>(r)) continue;
        bool reached[kNodes] = {};
        stack.size = 0;
        stack.Push(r, r);
        NodeStack::Entry e;
        while (stack.Pop(&e)) {
            const u32 v = e.node;
            const u32 u = e.from;
            if (reached[v]) continue;
            reached[v] = true;
            if (v != r && u == r) {
                strength[r][v] = strength[v][r] = g.Flag(r, v);
            } else if (v != r) {
                const i32 uv = g.Flag(u, v);
                const i32 ru = g.Flag(r, u);
                // A chain is as strong as its weaker link. Once r to u has itself been composed
                // its flag is 2, so longer chains get at most 2.
                const i32 f = uv < ru ? uv : ru;
                const i32 rv = g.Flag(r, v);
                // A relation with a flag above 2 is kept, and one with flag 2 gives way just to a
                // stronger chain. With flags 12 and 9 on the two links, f is 9 and replaces an
                // older composed relation, whose strength was noted as 2 when r was expanded.
                if (!(rv > 1 && (rv != 2 || f <= strength[r][v]))) {
                    g.Set(r, v, ComposedAfter(g.Get(r, u), g.Get(u, v)), 2);
                    strength[r][v] = strength[v][r] = f;
                    // The probe has no place among the slots, so it neither passes on activity nor
                    // sets the result.
                    if (v < n) {
                        if (tpl->slots[v]->active != 0 || tpl->slots[r]->active != 0) {
                            tpl->slots[v]->active = 1;
                            tpl->slots[r]->active = 1;
                        }
                        result = 1;
                    }
                }
            }
            for (u32 w = g.nodes; w-- > 0;) {
                if (reached[w] || w == v) continue;
                const i32 vw = g.Flag(v, w);
                if (vw <= 0) continue;
                strength[v][w] = strength[w][v] = vw;
                stack.Push(w, v);
            }
        }
    }
    return result;
}

void StudyRefineRelation(AlgTemplate* tpl, FeatureSet* node, const OverlapVerifyParams* verify,
                         SlotRelation* probeList, u32 mode) {
    if (!SlotsUsable(tpl) || node == nullptr || verify == nullptr || probeList == nullptr) return;
    if (mode != 1 && mode != 2) return;
    if (mode == 1 && tpl->setCount == 0) return;
    // In mode 1 the node is the newest slot; in mode 2 the probe (node
    // setCount, whose relations are the list).
    const u32 self = mode == 1 ? tpl->setCount - 1 : tpl->setCount;
    const Graph g(tpl, mode == 2 ? probeList : nullptr);
    if (mode == 1) {
        for (u32 j = 0; j < self; ++j) {
            if (probeList[j].flag > 0) {
                const u32 index = SlotRelationIndex(tpl, j, self);
                // Copied without inversion: the list carries the node into j, and the new slot has
                // the highest number, so the stored direction is the same.
                if (index < TEMPLATE_RELATIONS) tpl->relations[index] = probeList[j];
            }
        }
    }
    bool reached[kNodes] = {};
    NodeStack stack;
    stack.Push(self, self);
    NodeStack::Entry e;
    while (stack.Pop(&e)) {
        const u32 v = e.node;
        const u32 u = e.from;
        if (reached[v]) continue;
        reached[v] = true;
        // The walk composes a relation for each node it reaches through others, unless a direct
        // one with flag 2 or more exists. Node u was taken first, so its relation to self is
        // already available.
        if (u != self && g.Flag(self, v) <= 1) g.Set(self, v, ComposedAfter(g.Get(self, u), g.Get(u, v)), 2);
        for (u32 w = g.nodes; w-- > 0;) {
            if (reached[w] || w == v) continue;
            const i32 vw = g.Flag(v, w);
            if (vw >= 1 && vw <= 42) stack.Push(w, v);
        }
    }
    OwnedBlock<u8> distanceMap(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    OwnedBlock<u8> mirrorMap(DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE);
    if (!distanceMap || !mirrorMap) return;
    const PairParams params = {22, 45, 40, 38, 0, 16};
    const u32 axial = TypeIn(tpl->sensorType, {9, 18}) ? 0 : 1;
    for (u32 j = 0; j < tpl->setCount; ++j) {
        // Point matching is left for slots the walk did not reach; those refused earlier (-2) are
        // not tried again.
        if (j == self || reached[j] || probeList[j].flag == -2) continue;
        PointPair pairs[PAIR_LIST_MAX];
        const FeatureSet* slot = tpl->slots[j];
        const i32 found = PairByDescriptorsB(slot, node, nullptr, pairs, &params, tpl->sensorType, distanceMap.get(),
                                             mirrorMap.get());
        Point32 a[PAIR_LIST_MAX], b[PAIR_LIST_MAX];
        i32 anglesA[PAIR_LIST_MAX], anglesB[PAIR_LIST_MAX];
        i32 n = 0;
        for (i32 p = 0; p < found && p < static_cast<i32>(PAIR_LIST_MAX) && n < 42; ++p) {
            if (pairs[p].stored < 0 || pairs[p].probe < 0) continue;
            const FeaturePoint& q = node->points[pairs[p].probe];
            const FeaturePoint& s = slot->points[pairs[p].stored];
            // The node's points are the source and the slot's the target, so the fitted t carries
            // the node into slot j, as Set(j, self) expects.
            a[n] = Point32{q.x, q.y};
            b[n] = Point32{s.x, s.y};
            anglesA[n] = q.angle;
            anglesB[n] = s.angle;
            ++n;
        }
        if (n < 5) {
            g.Set(j, self, kTransformIdentity, -1);
            continue;
        }
        TransformQ8 t{};
        u8 flags[PAIR_LIST_MAX] = {};
        i32 score = 0;
        const i32 k = TripletMatchB(a, b, anglesB, anglesA, n, &t, flags, &score, 5, axial);
        if (k < 5) {
            g.Set(j, self, kTransformIdentity, -1);
            continue;
        }
        i32 w = 0;
        const i32 v = OverlapVerify(node, slot, &t, verify, nullptr, &w, nullptr, nullptr, k, nullptr, nullptr);
        // The fewer pairs support the fit, the better the overlap must be. At k = 8 either v
        // reaches 221 or w reaches 210; at k = 12 the limits are 211 and 205; from 15 on the pairs
        // suffice alone.
        const bool accept = k >= 15 || (k >= 10 && (v >= 211 || w >= 205)) || (k >= 7 && k <= 9 && (v >= 221 || w >= 210)) ||
                            (k >= 5 && k <= 6 && (v >= 229 || w >= 215));
        if (accept) {
            // The pair count becomes the flag. It is at least 5 here, so SlotGroupsBuild can
            // extend a group through this relation when it joins two slots.
            g.Set(j, self, t, k);
        } else {
            g.Set(j, self, kTransformIdentity, -1);
        }
    }
}

}  // extern "C"

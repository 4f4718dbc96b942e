// Enrolment merge: a sample goes into the next free slot, its relation to
// every earlier slot is fitted from point pairs and checked on the images,
// the slot joins (or founds) the base group, and the merge reports how much
// of the sample the newest earlier slot and the rest of the template leave
// uncovered.
//
// Result word: bits 24-31 T, the part of the sample not covered by the
// newest earlier slot (% of the image area; 100 when that slot is not
// related well enough); bits 8-23 index + 1 of the slot that placed the
// sample or gave the estimate; bits 0-7 U, the part not covered by the rest
// of the template.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"
#include "match/slot_geometry.h"

namespace {

constexpr i32 kPlaceScore = 205;  // a verification above this links two slots
constexpr i32 kJoinScore = 209;   // ... at least this joins an inactive slot to the sample

// The image copied into a slot's cell, made when the cell is empty; the
// cell emptied when there is no source image.
void CopyImageInto(const ImageBuffer* source, ImageBuffer** cell) {
    if (source == nullptr) {
        ImageBufferFree(cell);
        return;
    }
    if (*cell == nullptr) {
        *cell = ImageCopyOf(source);
        return;
    }
    ImageBufferCopy(source, cell);
}

// The quality word check of types 1 and 8: false when it fails.
bool QualityWordPasses(u32 q) {
    if (q == 0) return true;
    i32 w;
    i32 hi;
    if ((q & 0x8000u) != 0) {
        w = static_cast<i32>(q - 32768u);
        hi = 2500;
    } else {
        w = static_cast<i32>(q);
        hi = 4096;
    }
    if (w <= 0) return false;
    i32 v = (w >> 1) & 0x7FFF;
    if ((w & 1) == 0) v += w >> 16;
    return v > 400 && v < hi;
}

// The relation of slots j < k.
SlotRelation& Rel(AlgTemplate* tpl, u32 j, u32 k) {
    static_assert(TEMPLATE_RELATIONS > 0, "relations");
    const u32 index = SlotRelationIndex(tpl, j, k);
    return tpl->relations[index < TEMPLATE_RELATIONS ? index : 0];
}

struct Merge {
    AlgTemplate* tpl;
    u32 s;  // the new slot
    FeatureSet* sample;
    OverlapVerifyParams options;
    u32 area;  // full-size image area

    i32 Verify(const FeatureSet* x, const FeatureSet* y, const TransformQ8& t, i32 support) const {
        return OverlapVerify(x, y, &t, &options, nullptr, nullptr, nullptr, nullptr, support, nullptr, nullptr);
    }

    // Pixels of the new sample (full size) that t carries inside another
    // slot's image.
    u32 PixelsInside(const TransformQ8& t) const {
        RowSpans spans;
        return QuadRowSpans(tpl->rows, tpl->cols, tpl->rows, tpl->cols, &t, &spans);
    }

    // Stores slot g's transform to the base as its relation with the base
    // (flag 0) and makes it active.
    void PlaceOnBase(u32 g, const TransformQ8& gToBase) const {
        const u32 base = static_cast<u32>(tpl->baseSlot);
        if (g > base) {
            Rel(tpl, base, g) = SlotRelation{0, gToBase};
        } else if (g < base) {
            Rel(tpl, g, base) = SlotRelation{0, InverseOf(gToBase)};
        }
        tpl->slots[g]->active = 1;
    }
};

// Links inactive slots through slot g, which has just joined the group:
// first the slots below g (each through g or a slot linked after it), then
// those above it.
void LinkThrough(const Merge& m, u32 g, const TransformQ8& gToBase) {
    AlgTemplate* tpl = m.tpl;
    u32 linked[TEMPLATE_MAX_SLOTS];
    TransformQ8 toBase[TEMPLATE_MAX_SLOTS];
    u32 count = 0;
    linked[count] = g;
    toBase[count++] = gToBase;
    for (u32 d = g; d-- > 0;) {
        if (tpl->slots[d]->active != 0) continue;
        for (u32 p = count; p-- > 0;) {
            const u32 e = linked[p];
            const SlotRelation& de = Rel(tpl, d, e);  // d < e: e into d
            if (de.flag < 0 || m.Verify(tpl->slots[e], tpl->slots[d], de.transform, de.flag) <= kPlaceScore) continue;
            // d to base through e's own way to the base.
            const TransformQ8 dToBase = ComposedAfter(toBase[p], InverseOf(de.transform));
            m.PlaceOnBase(d, dToBase);
            linked[count] = d;
            toBase[count++] = dToBase;
            break;
        }
    }
    for (u32 x = g + 1; x < m.s; ++x) {
        if (tpl->slots[x]->active != 0) continue;
        const SlotRelation& gx = Rel(tpl, g, x);  // x into g
        if (gx.flag < 0 || m.Verify(tpl->slots[x], tpl->slots[g], gx.transform, gx.flag) <= kPlaceScore) continue;
        m.PlaceOnBase(x, ComposedAfter(gToBase, gx.transform));
    }
}

}  // namespace

extern "C" {

void SlotCopyFeatureSet(const FeatureSet* sample, FeatureSet* slot, u32 pointLimit) {
    if (sample == nullptr || slot == nullptr) return;
    CopyImageInto(sample->brightBits, &slot->brightBits);
    CopyImageInto(sample->ridgeBits, &slot->ridgeBits);
    CopyImageInto(sample->brightBits55, &slot->brightBits55);
    AlgMemCopy(slot->blockMask, sample->blockMask, sizeof slot->blockMask);
    CopyImageInto(sample->maskBits, &slot->maskBits);
    i32 count = sample->pointCount;
    if (count < 0 || sample->points == nullptr) count = 0;
    if (count > static_cast<i32>(pointLimit)) count = static_cast<i32>(pointLimit);
    if (count > static_cast<i32>(FEATURE_SET_MAX_POINTS)) count = static_cast<i32>(FEATURE_SET_MAX_POINTS);
    if (slot->points == nullptr && pointLimit > 0) {
        slot->points = static_cast<FeaturePoint*>(ApiMalloc(pointLimit * sizeof(FeaturePoint)));
        if (slot->points == nullptr) count = 0;
    }
    if (count > 0) AlgMemCopy(slot->points, sample->points, static_cast<u32>(count) * sizeof(FeaturePoint));
    AlgMemCopy(slot->coherence, sample->coherence, sizeof slot->coherence);
    slot->pointCount = count;
    ImageBufferFree(&slot->maskImage);
    slot->active = sample->active;
    slot->relationBase = sample->relationBase;
    // A cut point list keeps a dark count it can hold.
    slot->darkCount = sample->darkCount <= static_cast<u32>(count) ? sample->darkCount : static_cast<u32>(count);
    slot->quality = sample->quality;
    slot->coverage = sample->coverage;
    slot->state = sample->state;
    slot->slot = sample->slot;
    slot->updates = sample->updates;
    slot->matchCount = sample->matchCount;
    slot->tagWord = sample->tagWord;
    slot->matchAux = sample->matchAux;
    slot->width = sample->width;
    slot->height = sample->height;
    const u32 q = sample->qualityWord;
    slot->qualityWord = (q & 1u) != 0 && q > 1001 ? q : 0;
}

void EnrolRelateNewSlot(AlgTemplate* tpl, i32 newSlot, EnrolRelateRecord* record) {
    if (tpl == nullptr || record == nullptr || newSlot <= 0 || static_cast<u32>(newSlot) >= tpl->setCount) return;
    const u32 s = static_cast<u32>(newSlot);
    FeatureSet* sample = tpl->slots[s];
    const Merge m{tpl, s, sample, SlotVerifyOptions(tpl), tpl->cols * tpl->rows};
    const i32* list = record->accepted;
    const u32 listCount = record->acceptedCount < TEMPLATE_MAX_SLOTS ? record->acceptedCount : TEMPLATE_MAX_SLOTS;
    TransformQ8 sToBase = kTransformIdentity;

    // The accepted slot with the largest flag among those that pass.
    auto strongest = [&](bool activeOnly) {
        i32 best = -1;
        for (u32 i = 0; i < listCount; ++i) {
            const u32 j = static_cast<u32>(list[i]);
            if (activeOnly && tpl->slots[j]->active == 0) continue;
            if (best < 0 || Rel(tpl, j, s).flag > Rel(tpl, static_cast<u32>(best), s).flag) best = static_cast<i32>(j);
        }
        return best;
    };

    const i32 b1 = TemplateHasBase(tpl) ? strongest(true) : -1;
    if (b1 >= 0) {
        const u32 b = static_cast<u32>(b1);
        const u32 base = static_cast<u32>(tpl->baseSlot);
        const TransformQ8& bs = Rel(tpl, b, s).transform;
        if (b == base) {
            sToBase = bs;
        } else if (b > base) {
            sToBase = ComposedAfter(Rel(tpl, base, b).transform, bs);
        } else {
            sToBase = ComposedAfter(InverseOf(Rel(tpl, b, base).transform), bs);
        }
        SlotRelation& toBase = Rel(tpl, base, s);
        toBase.transform = sToBase;
        if (toBase.flag < 0) toBase.flag = 0;
        sample->active = 1;
        record->recordedSlot = b1;
    } else if (!TemplateHasBase(tpl)) {
        const i32 found = strongest(false);
        if (found >= 0) {
            const u32 b = static_cast<u32>(found);
            const SlotRelation& bs = Rel(tpl, b, s);
            if (bs.flag >= 6 && m.Verify(sample, tpl->slots[b], bs.transform, bs.flag) > kPlaceScore) {
                tpl->baseSlot = found;
                tpl->baseValid = 1;
                sample->active = 1;
                tpl->slots[b]->active = 1;
                sToBase = bs.transform;
                record->recordedSlot = found;
            }
        }
    }

    const bool placed = TemplateHasBase(tpl) && sample->active != 0;
    if (placed) {
        for (u32 i = 0; i < listCount; ++i) {
            const u32 g = static_cast<u32>(list[i]);
            if (tpl->slots[g]->active != 0) continue;
            const SlotRelation& gs = Rel(tpl, g, s);
            if (m.Verify(sample, tpl->slots[g], gs.transform, gs.flag) < kJoinScore) continue;
            const TransformQ8 gToBase = ComposedAfter(sToBase, InverseOf(gs.transform));
            m.PlaceOnBase(g, gToBase);
            LinkThrough(m, g, gToBase);
        }
        u32 unique = ProbeUniqueArea(tpl, sample, &sToBase, newSlot);
        if (tpl->halfRes != 0) unique *= 4;
        record->uArea = unique;
    } else {
        u32 smallest = m.area;
        i32 smallestSlot = -1;
        for (u32 i = 0; i < listCount; ++i) {
            const u32 g = static_cast<u32>(list[i]);
            if (tpl->slots[g]->active != 0) continue;
            const SlotRelation& gs = Rel(tpl, g, s);
            if (m.Verify(sample, tpl->slots[g], gs.transform, gs.flag) <= kPlaceScore) continue;
            const u32 inside = m.PixelsInside(gs.transform);
            const u32 uncovered = inside < m.area ? m.area - inside : 0;
            if (uncovered < smallest) {
                smallest = uncovered;
                smallestSlot = static_cast<i32>(g);
            }
        }
        record->uArea = smallest;
        record->recordedSlot = smallestSlot < 0 ? 0 : smallestSlot;
    }

    // T: against the newest earlier slot that is not excluded.
    u32 t = 100;
    for (u32 p = s; p-- > 0;) {
        if (tpl->slots[p]->state == 5) continue;
        const SlotRelation& ps = Rel(tpl, p, s);
        if (ps.flag >= 6) {
            const u32 inside = m.PixelsInside(ps.transform);
            const u64 uncovered = inside < m.area ? m.area - inside : 0;
            t = static_cast<u32>(uncovered * 100 / (m.area + 1));
        }
        break;
    }
    record->tPart = t << 24;
}

u32 EnrolAddFeatureSet(u32* result, FeatureSet* sample, AlgTemplate* tpl, void* unused) {
    (void)unused;
    if (result == nullptr || sample == nullptr || tpl == nullptr) return ALG_ERR_NULL;
    *result = 0;
    if (TypeIn(tpl->sensorType, {1, 8}) && !QualityWordPasses(sample->qualityWord)) return ALG_ERR_NO_IMAGE;
    if (tpl->setCount >= tpl->capacity || tpl->capacity > TEMPLATE_MAX_SLOTS) return ALG_ERR_TEMPLATE_FULL;
    if (sample->pointCount <= 0 || sample->points == nullptr) return ALG_ERR_NO_POINTS;
    const u32 s = tpl->setCount;
    FeatureSet* slot = tpl->slots[s];
    if (slot == nullptr || tpl->relationCount + s > TEMPLATE_RELATIONS) return ALG_ERR_NULL;
    SlotCopyFeatureSet(sample, slot, tpl->maxEnrolPoints);
    slot->relationBase = tpl->relationCount;
    slot->slot = s;
    slot->state = 0;
    slot->updates = 0;
    slot->matchCount = 0;
    // Placed by the relations below, not by what the sample carried.
    slot->active = 0;
    tpl->setCount = s + 1;

    u32 word = MERGE_RESULT_UNRELATED;
    if (s == 0) {
        tpl->relations[tpl->relationCount] = kRelationReset;
        tpl->relationCount += 1;
    } else {
        const Merge m{tpl, s, slot, SlotVerifyOptions(tpl), tpl->cols * tpl->rows};
        i32 accepted[TEMPLATE_MAX_SLOTS];
        u32 acceptedCount = 0;
        for (u32 j = 0; j < s; ++j) {
            SlotRelation& r = tpl->relations[tpl->relationCount];
            r = kRelationReset;
            tpl->relationCount += 1;
            const FeatureSet* earlier = tpl->slots[j];
            PointPair pairs[PAIR_LIST_MAX];
            const i32 found = PairByDescriptorsA(earlier, slot, pairs);
            Point32 a[PAIR_LIST_MAX], b[PAIR_LIST_MAX];
            i32 n = 0;
            for (i32 p = 0; p < found && p < static_cast<i32>(PAIR_LIST_MAX); ++p) {
                if (pairs[p].stored < 0 || pairs[p].probe < 0) continue;
                a[n] = Point32{slot->points[pairs[p].probe].x, slot->points[pairs[p].probe].y};
                b[n] = Point32{earlier->points[pairs[p].stored].x, earlier->points[pairs[p].stored].y};
                ++n;
            }
            if (n < 5) continue;
            TransformQ8 t{};
            u8 flags[PAIR_LIST_MAX] = {};
            i32 score = 0;
            i32 k = TripletMatchA(a, b, n, &t, flags, &score);
            if (k < 5) continue;
            // The hypothesis comes from three pairs; the inliers fix it.
            RefitTransformLeastSquares(a, b, flags, n, score, &t);
            k = 0;
            for (i32 p = 0; p < n; ++p) k += flags[p] != 0 ? 1 : 0;
            i32 q2 = 0;
            i32 overlap = 0;
            OverlapVerify(slot, earlier, &t, &m.options, nullptr, &q2, nullptr, &overlap, k, nullptr, nullptr);
            const bool accept = (k >= 7 && (k >= 11 || (q2 > 208 && overlap > 64))) || (k >= 6 && q2 >= 216);
            if (!accept) continue;
            r = SlotRelation{k, t};
            accepted[acceptedCount++] = static_cast<i32>(j);
        }
        if (acceptedCount > 0) {
            EnrolRelateRecord record{accepted, acceptedCount, 100u << 24, m.area, -1};
            EnrolRelateNewSlot(tpl, static_cast<i32>(s), &record);
            const u32 u = static_cast<u32>(static_cast<u64>(record.uArea) * 100 / (m.area + 1));
            word = record.tPart + (record.recordedSlot >= 0 ? (static_cast<u32>(record.recordedSlot) + 1) << 8 : 0) +
                   (u > 255 ? 255 : u);
        }
    }
    for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) tpl->order[k] = k < tpl->setCount ? static_cast<i32>(k) : -1;
    if (tpl->setCount == tpl->capacity) {
        RelationsCompleteChains(tpl, nullptr);
        StudyRefreshUniqueAreas(tpl);
    }
    *result = word;
    return ALG_OK;
}

u32 EnrolResetSlotStates(AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NO_MEMORY;
    for (u32 k = 0; k < tpl->setCount && k < TEMPLATE_MAX_SLOTS; ++k) {
        if (tpl->slots[k] == nullptr) continue;
        tpl->slots[k]->state = 6;
        tpl->slots[k]->updates = 0;
        tpl->slots[k]->matchCount = 0;
    }
    RelationsCompleteChains(tpl, nullptr);
    return ALG_OK;
}

u32 EnrolTipInit(EnrolTipRecord* record, u32 c1, u32 c2, u32 c3, u32 c4, u32 c5, u32 c6, u32 c7, u32 c8) {
    if (record == nullptr) return ALG_ERR_NO_IMAGE;
    if (!(c3 <= c2 && c3 <= c1 && c1 <= c2)) return ALG_ERR_NO_IMAGE;
    AlgMemFill(record, 0, sizeof *record);
    record->lead = ENROL_TIP_LEAD;
    const u32 config[8] = {c1, c2, c3, c4, c5, c6, c7, c8};
    for (u32 i = 0; i < 8; ++i) record->config[i] = config[i];
    record->counters[0] = c1;
    record->counters[1] = c2;
    return ALG_OK;
}

u32 EnrolTipInitForType(EnrolTipRecord* record, SensorConfigWord config, const u32* first, const u32* second,
                        const u32* third) {
    const u32 type = ScwType(config);
    u32 c[8];
    auto set = [&c](std::initializer_list<u32> v) {
        u32 i = 0;
        for (u32 x : v) c[i++] = x;
    };
    if (TypeIn(type, {1, 5, 7, 15, 23})) {
        set({20, 100, 20, 300, 20, 3, 8, 1});
    } else if (TypeIn(type, {4, 11, 13, 14, 16, 22})) {
        set({12, 100, 12, 300, 12, 3, 8, 1});
    } else if (TypeIn(type, {8, 12})) {
        set({20, 100, 15, 300, 20, 3, 8, 1});
    } else if (TypeIn(type, {9, 10, 17, 18, 24, 25, 26})) {
        set({20, 100, 20, 600, 20, 6, 8, 1});
    } else {
        return ALG_ERR_ELEMENT_SIZE;
    }
    const auto atLeast12 = [](u32 v) { return v < 12 ? 12u : v; };
    if (second != nullptr) c[1] = atLeast12(*second);
    if (first != nullptr || third != nullptr) {
        const u32 f = first != nullptr ? *first : c[0];
        const u32 t = third != nullptr ? *third : c[2];
        if (!(t <= f && f <= c[1])) return ALG_ERR_NO_IMAGE;
        c[0] = atLeast12(f);
        c[2] = atLeast12(t);
    }
    return EnrolTipInit(record, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

}  // extern "C"

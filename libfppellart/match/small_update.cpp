// The template update of the small-sensor types: while the template has
// room the probe becomes a new slot; once it is full the probe replaces the
// slot that the other slots (and the probe) cover best, or the slot it
// matched, or it goes to the candidate ring. The base group is chosen again
// from the relation graph afterwards.
//
// The probe's relations come from the match result: entry k is the probe to
// slot k with its pair count (-2 examined and refused, 0 not examined).
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/sensor_types.h"
#include "match/slot_geometry.h"

namespace {

struct Quad {
    Point32 corners[5];
    Point32 edges[4];
};

void EdgesOf(Quad* q) {
    for (u32 k = 0; k < 4; ++k) {
        q->edges[k] = Point32{q->corners[k + 1].x - q->corners[k].x, q->corners[k + 1].y - q->corners[k].y};
    }
}

// The quadrilaterals of nodes in one node's frame, and the percentage of
// that node's mask they cover.
struct Cover {
    Point32 corners[TEMPLATE_MAX_SLOTS + 1][5];
    Point32 edges[TEMPLATE_MAX_SLOTS + 1][4];
    i32 index[TEMPLATE_MAX_SLOTS + 1];
    u32 count = 0;

    // Adds the image rectangle carried by t (other node to this one) when it
    // reaches into the frame.
    void Add(const TransformQ8& t, u32 cols, u32 rows) {
        const i32 c = static_cast<i32>(cols);
        const i32 r = static_cast<i32>(rows);
        const Point32 image[4] = {{0, 0}, {c, 0}, {c, r}, {0, r}};
        Quad q;
        if (TransformedRectInside(image, &t, cols, rows, q.corners) == 0) return;
        EdgesOf(&q);
        const u32 n = count++;
        for (u32 k = 0; k < 5; ++k) corners[n][k] = q.corners[k];
        for (u32 k = 0; k < 4; ++k) edges[n][k] = q.edges[k];
        index[n] = static_cast<i32>(n);
    }
    u32 Percent(const FeatureSet* set, const AlgTemplate* tpl) {
        return MaskCoveredPercent(set, tpl->halfRes, tpl->cols, tpl->rows, corners, edges, index, count);
    }
};

// A relation of the probe list that carries a transform.
bool ListValid(const SlotRelation& r) { return r.flag > 0; }

bool RingClosed(const AlgTemplate* tpl) { return tpl->ring.closed != 0; }

void RingPut(FeatureSet* set, AlgTemplate* tpl) {
    StudyCandidateRingPut(set, tpl, tpl->ring.entries, tpl->ring.ages, TEMPLATE_RING_SIZE);
}

}  // namespace

extern "C" {

i32 StudyUpdateSmallSensor(AlgTemplate* tpl, FeatureSet* probe, MatchResult* result, u32* status, u32 flagB) {
    if (tpl == nullptr || probe == nullptr || result == nullptr) return -1;
    u32 localStatus = 0;
    if (status == nullptr) status = &localStatus;
    if (tpl->setCount > tpl->capacity || tpl->capacity > TEMPLATE_MAX_SLOTS) return -1;
    const i32 matched = result->matchedSlot;
    if (matched < 0 || static_cast<u32>(matched) >= tpl->setCount) return -1;
    const u32 m = static_cast<u32>(matched);
    SlotRelation list[TEMPLATE_MAX_SLOTS];
    for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) {
        list[k] = SlotRelation{result->slots[k].score, result->slots[k].transform};
    }
    const OverlapVerifyParams options = SlotVerifyOptions(tpl);
    i32 slotOut = -1;

    if (tpl->setCount < tpl->capacity) {
        const u32 s = tpl->setCount;
        FeatureSet* slot = tpl->slots[s];
        if (slot == nullptr || tpl->relationCount + s > TEMPLATE_RELATIONS) return -1;
        StudyCopyProbe(tpl, probe, slot);
        slot->active = tpl->slots[m]->active;
        slot->matchCount = tpl->slots[m]->matchCount;
        slot->matchAux = tpl->slots[m]->matchAux;
        slot->relationBase = tpl->relationCount;
        slot->state = 1;
        slot->slot = s;
        slot->updates = 0;
        tpl->setCount = s + 1;
        for (u32 j = 0; j < s; ++j) tpl->relations[tpl->relationCount + j] = kRelationReset;
        tpl->relationCount += s;
        tpl->studyAddCount += 1;
        tpl->order[s] = static_cast<i32>(s);
        StudyRefineRelation(tpl, slot, &options, list, 1);
        RelationsCompleteChains(tpl, nullptr);
        *status = STUDY_ADDED;
        slotOut = static_cast<i32>(s);
    } else if (flagB != 0 && probe->quality >= 16) {
        *status = STUDY_NOTHING;
        StudyRefineRelation(tpl, probe, &options, list, 2);
        RelationsCompleteChains(tpl, list);
        const u32 n = tpl->setCount;
        // V0: how much of the probe the slots cover.
        Cover probeCover;
        for (u32 j = 0; j < n; ++j) {
            if (ListValid(list[j])) probeCover.Add(InverseOf(list[j].transform), tpl->cols, tpl->rows);
        }
        const u32 v0 = probeCover.Percent(probe, tpl);
        // Vk: how much of slot k the probe and the other slots cover.
        u32 v[TEMPLATE_MAX_SLOTS] = {};
        for (u32 k = 0; k < n; ++k) {
            Cover c;
            if (ListValid(list[k])) c.Add(list[k].transform, tpl->cols, tpl->rows);
            for (u32 j = 0; j < n; ++j) {
                if (j == k) continue;
                TransformQ8 jToK;
                i32 flag = -1;
                RelationGet(tpl->slots, tpl->relations, nullptr, n, static_cast<i32>(k), static_cast<i32>(j), 0, &jToK,
                            &flag);
                if (flag >= 0) c.Add(jToK, tpl->cols, tpl->rows);
            }
            v[k] = c.Percent(tpl->slots[k], tpl);
        }
        i32 redundant = -1;
        for (u32 k = 0; k < n; ++k) {
            const bool protectedSlot =
                static_cast<i64>(probe->pointCount) * 100 < static_cast<i64>(tpl->slots[k]->pointCount) * 50;
            if (protectedSlot || v[k] <= v0) continue;
            if (redundant < 0 || v[k] > v[redundant]) redundant = static_cast<i32>(k);
        }
        i32 replace = -1;
        if (redundant >= 0) {
            *status = STUDY_REPLACED_REDUNDANT;
            replace = redundant;
        } else {
            const u32 vm = v[m];
            const u32 qm = tpl->slots[m]->quality;
            const u32 t = qm < 60 ? 90 : 80;
            if ((vm >= 96 && probe->quality >= 51) ||
                (probe->coverage >= 81 && 10 * vm > 9 * v0 && 100 * probe->quality > t * qm)) {
                *status = STUDY_REPLACED_BEST;
                replace = matched;
            }
        }
        if (replace >= 0) {
            const u32 r = static_cast<u32>(replace);
            FeatureSet* slot = tpl->slots[r];
            if (RingClosed(tpl)) RingPut(slot, tpl);
            const u32 active = tpl->slots[m]->active;
            const u32 matchCount = tpl->slots[m]->matchCount;
            const u32 relationBase = slot->relationBase;
            const u32 updates = slot->updates;
            const u32 number = slot->slot;
            StudyCopyProbe(tpl, probe, slot);
            slot->active = active;
            slot->matchCount = matchCount;
            slot->relationBase = relationBase;
            slot->updates = updates + 1;
            slot->state = 2;
            for (u32 k = 0; k < n; ++k) {
                if (k != r && tpl->slots[k]->slot > number) tpl->slots[k]->slot -= 1;
            }
            slot->slot = n - 1;
            // Its relations are the probe's: entries that carry no transform
            // (not examined, refused) leave no relation.
            for (u32 j = 0; j < n; ++j) {
                if (j == r) continue;
                const u32 index = j < r ? SlotRelationIndex(tpl, j, r) : SlotRelationIndex(tpl, r, j);
                if (index >= TEMPLATE_RELATIONS) continue;
                if (!ListValid(list[j])) {
                    tpl->relations[index] = kRelationReset;
                } else if (j < r) {
                    tpl->relations[index] = list[j];
                } else {
                    tpl->relations[index] = SlotRelation{list[j].flag, InverseOf(list[j].transform)};
                }
            }
            tpl->studyCount += 1;
            slotOut = replace;
        } else if (RingClosed(tpl)) {
            RingPut(probe, tpl);
        }
    }

    if (!TemplateHasBase(tpl) || tpl->baseSlot == slotOut) SlotGroupsSelectBase(tpl);
    if (*status > 0) StudyRefreshUniqueAreas(tpl);
    return slotOut;
}

}  // extern "C"

// Template update after identification ("study"): a matched probe becomes a
// new slot while the template has room, replaces a slot that adds little
// once it is full, or waits in the template's candidate ring. The small
// sensor types take their own update (slot geometry); the re-match of ring
// candidates after a change is the learning guard's.
//
// Update status (status, slot or -1) handed back to templateStudy:
//   0 nothing changed            3 the best-overlap slot overwritten, re-based
//   1 added as a new slot        4 a redundant slot overwritten, re-based
//   2 a slot overwritten         5 a ring candidate re-matched into a slot
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"

namespace {

// Flag -1 fails the flag >= 0 test of a usable relation, so this marks a relation as unknown. The
// 256 entries are 1.0 in Q8, which leaves an identity transform behind the flag.
constexpr SlotRelation kIdentityRelation = {-1, {256, 0, 0, 0, 256, 0}};
constexpr u32 kAreaStart = 0xFFFFF;

bool SmallSensorType(u32 t) { return TypeIn(t, {7, 9, 10, 17, 18, 23, 24, 25, 26}); }

// The bound is setCount, not capacity, so an allocated but unfilled slot yields NULL. The append
// path therefore reads tpl->slots directly.
FeatureSet* SlotAt(AlgTemplate* tpl, i32 s) {
    if (s < 0 || static_cast<u32>(s) >= tpl->setCount || static_cast<u32>(s) >= TEMPLATE_MAX_SLOTS) return nullptr;
    return tpl->slots[s];
}

// A missing source frees the destination's image too, so a slot never pairs new points with an
// image of its former content.
void CopyImage(const ImageBuffer* source, ImageBuffer** dest) {
    if (source == nullptr) {
        if (*dest != nullptr) ImageBufferFree(dest);
        return;
    }
    ImageBufferCopy(source, dest);
}

// maskBits is left to the callers. maskImage is dropped rather than copied, because it would still
// describe the former content.
void CopyImages(const FeatureSet* probe, FeatureSet* dest) {
    CopyImage(probe->brightBits, &dest->brightBits);
    CopyImage(probe->ridgeBits, &dest->ridgeBits);
    CopyImage(probe->brightBits55, &dest->brightBits55);
    AlgMemCopy(dest->blockMask, probe->blockMask, FEATURE_SET_BLOCK_MASK_BYTES);
    if (dest->maskImage != nullptr) ImageBufferFree(&dest->maskImage);
}

// Age -1 marks an entry as empty. With release the entries are freed as well and their pointers
// become NULL, which StudyCandidateRingPut checks for; without it they stay allocated until
// AlgTemplateDestroy.
void CloseRing(AlgTemplate* tpl, bool release) {
    tpl->ring.closed = 1;
    for (u32 j = 0; j < TEMPLATE_RING_SIZE; ++j) {
        tpl->ring.ages[j] = -1;
        if (release && tpl->ring.entries[j] != nullptr) FeatureSetRelease(&tpl->ring.entries[j]);
    }
}

// Probe pixels that fall inside a w x h frame under the transform.
u32 CoveredPixels(u32 rows, u32 cols, const TransformQ8& t) {
    RowSpans spans;
    return QuadRowSpans(rows, cols, rows, cols, &t, &spans);
}

}  // namespace

extern "C" {

// Level 0 gives (0, 0), level 1 gives (1, 1), level 2 gives (1, 0), and a higher level counts as
// 1. The first flag permits learning at all; the second lets StudyUpdateWithProbe overwrite slots
// of a full template.
void StudyLevelFlags(u32 studyLevel, u32* first, u32* second) {
    static constexpr u32 kFirst[3] = {0, 1, 1};
    static constexpr u32 kSecond[3] = {0, 1, 0};
    const u32 i = studyLevel < 3 ? studyLevel : 1;
    if (first != nullptr) *first = kFirst[i];
    if (second != nullptr) *second = kSecond[i];
}

// Fills a ring entry with a deep copy, so the probe stays the caller's. At most maxEnrolPoints
// points are taken: with a limit of 120 and a probe of 150, SlotCopyPoints keeps the 120
// strongest. The slot bookkeeping is reset because a candidate has no place in the template yet.
i32 StudyCopyProbe(AlgTemplate* tpl, const FeatureSet* probe, FeatureSet* dest) {
    if (dest == nullptr || probe == nullptr || tpl == nullptr) return -1;
    dest->width = probe->width;
    dest->height = probe->height;
    CopyImages(probe, dest);
    if (probe->maskBits != nullptr) ImageBufferCopy(probe->maskBits, &dest->maskBits);
    SlotCopyPoints(probe, dest, tpl->maxEnrolPoints, 0);
    dest->quality = probe->quality;
    dest->coverage = probe->coverage;
    dest->tagWord = probe->tagWord;
    dest->qualityWord = probe->qualityWord;
    dest->state = static_cast<u32>(-1);
    dest->uniqueArea = 0;
    dest->slot = 0;
    dest->overlaps = 0;
    dest->matchAux = 0;
    return 1;
}

// Returns the entry used, or -1 if the probe was not stored. A larger age is newer and -1 is
// empty, so the smallest age finds a free entry first and the oldest candidate otherwise.
i32 StudyCandidateRingPut(FeatureSet* probe, AlgTemplate* tpl, FeatureSet** entries, i32* ages, u32 n) {
    if (probe == nullptr || tpl == nullptr || entries == nullptr || ages == nullptr || n == 0) return -1;
    i32 newest = 0, oldest = 0;
    // The start values lie outside the age range -1 to n - 1, so the first entry sets both
    // extremes even in an empty ring.
    i32 largest = -100, smallest = static_cast<i32>(n) + 1;
    for (u32 j = 0; j < n; ++j) {
        if (ages[j] > largest) {
            largest = ages[j];
            newest = static_cast<i32>(j);
        }
        if (ages[j] < smallest) {
            smallest = ages[j];
            oldest = static_cast<i32>(j);
        }
    }
    if (largest != -1 && tpl->ring.closed == 0 && entries[newest] != nullptr) {
        // A probe much like the newest candidate adds nothing.
        const OverlapVerifyParams verify{tpl->halfRes, 0, 1};
        const i32 score = OverlapVerify(probe, entries[newest], &kTransformIdentity, &verify, nullptr, nullptr,
                                        nullptr, nullptr, 10, nullptr, nullptr);
        if (score > 190) return -1;
    }
    if (entries[oldest] == nullptr) return -1;
    StudyCopyProbe(tpl, probe, entries[oldest]);
    // With n = 3, an empty ring fills as (0, -1, -1), (0, 1, -1), (0, 1, 2). The next probe takes
    // entry 0: all ages drop by one to (-1, 0, 1), then entry 0 becomes 2, giving (2, 0, 1).
    if (largest < static_cast<i32>(n) - 1) {
        ages[oldest] = largest + 1;
    } else {
        for (u32 j = 0; j < n; ++j)
            if (ages[j] != -1) ages[j] -= 1;
        ages[oldest] = static_cast<i32>(n) - 1;
    }
    return oldest;
}

// Overwrites a filled slot in place: its index, relationBase and active flag stay. Relations are
// reset here, so a caller that knows the new placement must set them afterwards.
i32 StudyReplaceSlot(const FeatureSet* probe, AlgTemplate* tpl, i32 slot) {
    FeatureSet* dest = SlotAt(tpl, slot);
    if (dest == nullptr || probe == nullptr) return -1;
    SlotCopyPoints(probe, dest, tpl->maxEnrolPoints, 0);
    dest->updates += 1;
    // This count later loosens the replacement rules, in StudyPickSlotToReplace from 701 and in
    // StudyUpdateWithProbe above 1000.
    tpl->studyCount += 1;
    CopyImages(probe, dest);
    if (dest->state != 0) dest->state = 2;
    const u32 number = dest->slot;
    // The slot field is an age rank, and the overwritten slot becomes the newest. With capacity 4
    // and ranks 0, 1, 2, 3, replacing rank 1 gives 0, 3, 1, 2, so the ranks stay distinct.
    for (u32 i = 0; i < tpl->setCount && i < TEMPLATE_MAX_SLOTS; ++i) {
        FeatureSet* s = tpl->slots[i];
        if (s != nullptr && s != dest && s->slot > number) s->slot -= 1;
    }
    dest->slot = tpl->capacity - 1;
    // The base keeps its relations, since the other slots of its group reach it through them.
    if (slot != tpl->baseSlot) {
        // Every relation of the slot, to lower and to higher slots.
        for (i32 j = 0; j < slot; ++j) {
            const u32 index = dest->relationBase + static_cast<u32>(j);
            if (index < TEMPLATE_RELATIONS) tpl->relations[index] = kIdentityRelation;
        }
        // A relation to a higher slot is stored in that slot's block. For slot 2 and higher slot
        // 5, whose relationBase is 11, the index is 11 + 2 = 13.
        for (u32 k = static_cast<u32>(slot) + 1; k < tpl->setCount && k < TEMPLATE_MAX_SLOTS; ++k) {
            const u32 index = tpl->slots[k]->relationBase + static_cast<u32>(slot);
            if (index < TEMPLATE_RELATIONS) tpl->relations[index] = kIdentityRelation;
        }
    }
    if (probe->maskBits != nullptr) ImageBufferCopy(probe->maskBits, &dest->maskBits);
    dest->quality = probe->quality;
    dest->coverage = probe->coverage;
    // Without bit 0 in the probe's word, the slot keeps the word it had.
    if ((probe->qualityWord & 1) != 0) dest->qualityWord = probe->qualityWord;
    return 1;
}

// Finds the active slot that contributes least, then decides whether giving it up is worthwhile;
// -1 means keep them all. The base is never offered, because the group's relations hang on it.
i32 StudyPickSlotToReplace(const FeatureSet* probe, AlgTemplate* tpl, u32 mode, const TransformQ8* probeToBase) {
    if (probe == nullptr || tpl == nullptr) return -1;
    i32 pick = -1;
    u32 area = kAreaStart;
    u32 coverage = 0;
    u32 overlaps = 0;
    u32 zeroAreas = 0;
    for (u32 i = 0; i < tpl->setCount && i < TEMPLATE_MAX_SLOTS; ++i) {
        const FeatureSet* s = tpl->slots[i];
        if (s == nullptr || s->active == 0 || static_cast<i32>(i) == tpl->baseSlot) continue;
        if (s->uniqueArea == 0) ++zeroAreas;
        // Least unique area wins, then least coverage, then most overlaps. Among slots of area 0,
        // coverage 80 with 5 overlaps beats coverage 80 with 3, and coverage 70 beats both.
        const bool better = s->uniqueArea < area ||
                            (s->uniqueArea == area && (s->coverage < coverage ||
                                                       (s->coverage == coverage && s->overlaps > overlaps)));
        if (pick < 0 || better) {
            pick = static_cast<i32>(i);
            area = s->uniqueArea;
            coverage = s->coverage;
            overlaps = s->overlaps;
        }
    }
    if (pick < 0) return -1;
    // With a known probe-to-base transform the two areas can be compared. A slot area of 30
    // against a probe area of 25 is refused at studyCount 700, but accepted at 701, where the
    // limit rises to 45.
    if (mode != 0) {
        const u32 bonus = tpl->studyCount >= 701 ? 20 : 0;
        const u32 probeArea = ProbeUniqueArea(tpl, probe, probeToBase, pick);
        return area <= probeArea + bonus ? pick : -1;
    }
    // Without that transform the probe's own gain is unknown, so a slot goes only if it adds
    // nothing and at least three active slots are in that state.
    return (area == 0 && zeroAreas >= 3) ? pick : -1;
}

// A given slot with no unique area is returned at once, without the base and active checks of the
// search.
i32 StudyPickSlotOrKeep(const FeatureSet* probe, AlgTemplate* tpl, i32 slot, u32 mode,
                        const TransformQ8* probeToBase) {
    const FeatureSet* s = tpl != nullptr ? SlotAt(tpl, slot) : nullptr;
    if (s != nullptr && s->uniqueArea == 0) return slot;
    return StudyPickSlotToReplace(probe, tpl, mode, probeToBase);
}

// Outputs stay at -1 and 0 when no slot qualifies. The base itself can be chosen here, and on
// equal counts the lower index wins.
void StudyBestOverlapSlot(AlgTemplate* tpl, const FeatureSet* probe, const TransformQ8* probeToBase, i32* slot,
                          u32* percent) {
    if (slot != nullptr) *slot = -1;
    if (percent != nullptr) *percent = 0;
    if (tpl == nullptr || probe == nullptr || probeToBase == nullptr) return;
    const bool half = tpl->halfRes != 0;
    const u32 w = half ? probe->width / 2 : probe->width;
    const u32 h = half ? probe->height / 2 : probe->height;
    i32 best = -1;
    u32 bestCount = 0;
    for (u32 j = 0; j < tpl->setCount && j < TEMPLATE_MAX_SLOTS; ++j) {
        const FeatureSet* s = tpl->slots[j];
        if (s == nullptr || s->active == 0 || s->state == 5) continue;
        // Probe to slot j: the base-to-j relation after the probe-to-base
        // transform.
        TransformQ8 baseToJ = kTransformIdentity;
        TransformToBase(tpl->slots, tpl->relations, &kTransformIdentity, tpl->baseSlot, static_cast<i32>(j),
                        &baseToJ);
        TransformQ8 t;
        TransformCompose(&baseToJ, probeToBase, &t);
        // The frame was halved above, so the translation is halved to match, 7 becoming 4. The
        // linear part is a ratio and stays.
        if (half) {
            t.tx = (t.tx + 1) / 2;
            t.ty = (t.ty + 1) / 2;
        }
        const u32 count = CoveredPixels(h, w, t);
        if (best < 0 || count > bestCount) {
            best = static_cast<i32>(j);
            bestCount = count;
        }
    }
    // The zero-size test also guards the division below. For a 60 x 80 frame, 3840 of 4800 pixels
    // give 80 percent.
    if (best < 0 || w * h == 0) return;
    if (slot != nullptr) *slot = best;
    if (percent != nullptr) *percent = bestCount * 100 / (w * h);
}

// TransformCompose applies its second argument first: the inverse leads from slot k back to the
// probe, and baseTransform from there to the base. The result must therefore carry a meaningful
// baseTransform.
void StudyApplyMatchRelations(AlgTemplate* tpl, const MatchResult* result) {
    if (tpl == nullptr || result == nullptr) return;
    for (u32 i = 0; i < result->count && i < MATCH_MAX_SLOTS; ++i) {
        const i32 k = static_cast<i32>(i);
        FeatureSet* s = SlotAt(tpl, k);
        if (s == nullptr) continue;
        TransformQ8 inverse, kToBase;
        TransformInvert(&result->slots[i].transform, &inverse);
        TransformCompose(&result->baseTransform, &inverse, &kToBase);
        s->active = 1;
        RelationsSetForSlot(tpl, k, &kToBase);
    }
}

// Appends while there is room and otherwise looks for a slot to overwrite. Returns the changed
// slot or -1; status is written only once a change is certain, so the caller must preset it.
i32 StudyUpdateWithProbe(AlgTemplate* tpl, FeatureSet* probe, MatchResult* result, u32* status, u32 flagB) {
    if (tpl == nullptr || probe == nullptr || result == nullptr) return -1;
    const i32 m = result->matchedSlot;
    FeatureSet* matched = SlotAt(tpl, m);
    if (matched == nullptr) return -1;
    u32 localStatus = 0;
    u32* st = status != nullptr ? status : &localStatus;
    const u32 type = tpl->sensorType;

    if (tpl->setCount < tpl->capacity) {
        const i32 s = static_cast<i32>(tpl->setCount);
        FeatureSet* dest = tpl->slots[s];
        if (dest == nullptr) return -1;
        *st = STUDY_ADDED;
        tpl->setCount += 1;
        // Must be read before relationCount grows below. Slots 0 to 3 get bases 0, 1, 2 and 4,
        // slot 0 using one entry of its own.
        dest->relationBase = tpl->relationCount;
        CopyImages(probe, dest);
        if (probe->maskBits != nullptr) ImageBufferCopy(probe->maskBits, &dest->maskBits);
        dest->width = probe->width;
        dest->height = probe->height;
        SlotCopyPoints(probe, dest, tpl->maxEnrolPoints, (type == 9 || type == 18) ? 0 : 1);
        for (i32 j = 0; j < s; ++j) {
            const u32 index = dest->relationBase + static_cast<u32>(j);
            if (index < TEMPLATE_RELATIONS) tpl->relations[index] = kIdentityRelation;
        }
        tpl->relationCount += static_cast<u32>(s > 0 ? s : 1);
        tpl->studyAddCount += 1;
        tpl->order[s] = s;
        dest->quality = probe->quality;
        dest->coverage = probe->coverage;
        dest->qualityWord = probe->qualityWord;
        dest->uniqueArea = 0;
        dest->slot = static_cast<u32>(s);
        dest->updates = 0;
        dest->state = 1;
        dest->matchCount = matched->matchCount;
        dest->active = matched->active;
        TransformQ8 toBase = result->baseTransform;
        if (tpl->baseValid == 0 || tpl->baseSlot < 0) {
            // The base group starts on the matched slot: the new slot is
            // related to it by the probe-to-slot transform.
            tpl->baseSlot = m;
            matched->active = 1;
            dest->active = 1;
            tpl->baseValid = 1;
            toBase = result->bestTransform;
        }
        // If the matched slot is outside the base group, the new slot inherits its inactive state
        // and keeps its reset relations.
        if (matched->active == 1) RelationsSetForSlot(tpl, s, &toBase);
        // The choice of a slot to replace depends on unique areas, and it starts once the template
        // is full.
        if (tpl->setCount == tpl->capacity) StudyRefreshUniqueAreas(tpl);
        return s;
    }

    if (flagB != 1 || probe->quality <= 15) return -1;
    const u32 f = type == 11 ? 3 : 6;
    // A good matched slot is protected from a much poorer probe. At matched quality 80 the probe
    // needs at least 49, or 25 for type 11; a matched quality up to 59 skips the test.
    if (matched->quality > 59 && f * matched->quality >= 10 * probe->quality) return -1;
    i32 r = m;
    u32 rebased = 0;
    // A matched slot without unique area is itself the target. Otherwise a less useful slot is
    // sought, and r stays on the matched slot only if neither search applies.
    if (matched->uniqueArea != 0) {
        const i32 pick = StudyPickSlotToReplace(probe, tpl, result->baseSeen, &result->baseTransform);
        if (pick >= 0) {
            if (result->baseSeen == 1) {
                rebased = STUDY_REPLACED_REDUNDANT;
                r = pick;
            } else {
                r = pick;
            }
        } else if (result->baseSeen != 0) {
            i32 b = -1;
            u32 p = 0;
            StudyBestOverlapSlot(tpl, probe, &result->baseTransform, &b, &p);
            // An overlap of 80 percent always suffices; 60 to 79 percent is accepted only after
            // more than 1000 replacements.
            if (b < 0 || (p < 80 && (p < 60 || tpl->studyCount <= 1000))) return -1;
            if (result->baseSeen == 1) {
                rebased = STUDY_REPLACED_BEST;
            }
            r = b;
        } else {
            // With no link to the base, the matched slot is overwritten only if the probe covers
            // more than 80 percent of it. For 100 x 100 pixels, 8000 is refused and 8001 passes.
            const u64 inside = CoveredPixels(tpl->rows, tpl->cols, result->bestTransform);
            if (inside * 100 <= static_cast<u64>(80) * tpl->rows * tpl->cols) return -1;
        }
    } else if (result->baseSeen == 1) {
        rebased = STUDY_REPLACED_REDUNDANT;
    }
    FeatureSet* target = SlotAt(tpl, r);
    if (target == nullptr) return -1;
    // The order matters: StudyReplaceSlot resets the relations, RelationsSetForSlot then enters
    // the new placement, and the unique areas are refreshed last, from the new content.
    if (rebased != 0) {
        *st = rebased;
        target->matchCount = matched->matchCount;
        StudyReplaceSlot(probe, tpl, r);
        RelationsSetForSlot(tpl, r, &result->baseTransform);
        StudyRefreshUniqueAreas(tpl);
        return r;
    }
    // The signed casts keep a matched coverage below 10 from wrapping around. At matched coverage
    // 70 a probe of 60 passes and 59 does not.
    if (static_cast<i32>(probe->coverage) < static_cast<i32>(matched->coverage) - 10) return -1;
    *st = STUDY_REPLACED;
    StudyReplaceSlot(probe, tpl, r);
    // No base placement is recorded for the new content, so the slot leaves the group and later
    // searches for a slot to replace skip it.
    target->active = 0;
    return r;
}

// The return value is 0 in every case; the outcome is in status, which needs room for two words
// when given.
u32 StudyUpdateTemplate(AlgTemplate* tpl, FeatureSet* probe, MatchResult* result, u32* status, u32 studyLevel) {
    u32 st = STUDY_NOTHING;
    i32 s = -1;
    if (tpl == nullptr || probe == nullptr || result == nullptr) {
        if (status != nullptr) {
            status[0] = st;
            status[1] = static_cast<u32>(s);
        }
        return 0;
    }
    u32 a = 0, b = 0;
    StudyLevelFlags(studyLevel, &a, &b);
    const u32 type = tpl->sensorType;
    if (SmallSensorType(type)) {
        if (a == 1 && result->updateFlag != 0) {
            u32 pair[2] = {STUDY_NOTHING, static_cast<u32>(-1)};
            s = StudyUpdateSmallSensor(tpl, probe, result, pair, b);
            st = pair[0];
            if (tpl->ring.closed == 0 && b == 1 && s >= 0) {
                u32 rematched = 0;
                StudyRematchCandidates(tpl, s, result->levelWord, nullptr, &rematched);
                if (rematched == STUDY_REMATCHED) st = STUDY_REMATCHED;
            }
            // Status 4 adds 1 and a re-match adds 2, so an open ring closes after 51 of the former
            // or 26 of the latter. Its entries stay allocated.
            if (tpl->ring.closed == 0 && st > 3) {
                tpl->ring.counter += st == STUDY_REMATCHED ? 2 : 1;
                if (tpl->ring.counter > 50) CloseRing(tpl, false);
            }
        }
        if (status != nullptr) {
            status[0] = st;
            status[1] = static_cast<u32>(s);
        }
        return 0;
    }
    const u32 limit = type == 11 ? 55 : 65;
    if (a == 1 && result->updateFlag != 0 && probe->quality >= 16 && probe->coverage > limit) {
        s = StudyUpdateWithProbe(tpl, probe, result, &st, b);
        if (tpl->ring.closed == 0 && s >= 0) {
            u32 rematched = 0;
            StudyRematchCandidates(tpl, s, result->levelWord, nullptr, &rematched);
            if (rematched == STUDY_REMATCHED) st = STUDY_REMATCHED;
        }
    }
    // The call that fills the last slot still re-matches the candidates above before the ring is
    // released here. The branch below thus stores a candidate only while the template has room and
    // no slot was changed.
    if (tpl->setCount == tpl->capacity && tpl->ring.closed == 0) {
        CloseRing(tpl, true);
    } else if (a == 1 && result->updateFlag == 1 && s < 0 && tpl->ring.closed == 0 && probe->coverage > 65 &&
               probe->quality > 15) {
        StudyCandidateRingPut(probe, tpl, tpl->ring.entries, tpl->ring.ages, TEMPLATE_RING_SIZE);
    }
    // Sorting follows any match, even one that changed no slot.
    if (result->matchFlag != 0) {
        if (TypeIn(type, {1, 12, 13, 16, 22})) {
            TemplateSortSlotsB(tpl);
        } else {
            TemplateSortSlotsA(tpl);
        }
        tpl->reorderCount += 1;
    }
    if (status != nullptr) {
        status[0] = st;
        status[1] = static_cast<u32>(s);
    }
    return 0;
}

}  // extern "C"

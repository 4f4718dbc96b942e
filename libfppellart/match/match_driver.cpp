// Template match driver: does one probe belong to one template, and with
// which score?
//
// MatchTemplate builds the match parameters from the level word and the
// study level and hands over to MatchFeatureSet, which walks the template's
// slots in its match order. For each slot it estimates the probe-to-slot
// transform (slot_estimate.cpp), verifies the overlap under it, fills the
// slot's MatchStats and lets the decision rules set an update flag and a
// match flag. A slot whose match flag ends set makes the probe a match; the
// score is the mean, over the slots that passed verification, of the
// matched pairs as a percentage of the best-pair count. The loop stops at
// the first matching slot unless the probe may be added to the template.
// When no slot matches, a fallback pass re-estimates transforms from grid
// pairs and may still accept; else it leaves a negative reason code:
//   -1 .. -7  bit 2: fewer than 6 grid-consensus pairs in all; bit 1: the best
//             fallback candidate's second verify score at most 207; bit 0:
//             its overlap area below 128
//   -32       a low-coverage probe with a raised level A on the large types
// After the loop the learning guard (learning_guard.cpp) decides whether the
// probe may update the template.
//
// State: one counter of degraded probes (g_matchDriver) lives across calls;
// every other working area belongs to one call. Callers serialise calls.
#include "algorithm/alg_glue.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"

namespace {

// Acceptance floor for verifyScore before the level offset. SetupCall adds thresholdOffset, so the
// level words move it between 203 and 211.
constexpr i32 kThresholdBase = 207;
constexpr u32 kMapBytes = DISTANCE_MAP_SIDE * DISTANCE_MAP_SIDE;
constexpr i32 kGridPairs = 31;
// A ring hit reports this fixed value in place of a percentage.
constexpr i32 kRingScore = 10000;
constexpr u32 kQuarterTurn = 4774;  // orientation test: mean angles this far apart

bool SupportedType(u32 t) {
    return TypeIn(t, {0, 2, 3, 6, 7, 10, 11, 12, 13, 16, 17, 21, 22, 23, 24, 25, 26, 62, 63});
}

// Pair count that stands for 100 percent in the slot score; it divides matchedPairs in
// MatchFeatureSet and is never zero.
i32 BestPairsOf(u32 t) { return TypeIn(t, {12, 13, 16, 22}) ? 42 : 31; }

i32 Min(i32 a, i32 b) { return a < b ? a : b; }
i32 Max(i32 a, i32 b) { return a > b ? a : b; }

// Slot numbers from capacity upward address the ring. With a capacity of 50, slot 53 is ring entry
// 3. A number outside both ranges gives nullptr, which ExamineSlot turns into a skip.
FeatureSet* StoredSet(AlgTemplate* tpl, u32 slot) {
    if (slot < tpl->capacity) return slot < TEMPLATE_MAX_SLOTS ? tpl->slots[slot] : nullptr;
    const u32 ring = slot - tpl->capacity;
    return ring < TEMPLATE_RING_SIZE ? tpl->ring.entries[ring] : nullptr;
}

// The working areas of one MatchFeatureSet call, reused from slot to slot.
struct Work {
    u8 distanceMap[kMapBytes];
    u8 mirrorMap[kMapBytes];
    MatchStats stats[MATCH_MAX_SLOTS];
    MatchStats bestStats;
    MatchStats ringStats;
    // Marks the slots that entered the mean score. If the best record is accepted after the loop,
    // exactly these slots get their matchCount raised.
    u32 counted[MATCH_MAX_SLOTS];
    u32 gridTried[MATCH_MAX_SLOTS];
    PointPair grid[MATCH_MAX_SLOTS][kGridPairs];
    // Running sum of perPoint over the examined slots. MatchFeatureSet adds to it without clearing
    // it first, so the block has to start zeroed.
    u32 votes[FEATURE_SET_MAX_POINTS];
    u32 perPoint[FEATURE_SET_MAX_POINTS];
};

// What the slot sequence needs of the call, and what it carries between
// slots.
struct Call {
    FeatureSet* probe;
    AlgTemplate* tpl;
    MatchParams* params;
    MatchResult* result;
    Work* work;
    OverlapVerifyParams verify;
    RefineContext refine;
    u32 type;
    i32 threshold;
    i32 bestPairs;
    u32 levelA;
    // Can rise while slots are walked: a stored set with a high tag level or the suspicion brake
    // lifts it, and the new value holds for the slots that follow.
    i32 levelB;
    i32 state;
    i32 count;
    i32 conditionLevel;
    // Severity of this probe alone. It feeds the counter kept across calls, while effSeverity may
    // also be raised by that counter.
    u32 sev;
    u32 effSeverity;
    // Nonzero keeps the slot loop running after a match, in search of a better slot to learn from.
    // Zero ends the loop at the first match and clears the update flag afterwards.
    u32 addProbe;
    // Passed by address to MatchVerifySlot and compared with the brake limits before the next slot
    // is examined.
    u32 suspicious;
    bool braked;
    u32 zeroStateMark;
    i32 numCounted;
    // Sum of per-slot pair ratios in 1/256 units; the percentage is taken when the mean is formed.
    i64 scoreSum;
};

// Outcome of the shared part of a slot's examination.
enum class Examined { kSkip, kNoPairs, kDecided };

// Orientation test of the small types t7 and t10: the probe points that the
// transform carries onto the stored frame against those it carries off it;
// a wide gap between their mean angles with a tight spread inside says the
// probe was smeared, which must not be learned.
bool OrientationSplit(const FeatureSet* probe, const TransformQ8& t, u32 cols, u32 rows) {
    // The frame limits carry eight fraction bits like the transformed coordinates: 80 columns give
    // 79 * 256 = 20224.
    const i64 xMax = (static_cast<i64>(cols) - 1) * 256;
    const i64 yMax = (static_cast<i64>(rows) - 1) * 256;
    i64 sumIn = 0, sumOut = 0;
    i64 nIn = 0, nOut = 0;
    auto inside = [&](const FeaturePoint& p) {
        // Dropping the low eight bits before multiplying by the Q8 matrix keeps the result in Q8,
        // the unit of tx, ty and the limits.
        const i64 x = p.x >> 8;
        const i64 y = p.y >> 8;
        const i64 X = static_cast<i64>(t.m11) * x + static_cast<i64>(t.m12) * y + t.tx;
        const i64 Y = static_cast<i64>(t.m21) * x + static_cast<i64>(t.m22) * y + t.ty;
        return X >= 0 && X <= xMax && Y >= 0 && Y <= yMax;
    };
    const i32 n = Min(probe->pointCount, static_cast<i32>(FEATURE_SET_MAX_POINTS));
    for (i32 i = 0; i < n; ++i) {
        const FeaturePoint& p = probe->points[i];
        if (inside(p)) {
            sumIn += p.angle;
            ++nIn;
        } else {
            sumOut += p.angle;
            ++nOut;
        }
    }
    // Both means need at least one point. With one side empty there is nothing to compare, and the
    // divisions below would be by zero.
    if (nIn == 0 || nOut == 0) return false;
    const i64 meanIn = sumIn / nIn;
    const i64 meanOut = sumOut / nOut;
    i64 var = 0;
    for (i32 i = 0; i < n; ++i) {
        const FeaturePoint& p = probe->points[i];
        // Each square is divided before it is added, so small deviations vanish: with nIn = 10 a
        // deviation of 3 adds 9 / 10 = 0. The limit below applies to this truncated sum.
        if (inside(p)) var += (p.angle - meanIn) * (p.angle - meanIn) / nIn;
    }
    const i64 gap = meanIn > meanOut ? meanIn - meanOut : meanOut - meanIn;
    // Both conditions must hold. The variance limit corresponds to a spread of about 464 angle
    // units inside the frame.
    return gap > kQuarterTurn && var <= 216103;
}

// A record ranks higher with a higher verifyScore2, then more matched pairs,
// then a larger overlap area.
bool RanksHigher(const MatchStats& a, const MatchStats& b) {
    if (a.verifyScore2 != b.verifyScore2) return a.verifyScore2 > b.verifyScore2;
    if (a.matchedPairs != b.matchedPairs) return a.matchedPairs > b.matchedPairs;
    return a.overlapArea > b.overlapArea;
}

// Slot sequence, estimation to the condition-level rule (shared by the slot
// loop and the ring matcher). On kDecided the flags and the transform are
// the slot's; kNoPairs: the slot has too few pairs to verify; kSkip: the
// slot is given up.
Examined ExamineSlot(Call& c, u32 slot, bool ring, i32 comb, MatchStats* st, TransformQ8* transform,
                     u32* updateFlag, u32* matchFlag) {
    FeatureSet* probe = c.probe;
    FeatureSet* s = StoredSet(c.tpl, slot);
    if (s == nullptr || s->points == nullptr) return Examined::kSkip;
    const u32 type = c.type;
    TransformQ8 t = kTransformIdentity;
    // Two estimators run in turn on the same transform and record. The identity set above is the
    // starting value of t.
    SlotTransformByDescriptors(c.tpl, probe, c.work->distanceMap, c.work->mirrorMap, c.params, &c.verify,
                               static_cast<i32>(slot), &t, st);
    SlotTransformGuided(c.tpl, probe, c.work->distanceMap, c.work->mirrorMap, c.params, &c.verify,
                        static_cast<i32>(slot), &t, st);
    // The larger pair count goes on to the gate below and later serves as support for verification
    // and refinement. With 4 matched and 7 guided pairs the slot continues with 7.
    st->matchedPairs = Max(st->matchedPairs, st->guidedPairs);
    // Marks a stored slot as examined; a match replaces the mark with its pair count. Ring entries
    // are left out because their numbers start at capacity and do not index this array as slots.
    if (!ring && slot < MATCH_MAX_SLOTS) c.result->slots[slot].score = -2;
    *transform = t;
    // Leaves before the flags are written, so callers must start them at 0. Unlike a skip, this
    // outcome still lets the main loop collect grid pairs for the fallback, provided more than 2
    // pairs were found.
    if (st->matchedPairs <= 4 || st->nearPercent <= 29) return Examined::kNoPairs;

    *updateFlag = 0;
    *matchFlag = 0;
    // MaskOverlapCheck fills this array later and the main loop adds it to votes; clearing it here
    // keeps the previous slot's marks out of the sum.
    AlgMemFill(c.work->perPoint, 0, sizeof c.work->perPoint);
    // At levels 1 to 5 a transform that hardly moves the probe gives the slot up, however good the
    // overlap might be. The same test guards the fallback pass.
    if (c.levelA >= 1 && c.levelA <= 5 && TransformNearIdentityByLevel(&t, c.levelA, type) != 0)
        return Examined::kSkip;

    OverlapClassRecord classes{};
    // Class counting needs both a high state and a map. Otherwise enabled stays 0 and the counts
    // start from zero.
    if (c.state > 2 && probe->conditionMap != nullptr) {
        classes.enabled = 1;
        classes.map = probe->conditionMap;
    }
    u32 sa[3];
    TransformToScaleAngle(&t, sa);
    i32 zero = 0;
    i32 overlap = 0;
    i32 score2 = 0;
    st->verifyScore = OverlapVerify(probe, s, &t, &c.verify, nullptr, &score2, &zero, &overlap, st->matchedPairs,
                                    nullptr, &classes);
    st->verifyScore2 = score2;
    // areaScale has eight fraction bits, so 256 leaves the overlap unchanged. The product is
    // formed in 64 bits to avoid overflow before the shift.
    st->overlapArea = static_cast<i32>((static_cast<i64>(c.params->areaScale) * overlap) >> 8);
    // Scales from 234 to 281 inclusive pass; 233 and 282 set the flag. The fallback repeats these
    // limits and the skew limits below, so they have to change together.
    st->scaleOut = (sa[0] < 234 || sa[0] > 281) ? 1 : 0;
    st->skewHigh = sa[2] > 5242 ? 1 : 0;
    st->skewVeryHigh = sa[2] > 10485 ? 1 : 0;
    st->probeQuality = static_cast<i32>(probe->quality);
    st->probeCoverage = static_cast<i32>(probe->coverage);
    st->slotQuality = static_cast<i32>(s->quality);
    st->slotCoverage = static_cast<i32>(s->coverage);
    st->rotationDeg = static_cast<i32>(sa[1]);

    // The pre-filter reads the agreement ratios: measure them first.
    OverlapStatistics(probe, s, &t, c.tpl->halfRes, 0, st);
    const u32 classCounts[3] = {classes.counts[0], classes.counts[1], classes.counts[2]};
    if (SlotPreFilter(probe, st, type, &t, c.levelB, c.state, c.conditionLevel, classCounts) != 0)
        return Examined::kSkip;

    const i32 q = static_cast<i32>(probe->quality);
    const i32 cov = static_cast<i32>(probe->coverage);
    const i32 off = c.params->thresholdOffset;
    const i32 off2 = c.params->thresholdOffset2;
    // Trial verdict, used just to decide on refinement. The flags handed to the caller are
    // computed again below from the figures that stand after it.
    u32 a = 0, b = 0;
    const bool t7 = type == 7 || type == 23;
    if (t7) {
        MatchRuleBaseT7(st, q, cov, off, off2, type, c.params->typeGroupA, &a, &b, nullptr);
    } else if (ring || TypeIn(type, {10, 11, 17, 24, 25, 26})) {
        MatchRuleSmall(st, q, cov, off, off2, type, &a, &b);
    } else {
        MatchRuleBase(st, q, cov, off, off2, type, c.params->typeGroupA, 1, &a, &b, nullptr);
    }
    const i32 levelWord = static_cast<i32>(c.params->levelWord);
    // A tightened level word (1 or 2) switches refinement off for slots; for ring entries a
    // positive word of either kind does. With 0x100 a slot is refined but a ring entry is not.
    const bool refine = ring ? levelWord <= 0 : (levelWord != 1 && levelWord != 2);
    // Refinement is spent on slots that miss a flag or the score floor; one that already has all
    // three keeps its first transform.
    if ((a == 0 || b == 0 || st->verifyScore < c.threshold) && refine) {
        // The context is kept for the whole call, so the probe is entered once, at the first
        // refinement, while transform and support are set anew for each slot.
        if (c.refine.moving != probe) c.refine.moving = probe;
        c.refine.transform = t;
        c.refine.support = st->matchedPairs;
        RefineAndVerify(s, &c.refine, &t, st, type);
    }
    // Stored after refinement, which receives t by pointer, so that the record holds the transform
    // its scores belong to.
    st->transform = t;

    // Set by the base rules for a borderline verdict and read back below. MatchRuleSmall does not
    // report it, so it stays 0 for type 11.
    u32 nearMiss = 0;
    if (type == 11) {
        MatchRuleSmall(st, q, cov, off, off2, type, updateFlag, matchFlag);
    } else if (t7) {
        MatchRuleBaseT7(st, q, cov, off, off2, type, c.params->typeGroupA, updateFlag, matchFlag, &nearMiss);
    } else {
        MatchRuleBase(st, q, cov, off, off2, type, c.params->typeGroupA, 1, updateFlag, matchFlag, &nearMiss);
    }
    // A high-quality probe with a weak second score is denied the shortcut and must pass the full
    // rule set.
    const bool qualityException = !ring && st->verifyScore2 < 205 && q > 90;
    // An update flag of 2 lets a slot pass without the extra rules. Types 10, 17, 24, 25 and 26
    // also need an area above 104.
    const bool shortcut = *updateFlag == 2 && c.levelB < 2 && !qualityException &&
                          (!TypeIn(type, {10, 17, 24, 25, 26}) || st->overlapArea > 104);
    if (!shortcut) {
        // Measured a second time because refinement may have moved t since the pre-filter, and the
        // rules below read these ratios.
        OverlapStatistics(probe, s, &t, c.tpl->halfRes, 0, st);
        MatchApplyRules(st, q, cov, c.params, updateFlag, matchFlag);
        // A borderline verdict survives only with agreeSecond of at least 175; otherwise both
        // flags are withdrawn.
        if (nearMiss != 0 && st->agreeSecond <= 174) *updateFlag = *matchFlag = 0;
        if (!ring && c.params->probeTag >= 1 && type == 12) {
            const i32 cp = st->consistentPairs;
            const i32 pp = st->pairPercent;
            // Each pair fewer demands two more points of pairPercent: 8 pairs need 12, 7 need 14,
            // 6 need 16, 5 need 18, and 4 or fewer need 20. Above 8 pairs this test does not
            // apply.
            if ((cp <= 8 && pp <= 11) || (cp <= 7 && pp <= 13) || (cp <= 6 && pp <= 15) || (cp <= 5 && pp <= 17) ||
                (cp <= 4 && pp <= 19))
                *updateFlag = *matchFlag = 0;
        }
    }
    const ConditionLevels levels{c.levelB, c.state};
    // A ring entry without a match has nothing left to verify. Slots go through regardless of
    // their flags, since this call is also handed the suspicion counter.
    if (!ring || *matchFlag != 0) {
        if (MatchVerifySlot(probe, st, type, &t, &levels, comb, &c.suspicious, updateFlag) != 0)
            return Examined::kSkip;
    }
    const u64 d1 = classes.counts[0], d2 = classes.counts[1], d3 = classes.counts[2];
    // Share of the first and third class in 1/256 units. Counts of 30, 60 and 9 give 256 * 39 /
    // 100 = 99. The added 1 prevents a division by zero when nothing was counted.
    const i32 ratio = static_cast<i32>(256 * (d1 + d3) / (d1 + d2 + d3 + 1));
    // Last rule to touch the flags. It takes matchFlag before updateFlag, the reverse of the rules
    // above, and both are plain pointers, so a swap would compile.
    MatchRuleConditionLevel(st, q, static_cast<i32>(probe->denseArea), c.levelB, c.state, ratio, matchFlag,
                            updateFlag, type);
    *transform = t;
    return Examined::kDecided;
}

// Severity of the probe's condition, setup step 6.
void Severity(Call& c) {
    u32 sev = 0;
    if (c.state < 2) {
        sev = c.type == 23 ? (c.levelB > 1 ? 1 : 0) : (c.levelB > 3 ? 1 : 0);
    } else {
        sev = c.state == 2 ? 1 : 2;
    }
    c.sev = sev;
    c.effSeverity = sev;
    // Only effSeverity is raised here. If sev rose too, the counter would feed itself and never
    // fall again once above 3.
    if (c.type != 23 && g_matchDriver.conditionCounter > 3 && c.effSeverity < 1) c.effSeverity = 1;
}

// Rises by the probe's severity and falls by one for a probe without any. Adding stops above 9, so
// the top value is 9 + 2 = 11, and eight probes of severity 0 bring it back to 3, where it no
// longer raises effSeverity.
void UpdateConditionCounter(const Call& c) {
    if (c.count == 2) return;
    i32& counter = g_matchDriver.conditionCounter;
    if (c.sev != 0) {
        if (counter <= 9) counter += static_cast<i32>(c.sev);
    } else if (counter > 0) {
        --counter;
    }
}

// The ring matcher's slot sequence over the occupied ring entries.
void RingMatch(Call& c, i32* io) {
    AlgTemplate* tpl = c.tpl;
    for (u32 pos = 0; pos < TEMPLATE_RING_SIZE; ++pos) {
        // An entry counts as occupied when it has a set and its age is not -1.
        if (tpl->ring.entries[pos] == nullptr || tpl->ring.ages[pos] == -1) continue;
        const u32 slot = tpl->capacity + pos;
        FeatureSet* s = tpl->ring.entries[pos];
        MatchStats* st = &c.work->ringStats;
        // One record serves the whole ring, so it must be cleared or the previous entry's figures
        // would leak into this one.
        AlgMemFill(st, 0, sizeof *st);
        u32 a = 0, sb = 0;
        TagSplit(s->tagWord, &a, &sb);
        const i32 comb = Min(c.levelB + static_cast<i32>(sb), 5);
        if (sb >= 4) c.levelB = Max(c.levelB, static_cast<i32>(sb));
        TransformQ8 t;
        u32 updateFlag = 0, matchFlag = 0;
        if (ExamineSlot(c, slot, true, comb, st, &t, &updateFlag, &matchFlag) != Examined::kDecided) continue;
        if (matchFlag == 1) {
            *io = kRingScore;
            return;
        }
    }
}

// Selection sort of the match order: the base group first; then by match
// count (most first when mostFirst, else fewest) and slot number (highest
// first when mostFirst, else lowest). A full tie keeps the first found.
void SortSlots(AlgTemplate* tpl, bool mostFirst) {
    if (tpl == nullptr) return;
    const u32 n = tpl->setCount < TEMPLATE_MAX_SLOTS ? tpl->setCount : TEMPLATE_MAX_SLOTS;
    auto before = [mostFirst](const FeatureSet* x, const FeatureSet* y) {
        if (x->active != y->active) return x->active > y->active;
        if (x->matchCount != y->matchCount) return mostFirst ? x->matchCount > y->matchCount : x->matchCount < y->matchCount;
        return mostFirst ? x->slot > y->slot : x->slot < y->slot;
    };
    for (u32 p = 0; p < n; ++p) {
        u32 best = p;
        for (u32 j = p; j < n; ++j)
            if (before(tpl->slots[tpl->order[j]], tpl->slots[tpl->order[best]])) best = j;
        const i32 tmp = tpl->order[p];
        tpl->order[p] = tpl->order[best];
        tpl->order[best] = tmp;
    }
}

// Runs after the slot loop and again from the Release guard. ImageBufferFree gets the address of
// the pointer, and the null tests rely on it being cleared there.
void ReleaseRefineMaps(RefineContext& r) {
    if (r.darkMap != nullptr) ImageBufferFree(&r.darkMap);
    if (r.brightMap != nullptr) ImageBufferFree(&r.brightMap);
}

// Resets the whole call state, counters included, before filling it. A probe without a condition
// map keeps state, count and conditionLevel at 0, which means severity then rests on levelB and
// the counter.
void SetupCall(Call& c, FeatureSet* probe, AlgTemplate* tpl, MatchParams* params, MatchResult* result, Work* work) {
    c = Call{};
    c.probe = probe;
    c.tpl = tpl;
    c.params = params;
    c.result = result;
    c.work = work;
    c.type = params->sensorType;
    c.verify = OverlapVerifyParams{tpl->halfRes, 0, 1};
    // Refinement verifies with the same settings as the first pass, so scores before and after it
    // can be compared.
    c.refine.verify = c.verify;
    c.refine.radius = 2;
    c.refine.areaScale = params->areaScale;
    c.threshold = kThresholdBase + params->thresholdOffset;
    c.bestPairs = BestPairsOf(c.type);
    // The probe's levels from its tag, and its condition header.
    u32 levelB = 0;
    TagDecodeLevels(params->probeTag, &c.levelA, &levelB);
    c.levelB = static_cast<i32>(levelB);
    if (probe->conditionMap != nullptr) {
        u32 header[ICR_HEADER_WORDS] = {};
        TagBytesToWords(probe->conditionMap, header);
        c.state = static_cast<i32>(header[0]);
        c.count = static_cast<i32>(header[1]);
        c.conditionLevel = static_cast<i32>(header[3]);
    }
}

}  // namespace

extern "C" {

// The low nibble of the level word tightens the threshold and the nibble at bit 8 loosens it;
// using both is refused. A word of 2 gives 207 + 4 = 211, and 0x200 gives 207 - 4 = 203. A refused
// word clears both offsets and leaves the other parameters as they were.
u32 MatchSetupParams(AlgTemplate* tpl, MatchParams* params, u32 levelWord, u32 studyLevel) {
    if (tpl == nullptr || params == nullptr) return ALG_ERR_ELEMENT_SIZE;
    const u32 low = levelWord & 0xF;
    const u32 high = (levelWord >> 8) & 0xF;
    if (low > 2 || high > 2 || (low != 0 && high != 0)) {
        params->thresholdOffset = 0;
        params->thresholdOffset2 = 0;
        return ALG_ERR_ELEMENT_SIZE;
    }
    // Has to come before the assignments below, since it initialises the same structure.
    MatchParamsInit(params, tpl->sensorType, tpl->cols, tpl->rows);
    params->thresholdOffset = low == 1 ? 2 : low == 2 ? 4 : high == 1 ? -2 : high == 2 ? -4 : 0;
    params->thresholdOffset2 = 0;
    params->levelWord = levelWord;
    StudyLevelFlags(studyLevel, &params->studyAddFlag, &params->studyRingFlag);
    return 0;
}

// Grades the probe's quality word from 0 to 3. Within this driver the caller needs just zero or
// nonzero: zero bars the probe from being learned but not from matching.
u32 FeatureSetCompatible(const FeatureSet* probe, const AlgTemplate* tpl) {
    if (probe == nullptr || tpl == nullptr) return 0;
    i64 w = probe->qualityWord;
    i64 limit = 4096;
    // Bit 15 is a marker: it is taken out of the value and lowers the limit used at the end from
    // 4096 to 2500.
    if ((w & 0x8000) != 0) {
        w -= 32768;
        limit = 2500;
    }
    if (w < 0) return 0;
    const i64 v = w >> 1;
    if ((w & 1) == 0) {
        const i64 hi = w >> 16;
        // With bit 29 set, hi starts at 8192, so the term turns negative and the upper part is
        // subtracted. A lower part of 600 and hi = 8292 give 600 - 100 = 500, which reaches 401
        // and returns 3.
        const i64 sum = (w & (1 << 29)) == 0 ? (v & 0x7FFF) + hi : (v & 0x7FFF) + (8192 - hi);
        return sum < 401 ? 0 : 3;
    }
    const bool low = v < 401;
    if (low && tpl->setCount == 0) return 0;
    const u32 base = low ? 0 : 2;
    i64 sum = 0, n = 0;
    for (u32 i = 0; i < tpl->setCount && i < TEMPLATE_MAX_SLOTS; ++i) {
        const FeatureSet* s = tpl->slots[i];
        // Averages only stored words of the same odd form as the probe's; a zero value counts as
        // absent.
        if (s == nullptr || (s->qualityWord & 1) == 0) continue;
        const i64 value = (s->qualityWord >> 1) & 0x3FFF;
        if (value == 0) continue;
        sum += value;
        ++n;
    }
    // The mean is trusted when more than half of the sets contributed, which also guarantees n > 0
    // for the division. Values 900 and 1001 give a rounded mean of 951; a probe at 1300 differs by
    // 349, within 400, and returns 3.
    if (2 * n > static_cast<i64>(tpl->setCount)) {
        const i64 mean = (sum + n / 2) / n;
        const i64 d = mean > v ? mean - v : v - mean;
        return d <= 400 ? base + 1 : base;
    }
    return (!low && v < limit) ? base + 1 : base;
}

void TemplateSortSlotsA(AlgTemplate* tpl) { SortSlots(tpl, false); }

void TemplateSortSlotsB(AlgTemplate* tpl) { SortSlots(tpl, true); }

// Return codes report refused input; a probe that simply does not match returns 0 and is described
// by *io and result. On entry *io carries a control word, on exit the score or a negative reason.
u32 MatchFeatureSet(i32* io, FeatureSet* probe, AlgTemplate* tpl, MatchParams* params, MatchResult* result,
                    MatchOut* out) {
    if (io == nullptr || probe == nullptr || tpl == nullptr || params == nullptr || result == nullptr)
        return ALG_ERR_NULL;
    MatchResultInit(result);
    // Must be read before the score is cleared, as both share *io; the learning guard receives it
    // later.
    const i32 controlWord = *io;
    *io = 0;
    // A quality word of 0 skips the grading and counts as compatible.
    result->compatible = probe->qualityWord != 0 ? FeatureSetCompatible(probe, tpl) : 1;
    // Sets beyond the 180 x 180 pair maps are refused like an empty probe.
    if (probe->pointCount <= 0 || probe->points == nullptr || probe->coverage <= 19 || tpl->setCount == 0 ||
        probe->pointCount > static_cast<i32>(FEATURE_SET_MAX_POINTS) ||
        probe->darkCount > static_cast<u32>(probe->pointCount))
        return ALG_ERR_NO_POINTS;

    OwnedBlock<Work> holder(1, true);
    if (!holder) return ALG_ERR_NO_MEMORY;
    Work* work = holder.get();
    Call c;
    SetupCall(c, probe, tpl, params, result, work);
    // Refers to c.refine, so it must be declared after c; it is then destroyed first, on each way
    // out.
    struct Release {
        RefineContext& r;
        ~Release() { ReleaseRefineMaps(r); }
    } release{c.refine};

    const u32 allowAdd = params->studyAddFlag != 0 ? (result->compatible != 0 ? 1 : 0) : 0;
    u32 tagA = 0, tagB = 0;
    TagSplit(params->probeTag, &tagA, &tagB);
    // Learning needs the study flag, a compatible probe and a tag level below 7. The brake in the
    // loop can still withdraw it.
    c.addProbe = tagB < 7 ? allowAdd : 0;
    Severity(c);
    i64 qualitySum = 0;
    for (u32 i = 0; i < tpl->setCount && i < TEMPLATE_MAX_SLOTS; ++i)
        if (tpl->slots[i] != nullptr) qualitySum += tpl->slots[i]->quality;
    // Positive when the probe is poorer than the stored average: qualities 80 and 70 against 60
    // give 75 - 60 = 15. The empty template was refused above, so the divisor is not zero.
    const i32 meanQualityDiff =
        static_cast<i32>(qualitySum / static_cast<i64>(tpl->setCount) - static_cast<i64>(probe->quality));
    AlgMemFill(work->distanceMap, 0xFF, kMapBytes);
    AlgMemFill(work->mirrorMap, 0, kMapBytes);

    const u32 type = c.type;
    const u32 setCount = tpl->setCount < TEMPLATE_MAX_SLOTS ? tpl->setCount : TEMPLATE_MAX_SLOTS;
    const PairParams gridParams = PairParamsOf(params);
    for (u32 k = 0; k < setCount; ++k) {
        const i32 orderEntry = tpl->order[k];
        // An order entry outside the filled range is passed over instead of being used as an
        // index.
        if (orderEntry < 0 || static_cast<u32>(orderEntry) >= setCount) continue;
        const u32 slot = static_cast<u32>(orderEntry);
        FeatureSet* s = tpl->slots[slot];
        MatchStats* st = &work->stats[slot];
        AlgMemFill(st, 0, sizeof *st);
        if (s == nullptr) continue;
        if (params->matchAllSlots == 0 && static_cast<i32>(slot) != params->onlySlot) continue;
        // Once a base-group slot has matched, further base slots are passed over if the template
        // is full or an update is already granted.
        if ((tpl->setCount == tpl->capacity || result->updateFlag == 1) && result->baseSeen == 1 && s->active == 1)
            continue;
        u32 sa = 0, sb = 0;
        TagSplit(s->tagWord, &sa, &sb);
        i32 comb;
        if (type != 23) {
            // Example with levelB 2 and sb 4: comb is 6 capped to 5, and levelB rises to 4 for
            // this and later slots. Type 23 takes the larger of the two levels instead of the sum
            // and leaves levelB alone.
            comb = Min(c.levelB + static_cast<i32>(sb), 5);
            if (sb >= 4) c.levelB = Max(c.levelB, static_cast<i32>(sb));
        } else {
            comb = Min(Max(c.levelB, static_cast<i32>(sb)), 5);
        }
        // Suspicion brake: many slots that look like a print left on the
        // sensor stop learning at once, and later the search.
        if (c.suspicious > 5) {
            // The first slot reached with a count above 5 applies the brake; the search ends at a
            // later slot once the count exceeds 10. At levelB 5 the brake is noted but learning
            // stays as it was.
            if (!c.braked) {
                c.braked = true;
                if (c.levelB < 5) {
                    c.addProbe = 0;
                    c.levelB += 1;
                }
            } else if (c.suspicious > 10) {
                break;
            }
        }
        TransformQ8 t;
        u32 updateFlag = 0, matchFlag = 0;
        const Examined e = ExamineSlot(c, slot, false, comb, st, &t, &updateFlag, &matchFlag);
        // A skipped slot contributes neither score nor grid pairs, whereas kNoPairs passes on to
        // the grid step at the end of the loop.
        if (e == Examined::kSkip) continue;
        if (e == Examined::kDecided) {
            // Without a match, a slot needs both scores above their floors to enter the mean. One
            // held back here still has its update flag merged below and can still supply grid
            // pairs.
            const bool floor = matchFlag != 1 && (st->verifyScore <= c.threshold || st->verifyScore2 <= 195);
            bool skip = false;
            if (!floor) {
                if (params->matchAllSlots != 0 && probe->densityMap != nullptr) {
                    const MaskOverlapContext mc{type, updateFlag, tpl->halfRes, c.effSeverity, &t, st};
                    MaskOverlapCheck(s, probe, &mc, work->perPoint);
                    // The check of pointCount against FEATURE_SET_MAX_POINTS on entry is what
                    // keeps this loop inside both arrays.
                    for (i32 i = 0; i < probe->pointCount; ++i) work->votes[i] += work->perPoint[i];
                }
                if (type == 7 || type == 10) {
                    // Withdraws learning but not the match: a smeared probe may still be accepted.
                    if (OrientationSplit(probe, t, tpl->cols, tpl->rows)) updateFlag = 0;
                    if (MatchRejectSmallTypes(st, static_cast<i32>(s->quality), s->state,
                                              static_cast<i32>(probe->quality), static_cast<i32>(probe->denseArea),
                                              &matchFlag, &updateFlag, type) != 0)
                        skip = true;
                }
                if (!skip) {
                    c.numCounted += 1;
                    // Pair ratio in 1/256 units, rounded by half the divisor. With 42 best pairs,
                    // 21 matched pairs give (21 + 5376) / 42 = 128, or 50 percent.
                    c.scoreSum += (c.bestPairs / 2 + st->matchedPairs * 256) / c.bestPairs;
                    work->counted[slot] = 1;
                    const bool hasFlag = updateFlag != 0 || matchFlag != 0;
                    bool copy = false;
                    bool toStep25 = false;
                    // The flags in result still describe earlier slots, because merging comes
                    // below. The best record prefers slots with an update flag, then those with a
                    // match, then unflagged ones; within a class RanksHigher decides.
                    if (result->updateFlag != 0) {
                        copy = updateFlag != 0 && RanksHigher(*st, work->bestStats);
                    } else if (result->matchFlag != 0) {
                        if (updateFlag != 0 || (matchFlag != 0 && RanksHigher(*st, work->bestStats))) {
                            copy = true;
                        } else if (!hasFlag) {
                            toStep25 = true;
                        }
                    } else {
                        copy = hasFlag || RanksHigher(*st, work->bestStats);
                        toStep25 = !copy;
                    }
                    if (copy) work->bestStats = *st;
                    if (!toStep25 && matchFlag == 1) {
                        result->slots[slot].transform = t;
                        result->slots[slot].score = st->matchedPairs;
                    }
                }
            }
            if (!skip) {
                if (matchFlag != 0) result->matchFlag = 1;
                if (updateFlag != 0) result->updateFlag = 1;
                if (matchFlag != 0) {
                    if (s->state == 0 && updateFlag >= 1) c.zeroStateMark = 1;
                    result->baseSeen |= s->active;
                    // The best base-group match is tracked apart from the overall best, and its
                    // transform is converted through the slot relations into the frame of
                    // baseSlot.
                    if (s->active == 1 && st->matchedPairs > result->bestBasePairs) {
                        result->bestBasePairs = st->matchedPairs;
                        TransformToBase(tpl->slots, tpl->relations, &t, static_cast<i32>(slot), tpl->baseSlot,
                                        &result->baseTransform);
                    }
                    // The strict comparison lets the slot that comes first in match order win a
                    // tie.
                    if (st->matchedPairs > result->bestPairs) {
                        result->bestPairs = st->matchedPairs;
                        result->bestTransform = t;
                        result->matchedSlot = static_cast<i32>(slot);
                    }
                    s->matchCount += 1;
                    // Mean over the slots counted so far, misses included: ratios 128 and 200 give
                    // 32800 / 2 = 16400, shifted to 64. It is rewritten at each match, so slots
                    // counted after the last match do not change it.
                    if (c.numCounted > 0) *io = static_cast<i32>(((c.scoreSum * 100) / c.numCounted) >> 8);
                    if (c.addProbe == 0) break;
                    continue;
                }
            } else {
                continue;
            }
        }
        // Grid pairs for the fallback.
        if (result->matchFlag == 0 && params->matchAllSlots == 1 && st->matchedPairs > 2) {
            work->gridTried[slot] = 1;
            PairByDistanceMap(s, probe, work->grid[slot], &gridParams, work->distanceMap);
        }
    }

    ReleaseRefineMaps(c.refine);
    // The brake may have withdrawn learning after an earlier slot set the flag, so it is cleared
    // before the guard reads result.
    if (c.addProbe == 0) result->updateFlag = 0;
    MatchGuardInput guard{probe, tpl, result, &work->bestStats, work->votes, c.effSeverity, c.zeroStateMark,
                          meanQualityDiff, c.state, c.count, c.conditionLevel, static_cast<i32>(c.levelA),
                          c.levelB, controlWord, io};
    if (params->matchAllSlots != 0) {
        MatchLearningGuard(&guard);
        // Updated at the end, so the counter affects the effective severity of the next probe and
        // not of this one.
        UpdateConditionCounter(c);
    }
    if (out != nullptr) {
        out->area = work->bestStats.overlapArea;
        out->transform = result->bestTransform;
    }
    if (params->matchAllSlots != 0) MatchStudyHooks(&guard);

    // Outcome.
    if (result->updateFlag == 0 && c.state > 5) *io = 0;
    const i32 score = *io;
    if (score != 0 || c.levelB > 3 || c.state > 1 || params->matchAllSlots == 0) return 0;
    if (TypeIn(type, {0, 2, 3, 6, 7, 11, 62}) && c.levelA > 0 && probe->coverage <= 64) {
        *io = -32;
        return 0;
    }
    // An untagged probe gets a second look at the best record of the loop. On success the score is
    // the mean over the counted slots, which then move in the match order through their raised
    // matchCount.
    if (c.numCounted > 0 && params->probeTag == 0 &&
        MatchFallbackScore(&work->bestStats, type, params->typeGroupB) != 0) {
        for (u32 i = 0; i < setCount; ++i)
            if (work->counted[i] != 0 && tpl->slots[i] != nullptr) tpl->slots[i]->matchCount += 1;
        if (TypeIn(type, {1, 12, 13, 16, 22})) {
            TemplateSortSlotsB(tpl);
        } else {
            TemplateSortSlotsA(tpl);
        }
        *io = static_cast<i32>(((c.scoreSum * 100) / c.numCounted) >> 8);
        return 0;
    }

    // Fallback over the grid pairs.
    const i32 level = Max(static_cast<i32>(c.levelA), c.levelB);
    MatchStats b2{};
    i32 b2Slot = -1;
    TransformQ8 b2Transform = kTransformIdentity;
    bool tried = false;
    i32 candidates = 0;
    i32 pairSum = 0;
    for (u32 i = 0; i < setCount; ++i) {
        if (work->gridTried[i] == 0) continue;
        TransformQ8 t = kTransformIdentity;
        // Rebuilds a transform from this slot's grid pairs and returns the number of pairs that
        // agree on it; fewer than 5 are not worth verifying.
        const i32 np = PairConsensus(tpl, probe, static_cast<i32>(i), kGridPairs, params->minFallbackPairs, 4,
                                     work->grid[i], &t);
        if (np < 5) continue;
        if (level >= 1 && level <= 5 && TransformNearIdentityByLevel(&t, static_cast<u32>(level), type) != 0)
            continue;
        i32 sc2 = 0, zero = 0, overlap = 0;
        const i32 sc = OverlapVerify(probe, tpl->slots[i], &t, &c.verify, nullptr, &sc2, &zero, &overlap, np,
                                     nullptr, nullptr);
        const i32 area = static_cast<i32>((static_cast<i64>(params->areaScale) * overlap) >> 8);
        u32 sa[3];
        TransformToScaleAngle(&t, sa);
        // Set once a slot reaches verification, even if it fails the limits below; two of the
        // three reason bits depend on it.
        tried = true;
        if (sc <= c.threshold || sc2 < 196) continue;
        const u32 scaleOut = (sa[0] < 234 || sa[0] > 281) ? 1 : 0;
        const u32 skewHigh = sa[2] > 5242 ? 1 : 0;
        // Applied after the limit of 196, so it changes the ranking without dropping the
        // candidate: a score of 200 with both flags set ranks as 192.
        if (params->typeGroupA != 0) sc2 -= 4 * static_cast<i32>(scaleOut + skewHigh);
        pairSum += np;
        ++candidates;
        MatchStats cand{};
        cand.verifyScore = sc;
        cand.verifyScore2 = sc2;
        cand.matchedPairs = np;
        cand.consistentPairs = np;
        cand.overlapArea = area;
        if (candidates == 1 || RanksHigher(cand, b2)) {
            b2 = cand;
            b2Slot = static_cast<i32>(i);
            b2Transform = t;
        }
    }
    if (candidates > 0 && b2Slot >= 0) {
        // The full statistics are measured for the winner alone, after the ranking, because the
        // acceptance rule needs fields that the ranking does not.
        OverlapStatistics(probe, tpl->slots[b2Slot], &b2Transform, tpl->halfRes, 0, &b2);
        u32 sa[3];
        TransformToScaleAngle(&b2Transform, sa);
        b2.scaleOut = (sa[0] < 234 || sa[0] > 281) ? 1 : 0;
        b2.skewHigh = sa[2] > 5242 ? 1 : 0;
        b2.skewVeryHigh = sa[2] > 10485 ? 1 : 0;
        b2.transform = b2Transform;
        const i32 r = MatchFallbackScore(&b2, type, params->typeGroupB);
        if (out != nullptr) out->area = b2.overlapArea;
        if (r > 0) {
            *io = Min(r, 100);
            result->matchFlag = 1;
            return 0;
        }
    }
    // If slots were verified but none became a candidate, b2 is still zero and the result is -(2 +
    // 4 + 1) = -7; if none was verified it is -4. A candidate above all three limits that the
    // fallback rule still refuses leaves 0.
    i32 reason = 0;
    if (tried && b2.verifyScore2 <= 207) reason += 2;
    if (pairSum < 6) reason += 4;
    if (tried && b2.overlapArea < 128) reason += 1;
    *io = -reason;
    // Last resort. A ring hit overwrites the reason code with kRingScore; otherwise the code
    // stands.
    if (tpl->ring.closed == 1) MatchProbeToRing(io, probe, tpl, params, work->distanceMap, work->mirrorMap);
    return 0;
}

// Works on its own block and a scratch result, so the caller's maps and result stay untouched and
// the outcome shows in *io alone.
u32 MatchProbeToRing(i32* io, FeatureSet* probe, AlgTemplate* tpl, MatchParams* params, u8* distanceMap,
                     u8* mirrorMap) {
    if (io == nullptr || probe == nullptr || tpl == nullptr || params == nullptr) return ALG_ERR_NO_POINTS;
    if (probe->pointCount <= 0 || probe->points == nullptr || probe->coverage < 20 ||
        probe->pointCount > static_cast<i32>(FEATURE_SET_MAX_POINTS))
        return ALG_ERR_NO_POINTS;
    OwnedBlock<Work> holder(1, true);
    if (!holder) return ALG_ERR_NO_MEMORY;
    Work* work = holder.get();
    (void)distanceMap;
    (void)mirrorMap;
    MatchResult scratch;
    MatchResultInit(&scratch);
    Call c;
    SetupCall(c, probe, tpl, params, &scratch, work);
    RingMatch(c, io);
    ReleaseRefineMaps(c.refine);
    return 0;
}

u32 MatchTemplate(i32* io, FeatureSet* probe, AlgTemplate* tpl, u32 levelWord, u32 studyLevel, MatchResult* result,
                  MatchOut* out) {
    if (io == nullptr || probe == nullptr || tpl == nullptr || result == nullptr) return ALG_ERR_NULL;
    MatchParams params;
    const u32 code = MatchSetupParams(tpl, &params, levelWord, studyLevel);
    if (code != 0) return code;
    // Set after MatchSetupParams, which initialises the structure. The tag supplies the probe's
    // levels in SetupCall.
    params.probeTag = probe->tagWord;
    params.identifyMode = 1;
    if (!SupportedType(tpl->sensorType)) return ALG_ERR_ELEMENT_SIZE;
    // State 5 is turned back to 0 before matching, so such sets count as state 0 when the loop
    // sets zeroStateMark.
    for (u32 i = 0; i < tpl->setCount && i < TEMPLATE_MAX_SLOTS; ++i)
        if (tpl->slots[i] != nullptr && tpl->slots[i]->state == 5) tpl->slots[i]->state = 0;
    if (out != nullptr) out->transform = kTransformIdentity;
    const u32 result_code = MatchFeatureSet(io, probe, tpl, &params, result, out);
    // Written last because MatchFeatureSet initialises result on entry.
    result->levelWord = levelWord;
    return result_code;
}

// Matches and then hands the result to the study step, which may store the probe. The return value
// is 0 on each path, so callers learn the outcome from io and slotOut.
u32 MatchAndStudy(i32* io, FeatureSet* probe, AlgTemplate* tpl, u64 ignoredA, u64 ignoredB, u32 studyLevel,
                  i32* slotOut) {
    (void)ignoredA;
    (void)ignoredB;
    if (slotOut != nullptr) *slotOut = -1;
    if (tpl == nullptr || probe == nullptr || io == nullptr) return 0;
    if (TypeIn(tpl->sensorType, {1, 4, 5, 8})) return 0;
    MatchParams params;
    MatchParamsInit(&params, tpl->sensorType, tpl->cols, tpl->rows);
    StudyLevelFlags(studyLevel, &params.studyAddFlag, &params.studyRingFlag);
    MatchResult result;
    MatchFeatureSet(io, probe, tpl, &params, &result, nullptr);
    // The second word starts as -1, so slotOut keeps reporting no slot unless the study step
    // writes one.
    u32 info[2] = {0, static_cast<u32>(-1)};
    StudyUpdateTemplate(tpl, probe, &result, info, 1);
    if (slotOut != nullptr) *slotOut = static_cast<i32>(info[1]);
    return 0;
}

}  // extern "C"
